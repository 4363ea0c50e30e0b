// Encode runs in this process with stand-ins for the stages of the video
// and audio coders: run control, scheduler, results, callbacks, messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "frame/config.h"
#include "frame/interface_state.h"
#include "frame/pipeline.h"
#include "frame/run.h"
#include "platform/sync.h"
#include "run_helpers.h"
#include "run_standins.h"
#include "support/testutil.h"

namespace {

using runtest::caller;

// The letters of the stages a run started, sorted (threads start in any order).
std::string startedStages() {
    std::lock_guard<std::mutex> hold(standin::record().lock);
    std::string s = standin::record().started;
    std::sort(s.begin(), s.end());
    return s;
}

class RunThreaded : public runtest::StandinRunTest {
protected:
    int finish() { return endResult(true); }
    std::string log() const { return kvtest::readWholeFile(dir_.file("run.log")); }
};

TEST_F(RunThreaded, CompletesWithResultZeroOneEndCallbackAndSummary) {
    EngineConfig c = runtest::pushedConfig(dir_, true, true, 30);
    int pictures = 0;
    int64_t pcmBytes = 0;
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    std::thread feeder([&] { pictures = runtest::feedPictures(runtest::bitmap(176, 144, 0, 0, 0)); });
    std::thread audio([&] { pcmBytes = runtest::feedAudio(std::string(2 * 176400, '\0'), 176400); });
    EXPECT_EQ(VelaMpegStartEncode(), 0);
    EXPECT_EQ(finish(), 0);
    feeder.join();
    audio.join();
    EXPECT_GE(pictures, 30);  // a last one may wait in the slot when the run ends
    EXPECT_EQ(pcmBytes, 2 * 176400);
    EXPECT_EQ(VelaMpegRunning(), VELA_INVALID_ARGUMENT);
    int last = 1;
    EXPECT_EQ(VelaMpegGetReturnCode(&last), 0);
    EXPECT_EQ(last, 0);
    {
        std::lock_guard<std::mutex> hold(caller().lock);
        ASSERT_EQ(caller().posts.size(), 1u);
        EXPECT_EQ(caller().posts[0], std::make_pair(uintptr_t{0}, intptr_t{0}));
    }
    EXPECT_EQ(startedStages(), "0AEIPRS");
    EXPECT_EQ(standin::record().inputPictures.load(), 30);
    {
        // The first 4:2:2 page: a black picture, planes of 176x144 and 88x144.
        std::lock_guard<std::mutex> hold(standin::record().lock);
        const auto& planes = standin::record().firstPicture;
        ASSERT_EQ(planes.size(), 3u);
        EXPECT_TRUE(planes[0] == std::string(176 * 144, '\x10'));
        EXPECT_TRUE(planes[1] == std::string(88 * 144, '\x80'));
        EXPECT_TRUE(planes[2] == std::string(88 * 144, '\x80'));
    }
    const std::string text = log();
    EXPECT_NE(text.find("Number of pictures:         30"), std::string::npos) << text;
    EXPECT_NE(text.find("Number of audio frames:     45"), std::string::npos) << text;
    EXPECT_NE(text.find("\tTotal number of pictures  =         30"), std::string::npos) << text;
    EXPECT_NE(text.find("Resulting realtime factor"), std::string::npos) << text;
    EXPECT_EQ(VelaMpegGetCurrentVideoGOP(), standin::record().gopsWritten.load());
    EXPECT_EQ(VelaMpegGetCurrentAudioFrame(), 45);  // 1.2 s x 44100 / 1152
    double seconds = 0;
    EXPECT_EQ(VelaMpegGetProgress(&seconds), 0);
    EXPECT_NEAR(seconds, 1.2, 1e-9);  // 30 pictures at 25 per second
    EXPECT_GT(caller().progressCalls.load(), 0);
    // The counts are those of the outputs the configuration names now: no
    // system stream here, and none for an output named "-".
    EXPECT_EQ(VelaMpegGetCurrentSystemGOP(), 0);
    ASSERT_EQ(VelaMpegSetVideoFileName("-"), 0);
    EXPECT_EQ(VelaMpegGetCurrentVideoGOP(), 0);
    EXPECT_EQ(VelaMpegGetCurrentAudioFrame(), 45);
}

TEST_F(RunThreaded, SecondStartDuringARunIsRefused) {
    start(runtest::pushedConfig(dir_, true, false, 30));
    EXPECT_EQ(VelaMpegRunning(), 0);
    EXPECT_EQ(VelaMpegStartEncode(), VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegStopEncode(), 0);
    EXPECT_EQ(finish(), VELA_ABORTED);
    EXPECT_EQ(VelaMpegStopEncode(), VELA_INVALID_ARGUMENT);
}

TEST_F(RunThreaded, AbortWhileEveryStageWaitsYieldsMinusOne) {
    // Nothing is pushed: the input waits for the caller, every other stage
    // waits in an attach.
    start(runtest::pushedConfig(dir_, true, true, 30));
    EXPECT_EQ(VelaMpegSetAbortFlag(), 0);
    EXPECT_EQ(finish(), VELA_ABORTED);
    std::lock_guard<std::mutex> hold(caller().lock);
    ASSERT_EQ(caller().posts.size(), 1u);
    EXPECT_EQ(caller().posts[0], std::make_pair(uintptr_t{1}, intptr_t{-1}));
    EXPECT_EQ(log().find("Total processing time"), std::string::npos);
}

TEST_F(RunThreaded, FailingStageDecidesResultAndWindowMessage) {
    const struct {
        char letter;
        int code;
    } cases[] = {{'P', VELA_INPUT_FILE}, {'E', VELA_FILE_IO}, {'0', VELA_VBV}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.letter);
        standin::record().reset();
        caller().reset();
        standin::record().failLetter.store(k.letter);
        standin::record().failCode.store(k.code);
        start(runtest::pushedConfig(dir_, true, true, 30));
        EXPECT_EQ(finish(), k.code);
        int last = 0;
        EXPECT_EQ(VelaMpegGetReturnCode(&last), 0);
        EXPECT_EQ(last, k.code);
        std::lock_guard<std::mutex> hold(caller().lock);
        ASSERT_EQ(caller().posts.size(), 1u);
        EXPECT_EQ(caller().posts[0], std::make_pair(uintptr_t{2}, intptr_t{k.code}));
        EXPECT_EQ(log().find("Total processing time"), std::string::npos);
    }
}

TEST_F(RunThreaded, AudioOnlyPushedRunStartsAudioInputCoderAndOutputOnly) {
    start(runtest::pushedConfig(dir_, false, true, 25));
    const std::string second(176400, '\0');
    EXPECT_EQ(VelaMpegSetAudioData(const_cast<char*>(second.data()), 5000), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(startedStages(), "ERS");
    EXPECT_EQ(standin::record().framesWritten.load(), 38);  // 44100 x 1 s / 1152
}

// The engine calls what the caller has registered at the time: a progress
// callback and a window taken back with null hear nothing, and a second end
// callback takes the place of the first.
TEST_F(RunThreaded, CallbacksAndWindowAreThoseRegisteredLast) {
    static std::atomic<int> endCalls{0}, endResult{999};
    endCalls.store(0);
    ASSERT_EQ(VelaMpegSetCallbackOnProgress(nullptr), 0);
    ASSERT_EQ(VelaMpegSetResult(nullptr, 0), 0);
    ASSERT_EQ(VelaMpegSetCallbackOnEnd([](int rc) {
                  endResult.store(rc);
                  endCalls.fetch_add(1);
              }),
              0);
    start(runtest::pushedConfig(dir_, false, true, 25));
    const std::string second(176400, '\0');
    EXPECT_EQ(VelaMpegSetAudioData(const_cast<char*>(second.data()), 5000), 0);
    ASSERT_TRUE(runtest::waitNotRunning(60));
    EXPECT_EQ(endCalls.load(), 1);
    EXPECT_EQ(endResult.load(), 0);
    double seconds = 0;
    ASSERT_EQ(VelaMpegGetProgress(&seconds), 0);
    EXPECT_NEAR(seconds, 1.0, 0.05);  // the run did report its progress
    EXPECT_EQ(caller().progressCalls.load(), 0);
    std::lock_guard<std::mutex> hold(caller().lock);
    EXPECT_TRUE(caller().endResults.empty());
    EXPECT_TRUE(caller().posts.empty());
}

TEST_F(RunThreaded, StageMissingFromTheBuildFailsTheStart) {
    static StageTable withoutPreprocessing = defaultStageTable();
    withoutPreprocessing.thread[kRolePreprocessing] = nullptr;
    setStageTable(&withoutPreprocessing);
    start(runtest::pushedConfig(dir_, true, false, 30));
    EXPECT_EQ(finish(), VELA_INVALID_ARGUMENT);
    EXPECT_NE(log().find("ERROR in startMediumPipeline: Stage A is not part of this build."), std::string::npos)
        << log();
}

TEST_F(RunThreaded, FailedCheckCallsEndCallbackWithoutWindowMessageOrLog) {
    EngineConfig c = runtest::pushedConfig(dir_, true, false, 30);
    c.picture_width = 170;
    start(c);
    EXPECT_EQ(finish(), VELA_INVALID_VALUE);
    std::lock_guard<std::mutex> hold(caller().lock);
    EXPECT_TRUE(caller().posts.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(RunThreaded, UnloadHookEndsAnActiveRunAndJoinsItsThreads) {
    ASSERT_EQ(VelaMpegSetConfig(&static_cast<const EngineConfig&>(runtest::pushedConfig(dir_, true, true, 30))), 0);
    interfaceState().running.store(1);
    ASSERT_EQ(startThread(nullptr, encodeThread, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shutdownRun();
    EXPECT_EQ(VelaMpegRunning(), VELA_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> hold(caller().lock);
    ASSERT_EQ(caller().endResults.size(), 1u);
    EXPECT_EQ(caller().endResults[0], VELA_ABORTED);
}

TEST_F(RunThreaded, EventFileRunListsItsSequencesAndCountsTheirPictures) {
    kvtest::writeWholeFile(dir_.file("events.tc"),
                           "00:00:00:00 START\n00:00:01:05 END\n00:00:02:00 START\n00:00:02:15 END\n");
    EngineConfig c = runtest::pushedConfig(dir_, true, false, 0);
    std::snprintf(c.timecode_file, VELA_NAME_SIZE, "%s", dir_.file("events.tc").c_str());
    start(c);
    EXPECT_EQ(VelaMpegStopEncode(), 0);
    EXPECT_EQ(finish(), VELA_ABORTED);
    const std::string text = log();
    EXPECT_NE(text.find("Number of sequences:         2\r\n\r\n"
                        "     1.   00:00:00:00  /    30\r\n"
                        "     2.   00:00:02:00  /    15\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Number of pictures:         45"), std::string::npos) << text;
}

TEST_F(RunThreaded, EncodeThreadThatCannotStartLeavesNoRun) {
    ASSERT_EQ(VelaMpegSetConfig(&static_cast<const EngineConfig&>(runtest::pushedConfig(dir_, true, false, 30))), 0);
    vplat::setThreadStartFailure(true);
    const int rc = VelaMpegStartEncode();
    vplat::setThreadStartFailure(false);
    EXPECT_EQ(rc, VELA_INVALID_ARGUMENT);
    EXPECT_EQ(VelaMpegRunning(), VELA_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> hold(caller().lock);
    EXPECT_TRUE(caller().endResults.empty());
}

TEST(RunSummary, RealtimeFactor) {
    const struct {
        int rate;
        int64_t seconds;
        int pictures;
        double factor;
    } cases[] = {{25, 8, 100, 2.0}, {24, 10, 240, 1.0}, {30, 0, 90, 0.0}, {25, 8, 0, 0.0}};
    for (const auto& k : cases) EXPECT_DOUBLE_EQ(realtimeFactor(k.rate, k.seconds, k.pictures), k.factor);
}

}  // namespace
