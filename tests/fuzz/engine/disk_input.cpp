// The disk input: a picture file (engine YUV or PPM) or a raw PCM file. The
// first byte picks which, and for PCM the sound format and picture rate.
#include <cstring>
#include <vector>

#include "VelaMpeg.h"
#include "frame/config.h"
#include "frame/diskinput.h"
#include "frame/image.h"
#include "fuzz_target.h"
#include "kernels/kernels.h"

KV_FUZZ_TARGET(disk_input) {
    static const bool ready = [] {
        bindKernels(plainKernelSet());
        return VelaMpegInitParam() == 0;
    }();
    if (!ready || size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string name = kvfuzz::writeScratch("input.bin", data + 1, size - 1);
    if ((mode & 1) == 0) {
        Image *y = nullptr, *u = nullptr, *v = nullptr;
        if (readYUV(name.c_str(), &y, &u, &v) == 0) {
            sfreeimage(y);
            sfreeimage(u);
            sfreeimage(v);
        }
        return 0;
    }
    EngineConfig* c = liveConfig();
    std::memset(c->audio_input_file, 0, VELA_NAME_SIZE);
    std::memcpy(c->audio_input_file, name.data(), name.size());
    c->audio_sampling_index = (mode >> 1) % 3;
    c->audio_mode_index = (mode >> 3) & 3;
    c->frame_rate_code = 1 + (mode >> 5);
    const int64_t samples = pcmPictureMaxSamples(48000, c->frame_rate_code);
    std::vector<uint8_t> page(static_cast<size_t>(samples * 4 + 4));
    for (int n = 0; n < 4; ++n) {
        if (diskTransferAudio(page.data(), static_cast<int64_t>(page.size()), n) != 0) break;
    }
    diskCleanup(nullptr);
    return 0;
}
