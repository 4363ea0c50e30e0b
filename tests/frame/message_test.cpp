/*
 * Checks the message queue through which the pipeline's stages report to their controller: codes,
 * order, limits and failures. A message is a pair of code and sender; messageSend puts it in and
 * messageReceive takes the oldest out. The queue is shared by the whole process, so each test that
 * uses it ends with messageExit and leaves no message for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/ipc.h"
#include "frame/pipeline.h"

namespace {

// Returns what f wrote to standard output. The calls must not be nested, since gtest allows one
// capture of standard output at a time.
template <typename F>
std::string printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Gives the code first and the sender second, so "YA" is code Y from sender A. The text "failed"
// cannot be mistaken for a message, which has two characters.
std::string next() {
    PipelineProcessId sender = 0;
    char code = 0;
    if (messageReceive(&sender, &code) != 0) return "failed";
    return std::string{code, sender};
}

}  // namespace

// The expected letters count back from 'X' by the result: -1 gives 'W' and -11 gives 'M'.
TEST(PipelineMessage, FailureCodeCarriesTheResult) {
    const struct {
        int rc;
        char code;
    } cases[] = {{-1, 'W'}, {-2, 'V'}, {-5, 'S'}, {-6, 'R'}, {-11, 'M'}};
    for (const auto& c : cases) EXPECT_EQ(failureCode(c.rc), c.code) << c.rc;
    EXPECT_EQ(sizeof(PipelineMessage), 8u);
    EXPECT_STREQ(kScheduleLetters, "IHVMANLPJC0RES");
}

TEST(PipelineMessage, SentInOrderAndReceivedWithSender) {
    ASSERT_EQ(messageInit(), 0);
    ASSERT_EQ(messageSend(kProcessPreprocessing, kMessageFinished), 0);
    ASSERT_EQ(messageSend(kProcessVideoCoder, failureCode(-5)), 0);
    ASSERT_EQ(messageSend(kProcessInput, kMessageAbort), 0);
    EXPECT_EQ(next(), "YA");
    EXPECT_EQ(next(), "S0");
    EXPECT_EQ(next(), "tI");
    EXPECT_EQ(messageExit(), 0);
}

// Sixteen messages fill the queue and nobody reads, so the next send runs out of attempts and
// returns -6. messageExit then drops the unread messages.
TEST(PipelineMessage, FullQueueGivesUpAfterFiveAttempts) {
    ASSERT_EQ(messageInit(), 0);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(messageSend(kProcessOutput, kMessageFinished), 0);
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = messageSend(kProcessAudioCoder, kMessageFinished); }),
              "ERROR in messageSend: Aborted after maximum number of retries.\n");
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(messageExit(), 0);
}

TEST(PipelineMessage, QueueIsObtainedOnFirstUse) {
    // No messageInit: the first send makes the queue.
    ASSERT_EQ(messageSend(kProcessInput, kMessageAbort), 0);
    EXPECT_EQ(next(), "tI");
    EXPECT_EQ(messageExit(), 0);
}

TEST(PipelineMessage, FailuresOfAVanishedQueue) {
    ASSERT_EQ(messageInit(), 0);
    ASSERT_EQ(msgctl(0, IPC_RMID), 0);  // gone behind the module's back
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = messageSend(kProcessAudioInput, kMessageFinished); }),
              "ERROR in messageSend: Could not send message Y (rc = 1) from R.\n");
    EXPECT_EQ(rc, -6);
    // next() hides the return code, so -6 here only stands for "the receive failed".
    EXPECT_EQ(printed([&] { rc = next() == "failed" ? -6 : 0; }), "ERROR in messageReceive: Could not receive message.\n");
    EXPECT_EQ(rc, -6);
    messageExit();
}

// The 28 messages exceed the 16 places, so at least 12 sends have to wait for the late receiver.
// Each stage sends its finish last and order is kept, so the seventh finish means that all earlier
// messages were received too.
TEST(PipelineMessageThreaded, BurstOfMoreThanSixteenLosesNothing) {
    ASSERT_EQ(messageInit(), 0);
    const char letters[] = "IAP0RES";
    std::vector<std::thread> stages;
    std::atomic<int> failures{0};
    for (int s = 0; s < 7; ++s) {
        stages.emplace_back([&, s] {
            // Three failure reports and the end of each stage: 28 messages at once.
            for (int rc : {-6, -1, -2}) {
                if (messageSend(letters[s], failureCode(rc)) != 0) failures.fetch_add(1);
            }
            if (messageSend(letters[s], kMessageFinished) != 0) failures.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the receiver is late
    int finished = 0, received = 0;
    while (finished < 7) {
        std::string m = next();
        ASSERT_NE(m, "failed");
        ++received;
        if (m[0] == kMessageFinished) ++finished;
    }
    for (std::thread& t : stages) t.join();
    EXPECT_EQ(received, 28);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(messageExit(), 0);
}
