// Damaged material: mutated and truncated copies of small fixtures go through
// the probes, the readers and the source. Every run must end with a result
// and an error code of the source's list, never a crash or a hang.
#include <gtest/gtest.h>

#include <QWidget>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "core/material_reader.h"
#include "core/material_source.h"
#include "material_fixtures.h"
#include "support/testutil.h"

namespace {

const std::set<int> kCodes = {0, 1, 2, 3, 4, 8, 9, 10, 11};
int g_delivered = 0;  // rounds that still delivered frames or blocks

std::string mutate(const std::string& bytes, std::mt19937& rng, int round) {
    std::string b = bytes;
    if (round % 4 == 3) {
        // Truncated somewhere.
        b.resize(std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng));
        return b;
    }
    int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i) {
        // Half the changes fall into the headers at the front.
        size_t limit = (rng() & 1) ? std::min<size_t>(b.size(), 600) : b.size();
        size_t at = std::uniform_int_distribution<size_t>(0, limit - 1)(rng);
        b[at] = static_cast<char>(rng() & 0xFF);
    }
    return b;
}

void runVideo(const std::string& path, QWidget* window) {
    MaterialVideoInfo info{};
    if (!ProbeVideoFile(path, &info)) {
        EXPECT_NE(GetMaterialSourceError(), 0);
        EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
        return;
    }
    MaterialSourceSettings s{};
    s.videoWanted = 1;
    s.startFrame = info.frameCount > 2 ? 2 : 1;
    s.endFrame = std::min<uint32_t>(std::max<uint32_t>(info.frameCount, 1), 40);
    s.outputWidth = 32;
    s.outputHeight = 32;
    s.outputFrameRate = 250000;
    s.synchronisation = 1;  // one output frame per material frame, whatever rate the damage claims
    CMaterialSource src;
    src.SetFiles(path, "");
    src.SetSettings(&s);
    int r = src.Open(window);
    EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
    if (r != 0) return;
    if (src.Start() != 0) return;
    int frames = 0;
    while (frames < 200 && src.ReadNextFrame() == 1) ++frames;
    if (frames > 0) ++g_delivered;
    EXPECT_LE(frames, src.GetFrameCount());
    EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
    // Direct reads at random places through the reader as well.
    CMaterialReader reader;
    if (reader.OpenVideo(path, window)) {
        for (int step : {1, 0, 3, 1}) reader.GetVideoFrame(step, std::max<uint32_t>(info.frameCount, 1));
        reader.SetPosition(0);
        reader.GetVideoFrame(1, std::max<uint32_t>(info.frameCount, 1));
    }
}

void runAudio(const std::string& path, QWidget* window) {
    MaterialAudioInfo info{};
    if (!ProbeAudioFile(path, &info)) {
        EXPECT_NE(GetMaterialSourceError(), 0);
        EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
        return;
    }
    MaterialSourceSettings s{};
    s.audioWanted = 1;
    s.startFrame = 20;
    s.endFrame = 60;
    s.sampleRate = 44100;
    s.channelCode = 4;
    CMaterialSource src;
    src.SetFiles("", path);
    src.SetSettings(&s);
    int r = src.Open(window);
    EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
    if (r != 0 || src.Start() != 0) return;
    uint32_t n;
    int last, pad, blocks = 0;
    // A damaged header may claim hours of sound: the blocks stop at its last block.
    while (blocks < 100 && src.ReadAudio(&n, &last, &pad) == 1) ++blocks;
    EXPECT_LE(blocks, src.lastAudioBlock() + 1);
    if (blocks > 0) ++g_delivered;
    EXPECT_TRUE(kCodes.count(GetMaterialSourceError()));
}

struct FuzzCase {
    const char* name;
    const char* file;
    const char* make;
    bool video;
    bool audio;
};
void PrintTo(const FuzzCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class MaterialDamaged : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(MaterialDamaged, FailsCleanly) {
    const FuzzCase& c = GetParam();
    kvtest::TempDir dir;
    std::string good = dir.file(c.file);
    std::string make = c.make;
    for (size_t at; (at = make.find("@loop")) != std::string::npos;)
        make.replace(at, 5, "'" + kvtest::mediaPath("loop_amen_full.flac") + "'");
    ASSERT_TRUE(mfx::ffmpeg(make + " '" + good + "'"));
    std::string bytes = kvtest::readWholeFile(good);
    ASSERT_GT(bytes.size(), 100u);
    QWidget window;
    std::mt19937 rng(20261218u);
    g_delivered = 0;
    std::string ext = std::string(c.file).substr(std::string(c.file).rfind('.'));
    for (int round = 0; round < 40; ++round) {
        std::string path = dir.file("damaged" + std::to_string(round) + ext);
        kvtest::writeWholeFile(path, mutate(bytes, rng, round));
        if (c.video) runVideo(path, &window);
        if (c.audio) runAudio(path, &window);
    }
    // Most damage is survivable: the readers go on with what they can decode.
    EXPECT_GT(g_delivered, 5) << "damaged copies that still delivered";
    std::cout << c.name << ": " << g_delivered << " deliveries\n";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MaterialDamaged,
    ::testing::Values(
        FuzzCase{"rawavi", "raw.avi", "-f lavfi -i testsrc2=size=32x32:rate=25 -i @loop -t 0.5 -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le", true, true},
        FuzzCase{"mjpegavi", "mjpeg.avi", "-f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 8 -c:v mjpeg", true, false},
        FuzzCase{"mpeg4avi", "mpeg4.avi", "-f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 12 -c:v mpeg4 -g 4", true, false},
        FuzzCase{"wav8", "u8.wav", "-i @loop -t 0.4 -c:a pcm_u8 -ar 22050 -ac 2", false, true},
        FuzzCase{"adpcmavi", "adpcm.avi", "-i @loop -t 0.5 -c:a adpcm_ms", false, true},
        FuzzCase{"mp3avi", "mp3.avi", "-i @loop -t 0.5 -c:a libmp3lame", false, true},
        FuzzCase{"mpeg", "clip.mpg", "-f lavfi -i testsrc2=size=32x32:rate=25 -i @loop -t 0.5 -c:v mpeg1video -c:a mp2 -f mpeg", true, true},
        FuzzCase{"mkv", "clip.mkv", "-f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 6 -c:v png", true, false}),
    [](const ::testing::TestParamInfo<FuzzCase>& i) { return std::string(i.param.name); });
