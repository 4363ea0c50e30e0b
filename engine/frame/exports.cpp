// The exported functions of the engine library and its load and unload hooks.
#include <atomic>
#include <cstring>

#include "VelaMpeg.h"
#include "frame/config.h"
#include "frame/hooks.h"
#include "frame/interface_state.h"
#include "frame/log.h"
#include "frame/run.h"
#include "frame/timecode.h"
#include "platform/window_message.h"
#include "platform/workers.h"

namespace {

// Library load makes the live block (zero-filled, not the defaults). A load
// cannot fail here: without a block every export refuses.
__attribute__((constructor)) void libraryLoad() { createConfigBuffer(); }

// Set when the static destructors run. On dlclose they run after the unload
// hook; at process exit (and in a program that links the engine statically)
// before it, and by then the IPC table has released its segments itself, so
// the hook must not remove the block a second time.
std::atomic<bool> g_processExiting{false};
struct ExitWatch {
    ~ExitWatch() { g_processExiting.store(true); }
};
ExitWatch g_exitWatch;

__attribute__((destructor)) void libraryUnload() {
    if (g_processExiting.load()) return;
    // No engine thread may outlive the library's code: end an active run first.
    shutdownRun();
    vplat::stopWorkers();
    deleteConfigBuffer();
}

// False (with the report under the export's name) when there is no live block.
bool blockAvailable(const char* who) {
    if (liveBlock() != nullptr) return true;
    errorMessage(who, "Encoder configuration structure is not available.");
    return false;
}

int configNull(const char* who) {
    errorMessage(who, "Parameter config must not be NULL.");
    return VELA_INVALID_ARGUMENT;
}

// Copies the live block's public part, lets change set fields, copies it back.
template <class Change>
int patchConfig(const char* who, Change change) {
    LiveConfig copy;
    if (int rc = getConfig(&copy, who); rc != 0) return rc;
    change(copy.pub);
    return setConfig(&copy.pub, who);
}

// A name that does not fit its 260-byte field is refused, never cut: a cut
// name would name a different file.
int setName(const char* who, const char* name, size_t offset) {
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (name == nullptr) {
        errorMessage(who, "Parameter name must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    if (strnlen(name, VELA_NAME_SIZE) >= VELA_NAME_SIZE) {
        errorMessage(who, "File name is longer than %d characters.", VELA_NAME_SIZE - 1);
        return VELA_INVALID_ARGUMENT;
    }
    return patchConfig(who, [&](EngineConfig& c) {
        std::memset(reinterpret_cast<char*>(&c) + offset, 0, VELA_NAME_SIZE);
        std::memcpy(reinterpret_cast<char*>(&c) + offset, name, std::strlen(name));
    });
}

void copyName(char* field, const char* text) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, text, std::strlen(text));
}

int readOut(const char* who, EngineConfig* config) {
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (config == nullptr) return configNull(who);
    LiveConfig copy;
    if (int rc = getConfig(&copy, who); rc != 0) return rc;
    std::memcpy(config, &copy.pub, sizeof *config);
    return VELA_OK;
}

int writeIn(const char* who, const EngineConfig* config) {
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (config == nullptr) return configNull(who);
    if (!namesTerminated(config, who)) return VELA_INVALID_VALUE;
    return setConfig(config, who);
}

int setQuality(const char* who, int quality) {
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (quality < 1 || quality > 4) {
        errorMessage(who, "Invalid quality level %d.", quality);
        return VELA_INVALID_ARGUMENT;
    }
    int rc = 0;
    int set = patchConfig(who, [&](EngineConfig& c) { rc = selectQuality(&c, quality); });
    return rc != 0 ? rc : set;
}

// Stores value in a switch of the interface state.
int setSwitch(const char* who, std::atomic<int32_t>& field, int value) {
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    field.store(value);
    return VELA_OK;
}

// Counts of the current or last run, when the matching output is named.
int countIfNamed(const char* name, std::atomic<int32_t>& counter) {
    return nameIsSet(name) ? counter.load() : 0;
}

}  // namespace

extern "C" {

// ---- Whole-block exports ----------------------------------------------------

VELAMPEG_API int VelaMpegInitParam(void) {
    const char* who = "VelaMpegInitParam";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    return patchConfig(who, [](EngineConfig& c) { setDefaultConfig(&c, 1); });
}

VELAMPEG_API int VelaMpegGetDefaultConfig(EngineConfig* config, int mpegStandard) {
    const char* who = "VelaMpegGetDefaultConfig";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (config == nullptr) return configNull(who);
    if (mpegStandard != 1 && mpegStandard != 2) {
        errorMessage(who, "Parameter mpegStandard must be 1 or 2.");
        return VELA_INVALID_ARGUMENT;
    }
    return setDefaultConfig(config, mpegStandard);
}

VELAMPEG_API int VelaMpegGetConfig(EngineConfig* config) { return readOut("VelaMpegGetConfig", config); }

VELAMPEG_API int VelaMpegGetParamStruct(EngineConfig* config) { return readOut("VelaMpegGetParamStruct", config); }

VELAMPEG_API int VelaMpegSetConfig(const EngineConfig* config) { return writeIn("VelaMpegSetConfig", config); }

VELAMPEG_API int VelaMpegSetParamStruct(const EngineConfig* config) {
    return writeIn("VelaMpegSetParamStruct", config);
}

VELAMPEG_API int VelaMpegCheckConfig(const EngineConfig* config) {
    const char* who = "VelaMpegCheckConfig";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (config == nullptr) return configNull(who);
    EngineConfig copy;
    std::memcpy(&copy, config, sizeof copy);
    return checkConfig(&copy);
}

VELAMPEG_API int VelaMpegReadConfig(EngineConfig* config, const char* filename) {
    const char* who = "VelaMpegReadConfig";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (config == nullptr) return configNull(who);
    if (filename == nullptr) {
        errorMessage(who, "Parameter filename must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    EngineConfig copy;
    int rc = readConfig(&copy, filename);
    if (rc == 0) std::memcpy(config, &copy, sizeof copy);
    return rc;
}

VELAMPEG_API int VelaMpegSelectQuality(int quality) { return setQuality("VelaMpegSelectQuality", quality); }

VELAMPEG_API int VelaMpegSetQuality(int quality) { return setQuality("VelaMpegSetQuality", quality); }

VELAMPEG_API int VelaMpegSelectVideoMode(int mode) {
    const char* who = "VelaMpegSelectVideoMode";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (mode < 1 || mode > 3) {
        errorMessage(who, "Invalid video mode %d.", mode);
        return VELA_INVALID_ARGUMENT;
    }
    int rc = 0;
    int set = patchConfig(who, [&](EngineConfig& c) { rc = selectVideoMode(&c, mode); });
    return rc != 0 ? rc : set;
}

// ---- One-field setters (values are tested by the run's check) ---------------

VELAMPEG_API int VelaMpegSetTotalPictures(int pictures) {
    return patchConfig("VelaMpegSetTotalPictures", [&](EngineConfig& c) { c.total_pictures = pictures; });
}

VELAMPEG_API int VelaMpegSetLogFile(void) {
    return patchConfig("VelaMpegSetLogFile", [](EngineConfig& c) {
        copyName(c.log_file, "debug.log");
        copyName(c.status_output_file, "debug.status");
        copyName(c.intra_file, "debug.intra");
        copyName(c.vbv_list_file, "debug.vbv");
    });
}

VELAMPEG_API int VelaMpegSetFilterType(int mode, int offset) {
    return patchConfig("VelaMpegSetFilterType", [&](EngineConfig& c) {
        c.filter_mode = mode;
        c.filter_offset = offset;
    });
}

VELAMPEG_API int VelaMpegSetAspectRatioCode(int code) {
    return patchConfig("VelaMpegSetAspectRatioCode", [&](EngineConfig& c) { c.aspect_ratio_code = code; });
}

VELAMPEG_API int VelaMpegSetAudio(int bitrateIndex, int samplingIndex, int modeIndex, int upsample) {
    return patchConfig("VelaMpegSetAudio", [&](EngineConfig& c) {
        c.audio_bitrate_index = bitrateIndex;
        c.audio_sampling_index = samplingIndex;
        c.audio_mode_index = modeIndex;
        c.audio_upsample = upsample;
    });
}

VELAMPEG_API int VelaMpegSetAudioFileName(const char* name) {
    return setName("VelaMpegSetAudioFileName", name, offsetof(EngineConfig, audio_output_file));
}

VELAMPEG_API int VelaMpegSetBitrate(int bitsPerSecond) {
    return patchConfig("VelaMpegSetBitrate", [&](EngineConfig& c) { c.bitrate = bitsPerSecond; });
}

VELAMPEG_API int VelaMpegSetColorControl(int red, int green, int blue) {
    return patchConfig("VelaMpegSetColorControl", [&](EngineConfig& c) {
        c.color_gain_red = red;
        c.color_gain_green = green;
        c.color_gain_blue = blue;
    });
}

VELAMPEG_API int VelaMpegSetFrameRateCode(int code) {
    return patchConfig("VelaMpegSetFrameRateCode", [&](EngineConfig& c) {
        // 10 and 15 pictures per second: coded at 29.97 with dummy B pictures.
        if (code == 10 || code == 15) {
            c.frame_rate_code = 4;
            c.gop_size = code == 10 ? 15 : 30;
            c.gop_n = c.gop_size;
            c.gop_m = code == 10 ? 3 : 2;
            c.low_quality |= VELA_LQ_DUMMY_B;
        } else {
            c.frame_rate_code = code;
        }
    });
}

VELAMPEG_API int VelaMpegSetGOP(int size, int n, int m) {
    return patchConfig("VelaMpegSetGOP", [&](EngineConfig& c) {
        c.gop_size = size;
        c.gop_n = n;
        c.gop_m = m;
    });
}

VELAMPEG_API int VelaMpegSetMotionVectorAccuracy(int accuracy) {
    const char* who = "VelaMpegSetMotionVectorAccuracy";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (accuracy > 1) {
        errorMessage(who, "Invalid motion vector accuracy %d.", accuracy);
        return VELA_INVALID_ARGUMENT;
    }
    return patchConfig(who, [&](EngineConfig& c) {
        if (accuracy == 0) {
            c.low_quality |= VELA_LQ_FULL_PEL;
        } else {
            c.low_quality &= ~VELA_LQ_FULL_PEL;
        }
    });
}

VELAMPEG_API int VelaMpegSetNoiseReduction(int level) {
    return patchConfig("VelaMpegSetNoiseReduction", [&](EngineConfig& c) { c.noise_reduction = level; });
}

VELAMPEG_API int VelaMpegSetPictureSize(int width, int height) {
    return patchConfig("VelaMpegSetPictureSize", [&](EngineConfig& c) {
        c.picture_width = width;
        c.picture_height = height;
    });
}

VELAMPEG_API int VelaMpegSetQmatrix(int qmatrix) {
    return patchConfig("VelaMpegSetQmatrix", [&](EngineConfig& c) { c.default_qmatrix = qmatrix; });
}

VELAMPEG_API int VelaMpegSetSystemFileName(const char* name) {
    return setName("VelaMpegSetSystemFileName", name, offsetof(EngineConfig, system_output_file));
}

VELAMPEG_API int VelaMpegSetVBV(int size, int low, int high, int target, int start) {
    return patchConfig("VelaMpegSetVBV", [&](EngineConfig& c) {
        c.vbv_buffer_size = size;
        c.vbv_buffer_low = low;
        c.vbv_buffer_high = high;
        c.vbv_buffer_target = target;
        c.vbv_buffer_start = start;
    });
}

VELAMPEG_API int VelaMpegSetVideoFileName(const char* name) {
    return setName("VelaMpegSetVideoFileName", name, offsetof(EngineConfig, video_output_file));
}

// ---- Switches and callbacks ---------------------------------------------------

VELAMPEG_API int VelaMpegSetColorMode(int mode) {
    return setSwitch("VelaMpegSetColorMode", interfaceState().colorMode, mode);
}

VELAMPEG_API int VelaMpegSetVCDflag(int flag) { return setSwitch("VelaMpegSetVCDflag", interfaceState().vcdFlag, flag); }

VELAMPEG_API int VelaMpegSetAudioNullByte(int flag) {
    return setSwitch("VelaMpegSetAudioNullByte", interfaceState().audioNullByte, flag);
}

VELAMPEG_API int VelaMpegSetResult(void* window, unsigned int message) {
    const char* who = "VelaMpegSetResult";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    CallerHooks& h = callerHooks();
    if (window != nullptr && !vplat::windowMessagesDelivered()) {
        // Nothing could deliver the end-of-run message or the disk-full
        // question: the window is not registered, and the caller is told.
        h.resultWindow.store(nullptr);
        errorMessage(who,
                     "Window messages cannot be delivered by this engine; register VelaMpegSetCallbackOnEnd "
                     "and VelaMpegSetCallbackOnDiskfull instead.");
        return VELA_INVALID_ARGUMENT;
    }
    h.resultMessage.store(message);
    h.resultWindow.store(window);
    return VELA_OK;
}

VELAMPEG_API int VelaMpegSetCallbackOnEnd(VelaEndCallback callback) {
    if (!blockAvailable("VelaMpegSetCallbackOnEnd")) return VELA_INVALID_ARGUMENT;
    callerHooks().onEnd.store(callback);
    return VELA_OK;
}

VELAMPEG_API int VelaMpegSetCallbackOnProgress(VelaProgressCallback callback) {
    if (!blockAvailable("VelaMpegSetCallbackOnProgress")) return VELA_INVALID_ARGUMENT;
    callerHooks().onProgress.store(callback);
    return VELA_OK;
}

VELAMPEG_API int VelaMpegSetCallbackOnDiskfull(VelaDiskFullCallback callback) {
    if (!blockAvailable("VelaMpegSetCallbackOnDiskfull")) return VELA_INVALID_ARGUMENT;
    callerHooks().onDiskFull.store(callback);
    return VELA_OK;
}

VELAMPEG_API int VelaMpegSetTimecode(const TimecodeEvent* events, int count) {
    const char* who = "VelaMpegSetTimecode";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (events == nullptr || count <= 0) {
        errorMessage(who, "Invalid function parameter.");
        return VELA_INVALID_ARGUMENT;
    }
    // The engine keeps its own copy, names included, for the next run.
    return storeEventList(events, count);
}

// ---- Queries -------------------------------------------------------------------

VELAMPEG_API const char* VelaMpegGetVersion(void) { return "2.5"; }

VELAMPEG_API int VelaMpegGetProgress(double* seconds) {
    const char* who = "VelaMpegGetProgress";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (seconds == nullptr) {
        errorMessage(who, "Parameter progress must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    *seconds = interfaceState().secondsDone.load();
    return VELA_OK;
}

VELAMPEG_API int VelaMpegGetReturnCode(int* result) {
    const char* who = "VelaMpegGetReturnCode";
    if (!blockAvailable(who)) return VELA_INVALID_ARGUMENT;
    if (result == nullptr) {
        errorMessage(who, "Invalid function parameter.");
        return VELA_INVALID_ARGUMENT;
    }
    *result = interfaceState().lastResult.load();
    return VELA_OK;
}

VELAMPEG_API int VelaMpegRunning(void) {
    return interfaceState().running.load() != 0 ? VELA_OK : VELA_INVALID_ARGUMENT;
}

VELAMPEG_API int VelaMpegGetCurrentVideoGOP(void) {
    EngineConfig* c = liveConfig();
    return c == nullptr ? 0 : countIfNamed(c->video_output_file, interfaceState().videoGops);
}

VELAMPEG_API int VelaMpegGetCurrentAudioFrame(void) {
    EngineConfig* c = liveConfig();
    return c == nullptr ? 0 : countIfNamed(c->audio_output_file, interfaceState().audioFrames);
}

VELAMPEG_API int VelaMpegGetCurrentSystemGOP(void) {
    EngineConfig* c = liveConfig();
    return c == nullptr ? 0 : countIfNamed(c->system_output_file, interfaceState().systemGops);
}

}  // extern "C"
