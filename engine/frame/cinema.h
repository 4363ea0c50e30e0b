// The 5-to-4 conversion of telecined material: five video pictures carry four
// film pictures, two of them combed (each field from another film picture).
// The conversion finds the combed pair, rebuilds the second picture of the
// pair from its own top field and the first one's bottom field, and drops the
// first one.
#pragma once
#include <cstdint>

#include "frame/image.h"

// What the conversion keeps from one group to the next.
struct CinemaConvState {
    double threshold;       // T of the last run of clean pictures
    double threshold2;      // 2T
    int droppedPosition;    // position of the dropped picture in the last group
    int repairedPosition;   // position of the last repaired picture (-1 none)
};
void resetCinemaConv(CinemaConvState* state);

// Comb measure: the sum of |even line - odd line below| over every line pair
// of the luma plane.
int64_t combMeasure(const Image* y);
// The same measure of the picture made of top's even lines and bottom's odd
// lines.
int64_t combMeasureOfPair(const Image* top, const Image* bottom);

// Classes of a picture.
enum CinemaClass { kCinemaClean = 0, kCinemaDropped = 1, kCinemaRepaired = 2, kCinemaCombed = 3,
                   kCinemaHeavilyCombed = 4 };

// Converts pictures 0 .. n - 1 (at most 6 used; only the first 5 can be
// handed out). Repairs and line-doubles pictures in place and writes the
// positions to hand out, in order, into selected (room for 5); their count
// into selectedCount: one fewer than min(n, 5) when n >= 3, else n. classes
// (may be null, room for 6) receives the class of each picture. 0, or -11
// for a missing image.
int Conv5to4(CinemaConvState* state, Image* const* y, Image* const* u, Image* const* v, int n, int* selected,
             int* selectedCount, int* classes);
