/*
 * Checks how the encoder's learnt rate-control state is stored in a 14376-byte big-endian file and
 * taken up again by a later run. A status with recognisable values is written, and its image is
 * compared at fixed offsets, read back and written again. Patched copies of that image must be
 * refused without touching the caller's record. The last test follows a whole run: initialise,
 * change the working record, commit, save, then start a second run from the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rate_test_support.h"
#include "video/rate_control.h"
#include "video/status_file.h"

namespace {

// The casts through uint8_t stop bytes of 0x80 and above from being sign-extended where char is
// signed. The caller must make sure that off + 3 lies inside the string.
uint32_t be32(const std::string& f, size_t off) {
    return (uint32_t{static_cast<uint8_t>(f[off])} << 24) | (uint32_t{static_cast<uint8_t>(f[off + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(f[off + 2])} << 8) | uint32_t{static_cast<uint8_t>(f[off + 3])};
}

// A learnt-looking status: every stored field distinct.
EncoderStatus learntStatus(int mpegStandard) {
    EncoderStatus s{};
    EngineConfig cfg = ratetest::defaultConfig();
    cfg.mpeg_standard = mpegStandard;
    // The defaults come first because they fill the whole record; the values below then replace
    // some of them. Fields left alone, such as the base targets, are checked against their
    // defaults later.
    setDefaultEncoderStatus(&s, &cfg);
    s.historyI.index = 7;
    s.historyI.count = 12;
    s.historyI.skipFirst = 0;
    for (int i = 0; i < kRingEntriesI; ++i) s.historyI.estimates[i] = 100000 + i;
    // Negative entries show that a word keeps its sign: entry 5 is -5 and is expected as
    // 0xFFFFFFFB.
    for (int i = 0; i < kRingEntriesP; ++i) s.historyP.history3[i] = -i;
    for (int i = 0; i < kRingEntriesB; ++i) s.historyB.history4[i] = 3 * i;
    s.historyB.index = 159;
    s.historyB.count = 160;
    s.typeFactor[0] = 1.25;
    // Factors are stored in thousandths. 1.2345 has one decimal too many and becomes 1234, while
    // 1.001, whose double lies slightly below the decimal value, must still give 1001 and not
    // 1000.
    s.typeFactor[1] = 1.2345;
    s.typeFactor[2] = 1.001;
    s.deviation[1] = -77;
    s.vbvFullness = 123456.9;
    s.tableP.entry[bitTableCell(17, 9)] = 4321;
    s.tableB.entry[kBitTableCells - 1] = 999;
    return s;
}

class StatusFile : public ::testing::Test {
protected:
    kvtest::TempDir dir;
    ratetest::LogCapture log;
};

TEST_F(StatusFile, LayoutOfTheImage) {
    EncoderStatus s = learntStatus(1);
    const std::string name = dir.file("a.sta");
    ASSERT_EQ(writeStatus(name.c_str(), &s), 0);
    std::string f = kvtest::readWholeFile(name);
    ASSERT_EQ(f.size(), 14376u);
    EXPECT_EQ(f.substr(0, 4), "StaA");
    for (int off = 4; off < 32; ++off) EXPECT_EQ(f[off], 0);
    EXPECT_EQ(be32(f, 32), 7u);
    EXPECT_EQ(be32(f, 36), 12u);
    EXPECT_EQ(be32(f, 40), 0u);
    EXPECT_EQ(be32(f, 44 + 4 * 19), 100019u);
    EXPECT_EQ(be32(f, 124), 1u);  // I history 2
    EXPECT_EQ(be32(f, 284), 230000u);  // I history 4
    EXPECT_EQ(be32(f, 1016 + 4 * 5), static_cast<uint32_t>(-5));  // P history 3
    EXPECT_EQ(be32(f, 1656), 159u);
    EXPECT_EQ(be32(f, 4068 + 4 * 199), 597u);  // B history 4
    EXPECT_EQ(be32(f, 4868), 230000u);
    EXPECT_EQ(be32(f, 4872), 38333u);
    EXPECT_EQ(be32(f, 4876), 19167u);
    EXPECT_EQ(be32(f, 4892), 1250u);
    EXPECT_EQ(be32(f, 4896), 1234u);
    EXPECT_EQ(be32(f, 4900), 1001u);
    EXPECT_EQ(be32(f, 4960), static_cast<uint32_t>(-9583));
    EXPECT_EQ(be32(f, 4964), static_cast<uint32_t>(-77));
    // The fraction is dropped, not rounded: 123456.9 is stored as 123456.
    EXPECT_EQ(be32(f, 5024), 123456u);
    // The bit tables hold two-byte cells and start 3100 bytes apart, which is 1550 cells each. The
    // third ends at 11272 + 3100 = 14372, leaving one last word to reach 14376.
    const size_t iCell = 5072, pCell = 8172 + 2 * bitTableCell(17, 9), bLast = 11272 + 2 * (kBitTableCells - 1);
    EXPECT_EQ(static_cast<uint8_t>(f[iCell]) << 8 | static_cast<uint8_t>(f[iCell + 1]), 140);
    EXPECT_EQ(static_cast<uint8_t>(f[pCell]) << 8 | static_cast<uint8_t>(f[pCell + 1]), 4321);
    EXPECT_EQ(static_cast<uint8_t>(f[bLast]) << 8 | static_cast<uint8_t>(f[bLast + 1]), 999);
    for (size_t off : {4880u, 4904u, 4972u, 5028u, 14372u}) EXPECT_EQ(be32(f, off), 0u) << off;
}

TEST_F(StatusFile, WriteReadWriteIsByteIdentical) {
    for (int standard : {1, 2}) {
        EncoderStatus s = learntStatus(standard);
        const std::string a = dir.file("a.sta"), b = dir.file("b.sta");
        ASSERT_EQ(writeStatus(a.c_str(), &s), 0);
        EncoderStatus r{};
        // The two images are compared whole, including the fullness word at 5024, so this record
        // needs the same fullness before it is written again.
        r.vbvFullness = s.vbvFullness;  // not carried by the file
        r.bitrate = 4242;               // nor this: kept as it was
        ASSERT_EQ(readStatus(a.c_str(), standard == 2, 5, &r), 0);
        EXPECT_EQ(r.bitrate, 4242);
        EXPECT_DOUBLE_EQ(r.typeFactor[0], 1.25);
        // The lost fourth decimal does no harm to the round trip: 1.234 is written as 1234 again.
        EXPECT_DOUBLE_EQ(r.typeFactor[1], 1.234);
        EXPECT_EQ(r.historyB.index, 159);
        // One comparison covers three tables, which relies on them lying back to back in the
        // record, starting with tableI.
        EXPECT_EQ(0, std::memcmp(&r.tableI, &s.tableI, sizeof(BitTable) * 3));
        ASSERT_EQ(writeStatus(b.c_str(), &r), 0);
        EXPECT_EQ(kvtest::readWholeFile(a), kvtest::readWholeFile(b));
        EXPECT_EQ(kvtest::readWholeFile(b).size(), 14376u);
    }
}

TEST_F(StatusFile, RefusedFilesLeaveTheRecordUnchanged) {
    EncoderStatus s = learntStatus(1);
    const std::string good = dir.file("good.sta");
    ASSERT_EQ(writeStatus(good.c_str(), &s), 0);
    const std::string image = kvtest::readWholeFile(good);
    // Returns a copy of the good image with one big-endian word replaced; i = 0 shifts by 24 and
    // so writes the top byte first.
    auto patched = [&](size_t off, uint32_t v) {
        std::string f = image;
        for (int i = 0; i < 4; ++i) f[off + i] = static_cast<char>(v >> (24 - 8 * i));
        return f;
    };
    struct Case {
        const char* what;
        std::string content;
        int mpeg2;
        int frameRateCode;
        std::string message;
    } cases[] = {
        {"truncated", image.substr(0, 14375), 0, 5, "Could not read encoder status file \"%s\" (rc = 14375)."},
        {"empty", std::string(), 0, 5, "Could not read encoder status file \"%s\" (rc = 0)."},
        {"oversized", image + std::string(1, '\0'), 0, 5, "is longer than 14376 bytes"},
        {"MPEG-1 file in an MPEG-2 run", image, 1, 5, "Invalid magic number in encoder status file \"%s\"."},
        {"bad magic", patched(0, 0x53746158), 0, 5, "Invalid magic number"},
        {"I index past the ring", patched(32, 20), 0, 5, "Corrupted encoder status file"},
        {"negative P index", patched(364, 0xFFFFFFFF), 0, 5, "Corrupted encoder status file"},
        {"B count zero", patched(1660, 0), 0, 5, "Corrupted encoder status file"},
        {"skip flag not 0 or 1", patched(372, 2), 0, 5, "Corrupted encoder status file"},
        {"B index of a 30 Hz file in a film-rate run", patched(1656, 170), 0, 2, "Corrupted encoder status file"},
        {"negative table entry", patched(8172, 0xFFFF0000u | 70), 0, 5, "Corrupted encoder status file"},
    };
    for (const Case& c : cases) {
        const std::string name = dir.file("bad.sta");
        kvtest::writeWholeFile(name, c.content);
        EncoderStatus r = learntStatus(2);
        r.historyI.index = 3;
        EncoderStatus before = r;
        EXPECT_EQ(readStatus(name.c_str(), c.mpeg2, c.frameRateCode, &r), -5) << c.what;
        EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r)) << c.what;
        std::string msg = c.message;
        size_t at = msg.find("%s");
        if (at != std::string::npos) msg.replace(at, 2, name);
        std::string text = log.text();
        EXPECT_NE(text.find("ERROR in readStatus: "), std::string::npos) << c.what;
        EXPECT_NE(text.find(msg), std::string::npos) << c.what << "\n" << text;
    }
    // The same B index is within the ring of a 30 Hz run.
    const std::string name = dir.file("b170.sta");
    kvtest::writeWholeFile(name, patched(1656, 170));
    EncoderStatus r{};
    EXPECT_EQ(readStatus(name.c_str(), 0, 5, &r), 0);
    EXPECT_EQ(r.historyB.index, 170);
}

TEST_F(StatusFile, MissingAndUnwritableFiles) {
    EncoderStatus s = learntStatus(1);
    const std::string missing = dir.file("none.sta");
    EXPECT_EQ(readStatus(missing.c_str(), 0, 5, &s), -5);
    const std::string unwritable = dir.file("no/such/dir.sta");
    EXPECT_EQ(writeStatus(unwritable.c_str(), &s), -5);
    std::string text = log.text();
    EXPECT_NE(text.find("ERROR in readStatus: Could not open encoder status file \"" + missing + "\"."), std::string::npos);
    EXPECT_NE(text.find("ERROR in writeStatus: Could not create encoder status file \"" + unwritable + "\"."),
              std::string::npos);
}

TEST_F(StatusFile, RunsCarryTheLearntStateAndTakeVbvFromTheirSettings) {
    EngineConfig cfg = ratetest::defaultConfig();
    const std::string name = dir.file("run.sta");
    std::snprintf(cfg.status_output_file, sizeof cfg.status_output_file, "%s", name.c_str());
    ASSERT_EQ(initEncoderStatus(&cfg), 0);
    initRateGlobals(&cfg);
    EncoderStatus* s = getEncoderStatus();
    s->historyP.index = 5;
    s->historyP.count = 6;
    s->tableI.entry[100] = 1234;
    // Saved with the learnt state, and deliberately different from the next run's start value of
    // 200000, so the check below can tell which of them won.
    s->vbvFullness = 20000;
    // Only committed state is saved.
    EXPECT_EQ(saveEncoderStatus(&cfg), 0);
    // The file still shows P index 0, the default, because saving uses the committed record and
    // not the working one changed above.
    EncoderStatus fromFile{};
    ASSERT_EQ(readStatus(name.c_str(), 0, 5, &fromFile), 0);
    EXPECT_EQ(fromFile.historyP.index, 0);
    commitEncoderStatus();
    EXPECT_EQ(saveEncoderStatus(&cfg), 0);

    // The next run reads it; its VBV fields come from its own settings.
    EngineConfig next = ratetest::defaultConfig();
    std::snprintf(next.status_input_file, sizeof next.status_input_file, "%s", name.c_str());
    next.vbv_buffer_start = 200000;
    ASSERT_EQ(initEncoderStatus(&next), 0);
    initRateGlobals(&next);
    s = getEncoderStatus();
    EXPECT_EQ(s->historyP.index, 5);
    EXPECT_EQ(s->historyP.count, 6);
    EXPECT_EQ(s->tableI.entry[100], 1234);
    EXPECT_DOUBLE_EQ(s->vbvFullness, 200000.0);
    // An MPEG-2 run refuses the MPEG-1 file.
    next.mpeg_standard = 2;
    // The magic number depends on the standard, so the file is rejected before its contents
    // matter.
    EXPECT_EQ(initEncoderStatus(&next), -5);
    // Without an output name nothing is written.
    EngineConfig none = ratetest::defaultConfig();
    // A lone dash counts as no name, and saving then returns 0 instead of an error.
    std::snprintf(none.status_output_file, sizeof none.status_output_file, "-");
    EXPECT_EQ(saveEncoderStatus(&none), 0);
}

}  // namespace
