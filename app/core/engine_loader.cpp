#include "core/engine_loader.h"

#include "core/stringtable.h"

#include <cpuid.h>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace kv {

const char* const kEngineExportNames[kEngineEntryPointCount] = {
    "VelaMpegSetSystemFileName", "VelaMpegSetVCDflag", "VelaMpegSetVideoFileName",
    "VelaMpegSetPictureSize", "VelaMpegSetFrameRateCode", "VelaMpegSetBitrate",
    "VelaMpegSetQmatrix", "VelaMpegSetGOP", "VelaMpegSetVBV", "VelaMpegSetNoiseReduction",
    "VelaMpegSetFilterType", "VelaMpegSetColorMode", "VelaMpegSetAspectRatioCode",
    "VelaMpegSetMotionVectorAccuracy", "VelaMpegSetColorControl", "VelaMpegSetQuality",
    "VelaMpegSetAudioNullByte", "VelaMpegSetAudioFileName", "VelaMpegSetAudio",
    "VelaMpegSetTimecode", "VelaMpegSetCallbackOnEnd", "VelaMpegSetCallbackOnDiskfull",
    "VelaMpegSetResult", "VelaMpegStartEncode", "VelaMpegSetAbortFlag",
    "VelaMpegSetVideoData", "VelaMpegGetCurrentVideoGOP", "VelaMpegSetAudioData",
    "VelaMpegGetCurrentAudioFrame", "VelaMpegGetCurrentSystemGOP", "VelaMpegGetVersion",
    "VelaMpegInitParam", "VelaMpegSetParamStruct", "VelaMpegGetParamStruct",
    "VelaMpegRunning",
};

int IsMmxFromCpuid(const CpuidWords& words) {
    if (!words.hasCpuid) return 0;
    const uint32_t family = (words.eax1 >> 8) & 0xF;
    const uint32_t model = (words.eax1 >> 4) & 0xF;
    if (words.edx1 & (1u << 23)) return 1;
    if (family == 5 && model == 4) return 1;
    if (family == 6 && model != 1) return 1;
    return 0;
}

int IsMmxProcessor() {
    CpuidWords words{false, 0, 0};
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid checks that the instruction and leaf 1 exist (on x86-64 it
    // always does).
    if (__get_cpuid(0, &a, &b, &c, &d) && __get_cpuid(1, &a, &b, &c, &d)) {
        words.hasCpuid = true;
        words.eax1 = a;
        words.edx1 = d;
    }
    return IsMmxFromCpuid(words);
}

namespace {

struct LoaderState {
    std::mutex lock;
    std::string folder;
};

LoaderState& loader() {
    static LoaderState s;
    return s;
}

std::string programFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

void SetEngineFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(loader().lock);
    loader().folder = folder;
}

std::string EngineFolder() {
    {
        std::lock_guard<std::mutex> g(loader().lock);
        if (!loader().folder.empty()) return loader().folder;
    }
    return programFolder();
}

void* LoadEngine(int mmx) {
    // An absolute path: a bare name would not search the program's folder.
    const std::string path = EngineFolder() + "/" + (mmx ? kEngineFileMmx : kEngineFilePlain);
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeEngine(void* module) {
    if (module != nullptr) ::dlclose(module);
}

bool BindEngine(void* module, EngineEntryPoints& table) {
    std::memset(&table, 0, sizeof table);
    if (module == nullptr) return false;
    char* base = reinterpret_cast<char*>(&table);
    for (int i = 0; i < kEngineEntryPointCount; ++i) {
        void* p = ::dlsym(module, kEngineExportNames[i]);
        if (p == nullptr) return false;
        std::memcpy(base + i * sizeof p, &p, sizeof p);
    }
    return true;
}

std::string FormatEngineVersion(const char* text) {
    std::string v = text != nullptr ? text : "";
    if (v.size() < 4) v += "0";
    return "Version " + v;
}

std::string GetEngineVersionString(int mmx) {
    std::string result = LoadString(504).toStdString();
    void* module = LoadEngine(mmx);
    if (module == nullptr) return result;
    auto getVersion = reinterpret_cast<PFN_VelaMpegGetVersion>(::dlsym(module, "VelaMpegGetVersion"));
    if (getVersion != nullptr) result = FormatEngineVersion(getVersion());
    FreeEngine(module);
    return result;
}

}  // namespace kv
