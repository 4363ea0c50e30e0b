// Forward and inverse quantisation of a macroblock's six blocks (MPEG-1,
// MPEG-2 and the fast table-driven variant), with the DC predictors of both
// directions. The inverse quantisers reconstruct exactly what a decoder
// reconstructs.
#pragma once
#include <cstdint>

#include "kernels/blocks.h"
#include "video/mbtypes.h"

void initForwardQuantizer(const int* scan, int dcPrecision, int coefficientLimit);
void resetForwardDcPredictors(int value);
void adjustCoefficientLimit(int delta);
int currentCoefficientLimit();
void initInverseQuantizer(const int* scan, int dcPrecision);
void resetInverseDcPredictors(int value);

// Quantise the six blocks into run/level form; the blocks stay as they are,
// so that a picture can be quantised again from the same coefficients.
void quantIntraMpeg2(const MacroblockBlocks* mb, int code, RunLevelBlock* out);
// levels: the level masks minQuantIntra / minQuantNonIntra left for these
// coefficients at a start at or below code, or null to make them here.
void quantIntraMpeg1(const MacroblockBlocks* mb, int code, RunLevelBlock* out, const uint64_t* levels = nullptr);
int quantNonIntraMpeg2(const MacroblockBlocks* mb, int code, RunLevelBlock* out);  // coded_block_pattern
int quantNonIntraMpeg1(const MacroblockBlocks* mb, int code, RunLevelBlock* out, const uint64_t* levels = nullptr);
void quantIntraFast(const MacroblockBlocks* mb, int code, int threshold, RunLevelBlock* out);
int quantNonIntraFast(const MacroblockBlocks* mb, int code, int threshold, RunLevelBlock* out);

// Reconstruct coefficients into the six (zeroed) blocks.
void dequantIntraMpeg2(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
void dequantNonIntraMpeg2(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
void dequantIntraMpeg1(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
void dequantNonIntraMpeg1(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
void dequantIntraFast(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
void dequantNonIntraFast(const RunLevelBlock* in, int code, MacroblockBlocks* mb);
// The DC levels of an intra macroblock's blocks from the inverse
// quantiser's predictors, which move on as the intra dequantisers move
// them; and the intra dequantisers with those levels given: these change
// no state, and different macroblocks may be done on different threads.
void intraDcLevels(const RunLevelBlock* in, int* dc);
void dequantIntraMpeg2Dc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb);
void dequantIntraMpeg1Dc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb);
void dequantIntraFastDc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb);

// Smallest quantiser_scale_code from start up (at most 31) at which no
// MPEG-1 level of the macroblock exceeds 255.
int minQuantIntra(const MacroblockBlocks* mb, int start);
int minQuantNonIntra(const MacroblockBlocks* mb, int start);
// The same, leaving the level masks of code start in levels for the
// quantiser of the code found.
int minQuantIntra(const MacroblockBlocks* mb, int start, uint64_t levels[6]);
int minQuantNonIntra(const MacroblockBlocks* mb, int start, uint64_t levels[6]);

// The fast quantiser's positions: the low-frequency 4x4 corner in zigzag
// order, with the zigzag positions outside it skipped before each entry.
extern const int kFastScan[16];
extern const int kFastScanSkip[16];
