#include "video/rate_control.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/log.h"
#include "frame/picture_rate.h"
#include "video/status_file.h"

namespace {

// Picture-level state of the rate control, one record per engine library.
struct RateState {
    EncoderStatus working;
    EncoderStatus saved;
    const RateBitWriter* writer = nullptr;
    double vbvBufferSize = 0;
    double vbvHigh = 0;  // underflow border
    double vbvLow = 0;   // overflow border
    double bitrate = 0;
    double frameRate = 0;
    double bitsPerPicture = 0;
    double deliveredPerPicture = 0;
    double toleranceWindow = 0;
    int vbvDelay = 0;
    int vbvGoal = 0;
    int frameRateCode = 0;
    int progressive = 1;
    VbvWindowResult window{};
    const int16_t* rowsI[kBitTableClasses] = {};
    const int16_t* rowsP[kBitTableClasses] = {};
    const int16_t* rowsB[kBitTableClasses] = {};
};

RateState g_rate;

// Room for the sequence, GOP and picture headers in front of the first
// picture's macroblocks (matrices and extensions included).
constexpr double kHeaderAllowance = 2048.0;

bool nameSet(const char* n) { return n[0] != '\0' && std::strcmp(n, "-") != 0; }

// A double to int32, saturated (NaN gives 0).
int32_t clampToInt(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

struct RingView {
    int32_t* index;
    int32_t* count;
    int32_t* skipFirst;
    int32_t* estimates;
    int capacity;  // entries in use at the run's frame rate
};

RingView ringOf(EncoderStatus* s, int type) {
    const bool film = g_rate.frameRateCode < 3;
    switch (type) {
    case kPictureI:
        return {&s->historyI.index, &s->historyI.count, &s->historyI.skipFirst, s->historyI.estimates, kRingEntriesI};
    case kPictureP:
        return {&s->historyP.index, &s->historyP.count, &s->historyP.skipFirst, s->historyP.estimates,
                film ? 60 : kRingEntriesP};
    default:
        return {&s->historyB.index, &s->historyB.count, &s->historyB.skipFirst, s->historyB.estimates,
                film ? 160 : kRingEntriesB};
    }
}

double ringMean(EncoderStatus* s, int type) {
    RingView r = ringOf(s, type);
    int n = *r.count;
    if (n < 1) return 0.0;
    if (n > r.capacity) n = r.capacity;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += r.estimates[i];
    return sum / n;
}

template <int N>
void setRingDefaults(PictureHistory<N>* h, int32_t base) {
    h->index = 0;
    h->count = 1;
    h->skipFirst = 1;
    h->estimates[0] = base;
    h->history2[0] = 1;
    h->history3[0] = 1;
    h->history4[0] = base;
}

double gopBitScale(EncoderStatus* s, double b) {
    const double nI = s->gopCount[0], nP = s->gopCount[1], nB = s->gopCount[2];
    double denom = ringMean(s, kPictureB) * nB + ringMean(s, kPictureP) * nP + ringMean(s, kPictureI) * nI;
    if (!(denom > 0.0)) return 1.0;
    return (nI + nP + nB) * b / denom;
}

void applyTypeFactors(PredictionInfo* w, int length, double fI, double fP, double fB) {
    for (int i = 0; i < length; ++i) {
        double f = w[i].type == kPictureI ? fI : (w[i].type == kPictureP ? fP : fB);
        int32_t e = clampToInt(w[i].estimatedBits * f + 0.5);
        w[i].estimatedBits = e < w[i].floorBits ? w[i].floorBits : e;
    }
}

void storeBitHistory(const PredictionInfo* w, EncoderStatus* s, double b) {
    RingView r = ringOf(s, w[0].type);
    int idx = *r.index;
    if (idx >= 0 && idx < r.capacity) r.estimates[idx] = w[0].estimatedBits;
    s->bitsPerPicture = b;
}

// Steps shared by both targets: scale the window, store the history,
// simulate the buffer; the factor k.
double scaleAndSimulate(PredictionInfo* w, int length, EncoderStatus* s, double b) {
    double sc = gopBitScale(s, b);
    applyTypeFactors(w, length, sc * s->typeFactor[0], sc * s->typeFactor[1], sc * s->typeFactor[2]);
    storeBitHistory(w, s, b);
    g_rate.window = simulateVbvWindow(w, length, s->vbvFullness, g_rate.vbvHigh, g_rate.vbvLow,
                                      g_rate.deliveredPerPicture, g_rate.vbvGoal);
    return combineVbvFactors(g_rate.window, g_rate.vbvHigh, g_rate.vbvLow, g_rate.vbvGoal);
}

// Rounded up to a multiple of 8; rounded down instead when rounding up would
// take more than maxBits out of the buffer.
int32_t roundTarget(int64_t t, int64_t maxBits) {
    int64_t r = t % 8;
    if (r < 0) r += 8;
    if (r != 0) {
        int64_t up = t + (8 - r);
        t = (up > maxBits && t - r >= 0) ? t - r : up;
    }
    if (t > INT32_MAX) t = INT32_MAX;
    if (t < INT32_MIN) t = INT32_MIN;
    return static_cast<int32_t>(t);
}

int64_t scaledTarget(double k, const PredictionInfo& e0, bool cbr) {
    if (k >= 1.0) return cbr ? clampToInt(k * e0.estimatedBits) : e0.estimatedBits;
    if (k > 0.0) return clampToInt(k * (e0.estimatedBits - e0.floorBits) + e0.floorBits);
    return e0.floorBits;
}

// Bits that the 90 kHz resolution of vbv_delay and the byte alignment of a
// picture can take from the fullness the model expects.
int64_t vbvDelaySlack(double bitrate) {
    return static_cast<int64_t>(std::ceil(bitrate / 90000.0)) + 8;
}

// Header bits of one picture besides its macroblocks: the picture header
// with its extensions and a slice header for each macroblock row.
int64_t pictureHeaderAllowance(int height) { return 256 + 40 * static_cast<int64_t>(height / 16); }

void putZeroBits(int64_t n) {
    while (n > 0) {
        int k = n > 32 ? 32 : static_cast<int>(n);
        g_rate.writer->putbits(0, k);
        n -= k;
    }
}

int qscaleFromRows(const int16_t* const* rows, int cls, int bits) {
    if (cls < 0) cls = 0;
    if (cls >= kBitTableClasses) cls = kBitTableClasses - 1;
    const int16_t* row = rows[cls];
    if (row == nullptr) return 31;
    for (int q = 1; q <= kBitTableCodes; ++q) {
        if (row[q - 1] <= bits) return q;
    }
    return 31;
}

}  // namespace

void setRateBitWriter(const RateBitWriter* writer) { g_rate.writer = writer; }

EncoderStatus* getEncoderStatus() { return &g_rate.working; }
const EncoderStatus* getSavedEncoderStatus() { return &g_rate.saved; }
void commitEncoderStatus() { g_rate.saved = g_rate.working; }

void setDefaultEncoderStatus(EncoderStatus* s, const EngineConfig* cfg) {
    const double r = cfg->bitrate;
    const double f = getFrameRate(cfg->frame_rate_code);
    const double b = r / f;
    const int n = cfg->gop_size;
    const int nI = cfg->gop_n > 0 ? n / cfg->gop_n : 0;
    const int nP = (cfg->gop_m > 0 ? n / cfg->gop_m : 0) - nI;
    const int nB = n - nP - nI;
    s->magic = kStatusMagicBase + cfg->mpeg_standard;
    const double h = b * n / (nB / 12.0 + nP / 6.0 + nI);
    s->baseTarget[0] = clampToInt(h + 0.5);
    s->baseTarget[1] = clampToInt(h / 6.0 + 0.5);
    s->baseTarget[2] = clampToInt(h / 12.0 + 0.5);
    s->deviation[0] = clampToInt(-b / 4.0);
    s->deviation[1] = clampToInt(-b / 16.0);
    s->deviation[2] = 0;
    s->typeFactor[0] = 1.0;
    s->typeFactor[1] = 1.2;
    s->typeFactor[2] = (cfg->low_quality & VELA_LQ_DUMMY_B) ? 0.0 : 1.2;
    setRingDefaults(&s->historyI, s->baseTarget[0]);
    setRingDefaults(&s->historyP, s->baseTarget[1]);
    setRingDefaults(&s->historyB, s->baseTarget[2]);
    initBitTableI(&s->tableI);
    initBitTableP(&s->tableP);
    initBitTableB(&s->tableB);
}

int initEncoderStatus(const EngineConfig* cfg) {
    // Each run starts from the record a freshly loaded library holds: what
    // an earlier run of the process learnt (ring entries past the first,
    // GOP counts, the VBV goal, ...) is carried only through a status file.
    g_rate.saved = EncoderStatus{};
    if (nameSet(cfg->status_input_file)) {
        int rc = readStatus(cfg->status_input_file, cfg->mpeg_standard == 2 ? 1 : 0, cfg->frame_rate_code,
                            &g_rate.saved);
        if (rc != 0) return rc;
    } else {
        if (getFrameRate(cfg->frame_rate_code) <= 0.0 || cfg->gop_size < 1 || cfg->gop_n < 1 || cfg->gop_m < 1) {
            errorMessage("initEncoderStatus", "Invalid frame rate or GOP settings.");
            return -11;
        }
        setDefaultEncoderStatus(&g_rate.saved, cfg);
    }
    g_rate.working = g_rate.saved;
    return 0;
}

int saveEncoderStatus(const EngineConfig* cfg) {
    if (!nameSet(cfg->status_output_file)) return 0;
    return writeStatus(cfg->status_output_file, &g_rate.saved);
}

void initRateGlobals(const EngineConfig* cfg) {
    EncoderStatus* s = &g_rate.working;
    s->macroblockCount = (cfg->picture_height >> 4) * (cfg->picture_width >> 4);
    s->bitrate = cfg->bitrate;
    s->deliveryRate = cfg->bitrate;
    s->vbvBufferHigh = cfg->vbv_buffer_high;
    s->vbvBufferStart = cfg->vbv_buffer_start;
    s->vbvBufferLow = cfg->vbv_buffer_low;
    s->vbvFullness = cfg->vbv_buffer_start;
    // A start below what the first picture needs at the coarsest quantiser
    // (twice its floor, with the headers and the underflow border) would
    // end the run at its first picture: the decoder then waits that much
    // longer instead, as far as the overflow border allows.
    const double firstFloor = static_cast<double>(s->macroblockCount) * s->tableI.entry[bitTableCell(0, kBitTableCodes)];
    const double need = cfg->vbv_buffer_high + vbvDelaySlack(cfg->bitrate) + 2.0 * firstFloor + kHeaderAllowance;
    if (s->vbvFullness < need) s->vbvFullness = std::min<double>(need, cfg->vbv_buffer_low);
    for (int t = 0; t < 3; ++t) {
        s->underBudgetFactor[t] = 30;
        s->overBudgetFactor[t] = 20;
    }
    s->variableRate = cfg->upper_bitrate;
    if (cfg->upper_bitrate != 0) {
        s->deliveryRate = cfg->upper_bitrate;
        s->totalBits = 0.0;
        s->totalTime = 0.0;
    }
}

int initRateControl(const EngineConfig* cfg) {
    const double f = getFrameRate(cfg->frame_rate_code);
    if (f <= 0.0) {
        errorMessage("initRateControl", "Invalid frame_rate_code %d.", cfg->frame_rate_code);
        return -11;
    }
    g_rate.vbvBufferSize = cfg->vbv_buffer_size;
    g_rate.vbvHigh = cfg->vbv_buffer_high;
    g_rate.vbvLow = cfg->vbv_buffer_low;
    g_rate.bitrate = cfg->bitrate;
    g_rate.frameRate = f;
    g_rate.frameRateCode = cfg->frame_rate_code;
    g_rate.progressive = cfg->progressive_sequence != 0 ? 1 : 0;
    g_rate.bitsPerPicture = g_rate.bitrate / f;
    // At a constant rate every picture period brings its bits into the
    // buffer, and a picture can take out at most what the buffer holds: a
    // period that brings more than the overflow border can never be
    // taken out in time, whatever the pictures are.
    // The configuration check refuses this; kept as a guard.
    if (cfg->upper_bitrate == 0 && cfg->vbv_buffer_low < leastBufferLowForPeriod(cfg->bitrate, f)) {
        errorMessage("initRateControl",
                     "vbv_buffer_low (%d bits) is below the %d bits of one picture period at this bitrate.",
                     cfg->vbv_buffer_low, static_cast<int>(std::ceil(g_rate.bitsPerPicture)));
        return -11;
    }
    g_rate.toleranceWindow = 0.0;
    if (cfg->upper_bitrate != 0) {
        int percent = 50;
        if (const char* env = std::getenv("MPEG_VBR")) {
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(env, &end, 10);
            if (end == env || errno != 0 || v < 1 || v > 2147483647L) {
                // 0 or less would make the tolerance window empty.
                warningMessage("initRateControl", "MPEG_VBR \"%s\" is not a tolerance of at least 1 %%; 1 %% is used.", env);
                percent = 1;
            } else {
                percent = static_cast<int>(v);
            }
            if (logActive()) printLogfile("\nVBR tolerance = %d %%\n", percent);
        }
        int pictures = cfg->total_pictures > 0 ? cfg->total_pictures : 1;
        g_rate.toleranceWindow = percent * 0.01 * pictures / f;
        g_rate.deliveredPerPicture = cfg->upper_bitrate / f;
    } else {
        g_rate.deliveredPerPicture = g_rate.bitsPerPicture;
    }
    g_rate.vbvDelay = 0;
    g_rate.vbvGoal = 0;
    g_rate.window = VbvWindowResult{};
    return 0;
}

void chargeHeaderBits(EncoderStatus* s, int bits) {
    s->vbvFullness -= bits;
    if (s->variableRate != 0) {
        s->totalBits += bits;
        if (s->deliveryRate > 0.0) s->totalTime += bits / s->deliveryRate;
    }
}

VbvWindowResult simulateVbvWindow(const PredictionInfo* w, int length, double f0, double high,
                                  double low, double delivered, double goal) {
    VbvWindowResult r{};
    r.length = length;
    double fx = f0, sumEst = 0.0, sumExcess = 0.0;
    for (int i = 0; i < length; ++i) {
        sumEst += w[i].estimatedBits;
        fx -= w[i].estimatedBits;
        sumExcess += w[i].estimatedBits - w[i].floorBits;
        double range = fx <= high ? sumExcess : sumEst;
        double k = range == 0.0 ? 1.0 : 1.0 - (high - fx) / range;
        if (i == 0 || k < r.kU) {
            r.kU = k;
            r.iU = i;
            r.rangeU = range;
            r.fullU = fx;
        }
        fx += delivered;
        range = fx <= low ? sumExcess : sumEst;
        k = range == 0.0 ? 1.0 : 1.0 - (low - fx) / range;
        if (i == 0 || k >= r.kO) {
            r.kO = k;
            r.iO = i;
            r.rangeO = range;
            r.fullO = fx;
        }
    }
    r.fullEnd = fx;
    double deficit = 0.0, range = sumExcess;
    if (goal > 0.0) {
        deficit = goal - fx;
        range = deficit >= 0.0 ? sumExcess : sumEst;
    }
    r.rangeG = range;
    r.kG = range == 0.0 ? 1.0 : 1.0 - deficit / range;
    return r;
}

double combineVbvFactors(const VbvWindowResult& r, double high, double low, double goal) {
    const bool under = r.fullU < high;
    const bool over = r.fullO > low;
    const bool pending = goal != 0.0 && r.fullEnd < goal;
    const double minUG = r.kU < r.kG ? r.kU : r.kG;
    if (under && over) return r.iU < r.iO ? r.kU : r.kO;
    if (over) return (r.iU < r.iO && r.kU < r.kO) ? r.kU : r.kO;
    if (under) {
        if (r.iU < r.iO) return (pending && r.kG >= r.kO) ? minUG : r.kU;
        if (!pending) return r.kU > r.kO ? r.kU : r.kO;
        return minUG < r.kO ? r.kO : minUG;
    }
    if (goal == 0.0) return 1.0;
    if (pending) return r.kO > r.kG ? r.kO : r.kG;
    return minUG;
}

const VbvWindowResult& lastVbvWindow() { return g_rate.window; }

int pictureTargetCbr(PredictionInfo* w, int length, EncoderStatus* s, double* factor) {
    g_rate.vbvGoal = s->vbvGoal;
    const double fullness = s->vbvFullness;
    const double d = (fullness - 32.0) / g_rate.bitrate;
    const double b = g_rate.bitsPerPicture;
    const double k = scaleAndSimulate(w, length, s, b);
    if (factor) *factor = k;
    int64_t t = scaledTarget(k, w[0], true);
    const int64_t full = clampToInt(fullness);
    const int64_t maxBits = full - static_cast<int64_t>(g_rate.vbvHigh);
    const int64_t minBits = maxBits + clampToInt(b) - static_cast<int64_t>(g_rate.vbvBufferSize) + 1;
    if (t < minBits) t = minBits;
    else if (t > maxBits) t = maxBits;
    g_rate.vbvDelay = clampToInt(d * 90000.0);
    return roundTarget(t, maxBits);
}

int pictureTargetVbr(PredictionInfo* w, int length, EncoderStatus* s, double* factor) {
    g_rate.vbvGoal = s->vbvGoal;
    const double tw = g_rate.toleranceWindow;
    const double b = tw > 0.0 ? ((s->totalTime + tw) * g_rate.bitrate - s->totalBits) / tw / g_rate.frameRate
                              : g_rate.bitrate / g_rate.frameRate;
    g_rate.bitsPerPicture = b;
    const double k = scaleAndSimulate(w, length, s, b);
    if (factor) *factor = k;
    int64_t t = scaledTarget(k, w[0], false);
    const int64_t maxBits = static_cast<int64_t>(clampToInt(s->vbvFullness)) - static_cast<int64_t>(g_rate.vbvHigh);
    if (t > maxBits) t = maxBits;
    g_rate.vbvDelay = 0xFFFF;
    return roundTarget(t, maxBits);
}

int getVbvDelay() { return g_rate.vbvDelay; }

int64_t leastBufferLowForPeriod(double bitrate, double frameRate) {
    return static_cast<int64_t>(std::ceil(bitrate / frameRate)) + vbvDelaySlack(bitrate);
}

int64_t leastBufferLowForIntra(int width, int height, int vbvHigh, double bitrate) {
    const int64_t macroblocks = static_cast<int64_t>(width / 16) * (height / 16);
    return vbvHigh + vbvDelaySlack(bitrate) + macroblocks * kFloorBitsI + pictureHeaderAllowance(height) +
           static_cast<int64_t>(kHeaderAllowance);
}

int64_t leastConstantBitrate(int width, int height, double frameRate, int gopSize, int gopN, int gopM) {
    if (gopSize < 1 || gopN < 1 || gopM < 1 || !(frameRate > 0.0)) return 0;
    const int64_t macroblocks = static_cast<int64_t>(width / 16) * (height / 16);
    const int64_t nI = gopSize / gopN;
    const int64_t nP = gopSize / gopM - nI;
    const int64_t nB = gopSize - nP - nI;
    const int64_t gopBits = macroblocks * (nI * kFloorBitsI + nP * kFloorBitsP + nB * kFloorBitsB) +
                            gopSize * pictureHeaderAllowance(height) + static_cast<int64_t>(kHeaderAllowance);
    return static_cast<int64_t>(std::ceil(static_cast<double>(gopBits) * frameRate / gopSize));
}

int64_t pictureBitLimit(const EncoderStatus* s) {
    return static_cast<int64_t>(clampToInt(s->vbvFullness)) - vbvDelaySlack(s->bitrate);
}

int adaptVBVcontentCBR(int type, const uint8_t* mblockQntDesired, const uint32_t* statistics,
                       const uint8_t* mblockType, EncoderStatus* s, int32_t* mblockBitPlan,
                       int32_t* mblockBitDesired, PredictionInfo* window, int windowLength) {
    const int n = s->macroblockCount;
    int64_t floorSum = 0, predictedSum = 0;
    for (int i = 0; i < n; ++i) {
        const BitTable* table;
        int floor;
        if (mblockType[i] & 1) { table = &s->tableI; floor = kFloorBitsI; }
        else if ((mblockType[i] & 0x0C) == 0x0C) { table = &s->tableB; floor = kFloorBitsB; }
        else { table = &s->tableP; floor = kFloorBitsP; }
        int cls = static_cast<int>((statistics[i] >> 1) & 0x3F);
        if (cls >= kBitTableClasses) cls = kBitTableClasses - 1;
        int q = mblockQntDesired[i];
        if (q < 1) q = 1;
        if (q > 31) q = 31;
        int predicted = table->entry[bitTableCell(cls, q)];
        if (predicted < floor) predicted = floor;
        mblockBitPlan[i] = floor;
        mblockBitDesired[i] = predicted;
        floorSum += floor;
        predictedSum += predicted;
    }
    window[0].floorBits = static_cast<int32_t>(floorSum);
    if ((type == kPictureP || type == kPictureB) && window[0].estimatedBits > 0) {
        s->typeFactor[type - 1] = static_cast<double>(predictedSum) / window[0].estimatedBits;
    }
    int target;
    if (s->variableRate != 0) {
        target = pictureTargetVbr(window, windowLength, s, nullptr);
        if (target < 0) {
            errorMessage("pictureBitTargetAlloc", "Wrong Target Bits = %d", target);
            return -11;
        }
    } else {
        target = pictureTargetCbr(window, windowLength, s, nullptr);
    }
    // The target and the type's carried under-budget credit together stay
    // within what the buffer holds at the picture's decoding time.
    const int64_t limit = pictureBitLimit(s);
    if (target > limit) target = static_cast<int>(std::max<int64_t>(limit, INT32_MIN));
    const int t = type - 1;
    if (t >= 0 && t < 3 && s->deviation[t] < target - limit) s->deviation[t] = static_cast<int32_t>(target - limit);
    s->targetBits = target;
    // A target below the floors (a picture with more intra macroblocks than
    // the rate and the buffer allow for at the moment) shares out what there
    // is in the floors' proportions: the writer then codes at the coarsest
    // quantiser and writes the picture again while it overruns the buffer.
    const bool underFloor = target < floorSum;
    int64_t tr = underFloor ? std::max<int64_t>(target, 0) : target, pr = predictedSum, fr = floorSum, planned = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t fl = mblockBitPlan[i], pd = mblockBitDesired[i];
        int64_t plan = fl;
        if (underFloor) plan = fr >= 1 ? (fl * tr + fr / 2) / fr : 0;
        else if (pr - fr >= 1) plan = fl + ((pd - fl) * (tr - fr) + (pr - fr) / 2) / (pr - fr);
        mblockBitPlan[i] = static_cast<int32_t>(plan);
        tr -= plan;
        pr -= pd;
        fr -= fl;
        planned += plan;
    }
    s->plannedBits = static_cast<int32_t>(planned);
    return 0;
}

int updateStatusParam(int type, uint32_t startBits, EncoderStatus* s) {
    if (g_rate.writer == nullptr) {
        errorMessage("updateStatusParam", "No bitstream writer bound.");
        return -11;
    }
    int rc = 0;
    g_rate.writer->alignBits();
    int64_t pictureBits = static_cast<uint32_t>(g_rate.writer->totalBits() - startBits);
    const double fullness = s->vbvFullness;
    if (static_cast<int64_t>(clampToInt(fullness)) - pictureBits < 0) {
        errorMessage("updateStatusParam", "Video buffer overflow with %d bits",
                     static_cast<int>(pictureBits - clampToInt(fullness)));
        rc = -10;
    }
    if (s->variableRate == 0) {
        double f1 = fullness - pictureBits + g_rate.deliveredPerPicture;
        double n = std::ceil(f1) - g_rate.vbvLow;
        if (n > 0) {
            int64_t before = pictureBits;
            putZeroBits(static_cast<int64_t>(n));
            g_rate.writer->alignBits();
            pictureBits = static_cast<uint32_t>(g_rate.writer->totalBits() - startBits);
            f1 -= static_cast<double>(pictureBits - before);
        }
        s->vbvFullness = f1;
        s->pictureBits = clampToInt(static_cast<double>(pictureBits));
        if (logActive()) printLogfile("%10d%10d", s->codedBits, s->pictureBits - s->codedBits);
    } else {
        const double left = fullness - pictureBits;
        double f1 = left + g_rate.deliveredPerPicture;
        if (f1 > g_rate.vbvBufferSize - 1) f1 = g_rate.vbvBufferSize - 1;
        s->deliveryRate = (f1 - left) * g_rate.frameRate;
        s->totalBits += pictureBits;
        // A full buffer takes nothing in; the picture then lasts one period.
        s->totalTime += s->deliveryRate > 0.0 ? pictureBits / s->deliveryRate : 1.0 / g_rate.frameRate;
        s->vbvFullness = f1;
        s->pictureBits = clampToInt(static_cast<double>(pictureBits));
        if (logActive()) {
            printLogfile("%10d%10d%10.0f", s->codedBits, s->pictureBits - s->codedBits, s->deliveryRate);
        }
    }
    if (g_rate.writer->advanceTimecode) g_rate.writer->advanceTimecode();
    RingView r = ringOf(s, type);
    if (*r.skipFirst) {
        *r.skipFirst = 0;
    } else {
        *r.index = *r.index + 1 >= r.capacity ? 0 : *r.index + 1;
        if (*r.count < r.capacity) *r.count += 1;
    }
    return rc;
}

int initMacroblockQuantizers(const uint8_t* mblockType, int type, uint8_t* q, int macroblocks) {
    const int interP = g_rate.progressive ? 2 : 3;
    const int fill = type == kPictureI ? 1 : (type == kPictureP ? interP : 4);
    for (int i = 0; i < macroblocks; ++i) {
        if (mblockType == nullptr) q[i] = static_cast<uint8_t>(fill);
        else if (mblockType[i] & 1) q[i] = 1;
        else if ((mblockType[i] & 0x0C) == 0x0C) q[i] = 4;
        else q[i] = static_cast<uint8_t>(interP);
    }
    return fill;
}

void initBitTableRows(EncoderStatus* s) {
    for (int c = 0; c < kBitTableClasses; ++c) {
        g_rate.rowsI[c] = s->tableI.entry + kBitTableCodes * c;
        g_rate.rowsP[c] = s->tableP.entry + kBitTableCodes * c;
        g_rate.rowsB[c] = s->tableB.entry + kBitTableCodes * c;
    }
}

int qscaleFromTableI(int cls, int bits) { return qscaleFromRows(g_rate.rowsI, cls, bits); }
int qscaleFromTableP(int cls, int bits) { return qscaleFromRows(g_rate.rowsP, cls, bits); }
int qscaleFromTableB(int cls, int bits) { return qscaleFromRows(g_rate.rowsB, cls, bits); }

int checkConstrainedParameters(int horizontalSize, int verticalSize, int frameRateCode, int bitRate,
                               int vbvBufferSize, int macroblocks) {
    const double f = getFrameRate(frameRateCode);
    return horizontalSize <= 768 && verticalSize <= 576 && macroblocks <= 396 &&
                   macroblocks * f <= 9900.0 && f <= 30.0 && vbvBufferSize <= 327680 &&
                   bitRate <= 1856000
               ? 1
               : 0;
}
