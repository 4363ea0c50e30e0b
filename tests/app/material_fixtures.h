// Material made at test time with ffmpeg, and what ffmpeg/ffprobe say of it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace mfx {

// Runs ffmpeg with the arguments; true when it succeeded.
inline bool ffmpeg(const std::string& args) {
    std::string out;
    int rc = kvtest::runCommand("ffmpeg -nostdin -v error -y " + args, &out);
    if (rc != 0) ADD_FAILURE() << "ffmpeg " << args << "\n" << out;
    return rc == 0;
}

// A test pattern of w x h at the rate with n frames, as input arguments.
inline std::string pattern(int w, int h, const std::string& rate, int n) {
    return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" + rate +
           " -frames:v " + std::to_string(n);
}

inline std::string ffprobeValue(const std::string& path, const std::string& args) {
    std::string out;
    kvtest::runCommand("ffprobe -v error " + args + " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    auto nl = out.find('\n');
    if (nl != std::string::npos) out = out.substr(0, nl);
    return out;
}

inline int64_t countedFrames(const std::string& path) {
    return std::stoll("0" + ffprobeValue(path, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"));
}

// fps * 10000 of the first video stream's average rate, truncated.
inline uint32_t rateTimes10000(const std::string& path) {
    std::string r = ffprobeValue(path, "-select_streams v:0 -show_entries stream=avg_frame_rate");
    auto slash = r.find('/');
    int64_t num = std::stoll(r.substr(0, slash)), den = std::stoll(r.substr(slash + 1));
    return static_cast<uint32_t>(num * 10000 / den);
}

// Decoded pictures as bgr24 rows, top first, all frames concatenated.
inline std::string bgrFrames(const std::string& path, const std::string& dir, const std::string& filter = "") {
    std::string out = dir + "/frames.bgr";
    ffmpeg("-i '" + path + "' " + filter + " -f rawvideo -pix_fmt bgr24 '" + out + "'");
    return kvtest::readWholeFile(out);
}

inline std::string pcm16(const std::string& path, const std::string& dir, const std::string& extra = "") {
    std::string out = dir + "/sound.raw";
    ffmpeg("-i '" + path + "' " + extra + " -f s16le '" + out + "'");
    return kvtest::readWholeFile(out);
}

}  // namespace mfx
