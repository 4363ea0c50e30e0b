// Encodes raw bottom-up 24-bit pictures through a Velacore library's exports
// (pushed pictures) and prints the time of the encode itself.
//   encode_pushed LIB FRAMES.bgr W H COUNT STANDARD BITRATE VBV_BITS OUT
// KV_SET="field=value,..." overrides integer fields of the configuration
// (for instance progressive_sequence=0,gop_m=1,low_quality=512).
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VelaMpeg.h"

namespace {
std::mutex g_lock;
std::condition_variable g_changed;
bool g_ended = false;
int g_result = 999;
std::chrono::steady_clock::time_point g_endTime;

void onEnd(int result) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_endTime = std::chrono::steady_clock::now();
    g_result = result;
    g_ended = true;
    g_changed.notify_all();
}

#define KV_FIELD(f) {#f, offsetof(EngineConfig, f)}
const struct {
    const char* name;
    size_t offset;
} kIntFields[] = {KV_FIELD(downsampling),      KV_FIELD(filter_mode),       KV_FIELD(filter_offset),
                  KV_FIELD(upper_bitrate),     KV_FIELD(noise_reduction),   KV_FIELD(gop_size),
                  KV_FIELD(gop_n),             KV_FIELD(gop_m),             KV_FIELD(vbv_buffer_low),
                  KV_FIELD(vbv_buffer_high),   KV_FIELD(vbv_buffer_target), KV_FIELD(vbv_buffer_start),
                  KV_FIELD(intra_dc_precision), KV_FIELD(progressive_sequence), KV_FIELD(progressive_frame),
                  KV_FIELD(low_quality),       KV_FIELD(default_qmatrix),   KV_FIELD(frame_rate_code)};

bool applyOverrides(EngineConfig* c, const char* text) {
    std::string all = text;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(at, end - at);
        at = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        bool found = false;
        for (const auto& f : kIntFields) {
            if (item.compare(0, eq, f.name) == 0 && std::strlen(f.name) == eq) {
                const int32_t v = static_cast<int32_t>(std::strtol(item.c_str() + eq + 1, nullptr, 0));
                std::memcpy(reinterpret_cast<char*>(c) + f.offset, &v, sizeof v);
                found = true;
            }
        }
        if (!found) return false;
    }
    return true;
}

template <class Fn>
Fn sym(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (p == nullptr) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<Fn>(p);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr, "usage: %s LIB FRAMES.bgr W H COUNT STANDARD BITRATE VBV_BITS OUT\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]), count = std::atoi(argv[5]);
    const int standard = std::atoi(argv[6]), bitrate = std::atoi(argv[7]), vbv = std::atoi(argv[8]);
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string raw(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    const size_t bytes = static_cast<size_t>(w) * h * 3;
    BitmapInfoHeader bh{};
    bh.biSize = 40;
    bh.biWidth = w;
    bh.biHeight = h;
    bh.biPlanes = 1;
    bh.biBitCount = 24;
    std::vector<std::string> frames;
    for (int i = 0; i < count && (i + 1) * bytes <= raw.size(); ++i) {
        std::string f(reinterpret_cast<const char*>(&bh), sizeof bh);
        f.append(raw, i * bytes, bytes);
        frames.push_back(std::move(f));
    }
    auto getDefault = sym<PFN_VelaMpegGetDefaultConfig>(lib, "VelaMpegGetDefaultConfig");
    auto setConfig = sym<PFN_VelaMpegSetConfig>(lib, "VelaMpegSetConfig");
    auto setEnd = sym<PFN_VelaMpegSetCallbackOnEnd>(lib, "VelaMpegSetCallbackOnEnd");
    auto start = sym<PFN_VelaMpegStartEncode>(lib, "VelaMpegStartEncode");
    auto setVideo = sym<PFN_VelaMpegSetVideoData>(lib, "VelaMpegSetVideoData");
    auto running = sym<PFN_VelaMpegRunning>(lib, "VelaMpegRunning");
    EngineConfig c;
    getDefault(&c, standard);
    c.mpeg_standard = standard;
    c.interface_module = 7;
    c.picture_width = w;
    c.picture_height = h;
    c.frame_rate_code = 3;
    c.total_pictures = static_cast<int>(frames.size());
    c.bitrate = bitrate;
    c.vbv_buffer_size = vbv;
    c.vbv_buffer_low = vbv - 1;
    c.vbv_buffer_target = vbv - 1;
    c.vbv_buffer_start = vbv - 16385;
    c.gop_m = 3;
    if (standard == 2) c.aspect_ratio_code = 2;
    if (const char* set = std::getenv("KV_SET"); set != nullptr && !applyOverrides(&c, set)) {
        std::fprintf(stderr, "bad KV_SET %s\n", set);
        return 2;
    }
    std::snprintf(c.video_output_file, VELA_NAME_SIZE, "%s", argv[9]);
    if (setConfig(&c) != 0) return 3;
    setEnd(onEnd);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (const std::string& f : frames) {
            while (!stop.load()) {
                if (setVideo(const_cast<char*>(f.data()), 100) == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    if (start() != 0) return 4;
    const auto t1 = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> hold(g_lock);
        g_changed.wait(hold, [] { return g_ended; });
    }
    stop.store(true);
    feeder.join();
    while (running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double startWait = std::chrono::duration<double>(t1 - t0).count();
    const double afterStart = std::chrono::duration<double>(g_endTime - t1).count();
    // The run starts coding at once, inside the start's fixed wait, so the
    // encode is counted from the start call to the end callback, less the
    // run clean-up's fixed wait (it sleeps before the callback).
    constexpr double kCleanupWait = 1.0;
    const double whole = std::chrono::duration<double>(g_endTime - t0).count();
    const double encode = whole - kCleanupWait;
    std::printf("result %d pictures %zu encode %.3f s fps %.2f; fixed waits: start %.3f s (the run ended %.3f s %s "
                "it returned), clean-up %.3f s (left out)\n",
                g_result, frames.size(), encode, frames.size() / encode, startWait, afterStart < 0 ? -afterStart : afterStart,
                afterStart < 0 ? "before" : "after", kCleanupWait);
    return g_result == 0 ? 0 : 5;
}
