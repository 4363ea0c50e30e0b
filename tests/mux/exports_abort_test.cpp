// Runs ended by the caller's abort through the exports, with pictures of real
// footage and one-second PCM blocks of real sound pushed as a caller pushes
// them: every request ends its run with -1, whenever it comes, and every
// stream the run wrote ends at its last whole picture and audio frame, so
// that the decoders read it to its end without a message. The same process
// then runs again to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VelaMpeg.h"
#include "mux/mux_support.h"
#include "support/exports_run.h"
#include "support/testutil.h"

using namespace muxtest;

namespace {

constexpr int kWidth = 176, kHeight = 144;
constexpr int kRatePictures = 25;  // frame_rate_code 3
constexpr int kRunPictures = 1000;
constexpr int kSamplingHz = 44100;
constexpr int kSecondBytes = kSamplingHz * 2 * 2;  // 16-bit stereo

// Footage and sound for every run of the process: the pictures of a whole
// run and its seconds of sound.
struct Material {
    std::vector<std::string> pictures;
    std::string pcm;
};

const Material& material() {
    static const Material m = [] {
        kvtest::TempDir dir;
        Material r;
        r.pictures = kvrun::loadBitmaps("vtest.avi", kWidth, kHeight, kRunPictures, dir.path(), "25");
        r.pcm = kvrun::loadPcm("loop_amen_full.flac", kSamplingHz, 2, kRunPictures / kRatePictures, dir.path());
        return r;
    }();
    return m;
}

// What a run writes.
enum class Outputs { kVideo, kAudio, kSystem, kProgram };

const char* outputsName(Outputs o) {
    switch (o) {
        case Outputs::kVideo: return "video";
        case Outputs::kAudio: return "audio";
        case Outputs::kSystem: return "system";
        case Outputs::kProgram: return "program";
    }
    return "";
}

bool writesVideo(Outputs o) { return o != Outputs::kAudio; }
bool writesAudio(Outputs o) { return o != Outputs::kVideo; }
bool writesSystem(Outputs o) { return o == Outputs::kSystem || o == Outputs::kProgram; }

// A pushed run of the given pictures; a system run also names both
// elementary streams, which hold what the coders handed over.
void configure(Outputs o, int pictures, const kvtest::TempDir& dir) {
    const int standard = o == Outputs::kProgram ? 2 : 1;
    EngineConfig c{};
    ASSERT_EQ(VelaMpegGetDefaultConfig(&c, standard), 0);
    c.interface_module = 7;
    c.mpeg_standard = standard;
    if (standard == 2) c.aspect_ratio_code = 2;
    c.vbv_buffer_size = 327680;
    c.vbv_buffer_low = c.vbv_buffer_size - 1;
    c.vbv_buffer_target = c.vbv_buffer_size - 1;
    c.vbv_buffer_start = c.vbv_buffer_target;
    c.picture_width = kWidth;
    c.picture_height = kHeight;
    c.frame_rate_code = 3;
    c.total_pictures = pictures;
    c.bitrate = 600000;
    c.audio_sampling_index = 0;
    c.audio_bitrate_index = 8;  // 128 kbit/s
    c.audio_mode_index = 0;
    if (writesVideo(o)) kvrun::setName(c.video_output_file, dir.file("run.mpv"));
    if (writesAudio(o)) kvrun::setName(c.audio_output_file, dir.file("run.mp2"));
    if (writesSystem(o)) kvrun::setName(c.system_output_file, dir.file("run.mpg"));
    kvrun::setName(c.log_file, dir.file("run.log"));
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
}

kvrun::Feed feedOf(int pictures, int seconds) {
    const Material& m = material();
    kvrun::Feed f;
    f.pictures = &m.pictures;
    f.pictureCount = pictures;
    f.pcm = m.pcm.data();
    f.pcmBytes = std::min(m.pcm.size(), static_cast<size_t>(seconds) * kSecondBytes);
    f.blockBytes = kSecondBytes;
    return f;
}

int pictureStarts(const Bytes& es) {
    int n = 0;
    for (size_t i = 0; i + 4 <= es.size(); ++i) n += es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0;
    return n;
}

// The end of a run's log, where its result is told.
std::string logEnd(const kvtest::TempDir& dir) {
    const std::string log = kvtest::readWholeFile(dir.file("run.log"));
    return log.size() > 800 ? log.substr(log.size() - 800) : log;
}

int lineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Everything an ended run wrote is whole: the video stream ends with the
// sequence end code after its last whole picture, the audio stream is
// whole frames, the system or program stream holds both as the coders
// wrote them (the audio up to a frame the run had not multiplexed yet) in
// whole packets with its end code; each reads cleanly to its end. The
// pictures of the run's video stream.
int checkWhole(Outputs o, const kvtest::TempDir& dir) {
    std::string log;
    int pictures = 0;
    Bytes video;
    if (writesVideo(o)) {
        video = readBytes(dir.file("run.mpv"));
        EXPECT_GE(video.size(), 4u);
        if (video.size() >= 4) {
            EXPECT_TRUE(Bytes(video.end() - 4, video.end()) == (Bytes{0, 0, 1, 0xB7}));
        }
        pictures = pictureStarts(video);
        if (pictures > 0) {
            EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + dir.file("run.mpv") +
                                             "' -f null - 2>&1",
                                         &log),
                      0)
                << log;
            EXPECT_EQ(log, "");
            EXPECT_EQ(lineCount(mpeg2decMd5(dir.file("run.mpv"), false)), pictures);
        }
    }
    std::string audio;
    if (writesAudio(o)) {
        audio = kvtest::readWholeFile(dir.file("run.mp2"));
        const AudioFrames walked = walkAudioFrames(audio);
        EXPECT_GE(walked.frames, 0);
        EXPECT_EQ(walked.bytes, audio.size());
        if (!audio.empty()) {
            EXPECT_EQ(kvtest::runCommand("mpg123 -q -t --resync-limit 0 '" + dir.file("run.mp2") + "' 2>&1", &log), 0)
                << log;
            EXPECT_EQ(log, "");
        }
        // ffmpeg looks for a second frame before it takes a file as audio.
        if (walked.frames >= 2) {
            EXPECT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -i '" +
                                             dir.file("run.mp2") + "' -f null - 2>&1",
                                         &log),
                      0)
                << log;
            EXPECT_EQ(log, "");
        }
    }
    if (!writesSystem(o)) return pictures;
    const std::string path = dir.file("run.mpg");
    const Bytes file = readBytes(path);
    // The stream starts with the first GOP that reached the multiplexer.
    EXPECT_EQ(file.empty(), pictures == 0) << file.size() << " bytes, " << pictures << " pictures";
    if (file.empty()) return pictures;
    EXPECT_EQ(ffmpegDecode(path, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(path, &log), 0) << log;
    EXPECT_EQ(lineCount(mpeg2decMd5(path, true)), pictures);
    const SystemStream s = parseSystemStream(file);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.endCodeLast);
    EXPECT_EQ(s.endCodes, 1);
    Bytes inStream = extractStream(file, s, 0xE0);
    // The end rule may leave zero bytes after the sequence end code.
    EXPECT_GE(inStream.size(), video.size());
    if (inStream.size() >= video.size()) {
        EXPECT_EQ(std::count(inStream.begin() + static_cast<long>(video.size()), inStream.end(), 0),
                  static_cast<long>(inStream.size() - video.size()));
        inStream.resize(video.size());
        EXPECT_TRUE(inStream == video) << inStream.size() << " video bytes";
    }
    const Bytes sound = extractStream(file, s, 0xC0);
    const std::string soundText(sound.begin(), sound.end());
    const AudioFrames walked = walkAudioFrames(soundText);
    EXPECT_GE(walked.frames, 0);
    EXPECT_EQ(walked.bytes, sound.size());
    EXPECT_TRUE(audio.compare(0, soundText.size(), soundText) == 0) << sound.size() << " of " << audio.size();
    const StdReport std = checkStd(file, s);
    EXPECT_EQ(std.lateUnits + std.overflows, 0) << std.firstProblem;
    return pictures;
}

// The abort exports in turn: the stop of an active run, then the flag.
int sendAbort(int run) { return run % 2 == 0 ? VelaMpegStopEncode() : VelaMpegSetAbortFlag(); }

// ---- aborts at moments of a whole run ----

struct Moment {
    const char* name;
    int pictures;  // taken from the caller when the abort is sent; 0: as soon as the run is active
};

class ExportsAbort : public ::testing::TestWithParam<Moment> {};

TEST_P(ExportsAbort, AbortAtAnyMomentEndsTheRunWithWholeStreamsAndTheNextRunCompletes) {
    const Moment& k = GetParam();
    ASSERT_EQ(static_cast<int>(material().pictures.size()), kRunPictures);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        kvtest::TempDir dir;
        configure(Outputs::kSystem, kRunPictures, dir);
        kvrun::Feed feed = feedOf(kRunPictures, kRunPictures / kRatePictures);
        int sent = 99;
        feed.onPictures = [&](int taken) {
            if (taken != k.pictures) return;
            // The run is active from the moment its start sets the running flag.
            while (VelaMpegRunning() != 0) std::this_thread::yield();
            sent = sendAbort(run);
        };
        EXPECT_EQ(kvrun::runPushed(kvrun::Exports{}, feed, 120), VELA_ABORTED) << logEnd(dir);
        EXPECT_EQ(sent, 0);
        const int pictures = checkWhole(Outputs::kSystem, dir);
        EXPECT_LT(pictures, kRunPictures);
        if (k.pictures >= 500) {
            EXPECT_GT(pictures, 0);
        }
    }
    // The library runs again to the end.
    kvtest::TempDir dir;
    configure(Outputs::kSystem, 50, dir);
    EXPECT_EQ(kvrun::runPushed(kvrun::Exports{}, feedOf(50, 2), 120), 0) << logEnd(dir);
    EXPECT_EQ(checkWhole(Outputs::kSystem, dir), 50);
}

INSTANTIATE_TEST_SUITE_P(Moments, ExportsAbort,
                         ::testing::Values(Moment{"at_start", 0}, Moment{"picture_1", 1}, Moment{"picture_4", 4},
                                           Moment{"picture_12", 12}, Moment{"picture_30", 30},
                                           Moment{"picture_60", 60}, Moment{"picture_120", 120},
                                           Moment{"picture_220", 220}, Moment{"picture_380", 380},
                                           Moment{"picture_560", 560}, Moment{"picture_760", 760},
                                           Moment{"picture_960", 960}),
                         [](const ::testing::TestParamInfo<Moment>& i) { return std::string(i.param.name); });

// ---- an abort right after the start returns, for each kind of output ----

// What the stop sent right after the start returned, and how much the run
// had written by then (GOPs, or audio frames for a sound-only run).
int g_sent = 99;
int g_writtenAtStop = 0;
Outputs g_outputs = Outputs::kVideo;

class ExportsAbortThreaded : public ::testing::TestWithParam<Outputs> {};

TEST_P(ExportsAbortThreaded, AbortRightAfterTheStartReturnsEndsTheRun) {
    const Outputs o = GetParam();
    kvtest::TempDir dir;
    configure(o, kRunPictures, dir);
    // The caller has handed over part of the material when the start
    // returns; the run waits for the rest.
    kvrun::Feed feed = feedOf(writesVideo(o) ? 100 : 0, 4);
    if (!writesVideo(o)) feed.pictures = nullptr;
    if (!writesAudio(o)) feed.pcm = nullptr;
    g_sent = 99;
    g_outputs = o;
    kvrun::Exports e;
    e.startEncode = [] {
        const int rc = VelaMpegStartEncode();
        if (rc == 0) {
            g_writtenAtStop = g_outputs == Outputs::kVideo   ? VelaMpegGetCurrentVideoGOP()
                              : g_outputs == Outputs::kAudio ? VelaMpegGetCurrentAudioFrame()
                                                             : VelaMpegGetCurrentSystemGOP();
            g_sent = VelaMpegStopEncode();
        }
        return rc;
    };
    EXPECT_EQ(kvrun::runPushed(e, feed, 120), VELA_ABORTED) << logEnd(dir);
    EXPECT_EQ(g_sent, 0);
    const int pictures = checkWhole(o, dir);
    // The streams keep what was written before the abort (on a slow machine
    // the start's wait may end before the first GOP is out).
    if (g_writtenAtStop == 0) return;
    if (writesVideo(o)) {
        EXPECT_GT(pictures, 0);
    } else {
        EXPECT_GT(kvtest::readWholeFile(dir.file("run.mp2")).size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ExportsAbortThreaded,
                         ::testing::Values(Outputs::kVideo, Outputs::kAudio, Outputs::kSystem, Outputs::kProgram),
                         [](const ::testing::TestParamInfo<Outputs>& i) { return std::string(outputsName(i.param)); });

}  // namespace
