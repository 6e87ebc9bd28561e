// Guest time: clock ids, sleeps, the guest TSC and the process clocks, called
// through the kernel family's name table as the game's imports are.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "runner/kernel.h"
#include "interface/runtime_api.h"
#include "runner/kernel_function.h"

namespace time_test {
namespace {

using clock_fn = int32_t(int32_t, guest_timespec *);
using posix_clock_fn = int(int32_t, guest_timespec *);

// The long long factor makes the multiplication 64-bit whatever the width of tv_sec; {1, 500}
// becomes 1000000500. Both overloads give the same unit, so host and guest readings compare
// directly.
int64_t ns_of(const timespec &ts) { return ts.tv_sec * 1000000000ll + ts.tv_nsec; }
int64_t ns_of(const guest_timespec &ts) { return ts.tv_sec * 1000000000ll + ts.tv_nsec; }

int64_t host_now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

// Console clock id -> the host clock it reads (-1: the id is invalid).
struct clock_case {
  int32_t id;
  clockid_t host;
};

// Marks table rows only. The loop must test for it before calling host_now, which ignores the
// result of clock_gettime and would return an unset time for a bad id.
constexpr clockid_t INVALID = -1;

const clock_case clock_cases[] = {
    {0, CLOCK_REALTIME},
    {1, INVALID},
    {2, CLOCK_PROCESS_CPUTIME_ID},
    {3, INVALID},
    {4, CLOCK_MONOTONIC},
    {5, CLOCK_MONOTONIC},
    {6, INVALID},
    {7, CLOCK_MONOTONIC},
    {8, CLOCK_MONOTONIC},
    {9, CLOCK_REALTIME},
    {10, CLOCK_REALTIME},
    {11, CLOCK_MONOTONIC},
    {12, CLOCK_MONOTONIC},
    {13, CLOCK_REALTIME_COARSE},
    {14, CLOCK_THREAD_CPUTIME_ID},
    {15, CLOCK_PROCESS_CPUTIME_ID},
    {16, CLOCK_MONOTONIC},
    {19, CLOCK_MONOTONIC},
    {20, INVALID},
    {21, INVALID},
    {-1, INVALID},
};

// Brackets each guest reading between two readings of the expected host clock, so a guest id wired
// to a clock with another epoch or rate falls outside the interval.
TEST(GuestClocks, EachIdReadsItsHostClock) {
  auto *gettime = kernel<clock_fn>("sceKernelClockGettime");
  for (const clock_case &c : clock_cases) {
    SCOPED_TRACE(c.id);
    // Starts at -1 so that a call which returns 0 without writing the output fails the checks
    // below.
    guest_timespec out{-1, -1};
    if (c.host == INVALID) {
      EXPECT_EQ(gettime(c.id, &out), KERNEL_EINVAL);
      continue;
    }
    const int64_t before = host_now(c.host);
    ASSERT_EQ(gettime(c.id, &out), 0);
    const int64_t after = host_now(c.host);
    // The guest drops the fraction for this id, so the bounds must drop it too: with before at
    // 100.9 s and a guest value of 100 s, a nanosecond comparison would fail although the clock is
    // right.
    if (c.id == 13) {
      // Whole seconds only.
      EXPECT_EQ(out.tv_nsec, 0);
      EXPECT_GE(out.tv_sec, before / 1000000000);
      EXPECT_LE(out.tv_sec, after / 1000000000);
    } else {
      EXPECT_LE(before, ns_of(out));
      EXPECT_LE(ns_of(out), after);
    }
  }
}

// The two forms report the same failure differently: the sceKernel form returns the error code
// itself, the POSIX form returns -1 and leaves 22 (EINVAL) in the guest errno. Errno is cleared
// first so that a stale 22 cannot pass.
TEST(GuestClocks, NullOutputIsInvalid) {
  EXPECT_EQ(kernel<clock_fn>("sceKernelClockGettime")(4, nullptr), KERNEL_EINVAL);
  *runtime_errno() = 0;
  EXPECT_EQ(kernel<posix_clock_fn>("clock_gettime")(4, nullptr), -1);
  EXPECT_EQ(*runtime_errno(), 22);
}

TEST(GuestClocks, PosixFormsSetTheGuestErrno) {
  auto *gettime = kernel<posix_clock_fn>("clock_gettime");
  auto *getres = kernel<posix_clock_fn>("clock_getres");
  for (int32_t id : {1, 3, 6, 20}) {
    guest_timespec out{};
    *runtime_errno() = 0;
    EXPECT_EQ(gettime(id, &out), -1) << id;
    EXPECT_EQ(*runtime_errno(), 22) << id;
    *runtime_errno() = 0;
    EXPECT_EQ(getres(id, &out), -1) << id;
    EXPECT_EQ(*runtime_errno(), 22) << id;
  }
  guest_timespec out{};
  EXPECT_EQ(gettime(0, &out), 0);
  // A floor that wall-clock seconds pass but a count since boot would not, which shows that id 0
  // is real time.
  EXPECT_GT(out.tv_sec, 1600000000);
  // Unlike clock_gettime, clock_getres accepts a null output and still succeeds.
  EXPECT_EQ(getres(4, nullptr), 0);
  ASSERT_EQ(getres(4, &out), 0);
  timespec host;
  clock_getres(CLOCK_MONOTONIC, &host);
  EXPECT_EQ(ns_of(out), ns_of(host));
}

// Reads nanoseconds, microseconds, then nanoseconds again. Division rounds down (5999 ns gives 5
// us), so the order holds only if both units come from one counter with the same origin.
TEST(GuestClocks, ProcessTimesCountFromStart) {
  const uint64_t ns_before = kernel<uint64_t()>("sceKernelGetProcessTimeCounter")();
  const uint64_t us = kernel<uint64_t()>("sceKernelGetProcessTime")();
  const uint64_t ns_after = runtime_process_time_counter();
  EXPECT_LE(ns_before / 1000, us);
  EXPECT_LE(us, ns_after / 1000);
  // The arguments may be evaluated in either order, so the counter may be read first and the
  // microsecond value may then be slightly ahead; the extra 1 allows for that.
  EXPECT_LE(runtime_process_time_us(), runtime_process_time_counter() / 1000 + 1);
  EXPECT_EQ(kernel<uint64_t()>("sceKernelGetProcessTimeCounterFrequency")(), 1000000000u);
  // The process started less than a day ago.
  EXPECT_LT(ns_after, 86400ull * 1000000000ull);
}

// At 1000000000 ticks per second one tick is one nanosecond, so the TSC value can be bracketed by
// the process counter without conversion.
TEST(GuestTsc, VirtualCounterIsNanosecondsSinceStart) {
  if (getenv("TOVI_TSC") != nullptr)
    GTEST_SKIP() << "TOVI_TSC is set; the counter may be the host's";
  EXPECT_EQ(kernel<uint64_t()>("sceKernelGetTscFrequency")(), 1000000000u);
  EXPECT_EQ(runtime_tsc_frequency(), 1000000000u);
  const uint64_t before = runtime_process_time_counter();
  const uint64_t tsc = kernel<uint64_t()>("sceKernelReadTsc")();
  const uint64_t after = runtime_process_time_counter();
  EXPECT_LE(before, tsc);
  EXPECT_LE(tsc, after);
}

// The TSC mode is chosen once per process, so each mode runs in a child.
TEST(GuestTscDeathTest, OnlyExactlyHostSelectsTheHostCounter) {
  // This style re-executes the test binary for the child instead of only forking, so the child
  // does not inherit a mode already chosen in this process. The variable must be set before the
  // first TSC call there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char *mode : {"Host", "host ", "1", ""}) {
    // The child reports its verdict through the exit status, which is what the parent checks.
    EXPECT_EXIT(
        {
          setenv("TOVI_TSC", mode, 1);
          exit(runtime_tsc_frequency() == 1000000000u ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "'" << mode << "'";
  }
}

TEST(GuestTscDeathTest, HostModeMeasuresTheRate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so stdout is redirected there first and a
  // message on either stream is seen. A rate rounded to 100 kHz needs just one decimal in MHz:
  // 2994400000 prints as 2994.4.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        setenv("TOVI_TSC", "host", 1);
        const uint64_t rate = runtime_tsc_frequency();
        const uint64_t a = runtime_read_tsc();
        const uint64_t b = runtime_read_tsc();
        // Rounded to 100 kHz; the raw host counter, far beyond the process's
        // nanoseconds at any plausible rate above 100 MHz.
        const bool ok = rate % 100000 == 0 && rate > 100000000u && b >= a;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "Runtime: guest TSC is the host's \\([0-9]+\\.[0-9] MHz\\)");
}

// Sleeps: at least the requested time (no upper bound: the machine may be
// busy).
struct sleep_case {
  const char *what;
  // Nanoseconds, while the calls take microseconds, seconds or a timespec: usleep(30000) is
  // 30000000 here.
  int64_t at_least_ns;
  void (*call)();
};

// The 1000500 us case is 1 s plus 500000 ns; putting it all in the nanosecond field would exceed
// the limit of 999999999. The lambdas capture nothing, which lets them convert to the plain
// function pointer.
const sleep_case sleep_cases[] = {
    {"sceKernelUsleep(30000)", 30000000,
     [] { EXPECT_EQ(kernel<int32_t(uint32_t)>("sceKernelUsleep")(30000), 0); }},
    {"usleep(30000)", 30000000, [] { EXPECT_EQ(kernel<int(uint32_t)>("usleep")(30000), 0); }},
    {"usleep(1000500) carries whole seconds", 1000500000,
     [] { EXPECT_EQ(kernel<int(uint32_t)>("usleep")(1000500), 0); }},
    {"sleep(1)", 1000000000, [] { EXPECT_EQ(kernel<unsigned(uint32_t)>("sleep")(1), 0u); }},
    {"sceKernelNanosleep 30 ms", 30000000,
     [] {
       // The nonzero remaining time shows that a completed sleep writes zeros rather than leaving
       // the output alone.
       guest_timespec request{0, 30000000}, remaining{5, 5};
       EXPECT_EQ(kernel<int32_t(const guest_timespec *, guest_timespec *)>("sceKernelNanosleep")(
                     &request, &remaining),
                 0);
       EXPECT_EQ(remaining.tv_sec, 0);
       EXPECT_EQ(remaining.tv_nsec, 0);
     }},
    {"nanosleep 30 ms, no remaining", 30000000,
     [] {
       guest_timespec request{0, 30000000};
       EXPECT_EQ(
           kernel<int(const guest_timespec *, guest_timespec *)>("nanosleep")(&request, nullptr),
           0);
     }},
};

// Uses the monotonic clock, so a wall-clock adjustment during a sleep cannot distort the measured
// time. The table takes at least 2.12 s in total.
TEST(GuestSleeps, SleepAtLeastTheRequest) {
  for (const sleep_case &c : sleep_cases) {
    SCOPED_TRACE(c.what);
    const int64_t start = host_now(CLOCK_MONOTONIC);
    c.call();
    EXPECT_GE(host_now(CLOCK_MONOTONIC) - start, c.at_least_ns);
  }
}

TEST(GuestSleeps, InvalidRequests) {
  auto *kernel_sleep =
      kernel<int32_t(const guest_timespec *, guest_timespec *)>("sceKernelNanosleep");
  auto *posix_sleep = kernel<int(const guest_timespec *, guest_timespec *)>("nanosleep");
  // One past the largest nanosecond value, then a negative value in each field.
  const guest_timespec bad[] = {{0, 1000000000}, {-1, 0}, {0, -1}};
  for (const guest_timespec &request : bad) {
    SCOPED_TRACE(testing::Message() << request.tv_sec << "s " << request.tv_nsec << "ns");
    *runtime_errno() = 0;
    // The kernel form also sets the guest errno, besides returning its own error code.
    EXPECT_EQ(kernel_sleep(&request, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(*runtime_errno(), 22);
    *runtime_errno() = 0;
    EXPECT_EQ(posix_sleep(&request, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
  }
  EXPECT_EQ(kernel_sleep(nullptr, nullptr), KERNEL_EINVAL);
  EXPECT_EQ(posix_sleep(nullptr, nullptr), -1);
}

// An installed handler is needed even though it does nothing: the default action of SIGUSR1 ends
// the process, and an ignored signal would not interrupt the sleep.
void ignore_signal(int) {}

TEST(GuestSleeps, ResumeAfterASignal) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the host sleep is interrupted
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  // Taken here because pthread_self inside the lambda would name the interrupting thread.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // Signals go out about 20, 40, 60, 80 and 100 ms after the thread starts, normally all within
    // the 200 ms sleep.
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const int64_t start = host_now(CLOCK_MONOTONIC);
  guest_timespec request{0, 200000000}, remaining{1, 1};
  // A result of 0, the full elapsed time and a zero remainder together show that the guest call
  // sleeps on after an interruption instead of returning early.
  EXPECT_EQ(
      kernel<int(const guest_timespec *, guest_timespec *)>("nanosleep")(&request, &remaining), 0);
  EXPECT_GE(host_now(CLOCK_MONOTONIC) - start, 200000000);
  EXPECT_EQ(remaining.tv_sec, 0);
  EXPECT_EQ(remaining.tv_nsec, 0);
  // The join must precede restoring the old action, since a late signal could otherwise meet the
  // default action and end the process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
}

// TZ text -> minutes west of UTC.
struct zone_case {
  const char *tz;
  int32_t minutes_west;
};

TEST(GuestTimeZone, MinutesWestOfUtc) {
  // POSIX TZ offsets are positive west of UTC, so the sign carries over: EST5 is 5 * 60 = 300, and
  // IST-5:30 is -(5 * 60 + 30) = -330.
  const zone_case cases[] = {{"UTC0", 0}, {"EST5", 300}, {"IST-5:30", -330}, {"NPT-5:45", -345}};
  const char *saved = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  for (const zone_case &c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    guest_timezone zone{-1, -1};
    ASSERT_EQ(kernel<int32_t(guest_timezone *)>("sceKernelGettimezone")(&zone), 0);
    EXPECT_EQ(zone.minutes_west, c.minutes_west);
    EXPECT_EQ(zone.daylight, 0);
    guest_timezone posix_zone{-1, -1};
    EXPECT_EQ(kernel<int(guest_timeval *, guest_timezone *)>("gettimeofday")(nullptr, &posix_zone),
              0);
    EXPECT_EQ(posix_zone.minutes_west, c.minutes_west);
  }
  // An originally unset TZ is removed again rather than set to an empty string, and tzset then
  // makes the C library reread it.
  if (saved)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(kernel<int32_t(guest_timezone *)>("sceKernelGettimezone")(nullptr), KERNEL_EINVAL);
}

TEST(GuestTimeOfDay, AllFormsReadTheSystemClock) {
  const int64_t before = time(nullptr);
  guest_timeval tv{};
  ASSERT_EQ(kernel<int32_t(guest_timeval *)>("sceKernelGettimeofday")(&tv), 0);
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_EQ(kernel<int32_t(guest_timeval *)>("sceKernelGettimeofday")(nullptr), KERNEL_EINVAL);
  // The POSIX form accepts null for both outputs, where the sceKernel form rejects a null one.
  EXPECT_EQ(kernel<int(guest_timeval *, guest_timezone *)>("gettimeofday")(nullptr, nullptr), 0);

  int64_t stored = 0;
  const int64_t now = kernel<int64_t(int64_t *)>("time")(&stored);
  EXPECT_EQ(stored, now);
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
  EXPECT_GE(kernel<int64_t(int64_t *)>("time")(nullptr), before);

  // The time family's own binding passes the host structures unchanged.
  auto *own = reinterpret_cast<int (*)(timeval *, struct timezone *)>(
      runtime_time_resolve("n88vx3C5nW8#libkernel"));
  // Fatal on failure, because the pointer is called next.
  ASSERT_NE(own, nullptr);
  timeval host{};
  EXPECT_EQ(own(&host, nullptr), 0);
  EXPECT_GE(host.tv_sec, before);
  // The lookup key includes the library: the same id under another library finds nothing, and
  // neither does the plain function name.
  EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libc"), nullptr);
  EXPECT_EQ(runtime_time_resolve("gettimeofday"), nullptr);
}

}  // namespace
}  // namespace time_test
