#include "platform/posix_file.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace vplat {
namespace {

ssize_t realWrite(int fd, const void* data, size_t count) { return ::write(fd, data, count); }

std::atomic<WriteFn> g_write{&realWrite};

int openWith(const char* name, int flags) {
    if (name == nullptr) return -1;
    int fd;
    do {
        fd = ::open(name, flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// True when an existing file opens for writing (neither created nor truncated).
bool canWriteInPlace(const char* name) {
    int fd = openWith(name, O_WRONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

WriteFn setWriteSeam(WriteFn fn) { return g_write.exchange(fn ? fn : &realWrite); }

int openRead(const char* name) { return openWith(name, O_RDONLY); }
int openTruncate(const char* name) { return openWith(name, O_WRONLY | O_CREAT | O_TRUNC); }
int openAppend(const char* name) { return openWith(name, O_WRONLY | O_CREAT | O_APPEND); }

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

ssize_t writeSome(int fd, const void* data, size_t count) {
    ssize_t n;
    do {
        n = g_write.load()(fd, data, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readSome(int fd, void* data, size_t count) {
    ssize_t n;
    do {
        n = ::read(fd, data, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t seek(int fd, int64_t distance, int whence) {
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(distance), w));
}

bool sameFile(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    struct stat sa, sb;
    const bool hasA = ::stat(a, &sa) == 0;
    const bool hasB = ::stat(b, &sb) == 0;
    if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (hasA || hasB) return false;
    return absoluteName(a) == absoluteName(b);
}

bool isCharacterDevice(const char* name) {
    struct stat st;
    return name != nullptr && ::stat(name, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string absoluteName(const char* name) {
    if (name == nullptr) return {};
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(name, error);
    if (error) return name;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(whole, error);
    return (error ? whole : resolved).lexically_normal().string();
}

bool probeWritable(const char* name) {
    // Created here, so nobody else's file: the only case that removes it.
    int fd = openWith(name, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(name);
        return true;
    }
    return errno == EEXIST && canWriteInPlace(name);
}

bool isDiskFullError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace vplat
