// Picture data of the engine: planes, picture-page headers and vector fields.
#pragma once
#include <cstddef>
#include <cstdint>

// One plane of samples. width is also the row stride; no padding.
struct Image {
    uint8_t data_storage_type;  // bytes per sample: 1, 2 or 4
    int32_t width;
    int32_t height;
    void* data;
};

inline uint8_t* imageBytes(const Image* im) { return static_cast<uint8_t*>(im->data); }

// The first 24 bytes of every picture page.
struct PictureHeader {
    int32_t magic;  // 0x1234abcd
    int32_t y_width;
    int32_t y_height;
    int32_t chroma_width;
    int32_t chroma_height;
    int32_t data_storage_type;
};
static_assert(sizeof(PictureHeader) == 24);
constexpr int32_t kPictureMagic = 0x1234abcd;

// One motion vector: half-pel units and its match cost (0xFFFFFFFF: none).
struct Vector {
    int16_t x;
    int16_t y;
    int32_t cost;
};
static_assert(sizeof(Vector) == 8);

// Element 0 of a vector field.
struct VectorFieldHeader {
    int16_t blocks_across;
    int16_t blocks_down;
    uint32_t count_and_per_block;  // (across * down) << 16 | vectors per block
};
static_assert(sizeof(VectorFieldHeader) == 8);

Image* screateimage(int32_t height, int32_t width, int data_storage_type);
Image* sresizeimage(Image* image, int32_t height, int32_t width);
void sfreeimage(Image* image);
void safeFree(void* pointer);
// A zero-filled field of 1 + across * down * perBlock 8-byte elements.
Vector* createvector(int across, int down, int perBlock);
// Three-way order of 8-byte elements by their second 32-bit word (unsigned:
// a cost of 0xFFFFFFFF, "no valid cost", sorts last).
int compareClusterSize(const void* a, const void* b);
// Stable ascending sort of count 8-byte elements by compareClusterSize.
void sortByClusterSize(void* elements, size_t count);
