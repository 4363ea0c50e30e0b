// Every fuzz target of this executable over its seeds (corpus/<target>/) and
// over every input that once made it fail (regressions/<target>/): each
// must return, and in the sanitizer build without a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> expectedTargets() {
    std::set<std::string> names;
    std::istringstream list(KV_FUZZ_EXPECTED_TARGETS);
    for (std::string name; list >> name;) names.insert(name);
    return names;
}

}  // namespace

TEST(FuzzReplay, EveryTargetReadsItsSeedsAndFormerFailures) {
    std::set<std::string> registered;
    for (const kvfuzz::Target& t : kvfuzz::targets()) registered.insert(t.name);
    EXPECT_EQ(registered, expectedTargets());
    const fs::path data = KV_FUZZ_DATA_DIR;
    for (const kvfuzz::Target& t : kvfuzz::targets()) {
        const std::vector<fs::path> seeds = filesIn(data / "corpus" / t.name);
        EXPECT_FALSE(seeds.empty()) << t.name << " has no seed";
        std::vector<fs::path> inputs = seeds;
        const std::vector<fs::path> former = filesIn(data / "regressions" / t.name);
        inputs.insert(inputs.end(), former.begin(), former.end());
        for (const fs::path& file : inputs) {
            SCOPED_TRACE(file.string());
            const std::vector<uint8_t> bytes = bytesOf(file);
            EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0);
        }
    }
}
