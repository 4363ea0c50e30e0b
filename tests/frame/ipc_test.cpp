#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/config.h"
#include "frame/ipc.h"

namespace {

struct Message {
    int32_t type;
    char text[8];
};

int sendText(const char* text) {
    Message m{1, {}};
    std::snprintf(m.text, sizeof m.text, "%s", text);
    return msgsnd(0, &m, sizeof m.text, 0);
}

// The received text, or "errno N".
std::string receive(int flags) {
    Message m{0, {}};
    if (msgrcv(0, &m, sizeof m.text, 0, flags) != 0) return "errno " + std::to_string(ipcErrno());
    return m.text;
}

// Value of semaphore index of set id, read by taking every unit and giving them back.
int semValue(int id, int index) {
    int n = 0;
    SemOperation take{index, -1, 0};
    while (semopTimed(id, &take, 1, 0) == 0) ++n;
    if (n > 0) {
        SemOperation back{index, n, 0};
        semop(id, &back, 1);
    }
    return n;
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(msgget(1000, 0x7A4), 0); }
    void TearDown() override { msgctl(0, IPC_RMID); }
};

}  // namespace

TEST_F(Queue, SeventeenthSendFailsAndTheQueueStaysUsable) {
    for (int i = 0; i < 16; ++i) ASSERT_EQ(sendText(std::to_string(i).c_str()), 0) << i;
    EXPECT_EQ(sendText("late"), -1);
    EXPECT_EQ(ipcErrno(), kIpcQueueFull);
    EXPECT_EQ(receive(0), "0");
    EXPECT_EQ(sendText("next"), 0);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(receive(0), std::to_string(i));
    EXPECT_EQ(receive(IPC_NOWAIT), "next");
    EXPECT_EQ(receive(IPC_NOWAIT), "errno 80");
}

TEST_F(Queue, NonBlockingReceiveOnEmptyQueue) {
    EXPECT_EQ(receive(IPC_NOWAIT), "errno 80");
    EXPECT_EQ(sendText("Y0"), 0);
    EXPECT_EQ(receive(IPC_NOWAIT), "Y0");
}

TEST_F(Queue, TextIsCutToTheSlotAndToTheReceiversBuffer) {
    const char longText[] = "\x01\0\0\0abcdefghijk";
    ASSERT_EQ(msgsnd(0, longText, 11, 0), 0);
    EXPECT_EQ(receive(0), "abcdefg");  // 7 characters and the NUL fill a slot
    ASSERT_EQ(sendText("XYZ"), 0);
    Message m{0, {'#', '#', '#', '#'}};
    ASSERT_EQ(msgrcv(0, &m, 2, 0, 0), 0);
    EXPECT_STREQ(m.text, "X");
    EXPECT_EQ(msgsnd(0, nullptr, 8, 0), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
}

TEST_F(Queue, GetEmptiesTheQueueInPlace) {
    ASSERT_EQ(sendText("old"), 0);
    ASSERT_EQ(msgget(1000, 0x7A4), 0);
    EXPECT_EQ(receive(IPC_NOWAIT), "errno 80");
    ASSERT_EQ(sendText("new"), 0);
    EXPECT_EQ(receive(0), "new");
}

TEST_F(Queue, RemovedQueueRefusesWithLockFailure) {
    EXPECT_EQ(msgctl(0, 3), -1);  // removes, but answers -1 for any other command
    EXPECT_EQ(sendText("a"), -1);
    EXPECT_EQ(ipcErrno(), kIpcLockFailed);
    EXPECT_EQ(receive(0), "errno 13");
    ASSERT_EQ(msgget(1000, 0x7A4), 0);
    EXPECT_EQ(sendText("b"), 0);
    EXPECT_EQ(receive(0), "b");
    EXPECT_EQ(msgctl(0, IPC_RMID), 0);
}

TEST_F(Queue, SlotsWrapAroundInTheOrderSent) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 16; ++i) ASSERT_EQ(sendText(std::to_string(round * 16 + i).c_str()), 0);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(receive(0), std::to_string(round * 16 + i));
    }
}

TEST(QueueThreaded, ResetWhileAReceiverWaitsKeepsItWaiting) {
    ASSERT_EQ(msgget(1000, 0x7A4), 0);
    std::string got;
    std::thread receiver([&] { got = receive(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(msgget(1000, 0x7A4), 0);
    ASSERT_EQ(sendText("after"), 0);
    receiver.join();
    EXPECT_EQ(got, "after");
    msgctl(0, IPC_RMID);
}

TEST(QueueThreaded, RemovalWakesABlockedReceiverWithFailure) {
    ASSERT_EQ(msgget(1000, 0x7A4), 0);
    std::string got;
    std::thread receiver([&] { got = receive(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(msgctl(0, IPC_RMID), 0);
    receiver.join();
    EXPECT_EQ(got, "errno 13");
}

TEST(QueueThreaded, SendersAgainstOneReceiverLoseNothing) {
    ASSERT_EQ(msgget(1000, 0x7A4), 0);
    constexpr int kSenders = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s] {
            for (int i = 0; i < kEach; ++i) {
                char text[8];
                std::snprintf(text, sizeof text, "%c%d", 'a' + s, i % 10);
                while (sendText(text) != 0) {
                    ASSERT_EQ(ipcErrno(), kIpcQueueFull);
                    std::this_thread::yield();
                }
            }
        });
    }
    int next[kSenders] = {};
    for (int n = 0; n < kSenders * kEach; ++n) {
        std::string t = receive(0);
        ASSERT_EQ(t.size(), 2u) << t;
        int s = t[0] - 'a';
        ASSERT_TRUE(s >= 0 && s < kSenders);
        EXPECT_EQ(t[1] - '0', next[s] % 10);  // each sender's messages in order
        ++next[s];
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(receive(IPC_NOWAIT), "errno 80");
    msgctl(0, IPC_RMID);
}

TEST(SharedMemory, CreateFindAndRefuse) {
    int id = shmget(4711, 100, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    auto* bytes = static_cast<unsigned char*>(shmat(id, nullptr, 0));
    ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;  // zeroed
    bytes[99] = 7;

    struct Case {
        int key;
        size_t size;
        int flags;
        int errnoValue;
    };
    const Case refused[] = {
        {4711, 100, IPC_CREAT | IPC_EXCL, kIpcKeyExists},
        {4711, 100, IPC_CREAT, kIpcKeyExists},
        {4712, 100, 0, kIpcNoKey},
        {IPC_PRIVATE, 100, 0, kIpcNoKey},
        {4713, 0, IPC_CREAT, kIpcInvalid},
    };
    for (const Case& c : refused) {
        setIpcErrno(0);
        EXPECT_EQ(shmget(c.key, c.size, c.flags), -1) << c.key;
        EXPECT_EQ(ipcErrno(), c.errnoValue) << c.key;
    }
    EXPECT_EQ(shmget(4711, 0, 0), id);
    EXPECT_EQ(static_cast<unsigned char*>(shmat(shmget(4711, 0, 0), nullptr, 0))[99], 7);

    EXPECT_EQ(shmctl(id, SETVAL, nullptr), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(shmat(id, nullptr, 0), reinterpret_cast<void*>(-1));
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
}

TEST(SharedMemory, RemovalInTheMiddleKeepsTheOthersReachable) {
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
        int id = shmget(IPC_PRIVATE, 16, IPC_CREAT);
        ASSERT_GE(id, 0);
        static_cast<int*>(shmat(id, nullptr, 0))[0] = 100 + i;
        ids.push_back(id);
    }
    for (int i = 1; i < 5; ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);  // one counter, growing by 1
    ASSERT_EQ(shmctl(ids[1], IPC_RMID, nullptr), 0);
    ASSERT_EQ(shmctl(ids[3], IPC_RMID, nullptr), 0);
    for (int i : {0, 2, 4}) {
        void* p = shmat(ids[i], nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void*>(-1)) << i;
        EXPECT_EQ(static_cast<int*>(p)[0], 100 + i);
    }
    for (int i : {0, 2, 4}) EXPECT_EQ(shmctl(ids[i], IPC_RMID, nullptr), 0);
}

TEST(SharedMemory, TableHoldsSixtyFourObjectsOfBothKinds) {
    // The library's configuration block (made at load) holds an entry too:
    // this test needs the whole table, so the block is set aside meanwhile.
    deleteConfigBuffer();
    std::vector<int> shm, sem;
    for (int i = 0; i < 32; ++i) {
        shm.push_back(shmget(IPC_PRIVATE, 8, IPC_CREAT));
        sem.push_back(semget(IPC_PRIVATE, 1, IPC_CREAT));
        ASSERT_GE(shm.back(), 0);
        ASSERT_GE(sem.back(), 0);
        EXPECT_EQ(sem.back(), shm.back() + 1);  // segments and sets share the id counter
    }
    EXPECT_EQ(shmget(IPC_PRIVATE, 8, IPC_CREAT), -1);
    EXPECT_EQ(ipcErrno(), kIpcTableFull);
    EXPECT_EQ(semget(IPC_PRIVATE, 1, IPC_CREAT), -1);
    EXPECT_EQ(ipcErrno(), kIpcTableFull);
    // A set is not a segment and a segment not a set.
    EXPECT_EQ(shmat(sem[0], nullptr, 0), reinterpret_cast<void*>(-1));
    EXPECT_EQ(shmctl(sem[0], IPC_RMID, nullptr), -1);
    EXPECT_EQ(semctl(shm[0], 0, IPC_RMID, 0), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
    for (int id : shm) EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    for (int id : sem) EXPECT_EQ(semctl(id, 0, IPC_RMID, 0), 0);
    int again = shmget(IPC_PRIVATE, 8, IPC_CREAT);
    EXPECT_GE(again, 0);
    shmctl(again, IPC_RMID, nullptr);
    EXPECT_EQ(createConfigBuffer(), 0);
}

TEST(Semaphores, SetValueAndRefusals) {
    int id = semget(815, 3, IPC_CREAT | IPC_EXCL);
    ASSERT_GE(id, 0);
    EXPECT_EQ(semget(815, 0, 0), id);
    EXPECT_EQ(semget(815, 3, IPC_CREAT), -1);
    EXPECT_EQ(ipcErrno(), kIpcKeyExists);
    EXPECT_EQ(semget(816, 0, IPC_CREAT), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(semValue(id, i), 0);

    SemOperation three{1, 3, 0};
    ASSERT_EQ(semop(id, &three, 1), 0);
    ASSERT_EQ(semctl(id, 1, SETVAL, 5), 0);
    EXPECT_EQ(semValue(id, 1), 5);
    ASSERT_EQ(semctl(id, 1, SETVAL, 0), 0);
    EXPECT_EQ(semValue(id, 1), 0);

    struct Case {
        int id, index, command, value, errnoValue;
    };
    const Case refused[] = {
        {id, 0, SETVAL, -1, kIpcRange},
        {id, 0, SETVAL, kIpcSemaphoreMaximum + 1, kIpcRange},
        {id, 3, SETVAL, 1, kIpcBadIndex},
        {id, 0, 99, 0, kIpcInvalid},
        {id + 1000, 0, SETVAL, 1, kIpcInvalid},
        {id + 1000, 0, IPC_RMID, 0, kIpcInvalid},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(semctl(c.id, c.index, c.command, c.value), -1) << c.command << " " << c.value;
        EXPECT_EQ(ipcErrno(), c.errnoValue) << c.command << " " << c.value;
    }
    ASSERT_EQ(semctl(id, 0, SETVAL, kIpcSemaphoreMaximum), 0);
    SemOperation more{0, 1, 0};
    EXPECT_EQ(semop(id, &more, 1), -1);  // beyond the maximum
    EXPECT_EQ(ipcErrno(), kIpcRange);
    EXPECT_EQ(semctl(id, 0, IPC_RMID, 0), 0);
    EXPECT_EQ(semop(id, &more, 1), -1);
    EXPECT_EQ(ipcErrno(), kIpcInvalid);
}

TEST(Semaphores, OperationsRunInOrderAndABadIndexChangesNothing) {
    int id = semget(IPC_PRIVATE, 2, IPC_CREAT);
    ASSERT_GE(id, 0);
    const SemOperation list[] = {{0, 4, 0}, {0, -3, 0}, {1, 2, 0}, {1, 0, 0}};
    ASSERT_EQ(semop(id, list, 4), 0);
    EXPECT_EQ(semValue(id, 0), 1);
    EXPECT_EQ(semValue(id, 1), 2);
    const SemOperation bad[] = {{0, 5, 0}, {2, 1, 0}};
    EXPECT_EQ(semop(id, bad, 2), -1);
    EXPECT_EQ(ipcErrno(), kIpcBadIndex);
    EXPECT_EQ(semValue(id, 0), 1);
    semctl(id, 0, IPC_RMID, 0);
}

TEST(SemaphoresThreaded, TimedWaitRunsOutWithEightyThree) {
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT);
    ASSERT_GE(id, 0);
    SemOperation take{0, -1, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(semopTimed(id, &take, 1, 100), -1);
    EXPECT_EQ(ipcErrno(), kIpcTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    SemOperation give{0, 1, 0};
    ASSERT_EQ(semop(id, &give, 1), 0);
    EXPECT_EQ(semopTimed(id, &take, 1, 100), 0);
    semctl(id, 0, IPC_RMID, 0);
}

TEST(SemaphoresThreaded, TakingTwoWaitsForASecondSignal) {
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
    std::atomic<int> result{99};
    std::thread waiter([&] {
        SemOperation take2{0, -2, 0};
        result.store(semop(id, &take2, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 99);  // one unit taken, the second still awaited
    SemOperation give{0, 1, 0};
    ASSERT_EQ(semop(id, &give, 1), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(semValue(id, 0), 0);
    semctl(id, 0, IPC_RMID, 0);
}

TEST(SemaphoresThreaded, RemovalWakesWaitersWithFailure) {
    int id = semget(IPC_PRIVATE, 2, IPC_CREAT);
    ASSERT_GE(id, 0);
    std::atomic<int> errors[2] = {{0}, {0}};
    std::thread a([&] {
        SemOperation take{0, -1, 0};
        if (semop(id, &take, 1) == -1) errors[0].store(ipcErrno());
    });
    std::thread b([&] {
        SemOperation take{1, -1, 0};
        if (semopTimed(id, &take, 1, 60000) == -1) errors[1].store(ipcErrno());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(semctl(id, 0, IPC_RMID, 0), 0);
    a.join();
    b.join();
    EXPECT_EQ(errors[0].load(), kIpcRange);
    EXPECT_EQ(errors[1].load(), kIpcRange);
}

TEST(IpcErrnoThreaded, EachThreadKeepsItsOwnNumber) {
    setIpcErrno(0);
    std::thread other([] {
        EXPECT_EQ(shmget(99999, 0, 0), -1);
        EXPECT_EQ(ipcErrno(), kIpcNoKey);
    });
    other.join();
    EXPECT_EQ(ipcErrno(), 0);
}

TEST(IpcErrno, PerrorWritesPrefixAndTextToTheLog) {
    EXPECT_EQ(shmget(99998, 0, 0), -1);
    testing::internal::CaptureStdout();
    ipcPerror("createConfigBuffer: shmget");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "createConfigBuffer: shmget: No such key\n");
    const int numbers[] = {2, 11, 12, 13, 17, 22, 27, 28, 34, 80, 83};
    for (int n : numbers) EXPECT_STRNE(ipcStrerror(n), ipcStrerror(-12345)) << n;
}
