#include "video/macroblock.h"

#include <cstdlib>
#include <algorithm>

#include "frame/log.h"
#include "video/bitwriter.h"
#include "video/headers.h"
#include "video/vlctables.h"

namespace {

struct MacroblockLayer {
    int previousAddress = -1;
    int previousType = 0;
    MacroblockMotion predictor[2]{};  // forward, backward
    int16_t* rows = nullptr;
    int16_t* columns = nullptr;
    int count = 0;
};
MacroblockLayer g_mb;

void resetVectorPredictors() {
    g_mb.predictor[0] = MacroblockMotion{};
    g_mb.predictor[1] = MacroblockMotion{};
}

int significantBits(uint32_t v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// m(v): the magnitude that fits the asymmetric vector ranges.
int rangeMagnitude(int v) { return v >= 0 ? v : -v - 1; }

int putCode(const VlcCode& c) { return putbits(c.code, c.length); }

int putAddressIncrement(int address, bool mpeg2) {
    int increment = address - g_mb.previousAddress;
    if (increment < 1) {
        errorMessage("putMacroblock", "Macroblock address %d does not follow address %d.", address,
                     g_mb.previousAddress);
        return -11;
    }
    if (mpeg2) {
        while (increment >= 34) {
            putCode(kMacroblockEscape);
            increment -= 33;
        }
    } else {
        while (increment >= 67) {
            putCode(kMacroblockEscape);
            putCode(kMacroblockEscape);
            increment -= 66;
        }
        if (increment > 33) {
            putCode(kMacroblockEscape);
            increment -= 33;
        }
    }
    putCode(kMacroblockAddressIncrement[increment]);
    g_mb.previousAddress = address;
    return 0;
}

int putType(const VlcCode* table, int flags, const char* picture) {
    if (flags < 0 || flags > 31 || table[flags].length == 0) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not allowed in %s pictures.", flags, picture);
        return -11;
    }
    putCode(table[flags]);
    g_mb.previousType = flags;
    return 0;
}

int putPattern(int cbp, bool mpeg2) {
    if (cbp < 0 || cbp > 63 || (cbp == 0 && !mpeg2)) {
        errorMessage("putMacroblock", "Invalid coded_block_pattern %d.", cbp);
        return -11;
    }
    putCode(kCodedBlockPattern[cbp]);
    return 0;
}

// Frame pictures with frame_pred_frame_dct 0 carry the motion type and DCT
// type; field pictures always carry the motion type of a predicted block.
void putMpeg2Modes(int flags, int motionType, int dctType) {
    const PictureCodingValues& pc = pictureCodingValues();
    const bool predicted = (flags & (kMbForward | kMbBackward)) != 0;
    if (pc.picture_structure == 3) {
        if (pc.frame_pred_frame_dct == 0) {
            if (predicted) putbits(static_cast<uint32_t>(motionType) & 3, 2);
            if (flags & (kMbIntra | kMbPattern)) putbits(dctType ? 1 : 0, 1);
        }
    } else if (predicted) {
        putbits(static_cast<uint32_t>(motionType) & 3, 2);
    }
}

int intraMacroblock(int address, int flags, int dctType, int q, const RunLevelBlock* blocks,
                    const VlcCode* table, const char* picture, bool mpeg2) {
    if ((flags & ~kMbQuant) != kMbIntra) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not an intra type.", flags);
        return -11;
    }
    int rc = putAddressIncrement(address, mpeg2);
    if (rc != 0) return rc;
    rc = putType(table, flags, picture);
    if (rc != 0) return rc;
    if (mpeg2) putMpeg2Modes(flags, 0, dctType);
    if (flags & kMbQuant) putbits(static_cast<uint32_t>(q) & 0x1F, 5);
    resetVectorPredictors();
    rc = mpeg2 ? putIntraBlocksMpeg2(blocks) : putIntraBlocksMpeg1(blocks);
    return rc != 0 ? rc : bitstreamStatus();
}

// A code to write: `length` bits (0: none), then rc (0, or -11 for a
// value without a code, reported where found).
struct Code {
    uint32_t bits;
    int length;
    int rc;
};

// Escape, 6-bit run and the level: MPEG-2 12 bits; MPEG-1 8 bits, or 16 for
// magnitudes above 127. An unrepresentable level is reported, and only the
// escape and run are written.
Code levelEscape(int run, int level, bool mpeg2) {
    const uint32_t head = static_cast<uint32_t>(kDctEscape.code) << 6 | static_cast<uint32_t>(run);
    if (mpeg2) {
        if (level == 0 || level < -2047 || level > 2047) {
            errorMessage("putCoefficientMpeg2", "Level %d is outside the range of the escape code.", level);
            return {head, 12, -11};
        }
        return {head << 12 | (static_cast<uint32_t>(level) & 0xFFF), 24, 0};
    }
    if (level == 0 || level < -255 || level > 255) {
        errorMessage("putCoefficientMpeg1", "Level %d is outside the range of the escape code.", level);
        return {head, 12, -11};
    }
    if (level >= -127 && level <= 127) return {head << 8 | (static_cast<uint32_t>(level) & 0xFF), 20, 0};
    if (level > 0) return {head << 16 | static_cast<uint32_t>(level), 28, 0};
    return {head << 16 | 0x8000u | (static_cast<uint32_t>(level) & 0xFF), 28, 0};
}

// The table code of (run, level) with its sign bit, as (bits << 5) | length;
// 0 when the pair needs an escape (run above 31, level 0 or beyond its row).
uint32_t signedCoefficientCode(int run, int level) {
    const unsigned row = static_cast<unsigned>(run);
    const unsigned column = static_cast<unsigned>(level + kDctSignedLevelMost);
    if (row > 31 || column > 2u * kDctSignedLevelMost) return 0;
    return kDctSignedCodes.entry[row][column];
}

Code runOutOfRange(int run, bool mpeg2) {
    errorMessage(mpeg2 ? "putCoefficientMpeg2" : "putCoefficientMpeg1", "Run %d out of range.", run);
    return {0, 0, -11};
}

// Writes a code; its rc, else the writer's.
template <class Bits>
[[gnu::always_inline]] inline int writeCode(Bits& out, const Code& c) {
    const int rc = c.length != 0 ? out.put(c.bits, c.length) : 0;
    return c.rc != 0 ? c.rc : rc;
}

// A code without the table: the run checked, then the escape.
[[gnu::noinline]] Code uncommonCoefficientCode(int run, int level, bool mpeg2) {
    if (run < 0 || run > 63) return runOutOfRange(run, mpeg2);
    return levelEscape(run, level, mpeg2);
}

// One coefficient: the table code straight out, the rest through Code.
template <class Bits>
[[gnu::always_inline]] inline int putCoefficient(Bits& out, int run, int level, bool mpeg2) {
    const uint32_t code = signedCoefficientCode(run, level);
    if (code != 0) return out.put(code >> 5, static_cast<int>(code & 31));
    return writeCode(out, uncommonCoefficientCode(run, level, mpeg2));
}

Code dcCode(int d, const VlcCode* sizes) {
    const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
    const int size = significantBits(magnitude);
    if (size > 11) {
        errorMessage("putIntraBlocks", "DC difference %d out of range.", d);
        return {0, 0, -11};
    }
    // The size code and the differential in one store.
    const uint32_t bits = d > 0 ? static_cast<uint32_t>(d) : static_cast<uint32_t>(d + (1 << size) - 1);
    return {static_cast<uint32_t>(sizes[size].code) << size | bits, sizes[size].length + size, 0};
}

// The most bits of one block: the longest DC (21 bits), 64 escapes of at
// most 28 bits and the end of block.
constexpr uint32_t kBlockBitsMost = 21 + 64 * 28 + 2;

template <class Bits>
[[gnu::always_inline]] inline int intraBlocks(Bits& out, const RunLevelBlock* blocks, bool mpeg2) {
    for (int b = 0; b < 6; ++b) {
        const RunLevelBlock& blk = blocks[b];
        if (blk.count < 1 || blk.count > 64) {
            errorMessage("putIntraBlocks", "Intra block %d has %d coefficients.", b, blk.count);
            return -11;
        }
        int d = blk.level[0];
        const int limit = mpeg2 ? 2047 : 255;
        if (d < -limit || d > limit) {
            errorMessage("putIntraBlocks", "DC difference %d out of range.", d);
            return -11;
        }
        int rc = writeCode(out, dcCode(d, b < 4 ? kDctDcSizeLuminance : kDctDcSizeChrominance));
        if (rc != 0) return rc;
        // Read once: the stores of the words may alias the block.
        const int count = blk.count;
        for (int k = 1; k < count; ++k) {
            rc = putCoefficient(out, blk.run[k], blk.level[k], mpeg2);
            if (rc != 0) return rc;
        }
        out.put(kDctEndOfBlock.code, kDctEndOfBlock.length);
    }
    return 0;
}

template <class Bits>
[[gnu::always_inline]] inline int nonIntraBlocks(Bits& out, int cbp, const RunLevelBlock* blocks, bool mpeg2) {
    for (int b = 0; b < 6; ++b) {
        const RunLevelBlock& blk = blocks[b];
        const bool coded = (cbp >> (5 - b)) & 1;
        if (coded != (blk.count > 0) || blk.count > 64) {
            errorMessage("putNonIntraBlocks", "Block %d: coded_block_pattern 0x%02x and %d coefficients disagree.",
                         b, cbp, blk.count);
            return -11;
        }
        if (!coded) continue;
        int rc;
        if (blk.run[0] == 0 && (blk.level[0] == 1 || blk.level[0] == -1)) {
            rc = out.put(blk.level[0] < 0 ? 3u : 2u, 2);  // "1s"
        } else {
            rc = putCoefficient(out, blk.run[0], blk.level[0], mpeg2);
        }
        if (rc != 0) return rc;
        // Read once: the stores of the words may alias the block.
        const int count = blk.count;
        for (int k = 1; k < count; ++k) {
            rc = putCoefficient(out, blk.run[k], blk.level[k], mpeg2);
            if (rc != 0) return rc;
        }
        out.put(kDctEndOfBlock.code, kDctEndOfBlock.length);
    }
    return 0;
}

// A macroblock's blocks go out from registers while the page has room for
// the most they can take, through putbits near its end.
int putIntraBlocks(const RunLevelBlock* blocks, bool mpeg2) {
    RegisterBits fast;
    int rc;
    if (fast.take(6 * kBlockBitsMost)) {
        rc = intraBlocks(fast, blocks, mpeg2);
        fast.finish();
    } else {
        PageBits page;
        rc = intraBlocks(page, blocks, mpeg2);
    }
    return rc != 0 ? rc : bitstreamStatus();
}

int putNonIntraBlocks(int cbp, const RunLevelBlock* blocks, bool mpeg2) {
    RegisterBits fast;
    int rc;
    if (fast.take(6 * kBlockBitsMost)) {
        rc = nonIntraBlocks(fast, cbp, blocks, mpeg2);
        fast.finish();
    } else {
        PageBits page;
        rc = nonIntraBlocks(page, cbp, blocks, mpeg2);
    }
    return rc != 0 ? rc : bitstreamStatus();
}

bool sameVector(const MacroblockMotion* v, const MacroblockMotion& p) {
    return v != nullptr && v->x1 == p.x1 && v->y1 == p.y1;
}

int fCodeOf(int c) { return c <= 15 ? 1 : 1 + significantBits(static_cast<uint32_t>(c) >> 4); }

// Parity a field picture predicts from when it skips (0 top, 1 bottom).
int ownParity() { return pictureCodingValues().picture_structure == 2 ? 1 : 0; }

}  // namespace

void resetMacroblockPredictors(int previousAddress) {
    g_mb.previousAddress = previousAddress;
    g_mb.previousType = 0;
    resetVectorPredictors();
}

int getCoefficientCode(int run, int level, uint32_t* code, int* length) {
    const uint32_t c = signedCoefficientCode(run, level);
    if (c == 0) return 0;
    *code = c >> 5;
    *length = static_cast<int>(c & 31);
    return 1;
}

int putCoefficientMpeg1(int run, int level) {
    PageBits page;
    return putCoefficient(page, run, level, false);
}
int putCoefficientMpeg2(int run, int level) {
    PageBits page;
    return putCoefficient(page, run, level, true);
}
int putLumaDc(int d) {
    PageBits page;
    return writeCode(page, dcCode(d, kDctDcSizeLuminance));
}
int putChromaDc(int d) {
    PageBits page;
    return writeCode(page, dcCode(d, kDctDcSizeChrominance));
}
int putIntraBlocksMpeg1(const RunLevelBlock* blocks) { return putIntraBlocks(blocks, false); }
int putIntraBlocksMpeg2(const RunLevelBlock* blocks) { return putIntraBlocks(blocks, true); }
int putNonIntraBlocksMpeg1(int cbp, const RunLevelBlock* blocks) { return putNonIntraBlocks(cbp, blocks, false); }
int putNonIntraBlocksMpeg2(int cbp, const RunLevelBlock* blocks) { return putNonIntraBlocks(cbp, blocks, true); }

int putMotionComponent(int delta, int range, int f, int rSize) {
    if (delta < -(range / 2)) delta += range;
    if (delta > range / 2 - 1) delta -= range;
    if (delta < -(range / 2) || delta > range / 2 - 1) {
        errorMessage("putMotionComponent", "Motion vector difference %d out of range for f_code %d.", delta,
                     rSize + 1);
        return -11;
    }
    if (delta == 0) return putCode(kMotionCode[0]);
    const int magnitude = delta < 0 ? -delta : delta;
    const int motionCode = (magnitude + f - 1) / f;
    putbits(static_cast<uint32_t>(kMotionCode[motionCode].code) << 1 | (delta < 0 ? 1u : 0u),
            kMotionCode[motionCode].length + 1);
    if (rSize > 0) putbits(static_cast<uint32_t>((magnitude + f - 1) % f), rSize);
    return bitstreamStatus();
}

namespace {
int component(int delta, int fCode) {
    if (fCode < 1 || fCode > 9) {
        errorMessage("putMotionComponent", "Invalid f_code %d.", fCode);
        return -11;
    }
    const int rSize = fCode - 1;
    const int f = 1 << rSize;
    return putMotionComponent(delta, 32 * f, f, rSize);
}
}  // namespace

int putMotionVectorFrame(const MacroblockMotion* v, MacroblockMotion* p, int fullPel, int fCode) {
    int dx = v->x1 - p->x1;
    int dy = v->y1 - p->y1;
    if (fullPel) {
        dx = v->x1 / 2 - p->x1 / 2;
        dy = v->y1 / 2 - p->y1 / 2;
    }
    int rc = component(dx, fCode);
    if (rc == 0) rc = component(dy, fCode);
    *p = *v;
    return rc;
}

int putMotionVectorField(const MacroblockMotion* v, MacroblockMotion* p, int hf, int vf, int format, int count) {
    const bool framePicture = pictureCodingValues().picture_structure == 3;
    int rc;
    if (count == 2) {
        putbits(v->field_select1 ? 1 : 0, 1);
        rc = component(v->x1 - p->x1, hf);
        if (rc == 0) rc = component(v->y1 - (p->y1 >> 1), vf);
        putbits(v->field_select2 ? 1 : 0, 1);
        if (rc == 0) rc = component(v->x2 - p->x2, hf);
        if (rc == 0) rc = component(v->y2 - (p->y2 >> 1), vf);
        *p = *v;
        p->y1 *= 2;
        p->y2 *= 2;
        return rc;
    }
    if (format == 1) {
        // One field vector in a field picture: field units throughout.
        putbits(v->field_select1 ? 1 : 0, 1);
        rc = component(v->x1 - p->x1, hf);
        if (rc == 0) rc = component(v->y1 - (framePicture ? p->y1 >> 1 : p->y1), vf);
        *p = *v;
        if (framePicture) p->y1 *= 2;
    } else {
        rc = component(v->x1 - p->x1, hf);
        if (rc == 0) rc = component(v->y1 - p->y1, vf);
        *p = *v;
    }
    p->field_select2 = p->field_select1;
    p->x2 = p->x1;
    p->y2 = p->y1;
    return rc;
}

int putMacroblockIntraMpeg1(int a, int flags, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, 0, q, blocks, kMacroblockTypeI, "I", false);
}
int putMacroblockIntraPMpeg1(int a, int flags, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, 0, q, blocks, kMacroblockTypeP, "P", false);
}
int putMacroblockIntraBMpeg1(int a, int flags, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, 0, q, blocks, kMacroblockTypeB, "B", false);
}
int putMacroblockIntraMpeg2(int a, int flags, int dct, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, dct, q, blocks, kMacroblockTypeI, "I", true);
}
int putMacroblockIntraPMpeg2(int a, int flags, int dct, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, dct, q, blocks, kMacroblockTypeP, "P", true);
}
int putMacroblockIntraBMpeg2(int a, int flags, int dct, int q, const RunLevelBlock* blocks) {
    return intraMacroblock(a, flags, dct, q, blocks, kMacroblockTypeB, "B", true);
}

int putMacroblockPVecMpeg1(int a, int flags, int q, const MacroblockMotion* forward, int cbp,
                           const RunLevelBlock* blocks) {
    if (flags & (kMbIntra | kMbBackward)) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not a predicted P type.", flags);
        return -11;
    }
    int rc = putAddressIncrement(a, false);
    if (rc == 0) rc = putType(kMacroblockTypeP, flags, "P");
    if (rc != 0) return rc;
    if (flags & kMbQuant) putbits(static_cast<uint32_t>(q) & 0x1F, 5);
    const PictureCodingValues& pc = pictureCodingValues();
    if (flags & kMbForward) {
        rc = putMotionVectorFrame(forward, &g_mb.predictor[0], pc.full_pel_forward_vector, pc.forward_f_code);
        if (rc != 0) return rc;
    } else {
        resetVectorPredictors();
    }
    if (flags & kMbPattern) {
        rc = putPattern(cbp, false);
        if (rc == 0) rc = putNonIntraBlocksMpeg1(cbp, blocks);
        if (rc != 0) return rc;
    }
    return bitstreamStatus();
}

int putMacroblockBVecMpeg1(int a, int flags, int q, const MacroblockMotion* forward,
                           const MacroblockMotion* backward, int cbp, const RunLevelBlock* blocks) {
    if ((flags & kMbIntra) || !(flags & (kMbForward | kMbBackward))) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not a predicted B type.", flags);
        return -11;
    }
    int rc = putAddressIncrement(a, false);
    if (rc == 0) rc = putType(kMacroblockTypeB, flags, "B");
    if (rc != 0) return rc;
    if (flags & kMbQuant) putbits(static_cast<uint32_t>(q) & 0x1F, 5);
    const PictureCodingValues& pc = pictureCodingValues();
    if (flags & kMbForward) {
        rc = putMotionVectorFrame(forward, &g_mb.predictor[0], pc.full_pel_forward_vector, pc.forward_f_code);
        if (rc != 0) return rc;
    }
    if (flags & kMbBackward) {
        rc = putMotionVectorFrame(backward, &g_mb.predictor[1], pc.full_pel_backward_vector, pc.backward_f_code);
        if (rc != 0) return rc;
    }
    if (flags & kMbPattern) {
        rc = putPattern(cbp, false);
        if (rc == 0) rc = putNonIntraBlocksMpeg1(cbp, blocks);
        if (rc != 0) return rc;
    }
    return bitstreamStatus();
}

int putMacroblockPVecMpeg2(int a, int flags, int motionType, int vectorFormat, int vectorCount, int dctType,
                           int q, const MacroblockMotion* forward, int cbp, const RunLevelBlock* blocks) {
    if (flags & (kMbIntra | kMbBackward)) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not a predicted P type.", flags);
        return -11;
    }
    int rc = putAddressIncrement(a, true);
    if (rc == 0) rc = putType(kMacroblockTypeP, flags, "P");
    if (rc != 0) return rc;
    putMpeg2Modes(flags, motionType, dctType);
    if (flags & kMbQuant) putbits(static_cast<uint32_t>(q) & 0x1F, 5);
    const PictureCodingValues& pc = pictureCodingValues();
    if (flags & kMbForward) {
        rc = putMotionVectorField(forward, &g_mb.predictor[0], pc.f_code[0][0], pc.f_code[0][1], vectorFormat,
                                  vectorCount);
        if (rc != 0) return rc;
    } else {
        resetVectorPredictors();
    }
    if (flags & kMbPattern) {
        rc = putPattern(cbp, true);
        if (rc == 0) rc = putNonIntraBlocksMpeg2(cbp, blocks);
        if (rc != 0) return rc;
    }
    return bitstreamStatus();
}

int putMacroblockBVecMpeg2(int a, int flags, int motionType, int vectorFormat, int vectorCount, int dctType,
                           int q, const MacroblockMotion* forward, const MacroblockMotion* backward, int cbp,
                           const RunLevelBlock* blocks) {
    if ((flags & kMbIntra) || !(flags & (kMbForward | kMbBackward))) {
        errorMessage("putMacroblock", "Macroblock type 0x%02x is not a predicted B type.", flags);
        return -11;
    }
    int rc = putAddressIncrement(a, true);
    if (rc == 0) rc = putType(kMacroblockTypeB, flags, "B");
    if (rc != 0) return rc;
    putMpeg2Modes(flags, motionType, dctType);
    if (flags & kMbQuant) putbits(static_cast<uint32_t>(q) & 0x1F, 5);
    const PictureCodingValues& pc = pictureCodingValues();
    if (flags & kMbForward) {
        rc = putMotionVectorField(forward, &g_mb.predictor[0], pc.f_code[0][0], pc.f_code[0][1], vectorFormat,
                                  vectorCount);
        if (rc != 0) return rc;
    }
    if (flags & kMbBackward) {
        rc = putMotionVectorField(backward, &g_mb.predictor[1], pc.f_code[1][0], pc.f_code[1][1], vectorFormat,
                                  vectorCount);
        if (rc != 0) return rc;
    }
    if (flags & kMbPattern) {
        rc = putPattern(cbp, true);
        if (rc == 0) rc = putNonIntraBlocksMpeg2(cbp, blocks);
        if (rc != 0) return rc;
    }
    return bitstreamStatus();
}

int canSkipMacroblockP(int* flags, const MacroblockMotion* forward) {
    if (*flags & kMbIntra) return 0;
    const bool zero = forward == nullptr || !(*flags & kMbForward) || (forward->x1 == 0 && forward->y1 == 0);
    if (!zero) return 0;
    *flags &= ~kMbForward;
    if (*flags & kMbPattern) return 0;
    resetVectorPredictors();
    return 1;
}

int canSkipMacroblockB(int flags, const MacroblockMotion* forward, const MacroblockMotion* backward) {
    if (flags & (kMbIntra | kMbPattern)) return 0;
    const int directions = flags & (kMbForward | kMbBackward);
    if (directions == 0 || (g_mb.previousType & kMbIntra) ||
        directions != (g_mb.previousType & (kMbForward | kMbBackward)))
        return 0;
    if ((flags & kMbForward) && !sameVector(forward, g_mb.predictor[0])) return 0;
    if ((flags & kMbBackward) && !sameVector(backward, g_mb.predictor[1])) return 0;
    return 1;
}

int canSkipMacroblockPMpeg2(int* flags, int motionType, const MacroblockMotion* forward) {
    if (*flags & kMbIntra) return 0;
    if (*flags & kMbForward) {
        if (forward == nullptr) return 0;
        if (pictureCodingValues().picture_structure == 3) {
            // Only a zero frame vector equals "no motion compensation".
            if (motionType != kMotionFrame || forward->x1 != 0 || forward->y1 != 0) return 0;
        } else {
            if (motionType != kMotionField || forward->x1 != 0 || forward->y1 != 0 ||
                forward->field_select1 != ownParity())
                return 0;
        }
        *flags &= ~kMbForward;
    }
    if (*flags & kMbPattern) return 0;
    resetVectorPredictors();
    return 1;
}

int canSkipMacroblockBMpeg2(int flags, int motionType, const MacroblockMotion* forward,
                            const MacroblockMotion* backward) {
    if (!canSkipMacroblockB(flags, forward, backward)) return 0;
    if (pictureCodingValues().picture_structure == 3) return motionType == kMotionFrame;
    if (motionType != kMotionField) return 0;
    if ((flags & kMbForward) && forward->field_select1 != ownParity()) return 0;
    if ((flags & kMbBackward) && backward->field_select1 != ownParity()) return 0;
    return 1;
}

int computeFCodeP(const MacroblockMotion* v, int count, int* fullPel) {
    int largest = 0;
    bool even = true;
    for (int i = 0; i < count; ++i) {
        const int m = std::max(rangeMagnitude(v[i].x1), rangeMagnitude(v[i].y1));
        if (m > largest) largest = m;
        if ((v[i].x1 & 1) || (v[i].y1 & 1)) even = false;
    }
    if (fullPel != nullptr) *fullPel = even ? 1 : 0;
    const int a = largest >> (even ? 5 : 4);
    return 1 + significantBits(static_cast<uint32_t>(a));
}

int computeFCodeVertical(const MacroblockMotion* v, int count, const MotionTypeRecord* modes) {
    int a = 0;
    int b = 0;
    for (int i = 0; i < count; ++i) {
        if (modes[i].vector_count == 2) {
            b = std::max(b, std::max(rangeMagnitude(v[i].y1), rangeMagnitude(v[i].y2)));
        } else if (modes[i].vector_count == 1) {
            a = std::max(a, rangeMagnitude(v[i].y1));
        }
    }
    return fCodeOf(std::max(a, 2 * b));
}

int computeFCodeHorizontal(const MacroblockMotion* v, int count, const MotionTypeRecord* modes) {
    int c = 0;
    for (int i = 0; i < count; ++i) {
        c = std::max(c, rangeMagnitude(v[i].x1));
        if (modes[i].vector_count == 2) c = std::max(c, rangeMagnitude(v[i].x2));
    }
    return fCodeOf(c);
}

int init_mblockCoordinates(int macroblocksPerRow, int rows) {
    free_mblockCoordinates();
    if (macroblocksPerRow < 1 || rows < 1 || macroblocksPerRow > 32767 || rows > 32767) {
        errorMessage("init_mblockCoordinates", "Invalid macroblock grid %d x %d.", macroblocksPerRow, rows);
        return -11;
    }
    const int n = macroblocksPerRow * rows;
    g_mb.rows = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(n)));
    if (g_mb.rows == nullptr) {
        errorMessage("init_mblockCoordinates", "can not allocate Rows list");
        return -7;
    }
    g_mb.columns = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(n)));
    if (g_mb.columns == nullptr) {
        free_mblockCoordinates();
        errorMessage("init_mblockCoordinates", "can not allocate Columns list");
        return -7;
    }
    for (int i = 0; i < n; ++i) {
        g_mb.rows[i] = static_cast<int16_t>(i / macroblocksPerRow);
        g_mb.columns[i] = static_cast<int16_t>(i % macroblocksPerRow);
    }
    g_mb.count = n;
    return 0;
}

void free_mblockCoordinates() {
    std::free(g_mb.rows);
    std::free(g_mb.columns);
    g_mb.rows = nullptr;
    g_mb.columns = nullptr;
    g_mb.count = 0;
}

int mblockRow(int i) { return (i >= 0 && i < g_mb.count) ? g_mb.rows[i] : -1; }
int mblockColumn(int i) { return (i >= 0 && i < g_mb.count) ? g_mb.columns[i] : -1; }
