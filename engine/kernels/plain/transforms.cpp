// The integer 8x8 transforms: the inverse with 11-bit constants and 8 extra
// bits of precision in the rows, the forward in the 13-bit-constant form of
// the Loeffler-Ligtenberg-Moschytz factorisation with two extra bits between
// the passes. The reduced pair uses the same formulas on the top-left 4x4
// coefficients only.
//
// The intermediate table holds 32-bit values; the arithmetic runs in 64 bits
// so that blocks of extreme values (outside what MPEG coefficients reach)
// give a well-defined result instead of overflowing.
#include <cstring>

#include "kernels/plain/plain_kernels.h"

namespace plain {
namespace {

// Inverse transform; N = 8 full, N = 4 reduced (coefficients outside the
// top-left N x N are taken as 0 and never read).
template <int N>
void idct(DctBlock* block) {
    int16_t* b = block->v;
    // Most blocks of predicted pictures are empty: every pass of an empty
    // block gives 0, so its result is the empty block.
    int16_t any = 0;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) any |= b[8 * r + c];
    if (any == 0) {
        if (N < 8) std::memset(b, 0, sizeof block->v);
        return;
    }
    int32_t tmp[64];
    for (int i = 0; i < 8; ++i) {
        int32_t* t = tmp + 8 * i;
        if (i >= N) {
            std::memset(t, 0, 8 * sizeof *t);
            continue;
        }
        const int16_t* X = b + 8 * i;
        int64_t X4 = 0, X5 = 0, X6 = 0, X7 = 0;
        if (N == 8) {
            X4 = X[4];
            X5 = X[5];
            X6 = X[6];
            X7 = X[7];
        }
        const int64_t X1 = X[1], X2 = X[2], X3 = X[3];
        if ((X1 | X2 | X3 | X4 | X5 | X6 | X7) == 0) {
            const int32_t dc = X[0] * 8;
            for (int k = 0; k < 8; ++k) t[k] = dc;
            continue;
        }
        int64_t x0 = X[0] * 2048 + 128, x1 = X4 * 2048, x2 = X6, x3 = X2, x4 = X1, x5 = X7,
                x6 = X5, x7 = X3, x8;
        x8 = 565 * (x4 + x5);
        x4 = x8 + 2276 * x4;
        x5 = x8 - 3406 * x5;
        x8 = 2408 * (x6 + x7);
        x6 = x8 - 799 * x6;
        x7 = x8 - 4017 * x7;
        x8 = x0 + x1;
        x0 -= x1;
        x1 = 1108 * (x3 + x2);
        x2 = x1 - 3784 * x2;
        x3 = x1 + 1568 * x3;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = (181 * (x4 + x5) + 128) >> 8;
        x4 = (181 * (x4 - x5) + 128) >> 8;
        t[0] = static_cast<int32_t>((x7 + x1) >> 8);
        t[1] = static_cast<int32_t>((x3 + x2) >> 8);
        t[2] = static_cast<int32_t>((x0 + x4) >> 8);
        t[3] = static_cast<int32_t>((x8 + x6) >> 8);
        t[4] = static_cast<int32_t>((x8 - x6) >> 8);
        t[5] = static_cast<int32_t>((x0 - x4) >> 8);
        t[6] = static_cast<int32_t>((x3 - x2) >> 8);
        t[7] = static_cast<int32_t>((x7 - x1) >> 8);
    }
    for (int i = 0; i < 8; ++i) {
        const int32_t* t = tmp + i;
        int64_t Y4 = 0, Y5 = 0, Y6 = 0, Y7 = 0;
        if (N == 8) {
            Y4 = t[32];
            Y5 = t[40];
            Y6 = t[48];
            Y7 = t[56];
        }
        const int64_t Y1 = t[8], Y2 = t[16], Y3 = t[24];
        if ((Y1 | Y2 | Y3 | Y4 | Y5 | Y6 | Y7) == 0) {
            const int16_t s = static_cast<int16_t>((t[0] + 32) >> 6);
            for (int k = 0; k < 8; ++k) b[8 * k + i] = s;
            continue;
        }
        int64_t x0 = static_cast<int64_t>(t[0]) * 256 + 8192, x1 = Y4 * 256, x2 = Y6, x3 = Y2,
                x4 = Y1, x5 = Y7, x6 = Y5, x7 = Y3, x8;
        x8 = 565 * (x4 + x5) + 4;
        x4 = (x8 + 2276 * x4) >> 3;
        x5 = (x8 - 3406 * x5) >> 3;
        x8 = 2408 * (x6 + x7) + 4;
        x6 = (x8 - 799 * x6) >> 3;
        x7 = (x8 - 4017 * x7) >> 3;
        x8 = x0 + x1;
        x0 -= x1;
        x1 = 1108 * (x3 + x2) + 4;
        x2 = (x1 - 3784 * x2) >> 3;
        x3 = (x1 + 1568 * x3) >> 3;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = (181 * (x4 + x5) + 128) >> 8;
        x4 = (181 * (x4 - x5) + 128) >> 8;
        b[8 * 0 + i] = static_cast<int16_t>((x7 + x1) >> 14);
        b[8 * 1 + i] = static_cast<int16_t>((x3 + x2) >> 14);
        b[8 * 2 + i] = static_cast<int16_t>((x0 + x4) >> 14);
        b[8 * 3 + i] = static_cast<int16_t>((x8 + x6) >> 14);
        b[8 * 4 + i] = static_cast<int16_t>((x8 - x6) >> 14);
        b[8 * 5 + i] = static_cast<int16_t>((x0 - x4) >> 14);
        b[8 * 6 + i] = static_cast<int16_t>((x3 - x2) >> 14);
        b[8 * 7 + i] = static_cast<int16_t>((x7 - x1) >> 14);
    }
}

// One pass of the forward transform over 8 values v[0], v[step], ...; the
// column pass (column = true) scales back to the orthonormal size.
template <typename In, typename Out>
inline void fdctPass(const In* v, int step, Out* out, bool column, int outputs) {
    const int64_t x0 = v[0], x1 = v[step], x2 = v[2 * step], x3 = v[3 * step], x4 = v[4 * step],
                  x5 = v[5 * step], x6 = v[6 * step], x7 = v[7 * step];
    int64_t t0 = x0 + x7, t7 = x0 - x7, t1 = x1 + x6, t6 = x1 - x6;
    int64_t t2 = x2 + x5, t5 = x2 - x5, t3 = x3 + x4, t4 = x3 - x4;
    const int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const int shift = column ? 18 : 11;
    const int64_t round = int64_t{1} << (shift - 1);
    int64_t r[8];
    if (column) {
        r[0] = (t10 + t11 + 16) >> 5;
        r[4] = (t10 - t11 + 16) >> 5;
    } else {
        r[0] = (t10 + t11) * 4;
        r[4] = (t10 - t11) * 4;
    }
    int64_t z1 = 4433 * (t12 + t13);
    r[2] = (z1 + 6270 * t13 + round) >> shift;
    r[6] = (z1 - 15137 * t12 + round) >> shift;
    z1 = t4 + t7;
    int64_t z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
    const int64_t z5 = 9633 * (z3 + z4);
    t4 *= 2446;
    t5 *= 16819;
    t6 *= 25172;
    t7 *= 12299;
    z1 *= -7373;
    z2 *= -20995;
    z3 = -16069 * z3 + z5;
    z4 = -3196 * z4 + z5;
    r[7] = (t4 + z1 + z3 + round) >> shift;
    r[5] = (t5 + z2 + z4 + round) >> shift;
    r[3] = (t6 + z2 + z3 + round) >> shift;
    r[1] = (t7 + z1 + z4 + round) >> shift;
    for (int k = 0; k < outputs; ++k) out[k * step] = static_cast<Out>(r[k]);
}

// Forward transform; N = 8 full, N = 4 reduced (only coefficients (v, u)
// with v, u < 4; the others are set to 0).
template <int N>
void fdct(DctBlock* block) {
    int32_t tmp[64];
    int16_t* b = block->v;
    for (int i = 0; i < 8; ++i) fdctPass(b + 8 * i, 1, tmp + 8 * i, false, N);
    for (int i = 0; i < N; ++i) fdctPass(tmp + i, 8, b + i, true, N);
    if (N < 8) {
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                if (r >= N || c >= N) b[8 * r + c] = 0;
    }
}

}  // namespace

void idctBlock(DctBlock* block) { idct<8>(block); }
void fdctBlock(DctBlock* block) { fdct<8>(block); }

void idctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) idct<8>(&b);
}

void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) fdct<8>(&b);
}

void idctMacroblocksReduced(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) idct<4>(&b);
}

void fdctMacroblocksReduced(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) fdct<4>(&b);
}

}  // namespace plain
