#include "frame/log.h"
#include "frame/pipeline.h"
#include "platform/sync.h"
#include "VelaMpeg.h"

namespace {

// Every engine thread started through startThread: the encode thread and the
// stage threads of a run. All are joined, never detached.
struct StageThreadState {
    vplat::ThreadGroup threads;
};

StageThreadState g_stages;

}  // namespace

int startThread(ScheduleSlot* slot, ThreadFunction function, void* argument) {
    if (slot != nullptr) *slot = ScheduleSlot{0, kStageFinished};
    if (!g_stages.threads.start(function, argument)) {
        errorMessage("startThread", "Could not start thread.");
        return VELA_INVALID_ARGUMENT;
    }
    if (slot != nullptr) slot->state = kStageRunning;
    return VELA_OK;
}

void joinThreads() { g_stages.threads.joinAll(); }

int runStage(PipelineProcessId own, const StageFunctions& stage, void* context) {
    int rc = stage.setup != nullptr ? stage.setup(context) : VELA_OK;
    if (stage.step == nullptr && rc == VELA_OK) rc = VELA_INVALID_ARGUMENT;
    while (rc == VELA_OK) rc = stage.step(context);
    if (rc != VELA_FINISHED) messageSend(own, failureCode(rc));
    if (stage.cleanup != nullptr) stage.cleanup(context);
    messageSend(own, kMessageFinished);
    return rc;
}
