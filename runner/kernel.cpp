// Kernel family: process facts, exits the guest asks for, guest signal
// bookkeeping (host signals are never touched), sysctl, resource usage, the
// translation of host errno numbers into the console's, and the name table
// that binds all of them (with the time, key and once functions).
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/kernel.h"
#include "runner/thread.h"
#include "runner/lifecycle.h"
#include "interface/runtime_api.h"

namespace {

// The console's sigset_t: 128 bits.
struct guest_sigset {
  uint32_t bits[4];
};

using guest_handler = void (*)(int);

// Indexed directly by signal number, so slot 0 stays unused. One table serves all threads without
// a lock, and an empty slot is null, which is what the first guest_signal call for a number
// returns.
guest_handler signal_handlers[128];
// Each thread starts with an empty mask of its own; a new thread does not inherit its creator's.
thread_local guest_sigset blocked_mask;

// Ends with a null entry as C programs expect; get_argc must stay equal to the number of strings
// before it.
const char *guest_argv[] = {"eboot.bin", nullptr};

// Runs ahead of each exit path in this unit. The flush covers all open output streams, which
// matters most for hard_exit, since _exit discards whatever stdio still buffers.
void report_and_flush() {
  runtime_report();
  fflush(nullptr);
}

int get_pagesize(void) { return 16384; }
int get_pid(void) { return 1000; }
int get_argc(void) { return 1; }
const char **get_argv(void) { return guest_argv; }

int yield(void) {
  sched_yield();
  return 0;
}

// Ends through _exit, so atexit handlers and static destructors do not run, unlike the exit(23)
// paths below.
[[noreturn]] void hard_exit(int status) {
  printf("Runtime: guest requested _exit(%d)\n", status);
  report_and_flush();
  _exit(status);
}

[[noreturn]] void raise_exception(uint32_t code, uint64_t argument) {
  fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
          static_cast<unsigned long long>(argument));
  report_and_flush();
  runtime_gpu_shutdown();
  exit(23);
}

int32_t print_backtrace(void) {
  fprintf(stderr, "Runtime: guest requested a backtrace (not available)\n");
  return 0;
}

// Stands in for calls that would resume the guest in another context. Returning would continue
// after the call with the wrong state, so the process ends here.
[[noreturn]] void unwind_resume(void) {
  fprintf(
      stderr,
      "STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not supported\n");
  report_and_flush();
  runtime_gpu_shutdown();
  exit(23);
}

int32_t stop_unload_module(int32_t module) {
  printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", module);
  return KERNEL_ESRCH;
}

// Flags are checked before the pointer: flags 3 with a null out gives EINVAL, flags 0 with a null
// out gives EFAULT. With valid arguments the answer is ESRCH and out is left unwritten.
int32_t module_info_from_addr(uint64_t, uint32_t flags, void *out) {
  if (flags > 2) return KERNEL_EINVAL;
  return out != nullptr ? KERNEL_ESRCH : KERNEL_EFAULT;
}

// These stubs declare no parameters although guests may pass some; under the System V convention
// the caller cleans up its own arguments, so ignoring them does no harm.
int32_t kernel_mlock(void) { return 0; }
int elf_phdr_match_addr(void) { return 0; }
int is_signal_return(void) { return 0; }
void pthread_cxa_finalize(void) {}

// Follows the signal() contract: the previous handler on success, or -1 cast to a handler with the
// guest errno set on failure.
guest_handler guest_signal(int signal, guest_handler handler) {
  if (signal < 1 || signal > 127) {
    *runtime_errno() = GUEST_EINVAL;
    return reinterpret_cast<guest_handler>(-1L);
  }
  const guest_handler previous = signal_handlers[signal];
  signal_handlers[signal] = handler;
  printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", signal);
  return previous;
}

int guest_sigprocmask(int how, const guest_sigset *set, guest_sigset *old) {
  guest_sigset change{};
  // The new set is copied in before old is written, so a guest may pass the same address for both.
  if (set != nullptr && !guest_read(&change, set)) return posix_fail(GUEST_EFAULT);
  // A fault here returns before the mask changes.
  if (old != nullptr && !guest_write(old, blocked_mask)) return posix_fail(GUEST_EFAULT);
  // A null set only queries the mask, so how is not checked in that case.
  if (set == nullptr) return 0;
  for (int i = 0; i < 4; ++i) {
    // The console's numbering is 1 block, 2 unblock, 3 replace, one above Linux's. With mask word
    // 0x6 and change word 0x2, how 2 leaves 0x4.
    switch (how) {
      case 1:
        blocked_mask.bits[i] |= change.bits[i];
        break;
      case 2:
        blocked_mask.bits[i] &= ~change.bits[i];
        break;
      case 3:
        blocked_mask.bits[i] = change.bits[i];
        break;
      default:
        // Reached in the first pass, before any word has changed, so a bad how leaves the mask
        // intact, though old has already been filled in.
        return posix_fail(GUEST_EINVAL);
    }
  }
  return 0;
}

int fill_set(guest_sigset *set, uint8_t byte) {
  if (set == nullptr) return posix_fail(GUEST_EINVAL);
  guest_sigset value;
  memset(&value, byte, sizeof value);
  return guest_write(set, value) ? 0 : posix_fail(GUEST_EFAULT);
}

int guest_sigfillset(guest_sigset *set) { return fill_set(set, 0xFF); }

int guest_sigemptyset(guest_sigset *set) { return fill_set(set, 0); }

// The console's struct rusage is 144 bytes; the two times lead it.
int guest_getrusage(int who, void *out) {
  if ((who != 0 && who != 1) || out == nullptr) return posix_fail(GUEST_EINVAL);
  // Zeroed first because the result of getrusage is not checked: a failure would report zero times
  // instead of stack contents.
  rusage usage{};
  getrusage(who == 0 ? RUSAGE_SELF : RUSAGE_THREAD, &usage);
  guest_timeval times[2] = {{usage.ru_utime.tv_sec, usage.ru_utime.tv_usec},
                            {usage.ru_stime.tv_sec, usage.ru_stime.tv_usec}};
  // The two times take the first 32 bytes; the remaining 112 reach the guest as zeros.
  uint8_t record[144] = {};
  memcpy(record, times, sizeof(times));
  return guest_copy_out(out, record, sizeof record) ? 0 : posix_fail(GUEST_EFAULT);
}

// Random bytes in pieces of a local buffer, each copied out to the guest.
int sysctl_random(void *buffer, size_t *size) {
  size_t wanted = 0;
  if (buffer == nullptr || size == nullptr) return posix_fail(GUEST_EINVAL);
  if (!guest_read(&wanted, size)) return posix_fail(GUEST_EFAULT);
  uint8_t piece[256];
  size_t filled = 0;
  // A request for 600 bytes runs as pieces of 256, 256 and 88. A size of zero skips the loop and
  // succeeds.
  while (filled < wanted) {
    const size_t length = wanted - filled < sizeof piece ? wanted - filled : sizeof piece;
    const ssize_t got = getrandom(piece, length, 0);
    if (got < 0) {
      // Nothing was added to filled, so the retry asks for the same piece again.
      if (errno == EINTR) continue;
      // posix_fail stores a console number, so the host's errno has to be translated first.
      return posix_fail(runtime_guest_errno(errno));
    }
    if (!guest_copy_out(static_cast<char *>(buffer) + filled, piece, static_cast<size_t>(got)))
      return posix_fail(GUEST_EFAULT);
    filled += static_cast<size_t>(got);
  }
  return 0;
}

// Answers a 4-byte value. A null buffer is a size query: the value is skipped and only the size 4
// is written. If room is under 4 the call fails with ENOMEM and leaves the guest's size unchanged.
int sysctl_u32(uint32_t value, void *buffer, size_t *size) {
  size_t room = 0;
  if (size == nullptr) return posix_fail(GUEST_EINVAL);
  if (!guest_read(&room, size)) return posix_fail(GUEST_EFAULT);
  if (buffer != nullptr) {
    if (room < 4) return posix_fail(GUEST_ENOMEM);
    if (!guest_write(buffer, value)) return posix_fail(GUEST_EFAULT);
  }
  return guest_write(size, size_t{4}) ? 0 : posix_fail(GUEST_EFAULT);
}

int guest_sysctl(const int32_t *name, uint32_t length, void *buffer, size_t *size,
                 const void *new_value, size_t) {
  int32_t mib[8] = {};
  // Setting values is refused, and at least two elements are needed because the matches below read
  // mib[0] and mib[1].
  if (new_value != nullptr || length < 2 || name == nullptr) return posix_fail(GUEST_EINVAL);
  // Bounds both the copy into mib and the printout; elements past the eighth are ignored.
  const uint32_t shown = length < 8 ? length : 8;
  if (!guest_copy_in(mib, name, shown * sizeof mib[0])) return posix_fail(GUEST_EFAULT);
  if (mib[0] == 1 && mib[1] == 37) return sysctl_random(buffer, size);
  // Must agree with get_pagesize, which reports the same 16384.
  if (mib[0] == 6 && mib[1] == 7) return sysctl_u32(16384, buffer, size);
  if (mib[0] == 6 && mib[1] == 3) return sysctl_u32(7, buffer, size);
  fprintf(stderr, "STOP: unsupported sysctl mib");
  for (uint32_t i = 0; i < shown; ++i) fprintf(stderr, " %d", mib[i]);
  fprintf(stderr, "\n");
  runtime_exit(21);
}

// Binds guest import names to host functions. Many services appear twice, once returning console
// codes and once in the POSIX flavour with errno and -1, so a row must point at the matching
// variant. Functions whose result is the same in both, such as key_get, are listed under both
// names.
const runtime_function kernel_functions[] = {
    {"sceKernelClockGettime", runtime_host(kernel_clock_gettime)},
    {"clock_gettime", runtime_host(posix_clock_gettime)},
    {"clock_getres", runtime_host(posix_clock_getres)},
    {"sceKernelGetProcessTime", runtime_host(process_time)},
    {"sceKernelGetProcessTimeCounter", runtime_host(process_time_counter)},
    {"sceKernelGetProcessTimeCounterFrequency", runtime_host(process_time_frequency)},
    {"sceKernelReadTsc", runtime_host(read_tsc)},
    {"sceKernelGetTscFrequency", runtime_host(tsc_frequency)},
    {"sceKernelUsleep", runtime_host(kernel_usleep)},
    {"usleep", runtime_host(posix_usleep)},
    {"sleep", runtime_host(posix_sleep)},
    {"sceKernelNanosleep", runtime_host(kernel_nanosleep)},
    {"nanosleep", runtime_host(posix_nanosleep)},
    {"sceKernelGettimezone", runtime_host(kernel_gettimezone)},
    {"gettimeofday", runtime_host(posix_gettimeofday)},
    {"sceKernelGettimeofday", runtime_host(kernel_gettimeofday)},
    {"time", runtime_host(posix_time)},
    {"getpagesize", runtime_host(get_pagesize)},
    {"getpid", runtime_host(get_pid)},
    {"getargc", runtime_host(get_argc)},
    {"getargv", runtime_host(get_argv)},
    {"sched_yield", runtime_host(yield)},
    {"_exit", runtime_host(hard_exit)},
    {"sceKernelDebugRaiseException", runtime_host(raise_exception)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", runtime_host(raise_exception)},
    {"sceKernelPrintBacktraceWithModuleInfo", runtime_host(print_backtrace)},
    {"sigreturn", runtime_host(unwind_resume)},
    {"__Ux86_64_setcontext", runtime_host(unwind_resume)},
    {"sceKernelStopUnloadModule", runtime_host(stop_unload_module)},
    {"sceKernelGetModuleInfoFromAddr", runtime_host(module_info_from_addr)},
    {"sceKernelMlock", runtime_host(kernel_mlock)},
    {"__elf_phdr_match_addr", runtime_host(elf_phdr_match_addr)},
    {"_is_signal_return", runtime_host(is_signal_return)},
    {"__pthread_cxa_finalize", runtime_host(pthread_cxa_finalize)},
    {"signal", runtime_host(guest_signal)},
    {"sigprocmask", runtime_host(guest_sigprocmask)},
    {"_sigprocmask", runtime_host(guest_sigprocmask)},
    {"sigfillset", runtime_host(guest_sigfillset)},
    {"sigemptyset", runtime_host(guest_sigemptyset)},
    {"getrusage", runtime_host(guest_getrusage)},
    {"sysctl", runtime_host(guest_sysctl)},
    {"scePthreadOnce", runtime_host(thread_once)},
    {"pthread_once", runtime_host(posix_once)},
    {"scePthreadKeyCreate", runtime_host(key_create)},
    {"scePthreadKeyDelete", runtime_host(key_delete)},
    {"scePthreadSetspecific", runtime_host(key_set)},
    {"scePthreadGetspecific", runtime_host(key_get)},
    {"pthread_key_create", runtime_host(posix_key_create)},
    {"pthread_key_delete", runtime_host(posix_key_delete)},
    {"pthread_setspecific", runtime_host(posix_key_set)},
    {"pthread_getspecific", runtime_host(key_get)},
};
// Catches a row lost or added by accident; change the number together with the table.
static_assert(sizeof(kernel_functions) / sizeof(kernel_functions[0]) == 51);

}  // namespace

size_t kernel_table_size(void) { return sizeof(kernel_functions) / sizeof(kernel_functions[0]); }
const runtime_function *kernel_table(void) { return kernel_functions; }

extern "C" {

// Takes a positive Linux errno and gives the BSD number. Zero passes through as zero; a negative
// value, such as a raw -errno, becomes EIO.
int runtime_guest_errno(int host_errno) {
  if (host_errno < 0 || host_errno >= 126) return GUEST_EIO;
  // Up to 34 the two systems mostly share their numbers, so only the exceptions are listed.
  if (host_errno <= 34) {
    switch (host_errno) {
      case 11:
        // EAGAIN and EDEADLK trade places: Linux 11 becomes 35 here and Linux 35 becomes 11 below.
        // Passed through unchanged, a "try again" would look like a deadlock to the guest.
        return 35;
      case 15:
      case 26:
      case 33:
        return GUEST_EIO;
      default:
        return host_errno;
    }
  }
  // Above 34 the numbering diverges, so a number needs its own case: ETIMEDOUT 110 becomes 60,
  // while an unlisted one such as 111 falls back to EIO.
  switch (host_errno) {
    case 35:
      return 11;
    case 36:
      return 63;
    case 38:
      return 78;
    case 39:
      return 66;
    case 40:
      return 62;
    case 75:
      return 84;
    case 110:
      return 60;
    case 125:
      return 85;
    default:
      return GUEST_EIO;
  }
}

void *runtime_kernel_resolve(const char *name) {
  return runtime_lookup(kernel_functions, kernel_table_size(), name);
}

// The kernel family keeps no counters of its own.
void runtime_kernel_report(void) {}

}  // extern "C"
