// The encode run: the encode thread, its set-up of plan and rings, the
// scheduler that collects the stage threads' messages, and the clean-up.
#pragma once
#include <cstdint>

#include "frame/pipeline.h"

// The thread body of each stage a run can start. An entry left null is a
// stage this build does not carry: a run that needs it fails at its start.
enum StageRole {
    kRoleDiskInput,         // 'I', interface module 1
    kRoleAviInput,          // 'I', interface module 6
    kRolePushedVideoInput,  // 'I', interface module 7
    kRolePreprocessing,     // 'A'
    kRoleMotionEstimation,  // 'P'
    kRoleVideoCoder,        // '0'
    kRolePushedAudioInput,  // 'R', interface module 7
    kRoleAudioFramer,       // 'R', other modules
    kRoleAudioCoder,        // 'E'
    kRoleOutput,            // 'S'
    kStageRoleCount
};

struct StageTable {
    ThreadFunction thread[kStageRoleCount];
};

// The stages of this build.
const StageTable& defaultStageTable();
// Replaces the table used by the next runs (null restores the default).
// Tests put stand-ins for stages here; the caller keeps the table alive.
void setStageTable(const StageTable* table);

// The body of the encode thread: runEncoder, then the result, the end
// callback and the running flag.
void encodeThread(void* argument);
// One run; its result (0 or a negative code).
int runEncoder();

int setupPipeline(PipelineSchedule* schedule);
int startMediumPipeline(PipelineSchedule* schedule);
int waitPipeline(PipelineSchedule* schedule);
void abortPipeline(PipelineSchedule* schedule);
void drainPipeline(PipelineSchedule* schedule);
int pipelineIdle(const PipelineSchedule* schedule);
void schedUpdate(PipelineSchedule* schedule, PipelineProcessId letter, int state);
void startRunClock(PipelineSchedule* schedule, int rate, int cinema);
void setRunFailed(int flag);
int initEngineRun();
void finishRun();
// The summary's realtime factor: rate x seconds / pictures (0 without pictures).
double realtimeFactor(int rate, int64_t seconds, int pictures);

// Run control behind the exports. startEncode refuses while a run is
// active; stopEncode needs an active run; requestAbort sends the request
// whatever the state.
int startEncode();
int stopEncode();
int requestAbort();
// Library unload: aborts an active run and joins every engine thread.
void shutdownRun();
