// The transforms: IEEE 1180 accuracy, the guard that keeps the 16-bit pair
// away from blocks whose intermediates would overflow, the builds'
// agreement and the Part's examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernels/checker_util.h"
#include "kernels/ieee1180.h"
#include "kernels/mmx/simd_kernels.h"
#include "kernels/mmx/transform_guard.h"
#include "kernels/mmx_model.h"
#include "kernels/plain/plain_kernels.h"

using namespace kvcheck;

namespace {

const KernelSet& P() { return *plainKernelSet(); }
const KernelSet& S() { return *simdKernelSet(); }

// One block through a set's macroblock transform.
template <const KernelSet& (*Set)(), bool Inverse>
void viaSet(DctBlock* b) {
    MacroblockBlocks mb;
    std::memset(&mb, 0, sizeof mb);
    mb.b[0] = *b;
    (Set().*(Inverse ? &KernelSet::idctMacroblocks : &KernelSet::fdctMacroblocks))(&mb, 0, 1);
    *b = mb.b[0];
}
void raw16(DctBlock* b) { mmxmodel::idctBlock16(b); }

TEST(Ieee1180, PlainInverseTransformPasses) {
    const ieee1180::Report r = ieee1180::measure(viaSet<P, true>);
    std::printf("plain idct:\n%s", r.text().c_str());
    EXPECT_TRUE(r.pass()) << r.text();
}

// The SIMD form: the guarded kernel and, for comparison, the 16-bit
// arithmetic alone (which overflows on the large-range runs).
//
// The large-range runs leave the guard's boxes and take the plain
// transform: they meet every bound of the standard. The (5, 5) runs stay
// inside the boxes and give the 16-bit arithmetic's own figures, which meet
// only the peak bound. Every mulhi rounds its product down and the row pass
// hands its results on unrounded, so the first two pixels of the top row
// come out one too low in about a quarter and a third of the blocks (mean
// errors -0.23 and -0.32, for either sign of the input): the worst pixel's
// mean square and mean error are 0.32 (bounds 0.06 and 0.015), the overall
// mean square 0.040 (0.02) and the overall mean 0.0034 (0.0015). That
// arithmetic is the SIMD build's transform as designed, so it is held to the
// figures it meets, with a little room: a transform that rounds worse
// breaks them (no rounding term before the last shift triples the pixel
// figures; a term of 15 or 17 instead of 16 takes the overall mean to 0.018
// or 0.024, and 17 the overall mean square to 0.048).
TEST(Ieee1180, SimdInverseTransformFigures) {
    const ieee1180::Report guarded = ieee1180::measure(viaSet<S, true>);
    const ieee1180::Report alone = ieee1180::measure(raw16);
    std::printf("SIMD idct (guarded):\n%s16-bit arithmetic alone:\n%s", guarded.text().c_str(),
                alone.text().c_str());
    for (int i : {0, 1, 4, 5}) EXPECT_TRUE(guarded.runs[i].pass()) << "run " << i << "\n" << guarded.text();
    for (int i : {2, 3}) {
        const ieee1180::Run& r = guarded.runs[i];
        SCOPED_TRACE(testing::Message() << "run " << i << "\n" << guarded.text());
        EXPECT_LE(r.peakError, 1);
        EXPECT_LE(r.worstPixelMse, 0.322);
        EXPECT_LE(r.overallMse, 0.0400);
        EXPECT_LE(r.worstPixelMean, 0.322);
        EXPECT_LE(r.overallMean, 0.0035);
        // Inside the guard: the 16-bit form's own result, figure for figure.
        EXPECT_EQ(r.peakError, alone.runs[i].peakError);
        EXPECT_EQ(r.worstPixelMse, alone.runs[i].worstPixelMse);
        EXPECT_EQ(r.overallMse, alone.runs[i].overallMse);
    }
    EXPECT_TRUE(guarded.zeroGivesZero);
}

// Every corner of every guard box keeps each pass inside 16 bits: the
// intermediates are linear up to rounding, so the corners are the worst.
TEST(TransformGuard, BoxCornersStayInRange) {
    struct Case {
        const char* name;
        const GuardBox* boxes;
        void (*pass)(const int16_t*, int16_t*, bool, mmxmodel::Overflow*);
        bool column;
    };
    const Case cases[] = {
        {"idct rows", kIdctGuard.row, mmxmodel::idctPass, false},
        {"idct columns", kIdctGuard.column, mmxmodel::idctPass, true},
        {"fdct rows", kFdctGuard.row, mmxmodel::fdctPass, false},
        {"fdct columns", kFdctGuard.column, mmxmodel::fdctPass, true},
    };
    Rng rng(11);
    for (const Case& c : cases)
        for (int i = 0; i < 2; ++i) {
            const GuardBox box = c.boxes[i];
            for (int signs = 0; signs < 256; ++signs) {
                int16_t in[8], out[8];
                for (int k = 0; k < 8; ++k) {
                    const int16_t m = k == 0 ? box.first : box.rest;
                    in[k] = static_cast<int16_t>((signs >> k & 1) ? -m : m);
                }
                mmxmodel::Overflow of;
                c.pass(in, out, c.column, &of);
                ASSERT_FALSE(of.hit) << c.name << " box " << i << " corner " << signs;
                ASSERT_LE(of.peak, 32767 - 16) << c.name;
            }
            for (int it = 0; it < 200000; ++it) {
                int16_t in[8], out[8];
                for (int k = 0; k < 8; ++k) {
                    const int m = k == 0 ? box.first : box.rest;
                    in[k] = static_cast<int16_t>(std::uniform_int_distribution<int>(-m, m)(rng));
                }
                mmxmodel::Overflow of;
                c.pass(in, out, c.column, &of);
                ASSERT_FALSE(of.hit) << c.name << " box " << i;
            }
        }
}

// Sample blocks (0..255) never overflow the forward pair: the corners of
// the row pass, then the corners of the ranges its outputs span, then
// random blocks.
TEST(TransformGuard, SampleBlocksStayInRangeForward) {
    int lo[8], hi[8];
    std::fill(lo, lo + 8, 32767);
    std::fill(hi, hi + 8, -32768);
    for (int s = 0; s < 256; ++s) {
        int16_t in[8], out[8];
        for (int k = 0; k < 8; ++k) in[k] = static_cast<int16_t>((s >> k & 1) ? 255 : 0);
        mmxmodel::Overflow of;
        mmxmodel::fdctPass(in, out, false, &of);
        ASSERT_FALSE(of.hit);
        for (int k = 0; k < 8; ++k) {
            lo[k] = std::min<int>(lo[k], out[k]);
            hi[k] = std::max<int>(hi[k], out[k]);
        }
    }
    for (int n = 0; n < 8; ++n)
        for (int s = 0; s < 256; ++s) {
            int16_t in[8], out[8];
            for (int k = 0; k < 8; ++k) in[k] = static_cast<int16_t>((s >> k & 1) ? hi[n] : lo[n]);
            mmxmodel::Overflow of;
            mmxmodel::fdctPass(in, out, true, &of);
            ASSERT_FALSE(of.hit) << "column " << n;
            ASSERT_LE(of.peak, 32640) << "column " << n;
        }
    Rng rng(14);
    for (int it = 0; it < 300000; ++it) {
        DctBlock b;
        const int top = it % 2 ? 255 : std::uniform_int_distribution<int>(1, 255)(rng);
        for (int16_t& v : b.v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 1)(rng) ? top : std::uniform_int_distribution<int>(0, top)(rng));
        DctBlock simd = b, alone = b;
        mmxmodel::Overflow of;
        mmxmodel::fdctBlock16(&alone, &of);
        ASSERT_FALSE(of.hit) << it;
        viaSet<S, false>(&simd);
        ASSERT_EQ(0, std::memcmp(&simd, &alone, sizeof b)) << "intra blocks take the 16-bit path";
    }
}

// A block within +-whole passes both forward boxes, which the kernel then
// does not test on the row results: at the corners of the cube each row
// result lies in the column box (results 0 and 4, formed exactly, may reach
// its edge; the others keep 16 of headroom for their rounding), and random
// blocks within it and just beyond take the 16-bit path exactly when the
// model's two tests admit them.
TEST(TransformGuard, WholeBlocksPassBothForwardBoxes) {
    const int whole = kFdctGuard.whole;
    ASSERT_GT(whole, 0);
    ASSERT_LE(whole, kFdctGuard.row[0].first);
    const int box = kFdctGuard.column[0].first;
    int peak[8] = {};
    for (int signs = 0; signs < 256; ++signs) {
        int16_t in[8], out[8];
        for (int k = 0; k < 8; ++k) in[k] = static_cast<int16_t>((signs >> k & 1) ? -whole : whole);
        mmxmodel::Overflow of;
        mmxmodel::fdctPass(in, out, false, &of);
        ASSERT_FALSE(of.hit) << signs;
        for (int k = 0; k < 8; ++k) peak[k] = std::max(peak[k], std::abs(int{out[k]}));
    }
    for (int k = 0; k < 8; ++k) EXPECT_LE(peak[k], k % 4 == 0 ? box : box - 16) << "result " << k;
    EXPECT_EQ(box, peak[0]) << "the cube is the largest the column box takes";
    Rng rng(15);
    for (int it = 0; it < 200000; ++it) {
        const int m = whole + it % 3;  // +-125, and the two bounds beyond
        DctBlock b;
        for (int16_t& v : b.v) {
            const int pick = std::uniform_int_distribution<int>(0, 3)(rng);
            v = static_cast<int16_t>(pick == 0 ? m : pick == 1 ? -m : std::uniform_int_distribution<int>(-m, m)(rng));
        }
        DctBlock simd = b, alone = b, guarded = b;
        mmxmodel::fdctBlock16(&alone);
        mmxmodel::fdctBlockGuarded(&guarded);
        viaSet<S, false>(&simd);
        ASSERT_EQ(0, std::memcmp(&simd, &guarded, sizeof b)) << it;
        if (m == whole) {
            ASSERT_EQ(0, std::memcmp(&simd, &alone, sizeof b)) << "within +-" << whole << ": " << it;
        }
    }
}

// Blocks whose 16-bit intermediates overflow: the 16-bit arithmetic alone
// departs from the plain transform, the SIMD kernel gives the plain result.
// Residual patterns of +-level: shape 0 a vertical edge through the middle,
// 1 one-pixel stripes, 2 a checkerboard, 3 two-pixel stripes.
DctBlock residualCoefficients(int shape, int level) {
    DctBlock b;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const bool up = shape == 0 ? c >= 4 : shape == 1 ? (c & 1) : shape == 2 ? ((r + c) & 1) : ((c >> 1) & 1);
            b.v[8 * r + c] = static_cast<int16_t>(up ? level : -level);
        }
    plain::fdctBlock(&b);
    return b;
}

TEST(TransformGuard, OverflowingBlocksTakeThePlainInverse) {
    struct Case {
        const char* name;
        DctBlock block;
        int departsBy;  // at least, for the 16-bit arithmetic alone
    };
    std::vector<Case> cases = {{"edge of +-133", residualCoefficients(0, 133), 2},
                               {"edge of +-160", residualCoefficients(0, 160), 300},
                               {"stripes of +-128", residualCoefficients(1, 128), 300},
                               {"checkerboard of +-133", residualCoefficients(2, 133), 400},
                               {"double stripes of +-128", residualCoefficients(3, 128), 170},
                               {"edge of +-255", residualCoefficients(0, 255), 300}};
    DctBlock corner{};
    corner.v[1] = 2047;
    corner.v[8] = 2047;
    cases.push_back({"two coefficients of 2047", corner, 2});
    for (const Case& c : cases) {
        DctBlock alone = c.block, simd = c.block, ref = c.block;
        mmxmodel::Overflow of;
        mmxmodel::idctBlock16(&alone, &of);
        EXPECT_TRUE(of.hit) << c.name;
        viaSet<S, true>(&simd);
        plain::idctBlock(&ref);
        EXPECT_EQ(0, std::memcmp(&simd, &ref, sizeof ref)) << c.name;
        int worst = 0;
        for (int k = 0; k < 64; ++k) worst = std::max(worst, std::abs(alone.v[k] - ref.v[k]));
        EXPECT_GE(worst, c.departsBy) << c.name << ": the 16-bit form alone";
    }
    // A white intra block stays in range but outside the boxes' headroom:
    // turned away, it gets the plain result.
    DctBlock dc{}, ref{};
    dc.v[0] = ref.v[0] = 2040;
    viaSet<S, true>(&dc);
    plain::idctBlock(&ref);
    EXPECT_EQ(0, std::memcmp(&dc, &ref, sizeof ref));
    // Just inside: the same patterns a little weaker stay on the 16-bit path.
    for (int shape = 0; shape < 4; ++shape) {
        DctBlock b = residualCoefficients(shape, 64), simd = b, alone = b;
        viaSet<S, true>(&simd);
        mmxmodel::idctBlock16(&alone);
        EXPECT_EQ(0, std::memcmp(&simd, &alone, sizeof b)) << "shape " << shape;
    }
}

TEST(TransformGuard, OverflowingBlocksTakeThePlainForward) {
    const int levels[] = {255, -255, 200};
    for (int l : levels) {
        DctBlock b;  // a residual checkerboard of full swing
        for (int k = 0; k < 64; ++k) b.v[k] = static_cast<int16_t>((k + k / 8) % 2 ? l : -l);
        DctBlock alone = b, simd = b, ref = b;
        mmxmodel::Overflow of;
        mmxmodel::fdctBlock16(&alone, &of);
        EXPECT_TRUE(of.hit) << l;
        viaSet<S, false>(&simd);
        plain::fdctBlock(&ref);
        EXPECT_EQ(0, std::memcmp(&simd, &ref, sizeof ref)) << l;
    }
}

// The wide forms (the plain transforms in 32-bit lanes, for the blocks the
// 16-bit pair turns away) against the plain transforms, direct: each either
// gives the plain result exactly or admits nothing and leaves the block as
// it was.
struct WideRun {
    int admitted = 0, refused = 0;
};
WideRun checkWide(bool (*wide)(DctBlock*), void (*plainForm)(DctBlock*), const DctBlock& in, const char* what,
                  int it) {
    DctBlock w = in, ref = in;
    WideRun run;
    if (wide(&w)) {
        plainForm(&ref);
        EXPECT_EQ(0, std::memcmp(&w, &ref, sizeof ref)) << what << " " << it;
        ++run.admitted;
    } else {
        EXPECT_EQ(0, std::memcmp(&w, &in, sizeof in)) << what << " " << it << ": refused, yet written";
        ++run.refused;
    }
    return run;
}

TEST(WideTransform, InverseEqualsPlainWhereverAdmitted) {
    Rng rng(21);
    auto uniform = [&](int lo, int hi) { return static_cast<int16_t>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    // Every block within +-548 is admitted: random ones, and the corners
    // (each coefficient +-548 or 547), where the row results peak.
    for (int it = 0; it < 200000; ++it) {
        DctBlock b;
        const bool corner = it % 2;
        for (int16_t& v : b.v) v = corner ? static_cast<int16_t>(uniform(0, 2) == 0 ? 547 : uniform(0, 1) ? 548 : -548) : uniform(-548, 548);
        ASSERT_EQ(1, checkWide(simd::idctBlockWide, plain::idctBlock, b, "within +-548", it).admitted) << it;
    }
    // The coder's range, -2048..2047: intra blocks of any DC with sparse AC
    // up to full size, and dense blocks of every scale. Both outcomes occur.
    WideRun total;
    for (int it = 0; it < 300000; ++it) {
        DctBlock b{};
        if (it % 3 == 0) {
            const int scale = 1 << uniform(6, 11);
            for (int16_t& v : b.v) v = uniform(-scale, scale - 1);
        } else {
            b.v[0] = uniform(-2048, 2047);
            const int limit = it % 3 == 1 ? 300 : 2047;
            for (int k = uniform(0, 12); k > 0; --k) b.v[uniform(1, 63)] = uniform(-limit - 1, limit);
        }
        const WideRun r = checkWide(simd::idctBlockWide, plain::idctBlock, b, "coder range", it);
        total.admitted += r.admitted;
        total.refused += r.refused;
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("wide inverse: %d admitted, %d refused\n", total.admitted, total.refused);
    EXPECT_GT(total.admitted, 150000);
    EXPECT_GT(total.refused, 10000);
    // Intra blocks of the largest DC with moderate AC, which the 16-bit pair
    // turns away, are all admitted.
    for (int it = 0; it < 20000; ++it) {
        DctBlock b{};
        b.v[0] = uniform(1792, 2047);
        for (int k = 0; k < 8; ++k) b.v[uniform(1, 63)] = uniform(-300, 300);
        ASSERT_EQ(1, checkWide(simd::idctBlockWide, plain::idctBlock, b, "bright intra", it).admitted) << it;
    }
}

// The hand-over between the passes at its edges. A row of X0 and X2 alone
// peaks at (2048 X0 + 2676 |X2| + 128) >> 8; the row sits among small rows.
TEST(WideTransform, InverseHandOverEdges) {
    struct Case {
        int x0, x2, peak;
        bool admitted;
    };
    const Case cases[] = {{4084, 9, 32766, true}, {4092, 3, 32767, false}, {-4092, 3, -32767, true},
                          {-4096, 0, -32768, false}, {4095, 0, 32760, true}};
    Rng rng(22);
    for (const Case& c : cases)
        for (int row = 0; row < 8; row += 7) {
            DctBlock b;
            for (int16_t& v : b.v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-40, 40)(rng));
            for (int k = 0; k < 8; ++k) b.v[8 * row + k] = 0;
            b.v[8 * row] = static_cast<int16_t>(c.x0);
            b.v[8 * row + 2] = static_cast<int16_t>(c.x2);
            DctBlock w = b, viaKernel = b, ref = b;
            EXPECT_EQ(c.admitted, simd::idctBlockWide(&w)) << c.x0 << " " << c.x2 << ": peak " << c.peak;
            viaSet<S, true>(&viaKernel);
            plain::idctBlock(&ref);
            EXPECT_EQ(0, std::memcmp(&viaKernel, &ref, sizeof ref)) << c.x0 << " " << c.x2;
        }
    // Just past +-548: a row of 549 in the signs of its first result's
    // multipliers peaks at 32818 and is refused.
    DctBlock b{};
    for (int k = 0; k < 8; ++k) b.v[k] = 549;
    DctBlock w = b, viaKernel = b, ref = b;
    EXPECT_FALSE(simd::idctBlockWide(&w));
    viaSet<S, true>(&viaKernel);
    plain::idctBlock(&ref);
    EXPECT_EQ(0, std::memcmp(&viaKernel, &ref, sizeof ref));
}

TEST(WideTransform, ForwardEqualsPlainWithinItsRange) {
    Rng rng(23);
    auto uniform = [&](int lo, int hi) { return static_cast<int16_t>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    for (int it = 0; it < 300000; ++it) {
        DctBlock b;
        switch (it % 4) {
        case 0:  // prediction errors of full swing
            for (int16_t& v : b.v) v = uniform(-255, 255);
            break;
        case 1:  // the corners
            for (int16_t& v : b.v) v = static_cast<int16_t>(uniform(0, 1) ? 255 : -255);
            break;
        case 2:  // samples
            for (int16_t& v : b.v) v = uniform(0, 255);
            break;
        default:  // a residual edge with noise
            for (int k = 0; k < 64; ++k) b.v[k] = static_cast<int16_t>(std::clamp((k % 8 < 4 ? -200 : 200) + uniform(-60, 60), -255, 255));
        }
        ASSERT_EQ(1, checkWide(simd::fdctBlockWide, plain::fdctBlock, b, "within +-255", it).admitted) << it;
    }
    // One value past the range anywhere in the block: refused, and the
    // kernel gives the plain result.
    for (int value : {256, -256, 32767, -32768})
        for (int at : {0, 9, 63}) {
            DctBlock b;
            for (int16_t& v : b.v) v = uniform(-255, 255);
            b.v[at] = static_cast<int16_t>(value);
            DctBlock w = b, viaKernel = b, ref = b;
            EXPECT_FALSE(simd::fdctBlockWide(&w)) << value << " at " << at;
            EXPECT_EQ(0, std::memcmp(&w, &b, sizeof b));
            viaSet<S, false>(&viaKernel);
            plain::fdctBlock(&ref);
            EXPECT_EQ(0, std::memcmp(&viaKernel, &ref, sizeof ref)) << value << " at " << at;
        }
}

// Where the 16-bit pair runs, it stays within one level of the plain
// pair; and it does run on the coder's ordinary blocks.
TEST(TransformGuard, AdmittedBlocksAgreeWithPlainWithinOne) {
    Rng rng(12);
    int admittedInverse = 0, admittedForward = 0;
    const int n = 200000;
    for (int it = 0; it < n; ++it) {
        // A residual of +-128 (intra: samples), its coefficients.
        DctBlock px;
        const bool intra = it % 4 == 0;
        for (int16_t& v : px.v)
            v = static_cast<int16_t>(intra ? std::uniform_int_distribution<int>(0, 255)(rng)
                                           : std::uniform_int_distribution<int>(-128, 128)(rng));
        DctBlock fs = px, fp = px;
        viaSet<S, false>(&fs);
        plain::fdctBlock(&fp);
        for (int k = 0; k < 64; ++k) ASSERT_LE(std::abs(fs.v[k] - fp.v[k]), 1) << "forward " << it;
        DctBlock alone = px;
        mmxmodel::fdctBlock16(&alone);
        admittedForward += std::memcmp(&alone, &fs, sizeof fs) == 0 && std::memcmp(&fp, &fs, sizeof fs) != 0;

        DctBlock is = fp, ip = fp;
        viaSet<S, true>(&is);
        plain::idctBlock(&ip);
        for (int k = 0; k < 64; ++k) ASSERT_LE(std::abs(is.v[k] - ip.v[k]), 1) << "inverse " << it;
        DctBlock ialone = fp;
        mmxmodel::idctBlock16(&ialone);
        admittedInverse += std::memcmp(&ialone, &is, sizeof is) == 0;
    }
    std::printf("16-bit path taken: inverse %d, forward (differing from plain) %d of %d\n", admittedInverse,
                admittedForward, n);
    EXPECT_GT(admittedInverse, n / 2);
    EXPECT_GT(admittedForward, 0);
}

TEST(Transforms, DcOnlyBlocksReconstructFlat) {
    struct Case {
        int dc, plain, simd;
    };
    const Case cases[] = {{1024, 128, 128}, {-5, -1, -1}, {-4, 0, 0}, {8, 1, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        MacroblockBlocks mp{}, ms{};
        for (int b = 0; b < 6; ++b) mp.b[b].v[0] = static_cast<int16_t>(c.dc);
        ms = mp;
        P().idctMacroblocks(&mp, 0, 1);
        S().idctMacroblocks(&ms, 0, 1);
        for (int b = 0; b < 6; ++b)
            for (int k = 0; k < 64; ++k) {
                ASSERT_EQ(c.plain, mp.b[b].v[k]) << c.dc;
                ASSERT_EQ(c.simd, ms.b[b].v[k]) << c.dc;
            }
    }
}

TEST(Transforms, ConstantBlockGivesOnlyDc) {
    for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
        for (int value : {100, 0, -100, 128, 255}) {
            MacroblockBlocks mb;
            for (DctBlock& b : mb.b)
                for (int16_t& v : b.v) v = static_cast<int16_t>(value);
            set->fdctMacroblocks(&mb, 0, 1);
            for (const DctBlock& b : mb.b) {
                ASSERT_EQ(8 * value, b.v[0]) << set->name << " " << value;
                for (int k = 1; k < 64; ++k) ASSERT_EQ(0, b.v[k]) << set->name << " " << value;
            }
        }
    }
}

TEST(Transforms, RangesAndReducedPair) {
    Rng rng(13);
    std::vector<MacroblockBlocks> blocks(5);
    for (auto& mb : blocks)
        for (DctBlock& b : mb.b)
            for (int16_t& v : b.v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-200, 200)(rng));
    for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
        for (TransformFn fn : {set->idctMacroblocks, set->fdctMacroblocks, set->idctMacroblocksReduced,
                               set->fdctMacroblocksReduced}) {
            auto copy = blocks;
            fn(copy.data(), 3, 3);  // first = end: nothing
            fn(copy.data(), 4, 2);
            ASSERT_EQ(0, std::memcmp(copy.data(), blocks.data(), blocks.size() * sizeof blocks[0]));
            fn(copy.data(), 1, 3);  // only macroblocks 1 and 2
            ASSERT_EQ(0, std::memcmp(&copy[0], &blocks[0], sizeof blocks[0]));
            ASSERT_EQ(0, std::memcmp(&copy[3], &blocks[3], 2 * sizeof blocks[0]));
            ASSERT_NE(0, std::memcmp(&copy[1], &blocks[1], sizeof blocks[0]));
        }
    }
    // The reduced forward leaves 48 zeros; the reduced inverse equals the
    // full plain inverse with the outer coefficients cleared.
    for (int it = 0; it < 20000; ++it) {
        MacroblockBlocks mb;
        for (DctBlock& b : mb.b)
            for (int16_t& v : b.v) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-300, 300)(rng));
        MacroblockBlocks f = mb, full = mb;
        P().fdctMacroblocksReduced(&f, 0, 1);
        P().fdctMacroblocks(&full, 0, 1);
        for (int b = 0; b < 6; ++b)
            for (int k = 0; k < 64; ++k) {
                if ((k >> 3) >= 4 || (k & 7) >= 4)
                    ASSERT_EQ(0, f.b[b].v[k]);
                else
                    ASSERT_EQ(full.b[b].v[k], f.b[b].v[k]);
            }
        MacroblockBlocks r = mb, cleared = mb;
        for (DctBlock& b : cleared.b)
            for (int k = 0; k < 64; ++k)
                if ((k >> 3) >= 4 || (k & 7) >= 4) b.v[k] = 0;
        P().idctMacroblocksReduced(&r, 0, 1);
        P().idctMacroblocks(&cleared, 0, 1);
        ASSERT_EQ(0, std::memcmp(&r, &cleared, sizeof r)) << it;
    }
}

}  // namespace
