// Half-pel refinement and joint bidirectional refinement.
#include "analysis/halfpel.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "analysis/hme.h"
#include "frame/config.h"
#include "frame/log.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

namespace {

struct HalfPelState {
    int vectorStride = 1;
};
HalfPelState g_halfpel;

struct Range {
    int lo;
    int hi;
};
struct VectorLimits {
    Range x;
    Range y;
};

bool isMpeg2() {
    const EngineConfig* cfg = liveConfig();
    return cfg != nullptr && cfg->mpeg_standard == 2;
}
bool isProgressive() {
    const EngineConfig* cfg = liveConfig();
    return cfg == nullptr || cfg->progressive_sequence != 0;
}

VectorLimits frameLimits() {
    return isMpeg2() ? VectorLimits{{-2048, 2047}, {-256, 255}} : VectorLimits{{-128, 127}, {-128, 127}};
}
VectorLimits fieldLimits() {
    return isMpeg2() ? VectorLimits{{-2048, 2047}, {-128, 127}} : VectorLimits{{-128, 127}, {-128, 127}};
}

inline bool within(int v, Range r) { return v >= r.lo && v <= r.hi; }

// The sample source of a half-pel position: the reference or one of its planes.
inline const uint8_t* source(const uint8_t* ref, const uint8_t* planes, size_t planeSize, int hx, int hy,
                             int verticalPlane, int diagonalPlane) {
    if (!hx && !hy) return ref;
    if (hx && !hy) return planes;
    return planes + planeSize * static_cast<size_t>(hx ? diagonalPlane : verticalPlane);
}

}  // namespace

namespace {

// dst[i] for i in [from, to) of a plane of count samples: the average of
// src[i] and src[i + step] (with step2, the four of src[i], src[i + 1],
// src[i + stride], src[i + stride + 1]); the last samples, whose partners
// lie beyond the plane, are left as they are.
void averageRange(const uint8_t* src, uint8_t* dst, int stride, bool both, int count, int from, int to) {
    const int reach = both ? stride + 1 : stride;
    to = std::min(to, count - reach);
    if (both) {
        // The rounded average of the two pair averages, less one where it
        // rounded up a second time: where a pair was odd and the pair
        // averages differ in their lowest bit. Every step stays in bytes,
        // so the compiler keeps sixteen samples a step.
        for (int i = from; i < to; ++i) {
            const unsigned a = src[i], b = src[i + 1], c = src[i + stride], d = src[i + stride + 1];
            const unsigned m = (a + b + 1) >> 1, n = (c + d + 1) >> 1;
            const unsigned over = ((a ^ b) | (c ^ d)) & (m ^ n) & 1u;
            dst[i] = static_cast<uint8_t>(((m + n + 1) >> 1) - over);
        }
    } else {
        for (int i = from; i < to; ++i) dst[i] = static_cast<uint8_t>((src[i] + src[i + stride] + 1) >> 1);
    }
}

// The whole window's list: column by column, in a column the positions at
// l0, l0 + 2, l0 + 4 and then at l0 + 1, l0 + 3, as the clipped windows'
// lists run. kWholeRow[j] is position j's half-pel row within the column
// (its place is 8 kWholeRow[j] + column); kWholeParity[j] and kWholeStep[j]
// are its areas' row parity and count of rowSteps.
constexpr int kWholeRow[5] = {0, 2, 4, 1, 3};
constexpr int kWholeParity[5] = {0, 0, 0, 1, 1};
constexpr int kWholeStep[5] = {0, 1, 2, 0, 1};
struct WholePlaces {
    uint8_t at[25];
    constexpr WholePlaces() : at{} {
        for (int c = 0; c < 5; ++c)
            for (int j = 0; j < 5; ++j) at[5 * c + j] = static_cast<uint8_t>(8 * kWholeRow[j] + c);
    }
};
constexpr WholePlaces kWholePlaces{};

// The best position of the half-pel window [g0, g1] x [l0, l1] (at most
// 5 x 5) and its cost: of the lowest cost the shortest vector, and of those
// the first row by row. The areas go to the kernel column by column and,
// in a column, by vertical half, so that the areas of one plane follow each
// other a row apart: start[k][p] is the area of the position (p, l0 + k)
// less p / 2, so that a column gx of that row parity starts at
// start[k][gx & 1] + (gx >> 1); rowStep is the step to the area two
// half-pel rows below, measure(refs, n, costs) measures them.
template <typename Measure>
uint32_t searchWindow(int g0, int g1, int l0, int l1, const uint8_t* const (&start)[2][2], ptrdiff_t rowStep,
                      Measure measure, int* bx, int* by) {
    // Seven whole groups of four slots for at most 25 positions, so that the
    // lowest cost is taken over a fixed length; the slots past the window
    // cost more than any position (costs are far below INT32_MAX).
    constexpr int kSlots = 28;
    constexpr int32_t kEmpty = INT32_MAX;
    const uint8_t* refs[kSlots];
    int32_t costs[kSlots];
    uint8_t list[kSlots];  // a position's place in the window, row by row: 8 (ly - l0) + gx - g0
    const uint8_t* at = list;
    int n = 0;
    if (g1 - g0 == 4 && l1 - l0 == 4) {
        // The whole 5 x 5 window, the common case, from constant tables: the
        // first two columns, then each column the one two before it moved by
        // one sample.
        for (int c = 0; c < 2; ++c) {
            const int gx = g0 + c;
            for (int j = 0; j < 5; ++j)
                refs[5 * c + j] = start[kWholeParity[j]][gx & 1] + (gx >> 1) + kWholeStep[j] * rowStep;
        }
        for (int i = 10; i < 25; ++i) refs[i] = refs[i - 10] + 1;
        at = kWholePlaces.at;
        n = 25;
    } else {
        const int inRow[2] = {(l1 - l0) / 2 + 1, (l1 - l0 + 1) / 2};  // the positions of a column at l0 + k
        for (int gx = g0; gx <= g1; ++gx)
            for (int k = 0; k < 2; ++k) {
                // At most three positions, two half-pel rows apart.
                const uint8_t* p = start[k][gx & 1] + (gx >> 1);
                const int place = 8 * k + (gx - g0);
                const int m = inRow[k];
                if (m > 0) {
                    refs[n] = p;
                    list[n++] = static_cast<uint8_t>(place);
                }
                if (m > 1) {
                    refs[n] = p + rowStep;
                    list[n++] = static_cast<uint8_t>(place + 16);
                }
                if (m > 2) {
                    refs[n] = p + 2 * rowStep;
                    list[n++] = static_cast<uint8_t>(place + 32);
                }
            }
    }
    *bx = 0;
    *by = 0;
    if (n == 0) return kNoCost;  // (0, 0) comes before the window
    measure(refs, n, costs);
    for (int i = n; i < kSlots; ++i) costs[i] = kEmpty;
    int32_t best = kEmpty;
    for (int i = 0; i < kSlots; ++i) best = std::min(best, costs[i]);
    // The positions of that cost: how many, and the sum of their slots
    // (the slot itself when there is one).
    int ties = 0, slot = 0;
    for (int i = 0; i < kSlots; ++i) {
        const bool tie = costs[i] == best;
        ties += tie;
        slot += tie ? i : 0;
    }
    if (ties == 1) {
        *bx = g0 + (at[slot] & 7);
        *by = l0 + (at[slot] >> 3);
        return static_cast<uint32_t>(best);
    }
    int bestLength = 0, bestPlace = -1;
    for (int i = 0; i < n; ++i) {
        if (costs[i] != best) continue;
        const int gx = g0 + (at[i] & 7), ly = l0 + (at[i] >> 3);
        const int length = gx * gx + ly * ly;
        if (bestPlace < 0 || length < bestLength || (length == bestLength && at[i] < bestPlace)) {
            bestLength = length;
            bestPlace = at[i];
        }
    }
    *bx = g0 + (bestPlace & 7);
    *by = l0 + (bestPlace >> 3);
    return static_cast<uint32_t>(best);
}

}  // namespace

void halfPelAverageH(const uint8_t* src, uint8_t* dst, int count) { averageRange(src, dst, 1, false, count, 0, count); }
void halfPelAverageV(const uint8_t* src, uint8_t* dst, int stride, int count) {
    averageRange(src, dst, stride, false, count, 0, count);
}
void halfPelAverageHV(const uint8_t* src, uint8_t* dst, int stride, int count) {
    averageRange(src, dst, stride, true, count, 0, count);
}

void makeHalfPelPlanes(const uint8_t* ref, uint8_t* planes, int width, int height, int progressive) {
    const int n = width * height;
    auto rows = [&](int r0, int r1) {
        const int from = r0 * width, to = r1 * width;
        averageRange(ref, planes, 1, false, n, from, to);
        averageRange(ref, planes + n, width, false, n, from, to);
        averageRange(ref, planes + 2 * static_cast<size_t>(n), width, true, n, from, to);
        if (!progressive) {
            averageRange(ref, planes + 3 * static_cast<size_t>(n), 2 * width, false, n, from, to);
            averageRange(ref, planes + 4 * static_cast<size_t>(n), 2 * width, true, n, from, to);
        }
    };
    const int parts = vplat::rangesFor(height, 16);
    if (parts <= 1 || width <= 0) {
        rows(0, height);
        return;
    }
    vplat::parallelFor(height, parts, rows);
}

namespace {

// What a picture's searches share: its size, the limits, the current
// picture and the reference's sources by (vertical half, horizontal half),
// the frame's or the fields' (whose vertical halves come from the planes of
// rows two apart).
struct SearchPictures {
    int w, h;
    VectorLimits lim;
    const uint8_t* cur;
    const uint8_t* base[4];
    SearchPictures(const Image* current, const Image* reference, const Image* planes, bool fields)
        : w(current->width), h(current->height), lim(fields ? fieldLimits() : frameLimits()),
          cur(imageBytes(current)) {
        const size_t planeSize = static_cast<size_t>(w) * h;
        for (int q = 0; q < 4; ++q)
            base[q] = source(imageBytes(reference), imageBytes(planes), planeSize, q & 1, q >> 1, fields ? 3 : 1,
                             fields ? 4 : 2);
    }
};

inline uint32_t searchFrameAt(const SearchPictures& s, int x, int y, Vector centre, Vector* out) {
    const int w = s.w, h = s.h;
    const VectorLimits& lim = s.lim;
    int g = centre.x, l = centre.y;
    if (!within(2 * x + g, {0, 2 * (w - 16)}) || !within(2 * y + l, {0, 2 * (h - 16)}) || !within(g, lim.x) ||
        !within(l, lim.y)) {
        g = 0;
        l = 0;
    }
    const int g0 = std::max({g - 2, -2 * x, lim.x.lo}), g1 = std::min({g + 2, 2 * (w - 16) - 2 * x, lim.x.hi});
    const int l0 = std::max({l - 2, -2 * y, lim.y.lo}), l1 = std::min({l + 2, 2 * (h - 16) - 2 * y, lim.y.hi});
    const uint8_t* cur = s.cur + static_cast<ptrdiff_t>(y) * w + x;
    // At most 5 x 5 positions, measured in one call.
    const uint8_t* start[2][2];
    for (int k = 0; k < 2; ++k)
        for (int p = 0; p < 2; ++p)
            start[k][p] = s.base[2 * ((l0 + k) & 1) + p] + static_cast<ptrdiff_t>(y + ((l0 + k) >> 1)) * w + x;
    auto measure = [&](const uint8_t* const* refs, int n, int32_t* costs) {
        kernels().sadCheckerMany(cur, refs, n, w, costs);
    };
    int bx, by;
    const uint32_t best = searchWindow(g0, g1, l0, l1, start, w, measure, &bx, &by);
    *out = Vector{static_cast<int16_t>(bx), static_cast<int16_t>(by), static_cast<int32_t>(best)};
    return best;
}

inline uint32_t searchFieldAt(const SearchPictures& s, int x, int y, int currentParity, int referenceParity,
                              Vector centre, Vector* out) {
    const int w = s.w, h = s.h;
    const VectorLimits& lim = s.lim;
    int g = centre.x, l = centre.y;
    if (!within(2 * x + g, {0, 2 * (w - 16)}) || !within(y + l, {0, h - 16}) || !within(g, lim.x) ||
        !within(l, lim.y)) {
        g = 0;
        l = 0;
    }
    const int g0 = std::max({g - 2, -2 * x, lim.x.lo}), g1 = std::min({g + 2, 2 * (w - 16) - 2 * x, lim.x.hi});
    const int l0 = std::max({l - 2, -y, lim.y.lo}), l1 = std::min({l + 2, h - 16 - y, lim.y.hi});
    const uint8_t* cur = s.cur + static_cast<ptrdiff_t>(y + currentParity) * w + x;
    const uint8_t* start[2][2];
    for (int k = 0; k < 2; ++k)
        for (int p = 0; p < 2; ++p)
            start[k][p] = s.base[2 * ((l0 + k) & 1) + p] +
                          static_cast<ptrdiff_t>(y + referenceParity + 2 * ((l0 + k) >> 1)) * w + x;
    auto measure = [&](const uint8_t* const* refs, int n, int32_t* costs) {
        kernels().sadCheckerFieldMany(cur, refs, n, w, costs);
    };
    int bx, by;
    const uint32_t best = searchWindow(g0, g1, l0, l1, start, 2 * static_cast<ptrdiff_t>(w), measure, &bx, &by);
    const uint32_t cost = best == kNoCost ? kNoCost : 2 * best;
    *out = Vector{static_cast<int16_t>(bx), static_cast<int16_t>(by), static_cast<int32_t>(cost)};
    return cost;
}

}  // namespace

uint32_t halfPelSearchFrame(const Image* current, const Image* reference, const Image* planes, int x, int y,
                            Vector centre, Vector* out) {
    return searchFrameAt(SearchPictures(current, reference, planes, false), x, y, centre, out);
}

uint32_t halfPelSearchField(const Image* current, const Image* reference, const Image* planes, int x, int y,
                            int currentParity, int referenceParity, Vector centre, Vector* out) {
    return searchFieldAt(SearchPictures(current, reference, planes, true), x, y, currentParity, referenceParity,
                         centre, out);
}

bool halfPelSearchFits(const Image* current, const Image* reference, const Image* planes, const Vector* in,
                       const Vector* out, int first, int blocks) {
    const bool progressive = isProgressive();
    const int v = progressive ? 1 : 5;
    if (current == nullptr || reference == nullptr || planes == nullptr || current->width != reference->width ||
        current->height != reference->height || planes->width != current->width ||
        planes->height != (progressive ? 3 : 5) * current->height || current->width < 16 || current->height < 16) {
        errorMessage("bm_searchrange", "Input images have invalid sizes.");
        return false;
    }
    const int nx = current->width / 16;
    const int ny = current->height / 16;
    if (in == nullptr || fieldAcross(in) != nx || fieldDown(in) != ny || fieldPerBlock(in) != v) {
        errorMessage("bm_searchrange", "Invalid vector block structure.");
        return false;
    }
    if (out == nullptr) {
        errorMessage("bm_searchrange", "Missing output vector field.");
        return false;
    }
    if (fieldAcross(out) != nx || fieldDown(out) != ny || fieldPerBlock(out) != v) {
        errorMessage("bm_searchrange", "Invalid vector block structure.");
        return false;
    }
    if (first < 0 || first >= nx * ny) {
        errorMessage("bm_searchrange", "y_init_val out of range.");
        return false;
    }
    if (blocks < 0 || first + blocks > nx * ny) {
        errorMessage("bm_searchrange", "y_final_val out of range.");
        return false;
    }
    return true;
}

void halfPelSearchBlocks(const Image* current, const Image* reference, const Image* planes, const Vector* in,
                         Vector* out, int first, int blocks) {
    const bool progressive = isProgressive();
    const int v = progressive ? 1 : 5;
    const int nx = current->width / 16;
    static constexpr int kParity[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const SearchPictures frame(current, reference, planes, false);
    const SearchPictures fields(current, reference, planes, true);
    for (int b = first; b < first + blocks; ++b) {
        const int x = 16 * (b % nx);
        const int y = 16 * (b / nx);
        const Vector* src = in + 1 + static_cast<ptrdiff_t>(b) * v;
        Vector* dst = out + 1 + static_cast<ptrdiff_t>(b) * v;
        searchFrameAt(frame, x, y, src[0], &dst[0]);
        if (!progressive)
            for (int k = 1; k <= 4; ++k)
                searchFieldAt(fields, x, y, kParity[k - 1][0], kParity[k - 1][1], src[k], &dst[k]);
    }
}

int bm_searchrange(const Image* current, const Image* reference, const Image* planes, const Vector* in, Vector* out,
                   int first, int blocks) {
    if (!halfPelSearchFits(current, reference, planes, in, out, first, blocks)) return -11;
    halfPelSearchBlocks(current, reference, planes, in, out, first, blocks);
    return 0;
}

void setVectorStride(int stride) { g_halfpel.vectorStride = stride > 0 ? stride : 1; }

void jointmatchBlocks(const uint8_t* pastY, const uint8_t* pastPlanes, const uint8_t* futureY,
                      const uint8_t* futurePlanes, const uint8_t* currentY, Vector* jointForward,
                      Vector* jointBackward, int width, int height, int isMpeg2Stream, int first, int blocks) {
    const VectorLimits lim =
        isMpeg2Stream ? VectorLimits{{-2048, 2046}, {-256, 254}} : VectorLimits{{-128, 126}, {-128, 126}};
    const auto sad = kernels().sadBidirSparse;
    const auto many = kernels().sadBidirSparseMany;
    const size_t planeSize = static_cast<size_t>(width) * height;
    const int nx = width / 16;
    const int stride = g_halfpel.vectorStride;

    // Each reference's sources by (horizontal half, vertical half), as source() picks them.
    const uint8_t* past[4];
    const uint8_t* future[4];
    for (int q = 0; q < 4; ++q) {
        past[q] = q == 0 || pastPlanes != nullptr ? source(pastY, pastPlanes, planeSize, q & 1, q >> 1, 1, 2) : nullptr;
        future[q] =
            q == 0 || futurePlanes != nullptr ? source(futureY, futurePlanes, planeSize, q & 1, q >> 1, 1, 2) : nullptr;
    }
    for (int b = first; b < first + blocks; ++b) {
        const int x = 16 * (b % nx);
        const int y = 16 * (b / nx);
        Vector& fv = jointForward[1 + static_cast<ptrdiff_t>(b) * stride];
        Vector& bv = jointBackward[1 + static_cast<ptrdiff_t>(b) * stride];
        const uint8_t* cur = currentY + static_cast<ptrdiff_t>(y) * width + x;

        // Full-pel position inside; strict adds the column or row that an odd
        // half-pel part reads.
        auto inside = [&](int vx, int vy, bool strict) {
            const int px = x + (vx >> 1);
            const int py = y + (vy >> 1);
            const int ex = strict ? (vx & 1) : 0;
            const int ey = strict ? (vy & 1) : 0;
            return px >= 0 && py >= 0 && px + ex <= width - 16 && py + ey <= height - 16;
        };
        // The area of a vector in one of the four sources of a reference.
        auto area = [&](const uint8_t* const* sources, int vx, int vy) {
            return sources[(vx & 1) + 2 * (vy & 1)] + static_cast<ptrdiff_t>(y + (vy >> 1)) * width + x + (vx >> 1);
        };
        int f[2] = {fv.x, fv.y};
        int k[2] = {bv.x, bv.y};
        uint32_t cost = kNoCost;
        if (!inside(f[0], f[1], false) || !inside(k[0], k[1], false)) {
            warningMessage("jointmatch", "Input vector points outside reference image.");
        } else {
            cost = static_cast<uint32_t>(sad(cur, area(past, f[0], f[1]), area(future, k[0], k[1]), width));
        }
        // The last sweep of each vector (0 backward, 1 forward): its centre
        // and the other vector it was measured with. A neighbour that lies
        // in that sweep's 3 x 3 with the same other vector cost no less than
        // the cost reached since (which only falls), so it cannot be taken
        // and is not measured again.
        struct LastSweep {
            bool done = false;
            int centre[2] = {0, 0}, fixed[2] = {0, 0};
        } last[2];
        // Tries the eight neighbours of one vector of the pair with the other
        // fixed; false when a neighbour lies beyond the limits.
        // The neighbours up to the first one beyond the limits are measured
        // in one call, then taken in order.
        auto sweep = [&](int* moving, const int* fixed, bool movingIsForward) {
            const int cx = moving[0], cy = moving[1];
            LastSweep& seen = last[movingIsForward ? 1 : 0];
            const bool again = seen.done && seen.fixed[0] == fixed[0] && seen.fixed[1] == fixed[1];
            const int sx = seen.centre[0], sy = seen.centre[1];
            seen = LastSweep{true, {cx, cy}, {fixed[0], fixed[1]}};
            const bool fixedInside = inside(fixed[0], fixed[1], false);
            int reached[8][2];
            int slot[8];
            const uint8_t* as[8];
            const uint8_t* zs[8];
            int32_t costs[8];
            int count = 0, measured = 0;
            bool stopped = false;
            const uint8_t* const* movingSources = movingIsForward ? past : future;
            const uint8_t* fixedArea = nullptr;
            if (fixedInside) fixedArea = area(movingIsForward ? future : past, fixed[0], fixed[1]);
            // inside() and area() split by coordinate, for the offsets -1, 0, 1
            // of each: within the limits, inside, inside the last sweep's
            // 3 x 3, the source's half and the offset.
            bool colLimit[3], rowLimit[3], colInside[3], rowInside[3], colSeen[3], rowSeen[3];
            int colHalf[3], rowHalf[3];
            ptrdiff_t colAt[3], rowAt[3];
            for (int d = 0; d < 3; ++d) {
                const int vx = cx + d - 1, vy = cy + d - 1;
                const int px = x + (vx >> 1), py = y + (vy >> 1);
                colLimit[d] = within(vx, lim.x);
                rowLimit[d] = within(vy, lim.y);
                colInside[d] = fixedInside && px >= 0 && px + (vx & 1) <= width - 16;
                rowInside[d] = py >= 0 && py + (vy & 1) <= height - 16;
                colSeen[d] = again && std::abs(vx - sx) <= 1;
                rowSeen[d] = std::abs(vy - sy) <= 1;
                colHalf[d] = vx & 1;
                rowHalf[d] = 2 * (vy & 1);
                colAt[d] = px;
                rowAt[d] = static_cast<ptrdiff_t>(py) * width;
            }
            // The eight neighbours row by row, as offset indices (column, row).
            static constexpr int kAround[8][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};
            // The common sweep: every neighbour within the limits and inside,
            // none seen, so that all eight are measured, each its own slot.
            if (!again && colLimit[0] && colLimit[1] && colLimit[2] && rowLimit[0] && rowLimit[1] && rowLimit[2] &&
                colInside[0] && colInside[1] && colInside[2] && rowInside[0] && rowInside[1] && rowInside[2]) {
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    const int c = kAround[i][0], r = kAround[i][1];
                    const uint8_t* m = movingSources[colHalf[c] + rowHalf[r]] + rowAt[r] + colAt[c];
                    as[i] = movingIsForward ? m : fixedArea;
                    zs[i] = movingIsForward ? fixedArea : m;
                }
                many(cur, as, zs, 8, width, costs);
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    const uint32_t c = static_cast<uint32_t>(costs[i]);
                    if (c < cost) {
                        moving[0] = cx + kAround[i][0] - 1;
                        moving[1] = cy + kAround[i][1] - 1;
                        cost = c;
                    }
                }
                return true;
            }
#pragma GCC unroll 8
            for (const auto& n : kAround) {
                const int c = n[0], r = n[1];
                if (!colLimit[c] || !rowLimit[r]) {
                    stopped = true;
                    break;
                }
                reached[count][0] = cx + c - 1;
                reached[count][1] = cy + r - 1;
                slot[count] = -1;
                if (colInside[c] && rowInside[r] && !(colSeen[c] && rowSeen[r])) {
                    const uint8_t* m = movingSources[colHalf[c] + rowHalf[r]] + rowAt[r] + colAt[c];
                    as[measured] = movingIsForward ? m : fixedArea;
                    zs[measured] = movingIsForward ? fixedArea : m;
                    slot[count] = measured++;
                }
                ++count;
            }
            if (measured > 0) many(cur, as, zs, measured, width, costs);
            for (int i = 0; i < count; ++i) {
                const uint32_t c = slot[i] < 0 ? kNoCost : static_cast<uint32_t>(costs[slot[i]]);
                if (c < cost) {
                    moving[0] = reached[i][0];
                    moving[1] = reached[i][1];
                    cost = c;
                }
            }
            return !stopped;
        };
        for (int pass = 0; pass < 2; ++pass) {
            const uint32_t before = cost;
            if (!sweep(k, f, false) || !sweep(f, k, true)) break;  // stopped at a limit: keep the pair reached
            if (cost >= before) break;
        }
        fv.x = static_cast<int16_t>(f[0]);
        fv.y = static_cast<int16_t>(f[1]);
        fv.cost = static_cast<int32_t>(cost);
        bv.x = static_cast<int16_t>(k[0]);
        bv.y = static_cast<int16_t>(k[1]);
        bv.cost = static_cast<int32_t>(cost);
    }
}

void jointmatch(const uint8_t* pastY, const uint8_t* pastPlanes, const uint8_t* futureY, const uint8_t* futurePlanes,
                const uint8_t* currentY, Vector* jointForward, Vector* jointBackward, int width, int height,
                int isMpeg2Stream) {
    const int nx = width / 16, ny = height / 16;
    vplat::parallelFor(ny, vplat::rangesFor(ny, 1), [&](int r0, int r1) {
        jointmatchBlocks(pastY, pastPlanes, futureY, futurePlanes, currentY, jointForward, jointBackward, width,
                         height, isMpeg2Stream, r0 * nx, (r1 - r0) * nx);
    });
}
