// Temporal noise reduction: a recursive blend of each converted picture
// with the previous filtered one, weighted by the local difference.
#pragma once
#include <cstdint>

#include "frame/image.h"

// Buffers of the live configuration's coding size; 0 or -7.
int initNoiseReduction();
void freeNoiseReduction();
// Filters the three planes in place; level 1..4 (clamped); reset blends the
// picture with itself (first picture, scene cut).
void noiseReducePicture(Image* y, Image* u, Image* v, int level, int reset);
// One plane into previous (width by height samples); diff holds width + 4 values.
void noiseFilterRows(const uint8_t* current, uint8_t* previous, int16_t* diff, const uint8_t* weights, int width,
                     int height);
// The eight weights of a level 1..4.
const uint8_t* noiseWeights(int level);
