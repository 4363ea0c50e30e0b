#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "capture.h"
#include "frame/config.h"
#include "frame/ipc.h"
#include "frame/timecode.h"
#include "support/testutil.h"

namespace {

EngineConfig defaults() {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    return c;
}

EngineConfig live() {
    EngineConfig c;
    EXPECT_EQ(VelaMpegGetConfig(&c), 0);
    return c;
}

bool sameBlock(const EngineConfig& a, const EngineConfig& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Exports, LoadMakesZeroFilledBlockAndInitParamWritesDefaults) {
    // The test program runs the library's load hook as well.
    ASSERT_NE(liveBlock(), nullptr);
    EngineConfig zero;
    std::memset(&zero, 0, sizeof zero);
    deleteConfigBuffer();
    ASSERT_EQ(createConfigBuffer(), 0);
    EXPECT_TRUE(sameBlock(live(), zero));
    const RunIds& ids = *runIds();
    EXPECT_GE(ids.config_buffer_id, 0);
    for (int32_t id : {ids.timecode_buffer_id, ids.ccir_image_ring, ids.ccir_vector_ring, ids.sif_image_ring,
                       ids.sif_vector_ring, ids.activity_mask_ring, ids.video_stream_ring, ids.pcm_picture_ring,
                       ids.pcm_frame_ring, ids.audio_stream_ring}) {
        EXPECT_EQ(id, -1);
    }
    // The block lives in the emulated segment named by its id.
    EXPECT_EQ(shmat(ids.config_buffer_id, nullptr, 0), static_cast<void*>(liveBlock()));
    EXPECT_EQ(VelaMpegInitParam(), 0);
    EXPECT_TRUE(sameBlock(live(), defaults()));
}

TEST(Exports, SecondBlockIsRefused) {
    StdoutCapture out;
    EXPECT_EQ(createConfigBuffer(), -6);
    EXPECT_EQ(out.text(), "ERROR in createConfigBuffer: Buffer for configuration structure already exists.\n");
}

TEST(Exports, SegmentThatCannotBeMadeLeavesNoBlock) {
    deleteConfigBuffer();
    std::vector<int> fill;
    for (;;) {
        int id = shmget(IPC_PRIVATE, 16, IPC_CREAT | IPC_EXCL | 0644);
        if (id < 0) break;
        fill.push_back(id);
    }
    StdoutCapture out;
    EXPECT_EQ(createConfigBuffer(), -6);
    std::string text = out.text();
    EXPECT_EQ(text.rfind("createConfigBuffer: shmget: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nERROR in createConfigBuffer: Could not create shared memory buffer for configuration "
                        "structure.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(liveBlock(), nullptr);
    for (int id : fill) shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(createConfigBuffer(), 0);
}

TEST(Exports, WithoutBlockEveryExportRefuses) {
    deleteConfigBuffer();
    EngineConfig c = defaults();
    double d;
    int r;
    struct Call {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<Call> calls = {
        {"VelaMpegInitParam", [] { return VelaMpegInitParam(); }},
        {"VelaMpegGetDefaultConfig", [&] { return VelaMpegGetDefaultConfig(&c, 1); }},
        {"VelaMpegGetConfig", [&] { return VelaMpegGetConfig(&c); }},
        {"VelaMpegGetParamStruct", [&] { return VelaMpegGetParamStruct(&c); }},
        {"VelaMpegSetConfig", [&] { return VelaMpegSetConfig(&c); }},
        {"VelaMpegSetParamStruct", [&] { return VelaMpegSetParamStruct(&c); }},
        {"VelaMpegCheckConfig", [&] { return VelaMpegCheckConfig(&c); }},
        {"VelaMpegReadConfig", [&] { return VelaMpegReadConfig(&c, "x"); }},
        {"VelaMpegSelectQuality", [] { return VelaMpegSelectQuality(1); }},
        {"VelaMpegSetQuality", [] { return VelaMpegSetQuality(1); }},
        {"VelaMpegSelectVideoMode", [] { return VelaMpegSelectVideoMode(1); }},
        {"VelaMpegSetTotalPictures", [] { return VelaMpegSetTotalPictures(1); }},
        {"VelaMpegSetLogFile", [] { return VelaMpegSetLogFile(); }},
        {"VelaMpegSetFilterType", [] { return VelaMpegSetFilterType(1, 1); }},
        {"VelaMpegSetAspectRatioCode", [] { return VelaMpegSetAspectRatioCode(1); }},
        {"VelaMpegSetAudio", [] { return VelaMpegSetAudio(1, 1, 1, 1); }},
        {"VelaMpegSetAudioFileName", [] { return VelaMpegSetAudioFileName("a"); }},
        {"VelaMpegSetBitrate", [] { return VelaMpegSetBitrate(1); }},
        {"VelaMpegSetColorControl", [] { return VelaMpegSetColorControl(1, 1, 1); }},
        {"VelaMpegSetFrameRateCode", [] { return VelaMpegSetFrameRateCode(1); }},
        {"VelaMpegSetGOP", [] { return VelaMpegSetGOP(1, 1, 1); }},
        {"VelaMpegSetMotionVectorAccuracy", [] { return VelaMpegSetMotionVectorAccuracy(1); }},
        {"VelaMpegSetNoiseReduction", [] { return VelaMpegSetNoiseReduction(1); }},
        {"VelaMpegSetPictureSize", [] { return VelaMpegSetPictureSize(1, 1); }},
        {"VelaMpegSetQmatrix", [] { return VelaMpegSetQmatrix(1); }},
        {"VelaMpegSetSystemFileName", [] { return VelaMpegSetSystemFileName("s"); }},
        {"VelaMpegSetVBV", [] { return VelaMpegSetVBV(1, 1, 1, 1, 1); }},
        {"VelaMpegSetVideoFileName", [] { return VelaMpegSetVideoFileName("v"); }},
        {"VelaMpegSetColorMode", [] { return VelaMpegSetColorMode(1); }},
        {"VelaMpegSetVCDflag", [] { return VelaMpegSetVCDflag(1); }},
        {"VelaMpegSetAudioNullByte", [] { return VelaMpegSetAudioNullByte(1); }},
        {"VelaMpegSetResult", [] { return VelaMpegSetResult(nullptr, 1); }},
        {"VelaMpegSetCallbackOnEnd", [] { return VelaMpegSetCallbackOnEnd(nullptr); }},
        {"VelaMpegSetCallbackOnProgress", [] { return VelaMpegSetCallbackOnProgress(nullptr); }},
        {"VelaMpegSetCallbackOnDiskfull", [] { return VelaMpegSetCallbackOnDiskfull(nullptr); }},
        {"VelaMpegSetTimecode", [] { return VelaMpegSetTimecode(nullptr, 0); }},
        {"VelaMpegGetProgress", [&] { return VelaMpegGetProgress(&d); }},
        {"VelaMpegGetReturnCode", [&] { return VelaMpegGetReturnCode(&r); }},
    };
    for (const Call& k : calls) {
        StdoutCapture out;
        EXPECT_EQ(k.call(), -11) << k.name;
        EXPECT_EQ(out.text(), std::string("ERROR in ") + k.name +
                                  ": Encoder configuration structure is not available.\n");
    }
    StdoutCapture out;
    EXPECT_EQ(VelaMpegRunning(), -11);
    EXPECT_EQ(VelaMpegGetCurrentVideoGOP(), 0);
    EXPECT_EQ(VelaMpegGetCurrentAudioFrame(), 0);
    EXPECT_EQ(VelaMpegGetCurrentSystemGOP(), 0);
    EXPECT_STREQ(VelaMpegGetVersion(), "2.5");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(createConfigBuffer(), 0);
}

TEST(Exports, WholeBlockCopiesKeepTheRunIds) {
    ASSERT_EQ(VelaMpegInitParam(), 0);
    runIds()->timecode_buffer_id = 7;
    EngineConfig c = defaults();
    c.bitrate = 2000000;
    EXPECT_EQ(VelaMpegSetConfig(&c), 0);
    EXPECT_EQ(runIds()->timecode_buffer_id, 7);
    c.bitrate = 3000000;
    EXPECT_EQ(VelaMpegSetParamStruct(&c), 0);
    EXPECT_EQ(runIds()->timecode_buffer_id, 7);
    runIds()->timecode_buffer_id = -1;

    // Only the 3056 public bytes reach the caller.
    struct {
        EngineConfig c;
        char guard[64];
    } out;
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(VelaMpegGetParamStruct(&out.c), 0);
    EXPECT_EQ(out.c.bitrate, 3000000);
    for (char g : out.guard) EXPECT_EQ(g, 0x77);

    LiveConfig whole;
    EXPECT_EQ(getConfig(&whole), 0);
    EXPECT_EQ(whole.ids.config_buffer_id, runIds()->config_buffer_id);
}

TEST(Exports, ArgumentRefusals) {
    EngineConfig c = defaults();
    struct Call {
        std::function<int()> call;
        std::string message;
    };
    const std::vector<Call> calls = {
        {[] { return VelaMpegGetDefaultConfig(nullptr, 1); }, "VelaMpegGetDefaultConfig: Parameter config must not be NULL."},
        {[&] { return VelaMpegGetDefaultConfig(&c, 3); }, "VelaMpegGetDefaultConfig: Parameter mpegStandard must be 1 or 2."},
        {[] { return VelaMpegGetConfig(nullptr); }, "VelaMpegGetConfig: Parameter config must not be NULL."},
        {[] { return VelaMpegGetParamStruct(nullptr); }, "VelaMpegGetParamStruct: Parameter config must not be NULL."},
        {[] { return VelaMpegSetConfig(nullptr); }, "VelaMpegSetConfig: Parameter config must not be NULL."},
        {[] { return VelaMpegSetParamStruct(nullptr); }, "VelaMpegSetParamStruct: Parameter config must not be NULL."},
        {[] { return VelaMpegCheckConfig(nullptr); }, "VelaMpegCheckConfig: Parameter config must not be NULL."},
        {[] { return VelaMpegReadConfig(nullptr, "x"); }, "VelaMpegReadConfig: Parameter config must not be NULL."},
        {[&] { return VelaMpegReadConfig(&c, nullptr); }, "VelaMpegReadConfig: Parameter filename must not be NULL."},
        {[] { return VelaMpegSelectQuality(0); }, "VelaMpegSelectQuality: Invalid quality level 0."},
        {[] { return VelaMpegSetQuality(5); }, "VelaMpegSetQuality: Invalid quality level 5."},
        {[] { return VelaMpegSelectVideoMode(4); }, "VelaMpegSelectVideoMode: Invalid video mode 4."},
        {[] { return VelaMpegSetMotionVectorAccuracy(2); }, "VelaMpegSetMotionVectorAccuracy: Invalid motion vector accuracy 2."},
        {[] { return VelaMpegGetProgress(nullptr); }, "VelaMpegGetProgress: Parameter progress must not be NULL."},
        {[] { return VelaMpegGetReturnCode(nullptr); }, "VelaMpegGetReturnCode: Invalid function parameter."},
        {[] { return VelaMpegSetVideoFileName(nullptr); }, "VelaMpegSetVideoFileName: Parameter name must not be NULL."},
        {[] { return VelaMpegSetTimecode(nullptr, 3); }, "VelaMpegSetTimecode: Invalid function parameter."},
        {[] {
             TimecodeEvent e{};
             return VelaMpegSetTimecode(&e, 0);
         },
         "VelaMpegSetTimecode: Invalid function parameter."},
    };
    ASSERT_EQ(VelaMpegInitParam(), 0);
    EngineConfig before = live();
    for (const Call& k : calls) {
        StdoutCapture out;
        EXPECT_EQ(k.call(), -11) << k.message;
        EXPECT_EQ(out.text(), "ERROR in " + k.message + "\n");
    }
    EXPECT_TRUE(sameBlock(live(), before));
}

TEST(Exports, SettersChangeOnlyTheirFields) {
    struct Case {
        const char* what;
        std::function<int()> call;
        std::function<void(EngineConfig&)> expect;
    };
    const std::vector<Case> cases = {
        {"total pictures", [] { return VelaMpegSetTotalPictures(250); }, [](EngineConfig& c) { c.total_pictures = 250; }},
        {"log files", [] { return VelaMpegSetLogFile(); },
         [](EngineConfig& c) {
             std::strcpy(c.log_file, "debug.log");
             std::strcpy(c.status_output_file, "debug.status");
             std::strcpy(c.intra_file, "debug.intra");
             std::strcpy(c.vbv_list_file, "debug.vbv");
         }},
        {"filter", [] { return VelaMpegSetFilterType(1, 4); },
         [](EngineConfig& c) { c.filter_mode = 1; c.filter_offset = 4; }},
        {"aspect", [] { return VelaMpegSetAspectRatioCode(3); }, [](EngineConfig& c) { c.aspect_ratio_code = 3; }},
        {"audio", [] { return VelaMpegSetAudio(14, 1, 3, 2); },
         [](EngineConfig& c) { c.audio_bitrate_index = 14; c.audio_sampling_index = 1; c.audio_mode_index = 3; c.audio_upsample = 2; }},
        {"audio name", [] { return VelaMpegSetAudioFileName("a.mp2"); }, [](EngineConfig& c) { std::strcpy(c.audio_output_file, "a.mp2"); }},
        {"bitrate", [] { return VelaMpegSetBitrate(-5); }, [](EngineConfig& c) { c.bitrate = -5; }},  // not tested here
        {"colour", [] { return VelaMpegSetColorControl(81, 200, 0); },
         [](EngineConfig& c) { c.color_gain_red = 81; c.color_gain_green = 200; c.color_gain_blue = 0; }},
        {"frame rate 10", [] { return VelaMpegSetFrameRateCode(10); },
         [](EngineConfig& c) { c.frame_rate_code = 4; c.gop_size = 15; c.gop_n = 15; c.gop_m = 3; c.low_quality |= 0x200; }},
        {"frame rate 15", [] { return VelaMpegSetFrameRateCode(15); },
         [](EngineConfig& c) { c.frame_rate_code = 4; c.gop_size = 30; c.gop_n = 30; c.gop_m = 2; c.low_quality |= 0x200; }},
        {"frame rate 3", [] { return VelaMpegSetFrameRateCode(3); }, [](EngineConfig& c) { c.frame_rate_code = 3; }},
        {"GOP", [] { return VelaMpegSetGOP(12, 6, 2); }, [](EngineConfig& c) { c.gop_size = 12; c.gop_n = 6; c.gop_m = 2; }},
        {"full pel", [] { return VelaMpegSetMotionVectorAccuracy(0); }, [](EngineConfig& c) { c.low_quality |= 0x10; }},
        {"half pel", [] { return VelaMpegSetMotionVectorAccuracy(-1); }, [](EngineConfig&) {}},
        {"noise", [] { return VelaMpegSetNoiseReduction(2); }, [](EngineConfig& c) { c.noise_reduction = 2; }},
        {"size", [] { return VelaMpegSetPictureSize(352, 240); }, [](EngineConfig& c) { c.picture_width = 352; c.picture_height = 240; }},
        {"qmatrix", [] { return VelaMpegSetQmatrix(3); }, [](EngineConfig& c) { c.default_qmatrix = 3; }},
        {"system name", [] { return VelaMpegSetSystemFileName("s.mpg"); }, [](EngineConfig& c) { std::strcpy(c.system_output_file, "s.mpg"); }},
        {"VBV", [] { return VelaMpegSetVBV(1, 2, 3, 4, 5); },
         [](EngineConfig& c) { c.vbv_buffer_size = 1; c.vbv_buffer_low = 2; c.vbv_buffer_high = 3; c.vbv_buffer_target = 4; c.vbv_buffer_start = 5; }},
        {"video name", [] { return VelaMpegSetVideoFileName("v.m1v"); }, [](EngineConfig& c) { std::strcpy(c.video_output_file, "v.m1v"); }},
        {"quality 4", [] { return VelaMpegSelectQuality(4); }, [](EngineConfig& c) { selectQuality(&c, 4); }},
        {"quality 2", [] { return VelaMpegSetQuality(2); }, [](EngineConfig& c) { selectQuality(&c, 2); }},
        {"video mode 1", [] { return VelaMpegSelectVideoMode(1); }, [](EngineConfig& c) { selectVideoMode(&c, 1); }},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(VelaMpegInitParam(), 0);
        EngineConfig expect = defaults();
        k.expect(expect);
        EXPECT_EQ(k.call(), 0) << k.what;
        EXPECT_TRUE(sameBlock(live(), expect)) << k.what;
    }
}

TEST(Exports, SetterSequences) {
    ASSERT_EQ(VelaMpegInitParam(), 0);
    EXPECT_EQ(VelaMpegSetFrameRateCode(10), 0);
    EXPECT_EQ(VelaMpegSetGOP(12, 12, 3), 0);
    EXPECT_EQ(live().low_quality & VELA_LQ_DUMMY_B, VELA_LQ_DUMMY_B);
    EXPECT_EQ(live().gop_size, 12);

    EXPECT_EQ(VelaMpegSetMotionVectorAccuracy(0), 0);
    EXPECT_EQ(live().low_quality, VELA_LQ_DUMMY_B | VELA_LQ_FULL_PEL);
    EXPECT_EQ(VelaMpegSetMotionVectorAccuracy(-1), 0);  // accepted: half-pel vectors
    EXPECT_EQ(live().low_quality, VELA_LQ_DUMMY_B);
    EXPECT_EQ(VelaMpegSetMotionVectorAccuracy(0), 0);
    EXPECT_EQ(VelaMpegSetMotionVectorAccuracy(1), 0);
    EXPECT_EQ(live().low_quality, VELA_LQ_DUMMY_B);

    EXPECT_EQ(VelaMpegSelectQuality(4), 0);
    EXPECT_EQ(VelaMpegSelectQuality(1), 0);
    EXPECT_EQ(live().low_quality, VELA_LQ_DUMMY_B | 0x37A);
}

TEST(Exports, NamesThatDoNotFitAreRefusedNotCut) {
    ASSERT_EQ(VelaMpegInitParam(), 0);
    const std::string fits(259, 'f');
    const std::string tooLong(260, 'g');
    using Setter = int (*)(const char*);
    struct Case {
        const char* name;
        Setter set;
        size_t offset;
    };
    const std::vector<Case> cases = {
        {"VelaMpegSetVideoFileName", &VelaMpegSetVideoFileName, offsetof(EngineConfig, video_output_file)},
        {"VelaMpegSetAudioFileName", &VelaMpegSetAudioFileName, offsetof(EngineConfig, audio_output_file)},
        {"VelaMpegSetSystemFileName", &VelaMpegSetSystemFileName, offsetof(EngineConfig, system_output_file)},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.set(fits.c_str()), 0);
        EngineConfig c = live();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c) + k.offset), fits);
        StdoutCapture out;
        EXPECT_EQ(k.set(tooLong.c_str()), -11);
        EXPECT_EQ(k.set(nullptr), -11);
        EXPECT_EQ(out.text(), std::string("ERROR in ") + k.name + ": File name is longer than 259 characters.\n" +
                                  "ERROR in " + k.name + ": Parameter name must not be NULL.\n");
        EXPECT_TRUE(sameBlock(live(), c));
        EXPECT_EQ(k.set(""), 0);  // an empty name unsets the output
        EngineConfig after = live();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after) + k.offset, VELA_NAME_SIZE),
                  std::string(VELA_NAME_SIZE, '\0'));
    }
}

// A caller's block whose name field fills all 260 bytes without a NUL would
// be read past its end as a string: both whole-block exports refuse it with
// the field's keyword, and the live block stays as it was.
TEST(Exports, NameFieldsWithoutTheirEndAreRefused) {
    ASSERT_EQ(VelaMpegInitParam(), 0);
    const EngineConfig before = live();
    const char* const names[] = {"video_input_file",  "audio_input_file",   "timecode_file",
                                 "status_input_file", "video_output_file",  "audio_output_file",
                                 "system_output_file", "log_file",          "status_output_file",
                                 "intra_file",         "vbv_list_file"};
    for (const char* keyword : names) {
        size_t offset = 0;
        for (int i = 0; i < kConfigFieldCount; ++i) {
            if (std::strcmp(configFields()[i].keyword, keyword) == 0) offset = configFields()[i].offset;
        }
        ASSERT_NE(offset, 0u) << keyword;
        EngineConfig c = defaults();
        std::strcpy(c.system_output_file, "/tmp/never-made.mpg");
        std::memset(reinterpret_cast<char*>(&c) + offset, 'n', VELA_NAME_SIZE);
        const std::string message =
            std::string("Parameter \"") + keyword + "\" is not terminated within its 260 bytes.\n";
        StdoutCapture out;
        EXPECT_EQ(VelaMpegSetConfig(&c), -2) << keyword;
        EXPECT_EQ(VelaMpegSetParamStruct(&c), -2) << keyword;
        EXPECT_EQ(VelaMpegCheckConfig(&c), -2) << keyword;
        EXPECT_EQ(out.text(), "ERROR in VelaMpegSetConfig: " + message + "ERROR in VelaMpegSetParamStruct: " + message +
                                  "ERROR in checkConfig: " + message);
        EXPECT_TRUE(sameBlock(live(), before)) << keyword;
    }
}

// Sizes near the int32 limit are judged without overflowing: width x
// downsampling beyond 2^31 is no small picture.
TEST(Exports, CheckOfHugePictureSizesDoesNotOverflow) {
    kvtest::TempDir dir;
    EngineConfig c = defaults();
    std::strcpy(c.video_output_file, dir.file("v.m1v").c_str());
    c.picture_width = 1 << 30;
    c.picture_height = (1 << 30) + 16 * 1000;
    c.downsampling = 2;
    StdoutCapture out;
    VelaMpegCheckConfig(&c);
    EXPECT_EQ(out.text().find("Picture too small"), std::string::npos) << out.text();
}

TEST(Exports, CheckAndReadWorkOnCopies) {
    kvtest::TempDir dir;
    EngineConfig c = defaults();
    std::strcpy(c.video_output_file, dir.file("v.m1v").c_str());
    c.color_gain_red = 50;
    EngineConfig before = c;
    EXPECT_EQ(VelaMpegCheckConfig(&c), 0);
    EXPECT_TRUE(sameBlock(c, before));  // the caller's gain stays as it was

    kvtest::writeWholeFile(dir.file("bad.cfg"), "gop_size 12\nnonsense 1\n");
    kvtest::writeWholeFile(dir.file("good.cfg"), "gop_size 12\n");
    {
        StdoutCapture out;
        EXPECT_EQ(VelaMpegReadConfig(&c, dir.file("bad.cfg").c_str()), -2);
        EXPECT_EQ(VelaMpegReadConfig(&c, dir.file("none.cfg").c_str()), -5);
    }
    EXPECT_TRUE(sameBlock(c, before));
    EXPECT_EQ(VelaMpegReadConfig(&c, dir.file("good.cfg").c_str()), 0);
    EXPECT_EQ(c.gop_size, 12);
    EXPECT_EQ(c.preview_range, 36);
    EXPECT_EQ(c.video_output_file[0], '\0');  // read over the defaults, not over the block

    EngineConfig d;
    EXPECT_EQ(VelaMpegGetDefaultConfig(&d, 2), 0);
    EXPECT_TRUE(sameBlock(d, defaults()));
}

TEST(Exports, TimecodeEventsAreCopiedWithTheirNames) {
    char name[] = "matrix.txt";
    TimecodeEvent events[2] = {};
    events[0].frame = 0;
    events[0].type = VELA_EVENT_START;
    events[1].frame = 30;
    events[1].type = VELA_EVENT_QMATRIX;
    events[1].qmatrix_name = name;
    EXPECT_EQ(VelaMpegSetTimecode(events, 2), 0);
    std::strcpy(name, "changed");  // the caller's buffers are free again at once
    events[1].frame = 99;
    EventList stored = takeStoredEventList();
    ASSERT_EQ(stored.count, 2);
    EXPECT_EQ(stored.events[1].frame, 30);
    ASSERT_NE(stored.events[1].qmatrix_name, nullptr);
    EXPECT_STREQ(stored.events[1].qmatrix_name, "matrix.txt");
    EXPECT_NE(stored.events[1].qmatrix_name, name);
    freeEventList(&stored);
}
