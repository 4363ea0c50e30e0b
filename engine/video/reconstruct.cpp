// Reconstruction of reference pictures from their dequantised coefficients,
// as a decoder reconstructs them, and the bit-table learning after every
// picture.
#include <algorithm>
#include <cstring>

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

}  // namespace

int reconstructPicture(const uint8_t* qntAdjust, const int32_t* bitUsed, MacroblockCodingState* s) {
    if (s->pictureType == kPictureB) {
        learn(kPictureB, qntAdjust, bitUsed, s);
        return 0;
    }
    const KernelSet& k = kernels();
    // References are rebuilt with the integer inverse transform, which holds
    // the accuracy a decoder's transform has; the 16-bit SIMD form is biased
    // on small coefficients, and its error would pile up from one P picture
    // to the next. Both sets give the integer transform's result exactly.
    const TransformFn idct = k.idctMacroblocksInteger;
    MacroblockBlocks* blocks = dequantisedBlocks();
    const uint8_t* types = mblockTypes(s);
    const uint32_t* words = activityWords(s);
    const int across = s->reconY->width / 16;
    const bool intraPicture = s->pictureType == kPictureI;
    const StoreDctFn put = intraPicture ? k.storeBlockClip : k.addBlockClip;
    const bool reduced = (s->lowQuality & VELA_LQ_REDUCED_DCT) != 0;
    // Each macroblock touches only its own blocks and its own area of the
    // reconstruction planes: macroblock rows go to the helper threads.
    // A macroblock coded without coefficients (skipped, or without a
    // pattern) keeps its prediction, and its dequantised blocks were not
    // written.
    auto rebuild = [&](int first, int end) {
        for (int n = first; n < end; ++n) {
            if ((types[n] & (kMbIntra | kMbPattern)) == 0) continue;
            // The decoder transforms every coefficient it was sent.
            if (reduced && !outsideCorner(blocks[n])) k.idctMacroblocksReduced(blocks, n, n + 1);
            else idct(blocks, n, n + 1);
            DctBlock* b = blocks[n].b;
            if (words[n] & 1u) k.fieldToFrameBlocks(b);
            const int x = 16 * (n % across), y = 16 * (n / across);
            const int bx[6] = {x, x + 8, x, x + 8, x / 2, x / 2};
            const int by[6] = {y, y, y + 8, y + 8, y / 2, y / 2};
            Image* plane[6] = {s->reconY, s->reconY, s->reconY, s->reconY, s->reconU, s->reconV};
            for (int k = 0; k < 6; ++k) {
                // Adding an empty block leaves the prediction as it is.
                if (!intraPicture && emptyBlock(b[k])) continue;
                put(&b[k], plane[k], bx[k], by[k]);
            }
        }
    };
    const int first = s->firstMacroblock, end = s->endMacroblock;
    if (across > 0 && end > first) {
        const int firstRow = first / across, endRow = (end + across - 1) / across;
        vplat::parallelFor(endRow - firstRow, endRow - firstRow, [&](int a, int b) {
            rebuild(std::max(first, (firstRow + a) * across), std::min(end, (firstRow + b) * across));
        });
    }
    learn(s->pictureType, qntAdjust, bitUsed, s);
    return 0;
}
