// The encoder status file, for both standards; what reads is written again
// and must read back.
#include <cstdlib>

#include "fuzz_target.h"
#include "video/rate_control.h"
#include "video/status_file.h"

KV_FUZZ_TARGET(status_file) {
    const std::string name = kvfuzz::writeScratch("in.status", data, size);
    const std::string again = kvfuzz::scratchDir() + "/out.status";
    for (int mpeg2 : {0, 1}) {
        for (int frameRateCode : {3, 5}) {
            EncoderStatus status{};
            if (readStatus(name.c_str(), mpeg2, frameRateCode, &status) != 0) continue;
            EncoderStatus back{};
            if (writeStatus(again.c_str(), &status) != 0) std::abort();
            if (readStatus(again.c_str(), mpeg2, frameRateCode, &back) != 0) std::abort();
        }
    }
    return 0;
}
