#include "platform/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vplat {

int usableProcessors() {
    // The processors the process may run on: an affinity mask (taskset, a
    // cpuset) narrows them, and more helpers than processors only wait
    // for each other.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

// One parallelFor call. Ranges are claimed by number; the caller waits until
// every claimed range has been run.
struct Job {
    RangeFunction body;
    void* context;
    int count;
    int parts;
    std::atomic<int> next{0};  // the next range to claim
    int done = 0;              // ranges finished (under the pool's lock)
    int helpers = 0;           // helpers holding the job (under the pool's lock)
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;      // a job was queued, or stop
    std::condition_variable finished;  // a range of some job ended
    std::deque<Job*> queue;            // jobs with ranges still to claim
    std::vector<std::thread> threads;
    bool stopping = false;
    bool started = false;
    int wanted = -1;  // helper threads to start; -1: from the processor count

    ~Pool() { stop(); }

    int helpersWanted() const {
        if (wanted >= 0) return wanted;
        return std::clamp(usableProcessors() - 1, 0, 7);
    }

    // Under lock.
    void startThreads() {
        started = true;
        const int n = helpersWanted();
        for (int i = 0; i < n; ++i) {
            try {
                threads.emplace_back([this] { helperLoop(); });
            } catch (...) {
                break;  // fewer helpers; the callers take the rest
            }
        }
    }

    void stop() {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            ending.swap(threads);
        }
        work.notify_all();
        const std::thread::id self = std::this_thread::get_id();
        for (std::thread& t : ending) {
            if (t.get_id() == self) {
                t.detach();  // never happens from a helper's own range; kept safe
            } else {
                t.join();
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        stopping = false;
        started = false;
    }

    // Runs range k of job (claimed).
    void runRange(Job* job, int k) {
        const long long c = job->count;
        const int first = static_cast<int>(c * k / job->parts);
        const int last = static_cast<int>(c * (k + 1) / job->parts);
        job->body(job->context, first, last);
        bool all;
        {
            std::lock_guard<std::mutex> hold(lock);
            all = ++job->done == job->parts;
        }
        if (all) finished.notify_all();
    }

    // Claims and runs ranges of job until none is left to claim.
    void runRanges(Job* job) {
        for (int k = job->next.fetch_add(1); k < job->parts; k = job->next.fetch_add(1)) runRange(job, k);
    }

    void helperLoop() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            work.wait(hold, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            Job* job = queue.front();
            // The first claim is made under the lock, so that a helper that
            // finds nothing left never holds the job: the caller waits only
            // for helpers that run a range, not for one that was woken and
            // then had to wait for a processor.
            const int k = job->next.fetch_add(1);
            if (k >= job->parts - 1) queue.pop_front();  // this claim took the last range, or none was left
            if (k >= job->parts) continue;
            ++job->helpers;  // the caller keeps the job alive until we let go
            hold.unlock();
            runRange(job, k);
            runRanges(job);
            hold.lock();
            if (--job->helpers == 0) finished.notify_all();
        }
    }
};

Pool g_pool;

}  // namespace

void parallelForRanges(int count, int parts, RangeFunction body, void* context) {
    if (count <= 0) return;
    parts = std::clamp(parts, 1, count);
    if (parts == 1) {
        body(context, 0, count);
        return;
    }
    Job job;
    job.body = body;
    job.context = context;
    job.count = count;
    job.parts = parts;
    int wake = 0;
    {
        std::lock_guard<std::mutex> hold(g_pool.lock);
        if (!g_pool.started && !g_pool.stopping) g_pool.startThreads();
        if (!g_pool.threads.empty()) g_pool.queue.push_back(&job);
        wake = std::min(parts - 1, static_cast<int>(g_pool.threads.size()));
    }
    // The caller takes ranges too, so parts - 1 helpers at most can help; a
    // helper busy elsewhere finds the job queued when it comes back.
    for (int i = 0; i < wake; ++i) g_pool.work.notify_one();
    g_pool.runRanges(&job);
    std::unique_lock<std::mutex> hold(g_pool.lock);
    // The job may still be queued when the caller claimed its last ranges;
    // no helper may find it after this call returns.
    auto queued = std::find(g_pool.queue.begin(), g_pool.queue.end(), &job);
    if (queued != g_pool.queue.end()) g_pool.queue.erase(queued);
    g_pool.finished.wait(hold, [&] { return job.done == job.parts && job.helpers == 0; });
}

int workerCount() {
    std::lock_guard<std::mutex> hold(g_pool.lock);
    if (g_pool.started) return static_cast<int>(g_pool.threads.size()) + 1;
    return g_pool.helpersWanted() + 1;
}

void setWorkerThreads(int helpers) {
    g_pool.stop();
    std::lock_guard<std::mutex> hold(g_pool.lock);
    g_pool.wanted = helpers < 0 ? -1 : helpers;
}

void stopWorkers() { g_pool.stop(); }

}  // namespace vplat
