// Hierarchical motion estimation: the half-band decimator against its
// formulas, known shifts of real pictures, real motion, both kernel sets.
#include <gtest/gtest.h>

#include <random>

#include "analysis/hme.h"
#include "analysis_util.h"
#include "platform/workers.h"

using namespace atest;

namespace {

// One picture's pyramid.
struct Pyramid {
    ImagePtr quarter, half;
    Pyramid(int w, int h) : quarter(plane(w / 4 / 16 * 16, h / 4 / 16 * 16)), half(plane(w / 2 / 16 * 16, h / 2 / 16 * 16)) {}
};

struct HmeTest : testing::Test {
    void TearDown() override {
        freeHME();
        freeHierImages();
        bindKernels(plainKernelSet());
    }
    // The search of cur against prev (input size w by h) into a new field.
    FieldPtr search(const Image* prev, const Image* cur, int pyramidKind = 0) {
        const int w = cur->width, h = cur->height;
        Pyramid pp(w, h), pc(w, h);
        auto build = [&](const Image* y, Pyramid& p) {
            if (pyramidKind == 0) {
                EXPECT_EQ(buildPyramidHalfband(y, p.quarter.get(), p.half.get(), 1), 0);
            } else {
                EXPECT_EQ(buildPyramidBinomial(y, p.quarter.get(), p.half.get(), 1), 0);
            }
        };
        build(prev, pp);
        build(cur, pc);
        FieldPtr out(createvector(w / 16, h / 16, 1));
        EXPECT_EQ(hiervectors_sub(pc.quarter.get(), pc.half.get(), cur, pp.quarter.get(), pp.half.get(), prev, out.get()),
                  0);
        return out;
    }
    void setUpSearch(int w, int h, int ds) {
        configure(w / ds, h / ds, ds);
        ASSERT_EQ(hierimages(), 0);
        ASSERT_EQ(initHME(w, h), 0);
    }
};

int halfbandReference(const std::vector<int>& s, int i, int n, bool vertical, bool tail) {
    auto S = [&](int k) { return s[std::clamp(k, 0, static_cast<int>(s.size()) - 1)]; };
    const int c = 2 * i;
    int v;
    if (i == 0)
        v = 24 * S(0) + 10 * S(1) - 3 * S(3) + S(5);
    else if (i == 1)
        v = vertical ? 16 * S(2) + 8 * S(1) + 10 * S(3) - 3 * S(5) + S(7)
                     : 16 * S(2) + 10 * S(1) + 10 * S(3) - 2 * S(0) - 3 * S(5) + S(7);
    else if (i == 2)
        v = vertical ? 16 * S(4) + 10 * (S(3) + S(5)) - 2 * S(1) - 3 * S(7) + S(9)
                     : 16 * S(4) + 10 * (S(3) + S(5)) - 3 * (S(1) + S(7)) + S(0) + S(9);
    else if (tail && i >= n - 2) {
        // The last sample 2n - 1 repeated beyond.
        auto T = [&](int k) { return S(std::min(k, 2 * n - 1)); };
        v = 16 * T(c) + 10 * (T(c - 1) + T(c + 1)) - 3 * (T(c - 3) + T(c + 3)) + T(c - 5) + T(c + 5);
    } else
        v = 16 * S(c) + 10 * (S(c - 1) + S(c + 1)) - 3 * (S(c - 3) + S(c + 3)) + S(c - 5) + S(c + 5);
    v = (v + 16) / 32;
    return std::clamp(v, 0, 255);
}

}  // namespace

TEST(HmeHalfband, FollowsItsFormulasWithBothEndRules) {
    std::mt19937 rng(9);
    // Even and odd lengths; random samples and only 0 and 255 (the largest
    // sums of either sign).
    for (int size : {40, 41})
        for (int fill = 0; fill < 2; ++fill) {
            ImagePtr src = plane(size, size);
            for (int i = 0; i < size * size; ++i)
                imageBytes(src.get())[i] = static_cast<uint8_t>(fill == 0 ? rng() : (rng() & 1) * 255);
            for (int n : {20, 19, 16}) {  // size/2 - n < 2 takes the end rule
                const bool tail = size / 2 - n < 2;
                ImagePtr h = plane(n, size), v = plane(size, n);
                decimateHalfband(src.get(), h.get(), 1);
                decimateHalfband(src.get(), v.get(), 0);
                for (int line = 0; line < size; ++line) {
                    std::vector<int> row(size), col(size);
                    for (int k = 0; k < size; ++k) {
                        row[k] = px(src.get(), k, line);
                        col[k] = px(src.get(), line, k);
                    }
                    for (int i = 0; i < n; ++i) {
                        ASSERT_EQ(px(h.get(), i, line), halfbandReference(row, i, n, false, tail))
                            << size << " " << n << " " << i;
                        ASSERT_EQ(px(v.get(), line, i), halfbandReference(col, i, n, true, tail))
                            << size << " " << n << " " << i;
                    }
                }
            }
        }
    // A flat plane stays flat.
    ImagePtr flat = plane(64, 64, 200), out = plane(32, 64);
    decimateHalfband(flat.get(), out.get(), 1);
    EXPECT_EQ(bytesOf(out.get()), std::vector<uint8_t>(32 * 64, 200));
}

TEST_F(HmeTest, IdenticalPicturesGiveZeroVectorsWithCost0) {
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 10, 1, 352, 288);
    ASSERT_EQ(f.size(), 1u);
    setUpSearch(352, 288, 1);
    FieldPtr out = search(f[0].get(), f[0].get());
    for (int b = 0; b < 22 * 18; ++b) {
        ASSERT_EQ(out.get()[1 + b].x, 0) << b;
        ASSERT_EQ(out.get()[1 + b].y, 0) << b;
        ASSERT_EQ(out.get()[1 + b].cost, 0) << b;
    }
}

// A window of a real picture and the same window moved by (dx, dy). The
// coarse level steps 4, 2, 1 quarter pixels from the zero vector, so a
// shift on its first grid (16 input pixels) is met exactly there and handed
// down: every block whose coarse parent stays inside finds (2dx, 2dy) with
// cost 0, at input sizes of downsampling 1 and 2, with both pyramids and
// both kernel sets. Other shifts are found by most blocks.
TEST_F(HmeTest, KnownShiftsOfARealPictureAreFoundExactly) {
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 30, 1, 768, 576);
    ASSERT_EQ(f.size(), 1u);
    struct Case {
        int w, h, ds, dx, dy, pyramid;
        bool onGrid;
    } cases[] = {{352, 288, 1, 16, -16, 0, true}, {352, 288, 1, -32, 16, 1, true}, {352, 288, 1, 0, 32, 0, true},
                 {704, 544, 2, -16, 16, 0, true}, {704, 544, 2, 32, 0, 1, true},   {352, 288, 1, 6, -4, 0, false},
                 {704, 544, 2, -2, 6, 0, false}};
    for (const Case& c : cases) {
        std::vector<Vector> results[2];
        for (int set = 0; set < 2; ++set) {
            KernelBinding bind(kernelSets(set));
            setUpSearch(c.w, c.h, c.ds);
            ImagePtr prev = crop(f[0].get(), 32, 16, c.w, c.h);
            ImagePtr cur = crop(f[0].get(), 32 + c.dx, 16 + c.dy, c.w, c.h);
            FieldPtr out = search(prev.get(), cur.get(), c.pyramid);
            const int nx = c.w / 16, ny = c.h / 16;
            const int nq = c.w / 64, mq = c.h / 64;
            int exact = 0, interior = 0;
            for (int by = 0; by < 4 * mq; ++by)
                for (int bx = 0; bx < 4 * nq; ++bx) {
                    const int qx = 64 * (bx / 4) + c.dx, qy = 64 * (by / 4) + c.dy;
                    if (qx < 0 || qy < 0 || qx > 64 * (nq - 1) || qy > 64 * (mq - 1)) continue;
                    ++interior;
                    const Vector& v = out.get()[1 + by * nx + bx];
                    if (v.x == 2 * c.dx && v.y == 2 * c.dy && v.cost == 0) ++exact;
                }
            if (c.onGrid)
                EXPECT_EQ(exact, interior) << c.w << " shift " << c.dx << "," << c.dy;
            else
                EXPECT_GE(exact * 10, interior * 6) << c.w << " shift " << c.dx << "," << c.dy;
            if (set == 0) std::printf("shift %d,%d at %dx%d: %d of %d blocks exact\n", c.dx, c.dy, c.w, c.h, exact, interior);
            results[set].assign(out.get() + 1, out.get() + 1 + nx * ny);
            freeHME();
            freeHierImages();
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(Vector)), 0);
    }
}

// Consecutive frames of a street scene: the vectors predict the picture
// better than zero motion, and the moving blocks far better.
TEST_F(HmeTest, VectorsOnRealMotionReducePredictionError) {
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 200, 2, 352, 288);
    ASSERT_EQ(f.size(), 2u);
    setUpSearch(352, 288, 1);
    FieldPtr out = search(f[0].get(), f[1].get());
    const KernelSet& k = kernels();
    long long zero = 0, moved = 0;
    int improved = 0;
    for (int by = 0; by < 18; ++by)
        for (int bx = 0; bx < 22; ++bx) {
            const Vector& v = out.get()[1 + by * 22 + bx];
            const int x = 16 * bx, y = 16 * by;
            const uint8_t* cur = imageBytes(f[1].get()) + y * 352 + x;
            const int z = k.sadMacroblock(cur, imageBytes(f[0].get()) + y * 352 + x, 352);
            const int m = k.sadMacroblock(cur, imageBytes(f[0].get()) + (y + v.y / 2) * 352 + x + v.x / 2, 352);
            zero += z;
            moved += m;
            if (m * 2 < z) ++improved;
        }
    EXPECT_LT(moved, zero);
    EXPECT_GE(improved, 5);
    std::printf("prediction error: zero motion %lld, vectors %lld, %d blocks halved\n", zero, moved, improved);
}

// The search runs each level's rows of blocks, and the half-band pyramid
// its rows, in bands on the helper threads: consecutive real pictures at a
// broadcast size give the same vectors and costs with helpers and without,
// with both kernel sets.
using HmeThreaded = HmeTest;
TEST_F(HmeThreaded, HelpersGiveTheSingleThreadedVectors) {
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 200, 2, 720, 576);
    ASSERT_EQ(f.size(), 2u);
    setUpSearch(720, 576, 1);
    for (int set = 0; set < 2; ++set) {
        KernelBinding bind(kernelSets(set));
        std::vector<Vector> result[2];
        for (int pass = 0; pass < 2; ++pass) {
            vplat::setWorkerThreads(pass == 0 ? 0 : 3);
            FieldPtr out = search(f[0].get(), f[1].get(), set);  // the half-band or the binomial pyramid
            result[pass].assign(out.get() + 1, out.get() + 1 + 45 * 36);
        }
        std::vector<uint8_t> pyramids[2];
        for (int pass = 0; pass < 2; ++pass) {
            vplat::setWorkerThreads(pass == 0 ? 0 : 3);
            Pyramid p(720, 576);
            ASSERT_EQ(buildPyramidHalfband(f[1].get(), p.quarter.get(), p.half.get(), 1), 0);
            pyramids[pass] = bytesOf(p.quarter.get());
            const std::vector<uint8_t> half = bytesOf(p.half.get());
            pyramids[pass].insert(pyramids[pass].end(), half.begin(), half.end());
        }
        EXPECT_EQ(pyramids[0], pyramids[1]);
        vplat::stopWorkers();
        int moving = 0;
        for (int b = 0; b < 45 * 36; ++b) {
            const Vector& a = result[0][static_cast<size_t>(b)];
            const Vector& c = result[1][static_cast<size_t>(b)];
            ASSERT_TRUE(a.x == c.x && a.y == c.y && a.cost == c.cost) << set << " " << b;
            moving += a.x != 0 || a.y != 0;
        }
        EXPECT_GT(moving, 0);
    }
}

TEST_F(HmeTest, LowQualityPyramidNeedsAFieldGrabMode) {
    setUpSearch(128, 64, 1);
    ImagePtr y = plane(128, 64, 9);
    Pyramid p(128, 64);
    {
        Output out;
        EXPECT_EQ(hierimagesNoFilter(y.get(), p.quarter.get(), p.half.get(), 1), -2);
        EXPECT_EQ(out.text(), "ERROR in hierimagesNoFilter: film grab mode not supported at low quality\n");
    }
    // grab_mode 2: even lines, every second column, then again.
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 128; ++c) px(y.get(), c, r) = static_cast<uint8_t>(r * 3 + c);
    EXPECT_EQ(hierimagesNoFilter(y.get(), p.quarter.get(), p.half.get(), 2), 0);
    EXPECT_EQ(px(p.half.get(), 5, 7), px(y.get(), 10, 14));
    EXPECT_EQ(px(p.quarter.get(), 3, 2), px(y.get(), 12, 8));
}

TEST_F(HmeTest, SearchWithoutGridsIsRefused) {
    ImagePtr y = plane(64, 64);
    FieldPtr out(createvector(4, 4, 1));
    Output text;
    EXPECT_EQ(hiervectors_sub(y.get(), y.get(), y.get(), y.get(), y.get(), y.get(), out.get()), -11);
    EXPECT_EQ(text.text(), "ERROR in hiervectors_sub: HME has not been initialized.\n");
}

// The smallest input the configuration allows: one quarter-level block.
TEST_F(HmeTest, SmallestPictureSearches) {
    std::vector<ImagePtr> f = decodeGray("tree.avi", 5, 2, 64, 64);
    ASSERT_EQ(f.size(), 2u);
    setUpSearch(64, 64, 1);
    FieldPtr out = search(f[0].get(), f[1].get());
    for (int b = 0; b < 16; ++b) EXPECT_NE(static_cast<uint32_t>(out.get()[1 + b].cost), kNoCost);
}

// A page for which no search ran carries zero vectors with cost 0, whatever
// it held before.
TEST(VectorPages, ClearedPagesCarryZeroVectors) {
    FieldPtr f = uniformField(22, 18, Vector{12, -4, 999});
    clearVectorElements(f.get());
    for (int b = 0; b < 22 * 18; ++b) {
        ASSERT_EQ(f.get()[1 + b].x, 0);
        ASSERT_EQ(f.get()[1 + b].y, 0);
        ASSERT_EQ(f.get()[1 + b].cost, 0);
    }
    EXPECT_EQ(fieldAcross(f.get()), 22);
    EXPECT_EQ(fieldDown(f.get()), 18);
}

// Ties of the coarse search go to the smaller whole displacement, not to the
// position nearer the step's centre: a column pattern of period 2 matches at
// 2 and 4 quarter pixels but not at 0; step 4 finds 4, step 2 moves to 2.
TEST(HmeCoarse, TiesGoToTheSmallerDisplacement) {
    ImagePtr prev = plane(64, 32, 128), cur = plane(64, 32, 128);
    for (int y = 0; y < 32; ++y) {
        for (int k = 0; k < 16; ++k) px(cur.get(), 16 + k, y) = (k & 1) ? 255 : 0;
        for (int c = 18; c < 36; ++c) px(prev.get(), c, y) = ((c - 18) & 1) ? 255 : 0;
    }
    setHmeBounds(64, 32);
    Vector out;
    hmeCoarseSearch(cur.get(), prev.get(), 16, 0, &out);
    EXPECT_EQ(out.x, 16);  // 2 quarter pixels
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.cost, 0);
}
