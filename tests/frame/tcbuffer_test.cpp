// The timecode buffer: region layout, the plan builders of a run and the
// getters the stages read the plan through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "frame/ipc.h"
#include "frame/timecode.h"
#include "support/testutil.h"

namespace {

EngineConfig bufferConfig(int N = 15, int G = 15, int M = 3) {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.frame_rate_code = 5;
    c.grab_mode = 1;
    c.filter_mode = 2;
    c.gop_size = N;
    c.gop_n = G;
    c.gop_m = M;
    return c;
}

std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Every test leaves no region behind.
struct TimecodeBufferTest : testing::Test {
    void TearDown() override {
        deleteTimecodeBuffer();
        EXPECT_EQ(getFciList(), nullptr);
    }
};

TimecodeEvent ev(int frame, int type) {
    TimecodeEvent e{};
    e.frame = frame;
    e.type = type;
    return e;
}

}  // namespace

TEST(TimecodeLayout, OffsetsAndSizes) {
    struct Case {
        int seq, pics, qm;
        int fciOffset, fciSize, nameOffset, slots, nameSize;
        int64_t total;
    };
    const Case cases[] = {
        {1, 30, 0, 48, 600, 648, 1, 264, 912},
        {2, 3, 1, 56, 64, 120, 2, 520, 640},
        {3, 1, 4, 64, 24, 88, 5, 1304, 1392},
    };
    for (const Case& c : cases) {
        TimecodeLayout l = timecodeLayout(c.seq, c.pics, c.qm);
        EXPECT_EQ(l.header.sequence_count, c.seq);
        EXPECT_EQ(l.header.sequence_list_size, c.seq * 8);
        EXPECT_EQ(l.header.sequence_list_offset, 40);
        EXPECT_EQ(l.header.fci_count, c.pics);
        EXPECT_EQ(l.header.fci_list_offset, c.fciOffset);
        EXPECT_EQ(l.header.fci_list_size, c.fciSize);
        EXPECT_EQ(l.header.name_area_offset, c.nameOffset);
        EXPECT_EQ(l.header.name_slot_count, c.slots);
        EXPECT_EQ(l.header.name_area_size, c.nameSize);
        EXPECT_EQ(l.total_size, c.total);
    }
}

TEST_F(TimecodeBufferTest, GettersAnswerNothingWithoutARegion) {
    EXPECT_EQ(getSequenceList(), nullptr);
    EXPECT_EQ(getSequenceCount(), 0);
    EXPECT_EQ(getFciList(), nullptr);
    EXPECT_EQ(getFciCount(), 0);
    EXPECT_EQ(getQmatrixNames(), nullptr);
    EXPECT_EQ(countGops(), 0);
    EXPECT_EQ(getMaxGopLength(), 0);
}

TEST_F(TimecodeBufferTest, DefaultPlanFillsTheRegion) {
    int id = setDefaultTimecode(40, bufferConfig());
    ASSERT_GE(id, 0);
    const auto* h = reinterpret_cast<const TimecodeBufferHeader*>(getSequenceList()) - 1;
    EXPECT_EQ(h->region_id, id);
    ASSERT_EQ(getSequenceCount(), 1);
    EXPECT_EQ(getSequenceList()[0].start_frame, 0);
    EXPECT_EQ(getSequenceList()[0].length, 40);
    EXPECT_EQ(getFciCount(), 40);
    EXPECT_STREQ(getQmatrixNames(), "* PEL default");
    EXPECT_EQ(countGops(), 3);           // GOPs start at display 0, 17 and 32
    EXPECT_EQ(getMaxGopLength(), 15);
    const FciRecord* f = getFciList();
    EXPECT_EQ(fciFlags(f[0]) & (kFciI | kFciGopStart | kFciSequenceHeader), kFciI | kFciGopStart | kFciSequenceHeader);
    // A second region is refused while one exists.
    int again = 0;
    std::string out = captured([&] { again = createTimecodeBuffer(1, 1, 0); });
    EXPECT_EQ(again, -6);
    EXPECT_EQ(out, "ERROR in createTimecodeBuffer: Buffer for timecode information already exists.\n");
    EXPECT_EQ(getFciCount(), 40);
}

// A run's own plan has no END of the caller's to check: runs of gop_m
// pictures or fewer are planned, in cinema mode too, without a message.
TEST_F(TimecodeBufferTest, DefaultPlanShorterThanAGopPhaseIsPlanned) {
    struct Case {
        int pictures, grabMode, planned;
    } cases[] = {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {1, 5, 1}, {3, 5, 2}, {4, 5, 3}};
    for (const Case& c : cases) {
        EngineConfig cfg = bufferConfig();
        cfg.grab_mode = c.grabMode;
        int r = -1;
        std::string out = captured([&] { r = setDefaultTimecode(c.pictures, cfg); });
        ASSERT_GE(r, 0) << c.pictures << " pictures, grab mode " << c.grabMode;
        EXPECT_EQ(out, "");
        EXPECT_EQ(getFciCount(), c.planned);
        EXPECT_EQ(countGops(), 1);
        EXPECT_EQ(fciFlags(getFciList()[0]) & (kFciI | kFciGopStart), kFciI | kFciGopStart);
        deleteTimecodeBuffer();
    }
}

TEST_F(TimecodeBufferTest, CinemaPlanHoldsFourOfFive) {
    EngineConfig cfg = bufferConfig();
    cfg.grab_mode = 5;
    ASSERT_GE(setDefaultTimecode(100, cfg), 0);
    EXPECT_EQ(getFciCount(), 80);
    EXPECT_EQ(getSequenceList()[0].length, 100);  // the input count
    int pictures = 0;
    const FciRecord* f = getFciList();
    for (int g = 0, i = 0; g < countGops(); ++g) {
        pictures += fciGopPictures(f[i]);
        i += fciGopPictures(f[i]);
    }
    EXPECT_EQ(pictures, 80);
}

TEST_F(TimecodeBufferTest, CallersListIsConsumedByItsRun) {
    EngineConfig cfg = bufferConfig();
    int r = 0;
    std::string out = captured([&] { r = setTimecode(&cfg); });
    EXPECT_EQ(r, -2);
    EXPECT_EQ(out, "ERROR in setTimecode: No timecode information is available.\n");

    char name[] = "matrix-a.txt";
    TimecodeEvent events[5] = {ev(10, 1), ev(20, 4), ev(40, 2), ev(50, 1), ev(70, 2)};
    events[1].qmatrix_name = name;
    EXPECT_EQ(storeEventList(nullptr, 3), -11);
    EXPECT_EQ(storeEventList(events, 0), -11);
    ASSERT_EQ(storeEventList(events, 5), 0);
    name[0] = 'X';  // the engine keeps its own copy of the names
    cfg.total_pictures = 7;
    int id = setTimecode(&cfg);
    ASSERT_GE(id, 0);
    EXPECT_EQ(cfg.total_pictures, 50);
    ASSERT_EQ(getSequenceCount(), 2);
    EXPECT_EQ(getSequenceList()[0].start_frame, 10);
    EXPECT_EQ(getSequenceList()[0].length, 30);
    EXPECT_EQ(getSequenceList()[1].start_frame, 50);
    EXPECT_EQ(getSequenceList()[1].length, 20);
    EXPECT_EQ(getFciCount(), 50);
    EXPECT_STREQ(getQmatrixNames(), "* PEL default");
    EXPECT_STREQ(getQmatrixNames() + kNameSlotSize, "matrix-a.txt");
    deleteTimecodeBuffer();
    out = captured([&] { r = setTimecode(&cfg); });
    EXPECT_EQ(r, -2) << "the list went with the run that planned it";
}

TEST_F(TimecodeBufferTest, FailedCheckReleasesTheStoredList) {
    EngineConfig cfg = bufferConfig();
    TimecodeEvent bad[2] = {ev(0, 1), ev(2, 2)};
    ASSERT_EQ(storeEventList(bad, 2), 0);
    int r = 0;
    captured([&] { r = setTimecode(&cfg); });
    EXPECT_EQ(r, -2);
    EXPECT_EQ(getFciList(), nullptr);
    std::string out = captured([&] { r = setTimecode(&cfg); });
    EXPECT_EQ(out, "ERROR in setTimecode: No timecode information is available.\n");
}

TEST_F(TimecodeBufferTest, EventFilePlansOnlyClosedSequences) {
    kvtest::TempDir dir;
    const std::string file = dir.file("tc.txt");
    kvtest::writeWholeFile(file, "00:00:00:00 start\n00:00:01:00 end\n00:00:02:00 start\n00:00:02:10 intra\n");
    ASSERT_GE(readTimecodeFile(file.c_str(), bufferConfig()), 0);
    EXPECT_EQ(getSequenceCount(), 1);
    EXPECT_EQ(getFciCount(), 30);
    deleteTimecodeBuffer();
    kvtest::writeWholeFile(file, "00:00:00:00 start\n00:00:00:02 end\n");
    int r = 0;
    captured([&] { r = readTimecodeFile(file.c_str(), bufferConfig()); });
    EXPECT_EQ(r, -2);
    EXPECT_EQ(getFciList(), nullptr);
}

TEST_F(TimecodeBufferTest, AttachByIdChecksTheMagic) {
    EXPECT_EQ(setTimecodeBuffer(-1), 0);
    EXPECT_EQ(getFciList(), nullptr);

    // A region made elsewhere in the run: its first word is its id.
    TimecodeLayout l = timecodeLayout(1, 20, 0);
    int id = shmget(IPC_PRIVATE, static_cast<size_t>(l.total_size), IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    void* mem = shmat(id, nullptr, 0);
    l.header.region_id = id + 1;
    std::memcpy(mem, &l.header, sizeof l.header);
    int r = 0;
    std::string out = captured([&] { r = setTimecodeBuffer(id); });
    EXPECT_EQ(r, -11);
    EXPECT_EQ(out, "ERROR in setTimecodeBuffer: Invalid magic number.\n");
    EXPECT_EQ(getFciList(), nullptr);

    l.header.region_id = id;
    std::memcpy(mem, &l.header, sizeof l.header);
    ASSERT_EQ(setTimecodeBuffer(id), 0);
    EXPECT_EQ(getFciCount(), 20);
    out = captured([&] { r = setTimecodeBuffer(id); });
    EXPECT_EQ(r, -6);
    deleteTimecodeBuffer();  // removes the segment too
    EXPECT_EQ(shmat(id, nullptr, 0), reinterpret_cast<void*>(-1));

    out = captured([&] { r = setTimecodeBuffer(id); });
    EXPECT_EQ(r, -6);
    EXPECT_NE(out.find("setTimecodeBuffer: shmat: "), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR in setTimecodeBuffer: Could not attach shared memory buffer for timecode information."),
              std::string::npos)
        << out;
}

TEST_F(TimecodeBufferTest, ImpossibleRegionIsRefused) {
    int r = 0;
    std::string out = captured([&] { r = createTimecodeBuffer(1, 1 << 30, 0); });
    EXPECT_EQ(r, -6);
    EXPECT_NE(out.find("ERROR in createTimecodeBuffer: Could not create shared memory buffer for timecode information."),
              std::string::npos);
    EXPECT_EQ(getFciList(), nullptr);
}

// The scene-cut rule rewrites records on the preprocessing thread while the
// other stages read them.
using PlanThreaded = TimecodeBufferTest;
TEST_F(PlanThreaded, SceneCutRewriteWhileStagesRead) {
    ASSERT_GE(setDefaultTimecode(300, bufferConfig()), 0);
    FciRecord* f = getFciList();
    const int n = getFciCount();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 50; ++round) {
            for (int i = 0; i < n; ++i) {
                if (fciFlags(f[i]) & kFciP) {
                    setFciFlags(f[i], static_cast<uint16_t>((fciFlags(f[i]) & 0x1100) | kFciI));
                    setFciForwardDistance(f[i], 0);
                }
            }
        }
        done.store(true);
    });
    int64_t seen = 0;
    do {  // at least one pass, however quickly the writer ends
        for (int i = 0; i < n; ++i) seen += fciFlags(f[i]) + fciForwardDistance(f[i]) + fciGopPCount(f[i]);
        seen += countGops();
    } while (!done.load());
    writer.join();
    EXPECT_GT(seen, 0);
    for (int i = 0; i < n; ++i) EXPECT_FALSE(fciFlags(f[i]) & kFciP);
}
