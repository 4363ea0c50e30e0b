// The bit writer and the header writers: bit layout, page bookkeeping,
// capacity, and the header fields as ffmpeg reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "bits_util.h"
#include "frame/log.h"
#include "picture_builder.h"
#include "support/testutil.h"
#include "video/headers.h"

TEST(BitWriter, WordStoresAndAlignment) {
    vbits::Page p(64);
    ASSERT_EQ(p.initResult(), 0);
    EXPECT_EQ(p.page()->byte_count, 0);
    EXPECT_EQ(p.data()[0], 0) << "the data area is zero-filled on attach";
    ASSERT_EQ(putbits(0xABCDEF, 24), 0);
    ASSERT_EQ(putbits(0x5A, 8), 0);  // n equal to the free bits: the word goes out at once
    EXPECT_EQ(bitstreamBits(), 32u);
    EXPECT_EQ(std::memcmp(p.data(), "\xAB\xCD\xEF\x5A", 4), 0);
    ASSERT_EQ(putbits(0xDEADBEEF, 32), 0);  // a whole word on an empty accumulator
    EXPECT_EQ(std::memcmp(p.data() + 4, "\xDE\xAD\xBE\xEF", 4), 0);
    ASSERT_EQ(putbits(0x5, 3), 0);
    ASSERT_EQ(putbits(0x1FFFFFFF, 30), 0);  // spills into the next word
    EXPECT_EQ(bitstreamBits(), 97u);
    ASSERT_EQ(alignBitstream(), 0);
    EXPECT_EQ(bitstreamBits(), 104u);
    EXPECT_EQ(p.bitString(64, 40), "1010" + std::string(29, '1') + "0000000");
    setBitstreamVbvStart(1234);
    setBitstreamVbvEnd(-5);
    ASSERT_EQ(closeBitstream(), 0);
    EXPECT_EQ(p.page()->byte_count, 13);
    EXPECT_EQ(p.page()->vbv_start, 1234);
    EXPECT_EQ(p.page()->vbv_end, -5);
}

TEST(BitWriter, SevenBitsCloseAsOneByte) {
    vbits::Page p(16);
    putbits(0x7F, 7);
    ASSERT_EQ(closeBitstream(), 0);
    EXPECT_EQ(p.page()->byte_count, 1);
    EXPECT_EQ(p.data()[0], 0xFE);
}

TEST(BitWriter, AttachAndCloseErrors) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(closeBitstream(), -11);
    {
        vbits::Page small(11);
        EXPECT_EQ(small.initResult(), -11);
    }
    {
        vbits::Page p(64);
        vbits::Page second(64);
        EXPECT_EQ(second.initResult(), -11);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR in closeBitstream: There is currently no buffer attached."), std::string::npos);
    EXPECT_NE(out.find("ERROR in initBitstream: Buffer for MPEG video stream too small."), std::string::npos);
    EXPECT_NE(out.find("ERROR in initBitstream: There is already a bitstream buffer attached."), std::string::npos);
}

TEST(BitWriter, FullPageFailsInsteadOfWritingPastIt) {
    // 12 head bytes + 8 data bytes; the guard words behind must survive.
    std::vector<uint32_t> mem(8, 0xA5A5A5A5u);
    auto* page = reinterpret_cast<VideoStreamPage*>(mem.data());
    ASSERT_EQ(initBitstream(page, 20), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(putbits(0x11111111, 32), 0);
    EXPECT_EQ(putbits(0x22222222, 32), 0);
    EXPECT_EQ(putbits(0x3, 2), 0);  // still in the accumulator
    EXPECT_EQ(putbits(0x33333333, 32), -11);
    EXPECT_EQ(putbits(0x1, 1), -11);
    EXPECT_EQ(bitstreamStatus(), -11);
    EXPECT_EQ(closeBitstream(), -11);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("ERROR in putbits"), out.rfind("ERROR in putbits")) << "reported once: " << out;
    EXPECT_NE(out.find("ERROR in putbits"), std::string::npos);
    for (size_t i = 5; i < mem.size(); ++i) EXPECT_EQ(mem[i], 0xA5A5A5A5u) << i;
    EXPECT_EQ(page->byte_count, 8);
}

TEST(BitWriter, TakeBytesRestartsThePage) {
    vbits::Page p(64);
    putbits(0x123, 12);
    alignBitstream();
    int32_t length = 0;
    uint8_t* body = takeBitstreamBytes(&length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(body[0], 0x12);
    EXPECT_EQ(body[1], 0x30);
    std::free(body);
    EXPECT_EQ(bitstreamBits(), 0u);
    EXPECT_EQ(p.data()[0], 0);
    putbits(0xFF, 8);
    closeBitstream();
    EXPECT_EQ(p.page()->byte_count, 1);
    EXPECT_EQ(p.data()[0], 0xFF);
}

namespace {
SeqHeaderRecord sequence(bool mpeg2, SeqExtensionRecord* ext) {
    SeqHeaderRecord h{};
    h.horizontal_size = 352;
    h.vertical_size = 288;
    h.aspect_ratio_code = 8;
    h.frame_rate_code = 3;
    h.bit_rate = 1150000;
    h.vbv_buffer_size = 327680;
    h.constrained_parameters_flag = 1;
    if (mpeg2) {
        *ext = SeqExtensionRecord{1, 0x48, 1, 1, 0, 0, 0};
        h.extension = ext;
    }
    return h;
}
}  // namespace

TEST(Headers, SequenceHeaderSizesAndBitRate) {
    SeqExtensionRecord ext;
    struct Case {
        bool mpeg2, intra, nonIntra;
        int bitRate;
        uint32_t bytes, rateValue;
    } cases[] = {
        {false, false, false, 1150000, 12, 2875}, {false, false, false, 1150001, 12, 2876},
        {false, true, true, 1150000, 140, 2875},  {true, true, true, 1150000, 150, 2875},
        {true, false, true, 1150000, 86, 2875},   {true, false, false, 15000000, 22, 37500},
    };
    for (const Case& c : cases) {
        SeqHeaderRecord h = sequence(c.mpeg2, &ext);
        h.bit_rate = c.bitRate;
        h.load_intra_quantiser_matrix = c.intra;
        h.load_non_intra_quantiser_matrix = c.nonIntra;
        vbits::Page p;
        ASSERT_EQ(putSequenceHeader(h), 0);
        EXPECT_EQ(bitstreamBits(), c.bytes * 8);
        EXPECT_EQ(p.bitString(64, 18), std::string(18 - 12, '0').substr(0, 0) + [&] {
            std::string s;
            for (int i = 17; i >= 0; --i) s += ((c.rateValue >> i) & 1) ? '1' : '0';
            return s;
        }());
    }
}

TEST(Headers, GopHeaderIsEightBytes) {
    GopHeaderRecord g{1, 2, 3, 4, 1, 0, 1};
    vbits::Page p;
    ASSERT_EQ(putGopHeader(g), 0);
    EXPECT_EQ(bitstreamBits(), 64u);
    EXPECT_EQ(p.bitString(32, 32), "1" "00001" "000010" "1" "000011" "000100" "1" "0" "00000");
}

TEST(Headers, PictureUserData) {
    for (bool mpeg2 : {false, true}) {
        PicCodingExtRecord e{};
        e.extension_start_code_identifier = 8;
        e.picture_structure = 3;
        UserDataRecord u{};
        const uint8_t bytes[18] = {0x10, 0x0E, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80, 0x00,
                                   0x80, 0x80, 0x00, 0x80, 0x80, 0x11, 0x04, 0x80, 0x80};
        std::memcpy(u.data, bytes, 18);
        u.length = 18;
        PicHeaderRecord h{};
        h.picture_coding_type = 1;
        h.vbv_delay = 0xFFFF;
        h.extension = mpeg2 ? &e : nullptr;
        h.user_data = &u;
        vbits::Page p;
        ASSERT_EQ(putPictureHeader(h), 0);
        const uint32_t header = mpeg2 ? 8 + 9 : 8;
        EXPECT_EQ(bitstreamBits(), (header + 6 + 18) * 8);
        alignBitstream();  // writes the partial word through
        EXPECT_EQ(std::memcmp(p.data() + header, "\x00\x00\x00\x00\x01\xB2", 6), 0);
        EXPECT_EQ(std::memcmp(p.data() + header + 6, bytes, 18), 0);
    }
}

TEST(Headers, TimecodeStepping) {
    struct Case {
        int rate, drop;
        int before[4];
        int after[4];
    } cases[] = {
        {25, 0, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {25, 0, {0, 0, 0, 24}, {0, 0, 1, 0}},
        {25, 0, {0, 0, 59, 24}, {0, 1, 0, 0}},
        {25, 0, {0, 59, 59, 24}, {1, 0, 0, 0}},
        {25, 0, {23, 59, 59, 24}, {0, 0, 0, 0}},
        {30, 1, {0, 0, 59, 29}, {0, 1, 0, 2}},
        {30, 1, {0, 9, 59, 29}, {0, 10, 0, 0}},
        {30, 0, {0, 0, 59, 29}, {0, 1, 0, 0}},
        {30, 0, {23, 59, 59, 29}, {0, 0, 0, 0}},
        {30, 1, {0, 0, 58, 29}, {0, 0, 59, 0}},  // drop-frame skips only at a minute
    };
    for (const Case& c : cases) {
        GopHeaderRecord g{c.before[0], c.before[1], c.before[2], c.before[3], 0, 0, c.drop};
        advanceGopTimecode(&g, c.rate);
        EXPECT_EQ(g.hours, c.after[0]);
        EXPECT_EQ(g.minutes, c.after[1]);
        EXPECT_EQ(g.seconds, c.after[2]);
        EXPECT_EQ(g.pictures, c.after[3]);
    }
}

TEST(Headers, GopStepChargesAndLogs) {
    kvtest::TempDir dir;
    const std::string log = dir.file("run.log");
    openLog(log.c_str(), 0, 1);
    double fullness = 100000.0, bits = 0.0, time = 0.0;
    int counts[3] = {0, 0, 0};
    HeaderBitAccount a{&fullness, 3000000, &bits, &time, 2000000.0, counts};
    GopHeaderRecord g{0, 1, 2, 3, 0, 0, 0};
    vbits::Page p;
    ASSERT_EQ(putGopHeaderLogged(&g, 1, 4, 10, 1, 0, &a), 0);
    closeLog();
    EXPECT_EQ(g.closed_gop, 0) << "closed only for the header written";
    EXPECT_EQ(p.data()[7] & 0x40, 0x40);
    EXPECT_DOUBLE_EQ(fullness, 100000.0 - 64);
    EXPECT_DOUBLE_EQ(bits, 64.0);
    EXPECT_DOUBLE_EQ(time, 64.0 / 2000000.0);
    EXPECT_EQ(counts[1], 4);
    EXPECT_NE(kvtest::readWholeFile(log).find("--------- closed GOP (64 bits) ---------------- 00:01:02:03 ---------"),
              std::string::npos);
}

TEST(Headers, PelAspectRatios) {
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(0), -1.0);
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(1), 1.0);
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(8), 0.9157);
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(12), 1.0950);
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(14), 1.2015);
    EXPECT_DOUBLE_EQ(pelAspectRatioValue(15), 0.0);
}

// The header fields as ffmpeg's header trace reads them.
TEST(Headers, TraceHeadersShowTheFieldsMeant) {
    for (bool mpeg2 : {false, true}) {
        SCOPED_TRACE(mpeg2 ? "MPEG-2" : "MPEG-1");
        vbuild::Sequence s;
        s.mpeg2 = mpeg2;
        s.width = 64;
        s.height = 32;
        s.aspectRatioCode = mpeg2 ? 3 : 12;
        s.frameRateCode = 4;
        s.bitRate = 4000000;
        s.vbvBufferSize = 1835008;
        s.progressive = !mpeg2;
        s.intraDcPrecision = mpeg2 ? 2 : 0;
        s.alternateScan = mpeg2;
        s.framePredFrameDct = !mpeg2;
        s.loadNonIntra = true;
        for (int j = 0; j < 64; ++j) s.nonIntraMatrix[j] = static_cast<uint8_t>(16 + j);
        s.timecode[0] = 1;
        s.timecode[1] = 2;
        s.timecode[2] = 3;
        s.timecode[3] = 4;
        s.closedCaption = !mpeg2;
        vbuild::Picture i;
        i.type = 1;
        i.temporalReference = 0;
        for (int n = 0; n < 8; ++n) i.macroblocks.push_back(vbuild::intraDc(100 << s.intraDcPrecision, 128 << s.intraDcPrecision, 128 << s.intraDcPrecision));
        vbuild::Picture p;
        p.type = 2;
        p.temporalReference = 1;
        p.forwardFCode = 3;
        p.fCode[0][0] = 4;
        p.fCode[0][1] = 2;
        for (int n = 0; n < 8; ++n) {
            vbuild::Macroblock mb;
            mb.flags = kMbForward;
            p.macroblocks.push_back(mb);
        }
        const auto stream = vbuild::buildStream(s, {i, p});
        ASSERT_FALSE(stream.empty());
        kvtest::TempDir dir;
        const std::string path = dir.file("t.mpg");
        vbuild::writeFile(path, stream);
        const std::string trace = vbuild::traceHeaders(path);
        if (getenv("KV_DEBUG")) std::printf("%s", trace.c_str());
        auto has = [&](const std::string& name, long value) {
            // Lines look like "... <pos> <name> <bits> = <value>".
            size_t at = 0;
            while ((at = trace.find(" " + name + " ", at)) != std::string::npos) {
                const size_t eq = trace.find(" = ", at);
                const size_t end = trace.find('\n', at);
                if (eq != std::string::npos && eq < end && std::atol(trace.c_str() + eq + 3) == value) return true;
                at = end;
            }
            return false;
        };
        EXPECT_TRUE(has("horizontal_size_value", 64)) << trace;
        EXPECT_TRUE(has("vertical_size_value", 32));
        EXPECT_TRUE(has("aspect_ratio_information", mpeg2 ? 3 : 12));
        EXPECT_TRUE(has("frame_rate_code", 4));
        EXPECT_TRUE(has("bit_rate_value", 10000));
        EXPECT_TRUE(has("marker_bit", 1));
        EXPECT_TRUE(has("vbv_buffer_size_value", 112));
        EXPECT_TRUE(has("load_intra_quantiser_matrix", 0));
        EXPECT_TRUE(has("load_non_intra_quantiser_matrix", 1));
        // Unnamed array entries follow their header line, one value a line.
        auto valuesAfter = [&](const std::string& marker, int occurrence, int count) {
            std::vector<long> v;
            size_t at = 0;
            for (int k = 0; k <= occurrence && at != std::string::npos; ++k) {
                at = trace.find(marker, at);
                if (at != std::string::npos && k < occurrence) at += marker.size();
            }
            if (at == std::string::npos) return v;
            at = trace.find('\n', at);
            while (static_cast<int>(v.size()) < count && at != std::string::npos) {
                const size_t end = trace.find('\n', at + 1);
                const std::string line = trace.substr(at + 1, end - at - 1);
                const size_t eq = line.find(" = ");
                if (eq != std::string::npos) v.push_back(std::atol(line.c_str() + eq + 3));
                at = end;
            }
            return v;
        };
        EXPECT_EQ(valuesAfter("load_non_intra_quantiser_matrix", 0, 4), (std::vector<long>{16, 17, 24, 32}))
            << "the matrix goes out in zigzag order";
        // drop_frame 0, 1 h, 2 min, marker, 3 s, 4 pictures.
        EXPECT_TRUE(has("time_code", (1 << 19) | (2 << 13) | (1 << 12) | (3 << 6) | 4));
        EXPECT_TRUE(has("closed_gop", 1));
        EXPECT_TRUE(has("temporal_reference", 1));
        EXPECT_TRUE(has("picture_coding_type", 2));
        EXPECT_TRUE(has("vbv_delay", 65535));
        if (mpeg2) {
            EXPECT_TRUE(has("profile_and_level_indication", 0x48));
            EXPECT_TRUE(has("progressive_sequence", 0));
            EXPECT_TRUE(has("chroma_format", 1));
            EXPECT_TRUE(has("forward_f_code", 7));
            EXPECT_EQ(valuesAfter("Picture Coding Extension", 0, 4), (std::vector<long>{15, 15, 15, 15}));
            EXPECT_EQ(valuesAfter("Picture Coding Extension", 1, 4), (std::vector<long>{4, 2, 15, 15}));
            EXPECT_TRUE(has("intra_dc_precision", 2));
            EXPECT_TRUE(has("picture_structure", 3));
            EXPECT_TRUE(has("alternate_scan", 1));
            EXPECT_TRUE(has("frame_pred_frame_dct", 0));
            EXPECT_TRUE(has("chroma_420_type", 1));
            EXPECT_TRUE(has("progressive_frame", 0));
        } else {
            EXPECT_TRUE(has("constrained_parameters_flag", 0));
            EXPECT_TRUE(has("forward_f_code", 3));
            EXPECT_TRUE(has("full_pel_forward_vector", 0));
            EXPECT_TRUE(has("user_data_start_code", 0xB2));
        }
        std::string log;
        EXPECT_TRUE(vbuild::decodeFfmpeg(path, 64, 32, nullptr, &log)) << log;
    }
}
