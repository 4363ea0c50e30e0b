// The engine's file functions. A handle of -1 means "no file"; every function
// answers -2 when handed it.
#pragma once
#include <cstdint>

constexpr int kInvalidFile = -1;
constexpr int64_t kInvalidSetFilePointer = -1;

enum FileMode { kFileRead = 1, kFileWrite = 2, kFileAppend = 3 };

int openFile(const char* name, int mode);
void closeFile(int handle);
// Raw write; a short write asks the disk-full question and, on 0, resumes
// after the bytes already written. Bytes written, -1 null data, -2 no file.
int64_t writeFile(int handle, const void* data, int64_t count);
// "\n" written as "\r\n", at most 259 converted bytes in one write.
int writeText(int handle, const char* text);
// Bytes writeText writes for text.
int textLength(const char* text);
// One text line into dest (>= 260 bytes): bytes consumed, 0 at the end.
int readLine(int handle, char* dest);
int64_t seekFile(int handle, int64_t distance, int method);
int64_t readFile(int handle, void* buffer, int64_t count);
