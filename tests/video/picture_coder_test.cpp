// The picture coders end to end: real pictures coded as I, P and B pictures
// with given vectors decode cleanly in both real decoders, to what the
// encoder reconstructed as its references.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kernels/kernels.h"
#include "picture_builder.h"
#include "picture_harness.h"
#include "support/testutil.h"

using namespace pictest;

namespace {

struct Decoded {
    std::vector<vbuild::Frame> ffmpeg, mpeg2dec;
    std::string ffLog, lmLog;
    bool ffOk = false, lmOk = false;
};

Yuv toYuv(const vbuild::Frame& f, int w, int h) {
    Yuv y(w, h);
    y.y = f.y;
    y.u = f.u;
    y.v = f.v;
    return y;
}

Decoded decodeBoth(const Coder& c, const std::vector<uint8_t>& stream, const std::string& path, int w, int h) {
    Decoded d;
    vbuild::writeFile(path, stream);
    vbuild::writeFile(path + ".ff", c.withoutStuffing(stream));
    d.ffOk = vbuild::decodeFfmpeg(path + ".ff", w, h, &d.ffmpeg, &d.ffLog);
    d.lmOk = vbuild::decodeMpeg2dec(path, w, h, &d.mpeg2dec, &d.lmLog);
    return d;
}

}  // namespace

TEST(PictureCoderProbe, Runs) {
    bindKernels(plainKernelSet());
    kvtest::TempDir dir;
    auto frames = loadFootage("tree.avi", 192, 144, 0, 7, dir.path());
    ASSERT_EQ(frames.size(), 7u);
    Coder c(2, 192, 144, false, 0);
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(c.code(1, 0, frames[0], nullptr, nullptr), 0);
    auto v = searchVectors(frames[3], frames[0], false, 6);
    ASSERT_EQ(c.code(2, 3, frames[3], &v, nullptr), 0);
    auto f1 = searchVectors(frames[1], frames[0], false, 6);
    auto b1 = searchVectors(frames[1], frames[3], false, 6);
    ASSERT_EQ(c.code(3, 1, frames[1], &f1, &b1), 0);
    auto s = c.finish();
    const char* keep = getenv("KEEP");
    Decoded d = decodeBoth(c, s, keep ? keep : dir.file("a.m2v"), 192, 144);
    EXPECT_TRUE(d.ffOk) << d.ffLog;
    EXPECT_TRUE(d.lmOk) << d.lmLog;
    ASSERT_EQ(d.ffmpeg.size(), 3u);
    EXPECT_GE(psnr(c.pictures()[0].recon, toYuv(d.ffmpeg[0], 192, 144)), 50.0);
    EXPECT_GE(psnr(c.pictures()[1].recon, toYuv(d.ffmpeg[2], 192, 144)), 50.0);
    std::printf("psnr %f %f\n", psnr(c.pictures()[0].recon, toYuv(d.ffmpeg[0], 192, 144)), psnr(c.pictures()[1].recon, toYuv(d.ffmpeg[2], 192, 144)));
    std::printf("src psnr %f\n", psnr(c.pictures()[0].recon, frames[0]));
}
