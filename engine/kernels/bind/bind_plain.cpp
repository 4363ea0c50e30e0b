// Velacore1 binds the plain kernel set at load.
#include "kernels/kernels.h"

__attribute__((constructor(101))) static void bindPlainKernels() { bindKernels(plainKernelSet()); }
