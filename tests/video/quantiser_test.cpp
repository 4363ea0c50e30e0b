// Quantiser matrices, the matrix file reader, the per-quantiser tables and
// the quantisers in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bits_util.h"
#include "frame/log.h"
#include "support/testutil.h"
#include "video/qmatrix.h"
#include "video/quant.h"
#include "video/scan.h"

namespace {

// Value-initialises the block, so a field not named here is zero. The standard is the one choice
// made by the caller; a test overrides other fields after the call and before it loads a matrix
// set.
EngineConfig defaults(int standard) {
    // The defaults of the configuration block for the fields used here.
    EngineConfig c{};
    c.mpeg_standard = standard;
    c.picture_width = 640;
    c.picture_height = 480;
    c.bitrate = 1150000;
    c.upper_bitrate = 0;
    c.frame_rate_code = 5;
    c.aspect_ratio_code = 12;
    c.vbv_buffer_size = 327680;
    c.vbv_buffer_low = 327679;
    c.vbv_buffer_high = 16384;
    c.vbv_buffer_target = 327679;
    c.vbv_buffer_start = 311295;
    c.intra_dc_precision = 8;
    c.progressive_sequence = 1;
    c.progressive_frame = 1;
    c.default_qmatrix = 1;
    return c;
}

// Builds one definition for the matrix file: the keyword on a line, then eight rows of eight
// numbers. The first entry is separate because the intra DC weight has its own rule. The values
// are plain ints, so a test can write 256 or -248, which no byte could hold.
std::string matrixText(const char* keyword, int first, int rest) {
    std::string s = std::string(keyword) + "\n";
    for (int i = 0; i < 64; ++i) s += std::to_string(i == 0 ? first : rest) + (i % 8 == 7 ? "\n" : " ");
    return s;
}

}  // namespace

// Matrices are read by row and column as row * 8 + column, so 7 * 8 + 0 is the first entry of the
// last row. The valid sets are 0 to 3, and the two calls at the end step just outside at either
// side.
TEST(QuantMatrices, BuiltInSets) {
    const uint8_t* i0 = get_intra_quantizer(0);
    ASSERT_NE(i0, nullptr);
    EXPECT_EQ(i0[0], 8);
    EXPECT_EQ(i0[1], 16);
    EXPECT_EQ(i0[63], 83);
    EXPECT_EQ(i0[7 * 8 + 0], 27);
    EXPECT_EQ(get_non_intra_quantizer(0)[37], 16);
    EXPECT_EQ(get_non_intra_quantizer(1)[0], 16);
    EXPECT_EQ(get_non_intra_quantizer(1)[63], 56);
    EXPECT_EQ(get_non_intra_quantizer(1)[1 * 8 + 4], 27);
    EXPECT_EQ(get_intra_quantizer(2)[0], 8);
    EXPECT_EQ(get_intra_quantizer(2)[5], 16);
    EXPECT_EQ(get_intra_quantizer(3)[7 * 8 + 7], 133);
    EXPECT_EQ(get_intra_quantizer(3)[2 * 8 + 3], 34);
    EXPECT_EQ(get_non_intra_quantizer(3)[0], 16);
    EXPECT_EQ(get_non_intra_quantizer(3)[4 * 8 + 4], 52);
    // Both lookups print their error to stdout and return null, so one capture spans the two calls
    // and the text is searched afterwards.
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_intra_quantizer(4), nullptr);
    EXPECT_EQ(get_non_intra_quantizer(-1), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR in get_intra_quantizer: Invalid intra qmatrix selection"), std::string::npos);
    EXPECT_NE(out.find("ERROR in get_non_intra_quantizer: Invalid non-intra qmatrix selection"), std::string::npos);
}

TEST(QuantMatrices, TablesFromAMatrix) {
    // The entries run from 8 to 71 without a repeat, so a table that read the wrong position would
    // give a different number.
    uint8_t m[64];
    for (int j = 0; j < 64; ++j) m[j] = static_cast<uint8_t>(j + 8);
    initIntraMatrixProducts(m);
    initNonIntraReciprocals(m);
    initIntraReciprocals(m);
    // A product is the matrix entry times twice the quantiser code: 8 x 2 = 16 for code 1, and 71
    // x 62 = 4402 for code 31 at the last entry.
    EXPECT_EQ(getIntraMatrixProducts(1)[0], 16);
    EXPECT_EQ(getIntraMatrixProducts(31)[63], 71 * 62);
    // The non-intra reciprocal is 2^24 divided by entry times twice the code, rounded down: entry
    // 8 is 16 and code 2 doubles to 4, so 16777216 / 64 = 262144.
    EXPECT_EQ(getNonIntraReciprocals(2)[8], (1 << 24) / (16 * 4));
    // The intra reciprocal adds half the divisor before dividing, so it rounds to nearest. Here
    // the divisor is 9 x 6 = 54, giving (27 + 16777216) / 54 = 310689.
    EXPECT_EQ(getIntraReciprocals(3)[1], (9 * 6 / 2 + (1 << 24)) / (9 * 6));
}

TEST(QuantMatrices, MatrixFileErrors) {
    const std::string intra = matrixText("INTRA", 8, 20);
    const std::string nonIntra = matrixText("NONINTRA", 16, 30);
    // Each case gives a file text, the expected return code and a piece of the error message; the
    // message is compared only when the code is not 0. The two padded texts mark the length limit:
    // 1022 characters load and 1023 are refused. The entry -248 is there because its low 8 bits
    // are 8, so a check made after narrowing to a byte would accept it.
    struct Case {
        std::string text;
        int rc;
        std::string message;
    } cases[] = {
        {"", -5, "Could not read quantizer matrix file"},
        {" \n\t\r\n", -5, "Missing definition of INTRA quantizer matrix in file"},
        {intra, -5, "Missing definition of NONINTRA quantizer matrix in file"},
        {nonIntra, -5, "Missing definition of INTRA quantizer matrix in file"},
        {intra + intra + nonIntra, -5, "Duplicate definition of INTRA quantizer matrix in file"},
        {intra + "INTRA_DEFAULT " + nonIntra, -5, "Duplicate definition of INTRA quantizer matrix in file"},
        {intra + nonIntra + "NONINTRA_DEFAULT", -5, "Duplicate definition of NONINTRA quantizer matrix in file"},
        {intra + "NONINTRA 1 2 3", -5, "while reading NONINTRA matrix."},
        {"INTRA 8 9", -5, "while reading INTRA matrix."},
        {matrixText("INTRA", 8, 256) + nonIntra, -5, "Value 2 of the INTRA matrix in the quantizer matrix file"},
        {matrixText("INTRA", 8, 256) + nonIntra, -5, "is 256 (entries must lie in 1..255)"},
        {matrixText("INTRA", 8, 30) + matrixText("NONINTRA", 16, -248), -5, "is -248 (entries must lie in 1..255)"},
        {matrixText("INTRA", 8, 99999999) + nonIntra, -5, "(entries must lie in 1..255)"},
        {intra + matrixText("NONINTRA", 255, 1), 0, ""},
        {matrixText("INTRA", 9, 20) + nonIntra, -5, "the intra DC weight must be 8"},
        {intra + matrixText("NONINTRA", 0, 30), -5, "is 0 (entries must lie in 1..255)"},
        {std::string(1023, ' '), -5, "(local buffer too small)"},
        {"INTRA_DEFAULT NONINTRA_DEFAULT" + std::string(1022 - 30, ' '), 0, ""},
        {"words NONINTRA_DEFAULT more words " + intra + " trailing", 0, ""},
    };
    for (const Case& c : cases) {
        kvtest::TempDir dir;
        const std::string path = dir.file("q.txt");
        kvtest::writeWholeFile(path, c.text);
        // The flags start at 9, which is neither of the values 0 and 1 that the reader stores.
        uint8_t a[64], b[64], la = 9, lb = 9;
        testing::internal::CaptureStdout();
        // The failure label is cut to 40 characters because some of the texts are over a thousand
        // long.
        EXPECT_EQ(readQMatrixFile(path.c_str(), a, &la, b, &lb), c.rc) << c.text.substr(0, 40);
        const std::string out = testing::internal::GetCapturedStdout();
        // A refused file must name the failing function, the reason and the path, so that a user
        // can find the bad entry from the console output alone.
        if (c.rc != 0) {
            EXPECT_NE(out.find("ERROR in loadQMatrix: "), std::string::npos) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find(path), std::string::npos) << out;
        }
    }
    uint8_t a[64], b[64], la = 9, lb = 9;
    testing::internal::CaptureStdout();
    // A file that cannot be opened returns the same -5 as a malformed one, so the message is what
    // tells the two apart.
    EXPECT_EQ(readQMatrixFile("/nonexistent/q.txt", a, &la, b, &lb), -5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not open quantizer matrix file \"/nonexistent/q.txt\"."),
              std::string::npos);
}

TEST(QuantMatrices, MatrixFileWithWordsAroundAndDefaults) {
    kvtest::TempDir dir;
    const std::string path = dir.file("q.txt");
    // The definitions may come in either order, with unrelated words and either kind of line
    // ending around them. Here the non-intra default precedes the intra matrix.
    kvtest::writeWholeFile(path, "# my matrix\nNONINTRA_DEFAULT then\r\n" + matrixText("INTRA", 8, 33) + "end");
    uint8_t a[64], b[64], la = 9, lb = 9;
    ASSERT_EQ(readQMatrixFile(path.c_str(), a, &la, b, &lb), 0);
    // Flag 1 means that the matrix came from the file, flag 0 that the built-in set 0 was copied
    // in, as the comparison of all 64 bytes below confirms.
    EXPECT_EQ(la, 1);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(a[0], 8);
    EXPECT_EQ(a[63], 33);
    EXPECT_EQ(std::memcmp(b, get_non_intra_quantizer(0), 64), 0);
    // Values beyond a byte are refused, never kept as their low 8 bits
    // (264 would pass as the DC weight 8) and the matrices stay untouched.
    kvtest::writeWholeFile(path, matrixText("INTRA", 264, 300) + "NONINTRA_DEFAULT");
    // This is 33 from the first load, while the refused text has 300 in that place, so even a
    // partial write of the new matrix would show.
    const uint8_t before = a[1];
    testing::internal::CaptureStdout();
    EXPECT_EQ(readQMatrixFile(path.c_str(), a, &la, b, &lb), -5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Value 1 of the INTRA matrix in the quantizer matrix file \"" +
                                                          path + "\" is 264"),
              std::string::npos);
    EXPECT_EQ(a[1], before);
}

// Loads three sequences in a row through one binding: the built-in set, a matrix file, then no
// name. Each load writes a sequence header, charges its bits to the account and adds a block to
// the log.
TEST(QuantMatrices, LoadQMatrixWritesChargesAndLogs) {
    kvtest::TempDir dir;
    EngineConfig cfg = defaults(1);
    cfg.default_qmatrix = 0;
    // The picture size, aspect ratio code and frame rate code differ from those in the
    // configuration, so the log lines checked below show that they are taken from this record.
    SeqHeaderRecord h{};
    h.horizontal_size = 352;
    h.vertical_size = 288;
    h.aspect_ratio_code = 8;
    h.frame_rate_code = 3;
    h.bit_rate = 1150000;
    h.vbv_buffer_size = 327680;
    // The binding comes before the first load because loadQMatrix takes neither the configuration
    // nor the header record as an argument.
    bindQMatrixSequence(&cfg, &h);
    double fullness = 311295.0;
    // The account holds a pointer to the fullness, so the charges appear in the local variable.
    // The pointers for the bit and time totals are null here, and the charge must still work
    // without them.
    HeaderBitAccount a{&fullness, 0, nullptr, nullptr, 1150000.0, nullptr};
    const std::string log = dir.file("run.log");
    openLog(log.c_str(), 0, 1);
    vbits::Page p;
    ASSERT_EQ(loadQMatrix(0, &a, "*"), 0);
    // A header without matrices is 12 bytes, hence 96 bits.
    EXPECT_DOUBLE_EQ(fullness, 311295.0 - 96);
    // A later sequence with a matrix file, then one without a name.
    const std::string qf = dir.file("m.txt");
    kvtest::writeWholeFile(qf, matrixText("INTRA", 8, 20) + "NONINTRA_DEFAULT");
    ASSERT_EQ(loadQMatrix(0, &a, qf.c_str()), 0);
    // Entry 5 is 20 and code 2 doubles to 4, so the product table now follows the file rather than
    // the built-in set.
    EXPECT_EQ(getIntraMatrixProducts(2)[5], 20 * 4);
    ASSERT_EQ(loadQMatrix(0, &a, ""), 0);
    EXPECT_EQ(getIntraMatrixProducts(2)[5], 20 * 4) << "no name keeps the tables";
    // The third header still carries the 64-byte intra matrix, so it costs 96 + 512 bits like the
    // second. The total charge is 96 + 2 x 608 = 1312 bits.
    EXPECT_DOUBLE_EQ(fullness, 311295.0 - 96 - 2 * (96 + 512));
    // The log is closed before it is read back, so that its text is complete on disk.
    closeLog();
    const std::string text = kvtest::readWholeFile(log);
    EXPECT_NE(text.find("==================== Sequence Header (96 bits) ===================="), std::string::npos);
    EXPECT_NE(text.find("Picture size:           352 columns x 288 lines"), std::string::npos);
    EXPECT_NE(text.find("Pel aspect ratio:       0.9157\r\n                        (CCIR 601, 625 lines)"),
              std::string::npos);
    EXPECT_NE(text.find("Picture rate:           25.000 pic/s"), std::string::npos);
    EXPECT_NE(text.find("Bitrate:                 1150000 bps"), std::string::npos);
    EXPECT_NE(text.find("VBV start:                311295 bits"), std::string::npos);
    EXPECT_NE(text.find("Intra QMatrix:          default\r\nNon_Intra QMatrix:      default"), std::string::npos);
    EXPECT_NE(text.find("Intra QMatrix:          non-default\r\n   8  20  20  20  20  20  20  20\r\n"),
              std::string::npos);
    // The third sequence had no matrix of its own to load, so its intra matrix is logged as
    // continued instead of being printed again.
    EXPECT_NE(text.find("Intra QMatrix:          non-default (continued)\r\nNon_Intra QMatrix:      default"),
              std::string::npos);
    // The header carried the loaded intra matrix: 12 + 64 bytes.
    closeBitstream();
    // The three headers take 12, 76 and 76 bytes, 164 in all, which is the same 1312 bits that
    // were charged to the fullness.
    EXPECT_EQ(p.page()->byte_count, 12 + 76 + 76);
}

// An upper bitrate other than 0 beside a mean bitrate makes this a variable rate sequence, so the
// log must show both rates and the account must also collect bits and time.
TEST(QuantMatrices, Mpeg2VariableRateSequenceLog) {
    kvtest::TempDir dir;
    EngineConfig cfg = defaults(2);
    cfg.upper_bitrate = 6000000;
    cfg.bitrate = 4000000;
    // Neither matrix of set 3 is a default one, so the header has to carry both, 128 bytes
    // together.
    cfg.default_qmatrix = 3;
    // The progressive flag in this record is 0 while the configuration has 1, and the log check
    // below expects 0. The value 0x48 is the one logged as Main Profile @ Main Level.
    SeqExtensionRecord e{1, 0x48, 0, 1, 0, 0, 0};
    SeqHeaderRecord h{};
    h.horizontal_size = 720;
    h.vertical_size = 576;
    h.aspect_ratio_code = 1;
    h.frame_rate_code = 3;
    h.bit_rate = 6000000;
    h.vbv_buffer_size = 1835008;
    h.extension = &e;
    bindQMatrixSequence(&cfg, &h);
    double fullness = 1000000.0, bits = 0.0, time = 0.0;
    // All three running values are passed by pointer: the header lowers the fullness and raises
    // the bit and time totals.
    HeaderBitAccount a{&fullness, 6000000, &bits, &time, 6000000.0, nullptr};
    const std::string log = dir.file("run.log");
    openLog(log.c_str(), 0, 1);
    vbits::Page p;
    ASSERT_EQ(loadQMatrix(0, &a, "*"), 0);
    closeLog();
    // Twelve header bytes, two matrices of 64 bytes and ten bytes of extension make 150 bytes, or
    // 1200 bits. At 6000000 bits per second that adds 0.0002 seconds.
    const double headerBits = (12 + 128 + 10) * 8;
    EXPECT_DOUBLE_EQ(fullness, 1000000.0 - headerBits);
    EXPECT_DOUBLE_EQ(bits, headerBits);
    EXPECT_DOUBLE_EQ(time, headerBits / 6000000.0);
    const std::string text = kvtest::readWholeFile(log);
    for (const char* line : {"Sample aspect ratio:    1.0 (Square Sample)", "upperBitrate:            6000000 bps",
                             "meanBitrate:             4000000 bps", "Profile @ Level:        Main Profile @ Main Level",
                             "Progressive flag:       0", "Chroma format:          1",
                             "Non_Intra QMatrix:      non-default\r\n  16  18  20  22  26  31  37  44"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// A refusal must come before the first header bit is written, otherwise the stream would hold part
// of a sequence that was never accepted. The account is null, which loadQMatrix accepts.
TEST(QuantMatrices, LoadQMatrixRefusesAFaultyFileAndABadSet) {
    EngineConfig cfg = defaults(2);
    SeqHeaderRecord h{};
    bindQMatrixSequence(&cfg, &h);
    vbits::Page p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadQMatrix(0, nullptr, "/nonexistent/matrix"), -5);
    // The set is changed after the binding and without binding again, so loadQMatrix has to read
    // the caller's configuration at the time of the call.
    cfg.default_qmatrix = 7;
    EXPECT_EQ(loadQMatrix(0, nullptr, "*"), -11);
    // The error text is fetched only to end the capture and keep it off the console.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bitstreamBits(), 0u) << "no header for a refused sequence";
}

// The first argument 1 selects the fast mode, which takes its own flat pair whatever set the
// configuration names.
TEST(QuantMatrices, FastModeUsesTheFlatPair) {
    EngineConfig cfg = defaults(1);
    SeqHeaderRecord h{};
    h.horizontal_size = 352;
    h.vertical_size = 240;
    bindQMatrixSequence(&cfg, &h);
    // The step tables are kept for the run once they exist, so those of an earlier test are freed
    // first and this load has to build them.
    freeDequantizerSteps();
    vbits::Page p;
    ASSERT_EQ(loadQMatrix(1, nullptr, "*"), 0);
    EXPECT_EQ(h.load_intra_quantiser_matrix, 1);
    // The flat non-intra matrix is the default that a decoder assumes, so it is not sent. Only the
    // intra matrix adds its 64 bytes to the 12 of the header.
    EXPECT_EQ(h.load_non_intra_quantiser_matrix, 0);
    EXPECT_EQ(h.intra_quantiser_matrix[0], 8);
    EXPECT_EQ(h.intra_quantiser_matrix[9], 16);
    EXPECT_EQ(bitstreamBits(), (12u + 64u) * 8u);
    // The scaled matrix holds 16 times the entry: 16 x 16 = 256.
    EXPECT_EQ(getScaledIntraMatrix()[1], 256);
    const int16_t* steps = getDequantizerSteps(3);
    ASSERT_NE(steps, nullptr);
    ASSERT_EQ(loadQMatrix(1, nullptr, ""), 0);
    // The pointer is compared, not the contents: a second load must not rebuild the tables, or a
    // pointer fetched earlier would no longer be the current one.
    EXPECT_EQ(getDequantizerSteps(3), steps) << "built once per run";
    freeDequantizerSteps();
    EXPECT_EQ(getDequantizerSteps(3), nullptr);
}

// Quantisation ---------------------------------------------------------

namespace {
// Installs the flat pair, with 16 everywhere except for the intra DC weight of 8, in every table
// the tests below use. The tables are global and outlive a test, so each test has to install its
// own pair first. With W 16 a level is simply v / (2 x code), which keeps the expected numbers
// easy to work out.
void flatTables() {
    initIntraMatrixProducts(get_intra_quantizer(2));
    initIntraReciprocals(get_intra_quantizer(2));
    initNonIntraMatrixProducts(get_non_intra_quantizer(0));
    initNonIntraReciprocals(get_non_intra_quantizer(0));
    initMpeg1FastMatrices(get_intra_quantizer(2), get_non_intra_quantizer(0));
}
}  // namespace

TEST(Quantiser, IntraDcAndLevelLimits) {
    flatTables();
    struct Case {
        // The DC is divided by 8, 4, 2 or 1 for precision 0 to 3 and rounded. At precision 0, 1020
        // / 8 = 127.5 becomes 128, and 4 / 8 becomes 1. 2047 / 8 would round to 256, but the level
        // stops at 255. The value -5 gives 0.
        int precision, dc, level;
    } cases[] = {{0, 1020, 128}, {2, 1020, 510}, {0, 2047, 255}, {3, 2047, 2047}, {0, 3, 0}, {0, 4, 1}, {0, -5, 0}};
    for (const Case& c : cases) {
        initForwardQuantizer(getScanTable(0), c.precision, 64);
        // With the predictor at 0, the level of the first block is the quantised DC itself and not
        // a difference.
        resetForwardDcPredictors(0);
        MacroblockBlocks mb{};
        mb.b[0].v[0] = static_cast<int16_t>(c.dc);
        RunLevelBlock out[6];
        quantIntraMpeg2(&mb, 5, out);
        EXPECT_EQ(out[0].level[0], c.level) << c.precision << " " << c.dc;
        // Block 1 has a DC of 0, so its level is 0 minus the predictor left by block 0.
        EXPECT_EQ(out[1].level[0], 0 - c.level) << "the luma predictor carries to the next block";
    }
    // AC: an MPEG-1 level of 300 is coded as 255; MPEG-2 keeps it (to 2047).
    initForwardQuantizer(getScanTable(0), 0, 64);
    MacroblockBlocks mb{};
    mb.b[0].v[1] = 600;  // W 16, code 1: level = 16 v / (W qs) = v / 2 = 300
    mb.b[0].v[8] = -600;
    RunLevelBlock out[6];
    const MacroblockBlocks before = mb;
    quantIntraMpeg1(&mb, 1, out);
    // An intra count includes the DC at index 0. The two AC levels follow, because positions 1 and
    // 8 are the next two of the zigzag scan.
    EXPECT_EQ(out[0].count, 3);
    EXPECT_EQ(out[0].level[1], 255);
    EXPECT_EQ(out[0].level[2], -255);
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(mb.b[b].v[i], before.b[b].v[i]) << "the blocks stay as they are, for a second pass";
    // At code 1 this would be level 16383, so it reaches the MPEG-2 limit.
    mb.b[0].v[1] = 32767;
    quantIntraMpeg2(&mb, 1, out);
    EXPECT_EQ(out[0].level[1], 2047);
}

TEST(Quantiser, CoefficientLimitAndRuns) {
    flatTables();
    // A limit of 10 codes scan positions 0 to 9, so the coefficient at position 9 is the last one
    // that can appear.
    initForwardQuantizer(getScanTable(0), 0, 10);
    MacroblockBlocks mb{};
    const int* zz = getScanTable(0);
    mb.b[2].v[zz[3]] = 100;
    mb.b[2].v[zz[9]] = -100;
    mb.b[2].v[zz[10]] = 100;  // beyond the limit
    RunLevelBlock out[6];
    quantIntraMpeg1(&mb, 2, out);
    ASSERT_EQ(out[2].count, 3);
    // A run counts the zeros since the previous level: positions 1 and 2 before the first AC
    // level, then 4 to 8 before the second.
    EXPECT_EQ(out[2].run[1], 2);
    EXPECT_EQ(out[2].run[2], 5);
    EXPECT_LT(out[2].level[2], 0);
    // The limit is adjusted by a difference and stays between 0 and the value given to
    // initForwardQuantizer: 10 - 20 stops at 0, and 0 + 100 stops at 10.
    adjustCoefficientLimit(-20);
    EXPECT_EQ(currentCoefficientLimit(), 0);
    adjustCoefficientLimit(100);
    EXPECT_EQ(currentCoefficientLimit(), 10);
    // Non-intra: pattern bits, block 0 highest.
    initForwardQuantizer(getScanTable(0), 0, 64);
    MacroblockBlocks nb{};
    nb.b[0].v[0] = 200;
    nb.b[5].v[63] = -200;
    // 0x21 is 100001 in binary: bit 5 stands for block 0 and bit 0 for block 5.
    EXPECT_EQ(quantNonIntraMpeg2(&nb, 4, out), 0x21);
    // Non-intra levels start at index 0, as there is no separate DC entry, so the run covers all
    // 63 positions before the last.
    EXPECT_EQ(out[5].run[0], 63);
}

// Runs and levels in scan order below the coefficient limit, whatever the
// scan and however it changes between passes: every block of random sparse
// macroblocks against a walk over every scan position.
TEST(Quantiser, LevelsFollowTheScanAndTheLimit) {
    initIntraMatrixProducts(get_intra_quantizer(0));
    initIntraReciprocals(get_intra_quantizer(0));
    initNonIntraMatrixProducts(get_non_intra_quantizer(1));
    initNonIntraReciprocals(get_non_intra_quantizer(1));
    // The limits include the extremes: 0 leaves nothing to code, and 1 leaves an intra block with
    // just its DC.
    struct Case {
        int scan, limit;
        bool intra;
    };
    const Case cases[] = {{0, 64, false}, {1, 64, false}, {1, 10, true}, {0, 1, true},
                          {0, 0, false},  {1, 63, false}, {0, 33, true}, {1, 64, true}};
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        const int* scan = getScanTable(c.scan);
        initForwardQuantizer(scan, 0, c.limit);
        for (int it = 0; it < 200; ++it) {
            const int q = 1 + it % 31;
            MacroblockBlocks mb{};
            for (int b = 0; b < 6; ++b) {
                // Every third macroblock may get up to 64 values in a block and the others at most
                // 6, so both crowded and nearly empty blocks occur. A position may be drawn twice,
                // in which case the later value stays.
                const int n = std::uniform_int_distribution<int>(0, it % 3 == 0 ? 64 : 6)(rng);
                for (int k = 0; k < n; ++k) {
                    const int j = std::uniform_int_distribution<int>(0, 63)(rng);
                    mb.b[b].v[j] = static_cast<int16_t>(std::uniform_int_distribution<int>(-2000, 2000)(rng));
                }
                if (c.intra) mb.b[b].v[0] = 1000;
            }
            // The expected levels are worked out from this copy, so they do not depend on what the
            // quantiser does to its input.
            const MacroblockBlocks source = mb;
            RunLevelBlock out[6];
            int cbp = 0;
            if (c.intra) quantIntraMpeg2(&mb, q, out);
            else cbp = quantNonIntraMpeg2(&mb, q, out);
            const int32_t* recip = c.intra ? getIntraReciprocals(q) : getNonIntraReciprocals(q);
            // Entry 0 of an intra block is the DC, which this test does not compare, so the walk
            // and the comparison start one later.
            const int first = c.intra ? 1 : 0;
            for (int b = 0; b < 6; ++b) {
                std::vector<std::pair<int, int>> want;
                int zeros = 0;
                for (int i = first; i < c.limit; ++i) {
                    const int v = source.b[b].v[scan[i]];
                    // The reciprocal is 2^24 / (2 x code x W), so shifting by 20 leaves 16 |v| /
                    // (2 x code x W), rounded down. For v = 100, W = 16 and code 2 this is 100 x
                    // 262144 >> 20 = 25. The sign is put back afterwards, so both signs round
                    // towards zero.
                    const int m = std::min(2047, static_cast<int>((int64_t{v < 0 ? -v : v} * recip[scan[i]]) >> 20));
                    if (m == 0) {
                        ++zeros;
                        continue;
                    }
                    want.emplace_back(zeros, v < 0 ? -m : m);
                    zeros = 0;
                }
                // Zeros after the last level add no entry, so the count shows whether the
                // quantiser stopped in the right place.
                ASSERT_EQ(out[b].count, static_cast<int>(want.size()) + first) << c.scan << "/" << c.limit << " " << it;
                for (size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(out[b].run[k + first], want[k].first) << "block " << b << " level " << k;
                    EXPECT_EQ(out[b].level[k + first], want[k].second) << "block " << b << " level " << k;
                }
                if (!c.intra) {
                    // A pattern bit is set exactly when the block has at least one level.
                    EXPECT_EQ((cbp >> (5 - b)) & 1, want.empty() ? 0 : 1);
                }
            }
        }
    }
}

TEST(Quantiser, InverseQuantisationRules) {
    flatTables();
    initInverseQuantizer(getScanTable(0), 0);
    // MPEG-2 non-intra: one level 1 at scan position 0, W 16, code 2:
    // F = (3 x 16 x 4) / 32 = 6; the sum is even, so F[63] becomes 1.
    RunLevelBlock in[6] = {};
    in[0].count = 1;
    in[0].level[0] = 1;
    MacroblockBlocks mb{};
    dequantNonIntraMpeg2(in, 2, &mb);
    EXPECT_EQ(mb.b[0].v[0], 6);
    EXPECT_EQ(mb.b[0].v[63], 1);
    for (int b = 1; b < 6; ++b)
        for (int i = 0; i < 64; ++i) EXPECT_EQ(mb.b[b].v[i], 0) << "empty blocks stay zero";
    // MPEG-1 non-intra: the same level gives 6, oddified to 5.
    MacroblockBlocks m1{};
    dequantNonIntraMpeg1(in, 2, &m1);
    // MPEG-1 moves an even value one step towards zero in each coefficient and leaves position 63
    // alone, whereas MPEG-2 corrects the block as a whole through F[63].
    EXPECT_EQ(m1.b[0].v[0], 5);
    EXPECT_EQ(m1.b[0].v[63], 0);
    // Intra MPEG-1: AC l W qs / 16 oddified, saturation; DC predictor x 8.
    RunLevelBlock ii[6] = {};
    for (auto& b : ii) b.count = 1;
    ii[0].level[0] = 10;  // predictor 128 -> 138
    ii[0].count = 3;
    ii[0].run[1] = 0;
    ii[0].level[1] = 3;  // 3 x 16 x 4 / 16 = 12 -> 11
    // From position 1, a run of 1 skips position 2 and puts the level at scan position 3.
    ii[0].run[2] = 1;
    ii[0].level[2] = -255;  // -255 x 16 x 62 / 16 -> -2048
    MacroblockBlocks im{};
    initInverseQuantizer(getScanTable(0), 0);
    dequantIntraMpeg1(ii, 2, &im);
    EXPECT_EQ(im.b[0].v[0], 138 * 8);
    EXPECT_EQ(im.b[0].v[1], 11);
    MacroblockBlocks im31{};
    // Starts the luma predictor at 128 again. Going on from the 138 of the previous pass, the
    // first block would come out as 148 x 8.
    initInverseQuantizer(getScanTable(0), 0);
    dequantIntraMpeg1(ii, 31, &im31);
    EXPECT_EQ(im31.b[0].v[getScanTable(0)[3]], -2048);
    EXPECT_EQ(im31.b[1].v[0], 138 * 8) << "blocks 1 to 3 share the luma predictor";
    // Intra MPEG-2 with 10-bit DC: multiplier 2 and mismatch control.
    RunLevelBlock dc[6] = {};
    for (auto& b : dc) b.count = 1;
    dc[0].level[0] = 1;
    initInverseQuantizer(getScanTable(0), 2);
    // Must follow initInverseQuantizer, which sets the predictor itself. From 512, the level 1
    // gives 513.
    resetInverseDcPredictors(512);
    MacroblockBlocks dm{};
    dequantIntraMpeg2(dc, 2, &dm);
    EXPECT_EQ(dm.b[0].v[0], 513 * 2);
    // The DC takes part in the sum: 513 x 2 = 1026 is even, so F[63] changes from 0 to 1.
    EXPECT_EQ(dm.b[0].v[63], 1);
}

// The four inverse quantisers against the decoder's rules written out
// directly, with a sloped pair of matrices, every code and levels from 1 up
// to beyond saturation of both signs (products on both sides of each
// power of two, even and odd, up to the largest level either standard has).
TEST(Quantiser, InverseQuantisersFollowTheDecoderRulesOverTheLevelRange) {
    // One matrix rises from 8 to 198 and the other falls from 255 to 129. All values fit a byte,
    // and a mix-up of matrices or positions changes the products.
    uint8_t intra[64], nonIntra[64];
    for (int j = 0; j < 64; ++j) {
        intra[j] = static_cast<uint8_t>(j == 0 ? 8 : 9 + 3 * j);
        nonIntra[j] = static_cast<uint8_t>(255 - 2 * j);
    }
    initIntraMatrixProducts(intra);
    initNonIntraMatrixProducts(nonIntra);
    auto sat = [](int v) { return std::clamp(v, -2048, 2047); };
    // Moves an even value other than 0 one step towards zero: 12 becomes 11, -12 becomes -11, and
    // 0 and odd values stay.
    auto odd = [](int v) { return (v & 1) == 0 && v != 0 ? v - (v > 0 ? 1 : -1) : v; };
    uint32_t seed = 7;
    auto rnd = [&](int lo, int hi) {
        // The unsigned arithmetic wraps by definition, so the sequence is the same on every
        // platform. The lowest 8 bits, which vary least in such a generator, are dropped.
        seed = seed * 1103515245u + 12345u;
        return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
    };
    for (int code = 1; code <= 31; ++code) {
        for (int trial = 0; trial < 40; ++trial) {
            const bool mpeg2 = trial % 2 == 0;
            RunLevelBlock in[6];
            for (RunLevelBlock& r : in) {
                r.count = rnd(1, 64);
                for (int k = 0; k < r.count; ++k) {
                    // About one level in four skips a position, so a long list can run past
                    // position 63. The last level has run 0.
                    r.run[k] = k < r.count - 1 && rnd(0, 3) == 0 ? 1 : 0;
                    const int most = mpeg2 ? 2047 : 255;
                    // A third of the levels lie between 1 and 4, where rounding matters most; the
                    // rest spread up to the limit of the standard. No level is 0.
                    const int m = rnd(0, 2) == 0 ? rnd(1, 4) : rnd(1, most);
                    r.level[k] = rnd(0, 1) ? m : -m;
                }
            }
            for (bool isIntra : {true, false}) {
                initInverseQuantizer(getScanTable(0), 0);
                resetInverseDcPredictors(0);
                MacroblockBlocks got{};
                if (isIntra) mpeg2 ? dequantIntraMpeg2(in, code, &got) : dequantIntraMpeg1(in, code, &got);
                else mpeg2 ? dequantNonIntraMpeg2(in, code, &got) : dequantNonIntraMpeg1(in, code, &got);
                const int* scan = getScanTable(0);
                for (int b = 0; b < 6; ++b) {
                    int want[64] = {};
                    int sum = 0;
                    // The intra DC already occupies position 0. Non-intra starts one before it, so
                    // that a first run of 0 lands on position 0.
                    int pos = isIntra ? 0 : -1;
                    for (int k = isIntra ? 1 : 0; k < in[b].count; ++k) {
                        pos += in[b].run[k] + 1;
                        // Levels beyond the last position are ignored, and the inverse quantisers
                        // are held to the same rule.
                        if (pos > 63) break;
                        const int j = scan[pos], l = in[b].level[k];
                        const int w = 2 * code * (isIntra ? intra[j] : nonIntra[j]);
                        // Both forms round towards zero. With w = 64, an intra level of 3 gives 3
                        // x 64 / 16 = 12, and a non-intra level of -2 gives -(5 x 64 / 32) = -10.
                        int v;
                        if (isIntra) v = l * w / 16;
                        else v = (l > 0 ? 1 : -1) * (((2 * std::abs(l) + 1) * w) / 32);
                        // The value is made odd before it is limited, so -2048 can remain as an
                        // even result in MPEG-1.
                        v = mpeg2 ? sat(v) : sat(odd(v));
                        want[j] = v;
                        sum += v;
                    }
                    for (int j = isIntra ? 1 : 0; j < 64; ++j) {
                        if (mpeg2 && j == 63) continue;  // mismatch control, checked below
                        ASSERT_EQ(got.b[b].v[j], want[j]) << "code " << code << " trial " << trial << " intra "
                                                          << isIntra << " block " << b << " j " << j;
                    }
                    if (mpeg2 && !isIntra) {
                        // An even sum flips the lowest bit of F[63]: 6 becomes 7, 7 becomes 6 and
                        // -3 becomes -4. It is checked for non-intra blocks because the sum kept
                        // here leaves out the intra DC.
                        const int last = (sum & 1) == 0 ? (want[63] & 1 ? want[63] - 1 : want[63] + 1) : want[63];
                        ASSERT_EQ(got.b[b].v[63], last) << "code " << code << " trial " << trial << " block " << b;
                    }
                }
            }
        }
    }
}

TEST(Quantiser, SmallestMpeg1Quantiser) {
    flatTables();
    MacroblockBlocks mb{};
    // |v| >= 16 x W x 2 x c needs a larger code: W 16 at position 5.
    mb.b[3].v[5] = 16 * 16 * 2 * 2;  // refuses 2, takes 3
    EXPECT_EQ(minQuantIntra(&mb, 1), 3);
    // The second argument is a lower bound: the result is never below it, even where a smaller
    // code would do.
    EXPECT_EQ(minQuantIntra(&mb, 4), 4);
    mb.b[3].v[0] = 30000;  // the intra DC does not count
    EXPECT_EQ(minQuantIntra(&mb, 1), 3);
    // Without a DC exemption, 30000 would need 30000 / 512 + 1 = 59, which is cut to the largest
    // code, 31.
    EXPECT_EQ(minQuantNonIntra(&mb, 1), 31);
    // Whatever the code found, the MPEG-1 quantiser then stays within 255.
    mb.b[3].v[0] = 0;
    initForwardQuantizer(getScanTable(0), 0, 64);
    RunLevelBlock out[6];
    MacroblockBlocks copy = mb;
    quantIntraMpeg1(&copy, 3, out);
    // At code 3 the coefficient 1024 becomes 16 x 1024 / (16 x 6) = 170.
    EXPECT_LE(out[3].level[1], 255);
}

// The smallest code is the largest of the start and each coefficient's own
// need, floor(|v| / (32 W)) + 1, at most 31; checked on random blocks with
// a sloped matrix, coefficients on and beside the step edges, and -32768.
TEST(Quantiser, SmallestMpeg1QuantiserOverRandomBlocks) {
    uint8_t intra[64], nonIntra[64];
    for (int j = 0; j < 64; ++j) {
        intra[j] = static_cast<uint8_t>(8 + j);
        nonIntra[j] = static_cast<uint8_t>(255 - 3 * j);
    }
    // The search for the smallest code uses these scaled matrices and the quantisers use the
    // reciprocals, so both have to come from the same pair.
    initMpeg1FastMatrices(intra, nonIntra);
    initIntraReciprocals(intra);
    initNonIntraReciprocals(nonIntra);
    uint32_t seed = 99;
    auto rnd = [&](int lo, int hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
    };
    for (int trial = 0; trial < 2000; ++trial) {
        MacroblockBlocks mb{};
        // With no coefficient filled in, the answer is the start code itself.
        const int filled = rnd(0, 8);
        for (int k = 0; k < filled; ++k) {
            const int b = rnd(0, 5), j = rnd(0, 63);
            const int w = (trial % 2 == 0) ? intra[j] : nonIntra[j];
            int v;
            switch (rnd(0, 3)) {
                // For W 8 the first edge is 256, which needs code 2, while 255 still fits code 1.
                // The largest value, 32 x 255 x 4 = 32640, fits 16 bits.
                case 0: v = 32 * w * rnd(1, 4) - rnd(0, 1); break;  // on or just below an edge
                case 1: v = rnd(-2048, 2047); break;
                case 2: v = -32768; break;
                default: v = rnd(-300, 300); break;
            }
            mb.b[b].v[j] = static_cast<int16_t>(rnd(0, 1) ? v : -std::min(v, 32767));
        }
        for (int start = 1; start <= 5; ++start) {
            for (bool isIntra : {true, false}) {
                int want = start;
                for (int b = 0; b < 6; ++b)
                    for (int j = isIntra ? 1 : 0; j < 64; ++j) {
                        // Widening to int first matters for -32768, whose magnitude 32768 does not
                        // fit 16 bits.
                        const int a = std::abs(int{mb.b[b].v[j]});
                        want = std::max(want, a / (32 * (isIntra ? intra[j] : nonIntra[j])) + 1);
                    }
                want = std::min(want, 31);
                const int got = isIntra ? minQuantIntra(&mb, start) : minQuantNonIntra(&mb, start);
                ASSERT_EQ(got, want) << "trial " << trial << " start " << start << " intra " << isIntra;
                // The form that keeps start's level masks finds the same code,
                // and the quantiser given those masks writes what it writes
                // with its own (under a coefficient limit too).
                uint64_t kept[6];
                const int again = isIntra ? minQuantIntra(&mb, start, kept) : minQuantNonIntra(&mb, start, kept);
                ASSERT_EQ(again, want) << "trial " << trial << " start " << start << " intra " << isIntra;
                RunLevelBlock own[6], given[6];
                int cbpOwn = 0, cbpGiven = 0;
                for (RunLevelBlock* out : {own, given}) {
                    // Set up anew for both runs, so they start from the same predictors and limit.
                    // Every third trial lowers the limit to between 4 and 64, and the scan
                    // alternates between trials.
                    initForwardQuantizer(getScanTable(trial % 2), 0, trial % 3 == 0 ? 64 - trial % 61 : 64);
                    // A null pointer makes the quantiser find the levels by itself. The kept masks
                    // belong to the start code, while the quantiser runs with the code found,
                    // which may be larger; a coefficient with a level at the first can have level
                    // 0 at the second.
                    const uint64_t* masks = out == given ? kept : nullptr;
                    if (isIntra) quantIntraMpeg1(&mb, again, out, masks);
                    else (out == given ? cbpGiven : cbpOwn) = quantNonIntraMpeg1(&mb, again, out, masks);
                }
                ASSERT_EQ(cbpOwn, cbpGiven) << "trial " << trial << " start " << start;
                for (int b = 0; b < 6; ++b) {
                    ASSERT_EQ(own[b].count, given[b].count) << "trial " << trial << " start " << start << " block " << b;
                    for (int k = 0; k < own[b].count; ++k) {
                        ASSERT_EQ(own[b].run[k], given[b].run[k]) << "trial " << trial << " block " << b << " #" << k;
                        ASSERT_EQ(own[b].level[k], given[b].level[k]) << "trial " << trial << " block " << b << " #" << k;
                    }
                }
            }
        }
    }
}

// The fast inverse quantiser reconstructs what a decoder reconstructs from
// the fast quantiser's levels: the same as the full inverse quantisers with
// the fast pair of matrices.
TEST(Quantiser, FastInverseQuantiserMatchesTheDecoderRules) {
    for (int standard : {1, 2}) {
        SCOPED_TRACE(standard);
        // Tables left from the other standard would be kept by the next set-up, so they are freed
        // before each standard and again at its end.
        freeDequantizerSteps();
        ASSERT_EQ(standard == 2 ? initInterQuantizerSteps_mpeg2_fast() : initInterQuantizerSteps_mpeg1_fast(), 0);
        // The full inverse quantisers read the product tables, which need the same flat pair that
        // the fast path has built in.
        flatTables();
        uint32_t seed = 12345;
        auto rnd = [&](int lo, int hi) {
            seed = seed * 1103515245u + 12345u;
            return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
        };
        for (int trial = 0; trial < 300; ++trial) {
            const int code = rnd(1, 31);
            MacroblockBlocks mb{};
            // The random right shift of 0 to 6 bits mixes large coefficients with many small ones
            // that quantise to 0 or 1.
            for (int b = 0; b < 6; ++b)
                for (int i = 0; i < 64; ++i) mb.b[b].v[i] = static_cast<int16_t>(rnd(-2040, 2040) >> rnd(0, 6));
            for (int b = 0; b < 6; ++b) mb.b[b].v[0] = static_cast<int16_t>(rnd(0, 2040));
            const bool intra = trial % 2 == 0;
            RunLevelBlock levels[6];
            // The fast scan has 16 positions, so the limit of 16 leaves all of them open.
            initForwardQuantizer(getScanTable(0), 0, 16);
            MacroblockBlocks work = mb;
            if (intra) quantIntraFast(&work, code, 2 * code, levels);
            else quantNonIntraFast(&work, code, 2 * code, levels);
            MacroblockBlocks fast{}, full{};
            initInverseQuantizer(getScanTable(0), 0);
            if (intra) dequantIntraFast(levels, code, &fast);
            else dequantNonIntraFast(levels, code, &fast);
            // Resets the DC predictors that the fast inverse pass has moved; otherwise the two
            // intra results would differ from the first block on.
            initInverseQuantizer(getScanTable(0), 0);
            if (standard == 2) intra ? dequantIntraMpeg2(levels, code, &full) : dequantNonIntraMpeg2(levels, code, &full);
            else intra ? dequantIntraMpeg1(levels, code, &full) : dequantNonIntraMpeg1(levels, code, &full);
            // Comparing all the bytes also covers positions outside the 4x4 corner, where the
            // mismatch control of MPEG-2 can change F[63].
            ASSERT_EQ(std::memcmp(&fast, &full, sizeof fast), 0) << "trial " << trial << " code " << code;
        }
        freeDequantizerSteps();
    }
}

TEST(Quantiser, FastTablesAndScan) {
    freeDequantizerSteps();
    ASSERT_EQ(initInterQuantizerSteps_mpeg1_fast(), 0);
    // 2047 / 2 = 1023 exceeds the MPEG-1 limit and is cut to 255; the MPEG-2 table below keeps
    // 1023.
    EXPECT_EQ(getFastLevelTable(1)[2047], 255);
    // Code 4 divides by 8, so 100 gives 12.
    EXPECT_EQ(getFastLevelTable(4)[100], 12);
    EXPECT_EQ(getDequantizerSteps(4)[0], 0);
    // Level 1 at code 4 gives (2 + 1) x 4 = 12, so the table holds the value before it is made
    // odd.
    EXPECT_EQ(getDequantizerSteps(4)[1], 12);
    freeDequantizerSteps();
    ASSERT_EQ(initInterQuantizerSteps_mpeg2_fast(), 0);
    EXPECT_EQ(getFastLevelTable(1)[2047], 1023);
    freeDequantizerSteps();
    // The fast scan is the zigzag order of the 4x4 corner with the skipped
    // zigzag positions counted.
    const int* zz = getScanTable(0);
    // Follows the place in the full zigzag. Position 10 there is coefficient 32, outside the
    // corner, so the fast entry 10, coefficient 25, has a skip of 1 and is found at position 11.
    int position = 0;
    for (int i = 0; i < 16; ++i) {
        position += kFastScanSkip[i];
        EXPECT_EQ(zz[position], kFastScan[i]) << i;
        ++position;
    }
}

// Sixty-four values in range without a repeat must cover each coefficient once. A repeated entry
// would code one coefficient twice and lose another.
TEST(ScanTables, ArePermutations) {
    for (int n : {0, 1}) {
        const int* s = getScanTable(n);
        ASSERT_NE(s, nullptr);
        bool seen[64] = {};
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(s[i] >= 0 && s[i] < 64);
            EXPECT_FALSE(seen[s[i]]);
            seen[s[i]] = true;
        }
    }
    // Only 0 and 1 name a scan, and the first number beyond them gives null.
    EXPECT_EQ(getScanTable(2), nullptr);
}
