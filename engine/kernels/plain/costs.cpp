// Match costs and line energies, one sample at a time.
#include <cstdlib>

#include "kernels/plain/plain_kernels.h"

namespace plain {
namespace {

inline int absDiff(int a, int b) { return a > b ? a - b : b - a; }

// Column phase of sadSparse4 per row mod 4 and of sadSparse8 per row mod 8.
constexpr int kSparse4Phase[4] = {1, 2, 0, 3};
// Each phase occurs once, so eight rows touch every column position once and no column is
// favoured.
constexpr int kSparse8Phase[8] = {2, 6, 0, 4, 1, 5, 3, 7};

// Squared differences of rows `gap` apart summed over the 16 columns;
// the 32-bit sum wraps (residuals of the coder stay far below that).
template <typename T>
inline int32_t lineEnergy(const T* v, ptrdiff_t stride, int gap) {
    // Unsigned, so that wrapping is well defined. Each difference is squared in 64 bits because
    // two 16-bit values can differ by 65535.
    uint32_t sum = 0;
    // Pairs stop at the last row of the macroblock: 15 row pairs for gap 1, 14 for gap 2. Gap 2
    // compares rows of the same field.
    for (int r = 0; r + gap < 16; ++r)
        for (int k = 0; k < 16; ++k) {
            const int64_t d = static_cast<int64_t>(v[r * stride + k]) - v[(r + gap) * stride + k];
            sum += static_cast<uint32_t>(d * d);
        }
    return static_cast<int32_t>(sum);
}

}  // namespace

// Both pointers use the one stride. The largest result is 256 * 255 = 65280.
int32_t sadMacroblock(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 16; ++k) sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    return sum;
}

// Covers the even rows counted from the given pointers, so starting one row lower measures the
// other field. The sum covers 128 samples and is not scaled.
int32_t sadField(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; r += 2)
        for (int k = 0; k < 16; ++k) sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    return sum;
}

int32_t sadSparse4(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = kSparse4Phase[r & 3]; k < 16; k += 4)
            sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    // Four samples in each of 16 rows make 64, so the factor 4 puts the result on the scale of
    // sadMacroblock.
    return 4 * sum;
}

int32_t sadSparse8(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = kSparse8Phase[r & 7]; k < 16; k += 8)
            sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    // Two samples a row make 32, hence the factor 8 for the same scale.
    return 8 * sum;
}

int32_t sadChecker(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    // Even rows take the odd columns and odd rows the even ones, half of all samples.
    for (int r = 0; r < 16; ++r)
        for (int k = (r & 1) ? 0 : 1; k < 16; k += 2)
            sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    return 2 * sum;
}

int32_t sadCheckerField(const uint8_t* cur, const uint8_t* ref, int stride) {
    int32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        const int r = 2 * i;
        // The columns alternate with the field row i, since r is always even and would select the
        // same columns in every row. Doubling the 64 samples gives the scale of sadField.
        for (int k = (i & 1) ? 0 : 1; k < 16; k += 2)
            sum += absDiff(cur[r * stride + k], ref[r * stride + k]);
    }
    return 2 * sum;
}

int32_t sadBidirSparse(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = kSparse4Phase[r & 3]; k < 16; k += 4) {
            const int i = r * stride + k;
            // The average rounds halves up just as in bidirMacroblock, so the cost is measured
            // against the prediction formed there.
            sum += absDiff(cur[i], (a[i] + b[i] + 1) >> 1);
        }
    return 4 * sum;
}

int32_t sadTwoPhase(const uint8_t* cur, const uint8_t* ref, int32_t* top, int32_t* bottom,
                    int stride) {
    // Samples are the same as in sadSparse4 but are sorted by row parity, so the two field costs
    // add up to what sadSparse4 returns.
    int32_t field[2] = {0, 0};
    for (int r = 0; r < 16; ++r)
        for (int k = kSparse4Phase[r & 3]; k < 16; k += 4)
            field[r & 1] += absDiff(cur[r * stride + k], ref[r * stride + k]);
    *top = 4 * field[0];
    *bottom = 4 * field[1];
    return *top + *bottom;
}

// This and the other Many functions give, for each candidate, exactly the cost of the single call,
// stored at the candidate's index.
void sadCheckerMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    for (int i = 0; i < count; ++i) costs[i] = sadChecker(cur, refs[i], stride);
}

void sadCheckerFieldMany(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    for (int i = 0; i < count; ++i) costs[i] = sadCheckerField(cur, refs[i], stride);
}

void sadSparse4Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    for (int i = 0; i < count; ++i) costs[i] = sadSparse4(cur, refs[i], stride);
}

void sadSparse8Many(const uint8_t* cur, const uint8_t* const* refs, int count, int stride, int32_t* costs) {
    for (int i = 0; i < count; ++i) costs[i] = sadSparse8(cur, refs[i], stride);
}

void sadBidirSparseMany(const uint8_t* cur, const uint8_t* const* a, const uint8_t* const* b, int count, int stride,
                        int32_t* costs) {
    for (int i = 0; i < count; ++i) costs[i] = sadBidirSparse(cur, a[i], b[i], stride);
}

void sadSparse4Window(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* costs) {
    // Results are stored row by row: with across = 8, the candidate at dx = 3, dy = 2 goes to
    // index 19. The reference must be readable for 16 + across - 1 columns and 16 + down - 1 rows.
    for (int dy = 0; dy < down; ++dy)
        for (int dx = 0; dx < across; ++dx)
            costs[dy * across + dx] = sadSparse4(cur, ref + static_cast<ptrdiff_t>(dy) * stride + dx, stride);
}

void sadTwoPhaseWindow(const uint8_t* cur, const uint8_t* ref, int stride, int across, int down, int32_t* top,
                       int32_t* bottom) {
    for (int dy = 0; dy < down; ++dy)
        for (int dx = 0; dx < across; ++dx) {
            const int i = dy * across + dx;
            sadTwoPhase(cur, ref + static_cast<ptrdiff_t>(dy) * stride + dx, &top[i], &bottom[i], stride);
        }
}

// A residual is packed 16 values a row, hence the fixed stride; the sample versions take the
// stride of the plane.
int32_t fieldLineEnergyShort(const int16_t* residual256) { return lineEnergy(residual256, 16, 2); }
int32_t frameLineEnergyShort(const int16_t* residual256) { return lineEnergy(residual256, 16, 1); }
int32_t fieldLineEnergy(const uint8_t* samples, int stride) { return lineEnergy(samples, stride, 2); }
int32_t frameLineEnergy(const uint8_t* samples, int stride) { return lineEnergy(samples, stride, 1); }

int32_t macroblockVariance(const uint8_t* samples, int stride) {
    int32_t s = 0, q = 0;
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 16; ++k) {
            const int v = samples[r * stride + k];
            s += v;
            q += v * v;
        }
    // This is the sum divided by 16, not by 256: its square equals s * s / 256, so the result is
    // 256 times the variance. Half the samples 0 and half 20 give s = 2560, q = 51200 and 51200 -
    // 160 * 160 = 25600, which is 256 * 100. Bits dropped by the shift can only raise the result,
    // so it is never negative.
    const int32_t mean = s >> 4;
    return q - mean * mean;
}

}  // namespace plain
