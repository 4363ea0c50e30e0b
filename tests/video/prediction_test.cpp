// Mode decision and per-picture set-up of the macroblock pass on hand-made
// pictures, and the writers' limits (vector ranges, slice ends) read back by
// the real decoders.
#include <gtest/gtest.h>

#include <cstring>

#include "kernels/kernels.h"
#include "picture_builder.h"
#include "picture_harness.h"
#include "support/testutil.h"
#include "video/mbstat.h"
#include "video/mbstate.h"
#include "video/predict.h"

using namespace pictest;

namespace {

// One-macroblock pictures for the prediction routines.
struct OneMacroblock {
    Image* src[3];
    Image* fwd[3];
    Image* bwd[3];
    Image* rec[3];
    Image* activity;
    std::vector<Vector> zero = constantVectors(1, 1, false, 0, 0);
    OneMacroblock() {
        for (int p = 0; p < 3; ++p) {
            const int s = p == 0 ? 16 : 8;
            src[p] = screateimage(s, s, 1);
            fwd[p] = screateimage(s, s, 1);
            bwd[p] = screateimage(s, s, 1);
            rec[p] = screateimage(s, s, 1);
            std::memset(src[p]->data, 100, static_cast<size_t>(s * s));
            std::memset(fwd[p]->data, 100, static_cast<size_t>(s * s));
            std::memset(bwd[p]->data, 100, static_cast<size_t>(s * s));
        }
        activity = screateimage(1, 1, 4);
        EXPECT_EQ(init_IPB_Coding(0, 1, 0, 1, 1, 0), 0);
    }
    ~OneMacroblock() {
        for (int p = 0; p < 3; ++p) {
            sfreeimage(src[p]);
            sfreeimage(fwd[p]);
            sfreeimage(bwd[p]);
            sfreeimage(rec[p]);
        }
        sfreeimage(activity);
        freeIPBCoding();
    }
    uint8_t* srcY() { return imageBytes(src[0]); }
    void setActivity(uint32_t value) { *static_cast<uint32_t*>(activity->data) = packActivityWord(value, 0, 0); }
    int predictP() {
        MacroblockCodingState* st = getMacroblockCodingState();
        init_P_coding(src[0], src[1], src[2], zero.data(), macroblockArrays().mblockFMV, fwd[0], fwd[1], fwd[2],
                      activity, nullptr, rec[0], rec[1], rec[2], st);
        predictSingle_mpeg1(st);
        return mblockTypes(st)[0];
    }
};

}  // namespace

// The cost is the luma sum of squared differences; intra needs more than 16384
// and an intra activity below the cost.
TEST(ModeDecision, IntraOnlyAboveTheCostFloorAndAboveTheActivity) {
    bindKernels(plainKernelSet());
    struct Case {
        int firstDiff;  // difference of sample 0; the other 255 samples differ by 8
        uint32_t activity;
        int type;
    } cases[] = {
        {8, 0, kMbForward},         // 256 x 64 = 16384: never intra
        {9, 0, kMbIntra},           // 16401 > 16384, activity below
        {9, 16401, kMbForward},     // activity equal to the cost: inter
        {9, 16400, kMbIntra},
    };
    for (const Case& c : cases) {
        OneMacroblock m;
        uint8_t* y = m.srcY();
        for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(100 + (i == 0 ? c.firstDiff : 8));
        m.setActivity(c.activity);
        EXPECT_EQ(m.predictP(), c.type) << c.firstDiff << " " << c.activity;
        const MacroblockMotion& v = macroblockArrays().mblockFMV[0];
        EXPECT_EQ(v.x1 | v.y1, 0);
        if (c.type == kMbIntra) {
            // The reconstruction planes are cleared for the decoded blocks.
            EXPECT_EQ(imageBytes(m.rec[0])[0], 0);
            EXPECT_EQ(imageBytes(m.rec[1])[0], 0);
        } else {
            EXPECT_EQ(imageBytes(m.rec[0])[0], 100);
        }
    }
}

// Equal costs keep the earlier candidate: interpolated before forward before
// backward.
TEST(ModeDecision, BidirectionalTiesKeepTheInterpolatedCandidate) {
    bindKernels(plainKernelSet());
    struct Case {
        int fwdValue, bwdValue, type;
    } cases[] = {
        {100, 100, kMbForward | kMbBackward},  // all three equal
        {100, 140, kMbForward},
        {140, 100, kMbBackward},
    };
    for (const Case& c : cases) {
        OneMacroblock m;
        std::memset(m.fwd[0]->data, c.fwdValue, 256);
        std::memset(m.bwd[0]->data, c.bwdValue, 256);
        MacroblockCodingState* st = getMacroblockCodingState();
        m.setActivity(0xFFFFFF);
        ASSERT_EQ(init_B_coding(m.src[0], m.src[1], m.src[2], m.zero.data(), nullptr, macroblockArrays().mblockFMV,
                                m.fwd[0], m.fwd[1], m.fwd[2], m.zero.data(), nullptr, macroblockArrays().mblockBMV,
                                m.bwd[0], m.bwd[1], m.bwd[2], m.activity, nullptr, m.rec[0], m.rec[1], m.rec[2], st),
                  0);
        EXPECT_EQ(st->directions, kMbForward | kMbBackward);
        // Without joint fields the interpolated candidate uses the forward
        // and backward vectors.
        EXPECT_EQ(st->jointForwardVectors, st->firstVectors);
        EXPECT_EQ(st->jointBackwardVectors, st->secondVectors);
        predictBidir_mpeg1(st);
        EXPECT_EQ(mblockTypes(st)[0], c.type) << c.fwdValue << " " << c.bwdValue;
    }
}

TEST(MacroblockState, ArraysAndPictureSetUp) {
    ASSERT_EQ(init_IPB_Coding(1, 0, 0, 45, 36, 0), 0);
    const MacroblockArrays& a = macroblockArrays();
    EXPECT_EQ(a.coding->height, 1620);
    EXPECT_EQ(a.coding->width, 384);
    EXPECT_EQ(a.coding->data_storage_type, 2);
    EXPECT_NE(a.motionTypes, nullptr);
    MacroblockCodingState* st = getMacroblockCodingState();
    EXPECT_EQ(st->endMacroblock, 1620);
    EXPECT_EQ(st->interlaced, 1);
    Image dummy{};
    EXPECT_EQ(init_B_coding(&dummy, &dummy, &dummy, nullptr, nullptr, a.mblockFMV, &dummy, &dummy, &dummy, nullptr,
                            nullptr, a.mblockBMV, &dummy, &dummy, &dummy, &dummy, nullptr, &dummy, &dummy, &dummy, st),
              -11);
    std::vector<Vector> f = constantVectors(45, 36, true, 0, 0);
    ASSERT_EQ(init_B_coding(&dummy, &dummy, &dummy, nullptr, nullptr, a.mblockFMV, &dummy, &dummy, &dummy, f.data(),
                            nullptr, a.mblockBMV, &dummy, &dummy, &dummy, &dummy, nullptr, &dummy, &dummy, &dummy, st),
              0);
    // Backward only: the backward reference is the first one.
    EXPECT_EQ(st->directions, kMbBackward);
    EXPECT_EQ(st->forwardMotion, nullptr);
    EXPECT_EQ(st->backwardMotion, a.mblockBMV);
    EXPECT_EQ(st->firstVectors, f.data() + 1);
    EXPECT_EQ(mblockTypes(st)[1619], kMbBackward);
    freeIPBCoding();
    EXPECT_EQ(macroblockArrays().coding, nullptr);
}

namespace {
std::vector<std::vector<char>> skipsOf(const std::string& path) {
    std::string text;
    kvtest::runCommand("ffmpeg -nostdin -v debug -threads 1 -debug mb_type -r 30 -f mpegvideo -i '" + path +
                           "' -f null - 2>&1 | grep -A40 'type: P' | grep -E '^\\[mpeg' | grep -v 'New frame'",
                       &text);
    std::vector<std::vector<char>> rows;
    std::string line;
    for (char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        const size_t b = line.find("] ");
        if (b != std::string::npos) {
            std::vector<char> r;
            for (size_t i = b + 2; i < line.size(); i += 3) r.push_back(line[i]);
            rows.push_back(r);
        }
        line.clear();
    }
    return rows;
}
}  // namespace

// A P picture equal to its reference: MPEG-1 (one slice) skips all but the
// picture's first and last macroblock; MPEG-2 rows of two macroblocks skip
// none.
TEST(PictureWriters, NoSkipAtEitherEndOfASlice) {
    bindKernels(plainKernelSet());
    struct Case {
        int standard, w, h;
        const char* want;  // per macroblock, rows joined
    } cases[] = {
        {1, 64, 32, ">SSSSSS>"},
        {2, 32, 32, ">>>>"},
    };
    for (const Case& c : cases) {
        kvtest::TempDir dir;
        Yuv flat(c.w, c.h, 90);
        const std::vector<Vector> zero = constantVectors(c.w / 16, c.h / 16, false, 0, 0);
        Coder coder(c.standard, c.w, c.h, false, 0);
        ASSERT_EQ(coder.setUp(), 0);
        ASSERT_EQ(coder.code(1, 0, flat, nullptr, nullptr), 0);
        ASSERT_EQ(coder.code(2, 1, flat, &zero, nullptr), 0);
        // The first picture of a second copy pushes the P picture out of ffmpeg's debug print.
        std::vector<uint8_t> s = coder.withoutStuffing(coder.finish());
        std::vector<uint8_t> twice(s.begin(), s.end() - 4);
        twice.insert(twice.end(), s.begin(), s.end());
        vbuild::writeFile(dir.file("s.mpg"), twice);
        std::string got;
        for (const auto& r : skipsOf(dir.file("s.mpg")))
            for (char ch : r) got += ch;
        EXPECT_EQ(got.substr(0, std::strlen(c.want)), c.want) << c.standard;
        std::vector<vbuild::Frame> frames;
        std::string log;
        vbuild::writeFile(dir.file("one.mpg"), s);
        EXPECT_TRUE(vbuild::decodeFfmpeg(dir.file("one.mpg"), c.w, c.h, &frames, &log)) << log;
    }
}

// An MPEG-2 P picture whose vectors need f_code[0][1] = 6 stops with the
// MainLevel message; the fast writers bring the same vectors into the f_code 4
// range and the stream decodes as reconstructed.
TEST(PictureWriters, VectorRangesOfFullAndFastWriters) {
    bindKernels(plainKernelSet());
    kvtest::TempDir dir;
    auto frames = loadFootage("vtest.avi", 64, 176, 0, 2, dir.path());
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<Vector> far = constantVectors(4, 11, false, 2, 300);
    {
        // Flat pictures: every vector predicts perfectly, so none is dropped
        // for intra.
        const Yuv flat(64, 176, 90);
        Coder c(2, 64, 176, false, 0);
        ASSERT_EQ(c.setUp(), 0);
        ASSERT_EQ(c.code(1, 0, flat, nullptr, nullptr), 0);
        EXPECT_EQ(c.code(2, 1, flat, &far, nullptr), -11);
    }
    Coder c(2, 64, 176, false, VELA_LQ_FAST_QUANT);
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(c.code(1, 0, frames[0], nullptr, nullptr), 0);
    const std::vector<Vector> wide = constantVectors(4, 11, false, -200, 300);
    ASSERT_EQ(c.code(2, 1, frames[1], &wide, nullptr), 0);
    for (int i = 0; i < 44; ++i) {
        const MacroblockMotion& v = macroblockArrays().mblockFMV[i];
        EXPECT_GE(v.x1, -128);
        EXPECT_LE(v.x1, 127);
        EXPECT_GE(v.y1, -128);
        EXPECT_LE(v.y1, 127);
    }
    const std::vector<uint8_t> s = c.finish();
    vbuild::writeFile(dir.file("s.m2v"), s);
    vbuild::writeFile(dir.file("f.m2v"), c.withoutStuffing(s));
    std::vector<vbuild::Frame> ff, lm;
    std::string log;
    ASSERT_TRUE(vbuild::decodeFfmpeg(dir.file("f.m2v"), 64, 176, &ff, &log)) << log;
    ASSERT_TRUE(vbuild::decodeMpeg2dec(dir.file("s.m2v"), 64, 176, &lm, &log)) << log;
    ASSERT_EQ(ff.size(), 2u);
    ASSERT_EQ(lm.size(), 2u);
    Yuv a(64, 176), b(64, 176);
    a.y = ff[1].y, a.u = ff[1].u, a.v = ff[1].v;
    b.y = lm[1].y, b.u = lm[1].u, b.v = lm[1].v;
    EXPECT_GE(psnr(c.pictures()[1].recon, a), 50.0);
    EXPECT_GE(psnr(c.pictures()[1].recon, b), 50.0);
}
