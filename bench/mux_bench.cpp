// Multiplexing cost: 10 seconds of a 1150 kbit/s video stream (GOP pages)
// and 224 kbit/s audio (frame pages) into an MPEG-1 system stream, and of a
// 4 Mbit/s video stream with 192 kbit/s audio into a program stream, written
// to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "frame/file.h"
#include "mux/mux.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One GOP page of 15 pictures in coding order; the sequence header on the first.
Bytes gopPage(int bitRate, int pictureBytes, bool first) {
    Bytes g;
    if (first) {
        int br = bitRate / 400;
        Bytes seq = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x14, static_cast<uint8_t>(br >> 10), static_cast<uint8_t>(br >> 2),
                     static_cast<uint8_t>(((br & 3) << 6) | 0x20 | (112 >> 5)), static_cast<uint8_t>((112 & 31) << 3)};
        g = seq;
    }
    for (uint8_t b : {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40}) g.push_back(b);
    const int trefs[15] = {2, 0, 1, 5, 3, 4, 8, 6, 7, 11, 9, 10, 14, 12, 13};
    for (int k = 0; k < 15; ++k) {
        int type = k == 0 ? 1 : trefs[k] % 3 == 2 ? 2 : 3;
        uint32_t h = (static_cast<uint32_t>(trefs[k]) << 22) | (static_cast<uint32_t>(type) << 19) | (0x4000u << 3);
        for (uint8_t b : {0, 0, 1, 0}) g.push_back(b);
        for (int s = 24; s >= 0; s -= 8) g.push_back(static_cast<uint8_t>(h >> s));
        g.insert(g.end(), static_cast<size_t>(pictureBytes - 8), 0x55);
    }
    return g;
}

std::vector<Bytes> audioFrames(int kbps, int frequency, int count) {
    std::vector<Bytes> frames;
    int64_t per = 144LL * kbps * 1000;
    int idx = kbps == 224 ? 11 : 10;
    int f = frequency == 44100 ? 0 : 1;
    for (int i = 0; i < count; ++i) {
        int size = static_cast<int>(per * (i + 1) / frequency - per * i / frequency);
        int pad = size - static_cast<int>(per / frequency);
        Bytes fr(static_cast<size_t>(size), 0x55);
        fr[0] = 0xFF;
        fr[1] = 0xFD;
        fr[2] = static_cast<uint8_t>((idx << 4) | (f << 2) | (pad << 1));
        fr[3] = 0x04;
        frames.push_back(fr);
    }
    return frames;
}

int64_t multiplexAll(int standard, const std::vector<Bytes>& gops, const std::vector<Bytes>& frames) {
    int fd = openFile("/dev/null", kFileWrite);
    resetMultiplexers();
    int need = 1;
    size_t g = 0, a = 0;
    int64_t bytes = 0;
    for (;;) {
        bool lastV = g + 1 >= gops.size(), lastA = a + 1 >= frames.size();
        int r = systemMultiplex(standard, gops[g].data(), static_cast<int32_t>(gops[g].size()), frames[a].data(),
                                static_cast<int32_t>(frames[a].size()), lastV, lastA, fd, &need, 0, 0);
        if (r != 0) {
            bytes = -1;
            break;
        }
        if (lastV && lastA) break;
        if (need == 1) {
            bytes += static_cast<int64_t>(gops[g].size());
            if (!lastV) ++g;
        } else if (!lastA) {
            ++a;
        }
    }
    closeFile(fd);
    return bytes;
}

void benchMux(benchmark::State& state, int standard, int videoRate, int audioKbps, int frequency) {
    double seconds = 10;
    int gopCount = static_cast<int>(seconds * 30 / 15);
    std::vector<Bytes> gops;
    for (int k = 0; k < gopCount; ++k) gops.push_back(gopPage(videoRate, videoRate / 8 / 30, k == 0));
    std::vector<Bytes> frames = audioFrames(audioKbps, frequency, static_cast<int>(seconds * frequency / 1152));
    int64_t total = 0;
    for (const Bytes& g : gops) total += static_cast<int64_t>(g.size());
    for (const Bytes& f : frames) total += static_cast<int64_t>(f.size());
    for (auto _ : state) {
        if (multiplexAll(standard, gops, frames) < 0) {
            state.SkipWithError("multiplexer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}

void BM_Mpeg1System(benchmark::State& state) { benchMux(state, 1, 1150000, 224, 44100); }
void BM_ProgramStream(benchmark::State& state) { benchMux(state, 2, 4000000, 192, 48000); }

BENCHMARK(BM_Mpeg1System)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramStream)->Unit(benchmark::kMillisecond);

}  // namespace
