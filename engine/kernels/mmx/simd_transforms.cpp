// The 16-bit fast transform pair (Lee's factorisation with the multipliers
// sqrt(2)/2 and 1/(2 cos(k pi / 16))), eight rows or columns per
// instruction. A block whose values could overflow the 16-bit intermediates
// takes the plain transform instead (see transform_guard.h).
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

// All 64 values within 0..255.
inline bool isSampleBlock(const __m128i v[8]) {
    __m128i lo = v[0], hi = v[0];
    for (int k = 1; k < 8; ++k) {
        lo = _mm_min_epi16(lo, v[k]);
        hi = _mm_max_epi16(hi, v[k]);
    }
    const __m128i out = _mm_or_si128(_mm_cmplt_epi16(lo, _mm_setzero_si128()),
                                     _mm_cmpgt_epi16(hi, _mm_set1_epi16(255)));
    return _mm_movemask_epi8(out) == 0;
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

template <bool Column>
inline void fdctPass(const __m128i x[8], __m128i Y[8]) {
    __m128i a[4], d[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = add(x[k], x[7 - k]);
        d[k] = sub(dbl(x[k]), a[k]);
        if (Column) {
            a[k] = _mm_srai_epi16(a[k], 1);
            d[k] = _mm_srai_epi16(d[k], 1);
        }
    }
    const __m128i b0 = add(a[3], a[0]);
    const __m128i b1 = add(a[2], a[1]);
    const __m128i b2 = sub(dbl(a[0]), b0);
    const __m128i b3 = sub(dbl(a[1]), b1);
    Y[0] = add(L_fdct<Column>(b1), L_fdct<Column>(b0));
    Y[4] = sub(dbl(L_fdct<Column>(b0)), Y[0]);
    const __m128i u = sub(b2, b3);
    const __m128i w0 = add(M_fdct<Column>(b3), L_fdct<Column>(u));
    const __m128i w1 = sub(dbl(L_fdct<Column>(u)), w0);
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
    const __m128i h3 = sub(dbl(m0), h1);
    const __m128i h4 = sub(dbl(m10), h2);
    const __m128i q0 = add(mulhi(dbl(h2), kC6), h1);
    const __m128i q1 = add(mulhi(_mm_slli_epi16(h4, 2), kC2), h3);
    const __m128i q2 = sub(dbl(h1), q0);
    const __m128i q3 = sub(dbl(h3), q1);
    Y[1] = mulhi(dbl(q0), kT1);
    Y[3] = mulhi(dbl(q1), kT3);
    Y[5] = mulhi(dbl(q3), kT5);
    Y[7] = mulhi(_mm_slli_epi16(q2, 3), kT7);
    if (Column) {
        const __m128i round = _mm_set1_epi16(4);
        for (int k = 0; k < 8; ++k) Y[k] = _mm_srai_epi16(add(Y[k], round), 3);
    }
}

// Rows, then columns, all in registers; the block is written only when
// both passes were admitted, so the plain fallback sees the input.
template <void (*RowPass)(const __m128i*, __m128i*), void (*ColumnPass)(const __m128i*, __m128i*),
          void (*Plain)(DctBlock*)>
inline void transformBlock(DctBlock* block, const TransformGuard& guard) {
    __m128i v[8], t[8];
    for (int k = 0; k < 8; ++k) v[k] = load16(block->v + 8 * k);
    const bool samples = guard.samples && isSampleBlock(v);
    transpose(v);  // v[k]: value k of each of the 8 rows
    if (!samples && !admits(guard.row, v)) return Plain(block);
    RowPass(v, t);
    transpose(t);  // t[k]: row k of the row pass's result
    if (!samples && !admits(guard.column, t)) return Plain(block);
    ColumnPass(t, v);
    for (int k = 0; k < 8; ++k) store16(block->v + 8 * k, v[k]);
}

}  // namespace

void idctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b)
            transformBlock<idctPass<false>, idctPass<true>, plain::idctBlock>(&b, kIdctGuard);
}

void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b)
            transformBlock<fdctPass<false>, fdctPass<true>, plain::fdctBlock>(&b, kFdctGuard);
}

}  // namespace simd
