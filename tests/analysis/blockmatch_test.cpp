// Coding-time block matching and the half-pel and joint refinements: known
// full-pel and half-pel shifts of a real picture (frame and field, both
// downsamplings, both kernel sets), the candidate rules, the radius rule and
// the refusals.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "analysis/blockmatch.h"
#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "analysis_util.h"

using namespace atest;

namespace {

// The picture whose sample (x, y) is the reference at (x, y) + g / 2 in
// half-pels g = (gx, gy) (field: vertical half steps within the field),
// built from the big frame F whose window at (x0, y0) is the reference.
ImagePtr shifted(const Image* F, int x0, int y0, int w, int h, int gx, int gy, bool fieldVertical = false) {
    ImagePtr im = plane(w, h);
    const int step = fieldVertical ? 2 : 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = x0 + x + (gx >> 1), sy = y0 + y + (fieldVertical ? 2 * (gy >> 1) : (gy >> 1));
            const int a = px(F, sx, sy), b = px(F, sx + 1, sy), c = px(F, sx, sy + step), d = px(F, sx + 1, sy + step);
            int v;
            if (!(gx & 1) && !(gy & 1))
                v = a;
            else if ((gx & 1) && !(gy & 1))
                v = (a + b + 1) >> 1;
            else if (!(gx & 1))
                v = (a + c + 1) >> 1;
            else
                v = (a + b + c + d + 2) >> 2;
            px(im.get(), x, y) = static_cast<uint8_t>(v);
        }
    return im;
}

ImagePtr planesOf(const Image* ref, bool progressive) {
    ImagePtr p = plane(ref->width, (progressive ? 3 : 5) * ref->height);
    makeHalfPelPlanes(imageBytes(ref), imageBytes(p.get()), ref->width, ref->height, progressive);
    return p;
}

const std::vector<ImagePtr>& frame768() {
    static std::vector<ImagePtr> f = decodeGray("vtest.avi", 30, 1, 768, 576);
    return f;
}

struct MatchTest : testing::Test {
    void TearDown() override { bindKernels(plainKernelSet()); }
};

}  // namespace

TEST(HalfPelPlanes, FollowTheirAveragesAcrossRowEnds) {
    std::mt19937 rng(2);
    ImagePtr ref = plane(16, 8);
    for (int i = 0; i < 128; ++i) imageBytes(ref.get())[i] = static_cast<uint8_t>(rng());
    ImagePtr p = plane(16, 40, 0xEE);
    makeHalfPelPlanes(imageBytes(ref.get()), imageBytes(p.get()), 16, 8, 0);
    const uint8_t* r = imageBytes(ref.get());
    const uint8_t* q = imageBytes(p.get());
    const int n = 128;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n) {
            ASSERT_EQ(q[i], (r[i] + r[i + 1] + 1) >> 1) << i;  // the row's last takes the next row's first
        }
        if (i + 16 < n) {
            ASSERT_EQ(q[n + i], (r[i] + r[i + 16] + 1) >> 1);
        }
        if (i + 17 < n) {
            ASSERT_EQ(q[2 * n + i], (r[i] + r[i + 1] + r[i + 16] + r[i + 17] + 2) >> 2);
        }
        if (i + 32 < n) {
            ASSERT_EQ(q[3 * n + i], (r[i] + r[i + 32] + 1) >> 1);
        }
        if (i + 33 < n) {
            ASSERT_EQ(q[4 * n + i], (r[i] + r[i + 1] + r[i + 32] + r[i + 33] + 2) >> 2);
        }
    }
    EXPECT_EQ(q[n - 1], 0xEE);  // samples no average reaches keep their contents
    uint8_t a[2] = {1, 2}, out[1];
    halfPelAverageH(a, out, 2);
    EXPECT_EQ(out[0], 2);
}

// The diagonal average, (a + b + c + d + 2) >> 2, for every pair (a, b)
// above against pairs (c, d) below that take in the extremes, the odd and
// even sums and random values.
TEST(HalfPelPlanes, DiagonalAverageIsExactForEveryPairOfPairs) {
    constexpr int kPairs = 256 * 256, kStride = 2 * kPairs;
    std::vector<uint8_t> src(2 * kStride), dst(2 * kStride);
    for (int p = 0; p < kPairs; ++p) {
        src[2 * p] = static_cast<uint8_t>(p >> 8);
        src[2 * p + 1] = static_cast<uint8_t>(p);
    }
    std::mt19937 rng(7);
    std::vector<std::pair<int, int>> below = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {254, 255}, {255, 255},
                                              {255, 0}, {0, 255}, {127, 128}, {128, 128}, {2, 3}};
    for (int i = 0; i < 40; ++i) below.emplace_back(static_cast<int>(rng() & 255), static_cast<int>(rng() & 255));
    for (const auto& [c, d] : below) {
        for (int p = 0; p < kPairs; ++p) {
            src[kStride + 2 * p] = static_cast<uint8_t>(c);
            src[kStride + 2 * p + 1] = static_cast<uint8_t>(d);
        }
        halfPelAverageHV(src.data(), dst.data(), kStride, 2 * kStride);
        for (int p = 0; p < kPairs; ++p) {
            const int a = p >> 8, b = p & 255;
            ASSERT_EQ(dst[2 * p], (a + b + c + d + 2) >> 2) << a << " " << b << " " << c << " " << d;
        }
    }
}

// Candidates one pixel off the truth (a coarse search's typical error): the
// full-pel search within the radius and the half-pel search find the shift
// exactly with cost 0, forward and backward, at distance 1 and 2,
// downsampling 1 and 2, in both kernel sets.
TEST_F(MatchTest, KnownShiftsAreFoundExactlyAtFullAndHalfPel) {
    const std::vector<ImagePtr>& F = frame768();
    ASSERT_EQ(F.size(), 1u);
    struct Case {
        int ds, gx, gy, distance;
        bool backward;
    } cases[] = {{1, 8, -6, 1, false}, {1, 7, 3, 1, false}, {1, -5, -9, 1, false}, {1, 12, 4, 2, false},
                 {1, 6, -4, 1, true},  {1, -3, 5, 1, true}, {2, 6, 4, 1, false},   {2, -9, 3, 1, false},
                 {2, 4, -8, 2, true}};
    const int w = 320, h = 224, x0 = 200, y0 = 150;
    for (const Case& c : cases) {
        std::vector<Vector> results[2];
        for (int set = 0; set < 2; ++set) {
            KernelBinding bind(kernelSets(set));
            configure(w, h, c.ds);
            ImagePtr ref = crop(F[0].get(), x0, y0, w, h);
            ImagePtr cur = shifted(F[0].get(), x0, y0, w, h, c.gx, c.gy);
            ImagePtr planes = planesOf(ref.get(), true);
            // Picture-to-picture fields at input resolution, the vectors a
            // pixel off the true motion per picture.
            const int per = c.distance;
            const int fx = (c.gx & ~1) / per + 2, fy = (c.gy & ~1) / per - 2;  // half-pels of coding pictures
            const int scale = c.ds;                                             // to input half-pels
            Vector v{static_cast<int16_t>((c.backward ? -fx : fx) * scale), static_cast<int16_t>((c.backward ? -fy : fy) * scale), 0};
            const int across = c.ds * w / 16, down = c.ds * h / 16;
            std::vector<FieldPtr> fields;
            for (int i = 0; i < 5; ++i) fields.push_back(uniformField(across, down, v));
            Vector* pointers[5];
            for (int i = 0; i < 5; ++i) pointers[i] = fields[i].get();
            FieldPtr fwd(createvector(w / 16, h / 16, 1)), bwd(createvector(w / 16, h / 16, 1));
            int r;
            if (c.backward)
                r = solomatch(nullptr, nullptr, cur.get(), ref.get(), planes.get(), pointers + 2, bwd.get(), fwd.get(), 0,
                              c.distance);
            else
                r = solomatch(ref.get(), planes.get(), cur.get(), nullptr, nullptr, pointers + 2, bwd.get(), fwd.get(),
                              c.distance, 0);
            ASSERT_EQ(r, 0);
            const Vector* out = (c.backward ? bwd : fwd).get();
            int exact = 0, inner = 0;
            for (int by = 1; by < h / 16 - 1; ++by)
                for (int bx = 1; bx < w / 16 - 1; ++bx) {
                    ++inner;
                    const Vector& o = out[1 + by * (w / 16) + bx];
                    if (o.x == c.gx && o.y == c.gy && o.cost == 0) ++exact;
                }
            // Full-pel shifts: every block. Half-pel shifts: the full-pel stage's
            // subsampled cost leaves a few weakly textured blocks more than a
            // pixel away, beyond the half-pel window.
            const bool fullPel = !(c.gx & 1) && !(c.gy & 1);
            if (fullPel)
                EXPECT_EQ(exact, inner) << "ds " << c.ds << " shift " << c.gx << "," << c.gy << " d " << c.distance
                                        << (c.backward ? " backward" : " forward");
            else
                EXPECT_GE(exact * 100, inner * 93) << "ds " << c.ds << " shift " << c.gx << "," << c.gy;
            if (set == 0) std::printf("shift %d,%d ds %d: %d of %d blocks exact\n", c.gx, c.gy, c.ds, exact, inner);
            results[set].assign(out + 1, out + 1 + (w / 16) * (h / 16));
        }
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(Vector)), 0);
    }
}

// Interlaced material: the frame vector and the same-parity field vectors of
// a frame shift, and the field vectors of a half-line shift within the fields.
TEST_F(MatchTest, InterlacedFrameAndFieldShifts) {
    const std::vector<ImagePtr>& F = frame768();
    ASSERT_EQ(F.size(), 1u);
    const int w = 320, h = 224, x0 = 200, y0 = 150;
    for (int set = 0; set < 2; ++set) {
        KernelBinding bind(kernelSets(set));
        configure(w, h, 1, 0, 2);
        ImagePtr ref = crop(F[0].get(), x0, y0, w, h);
        ImagePtr planes = planesOf(ref.get(), false);
        struct Case {
            int gx, gy;
            bool fieldHalf;
        } cases[] = {{6, 4, false}, {-5, -8, false}, {4, 3, true}};
        for (const Case& c : cases) {
            ImagePtr cur = shifted(F[0].get(), x0, y0, w, h, c.gx, c.gy, c.fieldHalf);
            const int vy = c.fieldHalf ? c.gy + 1 : c.gy;  // half-pels of frame lines
            FieldPtr field = uniformField(w / 16, h / 16, Vector{static_cast<int16_t>((c.gx & ~1) + 2), static_cast<int16_t>(vy), 0});
            Vector* pointers[1] = {field.get()};
            FieldPtr fwd(createvector(w / 16, h / 16, 5)), bwd(createvector(w / 16, h / 16, 5));
            ASSERT_EQ(solomatch(ref.get(), planes.get(), cur.get(), nullptr, nullptr, pointers, bwd.get(), fwd.get(), 1, 0), 0);
            int inner = 0, fieldExact = 0;
            for (int by = 1; by < h / 16 - 1; ++by)
                for (int bx = 1; bx < w / 16 - 1; ++bx) {
                    const Vector* o = fwd.get() + 1 + (by * (w / 16) + bx) * 5;
                    ++inner;
                    if (!c.fieldHalf) {
                        EXPECT_EQ(o[0].x, c.gx);
                        EXPECT_EQ(o[0].y, c.gy);
                        EXPECT_EQ(o[0].cost, 0);
                    }
                    // A frame shift of gy / 2 lines (even) is gy / 4 field lines, gy / 2 half
                    // field lines; the half-line shift within the fields is gy itself.
                    const int fieldY = c.fieldHalf ? c.gy : c.gy / 2;
                    bool exact = true;
                    for (int k : {1, 4})  // top from top, bottom from bottom
                        exact = exact && o[k].x == c.gx && o[k].y == fieldY && o[k].cost == 0;
                    fieldExact += exact;
                }
            // The full-pel field costs sample 32 pixels of a field: a few
            // weakly textured blocks settle a pixel away.
            EXPECT_GE(fieldExact * 100, inner * (c.fieldHalf ? 80 : 95)) << c.gx << "," << c.gy;
            if (set == 0) std::printf("field shift %d,%d: %d of %d blocks exact\n", c.gx, c.gy, fieldExact, inner);
        }
    }
}

TEST(SelectVector, KeepsTwoDistinctCandidates) {
    struct Case {
        const char* name;
        std::vector<Vector> in;
        Vector first, second;
    } cases[] = {
        {"second far enough", {{10, 10, 2560}, {20, 10, 2560}}, {10, 10, 2560}, {20, 10, 2560}},
        {"one pixel apart dropped, next kept", {{10, 10, 512}, {12, 10, 512}, {30, 0, 512}}, {10, 10, 512}, {30, 0, 512}},
        {"same full pel stops", {{10, 10, 512}, {11, 11, 512}, {30, 0, 512}}, {10, 10, 512}, {10, 10, 512}},
        {"cost limit stops", {{10, 10, 256}, {40, 0, 256 * 17}, {30, 0, 256}}, {10, 10, 256}, {10, 10, 256}},
        {"at the cost limit kept", {{10, 10, 256}, {40, 0, 256 * 16 + 255}}, {10, 10, 256}, {40, 0, 256 * 16 + 255}},
        {"negative halving", {{-3, 0, 0}, {-6, 0, 0}}, {-3, 0, 0}, {-6, 0, 0}},  // -2 and -3 pixels: |diff| 1 < 2?
    };
    for (auto& c : cases) {
        const int k = static_cast<int>(c.in.size());
        FieldPtr in(createvector(1, 1, k));
        for (int i = 0; i < k; ++i) in.get()[1 + i] = c.in[i];
        Vector* out = nullptr;
        ASSERT_EQ(selectVector(in.get(), &out, 0, 1), 0);
        FieldPtr owned(out);
        EXPECT_EQ(fieldPerBlock(out), std::min(k, 2));
        EXPECT_EQ(out[1].x, c.first.x) << c.name;
        EXPECT_EQ(out[1].y, c.first.y) << c.name;
        if (std::string(c.name) == "negative halving") {
            // -3 >> 1 = -2, -6 >> 1 = -3: one pixel apart, so the second is passed over.
            EXPECT_EQ(out[2].x, -3) << c.name;
            continue;
        }
        EXPECT_EQ(out[2].x, c.second.x) << c.name;
        EXPECT_EQ(out[2].y, c.second.y) << c.name;
        EXPECT_EQ(out[2].cost, c.second.cost) << c.name;
    }
    FieldPtr many(createvector(1, 1, 241));
    Vector* out = nullptr;
    Output text;
    EXPECT_EQ(selectVector(many.get(), &out, 0, 1), -11);
    EXPECT_EQ(text.text(), "ERROR in selectVector: Too many input vectors per block.\n");
}

TEST(SearchAreaMask, RadiusByLengthAndMergedWindows) {
    struct Case {
        Vector a, b;
        int radius;
        Vector merged;  // x == 999: candidates left alone
    } cases[] = {
        {{0, 0, 5}, {0, 0, 5}, 2, {999, 0, 0}},           // one distinct, short
        {{40, 0, 5}, {40, 0, 5}, 3, {999, 0, 0}},         // L = 20: (20 - 10) / 10 + 2
        {{60, 0, 5}, {60, 0, 5}, 4, {999, 0, 0}},         // L = 30
        {{200, 0, 5}, {200, 0, 5}, 4, {999, 0, 0}},       // beyond 30
        {{0, 0, 5}, {80, 0, 5}, 2, {999, 0, 0}},          // far apart: two windows
        {{0, 0, 5}, {4, 0, 5}, 3, {2, 0, 0}},             // 2 px apart: one window, spread 1
        {{-2, 0, 5}, {-4, 0, 5}, 3, {-4, 0, 0}},          // centre (-1 + -2) / 2 rounds down to -2
    };
    for (const Case& c : cases) {
        FieldPtr f(createvector(1, 1, 2));
        f.get()[1] = c.a;
        f.get()[2] = c.b;
        ImagePtr radii = plane(1, 1);
        searchAreaMask(f.get(), radii.get(), 2, 4, 10, 30, 0, 1);
        EXPECT_EQ(px(radii.get(), 0, 0), c.radius) << c.a.x << " " << c.b.x;
        if (c.merged.x == 999) {
            EXPECT_EQ(f.get()[1].x, c.a.x);
            EXPECT_EQ(f.get()[2].x, c.b.x);
        } else {
            for (int p = 1; p <= 2; ++p) {
                EXPECT_EQ(f.get()[p].x, c.merged.x) << c.b.x;
                EXPECT_EQ(f.get()[p].y, c.merged.y) << c.b.x;
                EXPECT_EQ(f.get()[p].cost, 0);
            }
        }
    }
}

TEST(CombineVectors, OneScaledCandidatePerPicture) {
    configure(64, 64);
    FieldPtr a = uniformField(4, 4, Vector{3, -5, 77}), b = uniformField(4, 4, Vector{6, 2, 9});
    Vector* fields[2] = {a.get(), b.get()};
    Vector* out = nullptr;
    ASSERT_EQ(combine_vectors(fields, -2, 2, &out, 0, 16), 0);
    FieldPtr owned(out);
    EXPECT_EQ(fieldPerBlock(out), 2);
    for (int blk = 0; blk < 16; ++blk) {
        EXPECT_EQ(out[1 + blk].x, -4);   // (3 & ~1) * -2
        EXPECT_EQ(out[1 + blk].y, 12);   // (-5 & ~1) = -6
        EXPECT_EQ(out[1 + blk].cost, 0);
        EXPECT_EQ(out[1 + 16 + blk].x, -12);
        EXPECT_EQ(out[1 + 16 + blk].y, -4);
    }
}

// Candidates pointing outside take the place of the zero vector, the list is
// ordered by cost, repeated vectors are skipped and the last one repeats.
TEST(Ccir2Sif, OutsideCandidatesSortingAndRepeats) {
    configure(32, 32, 2);
    const std::vector<ImagePtr>& F = frame768();
    ASSERT_EQ(F.size(), 1u);
    ImagePtr ref = crop(F[0].get(), 300, 200, 32, 32);
    ImagePtr cur = crop(F[0].get(), 304, 200, 32, 32);  // 4 pixels right
    FieldPtr in = uniformField(4, 4, Vector{-400, 0, 0});  // far outside
    Vector* out = nullptr;
    ASSERT_EQ(ccir2sifVector(in.get(), &out, cur.get(), ref.get(), 4, 0, 4), 0);
    FieldPtr owned(out);
    const KernelSet& k = kernels();
    for (int mb = 0; mb < 4; ++mb) {
        const int x = 16 * (mb % 2), y = 16 * (mb / 2);
        const int zero = k.sadSparse4(imageBytes(cur.get()) + y * 32 + x, imageBytes(ref.get()) + y * 32 + x, 32);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(out[1 + p * 4 + mb].x, 0);
            EXPECT_EQ(out[1 + p * 4 + mb].cost, zero);
        }
    }
    // Block candidates: the true one (16 input half-pels = 4 coding pixels) and the zero vector.
    FieldPtr mixed = uniformField(4, 4, Vector{0, 0, 0});
    mixed.get()[1 + 0] = Vector{16, 0, 0};  // top-left input block of macroblock 0
    ASSERT_EQ(ccir2sifVector(mixed.get(), &out, cur.get(), ref.get(), 3, 0, 4), 0);
    FieldPtr owned2(out);
    EXPECT_EQ(out[1 + 0].x, 8);  // cost 0 first
    EXPECT_EQ(out[1 + 0].cost, 0);
    EXPECT_EQ(out[1 + 4].x, 0);  // then the zero vector once
    EXPECT_EQ(out[1 + 8].x, 0);  // and repeated
    Output text;
    FieldPtr odd = uniformField(3, 4, Vector{0, 0, 0});
    EXPECT_EQ(ccir2sifVector(odd.get(), &out, cur.get(), ref.get(), 4, 0, 4), -11);
    FieldPtr wrong = uniformField(6, 4, Vector{0, 0, 0});
    EXPECT_EQ(ccir2sifVector(wrong.get(), &out, cur.get(), ref.get(), 4, 0, 4), -11);
    EXPECT_EQ(text.text(),
              "ERROR in ccir2sifVector: The input vector field must contain even numbers of blocks in both directions.\n"
              "ERROR in ccir2sifVector: The vector field size does not match the image size.\n");
}

TEST(BmSearchRange, RefusesWhatDoesNotFit) {
    configure(64, 64);
    ImagePtr cur = plane(64, 64), ref = plane(64, 64), planes = plane(64, 192), small = plane(64, 48);
    FieldPtr in(createvector(4, 4, 1)), out(createvector(4, 4, 1)), bad(createvector(3, 4, 1));
    struct Case {
        const Image* ref;
        const Image* planes;
        const Vector* in;
        Vector* out;
        int first, blocks;
        const char* text;
    } cases[] = {
        {small.get(), planes.get(), in.get(), out.get(), 0, 16, "Input images have invalid sizes."},
        {ref.get(), small.get(), in.get(), out.get(), 0, 16, "Input images have invalid sizes."},
        {ref.get(), planes.get(), bad.get(), out.get(), 0, 16, "Invalid vector block structure."},
        {ref.get(), planes.get(), in.get(), nullptr, 0, 16, "Missing output vector field."},
        {ref.get(), planes.get(), in.get(), out.get(), 16, 1, "y_init_val out of range."},
        {ref.get(), planes.get(), in.get(), out.get(), 4, 13, "y_final_val out of range."},
    };
    for (const Case& c : cases) {
        Output text;
        EXPECT_EQ(bm_searchrange(cur.get(), c.ref, c.planes, c.in, c.out, c.first, c.blocks), -11);
        EXPECT_EQ(text.text(), std::string("ERROR in bm_searchrange: ") + c.text + "\n");
    }
    EXPECT_EQ(bm_searchrange(cur.get(), ref.get(), planes.get(), in.get(), out.get(), 0, 16), 0);
}

// A centre outside the picture is replaced by (0, 0); the top row's field
// search never reads above the reference field (ASan guards the read).
TEST(HalfPelSearch, CentresOutsideFallBackToZero) {
    configure(64, 64, 1, 0, 2);
    ImagePtr cur = plane(64, 64, 50), ref = plane(64, 64, 50);
    ImagePtr planes = planesOf(ref.get(), false);
    Vector out;
    halfPelSearchFrame(cur.get(), ref.get(), planes.get(), 32, 0, Vector{-40, 0, 0}, &out);  // 20 px left: valid
    EXPECT_EQ(out.x, -38);  // flat: every position costs 0 and the shortest of the window wins
    halfPelSearchFrame(cur.get(), ref.get(), planes.get(), 32, 0, Vector{-80, 0, 0}, &out);  // leaves the picture
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, 0);
    for (int parity = 0; parity < 2; ++parity) {
        halfPelSearchField(cur.get(), ref.get(), planes.get(), 0, 0, parity, parity, Vector{0, -100, 0}, &out);
        EXPECT_GE(out.y, 0);
    }
}

TEST(JointMatch, RefinesThePairAndPinsItsStops) {
    configure(64, 64);
    const std::vector<ImagePtr>& F = frame768();
    ASSERT_EQ(F.size(), 1u);
    ImagePtr past = crop(F[0].get(), 300, 200, 64, 64);
    ImagePtr future = crop(F[0].get(), 320, 230, 64, 64);
    ImagePtr pastPlanes = planesOf(past.get(), true), futurePlanes = planesOf(future.get(), true);
    // Current = rounded average of past at f = (2, 1) and future at b = (-1, 2) (half-pels).
    ImagePtr a = shifted(F[0].get(), 300, 200, 64, 64, 2, 1), z = shifted(F[0].get(), 320, 230, 64, 64, -1, 2);
    ImagePtr cur = plane(64, 64);
    for (int i = 0; i < 64 * 64; ++i)
        imageBytes(cur.get())[i] = static_cast<uint8_t>((imageBytes(a.get())[i] + imageBytes(z.get())[i] + 1) >> 1);
    setVectorStride(1);
    auto run = [&](Vector f, Vector b, int mb) {
        FieldPtr jf = uniformField(4, 4, f), jb = uniformField(4, 4, b);
        jointmatch(imageBytes(past.get()), imageBytes(pastPlanes.get()), imageBytes(future.get()),
                   imageBytes(futurePlanes.get()), imageBytes(cur.get()), jf.get(), jb.get(), 64, 64, 0);
        return std::make_pair(jf.get()[1 + mb], jb.get()[1 + mb]);
    };
    // Already optimal: unchanged with cost 0.
    auto r = run(Vector{2, 1, 0}, Vector{-1, 2, 0}, 5);
    EXPECT_EQ(r.first.x, 2);
    EXPECT_EQ(r.first.y, 1);
    EXPECT_EQ(r.second.x, -1);
    EXPECT_EQ(r.second.y, 2);
    EXPECT_EQ(r.first.cost, 0);
    EXPECT_EQ(r.second.cost, 0);
    // One half-pel off in each: found again.
    r = run(Vector{3, 1, 0}, Vector{-1, 1, 0}, 5);
    EXPECT_EQ(r.first.x, 2);
    EXPECT_EQ(r.first.y, 1);
    EXPECT_EQ(r.second.x, -1);
    EXPECT_EQ(r.second.y, 2);
    EXPECT_EQ(r.first.cost, 0);
    // A forward vector at the limit: the backward sweep improves, the forward
    // sweep meets the limit and the pair reached so far is written back.
    configure(64, 64);
    FieldPtr jf = uniformField(4, 4, Vector{-128, 1, 0}), jb = uniformField(4, 4, Vector{-1, 1, 0});
    {
        Output text;  // the far vectors point outside for the left blocks
        jointmatch(imageBytes(past.get()), imageBytes(pastPlanes.get()), imageBytes(future.get()),
                   imageBytes(futurePlanes.get()), imageBytes(cur.get()), jf.get(), jb.get(), 64, 64, 0);
        EXPECT_NE(text.text().find("WARNING in jointmatch: Input vector points outside reference image."),
                  std::string::npos);
    }
    EXPECT_EQ(jf.get()[1].x, -128);  // block 0 stopped at once (outside, then the limit)
    EXPECT_EQ(static_cast<uint32_t>(jf.get()[1].cost), kNoCost);
    EXPECT_EQ(jb.get()[1].x, -1);
}

// The forward vector sits at the MPEG-1 limit, the true one a half-pel to
// its right: the forward sweep meets the limit at its first neighbour and
// ends the refinement, so the pair stays as it was (a refinement that went
// on would reach the true vector with cost 0).
TEST(JointMatch, StopAtTheLimitKeepsThePairReached) {
    configure(128, 64);
    const std::vector<ImagePtr>& F = frame768();
    ASSERT_EQ(F.size(), 1u);
    ImagePtr past = crop(F[0].get(), 300, 200, 128, 64);
    ImagePtr future = crop(F[0].get(), 330, 220, 128, 64);
    ImagePtr pastPlanes = planesOf(past.get(), true), futurePlanes = planesOf(future.get(), true);
    // Block 4 (x = 64, y = 0): past at (-127, 1) half-pels, future at (-1, 2).
    ImagePtr a = shifted(F[0].get(), 300, 200, 128, 64, -127, 1), z = shifted(F[0].get(), 330, 220, 128, 64, -1, 2);
    ImagePtr cur = plane(128, 64);
    for (int y = 0; y < 16; ++y)
        for (int x = 64; x < 80; ++x)
            px(cur.get(), x, y) = static_cast<uint8_t>((px(a.get(), x, y) + px(z.get(), x, y) + 1) >> 1);
    setVectorStride(5);  // interlaced layout: the frame vector every fifth element
    FieldPtr jf(createvector(8, 4, 5)), jb(createvector(8, 4, 5));
    for (int b = 0; b < 32; ++b) {
        jf.get()[1 + 5 * b] = Vector{-128, 1, 0};
        jb.get()[1 + 5 * b] = Vector{-1, 2, 0};
        jf.get()[2 + 5 * b] = Vector{7, 7, 7};  // field vectors stay as they are
    }
    {
        Output text;  // blocks 0..3 point outside their picture
        jointmatch(imageBytes(past.get()), imageBytes(pastPlanes.get()), imageBytes(future.get()),
                   imageBytes(futurePlanes.get()), imageBytes(cur.get()), jf.get(), jb.get(), 128, 64, 0);
    }
    const Vector f = jf.get()[1 + 5 * 4], b = jb.get()[1 + 5 * 4];
    EXPECT_EQ(f.x, -128);
    EXPECT_EQ(f.y, 1);
    EXPECT_EQ(b.x, -1);
    EXPECT_EQ(b.y, 2);
    EXPECT_GT(f.cost, 0);
    EXPECT_EQ(f.cost, b.cost);
    EXPECT_EQ(jf.get()[2 + 5 * 4].x, 7);
    setVectorStride(1);
}

// Real consecutive frames: the hierarchical vectors as candidates, the
// coding-time vectors predict better than zero motion.
TEST_F(MatchTest, RealMotionPredictsBetterThanZero) {
    const int w = 352, h = 288;
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 200, 2, w, h);
    ASSERT_EQ(f.size(), 2u);
    configure(w, h);
    ASSERT_EQ(hierimages(), 0);
    ASSERT_EQ(initHME(w, h), 0);
    ImagePtr q0 = plane(80, 64), q1 = plane(80, 64), h0 = plane(176, 144), h1 = plane(176, 144);
    buildPyramidHalfband(f[0].get(), q0.get(), h0.get(), 1);
    buildPyramidHalfband(f[1].get(), q1.get(), h1.get(), 1);
    FieldPtr ccir(createvector(22, 18, 1));
    ASSERT_EQ(hiervectors_sub(q1.get(), h1.get(), f[1].get(), q0.get(), h0.get(), f[0].get(), ccir.get()), 0);
    freeHME();
    freeHierImages();
    ImagePtr planes = planesOf(f[0].get(), true);
    Vector* pointers[1] = {ccir.get()};
    FieldPtr fwd(createvector(22, 18, 1)), bwd(createvector(22, 18, 1));
    ASSERT_EQ(solomatch(f[0].get(), planes.get(), f[1].get(), nullptr, nullptr, pointers, bwd.get(), fwd.get(), 1, 0), 0);
    const KernelSet& k = kernels();
    long long zero = 0, moved = 0;
    uint8_t pred[256];
    for (int b = 0; b < 22 * 18; ++b) {
        const int x = 16 * (b % 22), y = 16 * (b / 22);
        const Vector& v = fwd.get()[1 + b];
        const uint8_t* cur = imageBytes(f[1].get()) + y * w + x;
        zero += k.sadMacroblock(cur, imageBytes(f[0].get()) + y * w + x, w);
        Image ref = *f[0];
        const int px0 = x + (v.x >> 1), py0 = y + (v.y >> 1);
        PredFn fn = (v.x & 1) ? ((v.y & 1) ? k.predMacroblockHV : k.predMacroblockH)
                              : ((v.y & 1) ? k.predMacroblockV : k.predMacroblockCopy);
        fn(&ref, px0, py0, pred);
        uint8_t block[256];
        for (int r = 0; r < 16; ++r) std::memcpy(block + 16 * r, cur + r * w, 16);
        moved += k.sadMacroblock(block, pred, 16);
    }
    EXPECT_LT(moved * 10, zero * 8);
    std::printf("prediction error: zero motion %lld, coding-time vectors %lld\n", zero, moved);
}
