// Macroblock prediction and mode decision of P and B pictures: each routine
// evaluates the candidate vectors of every macroblock of the state's range,
// decides intra or inter, and leaves the blocks to transform, the prediction
// in the reconstruction planes, the macroblock type and the vectors.
#pragma once
#include <cstdint>

#include "video/mbstate.h"

// MPEG-1 (and the frame modes every routine shares).
void predictSingle_mpeg1(MacroblockCodingState* state);
void predictBidir_mpeg1(MacroblockCodingState* state);
// MPEG-2: adds field prediction and the frame/field DCT choice for
// interlaced sequences.
void predictSingle_mpeg2(MacroblockCodingState* state);
void predictBidir_mpeg2(MacroblockCodingState* state);

// Pieces shared by the frame and field routines.
namespace predict_detail {

// Largest vector component the fast writers can code (f_code 4).
constexpr int kFastVectorMin = -128;
constexpr int kFastVectorMax = 127;

struct MacroblockPlace {
    int n;
    int x, y;    // luma position
    int cx, cy;  // chrominance position
    alignas(16) uint8_t cur[256];
};

// One reference's part of a chosen mode: the planes it reads and the
// vectors (frame: first vector; field: both fields with their selects).
struct ReferencePrediction {
    const Image* y;
    const Image* u;
    const Image* v;
    MacroblockMotion mv;
    bool field;
};

void placeMacroblock(const MacroblockCodingState* s, int n, MacroblockPlace* m);
int vectorStride(const MacroblockCodingState* s);
// Field modes (field prediction, field DCT) are on for interlaced MPEG-2 with
// the full writers; the fast writers code frame modes only.
bool fieldModesOn(const MacroblockCodingState* s);

// Vectors brought inside the reference (and, for the fast writers, into the
// f_code 4 range), so that no prediction reads outside the picture.
void clampFrameVector(const MacroblockCodingState* s, const Image* ref, int x, int y, int* vx, int* vy);
void clampFieldVector(const Image* ref, int x, int y, int* vx, int* vy);

void predictFrameLuma(const Image* ref, int x, int y, int vx, int vy, uint8_t* out256);
// One field of the macroblock (bottom 0: top field into the even rows,
// 1: bottom field into the odd rows) from reference field sel.
void predictFieldLuma(const Image* ref, int x, int y, int vx, int vy, int sel, int bottom, uint8_t* out256);
void predictChroma(const ReferencePrediction& r, const Image* plane, int cx, int cy, uint8_t* out64);

// The frame candidate of vector list `list` (element n of the state's stride)
// from the given reference: prediction into pred, clamped vector recorded.
ReferencePrediction frameCandidate(const MacroblockCodingState* s, const MacroblockPlace& m, const Vector* list,
                                   const Image* y, const Image* u, const Image* v, uint8_t* pred);

// Whether vector lists a and b give macroblock m the same frame vector, so
// that their frame candidates from one reference are the same.
bool sameFrameVector(const MacroblockCodingState* s, const MacroblockPlace& m, const Vector* a, const Vector* b);

bool decideIntra(const MacroblockCodingState* s, int n, int64_t bestCost);
void codeIntraMacroblock(MacroblockCodingState* s, const MacroblockPlace& m);
// The inter macroblock with the chosen prediction: fwd and bwd are the parts
// of the mode by direction (null where unused).
void codeInterMacroblock(MacroblockCodingState* s, const MacroblockPlace& m, const uint8_t* pred,
                         const int16_t* residual, const ReferencePrediction* fwd,
                         const ReferencePrediction* bwd, int typeBits);

}  // namespace predict_detail
