#include "video/bittable.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "frame/log.h"
#include "video/rate_control.h"

namespace {

// Learning work arrays, one record per engine library.
struct BitTableWork {
    int32_t* counterI = nullptr;
    int32_t* sumI = nullptr;
    int32_t* counterP = nullptr;
    int32_t* sumP = nullptr;
    int32_t* counterB = nullptr;
    int32_t* sumB = nullptr;
};

BitTableWork g_work;

int16_t toEntry(double v) {
    if (!(v < 32767.0)) return 32767;
    if (!(v > -32768.0)) return -32768;
    return static_cast<int16_t>(v);
}

int32_t* allocCells() { return static_cast<int32_t*>(std::calloc(kBitTableCells, sizeof(int32_t))); }

void blendTable(BitTable* table, const int32_t* counter, const int32_t* sum) {
    for (int i = 0; i < kBitTableCells; ++i) {
        if (counter[i] > 0) table->entry[i] = blendBitTableEntry(table->entry[i], sum[i], counter[i]);
    }
}

}  // namespace

int16_t blendBitTableEntry(int16_t entry, int32_t sum, int32_t n) {
    double w = std::pow(0.75, n);
    // The mean is a real number: sum / n is not truncated before the blend.
    double mean = static_cast<double>(sum) / n;
    return toEntry(mean * (1.0 - w) + w * entry + 0.5);
}

void initBitTableModel(BitTable* table, double a, double b, double c, double d) {
    for (int cls = 0; cls < kBitTableClasses; ++cls) {
        double m = a * std::exp(cls * (std::log(b) - std::log(a)) / 49.0);
        double n = c * std::exp(cls * (std::log(d) - std::log(c)) / 49.0);
        double p = (std::log(n) - std::log(m)) / std::log(31.0);
        for (int q = 1; q <= kBitTableCodes; ++q) {
            table->entry[bitTableCell(cls, q)] = toEntry(m * std::pow(static_cast<double>(q), p) + 0.5);
        }
    }
}

void initBitTableI(BitTable* table) { initBitTableModel(table, 140, 2500, 70, 332); }
void initBitTableP(BitTable* table) { initBitTableModel(table, 25, 2500, 22, 160); }
void initBitTableB(BitTable* table) { initBitTableModel(table, 32, 2250, 27, 160); }

int updateTables() {
    freeBitTableArrays();
    struct Slot {
        int32_t** p;
        const char* what;
    } slots[] = {{&g_work.counterI, "counterArray_I"}, {&g_work.sumI, "sumArray_I"},
                 {&g_work.counterP, "counterArray_P"}, {&g_work.sumP, "sumArray_P"},
                 {&g_work.counterB, "counterArray_B"}, {&g_work.sumB, "sumArray_B"}};
    for (Slot& s : slots) {
        *s.p = allocCells();
        if (*s.p == nullptr) {
            errorMessage("updateTables", "Can't allocate %s", s.what);
            freeBitTableArrays();
            return -7;
        }
    }
    return 0;
}

void freeBitTableArrays() {
    for (int32_t** p : {&g_work.counterI, &g_work.sumI, &g_work.counterP, &g_work.sumP,
                        &g_work.counterB, &g_work.sumB}) {
        std::free(*p);
        *p = nullptr;
    }
}

int learnBitTables(int /*type*/, EncoderStatus* status, const uint8_t* mblockType,
                   const uint8_t* mblockQntAdjust, const int32_t* mblockBitUsed,
                   const uint32_t* statistics, int macroblocks) {
    if (g_work.counterI == nullptr) {
        int rc = updateTables();
        if (rc != 0) return rc;
    }
    for (int32_t* p : {g_work.counterI, g_work.sumI, g_work.counterP, g_work.sumP, g_work.counterB,
                       g_work.sumB}) {
        std::memset(p, 0, sizeof(int32_t) * kBitTableCells);
    }
    int seenI = 0, seenP = 0, seenB = 0;
    for (int i = 0; i < macroblocks; ++i) {
        int t = mblockType[i] & 0x0D;
        int q = mblockQntAdjust[i];
        if (q < 1 || q > 31) continue;
        int cls = static_cast<int>((statistics[i] >> 1) & 0x3F);
        if (cls >= kBitTableClasses) continue;
        int cell = bitTableCell(cls, q);
        int32_t *counter, *sum;
        if (t == 1) { counter = g_work.counterI; sum = g_work.sumI; ++seenI; }
        else if (t == 8 || t == 4) { counter = g_work.counterP; sum = g_work.sumP; ++seenP; }
        else if (t == 12) { counter = g_work.counterB; sum = g_work.sumB; ++seenB; }
        else continue;
        counter[cell] += 1;
        sum[cell] += mblockBitUsed[i];
    }
    struct Pass {
        int seen;
        BitTable* table;
        const int32_t* counter;
        const int32_t* sum;
        int floor;
    } passes[] = {{seenI, &status->tableI, g_work.counterI, g_work.sumI, kFloorBitsI},
                  {seenP, &status->tableP, g_work.counterP, g_work.sumP, kFloorBitsP},
                  {seenB, &status->tableB, g_work.counterB, g_work.sumB, kFloorBitsB}};
    for (const Pass& p : passes) {
        if (p.seen == 0) continue;
        blendTable(p.table, p.counter, p.sum);
        int rc = filterBitTable(p.table, p.counter, kBitTableCodes, kBitTableClasses, 3);
        if (rc != 0) return rc;
        fillBitTableRows(p.table, kBitTableCodes, kBitTableClasses, p.floor);
    }
    return 0;
}

int filterBitTable(BitTable* table, const int32_t* counters, int columns, int rows, int window) {
    const int cells = columns * rows;
    const int half = window / 2;
    uint8_t* mask = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(cells), 1));
    if (mask == nullptr) {
        errorMessage("filterBitTable", "Can't allocate filterMask.");
        return -7;
    }
    int16_t* copy = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(cells)));
    if (copy == nullptr) {
        std::free(mask);
        errorMessage("filterBitTable", "Can't allocate bitTableFilt.");
        return -7;
    }
    std::memcpy(copy, table->entry, sizeof(int16_t) * static_cast<size_t>(cells));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (counters[r * columns + c] == 0) continue;
            for (int rr = r - half; rr <= r + half; ++rr) {
                for (int cc = c - half; cc <= c + half; ++cc) {
                    if (rr >= 0 && rr < rows && cc >= 0 && cc < columns) mask[rr * columns + cc] = 1;
                }
            }
        }
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (!mask[r * columns + c]) continue;
            int32_t sum = 0, count = 0;
            for (int rr = r - half; rr <= r + half; ++rr) {
                for (int cc = c - half; cc <= c + half; ++cc) {
                    if (rr >= 0 && rr < rows && cc >= 0 && cc < columns) {
                        sum += copy[rr * columns + cc];
                        ++count;
                    }
                }
            }
            table->entry[r * columns + c] = static_cast<int16_t>((sum + count / 2) / count);
        }
    }
    std::free(copy);
    std::free(mask);
    return 0;
}

void fillBitTableRows(BitTable* table, int columns, int rows, int floor) {
    for (int r = 0; r < rows; ++r) {
        int16_t* e = table->entry + r * columns;
        for (int i = 0; i < columns; ++i) {
            if (e[i] < floor) e[i] = static_cast<int16_t>(floor);
        }
        const int last = columns - 1;
        int i = 1;
        while (i <= last) {
            int prev = e[i - 1];
            int v = e[i];
            if (v <= prev) {
                ++i;
                continue;
            }
            int left = -1;
            for (int j = i - 1; j >= 0; --j) {
                if (e[j] >= v) { left = j; break; }
            }
            int right = last;
            for (int k = i; k <= last; ++k) {
                if (e[k] <= prev) { right = k - 1; break; }
            }
            for (int m = left + 1; m <= right; ++m) {
                double x = static_cast<double>(m - left) * (prev - v) / (right - left) + v + 0.5;
                e[m] = static_cast<int16_t>(std::trunc(x));
            }
            i = right + 1;  // prev is then the line's last entry
        }
    }
}
