// The footage and sound the tests read are part of the tree, and a test that
// asks for a file the tree lacks fails naming it instead of passing quietly.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

TEST(TestMedia, EveryClipTheTestsReadIsInTheTree) {
    for (const char* name : {"vtest.avi", "tree.avi", "loop_amen_full.flac", "ambi_piano.flac", "guit_harmonics.flac"}) {
        const std::string path = kvtest::mediaPath(name);
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(path, ec), 10000u) << path;
    }
}

TEST(TestMedia, MissingFileFailsTheTestNamingIt) {
    EXPECT_NONFATAL_FAILURE(kvtest::mediaPath("no_such_clip.avi"), "no_such_clip.avi");
}
