// The engine libraries as a caller sees them: loaded by path, bound by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "VelaMpeg.h"
#include "frame/config.h"
#include "support/testutil.h"

namespace {

const char* const kLibraries[] = {"libVelacore1.so", "libVelacore2.so"};

// A missing name fails the test through EXPECT, but the null pointer still goes back to the
// caller, so code that calls the result has to stop on null first.
template <class Fn>
Fn bind(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
}

// Looks at the raw bytes, padding between fields included, so one byte left over from the caller's
// own fill is enough to return false.
bool allZero(const EngineConfig& c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
    for (size_t i = 0; i < sizeof c; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// nm prints the name last on a line, after the address and type, so the text behind the last space
// is the name. A line without a space is dropped.
std::set<std::string> exportedNames(const std::string& path) {
    std::string out;
    EXPECT_EQ(kvtest::runCommand("nm -D --defined-only '" + path + "'", &out), 0) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t p = line.find_last_of(' ');
        if (p != std::string::npos) names.insert(line.substr(p + 1));
    }
    return names;
}

}  // namespace

TEST(Library, LoadGivesFreshZeroFilledBlockEachTime) {
    EngineConfig defaults;
    setDefaultConfig(&defaults, 1);
    for (const char* name : kLibraries) {
        const std::string path = kvtest::outPath(name);
        // The second round loads the library again after the first one changed its bitrate to
        // 2000000. A block that outlived dlclose would fail the all-zero check here.
        for (int round = 0; round < 2; ++round) {
            void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(lib, nullptr) << dlerror();
            auto getConfig = bind<PFN_VelaMpegGetConfig>(lib, "VelaMpegGetConfig");
            auto initParam = bind<PFN_VelaMpegInitParam>(lib, "VelaMpegInitParam");
            auto setBitrate = bind<PFN_VelaMpegSetBitrate>(lib, "VelaMpegSetBitrate");
            auto getVersion = bind<PFN_VelaMpegGetVersion>(lib, "VelaMpegGetVersion");
            auto running = bind<PFN_VelaMpegRunning>(lib, "VelaMpegRunning");
            ASSERT_TRUE(getConfig && initParam && setBitrate && getVersion && running);

            EngineConfig c;
            // The 0xee fill makes sure that zeros found afterwards were written by getConfig and
            // were not in the local variable by chance.
            std::memset(&c, 0xee, sizeof c);
            ASSERT_EQ(getConfig(&c), 0) << name << " round " << round;
            EXPECT_TRUE(allZero(c)) << name << " round " << round;
            EXPECT_EQ(initParam(), 0);
            EXPECT_EQ(setBitrate(2000000), 0);
            ASSERT_EQ(getConfig(&c), 0);
            // The expected block is the defaults with one field changed. The memcmp therefore also
            // catches a setter that touches a neighbouring field.
            EngineConfig expect = defaults;
            expect.bitrate = 2000000;
            EXPECT_EQ(std::memcmp(&c, &expect, sizeof c), 0) << name;
            EXPECT_STREQ(getVersion(), "2.5");
            EXPECT_EQ(running(), -11);
            // The library's block is its own, not the test program's.
            EXPECT_NE(liveConfig()->bitrate, 2000000);

            ASSERT_EQ(dlclose(lib), 0);
            // RTLD_NOLOAD returns a handle only for a library that is still resident. Null proves
            // that dlclose really dropped it, so the next round starts from a true load.
            EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << name << " stayed loaded";
        }
    }
}

TEST(Library, BothLibrariesLoadedTogetherKeepSeparateBlocks) {
    void* one = dlopen(kvtest::outPath(kLibraries[0]).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* two = dlopen(kvtest::outPath(kLibraries[1]).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    auto init1 = bind<PFN_VelaMpegInitParam>(one, "VelaMpegInitParam");
    auto get1 = bind<PFN_VelaMpegGetConfig>(one, "VelaMpegGetConfig");
    auto get2 = bind<PFN_VelaMpegGetConfig>(two, "VelaMpegGetConfig");
    // Only the first library is initialised. Its bitrate becomes the default 1150000, while the
    // second must still show its zero-filled load state; a shared block would give both the same
    // values.
    EXPECT_EQ(init1(), 0);
    EngineConfig a, b;
    EXPECT_EQ(get1(&a), 0);
    EXPECT_EQ(get2(&b), 0);
    EXPECT_EQ(a.bitrate, 1150000);
    EXPECT_TRUE(allZero(b));
    EXPECT_EQ(dlclose(two), 0);
    EXPECT_EQ(dlclose(one), 0);
}

TEST(Library, ExportsOnlyVelaMpegNamesAndTheSameInBoth) {
    std::set<std::string> first = exportedNames(kvtest::outPath(kLibraries[0]));
    std::set<std::string> second = exportedNames(kvtest::outPath(kLibraries[1]));
    EXPECT_EQ(first, second);
    EXPECT_GE(first.size(), 43u);
    EXPECT_LE(first.size(), 50u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    for (const std::string& n : first) EXPECT_EQ(n.rfind("VelaMpeg", 0), 0u) << n;
    for (const char* n : {"VelaMpegInitParam", "VelaMpegCheckConfig", "VelaMpegSetVBV", "VelaMpegGetVersion",
                          "VelaMpegSetCallbackOnDiskfull", "VelaMpegGetCurrentSystemGOP", "VelaMpegSetTimecode"}) {
        EXPECT_EQ(first.count(n), 1u) << n;
    }
}
