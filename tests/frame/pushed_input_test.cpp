// Pushed input: the hand-over slots of pictures and PCM, the input stages
// that take them into the rings, and the RGB conversion.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/config.h"
#include "frame/pushed_input.h"
#include "frame/run.h"
#include "frame/timecode.h"
#include "platform/workers.h"
#include "run_helpers.h"
#include "run_standins.h"
#include "support/exports_run.h"
#include "support/testutil.h"

namespace {

using runtest::caller;
using Clock = std::chrono::steady_clock;

class PushedInputThreaded : public runtest::StandinRunTest {
protected:
    int result() { return endResult(false); }
};

TEST_F(PushedInputThreaded, PushWaitsForTheSlotAndTheSamePictureIsTakenLater) {
    standin::record().holdA.store(true);  // preprocessing keeps its first page
    start(runtest::pushedConfig(dir_, true, false, 30));
    std::string picture = runtest::bitmap(176, 144, 0, 0, 0);
    void* p = picture.data();
    // Five pictures fill the 4:2:2 ring, the sixth waits in the slot while
    // the input waits for a free page.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(VelaMpegPutVideoData(&p, 2000), 0) << i;
    const auto t0 = Clock::now();
    EXPECT_EQ(VelaMpegPutVideoData(&p, 1000), 1);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(950));
    EXPECT_EQ(VelaMpegPutVideoData(&p, 0), 1);
    EXPECT_EQ(standin::record().inputPictures.load(), 1);
    standin::record().holdA.store(false);
    EXPECT_EQ(VelaMpegPutVideoData(&p, 5000), 0);  // offered again, now taken
    for (int i = 7; i < 30; ++i) ASSERT_EQ(VelaMpegSetVideoData(p, 5000), 0) << i;
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(standin::record().inputPictures.load(), 30);
}

TEST_F(PushedInputThreaded, DummyBPicturesTakeNoInput) {
    EngineConfig c = runtest::pushedConfig(dir_, true, false, 30);
    c.gop_m = 3;
    c.low_quality |= VELA_LQ_DUMMY_B;
    // The I and P records of the plan this run will have.
    ASSERT_GE(setDefaultTimecode(30, c), 0);
    int references = 0;
    for (int i = 0; i < getFciCount(); ++i) references += (fciFlags(getFciList()[i]) & kFciB) == 0;
    deleteTimecodeBuffer();
    ASSERT_GE(references, 10);
    ASSERT_LT(references, 30);
    start(c);
    std::thread feeder([] { runtest::feedPictures(runtest::bitmap(176, 144, 0, 0, 0)); });
    EXPECT_EQ(result(), 0);
    feeder.join();
    EXPECT_EQ(standin::record().inputPictures.load(), references);
}

TEST_F(PushedInputThreaded, OneSecondBlocksAt44100HzFillFramesAcrossBlocks) {
    // 50 pictures at 25 per second: 2 s, 76 frames of 1152 stereo samples.
    start(runtest::pushedConfig(dir_, false, true, 50));
    std::string pcm(2 * 176400, '\0');
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 7 + 3);
        std::memcpy(&pcm[2 * i], &v, 2);
    }
    for (int block = 0; block < 2; ++block) {
        void* p = pcm.data() + block * 176400;
        ASSERT_EQ(VelaMpegSetAudioData(p, 5000), 0) << block;
    }
    EXPECT_EQ(result(), 0);
    std::lock_guard<std::mutex> hold(standin::record().lock);
    ASSERT_EQ(standin::record().pcm.size(), 76u * 4608u);
    EXPECT_TRUE(standin::record().pcm == pcm.substr(0, 76 * 4608));
}

TEST_F(PushedInputThreaded, AbortWhileTheInputWaitsEndsIt) {
    start(runtest::pushedConfig(dir_, true, false, 30));
    EXPECT_EQ(VelaMpegStopEncode(), 0);
    EXPECT_EQ(result(), VELA_ABORTED);
    EXPECT_EQ(standin::record().inputPictures.load(), 0);
    // The hand-over is gone with the run.
    std::string picture = runtest::bitmap(176, 144, 0, 0, 0);
    EXPECT_EQ(VelaMpegSetVideoData(picture.data(), 0), VELA_IPC);
}

TEST_F(PushedInputThreaded, PictureNotMatchingTheConfigurationEndsTheInput) {
    const struct {
        const char* what;
        int width, height, bits, size;
    } cases[] = {{"width", 160, 144, 24, 40}, {"height", 176, 128, 24, 40}, {"bits", 176, 144, 32, 40},
                 {"header size", 176, 144, 24, 124}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        caller().reset();
        start(runtest::pushedConfig(dir_, true, false, 30));
        std::string picture = runtest::bitmap(176, 144, 0, 0, 0);
        BitmapInfoHeader h;
        std::memcpy(&h, picture.data(), sizeof h);
        h.biWidth = k.width;
        h.biHeight = k.height;
        h.biBitCount = static_cast<uint16_t>(k.bits);
        h.biSize = static_cast<uint32_t>(k.size);
        std::memcpy(picture.data(), &h, sizeof h);
        EXPECT_EQ(VelaMpegSetVideoData(picture.data(), 5000), 0);
        EXPECT_EQ(result(), VELA_INPUT_FILE);
        const std::string log = kvtest::readWholeFile(dir_.file("run.log"));
        EXPECT_NE(log.find("ERROR in inputVideoExec: Pushed picture does not match the configuration"),
                  std::string::npos)
            << log;
    }
}

TEST_F(PushedInputThreaded, PushesRacingTheEndOfARunFailWithoutHarm) {
    start(runtest::pushedConfig(dir_, true, true, 30));
    std::atomic<bool> stop{false};
    std::thread pushers[2] = {std::thread([&] {
                                  std::string picture = runtest::bitmap(176, 144, 0, 0, 0);
                                  while (!stop.load()) VelaMpegSetVideoData(picture.data(), 1);
                              }),
                              std::thread([&] {
                                  std::string pcm(176400, '\0');
                                  while (!stop.load()) VelaMpegSetAudioData(pcm.data(), 1);
                              })};
    EXPECT_EQ(result(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
    for (std::thread& t : pushers) t.join();
}

TEST(PushedInput, RefusalsOfTheHandOverExports) {
    std::string data(16, '\0');
    void* p = data.data();
    EXPECT_EQ(VelaMpegPutVideoData(nullptr, 0), VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegSetVideoData(nullptr, 0), VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegPutAudioData(nullptr, 4, 0), VELA_INVALID_ARGUMENT);
    // Without a run there is no hand-over.
    EXPECT_EQ(VelaMpegPutVideoData(&p, 0), VELA_IPC);
    EXPECT_EQ(VelaMpegPutAudioData(&p, 4, 0), VELA_IPC);
    // More than one second of PCM does not fit the slot.
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.audio_mode_index = 3;
    c.audio_sampling_index = 1;
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    EXPECT_EQ(VelaMpegPutAudioData(&p, 96001, 0), VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegPutAudioData(&p, -1, 0), VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegPutAudioData(&p, 96000, 0), VELA_IPC);
}

TEST(PushedInput, CheckRefusesDownsampledPushedPictures) {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.interface_module = 7;
    c.downsampling = 2;
    std::strcpy(c.video_output_file, "/nonexistent-folder/x.m1v");
    EXPECT_EQ(checkConfig(&c), VELA_INVALID_VALUE);
}

// The colour mode picks the conversion: white is 235 in mode 0, 215 in mode 1.
TEST(PushedInput, ColourModeSelectsTheConversion) {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    const std::string white = runtest::bitmap(4, 2, 255, 255, 255);
    for (const auto& [mode, luma] : {std::pair{0, 235}, std::pair{1, 215}, std::pair{7, 215}}) {
        ASSERT_EQ(VelaMpegSetColorMode(mode), 0);
        std::vector<uint8_t> y(8), u(4), v(4);
        Image iy{1, 4, 2, y.data()}, iu{1, 2, 2, u.data()}, iv{1, 2, 2, v.data()};
        convertRgbPicture(white.data(), &iy, &iu, &iv);
        EXPECT_EQ(y, std::vector<uint8_t>(8, static_cast<uint8_t>(luma))) << mode;
        EXPECT_EQ(u, std::vector<uint8_t>(4, 128)) << mode;
        EXPECT_EQ(v, std::vector<uint8_t>(4, 128)) << mode;
    }
    VelaMpegSetColorMode(0);
}

}  // namespace

namespace {

// A real picture, bottom-up or top-down, as a 24-bit bitmap behind `spare`
// spare bytes of the same buffer.
std::vector<uint8_t> realBitmap(int width, int height, bool bottomUp, int spare) {
    kvtest::TempDir dir;
    const std::string out = dir.file("frame.bgr");
    const std::string cmd = "ffmpeg -v error -nostdin -i '" + kvtest::mediaPath("vtest.avi") + "' -vf \"select='eq(n\\,20)',scale=" +
                            std::to_string(width) + ":" + std::to_string(height) + (bottomUp ? ",vflip" : "") +
                            "\" -frames:v 1 -pix_fmt bgr24 -f rawvideo -y '" + out + "'";
    EXPECT_EQ(kvtest::runCommand(cmd), 0) << cmd;
    const std::string pixels = kvtest::readWholeFile(out);
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * height * 3);
    const std::string h = kvrun::bitmapHeader(width, bottomUp ? height : -height);
    std::vector<uint8_t> buffer(static_cast<size_t>(spare) + h.size() + pixels.size());
    std::memcpy(buffer.data() + spare, h.data(), h.size());
    std::memcpy(buffer.data() + spare + 40, pixels.data(), pixels.size());
    return buffer;
}

}  // namespace

// The pushed picture converts in bands on the helper threads: the planes are
// those of one whole conversion, with helpers and without, for both row
// orders and both colour modes, and a buffer without spare room converts whole.
TEST(PushedConversionThreaded, BandsEqualTheWholeConversion) {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    const int w = 720, h = 576;
    for (bool bottomUp : {true, false})
        for (int mode : {0, 1}) {
            ASSERT_EQ(VelaMpegSetColorMode(mode), 0);
            std::vector<uint8_t> buffer = realBitmap(w, h, bottomUp, 160);
            std::vector<uint8_t> planes[4];
            for (int way = 0; way < 4; ++way) {  // whole, bands alone, bands with helpers, no spare room
                vplat::setWorkerThreads(way == 2 ? 3 : 0);
                std::vector<uint8_t>& p = planes[way];
                p.assign(static_cast<size_t>(w) * h * 2, 0x5A);
                Image iy{1, w, h, p.data()}, iu{1, w / 2, h, p.data() + w * h}, iv{1, w / 2, h, p.data() + w * h * 3 / 2};
                if (way == 0)
                    convertRgbPicture(buffer.data() + 160, &iy, &iu, &iv);
                else
                    convertRgbPictureInBands(buffer.data() + 160, buffer.data(), way == 3 ? 39 : 160, &iy, &iu, &iv);
            }
            vplat::stopWorkers();
            for (int way = 1; way < 4; ++way) EXPECT_TRUE(planes[way] == planes[0]) << bottomUp << " " << mode << " " << way;
        }
    VelaMpegSetColorMode(0);
}
