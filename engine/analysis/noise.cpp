// Temporal noise reduction.
#include "analysis/noise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/config.h"
#include "frame/log.h"
#include "platform/workers.h"

namespace {

// Weight k of the previous picture (in 16ths) per difference class 0..7.
constexpr uint8_t kWeights[4][8] = {
    {8, 8, 6, 6, 4, 4, 0, 0},
    {12, 10, 8, 6, 4, 2, 0, 0},
    {14, 14, 8, 8, 8, 4, 4, 0},
    {14, 14, 8, 8, 8, 4, 4, 3},
};

struct NoiseState {
    uint8_t* previousY = nullptr;
    uint8_t* previousU = nullptr;
    uint8_t* previousV = nullptr;
    int16_t* diff = nullptr;
    int width = 0;
    int height = 0;
};
NoiseState g_noise;

// Bands of rows of a plane filter on the helper threads, each band with a
// difference row of its own: every row reads only its own samples, so the
// result is the one of a single pass.
constexpr int kNoiseBands = 4;

void filterPlane(Image* plane, uint8_t* previous, int width, int height, const uint8_t* weights, bool reset) {
    uint8_t* cur = imageBytes(plane);
    const int bands = std::clamp(height / 64, 1, kNoiseBands);
    int16_t* diff = g_noise.diff;
    const ptrdiff_t diffStride = static_cast<ptrdiff_t>(g_noise.width) + 4;
    vplat::parallelFor(bands, bands, [&](int firstBand, int endBand) {
        for (int band = firstBand; band < endBand; ++band) {
            const int y0 = band * height / bands, y1 = (band + 1) * height / bands;
            const ptrdiff_t first = static_cast<ptrdiff_t>(y0) * width;
            const size_t bytes = static_cast<size_t>(y1 - y0) * width;
            if (reset) std::memcpy(previous + first, cur + first, bytes);
            noiseFilterRows(cur + first, previous + first, diff + band * diffStride, weights, width, y1 - y0);
            std::memcpy(cur + first, previous + first, bytes);
        }
    });
}

}  // namespace

const uint8_t* noiseWeights(int level) { return kWeights[std::clamp(level, 1, 4) - 1]; }

int initNoiseReduction() {
    freeNoiseReduction();
    const EngineConfig* cfg = liveConfig();
    const int w = cfg ? cfg->picture_width : 0;
    const int h = cfg ? cfg->picture_height : 0;
    if (w > 0 && h > 0) {
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
        g_noise.previousY = static_cast<uint8_t*>(std::calloc(luma, 1));
        g_noise.previousU = static_cast<uint8_t*>(std::calloc(chroma > 0 ? chroma : 1, 1));
        g_noise.previousV = static_cast<uint8_t*>(std::calloc(chroma > 0 ? chroma : 1, 1));
        g_noise.diff = static_cast<int16_t*>(std::calloc((static_cast<size_t>(w) + 4) * kNoiseBands, sizeof(int16_t)));
    }
    if (!g_noise.previousY || !g_noise.previousU || !g_noise.previousV || !g_noise.diff) {
        freeNoiseReduction();
        errorMessage("initNoiseReduction", "Could not allocate memory for temporary images.");
        return -7;
    }
    g_noise.width = w;
    g_noise.height = h;
    return 0;
}

void freeNoiseReduction() {
    std::free(g_noise.previousY);
    std::free(g_noise.previousU);
    std::free(g_noise.previousV);
    std::free(g_noise.diff);
    g_noise = NoiseState{};
}

namespace {

// One row: the new previous sample from the row's differences d (two zero
// entries before and after). The weight table lookup is a sum of masked
// steps and every value fits 16 bits (the weighted sum of differences is at most
// 16 * 255, the blend k p + (16 - k) c at most 16 * 255 and never negative),
// so the compiler vectorises the loop; the pointers are parameters so that
// it takes them as unaliased.
void noiseRow(const uint8_t* __restrict c, uint8_t* __restrict p, const int16_t* __restrict d,
              const uint8_t* weights, int width) {
    const int16_t w0 = weights[0], w1 = weights[1], w2 = weights[2], w3 = weights[3];
    const int16_t w4 = weights[4], w5 = weights[5], w6 = weights[6], w7 = weights[7];
    for (int x = 0; x < width; ++x) {
        const int16_t a = static_cast<int16_t>(6 * d[x] + 4 * (d[x - 1] + d[x + 1]) + d[x - 2] + d[x + 2]);
        const int16_t cls = static_cast<int16_t>((a + 8) >> 4);
        // k = weights[min(7, cls)] as a sum of the steps between entries.
        const int16_t k = static_cast<int16_t>(
            w0 + (-(cls >= 1) & (w1 - w0)) + (-(cls >= 2) & (w2 - w1)) + (-(cls >= 3) & (w3 - w2)) +
            (-(cls >= 4) & (w4 - w3)) + (-(cls >= 5) & (w5 - w4)) + (-(cls >= 6) & (w6 - w5)) +
            (-(cls >= 7) & (w7 - w6)));
        const int16_t cur = c[x], prev = p[x];
        p[x] = static_cast<uint8_t>(static_cast<int16_t>((prev - cur) * k + 16 * cur + 8) >> 4);
    }
}

}  // namespace

void noiseFilterRows(const uint8_t* current, uint8_t* previous, int16_t* diff, const uint8_t* weights, int width,
                     int height) {
    // diff[0], diff[1] and the two after the row stay zero.
    int16_t* d = diff + 2;
    diff[0] = diff[1] = 0;
    d[width] = d[width + 1] = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* c = current + static_cast<ptrdiff_t>(y) * width;
        uint8_t* p = previous + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) d[x] = static_cast<int16_t>(std::abs(p[x] - c[x]));
        noiseRow(c, p, d, weights, width);
    }
}

void noiseReducePicture(Image* y, Image* u, Image* v, int level, int reset) {
    if (g_noise.previousY == nullptr) return;
    const int w = g_noise.width;
    const int h = g_noise.height;
    // Planes of another size than the buffers are left as they are.
    if (y->width != w || y->height != h || u->width != w / 2 || u->height != h / 2 || v->width != w / 2 ||
        v->height != h / 2)
        return;
    const uint8_t* weights = noiseWeights(level);
    filterPlane(y, g_noise.previousY, w, h, weights, reset != 0);
    filterPlane(u, g_noise.previousU, w / 2, h / 2, weights, reset != 0);
    filterPlane(v, g_noise.previousV, w / 2, h / 2, weights, reset != 0);
}
