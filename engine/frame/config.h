// The configuration block: the live block that every stage reads in place,
// its defaults, the check a run performs, the keyword file and the presets.
#pragma once
#include <cstddef>
#include <cstdint>

#include "VelaMpeg.h"

// The ids of a run's shared objects, kept behind the public block. -1 while
// the object does not exist.
struct RunIds {
    int32_t config_buffer_id;
    int32_t timecode_buffer_id;
    int32_t ccir_image_ring;     // "YUV 4:2:2 (CCIR) image buffer"
    int32_t ccir_vector_ring;    // "CCIR vector buffer"
    int32_t sif_image_ring;      // "YUV 4:2:0 (SIF) image buffer"
    int32_t sif_vector_ring;     // "SIF vector buffer"
    int32_t activity_mask_ring;  // "Activity mask buffer"
    int32_t video_stream_ring;   // "MPEG video stream buffer"
    int32_t pcm_picture_ring;    // "PCM audio picture buffer"
    int32_t pcm_frame_ring;      // "PCM audio frame buffer"
    int32_t audio_stream_ring;   // "MPEG audio stream buffer"
};

// The live block: the public part that whole-block exports copy, then the ids.
struct LiveConfig {
    EngineConfig pub;
    RunIds ids;
};
static_assert(offsetof(LiveConfig, ids) == sizeof(EngineConfig), "the ids follow the public part");

// Library load and unload: make and remove the zero-filled live block.
int createConfigBuffer();
void deleteConfigBuffer();

// The live block, read in place; null while none exists.
LiveConfig* liveBlock();
EngineConfig* liveConfig();
RunIds* runIds();

// Zeroes cfg and writes the defaults (the same for both standards). -11 for null.
int setDefaultConfig(EngineConfig* cfg, int standard);
// getConfig copies the whole live block (ids included); setConfig copies the
// public part into it. Both refuse a null pointer and a missing block (-11),
// reported under the name given.
int getConfig(LiveConfig* cfg, const char* reporter = "getConfig");
int setConfig(const EngineConfig* cfg, const char* reporter = "setConfig");
// Validates cfg, reporting every problem: 0 valid, -2 anything failed, -11
// null. Replaces colour gains outside 80..120 by 100.
int checkConfig(EngineConfig* cfg);
// Fills cfg from the defaults and the keyword file: 0, -2, -5 or -11.
int readConfig(EngineConfig* cfg, const char* file);
// Presets: quality 1..4, video mode 1..3. 0 or -11.
int selectQuality(EngineConfig* cfg, int quality);
int selectVideoMode(EngineConfig* cfg, int mode);

// A name field counts as unset when it is empty or "-".
bool nameIsSet(const char* name);
// True when every name field of cfg ends inside its 260 bytes; each one that
// does not is reported with its keyword under reporter.
bool namesTerminated(const EngineConfig* cfg, const char* reporter);

// The configuration keywords: the fields that the keyword file can set.
struct ConfigField {
    const char* keyword;
    size_t offset;
    bool isName;
    int32_t defaultValue;  // integers only
    bool hasKeyword;
};
// All 60 fields in block order.
const ConfigField* configFields();
constexpr int kConfigFieldCount = 60;
