// Whole-plane kernels: RGB to YCbCr 4:2:2 with 16-bit coefficients and
// multiply-add (rounded as the plain conversion rounds), [1 2 1] decimation,
// the vertical [1 7 7 1] halving of 4:2:2 chroma, the 3-tap mask smoothing and the rows of the same-size picture smoothers.
// Widths the vector steps don't cover end in a scalar tail with the same
// arithmetic.
#include <cstring>

#include "kernels/mmx/simd_kernels.h"
#include "kernels/rgb_tables.h"

namespace simd {
namespace {

inline uint8_t clip255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A pair of 16-bit coefficients (first, second) in each 32-bit lane.
inline __m128i pair(int32_t first, int32_t second) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                               (static_cast<uint32_t>(first) & 0xFFFF)));
}
// floor(S s / 2^16) for four signed 32-bit sums S and a scale s < 2^15,
// from S taken apart as S = 2^16 H + L (H the signed upper word, L the
// unsigned lower one): H s (a multiply-add with (0, s)) plus
// floor(L s / 2^16) (the unsigned high product with (s, 0)). The plain
// conversion's floor(S s / 2^23) is this shifted right by 7.
inline __m128i scaled16(__m128i sums, __m128i scaleHigh, __m128i scaleLow) {
    return _mm_add_epi32(_mm_madd_epi16(sums, scaleHigh), _mm_mulhi_epu16(sums, scaleLow));
}

// Sixteen 3-byte pixels (48 bytes at px) as four registers of four pixels,
// register q holding pixels q, q + 4, q + 8 and q + 12, one pixel's three
// bytes (and one byte that is not its own) in each 32-bit lane. A load at
// 3q puts pixel q in its first lane and pixel q + 4 in its last, one at
// 24 + 3q pixels q + 8 and q + 12; a dword shuffle takes those lanes. The
// last load would reach one byte past the 48, so it starts a byte early and
// its lanes come down a byte.
struct SixteenPixels {
    __m128i group[4];
};
inline SixteenPixels gather16(const uint8_t* px) {
    auto ends = [](__m128i a, __m128i b) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), 0xCC));
    };
    return {{ends(load16(px), load16(px + 24)), ends(load16(px + 3), load16(px + 27)),
             ends(load16(px + 6), load16(px + 30)), ends(load16(px + 9), _mm_srli_epi32(load16(px + 32), 8))}};
}

// Y's coefficients are positive, so its sums are: the kernel relies on it.
static_assert(kRgbMode0.y[0] > 0 && kRgbMode0.y[1] > 0 && kRgbMode0.y[2] > 0);
static_assert(kRgbMode1.y[0] > 0 && kRgbMode1.y[1] > 0 && kRgbMode1.y[2] > 0);

void convert(const void* bitmap, Image* yPlane, Image* cbPlane, Image* crPlane,
             const EngineConfig* config, const RgbMatrix& m) {
    const RgbCoefficients k = scaleRgbCoefficients(m, config);
    const BitmapRows rows = bitmapRows(bitmap, yPlane);
    uint8_t* yOut = imageBytes(yPlane);
    uint8_t* cbOut = imageBytes(cbPlane);
    uint8_t* crOut = imageBytes(crPlane);
    // Blue and red pair in one multiply-add, green and the byte that is not
    // the pixel's (below) in another, that byte with a zero.
    enum { kYBR, kYG, kCbBR, kCbG, kCrBR, kCrG, kYHigh, kYLow, kCHigh, kCLow, kCount };
    const __m128i table[kCount] = {pair(k.y[2], k.y[0]),   pair(k.y[1], 0),      pair(k.cb[2], k.cb[0]),
                                   pair(k.cb[1], 0),       pair(k.cr[2], k.cr[0]), pair(k.cr[1], 0),
                                   pair(0, m.scaleY),      pair(m.scaleY, 0),    pair(0, m.scaleC),
                                   pair(m.scaleC, 0)};
    // The steps read the coefficients through kc, which each step makes
    // opaque to the compiler: it then loads them where they are used instead
    // of holding all ten in registers across the loop, which left too few
    // for the pixels.
    const __m128i* kc = table;
    // A lane's 16-bit words hold its pixel's (first, second) and (third,
    // other) bytes: their low bytes are the pixel's (blue, red), their high
    // ones its green and the other byte.
    const __m128i lowBytes = _mm_set1_epi16(0xFF);
    // Y and the chroma component (cBR, cG) of the four pixels of a group,
    // as floor(S s / 2^16) in 32-bit lanes. For chroma |S| < 5.0M and
    // s <= 225, so these lie within +-17.2K and the signed pack keeps them.
    // Y's may reach 33.7K: the pack saturates those past 32767, whose Y
    // (255 or more before the offset) clips to 255 either way.
    auto four = [&](__m128i px4, int cBRi, int cGi, __m128i* y32, __m128i* c32) {
        const __m128i br = _mm_and_si128(px4, lowBytes), gx = _mm_srli_epi16(px4, 8);
        *y32 = scaled16(_mm_add_epi32(_mm_madd_epi16(br, kc[kYBR]), _mm_madd_epi16(gx, kc[kYG])), kc[kYHigh],
                        kc[kYLow]);
        *c32 = scaled16(_mm_add_epi32(_mm_madd_epi16(br, kc[cBRi]), _mm_madd_epi16(gx, kc[cGi])), kc[kCHigh],
                        kc[kCLow]);
    };
    const __m128i yOffset = _mm_set1_epi8(16), cOffset = _mm_set1_epi8(static_cast<char>(0x80));
    for (int32_t j = 0; j < rows.height; ++j) {
        const uint8_t* px = rows.row(j);
        int32_t i = 0;
        // Sixteen pixels a step, straight from the lanes of their bytes:
        // Cb of the even pixels, Cr of the odd ones. The outputs are indexed
        // by the step's first chroma sample h, so that one counter and the
        // pixel pointer are all that advance.
        ptrdiff_t h = 0;
        for (; 2 * h + 16 <= rows.width; h += 8, px += 48) {
            __asm__("" : "+r"(kc) : "m"(table));
            const SixteenPixels p = gather16(px);
            // Groups 0 and 2 are the even pixels (Cb), 1 and 3 the odd (Cr).
            __m128i y[4], c[4];
            for (int q = 0; q < 4; ++q) four(p.group[q], q & 1 ? kCrBR : kCbBR, q & 1 ? kCrG : kCbG, &y[q], &c[q]);
            // Y (0 or more) clips at 255 in the unsigned pack and then
            // takes its offset with a saturating add. The bytes come out as
            // groups 0, 2, 1, 3; two interleaves put them in pixel order.
            __m128i y8 = _mm_adds_epu8(_mm_packus_epi16(_mm_srli_epi16(_mm_packs_epi32(y[0], y[2]), 7),
                                                        _mm_srli_epi16(_mm_packs_epi32(y[1], y[3]), 7)),
                                       yOffset);
            y8 = _mm_unpacklo_epi8(y8, _mm_shuffle_epi32(y8, 0xEE));
            store16(yOut + 2 * h, _mm_unpacklo_epi16(y8, _mm_shuffle_epi32(y8, 0xEE)));
            // Chroma clips to -128..127 in the signed pack; flipping the top
            // bit adds the offset 128. The dwords come out as Cb of groups
            // 0 and 2, Cr of groups 1 and 3; each component's two interleave.
            __m128i c8 = _mm_xor_si128(_mm_packs_epi16(_mm_srai_epi16(_mm_packs_epi32(c[0], c[2]), 7),
                                                       _mm_srai_epi16(_mm_packs_epi32(c[1], c[3]), 7)),
                                       cOffset);
            c8 = _mm_shuffle_epi32(c8, 0xD8);
            c8 = _mm_unpacklo_epi8(c8, _mm_shuffle_epi32(c8, 0xEE));
            store8(cbOut + h, c8);
            _mm_storeh_pi(reinterpret_cast<__m64*>(crOut + h), _mm_castsi128_ps(c8));
        }
        i = static_cast<int32_t>(2 * h);
        yOut += 2 * h;
        cbOut += h;
        crOut += h;
        for (; i < rows.width; ++i, px += 3) {
            const int32_t b = px[0], g = px[1], r = px[2];
            const int64_t sy = k.y[0] * r + k.y[1] * g + k.y[2] * b;
            *yOut++ = clip255(static_cast<int32_t>((sy * m.scaleY) >> 23) + 16);
            const int32_t* c = (i & 1) ? k.cr : k.cb;
            const int64_t sc = c[0] * r + c[1] * g + c[2] * b;
            const uint8_t chroma = clip255(static_cast<int32_t>((sc * m.scaleC) >> 23) + 128);
            if (i & 1)
                *crOut++ = chroma;
            else
                *cbOut++ = chroma;
        }
    }
}

// (a + 2b + c + 2) >> 2 for 16 byte lanes without widening: with
// m = floor((a + c) / 2), the result is (m + b + 1) >> 1, and both halvings
// are byte averages (the first one's rounding taken back by (a ^ c) & 1).
inline __m128i filter121Bytes(__m128i a, __m128i b, __m128i c) {
    const __m128i m = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(m, b);
}

// (s + 1) / 3 as ((2s + 2) * 10923) >> 16, exact for sums of three bytes.
inline __m128i third(__m128i sum16) {
    const __m128i twice = _mm_add_epi16(_mm_add_epi16(sum16, sum16), _mm_set1_epi16(2));
    return _mm_mulhi_epu16(twice, _mm_set1_epi16(10923));
}

// The 3-tap mean of 16 byte lanes.
inline __m128i mean3(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    auto half = [&](__m128i (*unpack)(__m128i, __m128i)) {
        return third(_mm_add_epi16(_mm_add_epi16(unpack(a, zero), unpack(b, zero)), unpack(c, zero)));
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8), half(_mm_unpackhi_epi8));
}

// Runs step(x) along count outputs sixteen at a time; a run of sixteen or
// more ends with one more step ending at its end (it rewrites some outputs
// with the same values). Returns where the outputs left to a narrower form
// begin: count when none are left.
template <class Step>
int stepsOfSixteen(int count, Step&& step) {
    int x = 0;
    for (; x + 16 <= count; x += 16) step(x);
    if (x < count && count >= 16) {
        step(count - 16);
        return count;
    }
    return x;
}

}  // namespace

void convertRgb24ToYuv422(const void* bitmap, Image* y, Image* cb, Image* cr,
                          const EngineConfig* config) {
    convert(bitmap, y, cb, cr, config, kRgbMode0);
}

void convertRgb24ToYuv422Mode1(const void* bitmap, Image* y, Image* cb, Image* cr,
                               const EngineConfig* config) {
    convert(bitmap, y, cb, cr, config, kRgbMode1);
}

void decimate121Horizontal(const Image* src, Image* dst) {
    const int32_t w = dst->width;
    const __m128i lowBytes = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
    for (int32_t r = 0; r < dst->height; ++r) {
        const uint8_t* a = imageBytes(src) + static_cast<ptrdiff_t>(r) * src->width;
        uint8_t* o = imageBytes(dst) + static_cast<ptrdiff_t>(r) * w;
        int32_t i = 0;
        // Eight outputs from 16 source bytes and the odd byte before them.
        for (; i + 8 <= w; i += 8) {
            const __m128i v = load16(a + 2 * i);
            const __m128i even = _mm_and_si128(v, lowBytes);
            const __m128i odd = _mm_srli_epi16(v, 8);
            const __m128i before = _mm_insert_epi16(_mm_slli_si128(odd, 2), i == 0 ? a[0] : a[2 * i - 1], 0);
            __m128i s = _mm_add_epi16(_mm_add_epi16(before, odd), _mm_add_epi16(even, even));
            s = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
            store8(o + i, _mm_packus_epi16(s, s));
        }
        for (; i < w; ++i) {
            const int before = i == 0 ? a[0] : a[2 * i - 1];
            o[i] = static_cast<uint8_t>((before + 2 * a[2 * i] + a[2 * i + 1] + 2) >> 2);
        }
    }
}

void decimate121Vertical(const Image* src, Image* dst) {
    const ptrdiff_t w = dst->width;
    for (int32_t j = 0; j < dst->height; ++j) {
        const uint8_t* mid = imageBytes(src) + 2 * j * w;
        const uint8_t* above = j == 0 ? mid : mid - w;
        const uint8_t* below = mid + w;
        uint8_t* o = imageBytes(dst) + j * w;
        ptrdiff_t i = 0;
        for (; i + 16 <= w; i += 16)
            store16(o + i, filter121Bytes(load16(above + i), load16(mid + i), load16(below + i)));
        for (; i < w; ++i) o[i] = static_cast<uint8_t>((above[i] + 2 * mid[i] + below[i] + 2) >> 2);
    }
}

// Strips of sixteen columns down a band of rows, each source row loaded and
// widened once: the two rows below an output's centre, weighed 7 and 1, are
// the next output's 1 and 7. Two outputs a step, so that the rows keep
// their registers. The columns past the last whole strip come from one more
// strip ending at the last column (it rewrites some outputs with the same
// values); planes narrower than a strip take the plain form.
void decimate1771Vertical(const Image* src, Image* dst) {
    const int32_t n = dst->height < src->height / 2 ? dst->height : src->height / 2;
    const int32_t cols = src->width < dst->width ? src->width : dst->width;
    if (n <= 0 || cols <= 0) return;
    if (cols < 16) {
        plainKernelSet()->decimate1771Vertical(src, dst);
        return;
    }
    const ptrdiff_t sw = src->width, dw = dst->width;
    const __m128i zero = _mm_setzero_si128();
    struct Wide {
        __m128i lo, hi;
    };
    auto wide = [&](const uint8_t* p) {
        const __m128i v = load16(p);
        return Wide{_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
    };
    // (a + 7 m + 7 n + b + 8) >> 4 as ((8 c + (a + b - c)) >> 3 + 1) >> 1
    // with c = m + n, the last step a word average with zero.
    auto half = [&](__m128i a, __m128i m, __m128i n, __m128i b) {
        const __m128i centre = _mm_add_epi16(m, n);
        const __m128i rest = _mm_sub_epi16(_mm_add_epi16(a, b), centre);
        return _mm_avg_epu16(_mm_srli_epi16(_mm_add_epi16(_mm_slli_epi16(centre, 3), rest), 3), zero);
    };
    auto put = [&](uint8_t* o, const Wide& a, const Wide& m, const Wide& n, const Wide& b) {
        store16(o, _mm_packus_epi16(half(a.lo, m.lo, n.lo, b.lo), half(a.hi, m.hi, n.hi, b.hi)));
    };
    // Outputs first .. end - 1 of the strip at x.
    auto strip = [&](int32_t x, int32_t first, int32_t end) {
        const uint8_t* s = imageBytes(src) + x + (2 * first + 1) * sw;  // row 2i + 1
        uint8_t* o = imageBytes(dst) + x + first * dw;
        Wide above = wide(first > 0 ? s - 2 * sw : s - sw), mid = wide(s - sw);  // rows 2i - 1 and 2i
        int32_t i = first;
        for (; i + 2 <= end && i + 2 < n; i += 2, s += 4 * sw, o += 2 * dw) {
            const Wide n0 = wide(s), b0 = wide(s + sw);
            put(o, above, mid, n0, b0);
            const Wide n1 = wide(s + 2 * sw), b1 = wide(s + 3 * sw);
            put(o + dw, n0, b0, n1, b1);
            above = n1;
            mid = b1;
        }
        for (; i < end; ++i, s += 2 * sw, o += dw) {
            const Wide n0 = wide(s), b0 = i + 1 < n ? wide(s + sw) : n0;
            put(o, above, mid, n0, b0);
            above = n0;
            mid = b0;
        }
    };
    // Bands of rows across the plane, so that the source rows a band reads
    // stay in the first-level cache from one strip to the next.
    constexpr int32_t kBand = 32;
    for (int32_t first = 0; first < n; first += kBand) {
        const int32_t end = first + kBand < n ? first + kBand : n;
        int32_t x = 0;
        for (; x + 16 <= cols; x += 16) strip(x, first, end);
        if (x < cols) strip(cols - 16, first, end);
    }
}

void maskAverageHorizontal(const uint8_t* src, uint8_t* dst, int width, int height) {
    for (int r = 0; r < height; ++r) {
        const uint8_t* a = src + static_cast<ptrdiff_t>(r) * width;
        uint8_t* o = dst + static_cast<ptrdiff_t>(r) * width;
        if (width == 1) {
            o[0] = a[0];
            continue;
        }
        o[0] = static_cast<uint8_t>((2 * a[0] + a[1] + 1) / 3);
        int k = 1;
        for (; k + 16 < width; k += 16) store16(o + k, mean3(load16(a + k - 1), load16(a + k), load16(a + k + 1)));
        // The last inner outputs: one more step ending at width - 2 (it
        // rewrites some outputs with the same values; src and dst differ).
        if (k < width - 1 && width >= 18) {
            k = width - 17;
            store16(o + k, mean3(load16(a + k - 1), load16(a + k), load16(a + k + 1)));
            k = width - 1;
        }
        for (; k < width - 1; ++k) o[k] = static_cast<uint8_t>((a[k - 1] + a[k] + a[k + 1] + 1) / 3);
        o[width - 1] = static_cast<uint8_t>((a[width - 2] + 2 * a[width - 1] + 1) / 3);
    }
}

void maskAverageVertical(const uint8_t* src, uint8_t* dst, int width, int height) {
    for (int r = 0; r < height; ++r) {
        const uint8_t* mid = src + static_cast<ptrdiff_t>(r) * width;
        const uint8_t* above = r > 0 ? mid - width : mid;
        const uint8_t* below = r + 1 < height ? mid + width : mid;
        uint8_t* o = dst + static_cast<ptrdiff_t>(r) * width;
        int k = 0;
        for (; k + 16 <= width; k += 16) store16(o + k, mean3(load16(above + k), load16(mid + k), load16(below + k)));
        if (k < width && width >= 16) {  // one more step ending at the row's end
            k = width - 16;
            store16(o + k, mean3(load16(above + k), load16(mid + k), load16(below + k)));
            k = width;
        }
        for (; k < width; ++k) o[k] = static_cast<uint8_t>((above[k] + mid[k] + below[k] + 1) / 3);
    }
}

// Eight outputs of the same-size smoothers at x: the centre and the three
// pair sums widened to 16 bits and interleaved as (c, p1) and (p2, p3), so
// that a multiply-add with the taps interleaved as (t0, t1) and (t2, t3)
// gives each half of a 32-bit sum. Saturation to 16 bits and then to bytes
// clips as the plain form does.
inline __m128i smoothSums(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i inner0, __m128i inner1,
                          __m128i outer0, __m128i outer1) {
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v0, v1), inner0),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(v2, v3), outer0));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v0, v1), inner1),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(v2, v3), outer1));
    return _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8));
}
inline __m128i smoothEight(const uint8_t* const* lines, int x, __m128i inner0, __m128i inner1, __m128i outer0,
                           __m128i outer1) {
    const __m128i zero = _mm_setzero_si128();
    auto wide = [&](int k) { return _mm_unpacklo_epi8(load8(lines[k] + x), zero); };
    const __m128i q = smoothSums(wide(0), _mm_add_epi16(wide(1), wide(2)), _mm_add_epi16(wide(3), wide(4)),
                                 _mm_add_epi16(wide(5), wide(6)), inner0, inner1, outer0, outer1);
    return _mm_packus_epi16(q, q);
}

inline uint8_t smoothOne(const uint8_t* const* lines, int x, int t0, int t1, int t2, int t3) {
    const int32_t sum = t0 * lines[0][x] + t1 * (lines[1][x] + lines[2][x]) + t2 * (lines[3][x] + lines[4][x]) +
                        t3 * (lines[5][x] + lines[6][x]);
    return clip255(sum >> 8);
}

void smoothRow(const uint8_t* const* lines, const int16_t* const* taps, uint8_t* out, int count) {
    const int16_t *t0 = taps[0], *t1 = taps[1], *t2 = taps[2], *t3 = taps[3];
    int x = 0;
    auto step = [&](int at) {
        const __m128i i0 = load16(t0 + at), i1 = load16(t1 + at), o0 = load16(t2 + at), o1 = load16(t3 + at);
        store8(out + at, smoothEight(lines, at, _mm_unpacklo_epi16(i0, i1), _mm_unpackhi_epi16(i0, i1),
                                     _mm_unpacklo_epi16(o0, o1), _mm_unpackhi_epi16(o0, o1)));
    };
    for (; x + 8 <= count; x += 8) step(x);
    // The last outputs: one more step ending at the row's end (it rewrites
    // some outputs with the same values).
    if (x < count && count >= 8) {
        step(count - 8);
        x = count;
    }
    for (; x < count; ++x) out[x] = smoothOne(lines, x, t0[x], t1[x], t2[x], t3[x]);
}

void smoothRun(const uint8_t* const* lines, const int16_t* taps, uint8_t* out, int count) {
    const __m128i inner = pair(taps[0], taps[1]), outer = pair(taps[2], taps[3]);
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    // The line pointers in locals: the stores could otherwise alias lines[],
    // which each step would read again.
    const uint8_t* l[7];
    for (int k = 0; k < 7; ++k) l[k] = lines[k];
    // Sixteen outputs a step from whole loads of each line.
    for (; x + 16 <= count; x += 16) {
        __m128i v[7];
        for (int k = 0; k < 7; ++k) v[k] = load16(l[k] + x);
        auto half = [&](__m128i (*unpack)(__m128i, __m128i)) {
            return smoothSums(unpack(v[0], zero), _mm_add_epi16(unpack(v[1], zero), unpack(v[2], zero)),
                              _mm_add_epi16(unpack(v[3], zero), unpack(v[4], zero)),
                              _mm_add_epi16(unpack(v[5], zero), unpack(v[6], zero)), inner, inner, outer, outer);
        };
        store16(out + x, _mm_packus_epi16(half(_mm_unpacklo_epi8), half(_mm_unpackhi_epi8)));
    }
    for (; x + 8 <= count; x += 8) store8(out + x, smoothEight(lines, x, inner, inner, outer, outer));
    if (x < count && count >= 8) {  // one more step ending at the run's end
        store8(out + count - 8, smoothEight(lines, count - 8, inner, inner, outer, outer));
        x = count;
    }
    for (; x < count; ++x) out[x] = smoothOne(lines, x, taps[0], taps[1], taps[2], taps[3]);
}

// Sixteen outputs a step as eight at even and eight at odd positions: each
// 16-bit lane of a load at line + x + j holds the samples x + j + 2m
// (low byte) and x + j + 2m + 1 (high byte) of the outputs x + 2m and
// x + 2m + 1, so five loads give every tap of both, each taken out with a
// mask or a shift instead of widened from its own load. The two halves'
// bytes interleave again at the end.
void smoothRunLine(const uint8_t* line, const int16_t* taps, uint8_t* out, int count) {
    const __m128i inner = pair(taps[0], taps[1]), outer = pair(taps[2], taps[3]);
    const __m128i low = _mm_set1_epi16(0xFF);
    auto step = [&](int x) {
        const uint8_t* s = line + x;
        const __m128i b = load16(s - 2), c = load16(s), a = load16(s + 2);
        const __m128i lowB = _mm_and_si128(b, low), highB = _mm_srli_epi16(b, 8);
        const __m128i lowC = _mm_and_si128(c, low), highC = _mm_srli_epi16(c, 8);
        const __m128i lowA = _mm_and_si128(a, low), highA = _mm_srli_epi16(a, 8);
        const __m128i before3 = _mm_and_si128(load16(s - 3), low);  // sample x + 2m - 3
        const __m128i after4 = _mm_srli_epi16(load16(s + 3), 8);    // sample x + 2m + 4
        const __m128i even = smoothSums(lowC, _mm_add_epi16(highB, highC), _mm_add_epi16(lowB, lowA),
                                        _mm_add_epi16(before3, highA), inner, inner, outer, outer);
        const __m128i odd = smoothSums(highC, _mm_add_epi16(lowC, lowA), _mm_add_epi16(highB, highA),
                                       _mm_add_epi16(lowB, after4), inner, inner, outer, outer);
        const __m128i bytes = _mm_packus_epi16(even, odd);
        store16(out + x, _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
    };
    if (stepsOfSixteen(count, step) == count) return;
    const uint8_t* lines[7] = {line, line - 1, line + 1, line - 2, line + 2, line - 3, line + 3};
    smoothRun(lines, taps, out, count);
}

// Each of the eight rows is loaded and widened once for both output rows.
void smoothRunPair(const uint8_t* const* lines, const int16_t* taps, uint8_t* out0, uint8_t* out1, int count) {
    const __m128i inner = pair(taps[0], taps[1]), outer = pair(taps[2], taps[3]);
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* l[8];  // in locals, as in smoothRun
    for (int k = 0; k < 8; ++k) l[k] = lines[k];
    // Sixteen outputs of each row at x from the widened halves w of the rows.
    auto step = [&](int x) {
        __m128i r0[2], r1[2];
        for (int h = 0; h < 2; ++h) {
            __m128i w[8];
            for (int k = 0; k < 8; ++k) {
                const __m128i v = load16(l[k] + x);
                w[k] = h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
            }
            r0[h] = smoothSums(w[3], _mm_add_epi16(w[2], w[4]), _mm_add_epi16(w[1], w[5]),
                               _mm_add_epi16(w[0], w[6]), inner, inner, outer, outer);
            r1[h] = smoothSums(w[4], _mm_add_epi16(w[3], w[5]), _mm_add_epi16(w[2], w[6]),
                               _mm_add_epi16(w[1], w[7]), inner, inner, outer, outer);
        }
        store16(out0 + x, _mm_packus_epi16(r0[0], r0[1]));
        store16(out1 + x, _mm_packus_epi16(r1[0], r1[1]));
    };
    if (stepsOfSixteen(count, step) == count) return;
    const uint8_t* first[7] = {lines[3], lines[2], lines[4], lines[1], lines[5], lines[0], lines[6]};
    const uint8_t* second[7] = {lines[4], lines[3], lines[5], lines[2], lines[6], lines[1], lines[7]};
    smoothRun(first, taps, out0, count);
    smoothRun(second, taps, out1, count);
}

// Each of the ten rows is widened once for the four output rows: sixteen
// outputs of each a step, in two halves of eight that leave by themselves.
void smoothRunQuad(const uint8_t* const* lines, const int16_t* taps, uint8_t* const* out, int count) {
    const __m128i inner = pair(taps[0], taps[1]), outer = pair(taps[2], taps[3]);
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* l[10];  // in locals, as in smoothRun
    for (int k = 0; k < 10; ++k) l[k] = lines[k];
    uint8_t* o[4] = {out[0], out[1], out[2], out[3]};
    auto step = [&](int x) {
        for (int h = 0; h < 2; ++h) {
            __m128i w[10];
            for (int k = 0; k < 10; ++k) {
                const __m128i v = load16(l[k] + x);
                w[k] = h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
            }
            for (int r = 0; r < 4; ++r) {
                const __m128i q = smoothSums(w[3 + r], _mm_add_epi16(w[2 + r], w[4 + r]),
                                             _mm_add_epi16(w[1 + r], w[5 + r]), _mm_add_epi16(w[r], w[6 + r]), inner,
                                             inner, outer, outer);
                store8(o[r] + x + 8 * h, _mm_packus_epi16(q, q));
            }
        }
    };
    if (stepsOfSixteen(count, step) == count) return;
    for (int r = 0; r < 4; ++r) {
        const uint8_t* row[7] = {l[3 + r], l[2 + r], l[4 + r], l[1 + r], l[5 + r], l[r], l[6 + r]};
        smoothRun(row, taps, o[r], count);
    }
}

namespace {

// Eight outputs of the half-band decimator from the widened centre and pair
// sums: (16 c + 10 a1 - 3 a3 + a5 + 16) >> 5 on 16-bit lanes (the sums need
// 15 bits); saturation to bytes then clips as the plain form does.
// The tap registers come from halfbandTaps, opaque to the compiler, which
// would otherwise spend shifts and adds on each multiply.
struct HalfbandTaps {
    __m128i ten, minusThree, sixteen;
};
inline HalfbandTaps halfbandTaps() {
    HalfbandTaps t{_mm_set1_epi16(10), _mm_set1_epi16(-3), _mm_set1_epi16(16)};
    __asm__("" : "+x"(t.ten), "+x"(t.minusThree));
    return t;
}
inline __m128i halfbandEight(const HalfbandTaps& t, __m128i c, __m128i a1, __m128i a3, __m128i a5) {
    const __m128i taps = _mm_add_epi16(_mm_mullo_epi16(a1, t.ten), _mm_mullo_epi16(a3, t.minusThree));
    const __m128i rest = _mm_add_epi16(_mm_slli_epi16(c, 4), _mm_add_epi16(a5, t.sixteen));
    return _mm_srai_epi16(_mm_add_epi16(taps, rest), 5);
}

inline uint8_t halfbandOne(int c, int m1, int p1, int m3, int p3, int m5, int p5) {
    return clip255((16 * c + 10 * (m1 + p1) - 3 * (m3 + p3) + m5 + p5 + 16) >> 5);
}

}  // namespace

void halfbandVertical(const uint8_t* const* lines, uint8_t* out, int count) {
    const uint8_t *c = lines[0], *m1 = lines[1], *p1 = lines[2], *m3 = lines[3], *p3 = lines[4], *m5 = lines[5],
                  *p5 = lines[6];
    const __m128i zero = _mm_setzero_si128();
    const HalfbandTaps taps = halfbandTaps();
    auto step = [&](int x) {
        const __m128i vc = load16(c + x), v1 = load16(m1 + x), w1 = load16(p1 + x), v3 = load16(m3 + x),
                      w3 = load16(p3 + x), v5 = load16(m5 + x), w5 = load16(p5 + x);
        auto half = [&](__m128i (*unpack)(__m128i, __m128i)) {
            return halfbandEight(taps, unpack(vc, zero), _mm_add_epi16(unpack(v1, zero), unpack(w1, zero)),
                                 _mm_add_epi16(unpack(v3, zero), unpack(w3, zero)),
                                 _mm_add_epi16(unpack(v5, zero), unpack(w5, zero)));
        };
        store16(out + x, _mm_packus_epi16(half(_mm_unpacklo_epi8), half(_mm_unpackhi_epi8)));
    };
    for (int x = stepsOfSixteen(count, step); x < count; ++x) out[x] = halfbandOne(c[x], m1[x], p1[x], m3[x], p3[x], m5[x], p5[x]);
}

// Each 16-bit lane of a load at line + 2x + 2j holds the samples 2x + 2j and
// 2x + 2j + 1 of output x's lane: the low bytes of the load at 2x are the
// centres, the high bytes of the loads at 2x - 6 .. 2x + 4 the odd taps.
void halfbandHorizontal(const uint8_t* line, uint8_t* out, int count) {
    const __m128i low = _mm_set1_epi16(0xFF);
    const HalfbandTaps taps = halfbandTaps();
    auto eight = [&](int x) {
        const uint8_t* s = line + 2 * x;
        const __m128i mid = load16(s);
        auto odd = [](const uint8_t* at) { return _mm_srli_epi16(load16(at), 8); };
        return halfbandEight(taps, _mm_and_si128(mid, low), _mm_add_epi16(odd(s - 2), _mm_srli_epi16(mid, 8)),
                             _mm_add_epi16(odd(s - 4), odd(s + 2)), _mm_add_epi16(odd(s - 6), odd(s + 4)));
    };
    int x = 0;
    for (; x + 16 <= count; x += 16) store16(out + x, _mm_packus_epi16(eight(x), eight(x + 8)));
    if (x + 8 <= count) {
        const __m128i q = eight(x);
        store8(out + x, _mm_packus_epi16(q, q));
        x += 8;
    }
    if (x < count && count >= 8) {  // one more step ending at the line's end
        const __m128i q = eight(count - 8);
        store8(out + count - 8, _mm_packus_epi16(q, q));
        return;
    }
    for (; x < count; ++x) {
        const uint8_t* s = line + 2 * x;
        out[x] = halfbandOne(s[0], s[-1], s[1], s[-3], s[3], s[-5], s[5]);
    }
}

}  // namespace simd
