// Runs through the libraries as a caller loads them: bound by name, only the
// stages this build carries. Loading, running, unloading and loading again
// leaves no engine thread behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "VelaMpeg.h"
#include "capture.h"
#include "support/testutil.h"

namespace {

const char* const kLibraries[] = {"libVelacore1.so", "libVelacore2.so"};

std::atomic<int> g_endCalls{0};
std::atomic<int> g_endResult{999};
void onEnd(int result) {
    g_endResult.store(result);
    g_endCalls.fetch_add(1);
}

// Tasks listed for this process now.
int tasksListed() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Threads of this process. The first thread start makes a sanitizer start
// its own helper thread, so one thread is started and joined first. A
// joined thread can stay listed for a moment while the kernel finishes its
// exit, so the count is read until it settles: with `expected`, until it is
// no more than that (for up to 2 s, so a thread left running still shows);
// without, the least of reads over 50 ms.
int threadCount(int expected = -1) {
    static const bool warm = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warm;
    int n = tasksListed();
    const int reads = expected >= 0 ? 400 : 10;
    for (int i = 0; i < reads && !(expected >= 0 && n <= expected); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = expected >= 0 ? tasksListed() : std::min(n, tasksListed());
    }
    return n;
}

template <class Fn>
Fn bind(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
}

struct Engine {
    void* lib;
    PFN_VelaMpegInitParam initParam;
    PFN_VelaMpegGetConfig getConfig;
    PFN_VelaMpegSetConfig setConfig;
    PFN_VelaMpegSetCallbackOnEnd setCallbackOnEnd;
    PFN_VelaMpegStartEncode startEncode;
    PFN_VelaMpegStopEncode stopEncode;
    PFN_VelaMpegRunning running;
    PFN_VelaMpegGetReturnCode getReturnCode;
    PFN_VelaMpegSetVideoData setVideoData;
    PFN_VelaMpegPutAudioData putAudioData;

    explicit Engine(void* l)
        : lib(l),
          initParam(bind<PFN_VelaMpegInitParam>(l, "VelaMpegInitParam")),
          getConfig(bind<PFN_VelaMpegGetConfig>(l, "VelaMpegGetConfig")),
          setConfig(bind<PFN_VelaMpegSetConfig>(l, "VelaMpegSetConfig")),
          setCallbackOnEnd(bind<PFN_VelaMpegSetCallbackOnEnd>(l, "VelaMpegSetCallbackOnEnd")),
          startEncode(bind<PFN_VelaMpegStartEncode>(l, "VelaMpegStartEncode")),
          stopEncode(bind<PFN_VelaMpegStopEncode>(l, "VelaMpegStopEncode")),
          running(bind<PFN_VelaMpegRunning>(l, "VelaMpegRunning")),
          getReturnCode(bind<PFN_VelaMpegGetReturnCode>(l, "VelaMpegGetReturnCode")),
          setVideoData(bind<PFN_VelaMpegSetVideoData>(l, "VelaMpegSetVideoData")),
          putAudioData(bind<PFN_VelaMpegPutAudioData>(l, "VelaMpegPutAudioData")) {}
};

// A pushed-picture run of 30 black pictures into an MPEG-1 video stream.
void configure(Engine& e, const kvtest::TempDir& dir) {
    ASSERT_EQ(e.initParam(), 0);
    EngineConfig c;
    ASSERT_EQ(e.getConfig(&c), 0);
    c.interface_module = 7;
    c.picture_width = 176;
    c.picture_height = 144;
    c.frame_rate_code = 3;
    c.total_pictures = 30;
    std::snprintf(c.video_output_file, VELA_NAME_SIZE, "%s", dir.file("out.m1v").c_str());
    std::snprintf(c.log_file, VELA_NAME_SIZE, "%s", dir.file("run.log").c_str());
    ASSERT_EQ(e.setConfig(&c), 0);
    ASSERT_EQ(e.setCallbackOnEnd(onEnd), 0);
}

TEST(LibraryRunThreaded, RunEndsWithOneCallbackThenNotRunningAndUnloadLeavesNoThread) {
    const int baseline = threadCount();
    for (const char* name : kLibraries) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            kvtest::TempDir dir;
            void* lib = dlopen(kvtest::outPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(lib, nullptr) << dlerror();
            {
                Engine e(lib);
                configure(e, dir);
                g_endCalls.store(0);
                EXPECT_EQ(e.running(), VELA_INVALID_ARGUMENT);
                // A second start while the run is active is refused.
                std::atomic<int> second{1};
                std::thread again([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    second.store(e.startEncode());
                });
                std::atomic<bool> stop{false};
                std::thread feeder([&] {
                    std::string picture(176 * 144 * 3 + 40, '\0');
                    BitmapInfoHeader h{};
                    h.biSize = 40;
                    h.biWidth = 176;
                    h.biHeight = 144;
                    h.biPlanes = 1;
                    h.biBitCount = 24;
                    std::memcpy(picture.data(), &h, sizeof h);
                    for (int n = 0; n < 30 && !stop.load();) {
                        if (e.setVideoData(picture.data(), 100) == 0) ++n;
                        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                });
                EXPECT_EQ(e.startEncode(), 0);
                again.join();
                EXPECT_EQ(second.load(), VELA_INVALID_ARGUMENT);
                for (int i = 0; i < 500 && e.running() == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                stop.store(true);
                feeder.join();
                EXPECT_EQ(e.running(), VELA_INVALID_ARGUMENT);
                EXPECT_EQ(g_endCalls.load(), 1);
                EXPECT_EQ(g_endResult.load(), 0);
                int rc = 1;
                EXPECT_EQ(e.getReturnCode(&rc), 0);
                EXPECT_EQ(rc, 0);
                // The run removed its hand-over: pushes fail, nothing crashes.
                std::string picture(176 * 144 * 3 + 40, '\0');
                EXPECT_EQ(e.setVideoData(picture.data(), 0), VELA_IPC);
                EXPECT_EQ(e.stopEncode(), VELA_INVALID_ARGUMENT);
                const std::string log = kvtest::readWholeFile(dir.file("run.log"));
                EXPECT_EQ(kvtest::readWholeFile(dir.file("out.m1v")).substr(0, 4), std::string("\x00\x00\x01\xB3", 4));
                EXPECT_NE(log.find("Number of pictures:         30"), std::string::npos) << log;
            }
            EXPECT_EQ(dlclose(lib), 0);
            EXPECT_EQ(threadCount(baseline), baseline);
        }
    }
}

TEST(LibraryRunThreaded, UnloadRightAfterTheStartJoinsTheEncodeThread) {
    const int baseline = threadCount();
    for (const char* name : kLibraries) {
        SCOPED_TRACE(name);
        kvtest::TempDir dir;
        void* lib = dlopen(kvtest::outPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        {
            Engine e(lib);
            configure(e, dir);
            g_endCalls.store(0);
            EXPECT_EQ(e.startEncode(), 0);
        }
        // The encode thread may still be in its last instructions.
        EXPECT_EQ(dlclose(lib), 0);
        EXPECT_EQ(threadCount(baseline), baseline);
        EXPECT_EQ(g_endCalls.load(), 1);
    }
}

// Nothing outside the engine can deliver window messages through the
// shipped libraries: registering a window is refused with a message that
// names the callbacks to use, and unregistering still succeeds.
TEST(LibraryResultWindow, RegisteringAWindowIsRefusedAndSaysWhatToUse) {
    for (const char* name : kLibraries) {
        SCOPED_TRACE(name);
        void* lib = dlopen(kvtest::outPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto setResult = bind<PFN_VelaMpegSetResult>(lib, "VelaMpegSetResult");
        ASSERT_NE(setResult, nullptr);
        int window = 0;
        StdoutCapture out;
        EXPECT_EQ(setResult(&window, 0x8123), VELA_INVALID_ARGUMENT);
        EXPECT_EQ(out.text(),
                  "ERROR in VelaMpegSetResult: Window messages cannot be delivered by this engine; register "
                  "VelaMpegSetCallbackOnEnd and VelaMpegSetCallbackOnDiskfull instead.\n");
        EXPECT_EQ(setResult(nullptr, 0), 0);
        EXPECT_EQ(dlclose(lib), 0);
    }
}

}  // namespace
