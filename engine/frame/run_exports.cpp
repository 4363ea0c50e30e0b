// The exports of run control and of the data hand-over.
#include "frame/config.h"
#include "frame/log.h"
#include "frame/output.h"
#include "frame/pushed_input.h"
#include "frame/run.h"
#include "VelaMpeg.h"

namespace {

// One second of PCM of the live configuration, in bytes.
int secondOfAudio(const EngineConfig& c) {
    // Two bytes per sample: 2 channels at 48000 Hz give 2 * 48000 * 2 = 192000 bytes.
    return audioChannels(c.audio_mode_index) * audioSamplingFrequency(c.audio_sampling_index) * 2;
}

// Has to pass before anything dereferences liveConfig(), which may be null; the message carries
// the name of the export that was called.
bool blockThere(const char* who) {
    if (liveConfig() != nullptr) return true;
    errorMessage(who, "Encoder configuration structure is not available.");
    return false;
}

// The block test comes first because the limit is worked out from the live configuration.
int putAudio(const char* who, void** audioData, int bytes, int timeoutMs) {
    if (!blockThere(who)) return VELA_INVALID_ARGUMENT;
    if (audioData == nullptr || *audioData == nullptr) {
        errorMessage(who, "Parameter audioData must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    const int limit = secondOfAudio(*liveConfig());
    // Zero bytes and exactly one second both pass; only a negative count or more than a second is
    // refused.
    if (bytes < 0 || bytes > limit) {
        errorMessage(who, "Invalid number of audio bytes %d (at most %d, one second).", bytes, limit);
        return VELA_INVALID_ARGUMENT;
    }
    return putAudioData(audioData, bytes, timeoutMs);
}

int putVideo(const char* who, void** rgbImage, int timeoutMs) {
    if (!blockThere(who)) return VELA_INVALID_ARGUMENT;
    if (rgbImage == nullptr || *rgbImage == nullptr) {
        errorMessage(who, "Parameter rgbImage must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    return putVideoData(rgbImage, timeoutMs);
}

}  // namespace

extern "C" {

VELAMPEG_API int VelaMpegStartEncode(void) {
    if (!blockThere("VelaMpegStartEncode")) return VELA_INVALID_ARGUMENT;
    return startEncode();
}

VELAMPEG_API int VelaMpegStopEncode(void) { return stopEncode(); }

// Unlike VelaMpegStopEncode, which reports an error when no run is active, this sends the abort
// message in either state.
VELAMPEG_API int VelaMpegSetAbortFlag(void) { return requestAbort(); }

VELAMPEG_API int VelaMpegPutVideoData(void** rgbImage, int timeoutMs) {
    return putVideo("VelaMpegPutVideoData", rgbImage, timeoutMs);
}

VELAMPEG_API int VelaMpegPutAudioData(void** audioData, int bytes, int timeoutMs) {
    return putAudio("VelaMpegPutAudioData", audioData, bytes, timeoutMs);
}

// Passes the address of its own parameter, so a pointer written back through it never reaches the
// caller. A null image is caught by the second half of putVideo's test.
VELAMPEG_API int VelaMpegSetVideoData(void* rgbImage, int timeoutMs) {
    return putVideo("VelaMpegSetVideoData", &rgbImage, timeoutMs);
}

// Takes no byte count, so the buffer must hold a full second of sound. The block test is repeated
// here because secondOfAudio reads the configuration before putAudio can make its own test.
VELAMPEG_API int VelaMpegSetAudioData(void* audioData, int timeoutMs) {
    if (!blockThere("VelaMpegSetAudioData")) return VELA_INVALID_ARGUMENT;
    return putAudio("VelaMpegSetAudioData", &audioData, secondOfAudio(*liveConfig()), timeoutMs);
}

}  // extern "C"
