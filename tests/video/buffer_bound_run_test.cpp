// Constant-rate runs that the configuration accepts never write a picture
// larger than the buffer can deliver: whole runs through the exports over
// real moving footage, across rates, buffer sizes, start fullness, picture
// sizes, both standards, frame and interlaced coding and the GOP shapes.
// Every stream must decode in both real decoders and pass a replay of the
// buffer model made from the stream's own bytes. Variable-rate runs keep
// their mean rate and never run their buffer dry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "support/exports_run.h"
#include "support/testutil.h"
#include "support/vbv_replay.h"

namespace {

// vbv_buffer_start: the program's default (the size less 16385), or one of
// its limits.
enum Start { kStartDefault = 0, kStartLowest = -1, kStartHighest = -2 };

struct BoundCase {
    const char* name;
    const char* media;
    int standard;
    int width, height;
    int frameRateCode;
    int bitrate;
    int upperBitrate;  // 0: constant rate
    int vbvBits;
    int start;  // a Start, or the fullness in bits
    int gopSize, gopN, gopM;
    int progressive;
    int pictures;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// The largest buffer the configuration accepts at a constant rate.
constexpr int largestBuffer(int bitrate) {
    return static_cast<int>(static_cast<long long>(bitrate) * 65534 / 90000 / 16384 * 16384);
}

const BoundCase kCases[] = {
    // The runs that ended with "Video buffer overflow": MPEG-1 at the default
    // buffer above about 1.64 Mbit/s, the second I picture of a 720x576
    // interlaced run, the first I picture of 352x240 at 5 Mbit/s.
    {"Mpeg1Cif2500kDefaultBuffer", "vtest.avi", 1, 352, 288, 3, 2500000, 0, 327680, kStartDefault, 15, 15, 3, 1, 250},
    {"Mpeg1CifTree1800kDefaultBuffer", "tree.avi", 1, 352, 288, 3, 1800000, 0, 327680, kStartDefault, 15, 15, 3, 1, 250},
    {"Mpeg2D1Interlaced5MStart311295", "vtest.avi", 2, 720, 576, 3, 5000000, 0, 1835008, 311295, 12, 12, 3, 0, 250},
    {"Mpeg2Sif240At5MSmallBuffer", "vtest.avi", 2, 352, 240, 4, 5000000, 0, 327680, kStartDefault, 15, 15, 3, 1, 250},
    // Smallest sizes and rates, small buffers, P-only and intra-only GOPs,
    // the start at both limits.
    {"Mpeg1Qcif500kSmallBufferPOnly", "vtest.avi", 1, 176, 144, 3, 500000, 0, 65536, kStartLowest, 12, 12, 1, 1, 250},
    {"Mpeg1Qcif500kIntraOnly", "tree.avi", 1, 176, 144, 3, 500000, 0, 81920, kStartHighest, 12, 1, 1, 1, 250},
    {"Mpeg1Cif1150kIntraOnlyStartLowest", "vtest.avi", 1, 352, 288, 3, 1150000, 0, 327680, kStartLowest, 12, 1, 1, 1, 250},
    {"Mpeg1Cif3MLargestBuffer", "vtest.avi", 1, 352, 288, 3, 3000000, 0, largestBuffer(3000000), kStartHighest, 15, 15, 3, 1, 250},
    // The highest rate with a buffer just above one picture period, and the
    // largest buffers at the highest rate.
    {"Mpeg2Qcif15MIntraOnlyBufferJustAboveAPeriod", "vtest.avi", 2, 176, 144, 3, 15000000, 0, 655360, kStartLowest, 12, 1, 1, 1, 250},
    {"Mpeg2Cif15MLargestBufferPOnly", "tree.avi", 2, 352, 288, 3, 15000000, 0, largestBuffer(15000000), kStartHighest, 12, 12, 1, 1, 250},
    {"Mpeg2CifInterlaced3MSmallestProgramBuffer", "vtest.avi", 2, 352, 288, 3, 3000000, 0, 327680, kStartHighest, 15, 15, 3, 0, 250},
    {"Mpeg2D1Progressive8MSmallBuffer", "vtest.avi", 2, 720, 576, 3, 8000000, 0, 327680, kStartLowest, 15, 15, 3, 1, 250},
    {"Mpeg2HalfD1Interlaced15MIntraOnly", "vtest.avi", 2, 480, 576, 3, 15000000, 0, 1835008, kStartDefault, 12, 1, 1, 0, 250},
    // At the edges of what the configuration check accepts: the least rate
    // for the macroblock floors of a GOP at 720x576 and of intra-only
    // 352x288, the smallest buffer that holds an I picture at 352x288.
    {"Mpeg2D1InterlacedLeastRate", "vtest.avi", 2, 720, 576, 3, 1201600, 0, largestBuffer(1201600), kStartDefault, 15, 15, 3, 0, 250},
    {"Mpeg1CifIntraOnlyLeastRate", "tree.avi", 1, 352, 288, 3, 722000, 0, 327680, kStartDefault, 12, 1, 1, 1, 250},
    {"Mpeg1CifSmallestBuffer", "vtest.avi", 1, 352, 288, 3, 1150000, 0, 49152, kStartLowest, 15, 15, 3, 1, 250},
    // Variable rate at the default tolerance (rates the footage can fill).
    {"Mpeg2CifVbr1200k", "vtest.avi", 2, 352, 288, 3, 1200000, 2400000, 1835008, kStartDefault, 15, 15, 3, 1, 250},
    {"Mpeg2D1InterlacedVbr3M", "vtest.avi", 2, 720, 576, 3, 3000000, 6000000, 1835008, kStartDefault, 15, 15, 3, 0, 250},
};

std::string caseName(const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; }

// The record of a case's run; false when the defaults are not to be had.
bool configFor(const BoundCase& k, int pictures, const kvtest::TempDir& dir, const std::string& out, EngineConfig* cfg) {
    EngineConfig& c = *cfg;
    if (VelaMpegGetDefaultConfig(&c, k.standard) != 0) return false;
    c.interface_module = 7;
    c.mpeg_standard = k.standard;
    if (k.standard == 2) c.aspect_ratio_code = 2;
    c.picture_width = k.width;
    c.picture_height = k.height;
    c.frame_rate_code = k.frameRateCode;
    c.total_pictures = pictures;
    c.bitrate = k.bitrate;
    c.upper_bitrate = k.upperBitrate;
    c.vbv_buffer_size = k.vbvBits;
    c.vbv_buffer_low = k.vbvBits - 1;
    c.vbv_buffer_target = k.vbvBits - 1;
    c.vbv_buffer_start = k.start == kStartDefault   ? k.vbvBits - 16385
                         : k.start == kStartLowest  ? 1
                         : k.start == kStartHighest ? c.vbv_buffer_target
                                                    : k.start;
    c.gop_size = k.gopSize;
    c.gop_n = k.gopN;
    c.gop_m = k.gopM;
    c.progressive_sequence = k.progressive;
    c.progressive_frame = k.progressive;
    kvrun::setName(c.video_output_file, out);
    kvrun::setName(c.log_file, dir.file("run.log"));
    return true;
}

int encode(const BoundCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
           const std::string& out) {
    EngineConfig c;
    if (!configFor(k, static_cast<int>(frames.size()), dir, out, &c)) return 997;
    if (VelaMpegSetConfig(&c) != 0) return 999;
    kvrun::Feed feed;
    feed.pictures = &frames;
    feed.picturePauseMs = 2;
    return kvrun::runPushed(kvrun::Exports{}, feed, 600);
}

// Pictures a decoder made of the stream; -1 when it reported anything.
int ffmpegPictures(const std::string& path) {
    std::string text;
    const int rc = kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -f mpegvideo -i '" + path +
                                          "' -fps_mode passthrough -f framecrc - 2>&1",
                                      &text);
    if (rc != 0) return -1;
    int pictures = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("0,", 0) != 0) return -1;  // an error message among the frames
        ++pictures;
    }
    return pictures;
}

int mpeg2decPictures(const std::string& path, int w, int h) {
    std::string bytes;
    if (kvtest::runCommand("sh -c \"mpeg2dec -c -o pgmpipe '" + path + "' 2>/dev/null | wc -c\"", &bytes) != 0) return -1;
    const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h * 3 / 2) + "\n255\n";
    const long long frame = static_cast<long long>(head.size()) + static_cast<long long>(w) * h * 3 / 2;
    const long long total = std::atoll(bytes.c_str());
    return total % frame == 0 ? static_cast<int>(total / frame) : -1;
}

class BufferBoundRun : public ::testing::TestWithParam<BoundCase> {};

}  // namespace

TEST_P(BufferBoundRun, EndsCleanlyDecodesAndKeepsTheBuffer) {
    const BoundCase& k = GetParam();
    kvtest::TempDir dir;
    const auto frames = kvrun::loadBitmaps(k.media, k.width, k.height, k.pictures, dir.path(), "", true);
    ASSERT_EQ(static_cast<int>(frames.size()), k.pictures) << k.media;
    const std::string out = dir.file("out.mpv");
    ASSERT_EQ(encode(k, frames, dir, out), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const std::string log = kvtest::readWholeFile(dir.file("run.log"));
    EXPECT_EQ(log.find("Video buffer overflow"), std::string::npos) << log;

    EXPECT_EQ(ffmpegPictures(out), k.pictures);
    EXPECT_EQ(mpeg2decPictures(out, k.width, k.height), k.pictures);

    const std::string stream = kvtest::readWholeFile(out);
    const double rate = kvrun::pictureRate(k.frameRateCode);
    const double seconds = k.pictures / rate;
    const double meanRate = 8.0 * static_cast<double>(stream.size()) / seconds;
    if (k.upperBitrate == 0) {
        const kvvbv::Replay r = kvvbv::replayConstantRate(stream, k.bitrate, k.vbvBits, rate);
        EXPECT_EQ(r.pictures, k.pictures);
        EXPECT_EQ(r.underflows, 0) << r.first;
        EXPECT_EQ(r.overflows, 0) << r.first;
        // Stuffing keeps the stream at the rate: everything the buffer held
        // at the start, plus the run's delivery, at most.
        EXPECT_LE(8.0 * static_cast<double>(stream.size()), k.bitrate * seconds + k.vbvBits);
    } else {
        const kvvbv::Replay r = kvvbv::replayVariableRate(stream, k.upperBitrate, k.vbvBits, rate);
        EXPECT_EQ(r.pictures, k.pictures);
        EXPECT_EQ(r.underflows, 0) << r.first;
        EXPECT_NEAR(meanRate, k.bitrate, 0.05 * k.bitrate) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    RecordProperty("mean_rate", static_cast<int>(meanRate));
}

INSTANTIATE_TEST_SUITE_P(Runs, BufferBoundRun, ::testing::ValuesIn(kCases), caseName);

TEST(BufferBoundCheck, ConfigurationsThatCanNeverCodeAreRefusedBeforeTheRun) {
    // Just outside the edges above: the program's own check refuses them
    // (the messages are the configuration check's).
    const BoundCase refused[] = {
        {"Mpeg2Cif15MDefaultBuffer", "vtest.avi", 2, 352, 288, 3, 15000000, 0, 327680, kStartDefault, 15, 15, 3, 1, 250},
        {"Mpeg2D1InterlacedBelowTheLeastRate", "vtest.avi", 2, 720, 576, 3, 1201200, 0, largestBuffer(1201200),
         kStartDefault, 15, 15, 3, 0, 250},
        {"Mpeg1CifIntraOnly500k", "vtest.avi", 1, 352, 288, 3, 500000, 0, 327680, kStartDefault, 12, 1, 1, 1, 250},
        {"Mpeg1CifBufferBelowAnIPicture", "vtest.avi", 1, 352, 288, 3, 700000, 0, 32768, kStartLowest, 15, 15, 3, 1, 250},
    };
    kvtest::TempDir dir;
    for (const BoundCase& k : refused) {
        EngineConfig c;
        ASSERT_TRUE(configFor(k, k.pictures, dir, dir.file("out.mpv"), &c));
        EXPECT_EQ(VelaMpegCheckConfig(&c), -2) << k.name;
    }
    // The edge cases themselves pass the same check.
    for (const BoundCase& k : kCases) {
        EngineConfig c;
        ASSERT_TRUE(configFor(k, k.pictures, dir, dir.file("out.mpv"), &c));
        EXPECT_EQ(VelaMpegCheckConfig(&c), 0) << k.name;
    }
}
