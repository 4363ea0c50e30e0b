#include "audio/checkers.h"

#include <regex>
#include "support/testutil.h"

namespace audiotest {

std::string ffmpegProblems(const std::string& mp2) {
    std::string out;
    int rc = kvtest::runCommand(
        "timeout 60 ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -i '" + mp2 + "' -f null -", &out);
    if (rc != 0 || !out.empty()) return "ffmpeg rc " + std::to_string(rc) + ": " + out;
    return "";
}

std::string mpg123Problems(const std::string& mp2) {
    std::string out;
    int rc = kvtest::runCommand("timeout 60 mpg123 -t --resync-limit 0 '" + mp2 + "'", &out);
    static const std::regex bad("warn|error|illegal|invalid|cannot|can't|trouble|junk|resync|skipp|big value",
                                std::regex::icase);
    if (rc != 0 || std::regex_search(out, bad)) return "mpg123 rc " + std::to_string(rc) + ": " + out;
    return "";
}

}  // namespace audiotest
