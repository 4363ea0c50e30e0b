#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/ipc.h"
#include "frame/shmem.h"

namespace {

template <typename F>
std::string printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

char* pageOf(int id, int k) {
    ShmemHeader* h = shmemLookup(id);
    return reinterpret_cast<char*>(h) + 232 + static_cast<size_t>(k) * static_cast<size_t>(h->slot_bytes);
}

// Waits (without limit; ctest's time-out catches a hang) until the party waits in an attach.
void untilWaiting(int id, int party) {
    const ShmemHeader* h = shmemLookup(id);
    while (shmemLoad(h->waiting[party]) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Ring {
    int id;
    Ring(const char* name, int page, int slots, int parties) : id(shmemCreate(name, page, slots, parties)) {}
    ~Ring() {
        shmemDelete(id);
        clearShmemLookup();
    }
};

}  // namespace

TEST(Ring, HeaderAndSemaphoresAfterCreate) {
    Ring r("YUV 4:2:0 (SIF) image buffer", 61, 4, 3);
    ASSERT_GE(r.id, 0);
    const ShmemHeader* h = shmemReadHeader(r.id);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "YUV 4:2:0 (SIF) image buffer");
    EXPECT_EQ(h->region_id, r.id);
    EXPECT_EQ(h->header_bytes, 232);
    EXPECT_EQ(h->slot_bytes, 64);
    EXPECT_EQ(h->slot_count, 4);
    EXPECT_EQ(h->total_bytes, 232 + 4 * 64);
    EXPECT_EQ(h->party_count, 3);
    EXPECT_EQ(h->taken + h->released + h->peak_fill + h->low_fill + h->abort_flag, 0);
    // Semaphore 0 holds the free pages, the others nothing.
    EXPECT_EQ(semTryWait(h->semaphore_set, 0, 4, 0), 0);
    EXPECT_EQ(semTryWait(h->semaphore_set, 0, 1, 0), 1);
    EXPECT_EQ(semTryWait(h->semaphore_set, 1, 1, 0), 1);
    EXPECT_EQ(semTryWait(h->semaphore_set, 2, 1, 0), 1);
    EXPECT_EQ(semUnlock(h->semaphore_set, 0, 4), 0);
}

TEST(Ring, CreateRefusesUnusableRings) {
    const std::string longName(64, 'n');
    const struct {
        const char* name;
        int64_t page;
        int slots, parties;
    } cases[] = {{longName.c_str(), 8, 2, 2}, {"r", 0, 2, 2}, {"r", 8, 0, 2}, {"r", 8, 2, 0},
                 {"r", 8, 2, 11}, {"r", int64_t{1} << 31, 2, 2}, {"r", 1 << 30, 4, 2}};
    for (const auto& c : cases) {
        int rc = 0;
        std::string out = printed([&] { rc = shmemCreate(c.name, c.page, c.slots, c.parties); });
        EXPECT_EQ(rc, -6) << c.page << " " << c.slots << " " << c.parties;
        EXPECT_NE(out.find("ERROR in shmemCreate: Invalid ring"), std::string::npos) << out;
    }
    // More pages than a semaphore counts: the set is made, the value refused, all removed again.
    int rc = 0;
    std::string out = printed([&] { rc = shmemCreate("big", 8, 32001, 2); });
    EXPECT_EQ(rc, -6);
    EXPECT_NE(out.find("ERROR in shmemCreate: Could not set semaphore 0 to value 32001 (ID "), std::string::npos) << out;
    int probe = shmget(IPC_PRIVATE, 8, IPC_CREAT);
    ASSERT_GE(probe, 0);
    shmctl(probe, IPC_RMID, nullptr);
    EXPECT_EQ(semctl(probe - 1, 0, SETVAL, 0), -1);  // the failed ring's set is gone
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
    EXPECT_EQ(shmat(probe - 2, nullptr, 0), reinterpret_cast<void*>(-1));  // and its segment
}

TEST(Ring, PagesComeInTheSameOrderForEveryParty) {
    Ring r("order", 12, 3, 2);
    for (int n = 0; n < 7; ++n) {
        char* w = static_cast<char*>(shmemAttach(r.id, 0));
        ASSERT_EQ(w, pageOf(r.id, n % 3)) << n;
        std::memcpy(w, &n, sizeof n);
        ASSERT_EQ(shmemDetach(r.id, 0), 0);
        char* p = static_cast<char*>(shmemAttach(r.id, 1));
        ASSERT_EQ(p, w);
        ASSERT_EQ(shmemDetach(r.id, 1), 0);
    }
    const ShmemHeader* h = shmemLookup(r.id);
    EXPECT_EQ(h->taken, 7);
    EXPECT_EQ(h->released, 7);
    EXPECT_EQ(h->attached[0], 7);
    EXPECT_EQ(h->detached[1], 7);
}

TEST(Ring, PeakAndLowFill) {
    Ring r("fill", 8, 4, 2);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(shmemAttach(r.id, 0), nullptr);
        ASSERT_EQ(shmemDetach(r.id, 0), 0);
    }
    const ShmemHeader* h = shmemLookup(r.id);
    EXPECT_EQ(h->peak_fill, 3);
    EXPECT_EQ(h->low_fill, 3);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(shmemAttach(r.id, 1), nullptr);
        ASSERT_EQ(shmemDetach(r.id, 1), 0);
    }
    EXPECT_EQ(h->low_fill, 1);
    ASSERT_NE(shmemAttach(r.id, 0), nullptr);  // fill 2: no new peak
    EXPECT_EQ(h->peak_fill, 3);
    EXPECT_EQ(h->low_fill, 1);
}

TEST(Ring, DetachAndAttachRefusals) {
    Ring r("refusals", 8, 2, 2);
    struct Step {
        const char* what;
        int party;
        bool attach;
        int rc;
        const char* message;
    };
    const Step steps[] = {
        {"detach on a fresh ring", 0, false, -6, "ERROR in shmemDetach: Buffer empty.\n"},
        {"attach", 0, true, 0, ""},
        {"detach", 0, false, 0, ""},
        {"second detach", 0, false, -6, "ERROR in shmemDetach: No pages attached by this process.\n"},
        {"reader detaches before attaching", 1, false, -6, "ERROR in shmemDetach: No pages attached by this process.\n"},
        {"reader attach", 1, true, 0, ""},
        {"reader detach", 1, false, 0, ""},
        {"reader detaches again", 1, false, -6, "ERROR in shmemDetach: Buffer empty.\n"},
        {"party beyond the chain", 2, false, -6, "ERROR in shmemDetach: Invalid pipeline process ID.\n"},
        {"party beyond the chain", 2, true, -6, "ERROR in shmemAttach: Invalid pipeline process ID.\n"},
        {"negative party", -1, true, -6, "ERROR in shmemAttach: Invalid pipeline process ID.\n"},
    };
    for (const Step& s : steps) {
        int rc = 0;
        std::string out = printed([&] {
            if (s.attach) {
                rc = shmemAttach(r.id, s.party) == nullptr ? -6 : 0;
            } else {
                rc = shmemDetach(r.id, s.party);
            }
        });
        EXPECT_EQ(rc, s.rc) << s.what;
        EXPECT_EQ(out, s.message) << s.what;
    }
}

TEST(Ring, LookupFailures) {
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = shmemLookup(99999) == nullptr ? -1 : 0; }),
              "ERROR in shmemLookup: Could not attach shared memory region (ID 99999).\n");
    EXPECT_EQ(rc, -1);
    int plain = shmget(IPC_PRIVATE, 232, IPC_CREAT);
    ASSERT_GE(plain, 0);
    static_cast<ShmemHeader*>(shmat(plain, nullptr, 0))->region_id = plain + 1;  // not a ring
    EXPECT_EQ(printed([&] { rc = shmemLookup(plain) == nullptr ? -1 : 0; }), "ERROR in shmemLookup: Invalid magic number.\n");
    EXPECT_EQ(printed([&] { rc = shmemReadHeader(plain) == nullptr ? -1 : 0; }),
              "ERROR in shmemReadHeader: Invalid magic number.\n");
    EXPECT_EQ(rc, -1);
    shmctl(plain, IPC_RMID, nullptr);

    // 32 rings fit the lookup table, the 33rd does not until the table is emptied.
    std::vector<int> ids;
    for (int i = 0; i < 33; ++i) {
        int id = shmget(IPC_PRIVATE, 232, IPC_CREAT);
        ASSERT_GE(id, 0);
        static_cast<ShmemHeader*>(shmat(id, nullptr, 0))->region_id = id;
        ids.push_back(id);
    }
    for (int i = 0; i < 32; ++i) ASSERT_NE(shmemLookup(ids[i]), nullptr) << i;
    EXPECT_NE(shmemLookup(ids[5]), nullptr);  // already in the table
    EXPECT_EQ(printed([&] { rc = shmemLookup(ids[32]) == nullptr ? -1 : 0; }),
              "ERROR in shmemLookup: Size of lookup table exceeded.\n");
    EXPECT_EQ(rc, -1);
    clearShmemLookup();
    EXPECT_NE(shmemLookup(ids[32]), nullptr);
    clearShmemLookup();
    for (int id : ids) shmctl(id, IPC_RMID, nullptr);
}

TEST(Ring, DeletedRingIsNoLongerFound) {
    int id = shmemCreate("gone", 8, 2, 2);
    ASSERT_GE(id, 0);
    ASSERT_NE(shmemAttach(id, 0), nullptr);
    ASSERT_EQ(shmemDelete(id), 0);
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = shmemAttach(id, 0) == nullptr ? -6 : 0; }),
              "ERROR in shmemLookup: Could not attach shared memory region (ID " + std::to_string(id) + ").\n");
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(shmemDelete(-1), 0);
    EXPECT_EQ(shmemAbort(-1), 0);
    clearShmemLookup();
}

TEST(RingThreaded, ThirdAttachOfTwoSlotsWaitsForTheReader) {
    Ring r("two", 16, 2, 2);
    void* first = shmemAttach(r.id, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(shmemDetach(r.id, 0), 0);
    ASSERT_NE(shmemAttach(r.id, 0), nullptr);
    ASSERT_EQ(shmemDetach(r.id, 0), 0);
    std::atomic<void*> third{nullptr};
    std::thread writer([&] { third.store(shmemAttach(r.id, 0)); });
    untilWaiting(r.id, 0);
    EXPECT_EQ(third.load(), nullptr);
    ASSERT_EQ(shmemAttach(r.id, 1), first);
    ASSERT_EQ(shmemDetach(r.id, 1), 0);
    writer.join();
    EXPECT_EQ(third.load(), first);
}

TEST(RingThreaded, AbortWakesEveryWaitingPartyAndEndsTheRing) {
    Ring r("abort", 8, 2, 3);
    // The writer fills both pages, reader 1 holds both and waits for a third,
    // reader 2 waits for its first, the writer waits for a free page.
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(shmemAttach(r.id, 0), nullptr);
        ASSERT_EQ(shmemDetach(r.id, 0), 0);
        ASSERT_NE(shmemAttach(r.id, 1), nullptr);
    }
    void* results[3] = {nullptr, nullptr, nullptr};
    std::vector<std::thread> parties;
    for (int p = 0; p < 3; ++p) parties.emplace_back([&, p] { results[p] = shmemAttach(r.id, p); });
    for (int p = 0; p < 3; ++p) untilWaiting(r.id, p);
    ASSERT_EQ(shmemAbort(r.id), 0);
    for (std::thread& t : parties) t.join();
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(shmemAborted(results[p])) << p;
        // Every later attach fails the same way, however often, and every detach answers 1.
        for (int k = 0; k < 5; ++k) EXPECT_TRUE(shmemAborted(shmemAttach(r.id, p))) << p;
        EXPECT_EQ(shmemDetach(r.id, p), 1) << p;
        EXPECT_EQ(shmemDetach(r.id, p), 1) << p;
    }
    EXPECT_EQ(shmemLookup(r.id)->abort_flag, 1);
}

namespace {

// One party of the stress ring: attaches until done or aborted, checking that
// the pages arrive in order with the marks of the parties before it.
void runParty(int id, int party, int pages, std::atomic<int>* done, std::atomic<int>* errors) {
    for (int n = 0; n < pages; ++n) {
        auto* page = static_cast<int32_t*>(shmemAttach(id, party));
        if (shmemAborted(page)) return;
        if (page == nullptr) {
            errors->fetch_add(1);
            return;
        }
        if (party == 0) {
            page[0] = n;
            page[1] = -1;
        } else {
            if (page[0] != n) errors->fetch_add(1);
            if (party == 1) page[1] = n * 3;
            if (party == 2 && page[1] != n * 3) errors->fetch_add(1);
        }
        int rc = shmemDetach(id, party);
        if (rc == 1) return;
        if (rc != 0) errors->fetch_add(1);
        done[party].fetch_add(1);
    }
}

}  // namespace

TEST(RingThreaded, ThreePartiesHandEveryPageOnInOrder) {
    Ring r("stress", 64, 3, 3);
    ASSERT_GE(r.id, 0);
    constexpr int kPages = 20000;
    std::atomic<int> done[3] = {{0}, {0}, {0}};
    std::atomic<int> errors{0};
    std::vector<std::thread> parties;
    for (int p = 0; p < 3; ++p) parties.emplace_back(runParty, r.id, p, kPages, done, &errors);
    for (std::thread& t : parties) t.join();
    EXPECT_EQ(errors.load(), 0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(done[p].load(), kPages) << p;
    const ShmemHeader* h = shmemLookup(r.id);
    EXPECT_EQ(h->taken, kPages);
    EXPECT_EQ(h->released, kPages);
    EXPECT_LE(h->peak_fill, 3);
    EXPECT_GE(h->low_fill, 0);
}

TEST(RingThreaded, AbortInFullFlowEndsEveryParty) {
    for (int round = 0; round < 5; ++round) {
        Ring r("stress abort", 64, 3, 3);
        std::atomic<int> done[3] = {{0}, {0}, {0}};
        std::atomic<int> errors{0};
        std::vector<std::thread> parties;
        for (int p = 0; p < 3; ++p) parties.emplace_back(runParty, r.id, p, 1 << 30, done, &errors);
        while (done[2].load() < 200 * (round + 1)) std::this_thread::yield();
        ASSERT_EQ(shmemAbort(r.id), 0);
        for (std::thread& t : parties) t.join();
        EXPECT_EQ(errors.load(), 0);
        EXPECT_GE(done[0].load(), done[1].load());
        EXPECT_GE(done[1].load(), done[2].load());
    }
}

TEST(SemaphoreFunctions, SetWaitUnlockAndFailures) {
    int id = semCreate(2);
    ASSERT_GE(id, 0);
    EXPECT_EQ(semTryWait(id, 0, 1, 0), 1);
    ASSERT_EQ(semSet(id, 1, 2), 0);
    EXPECT_EQ(semTryWait(id, 1, 3, 10), 1);  // times out and gives the two back
    EXPECT_EQ(semTryWait(id, 1, 2, 0), 0);
    ASSERT_EQ(semUnlock(id, 0, 3), 0);
    EXPECT_EQ(semWait(id, 0, 3), 0);
    EXPECT_EQ(semTryWait(id, 5, 1, 0), -6);

    std::string out = printed([&] { EXPECT_EQ(semSet(id, 0, -1), -6); });
    EXPECT_EQ(out, "semSet: semctl (SETVAL): Semaphore value out of range or wait failed\n"
                   "ERROR in semSet: Could not set semaphore value -1 at index 0 of semaphore ID " +
                       std::to_string(id) + ".\n");
    out = printed([&] { EXPECT_EQ(semUnlock(id, 0, 32001), -6); });
    EXPECT_NE(out.find("ERROR in semUnlock: Could not perform semaphore operation (semid " + std::to_string(id) + ").\n"),
              std::string::npos);
    EXPECT_EQ(semRemove(id), 0);
    EXPECT_EQ(semRemove(-1), 0);
    out = printed([&] { EXPECT_EQ(semWait(id, 1, 2), -6); });
    EXPECT_NE(out.find("ERROR in semWait: Could not perform semaphore operation (id = " + std::to_string(id) +
                       ", index = 1, counter = 2).\n"),
              std::string::npos);
    out = printed([&] { EXPECT_EQ(semCreate(0), -6); });
    EXPECT_NE(out.find("ERROR in semCreate: Could not create semaphore set with 0 semaphores.\n"), std::string::npos);
}
