// Block movement, reordering and prediction, 8 or 16 samples per step.
// Loads are unaligned and never wider than the area the kernel may read.
#include "kernels/mmx/simd_kernels.h"

namespace simd {
namespace {

inline const uint8_t* at(const Image* p, int x, int y) {
    // The row offset is widened before the multiply, so a tall, wide plane cannot overflow 32
    // bits.
    return imageBytes(p) + static_cast<ptrdiff_t>(y) * p->width + x;
}
// An area's first row and the plane's row step, read from the plane once
// (a store may alias the plane's record, so a row address taken after one
// reloads both).
struct Area {
    uint8_t* first;
    ptrdiff_t stride;
    uint8_t* row(int r) const { return first + r * stride; }
};
inline Area area(const Image* p, int x, int y) {
    return {imageBytes(p) + static_cast<ptrdiff_t>(y) * p->width + x, p->width};
}
// Zero-extends the low eight bytes to 16-bit lanes and ignores the upper eight, so an 8-byte load
// is enough.
inline __m128i widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }

template <int W>
inline __m128i loadRow(const uint8_t* p) {
    return W == 8 ? load8(p) : load16(p);
}
template <int W>
inline void storeRow(uint8_t* p, __m128i v) {
    // A 16-byte store at W = 8 would run into the next buffer row, which in the field forms
    // belongs to the other field.
    if (W == 8)
        store8(p, v);
    else
        store16(p, v);
}

// Rows r = 0 .. rows - 1 of the source, rowStep plane rows apart, into rows
// outStep apart of the buffer. The vertical forms carry the lower row's
// loads (and its horizontal average) on to the next output row.
template <int W, bool H, bool V>
inline void predict(const Image* p, int x, int y, uint8_t* out, int rows, int rowStep, int outStep) {
    // With rowStep 2 the walk stays in one field, and so does the row below that the vertical
    // forms average with.
    const ptrdiff_t step = static_cast<ptrdiff_t>(rowStep) * p->width;
    const uint8_t* a = at(p, x, y);
    if (H && V) {
        __m128i l = loadRow<W>(a), r = loadRow<W>(a + 1);
        // The average rounds up, so the XOR is kept beside it: l + r = 2m - (e & 1), as 3 and 4
        // give m = 4, e = 7 and 8 - 1 = 7. Averaging m with n alone would round twice: the pairs
        // 0, 1 and 0, 0 give 1 and 0, then 1, though the four samples sum to only 1.
        __m128i m = _mm_avg_epu8(l, r), e = _mm_xor_si128(l, r);
        for (int k = 0; k < rows; ++k) {
            a += step;
            l = loadRow<W>(a);
            r = loadRow<W>(a + 1);
            const __m128i n = _mm_avg_epu8(l, r), f = _mm_xor_si128(l, r);
            storeRow<W>(out + k * outStep * W, averageOfFour(m, e, n, f));
            m = n;
            e = f;
        }
    } else if (V) {
        __m128i above = loadRow<W>(a);
        // The load comes after the advance, so rows outputs read rows + 1 source rows, the last
        // one step below the area.
        for (int k = 0; k < rows; ++k) {
            a += step;
            const __m128i below = loadRow<W>(a);
            storeRow<W>(out + k * outStep * W, _mm_avg_epu8(above, below));
            above = below;
        }
    } else {
        for (int k = 0; k < rows; ++k, a += step) {
            // The horizontal form reads W + 1 samples of each row, the extra one being the column
            // to the right of the area.
            const __m128i v = H ? _mm_avg_epu8(loadRow<W>(a), loadRow<W>(a + 1)) : loadRow<W>(a);
            storeRow<W>(out + k * outStep * W, v);
        }
    }
}

// First shifts the source and the buffer by the same number of rows. With Rows = 4, Step = 2 and
// First = 1, plane rows y + 1, y + 3, y + 5 and y + 7 land in buffer rows 1, 3, 5 and 7 and the
// even rows stay untouched, so a top and a bottom call can fill one buffer from different
// positions.
template <int W, int Rows, int Step, int First, bool H, bool V>
void pred(const Image* p, int x, int y, uint8_t* out) {
    predict<W, H, V>(p, x, y + First, out + First * W, Rows, Step, Step);
}

}  // namespace

void loadBlock(const Image* plane, DctBlock* out, int x, int y) {
    const Area a = area(plane, x, y);
    for (int r = 0; r < 8; ++r) store16(out->v + 8 * r, widen(load8(a.row(r))));
}

void diffBlock(const Image* plane, const Image* ref, DctBlock* out, int x, int y) {
    // One stride serves both planes, so ref must be as wide as plane; otherwise its rows after the
    // first would be read from the wrong place.
    const ptrdiff_t stride = plane->width;
    const uint8_t* a = imageBytes(plane) + y * stride + x;
    const uint8_t* b = imageBytes(ref) + y * stride + x;
    for (int r = 0; r < 8; ++r)
        store16(out->v + 8 * r,
                _mm_sub_epi16(widen(load8(a + r * stride)), widen(load8(b + r * stride))));
}

void storeBlock(const uint8_t* src, Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    for (int r = 0; r < 8; ++r) store8(d.row(r), load8(src + 8 * r));
}

void storeBlockClip(const DctBlock* src, Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    for (int r = 0; r < 8; ++r) {
        const __m128i v = load16(src->v + 8 * r);
        // The unsigned pack clips each signed value to a byte, so -5 becomes 0 and 300 becomes
        // 255. Only the low eight bytes are stored, so the second operand just fills the register.
        store8(d.row(r), _mm_packus_epi16(v, v));
    }
}

void addBlockClip(const DctBlock* src, Image* plane, int x, int y) {
    const Area a = area(plane, x, y);
    for (int r = 0; r < 8; ++r) {
        uint8_t* d = a.row(r);
        // The add has to saturate: 200 + 32700 stays at 32767 and packs to 255, where a wrapping
        // add would turn negative and pack to 0.
        const __m128i v = _mm_adds_epi16(widen(load8(d)), load16(src->v + 8 * r));
        store8(d, _mm_packus_epi16(v, v));
    }
}

void clearBlock(Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    for (int r = 0; r < 8; ++r) store8(d.row(r), _mm_setzero_si128());
}

void storeMacroblock(const uint8_t* src, Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    for (int r = 0; r < 16; ++r) store16(d.row(r), load16(src + 16 * r));
}

void clearMacroblock(Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    for (int r = 0; r < 16; ++r) store16(d.row(r), _mm_setzero_si128());
}

void splitMacroblock(const uint8_t* src256, DctBlock* quartet) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r) {
        const __m128i v = load16(src256 + 16 * r);
        // r >> 3 picks the upper or lower pair of blocks and r & 7 the row inside them: macroblock
        // row 10 goes to row 2 of blocks 2 and 3.
        DctBlock* left = quartet + (r >> 3) * 2;
        store16(left[0].v + 8 * (r & 7), _mm_unpacklo_epi8(v, zero));
        store16(left[1].v + 8 * (r & 7), _mm_unpackhi_epi8(v, zero));
    }
}

// Copies the residual into four blocks, laid out as in splitMacroblock, and sums the magnitudes on
// the way. Each run of eight values counts for at most 32767; residuals within +-255, as
// diffMacroblock makes them, reach only 2040 and are summed exactly. The 32 runs together stay
// below 2^21, so the 32-bit total cannot overflow.
int32_t gatherMacroblock(const int16_t* residual256, DctBlock* quartet) {
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    // Unrolled, every load and store lies at a fixed offset.
#pragma GCC unroll 4
    for (int group = 0; group < 4; ++group) {
        // Eight block rows: the left and right halves of macroblock rows
        // 4 * group .. 4 * group + 3.
        __m128i a[8];
        for (int i = 0; i < 4; ++i) {
            const int r = 4 * group + i;
            const __m128i lv = load16(residual256 + 16 * r);
            const __m128i rv = load16(residual256 + 16 * r + 8);
            DctBlock* left = quartet + (r >> 3) * 2;
            store16(left[0].v + 8 * (r & 7), lv);
            store16(left[1].v + 8 * (r & 7), rv);
            a[2 * i] = _mm_max_epi16(lv, _mm_subs_epi16(zero, lv));  // |v|, -32768 gives 32767
            a[2 * i + 1] = _mm_max_epi16(rv, _mm_subs_epi16(zero, rv));
        }
        // Saturating sums of each row's 8 magnitudes: the two 4-value
        // halves first, then pairwise, ending with one row sum per lane.
        __m128i s[4];
        for (int i = 0; i < 4; ++i)
            s[i] = _mm_adds_epi16(_mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]),
                                  _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]));
        // Left and right sums sit in neighbouring lanes, so moving 32-bit units keeps each pair
        // together while the rows are folded.
        const __m128i t0 = _mm_adds_epi16(_mm_unpacklo_epi32(s[0], s[1]), _mm_unpackhi_epi32(s[0], s[1]));
        const __m128i t1 = _mm_adds_epi16(_mm_unpacklo_epi32(s[2], s[3]), _mm_unpackhi_epi32(s[2], s[3]));
        const __m128i rows = _mm_adds_epi16(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
        // Multiplying by one and adding neighbours widens the eight row sums to four 32-bit lanes.
        // The multiply is signed, which is why the sums above must stop at 32767.
        total = _mm_add_epi32(total, _mm_madd_epi16(rows, _mm_set1_epi16(1)));
    }
    return sum32(total);
}

// Writes cur - pred in row order, the layout gatherMacroblock takes, and accumulates the squared
// differences in the same pass. The largest total, 256 * 255 * 255 = 16646400, fits easily in 32
// bits.
int32_t diffMacroblock(const uint8_t* cur, const uint8_t* pred, int16_t* residual) {
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    // Four rows a step: fully unrolled, the compiler spills the partial sums.
#pragma GCC unroll 4
    for (int r = 0; r < 16; ++r) {
        const __m128i c = load16(cur + 16 * r), p = load16(pred + 16 * r);
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero));
        store16(residual + 16 * r, lo);
        store16(residual + 16 * r + 8, hi);
        total = _mm_add_epi32(total, _mm_madd_epi16(lo, lo));
        total = _mm_add_epi32(total, _mm_madd_epi16(hi, hi));
    }
    return sum32(total);
}

int32_t bidirMacroblock(const uint8_t* cur, const uint8_t* a, const uint8_t* b, uint8_t* average,
                        int16_t* residual) {
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
#pragma GCC unroll 4
    for (int r = 0; r < 16; ++r) {
        const __m128i m = _mm_avg_epu8(load16(a + 16 * r), load16(b + 16 * r));
        // The average is stored before cur's row is loaded, so average must not overlap cur.
        store16(average + 16 * r, m);
        const __m128i c = load16(cur + 16 * r);
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(m, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(m, zero));
        store16(residual + 16 * r, lo);
        store16(residual + 16 * r + 8, hi);
        total = _mm_add_epi32(total, _mm_madd_epi16(lo, lo));
        total = _mm_add_epi32(total, _mm_madd_epi16(hi, hi));
    }
    return sum32(total);
}

void averageBlockPred(const uint8_t* a, const uint8_t* b, Image* plane, int x, int y) {
    const Area d = area(plane, x, y);
    // Halves round up, so 1 and 2 give 2, the same rounding bidirMacroblock uses for its average.
    for (int r = 0; r < 8; ++r) store8(d.row(r), _mm_avg_epu8(load8(a + 8 * r), load8(b + 8 * r)));
}

// Fills in only the prediction members. The template arguments are width, rows, row step, first
// row, then the horizontal and vertical half-pel flags, and they must agree with the member's
// name, since every instance has the same signature and the compiler cannot catch a swap.
void fillPrediction(KernelSet* s) {
    s->predBlockCopy = pred<8, 8, 1, 0, false, false>;
    s->predBlockH = pred<8, 8, 1, 0, true, false>;
    s->predBlockV = pred<8, 8, 1, 0, false, true>;
    s->predBlockHV = pred<8, 8, 1, 0, true, true>;
    s->predMacroblockCopy = pred<16, 16, 1, 0, false, false>;
    s->predMacroblockH = pred<16, 16, 1, 0, true, false>;
    s->predMacroblockV = pred<16, 16, 1, 0, false, true>;
    s->predMacroblockHV = pred<16, 16, 1, 0, true, true>;
    // The field forms produce half the rows, two apart, so the buffer keeps its full 8x8 or 16x16
    // layout.
    s->predFieldBlockTopCopy = pred<8, 4, 2, 0, false, false>;
    s->predFieldBlockTopH = pred<8, 4, 2, 0, true, false>;
    s->predFieldBlockTopV = pred<8, 4, 2, 0, false, true>;
    s->predFieldBlockTopHV = pred<8, 4, 2, 0, true, true>;
    s->predFieldBlockBottomCopy = pred<8, 4, 2, 1, false, false>;
    s->predFieldBlockBottomH = pred<8, 4, 2, 1, true, false>;
    s->predFieldBlockBottomV = pred<8, 4, 2, 1, false, true>;
    s->predFieldBlockBottomHV = pred<8, 4, 2, 1, true, true>;
    s->predFieldMacroblockTopCopy = pred<16, 8, 2, 0, false, false>;
    s->predFieldMacroblockTopH = pred<16, 8, 2, 0, true, false>;
    s->predFieldMacroblockTopV = pred<16, 8, 2, 0, false, true>;
    s->predFieldMacroblockTopHV = pred<16, 8, 2, 0, true, true>;
    s->predFieldMacroblockBottomCopy = pred<16, 8, 2, 1, false, false>;
    s->predFieldMacroblockBottomH = pred<16, 8, 2, 1, true, false>;
    s->predFieldMacroblockBottomV = pred<16, 8, 2, 1, false, true>;
    s->predFieldMacroblockBottomHV = pred<16, 8, 2, 1, true, true>;
}

namespace {
// |v| as an unsigned 16-bit lane: max(v, -v), which leaves -32768 as 0x8000,
// its magnitude.
inline __m128i magnitude(__m128i v) { return _mm_max_epi16(_mm_sub_epi16(_mm_setzero_si128(), v), v); }

// Bits of 16 magnitudes (two registers) at or above their thresholds. a >= t
// unsigned exactly when t -sat a is 0, and the signed saturating pack keeps a
// lane 0 exactly when it was 0, so one byte compare makes the mask.
inline uint32_t atOrAbove(__m128i a0, __m128i a1, const uint16_t* t) {
    const __m128i* tv = reinterpret_cast<const __m128i*>(t);
    // For a threshold of 10, a magnitude of 10 leaves 0 and sets its bit, while 9 leaves 1 and
    // does not. A threshold of 0 is met even by a zero coefficient.
    const __m128i below0 = _mm_subs_epu16(_mm_loadu_si128(tv), a0);
    const __m128i below1 = _mm_subs_epu16(_mm_loadu_si128(tv + 1), a1);
    // The pack must be the signed one: a difference of 0x8000 or more is a negative lane, which an
    // unsigned pack would turn into 0 and so report as a hit.
    const __m128i zeros = _mm_cmpeq_epi8(_mm_packs_epi16(below0, below1), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_movemask_epi8(zeros));
}
}  // namespace

void levelMask(const int16_t* coef, const uint16_t* threshold64, int blocks, uint64_t* masks) {
    // Only coef advances, so every block is tested against the same 64 thresholds.
    for (int b = 0; b < blocks; ++b, coef += 64) {
        uint64_t mask = 0;
        for (int j = 0; j < 64; j += 16) {
            const __m128i* c = reinterpret_cast<const __m128i*>(coef + j);
            const __m128i a0 = magnitude(_mm_loadu_si128(c)), a1 = magnitude(_mm_loadu_si128(c + 1));
            // Each step yields 16 bits, placed at j: coefficient 35 is bit 3 of the group at 32.
            // The cast comes before the shift because shifting a 32-bit value by 32 or 48 is
            // undefined.
            mask |= static_cast<uint64_t>(atOrAbove(a0, a1, threshold64 + j)) << j;
        }
        masks[b] = mask;
    }
}

// The bound test on the same magnitudes, the byte lanes of each 16 gathered
// by or over the block (a lane nonzero: below its bound).
uint32_t levelMaskReach(const int16_t* coef, const uint16_t* threshold64, const uint16_t* bound64, int blocks,
                        uint64_t* masks) {
    const __m128i zero = _mm_setzero_si128();
    uint32_t reach = 0;
    for (int b = 0; b < blocks; ++b, coef += 64) {
        uint64_t mask = 0;
        __m128i hits = zero;
        for (int j = 0; j < 64; j += 16) {
            const __m128i* c = reinterpret_cast<const __m128i*>(coef + j);
            const __m128i* u = reinterpret_cast<const __m128i*>(bound64 + j);
            const __m128i a0 = magnitude(_mm_loadu_si128(c)), a1 = magnitude(_mm_loadu_si128(c + 1));
            mask |= static_cast<uint64_t>(atOrAbove(a0, a1, threshold64 + j)) << j;
            const __m128i below = _mm_packs_epi16(_mm_subs_epu16(_mm_loadu_si128(u), a0),
                                                  _mm_subs_epu16(_mm_loadu_si128(u + 1), a1));
            // Lane i gathers coefficients i, i + 16, i + 32 and i + 48. Their positions are lost,
            // which is enough for a single yes or no per block.
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(below, zero));
        }
        masks[b] = mask;
        // The result has one bit per block, so blocks may be at most 32.
        if (_mm_movemask_epi8(hits) != 0) reach |= 1u << b;
    }
    return reach;
}

}  // namespace simd
