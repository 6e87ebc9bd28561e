// Kernel family: errno translation, sysctl, signal bookkeeping, resource
// usage, process facts and the exits the guest asks for, called through the
// family's name table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "runner/imports.h"
#include "runner/kernel.h"
#include "runner/lifecycle.h"
#include "runner/thread.h"
#include "interface/runtime_api.h"
#include "runner/kernel_function.h"

namespace kernel_test {
namespace {

// The lookups below go through kernel<F>(), which scans this table and returns the first entry
// whose name matches, cast to the signature the test spells out. A duplicate name would hide its
// second function, and a null function would crash the test that calls it, so both are ruled out
// here. The cast is unchecked: each signature in these tests must match the host function. The
// count is exact, so adding or removing a table entry means changing 51 too.
TEST(KernelTable, NamesAreUniqueAndBound) {
  ASSERT_EQ(kernel_table_size(), 51u);
  std::set<std::string> names;
  for (size_t i = 0; i < kernel_table_size(); ++i) {
    EXPECT_TRUE(names.insert(kernel_table()[i].name).second) << kernel_table()[i].name;
    EXPECT_NE(kernel_table()[i].function, nullptr) << kernel_table()[i].name;
  }
  // Console and POSIX names of the same service share one host function.
  EXPECT_EQ(kernel<void>("sigprocmask"), kernel<void>("_sigprocmask"));
  EXPECT_EQ(kernel<void>("scePthreadGetspecific"), kernel<void>("pthread_getspecific"));
  EXPECT_EQ(kernel<void>("sigreturn"), kernel<void>("__Ux86_64_setcontext"));
}

// Imports reach the families through the import chain: {import name,
// family, console function whose host function it must be}.
struct chain_case {
  const char *import_name;
  const char *function;  // in the kernel table; null: the thread family's
};

// Compares addresses instead of calling: an import has to resolve to the very function the table
// holds under the plain console name.
TEST(KernelTable, ImportsResolveThroughTheChain) {
  runtime_start(1);
  const chain_case cases[] = {
      {"1jfXLRVzisc#libkernel", "sceKernelUsleep"},
      {"lLMT9vJAck0#libScePosix", "clock_gettime"},
      {"geDaqgH9lTg#libkernel", "scePthreadKeyCreate"},
      {"Z4QosVuAsA0#libScePosix", "pthread_once"},
      {"DFmMT80xcNI#libkernel", "sysctl"},
      {"-2IRUCO--PM#libkernel", "sceKernelReadTsc"},
  };
  for (const chain_case &c : cases) {
    EXPECT_EQ(runtime_resolve(c.import_name, 0), kernel<void>(c.function)) << c.import_name;
  }
  EXPECT_EQ(runtime_kernel_resolve("1jfXLRVzisc#libkernel"), kernel<void>("sceKernelUsleep"));
  // A plain console name is not an import name: the table has an entry for it, yet the resolver
  // gives null.
  EXPECT_EQ(runtime_kernel_resolve("sceKernelUsleep"), nullptr);
  // gettimeofday goes to the time family's own binding first.
  EXPECT_EQ(runtime_resolve("n88vx3C5nW8#libkernel", 0),
            runtime_time_resolve("n88vx3C5nW8#libkernel"));
  // The kernel table has a gettimeofday as well, so two families could answer this import and the
  // order of the chain decides. Putting the kernel family ahead of the time family would break
  // this line.
  EXPECT_NE(runtime_resolve("n88vx3C5nW8#libkernel", 0), kernel<void>("gettimeofday"));
  // Thread calls by their NIDs.
  EXPECT_EQ(runtime_resolve("6UgtwV+0zb4#libkernel", 0),
            runtime_thread_resolve("6UgtwV+0zb4#libkernel"));
  EXPECT_NE(runtime_resolve("6UgtwV+0zb4#libScePosix", 0), nullptr);
  EXPECT_STREQ(runtime_import_name("1jfXLRVzisc#libkernel"), "sceKernelUsleep");
  EXPECT_STREQ(runtime_import_name("6UgtwV+0zb4#libkernel"), "scePthreadCreate");
}

// Host errno -> console errno: the numbers that differ; all others below 35
// are kept, all others from 35 on become EIO (5).
struct errno_case {
  int host;
  int guest;
};

// On Linux EAGAIN is 11 and EDEADLK is 35, so the two trade places: 11 gives 35 and 35 gives 11.
// ENOTBLK (15), ETXTBSY (26) and EDOM (33) lie below 35 yet fold to 5; they must be listed, or
// UnchangedAndFolded would expect them kept. 133, 4096 and -1 lie outside the range that test
// walks.
const errno_case errno_cases[] = {
    {EAGAIN, 35},       {ENOTBLK, 5},         {ETXTBSY, 5},    {EDOM, 5},   {EDEADLK, 11},
    {ENAMETOOLONG, 63}, {ENOSYS, 78},         {ENOTEMPTY, 66}, {ELOOP, 62}, {EOVERFLOW, 84},
    {ETIMEDOUT, 60},    {ECANCELED, 85},      {ENOLCK, 5},     {ENOMSG, 5}, {ECONNRESET, 5},
    {EOWNERDEAD, 5},    {ENOTRECOVERABLE, 5}, {133, 5},        {4096, 5},   {-1, 5},
};

TEST(GuestErrno, TranslatedTable) {
  for (const errno_case &c : errno_cases) {
    EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << "host errno " << c.host;
  }
}

// Walks 0 to 125 and skips the numbers errno_cases lists, so the two tests together cover that
// whole range. For example, 34 must stay 34, while 43 is unlisted and must become 5.
TEST(GuestErrno, UnchangedAndFolded) {
  std::set<int> listed;
  for (const errno_case &c : errno_cases) listed.insert(c.host);
  for (int host = 0; host < 126; ++host) {
    if (listed.count(host) != 0) continue;
    EXPECT_EQ(runtime_guest_errno(host), host <= 34 ? host : 5) << "host errno " << host;
  }
}

using sysctl_fn = int(const int32_t *, uint32_t, void *, size_t *, const void *, size_t);

// One sysctl call: name, buffer of `buffer_size` bytes (none when 0), size
// given or not, new value given or not -> result, guest errno, size after,
// the 32-bit value written.
struct sysctl_case {
  const char *what;
  int32_t name[2];
  uint32_t name_length;
  size_t buffer_size;
  bool with_size;
  bool with_new_value;
  int result;
  int guest_errno;
  size_t size_after;
  // 0 means that nothing may be written: the first buffer byte must then still hold its 0xEE fill.
  uint32_t value;
};

// With no buffer, the page size query still succeeds and reports the 4 bytes needed. A buffer that
// is too small gives errno 12 and leaves the size at 2; the other refusals give 22. Random bytes
// have no size of their own to report, so that query without a buffer is an error.
const sysctl_case sysctl_cases[] = {
    {"page size", {6, 7}, 2, 8, true, false, 0, 0, 4, 16384},
    {"CPU count", {6, 3}, 2, 4, true, false, 0, 0, 4, 7},
    {"page size, size only", {6, 7}, 2, 0, true, false, 0, 0, 4, 0},
    {"page size, 2-byte buffer", {6, 7}, 2, 2, true, false, -1, 12, 2, 0},
    {"CPU count without a size", {6, 3}, 2, 4, false, false, -1, 22, 0, 0},
    {"new value", {6, 7}, 2, 4, true, true, -1, 22, 4, 0},
    {"short name", {6, 7}, 1, 4, true, false, -1, 22, 4, 0},
    {"random without a buffer", {1, 37}, 2, 0, true, false, -1, 22, 0, 0},
    {"random without a size", {1, 37}, 2, 16, false, false, -1, 22, 0, 0},
};

TEST(GuestSysctl, Queries) {
  auto *sysctl = kernel<sysctl_fn>("sysctl");
  for (const sysctl_case &c : sysctl_cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[16];
    // The fill makes stray writes visible. In the first row the caller offers 8 bytes but the
    // answer is 4, so buffer[4] must still be 0xEE.
    memset(buffer, 0xEE, sizeof(buffer));
    // Goes in as the room in the buffer and comes back as the length of the answer.
    size_t size = c.buffer_size;
    const uint32_t new_value = 1;
    *runtime_errno() = 0;
    EXPECT_EQ(sysctl(c.name, c.name_length, c.buffer_size != 0 ? buffer : nullptr,
                     c.with_size ? &size : nullptr, c.with_new_value ? &new_value : nullptr,
                     c.with_new_value ? 4 : 0),
              c.result);
    EXPECT_EQ(*runtime_errno(), c.guest_errno);
    if (c.with_size) {
      EXPECT_EQ(size, c.size_after);
    }
    uint32_t written;
    memcpy(&written, buffer, 4);
    if (c.value != 0) {
      EXPECT_EQ(written, c.value);
      EXPECT_EQ(buffer[4], 0xEE);
    } else {
      EXPECT_EQ(buffer[0], 0xEE);
    }
  }
  // A null name has to be refused before its numbers are read.
  EXPECT_EQ(sysctl(nullptr, 2, nullptr, nullptr, nullptr, 0), -1);
}

// This name fills whatever length the caller gives, unlike the 4-byte queries above. The size
// comes back as 300, so the same variable serves the second call.
TEST(GuestSysctl, RandomBytesFillTheBuffer) {
  auto *sysctl = kernel<sysctl_fn>("sysctl");
  const int32_t name[2] = {1, 37};
  uint8_t a[300] = {}, b[300] = {};
  size_t size = sizeof(a);
  ASSERT_EQ(sysctl(name, 2, a, &size, nullptr, 0), 0);
  EXPECT_EQ(size, sizeof(a));
  ASSERT_EQ(sysctl(name, 2, b, &size, nullptr, 0), 0);
  // Two random runs of 300 bytes practically never match, so equal buffers mean a constant fill or
  // none.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // 300 random bytes are not all zero at the tail.
  int nonzero = 0;
  for (size_t i = 200; i < 300; ++i) nonzero += a[i] != 0;
  EXPECT_GT(nonzero, 0);
}

TEST(GuestSysctlDeathTest, UnsupportedNameStops) {
  // The threadsafe style starts the test program afresh for the child instead of carrying on from
  // a bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto *sysctl = kernel<sysctl_fn>("sysctl");
  // The message lists at most eight numbers: length 2 prints "1 6", while length 10 stops after 8
  // and leaves out 9 and 10.
  const int32_t name[10] = {1, 6, 3, 4, 5, 6, 7, 8, 9, 10};
  size_t size = 4;
  uint32_t value;
  EXPECT_EXIT(sysctl(name, 2, &value, &size, nullptr, 0), testing::ExitedWithCode(21),
              "^STOP: unsupported sysctl mib 1 6\n$");
  EXPECT_EXIT(sysctl(name, 10, &value, &size, nullptr, 0), testing::ExitedWithCode(21),
              "^STOP: unsupported sysctl mib 1 6 3 4 5 6 7 8\n$");
}

using handler = void (*)(int);

// The two handlers are empty because only their addresses are compared; being distinct, they show
// which one was recorded.
void handler_a(int) {}
void handler_b(int) {}

TEST(GuestSignals, HandlersAreRecordedOnly) {
  auto *signal_fn = kernel<handler(int, handler)>("signal");
  // 0 and 128 sit just outside the accepted range, whose upper end, 127, is used below.
  for (int bad : {0, 128, -5}) {
    *runtime_errno() = 0;
    // Failure is the pointer value -1, not null, because null is a valid answer: it means there
    // was no earlier handler.
    EXPECT_EQ(reinterpret_cast<intptr_t>(signal_fn(bad, handler_a)), -1) << bad;
    EXPECT_EQ(*runtime_errno(), 22);
  }
  signal_fn(127, nullptr);  // start from no handler
  testing::internal::CaptureStdout();
  EXPECT_EQ(signal_fn(127, handler_a), nullptr);
  EXPECT_EQ(signal_fn(127, handler_b), handler_a);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
            "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n");
}

// A 128-bit signal set in four 32-bit words. The defaulted comparison covers all four, so a stray
// bit in any word fails a check.
struct sigset128 {
  uint32_t bits[4];
  bool operator==(const sigset128 &) const = default;
};

TEST(GuestSignals, BlockedMaskPerThread) {
  using sigset_fn = int(sigset128 *);
  using mask_fn = int(int, const sigset128 *, sigset128 *);
  auto *fill = kernel<sigset_fn>("sigfillset");
  auto *empty = kernel<sigset_fn>("sigemptyset");
  auto *mask = kernel<mask_fn>("sigprocmask");

  sigset128 all{}, none{};
  ASSERT_EQ(fill(&all), 0);
  EXPECT_EQ(all, (sigset128{{~0u, ~0u, ~0u, ~0u}}));
  // Starts from all ones so that sigemptyset has something to clear.
  none = all;
  ASSERT_EQ(empty(&none), 0);
  EXPECT_EQ(none, (sigset128{}));
  *runtime_errno() = 0;
  EXPECT_EQ(fill(nullptr), -1);
  EXPECT_EQ(*runtime_errno(), 22);
  EXPECT_EQ(empty(nullptr), -1);

  // The sets share bit 0x4 of the first word. Adding both gives {0x5, 0x10, 0, 0x80000000};
  // removing low leaves {0, 0x10, 0, 0}. The shared bit goes too, since a mask does not count how
  // often a signal was added.
  const sigset128 low{{0x5, 0, 0, 0x80000000u}};
  const sigset128 high{{0x4, 0x10, 0, 0}};
  sigset128 old{};
  // The operations are numbered 1 add, 2 remove, 3 replace, one higher than Linux's 0, 1, 2.
  // Replacing first gives the steps below a known start. Each call returns the mask from before
  // its own change, so every result shows up one call later.
  ASSERT_EQ(mask(3, &none, nullptr), 0);  // replace
  ASSERT_EQ(mask(1, &low, &old), 0);      // add
  EXPECT_EQ(old, none);
  ASSERT_EQ(mask(1, &high, &old), 0);
  EXPECT_EQ(old, low);
  ASSERT_EQ(mask(2, &low, &old), 0);  // remove
  EXPECT_EQ(old, (sigset128{{0x5, 0x10, 0, 0x80000000u}}));
  // Without a new set the operation number is not looked at, so 99 passes. With a set, 0 is
  // refused below.
  ASSERT_EQ(mask(99, nullptr, &old), 0);  // query only
  EXPECT_EQ(old, (sigset128{{0, 0x10, 0, 0}}));
  *runtime_errno() = 0;
  EXPECT_EQ(mask(0, &low, nullptr), -1);
  EXPECT_EQ(*runtime_errno(), 22);

  // Another thread starts with nothing blocked.
  sigset128 other{{1, 1, 1, 1}};
  // The set is filled with ones beforehand, so the zeros must come from the call. Joining first
  // makes it fine to read the result here.
  std::thread([&] { mask(1, nullptr, &other); }).join();
  EXPECT_EQ(other, (sigset128{}));
  // Clears this thread's mask again, as later tests may run on the same thread.
  mask(3, &none, nullptr);
}

// The record is 144 bytes: user time in bytes 0 to 15, system time in 16 to 31, then zeros. The
// buffer is 16 bytes longer, so byte 144 shows whether the call wrote past the end.
TEST(GuestResourceUsage, HostTimesInTheConsoleRecord) {
  auto *getrusage_fn = kernel<int(int, void *)>("getrusage");
  uint8_t record[160];
  // Only 0 and 1 are accepted below; -1, which Linux takes as the children's usage, is refused
  // here.
  for (int bad : {2, -1}) {
    *runtime_errno() = 0;
    EXPECT_EQ(getrusage_fn(bad, record), -1);
    EXPECT_EQ(*runtime_errno(), 22);
  }
  EXPECT_EQ(getrusage_fn(0, nullptr), -1);
  // Burns processor time so that the user time is above zero; volatile keeps the compiler from
  // dropping the loop.
  volatile uint64_t spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + i;
  for (int who : {0, 1}) {
    memset(record, 0xAA, sizeof(record));
    ASSERT_EQ(getrusage_fn(who, record), 0);
    guest_timeval user, system;
    memcpy(&user, record, 16);
    memcpy(&system, record + 16, 16);
    EXPECT_GT(user.tv_sec * 1000000 + user.tv_usec, 0);
    EXPECT_LT(user.tv_usec, 1000000);
    EXPECT_GE(system.tv_sec, 0);
    for (size_t i = 32; i < 144; ++i) ASSERT_EQ(record[i], 0) << i;
    EXPECT_EQ(record[144], 0xAA);
  }
}

// These answers do not follow the host: the page size is the 16384 that sysctl {6, 7} reports, and
// the process id is 1000 whatever the real one is.
TEST(GuestProcess, FixedFacts) {
  EXPECT_EQ(kernel<int()>("getpagesize")(), 16384);
  EXPECT_EQ(kernel<int()>("getpid")(), 1000);
  EXPECT_EQ(kernel<int()>("getargc")(), 1);
  const char **argv = kernel<const char **()>("getargv")();
  EXPECT_STREQ(argv[0], "eboot.bin");
  // The list ends with a null at index getargc(), as C programs expect.
  EXPECT_EQ(argv[1], nullptr);
  EXPECT_EQ(kernel<int()>("sched_yield")(), 0);
  EXPECT_EQ(kernel<int32_t()>("sceKernelMlock")(), 0);
  EXPECT_EQ(kernel<int()>("__elf_phdr_match_addr")(), 0);
  EXPECT_EQ(kernel<int()>("_is_signal_return")(), 0);
  kernel<void()>("__pthread_cxa_finalize")();
}

TEST(GuestModules, NoModulesToFind) {
  auto *info = kernel<int32_t(uint64_t, uint32_t, void *)>("sceKernelGetModuleInfoFromAddr");
  uint8_t out[64];
  // These calls return the kernel error code itself instead of -1 with errno. 3 is refused as an
  // argument, 2 gets as far as finding no module, and a null output is reported ahead of that
  // lookup's answer.
  EXPECT_EQ(info(0x1000, 3, out), KERNEL_EINVAL);
  EXPECT_EQ(info(0x1000, 2, out), KERNEL_ESRCH);
  EXPECT_EQ(info(0x1000, 0, nullptr), KERNEL_EFAULT);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kernel<int32_t(int32_t)>("sceKernelStopUnloadModule")(12), KERNEL_ESRCH);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: sceKernelStopUnloadModule(12): no such module\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kernel<int32_t()>("sceKernelPrintBacktraceWithModuleInfo")(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Runtime: guest requested a backtrace (not available)\n");
}

TEST(GuestExitDeathTest, ExitsTheGuestAsksFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Death tests match stderr only, and this message goes to stdout, so the child first points
  // stdout at stderr.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        kernel<void(int)>("_exit")(7);
      },
      testing::ExitedWithCode(7), "Runtime: guest requested _exit\\(7\\)\n");
  // Exit code 23 marks a stop the guest brought about, apart from the 21 of an unsupported sysctl
  // name.
  EXPECT_EXIT(kernel<void(uint32_t, uint64_t)>("sceKernelDebugRaiseException")(0xDEAD, 0x1234),
              testing::ExitedWithCode(23),
              "STOP: guest raised debug exception code=0xdead argument=0x1234\n");
  EXPECT_EXIT(kernel<void(uint32_t, uint64_t)>("sceKernelDebugRaiseExceptionOnReleaseMode")(1, 2),
              testing::ExitedWithCode(23),
              "STOP: guest raised debug exception code=0x1 argument=0x2\n");
  EXPECT_EXIT(kernel<void()>("sigreturn")(), testing::ExitedWithCode(23),
              "STOP: guest C\\+\\+ exception unwinding \\(sigreturn/__Ux86_64_setcontext\\) is "
              "not supported\n");
}

}  // namespace
}  // namespace kernel_test
