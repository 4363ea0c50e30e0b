// The engine's own file inputs code exactly what a caller pushing the same
// pictures and sound codes: numbered PPM files (as ffmpeg writes them) and
// the engine's YUV files with a raw big-endian PCM file shorter than the run
// (interface module 1), against the same frames as bottom-up bitmaps and the
// same sound, repeated, pushed through the exports (interface module 7).
// With one configuration the coder sees the same pictures and samples, so
// the streams must be byte for byte the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "frame/config.h"
#include "input_harness.h"
#include "run_helpers.h"
#include "support/exports_run.h"
#include "support/testutil.h"

namespace {

constexpr int kWidth = 176, kHeight = 144, kPictures = 9;

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The pixels of a binary PPM file written by ffmpeg (three header lines).
std::vector<uint8_t> ppmPixels(const std::string& ppm) {
    size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line) {
        at = ppm.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return {};
    return {ppm.begin() + static_cast<std::ptrdiff_t>(at), ppm.end()};
}

// An engine YUV file of the planes the run's conversion makes of the pixels.
std::string yuvFile(const std::vector<uint8_t>& rgb, const EngineConfig& run) {
    const EngineConfig saved = *liveConfig();
    *liveConfig() = run;  // the conversion's gains are the run's
    const inputtest::Planes p = inputtest::convertRgbPicture(rgb, kWidth, kHeight);
    *liveConfig() = saved;
    std::string s = be32(0x1234abcd) + be32(kWidth) + be32(kHeight);
    for (int plane = 0; plane < 2; ++plane) s += be32(kWidth / 2) + be32(kHeight);
    s.append(p.y.begin(), p.y.end());
    s.append(p.u.begin(), p.u.end());
    s.append(p.v.begin(), p.v.end());
    return s;
}

// The same pixels as a caller pushes them: a bitmap header, then the rows
// bottom-up in blue, green, red order.
std::string bitmapOf(const std::vector<uint8_t>& rgb) {
    std::string s = kvrun::bitmapHeader(kWidth, kHeight);
    for (int r = kHeight - 1; r >= 0; --r) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* px = &rgb[(static_cast<size_t>(r) * kWidth + x) * 3];
            s += static_cast<char>(px[2]);
            s += static_cast<char>(px[1]);
            s += static_cast<char>(px[0]);
        }
    }
    return s;
}

int run(const EngineConfig& c, const kvrun::Feed& feed) {
    EXPECT_EQ(VelaMpegSetConfig(&c), 0);
    return kvrun::runPushed(kvrun::Exports{}, feed, 120);
}

}  // namespace

TEST(DiskInputSameAsPushedThreaded, PpmAndYuvFilesCodeAsThePushedPictures) {
    kvtest::TempDir dir;
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + kvtest::mediaPath("vtest.avi") + "' -vf scale=" +
                                     std::to_string(kWidth) + ":" + std::to_string(kHeight) + " -frames:v " +
                                     std::to_string(kPictures) + " -start_number 0 -f image2 '" +
                                     dir.file("p%02d.ppm") + "' 2>&1",
                                 &out),
              0)
        << out;
    // A tenth of a second of sound for a run of 0.36 s: the file repeats.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + kvtest::mediaPath("loop_amen_full.flac") +
                                     "' -t 0.1 -ac 2 -ar 44100 -f s16be '" + dir.file("s.pcm") + "' 2>&1",
                                 &out),
              0)
        << out;
    const std::string be = kvtest::readWholeFile(dir.file("s.pcm"));
    ASSERT_EQ(be.size(), 4410u * 4);
    ASSERT_NE(be, std::string(be.size(), '\0'));

    EngineConfig c = runtest::pushedConfig(dir, true, true, kPictures);
    // Gains other than 100, so that a path which left them out would show.
    c.color_gain_red = 110;
    c.color_gain_green = 92;
    c.color_gain_blue = 104;

    // The frames of the PPM files as bitmaps and as engine YUV files.
    std::vector<std::string> bitmaps;
    for (int i = 0; i < kPictures; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%02d.ppm", i);
        const std::vector<uint8_t> rgb = ppmPixels(kvtest::readWholeFile(dir.file(name)));
        ASSERT_EQ(rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3) << name;
        bitmaps.push_back(bitmapOf(rgb));
        std::snprintf(name, sizeof name, "y%02d.yuv", i);
        kvtest::writeWholeFile(dir.file(name), yuvFile(rgb, c));
    }

    // Pushed: the bitmaps, and the sound repeated in the machine's order in
    // blocks of one second.
    std::string le(44100 * 4, '\0');
    for (size_t i = 0; i < le.size(); i += 2) {
        le[i] = be[(i + 1) % be.size()];
        le[i + 1] = be[i % be.size()];
    }
    kvrun::Feed pushed;
    pushed.pictures = &bitmaps;
    pushed.pcm = le.data();
    pushed.pcmBytes = le.size();
    pushed.blockBytes = le.size();
    kvrun::setName(c.video_output_file, dir.file("pushed.m1v"));
    kvrun::setName(c.audio_output_file, dir.file("pushed.mp2"));
    ASSERT_EQ(run(c, pushed), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const std::string video = kvtest::readWholeFile(dir.file("pushed.m1v"));
    const std::string audio = kvtest::readWholeFile(dir.file("pushed.mp2"));
    ASSERT_GT(video.size(), 1000u);
    ASSERT_GT(audio.size(), 1000u);

    const struct {
        const char* pattern;
        const char* out;
    } files[] = {{"p%02d.ppm", "ppm"}, {"y%02d.yuv", "yuv"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.out);
        EngineConfig d = c;
        d.interface_module = 1;
        d.input_file_number = kPictures;
        kvrun::setName(d.video_input_file, dir.file(f.pattern));
        kvrun::setName(d.audio_input_file, dir.file("s.pcm"));
        kvrun::setName(d.video_output_file, dir.file(std::string(f.out) + ".m1v"));
        kvrun::setName(d.audio_output_file, dir.file(std::string(f.out) + ".mp2"));
        ASSERT_EQ(run(d, kvrun::Feed{}), 0) << kvtest::readWholeFile(dir.file("run.log"));
        const std::string v = kvtest::readWholeFile(dir.file(std::string(f.out) + ".m1v"));
        const std::string a = kvtest::readWholeFile(dir.file(std::string(f.out) + ".mp2"));
        EXPECT_TRUE(v == video) << v.size() << " bytes of video against " << video.size() << " pushed";
        EXPECT_TRUE(a == audio) << a.size() << " bytes of audio against " << audio.size() << " pushed";
    }
    EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + dir.file("pushed.m1v") +
                                     "' -f null - 2>&1",
                                 &out),
              0)
        << out;
}
