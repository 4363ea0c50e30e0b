#include "frame/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frame/file.h"
#include "kernels/kernels.h"
#include "platform/console.h"

namespace {

struct LogState {
    char name[260] = "-";
    int handle = kInvalidFile;
    std::atomic<int> console{1};
    std::atomic<int> active{0};
    // Every engine thread reports; the caller's threads too (refused
    // exports). The name and the file handle change only under this lock.
    std::recursive_mutex lock;
};

LogState g_log;

int countNewlines(const char* s) {
    int c = 0;
    for (; *s != '\0'; ++s) c += *s == '\n';
    return c;
}

bool nameSet(const char* n) { return n[0] != '\0' && std::strcmp(n, "-") != 0; }

void consoleWrite(const char* line) {
    if (g_log.console.load(std::memory_order_relaxed)) vplat::consoleWrite(line, std::strlen(line));
}

// Ends text (a 260-byte buffer) with "\n" (in place of the one it ends with
// when replaceEnd), cutting it where needed so that the whole line, each "\n"
// written to the log file as "\r\n", stays within the 259 bytes that
// writeText writes: a long line keeps its end and the next line starts on a
// line of its own.
void endLine(char* text, bool replaceEnd) {
    size_t len = std::strlen(text);
    if (replaceEnd && len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    int converted = 0;
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        int w = text[i] == '\n' ? 2 : 1;
        if (converted + w + 2 > 259) break;
        converted += w;
    }
    text[i] = '\n';
    text[i + 1] = '\0';
}

void reportLine(const char* prefix, const char* name, const char* format, va_list ap) {
    char line[260];
    int n = std::snprintf(line, sizeof line, "%s in %s: ", prefix, name);
    if (n < 0) return;
    if (n < 259) std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, ap);
    endLine(line, false);
    if (std::strcmp(name, "printLogfile") == 0) {
        consoleWrite(line);
        return;
    }
    printLogText(line);
}

}  // namespace

void printLogText(const char* line) {
    std::lock_guard<std::recursive_mutex> hold(g_log.lock);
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
    // Formatted first into a larger scratch buffer only to learn whether the
    // whole text ends a line; what is written is at most the 259 bytes of a line.
    char full[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(full, sizeof full, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t f = std::strlen(format);
    bool endsLine = n < static_cast<int>(sizeof full) ? (n > 0 && full[n - 1] == '\n')
                                                      : (f > 0 && format[f - 1] == '\n');
    char line[260];
    size_t len = std::strlen(full);
    if (len > 259) len = 259;
    std::memcpy(line, full, len);
    line[len] = '\0';
    // A line meant to end with "\n" keeps its end when it is too long for the
    // log file's 259 bytes ("\n" counting as "\r\n" there).
    if (endsLine && (len == 0 || line[len - 1] != '\n' || static_cast<int>(len) + countNewlines(line) > 259)) {
        endLine(line, true);
    }
    printLogText(line);
}

void openLog(const char* name, int console, int active) {
    if (name == nullptr) name = "";
    std::lock_guard<std::recursive_mutex> hold(g_log.lock);
    // A log file still open from an earlier name would go on receiving lines.
    closeFile(g_log.handle);
    g_log.handle = kInvalidFile;
    std::snprintf(g_log.name, sizeof g_log.name, "%s", name);
    g_log.console.store(console);
    g_log.active.store(active);
    // Each run's log starts empty: the configuration check leaves an
    // existing file as it is, so the run truncates it here.
    if (active != 0 && nameSet(g_log.name)) g_log.handle = openFile(g_log.name, kFileWrite);
}

void closeLog() {
    std::lock_guard<std::recursive_mutex> hold(g_log.lock);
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
