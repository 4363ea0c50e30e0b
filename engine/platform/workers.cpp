#include "platform/workers.h"

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// How long an idle helper keeps looking for the next job, and a caller for
// the end of its helpers' ranges, before sleeping: long enough to bridge
// the gap between the passes over one picture (a sleep and a wake-up cost
// more than the short passes themselves), short enough that an idle pool
// gives its processors back at once.
constexpr auto kSpin = std::chrono::microseconds(40);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Spins until done() or kSpin has passed; true when done() held.
template <class Done>
bool spinFor(Done&& done) {
    const Clock::time_point until = Clock::now() + kSpin;
    for (int n = 1;; ++n) {
        if (done()) return true;
        relax();
        if ((n & 31) == 0 && Clock::now() >= until) return done();
    }
}

// One parallelFor call. Ranges are claimed by number; the caller waits until
// every helper that claimed one has let go of the job.
struct Job {
    RangeFunction body;
    void* context;
    int count;
    int parts;
    std::atomic<int> next{0};     // the next range to claim
    std::atomic<int> holders{0};  // helpers holding the job (changed under the pool's lock)
    bool first = false;           // queued by a thread whose jobs go first
    std::condition_variable released;  // holders fell to 0 (notified under the pool's lock)
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;  // a job was queued, or stop
    std::deque<Job*> firstQueue;   // jobs with ranges still to claim that go first (under lock)
    std::deque<Job*> queue;        // the other jobs with ranges still to claim (under lock)
    std::atomic<int> queued{0};    // the queues' length, for helpers looking without the lock
    std::atomic<int> looking{0};   // helpers spinning for a job
    int sleeping = 0;              // helpers waiting on `work` (under lock)
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    bool started = false;
    int wanted = -1;  // helper threads to start; -1: from the processor count
    int limit = -1;   // the most helpers the work's size calls for; -1: none

    ~Pool() { stop(); }

    int helpersWanted() const {
        if (wanted >= 0) return wanted;
        const int n = std::clamp(usableProcessors() - 1, 0, 7);
        return limit >= 0 ? std::min(n, limit) : n;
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
            stopping.store(true);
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
        stopping.store(false);
        started = false;
    }

    // Runs range k of job (claimed).
    static void runRange(Job* job, int k) {
        const long long c = job->count;
        const int first = static_cast<int>(c * k / job->parts);
        const int last = static_cast<int>(c * (k + 1) / job->parts);
        job->body(job->context, first, last);
    }

    // Claims and runs ranges of job until none is left to claim.
    static void runRanges(Job* job) {
        for (int k = job->next.fetch_add(1); k < job->parts; k = job->next.fetch_add(1)) runRange(job, k);
    }

    // Under lock: takes the job off its queue, if it is still queued.
    void unqueue(Job* job) {
        std::deque<Job*>& q = job->first ? firstQueue : queue;
        auto at = std::find(q.begin(), q.end(), job);
        if (at == q.end()) return;
        q.erase(at);
        queued.fetch_sub(1, std::memory_order_relaxed);
    }

    // Under lock: the queue to claim from (the first jobs' while there are any).
    std::deque<Job*>& nextQueue() { return firstQueue.empty() ? queue : firstQueue; }
    bool idle() const { return firstQueue.empty() && queue.empty(); }

    // Helpers take one range at a time and pass the job to the back of the
    // queue while it has ranges left, so that stages calling at the same
    // time share the helpers instead of the first big job taking them all.
    void helperLoop() {
        std::unique_lock<std::mutex> hold(lock, std::defer_lock);
        for (;;) {
            if (queued.load(std::memory_order_acquire) == 0) {
                looking.fetch_add(1);
                spinFor([this] { return queued.load(std::memory_order_acquire) != 0 || stopping.load(); });
                looking.fetch_sub(1);
            }
            hold.lock();
            for (;;) {
                while (!stopping.load() && idle()) {
                    ++sleeping;
                    work.wait(hold);
                    --sleeping;
                }
                if (stopping.load()) return;
                std::deque<Job*>& q = nextQueue();
                Job* job = q.front();
                // Claims are made under the lock, so that a helper that finds
                // nothing left never holds the job: the caller waits only for
                // helpers that run a range.
                const int k = job->next.fetch_add(1);
                q.pop_front();
                if (k >= job->parts - 1) {
                    queued.fetch_sub(1, std::memory_order_relaxed);  // this claim took the last range, or none was left
                } else {
                    q.push_back(job);
                }
                if (k >= job->parts) continue;
                job->holders.fetch_add(1);  // the caller keeps the job alive until we let go
                // Helpers wake each other, one at a time while ranges are
                // left, so that a caller starts on its own ranges after one
                // wake-up instead of after one for every helper.
                const bool more = k + 1 < job->parts && sleeping > 0 && looking.load() == 0;
                hold.unlock();
                if (more) work.notify_one();
                runRange(job, k);
                hold.lock();
                if (job->holders.fetch_sub(1) == 1) job->released.notify_one();
                if (idle()) break;  // look for a while before sleeping
            }
            hold.unlock();
        }
    }
};

Pool g_pool;

thread_local bool t_first = false;  // this thread's jobs go first

}  // namespace

namespace {

// Queues the job for the helpers (none when there are no helper threads).
void queueJob(Job* job) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(g_pool.lock);
        if (!g_pool.started && !g_pool.stopping.load()) g_pool.startThreads();
        if (!g_pool.threads.empty()) {
            job->first = t_first;
            (job->first ? g_pool.firstQueue : g_pool.queue).push_back(job);
            g_pool.queued.fetch_add(1, std::memory_order_release);
            // Helpers spinning find the job themselves, and a helper busy
            // elsewhere finds it queued when it comes back; otherwise one
            // sleeping helper is woken, and it wakes the next.
            wake = g_pool.sleeping > 0 && g_pool.looking.load() == 0;
        }
    }
    if (wake) g_pool.work.notify_one();
}

// Runs the ranges no helper has claimed and returns when every range is done.
void completeJob(Job* job) {
    Pool::runRanges(job);
    {
        std::lock_guard<std::mutex> hold(g_pool.lock);
        // The job may still be queued when the caller claimed its last
        // ranges; no helper may find it after this call returns.
        g_pool.unqueue(job);
        if (job->holders.load() == 0) return;
    }
    // A helper lets go under the lock, so taking the lock once after seeing
    // none left means the last one is done with the job.
    std::unique_lock<std::mutex> hold(g_pool.lock, std::defer_lock);
    if (spinFor([job] { return job->holders.load(std::memory_order_acquire) == 0; })) {
        hold.lock();
        return;
    }
    hold.lock();
    job->released.wait(hold, [job] { return job->holders.load() == 0; });
}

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
    queueJob(&job);
    completeJob(&job);
}

struct RangeTask::State : Job {};

RangeTask::~RangeTask() { finish(); }

void RangeTask::startRanges(int count, int parts, RangeFunction body, void* context) {
    finish();
    if (count <= 0) return;
    job_ = new State;
    job_->body = body;
    job_->context = context;
    job_->count = count;
    job_->parts = std::clamp(parts, 1, count);
    queueJob(job_);  // a single range too: the caller goes on meanwhile
}

void RangeTask::finish() {
    if (job_ == nullptr) return;
    completeJob(job_);
    delete job_;
    job_ = nullptr;
    body_ = nullptr;
}

int workerCount() {
    std::lock_guard<std::mutex> hold(g_pool.lock);
    if (g_pool.started) return static_cast<int>(g_pool.threads.size()) + 1;
    return g_pool.helpersWanted() + 1;
}

int rangesFor(int count, int least) {
    return std::clamp(count / std::max(least, 1), 1, 4 * workerCount());
}

void setWorkerThreads(int helpers) {
    g_pool.stop();
    std::lock_guard<std::mutex> hold(g_pool.lock);
    g_pool.wanted = helpers < 0 ? -1 : helpers;
}

void setHelperLimit(int helpers) {
    {
        std::lock_guard<std::mutex> hold(g_pool.lock);
        const int limit = helpers < 0 ? -1 : helpers;
        if (limit == g_pool.limit) return;
        g_pool.limit = limit;
        if (!g_pool.started || static_cast<int>(g_pool.threads.size()) == g_pool.helpersWanted()) return;
    }
    g_pool.stop();  // the next call starts the new number
}

void stopWorkers() { g_pool.stop(); }

void setJobsFirst(bool first) { t_first = first; }

}  // namespace vplat
