// The system stream multiplexers: MPEG-1 system / Video CD (mpeg1Encoder) and
// MPEG-2 program stream (ps_enc). Both take the two coded elementary streams
// page by page: a video page is one GOP's coded bytes (the VideoStreamPage's
// data, without its byte count and VBV fields), an audio page one Layer II
// frame (the AudioStreamPage's data). They write the system stream through
// the file layer (writeFile, which asks the disk-full question).
//
// How the output stage drives them, one stream per run:
//  1. Start: resetMultiplexers() when the run's output files are opened; the
//     first call then reads the stream parameters from the first pages.
//     needVideo = 1; attach the first GOP page and the first audio page.
//  2. Put: call systemMultiplex() (or the multiplexer of the run's standard)
//     with the held GOP, the held audio frame, lastVideo = no GOP follows the
//     held one, lastAudio = no audio page follows the held one, the system
//     file's handle, needVideo, and for MPEG-1 the run's Video CD flag and
//     audio null byte flag (the library's switches).
//  3. A non-zero result ends the stream (the failure has been reported:
//     -4 a write failed, -11 a stream error). Otherwise:
//     - needVideo == 1: release the GOP, attach the next one and call again
//       with the same audio page still held;
//     - needVideo == 0: release the audio page, attach the next one (after
//       the last, keep offering the last with lastAudio set) and call again
//       with the same GOP.
//     mpeg1Encoder copies what it takes; ps_enc takes a page's bytes in
//     pieces as its buffers drain, so keep each page attached until the rule
//     above releases it.
//  4. Finish: the first call with both last flags set writes the rest of
//     both streams and the end codes; make no further call.
#pragma once
#include <cstdint>

// MPEG-1 system stream (Video CD when vcdFlag is set; nullByte writes Video
// CD audio packs as full 2324-byte sectors ending in 20 zero bytes).
void resetMpeg1Encoder();
int mpeg1Encoder(const uint8_t* video, int32_t videoBytes, const uint8_t* audio, int32_t audioBytes, int lastVideo,
                 int lastAudio, int file, int* needVideo, int vcdFlag, int nullByte);

// MPEG-2 program stream.
void resetPsEncoder();
int ps_enc(const uint8_t* video, int32_t videoBytes, const uint8_t* audio, int32_t audioBytes, int lastVideo,
           int lastAudio, int file, int* needVideo);

// Both multiplexers back to their start state (a new stream follows).
void resetMultiplexers();
// The multiplexer of mpegStandard (1 MPEG-1 system / Video CD, 2 MPEG-2
// program stream); the two Video CD switches only reach the MPEG-1 one.
int systemMultiplex(int mpegStandard, const uint8_t* video, int32_t videoBytes, const uint8_t* audio,
                    int32_t audioBytes, int lastVideo, int lastAudio, int file, int* needVideo, int vcdFlag,
                    int nullByte);
