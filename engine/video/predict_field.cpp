// MPEG-2 prediction: the frame candidates, and for interlaced sequences the
// field candidates of frame pictures.
#include <cstring>
#include <utility>

#include "kernels/kernels.h"
#include "video/predict.h"

using namespace predict_detail;

namespace {

// (reference field of the top field, reference field of the bottom field) in
// the order the candidates are tried.
constexpr int kFieldPairs[4][2] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};

// The four field predictions of one direction, each built once: the top
// field of the macroblock from reference field 0 and 1 (even rows) and the
// bottom field from reference field 0 and 1 (odd rows).
struct FieldPredictions {
    // Only the rows of the field being predicted hold data: even rows in top, odd rows in bottom.
    // mergePair relies on this and reads no other rows.
    alignas(16) uint8_t top[2][256];
    alignas(16) uint8_t bottom[2][256];
    // The vectors after clamping, indexed by reference field like the buffers, so the vectors
    // handed on for coding are those the predictions were read with.
    int tvx[2], tvy[2], bvx[2], bvy[2];
    const Image* y;
    const Image* u;
    const Image* v;
};

// Fills all four predictions of one direction for macroblock m. A macroblock's entry in the list
// holds the frame vector first, then the top field vectors for reference fields 0 and 1, then the
// two for the bottom field, so the stride has to be at least five here.
void buildFieldPredictions(const MacroblockCodingState* s, const MacroblockPlace& m, const Vector* list,
                           const Image* y, const Image* u, const Image* v, FieldPredictions* f) {
    const Vector* e = list + m.n * vectorStride(s);
    f->y = y;
    f->u = u;
    f->v = v;
    for (int sel = 0; sel < 2; ++sel) {
        f->tvx[sel] = e[1 + sel].x;
        f->tvy[sel] = e[1 + sel].y;
        // Clamping works in place and has to come before the prediction, which would otherwise
        // read outside the reference.
        clampFieldVector(y, m.x, m.y, &f->tvx[sel], &f->tvy[sel]);
        predictFieldLuma(y, m.x, m.y, f->tvx[sel], f->tvy[sel], sel, 0, f->top[sel]);
        f->bvx[sel] = e[3 + sel].x;
        f->bvy[sel] = e[3 + sel].y;
        clampFieldVector(y, m.x, m.y, &f->bvx[sel], &f->bvy[sel]);
        predictFieldLuma(y, m.x, m.y, f->bvx[sel], f->bvy[sel], sel, 1, f->bottom[sel]);
    }
}

// Interleaves two field predictions into a whole macroblock. Pair 0 is {0, 1}: rows 0, 2, 4 and so
// on come from top[0], rows 1, 3, 5 and so on from bottom[1]. Four stored predictions thus give
// four candidates without predicting again.
void mergePair(const FieldPredictions& f, int pair, uint8_t* out) {
    const uint8_t* top = f.top[kFieldPairs[pair][0]];
    const uint8_t* bottom = f.bottom[kFieldPairs[pair][1]];
    for (int r = 0; r < 16; r += 2) {
        std::memcpy(out + 16 * r, top + 16 * r, 16);
        std::memcpy(out + 16 * (r + 1), bottom + 16 * (r + 1), 16);
    }
}

// Describes the same pair that mergePair builds, as the field selects and vectors to code. Both
// must be called with the same pair number, or the coded vectors would not match the prediction.
ReferencePrediction pairPrediction(const FieldPredictions& f, int pair) {
    const int ts = kFieldPairs[pair][0], bs = kFieldPairs[pair][1];
    ReferencePrediction r{f.y, f.u, f.v, MacroblockMotion{}, true};
    r.mv = MacroblockMotion{ts, f.tvx[ts], f.tvy[ts], bs, f.bvx[bs], f.bvy[bs]};
    return r;
}

// The best candidate so far: its prediction, residual and parts by direction.
// Taking a candidate swaps buffers with it instead of copying: the
// candidate's pointers come back pointing at the buffers the best held.
struct Best {
    int64_t cost;
    int mode;
    bool hasForward, hasBackward;
    ReferencePrediction fwd, bwd;
    uint8_t* pred;
    int16_t* residual;

    // The caller's p and r are changed as well: afterwards they point to the previous best's
    // buffers, whose contents are stale and have to be overwritten before use. An unused direction
    // keeps its old fwd or bwd, so only the has flags tell whether a part is valid.
    void take(int64_t c, int directions, const ReferencePrediction* f, const ReferencePrediction* b, uint8_t*& p,
              int16_t*& r) {
        cost = c;
        mode = directions;
        hasForward = f != nullptr;
        hasBackward = b != nullptr;
        if (f) fwd = *f;
        if (b) bwd = *b;
        std::swap(pred, p);
        std::swap(residual, r);
    }
};

// The intra decision compares against best.cost, so the cost has to be the real one here, without
// any bias left in it.
void finish(MacroblockCodingState* s, const MacroblockPlace& m, const Best& best) {
    if (decideIntra(s, m.n, best.cost)) {
        codeIntraMacroblock(s, m);
    } else {
        codeInterMacroblock(s, m, best.pred, best.residual, best.hasForward ? &best.fwd : nullptr,
                            best.hasBackward ? &best.bwd : nullptr, best.mode);
    }
}

}  // namespace

// Handles pictures with one reference. Any direction other than kMbBackward counts as forward, and
// both read the state's first vectors and first reference; only the slot in which the prediction
// is passed on differs.
void predictSingle_mpeg2(MacroblockCodingState* s) {
    const KernelSet& k = kernels();
    const bool backward = s->directions == kMbBackward;
    const int dir = backward ? kMbBackward : kMbForward;
    const bool fields = fieldModesOn(s);
    MacroblockPlace m;
    Best best;
    FieldPredictions fp;
    alignas(16) uint8_t predStore[2][256];
    alignas(16) int16_t residualStore[2][256];
    uint8_t* pred = predStore[0];
    int16_t* residual = residualStore[0];
    // Best needs buffers of its own before the first take. The swaps carry on from one macroblock
    // to the next, but the pointers stay distinct.
    best.pred = predStore[1];
    best.residual = residualStore[1];
    for (int n = s->firstMacroblock; n < s->endMacroblock; ++n) {
        placeMacroblock(s, n, &m);
        ReferencePrediction r = frameCandidate(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, pred);
        int64_t cost = k.diffMacroblock(m.cur, pred, residual);
        // Taken without a comparison, which replaces the cost left from the previous macroblock.
        best.take(cost, dir, backward ? nullptr : &r, backward ? &r : nullptr, pred, residual);
        if (fields) {
            buildFieldPredictions(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, &fp);
            for (int p = 0; p < 4; ++p) {
                mergePair(fp, p, pred);
                cost = k.diffMacroblock(m.cur, pred, residual);
                // On equal cost the earlier candidate stays, so frame prediction wins ties against
                // field prediction.
                if (cost < best.cost) {
                    ReferencePrediction f = pairPrediction(fp, p);
                    best.take(cost, dir, backward ? nullptr : &f, backward ? &f : nullptr, pred, residual);
                }
            }
        }
        finish(s, m, best);
    }
}

// Tries three frame modes and, with fields on, 16 bidirectional and 8 single-direction field
// modes. The prediction buffers rotate between pa, pb, avg and best.pred, so each step depends on
// which of them the previous takes have swapped.
void predictBidir_mpeg2(MacroblockCodingState* s) {
    const KernelSet& k = kernels();
    const bool fields = fieldModesOn(s);
    constexpr int kBoth = kMbForward | kMbBackward;
    MacroblockPlace m;
    Best best;
    FieldPredictions ff, fb;
    alignas(16) uint8_t predStore[4][256];
    alignas(16) int16_t residualStore[2][256];
    uint8_t *pa = predStore[0], *pb = predStore[1], *avg = predStore[2];
    int16_t* residual = residualStore[0];
    best.pred = predStore[3];
    best.residual = residualStore[1];
    for (int n = s->firstMacroblock; n < s->endMacroblock; ++n) {
        placeMacroblock(s, n, &m);
        ReferencePrediction jf =
            frameCandidate(s, m, s->jointForwardVectors, s->firstRefY, s->firstRefU, s->firstRefV, pa);
        ReferencePrediction jb =
            frameCandidate(s, m, s->jointBackwardVectors, s->secondRefY, s->secondRefU, s->secondRefV, pb);
        int64_t cost = k.bidirMacroblock(m.cur, pa, pb, avg, residual);
        // Swaps only avg, leaving the joint predictions in pa and pb for the single-direction
        // tests below.
        best.take(cost, kBoth, &jf, &jb, avg, residual);
        // A single-direction vector equal to the joint one reuses its
        // prediction, which pa and pb still hold.
        ReferencePrediction f =
            sameFrameVector(s, m, s->jointForwardVectors, s->firstVectors)
                ? jf
                : frameCandidate(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, pa);
        cost = k.diffMacroblock(m.cur, pa, residual);
        // Taking pa gives it the old best's buffer but does not touch pb, so the backward test can
        // still reuse the joint prediction there.
        if (cost < best.cost) best.take(cost, kMbForward, &f, nullptr, pa, residual);
        ReferencePrediction b =
            sameFrameVector(s, m, s->jointBackwardVectors, s->secondVectors)
                ? jb
                : frameCandidate(s, m, s->secondVectors, s->secondRefY, s->secondRefU, s->secondRefV, pb);
        cost = k.diffMacroblock(m.cur, pb, residual);
        if (cost < best.cost) best.take(cost, kMbBackward, nullptr, &b, pb, residual);

        if (fields) {
            buildFieldPredictions(s, m, s->firstVectors, s->firstRefY, s->firstRefU, s->firstRefV, &ff);
            // The bidirectional field modes combine the single-direction vectors too; the joint
            // vectors serve the frame mode only.
            buildFieldPredictions(s, m, s->secondVectors, s->secondRefY, s->secondRefU, s->secondRefV, &fb);
            // A field mode has to beat the best frame mode by more than 4096.
            best.cost -= 4096;
            bool fieldWon = false;
            for (int p = 0; p < 4; ++p) {
                // Stays valid through the inner loop, because a take there swaps avg and not pa.
                mergePair(ff, p, pa);
                for (int q = 0; q < 4; ++q) {
                    mergePair(fb, q, pb);
                    cost = k.bidirMacroblock(m.cur, pa, pb, avg, residual);
                    if (cost < best.cost) {
                        const ReferencePrediction rf = pairPrediction(ff, p), rb = pairPrediction(fb, q);
                        best.take(cost, kBoth, &rf, &rb, avg, residual);
                        fieldWon = true;
                    }
                }
            }
            for (int dir = 0; dir < 2; ++dir) {
                const FieldPredictions& fp = dir == 0 ? ff : fb;
                for (int p = 0; p < 4; ++p) {
                    // Merged anew for each candidate, since a take leaves another buffer in pa. It
                    // serves as scratch for both directions.
                    mergePair(fp, p, pa);
                    cost = k.diffMacroblock(m.cur, pa, residual);
                    if (cost < best.cost) {
                        const ReferencePrediction r = pairPrediction(fp, p);
                        if (dir == 0) best.take(cost, kMbForward, &r, nullptr, pa, residual);
                        else best.take(cost, kMbBackward, nullptr, &r, pa, residual);
                        fieldWon = true;
                    }
                }
            }
            // Restores the real cost when the frame mode stays. With a frame cost of 10000, a
            // field mode needs less than 5904; one that costs 5900 is stored with that real cost,
            // so nothing may be added back then.
            if (!fieldWon) best.cost += 4096;
        }
        finish(s, m, best);
    }
}
