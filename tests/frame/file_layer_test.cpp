#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frame/file.h"
#include "frame/hooks.h"
#include "platform/posix_file.h"
#include "platform/window_message.h"
#include "support/testutil.h"

namespace {

// Restores the real write call and clears the caller's hooks after a test.
struct SeamGuard {
    ~SeamGuard() {
        vplat::setWriteSeam(nullptr);
        vplat::setWindowMessageSeam(nullptr);
        callerHooks().onDiskFull.store(nullptr);
        callerHooks().resultWindow.store(nullptr);
        callerHooks().resultMessage.store(0);
    }
};

}  // namespace

TEST(FileLayer, InvalidHandleAnswersMinusTwo) {
    char buf[260];
    EXPECT_EQ(writeFile(kInvalidFile, "x", 1), -2);
    EXPECT_EQ(writeText(kInvalidFile, "x"), -2);
    EXPECT_EQ(readLine(kInvalidFile, buf), -2);
    EXPECT_EQ(seekFile(kInvalidFile, 0, 0), -2);
    EXPECT_EQ(readFile(kInvalidFile, buf, 1), -2);
}

TEST(FileLayer, NullBuffersAnswerMinusOne) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("f"), "abc");
    int h = openFile(dir.file("f").c_str(), kFileRead);
    ASSERT_NE(h, kInvalidFile);
    char buf[8];
    EXPECT_EQ(readLine(h, nullptr), -1);
    EXPECT_EQ(readFile(h, nullptr, 1), -1);
    EXPECT_EQ(readFile(h, buf, -1), -1);
    closeFile(h);
    h = openFile(dir.file("g").c_str(), kFileWrite);
    EXPECT_EQ(writeFile(h, nullptr, 1), -1);
    EXPECT_EQ(writeText(h, nullptr), -1);
    closeFile(h);
    closeFile(kInvalidFile);  // does nothing
}

TEST(FileLayer, OpenModes) {
    kvtest::TempDir dir;
    std::string f = dir.file("f");
    EXPECT_EQ(openFile(f.c_str(), kFileRead), kInvalidFile);  // read needs an existing file
    EXPECT_EQ(openFile(f.c_str(), 0), kInvalidFile);
    EXPECT_EQ(openFile(f.c_str(), 4), kInvalidFile);
    EXPECT_EQ(openFile(nullptr, kFileWrite), kInvalidFile);

    int h = openFile(f.c_str(), kFileAppend);  // append creates a missing file
    ASSERT_NE(h, kInvalidFile);
    EXPECT_EQ(writeFile(h, "one", 3), 3);
    closeFile(h);
    h = openFile(f.c_str(), kFileAppend);  // and writes at its end
    EXPECT_EQ(writeFile(h, "two", 3), 3);
    closeFile(h);
    EXPECT_EQ(kvtest::readWholeFile(f), "onetwo");

    h = openFile(f.c_str(), kFileWrite);  // write truncates
    EXPECT_EQ(writeFile(h, "3", 1), 1);
    closeFile(h);
    EXPECT_EQ(kvtest::readWholeFile(f), "3");

    h = openFile(f.c_str(), kFileRead);
    ASSERT_NE(h, kInvalidFile);
    EXPECT_LT(writeFile(h, "x", 1), 1);  // read-only handle
    closeFile(h);
}

TEST(FileLayer, WriteTextConvertsNewlinesWithin259Bytes) {
    struct Case {
        std::string text;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"", ""},
        {"\r\n", "\r\r\n"},
        {std::string(300, 'x'), std::string(259, 'x')},
        // A pair that would end past byte 259 is not started.
        {std::string(258, 'y') + "\nzz", std::string(258, 'y')},
        {std::string(257, 'y') + "\nzz", std::string(257, 'y') + "\r\n"},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        std::string f = dir.file("t");
        int h = openFile(f.c_str(), kFileWrite);
        ASSERT_NE(h, kInvalidFile);
        EXPECT_EQ(writeText(h, c.text.c_str()), static_cast<int>(c.file.size()));
        EXPECT_EQ(textLength(c.text.c_str()), static_cast<int>(c.file.size()));
        closeFile(h);
        EXPECT_EQ(kvtest::readWholeFile(f), c.file) << c.text.size();
    }
}

TEST(FileLayer, ReadLineCases) {
    struct Step {
        int result;
        std::string line;
    };
    struct Case {
        const char* what;
        std::string content;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"each line end", "abc\r\ndef\nghi\rjkl", {{5, "abc"}, {4, "def"}, {4, "ghi"}, {3, "jkl"}, {0, ""}}},
        {"blank lines are not the end", "\r\n\n\r", {{2, ""}, {1, ""}, {1, ""}, {0, ""}}},
        {"empty file", "", {{0, ""}, {0, ""}}},
        {"\\r\\n split at byte 259", std::string(258, 'a') + "\r\nb",
         {{259, std::string(258, 'a')}, {1, ""}, {1, "b"}, {0, ""}}},
        {"long line continues", std::string(300, 'x') + "\n",
         {{259, std::string(259, 'x')}, {42, std::string(41, 'x')}, {0, ""}}},
        {"exactly 259 bytes then the end", std::string(259, 'q') + "\n",
         {{259, std::string(259, 'q')}, {1, ""}, {0, ""}}},
        {"NUL ends a line", std::string("ab\0cd\n", 6), {{3, "ab"}, {3, "cd"}, {0, ""}}},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        std::string f = dir.file("r");
        kvtest::writeWholeFile(f, c.content);
        int h = openFile(f.c_str(), kFileRead);
        ASSERT_NE(h, kInvalidFile);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            char dest[260];
            std::memset(dest, '#', sizeof dest);
            EXPECT_EQ(readLine(h, dest), c.steps[i].result) << c.what << ", step " << i;
            EXPECT_EQ(std::string(dest), c.steps[i].line) << c.what << ", step " << i;
        }
        closeFile(h);
    }
}

TEST(FileLayer, SeekAndReadFile) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("s"), "0123456789");
    int h = openFile(dir.file("s").c_str(), kFileRead);
    ASSERT_NE(h, kInvalidFile);
    char buf[16] = {};
    EXPECT_EQ(seekFile(h, 4, 0), 4);
    EXPECT_EQ(readFile(h, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(seekFile(h, 1, 1), 8);
    EXPECT_EQ(seekFile(h, -2, 2), 8);
    EXPECT_EQ(readFile(h, buf, 16), 2);  // short at the end: not an error
    EXPECT_EQ(readFile(h, buf, 16), 0);
    EXPECT_EQ(seekFile(h, 0, 3), kInvalidSetFilePointer);
    EXPECT_EQ(seekFile(h, -20, 0), kInvalidSetFilePointer);
    closeFile(h);
}

// A disk that takes the first write only in part, then reports no space
// once, then takes everything.
namespace {

struct FakeDisk {
    int calls = 0;
    std::vector<size_t> attempts;  // the byte count of each write call
    int failErrno = ENOSPC;
};
FakeDisk g_disk;
int g_questions = 0;
int g_answer = 0;

ssize_t shortThenFull(int fd, const void* data, size_t count) {
    g_disk.attempts.push_back(count);
    int call = g_disk.calls++;
    if (call == 0) return ::write(fd, data, count < 100 ? count : 100);
    if (call == 1) {
        errno = g_disk.failErrno;
        return -1;
    }
    return ::write(fd, data, count);
}

int countingCallback() {
    ++g_questions;
    return g_answer;
}

intptr_t g_sendMessage = 0, g_sendW = 0, g_sendL = 0;
void* g_sendWindow = nullptr;
intptr_t recordSend(void* window, unsigned message, uintptr_t w, intptr_t l) {
    ++g_questions;
    g_sendWindow = window;
    g_sendMessage = message;
    g_sendW = static_cast<intptr_t>(w);
    g_sendL = l;
    return g_answer;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST(FileLayer, ShortWriteAskedThroughCallbackResumesAfterWrittenBytes) {
    SeamGuard guard;
    kvtest::TempDir dir;
    const std::string data = pattern(1000);
    g_disk = FakeDisk{};
    g_questions = 0;
    g_answer = 0;
    callerHooks().onDiskFull.store(&countingCallback);
    vplat::setWriteSeam(&shortThenFull);
    int h = openFile(dir.file("o").c_str(), kFileWrite);
    ASSERT_NE(h, kInvalidFile);
    EXPECT_EQ(writeFile(h, data.data(), 1000), 1000);
    closeFile(h);
    EXPECT_EQ(g_questions, 2);  // the short write and the "no space" failure
    ASSERT_EQ(g_disk.attempts.size(), 3u);
    EXPECT_EQ(g_disk.attempts[0], 1000u);
    EXPECT_EQ(g_disk.attempts[1], 900u);  // only what was not written yet
    EXPECT_EQ(g_disk.attempts[2], 900u);
    EXPECT_EQ(kvtest::readWholeFile(dir.file("o")), data);
}

TEST(FileLayer, DiskFullDeclinedReturnsBytesWritten) {
    SeamGuard guard;
    kvtest::TempDir dir;
    const std::string data = pattern(1000);
    g_disk = FakeDisk{};
    g_questions = 0;
    g_answer = 1;
    callerHooks().onDiskFull.store(&countingCallback);
    vplat::setWriteSeam(&shortThenFull);
    int h = openFile(dir.file("o").c_str(), kFileWrite);
    EXPECT_EQ(writeFile(h, data.data(), 1000), 100);
    closeFile(h);
    EXPECT_EQ(g_questions, 1);
    EXPECT_EQ(kvtest::readWholeFile(dir.file("o")), data.substr(0, 100));
}

TEST(FileLayer, DiskFullQuestionSentToResultWindowWithoutCallback) {
    SeamGuard guard;
    kvtest::TempDir dir;
    const std::string data = pattern(500);
    g_disk = FakeDisk{};
    g_questions = 0;
    g_answer = 0;
    static const vplat::WindowMessageSeam seam{nullptr, &recordSend};
    vplat::setWindowMessageSeam(&seam);
    int window = 0;
    callerHooks().resultWindow.store(&window);
    callerHooks().resultMessage.store(0x8123);
    vplat::setWriteSeam(&shortThenFull);
    int h = openFile(dir.file("o").c_str(), kFileWrite);
    EXPECT_EQ(writeFile(h, data.data(), 500), 500);
    closeFile(h);
    EXPECT_EQ(g_questions, 2);
    EXPECT_EQ(g_sendWindow, &window);
    EXPECT_EQ(g_sendMessage, 0x8123);
    EXPECT_EQ(g_sendW, 2);
    EXPECT_EQ(g_sendL, -9);
    EXPECT_EQ(kvtest::readWholeFile(dir.file("o")), data);
}

TEST(FileLayer, ShortWriteWithoutAnyHookReturnsAtOnce) {
    SeamGuard guard;
    kvtest::TempDir dir;
    const std::string data = pattern(300);
    g_disk = FakeDisk{};
    vplat::setWriteSeam(&shortThenFull);
    int h = openFile(dir.file("o").c_str(), kFileWrite);
    EXPECT_EQ(writeFile(h, data.data(), 300), 100);
    closeFile(h);
    EXPECT_EQ(g_disk.calls, 1);
}

TEST(FileLayer, WriteErrorThatSpaceCannotMendIsNotAsked) {
    SeamGuard guard;
    kvtest::TempDir dir;
    const std::string data = pattern(300);
    g_disk = FakeDisk{};
    g_disk.failErrno = EIO;
    g_questions = 0;
    g_answer = 0;
    callerHooks().onDiskFull.store(&countingCallback);
    vplat::setWriteSeam(&shortThenFull);
    int h = openFile(dir.file("o").c_str(), kFileWrite);
    EXPECT_EQ(writeFile(h, data.data(), 300), 100);  // asked once for the short write, then EIO
    closeFile(h);
    EXPECT_EQ(g_questions, 1);
    EXPECT_EQ(g_disk.calls, 2);
}
