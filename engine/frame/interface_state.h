// The library interface's own state: the run's flag and result, the caller's
// switches, and the counters and progress of the current or last run. One
// record per loaded library; read and written from several threads.
#pragma once
#include <atomic>
#include <cstdint>

struct InterfaceState {
    std::atomic<int32_t> running{0};     // 1 from a run's start until its end callback returned
    std::atomic<int32_t> lastResult{0};  // result of the last finished run
    std::atomic<int32_t> colorMode{0};   // RGB to YUV conversion variant of pushed input
    std::atomic<int32_t> vcdFlag{0};     // Video CD mode of the MPEG-1 multiplexer
    std::atomic<int32_t> audioNullByte{0};
    std::atomic<int32_t> videoGops{0};   // written so far
    std::atomic<int32_t> audioFrames{0};
    std::atomic<int32_t> systemGops{0};
    std::atomic<double> secondsDone{0.0};
    std::atomic<double> secondsTotal{0.0};
};

InterfaceState& interfaceState();
