/*
 * Reads the stream parameters from the first video and audio pages, then cuts each stream into
 * payloads while looking for picture and frame starts. checkVideo and checkAudio come first,
 * because the chunkers take the picture period, bitrate index and frame size from the shared
 * parameters. A chunk call copies staged bytes without consuming them; the matching advance call
 * moves the offset from which positions and sizes are measured. Clocks and unfinished units carry
 * over between payloads in the chunker structs.
 */
#include "mux/chunk.h"

#include <cmath>
#include <cstring>

#include "frame/log.h"
#include "frame/picture_rate.h"
#include "include/VelaMpeg.h"
#include "audio/audio_rates.h"

namespace {

uint32_t roundTicks(double t) { return static_cast<uint32_t>(std::floor(t + 0.5)); }

// Testing i + 3 rather than i + 2 lets callers read the code byte b[i + 3] without a check of
// their own.
bool startCodeAt(const uint8_t* b, int i, int n) {
    return i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

}  // namespace

uint64_t addToClock33(uint64_t clock, uint32_t increment) { return (clock + increment) & kClock33Mask; }

void timeStampBytes(int kind, uint64_t clock, uint8_t out[5]) {
    unsigned prefix = kind == kStampDts ? 0x1 : kind == kStampPtsWithDts ? 0x3 : 0x2;
    clock &= kClock33Mask;
    // For example, clock 90000 with kStampPts gives the hex bytes 21 00 05 BF 21; the third is
    // 90000 >> 15 = 2, shifted left once with the marker added.
    out[0] = static_cast<uint8_t>((prefix << 4) | (((clock >> 30) & 7) << 1) | 1);
    out[1] = static_cast<uint8_t>((clock >> 22) & 0xFF);
    out[2] = static_cast<uint8_t>((((clock >> 15) & 0x7F) << 1) | 1);
    out[3] = static_cast<uint8_t>((clock >> 7) & 0xFF);
    out[4] = static_cast<uint8_t>(((clock & 0x7F) << 1) | 1);
}

uint64_t timeStampValue(const uint8_t f[5]) {
    return (static_cast<uint64_t>((f[0] >> 1) & 7) << 30) | (static_cast<uint64_t>(f[1]) << 22) |
           (static_cast<uint64_t>(f[2] >> 1) << 15) | (static_cast<uint64_t>(f[3]) << 7) | (f[4] >> 1);
}

int checkVideo(const uint8_t* page, int32_t bytes, MuxStreamParams& params) {
    uint8_t b[50] = {};
    int n = bytes < 50 ? (bytes > 0 ? bytes : 0) : 50;
    if (n > 0) std::memcpy(b, page, static_cast<size_t>(n));
    for (int i = 0; i + 3 < n; ++i) {
        if (!startCodeAt(b, i, n)) continue;
        if (b[i + 3] != 0xB3) return 0;  // a picture (or anything else) first: parameters stay
        // The fields below reach h[7], the twelfth byte from i, so a header cut off by the window
        // leaves the parameters unchanged.
        if (i + 12 > n) return 0;
        const uint8_t* h = b + i + 4;
        int rateCode = h[3] & 0x0F;
        if (rateCode < 1 || rateCode > 8) {
            errorMessage("checkVideo", "Undefined picture rate code.");
            return VELA_INVALID_ARGUMENT;
        }
        // An 18-bit field in units of 400 bits/s: bytes 02 D0 and two zero bits give 2048 + 832 =
        // 2880, or 1,152,000 bits/s.
        params.videoBitRate = static_cast<int32_t>(((h[4] << 10) | (h[5] << 2) | (h[6] >> 6)) * 400);
        params.vbvSize = (((h[6] & 0x1F) << 5) | (h[7] >> 3)) * 2048;
        params.framePeriod = 90000.0 / exactPictureRate(rateCode);
        params.constrained = params.videoBitRate <= 1856000 ? 1 : 0;
        return 0;
    }
    return 0;
}

int checkAudio(const uint8_t* page, int32_t bytes, MuxStreamParams& params) {
    int n = bytes < 20 ? bytes : 20;
    int i = 0;
    while (i < n && page[i] != 0xFF) ++i;
    while (i < n && page[i] == 0xFF) ++i;
    // Only the byte after the first run of FF is tested. If it does not lead to a valid header,
    // frameSize keeps its -1 default, which serves as the "not found" mark below.
    if (i + 1 < bytes && (page[i] == 0xFC || page[i] == 0xFD)) {
        int rateIndex = page[i + 1] >> 4;
        int freqIndex = (page[i + 1] >> 2) & 3;
        if (rateIndex >= 1 && rateIndex <= 14 && freqIndex < 3) {
            params.bitrateIndex = rateIndex;
            params.samplingIndex = freqIndex;
            params.audioBitRate = kAudioBitrateKbps[1][rateIndex] * 1000;
            int freq = kAudioSamplingHz[freqIndex];
            // A frame holds 1152 samples, and 1152 * 90000 = 103680000, so 48 kHz gives 2160
            // ticks.
            params.frameDuration = 103680000.0 / freq;
            params.frameSize = static_cast<int32_t>(static_cast<int64_t>(params.audioBitRate / 8) * 1152 / freq);
        }
    }
    if (params.frameSize == -1) {
        errorMessage("checkAudio", "Could not find audio frame header in check buffer.");
        return VELA_INVALID_ARGUMENT;
    }
    return 0;
}

int32_t audioFrameLength(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xF8) != 0xF8) return 0;
    int layer = 4 - ((h[1] >> 1) & 3);  // 1, 2, 3; 4 is reserved
    int rateIndex = h[2] >> 4;
    int freqIndex = (h[2] >> 2) & 3;
    int pad = (h[2] >> 1) & 1;
    if (layer > 3 || rateIndex < 1 || rateIndex > 14 || freqIndex > 2) return 0;
    int64_t rate = kAudioBitrateKbps[layer - 1][rateIndex] * 1000;
    int64_t freq = kAudioSamplingHz[freqIndex];
    if (layer == 1) return static_cast<int32_t>((12 * rate / freq + pad) * 4);
    return static_cast<int32_t>(144 * rate / freq + pad);
}

void resetVideoChunker(VideoChunker& c, uint64_t groupBase) {
    c = VideoChunker{};
    c.groupBase = groupBase & kClock33Mask;
}

int chunkVideo(uint8_t* payload, int payloadSize, const uint8_t* staging, size_t consumed, size_t staged,
               int& videoState, ChunkStamps& stamps, const MuxStreamParams& params, VideoChunker& c) {
    // The 7 extra bytes let a start code on the last payload byte be read with its 4 header bytes.
    // The payload buffer must have room for them.
    size_t want = static_cast<size_t>(payloadSize) + 7;
    size_t left = staged > consumed ? staged - consumed : 0;
    int copied = static_cast<int>(left < want ? left : want);
    if (left < want) videoState = 2;
    if (copied > 0) std::memcpy(payload, staging + consumed, static_cast<size_t>(copied));
    stamps = ChunkStamps{};
    // Starts inside the extra bytes belong to the next payload; scanning them here would queue
    // those pictures twice.
    int limit = copied < payloadSize ? copied : payloadSize;
    for (int i = 0; i < limit; ++i) {
        if (!startCodeAt(payload, i, copied)) continue;
        uint8_t code = payload[i + 3];
        int64_t at = c.streamOffset + i;
        if (code == 0xB8 || code == 0xB3 || code == 0xB7) {
            if (code == 0xB8) {
                // Rounding the whole group's length at once keeps per-picture errors from adding
                // up: 15 pictures of 3003.003 ticks advance the base by 45045.
                c.groupBase = addToClock33(c.groupBase, roundTicks(c.picturesSinceGop * params.framePeriod));
                c.picturesSinceGop = 0;
            }
            if (c.headerStart < 0) c.headerStart = at;
        } else if (code == 0x00) {
            if (i + 7 >= copied) break;  // header runs past the copied bytes
            const uint8_t* h = payload + i + 4;
            unsigned tref = (h[0] << 2) | (h[1] >> 6);
            int type = (h[1] >> 3) & 7;
            unsigned vbvDelay = ((h[1] & 7u) << 13) | (h[2] << 5) | (h[3] >> 3);
            if (vbvDelay == 0) {
                errorMessage("chunkVideo", "BUFFER = 0 ########(i=%u)\n", static_cast<unsigned>(i));
                return VELA_INVALID_ARGUMENT;
            }
            uint64_t pts = addToClock33(c.groupBase, roundTicks((tref + 1) * params.framePeriod));
            uint64_t dts = addToClock33(c.groupBase, roundTicks(c.picturesSinceGop * params.framePeriod));
            bool isB = type == 3;
            if (!stamps.flag) {
                stamps.flag = 1;
                stamps.pictureType = type;
                if (isB) {
                    timeStampBytes(kStampPts, pts, stamps.pts);
                } else {
                    timeStampBytes(kStampPtsWithDts, pts, stamps.pts);
                    timeStampBytes(kStampDts, dts, stamps.dts);
                }
            }
            int64_t unitStart = c.headerStart >= 0 ? c.headerStart : at;
            // A picture's size is known only when the next one starts. An empty queue means the
            // earlier picture has already been removed, so there is no entry to complete.
            if (!c.queue.empty() && c.lastUnitStart >= 0) {
                c.queue.back().size = static_cast<int32_t>(unitStart - c.lastUnitStart);
            }
            DecodeEntry e;
            e.decodeTime = static_cast<uint32_t>(isB ? pts : dts);
            e.vbvDelay = static_cast<uint16_t>(vbvDelay);
            c.queue.push_back(e);
            c.lastUnitStart = unitStart;
            c.headerStart = -1;
            ++c.picturesSinceGop;
        }
    }
    return copied;
}

void advanceVideoChunker(VideoChunker& c, size_t consumedBytes) { c.streamOffset += static_cast<int64_t>(consumedBytes); }

int chunkAudio(uint8_t* payload, int payloadSize, const uint8_t* staging, size_t consumed, size_t staged,
               int& audioState, int& framesFound, ChunkStamps& stamps, MuxStreamParams& params, AudioChunker& c) {
    size_t want = static_cast<size_t>(payloadSize) + 2;
    size_t left = staged > consumed ? staged - consumed : 0;
    int copied = static_cast<int>(left < want ? left : want);
    if (left < want) audioState = 2;
    if (copied > 0) std::memcpy(payload, staging + consumed, static_cast<size_t>(copied));
    stamps = ChunkStamps{};
    framesFound = 0;
    uint64_t first = 0;
    int limit = copied < payloadSize ? copied : payloadSize;
    for (int i = 0; i < limit && i + 2 < copied; ++i) {
        if (payload[i] != 0xFF || (payload[i + 1] != 0xFC && payload[i + 1] != 0xFD) ||
            (payload[i + 2] >> 4) != params.bitrateIndex) {
            continue;
        }
        int64_t d = c.streamOffset + i - c.lastFrameStart;
        // lastFrameStart begins at -1, so d is 1 exactly when the first frame sits at stream
        // position 0.
        bool firstOfStream = c.lastFrameStart < 0 && d == 1;
        if (!firstOfStream) {
            // The sync pattern can also occur inside audio data, so distance decides. With
            // frameSize 731, distances 2 to 729 are ignored, 730 to 732 accepted for padding, and
            // 733 or more is an error.
            if (d >= 2 && d < params.frameSize - 1) continue;  // ordinary data
            if (d < params.frameSize - 1 || d > params.frameSize + 1) {
                errorMessage("chunkAudio", "AAU Size Error: %d", static_cast<int>(d));
                return VELA_INVALID_ARGUMENT;
            }
        }
        c.sizes.push_back(audioFrameLength(payload + i));
        c.lastFrameStart = c.streamOffset + i;
        if (framesFound == 0) first = c.timeStamp;
        ++framesFound;
        ++params.audioFrames;
        // At 44.1 kHz a frame lasts 2351.0204 ticks; the fraction lost to rounding comes to about
        // one tick in 50 frames, which is restored here.
        if (params.samplingIndex == 0 && params.audioFrames % 50 == 0) c.timeStamp = addToClock33(c.timeStamp, 1);
    }
    if (framesFound > 0) {
        stamps.flag = 1;
        timeStampBytes(kStampPts, first, stamps.pts);
        c.timeStamp = addToClock33(c.timeStamp, roundTicks(framesFound * params.frameDuration));
    }
    return copied;
}

// Without this call after each chunk, the next frame distance would be measured from a stale
// offset and chunkAudio could reject a good stream.
void advanceAudioChunker(AudioChunker& c, size_t consumedBytes) { c.streamOffset += static_cast<int64_t>(consumedBytes); }
