// Reconstruction of reference pictures from their dequantised coefficients,
// as a decoder reconstructs them, and the bit-table learning after every
// picture.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/kernels.h"
#include "platform/workers.h"
#include "video/bittable.h"
#include "video/picture_coders.h"
#include "video/rate_control.h"

namespace {

// True when a coefficient outside the top-left 4x4 corner is set (MPEG-2
// mismatch control can set the last one): the reduced inverse transform
// would not see it.
bool outsideCorner(const MacroblockBlocks& mb) {
    for (const DctBlock& b : mb.b)
        for (int j = 0; j < 64; ++j)
            if (((j >> 3) >= 4 || (j & 7) >= 4) && b.v[j] != 0) return true;
    return false;
}

bool emptyBlock(const DctBlock& b) {
    int16_t any = 0;
    for (int16_t v : b.v) any |= v;
    return any == 0;
}

void learn(int type, const uint8_t* qntAdjust, const int32_t* bitUsed, MacroblockCodingState* s) {
    if (s->lowQuality & (VELA_LQ_REDUCED_DCT | VELA_LQ_DUMMY_B)) return;
    learnBitTables(type, s->status, mblockTypes(s), qntAdjust, bitUsed, activityWords(s), s->endMacroblock);
}

// The rebuild of the latest reference picture: its macroblock rows run on
// the helper threads while the coder goes on to the next picture's bit
// prediction. It reads the writer's dequantised blocks and the picture's
// macroblock types, which stay as they are until the next picture's pass,
// and a copy of the picture's DCT flags: its activity page may be let go
// first.
struct Rebuild {
    MacroblockCodingState state{};
    Image reconY{}, reconU{}, reconV{};
    std::vector<uint8_t> fieldDct;
    vplat::RangeTask task;
};
Rebuild g_rebuild;

void rebuildRange(const Rebuild& r, int first, int end) {
    const KernelSet& k = kernels();
    const MacroblockCodingState* s = &r.state;
    // References are rebuilt with the integer inverse transform, which holds
    // the accuracy a decoder's transform has; the 16-bit SIMD form is biased
    // on small coefficients, and its error would pile up from one P picture
    // to the next. Both sets give the integer transform's result exactly.
    const TransformFn idct = k.idctMacroblocksInteger;
    MacroblockBlocks* blocks = dequantisedBlocks();
    const uint8_t* types = mblockTypes(s);
    const int across = s->reconY->width / 16;
    const bool intraPicture = s->pictureType == kPictureI;
    const StoreDctFn put = intraPicture ? k.storeBlockClip : k.addBlockClip;
    const bool reduced = (s->lowQuality & VELA_LQ_REDUCED_DCT) != 0;
    // A macroblock coded without coefficients (skipped, or without a
    // pattern) keeps its prediction, and its dequantised blocks were not
    // written.
    for (int n = first; n < end; ++n) {
        if ((types[n] & (kMbIntra | kMbPattern)) == 0) continue;
        dequantiseMacroblock(n, (types[n] & kMbIntra) != 0);
        // The decoder transforms every coefficient it was sent.
        if (reduced && !outsideCorner(blocks[n])) k.idctMacroblocksReduced(blocks, n, n + 1);
        else idct(blocks, n, n + 1);
        DctBlock* b = blocks[n].b;
        if (r.fieldDct[n]) k.fieldToFrameBlocks(b);
        const int x = 16 * (n % across), y = 16 * (n / across);
        const int bx[6] = {x, x + 8, x, x + 8, x / 2, x / 2};
        const int by[6] = {y, y, y + 8, y + 8, y / 2, y / 2};
        Image* plane[6] = {s->reconY, s->reconY, s->reconY, s->reconY, s->reconU, s->reconV};
        for (int j = 0; j < 6; ++j) {
            // Adding an empty block leaves the prediction as it is.
            if (!intraPicture && emptyBlock(b[j])) continue;
            put(&b[j], plane[j], bx[j], by[j]);
        }
    }
}

}  // namespace

int startReconstruction(const uint8_t* qntAdjust, const int32_t* bitUsed, MacroblockCodingState* s) {
    finishReconstruction();
    if (s->pictureType != kPictureB) {
        Rebuild& r = g_rebuild;
        r.state = *s;
        r.reconY = *s->reconY;
        r.reconU = *s->reconU;
        r.reconV = *s->reconV;
        r.state.reconY = &r.reconY;
        r.state.reconU = &r.reconU;
        r.state.reconV = &r.reconV;
        const int first = s->firstMacroblock, end = s->endMacroblock;
        const int across = s->reconY->width / 16;
        if (across > 0 && end > first) {
            const uint32_t* words = activityWords(s);
            r.fieldDct.resize(static_cast<size_t>(end));
            for (int n = first; n < end; ++n) r.fieldDct[n] = static_cast<uint8_t>(words[n] & 1u);
            // Each macroblock touches only its own blocks and its own area
            // of the reconstruction planes: macroblock rows go to the
            // helper threads.
            const int firstRow = first / across, endRow = (end + across - 1) / across;
            r.task.start(endRow - firstRow, endRow - firstRow, [&r, first, end, across, firstRow](int a, int b) {
                rebuildRange(r, std::max(first, (firstRow + a) * across), std::min(end, (firstRow + b) * across));
            });
        }
    }
    learn(s->pictureType, qntAdjust, bitUsed, s);
    return 0;
}

void finishReconstruction() { g_rebuild.task.finish(); }

int reconstructPicture(const uint8_t* qntAdjust, const int32_t* bitUsed, MacroblockCodingState* s) {
    const int rc = startReconstruction(qntAdjust, bitUsed, s);
    finishReconstruction();
    return rc;
}
