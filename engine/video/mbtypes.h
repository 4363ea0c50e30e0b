// Types of the macroblock layer shared by the quantisers, the macroblock
// writer and the picture coders.
#pragma once
#include <cstdint>

// One quantised block as run/level pairs in scan order. In an intra block
// entry 0 is the DC: run 0 and level = difference from its predictor.
struct RunLevelBlock {
    int32_t count;
    int32_t run[64];
    int32_t level[64];
};

// The vectors of one macroblock in one direction, half-pel units. Frame
// prediction uses the first vector (and repeats it in the second slot);
// field prediction keeps the top field's vector first, the bottom field's
// second, each with the reference field it reads (0 top, 1 bottom).
struct MacroblockMotion {
    int32_t field_select1;
    int32_t x1;
    int32_t y1;
    int32_t field_select2;
    int32_t x2;
    int32_t y2;
};

// MPEG-2 mode of one macroblock: motion type (2 frame, 1 field), vector
// format (0 frame, 1 field), vector count (1 or 2; 0 intra or skipped).
struct MotionTypeRecord {
    uint8_t motion_type;
    uint8_t vector_format;
    uint8_t vector_count;
};

// macroblock_type bits, in the bit order of the standards' syntax.
enum MacroblockTypeBit : int {
    kMbIntra = 0x01,
    kMbPattern = 0x02,
    kMbBackward = 0x04,
    kMbForward = 0x08,
    kMbQuant = 0x10
};

enum MotionTypeCode : int { kMotionField = 1, kMotionFrame = 2 };
