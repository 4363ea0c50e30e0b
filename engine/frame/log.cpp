#include "frame/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame/file.h"
#include "kernels/kernels.h"
#include "platform/console.h"

namespace {

struct LogState {
    char name[260] = "-";
    int handle = kInvalidFile;
    std::atomic<int> console{1};
    std::atomic<int> active{0};
};

LogState g_log;

bool nameSet(const char* n) { return n[0] != '\0' && std::strcmp(n, "-") != 0; }

void consoleWrite(const char* line) {
    if (g_log.console.load(std::memory_order_relaxed)) vplat::consoleWrite(line, std::strlen(line));
}

void reportLine(const char* prefix, const char* name, const char* format, va_list ap) {
    char line[260];
    int n = std::snprintf(line, sizeof line, "%s in %s: ", prefix, name);
    if (n < 0) return;
    if (n < 259) {
        std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, ap);
    }
    size_t len = std::strlen(line);
    if (len < 259) {
        line[len] = '\n';
        line[len + 1] = '\0';
    } else {
        line[258] = '\n';
    }
    if (std::strcmp(name, "printLogfile") == 0) {
        consoleWrite(line);
        return;
    }
    printLogText(line);
}

}  // namespace

void printLogText(const char* line) {
    consoleWrite(line);
    if (!nameSet(g_log.name)) return;
    if (g_log.handle == kInvalidFile) {
        g_log.handle = openFile(g_log.name, kFileAppend);
        if (g_log.handle == kInvalidFile) {
            errorMessage("printLogfile", "Could not open logfile \"%s\".", g_log.name);
            return;
        }
    }
    if (writeText(g_log.handle, line) < textLength(line)) {
        errorMessage("printLogfile", "Could not write to logfile \"%s\".", g_log.name);
    }
}

void errorMessage(const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    reportLine("ERROR", name, format, ap);
    va_end(ap);
}

void warningMessage(const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    reportLine("WARNING", name, format, ap);
    va_end(ap);
}

void printLogfile(const char* format, ...) {
    char line[260];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    printLogText(line);
}

void openLog(const char* name, int console, int active) {
    if (name == nullptr) name = "";
    std::snprintf(g_log.name, sizeof g_log.name, "%s", name);
    g_log.console.store(console);
    g_log.active.store(active);
}

void closeLog() {
    closeFile(g_log.handle);
    g_log.handle = kInvalidFile;
    g_log.name[0] = '\0';
    g_log.console.store(1);
    g_log.active.store(0);
}

int logActive() { return g_log.active.load(std::memory_order_relaxed); }

const char* engineBanner() {
    static char banner[128];
    std::snprintf(banner, sizeof banner, "Velacore MPEG encoding engine, version 2.5 (%s kernels)\n",
                  activeKernelName());
    return banner;
}
