// Accuracy test of an 8x8 inverse transform after IEEE Std 1180-1990:
// random blocks from the standard's generator, transformed forward in
// double precision, rounded and clipped to -2048..2047, then inverse
// transformed by the transform under test and by a double-precision
// reference; six runs ((L, H) = (256, 255), (5, 5), (300, 300), each with
// both signs), five limits per run, and zero in gives zero out.
#pragma once
#include <string>

#include "kernels/blocks.h"

namespace ieee1180 {

struct Run {
    int low, high, sign;
    int peakError;            // limit 1
    double worstPixelMse;     // limit 0.06
    double overallMse;        // limit 0.02
    double worstPixelMean;    // |mean error| of the worst position, limit 0.015
    double overallMean;       // |mean error| of all positions, limit 0.0015
    bool pass() const;
};

struct Report {
    Run runs[6];
    bool zeroGivesZero;
    bool pass() const;
    std::string text() const;  // one line per run
};

Report measure(void (*idct)(DctBlock*), int blocksPerRun = 10000);

}  // namespace ieee1180
