// An independent replay of the video buffering verifier over an elementary
// video stream, from the stream's own bytes: where each picture starts and
// ends (start codes), its type and vbv_delay.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kvvbv {

struct StreamPicture {
    size_t start;  // offset of the picture start code
    size_t end;    // offset of the next sequence, GOP, picture or sequence end code
    int type;      // 1 I, 2 P, 3 B
    int vbvDelay;  // 90 kHz ticks; 0xFFFF at variable rate
};

// The pictures of an elementary video stream in coding order.
std::vector<StreamPicture> scanPictures(const std::string& stream);

struct Replay {
    int pictures = 0;
    int underflows = 0;  // pictures not wholly in the buffer at their decoding time
    int overflows = 0;   // decoding times at which the buffer held more than its size
    double fullest = 0;  // the most bits the buffer held
    std::string first;   // the first fault, for the failure message
};

// Constant rate: bits arrive at bitRate from the first byte on; the first
// picture is decoded its vbv_delay after the last byte of its start code
// arrived, each next one a picture period later; a picture takes every
// byte from the end of the one before (its headers included) to its own end.
Replay replayConstantRate(const std::string& stream, double bitRate, double bufferBits, double pictureRate);

// Variable rate (vbv_delay 0xFFFF): bits arrive at the peak rate while the
// buffer has room; the first picture is decoded when the buffer is full (or
// the stream is wholly in), each next one a picture period later.
Replay replayVariableRate(const std::string& stream, double peakRate, double bufferBits, double pictureRate);

}  // namespace kvvbv
