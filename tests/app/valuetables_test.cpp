// Frame-rate, audio bit-rate, forced-intra list and GOP pattern tables.
#include "core/valuetables.h"

#include <gtest/gtest.h>

namespace {

// Type picks which list an index is looked up in: 0, 1 and 2 share all ten rates, 3 has four and 4
// has two.
TEST(ValueTables, FrameRateIndexToValueByType) {
    const int32_t full[] = {100000, 150000, 239760, 240000, 250000, 299700, 300000, 500000, 599400, 600000};
    for (int32_t type : {0, 1, 2})
        for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(kv::FrameRateIndexToValue(i, type), full[i]) << type << " " << i;
    // This list leaves out 240000 and 250000, so index 3 means 299700 here but 240000 in the full
    // list. An index has no meaning without its type.
    const int32_t ntsc[] = {100000, 150000, 239760, 299700};
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(kv::FrameRateIndexToValue(i, 3), ntsc[i]);
    EXPECT_EQ(kv::FrameRateIndexToValue(0, 4), 239760);
    EXPECT_EQ(kv::FrameRateIndexToValue(1, 4), 250000);
    // Outside a type's list the index comes back unchanged.
    const std::pair<int32_t, int32_t> outside[] = {{10, 0}, {-1, 2}, {4, 3}, {2, 4}, {-7, 4}};
    // The entries {10, 0}, {4, 3} and {2, 4} are each the first index past the end of their list,
    // so they pin the list lengths.
    for (const auto& [index, type] : outside) EXPECT_EQ(kv::FrameRateIndexToValue(index, type), index);
}

TEST(ValueTables, FrameRateValueToIndexIsTheInverseOfTheFullList) {
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(kv::FrameRateValueToIndex(kv::FrameRateIndexToValue(i, 0)), i);
    // A value that is not listed comes back as it is. 299701 shows that the match is exact and not
    // to the nearest rate.
    for (int32_t v : {125000, 0, -1, 299701, 7}) EXPECT_EQ(kv::FrameRateValueToIndex(v), v);
    // The round trip the main dialog makes for the Video CD lists.
    EXPECT_EQ(kv::FrameRateValueToIndex(kv::FrameRateIndexToValue(3, 3)), 5);
    // Index 1 of type 4 is 250000, which stands at index 4 of the full list.
    EXPECT_EQ(kv::FrameRateValueToIndex(kv::FrameRateIndexToValue(1, 4)), 4);
    EXPECT_EQ(kv::FrameRateValueToIndex(kv::FrameRateIndexToValue(0, 4)), 2);
}

TEST(ValueTables, AudioBitrateIndexToKbps) {
    const int32_t kbps[] = {64, 96, 128, 192, 224, 384};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(kv::AudioBitrateIndexToKbps(i), kbps[i]);
    for (int32_t i : {6, -1, 100}) EXPECT_EQ(kv::AudioBitrateIndexToKbps(i), i);
}

TEST(ValueTables, GopPatterns) {
    const struct {
        int32_t size, n, m;
        const char* pattern;
    } cases[] = {
        {15, 15, 3, "IBBPBBPBBPBBPBBI..."},
        {12, 12, 1, "IPPPPPPPPPPPI..."},
        {15, 15, 1, "IPPPPPPPPPPPPPPI..."},
        {12, 12, 3, "IBBPBBPBBPBBI..."},
        {15, 3, 3, "IBBIBBIBBIBBIBBI..."},
        {15, 1, 1, "IIIIIIIIIIIIIIII..."},
        {30, 30, 2, "IBPBPBPBPBPBPBPBPBPBPBPBPBPBPBI..."},
        {15, 4, 2, "IBPBIBPBIBPBIBPI..."},
        {1, 1, 1, "II..."},
        // Outside the valid ranges: no pattern, and no division by zero.
        {0, 15, 3, ""},
        {256, 15, 3, ""},
        {15, 0, 3, ""},
        {15, 15, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv::MakeGopPattern(c.size, c.n, c.m).toStdString(), c.pattern) << c.size << "," << c.n << "," << c.m;
    // 255 is the largest size accepted: 255 picture letters plus the four characters of "I...".
    EXPECT_EQ(kv::MakeGopPattern(255, 255, 1).size(), 255 + 4);
}

// Every comma starts another item and an item without digits reads as 0, so "7," gives two
// numbers, while an empty text gives none. The value is read as signed and stored as unsigned,
// which turns -1 into 4294967295.
TEST(ValueTables, ParseNumberList) {
    const struct {
        const char* text;
        std::vector<uint32_t> numbers;
    } cases[] = {
        {"", {}},
        {"5,20,35", {5, 20, 35}},
        {"7,", {7, 0}},
        {",", {0, 0}},
        {"12abc,  9", {12, 9}},
        {"2147483647", {2147483647u}},
        // Each item is read from at most 10 characters, like a 32-bit atol.
        {"99999999999", {2147483647u}},
        {"12345678901", {1234567890u}},
        {"-1", {4294967295u}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ParseNumberList(QString::fromUtf8(c.text)), c.numbers) << c.text;
}

TEST(ValueTables, FormatNumberListRoundTrips) {
    EXPECT_EQ(kv::FormatNumberList({}).toStdString(), "");
    EXPECT_EQ(kv::FormatNumberList({5}).toStdString(), "5");
    EXPECT_EQ(kv::FormatNumberList({5, 20, 35}).toStdString(), "5,20,35");
    EXPECT_EQ(kv::FormatNumberList({4294967295u, 0}).toStdString(), "4294967295,0");
    // The round trip stops at 2147483647 because parsing saturates there, although formatting
    // writes larger unsigned values in full.
    const std::vector<uint32_t> list = {1, 100, 2147483647u};
    EXPECT_EQ(kv::ParseNumberList(kv::FormatNumberList(list)), list);
}

// Values outside the signed 32-bit range stop at its nearest end, so "4294967295" gives 2147483647
// and does not wrap to -1.
TEST(ValueTables, Atol32Saturates) {
    const std::pair<const char*, int32_t> cases[] = {
        {"", 0}, {"abc", 0}, {"  42x", 42}, {"+7", 7}, {"-7", -7}, {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"99999999999999999999", 2147483647}, {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN}, {"4294967295", 2147483647}};
    for (const auto& [text, value] : cases) EXPECT_EQ(kv::Atol32(QString::fromUtf8(text)), value) << text;
}

}  // namespace
