/*
 * Passes fixed-size pages through a chain of parties, using rings in shared memory with one
 * semaphore per party. Party 0 attaches a free slot, and each detach signals the next party, until
 * the last one hands the slot back to party 0. Counters in the ring's header give every party the
 * same page order, and an abort flag ends the waits. A table under a lock maps ring ids to
 * attached headers, so a ring's threads share one address. The functions at the end work on plain
 * semaphore sets that belong to no ring.
 */
#include "frame/shmem.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "frame/ipc.h"
#include "frame/log.h"
#include "platform/sync.h"

namespace {

// A lookup of a further ring fails once this many are entered; shmemDelete and clearShmemLookup
// make room again.
constexpr int kLookupSize = 32;
constexpr int kCreateFlags = 0x7A4;  // create new, permissions 0644

struct LookupEntry {
    int id;
    ShmemHeader* header;
};

// Rings already attached by this library, shared by every thread of a run.
struct ShmemState {
    // Guards the table only, not the ring headers its entries point to.
    vplat::Mutex lock;
    LookupEntry entries[kLookupSize];
    int count = 0;
};

ShmemState g_shmem;

// Fills the gap with the last entry, so the table stays dense but loses its order. An id that is
// not entered is ignored.
void forgetLookup(int id) {
    std::lock_guard<vplat::Mutex> hold(g_shmem.lock);
    for (int i = 0; i < g_shmem.count; ++i) {
        if (g_shmem.entries[i].id == id) {
            g_shmem.entries[i] = g_shmem.entries[--g_shmem.count];
            return;
        }
    }
}

// Maps a running page number to its slot: with 4 slots, page 5 lies in slot 1. The unsigned
// remainder keeps the index within 0 to slot_count - 1.
char* pageAddress(ShmemHeader* h, int32_t n) {
    uint32_t k = static_cast<uint32_t>(n) % static_cast<uint32_t>(h->slot_count);
    return reinterpret_cast<char*>(h) + h->header_bytes + static_cast<size_t>(k) * static_cast<size_t>(h->slot_bytes);
}

// Lowers the mark only if fill is smaller. Party 0 may store a new mark at the same time, so a
// failed exchange reloads seen and the comparison is made again.
void lowerLowFill(ShmemHeader* h, int32_t fill) {
    std::atomic_ref<int32_t> low(h->low_fill);
    int32_t seen = low.load();
    while (fill < seen && !low.compare_exchange_weak(seen, fill)) {
    }
}

}  // namespace

// ---- rings -------------------------------------------------------------------

int shmemCreate(const char* name, int64_t pageBytes, int slots, int parties) {
    if (name == nullptr) name = "";
    // Rounds up to a multiple of 8, so a 13-byte page takes 16 bytes and page starts stay 8-byte
    // steps apart.
    const int64_t slotBytes = (pageBytes + 7) / 8 * 8;
    const int64_t total = static_cast<int64_t>(sizeof(ShmemHeader)) + slotBytes * (slots > 0 ? slots : 0);
    // The name must leave room for its terminator, and the sizes must fit the header's 32-bit
    // fields.
    if (std::strlen(name) >= static_cast<size_t>(kShmemNameSize) || pageBytes < 1 || slots < 1 ||
        parties < 1 || parties > kShmemMaxParties || pageBytes > INT32_MAX || total > INT32_MAX) {
        errorMessage("shmemCreate", "Invalid ring \"%s\": %lld bytes per page, %d pages, %d processes.", name,
                     static_cast<long long>(pageBytes), slots, parties);
        return VELA_IPC;
    }
    const int region = shmget(IPC_PRIVATE, static_cast<size_t>(total), kCreateFlags);
    if (region < 0) {
        ipcPerror("shmemCreate: shmget");
        errorMessage("shmemCreate", "Could not create shared memory region with %d bytes for %s.",
                     static_cast<int>(total), name);
        return VELA_IPC;
    }
    void* memory = shmat(region, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        ipcPerror("shmemCreate: shmat");
        errorMessage("shmemCreate", "Could not attach shared memory region for %s (ID %d).", name, region);
        shmctl(region, IPC_RMID, nullptr);
        return VELA_IPC;
    }
    // From here on, a failure removes what has been created so far, since the caller gets no id to
    // delete.
    const int set = semget(IPC_PRIVATE, parties, kCreateFlags);
    if (set < 0) {
        ipcPerror("shmemCreate: semget");
        errorMessage("shmemCreate", "Could not create semaphore set for %s (%d semaphores).", name, parties);
        shmctl(region, IPC_RMID, nullptr);
        return VELA_IPC;
    }
    auto* h = static_cast<ShmemHeader*>(memory);
    // Starts all counters and the abort flag at zero; the pages themselves are not cleared.
    std::memset(h, 0, sizeof *h);
    h->semaphore_set = set;
    // Lets shmemLookup and shmemReadHeader check that a region really is the ring asked for.
    h->region_id = region;
    std::memcpy(h->name, name, std::strlen(name) + 1);
    h->total_bytes = static_cast<int32_t>(total);
    h->header_bytes = static_cast<int32_t>(sizeof(ShmemHeader));
    h->slot_bytes = static_cast<int32_t>(slotBytes);
    h->slot_count = slots;
    h->party_count = parties;
    for (int p = 0; p < parties; ++p) {
        // Party 0 may take every slot at once; the others wait until the party before them
        // detaches a page.
        const int value = p == 0 ? slots : 0;
        if (semctl(set, p, SETVAL, value) != 0) {
            ipcPerror("shmemCreate: semctl (SETVAL)");
            errorMessage("shmemCreate", "Could not set semaphore %d to value %d (ID %d).", p, value, set);
            semctl(set, 0, IPC_RMID, 0);
            shmctl(region, IPC_RMID, nullptr);
            return VELA_IPC;
        }
    }
    return region;
}

// Waits for the party's next page. The result is null on an error and the shmemAbortedPage() value
// once the ring is aborted, so a caller must tell both from a real page.
void* shmemAttach(int id, int party) {
    ShmemHeader* h = shmemLookup(id);
    if (h == nullptr) return nullptr;
    if (party < 0 || party >= h->party_count) {
        errorMessage("shmemAttach", "Invalid pipeline process ID.");
        return nullptr;
    }
    if (shmemLoad(h->abort_flag) != 0) return shmemAbortedPage();
    const int set = h->semaphore_set;
    shmemStore(h->waiting[party], 1);
    const SemOperation take{party, -1, 0};
    if (semop(set, &take, 1) != 0) {
        // The set is gone: the ring is being removed, so its header is left alone.
        ipcPerror("shmemAttach: semop");
        errorMessage("shmemAttach", "Could not lock semaphore %d (ID %d).", party, set);
        return nullptr;
    }
    shmemStore(h->waiting[party], 0);
    std::this_thread::yield();
    // Tested again because an abort also ends the wait above; without this the party would take a
    // page nobody handed on.
    if (shmemLoad(h->abort_flag) != 0) return shmemAbortedPage();
    // The count of pages attached so far is also the next page's number, so each party sees the
    // pages in the same order. A party may attach several before it detaches one.
    const int32_t n = shmemLoad(h->attached[party]);
    char* page = pageAddress(h, n);
    shmemStore(h->attached[party], n + 1);
    if (party == 0) {
        const int32_t taken = shmemLoad(h->taken) + 1;
        shmemStore(h->taken, taken);
        // Pages in circulation: with 5 taken and 1 released, the fill is 4.
        const int32_t fill = taken - shmemLoad(h->released);
        if (fill > shmemLoad(h->peak_fill)) {
            shmemStore(h->peak_fill, fill);
            // A new peak restarts the low mark, which thus tells how far the ring has emptied
            // since its highest fill.
            shmemStore(h->low_fill, fill);
        }
    }
    return page;
}

// Hands the party's oldest attached page on. Returns 1 on an aborted ring, where nothing is
// counted or signalled.
int shmemDetach(int id, int party) {
    ShmemHeader* h = shmemLookup(id);
    if (h == nullptr) return VELA_IPC;
    const int parties = h->party_count;
    if (party < 0 || party >= parties) {
        errorMessage("shmemDetach", "Invalid pipeline process ID.");
        return VELA_IPC;
    }
    if (shmemLoad(h->abort_flag) != 0) return 1;
    const int32_t released = shmemLoad(h->released);
    if (shmemLoad(h->taken) == released) {
        errorMessage("shmemDetach", "Buffer empty.");
        return VELA_IPC;
    }
    const int32_t detached = shmemLoad(h->detached[party]);
    // A party can only give back pages it has attached, so its detached count never passes its
    // attached count.
    if (shmemLoad(h->attached[party]) <= detached) {
        errorMessage("shmemDetach", "No pages attached by this process.");
        return VELA_IPC;
    }
    const bool last = party == parties - 1;
    // The counters are written before the signal, so the next party sees them.
    shmemStore(h->detached[party], detached + 1);
    if (last) {
        // Only the last party's detach frees a slot. With 5 taken and 2 released before, the fill
        // drops to 5 - 3 = 2.
        shmemStore(h->released, released + 1);
        lowerLowFill(h, shmemLoad(h->taken) - (released + 1));
    }
    // With three parties the signal goes 0 to 1, 1 to 2, and 2 back to 0.
    const int next = last ? 0 : party + 1;
    const SemOperation give{next, 1, 0};
    if (semop(h->semaphore_set, &give, 1) != 0) {
        // The next party was not signalled, so the page must count as still held by this one.
        shmemStore(h->detached[party], detached);
        if (last) shmemStore(h->released, released);
        ipcPerror("shmemDetach: semop");
        errorMessage("shmemDetach", "Could not unlock semaphore %d (ID %d).", next, h->semaphore_set);
        return VELA_IPC;
    }
    return VELA_OK;
}

// Accepts -1 for a ring that was never made and may be called repeatedly. Nothing here clears the
// flag again, so an aborted ring stays aborted until it is deleted.
int shmemAbort(int id) {
    if (id == -1) return VELA_OK;
    ShmemHeader* h = shmemLookup(id);
    if (h == nullptr) return VELA_IPC;
    // Must precede the semaphores: a woken party tests the flag straight after its wait.
    shmemStore(h->abort_flag, 1);
    // Every party's semaphore gets a full ring's worth, so whoever waits wakes,
    // sees the flag and gives up.
    for (int p = 0; p < h->party_count; ++p) {
        if (semctl(h->semaphore_set, p, SETVAL, h->slot_count) != 0) {
            ipcPerror("shmemAbort: semctl (SETVAL)");
            errorMessage("shmemAbort", "Could not set semaphore %d to value %d (ID %d).", p, h->slot_count,
                         h->semaphore_set);
            return VELA_IPC;
        }
    }
    return VELA_OK;
}

// Reads the header without the lookup table, so it neither needs nor leaves an entry there. If
// removing the semaphore set fails, the region is still removed and the error is returned at the
// end.
int shmemDelete(int id) {
    if (id == -1) return VELA_OK;
    const ShmemHeader* h = shmemReadHeader(id);
    if (h == nullptr) return VELA_IPC;
    int rc = VELA_OK;
    const int set = h->semaphore_set;
    if (semctl(set, 0, IPC_RMID, 0) != 0) {
        ipcPerror("shmemDelete: semctl (IPC_RMID)");
        errorMessage("shmemDelete", "Could not remove semaphore set (ID %d).", set);
        rc = VELA_IPC;
    }
    // No lookup may hand out the segment's address once it is freed.
    forgetLookup(id);
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        ipcPerror("shmemDelete: shmctl (IPC_RMID)");
        errorMessage("shmemDelete", "Could not remove shared memory region. (ID %d)", id);
        rc = VELA_IPC;
    }
    return rc;
}

// Attaches a ring on first use and afterwards returns the stored address. The lock is held across
// the attach, so two threads cannot enter the same id twice.
ShmemHeader* shmemLookup(int id) {
    ShmemHeader* h = nullptr;
    {
        std::lock_guard<vplat::Mutex> hold(g_shmem.lock);
        for (int i = g_shmem.count - 1; i >= 0; --i) {
            if (g_shmem.entries[i].id == id) {
                h = g_shmem.entries[i].header;
                break;
            }
        }
        if (h == nullptr) {
            if (g_shmem.count >= kLookupSize) {
                errorMessage("shmemLookup", "Size of lookup table exceeded.");
                return nullptr;
            }
            void* memory = shmat(id, nullptr, 0);
            if (memory == reinterpret_cast<void*>(-1)) {
                errorMessage("shmemLookup", "Could not attach shared memory region (ID %d).", id);
                return nullptr;
            }
            h = static_cast<ShmemHeader*>(memory);
            if (h->region_id != id) {
                errorMessage("shmemLookup", "Invalid magic number.");
                return nullptr;
            }
            g_shmem.entries[g_shmem.count++] = LookupEntry{id, h};
            return h;
        }
    }
    // The header is read outside the lock, so no thread may still use a ring while it is deleted;
    // finishRun joins the stage threads first.
    if (h->region_id != id) {
        errorMessage("shmemLookup", "Invalid magic number.");
        return nullptr;
    }
    return h;
}

// Attaches anew on each call and stores nothing in the table.
const ShmemHeader* shmemReadHeader(int id) {
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        errorMessage("shmemReadHeader", "Could not attach shared memory region (ID %d).", id);
        return nullptr;
    }
    const auto* h = static_cast<const ShmemHeader*>(memory);
    if (h->region_id != id) {
        errorMessage("shmemReadHeader", "Invalid magic number.");
        return nullptr;
    }
    return h;
}

// Only forgets the addresses; the rings themselves are removed by shmemDelete.
void clearShmemLookup() {
    std::lock_guard<vplat::Mutex> hold(g_shmem.lock);
    g_shmem.count = 0;
}

// ---- semaphore sets ----------------------------------------------------------

int semCreate(int count) {
    const int id = semget(IPC_PRIVATE, count, kCreateFlags);
    if (id < 0) {
        ipcPerror("semCreate: semget");
        errorMessage("semCreate", "Could not create semaphore set with %d semaphores.", count);
        return VELA_IPC;
    }
    for (int i = 0; i < count; ++i) {
        if (semctl(id, i, SETVAL, 0) != 0) {
            ipcPerror("semCreate: semctl (SETVAL)");
            errorMessage("semCreate", "Could not set semaphore value %d at index %d of semaphore ID %d.", 0, i, id);
            semctl(id, 0, IPC_RMID, 0);
            return VELA_IPC;
        }
    }
    return id;
}

int semRemove(int id) {
    // A negative id means that no set was made, which is not an error.
    if (id < 0) return VELA_OK;
    if (semctl(id, 0, IPC_RMID, 0) != 0) {
        ipcPerror("semRemove: semctl (IPC_RMID)");
        errorMessage("semRemove", "Could not remove semaphore set (ID %d).", id);
        return VELA_IPC;
    }
    return VELA_OK;
}

int semSet(int id, int index, int value) {
    if (semctl(id, index, SETVAL, value) != 0) {
        ipcPerror("semSet: semctl (SETVAL)");
        errorMessage("semSet", "Could not set semaphore value %d at index %d of semaphore ID %d.", value, index, id);
        return VELA_IPC;
    }
    return VELA_OK;
}

int semUnlock(int id, int index, int count) {
    const SemOperation give{index, count, 0};
    // A negative count would turn the give into a take, so semop is skipped and the error code set
    // by hand for the report.
    if (count < 0 || semop(id, &give, 1) != 0) {
        if (count < 0) setIpcErrno(kIpcInvalid);
        ipcPerror("semUnlock: semop");
        errorMessage("semUnlock", "Could not perform semaphore operation (semid %d).", id);
        return VELA_IPC;
    }
    return VELA_OK;
}

// Takes all count units in one operation and waits without a time limit.
int semWait(int id, int index, int count) {
    const SemOperation take{index, -count, 0};
    if (count < 0 || semop(id, &take, 1) != 0) {
        if (count < 0) setIpcErrno(kIpcInvalid);
        ipcPerror("semWait: semop");
        errorMessage("semWait", "Could not perform semaphore operation (id = %d, index = %d, counter = %d).", id,
                     index, count);
        return VELA_IPC;
    }
    return VELA_OK;
}

// Returns 1 on a time-out. The limit applies to each unit, so 3 units at 100 ms may take up to
// about 300 ms.
int semTryWait(int id, int index, int count, int milliseconds) {
    if (count < 0) return VELA_IPC;
    // Unit by unit, so that a time-out can give back what was already taken.
    const SemOperation take{index, -1, 0};
    for (int got = 0; got < count; ++got) {
        if (semopTimed(id, &take, 1, milliseconds) != 0) {
            // Saved first, since the give-back below may change the error code. If the third of 3
            // units times out, the 2 already taken are returned.
            const int why = ipcErrno();
            if (got > 0) {
                const SemOperation back{index, got, 0};
                semop(id, &back, 1);
            }
            return why == kIpcTimedOut ? 1 : VELA_IPC;
        }
    }
    return VELA_OK;
}
