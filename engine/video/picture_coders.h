// The picture coders: the macroblock pass of a picture, the full and fast
// picture writers (quantiser choice, quantisation, skips, the macroblock
// layer) and the reconstruction of reference pictures.
#pragma once
#include <cstdint>

#include "video/mbstate.h"

// Fetches (I) or predicts (P, B) every macroblock of the range, transforms
// the blocks and fills the reference quantisers. 0.
int code_macroblocks(uint8_t* mblockQntDesired, MacroblockCodingState* state);

// The macroblock pass of a later picture, run on the helper threads while
// the caller writes the current one. The state names the spare arrays (see
// swapCodingSets) and references that stay as they are until the pass is
// taken; the images it points at are copied. The pass writes the picture's
// activity words into a copy, so that its page reads as before until the
// pass is taken. Starting one drops the one before.
void startMacroblocksAhead(const MacroblockCodingState& state);
// Waits for the pass started ahead and makes it the pass of the picture in
// `state` (its images and activity page; the arrays already swapped in):
// the state becomes the pass's, its words go into the page, and the
// reference quantisers are filled as code_macroblocks fills them. 0.
int takeMacroblocksAhead(uint8_t* mblockQntDesired, MacroblockCodingState* state);
// Waits for a pass started ahead, if any, and forgets it.
void dropMacroblocksAhead();

// Each writer: picture header, slices and macroblocks of the state's
// picture; 0, -10 (VBV) or -11.
int put_I_picture(int temporalReference, int sliceLength, EncoderStatus* status, const int32_t* mblockBitPlan,
                  uint8_t* mblockQntAdjust, int32_t* mblockBitUsed, MacroblockCodingState* state);
int put_P_picture(int temporalReference, int sliceLength, EncoderStatus* status, const int32_t* mblockBitPlan,
                  uint8_t* mblockQntAdjust, int32_t* mblockBitUsed, MacroblockCodingState* state);
int put_B_picture(int temporalReference, int sliceLength, EncoderStatus* status, const int32_t* mblockBitPlan,
                  uint8_t* mblockQntAdjust, int32_t* mblockBitUsed, MacroblockCodingState* state);
int put_I_picture_fast(int temporalReference, int sliceLength, EncoderStatus* status,
                       const int32_t* mblockBitPlan, uint8_t* mblockQntAdjust, int32_t* mblockBitUsed,
                       MacroblockCodingState* state);
int put_P_picture_fast(int temporalReference, int sliceLength, EncoderStatus* status,
                       const int32_t* mblockBitPlan, uint8_t* mblockQntAdjust, int32_t* mblockBitUsed,
                       MacroblockCodingState* state);
int put_B_picture_fast(int temporalReference, int sliceLength, EncoderStatus* status,
                       const int32_t* mblockBitPlan, uint8_t* mblockQntAdjust, int32_t* mblockBitUsed,
                       MacroblockCodingState* state);

// The dequantised coefficients of the latest picture a writer wrote, by
// macroblock number: the writers leave the state's coding blocks as they
// are and reconstruct into these. Only the macroblocks of I and P pictures
// coded with coefficients (intra, or with a pattern) are written, by
// dequantiseMacroblock, which the reconstruction calls.
MacroblockBlocks* dequantisedBlocks();
// Dequantises macroblock n of the latest I or P picture written (intra, or
// coded with a pattern) into its dequantised blocks. Macroblocks may be
// done on any threads at once, until the next picture is written.
void dequantiseMacroblock(int n, bool intra);

// Decodes I and P pictures into their reconstruction planes from the
// writer's dequantised blocks and lets the bit tables learn from the
// picture. 0.
int reconstructPicture(const uint8_t* mblockQntAdjust, const int32_t* mblockBitUsed, MacroblockCodingState* state);
// The same, with the decoding left running on the helper threads: the bit
// tables have learnt when it returns, and the reconstruction planes are
// written once finishReconstruction() has returned. Until then the writer's
// dequantised blocks, the state's macroblock types and the planes stay as
// they are (the next picture's pass and writer change them).
int startReconstruction(const uint8_t* mblockQntAdjust, const int32_t* mblockBitUsed, MacroblockCodingState* state);
void finishReconstruction();

// The macroblock counts of the latest picture written (for the log and tests).
struct PictureCounts {
    int intra, forward, backward, bidirectional, skipped;
    int overBudget;
    int passes;  // times the picture was written (more than 1 after an overrun)
};
const PictureCounts& lastPictureCounts();
