// Coding-time block matching.
#include "analysis/blockmatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "frame/config.h"
#include "frame/log.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

namespace {

inline int blocksOf(const Vector* f) { return fieldAcross(f) * fieldDown(f); }
// Candidate p of block b in a plane-ordered candidate field.
inline Vector& candidate(Vector* f, int p, int b) { return f[1 + static_cast<ptrdiff_t>(p) * blocksOf(f) + b]; }
inline const Vector& candidate(const Vector* f, int p, int b) {
    return f[1 + static_cast<ptrdiff_t>(p) * blocksOf(f) + b];
}

int downsampling() {
    const EngineConfig* cfg = liveConfig();
    return cfg != nullptr && cfg->downsampling == 2 ? 2 : 1;
}
bool progressiveSequence() {
    const EngineConfig* cfg = liveConfig();
    return cfg == nullptr || cfg->progressive_sequence != 0;
}

struct Range {
    int lo;
    int hi;
};
struct FullPelLimits {
    Range x;
    Range y;
};
// Interlaced sequences search with the MPEG-2 limits.
FullPelLimits fullPelLimits() {
    const EngineConfig* cfg = liveConfig();
    const bool mpeg2 = cfg != nullptr && cfg->mpeg_standard == 2;
    if (mpeg2 || !progressiveSequence()) return {{-1024, 1023}, {-128, 127}};
    return {{-64, 63}, {-64, 63}};
}

inline bool better(uint32_t cost, int x, int y, uint32_t best, int bx, int by) {
    return cost < best || (cost == best && x * x + y * y < bx * bx + by * by);
}

inline const uint8_t* at(const Image* im, int x, int y) {
    return imageBytes(im) + static_cast<ptrdiff_t>(y) * im->width + x;
}

// Centre and window of a full-pel search; false when the candidate's centre
// had to be replaced by (0, 0).
struct Window {
    int cx, cy, x0, x1, y0, y1;
    bool kept;
};
Window fullPelWindow(const Image* current, int x, int y, Vector cand, int radius, FullPelLimits lim) {
    const int w = current->width, h = current->height;
    Window win{cand.x >> 1, cand.y >> 1, 0, 0, 0, 0, true};
    if (x + win.cx < 0 || x + win.cx > w - 16 || y + win.cy < 0 || y + win.cy > h - 16 || win.cx < lim.x.lo ||
        win.cx > lim.x.hi || win.cy < lim.y.lo || win.cy > lim.y.hi) {
        win.cx = win.cy = 0;
        win.kept = false;
    }
    win.x0 = std::max({win.cx - radius, -x, lim.x.lo});
    win.x1 = std::min({win.cx + radius, w - 16 - x, lim.x.hi});
    win.y0 = std::max({win.cy - radius, -y, lim.y.lo});
    win.y1 = std::min({win.cy + radius, h - 16 - y, lim.y.hi});
    return win;
}

// A full-pel window is measured a strip of rows at a time, with one call of
// a window kernel; a strip has room for kCosts positions.
constexpr int kCosts = 1024;

// The settings every full-pel search of a picture shares, looked up once.
struct MaskSearchSettings {
    FullPelLimits lim;
    bool downsampled;  // candidates measured at coding resolution
};

Vector maskSearchFrame(const Image* current, const Image* reference, int x, int y, Vector cand, int radius,
                       const MaskSearchSettings& set) {
    const Window win = fullPelWindow(current, x, y, cand, radius, set.lim);
    const KernelSet& k = kernels();
    const int stride = current->width;
    const uint8_t* cur = at(current, x, y);
    int bx = win.cx, by = win.cy;
    // The window a strip of rows at a time, in search order (a radius is at
    // most 255, so a row of the window fits).
    int32_t costs[kCosts];
    const int across = win.x1 - win.x0 + 1;
    const int strip = across > 0 ? std::max(1, kCosts / across) : 1;
    // A candidate's cost measured at coding resolution is its centre's cost.
    // Otherwise the centre is measured first: by the window when it is one
    // strip (the centre lies inside it), else on its own.
    const bool centreKnown = set.downsampled && win.kept && cand.cost != 0;
    const bool oneStrip = across > 0 && win.y1 - win.y0 + 1 <= strip;
    uint32_t best = kNoCost;
    if (centreKnown)
        best = static_cast<uint32_t>(cand.cost);
    else if (!oneStrip)
        best = static_cast<uint32_t>(k.sadSparse4(cur, at(reference, x + win.cx, y + win.cy), stride));
    for (int top = win.y0; top <= win.y1 && across > 0; top += strip) {
        const int down = std::min(strip, win.y1 - top + 1);
        k.sadSparse4Window(cur, at(reference, x + win.x0, y + top), stride, across, down, costs);
        // The centre was measured first; in its place here no cost competes
        // (a cost is far below 2^31, so the largest int32_t stands above
        // every cost, and the lowest is a signed minimum, which the
        // compiler vectorises).
        const int n = down * across;
        if (win.cy >= top && win.cy < top + down && win.cx >= win.x0 && win.cx <= win.x1) {
            int32_t& centre = costs[(win.cy - top) * across + (win.cx - win.x0)];
            if (!centreKnown && oneStrip) best = static_cast<uint32_t>(centre);
            centre = INT32_MAX;
        }
        // Only the strip's lowest cost can take the place of the best so
        // far, and only where it is not above it; positions of that cost
        // then go as better() says, in search order.
        int32_t least = INT32_MAX;
        for (int i = 0; i < n; ++i) least = std::min(least, costs[i]);
        const uint32_t lowest = static_cast<uint32_t>(least);
        if (lowest > best) continue;
        for (int i = 0; i < n; ++i) {
            if (static_cast<uint32_t>(costs[i]) != lowest) continue;
            const int dx = win.x0 + i % across, dy = top + i / across;
            if (better(lowest, dx, dy, best, bx, by)) {
                bx = dx;
                by = dy;
                best = lowest;
            }
        }
    }
    return Vector{static_cast<int16_t>(2 * bx), static_cast<int16_t>(2 * by), static_cast<int32_t>(best)};
}

// Frame vector and the four field vectors (top from top, top from bottom,
// bottom from top, bottom from bottom) of an interlaced macroblock.
void maskSearchFrameFields(const Image* current, const Image* reference, int x, int y, Vector cand, int radius,
                           Vector result[5]) {
    const Window win = fullPelWindow(current, x, y, cand, radius, {{-1024, 1023}, {-128, 127}});
    const auto sad = kernels().sadTwoPhaseWindow;
    const int stride = current->width;
    const uint8_t* cur = at(current, x, y);
    struct Best {
        int x = 0, y = 0;    // frame displacement (ties)
        int fy = 0;          // field displacement
        uint32_t cost = kNoCost;
    } best[5];
    auto offer = [&](Best& b, uint32_t c, int dx, int dy, int fy) {
        if (c <= b.cost && better(c, dx, dy, b.cost, b.x, b.y)) b = Best{dx, dy, fy, c};
    };
    int32_t tops[kCosts], bottoms[kCosts];
    const int across = win.x1 - win.x0 + 1;
    const int strip = across > 0 ? std::max(1, kCosts / across) : 1;
    for (int top = win.y0; top <= win.y1 && across > 0; top += strip) {
        const int down = std::min(strip, win.y1 - top + 1);
        sad(cur, at(reference, x + win.x0, y + top), stride, across, down, tops, bottoms);
        // Row by row: a row's parity picks the two field kinds it serves and
        // their field displacements; the bests are worked on in locals.
        for (int r = 0; r < down; ++r) {
            const int dy = top + r;
            const bool even = (dy & 1) == 0;
            const int kt = even ? 1 : 2, kb = even ? 4 : 3;
            const int ft = even ? dy / 2 : (dy - 1) / 2, fb = even ? dy / 2 : (dy + 1) / 2;
            Best frame = best[0], fieldTop = best[kt], fieldBottom = best[kb];
            const int32_t* t = tops + static_cast<ptrdiff_t>(r) * across;
            const int32_t* b = bottoms + static_cast<ptrdiff_t>(r) * across;
            for (int i = 0; i < across; ++i) {
                const int dx = win.x0 + i;
                offer(frame, static_cast<uint32_t>(t[i] + b[i]), dx, dy, dy);
                offer(fieldTop, static_cast<uint32_t>(t[i]), dx, dy, ft);
                offer(fieldBottom, static_cast<uint32_t>(b[i]), dx, dy, fb);
            }
            best[0] = frame;
            best[kt] = fieldTop;
            best[kb] = fieldBottom;
        }
    }
    result[0] = Vector{static_cast<int16_t>(2 * best[0].x), static_cast<int16_t>(2 * best[0].y),
                       static_cast<int32_t>(best[0].cost)};
    for (int k = 1; k <= 4; ++k) {
        // A parity pair that no displacement of the window served stays unset.
        if (best[k].cost == kNoCost) {
            result[k] = Vector{0, 0, static_cast<int32_t>(kNoCost)};
            continue;
        }
        result[k] = Vector{static_cast<int16_t>(2 * best[k].x), static_cast<int16_t>(2 * best[k].fy),
                           static_cast<int32_t>(2 * best[k].cost)};
    }
}

bool rangeOk(const char* name, int first, int blocks, int n) {
    if (first < 0 || first >= n) {
        errorMessage(name, "y_init_val out of range.");
        return false;
    }
    if (blocks < 0 || first + blocks > n) {
        errorMessage(name, "y_final_val out of range.");
        return false;
    }
    return true;
}

// Radius range by distance, small-search switch and direction.
void radiusRange(int d, bool backward, int* rMin, int* rMax) {
    const EngineConfig* cfg = liveConfig();
    const bool small = cfg != nullptr && (cfg->low_quality & 0x8) != 0;
    const int row = d <= 1 ? 0 : (d == 2 ? 1 : 2);
    static constexpr int kNormal[3][2] = {{2, 4}, {3, 7}, {4, 10}};
    static constexpr int kBackward[3][2] = {{1, 3}, {1, 5}, {1, 7}};
    if (!small) {
        *rMin = kNormal[row][0];
        *rMax = kNormal[row][1];
    } else if (!backward) {
        *rMin = 0;
        *rMax = 1;
    } else {
        *rMin = kBackward[row][0];
        *rMax = kBackward[row][1];
    }
}

// The combined candidates of input blocks [lo, hi): field i of the
// distance scaled by factor as candidates i * c .. i * c + c - 1.
void combineBlocks(Vector* const* fields, int factor, int count, Vector* out, int lo, int hi) {
    const int c = fieldPerBlock(fields[0]);
    for (int i = 0; i < count; ++i)
        for (int p = 0; p < c; ++p)
            for (int b = lo; b < hi; ++b) {
                const Vector& v = candidate(fields[i], p, b);
                Vector& o = candidate(out, i * c + p, b);
                o.x = static_cast<int16_t>((v.x & ~1) * factor);
                o.y = static_cast<int16_t>((v.y & ~1) * factor);
                o.cost = 0;
            }
}

// The input blocks a run of macroblocks reads: at downsampling 2 a
// macroblock covers 2x2 input blocks, so whole input rows.
void inputBlocks(int across, int down, int first, int blocks, int* lo, int* hi) {
    *lo = first;
    *hi = first + blocks;
    if (downsampling() == 2 && blocks > 0) {
        const int mbAcross = across / 2;
        const int fx = first % mbAcross, fy = first / mbAcross;
        const int ly = (first + blocks - 1) / mbAcross;
        *lo = 2 * fy * across + 2 * fx;
        *hi = std::min((2 * ly + 2) * across, across * down);
    }
    *lo = std::clamp(*lo, 0, across * down);
    *hi = std::clamp(*hi, *lo, across * down);
}

// ccir2sifVector's per-macroblock work; list holds 4 * c elements.
void ccir2sifBlocks(const Vector* in, Vector* field, const Image* current, const Image* reference, int candidates,
                    Vector* list, int first, int blocks) {
    const int bxi = fieldAcross(in), c = fieldPerBlock(in);
    const int nx = bxi / 2;
    const auto sad = kernels().sadSparse4;
    const int w = current->width, h = current->height;
    for (int mb = first; mb < first + blocks; ++mb) {
        const int mx = mb % nx, my = mb / nx;
        const int x = 16 * mx, y = 16 * my;
        const uint8_t* cur = at(current, x, y);
        int used = 0;
        for (int q = 0; q < 4; ++q) {
            const int ib = (2 * my + q / 2) * bxi + 2 * mx + q % 2;
            for (int p = 0; p < c; ++p) {
                const Vector& v = candidate(in, p, ib);
                const int ux = v.x >> 2, uy = v.y >> 2;
                if (x + ux < 0 || x + ux > w - 16 || y + uy < 0 || y + uy > h - 16) continue;
                list[used++] = Vector{static_cast<int16_t>(2 * ux), static_cast<int16_t>(2 * uy),
                                      sad(cur, at(reference, x + ux, y + uy), w)};
            }
        }
        if (used == 0) list[used++] = Vector{0, 0, sad(cur, at(reference, x, y), w)};
        // Outside candidates take the place of copies of the last entry.
        for (int i = used; i < 4 * c; ++i) list[i] = list[used - 1];
        sortByClusterSize(list, static_cast<size_t>(4 * c));  // stable: equal costs keep their order
        int written = 0;
        for (int i = 0; i < 4 * c && written < candidates; ++i) {
            if (i > 0 && list[i].x == list[i - 1].x && list[i].y == list[i - 1].y) continue;
            candidate(field, written++, mb) = list[i];
        }
        for (; written < candidates; ++written) candidate(field, written, mb) = candidate(field, written - 1, mb);
    }
}

// selectVector's per-block work: writes both kept candidates of every block.
void selectBlocks(const Vector* in, Vector* field, int first, int blocks) {
    const int c = fieldPerBlock(in);
    const int n = blocksOf(in);
    const int k = std::min(c, 2);
    for (int b = first; b < first + blocks && b < n; ++b) {
        Vector kept[2] = {candidate(in, 0, b), candidate(in, 0, b)};
        int count = 1;
        const uint32_t limit = 8 * (static_cast<uint32_t>(kept[0].cost) / 256) + 8;
        bool stop = false;
        for (int p = 1; p < c && count < 2 && !stop; ++p) {
            const Vector& v = candidate(in, p, b);
            if (static_cast<uint32_t>(v.cost) / 256 > limit) break;
            bool pass = false;
            for (int r = 0; r < count; ++r) {
                if ((v.x & ~1) == (kept[r].x & ~1) && (v.y & ~1) == (kept[r].y & ~1)) {
                    stop = true;
                    break;
                }
                if (std::abs((v.x >> 1) - (kept[r].x >> 1)) < 2 && std::abs((v.y >> 1) - (kept[r].y >> 1)) < 2) {
                    pass = true;
                    break;
                }
            }
            if (stop || pass) continue;
            kept[count++] = v;
        }
        candidate(field, 0, b) = kept[0];
        if (k == 2) candidate(field, 1, b) = count == 2 ? kept[1] : kept[0];
    }
}

// bm_searchmask's per-block work (structure checked by the caller).
void searchMaskBlocks(const Image* current, const Image* reference, const Vector* candidates, Vector* out,
                      const Image* radii, int first, int blocks) {
    const bool progressive = progressiveSequence();
    const int v = progressive ? 1 : 5;
    const int nx = current->width / 16;
    const int c = fieldPerBlock(candidates);
    const uint8_t* radius = imageBytes(radii);
    const MaskSearchSettings set{fullPelLimits(), downsampling() == 2};
    for (int p = 0; p < c; ++p)
        for (int b = first; b < first + blocks; ++b) {
            const Vector& cand = candidate(candidates, p, b);
            if (p > 0) {
                const Vector& prev = candidate(candidates, p - 1, b);
                if ((cand.x & ~1) == (prev.x & ~1) && (cand.y & ~1) == (prev.y & ~1)) continue;
            }
            const int x = 16 * (b % nx), y = 16 * (b / nx);
            Vector* stored = out + 1 + static_cast<ptrdiff_t>(b) * v;
            if (progressive) {
                const Vector r = maskSearchFrame(current, reference, x, y, cand, radius[b], set);
                if (p == 0 || static_cast<uint32_t>(r.cost) < static_cast<uint32_t>(stored[0].cost)) stored[0] = r;
            } else {
                Vector r[5];
                maskSearchFrameFields(current, reference, x, y, cand, radius[b], r);
                for (int k = 0; k < 5; ++k)
                    if (p == 0 || static_cast<uint32_t>(r[k].cost) < static_cast<uint32_t>(stored[k].cost))
                        stored[k] = r[k];
            }
        }
}

bool searchMaskFits(const Image* current, const Image* reference, const Vector* candidates, const Vector* out,
                    const Image* radii) {
    const int v = progressiveSequence() ? 1 : 5;
    const int nx = current->width / 16, ny = current->height / 16;
    if (fieldAcross(candidates) != nx || fieldDown(candidates) != ny || fieldAcross(out) != nx ||
        fieldDown(out) != ny || fieldPerBlock(out) != v || reference->width != current->width ||
        reference->height != current->height || radii->width * radii->height < nx * ny) {
        errorMessage("bm_searchmask", "Invalid vector block structure.");
        return false;
    }
    return true;
}

bool ccir2sifFits(const Vector* in, const Image* current, const Image* reference) {
    const int bxi = fieldAcross(in), byi = fieldDown(in);
    if (bxi % 2 != 0 || byi % 2 != 0) {
        errorMessage("ccir2sifVector", "The input vector field must contain even numbers of blocks in both directions.");
        return false;
    }
    const int nx = bxi / 2, ny = byi / 2;
    if (current->width != nx * 16 || current->height != ny * 16 || reference->width != current->width ||
        reference->height != current->height) {
        errorMessage("ccir2sifVector", "The vector field size does not match the image size.");
        return false;
    }
    return true;
}

bool combineFits(Vector* const* fields, int count) {
    const int across = fieldAcross(fields[0]);
    const int down = fieldDown(fields[0]);
    const int c = fieldPerBlock(fields[0]);
    for (int i = 1; i < count; ++i) {
        if (fieldAcross(fields[i]) != across || fieldDown(fields[i]) != down || fieldPerBlock(fields[i]) != c) {
            errorMessage("combine_vectors", "Invalid vector block structure.");
            return false;
        }
    }
    return true;
}

// A field of the workspace with room for across * down * perBlock vectors,
// kept between calls; false when memory runs out.
bool reserveField(Vector** field, size_t* capacity, int across, int down, int perBlock) {
    const size_t elements = static_cast<size_t>(across) * down * perBlock;
    if (*field == nullptr || *capacity < elements) {
        safeFree(*field);
        *field = createvector(across, down, perBlock);
        *capacity = *field == nullptr ? 0 : elements;
        if (*field == nullptr) return false;
    }
    VectorFieldHeader h;
    h.blocks_across = static_cast<int16_t>(across);
    h.blocks_down = static_cast<int16_t>(down);
    h.count_and_per_block = static_cast<uint32_t>(across * down) << 16 | static_cast<uint32_t>(perBlock);
    std::memcpy(*field, &h, sizeof h);
    return true;
}

}  // namespace

void scaleVectorField(const Vector* in, int factor, Vector* out, int first, int blocks) {
    const int c = fieldPerBlock(in);
    for (int p = 0; p < c; ++p)
        for (int b = first; b < first + blocks; ++b) {
            const Vector& v = candidate(in, p, b);
            Vector& o = candidate(out, p, b);
            o.x = static_cast<int16_t>((v.x & ~1) * factor);
            o.y = static_cast<int16_t>((v.y & ~1) * factor);
            o.cost = 0;
        }
}

void appendVectorCandidates(const Vector* a, const Vector* b, Vector* out, int first, int blocks) {
    const int ca = fieldPerBlock(a);
    const int cb = fieldPerBlock(b);
    for (int blk = first; blk < first + blocks; ++blk) {
        for (int p = 0; p < ca; ++p) candidate(out, p, blk) = candidate(a, p, blk);
        for (int p = 0; p < cb; ++p) candidate(out, ca + p, blk) = candidate(b, p, blk);
    }
}

int combine_vectors(Vector* const* fields, int factor, int count, Vector** out, int first, int blocks) {
    *out = nullptr;
    if (!combineFits(fields, count)) return -11;
    const int across = fieldAcross(fields[0]);
    const int down = fieldDown(fields[0]);
    const int c = fieldPerBlock(fields[0]);
    int lo = 0, hi = 0;
    inputBlocks(across, down, first, blocks, &lo, &hi);
    Vector* result = createvector(across, down, count * c);
    if (result == nullptr) {
        errorMessage("combine_vectors", "Insufficient Memory.");
        return -7;
    }
    combineBlocks(fields, factor, count, result, lo, hi);
    *out = result;
    return 0;
}

int ccir2sifVector(const Vector* in, Vector** out, const Image* current, const Image* reference, int candidates,
                   int first, int blocks) {
    *out = nullptr;
    if (!ccir2sifFits(in, current, reference)) return -11;
    const int nx = fieldAcross(in) / 2, ny = fieldDown(in) / 2, c = fieldPerBlock(in);
    Vector* field = createvector(nx, ny, candidates);
    if (field == nullptr) {
        errorMessage("ccir2sifVector", "Cannot allocate memory for output vectors.");
        return -7;
    }
    Vector* list = static_cast<Vector*>(std::calloc(static_cast<size_t>(4 * c), sizeof(Vector)));
    if (list == nullptr) {
        safeFree(field);
        errorMessage("ccir2sifVector", "Cannot allocate memory for temporary vectors.");
        return -7;
    }
    if (!rangeOk("ccir2sifVector", first, blocks, nx * ny)) {
        std::free(list);
        safeFree(field);
        return -11;
    }
    ccir2sifBlocks(in, field, current, reference, candidates, list, first, blocks);
    std::free(list);
    *out = field;
    return 0;
}

int selectVector(const Vector* in, Vector** out, int first, int blocks) {
    *out = nullptr;
    const int c = fieldPerBlock(in);
    if (c > 240) {
        errorMessage("selectVector", "Too many input vectors per block.");
        return -11;
    }
    const int n = blocksOf(in);
    const int k = std::min(c, 2);
    Vector* field = createvector(fieldAcross(in), fieldDown(in), k);
    if (field == nullptr) return -7;
    std::memcpy(field + 1, in + 1, static_cast<size_t>(k) * n * sizeof(Vector));
    selectBlocks(in, field, first, blocks);
    *out = field;
    return 0;
}

void searchAreaMask(Vector* candidates, Image* radii, int rMin, int rMax, int lengthMin, int lengthMax, int first,
                    int blocks) {
    const int c = fieldPerBlock(candidates);
    const int n = blocksOf(candidates);
    const int slope = rMax == rMin ? 0 : (lengthMax - lengthMin + (rMax - rMin) / 2) / (rMax - rMin);
    uint8_t* radius = imageBytes(radii);
    const int cells = radii->width * radii->height;
    for (int b = first; b < first + blocks && b < n && b < cells; ++b) {
        const Vector& v0 = candidate(candidates, 0, b);
        const int px = v0.x >> 1, py = v0.y >> 1;
        const int length = static_cast<int>(std::sqrt(static_cast<double>(px * px + py * py)));
        int r;
        if (slope == 0 || length <= lengthMin)
            r = rMin;
        else if (length >= lengthMax)
            r = rMax;
        else
            r = (length - lengthMin) / slope + rMin;
        int k = 1;
        int xMin = px, xMax = px, yMin = py, yMax = py;
        for (int p = 1; p < c; ++p) {
            const Vector& v = candidate(candidates, p, b);
            const Vector& u = candidate(candidates, p - 1, b);
            if (v.x == u.x && v.y == u.y && v.cost == u.cost) break;
            ++k;
            xMin = std::min(xMin, v.x >> 1);
            xMax = std::max(xMax, v.x >> 1);
            yMin = std::min(yMin, v.y >> 1);
            yMax = std::max(yMax, v.y >> 1);
        }
        const int spread = std::max((xMax - xMin + 1) >> 1, (yMax - yMin + 1) >> 1);
        const int separate = k * (2 * r + 1) * (2 * r + 1);
        const int merged = (2 * (spread + r) + 1) * (2 * (spread + r) + 1);
        if (separate > merged) {
            // One window around the centre (halving rounds toward minus infinity).
            const Vector centre{static_cast<int16_t>(((xMax + xMin) >> 1) * 2),
                                static_cast<int16_t>(((yMax + yMin) >> 1) * 2), 0};
            for (int p = 0; p < c; ++p) candidate(candidates, p, b) = centre;
            r = spread + r;
        }
        radius[b] = static_cast<uint8_t>(std::min(r, 255));
    }
}

int bm_searchmask(const Image* current, const Image* reference, const Vector* candidates, Vector* out,
                  const Image* radii, int first, int blocks) {
    if (!searchMaskFits(current, reference, candidates, out, radii)) return -11;
    const int n = (current->width / 16) * (current->height / 16);
    if (!rangeOk("bm_searchmask", first, blocks, n)) return -11;
    searchMaskBlocks(current, reference, candidates, out, radii, first, blocks);
    return 0;
}

void freeMatchWorkspace(MatchWorkspace* ws) {
    Vector** fields[4] = {&ws->combined, &ws->coded, &ws->selected, &ws->full};
    for (Vector** f : fields) {
        safeFree(*f);
        *f = nullptr;
    }
    std::free(ws->lists);
    ws->lists = nullptr;
    if (ws->radii != nullptr) sfreeimage(ws->radii);
    *ws = MatchWorkspace{};
}

int prepareMatch(MatchJob* job, bool backward, MatchWorkspace* ws) {
    const char* name = backward ? "solomatch_backward" : "solomatch_forward";
    job->status = 0;
    const int d = job->distance;
    const int nx = job->current->width / 16;
    const int ny = job->current->height / 16;
    const int v = progressiveSequence() ? 1 : 5;
    auto fail = [&](int status) {
        job->status = status;
        return status;
    };
    // 1. Candidates at input resolution: the page itself, or the pages over
    // the distance combined.
    ws->backward = backward;
    ws->source = nullptr;
    ws->fields = nullptr;
    const Vector* cand;
    if (!backward && d == 1) {
        cand = ws->source = job->ccir[0];
    } else {
        ws->fields = backward ? job->ccir + 1 : job->ccir - (d - 1);
        ws->factor = backward ? -d : d;
        if (!combineFits(ws->fields, d)) return fail(-11);
        if (!reserveField(&ws->combined, &ws->combinedCapacity, fieldAcross(ws->fields[0]), fieldDown(ws->fields[0]),
                          d * fieldPerBlock(ws->fields[0]))) {
            errorMessage("combine_vectors", "Insufficient Memory.");
            return fail(-11);
        }
        cand = ws->combined;
    }
    // 2. Coding resolution.
    ws->downsampled = downsampling() == 2;
    if (ws->downsampled) {
        if (!ccir2sifFits(cand, job->current, job->reference)) return fail(-11);
        if (!reserveField(&ws->coded, &ws->codedCapacity, nx, ny, 4 * d)) {
            errorMessage("ccir2sifVector", "Cannot allocate memory for output vectors.");
            return fail(-11);
        }
        ws->listLength = 4 * fieldPerBlock(cand);
        const size_t listElements = static_cast<size_t>(ws->listLength) * ny;
        if (ws->lists == nullptr || ws->listsCapacity < listElements) {
            std::free(ws->lists);
            ws->lists = static_cast<Vector*>(std::calloc(listElements, sizeof(Vector)));
            ws->listsCapacity = ws->lists == nullptr ? 0 : listElements;
            if (ws->lists == nullptr) {
                errorMessage("ccir2sifVector", "Cannot allocate memory for temporary vectors.");
                return fail(-11);
            }
        }
        if (!rangeOk("ccir2sifVector", job->first, job->blocks, nx * ny)) return fail(-11);
        cand = ws->coded;
    }
    // 3. At most two per macroblock.
    const int c = fieldPerBlock(cand);
    if (c > 240) {
        errorMessage("selectVector", "Too many input vectors per block.");
        return fail(-11);
    }
    if (!reserveField(&ws->selected, &ws->selectedCapacity, fieldAcross(cand), fieldDown(cand), std::min(c, 2)))
        return fail(-11);
    // 4. and 5. Radius per macroblock.
    if (ws->radii == nullptr || ws->radii->width != nx || ws->radii->height != ny) {
        if (ws->radii != nullptr) sfreeimage(ws->radii);
        ws->radii = screateimage(ny, nx, 1);
        if (ws->radii == nullptr) {
            errorMessage(name, "Insufficient Memory.");
            return fail(-11);
        }
    }
    radiusRange(d, backward, &ws->rMin, &ws->rMax);
    // 6. Full-pel search, then half-pel refinement when planes are given.
    Vector* fullOut = job->out;
    if (job->planes != nullptr) {
        if (!reserveField(&ws->full, &ws->fullCapacity, nx, ny, v)) {
            errorMessage(name, "Insufficient Memory.");
            return fail(backward ? -7 : -11);
        }
        fullOut = ws->full;
    }
    if (!searchMaskFits(job->current, job->reference, ws->selected, fullOut, ws->radii) ||
        !rangeOk("bm_searchmask", job->first, job->blocks, nx * ny))
        return fail(-11);
    if (job->planes != nullptr &&
        !halfPelSearchFits(job->current, job->reference, job->planes, ws->full, job->out, job->first, job->blocks))
        return fail(-11);
    return 0;
}

void runMatchBlocks(const MatchJob& job, MatchWorkspace* ws, int first, int blocks) {
    const int d = job.distance;
    const Vector* cand = ws->source;
    if (cand == nullptr) {
        int lo = 0, hi = 0;
        inputBlocks(fieldAcross(ws->combined), fieldDown(ws->combined), first, blocks, &lo, &hi);
        combineBlocks(ws->fields, ws->factor, d, ws->combined, lo, hi);
        cand = ws->combined;
    }
    if (ws->downsampled) {
        const int nx = job.current->width / 16;
        Vector* list = ws->lists + static_cast<ptrdiff_t>(first / nx) * ws->listLength;
        ccir2sifBlocks(cand, ws->coded, job.current, job.reference, 4 * d, list, first, blocks);
        cand = ws->coded;
    }
    selectBlocks(cand, ws->selected, first, blocks);
    searchAreaMask(ws->selected, ws->radii, ws->rMin, ws->rMax, 10 * d, 30 * d, first, blocks);
    if (job.planes == nullptr) {
        searchMaskBlocks(job.current, job.reference, ws->selected, job.out, ws->radii, first, blocks);
    } else {
        searchMaskBlocks(job.current, job.reference, ws->selected, ws->full, ws->radii, first, blocks);
        halfPelSearchBlocks(job.current, job.reference, job.planes, ws->full, job.out, first, blocks);
    }
}

namespace {

// One direction's search of every block of the job, macroblock rows on the
// helper threads.
void searchDirection(MatchJob* job, bool backward) {
    MatchWorkspace ws;
    if (prepareMatch(job, backward, &ws) == 0) runMatchRows(*job, &ws, nullptr, nullptr);
    freeMatchWorkspace(&ws);
}

}  // namespace

void runMatchRows(const MatchJob& a, MatchWorkspace* wa, const MatchJob* b, MatchWorkspace* wb) {
    const int nx = a.current->width / 16;
    if (nx <= 0 || a.blocks <= 0) return;
    // Whole macroblock rows, so that no two ranges share an input block.
    const int firstRow = a.first / nx, endRow = (a.first + a.blocks + nx - 1) / nx;
    const int end = a.first + a.blocks;
    auto body = [&](int r0, int r1) {
        const int lo = std::max(a.first, (firstRow + r0) * nx);
        const int hi = std::min(end, (firstRow + r1) * nx);
        if (hi <= lo) return;
        runMatchBlocks(a, wa, lo, hi - lo);
        if (b != nullptr) runMatchBlocks(*b, wb, lo, hi - lo);
    };
    const int rows = endRow - firstRow;
    vplat::parallelFor(rows, matchParts(rows), body);
}

int matchParts(int rows) { return vplat::rangesFor(rows, 1); }

void solomatch_forward(MatchJob* job) { searchDirection(job, false); }
void solomatch_backward(MatchJob* job) { searchDirection(job, true); }

int solomatch(const Image* past, const Image* pastPlanes, const Image* current, const Image* future,
              const Image* futurePlanes, Vector* const* ccir, Vector* backwardOut, Vector* forwardOut,
              int forwardDistance, int backwardDistance) {
    const int n = (current->width / 16) * (current->height / 16);
    MatchJob forward{current, past, pastPlanes, ccir, forwardOut, forwardDistance, 0, n, 0};
    MatchJob backward{current, future, futurePlanes, ccir, backwardOut, backwardDistance, 0, n, 0};
    MatchWorkspace wf, wb;
    int rc = 0;
    if (forwardDistance != 0) rc = prepareMatch(&forward, false, &wf);
    if (rc == 0 && backwardDistance != 0) rc = prepareMatch(&backward, true, &wb);
    if (rc == 0) {
        if (forwardDistance != 0 && backwardDistance != 0)
            runMatchRows(forward, &wf, &backward, &wb);
        else if (forwardDistance != 0)
            runMatchRows(forward, &wf, nullptr, nullptr);
        else if (backwardDistance != 0)
            runMatchRows(backward, &wb, nullptr, nullptr);
    }
    freeMatchWorkspace(&wf);
    freeMatchWorkspace(&wb);
    return rc;
}
