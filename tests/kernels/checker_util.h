// Helpers of the kernel checker: planes allocated to exactly the size a
// kernel may read (so that AddressSanitizer sees any read past it), random
// and extreme fillings.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/kernels.h"

namespace kvcheck {

using Rng = std::mt19937;

// A plane of one byte per sample, width * height bytes and nothing more.
struct Plane {
    std::vector<uint8_t> bytes;
    Image image{};
    Plane(int width, int height) : bytes(static_cast<size_t>(width) * height) {
        image = {1, width, height, bytes.data()};
    }
    Plane(const Plane& o) : bytes(o.bytes), image(o.image) { image.data = bytes.data(); }
    Plane& operator=(const Plane&) = delete;
    uint8_t* data() { return bytes.data(); }
};

// Byte fillings: uniform, only 0 and 255, a narrow band, smooth ramps.
inline void fillBytes(Rng& rng, uint8_t* p, size_t n, int kind) {
    std::uniform_int_distribution<int> any(0, 255), bit(0, 1), band(120, 136);
    const int base = any(rng);
    for (size_t i = 0; i < n; ++i) {
        switch (kind % 4) {
        case 0: p[i] = static_cast<uint8_t>(any(rng)); break;
        case 1: p[i] = bit(rng) ? 255 : 0; break;
        case 2: p[i] = static_cast<uint8_t>(band(rng)); break;
        default: p[i] = static_cast<uint8_t>(base + i * 7 + (bit(rng) ? 1 : 0)); break;
        }
    }
}

// 16-bit fillings: full range, only the two extremes, within +-limit.
inline int16_t randomValue(Rng& rng, int kind, int limit) {
    switch (kind % 3) {
    case 0: return static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    case 1: return std::uniform_int_distribution<int>(0, 1)(rng) ? int16_t{32767} : int16_t{-32768};
    default: return static_cast<int16_t>(std::uniform_int_distribution<int>(-limit, limit)(rng));
    }
}

}  // namespace kvcheck
