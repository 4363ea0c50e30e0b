// Picture files of the disk input: the name pattern, the engine's YUV format,
// binary PPM and fitting into the page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/config.h"
#include "frame/diskinput.h"
#include "input_harness.h"
#include "support/testutil.h"

namespace {

// Writes the value high byte first, whatever the byte order of the machine: 0x1234abcd becomes the
// bytes 12 34 ab cd.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// An engine YUV file: the header then the planes as given.
std::string yuvFile(const int32_t (&size)[6], const std::string& planes) {
    // The header is seven 32-bit words, 28 bytes in total: the magic number, then width and height
    // of Y, U and V in that order. The planes are appended unchecked, so a test can pair a header
    // with too few bytes.
    std::string s = be32(0x1234abcd);
    // The cast keeps the bit pattern, so a negative size such as -4 reaches the file as ff ff ff
    // fc.
    for (int32_t v : size) s += be32(static_cast<uint32_t>(v));
    return s + planes;
}

// A YUV file of w x h luma (value y), chroma w/2 x h (values u, v).
std::string flatYuv(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    // Chroma has half the width but the full height of luma. An 8 x 4 picture thus takes 28 + 32 +
    // 16 + 16 = 92 bytes.
    const int32_t size[6] = {w, h, w / 2, h, w / 2, h};
    return yuvFile(size, std::string(static_cast<size_t>(w) * h, static_cast<char>(y)) +
                             std::string(static_cast<size_t>(w / 2) * h, static_cast<char>(u)) +
                             std::string(static_cast<size_t>(w / 2) * h, static_cast<char>(v)));
}

// Result of one readYUV call. It owns the images and frees them when it goes out of scope, so it
// must not be copied: two copies would free the same images. rc has no value until readFile sets
// it.
struct Read {
    int rc;
    std::string log;
    Image* y = nullptr;
    Image* u = nullptr;
    Image* v = nullptr;
    ~Read() {
        sfreeimage(y);
        sfreeimage(u);
        sfreeimage(v);
    }
};

// The capture must exist before readYUV runs, or the error text would miss the log. Callers pass a
// fresh Read, whose pointers start as null, so an image left behind by a refused file would show.
void readFile(const std::string& name, Read* r) {
    StdoutCapture cap;
    r->rc = readYUV(name.c_str(), &r->y, &r->u, &r->v);
    r->log = cap.text();
}

// Copies width * height samples out of the image. The image must exist, which is why callers
// assert rc == 0 first.
std::vector<uint8_t> bytes(const Image* im) {
    const uint8_t* p = imageBytes(im);
    return {p, p + static_cast<size_t>(im->width) * im->height};
}

}  // namespace

// The accepted patterns hold one d, i, u, o, x or X conversion, with flags and a width if wanted;
// %% counts as plain text. Length modifiers, precision, a star, a positional argument and a
// four-digit width are refused, as are a second conversion and one that takes no integer.
TEST(DiskInputPattern, OneIntegerConversionAndPercentSigns) {
    const struct {
        const char* pattern;
        bool valid;
    } cases[] = {
        {"pic%03d.yuv", true},  {"%d", true},          {"a%%b%5i.ppm", true}, {"%-4x", true},
        {"% +07o", true},       {"%#X.ppm", true},     {"100%%/p%u", true},   {"pic.yuv", false},
        {"%%", false},          {"%d%d", false},       {"%s", false},         {"%n", false},
        {"%ld", false},         {"%.3d", false},       {"%*d", false},        {"%1000d", false},
        {"pic%", false},        {"%3$d", false},       {"%d%s", false},       {"%c", false},
        {"%f", false},          {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(picturePatternValid(k.pattern), k.valid) << k.pattern;
    // A null pattern must give false rather than be read.
    EXPECT_FALSE(picturePatternValid(nullptr));

    char name[VELA_NAME_SIZE];
    // Here %% gives one percent sign and %04d gives 0042, so both kinds of percent are handled in
    // one name.
    ASSERT_EQ(formatPictureName("dir/p%%%04d.ppm", 42, name, "test"), 0);
    EXPECT_STREQ(name, "dir/p%0042.ppm");
    // A name longer than the file-name field is refused, not cut.
    StdoutCapture cap;
    // 250 letters and a number padded to 20 digits make 270 characters, over the limit of 259. The
    // pattern itself is valid, so the length can be judged only once the number is filled in.
    EXPECT_EQ(formatPictureName((std::string(250, 'a') + "%020d").c_str(), 7, name, "test"), -3);
    EXPECT_EQ(cap.text(), "ERROR in test: Name of picture 7 does not fit 259 characters.\n");
}

// The same configuration is checked with three bad patterns and then a good one. As the last check
// passes, the pattern alone must have caused the refusals.
TEST(DiskInputPattern, ConfigCheckRefusesOtherConversions) {
    kvtest::TempDir dir;
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.interface_module = 1;
    c.input_file_number = 10;
    std::strcpy(c.video_output_file, dir.file("out.m1v").c_str());
    for (const char* pattern : {"pic%s.ppm", "pic%d_%d.ppm", "pic.ppm"}) {
        std::strcpy(c.video_input_file, pattern);
        // A new capture for each pattern, so that the text compared holds one message and not
        // those of earlier rounds.
        StdoutCapture cap;
        EXPECT_EQ(checkConfig(&c), -2) << pattern;
        EXPECT_EQ(cap.text(),
                  "ERROR in checkConfig: Parameter \"video_input_file\" must hold exactly one integer conversion "
                  "(for example %03d) and no other conversion.\n")
            << pattern;
    }
    std::strcpy(c.video_input_file, "pic%03d.ppm");
    StdoutCapture cap;
    EXPECT_EQ(checkConfig(&c), 0);
    EXPECT_EQ(cap.text(), "");
}

// The three sizes are unrelated on purpose (24, 6 and 10 samples): the reader must take each
// plane's size from the header and not derive chroma from luma.
TEST(DiskInputYuv, ReadsThePlanesOfItsHeader) {
    kvtest::TempDir dir;
    // Planes of different sizes, each with its own ramp.
    const int32_t size[6] = {6, 4, 3, 2, 2, 5};
    std::string planes;
    for (int i = 0; i < 24; ++i) planes += static_cast<char>(i);
    for (int i = 0; i < 6; ++i) planes += static_cast<char>(100 + i);
    for (int i = 0; i < 10; ++i) planes += static_cast<char>(200 + i);
    kvtest::writeWholeFile(dir.file("a.yuv"), yuvFile(size, planes) + "trailing bytes are not read");
    Read r;
    readFile(dir.file("a.yuv"), &r);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.y->width, 6);
    EXPECT_EQ(r.y->height, 4);
    EXPECT_EQ(r.u->width, 3);
    EXPECT_EQ(r.u->height, 2);
    EXPECT_EQ(r.v->width, 2);
    EXPECT_EQ(r.v->height, 5);
    // First or last samples of the planes are checked, so a start or length wrong by one byte
    // shows: Y ends at 23, U begins at 100 and V ends at 200 + 9.
    EXPECT_EQ(bytes(r.y)[23], 23);
    EXPECT_EQ(bytes(r.u)[0], 100);
    EXPECT_EQ(bytes(r.v)[9], 209);
}

TEST(DiskInputYuv, UntrustedHeadersAndShortFilesAreRefused) {
    kvtest::TempDir dir;
    const std::string file = dir.file("bad.yuv");
    // Kept as a printf format because the message repeats the sizes from the header. They print as
    // signed numbers: 0x80000000 appears as -2147483648.
    const std::string sizeText = "ERROR in readYUV: Invalid picture size (Y %d x %d, U %d x %d, V %d x %d) in input "
                                 "file \"" + file + "\".\n";
    auto sizeMessage = [&](const int32_t (&s)[6]) {
        char buf[600];
        std::snprintf(buf, sizeof buf, sizeText.c_str(), s[0], s[1], s[2], s[3], s[4], s[5]);
        return std::string(buf);
    };
    // Each row spoils one plane's size: zero, negative, just above the limit of 16384, or extreme.
    // The bad value moves between Y, U and V and between width and height, so a check left out for
    // one plane would show.
    const struct {
        int32_t size[6];
        size_t planeBytes;
    } sizes[] = {
        {{0, 4, 2, 4, 2, 4}, 64},
        {{8, -4, 4, 4, 4, 4}, 64},
        {{8, 4, 4, 0, 4, 4}, 64},
        {{16385, 16, 8, 16, 8, 16}, 64},
        {{65536, 65536, 2, 2, 2, 2}, 64},           // 2^32 samples: overflows 32 bits
        {{8, 4, 4, 4, 4, 0x7fffffff}, 64},
        {{8, 4, 4, 4, static_cast<int32_t>(0x80000000), 4}, 64},
    };
    for (const auto& k : sizes) {
        kvtest::writeWholeFile(file, yuvFile(k.size, std::string(k.planeBytes, 'x')));
        Read r;
        readFile(file, &r);
        // A bad size gives -3, a file that cannot be read gives -5. Several of these files are
        // also too short for their planes, so -3 shows that the sizes are judged before the data.
        EXPECT_EQ(r.rc, -3) << r.log;
        EXPECT_EQ(r.log, sizeMessage(k.size));
        EXPECT_EQ(r.y, nullptr);
    }

    // Planes that the file does not hold: nothing is allocated for them.
    const int32_t big[6] = {16384, 16384, 8192, 16384, 8192, 16384};
    // 16384 x 16384 is exactly at the limit, so the first file passes the size check and fails on
    // its Y data. The second is cut at 79 of 92 bytes: Y and U are whole and V has 3 of its 16
    // bytes. The third ends after the Y size, and the fourth is long enough for a header but has
    // the wrong magic number.
    const struct {
        std::string data;
        std::string message;
    } shorts[] = {
        {yuvFile(big, "only a few bytes"), "Could not read Y image from input file \"" + file + "\"."},
        {flatYuv(8, 4, 1, 2, 3).substr(0, 28 + 32 + 16 + 3), "Could not read V image from input file \"" + file + "\"."},
        {be32(0x1234abcd) + be32(8) + be32(4), "Could not read image dimensions from input file \"" + file + "\"."},
        {std::string(40, 'z'), "Invalid magic number."},
        {"", "Could not read image dimensions from input file \"" + file + "\"."},
    };
    for (const auto& k : shorts) {
        kvtest::writeWholeFile(file, k.data);
        Read r;
        readFile(file, &r);
        EXPECT_EQ(r.rc, -5);
        EXPECT_EQ(r.log, "ERROR in readYUV: " + k.message + "\n");
        // Matters most for the file cut inside V: Y and U were complete there, yet no partial
        // picture may reach the caller.
        EXPECT_EQ(r.y, nullptr);
        EXPECT_EQ(r.u, nullptr);
    }
    Read r;
    readFile(dir.file("missing.yuv"), &r);
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(r.log, "ERROR in readYUV: Could not open input file \"" + dir.file("missing.yuv") + "\".\n");
}

TEST(DiskInputPpm, FramesWrittenByFfmpegConvertAsPushedPictures) {
    kvtest::TempDir dir;
    // Footage whose every frame differs from the one before, so that a
    // picture taken from the wrong file shows.
    const std::string clip = kvtest::mediaPath("vtest.avi");
    const std::string filters = "scale=64:48";
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + clip + "' -vf " + filters +
                                     " -frames:v 3 -start_number 0 -f image2 '" + dir.file("p%02d.ppm") + "'",
                                 &out),
              0)
        << out;
    // The same clip and scale filter as for the files, but decoded without them. The comparison
    // below is exact, so both commands must keep the same filters.
    const auto rgb = inputtest::decodeRgbFrames(clip, filters, 3, 64, 48);
    ASSERT_EQ(rgb.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        char name[VELA_NAME_SIZE];
        // Numbering starts at 0 in the ffmpeg command, so file i holds frame i of the decoded
        // list.
        ASSERT_EQ(formatPictureName(dir.file("p%02d.ppm").c_str(), i, name, "test"), 0);
        Read r;
        readFile(name, &r);
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(r.y->width, 64);
        ASSERT_EQ(r.u->width, 32);
        ASSERT_EQ(r.v->height, 48);
        const inputtest::Planes want = inputtest::convertRgbPicture(rgb[static_cast<size_t>(i)], 64, 48);
        EXPECT_EQ(bytes(r.y), want.y) << i;
        EXPECT_EQ(bytes(r.u), want.u) << i;
        EXPECT_EQ(bytes(r.v), want.v) << i;
    }
}

TEST(DiskInputPpm, HeaderFaultsAreRefused) {
    kvtest::TempDir dir;
    const std::string file = dir.file("bad.ppm");
    // Exactly the 24 bytes of a 4 x 2 picture, so a refusal of a changed header is not caused by
    // missing data, except where a row means it to be.
    const std::string pixels(4 * 2 * 3, '\x7f');
    // Sizes that are odd in width, out of range, too large for 32 bits or followed by a third
    // number give -3, and the message quotes the text of the size line unchanged. One missing
    // byte, 23 of 24, already gives -5. So does 16384 x 16384, which is an allowed size but needs
    // 805306368 bytes.
    const struct {
        std::string data;
        int rc;
        std::string message;
    } cases[] = {
        {"P6\n5 2\n255\n" + pixels, -3,
         "Invalid picture size \"5 2\" in input file \"" + file + "\" (an even width and a height of 1 to 16384)."},
        {"P6\n0 2\n255\n" + pixels, -3,
         "Invalid picture size \"0 2\" in input file \"" + file + "\" (an even width and a height of 1 to 16384)."},
        {"P6\n4 -2\n255\n" + pixels, -3,
         "Invalid picture size \"4 -2\" in input file \"" + file + "\" (an even width and a height of 1 to 16384)."},
        {"P6\n4 99999999999\n255\n" + pixels, -3,
         "Invalid picture size \"4 99999999999\" in input file \"" + file +
             "\" (an even width and a height of 1 to 16384)."},
        {"P6\n4 2 7\n255\n" + pixels, -3,
         "Invalid picture size \"4 2 7\" in input file \"" + file + "\" (an even width and a height of 1 to 16384)."},
        {"P6\n4 2\n65535\n" + pixels, -3,
         "Invalid maximum value \"65535\" in input file \"" + file + "\" (1 to 255)."},
        {"P6\n4 2\n255\n" + pixels.substr(1), -5, "Could not read RGB image from input file \"" + file + "\"."},
        {"P6\n16384 16384\n255\n" + pixels, -5, "Could not read RGB image from input file \"" + file + "\"."},
        {"P6\n4 2\n", -5, "Could not read image dimensions from input file \"" + file + "\"."},
        {"P5\n4 2\n255\n" + pixels, -5, "Invalid magic number."},
    };
    for (const auto& k : cases) {
        kvtest::writeWholeFile(file, k.data);
        Read r;
        readFile(file, &r);
        EXPECT_EQ(r.rc, k.rc) << k.message;
        EXPECT_EQ(r.log, "ERROR in readYUV: " + k.message + "\n");
        EXPECT_EQ(r.y, nullptr);
    }
    // The smallest picture reads (and shows that a tiny file is no header fault).
    kvtest::writeWholeFile(file, std::string("P6\n2 1\n255\n\xff\xff\xff\x00\x00\x00", 17));
    // The file is 11 header bytes and 6 pixel bytes. The length 17 is given explicitly because the
    // zero bytes of the second pixel would otherwise end the string early.
    Read r;
    readFile(file, &r);
    ASSERT_EQ(r.rc, 0) << r.log;
    // White becomes 235 and black 16, the limits of video range luma. The two pixels share one
    // chroma sample, which is the neutral 128.
    EXPECT_EQ(bytes(r.y), (std::vector<uint8_t>{235, 16}));
    EXPECT_EQ(bytes(r.u), (std::vector<uint8_t>{128}));
}

TEST(DiskInputPicture, NumberedFilesRepeatAndFitIntoThePage) {
    kvtest::TempDir dir;
    // Ten files of 8 x 4 whose luma tells their number; the page is 12 x 6:
    // the picture sits in its middle with the fill values around it.
    for (int i = 0; i < 10; ++i) {
        char name[VELA_NAME_SIZE];
        ASSERT_EQ(formatPictureName(dir.file("pic%03d.yuv").c_str(), i, name, "test"), 0);
        kvtest::writeWholeFile(name, flatYuv(8, 4, static_cast<uint8_t>(50 + i), 60, 70));
    }
    // diskReadPicture takes the pattern and file count from the live configuration, which other
    // tests share, so it is copied here and put back at the end.
    EngineConfig saved = *liveConfig();
    std::strcpy(liveConfig()->video_input_file, dir.file("pic%03d.yuv").c_str());
    liveConfig()->input_file_number = 10;
    liveConfig()->grab_mode = 1;
    std::vector<uint8_t> y(12 * 6), u(6 * 6), v(6 * 6);
    Image py{1, 12, 6, y.data()}, pu{1, 6, 6, u.data()}, pv{1, 6, 6, v.data()};
    // Numbers past the last file wrap round: 10 reads file 0 and 23 reads file 3, whose luma is
    // 53.
    for (int n : {0, 3, 9, 10, 23}) {
        ASSERT_EQ(diskReadPicture(&py, &pu, &pv, n), 0) << n;
        const uint8_t want = static_cast<uint8_t>(50 + n % 10);
        for (int r = 0; r < 6; ++r) {
            for (int x = 0; x < 12; ++x) {
                // The margins are (12 - 8) / 2 = 2 columns and (6 - 4) / 2 = 1 row on either side.
                // Outside them luma is 16, which is black.
                const bool inside = r >= 1 && r < 5 && x >= 2 && x < 10;
                EXPECT_EQ(y[r * 12 + x], inside ? want : 16) << n << " " << r << " " << x;
            }
            for (int x = 0; x < 6; ++x) {
                // Chroma is 4 samples wide in a page of 6, so its side margin is 1, half that of
                // luma, while the rows are the same. The fill is 128, no colour.
                const bool inside = r >= 1 && r < 5 && x >= 1 && x < 5;
                EXPECT_EQ(u[r * 6 + x], inside ? 60 : 128);
                EXPECT_EQ(v[r * 6 + x], inside ? 70 : 128);
            }
        }
    }
    StdoutCapture cap;
    // With a count of 11 picture 10 no longer wraps to file 0. It asks for pic010.yuv, which was
    // never written, and the failed open is passed on as -5.
    liveConfig()->input_file_number = 11;
    EXPECT_EQ(diskReadPicture(&py, &pu, &pv, 10), -5);
    EXPECT_EQ(cap.text(), "ERROR in readYUV: Could not open input file \"" + dir.file("pic010.yuv") + "\".\n");
    *liveConfig() = saved;
}

TEST(DiskInputThreaded, PagesFollowThePlanWithSoundBesideThem) {
    kvtest::TempDir dir;
    // Footage whose every frame differs from the one before, so that a
    // picture taken from the wrong file shows.
    const std::string clip = kvtest::mediaPath("vtest.avi");
    std::string out;
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + clip + "' -vf scale=64:48 -frames:v 12 -start_number 0 "
                                     "-f image2 '" + dir.file("f%d.ppm") + "'",
                                 &out),
              0)
        << out;
    // 4000 sample frames of 4 bytes, silence and then a constant. The file ends inside the third
    // sound page, so the repeat must happen in the middle of a page. Both bytes of a sample are
    // equal, so byte order plays no part in the comparison.
    const std::string pcm = std::string(4 * 3000, '\0') + std::string(4 * 1000, '\x11');
    kvtest::writeWholeFile(dir.file("s.pcm"), pcm);
    const auto rgb = inputtest::decodeRgbFrames(clip, "scale=64:48", 12, 64, 48);
    ASSERT_EQ(rgb.size(), 12u);
    EngineConfig c = inputtest::smallConfig();
    c.interface_module = 1;
    c.input_file_number = 12;
    c.frame_rate_code = 1;  // 23.976 Hz: 1839 or 1840 sample frames a picture
    std::strcpy(c.video_input_file, dir.file("f%d.ppm").c_str());
    std::strcpy(c.audio_input_file, dir.file("s.pcm").c_str());
    std::strcpy(c.system_output_file, "out.mpg");
    // The second run has dummy B pictures: they get no picture page, but their sound still comes.
    for (bool dummyB : {false, true}) {
        c.low_quality = dummyB ? VELA_LQ_DUMMY_B : 0;
        inputtest::InputHarness h(c, 30);
        h.start(diskInit, diskExec, diskCleanup);
        const FciRecord* fci = getFciList();
        std::string sound;
        for (int n = 0; n < 30; ++n) {
            std::string samples;
            ASSERT_TRUE(h.readPcmPage(&samples));
            // The page length changes between 1839 and 1840 because 44100 * 1001 / 24000 is
            // 1839.34; the fraction must not be lost over the run.
            EXPECT_EQ(samples.size(), static_cast<size_t>(pcmPictureSamples(n, 44100, 1) * 4));
            sound += samples;
            // This must stay after the sound has been read and added, as a skipped picture still
            // has its sound page. Waiting for a picture page here would put the test out of step
            // with the input.
            if (dummyB && (fciFlags(fci[n]) & kFciB)) continue;
            // With dummy B the wanted picture is the display number of the plan's entry, not its
            // position in the list. The 12 files serve 30 pictures, hence the remainder below.
            const int picture = dummyB ? fciDisplayNumber(fci[n]) : n;
            inputtest::Page page;
            ASSERT_TRUE(h.readPage(&page));
            EXPECT_EQ(page.header.magic, 0x1234abcd);
            EXPECT_EQ(page.header.y_width, 64);
            EXPECT_EQ(page.header.chroma_height, 48);
            const inputtest::Planes want = inputtest::convertRgbPicture(rgb[static_cast<size_t>(picture % 12)], 64, 48);
            EXPECT_EQ(page.y, want.y) << dummyB << " " << n;
            EXPECT_EQ(page.v, want.v) << dummyB << " " << n;
        }
        EXPECT_EQ(h.result(), 1);
        std::string want;
        while (want.size() < sound.size()) want += pcm;
        // Compares the joined pages with the file repeated end to end, so a sample lost or doubled
        // at a page border or at the repeat shows.
        EXPECT_EQ(sound, want.substr(0, sound.size()));
        // 30 pictures come to 55180 whole sample frames, or 220720 bytes. This total catches
        // rounding that each page alone could hide.
        EXPECT_EQ(sound.size(), static_cast<size_t>(30 * 44100 * 1001 / 24000) * 4);
    }
}
