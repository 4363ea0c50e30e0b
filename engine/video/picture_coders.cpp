#include "video/picture_coders.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/log.h"
#include "kernels/kernels.h"
#include "platform/workers.h"
#include "video/bitwriter.h"
#include "video/headers.h"
#include "video/macroblock.h"
#include "video/mbstat.h"
#include "video/predict.h"
#include "video/quant.h"
#include "video/rate_control.h"
#include "video/scan.h"

namespace {

// What one pass of the writer changes of the state besides the stream,
// kept so that a picture can be written again from the same start. The
// writer leaves the coding blocks as they are: it reconstructs into the
// coder's dequantised blocks.
struct PictureBackup {
    std::vector<uint8_t> types;
    std::vector<uint32_t> words;
    std::vector<MotionTypeRecord> motionTypes;
};

struct CoderState {
    PictureCounts counts{};
    PictureBackup backup;
    bool backupReady = false;  // the backup holds the latest macroblock pass
    // The dequantised coefficients of the latest picture written, by
    // macroblock number; only the macroblocks coded with coefficients
    // (intra, or with a pattern) are written.
    std::vector<MacroblockBlocks> dequantised;
    // The levels of the latest I or P picture's macroblocks coded with
    // coefficients, which its reconstruction dequantises: by macroblock
    // number where its entry starts in `levels` (the quantiser code, then
    // each block's count and its runs and levels, an intra block's DC level
    // first). The entries of the pass written last stand.
    std::vector<int32_t> levelsAt;
    std::vector<int16_t> levels;
    size_t levelsUsed = 0;  // the entries of the pass so far
    bool levelsFast = false;
    bool levelsMpeg2 = false;
};
CoderState g_coder;

constexpr uint8_t kScanInfo[14] = {0x10, 0x0E, 0x00, 0x80, 0x80, 0x00, 0x80,
                                   0x80, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80};
constexpr uint8_t kClosedCaption[4] = {0x11, 0x04, 0x80, 0x80};

const char* prepareName(int type) {
    return type == kPictureI ? "prepare_I_pictureHeader"
                             : (type == kPictureP ? "prepare_P_pictureHeader" : "prepare_B_pictureHeader");
}

void fillUserData(PicHeaderRecord* ph, int type, bool fast) {
    if (ph->user_data == nullptr) return;
    UserDataRecord* u = ph->user_data;
    u->length = 0;
    if (fast) return;
    if (type == kPictureI && ph->scaninfo) {
        std::memcpy(u->data, kScanInfo, sizeof kScanInfo);
        u->length = sizeof kScanInfo;
    }
    if (ph->closed_caption) {
        std::memcpy(u->data + u->length, kClosedCaption, sizeof kClosedCaption);
        u->length += static_cast<int32_t>(sizeof kClosedCaption);
    }
}

// The vector ranges of the picture header. 0 or -11.
int setVectorRanges(int type, bool fast, PicHeaderRecord* ph, const SeqHeaderRecord* sh,
                    const MacroblockCodingState* s, int count) {
    PicCodingExtRecord* ext = ph->extension;
    const char* name = prepareName(type);
    if (s->mpeg2) {
        ph->forward_f_code = 7;
        ph->backward_f_code = 7;
        ph->full_pel_forward_vector = 0;
        ph->full_pel_backward_vector = 0;
        if (ext == nullptr) {
            errorMessage(name, "Missing picture coding extension");
            return -11;
        }
        for (int r = 0; r < 2; ++r) ext->f_code[r][0] = ext->f_code[r][1] = 15;
        const MacroblockMotion* motion[2] = {s->forwardMotion, s->backwardMotion};
        for (int r = 0; r < 2; ++r) {
            if (type == kPictureI || motion[r] == nullptr) continue;
            if (fast) {
                ext->f_code[r][0] = ext->f_code[r][1] = 4;
                continue;
            }
            ext->f_code[r][0] = computeFCodeHorizontal(motion[r], count, s->motionTypes);
            ext->f_code[r][1] = computeFCodeVertical(motion[r], count, s->motionTypes);
            if (ext->f_code[r][0] > 8 || ext->f_code[r][1] > 5) {
                errorMessage(name, "Motion vectors out of range for MainLevel(f_code[%d][0] = %d  f_code[%d][1] = %d)\n",
                             r, ext->f_code[r][0], r, ext->f_code[r][1]);
                return -11;
            }
        }
        if (fast && type == kPictureB) {
            for (int r = 0; r < 2; ++r) ext->f_code[r][0] = ext->f_code[r][1] = 4;
        }
        return 0;
    }
    ph->forward_f_code = ph->backward_f_code = 1;
    ph->full_pel_forward_vector = ph->full_pel_backward_vector = 1;
    if (type == kPictureI) return 0;
    if (fast) {
        ph->forward_f_code = 4;
        ph->full_pel_forward_vector = 0;
        if (type == kPictureB) {
            ph->backward_f_code = 4;
            ph->full_pel_backward_vector = 0;
        }
        return 0;
    }
    const int constrained = sh != nullptr ? sh->constrained_parameters_flag : 0;
    if (s->forwardMotion != nullptr)
        ph->forward_f_code = computeFCodeP(s->forwardMotion, count, &ph->full_pel_forward_vector);
    if (type == kPictureB && s->backwardMotion != nullptr)
        ph->backward_f_code = computeFCodeP(s->backwardMotion, count, &ph->full_pel_backward_vector);
    if (constrained && type == kPictureP && ph->forward_f_code > 4) {
        errorMessage(name, "Motion vectors do not keep the constrained_parameter_flag\nforward_f = %d  constrained parameter flag = %d\n",
                     ph->forward_f_code, constrained);
        return -11;
    }
    if (constrained && type == kPictureB && (ph->forward_f_code > 4 || ph->backward_f_code > 4)) {
        errorMessage(name, "Motion vectors do not keep the constrained_parameter_flag\nforward_f = %d  backward_f = %d constrained parameter flag = %d\n",
                     ph->forward_f_code, ph->backward_f_code, constrained);
        return -11;
    }
    return 0;
}

int writeIntra(const MacroblockCodingState* s, int type, int n, int flags, int dctType, int q,
               const RunLevelBlock* rl) {
    if (s->mpeg2) {
        return type == kPictureI   ? putMacroblockIntraMpeg2(n, flags, dctType, q, rl)
               : type == kPictureP ? putMacroblockIntraPMpeg2(n, flags, dctType, q, rl)
                                   : putMacroblockIntraBMpeg2(n, flags, dctType, q, rl);
    }
    return type == kPictureI   ? putMacroblockIntraMpeg1(n, flags, q, rl)
           : type == kPictureP ? putMacroblockIntraPMpeg1(n, flags, q, rl)
                               : putMacroblockIntraBMpeg1(n, flags, q, rl);
}

int64_t truncDiv(int64_t a, int64_t b) { return a / b; }  // C++ division truncates toward zero

// The settings of one pass of the writer over a picture.
struct PassSetup {
    int type;
    bool fast;
    int sliceLength;
    int across;
    int limit;        // coefficient limit
    const int* scan;
    int dcPrecision;
    int64_t L;        // deviation limit
    int64_t bitLimit; // the most bits the picture may take (rate control)
    int64_t guard;    // headroom kept below bitLimit inside the picture
    int64_t extra;    // over-budget bits charged from the start (a pass after an overrun)
};

// What one pass leaves.
struct PassResult {
    PictureCounts counts{};
    int64_t quantSum = 0;
    int64_t D = 0;  // the deviation after the last macroblock
    bool over = false;
};

// The most entries one macroblock's levels take: the code, and six blocks
// of a count and up to 64 runs and levels.
constexpr size_t kLevelEntryMost = 1 + 6 * (1 + 2 * 64);

// Keeps the levels of a macroblock of an I or P picture for its
// reconstruction (see CoderState); an intra one's with its blocks' DC
// levels (dc) in place of their differences.
void keepLevels(int i, int q, const RunLevelBlock* rl, const int* dc) {
    std::vector<int16_t>& v = g_coder.levels;
    if (v.size() - g_coder.levelsUsed < kLevelEntryMost) v.resize(std::max(2 * v.size(), g_coder.levelsUsed + kLevelEntryMost));
    g_coder.levelsAt[i] = static_cast<int32_t>(g_coder.levelsUsed);
    int16_t* w = v.data() + g_coder.levelsUsed;
    *w++ = static_cast<int16_t>(q);
    for (int b = 0; b < 6; ++b) {
        const int n = rl[b].count;
        *w++ = static_cast<int16_t>(n);
        int16_t* first = w;
        for (int k = 0; k < n; ++k) {
            *w++ = static_cast<int16_t>(rl[b].run[k]);
            *w++ = static_cast<int16_t>(rl[b].level[k]);
        }
        if (dc != nullptr && n > 0) first[1] = static_cast<int16_t>(dc[b]);
    }
    g_coder.levelsUsed = static_cast<size_t>(w - v.data());
}

// Picture header, slices and macroblocks, written once from startBits.
int writePass(const PassSetup& p, EncoderStatus* status, const int32_t* plan, uint8_t* qntAdjust, int32_t* bitUsed,
              MacroblockCodingState* s, uint32_t startBits, PassResult* out) {
    const int type = p.type;
    const bool fast = p.fast;
    auto* ph = static_cast<PicHeaderRecord*>(status->pictureHeader);
    int rc = putPictureHeader(*ph);
    if (rc != 0) return rc;
    const int64_t headerBits = static_cast<int64_t>(bitstreamBits() - startBits);
    g_coder.levelsUsed = 0;
    initForwardQuantizer(p.scan, p.dcPrecision, p.limit);
    initInverseQuantizer(p.scan, p.dcPrecision);
    const int dcReset = 128 << p.dcPrecision;
    const int64_t L = p.L;
    const int t = type - 1;
    int64_t D = status->deviation[t] + headerBits;
    const int64_t overFactor = status->overBudgetFactor[t];
    const int64_t underFactor = status->underBudgetFactor[t];
    // The plan of the macroblocks not yet written.
    int64_t planLeft = 0;
    for (int i = s->firstMacroblock; i < s->endMacroblock; ++i) planLeft += plan[i];

    const MacroblockBlocks* blocks = codingBlocks(s);
    uint32_t* words = activityWords(s);
    uint8_t* types = mblockTypes(s);
    RunLevelBlock rl[6];
    PictureCounts counts{};
    int64_t quantSum = 0;
    int sliceCounter = 0;
    int left = s->endMacroblock - s->firstMacroblock;
    int signalled = 0;
    bool over = false;
    const int sliceLength = p.sliceLength;
    const int across = p.across;

    for (int i = s->firstMacroblock; i < s->endMacroblock; ++i) {
        // The next macroblock's blocks were written by the helpers: asking
        // for them now lets the fetch overlap this macroblock's coding.
        if (i + 1 < s->endMacroblock) {
            const char* next = reinterpret_cast<const char*>(&blocks[i + 1]);
            for (size_t k = 0; k < sizeof(MacroblockBlocks); k += 64) __builtin_prefetch(next + k);
        }
        const int mode = types[i];
        const int cls = activityWordClass(words[i]);
        // The deviation the quantiser answers: never more credit than the
        // buffer has room for beyond the rest of the plan, and a plan that
        // no longer fits counts as spent over budget.
        const int64_t written = static_cast<int64_t>(bitstreamBits() - startBits);
        const int64_t headroom = p.bitLimit - p.guard - written - planLeft;
        int64_t Dq = D + p.extra;
        if (Dq < -headroom) Dq = -headroom;
        int q;
        uint64_t levels[6];
        const uint64_t* known = nullptr;  // level masks already made for q
        if (mode & kMbIntra) q = qscaleFromTableI(cls, plan[i]);
        else if ((mode & (kMbForward | kMbBackward)) == (kMbForward | kMbBackward)) q = qscaleFromTableB(cls, plan[i]);
        else q = qscaleFromTableP(cls, plan[i]);
        if (Dq > 0) q += static_cast<int>(std::min<int64_t>(truncDiv(Dq * overFactor, L), 31));
        else if (Dq < 0) q += static_cast<int>(std::max<int64_t>(truncDiv(Dq * underFactor, L), -31));
        if (q > 31) q = 31;
        if (s->mpeg2) {
            if (q < 1) q = 1;
        } else if (q < 4) {
            const int start = q < 1 ? 1 : q;
            if (fast) {
                q = (mode & kMbIntra) ? minQuantIntra(&blocks[i], start) : minQuantNonIntra(&blocks[i], start);
            } else {
                q = (mode & kMbIntra) ? minQuantIntra(&blocks[i], start, levels)
                                      : minQuantNonIntra(&blocks[i], start, levels);
                known = levels;
            }
        }
        qntAdjust[i] = static_cast<uint8_t>(q);

        if (Dq >= L) {
            over = true;
            adjustCoefficientLimit(-3);
        } else if (over) {
            adjustCoefficientLimit(1);
        }
        const uint32_t mbStart = bitstreamBits();
        if (sliceCounter == 0) {
            rc = putSliceHeader(i / across + 1, q, across);
            if (rc != 0) return rc;
            signalled = q;
            resetForwardDcPredictors(dcReset);
            resetInverseDcPredictors(dcReset);
        }
        int finalType;
        if (mode & kMbIntra) {
            if (fast) quantIntraFast(&blocks[i], q, 2 * q, rl);
            else if (s->mpeg2) quantIntraMpeg2(&blocks[i], q, rl);
            else quantIntraMpeg1(&blocks[i], q, rl, known);
            finalType = kMbIntra;
            if (q != signalled) {
                finalType |= kMbQuant;
                signalled = q;
            }
            const int dctType = (s->mpeg2 && !fast) ? static_cast<int>(words[i] & 1u) : 0;
            rc = writeIntra(s, type, i, finalType, dctType, q, rl);
            if (rc != 0) return rc;
            if (type != kPictureB) {
                int dc[6];
                intraDcLevels(rl, dc);
                keepLevels(i, q, rl, dc);
            }
            counts.intra++;
        } else {
            int cbp;
            if (fast) cbp = quantNonIntraFast(&blocks[i], q, 2 * q, rl);
            else if (s->mpeg2) cbp = quantNonIntraMpeg2(&blocks[i], q, rl);
            else cbp = quantNonIntraMpeg1(&blocks[i], q, rl, known);
            int flags = mode;
            if (cbp != 0) {
                flags |= kMbPattern;
                if (q != signalled) {
                    flags |= kMbQuant;
                    signalled = q;
                }
            }
            const MacroblockMotion* fmv = s->forwardMotion != nullptr ? &s->forwardMotion[i] : nullptr;
            const MacroblockMotion* bmv = s->backwardMotion != nullptr ? &s->backwardMotion[i] : nullptr;
            MotionTypeRecord mt = s->motionTypes != nullptr ? s->motionTypes[i] : MotionTypeRecord{kMotionFrame, 0, 1};
            if (fast) mt = MotionTypeRecord{kMotionFrame, 0, 1};
            int skip = 0;
            if (sliceCounter >= 2) {
                if (type == kPictureP) {
                    skip = s->mpeg2 ? canSkipMacroblockPMpeg2(&flags, mt.motion_type, fmv)
                                    : canSkipMacroblockP(&flags, fmv);
                } else {
                    skip = s->mpeg2 ? canSkipMacroblockBMpeg2(flags, mt.motion_type, fmv, bmv)
                                    : canSkipMacroblockB(flags, fmv, bmv);
                }
            }
            if (skip) {
                finalType = 0;
                if (s->mpeg2) {
                    words[i] &= ~1u;
                    if (s->motionTypes != nullptr) s->motionTypes[i] = MotionTypeRecord{};
                }
            } else {
                finalType = flags;
                const int dctType = (s->mpeg2 && !fast) ? static_cast<int>(words[i] & 1u) : 0;
                if (type == kPictureP) {
                    rc = s->mpeg2 ? putMacroblockPVecMpeg2(i, flags, mt.motion_type, mt.vector_format,
                                                           mt.vector_count, dctType, q, fmv, cbp, rl)
                                  : putMacroblockPVecMpeg1(i, flags, q, fmv, cbp, rl);
                } else {
                    static const MacroblockMotion zero{};
                    rc = s->mpeg2 ? putMacroblockBVecMpeg2(i, flags, mt.motion_type, mt.vector_format,
                                                           mt.vector_count, dctType, q, fmv ? fmv : &zero,
                                                           bmv ? bmv : &zero, cbp, rl)
                                  : putMacroblockBVecMpeg1(i, flags, q, fmv ? fmv : &zero, bmv ? bmv : &zero, cbp,
                                                           rl);
                }
                if (rc != 0) return rc;
                if (type == kPictureP && cbp != 0) keepLevels(i, q, rl, nullptr);
                if (type == kPictureP) counts.forward++;
                else if ((flags & (kMbForward | kMbBackward)) == (kMbForward | kMbBackward)) counts.bidirectional++;
                else if (flags & kMbForward) counts.forward++;
                else counts.backward++;
            }
            resetForwardDcPredictors(dcReset);
            resetInverseDcPredictors(dcReset);
        }
        types[i] = static_cast<uint8_t>(finalType);
        bitUsed[i] = static_cast<int32_t>(bitstreamBits() - mbStart);
        D += bitUsed[i] - plan[i];
        planLeft -= plan[i];
        quantSum += q;
        if (sliceCounter == 0) sliceCounter = left < sliceLength ? left : sliceLength;
        --sliceCounter;
        --left;
    }
    out->counts = counts;
    out->quantSum = quantSum;
    out->D = D;
    out->over = over;
    return 0;
}

// Keeps what a pass of the writer changes besides the stream (every
// macroblock's final type; skipped macroblocks also change their DCT flag
// and motion type), entry for entry by macroblock number.
void sizeBackup(PictureBackup* b, int end, bool motion) {
    const size_t n = static_cast<size_t>(end);
    if (b->types.size() < n) b->types.resize(n);
    if (b->words.size() < n) b->words.resize(n);
    if (motion && b->motionTypes.size() < n) b->motionTypes.resize(n);
}

void saveRange(const MacroblockCodingState* s, int first, int end, PictureBackup* b) {
    if (end <= first) return;
    std::copy(mblockTypes(s) + first, mblockTypes(s) + end, b->types.begin() + first);
    std::copy(activityWords(s) + first, activityWords(s) + end, b->words.begin() + first);
    if (s->motionTypes != nullptr) std::copy(s->motionTypes + first, s->motionTypes + end, b->motionTypes.begin() + first);
}

void restoreRange(MacroblockCodingState* s, int first, int end, const PictureBackup& b) {
    if (end <= first) return;
    std::copy(b.types.begin() + first, b.types.begin() + end, mblockTypes(s) + first);
    std::copy(b.words.begin() + first, b.words.begin() + end, activityWords(s) + first);
    if (s->motionTypes != nullptr)
        std::copy(b.motionTypes.begin() + first, b.motionTypes.begin() + end, s->motionTypes + first);
}

// Passes over a picture before its last, coarsest one.
constexpr int kRewrites = 4;

// One picture through the full (fast = false) or fast writer.
int writePicture(int type, bool fast, int temporalReference, int sliceLength, EncoderStatus* status,
                 const int32_t* plan, uint8_t* qntAdjust, int32_t* bitUsed, MacroblockCodingState* s) {
    const char* writerName = type == kPictureP ? "put_P_picture" : "put_B_picture";
    if (type == kPictureP && s->forwardMotion == nullptr) {
        errorMessage(writerName, "Missing P vectors");
        return -11;
    }
    if (type == kPictureB && s->forwardMotion == nullptr && s->backwardMotion == nullptr) {
        errorMessage(writerName, "Missing B vectors");
        return -11;
    }
    auto* ph = static_cast<PicHeaderRecord*>(status->pictureHeader);
    const auto* sh = static_cast<const SeqHeaderRecord*>(status->sequenceHeader);
    if (ph == nullptr) {
        errorMessage(prepareName(type), "Missing picture header record");
        return -11;
    }
    const int count = s->endMacroblock;
    if (sliceLength < 1) sliceLength = count;  // one slice rather than none
    const bool dummyB = (s->lowQuality & VELA_LQ_DUMMY_B) != 0;

    // Picture header.
    ph->temporal_reference = temporalReference;
    ph->picture_coding_type = type;
    ph->vbv_delay = getVbvDelay();
    if (ph->vbv_delay < 0 || ph->vbv_delay > 65535) {
        errorMessage(prepareName(type), "vbv_delay_code out of range");
        return -11;
    }
    fillUserData(ph, type, fast);
    int rc = setVectorRanges(type, fast, ph, sh, s, count);
    if (rc != 0) return rc;
    PicCodingExtRecord* ext = s->mpeg2 ? ph->extension : nullptr;
    if (fast && ext != nullptr) {
        // The fast quantiser codes the DC with 8 bits and walks the zigzag
        // corner; the header says so.
        ext->intra_dc_precision = 0;
        ext->alternate_scan = 0;
    }

    // Quantiser set-up.
    PassSetup p{};
    p.type = type;
    p.fast = fast;
    p.sliceLength = sliceLength;
    p.across = s->sourceY->width / 16;
    p.scan = getScanTable(ext != nullptr && ext->alternate_scan ? 1 : 0);
    p.dcPrecision = (ext != nullptr && !fast) ? (ext->intra_dc_precision & 3) : 0;
    p.limit = 16;
    if (!fast) {
        const bool shortScan = (s->lowQuality & VELA_LQ_SHORT_SCAN) != 0;
        if (s->lowQuality & VELA_LQ_REDUCED_DCT) p.limit = shortScan ? 10 : 26;
        else p.limit = shortScan ? 36 : 64;
    }
    double factor = type == kPictureI ? 0.25 : (type == kPictureP ? 0.125 : 0.0625);
    if (fast && dummyB) factor *= type == kPictureI ? 2.0 : (type == kPictureP ? 4.0 : 1.0);
    double limitBits = status->bitsPerPicture * factor;
    if (!(limitBits >= 1.0)) limitBits = 1.0;  // also for a NaN rate
    if (limitBits > 2147483647.0) limitBits = 2147483647.0;
    p.L = static_cast<int64_t>(limitBits);
    p.bitLimit = pictureBitLimit(status);
    p.guard = p.L / 4;

    // A picture that does not fit the buffer is written again, each pass
    // charged with the overrun of the ones before, the last at the coarsest
    // quantiser.
    const uint32_t startBits = bitstreamBits();
    const BitstreamMark rewindPoint = markBitstream();
    // The macroblock pass keeps the copy as it finishes each range; a
    // writer called without it makes its own.
    PictureBackup& backup = g_coder.backup;
    if (!g_coder.backupReady) {
        sizeBackup(&backup, s->endMacroblock, s->motionTypes != nullptr);
        saveRange(s, s->firstMacroblock, s->endMacroblock, &backup);
    }
    g_coder.backupReady = false;
    if (g_coder.dequantised.size() < static_cast<size_t>(count)) g_coder.dequantised.resize(static_cast<size_t>(count));
    if (g_coder.levelsAt.size() < static_cast<size_t>(count)) g_coder.levelsAt.resize(static_cast<size_t>(count));
    g_coder.levelsFast = fast;
    g_coder.levelsMpeg2 = s->mpeg2 != 0;
    PassResult r;
    int pass = 0;
    for (;; ++pass) {
        if (pass == kRewrites) p.extra = 31 * p.L;
        rc = writePass(p, status, plan, qntAdjust, bitUsed, s, startBits, &r);
        if (rc != 0) return rc;
        const int64_t coded = static_cast<int64_t>(bitstreamBits() - startBits);
        if (coded + 7 <= p.bitLimit || pass == kRewrites) break;
        p.extra = 2 * p.extra + (coded + 7 - (p.bitLimit - p.guard));
        rewindBitstream(rewindPoint);
        restoreRange(s, s->firstMacroblock, s->endMacroblock, backup);
    }
    PictureCounts counts = r.counts;
    const bool over = r.over;
    const int64_t quantSum = r.quantSum;
    int64_t D = r.D;
    const int64_t L = p.L;
    const int t = type - 1;
    const int total = s->endMacroblock - s->firstMacroblock;
    counts.skipped = total - counts.intra - counts.forward - counts.backward - counts.bidirectional;
    counts.overBudget = over ? 1 : 0;
    counts.passes = pass + 1;
    g_coder.counts = counts;

    const char* mark = over ? "*" : " ";
    if (!fast) {
        status->averageQuantiser = total > 0 ? static_cast<double>(quantSum) / total : 0.0;
        if (logActive()) {
            if (type == kPictureI)
                printLogfile("%6d                            %s%7.2f", total, mark, status->averageQuantiser);
            else if (type == kPictureP)
                printLogfile("%6d %6d               %6d%s%7.2f", counts.intra, counts.forward, counts.skipped, mark,
                             status->averageQuantiser);
            else
                printLogfile("%6d %6d %6d %6d %6d%s%7.2f", counts.intra, counts.forward, counts.bidirectional,
                             counts.backward, counts.skipped, mark, status->averageQuantiser);
        }
    } else if (logActive()) {
        printLogfile("%s", mark);
    }
    status->codedBits = static_cast<int32_t>(bitstreamBits() - startBits);
    if (D > L) D = L;
    if (D < -L) D = -L;
    status->deviation[t] = static_cast<int32_t>(D);
    return updateStatusParam(type, startBits, status);
}

}  // namespace

const PictureCounts& lastPictureCounts() { return g_coder.counts; }

MacroblockBlocks* dequantisedBlocks() { return g_coder.dequantised.data(); }

void dequantiseMacroblock(int n, bool intra) {
    const int16_t* v = g_coder.levels.data() + g_coder.levelsAt[static_cast<size_t>(n)];
    const int q = *v++;
    RunLevelBlock rl[6];
    int dc[6];
    for (int b = 0; b < 6; ++b) {
        RunLevelBlock& r = rl[b];
        r.count = *v++;
        for (int k = 0; k < r.count; ++k) {
            r.run[k] = *v++;
            r.level[k] = *v++;
        }
        dc[b] = r.count > 0 ? r.level[0] : 0;  // an intra block always has its DC
    }
    MacroblockBlocks* d = &g_coder.dequantised[static_cast<size_t>(n)];
    std::memset(d, 0, sizeof *d);
    const bool fast = g_coder.levelsFast, mpeg2 = g_coder.levelsMpeg2;
    if (intra) {
        if (fast) dequantIntraFastDc(rl, dc, q, d);
        else if (mpeg2) dequantIntraMpeg2Dc(rl, dc, q, d);
        else dequantIntraMpeg1Dc(rl, dc, q, d);
    } else {
        if (fast) dequantNonIntraFast(rl, q, d);
        else if (mpeg2) dequantNonIntraMpeg2(rl, q, d);
        else dequantNonIntraMpeg1(rl, q, d);
    }
}

namespace {

// Prediction, mode decision, differences and forward transform of the
// state's macroblock range. Every macroblock reads only the source, the
// references and its own entries of the arrays, and writes only its own
// entries and its own area of the reconstruction planes.
void macroblockPass(MacroblockCodingState* s) {
    const KernelSet& k = kernels();
    const bool fieldDct = predict_detail::fieldModesOn(s);
    if (s->pictureType == kPictureI) {
        MacroblockBlocks* blocks = codingBlocks(s);
        uint32_t* words = activityWords(s);
        const int across = s->sourceY->width / 16;
        for (int n = s->firstMacroblock; n < s->endMacroblock; ++n) {
            const int x = 16 * (n % across), y = 16 * (n / across);
            DctBlock* b = blocks[n].b;
            k.loadBlock(s->sourceY, &b[0], x, y);
            k.loadBlock(s->sourceY, &b[1], x + 8, y);
            k.loadBlock(s->sourceY, &b[2], x, y + 8);
            k.loadBlock(s->sourceY, &b[3], x + 8, y + 8);
            if (fieldDct && (words[n] & 1u)) k.frameToFieldBlocks(b);
            else words[n] &= ~1u;
            k.loadBlock(s->sourceU, &b[4], x / 2, y / 2);
            k.loadBlock(s->sourceV, &b[5], x / 2, y / 2);
        }
    } else if (s->directions == (kMbForward | kMbBackward)) {
        if (s->mpeg2) predictBidir_mpeg2(s);
        else predictBidir_mpeg1(s);
    } else {
        if (s->mpeg2) predictSingle_mpeg2(s);
        else predictSingle_mpeg1(s);
    }
    if (s->lowQuality & VELA_LQ_REDUCED_DCT) k.fdctMacroblocksReduced(codingBlocks(s), s->firstMacroblock, s->endMacroblock);
    else k.fdctMacroblocks(codingBlocks(s), s->firstMacroblock, s->endMacroblock);
}

// Runs the macroblock pass of the state's picture over the helper threads:
// rows go out in ranges (the result does not depend on how the rows are
// shared out), and each range also goes into the writer's backup while it
// is fresh, for a picture that has to be written again. run(rows, body)
// runs body over the rows, at once or later; the state, the backup and the
// words must stay in place until it has. Nothing runs for an empty picture.
// `page`: where the activity words come from when the state's activity is
// a copy of them, filled range by range first (null: the pass reads and
// writes the page itself).
template <class Run>
void runMacroblockPass(const MacroblockCodingState* s, PictureBackup* backup, const uint32_t* page, Run run) {
    const int across = s->sourceY->width / 16;
    const int first = s->firstMacroblock, end = s->endMacroblock;
    if (across <= 0 || end <= first) return;
    sizeBackup(backup, end, s->motionTypes != nullptr);
    const int firstRow = first / across, endRow = (end + across - 1) / across;
    run(endRow - firstRow, [s, backup, page, first, end, across, firstRow](int a, int b) {
        MacroblockCodingState part = *s;
        part.firstMacroblock = std::max(first, (firstRow + a) * across);
        part.endMacroblock = std::min(end, (firstRow + b) * across);
        if (page != nullptr)
            std::copy(page + part.firstMacroblock, page + part.endMacroblock, activityWords(&part) + part.firstMacroblock);
        macroblockPass(&part);
        saveRange(&part, part.firstMacroblock, part.endMacroblock, backup);
    });
}

// The pass of a later picture, started while the current one is written.
struct PassAhead {
    MacroblockCodingState state{};
    Image source[3]{};  // the state's source images, held here
    Image page{};       // the activity page the picture's words belong in
    Image wordView{};   // the state's activity: the words below
    std::vector<uint32_t> words;
    PictureBackup backup;
    vplat::RangeTask task;
    bool ran = false;  // the pass had macroblocks to code
};
PassAhead g_ahead;

}  // namespace

int code_macroblocks(uint8_t* mblockQntDesired, MacroblockCodingState* s) {
    g_coder.backupReady = false;
    runMacroblockPass(s, &g_coder.backup, nullptr, [](int rows, auto&& body) {
        vplat::parallelFor(rows, rows, body);
        g_coder.backupReady = true;
    });
    initMacroblockQuantizers(mblockTypes(s), s->pictureType, mblockQntDesired, s->endMacroblock);
    return 0;
}

void startMacroblocksAhead(const MacroblockCodingState& state) {
    dropMacroblocksAhead();
    PassAhead& h = g_ahead;
    h.state = state;
    h.source[0] = *state.sourceY;
    h.source[1] = *state.sourceU;
    h.source[2] = *state.sourceV;
    h.page = *state.activity;
    h.words.resize(static_cast<size_t>(std::max(state.endMacroblock, 0)));
    h.wordView = Image{4, state.endMacroblock, 1, h.words.data()};
    h.state.sourceY = &h.source[0];
    h.state.sourceU = &h.source[1];
    h.state.sourceV = &h.source[2];
    h.state.activity = &h.wordView;
    h.ran = false;
    // The page keeps its words until the pass is taken: the rate control
    // reads them in between, as it did before the pass.
    runMacroblockPass(&h.state, &h.backup, static_cast<const uint32_t*>(h.page.data), [&h](int rows, auto&& body) {
        h.task.start(rows, rows, body);
        h.ran = true;
    });
}

int takeMacroblocksAhead(uint8_t* mblockQntDesired, MacroblockCodingState* s) {
    PassAhead& h = g_ahead;
    h.task.finish();
    MacroblockCodingState taken = h.state;
    taken.sourceY = s->sourceY;
    taken.sourceU = s->sourceU;
    taken.sourceV = s->sourceV;
    taken.activity = s->activity;
    *s = taken;
    if (h.ran) {
        std::copy(h.words.begin() + s->firstMacroblock, h.words.begin() + s->endMacroblock,
                  activityWords(s) + s->firstMacroblock);
        std::swap(g_coder.backup, h.backup);
    }
    g_coder.backupReady = h.ran;
    h.ran = false;
    initMacroblockQuantizers(mblockTypes(s), s->pictureType, mblockQntDesired, s->endMacroblock);
    return 0;
}

void dropMacroblocksAhead() {
    g_ahead.task.finish();
    g_ahead.ran = false;
}

#define KV_WRITER(name, type, fast)                                                                      \
    int name(int temporalReference, int sliceLength, EncoderStatus* status, const int32_t* plan,         \
             uint8_t* qntAdjust, int32_t* bitUsed, MacroblockCodingState* state) {                       \
        return writePicture(type, fast, temporalReference, sliceLength, status, plan, qntAdjust, bitUsed, \
                            state);                                                                      \
    }
KV_WRITER(put_I_picture, kPictureI, false)
KV_WRITER(put_P_picture, kPictureP, false)
KV_WRITER(put_B_picture, kPictureB, false)
KV_WRITER(put_I_picture_fast, kPictureI, true)
KV_WRITER(put_P_picture_fast, kPictureP, true)
KV_WRITER(put_B_picture_fast, kPictureB, true)
#undef KV_WRITER
