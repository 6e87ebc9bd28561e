// The uncontended paths of the synchronisation objects make no system call:
// in a process that the kernel ends at any call but write, exit and the clock
// read of a timed wait, a mutex taken and given back, a read-write lock read
// and written, a semaphore signalled and taken, and event flag waits whose
// condition already holds (each test and clear mode) or does not (a poll, a
// wait with no time left) all give their answers. Refusals of a deleted flag
// and of a stale mutex handle need none either. Objects are made and first
// used before the filter, since making one may allocate; the runner's fault
// handler is installed first, as at boot.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "runner/fault.h"
#include "runner/sync.h"
#include "runner/sync_functions.h"
#include "runner/syscall_filter.h"

namespace sync_syscall_test {
namespace {

using slot_t = uintptr_t;

auto *MutexLock = bound<int32_t(slot_t *)>("scePthreadMutexLock");
auto *MutexTrylock = bound<int32_t(slot_t *)>("scePthreadMutexTrylock");
auto *MutexUnlock = bound<int32_t(slot_t *)>("scePthreadMutexUnlock");
auto *MutexDestroy = bound<int32_t(slot_t *)>("scePthreadMutexDestroy");
auto *RwRead = bound<int32_t(slot_t *)>("scePthreadRwlockRdlock");
auto *RwWrite = bound<int32_t(slot_t *)>("scePthreadRwlockWrlock");
auto *RwTryRead = bound<int32_t(slot_t *)>("scePthreadRwlockTryrdlock");
auto *RwUnlock = bound<int32_t(slot_t *)>("scePthreadRwlockUnlock");
auto *CreateSema =
    bound<int32_t(uint32_t *, const char *, uint32_t, int32_t, int32_t, const void *)>(
        "sceKernelCreateSema");
auto *WaitSema = bound<int32_t(uint32_t, int32_t, uint32_t *)>("sceKernelWaitSema");
auto *SignalSema = bound<int32_t(uint32_t, int32_t)>("sceKernelSignalSema");
auto *PollSema = bound<int32_t(uint32_t, int32_t)>("sceKernelPollSema");
auto *CreateFlag = bound<int32_t(uint64_t *, const char *, uint32_t, uint64_t, const void *)>(
    "sceKernelCreateEventFlag");
auto *DeleteFlag = bound<int32_t(uint64_t)>("sceKernelDeleteEventFlag");
auto *SetFlag = bound<int32_t(uint64_t, uint64_t)>("sceKernelSetEventFlag");
auto *PollFlag = bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *)>("sceKernelPollEventFlag");
auto *WaitFlag =
    bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *, uint32_t *)>("sceKernelWaitEventFlag");

constexpr uint32_t AND = 0x01, OR = 0x02, CLEAR_ALL = 0x10, CLEAR_BITS = 0x20, MULTIPLE = 0x20;

void AllowOnlyOutputAndExit() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reads the signal stack (sigaltstack, which changes
  // nothing) before each call that does not return.
  InstallSyscallFilter(syscall_filter::allow_only, {__NR_write, __NR_exit, __NR_exit_group,
                                                    __NR_clock_gettime, __NR_sigaltstack});
#else
  InstallSyscallFilter(syscall_filter::allow_only,
                       {__NR_write, __NR_exit, __NR_exit_group, __NR_clock_gettime});
#endif
}

TEST(SyncSystemCalls, TheFilterEndsAProcessAtAnyOtherCall) {
  EXPECT_EXIT(
      [] {
        AllowOnlyOutputAndExit();
        syscall(SYS_getpid);
        _exit(0);
      }(),
      testing::KilledBySignal(SIGSYS), "");
}

// One case a line: its result against the expected one, and any further
// check it makes.
#define SYNC_CASE(call, expected, also) wrong += ((call) != (expected) || !(also))

int UncontendedCalls() {
  runtime_signals_install(0);  // as at boot: guest pointers are copied under the fault handler
  int wrong = 0;
  slot_t mutex = 0, stale = 0, rwlock = 0;
  uint32_t sema = 0;
  uint64_t flag = 0, gone = 0, seen = 0;
  uint32_t time_left = 1000000, no_time = 0;
  // Made and used once before the filter.
  SYNC_CASE(MutexLock(&stale), 0, true);
  SYNC_CASE(MutexUnlock(&stale), 0, true);
  const slot_t stale_copy = stale;
  SYNC_CASE(MutexDestroy(&stale), 0, true);
  stale = stale_copy;
  SYNC_CASE(MutexLock(&mutex), 0, true);
  SYNC_CASE(MutexUnlock(&mutex), 0, true);
  SYNC_CASE(RwRead(&rwlock), 0, true);
  SYNC_CASE(RwUnlock(&rwlock), 0, true);
  SYNC_CASE(CreateSema(&sema, "s", 0, 0, 8, nullptr), 0, true);
  SYNC_CASE(CreateFlag(&flag, "f", MULTIPLE, 0b0110, nullptr), 0, true);
  SYNC_CASE(CreateFlag(&gone, "g", MULTIPLE, 0, nullptr), 0, true);
  SYNC_CASE(DeleteFlag(gone), 0, true);
  if (wrong != 0) return wrong;

  AllowOnlyOutputAndExit();
  for (int i = 0; i < 3; ++i) {
    SYNC_CASE(MutexLock(&mutex), 0, true);
    SYNC_CASE(MutexUnlock(&mutex), 0, true);
  }
  SYNC_CASE(MutexTrylock(&mutex), 0, true);
  SYNC_CASE(MutexTrylock(&mutex), KERNEL_EBUSY, true);  // error-checking: the owner again
  SYNC_CASE(MutexUnlock(&mutex), 0, true);
  SYNC_CASE(MutexLock(&stale), KERNEL_EINVAL, true);
  SYNC_CASE(RwRead(&rwlock), 0, true);
  SYNC_CASE(RwTryRead(&rwlock), 0, true);
  SYNC_CASE(RwUnlock(&rwlock), 0, true);
  SYNC_CASE(RwUnlock(&rwlock), 0, true);
  SYNC_CASE(RwWrite(&rwlock), 0, true);
  SYNC_CASE(RwUnlock(&rwlock), 0, true);
  SYNC_CASE(SignalSema(sema, 2), 0, true);
  SYNC_CASE(PollSema(sema, 1), 0, true);
  SYNC_CASE(WaitSema(sema, 1, nullptr), 0, true);
  SYNC_CASE(PollSema(sema, 1), KERNEL_EBUSY, true);
  SYNC_CASE(WaitSema(sema, 1, &no_time), KERNEL_ETIMEDOUT, no_time == 0);
  // The condition already holds: {0110} AND 0010, clearing the bits.
  SYNC_CASE(WaitFlag(flag, 0b0010, AND | CLEAR_BITS, &seen, nullptr), 0, seen == 0b0110);
  SYNC_CASE(PollFlag(flag, 0b0010, OR, &seen), KERNEL_EBUSY, seen == 0b0100);
  // It does not: a wait with no time left answers at once.
  no_time = 0;
  SYNC_CASE(WaitFlag(flag, 0b0011, AND, &seen, &no_time), KERNEL_ETIMEDOUT, seen == 0b0100);
  SYNC_CASE(SetFlag(flag, 0b0011), 0, true);
  SYNC_CASE(WaitFlag(flag, 0b1001, OR | CLEAR_ALL, &seen, &time_left), 0,
            seen == 0b0111 && time_left <= 1000000);
  SYNC_CASE(PollFlag(flag, ~uint64_t{0}, OR, &seen), KERNEL_EBUSY, seen == 0);
  SYNC_CASE(SetFlag(flag, 1), 0, true);
  SYNC_CASE(WaitFlag(flag, 1, AND | CLEAR_BITS, &seen, nullptr), 0, seen == 1);
  SYNC_CASE(WaitFlag(gone, 1, AND, &seen, nullptr), KERNEL_ESRCH, true);
  SYNC_CASE(SetFlag(gone, 1), KERNEL_ESRCH, true);
  return wrong;
}

TEST(SyncSystemCalls, UncontendedCallsAndReadyWaitsMakeNone) {
  EXPECT_EXIT(_exit(UncontendedCalls() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sync_syscall_test
