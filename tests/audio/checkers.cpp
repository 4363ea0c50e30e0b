/*
 * Runs ffmpeg and mpg123 on a stream file and reduces each exit code and output to one string,
 * which is empty when no problem was seen.
 */
#include "audio/checkers.h"

#include <algorithm>
#include <cctype>
#include "support/testutil.h"

namespace audiotest {

std::string ffmpegProblems(const std::string& mp2) {
    std::string out;
    int rc = kvtest::runCommand(
        "timeout 60 ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -i '" + mp2 + "' -f null -", &out);
    // At this log level ffmpeg prints nothing but errors, so output counts as a failure even with
    // exit code 0.
    if (rc != 0 || !out.empty()) return "ffmpeg rc " + std::to_string(rc) + ": " + out;
    return "";
}

std::string mpg123Problems(const std::string& mp2) {
    std::string out;
    int rc = kvtest::runCommand("timeout 60 mpg123 -t --resync-limit 0 '" + mp2 + "'", &out);
    std::string lower = out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Word stems matched against lower-cased output; "skipp" covers both skipped and skipping.
    static const char* const kBad[] = {"warn", "error", "illegal", "invalid", "cannot", "can't", "trouble", "junk",
                                       "resync", "skipp", "big value"};
    bool bad = false;
    for (const char* word : kBad) bad = bad || lower.find(word) != std::string::npos;
    if (rc != 0 || bad) return "mpg123 rc " + std::to_string(rc) + ": " + out;
    return "";
}

}  // namespace audiotest
