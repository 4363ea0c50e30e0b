/*
 * Checks where log text goes and in what form: standard output, a log file, both or neither.
 * openLog sets the file name, the console flag and the active flag; errorMessage, warningMessage
 * and printLogfile then write through that shared state until closeLog resets it. The file is
 * opened by the first line written, not by openLog, so a bad path shows up only with a line.
 * Because the state is global to the process, each test that changes it holds a LogGuard, and a
 * test closes the log before it reads the file back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "frame/log.h"
#include "platform/posix_file.h"
#include "support/testutil.h"

namespace {

// Every test leaves the log in its load-time state.
struct LogGuard {
    // Runs after the test's other locals are gone, since the guard is declared first, and also
    // when an ASSERT leaves the test early. The write seam is removed first so that closing and
    // reopening use real writes.
    ~LogGuard() {
        vplat::setWriteSeam(nullptr);
        closeLog();
        openLog("-", 1, 0);
    }
};

}  // namespace

// errorMessage and warningMessage add a line end of their own, even to text that already has one,
// hence the empty line after the second report. printLogfile adds nothing, so its callers pass the
// line end.
TEST(Log, ReportsGoToStandardOutputOutsideARun) {
    LogGuard guard;
    StdoutCapture out;
    errorMessage("openThing", "Could not open %s (%d).", "x", 5);
    errorMessage("twice", "ends with its own line end\n");
    warningMessage("setProgress", "Ignoring negative value %f.", -1.5);
    printLogfile("plain %d\n", 7);
    EXPECT_EQ(out.text(),
              "ERROR in openThing: Could not open x (5).\n"
              "ERROR in twice: ends with its own line end\n\n"
              "WARNING in setProgress: Ignoring negative value -1.500000.\n"
              "plain 7\n");
    EXPECT_EQ(logActive(), 0);
}

// The console flag is 0 here, so the lines go to the file alone. The line end "\n" becomes "\r\n"
// in the file, while standard output keeps the plain "\n".
TEST(Log, LogFileGetsCrLfAndConsoleFlagGatesStandardOutput) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("run.log");
    StdoutCapture out;
    openLog(f.c_str(), 0, 1);
    EXPECT_EQ(logActive(), 1);
    errorMessage("stage", "first");
    printLogfile("count %d\n", 3);
    closeLog();
    EXPECT_EQ(logActive(), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(kvtest::readWholeFile(f), "ERROR in stage: first\r\ncount 3\r\n");
}

// The name holds conversion signs, among them %n, which would write to memory if the finished text
// were used as a format a second time. The log's own file name carries some too.
TEST(Log, PercentInNamesIsWrittenUnchanged) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("log%d%s.txt");
    const char* name = "movie%s%n%d.m1v";
    StdoutCapture out;
    openLog(f.c_str(), 1, 1);
    errorMessage("openOutput", "Could not create file \"%s\".", name);
    closeLog();
    std::string expect = std::string("ERROR in openOutput: Could not create file \"") + name + "\".\n";
    EXPECT_EQ(out.text(), expect);
    EXPECT_EQ(kvtest::readWholeFile(f), expect.substr(0, expect.size() - 1) + "\r\n");
}

// A line keeps at most 257 characters plus its line end. The head takes 44 characters, so 213 of
// the 260 n's remain and the closing quote and full stop are lost. With "\r\n" the record is 259
// bytes in the file.
TEST(Log, LongReportIsCutButKeepsItsLineEnd) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("long.log");
    const std::string name(260, 'n');  // a file name longer than a line
    StdoutCapture out;
    openLog(f.c_str(), 1, 1);
    errorMessage("openOutput", "Could not create file \"%s\".", name.c_str());
    errorMessage("openOutput", "two\nlines");
    printLogfile("%s\n", name.c_str());
    printLogfile("next\n");
    closeLog();
    std::string console = out.text();
    std::string log = kvtest::readWholeFile(f);

    const std::string head = "ERROR in openOutput: Could not create file \"";
    std::string line1 = head + name.substr(0, 257 - head.size()) + "\n";
    std::string line3 = name.substr(0, 257) + "\n";
    EXPECT_EQ(console, line1 + "ERROR in openOutput: two\nlines\n" + line3 + "next\n");
    // Builds the expected file text from the console text by putting "\r" before each "\n",
    // including one in the middle of a report.
    auto crlf = [](std::string s) {
        std::string r;
        for (char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return r;
    };
    EXPECT_EQ(log, crlf(line1) + crlf("ERROR in openOutput: two\nlines\n") + crlf(line3) + "next\r\n");
    EXPECT_EQ(crlf(line1).size(), 259u);
}

// Growth from "\n" to "\r\n" counts towards the 259-byte limit. The first record is 12 bytes of
// head, 61 times 4 bytes, then "a\r\n": 12 + 244 + 3 = 259. The second has no head, so 64 groups
// fit: 256 + 3 = 259.
TEST(Log, ReportWithManyNewlinesFitsTheLogLine) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("nl.log");
    std::string text;
    for (int i = 0; i < 100; ++i) text += "ab\n";  // 300 bytes, 400 once in the file
    openLog(f.c_str(), 0, 1);
    errorMessage("x", "%s", text.c_str());
    printLogfile("%s", text.c_str());
    printLogfile("end\n");
    closeLog();
    auto rep = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    // Each record is cut to 259 bytes in the file, its last "\r\n" included.
    std::string rec1 = "ERROR in x: " + rep("ab\r\n", 61) + "a\r\n";
    std::string rec2 = rep("ab\r\n", 64) + "a\r\n";
    EXPECT_EQ(rec1.size(), 259u);
    EXPECT_EQ(rec2.size(), 259u);
    EXPECT_EQ(kvtest::readWholeFile(f), rec1 + rec2 + "end\r\n");
}

// openLog itself prints nothing about the bad path. Each line tries to open the file again, so the
// failure report follows each one, and it obeys the console flag like other text.
TEST(Log, LogFileThatCannotBeOpenedIsReportedOnStandardOutputEachLine) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("missing/dir/run.log");
    {
        StdoutCapture out;
        openLog(f.c_str(), 1, 1);
        errorMessage("stage", "one");
        errorMessage("stage", "two");
        std::string fail = "ERROR in printLogfile: Could not open logfile \"" + f + "\".\n";
        EXPECT_EQ(out.text(), "ERROR in stage: one\n" + fail + "ERROR in stage: two\n" + fail);
    }
    {
        // With the console off (as during a run) nothing reaches standard output.
        StdoutCapture out;
        openLog(f.c_str(), 0, 1);
        errorMessage("stage", "three");
        EXPECT_EQ(out.text(), "");
    }
    {
        // The next line tries again: once the folder exists, the log opens.
        ASSERT_EQ(kvtest::runCommand("mkdir -p '" + dir.file("missing/dir") + "'"), 0);
        StdoutCapture out;
        errorMessage("stage", "four");
        closeLog();
        EXPECT_EQ(out.text(), "");
        // Only the line written after the folder existed is in the file; the earlier ones were not
        // kept for later.
        EXPECT_EQ(kvtest::readWholeFile(f), "ERROR in stage: four\r\n");
    }
}

namespace {
// Writes the first half for real and returns that smaller count, so the log sees a short write and
// not an error return of -1.
ssize_t halfWrite(int fd, const void* data, size_t count) { return ::write(fd, data, count / 2); }
}  // namespace

// The failure report must not go into the log, because writing it there would use the same failing
// path again. One failed write does not close the file either: once the seam is gone, "after"
// still arrives as the last 7 bytes.
TEST(Log, ShortWriteToLogIsReportedOnStandardOutputOnly) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("short.log");
    StdoutCapture out;
    openLog(f.c_str(), 1, 1);
    printLogfile("0123456789\n");  // opens the file
    vplat::setWriteSeam(&halfWrite);
    errorMessage("stage", "abcdefghij");
    vplat::setWriteSeam(nullptr);
    printLogfile("after\n");
    closeLog();
    EXPECT_EQ(out.text(), "0123456789\nERROR in stage: abcdefghij\n"
                          "ERROR in printLogfile: Could not write to logfile \"" + f + "\".\nafter\n");
    std::string log = kvtest::readWholeFile(f);
    EXPECT_EQ(log.find("Could not write"), std::string::npos);  // never into the log itself
    EXPECT_EQ(log.substr(log.size() - 7), "after\r\n");  // the log stayed open
}

// The log was opened with the console off, yet the line after closeLog appears on standard output.
// It is missing from the file, which shows that the old name is forgotten and not opened again.
TEST(Log, CloseLogRestoresConsoleAndClearsName) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string f = dir.file("c.log");
    openLog(f.c_str(), 0, 1);
    printLogfile("in\n");
    closeLog();
    StdoutCapture out;
    errorMessage("after", "close");
    EXPECT_EQ(out.text(), "ERROR in after: close\n");
    EXPECT_EQ(kvtest::readWholeFile(f), "in\r\n");
    EXPECT_EQ(logActive(), 0);
}

TEST(Log, EmptyOrDashLogNameWritesNoFile) {
    LogGuard guard;
    kvtest::TempDir dir;
    std::string cwd = std::filesystem::current_path().string();
    // Working inside the empty folder makes a file created under a relative name such as "-"
    // visible to the is_empty check. The old directory is restored before the folder is removed.
    std::filesystem::current_path(dir.path());
    for (const char* name : {"", "-"}) {
        StdoutCapture out;
        openLog(name, 0, 1);
        errorMessage("stage", "lost");
        closeLog();
        EXPECT_EQ(out.text(), "");
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Log, BannerNamesVersion) {
    EXPECT_NE(std::string(engineBanner()).find("2.5"), std::string::npos);
}
