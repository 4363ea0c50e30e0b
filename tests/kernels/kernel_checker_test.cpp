// The kernel checker: every SIMD kernel against the plain kernel it must
// equal, or against the scalar model of its 16-bit arithmetic, on random
// and extreme inputs, at every kind of position in planes of exactly the
// size the kernel may read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/checker_util.h"
#include "kernels/mmx/simd_kernels.h"
#include "kernels/mmx_model.h"
#include "support/exports_run.h"

using namespace kvcheck;

namespace {

const KernelSet& P() { return *plainKernelSet(); }
const KernelSet& S() { return *simdKernelSet(); }

// Random plane sizes (odd ones included) and positions up to the last one
// that keeps a w x h read inside.
struct Placement {
    int width, height, x, y;
};
Placement place(Rng& rng, int w, int h, int iteration) {
    std::uniform_int_distribution<int> size(0, 40);
    Placement p{w + size(rng), h + size(rng), 0, 0};
    const int mx = p.width - w, my = p.height - h;
    switch (iteration % 4) {
    case 0: p.x = mx; p.y = my; break;  // the bottom-right corner
    case 1: p.x = 0; p.y = 0; break;
    default:
        p.x = std::uniform_int_distribution<int>(0, mx)(rng);
        p.y = std::uniform_int_distribution<int>(0, my)(rng);
    }
    return p;
}

TEST(KernelChecker, BlockMovementEqualsPlain) {
    Rng rng(1);
    for (int it = 0; it < 20000; ++it) {
        const int mb = it & 1;  // also the 16x16 kernels
        const int n = mb ? 16 : 8;
        const Placement pl = place(rng, n, n, it);
        Plane a(pl.width, pl.height), b(pl.width, pl.height);
        fillBytes(rng, a.data(), a.bytes.size(), it / 4);
        fillBytes(rng, b.data(), b.bytes.size(), it / 8);
        uint8_t buf[256], buf2[256];
        fillBytes(rng, buf, 256, it);
        fillBytes(rng, buf2, 256, it + 1);
        DctBlock blk;
        for (int16_t& v : blk.v) v = randomValue(rng, it, 300);

        DctBlock outP[4], outS[4];
        std::memset(outP, 0x5a, sizeof outP);
        std::memset(outS, 0x5a, sizeof outS);
        P().loadBlock(&a.image, &outP[0], pl.x, pl.y);
        S().loadBlock(&a.image, &outS[0], pl.x, pl.y);
        P().diffBlock(&a.image, &b.image, &outP[1], pl.x, pl.y);
        S().diffBlock(&a.image, &b.image, &outS[1], pl.x, pl.y);
        ASSERT_EQ(0, std::memcmp(outP, outS, sizeof outP)) << "load/diff at " << pl.x << "," << pl.y;

        for (int kernel = 0; kernel < 5; ++kernel) {
            Plane pp = a, ps = a;
            switch (kernel) {
            case 0:
                (mb ? P().storeMacroblock : P().storeBlock)(buf, &pp.image, pl.x, pl.y);
                (mb ? S().storeMacroblock : S().storeBlock)(buf, &ps.image, pl.x, pl.y);
                break;
            case 1:
                P().storeBlockClip(&blk, &pp.image, pl.x, pl.y);
                S().storeBlockClip(&blk, &ps.image, pl.x, pl.y);
                break;
            case 2:
                P().addBlockClip(&blk, &pp.image, pl.x, pl.y);
                S().addBlockClip(&blk, &ps.image, pl.x, pl.y);
                break;
            case 3:
                (mb ? P().clearMacroblock : P().clearBlock)(&pp.image, pl.x, pl.y);
                (mb ? S().clearMacroblock : S().clearBlock)(&ps.image, pl.x, pl.y);
                break;
            case 4:
                P().averageBlockPred(buf, buf2, &pp.image, pl.x, pl.y);
                S().averageBlockPred(buf, buf2, &ps.image, pl.x, pl.y);
                break;
            default: break;
            }
            ASSERT_EQ(pp.bytes, ps.bytes) << "store kernel " << kernel << " at " << pl.x << "," << pl.y;
        }

        DctBlock qP[4], qS[4];
        P().splitMacroblock(buf, qP);
        S().splitMacroblock(buf, qS);
        ASSERT_EQ(0, std::memcmp(qP, qS, sizeof qP));
        int16_t rP[256], rS[256];
        uint8_t avP[256], avS[256];
        ASSERT_EQ(P().diffMacroblock(buf, buf2, rP), S().diffMacroblock(buf, buf2, rS));
        ASSERT_EQ(0, std::memcmp(rP, rS, sizeof rP));
        uint8_t cur[256];
        fillBytes(rng, cur, 256, it + 2);
        ASSERT_EQ(P().bidirMacroblock(cur, buf, buf2, avP, rP), S().bidirMacroblock(cur, buf, buf2, avS, rS));
        ASSERT_EQ(0, std::memcmp(rP, rS, sizeof rP));
        ASSERT_EQ(0, std::memcmp(avP, avS, sizeof avP));
    }
}

struct PredCase {
    const char* name;
    PredFn KernelSet::*fn;
    int width, rows, step, first;
    bool h, v;
};

#define KV_CASES(prefix, W, R, St, F)                                     \
    {#prefix "Copy", &KernelSet::prefix##Copy, W, R, St, F, false, false}, \
    {#prefix "H", &KernelSet::prefix##H, W, R, St, F, true, false},        \
    {#prefix "V", &KernelSet::prefix##V, W, R, St, F, false, true},        \
    {#prefix "HV", &KernelSet::prefix##HV, W, R, St, F, true, true}
const PredCase kPredCases[] = {
    KV_CASES(predBlock, 8, 8, 1, 0),          KV_CASES(predMacroblock, 16, 16, 1, 0),
    KV_CASES(predFieldBlockTop, 8, 4, 2, 0),  KV_CASES(predFieldBlockBottom, 8, 4, 2, 1),
    KV_CASES(predFieldMacroblockTop, 16, 8, 2, 0), KV_CASES(predFieldMacroblockBottom, 16, 8, 2, 1),
};
#undef KV_CASES

TEST(KernelChecker, PredictionEqualsPlain) {
    Rng rng(2);
    for (const PredCase& c : kPredCases) {
        // Columns and rows read: W (+1 for H), the field rows (+ the next
        // row of the same field for V).
        const int cols = c.width + (c.h ? 1 : 0);
        const int rowsRead = c.first + c.step * (c.rows - 1) + (c.v ? c.step : 0) + 1;
        for (int it = 0; it < 4000; ++it) {
            const Placement pl = place(rng, cols, rowsRead, it);
            Plane p(pl.width, pl.height);
            fillBytes(rng, p.data(), p.bytes.size(), it / 4);
            uint8_t outP[256], outS[256];
            fillBytes(rng, outP, 256, 0);
            std::memcpy(outS, outP, 256);
            (P().*c.fn)(&p.image, pl.x, pl.y, outP);
            (S().*c.fn)(&p.image, pl.x, pl.y, outS);
            ASSERT_EQ(0, std::memcmp(outP, outS, 256)) << c.name << " at " << pl.x << "," << pl.y;
        }
    }
}

// The four-sample rounding average of the half-pel kernels, formed from
// byte averages with a correction: every quadruple of bytes (16 values of
// the last a step) against the sum in 16 bits.
TEST(KernelChecker, FourSampleAverageIsExactForEveryQuadruple) {
    alignas(16) uint8_t lane[16];
    for (int i = 0; i < 16; ++i) lane[i] = static_cast<uint8_t>(i);
    const __m128i step = _mm_load_si128(reinterpret_cast<const __m128i*>(lane)), zero = _mm_setzero_si128();
    long wrong = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
            const __m128i m = _mm_avg_epu8(va, vb), e = _mm_xor_si128(va, vb);
            const __m128i ab = _mm_set1_epi16(static_cast<int16_t>(a + b + 2));
            for (int c = 0; c < 256; ++c) {
                const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
                for (int d = 0; d < 256; d += 16) {
                    const __m128i vd = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(d)), step);
                    const __m128i got = simd::averageOfFour(m, e, _mm_avg_epu8(vc, vd), _mm_xor_si128(vc, vd));
                    const __m128i s = _mm_add_epi16(ab, _mm_set1_epi16(static_cast<int16_t>(c)));
                    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(s, _mm_unpacklo_epi8(vd, zero)), 2);
                    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(s, _mm_unpackhi_epi8(vd, zero)), 2);
                    wrong += _mm_movemask_epi8(_mm_cmpeq_epi8(got, _mm_packus_epi16(lo, hi))) != 0xFFFF;
                }
            }
        }
    EXPECT_EQ(0, wrong);
}

TEST(KernelChecker, GatherMacroblockMatchesModel) {
    Rng rng(3);
    int16_t res[256];
    for (int it = 0; it < 1000000; ++it) {
        const int kind = it % 3;
        for (int16_t& v : res) v = randomValue(rng, kind, it % 2 ? 4095 : 255);
        DctBlock qS[4], qM[4], qP[4];
        const int32_t s = S().gatherMacroblock(res, qS);
        const int32_t m = mmxmodel::gatherMacroblock(res, qM);
        ASSERT_EQ(m, s) << "iteration " << it;
        ASSERT_EQ(0, std::memcmp(qS, qM, sizeof qS));
        if (kind == 2) {  // within +-4095 the builds agree
            ASSERT_EQ(P().gatherMacroblock(res, qP), s);
            ASSERT_EQ(0, std::memcmp(qS, qP, sizeof qS));
        }
    }
}

TEST(KernelChecker, ShortLineEnergiesMatchModel) {
    Rng rng(4);
    int16_t res[256];
    for (int it = 0; it < 1000000; ++it) {
        const int kind = it % 3;
        for (int16_t& v : res) v = randomValue(rng, kind, it % 2 ? 16383 / 2 : 255);
        ASSERT_EQ(mmxmodel::fieldLineEnergyShort(res), S().fieldLineEnergyShort(res)) << it;
        ASSERT_EQ(mmxmodel::frameLineEnergyShort(res), S().frameLineEnergyShort(res)) << it;
        if (kind == 2) {  // row differences within 16 bits: the builds agree
            ASSERT_EQ(P().fieldLineEnergyShort(res), S().fieldLineEnergyShort(res));
            ASSERT_EQ(P().frameLineEnergyShort(res), S().frameLineEnergyShort(res));
        }
    }
}

TEST(KernelChecker, MatchCostsEqualPlain) {
    Rng rng(5);
    const SadFn KernelSet::*sads[] = {&KernelSet::sadMacroblock, &KernelSet::sadField,
                                      &KernelSet::sadSparse4,    &KernelSet::sadSparse8,
                                      &KernelSet::sadChecker,    &KernelSet::sadCheckerField};
    const SampleEnergyFn KernelSet::*energies[] = {&KernelSet::fieldLineEnergy, &KernelSet::frameLineEnergy,
                                                   &KernelSet::macroblockVariance};
    for (int it = 0; it < 300000; ++it) {
        const int stride = 16 + (it % 7) * 5;  // odd strides too
        const int off = it % 13;                // and unaligned starts
        const size_t n = static_cast<size_t>(15) * stride + 16 + off;
        std::vector<uint8_t> cb(n), ab(n), bb(n);  // ending exactly where the area ends
        fillBytes(rng, cb.data(), n, it);
        fillBytes(rng, ab.data(), n, it / 3);
        fillBytes(rng, bb.data(), n, it / 5);
        const uint8_t *cur = cb.data() + off, *a = ab.data() + off, *b = bb.data() + off;
        for (auto fn : sads) ASSERT_EQ((P().*fn)(cur, a, stride), (S().*fn)(cur, a, stride)) << it;
        for (auto fn : energies) ASSERT_EQ((P().*fn)(cur, stride), (S().*fn)(cur, stride)) << it;
        ASSERT_EQ(P().sadBidirSparse(cur, a, b, stride), S().sadBidirSparse(cur, a, b, stride));
        int32_t tp, bp, ts, bs;
        ASSERT_EQ(P().sadTwoPhase(cur, a, &tp, &bp, stride), S().sadTwoPhase(cur, a, &ts, &bs, stride));
        ASSERT_EQ(tp, ts);
        ASSERT_EQ(bp, bs);
    }
}

// The Many forms: each cost equals the single-area kernel's, in both sets,
// for up to 70 reference areas anywhere in a plane (its last area included).
TEST(KernelChecker, ManyMatchCostsEqualSingleCosts) {
    Rng rng(15);
    using Many = SadManyFn KernelSet::*;
    using One = SadFn KernelSet::*;
    const std::pair<Many, One> pairs[] = {{&KernelSet::sadCheckerMany, &KernelSet::sadChecker},
                                          {&KernelSet::sadCheckerFieldMany, &KernelSet::sadCheckerField},
                                          {&KernelSet::sadSparse4Many, &KernelSet::sadSparse4},
                                          {&KernelSet::sadSparse8Many, &KernelSet::sadSparse8}};
    for (int it = 0; it < 8000; ++it) {
        const Placement pl = place(rng, 16, 16, it);
        Plane cp(pl.width, pl.height), ap(pl.width, pl.height), bp(pl.width, pl.height);
        fillBytes(rng, cp.data(), cp.bytes.size(), it);
        fillBytes(rng, ap.data(), ap.bytes.size(), it / 3);
        fillBytes(rng, bp.data(), bp.bytes.size(), it / 5);
        const int stride = pl.width;
        const uint8_t* cur = cp.data() + pl.y * stride + pl.x;
        const int count = 1 + it % 70;
        std::vector<const uint8_t*> a(count), b(count);
        // Every fourth case strings areas into runs one or two rows apart, each
        // area's first row below the one before, as the half-pel search
        // orders them.
        const int step = it % 4 != 3 ? 0 : 1 + (it / 4) % 2;
        int qx = 0, qy = 0;
        for (int i = 0; i < count; ++i) {
            if (i > 0 && step > 0 && qy + step <= pl.height - 16 && rng() % 5 != 0) {
                qy += step;
            } else {
                qx = i == 0 ? pl.width - 16 : std::uniform_int_distribution<int>(0, pl.width - 16)(rng);
                qy = i == 0 ? pl.height - 16 : std::uniform_int_distribution<int>(0, pl.height - 16)(rng);
            }
            a[i] = ap.data() + qy * stride + qx;
            b[i] = bp.data() + (pl.height - 16 - qy) * stride + (pl.width - 16 - qx);
        }
        std::vector<int32_t> cs(count, -1), cp2(count, -2);
        for (const auto& [many, one] : pairs) {
            (S().*many)(cur, a.data(), count, stride, cs.data());
            (P().*many)(cur, a.data(), count, stride, cp2.data());
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(cs[i], (P().*one)(cur, a[i], stride)) << it << " " << i;
                ASSERT_EQ(cp2[i], cs[i]);
            }
        }
        // Pairs that all share their second area or all their first, as the
        // joint refinement's sweeps give them, or none.
        if (it % 3 == 1) std::fill(b.begin(), b.end(), b[0]);
        if (it % 3 == 2) std::fill(a.begin(), a.end(), a[0]);
        S().sadBidirSparseMany(cur, a.data(), b.data(), count, stride, cs.data());
        P().sadBidirSparseMany(cur, a.data(), b.data(), count, stride, cp2.data());
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(cs[i], P().sadBidirSparse(cur, a[i], b[i], stride)) << it << " " << i;
            ASSERT_EQ(cp2[i], cs[i]);
        }
        // A list that shares one area but at one pair (its last, or one
        // between), which must not be taken for shared.
        if (count > 2 && it % 3 != 0) {
            std::vector<const uint8_t*>& list = it % 3 == 1 ? b : a;
            const int odd = it % 2 == 0 ? count - 1 : 1 + (it / 6) % (count - 2);
            std::fill(list.begin(), list.end(), list[0]);
            list[odd] = it % 3 == 1 ? ap.data() : bp.data();  // another plane's first area
            S().sadBidirSparseMany(cur, a.data(), b.data(), count, stride, cs.data());
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(cs[i], P().sadBidirSparse(cur, a[i], b[i], stride)) << it << " " << i << " " << odd;
        }
    }
}

// The Many forms at their largest costs (current and references at opposite
// extremes), for every count of one to nine areas, so that every way the
// costs are stored is met with the widest sums; the slot past the last
// cost stays as it was.
TEST(KernelChecker, ManyMatchCostsReachTheirLargest) {
    using Many = SadManyFn KernelSet::*;
    const struct {
        Many many;
        int32_t largest;  // samples * 255 * scale
    } cases[] = {{&KernelSet::sadCheckerMany, 128 * 255 * 2},
                 {&KernelSet::sadCheckerFieldMany, 64 * 255 * 2},
                 {&KernelSet::sadSparse4Many, 64 * 255 * 4},
                 {&KernelSet::sadSparse8Many, 32 * 255 * 8}};
    constexpr int kSide = 40;
    for (const uint8_t low : {uint8_t{0}, uint8_t{255}}) {
        Plane cp(kSide, kSide), rp(kSide, kSide);
        std::fill(cp.bytes.begin(), cp.bytes.end(), low);
        std::fill(rp.bytes.begin(), rp.bytes.end(), static_cast<uint8_t>(255 - low));
        for (int count = 1; count <= 9; ++count) {
            std::vector<const uint8_t*> refs(count);
            for (int i = 0; i < count; ++i) refs[i] = rp.data() + (i % 3) * kSide * 4 + 3 * i;
            std::vector<const uint8_t*> runs(count);  // one row apart, as the half-pel search's runs
            for (int i = 0; i < count; ++i) runs[i] = rp.data() + i * kSide + 5;
            for (const auto& c : cases)
                for (const auto* list : {&refs, &runs})
                    for (const KernelSet* k : {&P(), &S()}) {
                        std::vector<int32_t> costs(count + 1, -7);
                        (k->*c.many)(cp.data(), list->data(), count, kSide, costs.data());
                        for (int i = 0; i < count; ++i) ASSERT_EQ(costs[i], c.largest) << count << " " << i;
                        ASSERT_EQ(costs[count], -7) << count;
                    }
            std::vector<int32_t> costs(count + 1, -7);
            for (const KernelSet* k : {&P(), &S()}) {
                std::fill(costs.begin(), costs.end(), -7);
                k->sadBidirSparseMany(cp.data(), refs.data(), runs.data(), count, kSide, costs.data());
                for (int i = 0; i < count; ++i) ASSERT_EQ(costs[i], 64 * 255 * 4) << count << " " << i;
                ASSERT_EQ(costs[count], -7) << count;
            }
        }
    }
}

// The window forms: each cost of a rectangle of areas (the plane's last
// area included) equals the single-area kernel's, in both sets. The SIMD
// window measures in tiles of four columns and strips of 16 rows, with a
// last tile of one to three columns and a column's groups four a round, so
// every column count up to 23 and every row count up to 37 is met, and
// nothing may be written past the window's costs.
TEST(KernelChecker, WindowMatchCostsEqualSingleCosts) {
    Rng rng(16);
    for (int it = 0; it < 3000; ++it) {
        const int across = 1 + it % 23, down = 1 + (it / 23) % 37;
        const Placement pl = place(rng, 15 + across, 15 + down, it);
        Plane cp(pl.width, pl.height), rp(pl.width, pl.height);
        fillBytes(rng, cp.data(), cp.bytes.size(), it);
        fillBytes(rng, rp.data(), rp.bytes.size(), it / 3);
        const int stride = pl.width;
        const uint8_t* cur = cp.data() + (pl.height - 16) * stride;  // another corner of the plane
        const uint8_t* ref = rp.data() + pl.y * stride + pl.x;
        const size_t n = static_cast<size_t>(across) * down;
        // Four guard entries past the window's costs, which no kernel may write.
        std::vector<int32_t> cs(n + 4, -1), cq(n + 4, -2), ts(n + 4, -3), bs(n + 4, -4), tq(n + 4, -5),
            bq(n + 4, -6);
        S().sadSparse4Window(cur, ref, stride, across, down, cs.data());
        P().sadSparse4Window(cur, ref, stride, across, down, cq.data());
        for (size_t i = n; i < n + 4; ++i) {
            ASSERT_EQ(cs[i], -1) << it << " wrote past the window";
            ASSERT_EQ(cq[i], -2) << it << " wrote past the window";
        }
        S().sadTwoPhaseWindow(cur, ref, stride, across, down, ts.data(), bs.data());
        P().sadTwoPhaseWindow(cur, ref, stride, across, down, tq.data(), bq.data());
        for (size_t i = n; i < n + 4; ++i) {
            ASSERT_EQ(ts[i], -3) << it << " wrote past the window";
            ASSERT_EQ(bs[i], -4) << it << " wrote past the window";
            ASSERT_EQ(tq[i], -5) << it << " wrote past the window";
            ASSERT_EQ(bq[i], -6) << it << " wrote past the window";
        }
        for (int dy = 0; dy < down; ++dy)
            for (int dx = 0; dx < across; ++dx) {
                const size_t i = static_cast<size_t>(dy) * across + dx;
                const uint8_t* r = ref + dy * stride + dx;
                ASSERT_EQ(cs[i], P().sadSparse4(cur, r, stride)) << it << " " << dx << "," << dy;
                ASSERT_EQ(cq[i], cs[i]);
                int32_t t = 0, u = 0;
                P().sadTwoPhase(cur, r, &t, &u, stride);
                ASSERT_EQ(ts[i], t) << it << " " << dx << "," << dy;
                ASSERT_EQ(bs[i], u);
                ASSERT_EQ(tq[i], t);
                ASSERT_EQ(bq[i], u);
            }
    }
}

// Blocks the coder meets and blocks beyond: residual and intra
// coefficients, large and extreme values.
void randomCoefficients(Rng& rng, DctBlock* b, int it) {
    std::uniform_int_distribution<int> pick(0, 63);
    std::memset(b->v, 0, sizeof b->v);
    switch (it % 5) {
    case 0:  // sparse, small: the common residual
        for (int k = 0; k < 6; ++k) b->v[pick(rng)] = static_cast<int16_t>(std::uniform_int_distribution<int>(-120, 120)(rng));
        break;
    case 1:  // dense within the row box
        for (int16_t& v : b->v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-256, 256)(rng));
        b->v[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1792, 1792)(rng));
        break;
    case 2:  // MPEG's whole coefficient range
        for (int16_t& v : b->v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-2048, 2047)(rng));
        break;
    case 3:  // extremes
        for (int k = 0; k < 8; ++k) b->v[pick(rng)] = randomValue(rng, 1, 0);
        break;
    default:  // a few large coefficients
        for (int k = 0; k < 3; ++k) b->v[pick(rng)] = static_cast<int16_t>(std::uniform_int_distribution<int>(-700, 700)(rng));
    }
}

void randomSamples(Rng& rng, DctBlock* b, int it) {
    switch (it % 4) {
    case 0:
        for (int16_t& v : b->v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 255)(rng));
        break;
    case 1:
        for (int16_t& v : b->v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-128, 128)(rng));
        break;
    case 2:
        for (int16_t& v : b->v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-255, 255)(rng));
        break;
    default:
        for (int16_t& v : b->v) v = randomValue(rng, it / 4, 140);
    }
}

template <void (*Fill)(Rng&, DctBlock*, int)>
void checkTransform(TransformFn KernelSet::*fn, void (*model)(MacroblockBlocks*, int, int), int seed) {
    Rng rng(seed);
    MacroblockBlocks mb[2];
    for (int it = 0; it < 1000000 / 6; ++it) {
        for (DctBlock& b : mb[0].b) Fill(rng, &b, it * 6 + static_cast<int>(&b - mb[0].b));
        mb[1] = mb[0];
        (S().*fn)(&mb[0], 0, 1);
        model(&mb[1], 0, 1);
        ASSERT_EQ(0, std::memcmp(&mb[0], &mb[1], sizeof mb[0])) << "iteration " << it;
    }
}

TEST(KernelChecker, IdctMatchesModel) {
    checkTransform<randomCoefficients>(&KernelSet::idctMacroblocks, mmxmodel::idctMacroblocks, 6);
}

// A block with nothing outside its first row (shape 0), its first column
// (1) or its DC (2), in the ranges the kernel tells apart: small, MPEG's,
// first-column values about +-4095 (the largest the 16-bit hand-over keeps)
// and extremes.
void firstLineCoefficients(Rng& rng, DctBlock* b, int it) {
    std::memset(b->v, 0, sizeof b->v);
    const int shape = it % 3, kind = it / 3 % 4;
    auto value = [&]() -> int16_t {
        switch (kind) {
        case 0: return static_cast<int16_t>(std::uniform_int_distribution<int>(-120, 120)(rng));
        case 1: return static_cast<int16_t>(std::uniform_int_distribution<int>(-2048, 2047)(rng));
        case 2: return static_cast<int16_t>(std::uniform_int_distribution<int>(-1, 1)(rng) * 4095 +
                                            std::uniform_int_distribution<int>(-2, 2)(rng));
        default: return randomValue(rng, it / 12, 0);
        }
    };
    const int step = shape == 1 ? 8 : 1, count = shape == 2 ? 1 : 8;
    for (int k = 0; k < count; ++k)
        if (k == 0 || std::uniform_int_distribution<int>(0, 2)(rng) != 0) b->v[k * step] = value();
}

// The references' inverse transform: the plain result in both sets, for
// empty blocks (most of a predicted picture's), blocks whose lower rows or
// right columns are empty (the kernel leaves out their terms), blocks with
// nothing outside their first row or column (the kernel forms one pass of
// one line) and the blocks above.
void reconstructionCoefficients(Rng& rng, DctBlock* b, int it) {
    if (it % 4 == 0) {
        std::memset(b->v, 0, sizeof b->v);
    } else if (it % 8 == 5) {
        firstLineCoefficients(rng, b, it / 8);
    } else if (it % 8 == 1) {
        randomCoefficients(rng, b, it / 8);
        const int shape = it / 8 % 3, from = 4 + it / 24 % 4;  // rows, columns, both; from row or column 4..7
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                if ((shape != 1 && r >= from) || (shape != 0 && c >= from)) b->v[8 * r + c] = 0;
    } else {
        randomCoefficients(rng, b, it / 4 * 3 + it % 4 - 1);
    }
}

TEST(KernelChecker, IntegerIdctEqualsPlain) {
    checkTransform<reconstructionCoefficients>(&KernelSet::idctMacroblocksInteger, plainKernelSet()->idctMacroblocks, 9);
}

TEST(KernelChecker, FdctMatchesModel) {
    checkTransform<randomSamples>(&KernelSet::fdctMacroblocks, mmxmodel::fdctMacroblocks, 7);
}

// A 24-bit bitmap of the given row order behind a 40-byte header.
std::vector<uint8_t> makeBitmap(Rng& rng, int w, int h, bool bottomUp, int kind) {
    std::vector<uint8_t> bm(40 + static_cast<size_t>(w) * h * 3);
    const std::string hdr = kvrun::bitmapHeader(w, bottomUp ? h : -h);
    std::memcpy(bm.data(), hdr.data(), hdr.size());
    fillBytes(rng, bm.data() + 40, bm.size() - 40, kind);
    return bm;
}

TEST(KernelChecker, RgbConversionEqualsPlain) {
    Rng rng(8);
    const int gains[] = {80, 100, 120, 97, 113, 0, 500};
    long pixels = 0;
    for (int it = 0; pixels < 1000000 || it < 64; ++it) {
        const int w = 2 * std::uniform_int_distribution<int>(1, 60)(rng) + (it % 5 == 0 ? 1 : 0);
        const int h = std::uniform_int_distribution<int>(1, 40)(rng);
        const bool bottomUp = it & 1;
        const auto bm = makeBitmap(rng, w, h, bottomUp, it / 2);
        EngineConfig cfg{};
        cfg.color_gain_red = gains[it % 7];
        cfg.color_gain_green = gains[(it / 7) % 7];
        cfg.color_gain_blue = gains[(it / 49) % 7];
        for (int mode = 0; mode < 2; ++mode) {
            // Chroma: ceil(w / 2) Cb and floor(w / 2) Cr samples a row, exactly.
            Plane ys(w, h), yp(w, h), cbs((w + 1) / 2, h), cbp((w + 1) / 2, h), crs(w / 2, h), crp(w / 2, h);
            (mode ? S().convertRgb24ToYuv422Mode1 : S().convertRgb24ToYuv422)(bm.data(), &ys.image, &cbs.image,
                                                                                &crs.image, &cfg);
            (mode ? P().convertRgb24ToYuv422Mode1 : P().convertRgb24ToYuv422)(bm.data(), &yp.image, &cbp.image,
                                                                                &crp.image, &cfg);
            ASSERT_EQ(yp.bytes, ys.bytes) << w << "x" << h << " mode " << mode << " gains " << cfg.color_gain_red
                                          << "," << cfg.color_gain_green << "," << cfg.color_gain_blue;
            ASSERT_EQ(cbp.bytes, cbs.bytes) << w << "x" << h << " mode " << mode;
            ASSERT_EQ(crp.bytes, crs.bytes) << w << "x" << h << " mode " << mode;
        }
        pixels += static_cast<long>(w) * h;
    }
}

// The ends of every sum's range: each pixel a corner of the colour cube
// (or one step inside it) under every combination of the extreme gains, so
// that Y reaches past 255 and chroma past both of its clips.
TEST(KernelChecker, RgbConversionExtremesEqualPlain) {
    const int w = 37, h = 3;  // two vector steps and a tail
    for (int bottomUp = 0; bottomUp < 2; ++bottomUp) {
        std::vector<uint8_t> bm(40 + w * h * 3);
        const std::string hdr = kvrun::bitmapHeader(w, bottomUp ? h : -h);
        std::memcpy(bm.data(), hdr.data(), hdr.size());
        for (int i = 0; i < w * h; ++i) {
            const int corner = (i * 5 + i / 8) % 8, inside = (i / 3) % 4;
            for (int c = 0; c < 3; ++c) {
                const bool high = (corner >> c) & 1, step = (inside >> (c % 2)) & 1 && c != 2;
                bm[40 + 3 * i + c] = static_cast<uint8_t>(high ? 255 - step : step);
            }
        }
        for (int g = 0; g < 27; ++g) {
            const int levels[] = {80, 100, 120};
            EngineConfig cfg{};
            cfg.color_gain_red = levels[g % 3];
            cfg.color_gain_green = levels[g / 3 % 3];
            cfg.color_gain_blue = levels[g / 9];
            for (int mode = 0; mode < 2; ++mode) {
                Plane ys(w, h), yp(w, h), cbs((w + 1) / 2, h), cbp((w + 1) / 2, h), crs(w / 2, h), crp(w / 2, h);
                (mode ? S().convertRgb24ToYuv422Mode1 : S().convertRgb24ToYuv422)(bm.data(), &ys.image,
                                                                                    &cbs.image, &crs.image, &cfg);
                (mode ? P().convertRgb24ToYuv422Mode1 : P().convertRgb24ToYuv422)(bm.data(), &yp.image,
                                                                                    &cbp.image, &crp.image, &cfg);
                ASSERT_EQ(yp.bytes, ys.bytes) << "mode " << mode << " gains " << g;
                ASSERT_EQ(cbp.bytes, cbs.bytes) << "mode " << mode << " gains " << g;
                ASSERT_EQ(crp.bytes, crs.bytes) << "mode " << mode << " gains " << g;
            }
        }
    }
}

// A bitmap whose rows are whole sixteen-pixel steps, ending at the end of
// a readable page with an unreadable one after it: the last step of the
// last row in memory may read no byte past the picture.
TEST(KernelChecker, RgbConversionReadsNothingPastTheBitmap) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Rng rng(12);
    for (const int w : {16, 32, 48, 64}) {
        for (int bottomUp = 0; bottomUp < 2; ++bottomUp) {
            const int h = 3;
            const size_t bytes = 40 + static_cast<size_t>(w) * h * 3;
            const size_t readable = (bytes + page - 1) / page * page;
            void* map = mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(map, MAP_FAILED);
            uint8_t* base = static_cast<uint8_t*>(map);
            ASSERT_EQ(mprotect(base + readable, page, PROT_NONE), 0);
            const auto bm = makeBitmap(rng, w, h, bottomUp, w / 16);
            uint8_t* at = base + readable - bytes;
            std::memcpy(at, bm.data(), bytes);
            EngineConfig cfg{};
            for (int mode = 0; mode < 2; ++mode) {
                Plane ys(w, h), yp(w, h), cbs(w / 2, h), cbp(w / 2, h), crs(w / 2, h), crp(w / 2, h);
                (mode ? S().convertRgb24ToYuv422Mode1 : S().convertRgb24ToYuv422)(at, &ys.image, &cbs.image,
                                                                                    &crs.image, &cfg);
                (mode ? P().convertRgb24ToYuv422Mode1 : P().convertRgb24ToYuv422)(at, &yp.image, &cbp.image,
                                                                                    &crp.image, &cfg);
                EXPECT_EQ(yp.bytes, ys.bytes) << w << " mode " << mode;
                EXPECT_EQ(cbp.bytes, cbs.bytes) << w << " mode " << mode;
                EXPECT_EQ(crp.bytes, crs.bytes) << w << " mode " << mode;
            }
            munmap(map, readable + page);
        }
    }
}

TEST(KernelChecker, LevelMaskEqualsPlain) {
    Rng rng(11);
    std::uniform_int_distribution<int> any16(0, 65535), pick(0, 5), step(-1, 1), count(1, 6);
    for (int it = 0; it < 5000; ++it) {
        const int blocks = count(rng);
        // One element in: the kernels may not assume 16-byte alignment.
        std::vector<int16_t> coefStore(64 * blocks + 1);
        std::vector<uint16_t> thresholdStore(65);
        int16_t* c = coefStore.data() + (it & 1);
        uint16_t* t = thresholdStore.data() + (it & 1);
        for (int j = 0; j < 64 * blocks; ++j) c[j] = randomValue(rng, it + j / 64, 40);
        for (int j = 0; j < 64; ++j) {
            const int a = c[j] < 0 ? -c[j] : c[j];
            // Thresholds at, just around and far from the magnitude, and the
            // extremes a reciprocal table can hold.
            switch (pick(rng)) {
            case 0: t[j] = static_cast<uint16_t>(any16(rng)); break;
            case 1: t[j] = 0; break;
            case 2: t[j] = 65535; break;
            default: t[j] = static_cast<uint16_t>(std::clamp(a + step(rng), 0, 65535)); break;
            }
        }
        uint64_t mp[7] = {}, ms[7] = {};
        P().levelMask(c, t, blocks, mp);
        S().levelMask(c, t, blocks, ms);
        for (int b = 0; b < 7; ++b) ASSERT_EQ(mp[b], ms[b]) << it << " block " << b << " of " << blocks;
    }
}

// Both tables drawn as levelMask's are; the bound test also with every
// bound out of reach but one, so that a single lane decides a block.
TEST(KernelChecker, LevelMaskReachEqualsPlain) {
    Rng rng(17);
    std::uniform_int_distribution<int> any16(0, 65535), pick(0, 5), step(-1, 1), count(1, 6), lane(0, 63);
    for (int it = 0; it < 5000; ++it) {
        const int blocks = count(rng);
        std::vector<int16_t> coefStore(64 * blocks + 1);
        std::vector<uint16_t> thresholdStore(65), boundStore(65);
        int16_t* c = coefStore.data() + (it & 1);
        uint16_t* t = thresholdStore.data() + (it & 1);
        uint16_t* u = boundStore.data() + ((it >> 1) & 1);
        for (int j = 0; j < 64 * blocks; ++j) c[j] = randomValue(rng, it + j / 64, 40);
        const int onlyLane = (it % 3 == 0) ? lane(rng) : -1;
        for (int j = 0; j < 64; ++j) {
            const int a = std::abs(int{c[64 * (it % blocks) + j]});
            for (uint16_t* table : {t, u}) {
                switch (pick(rng)) {
                case 0: table[j] = static_cast<uint16_t>(any16(rng)); break;
                case 1: table[j] = 0; break;
                case 2: table[j] = 65535; break;
                default: table[j] = static_cast<uint16_t>(std::clamp(a + step(rng), 0, 65535)); break;
                }
            }
            if (onlyLane >= 0 && j != onlyLane) u[j] = 65535;
        }
        uint64_t mp[7] = {}, ms[7] = {}, single[7] = {};
        const uint32_t rp = P().levelMaskReach(c, t, u, blocks, mp);
        const uint32_t rs = S().levelMaskReach(c, t, u, blocks, ms);
        ASSERT_EQ(rp, rs) << it << " of " << blocks;
        P().levelMask(c, t, blocks, single);
        for (int b = 0; b < 7; ++b) {
            ASSERT_EQ(mp[b], ms[b]) << it << " block " << b << " of " << blocks;
            ASSERT_EQ(mp[b], single[b]) << it << " block " << b << " of " << blocks;
        }
    }
}

// A smoother's four taps: one of the real ones given, random ones, or the
// extremes.
void pickTaps(Rng& rng, const int16_t* real, int16_t* t) {
    std::uniform_int_distribution<int> tap(-255, 255), pick(0, 2);
    switch (pick(rng)) {
    case 0: std::memcpy(t, real, 4 * sizeof *t); break;
    case 1:
        for (int k = 0; k < 4; ++k) t[k] = static_cast<int16_t>(tap(rng));
        break;
    default:
        for (int k = 0; k < 4; ++k) t[k] = static_cast<int16_t>(pick(rng) == 0 ? -255 : 255);
    }
}

TEST(KernelChecker, SmoothRowAndRunEqualPlain) {
    Rng rng(12);
    std::uniform_int_distribution<int> count(1, 70);
    // The smoothers' own taps (and the large ones that stretch the sums).
    const int16_t real[][4] = {{226, 21, -15, 9}, {110, 73, 12, -12}, {220, 50, -32, 0}, {162, 63, -16, 0}};
    for (int it = 0; it < 4000; ++it) {
        const int n = count(rng);
        // Each line exactly n bytes, so that a read past the row's end shows.
        std::vector<std::vector<uint8_t>> store(7, std::vector<uint8_t>(n));
        const uint8_t* lines[7];
        for (int k = 0; k < 7; ++k) {
            fillBytes(rng, store[k].data(), n, it + k / 3);
            lines[k] = store[k].data();
        }
        std::vector<std::vector<int16_t>> tapStore(4, std::vector<int16_t>(n));
        for (int x = 0; x < n; ++x) {
            int16_t t[4];
            pickTaps(rng, real[(it + x / 4) % 4], t);
            for (int k = 0; k < 4; ++k) tapStore[k][x] = t[k];
        }
        const int16_t* taps[4] = {tapStore[0].data(), tapStore[1].data(), tapStore[2].data(), tapStore[3].data()};
        std::vector<uint8_t> op(n), os(n);
        P().smoothRow(lines, taps, op.data(), n);
        S().smoothRow(lines, taps, os.data(), n);
        ASSERT_EQ(op, os) << it << " count " << n;
        // One set of taps for the whole run: those of the last output.
        const int16_t one[4] = {taps[0][n - 1], taps[1][n - 1], taps[2][n - 1], taps[3][n - 1]};
        P().smoothRun(lines, one, op.data(), n);
        S().smoothRun(lines, one, os.data(), n);
        ASSERT_EQ(op, os) << it << " run of " << n;
    }
}

// A run along a line equals the run of its shifted lines, in both sets:
// the line exactly the samples the run may read, the smoothers' taps,
// random ones and the extremes, counts around the vector steps.
TEST(KernelChecker, SmoothRunLineEqualsRun) {
    Rng rng(15);
    std::uniform_int_distribution<int> count(1, 100);
    const int16_t real[][4] = {{226, 21, -15, 9}, {110, 73, 12, -12}, {192, 52, -31, 11}, {138, 79, -7, -13}};
    for (int it = 0; it < 4000; ++it) {
        const int n = it < 40 ? it + 1 : count(rng);
        std::vector<uint8_t> store(n + 6);  // samples -3 .. n + 2
        fillBytes(rng, store.data(), store.size(), it);
        const uint8_t* line = store.data() + 3;
        int16_t taps[4];
        pickTaps(rng, real[it % 4], taps);
        const uint8_t* lines[7] = {line, line - 1, line + 1, line - 2, line + 2, line - 3, line + 3};
        std::vector<uint8_t> want(n);
        P().smoothRun(lines, taps, want.data(), n);
        for (const KernelSet* set : {&P(), &S()}) {
            std::vector<uint8_t> got(n);
            set->smoothRunLine(line, taps, got.data(), n);
            ASSERT_EQ(got, want) << set->name << " " << it << " count " << n;
        }
    }
}

// Two rows at once equal the single-row run of each row, in both sets: the
// rows 3 above to 4 below the first output row, with the smoothers' taps,
// random ones and the extremes.
TEST(KernelChecker, SmoothRunPairEqualsTwoRuns) {
    Rng rng(13);
    std::uniform_int_distribution<int> count(1, 90);
    const int16_t real[][4] = {{226, 21, -15, 9}, {110, 73, 12, -12}, {220, 50, -32, 0}, {162, 63, -16, 0}};
    for (int it = 0; it < 4000; ++it) {
        const int n = count(rng);
        std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(n));  // each exactly n bytes
        const uint8_t* rows[8];
        for (int k = 0; k < 8; ++k) {
            fillBytes(rng, store[k].data(), n, it + k / 3);
            rows[k] = store[k].data();
        }
        int16_t taps[4];
        pickTaps(rng, real[it % 4], taps);
        const uint8_t* first[7] = {rows[3], rows[2], rows[4], rows[1], rows[5], rows[0], rows[6]};
        const uint8_t* second[7] = {rows[4], rows[3], rows[5], rows[2], rows[6], rows[1], rows[7]};
        std::vector<uint8_t> want0(n), want1(n);
        P().smoothRun(first, taps, want0.data(), n);
        P().smoothRun(second, taps, want1.data(), n);
        for (const KernelSet* set : {&P(), &S()}) {
            std::vector<uint8_t> got0(n), got1(n);
            set->smoothRunPair(rows, taps, got0.data(), got1.data(), n);
            ASSERT_EQ(got0, want0) << set->name << " " << it << " count " << n;
            ASSERT_EQ(got1, want1) << set->name << " " << it << " count " << n;
        }
    }
}

// Four rows at once equal the single-row run of each row, in both sets: the
// rows 3 above to 6 below the first output row (each exactly the run's
// length, so that a read past its end shows), the smoothers' taps, random
// ones and the extremes, counts below, at and between the vector steps.
TEST(KernelChecker, SmoothRunQuadEqualsFourRuns) {
    Rng rng(16);
    std::uniform_int_distribution<int> count(1, 100);
    const int16_t real[][4] = {{226, 21, -15, 9}, {110, 73, 12, -12}, {220, 50, -32, 0}, {162, 63, -16, 0}};
    for (int it = 0; it < 4000; ++it) {
        const int n = it < 40 ? it + 1 : count(rng);
        std::vector<std::vector<uint8_t>> store(10, std::vector<uint8_t>(n));
        const uint8_t* rows[10];
        for (int k = 0; k < 10; ++k) {
            fillBytes(rng, store[k].data(), n, it + k / 3);
            rows[k] = store[k].data();
        }
        int16_t taps[4];
        pickTaps(rng, real[it % 4], taps);
        std::vector<std::vector<uint8_t>> want(4, std::vector<uint8_t>(n));
        for (int r = 0; r < 4; ++r) {
            const uint8_t* row[7] = {rows[3 + r], rows[2 + r], rows[4 + r], rows[1 + r],
                                     rows[5 + r], rows[r],     rows[6 + r]};
            P().smoothRun(row, taps, want[r].data(), n);
        }
        for (const KernelSet* set : {&P(), &S()}) {
            std::vector<std::vector<uint8_t>> got(4, std::vector<uint8_t>(n));
            uint8_t* out[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
            set->smoothRunQuad(rows, taps, out, n);
            for (int r = 0; r < 4; ++r) ASSERT_EQ(got[r], want[r]) << set->name << " " << it << " count " << n << " row " << r;
        }
    }
}

// The 4:2:0 chroma halving against the plain form, with the destination
// and source of different widths and heights either way (what is written
// follows the smaller of each), on random, extreme and banded samples:
// widths below one strip, at whole strips and with a partial last strip,
// odd and even row counts, one band of rows and two. Outside the written area the destination keeps
// its filling.
TEST(KernelChecker, Decimate1771VerticalEqualsPlain) {
    Rng rng(12);
    for (int it = 0; it < 3000; ++it) {
        const int sw = std::uniform_int_distribution<int>(1, 75)(rng);
        const int sh = std::uniform_int_distribution<int>(1, 140)(rng);  // up to two bands of output rows
        const int dw = it % 4 == 0 ? sw + std::uniform_int_distribution<int>(-8, 8)(rng) : sw;
        const int dh = it % 3 == 0 ? std::uniform_int_distribution<int>(1, 72)(rng) : sh / 2 + (sh < 2 ? 1 : 0);
        Plane src(sw, sh);
        fillBytes(rng, src.data(), src.bytes.size(), it);
        Plane dp(std::max(dw, 1), dh), ds(std::max(dw, 1), dh);
        fillBytes(rng, dp.data(), dp.bytes.size(), it + 1);
        std::copy(dp.bytes.begin(), dp.bytes.end(), ds.bytes.begin());
        P().decimate1771Vertical(&src.image, &dp.image);
        S().decimate1771Vertical(&src.image, &ds.image);
        ASSERT_EQ(dp.bytes, ds.bytes) << sw << "x" << sh << " -> " << dp.image.width << "x" << dh;
    }
}

// The half-band decimator's interior in both sets: down the columns from
// seven rows of exactly the count, and along a line of exactly the samples
// its outputs may read; the line form must equal the column form on the
// line's samples taken apart by tap. Uniform, 0/255-only (the largest and
// the negative sums), narrow-band and ramp samples; counts around the
// vector steps.
TEST(KernelChecker, HalfbandEqualsPlain) {
    Rng rng(14);
    std::uniform_int_distribution<int> count(1, 100);
    for (int it = 0; it < 4000; ++it) {
        const int n = it < 40 ? it + 1 : count(rng);
        std::vector<std::vector<uint8_t>> store(7, std::vector<uint8_t>(n));
        const uint8_t* lines[7];
        for (int k = 0; k < 7; ++k) {
            fillBytes(rng, store[k].data(), n, it + k / 4);
            lines[k] = store[k].data();
        }
        std::vector<uint8_t> op(n), os(n);
        P().halfbandVertical(lines, op.data(), n);
        S().halfbandVertical(lines, os.data(), n);
        ASSERT_EQ(op, os) << "columns, count " << n << " it " << it;

        std::vector<uint8_t> lineStore(2 * n + 11);  // samples -6 .. 2n + 4
        fillBytes(rng, lineStore.data(), lineStore.size(), it);
        const uint8_t* line = lineStore.data() + 6;
        // Tap k of output x is sample 2x + offset[k].
        const int offset[7] = {0, -1, 1, -3, 3, -5, 5};
        for (int k = 0; k < 7; ++k)
            for (int x = 0; x < n; ++x) store[k][x] = line[2 * x + offset[k]];
        std::vector<uint8_t> want(n);
        P().halfbandVertical(lines, want.data(), n);
        for (const KernelSet* set : {&P(), &S()}) {
            std::vector<uint8_t> got(n);
            set->halfbandHorizontal(line, got.data(), n);
            ASSERT_EQ(got, want) << set->name << " line, count " << n << " it " << it;
        }
    }
}

TEST(KernelChecker, PlaneKernelsEqualPlain) {
    Rng rng(9);
    for (int it = 0; it < 3000; ++it) {
        const int dw = std::uniform_int_distribution<int>(1, 70)(rng);
        const int dh = std::uniform_int_distribution<int>(1, 20)(rng);
        const int sw = 2 * dw + (it % 3), sh = 2 * dh + (it % 2);
        Plane src(sw, sh);
        fillBytes(rng, src.data(), src.bytes.size(), it);
        {
            Plane dp(dw, sh), ds(dw, sh);
            P().decimate121Horizontal(&src.image, &dp.image);
            S().decimate121Horizontal(&src.image, &ds.image);
            ASSERT_EQ(dp.bytes, ds.bytes) << "horizontal " << sw << " -> " << dw;
        }
        {
            Plane vsrc(dw, 2 * dh + (it % 2));
            fillBytes(rng, vsrc.data(), vsrc.bytes.size(), it + 1);
            Plane dp(dw, dh), ds(dw, dh);
            P().decimate121Vertical(&vsrc.image, &dp.image);
            S().decimate121Vertical(&vsrc.image, &ds.image);
            ASSERT_EQ(dp.bytes, ds.bytes) << "vertical " << dw;
        }
        {
            std::vector<uint8_t> dp(src.bytes.size()), ds(src.bytes.size());
            P().maskAverageHorizontal(src.data(), dp.data(), sw, sh);
            S().maskAverageHorizontal(src.data(), ds.data(), sw, sh);
            ASSERT_EQ(dp, ds) << "mask horizontal " << sw;
            P().maskAverageVertical(src.data(), dp.data(), sw, sh);
            S().maskAverageVertical(src.data(), ds.data(), sw, sh);
            ASSERT_EQ(dp, ds) << "mask vertical " << sw << "x" << sh;
        }
    }
}

}  // namespace
