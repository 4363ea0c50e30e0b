// Hand-over cost of the pipeline plumbing: pages through a ring between
// threads, and semaphore round trips.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "frame/shmem.h"
#include "platform/sync.h"

namespace {

// Pages per second through a ring of `slots` pages with a writer and
// state.range(1) - 1 readers, each on its own thread.
void BM_RingHandOver(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    const int parties = static_cast<int>(state.range(1));
    constexpr int kPages = 20000;
    for (auto _ : state) {
        int id = shmemCreate("bench", 4096, slots, parties);
        std::vector<std::thread> readers;
        for (int p = 1; p < parties; ++p) {
            readers.emplace_back([id, p] {
                for (int n = 0; n < kPages; ++n) {
                    benchmark::DoNotOptimize(shmemAttach(id, p));
                    shmemDetach(id, p);
                }
            });
        }
        for (int n = 0; n < kPages; ++n) {
            benchmark::DoNotOptimize(shmemAttach(id, 0));
            shmemDetach(id, 0);
        }
        for (std::thread& t : readers) t.join();
        shmemDelete(id);
        clearShmemLookup();
    }
    state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_RingHandOver)->Args({2, 2})->Args({8, 2})->Args({8, 3})->Args({61, 3})->UseRealTime();

void BM_SemaphoreUncontended(benchmark::State& state) {
    vplat::SemaphoreRef s = vplat::makeSemaphore(0, 32000);
    for (auto _ : state) {
        s->release(1);
        s->wait();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreUncontended);

}  // namespace
