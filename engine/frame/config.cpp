#include "frame/config.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "frame/diskinput.h"
#include "frame/file.h"
#include "frame/ipc.h"
#include "frame/log.h"
#include "frame/picture_rate.h"
#include "platform/posix_file.h"
#include "video/rate_control.h"

// The public block's layout is an interface: every field at its offset.
static_assert(offsetof(EngineConfig, interface_module) == 0);
static_assert(offsetof(EngineConfig, input_file_number) == 4);
static_assert(offsetof(EngineConfig, total_pictures) == 8);
static_assert(offsetof(EngineConfig, audio_frame_count) == 12);
static_assert(offsetof(EngineConfig, video_input_file) == 16);
static_assert(offsetof(EngineConfig, audio_input_file) == 276);
static_assert(offsetof(EngineConfig, timecode_file) == 536);
static_assert(offsetof(EngineConfig, status_input_file) == 796);
static_assert(offsetof(EngineConfig, video_output_file) == 1056);
static_assert(offsetof(EngineConfig, audio_output_file) == 1316);
static_assert(offsetof(EngineConfig, system_output_file) == 1576);
static_assert(offsetof(EngineConfig, log_file) == 1836);
static_assert(offsetof(EngineConfig, status_output_file) == 2096);
static_assert(offsetof(EngineConfig, intra_file) == 2356);
static_assert(offsetof(EngineConfig, vbv_list_file) == 2616);
static_assert(offsetof(EngineConfig, mpeg_standard) == 2876);
static_assert(offsetof(EngineConfig, picture_width) == 2880);
static_assert(offsetof(EngineConfig, picture_height) == 2884);
static_assert(offsetof(EngineConfig, downsampling) == 2888);
static_assert(offsetof(EngineConfig, filter_mode) == 2892);
static_assert(offsetof(EngineConfig, filter_offset) == 2896);
static_assert(offsetof(EngineConfig, bitrate) == 2900);
static_assert(offsetof(EngineConfig, upper_bitrate) == 2904);
static_assert(offsetof(EngineConfig, frame_rate_code) == 2908);
static_assert(offsetof(EngineConfig, drop_frame_flag) == 2912);
static_assert(offsetof(EngineConfig, grab_mode) == 2916);
static_assert(offsetof(EngineConfig, noise_reduction) == 2920);
static_assert(offsetof(EngineConfig, gop_size) == 2924);
static_assert(offsetof(EngineConfig, gop_n) == 2928);
static_assert(offsetof(EngineConfig, gop_m) == 2932);
static_assert(offsetof(EngineConfig, aspect_ratio_code) == 2936);
static_assert(offsetof(EngineConfig, scaninfo) == 2940);
static_assert(offsetof(EngineConfig, closed_caption) == 2944);
static_assert(offsetof(EngineConfig, vbv_buffer_size) == 2948);
static_assert(offsetof(EngineConfig, vbv_buffer_low) == 2952);
static_assert(offsetof(EngineConfig, vbv_buffer_high) == 2956);
static_assert(offsetof(EngineConfig, vbv_buffer_target) == 2960);
static_assert(offsetof(EngineConfig, vbv_buffer_start) == 2964);
static_assert(offsetof(EngineConfig, preview_range) == 2968);
static_assert(offsetof(EngineConfig, seq_portion) == 2972);
static_assert(offsetof(EngineConfig, intra_dc_precision) == 2976);
static_assert(offsetof(EngineConfig, progressive_sequence) == 2980);
static_assert(offsetof(EngineConfig, progressive_frame) == 2984);
static_assert(offsetof(EngineConfig, low_quality) == 2988);
static_assert(offsetof(EngineConfig, default_qmatrix) == 2992);
static_assert(offsetof(EngineConfig, color_gain_red) == 2996);
static_assert(offsetof(EngineConfig, color_gain_green) == 3000);
static_assert(offsetof(EngineConfig, color_gain_blue) == 3004);
static_assert(offsetof(EngineConfig, audio_layer) == 3008);
static_assert(offsetof(EngineConfig, audio_error_protection) == 3012);
static_assert(offsetof(EngineConfig, audio_bitrate_index) == 3016);
static_assert(offsetof(EngineConfig, audio_sampling_index) == 3020);
static_assert(offsetof(EngineConfig, audio_padding) == 3024);
static_assert(offsetof(EngineConfig, audio_mode_index) == 3028);
static_assert(offsetof(EngineConfig, audio_mode_extension) == 3032);
static_assert(offsetof(EngineConfig, audio_copyright) == 3036);
static_assert(offsetof(EngineConfig, audio_original) == 3040);
static_assert(offsetof(EngineConfig, audio_emphasis_index) == 3044);
static_assert(offsetof(EngineConfig, audio_quality) == 3048);
static_assert(offsetof(EngineConfig, audio_upsample) == 3052);
static_assert(sizeof(EngineConfig) == 3056);
static_assert(sizeof(LiveConfig) == 3056 + 11 * 4);

namespace {

#define KV_INT(f, d) {#f, offsetof(EngineConfig, f), false, d, true}
#define KV_INT_NO_KEYWORD(f, d) {#f, offsetof(EngineConfig, f), false, d, false}
#define KV_NAME(f) {#f, offsetof(EngineConfig, f), true, 0, true}

const ConfigField kFields[kConfigFieldCount] = {
    KV_INT(interface_module, 7),
    KV_INT(input_file_number, 0),
    KV_INT(total_pictures, 0),
    KV_INT_NO_KEYWORD(audio_frame_count, 0),
    KV_NAME(video_input_file),
    KV_NAME(audio_input_file),
    KV_NAME(timecode_file),
    KV_NAME(status_input_file),
    KV_NAME(video_output_file),
    KV_NAME(audio_output_file),
    KV_NAME(system_output_file),
    KV_NAME(log_file),
    KV_NAME(status_output_file),
    KV_NAME(intra_file),
    KV_NAME(vbv_list_file),
    KV_INT(mpeg_standard, 1),
    KV_INT(picture_width, 640),
    KV_INT(picture_height, 480),
    KV_INT(downsampling, 1),
    KV_INT(filter_mode, 2),
    KV_INT(filter_offset, 0),
    KV_INT(bitrate, 1150000),
    KV_INT(upper_bitrate, 0),
    KV_INT(frame_rate_code, 5),
    KV_INT(drop_frame_flag, 0),
    KV_INT(grab_mode, 1),
    KV_INT(noise_reduction, 0),
    KV_INT(gop_size, 15),
    KV_INT(gop_n, 15),
    KV_INT(gop_m, 3),
    KV_INT(aspect_ratio_code, 12),
    KV_INT(scaninfo, 0),
    KV_INT(closed_caption, 0),
    KV_INT(vbv_buffer_size, 327680),
    KV_INT(vbv_buffer_low, 327679),
    KV_INT(vbv_buffer_high, 16384),
    KV_INT(vbv_buffer_target, 327679),
    KV_INT(vbv_buffer_start, 311295),
    KV_INT(preview_range, 45),
    KV_INT(seq_portion, 0),
    KV_INT(intra_dc_precision, 8),
    KV_INT(progressive_sequence, 1),
    KV_INT(progressive_frame, 1),
    KV_INT(low_quality, 0),
    KV_INT(default_qmatrix, 1),
    KV_INT_NO_KEYWORD(color_gain_red, 100),
    KV_INT_NO_KEYWORD(color_gain_green, 100),
    KV_INT_NO_KEYWORD(color_gain_blue, 100),
    KV_INT(audio_layer, 2),
    KV_INT(audio_error_protection, 1),
    KV_INT(audio_bitrate_index, 11),
    KV_INT(audio_sampling_index, 0),
    KV_INT(audio_padding, 1),
    KV_INT(audio_mode_index, 0),
    KV_INT(audio_mode_extension, 0),
    KV_INT(audio_copyright, 1),
    KV_INT(audio_original, 1),
    KV_INT(audio_emphasis_index, 0),
    KV_INT(audio_quality, 0),
    KV_INT(audio_upsample, 0),
};

#undef KV_INT
#undef KV_INT_NO_KEYWORD
#undef KV_NAME

int32_t* intAt(EngineConfig* cfg, const ConfigField& f) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(cfg) + f.offset);
}

char* nameAt(EngineConfig* cfg, const ConfigField& f) { return reinterpret_cast<char*>(cfg) + f.offset; }

// The module's state: the live block, made at library load.
struct ConfigState {
    std::atomic<LiveConfig*> block{nullptr};
};

ConfigState g_config;

const char* const kNotAvailable = "Encoder configuration structure is not available.";
const char* const kConfigNull = "Parameter config must not be NULL.";

}  // namespace

const ConfigField* configFields() { return kFields; }

bool namesTerminated(const EngineConfig* cfg, const char* reporter) {
    bool all = true;
    for (const ConfigField& f : kFields) {
        if (f.isName && std::memchr(reinterpret_cast<const char*>(cfg) + f.offset, '\0', VELA_NAME_SIZE) == nullptr) {
            errorMessage(reporter, "Parameter \"%s\" is not terminated within its %d bytes.", f.keyword,
                         VELA_NAME_SIZE);
            all = false;
        }
    }
    return all;
}

bool nameIsSet(const char* name) { return name[0] != '\0' && std::strcmp(name, "-") != 0; }

int createConfigBuffer() {
    if (g_config.block.load() != nullptr) {
        errorMessage("createConfigBuffer", "Buffer for configuration structure already exists.");
        return -6;
    }
    int id = shmget(IPC_PRIVATE, sizeof(LiveConfig), IPC_CREAT | IPC_EXCL | 0644);
    if (id < 0) {
        ipcPerror("createConfigBuffer: shmget");
        errorMessage("createConfigBuffer", "Could not create shared memory buffer for configuration structure.");
        return -6;
    }
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        ipcPerror("createConfigBuffer: shmat");
        errorMessage("createConfigBuffer", "Could not attach shared memory buffer for configuration structure.");
        if (shmctl(id, IPC_RMID, nullptr) < 0) ipcPerror("createConfigBuffer: shmctl (IPC_RMID)");
        return -6;
    }
    // Zero-filled: the defaults arrive with VelaMpegInitParam or a whole block.
    std::memset(memory, 0, sizeof(LiveConfig));
    LiveConfig* block = new (memory) LiveConfig;
    RunIds& ids = block->ids;
    ids.config_buffer_id = id;
    ids.timecode_buffer_id = -1;
    ids.ccir_image_ring = ids.ccir_vector_ring = -1;
    ids.sif_image_ring = ids.sif_vector_ring = ids.activity_mask_ring = ids.video_stream_ring = -1;
    ids.pcm_picture_ring = ids.pcm_frame_ring = ids.audio_stream_ring = -1;
    g_config.block.store(block, std::memory_order_release);
    return 0;
}

void deleteConfigBuffer() {
    LiveConfig* block = g_config.block.exchange(nullptr);
    if (block == nullptr) return;
    if (shmctl(block->ids.config_buffer_id, IPC_RMID, nullptr) < 0) ipcPerror("deleteConfigBuffer: shmctl (IPC_RMID)");
}

LiveConfig* liveBlock() { return g_config.block.load(std::memory_order_acquire); }

EngineConfig* liveConfig() {
    LiveConfig* b = liveBlock();
    return b == nullptr ? nullptr : &b->pub;
}

RunIds* runIds() {
    LiveConfig* b = liveBlock();
    return b == nullptr ? nullptr : &b->ids;
}

int setDefaultConfig(EngineConfig* cfg, int /*standard*/) {
    if (cfg == nullptr) {
        errorMessage("setDefaultConfig", "%s", kConfigNull);
        return -11;
    }
    std::memset(cfg, 0, sizeof *cfg);
    for (const ConfigField& f : kFields) {
        if (!f.isName) *intAt(cfg, f) = f.defaultValue;
    }
    return 0;
}

int getConfig(LiveConfig* cfg, const char* reporter) {
    if (cfg == nullptr) {
        errorMessage(reporter, "%s", kConfigNull);
        return -11;
    }
    LiveConfig* live = liveBlock();
    if (live == nullptr) {
        errorMessage(reporter, "%s", kNotAvailable);
        return -11;
    }
    std::memcpy(cfg, live, sizeof *cfg);
    return 0;
}

int setConfig(const EngineConfig* cfg, const char* reporter) {
    if (cfg == nullptr) {
        errorMessage(reporter, "%s", kConfigNull);
        return -11;
    }
    LiveConfig* live = liveBlock();
    if (live == nullptr) {
        errorMessage(reporter, "%s", kNotAvailable);
        return -11;
    }
    std::memmove(&live->pub, cfg, sizeof *cfg);
    return 0;
}

// ---------------------------------------------------------------------------
// The check.

namespace {

struct Checker {
    EngineConfig* c;
    bool failed = false;

    void plain(const char* keyword) {
        errorMessage("checkConfig", "Invalid value for parameter \"%s\".", keyword);
        failed = true;
    }
    // Reports keyword when value lies outside lo..hi; true when it was inside.
    bool range(const char* keyword, int32_t value, int32_t lo, int32_t hi) {
        if (value >= lo && value <= hi) return true;
        plain(keyword);
        return false;
    }
    void oneOf(const char* keyword, int32_t value, std::initializer_list<int32_t> allowed) {
        for (int32_t a : allowed) {
            if (a == value) return;
        }
        plain(keyword);
    }
    void testOpen(const char* keyword, const char* name) {
        int h = openFile(name, kFileRead);
        if (h == kInvalidFile) {
            plain(keyword);
            return;
        }
        closeFile(h);
    }
    // The test neither truncates nor removes what the name already reaches
    // (a file, a device such as /dev/null).
    void testCreate(const char* keyword, const char* name) {
        if (!vplat::probeWritable(name)) plain(keyword);
    }
    void sameFile(const char* first, const char* second) {
        errorMessage("checkConfig", "Parameters \"%s\" and \"%s\" name the same file.", first, second);
        failed = true;
    }
};

// A name field of the block and its keyword.
struct NamedFile {
    const char* keyword;
    const char* name;
};

// (value + step) rounded down to a multiple of step, without overflow.
int32_t proposeMultiple(int32_t value, int32_t step) {
    int64_t p = (static_cast<int64_t>(value) + step) / step * step;
    return p > INT32_MAX ? INT32_MAX / step * step : static_cast<int32_t>(p);
}

// The smallest vbv_buffer_size whose default overflow border (the size
// less one) reaches low.
int64_t bufferSizeFor(int64_t low) { return (low + 1 + 16383) / 16384 * 16384; }

// A constant rate that no picture plan can keep: one picture period brings
// more than the buffer can take out, an I picture at its macroblock floors
// does not fit the buffer, or the floors of a GOP need more bits than the
// rate brings in the GOP's time. Checked on an otherwise valid record.
void checkConstantRateFloors(Checker& k, const EngineConfig& c) {
    if (c.upper_bitrate != 0) return;
    const double rate = getFrameRate(c.frame_rate_code);
    const int64_t periodLow = leastBufferLowForPeriod(c.bitrate, rate);
    const int64_t intraLow = leastBufferLowForIntra(c.picture_width, c.picture_height, c.vbv_buffer_high, c.bitrate);
    const int64_t proposal = bufferSizeFor(std::max(periodLow, intraLow));
    if (c.vbv_buffer_low < periodLow) {
        errorMessage("checkConfig",
                     "vbv_buffer_low (%d bits) too small for one picture period at bitrate %d bps.\n"
                     "Proposed vbv_buffer_size = %lld bits.",
                     c.vbv_buffer_low, c.bitrate, static_cast<long long>(proposal));
        k.failed = true;
    } else if (c.vbv_buffer_low < intraLow) {
        errorMessage("checkConfig",
                     "vbv_buffer_low (%d bits) too small for an I picture of %dx%d pels.\n"
                     "Proposed vbv_buffer_size = %lld bits.",
                     c.vbv_buffer_low, c.picture_width, c.picture_height, static_cast<long long>(proposal));
        k.failed = true;
    }
    const int64_t least = leastConstantBitrate(c.picture_width, c.picture_height, rate, c.gop_size, c.gop_n, c.gop_m);
    if (c.bitrate < least) {
        errorMessage("checkConfig",
                     "bitrate %d bps too low for pictures of %dx%d pels with this GOP.\n"
                     "Proposed bitrate = %lld bps.",
                     c.bitrate, c.picture_width, c.picture_height, static_cast<long long>((least + 399) / 400 * 400));
        k.failed = true;
    }
}

}  // namespace

int checkConfig(EngineConfig* cfg) {
    if (cfg == nullptr) {
        errorMessage("checkConfig", "%s", kConfigNull);
        return -11;
    }
    // Every later test reads the names as strings.
    if (!namesTerminated(cfg, "checkConfig")) return -2;
    Checker k{cfg};
    EngineConfig& c = *cfg;

    // 1. What the run produces: a system stream carries both.
    const bool system = nameIsSet(c.system_output_file);
    const bool video = nameIsSet(c.video_output_file) || system;
    const bool audio = nameIsSet(c.audio_output_file) || system;
    if (!video && !audio) {
        errorMessage("checkConfig", "No filename for an output stream (video, audio or system) specified.");
        k.failed = true;
    }

    // 2.-5. Input module and its inputs.
    k.range("interface_module", c.interface_module, 1, 7);
    if ((c.interface_module == 2 || c.interface_module == 3) && !nameIsSet(c.timecode_file)) {
        errorMessage("checkConfig", "Timecode file is required for selected interface module.");
        k.failed = true;
    }
    if (c.interface_module == 1) {
        if (video) {
            if (!nameIsSet(c.video_input_file)) {
                k.plain("video_input_file");
            } else if (!picturePatternValid(c.video_input_file)) {
                // The name is formatted with the picture number: one integer
                // conversion and nothing that would read another argument.
                errorMessage("checkConfig",
                             "Parameter \"video_input_file\" must hold exactly one integer conversion "
                             "(for example %%03d) and no other conversion.");
                k.failed = true;
            }
            if (c.input_file_number < 1) k.plain("input_file_number");
        }
        if (audio && !nameIsSet(c.audio_input_file)) k.plain("audio_input_file");
    }
    if (!nameIsSet(c.timecode_file) && c.total_pictures < 0) k.plain("total_pictures");

    // 6. Inputs must open for reading (an unset PCM file is reported above).
    if (c.interface_module == 5 || c.interface_module == 6) k.testOpen("video_input_file", c.video_input_file);
    if (c.interface_module == 1 && audio && nameIsSet(c.audio_input_file)) {
        k.testOpen("audio_input_file", c.audio_input_file);
    }
    if (nameIsSet(c.timecode_file)) k.testOpen("timecode_file", c.timecode_file);
    if (video && nameIsSet(c.status_input_file)) k.testOpen("status_input_file", c.status_input_file);

    // The files the run reads and those it writes.
    NamedFile inputs[4];
    int inputCount = 0;
    if ((c.interface_module == 5 || c.interface_module == 6) && nameIsSet(c.video_input_file)) {
        inputs[inputCount++] = {"video_input_file", c.video_input_file};
    }
    if (c.interface_module == 1 && audio && nameIsSet(c.audio_input_file)) {
        inputs[inputCount++] = {"audio_input_file", c.audio_input_file};
    }
    if (nameIsSet(c.timecode_file)) inputs[inputCount++] = {"timecode_file", c.timecode_file};
    if (video && nameIsSet(c.status_input_file)) inputs[inputCount++] = {"status_input_file", c.status_input_file};
    const bool pictureFiles = c.interface_module == 1 && video && nameIsSet(c.video_input_file);
    NamedFile outputs[7];
    int outputCount = 0;
    if (video && !system) outputs[outputCount++] = {"video_output_file", c.video_output_file};
    if (system) {
        outputs[outputCount++] = {"system_output_file", c.system_output_file};
    } else if (audio) {
        outputs[outputCount++] = {"audio_output_file", c.audio_output_file};
    }
    if (nameIsSet(c.log_file)) outputs[outputCount++] = {"log_file", c.log_file};
    if (video) {
        if (nameIsSet(c.status_output_file)) outputs[outputCount++] = {"status_output_file", c.status_output_file};
        if (nameIsSet(c.intra_file)) outputs[outputCount++] = {"intra_file", c.intra_file};
        if (nameIsSet(c.vbv_list_file)) outputs[outputCount++] = {"vbv_list_file", c.vbv_list_file};
    }

    // No output may reach an input or another output: the run would truncate
    // the input, or two streams would write over each other. The status file
    // alone is read at the start and rewritten at the end by design, and a
    // device such as /dev/null holds no bytes to lose.
    for (int o = 0; o < outputCount; ++o) {
        const NamedFile& out = outputs[o];
        if (vplat::isCharacterDevice(out.name)) continue;
        for (int i = 0; i < inputCount; ++i) {
            const bool statusInPlace = std::strcmp(out.keyword, "status_output_file") == 0 &&
                                       std::strcmp(inputs[i].keyword, "status_input_file") == 0;
            if (!statusInPlace && vplat::sameFile(inputs[i].name, out.name)) k.sameFile(inputs[i].keyword, out.keyword);
        }
        if (pictureFiles && isPictureFile(c.video_input_file, c.input_file_number, out.name)) {
            k.sameFile("video_input_file", out.keyword);
        }
        for (int p = 0; p < o; ++p) {
            if (vplat::sameFile(outputs[p].name, out.name)) k.sameFile(outputs[p].keyword, out.keyword);
        }
    }

    // 7. Outputs must be creatable; the test leaves nothing behind.
    for (int o = 0; o < outputCount; ++o) k.testCreate(outputs[o].keyword, outputs[o].name);

    // 8.
    k.range("frame_rate_code", c.frame_rate_code, 1, 8);

    if (video) {
        // 9. Picture format, filters and bit rate.
        k.range("mpeg_standard", c.mpeg_standard, 1, 2);
        if (c.picture_width <= 0 || c.picture_width % 16 != 0) {
            errorMessage("checkConfig", "picture_width must be multiple of 16.\nProposed picture_width = %d pels.",
                         proposeMultiple(c.picture_width, 16));
            k.failed = true;
        }
        if (c.picture_height <= 0 || c.picture_height % 16 != 0) {
            errorMessage("checkConfig", "picture_height must be multiple of 16.\nProposed picture_height = %d pels",
                         proposeMultiple(c.picture_height, 16));
            k.failed = true;
        } else if (c.mpeg_standard == 2 && c.progressive_sequence == 0 && c.picture_height % 32 != 0) {
            // An interlaced sequence's frame pictures have an even number
            // of macroblock rows (decoders count ceil(height / 32) per
            // field), and the coder codes height / 16 of them.
            errorMessage("checkConfig",
                         "picture_height must be multiple of 32 for interlaced MPEG-2.\nProposed picture_height = %d pels",
                         proposeMultiple(c.picture_height, 32));
            k.failed = true;
        }
        k.range("downsampling", c.downsampling, 1, 2);
        // The motion search's pyramid needs at least one 64x64 block of input luma.
        if (c.picture_width > 0 && c.picture_width % 16 == 0 && c.picture_height > 0 && c.picture_height % 16 == 0 &&
            (c.downsampling == 1 || c.downsampling == 2) &&
            (int64_t{c.picture_width} * c.downsampling < 64 || int64_t{c.picture_height} * c.downsampling < 64)) {
            errorMessage("checkConfig",
                         "Picture too small: picture_width and picture_height times downsampling must be at least "
                         "64 pels.");
            k.failed = true;
        }
        if (c.interface_module == 7 && c.downsampling == 2) {
            // The hand-over slot holds pictures of the coding size only.
            errorMessage("checkConfig", "downsampling 2 is not supported with interface_module 7 (pushed pictures).");
            k.failed = true;
        }
        k.range("filter_mode", c.filter_mode, 0, 2);
        k.range("filter_offset", c.filter_offset, 0, 5);
        if (c.bitrate < 500000 || c.bitrate > 15000000) {
            errorMessage("checkConfig", "bitrate out of range [500000, 15000000] and must be multiple of 400 bps.");
            k.failed = true;
        }
        if (c.bitrate % 400 != 0) {
            errorMessage("checkConfig", "bitrate must be multiple of 400 bps.\nProposed bitrate = %d bps.",
                         proposeMultiple(c.bitrate, 400));
            k.failed = true;
        }
        k.range("drop_frame_flag", c.drop_frame_flag, 0, 1);
        k.range("grab_mode", c.grab_mode, 1, 5);
        k.range("noise_reduction", c.noise_reduction, 0, 4);

        // 10. GOP chain: the first failure only.
        if (c.gop_size < 12 || c.gop_size > 60) {
            errorMessage("checkConfig", "gop_size must be in range [12, 60].");
            k.failed = true;
        } else if (c.gop_n < 1 || c.gop_n > c.gop_size) {
            errorMessage("checkConfig", "gop_n must be in range [1, %d].", c.gop_size);
            k.failed = true;
        } else if (c.gop_m < 1 || c.gop_m > c.gop_n) {
            errorMessage("checkConfig", "gop_m must be in range [1, %d].", c.gop_n);
            k.failed = true;
        } else if (c.gop_n % c.gop_m != 0) {
            errorMessage("checkConfig", "gop_n must be multiple of gop_m.");
            k.failed = true;
        } else if (c.gop_size % c.gop_n != 0) {
            errorMessage("checkConfig", "gop_size must be multiple gop_n.");
            k.failed = true;
        }

        // 11. VBV chain: the first failure only (target and start apart).
        const double sizeTicks = static_cast<double>(c.vbv_buffer_size) * 90000.0;
        const double rateLimit = static_cast<double>(c.bitrate) * 65534.0;
        if (c.vbv_buffer_size < 0) {
            k.plain("vbv_buffer_size");
        } else if (c.vbv_buffer_size % 16384 != 0) {
            errorMessage("checkConfig",
                         "vbv_buffer_size must be multiple of 16384.\nProposed vbv_buffer_size = %d bits.",
                         proposeMultiple(c.vbv_buffer_size, 16384));
            k.failed = true;
        } else if (c.upper_bitrate == 0 && sizeTicks > rateLimit) {
            double most = rateLimit / 90000.0;
            int64_t proposal = most < 0 ? 0 : static_cast<int64_t>(most) / 16384 * 16384;
            errorMessage("checkConfig",
                         "vbv_buffer_size out of range for desired bitrate.\nProposed vbv_buffer_size = %d bits.",
                         static_cast<int>(proposal));
            k.failed = true;
        } else if (c.vbv_buffer_low < 1 || c.vbv_buffer_low >= c.vbv_buffer_size) {
            errorMessage("checkConfig", "vbv_buffer_low must be < %d.", c.vbv_buffer_size);
            k.failed = true;
        } else if (c.vbv_buffer_high < 0 || c.vbv_buffer_high >= c.vbv_buffer_low) {
            errorMessage("checkConfig", "vbv_buffer_high must be < %d.", c.vbv_buffer_low);
            k.failed = true;
        } else if (c.vbv_buffer_target == 0) {
            if (c.vbv_buffer_start < 1 || c.vbv_buffer_start >= c.vbv_buffer_size) {
                errorMessage("checkConfig", "vbv_buffer_start must be < %d.", c.vbv_buffer_size);
                k.failed = true;
            }
        } else {
            if (c.vbv_buffer_target < c.vbv_buffer_high || c.vbv_buffer_target > c.vbv_buffer_low) {
                errorMessage("checkConfig", "vbv_buffer_target must be in range [%d, %d].", c.vbv_buffer_high,
                             c.vbv_buffer_low);
                k.failed = true;
            }
            if (c.vbv_buffer_start < 1 || c.vbv_buffer_start > c.vbv_buffer_target) {
                errorMessage("checkConfig", "vbv_buffer_start must be <= %d.", c.vbv_buffer_target);
                k.failed = true;
            }
        }

        // 12.
        if (c.preview_range < 1) k.plain("preview_range");
        if (c.seq_portion < 0) k.plain("seq_portion");

        // 13. What each standard allows.
        if (c.mpeg_standard == 1) {
            k.range("scaninfo", c.scaninfo, 0, 1);
            k.range("closed_caption", c.closed_caption, 0, 4);
            k.range("upper_bitrate", c.upper_bitrate, 0, 0);
            k.range("aspect_ratio_code", c.aspect_ratio_code, 1, 14);
            k.range("intra_dc_precision", c.intra_dc_precision, 8, 8);
            k.range("progressive_sequence", c.progressive_sequence, 1, 1);
            k.range("progressive_frame", c.progressive_frame, 1, 1);
        } else if (c.mpeg_standard == 2) {
            k.range("scaninfo", c.scaninfo, 0, 0);
            k.range("closed_caption", c.closed_caption, 0, 0);
            if (c.upper_bitrate != 0 && c.upper_bitrate < c.bitrate) {
                errorMessage("checkConfig", "upper_bitrate must be >= %d bps.", c.bitrate);
                k.failed = true;
            }
            k.range("aspect_ratio_code", c.aspect_ratio_code, 1, 4);
            k.range("intra_dc_precision", c.intra_dc_precision, 8, 10);
            k.range("progressive_sequence", c.progressive_sequence, 0, 1);
            k.range("progressive_frame", c.progressive_frame, 0, 1);
        }

        // 14. Speed switches.
        if (c.low_quality < 0) {
            k.plain("low_quality");
        } else if ((c.low_quality & (VELA_LQ_REDUCED_DCT | VELA_LQ_FAST_QUANT | VELA_LQ_DUMMY_B)) != 0 &&
                   c.progressive_sequence != 1) {
            errorMessage("checkConfig",
                         "Parameter \"progressive_sequence\": Interlaced mode does not support fast quantization, "
                         "small DCT format and dummy B.");
            k.failed = true;
        }

        // 15. Matrices; colour gains out of range are mended, not refused.
        k.range("default_qmatrix", c.default_qmatrix, 0, 3);
        for (int32_t* gain : {&c.color_gain_red, &c.color_gain_green, &c.color_gain_blue}) {
            if (*gain < 80 || *gain > 120) *gain = 100;
        }

        // What a constant rate can keep at this size and GOP.
        if (!k.failed) checkConstantRateFloors(k, c);
    }

    if (audio) {
        // 16.
        k.range("audio_layer", c.audio_layer, 2, 2);
        k.range("audio_error_protection", c.audio_error_protection, 0, 1);
        k.oneOf("audio_bitrate_index", c.audio_bitrate_index, {4, 6, 8, 10, 11, 14});
        k.range("audio_sampling_index", c.audio_sampling_index, 0, 2);
        k.range("audio_padding", c.audio_padding, 0, 1);
        k.range("audio_mode_index", c.audio_mode_index, 0, 3);
        k.range("audio_mode_extension", c.audio_mode_extension, 0, 3);
        k.range("audio_copyright", c.audio_copyright, 0, 1);
        k.range("audio_original", c.audio_original, 0, 1);
        k.range("audio_emphasis_index", c.audio_emphasis_index, 0, 1);
        k.range("audio_quality", c.audio_quality, 0, 1);
        k.range("audio_upsample", c.audio_upsample, 0, 2);
    }
    return k.failed ? -2 : 0;
}

// ---------------------------------------------------------------------------
// The keyword file.

namespace {

bool isDelimiter(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// atoi's reading: leading white space, a sign, digits up to the first other
// character; no digits give 0. Out-of-range values stop at the int32 limits.
int32_t toInt(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > INT64_C(1) << 32) v = INT64_C(1) << 32;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

const ConfigField* findKeyword(const char* keyword) {
    for (const ConfigField& f : kFields) {
        if (f.hasKeyword && std::strcmp(f.keyword, keyword) == 0) return &f;
    }
    return nullptr;
}

int32_t clampedTriple(int32_t v) {
    int64_t t = static_cast<int64_t>(v) * 3;
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

}  // namespace

int readConfig(EngineConfig* cfg, const char* file) {
    if (cfg == nullptr) {
        errorMessage("readConfig", "%s", kConfigNull);
        return -11;
    }
    if (file == nullptr) {
        errorMessage("readConfig", "Parameter filename must not be NULL.");
        return -11;
    }
    // Scratch record: every integer -1 (not given), every name empty.
    EngineConfig given;
    std::memset(&given, 0, sizeof given);
    for (const ConfigField& f : kFields) {
        if (!f.isName) *intAt(&given, f) = -1;
    }

    int h = openFile(file, kFileRead);
    if (h == kInvalidFile) {
        errorMessage("readConfig", "Could not open configuration file \"%s\".", file);
        return -5;
    }
    char line[260];
    int n;
    while ((n = readLine(h, line)) > 0) {
        char* p = line;
        while (*p != '\0' && isDelimiter(*p)) ++p;
        if (*p == '\0' || *p == '#' || *p == ';') continue;
        char* keyword = p;
        while (*p != '\0' && !isDelimiter(*p)) ++p;
        char* argument = p;
        if (*p != '\0') {
            *p = '\0';  // the one delimiter that ended the keyword
            argument = p + 1;
            char* e = argument;
            while (*e != '\0' && *e != '\t' && *e != '\r' && *e != '\n') ++e;
            *e = '\0';
        }
        if (*argument == '\0') {
            errorMessage("readConfig", "Missing argument for keyword \"%s\" in configuration file \"%s\".", keyword,
                         file);
            closeFile(h);
            return -2;
        }
        for (char* q = keyword; *q != '\0'; ++q) {
            if (*q >= 'A' && *q <= 'Z') *q = static_cast<char>(*q - 'A' + 'a');
        }
        const ConfigField* f = findKeyword(keyword);
        if (f == nullptr) {
            errorMessage("readConfig", "Invalid keyword \"%s\" in configuration file \"%s\".", keyword, file);
            closeFile(h);
            return -2;
        }
        if (f->isName) {
            std::snprintf(nameAt(&given, *f), VELA_NAME_SIZE, "%s", argument);
        } else {
            *intAt(&given, *f) = toInt(argument);
        }
    }
    closeFile(h);
    if (n < 0) {
        errorMessage("readConfig", "Could not read configuration file \"%s\".", file);
        return -5;
    }

    setDefaultConfig(cfg, 1);
    // Follow-on values for what was not given.
    if (given.gop_size >= 0) {
        if (given.gop_n < 0) given.gop_n = given.gop_size;
        if (given.preview_range < 0) given.preview_range = clampedTriple(given.gop_size);
    }
    if (given.vbv_buffer_size >= 0) {
        if (given.vbv_buffer_low < 0) given.vbv_buffer_low = given.vbv_buffer_size - 1;
        if (given.vbv_buffer_start < 0) given.vbv_buffer_start = given.vbv_buffer_size - 1;
    }
    for (const ConfigField& f : kFields) {
        if (f.isName) {
            if (nameAt(&given, f)[0] != '\0') std::memcpy(nameAt(cfg, f), nameAt(&given, f), VELA_NAME_SIZE);
        } else if (*intAt(&given, f) >= 0) {
            *intAt(cfg, f) = *intAt(&given, f);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Presets.

int selectQuality(EngineConfig* cfg, int quality) {
    if (cfg == nullptr) {
        errorMessage("selectQuality", "%s", kConfigNull);
        return -11;
    }
    if (quality < 1 || quality > 4) {
        errorMessage("selectQuality", "Invalid quality level %d.", quality);
        return -11;
    }
    const bool mpeg1 = cfg->mpeg_standard == 1;
    switch (quality) {
    case 1:
        cfg->grab_mode = 1;
        cfg->noise_reduction = 3;
        cfg->filter_mode = mpeg1 ? 2 : 0;
        cfg->filter_offset = mpeg1 ? 1 : 0;
        break;
    case 2:
        cfg->grab_mode = 1;
        cfg->noise_reduction = 0;
        cfg->filter_mode = mpeg1 ? 2 : 0;
        cfg->filter_offset = mpeg1 ? 1 : 0;
        cfg->low_quality |= 0x61;
        break;
    case 3:
        cfg->grab_mode = 1;
        cfg->noise_reduction = 0;
        cfg->filter_mode = mpeg1 ? 1 : 0;
        cfg->filter_offset = mpeg1 ? 1 : 0;
        cfg->low_quality |= 0x69;
        break;
    default:
        cfg->grab_mode = 2;
        cfg->noise_reduction = 0;
        cfg->filter_mode = 0;
        cfg->filter_offset = 0;
        cfg->low_quality |= mpeg1 ? 0x37A : 0x3FA;
        break;
    }
    return 0;
}

int selectVideoMode(EngineConfig* cfg, int mode) {
    if (cfg == nullptr) {
        errorMessage("selectVideoMode", "%s", kConfigNull);
        return -11;
    }
    if (mode < 1 || mode > 3) {
        errorMessage("selectVideoMode", "Parameter videoMode must be 1, 2 or 3.");
        return -11;
    }
    struct Mode {
        int32_t w1, h1, aspect1, w2, h2, aspect2, frameRate;
    };
    static const Mode kModes[3] = {
        {352, 288, 8, 720, 576, 2, 3},
        {352, 240, 12, 720, 480, 2, 4},
        {320, 240, 1, 640, 480, 1, 4},
    };
    const Mode& m = kModes[mode - 1];
    if (cfg->mpeg_standard == 1) {
        cfg->picture_width = m.w1;
        cfg->picture_height = m.h1;
        cfg->aspect_ratio_code = m.aspect1;
    } else {
        cfg->picture_width = m.w2;
        cfg->picture_height = m.h2;
        cfg->aspect_ratio_code = m.aspect2;
    }
    cfg->frame_rate_code = m.frameRate;
    cfg->gop_size = 15;
    cfg->gop_n = 15;
    cfg->gop_m = 3;
    cfg->preview_range = 45;
    return 0;
}
