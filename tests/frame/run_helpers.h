// A run of the engine in this process: configuration of a pushed-input run,
// the caller's callbacks and window, feeding pictures and PCM, and a
// fixture for runs with the stand-in stages.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelaMpeg.h"
#include "run_standins.h"
#include "support/testutil.h"

namespace runtest {

// A pushed-input configuration: 176x144 at 25 pictures per second, the
// named outputs in dir, the log in dir/run.log.
EngineConfig pushedConfig(const kvtest::TempDir& dir, bool video, bool audio, int pictures);

// The caller's side: end callback, window messages, progress.
struct Caller {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> endResults;
    std::vector<std::pair<uintptr_t, intptr_t>> posts;  // wParam, lParam of the end-of-run message
    std::atomic<bool> ended{false};
    std::atomic<int> progressCalls{0};
    std::atomic<double> lastProgress{0.0};
    void reset();
    // Waits for the end callback (at most the given seconds); false on time-out.
    bool waitEnd(int seconds);
};
Caller& caller();
// Registers the callbacks and a window whose messages are recorded.
void installCaller();
void removeCaller();

// A 24-bit bitmap of width x height, every pixel (b, g, r), bottom-up.
std::string bitmap(int width, int height, uint8_t b, uint8_t g, uint8_t r);

// Offers pictures until the run has ended (a refused push is tried again
// after a pause): the count taken.
int feedPictures(const std::string& picture);
// Offers the PCM in blocks of blockBytes until it is all taken or the run
// has ended: the bytes taken.
int64_t feedAudio(const std::string& pcm, int blockBytes);

// Polls VelaMpegRunning until it answers -11 (at most the given seconds).
bool waitNotRunning(int seconds);

// Runs with the stand-in stages (fixture GOP and audio frame pages) and the
// recorded caller; a temporary folder for the outputs and the log.
class StandinRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::record().reset();
        standin::record().gops.assign(8, std::string("\x00\x00\x01\xB8gop", 7));
        standin::record().audioFrames.assign(1, std::string(417, '\x55'));
        setStageTable(&standin::table());
        installCaller();
    }
    void TearDown() override {
        removeCaller();
        setStageTable(nullptr);
    }
    // Configures the live block and starts a run through the export
    // (which returns after its 5 s).
    void start(const EngineConfig& c) {
        ASSERT_EQ(VelaMpegSetConfig(&c), 0);
        ASSERT_EQ(VelaMpegStartEncode(), 0);
    }
    // The end callback, then the engine's end (a caller polls
    // VelaMpegRunning); the first result, 999 when none came. With
    // exactlyOne, more than one end callback is a failure.
    int endResult(bool exactlyOne) {
        EXPECT_TRUE(caller().waitEnd(60));
        EXPECT_TRUE(waitNotRunning(10));
        std::lock_guard<std::mutex> hold(caller().lock);
        if (exactlyOne) {
            EXPECT_EQ(caller().endResults.size(), 1u);
        }
        return caller().endResults.empty() ? 999 : caller().endResults[0];
    }
    kvtest::TempDir dir_;
};

}  // namespace runtest
