// Filter mask and scene cuts: the cut rule and the plan rewrite, a hard cut
// between two real clips, classes with temporal tracking, borders, spatial
// merging at the largest field size.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "analysis/filtermask.h"
#include "analysis/hme.h"
#include "analysis_util.h"
#include "frame/timecode.h"

using namespace atest;

namespace {

EngineConfig planConfig() {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.frame_rate_code = 5;
    c.grab_mode = 1;
    c.filter_mode = 2;  // adaptive filter in effect
    c.gop_size = 15;
    c.gop_n = 15;
    c.gop_m = 3;
    return c;
}

struct MaskTest : testing::Test {
    void SetUp() override { setPreviousCostSum(0); }
    void TearDown() override {
        freeFilterMask();
        resetMaskTracking();
        deleteTimecodeBuffer();
        freeHME();
        freeHierImages();
    }
};

FieldPtr costField(int blocks, uint32_t cost) {
    FieldPtr f(createvector(blocks, 1, 1));
    for (int b = 0; b < blocks; ++b) f.get()[1 + b].cost = static_cast<int32_t>(cost);
    return f;
}

int recordOfDisplay(const FciRecord* plan, int count, int display) {
    for (int i = 0; i < count; ++i)
        if (fciDisplayNumber(plan[i]) == display) return i;
    return -1;
}

char typeOf(const FciRecord& r) {
    const uint16_t f = fciFlags(r);
    return (f & kFciI) ? 'I' : (f & kFciP) ? 'P' : (f & kFciB) ? 'B' : '?';
}

}  // namespace

TEST_F(MaskTest, SceneCutRule) {
    struct Case {
        int32_t previous;
        uint32_t costPerBlock;  // 100 blocks
        int cut;
    } cases[] = {
        {1000, 70 << 8, 1},   // 7000 > 6000 and > 800
        {1000, 60 << 8, 0},   // 6000 is not above 6 x 1000
        {0, 500 << 8, 0},     // no previous sum
        {10, 7 << 8, 0},      // 700 > 60 but not above 8 per block
        {10, 9 << 8, 1},
        {1000, 0xFFFFFFFFu, 1},  // blocks without a candidate count 0xFFFFFF each
    };
    for (const Case& c : cases) {
        setPreviousCostSum(c.previous);
        FieldPtr f = costField(100, c.costPerBlock | 0x7F);  // the low byte is dropped
        EXPECT_EQ(detectSceneCut(f.get()), c.cut) << c.previous << " " << c.costPerBlock;
        EXPECT_EQ(previousCostSum(), static_cast<int32_t>(100u * (c.costPerBlock >> 8)));
    }
    setPreviousCostSum(1234);
    EXPECT_EQ(detectSceneCut(nullptr), 1);  // the first picture: the sum stays
    EXPECT_EQ(previousCostSum(), 1234);
}

TEST_F(MaskTest, PlanRewriteAtCuts) {
    ASSERT_GE(setDefaultTimecode(30, planConfig()), 0);
    FciRecord* plan = getFciList();
    const int n = getFciCount();
    std::string before;
    for (int i = 0; i < n; ++i) before += typeOf(plan[i]);
    // Cut at the B picture of display 3: the P of display 5 (coding order
    // just before it) becomes I, its GOP's counts move.
    const int b = recordOfDisplay(plan, n, 3);
    const int p = recordOfDisplay(plan, n, 5);
    ASSERT_EQ(typeOf(plan[b]), 'B');
    ASSERT_EQ(typeOf(plan[p]), 'P');
    const uint8_t pCount = fciGopPCount(plan[0]), iCount = fciGopICount(plan[0]);
    ASSERT_TRUE(fciFlags(plan[b]) & kFciAdaptiveFilter);
    adjustGopAtSceneCut(&plan[b]);
    EXPECT_EQ(typeOf(plan[b]), 'B');
    EXPECT_FALSE(fciFlags(plan[b]) & kFciAdaptiveFilter);
    EXPECT_EQ(typeOf(plan[p]), 'I');
    EXPECT_EQ(fciForwardDistance(plan[p]), 0);
    EXPECT_TRUE(fciFlags(plan[p]) & kFciAdaptiveFilter);  // kept on the new I picture
    EXPECT_EQ(fciGopPCount(plan[0]), pCount - 1);
    EXPECT_EQ(fciGopICount(plan[0]), iCount + 1);
    // Cut at an I picture (display 17 starts the second GOP): only its flag.
    const int i17 = recordOfDisplay(plan, n, 17);
    ASSERT_EQ(typeOf(plan[i17]), 'I');
    std::vector<FciRecord> copy(plan, plan + n);
    adjustGopAtSceneCut(&plan[i17]);
    EXPECT_FALSE(fciFlags(plan[i17]) & kFciAdaptiveFilter);
    setFciFlags(plan[i17], fciFlags(copy[i17]));
    EXPECT_EQ(std::memcmp(plan, copy.data(), sizeof(FciRecord) * n), 0);
    // The first picture: a cut by definition; it is an I picture already.
    Image* mask = screateimage(4, 4, 1);
    ImagePtr owned(mask);
    ImagePtr y = plane(16, 16);
    std::vector<FciRecord> copy0(plan, plan + n);
    EXPECT_EQ(filtermask(y.get(), nullptr, mask, &plan[0]), 0);
    EXPECT_EQ(imageBytes(mask)[0], kMaskSceneCut);
    EXPECT_EQ(std::memcmp(plan, copy0.data(), sizeof(FciRecord) * n), 0);
}

// Ten frames of a street scene followed by ten of a tree: the search of
// every picture against its predecessor, then the mask; the cut is found at
// the first tree picture and nowhere else, and the next reference of the
// plan becomes an intra picture.
TEST_F(MaskTest, HardCutBetweenTwoRealClipsMakesTheNextAnchorIntra) {
    const int w = 352, h = 288;
    std::vector<ImagePtr> frames = decodeGray("vtest.avi", 100, 10, w, h);
    std::vector<ImagePtr> tree = decodeGray("tree.avi", 30, 10, w, h);
    ASSERT_EQ(frames.size(), 10u);
    ASSERT_EQ(tree.size(), 10u);
    for (auto& t : tree) frames.push_back(std::move(t));
    configure(w, h);
    ASSERT_EQ(hierimages(), 0);
    ASSERT_EQ(initHME(w, h), 0);
    ASSERT_GE(setDefaultTimecode(20, planConfig()), 0);
    FciRecord* plan = getFciList();
    const int n = getFciCount();
    ImagePtr mask = plane(w / 4, h / 4);
    std::vector<ImagePtr> quarter, half;
    for (int i = 0; i < 20; ++i) {
        quarter.push_back(plane(80, 64));
        half.push_back(plane(176, 144));
        ASSERT_EQ(buildPyramidHalfband(frames[i].get(), quarter[i].get(), half[i].get(), 1), 0);
    }
    // Display 10 is a B picture (display types I B P B B P B B P B B P ...).
    const int cutRecord = recordOfDisplay(plan, n, 10);
    ASSERT_EQ(typeOf(plan[cutRecord]), 'B');
    const int anchor = recordOfDisplay(plan, n, 11);
    ASSERT_EQ(typeOf(plan[anchor]), 'P');
    std::vector<int> cuts;
    for (int i = 0; i < 20; ++i) {
        FieldPtr field(createvector(22, 18, 1));
        if (i > 0) {
            ASSERT_EQ(hiervectors_sub(quarter[i].get(), half[i].get(), frames[i].get(), quarter[i - 1].get(),
                                      half[i - 1].get(), frames[i - 1].get(), field.get()),
                      0);
        }
        FciRecord* r = &plan[recordOfDisplay(plan, n, i)];
        ASSERT_EQ(filtermask(frames[i].get(), i > 0 ? field.get() : nullptr, mask.get(), r), 0);
        if (imageBytes(mask.get())[0] == kMaskSceneCut) {
            cuts.push_back(i);
        } else if (fciFlags(*r) & kFciAdaptiveFilter) {
            for (int k = 0; k < (w / 4) * (h / 4); ++k) ASSERT_LE(imageBytes(mask.get())[k], 5);
        }
        std::printf("picture %d: cost sum %d\n", i, previousCostSum());
    }
    EXPECT_EQ(cuts, (std::vector<int>{0, 10}));
    EXPECT_EQ(typeOf(plan[anchor]), 'I');
    EXPECT_EQ(fciForwardDistance(plan[anchor]), 0);
    EXPECT_EQ(typeOf(plan[cutRecord]), 'B');
}

TEST_F(MaskTest, StillPictureTakesTheOffset) {
    configure(64, 64);
    ImagePtr y = plane(64, 64);
    for (int i = 0; i < 64 * 64; ++i) imageBytes(y.get())[i] = static_cast<uint8_t>(i * 7);
    for (int offset = 0; offset <= 5; ++offset) {
        FciRecord r{};
        r.flags = kFciP | kFciAdaptiveFilter;
        r.filter_offset = static_cast<uint8_t>(offset);
        FieldPtr field = uniformField(4, 4, Vector{0, 0, 0});
        ImagePtr mask = plane(16, 16, 99);
        setPreviousCostSum(0);
        ASSERT_EQ(filtermask(y.get(), field.get(), mask.get(), &r), 0);
        const int expect = offset == 1 ? 2 : offset;
        EXPECT_EQ(bytesOf(mask.get()), std::vector<uint8_t>(256, static_cast<uint8_t>(expect))) << offset;
    }
    // Not adaptive: the marker only.
    FciRecord fixed{};
    fixed.flags = kFciP;
    FieldPtr field = uniformField(4, 4, Vector{0, 0, 0});
    ImagePtr mask = plane(16, 16, 1);
    ASSERT_EQ(filtermask(y.get(), field.get(), mask.get(), &fixed), 0);
    EXPECT_EQ(imageBytes(mask.get())[0], kMaskNotAdaptive);
}

TEST_F(MaskTest, ClassesFollowEnergyAndTracking) {
    // 4 full pels (e = 16): class 2; 12 full pels (e = 144): class 4.
    FieldPtr slow = uniformField(4, 4, Vector{8, 0, 0}), fast = uniformField(4, 4, Vector{24, 0, 0});
    resetMaskTracking();
    Image* c = vector2mask(slow.get(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(imageBytes(c)[0], 2);
    c = vector2mask(slow.get(), 1);
    EXPECT_EQ(imageBytes(c)[0], 3);
    resetMaskTracking();
    c = vector2mask(fast.get(), 0);
    EXPECT_EQ(imageBytes(c)[0], 4);
    // Followed from the cluster of energy 144: 0.75 * (144 - 16) + 16 = 112.
    c = vector2mask(slow.get(), 0);
    EXPECT_EQ(imageBytes(c)[5], 4);
    // After a reset the slow cluster stands alone again.
    resetMaskTracking();
    c = vector2mask(slow.get(), 0);
    EXPECT_EQ(imageBytes(c)[5], 2);
}

TEST(VectorDistance, RelativeAndAbsolute) {
    EXPECT_DOUBLE_EQ(vectorDistance(Vector{0, 0, 0}, Vector{4, 0, 0}), 4 / 6.25);        // Q = 4 < 100
    EXPECT_DOUBLE_EQ(vectorDistance(Vector{20, 0, 0}, Vector{22, 0, 0}), 16.0 / 441.0);  // 10 and 11 pels
    EXPECT_DOUBLE_EQ(vectorDistance(Vector{-21, 0, 0}, Vector{-20, 0, 0}), 16.0 * 1 / 441);  // -11 and -10
}

TEST_F(MaskTest, LetterboxBordersTakeTheContentClasses) {
    const int w = 352, h = 288;
    std::vector<ImagePtr> f = decodeGray("vtest.avi", 50, 1, w, h);
    ASSERT_EQ(f.size(), 1u);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < w; ++x) {
            px(f[0].get(), x, y) = 16;
            px(f[0].get(), x, h - 1 - y) = 16;
        }
    PictureBorders b;
    detectPictureBorders(f[0].get(), &b);
    EXPECT_EQ(b.top, 40);
    EXPECT_EQ(b.bottom, 40);
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.right, 0);
    ImagePtr classes = plane(22, 18);
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 22; ++c) px(classes.get(), c, r) = static_cast<uint8_t>(r % 4);
    fillMaskBorders(classes.get(), b);
    // Content rows 3 .. 14; rows 3 and 14 first take the larger of themselves and their inner neighbour.
    for (int c = 0; c < 22; ++c) {
        for (int r = 0; r <= 3; ++r) EXPECT_EQ(px(classes.get(), c, r), std::max(3 % 4, 4 % 4)) << r;
        for (int r = 14; r < 18; ++r) EXPECT_EQ(px(classes.get(), c, r), std::max(14 % 4, 13 % 4)) << r;
        EXPECT_EQ(px(classes.get(), c, 8), 0);
    }
    // A uniform picture has no borders (the uniform run reaches the middle).
    ImagePtr flat = plane(64, 64, 30);
    detectPictureBorders(flat.get(), &b);
    EXPECT_EQ(b.top + b.bottom + b.left + b.right, 0);
}

// Small regions merge into the most similar neighbour, also in the largest
// field the configuration allows (1920x1088 at downsampling 2: 240x136
// blocks, labels beyond 16383).
TEST_F(MaskTest, SmallRegionsMergeAtEverySize) {
    for (int size : {0, 1}) {
        const int across = size ? 240 : 16, down = size ? 136 : 8;
        FieldPtr f = uniformField(across, down, Vector{0, 0, 0});
        Vector* v = f.get() + 1;
        // Right part of the field moves by 12 pels; a 2-block region of 10 pels sits on the boundary.
        const int split = across / 2;
        for (int y = 0; y < down; ++y)
            for (int x = split; x < across; ++x) v[y * across + x] = Vector{24, 0, 0};
        const int row = down - 3;
        v[row * across + split - 2] = Vector{20, 0, 0};
        v[row * across + split - 1] = Vector{20, 0, 0};
        ASSERT_EQ(mv_spatial(f.get()), 0);
        EXPECT_EQ(v[row * across + split - 2].x, 24) << across;
        EXPECT_EQ(v[row * across + split - 1].x, 24) << across;
        EXPECT_EQ(v[(row - 1) * across + split - 1].x, 0);
        if (size) {
            EXPECT_GT(row * across + split - 2, 16383);
        }
    }
    // One small region and nothing beside it.
    FieldPtr lone = uniformField(2, 2, Vector{6, 2, 0});
    Output text;
    ASSERT_EQ(mv_spatial(lone.get()), 0);
    EXPECT_EQ(text.text(), "WARNING in mv_spatial: Did not find a similar neighbor for a small spatial cluster.\n");
    EXPECT_EQ(lone.get()[1].x, 6);
}

TEST(MaskUpsample, EveryBlockFillsItsCells) {
    ImagePtr classes = plane(3, 2);
    for (int i = 0; i < 6; ++i) imageBytes(classes.get())[i] = static_cast<uint8_t>(i);
    ImagePtr mask = plane(12, 8);
    upsampleMask(classes.get(), mask.get());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(px(mask.get(), x, y), (y / 4) * 3 + x / 4);
}

// The scene-cut rewrite runs on the preprocessing thread while the
// motion-estimation and coder threads read the plan.
TEST(SceneCutThreaded, RewriteWhileAnotherThreadReads) {
    ASSERT_GE(setDefaultTimecode(300, planConfig()), 0);
    FciRecord* plan = getFciList();
    const int n = getFciCount();
    std::atomic<bool> done{false}, started{false};
    std::thread reader([&] {
        long long seen = 0;
        do {
            for (int i = 0; i < n; ++i)
                seen += fciFlags(plan[i]) + fciForwardDistance(plan[i]) + fciGopPCount(plan[i]) + fciGopICount(plan[i]);
            started.store(true);
        } while (!done.load());
        EXPECT_GT(seen, 0);
    });
    while (!started.load()) std::this_thread::yield();
    setPreviousCostSum(0);
    FieldPtr quiet = costField(100, 10 << 8), busy = costField(100, 200 << 8);
    ImagePtr y = plane(64, 64), mask = plane(16, 16);
    for (int i = 1; i < n; ++i) {
        // Every third picture a cut.
        Vector* f = (i % 3 == 0) ? busy.get() : quiet.get();
        if (i % 3 == 0) setPreviousCostSum(1000);
        ASSERT_EQ(detectSceneCut(f) == 1, i % 3 == 0);
        if (i % 3 == 0) adjustGopAtSceneCut(&plan[i]);
    }
    done.store(true);
    reader.join();
    int p = 0;
    for (int i = 0; i < n; ++i) p += (fciFlags(plan[i]) & kFciP) != 0;
    EXPECT_LT(p, 100);
    deleteTimecodeBuffer();
}
