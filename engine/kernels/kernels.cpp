/*
 * Keeps the bound kernel set in one atomic pointer; lookups before any binding fall back to the
 * plain set.
 */
#include "kernels/kernels.h"

#include <atomic>

namespace {
std::atomic<const KernelSet*> g_bound{nullptr};
}

void bindKernels(const KernelSet* set) { g_bound.store(set); }

const KernelSet& kernels() {
    const KernelSet* k = g_bound.load(std::memory_order_relaxed);
    return k != nullptr ? *k : *plainKernelSet();
}

const char* activeKernelName() { return kernels().name; }
