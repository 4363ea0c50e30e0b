#include "video/quant.h"

#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"
#include "video/qmatrix.h"
#include "video/scan.h"

const int kFastScan[16] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 25, 18, 11, 19, 26, 27};
const int kFastScanSkip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0, 5};

namespace {

struct ForwardState {
    const int* scan = nullptr;
    int limit = 64;
    int maxLimit = 64;
    int divisor = 8;
    int dcMax = 255;
    int predictor[3] = {128, 128, 128};
};

struct InverseState {
    const int* scan = nullptr;
    int multiplier = 8;
    int predictor[3] = {128, 128, 128};
};

struct QuantState {
    ForwardState fwd;
    InverseState inv;
};
QuantState g_qs;

const int* scanOf(const int* s) { return s != nullptr ? s : getScanTable(0); }

int component(int block) { return block < 4 ? 0 : block - 3; }

int saturate(int v) { return v < -2048 ? -2048 : (v > 2047 ? 2047 : v); }

// DC level of a positive DC coefficient; a DC at or below 0 has no sample
// value below black to stand for, so it is coded as 0.
int quantDc(int d, int divisor, int dcMax) {
    if (d <= 0) return 0;
    int dq = (d + divisor / 2) / divisor;
    return dq > dcMax ? dcMax : dq;
}

// A level mask in raster order turned into scan order, a byte at a time:
// byteToScan[k][b] has the scan position of raster index 8k + t set for
// each bit t of b. Made for the scan of the current pass.
struct ScanMasks {
    int scan[64] = {};
    bool built = false;
    uint64_t byteToScan[8][256] = {};
};
ScanMasks g_scanMasks;

void prepareScanMasks(const int* scan) {
    ScanMasks& m = g_scanMasks;
    if (m.built && std::memcmp(m.scan, scan, sizeof m.scan) == 0) return;
    std::memcpy(m.scan, scan, sizeof m.scan);
    int position[64] = {};
    for (int i = 0; i < 64; ++i) position[scan[i] & 63] = i;
    for (int k = 0; k < 8; ++k) {
        m.byteToScan[k][0] = 0;
        for (int b = 1; b < 256; ++b) {
            const int t = __builtin_ctz(static_cast<unsigned>(b));
            m.byteToScan[k][b] = m.byteToScan[k][b & (b - 1)] | uint64_t{1} << position[8 * k + t];
        }
    }
    m.built = true;
}

// All eight bytes, without a branch: a zero byte looks up a zero entry.
uint64_t toScanOrder(uint64_t raster) {
    const ScanMasks& m = g_scanMasks;
    uint64_t inScan = 0;
    for (int k = 0; k < 8; ++k) inScan |= m.byteToScan[k][(raster >> (8 * k)) & 0xFF];
    return inScan;
}

// What the levels of a pass read: the scan, the coefficient limit and the
// scan-order masks, taken once a macroblock.
struct LevelScan {
    const int* scan;
    uint64_t keep;  // scan positions below the coefficient limit
    int limit;
};

LevelScan levelScan() {
    const int limit = g_qs.fwd.limit;
    return {scanOf(g_qs.fwd.scan), limit < 64 ? (uint64_t{1} << limit) - 1 : ~uint64_t{0}, limit};
}

// The levels of one block from its level mask (raster order): runs and
// levels in scan order below the coefficient limit. The scan never moves
// the DC, so intra blocks (first 1) leave it out.
[[gnu::always_inline]] inline void quantAc(const int16_t* coef, uint64_t raster, const int32_t* recip, int first,
                                           int maxLevel, const LevelScan& ls, RunLevelBlock* out) {
    if (first > 0) raster &= ~uint64_t{1};
    if (raster == 0 || ls.limit <= first) return;
    uint64_t left = toScanOrder(raster) & ls.keep;
    int32_t* run = out->run + out->count;
    int32_t* level = out->level + out->count;
    int next = first;  // scan position after the last level (or the first)
    while (left != 0) {
        // Unsigned positions and magnitudes: indices and the product need
        // no sign extension.
        const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(left));
        left &= left - 1;
        const uint32_t j = static_cast<uint32_t>(ls.scan[i]);
        const int v = coef[j];
        const int sign = v >> 31;  // 0 or -1: x ^ sign - sign is x with v's sign
        const uint32_t a = static_cast<uint32_t>((v ^ sign) - sign);
        const uint64_t product = static_cast<uint64_t>(a) * static_cast<uint32_t>(recip[j]);
        if (product < (uint64_t{1} << 20)) continue;  // level 0: counts in the run of zeros
        int m = static_cast<int>(product >> 20);
        if (m > maxLevel) m = maxLevel;
        *run++ = static_cast<int32_t>(i) - next;
        *level++ = (m ^ sign) - sign;
        next = static_cast<int>(i) + 1;
    }
    out->count = static_cast<int32_t>(run - out->run);
}

// levels: masks made for the same coefficients with the thresholds of a code
// at or below this one (a superset of this code's: a coefficient the mask
// has in excess quantises to 0, which the walk counts in the run), or null.
void quantIntra(const MacroblockBlocks* mb, int code, RunLevelBlock* out, int maxLevel, const uint64_t* levels) {
    const int32_t* recip = getIntraReciprocals(code);
    uint64_t made[6];
    const uint64_t* masks = levels;
    if (masks == nullptr) {
        kernels().levelMask(mb->b[0].v, getIntraThresholds(code), 6, made);
        masks = made;
    }
    ForwardState& f = g_qs.fwd;
    const LevelScan ls = levelScan();
    for (int b = 0; b < 6; ++b) {
        RunLevelBlock& o = out[b];
        o.count = 1;
        const int dq = quantDc(mb->b[b].v[0], f.divisor, f.dcMax);
        int& pred = f.predictor[component(b)];
        o.run[0] = 0;
        o.level[0] = dq - pred;
        pred = dq;
        quantAc(mb->b[b].v, masks[b], recip, 1, maxLevel, ls, &o);
    }
}

int quantNonIntra(const MacroblockBlocks* mb, int code, RunLevelBlock* out, int maxLevel, const uint64_t* levels) {
    const int32_t* recip = getNonIntraReciprocals(code);
    uint64_t made[6];
    const uint64_t* masks = levels;
    if (masks == nullptr) {
        kernels().levelMask(mb->b[0].v, getNonIntraThresholds(code), 6, made);
        masks = made;
    }
    const LevelScan ls = levelScan();
    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        out[b].count = 0;
        quantAc(mb->b[b].v, masks[b], recip, 0, maxLevel, ls, &out[b]);
        if (out[b].count > 0) cbp |= 1 << (5 - b);
    }
    return cbp;
}

void quantFastAc(const int16_t* coef, const int16_t* levels, int threshold, int first, RunLevelBlock* out) {
    int zeros = 0;
    const int limit = g_qs.fwd.limit < 16 ? g_qs.fwd.limit : 16;
    for (int i = first; i < limit; ++i) {
        const int v = coef[kFastScan[i]];
        int a = v < 0 ? -v : v;
        if (a > 2047) a = 2047;
        const int l = a < threshold ? 0 : levels[a];
        if (l == 0) {
            zeros += 1 + kFastScanSkip[i];
            continue;
        }
        out->run[out->count] = zeros + kFastScanSkip[i];
        out->level[out->count] = v < 0 ? -l : l;
        out->count++;
        zeros = 0;
    }
}

// Mismatch control of ISO/IEC 13818-2: an even coefficient sum toggles the
// lowest bit of the last coefficient.
void mismatch(int16_t* f, int sum) {
    if ((sum & 1) == 0) f[63] = static_cast<int16_t>((f[63] & 1) ? f[63] - 1 : f[63] + 1);
}

int oddify(int v) {
    if ((v & 1) == 0 && v != 0) v += v > 0 ? -1 : 1;
    return v;
}

// The magnitude t (below 2^31) with the sign of a level (sign 0 or -1),
// held to -2048 .. 2047.
inline int withSignSaturated(uint32_t t, int sign) { return saturate((static_cast<int>(t) ^ sign) - sign); }
// The same with the magnitude held first: to 2047, or 2048 below zero.
inline int heldWithSign(uint32_t t, int sign) {
    const uint32_t most = 2047u - static_cast<uint32_t>(sign);
    return (static_cast<int>(t < most ? t : most) ^ sign) - sign;
}

// oddify on a magnitude: an even one but 0 moves one towards 0.
inline uint32_t oddMagnitude(uint32_t t) { return t != 0 ? (t - 1) | 1u : 0u; }

inline int signOf(int l) { return l >> 31; }
inline uint32_t magnitudeOf(int l, int sign) { return static_cast<uint32_t>(l ^ sign) - static_cast<uint32_t>(sign); }

}  // namespace

void initForwardQuantizer(const int* scan, int dcPrecision, int limit) {
    ForwardState& f = g_qs.fwd;
    const int p = dcPrecision & 3;
    f.scan = scan;
    prepareScanMasks(scanOf(scan));
    f.limit = f.maxLimit = limit < 0 ? 0 : (limit > 64 ? 64 : limit);
    f.divisor = 1 << (3 - p);
    f.dcMax = (1 << (8 + p)) - 1;
    f.predictor[0] = f.predictor[1] = f.predictor[2] = 128;
}

void resetForwardDcPredictors(int value) {
    g_qs.fwd.predictor[0] = g_qs.fwd.predictor[1] = g_qs.fwd.predictor[2] = value;
}

void adjustCoefficientLimit(int delta) {
    int l = g_qs.fwd.limit + delta;
    if (l < 0) l = 0;
    if (l > g_qs.fwd.maxLimit) l = g_qs.fwd.maxLimit;
    g_qs.fwd.limit = l;
}

int currentCoefficientLimit() { return g_qs.fwd.limit; }

void initInverseQuantizer(const int* scan, int dcPrecision) {
    g_qs.inv.scan = scan;
    g_qs.inv.multiplier = 1 << (3 - (dcPrecision & 3));
    g_qs.inv.predictor[0] = g_qs.inv.predictor[1] = g_qs.inv.predictor[2] = 128;
}

void resetInverseDcPredictors(int value) {
    g_qs.inv.predictor[0] = g_qs.inv.predictor[1] = g_qs.inv.predictor[2] = value;
}

void quantIntraMpeg2(const MacroblockBlocks* mb, int code, RunLevelBlock* out) {
    quantIntra(mb, code, out, 2047, nullptr);
}
void quantIntraMpeg1(const MacroblockBlocks* mb, int code, RunLevelBlock* out, const uint64_t* levels) {
    quantIntra(mb, code, out, 255, levels);
}
int quantNonIntraMpeg2(const MacroblockBlocks* mb, int code, RunLevelBlock* out) {
    return quantNonIntra(mb, code, out, 2047, nullptr);
}
int quantNonIntraMpeg1(const MacroblockBlocks* mb, int code, RunLevelBlock* out, const uint64_t* levels) {
    return quantNonIntra(mb, code, out, 255, levels);
}

void quantIntraFast(const MacroblockBlocks* mb, int code, int threshold, RunLevelBlock* out) {
    const int16_t* levels = getFastLevelTable(code);
    ForwardState& f = g_qs.fwd;
    for (int b = 0; b < 6; ++b) {
        RunLevelBlock& o = out[b];
        const int d = mb->b[b].v[0];
        const int dq = d <= 0 ? 0 : (d >= 2044 ? 255 : (d + 4) >> 3);
        int& pred = f.predictor[component(b)];
        o.count = 1;
        o.run[0] = 0;
        o.level[0] = dq - pred;
        pred = dq;
        quantFastAc(mb->b[b].v, levels, threshold, 1, &o);
    }
}

int quantNonIntraFast(const MacroblockBlocks* mb, int code, int threshold, RunLevelBlock* out) {
    const int16_t* levels = getFastLevelTable(code);
    int cbp = 0;
    for (int b = 0; b < 6; ++b) {
        out[b].count = 0;
        quantFastAc(mb->b[b].v, levels, threshold, 0, &out[b]);
        if (out[b].count > 0) cbp |= 1 << (5 - b);
    }
    return cbp;
}

void intraDcLevels(const RunLevelBlock* in, int* dc) {
    for (int b = 0; b < 6; ++b) {
        int& pred = g_qs.inv.predictor[component(b)];
        pred += in[b].level[0];
        dc[b] = pred;
    }
}

void dequantIntraMpeg2(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    int dc[6];
    intraDcLevels(in, dc);
    dequantIntraMpeg2Dc(in, dc, code, mb);
}

void dequantIntraMpeg2Dc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb) {
    const int16_t* w = getIntraMatrixProducts(code);
    const int* scan = scanOf(g_qs.inv.scan);
    for (int b = 0; b < 6; ++b) {
        int16_t* f = mb->b[b].v;
        int sum = saturate(dc[b] * g_qs.inv.multiplier);
        f[0] = static_cast<int16_t>(sum);
        int pos = 0;
        const int count = in[b].count;
        const int32_t* run = in[b].run;
        const int32_t* level = in[b].level;
        for (int k = 1; k < count; ++k) {
            pos += run[k] + 1;
            if (pos > 63) break;
            const int j = scan[pos];
            const int v = saturate(level[k] * w[j] / 16);
            f[j] = static_cast<int16_t>(v);
            sum += v;
        }
        mismatch(f, sum);
    }
}

void dequantNonIntraMpeg2(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    const int16_t* w = getNonIntraMatrixProducts(code);
    const int* scan = scanOf(g_qs.inv.scan);
    for (int b = 0; b < 6; ++b) {
        if (in[b].count <= 0) continue;
        int16_t* f = mb->b[b].v;
        int sum = 0;
        int pos = -1;
        const int count = in[b].count;
        const int32_t* run = in[b].run;
        const int32_t* level = in[b].level;
        for (int k = 0; k < count; ++k) {
            pos += run[k] + 1;
            if (pos > 63) break;
            const int j = scan[pos];
            const int sign = signOf(level[k]);
            const uint32_t a = ((2 * magnitudeOf(level[k], sign) + 1) * static_cast<uint32_t>(w[j])) >> 5;
            const int v = heldWithSign(a, sign);
            f[j] = static_cast<int16_t>(v);
            sum += v;
        }
        mismatch(f, sum);
    }
}

void dequantIntraMpeg1(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    int dc[6];
    intraDcLevels(in, dc);
    dequantIntraMpeg1Dc(in, dc, code, mb);
}

void dequantIntraMpeg1Dc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb) {
    const int16_t* w = getIntraMatrixProducts(code);
    const int* scan = scanOf(g_qs.inv.scan);
    for (int b = 0; b < 6; ++b) {
        int16_t* f = mb->b[b].v;
        f[0] = static_cast<int16_t>(saturate(dc[b] * 8));
        int pos = 0;
        const int count = in[b].count;
        const int32_t* run = in[b].run;
        const int32_t* level = in[b].level;
        for (int k = 1; k < count; ++k) {
            pos += run[k] + 1;
            if (pos > 63) break;
            const int j = scan[pos];
            f[j] = static_cast<int16_t>(saturate(oddify(level[k] * w[j] / 16)));
        }
    }
}

void dequantNonIntraMpeg1(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    const int16_t* w = getNonIntraMatrixProducts(code);
    const int* scan = scanOf(g_qs.inv.scan);
    for (int b = 0; b < 6; ++b) {
        int16_t* f = mb->b[b].v;
        int pos = -1;
        const int count = in[b].count;
        const int32_t* run = in[b].run;
        const int32_t* level = in[b].level;
        for (int k = 0; k < count; ++k) {
            pos += run[k] + 1;
            if (pos > 63) break;
            const int j = scan[pos];
            const int sign = signOf(level[k]);
            const uint32_t a = ((2 * magnitudeOf(level[k], sign) + 1) * static_cast<uint32_t>(w[j])) >> 5;
            f[j] = static_cast<int16_t>(withSignSaturated(oddMagnitude(a), sign));
        }
    }
}

// The fast quantiser works with flat weights (16, intra DC 8) and 8-bit DC
// precision: intra AC reconstructs as l x qs, non-intra as the step table's
// ((2|l| + 1) qs) / 2, each with the standard's oddification (MPEG-1) or
// saturation and mismatch control (MPEG-2).
void dequantIntraFast(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    int dc[6];
    intraDcLevels(in, dc);
    dequantIntraFastDc(in, dc, code, mb);
}

void dequantIntraFastDc(const RunLevelBlock* in, const int* dc, int code, MacroblockBlocks* mb) {
    const int qs = 2 * (code < 1 ? 1 : (code > 31 ? 31 : code));
    const bool mpeg2 = fastTablesMpeg2() != 0;
    const int* scan = scanOf(g_qs.inv.scan);
    for (int b = 0; b < 6; ++b) {
        int16_t* f = mb->b[b].v;
        int sum = saturate(dc[b] * 8);
        f[0] = static_cast<int16_t>(sum);
        int pos = 0;
        for (int k = 1; k < in[b].count; ++k) {
            pos += in[b].run[k] + 1;
            if (pos > 63) break;
            int v = in[b].level[k] * qs;
            v = mpeg2 ? saturate(v) : saturate(oddify(v));
            f[scan[pos]] = static_cast<int16_t>(v);
            sum += v;
        }
        if (mpeg2) mismatch(f, sum);
    }
}

void dequantNonIntraFast(const RunLevelBlock* in, int code, MacroblockBlocks* mb) {
    const int16_t* steps = getDequantizerSteps(code);
    const int16_t* levels = getFastLevelTable(code);
    const int top = levels[2047];
    const bool mpeg2 = fastTablesMpeg2() != 0;
    const int* scan = scanOf(g_qs.inv.scan);
    const int qs = 2 * (code < 1 ? 1 : (code > 31 ? 31 : code));
    for (int b = 0; b < 6; ++b) {
        if (in[b].count <= 0) continue;
        int16_t* f = mb->b[b].v;
        int sum = 0;
        int pos = -1;
        for (int k = 0; k < in[b].count; ++k) {
            pos += in[b].run[k] + 1;
            if (pos > 63) break;
            const int l = in[b].level[k];
            const int al = std::abs(l);
            const int a = (steps != nullptr && al <= top) ? steps[al] : ((2 * al + 1) * qs) / 2;
            int v = l < 0 ? -a : a;
            v = mpeg2 ? saturate(v) : saturate(oddify(v));
            f[scan[pos]] = static_cast<int16_t>(v);
            sum += v;
        }
        if (mpeg2) mismatch(f, sum);
    }
}

namespace {
// The smallest quantiser from start up whose steps hold every coefficient:
// c with |v| < 2 c x scaled[j] for each j, at most 31. The result is the
// largest of start and each coefficient's own need, so only the
// coefficients that already need more than start (those the bound mask
// finds) are looked at.
int minQuant(const MacroblockBlocks* mb, int start, const int32_t* scaled, const uint16_t* bounds, int first) {
    int c = start < 1 ? 1 : start;
    if (c >= 31) return 31;
    uint64_t masks[6];
    if (bounds != nullptr) {
        kernels().levelMask(mb->b[0].v, bounds, 6, masks);
    } else {
        for (uint64_t& m : masks) m = ~uint64_t{0};
    }
    const uint64_t keep = first > 0 ? ~((uint64_t{1} << first) - 1) : ~uint64_t{0};
    for (int b = 0; b < 6; ++b) {
        for (uint64_t left = masks[b] & keep; left != 0; left &= left - 1) {
            const int j = __builtin_ctzll(left);
            const int v = mb->b[b].v[j];
            const int a = v < 0 ? -v : v;
            while (c < 31 && a >= scaled[j] * 2 * c) ++c;
            if (c >= 31) return 31;
        }
    }
    return c;
}

// The same answer, with the level masks of start's thresholds made in the
// same pass. The pass tells the blocks with a magnitude at its bound; only
// those are looked at, whole: a coefficient below its bound at start never
// raises the code (the code found is the largest of start and each
// coefficient's own need, in any order).
int minQuantKeeping(const MacroblockBlocks* mb, int start, const int32_t* scaled, const uint16_t* bounds,
                    const uint16_t* thresholds, int first, uint64_t* levels) {
    int c = start < 1 ? 1 : start;
    uint32_t reach = 0x3F;
    if (bounds != nullptr) reach = kernels().levelMaskReach(mb->b[0].v, thresholds, bounds, 6, levels);
    else kernels().levelMask(mb->b[0].v, thresholds, 6, levels);
    if (c >= 31) return 31;
    for (; reach != 0; reach &= reach - 1) {
        const int16_t* v = mb->b[__builtin_ctz(reach)].v;
        for (int j = first; j < 64; ++j) {
            const int a = v[j] < 0 ? -v[j] : v[j];
            while (c < 31 && a >= scaled[j] * 2 * c) ++c;
            if (c >= 31) return 31;
        }
    }
    return c;
}
}  // namespace

int minQuantIntra(const MacroblockBlocks* mb, int start) {
    return minQuant(mb, start, getScaledIntraMatrix(), getScaledIntraBounds(start < 1 ? 1 : start), 1);
}
int minQuantNonIntra(const MacroblockBlocks* mb, int start) {
    return minQuant(mb, start, getScaledNonIntraMatrix(), getScaledNonIntraBounds(start < 1 ? 1 : start), 0);
}
int minQuantIntra(const MacroblockBlocks* mb, int start, uint64_t levels[6]) {
    const int s = start < 1 ? 1 : start;
    return minQuantKeeping(mb, start, getScaledIntraMatrix(), getScaledIntraAcBounds(s), getIntraThresholds(s), 1,
                           levels);
}
int minQuantNonIntra(const MacroblockBlocks* mb, int start, uint64_t levels[6]) {
    const int s = start < 1 ? 1 : start;
    return minQuantKeeping(mb, start, getScaledNonIntraMatrix(), getScaledNonIntraBounds(s),
                           getNonIntraThresholds(s), 0, levels);
}
