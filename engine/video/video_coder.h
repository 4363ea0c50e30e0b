// Stage '0': the video coder. Walks the coding plan in coding order and
// codes every picture from the SIF image, SIF vector and activity pages
// into one GOP per page of the video stream ring.
#pragma once
#include <cstdint>

#include "frame/image.h"
#include "frame/timecode.h"
#include "video/rate_control.h"

void videoEncoderThread(void* argument);
int videoEncoderInit();
// The whole picture loop; 1 when the plan is done.
int videoEncoderExec();
void videoEncoderFree();

int init_MPEG_encoder();
void exit_MPEG_encoder();

// Look-ahead bit prediction of the window's records (activity pages by
// record, and each page's classes in the pairs the prediction reads).
void predictPictureBits(const FciRecord* const* records, int length, const EncoderStatus* status,
                        Image* const* window, const uint16_t* const* pairs, PredictionInfo* info);
void predictPictureBitsDummyB(const FciRecord* const* records, int length, const EncoderStatus* status,
                              Image* const* window, const uint16_t* const* pairs, PredictionInfo* info);

// The bytes of one B-picture body that repeats the forward reference:
// slices of skipped macroblocks framed by zero-vector forward macroblocks.
// Written through the attached bit writer; 0 or -11.
int buildDummyBBody(int mpeg2, int down, int across, int framePredFrameDct);
// Writes one such picture behind its own header and charges it to the VBV.
int put_dummyB_picture(int temporalReference, const uint8_t* body, int32_t bodyLength, EncoderStatus* status);
