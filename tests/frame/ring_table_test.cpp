#include <gtest/gtest.h>

#include <cstring>

#include "frame/shmem.h"

namespace {

// The fields the ring sizes read, at their default values.
EngineConfig baseConfig() {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.mpeg_standard = 1;
    c.picture_width = 640;
    c.picture_height = 480;
    c.downsampling = 1;
    c.bitrate = 1150000;
    c.gop_size = 15;
    c.gop_n = 15;
    c.gop_m = 3;
    c.vbv_buffer_size = 327680;
    c.preview_range = 45;
    c.progressive_sequence = 1;
    c.audio_layer = 2;
    c.audio_bitrate_index = 11;
    c.audio_sampling_index = 0;
    c.audio_mode_index = 0;
    std::strcpy(c.system_output_file, "out.mpg");
    return c;
}

struct Expected {
    int slots;
    int64_t page;
};

void expectTable(const EngineConfig& c, RingInputs in, const Expected (&want)[kRunRingCount]) {
    RingSpec t[kRunRingCount];
    ASSERT_EQ(runRingTable(&c, in, t), 0);
    for (int i = 0; i < kRunRingCount; ++i) {
        EXPECT_EQ(t[i].slots, want[i].slots) << t[i].name;
        EXPECT_EQ(t[i].page_bytes, want[i].page) << t[i].name;
    }
}

}  // namespace

TEST(RingTable, NamesPartiesAndWhichRingsARunNeeds) {
    EngineConfig c = baseConfig();
    RingSpec t[kRunRingCount];
    ASSERT_EQ(runRingTable(&c, {29.97, 15}, t), 0);
    const char* names[] = {"YUV 4:2:2 (CCIR) image buffer", "CCIR vector buffer", "YUV 4:2:0 (SIF) image buffer",
                           "SIF vector buffer", "Activity mask buffer", "MPEG video stream buffer",
                           "PCM audio picture buffer", "PCM audio frame buffer", "MPEG audio stream buffer"};
    for (int i = 0; i < kRunRingCount; ++i) {
        EXPECT_STREQ(t[i].name, names[i]);
        EXPECT_EQ(t[i].parties, i == kRingSifImage ? 3 : 2) << names[i];
        EXPECT_TRUE(t[i].present) << names[i];
    }
    const struct {
        const char* video;
        const char* audio;
        const char* system;
        bool wantVideo, wantAudio;
    } cases[] = {
        {"v.m1v", "", "", true, false},
        {"", "a.mp2", "", false, true},
        {"-", "a.mp2", "-", false, true},
        {"v.m1v", "a.mp2", "", true, true},
        {"", "", "s.mpg", true, true},
    };
    for (const auto& k : cases) {
        std::strcpy(c.video_output_file, k.video);
        std::strcpy(c.audio_output_file, k.audio);
        std::strcpy(c.system_output_file, k.system);
        ASSERT_EQ(runRingTable(&c, {25.0, 12}, t), 0);
        for (int i = 0; i < kRunRingCount; ++i) {
            EXPECT_EQ(t[i].present, i < kRingPcmPicture ? k.wantVideo : k.wantAudio) << names[i] << " " << k.video;
        }
    }
}

TEST(RingTable, DefaultsAtNtscWithASystemFile) {
    // 604355 = ceil(15 x 1150000 x 1.05 / 29.97); audio extra = 44100 x 135 / (29.97 x 1152) = 172.4.
    expectTable(baseConfig(), {29.97, 15},
                {{5, 614432}, {10, 9608}, {61, 460832}, {56, 38432}, {56, 19232},
                 {2, (604355 + 327680) / 8}, {100, 5888}, {100, 4608}, {272, 736}});
}

TEST(RingTable, InterlacedDownsampledMpeg2) {
    EngineConfig c = baseConfig();
    c.mpeg_standard = 2;
    c.picture_width = 720;
    c.picture_height = 576;
    c.downsampling = 2;
    c.progressive_sequence = 0;
    c.upper_bitrate = 8000000;
    c.gop_m = 2;
    c.gop_size = 12;
    c.preview_range = 10;
    c.audio_mode_index = 3;
    c.audio_sampling_index = 1;
    c.audio_bitrate_index = 4;
    c.system_output_file[0] = '\0';
    std::strcpy(c.video_output_file, "v.m2v");
    std::strcpy(c.audio_output_file, "a.mp2");
    // v = 5 x 36 x 45 x 8 = 64800; video page = (ceil(12 x 8e6 x 1.05 / 25) + 327680) / 8.
    expectTable(c, {25.0, 12},
                {{5, 1152 * 1440 * 2 + 32}, {9, 72 * 90 * 8 + 8}, {24, 720 * 576 * 3 / 2 + 32}, {19, 4 * (64800 + 8)},
                 {19, (36 * 45 + 2) * 16}, {2, (4032000 + 327680) / 8}, {100, (48000 / 25 + 1) * 2 + 4},
                 {100, 1152 * 2}, {100, ((64000 * 1152 / 48000 + 7) / 8 + 11) / 8 * 8}});
}

TEST(RingTable, VectorPagesWithoutBPictures) {
    const struct {
        int gopN;
        int progressive;
        int64_t page;
    } cases[] = {
        {15, 1, 2 * 9600 + 32},
        {15, 0, 2 * 48000 + 32},
        {1, 1, 32},
        {1, 0, 32},
    };
    for (const auto& k : cases) {
        EngineConfig c = baseConfig();
        c.gop_m = 1;
        c.gop_n = k.gopN;
        c.progressive_sequence = k.progressive;
        RingSpec t[kRunRingCount];
        ASSERT_EQ(runRingTable(&c, {29.97, 15}, t), 0);
        EXPECT_EQ(t[kRingSifVector].page_bytes, k.page) << k.gopN << " " << k.progressive;
        EXPECT_EQ(t[kRingSifVector].slots, 45 + 2 + 5);
    }
}

TEST(RingTable, RefusesWhatGivesNoRing) {
    RingSpec t[kRunRingCount];
    EngineConfig c = baseConfig();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runRingTable(nullptr, {25.0, 12}, t), -11);
    EXPECT_EQ(runRingTable(&c, {0.0, 12}, t), -2);
    EXPECT_EQ(runRingTable(&c, {25.0, 0}, t), -2);
    c.audio_bitrate_index = 0;
    EXPECT_EQ(runRingTable(&c, {25.0, 12}, t), -2);
    c = baseConfig();
    c.picture_width = 0;
    EXPECT_EQ(runRingTable(&c, {25.0, 12}, t), -2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR in runRingTable: "), std::string::npos);
}

TEST(RingTable, EveryRingOfTheDefaultsCanBeMade) {
    EngineConfig c = baseConfig();
    RingSpec t[kRunRingCount];
    ASSERT_EQ(runRingTable(&c, {29.97, 15}, t), 0);
    int ids[kRunRingCount];
    for (int i = 0; i < kRunRingCount; ++i) {
        ids[i] = shmemCreate(t[i].name, t[i].page_bytes, t[i].slots, t[i].parties);
        ASSERT_GE(ids[i], 0) << t[i].name;
        EXPECT_EQ(shmemReadHeader(ids[i])->slot_bytes % 8, 0);
    }
    for (int id : ids) EXPECT_EQ(shmemDelete(id), 0);
    clearShmemLookup();
}
