// Per-picture costs of the analysis steps at 720x576, plain set (argument 0)
// against SIMD set (argument 1).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "analysis/blockmatch.h"
#include "analysis/convert.h"
#include "analysis/filtermask.h"
#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "analysis/noise.h"
#include "frame/config.h"
#include "kernels/kernels.h"

namespace {

constexpr int kW = 720, kH = 576;

Image* makePlane(int w, int h) { return screateimage(h, w, 1); }

// A textured picture and the same picture moved by (3, 2) pixels.
struct Pictures {
    Image* prev;
    Image* cur;
    Pictures() : prev(makePlane(kW, kH)), cur(makePlane(kW, kH)) {
        std::mt19937 rng(3);
        std::vector<uint8_t> big((kW + 16) * (kH + 16));
        for (int y = 0; y < kH + 16; ++y)
            for (int x = 0; x < kW + 16; ++x)
                big[y * (kW + 16) + x] = static_cast<uint8_t>((x * 7 + y * 5 + (x * y) / 9) % 200 + (rng() & 15));
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                imageBytes(prev)[y * kW + x] = big[(y + 4) * (kW + 16) + x + 4];
                imageBytes(cur)[y * kW + x] = big[(y + 6) * (kW + 16) + x + 7];
            }
    }
};
const Pictures& pictures() {
    static Pictures p;
    return p;
}

void setUp(int ds) {
    if (liveConfig() == nullptr) createConfigBuffer();
    EngineConfig& c = *liveConfig();
    setDefaultConfig(&c, 1);
    c.picture_width = kW / ds;
    c.picture_height = kH / ds;
    c.downsampling = ds;
    c.filter_mode = 1;
    c.grab_mode = 1;
    c.progressive_sequence = 1;
    c.low_quality = 0;
}

void BM_HierarchicalSearch(benchmark::State& state) {
    bindKernels(state.range(0) ? simdKernelSet() : plainKernelSet());
    setUp(1);
    hierimages();
    initHME(kW, kH);
    const Pictures& p = pictures();
    Image* q[2] = {makePlane(kW / 4 / 16 * 16, kH / 4 / 16 * 16), makePlane(kW / 4 / 16 * 16, kH / 4 / 16 * 16)};
    Image* h[2] = {makePlane(kW / 2 / 16 * 16, kH / 2 / 16 * 16), makePlane(kW / 2 / 16 * 16, kH / 2 / 16 * 16)};
    Vector* out = createvector(kW / 16, kH / 16, 1);
    for (auto _ : state) {
        buildPyramidHalfband(p.prev, q[0], h[0], 1);
        buildPyramidHalfband(p.cur, q[1], h[1], 1);
        hiervectors_sub(q[1], h[1], p.cur, q[0], h[0], p.prev, out);
        benchmark::DoNotOptimize(out[1]);
    }
    for (int i = 0; i < 2; ++i) {
        sfreeimage(q[i]);
        sfreeimage(h[i]);
    }
    safeFree(out);
    freeHME();
    freeHierImages();
    bindKernels(plainKernelSet());
}
BENCHMARK(BM_HierarchicalSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CodingTimeSearch(benchmark::State& state) {
    bindKernels(state.range(0) ? simdKernelSet() : plainKernelSet());
    setUp(1);
    const Pictures& p = pictures();
    Image* planes = makePlane(kW, 3 * kH);
    makeHalfPelPlanes(imageBytes(p.prev), imageBytes(planes), kW, kH, 1);
    Vector* ccir = createvector(kW / 16, kH / 16, 1);
    for (int b = 0; b < (kW / 16) * (kH / 16); ++b) ccir[1 + b] = Vector{8, 4, 0};
    Vector* fwd = createvector(kW / 16, kH / 16, 1);
    Vector* bwd = createvector(kW / 16, kH / 16, 1);
    Vector* pointers[1] = {ccir};
    for (auto _ : state) {
        solomatch(p.prev, planes, p.cur, nullptr, nullptr, pointers, bwd, fwd, 1, 0);
        benchmark::DoNotOptimize(fwd[1]);
    }
    sfreeimage(planes);
    safeFree(ccir);
    safeFree(fwd);
    safeFree(bwd);
    bindKernels(plainKernelSet());
}
BENCHMARK(BM_CodingTimeSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConvertPicture(benchmark::State& state) {
    setUp(state.range(0) ? 2 : 1);
    const int ds = state.range(0) ? 2 : 1;
    startAdaptSerial();
    const Pictures& p = pictures();
    Image* u = makePlane(kW / 2, kH);
    Image* v = makePlane(kW / 2, kH);
    Image* oy = makePlane(kW / ds, kH / ds);
    Image* ou = makePlane(kW / ds / 2, kH / ds / 2);
    Image* ov = makePlane(kW / ds / 2, kH / ds / 2);
    Image* mask = makePlane(kW / 4, kH / 4);
    std::memset(mask->data, 3, static_cast<size_t>(kW / 4) * (kH / 4));
    for (auto _ : state) {
        convertPicture(p.cur, u, v, oy, ou, ov, state.range(1) ? mask : nullptr, 3);
        benchmark::DoNotOptimize(imageBytes(oy)[0]);
    }
    for (Image* im : {u, v, oy, ou, ov, mask}) sfreeimage(im);
    freeAdaptSerial();
}
// (downsampling 2?, adaptive?)
BENCHMARK(BM_ConvertPicture)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_NoiseReduction(benchmark::State& state) {
    setUp(1);
    initNoiseReduction();
    const Pictures& p = pictures();
    Image* y = makePlane(kW, kH);
    Image* u = makePlane(kW / 2, kH / 2);
    Image* v = makePlane(kW / 2, kH / 2);
    for (auto _ : state) {
        std::memcpy(y->data, p.cur->data, static_cast<size_t>(kW) * kH);
        noiseReducePicture(y, u, v, 2, 0);
        benchmark::DoNotOptimize(imageBytes(y)[0]);
    }
    for (Image* im : {y, u, v}) sfreeimage(im);
    freeNoiseReduction();
}
BENCHMARK(BM_NoiseReduction)->Unit(benchmark::kMillisecond);

// The half-band pyramid of one 720x576 picture (half and quarter size).
void BM_PyramidHalfband(benchmark::State& state) {
    setUp(1);
    hierimages();
    Image* half = makePlane(kW / 2 / 16 * 16, kH / 2 / 16 * 16);
    Image* quarter = makePlane(kW / 4 / 16 * 16, kH / 4 / 16 * 16);
    for (auto _ : state) {
        buildPyramidHalfband(pictures().cur, quarter, half, 1);
        benchmark::DoNotOptimize(imageBytes(quarter)[0]);
    }
    for (Image* im : {half, quarter}) sfreeimage(im);
    freeHierImages();
}
BENCHMARK(BM_PyramidHalfband)->Unit(benchmark::kMicrosecond);

// The 7-tap smoothing of one 720x576 plane, vertical then horizontal:
// (kernel set: 0 plain, 1 SIMD; class map: 0 one class, 1 a filter mask of
// patches of classes 0-5 as a moving picture gives, 2 a mask of class 3,
// 3 such patches held over blocks of 4 x 4 mask cells, as the filter mask
// holds each vector block's class).
void BM_Smoothing(benchmark::State& state) {
    setUp(1);
    bindKernels(state.range(0) ? simdKernelSet() : plainKernelSet());
    const Pictures& p = pictures();
    Image* mid = makePlane(kW, kH);
    Image* out = makePlane(kW, kH);
    Image* mask = makePlane(kW / 4, kH / 4);
    std::mt19937 rng(7);
    for (int y = 0; y < kH / 4; ++y)
        for (int x = 0; x < kW / 4; ++x)
            imageBytes(mask)[y * (kW / 4) + x] =
                static_cast<uint8_t>(state.range(1) == 2 ? 3 : (x / 5 + y / 3 + (rng() % 8 == 0)) % 6);
    if (state.range(1) == 3)
        for (int y = 0; y < kH / 4; ++y)
            for (int x = 0; x < kW / 4; ++x)
                imageBytes(mask)[y * (kW / 4) + x] = imageBytes(mask)[(y / 4 * 4) * (kW / 4) + x / 4 * 4];
    for (auto _ : state) {
        if (state.range(1)) {
            adaptiveSmooth7(p.cur, mid, mask, 0);
            adaptiveSmooth7(mid, out, mask, 1);
        } else {
            smoothV7(p.cur, mid, 3);
            smoothH7(mid, out, 3);
        }
        benchmark::DoNotOptimize(imageBytes(out)[0]);
    }
    for (Image* im : {mid, out, mask}) sfreeimage(im);
    bindKernels(simdKernelSet());
}
BENCHMARK(BM_Smoothing)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Unit(benchmark::kMicrosecond);

void BM_FilterMask(benchmark::State& state) {
    setUp(1);
    const Pictures& p = pictures();
    Vector* field = createvector(kW / 16, kH / 16, 1);
    std::mt19937 rng(5);
    for (int b = 0; b < (kW / 16) * (kH / 16); ++b)
        field[1 + b] = Vector{static_cast<int16_t>((b % 45 < 20 ? 8 : 0) + 2 * (rng() % 2)), 0, 100};
    Image* mask = makePlane(kW / 4, kH / 4);
    FciRecord r{};
    r.flags = kFciP | kFciAdaptiveFilter;
    for (auto _ : state) {
        setPreviousCostSum(0);
        filtermask(p.cur, field, mask, &r);
        benchmark::DoNotOptimize(imageBytes(mask)[0]);
    }
    sfreeimage(mask);
    safeFree(field);
    freeFilterMask();
}
BENCHMARK(BM_FilterMask)->Unit(benchmark::kMillisecond);

}  // namespace
