// When the 16-bit transforms may run. Each pass of the 16-bit pair admits
// 8 values (a row of the block, then a column of the row pass's result)
// when |v0| <= first and |vk| <= rest for k = 1..7, under either of two
// boxes. The boxes were measured on the 16-bit arithmetic: every
// intermediate is linear in the inputs up to rounding, so its largest
// magnitude over a box lies at one of the 256 corners, and at every corner
// of these boxes each step stays at least 16 below the 16-bit limits, with
// no left shift losing bits. A block that some pass does not admit takes
// the plain transform; admitted blocks give the 16-bit result unchanged.
//
// Measured (largest rest for a given first, 16 of headroom):
//   inverse, rows:    first <= 1024: 287; 1280: 269; 1536: 179; 1792: 89
//   inverse, columns: 4606 for every first up to 16376
//   forward, rows:    143 with first = rest
//   forward, columns: 8187 with first = rest
// The forward pair also admits any block of samples 0..255 (an intra
// block) as a whole: over the corners of 0..255 the row pass peaks at
// 29008, its outputs span 0..16320 (value 0) and at most +-8160 (the
// others), and over the corners of those ranges the column pass peaks at
// 32640, formed without rounding. A residual block within +-125 passes the
// forward column box as well: the row results 0 and 4 (8 times a signed sum
// of the row, formed exactly) reach 8000, the others stay below 7400.
#pragma once
#include <cstdint>

struct GuardBox {
    int16_t first;
    int16_t rest;
};

struct TransformGuard {
    GuardBox row[2];
    GuardBox column[2];
    bool samples;  // admit a block whose 64 values all lie in 0..255
    int16_t whole;  // a block whose 64 values lie within +-whole passes both passes' boxes (0: none)
};

inline constexpr TransformGuard kIdctGuard = {{{1280, 256}, {1792, 80}}, {{16000, 4500}, {16000, 4500}}, false, 0};
inline constexpr TransformGuard kFdctGuard = {{{140, 140}, {140, 140}}, {{8000, 8000}, {8000, 8000}}, true, 125};

// The scalar statement of the test: 8 values v[0], v[step], ...
inline bool guardAdmits(const GuardBox box[2], const int16_t* v, int step) {
    const int32_t first = v[0] < 0 ? -int32_t{v[0]} : v[0];
    int32_t rest = 0;
    for (int k = 1; k < 8; ++k) {
        const int32_t a = v[k * step] < 0 ? -int32_t{v[k * step]} : v[k * step];
        if (a > rest) rest = a;
    }
    for (int i = 0; i < 2; ++i)
        if (first <= box[i].first && rest <= box[i].rest) return true;
    return false;
}

inline bool guardSamples(const int16_t* v) {
    for (int k = 0; k < 64; ++k)
        if (v[k] < 0 || v[k] > 255) return false;
    return true;
}
