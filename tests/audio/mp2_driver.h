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

}  // namespace audiotest
