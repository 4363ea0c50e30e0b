// A stand-in engine library for the program's tests. It exports the entry
// points the program binds, writes every call with its values to "calls.log"
// in its own folder, appends every taken PCM block to "audio.bin", and plays
// a run by the rules of "behaviour.txt" in the same folder:
//   start_result N        what VelaMpegStartEncode returns (0)
//   refuse_video a,b,...  offer numbers (from 0) of SetVideoData answered 1
//   refuse_audio a,b,...  the same for SetAudioData
//   refuse_video_from N   every picture offer from number N on is answered 1
//   abort_delay_ms N      an abort ends the run N ms after it was asked (0)
//   end_after_video N     the run ends once N pictures were taken ...
//   end_after_audio N     ... and N audio blocks
//   end_code N            the result the end callback gets (0)
//   end_at_start N        the run ends at once with result N
//   diskfull_at_video N   the disk-full question is asked when picture N is taken
//   version TEXT          what VelaMpegGetVersion returns ("2.5")
#define VELAMPEG_BUILDING_ENGINE 1
#include "VelaMpeg.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>

namespace {

struct Fake {
    std::mutex lock;
    std::condition_variable wake;
    std::string folder;
    FILE* log = nullptr;
    std::map<std::string, std::string> behaviour;
    std::set<long> refuseVideo, refuseAudio;
    long videoOffers = 0, audioOffers = 0, videoTaken = 0, audioTaken = 0;
    int width = 0, height = 0, samplingIndex = 0, modeIndex = 0;
    VelaEndCallback endCallback = nullptr;
    VelaDiskFullCallback diskFullCallback = nullptr;
    bool running = false, ended = false, abortAsked = false, diskFullDue = false, unloading = false;
    std::thread runThread;
    std::string version = "2.5";
};

Fake& F() {
    static Fake f;
    return f;
}

long num(const std::string& key, long fallback) {
    auto it = F().behaviour.find(key);
    return it == F().behaviour.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

std::set<long> numbers(const std::string& key) {
    std::set<long> out;
    auto it = F().behaviour.find(key);
    if (it == F().behaviour.end()) return out;
    std::stringstream s(it->second);
    std::string item;
    while (std::getline(s, item, ',')) out.insert(std::strtol(item.c_str(), nullptr, 10));
    return out;
}

// Calls come from the caller's threads and from the run's own, some under
// F().lock and some not: a line goes out whole, under a lock of its own, so
// that two threads' lines never run into one.
void record(const std::string& line) {
    static std::mutex logLock;
    std::lock_guard<std::mutex> g(logLock);
    if (F().log == nullptr) return;
    const std::string whole = line + '\n';
    std::fwrite(whole.data(), 1, whole.size(), F().log);
    std::fflush(F().log);
}

template <class... T>
std::string join(const char* name, T... values) {
    std::ostringstream s;
    s << name << "(";
    bool first = true;
    ((s << (first ? "" : ",") << values, first = false), ...);
    s << ")";
    return s.str();
}

__attribute__((constructor)) void fakeLoad() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&fakeLoad), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        F().folder = path.substr(0, path.rfind('/'));
    }
    std::ifstream in(F().folder + "/behaviour.txt");
    std::string key, value;
    while (in >> key) {
        std::getline(in, value);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        F().behaviour[key] = value;
    }
    F().refuseVideo = numbers("refuse_video");
    F().refuseAudio = numbers("refuse_audio");
    if (F().behaviour.count("version")) F().version = F().behaviour["version"];
    F().log = std::fopen((F().folder + "/calls.log").c_str(), "a");
}

__attribute__((destructor)) void fakeUnload() {
    {
        std::lock_guard<std::mutex> g(F().lock);
        F().unloading = true;
        F().wake.notify_all();
    }
    if (F().runThread.joinable()) F().runThread.join();
    if (F().log) std::fclose(F().log);
    F().log = nullptr;
}

// Ends the run: the end callback, then the running flag goes.
void finish(int code) {
    VelaEndCallback cb;
    {
        std::lock_guard<std::mutex> g(F().lock);
        if (F().ended) return;
        F().ended = true;
        cb = F().endCallback;
        record(join("End", code));
    }
    if (cb) cb(code);
    std::lock_guard<std::mutex> g(F().lock);
    F().running = false;
}

bool doneLocked() {
    return F().videoTaken >= num("end_after_video", 0) && F().audioTaken >= num("end_after_audio", 0);
}

void runBody() {
    if (F().behaviour.count("end_at_start")) {
        finish(static_cast<int>(num("end_at_start", 0)));
        return;
    }
    std::unique_lock<std::mutex> g(F().lock);
    for (;;) {
        F().wake.wait(g, [] { return F().abortAsked || F().diskFullDue || F().unloading || doneLocked(); });
        if (F().diskFullDue) {
            F().diskFullDue = false;
            VelaDiskFullCallback cb = F().diskFullCallback;
            g.unlock();
            const int answer = cb ? cb() : 1;
            record(join("DiskFullAnswer", answer));
            if (answer != 0) {
                finish(VELA_DISK_FULL);
                return;
            }
            g.lock();
            continue;
        }
        const bool aborted = F().abortAsked;
        if (aborted) {
            // A slow engine: the abort takes effect late (or at unloading).
            const auto delay = std::chrono::milliseconds(num("abort_delay_ms", 0));
            F().wake.wait_for(g, delay, [] { return F().unloading; });
        }
        g.unlock();
        finish(aborted ? VELA_ABORTED : static_cast<int>(num("end_code", 0)));
        return;
    }
}

int blockBytes() {
    static const int rates[3] = {44100, 48000, 32000};
    const int rate = F().samplingIndex >= 0 && F().samplingIndex < 3 ? rates[F().samplingIndex] : 44100;
    return (F().modeIndex == 3 ? 1 : 2) * rate * 2;
}

}  // namespace

extern "C" {

VELAMPEG_API int VelaMpegSetSystemFileName(const char* name) { record(join("SetSystemFileName", name)); return 0; }
VELAMPEG_API int VelaMpegSetVCDflag(int flag) { record(join("SetVCDflag", flag)); return 0; }
VELAMPEG_API int VelaMpegSetVideoFileName(const char* name) { record(join("SetVideoFileName", name)); return 0; }
VELAMPEG_API int VelaMpegSetPictureSize(int w, int h) {
    F().width = w;
    F().height = h;
    record(join("SetPictureSize", w, h));
    return 0;
}
VELAMPEG_API int VelaMpegSetFrameRateCode(int code) { record(join("SetFrameRateCode", code)); return 0; }
VELAMPEG_API int VelaMpegSetBitrate(int bits) { record(join("SetBitrate", bits)); return 0; }
VELAMPEG_API int VelaMpegSetQmatrix(int q) { record(join("SetQmatrix", q)); return 0; }
VELAMPEG_API int VelaMpegSetGOP(int s, int n, int m) { record(join("SetGOP", s, n, m)); return 0; }
VELAMPEG_API int VelaMpegSetVBV(int a, int b, int c, int d, int e) { record(join("SetVBV", a, b, c, d, e)); return 0; }
VELAMPEG_API int VelaMpegSetNoiseReduction(int v) { record(join("SetNoiseReduction", v)); return 0; }
VELAMPEG_API int VelaMpegSetFilterType(int m, int o) { record(join("SetFilterType", m, o)); return 0; }
VELAMPEG_API int VelaMpegSetColorMode(int m) { record(join("SetColorMode", m)); return 0; }
VELAMPEG_API int VelaMpegSetAspectRatioCode(int c) { record(join("SetAspectRatioCode", c)); return 0; }
VELAMPEG_API int VelaMpegSetMotionVectorAccuracy(int a) { record(join("SetMotionVectorAccuracy", a)); return 0; }
VELAMPEG_API int VelaMpegSetColorControl(int r, int g, int b) { record(join("SetColorControl", r, g, b)); return 0; }
VELAMPEG_API int VelaMpegSetQuality(int q) { record(join("SetQuality", q)); return 0; }
VELAMPEG_API int VelaMpegSetAudioNullByte(int f) { record(join("SetAudioNullByte", f)); return 0; }
VELAMPEG_API int VelaMpegSetAudioFileName(const char* name) { record(join("SetAudioFileName", name)); return 0; }
VELAMPEG_API int VelaMpegSetAudio(int b, int s, int m, int u) {
    F().samplingIndex = s;
    F().modeIndex = m;
    record(join("SetAudio", b, s, m, u));
    return 0;
}
VELAMPEG_API int VelaMpegSetTimecode(const TimecodeEvent* events, int n) {
    std::ostringstream s;
    s << "SetTimecode(";
    for (int i = 0; i < n; ++i) {
        const TimecodeEvent& e = events[i];
        s << (i ? " " : "") << e.frame << ":" << e.type;
        if (e.filter_adaptive || e.filter_offset || e.sequence_length || e.qmatrix_name) s << "!dirty";
    }
    s << ")";
    record(s.str());
    return 0;
}
VELAMPEG_API int VelaMpegSetCallbackOnEnd(VelaEndCallback cb) {
    F().endCallback = cb;
    record(join("SetCallbackOnEnd", cb ? "fn" : "null"));
    return 0;
}
VELAMPEG_API int VelaMpegSetCallbackOnDiskfull(VelaDiskFullCallback cb) {
    F().diskFullCallback = cb;
    record(join("SetCallbackOnDiskfull", cb ? "fn" : "null"));
    return 0;
}
VELAMPEG_API int VelaMpegSetResult(void*, unsigned int m) { record(join("SetResult", m)); return 0; }
VELAMPEG_API int VelaMpegStartEncode(void) {
    const int r = static_cast<int>(num("start_result", 0));
    record(join("StartEncode"));
    if (r != 0) return r;
    if (F().runThread.joinable()) F().runThread.join();
    {
        std::lock_guard<std::mutex> g(F().lock);
        F().running = true;
        F().ended = false;
        F().abortAsked = false;
    }
    F().runThread = std::thread(runBody);
    return 0;
}
VELAMPEG_API int VelaMpegSetAbortFlag(void) {
    record(join("SetAbortFlag"));
    std::lock_guard<std::mutex> g(F().lock);
    F().abortAsked = true;
    F().wake.notify_all();
    return 0;
}
VELAMPEG_API int VelaMpegSetVideoData(void* image, int timeout) {
    const auto* header = static_cast<const BitmapInfoHeader*>(image);
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const char*>(image) + 40, 4);
    // Recorded under the lock, so that the run's end is always logged after
    // the offer that completed it.
    std::lock_guard<std::mutex> g(F().lock);
    int r = 0;
    const long offer = F().videoOffers++;
    const long stallFrom = num("refuse_video_from", -1);
    if (F().ended || F().refuseVideo.count(offer) || (stallFrom >= 0 && offer >= stallFrom)) r = 1;
    else {
        ++F().videoTaken;
        if (F().videoTaken == num("diskfull_at_video", -1)) F().diskFullDue = true;
    }
    std::ostringstream s;
    s << "SetVideoData(" << header->biWidth << "x" << header->biHeight << "," << tag << "," << timeout << ")=" << r;
    record(s.str());
    F().wake.notify_all();
    return r;
}
VELAMPEG_API int VelaMpegGetCurrentVideoGOP(void) { return 0; }
VELAMPEG_API int VelaMpegSetAudioData(void* data, int timeout) {
    std::lock_guard<std::mutex> g(F().lock);
    const int bytes = blockBytes();
    int r = 0;
    const long offer = F().audioOffers++;
    if (F().ended || F().refuseAudio.count(offer)) r = 1;
    else {
        ++F().audioTaken;
        if (FILE* out = std::fopen((F().folder + "/audio.bin").c_str(), "ab")) {
            std::fwrite(data, 1, static_cast<size_t>(bytes), out);
            std::fclose(out);
        }
    }
    uint16_t first = 0;
    std::memcpy(&first, data, 2);
    std::ostringstream s;
    s << "SetAudioData(" << bytes << "," << first << "," << timeout << ")=" << r;
    record(s.str());
    F().wake.notify_all();
    return r;
}
VELAMPEG_API int VelaMpegGetCurrentAudioFrame(void) { return 0; }
#ifndef FAKE_WITHOUT_SYSTEM_GOP
VELAMPEG_API int VelaMpegGetCurrentSystemGOP(void) { return 0; }
#endif
VELAMPEG_API const char* VelaMpegGetVersion(void) { return F().version.c_str(); }
VELAMPEG_API int VelaMpegInitParam(void) {
    record(join("InitParam"));
    return 0;
}
VELAMPEG_API int VelaMpegSetParamStruct(const EngineConfig*) { return 0; }
VELAMPEG_API int VelaMpegGetParamStruct(EngineConfig*) { return 0; }
VELAMPEG_API int VelaMpegRunning(void) {
    std::lock_guard<std::mutex> g(F().lock);
    const int r = F().running ? 0 : VELA_INVALID_ARGUMENT;
    record(join("Running") + "=" + std::to_string(r));
    return r;
}

}  // extern "C"
