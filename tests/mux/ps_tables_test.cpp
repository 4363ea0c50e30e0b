// The MPEG-2 program stream multiplexer's numbers on hand-written streams:
// mux rate and clock steps, the first stamps, the one-stream rate at the end,
// slots filled by padding or stuffing, frame stamps at every 44.1 kHz bit
// rate, rate pairs whose padding share would go negative, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame/file.h"
#include "frame/log.h"
#include "mux/mux_support.h"
#include "support/log_capture.h"

using namespace muxtest;

namespace {

// The multiplexer ends the video with the sequence end code.
Bytes withSequenceEnd(Bytes v) {
    for (uint8_t b : {0, 0, 1, 0xB7}) v.push_back(b);
    return v;
}

using kvtest::LogCapture;

std::vector<SynthPicture> gop(int pictures, int bytes) {
    // I(2) B(0) B(1) P(5) B(3) B(4) ...
    std::vector<SynthPicture> g;
    for (int k = 0; k < pictures; ++k) {
        int tref = k % 3 == 0 ? k + 2 : k - 1;
        g.push_back({tref, k == 0 ? 1 : k % 3 == 0 ? 2 : 3, bytes});
    }
    return g;
}

struct Muxed {
    int result = 0;
    Bytes file;
    SystemStream s;
};

Muxed runPs(const Bytes& video, const Bytes& audio) {
    kvtest::TempDir dir;
    Muxed m;
    m.result = multiplex(2, cutGops(video), cutFrames(audio), dir.file("out.mpg"));
    m.file = readBytes(dir.file("out.mpg"));
    m.s = parseSystemStream(m.file);
    return m;
}

double scrSeconds(const Pack& p) { return (static_cast<double>(p.scr) * 300 + p.scrExt) / 27000000.0; }

TEST(PsSetup, MuxRateClockStepsAndFirstStamps) {
    // 2,000,000 + 256,000 bits/s, a first I picture (reference 2) with vbv_delay 16384 at 29.97 Hz
    std::vector<std::vector<SynthPicture>> gops(8, gop(15, 8000));
    Bytes v = synthVideo(2000000, 229376, 4, gops, 16384);
    Bytes a = synthAudio(256, 48000, 300);
    Muxed m = runPs(v, a);
    ASSERT_EQ(m.result, 0);
    ASSERT_EQ(m.s.error, "");
    ASSERT_GT(m.s.packs.size(), 10u);
    EXPECT_EQ(m.s.packs[0].scr, 90000u);
    EXPECT_EQ(m.s.packs[0].scrExt, 0);
    EXPECT_EQ(m.s.packs[0].muxRate, 6250);
    const Bytes& sh = m.s.systemHeaderBytes.at(0);
    EXPECT_EQ(((sh[6] & 0x7F) << 15) | (sh[7] << 7) | (sh[8] >> 1), 6250);
    EXPECT_EQ(sh[9], 0x07);
    EXPECT_EQ(sh[10], 0xE1);
    EXPECT_EQ(m.s.videoBoundBytes, 229376);
    EXPECT_EQ(m.s.audioBoundBytes, 4096);
    // while both streams run every pack advances the clock by 6972 / 312500 s
    // (the base is rounded to the nearest 90 kHz tick, so within half a tick)
    size_t k = 1;
    for (; k < m.s.packs.size() && m.s.packs[k].muxRate == 6250; ++k) {
        EXPECT_NEAR(scrSeconds(m.s.packs[k]) - scrSeconds(m.s.packs[k - 1]), 6972.0 / 312500, 1.0 / 180000 + 1e-9);
    }
    EXPECT_GT(k, 10u);
    const Packet* firstVideo = nullptr;
    const Packet* firstAudio = nullptr;
    for (const Packet& p : m.s.packets) {
        if (p.streamId == 0xE0 && !firstVideo) firstVideo = &p;
        if (p.streamId == 0xC0 && !firstAudio) firstAudio = &p;
        EXPECT_EQ(m.file[p.offset + 6], 0x80);  // '10', not scrambled
    }
    ASSERT_TRUE(firstVideo && firstAudio);
    EXPECT_EQ(firstVideo->dts, 106384u);
    EXPECT_EQ(firstVideo->pts, 115393u);
    EXPECT_EQ(firstAudio->pts, 109387u);
    EXPECT_EQ(m.s.endCodes, 1);
    EXPECT_TRUE(m.s.endCodeLast);
    EXPECT_EQ(crc32Mpeg(m.s.mapBytes.data(), m.s.mapBytes.size()), 0u);
}

// After the video ends the audio goes on alone at a rate that carries it with
// its packet overhead (32000 bytes/s of 256 kbit/s audio need 32350).
TEST(PsSetup, OneStreamRateAfterTheVideoEnds) {
    Bytes v = synthVideo(2000000, 229376, 4, {gop(15, 4000)}, 16384);
    Bytes a = synthAudio(256, 48000, 400);
    Muxed m = runPs(v, a);
    ASSERT_EQ(m.result, 0);
    int last = m.s.packs.back().muxRate;
    EXPECT_EQ(last, 647);
    EXPECT_GE(last * 50.0, 32000.0 * 6972 / (6972 - 14 - 3 * 19));
    // no video after the rate fell
    bool fallen = false;
    for (const Packet& p : m.s.packets) {
        if (m.s.packs[p.packIndex].muxRate == 647) fallen = true;
        if (fallen) {
            EXPECT_EQ(p.streamId, 0xC0);
        }
    }
    EXPECT_TRUE(fallen);
}

// Every slot is filled: a short last packet is followed by a padding packet
// of at least 22 bytes, or its header takes up to 21 stuffing bytes.
TEST(PsSlots, LastPacketsFillTheirSlots) {
    int paddingAfter = 0, stuffed = 0;
    // steps of 11 bytes cannot jump over the 21 sizes that end in stuffing
    for (int extra = 0; extra < 2300; ++extra) {
        if (extra % 97 != 0 && extra % 11 != 0) continue;
        std::vector<SynthPicture> g = gop(15, 3000);
        g.back().bytes += extra;
        Bytes v = synthVideo(2000000, 229376, 4, {gop(15, 3000), g}, 16384);
        Muxed m = runPs(v, synthAudio(192, 44100, 80));
        ASSERT_EQ(m.result, 0);
        ASSERT_EQ(m.s.error, "") << extra;
        for (size_t k = 0; k + 1 < m.s.packs.size(); ++k) EXPECT_EQ(m.s.packs[k].bytes, 6972u) << extra;
        EXPECT_EQ(m.s.endCodes, 1);
        EXPECT_TRUE(m.s.endCodeLast);
        for (const Packet& p : m.s.packets) {
            int hdl = m.file[p.offset + 8];
            EXPECT_GE(hdl, 10);
            EXPECT_LE(hdl, 31);
            if (hdl > 10) ++stuffed;
        }
        // padding packets that share a slot
        for (size_t i = 0; i + 6 < m.file.size(); ++i) {
            if (m.file[i] == 0 && m.file[i + 1] == 0 && m.file[i + 2] == 1 && m.file[i + 3] == 0xBE) {
                int len = (m.file[i + 4] << 8) | m.file[i + 5];
                if (len + 6 < 2300) {
                    EXPECT_GE(len + 6, 22);
                    ++paddingAfter;
                }
            }
        }
        EXPECT_EQ(extractStream(m.file, m.s, 0xE0), withSequenceEnd(v));
    }
    EXPECT_GT(paddingAfter, 0);
    EXPECT_GT(stuffed, 0);
}

// Frames of both sizes are found at every 44.1 kHz bit rate: every packet in
// which a frame begins has the frame's stamp.
TEST(PsAudio, FrameStampsAtEveryBitRate) {
    for (int kbps : {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}) {
        Bytes a = synthAudio(kbps, 44100, 120);
        Muxed m = runPs(synthVideo(2000000, 229376, 4, {gop(15, 8000), gop(15, 8000)}, 16384), a);
        ASSERT_EQ(m.result, 0) << kbps;
        std::vector<Bytes> frames = cutFrames(a);
        std::vector<size_t> starts;
        for (size_t k = 0, at = 0; k < frames.size(); at += frames[k++].size()) starts.push_back(at);
        size_t pos = 0;
        int checked = 0;
        for (const Packet& p : m.s.packets) {
            if (p.streamId != 0xC0) continue;
            size_t end = pos + static_cast<size_t>(p.payloadBytes);
            auto it = std::lower_bound(starts.begin(), starts.end(), pos);
            bool begins = it != starts.end() && *it < end;
            EXPECT_EQ(p.hasPts, begins) << kbps << " at " << pos;
            if (begins) {
                double n = static_cast<double>(it - starts.begin());
                double want = 109387 + n * 1152 * 90000.0 / 44100;
                EXPECT_LE(std::fabs(static_cast<double>(p.pts) - want), 1.0) << kbps << " frame " << n;
                ++checked;
            }
            pos = end;
        }
        EXPECT_GT(checked, 3) << kbps;
        EXPECT_EQ(extractStream(m.file, m.s, 0xC0), a);
    }
}

// Rate pairs just below a multiple of 500 kbit/s: the run ends, the mux rate
// carries both streams and the padding stays small.
TEST(PsRates, PairsBelowAMultipleOfHalfAMegabit) {
    struct Case {
        int video, audioKbps, frequency;
    } cases[] = {{1856000, 128, 44100}, {2300000, 192, 44100}, {4736000, 224, 48000}};
    for (const Case& c : cases) {
        std::vector<std::vector<SynthPicture>> gops(4, gop(15, c.video / 8 / 30));
        Bytes v = synthVideo(c.video, 229376, 4, gops, 16384);
        Bytes a = synthAudio(c.audioKbps, c.frequency, 70);
        Muxed m = runPs(v, a);
        ASSERT_EQ(m.result, 0) << c.video;
        ASSERT_EQ(m.s.error, "");
        double rate = m.s.packs[0].muxRate * 50.0 * 8;
        EXPECT_GE(rate, (c.video + c.audioKbps * 1000) * 1.0101835915088928);
        EXPECT_LT(m.file.size(), (v.size() + a.size()) * 11 / 10);
        EXPECT_EQ(extractStream(m.file, m.s, 0xE0), withSequenceEnd(v));
        EXPECT_EQ(extractStream(m.file, m.s, 0xC0), a);
        EXPECT_EQ(m.s.endCodes, 1);
    }
}

TEST(PsFailures, ReportedOnceWithTheirCodes) {
    Bytes good = synthVideo(2000000, 229376, 4, {gop(15, 3000)}, 16384);
    Bytes badType = good;
    // the first picture's coding type becomes 4
    for (size_t i = 0; i + 5 < badType.size(); ++i) {
        if (badType[i] == 0 && badType[i + 1] == 0 && badType[i + 2] == 1 && badType[i + 3] == 0) {
            badType[i + 5] = static_cast<uint8_t>((badType[i + 5] & ~0x38) | (4 << 3));
            break;
        }
    }
    Bytes noSequence(good.begin() + 12, good.end());
    struct Case {
        const char* what;
        Bytes video;
        Bytes audio;
        bool file;
        int result;
        const char* message;
    } cases[] = {
        {"no sequence header", noSequence, synthAudio(192, 48000, 40), true, -11,
         "ERROR in get_video_parameters: VideoSyncCode not found, stream may not be video."},
        {"no audio sync", good, Bytes(5000, 0x12), true, -11,
         "ERROR in get_audio_parameters: AudioSyncCode not found, stream may not be audio."},
        {"picture type 4", badType, synthAudio(192, 48000, 40), true, -11,
         "ERROR in check_video_elem_stream: picture_coding_type [4] not supported !!!"},
        {"write", good, synthAudio(192, 48000, 40), false, -4,
         "ERROR in ps_enc: Could not write PACK_header to output file."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        kvtest::TempDir dir;
        std::vector<Bytes> frames = c.audio[0] == 0xFF ? cutFrames(c.audio) : std::vector<Bytes>{c.audio};
        int fd = c.file ? openFile(dir.file("x.mpg").c_str(), kFileWrite) : kInvalidFile;
        int r = multiplexToFile(2, cutGops(c.video), frames, fd);
        closeFile(fd);
        EXPECT_EQ(r, c.result) << c.what;
        std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("ERROR"), text.rfind("ERROR")) << "reported once: " << text;
    }
}

TEST(PsDelay, DefaultDelayWithWarnings) {
    // a first B picture with a small vbv_delay: warned, five picture periods
    std::vector<SynthPicture> g = gop(15, 3000);
    g[0].type = 3;
    LogCapture log;
    Muxed m = runPs(synthVideo(2000000, 229376, 4, {g}, 2000), synthAudio(192, 48000, 40));
    ASSERT_EQ(m.result, 0);
    EXPECT_NE(log.text().find("WARNING in calculate_av_delay: This sequence may not work currently."),
              std::string::npos);
    const Packet* firstVideo = nullptr;
    for (const Packet& p : m.s.packets) {
        if (p.streamId == 0xE0 && !firstVideo) firstVideo = &p;
    }
    ASSERT_TRUE(firstVideo);
    // decoded at 1 s + 5 periods, shown three periods on (reference 2); a B picture has no DTS
    EXPECT_FALSE(firstVideo->hasDts);
    EXPECT_EQ(firstVideo->pts, 90000u + 15015u + 9009u);
}

}  // namespace

namespace {

// Constant-rate pictures that keep the video buffer nearly full: the first
// picture waits as long as a full buffer takes to fill at the video rate.
Bytes fullBufferVideo(int bitRate, int vbvBytes, int gops) {
    int pictureBytes = static_cast<int>(bitRate / 8 / (30000.0 / 1001));
    int vbvDelay = std::min(static_cast<int>(vbvBytes * 8.0 / bitRate * 90000) - 100, 65000);
    std::vector<std::vector<SynthPicture>> list(static_cast<size_t>(gops), gop(15, pictureBytes));
    list[0][0].bytes = vbvBytes / 2;  // a large first I picture
    return synthVideo(bitRate, vbvBytes, 4, list, vbvDelay);
}

// The decoder buffers the system header announces neither overflow nor run
// dry, at rate pairs with a wide and with almost no padding share, and the
// elementary streams come out whole.
TEST(PsBuffers, NoOverflowAndNoLateUnit) {
    struct Case {
        int video, audioKbps, frequency, vbvBytes;
    } cases[] = {{4000000, 224, 48000, 229376},
                 {1856000, 128, 44100, 229376},
                 {2300000, 192, 44100, 229376},
                 {4736000, 224, 48000, 229376},
                 {2000000, 384, 32000, 114688},
                 {6000000, 256, 48000, 229376}};
    for (const Case& c : cases) {
        Bytes v = fullBufferVideo(c.video, c.vbvBytes, 4);
        Bytes a = synthAudio(c.audioKbps, c.frequency, static_cast<int>(c.frequency * 2.4 / 1152));
        Muxed m = runPs(v, a);
        ASSERT_EQ(m.result, 0) << c.video;
        ASSERT_EQ(m.s.error, "") << c.video;
        EXPECT_EQ(m.s.videoBoundBytes, c.vbvBytes);
        StdReport r = checkStd(m.file, m.s);
        EXPECT_EQ(r.videoUnits, 60) << c.video;
        EXPECT_EQ(r.audioUnits, static_cast<int>(cutFrames(a).size())) << c.video;
        EXPECT_EQ(r.overflows, 0) << c.video << " " << r.firstProblem;
        EXPECT_EQ(r.lateUnits, 0) << c.video << " " << r.firstProblem;
        // the buffer is used, not left idle
        EXPECT_GT(r.maxVideo, std::min(c.vbvBytes * 1.0, c.video / 8.0 * 65000 / 90000) * 0.8) << c.video;
        EXPECT_EQ(extractStream(m.file, m.s, 0xE0), withSequenceEnd(v));
        EXPECT_EQ(extractStream(m.file, m.s, 0xC0), a);
        EXPECT_EQ(m.s.endCodes, 1);
        EXPECT_TRUE(m.s.endCodeLast);
        for (size_t k = 0; k + 1 < m.s.packs.size(); ++k) EXPECT_EQ(m.s.packs[k].bytes, 6972u) << c.video;
    }
}

// Writes an MPEG-2 pack header's SCR base (extension kept).
void putScr(uint8_t* h, uint64_t base) {
    h[4] = static_cast<uint8_t>((h[4] & 0xC4) | (((base >> 30) & 7) << 3) | ((base >> 28) & 3));
    h[5] = static_cast<uint8_t>((base >> 20) & 0xFF);
    h[6] = static_cast<uint8_t>((h[6] & 0x04) | (((base >> 15) & 0x1F) << 3) | ((base >> 13) & 3));
    h[7] = static_cast<uint8_t>((base >> 5) & 0xFF);
    h[8] = static_cast<uint8_t>((h[8] & 0x07) | ((base & 0x1F) << 3));
}

// The checker on program streams: packs moved later make units late, packs
// moved earlier or a smaller video buffer in the system header overflow.
TEST(StdChecker, ProgramStreamFindsLateUnitsAndOverflows) {
    Bytes v = fullBufferVideo(4000000, 229376, 2);
    Muxed m = runPs(v, synthAudio(224, 48000, 100));
    ASSERT_EQ(m.result, 0);
    struct Case {
        int64_t shift;  // ticks added to every SCR
        int videoBound;  // units of 1024 bytes in the system header
        bool late, over;
    } cases[] = {{0, 224, false, false}, {9000, 224, true, false}, {-9000, 224, false, true},
                 {0, 200, false, true}};
    for (const Case& c : cases) {
        Bytes f = m.file;
        for (const Pack& p : m.s.packs) {
            putScr(&f[p.offset], static_cast<uint64_t>(static_cast<int64_t>(p.scr) + c.shift));
        }
        size_t sh = m.s.packs[0].offset + 14;
        ASSERT_EQ(f[sh + 3], 0xBB);
        f[sh + 13] = static_cast<uint8_t>(0xE0 | (c.videoBound >> 8));
        f[sh + 14] = static_cast<uint8_t>(c.videoBound & 0xFF);
        SystemStream s = parseSystemStream(f);
        ASSERT_EQ(s.error, "");
        EXPECT_EQ(s.packs[1].scr, m.s.packs[1].scr + c.shift);
        EXPECT_EQ(s.videoBoundBytes, c.videoBound * 1024);
        StdReport r = checkStd(f, s);
        EXPECT_EQ(r.lateUnits > 0, c.late) << c.shift << " " << r.firstProblem;
        EXPECT_EQ(r.overflows > 0, c.over) << c.shift << " " << r.firstProblem;
        EXPECT_EQ(r.videoUnits, 30);
        EXPECT_EQ(r.audioUnits, 100);
    }
}

// However the audio ends, its last packet begins a frame: every audio packet
// carries a stamp and the stream comes out whole.
TEST(PsAudio, LastPacketBeginsAFrame) {
    Bytes v = synthVideo(2000000, 229376, 4, {gop(15, 3000)}, 16384);
    int tails = 0;
    for (int frames = 40; frames < 52; ++frames) {
        for (int kbps : {192, 384}) {
            Bytes a = synthAudio(kbps, 44100, frames);
            Muxed m = runPs(v, a);
            ASSERT_EQ(m.result, 0);
            ASSERT_EQ(m.s.error, "");
            EXPECT_EQ(extractStream(m.file, m.s, 0xC0), a) << frames;
            const Packet* last = nullptr;
            for (const Packet& p : m.s.packets) {
                if (p.streamId != 0xC0) continue;
                EXPECT_TRUE(p.hasPts) << kbps << " " << frames << " at " << p.offset;
                last = &p;
            }
            ASSERT_TRUE(last);
            // the last packet holds exactly the last frame when the rest would have been a tail
            if (last->payloadBytes == static_cast<int>(cutFrames(a).back().size())) ++tails;
            EXPECT_EQ(m.s.endCodes, 1);
            for (size_t k = 0; k + 1 < m.s.packs.size(); ++k) EXPECT_EQ(m.s.packs[k].bytes, 6972u) << frames;
        }
    }
    EXPECT_GT(tails, 2);
}

}  // namespace
