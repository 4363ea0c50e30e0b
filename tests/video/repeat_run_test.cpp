// Jobs run one after another in one loaded library, as a batch caller runs
// them: the same configuration over the same pictures gives the same stream
// every time, whatever ran before it in the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "support/exports_run.h"
#include "support/testutil.h"

namespace {

// Both sides are multiples of 16, so a picture is exactly 11 by 9 macroblocks, with no partial
// ones at the edges.
constexpr int kWidth = 176, kHeight = 144;

struct RepeatCase {
    const char* name;
    const char* library;
    int standard;
    int gopN, gopM;  // 1, 1: intra pictures only
    int pictures;
};

std::string caseName(const ::testing::TestParamInfo<RepeatCase>& info) { return info.param.name; }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RepeatCase; without it a failing case is printed as raw bytes.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatRunThreaded : public ::testing::TestWithParam<RepeatCase> {};

// With a GOP of 15, 28 pictures make one full GOP and 13 pictures of a second, so state carried
// over a GOP border is covered too.
const RepeatCase kCases[] = {
    {"Mpeg1IpbPlain", "libVelacore1.so", 1, 15, 3, 28},
    {"Mpeg1IpbSimd", "libVelacore2.so", 1, 15, 3, 28},
    {"Mpeg1IntraSimd", "libVelacore2.so", 1, 1, 1, 6},
    {"Mpeg2IpbSimd", "libVelacore2.so", 2, 15, 3, 28},
    {"Mpeg2IntraPlain", "libVelacore1.so", 2, 1, 1, 6},
    {"Mpeg2IntraSimd", "libVelacore2.so", 2, 1, 1, 6},
};

}  // namespace

TEST_P(RepeatRunThreaded, SameJobGivesTheSameStreamEveryTime) {
    const RepeatCase& k = GetParam();
    kvtest::TempDir dir;
    const auto frames = kvrun::loadBitmaps("vtest.avi", kWidth, kHeight, k.pictures, dir.path());
    ASSERT_EQ(static_cast<int>(frames.size()), k.pictures);
    // Loaded once, outside the loop, so whatever the library keeps in static data lasts through
    // all three runs; reloading per run could hide a leftover. RTLD_LOCAL keeps its symbols out of
    // global lookup, so the exports are bound through this handle.
    void* lib = dlopen(kvtest::outPath(k.library).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto getDefaultConfig = kvrun::bindExport<PFN_VelaMpegGetDefaultConfig>(lib, "VelaMpegGetDefaultConfig");
    auto setConfig = kvrun::bindExport<PFN_VelaMpegSetConfig>(lib, "VelaMpegSetConfig");
    const kvrun::Exports x = kvrun::exportsOf(lib);
    ASSERT_NE(getDefaultConfig, nullptr);
    ASSERT_NE(setConfig, nullptr);

    std::vector<std::string> streams;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string out = dir.file("run" + std::to_string(run) + ".mpv");
        // Filled afresh in each run, so a change made to the block during one job cannot reach the
        // next; just the output name differs between runs.
        EngineConfig c{};
        ASSERT_EQ(getDefaultConfig(&c, k.standard), 0);
        c.interface_module = 7;
        c.mpeg_standard = k.standard;
        if (k.standard == 2) c.aspect_ratio_code = 2;
        c.picture_width = kWidth;
        c.picture_height = kHeight;
        c.frame_rate_code = 3;
        c.total_pictures = k.pictures;
        c.bitrate = 600000;
        c.vbv_buffer_size = 327680;
        c.vbv_buffer_low = c.vbv_buffer_size - 1;
        c.vbv_buffer_target = c.vbv_buffer_size - 1;
        c.vbv_buffer_start = c.vbv_buffer_target;
        c.gop_n = k.gopN;
        c.gop_m = k.gopM;
        kvrun::setName(c.video_output_file, out);
        kvrun::setName(c.log_file, dir.file("run.log"));
        ASSERT_EQ(setConfig(&c), 0);
        kvrun::Feed feed;
        feed.pictures = &frames;
        feed.picturePauseMs = 2;
        ASSERT_EQ(kvrun::runPushed(x, feed, 300), 0) << kvtest::readWholeFile(dir.file("run.log"));
        streams.push_back(kvtest::readWholeFile(out));
        ASSERT_FALSE(streams.back().empty());
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of whole binary
    // streams. The first run is the reference for both later ones.
    EXPECT_TRUE(streams[1] == streams[0]) << streams[0].size() << " then " << streams[1].size() << " bytes";
    EXPECT_TRUE(streams[2] == streams[0]) << streams[0].size() << " then " << streams[2].size() << " bytes";
    EXPECT_EQ(dlclose(lib), 0);
}

INSTANTIATE_TEST_SUITE_P(Jobs, RepeatRunThreaded, ::testing::ValuesIn(kCases), caseName);
