// Exit handlers, static-init guards, the memory primitives' offer to the
// graphics library, the canary, the report, and a stop's exit after the
// graphics library's end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runner/lifecycle.h"
#include "runner/loader.h"

// The graphics library's write offer; the runner's objects bind to this
// definition in the test program.
static int offers;
// What the offer returns: 0 leaves the write to the host, 1 says the library has done it.
static int offer_answer;
// The fill byte of the last offer, or -1 when it was a copy.
static int last_fill;
// The source of the last copy offered; null for a fill.
static const void *last_source;
// Records the offer and never touches the destination, so any byte that changes was written by the
// host. C linkage keeps the name as the runner's objects refer to it.
extern "C" int tovigpu_cpu_write(void *, const void *source, int fill, uint64_t) {
  ++offers;
  last_fill = fill;
  last_source = source;
  return offer_answer;
}

// The graphics library's end of its GPU work, bound the same way.
extern "C" void tovigpu_shutdown(void) { fputs("GPU work ended\n", stderr); }

namespace {

// Runs first, in a process where nothing has started the runtime yet.
TEST(Lifecycle, CanaryStaysZeroWithoutCapabilities) {
  runtime_start(0);
  EXPECT_EQ(runtime_stack_canary, 0u);
  runtime_start(1);
  // A zero low byte comes first in memory on a little-endian machine, so a string copy stops
  // there.
  EXPECT_EQ(runtime_stack_canary & 0xFF, 0u);
}

// Filled by the handlers below in the order they run; each test that uses it clears it first.
std::vector<std::string> calls;
void *const module_a = reinterpret_cast<void *>(0xA);
void *const module_b = reinterpret_cast<void *>(0xB);

void record(void *argument) { calls.push_back(static_cast<const char *>(argument)); }
// Registers another handler while the handlers are already running, which the finalising loop has
// to pick up.
void record_plain() {
  calls.push_back("plain");
  guest_cxa_atexit(record, const_cast<char *>("added while running"), module_b);
}

// Registered in the order a1, b1, a2, plain. Finalising module_a takes only a2 and a1. Null then
// takes the rest of every module: plain runs first and adds a handler, which is now the newest and
// so runs before b1.
TEST(Lifecycle, ExitHandlersNewestFirstPerModule) {
  calls.clear();
  EXPECT_EQ(guest_atexit(nullptr), -1);
  EXPECT_EQ(guest_cxa_atexit(nullptr, nullptr, module_a), -1);
  ASSERT_EQ(guest_cxa_atexit(record, const_cast<char *>("a1"), module_a), 0);
  ASSERT_EQ(guest_cxa_atexit(record, const_cast<char *>("b1"), module_b), 0);
  ASSERT_EQ(guest_cxa_atexit(record, const_cast<char *>("a2"), module_a), 0);
  ASSERT_EQ(guest_atexit(record_plain), 0);

  guest_finalize(module_a);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "a1"}));
  guest_finalize(module_a);  // each handler runs once
  EXPECT_EQ(calls.size(), 2u);

  calls.clear();
  runtime_finalize(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"plain", "added while running", "b1"}));
}

TEST(Lifecycle, ExitHandlerTableGrows) {
  calls.clear();
  // Each handler gets a pointer that is read only when it runs, so every text needs its own
  // storage; one shared buffer would give "199" 200 times.
  static char names[200][8];
  for (int i = 0; i < 200; ++i) {
    snprintf(names[i], sizeof names[i], "%d", i);
    ASSERT_EQ(guest_cxa_atexit(record, names[i], module_a), 0);
  }
  runtime_finalize(module_a);
  ASSERT_EQ(calls.size(), 200u);
  EXPECT_EQ(calls.front(), "199");
  EXPECT_EQ(calls.back(), "0");
}

// An acquire that returns 1 makes the caller the initialiser, and the guard's upper half holds its
// thread id meanwhile. Abort sets the guard back to 0 so the next acquire tries again; release
// leaves 1, after which acquire returns 0.
TEST(Lifecycle, GuardAbortAndRelease) {
  uint64_t guard = 0;
  EXPECT_EQ(guard_acquire(&guard), 1);
  EXPECT_NE(guard >> 32, 0u);  // this thread's id
  guard_abort(&guard);
  EXPECT_EQ(guard, 0u);
  EXPECT_EQ(guard_acquire(&guard), 1);
  guard_release(&guard);
  EXPECT_EQ(guard, 1u);
  EXPECT_EQ(guard_acquire(&guard), 0);
}

TEST(Lifecycle, SecondThreadWaitsForTheInitialiser) {
  uint64_t guard = 0;
  ASSERT_EQ(guard_acquire(&guard), 1);
  int result = -1;
  std::thread other([&] { result = guard_acquire(&guard); });
  // Gives the other thread time to reach the wait. If it starts late it still gets 0 from the
  // finished guard, so slow machines do not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  guard_release(&guard);
  other.join();
  EXPECT_EQ(result, 0);
}

// The thread that holds the guard would wait for itself forever, so a second acquire stops the
// process instead.
TEST(Lifecycle, RecursiveInitialisationStops) {
  EXPECT_EXIT(
      {
        uint64_t guard = 0;
        guard_acquire(&guard);
        guard_acquire(&guard);
      },
      testing::ExitedWithCode(21),
      "STOP: recursive/concurrent static initialization is not supported yet");
}

// Offers start at 64 bytes, hence the 63 and 64 pair, and need capability 1. The fill value 0x17A
// is cut to its low byte, so both the offer and the memory must show 0x7A.
TEST(Lifecycle, LargeWritesAreOfferedToTheLibrary) {
  char source[256], destination[256];
  memset(source, 'x', sizeof source);
  const struct {
    uint64_t capabilities;
    bool fill;
    size_t length;
    int expected_offers;
  } cases[] = {
      {1, false, 63, 0}, {1, false, 64, 1},  {1, true, 63, 0},
      {1, true, 256, 1}, {0, false, 256, 0}, {0, true, 256, 0},
  };
  for (const auto &c : cases) {
    runtime_start(c.capabilities);
    offers = 0;
    offer_answer = 0;
    memset(destination, 0, sizeof destination);
    if (c.fill)
      guest_memset(destination, 0x17A, c.length);
    else
      guest_memcpy(destination, source, c.length);
    EXPECT_EQ(offers, c.expected_offers) << c.length << " fill=" << c.fill;
    EXPECT_EQ(destination[c.length - 1], c.fill ? 0x7A : 'x');  // done by the host
    if (offers != 0) {
      EXPECT_EQ(last_fill, c.fill ? 0x7A : -1);
      EXPECT_EQ(last_source, c.fill ? nullptr : source);
    }
  }
  runtime_start(1);
  offer_answer = 1;  // the library did it
  memset(destination, 0, sizeof destination);
  guest_memcpy(destination, source, 128);
  // Still zero: the host left out its own copy once the offer was accepted.
  EXPECT_EQ(destination[0], 0);
  offer_answer = 0;
}

void report_hook() { printf("hook ran\n"); }

TEST(Lifecycle, ReportOrder) {
  runtime_set_report_hook(report_hook);
  testing::internal::CaptureStdout();
  init_env();
  runtime_report();
  const std::string out = testing::internal::GetCapturedStdout();
  runtime_set_report_hook(nullptr);
  // The counters are matched as any number because they depend on which tests ran before in this
  // process.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex("^Runtime: _init_env returned \\(verified libc implementation: RET\\)\n"
                 "Runtime: _init_env=1, atexit=\\d+, __cxa_atexit=\\d+, registered handlers=\\d+\n"
                 "Runtime: static guards acquired=\\d+, released=\\d+\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Runtime: memory operations=\\d+\nhook ran\n$")))
      << out;
}

// Only the addresses matter: the pointers must come back exactly as they were given.
TEST(Lifecycle, ProcessParametersAndHeap) {
  int block, api;
  runtime_set_procparam(&block);
  EXPECT_EQ(guest_procparam(), &block);
  testing::internal::CaptureStdout();
  guest_set_heap_api(&api);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: application heap API registered\n");
  EXPECT_EQ(runtime_application_heap_api(), &api);
}

// A stop ends the graphics library's GPU work before exit runs any exit
// handler, the newest one (the first to run) too.
TEST(Lifecycle, AStopEndsTheGpuWorkBeforeTheExitHandlers) {
  // The body runs in a child process, so gpu_enabled and the exit handler do not reach the other
  // tests. The handler is registered last and would run first, so the GPU message can precede it
  // only if the shutdown happens before exit().
  EXPECT_EXIT(
      {
        gpu_enabled = 1;
        std::atexit(+[] { fputs("exit handler\n", stderr); });
        runtime_exit(21);
      },
      testing::ExitedWithCode(21), "GPU work ended\nexit handler\n");
}

}  // namespace
