#include "support/vbv_replay.h"

#include <algorithm>

namespace kvvbv {
namespace {

bool startCodeAt(const std::string& s, size_t i) { return s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; }

int code(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i + 3]); }

void fault(Replay* r, const char* what, size_t picture) {
    if (r->first.empty()) r->first = std::string(what) + " at picture " + std::to_string(picture);
}

}  // namespace

std::vector<StreamPicture> scanPictures(const std::string& s) {
    std::vector<StreamPicture> v;
    for (size_t i = 0; i + 8 <= s.size(); ++i) {
        if (!startCodeAt(s, i)) continue;
        const int c = code(s, i);
        const bool ends = c == 0x00 || c == 0xB3 || c == 0xB8 || c == 0xB7;
        if (ends && !v.empty() && v.back().end == 0) v.back().end = i;
        if (c != 0x00) continue;
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        StreamPicture p{};
        p.start = i;
        p.type = (b(5) >> 3) & 7;
        p.vbvDelay = ((b(5) & 7) << 13) | (b(6) << 5) | (b(7) >> 3);
        v.push_back(p);
        i += 3;
    }
    if (!v.empty() && v.back().end == 0) v.back().end = s.size();
    return v;
}

Replay replayConstantRate(const std::string& s, double bitRate, double bufferBits, double pictureRate) {
    Replay r;
    const std::vector<StreamPicture> pictures = scanPictures(s);
    r.pictures = static_cast<int>(pictures.size());
    if (pictures.empty()) return r;
    const double total = 8.0 * static_cast<double>(s.size());
    const double t0 = 8.0 * static_cast<double>(pictures[0].start + 4) / bitRate + pictures[0].vbvDelay / 90000.0;
    double removed = 0;  // bits taken out by the pictures decoded so far
    for (size_t i = 0; i < pictures.size(); ++i) {
        const double t = t0 + static_cast<double>(i) / pictureRate;
        const double arrived = std::min(total, bitRate * t);
        const double held = arrived - removed;
        r.fullest = std::max(r.fullest, held);
        if (held > bufferBits) {
            ++r.overflows;
            fault(&r, "overflow", i);
        }
        const double needed = 8.0 * static_cast<double>(pictures[i].end);
        if (needed > arrived + 1e-6) {
            ++r.underflows;
            fault(&r, "underflow", i);
        }
        removed = needed;
    }
    return r;
}

Replay replayVariableRate(const std::string& s, double peakRate, double bufferBits, double pictureRate) {
    Replay r;
    const std::vector<StreamPicture> pictures = scanPictures(s);
    r.pictures = static_cast<int>(pictures.size());
    const double total = 8.0 * static_cast<double>(s.size());
    double arrived = std::min(total, bufferBits);
    double held = arrived;
    double removed = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        r.fullest = std::max(r.fullest, held);
        const double bits = 8.0 * static_cast<double>(pictures[i].end) - removed;
        if (bits > held + 1e-6) {
            ++r.underflows;
            fault(&r, "underflow", i);
        }
        held -= bits;
        removed += bits;
        const double add = std::min({peakRate / pictureRate, bufferBits - held, total - arrived});
        held += add;
        arrived += add;
    }
    return r;
}

}  // namespace kvvbv
