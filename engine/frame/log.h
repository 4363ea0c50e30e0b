// The engine log: one sink for every report line. Outside a run lines go to
// standard output; during a run to the run's log file.
#pragma once

void errorMessage(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warningMessage(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printLogfile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes one finished line as it stands (no formatting).
void printLogText(const char* text);
void openLog(const char* name, int console, int active);
void closeLog();
int logActive();
// The banner line printed at the start and the end of a run's log.
const char* engineBanner();
