/*
 * Holds two scan orders for the 64 coefficients of an 8x8 block and hands one out by number.
 */
#include "video/scan.h"

namespace {

// ISO/IEC 13818-2 Figure 7-2 (the zigzag scan of both standards).
const int kZigzagScan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ISO/IEC 13818-2 Figure 7-3 (alternate scan).
const int kAlternateScan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

}  // namespace

// The table is static storage, so callers never free it. An entry is 8 * row + column: zigzag
// position 2 gives 8, row 1 column 0.
const int* getScanTable(int n) {
    if (n == 0) return kZigzagScan;
    if (n == 1) return kAlternateScan;
    return nullptr;
}
