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

std::string mediaPath(const std::string& name);   // ../shared/media/<name>
std::string outPath(const std::string& name);     // the build's deliverables folder
// Runs a shell command; its exit status (-1 when it could not run).
int runCommand(const std::string& command, std::string* output = nullptr);
std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& data);

}  // namespace kvtest
