// The output stage 'S': elementary stream files, the intra and VBV lists,
// the hand-over to the multiplexers, the written counters and the progress.
#pragma once
#include <cstdint>

#include "frame/timecode.h"

// Audio lookups of the configuration's indices.
int audioSamplesPerFrame(int layer);                // 384 for layer 1, else 1152
int audioBitrate(int layer, int bitrateIndex);      // bit/s, 0 for index 0 or out of range
int audioSamplingFrequency(int samplingIndex);      // 44100, 48000, 32000; 0 otherwise
int audioChannels(int modeIndex);                   // 1 for single channel (3), else 2

// Page heads of the coded streams.
struct VideoStreamPage {
    int32_t bytes;
    int32_t vbv_start;  // fullness at the GOP start, bits
    int32_t vbv_end;    // fullness after the GOP, bits
    // then the GOP's coded bytes
};
struct AudioStreamPage {
    int32_t bytes;
    // then one coded audio frame
};
static_assert(sizeof(VideoStreamPage) == 12 && sizeof(AudioStreamPage) == 4);

// Stage thread 'S'.
void systemThread(void* argument);

// The stage's pieces.
int openOutputStreams();
void closeOutputStreams();
int writeVideoStream(const void* data, int64_t bytes);
int writeAudioStream(const void* data, int64_t bytes);
// Scans one GOP's coded bytes, plan = the GOP's first record in coding order.
int writeIntraList(const uint8_t* data, int64_t bytes, const FciRecord* plan);
int writeVbvList(int frame, int32_t fullness);
int systemExecAV();
int systemExecMux();

// Progress: seconds of output written, never lowered.
void resetProgress(double totalSeconds);
void setProgress(double seconds);
