// The macroblock coding state: the one record that the macroblock pass, the
// rate control, the picture writers and the reconstruction of a picture
// share, and the per-macroblock arrays it points at.
#pragma once
#include <cstdint>

#include "frame/image.h"
#include "kernels/blocks.h"
#include "video/mbtypes.h"

struct EncoderStatus;

struct MacroblockCodingState {
    Image* sourceY;
    Image* sourceU;
    Image* sourceV;
    // One-direction prediction: the forward reference of P and forward B
    // pictures, the backward reference of a backward-only B picture.
    Image* firstRefY;
    Image* firstRefU;
    Image* firstRefV;
    // Backward reference of a B picture that may use both directions.
    Image* secondRefY;
    Image* secondRefU;
    Image* secondRefV;
    // Receives each macroblock's prediction (zeros for intra), then the
    // decoded picture.
    Image* reconY;
    Image* reconU;
    Image* reconV;
    Image* coding;      // MacroblockBlocks, one row of 384 int16 per macroblock
    Image* activity;    // the picture's activity page; table 0 is rewritten
    Image* mblockType;  // uint8 macroblock_type bits per macroblock
    const Vector* firstVectors;
    const Vector* secondVectors;
    const Vector* jointForwardVectors;
    const Vector* jointBackwardVectors;
    MotionTypeRecord* motionTypes;  // MPEG-2 only
    MacroblockMotion* forwardMotion;
    MacroblockMotion* backwardMotion;
    EncoderStatus* status;
    int32_t mpeg2;
    uint32_t lowQuality;
    int32_t firstMacroblock;
    int32_t endMacroblock;
    int32_t directions;  // 0 I, 8 forward, 4 backward, 12 both
    int32_t pictureType;  // 1 I, 2 P, 3 B
    int32_t interlaced;
};

// The per-macroblock arrays of a run (null until init_IPB_Coding).
struct MacroblockArrays {
    Image* coding;
    Image* mblockQntDesired;
    Image* mblockBitPlan;
    Image* mblockBitDesired;
    Image* mblockBitUsed;
    Image* mblockQntAdjust;
    Image* mblockType;
    MacroblockMotion* mblockFMV;
    MacroblockMotion* mblockBMV;
    MotionTypeRecord* motionTypes;
    int32_t across;
    int32_t down;
    int32_t intraDcPrecision;
};

MacroblockCodingState* getMacroblockCodingState();
const MacroblockArrays& macroblockArrays();

// A second set of the arrays one picture writes (coding blocks, macroblock
// types, motion types and vectors), so that the macroblock pass of the next
// picture can run while the current one is written. The spare state is the
// current state's run-wide fields with the spare set's arrays.
const MacroblockArrays& spareMacroblockArrays();
MacroblockCodingState spareCodingState();
// Makes the spare set the current one and the current one the spare; the
// current state follows.
void swapCodingSets();

inline MacroblockBlocks* codingBlocks(const MacroblockCodingState* s) {
    return static_cast<MacroblockBlocks*>(s->coding->data);
}
inline uint32_t* activityWords(const MacroblockCodingState* s) {
    return static_cast<uint32_t*>(s->activity->data);
}
inline uint8_t* mblockTypes(const MacroblockCodingState* s) {
    return static_cast<uint8_t*>(s->mblockType->data);
}

// Creates the arrays of a run and fills the run-wide fields of the state.
// 0, or -7 naming the first array that could not be made.
int init_IPB_Coding(int mpeg2, int progressiveSequence, int intraDcPrecision, int across, int down,
                    uint32_t lowQuality);
// Frees every array (and the dummy-B body hooked here) and clears the pointers.
void freeIPBCoding();
// A block of bytes that lives as long as the arrays (the dummy-B body); the
// previous one is freed.
void setIPBCodingBody(uint8_t* body);

// Point the state at the picture about to be coded. Vector fields are the
// fields with their header element (null: none).
int init_I_coding(Image* srcY, Image* srcU, Image* srcV, Image* activity, EncoderStatus* status,
                  Image* recY, Image* recU, Image* recV, MacroblockCodingState* state);
int init_P_coding(Image* srcY, Image* srcU, Image* srcV, const Vector* forwardField,
                  MacroblockMotion* mblockFMV, Image* refY, Image* refU, Image* refV, Image* activity,
                  EncoderStatus* status, Image* recY, Image* recU, Image* recV,
                  MacroblockCodingState* state);
int init_B_coding(Image* srcY, Image* srcU, Image* srcV, const Vector* forwardField,
                  const Vector* jointForwardField, MacroblockMotion* mblockFMV, Image* fwdY,
                  Image* fwdU, Image* fwdV, const Vector* backwardField,
                  const Vector* jointBackwardField, MacroblockMotion* mblockBMV, Image* bwdY,
                  Image* bwdU, Image* bwdV, Image* activity, EncoderStatus* status, Image* recY,
                  Image* recU, Image* recV, MacroblockCodingState* state);
