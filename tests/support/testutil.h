// Small helpers for the tests: a temporary folder per test, the path of the
// real media, running a command.
#pragma once
#include <string>

namespace kvtest {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A decoder check for whole streams from the engine. Zero-byte stuffing
// before a start code is legal MPEG, but ffmpeg's +bitstream mode reports
// any stuffing after a slice (and a sequence end code after the last one),
// so streams with rate-control stuffing are checked without it; tests of
// single pictures keep the stricter flags.
inline const char* const kFfmpegDecodeCheck = "ffmpeg -nostdin -v error -xerror -err_detect +buffer+explode";

// tests/media/<name>; a file that is not there fails the calling test, naming it.
std::string mediaPath(const std::string& name);
std::string outPath(const std::string& name);     // the build's deliverables folder
// Runs a shell command; its exit status (-1 when it could not run).
int runCommand(const std::string& command, std::string* output = nullptr);
std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& data);

}  // namespace kvtest
