// What a run does with the files it is given, through the exports as a
// caller meets it: an output that names an input or another output is
// refused before anything is opened for writing, a device named as output
// stays the device it is, a status file that cannot be written fails the
// run, and input files that would exhaust the stack or the memory are
// refused with a report.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VelaMpeg.h"
#include "avi_fixture.h"
#include "capture.h"
#include "platform/posix_file.h"
#include "run_helpers.h"
#include "support/testutil.h"

namespace {

using runtest::caller;

void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

// One output named like an input (or like another output): the files the
// case writes first, with their contents, and the two keywords the refusal
// names.
struct SameFileCase {
    const char* label;
    const char* first;
    const char* second;
};

const SameFileCase kSameFileCases[] = {
    {"avi_as_system_stream", "video_input_file", "system_output_file"},
    {"pcm_as_audio_stream", "audio_input_file", "audio_output_file"},
    {"picture_file_as_video_stream", "video_input_file", "video_output_file"},
    {"event_file_as_system_stream", "timecode_file", "system_output_file"},
    {"video_stream_as_audio_stream", "video_output_file", "audio_output_file"},
    {"system_stream_as_log", "system_output_file", "log_file"},
    {"link_to_avi_as_system_stream", "video_input_file", "system_output_file"},
};

class SameFileRunThreaded : public ::testing::TestWithParam<SameFileCase> {
protected:
    void SetUp() override { runtest::installCaller(); }
    void TearDown() override { runtest::removeCaller(); }
    kvtest::TempDir dir_;
};

}  // namespace

TEST_P(SameFileRunThreaded, IsRefusedAndEveryFileKeepsItsBytes) {
    const SameFileCase& k = GetParam();
    const std::string label = k.label;
    avitest::AviFixture avi;
    std::map<std::string, std::string> files = {
        {"clip.avi", avi.build()},
        {"s.pcm", std::string(44100 * 4, '\x21')},
        {"pic000.yuv", "picture 0"},
        {"pic001.yuv", "picture 1"},
        {"events.txt", "00:00:00:00 START\n00:00:01:00 END\n"},
        {"old.mpg", "an earlier stream"},
    };
    for (const auto& [name, bytes] : files) kvtest::writeWholeFile(dir_.file(name), bytes);

    EngineConfig c = runtest::pushedConfig(dir_, true, false, 30);
    if (label == "avi_as_system_stream" || label == "link_to_avi_as_system_stream") {
        c.interface_module = 6;
        setName(c.video_input_file, dir_.file("clip.avi"));
        c.video_output_file[0] = '\0';
        std::string out = dir_.file("clip.avi");
        if (label == "link_to_avi_as_system_stream") {
            std::filesystem::create_symlink(dir_.file("clip.avi"), dir_.file("out.mpg"));
            out = dir_.file("out.mpg");
        }
        setName(c.system_output_file, out);
    } else if (label == "pcm_as_audio_stream" || label == "picture_file_as_video_stream") {
        c.interface_module = 1;
        c.input_file_number = 2;
        setName(c.video_input_file, dir_.file("pic%03d.yuv"));
        setName(c.audio_input_file, dir_.file("s.pcm"));
        setName(c.audio_output_file, dir_.file("out.mp2"));
        if (label == "pcm_as_audio_stream") setName(c.audio_output_file, dir_.file("s.pcm"));
        if (label == "picture_file_as_video_stream") setName(c.video_output_file, dir_.file("pic001.yuv"));
    } else if (label == "event_file_as_system_stream") {
        setName(c.timecode_file, dir_.file("events.txt"));
        c.video_output_file[0] = '\0';
        setName(c.system_output_file, dir_.file("events.txt"));
    } else if (label == "video_stream_as_audio_stream") {
        setName(c.video_output_file, dir_.file("old.mpg"));
        setName(c.audio_output_file, dir_.file("old.mpg"));
    } else {
        c.video_output_file[0] = '\0';
        setName(c.system_output_file, dir_.file("old.mpg"));
        setName(c.log_file, dir_.file("old.mpg"));
    }
    const std::string refusal =
        std::string("Parameters \"") + k.first + "\" and \"" + k.second + "\" name the same file.";
    {
        StdoutCapture out;
        EXPECT_EQ(VelaMpegCheckConfig(&c), -2);
        const std::string text = out.text();
        EXPECT_NE(text.find("ERROR in checkConfig: " + refusal), std::string::npos) << text;
    }
    // The run checks the same block and ends before it writes anything.
    caller().reset();
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    {
        StdoutCapture out;
        ASSERT_EQ(VelaMpegStartEncode(), 0);
        EXPECT_TRUE(caller().waitEnd(60));
        EXPECT_TRUE(runtest::waitNotRunning(10));
        EXPECT_NE(out.text().find(refusal), std::string::npos);
    }
    {
        std::lock_guard<std::mutex> hold(caller().lock);
        ASSERT_FALSE(caller().endResults.empty());
        EXPECT_EQ(caller().endResults[0], -2);
    }
    for (const auto& [name, bytes] : files) EXPECT_EQ(kvtest::readWholeFile(dir_.file(name)), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, SameFileRunThreaded, ::testing::ValuesIn(kSameFileCases),
                         [](const ::testing::TestParamInfo<SameFileCase>& info) { return info.param.label; });

namespace {

// Runs with the real stages, fed with one still picture.
class FileRunThreaded : public ::testing::Test {
protected:
    void SetUp() override { runtest::installCaller(); }
    void TearDown() override {
        runtest::removeCaller();
        VelaMpegSetCallbackOnDiskfull(nullptr);
        vplat::setWriteSeam(nullptr);
    }
    int run(const EngineConfig& c) {
        caller().reset();
        EXPECT_EQ(VelaMpegSetConfig(&c), 0);
        EXPECT_EQ(VelaMpegStartEncode(), 0);
        std::thread feeder([] { runtest::feedPictures(runtest::bitmap(176, 144, 40, 90, 140)); });
        EXPECT_TRUE(caller().waitEnd(120));
        feeder.join();
        EXPECT_TRUE(runtest::waitNotRunning(10));
        std::lock_guard<std::mutex> hold(caller().lock);
        return caller().endResults.empty() ? 999 : caller().endResults[0];
    }
    std::string log() const { return kvtest::readWholeFile(dir_.file("run.log")); }
    kvtest::TempDir dir_;
};

// True when fd is open on a file whose name ends in ".status".
bool isStatusFile(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string name(target, static_cast<size_t>(n));
    return name.size() > 7 && name.compare(name.size() - 7, 7, ".status") == 0;
}

// The disk is full for the status file only.
ssize_t statusDiskFull(int fd, const void* data, size_t count) {
    if (isStatusFile(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, count);
}

}  // namespace

// /dev/null as the video stream: the check opens it in place, the run writes
// into it and ends 0, and it is still the character device afterwards. The
// log of an earlier run is replaced by this run's.
TEST_F(FileRunThreaded, DevNullAsOutputKeepsWorking) {
    kvtest::writeWholeFile(dir_.file("run.log"), "line of an earlier run\n");
    EngineConfig c = runtest::pushedConfig(dir_, true, false, 15);
    setName(c.video_output_file, "/dev/null");
    EXPECT_EQ(run(c), 0) << log();
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_EQ(log().find("earlier run"), std::string::npos) << log();
    EXPECT_NE(log().find("Velacore MPEG encoding engine"), std::string::npos) << log();
}

// A status file that cannot be written on a full disk fails the run with
// -5 and says so in the log; with room the same run ends 0.
TEST_F(FileRunThreaded, StatusFileOnAFullDiskFailsTheRun) {
    EngineConfig c = runtest::pushedConfig(dir_, true, false, 15);
    setName(c.status_output_file, dir_.file("rate.status"));
    VelaMpegSetCallbackOnDiskfull([]() { return 1; });  // no space can be freed
    vplat::setWriteSeam(&statusDiskFull);
    EXPECT_EQ(run(c), -5) << log();
    EXPECT_NE(log().find("ERROR in writeStatus: Could not write encoder status file \"" + dir_.file("rate.status")),
              std::string::npos)
        << log();
    vplat::setWriteSeam(nullptr);
    EXPECT_EQ(run(c), 0) << log();
    EXPECT_EQ(std::filesystem::file_size(dir_.file("rate.status")), 14376u);
}

// Files that would crash the input, plan gigabytes or code with wrong
// matrices: each run ends with its report.
TEST_F(FileRunThreaded, HostileInputFilesEndTheRunWithAReport) {
    kvtest::writeWholeFile(dir_.file("nested.avi"), avitest::nestedHeaderLists(100000));
    std::string events;
    for (int i = 0; i < 23; ++i) events += "00:00:00:00 START\n23:59:59:24 END\n";
    kvtest::writeWholeFile(dir_.file("events.txt"), events);
    // Values beyond a byte, which their low 8 bits would pass as 44, 8, 8.
    std::string matrix = "INTRA\n300 -248 264";
    for (int i = 3; i < 64; ++i) matrix += " 16";
    kvtest::writeWholeFile(dir_.file("q.txt"), matrix + "\nNONINTRA_DEFAULT\n");
    kvtest::writeWholeFile(dir_.file("matrix_events.txt"),
                           "00:00:00:00 START\n00:00:00:00 QMATRIX " + dir_.file("q.txt") + "\n00:00:00:15 END\n");
    struct Case {
        const char* what;
        int rc;
        const char* log;
    };
    const Case cases[] = {
        {"nested.avi", -3, "ERROR in readListChunk: LIST chunks nested deeper than 8 levels."},
        {"events.txt", -2,
         "ERROR in checkEventList: Too many pictures in the timecode list: more than 5184000 (24 hours at 60 pictures "
         "per second)."},
        {"matrix_events.txt", -5, "the INTRA matrix in the quantizer matrix file"},
    };
    for (const Case& k : cases) {
        EngineConfig c = runtest::pushedConfig(dir_, true, false, 15);
        if (std::string(k.what) == "nested.avi") {
            c.interface_module = 6;
            setName(c.video_input_file, dir_.file(k.what));
        } else {
            setName(c.timecode_file, dir_.file(k.what));
        }
        EXPECT_EQ(run(c), k.rc) << k.what << log();
        EXPECT_NE(log().find(k.log), std::string::npos) << k.what << log();
    }
    EXPECT_NE(log().find("Value 1 of the INTRA matrix in the quantizer matrix file \"" + dir_.file("q.txt") +
                         "\" is 300 (entries must lie in 1..255)."),
              std::string::npos)
        << log();
}
