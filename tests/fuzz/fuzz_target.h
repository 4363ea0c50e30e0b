// One fuzz target: a function of a byte buffer that must return without a
// crash, a sanitizer report or a hang for every input.
//
// In the fuzz tree (KV_FUZZ_ENTRY) each target source is its own libFuzzer
// executable and the body becomes LLVMFuzzerTestOneInput. In the ordinary
// build every target registers itself under its name, and the replay test
// runs each one over its seeds and the inputs that once failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvfuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;
    TargetFn run;
};

// The registered targets (ordinary build only).
std::vector<Target>& targets();

struct Registration {
    Registration(const char* name, TargetFn run) { targets().push_back({name, run}); }
};

// A private folder of this process, made on first use and removed at exit;
// relative names that a target's input holds land here.
const std::string& scratchDir();
// Writes the input to a file of the scratch folder; its absolute name.
std::string writeScratch(const char* name, const uint8_t* data, size_t size);
// Makes the scratch folder the working folder (once).
void enterScratchDir();

}  // namespace kvfuzz

#ifdef KV_FUZZ_ENTRY
#define KV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define KV_FUZZ_TARGET(name)                                                         \
    static int fuzz_##name(const uint8_t* data, size_t size);                        \
    static const kvfuzz::Registration kvfuzzRegistration_##name(#name, &fuzz_##name); \
    static int fuzz_##name(const uint8_t* data, size_t size)
#endif
