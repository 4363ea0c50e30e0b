// The audio coder stage 'E': takes one PCM frame page at a time from the
// "PCM audio frame buffer" ring (reader party 1), encodes it into one page
// of the "MPEG audio stream buffer" ring (writer party 0), as many frames as
// the run plans.
#include <cstdint>
#include "audio/audio_coder.h"
#include "audio/audio_stage.h"
#include "frame/config.h"
#include "frame/log.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"

namespace {

// Runs the audio coder as a pipeline stage: audioEncoderThread hands set-up, step and clean-up
// wrappers to runStage. One call of the step, audioEncoderExec, codes the whole run, attaching a
// page of each ring, encoding and detaching again for every frame. The party numbers here identify
// this stage to the rings and must be the same at attach and detach.
constexpr int kPcmReaderParty = 1;
constexpr int kStreamWriterParty = 0;

int stageSetup(void*) { return audioEncoderInit(); }
int stageStep(void*) { return audioEncoderExec(); }
void stageCleanup(void*) { audioEncoderFree(); }

}  // namespace

int audioEncoderInit() {
    EngineConfig* config = liveConfig();
    if (config == nullptr) {
        errorMessage("audioEncoderInit", "No configuration block.");
        return VELA_INVALID_ARGUMENT;
    }
    return audioCoderSetup(config);
}

// Needs a non-null runIds(), which audioEncoderExec checks beforehand. An aborted ring is reported
// as VELA_FINISHED and a null page as VELA_IPC; the output pointers are set only once both pages
// are held.
int audioEncoderAttach(int16_t** pcm, uint8_t** page) {
    const RunIds* ids = runIds();
    void* p = shmemAttach(ids->pcm_frame_ring, kPcmReaderParty);
    if (shmemAborted(p)) return VELA_FINISHED;
    if (p == nullptr) return VELA_IPC;
    void* s = shmemAttach(ids->audio_stream_ring, kStreamWriterParty);
    if (shmemAborted(s)) return VELA_FINISHED;
    if (s == nullptr) return VELA_IPC;
    *pcm = static_cast<int16_t*>(p);
    *page = static_cast<uint8_t*>(s);
    return VELA_OK;
}

// The PCM page is given up first, and the stream page only if that succeeded.
int audioEncoderDetach() {
    const RunIds* ids = runIds();
    int rc = shmemDetach(ids->pcm_frame_ring, kPcmReaderParty);
    if (rc != VELA_OK) return rc;
    return shmemDetach(ids->audio_stream_ring, kStreamWriterParty);
}

int audioEncoderExec() {
    const EngineConfig* config = liveConfig();
    const RunIds* ids = runIds();
    if (config == nullptr || ids == nullptr) {
        errorMessage("audioEncoderExec", "No configuration block.");
        return VELA_INVALID_ARGUMENT;
    }
    int frames = config->audio_frame_count;
    // With no frames planned, the stage finishes without touching either ring.
    if (frames <= 0) return VELA_FINISHED;
    const ShmemHeader* stream = shmemLookup(ids->audio_stream_ring);
    if (stream == nullptr) return VELA_IPC;
    // The slot size of the stream ring is the room encodeAudioFrame is told it has for the byte
    // count and the frame.
    int pageBytes = stream->slot_bytes;
    for (int n = 0; n < frames; ++n) {
        int16_t* pcm = nullptr;
        uint8_t* page = nullptr;
        int rc = audioEncoderAttach(&pcm, &page);
        if (rc != VELA_OK) return rc;
        rc = encodeAudioFrame(pcm, page, pageBytes);
        if (rc != VELA_OK) return rc;
        rc = audioEncoderDetach();
        if (rc != VELA_OK) return rc;   // 1: a ring was aborted
    }
    return VELA_FINISHED;
}

void audioEncoderThread(void*) {
    const StageFunctions stage{stageSetup, stageStep, stageCleanup};
    runStage(kProcessAudioCoder, stage, nullptr);
}
