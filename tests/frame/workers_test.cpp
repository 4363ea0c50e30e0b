// The helper threads of parallelFor: every range runs exactly once with the
// bounds the header promises, whoever runs it, with several callers at once,
// nested, without helpers and after a stop.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/workers.h"

namespace {

using Ranges = std::set<std::pair<int, int>>;

Ranges expected(int count, int parts) {
    Ranges r;
    for (int k = 0; k < parts; ++k) r.insert({count * k / parts, count * (k + 1) / parts});
    return r;
}

// Runs parallelFor and records the ranges and the threads that ran them.
struct Record {
    std::mutex lock;
    std::vector<std::pair<int, int>> ranges;
    std::set<std::thread::id> threads;
    void run(int count, int parts) {
        vplat::parallelFor(count, parts, [this](int first, int last) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> hold(lock);
            ranges.push_back({first, last});
            threads.insert(std::this_thread::get_id());
        });
    }
};

TEST(WorkersThreaded, EveryRangeRunsOnceWithItsBounds) {
    vplat::setWorkerThreads(3);
    struct Case {
        int count, parts, ranges;
    } cases[] = {{576, 4, 4}, {576, 7, 7}, {10, 3, 3}, {3, 8, 3}, {1, 4, 1}, {100, 1, 1}, {1000, 64, 64}};
    for (const Case& c : cases) {
        Record r;
        r.run(c.count, c.parts);
        ASSERT_EQ(r.ranges.size(), static_cast<size_t>(c.ranges)) << c.count << "/" << c.parts;
        EXPECT_EQ(Ranges(r.ranges.begin(), r.ranges.end()), expected(c.count, std::min(c.parts, c.count)));
    }
    Record none;
    none.run(0, 4);
    EXPECT_TRUE(none.ranges.empty());
    vplat::stopWorkers();
}

TEST(WorkersThreaded, HelpersTakeRangesAndNoneWithoutThem) {
    vplat::setWorkerThreads(3);
    EXPECT_EQ(vplat::workerCount(), 4);
    Record many;
    many.run(64, 64);
    EXPECT_GT(many.threads.size(), 1u);
    vplat::setWorkerThreads(0);
    EXPECT_EQ(vplat::workerCount(), 1);
    Record alone;
    alone.run(64, 64);
    EXPECT_EQ(alone.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(alone.ranges.size(), 64u);
    vplat::setWorkerThreads(-1);
    vplat::setHelperLimit(-1);   // a run in this process may have left one
    EXPECT_EQ(vplat::workerCount(), std::clamp(vplat::usableProcessors() - 1, 0, 7) + 1);
    vplat::stopWorkers();
}

// A run caps the helpers by its picture size; a count set for a test wins,
// and a changed cap takes effect on running helpers too.
TEST(WorkersThreaded, HelperLimitCapsTheHelpersUnlessACountIsSet) {
    const int all = std::clamp(vplat::usableProcessors() - 1, 0, 7);
    vplat::setWorkerThreads(-1);
    vplat::setHelperLimit(-1);
    Record before;
    before.run(64, 64);   // the helpers are running
    EXPECT_EQ(vplat::workerCount(), all + 1);
    vplat::setHelperLimit(1);
    EXPECT_EQ(vplat::workerCount(), std::min(all, 1) + 1);
    Record capped;
    capped.run(64, 64);
    EXPECT_EQ(capped.ranges.size(), 64u);
    EXPECT_LE(capped.threads.size(), static_cast<size_t>(std::min(all, 1) + 1));
    vplat::setWorkerThreads(3);
    EXPECT_EQ(vplat::workerCount(), 4);
    vplat::setWorkerThreads(-1);
    vplat::setHelperLimit(-1);
    EXPECT_EQ(vplat::workerCount(), all + 1);
    vplat::stopWorkers();
}

// The order in which one helper runs the ranges of two jobs: `other`'s
// (noted 'o'), whose first range holds the helper until the second job,
// `later`'s ('f'), has been queued from a thread of its own that set the
// mark as `marks` says (the last call holds).
std::string helperOrder(int other, int later, std::initializer_list<bool> marks) {
    vplat::setWorkerThreads(1);
    std::mutex lock;
    std::string order;
    std::atomic<bool> claimed{false}, queued{false};
    auto note = [&](char c) {
        std::lock_guard<std::mutex> hold(lock);
        order += c;
    };
    vplat::RangeTask heldJob, laterJob;
    heldJob.start(other, other, [&](int a, int) {
        if (a == 0) {
            claimed = true;
            while (!queued.load()) std::this_thread::yield();
        }
        note('o');
    });
    while (!claimed.load()) std::this_thread::yield();
    std::thread([&] {
        for (bool m : marks) vplat::setJobsFirst(m);
        laterJob.start(later, later, [&](int, int) { note('f'); });
        queued = true;
    }).join();
    // The helper runs every range; the callers finish only then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (order.size() == static_cast<size_t>(other + later)) break;
        }
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    laterJob.finish();
    heldJob.finish();
    vplat::setWorkerThreads(-1);
    vplat::stopWorkers();
    return order;
}

// The ranges of the jobs a thread starts after setJobsFirst(true) go to the
// helpers before the ranges left of other threads' jobs; once the thread
// clears the mark its jobs queue behind the others again.
TEST(WorkersThreaded, JobsOfAThreadThatGoesFirstAreTakenFirst) {
    EXPECT_EQ(helperOrder(4, 3, {true}), "offfooo");
    EXPECT_EQ(helperOrder(2, 2, {true, false}), "ooff");
    EXPECT_EQ(helperOrder(2, 2, {}), "ooff");
}

// A task of one range is the helpers' too: it runs while its caller goes
// on, and finish() then only waits for it.
TEST(WorkersThreaded, ATaskOfOneRangeRunsBesideItsCaller) {
    vplat::setWorkerThreads(1);
    std::atomic<bool> ran{false};
    std::thread::id runner;
    vplat::RangeTask task;
    task.start(1, 1, [&](int first, int last) {
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, 1);
        runner = std::this_thread::get_id();
        ran = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());  // before finish()
    task.finish();
    EXPECT_TRUE(ran.load());
    EXPECT_NE(runner, std::this_thread::get_id());
    vplat::setWorkerThreads(-1);
    vplat::stopWorkers();
}

// A process pinned to some processors (taskset) counts only those.
TEST(Workers, UsableProcessorsFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(vplat::usableProcessors(), CPU_COUNT(&all));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    int pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = vplat::usableProcessors();
    }).join();
    EXPECT_EQ(pinned, 1);
}

TEST(WorkersThreaded, SeveralCallersAndNestedCallsAllFinish) {
    vplat::setWorkerThreads(2);
    std::atomic<long long> sum{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&sum] {
            for (int round = 0; round < 20; ++round) {
                vplat::parallelFor(8, 8, [&sum](int first, int last) {
                    for (int i = first; i < last; ++i) {
                        vplat::parallelFor(100, 5, [&sum, i](int a, int b) {
                            for (int j = a; j < b; ++j) sum.fetch_add(i * 100 + j);
                        });
                    }
                });
            }
        });
    }
    for (auto& c : callers) c.join();
    // sum over i < 8, j < 100 of (100 i + j), 20 rounds, 6 callers
    EXPECT_EQ(sum.load(), 6LL * 20 * (100LL * 100 * 28 + 8 * 4950));
    vplat::stopWorkers();
    // A call after a stop starts the helpers again.
    Record again;
    again.run(32, 8);
    EXPECT_EQ(again.ranges.size(), 8u);
    vplat::setWorkerThreads(-1);
    vplat::stopWorkers();
}

}  // namespace
