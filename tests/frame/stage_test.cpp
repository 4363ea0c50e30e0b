#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "frame/pipeline.h"
#include "platform/sync.h"

namespace {

struct FakeStage {
    int setupResult;
    std::vector<int> steps;  // results of the step calls, in order
    size_t stepCalls = 0;
    bool cleanedUp = false;
};

int fakeSetup(void* p) { return static_cast<FakeStage*>(p)->setupResult; }
int fakeStep(void* p) {
    auto* s = static_cast<FakeStage*>(p);
    return s->steps.at(s->stepCalls++);
}
void fakeCleanup(void* p) { static_cast<FakeStage*>(p)->cleanedUp = true; }

struct StageRun {
    FakeStage* stage;
};

void stageThread(void* p) {
    const StageFunctions f{fakeSetup, fakeStep, fakeCleanup};
    runStage(kProcessPreprocessing, f, static_cast<StageRun*>(p)->stage);
}

std::string drainUntilFinished() {
    std::string all;
    for (;;) {
        PipelineProcessId sender = 0;
        char code = 0;
        if (messageReceive(&sender, &code) != 0) return all + "!";
        all += code;
        all += sender;
        if (code == kMessageFinished) return all;
    }
}

}  // namespace

TEST(StageThreaded, ReportsFailureThenEnd) {
    struct Case {
        int setup;
        std::vector<int> steps;
        const char* messages;
        size_t stepCalls;
    };
    const Case cases[] = {
        {0, {0, 0, 1}, "YA", 3},
        {0, {0, -5}, "SAYA", 2},
        {-3, {}, "UAYA", 0},
        {0, {-11}, "MAYA", 1},
    };
    ASSERT_EQ(messageInit(), 0);
    for (const Case& c : cases) {
        FakeStage stage{c.setup, c.steps};
        StageRun run{&stage};
        ScheduleSlot slot{7, 2};
        ASSERT_EQ(startThread(&slot, stageThread, &run), 0);
        EXPECT_EQ(slot.reserved, 0);
        EXPECT_EQ(slot.state, kStageRunning);
        EXPECT_EQ(drainUntilFinished(), c.messages);
        joinThreads();
        EXPECT_EQ(stage.stepCalls, c.stepCalls);
        EXPECT_TRUE(stage.cleanedUp);
    }
    messageExit();
}

TEST(StageThreaded, RefusedThreadStartLeavesTheSlotClear) {
    ScheduleSlot slot{0, kStageRunning};
    vplat::setThreadStartFailure(true);
    testing::internal::CaptureStdout();
    int rc = startThread(&slot, stageThread, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    vplat::setThreadStartFailure(false);
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(out, "ERROR in startThread: Could not start thread.\n");
    EXPECT_EQ(slot.state, kStageFinished);
}

namespace {
std::atomic<int> g_children{0};
void child(void*) { g_children.fetch_add(1); }
void parent(void*) {
    // Like the encode thread: starts stages, then joins them (but not itself).
    for (int i = 0; i < 3; ++i) startThread(nullptr, child, nullptr);
    joinThreads();
    g_children.fetch_add(100);
}
}  // namespace

TEST(StageThreaded, AThreadJoinsTheOthersButNotItself) {
    ASSERT_EQ(startThread(nullptr, parent, nullptr), 0);
    joinThreads();  // also waits for the parent, which stayed behind
    EXPECT_EQ(g_children.load(), 103);
}
