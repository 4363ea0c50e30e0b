// The caller's hooks, registered through the exports and used by the file
// layer, the output stage and the run control: callbacks and the result
// window. One record per loaded library.
#pragma once
#include <atomic>
#include "VelaMpeg.h"

struct CallerHooks {
    std::atomic<VelaEndCallback> onEnd{nullptr};
    std::atomic<VelaProgressCallback> onProgress{nullptr};
    std::atomic<VelaDiskFullCallback> onDiskFull{nullptr};
    std::atomic<void*> resultWindow{nullptr};
    std::atomic<unsigned> resultMessage{0};
};

CallerHooks& callerHooks();
