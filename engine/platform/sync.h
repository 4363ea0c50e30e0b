// Synchronisation of the engine's threads: a counting semaphore with a
// maximum, a mutex and a thread group whose threads are always joined.
//
// Semaphores are handed out as shared pointers: whoever waits on one holds a
// reference, so removing a semaphore (which wakes every waiter with a
// failure) never frees memory that a blocked caller still touches.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vplat {

enum class WaitResult { Acquired, TimedOut, Removed };

class CountingSemaphore {
public:
    CountingSemaphore(int initial, int maximum) : count_(initial), maximum_(maximum) {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    // Adds count (>= 1). Fails, changing nothing, when the semaphore was
    // removed or the value would pass the maximum.
    bool release(int count);
    // Takes one unit, waiting without limit.
    WaitResult wait();
    // Takes one unit, waiting at most milliseconds (0: only when one is there).
    WaitResult waitFor(int milliseconds);
    // Sets the value (0..maximum); waiters wake when it is above 0.
    bool setValue(int value);
    int value() const;
    int maximum() const { return maximum_; }
    // Every waiter and every later call fails; cannot be undone.
    void remove();
    bool removed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    const int maximum_;
    bool removed_ = false;
};

using SemaphoreRef = std::shared_ptr<CountingSemaphore>;

// A new semaphore, or null when initial is outside 0..maximum or memory is short.
SemaphoreRef makeSemaphore(int initial, int maximum);

// A plain mutex (Lockable, so std::lock_guard and std::unique_lock take it).
class Mutex {
public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Threads started together and joined together. The destructor joins too,
// so no thread outlives its group.
class ThreadGroup {
public:
    using Function = void (*)(void* argument);
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { joinAll(); }

    // Starts function(argument) on a new thread; false when the platform
    // cannot start one.
    bool start(Function function, void* argument);
    // Joins every thread started so far except the calling one.
    void joinAll();
    // Threads started and not yet joined.
    size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Test seam: when set, thread starts fail as if the platform refused them.
void setThreadStartFailure(bool fail);

}  // namespace vplat
