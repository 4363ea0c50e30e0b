// Whole encode runs through the exports with the engine's own file inputs
// (numbered picture files with raw PCM, an uncompressed AVI file, the cinema
// conversion) and the real stages: the streams are read back by the real
// decoders and their picture counts checked against the plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "avi_fixture.h"
#include "frame/interface_state.h"
#include "run_helpers.h"
#include "support/testutil.h"

namespace {

using runtest::caller;

void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

// Picture start codes in an elementary video stream.
int pictureStartCodes(const std::string& s) {
    int n = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0) ++n;
    }
    return n;
}

// Frames ffmpeg decodes from a file's first stream of a kind ("v" or "a").
int decodedFrames(const std::string& path, const char* kind) {
    std::string out;
    kvtest::runCommand(std::string("ffprobe -v error -count_frames -select_streams ") + kind +
                           ":0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 '" + path + "' 2>/dev/null",
                       &out);
    return std::atoi(out.c_str());
}
int decodedPictures(const std::string& path) { return decodedFrames(path, "v"); }

void expectVideoDecodes(const std::string& path, bool system) {
    std::string log;
    EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + path + "' -f null - 2>&1", &log),
              0)
        << log;
    EXPECT_EQ(kvtest::runCommand(std::string("mpeg2dec ") + (system ? "-s " : "") + "-o null '" + path + "' 2>&1",
                                 &log),
              0)
        << log;
}

void expectAudioDecodes(const std::string& mp2) {
    std::string log;
    EXPECT_EQ(kvtest::runCommand("mpg123 -q -t '" + mp2 + "' 2>&1", &log), 0) << log;
    EXPECT_GT(kvtest::readWholeFile(mp2).size(), 0u);
}

// The luma planes of a raw gray file, w x h each.
std::vector<std::string> lumaPictures(const std::string& path, int w, int h) {
    const std::string raw = kvtest::readWholeFile(path);
    const size_t bytes = static_cast<size_t>(w) * h;
    std::vector<std::string> out;
    for (size_t off = 0; off + bytes <= raw.size(); off += bytes) out.push_back(raw.substr(off, bytes));
    return out;
}

double psnr(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

class DiskInputRunThreaded : public ::testing::Test {
protected:
    void SetUp() override { runtest::installCaller(); }
    void TearDown() override { runtest::removeCaller(); }
    int run(const EngineConfig& c) {
        caller().reset();
        EXPECT_EQ(VelaMpegSetConfig(&c), 0) << log();
        EXPECT_EQ(VelaMpegStartEncode(), 0) << log();
        EXPECT_TRUE(caller().waitEnd(120));
        EXPECT_TRUE(runtest::waitNotRunning(10));
        std::lock_guard<std::mutex> hold(caller().lock);
        return caller().endResults.empty() ? 999 : caller().endResults[0];
    }
    std::string log() const { return kvtest::readWholeFile(dir_.file("run.log")); }
    kvtest::TempDir dir_;
};

}  // namespace

// Numbered PPM files and a raw big-endian PCM file, once into elementary
// streams and once into an MPEG-1 system stream. The street footage moves
// in every frame (the tree clip's first frame would fill eleven files).
TEST_F(DiskInputRunThreaded, PpmFilesAndPcmEncodeToStreamsThatDecode) {
    const int kPictures = 30;
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + kvtest::mediaPath("vtest.avi") +
                                     "' -vf scale=352:240 -frames:v " + std::to_string(kPictures) +
                                     " -start_number 0 -f image2 '" + dir_.file("pic%03d.ppm") + "' 2>&1",
                                 &out),
              0)
        << out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + kvtest::mediaPath("ambi_piano.flac") +
                                     "' -t 0.7 -ac 2 -ar 44100 -f s16be '" + dir_.file("s.pcm") + "' 2>&1",
                                 &out),
              0)
        << out;
    for (const bool system : {false, true}) {
        SCOPED_TRACE(system ? "system stream" : "elementary streams");
        EngineConfig c = runtest::pushedConfig(dir_, !system, !system, kPictures);
        c.interface_module = 1;
        c.picture_width = 352;
        c.picture_height = 240;
        c.frame_rate_code = 4;
        c.input_file_number = kPictures;
        setName(c.video_input_file, dir_.file("pic%03d.ppm"));
        setName(c.audio_input_file, dir_.file("s.pcm"));
        if (system) setName(c.system_output_file, dir_.file("out.mpg"));
        ASSERT_EQ(run(c), 0) << log();
        EXPECT_NE(log().find("Number of pictures:         30"), std::string::npos) << log();
        if (system) {
            expectVideoDecodes(dir_.file("out.mpg"), true);
            EXPECT_EQ(decodedPictures(dir_.file("out.mpg")), kPictures);
            const std::string mp2 = dir_.file("out.mpg.mp2");
            ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + dir_.file("out.mpg") +
                                             "' -map 0:a -c copy -f mp2 '" + mp2 + "' 2>&1",
                                         &out),
                      0)
                << out;
            expectAudioDecodes(mp2);
        } else {
            expectVideoDecodes(dir_.file("out.m1v"), false);
            EXPECT_EQ(pictureStartCodes(kvtest::readWholeFile(dir_.file("out.m1v"))), kPictures);
            EXPECT_EQ(decodedPictures(dir_.file("out.m1v")), kPictures);
            expectAudioDecodes(dir_.file("out.mp2"));
        }
    }
}

// A 24-bit and a 32-bit bottom-up AVI file of four frames under a plan of
// ten pictures: the input loops over the file, the frames in their order.
TEST_F(DiskInputRunThreaded, ShortAviFileLoopsToThePlansPictureCount) {
    const int kPictures = 10;
    for (int bits : {24, 32}) {
        SCOPED_TRACE(bits);
        avitest::AviFixture f;
        f.width = 176;
        f.height = 144;
        f.bits = bits;
        f.frameCount = 4;
        kvtest::writeWholeFile(dir_.file("clip.avi"), f.build());
        EngineConfig c = runtest::pushedConfig(dir_, true, false, kPictures);
        c.interface_module = 6;
        setName(c.video_input_file, dir_.file("clip.avi"));
        ASSERT_EQ(run(c), 0) << log();
        expectVideoDecodes(dir_.file("out.m1v"), false);
        EXPECT_EQ(pictureStartCodes(kvtest::readWholeFile(dir_.file("out.m1v"))), kPictures);
        EXPECT_EQ(decodedPictures(dir_.file("out.m1v")), kPictures);
        // Picture k is closest to the file's frame k mod 4.
        std::string rgb;
        for (int k = 0; k < f.frameCount; ++k) {
            const std::vector<uint8_t> frame = avitest::testFrame(k, f.width, f.height);
            rgb.append(frame.begin(), frame.end());
        }
        kvtest::writeWholeFile(dir_.file("frames.rgb"), rgb);
        std::string out;
        ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s 176x144 -i '" +
                                         dir_.file("frames.rgb") + "' -f rawvideo -pix_fmt gray '" + dir_.file("frames.y") +
                                         "' 2>&1",
                                     &out),
                  0)
            << out;
        ASSERT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -y -i '" + dir_.file("out.m1v") +
                                         "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + dir_.file("coded.y") +
                                         "' 2>&1",
                                     &out),
                  0)
            << out;
        const std::vector<std::string> frames = lumaPictures(dir_.file("frames.y"), 176, 144);
        const std::vector<std::string> coded = lumaPictures(dir_.file("coded.y"), 176, 144);
        ASSERT_EQ(frames.size(), 4u);
        ASSERT_EQ(coded.size(), static_cast<size_t>(kPictures));
        for (size_t k = 0; k < coded.size(); ++k) {
            size_t nearest = 0;
            for (size_t j = 1; j < frames.size(); ++j) {
                if (psnr(coded[k], frames[j]) > psnr(coded[k], frames[nearest])) nearest = j;
            }
            EXPECT_EQ(nearest, k % 4) << "picture " << k << " at " << psnr(coded[k], frames[k % 4]) << " dB";
        }
    }
}

// Forty telecined pictures (30 fps from 24 fps footage) through the cinema
// conversion: thirty-two pictures at 23.976 per second. The footage's
// frames are taken as 24 fps film so that no two of them are alike and
// every woven picture of the telecine is a mix of two different frames. The configured
// picture count is the input's, the coded count four fifths of it.
TEST_F(DiskInputRunThreaded, TelecinedFilesGiveFourPicturesForEveryFive) {
    const int kFiles = 40;
    const int kPictures = kFiles / 5 * 4;
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -r 24000/1001 -i '" + kvtest::mediaPath("tree.avi") +
                                     "' -vf scale=352:240,fps=24000/1001,telecine -frames:v " + std::to_string(kFiles) +
                                     " -start_number 0 -f image2 '" + dir_.file("tc%03d.ppm") + "' 2>&1",
                                 &out),
              0)
        << out;
    EngineConfig c = runtest::pushedConfig(dir_, true, false, kFiles);
    c.interface_module = 1;
    c.grab_mode = 5;
    c.picture_width = 352;
    c.picture_height = 240;
    c.frame_rate_code = 1;
    c.input_file_number = kFiles;
    c.bitrate = 8000000;
    c.vbv_buffer_size = 1835008;
    c.vbv_buffer_low = c.vbv_buffer_size - 1;
    c.vbv_buffer_target = c.vbv_buffer_size - 1;
    c.vbv_buffer_start = c.vbv_buffer_target;
    setName(c.video_input_file, dir_.file("tc%03d.ppm"));
    ASSERT_EQ(run(c), 0) << log();
    expectVideoDecodes(dir_.file("out.m1v"), false);
    // Every decoded picture is one film frame, not a weave of two: close to
    // the nearest of the footage's frames before the telecine.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -r 24000/1001 -i '" + kvtest::mediaPath("tree.avi") +
                                     "' -vf scale=352:240,fps=24000/1001,format=rgb24 -frames:v " +
                                     std::to_string(kPictures + 4) + " -f rawvideo -pix_fmt gray '" +
                                     dir_.file("film.y") + "' 2>&1",
                                 &out),
              0)
        << out;
    ASSERT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -y -i '" + dir_.file("out.m1v") +
                                     "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + dir_.file("coded.y") + "' 2>&1",
                                 &out),
              0)
        << out;
    const std::vector<std::string> film = lumaPictures(dir_.file("film.y"), 352, 240);
    const std::vector<std::string> coded = lumaPictures(dir_.file("coded.y"), 352, 240);
    ASSERT_EQ(coded.size(), static_cast<size_t>(kPictures));
    for (size_t k = 0; k < coded.size(); ++k) {
        double best = 0;
        for (const std::string& f : film) best = std::max(best, psnr(coded[k], f));
        EXPECT_GE(best, 35.0) << "picture " << k;
    }
    EXPECT_EQ(pictureStartCodes(kvtest::readWholeFile(dir_.file("out.m1v"))), kPictures);
    EXPECT_EQ(decodedPictures(dir_.file("out.m1v")), kPictures) << log();
}

namespace {

// Telecined pictures (30 fps from 24 fps footage) as numbered PPM files of
// 176 x 144 in dir; "" or ffmpeg's complaint.
std::string telecinedFiles(const kvtest::TempDir& dir, int files) {
    std::string out;
    if (kvtest::runCommand("ffmpeg -nostdin -v error -y -r 24000/1001 -i '" + kvtest::mediaPath("tree.avi") +
                               "' -vf scale=176:144,fps=24000/1001,telecine -frames:v " + std::to_string(files) +
                               " -start_number 0 -f image2 '" + dir.file("tc%03d.ppm") + "' 2>&1",
                           &out) != 0)
        return out.empty() ? "ffmpeg failed" : out;
    return "";
}

EngineConfig cinemaConfig(const kvtest::TempDir& dir, int files, bool audio) {
    EngineConfig c = runtest::pushedConfig(dir, true, audio, files);
    c.interface_module = 1;
    c.grab_mode = 5;
    c.frame_rate_code = 1;
    c.input_file_number = files;
    setName(c.video_input_file, dir.file("tc%03d.ppm"));
    return c;
}

}  // namespace

// Eighty-five telecined files with their sound: the run codes 68 pictures,
// and the sound it codes lasts as long as they do (to within one audio
// frame); the log, the summary and the progress total count what is coded.
TEST_F(DiskInputRunThreaded, CinemaConversionWithSoundCodesAsMuchSoundAsPictures) {
    const int kFiles = 85, kPictures = 68;
    ASSERT_EQ(telecinedFiles(dir_, kFiles), "");
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + kvtest::mediaPath("loop_amen_full.flac") +
                                     "' -t 4 -ac 2 -ar 44100 -f s16be '" + dir_.file("s.pcm") + "' 2>&1",
                                 &out),
              0)
        << out;
    EngineConfig c = cinemaConfig(dir_, kFiles, true);
    setName(c.audio_input_file, dir_.file("s.pcm"));
    ASSERT_EQ(run(c), 0) << log();
    expectVideoDecodes(dir_.file("out.m1v"), false);
    expectAudioDecodes(dir_.file("out.mp2"));
    EXPECT_EQ(decodedPictures(dir_.file("out.m1v")), kPictures);
    const int frames = decodedFrames(dir_.file("out.mp2"), "a");
    const double frameSeconds = 1152.0 / 44100.0;
    const double pictureSeconds = kPictures / (24000.0 / 1001.0);
    EXPECT_NEAR(frames * frameSeconds, pictureSeconds, frameSeconds) << frames << " audio frames";
    // (The log file ends its lines with CR LF.)
    char line[64];
    std::snprintf(line, sizeof line, "Number of audio frames: %6d\r\n", frames);
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_NE(log().find("Number of pictures:         68\r\n"), std::string::npos) << log();
    EXPECT_NE(log().find("\tTotal number of pictures  =         68\r\n"), std::string::npos) << log();
    // The progress total at the engine's picture rate of the code, 23.976.
    EXPECT_NEAR(interfaceState().secondsTotal.load(), kPictures / 23.976, 1e-9);
}

// Runs shorter than a GOP phase once converted: four files give three
// pictures, one file one picture; both streams decode.
TEST_F(DiskInputRunThreaded, ShortTelecinedRunsCodeWhatTheyConvert) {
    ASSERT_EQ(telecinedFiles(dir_, 4), "");
    struct Case {
        int files, pictures;
    } cases[] = {{4, 3}, {1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.files);
        ASSERT_EQ(run(cinemaConfig(dir_, k.files, false)), 0) << log();
        EXPECT_EQ(log().find("too near"), std::string::npos) << log();
        expectVideoDecodes(dir_.file("out.m1v"), false);
        EXPECT_EQ(pictureStartCodes(kvtest::readWholeFile(dir_.file("out.m1v"))), k.pictures);
        EXPECT_EQ(decodedPictures(dir_.file("out.m1v")), k.pictures);
    }
}
