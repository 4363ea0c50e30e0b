// The cinema 5-to-4 conversion: synthetic pulldown groups and a clip
// telecined by ffmpeg from real footage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/cinema.h"
#include "frame/diskinput.h"
#include "input_harness.h"
#include "support/testutil.h"

namespace {

constexpr int kW = 32, kH = 16;

// Film picture k: a horizontal ramp moved by k, the same on every line, so a
// progressive picture has no comb at all.
uint8_t film(int k, int x) { return static_cast<uint8_t>(128 + 90 * std::sin(0.4 * x + 1.3 * k)); }

struct Picture {
    std::vector<uint8_t> y, u, v;
    Image iy, iu, iv;
    // Even lines from film picture top, odd lines from bottom.
    Picture(int top, int bottom) : y(kW * kH), u(kW / 2 * kH), v(kW / 2 * kH) {
        for (int r = 0; r < kH; ++r) {
            const int k = r % 2 == 0 ? top : bottom;
            for (int x = 0; x < kW; ++x) y[r * kW + x] = film(k, x);
            for (int x = 0; x < kW / 2; ++x) {
                u[r * kW / 2 + x] = static_cast<uint8_t>(10 + k);
                v[r * kW / 2 + x] = static_cast<uint8_t>(100 + k);
            }
        }
        iy = Image{1, kW, kH, y.data()};
        iu = Image{1, kW / 2, kH, u.data()};
        iv = Image{1, kW / 2, kH, v.data()};
    }
    bool isFilm(int k) const { return *this == Picture(k, k); }
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

struct Group {
    std::vector<Picture> pictures;
    std::vector<Image*> y, u, v;
    explicit Group(const std::vector<std::pair<int, int>>& fields) {
        for (auto [t, b] : fields) pictures.emplace_back(t, b);
        for (Picture& p : pictures) {
            y.push_back(&p.iy);
            u.push_back(&p.iu);
            v.push_back(&p.iv);
        }
    }
    int n() const { return static_cast<int>(pictures.size()); }
};

}  // namespace

TEST(CinemaConversion, CombedPairIsRebuiltAndItsFirstPictureDropped) {
    // Pictures 2 and 3 are combed; 3's top field with 2's bottom field is
    // film picture 2.
    Group g({{0, 0}, {1, 1}, {1, 2}, {2, 3}, {3, 3}});
    CinemaConvState st;
    resetCinemaConv(&st);
    int selected[5], count = 0, classes[6];
    ASSERT_EQ(Conv5to4(&st, g.y.data(), g.u.data(), g.v.data(), g.n(), selected, &count, classes), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<int>(selected, selected + 4), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(classes[2], kCinemaDropped);
    EXPECT_EQ(classes[3], kCinemaRepaired);
    EXPECT_TRUE(g.pictures[3].isFilm(2));
    EXPECT_TRUE(g.pictures[0].isFilm(0));
    EXPECT_TRUE(g.pictures[4].isFilm(3));
    EXPECT_EQ(st.droppedPosition, 2);
    EXPECT_EQ(st.repairedPosition, 3);
}

TEST(CinemaConversion, LearntPhaseServesAGroupWithoutVisibleComb) {
    CinemaConvState st;
    resetCinemaConv(&st);
    int selected[5], count = 0;
    Group first({{0, 0}, {1, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 4}});
    ASSERT_EQ(Conv5to4(&st, first.y.data(), first.u.data(), first.v.data(), 6, selected, &count, nullptr), 0);
    EXPECT_EQ(count, 4);
    // A still scene: every picture is the same, nothing shows the pulldown;
    // the phase of the last group decides.
    Group still({{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}});
    int classes[6];
    ASSERT_EQ(Conv5to4(&st, still.y.data(), still.u.data(), still.v.data(), 6, selected, &count, classes), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::vector<int>(selected, selected + 4), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(classes[2], kCinemaDropped);
}

TEST(CinemaConversion, ShortGroupsAndHeavyCombing) {
    CinemaConvState st;
    resetCinemaConv(&st);
    int selected[5], count = 0, classes[6];
    // Two pictures are handed out unchanged.
    Group two({{0, 1}, {1, 2}});
    ASSERT_EQ(Conv5to4(&st, two.y.data(), two.u.data(), two.v.data(), 2, selected, &count, nullptr), 0);
    EXPECT_EQ(count, 2);
    // Three pictures give two; nothing learnt yet: the most combed is dropped.
    Group three({{0, 0}, {0, 1}, {1, 1}});
    ASSERT_EQ(Conv5to4(&st, three.y.data(), three.u.data(), three.v.data(), 3, selected, &count, classes), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(classes[1], kCinemaDropped);
    // A combed picture that no pair rebuilds and that is not the one
    // dropped keeps only its top field, doubled.
    Group combed({{0, 0}, {0, 2}, {3, 4}, {5, 5}, {6, 6}});
    resetCinemaConv(&st);
    ASSERT_EQ(Conv5to4(&st, combed.y.data(), combed.u.data(), combed.v.data(), 5, selected, &count, classes), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<int>(selected, selected + 4), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(classes[1], kCinemaDropped);
    EXPECT_EQ(classes[2], kCinemaHeavilyCombed);
    EXPECT_TRUE(combed.pictures[2].isFilm(3));
    // A missing image is refused.
    std::vector<Image*> y = combed.y;
    y[3] = nullptr;
    StdoutCapture cap;
    EXPECT_EQ(Conv5to4(&st, y.data(), combed.u.data(), combed.v.data(), 5, selected, &count, nullptr), -11);
    EXPECT_EQ(cap.text(), "ERROR in Conv5to4: Invalid input image.\n");
}

TEST(CinemaConversion, RefusesWithoutSetUp) {
    std::vector<uint8_t> buf(16);
    Image y{1, 4, 4, buf.data()};
    StdoutCapture cap;
    EXPECT_EQ(diskCinema(&y, &y, nullptr), -11);
    EXPECT_EQ(diskCinema(&y, &y, &y), -11);
    EXPECT_EQ(cap.text(),
              "ERROR in diskCinema: Invalid parameter.\n"
              "ERROR in diskCinema: Cannot run without initiaslization.\n");
}

namespace {

struct TelecineClip {
    kvtest::TempDir dir;
    static constexpr int W = 320, H = 240;
    std::vector<std::vector<uint8_t>> filmY;
    std::string pattern;
    // The footage taken as 24 pictures per second, then telecined to 30.
    explicit TelecineClip(int telecined) : pattern(dir.file("tc%03d.ppm")) {
        const std::string clip = kvtest::mediaPath("tree.avi");
        std::string out;
        EXPECT_EQ(kvtest::runCommand("ffmpeg -v error -y -r 24000/1001 -i '" + clip +
                                         "' -vf format=rgb24,telecine -frames:v " + std::to_string(telecined) +
                                         " -start_number 0 -f image2 '" + pattern + "'",
                                     &out),
                  0)
            << out;
        const auto film = inputtest::decodeRgbFrames(clip, "format=rgb24", telecined * 4 / 5 + 2, W, H, "-r 24000/1001");
        EXPECT_GE(film.size(), static_cast<size_t>(telecined * 4 / 5));
        for (const auto& f : film) filmY.push_back(inputtest::convertRgbPicture(f, W, H).y);
    }
    EngineConfig config(int files) const {
        EngineConfig c = inputtest::smallConfig(W, H);
        c.interface_module = 1;
        c.grab_mode = 5;
        c.input_file_number = files;
        std::strcpy(c.video_input_file, pattern.c_str());
        return c;
    }
    // The film picture nearest to a page and its PSNR.
    int nearest(const std::vector<uint8_t>& y, double* best) const {
        *best = 0.0;
        int index = -1;
        for (size_t k = 0; k < filmY.size(); ++k) {
            const double p = inputtest::psnr(y, filmY[k]);
            if (p > *best) {
                *best = p;
                index = static_cast<int>(k);
            }
        }
        return index;
    }
};

TimecodeEvent event(int frame, int type) {
    TimecodeEvent e{};
    e.frame = frame;
    e.type = type;
    return e;
}

}  // namespace

TEST(CinemaThreaded, TelecinedFootageComesBackAsItsFilmPictures) {
    const int telecined = 60;  // 48 film pictures
    TelecineClip clip(telecined);
    inputtest::InputHarness h(clip.config(telecined), telecined);
    ASSERT_EQ(getFciCount(), telecined * 4 / 5);
    h.start(diskInit, diskExec, diskCleanup);
    for (int i = 0; i < telecined * 4 / 5; ++i) {
        inputtest::Page page;
        ASSERT_TRUE(h.readPage(&page)) << i;
        ASSERT_EQ(page.header.y_width, TelecineClip::W);
        double best = 0.0;
        const int k = clip.nearest(page.y, &best);
        // Every film picture comes back once, in order, none a mix of two.
        EXPECT_EQ(k, i);
        EXPECT_GE(best, 35.0) << "picture " << i << " matches film picture " << k;
    }
    EXPECT_EQ(h.result(), 1);
}

TEST(CinemaThreaded, EverySequenceFillsItsShareOfThePlan) {
    // A short first sequence whose share of the plan (4 of 4 input
    // pictures at its frame numbers) exceeds what the conversion gives (3):
    // the last picture is handed out again; the second sequence continues
    // with the next input picture.
    TelecineClip clip(40);
    const std::vector<TimecodeEvent> events = {event(3, VELA_EVENT_START), event(7, VELA_EVENT_END),
                                               event(10, VELA_EVENT_START), event(40, VELA_EVENT_END)};
    inputtest::InputHarness h(clip.config(40), 0, events);
    ASSERT_EQ(getFciCount(), 4 + 24);
    h.start(diskInit, diskExec, diskCleanup);
    int previous = -1;
    for (int i = 0; i < getFciCount(); ++i) {
        inputtest::Page page;
        ASSERT_TRUE(h.readPage(&page)) << i;
        double best = 0.0;
        const int k = clip.nearest(page.y, &best);
        EXPECT_GE(best, 35.0) << "picture " << i;
        EXPECT_GE(k, previous) << "picture " << i;
        previous = k;
    }
    EXPECT_EQ(h.result(), 1);
    EXPECT_EQ(previous, 26);  // 34 input pictures carry 27 film pictures
}
