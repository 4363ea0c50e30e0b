// Small value tables shared by the windows and the encode: frame rates by
// output type, audio bit rates, the forced-intra list text, GOP patterns.
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

namespace kv {

// Output types.
enum OutputType : int32_t {
    kTypeMpeg1Video = 0,
    kTypeMpeg1Audio = 1,
    kTypeMpeg1System = 2,
    kTypeVcdNtsc = 3,
    kTypeVcdPal = 4,
};

// Frames per second x 10000 of a frame-rate index in the list of an output
// type; an index outside the type's list is returned unchanged.
int32_t FrameRateIndexToValue(int32_t index, int32_t outputType);
// Index 0-9 of the full list for frames per second x 10000; any other value
// is returned unchanged.
int32_t FrameRateValueToIndex(int32_t value);
// kbit/s of an audio bit-rate index of the full list; any other index is
// returned unchanged.
int32_t AudioBitrateIndexToKbps(int32_t index);
// "IBBPBBPBBPBBPBBI..." for (15, 15, 3); empty outside 1 <= size <= 255,
// n >= 1, m >= 1.
QString MakeGopPattern(int32_t size, int32_t n, int32_t m);

// "a,b,c" to numbers: count = commas + 1, each item read like a 32-bit atol
// from at most its first 10 characters; empty text gives no numbers.
std::vector<uint32_t> ParseNumberList(const QString& text);
// Numbers to "a,b,c" ("%lu" each).
QString FormatNumberList(const std::vector<uint32_t>& numbers);

// The C atol of a 32-bit long: leading blanks, an optional sign, decimal
// digits; saturates at -2147483648 and 2147483647; 0 without digits.
int32_t Atol32(const QString& text);
// The C atoi of the string table's numeric entries (same rules).
inline int32_t Atoi32(const QString& text) { return Atol32(text); }

}  // namespace kv
