#include <cstdio>

#include "frame/log.h"
#include "frame/timecode.h"

namespace {

constexpr int kDropFramesPerTenMinutes = 17982;
constexpr int kDropFramesPerMinute = 1798;
constexpr int kDropFramesPerHour = 107892;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool useDrop(int rate, int drop) { return drop != 0 && rate == 30; }

}  // namespace

int timecodeRate(int frameRateCode) { return frameRateCode == 3 ? 25 : 30; }

int tc_num(const char* text, int frameRateCode, int dropFrame) {
    bool ok = text != nullptr;
    for (int i = 0; ok && i < 11; ++i) {
        ok = (i % 3 == 2) ? text[i] == ':' : isDigit(text[i]);
    }
    if (!ok || text[11] != '\0') {
        errorMessage("tc_num", "Invalid format of timecode string.");
        return -1;
    }
    auto two = [text](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int hh = two(0), mm = two(3), ss = two(6), ff = two(9);
    const int rate = timecodeRate(frameRateCode);
    if (hh >= 24 || mm >= 60 || ss >= 60 || ff >= rate) {
        errorMessage("tc_num", "Invalid digits in timecode %02d:%02d:%02d:%02d (frame rate %d)", hh, mm, ss,
                     ff, rate);
        return -1;
    }
    if (!useDrop(rate, dropFrame)) return ((hh * 60 + mm) * 60 + ss) * rate + ff;
    if (mm % 10 != 0 && ss == 0 && ff < 2) {
        errorMessage("tc_num", "Invalid timecode at drop frame.");
        return -1;
    }
    return (hh * 6 + mm / 10) * kDropFramesPerTenMinutes + (mm % 10) * kDropFramesPerMinute + ss * 30 + ff;
}

void frameToTimecode(int frame, int rate, int drop, int* hours, int* minutes, int* seconds, int* frames) {
    if (frame < 0) frame = 0;
    if (rate < 1) rate = 1;
    if (!useDrop(rate, drop)) {
        *frames = frame % rate;
        *seconds = (frame / rate) % 60;
        *minutes = (frame / rate / 60) % 60;
        *hours = frame / rate / 3600;
        return;
    }
    *hours = frame / kDropFramesPerHour;
    const int r = frame % kDropFramesPerHour;
    int q = r % kDropFramesPerTenMinutes;
    int digit = 0;
    if (q >= 2) {
        digit = (q - 2) / kDropFramesPerMinute;
        q = (q - 2) % kDropFramesPerMinute + 2;
    }
    *minutes = digit + (r / kDropFramesPerTenMinutes) * 10;
    *seconds = q / 30;
    *frames = q % 30;
}

void formatTimecode(int frame, char* buffer, int frameRateCode, int dropFrame) {
    int h, m, s, f;
    frameToTimecode(frame, timecodeRate(frameRateCode), dropFrame, &h, &m, &s, &f);
    // Each field has two digits: the hours wrap at 100, the others stay below.
    std::snprintf(buffer, 12, "%02u:%02u:%02u:%02u", static_cast<unsigned>(h) % 100u,
                  static_cast<unsigned>(m) % 60u, static_cast<unsigned>(s) % 60u, static_cast<unsigned>(f) % 100u);
}
