// The encoder status file: a fixed 14376-byte big-endian image of the
// learnt part of the rate-control record.
#pragma once
#include <cstdint>

struct EncoderStatus;

constexpr int kStatusFileSize = 14376;

// Field by field into / out of a 14376-byte buffer (big-endian).
void encodeStatusImage(const EncoderStatus* status, uint8_t* image);
// Validates the image (magic for mpeg2, ring indexes and counts within the
// rings of the run's frame rate, table entries); 0 when usable, otherwise a
// static text naming the fault.
const char* checkStatusImage(const uint8_t* image, int mpeg2, int frameRateCode);
void decodeStatusImage(const uint8_t* image, EncoderStatus* status);

// 0 or -5; a refused file leaves status unchanged.
int readStatus(const char* name, int mpeg2, int frameRateCode, EncoderStatus* status);
int writeStatus(const char* name, const EncoderStatus* status);
