#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/config.h"
#include "support/testutil.h"

namespace {

struct IntDefault {
    const char* keyword;
    size_t offset;
    int32_t value;
};

#define F(name, v) {#name, offsetof(EngineConfig, name), v}
// The defaults of every integer field, in block order.
const IntDefault kIntDefaults[] = {
    F(interface_module, 7), F(input_file_number, 0), F(total_pictures, 0), F(audio_frame_count, 0),
    F(mpeg_standard, 1), F(picture_width, 640), F(picture_height, 480), F(downsampling, 1),
    F(filter_mode, 2), F(filter_offset, 0), F(bitrate, 1150000), F(upper_bitrate, 0),
    F(frame_rate_code, 5), F(drop_frame_flag, 0), F(grab_mode, 1), F(noise_reduction, 0),
    F(gop_size, 15), F(gop_n, 15), F(gop_m, 3), F(aspect_ratio_code, 12), F(scaninfo, 0),
    F(closed_caption, 0), F(vbv_buffer_size, 327680), F(vbv_buffer_low, 327679),
    F(vbv_buffer_high, 16384), F(vbv_buffer_target, 327679), F(vbv_buffer_start, 311295),
    F(preview_range, 45), F(seq_portion, 0), F(intra_dc_precision, 8), F(progressive_sequence, 1),
    F(progressive_frame, 1), F(low_quality, 0), F(default_qmatrix, 1), F(color_gain_red, 100),
    F(color_gain_green, 100), F(color_gain_blue, 100), F(audio_layer, 2), F(audio_error_protection, 1),
    F(audio_bitrate_index, 11), F(audio_sampling_index, 0), F(audio_padding, 1), F(audio_mode_index, 0),
    F(audio_mode_extension, 0), F(audio_copyright, 1), F(audio_original, 1), F(audio_emphasis_index, 0),
    F(audio_quality, 0), F(audio_upsample, 0),
};
const IntDefault kNames[] = {
    F(video_input_file, 0), F(audio_input_file, 0), F(timecode_file, 0), F(status_input_file, 0),
    F(video_output_file, 0), F(audio_output_file, 0), F(system_output_file, 0), F(log_file, 0),
    F(status_output_file, 0), F(intra_file, 0), F(vbv_list_file, 0),
};
#undef F

int32_t intAt(const EngineConfig& c, size_t offset) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(&c) + offset, sizeof v);
    return v;
}

EngineConfig defaults() {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    return c;
}

void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

// The messages of one check, without their "ERROR in checkConfig: " prefix
// and final line end.
std::vector<std::string> checkMessages(EngineConfig& c, int* rc) {
    StdoutCapture out;
    *rc = checkConfig(&c);
    std::string text = out.text();
    const std::string prefix = "ERROR in checkConfig: ";
    std::vector<std::string> messages;
    size_t p = text.find(prefix);
    EXPECT_EQ(p, text.empty() ? std::string::npos : 0u) << text;
    while (p != std::string::npos) {
        size_t next = text.find(prefix, p + prefix.size());
        std::string m = text.substr(p + prefix.size(), next == std::string::npos ? std::string::npos
                                                                               : next - p - prefix.size());
        if (!m.empty() && m.back() == '\n') m.pop_back();
        messages.push_back(m);
        p = next;
    }
    return messages;
}

std::string plain(const char* keyword) { return std::string("Invalid value for parameter \"") + keyword + "\"."; }

// A valid record that makes a system stream in dir.
EngineConfig validSystemRun(const kvtest::TempDir& dir) {
    EngineConfig c = defaults();
    setName(c.system_output_file, dir.file("out.mpg"));
    return c;
}

}  // namespace

TEST(Config, DefaultsOfAllSixtyFields) {
    EXPECT_EQ(std::size(kIntDefaults) + std::size(kNames), 60u);
    for (int standard : {1, 2}) {
        EngineConfig c;
        std::memset(&c, 0x5a, sizeof c);
        ASSERT_EQ(setDefaultConfig(&c, standard), 0);
        for (const IntDefault& d : kIntDefaults) EXPECT_EQ(intAt(c, d.offset), d.value) << d.keyword;
        for (const IntDefault& n : kNames) {
            const char* name = reinterpret_cast<const char*>(&c) + n.offset;
            EXPECT_EQ(std::string(name, VELA_NAME_SIZE), std::string(VELA_NAME_SIZE, '\0')) << n.keyword;
        }
    }
}

TEST(Config, FieldTableFollowsTheBlock) {
    // Every field once, in block order, 4 bytes or a 260-byte name, no gaps.
    const ConfigField* f = configFields();
    size_t offset = 0;
    int keywords = 0;
    for (int i = 0; i < kConfigFieldCount; ++i) {
        EXPECT_EQ(f[i].offset, offset) << f[i].keyword;
        offset += f[i].isName ? VELA_NAME_SIZE : 4;
        keywords += f[i].hasKeyword;
    }
    EXPECT_EQ(offset, sizeof(EngineConfig));
    EXPECT_EQ(keywords, 56);
    for (const char* noKeyword : {"audio_frame_count", "color_gain_red", "color_gain_green", "color_gain_blue"}) {
        for (int i = 0; i < kConfigFieldCount; ++i) {
            if (std::strcmp(f[i].keyword, noKeyword) == 0) {
                EXPECT_FALSE(f[i].hasKeyword) << noKeyword;
            }
        }
    }
    for (const IntDefault& d : kIntDefaults) {
        bool found = false;
        for (int i = 0; i < kConfigFieldCount; ++i) found |= f[i].offset == d.offset && std::strcmp(f[i].keyword, d.keyword) == 0;
        EXPECT_TRUE(found) << d.keyword;
    }
    EXPECT_EQ(offsetof(LiveConfig, ids), 3056u);
}

TEST(Config, NullRecordsAreRefused) {
    StdoutCapture out;
    EXPECT_EQ(setDefaultConfig(nullptr, 1), -11);
    EXPECT_EQ(checkConfig(nullptr), -11);
    EXPECT_EQ(readConfig(nullptr, "x"), -11);
    EngineConfig c = defaults();
    EXPECT_EQ(readConfig(&c, nullptr), -11);
    EXPECT_EQ(selectQuality(nullptr, 1), -11);
    EXPECT_EQ(selectVideoMode(nullptr, 1), -11);
    EXPECT_EQ(getConfig(nullptr), -11);
    EXPECT_EQ(setConfig(nullptr), -11);
    EXPECT_EQ(out.text(),
              "ERROR in setDefaultConfig: Parameter config must not be NULL.\n"
              "ERROR in checkConfig: Parameter config must not be NULL.\n"
              "ERROR in readConfig: Parameter config must not be NULL.\n"
              "ERROR in readConfig: Parameter filename must not be NULL.\n"
              "ERROR in selectQuality: Parameter config must not be NULL.\n"
              "ERROR in selectVideoMode: Parameter config must not be NULL.\n"
              "ERROR in getConfig: Parameter config must not be NULL.\n"
              "ERROR in setConfig: Parameter config must not be NULL.\n");
}

// ---- checkConfig -------------------------------------------------------------

TEST(ConfigCheck, ValidRecordPassesAndLeavesNoFiles) {
    kvtest::TempDir dir;
    EngineConfig c = validSystemRun(dir);
    setName(c.log_file, dir.file("run.log"));
    setName(c.intra_file, dir.file("run.intra"));
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ConfigCheck, OneCallListsEveryProblem) {
    kvtest::TempDir dir;
    EngineConfig c = defaults();
    setName(c.system_output_file, dir.file("out.mpg"));
    c.interface_module = 1;  // needs picture and PCM files: none named
    c.input_file_number = 0;
    c.total_pictures = -1;
    c.frame_rate_code = 9;
    c.picture_width = 360;
    c.picture_height = 100;
    c.downsampling = 3;
    c.filter_mode = 3;
    c.filter_offset = 6;
    c.bitrate = 400001;
    c.drop_frame_flag = 2;
    c.grab_mode = 6;
    c.noise_reduction = 5;
    c.gop_size = 11;
    c.gop_n = 0;  // later links of the chain are not reported
    c.vbv_buffer_low = 0;
    c.preview_range = 0;
    c.seq_portion = -1;
    c.scaninfo = 2;
    c.closed_caption = 5;
    c.upper_bitrate = 5;
    c.aspect_ratio_code = 15;
    c.intra_dc_precision = 9;
    c.progressive_sequence = 0;
    c.progressive_frame = 0;
    c.low_quality = VELA_LQ_DUMMY_B;
    c.default_qmatrix = 4;
    c.audio_layer = 1;
    c.audio_error_protection = 2;
    c.audio_bitrate_index = 5;
    c.audio_sampling_index = 3;
    c.audio_padding = 2;
    c.audio_mode_index = 4;
    c.audio_mode_extension = 4;
    c.audio_copyright = 2;
    c.audio_original = 2;
    c.audio_emphasis_index = 2;
    c.audio_quality = 2;
    c.audio_upsample = 3;
    int rc;
    std::vector<std::string> got = checkMessages(c, &rc);
    std::vector<std::string> expect = {
        plain("video_input_file"),
        plain("input_file_number"),
        plain("audio_input_file"),
        plain("total_pictures"),
        plain("frame_rate_code"),
        "picture_width must be multiple of 16.\nProposed picture_width = 368 pels.",
        "picture_height must be multiple of 16.\nProposed picture_height = 112 pels",
        plain("downsampling"),
        plain("filter_mode"),
        plain("filter_offset"),
        "bitrate out of range [500000, 15000000] and must be multiple of 400 bps.",
        "bitrate must be multiple of 400 bps.\nProposed bitrate = 400400 bps.",
        plain("drop_frame_flag"),
        plain("grab_mode"),
        plain("noise_reduction"),
        "gop_size must be in range [12, 60].",
        // upper_bitrate 5 is not constant bit rate, so the size passes; low is first.
        "vbv_buffer_low must be < 327680.",
        plain("preview_range"),
        plain("seq_portion"),
        plain("scaninfo"),
        plain("closed_caption"),
        plain("upper_bitrate"),
        plain("aspect_ratio_code"),
        plain("intra_dc_precision"),
        plain("progressive_sequence"),
        plain("progressive_frame"),
        "Parameter \"progressive_sequence\": Interlaced mode does not support fast quantization, small DCT "
        "format and dummy B.",
        plain("default_qmatrix"),
        plain("audio_layer"),
        plain("audio_error_protection"),
        plain("audio_bitrate_index"),
        plain("audio_sampling_index"),
        plain("audio_padding"),
        plain("audio_mode_index"),
        plain("audio_mode_extension"),
        plain("audio_copyright"),
        plain("audio_original"),
        plain("audio_emphasis_index"),
        plain("audio_quality"),
        plain("audio_upsample"),
    };
    EXPECT_EQ(got, expect);
    EXPECT_EQ(rc, -2);
}

TEST(ConfigCheck, SingleRuleMessages) {
    struct Case {
        const char* what;
        void (*change)(EngineConfig&);
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"no output", [](EngineConfig& c) { c.system_output_file[0] = '\0'; },
         {"No filename for an output stream (video, audio or system) specified."}},
        {"\"-\" is no output", [](EngineConfig& c) { std::strcpy(c.system_output_file, "-"); },
         {"No filename for an output stream (video, audio or system) specified."}},
        {"module 0", [](EngineConfig& c) { c.interface_module = 0; }, {plain("interface_module")}},
        {"module 8", [](EngineConfig& c) { c.interface_module = 8; }, {plain("interface_module")}},
        {"module 2 without events", [](EngineConfig& c) { c.interface_module = 2; },
         {"Timecode file is required for selected interface module."}},
        {"module 3 without events", [](EngineConfig& c) { c.interface_module = 3; },
         {"Timecode file is required for selected interface module."}},
        {"module 4 passes", [](EngineConfig& c) { c.interface_module = 4; }, {}},
        {"module 6 without AVI", [](EngineConfig& c) { c.interface_module = 6; }, {plain("video_input_file")}},
        {"width 0", [](EngineConfig& c) { c.picture_width = 0; },
         {"picture_width must be multiple of 16.\nProposed picture_width = 16 pels."}},
        {"width 352 passes", [](EngineConfig& c) { c.picture_width = 352; }, {}},
        {"bitrate 400000", [](EngineConfig& c) { c.bitrate = 400000; },
         {"bitrate out of range [500000, 15000000] and must be multiple of 400 bps.",
          "vbv_buffer_size out of range for desired bitrate.\nProposed vbv_buffer_size = 278528 bits."}},
        {"bitrate 15000001", [](EngineConfig& c) { c.bitrate = 15000001; },
         {"bitrate out of range [500000, 15000000] and must be multiple of 400 bps.",
          "bitrate must be multiple of 400 bps.\nProposed bitrate = 15000400 bps."}},
        {"bitrate one above", [](EngineConfig& c) { c.bitrate = 1150001; },
         {"bitrate must be multiple of 400 bps.\nProposed bitrate = 1150400 bps."}},
        {"gop_n above size", [](EngineConfig& c) { c.gop_n = 16; }, {"gop_n must be in range [1, 15]."}},
        {"gop_m above n", [](EngineConfig& c) { c.gop_n = 5; c.gop_m = 6; }, {"gop_m must be in range [1, 5]."}},
        {"gop_n not multiple of m", [](EngineConfig& c) { c.gop_n = 5; c.gop_m = 2; },
         {"gop_n must be multiple of gop_m."}},
        {"gop_size not multiple of n", [](EngineConfig& c) { c.gop_size = 16; c.gop_n = 6; c.gop_m = 3; },
         {"gop_size must be multiple gop_n."}},
        {"gop_size 61", [](EngineConfig& c) { c.gop_size = 61; c.gop_n = 0; }, {"gop_size must be in range [12, 60]."}},
        {"vbv size negative", [](EngineConfig& c) { c.vbv_buffer_size = -16384; }, {plain("vbv_buffer_size")}},
        {"vbv size not multiple", [](EngineConfig& c) { c.vbv_buffer_size = 327681; },
         {"vbv_buffer_size must be multiple of 16384.\nProposed vbv_buffer_size = 344064 bits."}},
        {"vbv size at 1150000 passes", [](EngineConfig& c) { c.bitrate = 1150000; }, {}},
        {"vbv size too big for VBR is fine", [](EngineConfig& c) { c.bitrate = 500000; c.mpeg_standard = 2;
             c.aspect_ratio_code = 2; c.upper_bitrate = 600000; c.vbv_buffer_size = 1638400;
             c.vbv_buffer_low = 1638399; c.vbv_buffer_target = 0; c.vbv_buffer_start = 1; }, {}},
        {"vbv low equal size", [](EngineConfig& c) { c.vbv_buffer_low = 327680; }, {"vbv_buffer_low must be < 327680."}},
        {"vbv high equal low", [](EngineConfig& c) { c.vbv_buffer_high = 327679; }, {"vbv_buffer_high must be < 327679."}},
        {"vbv high negative", [](EngineConfig& c) { c.vbv_buffer_high = -1; }, {"vbv_buffer_high must be < 327679."}},
        {"vbv start without target", [](EngineConfig& c) { c.vbv_buffer_target = 0; c.vbv_buffer_start = 327680; },
         {"vbv_buffer_start must be < 327680."}},
        {"vbv start 0 without target", [](EngineConfig& c) { c.vbv_buffer_target = 0; c.vbv_buffer_start = 0; },
         {"vbv_buffer_start must be < 327680."}},
        {"vbv target and start both", [](EngineConfig& c) { c.vbv_buffer_target = 100; c.vbv_buffer_start = 200; },
         {"vbv_buffer_target must be in range [16384, 327679].", "vbv_buffer_start must be <= 100."}},
        {"vbv start above target", [](EngineConfig& c) { c.vbv_buffer_target = 20000; c.vbv_buffer_start = 20001; },
         {"vbv_buffer_start must be <= 20000."}},
        {"MPEG-2 upper below bitrate", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.upper_bitrate = 1000000; }, {"upper_bitrate must be >= 1150000 bps."}},
        {"MPEG-2 values", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 5; c.scaninfo = 1;
             c.closed_caption = 1; c.intra_dc_precision = 11; c.progressive_sequence = 2; c.progressive_frame = 2; },
         {plain("scaninfo"), plain("closed_caption"), plain("aspect_ratio_code"), plain("intra_dc_precision"),
          plain("progressive_sequence"), plain("progressive_frame")}},
        {"MPEG-2 interlaced and 10-bit DC pass", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 4;
             c.intra_dc_precision = 10; c.progressive_sequence = 0; c.progressive_frame = 0; c.low_quality = 0x47B; },
         {}},
        {"MPEG-2 interlaced with fast quantiser", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.progressive_sequence = 0; c.low_quality = VELA_LQ_FAST_QUANT; },
         {"Parameter \"progressive_sequence\": Interlaced mode does not support fast quantization, small DCT "
          "format and dummy B."}},
        // Interlaced MPEG-2 frame pictures have an even number of macroblock rows.
        {"MPEG-2 interlaced 144 lines", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.picture_width = 176; c.picture_height = 144; c.progressive_sequence = 0; c.progressive_frame = 0; },
         {"picture_height must be multiple of 32 for interlaced MPEG-2.\nProposed picture_height = 160 pels"}},
        {"MPEG-2 interlaced 208 lines", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.picture_height = 208; c.progressive_sequence = 0; c.progressive_frame = 1; },
         {"picture_height must be multiple of 32 for interlaced MPEG-2.\nProposed picture_height = 224 pels"}},
        {"MPEG-2 interlaced 150 lines: the multiple of 16 first", [](EngineConfig& c) { c.mpeg_standard = 2;
             c.aspect_ratio_code = 2; c.picture_height = 150; c.progressive_sequence = 0; c.progressive_frame = 0; },
         {"picture_height must be multiple of 16.\nProposed picture_height = 160 pels"}},
        {"MPEG-2 interlaced 576 lines pass", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.picture_width = 720; c.picture_height = 576; c.progressive_sequence = 0; c.progressive_frame = 0;
             c.bitrate = 5000000; },
         {}},
        {"MPEG-2 progressive 144 lines pass", [](EngineConfig& c) { c.mpeg_standard = 2; c.aspect_ratio_code = 2;
             c.picture_width = 176; c.picture_height = 144; }, {}},
        {"MPEG-1 144 lines pass", [](EngineConfig& c) { c.picture_width = 176; c.picture_height = 144; }, {}},
        {"standard 3", [](EngineConfig& c) { c.mpeg_standard = 3; }, {plain("mpeg_standard")}},
        {"negative low_quality", [](EngineConfig& c) { c.low_quality = -1; }, {plain("low_quality")}},
        {"audio bitrate index 14 passes", [](EngineConfig& c) { c.audio_bitrate_index = 14; }, {}},
        {"audio-only run skips video checks", [](EngineConfig& c) { c.system_output_file[0] = '\0';
             std::strcpy(c.audio_output_file, "/proc/kv-no-such-dir/none"); c.picture_width = 1; c.gop_size = 0; },
         {plain("audio_output_file")}},
    };
    kvtest::TempDir dir;
    for (const Case& k : cases) {
        EngineConfig c = validSystemRun(dir);
        k.change(c);
        int rc;
        EXPECT_EQ(checkMessages(c, &rc), k.messages) << k.what;
        EXPECT_EQ(rc, k.messages.empty() ? 0 : -2) << k.what;
    }
}

TEST(ConfigCheck, ConstantRateBelowTheFloorsNamesTheLeastValue) {
    // Each pair: the least rate or buffer the rate control can keep at the
    // size and GOP passes, the step below it is refused with a message that
    // proposes it (at 25 pictures/s, the overflow border the size less one).
    struct Case {
        const char* what;
        int standard, width, height, bitrate, vbvSize, vbvLow, gopSize, gopN, gopM;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"720x576 GOP 15/3 at the least rate", 2, 720, 576, 1201600, 868352, 868351, 15, 15, 3, nullptr},
        {"720x576 GOP 15/3 one step below", 2, 720, 576, 1201200, 868352, 868351, 15, 15, 3,
         "bitrate 1201200 bps too low for pictures of 720x576 pels with this GOP.\nProposed bitrate = 1201600 bps."},
        {"352x288 intra only at the least rate", 1, 352, 288, 722000, 327680, 327679, 12, 1, 1, nullptr},
        {"352x288 intra only one step below", 1, 352, 288, 721600, 327680, 327679, 12, 1, 1,
         "bitrate 721600 bps too low for pictures of 352x288 pels with this GOP.\nProposed bitrate = 722000 bps."},
        {"352x288 the least overflow border for an I picture", 1, 352, 288, 1150000, 49152, 47149, 15, 15, 3, nullptr},
        {"352x288 one bit below it", 1, 352, 288, 1150000, 49152, 47148, 15, 15, 3,
         "vbv_buffer_low (47148 bits) too small for an I picture of 352x288 pels.\n"
         "Proposed vbv_buffer_size = 49152 bits."},
        {"352x288 a buffer one step smaller holds not even a period", 1, 352, 288, 1150000, 32768, 32767, 15, 15, 3,
         "vbv_buffer_low (32767 bits) too small for one picture period at bitrate 1150000 bps.\n"
         "Proposed vbv_buffer_size = 49152 bits."},
        {"15 Mbit/s: a period above the default buffer", 2, 352, 288, 15000000, 327680, 327679, 15, 15, 3,
         "vbv_buffer_low (327679 bits) too small for one picture period at bitrate 15000000 bps.\n"
         "Proposed vbv_buffer_size = 606208 bits."},
        {"15 Mbit/s: the proposed buffer", 2, 352, 288, 15000000, 606208, 606207, 15, 15, 3, nullptr},
        {"variable rate: not a constant-rate floor", 2, 720, 576, 600000, 327680, 327679, 15, 15, 3, nullptr},
    };
    kvtest::TempDir dir;
    for (const Case& k : cases) {
        EngineConfig c = validSystemRun(dir);
        c.mpeg_standard = k.standard;
        if (k.standard == 2) c.aspect_ratio_code = 2;
        c.picture_width = k.width;
        c.picture_height = k.height;
        c.frame_rate_code = 3;
        c.bitrate = k.bitrate;
        if (std::string(k.what).rfind("variable", 0) == 0) c.upper_bitrate = 2 * k.bitrate;
        c.vbv_buffer_size = k.vbvSize;
        c.vbv_buffer_low = k.vbvLow;
        c.vbv_buffer_target = k.vbvLow;
        c.vbv_buffer_start = k.vbvLow;
        c.gop_size = k.gopSize;
        c.gop_n = k.gopN;
        c.gop_m = k.gopM;
        int rc;
        const std::vector<std::string> want = k.message ? std::vector<std::string>{k.message} : std::vector<std::string>{};
        EXPECT_EQ(checkMessages(c, &rc), want) << k.what;
        EXPECT_EQ(rc, want.empty() ? 0 : -2) << k.what;
    }
}

TEST(ConfigCheck, VideoOnlyRunSkipsAudioChecks) {
    kvtest::TempDir dir;
    EngineConfig c = defaults();
    setName(c.video_output_file, dir.file("v.m1v"));
    c.audio_layer = 1;
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
}

TEST(ConfigCheck, FilesOpenedAndCreatedNameTheirKeyword) {
    kvtest::TempDir dir;
    const std::string missing = dir.file("no/such/file");
    kvtest::writeWholeFile(dir.file("events.txt"), "x");
    struct Case {
        const char* keyword;
        size_t offset;
    };
    const std::vector<Case> cases = {
        {"timecode_file", offsetof(EngineConfig, timecode_file)},
        {"status_input_file", offsetof(EngineConfig, status_input_file)},
        {"log_file", offsetof(EngineConfig, log_file)},
        {"status_output_file", offsetof(EngineConfig, status_output_file)},
        {"intra_file", offsetof(EngineConfig, intra_file)},
        {"vbv_list_file", offsetof(EngineConfig, vbv_list_file)},
        {"system_output_file", offsetof(EngineConfig, system_output_file)},
    };
    for (const Case& k : cases) {
        EngineConfig c = validSystemRun(dir);
        setName(reinterpret_cast<char*>(&c) + k.offset, missing);
        int rc;
        EXPECT_EQ(checkMessages(c, &rc), std::vector<std::string>{plain(k.keyword)}) << k.keyword;
        EXPECT_EQ(rc, -2);
    }
    // Module 1 reads its PCM file, module 6 its AVI file.
    EngineConfig c = validSystemRun(dir);
    c.interface_module = 1;
    c.input_file_number = 1;
    setName(c.video_input_file, dir.file("pic%d.yuv"));
    setName(c.audio_input_file, missing);
    int rc;
    EXPECT_EQ(checkMessages(c, &rc), std::vector<std::string>{plain("audio_input_file")});
    c = validSystemRun(dir);
    c.interface_module = 6;
    setName(c.video_input_file, dir.file("events.txt"));
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    // Video and audio elementary streams without a system stream.
    c = validSystemRun(dir);
    c.system_output_file[0] = '\0';
    setName(c.video_output_file, missing);
    setName(c.audio_output_file, dir.file("no/such/sound"));
    EXPECT_EQ(checkMessages(c, &rc), (std::vector<std::string>{plain("video_output_file"), plain("audio_output_file")}));
}

TEST(ConfigCheck, WithSystemFileOnlyTheSystemFileIsTestCreated) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("keep.m1v"), "video");
    kvtest::writeWholeFile(dir.file("keep.mp2"), "audio");
    EngineConfig c = validSystemRun(dir);
    setName(c.video_output_file, dir.file("keep.m1v"));
    setName(c.audio_output_file, dir.file("keep.mp2"));
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(kvtest::readWholeFile(dir.file("keep.m1v")), "video");
    EXPECT_EQ(kvtest::readWholeFile(dir.file("keep.mp2")), "audio");
    setName(c.video_output_file, dir.file("no/dir/v.m1v"));  // not even tested
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
}

// The test creation removes only what it created itself: an existing file
// is opened for writing in place, a device stays the device it is.
TEST(ConfigCheck, ExistingOutputsAreNeitherTruncatedNorRemoved) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("old.log"), "last run");
    EngineConfig c = validSystemRun(dir);
    setName(c.log_file, dir.file("old.log"));
    setName(c.system_output_file, "/dev/null");
    setName(c.intra_file, dir.file("new.intra"));
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kvtest::readWholeFile(dir.file("old.log")), "last run");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.intra")));
    // An existing file that cannot be written is refused and kept.
    std::filesystem::create_directory(dir.file("folder"));
    setName(c.log_file, dir.file("folder"));
    EXPECT_EQ(checkMessages(c, &rc), std::vector<std::string>{plain("log_file")});
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

TEST(ConfigCheck, OutputNamingAnInputFileIsNotDestroyed) {
    // The status file read at the start may be the one written at the end.
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("rate.status"), "learnt state");
    EngineConfig c = validSystemRun(dir);
    setName(c.status_input_file, dir.file("rate.status"));
    setName(c.status_output_file, dir.file("./rate.status"));
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kvtest::readWholeFile(dir.file("rate.status")), "learnt state");
}

// Names that differ as text but reach one file, and names that only look
// alike. Module 1 reads pic000.yuv .. pic002.yuv and s.pcm.
TEST(ConfigCheck, OutputsAreComparedAsFilesWithInputsAndEachOther) {
    kvtest::TempDir dir;
    for (const char* f : {"pic000.yuv", "pic001.yuv", "pic002.yuv", "s.pcm", "events.txt", "old.mpg"}) {
        kvtest::writeWholeFile(dir.file(f), f);
    }
    std::filesystem::create_symlink(dir.file("s.pcm"), dir.file("link.mp2"));
    std::filesystem::create_directory(dir.file("sub"));
    struct Case {
        size_t field;
        std::string name;
        std::string refusal;  // empty: passes
    };
    auto refused = [](const char* a, const char* b) {
        return std::string("Parameters \"") + a + "\" and \"" + b + "\" name the same file.";
    };
    const size_t audioOut = offsetof(EngineConfig, audio_output_file);
    const size_t videoOut = offsetof(EngineConfig, video_output_file);
    const size_t log = offsetof(EngineConfig, log_file);
    const std::vector<Case> cases = {
        {audioOut, dir.file("sub/../s.pcm"), refused("audio_input_file", "audio_output_file")},
        {audioOut, dir.file("link.mp2"), refused("audio_input_file", "audio_output_file")},
        {videoOut, dir.file("./pic002.yuv"), refused("video_input_file", "video_output_file")},
        {log, dir.file("sub/../pic000.yuv"), refused("video_input_file", "log_file")},
        {offsetof(EngineConfig, intra_file), dir.file("events.txt"), refused("timecode_file", "intra_file")},
        // Not yet there: the same absolute path.
        {log, dir.file("sub/../out.m1v"), refused("video_output_file", "log_file")},
        {log, dir.file("old.mpg"), ""},
        // Outside the run's picture count, or another name: not an input.
        {videoOut, dir.file("pic003.yuv"), ""},
        {videoOut, dir.file("pic02.yuv"), ""},
    };
    for (const Case& k : cases) {
        EngineConfig c = defaults();
        c.interface_module = 1;
        c.input_file_number = 3;
        c.total_pictures = 24;
        setName(c.video_input_file, dir.file("pic%03d.yuv"));
        setName(c.audio_input_file, dir.file("s.pcm"));
        setName(c.timecode_file, dir.file("events.txt"));
        setName(c.video_output_file, dir.file("out.m1v"));
        setName(c.audio_output_file, dir.file("out.mp2"));
        setName(reinterpret_cast<char*>(&c) + k.field, k.name);
        int rc;
        const std::vector<std::string> messages = checkMessages(c, &rc);
        if (k.refusal.empty()) {
            EXPECT_TRUE(messages.empty()) << k.name << ": " << (messages.empty() ? "" : messages[0]);
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{k.refusal}) << k.name;
            EXPECT_EQ(rc, -2);
        }
    }
    for (const char* f : {"pic000.yuv", "pic001.yuv", "pic002.yuv", "s.pcm", "events.txt", "old.mpg"}) {
        EXPECT_EQ(kvtest::readWholeFile(dir.file(f)), f);
    }
    // Any number of outputs may go to a device that keeps nothing.
    EngineConfig c = defaults();
    setName(c.video_output_file, "/dev/null");
    setName(c.audio_output_file, "/dev/null");
    setName(c.log_file, "/dev/null");
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
}

TEST(ConfigCheck, ColourGainsOutsideRangeBecome100) {
    kvtest::TempDir dir;
    EngineConfig c = validSystemRun(dir);
    c.color_gain_red = 79;
    c.color_gain_green = 121;
    c.color_gain_blue = 80;
    int rc;
    EXPECT_TRUE(checkMessages(c, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.color_gain_red, 100);
    EXPECT_EQ(c.color_gain_green, 100);
    EXPECT_EQ(c.color_gain_blue, 80);
}

TEST(ConfigCheck, FailedCheckLeavesRecordUnchanged) {
    kvtest::TempDir dir;
    EngineConfig c = validSystemRun(dir);
    c.picture_width = 360;
    c.bitrate = 1;
    EngineConfig before = c;
    int rc;
    checkMessages(c, &rc);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

// ---- keyword file ----------------------------------------------------------------

namespace {

int readFrom(const std::string& text, EngineConfig* c, std::string* console = nullptr) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("enc.cfg"), text);
    StdoutCapture out;
    int rc = readConfig(c, dir.file("enc.cfg").c_str());
    std::string t = out.text();
    if (console != nullptr) {
        // The file's folder is temporary: name it by its last part only.
        size_t p;
        while ((p = t.find(dir.path())) != std::string::npos) t.replace(p, dir.path().size(), "DIR");
        *console = t;
    }
    return rc;
}

}  // namespace

TEST(ConfigFile, UpperCaseGopSizeBringsFollowOnValues) {
    EngineConfig c;
    ASSERT_EQ(readFrom("GOP_SIZE 12\n", &c), 0);
    EngineConfig expect = defaults();
    expect.gop_size = 12;
    expect.gop_n = 12;
    expect.preview_range = 36;
    EXPECT_EQ(std::memcmp(&c, &expect, sizeof c), 0);
}

TEST(ConfigFile, FollowOnValuesYieldToGivenOnes) {
    struct Case {
        const char* text;
        int32_t gop_n, preview_range, low, start, target;
    };
    const std::vector<Case> cases = {
        {"gop_size 30\ngop_n 10\n", 10, 90, 327679, 311295, 327679},
        {"gop_size 30\npreview_range 7\n", 30, 7, 327679, 311295, 327679},
        {"gop_size 30\ngop_n -1\n", 30, 90, 327679, 311295, 327679},  // -1 counts as not given
        {"gop_size -1\n", 15, 45, 327679, 311295, 327679},            // a negative size brings nothing
        {"vbv_buffer_size 163840\n", 15, 45, 163839, 163839, 327679},  // the target does not follow
        {"vbv_buffer_size 163840\nvbv_buffer_low -1\n", 15, 45, 163839, 163839, 327679},
        {"vbv_buffer_size 163840\nvbv_buffer_start 5\nvbv_buffer_low 9\n", 15, 45, 9, 5, 327679},
        {"vbv_buffer_size 0\n", 15, 45, 327679, 311295, 327679},  // size - 1 is not a value
    };
    for (const Case& k : cases) {
        EngineConfig c;
        ASSERT_EQ(readFrom(k.text, &c), 0) << k.text;
        EXPECT_EQ(c.gop_n, k.gop_n) << k.text;
        EXPECT_EQ(c.preview_range, k.preview_range) << k.text;
        EXPECT_EQ(c.vbv_buffer_low, k.low) << k.text;
        EXPECT_EQ(c.vbv_buffer_start, k.start) << k.text;
        EXPECT_EQ(c.vbv_buffer_target, k.target) << k.text;
    }
}

TEST(ConfigFile, LinesCommentsAndArguments) {
    const std::string text =
        "# a comment\r\n"
        "; another\r\n"
        "\r\n"
        "   \t  \r\n"
        "  BitRate 2000000\r\n"           // leading blanks, mixed case
        "bitrate\t2400000\t# tab ends the argument\r\n"  // given twice: the last counts
        "video_output_file  my film.m1v \r\n"  // blanks belong to the argument
        "log_file\tdir with blanks/run.log\r\n"
        "gop_m 2x\n"                       // atoi: digits up to the first other character
        "seq_portion x\n"                  // no digits: 0
        "picture_width   +352\n"           // leading blanks and a sign
        "total_pictures 99999999999\n"     // beyond int32: the largest value
        "#gop_size 60\n"
        "audio_mode_index 3";              // the last line without a line end
    EngineConfig c;
    ASSERT_EQ(readFrom(text, &c), 0);
    EXPECT_EQ(c.bitrate, 2400000);
    EXPECT_STREQ(c.video_output_file, " my film.m1v ");
    EXPECT_STREQ(c.log_file, "dir with blanks/run.log");
    EXPECT_EQ(c.gop_m, 2);
    EXPECT_EQ(c.seq_portion, 0);
    EXPECT_EQ(c.picture_width, 352);
    EXPECT_EQ(c.total_pictures, INT32_MAX);
    EXPECT_EQ(c.gop_size, 15);
    EXPECT_EQ(c.audio_mode_index, 3);
}

TEST(ConfigFile, EveryKeywordIsRead) {
    std::string text;
    const ConfigField* f = configFields();
    for (int i = 0; i < kConfigFieldCount; ++i) {
        if (!f[i].hasKeyword) continue;
        text += f[i].keyword;
        text += f[i].isName ? std::string(" name_") + f[i].keyword : " " + std::to_string(1000 + i);
        text += "\n";
    }
    EngineConfig c;
    ASSERT_EQ(readFrom(text, &c), 0);
    for (int i = 0; i < kConfigFieldCount; ++i) {
        const char* p = reinterpret_cast<const char*>(&c) + f[i].offset;
        if (!f[i].hasKeyword) continue;
        if (f[i].isName) {
            EXPECT_EQ(std::string(p), std::string("name_") + f[i].keyword);
        } else {
            EXPECT_EQ(intAt(c, f[i].offset), 1000 + i) << f[i].keyword;
        }
    }
}

TEST(ConfigFile, Failures) {
    struct Case {
        std::string text;
        int rc;
        std::string console;
    };
    const std::vector<Case> cases = {
        {"gop_size 12\nframe_size 3\n", -2,
         "ERROR in readConfig: Invalid keyword \"frame_size\" in configuration file \"DIR/enc.cfg\".\n"},
        {"AUDIO_FRAME_COUNT 3\n", -2,
         "ERROR in readConfig: Invalid keyword \"audio_frame_count\" in configuration file \"DIR/enc.cfg\".\n"},
        {"color_gain_red 90\n", -2,
         "ERROR in readConfig: Invalid keyword \"color_gain_red\" in configuration file \"DIR/enc.cfg\".\n"},
        {"Gop_Size\n", -2,
         "ERROR in readConfig: Missing argument for keyword \"Gop_Size\" in configuration file \"DIR/enc.cfg\".\n"},
        {"gop_size \n", -2,
         "ERROR in readConfig: Missing argument for keyword \"gop_size\" in configuration file \"DIR/enc.cfg\".\n"},
        {"gop_size \t12\n", -2,
         "ERROR in readConfig: Missing argument for keyword \"gop_size\" in configuration file \"DIR/enc.cfg\".\n"},
        {"bitrate 2000000 # a comment after a blank is part of the argument\n", 0, ""},
    };
    for (const Case& k : cases) {
        EngineConfig c;
        std::memset(&c, 0x11, sizeof c);
        std::string console;
        EXPECT_EQ(readFrom(k.text, &c, &console), k.rc) << k.text;
        EXPECT_EQ(console, k.console) << k.text;
    }
    EngineConfig c;
    StdoutCapture out;
    EXPECT_EQ(readConfig(&c, "/no/such/enc.cfg"), -5);
    EXPECT_EQ(out.text(), "ERROR in readConfig: Could not open configuration file \"/no/such/enc.cfg\".\n");
}

// ---- presets ---------------------------------------------------------------------

TEST(ConfigPresets, QualityWritesFieldsAndAddsBits) {
    struct Case {
        int quality, standard;
        int32_t grab, noise, filterMode, filterOffset, bits;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 3, 2, 1, 0},     {1, 2, 1, 3, 0, 0, 0},
        {2, 1, 1, 0, 2, 1, 0x61},  {2, 2, 1, 0, 0, 0, 0x61},
        {3, 1, 1, 0, 1, 1, 0x69},  {3, 2, 1, 0, 0, 0, 0x69},
        {4, 1, 2, 0, 0, 0, 0x37A}, {4, 2, 2, 0, 0, 0, 0x3FA},
        {4, 7, 2, 0, 0, 0, 0x3FA},  // any standard but 1 counts as "otherwise"
    };
    for (const Case& k : cases) {
        for (int32_t before : {0, 0x404}) {
            EngineConfig c = defaults();
            c.mpeg_standard = k.standard;
            c.noise_reduction = 4;
            c.low_quality = before;
            ASSERT_EQ(selectQuality(&c, k.quality), 0);
            EXPECT_EQ(c.grab_mode, k.grab) << k.quality << "/" << k.standard;
            EXPECT_EQ(c.noise_reduction, k.noise) << k.quality << "/" << k.standard;
            EXPECT_EQ(c.filter_mode, k.filterMode) << k.quality << "/" << k.standard;
            EXPECT_EQ(c.filter_offset, k.filterOffset) << k.quality << "/" << k.standard;
            EXPECT_EQ(c.low_quality, before | k.bits) << k.quality << "/" << k.standard;
        }
    }
}

TEST(ConfigPresets, QualityBitsAreNeverCleared) {
    EngineConfig c = defaults();
    ASSERT_EQ(selectQuality(&c, 4), 0);
    ASSERT_EQ(selectQuality(&c, 1), 0);
    EXPECT_EQ(c.low_quality, 0x37A);
    EXPECT_EQ(c.grab_mode, 1);
    EXPECT_EQ(c.noise_reduction, 3);
}

TEST(ConfigPresets, VideoModes) {
    struct Case {
        int mode, standard;
        int32_t width, height, aspect, frameRate;
    };
    const std::vector<Case> cases = {
        {1, 1, 352, 288, 8, 3},  {1, 2, 720, 576, 2, 3},
        {2, 1, 352, 240, 12, 4}, {2, 2, 720, 480, 2, 4},
        {3, 1, 320, 240, 1, 4},  {3, 2, 640, 480, 1, 4},
    };
    for (const Case& k : cases) {
        EngineConfig c = defaults();
        c.mpeg_standard = k.standard;
        c.gop_size = 30;
        c.gop_n = 10;
        c.gop_m = 1;
        c.preview_range = 3;
        ASSERT_EQ(selectVideoMode(&c, k.mode), 0);
        EXPECT_EQ(c.picture_width, k.width);
        EXPECT_EQ(c.picture_height, k.height);
        EXPECT_EQ(c.aspect_ratio_code, k.aspect);
        EXPECT_EQ(c.frame_rate_code, k.frameRate);
        EXPECT_EQ(c.gop_size, 15);
        EXPECT_EQ(c.gop_n, 15);
        EXPECT_EQ(c.gop_m, 3);
        EXPECT_EQ(c.preview_range, 45);
    }
    EngineConfig c = defaults();
    StdoutCapture out;
    EXPECT_EQ(selectVideoMode(&c, 0), -11);
    EXPECT_EQ(selectVideoMode(&c, 4), -11);
    EXPECT_EQ(out.text(), "ERROR in selectVideoMode: Parameter videoMode must be 1, 2 or 3.\n"
                          "ERROR in selectVideoMode: Parameter videoMode must be 1, 2 or 3.\n");
}
