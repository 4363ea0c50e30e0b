#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"

using vplat::WaitResult;

TEST(Semaphore, CountsWithinItsMaximum) {
    EXPECT_EQ(vplat::makeSemaphore(-1, 4), nullptr);
    EXPECT_EQ(vplat::makeSemaphore(5, 4), nullptr);
    vplat::SemaphoreRef s = vplat::makeSemaphore(1, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->release(3));
    EXPECT_FALSE(s->release(1));  // would pass the maximum
    EXPECT_FALSE(s->release(0));
    EXPECT_EQ(s->value(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s->waitFor(0), WaitResult::Acquired);
    EXPECT_EQ(s->waitFor(0), WaitResult::TimedOut);
    EXPECT_FALSE(s->setValue(5));
    EXPECT_FALSE(s->setValue(-1));
    EXPECT_TRUE(s->setValue(2));
    EXPECT_EQ(s->value(), 2);
    s->remove();
    EXPECT_TRUE(s->removed());
    EXPECT_EQ(s->waitFor(0), WaitResult::Removed);
    EXPECT_EQ(s->wait(), WaitResult::Removed);
    EXPECT_FALSE(s->release(1));
    EXPECT_FALSE(s->setValue(1));
}

TEST(SemaphoreThreaded, TimedWaitRunsOutOnTheSteadyClock) {
    vplat::SemaphoreRef s = vplat::makeSemaphore(0, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s->waitFor(60), WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
}

TEST(SemaphoreThreaded, RemovalWakesEveryWaiterWhoStillHoldsIt) {
    vplat::SemaphoreRef s = vplat::makeSemaphore(0, 10);
    std::atomic<int> removed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // Each waiter holds its own reference, as the engine's callers do.
        waiters.emplace_back([held = s, &removed, i] {
            WaitResult r = (i % 2) ? held->wait() : held->waitFor(60000);
            if (r == WaitResult::Removed) removed.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vplat::CountingSemaphore* raw = s.get();
    s.reset();  // the creator lets go; the waiters keep the semaphore alive
    raw->remove();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(removed.load(), 4);
}

TEST(SemaphoreThreaded, HandsEveryUnitToExactlyOneWaiter) {
    vplat::SemaphoreRef s = vplat::makeSemaphore(0, 8);
    constexpr int kUnits = 20000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            while (s->wait() == WaitResult::Acquired) {
                taken.fetch_add(1);
            }
        });
    }
    for (int u = 0; u < kUnits;) {
        if (s->release(1)) {
            ++u;
        } else {
            std::this_thread::yield();  // full: the consumers are behind
        }
    }
    while (taken.load() < kUnits) std::this_thread::yield();
    s->remove();
    for (std::thread& t : consumers) t.join();
    EXPECT_EQ(taken.load(), kUnits);
}

namespace {
void countUp(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }
}  // namespace

TEST(ThreadGroupThreaded, StartsAndJoinsEveryThread) {
    std::atomic<int> runs{0};
    {
        vplat::ThreadGroup group;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.start(countUp, &runs));
        EXPECT_EQ(group.count(), 5u);
        group.joinAll();
        EXPECT_EQ(group.count(), 0u);
        EXPECT_EQ(runs.load(), 5);
        ASSERT_TRUE(group.start(countUp, &runs));
    }  // the destructor joins the last one
    EXPECT_EQ(runs.load(), 6);
}

TEST(ThreadGroupThreaded, RefusedStartReportsFailure) {
    std::atomic<int> runs{0};
    vplat::ThreadGroup group;
    EXPECT_FALSE(group.start(nullptr, &runs));
    vplat::setThreadStartFailure(true);
    EXPECT_FALSE(group.start(countUp, &runs));
    vplat::setThreadStartFailure(false);
    EXPECT_EQ(group.count(), 0u);
    EXPECT_TRUE(group.start(countUp, &runs));
    group.joinAll();
    EXPECT_EQ(runs.load(), 1);
}
