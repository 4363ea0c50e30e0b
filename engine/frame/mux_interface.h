// What the output stage hands a multiplexer for each step, and the table
// through which it calls the multiplexers of this build.
#pragma once
#include <cstdint>

struct MuxStep {
    const uint8_t* video;  // the GOP's coded bytes
    int32_t videoBytes;
    const uint8_t* audio;  // the held audio frame (the last one once none is held; null before the first)
    int32_t audioBytes;
    int lastGop;           // no pictures remain
    int lastAudio;         // no audio frames remain
    int systemFile;        // file handle of the system stream
    int* nextVideo;        // set by the multiplexer when it wants the next GOP
    int vcd;               // MPEG-1 only: Video CD mode
    int audioNullByte;     // MPEG-1 only
};

struct Multiplexers {
    void (*reset)();                   // start state of the multiplexers (a new stream follows)
    int (*mpeg1)(const MuxStep& step); // MPEG-1 system / Video CD stream
    int (*mpeg2)(const MuxStep& step); // MPEG-2 program stream
};

// The multiplexers the output stage calls (the build's own unless a test
// put others in place; setMultiplexers(nullptr) restores them).
const Multiplexers& multiplexers();
void setMultiplexers(const Multiplexers* table);
