// Filter mask and scene-cut detection.
#include "analysis/filtermask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/hme.h"
#include "frame/log.h"
#include "kernels/kernels.h"

namespace {

// Turns a picture's motion vector field into a mask of filter strength classes, and spots scene
// cuts on the way. filtermask drives it: the cut test on the summed costs comes first, then the
// vectors are grouped by similarity, small spatial groups are absorbed by neighbours, and each
// remaining motion becomes a class by its energy. The classes are then spread over picture
// borders, enlarged four times each way and averaged into the caller's mask. Buffers, the cost sum
// and the clusters of the previous picture live in one shared state without a lock, so pictures
// must be handled one at a time and in order.
struct ClusterEntry {
    int32_t id;
    int32_t count;
    int32_t x;
    int32_t y;
    // Starts as x * x + y * y in full pels. vector2mask replaces it with the smoothed value when
    // the cluster follows an earlier one, and the next picture reads that value.
    double energy;
};

// Links a cluster of this picture to the one it follows. x and y repeat the current cluster's
// vector and serve as the lookup key; previous and current are indices into the two cluster lists,
// not ids.
struct MatchEntry {
    int32_t x;
    int32_t y;
    int32_t previous;
    int32_t current;
};

// One region found by the first fill, with its size at that time. Later merges update BlockStatus,
// not this entry, so mv_spatial checks both.
struct SpatialEntry {
    int32_t root;
    int32_t size;
};

// Per block during the spatial merge: region size (at roots), flags and the
// region label (the root's raster index; a full int32, so every block count
// the configuration allows fits).
struct BlockStatus {
    // Valid at the block that is the region's root. An absorbed root keeps its old value, so test
    // member before relying on it.
    int32_t size;
    int32_t label;
    uint8_t root;
    uint8_t member;
};

// Serves twice: as the least count for a histogram entry to act as a cluster centre, and as the
// least block count for a region to stay on its own in mv_spatial.
constexpr int kMinRegion = 6;
// Bounds the recursion and so the stack use. A fill that reaches the limit leaves blocks
// unclaimed; these become roots of further regions with the same vector. Walks are made just for
// regions under kMinRegion blocks, which are too small to reach it.
constexpr int kMaxDepth = 100;

struct MaskState {
    int32_t previousCostSum = 0;  // lives as long as the library
    Vector* clustered = nullptr;
    Vector* workList = nullptr;
    int workCount = 0;
    SpatialEntry* spatial = nullptr;
    BlockStatus* status = nullptr;
    int spatialCount = 0;
    // Two lists used in turn: toggle selects the list of the current picture and the other one
    // holds the previous picture's clusters.
    ClusterEntry* clusters[2] = {nullptr, nullptr};
    int clusterCapacity = 0;
    int clusterCount[2] = {0, 0};
    MatchEntry* matches = nullptr;
    int matchCapacity = 0;
    // How many entries of the previous list may be matched. Zero switches the temporal smoothing
    // off for the next picture, without touching the list.
    int previousClusters = 0;
    int toggle = 0;
    Image* classImage = nullptr;
    uint8_t* tempAverage = nullptr;
    size_t tempAverageSize = 0;
};
MaskState g_mask;

// Half-pel to full-pel. The shift rounds towards minus infinity, so 7 gives 3 and -3 gives -2.
inline int fullPel(int16_t v) { return v >> 1; }

// The plan record's position in the attached plan; -1 when it is not there.
int planIndex(const FciRecord* record, const FciRecord* plan, int count) {
    if (plan == nullptr || record < plan || record >= plan + count) return -1;
    return static_cast<int>(record - plan);
}

// Depth-first fill over 4-neighbours with equal vectors from block b.
void fillRegion(const Vector* v, int across, int down, int b, int label, int depth, int* reached) {
    const int x = b % across, y = b / across;
    const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
    for (const auto& nb : neighbours) {
        if (nb[0] < 0 || nb[0] >= across || nb[1] < 0 || nb[1] >= down) continue;
        const int k = nb[1] * across + nb[0];
        BlockStatus& s = g_mask.status[k];
        if (s.root || s.member) continue;
        if (v[k].x != v[b].x || v[k].y != v[b].y) continue;
        s.member = 1;
        s.label = label;
        ++*reached;
        if (depth + 1 < kMaxDepth) fillRegion(v, across, down, k, label, depth + 1, reached);
    }
}

// Collects the blocks of region label reachable from b (each once).
void walkRegion(int across, int down, int b, int label, int depth, uint8_t* seen, int* list, int* count) {
    const int x = b % across, y = b / across;
    const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
    for (const auto& nb : neighbours) {
        if (nb[0] < 0 || nb[0] >= across || nb[1] < 0 || nb[1] >= down) continue;
        const int k = nb[1] * across + nb[0];
        if (seen[k] || g_mask.status[k].label != label) continue;
        seen[k] = 1;
        list[(*count)++] = k;
        if (depth + 1 < kMaxDepth) walkRegion(across, down, k, label, depth + 1, seen, list, count);
    }
}

// Sizes both arrays for exactly n blocks. They are freed and made together, so a failure leaves
// neither and the next call tries again. Old contents are lost on a change of size.
bool ensureSpatial(int n) {
    if (g_mask.spatial != nullptr && g_mask.spatialCount == n) return true;
    std::free(g_mask.spatial);
    std::free(g_mask.status);
    g_mask.spatial = static_cast<SpatialEntry*>(std::calloc(static_cast<size_t>(n), sizeof(SpatialEntry)));
    g_mask.status = static_cast<BlockStatus*>(std::calloc(static_cast<size_t>(n), sizeof(BlockStatus)));
    if (g_mask.spatial == nullptr || g_mask.status == nullptr) {
        std::free(g_mask.spatial);
        std::free(g_mask.status);
        g_mask.spatial = nullptr;
        g_mask.status = nullptr;
        g_mask.spatialCount = 0;
        return false;
    }
    g_mask.spatialCount = n;
    return true;
}

// Grows the three lists to n entries, enough for the worst case of one cluster per block. Each new
// pointer is stored at once, since realloc may already have released the old block; the capacities
// follow later, so a failed growth is tried again on the next call.
bool ensureClusterLists(int n) {
    if (g_mask.clusters[0] != nullptr && g_mask.clusterCapacity >= n && g_mask.matchCapacity >= n) return true;
    ClusterEntry* a = static_cast<ClusterEntry*>(std::realloc(g_mask.clusters[0], static_cast<size_t>(n) * sizeof(ClusterEntry)));
    if (a == nullptr) {
        errorMessage("vector2mask", "Could not allocate memory for cluster list.");
        return false;
    }
    g_mask.clusters[0] = a;
    ClusterEntry* b = static_cast<ClusterEntry*>(std::realloc(g_mask.clusters[1], static_cast<size_t>(n) * sizeof(ClusterEntry)));
    if (b == nullptr) {
        errorMessage("vector2mask", "Could not allocate memory for cluster list.");
        return false;
    }
    g_mask.clusters[1] = b;
    // A larger list starts without clusters of an earlier size.
    if (g_mask.clusterCapacity < n) {
        g_mask.clusterCount[0] = g_mask.clusterCount[1] = 0;
        g_mask.previousClusters = 0;
    }
    g_mask.clusterCapacity = n;
    MatchEntry* m = static_cast<MatchEntry*>(std::realloc(g_mask.matches, static_cast<size_t>(n) * sizeof(MatchEntry)));
    if (m == nullptr) {
        errorMessage("vector2mask", "Could not allocate memory for similar cluster list.");
        return false;
    }
    g_mask.matches = m;
    g_mask.matchCapacity = n;
    return true;
}

}  // namespace

// Together with the setter this lets a caller carry the scene-cut history over. Setting 0 means no
// history, and the next field then cannot count as a cut unless it is null.
int32_t previousCostSum() { return g_mask.previousCostSum; }
void setPreviousCostSum(int32_t sum) { g_mask.previousCostSum = sum; }

// A cut needs a cost sum above six times the previous one and above eight per block. With 1350
// blocks and a previous sum of 2000 the limits are 12000 and 10800, so 12001 is a cut; after a
// previous sum of 1000 the second limit decides. A null field counts as a cut and leaves the
// stored sum alone.
int detectSceneCut(const Vector* field) {
    if (field == nullptr) return 1;
    const int n = fieldAcross(field) * fieldDown(field) * fieldPerBlock(field);
    uint32_t sum = 0;
    // The low eight bits are dropped per vector before adding, so a cost below 256 adds nothing,
    // however many there are.
    for (int b = 0; b < n; ++b) sum += static_cast<uint32_t>(field[1 + b].cost) >> 8;
    const int32_t s = static_cast<int32_t>(sum);
    const int32_t p = g_mask.previousCostSum;
    const int blocks = fieldAcross(field) * fieldDown(field);
    const bool cut = p != 0 && s > 6 * static_cast<int64_t>(p) && s > 8 * static_cast<int64_t>(blocks);
    // Stored after a cut too, so the next picture is measured against the new scene and not
    // against the old one.
    g_mask.previousCostSum = s;
    return cut ? 1 : 0;
}

void adjustPlanAtSceneCut(FciRecord* plan, int count, int index) {
    if (plan == nullptr || index < 0 || index >= count) return;
    FciRecord& cut = plan[index];
    setFciFlags(cut, static_cast<uint16_t>(fciFlags(cut) & ~kFciAdaptiveFilter));
    int r = index;
    if (fciFlags(plan[r]) & kFciB) {
        // In coding order the reference that ends a run of B pictures comes
        // before them: it follows the cut in display order.
        while (r > 0 && (fciFlags(plan[r]) & kFciB)) --r;
        if (fciFlags(plan[r]) & kFciB) return;
    }
    FciRecord& ref = plan[r];
    const uint16_t flags = fciFlags(ref);
    if (!(flags & kFciP)) return;
    setFciFlags(ref, static_cast<uint16_t>((flags & (kFciAdaptiveFilter | kFciPause)) | kFciI));
    setFciForwardDistance(ref, 0);
    for (int g = r - 1; g >= 0; --g) {
        if (fciFlags(plan[g]) & kFciGopStart) {
            setFciGopPCount(plan[g], static_cast<uint8_t>(fciGopPCount(plan[g]) - 1));
            setFciGopICount(plan[g], static_cast<uint8_t>(fciGopICount(plan[g]) + 1));
            break;
        }
    }
}

void adjustGopAtSceneCut(FciRecord* record) {
    FciRecord* plan = getFciList();
    const int count = getFciCount();
    const int index = planIndex(record, plan, count);
    if (index < 0) {
        // A record outside the plan: only its own filter flag changes.
        if (record != nullptr) setFciFlags(*record, static_cast<uint16_t>(fciFlags(*record) & ~kFciAdaptiveFilter));
        return;
    }
    adjustPlanAtSceneCut(plan, count, index);
}

// Called after a cut or a picture without adaptive filtering, so that the next mask is not
// smoothed with clusters from unrelated or older motion.
void resetMaskTracking() { g_mask.previousClusters = 0; }

// Squared difference relative to the squared length of the vector sum, so fast motions may differ
// more than slow ones. Full-pel (10, 0) and (12, 0) give 16 * 4 / 484, about 0.13, while (0, 0)
// and (3, 0) give 9 / 6.25 = 1.44. The two formulas agree at q = 100, and the fixed divisor avoids
// dividing by zero for still or opposite vectors.
double vectorDistance(const Vector& a, const Vector& b) {
    const double ax = fullPel(a.x), ay = fullPel(a.y), bx = fullPel(b.x), by = fullPel(b.y);
    const double d = (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
    const double q = (ax + bx) * (ax + bx) + (ay + by) * (ay + by);
    return q >= 100 ? 16 * d / q : d / 6.25;
}

// Reorders and overwrites list, so callers pass a copy. Afterwards the first k entries are the
// cluster centres, largest first, with cost holding the number of blocks behind each. Returns 0
// when no motion gathers kMinRegion blocks.
int buildVectorHistogram(Vector* list, int n) {
    if (n <= 0) return 0;
    std::sort(list, list + n, [](const Vector& a, const Vector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (m > 0 && list[m - 1].x == list[i].x && list[m - 1].y == list[i].y) {
            ++list[m - 1].cost;
        } else {
            // Compacting in place works because m is at most i, so no entry is overwritten before
            // it has been read.
            list[m] = Vector{list[i].x, list[i].y, 1};
            ++m;
        }
    }
    // Largest count first; equal counts keep the order of (x, y).
    auto byCount = [](const Vector& a, const Vector& b) { return a.cost > b.cost; };
    std::stable_sort(list, list + m, byCount);
    for (int i = 0; i < m; ++i) {
        if (list[i].cost == 0) continue;
        for (int j = i + 1; j < m; ++j) {
            if (list[j].cost == 0) continue;
            // The more frequent vector absorbs the rarer one and keeps its own value. The test is
            // against that value alone, so a chain of similar vectors does not drift into one
            // cluster.
            if (vectorDistance(list[i], list[j]) < 1.0) {
                list[i].cost += list[j].cost;
                list[j].cost = 0;
            }
        }
    }
    // Sorted again because the merge changed the counts. Absorbed entries have count 0 and sink to
    // the end, which lets the loop below stop at the first small one.
    std::stable_sort(list, list + m, byCount);
    int k = 0;
    while (k < m && list[k].cost >= kMinRegion) ++k;
    return k;
}

// Needs k of at least 1, as clusters[0] is read without a test. On equal distance the lower index
// wins, which is the cluster with the larger count.
void assignClusters(Vector* clustered, int n, const Vector* clusters, int k) {
    for (int b = 0; b < n; ++b) {
        Vector& v = clustered[1 + b];
        int best = 0;
        double bestDistance = vectorDistance(v, clusters[0]);
        for (int i = 1; i < k; ++i) {
            const double d = vectorDistance(v, clusters[i]);
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        v.x = clusters[best].x;
        v.y = clusters[best].y;
    }
}

// Labels connected regions of equal vectors, then merges those under kMinRegion blocks into the
// neighbouring region with the nearest vector. Changes the vectors in place; returns 0, or -7
// without memory.
int mv_spatial(Vector* clustered) {
    const int across = fieldAcross(clustered), down = fieldDown(clustered);
    const int n = across * down;
    if (!ensureSpatial(n)) {
        errorMessage("cluster", "Could not allocate memory for spatial cluster list.");
        return -7;
    }
    Vector* v = clustered + 1;
    BlockStatus* st = g_mask.status;
    std::memset(st, 0, static_cast<size_t>(n) * sizeof(BlockStatus));
    int roots = 0;
    for (int b = 0; b < n; ++b) {
        if (st[b].root || st[b].member) continue;
        st[b].root = 1;
        st[b].label = b;
        int reached = 1;
        fillRegion(v, across, down, b, b, 0, &reached);
        st[b].size = reached;
        g_mask.spatial[roots++] = SpatialEntry{b, reached};
    }
    // Smallest first; equal sizes keep the raster order of their roots.
    std::stable_sort(g_mask.spatial, g_mask.spatial + roots,
                     [](const SpatialEntry& a, const SpatialEntry& b) { return a.size < b.size; });
    uint8_t* seen = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    int* region = static_cast<int*>(std::malloc(static_cast<size_t>(n) * sizeof(int)));
    if (seen == nullptr || region == nullptr) {
        std::free(seen);
        std::free(region);
        errorMessage("cluster", "Could not allocate memory for spatial cluster list.");
        return -7;
    }
    // Working from the smallest region up lets tiny ones join into a larger one first. For
    // example, a region of 2 that absorbs 4 single blocks reaches 6 and is then left alone.
    for (int i = 0; i < roots && g_mask.spatial[i].size < kMinRegion; ++i) {
        const int root = g_mask.spatial[i].root;
        // The list still holds the first sizes: an entry may since have been absorbed, or have
        // grown large enough by absorbing others.
        if (st[root].member || st[root].size >= kMinRegion) continue;
        int count = 0;
        seen[root] = 1;
        region[count++] = root;
        walkRegion(across, down, root, root, 0, seen, region, &count);
        int found = -1;
        double bestDistance = 0;
        for (int j = 0; j < count; ++j) {
            const int b = region[j];
            const int x = b % across, y = b / across;
            const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& nb : neighbours) {
                if (nb[0] < 0 || nb[0] >= across || nb[1] < 0 || nb[1] >= down) continue;
                const int k = nb[1] * across + nb[0];
                if (st[k].label == root) continue;
                const double d = vectorDistance(v[b], v[k]);
                if (found < 0 || d < bestDistance) {
                    found = k;
                    bestDistance = d;
                }
            }
        }
        // Clears just the marks that were set, which keeps the cost down to the region's size and
        // leaves seen all zero for the next one.
        for (int j = 0; j < count; ++j) seen[region[j]] = 0;
        // Happens when the region covers the whole field, as with a field of fewer than six blocks
        // and one vector. It then stays as it is.
        if (found < 0) {
            warningMessage("mv_spatial", "Did not find a similar neighbor for a small spatial cluster.");
            continue;
        }
        const int target = st[found].label;
        st[target].size += st[root].size;
        // Clears the half-pel bit, so 7 becomes 6 and -3 becomes -4. fullPel gives the same result
        // before and after, so vector2mask still puts these blocks in one cluster with the
        // target's root.
        const int16_t tx = static_cast<int16_t>(v[target].x & ~1);
        const int16_t ty = static_cast<int16_t>(v[target].y & ~1);
        for (int j = 0; j < count; ++j) {
            const int b = region[j];
            v[b].x = tx;
            v[b].y = ty;
            // Relabelling every block, not just the root, keeps each label pointing at a live
            // root, which later walks and merges rely on.
            st[b].root = 0;
            st[b].member = 1;
            st[b].label = target;
        }
    }
    std::free(seen);
    std::free(region);
    return 0;
}

// Takes the first across * down vectors of the field and leaves the field unchanged. The copy in
// clustered keeps the raster order, while the work list is reordered by the histogram. With k = 0
// the vectors keep their own values and go straight to the spatial merge.
int cluster(const Vector* field, Vector* clustered) {
    const int n = fieldAcross(field) * fieldDown(field);
    if (g_mask.workList == nullptr || g_mask.workCount != n) {
        safeFree(g_mask.workList);
        g_mask.workList = createvector(1, 1, n);
        if (g_mask.workList == nullptr) {
            g_mask.workCount = 0;
            errorMessage("cluster", "Could not allocate memory for cluster list.");
            return -7;
        }
        g_mask.workCount = n;
    }
    if (!ensureSpatial(n)) {
        errorMessage("cluster", "Could not allocate memory for spatial cluster list.");
        return -7;
    }
    Vector* work = g_mask.workList + 1;
    for (int b = 0; b < n; ++b) work[b] = Vector{field[1 + b].x, field[1 + b].y, 0};
    std::memcpy(clustered + 1, work, static_cast<size_t>(n) * sizeof(Vector));
    const int k = buildVectorHistogram(work, n);
    if (k > 0) assignClusters(clustered, n, work, k);
    return mv_spatial(clustered);
}

// Gives one class per block in an image owned by the shared state; it is overwritten by the next
// call and must not be freed by the caller. Returns null on failure.
Image* vector2mask(const Vector* clustered, int offset) {
    const int across = fieldAcross(clustered), down = fieldDown(clustered);
    const int n = across * down;
    if (g_mask.classImage == nullptr) {
        g_mask.classImage = screateimage(down, across, 1);
        if (g_mask.classImage == nullptr) {
            errorMessage("vector2mask", "Could not allocate mask image.");
            return nullptr;
        }
    } else if (g_mask.classImage->width != across || g_mask.classImage->height != down) {
        if (sresizeimage(g_mask.classImage, down, across) == nullptr) {
            errorMessage("vector2mask", "Could not resize mask image.");
            return nullptr;
        }
    }
    if (!ensureClusterLists(n)) return nullptr;
    // 1. The current list becomes the previous one.
    g_mask.toggle ^= 1;
    ClusterEntry* current = g_mask.clusters[g_mask.toggle];
    const ClusterEntry* previous = g_mask.clusters[g_mask.toggle ^ 1];
    const int previousCount = g_mask.previousClusters;
    int count = 0;
    int matchCount = 0;
    // 2. Clusters of this picture: one per distinct full-pel vector.
    int32_t* owner = static_cast<int32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (owner == nullptr) {
        errorMessage("vector2mask", "Could not allocate memory for cluster list.");
        return nullptr;
    }
    int last = -1;
    for (int b = 0; b < n; ++b) {
        const int x = fullPel(clustered[1 + b].x), y = fullPel(clustered[1 + b].y);
        int found = -1;
        // Neighbouring blocks often share a vector, so the cluster of the block before is tried
        // ahead of the full search.
        if (last >= 0 && current[last].x == x && current[last].y == y) {
            found = last;
        } else {
            for (int i = 0; i < count; ++i)
                if (current[i].x == x && current[i].y == y) {
                    found = i;
                    break;
                }
        }
        if (found < 0) {
            found = count;
            current[count] = ClusterEntry{count + 1, 0, x, y, static_cast<double>(x * x + y * y)};
            ++count;
        }
        ++current[found].count;
        owner[b] = found;
        last = found;
    }
    // 3. Each cluster follows the nearest cluster of the previous picture.
    if (previousCount > 0) {
        for (int i = 0; i < count; ++i) {
            int best = -1;
            int bestDistance = 0;
            for (int j = 0; j < previousCount; ++j) {
                const int dx = current[i].x - previous[j].x, dy = current[i].y - previous[j].y;
                const int d = dx * dx + dy * dy;
                // The limit of 256 is a distance of 16 full pels. A cluster that moved further
                // from all earlier ones gets no match and uses its plain energy.
                if (d <= 256 && (best < 0 || d < bestDistance)) {
                    best = j;
                    bestDistance = d;
                }
            }
            if (best >= 0) g_mask.matches[matchCount++] = MatchEntry{current[i].x, current[i].y, best, i};
        }
    }
    // 4. Classes by energy, smoothed with the followed cluster's energy.
    static constexpr double kThresholds[5] = {1, 9, 25, 64, 144};
    uint8_t* classes = imageBytes(g_mask.classImage);
    for (int b = 0; b < n; ++b) {
        const ClusterEntry& c = current[owner[b]];
        double e = static_cast<double>(c.x) * c.x + static_cast<double>(c.y) * c.y;
        if (matchCount > 0) {
            for (int m = 0; m < matchCount; ++m) {
                if (g_mask.matches[m].x == c.x && g_mask.matches[m].y == c.y) {
                    // Three quarters of the old energy and one quarter of the new. Vector (6, 0)
                    // has energy 36 and would be class 3 with offset 0; following a cluster of
                    // energy 100 gives 0.75 * 64 + 36 = 84, which is class 4. Recomputing e from
                    // the vector for each block keeps the result the same for all blocks of the
                    // cluster.
                    e = 0.75 * (previous[g_mask.matches[m].previous].energy - e) + e;
                    current[owner[b]].energy = e;
                    break;
                }
            }
        }
        int cls = offset;
        for (double t : kThresholds)
            if (e > t) ++cls;
        if (cls > 5) cls = 5;
        // With an offset in use, class 1 is lifted to 2: offset 1 and a still block give 2, not 1.
        if (cls == 1 && offset != 0) cls = 2;
        classes[b] = static_cast<uint8_t>(cls);
    }
    std::free(owner);
    g_mask.clusterCount[g_mask.toggle] = count;
    g_mask.previousClusters = count;
    return g_mask.classImage;
}

// Looks for flat bars at the four edges. From each edge it moves inwards while every sample lies
// within 10 of the outermost line's mean; the first line that fails gives the width. With flat
// columns 0 to 15 the scan stops at k = 16 and left is 16. A side that is flat up to the middle,
// or nearly so, counts as having no bar.
void detectPictureBorders(const Image* inputY, PictureBorders* borders) {
    const int w = inputY->width, h = inputY->height;
    const uint8_t* p = imageBytes(inputY);
    auto sample = [p, w](int x, int y) { return static_cast<int>(p[static_cast<ptrdiff_t>(y) * w + x]); };
    auto columnMean = [&](int x) {
        int64_t s = 0;
        for (int y = 0; y < h; ++y) s += sample(x, y);
        return static_cast<int>(s / h);
    };
    auto rowMean = [&](int y) {
        int64_t s = 0;
        for (int x = 0; x < w; ++x) s += sample(x, y);
        return static_cast<int>(s / w);
    };
    auto columnUniform = [&](int x, int ref) {
        for (int y = 0; y < h; ++y)
            if (std::abs(sample(x, y) - ref) > 10) return false;
        return true;
    };
    auto rowUniform = [&](int y, int ref) {
        for (int x = 0; x < w; ++x)
            if (std::abs(sample(x, y) - ref) > 10) return false;
        return true;
    };
    *borders = PictureBorders{0, 0, 0, 0};
    if (w <= 0 || h <= 0) return;
    int ref = columnMean(0);
    for (int k = 0; k < w / 2; ++k)
        if (!columnUniform(k, ref)) {
            borders->left = k <= w / 2 - 2 ? k : 0;
            break;
        }
    ref = columnMean(w - 1);
    for (int k = w - 1; k >= w / 2 + 1; --k)
        if (!columnUniform(k, ref)) {
            borders->right = k >= w / 2 + 2 ? w - 1 - k : 0;
            break;
        }
    ref = rowMean(0);
    for (int k = 0; k < h / 2; ++k)
        if (!rowUniform(k, ref)) {
            borders->top = k <= h / 2 - 2 ? k : 0;
            break;
        }
    ref = rowMean(h - 1);
    for (int k = h - 1; k >= h / 2 + 1; --k)
        if (!rowUniform(k, ref)) {
            borders->bottom = k >= h / 2 + 2 ? h - 1 - k : 0;
            break;
        }
}

// Gives bar blocks the classes of the nearest content, since vectors found in flat bars say little
// about motion. The content's own edge cells are first raised to their inner neighbour's class,
// also where there is no bar.
void fillMaskBorders(Image* classImage, const PictureBorders& borders) {
    const int bx = classImage->width, by = classImage->height;
    if (bx <= 0 || by <= 0) return;
    uint8_t* c = imageBytes(classImage);
    auto cell = [c, bx](int col, int row) -> uint8_t& { return c[static_cast<ptrdiff_t>(row) * bx + col]; };
    // Content columns c0..c1 and rows r0..r1, kept inside the image.
    const int c0 = std::clamp(borders.left ? borders.left / 16 + 1 : 0, 0, bx - 1);
    // Mirrors c0: a right bar of 16 gives bx - 3, leaving out two columns, just as a left bar of
    // 16 starts the content at column 2. The clamps keep c1 at or after c0 even when bars meet.
    const int c1 = std::clamp(borders.right ? bx - (borders.right + 16) / 16 - 1 : bx - 1, c0, bx - 1);
    const int r0 = std::clamp(borders.top ? borders.top / 16 + 1 : 0, 0, by - 1);
    const int r1 = std::clamp(borders.bottom ? by - (borders.bottom + 16) / 16 - 1 : by - 1, r0, by - 1);
    // The inner neighbours fall back to the edge cell itself when the content is one column or row
    // wide.
    const int c0n = std::min(c0 + 1, c1), c1n = std::max(c1 - 1, c0);
    const int r0n = std::min(r0 + 1, r1), r1n = std::max(r1 - 1, r0);
    for (int r = r0; r <= r1; ++r) {
        cell(c0, r) = std::max(cell(c0, r), cell(c0n, r));
        cell(c1, r) = std::max(cell(c1, r), cell(c1n, r));
    }
    for (int col = c0; col <= c1; ++col) {
        cell(col, r0) = std::max(cell(col, r0), cell(col, r0n));
        cell(col, r1) = std::max(cell(col, r1), cell(col, r1n));
    }
    for (int r = r0; r <= r1; ++r) {
        for (int col = 0; col < c0; ++col) cell(col, r) = cell(c0, r);
        for (int col = c1 + 1; col < bx; ++col) cell(col, r) = cell(c1, r);
    }
    // Must follow the sideways fill: rows r0 and r1 are then complete across the full width, so
    // the corners get a class as well.
    for (int col = 0; col < bx; ++col) {
        for (int r = 0; r < r0; ++r) cell(col, r) = cell(col, r0);
        for (int r = r1 + 1; r < by; ++r) cell(col, r) = cell(col, r1);
    }
}

// Writes each class into a 4 by 4 square. The smaller of both sizes is used, so neither image is
// overrun; mask cells beyond that are left as they were.
void upsampleMask(const Image* classImage, Image* mask) {
    const int bx = std::min(classImage->width, mask->width / 4);
    const int by = std::min(classImage->height, mask->height / 4);
    const uint8_t* c = imageBytes(classImage);
    uint8_t* m = imageBytes(mask);
    for (int j = 0; j < by; ++j)
        for (int r = 0; r < 4; ++r) {
            uint8_t* row = m + static_cast<ptrdiff_t>(4 * j + r) * mask->width;
            for (int i = 0; i < bx; ++i) std::memset(row + 4 * i, c[j * classImage->width + i], 4);
        }
}

// Returns 0, -7 without memory or -11 for a size mismatch or a failed class image. On a cut or for
// a picture without adaptive filtering, just the first mask byte is set, as a marker, and the rest
// of the mask is stale. Callers must look at that byte before using the mask.
int filtermask(const Image* inputY, const Vector* field, Image* mask, FciRecord* record) {
    uint8_t* first = imageBytes(mask);
    // Runs for every picture, adaptive or not, so the stored cost sum stays that of the picture
    // just before. It also catches a null field before its geometry is read below.
    if (detectSceneCut(field)) {
        adjustGopAtSceneCut(record);
        resetMaskTracking();
        first[0] = kMaskSceneCut;
        return 0;
    }
    if (!(fciFlags(*record) & kFciAdaptiveFilter)) {
        resetMaskTracking();
        first[0] = kMaskNotAdaptive;
        return 0;
    }
    const int across = fieldAcross(field), down = fieldDown(field);
    if (mask->width != 4 * across || mask->height != 4 * down) {
        errorMessage("filtermask", "The filter mask does not match the vector field.");
        return -11;
    }
    if (g_mask.clustered == nullptr || fieldAcross(g_mask.clustered) != across ||
        fieldDown(g_mask.clustered) != down) {
        safeFree(g_mask.clustered);
        g_mask.clustered = createvector(across, down, 1);
        if (g_mask.clustered == nullptr) {
            errorMessage("filtermask", "Could not allocate memory for clustered vector field.");
            return -7;
        }
    }
    const size_t maskBytes = static_cast<size_t>(mask->width) * mask->height;
    if (g_mask.tempAverage == nullptr || g_mask.tempAverageSize != maskBytes) {
        std::free(g_mask.tempAverage);
        g_mask.tempAverage = static_cast<uint8_t*>(std::malloc(maskBytes));
        g_mask.tempAverageSize = g_mask.tempAverage ? maskBytes : 0;
        if (g_mask.tempAverage == nullptr) {
            errorMessage("filtermask", "Could not allocate memory for tempAverage mask.");
            return -7;
        }
    }
    if (cluster(field, g_mask.clustered) != 0) return -7;
    Image* classes = vector2mask(g_mask.clustered, fciFilterOffset(*record));
    if (classes == nullptr) return -11;
    PictureBorders borders;
    detectPictureBorders(inputY, &borders);
    // Borders are filled before the enlargement and averaging, so that classes from the bars do
    // not bleed into the picture content next to them.
    fillMaskBorders(classes, borders);
    upsampleMask(classes, mask);
    const KernelSet& k = kernels();
    // Horizontal pass into the temporary, vertical pass back, so the final result ends up in the
    // caller's mask.
    k.maskAverageHorizontal(imageBytes(mask), g_mask.tempAverage, mask->width, mask->height);
    k.maskAverageVertical(g_mask.tempAverage, imageBytes(mask), mask->width, mask->height);
    return 0;
}

// Also resets sizes, toggle and cluster history, so a later filtermask call starts afresh and
// allocates again.
void freeFilterMask() {
    safeFree(g_mask.clustered);
    safeFree(g_mask.workList);
    std::free(g_mask.spatial);
    std::free(g_mask.status);
    std::free(g_mask.clusters[0]);
    std::free(g_mask.clusters[1]);
    std::free(g_mask.matches);
    sfreeimage(g_mask.classImage);
    std::free(g_mask.tempAverage);
    // The cost sum is carried over the reset; at 0 the first picture afterwards could not be
    // recognised as a cut.
    const int32_t keep = g_mask.previousCostSum;
    g_mask = MaskState{};
    g_mask.previousCostSum = keep;
}
