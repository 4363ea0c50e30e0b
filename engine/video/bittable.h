// The bit-table model: predicted bits of one macroblock by the class of its
// statistic (0..49) and its quantiser_scale_code (1..31).
#pragma once
#include <cstdint>

constexpr int kBitTableClasses = 50;
constexpr int kBitTableCodes = 31;
constexpr int kBitTableCells = kBitTableClasses * kBitTableCodes;  // 1550

// Entry (class c, code q) at 31 * c + (q - 1).
struct BitTable {
    int16_t entry[kBitTableCells];
};

constexpr int kFloorBitsI = 70;
constexpr int kFloorBitsP = 22;
constexpr int kFloorBitsB = 27;

inline int bitTableCell(int cls, int q) { return kBitTableCodes * cls + (q - 1); }

// Power-law table through (A at class 0, q 1), (B at class 49, q 1),
// (C at class 0, q 31), (D at class 49, q 31).
void initBitTableModel(BitTable* table, double a, double b, double c, double d);
void initBitTableI(BitTable* table);
void initBitTableP(BitTable* table);
void initBitTableB(BitTable* table);

// Learning work arrays (one set per run).
int updateTables();
void freeBitTableArrays();

struct EncoderStatus;
// After a picture: blends the bits spent into the tables, smooths and fills.
int learnBitTables(int type, EncoderStatus* status, const uint8_t* mblockType,
                   const uint8_t* mblockQntAdjust, const int32_t* mblockBitUsed,
                   const uint32_t* statistics, int macroblocks);
// One observed cell: n macroblocks that spent sum bits, blended with weight
// 0.75^n on the old entry (the mean sum / n is taken as a real number).
int16_t blendBitTableEntry(int16_t entry, int32_t sum, int32_t n);
int filterBitTable(BitTable* table, const int32_t* counters, int columns, int rows, int window);
void fillBitTableRows(BitTable* table, int columns, int rows, int floor);
