// Quality against a peer encoder: a 997 Hz sine and the real clips, encoded
// by the engine and by twolame with psychoacoustic model 1 at the same rate
// and mode, decoded again by mpg123; the engine's SNR (after alignment) may
// trail twolame's by at most 3 dB. On wideband music at high rates, at 44.1
// and 48 kHz alike, the engine keeps up with twolame overall and band by band.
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
        PeerComparison r = compareWithPeer(pcm, s.samplingIndex, rate.bitrateIndex, rate.mode, tmp.path());
        ASSERT_TRUE(r.ok) << r.error;
        double snr = r.engine, peer = r.peer;
        std::printf("SNR %-22s %2d kHz %3d kbit/s mode %c: engine %6.2f dB (delay %d), twolame -P 1 %6.2f dB (delay %d)\n",
                    s.name, fs / 1000, bitrateKbps(rate.bitrateIndex), kModeLetter[rate.mode], snr, r.engineDelay,
                    peer, r.peerDelay);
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

// The drum loop has content up to 20 kHz. At 384 kbit/s stereo and 192 kbit/s
// mono the engine's SNR may trail twolame's by 0.5 dB overall and by 1 dB in
// any band (below 5 kHz, 5-10, 10-15, 15-18, above 18 kHz): a threshold in quiet
// that climbs above 16 kHz starves the top subbands and fails the two top bands.
struct WidebandCase {
    int samplingIndex, bitrateIndex, mode;
};

class Layer2WidebandQuality : public testing::TestWithParam<WidebandCase> {};

TEST_P(Layer2WidebandQuality, EveryBandKeepsUpWithThePeer) {
    const WidebandCase c = GetParam();
    kvtest::TempDir tmp;
    std::vector<int16_t> pcm = decodeMedia(kvtest::mediaPath("loop_amen_full.flac"), samplingHz(c.samplingIndex),
                                           channelsOf(c.mode), 4.0, tmp.path());
    ASSERT_GT(pcm.size(), static_cast<size_t>(3 * samplingHz(c.samplingIndex)));
    PeerComparison r = compareWithPeer(pcm, c.samplingIndex, c.bitrateIndex, c.mode, tmp.path());
    ASSERT_TRUE(r.ok) << r.error;
    std::printf("SNR %d Hz %d kbit/s: engine %.2f dB, twolame -P 1 %.2f dB\n", samplingHz(c.samplingIndex),
                bitrateKbps(c.bitrateIndex), r.engine, r.peer);
    EXPECT_GE(r.engine, r.peer - 0.5);
    for (size_t b = 0; b < r.engineBands.size(); ++b) {
        std::printf("  band %-6s engine %6.2f dB, twolame %6.2f dB\n", kQualityBandNames[b], r.engineBands[b],
                    r.peerBands[b]);
        EXPECT_GE(r.engineBands[b], r.peerBands[b] - 1.0) << "band " << kQualityBandNames[b];
    }
}

std::string widebandName(const testing::TestParamInfo<WidebandCase>& info) {
    static const char* fs[] = {"44k1", "48k", "32k"};
    return std::string(fs[info.param.samplingIndex]) + "_" + std::to_string(bitrateKbps(info.param.bitrateIndex)) +
           (info.param.mode == 3 ? "mono" : "stereo");
}

INSTANTIATE_TEST_SUITE_P(DrumLoop, Layer2WidebandQuality,
                         testing::Values(WidebandCase{0, 14, 0}, WidebandCase{0, 10, 3}, WidebandCase{1, 14, 0},
                                         WidebandCase{1, 10, 3}),
                         widebandName);

// Tonal material at 48 kHz: the piano chord in mono at 64 and 128 kbit/s, where
// the engine trailed twolame by 1 to 1.4 dB while it leads at 44.1 kHz. It may
// trail by at most 0.5 dB.
TEST(Layer2TonalQuality, PianoAt48kHzKeepsUpWithThePeer) {
    kvtest::TempDir tmp;
    std::vector<int16_t> pcm = decodeMedia(kvtest::mediaPath("ambi_piano.flac"), 48000, 1, 60.0, tmp.path());
    ASSERT_GT(pcm.size(), static_cast<size_t>(2 * 48000));
    for (int bitrateIndex : {4, 8}) {
        PeerComparison r = compareWithPeer(pcm, 1, bitrateIndex, 3, tmp.path());
        ASSERT_TRUE(r.ok) << r.error;
        std::printf("SNR piano 48 kHz %d kbit/s mono: engine %.2f dB, twolame -P 1 %.2f dB\n",
                    bitrateKbps(bitrateIndex), r.engine, r.peer);
        EXPECT_GE(r.engine, r.peer - 0.5) << bitrateKbps(bitrateIndex) << " kbit/s";
    }
}

}  // namespace
