// The kernels' defining examples, as tables, run on both sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kernels/checker_util.h"

using namespace kvcheck;

namespace {

class BothSets : public ::testing::TestWithParam<const KernelSet*> {
protected:
    const KernelSet& k() const { return *GetParam(); }
    bool simd() const { return GetParam() == simdKernelSet(); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, BothSets, ::testing::Values(plainKernelSet(), simdKernelSet()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST_P(BothSets, ClippedStores) {
    struct Case {
        int before, value, add, store;
    };
    const Case cases[] = {{10, -300, 0, 0}, {200, 300, 255, 255}, {255, 32767, 255, 255},
                          {0, 256, 255, 255}, {0, -1, 0, 0}, {100, -32768, 0, 0}, {17, 5, 22, 5}};
    for (const Case& c : cases) {
        Plane a(9, 9), b(9, 9);  // odd position 1,1
        std::memset(a.data(), c.before, a.bytes.size());
        std::memset(b.data(), c.before, b.bytes.size());
        DctBlock blk;
        for (int16_t& v : blk.v) v = static_cast<int16_t>(c.value);
        k().addBlockClip(&blk, &a.image, 1, 1);
        k().storeBlockClip(&blk, &b.image, 1, 1);
        EXPECT_EQ(c.add, a.bytes[9 * 8 + 8]) << c.before << " + " << c.value;
        EXPECT_EQ(c.store, b.bytes[9 * 1 + 1]) << c.value;
        EXPECT_EQ(c.before, a.bytes[0]);
    }
}

TEST_P(BothSets, HalfPelRounding) {
    struct Case {
        PredFn KernelSet::*fn;
        uint8_t tl, tr, bl, br;
        uint8_t expected;
    };
    const Case cases[] = {{&KernelSet::predBlockH, 1, 2, 0, 0, 2},      {&KernelSet::predBlockHV, 1, 2, 2, 2, 2},
                          {&KernelSet::predBlockHV, 1, 1, 1, 2, 1},     {&KernelSet::predBlockV, 254, 0, 255, 0, 255},
                          {&KernelSet::predMacroblockHV, 255, 255, 255, 254, 255},
                          {&KernelSet::predMacroblockH, 0, 1, 0, 0, 1}, {&KernelSet::predBlockCopy, 7, 0, 0, 0, 7}};
    for (const Case& c : cases) {
        // Columns alternate tl, tr in even rows and bl, br in odd rows, so
        // every output sees the same four samples.
        Plane p(17, 17);
        for (int r = 0; r < 17; ++r)
            for (int x = 0; x < 17; ++x) p.bytes[17 * r + x] = (r & 1) ? (x & 1 ? c.br : c.bl) : (x & 1 ? c.tr : c.tl);
        uint8_t out[256];
        (k().*c.fn)(&p.image, 0, 0, out);
        EXPECT_EQ(c.expected, out[0]);
    }
}

TEST_P(BothSets, FieldPredictionWritesOneFieldOnly) {
    Plane p(17, 18);
    std::iota(p.bytes.begin(), p.bytes.end(), 0);
    for (int bottom = 0; bottom < 2; ++bottom) {
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof out);
        (k().*(bottom ? &KernelSet::predFieldBlockBottomV : &KernelSet::predFieldBlockTopV))(&p.image, 1, 2, out);
        for (int r = 0; r < 8; ++r) {
            const bool written = (r & 1) == bottom;
            // Plane row 2 + r (the field's own rows), averaged with row 4 + r.
            const int expected = (p.bytes[17 * (2 + r) + 1] + p.bytes[17 * (4 + r) + 1] + 1) >> 1;
            EXPECT_EQ(written ? expected : 0xEE, out[8 * r]) << "bottom " << bottom << " row " << r;
        }
    }
}

TEST_P(BothSets, QuartetReordering) {
    // Values: macroblock row * 16 + column.
    uint8_t mb[256];
    std::iota(mb, mb + 256, 0);
    DctBlock q[4], orig[4];
    k().splitMacroblock(mb, q);
    std::memcpy(orig, q, sizeof q);
    k().frameToFieldBlocks(q);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(16 * (2 * r) + c, q[0].v[8 * r + c]);          // top field, left
            EXPECT_EQ(16 * (2 * r) + 8 + c, q[1].v[8 * r + c]);      // top field, right
            EXPECT_EQ(16 * (2 * r + 1) + c, q[2].v[8 * r + c]);      // bottom field, left
            EXPECT_EQ(16 * (2 * r + 1) + 8 + c, q[3].v[8 * r + c]);  // bottom field, right
        }
    k().fieldToFrameBlocks(q);
    EXPECT_EQ(0, std::memcmp(q, orig, sizeof q));
}

TEST_P(BothSets, MacroblockResiduals) {
    uint8_t cur[256], a[256], b[256], avg[256];
    std::memset(cur, 10, 256);
    std::memset(a, 3, 256);
    std::memset(b, 4, 256);
    int16_t res[256];
    EXPECT_EQ(256 * 36, k().bidirMacroblock(cur, a, b, avg, res));
    EXPECT_EQ(4, avg[255]);
    EXPECT_EQ(6, res[0]);
    EXPECT_EQ(256 * 49, k().diffMacroblock(cur, a, res));
    EXPECT_EQ(7, res[17]);

    // A row of eight -32768: 262144 plain, 32767 saturated in 16 bits.
    int16_t r2[256] = {};
    for (int c = 0; c < 8; ++c) r2[c] = -32768;
    r2[16 * 9 + 12] = -5;
    DctBlock q[4];
    EXPECT_EQ((simd() ? 32767 : 262144) + 5, k().gatherMacroblock(r2, q));
    EXPECT_EQ(-32768, q[0].v[7]);
    EXPECT_EQ(-5, q[3].v[8 * 1 + 4]);
}

TEST_P(BothSets, MatchCostExamples) {
    uint8_t white[16 * 20], black[16 * 20];
    std::memset(white, 255, sizeof white);
    std::memset(black, 0, sizeof black);
    struct Case {
        SadFn KernelSet::*fn;
        int full, corner;  // 255 against 0; a difference only at row 0, column 0
    };
    const Case cases[] = {{&KernelSet::sadMacroblock, 65280, 9}, {&KernelSet::sadField, 32640, 9},
                          {&KernelSet::sadSparse4, 65280, 0},    {&KernelSet::sadSparse8, 65280, 0},
                          {&KernelSet::sadChecker, 65280, 0},    {&KernelSet::sadCheckerField, 32640, 0}};
    uint8_t corner[16 * 20];
    std::memset(corner, 0, sizeof corner);
    corner[0] = 9;
    for (const Case& c : cases) {
        EXPECT_EQ(c.full, (k().*c.fn)(white, black, 20));
        EXPECT_EQ(0, (k().*c.fn)(white, white, 20));
        EXPECT_EQ(c.corner, (k().*c.fn)(corner, black, 20));
    }
    int32_t top, bottom;
    EXPECT_EQ(65280, k().sadTwoPhase(white, black, &top, &bottom, 20));
    EXPECT_EQ(32640, top);
    EXPECT_EQ(32640, bottom);
    EXPECT_EQ(0, k().sadBidirSparse(white, white, white, 20));
    EXPECT_EQ(4 * 64 * 128, k().sadBidirSparse(black, white, black, 20));  // (255 + 0 + 1) >> 1 = 128

    uint8_t rows[256];
    for (int r = 0; r < 16; ++r) std::memset(rows + 16 * r, r & 1 ? 255 : 0, 16);
    EXPECT_EQ(15 * 16 * 255 * 255, k().frameLineEnergy(rows, 16));
    EXPECT_EQ(0, k().fieldLineEnergy(rows, 16));
    EXPECT_EQ(0, k().macroblockVariance(white, 20));
    EXPECT_EQ(128 * 255 * 255 - (32640 >> 4) * (32640 >> 4), k().macroblockVariance(rows, 16));
    int16_t res[256];
    for (int i = 0; i < 256; ++i) res[i] = static_cast<int16_t>((i / 16) & 1 ? 255 : -255);
    EXPECT_EQ(15 * 16 * 510 * 510, k().frameLineEnergyShort(res));
    EXPECT_EQ(0, k().fieldLineEnergyShort(res));
}

std::vector<uint8_t> onePixelBitmap(uint8_t b, uint8_t g, uint8_t r, int w, int h, bool bottomUp) {
    std::vector<uint8_t> bm(40 + 3 * w * h);
    BitmapInfoHeader hdr{};
    hdr.biSize = 40;
    hdr.biWidth = w;
    hdr.biHeight = bottomUp ? h : -h;
    std::memcpy(bm.data(), &hdr, sizeof hdr);
    for (int i = 0; i < w * h; ++i) {
        bm[40 + 3 * i] = b;
        bm[41 + 3 * i] = g;
        bm[42 + 3 * i] = r;
    }
    return bm;
}

TEST_P(BothSets, RgbConversionExamples) {
    struct Case {
        uint8_t value;
        int gain, mode;
        int y, chroma;
    };
    const Case cases[] = {{255, 100, 0, 235, 128}, {255, 100, 1, 215, 128}, {0, 100, 0, 16, 128},
                          {0, 100, 1, 16, 128},    {255, 120, 0, 255, 128}, {255, 120, 1, 255, 128},
                          {255, 300, 0, 235, 128}};  // a gain outside 80..120 counts as 100
    for (const Case& c : cases) {
        const auto bm = onePixelBitmap(c.value, c.value, c.value, 16, 2, true);
        EngineConfig cfg{};
        cfg.color_gain_red = cfg.color_gain_green = cfg.color_gain_blue = c.gain;
        Plane y(16, 2), cb(8, 2), cr(8, 2);
        (c.mode ? k().convertRgb24ToYuv422Mode1 : k().convertRgb24ToYuv422)(bm.data(), &y.image, &cb.image,
                                                                            &cr.image, &cfg);
        for (uint8_t v : y.bytes) ASSERT_EQ(c.y, v) << int(c.value) << " gain " << c.gain << " mode " << c.mode;
        for (uint8_t v : cb.bytes) ASSERT_EQ(c.chroma, v);
        for (uint8_t v : cr.bytes) ASSERT_EQ(c.chroma, v);
    }
    // The row orders: the same picture bottom-up and top-down.
    Rng rng(1);
    const int w = 18, h = 5;
    auto up = onePixelBitmap(0, 0, 0, w, h, true);
    auto down = up;
    reinterpret_cast<int32_t*>(down.data())[2] = -h;
    fillBytes(rng, down.data() + 40, 3 * w * h, 0);
    for (int r = 0; r < h; ++r) std::memcpy(&up[40 + 3 * w * (h - 1 - r)], &down[40 + 3 * w * r], 3 * w);
    EngineConfig cfg{};
    cfg.color_gain_red = cfg.color_gain_green = cfg.color_gain_blue = 100;
    Plane y1(w, h), cb1(w / 2, h), cr1(w / 2, h), y2(w, h), cb2(w / 2, h), cr2(w / 2, h);
    k().convertRgb24ToYuv422(up.data(), &y1.image, &cb1.image, &cr1.image, &cfg);
    k().convertRgb24ToYuv422(down.data(), &y2.image, &cb2.image, &cr2.image, &cfg);
    EXPECT_EQ(y1.bytes, y2.bytes);
    EXPECT_EQ(cb1.bytes, cb2.bytes);
    EXPECT_EQ(cr1.bytes, cr2.bytes);
}

TEST_P(BothSets, DecimationAndMaskExamples) {
    Plane src(8, 1), dst(2, 1);
    const uint8_t row[8] = {10, 20, 30, 40, 0, 0, 0, 0};
    std::memcpy(src.data(), row, 8);
    k().decimate121Horizontal(&src.image, &dst.image);
    EXPECT_EQ(13, dst.bytes[0]);
    EXPECT_EQ(30, dst.bytes[1]);
    const uint8_t mask[3] = {0, 3, 6};
    uint8_t out[3];
    k().maskAverageHorizontal(mask, out, 3, 1);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(3, out[1]);
    EXPECT_EQ(5, out[2]);
    k().maskAverageVertical(mask, out, 1, 3);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(5, out[2]);
}

TEST_P(BothSets, LevelMaskExamples) {
    struct Case {
        int position, value, threshold;
        bool set;
    };
    const Case cases[] = {{0, 5, 5, true},          {1, -5, 5, true},          {2, 4, 5, false},
                          {3, -4, 5, false},        {17, 0, 0, true},          {31, 0, 1, false},
                          {32, -32768, 32768, true}, {40, 32767, 32768, false}, {47, 32767, 32767, true},
                          {48, -32768, 65535, false}, {62, 1, 1, true},         {63, -1, 1, true}};
    // The second block holds the magnitudes one below the thresholds, so
    // that its mask keeps only the positions whose threshold is 0.
    int16_t coef[128] = {};
    uint16_t threshold[64];
    std::fill(std::begin(threshold), std::end(threshold), uint16_t{1});
    uint64_t want = 0, wantSecond = 0;
    for (const Case& c : cases) {
        coef[c.position] = static_cast<int16_t>(c.value);
        threshold[c.position] = static_cast<uint16_t>(c.threshold);
        if (c.set) want |= uint64_t{1} << c.position;
        if (c.threshold > 0) coef[64 + c.position] = static_cast<int16_t>(-std::min(c.threshold - 1, 32767));
        else wantSecond |= uint64_t{1} << c.position;
    }
    uint64_t masks[2] = {};
    k().levelMask(coef, threshold, 2, masks);
    EXPECT_EQ(want, masks[0]);
    EXPECT_EQ(wantSecond, masks[1]);
}

TEST_P(BothSets, FitImageExamples) {
    struct Case {
        int sw, sh, dw, dh;
        int firstRow, firstCol;  // where source (skip, skip) lands; negative: source rows/cols skipped
    };
    const Case cases[] = {{720, 480, 704, 480, 0, -8}, {704, 480, 720, 480, 0, 8}, {720, 481, 720, 480, 0, 0},
                          {720, 479, 720, 480, 1, 0},  {704, 477, 720, 480, 2, 8}, {16, 10, 8, 4, 0, 0}};
    Rng rng(2);
    for (const Case& c : cases) {
        Plane s(c.sw, c.sh), d(c.dw, c.dh);
        fillBytes(rng, s.data(), s.bytes.size(), 0);
        k().fitImage(&s.image, &d.image, 0x10, 0);
        const int skipRows = c.sh > c.dh ? (c.sh - c.dh) / 2 : 0;
        const int skipCols = c.firstCol < 0 ? -c.firstCol : (c.sw > c.dw ? (c.sw - c.dw) / 2 : 0);
        const int dr0 = c.firstRow, dc0 = c.firstCol > 0 ? c.firstCol : 0;
        for (int r = 0; r < c.dh; ++r)
            for (int x = 0; x < c.dw; ++x) {
                const int sr = r - dr0 + skipRows, sc = x - dc0 + skipCols;
                const bool inside = sr >= 0 && sr < c.sh && sc >= 0 && sc < c.sw && r >= dr0 && x >= dc0;
                const int expected = inside ? s.bytes[static_cast<size_t>(sr) * c.sw + sc] : 0x10;
                ASSERT_EQ(expected, d.bytes[static_cast<size_t>(r) * c.dw + x])
                    << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " at " << x << "," << r;
            }
    }
    // Field doubling; an odd last row stays as copied.
    Plane s(8, 5), d(8, 5);
    for (int r = 0; r < 5; ++r) std::memset(s.data() + 8 * r, r, 8);
    k().fitImage(&s.image, &d.image, 0, 2);
    const uint8_t top[5] = {0, 0, 2, 2, 4};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(top[r], d.bytes[8 * r + 3]);
    k().fitImage(&s.image, &d.image, 0, 3);
    const uint8_t bottom[5] = {1, 1, 3, 3, 4};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(bottom[r], d.bytes[8 * r + 3]);
}

}  // namespace
