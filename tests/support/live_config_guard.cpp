// Every test starts from the configuration block the test before it found.
// The block holds what a caller configured (the engine keeps it from one run
// to the next on purpose: a caller sets it before each run), so a test that
// configures through the exports and ends without putting the block back,
// or that stops at a failed assertion before it could, would hand its
// settings to whatever test runs next in the same process. The engine's own
// state in the block (the ring and buffer ids behind it) is not touched:
// what a run leaves there is the engine's to clear.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/config.h"

namespace {

class LiveConfigGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const EngineConfig* live = liveConfig();
        had_ = live != nullptr;
        if (had_) saved_ = *live;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        EngineConfig* live = liveConfig();
        if (!had_ || live == nullptr) return;
        if (std::memcmp(live, &saved_, sizeof saved_) != 0) *live = saved_;
    }

    bool had_ = false;
    EngineConfig saved_{};
};

const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LiveConfigGuard);
    return true;
}();

}  // namespace
