// Quality against a peer encoder: a 997 Hz sine and the real clips, encoded
// by the engine and by twolame with psychoacoustic model 1 at the same rate
// and mode, decoded again by mpg123; the engine's SNR (after alignment) may
// trail twolame's by at most 3 dB.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include "audio/audio_coder.h"
#include "audio/mp2_driver.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

struct QualitySignal {
    const char* name;    // a clip of the media folder, or "sine"
    int samplingIndex;
};

std::string signalName(const testing::TestParamInfo<QualitySignal>& info) {
    std::string n = info.param.name;
    std::string out;
    for (char ch : n) {
        if (ch == '.') break;
        if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
    }
    static const char* fs[] = {"44k1", "48k", "32k"};
    return out + fs[info.param.samplingIndex];
}

class Layer2Quality : public testing::TestWithParam<QualitySignal> {};

TEST_P(Layer2Quality, SnrWithinThreeDecibelsOfThePeer) {
    const QualitySignal s = GetParam();
    kvtest::TempDir tmp;
    int fs = samplingHz(s.samplingIndex);
    struct Rate {
        int bitrateIndex, mode;
    };
    const Rate rates[] = {{8, 0}, {10, 0}, {14, 0}, {8, 1}, {10, 2}, {4, 3}, {8, 3}, {10, 3}};
    static const char kModeLetter[] = "sjdm";
    for (const Rate& rate : rates) {
        int channels = channelsOf(rate.mode);
        std::vector<int16_t> pcm = std::string(s.name) == "sine"
                                       ? sine(997.0, fs, channels, 2.0)
                                       : decodeMedia(kvtest::mediaPath(s.name), fs, channels, 2.0, tmp.path());
        ASSERT_GT(pcm.size(), static_cast<size_t>(fs));
        AudioCase c{s.samplingIndex, rate.bitrateIndex, rate.mode, 1, 0};
        ASSERT_EQ(encodePcm(audioConfig(c), pcm, tmp.file("engine.mp2")).rc, 0);
        writePcm(tmp.file("in.raw"), pcm);
        std::string cmd = "timeout 60 twolame --quiet -P 1 -r -s " + std::to_string(fs) + " -N " +
                          std::to_string(channels) + " -m " + kModeLetter[rate.mode] + " -b " +
                          std::to_string(bitrateKbps(rate.bitrateIndex)) + (s.samplingIndex == 0 ? " -d " : " ") +
                          tmp.file("in.raw") + " " + tmp.file("peer.mp2");
        ASSERT_EQ(kvtest::runCommand(cmd), 0) << cmd;
        int delay = 0, peerDelay = 0;
        double snr = alignedSnr(pcm, decodeStream(tmp.file("engine.mp2"), channels, tmp.path()), channels, &delay);
        double peer = alignedSnr(pcm, decodeStream(tmp.file("peer.mp2"), channels, tmp.path()), channels, &peerDelay);
        std::printf("SNR %-22s %2d kHz %3d kbit/s mode %c: engine %6.2f dB (delay %d), twolame -P 1 %6.2f dB (delay %d)\n",
                    s.name, fs / 1000, bitrateKbps(rate.bitrateIndex), kModeLetter[rate.mode], snr, delay, peer,
                    peerDelay);
        EXPECT_GE(snr, peer - 3.0) << s.name << " " << bitrateKbps(rate.bitrateIndex) << " kbit/s mode "
                                   << kModeLetter[rate.mode];
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Layer2Quality,
                         testing::Values(QualitySignal{"sine", 0}, QualitySignal{"sine", 1}, QualitySignal{"sine", 2},
                                         QualitySignal{"loop_amen_full.flac", 0}, QualitySignal{"ambi_piano.flac", 0},
                                         QualitySignal{"guit_harmonics.flac", 0}, QualitySignal{"ambi_piano.flac", 1},
                                         QualitySignal{"guit_harmonics.flac", 2}),
                         signalName);

}  // namespace
