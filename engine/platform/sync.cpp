#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>

namespace vplat {

namespace {
struct SyncState {
    std::atomic<bool> failThreadStart{false};
};
SyncState g_sync;
}  // namespace

bool CountingSemaphore::release(int count) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (removed_ || count < 1 || count > maximum_ - count_) return false;
        count_ += count;
    }
    // Woken after the unlock, a waiter finds the mutex free instead of
    // going back to sleep on it. The caller holds a reference, so the
    // semaphore outlives the notification.
    if (count == 1) {
        changed_.notify_one();
    } else {
        changed_.notify_all();
    }
    return true;
}

WaitResult CountingSemaphore::wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return removed_ || count_ > 0; });
    if (removed_) return WaitResult::Removed;
    --count_;
    return WaitResult::Acquired;
}

WaitResult CountingSemaphore::waitFor(int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_until(hold, deadline, [this] { return removed_ || count_ > 0; })) {
        return WaitResult::TimedOut;
    }
    if (removed_) return WaitResult::Removed;
    --count_;
    return WaitResult::Acquired;
}

bool CountingSemaphore::setValue(int value) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (removed_ || value < 0 || value > maximum_) return false;
    count_ = value;
    if (value > 0) changed_.notify_all();
    return true;
}

int CountingSemaphore::value() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
}

void CountingSemaphore::remove() {
    std::lock_guard<std::mutex> hold(mutex_);
    removed_ = true;
    count_ = 0;
    changed_.notify_all();
}

bool CountingSemaphore::removed() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return removed_;
}

SemaphoreRef makeSemaphore(int initial, int maximum) {
    if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
    try {
        return std::make_shared<CountingSemaphore>(initial, maximum);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool ThreadGroup::start(Function function, void* argument) {
    if (function == nullptr || g_sync.failThreadStart.load()) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    try {
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back(function, argument);
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ThreadGroup::joinAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        threads.swap(threads_);
    }
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& t : threads) {
        if (t.get_id() == self) {
            // A thread cannot join itself: it stays for a later call from another thread.
            std::lock_guard<std::mutex> hold(mutex_);
            threads_.push_back(std::move(t));
        } else if (t.joinable()) {
            t.join();
        }
    }
}

size_t ThreadGroup::count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_.size();
}

void setThreadStartFailure(bool fail) { g_sync.failThreadStart.store(fail); }

}  // namespace vplat
