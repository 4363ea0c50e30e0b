// Prints the table of Layer II quality against the peer encoder: every clip
// of the test media and a mix of them, every rate from 64 to 384 kbit/s in
// every mode, at 44.1 and 48 kHz. Each row gives the engine's SNR and
// twolame -P 1's (after alignment, both decoded by mpg123), the engine's lead
// at each rate and how the 48 kHz lead compares with the 44.1 kHz one; from
// 256 kbit/s up the bands above 15 kHz at 48 kHz follow. A row is marked
// "LOW" when the 48 kHz lead trails the 44.1 kHz lead by more than 0.5 dB
// while the engine is below the peer, or a band above 15 kHz is more than 1 dB
// under the peer's.
//   kv_layer2_table [clip ...]     (clips: loop_amen_full ambi_piano guit_harmonics mix)
#include <cstdio>
#include <string>
#include <vector>
#include "audio/mp2_driver.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

const char* const kClips[] = {"loop_amen_full", "ambi_piano", "guit_harmonics"};

std::vector<int16_t> clipPcm(const std::string& clip, int fs, int channels, const std::string& tmp) {
    std::vector<int16_t> pcm;
    for (const char* name : kClips)
        if (clip == "mix" || clip == name) {
            std::vector<int16_t> part = decodeMedia(kvtest::mediaPath(std::string(name) + ".flac"), fs, channels, 60.0, tmp);
            pcm.insert(pcm.end(), part.begin(), part.end());
        }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) clips.emplace_back(argv[i]);
    if (clips.empty()) clips = {"loop_amen_full", "ambi_piano", "guit_harmonics", "mix"};
    kvtest::TempDir tmp;
    static const char kModeLetter[] = "sjdm";
    int low = 0;
    std::printf("%-15s %4s %s | %-23s | %-23s | %6s | bands above 15 kHz at 48 kHz\n", "clip", "kbit", "m",
                "44.1 kHz: engine twolame lead", "48 kHz: engine twolame lead", "48-44");
    for (const std::string& clip : clips) {
        std::vector<int16_t> pcm[2][2];   // [sampling index][channels - 1]
        for (int s = 0; s < 2; ++s)
            for (int channels = 1; channels <= 2; ++channels)
                pcm[s][channels - 1] = clipPcm(clip, samplingHz(s), channels, tmp.path());
        for (int mode = 0; mode < 4; ++mode)
            for (int bi = 4; bi <= 14; ++bi) {
                bool mono = mode == 3;
                if ((bi == 5 && !mono) || (bi >= 11 && mono)) continue;
                PeerComparison at[2];
                for (int s = 0; s < 2; ++s) {
                    at[s] = compareWithPeer(pcm[s][channelsOf(mode) - 1], s, bi, mode, tmp.path());
                    if (!at[s].ok) {
                        std::printf("%s %d kbit/s mode %c at %d Hz: %s\n", clip.c_str(), bitrateKbps(bi),
                                    kModeLetter[mode], samplingHz(s), at[s].error.c_str());
                        return 1;
                    }
                }
                double lead44 = at[0].engine - at[0].peer, lead48 = at[1].engine - at[1].peer;
                bool bad = lead48 < 0.0 && lead48 < lead44 - 0.5;
                std::string bands;
                if (bi >= 12)
                    for (int b = 3; b < 5; ++b) {
                        char text[64];
                        std::snprintf(text, sizeof text, " %s %5.2f/%5.2f", kQualityBandNames[b], at[1].engineBands[b],
                                      at[1].peerBands[b]);
                        bands += text;
                        if (at[1].engineBands[b] < at[1].peerBands[b] - 1.0) bad = true;
                    }
                low += bad ? 1 : 0;
                std::printf("%-15s %4d %c | %6.2f %6.2f %+6.2f dB | %6.2f %6.2f %+6.2f dB | %+6.2f |%s%s\n",
                            clip.c_str(), bitrateKbps(bi), kModeLetter[mode], at[0].engine, at[0].peer, lead44,
                            at[1].engine, at[1].peer, lead48, lead48 - lead44, bands.c_str(), bad ? "  LOW" : "");
                std::fflush(stdout);
            }
    }
    std::printf("%d row(s) marked LOW\n", low);
    return low == 0 ? 0 : 2;
}
