// Per-macroblock statistics for rate control: intra activity and prediction
// error, packed into one ActivityWord per macroblock, with their classes.
#pragma once
#include <cstdint>

#include "frame/image.h"

// An ActivityWord: bits 30..7 the value (low 24 bits), bits 6..1 its class
// (0..49), bit 0 the field flag. -1 marks the end of the tables of a page.
using ActivityWord = uint32_t;
constexpr int32_t kActivityEndMarker = -1;
constexpr int kStatClassCount = 50;

inline ActivityWord packActivityWord(uint32_t value, int cls, int flag) {
    return ((value & 0xFFFFFFu) << 7) | (static_cast<uint32_t>(cls) << 1) | (flag & 1u);
}
inline uint32_t activityWordValue(ActivityWord w) { return (w >> 7) & 0xFFFFFFu; }
inline int activityWordClass(ActivityWord w) { return static_cast<int>((w >> 1) & 0x3Fu); }
inline int activityWordFieldFlag(ActivityWord w) { return static_cast<int>(w & 1u); }

// Class of a value: the largest c in 1..49 with v >= T[c], else 0.
int activityClass(uint32_t v);
int errorClass(uint32_t v);
// The thresholds T[0..49] of the two class tables.
const uint32_t* activityClassThresholds();
const uint32_t* errorClassThresholds();

// Mode state, set by the motion-estimation set-up before the first picture.
void setStatMode(int mode, int fieldFlag);  // mode 1 copy, 2 recompute
void setActivityFrameOnly(int flag);
void setStatVectorStride(int n);
// low_quality of the run: bit 0x40 keeps the search costs as prediction errors.
void setStatLowQuality(uint32_t lowQuality);

// An activity page viewed as an Image of int32 words: width = macroblocks of
// the picture, height 4 (up to four tables of one word per macroblock:
// intra, forward, backward, bidirectional). With fewer tables the height is
// cut to 1 or 2 and a -1 word follows the last table.
// Tables present in a page of n macroblocks (1, 2 or 4), read from the marker.
int activityPageTables(const int32_t* words, int n);

// The half-pel planes of a reference: an Image W wide and 3H (progressive) or
// 5H (interlaced) high; plane p at byte offset p * W * H: 0 horizontal,
// 1 vertical, 2 both, 3 field vertical, 4 field both. Null: none.

// Fills the activity page of one picture (luma planes, one byte a sample).
void computeMbStatistics(const Image* picture, const Image* forwardRef, const Image* backwardRef,
                         const Image* forwardPlanes, const Image* backwardPlanes,
                         const Vector* forwardField, const Vector* backwardField,
                         const Vector* bidirField, const Vector* jointResult, Image* activity);
// The same in two steps: the words of macroblocks [first, first + blocks)
// (independent of every other macroblock), then the page's table count and
// end marker.
void computeMbStatisticsBlocks(const Image* picture, const Image* forwardRef, const Image* backwardRef,
                               const Image* forwardPlanes, const Image* backwardPlanes,
                               const Vector* forwardField, const Vector* backwardField,
                               const Vector* bidirField, const Vector* jointResult, Image* activity, int first,
                               int blocks);
void finishMbStatistics(const Image* picture, const Vector* forwardField, const Vector* backwardField,
                        Image* activity);
// The three table fillers; words holds one word per macroblock.
void computeIntraActivity(const Image* picture, uint32_t* words);
void computeInterErrors(const Image* picture, const Image* referenceLuma, const Image* halfPelPlanes,
                        const Vector* field, uint32_t* words);
void copyMeErrors(const Vector* bidirField, uint32_t* words);
// The fillers over macroblocks [first, first + blocks).
void intraActivityBlocks(const Image* picture, uint32_t* words, int first, int blocks);
void interErrorBlocks(const Image* picture, const Image* referenceLuma, const Image* halfPelPlanes,
                      const Vector* field, uint32_t* words, int first, int blocks);
void copyMeErrorBlocks(const Vector* bidirField, uint32_t* words, int first, int blocks);

// The measures of a 16x16 luma block at p with the given stride (plain
// loops, the same arithmetic as the kernel set's).
int32_t statMacroblockVariance(const uint8_t* p, int stride);
int32_t statFrameLineEnergy(const uint8_t* p, int stride);
int32_t statFieldLineEnergy(const uint8_t* p, int stride);
int32_t statSadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride);
int32_t statSadField(const uint8_t* cur, const uint8_t* ref, int stride);
