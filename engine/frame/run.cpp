#include "frame/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "frame/config.h"
#include "platform/workers.h"
#include "frame/hooks.h"
#include "frame/interface_state.h"
#include "frame/log.h"
#include "frame/output.h"
#include "frame/pushed_input.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "frame/aviinput.h"
#include "frame/diskinput.h"
#include "analysis/motion_stage.h"
#include "analysis/preproc_stage.h"
#include "video/video_coder.h"
#include "audio/audio_stage.h"
#include "platform/window_message.h"
#include "VelaMpeg.h"

namespace {

// The stage bodies of the engine.
const StageTable kBuiltStages = [] {
    StageTable t{};
    t.thread[kRoleDiskInput] = diskThread;
    t.thread[kRoleAviInput] = inputAviThread;
    t.thread[kRolePushedVideoInput] = inputVideoThread;
    t.thread[kRolePreprocessing] = preprocThread;
    t.thread[kRoleMotionEstimation] = postThread;
    t.thread[kRoleVideoCoder] = videoEncoderThread;
    t.thread[kRolePushedAudioInput] = inputAudioThread;
    t.thread[kRoleAudioFramer] = audioFrameThread;
    t.thread[kRoleAudioCoder] = audioEncoderThread;
    t.thread[kRoleOutput] = systemThread;
    return t;
}();

struct RunClock {
    PipelineSchedule* schedule = nullptr;
    int rate = 0;
    int cinema = 0;
    int64_t startSeconds = 0;
};

struct RunState {
    std::atomic<const StageTable*> stages{&kBuiltStages};
    PipelineSchedule schedule{};  // the encode thread's alone
    RunClock clock;
    int runFailed = 1;
    // Set by a stop request while a run is active. A request that comes
    // before the run has made its message queue would be lost with the
    // queue that the run's messageInit empties: the run repeats it.
    std::atomic<int> stopRequested{0};
    // Start, stop and unload are serialised against each other.
    std::mutex control;
};

RunState g_run;

constexpr int kStartWaitMs = 5000;
constexpr int kFinishWaitMs = 1000;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool videoProduced(const EngineConfig& c) { return nameIsSet(c.video_output_file) || nameIsSet(c.system_output_file); }
bool audioProduced(const EngineConfig& c) { return nameIsSet(c.audio_output_file) || nameIsSet(c.system_output_file); }

int32_t* ringIdField(RunIds* ids, int ring) {
    int32_t* fields[kRunRingCount] = {&ids->ccir_image_ring,  &ids->ccir_vector_ring,   &ids->sif_image_ring,
                                      &ids->sif_vector_ring,  &ids->activity_mask_ring, &ids->video_stream_ring,
                                      &ids->pcm_picture_ring, &ids->pcm_frame_ring,     &ids->audio_stream_ring};
    return fields[ring];
}

int slotIndex(PipelineProcessId letter) {
    for (int i = 0; i < kScheduleSlots; ++i) {
        if (kScheduleLetters[i] == letter) return i;
    }
    return -1;
}

// Wakes a pushed input thread that waits for the caller, so that it sees
// the abort and ends.
void wakePushedInput(const EngineConfig& c) {
    if (c.interface_module != 7) return;
    if (videoProduced(c) && inputVideoSemId() >= 0) semUnlock(inputVideoSemId(), kHandOverReady, 1);
    if (audioProduced(c) && inputAudioSemId() >= 0) semUnlock(inputAudioSemId(), kHandOverReady, 1);
}

int startStage(PipelineSchedule* s, PipelineProcessId letter, StageRole role) {
    ThreadFunction body = g_run.stages.load()->thread[role];
    if (body == nullptr) {
        errorMessage("startMediumPipeline", "Stage %c is not part of this build.", letter);
        return VELA_INVALID_ARGUMENT;
    }
    int i = slotIndex(letter);
    return startThread(&s->slots[i], body, nullptr);
}

void printSequences(const EngineConfig& c, int rate) {
    const SequenceEntry* seq = getSequenceList();
    const int n = getSequenceCount();
    printLogfile("Number of sequences: %9d\n\n", n);
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        int h = 0, m = 0, sec = 0, f = 0;
        frameToTimecode(seq[i].start_frame, rate, c.drop_frame_flag, &h, &m, &sec, &f);
        printLogfile("%6d.   %02d:%02d:%02d:%02d  / %5d\n", i + 1, h, m, sec, f, seq[i].length);
        total += seq[i].length;
    }
    liveConfig()->total_pictures = static_cast<int32_t>(total);
}

void printSummary() {
    const EngineConfig* c = liveConfig();
    const int64_t s = nowSeconds() - g_run.clock.startSeconds;
    const int rate = g_run.clock.cinema ? 24 : g_run.clock.rate;
    printLogfile("\n\tTotal processing time     = %4d:%02d:%02d\n", static_cast<int>(s / 3600),
                 static_cast<int>(s % 3600 / 60), static_cast<int>(s % 60));
    const int pictures = codedPictureCount(*c);
    printLogfile("\tTotal number of pictures  = %10d\n", pictures);
    printLogfile("\tResulting realtime factor = %10.1f\n\n", realtimeFactor(rate, s, pictures));
}

}  // namespace

const StageTable& defaultStageTable() { return kBuiltStages; }

double realtimeFactor(int rate, int64_t seconds, int pictures) {
    if (pictures <= 0) return 0.0;
    return static_cast<double>(rate) * static_cast<double>(seconds) / static_cast<double>(pictures);
}

void setStageTable(const StageTable* table) { g_run.stages.store(table != nullptr ? table : &kBuiltStages); }

void schedUpdate(PipelineSchedule* s, PipelineProcessId letter, int state) {
    int i = slotIndex(letter);
    if (i < 0) {
        warningMessage("schedUpdate", "Received message from an unknown process (ID %d).", letter);
        return;
    }
    s->slots[i].state = state;
}

int pipelineIdle(const PipelineSchedule* s) {
    for (const ScheduleSlot& slot : s->slots) {
        if (slot.state != kStageFinished) return 0;
    }
    return 1;
}

void startRunClock(PipelineSchedule* s, int rate, int cinema) {
    g_run.clock.schedule = s;
    g_run.clock.rate = rate;
    g_run.clock.cinema = cinema;
    g_run.clock.startSeconds = nowSeconds();
}

void setRunFailed(int flag) { g_run.runFailed = flag; }

int initEngineRun() {
    int rc = setTimecodeBuffer(runIds()->timecode_buffer_id);
    if (rc != VELA_OK) return rc;
    openLog(liveConfig()->log_file, 0, 1);
    return VELA_OK;
}

int setupPipeline(PipelineSchedule* s) {
    setRunFailed(1);
    std::memset(s, 0, sizeof *s);
    startRunClock(s, 0, 0);
    RunIds* ids = runIds();
    ids->timecode_buffer_id = -1;
    for (int r = 0; r < kRunRingCount; ++r) *ringIdField(ids, r) = -1;

    if (int rc = initEngineRun(); rc != VELA_OK) return rc;
    printLogText(engineBanner());

    EngineConfig* c = liveConfig();
    const double exactRate = getFrameRate(c->frame_rate_code);
    const int rate = static_cast<int>(std::lround(exactRate));
    startRunClock(s, rate, c->grab_mode == 5);

    const bool eventFile = nameIsSet(c->timecode_file);
    int id;
    if (eventFile) {
        id = readTimecodeFile(c->timecode_file, *c);
    } else if (c->total_pictures > 0) {
        id = setDefaultTimecode(c->total_pictures, *c);
    } else {
        id = setTimecode(c);
    }
    if (id < 0) return id;
    ids->timecode_buffer_id = id;
    if (eventFile) printSequences(*c, rate);
    printLogfile("\nNumber of GOP's: %13d\n", countGops());
    // What the run codes: in cinema mode four of every five pictures read.
    const int coded = codedPictureCount(*c);
    printLogfile("Number of pictures: %10d\n", coded);

    if (audioProduced(*c)) {
        // The sound lasts as long as the coded pictures. A system stream
        // carries at least one audio frame however short the run, since the
        // multiplexers take their audio parameters from the first frame.
        int64_t frames = pcmRunFrames(coded, audioSamplingFrequency(c->audio_sampling_index), c->frame_rate_code,
                                      audioSamplesPerFrame(c->audio_layer));
        if (frames < 1 && nameIsSet(c->system_output_file)) frames = 1;
        c->audio_frame_count = frames < 2000000000 ? static_cast<int32_t>(frames) : 0;
        printLogfile("Number of audio frames: %6d\n", c->audio_frame_count);
    } else {
        c->audio_frame_count = 0;
    }

    RingSpec table[kRunRingCount];
    if (int rc = runRingTable(c, RingInputs{exactRate, getMaxGopLength()}, table); rc != VELA_OK) return rc;
    for (int r = 0; r < kRunRingCount; ++r) {
        if (!table[r].present) continue;
        int ring = shmemCreate(table[r].name, table[r].page_bytes, table[r].slots, table[r].parties);
        if (ring < 0) return ring;
        *ringIdField(ids, r) = ring;
    }
    // Every ring is entered in the lookup table before any stage looks one up.
    for (int r = 0; r < kRunRingCount; ++r) {
        if (*ringIdField(ids, r) >= 0 && shmemLookup(*ringIdField(ids, r)) == nullptr) return VELA_IPC;
    }

    if (int rc = startMediumPipeline(s); rc != VELA_OK) return rc;
    setRunFailed(0);
    return VELA_OK;
}

int startMediumPipeline(PipelineSchedule* s) {
    const EngineConfig& c = *liveConfig();
    const bool video = videoProduced(c), audio = audioProduced(c);
    int rc = VELA_OK;
    switch (c.interface_module) {
    case 1: rc = startStage(s, kProcessInput, kRoleDiskInput); break;
    case 6: rc = startStage(s, kProcessInput, kRoleAviInput); break;
    case 7:
        if (video) rc = startStage(s, kProcessInput, kRolePushedVideoInput);
        break;
    default:
        errorMessage("startMediumPipeline", "Selected interface module not supported as thread.");
        return VELA_INVALID_ARGUMENT;
    }
    if (rc != VELA_OK) return rc;
    if (video) {
        if ((rc = startStage(s, kProcessPreprocessing, kRolePreprocessing)) != VELA_OK) return rc;
        if ((rc = startStage(s, kProcessMotionEstimation, kRoleMotionEstimation)) != VELA_OK) return rc;
        if ((rc = startStage(s, kProcessVideoCoder, kRoleVideoCoder)) != VELA_OK) return rc;
    }
    if (audio) {
        StageRole input = c.interface_module == 7 ? kRolePushedAudioInput : kRoleAudioFramer;
        if ((rc = startStage(s, kProcessAudioInput, input)) != VELA_OK) return rc;
        if ((rc = startStage(s, kProcessAudioCoder, kRoleAudioCoder)) != VELA_OK) return rc;
    }
    return startStage(s, kProcessOutput, kRoleOutput);
}

int waitPipeline(PipelineSchedule* s) {
    while (!pipelineIdle(s)) {
        PipelineProcessId sender = 0;
        char code = 0;
        if (int rc = messageReceive(&sender, &code); rc != VELA_OK) return rc;
        if (code == kMessageFinished) {
            schedUpdate(s, sender, kStageFinished);
        } else if (code == kMessageAbort) {
            abortPipeline(s);
            setRunFailed(1);
            return VELA_ABORTED;
        } else {
            schedUpdate(s, sender, kStageFailed);
            abortPipeline(s);
            setRunFailed(1);
            return code - kMessageFailed;
        }
    }
    return VELA_OK;
}

void abortPipeline(PipelineSchedule* s) {
    RunIds* ids = runIds();
    // Last ring of each chain first. A stage that wakes from an aborted
    // input closes the page it was filling (a coder hands on its open GOP);
    // its output ring must already refuse that page, or the multiplexer
    // takes a GOP cut off at the abort, or one with no picture at all.
    for (int r = kRunRingCount - 1; r >= 0; --r) shmemAbort(*ringIdField(ids, r));
    for (ScheduleSlot& slot : s->slots) {
        if (slot.state == kStageRunning || slot.state == kStageFailed) slot.state = kStageStopping;
    }
    // Then the pushed input, which may wait for the caller. Woken before the
    // rings stop, an input still setting up could miss the wake-up (it had no
    // hand-over yet), take a page of its ring before the stop and then wait
    // for a picture that never comes. After the stop it either finds the ring
    // stopped or has its hand-over, and this wake-up, in place.
    wakePushedInput(*liveConfig());
}

void drainPipeline(PipelineSchedule* s) {
    while (!pipelineIdle(s)) {
        PipelineProcessId sender = 0;
        char code = 0;
        if (messageReceive(&sender, &code) != VELA_OK) return;
        if (code == kMessageFinished) schedUpdate(s, sender, kStageFinished);
    }
}

void finishRun() {
    if (PipelineSchedule* s = g_run.clock.schedule) {
        // A set-up that failed after starting some stages leaves a pushed
        // input waiting for the caller: the abort wakes it.
        abortPipeline(s);
        drainPipeline(s);
        // Every stage has sent its last message; let their threads end too.
        joinThreads();
    }
    if (!g_run.runFailed) printSummary();
    RunIds* ids = runIds();
    for (int r = 0; r < kRunRingCount; ++r) {
        shmemDelete(*ringIdField(ids, r));
        *ringIdField(ids, r) = -1;
    }
    clearShmemLookup();
    deleteTimecodeBuffer();
    ids->timecode_buffer_id = -1;
    g_run.clock = RunClock{};
    std::this_thread::sleep_for(std::chrono::milliseconds(kFinishWaitMs));
    messageExit();
    printLogText(engineBanner());
    closeLog();
}

int runEncoder() {
    LiveConfig copy;
    if (int rc = getConfig(&copy, "runEncoder"); rc != VELA_OK) return rc;
    if (int rc = checkConfig(&copy.pub); rc != VELA_OK) return rc;
    EngineConfig* live = liveConfig();
    for (int32_t* gain : {&live->color_gain_red, &live->color_gain_green, &live->color_gain_blue}) {
        if (*gain < 80 || *gain > 120) *gain = 100;
    }
    if (int rc = messageInit(); rc != VELA_OK) return rc;
    if (g_run.stopRequested.load() != 0) messageSend(kProcessInput, kMessageAbort);
    // One helper for every kHelperMacroblocks macroblocks of the picture, at
    // least two: a pass over a small picture ends before many helpers have
    // woken, and those spinning for the next one take processors from the
    // stages.
    {
        constexpr int kHelperMacroblocks = 128;
        const int64_t macroblocks = static_cast<int64_t>(std::max(live->picture_width, 0) / 16) *
                                    (std::max(live->picture_height, 0) / 16);
        vplat::setHelperLimit(static_cast<int>(std::clamp<int64_t>(macroblocks / kHelperMacroblocks, 2, 64)));
    }

    int rc = setupPipeline(&g_run.schedule);
    if (rc == VELA_OK) rc = waitPipeline(&g_run.schedule);
    finishRun();

    CallerHooks& h = callerHooks();
    if (void* window = h.resultWindow.load()) {
        const uintptr_t kind = rc == VELA_OK ? 0 : rc == VELA_ABORTED ? 1 : 2;
        vplat::postWindowMessage(window, h.resultMessage.load(), kind, rc);
    }
    return rc;
}

void encodeThread(void*) {
    InterfaceState& st = interfaceState();
    st.running.store(1);
    const int rc = runEncoder();
    st.lastResult.store(rc);
    if (VelaEndCallback cb = callerHooks().onEnd.load()) cb(rc);
    st.running.store(0);
}

int startEncode() {
    const char* who = "VelaMpegStartEncode";
    {
        std::lock_guard<std::mutex> hold(g_run.control);
        InterfaceState& st = interfaceState();
        // Cleared before the run is marked active: a request seen active
        // belongs to this run.
        if (st.running.load() == 0) g_run.stopRequested.store(0);
        int32_t idle = 0;
        if (!st.running.compare_exchange_strong(idle, 1)) {
            errorMessage(who, "VelaMpeg Encoding is already running.");
            return VELA_INVALID_ARGUMENT;
        }
        // The last run's encode thread has cleared the flag; it ends now.
        joinThreads();
        if (startThread(nullptr, encodeThread, nullptr) != VELA_OK) {
            st.running.store(0);
            return VELA_INVALID_ARGUMENT;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartWaitMs));
    return VELA_OK;
}

namespace {

// The abort request: remembered for an active run, then sent.
int sendStopRequest() {
    if (interfaceState().running.load() != 0) g_run.stopRequested.store(1);
    return messageSend(kProcessInput, kMessageAbort);
}

}  // namespace

int stopEncode() {
    if (interfaceState().running.load() == 0) {
        errorMessage("VelaMpegStop", "VelaMpeg Encoding is not running.");
        return VELA_INVALID_ARGUMENT;
    }
    return sendStopRequest();
}

int requestAbort() { return sendStopRequest(); }

void shutdownRun() {
    std::lock_guard<std::mutex> hold(g_run.control);
    // A request sent before the run made its queue is lost with the old
    // queue: repeat it until the run has ended.
    while (interfaceState().running.load() != 0) {
        messageSend(kProcessInput, kMessageAbort);
        for (int i = 0; i < 20 && interfaceState().running.load() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    joinThreads();
}
