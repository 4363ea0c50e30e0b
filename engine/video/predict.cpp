/*
 * Settles how each macroblock in a range is coded, intra or predicted from one or two references,
 * and leaves its blocks, motion, type and activity word in the arrays the state points at. The two
 * passes at the end drive it: a macroblock is placed and its source luma copied, luma predictions
 * are made from the vectors, and the cheapest one is weighed against intra coding. Chroma is
 * predicted after that choice, inside the inter coder. The activity word must hold the source's
 * measure when a macroblock is reached, because the decision reads it and the inter coder then
 * overwrites it.
 */
#include "video/predict.h"

#include <algorithm>
#include <cstring>

#include "kernels/kernels.h"
#include "video/mbstat.h"

namespace predict_detail {

namespace {

// A cache line asked for ahead of its use. The compiler's own prefetch
// counts as free of effects, so that a loop of nothing else is dropped; the
// instruction is spelled out where there is one.
inline void prefetchLine(const uint8_t* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p);
#endif
}

// Asks for the rows of a plane's area [x, x + W) x [y, y + H) at their last
// sample: the macroblocks of a run go left to right with vectors that change
// little, so the lines under the area's left part mostly came with the
// macroblock before. A plane smaller than the area is left alone.
template <int W, int H>
void prefetchRight(const Image* plane, int x, int y) {
    const int w = plane->width, h = plane->height;
    if (w < W || h < H) return;
    // The size test above keeps both upper bounds at zero or more. With w = 720 and W = 17, x =
    // 710 becomes 703, so the column asked for is 719, the last of the row.
    x = std::clamp(x, 0, w - W);
    y = std::clamp(y, 0, h - H);
    const uint8_t* p = imageBytes(plane) + static_cast<ptrdiff_t>(y) * w + x + W - 1;
#pragma GCC unroll 17
    for (int r = 0; r < H; ++r, p += w) prefetchLine(p);
}

// The pictures macroblock n reads that are not in the cache by then: its
// source and the areas its first vectors point at in each reference. The
// fetch overlaps the coding of the macroblock before.
void prefetchMacroblock(const MacroblockCodingState* s, int n) {
    const int across = s->sourceY->width / 16;
    const int x = 16 * (n % across), y = 16 * (n / across);
    prefetchRight<16, 16>(s->sourceY, x, y);
    prefetchRight<8, 8>(s->sourceU, x / 2, y / 2);
    prefetchRight<8, 8>(s->sourceV, x / 2, y / 2);
    const int stride = vectorStride(s);
    const Vector* lists[2] = {s->firstVectors, s->secondVectors};
    const Image* refs[2][3] = {{s->firstRefY, s->firstRefU, s->firstRefV},
                               {s->secondRefY, s->secondRefU, s->secondRefV}};
    for (int i = 0; i < 2; ++i) {
        // A picture predicted from one side may leave the other list or reference null.
        if (lists[i] == nullptr || refs[i][0] == nullptr) continue;
        const Vector& v = lists[i][static_cast<ptrdiff_t>(n) * stride];
        // The area is 17 wide and high because half-sample interpolation reads one more column and
        // row than the 16 it yields. The vector is still unclamped here; prefetchRight keeps the
        // area inside the plane.
        prefetchRight<17, 17>(refs[i][0], x + (v.x >> 1), y + (v.y >> 1));
        const int cvx = v.x / 2, cvy = v.y / 2;
        for (int c = 1; c < 3; ++c)
            if (refs[i][c] != nullptr) prefetchRight<9, 9>(refs[i][c], x / 2 + (cvx >> 1), y / 2 + (cvy >> 1));
    }
}

}  // namespace

void placeMacroblock(const MacroblockCodingState* s, int n, MacroblockPlace* m) {
    // Macroblocks are numbered in raster order: a 720-wide source has 45 across, so n = 47 lands
    // at x = 32, y = 16, with chroma at 16, 8.
    const int across = s->sourceY->width / 16;
    m->n = n;
    m->x = 16 * (n % across);
    m->y = 16 * (n / across);
    m->cx = m->x / 2;
    m->cy = m->y / 2;
    if (n + 1 < s->endMacroblock) prefetchMacroblock(s, n + 1);
    kernels().predMacroblockCopy(s->sourceY, m->x, m->y, m->cur);
}

// Interlaced vector lists hold five entries per macroblock, the frame vector first; progressive
// lists hold that one alone. Every index into a list must be scaled by this.
int vectorStride(const MacroblockCodingState* s) { return s->interlaced ? 5 : 1; }

// Also governs field ordering of the luma blocks: when false, both macroblock coders leave bit 0
// of the activity word clear.
bool fieldModesOn(const MacroblockCodingState* s) {
    return s->mpeg2 && s->interlaced && !(s->lowQuality & VELA_LQ_FAST_QUANT);
}

// Bounds are in half samples and even, so a vector at the limit needs no interpolation past the
// edge. With a 720-wide reference and x = 688, hiX is 32, which is 16 samples and ends on column
// 719. The macroblock must lie inside the reference, or the bounds cross and std::clamp is
// undefined.
void clampFrameVector(const MacroblockCodingState* s, const Image* ref, int x, int y, int* vx, int* vy) {
    int loX = -2 * x, hiX = 2 * (ref->width - 16 - x);
    int loY = -2 * y, hiY = 2 * (ref->height - 16 - y);
    if (s->lowQuality & VELA_LQ_FAST_QUANT) {
        loX = std::max(loX, kFastVectorMin);
        hiX = std::min(hiX, kFastVectorMax);
        loY = std::max(loY, kFastVectorMin);
        hiY = std::min(hiY, kFastVectorMax);
    }
    *vx = std::clamp(*vx, loX, hiX);
    *vy = std::clamp(*vy, loY, hiY);
}

// Vertical units are half lines of one field, and a field line spans two frame lines, so vy counts
// frame lines and its bounds are not doubled. At height 480 and y = 448 the limit is 16, giving
// start row 464.
void clampFieldVector(const Image* ref, int x, int y, int* vx, int* vy) {
    *vx = std::clamp(*vx, -2 * x, 2 * (ref->width - 16 - x));
    *vy = std::clamp(*vy, -y, ref->height - 16 - y);
}

namespace {
// Gives 0 for copy, 1 for horizontal, 2 for vertical and 3 for both, the order every kernel table
// here must follow. Negative vectors work too: -3 splits into a whole step of -2 (by >> 1) plus a
// half.
int halfPelIndex(int vx, int vy) { return (vx & 1) | ((vy & 1) << 1); }
}  // namespace

// The vector must already be clamped, as nothing is checked here. For vx = -3, vy = 2 the read
// starts at column x - 2, row y + 1, with horizontal interpolation.
void predictFrameLuma(const Image* ref, int x, int y, int vx, int vy, uint8_t* out) {
    const KernelSet& k = kernels();
    const PredFn fn[4] = {k.predMacroblockCopy, k.predMacroblockH, k.predMacroblockV, k.predMacroblockHV};
    fn[halfPelIndex(vx, vy)](ref, x + (vx >> 1), y + (vy >> 1), out);
}

// sel picks the reference field that is read, bottom the field of the macroblock being predicted,
// so either may come from the other parity. With y = 32, vy = 5 and sel = 1 the row is 32 + 4 + 1
// = 37, plus vertical interpolation.
void predictFieldLuma(const Image* ref, int x, int y, int vx, int vy, int sel, int bottom, uint8_t* out) {
    const KernelSet& k = kernels();
    const int row = y + 2 * (vy >> 1) + sel;
    if (bottom) {
        const PredFn fn[4] = {k.predFieldMacroblockBottomCopy, k.predFieldMacroblockBottomH,
                              k.predFieldMacroblockBottomV, k.predFieldMacroblockBottomHV};
        // The bottom-field kernels read from one row below their argument.
        fn[halfPelIndex(vx, vy)](ref, x + (vx >> 1), row - 1, out);
    } else {
        const PredFn fn[4] = {k.predFieldMacroblockTopCopy, k.predFieldMacroblockTopH, k.predFieldMacroblockTopV,
                              k.predFieldMacroblockTopHV};
        fn[halfPelIndex(vx, vy)](ref, x + (vx >> 1), row, out);
    }
}

void predictChroma(const ReferencePrediction& r, const Image* plane, int cx, int cy, uint8_t* out) {
    const KernelSet& k = kernels();
    if (!r.field) {
        // Halving for chroma rounds toward zero, while the later shift rounds down. A luma -3
        // becomes -1, which is whole step -1 plus a half; a shift in place of the division would
        // give -2 and another prediction.
        const int cvx = r.mv.x1 / 2, cvy = r.mv.y1 / 2;
        const PredFn fn[4] = {k.predBlockCopy, k.predBlockH, k.predBlockV, k.predBlockHV};
        fn[halfPelIndex(cvx, cvy)](plane, cx + (cvx >> 1), cy + (cvy >> 1), out);
        return;
    }
    const PredFn top[4] = {k.predFieldBlockTopCopy, k.predFieldBlockTopH, k.predFieldBlockTopV,
                           k.predFieldBlockTopHV};
    const PredFn bot[4] = {k.predFieldBlockBottomCopy, k.predFieldBlockBottomH, k.predFieldBlockBottomV,
                           k.predFieldBlockBottomHV};
    int cvx = r.mv.x1 / 2, cvy = r.mv.y1 / 2;
    top[halfPelIndex(cvx, cvy)](plane, cx + (cvx >> 1), cy + 2 * (cvy >> 1) + r.mv.field_select1, out);
    // The second vector serves the bottom field, written into the same block as the top one. The
    // row is lowered by one for the bottom kernels, as in predictFieldLuma.
    cvx = r.mv.x2 / 2;
    cvy = r.mv.y2 / 2;
    bot[halfPelIndex(cvx, cvy)](plane, cx + (cvx >> 1), cy + 2 * (cvy >> 1) + r.mv.field_select2 - 1, out);
}

// Intra needs both a cost above 16384 and an activity below that cost: cost 20000 with activity
// 18000 goes intra, while equal values or a cost of exactly 16384 stay inter. A negative cost
// counts as zero.
bool decideIntra(const MacroblockCodingState* s, int n, int64_t bestCost) {
    const uint32_t cost = static_cast<uint32_t>(bestCost < 0 ? 0 : bestCost);
    const uint32_t activity = activityWordValue(activityWords(s)[n]);
    return cost > 16384u && activity < cost;
}

void codeIntraMacroblock(MacroblockCodingState* s, const MacroblockPlace& m) {
    const KernelSet& k = kernels();
    MacroblockBlocks* blocks = codingBlocks(s) + m.n;
    uint32_t* word = activityWords(s) + m.n;
    k.splitMacroblock(m.cur, blocks->b);
    // Bit 0 arrives set if field order was preferred for the source. It must end up matching the
    // layout of the luma blocks, so it is cleared when they stay in frame order.
    if (fieldModesOn(s) && (*word & 1u)) {
        k.frameToFieldBlocks(blocks->b);
    } else {
        *word &= ~1u;
    }
    k.loadBlock(s->sourceU, &blocks->b[4], m.cx, m.cy);
    k.loadBlock(s->sourceV, &blocks->b[5], m.cx, m.cy);
    // An inter macroblock leaves its prediction in these planes; an intra one has none, so they
    // are cleared of older content.
    k.clearMacroblock(s->reconY, m.x, m.y);
    k.clearBlock(s->reconU, m.cx, m.cy);
    k.clearBlock(s->reconV, m.cx, m.cy);
    // Motion is reset so that no vector from an earlier use of the arrays remains. Each array is
    // optional.
    if (s->forwardMotion != nullptr) s->forwardMotion[m.n] = MacroblockMotion{};
    if (s->backwardMotion != nullptr) s->backwardMotion[m.n] = MacroblockMotion{};
    if (s->motionTypes != nullptr) s->motionTypes[m.n] = MotionTypeRecord{kMotionFrame, 0, 0};
    mblockTypes(s)[m.n] = kMbIntra;
}

// A null fwd or bwd means that direction is unused, and at least one must be given. pred and
// residual must belong to the same candidate as the records passed.
void codeInterMacroblock(MacroblockCodingState* s, const MacroblockPlace& m, const uint8_t* pred,
                         const int16_t* residual, const ReferencePrediction* fwd, const ReferencePrediction* bwd,
                         int typeBits) {
    const KernelSet& k = kernels();
    MacroblockBlocks* blocks = codingBlocks(s) + m.n;
    k.storeMacroblock(pred, s->reconY, m.x, m.y);
    const uint32_t e = static_cast<uint32_t>(k.gatherMacroblock(residual, blocks->b));
    // Packs the low 24 bits of the residual energy from bit 7 and its class from bit 1, leaving
    // bit 0 for field order. Energy 1000 with class 3 gives 128000 + 6 = 128006.
    uint32_t word = ((e & 0xFFFFFFu) << 7) | (static_cast<uint32_t>(errorClass(e)) << 1);
    // A tie keeps frame order. The energies are measured on the luma residual, and only the luma
    // blocks are reordered.
    if (fieldModesOn(s) && k.fieldLineEnergyShort(residual) < k.frameLineEnergyShort(residual)) {
        word |= 1u;
        k.frameToFieldBlocks(blocks->b);
    }
    activityWords(s)[m.n] = word;

    alignas(16) uint8_t a[64];
    alignas(16) uint8_t b[64];
    Image* recon[2] = {s->reconU, s->reconV};
    for (int c = 0; c < 2; ++c) {
        const ReferencePrediction* one = fwd != nullptr ? fwd : bwd;
        predictChroma(*one, c == 0 ? one->u : one->v, m.cx, m.cy, a);
        if (fwd != nullptr && bwd != nullptr) {
            predictChroma(*bwd, c == 0 ? bwd->u : bwd->v, m.cx, m.cy, b);
            k.averageBlockPred(a, b, recon[c], m.cx, m.cy);
        } else {
            k.storeBlock(a, recon[c], m.cx, m.cy);
        }
        // The chroma residual is taken against the prediction just stored in the reconstruction
        // plane, so this has to follow the store or average above.
        k.diffBlock(c == 0 ? s->sourceU : s->sourceV, recon[c], &blocks->b[4 + c], m.cx, m.cy);
    }

    if (s->forwardMotion != nullptr) s->forwardMotion[m.n] = fwd != nullptr ? fwd->mv : MacroblockMotion{};
    if (s->backwardMotion != nullptr) s->backwardMotion[m.n] = bwd != nullptr ? bwd->mv : MacroblockMotion{};
    if (s->motionTypes != nullptr) {
        const bool field = (fwd != nullptr && fwd->field) || (bwd != nullptr && bwd->field);
        s->motionTypes[m.n] = field ? MotionTypeRecord{kMotionField, 1, 2} : MotionTypeRecord{kMotionFrame, 0, 1};
    }
    mblockTypes(s)[m.n] = static_cast<uint8_t>(typeBits);
}

// Compares vectors before clamping. Equal ones clamp alike against the same reference, so their
// predictions are identical.
bool sameFrameVector(const MacroblockCodingState* s, const MacroblockPlace& m, const Vector* a, const Vector* b) {
    const Vector& va = a[m.n * vectorStride(s)];
    const Vector& vb = b[m.n * vectorStride(s)];
    return va.x == vb.x && va.y == vb.y;
}

}  // namespace predict_detail

using namespace predict_detail;

namespace predict_detail {

ReferencePrediction frameCandidate(const MacroblockCodingState* s, const MacroblockPlace& m, const Vector* list,
                                   const Image* y, const Image* u, const Image* v, uint8_t* pred) {
    const Vector& vec = list[m.n * vectorStride(s)];
    int vx = vec.x, vy = vec.y;
    clampFrameVector(s, y, m.x, m.y, &vx, &vy);
    predictFrameLuma(y, m.x, m.y, vx, vy, pred);
    ReferencePrediction r{y, u, v, MacroblockMotion{}, false};
    // The record carries the clamped vector, not the list's, so chroma and the stored motion agree
    // with the luma prediction.
    r.mv.x1 = vx;
    r.mv.y1 = vy;
    if (s->mpeg2) {
        r.mv.x2 = vx;
        r.mv.y2 = vy;
    }
    return r;
}

}  // namespace predict_detail

void predictSingle_mpeg1(MacroblockCodingState* s) {
    const KernelSet& k = kernels();
    MacroblockPlace m;
    alignas(16) uint8_t pred[256];
    alignas(16) int16_t residual[256];
    for (int n = s->firstMacroblock; n < s->endMacroblock; ++n) {
        placeMacroblock(s, n, &m);
        ReferencePrediction r = frameCandidate(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, pred);
        const int64_t cost = k.diffMacroblock(m.cur, pred, residual);
        if (decideIntra(s, n, cost)) {
            codeIntraMacroblock(s, m);
        } else if (s->directions == kMbBackward) {
            // A backward pass also reads firstVectors and the first references; only the side the
            // motion is filed under differs.
            codeInterMacroblock(s, m, pred, residual, nullptr, &r, kMbBackward);
        } else {
            codeInterMacroblock(s, m, pred, residual, &r, nullptr, kMbForward);
        }
    }
}

void predictBidir_mpeg1(MacroblockCodingState* s) {
    const KernelSet& k = kernels();
    MacroblockPlace m;
    // Each candidate keeps its own buffers, since the winner's prediction and residual are needed
    // after all three have been compared.
    alignas(16) uint8_t pa[256], pb[256], avg[256], pf[256], pbw[256];
    alignas(16) int16_t ri[256], rf[256], rb[256];
    for (int n = s->firstMacroblock; n < s->endMacroblock; ++n) {
        placeMacroblock(s, n, &m);
        ReferencePrediction jf =
            frameCandidate(s, m, s->jointForwardVectors, s->firstRefY, s->firstRefU, s->firstRefV, pa);
        ReferencePrediction jb =
            frameCandidate(s, m, s->jointBackwardVectors, s->secondRefY, s->secondRefU, s->secondRefV, pb);
        int64_t best = k.bidirMacroblock(m.cur, pa, pb, avg, ri);
        int mode = kMbForward | kMbBackward;
        // A single-direction vector equal to the joint one reuses its prediction.
        const bool sameF = sameFrameVector(s, m, s->jointForwardVectors, s->firstVectors);
        const uint8_t* fp = sameF ? pa : pf;
        ReferencePrediction f =
            sameF ? jf : frameCandidate(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, pf);
        int64_t cost = k.diffMacroblock(m.cur, fp, rf);
        // Strict comparisons let ties keep the earlier candidate: joint, then forward, then
        // backward. Costs of 900, 900 and 850 choose backward; 900, 900 and 900 stay
        // bidirectional.
        if (cost < best) {
            best = cost;
            mode = kMbForward;
        }
        const bool sameB = sameFrameVector(s, m, s->jointBackwardVectors, s->secondVectors);
        const uint8_t* bp = sameB ? pb : pbw;
        ReferencePrediction b =
            sameB ? jb : frameCandidate(s, m, s->secondVectors, s->secondRefY, s->secondRefU, s->secondRefV, pbw);
        // The residual is computed even when the prediction is reused, because ri holds the
        // residual of the average, not of this direction alone.
        cost = k.diffMacroblock(m.cur, bp, rb);
        if (cost < best) {
            best = cost;
            mode = kMbBackward;
        }
        if (decideIntra(s, n, best)) {
            codeIntraMacroblock(s, m);
        } else if (mode == kMbForward) {
            codeInterMacroblock(s, m, fp, rf, &f, nullptr, mode);
        } else if (mode == kMbBackward) {
            codeInterMacroblock(s, m, bp, rb, nullptr, &b, mode);
        } else {
            // The joint records go with avg and ri; f and b may hold different vectors and would
            // not match them.
            codeInterMacroblock(s, m, avg, ri, &jf, &jb, mode);
        }
    }
}
