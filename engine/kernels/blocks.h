// Blocks of the transform and of the macroblock layer.
#pragma once
#include <cstdint>

// An 8x8 block of 16-bit samples, residuals or coefficients in row order.
struct DctBlock {
    int16_t v[64];
};
static_assert(sizeof(DctBlock) == 128);

// The six blocks of a 4:2:0 macroblock: Y0, Y1, Y2, Y3, Cb, Cr.
struct MacroblockBlocks {
    DctBlock b[6];
};
