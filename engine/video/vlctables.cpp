#include "video/vlctables.h"

namespace {
constexpr VlcCode X{0, 0};  // no code
}

// ISO/IEC 11172-2 Table B.1 / ISO/IEC 13818-2 Table B-1:
// macroblock_address_increment.
const VlcCode kMacroblockAddressIncrement[34] = {
    X,
    {0x1, 1},    // 1   1
    {0x3, 3},    // 2   011
    {0x2, 3},    // 3   010
    {0x3, 4},    // 4   0011
    {0x2, 4},    // 5   0010
    {0x3, 5},    // 6   0001 1
    {0x2, 5},    // 7   0001 0
    {0x7, 7},    // 8   0000 111
    {0x6, 7},    // 9   0000 110
    {0xB, 8},    // 10  0000 1011
    {0xA, 8},    // 11  0000 1010
    {0x9, 8},    // 12  0000 1001
    {0x8, 8},    // 13  0000 1000
    {0x7, 8},    // 14  0000 0111
    {0x6, 8},    // 15  0000 0110
    {0x17, 10},  // 16  0000 0101 11
    {0x16, 10},  // 17  0000 0101 10
    {0x15, 10},  // 18  0000 0101 01
    {0x14, 10},  // 19  0000 0101 00
    {0x13, 10},  // 20  0000 0100 11
    {0x12, 10},  // 21  0000 0100 10
    {0x23, 11},  // 22  0000 0100 011
    {0x22, 11},  // 23  0000 0100 010
    {0x21, 11},  // 24  0000 0100 001
    {0x20, 11},  // 25  0000 0100 000
    {0x1F, 11},  // 26  0000 0011 111
    {0x1E, 11},  // 27  0000 0011 110
    {0x1D, 11},  // 28  0000 0011 101
    {0x1C, 11},  // 29  0000 0011 100
    {0x1B, 11},  // 30  0000 0011 011
    {0x1A, 11},  // 31  0000 0011 010
    {0x19, 11},  // 32  0000 0011 001
    {0x18, 11},  // 33  0000 0011 000
};

// ISO/IEC 11172-2 Table B.2a / ISO/IEC 13818-2 Table B-2: macroblock_type
// in I pictures.
const VlcCode kMacroblockTypeI[32] = {
    X, {0x1, 1} /* intra: 1 */, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    X, {0x1, 2} /* quant intra: 01 */, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
};

namespace {
constexpr VlcCode pTable(int flags) {
    switch (flags) {
        case 0x0A: return {0x1, 1};  // forward, pattern          1
        case 0x02: return {0x1, 2};  // pattern (no MC)           01
        case 0x08: return {0x1, 3};  // forward (not coded)       001
        case 0x01: return {0x3, 5};  // intra                     0001 1
        case 0x1A: return {0x2, 5};  // quant, forward, pattern   0001 0
        case 0x12: return {0x1, 5};  // quant, pattern            0000 1
        case 0x11: return {0x1, 6};  // quant, intra              0000 01
        default: return X;
    }
}
constexpr VlcCode bTable(int flags) {
    switch (flags) {
        case 0x0C: return {0x2, 2};  // interpolated, not coded   10
        case 0x0E: return {0x3, 2};  // interpolated, coded       11
        case 0x04: return {0x2, 3};  // backward, not coded       010
        case 0x06: return {0x3, 3};  // backward, coded           011
        case 0x08: return {0x2, 4};  // forward, not coded        0010
        case 0x0A: return {0x3, 4};  // forward, coded            0011
        case 0x01: return {0x3, 5};  // intra                     0001 1
        case 0x1E: return {0x2, 5};  // quant, interpolated coded 0001 0
        case 0x1A: return {0x3, 6};  // quant, forward coded      0000 11
        case 0x16: return {0x2, 6};  // quant, backward coded     0000 10
        case 0x11: return {0x1, 6};  // quant, intra              0000 01
        default: return X;
    }
}
template <VlcCode (*F)(int)>
struct TypeTable {
    VlcCode v[32];
    constexpr TypeTable() : v{} {
        for (int i = 0; i < 32; ++i) v[i] = F(i);
    }
};
constexpr TypeTable<pTable> kP{};
constexpr TypeTable<bTable> kB{};
}  // namespace

// ISO/IEC 11172-2 Table B.2b / ISO/IEC 13818-2 Table B-3 (P pictures).
const VlcCode kMacroblockTypeP[32] = {
    kP.v[0], kP.v[1], kP.v[2], kP.v[3], kP.v[4], kP.v[5], kP.v[6], kP.v[7],
    kP.v[8], kP.v[9], kP.v[10], kP.v[11], kP.v[12], kP.v[13], kP.v[14], kP.v[15],
    kP.v[16], kP.v[17], kP.v[18], kP.v[19], kP.v[20], kP.v[21], kP.v[22], kP.v[23],
    kP.v[24], kP.v[25], kP.v[26], kP.v[27], kP.v[28], kP.v[29], kP.v[30], kP.v[31]};
// ISO/IEC 11172-2 Table B.2c / ISO/IEC 13818-2 Table B-4 (B pictures).
const VlcCode kMacroblockTypeB[32] = {
    kB.v[0], kB.v[1], kB.v[2], kB.v[3], kB.v[4], kB.v[5], kB.v[6], kB.v[7],
    kB.v[8], kB.v[9], kB.v[10], kB.v[11], kB.v[12], kB.v[13], kB.v[14], kB.v[15],
    kB.v[16], kB.v[17], kB.v[18], kB.v[19], kB.v[20], kB.v[21], kB.v[22], kB.v[23],
    kB.v[24], kB.v[25], kB.v[26], kB.v[27], kB.v[28], kB.v[29], kB.v[30], kB.v[31]};

namespace {
// ISO/IEC 11172-2 Table B.3 / ISO/IEC 13818-2 Table B-9, in the standards'
// order: code, length, coded_block_pattern.
struct CbpRow {
    uint16_t code;
    uint8_t length;
    uint8_t cbp;
};
constexpr CbpRow kCbpRows[64] = {
    {0x7, 3, 60},   // 111
    {0xD, 4, 4},    // 1101
    {0xC, 4, 8},    // 1100
    {0xB, 4, 16},   // 1011
    {0xA, 4, 32},   // 1010
    {0x13, 5, 12},  // 1001 1
    {0x12, 5, 48},  // 1001 0
    {0x11, 5, 20},  // 1000 1
    {0x10, 5, 40},  // 1000 0
    {0xF, 5, 28},   // 0111 1
    {0xE, 5, 44},   // 0111 0
    {0xD, 5, 52},   // 0110 1
    {0xC, 5, 56},   // 0110 0
    {0xB, 5, 1},    // 0101 1
    {0xA, 5, 61},   // 0101 0
    {0x9, 5, 2},    // 0100 1
    {0x8, 5, 62},   // 0100 0
    {0xF, 6, 24},   // 0011 11
    {0xE, 6, 36},   // 0011 10
    {0xD, 6, 3},    // 0011 01
    {0xC, 6, 63},   // 0011 00
    {0x17, 7, 5},   // 0010 111
    {0x16, 7, 9},   // 0010 110
    {0x15, 7, 17},  // 0010 101
    {0x14, 7, 33},  // 0010 100
    {0x13, 7, 6},   // 0010 011
    {0x12, 7, 10},  // 0010 010
    {0x11, 7, 18},  // 0010 001
    {0x10, 7, 34},  // 0010 000
    {0x1F, 8, 7},   // 0001 1111
    {0x1E, 8, 11},  // 0001 1110
    {0x1D, 8, 19},  // 0001 1101
    {0x1C, 8, 35},  // 0001 1100
    {0x1B, 8, 13},  // 0001 1011
    {0x1A, 8, 49},  // 0001 1010
    {0x19, 8, 21},  // 0001 1001
    {0x18, 8, 41},  // 0001 1000
    {0x17, 8, 14},  // 0001 0111
    {0x16, 8, 50},  // 0001 0110
    {0x15, 8, 22},  // 0001 0101
    {0x14, 8, 42},  // 0001 0100
    {0x13, 8, 15},  // 0001 0011
    {0x12, 8, 51},  // 0001 0010
    {0x11, 8, 23},  // 0001 0001
    {0x10, 8, 43},  // 0001 0000
    {0xF, 8, 25},   // 0000 1111
    {0xE, 8, 37},   // 0000 1110
    {0xD, 8, 26},   // 0000 1101
    {0xC, 8, 38},   // 0000 1100
    {0xB, 8, 29},   // 0000 1011
    {0xA, 8, 45},   // 0000 1010
    {0x9, 8, 53},   // 0000 1001
    {0x8, 8, 57},   // 0000 1000
    {0x7, 8, 30},   // 0000 0111
    {0x6, 8, 46},   // 0000 0110
    {0x5, 8, 54},   // 0000 0101
    {0x4, 8, 58},   // 0000 0100
    {0x7, 9, 31},   // 0000 0011 1
    {0x6, 9, 47},   // 0000 0011 0
    {0x5, 9, 55},   // 0000 0010 1
    {0x4, 9, 59},   // 0000 0010 0
    {0x3, 9, 27},   // 0000 0001 1
    {0x2, 9, 39},   // 0000 0001 0
    {0x1, 9, 0},    // 0000 0000 1 (13818-2 only)
};
struct CbpTable {
    VlcCode v[64];
    constexpr CbpTable() : v{} {
        for (const CbpRow& r : kCbpRows) v[r.cbp] = {r.code, r.length};
    }
};
constexpr CbpTable kCbp{};
}  // namespace

const VlcCode kCodedBlockPattern[64] = {
    kCbp.v[0], kCbp.v[1], kCbp.v[2], kCbp.v[3], kCbp.v[4], kCbp.v[5], kCbp.v[6], kCbp.v[7],
    kCbp.v[8], kCbp.v[9], kCbp.v[10], kCbp.v[11], kCbp.v[12], kCbp.v[13], kCbp.v[14], kCbp.v[15],
    kCbp.v[16], kCbp.v[17], kCbp.v[18], kCbp.v[19], kCbp.v[20], kCbp.v[21], kCbp.v[22], kCbp.v[23],
    kCbp.v[24], kCbp.v[25], kCbp.v[26], kCbp.v[27], kCbp.v[28], kCbp.v[29], kCbp.v[30], kCbp.v[31],
    kCbp.v[32], kCbp.v[33], kCbp.v[34], kCbp.v[35], kCbp.v[36], kCbp.v[37], kCbp.v[38], kCbp.v[39],
    kCbp.v[40], kCbp.v[41], kCbp.v[42], kCbp.v[43], kCbp.v[44], kCbp.v[45], kCbp.v[46], kCbp.v[47],
    kCbp.v[48], kCbp.v[49], kCbp.v[50], kCbp.v[51], kCbp.v[52], kCbp.v[53], kCbp.v[54], kCbp.v[55],
    kCbp.v[56], kCbp.v[57], kCbp.v[58], kCbp.v[59], kCbp.v[60], kCbp.v[61], kCbp.v[62], kCbp.v[63]};

// ISO/IEC 11172-2 Table B.4 / ISO/IEC 13818-2 Table B-10: motion_code,
// magnitude only (a sign bit follows every non-zero code, 1 = negative).
const VlcCode kMotionCode[17] = {
    {0x1, 1},    // 0   1
    {0x1, 2},    // 1   01
    {0x1, 3},    // 2   001
    {0x1, 4},    // 3   0001
    {0x3, 6},    // 4   0000 11
    {0x5, 7},    // 5   0000 101
    {0x4, 7},    // 6   0000 100
    {0x3, 7},    // 7   0000 011
    {0xB, 9},    // 8   0000 0101 1
    {0xA, 9},    // 9   0000 0101 0
    {0x9, 9},    // 10  0000 0100 1
    {0x11, 10},  // 11  0000 0100 01
    {0x10, 10},  // 12  0000 0100 00
    {0xF, 10},   // 13  0000 0011 11
    {0xE, 10},   // 14  0000 0011 10
    {0xD, 10},   // 15  0000 0011 01
    {0xC, 10},   // 16  0000 0011 00
};

// ISO/IEC 11172-2 Table B.5a / ISO/IEC 13818-2 Table B-12:
// dct_dc_size_luminance.
const VlcCode kDctDcSizeLuminance[12] = {
    {0x4, 3},    // 0   100
    {0x0, 2},    // 1   00
    {0x1, 2},    // 2   01
    {0x5, 3},    // 3   101
    {0x6, 3},    // 4   110
    {0xE, 4},    // 5   1110
    {0x1E, 5},   // 6   1111 0
    {0x3E, 6},   // 7   1111 10
    {0x7E, 7},   // 8   1111 110
    {0xFE, 8},   // 9   1111 1110
    {0x1FE, 9},  // 10  1111 1111 0
    {0x1FF, 9},  // 11  1111 1111 1
};

// ISO/IEC 11172-2 Table B.5b / ISO/IEC 13818-2 Table B-13:
// dct_dc_size_chrominance.
const VlcCode kDctDcSizeChrominance[12] = {
    {0x0, 2},     // 0   00
    {0x1, 2},     // 1   01
    {0x2, 2},     // 2   10
    {0x6, 3},     // 3   110
    {0xE, 4},     // 4   1110
    {0x1E, 5},    // 5   1111 0
    {0x3E, 6},    // 6   1111 10
    {0x7E, 7},    // 7   1111 110
    {0xFE, 8},    // 8   1111 1110
    {0x1FE, 9},   // 9   1111 1111 0
    {0x3FE, 10},  // 10  1111 1111 10
    {0x3FF, 10},  // 11  1111 1111 11
};

// ISO/IEC 11172-2 Tables B.5c to B.5f / ISO/IEC 13818-2 Table B-14:
// dct_coefficient codes (next-coefficient form), sign bit not included.
constexpr RunLevelCode kDctCoefficients[] = {
    {0, 1, 0x3, 2},       // 11
    {1, 1, 0x3, 3},       // 011
    {0, 2, 0x4, 4},       // 0100
    {2, 1, 0x5, 4},       // 0101
    {0, 3, 0x5, 5},       // 0010 1
    {3, 1, 0x7, 5},       // 0011 1
    {4, 1, 0x6, 5},       // 0011 0
    {1, 2, 0x6, 6},       // 0001 10
    {5, 1, 0x7, 6},       // 0001 11
    {6, 1, 0x5, 6},       // 0001 01
    {7, 1, 0x4, 6},       // 0001 00
    {0, 4, 0x6, 7},       // 0000 110
    {2, 2, 0x4, 7},       // 0000 100
    {8, 1, 0x7, 7},       // 0000 111
    {9, 1, 0x5, 7},       // 0000 101
    {0, 5, 0x26, 8},      // 0010 0110
    {0, 6, 0x21, 8},      // 0010 0001
    {1, 3, 0x25, 8},      // 0010 0101
    {3, 2, 0x24, 8},      // 0010 0100
    {10, 1, 0x27, 8},     // 0010 0111
    {11, 1, 0x23, 8},     // 0010 0011
    {12, 1, 0x22, 8},     // 0010 0010
    {13, 1, 0x20, 8},     // 0010 0000
    {0, 7, 0xA, 10},      // 0000 0010 10
    {1, 4, 0xC, 10},      // 0000 0011 00
    {2, 3, 0xB, 10},      // 0000 0010 11
    {4, 2, 0xF, 10},      // 0000 0011 11
    {5, 2, 0x9, 10},      // 0000 0010 01
    {14, 1, 0xE, 10},     // 0000 0011 10
    {15, 1, 0xD, 10},     // 0000 0011 01
    {16, 1, 0x8, 10},     // 0000 0010 00
    {0, 8, 0x1D, 12},     // 0000 0001 1101
    {0, 9, 0x18, 12},     // 0000 0001 1000
    {0, 10, 0x13, 12},    // 0000 0001 0011
    {0, 11, 0x10, 12},    // 0000 0001 0000
    {1, 5, 0x1B, 12},     // 0000 0001 1011
    {2, 4, 0x14, 12},     // 0000 0001 0100
    {3, 3, 0x1C, 12},     // 0000 0001 1100
    {4, 3, 0x12, 12},     // 0000 0001 0010
    {6, 2, 0x1E, 12},     // 0000 0001 1110
    {7, 2, 0x15, 12},     // 0000 0001 0101
    {8, 2, 0x11, 12},     // 0000 0001 0001
    {17, 1, 0x1F, 12},    // 0000 0001 1111
    {18, 1, 0x1A, 12},    // 0000 0001 1010
    {19, 1, 0x19, 12},    // 0000 0001 1001
    {20, 1, 0x17, 12},    // 0000 0001 0111
    {21, 1, 0x16, 12},    // 0000 0001 0110
    {0, 12, 0x1A, 13},    // 0000 0000 1101 0
    {0, 13, 0x19, 13},    // 0000 0000 1100 1
    {0, 14, 0x18, 13},    // 0000 0000 1100 0
    {0, 15, 0x17, 13},    // 0000 0000 1011 1
    {1, 6, 0x16, 13},     // 0000 0000 1011 0
    {1, 7, 0x15, 13},     // 0000 0000 1010 1
    {2, 5, 0x14, 13},     // 0000 0000 1010 0
    {3, 4, 0x13, 13},     // 0000 0000 1001 1
    {5, 3, 0x12, 13},     // 0000 0000 1001 0
    {9, 2, 0x11, 13},     // 0000 0000 1000 1
    {10, 2, 0x10, 13},    // 0000 0000 1000 0
    {22, 1, 0x1F, 13},    // 0000 0000 1111 1
    {23, 1, 0x1E, 13},    // 0000 0000 1111 0
    {24, 1, 0x1D, 13},    // 0000 0000 1110 1
    {25, 1, 0x1C, 13},    // 0000 0000 1110 0
    {26, 1, 0x1B, 13},    // 0000 0000 1101 1
    {0, 16, 0x1F, 14},    // 0000 0000 0111 11
    {0, 17, 0x1E, 14},    // 0000 0000 0111 10
    {0, 18, 0x1D, 14},    // 0000 0000 0111 01
    {0, 19, 0x1C, 14},    // 0000 0000 0111 00
    {0, 20, 0x1B, 14},    // 0000 0000 0110 11
    {0, 21, 0x1A, 14},    // 0000 0000 0110 10
    {0, 22, 0x19, 14},    // 0000 0000 0110 01
    {0, 23, 0x18, 14},    // 0000 0000 0110 00
    {0, 24, 0x17, 14},    // 0000 0000 0101 11
    {0, 25, 0x16, 14},    // 0000 0000 0101 10
    {0, 26, 0x15, 14},    // 0000 0000 0101 01
    {0, 27, 0x14, 14},    // 0000 0000 0101 00
    {0, 28, 0x13, 14},    // 0000 0000 0100 11
    {0, 29, 0x12, 14},    // 0000 0000 0100 10
    {0, 30, 0x11, 14},    // 0000 0000 0100 01
    {0, 31, 0x10, 14},    // 0000 0000 0100 00
    {0, 32, 0x18, 15},    // 0000 0000 0011 000
    {0, 33, 0x17, 15},    // 0000 0000 0010 111
    {0, 34, 0x16, 15},    // 0000 0000 0010 110
    {0, 35, 0x15, 15},    // 0000 0000 0010 101
    {0, 36, 0x14, 15},    // 0000 0000 0010 100
    {0, 37, 0x13, 15},    // 0000 0000 0010 011
    {0, 38, 0x12, 15},    // 0000 0000 0010 010
    {0, 39, 0x11, 15},    // 0000 0000 0010 001
    {0, 40, 0x10, 15},    // 0000 0000 0010 000
    {1, 8, 0x1F, 15},     // 0000 0000 0011 111
    {1, 9, 0x1E, 15},     // 0000 0000 0011 110
    {1, 10, 0x1D, 15},    // 0000 0000 0011 101
    {1, 11, 0x1C, 15},    // 0000 0000 0011 100
    {1, 12, 0x1B, 15},    // 0000 0000 0011 011
    {1, 13, 0x1A, 15},    // 0000 0000 0011 010
    {1, 14, 0x19, 15},    // 0000 0000 0011 001
    {1, 15, 0x13, 16},    // 0000 0000 0001 0011
    {1, 16, 0x12, 16},    // 0000 0000 0001 0010
    {1, 17, 0x11, 16},    // 0000 0000 0001 0001
    {1, 18, 0x10, 16},    // 0000 0000 0001 0000
    {6, 3, 0x14, 16},     // 0000 0000 0001 0100
    {11, 2, 0x1A, 16},    // 0000 0000 0001 1010
    {12, 2, 0x19, 16},    // 0000 0000 0001 1001
    {13, 2, 0x18, 16},    // 0000 0000 0001 1000
    {14, 2, 0x17, 16},    // 0000 0000 0001 0111
    {15, 2, 0x16, 16},    // 0000 0000 0001 0110
    {16, 2, 0x15, 16},    // 0000 0000 0001 0101
    {27, 1, 0x1F, 16},    // 0000 0000 0001 1111
    {28, 1, 0x1E, 16},    // 0000 0000 0001 1110
    {29, 1, 0x1D, 16},    // 0000 0000 0001 1101
    {30, 1, 0x1C, 16},    // 0000 0000 0001 1100
    {31, 1, 0x1B, 16},    // 0000 0000 0001 1011
};
const int kDctCoefficientCount = sizeof(kDctCoefficients) / sizeof(kDctCoefficients[0]);

namespace {
struct CoefficientLookup {
    VlcCode v[32][41];
    constexpr CoefficientLookup() : v{} {
        for (const RunLevelCode& c : kDctCoefficients) v[c.run][c.level] = {c.code, c.length};
    }
};
constexpr CoefficientLookup kCoefficientLookup{};
}  // namespace


constexpr SignedCoefficientCodes::SignedCoefficientCodes() : entry{} {
    for (const RunLevelCode& c : kDctCoefficients) {
        if (c.level > kDctSignedLevelMost) throw "a coefficient level beyond the signed rows";
        const uint32_t code = static_cast<uint32_t>(c.code) << 1;  // sign bit 0
        const uint32_t length = c.length + 1u;
        entry[c.run][kDctSignedLevelMost + c.level] = code << 5 | length;
        entry[c.run][kDctSignedLevelMost - c.level] = (code | 1u) << 5 | length;
    }
}
constinit const SignedCoefficientCodes kDctSignedCodes{};

VlcCode dctCoefficientCode(int run, int absLevel) {
    if (run < 0 || run > 31 || absLevel < 1 || absLevel > 40) return X;
    return kCoefficientLookup.v[run][absLevel];
}
