// The pixel kernels' common interface. Each engine library binds one set at
// load; tests bind either. Nothing outside engine/kernels/ knows which form
// it called.
//
// Conventions of every kernel: no state, no allocation, no bounds checks (the
// caller guarantees that every sample read lies inside the plane, including
// the extra column and row of half-pel prediction). Planes are `Image`s of
// one byte per sample whose width is the row stride. Measures are signed
// 32-bit sums.
#pragma once
#include <cstdint>

#include "VelaMpeg.h"
#include "frame/image.h"
#include "kernels/blocks.h"

// Block movement: fetchers take (plane, ..., x, y), stores (source, plane, x, y).
using LoadBlockFn = void (*)(const Image* plane, DctBlock* out, int x, int y);
using DiffBlockFn = void (*)(const Image* plane, const Image* ref, DctBlock* out, int x, int y);
using StoreBytesFn = void (*)(const uint8_t* src, Image* plane, int x, int y);
using StoreDctFn = void (*)(const DctBlock* src, Image* plane, int x, int y);
using ClearFn = void (*)(Image* plane, int x, int y);
using SplitMacroblockFn = void (*)(const uint8_t* src256, DctBlock* quartet);
using GatherMacroblockFn = int32_t (*)(const int16_t* residual256, DctBlock* quartet);
using DiffMacroblockFn = int32_t (*)(const uint8_t* cur, const uint8_t* pred, int16_t* residual);
using BidirMacroblockFn = int32_t (*)(const uint8_t* cur, const uint8_t* a, const uint8_t* b,
                                      uint8_t* average, int16_t* residual);
using AverageBlockPredFn = void (*)(const uint8_t* a, const uint8_t* b, Image* plane, int x, int y);
using QuartetFn = void (*)(DctBlock* quartet);
// For each of `blocks` consecutive blocks of 64 coefficients: bit j of
// masks[b] is set when |coef[64 b + j]| >= threshold64[j] (magnitudes up to
// 32768, thresholds unsigned), the coefficients a quantiser turns into
// levels, in row order.
using LevelMaskFn = void (*)(const int16_t* coef, const uint16_t* threshold64, int blocks, uint64_t* masks);
// levelMask with a second table tested in the same pass: bit b of the result
// is set when some |coef[64 b + j]| >= bound64[j].
using LevelMaskReachFn = uint32_t (*)(const int16_t* coef, const uint16_t* threshold64, const uint16_t* bound64,
                                     int blocks, uint64_t* masks);
// Prediction: (plane, x, y, buffer out); 8x8 buffers are 8 a row, 16x16 16 a row.
using PredFn = void (*)(const Image* plane, int x, int y, uint8_t* out);
// Transforms of the macroblocks first .. end - 1, in place.
using TransformFn = void (*)(MacroblockBlocks* blocks, int first, int end);
// Match costs: 16x16 areas, rows `stride` bytes apart.
using SadFn = int32_t (*)(const uint8_t* cur, const uint8_t* ref, int stride);
using SadBidirFn = int32_t (*)(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int stride);
using SadTwoPhaseFn = int32_t (*)(const uint8_t* cur, const uint8_t* ref, int32_t* top,
                                  int32_t* bottom, int stride);
// The same costs of one current area against count reference areas:
// costs[i] is the cost against refs[i] (a[i] and b[i]).
using SadManyFn = void (*)(const uint8_t* cur, const uint8_t* const* refs, int count, int stride,
                           int32_t* costs);
using SadBidirManyFn = void (*)(const uint8_t* cur, const uint8_t* const* a, const uint8_t* const* b,
                                int count, int stride, int32_t* costs);
// The costs of the across x down reference areas whose top-left corners
// form a rectangle at ref: costs[dy * across + dx] is the cost against
// ref + dy * stride + dx (top[], bottom[] the same for the two phases).
using SadWindowFn = void (*)(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down,
                             int32_t* costs);
using SadTwoPhaseWindowFn = void (*)(const uint8_t* cur, const uint8_t* ref, int stride, int across,
                                     int down, int32_t* top, int32_t* bottom);
using ResidualEnergyFn = int32_t (*)(const int16_t* residual256);
using SampleEnergyFn = int32_t (*)(const uint8_t* samples, int stride);
// Picture conversions.
using ConvertRgbFn = void (*)(const void* bitmap, Image* y, Image* cb, Image* cr,
                              const EngineConfig* config);
using DecimateFn = void (*)(const Image* src, Image* dst);
// The vertical halving of 4:2:2 chroma to 4:2:0: for the first
// min(dst height, src height / 2) rows and min(src width, dst width) columns,
// out(i) = (s(2i - 1) + 7 s(2i) + 7 s(2i + 1) + s(2i + 2) + 8) >> 4 of the
// source rows s, the rows past the ends taken as the end rows. src and dst
// are different planes.
using Decimate420Fn = void (*)(const Image* src, Image* dst);
// grabMode: the live configuration's grab_mode (2 keeps the top field, 3 the bottom).
using FitImageFn = void (*)(const Image* src, Image* dst, uint8_t fill, int grabMode);
using MaskAverageFn = void (*)(const uint8_t* src, uint8_t* dst, int width, int height);
// One row of a same-size smoother with taps per output: with c = lines[0][x]
// and pk = lines[2k - 1][x] + lines[2k][x] (the sample pairs k away),
// out[x] = clip(floor((t0 c + t1 p1 + t2 p2 + t3 p3) / 256)), tk = taps[k][x].
// Taps lie within +-255.
using SmoothRowFn = void (*)(const uint8_t* const* lines, const int16_t* const* taps, uint8_t* out, int count);
// The same with one set of taps for every output: tk = taps[k].
using SmoothRunFn = void (*)(const uint8_t* const* lines, const int16_t* taps, uint8_t* out, int count);
// A run along one line, for the horizontal smoother: smoothRun of the
// lines {line, line - 1, line + 1, line - 2, line + 2, line - 3, line + 3};
// the kernel reads line[-3] to line[count + 2].
using SmoothRunLineFn = void (*)(const uint8_t* line, const int16_t* taps, uint8_t* out, int count);
// Two rows of a run at once, for the vertical smoother: lines[0..7] are the
// rows 3 above to 4 below out0's row, so that out0 is smoothRun of lines
// {3, 2, 4, 1, 5, 0, 6} and out1 (the row below) of {4, 3, 5, 2, 6, 1, 7}.
using SmoothRunPairFn = void (*)(const uint8_t* const* lines, const int16_t* taps, uint8_t* out0, uint8_t* out1,
                                 int count);
// Four rows of a run at once: lines[0..9] are the rows 3 above to 6 below
// out[0]'s row, so that out[r] is smoothRun of lines
// {3 + r, 2 + r, 4 + r, 1 + r, 5 + r, r, 6 + r}.
using SmoothRunQuadFn = void (*)(const uint8_t* const* lines, const int16_t* taps, uint8_t* const* out, int count);
// The 2:1 half-band decimator where all taps lie inside the plane:
// out[x] = clip((16 c + 10 (m1 + p1) - 3 (m3 + p3) + m5 + p5 + 16) >> 5).
// Down the columns, lines[0..6] are the rows c, m1, p1, m3, p3, m5, p5
// (the source rows 2i, 2i -+ 1, 2i -+ 3, 2i -+ 5 of output row i).
using HalfbandVerticalFn = void (*)(const uint8_t* const* lines, uint8_t* out, int count);
// Along a line, output x takes c = line[2x] and its neighbours line[2x -+ k]:
// the kernel may read line[-6] to line[2 count + 4].
using HalfbandHorizontalFn = void (*)(const uint8_t* line, uint8_t* out, int count);

struct KernelSet {
    const char* name;  // "plain" or "SIMD"

    LoadBlockFn loadBlock;
    DiffBlockFn diffBlock;
    StoreBytesFn storeBlock;
    StoreDctFn storeBlockClip;
    StoreDctFn addBlockClip;
    ClearFn clearBlock;
    StoreBytesFn storeMacroblock;
    ClearFn clearMacroblock;
    SplitMacroblockFn splitMacroblock;
    GatherMacroblockFn gatherMacroblock;
    DiffMacroblockFn diffMacroblock;
    BidirMacroblockFn bidirMacroblock;
    AverageBlockPredFn averageBlockPred;
    QuartetFn fieldToFrameBlocks;
    QuartetFn frameToFieldBlocks;
    LevelMaskFn levelMask;
    LevelMaskReachFn levelMaskReach;

    PredFn predBlockCopy, predBlockH, predBlockV, predBlockHV;
    PredFn predMacroblockCopy, predMacroblockH, predMacroblockV, predMacroblockHV;
    PredFn predFieldBlockTopCopy, predFieldBlockTopH, predFieldBlockTopV, predFieldBlockTopHV;
    PredFn predFieldBlockBottomCopy, predFieldBlockBottomH, predFieldBlockBottomV,
        predFieldBlockBottomHV;
    PredFn predFieldMacroblockTopCopy, predFieldMacroblockTopH, predFieldMacroblockTopV,
        predFieldMacroblockTopHV;
    PredFn predFieldMacroblockBottomCopy, predFieldMacroblockBottomH, predFieldMacroblockBottomV,
        predFieldMacroblockBottomHV;

    TransformFn idctMacroblocks;
    TransformFn fdctMacroblocks;
    TransformFn idctMacroblocksReduced;
    TransformFn fdctMacroblocksReduced;
    // The plain build's integer inverse transform, bit for bit the same in
    // both sets (what the references are rebuilt with).
    TransformFn idctMacroblocksInteger;

    SadFn sadMacroblock, sadField, sadSparse4, sadSparse8, sadChecker, sadCheckerField;
    SadBidirFn sadBidirSparse;
    SadTwoPhaseFn sadTwoPhase;
    SadManyFn sadCheckerMany, sadCheckerFieldMany, sadSparse4Many, sadSparse8Many;
    SadBidirManyFn sadBidirSparseMany;
    SadWindowFn sadSparse4Window;
    SadTwoPhaseWindowFn sadTwoPhaseWindow;
    ResidualEnergyFn fieldLineEnergyShort, frameLineEnergyShort;
    SampleEnergyFn fieldLineEnergy, frameLineEnergy, macroblockVariance;

    ConvertRgbFn convertRgb24ToYuv422;
    ConvertRgbFn convertRgb24ToYuv422Mode1;
    DecimateFn decimate121Horizontal;
    DecimateFn decimate121Vertical;
    Decimate420Fn decimate1771Vertical;
    FitImageFn fitImage;
    MaskAverageFn maskAverageVertical;
    MaskAverageFn maskAverageHorizontal;
    SmoothRowFn smoothRow;
    SmoothRunFn smoothRun;
    SmoothRunLineFn smoothRunLine;
    SmoothRunPairFn smoothRunPair;
    SmoothRunQuadFn smoothRunQuad;
    HalfbandVerticalFn halfbandVertical;
    HalfbandHorizontalFn halfbandHorizontal;
};

// The plain integer set (complete) and the SIMD set (the plain set with the
// SIMD kernels over it).
const KernelSet* plainKernelSet();
const KernelSet* simdKernelSet();

// The set the running engine uses; bound at library load.
const KernelSet& kernels();
void bindKernels(const KernelSet* set);
const char* activeKernelName();
