// Audio pages from the engine's own Layer II coder (with CRC) multiplexed
// with footage: the decoders read the streams and the frames come back as
// the coder wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "VelaMpeg.h"
#include "audio/audio_coder.h"
#include "mux/mux_support.h"

using namespace muxtest;

namespace {

// The coder's pages (frames only) for 16-bit PCM from the drum loop.
std::vector<Bytes> engineAudioPages(const kvtest::TempDir& dir, int samplingIndex, int bitrateIndex, int mode,
                                    double seconds) {
    static const int kFreq[3] = {44100, 48000, 32000};
    int channels = mode == 3 ? 1 : 2;
    std::string raw = dir.file("pcm.raw");
    std::string cmd = "ffmpeg -v error -y -stream_loop 3 -i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t " +
                      std::to_string(seconds) + " -ar " + std::to_string(kFreq[samplingIndex]) + " -ac " +
                      std::to_string(channels) + " -f s16le -c:a pcm_s16le '" + raw + "'";
    if (kvtest::runCommand(cmd) != 0) return {};
    std::string pcmBytes = kvtest::readWholeFile(raw);
    std::vector<int16_t> pcm(pcmBytes.size() / 2);
    std::memcpy(pcm.data(), pcmBytes.data(), pcm.size() * 2);

    EngineConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.audio_layer = 2;
    cfg.audio_error_protection = 0;  // with CRC
    cfg.audio_bitrate_index = bitrateIndex;
    cfg.audio_sampling_index = samplingIndex;
    cfg.audio_padding = 1;
    cfg.audio_mode_index = mode;
    cfg.audio_copyright = 1;
    cfg.audio_original = 1;
    std::vector<Bytes> pages;
    if (audioCoderSetup(&cfg) != 0) return {};
    size_t perFrame = static_cast<size_t>(kAudioSamplesPerFrame) * static_cast<size_t>(channels);
    std::vector<uint8_t> page(kMaxAudioFrameBytes + 8);
    for (size_t first = 0; first + perFrame <= pcm.size(); first += perFrame) {
        if (encodeAudioFrame(pcm.data() + first, page.data(), static_cast<int>(page.size())) != 0) break;
        int32_t bytes;
        std::memcpy(&bytes, page.data(), 4);
        pages.emplace_back(page.begin() + 4, page.begin() + 4 + bytes);
    }
    audioEncoderFree();
    return pages;
}

struct Case {
    const char* name;
    int standard, vcd, nullByte;
    int samplingIndex, bitrateIndex, mode;
    int frames = 0;  // frames kept (0: the whole sound), to place the audio stream's end
    int lastChunk = -1;  // bytes of the audio's last chunk those frames give (-1: any)
};

class EnginePages : public ::testing::TestWithParam<Case> {};

TEST_P(EnginePages, MultiplexedFramesComeBackAsCoded) {
    const Case& c = GetParam();
    kvtest::TempDir dir;
    VideoSpec vs;
    if (c.standard == 2) {
        vs.codec = "mpeg2video";
        vs.width = 720;
        vs.height = 576;
        vs.rate = "25";
        vs.kbps = 4000;
        vs.vbvBytes = 229376;
        vs.seconds = 2.0;
    }
    Bytes video = makeVideo(dir, vs);
    const double seconds = std::max(vs.seconds + 0.2, c.frames * 1152.0 / (c.samplingIndex == 1 ? 48000 : 44100) + 0.1);
    std::vector<Bytes> frames = engineAudioPages(dir, c.samplingIndex, c.bitrateIndex, c.mode, seconds);
    ASSERT_GT(frames.size(), 20u);
    if (c.frames > 0) {
        ASSERT_GE(frames.size(), static_cast<size_t>(c.frames));
        frames.resize(static_cast<size_t>(c.frames));
    }
    if (c.lastChunk >= 0) {
        const int P = 2299 - (c.vcd ? 20 : 0);
        int rest = static_cast<int>(join(frames).size());
        while (rest >= P + 2) rest -= P;
        ASSERT_EQ(rest, c.lastChunk);
    }
    ASSERT_EQ(frames[0][1], 0xFC);  // protected frames
    std::string out = dir.file("avseq.mpg");
    ASSERT_EQ(multiplex(c.standard, cutGops(video), frames, out, c.vcd, c.nullByte), 0);
    std::string log;
    EXPECT_EQ(ffmpegDecode(out, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(out, &log), 0) << log;
    Bytes file = readBytes(out);
    SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(extractStream(file, s, 0xC0), join(frames));
    if (c.standard == 1) {
        EXPECT_EQ(probeMismatch(out, s, c.vcd ? 20 : 0), "");
        StdReport std = checkStd(file, s);
        EXPECT_EQ(std.audioUnits, static_cast<int>(frames.size()));
        EXPECT_EQ(std.lateUnits, 0) << std.firstProblem;
        EXPECT_EQ(std.overflows, 0) << std.firstProblem;
    }
    if (c.vcd) {
        int rc = kvtest::runCommand("cd '" + dir.path() + "' && vcdimager -t vcd2 -c img.cue -b img.bin avseq.mpg", &log);
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
        EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        EXPECT_EQ(vcdRoundTrip(out), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Coder, EnginePages,
                         ::testing::Values(Case{"vcd_224_stereo", 1, 1, 1, 0, 11, 0},
                                           // last audio packets with spare room: the end code 4 bytes
                                           // before the pack's end, or a full-length packet
                                           Case{"vcd_224_end_code_after_packet", 1, 1, 1, 0, 11, 0, 81, 2271},
                                           Case{"vcd_224_full_last_packet", 1, 1, 1, 0, 11, 0, 296, 2277},
                                           Case{"system_224_end_code_after_packet", 1, 0, 0, 0, 11, 0, 198, 2285},
                                           Case{"system_224_full_last_packet", 1, 0, 0, 0, 11, 0, 22, 2297},
                                           Case{"system_128_mono_48k", 1, 0, 0, 1, 8, 3},
                                           Case{"program_192_joint_48k", 2, 0, 0, 1, 10, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
