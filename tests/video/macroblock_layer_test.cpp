// Table tests of the macroblock layer: codes, escapes, address increments,
// f_code choice and skip rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "bits_util.h"
#include "video/headers.h"
#include "video/macroblock.h"
#include "video/vlctables.h"

namespace {

// Sets the picture-level values the writers read (frame picture).
void pictureValues(bool mpeg2, int fCode = 1, int framePredFrameDct = 1, int structure = 3) {
    std::unique_ptr<vbits::Page> own;
    if (!bitstreamAttached()) own = std::make_unique<vbits::Page>();
    PicCodingExtRecord e{};
    e.extension_start_code_identifier = 8;
    e.f_code[0][0] = e.f_code[0][1] = e.f_code[1][0] = e.f_code[1][1] = fCode;
    e.picture_structure = structure;
    e.frame_pred_frame_dct = framePredFrameDct;
    PicHeaderRecord h{};
    h.picture_coding_type = 2;
    h.forward_f_code = h.backward_f_code = mpeg2 ? 7 : fCode;
    h.extension = mpeg2 ? &e : nullptr;
    putPictureHeader(h);
}

std::string bin(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
    return s;
}

// Every code table must be prefix-free: no code is the start of another.
void expectPrefixFree(const std::vector<std::pair<std::string, std::string>>& codes, const char* table) {
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j)
            if (i != j) {
                EXPECT_NE(codes[j].first.compare(0, codes[i].first.size(), codes[i].first), 0)
                    << table << ": " << codes[i].second << " (" << codes[i].first << ") is a prefix of "
                    << codes[j].second << " (" << codes[j].first << ")";
            }
}

}  // namespace

TEST(VlcTables, EveryTableIsPrefixFree) {
    std::vector<std::pair<std::string, std::string>> c;
    for (int i = 1; i <= 33; ++i)
        c.push_back({bin(kMacroblockAddressIncrement[i].code, kMacroblockAddressIncrement[i].length), std::to_string(i)});
    c.push_back({bin(kMacroblockEscape.code, kMacroblockEscape.length), "escape"});
    c.push_back({"00000001111", "stuffing"});
    expectPrefixFree(c, "macroblock_address_increment");
    EXPECT_EQ(c.size(), 35u);

    for (const VlcCode* t : {kMacroblockTypeI, kMacroblockTypeP, kMacroblockTypeB}) {
        c.clear();
        for (int f = 0; f < 32; ++f)
            if (t[f].length) c.push_back({bin(t[f].code, t[f].length), std::to_string(f)});
        expectPrefixFree(c, "macroblock_type");
        EXPECT_EQ(c.size(), t == kMacroblockTypeI ? 2u : (t == kMacroblockTypeP ? 7u : 11u));
    }
    c.clear();
    for (int i = 0; i < 64; ++i) {
        ASSERT_GT(kCodedBlockPattern[i].length, 0) << i;
        c.push_back({bin(kCodedBlockPattern[i].code, kCodedBlockPattern[i].length), std::to_string(i)});
    }
    expectPrefixFree(c, "coded_block_pattern");
    c.clear();
    for (int i = 0; i <= 16; ++i) {
        const std::string code = bin(kMotionCode[i].code, kMotionCode[i].length);
        if (i == 0) c.push_back({code, "0"});
        else c.push_back({code + "0", "+" + std::to_string(i)}), c.push_back({code + "1", "-" + std::to_string(i)});
    }
    expectPrefixFree(c, "motion_code");
    for (const VlcCode* t : {kDctDcSizeLuminance, kDctDcSizeChrominance}) {
        c.clear();
        for (int i = 0; i < 12; ++i) c.push_back({bin(t[i].code, t[i].length), std::to_string(i)});
        expectPrefixFree(c, "dct_dc_size");
    }
    // Coefficients with their sign bits, end of block and escape; the
    // first-coefficient form replaces "11s" by "1s" and must also fit.
    c.clear();
    for (int i = 0; i < kDctCoefficientCount; ++i) {
        const RunLevelCode& r = kDctCoefficients[i];
        const std::string code = bin(r.code, r.length);
        const std::string name = std::to_string(r.run) + "/" + std::to_string(r.level);
        c.push_back({code + "0", name + "+"});
        c.push_back({code + "1", name + "-"});
    }
    c.push_back({"10", "end_of_block"});
    c.push_back({"000001", "escape"});
    expectPrefixFree(c, "dct_coefficient (next)");
    c.erase(c.begin(), c.begin() + 2);  // 0/1 in the first form
    c.pop_back();
    c.pop_back();
    c.push_back({"10", "0/1+ first"});
    c.push_back({"11", "0/1- first"});
    c.push_back({"000001", "escape"});
    expectPrefixFree(c, "dct_coefficient (first)");
    EXPECT_EQ(kDctCoefficientCount, 111);
}

TEST(MacroblockLayer, CoefficientEscapeLengths) {
    struct Case {
        bool mpeg2;
        int run, level;
        std::string bits;
    } cases[] = {
        {false, 0, 1, "110"},
        {false, 0, -1, "111"},
        {false, 0, 40, "0000000000100000"},
        {false, 0, 41, "000001" "000000" "00101001"},
        {false, 0, 127, "000001" "000000" "01111111"},
        {false, 0, -127, "000001" "000000" "10000001"},
        {false, 0, 128, "000001" "000000" "0000000010000000"},
        {false, 0, -128, "000001" "000000" "1000000010000000"},
        {false, 3, 255, "000001" "000011" "0000000011111111"},
        {false, 3, -255, "000001" "000011" "1000000000000001"},
        {false, 32, 1, "000001" "100000" "00000001"},
        {true, 0, 41, "000001" "000000" "000000101001"},
        {true, 0, -2047, "000001" "000000" "100000000001"},
        {true, 63, 2047, "000001" "111111" "011111111111"},
        {true, 31, 1, "00000000000110110"},
    };
    for (const Case& c : cases) {
        const std::string got = vbits::bitsOf([&] {
            EXPECT_EQ(c.mpeg2 ? putCoefficientMpeg2(c.run, c.level) : putCoefficientMpeg1(c.run, c.level), 0);
        });
        EXPECT_EQ(got, c.bits) << (c.mpeg2 ? "MPEG-2 " : "MPEG-1 ") << c.run << "/" << c.level;
    }
    // Levels outside the escape's range are refused, not written wrongly.
    testing::internal::CaptureStdout();
    vbits::Page p;
    EXPECT_EQ(putCoefficientMpeg1(0, 256), -11);
    EXPECT_EQ(putCoefficientMpeg1(0, -256), -11);
    EXPECT_EQ(putCoefficientMpeg2(0, 2048), -11);
    EXPECT_EQ(putCoefficientMpeg2(0, -2048), -11);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("outside the range of the escape code"), std::string::npos);
}

namespace {
// The bits of one coefficient, straight from the standard's table and the
// escape's layout.
std::string coefficientBits(int run, int level, bool mpeg2, bool first) {
    const int a = level < 0 ? -level : level;
    if (first && run == 0 && a == 1) return level < 0 ? "11" : "10";
    const VlcCode c = dctCoefficientCode(run, a);
    if (c.length != 0) return bin(c.code, c.length) + (level < 0 ? "1" : "0");
    const std::string head = "000001" + bin(static_cast<uint32_t>(run), 6);
    if (mpeg2) return head + bin(static_cast<uint32_t>(level) & 0xFFF, 12);
    if (a <= 127) return head + bin(static_cast<uint32_t>(level) & 0xFF, 8);
    return head + (level < 0 ? "1" + bin(0, 7) : bin(0, 8)) + bin(static_cast<uint32_t>(level) & 0xFF, 8);
}

std::string dcBits(int d, bool luma) {
    const int a = d < 0 ? -d : d;
    int size = 0;
    while ((a >> size) != 0) ++size;
    const VlcCode c = (luma ? kDctDcSizeLuminance : kDctDcSizeChrominance)[size];
    return bin(c.code, c.length) + (size > 0 ? bin(static_cast<uint32_t>(d > 0 ? d : d + (1 << size) - 1), size) : "");
}
}  // namespace

// A macroblock's blocks give the same bits whether they go out from
// registers (a roomy page) or code by code (a page too short for the most
// a macroblock can take), from every fill of the current word; a page that
// runs out holds the first bits and reports the overflow.
TEST(MacroblockLayer, BlocksGiveTheTableBitsOnEveryPage) {
    std::mt19937 rng(17);
    int overflows = 0;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int it = 0; it < 600; ++it) {
        const bool mpeg2 = it % 2 == 0, intra = it % 3 == 0;
        const int top = mpeg2 ? 2047 : 255;
        RunLevelBlock blocks[6] = {};
        int cbp = 0;
        std::string want;
        for (int b = 0; b < 6; ++b) {
            RunLevelBlock& blk = blocks[b];
            const int n = pick(0, it % 5 == 0 ? 64 : 8);
            if (intra) {
                blk.count = 1;
                blk.level[0] = pick(-top, top) >> pick(0, 10);
                want += dcBits(blk.level[0], b < 4);
            }
            for (int k = 0; k < n && blk.count < 64; ++k) {
                const int kind = pick(0, 9);
                const int run = kind == 0 ? pick(0, 63) : pick(0, 3);
                int level = kind == 1 ? pick(41, top) : (kind == 2 ? pick(2, 40) : pick(1, 3));
                if (pick(0, 1)) level = -level;
                want += coefficientBits(run, level, mpeg2, !intra && blk.count == 0);
                blk.run[blk.count] = run;
                blk.level[blk.count] = level;
                blk.count++;
            }
            if (blk.count > 0) {
                cbp |= 1 << (5 - b);
                want += "10";
            }
        }
        const int lead = it % 32;
        const std::string leadBits = bin(0x5A5A5A5Au, 32).substr(0, lead);
        for (const int32_t slot : {1 << 16, 300}) {
            vbits::Page page(slot);
            testing::internal::CaptureStdout();
            if (lead > 0) putbits(0x5A5A5A5Au >> (32 - lead), lead);
            int rc;
            if (intra) rc = mpeg2 ? putIntraBlocksMpeg2(blocks) : putIntraBlocksMpeg1(blocks);
            else rc = mpeg2 ? putNonIntraBlocksMpeg2(cbp, blocks) : putNonIntraBlocksMpeg1(cbp, blocks);
            const uint32_t written = bitstreamBits();
            alignBitstream();
            const std::string log = testing::internal::GetCapturedStdout();
            const std::string all = leadBits + want;
            const uint32_t room = static_cast<uint32_t>(slot - kVideoPageHead) / 4 * 32;
            // A partial last word stays in the accumulator: only a word
            // stored beyond the page overflows it.
            if (all.size() < room + 32) {
                const uint32_t stored = std::min(static_cast<uint32_t>(all.size()), room);
                ASSERT_EQ(rc, 0) << it << " page " << slot;
                ASSERT_EQ(written, all.size()) << it << " page " << slot;
                ASSERT_EQ(page.bitString(0, stored), all.substr(0, stored)) << it << " page " << slot;
            } else {
                ++overflows;
                ASSERT_EQ(rc, -11) << it << " page " << slot;
                ASSERT_EQ(page.bitString(0, room), all.substr(0, room)) << it << " page " << slot;
                EXPECT_NE(log.find("page is full"), std::string::npos) << it;
            }
        }
    }
    EXPECT_GT(overflows, 20) << "the short page overflows often enough to test it";
}

TEST(MacroblockLayer, AddressIncrementsAndEscapes) {
    const std::string esc = "00000001000";
    struct Case {
        bool mpeg2;
        int increment;
        std::string bits;
    } cases[] = {
        {false, 1, "1"},
        {false, 33, "00000011000"},
        {false, 34, esc + "1"},
        {false, 66, esc + "00000011000"},
        {false, 67, esc + esc + "1"},
        {false, 100, esc + esc + esc + "1"},
        {false, 133, esc + esc + esc + esc + "1"},
        {true, 33, "00000011000"},
        {true, 34, esc + "1"},
        {true, 67, esc + esc + "1"},
        {true, 66, esc + "00000011000"},
    };
    for (const Case& c : cases) {
        pictureValues(c.mpeg2);
        RunLevelBlock blocks[6] = {};
        MacroblockMotion zero{};
        const std::string got = vbits::bitsOf([&] {
            resetMacroblockPredictors(-1);
            // A P macroblock without motion compensation or blocks... the
            // smallest complete macroblock: forward, not coded.
            if (c.mpeg2) EXPECT_EQ(putMacroblockPVecMpeg2(c.increment - 1, kMbForward, 2, 0, 1, 0, 1, &zero, 0, blocks), 0);
            else EXPECT_EQ(putMacroblockPVecMpeg1(c.increment - 1, kMbForward, 1, &zero, 0, blocks), 0);
        });
        // The macroblock: increment, type "001", two zero motion codes "1" "1".
        EXPECT_EQ(got, c.bits + "001" + "11") << c.increment;
    }
}

TEST(MacroblockLayer, FCodeChoice) {
    auto mv = [](int x, int y) { return MacroblockMotion{0, x, y, 0, x, y}; };
    struct Case {
        std::vector<MacroblockMotion> v;
        int fCode, fullPel;
    } cases[] = {
        {{}, 1, 1},
        {{mv(15, 3)}, 1, 0},
        {{mv(16, 1)}, 2, 0},
        {{mv(-16, 1)}, 1, 0},
        {{mv(-17, 1)}, 2, 0},
        {{mv(30, -32)}, 1, 1},
        {{mv(32, 2)}, 2, 1},
        {{mv(1, 2), mv(-1024, 0)}, 7, 0},
        {{mv(1023, 1)}, 7, 0},
        {{mv(1024, 1)}, 8, 0},
    };
    for (const Case& c : cases) {
        int fullPel = -1;
        EXPECT_EQ(computeFCodeP(c.v.data(), static_cast<int>(c.v.size()), &fullPel), c.fCode);
        EXPECT_EQ(fullPel, c.fullPel);
    }
    // MPEG-2: a field vector counts twice vertically.
    const MotionTypeRecord frame{2, 0, 1}, field{1, 1, 2};
    struct Case2 {
        MacroblockMotion v;
        MotionTypeRecord mode;
        int horizontal, vertical;
    } cases2[] = {
        {MacroblockMotion{0, 15, 15, 0, 15, 15}, frame, 1, 1},
        {MacroblockMotion{0, 16, -16, 0, 16, -16}, frame, 2, 1},
        {MacroblockMotion{0, 0, 8, 1, 0, 0}, field, 1, 2},
        {MacroblockMotion{0, 0, 7, 1, 0, 0}, field, 1, 1},
        {MacroblockMotion{0, 0, 0, 1, -40, -8}, field, 3, 1},
        {MacroblockMotion{0, 0, 0, 1, -41, -9}, field, 3, 2},
        {MacroblockMotion{0, 255, 0, 0, 0, 0}, frame, 5, 1},
        {MacroblockMotion{0, 256, 0, 0, 0, 0}, frame, 6, 1},
    };
    for (const Case2& c : cases2) {
        EXPECT_EQ(computeFCodeHorizontal(&c.v, 1, &c.mode), c.horizontal) << c.v.x1 << " " << c.v.x2;
        EXPECT_EQ(computeFCodeVertical(&c.v, 1, &c.mode), c.vertical) << c.v.y1 << " " << c.v.y2;
    }
}

TEST(MacroblockLayer, SkipRules) {
    vbits::Page page;
    MacroblockMotion zero{};
    MacroblockMotion v{0, 4, -2, 0, 4, -2};
    // MPEG-1 P.
    pictureValues(false);
    int flags = kMbForward;
    EXPECT_EQ(canSkipMacroblockP(&flags, &zero), 1);
    flags = kMbForward | kMbPattern;
    EXPECT_EQ(canSkipMacroblockP(&flags, &zero), 0);
    EXPECT_EQ(flags, kMbPattern) << "a zero vector is coded without motion compensation";
    flags = kMbForward;
    EXPECT_EQ(canSkipMacroblockP(&flags, &v), 0);
    EXPECT_EQ(flags, kMbForward);
    // MPEG-2 P, frame picture: only a zero frame vector is "no motion".
    pictureValues(true, 1, 0);
    flags = kMbForward;
    EXPECT_EQ(canSkipMacroblockPMpeg2(&flags, kMotionFrame, &zero), 1);
    MacroblockMotion crossParity{1, 0, 0, 0, 0, 0};
    flags = kMbForward;
    EXPECT_EQ(canSkipMacroblockPMpeg2(&flags, kMotionField, &crossParity), 0);
    EXPECT_EQ(flags, kMbForward) << "field prediction keeps its forward vectors";
    flags = kMbForward | kMbPattern;
    EXPECT_EQ(canSkipMacroblockPMpeg2(&flags, kMotionField, &crossParity), 0);
    EXPECT_EQ(flags, kMbForward | kMbPattern);
    flags = kMbForward | kMbPattern;
    EXPECT_EQ(canSkipMacroblockPMpeg2(&flags, kMotionFrame, &zero), 0);
    EXPECT_EQ(flags, kMbPattern);
    // B: directions and vectors must repeat the previous macroblock's.
    pictureValues(false, 2);
    RunLevelBlock blocks[6] = {};
    resetMacroblockPredictors(-1);
    EXPECT_EQ(canSkipMacroblockB(kMbForward, &zero, nullptr), 0) << "nothing to repeat at a slice start";
    ASSERT_EQ(putMacroblockBVecMpeg1(0, kMbForward | kMbBackward, 1, &v, &zero, 0, blocks), 0);
    EXPECT_EQ(canSkipMacroblockB(kMbForward | kMbBackward, &v, &zero), 1);
    EXPECT_EQ(canSkipMacroblockB(kMbForward, &v, &zero), 0);
    EXPECT_EQ(canSkipMacroblockB(kMbForward | kMbBackward, &zero, &zero), 0);
    EXPECT_EQ(canSkipMacroblockB(kMbForward | kMbBackward | kMbPattern, &v, &zero), 0);
    pictureValues(true, 2, 0);
    resetMacroblockPredictors(-1);
    ASSERT_EQ(putMacroblockBVecMpeg2(0, kMbBackward, kMotionFrame, 0, 1, 0, 1, &zero, &v, 0, blocks), 0);
    EXPECT_EQ(canSkipMacroblockBMpeg2(kMbBackward, kMotionFrame, &zero, &v), 1);
    EXPECT_EQ(canSkipMacroblockBMpeg2(kMbBackward, kMotionField, &zero, &v), 0);
}

TEST(MacroblockLayer, InvalidModesAreRefused) {
    vbits::Page page;
    pictureValues(false);
    RunLevelBlock blocks[6] = {};
    MacroblockMotion zero{};
    testing::internal::CaptureStdout();
    resetMacroblockPredictors(-1);
    EXPECT_EQ(putMacroblockPVecMpeg1(0, kMbForward | kMbPattern, 1, &zero, 0, blocks), -11) << "MPEG-1 has no pattern 0";
    resetMacroblockPredictors(-1);
    EXPECT_EQ(putMacroblockPVecMpeg1(0, kMbPattern, 1, &zero, 0x20, blocks), -11) << "pattern names an empty block";
    resetMacroblockPredictors(5);
    EXPECT_EQ(putMacroblockPVecMpeg1(5, kMbForward, 1, &zero, 0, blocks), -11) << "address must advance";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("coded_block_pattern"), std::string::npos);
    EXPECT_NE(out.find("does not follow"), std::string::npos);
}

TEST(MacroblockLayer, CoordinateTables) {
    ASSERT_EQ(init_mblockCoordinates(45, 36), 0);
    EXPECT_EQ(mblockRow(0), 0);
    EXPECT_EQ(mblockColumn(44), 44);
    EXPECT_EQ(mblockRow(45), 1);
    EXPECT_EQ(mblockColumn(45), 0);
    EXPECT_EQ(mblockRow(1619), 35);
    EXPECT_EQ(mblockColumn(1619), 44);
    EXPECT_EQ(mblockRow(1620), -1);
    free_mblockCoordinates();
}
