// Match costs and line energies. SADs use the byte sum of absolute
// differences; the subsampled ones first gather the pattern's samples of
// several rows into one register with byte masks, one mask per row phase.
#include <algorithm>
#include <type_traits>

#include "kernels/mmx/simd_kernels.h"

namespace simd {
namespace {

// Byte masks, constant-initialised: row i of a table selects the columns
// congruent to i modulo the table's period.
template <int Period>
struct MaskTable {
    alignas(16) uint8_t bytes[Period][16];
    constexpr MaskTable() : bytes{} {
        for (int p = 0; p < Period; ++p)
            for (int k = 0; k < 16; ++k) bytes[p][k] = (k % Period) == p ? 0xFF : 0;
    }
    __m128i operator[](int phase) const {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[phase]));
    }
};

struct Masks {
    MaskTable<4> p4;
    MaskTable<8> p8;
    MaskTable<2> parity;
};
constexpr Masks kMasks{};
inline const Masks& masks() { return kMasks; }

inline int32_t total(__m128i sad) {
    return _mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8));
}

// Row r of an area, masked.
inline __m128i rowMasked(const uint8_t* p, int r, int stride, __m128i mask) {
    return _mm_and_si128(load16(p + r * stride), mask);
}

constexpr int kSparse4Phase[4] = {1, 2, 0, 3};
constexpr int kSparse8Phase[8] = {2, 6, 0, 4, 1, 5, 3, 7};

// The sparse4 samples of rows base + rows[0..n-1], gathered.
template <int N>
inline __m128i gather4(const uint8_t* p, int stride, int base, const int (&rows)[N]) {
    const Masks& m = masks();
    __m128i v = rowMasked(p, base + rows[0], stride, m.p4[kSparse4Phase[rows[0] & 3]]);
    for (int i = 1; i < N; ++i)
        v = _mm_or_si128(v, rowMasked(p, base + rows[i], stride, m.p4[kSparse4Phase[rows[i] & 3]]));
    return v;
}

template <typename T>
inline int32_t energy16(const T& rowAt, int gap) {
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r + gap < 16; ++r) {
        for (int h = 0; h < 2; ++h) {
            const __m128i d = _mm_subs_epi16(rowAt(r, h), rowAt(r + gap, h));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(d, d));
        }
    }
    return sum32(sum);
}

// Half h (columns 8h .. 8h + 7) of sample row r, widened to 16 bits.
struct SampleRows {
    const uint8_t* p;
    int stride;
    __m128i operator()(int r, int h) const {
        return _mm_unpacklo_epi8(load8(p + r * stride + 8 * h), _mm_setzero_si128());
    }
};
struct ResidualRows {
    const int16_t* p;
    __m128i operator()(int r, int h) const { return load16(p + 16 * r + 8 * h); }
};

}  // namespace

int32_t sadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride) {
    __m128i s = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r)
        s = _mm_add_epi32(s, _mm_sad_epu8(load16(cur + r * stride), load16(ref + r * stride)));
    return total(s);
}

int32_t sadField(const uint8_t* cur, const uint8_t* ref, int stride) {
    __m128i s = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 2)
        s = _mm_add_epi32(s, _mm_sad_epu8(load16(cur + r * stride), load16(ref + r * stride)));
    return total(s);
}

int32_t sadSparse4(const uint8_t* cur, const uint8_t* ref, int stride) {
    static constexpr int rows[4] = {0, 1, 2, 3};
    __m128i s = _mm_setzero_si128();
    for (int g = 0; g < 16; g += 4)
        s = _mm_add_epi32(s, _mm_sad_epu8(gather4(cur, stride, g, rows), gather4(ref, stride, g, rows)));
    return 4 * total(s);
}

// The sparse8 samples of the eight rows from p: row i keeps the bytes of
// its phase, so the group holds one sample of each row in every 8 bytes.
inline __m128i sparse8Group(const uint8_t* p, int stride, const Masks& m) {
    __m128i v = rowMasked(p, 0, stride, m.p8[kSparse8Phase[0]]);
    for (int i = 1; i < 8; ++i) v = _mm_or_si128(v, rowMasked(p, i, stride, m.p8[kSparse8Phase[i]]));
    return v;
}

int32_t sadSparse8(const uint8_t* cur, const uint8_t* ref, int stride) {
    const Masks& m = masks();
    const ptrdiff_t st = stride;
    const __m128i s = _mm_add_epi32(_mm_sad_epu8(sparse8Group(cur, stride, m), sparse8Group(ref, stride, m)),
                                    _mm_sad_epu8(sparse8Group(cur + 8 * st, stride, m),
                                                 sparse8Group(ref + 8 * st, stride, m)));
    return 8 * total(s);
}

int32_t sadChecker(const uint8_t* cur, const uint8_t* ref, int stride) {
    const Masks& m = masks();
    __m128i s = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 2) {
        const __m128i c = _mm_or_si128(rowMasked(cur, r, stride, m.parity[1]), rowMasked(cur, r + 1, stride, m.parity[0]));
        const __m128i f = _mm_or_si128(rowMasked(ref, r, stride, m.parity[1]), rowMasked(ref, r + 1, stride, m.parity[0]));
        s = _mm_add_epi32(s, _mm_sad_epu8(c, f));
    }
    return 2 * total(s);
}

int32_t sadCheckerField(const uint8_t* cur, const uint8_t* ref, int stride) {
    const Masks& m = masks();
    __m128i s = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 4) {
        const __m128i c = _mm_or_si128(rowMasked(cur, r, stride, m.parity[1]), rowMasked(cur, r + 2, stride, m.parity[0]));
        const __m128i f = _mm_or_si128(rowMasked(ref, r, stride, m.parity[1]), rowMasked(ref, r + 2, stride, m.parity[0]));
        s = _mm_add_epi32(s, _mm_sad_epu8(c, f));
    }
    return 2 * total(s);
}

int32_t sadBidirSparse(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int stride) {
    const Masks& m = masks();
    __m128i s = _mm_setzero_si128();
    for (int g = 0; g < 16; g += 4) {
        __m128i c = _mm_setzero_si128(), f = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) {
            const int r = g + i;
            const __m128i mask = m.p4[kSparse4Phase[i]];
            c = _mm_or_si128(c, rowMasked(cur, r, stride, mask));
            const __m128i avg = _mm_avg_epu8(load16(a + r * stride), load16(b + r * stride));
            f = _mm_or_si128(f, _mm_and_si128(avg, mask));
        }
        s = _mm_add_epi32(s, _mm_sad_epu8(c, f));
    }
    return 4 * total(s);
}

int32_t sadTwoPhase(const uint8_t* cur, const uint8_t* ref, int32_t* top, int32_t* bottom,
                    int stride) {
    static constexpr int topRows[2] = {0, 2};
    static constexpr int bottomRows[2] = {1, 3};
    __m128i t = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (int g = 0; g < 16; g += 4) {
        t = _mm_add_epi32(t, _mm_sad_epu8(gather4(cur, stride, g, topRows), gather4(ref, stride, g, topRows)));
        b = _mm_add_epi32(b, _mm_sad_epu8(gather4(cur, stride, g, bottomRows),
                                          gather4(ref, stride, g, bottomRows)));
    }
    *top = 4 * total(t);
    *bottom = 4 * total(b);
    return *top + *bottom;
}

// The Many forms gather the current area's samples once and keep them in
// registers for every reference area.

namespace {

// The current area's sparse4 samples, gathered once, and the cost of one
// reference area against them.
struct Sparse4Current {
    __m128i m0, m1, m2, m3, c0, c1, c2, c3;
    Sparse4Current(const uint8_t* cur, int stride) {
        static constexpr int rows[4] = {0, 1, 2, 3};
        const Masks& m = masks();
        m0 = m.p4[kSparse4Phase[0]];
        m1 = m.p4[kSparse4Phase[1]];
        m2 = m.p4[kSparse4Phase[2]];
        m3 = m.p4[kSparse4Phase[3]];
        c0 = gather4(cur, stride, 0, rows);
        c1 = gather4(cur, stride, 4, rows);
        c2 = gather4(cur, stride, 8, rows);
        c3 = gather4(cur, stride, 12, rows);
    }
    __m128i group(const uint8_t* p, ptrdiff_t st) const {
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(load16(p), m0), _mm_and_si128(load16(p + st), m1)),
                            _mm_or_si128(_mm_and_si128(load16(p + 2 * st), m2), _mm_and_si128(load16(p + 3 * st), m3)));
    }
    // The two halves' sums of one reference area (the reference group is
    // the byte sum's destination, so the current's groups stay as they are).
    __m128i sums(const uint8_t* r, ptrdiff_t st) const {
        const __m128i s01 = _mm_add_epi32(_mm_sad_epu8(group(r, st), c0), _mm_sad_epu8(group(r + 4 * st, st), c1));
        const __m128i s23 =
            _mm_add_epi32(_mm_sad_epu8(group(r + 8 * st, st), c2), _mm_sad_epu8(group(r + 12 * st, st), c3));
        return _mm_add_epi32(s01, s23);
    }
};

}  // namespace

namespace {

// The costs (the sums shifted left by Scale) of up to four areas side by
// side. A sum is two 64-bit halves, each below 2^15 (at most 64 byte
// differences), so signed packing keeps the halves: packed once, the
// halves of two areas are 32-bit lanes; packed again, the eight halves of
// four areas are 16-bit lanes, and one multiply-add by 2^Scale adds each
// area's two and scales them (the costs are far below 2^31). Each pair
// packed as soon as it is summed keeps few registers live. Entries past
// Cols are left as they are.
template <int Cols, int Scale, typename Sums>
inline void storeRow(int32_t* out, const Sums& sums) {
    if (Cols == 1) {
        out[0] = total(sums(0)) << Scale;
        return;
    }
    const __m128i z = _mm_setzero_si128();
    const __m128i x01 = _mm_packs_epi32(sums(0), sums(1));
    const __m128i x23 = Cols > 2 ? _mm_packs_epi32(sums(2), Cols > 3 ? sums(3) : z) : z;
    const __m128i costs = _mm_madd_epi16(_mm_packs_epi32(x01, x23), _mm_set1_epi16(1 << Scale));
    if (Cols == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), costs);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), costs);
        if (Cols == 3) out[2] = _mm_cvtsi128_si32(_mm_srli_si128(costs, 8));
    }
}

// storeRow's costs from the sums merged in pairs by shifts (each half below
// 2^16), which needs no constant register: for the checker runs, which
// keep every register busy.
inline __m128i merge(__m128i s0, __m128i s1) { return _mm_or_si128(s0, _mm_slli_si128(s1, 4)); }
template <int Cols, int Scale, typename Sums>
inline void storeRowMerged(int32_t* out, const Sums& sums) {
    static_assert(Cols == 2 || Cols == 3, "the checker runs");
    const __m128i x01 = merge(sums(0), sums(1));
    if constexpr (Cols == 2) {  // the upper halves onto the lower ones in place
        const __m128i upper = _mm_shuffle_epi32(x01, _MM_SHUFFLE(3, 2, 3, 2));
        const __m128i costs = _mm_slli_epi32(_mm_add_epi32(x01, upper), Scale);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), costs);
    } else {
        const __m128i x2 = sums(2);
        const __m128i costs =
            _mm_slli_epi32(_mm_add_epi32(_mm_unpacklo_epi64(x01, x2), _mm_unpackhi_epi64(x01, x2)), Scale);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), costs);
        out[2] = _mm_cvtsi128_si32(_mm_srli_si128(costs, 8));
    }
}

// The costs of count areas, four to a store; sums(i) gives area i's sums.
template <int Scale, typename Sums>
inline void storeMany(int32_t* out, int count, const Sums& sums) {
    int i = 0;
    for (; i + 4 <= count; i += 4) storeRow<4, Scale>(out + i, [&](int j) { return sums(i + j); });
    auto from = [&](int j) { return sums(i + j); };
    switch (count - i) {
        case 3: storeRow<3, Scale>(out + i, from); break;
        case 2: storeRow<2, Scale>(out + i, from); break;
        case 1: storeRow<1, Scale>(out + i, from); break;
        default: break;
    }
}

}  // namespace

namespace {

// The gathered group of reference rows y .. y + 3 at one column serves the
// areas dy = y, y - 4, y - 8 and y - 12 of that column (as their groups 0
// to 3), so a window is measured in tiles of four columns and up to
// TileRows rows of areas, each group gathered once per tile.
//
// A column's groups follow each other row by row, so they are built from
// row pairs: pair y holds row y in the bytes of phases 0 and 1 and row
// y + 1 in those of phases 2 and 3. The group of rows y .. y + 3 (row y at
// phase 1, y + 1 at 2, y + 2 at 0, y + 3 at 3) is pair y in the bytes of
// phases 1 and 2 and pair y + 2 in the others: two blends a row, each with
// one mask, in place of four masked rows.
//
// shape(group) is what a tile keeps of each group; tile(groups, dy0, dx0,
// rows, cols) measures the areas of the tile from groups[j][y], the kept
// group of rows dy0 + y .. dy0 + y + 3 at column dx0 + j.
template <int TileRows, typename Shape, typename Tile>
inline void sparse4Tiles(const uint8_t* ref, ptrdiff_t st, int across, int down, const Shape& shape,
                         const Tile& tile) {
    static_assert(kSparse4Phase[0] == 1 && kSparse4Phase[1] == 2 && kSparse4Phase[2] == 0 && kSparse4Phase[3] == 3,
                  "the row pairs follow the sparse4 phases");
    const Masks& m = masks();
    const __m128i first = _mm_or_si128(m.p4[0], m.p4[1]);  // a pair's bytes from its first row
    const __m128i upper = _mm_or_si128(m.p4[1], m.p4[2]);  // a group's bytes from its upper pair
    auto blend = [](__m128i a, __m128i b, __m128i mask) {  // a where mask is set, else b
        return _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(a, b), mask));
    };
    // The four columns' groups one after the other in one array.
    constexpr int kColumn = TileRows + 12;
    __m128i store[4 * kColumn];
    struct Columns {
        __m128i* base;
        __m128i* operator[](int j) const { return base + j * kColumn; }
    } const groups{store};
    for (int dy0 = 0; dy0 < down; dy0 += TileRows) {
        const int rows = std::min(TileRows, down - dy0);
        for (int dx0 = 0; dx0 < across; dx0 += 4) {
            const int cols = std::min(4, across - dx0);
            // Columns j .. j + K - 1 side by side, K = 2 while two are
            // left: their rounds share one loop and its two pointers.
            auto columns = [&](auto width, int j) {
                constexpr int K = decltype(width)::value;
                const uint8_t* p = ref + dy0 * st + dx0 + j;
                // Pairs y and y + 1 and row y + 2 are carried from group to
                // group; four groups a round, so that the four registers
                // come back to their roles. The round's rows and groups are
                // taken from two walking pointers, which the last one to
                // three groups go on from.
                __m128i a0[K], b0[K], c0[K], d0[K];
                for (int i = 0; i < K; ++i) {
                    c0[i] = load16(p + 2 * st + i);
                    a0[i] = blend(load16(p + i), load16(p + st + i), first);
                    b0[i] = blend(load16(p + st + i), c0[i], first);
                }
                const uint8_t* q = p + 3 * st;  // row y + 3 of the round's first group y
                __m128i* g = groups[j];
                __m128i* const end = g + rows + 12;
                auto step = [&](__m128i (&lower)[K], __m128i (&row)[K], __m128i (&below)[K], int k) {
                    for (int i = 0; i < K; ++i) {
                        below[i] = load16(q + k * st + i);
                        row[i] = blend(row[i], below[i], first);
                        lower[i] = blend(lower[i], row[i], upper);
                        g[k + i * kColumn] = shape(lower[i]);
                    }
                };
                for (; end - g >= 4; g += 4, q += 4 * st) {
                    step(a0, c0, d0, 0);
                    step(b0, d0, a0, 1);
                    step(c0, a0, b0, 2);
                    step(d0, b0, c0, 3);
                }
                const ptrdiff_t left = end - g;
                if (left > 0) step(a0, c0, d0, 0);
                if (left > 1) step(b0, d0, a0, 1);
                if (left > 2) step(c0, a0, b0, 2);
            };
            int j = 0;
            for (; j + 2 <= cols; j += 2) columns(std::integral_constant<int, 2>{}, j);
            if (j < cols) columns(std::integral_constant<int, 1>{}, j);
            tile(groups, dy0, dx0, rows, cols);
        }
    }
}

// f(integral_constant<int, cols>) for a tile's column count, 1 to 4.
template <typename F>
inline void byColumns(int cols, const F& f) {
    switch (cols) {
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 3: f(std::integral_constant<int, 3>{}); break;
        case 2: f(std::integral_constant<int, 2>{}); break;
        default: f(std::integral_constant<int, 1>{}); break;
    }
}

// The two-phase costs split a sparse4 group: its top rows (y and y + 2)
// fill the bytes of phases 0 and 1, its bottom rows those of phases 2 and
// 3, that is the low and the high 16 bits of each 32. With the low words
// moved to the lower half and the high words to the upper one, a single
// byte SAD gives the top sum in its low half and the bottom sum in its
// high half.
inline __m128i splitPhases(__m128i group) {
    constexpr int kOrder = _MM_SHUFFLE(3, 1, 2, 0);
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(group, kOrder), kOrder), kOrder);
}

// The top and the bottom costs (the sums shifted left by 2) of up to four
// areas side by side, from their split sums. Entries past Cols are left as
// they are.
template <int Cols, typename Sums>
inline void storeSplitRow(int32_t* top, int32_t* bottom, const Sums& sums) {
    const __m128i z = _mm_setzero_si128();
    const __m128i x01 = merge(sums(0), Cols > 1 ? sums(1) : z);  // t0 t1 b0 b1
    const __m128i x23 = Cols > 2 ? merge(sums(2), Cols > 3 ? sums(3) : z) : z;
    const __m128i t = _mm_slli_epi32(_mm_unpacklo_epi64(x01, x23), 2);
    const __m128i b = _mm_slli_epi32(_mm_unpackhi_epi64(x01, x23), 2);
    if (Cols == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(top), t);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom), b);
    } else if (Cols == 1) {
        top[0] = _mm_cvtsi128_si32(t);
        bottom[0] = _mm_cvtsi128_si32(b);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(top), t);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom), b);
        if (Cols == 3) {
            top[2] = _mm_cvtsi128_si32(_mm_srli_si128(t, 8));
            bottom[2] = _mm_cvtsi128_si32(_mm_srli_si128(b, 8));
        }
    }
}

}  // namespace

void sadSparse4Window(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* costs) {
    const Sparse4Current c(cur, stride);
    const ptrdiff_t line = across;  // a local, which the cost stores cannot alias
    auto keep = [](__m128i g) { return g; };
    auto tile = [&](const auto& groups, int dy0, int dx0, int rows, int cols) {
        // The current's groups as locals: the cost stores could alias the
        // gathered object, not these.
        const __m128i c0 = c.c0, c1 = c.c1, c2 = c.c2, c3 = c.c3;
        auto sums = [&](int j, int dy) {
            const __m128i* g = groups[j] + dy;
            return _mm_add_epi32(_mm_add_epi32(_mm_sad_epu8(g[0], c0), _mm_sad_epu8(g[4], c1)),
                                 _mm_add_epi32(_mm_sad_epu8(g[8], c2), _mm_sad_epu8(g[12], c3)));
        };
        int32_t* out = costs + static_cast<ptrdiff_t>(dy0) * line + dx0;
        byColumns(cols, [&](auto width) {
            for (int dy = 0; dy < rows; ++dy, out += line)
                storeRow<decltype(width)::value, 2>(out, [&](int j) { return sums(j, dy); });
        });
    };
    sparse4Tiles<16>(ref, stride, across, down, keep, tile);
}

// The sparse4 window's groups serve both phases: each kept split, one SAD
// a group gives an area's top and bottom sums together.
void sadTwoPhaseWindow(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* top,
                       int32_t* bottom) {
    const Sparse4Current c(cur, stride);
    const __m128i c0 = splitPhases(c.c0), c1 = splitPhases(c.c1), c2 = splitPhases(c.c2), c3 = splitPhases(c.c3);
    auto split = [](__m128i g) { return splitPhases(g); };
    auto tile = [&](const auto& groups, int dy0, int dx0, int rows, int cols) {
        auto sums = [&](int j, int dy) {
            const __m128i* g = groups[j] + dy;
            return _mm_add_epi32(_mm_add_epi32(_mm_sad_epu8(g[0], c0), _mm_sad_epu8(g[4], c1)),
                                 _mm_add_epi32(_mm_sad_epu8(g[8], c2), _mm_sad_epu8(g[12], c3)));
        };
        const ptrdiff_t at = static_cast<ptrdiff_t>(dy0) * across + dx0;
        int32_t *t = top + at, *b = bottom + at;
        byColumns(cols, [&](auto width) {
            for (int dy = 0; dy < rows; ++dy, t += across, b += across)
                storeSplitRow<decltype(width)::value>(t, b, [&](int j) { return sums(j, dy); });
        });
    };
    sparse4Tiles<16>(ref, stride, across, down, split, tile);
}

namespace {

// Rows r and r + gap of an area, the odd columns of the first and the even
// ones of the second in one register.
inline __m128i checkerPair(const uint8_t* p, ptrdiff_t at, ptrdiff_t gap, __m128i odd, __m128i even) {
    return _mm_or_si128(_mm_and_si128(load16(p + at), odd), _mm_and_si128(load16(p + at + gap), even));
}

// The row offsets of a frame run: the stride and three odd multiples of
// it. Row j of a run lies at base j / 8 (the run's start, 8 and 16 rows
// below) plus one offset scaled by 1, 2, 4 or 8, loaded in one addressing
// form: written as additions, the compiler derives each row's address from
// the one before or keeps every address of a run, more than the registers
// hold. The loads read nothing the kernel writes (the areas are read-only
// while it runs), so they need not be ordered with its stores.
struct FrameRows {
    ptrdiff_t s1, s3, s5, s7;
    explicit FrameRows(ptrdiff_t st) : s1(st), s3(3 * st), s5(5 * st), s7(7 * st) {}
    template <int Scale>
    static __m128i load(const uint8_t* base, ptrdiff_t offset) {
        __m128i v;
        __asm__("movdqu (%1,%2,%c3), %0" : "=x"(v) : "r"(base), "r"(offset), "i"(Scale));
        return v;
    }
    // Row j (0 to 7) below base.
    __m128i row(const uint8_t* base, int j) const {
        switch (j) {
            case 0: return load16(base);
            case 1: return load<1>(base, s1);
            case 2: return load<2>(base, s1);
            case 3: return load<1>(base, s3);
            case 4: return load<4>(base, s1);
            case 5: return load<1>(base, s5);
            case 6: return load<2>(base, s3);
            default: return load<1>(base, s7);
        }
    }
};

// The checker costs of N areas that follow each other one pattern row
// apart (each area's first row the next row of the one before): pair k of
// area t is P(t + 2k), the odd columns of row t + 2k and the even ones of
// the row after, so each P of the run is gathered once and added to the
// costs of all areas that use it.
template <int Gap, int N>
inline void checkerRun(const __m128i* c, const uint8_t* r, ptrdiff_t gap, const FrameRows& rows, __m128i odd,
                       int32_t* out) {
    constexpr int kPairs = 16 / (2 * Gap);
    constexpr int kRows = N + 2 * kPairs - 1;
    __m128i s[N];
    for (int t = 0; t < N; ++t) s[t] = _mm_setzero_si128();
    // P as next ^ ((next ^ row) & odd): one mask register, fewer spills.
    // A field's rows are walked one gap at a time, so that a run keeps one
    // row pointer where addresses from its start took more registers than
    // there are (and spills); a frame's come from FrameRows.
    const uint8_t* at = r;
    const uint8_t* bases[3] = {r, nullptr, nullptr};
    if constexpr (Gap == 1) {
        bases[1] = r + 8 * rows.s1;
        if constexpr (kRows > 16) bases[2] = bases[1] + 8 * rows.s1;
    }
    __m128i next = load16(r);
#pragma GCC unroll 32
    for (int j = 0; j < kRows - 1; ++j) {
        const __m128i row = next;
        if constexpr (Gap == 2) {
            at += gap;
            next = load16(at);
        } else {
            next = rows.row(bases[(j + 1) / 8], (j + 1) % 8);
        }
        const __m128i p = _mm_xor_si128(next, _mm_and_si128(_mm_xor_si128(next, row), odd));
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t) {
            const int k = j - t;
            if (k >= 0 && k % 2 == 0 && k / 2 < kPairs) {
                s[t] = _mm_add_epi32(s[t], _mm_sad_epu8(p, c[k / 2]));
                // Each sum is kept as it goes: the compiler's regrouping of
                // the additions would hold a run's byte sums until its end,
                // more than the registers hold.
                __asm__("" : "+x"(s[t]));
            }
        }
    }
    if constexpr (N == 1)
        out[0] = 2 * total(s[0]);
    else
        storeRowMerged<N, 1>(out, [&](int t) { return s[t]; });
}

// The checker costs of 16 rows (gap 1) or of one field's 8 rows (gap 2),
// runs of up to three areas a pattern row apart taken together.
template <int Gap>
void checkerMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    constexpr int kPairs = 16 / (2 * Gap);
    const Masks& m = masks();
    const __m128i odd = m.parity[1], even = m.parity[0];
    const ptrdiff_t st = stride, gap = Gap * st;
    __m128i c[kPairs];
    for (int k = 0; k < kPairs; ++k) c[k] = checkerPair(cur, 2 * k * gap, gap, odd, even);
    const FrameRows rows(st);
    // Walked by list position, the runs' bookkeeping keeps to registers.
    const uint8_t* const* p = refs;
    const uint8_t* const* const end = refs + count;
    int32_t* out = costs;
    while (p != end) {
        const uint8_t* r = p[0];
        const ptrdiff_t left = end - p;
        if (left >= 2 && p[1] == r + gap) {
            if (left >= 3 && p[2] == r + 2 * gap) {
                checkerRun<Gap, 3>(c, r, gap, rows, odd, out);
                p += 3;
                out += 3;
            } else {
                checkerRun<Gap, 2>(c, r, gap, rows, odd, out);
                p += 2;
                out += 2;
            }
        } else {
            if constexpr (Gap == 1) {
                checkerRun<Gap, 1>(c, r, gap, rows, odd, out);
            } else {
                __m128i sum = _mm_sad_epu8(c[0], checkerPair(r, 0, gap, odd, even));
                for (int k = 1; k < kPairs; ++k)
                    sum = _mm_add_epi32(sum, _mm_sad_epu8(c[k], checkerPair(r, 2 * k * gap, gap, odd, even)));
                *out = 2 * total(sum);
            }
            ++p;
            ++out;
        }
    }
}

}  // namespace

void sadCheckerMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    checkerMany<1>(cur, refs, count, stride, costs);
}

void sadCheckerFieldMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    checkerMany<2>(cur, refs, count, stride, costs);
}

void sadSparse4Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    const Sparse4Current c(cur, stride);
    storeMany<2>(costs, count, [&](int i) { return c.sums(refs[i], stride); });
}

// sadSparse8 with the current area's two groups gathered once.
void sadSparse8Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    const Masks& m = masks();
    const ptrdiff_t st = stride;
    const __m128i c0 = sparse8Group(cur, stride, m), c1 = sparse8Group(cur + 8 * st, stride, m);
    for (int i = 0; i < count; ++i) {
        const uint8_t* r = refs[i];
        costs[i] = 8 * total(_mm_add_epi32(_mm_sad_epu8(sparse8Group(r, stride, m), c0),
                                           _mm_sad_epu8(sparse8Group(r + 8 * st, stride, m), c1)));
    }
}

// The average of two areas is taken after gathering (each byte of a
// gathered group comes from one row, and the average works byte by byte),
// so when every pair shares one of its areas, as the joint refinement's
// sweeps do, that area is gathered once for all.
void sadBidirSparseMany(const uint8_t* cur, const uint8_t* const* a, const uint8_t* const* b, int count, int stride,
                        int32_t* costs) {
    const Sparse4Current c(cur, stride);
    const ptrdiff_t st = stride;
    // Each list checked on its own, to its first other area: a sweep's
    // moving list differs at its second.
    auto allSame = [count](const uint8_t* const* p) {
        for (int i = 1; i < count; ++i)
            if (p[i] != p[0]) return false;
        return true;
    };
    const bool sameB = allSame(b);
    const bool sameA = !sameB && allSame(a);
    if (count > 1 && (sameA || sameB)) {
        const uint8_t* const* moving = sameB ? a : b;
        const uint8_t* shared = sameB ? b[0] : a[0];
        const __m128i g0 = c.group(shared, st), g1 = c.group(shared + 4 * st, st),
                      g2 = c.group(shared + 8 * st, st), g3 = c.group(shared + 12 * st, st);
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = moving[i];
            const __m128i s01 = _mm_add_epi32(_mm_sad_epu8(_mm_avg_epu8(c.group(p, st), g0), c.c0),
                                              _mm_sad_epu8(_mm_avg_epu8(c.group(p + 4 * st, st), g1), c.c1));
            const __m128i s23 = _mm_add_epi32(_mm_sad_epu8(_mm_avg_epu8(c.group(p + 8 * st, st), g2), c.c2),
                                              _mm_sad_epu8(_mm_avg_epu8(c.group(p + 12 * st, st), g3), c.c3));
            costs[i] = 4 * total(_mm_add_epi32(s01, s23));
        }
        return;
    }
    auto avg = [&](const uint8_t* p, const uint8_t* q, ptrdiff_t at, __m128i mask) {
        return _mm_and_si128(_mm_avg_epu8(load16(p + at), load16(q + at)), mask);
    };
    auto group = [&](const uint8_t* p, const uint8_t* q, ptrdiff_t at) {
        return _mm_or_si128(_mm_or_si128(avg(p, q, at, c.m0), avg(p, q, at + st, c.m1)),
                            _mm_or_si128(avg(p, q, at + 2 * st, c.m2), avg(p, q, at + 3 * st, c.m3)));
    };
    for (int i = 0; i < count; ++i) {
        const uint8_t *p = a[i], *q = b[i];
        const __m128i s01 = _mm_add_epi32(_mm_sad_epu8(group(p, q, 0), c.c0), _mm_sad_epu8(group(p, q, 4 * st), c.c1));
        const __m128i s23 =
            _mm_add_epi32(_mm_sad_epu8(group(p, q, 8 * st), c.c2), _mm_sad_epu8(group(p, q, 12 * st), c.c3));
        costs[i] = 4 * total(_mm_add_epi32(s01, s23));
    }
}

int32_t fieldLineEnergyShort(const int16_t* residual256) { return energy16(ResidualRows{residual256}, 2); }
int32_t frameLineEnergyShort(const int16_t* residual256) { return energy16(ResidualRows{residual256}, 1); }
int32_t fieldLineEnergy(const uint8_t* samples, int stride) { return energy16(SampleRows{samples, stride}, 2); }
int32_t frameLineEnergy(const uint8_t* samples, int stride) { return energy16(SampleRows{samples, stride}, 1); }

int32_t macroblockVariance(const uint8_t* samples, int stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s = zero, q = zero;
    for (int r = 0; r < 16; ++r) {
        const __m128i v = load16(samples + r * stride);
        s = _mm_add_epi32(s, _mm_sad_epu8(v, zero));
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        q = _mm_add_epi32(q, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    const int32_t mean = total(s) >> 4;
    return sum32(q) - mean * mean;
}

}  // namespace simd
