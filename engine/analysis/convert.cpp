// Conversion of input pictures to coding resolution.
#include "analysis/convert.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/config.h"
#include "frame/log.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

namespace {

// A symmetric filter: t[0] the centre tap, t[k] the taps at +-k.
struct Taps {
    int t[5];
    int divisor;
};

// Tap set 1: 9-tap 2:1 decimator and 7-tap smoother.
constexpr Taps kDecimate9[kFilterClasses] = {
    {{31507, 20385, 1800, -5094, -77}, 65535}, {{31507, 20385, 1800, -5094, -77}, 65535},
    {{26488, 18965, 6633, -3191, -2883}, 65536}, {{22355, 18152, 8214, -25, -4576}, 65885},
    {{17800, 15609, 9254, 3493, -4180}, 66152}, {{14440, 13034, 9471, 6473, -3638}, 65120},
};
// Class 0 of the fixed smoother is a copy; the adaptive smoother takes class 1.
constexpr Taps kSmooth7[kFilterClasses] = {
    {{226, 21, -15, 9, 0}, 256},  {{226, 21, -15, 9, 0}, 256},   {{192, 52, -31, 11, 0}, 256},
    {{172, 68, -24, -2, 0}, 256}, {{138, 79, -7, -13, 0}, 256}, {{110, 73, 12, -12, 0}, 256},
};
// Tap set 2: 7-tap 2:1 decimator and 5-tap smoother.
constexpr Taps kDecimate7[kFilterClasses] = {
    {{124, 78, 8, -20, 0}, 256}, {{124, 78, 8, -20, 0}, 256}, {{100, 77, 23, -22, 0}, 256},
    {{80, 68, 37, -17, 0}, 256}, {{64, 57, 47, -8, 0}, 256},  {{52, 46, 50, 6, 0}, 256},
};
constexpr Taps kSmooth5[kFilterClasses] = {
    {{220, 50, -32, 0, 0}, 256}, {{220, 50, -32, 0, 0}, 256}, {{198, 57, -28, 0, 0}, 256},
    {{180, 62, -24, 0, 0}, 256}, {{168, 64, -20, 0, 0}, 256}, {{162, 63, -16, 0, 0}, 256},
};

// The smoothers' row path divides by 256 with a shift.
constexpr bool dividesBy256(const Taps* table) {
    for (int c = 0; c < kFilterClasses; ++c)
        if (table[c].divisor != 256) return false;
    return true;
}
static_assert(dividesBy256(kSmooth7) && dividesBy256(kSmooth5));

inline int clampClass(int c) { return c < 0 ? 0 : (c > 5 ? 5 : c); }

inline uint8_t clipByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The edge rule of one output: tap positions outside [lo, hi] read the
// nearer end of that range. The common rule is the whole line; the fixed
// set-2 decimators fold the first and last three outputs further inwards.
struct EdgeRange {
    int lo;
    int hi;
};
inline EdgeRange edgeRange(int i, int n, int length, bool fold) {
    EdgeRange e{0, length - 1};
    if (fold) {
        if (i < 3) e.lo = i;
        const int k = n - 1 - i;
        if (k < 3) e.hi = std::max(e.lo, length - 2 - k);
    }
    return e;
}

// One output of a filter along a line of samples step apart.
inline uint8_t filterAt(const uint8_t* s, ptrdiff_t step, int centre, int half, const Taps& tp, EdgeRange e) {
    int sum = tp.t[0] * s[centre * step];
    if (centre - half >= e.lo && centre + half <= e.hi) {
        for (int k = 1; k <= half; ++k) sum += tp.t[k] * (s[(centre - k) * step] + s[(centre + k) * step]);
    } else {
        for (int k = 1; k <= half; ++k) {
            const int a = std::clamp(centre - k, e.lo, e.hi);
            const int b = std::clamp(centre + k, e.lo, e.hi);
            sum += tp.t[k] * (s[a * step] + s[b * step]);
        }
    }
    return clipByte(sum / tp.divisor);  // truncation toward zero, then clipping
}

// Truncating division by a tap divisor, exact for every sum the filters
// form (|n| < 2^25): with M = ceil(2^42 / D), floor(n M / 2^42) exceeds
// n / D by less than 2^-17, below the 1 / D that separates a quotient from
// the next integer. The product stays below 2^59 (M <= 2^34 for D >= 256).
struct Divider {
    int64_t magic = 0;
    Divider() = default;
    explicit Divider(int d) : magic(((int64_t{1} << 42) + d - 1) / d) {}
    int operator()(int n) const {
        const int sign = n >> 31;  // 0 or -1
        const int64_t a = (n ^ sign) - sign;
        const int q = static_cast<int>((a * magic) >> 42);
        return (q ^ sign) - sign;
    }
};

// The classes' taps and dividers, looked up once per call.
struct ClassTaps {
    int t[kFilterClasses][5];
    Divider divide[kFilterClasses];
    explicit ClassTaps(const Taps* table) {
        for (int c = 0; c < kFilterClasses; ++c) {
            for (int k = 0; k < 5; ++k) t[c][k] = table[c].t[k];
            divide[c] = Divider(table[c].divisor);
        }
    }
};

// Bands of rows for the helper threads: every output reads only the source
// and the classes, so the bands are independent.
template <class Body>
void inBands(int rows, Body&& body) {
    vplat::parallelFor(rows, vplat::rangesFor(rows, 16), body);
}

// The direct sum of one output from its centre sample c (taps inside the line).
template <int Half>
inline uint8_t directSum(const uint8_t* c, const int* t, const Divider& divide) {
    int sum = t[0] * c[0];
    for (int k = 1; k <= Half; ++k) sum += t[k] * (c[-k] + c[k]);
    return clipByte(divide(sum));
}

// One output row of a vertical filter from its tap rows.
template <int Half, class ClassOf>
void columnRow(const uint8_t* mid, const uint8_t* const* above, const uint8_t* const* below, uint8_t* out,
               int columns, int i, const ClassTaps& taps, ClassOf classOf) {
    for (int x = 0; x < columns; ++x) {
        const int cls = clampClass(classOf(x, i));
        const int* t = taps.t[cls];
        int sum = t[0] * mid[x];
        for (int k = 1; k <= Half; ++k) sum += t[k] * (above[k][x] + below[k][x]);
        out[x] = clipByte(taps.divide[cls](sum));
    }
}

// Horizontal filtering: rows of src into rows of dst; outputs per row
// `outputs`, centre factor * i; class of output (x, row) from classOf.
// Outputs whose taps all lie inside the line take the direct sum; the few
// at the ends go through filterAt and its edge rule.
template <class ClassOf>
void filterRows(const Image* src, Image* dst, int outputs, int rows, int factor, const Taps* table, int half,
                bool fold, ClassOf classOf) {
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    const int length = src->width;
    // Interior: factor i - half >= 0, factor i + half <= length - 1, and
    // outside the folded ends.
    int lo = (half + factor - 1) / factor, hi = length - 1 - half >= 0 ? (length - 1 - half) / factor + 1 : 0;
    if (fold) {
        lo = std::max(lo, 3);
        hi = std::min(hi, outputs - 3);
    }
    hi = std::min(hi, outputs);
    if (hi < lo) hi = lo;
    const ClassTaps taps(table);
    inBands(rows, [&](int firstRow, int endRow) {
        for (int r = firstRow; r < endRow; ++r) {
            const uint8_t* line = s + static_cast<ptrdiff_t>(r) * length;
            uint8_t* out = d + static_cast<ptrdiff_t>(r) * dst->width;
            for (int i = 0; i < outputs; ++i) {
                if (i == lo) {
                    for (; i < hi; ++i) {
                        const int cls = clampClass(classOf(i, r));
                        const uint8_t* c = line + factor * i;
                        out[i] = half == 4   ? directSum<4>(c, taps.t[cls], taps.divide[cls])
                                 : half == 3 ? directSum<3>(c, taps.t[cls], taps.divide[cls])
                                             : directSum<2>(c, taps.t[cls], taps.divide[cls]);
                    }
                    if (i >= outputs) break;
                }
                out[i] = filterAt(line, 1, factor * i, half, table[clampClass(classOf(i, r))],
                                  edgeRange(i, outputs, length, fold));
            }
        }
    });
}

// Vertical filtering: columns of src into columns of dst, row by row. Along
// a column the edge rule only changes which rows the taps read, so each
// output row reads its tap rows (clamped into the edge range) straight.
template <class ClassOf>
void filterColumns(const Image* src, Image* dst, int columns, int outputs, int factor, const Taps* table, int half,
                   bool fold, ClassOf classOf) {
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    const ClassTaps taps(table);
    inBands(outputs, [&](int firstOutput, int endOutput) {
        for (int i = firstOutput; i < endOutput; ++i) {
            const EdgeRange e = edgeRange(i, outputs, src->height, fold);
            const int centre = factor * i;
            const uint8_t* above[5];
            const uint8_t* below[5];
            for (int k = 0; k <= half; ++k) {
                above[k] = s + static_cast<ptrdiff_t>(std::clamp(centre - k, e.lo, e.hi)) * src->width;
                below[k] = s + static_cast<ptrdiff_t>(std::clamp(centre + k, e.lo, e.hi)) * src->width;
            }
            // The centre sample itself is read unclamped, as filterAt reads it.
            const uint8_t* mid = s + static_cast<ptrdiff_t>(centre) * src->width;
            uint8_t* out = d + static_cast<ptrdiff_t>(i) * dst->width;
            if (half == 4)
                columnRow<4>(mid, above, below, out, columns, i, taps, classOf);
            else if (half == 3)
                columnRow<3>(mid, above, below, out, columns, i, taps, classOf);
            else
                columnRow<2>(mid, above, below, out, columns, i, taps, classOf);
        }
    });
}

void copyPlane(const Image* src, Image* dst) {
    const int w = std::min(src->width, dst->width);
    const int h = std::min(src->height, dst->height);
    for (int r = 0; r < h; ++r)
        std::memcpy(imageBytes(dst) + static_cast<ptrdiff_t>(r) * dst->width,
                    imageBytes(src) + static_cast<ptrdiff_t>(r) * src->width, static_cast<size_t>(w));
}

// Fixed kernels.
void decimateH(const Image* src, Image* dst, int cls, const Taps* table, int half, bool fold) {
    const int n = std::min(dst->width, src->width / 2);
    const int rows = std::min(src->height, dst->height);
    filterRows(src, dst, n, rows, 2, table, half, fold, [cls](int, int) { return cls; });
}
void decimateV(const Image* src, Image* dst, int cls, const Taps* table, int half, bool fold) {
    const int n = std::min(dst->height, src->height / 2);
    const int cols = std::min(src->width, dst->width);
    filterColumns(src, dst, cols, n, 2, table, half, fold, [cls](int, int) { return cls; });
}

// Adaptive decimators: the destination covers the mask scaled by (fx, fy)
// and each output takes the class of mask (x / fx, y / fy).
void adaptiveDecimate(const Image* src, Image* dst, const Image* mask, bool horizontal, int fx, int fy,
                      const Taps* table, int half) {
    const uint8_t* m = imageBytes(mask);
    const int mw = mask->width;
    int cols = mask->width * fx;
    int rows = mask->height * fy;
    cols = std::min(cols, dst->width);
    rows = std::min(rows, dst->height);
    // fx and fy are 1, 2 or 4.
    const int sx = fx == 4 ? 2 : fx - 1, sy = fy == 4 ? 2 : fy - 1;
    auto classOf = [m, mw, sx, sy](int x, int y) { return m[(y >> sy) * mw + (x >> sx)]; };
    if (horizontal) {
        filterRows(src, dst, std::min(cols, src->width / 2), std::min(rows, src->height), 2, table, half, false,
                   classOf);
    } else {
        filterColumns(src, dst, std::min(cols, src->width), std::min(rows, src->height / 2), 2, table, half, false,
                      classOf);
    }
}

// The class of every output of a same-size smoother: one class, or the
// class of mask cell (x / fx, y / fy) with class 0 taking the class 1 taps.
struct ClassMap {
    const uint8_t* mask;  // null for one class
    int stride;
    int fx, fy;
    int fixed;
    int at(int x, int y) const {
        if (mask == nullptr) return clampClass(fixed);
        const int k = mask[static_cast<ptrdiff_t>(y / fy) * stride + x / fx];
        return clampClass(k == 0 ? 1 : k);
    }
};

// Outputs [first, end) of a row that share one class (cls >= 0), or whose
// classes change within a few outputs (cls < 0: taps laid out per output).
struct SmoothPiece {
    int first;
    int end;
    int cls;
};

// The first cell j' in [j, end) whose byte differs from the one before it
// (j >= 1), or end; eight bytes a step.
int nextChange(const uint8_t* row, int j, int end) {
    for (; j + 8 <= end; j += 8) {
        uint64_t here, before;
        std::memcpy(&here, row + j, 8);
        std::memcpy(&before, row + j - 1, 8);
        if (const uint64_t diff = here ^ before; diff != 0) {
            // The lowest differing byte in memory order.
            if constexpr (std::endian::native == std::endian::little)
                return j + std::countr_zero(diff) / 8;
            else
                return j + std::countl_zero(diff) / 8;
        }
    }
    for (; j < end; ++j)
        if (row[j] != row[j - 1]) return j;
    return end;
}

// Rows y0 .. y1 - 1 of a same-size smoother (divisor 256). Each row of
// classes (each fy rows; once for one class) is cut into pieces: a run of
// one class at least kLongRun outputs long goes through the smoothRun
// kernel with its taps, the short runs between such runs through smoothRow
// with the taps laid out per output. A negative sum gives 0 after clipping
// however its quotient is rounded, so the kernels' floor serves for
// filterAt's truncation. Tap positions outside the plane read its nearest
// edge sample, as filterAt does: vertically the tap rows clamp,
// horizontally the line is read from a copy with its end samples repeated.
// Returns false when the working rows cannot be made.
bool smoothRows(const Image* src, Image* dst, int outW, int outH, bool horizontal, const Taps* table, int half,
                const ClassMap& map, int y0, int y1) {
    constexpr int kLongRun = 64;
    if (y1 > outH) y1 = outH;
    if (y0 >= y1 || outW <= 0) return true;
    const int cells = map.mask == nullptr ? 1 : (outW + map.fx - 1) / map.fx;
    const int sw = src->width, sh = src->height;
    // Horizontally each line is copied between three copies of its first
    // and three of its last sample, so that every output reads its taps
    // from the copy as filterAt reads them clamped to the line.
    const size_t padded = horizontal ? static_cast<size_t>(sw) + 6 : 0;
    void* work = std::malloc(sizeof(int16_t) * 4 * static_cast<size_t>(outW) +
                             sizeof(SmoothPiece) * (static_cast<size_t>(cells) + 1) + padded);
    if (work == nullptr) return false;
    SmoothPiece* pieces = static_cast<SmoothPiece*>(work);
    int16_t* tapRows = reinterpret_cast<int16_t*>(pieces + cells + 1);
    int16_t* tap[4] = {tapRows, tapRows + outW, tapRows + 2 * outW, tapRows + 3 * outW};
    uint8_t* pad = reinterpret_cast<uint8_t*>(tapRows + 4 * static_cast<size_t>(outW));
    int pieceCount = 0;
    int16_t classTaps[kFilterClasses][4];
    for (int c = 0; c < kFilterClasses; ++c)
        for (int k = 0; k < 4; ++k) classTaps[c][k] = static_cast<int16_t>(k <= half ? table[c].t[k] : 0);
    // The class of each mask byte, as ClassMap::at finds it.
    static constexpr auto maskClass = [] {
        std::array<uint8_t, 256> c{};
        for (int v = 0; v < 256; ++v) c[v] = static_cast<uint8_t>(v == 0 ? 1 : (v > 5 ? 5 : v));
        return c;
    }();
    const KernelSet& kernel = kernels();
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    // The taps of outputs [first, end) from the mask row's cells; whole
    // cells of 2 or 4 outputs take one store per tap row.
    uint64_t repeated[kFilterClasses][4];
    for (int c = 0; c < kFilterClasses; ++c)
        for (int k = 0; k < 4; ++k) {
            const int16_t four[4] = {classTaps[c][k], classTaps[c][k], classTaps[c][k], classTaps[c][k]};
            std::memcpy(&repeated[c][k], four, 8);
        }
    auto layTaps = [&](const uint8_t* row, int first, int end) {
        const int fx = map.fx;
        auto one = [&](int at) {
            const int16_t* t = classTaps[maskClass[row[at / fx]]];
            for (int k = 0; k < 4; ++k) tap[k][at] = t[k];
        };
        int x = first;
        for (; x < end && x % fx != 0; ++x) one(x);
        if (fx == 4) {
            for (; x + 4 <= end; x += 4) {
                const int c = maskClass[row[x >> 2]];
                for (int k = 0; k < 4; ++k) std::memcpy(tap[k] + x, &repeated[c][k], 8);
            }
        } else if (fx == 2) {
            for (; x + 2 <= end; x += 2) {
                const int c = maskClass[row[x >> 1]];
                for (int k = 0; k < 4; ++k) std::memcpy(tap[k] + x, &repeated[c][k], 4);
            }
        }
        for (; x < end; ++x) one(x);
    };
    // A run of one class into the pieces: long runs stand alone, short ones
    // join the per-output piece before them.
    auto addRun = [&](int first, int end, int cls) {
        if (end - first >= kLongRun) {
            pieces[pieceCount++] = SmoothPiece{first, end, cls};
            return;
        }
        if (pieceCount > 0 && pieces[pieceCount - 1].cls < 0)
            pieces[pieceCount - 1].end = end;
        else
            pieces[pieceCount++] = SmoothPiece{first, end, -1};
    };
    // The cells [0, cells) of a mask row cover the outputs.
    const uint8_t* piecesRow = nullptr;  // the mask row the pieces were cut from
    for (int y = y0; y < y1; ++y) {
        if (y == y0 || (map.mask != nullptr && y % map.fy == 0)) {
            const uint8_t* row =
                map.mask == nullptr ? nullptr : map.mask + static_cast<ptrdiff_t>(y / map.fy) * map.stride;
            // A mask row equal to the last one over its cells gives the same
            // pieces and tap rows.
            const bool same =
                piecesRow != nullptr && std::memcmp(row, piecesRow, static_cast<size_t>(cells)) == 0;
            if (!same) {
                pieceCount = 0;
                if (map.mask == nullptr) {
                    pieces[pieceCount++] = SmoothPiece{0, outW, map.at(0, y)};
                } else {
                    piecesRow = row;
                    // Runs end where a cell's class differs from the run's;
                    // only cells whose byte changes can start one.
                    int runFirst = 0, runClass = maskClass[row[0]];
                    for (int j = nextChange(row, 1, cells); j < cells; j = nextChange(row, j + 1, cells)) {
                        const int cls = maskClass[row[j]];
                        if (cls == runClass) continue;
                        addRun(runFirst, j * map.fx, runClass);
                        runFirst = j * map.fx;
                        runClass = cls;
                    }
                    addRun(runFirst, outW, runClass);
                    for (int p = 0; p < pieceCount; ++p)
                        if (pieces[p].cls < 0) layTaps(row, pieces[p].first, pieces[p].end);
                }
            }
        }
        uint8_t* out = d + static_cast<ptrdiff_t>(y) * dst->width;
        const uint8_t* line = s + static_cast<ptrdiff_t>(y) * sw;
        if (horizontal) {
            std::memset(pad, line[0], 3);
            std::memcpy(pad + 3, line, static_cast<size_t>(sw));
            std::memset(pad + 3 + sw, line[sw - 1], 3);
            line = pad + 3;
        }
        // Vertically the rows that follow with the same pieces go with it,
        // four or two at once: the rows 3 above the first to 3 below the
        // last, clamped, serve them all (tap rows past half read other rows
        // than one row alone would, but their taps are 0).
        int group = 1;
        if (!horizontal && y + 3 < y1) {
            // Rows in later mask rows keep the pieces when those rows equal this one.
            group = 4;
            if (map.mask != nullptr)
                for (int m = y / map.fy + 1; m <= (y + 3) / map.fy; ++m)
                    if (std::memcmp(map.mask + static_cast<ptrdiff_t>(m) * map.stride,
                                    map.mask + static_cast<ptrdiff_t>(y / map.fy) * map.stride,
                                    static_cast<size_t>(cells)) != 0) {
                        group = 1;
                        break;
                    }
        }
        if (group == 1 && !horizontal && y + 1 < y1 && (map.mask == nullptr || (y + 1) % map.fy != 0)) group = 2;
        if (group > 1) {
            const uint8_t* rows[10];
            for (int j = 0; j < group + 6; ++j)
                rows[j] = s + static_cast<ptrdiff_t>(std::clamp(y - 3 + j, 0, sh - 1)) * sw;
            uint8_t* outs[4];
            for (int r = 0; r < group; ++r) outs[r] = out + static_cast<ptrdiff_t>(r) * dst->width;
            for (int p = 0; p < pieceCount; ++p) {
                const SmoothPiece& piece = pieces[p];
                const int x = piece.first;
                if (piece.cls >= 0) {
                    const uint8_t* lines[10];
                    for (int j = 0; j < group + 6; ++j) lines[j] = rows[j] + x;
                    if (group == 4) {
                        uint8_t* at[4] = {outs[0] + x, outs[1] + x, outs[2] + x, outs[3] + x};
                        kernel.smoothRunQuad(lines, classTaps[piece.cls], at, piece.end - x);
                    } else {
                        kernel.smoothRunPair(lines, classTaps[piece.cls], outs[0] + x, outs[1] + x, piece.end - x);
                    }
                } else {
                    const int16_t* taps[4] = {tap[0] + x, tap[1] + x, tap[2] + x, tap[3] + x};
                    for (int r = 0; r < group; ++r) {
                        const uint8_t* lines[7] = {rows[3 + r] + x, rows[2 + r] + x, rows[4 + r] + x, rows[1 + r] + x,
                                                   rows[5 + r] + x, rows[r] + x,     rows[6 + r] + x};
                        kernel.smoothRow(lines, taps, outs[r] + x, piece.end - x);
                    }
                }
            }
            y += group - 1;
            continue;
        }
        // The row's seven tap lines (the centre, then the pairs k away; without
        // a third pair the zero taps read the second pair's samples), made for
        // the first piece that needs them: runs along a line read the line alone.
        const uint8_t* at[7];
        bool atMade = false;
        for (int p = 0; p < pieceCount; ++p) {
            const SmoothPiece& piece = pieces[p];
            const int x = piece.first;
            if (piece.cls >= 0 && horizontal && half == 3) {
                kernel.smoothRunLine(line + x, classTaps[piece.cls], out + x, piece.end - x);
                continue;
            }
            if (!atMade) {
                at[0] = line;
                for (int k = 1; k <= 3; ++k) {
                    const int kk = std::min(k, half);
                    if (horizontal) {
                        at[2 * k - 1] = line - kk;
                        at[2 * k] = line + kk;
                    } else {
                        at[2 * k - 1] = s + static_cast<ptrdiff_t>(std::max(y - kk, 0)) * sw;
                        at[2 * k] = s + static_cast<ptrdiff_t>(std::min(y + kk, sh - 1)) * sw;
                    }
                }
                atMade = true;
            }
            const uint8_t* lines[7];
            for (int j = 0; j < 7; ++j) lines[j] = at[j] + x;
            if (piece.cls >= 0) {
                kernel.smoothRun(lines, classTaps[piece.cls], out + x, piece.end - x);
            } else {
                const int16_t* taps[4] = {tap[0] + x, tap[1] + x, tap[2] + x, tap[3] + x};
                kernel.smoothRow(lines, taps, out + x, piece.end - x);
            }
        }
    }
    std::free(work);
    return true;
}

// A whole same-size smoothing in bands of output rows on the helper threads.
// Every output reads only the source and the classes, so the bands are
// independent and the result is the one of a single pass. False when tap
// rows could not be made.
bool smoothPlane(const Image* src, Image* dst, int outW, int outH, bool horizontal, const Taps* table, int half,
                 const ClassMap& map) {
    const int workers = vplat::rangesFor(outH, 16);
    std::atomic<bool> failed{false};
    vplat::parallelFor(outH, workers, [&](int y0, int y1) {
        if (!smoothRows(src, dst, outW, outH, horizontal, table, half, map, y0, y1)) failed.store(true);
    });
    return !failed.load();
}

// Fixed smoothers: one class everywhere (the tap-row path, or the plain one
// when its tap rows cannot be made).
void smoothH(const Image* src, Image* dst, int cls, const Taps* table, int half, bool copyClass0) {
    if (copyClass0 && cls == 0) return copyPlane(src, dst);
    const int n = std::min(dst->width, src->width);
    const int rows = std::min(src->height, dst->height);
    if (!smoothPlane(src, dst, n, rows, true, table, half, ClassMap{nullptr, 0, 1, 1, cls}))
        filterRows(src, dst, n, rows, 1, table, half, false, [cls](int, int) { return cls; });
}
void smoothV(const Image* src, Image* dst, int cls, const Taps* table, int half, bool copyClass0) {
    if (copyClass0 && cls == 0) return copyPlane(src, dst);
    const int n = std::min(dst->height, src->height);
    const int cols = std::min(src->width, dst->width);
    if (!smoothPlane(src, dst, cols, n, false, table, half, ClassMap{nullptr, 0, 1, 1, cls}))
        filterColumns(src, dst, cols, n, 1, table, half, false, [cls](int, int) { return cls; });
}

int adaptiveSmooth(const Image* src, Image* dst, const Image* mask, int horizontal, const Taps* table, int half) {
    const EngineConfig* cfg = liveConfig();
    if (!horizontal && (cfg == nullptr || cfg->progressive_sequence == 0)) {
        copyPlane(src, dst);
        return 0;
    }
    if (mask->width <= 0 || mask->height <= 0 || src->width % mask->width != 0 ||
        src->height % mask->height != 0)
        return -11;
    const ClassMap map{imageBytes(mask), mask->width, src->width / mask->width, src->height / mask->height, 0};
    const int outW = std::min(src->width, dst->width), outH = std::min(src->height, dst->height);
    return smoothPlane(src, dst, outW, outH, horizontal != 0, table, half, map) ? 0 : -11;
}

// Module state: the conversion temporaries, a set for each chroma plane so
// that the three planes convert side by side.
struct ConvertState {
    Image* luma1 = nullptr;
    Image* luma2 = nullptr;
    Image* chroma1[2] = {};
    Image* chroma2[2] = {};
    Image* chroma3[2] = {};
};
ConvertState g_convert;

bool tapSet1() {
    const EngineConfig* cfg = liveConfig();
    return cfg == nullptr || cfg->low_quality == 0;
}
bool progressive() {
    const EngineConfig* cfg = liveConfig();
    return cfg != nullptr && cfg->progressive_sequence != 0;
}
bool sameSize(const Image* im, int w, int h) { return im != nullptr && im->width == w && im->height == h; }

void pickField(const Image* src, Image* dst, int grabMode) {
    if (grabMode == 3)
        extractBottomField(src, dst);
    else
        extractTopField(src, dst);
}
bool fieldGrab(int grabMode) { return grabMode == 2 || grabMode == 3; }

}  // namespace

void decimateH9(const Image* src, Image* dst, int cls) { decimateH(src, dst, clampClass(cls), kDecimate9, 4, false); }
void decimateV9(const Image* src, Image* dst, int cls) { decimateV(src, dst, clampClass(cls), kDecimate9, 4, false); }
void smoothH7(const Image* src, Image* dst, int cls) { smoothH(src, dst, clampClass(cls), kSmooth7, 3, true); }
void smoothV7(const Image* src, Image* dst, int cls) { smoothV(src, dst, clampClass(cls), kSmooth7, 3, true); }
void decimateH7(const Image* src, Image* dst, int cls) { decimateH(src, dst, clampClass(cls), kDecimate7, 3, true); }
void decimateV7(const Image* src, Image* dst, int cls) { decimateV(src, dst, clampClass(cls), kDecimate7, 3, true); }
void smoothH5(const Image* src, Image* dst, int cls) { smoothH(src, dst, clampClass(cls), kSmooth5, 2, false); }
void smoothV5(const Image* src, Image* dst, int cls) { smoothV(src, dst, clampClass(cls), kSmooth5, 2, false); }

void decimateChroma420(const Image* src, Image* dst) { kernels().decimate1771Vertical(src, dst); }

void adaptiveDecimateH9Chroma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, true, 1, 1, kDecimate9, 4);
}
void adaptiveDecimateV9Chroma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, false, 2, 1, kDecimate9, 4);
}
void adaptiveDecimateH7Chroma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, true, 1, 1, kDecimate7, 3);
}
void adaptiveDecimateV7Chroma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, false, 2, 1, kDecimate7, 3);
}
void adaptiveDecimateH9Luma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, true, 2, 2, kDecimate9, 4);
}
void adaptiveDecimateH7Luma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, true, 2, 2, kDecimate7, 3);
}
void adaptiveDecimateV7Luma(const Image* src, Image* dst, const Image* mask) {
    adaptiveDecimate(src, dst, mask, false, 4, 2, kDecimate7, 3);
}
int adaptiveSmooth7(const Image* src, Image* dst, const Image* mask, int horizontal) {
    return adaptiveSmooth(src, dst, mask, horizontal, kSmooth7, 3);
}
int adaptiveSmooth5(const Image* src, Image* dst, const Image* mask, int horizontal) {
    return adaptiveSmooth(src, dst, mask, horizontal, kSmooth5, 2);
}

void extractTopField(const Image* src, Image* dst) {
    const int w = std::min(src->width, dst->width);
    const int h = std::min(dst->height, src->height / 2);
    for (int y = 0; y < h; ++y)
        std::memcpy(imageBytes(dst) + static_cast<ptrdiff_t>(y) * dst->width,
                    imageBytes(src) + static_cast<ptrdiff_t>(2 * y) * src->width, static_cast<size_t>(w));
}
void extractBottomField(const Image* src, Image* dst) {
    const int w = std::min(src->width, dst->width);
    const int h = std::min(dst->height, src->height / 2);
    for (int y = 0; y < h; ++y)
        std::memcpy(imageBytes(dst) + static_cast<ptrdiff_t>(y) * dst->width,
                    imageBytes(src) + static_cast<ptrdiff_t>(2 * y + 1) * src->width, static_cast<size_t>(w));
}
void subsample2Horizontal(const Image* src, Image* dst) {
    const int w = std::min(dst->width, src->width / 2);
    const int h = std::min(dst->height, src->height);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = imageBytes(src) + static_cast<ptrdiff_t>(y) * src->width;
        uint8_t* d = imageBytes(dst) + static_cast<ptrdiff_t>(y) * dst->width;
        for (int x = 0; x < w; ++x) d[x] = s[2 * x];
    }
}

int startAdaptSerial() {
    freeAdaptSerial();
    const EngineConfig* cfg = liveConfig();
    const int w = cfg ? cfg->picture_width : 0;
    const int h = cfg ? cfg->picture_height : 0;
    const int ds = cfg ? cfg->downsampling : 1;
    bool ok = w > 0 && h > 0;
    if (ok) {
        if (ds == 2) {
            g_convert.luma1 = screateimage(h, 2 * w, 1);
            g_convert.luma2 = screateimage(h, 2 * w, 1);
            ok = g_convert.luma1 && g_convert.luma2;
            for (int c = 0; c < 2; ++c) {
                g_convert.chroma1[c] = screateimage(h, w, 1);
                g_convert.chroma2[c] = screateimage(h, w, 1);
                g_convert.chroma3[c] = screateimage(h / 2, w, 1);
                ok = ok && g_convert.chroma1[c] && g_convert.chroma2[c] && g_convert.chroma3[c];
            }
        } else {
            g_convert.luma1 = screateimage(h, w, 1);
            ok = g_convert.luma1 != nullptr;
            for (int c = 0; c < 2; ++c) {
                g_convert.chroma1[c] = screateimage(h / 2, w / 2, 1);
                g_convert.chroma2[c] = screateimage(h / 2, w / 2, 1);
                ok = ok && g_convert.chroma1[c] && g_convert.chroma2[c];
            }
        }
    }
    if (!ok) {
        freeAdaptSerial();
        errorMessage("startAdaptSerial", "Could not allocate memory for temporary images.");
        return -7;
    }
    return 0;
}

void freeAdaptSerial() {
    for (Image** im : {&g_convert.luma1, &g_convert.luma2, &g_convert.chroma1[0], &g_convert.chroma2[0],
                       &g_convert.chroma3[0], &g_convert.chroma1[1], &g_convert.chroma2[1], &g_convert.chroma3[1]}) {
        sfreeimage(*im);
        *im = nullptr;
    }
}

void startNoFilterLuma(ConversionJob* job) {
    job->status = 0;
    if (job->ratio != 2) {
        copyPlane(job->source, job->destination);
        return;
    }
    if (!fieldGrab(job->grab_mode)) {
        errorMessage("startNoFilterLuma", "film grab mode not supported at low quality");
        job->status = -2;
        return;
    }
    pickField(job->source, job->temporary2, job->grab_mode);
    subsample2Horizontal(job->temporary2, job->destination);
}

void convertLumaFixed(ConversionJob* job) {
    job->status = 0;
    const bool set1 = tapSet1();
    const int s = job->strength;
    if (job->ratio != 2) {
        if (progressive())
            (set1 ? smoothV7 : smoothV5)(job->source, job->temporary1, s);
        else
            copyPlane(job->source, job->temporary1);
        (set1 ? smoothH7 : smoothH5)(job->temporary1, job->destination, s);
    } else if (fieldGrab(job->grab_mode)) {
        pickField(job->source, job->temporary2, job->grab_mode);
        (set1 ? smoothV7 : smoothV5)(job->temporary2, job->temporary1, s);
        (set1 ? decimateH9 : decimateH7)(job->temporary1, job->destination, s);
    } else {
        (set1 ? decimateV9 : decimateV7)(job->source, job->temporary1, s);
        (set1 ? decimateH9 : decimateH7)(job->temporary1, job->destination, s);
    }
}

void convertLumaAdaptive(ConversionJob* job) {
    job->status = 0;
    const bool set1 = tapSet1();
    auto smooth = set1 ? adaptiveSmooth7 : adaptiveSmooth5;
    if (job->ratio != 2) {
        if (smooth(job->source, job->temporary1, job->mask, 0) != 0 ||
            smooth(job->temporary1, job->destination, job->mask, 1) != 0)
            job->status = -11;
    } else if (fieldGrab(job->grab_mode)) {
        pickField(job->source, job->temporary2, job->grab_mode);
        if (smooth(job->temporary2, job->temporary1, job->mask, 0) != 0) {
            job->status = -11;
            return;
        }
        (set1 ? adaptiveDecimateH9Luma : adaptiveDecimateH7Luma)(job->temporary1, job->destination, job->mask);
    } else {
        adaptiveDecimateV7Luma(job->source, job->temporary1, job->mask);
        (set1 ? adaptiveDecimateH9Luma : adaptiveDecimateH7Luma)(job->temporary1, job->destination, job->mask);
    }
}

void convertChromaNoFilter(ConversionJob* job) {
    job->status = 0;
    if (fieldGrab(job->grab_mode))
        pickField(job->source, job->temporary2, job->grab_mode);
    else
        decimateChroma420(job->source, job->temporary2);
    if (job->ratio != 2) {
        copyPlane(job->temporary2, job->destination);
    } else {
        extractTopField(job->temporary2, job->temporary3);
        subsample2Horizontal(job->temporary3, job->destination);
    }
}

void convertChromaFixed(ConversionJob* job) {
    job->status = 0;
    const bool set1 = tapSet1();
    const int s = job->strength;
    if (fieldGrab(job->grab_mode)) {
        pickField(job->source, job->temporary2, job->grab_mode);
        (set1 ? smoothV7 : smoothV5)(job->temporary2, job->temporary1, s);
    } else {
        decimateChroma420(job->source, job->temporary1);
    }
    if (job->ratio != 2) {
        (set1 ? smoothH7 : smoothH5)(job->temporary1, job->destination, s);
    } else {
        (set1 ? decimateV9 : decimateV7)(job->temporary1, job->temporary3, s);
        (set1 ? decimateH9 : decimateH7)(job->temporary3, job->destination, s);
    }
}

void convertChromaAdaptive(ConversionJob* job) {
    job->status = 0;
    const bool set1 = tapSet1();
    auto smooth = set1 ? adaptiveSmooth7 : adaptiveSmooth5;
    if (fieldGrab(job->grab_mode)) {
        pickField(job->source, job->temporary2, job->grab_mode);
        if (smooth(job->temporary2, job->temporary1, job->mask, 0) != 0) {
            job->status = -11;
            return;
        }
    } else {
        decimateChroma420(job->source, job->temporary1);
    }
    if (job->ratio != 2) {
        if (smooth(job->temporary1, job->destination, job->mask, 1) != 0) job->status = -11;
    } else if (set1) {
        adaptiveDecimateV9Chroma(job->temporary1, job->temporary3, job->mask);
        adaptiveDecimateH9Chroma(job->temporary3, job->destination, job->mask);
    } else {
        adaptiveDecimateV7Chroma(job->temporary1, job->temporary3, job->mask);
        adaptiveDecimateH7Chroma(job->temporary3, job->destination, job->mask);
    }
}

int convertPicture(const Image* yIn, const Image* uIn, const Image* vIn, Image* yOut, Image* uOut, Image* vOut,
                   const Image* mask, int strength) {
    const EngineConfig* cfg = liveConfig();
    if (cfg == nullptr || g_convert.luma1 == nullptr) {
        errorMessage("convertPicture", "Conversion buffers have not been initialized.");
        return -11;
    }
    const int w = cfg->picture_width;
    const int h = cfg->picture_height;
    const int ds = cfg->downsampling == 2 ? 2 : 1;
    // The planes must have the sizes the temporaries were made for.
    if (!sameSize(yIn, ds * w, ds * h) || !sameSize(uIn, ds * w / 2, ds * h) || !sameSize(vIn, ds * w / 2, ds * h) ||
        !sameSize(yOut, w, h) || !sameSize(uOut, w / 2, h / 2) || !sameSize(vOut, w / 2, h / 2) ||
        (ds == 2) != (g_convert.luma2 != nullptr) || g_convert.luma1->width != ds * w ||
        (mask != nullptr && !sameSize(mask, ds * w / 4, ds * h / 4))) {
        errorMessage("convertPicture", "Input images have invalid sizes.");
        return -11;
    }
    void (*lumaPath)(ConversionJob*) = convertLumaFixed;
    void (*chromaPath)(ConversionJob*) = convertChromaFixed;
    if (cfg->filter_mode == 0) {
        lumaPath = startNoFilterLuma;
        chromaPath = convertChromaNoFilter;
    } else if (mask != nullptr) {
        lumaPath = convertLumaAdaptive;
        chromaPath = convertChromaAdaptive;
    }
    // The planes are independent: each goes to a thread of its own (the
    // passes inside each share out their rows again).
    ConversionJob jobs[3] = {
        {yIn, mask, g_convert.luma1, g_convert.luma2, nullptr, yOut, ds, cfg->grab_mode, strength, 0},
        {uIn, mask, g_convert.chroma1[0], g_convert.chroma2[0], g_convert.chroma3[0], uOut, ds, cfg->grab_mode,
         strength, 0},
        {vIn, mask, g_convert.chroma1[1], g_convert.chroma2[1], g_convert.chroma3[1], vOut, ds, cfg->grab_mode,
         strength, 0}};
    vplat::parallelFor(3, 3, [&](int first, int last) {
        for (int p = first; p < last; ++p) (p == 0 ? lumaPath : chromaPath)(&jobs[p]);
    });
    if (jobs[0].status != 0) return -11;
    return jobs[1].status != 0 ? jobs[1].status : jobs[2].status;
}
