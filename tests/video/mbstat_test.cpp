#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/image.h"
#include "video/mbstat.h"

namespace {

struct ClassCase {
    uint32_t value;
    int cls;
};

TEST(MbStatClass, ActivityThresholds) {
    const ClassCase cases[] = {{0, 0},       {15, 0},      {19, 0},       {20, 1},       {25, 1},
                               {26, 2},      {1401418, 47}, {1401419, 48}, {1776407, 48}, {1776408, 49},
                               {0xFFFFFFFFu, 49}};
    for (const ClassCase& c : cases) EXPECT_EQ(activityClass(c.value), c.cls) << c.value;
}

TEST(MbStatClass, ErrorThresholds) {
    const ClassCase cases[] = {{0, 0}, {16, 0}, {17, 0}, {18, 1}, {19, 1}, {20, 2}, {8942, 48}, {8943, 49}, {100000, 49}};
    for (const ClassCase& c : cases) EXPECT_EQ(errorClass(c.value), c.cls) << c.value;
}

TEST(MbStatClass, EveryThresholdStartsItsClass) {
    const uint32_t* a = activityClassThresholds();
    const uint32_t* e = errorClassThresholds();
    for (int c = 1; c < kStatClassCount; ++c) {
        EXPECT_EQ(activityClass(a[c]), c);
        EXPECT_EQ(activityClass(a[c] - 1), c - 1);
        EXPECT_EQ(errorClass(e[c]), c);
        EXPECT_EQ(errorClass(e[c] - 1), c - 1);
    }
}

TEST(MbStatWord, Packing) {
    struct Case {
        uint32_t value;
        int cls;
        int flag;
        uint32_t word;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, 0, 0x80},
        {20, 1, 1, (20u << 7) | 2u | 1u},
        {0xFFFFFF, 49, 1, (0xFFFFFFu << 7) | (49u << 1) | 1u},
        {0x1000005, 49, 0, (5u << 7) | (49u << 1)},  // above 2^24: low 24 bits kept
    };
    for (const Case& c : cases) {
        ActivityWord w = packActivityWord(c.value, c.cls, c.flag);
        EXPECT_EQ(w, c.word);
        EXPECT_EQ(w >> 31, 0u);
        EXPECT_EQ(activityWordValue(w), c.value & 0xFFFFFFu);
        EXPECT_EQ(activityWordClass(w), c.cls);
        EXPECT_EQ(activityWordFieldFlag(w), c.flag);
    }
}

// A luma plane of w x h samples.
struct Plane {
    std::vector<uint8_t> px;
    Image im;
    Plane(int w, int h, uint8_t fill = 0) : px(static_cast<size_t>(w) * h, fill) {
        im = Image{1, w, h, px.data()};
    }
    uint8_t& at(int x, int y) { return px[static_cast<size_t>(y) * im.width + x]; }
};

// A vector field of across x down blocks with perBlock vectors each.
struct Field {
    std::vector<Vector> v;
    Field(int across, int down, int perBlock) : v(1 + static_cast<size_t>(across) * down * perBlock, Vector{0, 0, 0}) {
        auto* h = reinterpret_cast<VectorFieldHeader*>(v.data());
        h->blocks_across = static_cast<int16_t>(across);
        h->blocks_down = static_cast<int16_t>(down);
        h->count_and_per_block = static_cast<uint32_t>(across * down) << 16 | static_cast<uint32_t>(perBlock);
    }
    Vector& at(int block, int k, int perBlock) { return v[1 + static_cast<size_t>(block) * perBlock + k]; }
};

TEST(MbStatIntra, VarianceClassAndFieldFlag) {
    // Macroblock 0 constant, macroblock 1 with rows alternating 0 / 255.
    Plane p(32, 16, 50);
    for (int y = 0; y < 16; ++y) {
        for (int x = 16; x < 32; ++x) p.at(x, y) = (y & 1) ? 255 : 0;
    }
    uint32_t words[2];
    setActivityFrameOnly(0);
    computeIntraActivity(&p.im, words);
    EXPECT_EQ(activityWordValue(words[0]), 0u);
    EXPECT_EQ(activityWordFieldFlag(words[0]), 0);  // tie of energies: 0
    // S = 128 * 255, Q = 128 * 255^2: Q - (S >> 4)^2.
    const uint32_t var = 128u * 255 * 255 - (128u * 255 / 16) * (128u * 255 / 16);
    EXPECT_EQ(activityWordValue(words[1]), var);
    EXPECT_EQ(activityWordClass(words[1]), activityClass(var));
    EXPECT_EQ(activityWordFieldFlag(words[1]), 1);
    setActivityFrameOnly(1);
    computeIntraActivity(&p.im, words);
    EXPECT_EQ(activityWordFieldFlag(words[1]), 0);
}

TEST(MbStatKernels, LineEnergiesAndVariance) {
    Plane p(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) p.at(x, y) = (y & 1) ? 255 : 0;
    }
    EXPECT_EQ(statFrameLineEnergy(p.px.data(), 16), 15 * 16 * 255 * 255);
    EXPECT_EQ(statFieldLineEnergy(p.px.data(), 16), 0);
    Plane c(16, 16, 255), r(16, 16, 0);
    EXPECT_EQ(statSadMacroblock(c.px.data(), r.px.data(), 16), 65280);
    EXPECT_EQ(statSadField(c.px.data(), r.px.data(), 16), 32640);
    EXPECT_EQ(statMacroblockVariance(c.px.data(), 16), 0);
}

TEST(MbStatPage, IntraPictureHasOneTableAndMarker) {
    Plane pic(32, 32, 10);
    std::vector<int32_t> page(4 * 4, 7);
    Image act{4, 4, 4, page.data()};
    computeMbStatistics(&pic.im, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &act);
    EXPECT_EQ(act.height, 1);
    EXPECT_EQ(page[4], -1);
    EXPECT_EQ(activityPageTables(page.data(), 4), 1);
    EXPECT_EQ(page[5], 7);  // nothing behind the marker is touched
}

TEST(MbStatPage, PredictedPictureHasTwoTablesAndBothDirectionsFour) {
    setStatMode(1, 0);
    Plane pic(32, 16, 10), ref(32, 16, 10);
    Field fwd(2, 1, 1), bwd(2, 1, 1);
    fwd.at(0, 0, 1).cost = 17;
    fwd.at(1, 0, 1).cost = 18;
    bwd.at(0, 0, 1).cost = 8943;
    bwd.at(1, 0, 1).cost = -1;  // no valid cost: all bits set
    std::vector<int32_t> page(4 * 2, 7);
    Image act{4, 2, 4, page.data()};
    computeMbStatistics(&pic.im, &ref.im, nullptr, nullptr, nullptr, fwd.v.data(), nullptr, nullptr, nullptr, &act);
    EXPECT_EQ(act.height, 2);
    EXPECT_EQ(page[4], -1);
    EXPECT_EQ(activityPageTables(page.data(), 2), 2);
    EXPECT_EQ(static_cast<uint32_t>(page[2]), packActivityWord(17, 0, 0));
    EXPECT_EQ(static_cast<uint32_t>(page[3]), packActivityWord(18, 1, 0));

    // A backward-only picture puts its errors in the first error table.
    std::fill(page.begin(), page.end(), 7);
    act.height = 4;
    computeMbStatistics(&pic.im, nullptr, &ref.im, nullptr, nullptr, nullptr, bwd.v.data(), nullptr, nullptr, &act);
    EXPECT_EQ(act.height, 2);
    EXPECT_EQ(static_cast<uint32_t>(page[2]), packActivityWord(8943, 49, 0));
    EXPECT_EQ(static_cast<uint32_t>(page[3]), packActivityWord(0xFFFFFF, 49, 0));

    Field bi(2, 1, 1);
    bi.at(0, 0, 1).cost = 45;
    bi.at(1, 0, 1).cost = 44;
    std::fill(page.begin(), page.end(), 7);
    computeMbStatistics(&pic.im, &ref.im, &ref.im, nullptr, nullptr, fwd.v.data(), bwd.v.data(), bi.v.data(),
                        bwd.v.data(), &act);
    EXPECT_EQ(act.height, 4);
    EXPECT_EQ(activityPageTables(page.data(), 2), 4);
    EXPECT_EQ(static_cast<uint32_t>(page[6]), packActivityWord(45, 8, 0));
    EXPECT_EQ(static_cast<uint32_t>(page[7]), packActivityWord(44, 7, 0));
}

TEST(MbStatPage, BidirectionalCostsStepByTheStride) {
    Field bi(2, 1, 5);
    bi.at(0, 0, 5).cost = 100;
    bi.at(0, 1, 5).cost = 1;
    bi.at(1, 0, 5).cost = 200;
    uint32_t words[2];
    setStatVectorStride(5);
    copyMeErrors(bi.v.data(), words);
    EXPECT_EQ(activityWordValue(words[0]), 100u);
    EXPECT_EQ(activityWordValue(words[1]), 200u);
    setStatVectorStride(1);
}

TEST(MbStatInter, ModeSettersIgnoreInvalidValues) {
    Plane pic(16, 16, 0), ref(16, 16, 0);
    Field f(1, 1, 1);
    f.at(0, 0, 1).cost = 500;
    uint32_t w;
    setStatLowQuality(0);
    setStatMode(2, 0);
    setStatMode(3, 7);  // neither stored: still recompute
    computeInterErrors(&pic.im, &ref.im, nullptr, f.v.data(), &w);
    EXPECT_EQ(activityWordValue(w), 0u);  // recomputed: identical planes
    setStatMode(1, 0);
    computeInterErrors(&pic.im, &ref.im, nullptr, f.v.data(), &w);
    EXPECT_EQ(activityWordValue(w), 500u);
}

// Picture 32x32 (2x2 macroblocks), reference shifted: the recomputed error
// follows the vector and picks the half-pel plane by the odd components.
TEST(MbStatInter, RecomputeUsesVectorAndHalfPelPlanes) {
    const int w = 32, h = 32;
    Plane pic(w, h), ref(w, h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) pic.at(x, y) = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
    }
    // The reference holds the picture moved by (+2, +1) full pels.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) ref.at(x, y) = (x >= 2 && y >= 1) ? pic.at(x - 2, y - 1) : 0;
    }
    // Half-pel planes: horizontal plane 0 filled with 9s, the others 0.
    std::vector<uint8_t> planes(static_cast<size_t>(3) * w * h, 0);
    std::fill(planes.begin(), planes.begin() + w * h, 9);
    Image planeImage{1, w, 3 * h, planes.data()};
    Field f(2, 2, 1);
    // Block 0 with vector (+2, +1) full pels = (4, 2) half pels.
    f.at(0, 0, 1) = Vector{4, 2, 999};
    f.at(3, 0, 1) = Vector{1, 0, 999};   // x odd: the horizontal plane
    f.at(1, 0, 1) = Vector{0, 0, 999};   // full pel
    f.at(2, 0, 1) = Vector{-40, 0, 999};  // leaves the picture: search cost kept
    setStatLowQuality(0);
    setStatMode(2, 0);
    uint32_t words[4];
    computeInterErrors(&pic.im, &ref.im, &planeImage, f.v.data(), words);
    EXPECT_EQ(activityWordValue(words[0]), 0u);
    uint32_t expect3 = 0;
    for (int y = 16; y < 32; ++y) {
        for (int x = 16; x < 32; ++x) expect3 += static_cast<uint32_t>(std::abs(pic.at(x, y) - 9));
    }
    EXPECT_EQ(activityWordValue(words[3]), expect3);
    EXPECT_EQ(activityWordValue(words[1]),
              static_cast<uint32_t>(statSadMacroblock(&pic.at(16, 0), &ref.at(16, 0), w)));
    EXPECT_EQ(activityWordValue(words[2]), 999u);
    // low_quality 0x40 keeps every search cost.
    setStatLowQuality(0x40);
    computeInterErrors(&pic.im, &ref.im, &planeImage, f.v.data(), words);
    for (uint32_t word : words) EXPECT_EQ(activityWordValue(word), 999u);
    setStatLowQuality(0);
    setStatMode(1, 0);
}

struct FieldChoiceCase {
    int32_t frame, tt, tb, bt, bb;
    uint32_t chosen;
};

TEST(MbStatInter, FieldCandidateChoice) {
    const FieldChoiceCase cases[] = {
        {100, 100, 500, 500, 100, 100},  // same parity equal to frame: frame
        {100, 90, 500, 500, 100, 95},    // same parity below frame
        {100, 90, 80, 80, 100, 80},      // opposite below both
        {100, 90, 94, 96, 100, 95},      // opposite equal to same parity: same
        {100, 500, 100, 100, 500, 100},  // opposite equal to frame: frame
    };
    Plane pic(16, 16), ref(16, 16);
    setStatLowQuality(0x40);  // choice only, no recompute
    setStatMode(2, 1);
    for (const FieldChoiceCase& c : cases) {
        Field f(1, 1, 5);
        f.at(0, 0, 5).cost = c.frame;
        f.at(0, 1, 5).cost = c.tt;
        f.at(0, 2, 5).cost = c.tb;
        f.at(0, 3, 5).cost = c.bt;
        f.at(0, 4, 5).cost = c.bb;
        uint32_t w;
        computeInterErrors(&pic.im, &ref.im, nullptr, f.v.data(), &w);
        EXPECT_EQ(activityWordValue(w), c.chosen) << c.frame << " " << c.tt << " " << c.tb;
    }
    setStatLowQuality(0);
    setStatMode(1, 0);
}

TEST(MbStatInter, FieldRecomputeReadsTheRightFields) {
    // Reference top field = picture bottom field, so opposite parity is exact.
    Plane pic(16, 32), ref(16, 32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 16; ++x) pic.at(x, y) = static_cast<uint8_t>(y * 8 + x);
    }
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 16; ++x) ref.at(x, y) = pic.at(x, y ^ 1);
    }
    Field f(1, 2, 5);
    f.at(0, 0, 5).cost = 1000;  // frame
    f.at(0, 1, 5).cost = 900;   // top from top
    f.at(0, 4, 5).cost = 900;   // bottom from bottom
    f.at(0, 2, 5).cost = 10;    // top from bottom
    f.at(0, 3, 5).cost = 10;    // bottom from top
    for (int k = 1; k < 5; ++k) f.at(1, k, 5).cost = 50;
    f.at(1, 0, 5).cost = 5;     // second macroblock: frame vector, recomputed
    setStatLowQuality(0);
    setStatMode(2, 1);
    uint32_t w[2];
    computeInterErrors(&pic.im, &ref.im, nullptr, f.v.data(), w);
    EXPECT_EQ(activityWordValue(w[0]), 0u);
    EXPECT_EQ(activityWordValue(w[1]),
              static_cast<uint32_t>(statSadMacroblock(&pic.at(0, 16), &ref.at(0, 16), 16)));
    setStatMode(1, 0);
}

}  // namespace
