// Whole-plane kernels: RGB to YCbCr 4:2:2, [1 2 1] decimation, the vertical
// [1 7 7 1] halving of 4:2:2 chroma, fitting a plane into another size, the 3-tap smoothing of the filter mask and the
// rows of the same-size picture smoothers.
#include <cstring>

#include "kernels/plain/plain_kernels.h"
#include "kernels/rgb_tables.h"

namespace plain {
namespace {

// Takes 64 bits so that the scaled sums are clipped before any narrowing.
inline uint8_t clip255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The three output pointers run on from row to row without a restart, so the planes are filled as
// packed rows. An even row width gives Cb and Cr equally many samples in each row.
void convertRgb(const void* bitmap, Image* yPlane, Image* cbPlane, Image* crPlane,
                const EngineConfig* config, const RgbMatrix& m) {
    const RgbCoefficients k = scaleRgbCoefficients(m, config);
    const BitmapRows rows = bitmapRows(bitmap, yPlane);
    uint8_t* yOut = imageBytes(yPlane);
    uint8_t* cbOut = imageBytes(cbPlane);
    uint8_t* crOut = imageBytes(crPlane);
    for (int32_t j = 0; j < rows.height; ++j) {
        const uint8_t* px = rows.row(j);
        for (int32_t i = 0; i < rows.width; ++i, px += 3) {
            // Pixels are stored blue, green, red, while the coefficient rows are ordered red,
            // green, blue.
            const int64_t b = px[0], g = px[1], r = px[2];
            // The sum and its product with the scale are formed in 64 bits. The shift by 23 then
            // rounds down, also for negative values, before the offset is added, and the clip is
            // to 0..255, not to a narrower video range.
            const int64_t sy = k.y[0] * r + k.y[1] * g + k.y[2] * b;
            *yOut++ = clip255(((sy * m.scaleY) >> 23) + 16);
            // Even pixels yield only Cb and odd pixels only Cr, each from that single pixel
            // without averaging its neighbour. Two pixels thus give two luma samples and one of
            // each chroma.
            const int32_t* c = (i & 1) ? k.cr : k.cb;
            const int64_t sc = c[0] * r + c[1] * g + c[2] * b;
            const uint8_t chroma = clip255(((sc * m.scaleC) >> 23) + 128);
            if (i & 1)
                *crOut++ = chroma;
            else
                *cbOut++ = chroma;
        }
    }
}

// floor(v / 2) for either sign.
inline int32_t floorHalf(int32_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

}  // namespace

void convertRgb24ToYuv422(const void* bitmap, Image* y, Image* cb, Image* cr,
                          const EngineConfig* config) {
    convertRgb(bitmap, y, cb, cr, config, kRgbMode0);
}

void convertRgb24ToYuv422Mode1(const void* bitmap, Image* y, Image* cb, Image* cr,
                               const EngineConfig* config) {
    convertRgb(bitmap, y, cb, cr, config, kRgbMode1);
}

// Output i is centred on source sample 2i, so each source row must hold at least twice the output
// width. Samples 10, 20, 30 give (10 + 40 + 30 + 2) >> 2 = 20.
void decimate121Horizontal(const Image* src, Image* dst) {
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    const int32_t w = dst->width;
    for (int32_t r = 0; r < dst->height; ++r) {
        const uint8_t* a = s + static_cast<ptrdiff_t>(r) * src->width;
        uint8_t* o = d + static_cast<ptrdiff_t>(r) * w;
        // There is no sample left of the first, so a[0] stands in for it and weighs 3. The right
        // end needs no such case: the last output reads up to a[2w - 1].
        if (w > 0) o[0] = static_cast<uint8_t>((3 * a[0] + a[1] + 2) >> 2);
        for (int32_t i = 1; i < w; ++i)
            o[i] = static_cast<uint8_t>((a[2 * i - 1] + 2 * a[2 * i] + a[2 * i + 1] + 2) >> 2);
    }
}

void decimate121Vertical(const Image* src, Image* dst) {
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    // The output width also serves as the source stride, so both planes must be equally wide. The
    // source needs twice the output rows, because the last output reads row 2 * height - 1.
    const ptrdiff_t w = dst->width;
    for (int32_t j = 0; j < dst->height; ++j) {
        const uint8_t* mid = s + 2 * j * w;
        // The first row has none above it and counts itself in that place.
        const uint8_t* above = j == 0 ? mid : mid - w;
        const uint8_t* below = mid + w;
        uint8_t* o = d + j * w;
        for (ptrdiff_t i = 0; i < w; ++i)
            o[i] = static_cast<uint8_t>((above[i] + 2 * mid[i] + below[i] + 2) >> 2);
    }
}

// Each output row lies midway between source rows 2i and 2i + 1, and the weights add up to 16. The
// size is the smaller of what the source can supply and the output can hold, so any output rows or
// columns beyond it are left untouched.
void decimate1771Vertical(const Image* src, Image* dst) {
    const int32_t n = dst->height < src->height / 2 ? dst->height : src->height / 2;
    const int32_t cols = src->width < dst->width ? src->width : dst->width;
    // The last source row used. With an odd source height the final row is never read.
    const int32_t last = 2 * n - 1;
    for (int32_t i = 0; i < n; ++i) {
        // The outer taps are clamped to rows 0 and last: the first output uses rows 0, 0, 1, 2 and
        // the last one 2n - 3, 2n - 2, 2n - 1, 2n - 1.
        const uint8_t* r0 = imageBytes(src) + static_cast<ptrdiff_t>(i > 0 ? 2 * i - 1 : 0) * src->width;
        const uint8_t* r1 = imageBytes(src) + static_cast<ptrdiff_t>(2 * i) * src->width;
        const uint8_t* r2 = r1 + src->width;
        const uint8_t* r3 = imageBytes(src) + static_cast<ptrdiff_t>(2 * i + 2 < last ? 2 * i + 2 : last) * src->width;
        uint8_t* out = imageBytes(dst) + static_cast<ptrdiff_t>(i) * dst->width;
        for (int32_t x = 0; x < cols; ++x)
            out[x] = static_cast<uint8_t>((r0[x] + 7 * r1[x] + 7 * r2[x] + r3[x] + 8) >> 4);
    }
}

// Mode 2 copies each even row over the odd row below it, and mode 3 does the reverse. Other modes
// change nothing, and with an odd height the last row has no partner and stays as it is.
void applyGrabMode(Image* dst, int grabMode) {
    if (grabMode != 2 && grabMode != 3) return;
    uint8_t* d = imageBytes(dst);
    const ptrdiff_t w = dst->width;
    for (int32_t i = 0; i < dst->height / 2; ++i) {
        uint8_t* top = d + 2 * i * w;
        uint8_t* bottom = top + w;
        if (grabMode == 2)
            std::memcpy(bottom, top, w);
        else
            std::memcpy(top, bottom, w);
    }
}

void fitImage(const Image* src, Image* dst, uint8_t fill, int grabMode) {
    const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    if (sw == dw && sh == dh) {
        std::memcpy(d, s, static_cast<size_t>(sw) * sh);
    } else {
        // The fill comes before the copy and only when the output is larger in some direction.
        // Otherwise the copied area covers the whole output.
        if (dw > sw || dh > sh) std::memset(d, fill, static_cast<size_t>(dw) * dh);
        const int32_t cw = sw < dw ? sw : dw;
        const int32_t ch = sh < dh ? sh : dh;
        // Positive offsets crop the source and negative ones leave a border in the output,
        // separately for each axis. Rounding down decides the odd row: 5 rows into 8 give
        // floorHalf(-3) = -2, so 2 border rows above and 1 below, while 8 into 5 crops 1 above and
        // 2 below.
        const int32_t kv = floorHalf(sh - dh);
        const int32_t kh = floorHalf(sw - dw);
        const uint8_t* from = s + static_cast<ptrdiff_t>(kv > 0 ? kv : 0) * sw + (kh > 0 ? kh : 0);
        uint8_t* to = d + static_cast<ptrdiff_t>(kv < 0 ? -kv : 0) * dw + (kh < 0 ? -kh : 0);
        for (int32_t r = 0; r < ch; ++r)
            std::memcpy(to + static_cast<ptrdiff_t>(r) * dw, from + static_cast<ptrdiff_t>(r) * sw, cw);
    }
    // Runs last, so the row pairs are counted from the top of the output, borders included, and
    // not from the source.
    applyGrabMode(dst, grabMode);
}

void maskAverageHorizontal(const uint8_t* src, uint8_t* dst, int width, int height) {
    for (int r = 0; r < height; ++r) {
        const uint8_t* a = src + static_cast<ptrdiff_t>(r) * width;
        uint8_t* o = dst + static_cast<ptrdiff_t>(r) * width;
        // With one column, a[1] would belong to the next row, so the sample is copied.
        if (width == 1) {
            o[0] = a[0];
            continue;
        }
        // The edge sample counts twice in place of the missing neighbour. Adding 1 before dividing
        // by 3 rounds to nearest: a sum of 4 gives 1 and a sum of 5 gives 2. The output must be a
        // separate buffer, since a[k - 1] is read after o[k - 1] is written.
        o[0] = static_cast<uint8_t>((2 * a[0] + a[1] + 1) / 3);
        for (int k = 1; k < width - 1; ++k) o[k] = static_cast<uint8_t>((a[k - 1] + a[k] + a[k + 1] + 1) / 3);
        o[width - 1] = static_cast<uint8_t>((a[width - 2] + 2 * a[width - 1] + 1) / 3);
    }
}

void maskAverageVertical(const uint8_t* src, uint8_t* dst, int width, int height) {
    for (int r = 0; r < height; ++r) {
        // The row above is read after its output was written, so src and dst must not be the same
        // buffer.
        const uint8_t* mid = src + static_cast<ptrdiff_t>(r) * width;
        // The edge rows count themselves twice; a single row is its own mean.
        const uint8_t* above = r > 0 ? mid - width : mid;
        const uint8_t* below = r + 1 < height ? mid + width : mid;
        uint8_t* o = dst + static_cast<ptrdiff_t>(r) * width;
        for (int k = 0; k < width; ++k) o[k] = static_cast<uint8_t>((above[k] + mid[k] + below[k] + 1) / 3);
    }
}

// One output of the same-size smoothers. The sum needs 18 bits; to keep it
// in 16-bit lanes, which the compiler vectorises without 32-bit multiplies,
// each sample s = 16 h + l is taken apart: with A = sum t h and B = sum t l
// (both fit 16 bits for taps within +-255), floor(sum / 256) =
// floor((A + floor(B / 16)) / 16).
inline uint8_t smoothOne(int16_t t0, int16_t t1, int16_t t2, int16_t t3, uint8_t c, int b1, int a1, int b2, int a2,
                         int b3, int a3) {
    const int16_t v0 = c;
    // Samples at equal distance share a tap, so each pair is added first and reaches at most 510.
    const int16_t v1 = static_cast<int16_t>(b1 + a1);
    const int16_t v2 = static_cast<int16_t>(b2 + a2);
    const int16_t v3 = static_cast<int16_t>(b3 + a3);
    // The high parts are at most 15 for the centre and 31 for each pair, so with taps up to 255
    // the sum stays within 255 * 108 = 27540.
    const int16_t a = static_cast<int16_t>(t0 * (v0 >> 4) + t1 * (v1 >> 4) + t2 * (v2 >> 4) + t3 * (v3 >> 4));
    const int16_t b = static_cast<int16_t>(t0 * (v0 & 15) + t1 * (v1 & 15) + t2 * (v2 & 15) + t3 * (v3 & 15));
    // Taps 128, 64, 0, 0 with centre 100 and nearest neighbours 50 give a = 1152 and b = 768, then
    // (1152 + 48) >> 4 = 75, which equals 19200 / 256. No rounding term is added, so the quotient
    // is rounded down.
    const int16_t q = static_cast<int16_t>(static_cast<int16_t>(a + static_cast<int16_t>(b >> 4)) >> 4);
    return static_cast<uint8_t>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

// The loops take their pointers unaliased, so that the compiler vectorises them.
void smoothRow(const uint8_t* const* lines, const int16_t* const* taps, uint8_t* __restrict out, int count) {
    // The seven lines come centre first, then the two at distance 1, at 2 and at 3. Here each
    // column has its own four taps; smoothRun applies one set to the whole run.
    const uint8_t *__restrict c = lines[0], *__restrict b1 = lines[1], *__restrict a1 = lines[2],
                  *__restrict b2 = lines[3], *__restrict a2 = lines[4], *__restrict b3 = lines[5],
                  *__restrict a3 = lines[6];
    const int16_t *__restrict t0 = taps[0], *__restrict t1 = taps[1], *__restrict t2 = taps[2],
                  *__restrict t3 = taps[3];
    for (int x = 0; x < count; ++x)
        out[x] = smoothOne(t0[x], t1[x], t2[x], t3[x], c[x], b1[x], a1[x], b2[x], a2[x], b3[x], a3[x]);
}

void smoothRun(const uint8_t* const* lines, const int16_t* taps, uint8_t* __restrict out, int count) {
    const uint8_t *__restrict c = lines[0], *__restrict b1 = lines[1], *__restrict a1 = lines[2],
                  *__restrict b2 = lines[3], *__restrict a2 = lines[4], *__restrict b3 = lines[5],
                  *__restrict a3 = lines[6];
    const int16_t t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3];
    for (int x = 0; x < count; ++x) out[x] = smoothOne(t0, t1, t2, t3, c[x], b1[x], a1[x], b2[x], a2[x], b3[x], a3[x]);
}

void smoothRunLine(const uint8_t* line, const int16_t* taps, uint8_t* out, int count) {
    // The neighbours are the same line shifted by up to 3 samples, so line[-3] to line[count + 2]
    // must be readable.
    const uint8_t* lines[7] = {line, line - 1, line + 1, line - 2, line + 2, line - 3, line + 3};
    smoothRun(lines, taps, out, count);
}

void smoothRunPair(const uint8_t* const* lines, const int16_t* taps, uint8_t* out0, uint8_t* out1, int count) {
    const uint8_t* first[7] = {lines[3], lines[2], lines[4], lines[1], lines[5], lines[0], lines[6]};
    const uint8_t* second[7] = {lines[4], lines[3], lines[5], lines[2], lines[6], lines[1], lines[7]};
    smoothRun(first, taps, out0, count);
    smoothRun(second, taps, out1, count);
}

void smoothRunQuad(const uint8_t* const* lines, const int16_t* taps, uint8_t* const* out, int count) {
    // Output r is centred on lines[3 + r], so ten lines in picture order are needed, 0 to 9. As in
    // smoothRunPair, later outputs still read the earlier input lines.
    for (int r = 0; r < 4; ++r) {
        const uint8_t* row[7] = {lines[3 + r], lines[2 + r], lines[4 + r], lines[1 + r],
                                 lines[5 + r], lines[r],     lines[6 + r]};
        smoothRun(row, taps, out[r], count);
    }
}

namespace {

// The half-band sums on 16-bit lanes (with these taps the sum of byte
// samples needs 15 bits); a negative sum gives 0 after clipping however its
// quotient is rounded, so a shift divides. The pointers are parameters so
// that the compiler takes them as unaliased and vectorises the loop.
void halfbandSpan(const uint8_t* __restrict c, const uint8_t* __restrict m1, const uint8_t* __restrict p1,
                  const uint8_t* __restrict m3, const uint8_t* __restrict p3, const uint8_t* __restrict m5,
                  const uint8_t* __restrict p5, uint8_t* __restrict out, int count) {
    for (int x = 0; x < count; ++x) {
        // The weights 16, 10, 10, -3, -3, 1, 1 add up to 32, and 16 is half of that for rounding.
        // The value stays within -1514..9706. A flat 100 gives 3216 >> 5 = 100.
        const int16_t v = static_cast<int16_t>(16 * c[x] + 10 * (m1[x] + p1[x]) - 3 * (m3[x] + p3[x]) +
                                               (m5[x] + p5[x]) + 16);
        const int16_t q = static_cast<int16_t>(v >> 5);
        out[x] = static_cast<uint8_t>(q < 0 ? 0 : (q > 255 ? 255 : q));
    }
}

}  // namespace

// Makes one output row. The lines are the centre, then those at distance 1, 3 and 5, the earlier
// one of each pair first; rows at distance 2 and 4 have no tap.
void halfbandVertical(const uint8_t* const* lines, uint8_t* out, int count) {
    halfbandSpan(lines[0], lines[1], lines[2], lines[3], lines[4], lines[5], lines[6], out, count);
}

// A chunk of the line split into its even samples and its odd ones from
// 2x - 5 on, so that every tap reads one of the two at x plus a constant.
void halfbandHorizontal(const uint8_t* line, uint8_t* out, int count) {
    constexpr int kChunk = 256;
    uint8_t even[kChunk], odd[kChunk + 5];
    // Each output consumes two input samples, so the chunk at x0 starts at line + 2 * x0. Chunks
    // keep the split buffers small and fixed, and the last one may be shorter. Over the whole call
    // line[-5] to line[2 * count + 3] must be readable.
    for (int x0 = 0; x0 < count; x0 += kChunk) {
        const int m = count - x0 < kChunk ? count - x0 : kChunk;
        const uint8_t* s = line + 2 * x0;
        for (int j = 0; j < m; ++j) even[j] = s[2 * j];
        for (int j = 0; j < m + 5; ++j) odd[j] = s[2 * j - 5];  // odd[x + 2 + k] = s[2x + 2k - 1]
        // odd + 2 and odd + 3 are the samples on either side of the centre, and odd and odd + 5
        // the outermost at 2x - 5 and 2x + 5.
        halfbandSpan(even, odd + 2, odd + 3, odd + 1, odd + 4, odd, odd + 5, out + x0, m);
    }
}

}  // namespace plain
