// MPEG-2 program stream multiplexer: packs of three 2324-byte packet slots,
// the first pack with the system header and the program stream map; the next
// packet is chosen by comparing each stream's bytes sent with its share of
// the mux rate. Clocks and time stamps are kept in seconds. A model of each
// decoder buffer (the sizes the system header announces) holds a packet back
// while its bytes would not fit at the time they arrive.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "VelaMpeg.h"
#include "frame/file.h"
#include "frame/log.h"
#include "mux/chunk.h"
#include "mux/mux.h"

namespace {

constexpr int kSlotBytes = 2324;
constexpr int kPacketsPerPack = 3;
constexpr int kPesHeaderBytes = 19;  // 9 plus 10 bytes of header data
constexpr size_t kVideoStage = 2324;
constexpr size_t kAudioStage = 4052;
constexpr double kWrapSeconds = 47721.85884444445;  // 2^32 ticks
// The buffer model takes units out one 90 kHz tick after their decode time
// and counts a byte in as soon as its arrival begins, so that stamps
// rounded to ticks never turn a fit into an overflow.
constexpr double kModelSlack = 1.0 / 90000;

enum StreamType { kVideo = 1, kAudio = 2, kPadding = 3 };

// One decoder buffer: the units (pictures with the headers in front of them,
// audio frames) found in the sent data, each removed whole at its decode time.
struct DecodeUnit {
    double decode = 0;  // seconds
    int64_t start = 0, end = -1;  // stream offsets; end -1 until the next unit is found
    int64_t picture = 0;  // video: the picture start code
};
struct BufferModel {
    double size = 0;  // bytes
    std::deque<DecodeUnit> units;
    int64_t removed = 0;  // stream bytes taken out by the decoder so far
};

struct PsStream {
    const uint8_t* page = nullptr;  // pending rest of the caller's page
    size_t pageLeft = 0;
    bool lastPage = false;
    uint8_t stage[kAudioStage];
    size_t capacity = 0, staged = 0;
    double bitRate = 0;
    double frameRate = 0;
    bool ended = false;
    double sent = 1;
    int64_t position = 0;  // stream offset of stage[0]
    BufferModel buffer;
};

struct PsMux {
    bool started = false, paramsRead = false, firstPackWritten = false, finished = false;
    PsStream video, audio;
    double paddingRate = 0;
    double paddingSent = 1;
    double scr = 1.0;
    double muxRate = 0;  // bytes/s
    int64_t bytesSincePack = 0;
    int packetCount = 0;
    int pendingPadding = 0;
    int audioWanted = 0;
    double avDelay = 0;
    double period = 0;  // seconds per picture
    int videoBoundSize = 0;
    int programMuxRate = 0;
    // video clocks
    bool firstPicture = true;
    double decodeTime = 0, displayBase = 0;
    int lastReferenceTref = -1;
    bool gopPending = false;
    int64_t headerStart = -1;  // first header byte since the latest picture start
    int64_t endSearch = 0;     // where the search for the latest picture's end stopped
    double videoStart = 0;
    // audio frames
    double frameTime = 0, framePeriod = 0;
    int64_t nextFrame = -1;  // stream offset of the next frame start, -1 before the first
    uint8_t header[kSlotBytes + 64];
    uint8_t padding[kSlotBytes];
};

PsMux g_ps;

constexpr double kPictureRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

uint64_t ticksOf(double t) {
    uint64_t high = 0;
    if (t > kWrapSeconds) {
        t -= kWrapSeconds;
        high = uint64_t{1} << 32;
    }
    double ticks = std::floor(t * 90000.0 + 0.5);
    if (ticks < 0) ticks = 0;
    if (ticks > 4294967295.0) ticks = 4294967295.0;
    return high | static_cast<uint64_t>(ticks);
}

int writeOrFail(int file, const void* data, int64_t n, const char* text) {
    if (n == 0) return 0;
    if (writeFile(file, data, n) != n) {
        errorMessage("ps_enc", "%s", text);
        return VELA_OUTPUT_STREAM;
    }
    g_ps.bytesSincePack += n;
    return 0;
}

// Moves the rest of a pending page into the free part of the stage; asks for
// the next page when this one has been taken whole.
void refill(PsStream& s, bool isVideo, int* needVideo) {
    if (s.pageLeft == 0 || s.page == nullptr) return;
    size_t room = s.capacity - s.staged;
    size_t n = s.pageLeft < room ? s.pageLeft : room;
    std::memcpy(s.stage + s.staged, s.page, n);
    s.staged += n;
    s.page += n;
    s.pageLeft -= n;
    if (s.pageLeft == 0 && !s.lastPage) {
        if (isVideo) *needVideo = 1;
        else g_ps.audioWanted = 1;
    }
}

void takePage(PsStream& s, const uint8_t* data, int32_t bytes, int last, bool isVideo, int* needVideo) {
    s.page = data;
    s.pageLeft = bytes > 0 && data != nullptr ? static_cast<size_t>(bytes) : 0;
    s.lastPage = last != 0;
    if (isVideo) *needVideo = 0;
    else g_ps.audioWanted = 0;
    if (s.pageLeft == 0) {
        if (!s.lastPage) {
            if (isVideo) *needVideo = 1;
            else g_ps.audioWanted = 1;
        }
        return;
    }
    refill(s, isVideo, needVideo);
}

int getVideoParameters() {
    PsMux& m = g_ps;
    const uint8_t* b = m.video.stage;
    size_t n = m.video.staged < 2320 ? m.video.staged : 2320;
    for (size_t i = 0; i + 12 <= n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || b[i + 3] != 0xB3) continue;
        const uint8_t* h = b + i + 4;
        int rateCode = h[3] & 0x0F;
        if (rateCode < 1 || rateCode > 8) break;
        m.video.frameRate = kPictureRates[rateCode];
        m.video.bitRate = static_cast<double>(((h[4] << 10) | (h[5] << 2) | (h[6] >> 6)) * 400);
        int vbv = ((h[6] & 0x1F) << 5) | (h[7] >> 3);
        m.videoBoundSize = vbv * 2;
        m.period = 1.0 / m.video.frameRate;
        return 0;
    }
    errorMessage("get_video_parameters", "VideoSyncCode not found, stream may not be video.");
    return VELA_INVALID_ARGUMENT;
}

int getAudioParameters() {
    PsMux& m = g_ps;
    const uint8_t* b = m.audio.stage;
    for (size_t i = 0; i + 3 <= m.audio.staged; ++i) {
        if (b[i] != 0xFF || b[i + 1] < 0xF0) continue;
        uint8_t h[4] = {b[i], static_cast<uint8_t>(b[i + 1] | 0x08), b[i + 2], 0};
        int32_t len = audioFrameLength(h);
        if (len <= 0) continue;
        int layer = 4 - ((b[i + 1] >> 1) & 3);
        int freq = (b[i + 2] >> 2) & 3;
        static const int kFreq[3] = {44100, 48000, 32000};
        double fps = kFreq[freq] / (layer == 1 ? 384.0 : 1152.0);
        static const int kRates[3][15] = {
            {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
            {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
            {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        };
        m.audio.bitRate = kRates[layer - 1][b[i + 2] >> 4] * 1000.0;
        m.audio.frameRate = fps;
        m.framePeriod = 1.0 / fps;
        return 0;
    }
    errorMessage("get_audio_parameters", "AudioSyncCode not found, stream may not be audio.");
    return VELA_INVALID_ARGUMENT;
}

// Bytes/s that carry a stream rate (bits/s) with its PES and pack overhead.
double carryingRate(double bits) {
    double perPacket = static_cast<double>(kSlotBytes) / (kSlotBytes - kPesHeaderBytes);
    double perPack = static_cast<double>(kSlotBytes * kPacketsPerPack) / (kSlotBytes * kPacketsPerPack - 14);
    return std::ceil(bits / 8.0 * perPacket * perPack / 50.0) * 50.0;
}

double muxRateFor(double rv, double ra) {
    double rate;
    if (rv > 0 && ra > 0) {
        long long steps = static_cast<long long>((rv + ra) / 500000.0 + 1.0);
        rate = static_cast<double>(steps) * 500000.0 / 8.0;
    } else {
        double S = kSlotBytes * 8.0;
        double pv = rv / S, pa = ra / S;
        double K = pv != 0 ? (pv - 30) * 48 + 3040 : 0;
        double H = (pv + pa) > 0 ? (K + 88 * pa) / (pv + pa) : 0;
        rate = std::floor((std::floor(rv / 8) + std::floor(ra / 8)) * (1 + (12.0 / 3 + H) / (S - H)) + 0.5);
    }
    double floorRate = carryingRate(rv + ra);
    return rate > floorRate ? rate : floorRate;
}

double computeMuxRate() {
    PsMux& m = g_ps;
    return muxRateFor(m.video.ended ? 0 : m.video.bitRate, m.audio.ended ? 0 : m.audio.bitRate);
}

void calculateAvDelay() {
    PsMux& m = g_ps;
    double T = m.period;
    double delay = 5 * T;
    const uint8_t* b = m.video.stage;
    size_t n = m.video.staged;
    long first = -1;
    for (size_t i = 0; i + 8 <= n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) {
            first = static_cast<long>(i);
            break;
        }
    }
    if (first < 0) {
        warningMessage("calculate_av_delay",
                       "Should have Picture HeaderCode in this area [%d].\nSet the frame decode delay to default.", -1);
    } else {
        const uint8_t* h = b + first + 4;
        int type = (h[1] >> 3) & 7;
        unsigned vbvDelay = ((h[1] & 7u) << 13) | (h[2] << 5) | (h[3] >> 3);
        double d = vbvDelay / 90000.0;
        if (d >= 3 * T) {
            delay = d;
        } else if (type == 3) {
            warningMessage("calculate_av_delay", "This sequence may not work currently.\nSet the frame decode delay to default.");
        } else if (type == 1) {
            // the sizes of the first two pictures, when both lie in the staged bytes
            long starts[3] = {first, -1, -1};
            int found = 1;
            for (size_t i = static_cast<size_t>(first) + 4; i + 4 <= n && found < 3; ++i) {
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) starts[found++] = static_cast<long>(i);
            }
            if (found == 3) {
                double R = m.muxRate * 8;
                double mm = (starts[1] - starts[0]) * 8.0 / R, hh = (starts[2] - starts[1]) * 8.0 / R;
                if (mm >= 5 * T) delay = hh >= T ? mm + hh + T / 2 : mm + T / 2;
                else if (5 * T + T <= mm + hh) delay = mm + hh + T / 2;
            }
        }
    }
    m.avDelay = delay;
    m.videoStart = 1.0 + delay;
    m.frameTime = m.videoStart + T;
}

void putStamp(uint8_t* p, int prefix, double t) {
    timeStampBytes(prefix == 3 ? kStampPtsWithDts : prefix == 1 ? kStampDts : kStampPts, ticksOf(t), p);
}

int writePackHeader(int file) {
    PsMux& m = g_ps;
    uint8_t h[14 + 18 + 24];
    uint64_t base = ticksOf(m.scr);
    double extD = std::floor(m.scr * 27000000.0 - static_cast<double>(base & 0xFFFFFFFFu) * 300.0 + 0.5);
    if (m.scr > kWrapSeconds) extD = 0;
    int ext = extD > 0 ? (extD > 299 ? 299 : static_cast<int>(extD)) : 0;
    int pmr = static_cast<int>((static_cast<long long>(m.muxRate) + 49) / 50);
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = 0xBA;
    h[4] = static_cast<uint8_t>(0x44 | (((base >> 30) & 7) << 3) | ((base >> 28) & 3));
    h[5] = static_cast<uint8_t>((base >> 20) & 0xFF);
    h[6] = static_cast<uint8_t>((((base >> 15) & 0x1F) << 3) | 0x04 | ((base >> 13) & 3));
    h[7] = static_cast<uint8_t>((base >> 5) & 0xFF);
    h[8] = static_cast<uint8_t>(((base & 0x1F) << 3) | 0x04 | ((ext >> 7) & 3));
    h[9] = static_cast<uint8_t>(((ext & 0x7F) << 1) | 1);
    h[10] = static_cast<uint8_t>((pmr >> 14) & 0xFF);
    h[11] = static_cast<uint8_t>((pmr >> 6) & 0xFF);
    h[12] = static_cast<uint8_t>(((pmr & 0x3F) << 2) | 3);
    h[13] = 0xF8;
    m.bytesSincePack = 0;
    int r = writeOrFail(file, h, 14, "Could not write PACK_header to output file.");
    if (r != 0 || m.firstPackWritten) return r;
    m.firstPackWritten = true;
    m.programMuxRate = pmr;
    uint8_t* s = h + 14;
    const uint8_t sys[18] = {0, 0, 1, 0xBB, 0, 12,
                             static_cast<uint8_t>(0x80 | ((pmr >> 15) & 0x7F)), static_cast<uint8_t>((pmr >> 7) & 0xFF),
                             static_cast<uint8_t>(((pmr & 0x7F) << 1) | 1), 0x07, 0xE1, 0xFF, 0xE0,
                             static_cast<uint8_t>(0xE0 | ((m.videoBoundSize >> 8) & 0x1F)),
                             static_cast<uint8_t>(m.videoBoundSize & 0xFF), 0xC0, 0xC0, 0x20};
    std::memcpy(s, sys, 18);
    r = writeOrFail(file, s, 18, "Could not write SYS_header to output file.");
    if (r != 0) return r;
    uint8_t map[24] = {0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 2, 0xE0, 0, 0, 3, 0xC0, 0, 0};
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 20; ++i) {
        crc ^= static_cast<uint32_t>(map[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    map[20] = static_cast<uint8_t>(crc >> 24);
    map[21] = static_cast<uint8_t>(crc >> 16);
    map[22] = static_cast<uint8_t>(crc >> 8);
    map[23] = static_cast<uint8_t>(crc);
    return writeOrFail(file, map, 24, "Could not write PSM_packet to output file.");
}

// Bytes of the stream that its decoder buffer holds at time t (seconds): the
// units decoded by then are taken out whole.
double occupancy(PsStream& s, double t) {
    BufferModel& b = s.buffer;
    while (!b.units.empty() && b.units.front().decode + kModelSlack <= t) {
        const DecodeUnit& u = b.units.front();
        // a unit whose end has not been sent by its decode time leaves nothing behind
        int64_t end = u.end >= 0 ? u.end : s.position;
        if (end > b.removed) b.removed = end;
        b.units.pop_front();
    }
    double held = static_cast<double>(s.position - b.removed);
    return held > 0 ? held : 0;
}

// Arrival time (seconds) of the first payload byte of a packet begun now:
// bytes arrive at the mux rate, the SCR timing the byte that ends its base
// (the pack header's byte 8).
double payloadArrival() {
    PsMux& m = g_ps;
    return m.scr + (static_cast<double>(m.bytesSincePack) + kPesHeaderBytes - 8) / m.muxRate;
}

int currentSlot() {
    PsMux& m = g_ps;
    return kSlotBytes - (m.packetCount == 0 ? static_cast<int>(m.bytesSincePack) : 0);
}

// Once the last audio page is held, the stream's remaining bytes (staged,
// then the rest of the page) are known: the largest frame start within the
// first `limit` of them that lies after the first frame start, so that a
// packet ending there begins a frame and the rest begins with one; 0 when
// there is none (or the frame grid is lost).
int64_t frameCut(int64_t limit) {
    const PsMux& m = g_ps;
    const PsStream& s = m.audio;
    int64_t total = static_cast<int64_t>(s.staged + s.pageLeft);
    auto byteAt = [&](int64_t k) { return k < static_cast<int64_t>(s.staged) ? s.stage[k] : s.page[k - static_cast<int64_t>(s.staged)]; };
    int64_t pos = m.nextFrame < s.position ? 0 : m.nextFrame - s.position;
    int64_t first = pos, best = 0;
    while (pos <= limit && pos + 3 <= total) {
        if (pos > first) best = pos;
        uint8_t h[4] = {byteAt(pos), static_cast<uint8_t>(byteAt(pos + 1) | 0x08), byteAt(pos + 2), 0};
        if (h[0] != 0xFF || byteAt(pos + 1) < 0xF0) break;
        int32_t len = audioFrameLength(h);
        if (len <= 0) break;
        pos += len;
    }
    if (pos <= limit && pos == total && pos > first) best = pos;
    return best;
}

// Payload bytes of the stream's next packet in a slot: a full packet or the
// rest of the stream. Once the end of the audio is in sight, its packets end
// where frames begin, so that every one of them, the last included, begins
// a frame and carries its stamp instead of holding only the tail of one.
int payloadFor(const PsStream& s, int kind, int slot) {
    int full = slot - kPesHeaderBytes;
    if (!s.lastPage) return full;
    if (s.pageLeft == 0 && s.staged < static_cast<size_t>(full)) return static_cast<int>(s.staged);
    if (kind == kAudio) {
        if (s.pageLeft == 0 && s.staged == static_cast<size_t>(full)) return full;
        int64_t at = frameCut(full);
        if (at > 0) return static_cast<int>(at);
    }
    return full;
}

// A packet of the stream fits when the decoder buffer, filled by its bytes
// at the mux rate from time t on and emptied at the decode times that fall
// while they arrive, never holds more than its size; an empty buffer takes
// any packet, so a stream never stalls.
bool fits(PsStream& s, int kind, int slot, double t) {
    const PsMux& m = g_ps;
    if (occupancy(s, t) == 0) return true;
    double payload = payloadFor(s, kind, slot);
    double end = t + payload / m.muxRate;
    double removed = static_cast<double>(s.buffer.removed), sent = static_cast<double>(s.position);
    for (const DecodeUnit& u : s.buffer.units) {
        double out = u.decode + kModelSlack;
        if (out > end) break;
        double arrived = std::fmin(payload, std::floor((out - t) * m.muxRate) + 1);
        if (sent + arrived - removed > s.buffer.size) return false;  // just before the removal
        double unitEnd = u.end >= 0 ? static_cast<double>(u.end) : sent + arrived;
        if (unitEnd > removed) removed = unitEnd;
    }
    return sent + payload - removed <= s.buffer.size;
}

// The choice by the streams' shares of the mux rate.
int rateChoice() {
    PsMux& m = g_ps;
    if (m.video.ended && !m.audio.ended) return kAudio;
    if (m.audio.ended && !m.video.ended) return kVideo;
    double rv = m.video.bitRate, ra = m.audio.bitRate, rp = m.paddingRate;
    double v = m.video.sent, a = m.audio.sent, p = m.paddingSent;
    double L = std::floor(rv * (m.period + m.avDelay) / 8);
    if (v < L) return kVideo;
    if (ra > 0 && rv / ra < (v - L) / a) return kAudio;
    if (rp > 0 && (rv + ra) / rp < (v + a - L) / p) return kPadding;
    return kVideo;
}

// Finds where the picture being sent ends, in the staged bytes or the rest
// of the held page: at the next picture or header start code, else at the
// page's end (every page begins with its headers). Each byte is looked at
// once: the search resumes where it stopped.
void findPictureEnd(DecodeUnit& u) {
    PsMux& m = g_ps;
    const PsStream& s = m.video;
    int64_t total = s.position + static_cast<int64_t>(s.staged + s.pageLeft);
    auto byteAt = [&](int64_t k) {
        size_t i = static_cast<size_t>(k - s.position);
        return i < s.staged ? s.stage[i] : s.page[i - s.staged];
    };
    int64_t q = std::max({m.endSearch, s.position, u.picture + 4});
    for (; q + 3 < total; ++q) {
        if (byteAt(q) != 0 || byteAt(q + 1) != 0 || byteAt(q + 2) != 1) continue;
        uint8_t code = byteAt(q + 3);
        if (code == 0x00 || code == 0xB3 || code == 0xB8 || code == 0xB7) {
            u.end = q;
            return;
        }
    }
    m.endSearch = q;
    if (s.pageLeft == 0 && !s.lastPage) return;  // the page's end is not in hand yet
    u.end = total;
}

// Decode time of the stream's first unit not yet wholly sent, with the bytes
// still missing of it.
void firstMissing(PsStream& s, int kind, double& due, double& missing) {
    const PsMux& m = g_ps;
    for (DecodeUnit& u : s.buffer.units) {
        if (u.end < 0 && kind == kVideo) findPictureEnd(u);
        if (u.end >= 0 && u.end <= s.position) continue;
        due = u.decode;
        missing = u.end >= 0 ? static_cast<double>(u.end - s.position) : kSlotBytes - kPesHeaderBytes;
        return;
    }
    if (kind == kAudio) {  // the frame at the end of the sent bytes, not found yet
        due = m.frameTime;
        missing = m.audio.bitRate / 8 * m.framePeriod;
    } else {
        due = m.firstPicture ? m.videoStart : m.decodeTime + m.period;
        missing = kSlotBytes - kPesHeaderBytes;
    }
}

// A running stream is due when its next unit, interleaved with the other
// stream's packets, could no longer be completed before its decode time
// unless it is sent now. While the other stream sends its last page, the
// margin is measured at the rate this stream will have alone, so that it
// enters the slower stretch with a full buffer.
bool due(PsStream& s, int kind, double t, double& when) {
    const PsMux& m = g_ps;
    if (s.ended) return false;
    double missing = 0;
    firstMissing(s, kind, when, missing);
    double packets = std::ceil(missing / (kSlotBytes - kPesHeaderBytes));
    const PsStream& other = kind == kVideo ? m.audio : m.video;
    double rate = m.muxRate;
    if (other.lastPage && !other.ended) rate = muxRateFor(kind == kVideo ? s.bitRate : 0, kind == kAudio ? s.bitRate : 0);
    double slotSeconds = kSlotBytes / rate;
    return when - t < (2 * packets + 1) * slotSeconds;
}

// A stream that is due goes first (the earlier one when both are); otherwise
// the rate choice, held back while its packet would overflow its decoder
// buffer: then the other stream goes if it fits, else padding.
int selectNextPacket() {
    PsMux& m = g_ps;
    if (m.pendingPadding > 0) return kPadding;
    int slot = currentSlot();
    double t = payloadArrival();
    double whenV = 0, whenA = 0;
    bool dueV = due(m.video, kVideo, t, whenV) && fits(m.video, kVideo, slot, t);
    bool dueA = due(m.audio, kAudio, t, whenA) && fits(m.audio, kAudio, slot, t);
    if (dueV && dueA) return whenV <= whenA ? kVideo : kAudio;
    if (dueV) return kVideo;
    if (dueA) return kAudio;
    int choice = rateChoice();
    if (choice == kPadding) return kPadding;
    PsStream& chosen = choice == kVideo ? m.video : m.audio;
    if (fits(chosen, choice, slot, t)) return choice;
    int otherKind = choice == kVideo ? kAudio : kVideo;
    PsStream& other = choice == kVideo ? m.audio : m.video;
    if (!other.ended && fits(other, otherKind, slot, t)) return otherKind;
    return kPadding;
}

// Time stamps of the first picture of the payload; moves the video clocks on.
int scanVideo(int payload, int& flags, uint8_t* stamps) {
    PsMux& m = g_ps;
    const uint8_t* b = m.video.stage;
    size_t n = m.video.staged;
    flags = 0;
    for (int i = 0; i < payload; ++i) {
        if (static_cast<size_t>(i) + 3 >= n || b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        uint8_t code = b[i + 3];
        if ((code == 0xB3 || code == 0xB8 || code == 0xB7) && m.headerStart < 0) m.headerStart = m.video.position + i;
        if (code == 0xB8) {
            m.gopPending = true;
        } else if (code == 0x00) {
            if (static_cast<size_t>(i) + 5 >= n) break;
            int tref = (b[i + 4] << 2) | (b[i + 5] >> 6);
            int type = (b[i + 5] >> 3) & 7;
            if (type < 1 || type > 3) {
                errorMessage("check_video_elem_stream", "picture_coding_type [%d] not supported !!!", type);
                return VELA_INVALID_ARGUMENT;
            }
            double pts, dts;
            if (m.firstPicture) {
                m.firstPicture = false;
                m.decodeTime = m.videoStart;
                dts = m.decodeTime;
                pts = m.videoStart + (tref + 1) * m.period;
                m.displayBase = m.videoStart + m.period;
                m.gopPending = false;
            } else {
                m.decodeTime += m.period;
                dts = m.decodeTime;
                if (type != 3 && m.gopPending) {
                    m.displayBase += (m.lastReferenceTref + 1) * m.period;
                    m.gopPending = false;
                }
                pts = m.displayBase + tref * m.period;
            }
            if (type != 3) m.lastReferenceTref = tref;
            // the picture's unit: its bytes with the headers in front, out at its decode time
            int64_t start = m.headerStart >= 0 ? m.headerStart : m.video.position + i;
            m.headerStart = -1;
            std::deque<DecodeUnit>& units = m.video.buffer.units;
            if (!units.empty() && units.back().end < 0) units.back().end = start;
            units.push_back(DecodeUnit{type == 3 ? pts : dts, start, -1, m.video.position + i});
            if (flags == 0) {
                if (type == 3) {
                    flags = 2;
                    putStamp(stamps, 2, pts);
                } else {
                    flags = 3;
                    putStamp(stamps, 3, pts);
                    putStamp(stamps + 5, 1, dts);
                }
            }
        }
        i += 2;
    }
    return 0;
}

// Frame starts in the audio payload, each found from the one before by its
// header's length; the PTS of the first.
void scanAudio(int payload, int& flags, uint8_t* stamps) {
    PsMux& m = g_ps;
    const uint8_t* b = m.audio.stage;
    size_t n = m.audio.staged;
    flags = 0;
    int64_t begin = m.audio.position, end = m.audio.position + payload;
    auto lengthAt = [&](int64_t pos) -> int32_t {
        size_t i = static_cast<size_t>(pos - begin);
        if (i + 3 > n || b[i] != 0xFF || b[i + 1] < 0xF0) return 0;
        uint8_t h[4] = {b[i], static_cast<uint8_t>(b[i + 1] | 0x08), b[i + 2], 0};
        return audioFrameLength(h);
    };
    int64_t pos = m.nextFrame < 0 ? begin : m.nextFrame;
    while (pos < end) {
        if (pos < begin) pos = begin;
        int32_t len = lengthAt(pos);
        if (len <= 0) {  // lost the frame grid: look for the next sync
            ++pos;
            continue;
        }
        if (flags == 0) {
            flags = 2;
            putStamp(stamps, 2, m.frameTime);
        }
        m.audio.buffer.units.push_back(DecodeUnit{m.frameTime, pos, pos + len, pos});
        m.frameTime += m.framePeriod;
        pos += len;
    }
    m.nextFrame = pos;
}

// One packet of the chosen stream in the current slot.
int writePacket(int file, int kind, int* needVideo) {
    PsMux& m = g_ps;
    int slot = currentSlot();
    if (kind == kPadding) {
        int size = m.pendingPadding > 0 ? m.pendingPadding : slot;
        m.pendingPadding = 0;
        uint8_t* h = m.header;
        h[0] = 0;
        h[1] = 0;
        h[2] = 1;
        h[3] = 0xBE;
        h[4] = static_cast<uint8_t>((size - 6) >> 8);
        h[5] = static_cast<uint8_t>((size - 6) & 0xFF);
        int r = writeOrFail(file, h, 6, "Could not write PES_packet to output file.");
        if (r == 0) r = writeOrFail(file, m.padding, size - 6, "Could not write padding_stream to output file.");
        if (r != 0) return r;
        m.paddingSent += size;
        return 0;
    }
    PsStream& s = kind == kVideo ? m.video : m.audio;
    int payload = payloadFor(s, kind, slot);
    int extra = 0;
    int room = slot - kPesHeaderBytes - payload;
    bool rest = s.lastPage && s.pageLeft == 0 && static_cast<size_t>(payload) == s.staged;
    // audio that fills its last packet exactly ends there; video sends an empty packet after
    if (rest && (room > 0 || kind == kAudio)) s.ended = true;
    if (room > 0) {
        if (room > 21) m.pendingPadding = room;  // a padding packet fills the slot
        else extra = room;
    }
    int flags = 0;
    uint8_t stamps[10];
    if (kind == kVideo) {
        int r = scanVideo(payload, flags, stamps);
        if (r != 0) return r;
    } else {
        scanAudio(payload, flags, stamps);
    }
    uint8_t* h = m.header;
    int hdl = 10 + extra;
    int len = 3 + hdl + payload;
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = kind == kVideo ? 0xE0 : 0xC0;
    h[4] = static_cast<uint8_t>(len >> 8);
    h[5] = static_cast<uint8_t>(len & 0xFF);
    h[6] = 0x80;  // '10', not scrambled, no priority, no alignment, no copyright, copy
    h[7] = static_cast<uint8_t>(flags == 3 ? 0xC0 : flags == 2 ? 0x80 : 0x00);
    h[8] = static_cast<uint8_t>(hdl);
    int stampBytes = flags == 3 ? 10 : flags == 2 ? 5 : 0;
    std::memcpy(h + 9, stamps, static_cast<size_t>(stampBytes));
    std::memset(h + 9 + stampBytes, 0xFF, static_cast<size_t>(hdl - stampBytes));
    int r = writeOrFail(file, h, 9 + hdl, "Could not write PES_packet to output file.");
    if (r == 0) {
        r = writeOrFail(file, s.stage, payload,
                        kind == kVideo ? "Could not write video_stream to output file."
                                       : "Could not write audio_stream to output file.");
    }
    if (r != 0) return r;
    s.sent += payload;
    std::memmove(s.stage, s.stage + payload, s.staged - static_cast<size_t>(payload));
    s.staged -= static_cast<size_t>(payload);
    s.position += payload;
    if (s.ended && !s.buffer.units.empty() && s.buffer.units.back().end < 0) s.buffer.units.back().end = s.position;
    refill(s, kind == kVideo, needVideo);
    return 0;
}

int packetLoop(int file, int* needVideo) {
    PsMux& m = g_ps;
    for (;;) {
        if (m.video.ended && m.audio.ended && m.pendingPadding == 0) {
            static const uint8_t kEnd[4] = {0, 0, 1, 0xB9};
            int r = writeOrFail(file, kEnd, 4, "Could not write MPEG_program_end_code to output file.");
            m.finished = true;
            *needVideo = 1;
            return r;
        }
        if (m.audioWanted || *needVideo == 1) return 0;
        if (!m.paramsRead) {
            int r = getVideoParameters();
            if (r == 0) r = getAudioParameters();
            if (r != 0) return r;
            m.muxRate = computeMuxRate();
            calculateAvDelay();
            double data = std::floor((m.video.bitRate + m.audio.bitRate) * 1.0101835915088928);
            m.paddingRate = std::floor((m.muxRate * 8 - data) * 0.9974248927038628);
            if (m.paddingRate < 0) m.paddingRate = 0;
            m.video.buffer.size = m.videoBoundSize * 1024.0;
            m.audio.buffer.size = 32 * 128.0;
            m.paramsRead = true;
        }
        if (m.packetCount == 0 && m.pendingPadding == 0) {
            if (m.video.ended || m.audio.ended) {
                if (m.video.ended) m.video.bitRate = 0;
                if (m.audio.ended) m.audio.bitRate = 0;
                m.paddingRate = 0;
            }
            if (m.firstPackWritten) m.scr += static_cast<double>(m.bytesSincePack) / m.muxRate;
            m.muxRate = computeMuxRate();
            int r = writePackHeader(file);
            if (r != 0) return r;
        }
        int kind = selectNextPacket();
        int r = writePacket(file, kind, needVideo);
        if (r != 0) return r;
        if (m.pendingPadding == 0) m.packetCount = (m.packetCount + 1) % kPacketsPerPack;
    }
}

}  // namespace

void resetPsEncoder() { g_ps.started = false; }

int ps_enc(const uint8_t* video, int32_t videoBytes, const uint8_t* audio, int32_t audioBytes, int lastVideo,
           int lastAudio, int file, int* needVideo) {
    PsMux& m = g_ps;
    if (!m.started) {
        m = PsMux{};
        m.started = true;
        m.video.capacity = kVideoStage;
        m.audio.capacity = kAudioStage;
        std::memset(m.padding, 0xFF, sizeof m.padding);
        takePage(m.audio, audio, audioBytes, lastAudio, false, needVideo);
        takePage(m.video, video, videoBytes, lastVideo, true, needVideo);
    } else if (m.finished) {
        *needVideo = 1;
        return 0;
    } else if (*needVideo != 0) {
        takePage(m.video, video, videoBytes, lastVideo, true, needVideo);
    } else {
        takePage(m.audio, audio, audioBytes, lastAudio, false, needVideo);
    }
    return packetLoop(file, needVideo);
}
