// Read-write locks, called through the functions the game's imports bind to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runner/sync.h"
#include "runner/sync_functions.h"
#include "tests/support/event_bound.h"

namespace rwlock_test {
namespace {

using slot_t = uintptr_t;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

auto *RwInit = bound<int32_t(slot_t *, const uintptr_t *)>("scePthreadRwlockInit");
auto *RwDestroy = bound<int32_t(slot_t *)>("scePthreadRwlockDestroy");
auto *RwRead = bound<int32_t(slot_t *)>("scePthreadRwlockRdlock");
auto *RwWrite = bound<int32_t(slot_t *)>("scePthreadRwlockWrlock");
auto *RwTryRead = bound<int32_t(slot_t *)>("scePthreadRwlockTryrdlock");
auto *RwTryWrite = bound<int32_t(slot_t *)>("scePthreadRwlockTrywrlock");
auto *RwUnlock = bound<int32_t(slot_t *)>("scePthreadRwlockUnlock");
auto *RwTimedRead = bound<int32_t(slot_t *, const guest_timespec *)>("scePthreadRwlockTimedrdlock");
auto *RwTimedWrite =
    bound<int32_t(slot_t *, const guest_timespec *)>("scePthreadRwlockTimedwrlock");

template <typename F>
auto OnOtherThread(F f) {
  decltype(f()) result{};
  std::thread([&] { result = f(); }).join();
  return result;
}

guest_timespec RealtimeIn(milliseconds from_now) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ns = now.tv_nsec + from_now.count() * 1000000;
  return guest_timespec{now.tv_sec + ns / 1000000000, ns % 1000000000};
}

const guest_timespec PAST{1, 0};

TEST(RwLocks, TheFamilyServesItsList) {
  ExpectFamilyServesItsList("rwlock", runtime_rwlock_resolve);
}

TEST(RwLocks, ArgumentErrors) {
  slot_t destroyed = 1, stray = 0x1234560;
  const uintptr_t zero_attr = 0;
  const guest_timespec bad{0, 1000000000};
  const struct {
    const char *what;
    int32_t result, expected;
  } cases[] = {
      {"init, null", RwInit(nullptr, nullptr), KERNEL_EINVAL},
      {"init, empty attribute", RwInit(&stray, &zero_attr), KERNEL_EINVAL},
      {"destroy, null", RwDestroy(nullptr), KERNEL_EINVAL},
      {"destroy, destroyed", RwDestroy(&destroyed), KERNEL_EINVAL},
      {"destroy, not a lock", RwDestroy(&stray), KERNEL_EINVAL},
      {"read, null", RwRead(nullptr), KERNEL_EINVAL},
      {"read, destroyed", RwRead(&destroyed), KERNEL_EINVAL},
      {"write, destroyed", RwWrite(&destroyed), KERNEL_EINVAL},
      {"try read, not a lock", RwTryRead(&stray), KERNEL_EINVAL},
      {"try write, destroyed", RwTryWrite(&destroyed), KERNEL_EINVAL},
      {"timed read, destroyed", RwTimedRead(&destroyed, &PAST), KERNEL_EINVAL},
      {"timed write, destroyed", RwTimedWrite(&destroyed, &bad), KERNEL_EINVAL},
      {"unlock, null", RwUnlock(nullptr), KERNEL_EINVAL},
      {"unlock, destroyed", RwUnlock(&destroyed), KERNEL_EINVAL},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(stray, 0x1234560u);
}

// A copy of a destroyed lock's slot names nothing, also once a new lock
// has taken the destroyed one's place: every call on it is refused and
// leaves the new lock alone.
TEST(RwLocks, AStaleHandleNeverNamesTheLockMadeInItsPlace) {
  slot_t lock = 0, reused = 0;
  ASSERT_EQ(RwInit(&lock, nullptr), 0);
  const slot_t stale = lock;
  ASSERT_EQ(RwDestroy(&lock), 0);
  ASSERT_EQ(RwInit(&reused, nullptr), 0);
  for (int round = 0; round < 3; ++round) {
    slot_t copy = stale;
    const struct {
      const char *what;
      int32_t result;
    } cases[] = {
        {"read", RwRead(&copy)},
        {"write", RwWrite(&copy)},
        {"try read", RwTryRead(&copy)},
        {"try write", RwTryWrite(&copy)},
        {"timed read", RwTimedRead(&copy, &PAST)},
        {"timed write", RwTimedWrite(&copy, &PAST)},
        {"unlock", RwUnlock(&copy)},
        {"destroy", RwDestroy(&copy)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, KERNEL_EINVAL) << c.what << " " << round;
    EXPECT_EQ(copy, stale);
    // The new lock is free and still its own.
    EXPECT_EQ(OnOtherThread([&] {
                const int32_t r = RwTryWrite(&reused);
                return r == 0 ? RwUnlock(&reused) : r;
              }),
              0);
    // The next lock made takes the place again, under another name.
    ASSERT_EQ(RwDestroy(&reused), 0);
    reused = 0;
    ASSERT_EQ(RwInit(&reused, nullptr), 0);
    EXPECT_NE(reused, stale);
  }
  EXPECT_EQ(RwDestroy(&reused), 0);
}

// A lock's record reused until its generation has run through every value
// (made and destroyed 2^24 times: slow): the handle of the record's first
// lock still names nothing, and the lock made after that is its own.
TEST(RwLocksSlow, AGenerationThatRanThroughEveryValueNeverNamesANewLock) {
  slot_t first = 0;
  ASSERT_EQ(RwInit(&first, nullptr), 0);
  const slot_t stale = first;
  ASSERT_EQ(RwDestroy(&first), 0);
  slot_t lock = 0;
  for (uint32_t round = 1; round < (1u << 24); ++round) {
    lock = 0;
    if (RwInit(&lock, nullptr) != 0 || RwDestroy(&lock) != 0) FAIL() << round;
  }
  lock = 0;
  ASSERT_EQ(RwInit(&lock, nullptr), 0);
  EXPECT_NE(lock, stale);
  slot_t copy = stale;
  EXPECT_EQ(RwTryWrite(&copy), KERNEL_EINVAL);
  EXPECT_EQ(RwTryWrite(&lock), 0);
  EXPECT_EQ(RwUnlock(&lock), 0);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

TEST(RwLocksDeathTest, NonDefaultAttributesStop) {
  slot_t lock = 0;
  const uintptr_t attr = 0x5000;
  EXPECT_EXIT(RwInit(&lock, &attr), testing::ExitedWithCode(21),
              "STOP: non-default PS4 rwlock attributes are not implemented\n");
}

TEST(RwLocks, ReadersShareAndEachUnlockReleasesOneLevel) {
  slot_t lock = 0;  // made at its first use
  ASSERT_EQ(RwRead(&lock), 0);
  EXPECT_GT(lock, 1u);
  ASSERT_EQ(RwRead(&lock), 0);
  ASSERT_EQ(RwTryRead(&lock), 0);
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t r = RwTryRead(&lock);
              return r == 0 ? RwUnlock(&lock) : r;
            }),
            0);
  EXPECT_EQ(OnOtherThread([&] { return RwTryWrite(&lock); }), KERNEL_EBUSY);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RwUnlock(&lock), 0) << i;
  EXPECT_EQ(RwUnlock(&lock), KERNEL_EPERM);
  EXPECT_EQ(OnOtherThread([&] { return RwUnlock(&lock); }), KERNEL_EPERM);
  EXPECT_EQ(RwDestroy(&lock), 0);
  EXPECT_EQ(lock, 1u);
}

// A holder asking again in a way that would deadlock is refused and keeps
// what it holds.
TEST(RwLocks, ReentryIsRefused) {
  slot_t lock = 0;
  ASSERT_EQ(RwInit(&lock, nullptr), 0);
  ASSERT_EQ(RwRead(&lock), 0);
  const guest_timespec soon = RealtimeIn(milliseconds(10));
  EXPECT_EQ(RwWrite(&lock), KERNEL_EDEADLK);
  EXPECT_EQ(RwTimedWrite(&lock, &soon), KERNEL_EDEADLK);
  EXPECT_EQ(RwTryWrite(&lock), KERNEL_EBUSY);
  EXPECT_EQ(OnOtherThread([&] { return RwTryWrite(&lock); }), KERNEL_EBUSY);  // still read-held
  EXPECT_EQ(RwUnlock(&lock), 0);

  ASSERT_EQ(RwWrite(&lock), 0);
  EXPECT_EQ(RwWrite(&lock), KERNEL_EDEADLK);
  EXPECT_EQ(RwRead(&lock), KERNEL_EDEADLK);
  EXPECT_EQ(RwTimedRead(&lock, &soon), KERNEL_EDEADLK);
  EXPECT_EQ(RwTryRead(&lock), KERNEL_EBUSY);
  EXPECT_EQ(RwTryWrite(&lock), KERNEL_EBUSY);
  EXPECT_EQ(OnOtherThread([&] { return RwTryRead(&lock); }), KERNEL_EBUSY);
  EXPECT_EQ(RwDestroy(&lock), KERNEL_EBUSY);
  EXPECT_EQ(RwUnlock(&lock), 0);
  EXPECT_EQ(RwUnlock(&lock), KERNEL_EPERM);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

TEST(RwLocks, TimedLocks) {
  slot_t lock = 0;
  const guest_timespec bad{0, 1000000000};
  // A free lock is taken without looking at the time.
  ASSERT_EQ(RwTimedWrite(&lock, &PAST), 0);
  ASSERT_EQ(RwUnlock(&lock), 0);
  ASSERT_EQ(RwTimedRead(&lock, nullptr), 0);
  ASSERT_EQ(RwUnlock(&lock), 0);

  ASSERT_EQ(RwWrite(&lock), 0);
  EXPECT_EQ(OnOtherThread([&] { return RwTimedRead(&lock, &PAST); }), KERNEL_ETIMEDOUT);
  EXPECT_EQ(OnOtherThread([&] { return RwTimedWrite(&lock, &PAST); }), KERNEL_ETIMEDOUT);
  EXPECT_EQ(OnOtherThread([&] { return RwTimedRead(&lock, &bad); }), KERNEL_EINVAL);
  EXPECT_EQ(OnOtherThread([&] { return RwTimedWrite(&lock, nullptr); }), KERNEL_EINVAL);
  const auto start = steady_clock::now();
  EXPECT_EQ(OnOtherThread([&] {
              const guest_timespec deadline = RealtimeIn(milliseconds(20));
              return RwTimedRead(&lock, &deadline);
            }),
            KERNEL_ETIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(19));
  EXPECT_EQ(RwUnlock(&lock), 0);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

// Times a guest may hand over while another thread holds the lock: negative
// nanoseconds are refused, a time before the epoch has passed.
TEST(RwLocks, TimedLocksWithStrayTimes) {
  slot_t lock = 0;
  ASSERT_EQ(RwWrite(&lock), 0);
  const guest_timespec negative_ns{PAST.tv_sec, -1}, before_epoch{-1, 0}, lowest{INT64_MIN, 0};
  const struct {
    const char *what;
    const guest_timespec *time;
    int32_t expected;
  } cases[] = {
      {"negative nanoseconds", &negative_ns, KERNEL_EINVAL},
      {"before the epoch", &before_epoch, KERNEL_ETIMEDOUT},
      {"the lowest second", &lowest, KERNEL_ETIMEDOUT},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(OnOtherThread([&] { return RwTimedRead(&lock, c.time); }), c.expected) << c.what;
    EXPECT_EQ(OnOtherThread([&] { return RwTimedWrite(&lock, c.time); }), c.expected) << c.what;
  }
  EXPECT_EQ(RwUnlock(&lock), 0);
  EXPECT_EQ(RwUnlock(&lock), KERNEL_EPERM);
  EXPECT_EQ(RwDestroy(&lock), 0);  // the failed calls left no holder behind
}

TEST(RwLocks, DestroyWhileAThreadWaitsIsBusy) {
  slot_t lock = 0;
  ASSERT_EQ(RwWrite(&lock), 0);
  std::atomic<int32_t> result{-1};
  std::thread waiter([&] {
    const guest_timespec deadline = RealtimeIn(milliseconds(60000));
    result = RwTimedRead(&lock, &deadline);
    if (result == 0) RwUnlock(&lock);
  });
  std::this_thread::sleep_for(milliseconds(20));  // the waiter is (most likely) inside
  EXPECT_EQ(RwDestroy(&lock), KERNEL_EBUSY);
  EXPECT_EQ(RwUnlock(&lock), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(RwDestroy(&lock), 0);
  EXPECT_EQ(RwRead(&lock), KERNEL_EINVAL);
  EXPECT_EQ(RwDestroy(&lock), KERNEL_EINVAL);
}

// Sleepers on the lock word: a writer behind a reader, and a timed writer
// that gives up beside it, are woken by the release that frees the lock;
// readers behind a writer all get in when it leaves. The short pauses only
// make it likely that the threads sleep; the results never depend on them.
TEST(RwLocks, TheReleaseThatFreesTheLockWakesItsSleepers) {
  slot_t lock = 0;
  ASSERT_EQ(RwRead(&lock), 0);
  std::atomic<int32_t> written{-1}, gave_up{-1};
  std::thread writer([&] {
    written = RwWrite(&lock);
    if (written == 0) RwUnlock(&lock);
  });
  std::thread timed([&] {
    const guest_timespec soon = RealtimeIn(milliseconds(20));
    gave_up = RwTimedWrite(&lock, &soon);
  });
  timed.join();
  EXPECT_EQ(gave_up, KERNEL_ETIMEDOUT);
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(written, -1);  // still behind the reader
  EXPECT_EQ(RwUnlock(&lock), 0);
  writer.join();
  EXPECT_EQ(written, 0);

  ASSERT_EQ(RwWrite(&lock), 0);
  constexpr int READERS = 4;
  std::atomic<int> inside{0}, results{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < READERS; ++i) {
    readers.emplace_back([&] {
      if (RwRead(&lock) != 0) return;
      inside.fetch_add(1);
      while (!leave.load()) std::this_thread::yield();  // all hold it at once
      if (RwUnlock(&lock) == 0) results.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(inside.load(), 0);
  EXPECT_EQ(RwUnlock(&lock), 0);
  const auto until = steady_clock::now() + testing_support::kEventBound;
  while (inside.load() < READERS && steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(inside.load(), READERS);
  EXPECT_EQ(OnOtherThread([&] { return RwTryWrite(&lock); }), KERNEL_EBUSY);
  leave = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(results.load(), READERS);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

TEST(RwLocks, WritersExcludeEachOther) {
  static slot_t lock = 0;
  static uint64_t count = 0;
  lock = count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 2 == 0) {
          ASSERT_EQ(RwWrite(&lock), 0);
          ++count;
        } else {
          ASSERT_EQ(RwRead(&lock), 0);
        }
        ASSERT_EQ(RwUnlock(&lock), 0);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(count, 40000u);
  EXPECT_EQ(RwDestroy(&lock), 0);
}

TEST(RwLocks, ReportLine) {
  slot_t lock = 0;
  ASSERT_EQ(RwRead(&lock), 0);
  ASSERT_EQ(RwUnlock(&lock), 0);
  ASSERT_EQ(RwWrite(&lock), 0);
  ASSERT_EQ(RwUnlock(&lock), 0);
  ASSERT_EQ(RwDestroy(&lock), 0);
  testing::internal::CaptureStdout();
  runtime_rwlock_report();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out,
      "Runtime: rwlocks created=[1-9][0-9]*, reads=[1-9][0-9]*, writes=[1-9][0-9]*, "
      "unlocks=[1-9][0-9]*\n"))
      << out;
}

}  // namespace
}  // namespace rwlock_test
