// The engine's AVI input: the RIFF walk, the frame index and the first
// frames converted into page planes.
#include "VelaMpeg.h"
#include "frame/aviinput.h"
#include "frame/file.h"
#include "frame/image.h"
#include "fuzz_target.h"
#include "kernels/kernels.h"

KV_FUZZ_TARGET(avi_input) {
    static const bool ready = [] {
        bindKernels(plainKernelSet());
        return VelaMpegInitParam() == 0;
    }();
    if (!ready) return 0;
    const std::string name = kvfuzz::writeScratch("input.avi", data, size);
    closeAviInput();
    const int file = openFile(name.c_str(), kFileRead);
    if (searchFirstAviFrame(file) == 0 && indexAviFrames(file) == 0) {
        Image* y = screateimage(32, 64, 1);
        Image* u = screateimage(32, 32, 1);
        Image* v = screateimage(32, 32, 1);
        const int period = getAviLoopPeriod();
        for (int k = 0; k < period && k < 3; ++k) {
            if (readAviPicture(file, k, y, u, v) != 0) break;
        }
        sfreeimage(y);
        sfreeimage(u);
        sfreeimage(v);
    }
    closeFile(file);
    closeAviInput();
    return 0;
}
