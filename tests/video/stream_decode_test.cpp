// Streams assembled from chosen blocks, types and vectors decode cleanly in
// both real decoders, to exactly the samples the encoder means.
#include <gtest/gtest.h>

#include <cstdlib>

#include "picture_builder.h"
#include "support/testutil.h"

using namespace vbuild;

namespace {

// A frame of planes the test predicts.
struct Planes {
    int w = 0, h = 0;
    std::vector<int> y, u, v;
    Planes(int width, int height) : w(width), h(height), y(width * height), u(width * height / 4), v(width * height / 4) {}
    int& Y(int x, int yy) { return y[static_cast<size_t>(yy * w + x)]; }
    int Yc(int x, int yy) const { return y[static_cast<size_t>(yy * w + x)]; }
};

void expectFrame(const Planes& want, const Frame& got, const char* who, int index) {
    ASSERT_EQ(got.y.size(), want.y.size()) << who << " frame " << index;
    int bad = 0;
    for (size_t i = 0; i < want.y.size() && bad < 5; ++i) {
        if (got.y[i] != want.y[i]) {
            ADD_FAILURE() << who << " frame " << index << " luma (" << i % want.w << "," << i / want.w
                          << ") = " << int(got.y[i]) << ", expected " << want.y[i];
            ++bad;
        }
    }
    for (size_t i = 0; i < want.u.size() && bad < 5; ++i) {
        if (got.u[i] != want.u[i] || got.v[i] != want.v[i]) {
            ADD_FAILURE() << who << " frame " << index << " chroma " << i << " = " << int(got.u[i]) << "/"
                          << int(got.v[i]) << ", expected " << want.u[i] << "/" << want.v[i];
            ++bad;
        }
    }
}

// Decodes with both decoders and compares every frame (display order).
void decodeAndCompare(const std::vector<uint8_t>& stream, const Sequence& s, const std::vector<Planes>& want) {
    ASSERT_FALSE(stream.empty());
    kvtest::TempDir dir;
    const std::string path = dir.file(s.mpeg2 ? "s.m2v" : "s.m1v");
    writeFile(path, stream);
    std::vector<Frame> ff, lm;
    std::string log;
    EXPECT_TRUE(decodeFfmpeg(path, s.width, s.height, &ff, &log)) << log;
    EXPECT_TRUE(decodeMpeg2dec(path, s.width, s.height, &lm, &log)) << log;
    ASSERT_EQ(ff.size(), want.size());
    ASSERT_EQ(lm.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        expectFrame(want[i], ff[i], "ffmpeg", static_cast<int>(i));
        expectFrame(want[i], lm[i], "mpeg2dec", static_cast<int>(i));
    }
}

// DC-only intra picture: every 8x8 luma block its own level.
Picture dcPicture(const Sequence& s, Planes* out, int seed) {
    Picture p;
    p.type = 1;
    const int across = s.width / 16;
    const int down = s.height / 16;
    const int shift = s.mpeg2 ? s.intraDcPrecision : 0;
    for (int n = 0; n < across * down; ++n) {
        Macroblock mb = intraDc(0, 0, 0);
        const int mx = n % across, my = n / across;
        for (int b = 0; b < 4; ++b) {
            int value = 16 + ((n * 37 + b * 53 + seed * 11) % 224);
            mb.blocks[b] = dcBlock(value << shift);
            const int bx = mx * 16 + (b & 1) * 8, by = my * 16 + (b >> 1) * 8;
            for (int yy = 0; yy < 8; ++yy)
                for (int xx = 0; xx < 8; ++xx) out->Y(bx + xx, by + yy) = value;
        }
        int cb = 60 + (n * 29 + seed) % 140, cr = 200 - (n * 13 + seed) % 150;
        mb.blocks[4] = dcBlock(cb << shift);
        mb.blocks[5] = dcBlock(cr << shift);
        for (int yy = 0; yy < 8; ++yy)
            for (int xx = 0; xx < 8; ++xx) {
                out->u[static_cast<size_t>((my * 8 + yy) * (s.width / 2) + mx * 8 + xx)] = cb;
                out->v[static_cast<size_t>((my * 8 + yy) * (s.width / 2) + mx * 8 + xx)] = cr;
            }
        if (n % 3 == 1) {
            mb.flags = kMbIntra | kMbQuant;
            mb.q = 1 + n % 31;
        }
        p.macroblocks.push_back(mb);
    }
    return p;
}

}  // namespace

TEST(StreamDecode, DcOnlyIntraPicturesDecodeExactly) {
    struct Case {
        bool mpeg2;
        int precision;
    } cases[] = {{false, 0}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mpeg2 " << c.mpeg2 << " precision " << c.precision);
        Sequence s;
        s.mpeg2 = c.mpeg2;
        s.intraDcPrecision = c.precision;
        s.width = 96;
        s.height = 48;
        Planes want(s.width, s.height);
        Picture p = dcPicture(s, &want, 3);
        decodeAndCompare(buildStream(s, {p}), s, {want});
    }
}
