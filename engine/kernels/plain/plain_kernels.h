// The plain integer kernels, one function per entry of the kernel set. The
// SIMD set falls back on some of them (sizes its vector loops don't cover,
// transform blocks whose values could overflow 16-bit intermediates).
#pragma once
#include "kernels/kernels.h"

namespace plain {

// Declares the integer kernels that plainKernelSet gathers into one KernelSet, so callers can
// reach them through function pointers. Three are not entries of that table: idctBlock, fdctBlock
// and applyGrabMode are called by name. The kernels work on memory the caller provides, and const
// marks the inputs. The transforms overwrite their blocks in place, so samples and coefficients
// take turns in the same DctBlock and whoever needs the earlier values must copy them first.
void loadBlock(const Image* plane, DctBlock* out, int x, int y);
void diffBlock(const Image* plane, const Image* ref, DctBlock* out, int x, int y);
void storeBlock(const uint8_t* src, Image* plane, int x, int y);
void storeBlockClip(const DctBlock* src, Image* plane, int x, int y);
void addBlockClip(const DctBlock* src, Image* plane, int x, int y);
void clearBlock(Image* plane, int x, int y);
void storeMacroblock(const uint8_t* src, Image* plane, int x, int y);
void clearMacroblock(Image* plane, int x, int y);
void splitMacroblock(const uint8_t* src256, DctBlock* quartet);
int32_t gatherMacroblock(const int16_t* residual256, DctBlock* quartet);
int32_t diffMacroblock(const uint8_t* cur, const uint8_t* pred, int16_t* residual);
int32_t bidirMacroblock(const uint8_t* cur, const uint8_t* a, const uint8_t* b, uint8_t* average,
                        int16_t* residual);
void averageBlockPred(const uint8_t* a, const uint8_t* b, Image* plane, int x, int y);
void fieldToFrameBlocks(DctBlock* quartet);
void frameToFieldBlocks(DctBlock* quartet);
void levelMask(const int16_t* coef, const uint16_t* threshold64, int blocks, uint64_t* masks);
uint32_t levelMaskReach(const int16_t* coef, const uint16_t* threshold64, const uint16_t* bound64, int blocks,
                       uint64_t* masks);

// The predictors from here to predFieldMacroblockBottomHV share one signature. The compiler
// therefore accepts any two of them swapped in plainKernelSet, and the order there has to be
// checked by eye.
void predBlockCopy(const Image* p, int x, int y, uint8_t* out);
void predBlockH(const Image* p, int x, int y, uint8_t* out);
void predBlockV(const Image* p, int x, int y, uint8_t* out);
void predBlockHV(const Image* p, int x, int y, uint8_t* out);
void predMacroblockCopy(const Image* p, int x, int y, uint8_t* out);
void predMacroblockH(const Image* p, int x, int y, uint8_t* out);
void predMacroblockV(const Image* p, int x, int y, uint8_t* out);
void predMacroblockHV(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockTopCopy(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockTopH(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockTopV(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockTopHV(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockBottomCopy(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockBottomH(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockBottomV(const Image* p, int x, int y, uint8_t* out);
void predFieldBlockBottomHV(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockTopCopy(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockTopH(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockTopV(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockTopHV(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockBottomCopy(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockBottomH(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockBottomV(const Image* p, int x, int y, uint8_t* out);
void predFieldMacroblockBottomHV(const Image* p, int x, int y, uint8_t* out);

// One 8x8 block in place.
void idctBlock(DctBlock* block);
// Runs a row pass into a 32-bit table, then a column pass back into the block. The row pass leaves
// the values scaled up for precision and the column pass removes that scale. A flat block of 100
// gives 800 * 4 = 3200 in each row and (8 * 3200 + 16) >> 5 = 800 as its DC, with every other
// coefficient 0.
void fdctBlock(DctBlock* block);
// Covers macroblocks first to end - 1, and does nothing when first >= end. Results are stored as
// 16-bit values without clipping to the 0..255 sample range. A block with only DC 800 takes the
// short paths: 800 * 8 = 6400 in the rows, then (6400 + 32) >> 6 = 100 in all 64 places.
void idctMacroblocks(MacroblockBlocks* blocks, int first, int end);
void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end);
// Reads only the top-left 4x4 coefficients but still writes all 64 outputs. Nonzero values outside
// that corner are ignored, and if the corner is all zero the whole block is cleared, so stray
// values never survive as samples.
void idctMacroblocksReduced(MacroblockBlocks* blocks, int first, int end);
// The 16 coefficients it keeps equal those of fdctMacroblocks, because all 8 rows are still read
// and the arithmetic is the same. It saves the work for the other 48 and sets them to 0.
void fdctMacroblocksReduced(MacroblockBlocks* blocks, int first, int end);

int32_t sadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadField(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadSparse4(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadSparse8(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadChecker(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadCheckerField(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadBidirSparse(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int stride);
int32_t sadTwoPhase(const uint8_t* cur, const uint8_t* ref, int32_t* top, int32_t* bottom,
                    int stride);
// This and the next three functions have the same type, so a swap among them compiles.
// sadBidirSparseMany takes two reference lists and cannot be confused with them.
void sadCheckerMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs);
void sadCheckerFieldMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs);
void sadSparse4Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs);
void sadSparse8Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs);
void sadBidirSparseMany(const uint8_t* cur, const uint8_t* const* a, const uint8_t* const* b, int count, int stride,
                        int32_t* costs);
void sadSparse4Window(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* costs);
void sadTwoPhaseWindow(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* top,
                       int32_t* bottom);
int32_t fieldLineEnergyShort(const int16_t* residual256);
int32_t frameLineEnergyShort(const int16_t* residual256);
int32_t fieldLineEnergy(const uint8_t* samples, int stride);
int32_t frameLineEnergy(const uint8_t* samples, int stride);
int32_t macroblockVariance(const uint8_t* samples, int stride);

// The bitmap pointer addresses a header, not pixels: bitmapRows adds the header size found in the
// first 4 bytes. It takes the dimensions from the Y plane and steps width * 3 bytes per row. A
// positive height at byte 8 means bottom-up, so with 240 rows picture row 0 is memory row 239.
void convertRgb24ToYuv422(const void* bitmap, Image* y, Image* cb, Image* cr,
                          const EngineConfig* config);
void convertRgb24ToYuv422Mode1(const void* bitmap, Image* y, Image* cb, Image* cr,
                               const EngineConfig* config);
void decimate121Horizontal(const Image* src, Image* dst);
void decimate121Vertical(const Image* src, Image* dst);
void decimate1771Vertical(const Image* src, Image* dst);
void fitImage(const Image* src, Image* dst, uint8_t fill, int grabMode);
void maskAverageVertical(const uint8_t* src, uint8_t* dst, int width, int height);
void maskAverageHorizontal(const uint8_t* src, uint8_t* dst, int width, int height);
void smoothRow(const uint8_t* const* lines, const int16_t* const* taps, uint8_t* out, int count);
void smoothRun(const uint8_t* const* lines, const int16_t* taps, uint8_t* out, int count);
void smoothRunLine(const uint8_t* line, const int16_t* taps, uint8_t* out, int count);
void smoothRunPair(const uint8_t* const* lines, const int16_t* taps, uint8_t* out0, uint8_t* out1, int count);
void smoothRunQuad(const uint8_t* const* lines, const int16_t* taps, uint8_t* const* out, int count);
void halfbandVertical(const uint8_t* const* lines, uint8_t* out, int count);
void halfbandHorizontal(const uint8_t* line, uint8_t* out, int count);

// Part of fitImage after the copy: the field doubling of grab modes 2 and 3.
void applyGrabMode(Image* dst, int grabMode);

}  // namespace plain
