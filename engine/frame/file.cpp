#include "frame/file.h"

#include <cerrno>
#include <cstring>

#include "frame/hooks.h"
#include "platform/posix_file.h"
#include "platform/window_message.h"

int openFile(const char* name, int mode) {
    switch (mode) {
    case kFileRead: return vplat::openRead(name);
    case kFileWrite: return vplat::openTruncate(name);
    case kFileAppend: return vplat::openAppend(name);
    default: return kInvalidFile;
    }
}

void closeFile(int handle) {
    if (handle != kInvalidFile) vplat::closeFd(handle);
}

namespace {

// The disk-full question: 0 means space was freed and the write goes on.
int askDiskFull() {
    CallerHooks& h = callerHooks();
    if (VelaDiskFullCallback cb = h.onDiskFull.load()) return cb();
    if (void* w = h.resultWindow.load()) {
        return static_cast<int>(vplat::sendWindowMessage(w, h.resultMessage.load(), 2, -9));
    }
    return 1;
}

}  // namespace

int64_t writeFile(int handle, const void* data, int64_t count) {
    if (handle == kInvalidFile) return -2;
    if (data == nullptr) return -1;
    const char* p = static_cast<const char*>(data);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = vplat::writeSome(handle, p + done, static_cast<size_t>(count - done));
        if (n >= 0) {
            done += n;
            if (done == count) break;
        } else if (!vplat::isDiskFullError(errno)) {
            // A failure that freeing space cannot mend (bad handle, I/O error):
            // retrying would only repeat it, so the caller gets the count.
            break;
        }
        // Short write or no space: the caller's answer 0 means space was
        // freed and the bytes not yet written are tried again.
        if (askDiskFull() != 0) break;
    }
    return done;
}

namespace {

// Converts text into line ("\n" as "\r\n", at most 259 bytes); its length.
int convertText(const char* text, char* line) {
    int n = 0;
    for (const char* s = text; *s != '\0'; ++s) {
        if (*s == '\n') {
            if (n + 2 > 259) break;
            line[n++] = '\r';
            line[n++] = '\n';
        } else {
            if (n + 1 > 259) break;
            line[n++] = *s;
        }
    }
    return n;
}

}  // namespace

int textLength(const char* text) {
    char line[260];
    return text == nullptr ? 0 : convertText(text, line);
}

int writeText(int handle, const char* text) {
    if (handle == kInvalidFile) return -2;
    if (text == nullptr) return -1;
    char line[260];
    int n = convertText(text, line);
    int64_t w = writeFile(handle, line, n);
    return w < 0 ? -1 : static_cast<int>(w);
}

int readLine(int handle, char* dest) {
    if (handle == kInvalidFile) return -2;
    if (dest == nullptr) return -1;
    int64_t start = vplat::seek(handle, 0, 1);
    if (start < 0) return -1;
    char buf[260];
    ssize_t got = vplat::readSome(handle, buf, 259);
    if (got < 0) return -1;
    buf[got] = '\0';
    int len = 0;
    while (len < got && buf[len] != '\0' && buf[len] != '\r' && buf[len] != '\n') ++len;
    int consumed = len;
    if (len < got) {
        if (buf[len] == '\r' && len + 1 < got && buf[len + 1] == '\n') consumed += 2;
        else if (buf[len] == '\r' || buf[len] == '\n') consumed += 1;
        else consumed += 1;  // a NUL byte ends the line and is taken with it
    }
    if (vplat::seek(handle, start + consumed, 0) != start + consumed) return -1;
    std::memcpy(dest, buf, static_cast<size_t>(len));
    dest[len] = '\0';
    return consumed;
}

int64_t seekFile(int handle, int64_t distance, int method) {
    if (handle == kInvalidFile) return -2;
    if (method < 0 || method > 2) return kInvalidSetFilePointer;
    return vplat::seek(handle, distance, method);
}

int64_t readFile(int handle, void* buffer, int64_t count) {
    if (handle == kInvalidFile) return -2;
    if (buffer == nullptr || count < 0) return -1;
    ssize_t n = vplat::readSome(handle, buffer, static_cast<size_t>(count));
    return n < 0 ? -1 : n;
}
