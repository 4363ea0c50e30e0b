#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rate_test_support.h"
#include "support/testutil.h"
#include "video/bittable.h"
#include "video/rate_control.h"

namespace {

std::string scriptPath() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/bittable_defaults.py";
}

TEST(BitTableDefaults, MatchIndependentModel) {
    std::string out;
    ASSERT_EQ(kvtest::runCommand("python3 " + scriptPath(), &out), 0) << out;
    BitTable tables[3];
    initBitTableI(&tables[0]);
    initBitTableP(&tables[1]);
    initBitTableB(&tables[2]);
    std::istringstream in(out);
    int rows = 0;
    std::string name;
    int cls;
    while (in >> name >> cls) {
        const BitTable& t = tables[name == "I" ? 0 : (name == "P" ? 1 : 2)];
        for (int q = 1; q <= 31; ++q) {
            int v;
            in >> v;
            EXPECT_EQ(t.entry[bitTableCell(cls, q)], v) << name << " class " << cls << " q " << q;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 150);
}

TEST(BitTableDefaults, EndPointsAndShape) {
    struct Case {
        void (*init)(BitTable*);
        int a, b, c, d, floor;
    } cases[] = {{initBitTableI, 140, 2500, 70, 332, kFloorBitsI},
                 {initBitTableP, 25, 2500, 22, 160, kFloorBitsP},
                 {initBitTableB, 32, 2250, 27, 160, kFloorBitsB}};
    for (const Case& c : cases) {
        BitTable t;
        c.init(&t);
        EXPECT_EQ(t.entry[bitTableCell(0, 1)], c.a);
        EXPECT_EQ(t.entry[bitTableCell(49, 1)], c.b);
        EXPECT_EQ(t.entry[bitTableCell(0, 31)], c.c);
        EXPECT_EQ(t.entry[bitTableCell(49, 31)], c.d);
        // Already monotone and above the floor: the row pass changes nothing.
        BitTable filled = t;
        fillBitTableRows(&filled, kBitTableCodes, kBitTableClasses, c.floor);
        EXPECT_EQ(0, std::memcmp(&filled, &t, sizeof t));
    }
}

TEST(BitTableLearn, BlendExampleAndRealMean) {
    // Observed once with 400 bits over a default of 200.
    EXPECT_EQ(blendBitTableEntry(200, 400, 1), 250);
    // Two observations of 2003 bits in all over 1000: the mean is 1001.5,
    // taken as a real number (1001.5 * 0.4375 + 1000 * 0.5625 + 0.5 = 1001.16);
    // a truncated mean of 1001 would give 1000.94, so 1000.
    EXPECT_EQ(blendBitTableEntry(1000, 2003, 2), 1001);
    EXPECT_EQ(blendBitTableEntry(0, 3, 2), 1);
}

TEST(BitTableFilter, SmoothsOnlyAroundObservedCells) {
    BitTable t;
    for (int16_t& e : t.entry) e = 100;
    std::vector<int32_t> counters(kBitTableCells, 0);
    // A corner cell and an inner cell.
    t.entry[0] = 200;
    counters[0] = 1;
    t.entry[bitTableCell(10, 16)] = 190;
    counters[bitTableCell(10, 16)] = 3;
    ASSERT_EQ(filterBitTable(&t, counters.data(), 31, 50, 3), 0);
    EXPECT_EQ(t.entry[0], (200 + 300 + 2) / 4);         // 4 cells: 125
    EXPECT_EQ(t.entry[1], (200 + 500 + 3) / 6);         // 6 cells: 117
    EXPECT_EQ(t.entry[31], (200 + 500 + 3) / 6);        // next class, q 1
    EXPECT_EQ(t.entry[32], (200 + 800 + 4) / 9);        // 111
    EXPECT_EQ(t.entry[2], 100);                         // unmarked
    for (int dc = -1; dc <= 1; ++dc) {
        for (int dq = -1; dq <= 1; ++dq) EXPECT_EQ(t.entry[bitTableCell(10 + dc, 16 + dq)], 110);
    }
    EXPECT_EQ(t.entry[bitTableCell(10, 18)], 100);
    EXPECT_EQ(t.entry[bitTableCell(12, 16)], 100);
}

struct RowCase {
    std::vector<int> in;  // the first entries of the row
    int tail;             // every entry behind them
    std::vector<int> out;  // expected first entries
    int last;              // expected entry at q = 31
};

TEST(BitTableRows, FloorAndMonotoneLines) {
    const RowCase cases[] = {
        // The worked example: 90, 80, 100, 60 becomes 93, 87, 80, 60.
        {{90, 80, 100, 60}, 22, {93, 87, 80, 60}, 22},
        // An earlier entry at least as high bounds the line on the left.
        {{120, 90, 80, 100, 60}, 22, {120, 93, 87, 80, 60}, 22},
        // Entries below the floor are raised first.
        {{30, 10, 5}, 5, {30, 22, 22}, 22},
        // A rise that never comes back down: the line runs to q = 31,
        // trunc((m + 1) * -20 / 31 + 60.5).
        {{50, 40, 60}, 60, {59, 59, 58}, 40},
    };
    for (const RowCase& c : cases) {
        BitTable t;
        for (int r = 0; r < kBitTableClasses; ++r) {
            for (int q = 0; q < kBitTableCodes; ++q) {
                int v = q < static_cast<int>(c.in.size()) ? c.in[q] : c.tail;
                t.entry[r * kBitTableCodes + q] = static_cast<int16_t>(v);
            }
        }
        fillBitTableRows(&t, kBitTableCodes, kBitTableClasses, 22);
        for (int r : {0, 49}) {
            for (size_t q = 0; q < c.out.size(); ++q) {
                EXPECT_EQ(t.entry[r * 31 + q], c.out[q]) << "row " << c.in[0] << " q index " << q;
            }
            EXPECT_EQ(t.entry[r * 31 + 30], c.last);
        }
    }
}

TEST(BitTableRows, ResultIsMonotoneAndFloored) {
    BitTable t;
    uint32_t seed = 12345;
    for (int16_t& e : t.entry) {
        seed = seed * 1103515245u + 12345u;
        e = static_cast<int16_t>((seed >> 16) % 3000);
    }
    fillBitTableRows(&t, kBitTableCodes, kBitTableClasses, kFloorBitsB);
    for (int r = 0; r < kBitTableClasses; ++r) {
        for (int q = 0; q < kBitTableCodes; ++q) {
            EXPECT_GE(t.entry[r * 31 + q], kFloorBitsB);
            if (q > 0) {
                EXPECT_LE(t.entry[r * 31 + q], t.entry[r * 31 + q - 1]) << r << " " << q;
            }
        }
    }
}

class BitTableLearning : public ::testing::Test {
protected:
    void SetUp() override {
        cfg = ratetest::defaultConfig();
        ASSERT_EQ(initEncoderStatus(&cfg), 0);
        ASSERT_EQ(updateTables(), 0);
    }
    void TearDown() override { freeBitTableArrays(); }
    EngineConfig cfg;
};

TEST_F(BitTableLearning, SkippedMacroblocksLeaveTablesUnchanged) {
    EncoderStatus* s = getEncoderStatus();
    EncoderStatus before = *s;
    std::vector<uint8_t> type(8, 0), q(8, 5);
    type[3] = 0x02;  // pattern only: not motion-compensated, not counted
    std::vector<int32_t> used(8, 5000);
    std::vector<uint32_t> stat(8, 10u << 1);
    ASSERT_EQ(learnBitTables(2, s, type.data(), q.data(), used.data(), stat.data(), 8), 0);
    EXPECT_EQ(0, std::memcmp(&before.tableI, &s->tableI, sizeof(BitTable) * 3));
}

TEST_F(BitTableLearning, EachTypeLearnsIntoItsTable) {
    EncoderStatus* s = getEncoderStatus();
    EncoderStatus before = *s;
    // One intra macroblock (class 20, q 4) spending far more than predicted.
    std::vector<uint8_t> type = {1 | 0x10 | 2};
    std::vector<uint8_t> q = {4};
    std::vector<int32_t> used = {30000};
    std::vector<uint32_t> stat = {20u << 1};
    ASSERT_EQ(learnBitTables(1, s, type.data(), q.data(), used.data(), stat.data(), 1), 0);
    EXPECT_GT(s->tableI.entry[bitTableCell(20, 4)], before.tableI.entry[bitTableCell(20, 4)]);
    EXPECT_EQ(0, std::memcmp(&before.tableP, &s->tableP, sizeof(BitTable) * 2));
    // Monotone rows and the floor hold after learning.
    for (int c = 0; c < kBitTableClasses; ++c) {
        for (int k = 1; k < kBitTableCodes; ++k) {
            EXPECT_LE(s->tableI.entry[c * 31 + k], s->tableI.entry[c * 31 + k - 1]);
        }
    }
    // Forward-only and backward-only go to P, both directions to B.
    before = *s;
    type = {8, 4, 12};
    q = {2, 2, 4};
    used = {5000, 5000, 5000};
    stat = {5u << 1, 5u << 1, 5u << 1};
    ASSERT_EQ(learnBitTables(3, s, type.data(), q.data(), used.data(), stat.data(), 3), 0);
    EXPECT_GT(s->tableP.entry[bitTableCell(5, 2)], before.tableP.entry[bitTableCell(5, 2)]);
    EXPECT_GT(s->tableB.entry[bitTableCell(5, 4)], before.tableB.entry[bitTableCell(5, 4)]);
    EXPECT_EQ(0, std::memcmp(&before.tableI, &s->tableI, sizeof(BitTable)));
}

}  // namespace
