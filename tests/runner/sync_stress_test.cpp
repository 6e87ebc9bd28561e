// Many threads at once on each synchronisation object, with exact results.
// scripts/tsan.sh runs this under ThreadSanitizer; TOVI_STRESS_ITERATIONS
// scales the rounds (default 100,000).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runner/sync.h"
#include "runner/sync_functions.h"

namespace {

using slot_t = uintptr_t;

auto *MutexLock = bound<int32_t(slot_t *)>("scePthreadMutexLock");
auto *MutexTrylock = bound<int32_t(slot_t *)>("scePthreadMutexTrylock");
auto *MutexTimedlock = bound<int32_t(slot_t *, uint32_t)>("scePthreadMutexTimedlock");
auto *MutexUnlock = bound<int32_t(slot_t *)>("scePthreadMutexUnlock");
auto *MutexDestroy = bound<int32_t(slot_t *)>("scePthreadMutexDestroy");
auto *MutexattrInit = bound<int32_t(int32_t **)>("scePthreadMutexattrInit");
auto *MutexattrDestroy = bound<int32_t(int32_t **)>("scePthreadMutexattrDestroy");
auto *MutexattrSettype = bound<int32_t(int32_t **, int32_t)>("scePthreadMutexattrSettype");
auto *MutexInit = bound<int32_t(slot_t *, int32_t **, const char *)>("scePthreadMutexInit");
auto *CondWait = bound<int32_t(slot_t *, slot_t *)>("scePthreadCondWait");
auto *CondTimedwait = bound<int32_t(slot_t *, slot_t *, uint32_t)>("scePthreadCondTimedwait");
auto *CondSignal = bound<int32_t(slot_t *)>("scePthreadCondSignal");
auto *CondBroadcast = bound<int32_t(slot_t *)>("scePthreadCondBroadcast");
auto *CondDestroy = bound<int32_t(slot_t *)>("scePthreadCondDestroy");
auto *RwRead = bound<int32_t(slot_t *)>("scePthreadRwlockRdlock");
auto *RwWrite = bound<int32_t(slot_t *)>("scePthreadRwlockWrlock");
auto *RwUnlock = bound<int32_t(slot_t *)>("scePthreadRwlockUnlock");
auto *RwDestroy = bound<int32_t(slot_t *)>("scePthreadRwlockDestroy");
auto *CreateSema =
    bound<int32_t(uint32_t *, const char *, uint32_t, int32_t, int32_t, const void *)>(
        "sceKernelCreateSema");
auto *WaitSema = bound<int32_t(uint32_t, int32_t, uint32_t *)>("sceKernelWaitSema");
auto *SignalSema = bound<int32_t(uint32_t, int32_t)>("sceKernelSignalSema");
auto *DeleteSema = bound<int32_t(uint32_t)>("sceKernelDeleteSema");
auto *PollSema = bound<int32_t(uint32_t, int32_t)>("sceKernelPollSema");
auto *CreateFlag = bound<int32_t(uint64_t *, const char *, uint32_t, uint64_t, const void *)>(
    "sceKernelCreateEventFlag");
auto *WaitFlag =
    bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *, uint32_t *)>("sceKernelWaitEventFlag");
auto *SetFlag = bound<int32_t(uint64_t, uint64_t)>("sceKernelSetEventFlag");
auto *DeleteFlag = bound<int32_t(uint64_t)>("sceKernelDeleteEventFlag");

int Iterations() {
  const char *text = getenv("TOVI_STRESS_ITERATIONS");
  const int n = text != nullptr ? atoi(text) : 0;
  return n > 0 ? n : 100000;
}

template <typename F>
void RunThreads(int count, F body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (std::thread &t : threads) t.join();
}

TEST(SyncStress, EightThreadsCountUnderAStaticMutex) {
  static slot_t mutex = 0;
  static uint64_t count = 0;
  mutex = count = 0;  // statically initialised again for each run
  const int n = Iterations();
  RunThreads(8, [n](int) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(MutexLock(&mutex), 0);
      ++count;
      ASSERT_EQ(MutexUnlock(&mutex), 0);
    }
  });
  EXPECT_EQ(count, 8u * n);
  EXPECT_EQ(MutexDestroy(&mutex), 0);
}

// Blocking, trying and timed locks of eight threads mixed on one mutex: a
// busy try and a timed-out lock retry, and the count comes out exact.
TEST(SyncStress, TriesAndTimedLocksBesideBlockingOnes) {
  static slot_t mutex = 0;
  static uint64_t count = 0;
  mutex = count = 0;
  const int n = Iterations() / 4;
  RunThreads(8, [n](int t) {
    for (int i = 0; i < n; ++i) {
      switch ((t + i) % 3) {
        case 0:
          ASSERT_EQ(MutexLock(&mutex), 0);
          break;
        case 1:
          for (int32_t error; (error = MutexTrylock(&mutex)) != 0;) {
            ASSERT_EQ(error, KERNEL_EBUSY);
            std::this_thread::yield();
          }
          break;
        default:
          for (int32_t error; (error = MutexTimedlock(&mutex, i % 7)) != 0;)
            ASSERT_EQ(error, KERNEL_ETIMEDOUT);
          break;
      }
      ++count;
      ASSERT_EQ(MutexUnlock(&mutex), 0);
    }
  });
  EXPECT_EQ(count, 8u * n);
  EXPECT_EQ(MutexDestroy(&mutex), 0);
}

// One producer hands items to four consumers through a queue count, a
// condition variable signalled once per item (waking one consumer) and a
// broadcast at the end; each item is taken exactly once and every consumer
// leaves. Half of the consumers wait with a short time-out and wait again.
TEST(SyncStress, SignalledItemsAreEachTakenOnce) {
  static slot_t mutex = 0, cond = 0;
  static uint64_t queued = 0, taken = 0;
  static bool closed = false;
  mutex = cond = queued = taken = 0;
  closed = false;
  const uint64_t items = Iterations() / 2;
  RunThreads(5, [items](int t) {
    if (t == 0) {
      for (uint64_t i = 0; i < items; ++i) {
        ASSERT_EQ(MutexLock(&mutex), 0);
        ++queued;
        ASSERT_EQ(CondSignal(&cond), 0);
        ASSERT_EQ(MutexUnlock(&mutex), 0);
      }
      ASSERT_EQ(MutexLock(&mutex), 0);
      closed = true;
      ASSERT_EQ(CondBroadcast(&cond), 0);
      ASSERT_EQ(MutexUnlock(&mutex), 0);
      return;
    }
    ASSERT_EQ(MutexLock(&mutex), 0);
    for (;;) {
      while (queued == 0 && !closed) {
        const int32_t error =
            t % 2 == 0 ? CondWait(&cond, &mutex) : CondTimedwait(&cond, &mutex, 50);
        ASSERT_TRUE(error == 0 || error == KERNEL_ETIMEDOUT) << std::hex << error;
      }
      if (queued == 0) break;
      --queued;
      ++taken;
    }
    ASSERT_EQ(MutexUnlock(&mutex), 0);
  });
  EXPECT_EQ(taken, items);
  EXPECT_EQ(CondDestroy(&cond), 0);
  EXPECT_EQ(MutexDestroy(&mutex), 0);
}

// Two threads hand a turn back and forth through one condition variable,
// each holding a recursive mutex twice while it waits.
TEST(SyncStress, ConditionHandoffWithARecursiveMutex) {
  int32_t *attr = nullptr;
  ASSERT_EQ(MutexattrInit(&attr), 0);
  ASSERT_EQ(MutexattrSettype(&attr, 2), 0);
  static slot_t mutex = 0, cond = 0;
  ASSERT_EQ(MutexInit(&mutex, &attr, "handoff"), 0);
  ASSERT_EQ(MutexattrDestroy(&attr), 0);
  static int turn = 0;
  static uint64_t moves = 0;
  cond = turn = moves = 0;
  const int rounds = Iterations() / 10;
  RunThreads(2, [rounds](int me) {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_EQ(MutexLock(&mutex), 0);
      ASSERT_EQ(MutexLock(&mutex), 0);
      while (turn != me) ASSERT_EQ(CondWait(&cond, &mutex), 0);
      ++moves;
      turn = 1 - me;
      ASSERT_EQ(CondSignal(&cond), 0);
      ASSERT_EQ(MutexUnlock(&mutex), 0);
      ASSERT_EQ(MutexUnlock(&mutex), 0);
    }
  });
  EXPECT_EQ(moves, 2u * rounds);
  EXPECT_EQ(CondDestroy(&cond), 0);
  EXPECT_EQ(MutexDestroy(&mutex), 0);
}

// Writers keep two counters equal; readers must never see them differ.
TEST(SyncStress, ReadersNeverSeeAHalfWrite) {
  static slot_t lock = 0;
  static uint64_t a = 0, b = 0;
  static std::atomic<int> torn{0};
  lock = a = b = 0;
  torn = 0;
  const int n = Iterations() / 4;
  RunThreads(6, [n](int t) {
    for (int i = 0; i < n; ++i) {
      if (t < 2) {
        ASSERT_EQ(RwWrite(&lock), 0);
        ++a;
        ++b;
      } else {
        ASSERT_EQ(RwRead(&lock), 0);
        if (a != b) ++torn;
      }
      ASSERT_EQ(RwUnlock(&lock), 0);
    }
  });
  EXPECT_EQ(a, 2u * n);
  EXPECT_EQ(b, 2u * n);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

// Threads read-lock, write-lock and release a lock while another keeps
// trying to destroy it: a destroy is refused as busy while anyone is inside
// a call or holds the lock, every lock taken is released, and once the
// destroy lands every later call finds the lock invalid. Repeated on fresh
// locks, so records are reused under the users' feet.
TEST(SyncStress, RwlockDestroyRacesItsUsers) {
  const int rounds = std::max(Iterations() / 1000, 20);
  for (int round = 0; round < rounds; ++round) {
    static slot_t lock;
    static std::atomic<bool> destroyed;
    static std::atomic<int> taken, released;
    lock = 0;
    destroyed = false;
    taken = released = 0;
    ASSERT_EQ(RwRead(&lock), 0);  // made before the threads start
    ASSERT_EQ(RwUnlock(&lock), 0);
    RunThreads(5, [](int t) {
      if (t == 0) {
        for (int32_t result = KERNEL_EBUSY; result != 0;) {
          result = RwDestroy(&lock);
          ASSERT_TRUE(result == 0 || result == KERNEL_EBUSY) << result;
          // Each refused destroy fences every thread of the process (a
          // system call): the users go on between the tries.
          if (result == KERNEL_EBUSY) std::this_thread::yield();
        }
        destroyed = true;
        return;
      }
      for (int i = 0; i < 1000; ++i) {
        const bool was_destroyed = destroyed;
        const int32_t result = (i + t) % 4 == 0 ? RwWrite(&lock) : RwRead(&lock);
        if (result == KERNEL_EINVAL) return;
        ASSERT_FALSE(was_destroyed);
        ASSERT_EQ(result, 0);
        ++taken;
        ASSERT_EQ(RwUnlock(&lock), 0);
        ++released;
      }
    });
    EXPECT_EQ(taken, released);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(RwRead(&lock), KERNEL_EINVAL);
    EXPECT_EQ(RwUnlock(&lock), KERNEL_EINVAL);
  }
}

// Producers signal one unit at a time, consumers take units of 1 and 2;
// every unit is taken exactly once.
TEST(SyncStress, SemaphoreProducersAndConsumers) {
  uint32_t id = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CreateSema(&id, "stress", 0, 0, 64, nullptr), 0);
  testing::internal::GetCapturedStdout();
  const int units = Iterations() / 20 * 12;  // divisible by every share and need
  RunThreads(6, [id, units](int t) {
    if (t < 3) {
      for (int i = 0; i < units / 3; ++i) {
        while (SignalSema(id, 1) == KERNEL_EINVAL) std::this_thread::yield();  // full
      }
    } else {
      const int need = t - 2 == 3 ? 2 : 1;  // two take 1 at a time, one takes 2
      const int share = t - 2 == 3 ? units / 2 : units / 4;
      for (int taken = 0; taken < share; taken += need) ASSERT_EQ(WaitSema(id, need, nullptr), 0);
    }
  });
  EXPECT_EQ(runtime_sema_waiters(id), 0);
  EXPECT_EQ(DeleteSema(id), 0);
}

// Signals and polls race a delete, while a timed wait for more than the
// count keeps queueing and leaving (so the count word goes in and out of the
// locked path). Every call before the delete succeeds (each user polls only
// after its own signal), every call after it finds no semaphore, and the
// semaphore made right after the delete, which takes over the deleted one's
// record, keeps its count whatever the late callers of the old id do.
TEST(SyncStress, SemaphoreDeleteRacesItsUsers) {
  const int rounds = std::max(Iterations() / 1000, 20);
  testing::internal::CaptureStdout();
  for (int round = 0; round < rounds; ++round) {
    static uint32_t old_id, new_id;
    static std::atomic<bool> deleted;
    static std::atomic<int> calls;
    deleted = false;
    calls = 0;
    ASSERT_EQ(CreateSema(&old_id, "old", 0, 0, 64, nullptr), 0);
    RunThreads(6, [](int t) {
      if (t == 0) {
        while (calls < 400) std::this_thread::yield();
        ASSERT_EQ(DeleteSema(old_id), 0);
        deleted = true;
        ASSERT_EQ(CreateSema(&new_id, "new", 0, 5, 10, nullptr), 0);
        return;
      }
      if (t == 1) {
        for (;;) {
          uint32_t timeout = 50;
          const int32_t result = WaitSema(old_id, 64, &timeout);
          if (result == KERNEL_ESRCH || result == KERNEL_EACCES) return;
          ASSERT_EQ(result, KERNEL_ETIMEDOUT);
        }
      }
      for (;;) {  // until the delete
        const bool was_deleted = deleted;
        const int32_t signalled = SignalSema(old_id, 1);
        if (signalled == KERNEL_ESRCH) return;
        ASSERT_FALSE(was_deleted);
        ASSERT_EQ(signalled, 0);
        const int32_t polled = PollSema(old_id, 1);
        if (polled == KERNEL_ESRCH) return;
        ASSERT_EQ(polled, 0);
        ++calls;
      }
    });
    EXPECT_EQ(SignalSema(old_id, 1), KERNEL_ESRCH);
    EXPECT_EQ(PollSema(old_id, 1), KERNEL_ESRCH);
    EXPECT_EQ(PollSema(new_id, 6), KERNEL_EBUSY);
    EXPECT_EQ(PollSema(new_id, 5), 0);
    EXPECT_EQ(DeleteSema(new_id), 0);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  if (HasFailure()) printf("%s", printed.c_str());  // the failures went there too
}

// Two threads pass a token back and forth through two bits of one flag.
TEST(SyncStress, EventFlagPingPong) {
  uint64_t id = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CreateFlag(&id, "pingpong", 0x20, 0b01, nullptr), 0);
  testing::internal::GetCapturedStdout();
  static uint64_t moves = 0;
  moves = 0;
  const int rounds = Iterations() / 10;
  RunThreads(2, [id, rounds](int me) {
    const uint64_t mine = me == 0 ? 0b01 : 0b10, theirs = mine ^ 0b11;
    for (int i = 0; i < rounds; ++i) {
      uint64_t seen = 0;
      ASSERT_EQ(WaitFlag(id, mine, 0x21, &seen, nullptr), 0);  // AND, clear the bit
      ++moves;
      ASSERT_EQ(SetFlag(id, theirs), 0);
    }
  });
  EXPECT_EQ(moves, 2u * rounds);
  EXPECT_EQ(DeleteFlag(id), 0);
}

}  // namespace
