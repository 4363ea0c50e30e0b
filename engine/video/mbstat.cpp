/*
 * Rates each 16x16 macroblock of a picture for later coding decisions, packing a value, its class
 * number and a flag into one word. A page holds one table of own activity, then a table of
 * prediction error for each motion field given, then one for the joint search when both directions
 * exist. Block-range functions fill parts of the tables and finishMbStatistics closes the page,
 * while computeMbStatistics does both for a whole picture. The setters change one shared state
 * that the range functions read as they run, so it must stay unchanged until all ranges of a
 * picture are done.
 */
#include "video/mbstat.h"

#include <cstdlib>

#include "kernels/kernels.h"

namespace {

// Must stay ascending, because classOf halves its way through it. Entry 0 is never compared: a
// value below entry 1 gets class 0, even when it is under 16.
constexpr uint32_t kActivityThresholds[kStatClassCount] = {
    16,     20,     26,     33,     41,     52,      66,      84,      107,     135,
    171,    217,    275,    349,    442,    560,     710,     900,     1141,    1446,
    1833,   2324,   2946,   3734,   4733,   6000,    7605,    9641,    12220,   15490,
    19635,  24889,  31548,  39990,  50690,  64254,   81446,   103240,  130864,  165881,
    210267, 266530, 337847, 428247, 542837, 688088,  872205,  1105588, 1401419, 1776408};

constexpr uint32_t kErrorThresholds[kStatClassCount] = {
    16,   18,   20,   23,   27,   31,   35,   39,   45,   51,   58,   67,   75,
    85,   97,   111,  126,  143,  163,  186,  211,  240,  273,  311,  354,  403,
    458,  521,  593,  675,  768,  874,  995,  1132, 1288, 1466, 1668, 1898, 2159,
    2457, 2796, 3182, 3620, 4120, 4688, 5334, 6070, 6907, 7859, 8943};

// Mode state of the statistics, one record per engine library.
struct StatModeState {
    // 1 takes the search's vector cost as the error; 2 lets interErrorBlocks pick field prediction
    // and measure the error again.
    int errorMode = 1;
    int fieldAnalysis = 0;
    int frameOnly = 1;
    // Distance in vectors between the first vectors of neighbouring macroblocks in the joint
    // field.
    int bidirStride = 1;
    uint32_t lowQuality = 0;
};

StatModeState g_stat;

// A threshold table padded to 64 entries with UINT32_MAX, for a search of
// fixed steps.
struct PaddedThresholds {
    // The steps 32, 16, 8, 4, 2, 1 can reach index 63, so 64 entries let classOf read without a
    // bounds check.
    uint32_t t[64];
    constexpr explicit PaddedThresholds(const uint32_t (&from)[kStatClassCount]) : t{} {
        for (int c = 0; c < 64; ++c) t[c] = c < kStatClassCount ? from[c] : 0xFFFFFFFFu;
    }
};
constexpr PaddedThresholds kActivityPadded{kActivityThresholds};
constexpr PaddedThresholds kErrorPadded{kErrorThresholds};

// For example, activity 100 fails at t[32], t[16] and t[8] (107), then passes t[4] (41), t[6] (66)
// and t[7] (84), giving class 7.
int classOf(const PaddedThresholds& p, uint32_t v) {
    // Largest c in 1..49 with v >= t[c], else 0. The table ascends, so c
    // grows by halving steps; a padded entry is passed only by UINT32_MAX,
    // which the last clamp brings back to 49.
    const uint32_t* t = p.t;
    int c = 0;
    for (int step = 32; step > 0; step >>= 1) c += v >= t[c + step] ? step : 0;
    return c < kStatClassCount - 1 ? c : kStatClassCount - 1;
}

// The header takes the place of the first Vector in the array, so the vectors themselves start at
// field + 1.
const VectorFieldHeader* fieldHeader(const Vector* field) {
    return reinterpret_cast<const VectorFieldHeader*>(field);
}

// The upper 16 bits hold the number of macroblocks, the lower 16 the vectors stored for each.
int fieldBlocks(const Vector* field) {
    const VectorFieldHeader* h = fieldHeader(field);
    return static_cast<int>(h->count_and_per_block >> 16);
}

int fieldPerBlock(const Vector* field) {
    int n = static_cast<int>(fieldHeader(field)->count_and_per_block & 0xFFFFu);
    // A count of zero reads as one, so that the vector index still advances from block to block.
    return n < 1 ? 1 : n;
}

uint32_t costOf(const Vector& v) { return static_cast<uint32_t>(v.cost); }

// Geometry of one recompute: source and reference planes of one picture.
struct ErrorContext {
    const uint8_t* src;
    const uint8_t* ref;     // full-pel reference luma
    const uint8_t* planes;  // half-pel plane set or null
    int planeCount;
    int width;
    int height;
};

// Planes lie one after another, each width * height bytes: 0 is half-pel in x only, 1 and 2 are
// half-pel in y for frame lines (without and with x), 3 and 4 the same for field lines. Plane 0
// serves both cases because x interpolation stays within a line. When the needed plane is absent,
// the full-pel reference stands in.
const uint8_t* planeFor(const ErrorContext& c, int xOdd, int yOdd, bool field) {
    if (c.planes == nullptr || (!xOdd && !yOdd)) return c.ref;
    int p;
    if (!yOdd) p = 0;
    else if (field) p = xOdd ? 4 : 3;
    else p = xOdd ? 2 : 1;
    if (p >= c.planeCount) return c.ref;
    return c.planes + static_cast<size_t>(p) * c.width * c.height;
}

// Error at a frame vector, or -1 when the block would leave the picture.
int64_t frameError(const ErrorContext& c, int bx, int by, const Vector& v) {
    // Vectors count half pels. The shift rounds down and the low bit selects the plane, so x = -3
    // becomes -2 plus a half, which is -1.5 also for negative vectors.
    int rx = bx + (v.x >> 1), ry = by + (v.y >> 1);
    if (rx < 0 || ry < 0 || rx > c.width - 16 || ry > c.height - 16) return -1;
    const uint8_t* plane = planeFor(c, v.x & 1, v.y & 1, false);
    return kernels().sadMacroblock(c.src + static_cast<size_t>(by) * c.width + bx,
                             plane + static_cast<size_t>(ry) * c.width + rx, c.width);
}

// Error of one source field (0 top, 1 bottom) from one reference field.
int64_t fieldError(const ErrorContext& c, int bx, int by, int srcField, int refField, const Vector& v) {
    // A vertical field step spans two frame lines, hence the doubling after the half-pel bit is
    // dropped. With by = 32, v.y = 5 and the bottom reference field, ry = 32 + 4 + 1 = 37. The
    // eight field lines end at ry + 14, here 51, which is why the height test differs from
    // frameError.
    int rx = bx + (v.x >> 1), ry = by + 2 * (v.y >> 1) + refField;
    if (rx < 0 || ry < 0 || rx > c.width - 16 || ry + 14 > c.height - 1) return -1;
    const uint8_t* plane = planeFor(c, v.x & 1, v.y & 1, true);
    return kernels().sadField(c.src + static_cast<size_t>(by + srcField) * c.width + bx,
                        plane + static_cast<size_t>(ry) * c.width + rx, c.width);
}

}  // namespace

int activityClass(uint32_t v) { return classOf(kActivityPadded, v); }
int errorClass(uint32_t v) { return classOf(kErrorPadded, v); }
const uint32_t* activityClassThresholds() { return kActivityThresholds; }
const uint32_t* errorClassThresholds() { return kErrorThresholds; }

// Each argument is checked by itself and an out-of-range one leaves its setting alone, so
// setStatMode(2, -1) changes only the error mode.
void setStatMode(int mode, int fieldFlag) {
    if (mode == 1 || mode == 2) g_stat.errorMode = mode;
    if (fieldFlag == 0 || fieldFlag == 1) g_stat.fieldAnalysis = fieldFlag;
}

void setActivityFrameOnly(int flag) { g_stat.frameOnly = flag != 0 ? 1 : 0; }

// Values below 1 become 1, since a stride of 0 would give every macroblock the cost of the first.
void setStatVectorStride(int n) { g_stat.bidirStride = n < 1 ? 1 : n; }

void setStatLowQuality(uint32_t lowQuality) { g_stat.lowQuality = lowQuality; }

// Gives 256 times the variance: the sum of squares minus (sum / 16) squared. The largest sum of
// squares, 256 * 255 * 255 = 16646400, fits in 32 bits.
int32_t statMacroblockVariance(const uint8_t* p, int stride) {
    int32_t s = 0, q = 0;
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < 16; ++k) {
            int32_t v = p[r * stride + k];
            s += v;
            q += v * v;
        }
    }
    // Rounding down keeps m * m at or below q, so the result is never negative. It also shows in
    // small values: 255 pixels of 100 and one of 101 give m = 1600 and a result of 201, where
    // exact division would give about 1.
    int32_t m = s >> 4;
    return q - m * m;
}

// Squared differences of adjacent lines, 15 pairs. Lines alternating between 0 and 10 give 240 *
// 100 = 24000 here but 0 in statFieldLineEnergy, the pattern that sets the field flag.
int32_t statFrameLineEnergy(const uint8_t* p, int stride) {
    int32_t e = 0;
    for (int r = 0; r < 15; ++r) {
        for (int k = 0; k < 16; ++k) {
            int32_t d = p[r * stride + k] - p[(r + 1) * stride + k];
            e += d * d;
        }
    }
    return e;
}

// Compares lines two apart, which belong to the same field, so only 14 pairs fit in the block. The
// sum is not scaled up to match the 15 pairs of the frame version.
int32_t statFieldLineEnergy(const uint8_t* p, int stride) {
    int32_t e = 0;
    for (int r = 0; r < 14; ++r) {
        for (int k = 0; k < 16; ++k) {
            int32_t d = p[r * stride + k] - p[(r + 2) * stride + k];
            e += d * d;
        }
    }
    return e;
}

int32_t statSadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t s = 0;
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < 16; ++k) s += std::abs(cur[r * stride + k] - ref[r * stride + k]);
    }
    return s;
}

// Reads every second line, eight in all; the caller picks the field by starting cur and ref on its
// first line.
int32_t statSadField(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t s = 0;
    for (int r = 0; r < 16; r += 2) {
        for (int k = 0; k < 16; ++k) s += std::abs(cur[r * stride + k] - ref[r * stride + k]);
    }
    return s;
}

// Works out how many tables a page holds from where finishMbStatistics put the end marker. The
// nearer position must be tested first, because a page with one table has no defined content at 2
// * n. No marker at either place means a full page of four.
int activityPageTables(const int32_t* words, int n) {
    if (words[n] == kActivityEndMarker) return 1;
    if (words[2 * n] == kActivityEndMarker) return 2;
    return 4;
}

void intraActivityBlocks(const Image* picture, uint32_t* words, int first, int blocks) {
    const int w = picture->width, across = picture->width / 16;
    const uint8_t* y = imageBytes(picture);
    // The bound kernels: the same sums as the stat* loops.
    const KernelSet& k = kernels();
    for (int i = first; i < first + blocks; ++i) {
        const int row = i / across, col = i % across;
        const uint8_t* p = y + static_cast<size_t>(16 * row) * w + 16 * col;
        uint32_t value = static_cast<uint32_t>(k.macroblockVariance(p, w));
        int flag = 0;
        // The line energies are computed only when field coding is open. On a tie the flag stays
        // 0, so a flat block counts as frame.
        if (!g_stat.frameOnly) flag = k.frameLineEnergy(p, w) > k.fieldLineEnergy(p, w) ? 1 : 0;
        words[i] = packActivityWord(value, activityClass(value), flag);
    }
}

void computeIntraActivity(const Image* picture, uint32_t* words) {
    intraActivityBlocks(picture, words, 0, (picture->width / 16) * (picture->height / 16));
}

void computeInterErrors(const Image* picture, const Image* referenceLuma, const Image* halfPelPlanes,
                        const Vector* field, uint32_t* words) {
    interErrorBlocks(picture, referenceLuma, halfPelPlanes, field, words, 0,
                     (picture->width / 16) * (picture->height / 16));
}

void interErrorBlocks(const Image* picture, const Image* referenceLuma, const Image* halfPelPlanes,
                      const Vector* field, uint32_t* words, int first, int blocks) {
    const int across = picture->width / 16;
    const int perBlock = fieldPerBlock(field);
    const Vector* vec = field + 1;
    // Measuring again needs mode 2, a reference picture and bit 0x40 of the quality flags clear;
    // otherwise the search's costs are used.
    const bool recompute = g_stat.errorMode == 2 && (g_stat.lowQuality & 0x40u) == 0 &&
                           referenceLuma != nullptr;
    ErrorContext c{imageBytes(picture), referenceLuma ? imageBytes(referenceLuma) : nullptr,
                   halfPelPlanes ? imageBytes(halfPelPlanes) : nullptr, 0, picture->width,
                   picture->height};
    // The planes are stacked vertically, so the height ratio counts them: a set 2400 lines high
    // for a 480-line picture has 5, while 1440 lines give 3 and leave out the two field planes.
    if (halfPelPlanes && picture->height > 0) c.planeCount = halfPelPlanes->height / picture->height;
    // Field choice needs five vectors per block: the frame vector at 0 and four field vectors
    // after it.
    const bool fields = g_stat.errorMode == 2 && g_stat.fieldAnalysis == 1 && perBlock >= 5;
    for (int i = first; i < first + blocks; ++i) {
        const Vector* v = vec + static_cast<size_t>(i) * perBlock;
        uint32_t value = costOf(v[0]);
        if (g_stat.errorMode == 2) {
            // 0 frame, 1 same parity, 2 opposite parity.
            int choice = 0;
            uint32_t frame = costOf(v[0]);
            if (fields) {
                // The two field costs are averaged, in 64 bits so that the sum cannot wrap.
                uint32_t same = static_cast<uint32_t>((uint64_t{costOf(v[1])} + costOf(v[4])) >> 1);
                uint32_t opposite = static_cast<uint32_t>((uint64_t{costOf(v[2])} + costOf(v[3])) >> 1);
                value = frame;
                if (same < frame) { choice = 1; value = same; }
                // Strict comparisons settle ties in favour of frame, then same parity. With frame
                // 900, same (400 + 500) / 2 = 450 and opposite (300 + 700) / 2 = 500, choice 1
                // wins with 450.
                if (opposite < frame && opposite < same) { choice = 2; value = opposite; }
            }
            if (recompute) {
                const int bx = 16 * (i % across), by = 16 * (i / across);
                int64_t e;
                if (choice == 0) {
                    e = frameError(c, bx, by, v[0]);
                } else {
                    // Same parity: top from top (v[1]), bottom from bottom (v[4]);
                    // opposite: top from bottom (v[2]), bottom from top (v[3]).
                    int64_t top = choice == 1 ? fieldError(c, bx, by, 0, 0, v[1]) : fieldError(c, bx, by, 0, 1, v[2]);
                    int64_t bottom = choice == 1 ? fieldError(c, bx, by, 1, 1, v[4]) : fieldError(c, bx, by, 1, 0, v[3]);
                    // Both fields must lie inside the picture; if one does not, the averaged
                    // search cost is kept for the whole block.
                    e = (top < 0 || bottom < 0) ? -1 : (top + bottom) >> 1;
                }
                // A vector that leaves the picture keeps the search's cost.
                if (e >= 0) value = static_cast<uint32_t>(e);
            }
        }
        // The class is taken from the final value, after any new measurement, so the two always
        // agree within a word.
        words[i] = packActivityWord(value, errorClass(value), 0);
    }
}

void copyMeErrors(const Vector* bidirField, uint32_t* words) {
    copyMeErrorBlocks(bidirField, words, 0, fieldBlocks(bidirField));
}

// Copies the cost of each block's first vector in every error mode, without measuring again. The
// spacing comes from setStatVectorStride, not from the field's header: at stride 5, block 3 reads
// vec[15].
void copyMeErrorBlocks(const Vector* bidirField, uint32_t* words, int first, int blocks) {
    const Vector* vec = bidirField + 1;
    for (int i = first; i < first + blocks; ++i) {
        uint32_t value = costOf(vec[static_cast<size_t>(i) * g_stat.bidirStride]);
        words[i] = packActivityWord(value, errorClass(value), 0);
    }
}

void computeMbStatisticsBlocks(const Image* picture, const Image* forwardRef, const Image* backwardRef,
                               const Image* forwardPlanes, const Image* backwardPlanes,
                               const Vector* forwardField, const Vector* backwardField,
                               const Vector* bidirField, const Vector* jointResult, Image* activity, int first,
                               int blocks) {
    // Table offsets use the macroblock count of the whole picture, not of the range, so separate
    // ranges land in their own places within the same tables.
    const int n = (picture->width / 16) * (picture->height / 16);
    uint32_t* words = static_cast<uint32_t*>(activity->data);
    intraActivityBlocks(picture, words, first, blocks);
    // Error tables are packed in order without gaps: with only a backward field, its errors go
    // into the second table, where forward errors would otherwise be.
    int tables = 1;
    if (forwardField != nullptr) {
        interErrorBlocks(picture, forwardRef, forwardPlanes, forwardField, words + static_cast<size_t>(n) * tables,
                         first, blocks);
        ++tables;
    }
    if (backwardField != nullptr) {
        interErrorBlocks(picture, backwardRef, backwardPlanes, backwardField,
                         words + static_cast<size_t>(n) * tables, first, blocks);
        ++tables;
    }
    // jointResult only acts as a switch here; the costs come from bidirField. Without both, the
    // fourth table is left untouched.
    if (tables == 3 && bidirField != nullptr && jointResult != nullptr)
        copyMeErrorBlocks(bidirField, words + 3 * static_cast<size_t>(n), first, blocks);
}

// Needs the same null or non-null fields as the range calls, since the table count is derived from
// them again.
void finishMbStatistics(const Image* picture, const Vector* forwardField, const Vector* backwardField,
                        Image* activity) {
    const int n = (picture->width / 16) * (picture->height / 16);
    uint32_t* words = static_cast<uint32_t*>(activity->data);
    const int tables = 1 + (forwardField != nullptr ? 1 : 0) + (backwardField != nullptr ? 1 : 0);
    // With both directions the height is 4 and no marker is written, which activityPageTables
    // reads as four tables.
    if (tables == 3) {
        activity->height = 4;
        return;
    }
    activity->height = tables;
    // The marker follows the last table, so the page needs one word beyond it. A 720x480 picture
    // has 1350 macroblocks; with a forward field only, the marker goes to word 2700 and the height
    // is 2.
    words[static_cast<size_t>(n) * tables] = static_cast<uint32_t>(kActivityEndMarker);
}

void computeMbStatistics(const Image* picture, const Image* forwardRef, const Image* backwardRef,
                         const Image* forwardPlanes, const Image* backwardPlanes,
                         const Vector* forwardField, const Vector* backwardField,
                         const Vector* bidirField, const Vector* jointResult, Image* activity) {
    const int n = (picture->width / 16) * (picture->height / 16);
    computeMbStatisticsBlocks(picture, forwardRef, backwardRef, forwardPlanes, backwardPlanes, forwardField,
                              backwardField, bidirField, jointResult, activity, 0, n);
    finishMbStatistics(picture, forwardField, backwardField, activity);
}
