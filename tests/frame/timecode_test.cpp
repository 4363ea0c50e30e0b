// Timecode texts and frame numbers, plain and drop-frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frame/timecode.h"

namespace {

std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Timecode, TextToFrame) {
    struct Case {
        const char* text;
        int rateCode, drop, frame;
    };
    const Case cases[] = {
        {"00:00:00:00", 5, 0, 0},
        {"00:00:01:00", 5, 0, 30},
        {"00:00:01:00", 3, 0, 25},
        {"00:00:00:24", 3, 0, 24},
        {"01:02:03:04", 5, 0, ((1 * 60 + 2) * 60 + 3) * 30 + 4},
        {"01:02:03:04", 3, 0, ((1 * 60 + 2) * 60 + 3) * 25 + 4},
        {"23:59:59:29", 4, 0, 24 * 3600 * 30 - 1},
        {"00:01:00:00", 4, 0, 1800},  // without drop-frame counting the label exists
        // Drop-frame counting.
        {"00:00:59:29", 4, 1, 1799},
        {"00:01:00:02", 4, 1, 1800},
        {"00:01:59:29", 4, 1, 3597},
        {"00:02:00:02", 4, 1, 3598},
        {"00:09:59:29", 4, 1, 17981},
        {"00:10:00:00", 4, 1, 17982},
        {"00:10:00:01", 4, 1, 17983},
        {"00:11:00:02", 4, 1, 17982 + 1800},
        {"01:00:00:00", 4, 1, 107892},
        {"01:00:00:00", 5, 1, 107892},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tc_num(c.text, c.rateCode, c.drop), c.frame) << c.text << " code " << c.rateCode << " drop " << c.drop;
    }
}

TEST(Timecode, FrameToTextRoundTrip) {
    for (int drop : {0, 1}) {
        for (int code : {3, 4}) {
            // Every frame of the day's first 40000 labels, then a sparse walk to midnight.
            const int day = (drop && code == 4) ? 24 * 107892 : 24 * 3600 * timecodeRate(code);
            for (int frame = 0; frame < day; frame += (frame < 40000 ? 1 : 997)) {
                char text[12];
                formatTimecode(frame, text, code, drop);
                ASSERT_EQ(tc_num(text, code, drop), frame) << text << " code " << code << " drop " << drop;
            }
        }
    }
}

TEST(Timecode, DropFrameLabels) {
    struct Case {
        int frame;
        const char* text;
    };
    const Case cases[] = {{1799, "00:00:59:29"}, {1800, "00:01:00:02"}, {17981, "00:09:59:29"},
                          {17982, "00:10:00:00"}, {17984, "00:10:00:02"}, {107891, "00:59:59:29"},
                          {107892, "01:00:00:00"}};
    for (const Case& c : cases) {
        char text[12];
        formatTimecode(c.frame, text, 4, 1);
        EXPECT_STREQ(text, c.text) << c.frame;
        int h, m, s, f;
        frameToTimecode(c.frame, 30, 1, &h, &m, &s, &f);
        char again[12];
        std::snprintf(again, sizeof again, "%02d:%02d:%02d:%02d", h, m, s, f);
        EXPECT_STREQ(again, c.text);
    }
}

TEST(Timecode, RefusedTexts) {
    struct Case {
        const char* text;
        int rateCode, drop;
        const char* message;
    };
    const Case cases[] = {
        {"0:00:00:00", 5, 0, "ERROR in tc_num: Invalid format of timecode string."},
        {"00:00:00:000", 5, 0, "ERROR in tc_num: Invalid format of timecode string."},
        {"00-00-00-00", 5, 0, "ERROR in tc_num: Invalid format of timecode string."},
        {"00:0a:00:00", 5, 0, "ERROR in tc_num: Invalid format of timecode string."},
        {"", 5, 0, "ERROR in tc_num: Invalid format of timecode string."},
        {"24:00:00:00", 5, 0, "ERROR in tc_num: Invalid digits in timecode 24:00:00:00 (frame rate 30)"},
        {"00:60:00:00", 5, 0, "ERROR in tc_num: Invalid digits in timecode 00:60:00:00 (frame rate 30)"},
        {"00:00:60:00", 5, 0, "ERROR in tc_num: Invalid digits in timecode 00:00:60:00 (frame rate 30)"},
        {"00:00:00:30", 5, 0, "ERROR in tc_num: Invalid digits in timecode 00:00:00:30 (frame rate 30)"},
        {"00:00:00:25", 3, 0, "ERROR in tc_num: Invalid digits in timecode 00:00:00:25 (frame rate 25)"},
        {"00:01:00:00", 4, 1, "ERROR in tc_num: Invalid timecode at drop frame."},
        {"00:01:00:01", 4, 1, "ERROR in tc_num: Invalid timecode at drop frame."},
        {"00:09:00:00", 4, 1, "ERROR in tc_num: Invalid timecode at drop frame."},
    };
    for (const Case& c : cases) {
        int frame = 0;
        std::string out = captured([&] { frame = tc_num(c.text, c.rateCode, c.drop); });
        EXPECT_EQ(frame, -1) << c.text;
        EXPECT_EQ(out, std::string(c.message) + "\n") << c.text;
    }
}

TEST(Timecode, DropFrameOnlyAtThirtyFrames) {
    // 25-frame timecodes have no dropped labels: the flag changes nothing.
    EXPECT_EQ(tc_num("00:01:00:00", 3, 1), 1500);
    char text[12];
    formatTimecode(1500, text, 3, 1);
    EXPECT_STREQ(text, "00:01:00:00");
}

TEST(Timecode, FrameRates) {
    const double want[9] = {-1.0, 23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0};
    for (int code = 0; code <= 8; ++code) EXPECT_EQ(getFrameRate(code), want[code]) << code;
    EXPECT_EQ(getFrameRate(9), -1.0);
    EXPECT_EQ(getFrameRate(-1), -1.0);
    EXPECT_EQ(timecodeRate(3), 25);
    for (int code : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(timecodeRate(code), 30);
}
