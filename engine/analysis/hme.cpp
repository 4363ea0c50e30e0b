// Hierarchical motion estimation.
#include "analysis/hme.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/convert.h"
#include "frame/config.h"
#include "frame/log.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

namespace {

// Working storage shared by the pyramid builders and the search levels. The grids are filled in
// the order conv1, adjace1, halfCandidates, fullsearch1, conv2, each computed from the one before
// it. Each grid keeps its header in element 0 and block b at element 1 + b.
struct HmeState {
    Image* t1 = nullptr;  // input rows halved
    Image* t2 = nullptr;  // half image rows halved
    Vector* conv1 = nullptr;
    Vector* adjace1 = nullptr;
    Vector* halfCandidates = nullptr;
    Vector* fullsearch1 = nullptr;
    Vector* conv2 = nullptr;
    // Blocks across and down: nq by mq on the quarter level, nh by mh on the half level, nf by mf
    // on the input picture. A 720 by 576 input gives 11 by 9, 22 by 18 and 45 by 36.
    int nq = 0, mq = 0, nh = 0, mh = 0, nf = 0, mf = 0;
    // Quarter-level bounds.
    int stride = 0, largestX = 0, largestY = 0;
};
HmeState g_hme;

// Rounds a non-negative size down to a multiple of 16: 180 becomes 176, and a size below 16
// becomes 0, which hierimages rejects.
inline int round16(int v) { return v / 16 * 16; }

// Costs are stored signed but compared unsigned, so that kNoCost, which is stored as -1, ranks as
// the highest cost and not as the lowest.
inline uint32_t cost32(int32_t c) { return static_cast<uint32_t>(c); }

// Rows lie exactly width bytes apart. Nothing is checked here, so callers test that the whole 16
// by 16 block lies inside before they form an address in the previous picture.
inline const uint8_t* at(const Image* im, int x, int y) {
    return imageBytes(im) + static_cast<ptrdiff_t>(y) * im->width + x;
}

// Wins: lower cost, or equal cost with the shorter displacement.
inline bool better(uint32_t cost, int dx, int dy, uint32_t bestCost, int bx, int by) {
    // A tie in both cost and length keeps the earlier position, so the order of the offers is part
    // of the result. At equal cost (2, 1), squared length 5, replaces (-3, 0), squared length 9,
    // but (1, 2) does not then replace (2, 1).
    return cost < bestCost || (cost == bestCost && dx * dx + dy * dy < bx * bx + by * by);
}

// Takes n measured displacements in the order they were offered: each one
// that is better() than the best so far replaces it.
inline void takeInOrder(const int32_t* costs, const int* dxs, const int* dys, int n, uint32_t& best, int& bx,
                        int& by) {
    for (int i = 0; i < n; ++i) {
        const uint32_t c = cost32(costs[i]);
        if (better(c, dxs[i], dys[i], best, bx, by)) {
            bx = dxs[i];
            by = dys[i];
            best = c;
        }
    }
}

struct Limits {
    int x;
    int y;
};
// Largest displacement per axis that hmeRefineHalf accepts for its centre; its window uses half of
// these values. Without a live configuration the smaller pair applies.
Limits hmeLimits() {
    const EngineConfig* cfg = liveConfig();
    if (cfg != nullptr && cfg->mpeg_standard == 2) return {1024, 128};
    return {64, 64};
}

// The sum of one output of the half-band filter before its rounding
// division; s(k) gives source sample k.
template <class Sample>
inline int halfbandSum(Sample s, int i, int n, bool vertical, bool tail) {
    // The weights of every branch add up to 32, so a flat area keeps its value: samples of 100
    // give 3200, and (3200 + 16) / 32 is 100. A branch whose weights were changed to another sum
    // would brighten or darken the picture's edge.
    int v;
    const int c = 2 * i;
    if (i == 0) {
        v = 24 * s(0) + 10 * s(1) - 3 * s(3) + s(5);
    } else if (i == 1) {
        // Taps that would fall before the line are folded onto a sample inside it. For output 1
        // these are weight -3 at -1 and weight 1 at -3, together -2: the horizontal form gives
        // them to sample 0, the vertical form to sample 1, whose 10 becomes 8.
        v = vertical ? 16 * s(2) + 8 * s(1) + 10 * s(3) - 3 * s(5) + s(7)
                     : 16 * s(2) + 10 * s(1) + 10 * s(3) - 2 * s(0) - 3 * s(5) + s(7);
    } else if (i == 2) {
        v = vertical ? 16 * s(4) + 10 * (s(3) + s(5)) - 2 * s(1) - 3 * s(7) + s(9)
                     : 16 * s(4) + 10 * (s(3) + s(5)) - 3 * (s(1) + s(7)) + s(0) + s(9);
    } else if (tail && i == n - 2) {
        // The same folding at the far end: the tap at c + 5 lies outside, so its weight 1 joins
        // the -3 at c + 3 and leaves -2. The first three outputs are tested earlier, so on a very
        // short line they keep the formulas for the start.
        v = 16 * s(c) + 10 * (s(c - 1) + s(c + 1)) - 3 * s(c - 3) - 2 * s(c + 3) + s(c - 5);
    } else if (tail && i == n - 1) {
        v = 16 * s(c) + 10 * s(c - 1) + 8 * s(c + 1) - 3 * s(c - 3) + s(c - 5);
    } else {
        v = 16 * s(c) + 10 * (s(c - 1) + s(c + 1)) - 3 * (s(c - 3) + s(c + 3)) + (s(c - 5) + s(c + 5));
    }
    return v;
}

// One output of the half-band filter.
template <class Sample>
inline uint8_t halfbandAt(Sample s, int i, int n, bool vertical, bool tail) {
    // The negative taps can push the sum below 0 or above 255 * 32 next to a sharp edge, so the
    // quotient is clipped before it is narrowed to a byte; without that it would wrap around.
    const int v = (halfbandSum(s, i, n, vertical, tail) + 16) / 32;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The inherited candidate and the neighbours' that lie inside, measured in
// one call and then taken in order.
uint32_t candidateSearch(const Image* current, const Image* previous, int height, int width, int x, int y,
                         const Vector* inherited, Vector* out, int blocksAcross, int blocksDown, int bx, int by,
                         int level, SadManyFn many) {
    // Stored vectors count half pixels of the input picture. A shift by level + 1 turns them into
    // whole pixels of this level: 1 on the input picture, 2 on the half level, where a stored 12
    // means 3 pixels.
    const int s = level + 1;
    const uint8_t* cur = at(current, x, y);
    const int stride = current->width;
    int bestX = 0, bestY = 0;
    uint32_t bestCost = kNoCost;
    const uint8_t* refs[3];
    int dxs[3], dys[3];
    bool firsts[3];
    int n = 0;
    auto offer = [&](const Vector& v, bool first) {
        const int dx = v.x >> s;
        const int dy = v.y >> s;
        // A candidate is dropped, not clamped, if its 16 by 16 block would leave the picture. With
        // width 352 and x = 336 any positive dx is refused.
        if (x + dx < 0 || x + dx > width - 16 || y + dy < 0 || y + dy > height - 16) return;
        // A displacement offered before costs what it cost then, which a
        // later candidate needs to undercut: it is not measured again.
        for (int i = 0; i < n; ++i)
            if (dxs[i] == dx && dys[i] == dy) return;
        refs[n] = at(previous, x + dx, y + dy);
        dxs[n] = dx;
        dys[n] = dy;
        firsts[n++] = first;
    };
    offer(*inherited, true);
    // The grid was doubled by expandGrid, so the neighbour inside the same coarse block carries
    // the same vector and would add nothing. An odd column therefore looks right and an even one
    // left: column 3 came from coarse column 1, as did column 2, while column 4 came from coarse
    // column 2.
    if (bx & 1) {
        if (bx + 1 < blocksAcross) offer(inherited[1], false);
    } else if (bx > 0) {
        offer(inherited[-1], false);
    }
    // The same choice for rows. The neighbours are read relative to inherited, which must
    // therefore point into a full grid with rows of blocksAcross vectors.
    if (by & 1) {
        if (by + 1 < blocksDown) offer(inherited[blocksAcross], false);
    } else if (by > 0) {
        offer(inherited[-blocksAcross], false);
    }
    int32_t costs[3];
    if (n > 0) many(cur, refs, n, stride, costs);
    for (int i = 0; i < n; ++i) {
        const uint32_t c = cost32(costs[i]);
        // A neighbour needs a strictly lower cost to displace the inherited vector. Unlike
        // takeInOrder, a shorter displacement does not win a tie here.
        if (firsts[i] || c < bestCost) {
            bestX = dxs[i];
            bestY = dys[i];
            bestCost = c;
        }
    }
    // Back to the stored unit. Multiplication is used because the displacement can be negative. If
    // no candidate lay inside, the result is the zero vector with kNoCost.
    out->x = static_cast<int16_t>(bestX * (1 << s));
    out->y = static_cast<int16_t>(bestY * (1 << s));
    out->cost = static_cast<int32_t>(bestCost);
    return bestCost;
}

// Copies a grid onto one twice as fine; blocks beyond the coarse grid's
// cover get the zero vector with cost 0.
void expandGrid(const Vector* coarse, int nc, int mc, Vector* fine, int nfine, int mfine) {
    for (int y = 0; y < mfine; ++y)
        for (int x = 0; x < nfine; ++x) {
            // Each coarse vector is copied to a 2 by 2 group without scaling, since the stored
            // unit is the same on all levels. With 22 coarse and 45 fine columns, fine column 44
            // maps to coarse column 22, which does not exist, and starts from zero.
            Vector& v = fine[1 + y * nfine + x];
            if (x / 2 < nc && y / 2 < mc)
                v = coarse[1 + (y / 2) * nc + x / 2];
            else
                v = Vector{0, 0, 0};
        }
}

// Larger images are accepted: the search then works on the upper left part that the grid covers.
bool covers(const Image* im, int w, int h) { return im != nullptr && im->width >= w && im->height >= h; }

}  // namespace

// The header occupies the start of the field, in place of a vector, so its bytes are copied out
// and not read through a cast pointer.
VectorFieldHeader fieldHeader(const Vector* field) {
    VectorFieldHeader h;
    std::memcpy(&h, field, sizeof h);
    return h;
}

// The low 16 bits of count_and_per_block hold the vectors per block. A field of 45 by 36 blocks
// with 5 vectors each gives 8100, the header element not counted.
size_t vectorElements(const Vector* field) {
    const VectorFieldHeader h = fieldHeader(field);
    return static_cast<size_t>(h.blocks_across) * h.blocks_down * (h.count_and_per_block & 0xFFFF);
}

// The length comes from the field's own header, so the header must be written before this is
// called.
void clearVectorElements(Vector* field) { std::memset(field + 1, 0, vectorElements(field) * sizeof(Vector)); }

// Starts by releasing the old pair, so it can be called again after a change of size. With
// downsampling 2 the input is twice the picture size in both directions. An input of 720 by 576
// gives t1 720 by 288 and t2 352 by 144, since 360 is rounded down.
int hierimages() {
    freeHierImages();
    const EngineConfig* cfg = liveConfig();
    const int ds = cfg && cfg->downsampling == 2 ? 2 : 1;
    const int w = cfg ? cfg->picture_width * ds : 0;
    const int h = cfg ? cfg->picture_height * ds : 0;
    if (round16(h / 2) > 0 && round16(w) > 0 && round16(h / 4) > 0 && round16(w / 2) > 0) {
        g_hme.t1 = screateimage(round16(h / 2), round16(w), 1);
        g_hme.t2 = screateimage(round16(h / 4), round16(w / 2), 1);
    }
    // One missing image releases both. The builders can therefore test t1 alone and rely on t2 as
    // well.
    if (g_hme.t1 == nullptr || g_hme.t2 == nullptr) {
        freeHierImages();
        errorMessage("hierimages", "Could not allocate memory for temporary images.");
        return -7;
    }
    return 0;
}

// The pointers are cleared so that a later builder call returns -11 and does not write to released
// memory.
void freeHierImages() {
    sfreeimage(g_hme.t1);
    sfreeimage(g_hme.t2);
    g_hme.t1 = g_hme.t2 = nullptr;
}

namespace {

// A row of outputs near the top or bottom edge: its sum is a fixed weighting
// of a few source rows (the edge formula with tap positions clamped into the
// column), found by putting a single 1 in each row in turn. The sums take
// 15 bits; a negative one gives 0 after clipping however its quotient is
// rounded, so a shift divides.
void halfbandEdgeRow(const uint8_t* s, ptrdiff_t stride, int count, int i, int n, bool tail, uint8_t* out,
                     int cols) {
    // The filter reaches from 2i - 5 to 2i + 5, so at most 11 source rows can contribute.
    int weight[11];
    const uint8_t* row[11];
    int terms = 0;
    const int first = std::max(2 * i - 5, 0), last = std::min(2 * i + 5, count - 1);
    for (int r = first; r <= last; ++r) {
        // With 1 in row r and 0 elsewhere, the sum is the weight of that row, and taps clamped
        // onto the same row add up by themselves. With 4 source rows and output 0, taps 3 and 5
        // both land on row 3, which gets -3 + 1 = -2.
        auto unit = [r, count](int k) { return std::clamp(k, 0, count - 1) == r ? 1 : 0; };
        const int w = halfbandSum(unit, i, n, true, tail);
        if (w == 0) continue;
        weight[terms] = w;
        row[terms++] = s + static_cast<ptrdiff_t>(r) * stride;
    }
    // The row is done in pieces so that the 16-bit sums fit a small fixed buffer: 720 columns run
    // as 256, 256 and 208. Each sum starts at 16, the rounding term.
    constexpr int kChunk = 256;
    int16_t sum[kChunk];
    for (int x0 = 0; x0 < cols; x0 += kChunk) {
        const int m = std::min(kChunk, cols - x0);
        for (int x = 0; x < m; ++x) sum[x] = 16;
        for (int t = 0; t < terms; ++t) {
            const int16_t w = static_cast<int16_t>(weight[t]);
            const uint8_t* from = row[t] + x0;
            for (int x = 0; x < m; ++x) sum[x] = static_cast<int16_t>(sum[x] + w * from[x]);
        }
        for (int x = 0; x < m; ++x) {
            const int16_t q = static_cast<int16_t>(sum[x] >> 5);
            out[x0 + x] = static_cast<uint8_t>(q < 0 ? 0 : (q > 255 ? 255 : q));
        }
    }
}

// Whether output i of n (source length count) takes the common formula with
// every tap inside the line.
inline bool halfbandInterior(int i, int n, int count, bool tail) {
    // From output 3 on, the lowest tap 2i - 5 is at least 1. With 288 source rows and 144 outputs
    // the highest tap of output 141 is row 287, the last one, so outputs 3 to 141 are interior.
    return i >= 3 && 2 * i + 5 <= count - 1 && !(tail && i >= n - 2);
}

}  // namespace

void decimateHalfband(const Image* src, Image* dst, int horizontal) {
    const uint8_t* s = imageBytes(src);
    uint8_t* d = imageBytes(dst);
    // Output rows are independent: bands of them run on the helper threads
    // with the result of one pass.
    auto bands = [](int rows, auto&& body) { vplat::parallelFor(rows, vplat::rangesFor(rows, 16), body); };
    if (horizontal) {
        const int count = src->width;
        const int n = std::min(dst->width, count / 2);
        // The far-end formulas apply if the output reaches the end of the source line. With 720
        // samples and 352 outputs, 8 possible outputs are left over, so tail is false and the last
        // outputs still find real samples to their right.
        const bool tail = count / 2 - n < 2;
        const int rows = std::min(src->height, dst->height);
        // The interior outputs [i0, end) go through the kernel, the few at
        // the ends through the edge formulas.
        const int i0 = 3;
        // Moves back from n to just behind the last interior output. For 720 samples and 360
        // outputs end becomes 358. On a line too short for an interior, end stops at or below i0
        // and the edge formulas produce everything.
        int end = n;
        while (end > i0 && !halfbandInterior(end - 1, n, count, tail)) --end;
        const HalfbandHorizontalFn interior = kernels().halfbandHorizontal;
        bands(rows, [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
                const uint8_t* line = s + static_cast<ptrdiff_t>(r) * src->width;
                auto sample = [line, count](int k) { return static_cast<int>(line[std::clamp(k, 0, count - 1)]); };
                uint8_t* out = d + static_cast<ptrdiff_t>(r) * dst->width;
                // The kernel gets the address of the centre tap of output i0, not the start of the
                // line, and reads samples on both sides of it.
                if (end > i0) interior(line + 2 * i0, out + i0, end - i0);
                for (int i = 0; i < n; ++i) {
                    // Skips the outputs the kernel has already written. The next test is needed
                    // because end can equal n, in which case nothing is left to do.
                    if (i == i0 && end > i0) i = end;
                    if (i >= n) break;
                    out[i] = halfbandAt(sample, i, n, false, tail);
                }
            }
        });
    } else {
        const int count = src->height;
        const int n = std::min(dst->height, count / 2);
        const bool tail = count / 2 - n < 2;
        const int cols = std::min(src->width, dst->width);
        const ptrdiff_t stride = src->width;
        const HalfbandVerticalFn interior = kernels().halfbandVertical;
        bands(n, [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                uint8_t* out = d + static_cast<ptrdiff_t>(i) * dst->width;
                if (halfbandInterior(i, n, count, tail)) {
                    const uint8_t* c = s + 2 * i * stride;
                    // The order is part of the kernel's interface: centre row first, then the
                    // pairs at distance 1, 3 and 5. The interior test above ensures that all seven
                    // rows exist.
                    const uint8_t* lines[7] = {c,              c - stride,     c + stride,    c - 3 * stride,
                                               c + 3 * stride, c - 5 * stride, c + 5 * stride};
                    interior(lines, out, cols);
                    continue;
                }
                halfbandEdgeRow(s, stride, count, i, n, tail, out, cols);
            }
        });
    }
}

// Each step halves one direction and feeds the next: input to t1, t1 to half, half to t2, t2 to
// quarter. For grab modes 2 and 3 picking one field already halves the rows, so it takes the place
// of the first vertical filter.
int buildPyramidHalfband(const Image* inputY, Image* quarter, Image* half, int grabMode) {
    if (g_hme.t1 == nullptr) {
        errorMessage("buildPyramidHalfband", "Pyramid buffers have not been initialized.");
        return -11;
    }
    if (grabMode == 2)
        extractTopField(inputY, g_hme.t1);
    else if (grabMode == 3)
        extractBottomField(inputY, g_hme.t1);
    else
        decimateHalfband(inputY, g_hme.t1, 0);
    decimateHalfband(g_hme.t1, half, 1);
    decimateHalfband(half, g_hme.t2, 0);
    decimateHalfband(g_hme.t2, quarter, 1);
    return 0;
}

// The same chain and the same intermediate images as buildPyramidHalfband, with the shorter filter
// from the kernel set.
int buildPyramidBinomial(const Image* inputY, Image* quarter, Image* half, int grabMode) {
    if (g_hme.t1 == nullptr) {
        errorMessage("buildPyramidBinomial", "Pyramid buffers have not been initialized.");
        return -11;
    }
    const KernelSet& k = kernels();
    if (grabMode == 2)
        extractTopField(inputY, g_hme.t1);
    else if (grabMode == 3)
        extractBottomField(inputY, g_hme.t1);
    else
        k.decimate121Vertical(inputY, g_hme.t1);
    k.decimate121Horizontal(g_hme.t1, half);
    k.decimate121Vertical(half, g_hme.t2);
    k.decimate121Horizontal(g_hme.t2, quarter);
    return 0;
}

// The grab mode is checked before the buffers, so an unsupported mode gives -2 even when
// hierimages has not run.
int hierimagesNoFilter(const Image* inputY, Image* quarter, Image* half, int grabMode) {
    if (grabMode != 2 && grabMode != 3) {
        errorMessage("hierimagesNoFilter", "film grab mode not supported at low quality");
        return -2;
    }
    if (g_hme.t1 == nullptr) {
        errorMessage("hierimagesNoFilter", "Pyramid buffers have not been initialized.");
        return -11;
    }
    if (grabMode == 2)
        extractTopField(inputY, g_hme.t1);
    else
        extractBottomField(inputY, g_hme.t1);
    subsample2Horizontal(g_hme.t1, half);
    // Here the top field is just a way to drop every second row of the half image, so it is used
    // for both grab modes.
    extractTopField(half, g_hme.t2);
    subsample2Horizontal(g_hme.t2, quarter);
    return 0;
}

// Sizes are rounded down to whole blocks on each level separately, so a finer grid can be one or
// more blocks larger than twice the coarser one; expandGrid fills that margin.
int initHME(int w, int h) {
    freeHME();
    g_hme.nq = w >> 6;
    g_hme.mq = h >> 6;
    g_hme.nh = (w >> 4) >> 1;
    g_hme.mh = (h >> 4) >> 1;
    g_hme.nf = w >> 4;
    g_hme.mf = h >> 4;
    struct Grid {
        Vector** field;
        int across, down;
        const char* name;
    } grids[] = {
        {&g_hme.conv2, g_hme.nf, g_hme.mf, "conv2"},
        {&g_hme.adjace1, g_hme.nh, g_hme.mh, "adjace1"},
        {&g_hme.halfCandidates, g_hme.nh, g_hme.mh, "adjace1"},
        {&g_hme.fullsearch1, g_hme.nh, g_hme.mh, "fullsearch1"},
        {&g_hme.conv1, g_hme.nq, g_hme.mq, "conv1"},
    };
    for (const Grid& g : grids) {
        *g.field = createvector(g.across, g.down, 1);
        // A failure releases the grids made so far. That leaves conv1 null, which is what
        // hiervectors_sub tests to see whether the search is ready.
        if (*g.field == nullptr) {
            errorMessage("initHME", "Could not allocate memory for vector field %s.", g.name);
            freeHME();
            return -7;
        }
    }
    setHmeBounds(g_hme.nq * 16, g_hme.mq * 16);
    return 0;
}

void freeHME() {
    for (Vector** f : {&g_hme.conv1, &g_hme.adjace1, &g_hme.halfCandidates, &g_hme.fullsearch1, &g_hme.conv2}) {
        safeFree(*f);
        *f = nullptr;
    }
}

// The largest coordinates at which a 16 by 16 block still fits: a width of 176 allows x up to 160.
// hmeCoarseSearch reads them from the shared state, so they must be set before it runs.
void setHmeBounds(int width, int height) {
    g_hme.stride = width;
    g_hme.largestX = width - 16;
    g_hme.largestY = height - 16;
}

// Measures a 5 by 5 grid with step 4, then the 8 neighbours of the best position with step 2 and
// again with step 1. That is at most 25 + 8 + 8 = 41 positions, reaching 8 + 2 + 1 = 11 pixels
// each way.
void hmeCoarseSearch(const Image* current, const Image* previous, int x, int y, Vector* out) {
    const KernelSet& k = kernels();
    const uint8_t* cur = at(current, x, y);
    const int stride = current->width;
    int u = 0, v = 0;
    uint32_t best = kNoCost;
    // The positions of one stage that lie inside, measured in one call and
    // then taken in order.
    const uint8_t* refs[25];
    int dxs[25], dys[25];
    int32_t costs[25];
    int n = 0;
    auto tryAt = [&](int dx, int dy) {
        if (x + dx < 0 || x + dx > g_hme.largestX || y + dy < 0 || y + dy > g_hme.largestY) return;
        refs[n] = at(previous, x + dx, y + dy);
        dxs[n] = dx;
        dys[n++] = dy;
    };
    auto take = [&]() {
        if (n > 0) k.sadSparse4Many(cur, refs, n, stride, costs);
        takeInOrder(costs, dxs, dys, n, best, u, v);
        n = 0;
    };
    for (int dy = -8; dy <= 8; dy += 4)
        for (int dx = -8; dx <= 8; dx += 4) tryAt(dx, dy);
    take();
    // A stage's centre is the best so far: measured again it could only tie
    // with itself, and a neighbour that took its place before it in the
    // stage did so with a lower cost or a shorter vector, which the centre
    // cannot take back. So it is left out.
    for (int step : {2, 1}) {
        const int cu = u, cv = v;
        for (int dy = cv - step; dy <= cv + step; dy += step)
            for (int dx = cu - step; dx <= cu + step; dx += step)
                if (dx != cu || dy != cv) tryAt(dx, dy);
        take();
    }
    // One pixel of the quarter level is 4 input pixels, or 8 half pixels. A result of -3 is stored
    // as -24, which the half level reads as -24 >> 2 = -6.
    out->x = static_cast<int16_t>(8 * u);
    out->y = static_cast<int16_t>(8 * v);
    out->cost = static_cast<int32_t>(best);
}

uint32_t hmeCandidateSearchHalf(const Image* current, const Image* previous, int height, int width, int x, int y,
                                const Vector* inherited, Vector* out, int blocksAcross, int blocksDown, int bx,
                                int by, int level) {
    return candidateSearch(current, previous, height, width, x, y, inherited, out, blocksAcross, blocksDown, bx, by,
                           level, kernels().sadSparse4Many);
}

uint32_t hmeCandidateSearchFull(const Image* current, const Image* previous, int height, int width, int x, int y,
                                const Vector* inherited, Vector* out, int blocksAcross, int blocksDown, int bx,
                                int by, int level) {
    return candidateSearch(current, previous, height, width, x, y, inherited, out, blocksAcross, blocksDown, bx, by,
                           level, kernels().sadSparse8Many);
}

// Searches every position within radius of the centre, clipped to the picture and to the vector
// limits. An unusable centre is replaced by zero displacement, so the block is still searched.
uint32_t hmeRefineHalf(const Image* current, const Image* previous, int height, int width, int x, int y,
                       const Vector* centre, Vector* out, int radius, int level) {
    const KernelSet& k = kernels();
    const int s = level + 1;
    const Limits lim = hmeLimits();
    int cx = centre->x >> s;
    int cy = centre->y >> s;
    if (x + cx < 0 || x + cx > width - 16 || y + cy < 0 || y + cy > height - 16 || cx < -lim.x || cx > lim.x - 1 ||
        cy < -lim.y || cy > lim.y - 1) {
        cx = 0;
        cy = 0;
    }
    // The window is cut at the edges, not moved. For the block at (0, 0) with centre (0, 0) and
    // radius 1, four of the nine positions remain.
    const int x0 = std::max({cx - radius, -x, -(lim.x >> 1)});
    const int x1 = std::min({cx + radius, width - 16 - x, (lim.x >> 1) - 1});
    const int y0 = std::max({cy - radius, -y, -(lim.y >> 1)});
    const int y1 = std::min({cy + radius, height - 16 - y, (lim.y >> 1) - 1});
    const uint8_t* cur = at(current, x, y);
    const int stride = current->width;
    int bestX = 0, bestY = 0;
    uint32_t best = kNoCost;
    // The window in search order, up to kPiece positions measured in one
    // call (the current area gathered once for them) and then taken in order.
    constexpr int kPiece = 32;
    const uint8_t* refs[kPiece];
    int dxs[kPiece], dys[kPiece];
    int32_t costs[kPiece];
    int n = 0;
    auto take = [&]() {
        k.sadSparse8Many(cur, refs, n, stride, costs);
        takeInOrder(costs, dxs, dys, n, best, bestX, bestY);
        n = 0;
    };
    for (int dy = y0; dy <= y1; ++dy)
        for (int dx = x0; dx <= x1; ++dx) {
            refs[n] = at(previous, x + dx, y + dy);
            dxs[n] = dx;
            dys[n++] = dy;
            if (n == kPiece) take();
        }
    // Measures the last, partly filled piece. At radius 1 there are at most 9 positions, so this
    // is the one call made. The best so far is kept between pieces, so their size does not affect
    // the result.
    if (n > 0) take();
    out->x = static_cast<int16_t>(bestX * (1 << s));
    out->y = static_cast<int16_t>(bestY * (1 << s));
    out->cost = static_cast<int32_t>(best);
    return best;
}

int hiervectors_sub(const Image* curQuarter, const Image* curHalf, const Image* curY, const Image* prevQuarter,
                    const Image* prevHalf, const Image* prevY, Vector* out) {
    HmeState& g = g_hme;
    if (g.conv1 == nullptr) {
        errorMessage("hiervectors_sub", "HME has not been initialized.");
        return -11;
    }
    // Both pictures of a level must have the same width because the cost kernels take a single
    // stride for the two of them. The output field must match the input grid exactly, since its
    // blocks are addressed with nf.
    if (!covers(curQuarter, g.nq * 16, g.mq * 16) || !covers(prevQuarter, g.nq * 16, g.mq * 16) ||
        curQuarter->width != prevQuarter->width || !covers(curHalf, g.nh * 16, g.mh * 16) ||
        !covers(prevHalf, g.nh * 16, g.mh * 16) || curHalf->width != prevHalf->width ||
        !covers(curY, g.nf * 16, g.mf * 16) || !covers(prevY, g.nf * 16, g.mf * 16) || curY->width != prevY->width ||
        out == nullptr || fieldAcross(out) != g.nf || fieldDown(out) != g.mf) {
        errorMessage("hiervectors_sub", "Input images have invalid sizes.");
        return -11;
    }
    // Every block of a level reads only the pictures and the grid handed
    // down from the level above and writes its own vectors, so the rows of
    // blocks of each level run in bands on the helper threads with the
    // result of one pass.
    auto rows = [](int count, auto&& body) { vplat::parallelFor(count, vplat::rangesFor(count, 1), body); };
    rows(g.mq, [&](int by0, int by1) {
        for (int by = by0; by < by1; ++by)
            for (int bx = 0; bx < g.nq; ++bx)
                hmeCoarseSearch(curQuarter, prevQuarter, 16 * bx, 16 * by, &g.conv1[1 + by * g.nq + bx]);
    });
    // Needs the whole of conv1, so it runs between the levels and not inside the bands.
    expandGrid(g.conv1, g.nq, g.mq, g.adjace1, g.nh, g.mh);
    rows(g.mh, [&](int by0, int by1) {
        for (int by = by0; by < by1; ++by)
            for (int bx = 0; bx < g.nh; ++bx) {
                const int b = 1 + by * g.nh + bx;
                // The result goes to a grid of its own: other blocks, perhaps on other threads,
                // still read adjace1 for their neighbours' vectors, so writing back into it would
                // make the outcome depend on timing.
                hmeCandidateSearchHalf(curHalf, prevHalf, g.mh * 16, g.nh * 16, 16 * bx, 16 * by, &g.adjace1[b],
                                       &g.halfCandidates[b], g.nh, g.mh, bx, by, 1);
                hmeRefineHalf(curHalf, prevHalf, g.mh * 16, g.nh * 16, 16 * bx, 16 * by, &g.halfCandidates[b],
                              &g.fullsearch1[b], 1, 1);
            }
    });
    expandGrid(g.fullsearch1, g.nh, g.mh, g.conv2, g.nf, g.mf);
    rows(g.mf, [&](int by0, int by1) {
        for (int by = by0; by < by1; ++by)
            for (int bx = 0; bx < g.nf; ++bx) {
                const int b = 1 + by * g.nf + bx;
                // The last level only chooses among candidates and makes no window search. Vectors
                // from the half level are multiples of 4, so this level tests even pixel
                // displacements.
                hmeCandidateSearchFull(curY, prevY, g.mf * 16, g.nf * 16, 16 * bx, 16 * by, &g.conv2[b], &out[b],
                                       g.nf, g.mf, bx, by, 0);
            }
    });
    return 0;
}
