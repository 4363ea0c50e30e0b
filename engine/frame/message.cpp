#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "frame/ipc.h"
#include "frame/log.h"
#include "frame/pipeline.h"
#include "VelaMpeg.h"

namespace {

constexpr int kQueueKey = 1000;
constexpr int kQueueFlags = 0x7A4;  // create new, permissions 0644
constexpr int kSendAttempts = 5;
// Pause before the second, third, ... attempt of a send into a full queue:
// the encode thread drains the queue meanwhile.
constexpr int kSendPauseMs[kSendAttempts - 1] = {10, 20, 40, 80};

struct MessageState {
    std::atomic<int> queue{-1};  // -1: no queue obtained
    std::mutex obtaining;        // one thread obtains a missing queue
};

MessageState g_message;

// The queue handle, obtained on first use when no messageInit was done.
int queueHandle() {
    int q = g_message.queue.load();
    if (q >= 0) return q;
    std::lock_guard<std::mutex> hold(g_message.obtaining);
    q = g_message.queue.load();
    if (q >= 0) return q;
    q = msgget(kQueueKey, kQueueFlags);
    if (q < 0) return -1;
    g_message.queue.store(q);
    return q;
}

}  // namespace

int messageInit() {
    int q = msgget(kQueueKey, kQueueFlags);
    if (q < 0) {
        errorMessage("messageInit", "Could not create message queue.");
        return VELA_IPC;
    }
    g_message.queue.store(q);
    return VELA_OK;
}

int messageExit() {
    int q = g_message.queue.exchange(-1);
    if (msgctl(q < 0 ? 0 : q, IPC_RMID) != 0) {
        errorMessage("messageExit", "Could not remove message queue.");
        return VELA_IPC;
    }
    return VELA_OK;
}

int messageSend(PipelineProcessId sender, char code) {
    int q = queueHandle();
    if (q < 0) {
        errorMessage("messageSend", "Message queue is not initialized.");
        return VELA_IPC;
    }
    PipelineMessage m{1, code, sender, '\0'};
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSendPauseMs[attempt - 1]));
        if (msgsnd(q, &m, 3, IPC_NOWAIT) == 0) return VELA_OK;
        if (ipcErrno() != kIpcQueueFull) {
            errorMessage("messageSend", "Could not send message %c (rc = %d) from %c.", code,
                         code - kMessageFailed, sender);
            return VELA_IPC;
        }
    }
    errorMessage("messageSend", "Aborted after maximum number of retries.");
    return VELA_IPC;
}

int messageReceive(PipelineProcessId* sender, char* code) {
    int q = queueHandle();
    if (q < 0) {
        errorMessage("messageReceive", "Message queue is not initialized.");
        return VELA_IPC;
    }
    PipelineMessage m{0, '\0', '\0', '\0'};
    if (msgrcv(q, &m, 3, 0, 0) != 0) {
        errorMessage("messageReceive", "Could not receive message.");
        return VELA_IPC;
    }
    if (sender != nullptr) *sender = m.sender;
    if (code != nullptr) *code = m.code;
    return VELA_OK;
}
