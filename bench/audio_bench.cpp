// Speed of the Layer II coder on a minute of music (the real clips decoded
// with ffmpeg and repeated), beside the peer encoder twolame run on the same
// PCM with psychoacoustic model 1. Counter "audio_s/s": seconds of audio
// encoded per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "audio/audio_coder.h"
#include "audio/audio_rates.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;

struct Music {
    std::string dir;
    std::string rawPath;
    std::vector<int16_t> pcm;   // 60 s of 44.1 kHz stereo
};

std::string mediaDir() {
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "tests" / "media").string();
}

const Music& music() {
    static Music m = [] {
        Music r;
        char tmpl[] = "/tmp/kvbench-XXXXXX";
        r.dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        std::vector<int16_t> all;
        for (const char* clip : {"loop_amen_full.flac", "ambi_piano.flac", "guit_harmonics.flac"}) {
            std::string raw = r.dir + "/clip.raw";
            std::string cmd = "ffmpeg -nostdin -v error -y -i '" + mediaDir() + "/" + clip +
                              "' -ar 44100 -ac 2 -f s16le -acodec pcm_s16le '" + raw + "'";
            if (std::system(cmd.c_str()) != 0) continue;
            std::ifstream in(raw, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t n = bytes.size() / 2;
            size_t at = all.size();
            all.resize(at + n);
            std::memcpy(all.data() + at, bytes.data(), n * 2);
        }
        size_t want = static_cast<size_t>(kRate) * kSeconds * 2;
        r.pcm.resize(want);
        for (size_t i = 0; i < want && !all.empty(); ++i) r.pcm[i] = all[i % all.size()];
        r.rawPath = r.dir + "/minute.raw";
        std::ofstream out(r.rawPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r.pcm.data()), static_cast<std::streamsize>(r.pcm.size() * 2));
        return r;
    }();
    return m;
}

EngineConfig configFor(int bitrateIndex, int mode, int quality) {
    EngineConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.audio_layer = 2;
    cfg.audio_error_protection = 1;
    cfg.audio_bitrate_index = bitrateIndex;
    cfg.audio_sampling_index = 0;
    cfg.audio_mode_index = mode;
    cfg.audio_quality = quality;
    return cfg;
}

const char* kModeLetters = "sjdm";
const int* const kKbps = kAudioBitrateKbps[1];

// args: bit rate index, mode, audio_quality
void BM_EngineLayer2Minute(benchmark::State& state) {
    const Music& m = music();
    EngineConfig cfg = configFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                 static_cast<int>(state.range(2)));
    std::vector<uint8_t> page(kMaxAudioFrameBytes + 8);
    size_t frames = m.pcm.size() / (2 * kAudioSamplesPerFrame);
    long bytes = 0;
    for (auto _ : state) {
        if (audioCoderSetup(&cfg) != 0) {
            state.SkipWithError("set-up failed");
            break;
        }
        for (size_t f = 0; f < frames; ++f) {
            encodeAudioFrame(m.pcm.data() + f * 2 * kAudioSamplesPerFrame, page.data(), static_cast<int>(page.size()));
            int32_t n;
            std::memcpy(&n, page.data(), 4);
            bytes += n;
        }
        audioEncoderFree();
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["audio_s/s"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(kKbps[state.range(0)]) + " kbit/s mode " + kModeLetters[state.range(1)] +
                   " quality " + std::to_string(state.range(2)));
}

void BM_TwolameMinute(benchmark::State& state) {
    const Music& m = music();
    std::string cmd = "twolame --quiet -P 1 -r -s 44100 -N 2 -m " + std::string(1, kModeLetters[state.range(1)]) +
                      " -b " + std::to_string(kKbps[state.range(0)]) + " '" + m.rawPath + "' '" + m.dir + "/peer.mp2'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("twolame failed");
            break;
        }
    state.counters["audio_s/s"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(kKbps[state.range(0)]) + " kbit/s mode " + kModeLetters[state.range(1)] +
                   " (twolame -P 1)");
}

}  // namespace

BENCHMARK(BM_EngineLayer2Minute)
    ->Args({10, 0, 0})
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->Args({6, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TwolameMinute)
    ->Args({10, 0})
    ->Args({8, 1})
    ->Args({6, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
