#include "frame/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/log.h"

namespace {

bool validStorageType(int t) { return t == 1 || t == 2 || t == 4; }

// Bytes of a height x width plane; false when the size is negative or does
// not fit.
bool planeBytes(int64_t height, int64_t width, int64_t type, size_t* bytes) {
    if (height < 0 || width < 0) return false;
    const int64_t limit = INT64_MAX / 8;
    if (width != 0 && height > limit / width) return false;
    int64_t n = height * width;
    if (n > limit / type) return false;
    *bytes = static_cast<size_t>(n * type);
    return true;
}

}  // namespace

Image* screateimage(int32_t height, int32_t width, int data_storage_type) {
    if (!validStorageType(data_storage_type)) {
        errorMessage("screateimage", "Invalid data_storage_type.");
        return nullptr;
    }
    size_t bytes = 0;
    Image* im = static_cast<Image*>(std::calloc(1, sizeof(Image)));
    void* data = nullptr;
    if (im != nullptr && planeBytes(height, width, data_storage_type, &bytes)) {
        data = std::calloc(bytes == 0 ? 1 : bytes, 1);
    }
    if (data == nullptr) {
        std::free(im);
        errorMessage("screateimage", "Could not allocate imagedata.");
        return nullptr;
    }
    im->data_storage_type = static_cast<uint8_t>(data_storage_type);
    im->width = width;
    im->height = height;
    im->data = data;
    return im;
}

Image* sresizeimage(Image* image, int32_t height, int32_t width) {
    size_t bytes = 0;
    size_t oldBytes = 0;
    void* data = nullptr;
    if (image != nullptr && planeBytes(height, width, image->data_storage_type, &bytes) &&
        planeBytes(image->height, image->width, image->data_storage_type, &oldBytes)) {
        data = std::realloc(image->data, bytes == 0 ? 1 : bytes);
    }
    if (data == nullptr) {
        // The image keeps its old data and size.
        errorMessage("screateimage", "Could not reallocate imagedata.");
        return nullptr;
    }
    // A grown plane starts its new bytes at zero, as a new image does.
    if (bytes > oldBytes) std::memset(static_cast<uint8_t*>(data) + oldBytes, 0, bytes - oldBytes);
    image->data = data;
    image->height = height;
    image->width = width;
    return image;
}

void sfreeimage(Image* image) {
    if (image == nullptr) return;
    std::free(image->data);
    std::free(image);
}

void safeFree(void* pointer) {
    if (pointer != nullptr) std::free(pointer);
}

Vector* createvector(int across, int down, int perBlock) {
    int64_t blocks = static_cast<int64_t>(across) * down;
    int64_t elements = blocks * perBlock;
    // The header holds the sizes in int16 and the block count in 16 bits.
    if (across <= 0 || down <= 0 || perBlock <= 0 || across > INT16_MAX || down > INT16_MAX ||
        blocks > 0xFFFF || perBlock > 0xFFFF) {
        errorMessage("createvector", "Invalid parameter.");
        return nullptr;
    }
    Vector* field = static_cast<Vector*>(std::calloc(static_cast<size_t>(elements + 1), sizeof(Vector)));
    if (field == nullptr) {
        errorMessage("createvector", "Could not allocate memory.");
        return nullptr;
    }
    VectorFieldHeader h;
    h.blocks_across = static_cast<int16_t>(across);
    h.blocks_down = static_cast<int16_t>(down);
    h.count_and_per_block = static_cast<uint32_t>(blocks) << 16 | static_cast<uint32_t>(perBlock);
    std::memcpy(field, &h, sizeof h);
    return field;
}

int compareClusterSize(const void* a, const void* b) {
    uint32_t wa;
    uint32_t wb;
    std::memcpy(&wa, static_cast<const uint8_t*>(a) + 4, 4);
    std::memcpy(&wb, static_cast<const uint8_t*>(b) + 4, 4);
    return (wa > wb) - (wa < wb);
}

void sortByClusterSize(void* elements, size_t count) {
    struct Element {
        uint8_t bytes[8];
    };
    static_assert(sizeof(Element) == 8);
    Element* first = static_cast<Element*>(elements);
    std::stable_sort(first, first + count, [](const Element& x, const Element& y) {
        return compareClusterSize(&x, &y) < 0;
    });
}
