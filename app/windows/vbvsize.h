// VBV buffer sizes that go with a video bit rate: the automatic size and the
// range a manual size may take.
#pragma once
#include <cstdint>

namespace kv {

// Kilobytes of the automatic VBV buffer for a video bit rate in kbit/s.
int32_t GetAutoVbvSize(int32_t kbps);
// The kilobytes a manual VBV size may take at a video bit rate in kbit/s:
// exactly 40 below 1857 kbit/s, else 40 to an even maximum.
void GetVbvRange(int32_t kbps, int32_t* low, int32_t* high);

}  // namespace kv
