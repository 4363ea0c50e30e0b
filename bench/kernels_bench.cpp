// The hot pixel kernels, plain set against SIMD set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/kernels.h"

namespace {

constexpr int kW = 720, kH = 576;

struct Data {
    std::vector<uint8_t> cur, ref, ref2;
    std::vector<MacroblockBlocks> coefficients, residuals, samples;
    // What the 16-bit transforms turn away: bright intra blocks and blocks
    // of large coefficients; prediction errors of full swing.
    std::vector<MacroblockBlocks> largeCoefficients, largeResiduals;
    std::vector<uint8_t> bitmap;
    Data() : cur(kW * kH), ref(kW * kH), ref2(kW * kH) {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> byte(0, 255), noise(-6, 6);
        for (int i = 0; i < kW * kH; ++i) {
            // A smooth picture with noise; the references are shifted copies.
            const int x = i % kW, y = i / kW;
            cur[i] = static_cast<uint8_t>((x * 3 + y * 2) / 5 % 256);
            ref[i] = static_cast<uint8_t>(std::clamp(cur[i] + noise(rng), 0, 255));
            ref2[i] = static_cast<uint8_t>(std::clamp(cur[i] + noise(rng), 0, 255));
        }
        coefficients.resize(64);
        residuals.resize(64);
        samples.resize(64);
        std::uniform_int_distribution<int> pick(0, 63), level(-60, 60), res(-40, 40);
        for (int m = 0; m < 64; ++m)
            for (int b = 0; b < 6; ++b) {
                DctBlock& c = coefficients[m].b[b];
                std::memset(&c, 0, sizeof c);
                c.v[0] = static_cast<int16_t>(level(rng) * 8);
                for (int k = 0; k < 10; ++k) c.v[pick(rng)] = static_cast<int16_t>(level(rng));
                for (int16_t& v : residuals[m].b[b].v) v = static_cast<int16_t>(res(rng));
                for (int16_t& v : samples[m].b[b].v) v = static_cast<int16_t>(byte(rng));
            }
        largeCoefficients.resize(64);
        largeResiduals.resize(64);
        std::uniform_int_distribution<int> bright(1800, 2040), large(-400, 400), swing(-255, 255);
        for (int m = 0; m < 64; ++m)
            for (int b = 0; b < 6; ++b) {
                DctBlock& c = largeCoefficients[m].b[b];
                std::memset(&c, 0, sizeof c);
                c.v[0] = static_cast<int16_t>(b % 2 ? bright(rng) : level(rng) * 8);
                for (int k = 0; k < 10; ++k) c.v[pick(rng)] = static_cast<int16_t>(b % 2 ? level(rng) : large(rng));
                for (int16_t& v : largeResiduals[m].b[b].v) v = static_cast<int16_t>(swing(rng));
            }
        bitmap.resize(40 + kW * kH * 3);
        BitmapInfoHeader hdr{};
        hdr.biSize = 40;
        hdr.biWidth = kW;
        hdr.biHeight = kH;
        std::memcpy(bitmap.data(), &hdr, sizeof hdr);
        for (size_t i = 40; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(byte(rng));
    }
};
const Data& data() {
    static const Data d;
    return d;
}

// Positions of the 16x16 areas visited: every macroblock, odd offsets for the references.
template <typename F>
void overMacroblocks(benchmark::State& state, F f) {
    const Data& d = data();
    int x = 0, y = 0;
    for (auto _ : state) {
        f(d, x, y);
        x += 16;
        if (x + 17 > kW) {
            x = 0;
            y += 16;
            if (y + 17 > kH) y = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void transform(benchmark::State& state, const KernelSet* k, TransformFn KernelSet::*fn,
               const std::vector<MacroblockBlocks> Data::*source) {
    std::vector<MacroblockBlocks> work = data().*source;
    for (auto _ : state) {
        state.PauseTiming();
        work = data().*source;
        state.ResumeTiming();
        (k->*fn)(work.data(), 0, static_cast<int>(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * work.size() * 6);  // blocks
}

void idct(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::idctMacroblocks, &Data::coefficients); }
void fdctResidual(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::fdctMacroblocks, &Data::residuals); }
void fdctIntra(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::fdctMacroblocks, &Data::samples); }
// The references' inverse transform (the plain set's is what both builds
// used before the SIMD set had its own).
void idctInteger(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::idctMacroblocksInteger, &Data::coefficients); }
void idctIntegerLarge(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::idctMacroblocksInteger, &Data::largeCoefficients); }
void idctLarge(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::idctMacroblocks, &Data::largeCoefficients); }
void fdctLargeResidual(benchmark::State& s, const KernelSet* k) { transform(s, k, &KernelSet::fdctMacroblocks, &Data::largeResiduals); }

void sad(benchmark::State& state, const KernelSet* k, SadFn KernelSet::*fn) {
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        benchmark::DoNotOptimize((k->*fn)(&d.cur[y * kW + x], &d.ref[(y + 1) * kW + x + 1], kW));
    });
}
void sadMacroblock(benchmark::State& s, const KernelSet* k) { sad(s, k, &KernelSet::sadMacroblock); }
void sadSparse4(benchmark::State& s, const KernelSet* k) { sad(s, k, &KernelSet::sadSparse4); }
void sadSparse8(benchmark::State& s, const KernelSet* k) { sad(s, k, &KernelSet::sadSparse8); }
void sadChecker(benchmark::State& s, const KernelSet* k) { sad(s, k, &KernelSet::sadChecker); }
void sadBidirSparse(benchmark::State& state, const KernelSet* k) {
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        benchmark::DoNotOptimize(k->sadBidirSparse(&d.cur[y * kW + x], &d.ref[y * kW + x + 1], &d.ref2[(y + 1) * kW + x], kW));
    });
}
void sadTwoPhase(benchmark::State& state, const KernelSet* k) {
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        int32_t t, b;
        benchmark::DoNotOptimize(k->sadTwoPhase(&d.cur[y * kW + x], &d.ref[y * kW + x + 1], &t, &b, kW));
    });
}

// A 5 x 5 window of reference areas per macroblock (the half-pel search's
// size): one call per area, or one Many call for the window.
void window(benchmark::State& state, const KernelSet* k, SadFn KernelSet::*one, SadManyFn KernelSet::*many) {
    const uint8_t* refs[25];
    int32_t costs[25];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 20), oy = std::min(y, kH - 20);
        for (int i = 0; i < 25; ++i) refs[i] = &d.ref[(oy + i / 5) * kW + ox + i % 5];
        const uint8_t* cur = &d.cur[y * kW + x];
        if (many != nullptr) {
            (k->*many)(cur, refs, 25, kW, costs);
        } else {
            for (int i = 0; i < 25; ++i) costs[i] = (k->*one)(cur, refs[i], kW);
        }
        benchmark::DoNotOptimize(costs);
    });
}
void sadSparse4Areas25(benchmark::State& s, const KernelSet* k) { window(s, k, &KernelSet::sadSparse4, nullptr); }
void sadSparse4Window25(benchmark::State& state, const KernelSet* k) {
    int32_t costs[25];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 20), oy = std::min(y, kH - 20);
        k->sadSparse4Window(&d.cur[y * kW + x], &d.ref[oy * kW + ox], kW, 5, 5, costs);
        benchmark::DoNotOptimize(costs);
    });
}
// The full-pel search's windows are mostly 5x5, 7x7 and 9x9.
void sparse4Window(benchmark::State& state, const KernelSet* k, int side) {
    int32_t costs[81];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 16 - side), oy = std::min(y, kH - 16 - side);
        k->sadSparse4Window(&d.cur[y * kW + x], &d.ref[oy * kW + ox], kW, side, side, costs);
        benchmark::DoNotOptimize(costs);
    });
}
void sadSparse4Window49(benchmark::State& s, const KernelSet* k) { sparse4Window(s, k, 7); }
void sadSparse4Window81(benchmark::State& s, const KernelSet* k) { sparse4Window(s, k, 9); }
// The interlaced full-pel search's windows, both phases of each area.
void twoPhaseWindow(benchmark::State& state, const KernelSet* k, int side) {
    int32_t tops[441], bottoms[441];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 16 - side), oy = std::min(y, kH - 16 - side);
        k->sadTwoPhaseWindow(&d.cur[y * kW + x], &d.ref[oy * kW + ox], kW, side, side, tops, bottoms);
        benchmark::DoNotOptimize(tops);
        benchmark::DoNotOptimize(bottoms);
    });
}
void sadTwoPhaseWindow49(benchmark::State& s, const KernelSet* k) { twoPhaseWindow(s, k, 7); }
void sadTwoPhaseWindow225(benchmark::State& s, const KernelSet* k) { twoPhaseWindow(s, k, 15); }
void sadCheckerAreas25(benchmark::State& s, const KernelSet* k) { window(s, k, &KernelSet::sadChecker, nullptr); }
void sadCheckerMany25(benchmark::State& s, const KernelSet* k) {
    window(s, k, nullptr, &KernelSet::sadCheckerMany);
}
// The half-pel search's 5 x 5 window as it hands it over: four planes, the
// areas of a plane column by column, a row apart.
void sadCheckerManyHalfPel25(benchmark::State& state, const KernelSet* k) {
    const uint8_t* refs[25];
    int32_t costs[25];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x + 1, kW - 19), oy = std::min(y + 1, kH - 19);
        const uint8_t* planes[4] = {d.ref.data(), d.ref2.data(), d.ref2.data() + 1, d.ref.data() + 1};
        int n = 0;
        for (int gx = -2; gx <= 2; ++gx)
            for (int half = 0; half < 2; ++half)
                for (int ly = half - 2; ly <= 2; ly += 2)
                    refs[n++] = planes[2 * (ly & 1) + (gx & 1)] + (oy + (ly >> 1)) * kW + ox + (gx >> 1);
        k->sadCheckerMany(&d.cur[y * kW + x], refs, n, kW, costs);
        benchmark::DoNotOptimize(costs);
    });
}
// The hierarchical search's stages: the coarse 5 x 5 grid four samples
// apart (sparse4) and the 3 x 3 refinement (sparse8), one area at a time
// and in one call.
void hmeStage(benchmark::State& state, const KernelSet* k, SadFn KernelSet::*one, SadManyFn KernelSet::*many,
              int side, int step) {
    const uint8_t* refs[25];
    int32_t costs[25];
    const int reach = (side - 1) * step;
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 16 - reach), oy = std::min(y, kH - 16 - reach);
        int n = 0;
        for (int dy = 0; dy < side; ++dy)
            for (int dx = 0; dx < side; ++dx) refs[n++] = &d.ref[(oy + dy * step) * kW + ox + dx * step];
        if (many != nullptr) {
            (k->*many)(&d.cur[y * kW + x], refs, n, kW, costs);
        } else {
            for (int i = 0; i < n; ++i) costs[i] = (k->*one)(&d.cur[y * kW + x], refs[i], kW);
        }
        benchmark::DoNotOptimize(costs);
    });
}
void sadSparse4Grid25(benchmark::State& s, const KernelSet* k) { hmeStage(s, k, &KernelSet::sadSparse4, nullptr, 5, 4); }
void sadSparse4ManyGrid25(benchmark::State& s, const KernelSet* k) {
    hmeStage(s, k, nullptr, &KernelSet::sadSparse4Many, 5, 4);
}
// A later stage of the coarse search: the eight neighbours two apart of a
// centre measured before.
void sadSparse4ManyRing8(benchmark::State& state, const KernelSet* k) {
    const uint8_t* refs[8];
    int32_t costs[8];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 20), oy = std::min(y, kH - 20);
        int n = 0;
        for (int j = 0; j < 9; ++j)
            if (j != 4) refs[n++] = &d.ref[(oy + 2 * (j / 3)) * kW + ox + 2 * (j % 3)];
        k->sadSparse4Many(&d.cur[y * kW + x], refs, n, kW, costs);
        benchmark::DoNotOptimize(costs);
    });
}
void sadSparse8Areas9(benchmark::State& s, const KernelSet* k) { hmeStage(s, k, &KernelSet::sadSparse8, nullptr, 3, 1); }
void sadSparse8Many9(benchmark::State& s, const KernelSet* k) {
    hmeStage(s, k, nullptr, &KernelSet::sadSparse8Many, 3, 1);
}
void sadCheckerFieldMany25(benchmark::State& s, const KernelSet* k) {
    window(s, k, nullptr, &KernelSet::sadCheckerFieldMany);
}
// The joint refinement's sweep: the eight neighbours of one vector.
void sadBidirSparseMany8(benchmark::State& state, const KernelSet* k) {
    const uint8_t *as[8], *bs[8];
    int32_t costs[8];
    overMacroblocks(state, [&](const Data& d, int x, int y) {
        const int ox = std::min(x, kW - 19), oy = std::min(y, kH - 19);
        for (int i = 0; i < 8; ++i) {
            const int j = i < 4 ? i : i + 1;  // around the centre of a 3x3 square
            as[i] = &d.ref[(oy + j / 3) * kW + ox + j % 3];
            bs[i] = &d.ref2[(oy + 1) * kW + ox + 1];
        }
        k->sadBidirSparseMany(&d.cur[y * kW + x], as, bs, 8, kW, costs);
        benchmark::DoNotOptimize(costs);
    });
}

void pred(benchmark::State& state, const KernelSet* k, PredFn KernelSet::*fn) {
    Image plane{1, kW, kH, const_cast<uint8_t*>(data().ref.data())};
    alignas(16) uint8_t out[256];
    overMacroblocks(state, [&](const Data&, int x, int y) {
        (k->*fn)(&plane, x + 1, y, out);
        benchmark::DoNotOptimize(out);
    });
}
void predMacroblockHV(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predMacroblockHV); }
void predMacroblockH(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predMacroblockH); }
void predBlockHV(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predBlockHV); }
void predMacroblockV(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predMacroblockV); }
void predMacroblockCopy(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predMacroblockCopy); }
void predBlockH(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predBlockH); }
void predFieldMacroblockTopHV(benchmark::State& s, const KernelSet* k) { pred(s, k, &KernelSet::predFieldMacroblockTopHV); }

// The residual of one 8x8 block against the reference, and its
// reconstruction onto a picture, at every block position.
void diffBlock(benchmark::State& state, const KernelSet* k) {
    Image cur{1, kW, kH, const_cast<uint8_t*>(data().cur.data())}, ref{1, kW, kH, const_cast<uint8_t*>(data().ref.data())};
    DctBlock out;
    overMacroblocks(state, [&](const Data&, int x, int y) {
        k->diffBlock(&cur, &ref, &out, x + 8, y + 8);
        benchmark::DoNotOptimize(&out);
    });
}
void addBlockClip(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> plane(data().cur);
    Image im{1, kW, kH, plane.data()};
    const DctBlock& b = data().largeResiduals[0].b[0];
    overMacroblocks(state, [&](const Data&, int x, int y) {
        k->addBlockClip(&b, &im, x + 8, y + 8);
        benchmark::DoNotOptimize(plane.data());
    });
}

void bidirMacroblock(benchmark::State& state, const KernelSet* k) {
    const Data& d = data();
    alignas(16) uint8_t avg[256];
    alignas(16) int16_t res[256];
    for (auto _ : state) benchmark::DoNotOptimize(k->bidirMacroblock(&d.cur[0], &d.ref[256], &d.ref2[512], avg, res));
    state.SetItemsProcessed(state.iterations());
}

void diffMacroblock(benchmark::State& state, const KernelSet* k) {
    const Data& d = data();
    alignas(16) int16_t res[256];
    for (auto _ : state) benchmark::DoNotOptimize(k->diffMacroblock(&d.cur[0], &d.ref[256], res));
    state.SetItemsProcessed(state.iterations());
}

void averageBlockPred(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> plane(data().cur);
    Image im{1, kW, kH, plane.data()};
    const Data& d = data();
    for (auto _ : state) {
        k->averageBlockPred(&d.ref[0], &d.ref2[64], &im, 9, 8);
        benchmark::DoNotOptimize(plane.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void convertRgb(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> y(kW * kH), cb(kW * kH / 2), cr(kW * kH / 2);
    Image yi{1, kW, kH, y.data()}, cbi{1, kW / 2, kH, cb.data()}, cri{1, kW / 2, kH, cr.data()};
    EngineConfig cfg{};
    cfg.color_gain_red = cfg.color_gain_green = cfg.color_gain_blue = 100;
    for (auto _ : state) {
        k->convertRgb24ToYuv422(data().bitmap.data(), &yi, &cbi, &cri, &cfg);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);  // pixels
}

void decimateHorizontal(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> out(kW / 2 * kH);
    Image src{1, kW, kH, const_cast<uint8_t*>(data().cur.data())}, dst{1, kW / 2, kH, out.data()};
    for (auto _ : state) {
        k->decimate121Horizontal(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW / 2 * kH);
}

void decimateVertical(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> out(kW * kH / 2);
    Image src{1, kW, kH, const_cast<uint8_t*>(data().cur.data())}, dst{1, kW, kH / 2, out.data()};
    for (auto _ : state) {
        k->decimate121Vertical(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH / 2);
}

// The filter mask of a 720x576 picture: one byte per 4x4 cell.
void maskAverage(benchmark::State& state, const KernelSet* k, MaskAverageFn KernelSet::*fn) {
    constexpr int w = kW / 4, h = kH / 4;
    std::vector<uint8_t> out(w * h);
    for (auto _ : state) {
        (k->*fn)(data().cur.data(), out.data(), w, h);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
void maskAverageHorizontal(benchmark::State& s, const KernelSet* k) { maskAverage(s, k, &KernelSet::maskAverageHorizontal); }
void maskAverageVertical(benchmark::State& s, const KernelSet* k) { maskAverage(s, k, &KernelSet::maskAverageVertical); }

// The 7-tap same-size smoothing of a 720x576 plane's rows: taps per output
// (classes changing every four outputs) and one set for the whole row.
void smoothKernel(benchmark::State& state, const KernelSet* k, bool perOutput) {
    const int16_t classes[3][4] = {{226, 21, -15, 9}, {138, 79, -7, -13}, {110, 73, 12, -12}};
    std::vector<int16_t> taps(4 * kW);
    for (int x = 0; x < kW; ++x)
        for (int t = 0; t < 4; ++t) taps[t * kW + x] = classes[(x / 4) % 3][t];
    const int16_t* tapRows[4] = {&taps[0], &taps[kW], &taps[2 * kW], &taps[3 * kW]};
    std::vector<uint8_t> out(kW);
    const uint8_t* cur = data().cur.data();
    for (auto _ : state) {
        for (int y = 3; y < kH - 3; ++y) {
            const uint8_t* c = cur + y * kW;
            const uint8_t* lines[7] = {c, c - kW, c + kW, c - 2 * kW, c + 2 * kW, c - 3 * kW, c + 3 * kW};
            if (perOutput)
                k->smoothRow(lines, tapRows, out.data(), kW);
            else
                k->smoothRun(lines, classes[1], out.data(), kW);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kW * (kH - 6));
}
void smoothRow(benchmark::State& s, const KernelSet* k) { smoothKernel(s, k, true); }
void smoothRun(benchmark::State& s, const KernelSet* k) { smoothKernel(s, k, false); }

// The same plane's rows along each line (one set of taps), as the
// horizontal smoother runs them.
void smoothRunLine(benchmark::State& state, const KernelSet* k) {
    const int16_t taps[4] = {138, 79, -7, -13};
    std::vector<uint8_t> out(kW);
    const uint8_t* cur = data().cur.data();
    for (auto _ : state) {
        for (int y = 0; y < kH; ++y) {
            k->smoothRunLine(cur + y * kW + 3, taps, out.data(), kW - 6);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * (kW - 6) * kH);
}

// The same plane's rows (one set of taps) two at a time.
void smoothRunPair(benchmark::State& state, const KernelSet* k) {
    const int16_t taps[4] = {138, 79, -7, -13};
    std::vector<uint8_t> out(2 * kW);
    const uint8_t* cur = data().cur.data();
    for (auto _ : state) {
        for (int y = 3; y + 1 < kH - 3; y += 2) {
            const uint8_t* lines[8];
            for (int j = 0; j < 8; ++j) lines[j] = cur + (y - 3 + j) * kW;
            k->smoothRunPair(lines, taps, out.data(), out.data() + kW, kW);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kW * (kH - 6));
}

// The same plane's rows four at a time.
void smoothRunQuad(benchmark::State& state, const KernelSet* k) {
    const int16_t taps[4] = {138, 79, -7, -13};
    std::vector<uint8_t> out(4 * kW);
    const uint8_t* cur = data().cur.data();
    uint8_t* rows[4] = {out.data(), out.data() + kW, out.data() + 2 * kW, out.data() + 3 * kW};
    for (auto _ : state) {
        for (int y = 3; y + 3 < kH - 3; y += 4) {
            const uint8_t* lines[10];
            for (int j = 0; j < 10; ++j) lines[j] = cur + (y - 3 + j) * kW;
            k->smoothRunQuad(lines, taps, rows, kW);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kW * ((kH - 6) / 4 * 4));
}

// The half-band decimator's interior on a 720x576 plane: its rows halved
// (down the columns) and its lines halved (along each line).
void halfbandVertical(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> out(kW);
    const uint8_t* cur = data().cur.data();
    for (auto _ : state) {
        for (int i = 3; 2 * i + 5 < kH; ++i) {
            const uint8_t* c = cur + 2 * i * kW;
            const uint8_t* lines[7] = {c, c - kW, c + kW, c - 3 * kW, c + 3 * kW, c - 5 * kW, c + 5 * kW};
            k->halfbandVertical(lines, out.data(), kW);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kW * ((kH - 6) / 2 - 3));
}
void halfbandHorizontal(benchmark::State& state, const KernelSet* k) {
    constexpr int n = kW / 2 - 6;  // outputs 3 .. kW / 2 - 4
    std::vector<uint8_t> out(kW / 2);
    const uint8_t* cur = data().cur.data();
    for (auto _ : state) {
        for (int y = 0; y < kH; ++y) {
            k->halfbandHorizontal(cur + y * kW + 6, out.data() + 3, n);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * n * kH);
}

#define KV_BOTH(fn)                                   \
    BENCHMARK_CAPTURE(fn, plain, plainKernelSet()); \
    BENCHMARK_CAPTURE(fn, SIMD, simdKernelSet())

KV_BOTH(idct);
KV_BOTH(fdctResidual);
KV_BOTH(fdctIntra);
KV_BOTH(idctLarge);
KV_BOTH(idctInteger);
KV_BOTH(idctIntegerLarge);
KV_BOTH(fdctLargeResidual);
KV_BOTH(sadMacroblock);
KV_BOTH(sadSparse4);
KV_BOTH(sadSparse8);
KV_BOTH(sadChecker);
KV_BOTH(sadBidirSparse);
KV_BOTH(sadTwoPhase);
KV_BOTH(sadSparse4Areas25);
KV_BOTH(sadSparse4Window25);
KV_BOTH(sadCheckerAreas25);
KV_BOTH(sadSparse4Window49);
KV_BOTH(sadSparse4Window81);
KV_BOTH(sadTwoPhaseWindow49);
KV_BOTH(sadTwoPhaseWindow225);
KV_BOTH(sadCheckerMany25);
KV_BOTH(sadCheckerManyHalfPel25);
KV_BOTH(sadCheckerFieldMany25);
KV_BOTH(sadSparse4Grid25);
KV_BOTH(sadSparse4ManyGrid25);
KV_BOTH(sadSparse4ManyRing8);
KV_BOTH(sadSparse8Areas9);
KV_BOTH(sadSparse8Many9);
KV_BOTH(sadBidirSparseMany8);
KV_BOTH(predMacroblockHV);
KV_BOTH(predMacroblockH);
KV_BOTH(predBlockHV);
KV_BOTH(predMacroblockV);
void decimateChroma420(benchmark::State& state, const KernelSet* k) {
    std::vector<uint8_t> out(kW * kH / 2);
    Image src{1, kW, kH, const_cast<uint8_t*>(data().cur.data())}, dst{1, kW, kH / 2, out.data()};
    for (auto _ : state) {
        k->decimate1771Vertical(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH / 2);
}

KV_BOTH(predMacroblockCopy);
KV_BOTH(predBlockH);
KV_BOTH(predFieldMacroblockTopHV);
KV_BOTH(diffBlock);
KV_BOTH(addBlockClip);
KV_BOTH(bidirMacroblock);
KV_BOTH(diffMacroblock);
KV_BOTH(averageBlockPred);
KV_BOTH(convertRgb);
KV_BOTH(decimateHorizontal);
KV_BOTH(decimateVertical);
KV_BOTH(decimateChroma420);
KV_BOTH(maskAverageHorizontal);
KV_BOTH(maskAverageVertical);
KV_BOTH(smoothRow);
KV_BOTH(smoothRun);
KV_BOTH(smoothRunLine);
KV_BOTH(smoothRunPair);
KV_BOTH(smoothRunQuad);
KV_BOTH(halfbandVertical);
KV_BOTH(halfbandHorizontal);

}  // namespace
