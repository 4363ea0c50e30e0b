// Stand-ins for the stages that the frame's tests do not build: they pass
// pages along the rings like the real stages ('A' takes the input pictures
// and feeds the SIF ring, 'P' and '0' read it, '0' writes fixture GOP pages,
// 'E' reads PCM frames and writes fixture audio frames), record what they
// saw, and can fail on request.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "frame/run.h"

namespace standin {

struct Record {
    std::mutex lock;
    std::string started;                  // letters of the stages started, in order
    std::vector<std::string> gops;        // fixture pages for '0'
    std::vector<std::string> audioFrames; // fixture pages for 'E'
    std::vector<std::string> firstPicture;  // Y, U, V planes of the first 4:2:2 page 'A' saw
    std::string pcm;                      // every PCM byte 'E' read
    std::atomic<int> inputPictures{0};    // 4:2:2 pages 'A' took
    std::atomic<int> gopsWritten{0};
    std::atomic<int> framesWritten{0};
    std::atomic<bool> holdA{false};       // while set, 'A' keeps its page
    std::atomic<char> failLetter{0};      // this stand-in fails in its set-up
    std::atomic<int> failCode{0};
    void reset();
};

Record& record();

// The build's stages with the stand-ins for 'A', 'P', '0' and 'E'; each
// start is recorded. Install with setStageTable(&standin::table()).
const StageTable& table();

// Fixtures made with the real tools into dir: GOP pages cut from an
// MPEG-1 stream (the sequence end code removed) and the frames of a
// Layer II stream.
std::vector<std::string> cutGops(const std::string& stream);
std::vector<std::string> cutLayer2Frames(const std::string& stream);
std::string makeMpeg1Video(const std::string& dir, int width, int height, int rate, int frames, int gop);
std::string makeLayer2Audio(const std::string& dir, int hz, int seconds, int kbps);

}  // namespace standin
