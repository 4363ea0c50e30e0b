// The nine MPEG picture rates by frame_rate_code (1 = 24000/1001, 2 = 24,
// 3 = 25, 4 = 30000/1001, 5 = 30, 6 = 50, 7 = 60000/1001, 8 = 60 pictures
// a second), from one table: exact, for the time stamps and the PCM per
// picture, and nominal (23.976, 29.97, 59.94), for the timecodes, the run's
// figures and rate control.
#pragma once
#include <cstdint>

// The exact rate of frame_rate_code 1..8 as num / den; false for any other
// code.
bool pictureRateFraction(int frameRateCode, int64_t* num, int64_t* den);
// The exact rate num / den of frame_rate_code 1..8; 0.0 for any other code.
double exactPictureRate(int frameRateCode);
// The nominal rate of frame_rate_code 1..8; -1.0 for any other code.
double getFrameRate(int frameRateCode);
