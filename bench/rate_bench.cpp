// Per-picture costs of the rate control: statistics of a 720x576 picture,
// bit-table learning after it, and one window target.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "VelaMpeg.h"
#include "frame/image.h"
#include "video/bittable.h"
#include "video/mbstat.h"
#include "video/rate_control.h"

namespace {

constexpr int kW = 720, kH = 576, kMbs = (kW / 16) * (kH / 16);

struct Picture {
    std::vector<uint8_t> cur, ref, planes;
    std::vector<Vector> field;
    Image curIm, refIm, planeIm;
    Picture() : cur(kW * kH), ref(kW * kH), planes(3 * kW * kH), field(1 + kMbs) {
        uint32_t seed = 1;
        for (auto* v : {&cur, &ref, &planes}) {
            for (uint8_t& p : *v) {
                seed = seed * 1664525u + 1013904223u;
                p = static_cast<uint8_t>(seed >> 24);
            }
        }
        curIm = Image{1, kW, kH, cur.data()};
        refIm = Image{1, kW, kH, ref.data()};
        planeIm = Image{1, kW, 3 * kH, planes.data()};
        auto* h = reinterpret_cast<VectorFieldHeader*>(field.data());
        h->blocks_across = kW / 16;
        h->blocks_down = kH / 16;
        h->count_and_per_block = static_cast<uint32_t>(kMbs) << 16 | 1u;
        for (int i = 0; i < kMbs; ++i) field[1 + i] = Vector{static_cast<int16_t>(i % 3), static_cast<int16_t>(i % 2), 1000};
    }
};

void BM_MbStatisticsP(benchmark::State& state) {
    Picture p;
    std::vector<int32_t> page(4 * kMbs);
    Image act{4, kMbs, 4, page.data()};
    setStatMode(2, 0);
    setStatLowQuality(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        computeMbStatistics(&p.curIm, &p.refIm, nullptr, &p.planeIm, nullptr, p.field.data(), nullptr, nullptr,
                            nullptr, &act);
        benchmark::DoNotOptimize(page.data());
    }
}
BENCHMARK(BM_MbStatisticsP)->Arg(0)->Arg(0x40);

void BM_LearnBitTables(benchmark::State& state) {
    static EncoderStatus status;
    initBitTableI(&status.tableI);
    initBitTableP(&status.tableP);
    initBitTableB(&status.tableB);
    std::vector<uint8_t> type(kMbs), q(kMbs);
    std::vector<int32_t> used(kMbs);
    std::vector<uint32_t> stat(kMbs);
    for (int i = 0; i < kMbs; ++i) {
        type[i] = i % 3 == 0 ? 1 : (i % 3 == 1 ? 8 : 12);
        q[i] = static_cast<uint8_t>(1 + i % 31);
        used[i] = 100 + i % 900;
        stat[i] = packActivityWord(0, i % 50, 0);
    }
    updateTables();
    for (auto _ : state) {
        learnBitTables(1, &status, type.data(), q.data(), used.data(), stat.data(), kMbs);
        benchmark::DoNotOptimize(&status);
    }
    freeBitTableArrays();
}
BENCHMARK(BM_LearnBitTables);

}  // namespace
