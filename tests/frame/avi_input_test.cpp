// The AVI input: RIFF walk, format checks, frame order and looping, dummy-B
// frames, and the files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi_fixture.h"
#include "capture.h"
#include "frame/aviinput.h"
#include "frame/config.h"
#include "frame/diskinput.h"
#include "frame/file.h"
#include "frame/timecode.h"
#include "input_harness.h"
#include "support/testutil.h"

namespace {

using avitest::AviFixture;

EngineConfig aviConfig(const std::string& file, int downsampling = 1) {
    EngineConfig c = inputtest::smallConfig(32 / downsampling, 16 / downsampling);
    c.interface_module = 6;
    c.downsampling = downsampling;
    std::strcpy(c.video_input_file, file.c_str());
    return c;
}

// The planes of test frame k as the input converts them.
inputtest::Planes framePlanes(int k) { return inputtest::convertRgbPicture(avitest::testFrame(k, 32, 16), 32, 16); }

// The search over a fixture: its result and what it reported.
struct Search {
    int rc;
    std::string log;
};
Search search(const std::string& path) {
    StdoutCapture cap;
    const int file = openFile(path.c_str(), kFileRead);
    Search s{searchFirstAviFrame(file), ""};
    closeFile(file);
    closeAviInput();
    s.log = cap.text();
    return s;
}

}  // namespace

TEST(AviInputThreaded, FramesComeInOrderAndTheFileLoops) {
    kvtest::TempDir dir;
    const struct {
        int bits;
        bool audio;
        int downsampling;
    } cases[] = {{24, false, 1}, {32, true, 1}, {24, true, 2}};
    for (const auto& k : cases) {
        AviFixture f;
        f.bits = k.bits;
        f.audio = k.audio;
        const std::string path = dir.file("clip.avi");
        kvtest::writeWholeFile(path, f.build());
        EngineConfig c = aviConfig(path, k.downsampling);
        if (k.audio) std::strcpy(c.system_output_file, "out.mpg");
        inputtest::InputHarness h(c, 25);
        h.start(inputAviInit, inputAviExec, inputAviCleanup);
        for (int n = 0; n < 25; ++n) {
            inputtest::Page page;
            ASSERT_TRUE(h.readPage(&page)) << n;
            ASSERT_EQ(page.header.y_width, 32);
            ASSERT_EQ(page.header.y_height, 16);
            ASSERT_EQ(page.header.chroma_width, 16);
            const inputtest::Planes want = framePlanes(n % 10);
            EXPECT_EQ(page.y, want.y) << k.bits << " picture " << n;
            EXPECT_EQ(page.u, want.u) << k.bits << " picture " << n;
            EXPECT_EQ(page.v, want.v) << k.bits << " picture " << n;
            if (k.audio) {
                // This input has no sound: empty PCM pages.
                std::string samples = "x";
                ASSERT_TRUE(h.readPcmPage(&samples));
                EXPECT_EQ(samples, "");
            }
        }
        EXPECT_EQ(h.result(), 1);
    }
}

TEST(AviInputThreaded, DownsampledRunsGetPagesOfTheInputSize) {
    kvtest::TempDir dir;
    AviFixture f;
    f.width = 16;
    f.height = 8;
    const std::string path = dir.file("small.avi");
    kvtest::writeWholeFile(path, f.build());
    // Coding 16 x 16 from input pages of 32 x 32: the 16 x 8 frame sits in
    // the middle of the page.
    EngineConfig c = inputtest::smallConfig(16, 16);
    c.interface_module = 6;
    c.downsampling = 2;
    std::strcpy(c.video_input_file, path.c_str());
    inputtest::InputHarness h(c, 4);
    h.start(inputAviInit, inputAviExec, inputAviCleanup);
    const inputtest::Planes want = inputtest::convertRgbPicture(avitest::testFrame(1, 16, 8), 16, 8);
    inputtest::Page page;
    ASSERT_TRUE(h.readPage(&page));
    ASSERT_TRUE(h.readPage(&page));
    ASSERT_EQ(page.header.y_width, 32);
    ASSERT_EQ(page.header.y_height, 32);
    for (int r = 0; r < 32; ++r) {
        for (int x = 0; x < 32; ++x) {
            const bool inside = r >= 12 && r < 20 && x >= 8 && x < 24;
            EXPECT_EQ(page.y[r * 32 + x], inside ? want.y[(r - 12) * 16 + x - 8] : 16) << r << " " << x;
        }
    }
    ASSERT_TRUE(h.readPage(&page));
    ASSERT_TRUE(h.readPage(&page));
    EXPECT_EQ(h.result(), 1);
}

TEST(AviInputThreaded, DummyBTakesTheFramesOfTheReferencePictures) {
    kvtest::TempDir dir;
    AviFixture f;
    const std::string path = dir.file("clip.avi");
    kvtest::writeWholeFile(path, f.build());
    EngineConfig c = aviConfig(path);
    c.low_quality = VELA_LQ_DUMMY_B;
    inputtest::InputHarness h(c, 24);
    h.start(inputAviInit, inputAviExec, inputAviCleanup);
    const FciRecord* fci = getFciList();
    int pages = 0;
    for (int i = 0; i < getFciCount(); ++i) {
        if (fciFlags(fci[i]) & kFciB) continue;
        inputtest::Page page;
        ASSERT_TRUE(h.readPage(&page));
        const int display = fciDisplayNumber(fci[i]);
        EXPECT_EQ(page.y, framePlanes(display % 10).y) << "record " << i << " display " << display;
        ++pages;
    }
    EXPECT_EQ(h.result(), 1);
    EXPECT_LT(pages, 24);
}

TEST(AviInput, HeaderFaultsAreReportedWithTheirTexts) {
    kvtest::TempDir dir;
    const std::string path = dir.file("bad.avi");
    struct Case {
        const char* what;
        void (*change)(AviFixture&);
        int rc;
        const char* log;
    };
    const Case cases[] = {
        {"good", [](AviFixture&) {}, 0, ""},
        {"not RIFF", [](AviFixture& f) { f.riff = "RIFX"; }, -3, "ERROR in searchFirstAviFrame: not a RIFF file.\n"},
        {"not AVI", [](AviFixture& f) { f.form = "WAVE"; }, -3, "ERROR in searchFirstAviFrame: not an AVI file.\n"},
        {"no avih", [](AviFixture& f) { f.firstInHdrl = "avix"; }, -3, "ERROR in readListChunk: missing header avih.\n"},
        {"no strh", [](AviFixture& f) { f.firstInStrl = "strx"; }, -11,
         "ERROR in readListChunk: missing \"strh\" in \"strl\" LIST.\n"},
        {"height", [](AviFixture& f) { f.formatHeight = 15; }, -11,
         "ERROR in getVideoStreamFormat: Unstable picture size.\n"},
        {"no frames", [](AviFixture& f) { f.frames = false; }, -3,
         "ERROR in searchFirstAviFrame: AVI file does not contain any \"00db\" or \"00wb\" chunks.\n"},
        {"zero count", [](AviFixture& f) { f.headerFrames = 0; }, -3,
         "ERROR in getAviHeader: Invalid total frame count 0 in header avih.\n"},
        {"stray chunk", [](AviFixture& f) { f.beforeMovi = avitest::chunk("abcd", "xy"); }, -3,
         "ERROR in searchFirstAviFrame: invalid LIST id.\n"},
        {"16 bits", [](AviFixture& f) { f.bits = 16; }, -3,
         "ERROR in getVideoStreamFormat: Unsupported video format (compression 0, 16 bits per pixel): uncompressed 24 "
         "or 32 bits only.\n"},
        {"compressed", [](AviFixture& f) { f.compression = 0x47504a4d; }, -3,
         "ERROR in getVideoStreamFormat: Unsupported video format (compression 1196444237, 24 bits per pixel): "
         "uncompressed 24 or 32 bits only.\n"},
        {"odd width", [](AviFixture& f) { f.width = 15; }, -3,
         "ERROR in getVideoStreamFormat: Invalid picture size 15 x 16 (an even width and a height of 1 to "
         "16384).\n"},
    };
    for (const Case& k : cases) {
        AviFixture f;
        k.change(f);
        kvtest::writeWholeFile(path, f.build());
        const Search s = search(path);
        EXPECT_EQ(s.rc, k.rc) << k.what;
        EXPECT_EQ(s.log, k.log) << k.what;
    }
    // Sizes whose image bytes pass 2^63: refused by their range, never
    // multiplied out first.
    struct Sizes {
        uint32_t width, height;
        const char* log;
    };
    const Sizes sizes[] = {
        {0x7ffffffe, 0x80000000,
         "ERROR in getVideoStreamFormat: Invalid picture size 2147483646 x 2147483648 (an even width and a height of 1 "
         "to 16384).\n"},
    };
    for (const Sizes& z : sizes) {
        kvtest::writeWholeFile(path, avitest::withHeaderSizes(AviFixture{}.build(), z.width, z.height));
        const Search s = search(path);
        EXPECT_EQ(s.rc, -3) << z.width;
        EXPECT_EQ(s.log, z.log) << z.width;
    }
    // Lists inside lists without end: a bounded depth, not the whole stack.
    kvtest::writeWholeFile(path, avitest::nestedHeaderLists(100000));
    const Search nested = search(path);
    EXPECT_EQ(nested.rc, -3);
    EXPECT_EQ(nested.log, "ERROR in readListChunk: LIST chunks nested deeper than 8 levels.\n");
    // Cut anywhere in the headers: refused, never read past the data.
    const std::string whole = AviFixture{}.build();
    const size_t movi = whole.find("movi");
    for (size_t cut = 0; cut < movi + 8; cut += 7) {
        kvtest::writeWholeFile(path, whole.substr(0, cut));
        const Search s = search(path);
        EXPECT_LT(s.rc, 0) << cut;
        EXPECT_NE(s.log.find("ERROR in "), std::string::npos) << cut;
    }
    StdoutCapture cap;
    liveConfig()->video_input_file[0] = '\0';
    std::strcpy(liveConfig()->video_input_file, dir.file("missing.avi").c_str());
    EXPECT_EQ(inputAviInit(nullptr), -3);
    EXPECT_EQ(cap.text(), "ERROR in inputAviOpen: Could not open input AVI file \"" + dir.file("missing.avi") + "\".\n");
}

TEST(AviInputThreaded, OversizeChunksAndTruncatedFilesEndTheInput) {
    kvtest::TempDir dir;
    const std::string path = dir.file("bad.avi");
    AviFixture oversize;
    oversize.oversizeFrame = 3;
    const std::string whole = AviFixture{}.build();
    const size_t frameChunk = 8 + 32 * 16 * 3;
    const size_t firstFrame = whole.find("00db");
    const struct {
        std::string data;
        int goodPages;
        std::string log;
    } cases[] = {
        {oversize.build(), 3, "ERROR in readAviVideo: Video chunk of 1540 bytes does not hold one frame of 1536 bytes.\n"},
        // Cut inside frame 6's data, then inside frame 6's header.
        {whole.substr(0, firstFrame + 6 * frameChunk + 100), 6, "ERROR in readAviVideo: read (video chunk) failed.\n"},
        {whole.substr(0, firstFrame + 6 * frameChunk + 5), 6,
         "ERROR in inputAviExec: unexpected EOF while reading header.\n"},
    };
    for (const auto& k : cases) {
        kvtest::writeWholeFile(path, k.data);
        StdoutCapture cap;
        {
            inputtest::InputHarness h(aviConfig(path), 12);
            h.start(inputAviInit, inputAviExec, inputAviCleanup);
            for (int n = 0; n < k.goodPages; ++n) {
                inputtest::Page page;
                ASSERT_TRUE(h.readPage(&page));
                EXPECT_EQ(page.y, framePlanes(n).y) << n;
            }
            EXPECT_EQ(h.result(), -3);
        }
        EXPECT_EQ(cap.text(), k.log);
    }
    // A cinema run is refused by this input.
    AviFixture f;
    kvtest::writeWholeFile(path, f.build());
    EngineConfig c = aviConfig(path);
    c.grab_mode = 5;
    StdoutCapture cap;
    {
        inputtest::InputHarness h(c, 10);
        h.start(inputAviInit, inputAviExec, inputAviCleanup);
        EXPECT_EQ(h.result(), -2);
    }
    EXPECT_EQ(cap.text(), "ERROR in inputAviExec: This module does not support cinema conversion.\n");
}

TEST(AviInput, FileWrittenByFfmpegReads) {
    // ffmpeg stores uncompressed frames top-down in "00dc" chunks, with
    // "vprp" and "JUNK" chunks in the stream list, and writes an empty chunk
    // for each picture that repeats the one before it (here: the 15 Hz clip
    // on a 25 Hz grid).
    kvtest::TempDir dir;
    const std::string path = dir.file("ff.avi");
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + kvtest::mediaPath("tree.avi") +
                                     "' -vf scale=32:16 -frames:v 4 -c:v rawvideo -pix_fmt bgr24 '" + path + "'",
                                 &out),
              0)
        << out;
    // The four pictures as ffmpeg reads them back.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt "
                                     "rgb24 '" + dir.file("ff.rgb") + "'",
                                 &out),
              0)
        << out;
    const std::string rgb = kvtest::readWholeFile(dir.file("ff.rgb"));
    ASSERT_EQ(rgb.size(), 4u * 32 * 16 * 3);
    std::vector<inputtest::Planes> pictures;
    for (size_t k = 0; k < 4; ++k) {
        const std::vector<uint8_t> frame(rgb.begin() + static_cast<std::ptrdiff_t>(k * 1536),
                                         rgb.begin() + static_cast<std::ptrdiff_t>((k + 1) * 1536));
        pictures.push_back(inputtest::convertRgbPicture(frame, 32, 16));
    }
    EngineConfig saved = *liveConfig();
    *liveConfig() = aviConfig(path);
    const int file = openFile(path.c_str(), kFileRead);
    ASSERT_EQ(searchFirstAviFrame(file), 0);
    ASSERT_EQ(indexAviFrames(file), 0);
    const int frames = getAviFramesFound();
    EXPECT_EQ(getAviLoopPeriod(), frames);
    EXPECT_GT(frames, 4);
    std::vector<uint8_t> y(32 * 16), u(16 * 16), v(16 * 16);
    Image py{1, 32, 16, y.data()}, pu{1, 16, 16, u.data()}, pv{1, 16, 16, v.data()};
    // Each frame is one of the four pictures, in their order, each at least once.
    size_t next = 0;
    for (int k = 0; k < frames; ++k) {
        ASSERT_EQ(readAviPicture(file, k, &py, &pu, &pv), 0);
        if (next < pictures.size() && y == pictures[next].y) {
            EXPECT_EQ(u, pictures[next].u);
            ++next;
        } else {
            ASSERT_GT(next, 0u);
            EXPECT_EQ(y, pictures[next - 1].y) << k;
        }
    }
    EXPECT_EQ(next, pictures.size());
    closeFile(file);
    closeAviInput();
    *liveConfig() = saved;
}

TEST(AviInput, DamagedFilesAreReadSafely) {
    // Bytes of the headers and chunk sizes changed at random: every file is
    // either read or refused with a report, never read out of bounds.
    kvtest::TempDir dir;
    const std::string path = dir.file("damaged.avi");
    AviFixture f;
    f.audio = true;
    const std::string whole = f.build();
    const size_t firstFrame = whole.find("00db");
    EngineConfig saved = *liveConfig();
    *liveConfig() = aviConfig(path);
    std::vector<uint8_t> y(32 * 16), u(16 * 16), v(16 * 16);
    Image py{1, 32, 16, y.data()}, pu{1, 16, 16, u.data()}, pv{1, 16, 16, v.data()};
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        std::string data = whole;
        const int changes = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < changes; ++i) {
            const size_t at = next() % (firstFrame + 2 * 1544);
            data[at] = static_cast<char>(next() & 0xff);
        }
        kvtest::writeWholeFile(path, data);
        StdoutCapture cap;
        const int file = openFile(path.c_str(), kFileRead);
        int rc = searchFirstAviFrame(file);
        if (rc == 0) rc = indexAviFrames(file);
        for (int k = 0; rc == 0 && k < getAviLoopPeriod() && k < 12; ++k) rc = readAviPicture(file, k, &py, &pu, &pv);
        closeFile(file);
        closeAviInput();
        const std::string log = cap.text();
        if (rc != 0) {
            EXPECT_EQ(log.rfind("ERROR in ", 0), 0u) << round << ": " << log;
        }
    }
    *liveConfig() = saved;
}
