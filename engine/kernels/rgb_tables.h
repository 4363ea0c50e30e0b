// Coefficients of the RGB to YCbCr conversion (Q15) and the reading of a
// 24-bit bitmap's rows, shared by both kernel sets.
#pragma once
#include <cstdint>
#include <cstring>

#include "VelaMpeg.h"
#include "frame/image.h"

// Columns: red, green, blue. scaleY, scaleC: the final scales s.
struct RgbMatrix {
    int32_t y[3];
    int32_t cb[3];
    int32_t cr[3];
    int32_t scaleY;
    int32_t scaleC;
};

inline constexpr RgbMatrix kRgbMode0 = {
    {9798, 19235, 3736}, {-5505, -10813, 16318}, {16285, -13631, -2654}, 220, 225};
inline constexpr RgbMatrix kRgbMode1 = {
    {9798, 19235, 3736}, {-3578, -7028, 10607}, {10585, -8860, -1725}, 200, 200};

struct RgbCoefficients {
    int32_t y[3];
    int32_t cb[3];
    int32_t cr[3];
};

// A gain outside 80..120 percent counts as 100, as the run's configuration
// check resets it; this also keeps every scaled coefficient below 32768.
inline int32_t effectiveGain(int32_t gain) { return gain < 80 || gain > 120 ? 100 : gain; }

inline RgbCoefficients scaleRgbCoefficients(const RgbMatrix& m, const EngineConfig* config) {
    const int32_t gain[3] = {effectiveGain(config->color_gain_red),
                             effectiveGain(config->color_gain_green),
                             effectiveGain(config->color_gain_blue)};
    RgbCoefficients k;
    for (int c = 0; c < 3; ++c) {
        k.y[c] = m.y[c] * gain[c] / 100;
        k.cb[c] = m.cb[c] * gain[c] / 100;
        k.cr[c] = m.cr[c] * gain[c] / 100;
    }
    return k;
}

// The pixel rows of a bitmap in picture order (top row first). The size of
// the picture comes from the Y plane; rows are width * 3 bytes, blue first.
struct BitmapRows {
    const uint8_t* pixels;
    int32_t width;
    int32_t height;
    bool bottomUp;
    const uint8_t* row(int32_t j) const {
        const int32_t memoryRow = bottomUp ? height - 1 - j : j;
        return pixels + static_cast<ptrdiff_t>(memoryRow) * width * 3;
    }
};

inline BitmapRows bitmapRows(const void* bitmap, const Image* yPlane) {
    const uint8_t* b = static_cast<const uint8_t*>(bitmap);
    uint32_t headerSize;
    int32_t bitmapHeight;
    std::memcpy(&headerSize, b, 4);
    std::memcpy(&bitmapHeight, b + 8, 4);
    return {b + headerSize, yPlane->width, yPlane->height, bitmapHeight > 0};
}
