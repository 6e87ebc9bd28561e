// Event flags, called through the functions the game's imports bind to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "runner/sync.h"
#include "runner/sync_functions.h"

namespace eventflag_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The pointers are looked up by console name once, while the program's globals are initialised, so
// every test calls through the import binding instead of naming a host function. The template
// argument gives the signature used for the calls.
auto *CreateFlag = bound<int32_t(uint64_t *, const char *, uint32_t, uint64_t, const void *)>(
    "sceKernelCreateEventFlag");
auto *DeleteFlag = bound<int32_t(uint64_t)>("sceKernelDeleteEventFlag");
auto *SetFlag = bound<int32_t(uint64_t, uint64_t)>("sceKernelSetEventFlag");
auto *ClearFlag = bound<int32_t(uint64_t, uint64_t)>("sceKernelClearEventFlag");
auto *PollFlag = bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *)>("sceKernelPollEventFlag");
// The last argument is a time limit in microseconds that is both read and written: a wait leaves
// the time that remained in it. The tests pass null where another call has to end the wait.
auto *WaitFlag =
    bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *, uint32_t *)>("sceKernelWaitEventFlag");
auto *CancelFlag = bound<int32_t(uint64_t, uint64_t, int32_t *)>("sceKernelCancelEventFlag");

// Mode bits for poll and wait. A mode needs exactly one of AND and OR and takes at most one of the
// two clears; every other combination is expected to give KERNEL_EINVAL.
constexpr uint32_t AND = 0x01, OR = 0x02, CLEAR_ALL = 0x10, CLEAR_BITS = 0x20;
// An attribute for create, not a mode: it has the same value as CLEAR_BITS, but it goes into a
// different argument and lets more than one thread wait on the flag.
constexpr uint32_t MULTIPLE = 0x20;

// Creating a flag prints a line, so the output is captured and dropped here. Googletest allows one
// capture of standard output at a time, so this must not be called between a test's own
// CaptureStdout and GetCapturedStdout.
uint64_t MakeFlag(uint32_t attr, uint64_t pattern) {
  uint64_t id = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CreateFlag(&id, "flag", attr, pattern, nullptr), 0);
  testing::internal::GetCapturedStdout();
  return id;
}

TEST(EventFlags, TheFamilyServesItsList) {
  ExpectFamilyServesItsList("eventflag", runtime_eventflag_resolve);
}

TEST(EventFlags, CreateChecksItsArgumentsAndPrintsItsLine) {
  uint64_t id = 0;
  // Bits 0x10 and 0x20 are each accepted alone but refused together: 0x30 fails, while 0x33 &
  // ~0x10 = 0x23 and 0x13 pass. The low two bits may be set together or left out.
  const struct {
    uint64_t *out;
    const char *name;
    uint32_t attr;
    int32_t expected;
  } cases[] = {
      {nullptr, "f", 0, KERNEL_EINVAL},
      {&id, nullptr, 0, KERNEL_EINVAL},
      {&id, "f", 0x04, KERNEL_EINVAL},
      {&id, "f", 0x30, KERNEL_EINVAL},
      {&id, "f", 0x100, KERNEL_EINVAL},
      {&id, "f", 0x33 & ~0x10, 0},
      {&id, "f", 0x13, 0},
      {&id, "f", 0, 0},
  };
  testing::internal::CaptureStdout();
  for (const auto &c : cases)
    EXPECT_EQ(CreateFlag(c.out, c.name, c.attr, 5, nullptr), c.expected) << c.attr;
  testing::internal::GetCapturedStdout();

  uint64_t a = 0, b = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CreateFlag(&a, "a name longer than thirty-one characters", 0x21, 0xF0, nullptr), 0);
  ASSERT_EQ(CreateFlag(&b, "b", 0, 0, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Ids are handed out in sequence, so no other flag may be created between these two calls. The
  // expected text also fixes the name's limit: its first 31 characters are kept, which ends it at
  // "thirty-one c".
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(out, "Runtime: event flag " + std::to_string(a) +
                     " 'a name longer than thirty-one c' attr=0x21 pattern=0xf0\n"
                     "Runtime: event flag " +
                     std::to_string(b) + " 'b' attr=0x0 pattern=0x0\n");
}

TEST(EventFlags, CallErrors) {
  const uint64_t id = MakeFlag(MULTIPLE, 0);
  uint64_t out = 0;
  const uint64_t unknown = 0xFFFFFFFFFFull;
  // The calls run while the array is being initialised, in the order written, and the loop below
  // only compares stored results. The rows with a valid id rely on the flag still existing and its
  // pattern still being 0.
  const struct {
    const char *what;
    int32_t result, expected;
  } cases[] = {
      {"set, unknown", SetFlag(unknown, 1), KERNEL_ESRCH},
      {"clear, unknown", ClearFlag(unknown, 1), KERNEL_ESRCH},
      {"poll, unknown", PollFlag(unknown, 1, AND, &out), KERNEL_ESRCH},
      {"wait, unknown", WaitFlag(unknown, 1, AND, &out, nullptr), KERNEL_ESRCH},
      {"cancel, unknown", CancelFlag(unknown, 0, nullptr), KERNEL_ESRCH},
      {"delete, unknown", DeleteFlag(unknown), KERNEL_ESRCH},
      {"poll, no bits", PollFlag(id, 0, AND, &out), KERNEL_EINVAL},
      {"poll, neither AND nor OR", PollFlag(id, 1, CLEAR_ALL, &out), KERNEL_EINVAL},
      {"poll, AND and OR", PollFlag(id, 1, AND | OR, &out), KERNEL_EINVAL},
      {"poll, both clears", PollFlag(id, 1, AND | CLEAR_ALL | CLEAR_BITS, &out), KERNEL_EINVAL},
      {"poll, other bits", PollFlag(id, 1, AND | 0x04, &out), KERNEL_EINVAL},
      {"wait, no bits", WaitFlag(id, 0, OR, &out, nullptr), KERNEL_EINVAL},
      {"wait, other bits", WaitFlag(id, 1, OR | 0x100, &out, nullptr), KERNEL_EINVAL},
      {"poll, not set", PollFlag(id, 1, OR, nullptr), KERNEL_EBUSY},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(DeleteFlag(id), 0);
  EXPECT_EQ(SetFlag(id, 1), KERNEL_ESRCH);
}

// All 64 bits, a zero mask, every attribute and mode bit outside the known
// ones, and calls after a delete.
TEST(EventFlags, WholePatternsAndStrayBits) {
  const uint64_t id = MakeFlag(MULTIPLE, 0);
  uint64_t out = 1;
  int32_t waiters = -1;
  const uint64_t all = ~0ull;
  // The order of the rows matters, since each call works on the pattern the previous ones left.
  // Setting all bits and clearing with mask 0 leaves 0, because clear keeps only the bits in its
  // mask. Setting bit 63 then satisfies OR over all bits but not AND, and CLEAR_BITS over all bits
  // empties the pattern again. Cancel stores a full pattern, which the next poll takes with
  // CLEAR_ALL.
  const struct {
    const char *what;
    int32_t result, expected;
  } cases[] = {
      {"poll any of all, none set", PollFlag(id, all, OR, &out), KERNEL_EBUSY},
      {"set all", SetFlag(id, all), 0},
      {"poll all of all", PollFlag(id, all, AND, &out), 0},
      {"clear with a zero mask", ClearFlag(id, 0), 0},
      {"poll the top bit", PollFlag(id, 1ull << 63, OR, &out), KERNEL_EBUSY},
      {"set the top bit", SetFlag(id, 1ull << 63), 0},
      {"poll all of all, one set", PollFlag(id, all, AND, &out), KERNEL_EBUSY},
      {"poll any of all, clearing them", PollFlag(id, all, OR | CLEAR_BITS, &out), 0},
      {"poll the top bit once cleared", PollFlag(id, 1ull << 63, OR, nullptr), KERNEL_EBUSY},
      {"wait, mode bit 0x04", WaitFlag(id, 1, AND | 0x04, &out, nullptr), KERNEL_EINVAL},
      {"wait, mode bit 0x80000000", WaitFlag(id, 1, OR | 0x80000000u, &out, nullptr),
       KERNEL_EINVAL},
      {"wait, every mode bit", WaitFlag(id, 1, ~0u, &out, nullptr), KERNEL_EINVAL},
      {"cancel to all with no waiter", CancelFlag(id, all, &waiters), 0},
      {"poll all of all after the cancel", PollFlag(id, all, AND | CLEAR_ALL, &out), 0},
      {"delete", DeleteFlag(id), 0},
      {"delete again", DeleteFlag(id), KERNEL_ESRCH},
      {"wait after delete", WaitFlag(id, 1, OR, &out, nullptr), KERNEL_ESRCH},
      {"cancel after delete", CancelFlag(id, 0, &waiters), KERNEL_ESRCH},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // The variable started at -1, so 0 shows that cancel wrote the count even though nobody was
  // waiting.
  EXPECT_EQ(waiters, 0);
  EXPECT_EQ(out, all);  // seen by the last poll that matched
  uint64_t unused = 0;
  EXPECT_EQ(CreateFlag(&unused, "f", 0x80000000u, 0, nullptr), KERNEL_EINVAL);
  // 0x33 holds both 0x10 and 0x20, the pair that create refuses.
  EXPECT_EQ(CreateFlag(&unused, "f", 0x33, 0, nullptr), KERNEL_EINVAL);
}

// {pattern, bits, mode} -> {matches, pattern seen, pattern left}.
TEST(EventFlags, AndOrAndClearModes) {
  const struct {
    uint64_t pattern, bits;
    uint32_t mode;
    bool matches;
    uint64_t left;
  } cases[] = {
      {0b0110, 0b0010, AND | CLEAR_ALL, true, 0},
      {0b0110, 0b0010, AND | CLEAR_BITS, true, 0b0100},
      {0b0110, 0b0010, AND, true, 0b0110},
      {0b0110, 0b0011, AND, false, 0b0110},
      {0b0110, 0b0011, AND | CLEAR_ALL, false, 0b0110},
      {0b0110, 0b0011, OR, true, 0b0110},
      {0b0110, 0b0011, OR | CLEAR_BITS, true, 0b0100},
      {0b0110, 0b1001, OR | CLEAR_ALL, false, 0b0110},
      {~0ull, 0x8000000000000001ull, AND | CLEAR_BITS, true, 0x7FFFFFFFFFFFFFFEull},
  };
  for (const auto &c : cases) {
    // Each case runs once through poll and once through wait, on a fresh flag each time because
    // the clear modes change the pattern.
    for (bool wait : {false, true}) {
      const uint64_t id = MakeFlag(0, c.pattern);
      uint64_t seen = 0, left = 0;
      // With a zero limit the wait returns at once, so the two calls differ only in their failure
      // code: KERNEL_ETIMEDOUT from wait, KERNEL_EBUSY from poll.
      uint32_t no_time = 0;
      const int32_t result = wait ? WaitFlag(id, c.bits, c.mode, &seen, &no_time)
                                  : PollFlag(id, c.bits, c.mode, &seen);
      EXPECT_EQ(result, c.matches ? 0 : (wait ? KERNEL_ETIMEDOUT : KERNEL_EBUSY))
          << c.pattern << " " << c.bits << " " << c.mode;
      // The pattern reported is the one before any clearing, and it is reported on a failed match
      // too. For 0b0110 with bits 0b0010 and CLEAR_ALL, the caller sees 0b0110 while 0 stays in
      // the flag.
      EXPECT_EQ(seen, c.pattern);
      // OR over all 64 bits without a clear reads the pattern without changing it; it gives
      // KERNEL_EBUSY only when no bit is left.
      ASSERT_EQ(PollFlag(id, ~0ull, OR, &left), c.pattern == 0 || c.left == 0 ? KERNEL_EBUSY : 0);
      EXPECT_EQ(left, c.left) << c.pattern << " " << c.bits << " " << c.mode;
      EXPECT_EQ(DeleteFlag(id), 0);
    }
  }
}

TEST(EventFlags, SetWakesAndWaitersAndOrWaiters) {
  const uint64_t id = MakeFlag(MULTIPLE, 0);
  uint64_t and_seen = 0, or_seen = 0;
  std::atomic<int> done{0};
  std::thread and_waiter([&] {
    EXPECT_EQ(WaitFlag(id, 0b0011, AND, &and_seen, nullptr), 0);
    ++done;
  });
  std::thread or_waiter([&] {
    EXPECT_EQ(WaitFlag(id, 0b1100, OR | CLEAR_BITS, &or_seen, nullptr), 0);
    ++done;
  });
  // Both threads must be registered as waiters before the first set; otherwise a late one would
  // find its bits already there and no wake-up would be tested.
  ASSERT_TRUE(Eventually([&] { return eventflag_waiters(id) == 2; }));
  ASSERT_EQ(SetFlag(id, 0b0010), 0);  // neither is satisfied
  // Gives a wrongly woken waiter time to return and raise the counter before it is checked.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(eventflag_waiters(id), 2);
  ASSERT_EQ(SetFlag(id, 0b0101), 0);  // both are
  and_waiter.join();
  or_waiter.join();
  // Only the bits waited for are compared, since the order in which the waiters are served is
  // open: the AND waiter may see 0b0111, or 0b0011 once the OR waiter has cleared 0b1100.
  EXPECT_EQ(and_seen & 0b0011, 0b0011u);
  EXPECT_EQ(or_seen & 0b0100, 0b0100u);
  uint64_t left = 0;
  EXPECT_EQ(PollFlag(id, ~0ull, OR, &left), 0);
  EXPECT_EQ(left, 0b0011u);  // the OR waiter cleared its bits
  // The mask names the bits to keep: 0b0011 & 0b0001 leaves 0b0001.
  EXPECT_EQ(ClearFlag(id, 0b0001), 0);
  EXPECT_EQ(PollFlag(id, ~0ull, OR, &left), 0);
  EXPECT_EQ(left, 0b0001u);
  EXPECT_EQ(DeleteFlag(id), 0);
}

TEST(EventFlags, SingleWaiterFlagsRefuseASecondWaiter) {
  const uint64_t id = MakeFlag(0, 0);  // attribute 0: single waiter
  std::thread waiter([&] {
    uint64_t seen = 0;
    EXPECT_EQ(WaitFlag(id, 1, AND, &seen, nullptr), 0);
  });
  ASSERT_TRUE(Eventually([&] { return eventflag_waiters(id) == 1; }));
  uint64_t seen = 0;
  uint32_t no_time = 0;
  // The second waiter is refused before its limit counts: even with no time to wait the result is
  // KERNEL_EPERM, not KERNEL_ETIMEDOUT.
  EXPECT_EQ(WaitFlag(id, 1, AND, &seen, &no_time), KERNEL_EPERM);
  ASSERT_EQ(SetFlag(id, 1), 0);
  waiter.join();
  EXPECT_EQ(PollFlag(id, 1, AND, &seen), 0);  // nobody waits any more
  EXPECT_EQ(DeleteFlag(id), 0);
}

TEST(EventFlags, TimeoutsAndTheTimeLeft) {
  const uint64_t id = MakeFlag(MULTIPLE, 0b100);
  uint64_t seen = 0;
  uint32_t timeout = 20000;
  const auto start = steady_clock::now();
  EXPECT_EQ(WaitFlag(id, 1, AND, &seen, &timeout), KERNEL_ETIMEDOUT);
  // The limit of 20000 microseconds is 20 ms, and the wait may run longer but not shorter.
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(timeout, 0u);
  EXPECT_EQ(seen, 0b100u);

  timeout = 60000000;
  std::thread setter([&] {
    // A failed assertion here leaves only this lambda, so the flag would never be set and the main
    // thread's wait would run to its 60-second limit.
    ASSERT_TRUE(Eventually([&] { return eventflag_waiters(id) == 1; }));
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(SetFlag(id, 1), 0);
  });
  EXPECT_EQ(WaitFlag(id, 1, AND | CLEAR_BITS, &seen, &timeout), 0);
  setter.join();
  EXPECT_GT(timeout, 0u);
  EXPECT_LE(timeout, 60000000u - 5000u);  // at least the 5 ms slept are gone
  // Seen before the clear: 0b100 | 0b001 is 0b101. CLEAR_BITS then removes only bit 0, and the
  // 0b100 that stays is what the next wait matches.
  EXPECT_EQ(seen, 0b101u);

  // A zero timeout on a flag that holds is a success and leaves the zero.
  timeout = 0;
  EXPECT_EQ(WaitFlag(id, 0b100, OR, &seen, &timeout), 0);
  EXPECT_EQ(DeleteFlag(id), 0);
}

TEST(EventFlags, CancelEndsWaitsWithTheNewPattern) {
  const uint64_t id = MakeFlag(MULTIPLE, 0);
  uint64_t seen[2] = {0, 0};
  uint32_t timeouts[2] = {60000000, 60000000};
  int32_t results[2] = {0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back(
        [&, i] { results[i] = WaitFlag(id, 0b1000, AND, &seen[i], &timeouts[i]); });
  ASSERT_TRUE(Eventually([&] { return eventflag_waiters(id) == 2; }));
  ASSERT_EQ(SetFlag(id, 0b0001), 0);  // not enough: both wait on
  int32_t waiting = 0;
  // The new pattern lacks 0b1000, so it cannot satisfy either waiter; they end through the cancel
  // alone. It replaces the old pattern instead of being merged into it.
  ASSERT_EQ(CancelFlag(id, 0b0111, &waiting), 0);
  ASSERT_EQ(SetFlag(id, 0b0010), 0);  // after the cancel; the waiters see the cancel's pattern
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(waiting, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], KERNEL_ECANCELED);
    EXPECT_EQ(seen[i], 0b0111u);
    // A cancelled wait reports no time left, although nearly all of the 60 seconds remained.
    EXPECT_EQ(timeouts[i], 0u);
  }
  uint64_t now = 0;
  EXPECT_EQ(PollFlag(id, 0b0111, AND, &now), 0);
  EXPECT_EQ(now, 0b0111u);
  EXPECT_EQ(CancelFlag(id, 0, nullptr), 0);  // nobody waits: only the pattern changes
  EXPECT_EQ(PollFlag(id, ~0ull, OR, &now), KERNEL_EBUSY);
  EXPECT_EQ(DeleteFlag(id), 0);
}

TEST(EventFlags, DeleteWakesWaitersWithTheDeletedCode) {
  const uint64_t id = MakeFlag(MULTIPLE, 0);
  std::atomic<int> deleted{0};
  // The value 7 is a marker: a wait ended by delete must leave the caller's pattern variable
  // alone, unlike one ended by timeout or cancel, which writes it.
  uint64_t untouched[3] = {7, 7, 7};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      uint32_t timeout = 60000000;
      if (WaitFlag(id, 1, AND, &untouched[i], &timeout) == KERNEL_EACCES && timeout == 0) ++deleted;
    });
  }
  ASSERT_TRUE(Eventually([&] { return eventflag_waiters(id) == 3; }));
  ASSERT_EQ(DeleteFlag(id), 0);
  // Checked before the joins: the count for a deleted id is 0 as soon as delete returns, whether
  // or not the woken threads have finished.
  EXPECT_EQ(eventflag_waiters(id), 0);
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(deleted, 3);
  for (uint64_t value : untouched) EXPECT_EQ(value, 7u);
  EXPECT_EQ(SetFlag(id, 1), KERNEL_ESRCH);
  EXPECT_EQ(DeleteFlag(id), KERNEL_ESRCH);
}

TEST(EventFlags, ReportLine) {
  testing::internal::CaptureStdout();
  runtime_eventflag_report();
  const std::string out = testing::internal::GetCapturedStdout();
  // The totals depend on which tests ran earlier in the same process, so only the form is checked.
  // FullMatch also rules out any output besides this one line.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out, "Runtime: event flags created=[0-9]+, waits=[0-9]+, timeouts=[0-9]+\n"))
      << out;
}

}  // namespace
}  // namespace eventflag_test
