// Page rings in shared segments, the thin semaphore functions over the
// semaphore sets, and the table of a run's rings.
//
// Party 0 writes, parties 1.. read in chain order. Semaphore 0 of a ring
// counts its free pages, semaphore k the pages ready for party k. A party
// attaches its next page (waiting on its semaphore), works on it in place
// and detaches it, which hands the page to the next party of the chain.
#pragma once
#include <atomic>
#include <cstdint>

#include "VelaMpeg.h"

constexpr int kShmemMaxParties = 10;
constexpr int kShmemNameSize = 64;

// The first 232 bytes of every ring; pages follow, page k at
// header bytes + k x slot bytes. Fields that several threads share are read
// and written through shmemLoad / shmemStore.
struct ShmemHeader {
    int32_t semaphore_set;
    int32_t region_id;  // the segment's own id, checked as the magic number
    char name[kShmemNameSize];
    int32_t total_bytes;
    int32_t header_bytes;
    int32_t slot_bytes;
    int32_t slot_count;
    int32_t taken;       // pages attached by the writer
    int32_t released;    // pages detached by the last party
    int32_t peak_fill;   // largest taken - released seen by the writer
    int32_t low_fill;    // smallest taken - released since the last new peak
    int32_t party_count;
    int32_t abort_flag;
    int32_t detached[kShmemMaxParties];
    int32_t attached[kShmemMaxParties];
    int32_t waiting[kShmemMaxParties];  // 1 while the party waits for a page
};
static_assert(sizeof(ShmemHeader) == 232);

inline int32_t shmemLoad(const int32_t& field) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(field)).load(std::memory_order_acquire);
}
inline void shmemStore(int32_t& field, int32_t value) {
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_release);
}

// The attach result of an aborted ring.
inline void* shmemAbortedPage() { return reinterpret_cast<void*>(static_cast<intptr_t>(VELA_INVALID_VALUE)); }
inline bool shmemAborted(const void* page) { return page == shmemAbortedPage(); }

// Region id of a new ring, or -6.
int shmemCreate(const char* name, int64_t pageBytes, int slots, int parties);
// The party's next page; shmemAbortedPage() when the ring was aborted; null on failure.
void* shmemAttach(int id, int party);
// 0; 1 when the ring was aborted; -6 on failure.
int shmemDetach(int id, int party);
int shmemAbort(int id);
int shmemDelete(int id);
ShmemHeader* shmemLookup(int id);
const ShmemHeader* shmemReadHeader(int id);
void clearShmemLookup();

// Semaphore sets (all -6 on failure).
int semCreate(int count);
int semRemove(int id);
int semSet(int id, int index, int value);
int semUnlock(int id, int index, int count);
int semWait(int id, int index, int count);
// 0 taken, 1 timed out, -6 failed (no message).
int semTryWait(int id, int index, int count, int milliseconds);

// ---- the rings of a run ----------------------------------------------------

enum RunRing {
    kRingCcirImage,
    kRingCcirVector,
    kRingSifImage,
    kRingSifVector,
    kRingActivityMask,
    kRingVideoStream,
    kRingPcmPicture,
    kRingPcmFrame,
    kRingAudioStream,
    kRunRingCount
};

struct RingSpec {
    const char* name;
    int32_t slots;
    int64_t page_bytes;  // as requested; shmemCreate rounds up to a multiple of 8
    int32_t parties;
    bool present;        // the run needs this ring
};

// What the ring sizes need beyond the configuration: the exact picture rate
// and the picture count of the longest GOP of the coding plan.
struct RingInputs {
    double picture_rate;
    int32_t longest_gop;
};

// Fills table[kRunRingCount] in creation order. 0, or -11 for a null
// argument, -2 for values that give no usable ring.
int runRingTable(const EngineConfig* config, const RingInputs& inputs, RingSpec* table);
