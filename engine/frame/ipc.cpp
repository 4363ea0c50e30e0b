#include "frame/ipc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "frame/log.h"
#include "platform/sync.h"

namespace {

using SemaphoreSet = std::vector<vplat::SemaphoreRef>;

constexpr int kMaxSetSize = 32000;  // semaphores in one set

// The one message queue. The mutex lives as long as the module: creating,
// resetting and removing the queue happen under it, so a sender or receiver
// never meets a half-made queue. A receiver waits on its own reference of the
// semaphore, outside the lock.
struct MessageQueue {
    vplat::Mutex lock;
    vplat::SemaphoreRef waiting;  // counts waiting messages; null: no queue
    unsigned written = 0;
    unsigned read = 0;
    char slots[kIpcQueueSlots][kIpcMessageText] = {};
};

struct TableEntry {
    int key = 0;
    int id = 0;
    void* memory = nullptr;                          // a segment
    std::shared_ptr<const SemaphoreSet> semaphores;  // a semaphore set
};

// Segments and semaphore sets. Lookups take the lock too (it is never held
// while waiting), so creation and removal on other threads stay safe.
struct ObjectTable {
    vplat::Mutex lock;
    TableEntry entries[kIpcTableSize];
    int count = 0;
    int nextId = 0;
    ~ObjectTable() {
        for (int i = 0; i < count; ++i) std::free(entries[i].memory);
    }
};

struct IpcState {
    MessageQueue queue;
    ObjectTable table;
};

// Constant-initialised: the library's load hook creates a segment before
// dynamic initialisation of this file could run.
constinit IpcState g_ipc;
thread_local int t_ipcErrno = 0;

int fail(int value) {
    t_ipcErrno = value;
    return -1;
}

void* failAddress(int value) {
    t_ipcErrno = value;
    return reinterpret_cast<void*>(-1);
}

// Index of the entry with id, searching from the last entry; -1 when absent.
int findId(const ObjectTable& table, int id) {
    for (int i = table.count - 1; i >= 0; --i) {
        if (table.entries[i].id == id) return i;
    }
    return -1;
}

int findKey(const ObjectTable& table, int key) {
    if (key == IPC_PRIVATE) return -1;
    for (int i = table.count - 1; i >= 0; --i) {
        if (table.entries[i].key == key) return i;
    }
    return -1;
}

void removeEntry(ObjectTable& table, int index) {
    --table.count;
    if (index != table.count) table.entries[index] = std::move(table.entries[table.count]);
    table.entries[table.count] = TableEntry{};
}

std::shared_ptr<const SemaphoreSet> findSemaphoreSet(int id) {
    std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
    int i = findId(g_ipc.table, id);
    if (i < 0) return nullptr;
    return g_ipc.table.entries[i].semaphores;
}

// The shared part of shmget and semget: the id of an existing key, or the
// error that stops a create (0 when the caller may create).
int lookupForCreate(int key, int flags, int* found) {
    *found = -1;
    int i = findKey(g_ipc.table, key);
    if ((flags & IPC_CREAT) == 0) {
        if (i < 0) return kIpcNoKey;
        *found = g_ipc.table.entries[i].id;
        return 0;
    }
    if (i >= 0) return kIpcKeyExists;
    if (g_ipc.table.count >= kIpcTableSize) return kIpcTableFull;
    return 0;
}

int addEntry(int key, void* memory, std::shared_ptr<const SemaphoreSet> semaphores) {
    ObjectTable& table = g_ipc.table;
    TableEntry& e = table.entries[table.count++];
    e.key = key;
    e.id = table.nextId++;
    e.memory = memory;
    e.semaphores = std::move(semaphores);
    return e.id;
}

int runOperations(int id, const SemOperation* operations, int count, int milliseconds) {
    if (count < 0 || (count > 0 && operations == nullptr)) return fail(kIpcInvalid);
    std::shared_ptr<const SemaphoreSet> set = findSemaphoreSet(id);
    if (!set) return fail(kIpcInvalid);
    // Every index is checked before anything is done, so a bad list changes nothing.
    for (int k = 0; k < count; ++k) {
        if (operations[k].index < 0 || static_cast<size_t>(operations[k].index) >= set->size()) {
            return fail(kIpcBadIndex);
        }
    }
    for (int k = 0; k < count; ++k) {
        vplat::CountingSemaphore& sem = *(*set)[static_cast<size_t>(operations[k].index)];
        int op = operations[k].operation;
        if (op > 0) {
            if (!sem.release(op)) return fail(kIpcRange);
        } else {
            for (; op < 0; ++op) {
                vplat::WaitResult r = milliseconds < 0 ? sem.wait() : sem.waitFor(milliseconds);
                if (r == vplat::WaitResult::TimedOut) return fail(kIpcTimedOut);
                if (r != vplat::WaitResult::Acquired) return fail(kIpcRange);
            }
        }
    }
    return 0;
}

}  // namespace

int ipcErrno() { return t_ipcErrno; }

void setIpcErrno(int value) { t_ipcErrno = value; }

const char* ipcStrerror(int value) {
    switch (value) {
        case 0: return "No error";
        case kIpcNoKey: return "No such key";
        case kIpcQueueFull: return "Message queue full";
        case kIpcNoMemory: return "Not enough memory";
        case kIpcLockFailed: return "Lock or signal failed";
        case kIpcKeyExists: return "Key exists";
        case kIpcInvalid: return "Invalid id, command or size";
        case kIpcBadIndex: return "Semaphore index beyond the set";
        case kIpcTableFull: return "No room for another object";
        case kIpcRange: return "Semaphore value out of range or wait failed";
        case kIpcNoMessage: return "No message";
        case kIpcTimedOut: return "Timed out";
        default: return "Unknown error";
    }
}

void ipcPerror(const char* prefix) {
    const char* text = ipcStrerror(t_ipcErrno);
    if (prefix != nullptr && prefix[0] != '\0') {
        printLogfile("%s: %s\n", prefix, text);
    } else {
        printLogfile("%s\n", text);
    }
}

// ---- message queue ---------------------------------------------------------

int msgget(int, int) {
    MessageQueue& q = g_ipc.queue;
    std::lock_guard<vplat::Mutex> hold(q.lock);
    // A queue that exists is emptied in place: a receiver already waiting on
    // its semaphore keeps waiting on the same one.
    if (q.waiting) {
        if (!q.waiting->setValue(0)) return fail(kIpcTableFull);
    } else {
        q.waiting = vplat::makeSemaphore(0, kIpcQueueSlots);
        if (!q.waiting) return fail(kIpcTableFull);
    }
    q.written = 0;
    q.read = 0;
    std::memset(q.slots, 0, sizeof q.slots);
    return 0;
}

int msgctl(int, int command) {
    MessageQueue& q = g_ipc.queue;
    std::lock_guard<vplat::Mutex> hold(q.lock);
    // A waiting receiver wakes with a failure; it still holds the semaphore.
    if (q.waiting) q.waiting->remove();
    q.waiting.reset();
    q.written = 0;
    q.read = 0;
    return command == IPC_RMID ? 0 : -1;
}

int msgsnd(int, const void* message, size_t size, int) {
    if (message == nullptr) return fail(kIpcInvalid);
    const char* text = static_cast<const char*>(message) + sizeof(int32_t);
    MessageQueue& q = g_ipc.queue;
    std::lock_guard<vplat::Mutex> hold(q.lock);
    if (!q.waiting) return fail(kIpcLockFailed);
    if (q.written - q.read >= static_cast<unsigned>(kIpcQueueSlots)) return fail(kIpcQueueFull);
    char* slot = q.slots[q.written % kIpcQueueSlots];
    size_t limit = size < static_cast<size_t>(kIpcMessageText) ? size : kIpcMessageText - 1;
    size_t n = 0;
    while (n < limit && text[n] != '\0') {
        slot[n] = text[n];
        ++n;
    }
    std::memset(slot + n, 0, kIpcMessageText - n);
    ++q.written;
    if (!q.waiting->release(1)) {
        --q.written;
        return fail(kIpcLockFailed);
    }
    return 0;
}

int msgrcv(int, void* buffer, size_t size, long, int flags) {
    if (buffer == nullptr) return fail(kIpcInvalid);
    char* text = static_cast<char*>(buffer) + sizeof(int32_t);
    MessageQueue& q = g_ipc.queue;
    vplat::SemaphoreRef waiting;
    {
        std::lock_guard<vplat::Mutex> hold(q.lock);
        waiting = q.waiting;
    }
    if (!waiting) return fail(kIpcLockFailed);
    for (;;) {
        vplat::WaitResult r = (flags & IPC_NOWAIT) ? waiting->waitFor(0) : waiting->wait();
        if (r == vplat::WaitResult::TimedOut) return fail(kIpcNoMessage);
        if (r != vplat::WaitResult::Acquired) return fail(kIpcLockFailed);
        std::lock_guard<vplat::Mutex> hold(q.lock);
        if (q.waiting != waiting) return fail(kIpcLockFailed);  // removed meanwhile
        if (q.read == q.written) {
            // The queue was emptied between the wake-up and the lock.
            if (flags & IPC_NOWAIT) return fail(kIpcNoMessage);
            continue;
        }
        const char* slot = q.slots[q.read % kIpcQueueSlots];
        if (size > 0) {
            size_t n = std::strlen(slot);  // a slot always ends in NUL
            if (n > size - 1) n = size - 1;
            std::memcpy(text, slot, n);
            text[n] = '\0';
        }
        ++q.read;
        return 0;
    }
}

// ---- shared memory -----------------------------------------------------------

int shmget(int key, size_t size, int flags) {
    std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
    int found = -1;
    int e = lookupForCreate(key, flags, &found);
    if (e != 0) return fail(e);
    if ((flags & IPC_CREAT) == 0) return found;
    if (size == 0) return fail(kIpcInvalid);
    void* memory = std::calloc(1, size);
    if (memory == nullptr) return fail(kIpcNoMemory);
    return addEntry(key, memory, nullptr);
}

int shmctl(int id, int command, void*) {
    void* memory = nullptr;
    {
        std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
        int i = findId(g_ipc.table, id);
        if (i < 0 || command != IPC_RMID || g_ipc.table.entries[i].semaphores) return fail(kIpcInvalid);
        memory = g_ipc.table.entries[i].memory;
        removeEntry(g_ipc.table, i);
    }
    std::free(memory);
    return 0;
}

void* shmat(int id, const void*, int) {
    std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
    int i = findId(g_ipc.table, id);
    if (i < 0 || g_ipc.table.entries[i].semaphores) return failAddress(kIpcInvalid);
    return g_ipc.table.entries[i].memory;
}

// ---- semaphore sets ----------------------------------------------------------

int semget(int key, int count, int flags) {
    std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
    int found = -1;
    int e = lookupForCreate(key, flags, &found);
    if (e != 0) return fail(e);
    if ((flags & IPC_CREAT) == 0) return found;
    if (count <= 0 || count > kMaxSetSize) return fail(kIpcInvalid);
    std::shared_ptr<SemaphoreSet> set;
    try {
        set = std::make_shared<SemaphoreSet>();
        set->reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return fail(kIpcTableFull);
    }
    for (int k = 0; k < count; ++k) {
        vplat::SemaphoreRef s = vplat::makeSemaphore(0, kIpcSemaphoreMaximum);
        if (!s) return fail(kIpcTableFull);  // those made go with the set
        set->push_back(std::move(s));
    }
    return addEntry(key, nullptr, std::move(set));
}

int semctl(int id, int index, int command, int value) {
    if (command == SETVAL) {
        std::shared_ptr<const SemaphoreSet> set = findSemaphoreSet(id);
        if (!set) return fail(kIpcInvalid);
        if (index < 0 || static_cast<size_t>(index) >= set->size()) return fail(kIpcBadIndex);
        if (value < 0 || !(*set)[static_cast<size_t>(index)]->setValue(value)) return fail(kIpcRange);
        return 0;
    }
    if (command == IPC_RMID) {
        std::shared_ptr<const SemaphoreSet> set;
        {
            std::lock_guard<vplat::Mutex> hold(g_ipc.table.lock);
            int i = findId(g_ipc.table, id);
            if (i < 0 || !g_ipc.table.entries[i].semaphores) return fail(kIpcInvalid);
            set = g_ipc.table.entries[i].semaphores;
            removeEntry(g_ipc.table, i);
        }
        // Waiters wake with a failure; each holds the set until it returns.
        for (const vplat::SemaphoreRef& s : *set) s->remove();
        return 0;
    }
    return fail(kIpcInvalid);
}

int semop(int id, const SemOperation* operations, int count) {
    return runOperations(id, operations, count, -1);
}

int semopTimed(int id, const SemOperation* operations, int count, int milliseconds) {
    return runOperations(id, operations, count, milliseconds < 0 ? 0 : milliseconds);
}
