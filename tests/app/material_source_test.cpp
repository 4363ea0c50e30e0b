#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VelaMpeg.h"
#include "core/material_source.h"
#include "material_fixtures.h"
#include "support/testutil.h"

namespace {

MaterialSourceSettings videoSettings(uint32_t w, uint32_t h, uint32_t rate, uint32_t first, uint32_t last) {
    MaterialSourceSettings s{};
    s.videoWanted = 1;
    s.startFrame = first;
    s.endFrame = last;
    s.outputWidth = w;
    s.outputHeight = h;
    s.outputFrameRate = rate;
    return s;
}

void withAudio(MaterialSourceSettings& s, uint32_t rate, uint32_t channelCode) {
    s.audioWanted = 1;
    s.sampleRate = rate;
    s.channelCode = channelCode;
}

// A pattern clip: raw 24-bit AVI (the AVI road) or PNG in Matroska (the other road).
std::string makeClip(const kvtest::TempDir& dir, const std::string& name, int w, int h, int frames, bool avi,
                     const std::string& rate = "25") {
    std::string path = dir.file(name + (avi ? ".avi" : ".mkv"));
    mfx::ffmpeg(mfx::pattern(w, h, rate, frames) +
                (avi ? " -c:v rawvideo -pix_fmt bgr24 '" : " -c:v png -pix_fmt rgb24 '") + path + "'");
    return path;
}

// The delivered frame as rows top first, checking the header on the way.
std::string delivered(CMaterialSource& src, int w, int h, bool topDown) {
    BitmapInfoHeader bih;
    std::memcpy(&bih, src.GetVideoBuffer(), sizeof bih);
    EXPECT_EQ(bih.biSize, 40u);
    EXPECT_EQ(bih.biWidth, w);
    EXPECT_EQ(bih.biHeight, topDown ? -h : h);
    EXPECT_EQ(bih.biBitCount, 24);
    const char* px = reinterpret_cast<const char*>(src.GetVideoBuffer() + 40);
    std::string rows;
    for (int y = 0; y < h; ++y) rows.append(px + 3 * w * (topDown ? y : h - 1 - y), 3 * w);
    return rows;
}

// The picture of an output canvas of w x h placed from the material frame
// (mw x mh, rows top first): material pixel (x, y) of the part left after
// cutting lands at (x + dx, y + dy); the rest is black.
std::string placed(const std::string& frame, int mw, int mh, int w, int h, int dx, int dy, int cutL = 0, int cutR = 0,
                   int cutT = 0, int cutB = 0) {
    std::string out(3 * w * h, '\0');
    for (int y = cutT; y < mh - cutB; ++y)
        for (int x = cutL; x < mw - cutR; ++x) {
            int ox = x + dx, oy = y + dy;
            if (ox < 0 || oy < 0 || ox >= w || oy >= h) continue;
            std::memcpy(&out[3 * (oy * w + ox)], &frame[3 * (y * mw + x)], 3);
        }
    return out;
}

struct Road {
    const char* name;
    bool avi;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

}  // namespace

class MaterialSourceRoad : public ::testing::TestWithParam<Road> {
protected:
    kvtest::TempDir dir;
    QWidget window;
};

TEST_P(MaterialSourceRoad, LosslessFramesEqualTheDecoder) {
    bool avi = GetParam().avi;
    std::string clip = makeClip(dir, "clip", 64, 48, 8, avi);
    std::string want = mfx::bgrFrames(clip, dir.path());
    size_t fb = 64 * 48 * 3;
    ASSERT_EQ(want.size(), 8 * fb);
    MaterialSourceSettings s = videoSettings(64, 48, 250000, 1, 8);
    CMaterialSource src;
    src.SetFiles(clip, "");
    src.SetSettings(&s);
    ASSERT_EQ(src.Open(&window), 0) << GetMaterialSourceError();
    EXPECT_EQ(src.videoOnAviRoad(), avi);
    EXPECT_FALSE(src.hasCanvasArray());
    EXPECT_FALSE(src.hasImageControl());
    EXPECT_EQ(src.GetFrameCount(), 8);
    ASSERT_EQ(src.Start(), 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(src.ReadNextFrame(), 1) << GetMaterialSourceError();
        EXPECT_TRUE(delivered(src, 64, 48, !avi) == want.substr(i * fb, fb)) << "frame " << i;
    }
    EXPECT_EQ(src.ReadNextFrame(), 0);
    EXPECT_EQ(GetMaterialSourceError(), 0);
    src.Stop();
    src.Close();
}

TEST_P(MaterialSourceRoad, CutAndBlackBorders) {
    bool avi = GetParam().avi;
    struct Case { int mw, mh; int cutL, cutR, cutT, cutB; int addL, addR, addT, addB; };
    const Case cases[] = {
        {80, 64, 8, 8, 4, 12, 0, 0, 0, 0},      // cut only
        {48, 32, 0, 0, 0, 0, 8, 8, 6, 10},      // borders only
        {80, 64, 20, 12, 16, 16, 8, 8, 8, 8},   // both
    };
    for (const Case& c : cases) {
        std::string clip = makeClip(dir, "p" + std::to_string(c.mw), c.mw, c.mh, 3, avi);
        std::string frames = mfx::bgrFrames(clip, dir.path());
        MaterialSourceSettings s = videoSettings(64, 48, 250000, 2, 3);
        s.croppingEnabled = 1;
        s.cutEnabled = c.cutL + c.cutR + c.cutT + c.cutB > 0;
        s.cutLeft = c.cutL, s.cutRight = c.cutR, s.cutTop = c.cutT, s.cutBottom = c.cutB;
        s.addBlackEnabled = c.addL + c.addR + c.addT + c.addB > 0;
        s.addLeft = c.addL, s.addRight = c.addR, s.addTop = c.addT, s.addBottom = c.addB;
        CMaterialSource src;
        src.SetFiles(clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_FALSE(src.hasCanvasArray());  // the canvas is the output size
        ASSERT_EQ(src.Start(), 0);
        size_t fb = 3 * c.mw * c.mh;
        for (int i = 1; i < 3; ++i) {
            ASSERT_EQ(src.ReadNextFrame(), 1);
            std::string want = placed(frames.substr(i * fb, fb), c.mw, c.mh, 64, 48, c.addL - c.cutL, c.addT - c.cutT,
                                      c.cutL, c.cutR, c.cutT, c.cutB);
            std::string got = delivered(src, 64, 48, !avi);
            size_t d = 0;
            while (d < got.size() && d < want.size() && got[d] == want[d]) ++d;
            EXPECT_TRUE(got == want) << c.mw << " cut " << c.cutL << " frame " << i << " first difference at pixel "
                                     << d / 3 % 64 << "," << d / 3 / 64;
        }
    }
}

TEST_P(MaterialSourceRoad, OddAndEvenFields) {
    bool avi = GetParam().avi;
    std::string clip = makeClip(dir, "tall", 64, 98, 2, avi);
    std::string frames = mfx::bgrFrames(clip, dir.path());
    size_t row = 64 * 3;
    struct Case { uint32_t mode; uint32_t legacy; int firstRow; };
    // Cut one row at the top and bottom: 96 canvas rows placed at an odd offset,
    // which the legacy crop mode answers by swapping the fields.
    const Case cases[] = {{1, 0, 1}, {2, 0, 2}, {1, 1, 2}, {2, 1, 1}};
    for (const Case& c : cases) {
        MaterialSourceSettings s = videoSettings(64, 48, 250000, 1, 1);
        s.croppingEnabled = s.cutEnabled = 1;
        s.cutTop = s.cutBottom = 1;
        s.interlaceMode = c.mode;
        s.legacyCropMode = c.legacy;
        s.resizeMode = 1;
        CMaterialSource src;
        src.SetFiles(clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_TRUE(src.hasCanvasArray());
        EXPECT_TRUE(src.hasImageControl());
        ASSERT_EQ(src.Start(), 0);
        ASSERT_EQ(src.ReadNextFrame(), 1) << GetMaterialSourceError();
        std::string want;
        for (int y = 0; y < 48; ++y) want += frames.substr((c.firstRow + 2 * y) * row, row);
        EXPECT_TRUE(delivered(src, 64, 48, !avi) == want) << "mode " << c.mode << " legacy " << c.legacy;
    }
}

TEST_P(MaterialSourceRoad, ResizeWithAndWithoutInterpolation) {
    bool avi = GetParam().avi;
    std::string clip = makeClip(dir, "big", 96, 72, 2, avi);
    for (uint32_t mode : {0u, 1u}) {
        std::string want = mfx::bgrFrames(clip, dir.path(),
                                          std::string("-vf scale=64:48:flags=") + (mode ? "neighbor" : "bicubic"));
        MaterialSourceSettings s = videoSettings(64, 48, 250000, 1, 2);
        s.resizeMode = mode;
        CMaterialSource src;
        src.SetFiles(clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_TRUE(src.hasCanvasArray());
        ASSERT_EQ(src.Start(), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(src.ReadNextFrame(), 1);
            EXPECT_TRUE(delivered(src, 64, 48, !avi) == want.substr(i * 64 * 48 * 3, 64 * 48 * 3)) << "mode " << mode;
        }
    }
}

TEST_P(MaterialSourceRoad, StartFrameAndRateMapping) {
    bool avi = GetParam().avi;
    std::string clip = makeClip(dir, "count", 32, 32, 50, avi);
    std::string frames = mfx::bgrFrames(clip, dir.path());
    size_t fb = 32 * 32 * 3;
    ASSERT_EQ(frames.size(), 50 * fb);
    // 25 fps material from frame 11 to 50 at 29.97 fps, "Time": output frame n
    // shows material frame 10 + n * 250000 / 299700.
    MaterialSourceSettings s = videoSettings(32, 32, 299700, 11, 50);
    CMaterialSource src;
    src.SetFiles(clip, "");
    src.SetSettings(&s);
    ASSERT_EQ(src.Open(&window), 0);
    int count = static_cast<int>(40 * 29.97 / 25);
    EXPECT_EQ(src.GetFrameCount(), count);
    ASSERT_EQ(src.Start(), 0);
    for (int n = 0; n < count; ++n) {
        ASSERT_EQ(src.ReadNextFrame(), 1) << n;
        int m = 10 + static_cast<int>(static_cast<uint64_t>(n) * 250000 / 299700);
        ASSERT_TRUE(delivered(src, 32, 32, !avi) == frames.substr(m * fb, fb)) << "output frame " << n;
    }
    EXPECT_EQ(src.ReadNextFrame(), 0);
}

TEST_P(MaterialSourceRoad, SoundSeekAndPadding) {
    bool avi = GetParam().avi;
    std::string clip = makeClip(dir, "v", 32, 32, 50, avi);
    std::string sound = dir.file(avi ? "a.wav" : "a.flac");
    ASSERT_TRUE(mfx::ffmpeg("-i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t 1.5 -ar 44100 -ac 2 '" + sound + "'"));
    std::string pcm = mfx::pcm16(sound, dir.path());
    // From frame 6: 5 frames at 25 fps are 0.2 s, 8820 samples, into the sound.
    MaterialSourceSettings s = videoSettings(32, 32, 250000, 6, 50);
    withAudio(s, 44100, 4);
    CMaterialSource src;
    src.SetFiles(clip, sound);
    src.SetSettings(&s);
    ASSERT_EQ(src.Open(&window), 0);
    EXPECT_EQ(src.audioOnAviRoad(), avi);
    EXPECT_EQ(src.GetAudioBlockSize(), 176400u);
    EXPECT_EQ(src.lastAudioBlock(), 1);          // 45 frames: 1.8 s
    EXPECT_EQ(src.lastMaterialAudioBlock(), 1);  // 1.5 s of sound
    EXPECT_EQ(src.AudioBytesForFrames(30), 35280u);
    ASSERT_EQ(src.Start(), 0);
    uint32_t n = 0;
    int last = 0, pad = 0;
    ASSERT_EQ(src.ReadAudio(&n, &last, &pad), 1);
    EXPECT_EQ(n, 176400u);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pad, 0);
    EXPECT_EQ(std::memcmp(src.GetAudioBuffer(), pcm.data() + 8820 * 4, 176400), 0);
    ASSERT_EQ(src.ReadAudio(&n, &last, &pad), 1);
    EXPECT_EQ(n, pcm.size() - 8820 * 4 - 176400);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(std::memcmp(src.GetAudioBuffer(), pcm.data() + 8820 * 4 + 176400, n), 0);
    EXPECT_EQ(src.ReadAudio(&n, &last, &pad), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(src.ReadNextFrame(), 1);
    std::string frames = mfx::bgrFrames(clip, dir.path());
    EXPECT_TRUE(delivered(src, 32, 32, !avi) == frames.substr(5 * 32 * 32 * 3, 32 * 32 * 3));
}

INSTANTIATE_TEST_SUITE_P(Roads, MaterialSourceRoad, ::testing::Values(Road{"avi", true}, Road{"stream", false}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

TEST(MaterialSource, FrameRangeTable) {
    kvtest::TempDir dir;
    QWidget window;
    std::string clip = makeClip(dir, "r", 32, 32, 50, true);
    std::string pictures = mfx::bgrFrames(clip, dir.path());
    size_t fb = 32 * 32 * 3;
    struct Case { uint32_t rate; uint32_t sync; int frames; int end; int step; bool mapped; };
    const Case cases[] = {
        {299700, 0, 59, 58, 1, true},    // "Time": trunc(50 * 29.97 / 25)
        {299700, 1, 50, 49, 1, false},   // "Frame": one per material frame
        {250000, 0, 50, 49, 1, false},   // same rate
        {100000, 1, 50, 148, 3, false},  // 10 fps, "Frame": N = 149 frames of 29.97
        {150000, 0, 30, 58, 2, true},    // 15 fps, "Time": N = 59
    };
    for (const Case& c : cases) {
        MaterialSourceSettings s = videoSettings(32, 32, c.rate, 1, 50);
        s.synchronisation = c.sync;
        CMaterialSource src;
        src.SetFiles(clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_EQ(src.GetFrameCount(), c.frames) << c.rate << "/" << c.sync;
        EXPECT_EQ(src.GetEndFrame(), c.end) << c.rate << "/" << c.sync;
        EXPECT_EQ(src.GetFrameStep(), c.step);
        EXPECT_EQ(src.GetStartFrame(), 0);
        ASSERT_EQ(src.Start(), 0);
        int got = 0;
        while (got < 1000 && src.ReadNextFrame() == 1) {
            // Output frame n shows material frame n * Fm / Fo when mapped, else frame n;
            // at 10 and 15 fps the last picture comes once more.
            int n = std::min(got, c.frames - 1);
            int m = c.mapped ? static_cast<int>(static_cast<uint64_t>(n) * 250000 / c.rate) : n;
            EXPECT_TRUE(delivered(src, 32, 32, false) == pictures.substr(m * fb, fb)) << c.rate << " frame " << got;
            ++got;
        }
        EXPECT_EQ(got, c.frames + (c.step > 1 ? 1 : 0));
    }
}

TEST(MaterialSource, AudioOnlyAndShortSound) {
    kvtest::TempDir dir;
    QWidget window;
    std::string sound = dir.file("long.wav"), shortSound = dir.file("short.wav");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=f=440:d=10.5 -ar 32000 -ac 1 '" + sound + "'"));
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=f=440:d=0.5 -ar 48000 -ac 2 '" + shortSound + "'"));
    std::string pcm = mfx::pcm16(sound, dir.path());
    {
        MaterialSourceSettings s{};
        withAudio(s, 32000, 0);
        CMaterialSource src;
        src.SetFiles("", sound);
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_EQ(src.GetEndFrame(), 314);
        EXPECT_EQ(src.lastAudioBlock(), 10);
        ASSERT_EQ(src.Start(), 0);
        std::string all;
        for (int k = 0; k < 11; ++k) {
            uint32_t n = 0;
            int last = 0, pad = 0;
            ASSERT_EQ(src.ReadAudio(&n, &last, &pad), 1) << k;
            EXPECT_EQ(last, k == 10 ? 1 : 0);
            EXPECT_EQ(pad, 0);
            all.append(reinterpret_cast<const char*>(src.GetAudioBuffer()), n);
        }
        uint32_t n = 9;
        int last = 9, pad = 9;
        EXPECT_EQ(src.ReadAudio(&n, &last, &pad), 0);
        EXPECT_EQ(n + last + pad, 0u);
        EXPECT_TRUE(all == pcm);
    }
    {
        // Two seconds of pictures, half a second of sound: the second block is silent padding.
        std::string clip = makeClip(dir, "v", 32, 32, 50, true);
        MaterialSourceSettings s = videoSettings(32, 32, 250000, 1, 50);
        withAudio(s, 48000, 4);
        CMaterialSource src;
        src.SetFiles(clip, shortSound);
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        ASSERT_EQ(src.Start(), 0);
        uint32_t n;
        int last, pad;
        ASSERT_EQ(src.ReadAudio(&n, &last, &pad), 1);
        EXPECT_EQ(n, 96000u);
        EXPECT_EQ(pad, 0);
        ASSERT_EQ(src.ReadAudio(&n, &last, &pad), 1);
        EXPECT_EQ(n, 192000u);
        EXPECT_EQ(pad, 1);
        EXPECT_EQ(last, 1);
        std::vector<uint8_t> zero(192000, 0);
        EXPECT_EQ(std::memcmp(src.GetAudioBuffer(), zero.data(), zero.size()), 0);
        EXPECT_EQ(src.ReadAudio(&n, &last, &pad), 0);
    }
}

TEST(MaterialSource, OpenFailures) {
    kvtest::TempDir dir;
    QWidget window;
    std::string clip = makeClip(dir, "v", 32, 32, 3, true);
    MaterialSourceSettings s = videoSettings(32, 32, 250000, 1, 3);
    CMaterialSource src;
    src.SetFiles(clip, "");
    src.SetSettings(&s);
    EXPECT_EQ(src.Open(nullptr), 1006);
    EXPECT_EQ(GetMaterialSourceError(), 11);
    src.SetFiles(dir.file("missing.avi"), "");
    EXPECT_EQ(src.Open(&window), 19);
    EXPECT_EQ(GetMaterialSourceError(), 1);
    // A cut that leaves no picture.
    MaterialSourceSettings bad = s;
    bad.croppingEnabled = bad.cutEnabled = 1;
    bad.cutLeft = 20;
    bad.cutRight = 20;
    src.SetFiles(clip, "");
    src.SetSettings(&bad);
    EXPECT_EQ(src.Open(&window), 1001);
    EXPECT_EQ(GetMaterialSourceError(), 8);
    withAudio(s, 44100, 4);
    src.SetFiles(clip, dir.file("none.wav"));
    src.SetSettings(&s);
    EXPECT_EQ(src.Open(&window), 19);
    EXPECT_EQ(GetMaterialSourceError(), 1);
    EXPECT_EQ(StreamFramesFromDuration(100000000, 300000), 300);
}

TEST(MaterialSource, RealClipsEqualTheDecoder) {
    kvtest::TempDir dir;
    QWidget window;
    std::string mpg = dir.file("c.mpg"), mp4 = dir.file("c.mp4");
    ASSERT_TRUE(mfx::ffmpeg("-i '" + kvtest::mediaPath("vtest.avi") + "' -frames:v 10 -r 25 -c:v mpeg1video -f mpeg '" + mpg + "'"));
    ASSERT_TRUE(mfx::ffmpeg("-i '" + kvtest::mediaPath("tree.avi") + "' -frames:v 20 -r 15 -c:v mpeg4 -g 8 '" + mp4 + "'"));
    struct Case { std::string clip; int w, h, frames; bool avi; };
    const Case cases[] = {
        {kvtest::mediaPath("vtest.avi"), 768, 576, 6, true},
        {kvtest::mediaPath("tree.avi"), 320, 240, 20, true},
        {mpg, 768, 576, 6, false},
        {mp4, 320, 240, 12, false},
    };
    for (const Case& c : cases) {
        std::string want = mfx::bgrFrames(c.clip, dir.path(), "-fps_mode passthrough -frames:v " + std::to_string(c.frames));
        size_t fb = static_cast<size_t>(c.w) * c.h * 3;
        // tree.avi has empty chunks: frame n shows the last picture whose time is at or before n.
        std::string pts;
        kvtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + c.clip + "' 2>/dev/null", &pts);
        std::vector<int> times;
        for (size_t at = 0; at < pts.size();) {
            size_t nl = pts.find('\n', at);
            if (nl == std::string::npos) nl = pts.size();
            if (nl > at && std::isdigit(static_cast<unsigned char>(pts[at])))
                times.push_back(std::stoi(pts.substr(at, nl - at)));
            at = nl + 1;
        }
        if (!c.avi) for (size_t k = 0; k < times.size(); ++k) times[k] = static_cast<int>(k);
        MaterialVideoInfo vi{};
        ASSERT_EQ(ProbeVideoFile(c.clip, &vi), 1);
        MaterialSourceSettings s = videoSettings(c.w, c.h, vi.frameRate, 1, c.frames);
        CMaterialSource src;
        src.SetFiles(c.clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0);
        EXPECT_EQ(src.videoOnAviRoad(), c.avi);
        ASSERT_EQ(src.Start(), 0);
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_EQ(src.ReadNextFrame(), 1);
            size_t k = 0;
            while (k + 1 < times.size() && times[k + 1] <= i) ++k;
            ASSERT_LE((k + 1) * fb, want.size());
            EXPECT_TRUE(delivered(src, c.w, c.h, !c.avi) == want.substr(k * fb, fb)) << c.clip << " frame " << i;
        }
    }
}

TEST(MaterialSource, PicturesFollowTheirColourMatrixAndRange) {
    // Colour bars stored losslessly in each tagged form: the media road's
    // pictures lie within 2 levels of ffmpeg's own conversion of them.
    kvtest::TempDir dir;
    QWidget window;
    const std::string bars = "-f lavfi -i smptebars=size=320x240:rate=25 -frames:v 2 ";
    struct Case { const char* name; std::string made; };
    const Case cases[] = {
        {"bt709 limited", "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 "
                          "-color_range tv -c:v ffv1"},
        {"bt709 full", "-vf scale=out_color_matrix=bt709:out_range=pc,format=yuv420p -colorspace bt709 "
                       "-color_range pc -c:v ffv1"},
        {"bt601 full", "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuv420p -colorspace bt470bg "
                       "-color_range pc -c:v ffv1"},
        {"bt601 full, j format", "-vf scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p -c:v ffv1"},
        {"untagged", "-vf format=yuv420p -c:v ffv1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir.file("bars.mkv");
        ASSERT_TRUE(mfx::ffmpeg(bars + c.made + " '" + clip + "'"));
        const std::string want = mfx::bgrFrames(clip, dir.path(), "-frames:v 1");
        ASSERT_EQ(want.size(), 320u * 240 * 3);
        MaterialSourceSettings s = videoSettings(320, 240, 250000, 1, 2);
        CMaterialSource src;
        src.SetFiles(clip, "");
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0) << GetMaterialSourceError();
        ASSERT_EQ(src.Start(), 0);
        ASSERT_EQ(src.ReadNextFrame(), 1);
        const std::string got = delivered(src, 320, 240, true);
        int worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const int d = std::abs(static_cast<unsigned char>(got[i]) - static_cast<unsigned char>(want[i]));
            if (d > worst) worst = d, at = i;
        }
        EXPECT_LE(worst, 2) << "at pixel " << at / 3 << " channel " << at % 3;
        src.Close();
    }
}

TEST(MaterialSource, PicturesAfterAGapShowAtTheirTime) {
    // 2 s of 25 fps pictures, a gap of 2 s, 1 s more; 5 s of sound beside
    // them. Read at 25 fps the pictures keep their times: the last one
    // before the gap stands through it, the first after it comes at 4 s,
    // and the run covers the five seconds of the sound.
    kvtest::TempDir dir;
    QWidget window;
    // Each picture's red level tells its number.
    const std::string gap = "-f lavfi -i color=c=gray:size=64x48:rate=25:duration=3 -f lavfi -i sine=d=5 -map 0:v "
                            "-map 1:a -vf \"format=rgb24,geq=r='3*N':g='128':b='4*X',setpts='if(gte(N,50),PTS+2/TB,PTS)'\" "
                            "-fps_mode passthrough ";
    const struct { const char* name; std::string made; } cases[] = {
        {"gap.mkv", gap + "-c:v png -pix_fmt rgb24 -c:a flac"},
        {"gap.mp4", gap + "-c:v mpeg4 -q:v 4 -c:a aac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir.file(c.name);
        ASSERT_TRUE(mfx::ffmpeg(c.made + " '" + clip + "'"));
        const std::string pictures = mfx::bgrFrames(clip, dir.path(), "-map 0:v -fps_mode passthrough");
        const size_t fb = 64 * 48 * 3;
        ASSERT_EQ(pictures.size(), 75 * fb);
        MaterialVideoInfo vi{};
        ASSERT_EQ(ProbeVideoFile(clip, &vi), 1);
        EXPECT_EQ(vi.frameRate, 250000u);
        EXPECT_EQ(vi.frameCount, 125u);
        MaterialSourceSettings s = videoSettings(64, 48, 250000, 1, vi.frameCount);
        withAudio(s, 44100, 0);
        CMaterialSource src;
        src.SetFiles(clip, clip);
        src.SetSettings(&s);
        ASSERT_EQ(src.Open(&window), 0) << GetMaterialSourceError();
        EXPECT_EQ(src.lastAudioBlock(), 4);   // five seconds of sound for five of pictures
        ASSERT_EQ(src.Start(), 0);
        std::vector<int> shown;
        for (int n = 0; n < static_cast<int>(vi.frameCount); ++n) {
            ASSERT_EQ(src.ReadNextFrame(), 1) << n;
            const std::string got = delivered(src, 64, 48, true);
            // The nearest of the pictures.
            int k = -1;
            long best = 0;
            for (int i = 0; i < 75; ++i) {
                long d = 0;
                for (size_t b = 0; b < fb; ++b)
                    d += std::abs(static_cast<unsigned char>(got[b]) - static_cast<unsigned char>(pictures[i * fb + b]));
                if (k < 0 || d < best) k = i, best = d;
            }
            shown.push_back(k);
        }
        EXPECT_EQ(shown[10], 10);
        EXPECT_EQ(shown[49], 49);
        EXPECT_EQ(shown[75], 49);   // in the gap
        const auto after = std::find(shown.begin(), shown.end(), 50);
        ASSERT_NE(after, shown.end());
        EXPECT_LE(std::abs(static_cast<int>(after - shown.begin()) - 100), 1);   // at 4 s, within a picture
        EXPECT_EQ(shown.back(), 74);
        src.Close();
    }
}

TEST(MaterialSource, TruncatedAviRepeatsItsLastPicture) {
    kvtest::TempDir dir;
    QWidget window;
    std::string clip = makeClip(dir, "full", 32, 32, 10, true);
    std::string frames = mfx::bgrFrames(clip, dir.path());
    std::string bytes = kvtest::readWholeFile(clip);
    // Keep the headers and the first four frame chunks.
    size_t movi = bytes.find("movi");
    ASSERT_NE(movi, std::string::npos);
    std::string cut = dir.file("cut.avi");
    kvtest::writeWholeFile(cut, bytes.substr(0, movi + 4 + 4 * (8 + 3072) + 100));
    MaterialSourceSettings s = videoSettings(32, 32, 250000, 1, 10);
    CMaterialSource src;
    src.SetFiles(cut, "");
    src.SetSettings(&s);
    ASSERT_EQ(src.Open(&window), 0);
    EXPECT_EQ(src.GetFrameCount(), 10);
    ASSERT_EQ(src.Start(), 0);
    size_t fb = 32 * 32 * 3;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(src.ReadNextFrame(), 1) << i;
        EXPECT_EQ(GetMaterialSourceError(), 0);
        EXPECT_TRUE(delivered(src, 32, 32, false) == frames.substr(std::min(i, 3) * fb, fb)) << "frame " << i;
    }
    EXPECT_EQ(src.ReadNextFrame(), 0);
}

// The encode dialog opens and starts the source on its own thread and reads
// it on its worker, one after the other.
TEST(MaterialSourceThreaded, OpenedHereReadOnAWorker) {
    kvtest::TempDir dir;
    QWidget window;
    std::string clip = makeClip(dir, "v", 32, 32, 25, true);
    std::string sound = dir.file("a.wav");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=d=1.5 -ar 32000 -ac 1 '" + sound + "'"));
    MaterialSourceSettings s = videoSettings(32, 32, 250000, 1, 25);
    withAudio(s, 32000, 4);
    CMaterialSource src;
    src.SetFiles(clip, sound);
    src.SetSettings(&s);
    ASSERT_EQ(src.Open(&window), 0);
    ASSERT_EQ(src.Start(), 0);
    int frames = 0, blocks = 0, error = -1;
    std::thread worker([&] {
        uint32_t n;
        int last, pad;
        while (frames < 100 && src.ReadNextFrame() == 1) ++frames;
        while (blocks < 100 && src.ReadAudio(&n, &last, &pad) == 1) ++blocks;
        error = GetMaterialSourceError();
    });
    worker.join();
    EXPECT_EQ(frames, 25);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(error, 0);
    src.Stop();
    src.Close();
}
