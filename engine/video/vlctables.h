// Variable-length code tables of ISO/IEC 11172-2 and ISO/IEC 13818-2.
// Codes are right-aligned in `code`; `length` 0 marks a value without a code.
#pragma once
#include <cstdint>

struct VlcCode {
    uint16_t code;
    uint8_t length;
};

// macroblock_address_increment 1..33 (11172-2 B.1, 13818-2 B-1); [0] unused.
extern const VlcCode kMacroblockAddressIncrement[34];
// macroblock_escape: adds 33 to the increment.
constexpr VlcCode kMacroblockEscape{0x008, 11};

// macroblock_type by its flag bits (quant 0x10, forward 8, backward 4,
// pattern 2, intra 1): I (B.2a / B-2), P (B.2b / B-3), B (B.2c / B-4).
extern const VlcCode kMacroblockTypeI[32];
extern const VlcCode kMacroblockTypeP[32];
extern const VlcCode kMacroblockTypeB[32];

// coded_block_pattern 0..63, 4:2:0 (B.3 / B-9); 0 exists in 13818-2 only.
extern const VlcCode kCodedBlockPattern[64];

// motion_code magnitude 0..16 (B.4 / B-10), sign bit not included.
extern const VlcCode kMotionCode[17];

// dct_dc_size_luminance and dct_dc_size_chrominance 0..11
// (B.5a / B-12, B.5b / B-13; sizes above 8 are 13818-2 only).
extern const VlcCode kDctDcSizeLuminance[12];
extern const VlcCode kDctDcSizeChrominance[12];

// dct_coefficient run/level codes (B.5c-f / B-14 "table zero"), sign bit not
// included; the next-coefficient form. Runs 0..31, levels 1..40.
struct RunLevelCode {
    uint8_t run;
    uint8_t level;
    uint16_t code;
    uint8_t length;
};
extern const RunLevelCode kDctCoefficients[];
extern const int kDctCoefficientCount;
// First coefficient of a non-intra block, run 0 level 1: "1s".
constexpr VlcCode kDctFirstRun0Level1{0x1, 1};
constexpr VlcCode kDctEndOfBlock{0x2, 2};
constexpr VlcCode kDctEscape{0x01, 6};

// Lookup of kDctCoefficients: length 0 when (run, level) has no code.
VlcCode dctCoefficientCode(int run, int absLevel);
// The same codes with their sign bit, for the writer: entry[run][level +
// kDctSignedLevelMost] for run 0..31 and level -40..40 is (c << 5) | n, the
// code c (sign bit last) n bits long; 0 where (run, level) has no code. Rows
// are a power of two apart (the rest of each row 0).
constexpr int kDctSignedLevelMost = 40;
constexpr int kDctSignedRow = 128;
struct SignedCoefficientCodes {
    uint32_t entry[32][kDctSignedRow];
    constexpr SignedCoefficientCodes();
};
extern const SignedCoefficientCodes kDctSignedCodes;
