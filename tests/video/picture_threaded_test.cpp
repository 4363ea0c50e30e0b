// The picture coders share the macroblock pass and the reconstruction out to
// the helper threads: real pictures coded with helpers give the same stream,
// the same macroblock decisions and the same references as coded on the
// calling thread alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/kernels.h"
#include "picture_harness.h"
#include "platform/workers.h"
#include "support/testutil.h"

using namespace pictest;

namespace {

constexpr int kW = 352;
constexpr int kH = 288;  // 18 macroblock rows, more than there are helpers

struct Plan {
    int type, display, forward, backward;
};
// B pictures of both directions, forward only and backward only.
const Plan kPlan[] = {{1, 0, -1, -1}, {2, 3, 0, -1}, {3, 1, 0, 3}, {3, 2, 0, -1},
                      {2, 6, 3, -1},  {3, 4, -1, 6}, {3, 5, 3, 6}};

struct Mode {
    const char* name;
    int standard;
    bool interlaced;
    uint32_t lowQuality;
};
const Mode kModes[] = {
    {"Mpeg1", 1, false, 0},
    {"Mpeg2ReducedDct", 2, false, VELA_LQ_REDUCED_DCT},
    {"Mpeg2Interlaced", 2, true, 0},
    {"Mpeg2InterlacedFast", 2, true, VELA_LQ_FAST_QUANT},
};

struct Coded {
    std::vector<uint8_t> stream;
    std::vector<PictureResult> pictures;
};

Coded codeAll(const Mode& m, const std::vector<Yuv>& frames, const std::vector<std::vector<Vector>>& fwd,
              const std::vector<std::vector<Vector>>& bwd) {
    Coded out;
    Coder c(m.standard, kW, kH, m.interlaced, m.lowQuality, 1500000);
    EXPECT_EQ(c.setUp(), 0);
    for (size_t i = 0; i < std::size(kPlan); ++i) {
        const Plan& p = kPlan[i];
        EXPECT_EQ(c.code(p.type, p.display, frames[p.display], p.forward >= 0 ? &fwd[i] : nullptr,
                         p.backward >= 0 ? &bwd[i] : nullptr),
                  0);
    }
    out.stream = c.finish();
    out.pictures = c.pictures();
    return out;
}

class PictureCoderThreaded : public ::testing::TestWithParam<Mode> {};

TEST_P(PictureCoderThreaded, HelpersGiveTheSingleThreadedStreamAndReferences) {
    const Mode& m = GetParam();
    bindKernels(simdKernelSet());
    kvtest::TempDir dir;
    std::vector<Yuv> frames = loadFootage("vtest.avi", kW, kH, 0, 7, dir.path());
    ASSERT_EQ(frames.size(), 7u);
    std::vector<std::vector<Vector>> fwd(std::size(kPlan)), bwd(std::size(kPlan));
    for (size_t i = 0; i < std::size(kPlan); ++i) {
        const Plan& p = kPlan[i];
        if (p.forward >= 0) fwd[i] = searchVectors(frames[p.display], frames[p.forward], m.interlaced, 6);
        if (p.backward >= 0) bwd[i] = searchVectors(frames[p.display], frames[p.backward], m.interlaced, 6);
    }
    const Coded shared = codeAll(m, frames, fwd, bwd);  // the default helpers
    vplat::setWorkerThreads(0);
    const Coded alone = codeAll(m, frames, fwd, bwd);
    ASSERT_FALSE(alone.stream.empty());
    EXPECT_TRUE(alone.stream == shared.stream) << "streams differ";
    ASSERT_EQ(alone.pictures.size(), shared.pictures.size());
    for (size_t i = 0; i < alone.pictures.size(); ++i) {
        const PictureResult& a = alone.pictures[i];
        const PictureResult& b = shared.pictures[i];
        EXPECT_EQ(a.mbTypes, b.mbTypes) << "picture " << i;
        EXPECT_EQ(a.quantisers, b.quantisers) << "picture " << i;
        EXPECT_TRUE(a.recon.y == b.recon.y && a.recon.u == b.recon.u && a.recon.v == b.recon.v)
            << "reference of picture " << i << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PictureCoderThreaded, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
