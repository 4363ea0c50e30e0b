// A run of the engine in this process: configuration of a pushed-input run,
// the caller's callbacks and window, feeding pictures and PCM.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VelaMpeg.h"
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

}  // namespace runtest
