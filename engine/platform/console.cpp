#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace vplat {
void consoleWrite(const char* data, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(1, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        count -= static_cast<size_t>(n);
    }
}
}  // namespace vplat
