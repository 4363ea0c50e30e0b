#include "audio/mp2_driver.h"

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <fstream>
#include <random>
#include "audio/audio_coder.h"
#include "support/testutil.h"

namespace audiotest {

int samplingHz(int samplingIndex) { return samplingIndex == 0 ? 44100 : samplingIndex == 1 ? 48000 : 32000; }

int bitrateKbps(int bitrateIndex) {
    static const int k[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    return bitrateIndex >= 0 && bitrateIndex < 15 ? k[bitrateIndex] : 0;
}

int channelsOf(int mode) { return mode == 3 ? 1 : 2; }

EngineConfig audioConfig(const AudioCase& c) {
    EngineConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.audio_layer = 2;
    cfg.audio_error_protection = c.protection;
    cfg.audio_bitrate_index = c.bitrateIndex;
    cfg.audio_sampling_index = c.samplingIndex;
    cfg.audio_padding = 1;
    cfg.audio_mode_index = c.mode;
    cfg.audio_mode_extension = 0;
    cfg.audio_copyright = 1;
    cfg.audio_original = 1;
    cfg.audio_emphasis_index = 0;
    cfg.audio_quality = c.quality;
    cfg.audio_upsample = 0;
    return cfg;
}

EncodeResult encodePcm(const EngineConfig& config, const std::vector<int16_t>& pcm, const std::string& path) {
    EncodeResult result;
    int channels = channelsOf(config.audio_mode_index);
    result.rc = audioCoderSetup(&config);
    if (result.rc != 0) {
        audioEncoderFree();
        return result;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    size_t perFrame = static_cast<size_t>(kAudioSamplesPerFrame) * channels;
    size_t frames = (pcm.size() + perFrame - 1) / perFrame;
    std::vector<int16_t> frame(perFrame);
    std::vector<uint8_t> page(kMaxAudioFrameBytes + 8);
    for (size_t n = 0; n < frames; ++n) {
        size_t first = n * perFrame;
        size_t count = std::min(perFrame, pcm.size() - first);
        std::fill(frame.begin(), frame.end(), 0);
        std::copy(pcm.begin() + static_cast<long>(first), pcm.begin() + static_cast<long>(first + count), frame.begin());
        result.rc = encodeAudioFrame(frame.data(), page.data(), static_cast<int>(page.size()));
        if (result.rc != 0) break;
        int32_t bytes;
        std::memcpy(&bytes, page.data(), 4);
        result.frameBytes.push_back(bytes);
        out.write(reinterpret_cast<const char*>(page.data() + 4), bytes);
    }
    audioEncoderFree();
    return result;
}

std::vector<int16_t> sine(double hz, int fs, int channels, double seconds, double amplitude) {
    size_t n = static_cast<size_t>(seconds * fs);
    std::vector<int16_t> pcm(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch)
            pcm[i * channels + ch] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / fs)));
    return pcm;
}

std::vector<int16_t> twoTones(int fs, int channels, double seconds) {
    size_t n = static_cast<size_t>(seconds * fs);
    std::vector<int16_t> pcm(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch) {
            double t = static_cast<double>(i) / fs;
            double v = 9000.0 * std::sin(2.0 * M_PI * (ch == 0 ? 440.0 : 660.0) * t) +
                       4000.0 * std::sin(2.0 * M_PI * 5300.0 * t);
            pcm[i * channels + ch] = static_cast<int16_t>(std::lround(v));
        }
    return pcm;
}

std::vector<int16_t> noise(int fs, int channels, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-12000, 12000);
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * fs) * channels);
    for (auto& s : pcm) s = static_cast<int16_t>(d(rng));
    return pcm;
}

static std::vector<int16_t> readPcm(const std::string& path) {
    std::string data = kvtest::readWholeFile(path);
    std::vector<int16_t> pcm(data.size() / 2);
    std::memcpy(pcm.data(), data.data(), pcm.size() * 2);
    return pcm;
}

void writePcm(const std::string& path, const std::vector<int16_t>& pcm) {
    kvtest::writeWholeFile(path, std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2));
}

std::vector<int16_t> decodeMedia(const std::string& path, int fs, int channels, double seconds, const std::string& tmpDir) {
    std::string out = tmpDir + "/media.raw";
    std::string cmd = "ffmpeg -v error -y -i '" + path + "' -t " + std::to_string(seconds) + " -ar " +
                      std::to_string(fs) + " -ac " + std::to_string(channels) + " -f s16le -acodec pcm_s16le '" + out + "'";
    if (kvtest::runCommand(cmd) != 0) return {};
    return readPcm(out);
}

std::vector<int16_t> decodeStream(const std::string& mp2, int channels, const std::string& tmpDir) {
    std::string out = tmpDir + "/decoded.raw";
    std::string cmd = "mpg123 -q -e s16 " + std::string(channels == 1 ? "-m " : "") + "-s '" + mp2 + "' > '" + out + "'";
    if (kvtest::runCommand(cmd) != 0) return {};
    return readPcm(out);
}

std::vector<ParsedFrame> parseFrames(const std::string& data, std::string* error) {
    static const int kFs[3] = {44100, 48000, 32000};
    std::vector<ParsedFrame> frames;
    long pos = 0, size = static_cast<long>(data.size());
    while (pos < size) {
        if (pos + 4 > size) {
            *error = "truncated header at " + std::to_string(pos);
            return frames;
        }
        const auto* b = reinterpret_cast<const uint8_t*>(data.data() + pos);
        if (b[0] != 0xFF || (b[1] & 0xFE) != 0xFC) {
            *error = "no Layer II sync at " + std::to_string(pos);
            return frames;
        }
        ParsedFrame f;
        f.offset = pos;
        f.protection = b[1] & 1;
        f.bitrateIndex = b[2] >> 4;
        f.samplingIndex = (b[2] >> 2) & 3;
        f.padding = (b[2] >> 1) & 1;
        f.mode = b[3] >> 6;
        f.modeExtension = (b[3] >> 4) & 3;
        if (f.samplingIndex > 2 || f.bitrateIndex == 0 || f.bitrateIndex == 15) {
            *error = "bad header at " + std::to_string(pos);
            return frames;
        }
        f.bytes = 144 * bitrateKbps(f.bitrateIndex) * 1000 / kFs[f.samplingIndex] + f.padding;
        frames.push_back(f);
        pos += f.bytes;
    }
    if (pos != size) *error = "last frame runs past the end";
    return frames;
}

static double alignmentError(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int channels,
                             long from, long to, int d, int step, double* signal) {
    double err = 0.0, sig = 0.0;
    for (long i = from; i < to; i += step)
        for (int ch = 0; ch < channels; ++ch) {
            double x = source[i * channels + ch];
            double y = decoded[(i + d) * channels + ch];
            err += (x - y) * (x - y);
            sig += x * x;
        }
    if (signal != nullptr) *signal = sig;
    return err;
}

double alignedSnr(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int channels, int* delay) {
    long ns = static_cast<long>(source.size()) / channels, nd = static_cast<long>(decoded.size()) / channels;
    // Leave out the first and last 2048 samples: the start-up and the silent fill.
    long from = 2048, to = std::min(ns, nd - 2000) - 2048;
    if (to <= from) return -1000.0;
    int best = 0;
    double bestErr = -1.0;
    for (int d = 0; d <= 2000; ++d) {   // coarse: every 7th sample
        double err = alignmentError(source, decoded, channels, from, to, d, 7, nullptr);
        if (bestErr < 0.0 || err < bestErr) {
            bestErr = err;
            best = d;
        }
    }
    int coarse = best;
    bestErr = -1.0;
    double bestSig = 0.0;
    for (int d = std::max(0, coarse - 8); d <= std::min(2000, coarse + 8); ++d) {
        double sig;
        double err = alignmentError(source, decoded, channels, from, to, d, 1, &sig);
        if (bestErr < 0.0 || err < bestErr) {
            bestErr = err;
            bestSig = sig;
            best = d;
        }
    }
    if (delay != nullptr) *delay = best;
    if (bestErr == 0.0) return 200.0;
    return 10.0 * std::log10(bestSig / bestErr);
}

// In-place radix-2 transform of a power-of-two length.
static void fft(std::vector<std::complex<double>>& x) {
    size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t start = 0; start < n; start += len) {
            std::complex<double> w = 1.0;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                std::complex<double> a = x[start + k], b = x[start + k + len / 2] * w;
                x[start + k] = a + b;
                x[start + k + len / 2] = a - b;
            }
        }
    }
}

std::vector<double> bandSnr(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int channels,
                            int delay, int fs, const std::vector<double>& edgesHz) {
    constexpr long kSize = 2048;
    size_t bands = edgesHz.size() - 1;
    std::vector<double> sig(bands, 0.0), err(bands, 0.0);
    long ns = static_cast<long>(source.size()) / channels, nd = static_cast<long>(decoded.size()) / channels;
    long from = 2048, to = std::min(ns, nd - delay) - 2048;
    std::vector<double> window(kSize);
    for (long i = 0; i < kSize; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSize);
    std::vector<std::complex<double>> xs(kSize), es(kSize);
    for (long start = from; start + kSize <= to; start += kSize / 2)
        for (int ch = 0; ch < channels; ++ch) {
            for (long i = 0; i < kSize; ++i) {
                double x = source[(start + i) * channels + ch];
                double y = decoded[(start + i + delay) * channels + ch];
                xs[i] = x * window[i];
                es[i] = (x - y) * window[i];
            }
            fft(xs);
            fft(es);
            for (long k = 1; k < kSize / 2; ++k) {
                double hz = static_cast<double>(k) * fs / kSize;
                for (size_t b = 0; b < bands; ++b)
                    if (hz >= edgesHz[b] && hz < edgesHz[b + 1]) {
                        sig[b] += std::norm(xs[k]);
                        err[b] += std::norm(es[k]);
                    }
            }
        }
    std::vector<double> snr(bands);
    for (size_t b = 0; b < bands; ++b) snr[b] = err[b] > 0.0 ? 10.0 * std::log10(sig[b] / err[b]) : 200.0;
    return snr;
}

const std::vector<double> kQualityBandEdgesHz = {0.0, 5000.0, 10000.0, 15000.0, 18000.0, 1e9};
const char* const kQualityBandNames[5] = {"<5k", "5-10k", "10-15k", "15-18k", ">18k"};

PeerComparison compareWithPeer(const std::vector<int16_t>& pcm, int samplingIndex, int bitrateIndex, int mode,
                               const std::string& tmpDir) {
    static const char kModeLetter[] = "sjdm";
    PeerComparison r;
    int fs = samplingHz(samplingIndex), channels = channelsOf(mode);
    std::string engineFile = tmpDir + "/engine.mp2", peerFile = tmpDir + "/peer.mp2", raw = tmpDir + "/in.raw";
    AudioCase c{samplingIndex, bitrateIndex, mode, 1, 0};
    if (encodePcm(audioConfig(c), pcm, engineFile).rc != 0) {
        r.error = "the engine refused the set-up";
        return r;
    }
    writePcm(raw, pcm);
    std::string cmd = "timeout 120 twolame --quiet -P 1 -r -s " + std::to_string(fs) + " -N " +
                      std::to_string(channels) + " -m " + kModeLetter[mode] + " -b " +
                      std::to_string(bitrateKbps(bitrateIndex)) + (samplingIndex == 0 ? " -d " : " ") + raw + " " +
                      peerFile;
    if (kvtest::runCommand(cmd) != 0) {
        r.error = "failed: " + cmd;
        return r;
    }
    std::vector<int16_t> mine = decodeStream(engineFile, channels, tmpDir);
    std::vector<int16_t> theirs = decodeStream(peerFile, channels, tmpDir);
    r.engine = alignedSnr(pcm, mine, channels, &r.engineDelay);
    r.peer = alignedSnr(pcm, theirs, channels, &r.peerDelay);
    if (r.engine < -999.0 || r.peer < -999.0) {
        r.error = "a stream did not decode";
        return r;
    }
    r.engineBands = bandSnr(pcm, mine, channels, r.engineDelay, fs, kQualityBandEdgesHz);
    r.peerBands = bandSnr(pcm, theirs, channels, r.peerDelay, fs, kQualityBandEdgesHz);
    r.ok = true;
    return r;
}

}  // namespace audiotest
