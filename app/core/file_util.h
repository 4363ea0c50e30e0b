// Whole-file helpers of the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);
// Writes a temporary file beside path and renames it over path, so a failed
// write leaves the old file in place. False on any failure.
bool ReplaceFileContents(const std::string& path, const void* data, size_t size);
