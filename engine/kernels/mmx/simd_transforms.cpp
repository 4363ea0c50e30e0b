// The 16-bit fast transform pair (Lee's factorisation with the multipliers
// sqrt(2)/2 and 1/(2 cos(k pi / 16))), eight rows or columns per
// instruction. A block whose values could overflow the 16-bit intermediates
// (see transform_guard.h) takes the wide form of the plain transform: the
// plain arithmetic in 32-bit lanes, equal to it bit for bit wherever it
// admits the block, and the plain transform itself where it does not.
#include "kernels/mmx/simd_kernels.h"
#include "kernels/mmx/transform_guard.h"
#include "kernels/plain/plain_kernels.h"

namespace simd {
namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_subs_epi16(a, b); }
inline __m128i dbl(__m128i a) { return _mm_adds_epi16(a, a); }
inline __m128i mulhi(__m128i a, int16_t k) { return _mm_mulhi_epi16(a, _mm_set1_epi16(k)); }

constexpr int16_t kC4 = 23170, kC6 = 17734, kC2 = 21407, kT1 = 16705, kT3 = 19705, kT5 = 29490,
                  kT7 = 20995;

inline void transpose(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Lane-wise test of transform_guard.h: true when every lane is admitted.
inline bool admits(const GuardBox box[2], const __m128i v[8]) {
    const __m128i zero = _mm_setzero_si128();
    auto absv = [&](__m128i x) { return _mm_max_epi16(x, _mm_subs_epi16(zero, x)); };
    const __m128i first = absv(v[0]);
    __m128i rest = absv(v[1]);
    for (int k = 2; k < 8; ++k) rest = _mm_max_epi16(rest, absv(v[k]));
    __m128i bad = _mm_set1_epi16(-1);
    for (int i = 0; i < 2; ++i) {
        const __m128i out = _mm_or_si128(_mm_cmpgt_epi16(first, _mm_set1_epi16(box[i].first)),
                                         _mm_cmpgt_epi16(rest, _mm_set1_epi16(box[i].rest)));
        bad = _mm_and_si128(bad, out);
    }
    return _mm_movemask_epi8(bad) == 0;
}

// Lane-wise largest and smallest of 8 registers.
inline void extremes(const __m128i v[8], __m128i* hi, __m128i* lo) {
    *hi = *lo = v[0];
    for (int k = 1; k < 8; ++k) {
        *hi = _mm_max_epi16(*hi, v[k]);
        *lo = _mm_min_epi16(*lo, v[k]);
    }
}

// Every lane of hi at most top and every lane of lo at least bottom.
inline bool within(__m128i hi, __m128i lo, int16_t bottom, int16_t top) {
    const __m128i out = _mm_or_si128(_mm_cmpgt_epi16(hi, _mm_set1_epi16(top)),
                                     _mm_cmplt_epi16(lo, _mm_set1_epi16(bottom)));
    return _mm_movemask_epi8(out) == 0;
}

// Boxes that are one cube, |v| <= side for all 8 values: then a pass admits
// its 8 rows or columns exactly when all 64 values lie within +-side, which
// the extremes of the block tell in any layout (-32768, whose saturated
// magnitude is 32767, lies outside every cube as it lies outside the box).
constexpr bool isCube(const GuardBox box[2]) {
    return box[0].first == box[0].rest && box[1].first == box[0].first && box[1].rest == box[0].first;
}
template <const TransformGuard& Guard, bool Column>
inline bool passAdmits(const __m128i v[8]) {
    constexpr const GuardBox* box = Column ? Guard.column : Guard.row;
    if constexpr (isCube(box)) {
        __m128i hi, lo;
        extremes(v, &hi, &lo);
        return within(hi, lo, static_cast<int16_t>(-box[0].first), box[0].first);
    } else {
        return admits(box, v);
    }
}

template <bool Column>
inline __m128i L_idct(__m128i v) {
    return Column ? _mm_srai_epi16(v, 1) : _mm_slli_epi16(v, 3);
}
template <bool Column>
inline __m128i M_idct(__m128i v) {
    return Column ? mulhi(dbl(v), kC4) : mulhi(_mm_slli_epi16(v, 5), kC4);
}

template <bool Column>
inline void idctPass(const __m128i X[8], __m128i y[8]) {
    const __m128i e0 = add(L_idct<Column>(X[4]), L_idct<Column>(X[0]));
    const __m128i e1 = sub(dbl(L_idct<Column>(X[0])), e0);
    const __m128i m2 = M_idct<Column>(X[2]);
    const __m128i f0 = add(L_idct<Column>(add(X[6], X[2])), m2);
    const __m128i f1 = sub(dbl(m2), f0);
    const __m128i g0 = add(mulhi(dbl(f0), kC6), e0);
    const __m128i g1 = add(mulhi(_mm_slli_epi16(f1, 2), kC2), e1);
    const __m128i g2 = sub(dbl(e0), g0);
    const __m128i g3 = sub(dbl(e1), g1);
    const __m128i s31 = add(X[3], X[1]);
    const __m128i s53 = add(X[5], X[3]);
    const __m128i s7531 = add(add(X[7], X[5]), s31);
    const __m128i m1 = M_idct<Column>(X[1]);
    const __m128i m3 = M_idct<Column>(s31);
    const __m128i h1 = add(L_idct<Column>(s53), m1);
    const __m128i h2 = add(L_idct<Column>(s7531), m3);
    const __m128i h3 = sub(dbl(m1), h1);
    const __m128i h4 = sub(dbl(m3), h2);
    const __m128i q0 = add(mulhi(dbl(h2), kC6), h1);
    const __m128i q1 = add(mulhi(_mm_slli_epi16(h4, 2), kC2), h3);
    const __m128i q2 = sub(dbl(h1), q0);
    const __m128i q3 = sub(dbl(h3), q1);
    y[0] = add(mulhi(dbl(q0), kT1), g0);
    y[7] = sub(dbl(g0), y[0]);
    y[1] = add(mulhi(dbl(q1), kT3), g1);
    y[6] = sub(dbl(g1), y[1]);
    y[2] = add(mulhi(dbl(q3), kT5), g3);
    y[5] = sub(dbl(g3), y[2]);
    y[3] = add(mulhi(_mm_slli_epi16(q2, 3), kT7), g2);
    y[4] = sub(dbl(g2), y[3]);
    if (Column) {
        const __m128i round = _mm_set1_epi16(16);
        for (int k = 0; k < 8; ++k) y[k] = _mm_srai_epi16(add(y[k], round), 5);
    }
}

template <bool Column>
inline __m128i L_fdct(__m128i v) {
    return Column ? _mm_srai_epi16(v, 2) : _mm_slli_epi16(v, 3);
}
template <bool Column>
inline __m128i M_fdct(__m128i v) {
    return Column ? mulhi(v, kC4) : mulhi(_mm_slli_epi16(v, 5), kC4);
}

// The forward pass as the 16-bit model states it, with each difference of
// the model's butterflies, 2a - (a + b), formed as a - b: the same value,
// as no step of an admitted block saturates (transform_guard.h). The
// column pass's rounding of results 0 and 4 rides on L(b0): (L(b1) + L(b0))
// + 4 = L(b1) + (L(b0) + 4), (L(b0) - L(b1)) + 4 = 2 (L(b0) + 4) - that.
template <bool Column>
inline void fdctPass(const __m128i x[8], __m128i Y[8]) {
    __m128i a[4], d[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = add(x[k], x[7 - k]);
        d[k] = sub(x[k], x[7 - k]);
        if (Column) {
            a[k] = _mm_srai_epi16(a[k], 1);
            d[k] = _mm_srai_epi16(d[k], 1);
        }
    }
    const __m128i b0 = add(a[3], a[0]);
    const __m128i b1 = add(a[2], a[1]);
    const __m128i b2 = sub(a[0], a[3]);
    const __m128i b3 = sub(a[1], a[2]);
    const __m128i round = _mm_set1_epi16(4);
    if (Column) {
        const __m128i l0 = add(L_fdct<Column>(b0), round);
        Y[0] = add(L_fdct<Column>(b1), l0);
        Y[4] = sub(dbl(l0), Y[0]);
    } else {
        Y[0] = add(L_fdct<Column>(b1), L_fdct<Column>(b0));
        Y[4] = sub(L_fdct<Column>(b0), L_fdct<Column>(b1));
    }
    const __m128i u = sub(b2, b3);
    const __m128i w0 = add(M_fdct<Column>(b3), L_fdct<Column>(u));
    const __m128i w1 = sub(L_fdct<Column>(u), M_fdct<Column>(b3));
    Y[2] = mulhi(_mm_slli_epi16(w0, 2), kC2);
    Y[6] = mulhi(dbl(w1), kC6);
    const __m128i s32 = add(d[3], d[2]);
    const __m128i s21 = add(d[2], d[1]);
    const __m128i s10 = add(d[1], d[0]);
    const __m128i s3210 = add(s32, s10);
    const __m128i m0 = M_fdct<Column>(d[0]);
    const __m128i m10 = M_fdct<Column>(s10);
    const __m128i h1 = add(L_fdct<Column>(s21), m0);
    const __m128i h2 = add(L_fdct<Column>(s3210), m10);
    const __m128i h3 = sub(m0, L_fdct<Column>(s21));
    const __m128i h4 = sub(m10, L_fdct<Column>(s3210));
    const __m128i c2 = mulhi(dbl(h2), kC6);
    const __m128i c4 = mulhi(_mm_slli_epi16(h4, 2), kC2);
    const __m128i q0 = add(c2, h1);
    const __m128i q1 = add(c4, h3);
    const __m128i q2 = sub(h1, c2);
    const __m128i q3 = sub(h3, c4);
    Y[1] = mulhi(dbl(q0), kT1);
    Y[3] = mulhi(dbl(q1), kT3);
    Y[5] = mulhi(dbl(q3), kT5);
    Y[7] = mulhi(_mm_slli_epi16(q2, 3), kT7);
    if (Column) {
        for (int k = 1; k < 8; ++k)
            if (k != 4) Y[k] = add(Y[k], round);
        for (int k = 0; k < 8; ++k) Y[k] = _mm_srai_epi16(Y[k], 3);
    }
}

// The plain transforms in 32-bit lanes. Every product of the plain form is
// a 16-bit value times a constant below 2^15, or a sum of two such, which is
// what pmaddwd forms exactly: each multiply-and-add step of the plain form
// is rewritten as one linear form of the pass inputs (the plain form adds
// no rounding between the products it sums), taken pairwise. The 8 values
// of a pass come in lanes 0..3 and 4..7 of the 16-bit registers; the 32-bit
// results are halves lo and hi.
struct Wide {
    __m128i lo, hi;
};
inline Wide wadd(Wide a, Wide b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline Wide wadd(Wide a, int32_t k) {
    const __m128i c = _mm_set1_epi32(k);
    return {_mm_add_epi32(a.lo, c), _mm_add_epi32(a.hi, c)};
}
template <int N>
inline Wide wsra(Wide a) {
    return {_mm_srai_epi32(a.lo, N), _mm_srai_epi32(a.hi, N)};
}
// ka * a + kb * b for the 8 lanes of a and b.
inline Wide madd(__m128i a, __m128i b, int16_t ka, int16_t kb) {
    const __m128i k = _mm_set_epi16(kb, ka, kb, ka, kb, ka, kb, ka);
    return {_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k)};
}
inline __m128i pack(Wide a) { return _mm_packs_epi32(a.lo, a.hi); }

// (181 v + 128) >> 8 without forming 181 v, which leaves 32 bits for the
// largest v: with v = 32768 a + b, 0 <= b < 32768, it is 23168 a + ((181 b +
// 128) >> 8), two products of pmaddwd, for |v| < 2^30 (a within 16 bits;
// every v of idctWide stays below 10498 * 2^15 < 2^29).
inline __m128i scale181(__m128i v) {
    const __m128i a = _mm_madd_epi16(_mm_srai_epi32(v, 15), _mm_set1_epi32(23168));  // a in the low half
    const __m128i b = _mm_madd_epi16(_mm_and_si128(v, _mm_set1_epi32(32767)), _mm_set1_epi32(181));
    return _mm_add_epi32(a, _mm_srai_epi32(_mm_add_epi32(b, _mm_set1_epi32(128)), 8));
}

// The lanes a pass of idctWide forms: the lower or upper 4 of the 8 (the
// 32-bit values of one __m128i) or all 8 (a Wide).
struct LowerLanes {
    using V = __m128i;
    static V unpack(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
};
struct AllLanes {
    using V = Wide;
    static V unpack(__m128i a, __m128i b) { return {_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b)}; }
};
inline __m128i vadd(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline Wide vadd(Wide a, Wide b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline __m128i vsub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
inline Wide vsub(Wide a, Wide b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
template <int N>
inline __m128i vsra(__m128i a) { return _mm_srai_epi32(a, N); }
template <int N>
inline Wide vsra(Wide a) { return {_mm_srai_epi32(a.lo, N), _mm_srai_epi32(a.hi, N)}; }
inline __m128i vmadd(__m128i p, __m128i k) { return _mm_madd_epi16(p, k); }
inline Wide vmadd(Wide p, __m128i k) { return {_mm_madd_epi16(p.lo, k), _mm_madd_epi16(p.hi, k)}; }
inline __m128i vsplat(__m128i, __m128i k) { return k; }
inline Wide vsplat(Wide, __m128i k) { return {k, k}; }
inline Wide scale181(Wide v) { return {scale181(v.lo), scale181(v.hi)}; }

// One pass of the plain inverse transform over X[0..7], for the lanes of
// Lanes as 32-bit results r[0..7]. Row pass: x0 = 2048 X0 + 128, x1 = 2048
// X4, the odd part unscaled, results >> 8. Column pass: x0 = 256 Y0 + 8192,
// x1 = 256 Y4, each odd product + 4 then >> 3, results >> 14. In the row
// pass x4 = 565 (X1 + X7) + 2276 X1 = 2841 X1 + 565 X7, and so on.
// Sparse: X[4..7] are zero, and the terms they would add are left out; the
// row pass, which rounds no product, then forms each of its butterfly sums
// as one linear form of X0 and X2 or of X1 and X3 (e.g. x7 + x3 = 2048 X0
// + 2676 X2 + 128).
template <bool Column, class Lanes, bool Sparse>
inline void idctWidePass(const __m128i X[8], typename Lanes::V r[8]) {
    using V = typename Lanes::V;
    auto madd1 = [](V p, int16_t ka, int16_t kb) {
        return vmadd(p, _mm_set_epi16(kb, ka, kb, ka, kb, ka, kb, ka));
    };
    auto odd = [](V p) {
        if constexpr (Column) return vsra<3>(vadd(p, vsplat(p, _mm_set1_epi32(4))));
        else return p;
    };
    constexpr int16_t s = Column ? 256 : 2048;
    auto rounded = [](V p) { return vadd(p, vsplat(p, _mm_set1_epi32(Column ? 8192 : 128))); };
    V x1, x4, x5, x6, x7, x8, y0, y3;
    if constexpr (Sparse && !Column) {
        const V p02 = Lanes::unpack(X[0], X[2]);
        x7 = rounded(madd1(p02, s, 2676));
        x8 = rounded(madd1(p02, s, -2676));
        y3 = rounded(madd1(p02, s, 1108));
        y0 = rounded(madd1(p02, s, -1108));
        const V p13 = Lanes::unpack(X[1], X[3]);
        x1 = madd1(p13, 2841, 2408);
        x4 = madd1(p13, 2841, -2408);
        x6 = madd1(p13, 565, -1609);
        x5 = madd1(p13, 565, 1609);
    } else {
        V base, diff, x2, x3, x7o;
        if constexpr (Sparse) {
            const V p02 = Lanes::unpack(X[0], X[2]);
            base = diff = rounded(madd1(p02, s, 0));
            x2 = odd(madd1(p02, 0, 1108));
            x3 = odd(madd1(p02, 0, 2676));
            const V p13 = Lanes::unpack(X[1], X[3]);
            x4 = odd(madd1(p13, 2841, 0));
            x5 = odd(madd1(p13, 565, 0));
            x6 = odd(madd1(p13, 0, 2408));
            x7o = odd(madd1(p13, 0, -1609));
        } else {
            const V p04 = Lanes::unpack(X[0], X[4]);
            base = rounded(madd1(p04, s, s));
            diff = rounded(madd1(p04, s, -s));
            const V p26 = Lanes::unpack(X[2], X[6]);
            x2 = odd(madd1(p26, 1108, -2676));
            x3 = odd(madd1(p26, 2676, 1108));
            const V p17 = Lanes::unpack(X[1], X[7]);
            const V p53 = Lanes::unpack(X[5], X[3]);
            x4 = odd(madd1(p17, 2841, 565));
            x5 = odd(madd1(p17, 565, -2841));
            x6 = odd(madd1(p53, 1609, 2408));
            x7o = odd(madd1(p53, 2408, -1609));
        }
        x7 = vadd(base, x3);
        x8 = vsub(base, x3);
        y3 = vadd(diff, x2);
        y0 = vsub(diff, x2);
        x1 = vadd(x4, x6);
        x4 = vsub(x4, x6);
        x6 = vadd(x5, x7o);
        x5 = vsub(x5, x7o);
    }
    const V r2 = scale181(vadd(x4, x5));
    const V r4 = scale181(vsub(x4, x5));
    constexpr int shift = Column ? 14 : 8;
    r[0] = vsra<shift>(vadd(x7, x1));
    r[7] = vsra<shift>(vsub(x7, x1));
    r[1] = vsra<shift>(vadd(y3, r2));
    r[6] = vsra<shift>(vsub(y3, r2));
    r[2] = vsra<shift>(vadd(y0, r4));
    r[5] = vsra<shift>(vsub(y0, r4));
    r[3] = vsra<shift>(vadd(x8, x6));
    r[4] = vsra<shift>(vsub(x8, x6));
}

// The row pass over rows 0..3 alone, packed to 16 bits: p[j] holds results
// 2j (lanes 0..3) and 2j + 1 (lanes 4..7) of the 4 rows.
template <bool Sparse>
inline void idctWideUpperRows(const __m128i X[8], __m128i p[4]) {
    __m128i r[8];
    idctWidePass<false, LowerLanes, Sparse>(X, r);
    for (int j = 0; j < 4; ++j) p[j] = _mm_packs_epi32(r[2 * j], r[2 * j + 1]);
}
// The row pass over all 8 rows: t[k] holds result k of each row.
template <bool Sparse>
inline void idctWideRows(const __m128i X[8], __m128i t[8]) {
    Wide r[8];
    idctWidePass<false, AllLanes, Sparse>(X, r);
    for (int k = 0; k < 8; ++k) t[k] = pack(r[k]);
}

// Rows 0..3 of the results from idctWideUpperRows: t[k] = row k.
inline void transposeRows(const __m128i p[4], __m128i t[4]) {
    const __m128i u0 = _mm_unpacklo_epi16(p[0], p[1]), u1 = _mm_unpackhi_epi16(p[0], p[1]);
    const __m128i u2 = _mm_unpacklo_epi16(p[2], p[3]), u3 = _mm_unpackhi_epi16(p[2], p[3]);
    const __m128i v0 = _mm_unpacklo_epi16(u0, u1), v1 = _mm_unpackhi_epi16(u0, u1);
    const __m128i v2 = _mm_unpacklo_epi16(u2, u3), v3 = _mm_unpackhi_epi16(u2, u3);
    t[0] = _mm_unpacklo_epi64(v0, v2);
    t[1] = _mm_unpackhi_epi64(v0, v2);
    t[2] = _mm_unpacklo_epi64(v1, v3);
    t[3] = _mm_unpackhi_epi64(v1, v3);
}

template <bool Sparse>
inline void idctWideColumns(const __m128i t[8], DctBlock* block) {
    Wide y[8];
    idctWidePass<true, AllLanes, Sparse>(t, y);
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, pack(y[k]));
}

// A row result beyond 16 bits saturated to 32767 or -32768.
inline bool handOverHolds(__m128i hi, __m128i lo) {
    const __m128i out = _mm_or_si128(_mm_cmpeq_epi16(hi, _mm_set1_epi16(32767)),
                                     _mm_cmpeq_epi16(lo, _mm_set1_epi16(-32768)));
    return _mm_movemask_epi8(out) == 0;
}

// The plain inverse transform of the block whose rows are X (X[k]: value k of
// each row). Every step of both passes fits 32 bits for any 16-bit input
// (the largest, a final sum of the row pass, stays below 15303 * 2^15 <
// 2^29; scale181 keeps 181 v from being formed); what limits the form is
// the 16-bit hand-over between the passes, which holds when every row
// result lies within -32767..32766 (so for every block of
// coefficients within +-548, and for the intra blocks with a DC coefficient
// up to 2047 that the 16-bit form rejects); a row result of 32767 or beyond
// saturates to 32767 or -32768 in the hand-over, so those two values reject. Returns false, leaving the block
// as it was, for a block with a larger row result. lowerRowsZero: rows 4..7
// of the block are all zero, and so are their row results (each is
// (0 + 128) >> 8), which the row pass then does not form; rightColumnsZero:
// columns 4..7 are, the row pass's X[4..7].
inline bool idctWide(const __m128i X[8], DctBlock* block, bool lowerRowsZero, bool rightColumnsZero) {
    __m128i t[8], hi, lo;  // t[k]: row k of the row pass's result
    if (lowerRowsZero) {  // and the column pass's X[4..7] are zero
        __m128i p[4];
        if (rightColumnsZero) idctWideUpperRows<true>(X, p);
        else idctWideUpperRows<false>(X, p);
        hi = _mm_max_epi16(_mm_max_epi16(p[0], p[1]), _mm_max_epi16(p[2], p[3]));
        lo = _mm_min_epi16(_mm_min_epi16(p[0], p[1]), _mm_min_epi16(p[2], p[3]));
        if (!handOverHolds(hi, lo)) return false;
        transposeRows(p, t);
        idctWideColumns<true>(t, block);
    } else {
        if (rightColumnsZero) idctWideRows<true>(X, t);
        else idctWideRows<false>(X, t);
        extremes(t, &hi, &lo);
        if (!handOverHolds(hi, lo)) return false;
        transpose(t);
        idctWideColumns<false>(t, block);
    }
    return true;
}

// One pass of the plain forward transform over x[0..7]; the 16-bit sums
// (up to 4 values in the row pass, 2 and 4 in the column pass) stay within
// 16 bits for the inputs fdctWide admits. The odd outputs are the plain
// form's sums multiplied out, e.g. R1 = t7 + z1 + z4 = 2260 t4 + 6437 t5 +
// 9633 t6 + 11363 t7.
template <bool Column>
inline void fdctWidePass(const __m128i x[8], __m128i out[8]) {
    const __m128i t0 = _mm_add_epi16(x[0], x[7]), t7 = _mm_sub_epi16(x[0], x[7]);
    const __m128i t1 = _mm_add_epi16(x[1], x[6]), t6 = _mm_sub_epi16(x[1], x[6]);
    const __m128i t2 = _mm_add_epi16(x[2], x[5]), t5 = _mm_sub_epi16(x[2], x[5]);
    const __m128i t3 = _mm_add_epi16(x[3], x[4]), t4 = _mm_sub_epi16(x[3], x[4]);
    const __m128i t10 = _mm_add_epi16(t0, t3), t13 = _mm_sub_epi16(t0, t3);
    const __m128i t11 = _mm_add_epi16(t1, t2), t12 = _mm_sub_epi16(t1, t2);
    constexpr int shift = Column ? 18 : 11;
    constexpr int32_t round = 1 << (shift - 1);
    if (Column) {
        out[0] = pack(wsra<5>(wadd(madd(t10, t11, 1, 1), 16)));
        out[4] = pack(wsra<5>(wadd(madd(t10, t11, 1, -1), 16)));
    } else {
        out[0] = _mm_slli_epi16(_mm_add_epi16(t10, t11), 2);
        out[4] = _mm_slli_epi16(_mm_sub_epi16(t10, t11), 2);
    }
    out[2] = pack(wsra<shift>(wadd(madd(t13, t12, 10703, 4433), round)));
    out[6] = pack(wsra<shift>(wadd(madd(t13, t12, 4433, -10704), round)));
    auto odd = [&](int16_t k4, int16_t k5, int16_t k6, int16_t k7) {
        return pack(wsra<shift>(wadd(wadd(madd(t4, t5, k4, k5), madd(t6, t7, k6, k7)), round)));
    };
    out[7] = odd(-11363, 9633, -6436, 2260);
    out[5] = odd(9633, 2261, -11362, 6437);
    out[3] = odd(-6436, -11362, -2259, 9633);
    out[1] = odd(2260, 6437, 9633, 11363);
}

// The plain forward transform of the block whose rows are x (x[k]: value k
// of each row), for a block whose 64 values lie within +-255 (every
// prediction error): the row results then lie within +-8160 and every
// 16-bit sum of the column pass within +-32640. Returns false, leaving the
// block as it was, for any other block.
inline bool fdctWide(const __m128i x[8], DctBlock* block) {
    __m128i hi, lo;
    extremes(x, &hi, &lo);
    if (!within(hi, lo, -255, 255)) return false;
    __m128i r[8], y[8];
    fdctWidePass<false>(x, r);
    transpose(r);  // r[k]: row k of the row pass's result
    fdctWidePass<true>(r, y);
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, y[k]);
    return true;
}

inline bool allZero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }

// The wide forms of one block as it lies in memory.
template <bool (*WideForm)(const __m128i*, DctBlock*)>
inline bool wideBlock(DctBlock* block) {
    __m128i v[8];
    for (int k = 0; k < 8; ++k) v[k] = load16(block->v + 8 * k);
    transpose(v);  // v[k]: value k of each of the 8 rows
    return WideForm(v, block);
}
inline bool idctWideBlock(DctBlock* block) {
    __m128i v[8];
    for (int k = 0; k < 8; ++k) v[k] = load16(block->v + 8 * k);
    const __m128i lower = _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7]));
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3])), lower);
    const bool rightColumnsZero = (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) & 0xFF00) == 0xFF00;
    transpose(v);  // v[k]: value k of each of the 8 rows
    return idctWide(v, block, allZero(lower), rightColumnsZero);
}

// The fallback: the wide form, or the plain transform where that does not
// admit the block either. Out of line, so that the 16-bit path keeps its
// registers.
template <bool (*Wide)(DctBlock*), void (*Plain)(DctBlock*)>
[[gnu::noinline]] void fallback(DctBlock* block) {
    if (!Wide(block)) Plain(block);
}

// Rows, then columns, all in registers; the block is written only when
// both passes were admitted, so the fallback sees the input.
template <void (*RowPass)(const __m128i*, __m128i*), void (*ColumnPass)(const __m128i*, __m128i*),
          void (*Fallback)(DctBlock*), const TransformGuard& Guard>
inline void transformBlock(DctBlock* block) {
    static_assert(Guard.whole == 0 || isCube(Guard.row));
    __m128i v[8], t[8];
    for (int k = 0; k < 8; ++k) v[k] = load16(block->v + 8 * k);
    bool both = false, rows;  // both: admitted by both passes
    if constexpr (isCube(Guard.row)) {
        // One pass over the extremes serves all tests, before the transpose;
        // the most common block, within +-whole, takes one.
        __m128i hi, lo;
        extremes(v, &hi, &lo);
        if (Guard.whole > 0 && within(hi, lo, static_cast<int16_t>(-Guard.whole), Guard.whole)) {
            both = rows = true;
        } else {
            both = Guard.samples && within(hi, lo, 0, 255);
            rows = both || within(hi, lo, static_cast<int16_t>(-Guard.row[0].first), Guard.row[0].first);
        }
        transpose(v);  // v[k]: value k of each of the 8 rows
    } else {
        if (Guard.samples) {
            __m128i hi, lo;
            extremes(v, &hi, &lo);
            both = within(hi, lo, 0, 255);
        }
        transpose(v);
        rows = both || passAdmits<Guard, false>(v);
    }
    if (!rows) return Fallback(block);
    RowPass(v, t);
    if constexpr (isCube(Guard.column)) {
        // The cube's test holds in any layout: before the transpose.
        if (!both && !passAdmits<Guard, true>(t)) return Fallback(block);
        transpose(t);  // t[k]: row k of the row pass's result
    } else {
        transpose(t);
        if (!both && !passAdmits<Guard, true>(t)) return Fallback(block);
    }
    ColumnPass(t, v);
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, v[k]);
}

}  // namespace

bool idctBlockWide(DctBlock* block) { return idctWideBlock(block); }
bool fdctBlockWide(DctBlock* block) { return wideBlock<fdctWide>(block); }

void idctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b)
            transformBlock<idctPass<false>, idctPass<true>, fallback<idctWideBlock, plain::idctBlock>, kIdctGuard>(&b);
}

// A block whose rows 1..7 are empty, from X (X[k]: value k of each row). Its
// row results R0..R7 (row 0's; the other rows' are 0) reach the column pass
// alone, which gives (Rk + 32) >> 6 all down column k: every row of the
// result is the same. The row pass fits 32 bits for any 16-bit input and
// |Rk| stays below 2^21, so this holds for every such block.
template <bool Sparse>
inline void idctFirstRow(const __m128i X[8], DctBlock* block) {
    __m128i r[8];  // lane 0: Rk
    idctWidePass<false, LowerLanes, Sparse>(X, r);
    const __m128i r0123 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(r[0], r[1]), _mm_unpacklo_epi32(r[2], r[3]));
    const __m128i r4567 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(r[4], r[5]), _mm_unpacklo_epi32(r[6], r[7]));
    const __m128i round = _mm_set1_epi32(32);
    const __m128i row = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(r0123, round), 6),
                                        _mm_srai_epi32(_mm_add_epi32(r4567, round), 6));
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, row);
}

// A block whose columns 1..7 are empty, from its rows v (v[k]: row k). Row k
// gives 8 X_k0 in all 8 places, so every column of the row results is
// Y = (8 X_00, ..., 8 X_70) and every row of the result is constant: the
// column pass over 4 copies of Y. Y reaches the column pass in 16 bits, as
// in idctWide, for X_k0 within +-4095; returns false, leaving the block as
// it was, for any other.
inline bool idctFirstColumn(const __m128i v[8], DctBlock* block) {
    const __m128i c01 = _mm_unpacklo_epi16(v[0], v[1]), c23 = _mm_unpacklo_epi16(v[2], v[3]);
    const __m128i c45 = _mm_unpacklo_epi16(v[4], v[5]), c67 = _mm_unpacklo_epi16(v[6], v[7]);
    const __m128i c = _mm_unpacklo_epi64(_mm_unpacklo_epi32(c01, c23), _mm_unpacklo_epi32(c45, c67));  // X_k0
    if (!within(c, c, -4095, 4095)) return false;
    const __m128i y = _mm_slli_epi16(c, 3);
    const __m128i lo = _mm_unpacklo_epi16(y, y), hi = _mm_unpackhi_epi16(y, y);  // 32-bit lanes: Yk twice
    __m128i t[8];  // t[k]: Yk in lanes 0..3
    t[0] = _mm_shuffle_epi32(lo, 0x00);
    t[1] = _mm_shuffle_epi32(lo, 0x55);
    t[2] = _mm_shuffle_epi32(lo, 0xAA);
    t[3] = _mm_shuffle_epi32(lo, 0xFF);
    t[4] = _mm_shuffle_epi32(hi, 0x00);
    t[5] = _mm_shuffle_epi32(hi, 0x55);
    t[6] = _mm_shuffle_epi32(hi, 0xAA);
    t[7] = _mm_shuffle_epi32(hi, 0xFF);
    __m128i r[8];
    idctWidePass<true, LowerLanes, false>(t, r);
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, _mm_packs_epi32(r[k], r[k]));
    return true;
}

// A block with nothing outside its first row (below: rows 1..7 are empty)
// or its first column (zero: the byte mask of its empty columns), as it lies
// in memory. Returns false, leaving the block as it was, for a first column
// that idctFirstColumn turns away. Out of line: the common blocks, empty or
// full, keep their registers.
[[gnu::noinline]] bool idctFirstLine(DctBlock* block, int zero, bool rowsBelowZero) {
    if ((zero & 0xFFFC) == 0xFFFC && rowsBelowZero) {
        // The DC alone: the row result 8 X00, then (8 X00 + 32) >> 6 everywhere.
        const __m128i dc = _mm_set1_epi16(static_cast<int16_t>((block->v[0] + 4) >> 3));
        for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, dc);
        return true;
    }
    __m128i v[8];
    for (int k = 0; k < 8; ++k) v[k] = load16(block->v + 8 * k);
    if (!rowsBelowZero) return idctFirstColumn(v, block);
    transpose(v);  // v[k]: value k of each of the 8 rows
    if ((zero & 0xFF00) == 0xFF00) idctFirstRow<true>(v, block);
    else idctFirstRow<false>(v, block);
    return true;
}

// Most blocks of predicted pictures are empty, and the plain transform
// leaves an empty block as it is.
void idctMacroblocksInteger(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) {
            auto row = [&b](int k) { return load16(b.v + 8 * k); };
            const __m128i lower = _mm_or_si128(_mm_or_si128(row(4), row(5)), _mm_or_si128(row(6), row(7)));
            const __m128i below = _mm_or_si128(_mm_or_si128(row(1), _mm_or_si128(row(2), row(3))), lower);  // rows 1..7
            const __m128i any = _mm_or_si128(row(0), below);
            const int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128()));  // bytes of zero columns
            if (zero == 0xFFFF) continue;
            const bool rowsBelowZero = allZero(below);
            if ((rowsBelowZero || (zero & 0xFFFC) == 0xFFFC) && idctFirstLine(&b, zero, rowsBelowZero)) continue;
            __m128i v[8];
            for (int k = 0; k < 8; ++k) v[k] = row(k);
            transpose(v);  // v[k]: value k of each of the 8 rows
            if (!idctWide(v, &b, allZero(lower), (zero & 0xFF00) == 0xFF00)) plain::idctBlock(&b);
        }
}

void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b)
            transformBlock<fdctPass<false>, fdctPass<true>, fallback<wideBlock<fdctWide>, plain::fdctBlock>, kFdctGuard>(&b);
}

}  // namespace simd
