// Elementary stream chunking for the MPEG-1 system multiplexer: the stream
// parameters of the first pages, the 33-bit clocks and time-stamp fields, and
// the cutting of the staged video and audio into packet payloads with the
// time stamps of the first picture / audio frame that begins in each payload.
//
// Clocks are 33-bit values held in uint64_t; every addition wraps modulo 2^33
// and the decoder models compare the low 32 bits, unsigned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

constexpr uint64_t kClock33Mask = (uint64_t{1} << 33) - 1;

// Time-stamp field kinds: the 4-bit prefix of the 5-byte field.
enum TimeStampKind { kStampScr = 1, kStampPts = 2, kStampDts = 3, kStampPtsWithDts = 4 };

// Parameters of the two streams, read once from the first pages.
struct MuxStreamParams {
    int32_t videoBitRate = 0;     // bits/s
    int32_t vbvSize = 0;          // bytes
    double framePeriod = 3003.003;  // 90 kHz ticks
    int constrained = 0;          // video bit rate <= 1,856,000
    int32_t audioBitRate = 0;     // bits/s
    int32_t frameSize = -1;       // nominal Layer II frame size, bytes
    double frameDuration = 0.0;   // ticks
    int samplingIndex = 0;        // 0 44.1 kHz, 1 48 kHz, 2 32 kHz
    int bitrateIndex = 0;
    uint32_t audioFrames = 0;     // frames found so far
};

// One picture of the decode queue.
struct DecodeEntry {
    uint32_t decodeTime = 0;  // ticks
    int32_t size = 0;         // bytes, 0 until the next picture is found
    uint16_t vbvDelay = 0;
};

// Video chunker state, with the decode queue that feeds the video buffer model.
struct VideoChunker {
    uint32_t picturesSinceGop = 0;
    uint64_t groupBase = 0;          // decode time of the group's first picture
    int64_t streamOffset = 0;        // stream position of the staging buffer's consumed point
    int64_t headerStart = -1;        // first header byte since the last picture start
    int64_t lastUnitStart = -1;      // where the latest queued picture's bytes begin
    // Pictures in decode order not yet removed by the multiplexer's buffer
    // model (it pops the front); the back is the latest picture found. It
    // grows as needed: small pictures under a large buffer can be many.
    std::deque<DecodeEntry> queue;
};

// Time stamps of the first picture (video) or first frame (audio) of a payload.
struct ChunkStamps {
    int flag = 0;          // a picture / frame begins in the payload
    int pictureType = 0;   // 1 I, 2 P, 3 B (video)
    uint8_t pts[5] = {};
    uint8_t dts[5] = {};
};

// Audio chunker state, with the queue of frame sizes that feeds the audio
// buffer model (each frame's real size, from its header).
struct AudioChunker {
    uint64_t timeStamp = 0;       // time of the next frame to begin
    int64_t streamOffset = 0;     // stream position of the consumed point
    int64_t lastFrameStart = -1;  // stream position of the latest frame start
    std::deque<int32_t> sizes;  // frames found, not yet removed by the model
};

uint64_t addToClock33(uint64_t clock, uint32_t increment);
// The 5-byte field: prefix by kind, bits 32..30, 1, bits 29..15, 1, bits 14..0, 1.
void timeStampBytes(int kind, uint64_t clock, uint8_t out[5]);
// Value of a 5-byte time-stamp field (markers and prefix ignored).
uint64_t timeStampValue(const uint8_t field[5]);

int checkVideo(const uint8_t* page, int32_t bytes, MuxStreamParams& params);
int checkAudio(const uint8_t* page, int32_t bytes, MuxStreamParams& params);
// Layer II / I frame length from the 4 header bytes at h (0 when not a header).
int32_t audioFrameLength(const uint8_t* h);

void resetVideoChunker(VideoChunker& chunker, uint64_t groupBase);
// Copies payloadSize + 7 bytes (fewer at the end: videoState becomes 2) from
// staged[consumed..staged) into payload and scans them. Returns the bytes
// copied or -11. The caller consumes what its packet carries and then calls
// advanceVideoChunker with that count.
int chunkVideo(uint8_t* payload, int payloadSize, const uint8_t* staging, size_t consumed, size_t staged,
               int& videoState, ChunkStamps& stamps, const MuxStreamParams& params, VideoChunker& chunker);
void advanceVideoChunker(VideoChunker& chunker, size_t consumedBytes);

// Copies payloadSize + 2 bytes (fewer at the end: audioState becomes 2).
// Returns the bytes copied or -11; framesFound is the number of frames that
// begin in the payload. The caller then calls advanceAudioChunker.
int chunkAudio(uint8_t* payload, int payloadSize, const uint8_t* staging, size_t consumed, size_t staged,
               int& audioState, int& framesFound, ChunkStamps& stamps, MuxStreamParams& params,
               AudioChunker& chunker);
void advanceAudioChunker(AudioChunker& chunker, size_t consumedBytes);
