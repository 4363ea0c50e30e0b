#include "kernels/kernels.h"

const KernelSet* simdKernelSet() {
    static const KernelSet set = [] {
        KernelSet s = *plainKernelSet();
        s.name = "SIMD";
        return s;
    }();
    return &set;
}
