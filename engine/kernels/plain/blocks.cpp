// Block movement, reordering and prediction kernels, one sample at a time.
#include <cstdlib>
#include <cstring>

#include "kernels/plain/plain_kernels.h"

namespace plain {
namespace {

// The row offset is widened before the multiply, so y * width cannot overflow 32 bits. Rows lie
// exactly width bytes apart, and x and y are not checked: the caller keeps the whole area inside
// the plane.
inline const uint8_t* at(const Image* p, int x, int y) {
    return imageBytes(p) + static_cast<ptrdiff_t>(y) * p->width + x;
}
inline uint8_t* at(Image* p, int x, int y) {
    return imageBytes(p) + static_cast<ptrdiff_t>(y) * p->width + x;
}
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Frame prediction of a size x size area into a buffer `size` a row.
// dx, dy: half-pel offsets; rowStep: plane rows between the rows read and
// to the vertical neighbour (1 frame, 2 field); rows: rows produced; outStep:
// buffer rows between the rows written.
template <int W>
inline void predict(const Image* p, int x, int y, uint8_t* out, int rows, int rowStep,
                    int outStep, bool h, bool v) {
    const ptrdiff_t stride = p->width;
    const uint8_t* s = at(p, x, y);
    for (int r = 0; r < rows; ++r) {
        // With rowStep 2, successive output rows come from every second plane row, so the
        // prediction stays within one field. The vertical neighbour is also rowStep rows away and
        // therefore belongs to the same field.
        const uint8_t* a = s + r * rowStep * stride;
        const uint8_t* b = v ? a + rowStep * stride : a;
        uint8_t* o = out + r * outStep * W;
        for (int c = 0; c < W; ++c) {
            // A horizontal half step reads column W, one past the area, and a vertical one reads
            // rowStep rows past the last row, so the plane must hold them. The four-sample case
            // rounds once: samples 0, 1, 0, 0 give (1 + 2) >> 2 = 0, where averaging two rounded
            // averages would give 1.
            if (h && v)
                o[c] = static_cast<uint8_t>((a[c] + a[c + 1] + b[c] + b[c + 1] + 2) >> 2);
            else if (h)
                o[c] = static_cast<uint8_t>((a[c] + a[c + 1] + 1) >> 1);
            else if (v)
                o[c] = static_cast<uint8_t>((a[c] + b[c] + 1) >> 1);
            else
                o[c] = a[c];
        }
    }
}

}  // namespace

void loadBlock(const Image* plane, DctBlock* out, int x, int y) {
    for (int r = 0; r < 8; ++r) {
        const uint8_t* s = at(plane, x, y + r);
        for (int c = 0; c < 8; ++c) out->v[8 * r + c] = s[c];
    }
}

// Both images are read at the same x, y with the stride of plane, so ref must have the same width.
// Differences lie in -255..255.
void diffBlock(const Image* plane, const Image* ref, DctBlock* out, int x, int y) {
    const ptrdiff_t stride = plane->width;
    const uint8_t* a = imageBytes(plane) + y * stride + x;
    const uint8_t* b = imageBytes(ref) + y * stride + x;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            out->v[8 * r + c] = static_cast<int16_t>(a[r * stride + c] - b[r * stride + c]);
}

void storeBlock(const uint8_t* src, Image* plane, int x, int y) {
    for (int r = 0; r < 8; ++r) std::memcpy(at(plane, x, y + r), src + 8 * r, 8);
}

void storeBlockClip(const DctBlock* src, Image* plane, int x, int y) {
    for (int r = 0; r < 8; ++r) {
        uint8_t* d = at(plane, x, y + r);
        for (int c = 0; c < 8; ++c) d[c] = clip255(src->v[8 * r + c]);
    }
}

// The sum is formed in int and clipped before it is narrowed: 250 + 10 stores 255 and 5 - 10
// stores 0, instead of wrapping.
void addBlockClip(const DctBlock* src, Image* plane, int x, int y) {
    for (int r = 0; r < 8; ++r) {
        uint8_t* d = at(plane, x, y + r);
        for (int c = 0; c < 8; ++c) d[c] = clip255(d[c] + src->v[8 * r + c]);
    }
}

void clearBlock(Image* plane, int x, int y) {
    for (int r = 0; r < 8; ++r) std::memset(at(plane, x, y + r), 0, 8);
}

void storeMacroblock(const uint8_t* src, Image* plane, int x, int y) {
    for (int r = 0; r < 16; ++r) std::memcpy(at(plane, x, y + r), src + 16 * r, 16);
}

void clearMacroblock(Image* plane, int x, int y) {
    for (int r = 0; r < 16; ++r) std::memset(at(plane, x, y + r), 0, 16);
}

// Blocks are numbered upper left, upper right, lower left, lower right. Row 9, column 3 goes to
// block 2, value 8 * 1 + 3 = 11.
void splitMacroblock(const uint8_t* src256, DctBlock* quartet) {
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            quartet[(r >> 3) * 2 + (c >> 3)].v[8 * (r & 7) + (c & 7)] = src256[16 * r + c];
}

// Same block order as splitMacroblock, with the sum of magnitudes gathered on the way. Widening
// before abs lets -32768 count as 32768, and 256 such values still fit the sum.
int32_t gatherMacroblock(const int16_t* residual256, DctBlock* quartet) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int16_t v = residual256[16 * r + c];
            quartet[(r >> 3) * 2 + (c >> 3)].v[8 * (r & 7) + (c & 7)] = v;
            sum += std::abs(static_cast<int32_t>(v));
        }
    return sum;
}

// The return value is the squared error, at most 256 * 255 * 255 = 16646400, so 32 bits are
// enough.
int32_t diffMacroblock(const uint8_t* cur, const uint8_t* pred, int16_t* residual) {
    int32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        const int d = cur[i] - pred[i];
        residual[i] = static_cast<int16_t>(d);
        sum += d * d;
    }
    return sum;
}

int32_t bidirMacroblock(const uint8_t* cur, const uint8_t* a, const uint8_t* b, uint8_t* average,
                        int16_t* residual) {
    int32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        // Halves round up: 3 and 4 give 4. The residual is taken against this rounded value, the
        // same one stored in average, so average plus residual restores cur exactly.
        const int m = (a[i] + b[i] + 1) >> 1;
        average[i] = static_cast<uint8_t>(m);
        const int d = cur[i] - m;
        residual[i] = static_cast<int16_t>(d);
        sum += d * d;
    }
    return sum;
}

void averageBlockPred(const uint8_t* a, const uint8_t* b, Image* plane, int x, int y) {
    for (int r = 0; r < 8; ++r) {
        uint8_t* d = at(plane, x, y + r);
        for (int c = 0; c < 8; ++c) d[c] = static_cast<uint8_t>((a[8 * r + c] + b[8 * r + c] + 1) >> 1);
    }
}

void fieldToFrameBlocks(DctBlock* quartet) {
    DctBlock in[4];
    // The copy is needed because outputs overwrite inputs still in use: output 0 fills all of
    // block 0, whose rows 4..7 output 2 reads later.
    std::memcpy(in, quartet, sizeof in);
    // Output block o takes its rows alternately from input blocks (o & 1) and
    // (o & 1) + 2, field rows 4 * (o >> 1) .. + 3.
    for (int o = 0; o < 4; ++o) {
        const DctBlock& top = in[o & 1];
        const DctBlock& bottom = in[(o & 1) + 2];
        for (int k = 0; k < 4; ++k) {
            // For o = 2 and k = 1 this is 5: row 5 of block 0 becomes row 2 of output 2, and row 5
            // of block 2 becomes row 3. Each copy of 16 bytes moves one row of eight values.
            const int fieldRow = 4 * (o >> 1) + k;
            std::memcpy(&quartet[o].v[8 * (2 * k)], &top.v[8 * fieldRow], 16);
            std::memcpy(&quartet[o].v[8 * (2 * k + 1)], &bottom.v[8 * fieldRow], 16);
        }
    }
}

// The inverse of fieldToFrameBlocks: running one after the other restores the quartet. It needs
// the same copy of the input, since output blocks replace blocks read later.
void frameToFieldBlocks(DctBlock* quartet) {
    DctBlock in[4];
    std::memcpy(in, quartet, sizeof in);
    // Output block o: rows (o >> 1), +2, +4, +6 of input block (o & 1), then
    // the same rows of input block (o & 1) + 2.
    for (int o = 0; o < 4; ++o) {
        // Outputs 0 and 1 collect the even rows and outputs 2 and 3 the odd rows of the left and
        // right halves.
        const int parity = o >> 1;
        for (int k = 0; k < 4; ++k) {
            std::memcpy(&quartet[o].v[8 * k], &in[o & 1].v[8 * (2 * k + parity)], 16);
            std::memcpy(&quartet[o].v[8 * (4 + k)], &in[(o & 1) + 2].v[8 * (2 * k + parity)], 16);
        }
    }
}

void levelMask(const int16_t* coef, const uint16_t* threshold64, int blocks, uint64_t* masks) {
    for (int b = 0; b < blocks; ++b, coef += 64) {
        uint64_t mask = 0;
        for (int j = 0; j < 64; ++j) {
            const int v = coef[j];
            const int a = v < 0 ? -v : v;  // up to 32768
            // A threshold of 0 sets the bit even for a zero coefficient, and one above 32768 can
            // never be met. All blocks share the one table of 64.
            if (a >= threshold64[j]) mask |= uint64_t{1} << j;
        }
        masks[b] = mask;
    }
}

uint32_t levelMaskReach(const int16_t* coef, const uint16_t* threshold64, const uint16_t* bound64, int blocks,
                       uint64_t* masks) {
    levelMask(coef, threshold64, blocks, masks);
    uint32_t reach = 0;
    for (int b = 0; b < blocks; ++b, coef += 64)
        for (int j = 0; j < 64; ++j) {
            const int v = coef[j];
            // Bit b reports that block b has at least one magnitude at or above its bound. One bit
            // a block in 32 bits limits blocks to 32.
            if ((v < 0 ? -v : v) >= bound64[j]) reach |= 1u << b;
        }
    return reach;
}

// The offset first moves the source row and the output row together. A bottom variant reads plane
// rows y + 1, y + 3, ... and writes buffer rows 1, 3, ..., leaving the rows between for the top
// variant.
#define KV_PRED(name, W, rows, step, outStep, first, h, v)                  \
    void name(const Image* p, int x, int y, uint8_t* out) {                 \
        predict<W>(p, x, y + (first), out + (first) * (W), rows, step, outStep, h, v); \
    }
#define KV_PRED4(prefix, W, rows, step, outStep, first)            \
    KV_PRED(prefix##Copy, W, rows, step, outStep, first, false, false) \
    KV_PRED(prefix##H, W, rows, step, outStep, first, true, false)     \
    KV_PRED(prefix##V, W, rows, step, outStep, first, false, true)     \
    KV_PRED(prefix##HV, W, rows, step, outStep, first, true, true)

// A top and a bottom call on the same buffer fill one complete prediction, and each may use its
// own position and half-pel offsets.
KV_PRED4(predBlock, 8, 8, 1, 1, 0)
KV_PRED4(predMacroblock, 16, 16, 1, 1, 0)
KV_PRED4(predFieldBlockTop, 8, 4, 2, 2, 0)
KV_PRED4(predFieldBlockBottom, 8, 4, 2, 2, 1)
KV_PRED4(predFieldMacroblockTop, 16, 8, 2, 2, 0)
KV_PRED4(predFieldMacroblockBottom, 16, 8, 2, 2, 1)

#undef KV_PRED4
#undef KV_PRED

}  // namespace plain
