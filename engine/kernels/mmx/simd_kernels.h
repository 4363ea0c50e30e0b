// The SIMD kernels (SSE2, 16-bit and byte lanes) that override entries of
// the plain set. Each reproduces the 16-bit arithmetic of its kernel
// exactly: saturating adds, wrapping left shifts, mulhi = (v * k) >> 16.
#pragma once
#include <emmintrin.h>

#include "kernels/kernels.h"

namespace simd {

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
void fillPrediction(KernelSet* set);
void levelMask(const int16_t* coef, const uint16_t* threshold64, int blocks, uint64_t* masks);
uint32_t levelMaskReach(const int16_t* coef, const uint16_t* threshold64, const uint16_t* bound64, int blocks,
                       uint64_t* masks);

void idctMacroblocks(MacroblockBlocks* blocks, int first, int end);
void fdctMacroblocks(MacroblockBlocks* blocks, int first, int end);
// The plain transforms of one block in 32-bit lanes, for the blocks the
// 16-bit pair does not admit: false (the block left as it was) where the
// wide form does not admit the block either.
bool idctBlockWide(DctBlock* block);
bool fdctBlockWide(DctBlock* block);
// The plain inverse transform of each block: the wide form where it admits
// the block, the plain transform itself past it.
void idctMacroblocksInteger(MacroblockBlocks* blocks, int first, int end);

int32_t sadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadField(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadSparse4(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadSparse8(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadChecker(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadCheckerField(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t sadBidirSparse(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int stride);
int32_t sadTwoPhase(const uint8_t* cur, const uint8_t* ref, int32_t* top, int32_t* bottom,
                    int stride);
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

void convertRgb24ToYuv422(const void* bitmap, Image* y, Image* cb, Image* cr,
                          const EngineConfig* config);
void convertRgb24ToYuv422Mode1(const void* bitmap, Image* y, Image* cb, Image* cr,
                               const EngineConfig* config);
void decimate121Horizontal(const Image* src, Image* dst);
void decimate121Vertical(const Image* src, Image* dst);
void decimate1771Vertical(const Image* src, Image* dst);
void maskAverageVertical(const uint8_t* src, uint8_t* dst, int width, int height);
void maskAverageHorizontal(const uint8_t* src, uint8_t* dst, int width, int height);
void smoothRow(const uint8_t* const* lines, const int16_t* const* taps, uint8_t* out, int count);
void smoothRun(const uint8_t* const* lines, const int16_t* taps, uint8_t* out, int count);
void smoothRunLine(const uint8_t* line, const int16_t* taps, uint8_t* out, int count);
void smoothRunPair(const uint8_t* const* lines, const int16_t* taps, uint8_t* out0, uint8_t* out1, int count);
void smoothRunQuad(const uint8_t* const* lines, const int16_t* taps, uint8_t* const* out, int count);
void halfbandVertical(const uint8_t* const* lines, uint8_t* out, int count);
void halfbandHorizontal(const uint8_t* line, uint8_t* out, int count);

// Unaligned loads and stores of 8 and 16 bytes.
inline __m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// (a + b + c + d + 2) >> 2 for 16 bytes, from byte averages: m = avg(a, b)
// and n = avg(c, d) are the pairs' rounded averages, e = a ^ b, f = c ^ d.
// avg(m, n) is one too high exactly when a + b or c + d is odd and m + n
// is odd. (With a + b = 2p + i, c + d = 2q + j: m = p + i, n = q + j; the
// true value is (p + q + 1 + (i + j) / 2) >> 1 and avg(m, n) is (p + q + i
// + j + 1) >> 1; they differ by one when i + j = 1 and p + q is even, or
// i + j = 2 and p + q is odd, that is when i | j and m + n is odd.)
inline __m128i averageOfFour(__m128i m, __m128i e, __m128i n, __m128i f) {
    const __m128i high = _mm_and_si128(_mm_and_si128(_mm_or_si128(e, f), _mm_xor_si128(m, n)), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(m, n), high);
}

// The 32-bit lanes summed.
inline int32_t sum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

}  // namespace simd
