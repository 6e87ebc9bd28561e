// Semaphores, called through the functions the game's imports bind to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runner/sync.h"
#include "runner/sync_functions.h"

namespace sema_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Drives the semaphore calls the way a game would, through function pointers looked up by import
// name, and checks return codes, printed lines and thread wake-ups. Single-threaded tests run a
// table of calls whose order matters, because a semaphore's count carries over from one row to the
// next. Threaded tests start waiters, use Queued to see them blocked, and then signal, cancel or
// delete from the main thread. Semaphore ids and the report's totals belong to the whole process,
// so tests compare ids relative to each other rather than with fixed numbers.
auto *CreateSema =
    bound<int32_t(uint32_t *, const char *, uint32_t, int32_t, int32_t, const void *)>(
        "sceKernelCreateSema");
auto *WaitSema = bound<int32_t(uint32_t, int32_t, uint32_t *)>("sceKernelWaitSema");
auto *SignalSema = bound<int32_t(uint32_t, int32_t)>("sceKernelSignalSema");
auto *PollSema = bound<int32_t(uint32_t, int32_t)>("sceKernelPollSema");
auto *CancelSema = bound<int32_t(uint32_t, int32_t, int32_t *)>("sceKernelCancelSema");
auto *DeleteSema = bound<int32_t(uint32_t)>("sceKernelDeleteSema");

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. If creation fails,
// the test goes on with whatever id holds, which starts as 0.
uint32_t MakeSema(int32_t initial, int32_t maximum) {
  uint32_t id = 0;
  EXPECT_EQ(CreateSema(&id, "test", 0, initial, maximum, nullptr), 0);
  return id;
}

// Waits until `n` threads are queued on the semaphore (about ten seconds at most).
bool Queued(uint32_t id, int n) {
  // A thread blocked in WaitSema cannot report that it is blocked, so the queue length is polled
  // instead. The comparison is exact: n is the total number queued, not the number added since the
  // last call.
  return Eventually([&] { return runtime_sema_waiters(id) == n; });
}

TEST(Semaphores, TheFamilyServesItsList) {
  ExpectFamilyServesItsList("sema", runtime_sema_resolve);
}

TEST(Semaphores, CreateChecksItsArguments) {
  uint32_t id = 0;
  // The refused rows each spoil one thing: a null output, a null name, attribute 3, a negative
  // initial count, a maximum of 0 or -5, or an initial count above the maximum (3 over 2). The
  // last two rows show that attributes 1 and 2 pass and that the initial count may equal the
  // maximum.
  const struct {
    uint32_t *out;
    const char *name;
    uint32_t attr;
    int32_t initial, maximum;
    int32_t expected;
  } cases[] = {
      {nullptr, "s", 0, 0, 1, KERNEL_EINVAL},
      {&id, nullptr, 0, 0, 1, KERNEL_EINVAL},
      {&id, "s", 3, 0, 1, KERNEL_EINVAL},
      {&id, "s", 0, -1, 1, KERNEL_EINVAL},
      {&id, "s", 0, 0, 0, KERNEL_EINVAL},
      {&id, "s", 0, 0, -5, KERNEL_EINVAL},
      {&id, "s", 0, 3, 2, KERNEL_EINVAL},
      {&id, "s", 2, 2, 2, 0},
      {&id, "s", 1, 0, 1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CreateSema(c.out, c.name, c.attr, c.initial, c.maximum, nullptr), c.expected)
        << c.attr << " " << c.initial << " " << c.maximum;
  }
}

TEST(SemaphoresDeathTest, OptionsStop) {
  uint32_t id = 0;
  // The value is irrelevant: a non-null options pointer is enough to stop the program. EXPECT_EXIT
  // runs the call in a child process and matches the message on its stderr, so the test process
  // survives.
  int options = 0;
  EXPECT_EXIT(CreateSema(&id, "s", 0, 0, 1, &options), testing::ExitedWithCode(21),
              "STOP: semaphore options are not implemented\n");
}

TEST(Semaphores, IdsCountUpAndCreationIsPrinted) {
  uint32_t first = 0, second = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CreateSema(&first, "a", 1, 2, 5, nullptr), 0);
  ASSERT_EQ(CreateSema(&second, "b", 0, 0, 1, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Other tests may have created semaphores earlier in this process, so the first id has only a
  // lower bound. The second must follow directly, as nothing else creates one in between.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(out, "Runtime: semaphore id=" + std::to_string(first) +
                     ", attr=1, initial=2, max=5\nRuntime: semaphore id=" + std::to_string(second) +
                     ", attr=0, initial=0, max=1\n");
  ASSERT_EQ(DeleteSema(first), 0);
  uint32_t third = 0;
  // Captured and thrown away just to keep the creation line out of the test's output.
  testing::internal::CaptureStdout();
  ASSERT_EQ(CreateSema(&third, "c", 0, 0, 1, nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(third, second + 1);  // ids are never reused
}

TEST(Semaphores, CallErrors) {
  const uint32_t id = MakeSema(1, 4);
  uint32_t zero = 0;
  // Braced initialisers are evaluated in order, so these calls run from top to bottom on one
  // count. It starts at 1 and the refused calls leave it there: signalling 4 would make 5, over
  // the maximum of 4. The successful poll takes it to 0, the signal raises it to 4, and the last
  // wait takes all 4. That wait has no time limit, so it would block if an earlier row had gone
  // wrong.
  const struct {
    const char *what;
    int32_t result, expected;
  } cases[] = {
      {"wait, unknown id", WaitSema(0xFFFFFF00u, 1, nullptr), KERNEL_ESRCH},
      {"poll, unknown id", PollSema(0xFFFFFF00u, 1), KERNEL_ESRCH},
      {"signal, unknown id", SignalSema(0xFFFFFF00u, 1), KERNEL_ESRCH},
      {"cancel, unknown id", CancelSema(0xFFFFFF00u, 0, nullptr), KERNEL_ESRCH},
      {"delete, unknown id", DeleteSema(0xFFFFFF00u), KERNEL_ESRCH},
      {"wait, need 0", WaitSema(id, 0, nullptr), KERNEL_EINVAL},
      {"wait, need above maximum", WaitSema(id, 5, nullptr), KERNEL_EINVAL},
      {"poll, need -1", PollSema(id, -1), KERNEL_EINVAL},
      {"signal 0", SignalSema(id, 0), KERNEL_EINVAL},
      {"signal past the maximum", SignalSema(id, 4), KERNEL_EINVAL},
      {"cancel above the maximum", CancelSema(id, 5, nullptr), KERNEL_EINVAL},
      {"poll, too few", PollSema(id, 2), KERNEL_EBUSY},
      {"wait, nothing left and no time", WaitSema(id, 2, &zero), KERNEL_ETIMEDOUT},
      {"poll, enough", PollSema(id, 1), 0},
      {"signal up to the maximum", SignalSema(id, 4), 0},
      {"wait, enough", WaitSema(id, 4, nullptr), 0},
  };
  // The calls have already run by now; this loop just compares the stored results.
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(DeleteSema(id), 0);
  EXPECT_EQ(DeleteSema(id), KERNEL_ESRCH);
  EXPECT_EQ(SignalSema(id, 1), KERNEL_ESRCH);
}

// Counts at the ends of the 32-bit range: a signal that would carry the count
// past the maximum (or past what 32 bits hold) is refused and changes nothing.
TEST(Semaphores, CountsAtTheEndsOfTheRange) {
  constexpr int32_t MAX = INT32_MAX, MIN = INT32_MIN;
  const uint32_t id = MakeSema(0, MAX);
  // Rows run in order on one count. It goes from 0 to MAX, back to 0 by the poll, then to 1.
  // Adding MAX to that 1 would exceed the maximum, so the signal is refused and the count stays 1,
  // too few for a poll of MAX. A cancel with a negative count restores the initial 0, a cancel
  // with MAX fills the semaphore, and the wait empties it before the delete.
  const struct {
    const char *what;
    int32_t result, expected;
  } cases[] = {
      {"wait, need the lowest", WaitSema(id, MIN, nullptr), KERNEL_EINVAL},
      {"poll, need the lowest", PollSema(id, MIN), KERNEL_EINVAL},
      {"signal the lowest", SignalSema(id, MIN), KERNEL_EINVAL},
      {"signal up to the highest", SignalSema(id, MAX), 0},
      {"signal one more", SignalSema(id, 1), KERNEL_EINVAL},
      {"poll all", PollSema(id, MAX), 0},
      {"signal one", SignalSema(id, 1), 0},
      {"signal that would carry past 32 bits", SignalSema(id, MAX), KERNEL_EINVAL},
      {"poll all, one left", PollSema(id, MAX), KERNEL_EBUSY},
      {"cancel to the lowest: the initial count", CancelSema(id, MIN, nullptr), 0},
      {"poll one of none", PollSema(id, 1), KERNEL_EBUSY},
      {"cancel to the highest", CancelSema(id, MAX, nullptr), 0},
      {"signal on a full count", SignalSema(id, 1), KERNEL_EINVAL},
      {"wait all", WaitSema(id, MAX, nullptr), 0},
      {"delete", DeleteSema(id), 0},
      {"delete again", DeleteSema(id), KERNEL_ESRCH},
      {"cancel after delete", CancelSema(id, 0, nullptr), KERNEL_ESRCH},
      {"poll after delete", PollSema(id, 1), KERNEL_ESRCH},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

// Maximum 5, count 0, waiters needing 3 and then 1: a signal of 1 serves the
// second and leaves the first queued; waiters are served in queue order.
TEST(Semaphores, SignalServesTheQueueInOrderSkippingWhatDoesNotFit) {
  const uint32_t id = MakeSema(0, 5);
  std::vector<int> served;
  // Waiters append from their own threads, so the vector needs a lock. The final comparison reads
  // it without one because the three threads are joined by then.
  std::mutex served_mutex;
  auto waiter = [&](int need) {
    // need is captured by value, since the parameter is gone once waiter returns while the thread
    // still runs.
    return std::thread([&, need] {
      EXPECT_EQ(WaitSema(id, need, nullptr), 0);
      std::lock_guard lock(served_mutex);
      served.push_back(need);
    });
  };
  std::thread three = waiter(3);
  // Waiting for the first thread to be queued before starting the second is what fixes the queue
  // order; thread start order alone would not.
  ASSERT_TRUE(Queued(id, 1));
  std::thread one = waiter(1);
  ASSERT_TRUE(Queued(id, 2));
  ASSERT_EQ(SignalSema(id, 1), 0);
  // Joining before the next signal makes the order in served certain: 1 is recorded before another
  // waiter can be released.
  one.join();
  EXPECT_EQ(runtime_sema_waiters(id), 1);
  EXPECT_EQ(PollSema(id, 1), KERNEL_EBUSY);  // the count went to the waiter
  std::thread two = waiter(2);
  ASSERT_TRUE(Queued(id, 2));
  // 4 serves the first waiter (3) and leaves 1, too few for the next (2).
  ASSERT_EQ(SignalSema(id, 4), 0);
  three.join();
  EXPECT_EQ(runtime_sema_waiters(id), 1);
  ASSERT_EQ(SignalSema(id, 1), 0);
  two.join();
  EXPECT_EQ(served, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(PollSema(id, 1), KERNEL_EBUSY);
  EXPECT_EQ(DeleteSema(id), 0);
}

TEST(Semaphores, TimedWaitsWriteBackTheTimeLeft) {
  const uint32_t id = MakeSema(0, 2);
  // Timeouts are in microseconds, so this is the 20 ms checked below.
  uint32_t timeout = 20000;
  const auto start = steady_clock::now();
  EXPECT_EQ(WaitSema(id, 1, &timeout), KERNEL_ETIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(timeout, 0u);
  EXPECT_EQ(runtime_sema_waiters(id), 0);  // a timed-out waiter leaves the queue

  timeout = 60000000;  // a minute
  std::thread signaller([&] {
    // The signal is sent only once the main thread is queued, so the wait really blocks and is
    // then served rather than finding a count ready.
    ASSERT_TRUE(Queued(id, 1));
    EXPECT_EQ(SignalSema(id, 1), 0);
  });
  const auto before = steady_clock::now();
  EXPECT_EQ(WaitSema(id, 1, &timeout), 0);
  const auto waited =
      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - before);
  signaller.join();
  EXPECT_GT(timeout, 0u);
  // The time left should be a minute less the time waited. The measured span also covers entering
  // and leaving the call, so the value written back can be slightly larger than that difference;
  // 1000 microseconds are allowed for it. With 5000 measured, at most 59996000 may remain.
  EXPECT_LE(timeout, 60000000u - static_cast<uint32_t>(waited.count()) + 1000u);
  EXPECT_EQ(DeleteSema(id), 0);
}

TEST(Semaphores, CancelEndsEveryWaitAndSetsTheCount) {
  const uint32_t id = MakeSema(1, 5);
  std::vector<std::thread> waiters;
  std::atomic<int> cancelled{0};
  // One timeout per thread, because each wait writes its own back.
  uint32_t timeouts[2] = {60000000, 60000000};
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      // Both threads need 3 while the count is 1, so they block although the semaphore is not
      // empty.
      if (WaitSema(id, 3, &timeouts[i]) == KERNEL_ECANCELED) ++cancelled;
    });
  }
  ASSERT_TRUE(Queued(id, 2));
  // Starts at -1 so that the released count must have been written by the call.
  int32_t released = -1;
  ASSERT_EQ(CancelSema(id, 4, &released), 0);
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(timeouts[0], 0u);  // a cancelled wait writes 0
  EXPECT_EQ(timeouts[1], 0u);
  EXPECT_EQ(PollSema(id, 4), 0);  // count 4
  // A negative count asks for the initial count, and the released output may be null.
  ASSERT_EQ(CancelSema(id, -1, nullptr), 0);
  EXPECT_EQ(PollSema(id, 1), 0);  // back to the initial count, 1
  EXPECT_EQ(PollSema(id, 1), KERNEL_EBUSY);
  EXPECT_EQ(DeleteSema(id), 0);
}

TEST(Semaphores, DeleteWakesWaitersWithTheDeletedCode) {
  const uint32_t id = MakeSema(0, 1);
  std::vector<std::thread> waiters;
  std::atomic<int> deleted{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Threads already waiting when the semaphore goes get EACCES, whereas a call made after the
      // delete gets ESRCH, as checked below.
      if (WaitSema(id, 1, nullptr) == KERNEL_EACCES) ++deleted;
    });
  }
  ASSERT_TRUE(Queued(id, 3));
  ASSERT_EQ(DeleteSema(id), 0);
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(WaitSema(id, 1, nullptr), KERNEL_ESRCH);
  // Asking for the waiters of a deleted id is allowed and gives 0.
  EXPECT_EQ(runtime_sema_waiters(id), 0);
}

TEST(Semaphores, ReportLine) {
  testing::internal::CaptureStdout();
  runtime_sema_report();
  const std::string out = testing::internal::GetCapturedStdout();
  // The totals depend on which tests ran before in this process, so just the shape of the line is
  // matched, from its start to its newline.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out,
      "Runtime: semaphores created=[0-9]+, deleted=[0-9]+, acquired=[0-9]+, signals=[0-9]+, "
      "timeouts=[0-9]+\n"))
      << out;
}

}  // namespace
}  // namespace sema_test
