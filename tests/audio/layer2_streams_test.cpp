// Every configuration of sampling rate, bit rate, mode, CRC and quality
// switch, encoded from a real clip and from a synthetic signal, read back by
// ffmpeg (CRC checks on) and mpg123, with the frame count and sizes the rates
// demand. Configurations that Layer II forbids are refused with their message.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include "audio/audio_coder.h"
#include "audio/checkers.h"
#include "audio/mp2_driver.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

const int kBitrates[] = {4, 6, 8, 10, 11, 14};   // 64, 96, 128, 192, 224, 384 kbit/s
const char* const kClips[] = {"loop_amen_full.flac", "ambi_piano.flac", "guit_harmonics.flac"};

struct StreamGroup {
    int samplingIndex;
    int mode;
};

std::string groupName(const testing::TestParamInfo<StreamGroup>& info) {
    static const char* fs[] = {"44k1", "48k", "32k"};
    static const char* modes[] = {"Stereo", "JointStereo", "Dual", "Mono"};
    return std::string(fs[info.param.samplingIndex]) + modes[info.param.mode];
}

// Checks one encoded stream against what its configuration demands.
void checkStream(const AudioCase& c, const std::string& path, const EncodeResult& r, size_t samples,
                 const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(r.rc, 0);
    int channels = channelsOf(c.mode);
    size_t expectedFrames = (samples / channels + kAudioSamplesPerFrame - 1) / kAudioSamplesPerFrame;
    ASSERT_EQ(r.frameBytes.size(), expectedFrames);
    std::string data = kvtest::readWholeFile(path);
    std::string error;
    std::vector<ParsedFrame> frames = parseFrames(data, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(frames.size(), expectedFrames);
    // Bytes per frame: 144 x bit rate / fs, and at 44.1 kHz one padding slot
    // on just enough frames that the stream keeps its bit rate.
    double exact = 144.0 * bitrateKbps(c.bitrateIndex) * 1000.0 / samplingHz(c.samplingIndex);
    int base = static_cast<int>(std::floor(exact));
    double total = 0.0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const ParsedFrame& f = frames[i];
        ASSERT_EQ(f.bytes, r.frameBytes[i]) << "frame " << i;
        ASSERT_EQ(f.bitrateIndex, c.bitrateIndex);
        ASSERT_EQ(f.samplingIndex, c.samplingIndex);
        ASSERT_EQ(f.protection, c.protection);
        if (c.samplingIndex != 0) {
            ASSERT_EQ(f.padding, 0) << "frame " << i;
        }
        ASSERT_EQ(f.bytes, base + f.padding) << "frame " << i;
        if (c.mode == 1) {
            ASSERT_TRUE(f.mode == 0 || f.mode == 1) << "frame " << i;
        } else {
            ASSERT_EQ(f.mode, c.mode) << "frame " << i;
        }
        total += f.bytes;
        ASSERT_LT(std::fabs(total - exact * static_cast<double>(i + 1)), 1.0) << "frame " << i;
    }
    EXPECT_EQ(ffmpegProblems(path), "");
    EXPECT_EQ(mpg123Problems(path), "");
}

class Layer2Streams : public testing::TestWithParam<StreamGroup> {};

TEST_P(Layer2Streams, EveryRateCrcAndQualityDecodes) {
    const StreamGroup g = GetParam();
    kvtest::TempDir tmp;
    int fs = samplingHz(g.samplingIndex);
    int channels = channelsOf(g.mode);
    std::vector<std::vector<int16_t>> clips;
    for (const char* name : kClips) {
        clips.push_back(decodeMedia(kvtest::mediaPath(name), fs, channels, 1.5, tmp.path()));
        ASSERT_GT(clips.back().size(), static_cast<size_t>(fs)) << name;
    }
    std::vector<std::vector<int16_t>> synthetic = {sine(997.0, fs, channels, 1.2), twoTones(fs, channels, 1.0),
                                                   noise(fs, channels, 1.0, 7u),
                                                   std::vector<int16_t>(static_cast<size_t>(fs) * channels, 0)};
    int n = 0;
    for (int bitrate : kBitrates)
        for (int protection = 0; protection <= 1; ++protection)
            for (int quality = 0; quality <= 1; ++quality, ++n) {
                AudioCase c{g.samplingIndex, bitrate, g.mode, protection, quality};
                EngineConfig cfg = audioConfig(c);
                cfg.audio_padding = n & 1;   // the padding slot follows the rate, not this switch
                std::string what = "bitrate " + std::to_string(bitrateKbps(bitrate)) + " crc " +
                                   std::to_string(protection == 0) + " quality " + std::to_string(quality);
                if (g.mode == 3 && bitrate >= 11) {
                    testing::internal::CaptureStdout();
                    EncodeResult r = encodePcm(cfg, clips[0], tmp.file("refused.mp2"));
                    std::string said = testing::internal::GetCapturedStdout();
                    EXPECT_EQ(r.rc, VELA_INVALID_VALUE) << what;
                    EXPECT_NE(said.find("ERROR in encode_init: For audio bitrate = " +
                                        std::to_string(bitrateKbps(bitrate)) + " kbps, mode must not be MONO\n"),
                              std::string::npos)
                        << said;
                    continue;
                }
                const std::vector<int16_t>& clip = clips[n % clips.size()];
                std::string path = tmp.file("clip.mp2");
                EncodeResult r = encodePcm(cfg, clip, path);
                checkStream(c, path, r, clip.size(), what + " clip " + kClips[n % clips.size()]);
                const std::vector<int16_t>& syn = synthetic[n % synthetic.size()];
                path = tmp.file("synthetic.mp2");
                r = encodePcm(cfg, syn, path);
                checkStream(c, path, r, syn.size(), what + " synthetic " + std::to_string(n % synthetic.size()));
            }
}

INSTANTIATE_TEST_SUITE_P(AllRates, Layer2Streams,
                         testing::Values(StreamGroup{0, 0}, StreamGroup{0, 1}, StreamGroup{0, 2}, StreamGroup{0, 3},
                                         StreamGroup{1, 0}, StreamGroup{1, 1}, StreamGroup{1, 2}, StreamGroup{1, 3},
                                         StreamGroup{2, 0}, StreamGroup{2, 1}, StreamGroup{2, 2}, StreamGroup{2, 3}),
                         groupName);

}  // namespace
