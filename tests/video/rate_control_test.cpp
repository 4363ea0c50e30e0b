#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "rate_test_support.h"
#include "video/mbstat.h"
#include "video/rate_control.h"

namespace {

using ratetest::CountingWriter;

class RateControl : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MPEG_VBR");
        cfg = ratetest::defaultConfig();
        cfg.total_pictures = 300;
        start();
    }
    void start() {
        ASSERT_EQ(initEncoderStatus(&cfg), 0);
        initRateGlobals(&cfg);
        initBitTableRows(getEncoderStatus());
        ASSERT_EQ(initRateControl(&cfg), 0);
        CountingWriter::bind();
        s = getEncoderStatus();
        s->gopCount[0] = 1;
        s->gopCount[1] = 4;
        s->gopCount[2] = 10;
    }
    // Codes one picture of `bits` bits and runs the update.
    int code(int type, int bits) {
        uint32_t startBits = CountingWriter::total;
        CountingWriter::putbits(1, 1);
        CountingWriter::total += static_cast<uint32_t>(bits - 1);
        s->codedBits = bits;
        return updateStatusParam(type, startBits, s);
    }
    EngineConfig cfg;
    EncoderStatus* s = nullptr;
};

TEST_F(RateControl, DefaultsOfTheStandardSettings) {
    // nI 1, nP 4, nB 10: h = 1150000 * 15 / (30 * 2.5) = 230000.
    const double b = 1150000.0 / 30.0;
    EXPECT_EQ(s->baseTarget[0], 230000);
    EXPECT_EQ(s->baseTarget[1], static_cast<int>(230000.0 / 6 + 0.5));   // 38333
    EXPECT_EQ(s->baseTarget[2], static_cast<int>(230000.0 / 12 + 0.5));  // 19167
    EXPECT_EQ(s->baseTarget[1], 38333);
    EXPECT_EQ(s->baseTarget[2], 19167);
    EXPECT_EQ(s->deviation[0], static_cast<int>(-b / 4));  // -9583
    EXPECT_EQ(s->deviation[0], -9583);
    EXPECT_EQ(s->deviation[1], -2395);
    EXPECT_EQ(s->deviation[2], 0);
    EXPECT_DOUBLE_EQ(s->typeFactor[0], 1.0);
    EXPECT_DOUBLE_EQ(s->typeFactor[1], 1.2);
    EXPECT_DOUBLE_EQ(s->typeFactor[2], 1.2);
    EXPECT_EQ(s->magic, 0x53746141);
    EXPECT_EQ(s->historyI.count, 1);
    EXPECT_EQ(s->historyI.skipFirst, 1);
    EXPECT_EQ(s->historyI.estimates[0], 230000);
    EXPECT_EQ(s->historyI.history2[0], 1);
    EXPECT_EQ(s->historyI.history3[0], 1);
    EXPECT_EQ(s->historyI.history4[0], 230000);
    EXPECT_EQ(s->historyB.history4[0], 19167);
    EXPECT_EQ(s->macroblockCount, 40 * 30);
    EXPECT_DOUBLE_EQ(s->vbvFullness, 311295.0);
    EXPECT_EQ(s->underBudgetFactor[1], 30);
    EXPECT_EQ(s->overBudgetFactor[2], 20);
    // Dummy B pictures: no B type factor.
    cfg.low_quality = 0x200;
    start();
    EXPECT_DOUBLE_EQ(s->typeFactor[2], 0.0);
}

// One row of the factor table: the window's results and the chosen factor.
struct FactorCase {
    const char* what;
    double fullU, fullO, fullEnd, goal;
    int iU, iO;
    double kU, kO, kG;
    double expect;
};

TEST(RateFactors, ChoiceTable) {
    const double H = 16384, L = 327679;
    const double under = 1000, safeU = 100000, over = 330000, safeO = 300000;
    const FactorCase cases[] = {
        {"both risks, underflow first", under, over, 0, 0, 1, 2, 0.5, 0.8, 1, 0.5},
        {"both risks, overflow first", under, over, 0, 0, 2, 2, 0.5, 0.8, 1, 0.8},
        {"overflow only, earlier smaller kU", safeU, over, 0, 0, 1, 3, 0.9, 1.3, 1, 0.9},
        {"overflow only, kU not smaller", safeU, over, 0, 0, 1, 3, 1.5, 1.3, 1, 1.3},
        {"overflow only, kU later", safeU, over, 0, 0, 4, 3, 0.9, 1.3, 1, 1.3},
        {"underflow first, goal pending, kG >= kO", under, safeO, 200000, 250000, 1, 2, 0.7, 0.6, 0.65, 0.65},
        {"underflow first, goal pending, kG < kO", under, safeO, 200000, 250000, 1, 2, 0.7, 0.6, 0.5, 0.7},
        {"underflow first, no goal", under, safeO, 200000, 0, 1, 2, 0.7, 0.6, 0.5, 0.7},
        {"underflow not first, no goal", under, safeO, 200000, 0, 3, 2, 0.7, 0.9, 1, 0.9},
        {"underflow not first, goal pending, min below kO", under, safeO, 200000, 250000, 3, 2, 0.7, 0.9, 0.8, 0.9},
        {"underflow not first, goal pending, min above kO", under, safeO, 200000, 250000, 3, 2, 0.95, 0.9, 0.92, 0.92},
        {"no risk, no goal", safeU, safeO, 200000, 0, 0, 0, 0.7, 0.9, 1.2, 1.0},
        {"no risk, goal pending", safeU, safeO, 200000, 250000, 0, 0, 0.7, 0.9, 1.2, 1.2},
        {"no risk, goal reached", safeU, safeO, 260000, 250000, 0, 0, 1.7, 0.9, 1.2, 1.2},
        {"no risk, goal reached, kU smaller", safeU, safeO, 260000, 250000, 0, 0, 1.1, 0.9, 1.2, 1.1},
    };
    for (const FactorCase& c : cases) {
        VbvWindowResult r{};
        r.fullU = c.fullU;
        r.fullO = c.fullO;
        r.fullEnd = c.fullEnd;
        r.iU = c.iU;
        r.iO = c.iO;
        r.kU = c.kU;
        r.kO = c.kO;
        r.kG = c.kG;
        EXPECT_DOUBLE_EQ(combineVbvFactors(r, H, L, c.goal), c.expect) << c.what;
    }
}

TEST(RateWindow, SimulationFactors) {
    // Two pictures from 100000 bits, borders 16384 / 327679, 38000 in each.
    PredictionInfo w[2] = {{1, 10000, 60000}, {3, 2000, 30000}};
    VbvWindowResult r = simulateVbvWindow(w, 2, 100000, 16384, 327679, 38000, 0);
    // Entry 0: Fx = 40000 > H, range 60000: kU = 1 - (16384 - 40000) / 60000.
    // Entry 1: Fx = 48000, range 90000: kU = 1 - (16384 - 48000) / 90000,
    // the smaller one, kept.
    EXPECT_DOUBLE_EQ(r.kU, 1.0 - (16384.0 - 48000.0) / 90000.0);
    EXPECT_EQ(r.iU, 1);
    EXPECT_DOUBLE_EQ(r.fullU, 48000.0);
    EXPECT_DOUBLE_EQ(r.rangeU, 90000.0);
    // After delivery Fx = 78000 and 86000, both <= L: range = the excess.
    // kO_0 = 1 - (327679 - 78000) / 50000, kO_1 = 1 - (327679 - 86000) / 78000.
    EXPECT_DOUBLE_EQ(r.kO, 1.0 - (327679.0 - 86000.0) / 78000.0);
    EXPECT_EQ(r.iO, 1);
    EXPECT_DOUBLE_EQ(r.fullEnd, 86000.0);
    EXPECT_DOUBLE_EQ(r.kG, 1.0);
    // A goal above the end: deficit over the excess.
    r = simulateVbvWindow(w, 2, 100000, 16384, 327679, 38000, 100000);
    EXPECT_DOUBLE_EQ(r.kG, 1.0 - 14000.0 / 78000.0);
    // A goal below the end: deficit over the whole estimate.
    r = simulateVbvWindow(w, 2, 100000, 16384, 327679, 38000, 50000);
    EXPECT_DOUBLE_EQ(r.kG, 1.0 + 36000.0 / 90000.0);
    // Below the border the range is the excess over the floors.
    r = simulateVbvWindow(w, 1, 50000, 16384, 327679, 38000, 0);
    EXPECT_DOUBLE_EQ(r.kU, 1.0 - (16384.0 + 10000.0) / 50000.0);
}

TEST_F(RateControl, QuietWindowKeepsTheScaledEstimate) {
    // An I picture of 100003 estimated bits: the GOP scale is
    // 15 b / (10 * 19167 + 4 * 38333 + 230000), k = 1, and the target is the
    // scaled estimate rounded up to a multiple of 8.
    PredictionInfo w[1] = {{1, 1200 * 70, 100003}};
    double k = 0;
    int t = pictureTargetCbr(w, 1, s, &k);
    const double scale = 15.0 * (1150000.0 / 30.0) / (10.0 * 19167 + 4.0 * 38333 + 230000);
    const int scaled = static_cast<int>(100003 * scale + 0.5);
    EXPECT_EQ(w[0].estimatedBits, scaled);
    EXPECT_DOUBLE_EQ(k, 1.0);
    EXPECT_EQ(t, (scaled + 7) / 8 * 8);
    EXPECT_EQ(t % 8, 0);
    EXPECT_EQ(s->historyI.estimates[0], scaled);
    EXPECT_DOUBLE_EQ(s->bitsPerPicture, 1150000.0 / 30.0);
    EXPECT_EQ(getVbvDelay(), static_cast<int>((311295.0 - 32) / 1150000.0 * 90000));
}

TEST_F(RateControl, TargetNeverDrainsBelowTheUnderflowBorder) {
    // A huge estimate from a nearly empty buffer: T = trunc(F) - H at most.
    s->vbvFullness = 40003.5;
    PredictionInfo w[1] = {{1, 1000, 900000}};
    int t = pictureTargetCbr(w, 1, s, nullptr);
    EXPECT_LE(t, 40003 - 16384);
    EXPECT_EQ(t % 8, 0);
    EXPECT_GT(t, 40003 - 16384 - 8);
}

TEST_F(RateControl, TargetBelowTheFloorsIsSharedInTheirProportions) {
    // An I picture whose floors do not fit what the buffer holds is planned
    // within the target (the floors' proportions, every plan at most its
    // floor) instead of ending the run; an empty buffer plans nothing.
    struct Case {
        const char* what;
        double fullness;
    } cases[] = {{"short of the floors", 16384.0 + 70.0 * 900 + 22.0 * 300 - 800}, {"empty", 40.0}};
    for (const Case& c : cases) {
        ratetest::LogCapture log;
        const int n = s->macroblockCount;
        std::vector<uint8_t> type(n), q(n, 1);
        for (int i = 0; i < n; ++i) type[i] = i % 4 == 0 ? 8 : 1;  // intra with some one-direction
        std::vector<uint32_t> stat(n, 49u << 1);
        std::vector<int32_t> plan(n, -1), desired(n, -1);
        s->vbvFullness = c.fullness;
        PredictionInfo w[1] = {{1, 0, 70 * n * 4}};
        ASSERT_EQ(adaptVBVcontentCBR(1, q.data(), stat.data(), type.data(), s, plan.data(), desired.data(), w, 1), 0)
            << c.what << log.text();
        const int64_t target = s->targetBits;
        ASSERT_LT(target, w[0].floorBits) << c.what;
        int64_t sum = 0;
        for (int i = 0; i < n; ++i) {
            const int floor = type[i] == 1 ? 70 : 22;
            EXPECT_GE(plan[i], 0);
            EXPECT_LE(plan[i], floor);
            // The floors' proportions, to the rounding of one bit.
            EXPECT_NEAR(plan[i], static_cast<double>(floor) * std::max<int64_t>(target, 0) / w[0].floorBits, 1.0);
            sum += plan[i];
        }
        EXPECT_EQ(sum, std::max<int64_t>(target, 0)) << c.what;
        EXPECT_EQ(s->plannedBits, sum);
        EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    }
}

TEST_F(RateControl, PlanDistributesTheTargetByPrediction) {
    const int n = s->macroblockCount;
    std::vector<uint8_t> type(n), q(n);
    std::vector<uint32_t> stat(n);
    std::vector<int32_t> plan(n), desired(n);
    for (int i = 0; i < n; ++i) {
        type[i] = i % 3 == 0 ? 8 : (i % 3 == 1 ? 12 : 1);
        q[i] = static_cast<uint8_t>(type[i] == 1 ? 1 : (type[i] == 8 ? 2 : 4));
        stat[i] = packActivityWord(0, i % 50, 0);
    }
    PredictionInfo w[1] = {{2, 0, 250000}};
    ASSERT_EQ(adaptVBVcontentCBR(2, q.data(), stat.data(), type.data(), s, plan.data(), desired.data(), w, 1), 0);
    int64_t sumPlan = 0, sumFloor = 0, sumDesired = 0;
    for (int i = 0; i < n; ++i) {
        const int floor = type[i] == 1 ? 70 : (type[i] == 12 ? 27 : 22);
        const BitTable& t = type[i] == 1 ? s->tableI : (type[i] == 12 ? s->tableB : s->tableP);
        EXPECT_EQ(desired[i], std::max(floor, static_cast<int>(t.entry[bitTableCell(i % 50, q[i])])));
        EXPECT_GE(plan[i], floor);
        sumPlan += plan[i];
        sumFloor += floor;
        sumDesired += desired[i];
    }
    EXPECT_EQ(w[0].floorBits, sumFloor);
    // The P factor becomes predicted / estimate (before the scaling).
    EXPECT_DOUBLE_EQ(s->typeFactor[1], static_cast<double>(sumDesired) / 250000.0);
    // The running remainders hand out exactly the target.
    EXPECT_EQ(sumPlan, s->targetBits);
    EXPECT_EQ(s->plannedBits, s->targetBits);
}

TEST_F(RateControl, RingsSkipTheFirstPictureThenAdvanceAndWrap) {
    for (int i = 0; i < 3; ++i) {
        s->vbvFullness = 200000;
        ASSERT_EQ(code(kPictureI, 8000), 0);
    }
    EXPECT_EQ(s->historyI.skipFirst, 0);
    EXPECT_EQ(s->historyI.index, 2);
    EXPECT_EQ(s->historyI.count, 3);
    for (int i = 0; i < 20; ++i) {
        s->vbvFullness = 200000;
        code(kPictureI, 8000);
    }
    EXPECT_EQ(s->historyI.index, 2);  // wrapped after 20 entries
    EXPECT_EQ(s->historyI.count, 20);
    EXPECT_EQ(s->historyP.index, 0);
    EXPECT_EQ(s->historyP.skipFirst, 1);
    EXPECT_EQ(CountingWriter::timecodeSteps, 23);
}

TEST_F(RateControl, FilmRatesUseShorterRings) {
    cfg.frame_rate_code = 2;
    start();
    for (int i = 0; i < 62; ++i) {
        s->vbvFullness = 200000;
        code(kPictureP, 8000);
    }
    EXPECT_EQ(s->historyP.index, 1);  // 61 steps over 60 entries
    EXPECT_EQ(s->historyP.count, 60);
}

TEST_F(RateControl, OverflowIsReportedAndTheUpdateGoesOn) {
    ratetest::LogCapture log;
    s->vbvFullness = 10000.7;
    EXPECT_EQ(code(kPictureP, 12000), -10);
    EXPECT_NE(log.text().find("ERROR in updateStatusParam: Video buffer overflow with 2000 bits"), std::string::npos);
    EXPECT_DOUBLE_EQ(s->vbvFullness, 10000.7 - 12000 + 1150000.0 / 30.0);
    EXPECT_EQ(s->historyP.skipFirst, 0);
}

TEST_F(RateControl, StuffingKeepsFullnessAtTheOverflowBorder) {
    ratetest::LogCapture log;
    s->vbvFullness = 327000;
    ASSERT_EQ(code(kPictureB, 1000), 0);
    EXPECT_LE(s->vbvFullness, 327679.0);
    EXPECT_GT(s->vbvFullness, 327679.0 - 8);
    EXPECT_EQ(s->pictureBits % 8, 0);
    // n stuffing bits, then at most 7 bits of alignment.
    const int64_t pad = s->pictureBits - 1000 - static_cast<int64_t>(CountingWriter::zeroBits);
    EXPECT_GE(pad, 0);
    EXPECT_LE(pad, 7);
    char line[64];
    std::snprintf(line, sizeof line, "%10d%10d", 1000, s->pictureBits - 1000);
    EXPECT_NE(log.text().find(line), std::string::npos);
}

// A long constant-rate run: targets coded a little under, sometimes exactly;
// fullness stays between the borders.
TEST_F(RateControl, LongConstantRateRunStaysBetweenBorders) {
    const char pattern[] = "IBBPBBPBBPBBPBB";
    const int length = 45;
    uint32_t seed = 7;
    auto rnd = [&seed](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    // Percent of a nominal size: light and heavy stretches of 300 pictures.
    std::vector<int> content(3000 + length);
    for (size_t i = 0; i < content.size(); ++i) content[i] = (i / 300) % 2 ? 100 + rnd(150) : 10 + rnd(60);
    double minAfterRemoval = 1e18, maxAfterUpdate = -1e18;
    int stuffedPictures = 0;
    for (int p = 0; p < 3000; ++p) {
        PredictionInfo w[length];
        for (int i = 0; i < length; ++i) {
            char t = pattern[(p + i) % 15];
            int type = t == 'I' ? 1 : (t == 'P' ? 2 : 3);
            int nominal = type == 1 ? 150000 : (type == 2 ? 50000 : 20000);
            w[i] = {type, 1200 * (type == 1 ? 70 : 22), nominal * content[p + i] / 100};
        }
        s->vbvGoal = p >= 3000 - length ? 327679 : 0;
        int t = pictureTargetCbr(w, length, s, nullptr);
        ASSERT_GE(t, 8);
        int coded = rnd(4) == 0 ? t : t - rnd(t / 10 + 1);
        if (coded < 8) coded = 8;
        double before = s->vbvFullness;
        uint64_t zeros = CountingWriter::zeroBits;
        ASSERT_EQ(code(w[0].type, coded), 0) << "picture " << p;
        if (CountingWriter::zeroBits != zeros) ++stuffedPictures;
        minAfterRemoval = std::min(minAfterRemoval, before - coded);
        maxAfterUpdate = std::max(maxAfterUpdate, s->vbvFullness);
        ASSERT_GE(before - coded, 16384.0) << "picture " << p;
        ASSERT_LE(s->vbvFullness, 327679.0) << "picture " << p;
    }
    EXPECT_GT(stuffedPictures, 0);  // the run did reach the overflow border
    EXPECT_LT(minAfterRemoval, 100000.0);  // and came near the underflow one
}

TEST_F(RateControl, VariableRateToleranceFromEnvironment) {
    cfg.mpeg_standard = 2;
    cfg.upper_bitrate = 4000000;
    cfg.bitrate = 3000000;
    struct Case {
        const char* env;  // null: unset
        double tolerance;  // window in seconds for 300 pictures at 30/s
        bool logged;
        bool warned;
    } cases[] = {{nullptr, 5.0, false, false}, {"20", 2.0, true, false}, {"0", 0.1, true, true},
                 {"", 0.1, true, true},        {"abc", 0.1, true, true}, {"-5", 0.1, true, true}};
    for (const Case& c : cases) {
        if (c.env) setenv("MPEG_VBR", c.env, 1); else unsetenv("MPEG_VBR");
        ratetest::LogCapture log;
        start();
        EXPECT_EQ(s->variableRate, 4000000);
        EXPECT_DOUBLE_EQ(s->deliveryRate, 4000000.0);
        // b = ((time + w) R - bits) / w / f, seen through the stored rate.
        s->totalTime = 1.0;
        s->totalBits = 2 * 3000000.0;
        PredictionInfo w[1] = {{1, 1000, 100000}};
        int t = pictureTargetVbr(w, 1, s, nullptr);
        const double tw = c.tolerance;
        EXPECT_NEAR(s->bitsPerPicture, ((1.0 + tw) * 3000000.0 - 6000000.0) / tw / 30.0, 1e-6) << (c.env ? c.env : "unset");
        EXPECT_EQ(getVbvDelay(), 0xFFFF);
        EXPECT_EQ(t % 8, 0);
        std::string text = log.text();
        char line[64];
        std::snprintf(line, sizeof line, "VBR tolerance = %d %%", c.env ? std::max(1, std::atoi(c.env)) : 50);
        EXPECT_EQ(text.find(line) != std::string::npos, c.logged) << text;
        EXPECT_EQ(text.find("WARNING in initRateControl") != std::string::npos, c.warned) << text;
    }
    unsetenv("MPEG_VBR");
}

TEST_F(RateControl, VariableRateRunCapsTheBuffer) {
    cfg.mpeg_standard = 2;
    cfg.upper_bitrate = 6000000;
    cfg.bitrate = 3000000;
    start();
    for (int p = 0; p < 600; ++p) {
        PredictionInfo w[1] = {{p % 15 == 0 ? 1 : 3, 2000, p % 15 == 0 ? 300000 : 60000}};
        int t = pictureTargetVbr(w, 1, s, nullptr);
        ASSERT_GE(t, 0);
        double before = s->vbvFullness;
        ASSERT_EQ(code(w[0].type, std::max(8, t)), 0) << p;
        ASSERT_LE(s->vbvFullness, 327679.0);
        ASSERT_GE(before - std::max(8, t), 16384.0 - 8);
        ASSERT_LE(s->deliveryRate, 6000000.0 * (1 + 1e-12));
    }
    EXPECT_GT(s->totalTime, 0.0);
    // The long-term rate follows the mean bit rate.
    EXPECT_NEAR(s->totalBits / s->totalTime, 3000000.0, 3000000.0 * 0.1);
}

TEST_F(RateControl, HeaderBitsAreChargedToTheBuffer) {
    chargeHeaderBits(s, 64);
    EXPECT_DOUBLE_EQ(s->vbvFullness, 311295.0 - 64);
    EXPECT_DOUBLE_EQ(s->totalBits, 0.0);
}

TEST_F(RateControl, ReferenceQuantisersAndTableLookups) {
    uint8_t q[4];
    const uint8_t types[4] = {1, 8, 12, 4};
    EXPECT_EQ(initMacroblockQuantizers(types, kPictureB, q, 4), 4);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], 2);
    EXPECT_EQ(q[2], 4);
    EXPECT_EQ(q[3], 2);
    EXPECT_EQ(initMacroblockQuantizers(nullptr, kPictureP, q, 4), 2);
    EXPECT_EQ(q[3], 2);
    cfg.progressive_sequence = 0;
    start();
    EXPECT_EQ(initMacroblockQuantizers(nullptr, kPictureP, q, 4), 3);
    EXPECT_EQ(initMacroblockQuantizers(types, kPictureP, q, 4), 3);
    EXPECT_EQ(q[1], 3);
    EXPECT_EQ(initMacroblockQuantizers(nullptr, kPictureI, q, 4), 1);

    // Class 0 of the I table runs from 140 (q 1) down to 70 (q 31).
    EXPECT_EQ(qscaleFromTableI(0, 140), 1);
    EXPECT_EQ(qscaleFromTableI(0, 139), 2);
    EXPECT_EQ(qscaleFromTableI(0, 69), 31);
    EXPECT_EQ(qscaleFromTableI(0, 10), 31);
    EXPECT_EQ(qscaleFromTableP(49, 2500), 1);
    EXPECT_EQ(qscaleFromTableB(49, 160), 31);
    const BitTable& b = s->tableB;
    int bits = b.entry[bitTableCell(30, 12)];
    int q12 = qscaleFromTableB(30, bits);
    EXPECT_LE(q12, 12);
    EXPECT_LE(b.entry[bitTableCell(30, q12)], bits);
    if (q12 > 1) {
        EXPECT_GT(b.entry[bitTableCell(30, q12 - 1)], bits);
    }
}

struct CpCase {
    int w, h, rate, bitrate, vbv, expect;
};

TEST(RateConstrained, Parameters) {
    const CpCase cases[] = {
        {352, 288, 3, 1150000, 327680, 1}, {352, 240, 4, 1856000, 327680, 1}, {352, 240, 4, 1856001, 327680, 0},
        {352, 288, 3, 1150000, 327681, 0}, {352, 288, 6, 1150000, 327680, 0}, {768, 576, 3, 1150000, 327680, 0},
        {352, 288, 5, 1150000, 327680, 0},  // 396 x 30 > 9900
        {320, 240, 5, 1150000, 327680, 1}, {784, 16, 3, 1150000, 327680, 0},
    };
    for (const CpCase& c : cases) {
        EXPECT_EQ(checkConstrainedParameters(c.w, c.h, c.rate, c.bitrate, c.vbv, (c.w / 16) * (c.h / 16)), c.expect)
            << c.w << "x" << c.h << " code " << c.rate;
    }
}

// A run without a status file starts from the defaults alone: nothing an
// earlier run of the library left in the record (ring entries past the
// first, GOP counts, the VBV goal, the latest picture's figures) reaches it.
TEST(RateControlSetup, RunWithoutStatusFileForgetsTheEarlierRun) {
    EngineConfig cfg = ratetest::defaultConfig();
    ASSERT_EQ(initEncoderStatus(&cfg), 0);
    const EncoderStatus fresh = *getSavedEncoderStatus();
    EncoderStatus* s = getEncoderStatus();
    s->historyI.estimates[3] = 777;
    s->historyP.history3[5] = 777;
    s->historyB.estimates[150] = 777;
    s->gopCount[1] = 4;
    s->vbvGoal = 90000;
    s->plannedBits = s->targetBits = s->pictureBits = s->codedBits = 777;
    s->averageQuantiser = 7.5;
    s->totalBits = s->totalTime = 7.0;
    commitEncoderStatus();
    ASSERT_EQ(initEncoderStatus(&cfg), 0);
    for (const EncoderStatus* r : {getSavedEncoderStatus(), static_cast<const EncoderStatus*>(getEncoderStatus())}) {
        EXPECT_EQ(r->historyI.estimates[3], fresh.historyI.estimates[3]);
        EXPECT_EQ(r->historyP.history3[5], fresh.historyP.history3[5]);
        EXPECT_EQ(r->historyB.estimates[150], fresh.historyB.estimates[150]);
        EXPECT_EQ(r->gopCount[1], 0);
        EXPECT_EQ(r->vbvGoal, 0);
        EXPECT_EQ(r->plannedBits, 0);
        EXPECT_EQ(r->targetBits, 0);
        EXPECT_EQ(r->pictureBits, 0);
        EXPECT_EQ(r->codedBits, 0);
        EXPECT_EQ(r->averageQuantiser, 0.0);
        EXPECT_EQ(r->totalBits, 0.0);
        EXPECT_EQ(r->totalTime, 0.0);
    }
    EXPECT_EQ(fresh.historyI.estimates[3], 0);
    EXPECT_EQ(fresh.historyB.estimates[150], 0);
}

TEST(RateControlSetup, RefusesUnusableFrameRate) {
    ratetest::LogCapture log;
    EngineConfig cfg = ratetest::defaultConfig();
    cfg.frame_rate_code = 9;
    EXPECT_EQ(initEncoderStatus(&cfg), -11);
    EXPECT_EQ(initRateControl(&cfg), -11);
    setRateBitWriter(nullptr);
    EXPECT_EQ(updateStatusParam(1, 0, getEncoderStatus()), -11);
}

}  // namespace

namespace {

TEST(RateControlSetup, RefusesAConstantRateWhosePicturePeriodOverfillsTheBuffer) {
    // One picture period's bits must fit below the overflow border (less
    // the 90 kHz rounding of vbv_delay), or no stream can keep the buffer.
    struct Case {
        int bitrate, upper, low;
        int result;
    } cases[] = {
        {15000000, 0, 327679, -11},        // 600000 bits a period at 25/s
        {8200000, 0, 327679, -11},         // 328000
        {8000000, 0, 327679, 0},           // 320000
        {15000000, 0, 655359, 0},          // 600000 below a 655360-bit buffer
        {3000000, 15000000, 327679, 0},    // variable rate: the buffer takes what fits
    };
    for (const Case& c : cases) {
        ratetest::LogCapture log;
        EngineConfig cfg = ratetest::defaultConfig();
        cfg.mpeg_standard = 2;
        cfg.frame_rate_code = 3;
        cfg.bitrate = c.bitrate;
        cfg.upper_bitrate = c.upper;
        cfg.vbv_buffer_size = c.low + 1;
        cfg.vbv_buffer_low = c.low;
        cfg.vbv_buffer_target = c.low;
        ASSERT_EQ(initEncoderStatus(&cfg), 0);
        initRateGlobals(&cfg);
        EXPECT_EQ(initRateControl(&cfg), c.result) << c.bitrate;
        EXPECT_EQ(log.text().find("ERROR in initRateControl: vbv_buffer_low") != std::string::npos, c.result != 0)
            << log.text();
    }
}

}  // namespace

TEST_F(RateControl, StartTooLowForTheFirstPictureIsRaised) {
    // 1200 macroblocks: twice the I floor (70 bits) with the headers and the
    // underflow border; never above the overflow border.
    const double need = 16384 + (std::ceil(1150000.0 / 90000.0) + 8) + 2.0 * 70 * 1200 + 2048;
    struct Case {
        int start, low;
        double fullness;
    } cases[] = {{1, 327679, need}, {100000, 327679, need}, {200000, 327679, 200000}, {1, 150000, 150000}};
    for (const Case& c : cases) {
        cfg.vbv_buffer_start = c.start;
        cfg.vbv_buffer_low = c.low;
        cfg.vbv_buffer_target = c.low;
        start();
        EXPECT_DOUBLE_EQ(s->vbvFullness, c.fullness) << c.start << " " << c.low;
    }
}

TEST_F(RateControl, TargetAndCarriedCreditStayWithinTheFullness) {
    // An I picture whose window asks for more than the buffer holds, with
    // under-budget credit carried from the last I picture: the target stays
    // below the fullness less the underflow border, and target plus credit
    // within the picture's bit limit.
    const int n = s->macroblockCount;
    std::vector<uint8_t> type(n, 1), q(n, 1);
    std::vector<uint32_t> stat(n, 20u << 1);
    std::vector<int32_t> plan(n), desired(n);
    for (int credit : {0, -2000, -9583, -40000}) {
        for (double fullness : {120000.0, 200000.0, 311295.0}) {
            s->vbvFullness = fullness;
            s->deviation[0] = credit;
            PredictionInfo w[2] = {{1, 0, 900000}, {3, 0, 1000}};
            ASSERT_EQ(adaptVBVcontentCBR(1, q.data(), stat.data(), type.data(), s, plan.data(), desired.data(), w, 2), 0);
            const int64_t limit = pictureBitLimit(s);
            EXPECT_LE(s->targetBits, fullness - 16384);
            EXPECT_LE(s->targetBits - s->deviation[0], limit) << credit << " " << fullness;
            EXPECT_LE(s->deviation[0], 0);
            // Credit that fits is kept as it was.
            if (s->targetBits - credit <= limit) {
                EXPECT_EQ(s->deviation[0], credit);
            }
        }
    }
}
