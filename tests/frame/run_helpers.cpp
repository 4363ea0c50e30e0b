#include "run_helpers.h"

#include <chrono>
#include <cstring>

#include "frame/config.h"
#include "platform/window_message.h"
#include "support/exports_run.h"

namespace runtest {
namespace {

Caller g_caller;
int g_window;  // its address is the window handle

void onEnd(int result) {
    std::lock_guard<std::mutex> hold(g_caller.lock);
    g_caller.endResults.push_back(result);
    g_caller.ended.store(true);
    g_caller.changed.notify_all();
}

void onProgress(double seconds) {
    g_caller.progressCalls.fetch_add(1);
    g_caller.lastProgress.store(seconds);
}

void post(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (window != &g_window || message != 0x8123) return;
    std::lock_guard<std::mutex> hold(g_caller.lock);
    g_caller.posts.emplace_back(wParam, lParam);
}

// The disk-full question is answered "do not retry".
intptr_t send(void*, unsigned, uintptr_t, intptr_t) { return 1; }

const vplat::WindowMessageSeam kSeam{post, send};

void name(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

}  // namespace

EngineConfig pushedConfig(const kvtest::TempDir& dir, bool video, bool audio, int pictures) {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.interface_module = 7;
    c.picture_width = 176;
    c.picture_height = 144;
    c.frame_rate_code = 3;
    c.total_pictures = pictures;
    c.preview_range = 1;
    if (video) name(c.video_output_file, dir.file("out.m1v"));
    if (audio) name(c.audio_output_file, dir.file("out.mp2"));
    name(c.log_file, dir.file("run.log"));
    return c;
}

void Caller::reset() {
    std::lock_guard<std::mutex> hold(lock);
    endResults.clear();
    posts.clear();
    ended.store(false);
    progressCalls.store(0);
    lastProgress.store(0.0);
}

bool Caller::waitEnd(int seconds) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(seconds), [this] { return !endResults.empty(); });
}

Caller& caller() { return g_caller; }

void installCaller() {
    g_caller.reset();
    VelaMpegSetCallbackOnEnd(onEnd);
    VelaMpegSetCallbackOnProgress(onProgress);
    // The window can be registered once something delivers its messages.
    vplat::setWindowMessageSeam(&kSeam);
    VelaMpegSetResult(&g_window, 0x8123);
}

void removeCaller() {
    VelaMpegSetCallbackOnEnd(nullptr);
    VelaMpegSetCallbackOnProgress(nullptr);
    VelaMpegSetResult(nullptr, 0);
    vplat::setWindowMessageSeam(nullptr);
}

std::string bitmap(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    std::string s = kvrun::bitmapHeader(width, height);
    for (int i = 0; i < width * height; ++i) {
        s.push_back(static_cast<char>(b));
        s.push_back(static_cast<char>(g));
        s.push_back(static_cast<char>(r));
    }
    return s;
}

int feedPictures(const std::string& picture) {
    int taken = 0;
    while (!g_caller.ended.load()) {
        int rc = VelaMpegSetVideoData(const_cast<char*>(picture.data()), 100);
        if (rc == 0) {
            ++taken;
        } else if (rc != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return taken;
}

int64_t feedAudio(const std::string& pcm, int blockBytes) {
    int64_t done = 0;
    while (done < static_cast<int64_t>(pcm.size()) && !g_caller.ended.load()) {
        const int n = static_cast<int>(std::min<int64_t>(blockBytes, static_cast<int64_t>(pcm.size()) - done));
        void* p = const_cast<char*>(pcm.data() + done);
        int rc = VelaMpegPutAudioData(&p, n, 100);
        if (rc == 0) {
            done += n;
        } else if (rc != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return done;
}

bool waitNotRunning(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (VelaMpegRunning() == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace runtest
