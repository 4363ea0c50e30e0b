#include <gtest/gtest.h>

#include <QWidget>
#include <cstring>
#include <string>
#include <vector>

#include "core/material_reader.h"
#include "core/material_source.h"
#include "material_fixtures.h"
#include "support/testutil.h"

namespace {

struct VideoCase {
    const char* name;
    const char* file;     // made in the temp folder, or a real clip
    const char* make;     // ffmpeg arguments before the output name; null: the real clip itself
    bool aviRoad;
    bool emptyChunks;     // an AVI with dropped frames: its length counts them too
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

std::string materialFor(const VideoCase& c, const kvtest::TempDir& dir) {
    if (!c.make) return kvtest::mediaPath(c.file);
    std::string path = dir.file(c.file);
    std::string make = c.make;
    for (size_t at; (at = make.find("@media/")) != std::string::npos;) make.replace(at, 7, kvtest::mediaPath(""));
    mfx::ffmpeg(make + " '" + path + "'");
    return path;
}

// The frame the reader holds now, as top-first rows of 3 * width bytes.
std::string readerRows(const CMaterialReader& r) {
    const uint8_t* top;
    int stride, w, h;
    EXPECT_EQ(r.GetDibGeometry(&top, &stride, &w, &h), 0);
    std::string rows;
    for (int y = 0; y < h; ++y) rows.append(reinterpret_cast<const char*>(top + y * stride), 3 * w);
    return rows;
}

}  // namespace

class MaterialProbe : public ::testing::TestWithParam<VideoCase> {
protected:
    kvtest::TempDir dir;
};

TEST_P(MaterialProbe, AgreesWithFfprobe) {
    const VideoCase& c = GetParam();
    std::string path = materialFor(c, dir);
    MaterialVideoInfo info{};
    ASSERT_EQ(ProbeVideoFile(path, &info), 1) << GetMaterialSourceError();
    EXPECT_EQ(GetMaterialSourceError(), 0);
    int64_t decoded = mfx::countedFrames(path);
    if (c.emptyChunks) {
        EXPECT_LT(decoded, info.frameCount);
        EXPECT_EQ(std::to_string(info.frameCount), mfx::ffprobeValue(path, "-select_streams v:0 -show_entries stream=nb_frames"));
    } else {
        EXPECT_EQ(info.frameCount, static_cast<uint32_t>(decoded));
    }
    EXPECT_EQ(info.width, static_cast<uint32_t>(std::stoul(mfx::ffprobeValue(path, "-select_streams v:0 -show_entries stream=width"))));
    EXPECT_EQ(info.height, static_cast<uint32_t>(std::stoul(mfx::ffprobeValue(path, "-select_streams v:0 -show_entries stream=height"))));
    EXPECT_EQ(info.frameRate, mfx::rateTimes10000(path));
    EXPECT_EQ(CMaterialReader::IsAviVideo(path), c.aviRoad ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, MaterialProbe,
    ::testing::Values(
        VideoCase{"vtest", "vtest.avi", nullptr, true, false},
        VideoCase{"tree", "tree.avi", nullptr, true, true},
        VideoCase{"raw", "raw.avi", "-f lavfi -i testsrc2=size=66x48:rate=25 -frames:v 12 -c:v rawvideo -pix_fmt bgr24", true, false},
        VideoCase{"mjpeg", "mjpeg.avi", "-i @media/tree.avi -frames:v 30 -c:v mjpeg -q:v 3", true, true},
        VideoCase{"dv", "dv.avi", "-f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 10 -c:v dvvideo -pix_fmt yuv420p", true, false},
        VideoCase{"ntsc", "ntsc.avi", "-f lavfi -i testsrc2=size=64x48:rate=30000/1001 -frames:v 20 -c:v mpeg4 -g 6", true, false},
        VideoCase{"mp4", "clip.mp4", "-i @media/vtest.avi -frames:v 40 -c:v mpeg4 -g 12", false, false},
        VideoCase{"mpeg", "clip.mpg", "-i @media/tree.avi -frames:v 45 -c:v mpeg1video -b:v 800k -r 25 -f mpeg", false, false},
        VideoCase{"mkv", "clip.mkv", "-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 9 -c:v png -pix_fmt rgb24", false, false}),
    [](const ::testing::TestParamInfo<VideoCase>& i) { return std::string(i.param.name); });

TEST(MaterialReader, RawFramesEqualDecoderBottomUp) {
    kvtest::TempDir dir;
    // 24-bit frames become the current frame as they are; 8-, 16- and 32-bit
    // and grey frames are converted to 24 bits.
    for (const char* format : {"bgr24", "pal8", "rgb555le", "bgra", "gray"}) {
        std::string path = dir.file(std::string(format) + ".avi");
        // 66 pixels: rows of 198 bytes padded to 200 in the DIB.
        ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(66, 48, "25", 6) + " -c:v rawvideo -pix_fmt " + format + " '" + path + "'"));
        std::string want = mfx::bgrFrames(path, dir.path());
        size_t frameBytes = 66 * 48 * 3;
        ASSERT_EQ(want.size(), 6 * frameBytes);
        QWidget window;
        {
            // A first read far into the file.
            CMaterialReader r;
            ASSERT_EQ(r.OpenVideo(path, &window), 1) << format;
            r.SetPosition(4);
            ASSERT_EQ(r.GetVideoFrame(1, 6), 0);
            EXPECT_TRUE(readerRows(r) == want.substr(4 * frameBytes, frameBytes)) << format << " frame 4 first";
        }
        CMaterialReader r;
        ASSERT_EQ(r.OpenVideo(path, &window), 1) << format;
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(r.GetVideoFrame(1, 6), 0);
            const uint8_t* top;
            int stride, w, h;
            ASSERT_EQ(r.GetDibGeometry(&top, &stride, &w, &h), 0);
            EXPECT_EQ(stride, -200);
            EXPECT_EQ(w, 66);
            EXPECT_EQ(h, 48);
            // The top row is the last row in memory.
            EXPECT_EQ(top, r.currentFrame() + 40 + 47 * 200);
            EXPECT_TRUE(readerRows(r) == want.substr(i * frameBytes, frameBytes)) << format << " frame " << i;
        }
        // Back to the first frame after the last: the palette stays.
        r.SetPosition(0);
        ASSERT_EQ(r.GetVideoFrame(1, 6), 0);
        EXPECT_TRUE(readerRows(r) == want.substr(0, frameBytes)) << format << " again";
    }
}

TEST(MaterialReader, StepsPositionsAndLimit) {
    kvtest::TempDir dir;
    std::string path = dir.file("gop.avi");
    // Inter-coded with a key frame every 5 frames: random access decodes from the key frame.
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(64, 48, "25", 20) + " -c:v mpeg4 -g 5 -bf 0 -q:v 4 '" + path + "'"));
    QWidget window;
    std::vector<std::string> seq;
    {
        CMaterialReader r;
        ASSERT_EQ(r.OpenVideo(path, &window), 1);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(r.GetVideoFrame(1, 20), 0);
            seq.push_back(readerRows(r));
        }
        EXPECT_NE(seq[3], seq[4]);
    }
    CMaterialReader r;
    ASSERT_EQ(r.OpenVideo(path, &window), 1);
    struct Step { int64_t setPosition; int step; int64_t limit; int wantFrame; int64_t wantPosition; };
    const Step steps[] = {
        {-1, 1, 20, 0, 1}, {-1, 0, 20, 0, 1}, {-1, 1, 20, 1, 2},   // 1, 0, 1: p, p, p + 1
        {13, 1, 20, 13, 14}, {-1, 3, 20, 16, 17},                 // a skip of two frames
        {7, 1, 20, 7, 8},                                          // backwards: from the key frame at 5
        {19, 1, 20, 19, 20}, {-1, 1, 20, 19, 20},                  // at the limit: the last frame again
        {30, 1, 20, 19, 20}, {2, 1, 10, 2, 3}, {12, 1, 10, 9, 10},
    };
    for (const Step& s : steps) {
        if (s.setPosition >= 0) r.SetPosition(s.setPosition);
        ASSERT_EQ(r.GetVideoFrame(s.step, s.limit), 0);
        EXPECT_TRUE(readerRows(r) == seq[s.wantFrame]) << "want frame " << s.wantFrame;
        EXPECT_EQ(r.position(), s.wantPosition);
    }
    r.Rewind();
    EXPECT_EQ(r.position(), 0);
}

TEST(MaterialReader, DroppedChunksRepeatThePreviousPicture) {
    kvtest::TempDir dir;
    std::string path = dir.file("dropped.avi");
    // Frames 3 and 4 left out: the AVI writer puts empty chunks in their place.
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(32, 32, "25", 10) +
                            " -vf \"select='not(between(n\\,3\\,4))'\" -fps_mode passthrough -c:v rawvideo -pix_fmt bgr24 '" +
                            path + "'"));
    MaterialVideoInfo info{};
    ASSERT_EQ(CMaterialReader::GetAviVideoInfo(path, &info), 1);
    ASSERT_EQ(info.frameCount, 12u);  // ten pictures written, two chunks empty
    std::string want = mfx::bgrFrames(path, dir.path(), "-fps_mode passthrough");
    size_t fb = 32 * 32 * 3;
    ASSERT_EQ(want.size(), 10 * fb);
    QWidget window;
    CMaterialReader r;
    ASSERT_EQ(r.OpenVideo(path, &window), 1);
    const int shown[12] = {0, 1, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9};  // index into the decoded pictures
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(r.GetVideoFrame(1, 12), 0) << i;
        EXPECT_TRUE(readerRows(r) == want.substr(shown[i] * fb, fb)) << "frame " << i;
    }
    r.SetPosition(4);
    ASSERT_EQ(r.GetVideoFrame(1, 12), 0);
    EXPECT_TRUE(readerRows(r) == want.substr(2 * fb, fb));
}

TEST(MaterialReader, DvProbeAndInterleavedDvCountsAsVideo) {
    kvtest::TempDir dir;
    std::string dv = dir.file("dv.avi"), raw = dir.file("raw.avi");
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(720, 576, "25", 3) + " -c:v dvvideo -pix_fmt yuv420p '" + dv + "'"));
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(32, 32, "25", 3) + " -c:v rawvideo -pix_fmt bgr24 '" + raw + "'"));
    uint32_t w = 0, h = 0, rate = 0;
    EXPECT_EQ(CMaterialReader::ProbeDvAvi(dv, &w, &h, &rate), 1);
    EXPECT_EQ(w, 720u);
    EXPECT_EQ(h, 576u);
    EXPECT_EQ(rate, 250000u);
    EXPECT_EQ(CMaterialReader::ProbeDvAvi(dv, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(CMaterialReader::ProbeDvAvi(raw, &w, &h, &rate), 0);
    // The stream header's type turned into "iavs": a type-1 DV file.
    std::string bytes = kvtest::readWholeFile(dv);
    size_t at = bytes.find("strh");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at + 8, 8), "vidsdvsd");
    bytes.replace(at + 8, 4, "iavs");
    std::string iavs = dir.file("iavs.avi");
    kvtest::writeWholeFile(iavs, bytes);
    EXPECT_EQ(CMaterialReader::ProbeDvAvi(iavs, nullptr, nullptr, &rate), 1);
    MaterialVideoInfo info{};
    EXPECT_EQ(ProbeVideoFile(iavs, &info), 1);
    EXPECT_EQ(info.width, 720u);
    EXPECT_EQ(info.frameRate, 250000u);
}

TEST(MaterialReader, FailuresSetTheirCodes) {
    kvtest::TempDir dir;
    std::string wav = dir.file("s.wav"), text = dir.file("notes.avi"), cut = dir.file("cut.avi"),
                raw = dir.file("raw.avi");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=d=0.5 '" + wav + "'"));
    kvtest::writeWholeFile(text, "these are not pictures, just words in a file of text");
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(32, 32, "25", 3) + " -c:v rawvideo -pix_fmt bgr24 '" + raw + "'"));
    kvtest::writeWholeFile(cut, kvtest::readWholeFile(raw).substr(0, 100));
    struct Case { std::string path; int code; };
    const Case cases[] = {{dir.file("missing.avi"), 1}, {text, 8}, {wav, 1}, {cut, 1}};
    for (const Case& c : cases) {
        MaterialVideoInfo info{};
        CMaterialReader::SetLastError(0);
        EXPECT_EQ(CMaterialReader::GetAviVideoInfo(c.path, &info), 0) << c.path;
        EXPECT_EQ(CMaterialReader::GetLastError(), c.code) << c.path;
        QWidget window;
        CMaterialReader r;
        EXPECT_EQ(r.OpenVideo(c.path, &window), 0);
        EXPECT_NE(CMaterialReader::GetLastError(), 0);
        EXPECT_EQ(r.GetVideoFrame(1, 3), -1);
        EXPECT_EQ(r.GetDibGeometry(nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(CMaterialReader::GetLastError(), 11);
    }
    CMaterialReader r;
    EXPECT_EQ(r.OpenVideo(raw, nullptr), 0);
    EXPECT_EQ(CMaterialReader::GetLastError(), 11);
    EXPECT_EQ(r.StartAudio(), -1);
    uint32_t n = 7;
    int end = 0;
    EXPECT_EQ(r.ReadAudio(&n, &end), -1);
    EXPECT_EQ(n, 0u);
}
