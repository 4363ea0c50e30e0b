#include "kernels/kernels.h"

const KernelSet* plainKernelSet() {
    static const KernelSet set = {"plain"};
    return &set;
}
