// Streams assembled from chosen blocks, types and vectors decode cleanly in
// both real decoders, to exactly the samples the encoder means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/blocks.h"
#include "video/macroblock.h"
#include "video/qmatrix.h"
#include "video/quant.h"
#include "video/scan.h"
#include "video/vlctables.h"

#include "picture_builder.h"
#include "support/testutil.h"

using namespace vbuild;

namespace {

// A frame of planes the test predicts.
struct Planes {
    // Samples are int rather than bytes so that the same type can also hold signed residuals, as
    // runCoefficients does with values from -256 to 255. The chroma planes have half the width and
    // half the height, so both dimensions must be even, and the macroblock helpers below expect
    // multiples of 16 for whole pictures. A 16x16 instance serves as a single macroblock with 8x8
    // chroma. The vectors start at zero.
    int w = 0, h = 0;
    std::vector<int> y, u, v;
    Planes(int width, int height) : w(width), h(height), y(width * height), u(width * height / 4), v(width * height / 4) {}
    int& Y(int x, int yy) { return y[static_cast<size_t>(yy * w + x)]; }
    int Yc(int x, int yy) const { return y[static_cast<size_t>(yy * w + x)]; }
};

// The index is the position in display order and serves the messages alone. The ASSERT leaves this
// helper, not the calling test, so later frames are still compared after a size mismatch.
void expectFrame(const Planes& want, const Frame& got, const char* who, int index) {
    ASSERT_EQ(got.y.size(), want.y.size()) << who << " frame " << index;
    int bad = 0;
    // The count of failures is shared by luma and chroma: after five reports both loops stop, so a
    // stream that is out of step does not flood the log. If luma alone gives five, chroma is not
    // looked at.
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
    // An empty stream means there is nothing to decode, so the helper returns before it touches
    // the disk or starts a decoder.
    ASSERT_FALSE(stream.empty());
    kvtest::TempDir dir;
    // KEEP holds a file path. Each call writes to that same path, so run a single test case when
    // you want to look at one particular stream.
    if (getenv("KEEP")) { writeFile(std::string(getenv("KEEP")), stream); }
    const std::string path = dir.file(s.mpeg2 ? "s.m2v" : "s.m1v");
    writeFile(path, stream);
    std::vector<Frame> ff, lm;
    std::string log;
    // EXPECT rather than ASSERT lets the second decoder run even when the first one fails, which
    // shows whether the stream or one decoder is at fault. Both share the log string, which is
    // printed with the failure.
    EXPECT_TRUE(decodeFfmpeg(path, s.width, s.height, &ff, &log)) << log;
    EXPECT_TRUE(decodeMpeg2dec(path, s.width, s.height, &lm, &log)) << log;
    // These must stop the function, because the loop below indexes both decoded lists with
    // positions taken from the expected list.
    ASSERT_EQ(ff.size(), want.size());
    ASSERT_EQ(lm.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        expectFrame(want[i], ff[i], "ffmpeg", static_cast<int>(i));
        expectFrame(want[i], lm[i], "mpeg2dec", static_cast<int>(i));
    }
}

// DC-only intra picture: every 8x8 luma block its own level.
Picture dcPicture(const Sequence& s, Planes* out, int seed) {
    // The picture goes to the return value and its expected samples to out, which must already
    // have the size of the sequence. The seed shifts the pattern so that different tests get
    // different pictures.
    Picture p;
    p.type = 1;
    const int across = s.width / 16;
    const int down = s.height / 16;
    // A DC coefficient is 8 times the block mean, and the precision says how finely its level is
    // sent: the level counts units of 8, 4, 2 or 1 for precision 0 to 3. Shifting the wanted
    // sample left by the precision therefore gives the level. For sample 100 at precision 2 the
    // level is 400, which stands for coefficient 800 and a flat block of 100.
    const int shift = s.mpeg2 ? s.intraDcPrecision : 0;
    for (int n = 0; n < across * down; ++n) {
        Macroblock mb = intraDc(0, 0, 0);
        const int mx = n % across, my = n / across;
        for (int b = 0; b < 4; ++b) {
            // The result lies between 16 and 239, so no clamping can hide an error. For n = 5, b =
            // 2 and seed 3 the sum is 185 + 106 + 33 = 324, which modulo 224 is 100, giving 116.
            // Neighbouring blocks differ, so a misplaced block or a wrong DC prediction shows up
            // in the comparison.
            int value = 16 + ((n * 37 + b * 53 + seed * 11) % 224);
            mb.blocks[b] = dcBlock(value << shift);
            // Bit 0 of b picks the left or right column and bit 1 the upper or lower row, so
            // blocks 0 to 3 run left to right, then down. The same arithmetic is used throughout
            // the file.
            const int bx = mx * 16 + (b & 1) * 8, by = my * 16 + (b >> 1) * 8;
            for (int yy = 0; yy < 8; ++yy)
                for (int xx = 0; xx < 8; ++xx) out->Y(bx + xx, by + yy) = value;
        }
        // Cb stays within 60 to 199 and Cr within 51 to 200. They move in opposite directions as n
        // grows, so swapped chroma planes would not compare equal by chance.
        int cb = 60 + (n * 29 + seed) % 140, cr = 200 - (n * 13 + seed) % 150;
        mb.blocks[4] = dcBlock(cb << shift);
        mb.blocks[5] = dcBlock(cr << shift);
        for (int yy = 0; yy < 8; ++yy)
            for (int xx = 0; xx < 8; ++xx) {
                out->u[static_cast<size_t>((my * 8 + yy) * (s.width / 2) + mx * 8 + xx)] = cb;
                out->v[static_cast<size_t>((my * 8 + yy) * (s.width / 2) + mx * 8 + xx)] = cr;
            }
        // One macroblock in three carries its own quantiser, from 1 to 31. Intra DC is not scaled
        // by the quantiser, so the expected samples stay as they are while the stream gains
        // another macroblock type to parse.
        if (n % 3 == 1) {
            mb.flags = kMbIntra | kMbQuant;
            mb.q = 1 + n % 31;
        }
        p.macroblocks.push_back(mb);
    }
    return p;
}


// Sample of a plane with the decoder's half-pel rules; field < 0 reads the
// frame, field 0/1 reads that field's rows (ry in field rows).
int halfPel(const std::vector<int>& plane, int w, int h, int x, int y, int hx, int hy, int field) {
    // A field row is turned into a frame row here: row 5 of field 1 is frame row 11. Coordinates
    // outside the plane are reported as a test failure and then clamped, so that the read itself
    // stays within the vector and the test can go on to its other checks.
    auto at = [&](int xx, int yy) {
        int fy = field < 0 ? yy : 2 * yy + field;
        EXPECT_TRUE(xx >= 0 && xx < w && fy >= 0 && fy < h) << "prediction outside the picture";
        xx = std::clamp(xx, 0, w - 1);
        fy = std::clamp(fy, 0, h - 1);
        return plane[static_cast<size_t>(fy * w + xx)];
    };
    // Neighbours are read only when the matching half-pel bit is set. This matters at the right
    // and bottom edges, where a whole-pel vector may end on the last sample and an unneeded read
    // would count as outside. Ties round up: samples 3 and 4 average to 4. The four-sample case is
    // rounded once over the whole sum, since averaging two averages would give different results.
    if (!hx && !hy) return at(x, y);
    if (hx && !hy) return (at(x, y) + at(x + 1, y) + 1) >> 1;
    if (!hx && hy) return (at(x, y) + at(x, y + 1) + 1) >> 1;
    return (at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) >> 2;
}

// Prediction of macroblock (mx, my) from ref with one direction's vectors.
// frame: vector (x1, y1) in frame half pels; field: the top field from
// field select1 with (x1, y1) and the bottom one from select2 with (x2, y2),
// vertical in field half pels.
Planes predictMacroblock(const Planes& ref, int mx, int my, const MacroblockMotion& v, bool field) {
    // The result is a macroblock of its own with origin (0, 0), which storeMacroblock or averageOf
    // then takes. Reference positions are computed in picture coordinates from mx and my.
    Planes out(16, 16);
    const int W = ref.w, H = ref.h, cw = W / 2, ch = H / 2;
    const int x = mx * 16, y = my * 16;
    if (!field) {
        // The shift rounds towards minus infinity and the low bit supplies the half, so the two
        // parts add up for negative vectors too: -3 gives -2 whole samples plus a half, which is
        // -1.5.
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j)
                out.y[static_cast<size_t>(i * 16 + j)] =
                    halfPel(ref.y, W, H, x + j + (v.x1 >> 1), y + i + (v.y1 >> 1), v.x1 & 1, v.y1 & 1, -1);
        // The chroma vector is the luma vector divided by two with truncation towards zero, and
        // the result is again in half pels of the chroma plane. Luma -3 becomes -1, that is half a
        // sample to the left. A right shift here would give -2, a whole sample, and chroma would
        // no longer match the decoders for odd negative vectors.
        const int cx = v.x1 / 2, cy = v.y1 / 2;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                out.u[static_cast<size_t>(i * 8 + j)] =
                    halfPel(ref.u, cw, ch, x / 2 + j + (cx >> 1), y / 2 + i + (cy >> 1), cx & 1, cy & 1, -1);
                out.v[static_cast<size_t>(i * 8 + j)] =
                    halfPel(ref.v, cw, ch, x / 2 + j + (cx >> 1), y / 2 + i + (cy >> 1), cx & 1, cy & 1, -1);
            }
        return out;
    }
    // Pass 0 predicts the even lines of the macroblock and pass 1 the odd ones. The field being
    // predicted (f) and the reference field being read (sel) are independent, so the top lines may
    // well come from the bottom field.
    for (int f = 0; f < 2; ++f) {
        const int sel = f == 0 ? v.field_select1 : v.field_select2;
        const int vx = f == 0 ? v.x1 : v.x2, vy = f == 0 ? v.y1 : v.y2;
        // A field has half the rows of the frame, so the macroblock begins at field row y / 2 and
        // covers 8 rows in each field. For my = 1 that is row 8 for luma and, by the same
        // reasoning, row 4 for chroma with 4 rows per field.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 16; ++j)
                out.y[static_cast<size_t>((2 * i + f) * 16 + j)] =
                    halfPel(ref.y, W, H, x + j + (vx >> 1), y / 2 + i + (vy >> 1), vx & 1, vy & 1, sel);
        // Both components are halved with the same truncation as in frame prediction. The vertical
        // one stays in field units, because halfPel converts field rows to frame rows itself.
        const int cx = vx / 2, cy = vy / 2;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 8; ++j) {
                out.u[static_cast<size_t>((2 * i + f) * 8 + j)] =
                    halfPel(ref.u, cw, ch, x / 2 + j + (cx >> 1), y / 4 + i + (cy >> 1), cx & 1, cy & 1, sel);
                out.v[static_cast<size_t>((2 * i + f) * 8 + j)] =
                    halfPel(ref.v, cw, ch, x / 2 + j + (cx >> 1), y / 4 + i + (cy >> 1), cx & 1, cy & 1, sel);
            }
    }
    return out;
}

// Copies a 16x16 result into its place in the picture. There is no clipping: mx and my must name a
// macroblock that lies wholly inside dst.
void storeMacroblock(Planes* dst, int mx, int my, const Planes& mb) {
    const int cw = dst->w / 2;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) dst->Y(mx * 16 + j, my * 16 + i) = mb.y[static_cast<size_t>(i * 16 + j)];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            dst->u[static_cast<size_t>((my * 8 + i) * cw + mx * 8 + j)] = mb.u[static_cast<size_t>(i * 8 + j)];
            dst->v[static_cast<size_t>((my * 8 + i) * cw + mx * 8 + j)] = mb.v[static_cast<size_t>(i * 8 + j)];
        }
}

// Both inputs have already been rounded to whole samples by halfPel, and this second rounding
// comes on top, with ties going up: 10 and 13 give 12. Averaging unrounded values would differ by
// one in places, which the exact comparison would catch. The two inputs must have the same size.
Planes averageOf(const Planes& a, const Planes& b) {
    Planes out = a;
    for (size_t i = 0; i < a.y.size(); ++i) out.y[i] = (a.y[i] + b.y[i] + 1) >> 1;
    for (size_t i = 0; i < a.u.size(); ++i) {
        out.u[i] = (a.u[i] + b.u[i] + 1) >> 1;
        out.v[i] = (a.v[i] + b.v[i] + 1) >> 1;
    }
    return out;
}

// The reconstruction of a DC-only intra macroblock (frame or field DCT).
Planes intraMacroblockSamples(const Macroblock& mb, int shift) {
    // Reads nothing but the DC level of the six blocks, so it fits macroblocks without AC
    // coefficients. The level must be absolute rather than a difference, and the shift undoes the
    // scaling for the DC precision.
    Planes out(16, 16);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            // For row 5 and column 9 a field-DCT macroblock takes block 3, since the row is odd,
            // while a frame-DCT one takes block 1, since the row is in the upper half. With field
            // DCT the four flat blocks thus turn into alternating lines.
            int b;
            if (mb.dctType) b = (j >= 8) + 2 * (i & 1);  // field lines: top in Y0/Y1, bottom in Y2/Y3
            else b = (j >= 8) + 2 * (i >= 8);
            out.y[static_cast<size_t>(i * 16 + j)] = mb.blocks[b].level[0] >> shift;
        }
    for (int i = 0; i < 64; ++i) {
        out.u[static_cast<size_t>(i)] = mb.blocks[4].level[0] >> shift;
        out.v[static_cast<size_t>(i)] = mb.blocks[5].level[0] >> shift;
    }
    return out;
}

// A predicted picture without residuals: every macroblock's expected
// samples from its mode. Skipped P macroblocks copy the reference; skipped
// B macroblocks repeat the stated directions and vectors.
Planes expectPredicted(const Picture& p, const Planes& fwdRef, const Planes* bwdRef, int shift) {
    // The macroblock list must be complete and in raster order, because the position comes from
    // the index alone; samples of macroblocks not in the list would stay zero. A null backward
    // reference is allowed for P pictures, as it is read for type 3 only.
    Planes out(fwdRef.w, fwdRef.h);
    const int across = fwdRef.w / 16;
    for (size_t n = 0; n < p.macroblocks.size(); ++n) {
        const Macroblock& mb = p.macroblocks[n];
        const int mx = static_cast<int>(n) % across, my = static_cast<int>(n) / across;
        int flags = mb.flags;
        MacroblockMotion f = mb.forward, b = mb.backward;
        bool field = mb.vectorCount == 2;
        // Flags of zero mean skipped. Such a macroblock is predicted with frame motion even if its
        // fields still hold vectors or a count of two from the way the test built it, hence the
        // reset of field.
        if (flags == 0) {
            flags = p.type == 2 ? kMbForward : mb.skipDirections;
            if (p.type == 2) f = MacroblockMotion{};
            field = false;
        }
        if (flags & kMbIntra) {
            storeMacroblock(&out, mx, my, intraMacroblockSamples(mb, shift));
            continue;
        }
        // A P macroblock with a coded pattern but no forward flag sends no vector. It is still
        // predicted from the reference, with a zero vector, so useF is true for all P macroblocks.
        if (p.type == 2 && !(flags & kMbForward)) f = MacroblockMotion{};
        const bool useF = p.type == 2 || (flags & kMbForward);
        const bool useB = p.type == 3 && (flags & kMbBackward);
        // The blank macroblock stands in for a direction that is not used and is not chosen below
        // as long as a B macroblock has at least one direction set.
        Planes pf = useF ? predictMacroblock(fwdRef, mx, my, f, field) : Planes(16, 16);
        Planes pb = useB ? predictMacroblock(*bwdRef, mx, my, b, field) : Planes(16, 16);
        storeMacroblock(&out, mx, my, useF && useB ? averageOf(pf, pb) : (useF ? pf : pb));
    }
    return out;
}

// Both vector pairs get the same value and both field selects stay zero, so code that looks at the
// second pair of a frame vector finds nothing different from the first.
MacroblockMotion frameVector(int x, int y) {
    MacroblockMotion m{};
    m.x1 = m.x2 = x;
    m.y1 = m.y2 = y;
    return m;
}

// One macroblock is 16 samples or 32 half pels. With 11 macroblocks across, mx = 2 may move from
// -64 to 256. The limits are even, so a half-pel vector is at most one below the upper limit and
// the extra neighbour it needs is still the last sample of the picture. The units are frame half
// pels, so this does not apply to field vectors.
bool inside(const MacroblockMotion& v, int mx, int my, int across, int down) {
    return v.x1 >= -mx * 32 && v.x1 <= (across - 1 - mx) * 32 && v.y1 >= -my * 32 && v.y1 <= (down - 1 - my) * 32;
}


// A deterministic pseudo-random source for vectors.
struct Lcg {
    // The whole state is this one word, so the vectors depend on the seed and on the order of
    // calls. Adding or removing a draw in a test changes everything drawn after it.
    uint32_t s;
    // Both ends are included, and hi must not be below lo: hi = lo - 1 would divide by zero. The
    // state wraps as unsigned arithmetic does. The low eight bits are dropped because in a
    // generator of this kind they repeat after short periods.
    int next(int lo, int hi) {
        s = s * 1664525u + 1013904223u;
        return lo + static_cast<int>((s >> 8) % static_cast<uint32_t>(hi - lo + 1));
    }
};

// A vector for macroblock (mx, my) that keeps the prediction inside the
// picture, horizontal magnitude up to maxX half pels.
MacroblockMotion insideVector(Lcg& r, int mx, int my, int across, int down, int maxX, int maxY) {
    // The range runs from -maxX to maxX - 1, uneven in the same way as the range of an f_code,
    // where code 1 covers -16 to 15 half pels. For mx = 0 of 45 and maxX = 64 it becomes 0 to 63.
    // Zero is always within the bounds for a positive maximum, so the range is not empty.
    const int loX = std::max(-maxX, -mx * 32), hiX = std::min(maxX - 1, (across - 1 - mx) * 32);
    const int loY = std::max(-maxY, -my * 32), hiY = std::min(maxY - 1, (down - 1 - my) * 32);
    return frameVector(r.next(loX, hiX), r.next(loY, hiY));
}
}  // namespace

TEST(StreamDecode, DcOnlyIntraPicturesDecodeExactly) {
    // MPEG-1 has no choice of DC precision, so it appears once with 0, while MPEG-2 goes through
    // all four values.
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

namespace {

// P pictures of random inside vectors (with skipped and intra macroblocks)
// for every forward f_code, each predicted from the one before.
void runPredictedChain(bool mpeg2) {
    // The picture is wide because f_code 7 allows 1024 half pels, or 512 samples, and a vector
    // must be able to go that far without leaving it. Four rows keep the number of macroblocks
    // small.
    Sequence s;
    s.mpeg2 = mpeg2;
    s.width = 720;
    s.height = 64;
    const int across = 45, down = 4;
    std::vector<Picture> pictures;
    std::vector<Planes> want;
    Planes ref(s.width, s.height);
    pictures.push_back(dcPicture(s, &ref, 1));
    want.push_back(ref);
    Lcg r{7};
    // f_code 1..7, then (MPEG-1) a full-pel picture.
    const int count = mpeg2 ? 7 : 8;
    for (int k = 0; k < count; ++k) {
        // The eighth picture, k = 7, exists for MPEG-1 alone and draws vectors from the range of
        // f_code 5 before making them whole-pel.
        const int fc = k < 7 ? k + 1 : 5;
        const bool fullPel = k == 7;
        Picture p;
        p.type = 2;
        p.temporalReference = k + 1;
        // This is the reach of the f_code in half pels: 16 for code 1, 64 for code 3 and 1024 for
        // code 7. The horizontal range is used in full so that the smallest sufficient code comes
        // out as fc. The vertical range stops at 48 because the picture is only 64 lines high.
        const int maxX = 16 << (fc - 1);
        const int maxY = std::min(maxX, 48);
        std::vector<MacroblockMotion> vectors;
        for (int n = 0; n < across * down; ++n) {
            Macroblock mb;
            const int mx = n % across, my = n / across;
            const int kind = r.next(0, 9);
            // The first and last macroblocks of a slice must be coded. The tests treat an MPEG-2
            // slice as one macroblock row and an MPEG-1 slice as the whole picture, so the edges
            // differ. A skip drawn on an edge falls through to the last branch and gets a vector.
            const bool sliceEdge = mpeg2 ? (mx == 0 || mx == across - 1) : (n == 0 || n == across * down - 1);
            if (kind == 0 && !sliceEdge) {
                mb.flags = 0;  // skipped
            } else if (kind == 1) {
                mb = intraDc(40 + n % 150, 100, 150);
                if (n % 2) mb.flags |= kMbQuant, mb.q = 3;
            } else {
                mb.flags = kMbForward;
                mb.forward = insideVector(r, mx, my, across, down, maxX, maxY);
                if (fullPel) {
                    // Clearing the low bit makes the vector even, with -5 becoming -6. The lower
                    // limits used by insideVector are even as well, so rounding down cannot push
                    // the vector outside. The second pair is copied again because frameVector had
                    // filled it with the old values.
                    mb.forward.x1 &= ~1;
                    mb.forward.y1 &= ~1;
                    mb.forward.x2 = mb.forward.x1;
                    mb.forward.y2 = mb.forward.y1;
                }
                // Skipped and intra macroblocks carry no vector here, so they must not influence
                // the choice of f_code.
                vectors.push_back(mb.forward);
            }
            p.macroblocks.push_back(mb);
        }
        if (mpeg2) {
            // One record per collected vector, all alike, because this chain uses frame motion
            // with a single vector throughout.
            std::vector<MotionTypeRecord> modes(vectors.size(), MotionTypeRecord{2, 0, 1});
            p.fCode[0][0] = computeFCodeHorizontal(vectors.data(), static_cast<int>(vectors.size()), modes.data());
            p.fCode[0][1] = computeFCodeVertical(vectors.data(), static_cast<int>(vectors.size()), modes.data());
            // Only the horizontal code is checked: the vertical range is capped at 48, so for the
            // larger codes a smaller vertical one is enough.
            EXPECT_EQ(p.fCode[0][0], fc) << "horizontal f_code of picture " << k;
        } else {
            int fp = 0;
            p.forwardFCode = computeFCodeP(vectors.data(), static_cast<int>(vectors.size()), &fp);
            p.fullPelForward = fp;
            EXPECT_EQ(fp, fullPel ? 1 : 0);
            // Full-pel vectors are sent in whole samples, which halves the numbers. The last
            // picture reaches 256 half pels, or 128 samples, and 128 is the reach of f_code 4, one
            // less than the 5 it was drawn for.
            EXPECT_EQ(p.forwardFCode, fullPel ? fc - 1 : fc) << "f_code of picture " << k;
        }
        // Each picture is predicted from the expected one before it, not from decoder output. An
        // error in an early picture therefore carries on through the chain, and the first frame
        // reported is the one to look at.
        Planes next = expectPredicted(p, want.back(), nullptr, 0);
        pictures.push_back(p);
        want.push_back(next);
    }
    decodeAndCompare(buildStream(s, pictures), s, want);
}

}  // namespace

TEST(StreamDecode, Mpeg1PredictedPicturesOfEveryFCode) { runPredictedChain(false); }
TEST(StreamDecode, Mpeg2PredictedPicturesOfEveryFCode) { runPredictedChain(true); }

namespace {

// I0 P3 B1 B2 with forward, backward, interpolated, skipped and intra
// macroblocks in the B pictures.
void runBidirectional(bool mpeg2) {
    Sequence s;
    s.mpeg2 = mpeg2;
    s.width = 176;
    s.height = 64;
    const int across = 11, down = 4;
    Planes i0(s.width, s.height);
    Picture pi = dcPicture(s, &i0, 5);
    Lcg r{99};
    Picture pp;
    pp.type = 2;
    // The P picture is coded second but shown last, after the two B pictures with references 1 and
    // 2. The builder gets the pictures in coding order, while the comparison at the end uses
    // display order.
    pp.temporalReference = 3;
    // Both the MPEG-1 and the MPEG-2 fields are filled so that the same picture serves either
    // syntax. Code 3 reaches from -64 to 63, exactly the range given to insideVector.
    pp.forwardFCode = 3;
    pp.fCode[0][0] = pp.fCode[0][1] = 3;
    for (int n = 0; n < across * down; ++n) {
        Macroblock mb;
        mb.flags = kMbForward;
        mb.forward = insideVector(r, n % across, n / across, across, down, 64, 64);
        pp.macroblocks.push_back(mb);
    }
    Planes p3 = expectPredicted(pp, i0, nullptr, 0);
    std::vector<Picture> pictures{pi, pp};
    std::vector<Planes> bs;
    for (int t = 1; t <= 2; ++t) {
        Picture pb;
        pb.type = 3;
        pb.temporalReference = t;
        pb.forwardFCode = pb.backwardFCode = 3;
        pb.fCode[0][0] = pb.fCode[0][1] = pb.fCode[1][0] = pb.fCode[1][1] = 3;
        // Holds the last macroblock that was actually coded, which is what a skipped B macroblock
        // repeats.
        Macroblock previous;
        for (int n = 0; n < across * down; ++n) {
            const int mx = n % across, my = n / across;
            Macroblock mb;
            const int kind = r.next(0, 5);
            const bool sliceEdge = mpeg2 ? (mx == 0 || mx == across - 1) : (n == 0 || n == across * down - 1);
            // A B macroblock may not be skipped right after an intra one, because there is no
            // prediction to repeat, nor at the edges of a slice.
            const bool canRepeat = !(previous.flags & kMbIntra) && previous.flags != 0 && !sliceEdge &&
                                   !(mpeg2 && mx == 0);
            // A repeated vector was chosen for another position and may now point outside. A
            // vector of x = 32 is allowed at column 9 of 11, but column 10 permits nothing above
            // 0. When this test fails, kind 0 ends in the last branch as an ordinary forward
            // macroblock.
            if (kind == 0 && canRepeat && inside(previous.forward, mx, my, across, down) &&
                inside(previous.backward, mx, my, across, down)) {
                mb.flags = 0;
                // A skip sends no flags, so the directions and vectors are noted here for
                // expectPredicted, which needs them to work out the samples.
                mb.skipDirections = previous.flags & (kMbForward | kMbBackward);
                mb.forward = previous.forward;
                mb.backward = previous.backward;
            } else if (kind == 1) {
                mb = intraDc(30 + n, 90, 160);
            } else {
                // Kind 1 has been taken by intra, so 0 and 3 give forward, 4 gives backward, and 2
                // and 5 give both.
                static const int kDirections[3] = {kMbForward, kMbBackward, kMbForward | kMbBackward};
                mb.flags = kDirections[kind % 3];
                // Both vectors are drawn whatever the direction, then the unused one is cleared.
                // The zero vector passes the inside test at any position, so an unused direction
                // cannot block a later skip.
                mb.forward = insideVector(r, mx, my, across, down, 64, 64);
                mb.backward = insideVector(r, mx, my, across, down, 64, 64);
                if (!(mb.flags & kMbForward)) mb.forward = MacroblockMotion{};
                if (!(mb.flags & kMbBackward)) mb.backward = MacroblockMotion{};
            }
            // A skip leaves the record alone, so several skips in a row repeat the same coded
            // macroblock.
            if (mb.flags != 0) previous = mb;
            if (mpeg2 && mx == across - 1) previous = Macroblock{};  // the next slice starts afresh
            pb.macroblocks.push_back(mb);
        }
        bs.push_back(expectPredicted(pb, i0, &p3, 0));
        pictures.push_back(pb);
    }
    decodeAndCompare(buildStream(s, pictures), s, {i0, bs[0], bs[1], p3});
}

}  // namespace

TEST(StreamDecode, Mpeg1BidirectionalPicturesWithSkipsAndIntra) { runBidirectional(false); }
TEST(StreamDecode, Mpeg2BidirectionalPicturesWithSkipsAndIntra) { runBidirectional(true); }

namespace {

// A field vector pair that keeps both field predictions inside the picture.
MacroblockMotion insideFieldVectors(Lcg& r, int mx, int my, int across, int down) {
    // Vertical components are in field half pels, where the 8 field rows of a macroblock make 16
    // units instead of 32. For my = 1 of 6 the vertical range is -16 to 19. Each field draws its
    // own select and vector, so same-parity and opposite-parity references both occur.
    MacroblockMotion v{};
    const int loX = std::max(-40, -mx * 32), hiX = std::min(39, (across - 1 - mx) * 32);
    // Field rows: the macroblock's 8 field rows start at 8 * my of H / 2.
    const int loY = std::max(-20, -my * 16), hiY = std::min(19, (down - 1 - my) * 16);
    v.field_select1 = r.next(0, 1);
    v.field_select2 = r.next(0, 1);
    v.x1 = r.next(loX, hiX);
    v.x2 = r.next(loX, hiX);
    v.y1 = r.next(loY, hiY);
    v.y2 = r.next(loY, hiY);
    return v;
}

}  // namespace

// Interlaced MPEG-2: field-DCT intra macroblocks, then P and B pictures that
// mix frame and field motion with every field select.
TEST(StreamDecode, Mpeg2InterlacedFieldModes) {
    // Turning off framePredFrameDct is what allows a macroblock to choose its own motion and DCT
    // type. No block in this test has AC coefficients, so the alternate scan does not alter the
    // expected samples.
    Sequence s;
    s.mpeg2 = true;
    s.progressive = false;
    s.framePredFrameDct = false;
    s.alternateScan = true;
    s.width = 96;
    s.height = 96;
    const int across = 6, down = 6;
    Picture pi;
    pi.type = 1;
    for (int n = 0; n < across * down; ++n) {
        // The four luma levels are replaced by different values between 20 and 234. With equal
        // ones, field and frame DCT would give the same flat macroblock and the dctType bit would
        // not be tested.
        Macroblock mb = intraDc(0, 70 + n, 180 - n);
        for (int b = 0; b < 4; ++b) mb.blocks[b] = dcBlock(20 + (n * 41 + b * 67) % 215);
        mb.dctType = n % 2;
        pi.macroblocks.push_back(mb);
    }
    Planes i0(s.width, s.height);
    for (int n = 0; n < across * down; ++n)
        storeMacroblock(&i0, n % across, n / across, intraMacroblockSamples(pi.macroblocks[static_cast<size_t>(n)], 0));
    Lcg r{2024};
    // Builds the macroblocks of a P or B picture and derives its f_codes from their vectors. It
    // draws from the shared generator, so the P picture must be filled before the B picture to
    // keep the vectors the same.
    auto fill = [&](Picture& p, bool bidirectional) {
        std::vector<MacroblockMotion> f, b;
        std::vector<MotionTypeRecord> modes;
        for (int n = 0; n < across * down; ++n) {
            const int mx = n % across, my = n / across;
            Macroblock mb;
            mb.flags = bidirectional ? (n % 3 == 0 ? kMbBackward : (n % 3 == 1 ? kMbForward : kMbForward | kMbBackward))
                                     : kMbForward;
            // Even macroblocks use field motion with two vectors and odd ones frame motion with
            // one. Since the direction depends on n modulo 3, all six combinations appear in a B
            // picture.
            if (n % 2 == 0) {
                mb.motionType = kMotionField;
                mb.vectorFormat = 1;
                mb.vectorCount = 2;
                mb.forward = insideFieldVectors(r, mx, my, across, down);
                mb.backward = insideFieldVectors(r, mx, my, across, down);
            } else {
                mb.forward = insideVector(r, mx, my, across, down, 40, 40);
                mb.backward = insideVector(r, mx, my, across, down, 40, 40);
            }
            if (n == 7) mb = intraDc(99, 98, 97);
            if (n == 9 && !bidirectional) mb.flags = 0;  // skipped: zero frame vector
            // The vectors of macroblock 8 are fixed rather than random because macroblock 9, a
            // skip in the same row, has to repeat them. Its first forward vector is (3, 2) in
            // field units and its first backward one (-2, -3).
            if (n == 8 && bidirectional) {
                mb.forward = MacroblockMotion{1, 3, 2, 0, -5, 1};
                mb.backward = MacroblockMotion{0, -2, -3, 1, 4, 0};
            }
            if (n == 9 && bidirectional) {
                // A skip after a field-predicted macroblock repeats its first
                // vectors as frame vectors (vertical doubled).
                mb.flags = 0;
                // Field rows are two frame rows apart, so (3, 2) becomes (3, 4) and (-2, -3)
                // becomes (-2, -6). If the vectors of macroblock 8 change, these must be changed
                // with them.
                mb.skipDirections = kMbForward | kMbBackward;
                mb.motionType = kMotionFrame;
                mb.vectorCount = 1;
                mb.vectorFormat = 0;
                mb.forward = frameVector(3, 4);
                mb.backward = frameVector(-2, -6);
            }
            p.macroblocks.push_back(mb);
            f.push_back(mb.forward);
            b.push_back(mb.backward);
            modes.push_back(MotionTypeRecord{static_cast<uint8_t>(mb.motionType), static_cast<uint8_t>(mb.vectorFormat),
                                             static_cast<uint8_t>(mb.vectorCount)});
        }
        // The motion records go along with the vectors because the same vertical number means a
        // different distance in field and frame units. The lists also contain vectors in
        // directions that a macroblock's flags leave out.
        p.fCode[0][0] = computeFCodeHorizontal(f.data(), static_cast<int>(f.size()), modes.data());
        p.fCode[0][1] = computeFCodeVertical(f.data(), static_cast<int>(f.size()), modes.data());
        if (bidirectional) {
            p.fCode[1][0] = computeFCodeHorizontal(b.data(), static_cast<int>(b.size()), modes.data());
            p.fCode[1][1] = computeFCodeVertical(b.data(), static_cast<int>(b.size()), modes.data());
        }
    };
    Picture pp;
    pp.type = 2;
    pp.temporalReference = 2;
    fill(pp, false);
    // This must come before the B picture's expectation, which uses the P picture as its backward
    // reference.
    Planes p2 = expectPredicted(pp, i0, nullptr, 0);
    Picture pb;
    pb.type = 3;
    pb.temporalReference = 1;
    fill(pb, true);
    Planes b1 = expectPredicted(pb, i0, &p2, 0);
    decodeAndCompare(buildStream(s, {pi, pp, pb}), s, {i0, b1, p2});
}

// Long runs of skipped macroblocks: MPEG-1 address increments of 1, 33, 34,
// 66, 67, 99, 100, 133 and 191 in one slice; MPEG-2 increments of 33, 34
// and 44 inside rows.
TEST(StreamDecode, LongAddressIncrements) {
    // An increment code reaches 33, and an escape adds 33 for each use. So 33 needs no escape, 34
    // is one escape plus 1, 66 one plus 33, 67 two plus 1, and 191 five plus 26. Both lists
    // contain the first and last macroblock of each slice: 0 and 791 for MPEG-1, and 0/44, 45/89
    // and 90/134 for the MPEG-2 rows of 45.
    struct Case {
        bool mpeg2;
        int width, height;
        std::vector<int> coded;
    } cases[] = {
        {false, 352, 576, {0, 1, 34, 68, 134, 201, 300, 400, 401, 534, 600, 791}},
        {true, 720, 48, {0, 33, 44, 45, 89, 90, 124, 134}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mpeg2 ? "MPEG-2" : "MPEG-1");
        Sequence s;
        s.mpeg2 = c.mpeg2;
        s.width = c.width;
        s.height = c.height;
        Planes i0(s.width, s.height);
        Picture pi = dcPicture(s, &i0, 9);
        Picture pp;
        pp.type = 2;
        pp.temporalReference = 1;
        pp.fCode[0][0] = pp.fCode[0][1] = 1;
        const int total = (s.width / 16) * (s.height / 16);
        // Everything starts as skipped and the listed macroblocks are then turned into coded ones,
        // so the gaps in the list become the runs.
        for (int n = 0; n < total; ++n) {
            Macroblock mb;
            mb.flags = 0;
            pp.macroblocks.push_back(mb);
        }
        Lcg r{5};
        for (int n : c.coded) {
            ASSERT_LT(n, total);
            Macroblock& mb = pp.macroblocks[static_cast<size_t>(n)];
            mb.flags = kMbForward;
            mb.forward = insideVector(r, n % (s.width / 16), n / (s.width / 16), s.width / 16, s.height / 16, 16, 16);
        }
        Planes p1 = expectPredicted(pp, i0, nullptr, 0);
        decodeAndCompare(buildStream(s, {pi, pp}), s, {i0, p1});
    }
}

namespace {

// The reference inverse transform of ISO/IEC 11172-2 Annex A, in doubles.
void referenceIdct(const int16_t* f, double* out) {
    // A plain sum over all 64 coefficients for each sample, slow but with no shortcuts that could
    // add error. Input is in raster order with v as the row. The output is neither rounded nor
    // clamped, so callers do that as intra or residual samples require. A lone DC of 800 gives 0.5
    // * 800 / 4 = 100 everywhere.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
                    sum += cu * cv * f[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            out[y * 8 + x] = sum / 4;
        }
}

// Every (run, level) of the code table with both signs, then the escapes of
// the standard, packed into AC lists that fit a block.
std::vector<std::vector<std::pair<int, int>>> coefficientLists(bool mpeg2) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < kDctCoefficientCount; ++i) {
        pairs.push_back({kDctCoefficients[i].run, kDctCoefficients[i].level});
        pairs.push_back({kDctCoefficients[i].run, -kDctCoefficients[i].level});
    }
    // These pairs have no code of their own: the level is too high for its run, as with 41 at run
    // 0, or the run is too long, as with 32 and 40. The MPEG-1 list crosses from 127 to 128, where
    // the escape changes to its longer form, and ends at 255. MPEG-2 uses a single form, tested up
    // to 2047.
    const std::vector<std::pair<int, int>> escapes =
        mpeg2 ? std::vector<std::pair<int, int>>{{0, 41}, {0, -41}, {3, 300}, {1, -300}, {0, 2047}, {0, -2047},
                                                 {40, 5}, {32, 1}, {2, -1000}}
              : std::vector<std::pair<int, int>>{{0, 41}, {0, -41}, {0, 127}, {0, -127}, {0, 128}, {0, -128},
                                                 {5, 200}, {1, -255}, {0, 255}, {40, 1}, {32, -1}, {17, 2}};
    std::vector<std::vector<std::pair<int, int>>> lists(1);
    int used = 0;
    for (const auto& p : pairs) {
        // A pair takes run + 1 places and 63 are available after the DC. Two pairs of run 31 need
        // 64 places, so the second starts a new list. The limit of four pairs keeps the sum of
        // coefficients in a block moderate.
        if (used + p.first + 1 > 63 || lists.back().size() >= 4) {
            lists.emplace_back();
            used = 0;
        }
        lists.back().push_back(p);
        used += p.first + 1;
    }
    // Escapes one to a block, so that the decoders' transforms stay within
    // their accuracy range.
    for (const auto& e : escapes) lists.push_back({e});
    return lists;
}

// Gives our inverse quantiser the same matrices the decoders will use: the loaded ones if the
// stream carries them, otherwise the defaults. It must run before any of the dequant calls, or the
// expected samples would be built from the matrices of an earlier test.
void setMatrices(const Sequence& s) {
    const uint8_t* intra = s.loadIntra ? s.intraMatrix : get_intra_quantizer(0);
    const uint8_t* non = s.loadNonIntra ? s.nonIntraMatrix : get_non_intra_quantizer(0);
    initIntraMatrixProducts(intra);
    initNonIntraMatrixProducts(non);
}

// Intra pictures carrying every code and escape, and a P picture of coded
// residuals: both decoders reconstruct within one of the reference inverse
// transform of our own inverse quantisation.
void runCoefficients(bool mpeg2, bool loadMatrices, bool alternate, int precision) {
    Sequence s;
    s.mpeg2 = mpeg2;
    s.alternateScan = alternate;
    s.intraDcPrecision = precision;
    s.width = 176;
    s.height = 96;
    s.loadIntra = s.loadNonIntra = loadMatrices;
    // The values are spread unevenly so that a matrix sent or read in the wrong scan order gives
    // visibly different samples. The first intra entry is 8, as the standards demand. The arrays
    // are filled in all cases, and the load flags decide whether they are used.
    for (int j = 0; j < 64; ++j) {
        s.intraMatrix[j] = static_cast<uint8_t>(j == 0 ? 8 : 9 + (j * 7) % 40);
        s.nonIntraMatrix[j] = static_cast<uint8_t>(10 + (j * 13) % 40);
    }
    setMatrices(s);
    initInverseQuantizer(getScanTable(alternate ? 1 : 0), mpeg2 ? precision : 0);
    const auto lists = coefficientLists(mpeg2);
    const int across = s.width / 16, down = s.height / 16;
    Planes want(s.width, s.height), wantP(s.width, s.height);
    Picture pi, pp;
    pi.type = 1;
    pp.type = 2;
    pp.temporalReference = 1;
    pp.fCode[0][0] = pp.fCode[0][1] = 2;
    pp.forwardFCode = 2;
    // Luma samples of blocks holding a saturated coefficient or reaching
    // beyond +-300 lie outside the accuracy range of the decoders' inverse
    // transforms (ffmpeg's integer forms wrap, the decoders disagree with
    // each other), so the samples are not compared there. Their codes are
    // still proven: a misread code would throw every later block of the
    // slice out of step.
    std::vector<uint8_t> extreme[2] = {std::vector<uint8_t>(static_cast<size_t>(s.width * s.height)),
                                       std::vector<uint8_t>(static_cast<size_t>(s.width * s.height))};
    // One chroma mask serves both planes: if either Cb or Cr is out of range at some place,
    // neither is compared there.
    std::vector<uint8_t> extremeC[2] = {std::vector<uint8_t>(static_cast<size_t>(s.width * s.height / 4)),
                                        std::vector<uint8_t>(static_cast<size_t>(s.width * s.height / 4))};
    // Marks whole 8x8 blocks, since a single extreme coefficient spreads over all 64 samples. It
    // works on the coefficients after inverse quantisation, so it must be called once those are
    // final.
    auto markExtreme = [&](int picture, const MacroblockBlocks& coef, int mx, int my) {
        for (int b = 0; b < 6; ++b) {
            bool big = false;
            double px[64];
            referenceIdct(coef.b[b].v, px);
            for (int i = 0; i < 64; ++i) big = big || std::abs(coef.b[b].v[i]) >= 2047 || std::abs(px[i]) > 300;
            if (!big) continue;
            for (int i = 0; i < 64 && b >= 4; ++i)
                extremeC[picture][static_cast<size_t>((my * 8 + i / 8) * (s.width / 2) + mx * 8 + i % 8)] = 1;
            for (int i = 0; i < 64 && b < 4; ++i)
                extreme[picture][static_cast<size_t>((my * 16 + (b >> 1) * 8 + i / 8) * s.width + mx * 16 + (b & 1) * 8 + i % 8)] = 1;
        }
    };
    std::vector<double> exact(static_cast<size_t>(s.width * s.height));
    size_t next = 0;
    Lcg r{31};
    for (int n = 0; n < across * down; ++n) {
        const int mx = n % across, my = n / across;
        const int q = 1 + n % 3;
        Macroblock mb = intraDc(0, 0, 0);
        mb.flags = kMbIntra | kMbQuant;
        mb.q = q;
        // The builder takes absolute DC levels, but our inverse quantiser takes differences, so
        // the two are kept apart. Levels 64, 93, 122 and 151 in the first macroblock at precision
        // 0 become differences 64, 29, 29 and 29. A chroma block is the sole one of its plane in a
        // macroblock, so its difference is the level itself.
        RunLevelBlock diffs[6];
        int previous = 0;
        for (int b = 0; b < 6; ++b) {
            const int dc = (64 + (n * 17 + b * 29) % 128) << (mpeg2 ? precision : 0);
            RunLevelBlock blk{};
            blk.count = 1;
            blk.level[0] = dc;
            // The counter runs on through intra and P blocks alike and wraps around, so the lists
            // are used in turn in both pictures. Slot 0 already holds the DC, so the pairs start
            // at slot 1.
            for (const auto& p : lists[next++ % lists.size()]) {
                blk.run[blk.count] = p.first;
                blk.level[blk.count] = p.second;
                blk.count++;
            }
            mb.blocks[b] = blk;
            diffs[b] = blk;
            diffs[b].level[0] = dc - (b < 4 ? previous : 0);
            if (b < 4) previous = dc;
        }
        pi.macroblocks.push_back(mb);
        // Our inverse quantisation, then the reference transform.
        MacroblockBlocks coef{};
        // The differences above begin from zero in each macroblock, so the predictors must be
        // reset to zero each time as well. The stream itself is not affected by this.
        resetInverseDcPredictors(0);
        if (mpeg2) dequantIntraMpeg2(diffs, q, &coef);
        else dequantIntraMpeg1(diffs, q, &coef);
        markExtreme(0, coef, mx, my);
        for (int b = 0; b < 6; ++b) {
            double px[64];
            referenceIdct(coef.b[b].v, px);
            for (int i = 0; i < 64; ++i) {
                // Intra samples are limited to the range of a byte before rounding, which is the
                // form in which the decoders output them.
                const double v = std::clamp(px[i], 0.0, 255.0);
                const int x = i % 8, y = i / 8;
                if (b < 4) {
                    const int X = mx * 16 + (b & 1) * 8 + x, Y = my * 16 + (b >> 1) * 8 + y;
                    exact[static_cast<size_t>(Y * s.width + X)] = v;
                    want.Y(X, Y) = static_cast<int>(std::lround(v));
                } else {
                    auto& plane = b == 4 ? want.u : want.v;
                    plane[static_cast<size_t>((my * 8 + y) * (s.width / 2) + mx * 8 + x)] = static_cast<int>(std::lround(v));
                }
            }
        }
        // P macroblock: a vector (or none) and a residual in some blocks.
        Macroblock pm;
        // A quarter of the macroblocks have no vector and a third send a quantiser, in patterns
        // that overlap, so the different P types with coded blocks all occur.
        pm.flags = (n % 4 == 0 ? 0 : kMbForward) | kMbPattern | (n % 3 == 0 ? kMbQuant : 0);
        pm.q = q;
        if (pm.flags & kMbForward) pm.forward = insideVector(r, mx, my, across, down, 32, 32);
        for (int b = 0; b < 6; ++b) {
            if ((n + b) % 3 == 2) continue;
            RunLevelBlock blk{};
            for (const auto& p : lists[next++ % lists.size()]) {
                blk.run[blk.count] = p.first;
                blk.level[blk.count] = p.second;
                blk.count++;
            }
            pm.blocks[b] = blk;
        }
        // A macroblock with the pattern flag must have at least one coded block, because an empty
        // pattern cannot be expressed. The smallest possible coefficient is put in if there is
        // none.
        if (patternOf(pm) == 0) pm.blocks[0] = pairsBlock({{0, 1}});
        pp.macroblocks.push_back(pm);
    }
    // Each P macroblock must use the slice quantiser when it sends none.
    int current = pp.sliceQuantiser;
    // Follows the quantiser as a decoder would: it stays in force until another is sent and
    // returns to the slice value at each MPEG-2 row. Macroblock 4 was given 2 but sends nothing,
    // so it ends up with the 1 sent by macroblock 3. This has to happen before the residuals are
    // computed, or they would be scaled by quantisers the decoder does not know.
    for (size_t n = 0; n < pp.macroblocks.size(); ++n) {
        auto& m = pp.macroblocks[n];
        if (mpeg2 && n % static_cast<size_t>(across) == 0) current = pp.sliceQuantiser;
        if (m.flags & kMbQuant) current = m.q;
        else m.q = current;
    }
    // The residual each decoder adds, with the quantisers in force.
    Planes residual(s.width, s.height);
    for (int n = 0; n < across * down; ++n) {
        const int mx = n % across, my = n / across;
        const Macroblock& pm = pp.macroblocks[static_cast<size_t>(n)];
        MacroblockBlocks coef{};
        if (mpeg2) dequantNonIntraMpeg2(pm.blocks, pm.q, &coef);
        else dequantNonIntraMpeg1(pm.blocks, pm.q, &coef);
        markExtreme(1, coef, mx, my);
        // Residuals are rounded on their own and may be negative, so they are limited to -256 to
        // 255 here, and the sum with the prediction is clamped later in expectP.
        for (int b = 0; b < 6; ++b) {
            double px[64];
            referenceIdct(coef.b[b].v, px);
            for (int i = 0; i < 64; ++i) {
                const int x = i % 8, y = i / 8;
                int* dst;
                if (b < 4) dst = &residual.Y(mx * 16 + (b & 1) * 8 + x, my * 16 + (b >> 1) * 8 + y);
                else dst = &(b == 4 ? residual.u : residual.v)[static_cast<size_t>((my * 8 + y) * (s.width / 2) + mx * 8 + x)];
                *dst = static_cast<int>(std::lround(std::clamp(px[i], -256.0, 255.0)));
            }
        }
    }
    // expectPredicted knows nothing of residuals, so the flags for them are removed. A macroblock
    // that had no vector would then be left with zero flags; it is given an explicit zero vector
    // instead, which is how it is predicted.
    Picture predictionOnly = pp;
    for (auto& m : predictionOnly.macroblocks) {
        m.flags &= ~(kMbPattern | kMbQuant);
        if (m.flags == 0) m.flags = kMbForward, m.forward = MacroblockMotion{};
    }
    // The P picture each decoder should show: its own I picture predicted
    // through the vectors, plus the residual.
    auto expectP = [&](const Frame& decodedI) {
        Planes ref(s.width, s.height);
        for (size_t i = 0; i < ref.y.size(); ++i) ref.y[i] = decodedI.y[i];
        for (size_t i = 0; i < ref.u.size(); ++i) ref.u[i] = decodedI.u[i], ref.v[i] = decodedI.v[i];
        Planes out = expectPredicted(predictionOnly, ref, nullptr, 0);
        for (size_t i = 0; i < out.y.size(); ++i) out.y[i] = std::clamp(out.y[i] + residual.y[i], 0, 255);
        for (size_t i = 0; i < out.u.size(); ++i) {
            out.u[i] = std::clamp(out.u[i] + residual.u[i], 0, 255);
            out.v[i] = std::clamp(out.v[i] + residual.v[i], 0, 255);
        }
        return out;
    };

    const std::vector<uint8_t> stream = buildStream(s, {pi, pp});
    ASSERT_FALSE(stream.empty());
    kvtest::TempDir dir;
    const std::string path = dir.file("c.mpg");
    writeFile(path, stream);
    if (getenv("KEEP")) writeFile(getenv("KEEP"), stream);
    std::vector<Frame> ff, lm;
    std::string log;
    EXPECT_TRUE(decodeFfmpeg(path, s.width, s.height, &ff, &log)) << log;
    EXPECT_TRUE(decodeMpeg2dec(path, s.width, s.height, &lm, &log)) << log;
    ASSERT_EQ(ff.size(), 2u);
    ASSERT_EQ(lm.size(), 2u);
    // The first entry is the same for both decoders. The second is a placeholder that is replaced
    // for each decoder in the loop.
    std::vector<Planes> frames{want, want};
    for (int d = 0; d < 2; ++d) {
        const std::vector<Frame>& got = d == 0 ? ff : lm;
        frames[1] = expectP(got[0]);
        for (int f = 0; f < 2; ++f) {
            int worst = 0;
            for (size_t i = 0; i < frames[f].y.size(); ++i) {
                if (extreme[f][i]) continue;
                const int e = std::abs(got[f].y[i] - frames[f].y[i]);
                // With KV_DEBUG set, a line is printed whenever the luma error exceeds the largest
                // one so far, so the last line names the worst sample.
                if (e > worst && getenv("KV_DEBUG"))
                    std::printf("d%d f%d luma (%zu,%zu) got %d want %d\n", d, f, i % s.width, i / s.width, got[f].y[i], frames[f].y[i]);
                worst = std::max(worst, e);
            }
            for (size_t i = 0; i < frames[f].u.size(); ++i) {
                if (extremeC[f][i]) continue;
                worst = std::max(worst, std::abs(got[f].u[i] - frames[f].u[i]));
                worst = std::max(worst, std::abs(got[f].v[i] - frames[f].v[i]));
            }
            // Inverse transforms may differ slightly in rounding, so equality is not asked for:
            // one step is allowed in the intra picture and two in the predicted one. The figure
            // covers luma and both chroma planes.
            EXPECT_LE(worst, f == 0 ? 1 : 2) << (d == 0 ? "ffmpeg" : "mpeg2dec") << " picture " << f;
            // Guards against a test that passes because nearly everything was masked: fewer than a
            // third of the luma samples may be left out.
            size_t masked = 0;
            for (uint8_t m : extreme[f]) masked += m;
            EXPECT_LT(masked, extreme[f].size() / 3) << "too few samples compared";
        }
    }
}

}  // namespace

TEST(StreamDecode, Mpeg1EveryCoefficientCodeAndEscape) { runCoefficients(false, false, false, 0); }
TEST(StreamDecode, Mpeg1LoadedMatrices) { runCoefficients(false, true, false, 0); }
TEST(StreamDecode, Mpeg2EveryCoefficientCodeAndEscape) { runCoefficients(true, false, false, 0); }
// Precision 2 means 10 bits of DC, so the levels in runCoefficients are shifted left by two.
TEST(StreamDecode, Mpeg2AlternateScanLoadedMatricesDcPrecision10) { runCoefficients(true, true, true, 2); }

namespace {

// The forward transform matching referenceIdct (DC = 8 x mean).
void referenceFdct(const int* px, int16_t* f) {
    // Takes samples or signed differences in raster order. The results are rounded to whole
    // coefficients, so a round trip through referenceIdct is close but not exact. The DC comes to
    // 0.5 * 64 * mean / 4, or 8 times the mean; for differences up to 255 that is 2040, well
    // within 16 bits.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    sum += px[y * 8 + x] * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
            f[v * 8 + u] = static_cast<int16_t>(std::lround(cu * cv * sum / 4));
        }
}

// A view of one raw 4:2:0 picture: luma first, then Cb, then Cr, with no padding. At 320x240 the
// chroma planes begin at bytes 76800 and 96000. Plane 0 is Cb and plane 1 is Cr.
struct Yuv {
    int w, h;
    std::vector<uint8_t> data;
    int y(int x, int yy) const { return data[static_cast<size_t>(yy * w + x)]; }
    int c(int plane, int x, int yy) const {
        return data[static_cast<size_t>(w * h + plane * (w / 2) * (h / 2) + yy * (w / 2) + x)];
    }
};

// Gathers the six blocks of macroblock (mx, my) of a picture, less an
// optional prediction.
MacroblockBlocks blocksOf(const Yuv& p, int mx, int my, const Frame* minus) {
    // With a null prediction the blocks hold the picture itself, as the intra quantisers need;
    // otherwise they hold signed differences between -255 and 255. The prediction is read at the
    // same position, so this fits zero vectors.
    MacroblockBlocks mb{};
    for (int b = 0; b < 6; ++b) {
        int px[64];
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            int v, pred = 0;
            if (b < 4) {
                const int X = mx * 16 + (b & 1) * 8 + x, Y = my * 16 + (b >> 1) * 8 + y;
                v = p.y(X, Y);
                if (minus) pred = minus->y[static_cast<size_t>(Y * p.w + X)];
            } else {
                const int X = mx * 8 + x, Y = my * 8 + y;
                v = p.c(b - 4, X, Y);
                if (minus) pred = (b == 4 ? minus->u : minus->v)[static_cast<size_t>(Y * (p.w / 2) + X)];
            }
            px[i] = v - pred;
        }
        referenceFdct(px, mb.b[b].v);
    }
    return mb;
}

// Adds (or stores) our reconstruction of a macroblock's coefficients.
void addReconstruction(Planes* out, const MacroblockBlocks& coef, int mx, int my, bool add) {
    // When adding, out must already contain the prediction. The residual is rounded first and the
    // sum clamped afterwards; storing limits the samples to 0 to 255 directly and overwrites what
    // was there.
    for (int b = 0; b < 6; ++b) {
        double px[64];
        referenceIdct(coef.b[b].v, px);
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            int* dst = b < 4 ? &out->Y(mx * 16 + (b & 1) * 8 + x, my * 16 + (b >> 1) * 8 + y)
                             : &(b == 4 ? out->u : out->v)[static_cast<size_t>((my * 8 + y) * (out->w / 2) + mx * 8 + x)];
            const int r = static_cast<int>(std::lround(std::clamp(px[i], add ? -256.0 : 0.0, 255.0)));
            *dst = add ? std::clamp(*dst + r, 0, 255) : r;
        }
    }
}

// Two real pictures through the encoder's own quantisers (intra, then a
// residual against the decoded first picture): the streams decode cleanly
// and both decoders show what the encoder's inverse quantisers rebuild.
void runRealPictures(bool mpeg2) {
    kvtest::TempDir dir;
    const int w = 320, h = 240;
    const std::string raw = dir.file("tree.yuv");
    // The command does not scale, so the clip must really be 320x240 for the offsets below to fall
    // on picture boundaries.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -i '" + kvtest::mediaPath("tree.avi") +
                                 "' -frames:v 6 -pix_fmt yuv420p -f rawvideo '" + raw + "'"),
              0);
    const std::string all = kvtest::readWholeFile(raw);
    const size_t fs = static_cast<size_t>(w * h * 3 / 2);
    ASSERT_GE(all.size(), 6 * fs);
    // Pictures 0 and 5 are used rather than two neighbours, which leaves a residual large enough
    // for most macroblocks to be coded. One picture is 115200 bytes, and the size check above
    // keeps these ranges within the data.
    Yuv first{w, h, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(fs))};
    Yuv later{w, h, std::vector<uint8_t>(all.begin() + static_cast<long>(5 * fs), all.begin() + static_cast<long>(6 * fs))};

    Sequence s;
    s.mpeg2 = mpeg2;
    s.width = w;
    s.height = h;
    s.intraDcPrecision = mpeg2 ? 2 : 0;
    s.alternateScan = mpeg2;
    s.loadIntra = s.loadNonIntra = true;
    // The matrices are copied into the sequence first and all quantiser tables are then derived
    // from those copies, so the stream and both directions of quantisation agree.
    std::memcpy(s.intraMatrix, get_intra_quantizer(3), 64);
    std::memcpy(s.nonIntraMatrix, get_non_intra_quantizer(1), 64);
    initIntraMatrixProducts(s.intraMatrix);
    initIntraReciprocals(s.intraMatrix);
    initNonIntraMatrixProducts(s.nonIntraMatrix);
    initNonIntraReciprocals(s.nonIntraMatrix);
    initMpeg1FastMatrices(s.intraMatrix, s.nonIntraMatrix);
    const int* scan = getScanTable(mpeg2 ? 1 : 0);
    const int across = w / 16, down = h / 16;
    // The predictor starts at mid grey, expressed in DC levels: 128 for MPEG-1 and 512 for MPEG-2
    // at precision 2.
    const int dcReset = 128 << s.intraDcPrecision;

    // I picture.
    Picture pi;
    pi.type = 1;
    Planes wantI(w, h);
    initForwardQuantizer(scan, s.intraDcPrecision, 64);
    initInverseQuantizer(scan, s.intraDcPrecision);
    int absolute[3] = {0, 0, 0};
    for (int n = 0; n < across * down; ++n) {
        const int mx = n % across, my = n / across;
        // Three sets of predictors must restart together at the beginning of a slice: the forward
        // quantiser's, the inverse quantiser's and the running sums kept here. If one were missed,
        // the DC levels would be off from that macroblock on.
        if (n == 0 || (mpeg2 && mx == 0)) {
            resetForwardDcPredictors(dcReset);
            resetInverseDcPredictors(dcReset);
            absolute[0] = absolute[1] = absolute[2] = dcReset;
        }
        MacroblockBlocks mb = blocksOf(first, mx, my, nullptr);
        int q = 1 + (n * 7) % 31;
        // The returned quantiser replaces the one chosen above and must be used for quantising,
        // for the inverse and in the stream alike.
        if (!mpeg2) q = minQuantIntra(&mb, q);
        Macroblock m;
        m.flags = kMbIntra | kMbQuant;
        m.q = q;
        if (mpeg2) quantIntraMpeg2(&mb, q, m.blocks);
        else quantIntraMpeg1(&mb, q, m.blocks);
        MacroblockBlocks coef{};
        if (mpeg2) dequantIntraMpeg2(m.blocks, q, &coef);
        else dequantIntraMpeg1(m.blocks, q, &coef);
        addReconstruction(&wantI, coef, mx, my, false);
        // This follows the inverse quantisation because that works on the differences which are
        // overwritten here. Blocks 0 to 3 share one sum, and the chroma blocks have their own at 1
        // and 2. From 128, differences of -20 and 5 give levels 108 and 113.
        for (int b = 0; b < 6; ++b) {
            int& a = absolute[b < 4 ? 0 : b - 3];
            a += m.blocks[b].level[0];
            m.blocks[b].level[0] = a;  // the builder takes absolute DC levels
        }
        pi.macroblocks.push_back(m);
    }
    const std::vector<uint8_t> first1 = buildStream(s, {pi});
    ASSERT_FALSE(first1.empty());
    const std::string p1 = dir.file("i.mpg");
    writeFile(p1, first1);
    std::vector<Frame> ffI, lmI;
    std::string log;
    ASSERT_TRUE(decodeFfmpeg(p1, w, h, &ffI, &log)) << log;
    ASSERT_TRUE(decodeMpeg2dec(p1, w, h, &lmI, &log)) << log;
    ASSERT_EQ(ffI.size(), 1u);

    // P picture: the later picture's residual against the decoded first one
    // (no motion), through the non-intra quantiser.
    Picture pp;
    pp.type = 2;
    pp.temporalReference = 1;
    pp.fCode[0][0] = pp.fCode[0][1] = 1;
    std::vector<MacroblockBlocks> coefs;
    int current = pp.sliceQuantiser;
    int codedMacroblocks = 0;
    for (int n = 0; n < across * down; ++n) {
        const int mx = n % across, my = n / across;
        // The same tracking of the quantiser in force as in runCoefficients, done here while the
        // macroblocks are being made.
        if (mpeg2 && mx == 0) current = pp.sliceQuantiser;
        MacroblockBlocks mb = blocksOf(later, mx, my, &lmI[0]);
        int q = 2 + (n * 3) % 20;
        if (!mpeg2) q = minQuantNonIntra(&mb, q);
        Macroblock m;
        const int cbp = mpeg2 ? quantNonIntraMpeg2(&mb, q, m.blocks) : quantNonIntraMpeg1(&mb, q, m.blocks);
        // A quantiser is sent only if it differs from the one in force. With no coded block
        // nothing is sent, so current stays unchanged in that case; updating it would make the
        // next macroblock leave out a quantiser that the decoder still needs.
        m.flags = kMbPattern | (q != current ? kMbQuant : 0);
        m.q = q;
        if (cbp == 0) m.flags = kMbForward;  // nothing coded: zero-vector prediction
        else current = q, ++codedMacroblocks;
        MacroblockBlocks coef{};
        if (mpeg2) dequantNonIntraMpeg2(m.blocks, q, &coef);
        else dequantNonIntraMpeg1(m.blocks, q, &coef);
        coefs.push_back(coef);
        pp.macroblocks.push_back(m);
    }
    // If most macroblocks came out empty, the picture would be little more than a copy and would
    // prove nothing about the non-intra quantiser.
    EXPECT_GT(codedMacroblocks, across * down / 2);
    const std::vector<uint8_t> stream = buildStream(s, {pi, pp});
    ASSERT_FALSE(stream.empty());
    const std::string p2 = dir.file("ip.mpg");
    writeFile(p2, stream);
    std::vector<Frame> ff, lm;
    EXPECT_TRUE(decodeFfmpeg(p2, w, h, &ff, &log)) << log;
    EXPECT_TRUE(decodeMpeg2dec(p2, w, h, &lm, &log)) << log;
    ASSERT_EQ(ff.size(), 2u);
    ASSERT_EQ(lm.size(), 2u);
    double errorSum = 0;
    for (int d = 0; d < 2; ++d) {
        const std::vector<Frame>& got = d == 0 ? ff : lm;
        // The prediction is this decoder's own first picture, so its rounding is not counted
        // twice, although the residual was taken against the output of mpeg2dec.
        Planes wantP(w, h);
        for (size_t i = 0; i < wantP.y.size(); ++i) wantP.y[i] = got[0].y[i];
        for (size_t i = 0; i < wantP.u.size(); ++i) wantP.u[i] = got[0].u[i], wantP.v[i] = got[0].v[i];
        for (int n = 0; n < across * down; ++n) addReconstruction(&wantP, coefs[static_cast<size_t>(n)], n % across, n / across, true);
        const Planes* want[2] = {&wantI, &wantP};
        for (int f = 0; f < 2; ++f) {
            int worst = 0;
            for (size_t i = 0; i < want[f]->y.size(); ++i) worst = std::max(worst, std::abs(got[f].y[i] - want[f]->y[i]));
            for (size_t i = 0; i < want[f]->u.size(); ++i) {
                worst = std::max(worst, std::abs(got[f].u[i] - want[f]->u[i]));
                worst = std::max(worst, std::abs(got[f].v[i] - want[f]->v[i]));
            }
            EXPECT_LE(worst, 1) << (d == 0 ? "ffmpeg" : "mpeg2dec") << " picture " << f;
        }
        // Luma is the first part of the raw picture, so the same index fits both sides. The sum
        // runs over both decoders, which is why the mean below divides by twice the number of
        // samples.
        for (size_t i = 0; i < wantI.y.size(); ++i) {
            const double e = got[1].y[i] - static_cast<double>(later.data[i]);
            errorSum += e * e;
        }
    }
    // A mean squared error of 100 would give about 28.1 dB, and the limit of 26 dB corresponds to
    // about 163. The check is against the source, so it notices a quantiser pair that is
    // consistent with itself but does not represent the picture.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (errorSum / (2.0 * w * h)));
    EXPECT_GT(psnr, 26.0) << "the coded picture resembles its source";
    testing::Test::RecordProperty("psnr_p_picture", std::to_string(psnr));
    if (getenv("KV_DEBUG")) std::printf("P picture PSNR %.2f dB, %d coded macroblocks\n", psnr, codedMacroblocks);
}

}  // namespace

TEST(StreamDecode, Mpeg1RealPicturesThroughTheQuantisers) { runRealPictures(false); }
TEST(StreamDecode, Mpeg2RealPicturesThroughTheQuantisers) { runRealPictures(true); }
