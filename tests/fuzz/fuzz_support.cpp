#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kvfuzz {

std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

namespace {

struct Scratch {
    std::string dir;
    Scratch() {
        // Memory-backed where there is such a folder: every input is a file
        // written anew, and a disk would set the pace.
        std::error_code error;
        const bool shm = std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0;
        const std::filesystem::path base =
            shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kvfuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

}  // namespace

const std::string& scratchDir() { return scratch().dir; }

std::string writeScratch(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratchDir() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

void enterScratchDir() {
    static const bool entered = [] {
        if (::chdir(scratchDir().c_str()) != 0) {
            std::perror("chdir");
            std::abort();
        }
        return true;
    }();
    (void)entered;
}

}  // namespace kvfuzz
