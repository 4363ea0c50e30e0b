// Mode decision and per-picture set-up of the macroblock pass on hand-made
// pictures, and the writers' limits (vector ranges, slice ends) read back by
// the real decoders.
#include <gtest/gtest.h>

#include <cstring>

#include "kernels/kernels.h"
#include "picture_builder.h"
#include "picture_harness.h"
#include "support/testutil.h"
#include "video/bitwriter.h"
#include "video/coder_binding.h"
#include "video/mbstat.h"
#include "video/mbstate.h"
#include "video/predict.h"
#include "video/quant.h"

using namespace pictest;

namespace {

// One-macroblock pictures for the prediction routines.
struct OneMacroblock {
    Image* src[3];
    Image* fwd[3];
    Image* bwd[3];
    Image* rec[3];
    Image* activity;
    std::vector<Vector> zero;
    explicit OneMacroblock(bool interlacedMpeg2 = false) : zero(constantVectors(1, 1, interlacedMpeg2, 0, 0)) {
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
        EXPECT_EQ(init_IPB_Coding(interlacedMpeg2 ? 1 : 0, interlacedMpeg2 ? 0 : 1, 0, 1, 1, 0), 0);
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

// Field candidates of interlaced MPEG-2 with all vectors zero: the reference's
// even rows are 100, its odd rows 106 except sample (0, 1); the source is 100
// except that same sample. "Both fields from the top reference field" is then
// the best field mode, and its cost lies `gap` below the frame mode's.
struct FieldGapCase {
    int refSample, srcSample, gap;
};
int fieldGap(const FieldGapCase& c) {
    return 127 * 36 + (c.srcSample - c.refSample) * (c.srcSample - c.refSample) -
           (c.srcSample - 100) * (c.srcSample - 100);
}

TEST(ModeDecision, FieldModesOfBPicturesNeedMoreThan4096FieldModesOfPPicturesAnyGain) {
    bindKernels(plainKernelSet());
    struct Case {
        FieldGapCase g;
        bool bidirectional;
        int motionType;
    } cases[] = {
        {{102, 244, 4000}, true, kMotionFrame},
        {{102, 220, 4096}, true, kMotionFrame},
        {{105, 150, 4097}, true, kMotionField},
        {{102, 244, 4000}, false, kMotionField},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(fieldGap(c.g), c.g.gap);
        OneMacroblock m(true);
        for (Image* ref : {m.fwd[0], m.bwd[0]}) {
            uint8_t* r = imageBytes(ref);
            for (int row = 0; row < 16; ++row) std::memset(r + 16 * row, row % 2 ? 106 : 100, 16);
            r[16] = static_cast<uint8_t>(c.g.refSample);
        }
        std::memset(m.srcY(), 100, 256);
        m.srcY()[16] = static_cast<uint8_t>(c.g.srcSample);
        m.setActivity(0xFFFFFF);
        MacroblockCodingState* st = getMacroblockCodingState();
        const MacroblockArrays& a = macroblockArrays();
        if (c.bidirectional) {
            ASSERT_EQ(init_B_coding(m.src[0], m.src[1], m.src[2], m.zero.data(), nullptr, a.mblockFMV, m.fwd[0],
                                    m.fwd[1], m.fwd[2], m.zero.data(), nullptr, a.mblockBMV, m.bwd[0], m.bwd[1],
                                    m.bwd[2], m.activity, nullptr, m.rec[0], m.rec[1], m.rec[2], st),
                      0);
            predictBidir_mpeg2(st);
            EXPECT_EQ(mblockTypes(st)[0], kMbForward | kMbBackward);
        } else {
            init_P_coding(m.src[0], m.src[1], m.src[2], m.zero.data(), a.mblockFMV, m.fwd[0], m.fwd[1], m.fwd[2],
                          m.activity, nullptr, m.rec[0], m.rec[1], m.rec[2], st);
            predictSingle_mpeg2(st);
            EXPECT_EQ(mblockTypes(st)[0], kMbForward);
        }
        EXPECT_EQ(a.motionTypes[0].motion_type, c.motionType) << c.g.gap << (c.bidirectional ? " B" : " P");
        if (c.motionType == kMotionField) {
            // Both fields read the top reference field.
            EXPECT_EQ(a.mblockFMV[0].field_select1, 0);
            EXPECT_EQ(a.mblockFMV[0].field_select2, 0);
            EXPECT_EQ(a.motionTypes[0].vector_count, 2);
            EXPECT_EQ(imageBytes(m.rec[0])[16], 100);  // the field prediction is stored
        }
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

// The rate control writes into the stream page and steps the GOP time code;
// header bits go to the working status.
TEST(CoderBinding, RateWriterIsThePageWriterAndHeadersChargeTheStatus) {
    std::vector<uint32_t> page(64);
    ASSERT_EQ(initBitstream(reinterpret_cast<VideoStreamPage*>(page.data()), 256), 0);
    GopHeaderRecord gop{};
    gop.pictures = 24;
    bindVideoRateBitWriter(&gop, 25);
    const RateBitWriter* w = videoRateBitWriter();
    w->putbits(0x5, 3);
    EXPECT_EQ(w->totalBits(), 3u);
    w->alignBits();
    EXPECT_EQ(bitstreamBits(), 8u);
    w->advanceTimecode();
    EXPECT_EQ(gop.pictures, 0);
    EXPECT_EQ(gop.seconds, 1);
    EXPECT_EQ(closeBitstream(), 0);
    EXPECT_EQ(videoPageData(reinterpret_cast<VideoStreamPage*>(page.data()))[0], 0xA0);
    setRateBitWriter(nullptr);

    EncoderStatus* s = getEncoderStatus();
    s->vbvFullness = 1000.0;
    s->variableRate = 0;
    s->deliveryRate = 1150000.0;
    HeaderBitAccount a = headerBitAccount(s);
    EXPECT_EQ(a.vbv_fullness, &s->vbvFullness);
    EXPECT_EQ(a.gop_counts, s->gopCount);
    chargeHeaderBits(&a, 100, a.delivery_rate);
    EXPECT_EQ(s->vbvFullness, 900.0);
}

// MPEG-1 intra macroblocks whose table quantiser comes out below 4 take the
// smallest code from there up that keeps every level within 255: a
// block of black and white halves has a first horizontal coefficient that
// code 1 cannot code.
TEST(PictureWriters, Mpeg1SmallQuantisersKeepLevelsCodable) {
    bindKernels(plainKernelSet());
    kvtest::TempDir dir;
    Yuv board(64, 32, 128);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) board.y[static_cast<size_t>(y) * 64 + x] = (x & 4) ? 255 : 0;
    Coder c(1, 64, 32, false, 0, 8000000);
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(c.code(1, 0, board, nullptr, nullptr), 0);
    // The expected code from the transformed source blocks.
    MacroblockBlocks mb;
    Image y{1, 64, 32, board.y.data()};
    for (int n = 0; n < 8; ++n) {
        const int bx = 16 * (n % 4), by = 16 * (n / 4);
        for (int b = 0; b < 4; ++b) kernels().loadBlock(&y, &mb.b[b], bx + 8 * (b & 1), by + 8 * (b >> 1));
        std::memset(mb.b[4].v, 0, sizeof mb.b[4].v);
        std::memset(mb.b[5].v, 0, sizeof mb.b[5].v);
        for (int k = 0; k < 64; ++k) mb.b[4].v[k] = mb.b[5].v[k] = 128;
        kernels().fdctMacroblocks(&mb, 0, 1);
        const int want = minQuantIntra(&mb, 1);
        EXPECT_GT(want, 1);
        EXPECT_EQ(c.pictures()[0].quantisers[static_cast<size_t>(n)], want) << "macroblock " << n;
    }
    const std::vector<uint8_t> s = c.finish();
    vbuild::writeFile(dir.file("s.m1v"), c.withoutStuffing(s));
    std::vector<vbuild::Frame> ff;
    std::string log;
    ASSERT_TRUE(vbuild::decodeFfmpeg(dir.file("s.m1v"), 64, 32, &ff, &log)) << log;
    ASSERT_EQ(ff.size(), 1u);
    Yuv got(64, 32);
    got.y = ff[0].y, got.u = ff[0].u, got.v = ff[0].v;
    EXPECT_GE(psnr(c.pictures()[0].recon, got), 50.0);
}
