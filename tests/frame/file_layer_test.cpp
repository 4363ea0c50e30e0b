#include <gtest/gtest.h>

#include <cstring>

#include "frame/file.h"
#include "support/testutil.h"

TEST(FileLayer, InvalidHandleAnswersMinusTwo) {
    char buf[260];
    EXPECT_EQ(writeFile(kInvalidFile, "x", 1), -2);
    EXPECT_EQ(writeText(kInvalidFile, "x"), -2);
    EXPECT_EQ(readLine(kInvalidFile, buf), -2);
    EXPECT_EQ(seekFile(kInvalidFile, 0, 0), -2);
    EXPECT_EQ(readFile(kInvalidFile, buf, 1), -2);
}
