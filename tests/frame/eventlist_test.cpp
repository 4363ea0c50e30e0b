// The timecode event file reader and the event check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/timecode.h"
#include "support/testutil.h"

namespace {

EngineConfig eventConfig(int M = 3) {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.frame_rate_code = 5;
    c.grab_mode = 1;
    c.filter_mode = 2;
    c.gop_size = 15;
    c.gop_n = 15;
    c.gop_m = M;
    return c;
}

std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TimecodeEvent ev(int frame, int type) {
    TimecodeEvent e{};
    e.frame = frame;
    e.type = type;
    return e;
}

// Replaces every "@" in text by the timecode file's name.
std::string withName(std::string text, const std::string& name) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + name.size())) {
        text.replace(at, 1, name);
    }
    return text;
}

}  // namespace

TEST(EventFile, ReadsEveryKeyword) {
    kvtest::TempDir dir;
    const std::string matrix = dir.file("m.txt");
    kvtest::writeWholeFile(matrix, "8\n");
    const std::string file = dir.file("tc.txt");
    kvtest::writeWholeFile(file, "# events of the test\r\n"
                                 "\r\n"
                                 "00:00:00:00 START\r\n"
                                 "  00:00:01:00\tEntry ignored words\r\n"
                                 "00:00:02:00 qmatrix " + matrix + "\r\n"
                                 "00:00:02:10 INTRA\n"
                                 "00:00:02:11 pause\n"
                                 "00:00:02:12 FILTER f3\n"
                                 "00:00:02:13 filter A5\n"
                                 "#00:00:02:14 intra\n"
                                 "00:00:03:00 end\n");
    EventList list;
    ASSERT_EQ(readEventList(file.c_str(), eventConfig(), &list), 0);
    struct Want {
        int frame, type, adaptive, offset;
    };
    const Want want[] = {{0, VELA_EVENT_START, 0, 0},   {30, VELA_EVENT_ENTRY, 0, 0},  {60, VELA_EVENT_QMATRIX, 0, 0},
                         {70, VELA_EVENT_INTRA, 0, 0},  {71, VELA_EVENT_PAUSE, 0, 0},  {72, VELA_EVENT_FILTER, 0, 3},
                         {73, VELA_EVENT_FILTER, 1, 5}, {90, VELA_EVENT_END, 0, 0}};
    ASSERT_EQ(list.count, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(list.events[i].frame, want[i].frame) << i;
        EXPECT_EQ(list.events[i].type, want[i].type) << i;
        EXPECT_EQ(list.events[i].filter_adaptive, want[i].adaptive) << i;
        EXPECT_EQ(list.events[i].filter_offset, want[i].offset) << i;
        EXPECT_EQ(list.events[i].qmatrix_name != nullptr, i == 2) << i;
    }
    EXPECT_EQ(std::string(list.events[2].qmatrix_name), matrix);
    EventSummary s;
    EXPECT_EQ(checkEventList(list.events, list.count, eventConfig(), &s), 0);
    EXPECT_EQ(s.sequences, 1);
    EXPECT_EQ(s.pictures, 90);
    EXPECT_EQ(s.qmatrices, 1);
    EXPECT_EQ(list.events[0].sequence_length, 90);
    freeEventList(&list);
}

TEST(EventFile, EveryErrorWithItsLine) {
    kvtest::TempDir dir;
    const std::string matrix = dir.file("m.txt");
    kvtest::writeWholeFile(matrix, "8\n");
    struct Case {
        std::string content;
        int result;
        std::string messages;  // "@" stands for the file's name
    };
    const std::string head = "# header\n\n00:00:00:00 start\n";  // lines 1 to 3
    const std::vector<Case> cases = {
        {head + "00:00:0x:00 intra\n", -2,
         "ERROR in tc_num: Invalid format of timecode string.\n"
         "ERROR in readEventList: Invalid timecode \"00:00:0x:00\" in line 4 of timecode file \"@\".\n"},
        {head + "00:00:00:30 intra\n", -2,
         "ERROR in tc_num: Invalid digits in timecode 00:00:00:30 (frame rate 30)\n"
         "ERROR in readEventList: Invalid timecode \"00:00:00:30\" in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00\n", -2, "ERROR in readEventList: Missing keyword in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00 begin\n", -2,
         "ERROR in readEventList: Invalid keyword \"begin\" in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00 qmatrix\n", -2,
         "ERROR in readEventList: Missing parameter in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00 filter \n", -2,
         "ERROR in readEventList: Missing parameter in line 4 of timecode file \"@\".\n"},
        {head + "\n00:00:01:00 qmatrix " + dir.file("none.txt") + "\n", -2,
         "ERROR in readEventList: Could not open quantizer matrix file \"" + dir.file("none.txt") +
             "\" in line 5 of timecode file \"@\".\n"},
        {head + "00:00:01:00 filter x2\n", -2,
         "ERROR in readEventList: Invalid filter mode \"x\" in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00 filter a6\n", -2,
         "ERROR in readEventList: Invalid filter offset \"6\" in line 4 of timecode file \"@\".\n"},
        {head + "00:00:01:00 filter F\n", -2,
         "ERROR in readEventList: Invalid filter offset \" \" in line 4 of timecode file \"@\".\n"},
    };
    for (const Case& c : cases) {
        const std::string file = dir.file("tc.txt");
        kvtest::writeWholeFile(file, c.content);
        EventList list;
        int r = 0;
        std::string out = captured([&] { r = readEventList(file.c_str(), eventConfig(), &list); });
        EXPECT_EQ(r, c.result) << c.content;
        EXPECT_EQ(out, withName(c.messages, file)) << c.content;
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.events, nullptr);
    }
}

TEST(EventFile, MissingFile) {
    kvtest::TempDir dir;
    const std::string file = dir.file("absent.txt");
    EventList list;
    int r = 0;
    std::string out = captured([&] { r = readEventList(file.c_str(), eventConfig(), &list); });
    EXPECT_EQ(r, -5);
    EXPECT_EQ(out, "ERROR in readEventList: Could not open timecode file \"" + file + "\".\n");
}

TEST(EventFile, ListGrowsPastManyEvents) {
    kvtest::TempDir dir;
    std::string content = "00:00:00:00 start\n";
    for (int i = 1; i <= 95; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "00:00:%02d:%02d intra\n", i / 30, i % 30);
        content += line;
    }
    content += "00:00:05:00 end\n";
    const std::string file = dir.file("tc.txt");
    kvtest::writeWholeFile(file, content);
    EventList list;
    ASSERT_EQ(readEventList(file.c_str(), eventConfig(), &list), 0);
    ASSERT_EQ(list.count, 97);
    EXPECT_EQ(list.events[95].frame, 95);
    EXPECT_EQ(list.events[96].frame, 150);
    freeEventList(&list);
}

TEST(EventCheck, RefusalsAndTheirTexts) {
    struct Case {
        const char* what;
        std::vector<TimecodeEvent> events;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"START inside a sequence", {ev(0, 1), ev(10, 1), ev(20, 2)},
         "Invalid START at timecode 00:00:00:10 inside active sequence."},
        {"event before the mark", {ev(0, 1), ev(10, 3), ev(5, 5), ev(20, 2)}, "Timecodes not in acending order."},
        {"INTRA outside a sequence", {ev(0, 1), ev(10, 2), ev(12, 5)},
         "Invalid INTRA at timecode 00:00:00:12 outside active sequence."},
        {"END without START", {ev(10, 2)}, "Invalid END at timecode 00:00:00:10 outside active sequence."},
        {"END too near", {ev(0, 1), ev(3, 2)},
         "Invalid END at timecode 00:00:00:03 too near after previous START, ENTRY or QMATRIX."},
        {"END too near an ENTRY", {ev(0, 1), ev(10, 3), ev(13, 2)},
         "Invalid END at timecode 00:00:00:13 too near after previous START, ENTRY or QMATRIX."},
        {"ENTRY one after the mark", {ev(0, 1), ev(1, 3), ev(20, 2)},
         "Invalid ENTRY at timecode 00:00:00:01 too near after previous START, ENTRY or QMATRIX."},
        {"QMATRIX one after the mark", {ev(0, 1), ev(1, 4), ev(20, 2)},
         "Invalid QMATRIX at timecode 00:00:00:01 too near after previous START, ENTRY or QMATRIX."},
        {"QMATRIX two after an ENTRY", {ev(0, 1), ev(5, 3), ev(7, 4), ev(20, 2)},
         "Invalid QMATRIX at timecode 00:00:00:07 too near after previous START, ENTRY or QMATRIX."},
        {"no closed sequence", {ev(0, 1), ev(5, 5)},
         "No complete sequence (START with its END) in the timecode list."},
        {"unknown kind", {ev(0, 1), ev(5, 9), ev(20, 2)}, "Invalid UNKNOWN at timecode 00:00:00:05."},
    };
    for (const Case& c : cases) {
        std::vector<TimecodeEvent> e = c.events;
        int r = 0;
        std::string out = captured([&] { r = checkEventList(e.data(), static_cast<int>(e.size()), eventConfig(), nullptr); });
        EXPECT_EQ(r, -2) << c.what;
        EXPECT_EQ(out, std::string("ERROR in checkEventList: ") + c.message + "\n") << c.what;
    }
    int r = 0;
    std::string out = captured([&] { r = checkEventList(nullptr, 0, eventConfig(), nullptr); });
    EXPECT_EQ(r, -2);
    EXPECT_NE(out.find("No complete sequence"), std::string::npos);
}

TEST(EventCheck, AcceptedSpacings) {
    struct Case {
        const char* what;
        std::vector<TimecodeEvent> events;
        int sequences, pictures, qmatrices;
    };
    const std::vector<Case> cases = {
        {"QMATRIX at the mark and M after it", {ev(0, 1), ev(0, 4), ev(3, 4), ev(7, 2)}, 1, 7, 2},
        {"END at mark + M + 1", {ev(0, 1), ev(4, 2)}, 1, 4, 0},
        {"two sequences with a gap", {ev(0, 1), ev(10, 2), ev(100, 1), ev(130, 2)}, 2, 40, 0},
        {"a last START without END is not counted", {ev(0, 1), ev(10, 2), ev(20, 1), ev(25, 5)}, 1, 10, 0},
        {"START not tested against the order", {ev(100, 1), ev(110, 2), ev(50, 1), ev(60, 2)}, 2, 20, 0},
    };
    for (const Case& c : cases) {
        std::vector<TimecodeEvent> e = c.events;
        EventSummary s;
        ASSERT_EQ(checkEventList(e.data(), static_cast<int>(e.size()), eventConfig(), &s), 0) << c.what;
        EXPECT_EQ(s.sequences, c.sequences) << c.what;
        EXPECT_EQ(s.pictures, c.pictures) << c.what;
        EXPECT_EQ(s.qmatrices, c.qmatrices) << c.what;
        std::vector<SequenceEntry> seq(static_cast<size_t>(s.sequences) + 1);
        EXPECT_EQ(fillSequenceList(e.data(), static_cast<int>(e.size()), seq.data(), static_cast<int>(seq.size())),
                  c.sequences);
        int sum = 0;
        for (int i = 0; i < s.sequences; ++i) sum += seq[static_cast<size_t>(i)].length;
        EXPECT_EQ(sum, c.pictures) << c.what;
    }
}

TEST(EventCheck, TimecodesInMessagesFollowTheRate) {
    EngineConfig cfg = eventConfig();
    cfg.frame_rate_code = 3;
    std::vector<TimecodeEvent> e = {ev(0, 1), ev(26, 1)};
    std::string out = captured([&] { checkEventList(e.data(), 2, cfg, nullptr); });
    EXPECT_EQ(out, "ERROR in checkEventList: Invalid START at timecode 00:00:01:01 inside active sequence.\n");
    cfg.frame_rate_code = 4;
    cfg.drop_frame_flag = 1;
    e = {ev(0, 1), ev(1800, 1)};
    out = captured([&] { checkEventList(e.data(), 2, cfg, nullptr); });
    EXPECT_EQ(out, "ERROR in checkEventList: Invalid START at timecode 00:01:00:02 inside active sequence.\n");
}
