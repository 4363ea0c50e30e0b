// The program's repair of a system stream's end, in place, for every output
// type; the first byte picks the type.
#include "core/output_check.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(system_stream_repair) {
    if (size < 1) return 0;
    const std::string name = kvfuzz::writeScratch("stream.mpg", data + 1, size - 1);
    FinishSystemStream(name, 1 + data[0] % 4);
    return 0;
}
