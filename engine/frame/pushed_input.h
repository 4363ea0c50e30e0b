// Pushed input (interface module 7): the caller hands pictures and PCM over
// through one slot per direction; the input stages 'I' and 'R' take them
// into the rings.
#pragma once
#include <cstdint>

#include "frame/image.h"
#include "VelaMpeg.h"

// Semaphores of a hand-over set.
constexpr int kHandOverReady = 0;  // data waits in the slot
constexpr int kHandOverFree = 1;   // the slot may be written

// 0 taken, 1 timed out, -6 no hand-over or semaphore failure.
int putVideoData(void* const* picture, int milliseconds);
int putAudioData(void* const* block, int bytes, int milliseconds);

// Ids of the hand-over sets, -1 while none exists.
int inputVideoSemId();
int inputAudioSemId();

// Stage threads 'I' and 'R' of interface module 7.
void inputVideoThread(void* argument);
void inputAudioThread(void* argument);

void setColorMode(int mode);
// Converts a bitmap (40-byte header, 24-bit rows) into the Y, U and V
// planes of a 4:2:2 page with the bound kernel set's conversion that the
// colour mode selects and the live colour gains.
void convertRgbPicture(const void* bitmap, Image* y, Image* u, Image* v);
// The same conversion in bands of rows on the helper threads. `spare` is
// spareBytes bytes of the same allocation before the bitmap (40 a band,
// up to 4 bands). Falls back to one conversion when there is no room or the
// picture is small.
void convertRgbPictureInBands(const uint8_t* bitmap, uint8_t* spare, int spareBytes, Image* y, Image* u, Image* v);
