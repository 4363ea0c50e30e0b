// Velacore2 binds the SIMD kernel set at load.
#include "kernels/kernels.h"

__attribute__((constructor(101))) static void bindSimdKernels() { bindKernels(simdKernelSet()); }
