// Thin POSIX file layer under the engine's file functions: open with
// O_CLOEXEC, 64-bit offsets, EINTR retried. The write call is a seam that
// tests replace to force short writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vplat {

// One raw write attempt: returns bytes written (may be short) or -1 with errno.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t count);

// Replaces the write call (nullptr restores the real one). Returns the old one.
WriteFn setWriteSeam(WriteFn fn);

int openRead(const char* name);            // existing file, read only
int openTruncate(const char* name);        // create or truncate, write only
int openAppend(const char* name);          // open or create, write at the end
void closeFd(int fd);
// Writes as much as the platform takes in one go (EINTR retried); bytes
// written or -1.
ssize_t writeSome(int fd, const void* data, size_t count);
ssize_t readSome(int fd, void* data, size_t count);
int64_t seek(int fd, int64_t distance, int whence);
// True when both names reach one file: the same device and inode when both
// exist, the same absolute path (symbolic links resolved as far as they
// exist) when neither does.
bool sameFile(const char* a, const char* b);
// True when name reaches a character device (such as /dev/null).
bool isCharacterDevice(const char* name);
// The absolute form of name with ".", ".." and the symbolic links of its
// existing part resolved; name itself when that fails.
std::string absoluteName(const char* name);
// Whether name can be written without harming what it names: an existing
// file or device opens for writing in place (neither truncated nor removed);
// a missing file is created and removed again.
bool probeWritable(const char* name);
// True for the errors that more free space can mend (ENOSPC, EDQUOT, EFBIG).
bool isDiskFullError(int error);

}  // namespace vplat
