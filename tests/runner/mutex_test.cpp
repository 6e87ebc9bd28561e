// Mutexes and condition variables, called through the functions the game's
// imports bind to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runner/sync.h"
#include "runner/sync_functions.h"

namespace mutex_test {
namespace {

using slot_t = uintptr_t;
using attr_t = int32_t *;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const int32_t INVAL = KERNEL_EINVAL, PERM = KERNEL_EPERM, BUSY = KERNEL_EBUSY,
              DEADLK = KERNEL_EDEADLK, TIMEDOUT = KERNEL_ETIMEDOUT;

// Console flavour.
auto *MutexInit = bound<int32_t(slot_t *, attr_t *, const char *)>("scePthreadMutexInit");
auto *MutexLock = bound<int32_t(slot_t *)>("scePthreadMutexLock");
auto *MutexTrylock = bound<int32_t(slot_t *)>("scePthreadMutexTrylock");
auto *MutexTimedlock = bound<int32_t(slot_t *, uint32_t)>("scePthreadMutexTimedlock");
auto *MutexUnlock = bound<int32_t(slot_t *)>("scePthreadMutexUnlock");
auto *MutexDestroy = bound<int32_t(slot_t *)>("scePthreadMutexDestroy");
auto *AttrInit = bound<int32_t(attr_t *)>("scePthreadMutexattrInit");
auto *AttrSettype = bound<int32_t(attr_t *, int32_t)>("scePthreadMutexattrSettype");
auto *AttrSetprotocol = bound<int32_t(attr_t *, int32_t)>("scePthreadMutexattrSetprotocol");
auto *AttrDestroy = bound<int32_t(attr_t *)>("scePthreadMutexattrDestroy");
auto *CondattrInit = bound<int32_t(void **)>("scePthreadCondattrInit");
auto *CondattrDestroy = bound<int32_t(void **)>("scePthreadCondattrDestroy");
auto *CondInit = bound<int32_t(slot_t *, void *, const char *)>("scePthreadCondInit");
auto *CondDestroy = bound<int32_t(slot_t *)>("scePthreadCondDestroy");
auto *CondWait = bound<int32_t(slot_t *, slot_t *)>("scePthreadCondWait");
auto *CondTimedwait = bound<int32_t(slot_t *, slot_t *, uint32_t)>("scePthreadCondTimedwait");
auto *CondSignal = bound<int32_t(slot_t *)>("scePthreadCondSignal");
auto *CondBroadcast = bound<int32_t(slot_t *)>("scePthreadCondBroadcast");
// POSIX flavour.
auto *PosixAttrInit = bound<int(attr_t *)>("pthread_mutexattr_init");
auto *PosixAttrSettype = bound<int(attr_t *, int32_t)>("pthread_mutexattr_settype");
auto *PosixAttrDestroy = bound<int(attr_t *)>("pthread_mutexattr_destroy");
auto *PosixMutexInit = bound<int(slot_t *, attr_t *)>("pthread_mutex_init");
auto *PosixMutexLock = bound<int(slot_t *)>("pthread_mutex_lock");
auto *PosixMutexTrylock = bound<int(slot_t *)>("pthread_mutex_trylock");
auto *PosixMutexUnlock = bound<int(slot_t *)>("pthread_mutex_unlock");
auto *PosixMutexDestroy = bound<int(slot_t *)>("pthread_mutex_destroy");
auto *PosixCondInit = bound<int(slot_t *, void *)>("pthread_cond_init");
auto *PosixCondDestroy = bound<int(slot_t *)>("pthread_cond_destroy");
auto *PosixCondWait = bound<int(slot_t *, slot_t *)>("pthread_cond_wait");
auto *PosixCondTimedwait =
    bound<int(slot_t *, slot_t *, const guest_timespec *)>("pthread_cond_timedwait");
auto *PosixCondSignal = bound<int(slot_t *)>("pthread_cond_signal");
auto *PosixCondBroadcast = bound<int(slot_t *)>("pthread_cond_broadcast");

// A mutex of a console type, made through an attribute.
slot_t MakeMutex(int32_t type) {
  attr_t attr = nullptr;
  EXPECT_EQ(AttrInit(&attr), 0);
  EXPECT_EQ(AttrSettype(&attr, type), 0);
  slot_t slot = 0;
  EXPECT_EQ(MutexInit(&slot, &attr, "test"), 0);
  EXPECT_EQ(AttrDestroy(&attr), 0);
  return slot;
}

// Runs `f` on another host thread and returns its result.
template <typename F>
auto OnOtherThread(F f) {
  decltype(f()) result{};
  std::thread([&] { result = f(); }).join();
  return result;
}

TEST(Mutexes, TheFamilyServesItsList) { ExpectFamilyServesItsList("mutex", runtime_mutex_resolve); }

// Fresh objects for each case of the error table.
struct objects {
  attr_t empty_attr = nullptr;
  void *empty_condattr = nullptr;
  slot_t destroyed = 2;
  slot_t fresh = 0;
};

TEST(Mutexes, ArgumentAndStateErrors) {
  const struct {
    const char *what;
    int32_t (*call)(objects &);
    int32_t expected;
  } cases[] = {
      {"attribute init, null", [](objects &) { return AttrInit(nullptr); }, INVAL},
      {"attribute destroy, null", [](objects &) { return AttrDestroy(nullptr); }, INVAL},
      {"attribute destroy, empty", [](objects &o) { return AttrDestroy(&o.empty_attr); }, INVAL},
      {"settype, null", [](objects &) { return AttrSettype(nullptr, 1); }, INVAL},
      {"settype, empty", [](objects &o) { return AttrSettype(&o.empty_attr, 1); }, INVAL},
      {"setprotocol, empty", [](objects &o) { return AttrSetprotocol(&o.empty_attr, 0); }, INVAL},
      {"condattr init, null", [](objects &) { return CondattrInit(nullptr); }, INVAL},
      {"condattr destroy, empty", [](objects &o) { return CondattrDestroy(&o.empty_condattr); },
       INVAL},
      {"mutex init, null", [](objects &) { return MutexInit(nullptr, nullptr, ""); }, INVAL},
      {"mutex init, empty attribute",
       [](objects &o) { return MutexInit(&o.fresh, &o.empty_attr, ""); }, INVAL},
      {"lock, null", [](objects &) { return MutexLock(nullptr); }, INVAL},
      {"lock, destroyed", [](objects &o) { return MutexLock(&o.destroyed); }, INVAL},
      {"trylock, destroyed", [](objects &o) { return MutexTrylock(&o.destroyed); }, INVAL},
      {"timedlock, destroyed", [](objects &o) { return MutexTimedlock(&o.destroyed, 5); }, INVAL},
      {"unlock, null", [](objects &) { return MutexUnlock(nullptr); }, INVAL},
      {"unlock, destroyed", [](objects &o) { return MutexUnlock(&o.destroyed); }, INVAL},
      {"unlock, never locked", [](objects &o) { return MutexUnlock(&o.fresh); }, PERM},
      {"destroy, null", [](objects &) { return MutexDestroy(nullptr); }, INVAL},
      {"destroy, destroyed", [](objects &o) { return MutexDestroy(&o.destroyed); }, INVAL},
      {"destroy, never created", [](objects &o) { return MutexDestroy(&o.fresh); }, 0},
      {"cond init, null", [](objects &) { return CondInit(nullptr, nullptr, ""); }, INVAL},
      {"cond destroy, null", [](objects &) { return CondDestroy(nullptr); }, INVAL},
      {"cond destroy, never created", [](objects &o) { return CondDestroy(&o.fresh); }, 0},
      {"signal, null", [](objects &) { return CondSignal(nullptr); }, INVAL},
      {"broadcast, null", [](objects &) { return CondBroadcast(nullptr); }, INVAL},
      {"wait, null condition", [](objects &o) { return CondWait(nullptr, &o.fresh); }, INVAL},
      {"timedwait, null condition", [](objects &o) { return CondTimedwait(nullptr, &o.fresh, 1); },
       INVAL},
  };
  for (const auto &c : cases) {
    objects o;
    EXPECT_EQ(c.call(o), c.expected) << c.what;
  }
}

TEST(Mutexes, AttributeTypesAndProtocols) {
  attr_t attr = nullptr;
  ASSERT_EQ(AttrInit(&attr), 0);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(*attr, 1);  // error-checking until set
  for (int32_t type : {0, 5, -1}) EXPECT_EQ(AttrSettype(&attr, type), INVAL) << type;
  for (int32_t type : {1, 2, 3, 4}) EXPECT_EQ(AttrSettype(&attr, type), 0) << type;
  for (int32_t protocol : {0, 1, 2}) EXPECT_EQ(AttrSetprotocol(&attr, protocol), 0) << protocol;
  for (int32_t protocol : {3, -1}) EXPECT_EQ(AttrSetprotocol(&attr, protocol), INVAL) << protocol;
  *attr = 7;  // a type the setter never stores
  slot_t slot = 0;
  EXPECT_EQ(MutexInit(&slot, &attr, nullptr), INVAL);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(AttrDestroy(&attr), 0);
  EXPECT_EQ(attr, nullptr);

  void *condattr = nullptr;
  ASSERT_EQ(CondattrInit(&condattr), 0);
  ASSERT_NE(condattr, nullptr);
  EXPECT_EQ(CondattrDestroy(&condattr), 0);
  EXPECT_EQ(condattr, nullptr);
}

// Each console type behaves as its host type when its owner locks it again
// (normal mutexes would hang, so they are only tried).
TEST(Mutexes, RelockByTheOwnerFollowsTheType) {
  const struct {
    int32_t type;
    int32_t relock;
    int32_t retry;
  } cases[] = {{1, DEADLK, BUSY}, {2, 0, 0}, {3, -1, BUSY}, {4, DEADLK, BUSY}};
  for (const auto &c : cases) {
    slot_t m = MakeMutex(c.type);
    ASSERT_EQ(MutexLock(&m), 0) << c.type;
    int held = 1;
    if (c.relock != -1) {
      EXPECT_EQ(MutexLock(&m), c.relock) << c.type;
      held += c.relock == 0;
    }
    EXPECT_EQ(MutexTrylock(&m), c.retry) << c.type;
    held += c.retry == 0;
    // Every level but the last leaves it held for the other threads.
    for (int i = 0; i < held; ++i) {
      EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m); }), BUSY) << c.type << " " << i;
      EXPECT_EQ(MutexUnlock(&m), 0) << c.type;
    }
    if (c.type != 3) {
      EXPECT_EQ(MutexUnlock(&m), PERM) << c.type;
    }
    EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m) == 0 ? MutexUnlock(&m) : -1; }), 0)
        << c.type;
    EXPECT_EQ(MutexDestroy(&m), 0) << c.type;
  }
}

TEST(Mutexes, StaticInitialisersMakeErrorCheckingMutexes) {
  for (slot_t initial : {slot_t{0}, slot_t{1}}) {
    slot_t m = initial;
    EXPECT_EQ(MutexUnlock(&m), PERM);
    EXPECT_EQ(m, initial);  // unlocking makes nothing
    ASSERT_EQ(MutexLock(&m), 0);
    EXPECT_GT(m, 2u);
    EXPECT_EQ(MutexLock(&m), DEADLK);
    EXPECT_EQ(MutexUnlock(&m), 0);
    EXPECT_EQ(MutexUnlock(&m), PERM);
    EXPECT_EQ(MutexDestroy(&m), 0);
    EXPECT_EQ(m, 2u);
  }
}

TEST(Mutexes, RecursiveMutexNeedsAnUnlockPerLock) {
  slot_t m = MakeMutex(2);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MutexLock(&m), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(MutexUnlock(&m), 0);
    EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m); }), BUSY)
        << "still held after " << i + 1;
  }
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t locked = MutexTrylock(&m);
              return locked == 0 ? MutexUnlock(&m) : locked;
            }),
            0);
  EXPECT_EQ(MutexUnlock(&m), PERM);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

TEST(Mutexes, DestroyedMutexesAndBusyDestroys) {
  slot_t m = MakeMutex(1);
  ASSERT_EQ(MutexLock(&m), 0);
  const slot_t record = m;
  EXPECT_EQ(MutexDestroy(&m), BUSY);
  EXPECT_EQ(m, record);  // a failed destroy changes nothing
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(MutexDestroy(&m), INVAL);
  EXPECT_EQ(MutexLock(&m), INVAL);
  EXPECT_EQ(PosixMutexLock(&m), 22);
}

// A copy of a destroyed object's slot names nothing, also once a new object
// has taken the destroyed one's record (the handle's index): the handle's
// generation refuses it on the quick paths too, and the new object is left
// alone. A normal mutex, which any thread may unlock, shows it best.
TEST(Mutexes, AStaleHandleNeverNamesTheObjectMadeInItsPlace) {
  slot_t m = MakeMutex(3), c = 0;
  ASSERT_EQ(CondInit(&c, nullptr, "c"), 0);
  const slot_t stale_mutex = m, stale_cond = c;
  ASSERT_EQ(MutexDestroy(&m), 0);
  ASSERT_EQ(CondDestroy(&c), 0);
  slot_t reused_mutex = MakeMutex(3), reused_cond = 0, held = MakeMutex(1);
  ASSERT_EQ(CondInit(&reused_cond, nullptr, "c"), 0);
  // The records come back under the next generation.
  EXPECT_EQ(static_cast<uint32_t>(reused_mutex), static_cast<uint32_t>(stale_mutex));
  EXPECT_EQ(static_cast<uint32_t>(reused_cond), static_cast<uint32_t>(stale_cond));
  EXPECT_NE(reused_mutex, stale_mutex);
  ASSERT_EQ(MutexLock(&reused_mutex), 0);
  ASSERT_EQ(MutexLock(&held), 0);
  slot_t mutex_copy = stale_mutex, cond_copy = stale_cond;
  const struct {
    const char *what;
    int32_t result;
  } cases[] = {
      {"lock", MutexLock(&mutex_copy)},
      {"try lock", MutexTrylock(&mutex_copy)},
      {"timed lock", MutexTimedlock(&mutex_copy, 0)},
      {"unlock", MutexUnlock(&mutex_copy)},
      {"destroy", MutexDestroy(&mutex_copy)},
      {"posix lock", PosixMutexLock(&mutex_copy) == 22 ? INVAL : -1},
      {"cond signal", CondSignal(&cond_copy)},
      {"cond broadcast", CondBroadcast(&cond_copy)},
      {"cond wait", CondWait(&cond_copy, &held)},
      {"cond timed wait", CondTimedwait(&cond_copy, &held, 0)},
      {"cond destroy", CondDestroy(&cond_copy)},
      {"cond wait with the stale mutex", CondWait(&reused_cond, &mutex_copy)},
  };
  for (const auto &t : cases) EXPECT_EQ(t.result, INVAL) << t.what;
  EXPECT_EQ(mutex_copy, stale_mutex);
  EXPECT_EQ(cond_copy, stale_cond);
  // The new mutex is still held by this thread alone, once.
  EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&reused_mutex); }), BUSY);
  EXPECT_EQ(MutexUnlock(&reused_mutex), 0);
  EXPECT_EQ(OnOtherThread(
                [&] { return MutexTrylock(&reused_mutex) == 0 ? MutexUnlock(&reused_mutex) : -1; }),
            0);
  EXPECT_EQ(MutexUnlock(&held), 0);
  EXPECT_EQ(CondSignal(&reused_cond), 0);
  EXPECT_EQ(MutexDestroy(&reused_mutex), 0);
  EXPECT_EQ(MutexDestroy(&held), 0);
  EXPECT_EQ(CondDestroy(&reused_cond), 0);
}

// A game that locks a mutex on one thread while another destroys it: each
// round either the lock holds the mutex (and the destroy is refused as
// busy) or the lock fails, never both succeed; every lock that succeeded
// is given back by its unlock, and the mutexes made in the destroyed ones'
// places lock, refuse a second locker and destroy as new ones do.
TEST(Mutexes, ALockRacingItsDestroyEitherHoldsTheMutexOrFails) {
  std::atomic<uint64_t> handle{0};
  std::atomic<bool> destroyed{false}, stop{false};
  std::atomic<int> both{0}, unlock_failures{0}, round_go{0}, round_done{0}, held{0};
  std::thread locker([&] {
    for (int seen = 0; !stop.load();) {
      const int round = round_go.load();
      if (round == seen) continue;
      seen = round;
      slot_t copy = handle.load();
      if (MutexLock(&copy) == 0) {
        held.fetch_add(1);
        for (volatile int i = 0; i < 300; i = i + 1) {}
        if (destroyed.load()) both.fetch_add(1);
        if (MutexUnlock(&copy) != 0) unlock_failures.fetch_add(1);
      }
      round_done.store(seen);
    }
  });
  int destroys = 0;
  for (int round = 1; round <= 100000; ++round) {
    slot_t slot = 0;
    ASSERT_EQ(MutexInit(&slot, nullptr, "raced"), 0);
    handle = slot;
    destroyed = false;
    round_go.store(round);
    for (volatile int i = 0; i < round % 97; i = i + 1) {}
    slot_t destroying = slot;
    if (MutexDestroy(&destroying) == 0) {
      destroyed = true;
      ++destroys;
    }
    while (round_done.load() != round) {}
    if (!destroyed) {
      destroying = slot;
      ASSERT_EQ(MutexDestroy(&destroying), 0) << round;
    }
  }
  stop = true;
  locker.join();
  EXPECT_EQ(both.load(), 0);
  EXPECT_EQ(unlock_failures.load(), 0);
  EXPECT_GT(held.load(), 0);
  EXPECT_GT(destroys, 0);
  // The records come back as mutexes of their own.
  slot_t again = 0;
  ASSERT_EQ(MutexInit(&again, nullptr, "again"), 0);
  ASSERT_EQ(MutexLock(&again), 0);
  EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&again); }), BUSY);
  EXPECT_EQ(MutexUnlock(&again), 0);
  EXPECT_EQ(MutexDestroy(&again), 0);
}

TEST(Mutexes, UnlockByAnotherThread) {
  slot_t m = MakeMutex(1);
  ASSERT_EQ(MutexLock(&m), 0);
  EXPECT_EQ(OnOtherThread([&] { return MutexUnlock(&m); }), PERM);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

// Another thread's unlock is refused by every type but the normal one, which
// lets it go as the host's normal mutex does.
TEST(Mutexes, UnlockByAnotherThreadFollowsTheType) {
  const struct {
    int32_t type;
    int32_t unlock;
    int32_t then_try;
  } cases[] = {{1, PERM, BUSY}, {2, PERM, BUSY}, {3, 0, 0}, {4, PERM, BUSY}};
  for (const auto &c : cases) {
    slot_t m = MakeMutex(c.type);
    ASSERT_EQ(MutexLock(&m), 0) << c.type;
    EXPECT_EQ(OnOtherThread([&] { return MutexUnlock(&m); }), c.unlock) << c.type;
    EXPECT_EQ(OnOtherThread([&] {
                const int32_t locked = MutexTrylock(&m);
                return locked == 0 ? MutexUnlock(&m) : locked;
              }),
              c.then_try)
        << c.type;
    EXPECT_EQ(MutexUnlock(&m), 0) << c.type;
    EXPECT_EQ(MutexDestroy(&m), 0) << c.type;
  }
}

// A timed lock that finds the mutex held sleeps until the holder lets go
// and takes it then, well before its deadline.
TEST(Mutexes, TimedLockTakesTheMutexItsHolderLetsGo) {
  slot_t m = MakeMutex(1);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    ASSERT_EQ(MutexLock(&m), 0);
    held = true;
    std::this_thread::sleep_for(milliseconds(20));  // the outcome is the same without it
    EXPECT_EQ(MutexUnlock(&m), 0);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_EQ(MutexTimedlock(&m, 60000000), 0);
  holder.join();
  EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m); }), BUSY);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

TEST(Mutexes, TimedLock) {
  slot_t m = MakeMutex(1);
  EXPECT_EQ(MutexTimedlock(&m, 0), 0);  // a free mutex is taken at once
  EXPECT_EQ(OnOtherThread([&] { return MutexTimedlock(&m, 0); }), TIMEDOUT);
  const auto start = steady_clock::now();
  EXPECT_EQ(OnOtherThread([&] { return MutexTimedlock(&m, 20000); }), TIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(MutexTimedlock(&m, 1000), DEADLK);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

TEST(Mutexes, PosixFlavourGivesErrnoNumbers) {
  attr_t attr = nullptr;
  EXPECT_EQ(PosixAttrInit(nullptr), 22);
  ASSERT_EQ(PosixAttrInit(&attr), 0);
  EXPECT_EQ(PosixAttrSettype(&attr, 9), 22);
  ASSERT_EQ(PosixAttrSettype(&attr, 2), 0);
  slot_t m = 0;
  ASSERT_EQ(PosixMutexInit(&m, &attr), 0);
  EXPECT_EQ(PosixAttrDestroy(&attr), 0);
  EXPECT_EQ(PosixAttrDestroy(&attr), 22);
  ASSERT_EQ(PosixMutexLock(&m), 0);
  ASSERT_EQ(PosixMutexLock(&m), 0);  // recursive
  EXPECT_EQ(OnOtherThread([&] { return PosixMutexTrylock(&m); }), 16);
  EXPECT_EQ(PosixMutexDestroy(&m), 16);
  EXPECT_EQ(PosixMutexUnlock(&m), 0);
  EXPECT_EQ(PosixMutexUnlock(&m), 0);
  EXPECT_EQ(PosixMutexUnlock(&m), 1);
  EXPECT_EQ(PosixMutexDestroy(&m), 0);
  EXPECT_EQ(PosixMutexDestroy(&m), 22);
  slot_t plain = 0;
  ASSERT_EQ(PosixMutexInit(&plain, nullptr), 0);
  ASSERT_EQ(PosixMutexLock(&plain), 0);
  EXPECT_EQ(PosixMutexLock(&plain), 11);  // error-checking: the console's EDEADLK
  EXPECT_EQ(PosixMutexUnlock(&plain), 0);
  EXPECT_EQ(PosixMutexDestroy(&plain), 0);
}

TEST(ConditionVariables, WaitNeedsTheMutexHeld) {
  slot_t c = 0, m = MakeMutex(1), never = 0, destroyed = 2;
  EXPECT_EQ(CondWait(&c, &m), PERM);
  EXPECT_EQ(CondTimedwait(&c, &m, 1000000), PERM);
  EXPECT_EQ(CondWait(&c, nullptr), INVAL);
  EXPECT_EQ(CondWait(&c, &never), INVAL);
  EXPECT_EQ(CondWait(&c, &destroyed), INVAL);
  ASSERT_EQ(MutexLock(&m), 0);
  EXPECT_EQ(OnOtherThread([&] { return CondTimedwait(&c, &m, 1000000); }), PERM);
  EXPECT_EQ(PosixCondWait(&c, &never), 22);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_GT(c, 2u);  // made at its first use
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

// A timed-out wait hands the mutex back at the depth it was held with.
TEST(ConditionVariables, TimedOutWaitKeepsTheDepth) {
  slot_t c = 0, m = MakeMutex(2);
  ASSERT_EQ(MutexLock(&m), 0);
  ASSERT_EQ(MutexLock(&m), 0);
  const auto start = steady_clock::now();
  EXPECT_EQ(CondTimedwait(&c, &m, 20000), TIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m); }), BUSY);
  EXPECT_EQ(CondTimedwait(&c, &m, 0), TIMEDOUT);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexUnlock(&m), PERM);
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

// A recursive mutex held three times is free for other threads while its
// owner waits, and held three times again when the wait ends.
TEST(ConditionVariables, WaitGivesUpARecursiveMutexEntirely) {
  slot_t c = 0, m = MakeMutex(2);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MutexLock(&m), 0);
  std::atomic<bool> ready{false};
  std::thread signaller([&] {
    ASSERT_EQ(MutexLock(&m), 0);  // blocks for good if the wait kept two levels
    ready = true;
    EXPECT_EQ(CondSignal(&c), 0);
    EXPECT_EQ(MutexUnlock(&m), 0);
  });
  int32_t result = 0;
  while (!ready && result == 0) result = CondTimedwait(&c, &m, 10000000);
  signaller.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(OnOtherThread([&] { return MutexTrylock(&m); }), BUSY);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MutexUnlock(&m), 0) << i;
  EXPECT_EQ(MutexUnlock(&m), PERM);
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

TEST(ConditionVariables, SignalAndBroadcastWakeWaiters) {
  slot_t c = 0, m = 0;  // both statically initialised
  int ready = 0, woken = 0, go = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ASSERT_EQ(MutexLock(&m), 0);
      ++ready;
      while (!go) ASSERT_EQ(CondWait(&c, &m), 0);
      ++woken;
      ASSERT_EQ(MutexUnlock(&m), 0);
    });
  }
  ASSERT_TRUE(Eventually([&] {
    MutexLock(&m);
    const bool all = ready == 3;
    MutexUnlock(&m);
    return all;
  }));
  ASSERT_EQ(MutexLock(&m), 0);
  go = 1;
  EXPECT_EQ(CondBroadcast(&c), 0);
  ASSERT_EQ(MutexUnlock(&m), 0);
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(CondSignal(&c), 0);  // made again by its next use
  EXPECT_GT(c, 2u);
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

// Destroying a condition variable or a mutex another thread waits in is
// refused; both stay usable.
// A wait racing the destroy of its condition variable, and a condition
// variable made at once in the destroyed one's place: once the waiter has
// left, the new one destroys (its count of waiters is not thrown off by the
// waiter counted in the record before it was made again).
TEST(ConditionVariables, AWaitRacingTheDestroyLeavesTheNextConditionDestroyable) {
  slot_t mutex = 0;
  ASSERT_EQ(MutexInit(&mutex, nullptr, "m"), 0);
  std::atomic<uint64_t> handle{0};
  std::atomic<bool> stop{false};
  std::atomic<int> round_go{0}, round_done{0};
  std::thread waiter([&] {
    for (int seen = 0; !stop.load();) {
      const int round = round_go.load();
      if (round == seen) continue;
      seen = round;
      slot_t copy = handle.load();
      MutexLock(&mutex);
      CondTimedwait(&copy, &mutex, 200);
      MutexUnlock(&mutex);
      round_done.store(seen);
    }
  });
  int refused = 0, remade = 0;
  for (int round = 1; round <= 100000; ++round) {
    slot_t cond = 0;
    ASSERT_EQ(CondInit(&cond, nullptr, "raced"), 0);
    handle = cond;
    round_go.store(round);
    for (volatile int i = 0; i < round % 61; i = i + 1) {}
    slot_t destroying = cond;
    slot_t next = 0;
    const bool destroyed = CondDestroy(&destroying) == 0;
    if (destroyed) {
      ASSERT_EQ(CondInit(&next, nullptr, "next"), 0);
      ++remade;
    }
    while (round_done.load() != round) CondBroadcast(destroyed ? &next : &cond);
    if (destroyed) {
      refused += CondDestroy(&next) != 0;
    } else {
      destroying = cond;
      ASSERT_EQ(CondDestroy(&destroying), 0) << round;
    }
  }
  stop = true;
  waiter.join();
  EXPECT_GT(remade, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(MutexDestroy(&mutex), 0);
}

TEST(ConditionVariables, DestroyWhileAThreadWaitsIsBusy) {
  slot_t c = 0, m = 0;
  ASSERT_EQ(CondInit(&c, nullptr, "c"), 0);
  std::atomic<int> state{0};
  std::thread waiter([&] {
    ASSERT_EQ(MutexLock(&m), 0);
    state = 1;
    while (state != 2) ASSERT_EQ(CondWait(&c, &m), 0);
    ASSERT_EQ(MutexUnlock(&m), 0);
  });
  ASSERT_TRUE(Eventually([&] { return state == 1; }));
  ASSERT_EQ(MutexLock(&m), 0);  // the waiter is inside its wait now
  EXPECT_EQ(CondDestroy(&c), BUSY);
  EXPECT_EQ(MutexUnlock(&m), 0);
  EXPECT_EQ(MutexDestroy(&m), BUSY);
  EXPECT_EQ(PosixCondDestroy(&c), 16);
  ASSERT_EQ(MutexLock(&m), 0);
  state = 2;
  EXPECT_EQ(CondSignal(&c), 0);
  EXPECT_EQ(MutexUnlock(&m), 0);
  waiter.join();
  EXPECT_EQ(CondDestroy(&c), 0);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

// A thread that holds its mutex the whole time but inside its condition
// waits, which give it up for a moment, while another thread keeps trying
// to destroy the mutex: every destroy is refused as busy, and every wait
// comes back holding the mutex it was called with.
TEST(ConditionVariables, ADestroyRacingAWaitOnItsMutexIsBusy) {
  slot_t c = 0, m = 0;
  ASSERT_EQ(CondInit(&c, nullptr, "c"), 0);
  ASSERT_EQ(MutexInit(&m, nullptr, "m"), 0);
  std::atomic<bool> holding{false}, done{false}, stopped{false};
  std::atomic<int> wait_failures{0};
  std::thread waiter([&] {
    EXPECT_EQ(MutexLock(&m), 0);
    holding = true;
    for (int i = 0; i < 4000 && wait_failures.load() == 0; ++i) {
      const int32_t error = CondTimedwait(&c, &m, 0);
      if (error != TIMEDOUT && error != 0) wait_failures.fetch_add(1);
    }
    done = true;
    while (!stopped.load()) std::this_thread::yield();
    if (wait_failures.load() == 0) EXPECT_EQ(MutexUnlock(&m), 0);
  });
  while (!holding.load()) std::this_thread::yield();
  int destroys = 0;
  while (!done.load() && destroys == 0) {
    slot_t copy = m;
    destroys += MutexDestroy(&copy) == 0;
  }
  stopped = true;
  waiter.join();
  EXPECT_EQ(destroys, 0);
  EXPECT_EQ(wait_failures.load(), 0);
  if (destroys == 0) EXPECT_EQ(MutexDestroy(&m), 0);
  EXPECT_EQ(CondDestroy(&c), 0);
}

TEST(ConditionVariables, PosixTimedWait) {
  slot_t c = 0, m = 0;
  ASSERT_EQ(PosixCondInit(&c, nullptr), 0);
  ASSERT_EQ(PosixMutexLock(&m), 0);
  const guest_timespec past{1, 0}, bad{0, 1000000000};
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &bad), 22);
  EXPECT_EQ(PosixCondTimedwait(&c, &m, nullptr), 22);
  EXPECT_EQ(PosixCondTimedwait(nullptr, &m, &past), 22);
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &past), 60);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const guest_timespec soon{now.tv_sec, now.tv_nsec};
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &soon), 60);
  EXPECT_EQ(PosixCondSignal(&c), 0);
  EXPECT_EQ(PosixCondBroadcast(&c), 0);
  EXPECT_EQ(PosixMutexUnlock(&m), 0);
  EXPECT_EQ(PosixCondDestroy(&c), 0);
  EXPECT_EQ(PosixCondDestroy(nullptr), 22);
  EXPECT_EQ(PosixMutexDestroy(&m), 0);
}

// Stray times keep the mutex held at its depth: negative nanoseconds are
// refused, a time before the epoch has passed.
TEST(ConditionVariables, PosixTimedWaitWithStrayTimes) {
  slot_t c = 0, m = MakeMutex(2);
  ASSERT_EQ(PosixMutexLock(&m), 0);
  ASSERT_EQ(PosixMutexLock(&m), 0);
  const guest_timespec negative_ns{1, -1}, before_epoch{-1, 0}, lowest{INT64_MIN, 0};
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &negative_ns), 22);
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &before_epoch), 60);
  EXPECT_EQ(PosixCondTimedwait(&c, &m, &lowest), 60);
  EXPECT_EQ(OnOtherThread([&] { return PosixMutexTrylock(&m); }), 16);
  EXPECT_EQ(PosixMutexUnlock(&m), 0);
  EXPECT_EQ(PosixMutexUnlock(&m), 0);
  EXPECT_EQ(PosixMutexUnlock(&m), 1);
  EXPECT_EQ(PosixCondDestroy(&c), 0);
  EXPECT_EQ(PosixMutexDestroy(&m), 0);
}

// 8 threads x 100,000 increments under one statically initialised mutex.
TEST(Mutexes, IncrementsUnderAStaticMutexAreExact) {
  static slot_t m = 0;
  static uint64_t count = 0;
  m = count = 0;  // statically initialised again for each run
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100000; ++i) {
        if (MutexLock(&m) != 0) return;
        ++count;
        MutexUnlock(&m);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(count, 800000u);
  EXPECT_EQ(MutexDestroy(&m), 0);
}

TEST(Mutexes, HostErrorsMapToConsoleCodes) {
  const struct {
    int host;
    int32_t code;
  } cases[] = {{0, 0},        {EPERM, PERM},   {EAGAIN, KERNEL_EAGAIN}, {ENOMEM, KERNEL_ENOMEM},
               {EBUSY, BUSY}, {EINVAL, INVAL}, {EDEADLK, DEADLK}};
  for (const auto &c : cases) EXPECT_EQ(orbis_error(c.host), c.code) << c.host;
}

TEST(MutexesDeathTest, UnmappedHostErrorsStop) {
  EXPECT_EXIT(orbis_error(ETIMEDOUT), testing::ExitedWithCode(21),
              "STOP: unmapped host pthread error 110\n");
}

TEST(Mutexes, ReportLines) {
  slot_t m = 0, c = 0;
  ASSERT_EQ(MutexLock(&m), 0);
  ASSERT_EQ(MutexUnlock(&m), 0);
  ASSERT_EQ(CondSignal(&c), 0);
  testing::internal::CaptureStdout();
  runtime_mutex_report();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      out,
      "^Runtime: mutexes created=[1-9][0-9]*, locks=[1-9][0-9]*, unlocks=[1-9][0-9]*\n"
      "Runtime: condition variables created=[1-9][0-9]*, waits=[0-9]+, wakeups=[1-9][0-9]*\n$"))
      << out;
  MutexDestroy(&m);
  CondDestroy(&c);
}

}  // namespace
}  // namespace mutex_test
