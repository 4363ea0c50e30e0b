// System V style message queue, shared memory segments and semaphore sets,
// kept inside this process on the engine's own semaphores.
//
// One message queue; one table of 64 segments and semaphore sets sharing an
// id counter. Every function returns -1 (shmat: (void*)-1) on failure and
// sets the engine's own error number, read with ipcErrno() and reported with
// ipcPerror(). The numbers are this emulation's, not the platform's errno.
//
// These are C++ functions in the global namespace: they do not clash with the
// C library's functions of the same names, whose headers the engine never
// includes.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(IPC_CREAT) || defined(IPC_RMID) || defined(SETVAL)
#error "frame/ipc.h must not be used together with the platform's System V headers"
#endif

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int SETVAL = 8;
constexpr int IPC_RMID = 10;

// Error numbers of the emulation.
enum IpcError {
    kIpcNoKey = 2,           // no such key
    kIpcQueueFull = 11,      // 16 messages wait
    kIpcNoMemory = 12,       // segment memory could not be allocated
    kIpcLockFailed = 13,     // lock, signal or wait of the queue failed
    kIpcKeyExists = 17,      // create with a key in use
    kIpcInvalid = 22,        // invalid id, command or size
    kIpcBadIndex = 27,       // semaphore index beyond the set
    kIpcTableFull = 28,      // table full or a platform object could not be made
    kIpcRange = 34,          // semaphore value out of range or wait failed
    kIpcNoMessage = 80,      // non-blocking receive found nothing
    kIpcTimedOut = 83        // timed semaphore wait ran out
};

constexpr int kIpcTableSize = 64;
constexpr int kIpcQueueSlots = 16;
constexpr int kIpcMessageText = 8;     // bytes of text per queued message
constexpr int kIpcSemaphoreMaximum = 32000;

// One semaphore operation: index, amount (> 0 signal, < 0 wait per unit), flags (unused).
struct SemOperation {
    int32_t index;
    int32_t operation;
    int32_t flags;
};
static_assert(sizeof(SemOperation) == 12);

// The calling thread's last error number of these functions.
int ipcErrno();
void setIpcErrno(int value);
// Text for an error number of the emulation.
const char* ipcStrerror(int value);
// Writes "<prefix>: <text of ipcErrno()>" as one line of the engine log.
void ipcPerror(const char* prefix);

// Messages are an int32 type word followed by a NUL-terminated text.
int msgget(int key, int flags);
int msgctl(int id, int command);
int msgsnd(int id, const void* message, size_t size, int flags);
int msgrcv(int id, void* buffer, size_t size, long type, int flags);

int shmget(int key, size_t size, int flags);
int shmctl(int id, int command, void* buffer);
void* shmat(int id, const void* address, int flags);

int semget(int key, int count, int flags);
int semctl(int id, int index, int command, int value);
int semop(int id, const SemOperation* operations, int count);
int semopTimed(int id, const SemOperation* operations, int count, int milliseconds);
