#include "platform/guithread.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv {

namespace {

struct Job {
    const std::function<void()>* fn;
    std::mutex lock;
    std::condition_variable doneSignal;
    bool done = false;
};

// Jobs wait in a locked queue; a counter descriptor wakes the user-interface
// thread, whose socket notifier runs them.
class Mailbox : public QObject {
public:
    Mailbox() {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ >= 0) {
            notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
        }
    }
    ~Mailbox() override {
        delete notifier_;
        if (fd_ >= 0) ::close(fd_);
    }
    bool usable() const { return fd_ >= 0; }

    void run(const std::function<void()>& fn) {
        Job job;
        job.fn = &fn;
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            queue_.push_back(&job);
        }
        const uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        std::unique_lock<std::mutex> lock(job.lock);
        job.doneSignal.wait(lock, [&] { return job.done; });
    }

private:
    void drain() {
        uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        for (;;) {
            Job* job = nullptr;
            {
                std::lock_guard<std::mutex> lock(queueLock_);
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            (*job->fn)();
            std::lock_guard<std::mutex> lock(job->lock);
            job->done = true;
            job->doneSignal.notify_all();
        }
    }

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex queueLock_;
    std::deque<Job*> queue_;
};

struct MailboxState {
    std::mutex lock;
    Mailbox* mailbox = nullptr;   // owned by the application object
};

MailboxState& state() {
    static MailboxState s;
    return s;
}

}  // namespace

bool OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void InitGuiThreadMailbox() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !OnGuiThread()) return;
    std::lock_guard<std::mutex> lock(state().lock);
    if (state().mailbox) return;
    auto* box = new Mailbox;
    if (!box->usable()) {
        delete box;
        return;
    }
    box->setParent(app);
    QObject::connect(box, &QObject::destroyed, [] {
        std::lock_guard<std::mutex> l(state().lock);
        state().mailbox = nullptr;
    });
    state().mailbox = box;
}

void RunOnGuiThread(const std::function<void()>& fn) {
    Mailbox* box = nullptr;
    if (!OnGuiThread()) {
        std::lock_guard<std::mutex> lock(state().lock);
        box = state().mailbox;
    }
    if (box) box->run(fn);
    else fn();
}

}  // namespace kv
