// Temporal noise reduction: the blend rule's examples, reset at a cut, and
// the noise of a static real picture with added noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "analysis/noise.h"
#include "analysis_util.h"
#include "platform/workers.h"

using namespace atest;

namespace {

// TearDown also runs when an ASSERT leaves a test early, so the filter's state does not reach the
// next test.
struct NoiseTest : testing::Test {
    void TearDown() override { freeNoiseReduction(); }
};
using NoiseThreaded = NoiseTest;

// One 4:2:0 picture: both chroma planes have half the luma size each way, and all three start at
// the same value. The reduce method filters them in place.
struct Planes {
    ImagePtr y, u, v;
    Planes(int w, int h, uint8_t value) : y(plane(w, h, value)), u(plane(w / 2, h / 2, value)), v(plane(w / 2, h / 2, value)) {}
    void reduce(int level, int reset) { noiseReducePicture(y.get(), u.get(), v.get(), level, reset); }
};

}  // namespace

TEST_F(NoiseTest, IdenticalPicturesPassUnchanged) {
    configure(64, 64);
    ASSERT_EQ(initNoiseReduction(), 0);
    ImagePtr pic = plane(64, 64);
    std::mt19937 rng(1);
    for (int i = 0; i < 64 * 64; ++i) imageBytes(pic.get())[i] = static_cast<uint8_t>(rng());
    // Round 0 resets the history and round 1 blends with what round 0 stored. With equal pictures
    // the difference is 0, so the rule gives (16 * c + 8) >> 4 = c whatever the weight.
    for (int level = 1; level <= 4; ++level)
        for (int round = 0; round < 2; ++round) {
            Planes p(64, 64, 0);
            std::memcpy(p.y->data, pic->data, 64 * 64);
            p.reduce(level, round == 0);
            EXPECT_EQ(bytesOf(p.y.get()), bytesOf(pic.get())) << level;
        }
}

// A sample 64 above an equal neighbourhood: class 7.
TEST_F(NoiseTest, LargeDifferencePassesExceptAtLevel4) {
    configure(64, 64);
    ASSERT_EQ(initNoiseReduction(), 0);
    for (int level = 1; level <= 4; ++level) {
        Planes first(64, 64, 100);
        // The reset makes this flat picture the history that the second one is compared with.
        first.reduce(level, 1);
        Planes second(64, 64, 100);
        px(second.y.get(), 30, 10) = 164;
        second.reduce(level, 0);
        // The class is (6 * 64 + 8) >> 4 = 24, limited to 7. Levels 1 to 3 give that class weight
        // 0 and the sample passes; level 4 gives it 3, so the result is (300 + 2132 + 8) >> 4 =
        // 152.
        const int expect = level < 4 ? 164 : (3 * 100 + 13 * 164 + 8) >> 4;
        EXPECT_EQ(px(second.y.get(), 30, 10), expect) << level;
    }
}

// An isolated difference of 16: classes 6, 4 and 1 at distances 0, 1, 2.
TEST_F(NoiseTest, IsolatedDifferenceClasses) {
    configure(64, 64);
    ASSERT_EQ(initNoiseReduction(), 0);
    // Around the changed sample the sums are 6 * 16 = 96, 4 * 16 = 64 and 16. Adding 8 and
    // shifting by 4 turns them into classes 6, 4 and 1.
    const int level = 2;  // weights 12 10 8 6 4 2 0 0
    Planes first(64, 64, 100);
    first.reduce(level, 1);
    Planes second(64, 64, 100);
    px(second.y.get(), 20, 5) = 116;
    second.reduce(level, 0);
    EXPECT_EQ(px(second.y.get(), 20, 5), (0 * 100 + 16 * 116 + 8) >> 4);  // class 6: weight 0
    // Neighbours have d = 0: the previous and current agree, whatever the weight.
    EXPECT_EQ(px(second.y.get(), 19, 5), 100);
    // The class of a difference of 17 beside differences of 1, read back
    // through weights equal to the class: 6 * 17 + 4 * 2 + 2 = 112, class 7.
    const uint8_t weights[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t current[9], previous[9];
    // The difference row needs two entries more on each side than the nine samples, because the
    // class looks two samples to the left and right.
    int16_t diff[13];
    for (int i = 0; i < 9; ++i) {
        current[i] = 100;
        previous[i] = 99;
    }
    current[4] = 116;
    // The filter writes its result over previous, so the checks below read the output there.
    noiseFilterRows(current, previous, diff, weights, 9, 1);
    // Class 7 gives (-119 + 1856 + 8) >> 4 = 109 and class 6 would give 110. The neighbours'
    // differences of 1 make up the gap: the centre alone sums to 102, which is class 6.
    EXPECT_EQ(previous[4], ((99 - 116) * 7 + 16 * 116 + 8) >> 4);
    EXPECT_NE(previous[4], ((99 - 116) * 6 + 16 * 116 + 8) >> 4);
}

TEST_F(NoiseTest, ResetBlendsThePictureWithItself) {
    configure(64, 64);
    ASSERT_EQ(initNoiseReduction(), 0);
    Planes dark(64, 64, 20);
    dark.reduce(3, 1);
    Planes bright(64, 64, 23);  // small difference: heavily blended without a reset
    // Every difference is 3, so away from the edges the sum is 18 + 24 + 6 = 48 and the class 3.
    // The result is (376 - 3 * k) >> 4, which falls below 23 from a weight k of 3 upwards.
    bright.reduce(3, 0);
    EXPECT_LT(px(bright.y.get(), 5, 5), 23);
    Planes cut(64, 64, 23);
    // The history now holds values below 23, so an exact 23 in the output shows that the reset
    // kept them out of the blend.
    cut.reduce(3, 1);
    EXPECT_EQ(bytesOf(cut.y.get()), std::vector<uint8_t>(64 * 64, 23));
    EXPECT_EQ(bytesOf(cut.u.get()), std::vector<uint8_t>(32 * 32, 23));
}

// A still real picture with fresh noise on every frame: the filtered frames
// come closer to the clean picture than the noisy ones.
TEST_F(NoiseTest, ReducesTheNoiseOfAStaticRealPicture) {
    const int w = 352, h = 288;
    configure(w, h);
    ASSERT_EQ(initNoiseReduction(), 0);
    std::vector<ImagePtr> frames = decodeGray("vtest.avi", 40, 1, w, h);
    ASSERT_EQ(frames.size(), 1u);
    const Image* clean = frames[0].get();
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 2.0);
    // Each level starts its own sequence with a reset on frame 0, but the random generator runs
    // on, so the levels see different noise.
    for (int level = 1; level <= 4; ++level) {
        double noisyError = 0, filteredError = 0;
        for (int f = 0; f < 8; ++f) {
            Planes p(w, h, 128);
            for (int i = 0; i < w * h; ++i) {
                const int v = imageBytes(clean)[i] + static_cast<int>(std::lround(noise(rng)));
                // Clamping comes before the cast, because a noisy value of -1 would otherwise wrap
                // to 255 and count as a huge error.
                imageBytes(p.y.get())[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
            double e0 = 0;
            for (int i = 0; i < w * h; ++i) {
                const double d = imageBytes(p.y.get())[i] - imageBytes(clean)[i];
                e0 += d * d;
            }
            // The call overwrites p.y, so the error of the noisy picture had to be summed before
            // it.
            p.reduce(level, f == 0);
            double e1 = 0;
            for (int i = 0; i < w * h; ++i) {
                const double d = imageBytes(p.y.get())[i] - imageBytes(clean)[i];
                e1 += d * d;
            }
            // The first four frames only let the history settle and are left out of both sums.
            if (f >= 4) {
                noisyError += e0;
                filteredError += e1;
            }
        }
        // The sums are of squared errors, so a factor of 0.75 asks for an error amplitude of about
        // 0.87 times the noisy one or less.
        EXPECT_LT(filteredError, 0.75 * noisyError) << "level " << level;
    }
}

// The row filter against its defining formula on random rows of several
// widths, every level's weights and differences up to 255.
TEST(NoiseRows, RandomRowsFollowTheBlendRule) {
    std::mt19937 rng(17);
    // With weights equal to the class, a wrong class shows in the output even where a level's
    // table gives neighbouring classes the same weight.
    const uint8_t ramp[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // At widths 1 and 2 the five-sample window hangs over both ends of the row at once.
    for (int width : {1, 2, 7, 33, 720})
        for (int level = 0; level <= 4; ++level) {
            const uint8_t* weights = level == 0 ? ramp : noiseWeights(level);
            const int height = 3;
            std::vector<uint8_t> cur(static_cast<size_t>(width) * height), prev(cur.size());
            for (size_t i = 0; i < cur.size(); ++i) {
                // About a quarter of the samples are 0 or 255, to reach the largest differences.
                cur[i] = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() & 1) * 255 : rng() & 255);
                // About a third of the previous samples lie within 2 of the current one, which
                // exercises the low classes. The cast wraps, so 255 + 2 becomes 1 and gives a
                // difference of 254 instead.
                prev[i] = static_cast<uint8_t>(rng() % 3 == 0 ? cur[i] + (rng() % 5) - 2 : rng() & 255);
            }
            // The expected rows are built in a copy, since each class needs the original
            // differences of its neighbours and prev must stay untouched until the filter runs.
            std::vector<uint8_t> want = prev;
            for (int y = 0; y < height; ++y) {
                auto d = [&](int x) {
                    // Samples outside the row count as no difference, and a row never looks into
                    // the one above or below.
                    if (x < 0 || x >= width) return 0;
                    const size_t i = static_cast<size_t>(y) * width + x;
                    return std::abs(prev[i] - cur[i]);
                };
                for (int x = 0; x < width; ++x) {
                    const int a = 6 * d(x) + 4 * (d(x - 1) + d(x + 1)) + d(x - 2) + d(x + 2);
                    const int k = weights[std::min(7, (a + 8) >> 4)];
                    const size_t i = static_cast<size_t>(y) * width + x;
                    want[i] = static_cast<uint8_t>(((prev[i] - cur[i]) * k + 16 * cur[i] + 8) >> 4);
                }
            }
            // The row buffer starts with 77 everywhere. A filter that took its margins as already
            // zero would get wrong classes at the row ends.
            std::vector<int16_t> diff(static_cast<size_t>(width) + 4, 77);
            noiseFilterRows(cur.data(), prev.data(), diff.data(), weights, width, height);
            EXPECT_EQ(prev, want) << width << " " << level;
        }
}

// The planes filter in bands on the helper threads: a sequence of real
// pictures gives the same bytes with helpers and without.
TEST_F(NoiseThreaded, HelpersGiveTheSingleThreadedBytes) {
    const int w = 720, h = 576;
    std::vector<ImagePtr> frames = decodeGray("vtest.avi", 50, 3, w, h);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<uint8_t> result[2];
    // The passes run the same pictures, first without helpers and then with three. State is set up
    // and freed in each pass, so the second cannot inherit the first one's history.
    for (int pass = 0; pass < 2; ++pass) {
        vplat::setWorkerThreads(pass == 0 ? 0 : 3);
        configure(w, h);
        ASSERT_EQ(initNoiseReduction(), 0);
        for (int f = 0; f < 3; ++f) {
            Planes p(w, h, 0);
            std::memcpy(p.y->data, frames[f]->data, static_cast<size_t>(w) * h);
            // The chroma planes are filled from two opposite quarters of the grey frame, which
            // gives them real detail and makes them differ from each other.
            ImagePtr u = crop(frames[f].get(), 0, 0, w / 2, h / 2), v = crop(frames[f].get(), w / 2, h / 2, w / 2, h / 2);
            std::memcpy(p.u->data, u->data, static_cast<size_t>(w / 2) * (h / 2));
            std::memcpy(p.v->data, v->data, static_cast<size_t>(w / 2) * (h / 2));
            p.reduce(3, f == 0);
            for (const ImagePtr* im : {&p.y, &p.u, &p.v}) {
                const std::vector<uint8_t> b = bytesOf(im->get());
                // All three planes of all three frames are collected, so a difference that passes
                // through the history into a later frame is caught as well.
                result[pass].insert(result[pass].end(), b.begin(), b.end());
            }
        }
        freeNoiseReduction();
    }
    vplat::stopWorkers();
    EXPECT_EQ(result[0], result[1]);
}
