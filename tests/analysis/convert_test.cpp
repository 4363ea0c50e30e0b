// Conversion filters: the kernels against their defining sums, impulses and
// flat fields, and the paths of convertPicture.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "analysis/convert.h"
#include "analysis_util.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

using namespace atest;

namespace {

using FixedKernel = void (*)(const Image*, Image*, int);

// t[k] is the weight of the two samples at distance k from the centre, so a filter of half width 4
// uses all five entries and shorter ones leave the tail at 0.
struct TapRow {
    int t[5];
    // In each row below, t[0] plus twice the sum of the other taps equals the divisor, for example
    // 110 + 2 * (73 + 12 - 12) = 256. That keeps a flat field unchanged, so a tap can't be altered
    // without the divisor or another tap.
    int divisor;
};
// The tap tables as the filter design gives them.
const TapRow kDec9[6] = {{{31507, 20385, 1800, -5094, -77}, 65535}, {{31507, 20385, 1800, -5094, -77}, 65535},
                         {{26488, 18965, 6633, -3191, -2883}, 65536}, {{22355, 18152, 8214, -25, -4576}, 65885},
                         {{17800, 15609, 9254, 3493, -4180}, 66152}, {{14440, 13034, 9471, 6473, -3638}, 65120}};
// Row 0 is the identity, so a fixed 7-tap smoother copies at class 0. The adaptive smoother takes
// row 1 for that class instead, which is why the tests below map 0 to 1.
const TapRow kSm7[6] = {{{256, 0, 0, 0, 0}, 256},     {{226, 21, -15, 9, 0}, 256}, {{192, 52, -31, 11, 0}, 256},
                        {{172, 68, -24, -2, 0}, 256}, {{138, 79, -7, -13, 0}, 256}, {{110, 73, 12, -12, 0}, 256}};
const TapRow kDec7[6] = {{{124, 78, 8, -20, 0}, 256}, {{124, 78, 8, -20, 0}, 256}, {{100, 77, 23, -22, 0}, 256},
                         {{80, 68, 37, -17, 0}, 256}, {{64, 57, 47, -8, 0}, 256},  {{52, 46, 50, 6, 0}, 256}};
// Rows 0 and 1 are equal, so here class 0 and class 1 give the same output and no test has to tell
// them apart.
const TapRow kSm5[6] = {{{220, 50, -32, 0, 0}, 256}, {{220, 50, -32, 0, 0}, 256}, {{198, 57, -28, 0, 0}, 256},
                        {{180, 62, -24, 0, 0}, 256}, {{168, 64, -20, 0, 0}, 256}, {{162, 63, -16, 0, 0}, 256}};

// Reference of one output: taps around centre c, positions outside [lo, hi]
// read the nearer end, sum / D truncated toward zero, clipped.
int referenceOutput(const std::vector<int>& line, int c, const TapRow& tap, int half, int lo, int hi) {
    long long sum = 0;
    for (int k = -half; k <= half; ++k) {
        // The clamp acts on the position, not on the weight: a tap that falls outside still
        // counts, with the end sample's value. With c = 1, k = -3 and lo = 0 it reads position 0.
        const int p = std::min(std::max(c + k, lo), hi);
        sum += static_cast<long long>(tap.t[std::abs(k)]) * line[p];
    }
    // No rounding term is added, so 109.57 becomes 109. A kernel that rounds to nearest would fail
    // the comparisons.
    long long q = sum / tap.divisor;
    // Negative taps can push the quotient below 0 or above 255 near sharp edges, so it is clipped
    // before it is used as a sample value.
    return static_cast<int>(std::min(255LL, std::max(0LL, q)));
}

// One row of the table that drives the sum and flat field tests. A kernel added to kKernels is
// covered by both without further code.
struct KernelCase {
    const char* name;
    FixedKernel kernel;
    const TapRow* taps;
    // Reach of the filter on each side of the centre, so 4 stands for 9 taps, 3 for 7 and 2 for 5.
    int half;
    bool decimate;
    bool horizontal;
    bool fold;  // the set-2 decimators' own edge rule
};
const KernelCase kKernels[] = {
    {"decimateH9", decimateH9, kDec9, 4, true, true, false}, {"decimateV9", decimateV9, kDec9, 4, true, false, false},
    {"smoothH7", smoothH7, kSm7, 3, false, true, false},     {"smoothV7", smoothV7, kSm7, 3, false, false, false},
    {"decimateH7", decimateH7, kDec7, 3, true, true, true},  {"decimateV7", decimateV7, kDec7, 3, true, false, true},
    {"smoothH5", smoothH5, kSm5, 2, false, true, false},     {"smoothV5", smoothV5, kSm5, 2, false, false, false},
};

ImagePtr randomPlane(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    ImagePtr im = plane(w, h);
    // The samples are written as one run of w * h bytes, row after row with no padding. A fixed
    // seed gives the same plane on every run, so a failure can be repeated.
    for (int i = 0; i < w * h; ++i) imageBytes(im.get())[i] = static_cast<uint8_t>(rng() & 255);
    return im;
}

// Random samples, and samples of only 0 and 255 on a plane tall enough for
// several bands of rows (the largest sums, where a division could slip).
ImagePtr extremePlane(int w, int h, unsigned seed) {
    ImagePtr im = randomPlane(w, h, seed);
    // The low bit of each random byte decides between 255 and 0, so the pattern still depends on
    // the seed alone.
    for (int i = 0; i < w * h; ++i) imageBytes(im.get())[i] = imageBytes(im.get())[i] & 1 ? 255 : 0;
    return im;
}

}  // namespace

TEST(ConvertKernels, EveryKernelAndClassFollowsItsSum) {
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass is 260 rows high, so a vertical kernel there works on columns far longer
        // than the filter as well as on the extreme samples.
        const int w = 22, h = pass == 0 ? 18 : 260;
        ImagePtr src = pass == 0 ? randomPlane(w, h, 7) : extremePlane(w, h, 8);
        for (const KernelCase& kc : kKernels) {
            // Class 6 lies past the last table row and must behave as class 5, which is what the
            // std::min on the tap lookup expects.
            for (int cls = 0; cls <= 6; ++cls) {
                const int ow = kc.decimate && kc.horizontal ? w / 2 : w;
                const int oh = kc.decimate && !kc.horizontal ? h / 2 : h;
                // The destination starts as 0xAA, so an output the kernel fails to write shows up
                // as a mismatch wherever the expected value differs.
                ImagePtr dst = plane(ow, oh, 0xAA);
                kc.kernel(src.get(), dst.get(), cls);
                const TapRow& tap = kc.taps[std::min(cls, 5)];
                const int lines = kc.horizontal ? h : w;
                const int length = kc.horizontal ? w : h;
                const int outputs = kc.horizontal ? ow : oh;
                for (int l = 0; l < lines; ++l) {
                    std::vector<int> line(length);
                    // Rows and columns are both copied into a plain line, so one reference
                    // function serves the horizontal and the vertical kernels.
                    for (int i = 0; i < length; ++i) line[i] = kc.horizontal ? px(src.get(), i, l) : px(src.get(), l, i);
                    for (int i = 0; i < outputs; ++i) {
                        int lo = 0, hi = length - 1;
                        if (kc.fold) {
                            // Output i is centred on sample 2 * i, but the first three outputs
                            // read nothing before sample i. Output 1 is centred on 2 and reaches
                            // back to -1; positions -1 and 0 both read sample 1.
                            if (i < 3) lo = i;
                            // The mirror rule at the far end. With 22 samples and 11 outputs,
                            // output 10 may read up to 20, output 9 up to 19 and output 8 up to
                            // 18, so sample 21 is not used by any of them.
                            if (outputs - 1 - i < 3) hi = length - 2 - (outputs - 1 - i);
                        }
                        // A decimator keeps every second position, so its output i is centred on
                        // source sample 2 * i; a smoother's is centred on i.
                        const int expect = referenceOutput(line, kc.decimate ? 2 * i : i, tap, kc.half, lo, hi);
                        const int got = kc.horizontal ? px(dst.get(), i, l) : px(dst.get(), l, i);
                        ASSERT_EQ(got, expect) << kc.name << " class " << cls << " line " << l << " output " << i
                                               << " pass " << pass;
                    }
                }
            }
        }
    }
}

TEST(ConvertKernels, FlatFieldsPassEveryKernelAndClass) {
    // The values include both ends of the range and their neighbours, where a sum that is off by a
    // single unit would show as a changed or clipped sample.
    for (int v : {0, 1, 77, 128, 254, 255}) {
        ImagePtr src = plane(32, 32, static_cast<uint8_t>(v));
        for (const KernelCase& kc : kKernels)
            for (int cls = 0; cls <= 6; ++cls) {
                // The destination has the source's size even for decimators. For those only the
                // first 16 columns or rows are compared.
                ImagePtr dst = plane(32, 32, 3);
                kc.kernel(src.get(), dst.get(), cls);
                const int ow = kc.decimate && kc.horizontal ? 16 : 32;
                const int oh = kc.decimate && !kc.horizontal ? 16 : 32;
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) ASSERT_EQ(px(dst.get(), x, y), v) << kc.name << " " << cls;
            }
        ImagePtr chroma = plane(32, 16);
        // The chroma weights 1, 7, 7, 1 add up to 16, so a flat v gives (16 * v + 8) >> 4, which
        // is v again.
        decimateChroma420(src.get(), chroma.get());
        EXPECT_EQ(bytesOf(chroma.get()), std::vector<uint8_t>(32 * 16, static_cast<uint8_t>(v)));
    }
}

TEST(ConvertKernels, ImpulseThroughSmoothH7Class5) {
    ImagePtr src = plane(16, 1, 0);
    px(src.get(), 8, 0) = 255;
    ImagePtr dst = plane(16, 1);
    smoothH7(src.get(), dst.get(), 5);
    // Each value is 255 * tap / 256 cut down: 110 gives 109, 73 gives 72 and 12 gives 11. The
    // outer tap is -12, so its output is negative and clips to 0.
    const int expect[7] = {0, 11, 72, 109, 72, 11, 0};
    for (int d = -3; d <= 3; ++d) EXPECT_EQ(px(dst.get(), 8 + d, 0), expect[d + 3]) << d;
}

TEST(ConvertKernels, DecimateH9LeftEdgeReadsTheFirstSample) {
    // With class 5 the divisor is 65120, and each tap that lands on the zero sample takes its
    // weight times 100 out of the sum. The expected values follow from which taps those are.
    ImagePtr src = plane(32, 1, 100);
    px(src.get(), 0, 0) = 0;
    ImagePtr dst = plane(16, 1);
    decimateH9(src.get(), dst.get(), 5);
    // The centre and all four left taps read the zero sample, which leaves 100 * (13034 + 9471 +
    // 6473 - 3638) = 2534000. Divided by 65120 this is 38.9, cut to 38.
    EXPECT_EQ(px(dst.get(), 0, 0), 38);
    // Centred on sample 2, the taps at distances 2, 3 and 4 on the left read zero: 100 * (65120 -
    // 9471 - 6473 + 3638) / 65120 is 81.1.
    EXPECT_EQ(px(dst.get(), 1, 0), 81);
    // Only the outermost left tap reads the zero sample, and its weight is negative, so losing it
    // raises the result above the flat level: 100 * 68758 / 65120 is 105.6.
    EXPECT_EQ(px(dst.get(), 2, 0), 105);
    // Centred on sample 6, the filter reaches back only to sample 2, so the edge has no more
    // effect.
    EXPECT_EQ(px(dst.get(), 3, 0), 100);
}

TEST(ConvertKernels, Set2DecimatorsNeverReadTheLastSample) {
    ImagePtr src = randomPlane(24, 24, 3);
    struct Case {
        FixedKernel kernel;
        int w, h;
        bool horizontal;
        // True where a change of the last sample must show in the output. The 9-tap rows prove
        // that the change itself is strong enough to be noticed.
        bool reads;
    } cases[] = {{decimateH7, 12, 24, true, false},
                 {decimateV7, 24, 12, false, false},
                 {decimateH9, 12, 24, true, true},
                 {decimateV9, 24, 12, false, true}};
    for (const Case& c : cases) {
        ImagePtr changed = plane(24, 24);
        std::memcpy(changed->data, src->data, 24 * 24);
        // Inverting all bits guarantees that each sample of the last column or row really changes,
        // whatever its random value was.
        for (int i = 0; i < 24; ++i) (c.horizontal ? px(changed.get(), 23, i) : px(changed.get(), i, 23)) ^= 0xFF;
        ImagePtr a = plane(c.w, c.h), b = plane(c.w, c.h);
        c.kernel(src.get(), a.get(), 5);
        c.kernel(changed.get(), b.get(), 5);
        EXPECT_EQ(bytesOf(a.get()) != bytesOf(b.get()), c.reads);
    }
}

// Output row r takes source rows 2r - 1 to 2r + 2 with weights 1, 7, 7, 1, and the added 8 rounds
// before the shift by 4. Row 0 comes to 258 >> 4 = 16 and row 1 to 568 >> 4 = 35.
TEST(ConvertKernels, Chroma420Formula) {
    // Column 0: rows 0..5 = 10, 20, 30, 40, 50, 60.
    ImagePtr src = plane(1, 6);
    for (int r = 0; r < 6; ++r) px(src.get(), 0, r) = static_cast<uint8_t>(10 * (r + 1));
    ImagePtr dst = plane(1, 3);
    decimateChroma420(src.get(), dst.get());
    EXPECT_EQ(px(dst.get(), 0, 0), (10 + 7 * 10 + 7 * 20 + 30 + 8) >> 4);  // row -1 clamped to 0
    EXPECT_EQ(px(dst.get(), 0, 1), (20 + 7 * 30 + 7 * 40 + 50 + 8) >> 4);
    EXPECT_EQ(px(dst.get(), 0, 2), (40 + 7 * 50 + 7 * 60 + 60 + 8) >> 4);  // row 6 clamped to 5
}

TEST(ConvertKernels, FieldsAndSubsampling) {
    ImagePtr src = randomPlane(8, 6, 5);
    ImagePtr top = plane(8, 3), bottom = plane(8, 3), sub = plane(4, 6);
    extractTopField(src.get(), top.get());
    extractBottomField(src.get(), bottom.get());
    // Horizontal subsampling takes the even columns as they are, with no filter, so the outputs
    // can be compared directly with source samples.
    subsample2Horizontal(src.get(), sub.get());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(px(top.get(), x, y), px(src.get(), x, 2 * y));
            EXPECT_EQ(px(bottom.get(), x, y), px(src.get(), x, 2 * y + 1));
        }
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(px(sub.get(), x, y), px(src.get(), 2 * x, y));
}

// Adaptive kernels with a uniform mask are the fixed kernels of that class
// (class 0 of a smoother takes the class 1 taps); a split mask gives each
// side its own class.
TEST(ConvertAdaptive, UniformMaskEqualsFixedClassAndSplitMaskSplits) {
    configure(64, 64);
    ImagePtr src = randomPlane(64, 64, 11);
    for (int cls = 0; cls <= 5; ++cls) {
        // A 16 x 16 mask over 64 x 64 samples makes each mask cell cover 4 x 4 samples.
        ImagePtr mask = plane(16, 16, static_cast<uint8_t>(cls));
        ImagePtr a = plane(64, 64), b = plane(64, 64);
        // The last argument picks the direction: 1 filters along rows, 0 along columns. The two
        // smoothers are called with different values, so each is compared with the fixed kernel of
        // that direction.
        ASSERT_EQ(adaptiveSmooth7(src.get(), a.get(), mask.get(), 1), 0);
        // The class is raised from 0 to 1 here because the fixed kernel would copy at class 0
        // while the adaptive one smooths.
        smoothH7(src.get(), b.get(), cls == 0 ? 1 : cls);
        EXPECT_EQ(bytesOf(a.get()), bytesOf(b.get())) << cls;
        ASSERT_EQ(adaptiveSmooth5(src.get(), a.get(), mask.get(), 0), 0);
        smoothV5(src.get(), b.get(), cls);
        EXPECT_EQ(bytesOf(a.get()), bytesOf(b.get())) << cls;
        // 2W x H -> W x H with the mask of a 2W x 2H input.
        ImagePtr m2 = plane(16, 16, static_cast<uint8_t>(cls));
        ImagePtr wide = randomPlane(64, 32, 12), half = plane(32, 32), fixed = plane(32, 32);
        // The wide plane has already lost half its rows, so one mask cell covers 4 columns but
        // only 2 rows of it.
        adaptiveDecimateH9Luma(wide.get(), half.get(), m2.get());
        decimateH9(wide.get(), fixed.get(), cls);
        EXPECT_EQ(bytesOf(half.get()), bytesOf(fixed.get())) << cls;
    }
    // Left half class 1, right half class 5.
    ImagePtr mask = plane(16, 16, 1);
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) px(mask.get(), x, y) = 5;
    ImagePtr a = plane(64, 64), c1 = plane(64, 64), c5 = plane(64, 64);
    ASSERT_EQ(adaptiveSmooth7(src.get(), a.get(), mask.get(), 1), 0);
    smoothH7(src.get(), c1.get(), 1);
    smoothH7(src.get(), c5.get(), 5);
    // Both references are filtered from the whole source, so samples beside column 32 must still
    // read across the class border. The mask chooses the taps of a sample and never cuts off its
    // neighbours.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(px(a.get(), x, y), px((x < 32 ? c1 : c5).get(), x, y)) << x;
    // A plane that is no whole multiple of the mask is refused.
    ImagePtr odd = plane(60, 64);
    // 60 columns can't be divided evenly among 16 mask cells, so the call must return the error
    // code.
    EXPECT_EQ(adaptiveSmooth7(odd.get(), odd.get(), mask.get(), 1), -11);
}

// Every sample of an adaptive smoother takes the taps of its own mask cell
// (class 0 the class 1 taps, classes above 5 the class 5 taps), in both
// directions, on a plane cut into several bands, with both kernel sets: for
// a mask of random cells, for one of stretches of 1 to 30 cells of one
// class (long runs of one class beside short ones in a row), and for one
// whose rows often repeat the row above and whose stretches mix the bytes
// of one class (0 and 1; 5 and above).
TEST(ConvertAdaptive, RandomMaskGivesEverySampleItsCellsClass) {
    configure(192, 384);
    ImagePtr src = randomPlane(192, 384, 21);
    for (int i = 0; i < 192 * 8; ++i) imageBytes(src.get())[i] = (i & 1) ? 255 : 0;  // clipping at both ends
    std::mt19937 rng(5);
    ImagePtr cells = plane(48, 96), stretches = plane(48, 96);
    // About one cell in nine is 255 and the others are 0 to 7, so classes above the last table row
    // turn up often, both just past it and at the largest byte.
    for (int i = 0; i < 48 * 96; ++i) imageBytes(cells.get())[i] = static_cast<uint8_t>(rng() % 9 == 8 ? 255 : rng() % 8);
    // The inner loop advances x, so the outer one has no step of its own. A stretch that would run
    // past column 47 is cut at the row end.
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 48;) {
            int n = 1 + static_cast<int>(rng() % 30);
            const uint8_t k = static_cast<uint8_t>(rng() % 7);
            for (; n > 0 && x < 48; --n, ++x) px(stretches.get(), x, y) = k;
        }
    ImagePtr repeats = plane(48, 96);
    for (int y = 0; y < 96; ++y) {
        // About two rows in three copy the one above byte for byte, which gives vertical runs of
        // equal mask rows of varying length.
        if (y > 0 && rng() % 3 != 0) {
            std::memcpy(&px(repeats.get(), 0, y), &px(repeats.get(), 0, y - 1), 48);
            continue;
        }
        for (int x = 0; x < 48;) {
            int n = 1 + static_cast<int>(rng() % 30);
            const int k = static_cast<int>(rng() % 6);
            for (; n > 0 && x < 48; --n, ++x) {
                // Bytes 0 and 1 both mean class 1, and 5 to 255 all mean class 5, so a stretch can
                // hold different bytes yet need the same taps. Code that compares raw bytes to
                // find runs must still give the same samples.
                const int raw = k == 1 ? static_cast<int>(rng() % 2) : k == 5 ? 5 + static_cast<int>(rng() % 251) : k;
                px(repeats.get(), x, y) = static_cast<uint8_t>(raw);
            }
        }
    }
    struct Smoother {
        int (*fn)(const Image*, Image*, const Image*, int);
        const TapRow* taps;
        int half;
    } smoothers[] = {{adaptiveSmooth7, kSm7, 3}, {adaptiveSmooth5, kSm5, 2}};
    // The source is stored by row and by column, so the reference can take whole lines in either
    // direction without gathering them again for each sample.
    std::vector<std::vector<int>> rows(384, std::vector<int>(192)), columns(192, std::vector<int>(384));
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 192; ++x) rows[y][x] = columns[x][y] = px(src.get(), x, y);
    for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
        bindKernels(set);
        for (const Image* mask : {cells.get(), stretches.get(), repeats.get()})
            for (const Smoother& sm : smoothers)
                for (int horizontal : {0, 1}) {
                    ImagePtr out = plane(192, 384, 0x55);
                    ASSERT_EQ(sm.fn(src.get(), out.get(), mask, horizontal), 0);
                    for (int y = 0; y < 384; ++y)
                        for (int x = 0; x < 192; ++x) {
                            // Each cell covers 4 x 4 samples and a mask row has 48 cells. The
                            // sample at x = 10, y = 5 reads cell 1 * 48 + 2 = 50.
                            const int k = imageBytes(mask)[(y / 4) * 48 + x / 4];
                            const TapRow& tap = sm.taps[std::min(k == 0 ? 1 : k, 5)];
                            const std::vector<int>& line = horizontal ? rows[y] : columns[x];
                            const int c = horizontal ? x : y;
                            ASSERT_EQ(px(out.get(), x, y), referenceOutput(line, c, tap, sm.half, 0,
                                                                           static_cast<int>(line.size()) - 1))
                                << x << " " << y << " " << horizontal << " " << set->name;
                        }
                }
    }
    // The loop leaves the last kernel set bound, so the plain one is put back for the tests that
    // follow.
    bindKernels(plainKernelSet());
}

// The vertical adaptive smoothers take rows several at a time while the
// mask rows they fall in are equal: with both kernel sets, masks of cells
// one, three and five rows high whose rows often repeat the one above (so
// that runs of rows cross mask rows, from band starts of either parity)
// and otherwise change, every sample against its cell's sum.
TEST(ConvertAdaptive, VerticalRowsTakenTogetherKeepTheirCellsClass) {
    // 40 is a multiple of the cell widths 1, 2 and 8, and 75 of the cell heights 1, 3 and 5. The
    // smoothers refuse a plane that is no whole multiple of the mask, so new sizes must keep this.
    const int w = 40, h = 75;
    configure(w, h);
    ImagePtr src = randomPlane(w, h, 41);
    std::vector<std::vector<int>> columns(w, std::vector<int>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) columns[x][y] = px(src.get(), x, y);
    std::mt19937 rng(43);
    for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
        KernelBinding binding(set);
        for (int fy : {1, 3, 5})
            for (int fx : {1, 2, 8}) {
                const int mw = w / fx, mh = h / fy;
                ImagePtr mask = plane(mw, mh);
                for (int y = 0; y < mh; ++y) {
                    const bool repeat = y > 0 && rng() % 3 != 0;
                    // A fresh row takes classes 0 to 6 in its left half but only 2 or 3 in its
                    // right half, so the two halves differ in how much the class varies from cell
                    // to cell.
                    for (int x = 0; x < mw; ++x)
                        px(mask.get(), x, y) = repeat ? px(mask.get(), x, y - 1)
                                               : static_cast<uint8_t>(x < mw / 2 ? rng() % 7 : rng() % 2 + 2);
                }
                for (int half : {3, 2}) {
                    const TapRow* table = half == 3 ? kSm7 : kSm5;
                    ImagePtr out = plane(w, h, 0x55);
                    ASSERT_EQ((half == 3 ? adaptiveSmooth7 : adaptiveSmooth5)(src.get(), out.get(), mask.get(), 0), 0);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            // With cells three rows high, sample row 7 falls in mask row 2. The
                            // expected taps come from this cell alone, however many rows the
                            // kernel handles at once.
                            const int k = px(mask.get(), x / fx, y / fy);
                            const TapRow& tap = table[std::min(k == 0 ? 1 : k, 5)];
                            ASSERT_EQ(px(out.get(), x, y), referenceOutput(columns[x], y, tap, half, 0, h - 1))
                                << set->name << " cells " << fx << "x" << fy << " half " << half << " at " << x << ","
                                << y;
                        }
                }
            }
    }
}

// The horizontal smoothers at their line ends, with both kernel sets: lines
// shorter than the filter and around one vector step, and destinations
// narrower than the source (the last outputs then read source samples past
// the destination's end, clamped only at the source's). Fixed classes and
// masks of one cell per output (a class change at every output, the ends
// included) and of four outputs a cell.
TEST(ConvertAdaptive, HorizontalSmoothersFollowTheirSumAtTheLineEnds) {
    configure(64, 16);
    struct Smoother {
        FixedKernel fixed;
        int (*adaptive)(const Image*, Image*, const Image*, int);
        const TapRow* taps;
        int half;
    } smoothers[] = {{smoothH7, adaptiveSmooth7, kSm7, 3}, {smoothH5, adaptiveSmooth5, kSm5, 2}};
    std::mt19937 rng(31);
    for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
        KernelBinding binding(set);
        // The widths start below the reach of the filter, so for the smallest ones a single output
        // can clamp on both sides, and they continue just below, at and above 8 and 16.
        for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 19, 24, 33, 40})
            for (int narrower : {0, 1, 3, 5}) {
                // The destination may have fewer columns than the source. Combinations that would
                // leave no column are skipped.
                const int ow = w - narrower, h = 4;
                if (ow < 1) continue;
                const unsigned seed = static_cast<unsigned>(w);
                ImagePtr src = w % 3 == 0 ? extremePlane(w, h, seed) : randomPlane(w, h, seed);
                for (int fx : {1, 4}) {
                    // A mask of four outputs per cell is possible only when the width is a
                    // multiple of 4, since the mask must divide the plane evenly.
                    if (w % fx != 0) continue;
                    // The mask is a single row high, so its cells stretch over all four lines of
                    // the plane.
                    ImagePtr mask = plane(w / fx, 1);
                    for (int i = 0; i < w / fx; ++i) imageBytes(mask.get())[i] = static_cast<uint8_t>(rng() % 7);
                    for (const Smoother& sm : smoothers)
                        for (int cls = -1; cls <= 5; ++cls) {
                            ImagePtr out = plane(ow, h, 0x55);
                            if (cls < 0)
                                ASSERT_EQ(sm.adaptive(src.get(), out.get(), mask.get(), 1), 0);
                            else
                                sm.fixed(src.get(), out.get(), cls);
                            for (int y = 0; y < h; ++y) {
                                std::vector<int> line(w);
                                for (int x = 0; x < w; ++x) line[x] = px(src.get(), x, y);
                                for (int x = 0; x < ow; ++x) {
                                    const int k = cls < 0 ? px(mask.get(), x / fx, 0) : cls;
                                    // Only the mask path raises class 0 to 1 and limits large
                                    // classes. The fixed path uses its class as it is, so class 0
                                    // of the 7-tap smoother has to copy.
                                    const int t = cls < 0 ? std::min(k == 0 ? 1 : k, 5) : k;
                                    // The upper clamp is the source's last column, not the
                                    // destination's. With 9 source and 6 destination columns,
                                    // output 5 of the 7-tap filter reads samples 2 to 8.
                                    ASSERT_EQ(px(out.get(), x, y), referenceOutput(line, x, sm.taps[t], sm.half, 0, w - 1))
                                        << set->name << " width " << w << " of " << ow << " cells of " << fx
                                        << " class " << cls << " half " << sm.half << " at " << x << "," << y;
                                }
                            }
                        }
                }
            }
    }
}

namespace {

// One input picture (4:2:2 at input size) and the output planes.
struct Picture {
    ImagePtr y, u, v, oy, ou, ov;
    // w and h are the output size and ds the downsampling factor, so the input luma is ds times
    // larger each way. Input chroma has half the luma width but its full height; output chroma is
    // halved both ways.
    Picture(int w, int h, int ds, unsigned seed) {
        y = randomPlane(ds * w, ds * h, seed);
        // Each plane gets its own seed, so an output made from the wrong input plane doesn't
        // match.
        u = randomPlane(ds * w / 2, ds * h, seed + 1);
        v = randomPlane(ds * w / 2, ds * h, seed + 2);
        oy = plane(w, h, 0x55);
        ou = plane(w / 2, h / 2, 0x55);
        ov = plane(w / 2, h / 2, 0x55);
    }
    // A null mask selects fixed filtering with the given strength; with a mask, its cells choose
    // the classes.
    int convert(const Image* mask, int strength) {
        return convertPicture(y.get(), u.get(), v.get(), oy.get(), ou.get(), ov.get(), mask, strength);
    }
};

struct ConvertPictureTest : testing::Test {
    // This also runs when an ASSERT leaves a test early. Some tests have already called
    // freeAdaptSerial by then, so that function has to accept a second call.
    void TearDown() override { freeAdaptSerial(); }
};
using ConvertPictureThreaded = ConvertPictureTest;

}  // namespace

TEST_F(ConvertPictureTest, UnfilteredAtDownsampling1CopiesLumaForEveryGrabMode) {
    for (int grab = 1; grab <= 5; ++grab) {
        EngineConfig& c = configure(64, 48);
        c.filter_mode = 0;
        // The settings are changed before startAdaptSerial, and each round ends with
        // freeAdaptSerial, so every grab mode starts afresh.
        c.grab_mode = grab;
        ASSERT_EQ(startAdaptSerial(), 0);
        Picture p(64, 48, 1, 20);
        ASSERT_EQ(p.convert(nullptr, 0), 0);
        EXPECT_EQ(bytesOf(p.oy.get()), bytesOf(p.y.get())) << grab;
        ImagePtr expectU = plane(32, 24);
        // Modes 2 and 3 take chroma from one field only, the even or the odd lines. The other
        // modes use the 1, 7, 7, 1 filter over neighbouring lines.
        if (grab == 2 || grab == 3) {
            (grab == 2 ? extractTopField : extractBottomField)(p.u.get(), expectU.get());
        } else {
            decimateChroma420(p.u.get(), expectU.get());
        }
        EXPECT_EQ(bytesOf(p.ou.get()), bytesOf(expectU.get())) << grab;
        freeAdaptSerial();
    }
}

TEST_F(ConvertPictureTest, UnfilteredAtDownsampling2) {
    EngineConfig& c = configure(32, 32, 2);
    c.filter_mode = 0;
    c.grab_mode = 1;
    ASSERT_EQ(startAdaptSerial(), 0);
    Picture p(32, 32, 2, 30);
    Output out;
    // Only field modes can drop to half height without a filter, by keeping one field. Mode 1 is
    // refused with -11 and a message that is compared in full.
    EXPECT_EQ(p.convert(nullptr, 0), -11);
    EXPECT_EQ(out.text(), "ERROR in startNoFilterLuma: film grab mode not supported at low quality\n");
    // The mode is switched on the live configuration without a restart, and the next call must
    // already follow it.
    c.grab_mode = 2;
    ASSERT_EQ(p.convert(nullptr, 0), 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(px(p.oy.get(), x, y), px(p.y.get(), 2 * x, 2 * y));
    // Chroma: even lines, then even lines again and every second column.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(px(p.ou.get(), x, y), px(p.u.get(), 2 * x, 4 * y));
}

TEST_F(ConvertPictureTest, FixedStrength0CopiesAndStrength1Smoothes) {
    configure(64, 48);
    ASSERT_EQ(startAdaptSerial(), 0);
    Picture p(64, 48, 1, 40);
    ASSERT_EQ(p.convert(nullptr, 0), 0);
    EXPECT_EQ(bytesOf(p.oy.get()), bytesOf(p.y.get()));
    ASSERT_EQ(p.convert(nullptr, 1), 0);
    ImagePtr t = plane(64, 48), expect = plane(64, 48);
    // Vertical comes first, then horizontal on its result. Each pass cuts and clips to whole
    // samples, so the reverse order could give different bytes.
    smoothV7(p.y.get(), t.get(), 1);
    smoothH7(t.get(), expect.get(), 1);
    EXPECT_EQ(bytesOf(p.oy.get()), bytesOf(expect.get()));
}

// Neighbouring lines of an interlaced picture belong to different fields, so a vertical filter
// would mix two moments. The expected picture is therefore one horizontal pass with the mask's
// class 4.
TEST_F(ConvertPictureTest, InterlacedAdaptiveAtDownsampling1SmoothesOnlyHorizontally) {
    configure(64, 48, 1, 0, 2);
    ASSERT_EQ(startAdaptSerial(), 0);
    Picture p(64, 48, 1, 50);
    ImagePtr mask = plane(16, 12, 4);
    // Strength 0 is passed together with a mask, and the result must still be smoothed, so the
    // strength doesn't switch off the adaptive path.
    ASSERT_EQ(p.convert(mask.get(), 0), 0);
    ImagePtr expect = plane(64, 48);
    smoothH7(p.y.get(), expect.get(), 4);
    EXPECT_EQ(bytesOf(p.oy.get()), bytesOf(expect.get()));
}

TEST_F(ConvertPictureTest, SizesThatDoNotFitAreRefused) {
    configure(64, 48);
    ASSERT_EQ(startAdaptSerial(), 0);
    // The picture is built 32 lines high while the configuration says 48. The call must refuse it.
    Picture p(64, 32, 1, 60);
    Output out;
    EXPECT_EQ(p.convert(nullptr, 0), -11);
    EXPECT_EQ(out.text(), "ERROR in convertPicture: Input images have invalid sizes.\n");
}

// Every path at the smallest picture the configuration allows and at a
// broadcast size (run under AddressSanitizer in CI).
TEST_F(ConvertPictureTest, EveryPathAtTheSmallestAndABroadcastSize) {
    struct Size {
        int w, h, ds;
    } sizes[] = {{64, 64, 1}, {32, 32, 2}, {720, 576, 1}, {352, 288, 2}};
    for (const Size& s : sizes)
        for (int lq : {0, 1})
            for (int grab = 1; grab <= 5; ++grab)
                for (int mode = 0; mode < 3; ++mode) {
                    EngineConfig& c = configure(s.w, s.h, s.ds);
                    c.low_quality = lq;
                    c.grab_mode = grab;
                    c.filter_mode = mode == 0 ? 0 : 1;
                    ASSERT_EQ(startAdaptSerial(), 0);
                    Picture p(s.w, s.h, s.ds, 70);
                    // The mask follows the input size, not the output size, with one cell for each
                    // 4 x 4 input luma samples.
                    ImagePtr mask = plane(s.ds * s.w / 4, s.ds * s.h / 4, 3);
                    Output out;
                    const int r = p.convert(mode == 2 ? mask.get() : nullptr, 3);
                    // The one combination that must fail is unfiltered conversion at downsampling
                    // 2 without a field mode. Everything else has to return 0.
                    const bool refused = mode == 0 && s.ds == 2 && grab != 2 && grab != 3;
                    EXPECT_EQ(r, refused ? -11 : 0) << s.w << " " << grab << " " << mode;
                    freeAdaptSerial();
                    // This leaves only the loop over mode, so at 720 x 576 the other grab and
                    // quality settings still run the unfiltered path, while grab 1 with quality 0
                    // runs all three.
                    if (s.w == 720 && (grab != 1 || lq != 0)) break;  // keep the large size short
                }
}

TEST_F(ConvertPictureTest, FlatPictureStaysFlatOnEveryPath) {
    for (int ds : {1, 2})
        for (int mode = 1; mode < 3; ++mode)
            for (int grab : {1, 2}) {
                EngineConfig& c = configure(64, 64, ds);
                c.grab_mode = grab;
                ASSERT_EQ(startAdaptSerial(), 0);
                Picture p(64, 64, ds, 80);
                // The flat values replace the random samples, and the three planes get different
                // ones, so swapped chroma planes would be noticed.
                std::memset(p.y->data, 90, static_cast<size_t>(ds * 64 * ds * 64));
                std::memset(p.u->data, 100, static_cast<size_t>(ds * 32 * ds * 64));
                std::memset(p.v->data, 110, static_cast<size_t>(ds * 32 * ds * 64));
                ImagePtr mask = plane(ds * 16, ds * 16, 5);
                // Strength 6 is above the last class, so the fixed path is tried beyond its table
                // as well.
                ASSERT_EQ(p.convert(mode == 2 ? mask.get() : nullptr, 6), 0);
                EXPECT_EQ(bytesOf(p.oy.get()), std::vector<uint8_t>(64 * 64, 90));
                EXPECT_EQ(bytesOf(p.ou.get()), std::vector<uint8_t>(32 * 32, 100));
                EXPECT_EQ(bytesOf(p.ov.get()), std::vector<uint8_t>(32 * 32, 110));
                freeAdaptSerial();
            }
}

// The conversion splits its smoothing into bands on the helper threads: with
// no helpers at all it gives the same bytes, on real pictures, adaptive and
// fixed, progressive and interlaced.
TEST_F(ConvertPictureThreaded, HelpersGiveTheSingleThreadedBytes) {
    std::vector<ImagePtr> frames = decodeGray("vtest.avi", 10, 1, 720, 576);
    ASSERT_EQ(frames.size(), 1u);
    // The chroma inputs are the left and right halves of the same frame. This gives real picture
    // content at the 360 x 576 size that 4:2:2 input needs.
    ImagePtr u = crop(frames[0].get(), 0, 0, 360, 576), v = crop(frames[0].get(), 360, 0, 360, 576);
    std::mt19937 rng(3);
    ImagePtr mask = plane(180, 144);
    // Classes 0 to 5 change at random from cell to cell, so class changes occur all over the
    // picture, wherever the band borders fall.
    for (int i = 0; i < 180 * 144; ++i) imageBytes(mask.get())[i] = static_cast<uint8_t>(rng() % 6);
    for (int progressive : {1, 0})
        for (int set : {0, 1})
            for (bool adaptive : {true, false}) {
                EngineConfig& c = configure(720, 576, 1, progressive, 2);
                c.low_quality = set;
                ASSERT_EQ(startAdaptSerial(), 0);
                std::vector<uint8_t> result[2];
                for (int pass = 0; pass < 2; ++pass) {
                    // The first pass has no helper threads and gives the reference bytes; the
                    // second runs the same conversion with three.
                    vplat::setWorkerThreads(pass == 0 ? 0 : 3);
                    ImagePtr oy = plane(720, 576), ou = plane(360, 288), ov = plane(360, 288);
                    ASSERT_EQ(convertPicture(frames[0].get(), u.get(), v.get(), oy.get(), ou.get(), ov.get(),
                                             adaptive ? mask.get() : nullptr, 3),
                              0);
                    // The three output planes are joined into one byte string per pass, so a
                    // single comparison covers luma and both chroma planes.
                    for (const ImagePtr* im : {&oy, &ou, &ov}) {
                        const std::vector<uint8_t> b = bytesOf(im->get());
                        result[pass].insert(result[pass].end(), b.begin(), b.end());
                    }
                }
                // The helpers are stopped before the next combination, which sets its own thread
                // count again.
                vplat::stopWorkers();
                EXPECT_EQ(result[0], result[1]) << progressive << " " << set << " " << adaptive;
                freeAdaptSerial();
            }
}
