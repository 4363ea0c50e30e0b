// The picture coders end to end: real pictures coded as I, P and B pictures
// with given vectors decode cleanly in both real decoders, to what the
// encoder reconstructed as its references; ffmpeg's view of every
// macroblock's type agrees with the writer's and with the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "frame/log.h"
#include "kernels/kernels.h"
#include "picture_builder.h"
#include "picture_harness.h"
#include "video/picture_coders.h"
#include "video/rate_control.h"
#include "support/testutil.h"

using namespace pictest;

namespace {

constexpr int kW = 192;
constexpr int kH = 160;  // a multiple of 32, as interlaced MPEG-2 frames need

struct Decoded {
    std::vector<vbuild::Frame> ffmpeg, mpeg2dec;
    std::string ffLog, lmLog;
    bool ffOk = false, lmOk = false;
    std::vector<std::vector<std::string>> mbLetters;  // per picture in display order, per macroblock
};

Yuv toYuv(const vbuild::Frame& f, int w, int h) {
    Yuv y(w, h);
    y.y = f.y;
    y.u = f.u;
    y.v = f.v;
    return y;
}

// ffmpeg's macroblock types, one letter per macroblock ('i' intra, 'S'
// skipped, '>' forward, '<' backward, 'X' both), pictures in display order.
std::vector<std::vector<std::string>> macroblockLetters(const std::string& path, int across) {
    std::string text;
    kvtest::runCommand("ffmpeg -nostdin -v debug -threads 1 -debug mb_type -r 30 -f mpegvideo -i '" + path +
                           "' -f null - 2>&1",
                       &text);
    std::vector<std::vector<std::string>> pictures;
    std::istringstream in(text);
    std::string line;
    // Three characters a macroblock: type, partition ('-' for field
    // prediction), '=' when interlaced.
    auto cellsOf = [](const std::string& l, std::string* cells) {
        if (l.rfind("[mpeg", 0) != 0) return false;
        const size_t b = l.find("] ");
        if (b == std::string::npos) return false;
        std::string c = l.substr(b + 2);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\r')) c.pop_back();
        c += "  ";
        for (size_t i = 0; i + 3 <= c.size(); i += 3) {
            if (std::string("iSX<>").find(c[i]) == std::string::npos) return false;
            if (std::string(" +|-").find(c[i + 1]) == std::string::npos) return false;
            if (c[i + 2] != ' ' && c[i + 2] != '=') return false;
        }
        *cells = c.substr(0, c.size() - c.size() % 3);
        return !cells->empty();
    };
    while (std::getline(in, line)) {
        if (line.find("New frame, type:") != std::string::npos) {
            pictures.emplace_back();
            continue;
        }
        std::string cells;
        if (!pictures.empty() && cellsOf(line, &cells)) {
            for (size_t i = 0; i + 3 <= cells.size() && static_cast<int>(i / 3) < across; i += 3)
                pictures.back().push_back(cells.substr(i, 3));
        }
    }
    return pictures;
}

Decoded decodeBoth(const Coder& c, const std::vector<uint8_t>& stream, const std::string& path, int w, int h) {
    Decoded d;
    vbuild::writeFile(path, stream);
    const std::string ff = path + ".ff";
    vbuild::writeFile(ff, c.withoutStuffing(stream));
    d.ffOk = vbuild::decodeFfmpeg(ff, w, h, &d.ffmpeg, &d.ffLog);
    d.lmOk = vbuild::decodeMpeg2dec(path, w, h, &d.mpeg2dec, &d.lmLog);
    // ffmpeg prints the types of a reference picture when it outputs it, and
    // the last one is never printed: the stream is followed by a second copy
    // for this run, whose first pictures push the last one out.
    std::vector<uint8_t> twice = c.withoutStuffing(stream);
    twice.resize(twice.size() - 4);
    const std::vector<uint8_t> again = c.withoutStuffing(stream);
    twice.insert(twice.end(), again.begin(), again.end());
    vbuild::writeFile(path + ".twice", twice);
    d.mbLetters = macroblockLetters(path + ".twice", w / 16);
    return d;
}

std::string letterOf(int pictureType, int mbType) {
    if (mbType & 1) return "i";
    if (mbType == 0) return "S";
    if (pictureType == 2) return ">";
    const int dirs = mbType & 0x0C;
    return dirs == 0x0C ? "X" : (dirs == 0x08 ? ">" : "<");
}

// The writer's counts as the log printed them: per picture line "number type
// counts...". Returns the numbers after the type letter, in coding order.
std::vector<std::vector<int>> loggedCounts(const std::string& log) {
    std::vector<std::vector<int>> out;
    std::istringstream in(log);
    std::string line;

    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "%10d  I" and the writer's columns.
        if (line.size() < 13 || line.compare(10, 2, "  ") != 0 || std::string("IPB").find(line[12]) == std::string::npos)
            continue;
        if (line.substr(0, 10).find_first_not_of(' ') == std::string::npos ||
            line.substr(0, 10).find_first_not_of(" 0123456789") != std::string::npos)
            continue;
        std::istringstream rest(line.substr(13));
        std::vector<int> v;
        std::string tok;
        while (rest >> tok) {
            if (tok == "*") continue;
            if (tok[0] == '*') tok = tok.substr(1);
            if (tok.find('.') != std::string::npos) break;  // the average quantiser ends the counts
            v.push_back(std::atoi(tok.c_str()));
        }
        out.push_back(v);
    }
    return out;
}

struct Mode {
    const char* name;
    int standard;
    bool interlaced;
    uint32_t lowQuality;
    int dcBits = 8;  // intra DC precision of the configuration
};

std::string modeName(const Mode& m) { return m.name; }

const Mode kModes[] = {
    {"Mpeg1", 1, false, 0},
    {"Mpeg1ReducedDct", 1, false, VELA_LQ_REDUCED_DCT},
    {"Mpeg1ShortScan", 1, false, VELA_LQ_SHORT_SCAN},
    {"Mpeg1ReducedShort", 1, false, VELA_LQ_REDUCED_DCT | VELA_LQ_SHORT_SCAN},
    {"Mpeg1Fast", 1, false, VELA_LQ_FAST_QUANT},
    {"Mpeg1FastDummyB", 1, false, VELA_LQ_FAST_QUANT | VELA_LQ_DUMMY_B},
    {"Mpeg1DummyB", 1, false, VELA_LQ_DUMMY_B},
    {"Mpeg2", 2, false, 0},
    {"Mpeg2ReducedDct", 2, false, VELA_LQ_REDUCED_DCT},
    {"Mpeg2ShortScan", 2, false, VELA_LQ_SHORT_SCAN},
    {"Mpeg2ReducedShort", 2, false, VELA_LQ_REDUCED_DCT | VELA_LQ_SHORT_SCAN},
    {"Mpeg2Fast", 2, false, VELA_LQ_FAST_QUANT},
    {"Mpeg2FastDummyB", 2, false, VELA_LQ_FAST_QUANT | VELA_LQ_DUMMY_B},
    {"Mpeg2Interlaced", 2, true, 0},
    {"Mpeg2InterlacedReducedDct", 2, true, VELA_LQ_REDUCED_DCT},
    {"Mpeg2InterlacedShortScan", 2, true, VELA_LQ_SHORT_SCAN},
    {"Mpeg2InterlacedReducedShort", 2, true, VELA_LQ_REDUCED_DCT | VELA_LQ_SHORT_SCAN},
    {"Mpeg2InterlacedFast", 2, true, VELA_LQ_FAST_QUANT},
    {"Mpeg2InterlacedFastDummyB", 2, true, VELA_LQ_FAST_QUANT | VELA_LQ_DUMMY_B},
    {"Mpeg2Dc10Bits", 2, false, 0, 10},
    {"Mpeg2InterlacedDc11Bits", 2, true, 0, 11},
    // The fast writers code an 8-bit DC whatever the configuration asks.
    {"Mpeg2InterlacedFastDc9Bits", 2, true, VELA_LQ_FAST_QUANT, 9},
};

struct Param {
    Mode mode;
    bool simd;
};
void PrintTo(const Param& p, std::ostream* os) { *os << p.mode.name << (p.simd ? " SIMD" : " plain"); }

std::vector<Param> allParams() {
    std::vector<Param> p;
    for (const Mode& m : kModes) {
        p.push_back({m, false});
        p.push_back({m, true});
    }
    return p;
}

// One planned picture: type, display index, forward and backward reference
// display indexes (-1: none).
struct Plan {
    int type, display, forward, backward;
};

// Coding order with B pictures of both directions, forward only and
// backward only; dummy-B runs have no coded B pictures.
const Plan kWithB[] = {{1, 0, -1, -1}, {2, 3, 0, -1}, {3, 1, 0, 3}, {3, 2, 0, -1},
                       {2, 6, 3, -1},  {3, 4, -1, 6}, {3, 5, 3, 6}};
const Plan kNoB[] = {{1, 0, -1, -1}, {2, 1, 0, -1}, {2, 2, 1, -1}, {2, 3, 2, -1}};

class PictureCoderModes : public ::testing::TestWithParam<Param> {};
class PictureCoderChain : public ::testing::TestWithParam<Param> {};

// Every I and P reconstruction within 50 dB of both decoders; ffmpeg's types
// are the writer's, and the log's counts are ffmpeg's; no slice begins or
// ends with a skipped macroblock.
TEST_P(PictureCoderModes, RealPicturesDecodeAsReconstructed) {
    const Param& p = GetParam();
    bindKernels(p.simd ? simdKernelSet() : plainKernelSet());
    kvtest::TempDir dir;
    std::vector<Yuv> frames;
    if (p.mode.interlaced) {
        auto raw = loadFootage("vtest.avi", kW, kH, 0, 14, dir.path());
        ASSERT_EQ(raw.size(), 14u);
        for (int i = 0; i < 7; ++i) frames.push_back(interlace(raw[2 * i], raw[2 * i + 1]));
    } else {
        frames = loadFootage("vtest.avi", kW, kH, 0, 7, dir.path());
        ASSERT_EQ(frames.size(), 7u);
    }
    const bool dummy = (p.mode.lowQuality & VELA_LQ_DUMMY_B) != 0;
    std::vector<Plan> plan(dummy ? std::begin(kNoB) : std::begin(kWithB), dummy ? std::end(kNoB) : std::end(kWithB));

    const std::string logPath = dir.file("run.log");
    openLog(logPath.c_str(), 0, 1);
    Coder c(p.mode.standard, kW, kH, p.mode.interlaced, p.mode.lowQuality);
    c.config().intra_dc_precision = p.mode.dcBits;
    ASSERT_EQ(c.setUp(), 0);
    for (const Plan& pl : plan) {
        std::vector<Vector> fwd, bwd;
        if (pl.forward >= 0) fwd = searchVectors(frames[pl.display], frames[pl.forward], p.mode.interlaced, 6);
        if (pl.backward >= 0) bwd = searchVectors(frames[pl.display], frames[pl.backward], p.mode.interlaced, 6);
        ASSERT_EQ(c.code(pl.type, pl.display, frames[pl.display], pl.forward >= 0 ? &fwd : nullptr,
                         pl.backward >= 0 ? &bwd : nullptr),
                  0)
            << "picture " << pl.display;
    }
    const std::vector<uint8_t> stream = c.finish();
    closeLog();
    if (getenv("KV_SHOW")) std::printf("%s", kvtest::readWholeFile(logPath).c_str());
    ASSERT_FALSE(stream.empty());
    const char* keep = getenv("KEEP");
    const Decoded d = decodeBoth(c, stream, keep ? std::string(keep) : dir.file(p.mode.standard == 2 ? "s.m2v" : "s.m1v"), kW, kH);
    EXPECT_TRUE(d.ffOk) << d.ffLog;
    EXPECT_TRUE(d.lmOk) << d.lmLog;
    ASSERT_EQ(d.ffmpeg.size(), plan.size());
    ASSERT_EQ(d.mpeg2dec.size(), plan.size());
    ASSERT_GE(d.mbLetters.size(), plan.size());

    const int across = kW / 16, n = across * (kH / 16);
    const bool fast = (p.mode.lowQuality & VELA_LQ_FAST_QUANT) != 0;
    const auto logged = loggedCounts(kvtest::readWholeFile(logPath));
    ASSERT_EQ(logged.size(), plan.size()) << kvtest::readWholeFile(logPath);
    int intraSeen = 0, skipSeen = 0, bidirSeen = 0, fieldSeen = 0;
    for (size_t k = 0; k < c.pictures().size(); ++k) {
        const PictureResult& r = c.pictures()[k];
        SCOPED_TRACE("picture " + std::to_string(r.displayIndex));
        if (r.type != 3) {
            EXPECT_GE(psnr(r.recon, toYuv(d.ffmpeg[static_cast<size_t>(r.displayIndex)], kW, kH)), 50.0);
            if (getenv("KV_SHOW")) std::printf("psnr %d: ffmpeg %.2f mpeg2dec %.2f source %.2f\n", r.displayIndex, psnr(r.recon, toYuv(d.ffmpeg[static_cast<size_t>(r.displayIndex)], kW, kH)), psnr(r.recon, toYuv(d.mpeg2dec[static_cast<size_t>(r.displayIndex)], kW, kH)), psnr(r.recon, frames[static_cast<size_t>(r.displayIndex)]));
            EXPECT_GE(psnr(r.recon, toYuv(d.mpeg2dec[static_cast<size_t>(r.displayIndex)], kW, kH)), 50.0);
        }
        const auto& letters = d.mbLetters[static_cast<size_t>(r.displayIndex)];
        ASSERT_EQ(static_cast<int>(letters.size()), n);
        int seen[5] = {};  // intra, forward, backward, bidirectional, skipped
        for (int i = 0; i < n; ++i) {
            const std::string& cell = letters[static_cast<size_t>(i)];
            const std::string l = cell.substr(0, 1);
            EXPECT_EQ(l, letterOf(r.type, r.mbTypes[static_cast<size_t>(i)])) << "macroblock " << i;
            // ffmpeg shows a skipped B macroblock with the type of the one
            // before it, field flag included, though it predicts it from
            // frame vectors (a skip never has field motion of its own).
            const bool repeated = r.type == 3 && l == "S" && i > 0;
            const bool shownField = repeated ? letters[static_cast<size_t>(i - 1)][1] == '-' : r.fieldMotion[static_cast<size_t>(i)] != 0;
            EXPECT_EQ(cell[1] == '-', shownField) << "macroblock " << i;
            if (repeated) {
                EXPECT_EQ(r.fieldMotion[static_cast<size_t>(i)], 0) << "macroblock " << i;
            }
            fieldSeen += cell[1] == '-' && !repeated;
            seen[l == "i" ? 0 : l == ">" ? 1 : l == "<" ? 2 : l == "X" ? 3 : 4]++;
            const bool sliceEnd = p.mode.standard == 2 ? (i % across == 0 || i % across == across - 1)
                                                       : (i == 0 || i == n - 1);
            if (sliceEnd) {
                EXPECT_NE(l, "S") << "macroblock " << i << " skipped at a slice end";
            }
        }
        for (int j = 0; j < 5; ++j) EXPECT_EQ(seen[j], r.counts[j]) << "count " << j;
        intraSeen += seen[0];
        skipSeen += seen[4];
        bidirSeen += seen[3];
        // The log's columns: I macroblocks; P intra forward skipped; B intra
        // forward bidirectional backward skipped (the fast writers print none).
        const std::vector<int>& lc = logged[k];
        std::vector<int> want;
        if (!fast) {
            if (r.type == 1) want = {n};
            else if (r.type == 2) want = {seen[0], seen[1], seen[4]};
            else want = {seen[0], seen[1], seen[3], seen[2], seen[4]};
        }
        ASSERT_GE(lc.size(), want.size());
        EXPECT_EQ(std::vector<int>(lc.begin(), lc.begin() + static_cast<long>(want.size())), want);
    }
    // The footage exercises the modes the writers decide between.
    EXPECT_GT(skipSeen + intraSeen, 0);
    if (!dummy) {
        EXPECT_GT(bidirSeen, 0);
    }
    if (p.mode.interlaced && !fast) {
        EXPECT_GT(fieldSeen, 0);
    }
    if (fast) {
        EXPECT_EQ(fieldSeen, 0);
    }
}

// A picture of constant 8x8 blocks (luma and chrominance), or flat.
Yuv blockPicture(int w, int h, int seed, bool flat) {
    Yuv f(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int b = (y / 8) * (w / 8) + x / 8;
            f.y[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(flat ? 40 + seed : 16 + (b * 37 + seed * 11) % 220);
        }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const int b = (y / 8) * (w / 16) + x / 8;
            const size_t i = static_cast<size_t>(y) * (w / 2) + x;
            f.u[i] = static_cast<uint8_t>(flat ? 128 - seed : 30 + (b * 53 + seed * 7) % 200);
            f.v[i] = static_cast<uint8_t>(flat ? 100 + seed : 240 - (b * 29 + seed * 5) % 200);
        }
    return f;
}

// On flat and DC-only content the encoder's references are exactly the
// decoders' pictures.
TEST_P(PictureCoderModes, FlatAndDcOnlyPicturesReconstructExactly) {
    const Param& p = GetParam();
    bindKernels(p.simd ? simdKernelSet() : plainKernelSet());
    kvtest::TempDir dir;
    const bool dummy = (p.mode.lowQuality & VELA_LQ_DUMMY_B) != 0;
    const int across = kW / 16, down = kH / 16;
    const std::vector<Yuv> frames = {blockPicture(kW, kH, 1, false), blockPicture(kW, kH, 2, false),
                                     blockPicture(kW, kH, 3, true), blockPicture(kW, kH, 4, true)};
    const std::vector<Vector> zero = constantVectors(across, down, p.mode.interlaced, 0, 0);
    Coder c(p.mode.standard, kW, kH, p.mode.interlaced, p.mode.lowQuality);
    c.config().intra_dc_precision = p.mode.dcBits;
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(c.code(1, 0, frames[0], nullptr, nullptr), 0);
    ASSERT_EQ(c.code(2, dummy ? 1 : 2, frames[2], &zero, nullptr), 0);
    if (!dummy) {
        ASSERT_EQ(c.code(3, 1, frames[1], &zero, &zero), 0);
    }
    ASSERT_EQ(c.code(2, dummy ? 2 : 3, frames[3], &zero, nullptr), 0);
    ASSERT_EQ(c.code(2, dummy ? 3 : 4, frames[1], &zero, nullptr), 0);
    const std::vector<uint8_t> stream = c.finish();
    const Decoded d = decodeBoth(c, stream, dir.file("flat.mpg"), kW, kH);
    EXPECT_TRUE(d.ffOk) << d.ffLog;
    EXPECT_TRUE(d.lmOk) << d.lmLog;
    ASSERT_EQ(d.ffmpeg.size(), c.pictures().size());
    ASSERT_EQ(d.mpeg2dec.size(), c.pictures().size());
    for (const PictureResult& r : c.pictures()) {
        if (r.type == 3) continue;
        SCOPED_TRACE("picture " + std::to_string(r.displayIndex));
        EXPECT_EQ(psnr(r.recon, toYuv(d.ffmpeg[static_cast<size_t>(r.displayIndex)], kW, kH)), 1000.0);
        EXPECT_EQ(psnr(r.recon, toYuv(d.mpeg2dec[static_cast<size_t>(r.displayIndex)], kW, kH)), 1000.0);
    }
}

double mse(const Yuv& a, const Yuv& b) {
    const double q = psnr(a, b);
    return q >= 1000.0 ? 0.0 : 65025.0 / std::pow(10.0, q / 10.0);
}

// Sixty P pictures in a row: the encoder's references stay within 50 dB of
// both decoders' pictures and the difference does not grow along the chain.
TEST_P(PictureCoderChain, SixtyPPicturesShowNoGrowingDrift) {
    const Param& p = GetParam();
    bindKernels(p.simd ? simdKernelSet() : plainKernelSet());
    kvtest::TempDir dir;
    constexpr int kChain = 60;
    std::vector<Yuv> frames;
    if (p.mode.interlaced) {
        auto raw = loadFootage("vtest.avi", kW, kH, 0, 2 * (kChain + 1), dir.path());
        ASSERT_EQ(raw.size(), 2u * (kChain + 1));
        for (int i = 0; i <= kChain; ++i) frames.push_back(interlace(raw[2 * i], raw[2 * i + 1]));
    } else {
        frames = loadFootage("vtest.avi", kW, kH, 0, kChain + 1, dir.path());
        ASSERT_EQ(frames.size(), static_cast<size_t>(kChain + 1));
    }
    Coder c(p.mode.standard, kW, kH, p.mode.interlaced, p.mode.lowQuality, getenv("KV_RATE") ? atoi(getenv("KV_RATE")) : 1500000);
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(c.code(1, 0, frames[0], nullptr, nullptr), 0);
    for (int i = 1; i <= kChain; ++i) {
        const std::vector<Vector> v = searchVectors(frames[static_cast<size_t>(i)], frames[static_cast<size_t>(i - 1)],
                                                    p.mode.interlaced, 4);
        ASSERT_EQ(c.code(2, i, frames[static_cast<size_t>(i)], &v, nullptr), 0) << "picture " << i;
    }
    const Decoded d = decodeBoth(c, c.finish(), dir.file("chain.mpg"), kW, kH);
    EXPECT_TRUE(d.ffOk) << d.ffLog;
    EXPECT_TRUE(d.lmOk) << d.lmLog;
    ASSERT_EQ(d.ffmpeg.size(), static_cast<size_t>(kChain + 1));
    ASSERT_EQ(d.mpeg2dec.size(), static_cast<size_t>(kChain + 1));
    for (int k = 0; k < 2; ++k) {
        const auto& decoded = k == 0 ? d.ffmpeg : d.mpeg2dec;
        SCOPED_TRACE(k == 0 ? "ffmpeg" : "mpeg2dec");
        double first = 0, last = 0, worst = 1000;
        for (int i = 0; i <= kChain; ++i) {
            const Yuv got = toYuv(decoded[static_cast<size_t>(i)], kW, kH);
            const Yuv& rec = c.pictures()[static_cast<size_t>(i)].recon;
            worst = std::min(worst, psnr(rec, got));
            if (i <= 15) first += mse(rec, got);
            if (i > kChain - 15) last += mse(rec, got);
        }
        if (getenv("KV_SHOW")) {
            double between = 1000;
            for (int i = 0; i <= kChain; ++i)
                between = std::min(between, psnr(toYuv(d.ffmpeg[static_cast<size_t>(i)], kW, kH), toYuv(d.mpeg2dec[static_cast<size_t>(i)], kW, kH)));
            std::printf("decoders between themselves: worst %.2f dB\n", between);
        }
        if (getenv("KV_SHOW")) std::printf("worst %.2f dB, mse first %.5f last %.5f\n", worst, first / 16, last / 15);
        EXPECT_GE(worst, 50.0);
        // No growth: the last quarter of the chain differs little more than the
        // first (a few samples off by one, at about 65 dB, against a drift that
        // would pile up to whole units).
        EXPECT_LE(last / 15, 4.0 * first / 16 + 0.02);
    }
}

const Param kChainParams[] = {{{"Mpeg1", 1, false, 0}, false},
                              {{"Mpeg1", 1, false, 0}, true},
                              {{"Mpeg2Interlaced", 2, true, 0}, false},
                              {{"Mpeg2Interlaced", 2, true, 0}, true},
                              {{"Mpeg2Fast", 2, false, VELA_LQ_FAST_QUANT}, true}};

INSTANTIATE_TEST_SUITE_P(Chain, PictureCoderChain, ::testing::ValuesIn(kChainParams),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return modeName(i.param.mode) + (i.param.simd ? "Simd" : "Plain");
                         });

INSTANTIATE_TEST_SUITE_P(AllModes, PictureCoderModes, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return modeName(i.param.mode) + (i.param.simd ? "Simd" : "Plain");
                         });


// Bit tables that promise every macroblock at its floor and a buffer with
// little room: the quantiser rises inside each picture, and a picture that
// still overruns is written again. Every picture fits the room it had, the
// stream decodes, and the encoder's references are the decoders' pictures,
// so nothing of a discarded pass is left behind.
const Mode kRewriteModes[] = {
    {"Mpeg1", 1, false, 0},
    {"Mpeg2Interlaced", 2, true, 0},
    {"Mpeg2Fast", 2, false, VELA_LQ_FAST_QUANT},
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
class PictureCoderRewrite : public ::testing::TestWithParam<Mode> {};

TEST_P(PictureCoderRewrite, OverrunningPicturesAreWrittenAgainAndFit) {
    const Mode& m = GetParam();
    bindKernels(simdKernelSet());
    kvtest::TempDir dir;
    std::vector<Yuv> frames = loadFootage("vtest.avi", kW, kH, 0, 4, dir.path());
    ASSERT_EQ(frames.size(), 4u);
    // The last macroblock row of each picture is noise: dear to code, never
    // foreseen by the plan, and too late in the picture for the quantiser
    // to answer in time.
    uint32_t seed = 12345;
    for (Yuv& f : frames) {
        for (size_t i = f.y.size() - static_cast<size_t>(kW) * 16; i < f.y.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            f.y[i] = static_cast<uint8_t>(seed >> 24);
        }
    }
    const std::string logPath = dir.file("run.log");
    openLog(logPath.c_str(), 0, 1);
    Coder c(m.standard, kW, kH, m.interlaced, m.lowQuality, 1150000);
    c.config().vbv_buffer_high = 0;  // the target may take the whole fullness
    ASSERT_EQ(c.setUp(), 0);
    EncoderStatus* s = getEncoderStatus();
    const Plan plan[] = {{1, 0, -1, -1}, {2, 3, 0, -1}, {3, 1, 0, 3}, {3, 2, 0, 3}};
    int rewritten = 0;
    for (const Plan& pl : plan) {
        for (int cell = 0; cell < kBitTableCells; ++cell) {
            s->tableI.entry[cell] = kFloorBitsI;
            s->tableP.entry[cell] = kFloorBitsP;
            s->tableB.entry[cell] = kFloorBitsB;
        }
        s->vbvFullness = pl.type == 1 ? 12000 : 5000;
        const int64_t room = pictureBitLimit(s);
        std::vector<Vector> fwd, bwd;
        if (pl.forward >= 0) fwd = searchVectors(frames[pl.display], frames[pl.forward], m.interlaced, 6);
        if (pl.backward >= 0) bwd = searchVectors(frames[pl.display], frames[pl.backward], m.interlaced, 6);
        ASSERT_EQ(c.code(pl.type, pl.display, frames[pl.display], pl.forward >= 0 ? &fwd : nullptr,
                         pl.backward >= 0 ? &bwd : nullptr),
                  0)
            << "picture " << pl.display << kvtest::readWholeFile(logPath);
        EXPECT_LE(s->codedBits + 7, room) << "picture " << pl.display;
        if (lastPictureCounts().passes > 1) rewritten |= 1 << pl.type;
    }
    const std::vector<uint8_t> stream = c.finish();
    closeLog();
    EXPECT_EQ(kvtest::readWholeFile(logPath).find("Video buffer overflow"), std::string::npos);
    EXPECT_EQ(rewritten, 2 | 4 | 8) << "I, P and B pictures each written again";
    const Decoded d = decodeBoth(c, stream, dir.file(m.standard == 2 ? "s.m2v" : "s.m1v"), kW, kH);
    EXPECT_TRUE(d.ffOk) << d.ffLog;
    EXPECT_TRUE(d.lmOk) << d.lmLog;
    ASSERT_EQ(d.ffmpeg.size(), 4u);
    ASSERT_EQ(d.mpeg2dec.size(), 4u);
    for (const PictureResult& r : c.pictures()) {
        if (r.type == 3) continue;
        const size_t at = static_cast<size_t>(r.displayIndex);
        EXPECT_GE(psnr(r.recon, toYuv(d.ffmpeg[at], kW, kH)), 50.0) << r.displayIndex;
        EXPECT_GE(psnr(r.recon, toYuv(d.mpeg2dec[at], kW, kH)), 50.0) << r.displayIndex;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PictureCoderRewrite, ::testing::ValuesIn(kRewriteModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return modeName(i.param); });

}  // namespace
