#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "frame/image.h"

TEST(Image, StorageTypesAndZeroedData) {
    struct Case {
        int type;
        bool ok;
    };
    for (Case c : {Case{1, true}, Case{2, true}, Case{4, true}, Case{0, false}, Case{3, false}, Case{8, false}}) {
        testing::internal::CaptureStdout();
        Image* im = screateimage(3, 5, c.type);
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.ok) {
            EXPECT_EQ(im, nullptr) << c.type;
            EXPECT_NE(out.find("ERROR in screateimage: Invalid data_storage_type."), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->width, 5);
        EXPECT_EQ(im->height, 3);
        EXPECT_EQ(im->data_storage_type, c.type);
        std::vector<uint8_t> zero(15 * c.type, 0);
        EXPECT_EQ(std::memcmp(im->data, zero.data(), zero.size()), 0);
        sfreeimage(im);
    }
    sfreeimage(nullptr);
    safeFree(nullptr);
}

TEST(Image, ResizeKeepsLeadingBytesAndZeroesTheRest) {
    Image* im = screateimage(2, 2, 2);
    ASSERT_NE(im, nullptr);
    for (int i = 0; i < 8; ++i) imageBytes(im)[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(sresizeimage(im, 3, 4), im);
    EXPECT_EQ(im->height, 3);
    EXPECT_EQ(im->width, 4);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(imageBytes(im)[i], i + 1);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(imageBytes(im)[i], 0);
    sfreeimage(im);
}

TEST(Image, ImpossibleSizesAreRefused) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(screateimage(-1, 4, 1), nullptr);
    Image* im = screateimage(1, 1, 1);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(sresizeimage(im, 0x7fffffff, 0x7fffffff), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR in screateimage: Could not allocate imagedata."), std::string::npos);
    EXPECT_NE(out.find("ERROR in screateimage: Could not reallocate imagedata."), std::string::npos);
    // A failed resize leaves the image as it was.
    EXPECT_EQ(im->width, 1);
    EXPECT_EQ(im->height, 1);
    sfreeimage(im);
}

TEST(VectorField, HeaderElementAndSize) {
    Vector* f = createvector(22, 18, 1);
    ASSERT_NE(f, nullptr);
    VectorFieldHeader h;
    std::memcpy(&h, f, sizeof h);
    EXPECT_EQ(h.blocks_across, 22);
    EXPECT_EQ(h.blocks_down, 18);
    EXPECT_EQ(h.count_and_per_block, (396u << 16) | 1u);
    for (int i = 1; i <= 396; ++i) {
        EXPECT_EQ(f[i].x, 0);
        EXPECT_EQ(f[i].y, 0);
        EXPECT_EQ(f[i].cost, 0);
    }
    f[396].cost = 7;  // the last element is inside the block (ASan checks)
    safeFree(f);
}

TEST(VectorField, ZeroProductIsRefused) {
    for (auto dims : {std::vector<int>{0, 5, 1}, {5, 0, 1}, {5, 5, 0}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(createvector(dims[0], dims[1], dims[2]), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR in createvector: Invalid parameter."), std::string::npos) << out;
    }
}

TEST(ClusterSize, ThreeWayUnsignedOrderWithoutOverflow) {
    auto el = [](uint32_t first, uint32_t second) {
        std::array<uint32_t, 2> e{first, second};
        return e;
    };
    struct Case {
        uint32_t a, b;
        int sign;
    };
    const Case cases[] = {{1, 2, -1},          {2, 1, 1},           {5, 5, 0},
                          {0, 0xFFFFFFFFu, -1}, {0xFFFFFFFFu, 0, 1}, {0x80000000u, 0x7FFFFFFFu, 1},
                          {0x7FFFFFFFu, 0x80000000u, -1}};
    for (const Case& c : cases) {
        auto a = el(9, c.a);
        auto b = el(3, c.b);
        int r = compareClusterSize(a.data(), b.data());
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ClusterSize, SortIsStableAndPutsNoCostLast) {
    // {index, size} pairs: equal sizes keep their order.
    std::vector<uint32_t> e = {0, 7, 1, 0xFFFFFFFFu, 2, 3, 3, 7, 4, 3, 5, 0};
    sortByClusterSize(e.data(), 6);
    const std::vector<uint32_t> want = {5, 0, 2, 3, 4, 3, 0, 7, 3, 7, 1, 0xFFFFFFFFu};
    EXPECT_EQ(e, want);
}
