// MPEG-1 system stream multiplexer with its Video CD mode: packs of 2324
// bytes, one packet each, chosen by modelling the decoder's video and audio
// buffers against the system clock.
#include <cmath>
#include <cstring>
#include <vector>

#include "VelaMpeg.h"
#include "frame/file.h"
#include "frame/log.h"
#include "mux/chunk.h"
#include "mux/mux.h"

namespace {

constexpr int kPackBytes = 2324;
constexpr int kBodyBytes = 2312;      // pack less its 12-byte header
constexpr int kVideoPayload = 2294;
constexpr int kAudioPayload = 2299;   // less H in Video CD mode
constexpr int kStageKeep = 2300;      // unconsumed bytes that may precede a new page

constexpr int kConstrainedBound = 46;  // video buffer bounds of the system header, 1024-byte units
constexpr int kPlainBound = 230;

enum PackKind { kVideoHeaderPack = 400, kAudioHeaderPack = 300, kVideoPack = 200, kAudioPack = 100, kPaddingPack = -100 };
enum StreamState { kRunning = 0, kFinished = 1, kLastChunk = 2, kNotStarted = 3 };

struct Stage {
    std::vector<uint8_t> data;
    size_t staged = 0;
    size_t consumed = 0;
    size_t left() const { return staged - consumed; }
    void append(const uint8_t* bytes, size_t n) {
        if (consumed > 0) {
            std::memmove(data.data(), data.data() + consumed, staged - consumed);
            staged -= consumed;
            consumed = 0;
        }
        if (data.size() < staged + n) data.resize(staged + n);
        if (n > 0) std::memcpy(data.data() + staged, bytes, n);
        staged += n;
    }
};

struct Mpeg1Mux {
    bool started = false;
    MuxStreamParams params;
    int vcd = 0, nullByte = 0, H = 0;
    uint32_t scrStep = 0;
    int32_t muxRate = 0;
    uint32_t muxField = 0;
    int32_t stdSize = 0;
    int stdField = 0;
    int videoBound = 0;  // video buffer bound of the system header, 1024-byte units
    Stage video, audio;
    bool lastVideoIn = false, lastAudioIn = false;
    bool heldAudioStaged = false;  // the audio page the caller holds was staged
    uint64_t scr = 0;
    uint32_t audioClock = 0;
    int32_t audioLevel = 0, videoLevel = 0;
    uint32_t audioModelFrames = 0;
    VideoChunker vchunk;
    AudioChunker achunk;
    int packCount = 0;
    int audioState = kNotStarted, videoState = kRunning;
    int audioWanted = 1;
    uint8_t pack[2400];
    uint8_t payload[2400];
};

Mpeg1Mux g_m1;

void put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

void startCode(uint8_t* p, uint8_t id) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = id;
}

void putMuxField(uint8_t* p, uint32_t field) {
    p[0] = static_cast<uint8_t>(field >> 16);
    p[1] = static_cast<uint8_t>(field >> 8);
    p[2] = static_cast<uint8_t>(field);
}

// End padding packet of n bytes, closed by the system end code.
void endPadding(uint8_t* p, int n) {
    startCode(p, 0xBE);
    put16(p + 4, n - 10);
    std::memset(p + 6, 0xFF, static_cast<size_t>(n - 10));
    p[7] = 0x0F;
    startCode(p + n - 4, 0xB9);
}

// The padding that closes the last pack of an elementary stream. The end
// code ends the whole system stream (a demultiplexer reads nothing after
// it), so only the stream that ends last carries it: the one that ends
// first gets the same padding packet over the end code's 4 bytes too.
void closingPadding(uint8_t* p, int n, bool endsStream) {
    if (endsStream) {
        endPadding(p, n);
        return;
    }
    startCode(p, 0xBE);
    put16(p + 4, n - 6);
    std::memset(p + 6, 0xFF, static_cast<size_t>(n - 6));
    p[n > 7 ? 7 : 6] = 0x0F;
}

void stdVideoField(const Mpeg1Mux& m, uint8_t* p) {
    p[0] = static_cast<uint8_t>(0x60 | ((m.stdField >> 8) & 0x1F));
    p[1] = static_cast<uint8_t>(m.stdField & 0xFF);
}

// The 12-byte video packet header (STD field and time stamps).
void videoHeader(const Mpeg1Mux& m, const ChunkStamps& s, uint8_t* p) {
    if (!s.flag) {
        std::memset(p, 0xFF, 9);
        stdVideoField(m, p + 9);
        p[11] = 0x0F;
    } else if (s.pictureType == 3) {
        std::memset(p, 0xFF, 5);
        stdVideoField(m, p + 5);
        std::memcpy(p + 7, s.pts, 5);
    } else {
        stdVideoField(m, p);
        std::memcpy(p + 2, s.pts, 5);
        std::memcpy(p + 7, s.dts, 5);
    }
}

// The audio packet header, 7 bytes after its stuffing bytes; returns its size.
int audioHeader(const ChunkStamps& s, int stuffing, uint8_t* p) {
    int n = 0;
    while (n < stuffing) p[n++] = 0xFF;
    if (s.flag) {
        p[n++] = 0x40;
        p[n++] = 0x20;
        std::memcpy(p + n, s.pts, 5);
        n += 5;
    } else {
        std::memset(p + n, 0xFF, 4);
        n += 4;
        p[n++] = 0x40;
        p[n++] = 0x20;
        p[n++] = 0x0F;
    }
    return n;
}

void systemHeader(const Mpeg1Mux& m, bool audioPack, uint8_t* b) {
    startCode(b, 0xBB);
    put16(b + 4, 9);
    putMuxField(b + 6, m.muxField);
    // A constrained stream's video buffer stays within 46 KB.
    const bool csps = m.params.constrained && m.videoBound <= kConstrainedBound;
    if (!audioPack) {
        b[9] = csps ? 0x01 : 0x00;
        b[10] = 0xE1;
        b[11] = 0xFF;
        b[12] = 0xE0;
        b[13] = static_cast<uint8_t>(0xE0 | ((m.videoBound >> 8) & 0x1F));
        b[14] = static_cast<uint8_t>(m.videoBound & 0xFF);
    } else {
        b[9] = csps ? 0x05 : 0x04;
        b[10] = 0xE0;
        b[11] = 0xFF;
        b[12] = 0xC0;
        b[13] = 0xC0;
        b[14] = 0x20;
    }
    int h = audioPack ? m.H : 0;
    startCode(b + 15, 0xBE);
    put16(b + 19, 2291 - h);
    std::memset(b + 21, 0xFF, static_cast<size_t>(kBodyBytes - 21 - h));
    b[21] = 0x0F;
}

int setUp(const uint8_t* video, int32_t videoBytes, const uint8_t* audio, int32_t audioBytes, int vcdFlag,
          int nullByte) {
    Mpeg1Mux& m = g_m1;
    m.video = Stage{};
    m.audio = Stage{};
    m.audioState = kNotStarted;
    m.videoState = kRunning;
    m.packCount = 0;
    m.audioLevel = m.videoLevel = 0;
    m.audioModelFrames = 0;
    m.audioWanted = 1;
    m.lastVideoIn = m.lastAudioIn = m.heldAudioStaged = false;
    m.params = MuxStreamParams{};
    m.achunk = AudioChunker{};
    int r = checkVideo(video, videoBytes, m.params);
    if (r != 0) return r;
    r = checkAudio(audio, audioBytes, m.params);
    if (r != 0) return r;
    m.vcd = vcdFlag != 0;
    m.nullByte = nullByte != 0;
    if (m.vcd) {
        if (m.params.vbvSize != 40960) {
            errorMessage("mpeg1Encoder", "*** Can not Encode with Video CD Mode !! ***\n");
            return VELA_INVALID_ARGUMENT;
        }
        m.H = 20;
        m.scrStep = 1200;
        m.muxRate = 3528;
    } else {
        m.H = 0;
        double packRate = 1.0 + m.params.audioBitRate / 18392.0 + m.params.videoBitRate / 18352.0;
        m.scrStep = static_cast<uint32_t>(std::floor(90000.0 / packRate));
        // The declared rate carries a pack's bytes within one SCR step: the
        // least rate (in 50 bytes/s) at which 2324 bytes take at most the step.
        const uint64_t packTicks = uint64_t{kPackBytes} * 90000u;
        const uint64_t perUnit = uint64_t{50} * m.scrStep;
        m.muxRate = static_cast<int32_t>((packTicks + perUnit - 1) / perUnit);
    }
    m.stdSize = m.params.vbvSize + 6144;
    m.stdField = m.stdSize >> 10;
    // The header's bound covers the buffer every video packet announces;
    // Video CD keeps its fixed bound.
    m.videoBound = m.params.constrained ? kConstrainedBound : kPlainBound;
    if (!m.vcd && m.stdField > m.videoBound) m.videoBound = m.stdField;
    m.muxField = (1u << 23) + 2u * static_cast<uint32_t>(m.muxRate) + 1u;
    m.scr = 30ull * m.scrStep;
    uint64_t d0 = static_cast<uint64_t>(m.scrStep) * static_cast<uint64_t>(m.stdSize / kVideoPayload + 32);
    uint64_t audioStart = static_cast<uint64_t>(static_cast<double>(d0) + m.params.framePeriod);
    m.achunk.timeStamp = audioStart & kClock33Mask;
    m.audioClock = static_cast<uint32_t>(audioStart);
    resetVideoChunker(m.vchunk, d0);
    return 0;
}

int writePack(int file, int bytes) {
    int64_t n = writeFile(file, g_m1.pack, bytes);
    if (n != bytes) {
        errorMessage("systemEncoder", "Could not write to output file.");
        return VELA_OUTPUT_STREAM;
    }
    return 0;
}

// Removes every audio frame and picture whose decode time the clock has passed.
int runDecoderModels() {
    Mpeg1Mux& m = g_m1;
    uint32_t now = static_cast<uint32_t>(m.scr);
    if (m.audioState != kFinished) {
        uint32_t step = static_cast<uint32_t>(std::floor(m.params.frameDuration + 0.5));
        while (m.audioClock < now) {
            AudioChunker& a = m.achunk;
            if (a.sizes.empty()) {
                if (m.lastAudioIn) break;  // every frame of the stream is out
                errorMessage("systemEncoder", "Audio buffer underflow (%d / %d).", m.audioLevel, static_cast<int>(now));
                return VELA_INVALID_ARGUMENT;
            }
            uint32_t inc = step;
            if (m.params.samplingIndex == 0 && m.audioModelFrames % 50 == 0) ++inc;
            m.audioClock += inc;
            ++m.audioModelFrames;
            m.audioLevel -= a.sizes.front();
            a.sizes.pop_front();
            if (m.audioLevel < 0) {
                errorMessage("systemEncoder", "Audio buffer underflow (%d / %d).", m.audioLevel, static_cast<int>(now));
                return VELA_INVALID_ARGUMENT;
            }
        }
    }
    if (m.videoState != kFinished) {
        VideoChunker& v = m.vchunk;
        while (!v.queue.empty() && v.queue.front().decodeTime < now) {
            const DecodeEntry& e = v.queue.front();
            if (e.size == 0 && v.queue.size() == 1) {
                if (m.lastVideoIn) break;  // the last picture: its bytes stay counted
                // the picture's end has not arrived by its decode time
                errorMessage("systemEncoder", "Video buffer underflow (%d / %d).", m.videoLevel, static_cast<int>(now));
                return VELA_INVALID_ARGUMENT;
            }
            m.videoLevel -= e.size;
            v.queue.pop_front();
            if (m.videoLevel < 0) {
                errorMessage("systemEncoder", "Video buffer underflow (%d / %d).", m.videoLevel, static_cast<int>(now));
                return VELA_INVALID_ARGUMENT;
            }
        }
    }
    return 0;
}

// Body of a video pack; returns the payload bytes carried or -11.
int videoBody(uint8_t* b, int* needVideo) {
    Mpeg1Mux& m = g_m1;
    ChunkStamps stamps;
    int copied = chunkVideo(m.payload, kVideoPayload, m.video.data.data(), m.video.consumed, m.video.staged,
                            m.videoState, stamps, m.params, m.vchunk);
    if (copied < 0) return copied;
    startCode(b, 0xE0);
    videoHeader(m, stamps, b + 6);
    const bool endsStream = m.audioState == kFinished;
    int carried;
    if (m.videoState != kLastChunk || copied > 2290) {
        carried = copied < kVideoPayload ? copied : kVideoPayload;
        put16(b + 4, 2306);
        std::memcpy(b + 18, m.payload, static_cast<size_t>(carried));  // zero bytes after a short last chunk
    } else if (copied == 0) {
        closingPadding(b, kBodyBytes, endsStream);
        carried = 0;
        m.videoState = kFinished;
    } else if (copied <= 2274) {
        carried = copied;
        put16(b + 4, copied + 12);
        std::memcpy(b + 18, m.payload, static_cast<size_t>(copied));
        closingPadding(b + 18 + copied, kVideoPayload - copied, endsStream);
        m.videoState = kFinished;
    } else if (!endsStream) {
        // A full-length packet, zero bytes after the last chunk.
        carried = copied;
        put16(b + 4, 2306);
        std::memcpy(b + 18, m.payload, static_cast<size_t>(copied));
        m.videoState = kFinished;
    } else {
        carried = copied;
        put16(b + 4, 2302);
        std::memcpy(b + 18, m.payload, static_cast<size_t>(copied));
        startCode(b + kBodyBytes - 4, 0xB9);
        m.videoState = kFinished;
    }
    m.video.consumed += static_cast<size_t>(carried);
    advanceVideoChunker(m.vchunk, static_cast<size_t>(carried));
    if (m.videoState != kFinished && m.video.left() <= kStageKeep && !m.lastVideoIn) *needVideo = 1;
    return carried;
}

// Body of an audio pack; returns the payload bytes carried or -11.
int audioBody(uint8_t* b) {
    Mpeg1Mux& m = g_m1;
    const int P = kAudioPayload - m.H;
    const int end = kBodyBytes - m.H;  // where the pack's packets end
    const bool endsStream = m.videoState == kFinished;
    ChunkStamps stamps;
    int frames = 0;
    int copied = chunkAudio(m.payload, P, m.audio.data.data(), m.audio.consumed, m.audio.staged, m.audioState,
                            frames, stamps, m.params, m.achunk);
    if (copied < 0) return copied;
    int carried;
    startCode(b, 0xC0);
    if (m.audioState != kLastChunk) {
        carried = P;
        put16(b + 4, 2306 - m.H);
        int h = audioHeader(stamps, 0, b + 6);
        std::memcpy(b + 6 + h, m.payload, static_cast<size_t>(P));
    } else if (copied == 0) {
        closingPadding(b, end, endsStream);
        carried = 0;
        m.audioState = kFinished;
    } else {
        // An even count gets one stuffing byte, so that the packet length is
        // even. Where a last packet has more room than bytes to carry, the
        // spare room becomes further stuffing bytes in its header, never
        // zero bytes after the last frame: a decoder would take those for
        // the start of one more, broken frame. The spare room is at most 15
        // bytes, and the header's stuffing stays within 16 bytes.
        int stuffing = copied % 2 == 0 ? 1 : 0;
        if (copied <= P - 20) {
            int h = audioHeader(stamps, stuffing, b + 6);
            carried = copied;
            put16(b + 4, copied + h);
            std::memcpy(b + 6 + h, m.payload, static_cast<size_t>(copied));
            int used = 6 + h + copied;
            closingPadding(b + used, end - used, endsStream);
            m.audioState = kFinished;
        } else if (copied <= P - 4 && endsStream) {
            carried = copied;
            int h = audioHeader(stamps, P - 4 - copied, b + 6);  // the packet ends 4 bytes before the pack's end
            put16(b + 4, 2302 - m.H);
            std::memcpy(b + 6 + h, m.payload, static_cast<size_t>(copied));
            startCode(b + end - 4, 0xB9);
            m.audioState = kFinished;
        } else if (copied <= P - 4) {
            // Without the end code: a padding packet after the packet where
            // one fits, else the few bytes left become stuffing.
            carried = copied;
            const int room = end - (6 + 7 + stuffing + copied);
            const int h = audioHeader(stamps, stuffing + (room < 7 ? room : 0), b + 6);
            put16(b + 4, copied + h);
            std::memcpy(b + 6 + h, m.payload, static_cast<size_t>(copied));
            if (room >= 7) closingPadding(b + 6 + h + copied, room, false);
            m.audioState = kFinished;
        } else {
            int room = P - stuffing;
            carried = copied < room ? copied : room;
            int h = audioHeader(stamps, P - carried, b + 6);
            put16(b + 4, 2306 - m.H);
            std::memcpy(b + 6 + h, m.payload, static_cast<size_t>(carried));
        }
    }
    m.audio.consumed += static_cast<size_t>(carried);
    advanceAudioChunker(m.achunk, static_cast<size_t>(carried));
    if (m.audioState != kFinished && m.audio.left() < static_cast<size_t>(2301 - m.H) && !m.lastAudioIn) {
        m.audioWanted = 1;
    }
    return carried;
}

// A padding pack only moves the clock on, so it is written only while the
// clock brings a unit of a stream that waits for room to its removal (or the
// audio stream to its start). A stream whose buffer holds bytes that no unit
// will ever take out (a last picture larger than the room the buffer keeps
// for it, bytes after the last audio frame) would otherwise be padded for
// ever: its run ends with an error instead.
int checkPaddingHelps(bool audioWaits, bool videoWaits) {
    Mpeg1Mux& m = g_m1;
    if (m.audioState == kNotStarted) return 0;
    if (audioWaits && !m.achunk.sizes.empty()) return 0;
    const VideoChunker& v = m.vchunk;
    // The last picture's size is never known to the model, so it never leaves.
    const bool lastPictureOnly = m.lastVideoIn && v.queue.size() == 1 && v.queue.front().size == 0;
    if (videoWaits && !v.queue.empty() && !lastPictureOnly) return 0;
    const int now = static_cast<int>(static_cast<uint32_t>(m.scr));
    if (videoWaits) {
        errorMessage("systemEncoder", "Video buffer overflow (%d / %d).", m.videoLevel, now);
    } else {
        errorMessage("systemEncoder", "Audio buffer overflow (%d / %d).", m.audioLevel, now);
    }
    return VELA_INVALID_ARGUMENT;
}

int packLoop(int file, int* needVideo) {
    Mpeg1Mux& m = g_m1;
    for (;;) {
        if ((m.videoState == kFinished && m.audioState == kFinished) || m.audioWanted || *needVideo == 1) return 0;
        int r = runDecoderModels();
        if (r != 0) return r;
        int kind;
        if (m.packCount == 0) {
            kind = kVideoHeaderPack;
        } else if (m.packCount == 1) {
            kind = kAudioHeaderPack;
        } else {
            const bool audioRuns = m.audioState != kNotStarted && m.audioState != kFinished;
            const bool videoRuns = m.videoState != kFinished;
            if (audioRuns && m.audioLevel < 1730) {
                kind = kAudioPack;
            } else if (videoRuns && m.videoLevel < m.stdSize - kVideoPayload) {
                kind = kVideoPack;
            } else {
                if ((r = checkPaddingHelps(audioRuns, videoRuns)) != 0) return r;
                kind = kPaddingPack;
            }
        }
        ++m.packCount;
        if (m.audioState == kNotStarted && m.packCount >= m.stdSize / kVideoPayload) m.audioState = kRunning;

        std::memset(m.pack, 0, sizeof m.pack);
        startCode(m.pack, 0xBA);
        timeStampBytes(kStampScr, m.scr, m.pack + 4);
        putMuxField(m.pack + 9, m.muxField);
        uint8_t* body = m.pack + 12;
        switch (kind) {
            case kVideoHeaderPack: systemHeader(m, false, body); break;
            case kAudioHeaderPack: systemHeader(m, true, body); break;
            case kVideoPack: {
                int n = videoBody(body, needVideo);
                if (n < 0) return n;
                m.videoLevel += n;
                break;
            }
            case kAudioPack: {
                int n = audioBody(body);
                if (n < 0) return n;
                m.audioLevel += n;
                break;
            }
            default:
                startCode(body, 0xBE);
                put16(body + 4, 2306);
                std::memset(body + 6, 0xFF, kBodyBytes - 6);
                body[6] = 0x0F;
                break;
        }
        bool shortPack = m.vcd && !m.nullByte && (kind == kAudioHeaderPack || kind == kAudioPack);
        r = writePack(file, shortPack ? kPackBytes - m.H : kPackBytes);
        if (r != 0) return r;
        m.scr = addToClock33(m.scr, m.scrStep);
    }
}

}  // namespace

void resetMpeg1Encoder() {
    g_m1.started = false;
    g_m1.video = Stage{};
    g_m1.audio = Stage{};
}

int mpeg1Encoder(const uint8_t* video, int32_t videoBytes, const uint8_t* audio, int32_t audioBytes, int lastVideo,
                 int lastAudio, int file, int* needVideo, int vcdFlag, int nullByte) {
    Mpeg1Mux& m = g_m1;
    if (videoBytes < 0 || video == nullptr) videoBytes = 0;
    if (audioBytes < 0 || audio == nullptr) audioBytes = 0;
    if (!m.started) {
        int r = setUp(video, videoBytes, audio, audioBytes, vcdFlag, nullByte);
        if (r != 0) return r;
        m.started = true;
    }
    if (m.videoState == kFinished && m.audioState == kFinished) {
        *needVideo = 0;
        return 0;
    }
    bool newVideo = *needVideo != 0;
    bool offeredAgain = newVideo && m.heldAudioStaged;  // the same audio page as before
    bool audioStagedNow = false;
    if (m.audioState != kFinished && m.audioWanted && !m.lastAudioIn && !offeredAgain) {
        m.audio.append(audio, static_cast<size_t>(audioBytes));
        audioStagedNow = true;
        if (lastAudio) m.lastAudioIn = true;
        m.audioWanted = m.audio.left() < static_cast<size_t>(2301 - m.H) && !lastAudio ? 1 : 0;
    }
    if (newVideo && m.videoState != kFinished && !m.lastVideoIn) {
        m.video.append(video, static_cast<size_t>(videoBytes));
        if (lastVideo) {
            static const uint8_t kSequenceEnd[4] = {0, 0, 1, 0xB7};
            m.video.append(kSequenceEnd, 4);
            m.lastVideoIn = true;
        }
        *needVideo = m.video.left() <= kStageKeep && !lastVideo ? 1 : 0;
    } else {
        *needVideo = 0;
    }
    int r = packLoop(file, needVideo);
    m.heldAudioStaged = *needVideo == 1 && (audioStagedNow || offeredAgain);
    return r;
}

void resetMultiplexers() {
    resetMpeg1Encoder();
    resetPsEncoder();
}

int systemMultiplex(int mpegStandard, const uint8_t* video, int32_t videoBytes, const uint8_t* audio,
                    int32_t audioBytes, int lastVideo, int lastAudio, int file, int* needVideo, int vcdFlag,
                    int nullByte) {
    if (mpegStandard == 2) return ps_enc(video, videoBytes, audio, audioBytes, lastVideo, lastAudio, file, needVideo);
    return mpeg1Encoder(video, videoBytes, audio, audioBytes, lastVideo, lastAudio, file, needVideo, vcdFlag,
                        nullByte);
}
