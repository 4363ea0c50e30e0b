// With helper threads the video coder starts a picture's macroblock pass
// while it still writes the picture before it (a B picture after a B
// picture, a P or I picture after a B picture) or, after a reference
// picture, beside the bit prediction, and it decodes a reference picture
// while it goes on to the next; without helpers every pass runs in its
// turn. Whole runs through the exports of a freshly loaded
// library over real footage must give the same stream byte for byte either
// way, across the GOP shapes, the look-ahead window, the dummy-B and
// fast-quantiser modes, interlaced MPEG-2 and a run of one picture, and the
// stream must decode cleanly. The run's threads take the caller's processor
// set: on one processor the run starts no helpers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>

#include <ostream>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "support/exports_run.h"
#include "support/testutil.h"

namespace {

struct OverlapCase {
    const char* name;
    int standard;
    int gopN, gopM;
    int previewRange;
    uint32_t lowQuality;
    int progressive;
    int pictures;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

const OverlapCase kCases[] = {
    // Two B pictures between references, GOPs of twelve: every kind of pass
    // that can start early, across GOP boundaries.
    {"Mpeg1TwoB", 1, 12, 3, 12, 0, 1, 28},
    // A window of one picture: the next P or I picture's page is not held,
    // only a B picture after a B picture starts early.
    {"Mpeg1WindowOfOne", 1, 12, 3, 1, 0, 1, 28},
    {"Mpeg1OneB", 1, 12, 2, 12, 0, 1, 27},
    {"Mpeg1POnly", 1, 12, 1, 12, 0, 1, 14},
    {"Mpeg1IntraOnly", 1, 1, 1, 12, 0, 1, 6},
    {"Mpeg1DummyB", 1, 12, 3, 12, VELA_LQ_DUMMY_B, 1, 28},
    {"Mpeg1FastQuantiser", 1, 12, 3, 12, VELA_LQ_FAST_QUANT, 1, 28},
    {"Mpeg2Interlaced", 2, 12, 3, 12, 0, 0, 28},
    {"Mpeg2Progressive", 2, 12, 3, 12, 0, 1, 28},
    // Reference after reference with field DCT: a picture's page is let go
    // while its reconstruction may still run.
    {"Mpeg2InterlacedPOnly", 2, 12, 1, 12, 0, 0, 14},
    {"Mpeg1OnePicture", 1, 12, 3, 12, 0, 1, 1},
};

std::string caseName(const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; }

constexpr int kWidth = 176, kHeight = 160;  // interlaced MPEG-2 takes heights of whole macroblock pairs

// The run's stream, coded by a library loaded for this run alone (so that
// no state of an earlier run in the process counts); empty when it failed.
std::string encode(const OverlapCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
                   const std::string& out) {
    void* lib = dlopen(kvtest::outPath("libVelacore2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
    auto getDefaultConfig = kvrun::bindExport<PFN_VelaMpegGetDefaultConfig>(lib, "VelaMpegGetDefaultConfig");
    auto setConfig = kvrun::bindExport<PFN_VelaMpegSetConfig>(lib, "VelaMpegSetConfig");
    const kvrun::Exports x = kvrun::exportsOf(lib);
    std::string stream;
    EngineConfig c;
    if (getDefaultConfig != nullptr && setConfig != nullptr && getDefaultConfig(&c, k.standard) == 0) {
        c.interface_module = 7;
        c.mpeg_standard = k.standard;
        if (k.standard == 2) c.aspect_ratio_code = 2;
        c.picture_width = kWidth;
        c.picture_height = kHeight;
        c.frame_rate_code = 3;
        c.total_pictures = static_cast<int>(frames.size());
        c.bitrate = 600000;
        c.gop_size = 12;
        c.gop_n = k.gopN;
        c.gop_m = k.gopM;
        c.preview_range = k.previewRange;
        c.low_quality |= k.lowQuality;
        c.progressive_sequence = k.progressive;
        c.progressive_frame = k.progressive;
        kvrun::setName(c.video_output_file, out);
        kvrun::setName(c.log_file, dir.file("run.log"));
        kvrun::Feed feed;
        feed.pictures = &frames;
        feed.picturePauseMs = 2;
        if (setConfig(&c) == 0 && kvrun::runPushed(x, feed, 300) == 0) stream = kvtest::readWholeFile(out);
    }
    dlclose(lib);
    return stream;
}

// Runs body with the calling thread on its first usable processor alone.
template <class Body>
void onOneProcessor(Body body) {
    cpu_set_t all, one;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

class CodingOverlapThreaded : public ::testing::TestWithParam<OverlapCase> {};

}  // namespace

TEST_P(CodingOverlapThreaded, EarlyPassesGiveTheStreamOfPassesInTurn) {
    const OverlapCase& k = GetParam();
    kvtest::TempDir dir;
    const auto frames = kvrun::loadBitmaps("vtest.avi", kWidth, kHeight, k.pictures, dir.path());
    ASSERT_EQ(static_cast<int>(frames.size()), k.pictures);
    const std::string early = encode(k, frames, dir, dir.file("early.mpv"));
    ASSERT_FALSE(early.empty()) << kvtest::readWholeFile(dir.file("run.log"));
    std::string inTurn;
    onOneProcessor([&] { inTurn = encode(k, frames, dir, dir.file("inturn.mpv")); });
    ASSERT_FALSE(inTurn.empty()) << kvtest::readWholeFile(dir.file("run.log"));
    EXPECT_TRUE(early == inTurn) << "the streams differ (" << early.size() << " and " << inTurn.size() << " bytes)";
    std::string text;
    EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -f mpegvideo -i '" +
                                     dir.file("early.mpv") + "' -fps_mode passthrough -f null - 2>&1",
                                 &text),
              0)
        << text;
    EXPECT_EQ(text.find_first_not_of(" \n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Runs, CodingOverlapThreaded, ::testing::ValuesIn(kCases), caseName);
