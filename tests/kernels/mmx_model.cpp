#include "kernels/mmx_model.h"

#include <cstdlib>

#include "kernels/mmx/transform_guard.h"
#include "kernels/plain/plain_kernels.h"

namespace mmxmodel {
namespace {

// The 16-bit lane operations.
struct Lane {
    Overflow* of;
    void track(int32_t v) const {
        if (of) {
            const int32_t a = v < 0 ? -v : v;
            if (a > of->peak) of->peak = a;
        }
    }
    int16_t sat(int32_t v) const {
        track(v);
        if (v > 32767 || v < -32768) {
            if (of) of->hit = true;
            return static_cast<int16_t>(v > 0 ? 32767 : -32768);
        }
        return static_cast<int16_t>(v);
    }
    int16_t add(int16_t a, int16_t b) const { return sat(int32_t{a} + b); }
    int16_t sub(int16_t a, int16_t b) const { return sat(int32_t{a} - b); }
    int16_t dbl(int16_t a) const { return add(a, a); }
    int16_t shl(int16_t a, int n) const {
        const int32_t exact = int32_t{a} * (1 << n);
        track(exact);
        const int16_t kept = static_cast<int16_t>(static_cast<uint16_t>(exact));
        if (kept != exact && of) of->hit = true;
        return kept;
    }
    static int16_t shr(int16_t a, int n) { return static_cast<int16_t>(a >> n); }
    static int16_t mulhi(int16_t a, int16_t k) {
        return static_cast<int16_t>((int32_t{a} * k) >> 16);
    }
};

constexpr int16_t kC4 = 23170, kC6 = 17734, kC2 = 21407, kT1 = 16705, kT3 = 19705, kT5 = 29490,
                  kT7 = 20995;

}  // namespace

void idctPass(const int16_t X[8], int16_t y[8], bool column, Overflow* of) {
    const Lane o{of};
    auto L = [&](int16_t v) { return column ? Lane::shr(v, 1) : o.shl(v, 3); };
    auto M = [&](int16_t v) { return column ? Lane::mulhi(o.dbl(v), kC4) : Lane::mulhi(o.shl(v, 5), kC4); };
    const int16_t e0 = o.add(L(X[4]), L(X[0]));
    const int16_t e1 = o.sub(o.dbl(L(X[0])), e0);
    const int16_t m2 = M(X[2]);
    const int16_t f0 = o.add(L(o.add(X[6], X[2])), m2);
    const int16_t f1 = o.sub(o.dbl(m2), f0);
    const int16_t g0 = o.add(Lane::mulhi(o.dbl(f0), kC6), e0);
    const int16_t g1 = o.add(Lane::mulhi(o.shl(f1, 2), kC2), e1);
    const int16_t g2 = o.sub(o.dbl(e0), g0);
    const int16_t g3 = o.sub(o.dbl(e1), g1);
    const int16_t s31 = o.add(X[3], X[1]);
    const int16_t s53 = o.add(X[5], X[3]);
    const int16_t s7531 = o.add(o.add(X[7], X[5]), s31);
    const int16_t m1 = M(X[1]);
    const int16_t m3 = M(s31);
    const int16_t h1 = o.add(L(s53), m1);
    const int16_t h2 = o.add(L(s7531), m3);
    const int16_t h3 = o.sub(o.dbl(m1), h1);
    const int16_t h4 = o.sub(o.dbl(m3), h2);
    const int16_t q0 = o.add(Lane::mulhi(o.dbl(h2), kC6), h1);
    const int16_t q1 = o.add(Lane::mulhi(o.shl(h4, 2), kC2), h3);
    const int16_t q2 = o.sub(o.dbl(h1), q0);
    const int16_t q3 = o.sub(o.dbl(h3), q1);
    int16_t r[8];
    r[0] = o.add(Lane::mulhi(o.dbl(q0), kT1), g0);
    r[7] = o.sub(o.dbl(g0), r[0]);
    r[1] = o.add(Lane::mulhi(o.dbl(q1), kT3), g1);
    r[6] = o.sub(o.dbl(g1), r[1]);
    r[2] = o.add(Lane::mulhi(o.dbl(q3), kT5), g3);
    r[5] = o.sub(o.dbl(g3), r[2]);
    r[3] = o.add(Lane::mulhi(o.shl(q2, 3), kT7), g2);
    r[4] = o.sub(o.dbl(g2), r[3]);
    for (int k = 0; k < 8; ++k) y[k] = column ? Lane::shr(o.add(r[k], 16), 5) : r[k];
}

void fdctPass(const int16_t x[8], int16_t Y[8], bool column, Overflow* of) {
    const Lane o{of};
    auto L = [&](int16_t v) { return column ? Lane::shr(v, 2) : o.shl(v, 3); };
    auto M = [&](int16_t v) { return column ? Lane::mulhi(v, kC4) : Lane::mulhi(o.shl(v, 5), kC4); };
    int16_t a[4], d[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = o.add(x[k], x[7 - k]);
        d[k] = o.sub(o.dbl(x[k]), a[k]);
        if (column) {
            a[k] = Lane::shr(a[k], 1);
            d[k] = Lane::shr(d[k], 1);
        }
    }
    const int16_t b0 = o.add(a[3], a[0]);
    const int16_t b1 = o.add(a[2], a[1]);
    const int16_t b2 = o.sub(o.dbl(a[0]), b0);
    const int16_t b3 = o.sub(o.dbl(a[1]), b1);
    int16_t r[8];
    r[0] = o.add(L(b1), L(b0));
    r[4] = o.sub(o.dbl(L(b0)), r[0]);
    const int16_t u = o.sub(b2, b3);
    const int16_t w0 = o.add(M(b3), L(u));
    const int16_t w1 = o.sub(o.dbl(L(u)), w0);
    r[2] = Lane::mulhi(o.shl(w0, 2), kC2);
    r[6] = Lane::mulhi(o.dbl(w1), kC6);
    const int16_t s32 = o.add(d[3], d[2]);
    const int16_t s21 = o.add(d[2], d[1]);
    const int16_t s10 = o.add(d[1], d[0]);
    const int16_t s3210 = o.add(s32, s10);
    const int16_t m0 = M(d[0]);
    const int16_t m10 = M(s10);
    const int16_t h1 = o.add(L(s21), m0);
    const int16_t h2 = o.add(L(s3210), m10);
    const int16_t h3 = o.sub(o.dbl(m0), h1);
    const int16_t h4 = o.sub(o.dbl(m10), h2);
    const int16_t q0 = o.add(Lane::mulhi(o.dbl(h2), kC6), h1);
    const int16_t q1 = o.add(Lane::mulhi(o.shl(h4, 2), kC2), h3);
    const int16_t q2 = o.sub(o.dbl(h1), q0);
    const int16_t q3 = o.sub(o.dbl(h3), q1);
    r[1] = Lane::mulhi(o.dbl(q0), kT1);
    r[3] = Lane::mulhi(o.dbl(q1), kT3);
    r[5] = Lane::mulhi(o.dbl(q3), kT5);
    r[7] = Lane::mulhi(o.shl(q2, 3), kT7);
    for (int k = 0; k < 8; ++k) Y[k] = column ? Lane::shr(o.add(r[k], 4), 3) : r[k];
}

namespace {

template <void (*Pass)(const int16_t*, int16_t*, bool, Overflow*)>
void transform16(DctBlock* b, Overflow* of) {
    int16_t in[8], out[8];
    for (int r = 0; r < 8; ++r) {
        Pass(b->v + 8 * r, out, false, of);
        for (int k = 0; k < 8; ++k) b->v[8 * r + k] = out[k];
    }
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 8; ++k) in[k] = b->v[8 * k + c];
        Pass(in, out, true, of);
        for (int k = 0; k < 8; ++k) b->v[8 * k + c] = out[k];
    }
}

template <void (*Pass)(const int16_t*, int16_t*, bool, Overflow*)>
bool guarded(DctBlock* b, const TransformGuard& g) {
    if (g.samples && guardSamples(b->v)) {
        transform16<Pass>(b, nullptr);
        return true;
    }
    for (int r = 0; r < 8; ++r)
        if (!guardAdmits(g.row, b->v + 8 * r, 1)) return false;
    DctBlock t = *b;
    int16_t out[8];
    for (int r = 0; r < 8; ++r) {
        Pass(t.v + 8 * r, out, false, nullptr);
        for (int k = 0; k < 8; ++k) t.v[8 * r + k] = out[k];
    }
    for (int c = 0; c < 8; ++c)
        if (!guardAdmits(g.column, t.v + c, 8)) return false;
    int16_t in[8];
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 8; ++k) in[k] = t.v[8 * k + c];
        Pass(in, out, true, nullptr);
        for (int k = 0; k < 8; ++k) t.v[8 * k + c] = out[k];
    }
    *b = t;
    return true;
}

}  // namespace

void idctBlock16(DctBlock* b, Overflow* of) { transform16<idctPass>(b, of); }
void fdctBlock16(DctBlock* b, Overflow* of) { transform16<fdctPass>(b, of); }

void idctBlockGuarded(DctBlock* b) {
    if (!guarded<idctPass>(b, kIdctGuard)) plain::idctBlock(b);
}
void fdctBlockGuarded(DctBlock* b) {
    if (!guarded<fdctPass>(b, kFdctGuard)) plain::fdctBlock(b);
}

void idctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) idctBlockGuarded(&b);
}
void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end) {
    for (int m = first; m < end; ++m)
        for (DctBlock& b : blocks[m].b) fdctBlockGuarded(&b);
}

namespace {

int32_t energy16(const int16_t* v, int gap) {
    uint32_t sum = 0;
    for (int r = 0; r + gap < 16; ++r)
        for (int k = 0; k < 16; ++k) {
            int32_t d = int32_t{v[16 * r + k]} - v[16 * (r + gap) + k];
            d = d > 32767 ? 32767 : (d < -32768 ? -32768 : d);
            sum += static_cast<uint32_t>(d * d);
        }
    return static_cast<int32_t>(sum);
}

}  // namespace

int32_t gatherMacroblock(const int16_t* residual256, DctBlock* quartet) {
    int32_t sum = 0;
    for (int blk = 0; blk < 4; ++blk) {
        const int16_t* src = residual256 + (blk >> 1) * 128 + (blk & 1) * 8;
        for (int r = 0; r < 8; ++r) {
            // |v| saturates at 32767; every sum of non-negative saturating
            // 16-bit steps is the true sum clipped at 32767.
            int32_t row = 0;
            for (int c = 0; c < 8; ++c) {
                const int16_t v = src[16 * r + c];
                quartet[blk].v[8 * r + c] = v;
                const int32_t a = std::abs(int32_t{v});
                row += a > 32767 ? 32767 : a;
            }
            sum += row > 32767 ? 32767 : row;
        }
    }
    return sum;
}

int32_t fieldLineEnergyShort(const int16_t* residual256) { return energy16(residual256, 2); }
int32_t frameLineEnergyShort(const int16_t* residual256) { return energy16(residual256, 1); }

}  // namespace mmxmodel
