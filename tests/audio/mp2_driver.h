// Test-only driver of the Layer II coder: raw 16-bit PCM to an .mp2 file
// without a pipeline, and the helpers the audio tests share (configuration,
// signals, decoders, alignment and SNR).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "VelaMpeg.h"

namespace audiotest {

struct AudioCase {
    int samplingIndex;   // 0 44.1 kHz, 1 48 kHz, 2 32 kHz
    int bitrateIndex;    // 4, 6, 8, 10, 11, 14
    int mode;            // 0 stereo, 1 joint, 2 dual, 3 mono
    int protection;      // audio_error_protection: 0 CRC, 1 none
    int quality;         // audio_quality
};

int samplingHz(int samplingIndex);
int bitrateKbps(int bitrateIndex);
int channelsOf(int mode);
EngineConfig audioConfig(const AudioCase& c);

struct EncodeResult {
    int rc = 0;
    std::vector<int> frameBytes;   // byte count of every page written
};
// Encodes interleaved PCM (the last frame filled with silence) into path.
EncodeResult encodePcm(const EngineConfig& config, const std::vector<int16_t>& pcm, const std::string& path);

// Synthetic signals, interleaved.
std::vector<int16_t> sine(double hz, int fs, int channels, double seconds, double amplitude = 16000.0);
std::vector<int16_t> twoTones(int fs, int channels, double seconds);
std::vector<int16_t> noise(int fs, int channels, double seconds, unsigned seed);
// A media clip decoded with ffmpeg to 16-bit PCM at fs with the given
// channels, at most seconds long; empty on failure.
std::vector<int16_t> decodeMedia(const std::string& path, int fs, int channels, double seconds, const std::string& tmpDir);
// Decodes a stream with mpg123 to interleaved PCM.
std::vector<int16_t> decodeStream(const std::string& mp2, int channels, const std::string& tmpDir);
void writePcm(const std::string& path, const std::vector<int16_t>& pcm);

// The frames of a stream: each header's offset, size and fields.
struct ParsedFrame {
    long offset;
    int bytes;
    int bitrateIndex, samplingIndex, padding, mode, modeExtension, protection;
};
std::vector<ParsedFrame> parseFrames(const std::string& data, std::string* error);

// SNR in dB of decoded against the source after finding the delay (0..2000
// samples) that fits best; delay out.
double alignedSnr(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int channels, int* delay);

// SNR in dB of decoded (delayed by delay samples) against the source in each
// frequency band [edgesHz[b], edgesHz[b + 1]), from Hann-windowed 2048-point
// spectra of the source and of the error over the same span as alignedSnr.
std::vector<double> bandSnr(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int channels,
                            int delay, int fs, const std::vector<double>& edgesHz);

// The bands the quality comparisons report: below 5 kHz, 5-10, 10-15, 15-18
// and above 18 kHz.
extern const std::vector<double> kQualityBandEdgesHz;
extern const char* const kQualityBandNames[5];

// One clip coded by the engine and by twolame -P 1 at the same rate and mode,
// both decoded by mpg123: overall and per-band SNR of each (band SNR
// empty when a decode failed).
struct PeerComparison {
    bool ok = false;
    std::string error;
    double engine = 0.0, peer = 0.0;
    int engineDelay = 0, peerDelay = 0;
    std::vector<double> engineBands, peerBands;
};
PeerComparison compareWithPeer(const std::vector<int16_t>& pcm, int samplingIndex, int bitrateIndex, int mode,
                               const std::string& tmpDir);

}  // namespace audiotest
