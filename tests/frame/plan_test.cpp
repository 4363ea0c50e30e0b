// The coding plan: properties over many GOP structures and event lists, and
// golden plans of known cases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/timecode.h"

namespace {

EngineConfig planConfig(int N, int G, int M, int S = 0) {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.frame_rate_code = 5;
    c.filter_mode = 2;
    c.filter_offset = 0;
    c.grab_mode = 1;
    c.gop_size = N;
    c.gop_n = G;
    c.gop_m = M;
    c.seq_portion = S;
    return c;
}

TimecodeEvent ev(int frame, int type, char* name = nullptr) {
    TimecodeEvent e{};
    e.frame = frame;
    e.type = type;
    e.qmatrix_name = name;
    return e;
}

struct Plan {
    std::vector<FciRecord> fci;
    std::vector<char> names;
    EventSummary summary;
    int result = 0;
};

// Check and plan over plain memory.
Plan makePlan(std::vector<TimecodeEvent>& events, const EngineConfig& cfg) {
    Plan p;
    p.result = checkEventList(events.data(), static_cast<int>(events.size()), cfg, &p.summary);
    if (p.result != 0) return p;
    int count = planPictureCount(events.data(), static_cast<int>(events.size()), cfg);
    if (count <= 0) {
        p.result = count < 0 ? count : -2;
        return p;
    }
    p.fci.assign(static_cast<size_t>(count), FciRecord{});
    p.names.assign(static_cast<size_t>(p.summary.qmatrices + 1) * kNameSlotSize, '\0');
    PlanTarget t{p.fci.data(), count, p.names.data(), p.summary.qmatrices + 1};
    p.result = buildPlan(events.data(), static_cast<int>(events.size()), cfg, t);
    return p;
}

char typeOf(const FciRecord& r) {
    if (r.flags & kFciI) return 'I';
    if (r.flags & kFciP) return 'P';
    if (r.flags & kFciB) return 'B';
    return '?';
}

// Picture types in display order.
std::string displayTypes(const Plan& p) {
    std::string s(p.fci.size(), '?');
    for (const FciRecord& r : p.fci) s[static_cast<size_t>(r.display_number)] = typeOf(r);
    return s;
}

std::vector<int> codingOrder(const Plan& p) {
    std::vector<int> v;
    for (const FciRecord& r : p.fci) v.push_back(r.display_number);
    return v;
}

// The properties every plan has, whatever its structure and events.
void expectSoundPlan(const Plan& p, const EngineConfig& cfg, const std::vector<TimecodeEvent>& events,
                     const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(p.result, 0);
    const int n = static_cast<int>(p.fci.size());
    ASSERT_GT(n, 0);
    // Display numbers are a permutation; every record has exactly one type.
    std::vector<int> codingPos(static_cast<size_t>(n), -1);
    for (int c = 0; c < n; ++c) {
        const FciRecord& r = p.fci[static_cast<size_t>(c)];
        ASSERT_GE(r.display_number, 0);
        ASSERT_LT(r.display_number, n);
        ASSERT_EQ(codingPos[static_cast<size_t>(r.display_number)], -1);
        codingPos[static_cast<size_t>(r.display_number)] = c;
        const int types = !!(r.flags & kFciI) + !!(r.flags & kFciP) + !!(r.flags & kFciB);
        ASSERT_EQ(types, 1) << "record " << c << " flags " << std::hex << r.flags;
    }
    const FciRecord& first = p.fci[0];
    EXPECT_EQ(first.display_number, 0);
    EXPECT_EQ(first.flags & (kFciI | kFciGopStart | kFciSequenceHeader | kFciNewSequence),
              kFciI | kFciGopStart | kFciSequenceHeader | kFciNewSequence)
        << std::hex << first.flags;
    EXPECT_EQ(first.flags & kFciAdaptiveFilter, 0);

    auto byDisplay = [&](int d) -> const FciRecord& { return p.fci[static_cast<size_t>(codingPos[static_cast<size_t>(d)])]; };
    auto isRef = [&](int d) { return d >= 0 && d < n && !(byDisplay(d).flags & kFciB); };

    int gopStart = -1;
    int gopPictures = 0, gopB = 0, gopP = 0, gopI = 0, totalInGops = 0;
    auto closeGop = [&]() {
        if (gopStart < 0) return;
        const FciRecord& g = p.fci[static_cast<size_t>(gopStart)];
        EXPECT_EQ(g.gop_pictures, gopPictures) << "GOP at coding " << gopStart;
        EXPECT_EQ(g.gop_b_count, gopB) << "GOP at coding " << gopStart;
        EXPECT_EQ(g.gop_p_count, gopP) << "GOP at coding " << gopStart;
        EXPECT_EQ(g.gop_i_count, gopI) << "GOP at coding " << gopStart;
        totalInGops += gopPictures;
    };
    int gops = 0, longest = 0;
    for (int c = 0; c < n; ++c) {
        const FciRecord& r = p.fci[static_cast<size_t>(c)];
        const int d = r.display_number;
        if (r.flags & kFciGopStart) {
            EXPECT_TRUE(r.flags & kFciI) << "GOP start not an I at display " << d;
            closeGop();
            gopStart = c;
            gopPictures = gopB = gopP = gopI = 0;
            ++gops;
        }
        ++gopPictures;
        if (r.flags & kFciB) ++gopB;
        else if (r.flags & kFciI) ++gopI;
        else ++gopP;
        if (r.flags & kFciForcedIntra) {
            EXPECT_TRUE(r.flags & kFciI) << "forced intra at display " << d;
        }
        if (r.flags & kFciB) {
            // Both references exist, are the nearest references in display
            // order and were written before the B picture.
            ASSERT_GT(r.forward_distance, 0) << "display " << d;
            ASSERT_GT(r.backward_distance, 0) << "display " << d;
            const int f = d - r.forward_distance, b = d + r.backward_distance;
            ASSERT_TRUE(isRef(f)) << "display " << d;
            ASSERT_TRUE(isRef(b)) << "display " << d;
            EXPECT_LT(codingPos[static_cast<size_t>(f)], c);
            EXPECT_LT(codingPos[static_cast<size_t>(b)], c);
            for (int x = f + 1; x < b; ++x) EXPECT_FALSE(isRef(x)) << "display " << d;
            EXPECT_FALSE(byDisplay(b).flags & kFciClosedGop);
        } else {
            EXPECT_EQ(r.backward_distance, 0);
            // References come in display order.
            if (c > 0) {
                int prevRef = -1;
                for (int x = d - 1; x >= 0 && prevRef < 0; --x) {
                    if (isRef(x)) prevRef = x;
                }
                for (int x = prevRef + 1; x < d; ++x) EXPECT_GT(codingPos[static_cast<size_t>(x)], c);
                if (r.flags & kFciP) {
                    EXPECT_EQ(d - r.forward_distance, prevRef) << "P at display " << d;
                }
            }
            if (r.flags & kFciI) {
                EXPECT_EQ(r.forward_distance, 0);
            }
        }
    }
    closeGop();
    EXPECT_EQ(totalInGops, n);
    EXPECT_EQ(countGopsIn(p.fci.data(), n), gops);
    for (const FciRecord& r : p.fci) {
        if (r.flags & kFciGopStart) longest = std::max<int>(longest, r.gop_pictures);
    }
    EXPECT_EQ(maxGopLengthIn(p.fci.data(), n), longest);

    // Each sequence begins at its display position with a closed GOP I
    // picture that carries the sequence header.
    std::vector<SequenceEntry> seq(static_cast<size_t>(p.summary.sequences));
    ASSERT_EQ(fillSequenceList(events.data(), static_cast<int>(events.size()), seq.data(),
                               static_cast<int>(seq.size())),
              p.summary.sequences);
    {
        const bool cinema = cfg.grab_mode == 5;
        int at = 0, sum = 0;
        for (const SequenceEntry& s : seq) {
            // In cinema mode a sequence holds the converted share of its input pictures.
            const int length =
                cinema ? (4 * (s.start_frame + s.length) + 2) / 5 - (4 * s.start_frame + 2) / 5 : s.length;
            ASSERT_LT(at, n);
            const FciRecord& r = byDisplay(at);
            EXPECT_EQ(r.flags & (kFciI | kFciGopStart | kFciNewSequence | kFciSequenceHeader | kFciClosedGop |
                                 kFciEntryPoint),
                      kFciI | kFciGopStart | kFciNewSequence | kFciSequenceHeader | kFciClosedGop | kFciEntryPoint)
                << "sequence at display " << at;
            at += length;
            sum += length;
        }
        EXPECT_EQ(sum, n);
        if (!cinema) {
            EXPECT_EQ(p.summary.pictures, n);
        }
        int newSeq = 0;
        for (const FciRecord& r : p.fci) newSeq += !!(r.flags & kFciNewSequence);
        EXPECT_EQ(newSeq, p.summary.sequences);
    }
}

// The plan of a run of n pictures as the run builds it (no event list of
// the caller's), read back from its region.
Plan defaultPlan(int n, const EngineConfig& cfg) {
    Plan p;
    p.result = setDefaultTimecode(n, cfg);
    if (p.result < 0) return p;
    p.result = 0;
    p.fci.assign(getFciList(), getFciList() + getFciCount());
    p.names.assign(getQmatrixNames(), getQmatrixNames() + kNameSlotSize);
    p.summary = EventSummary{1, n, 0};
    deleteTimecodeBuffer();
    return p;
}

// A random event list that keeps the spacing rules: sequences with entry
// points, matrices, forced intra, pause and filter events.
std::vector<TimecodeEvent> randomEvents(std::mt19937& rng, int M, std::vector<std::string>& names) {
    std::vector<TimecodeEvent> e;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int frame = pick(0, 5);
    const int sequences = pick(1, 3);
    for (int s = 0; s < sequences; ++s) {
        e.push_back(ev(frame, VELA_EVENT_START));
        int mark = frame;
        int at = frame;
        const int events = pick(0, 6);
        for (int k = 0; k < events; ++k) {
            const int kind = pick(0, 5);
            if (kind <= 1) {  // ENTRY or QMATRIX: at the mark or at least M after it
                const int step = pick(0, 3) == 0 ? 0 : M + pick(0, 40);
                at = std::max(at, mark + step);
                if (at != mark && at < mark + M) at = mark + M;
                if (kind == 0) {
                    e.push_back(ev(at, VELA_EVENT_ENTRY));
                } else {
                    names.push_back("matrix" + std::to_string(names.size()));
                    e.push_back(ev(at, VELA_EVENT_QMATRIX, names.back().data()));
                }
                mark = at;
            } else {
                at += pick(0, 25);
                TimecodeEvent x = ev(at, kind == 2 || kind == 3 ? VELA_EVENT_INTRA
                                         : kind == 4            ? VELA_EVENT_PAUSE
                                                                : VELA_EVENT_FILTER);
                x.filter_adaptive = pick(0, 1);
                x.filter_offset = pick(0, 5);
                e.push_back(x);
            }
        }
        const int end = std::max(at + 1, mark + M + 1) + pick(0, 80);
        e.push_back(ev(end, VELA_EVENT_END));
        frame = end + (pick(0, 1) ? 0 : pick(1, 50));
    }
    return e;
}

}  // namespace

TEST(CodingPlan, PropertiesOverStructuresAndEventLists) {
    std::mt19937 rng(20261218);
    int plans = 0;
    for (int N = 12; N <= 60; ++N) {
        for (int G = 1; G <= N; ++G) {
            if (N % G) continue;
            for (int M = 1; M <= G; ++M) {
                if (G % M) continue;
                for (int S : {0, 1, 3}) {
                    const EngineConfig cfg = planConfig(N, G, M, S);
                    // The default plan of a few lengths.
                    for (int len : {M + 1, N, 2 * N + 1, 100}) {
                        if (len < M + 1) continue;
                        std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(len, VELA_EVENT_END)};
                        Plan p = makePlan(e, cfg);
                        expectSoundPlan(p, cfg, e,
                                        "N" + std::to_string(N) + " G" + std::to_string(G) + " M" +
                                            std::to_string(M) + " S" + std::to_string(S) + " len " +
                                            std::to_string(len));
                        ++plans;
                        if (HasFatalFailure()) return;
                    }
                    for (int t = 0; t < 3; ++t) {
                        std::vector<std::string> names;
                        names.reserve(64);
                        std::vector<TimecodeEvent> e = randomEvents(rng, M, names);
                        Plan p = makePlan(e, cfg);
                        std::string desc = "N" + std::to_string(N) + " G" + std::to_string(G) + " M" +
                                           std::to_string(M) + " S" + std::to_string(S) + " events";
                        for (const TimecodeEvent& x : e) {
                            desc += " " + std::to_string(x.type) + "@" + std::to_string(x.frame);
                        }
                        expectSoundPlan(p, cfg, e, desc);
                        ++plans;
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
    EXPECT_GT(plans, 1000);
}

// Runs of gop_m pictures or fewer code: the first picture is the I picture
// of the only GOP, the others follow it.
TEST(CodingPlan, RunsShorterThanAGopPhase) {
    for (int N : {1, 2, 12, 15}) {
        for (int G = 1; G <= N; ++G) {
            if (N % G) continue;
            for (int M = 1; M <= G; ++M) {
                if (G % M) continue;
                const EngineConfig cfg = planConfig(N, G, M);
                for (int len = 1; len <= M + 1; ++len) {
                    const std::string what = "N" + std::to_string(N) + " G" + std::to_string(G) + " M" +
                                             std::to_string(M) + " len " + std::to_string(len);
                    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START, nullptr), ev(len, VELA_EVENT_END)};
                    e[0].sequence_length = len;
                    Plan p = defaultPlan(len, cfg);
                    ASSERT_EQ(p.result, 0) << what;
                    ASSERT_EQ(static_cast<int>(p.fci.size()), len) << what;
                    expectSoundPlan(p, cfg, e, what);
                    EXPECT_EQ(countGopsIn(p.fci.data(), len), 1) << what;
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    const EngineConfig cfg = planConfig(15, 15, 3);
    EXPECT_EQ(displayTypes(defaultPlan(1, cfg)), "I");
    EXPECT_EQ(displayTypes(defaultPlan(2, cfg)), "IP");
    EXPECT_EQ(displayTypes(defaultPlan(3, cfg)), "IBP");
    EXPECT_EQ(displayTypes(defaultPlan(2, planConfig(15, 3, 3))), "II");
}

// In cinema mode the converted event frames may lie closer together than
// the caller's: every list that passes the check still gives a sound plan.
TEST(CodingPlan, CinemaPlansOfEveryCheckedEventList) {
    std::mt19937 rng(20261219);
    int plans = 0;
    for (int N : {6, 12, 15}) {
        for (int M : {1, 2, 3, 6}) {
            if (N % M) continue;
            for (int G : {M, N}) {
                EngineConfig cfg = planConfig(N, G, M);
                cfg.grab_mode = 5;
                for (int t = 0; t < 40; ++t) {
                    std::vector<std::string> names;
                    names.reserve(64);
                    std::vector<TimecodeEvent> e = randomEvents(rng, M, names);
                    std::string desc = "N" + std::to_string(N) + " G" + std::to_string(G) + " M" + std::to_string(M);
                    for (const TimecodeEvent& x : e) desc += " " + std::to_string(x.type) + "@" + std::to_string(x.frame);
                    Plan p = makePlan(e, cfg);
                    expectSoundPlan(p, cfg, e, desc);
                    ++plans;
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    EXPECT_GT(plans, 300);
    // The shortest runs the check lets through: END at M + 1 converts to
    // fewer than M + 1 pictures.
    EngineConfig cfg = planConfig(15, 15, 3);
    cfg.grab_mode = 5;
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(4, VELA_EVENT_END)};
    Plan p = makePlan(e, cfg);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(displayTypes(p), "IBP");
}

TEST(CodingPlan, CinemaPlansFourOfFivePictures) {
    for (int n : {20, 31, 77, 150}) {
        EngineConfig cfg = planConfig(15, 15, 3);
        cfg.grab_mode = 5;
        std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(12, VELA_EVENT_INTRA), ev(n, VELA_EVENT_END)};
        Plan p = makePlan(e, cfg);
        ASSERT_EQ(static_cast<int>(p.fci.size()), (4 * n + 2) / 5) << n;
        EXPECT_EQ(p.summary.pictures, n);  // the input count stays
        expectSoundPlan(p, cfg, e, "cinema " + std::to_string(n));
        // The INTRA at input frame 12 lands on plan picture (4 * 12 + 2) / 5.
        for (const FciRecord& r : p.fci) {
            EXPECT_EQ(!!(r.flags & kFciForcedIntra), r.display_number == 10) << r.display_number;
        }
    }
}

TEST(CodingPlan, GopWalkStopsAtZeroRecord) {
    std::vector<FciRecord> fci(10, FciRecord{});
    fci[0].flags = kFciI | kFciGopStart;
    fci[0].gop_pictures = 4;
    // Record 4 is a zero record (as beyond a plan): the walk ends there.
    EXPECT_EQ(countGopsIn(fci.data(), 10), 1);
    EXPECT_EQ(maxGopLengthIn(fci.data(), 10), 4);
    fci[4].flags = kFciI | kFciGopStart;  // a GOP start with a count of 0
    EXPECT_EQ(countGopsIn(fci.data(), 10), 1);
    EXPECT_EQ(countGopsIn(fci.data(), 0), 0);
}

TEST(CodingPlan, GoldenFifteenThreeThirtyPictures) {
    const EngineConfig cfg = planConfig(15, 15, 3);
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(30, VELA_EVENT_END)};
    Plan p = makePlan(e, cfg);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(displayTypes(p), "IBPBBPBBPBBPBBPBBIBBPBBPBBPBBP");
    const std::vector<int> order = {0,  2,  1,  5,  3,  4,  8,  6,  7,  11, 9,  10, 14, 12, 13,
                                    17, 15, 16, 20, 18, 19, 23, 21, 22, 26, 24, 25, 29, 27, 28};
    EXPECT_EQ(codingOrder(p), order);
    // {flags, GOP pictures, B, P, I, forward, backward} of the first records of each GOP.
    struct Row {
        int coding;
        uint16_t flags;
        int pictures, b, pc, i, fwd, bwd;
    };
    const Row rows[] = {
        {0, 0x6BC, 15, 9, 5, 1, 0, 0},  {1, 0x1002, 0, 0, 0, 0, 2, 0}, {2, 0x1001, 0, 0, 0, 0, 1, 1},
        {3, 0x1002, 0, 0, 0, 0, 3, 0},   {4, 0x1001, 0, 0, 0, 0, 1, 2}, {5, 0x1001, 0, 0, 0, 0, 2, 1},
        {15, 0x100C, 15, 10, 4, 1, 0, 0}, {16, 0x1001, 0, 0, 0, 0, 1, 2}, {17, 0x1001, 0, 0, 0, 0, 2, 1},
        {27, 0x1002, 0, 0, 0, 0, 3, 0},  {29, 0x1001, 0, 0, 0, 0, 2, 1},
    };
    for (const Row& w : rows) {
        const FciRecord& r = p.fci[static_cast<size_t>(w.coding)];
        SCOPED_TRACE("coding " + std::to_string(w.coding));
        EXPECT_EQ(r.flags, w.flags);
        EXPECT_EQ(r.gop_pictures, w.pictures);
        EXPECT_EQ(r.gop_b_count, w.b);
        EXPECT_EQ(r.gop_p_count, w.pc);
        EXPECT_EQ(r.gop_i_count, w.i);
        EXPECT_EQ(r.forward_distance, w.fwd);
        EXPECT_EQ(r.backward_distance, w.bwd);
    }
    EXPECT_EQ(std::string(p.names.data()), "* PEL default");
    EXPECT_EQ(p.fci[0].qmatrix_name_offset, 0);
}

TEST(CodingPlan, GoldenDisplayTypes) {
    static char matrix[] = "matrix.txt";
    struct Case {
        const char* what;
        int N, G, M;
        std::vector<TimecodeEvent> events;
        const char* types;
    };
    const std::vector<Case> cases = {
        {"no P pictures: every reference and the last picture intra", 15, 3, 3,
         {ev(0, VELA_EVENT_START), ev(16, VELA_EVENT_END)}, "IBIBBIBBIBBIBBII"},
        {"INTRA two pictures after the start", 15, 15, 3,
         {ev(0, VELA_EVENT_START), ev(2, VELA_EVENT_INTRA), ev(9, VELA_EVENT_END)}, "IBIBBPBBP"},
        {"INTRA inside a GOP: I without GOP header", 15, 15, 3,
         {ev(0, VELA_EVENT_START), ev(7, VELA_EVENT_INTRA), ev(12, VELA_EVENT_END)}, "IBPBBPBIPBBP"},
        {"INTRA on the first picture of a later GOP", 15, 15, 3,
         {ev(0, VELA_EVENT_START), ev(15, VELA_EVENT_INTRA), ev(21, VELA_EVENT_END)}, "IBPBBPBBPBBPBBPIBBPBP"},
        {"ENTRY at mark + M keeps the GOP start before it", 15, 15, 3,
         {ev(0, VELA_EVENT_START), ev(3, VELA_EVENT_ENTRY), ev(9, VELA_EVENT_END)}, "IBPIBPBBP"},
        {"ENTRY one picture after the start with M = 1", 12, 12, 1,
         {ev(0, VELA_EVENT_START), ev(1, VELA_EVENT_ENTRY), ev(5, VELA_EVENT_END)}, "IIPPP"},
        {"QMATRIX at mark + M: open GOP", 15, 15, 3,
         {ev(0, VELA_EVENT_START), ev(3, VELA_EVENT_QMATRIX, matrix), ev(9, VELA_EVENT_END)}, "IBPBBIBBP"},
        {"two sequences with a gap", 12, 12, 3,
         {ev(0, VELA_EVENT_START), ev(7, VELA_EVENT_END), ev(50, VELA_EVENT_START), ev(57, VELA_EVENT_END)},
         "IBPBBPPIBPBBPP"},
    };
    for (const Case& c : cases) {
        std::vector<TimecodeEvent> e = c.events;
        Plan p = makePlan(e, planConfig(c.N, c.G, c.M));
        ASSERT_EQ(p.result, 0) << c.what;
        EXPECT_EQ(displayTypes(p), c.types) << c.what;
        expectSoundPlan(p, planConfig(c.N, c.G, c.M), e, c.what);
    }
}

TEST(CodingPlan, GoldenFlagsOfEntryMatrixAndSequences) {
    static char matrix[] = "matrix.txt";
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(3, VELA_EVENT_QMATRIX, matrix),
                                    ev(9, VELA_EVENT_END), ev(20, VELA_EVENT_START), ev(22, VELA_EVENT_PAUSE),
                                    ev(26, VELA_EVENT_END)};
    Plan p = makePlan(e, planConfig(12, 12, 3));
    ASSERT_EQ(p.result, 0);
    std::vector<uint16_t> flags(p.fci.size());
    for (const FciRecord& r : p.fci) flags[static_cast<size_t>(r.display_number)] = r.flags;
    // Display 0: the sequence's closed GOP; 5: the matrix's open GOP with its
    // sequence header; 9: the second sequence; 11: the pause picture.
    EXPECT_EQ(flags[0], 0x6BC);
    EXPECT_EQ(flags[5], 0x142C);
    EXPECT_EQ(flags[9], 0x169C);  // no name: only the first START has one
    EXPECT_EQ(flags[11], 0x1102);
    EXPECT_EQ(flags[8], 0x1002);  // the last picture before a sequence start is a P picture
    const FciRecord* m = nullptr;
    for (const FciRecord& r : p.fci) {
        if (r.display_number == 5) m = &r;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->qmatrix_name_offset, kNameSlotSize);
    EXPECT_EQ(std::string(p.names.data() + kNameSlotSize), "matrix.txt");
    const FciRecord* s2 = nullptr;
    for (const FciRecord& r : p.fci) {
        if (r.display_number == 9) s2 = &r;
    }
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->qmatrix_name_offset, 0) << "only the run's first START names the built-in matrices";
}

TEST(CodingPlan, SequencePortionRepeatsTheSequenceHeader) {
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(60, VELA_EVENT_END)};
    Plan p = makePlan(e, planConfig(12, 12, 3, 2));
    ASSERT_EQ(p.result, 0);
    std::string gops;
    for (const FciRecord& r : p.fci) {
        if (r.flags & kFciGopStart) gops += (r.flags & kFciSequenceHeader) ? 'S' : 'g';
    }
    EXPECT_EQ(gops, "SgSgS");
}

TEST(CodingPlan, FilterEventsChangeTheFilterFromTheirPicture) {
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(4, VELA_EVENT_FILTER), ev(8, VELA_EVENT_FILTER),
                                    ev(12, VELA_EVENT_END)};
    e[1].filter_adaptive = 0;
    e[1].filter_offset = 3;
    e[2].filter_adaptive = 1;
    e[2].filter_offset = 5;
    EngineConfig cfg = planConfig(12, 12, 3);
    cfg.filter_offset = 1;
    Plan p = makePlan(e, cfg);
    ASSERT_EQ(p.result, 0);
    std::string adaptive(12, '?'), offset(12, '?');
    for (const FciRecord& r : p.fci) {
        adaptive[static_cast<size_t>(r.display_number)] = (r.flags & kFciAdaptiveFilter) ? 'a' : '-';
        offset[static_cast<size_t>(r.display_number)] = static_cast<char>('0' + r.filter_offset);
    }
    EXPECT_EQ(adaptive, "-aaa----aaaa");
    EXPECT_EQ(offset, "111133335555");
}

TEST(CodingPlan, EventsListedOutOfOrderKeepEverySequenceLength) {
    // The check tests events only against the last mark: an INTRA listed
    // before an earlier ENTRY is taken where the walk reaches it, and the
    // ENTRY there; the sequences keep their lengths.
    std::vector<TimecodeEvent> e = {ev(0, VELA_EVENT_START), ev(20, VELA_EVENT_INTRA), ev(10, VELA_EVENT_ENTRY),
                                    ev(40, VELA_EVENT_END),  ev(40, VELA_EVENT_START), ev(60, VELA_EVENT_END)};
    const EngineConfig cfg = planConfig(15, 15, 3);
    Plan p = makePlan(e, cfg);
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.fci.size(), 60u);
    expectSoundPlan(p, cfg, e, "out of order");
}
