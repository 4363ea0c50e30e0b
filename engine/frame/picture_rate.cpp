/*
 * Answers picture-rate queries by indexing one constant table with the frame rate code, after a
 * range check that keeps other codes from reading outside it and selects each query's own failure
 * value.
 */
#include "frame/picture_rate.h"

namespace {

struct PictureRate {
    int64_t num, den;
    double nominal;
};

// Entry 0 only pads the table so that a code indexes it directly; valid() turns 0 away before a
// lookup.
constexpr PictureRate kPictureRates[9] = {
    {0, 1, -1.0},        {24000, 1001, 23.976}, {24, 1, 24.0}, {25, 1, 25.0},  {30000, 1001, 29.97},
    {30, 1, 30.0},       {50, 1, 50.0},         {60000, 1001, 59.94},          {60, 1, 60.0},
};

bool valid(int code) { return code >= 1 && code <= 8; }

}  // namespace

bool pictureRateFraction(int frameRateCode, int64_t* num, int64_t* den) {
    // A refused code leaves *num and *den untouched.
    if (!valid(frameRateCode)) return false;
    *num = kPictureRates[frameRateCode].num;
    *den = kPictureRates[frameRateCode].den;
    return true;
}

double exactPictureRate(int frameRateCode) {
    if (!valid(frameRateCode)) return 0.0;
    return static_cast<double>(kPictureRates[frameRateCode].num) / static_cast<double>(kPictureRates[frameRateCode].den);
}

double getFrameRate(int frameRateCode) { return valid(frameRateCode) ? kPictureRates[frameRateCode].nominal : -1.0; }
