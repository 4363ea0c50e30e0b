#pragma once
#include <cstddef>

namespace vplat {
// Raw bytes to the process's standard output (file descriptor 1).
void consoleWrite(const char* data, size_t count);
}
