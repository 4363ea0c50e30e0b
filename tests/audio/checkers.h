// The real decoders as checkers of a Layer II stream.
#pragma once
#include <string>

namespace audiotest {

// ffmpeg with CRC checks and explode on error: "" when the stream decodes
// cleanly, else what went wrong.
std::string ffmpegProblems(const std::string& mp2);
// mpg123 -t, allowed no resync: "" when it decodes the stream without a
// warning or error.
std::string mpg123Problems(const std::string& mp2);

}  // namespace audiotest
