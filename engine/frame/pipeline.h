// The pipeline's vocabulary: process letters, the messages the stage threads
// send to the encode thread, the schedule of stage states, and the pattern
// every stage thread follows.
#pragma once
#include <cstdint>

// One character naming a pipeline process. Letters with a thread:
using PipelineProcessId = char;
constexpr PipelineProcessId kProcessInput = 'I';
constexpr PipelineProcessId kProcessPreprocessing = 'A';
constexpr PipelineProcessId kProcessMotionEstimation = 'P';
constexpr PipelineProcessId kProcessVideoCoder = '0';
constexpr PipelineProcessId kProcessAudioInput = 'R';
constexpr PipelineProcessId kProcessAudioCoder = 'E';
constexpr PipelineProcessId kProcessOutput = 'S';

// Message codes: 'Y' finished (clean-up done), 'X' + rc failed with rc < 0,
// 't' abort requested.
constexpr char kMessageFinished = 'Y';
constexpr char kMessageFailed = 'X';
constexpr char kMessageAbort = 't';
constexpr char failureCode(int rc) { return static_cast<char>(kMessageFailed + rc); }

// The message as it travels through the queue: type word 1, code, sender, NUL.
struct PipelineMessage {
    int32_t type;
    char code;
    char sender;
    char end;
};

// Stage states of the schedule.
enum StageState { kStageFinished = 0, kStageStopping = 1, kStageFailed = 2, kStageRunning = 3 };

struct ScheduleSlot {
    int32_t reserved;  // 0
    int32_t state;     // StageState
};

// The encode thread's table of stage states, one slot per letter of
// kScheduleLetters, in that order. Only the encode thread touches it.
constexpr int kScheduleSlots = 14;
constexpr char kScheduleLetters[kScheduleSlots + 1] = "IHVMANLPJC0RES";
struct PipelineSchedule {
    ScheduleSlot slots[kScheduleSlots];
};
static_assert(sizeof(PipelineSchedule) == 112);

// ---- message queue ---------------------------------------------------------

int messageInit();
int messageExit();
// Sends {1, code, sender, NUL} without blocking; a full queue is tried five
// times in all, with short pauses between the attempts.
int messageSend(PipelineProcessId sender, char code);
// Waits for the next message; its sender and code.
int messageReceive(PipelineProcessId* sender, char* code);

// ---- stage threads ---------------------------------------------------------

using ThreadFunction = void (*)(void* argument);

// Clears the slot (may be null), starts function(argument) on a new thread
// and marks the slot running. -11 with "Could not start thread." on failure.
int startThread(ScheduleSlot* slot, ThreadFunction function, void* argument);
// Joins every thread started by startThread, except the calling thread.
void joinThreads();

// One stage: set-up, then step until it returns non-zero (1 done, < 0
// failed), 'X' + rc on failure, clean-up, then 'Y'. Null set-up or clean-up
// are skipped.
struct StageFunctions {
    int (*setup)(void* context);
    int (*step)(void* context);
    void (*cleanup)(void* context);
};
// Runs the stage on the calling thread; returns its result (1 or < 0).
int runStage(PipelineProcessId own, const StageFunctions& stage, void* context);
