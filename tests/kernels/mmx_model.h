// Scalar model of the SIMD kernels whose arithmetic differs from the plain
// set: the 16-bit transform pair, gatherMacroblock and
// the short line energies. Each step is written out as the 16-bit lane
// operation it models; the SIMD set must equal this bit for bit.
#pragma once
#include <cstdint>

#include "kernels/kernels.h"

namespace mmxmodel {

// Records whether any saturating step clipped or any left shift lost bits.
// peak: the largest magnitude any step formed before it was clipped.
struct Overflow {
    bool hit = false;
    int32_t peak = 0;
};

// One pass of the 16-bit inverse or forward transform over 8 values.
void idctPass(const int16_t in[8], int16_t out[8], bool column, Overflow* of = nullptr);
void fdctPass(const int16_t in[8], int16_t out[8], bool column, Overflow* of = nullptr);

// The whole 16-bit transform of one block (rows, then columns), with no
// guard: what the 16-bit arithmetic alone gives.
void idctBlock16(DctBlock* b, Overflow* of = nullptr);
void fdctBlock16(DctBlock* b, Overflow* of = nullptr);

// The kernels as the SIMD set runs them: the 16-bit transform where the
// guard admits the block, the plain transform otherwise.
void idctBlockGuarded(DctBlock* b);
void fdctBlockGuarded(DctBlock* b);
void idctMacroblocks(MacroblockBlocks* blocks, int first, int end);
void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end);

int32_t gatherMacroblock(const int16_t* residual256, DctBlock* quartet);
int32_t fieldLineEnergyShort(const int16_t* residual256);
int32_t frameLineEnergyShort(const int16_t* residual256);

}  // namespace mmxmodel
