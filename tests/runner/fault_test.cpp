// The runner's fault handler in a test process: host faults, the crash
// report while another thread holds stdio's locks and without any
// allocation, resume points, thread dumps and the restart.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "runner/fault.h"

// Allocation is forwarded to the C library's allocator; once `poisoned` is
// set, any allocation ends the process with 99. Not under sanitizers, which
// bring their own allocator.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define TOVI_POISON_MALLOC 1
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}
namespace {
std::atomic<bool> poisoned{false};
void check_poison(void) {
  if (poisoned.load()) {
    static const char message[] = "allocation inside the crash report\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(99);
  }
}
}  // namespace
extern "C" void *malloc(size_t n) {
  check_poison();
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  check_poison();
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  check_poison();
  return __libc_realloc(p, n);
}
#endif

namespace {

// The null pointer comes through memory, so the compiler cannot see it;
// the fault is the test's own, so UndefinedBehaviorSanitizer leaves it to
// the fault handler.
volatile int *volatile null_pointer = nullptr;
__attribute__((noinline, no_sanitize("undefined"))) void WriteNull(void) { *null_pointer = 1; }

TEST(RunnerFaultDeathTest, HostFaultNamesTheObjectAndTheAddress) {
  EXPECT_EXIT(
      {
        runtime_signals_install(0);
        WriteNull();
      },
      testing::ExitedWithCode(128 + SIGSEGV),
      "Host fault \\(signal 11\\) in [^ ]*runner_fault_test\\+0x[0-9a-f]+ \\([^)]*\\), "
      "address \\(nil\\)\n  #2 ");
}

#ifdef TOVI_POISON_MALLOC
// Another thread holds the locks of standard output and standard error for
// good, and the allocator may not be called: a report written through stdio
// or with an allocation would hang or end with 99.
TEST(RunnerFaultDeathTest, CrashReportNeedsNeitherStdioNorTheAllocator) {
  EXPECT_EXIT(
      {
        runtime_signals_install(0);
        alarm(20);  // the watchdog ends a hang with 142
        std::atomic<bool> locked{false};
        pthread_t holder;
        pthread_create(
            &holder, nullptr,
            [](void *flag) -> void * {
              flockfile(stdout);
              flockfile(stderr);
              static_cast<std::atomic<bool> *>(flag)->store(true);
              for (;;) pause();
            },
            &locked);
        while (!locked.load()) {}
        poisoned.store(true);
        WriteNull();
      },
      testing::ExitedWithCode(128 + SIGSEGV), "Host fault \\(signal 11\\)");
}
#endif

TEST(RunnerFault, ResumePointTakesAccessFaults) {
  runtime_signals_install(0);
  for (int round = 0; round < 2; ++round) {  // the signal is unblocked again each time
    jmp_buf point;
    volatile bool resumed = false;
    if (setjmp(point) == 0) {
      runtime_fault_recover = &point;
      WriteNull();
    } else {
      resumed = true;
    }
    EXPECT_TRUE(resumed) << round;
    EXPECT_EQ(runtime_fault_recover, nullptr);
  }
}

TEST(RunnerFaultDeathTest, IllegalInstructionIsNeverResumed) {
  EXPECT_EXIT(
      {
        runtime_signals_install(0);
        jmp_buf point;
        if (setjmp(point) == 0) {
          runtime_fault_recover = &point;
          __asm__ volatile("ud2");
        }
        _exit(0);
      },
      testing::ExitedWithCode(128 + SIGILL), "Host fault \\(signal 4\\)");
}

TEST(RunnerFaultDeathTest, ThreadDumpOnSigusr2) {
  EXPECT_EXIT(
      {
        runtime_signals_install(0);
        raise(SIGUSR2);
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "^  tid=[0-9a-f]{16} rdi=[0-9a-f]{16}\n"
      "  tid=[0-9a-f]{16} rip=[0-9a-f]{16} image-relative=[0-9a-f]{16} "
      "host-relative=[0-9a-f]{16}\n");
}

TEST(RunnerFaultDeathTest, RestartRunsTheCommandWithDescriptorsClosed) {
  EXPECT_EXIT(
      {
        dup2(2, 9);
        setenv("TOVI_RESTART_COMMAND",
               "if [ -e /dev/fd/9 ]; then echo fd9 open >&2; else echo fd9 closed >&2; fi; exit 7",
               1);
        runtime_restart();
      },
      testing::ExitedWithCode(7), "fd9 closed");
}

TEST(RunnerFaultDeathTest, RestartWithoutCommandRunsRunSh) {
  char folder[] = "/tmp/tovi_restart_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/run.sh";
  FILE *f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("echo run.sh ran with $# arguments >&2\nexit 5\n", f);
  fclose(f);
  EXPECT_EXIT(
      {
        setenv("TOVI_RESTART_COMMAND", "", 1);
        if (chdir(folder) != 0) _exit(98);
        runtime_restart();
      },
      testing::ExitedWithCode(5), "run.sh ran with 0 arguments");
  unlink(script.c_str());
  rmdir(folder);
}

}  // namespace
