// The MPEG-1 multiplexer's numbers on hand-written streams: clock fields,
// stream parameters, the first clocks and packs, picture and audio stamps,
// the end of the streams, Video CD sectors and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

#include "frame/file.h"
#include "frame/log.h"
#include "mux/chunk.h"
#include "mux/mux.h"
#include "mux/mux_support.h"
#include "support/log_capture.h"

using namespace muxtest;

namespace {

using kvtest::LogCapture;

// A GOP of 15 pictures in coding order, each of the given size.
std::vector<SynthPicture> gop15(int bytes) {
    const int trefs[15] = {2, 0, 1, 5, 3, 4, 8, 6, 7, 11, 9, 10, 14, 12, 13};
    std::vector<SynthPicture> g;
    for (int k = 0; k < 15; ++k) g.push_back({trefs[k], k == 0 ? 1 : trefs[k] % 3 == 2 ? 2 : 3, bytes});
    return g;
}

struct Muxed {
    int result = 0;
    Bytes file;
    SystemStream s;
};

Muxed runMux(const Bytes& video, const Bytes& audio, int vcd, int nullByte) {
    kvtest::TempDir dir;
    Muxed m;
    m.result = multiplex(1, cutGops(video), cutFrames(audio), dir.file("out.mpg"), vcd, nullByte);
    m.file = readBytes(dir.file("out.mpg"));
    m.s = parseSystemStream(m.file);
    return m;
}

int bodyLength(const Bytes& f, size_t at) { return (f[at + 4] << 8) | f[at + 5]; }

TEST(Mpeg1Clock, TimeStampFieldsAndWrap) {
    struct Case {
        int kind;
        uint64_t clock;
        uint8_t bytes[5];
    } cases[] = {
        {kStampPts, 65403, {0x21, 0x00, 0x03, 0xFE, 0xF7}},
        {kStampDts, 62400, {0x11, 0x00, 0x03, 0xE7, 0x81}},
        {kStampPtsWithDts, 71409, {0x31, 0x00, 0x05, 0x2D, 0xE3}},
        {kStampScr, kClock33Mask, {0x2F, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        uint8_t out[5];
        timeStampBytes(c.kind, c.clock, out);
        EXPECT_EQ(0, std::memcmp(out, c.bytes, 5)) << c.clock;
        EXPECT_EQ(timeStampValue(out), c.clock);
    }
    EXPECT_EQ(addToClock33(kClock33Mask, 1), 0u);
    EXPECT_EQ(addToClock33(kClock33Mask - 5, 10), 4u);
}

TEST(Mpeg1Params, VideoAndAudioHeaders) {
    struct VCase {
        int rateCode, bitRate, vbv;
        int result;
        double period;
        int constrained;
    } vcases[] = {
        {4, 1150000, 40960, 0, 3003.0, 1}, {3, 1856000, 40960, 0, 3600, 1}, {1, 1856400, 40960, 0, 3753.75, 0},
        {8, 3000000, 229376, 0, 1500, 0},   {0, 1150000, 40960, -11, 0, 0},   {9, 1150000, 40960, -11, 0, 0},
    };
    for (const VCase& c : vcases) {
        LogCapture log;
        Bytes v = synthVideo(c.bitRate, c.vbv, c.rateCode, {{{0, 1, 100}}});
        MuxStreamParams p;
        EXPECT_EQ(checkVideo(v.data(), static_cast<int32_t>(v.size()), p), c.result) << c.rateCode;
        if (c.result != 0) {
            EXPECT_NE(log.text().find("ERROR in checkVideo: Undefined picture rate code."), std::string::npos);
            continue;
        }
        EXPECT_EQ(p.videoBitRate, c.bitRate);
        EXPECT_EQ(p.vbvSize, c.vbv);
        EXPECT_NEAR(p.framePeriod, c.period, 0.001);
        EXPECT_EQ(p.constrained, c.constrained);
    }
    // a page that starts with a picture leaves the parameters alone
    Bytes pic = synthVideo(1150000, 40960, 4, {{{0, 1, 100}}});
    MuxStreamParams p;
    EXPECT_EQ(checkVideo(pic.data() + 20, 100, p), 0);
    EXPECT_EQ(p.videoBitRate, 0);
    EXPECT_NEAR(p.framePeriod, 3003.003, 1e-9);  // the default period stays

    struct ACase {
        int kbps, frequency;
        int size;
        double duration;
    } acases[] = {{224, 44100, 731, 2351.0204}, {128, 48000, 384, 2160}, {384, 32000, 1728, 3240}, {32, 44100, 104, 2351.0204}};
    for (const ACase& c : acases) {
        Bytes a = synthAudio(c.kbps, c.frequency, 2);
        MuxStreamParams q;
        ASSERT_EQ(checkAudio(a.data(), static_cast<int32_t>(a.size()), q), 0);
        EXPECT_EQ(q.frameSize, c.size);
        EXPECT_NEAR(q.frameDuration, c.duration, 0.0001);
        EXPECT_EQ(q.audioBitRate, c.kbps * 1000);
    }
    LogCapture log;
    Bytes bad(40, 0x12);
    MuxStreamParams q;
    EXPECT_EQ(checkAudio(bad.data(), 40, q), -11);
    EXPECT_NE(log.text().find("ERROR in checkAudio: Could not find audio frame header in check buffer."),
              std::string::npos);
}

// First clocks, mux rate and the first packs of each kind.
TEST(Mpeg1Setup, FirstClocksAndPacks) {
    struct Case {
        int vcd, videoRate, vbv, audioKbps, frequency;
        uint32_t muxField;
        uint64_t firstScr, step, firstDts, firstAudioPts;
        size_t firstAudioPack;
    } cases[] = {
        {1, 1150000, 40960, 224, 44100, 0x801B91, 36000, 1200, 62400, 65403, 20},
        {0, 1150000, 40960, 224, 44100, 0x801B91, 35580, 1186, 61672, 64675, 20},
        {0, 1150000, 40960, 128, 48000, 0x8019A9, 38220, 1274, 66248, 69251, 20},
        {0, 3000000, 229376, 128, 48000, 0x803E61, 15720, 524, 70216, 73219, 102},
        {0, 400000, 40960, 224, 44100, 0x800CB5, 77190, 2573, 133796, 136799, 20},
    };
    for (const Case& c : cases) {
        Bytes v = synthVideo(c.videoRate, c.vbv, 4, {gop15(2400), gop15(2400)});
        Bytes a = synthAudio(c.audioKbps, c.frequency, 60);
        Muxed m = runMux(v, a, c.vcd, 0);
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "");
        const Bytes& f = m.file;
        uint32_t field = (f[9] << 16) | (f[10] << 8) | f[11];
        EXPECT_EQ(field, c.muxField);
        EXPECT_EQ(m.s.packs[0].scr, c.firstScr);
        for (size_t k = 1; k < m.s.packs.size(); ++k) EXPECT_EQ(m.s.packs[k].scr - m.s.packs[k - 1].scr, c.step);
        // packs 0 and 1: the system headers; then video until the audio starts
        EXPECT_EQ(f[15], 0xBB);
        EXPECT_EQ(f[m.s.packs[1].offset + 15], 0xBB);
        EXPECT_EQ(f[m.s.packs[1].offset + 24], 0xC0);
        const Packet* firstVideo = nullptr;
        const Packet* firstAudio = nullptr;
        for (const Packet& p : m.s.packets) {
            if (p.streamId == 0xE0 && !firstVideo) firstVideo = &p;
            if (p.streamId == 0xC0 && !firstAudio) firstAudio = &p;
            if (p.packIndex < c.firstAudioPack) {
                EXPECT_EQ(p.streamId, 0xE0) << p.packIndex;
            }
        }
        ASSERT_TRUE(firstVideo && firstAudio);
        EXPECT_EQ(firstVideo->packIndex, 2u);
        EXPECT_EQ(firstAudio->packIndex, c.firstAudioPack);
        EXPECT_EQ(firstVideo->dts, c.firstDts);
        EXPECT_EQ(firstVideo->pts, c.firstDts + static_cast<uint64_t>(std::floor(3 * 3003.003 + 0.5)));
        EXPECT_EQ(firstAudio->pts, c.firstAudioPts);
        int stdField = (c.vbv + 6144) >> 10;
        EXPECT_EQ(firstVideo->stdScale, 1);
        EXPECT_EQ(firstVideo->stdSize, stdField);
        EXPECT_EQ(firstAudio->stdScale, 0);
        EXPECT_EQ(firstAudio->stdSize, 32);
    }
}

// The constrained flags and the video bound of the system headers: the fixed
// bounds while the buffer fits them, else the buffer the packets announce
// (beyond 46 KB a stream is no longer constrained).
TEST(Mpeg1Setup, ConstrainedFlagsInTheSystemHeaders) {
    struct Case {
        int videoRate, vbv;
        uint8_t videoFlags, audioFlags, boundHigh, bound;
    } cases[] = {{1856000, 40960, 0x01, 0x05, 0xE0, 0x2E},
                 {1856400, 40960, 0x00, 0x04, 0xE0, 0xE6},
                 {1856000, 327680, 0x00, 0x04, 0xE1, 0x46},  // 326 KB
                 {3000000, 327680, 0x00, 0x04, 0xE1, 0x46},
                 {3000000, 229376, 0x00, 0x04, 0xE0, 0xE6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.videoRate) + " " + std::to_string(c.vbv));
        Muxed m = runMux(synthVideo(c.videoRate, c.vbv, 4, {gop15(2400)}), synthAudio(224, 44100, 40), 0, 0);
        ASSERT_EQ(m.result, 0);
        const uint8_t* v = &m.file[12];
        const uint8_t* a = &m.file[m.s.packs[1].offset + 12];
        const uint8_t videoHeader[15] = {0, 0, 1, 0xBB, 0, 9, m.file[9], m.file[10], m.file[11], c.videoFlags, 0xE1, 0xFF,
                                         0xE0, c.boundHigh, c.bound};
        const uint8_t audioHeader[15] = {0, 0, 1, 0xBB, 0, 9, m.file[9], m.file[10], m.file[11], c.audioFlags, 0xE0, 0xFF,
                                         0xC0, 0xC0, 0x20};
        EXPECT_EQ(0, std::memcmp(v, videoHeader, 15));
        EXPECT_EQ(0, std::memcmp(a, audioHeader, 15));
        EXPECT_EQ(bodyLength(m.file, 12 + 15), 2291);
    }
}

// Stamps of each picture, from the group base and the temporal references.
TEST(Mpeg1Stamps, PicturesOfTwoGroups) {
    Bytes v = synthVideo(1150000, 40960, 4, {gop15(2400), gop15(2400)});
    Muxed m = runMux(v, synthAudio(224, 44100, 60), 1, 0);
    ASSERT_EQ(m.result, 0);
    Bytes es = extractStream(m.file, m.s, 0xE0);
    struct Expect {
        int picture;  // in coding order over both groups
        uint64_t pts, dts;  // dts 0: none
    } expect[] = {{0, 71409, 62400}, {1, 65403, 0}, {2, 68406, 0}, {3, 80418, 71409},
                  {15, 107445 + 9009, 107445}, {16, 107445 + 3003, 0}, {18, 125463, 116454}};
    // stream offsets of the picture start codes
    std::vector<size_t> pics;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) pics.push_back(i);
    }
    ASSERT_EQ(pics.size(), 30u);
    for (const Expect& e : expect) {
        size_t at = pics[static_cast<size_t>(e.picture)], pos = 0;
        const Packet* holder = nullptr;
        for (const Packet& p : m.s.packets) {
            if (p.streamId != 0xE0) continue;
            if (at >= pos && at < pos + static_cast<size_t>(p.payloadBytes)) holder = &p;
            pos += static_cast<size_t>(p.payloadBytes);
        }
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->hasPts) << e.picture;
        EXPECT_EQ(holder->pts, e.pts) << e.picture;
        EXPECT_EQ(holder->hasDts, e.dts != 0) << e.picture;
        if (e.dts) {
            EXPECT_EQ(holder->dts, e.dts) << e.picture;
        }
    }
}

// Audio stamps: 48 kHz advances by 2160 ticks a frame; 44.1 kHz keeps to the
// exact frame times within a tick.
TEST(Mpeg1Stamps, AudioFrameTimes) {
    struct Case {
        int kbps, frequency;
        double duration;
    } cases[] = {{128, 48000, 2160}, {224, 44100, 103680000.0 / 44100}, {64, 44100, 103680000.0 / 44100}};
    for (const Case& c : cases) {
        Bytes a = synthAudio(c.kbps, c.frequency, 400);
        Muxed m = runMux(synthVideo(1150000, 40960, 4, {gop15(6000), gop15(6000), gop15(6000)}), a, 0, 0);
        ASSERT_EQ(m.result, 0);
        std::vector<Bytes> frames = cutFrames(a);
        std::vector<size_t> starts;
        for (size_t k = 0, at = 0; k < frames.size(); at += frames[k++].size()) starts.push_back(at);
        size_t pos = 0;
        const Packet* first = nullptr;
        int checked = 0;
        for (const Packet& p : m.s.packets) {
            if (p.streamId != 0xC0) continue;
            auto it = std::lower_bound(starts.begin(), starts.end(), pos);
            size_t end = pos + static_cast<size_t>(p.payloadBytes);
            bool begins = it != starts.end() && *it < end;
            EXPECT_EQ(p.hasPts, begins);
            if (begins) {
                if (!first) first = &p;
                double n = static_cast<double>(it - starts.begin());
                double want = static_cast<double>(first->pts) + n * c.duration;
                EXPECT_LE(std::fabs(static_cast<double>(p.pts) - want), c.frequency == 48000 ? 0.0 : 1.5) << n;
                ++checked;
            }
            pos = end;
        }
        EXPECT_GT(checked, 20);
    }
}

// A video stream of three GOPs whose total size with the end code is
// packs x 2294 + rest bytes.
Bytes videoOfSize(int packs, int rest) {
    std::vector<SynthPicture> g = gop15(2400);
    const int total = static_cast<int>(synthVideo(1150000, 40960, 4, {gop15(2400), gop15(2400), g}).size()) + 4;
    g.back().bytes += packs * 2294 + rest - total;
    return synthVideo(1150000, 40960, 4, {gop15(2400), gop15(2400), g});
}

// The last packs of the video stream by the bytes of its last chunk, where
// the video ends the system stream (the audio has ended before).
TEST(Mpeg1End, VideoEndingsByLastChunk) {
    struct Case {
        int rest;  // total video bytes (with the end code) modulo 2294
    } cases[] = {{1000}, {2293}, {3}, {0}, {2274}, {2275}, {2290}};
    for (const Case& c : cases) {
        const int target = 48 * 2294 + c.rest;
        Bytes v = videoOfSize(48, c.rest);
        ASSERT_EQ(static_cast<int>(v.size()) + 4, target);
        Muxed m = runMux(v, synthAudio(224, 44100, 10), 0, 0);
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "");
        const Bytes& f = m.file;
        // the packs that carry video (a video packet, or the end padding that closes the video)
        std::vector<size_t> videoPacks;
        for (const Pack& p : m.s.packs) {
            size_t b = p.offset + 12;
            if (f[b + 3] == 0xE0 || (f[b + 3] == 0xBE && bodyLength(f, b) == 2302)) videoPacks.push_back(b);
        }
        ASSERT_GE(videoPacks.size(), 2u);
        size_t last = videoPacks.back(), before = videoPacks[videoPacks.size() - 2];
        auto endsWithEndCode = [&](size_t body) {
            return f[body + 2308] == 0 && f[body + 2309] == 0 && f[body + 2310] == 1 && f[body + 2311] == 0xB9;
        };
        EXPECT_TRUE(endsWithEndCode(last)) << c.rest;
        int r = c.rest;
        if (r == 0 || r >= 2291) {
            // the end code's pack is one end padding packet; a full pack before it
            EXPECT_EQ(f[last + 3], 0xBE);
            EXPECT_EQ(bodyLength(f, last), 2302);
            EXPECT_EQ(f[before + 3], 0xE0);
            EXPECT_EQ(bodyLength(f, before), 2306);
            if (r == 2293) {
                EXPECT_EQ(f[before + 18 + 2293], 0);  // one zero byte after the stream
            }
        } else if (r <= 2274) {
            EXPECT_EQ(f[last + 3], 0xE0);
            EXPECT_EQ(bodyLength(f, last), r + 12);
            size_t pad = last + 18 + static_cast<size_t>(r);
            EXPECT_EQ(f[pad + 3], 0xBE);
            EXPECT_EQ(bodyLength(f, pad), 2294 - r - 10);
            EXPECT_EQ(bodyLength(f, before), 2306);
        } else {
            EXPECT_EQ(f[last + 3], 0xE0);
            EXPECT_EQ(bodyLength(f, last), 2302);
        }
        Bytes es = extractStream(f, m.s, 0xE0);
        while (es.size() > v.size() + 4 && es.back() == 0) es.pop_back();
        Bytes want = v;
        for (uint8_t b : {0, 0, 1, 0xB7}) want.push_back(b);
        EXPECT_EQ(es, want) << r;
        for (const Pack& p : m.s.packs) EXPECT_EQ(p.bytes, 2324u);
        EXPECT_EQ(m.s.endCodes, 1);
        EXPECT_TRUE(m.s.endCodeLast);
    }
}

// The last audio packets, where the audio ends the system stream (the video
// has ended before): stuffing for an even count, an end padding packet or
// the end code in the last 4 bytes. Spare room in a last packet is taken
// by stuffing bytes in its header: the audio comes out again without a byte
// after its last frame.
TEST(Mpeg1End, AudioEndings) {
    struct Case {
        int kbps, frequency, frames, vcd;
        int c;  // bytes of the last chunk
    } cases[] = {
        // c <= P - 20: the packet, then an end padding packet
        {128, 48000, 6, 0, 5}, {128, 48000, 12, 0, 10}, {128, 48000, 29, 0, 1940}, {128, 48000, 6, 1, 25},
        {128, 48000, 12, 1, 50},
        // P - 19 <= c <= P - 4: the packet ends 4 bytes before the end code
        {224, 44100, 44, 0, 2295}, {224, 44100, 198, 0, 2284}, {192, 44100, 132, 0, 2290},
        {128, 48000, 89, 1, 2270}, {128, 48000, 178, 1, 2261},
        // c > P - 4: a full-length packet, the end code in a later pack
        {128, 44100, 55, 0, 2296}, {128, 44100, 33, 0, 2297}, {128, 44100, 11, 0, 2298},
        {384, 48000, 91, 1, 2277}, {192, 44100, 269, 1, 2279},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.kbps << " kbit/s, " << k.frames << " frames, vcd " << k.vcd);
        Bytes a = synthAudio(k.kbps, k.frequency, k.frames);
        const int H = k.vcd ? 20 : 0, P = 2299 - H, end = 2312 - H;
        int c = static_cast<int>(a.size());
        while (c >= P + 2) c -= P;
        ASSERT_EQ(c, k.c);
        Muxed m = runMux(synthVideo(1150000, 40960, 4, {gop15(400)}), a, k.vcd, 1);
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "");
        const Packet* lastAudio = nullptr;
        for (const Packet& p : m.s.packets) {
            if (p.streamId == 0xC0) lastAudio = &p;
        }
        ASSERT_TRUE(lastAudio);
        const Bytes& f = m.file;
        size_t body = m.s.packs[lastAudio->packIndex].offset + 12;
        const int stuffing = static_cast<int>(lastAudio->payloadOffset - lastAudio->offset) - 6 - 7;
        const bool even = c % 2 == 0;
        EXPECT_EQ(lastAudio->packetLength % 2, 0);
        EXPECT_EQ(lastAudio->payloadBytes, c);
        auto endCodeAt = [&](size_t at) { return f[at] == 0 && f[at + 1] == 0 && f[at + 2] == 1 && f[at + 3] == 0xB9; };
        if (c <= P - 20) {
            EXPECT_EQ(lastAudio->packetLength, c + 7 + (even ? 1 : 0));
            EXPECT_EQ(stuffing, even ? 1 : 0);
            size_t pad = body + 6 + static_cast<size_t>(lastAudio->packetLength);
            EXPECT_EQ(f[pad + 3], 0xBE);
            EXPECT_EQ(static_cast<int>(pad - body) + bodyLength(f, pad) + 10, end);
            EXPECT_TRUE(endCodeAt(body + end - 4));
        } else if (c <= P - 4) {
            EXPECT_EQ(lastAudio->packetLength, 2302 - H);
            EXPECT_EQ(stuffing, P - 4 - c);
            EXPECT_TRUE(endCodeAt(body + end - 4));
        } else {
            EXPECT_EQ(lastAudio->packetLength, 2306 - H);
            EXPECT_EQ(stuffing, P - c);
            // a later audio pack is one end padding packet up to the pack's end
            bool closed = false;
            for (size_t i = lastAudio->packIndex + 1; i < m.s.packs.size() && !closed; ++i) {
                size_t b = m.s.packs[i].offset + 12;
                closed = f[b + 3] == 0xBE && bodyLength(f, b) == end - 10 && endCodeAt(b + end - 4);
            }
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(m.s.endCodes, 1);
        if (!k.vcd) {
            EXPECT_TRUE(m.s.endCodeLast);  // the null bytes of Video CD audio packs follow it
        }
        EXPECT_EQ(extractStream(f, m.s, 0xC0), a);
    }
}

// The end code ends the whole system stream, so the stream that ends first
// closes its last pack with padding in the end code's place: either stream
// first, each kind of last chunk. Both come out whole, every pack is whole,
// and no packet header holds more than 16 stuffing bytes.
TEST(Mpeg1End, OnlyTheStreamEndingLastCarriesTheEndCode) {
    struct Case {
        const char* first;
        int videoRest;    // video ending first: total video bytes modulo 2294
        int audioFrames;  // audio ending first: frames (and so its last chunk)
        int vcd;
    } cases[] = {
        {"video", 1000, 0, 0}, {"video", 0, 0, 0}, {"video", 2280, 0, 0}, {"video", 2293, 0, 1},
        // last chunks of 5, 2295, 2270 (Video CD) and 2297 bytes
        {"audio", 0, 6, 0}, {"audio", 0, 44, 0}, {"audio", 0, 89, 1}, {"audio", 0, 33, 0},
    };
    // Six GOPs, three seconds: longer than each audio stream ending first.
    const std::vector<std::vector<SynthPicture>> longVideo(6, gop15(2400));
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.first << " first, " << k.videoRest << " / " << k.audioFrames);
        const bool videoFirst = k.first[0] == 'v';
        const Bytes v = synthVideo(1150000, 40960, 4, videoFirst ? std::vector<std::vector<SynthPicture>>{gop15(1200)}
                                                                  : longVideo);
        Bytes video = v;
        if (videoFirst) {
            std::vector<SynthPicture> g = gop15(1200);
            g.back().bytes += 8 * 2294 + k.videoRest - (static_cast<int>(v.size()) + 4);
            video = synthVideo(1150000, 40960, 4, {g});
        }
        const int kbps = k.audioFrames == 89 ? 128 : k.audioFrames == 33 ? 128 : 224;
        const int hz = k.audioFrames == 89 ? 48000 : 44100;
        const Bytes a = videoFirst ? synthAudio(224, 44100, 200) : synthAudio(kbps, hz, k.audioFrames);
        Muxed m = runMux(video, a, k.vcd, 1);
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "");
        EXPECT_EQ(m.s.endCodes, 1);
        if (!k.vcd) {
            EXPECT_TRUE(m.s.endCodeLast);
        }
        for (const Pack& p : m.s.packs) EXPECT_EQ(p.bytes, 2324u);
        for (const Packet& p : m.s.packets) EXPECT_LE(p.payloadOffset - p.offset, 6u + 16 + 2 + 10) << p.offset;
        // The stream that ends first ends before the other's last packet.
        size_t lastVideo = 0, lastAudio = 0;
        for (const Packet& p : m.s.packets) (p.streamId == 0xE0 ? lastVideo : lastAudio) = p.offset;
        EXPECT_EQ(lastVideo < lastAudio, videoFirst);
        Bytes es = extractStream(m.file, m.s, 0xE0);
        while (es.size() > video.size() + 4 && es.back() == 0) es.pop_back();
        Bytes want = video;
        for (uint8_t b : {0, 0, 1, 0xB7}) want.push_back(b);
        EXPECT_EQ(es, want);
        EXPECT_EQ(extractStream(m.file, m.s, 0xC0), a);
    }
}

TEST(Mpeg1VideoCd, AudioSectorsShortOrWithTwentyZeroBytes) {
    for (int nullByte : {0, 1}) {
        Muxed m = runMux(synthVideo(1150000, 40960, 4, {gop15(2400), gop15(2400)}), synthAudio(224, 44100, 60), 1,
                         nullByte);
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "");
        for (const Pack& p : m.s.packs) {
            uint8_t id = m.file[p.offset + 12 + 3];
            bool audio = id == 0xC0 || (p.offset > 0 && m.file[p.offset + 12 + 3] == 0xBB);
            if (audio && !nullByte) {
                EXPECT_EQ(p.bytes, 2304u);
            } else {
                EXPECT_EQ(p.bytes, 2324u);
            }
            if (audio && nullByte) {
                for (size_t k = p.offset + 2304; k < p.offset + 2324; ++k) EXPECT_EQ(m.file[k], 0);
            }
            EXPECT_EQ(m.file[p.offset + 9], 0x80);
            EXPECT_EQ(m.file[p.offset + 10], 0x1B);
            EXPECT_EQ(m.file[p.offset + 11], 0x91);
        }
        for (const Packet& p : m.s.packets) {
            if (p.streamId == 0xC0 && p.payloadBytes == 2279) {
                EXPECT_EQ(p.packetLength, 2286);
            }
            if (p.streamId == 0xE0) {
                EXPECT_EQ(p.stdSize, 46);
            }
        }
    }
}

TEST(Mpeg1Failures, ReportedOnceWithTheirCodes) {
    struct Case {
        const char* what;
        Bytes video, audio;
        int vcd;
        int file;  // -1: no file
        int result;
        const char* message;
    } cases[] = {
        {"vcd vbv", synthVideo(1150000, 327680, 4, {gop15(2400)}), synthAudio(224, 44100, 40), 1, 0, -11,
         "ERROR in mpeg1Encoder: *** Can not Encode with Video CD Mode !! ***"},
        {"vbv delay 0", synthVideo(1150000, 40960, 4, {gop15(2400)}, 0), synthAudio(224, 44100, 40), 0, 0, -11,
         "ERROR in chunkVideo: BUFFER = 0 ########(i=20)"},
        {"no audio", synthVideo(1150000, 40960, 4, {gop15(2400)}), Bytes(800, 0x12), 0, 0, -11,
         "ERROR in checkAudio: Could not find audio frame header in check buffer."},
        {"write", synthVideo(1150000, 40960, 4, {gop15(2400)}), synthAudio(224, 44100, 40), 0, -1, -4,
         "ERROR in systemEncoder: Could not write to output file."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        kvtest::TempDir dir;
        std::vector<Bytes> frames = c.audio[0] == 0xFF ? cutFrames(c.audio) : std::vector<Bytes>{c.audio};
        std::vector<Bytes> gops = cutGops(c.video);
        int fd = c.file == 0 ? openFile(dir.file("x.mpg").c_str(), kFileWrite) : kInvalidFile;
        int r = multiplexToFile(1, gops, frames, fd, c.vcd, 0);
        closeFile(fd);
        EXPECT_EQ(r, c.result) << c.what;
        std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("ERROR"), text.rfind("ERROR")) << "reported once: " << text;
    }
}

TEST(Mpeg1Audio, FrameSpacingAcceptedAndRefused) {
    Bytes a = synthAudio(224, 44100, 60);
    std::vector<Bytes> frames = cutFrames(a);
    ASSERT_EQ(frames[0].size(), 731u);
    ASSERT_EQ(frames[2].size(), 732u);
    struct Case {
        int change;  // bytes added to frame 0
        int result;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0}, {3, -11}};
    for (const Case& c : cases) {
        std::vector<Bytes> f = frames;
        f[0].resize(static_cast<size_t>(731 + c.change), 0x55);
        LogCapture log;
        kvtest::TempDir dir;
        int r = multiplex(1, cutGops(synthVideo(1150000, 40960, 4, {gop15(2400), gop15(2400)})), f,
                          dir.file("x.mpg"));
        EXPECT_EQ(r, c.result) << c.change;
        if (c.result != 0) {
            EXPECT_NE(log.text().find("ERROR in chunkAudio: AAU Size Error: 734"), std::string::npos);
        }
    }
}

// Streams whose buffer would keep bytes that no unit takes out: a last
// picture larger than the room the video buffer keeps for it, bytes after the
// last audio frame. Padding packs would only move the clock on, for ever, so
// the run ends with an error where the stream stands; the largest of each that
// still fits ends as usual. A file-size limit turns a runaway into a failed
// write instead of a full disk.
TEST(Mpeg1End, BytesThatNeverLeaveTheBufferEndTheRun) {
    struct sigaction ignore {}, oldAction {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &oldAction);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = 4 << 20;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    struct Case {
        const char* what;
        int pictureBytes;  // the one picture of the stream, with its headers
        int audioTail;     // bytes after the last of 5 audio frames
        int vcd;
        int result;
        const char* message;
    } cases[] = {
        // The video buffer keeps 47104 - 2294 bytes of room before a full packet.
        {"last picture fits", 44900, 0, 0, 0, ""},
        {"last picture too large", 47104, 0, 0, -11, "ERROR in systemEncoder: Video buffer overflow (45880 / 66416)."},
        {"last picture too large, Video CD", 47104, 0, 1, -11,
         "ERROR in systemEncoder: Video buffer overflow (45880 / 67200)."},
        // Audio packs go while fewer than 1730 bytes are held.
        {"audio tail fits", 3000, 1800, 0, 0, ""},
        {"audio tail too long", 3000, 4000, 0, -11, "ERROR in systemEncoder: Audio buffer overflow ("},
        {"audio tail too long, Video CD", 3000, 4000, 1, -11, "ERROR in systemEncoder: Audio buffer overflow ("},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> frames = cutFrames(synthAudio(224, 44100, 5));
        frames.back().resize(frames.back().size() + static_cast<size_t>(c.audioTail), 0x55);
        LogCapture log;
        Muxed m;
        {
            kvtest::TempDir dir;
            m.result = multiplex(1, cutGops(synthVideo(1150000, 40960, 4, {{{0, 1, c.pictureBytes}}})), frames,
                                 dir.file("out.mpg"), c.vcd, 0);
            m.file = readBytes(dir.file("out.mpg"));
        }
        EXPECT_EQ(m.result, c.result) << c.what << ": " << log.text();
        EXPECT_LT(m.file.size(), 200000u) << c.what;
        if (c.result == 0) {
            m.s = parseSystemStream(m.file);
            EXPECT_EQ(m.s.error, "") << c.what;
            EXPECT_TRUE(m.s.endCodeLast) << c.what;
            EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << c.what << ": " << log.text();
        } else {
            const std::string text = log.text();
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find("ERROR"), text.rfind("ERROR")) << c.what << ": reported once: " << text;
        }
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &oldAction, nullptr);
}

}  // namespace

namespace {

// The STD checker itself: packs moved later make units late, packs moved
// earlier overflow the buffers; the stream as written passes.
TEST(StdChecker, FindsLateUnitsAndOverflows) {
    Bytes v = synthVideo(1150000, 40960, 4, {gop15(4000), gop15(4000), gop15(4000)});
    Muxed m = runMux(v, synthAudio(224, 44100, 120), 0, 0);
    ASSERT_EQ(m.result, 0);
    struct Case {
        int64_t shift;  // ticks added to every SCR
        bool late, over;
    } cases[] = {{0, false, false}, {45000, true, false}, {-30000, false, true}};
    for (const Case& c : cases) {
        Bytes f = m.file;
        for (const Pack& p : m.s.packs) {
            timeStampBytes(kStampScr, static_cast<uint64_t>(static_cast<int64_t>(p.scr) + c.shift), &f[p.offset + 4]);
        }
        SystemStream s = parseSystemStream(f);
        ASSERT_EQ(s.error, "");
        StdReport r = checkStd(f, s);
        EXPECT_EQ(r.lateUnits > 0, c.late) << c.shift << " " << r.firstProblem;
        EXPECT_EQ(r.overflows > 0, c.over) << c.shift << " " << r.firstProblem;
        EXPECT_EQ(r.videoUnits, 45);
        EXPECT_EQ(r.audioUnits, 120);
    }
}

}  // namespace

namespace {

// Hundreds of small pictures fit a large buffer at once: the decode queue
// holds them all and the model keeps them in time.
TEST(Mpeg1Model, ManySmallPicturesInALargeBuffer) {
    std::vector<std::vector<SynthPicture>> gops(20, gop15(300));
    Bytes v = synthVideo(3000000, 229376, 4, gops);
    Muxed m = runMux(v, synthAudio(128, 48000, 500), 0, 0);
    ASSERT_EQ(m.result, 0);
    ASSERT_EQ(m.s.error, "");
    StdReport r = checkStd(m.file, m.s);
    EXPECT_EQ(r.videoUnits, 300);
    EXPECT_EQ(r.lateUnits, 0) << r.firstProblem;
    EXPECT_EQ(r.overflows, 0) << r.firstProblem;
    Bytes es = extractStream(m.file, m.s, 0xE0);
    while (es.size() > v.size() + 4 && es.back() == 0) es.pop_back();
    EXPECT_EQ(es.size(), v.size() + 4);
}

}  // namespace
