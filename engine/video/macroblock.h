// The macroblock layer: macroblock writers of both standards with their
// predictors, the skip tests, the f_code choice and the macroblock
// coordinate tables. Writers return 0, or -11 (invalid mode or level, or a
// full stream page; reported where found).
#pragma once
#include <cstdint>

#include "video/mbtypes.h"

// Sets the state a slice starts with: previous address, previous type 0,
// zero motion-vector predictors.
void resetMacroblockPredictors(int previousAddress);

// MPEG-1. flags: macroblock_type bits; q: quantiser_scale_code (written
// when flags has kMbQuant); blocks: Y0, Y1, Y2, Y3, Cb, Cr.
int putMacroblockIntraMpeg1(int address, int flags, int q, const RunLevelBlock* blocks);
int putMacroblockIntraPMpeg1(int address, int flags, int q, const RunLevelBlock* blocks);
int putMacroblockIntraBMpeg1(int address, int flags, int q, const RunLevelBlock* blocks);
int putMacroblockPVecMpeg1(int address, int flags, int q, const MacroblockMotion* forward, int cbp,
                           const RunLevelBlock* blocks);
int putMacroblockBVecMpeg1(int address, int flags, int q, const MacroblockMotion* forward,
                           const MacroblockMotion* backward, int cbp, const RunLevelBlock* blocks);

// MPEG-2 (modes from the picture header's coding extension).
int putMacroblockIntraMpeg2(int address, int flags, int dctType, int q, const RunLevelBlock* blocks);
int putMacroblockIntraPMpeg2(int address, int flags, int dctType, int q, const RunLevelBlock* blocks);
int putMacroblockIntraBMpeg2(int address, int flags, int dctType, int q, const RunLevelBlock* blocks);
int putMacroblockPVecMpeg2(int address, int flags, int motionType, int vectorFormat, int vectorCount,
                           int dctType, int q, const MacroblockMotion* forward, int cbp,
                           const RunLevelBlock* blocks);
int putMacroblockBVecMpeg2(int address, int flags, int motionType, int vectorFormat, int vectorCount,
                           int dctType, int q, const MacroblockMotion* forward,
                           const MacroblockMotion* backward, int cbp, const RunLevelBlock* blocks);

// Skip tests: 1 when the macroblock is skipped (and must not be written).
// The P tests drop the forward bit from *flags for a zero frame vector and
// reset the predictors on a skip.
int canSkipMacroblockP(int* flags, const MacroblockMotion* forward);
int canSkipMacroblockB(int flags, const MacroblockMotion* forward, const MacroblockMotion* backward);
int canSkipMacroblockPMpeg2(int* flags, int motionType, const MacroblockMotion* forward);
int canSkipMacroblockBMpeg2(int flags, int motionType, const MacroblockMotion* forward,
                            const MacroblockMotion* backward);

// f_code of a picture's vectors (count macroblocks).
int computeFCodeP(const MacroblockMotion* vectors, int count, int* fullPel);
int computeFCodeVertical(const MacroblockMotion* vectors, int count, const MotionTypeRecord* modes);
int computeFCodeHorizontal(const MacroblockMotion* vectors, int count, const MotionTypeRecord* modes);

// Block and element writers.
int putIntraBlocksMpeg1(const RunLevelBlock* blocks);
int putNonIntraBlocksMpeg1(int cbp, const RunLevelBlock* blocks);
int putIntraBlocksMpeg2(const RunLevelBlock* blocks);
int putNonIntraBlocksMpeg2(int cbp, const RunLevelBlock* blocks);
int putCoefficientMpeg1(int run, int level);
int putCoefficientMpeg2(int run, int level);
// The table code of (run, level) with its sign bit appended; 0 when the
// pair needs an escape.
int getCoefficientCode(int run, int level, uint32_t* code, int* length);
int putLumaDc(int differential);
int putChromaDc(int differential);
int putMotionVectorFrame(const MacroblockMotion* vector, MacroblockMotion* predictor, int fullPel, int fCode);
int putMotionVectorField(const MacroblockMotion* vector, MacroblockMotion* predictor, int horizontalFCode,
                         int verticalFCode, int vectorFormat, int vectorCount);
// One motion vector component: delta in [-16f, 16f - 1] after wrapping by
// range = 32f, f = 1 << rSize.
int putMotionComponent(int delta, int range, int f, int rSize);

// Macroblock coordinate tables: row and column of macroblock number i.
int init_mblockCoordinates(int macroblocksPerRow, int rows);
void free_mblockCoordinates();
int mblockRow(int i);
int mblockColumn(int i);
