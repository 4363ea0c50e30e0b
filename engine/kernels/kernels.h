// The pixel kernels' common interface. Each engine library binds one set at
// load; tests bind either. Nothing outside engine/kernels/ knows which form
// it called.
#pragma once

struct KernelSet {
    const char* name;  // "plain" or "SIMD"
};

// The plain integer set (complete) and the SIMD set (the plain set with the
// SIMD kernels over it).
const KernelSet* plainKernelSet();
const KernelSet* simdKernelSet();

// The set the running engine uses; bound at library load.
const KernelSet& kernels();
void bindKernels(const KernelSet* set);
const char* activeKernelName();
