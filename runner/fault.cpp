// Fault handler, thread dumps, watchdog and restart. Everything reached from
// a handler writes through signal_text (raw writes into a stack buffer): a
// fault may hit while the faulting thread, or another one, holds the
// allocator's or stdio's lock, so the handlers never format with stdio and
// never allocate.
#include "runner/fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "runner/gpu_entry.h"
#include "runner/guest_copy.h"
#include "runner/isa.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"
#include "runner/signal_text.h"

// The library's diagnostics, bound weakly like its other entry points.
extern "C" void tovigpu_dump_guest_writes(void *context);
extern "C" void tovigpu_dump_gpu_state(void);
#pragma weak tovigpu_handle_fault
#pragma weak tovigpu_dump_guest_writes
#pragma weak tovigpu_dump_gpu_state

thread_local jmp_buf *runtime_fault_recover;
thread_local runtime_guest_call runtime_guest_call_now;

extern "C" runtime_guest_call runtime_guest_call_swap(runtime_guest_call next) {
  const runtime_guest_call outer = runtime_guest_call_now;
  runtime_guest_call_now = next;
  return outer;
}

namespace {

constexpr uint64_t guest_code_window = 0x10000000;
constexpr int dump_max_lines = 24;
// How long the watchdog's dumps may take before the process ends without them.
constexpr unsigned watchdog_backstop_seconds = 20;
constexpr int backtrace_frames = 32;

// Signal-context register of each register number of the rewrite records.
constexpr int context_register[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                      REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                      REG_R12, REG_R13, REG_R14, REG_R15};

// TOVI_WATCHDOG_PEEK, copied at installation.
char watchdog_peek[512];

uint64_t current_tid(void) { return static_cast<uint64_t>(syscall(SYS_gettid)); }

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// Reads memory of this process without faulting on a bad address.
bool read_own(uint64_t address, void *out, size_t length) {
  iovec local{out, length};
  iovec remote{reinterpret_cast<void *>(address), length};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<long>(length);
}

// "%s+0x%lx (%s)" of an address the dynamic loader knows; false otherwise.
bool append_host_location(signal_text &t, uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_fname == nullptr)
    return false;
  t.text(info.dli_fname).text("+0x").hex(address - reinterpret_cast<uint64_t>(info.dli_fbase));
  t.text(" (").text(info.dli_sname != nullptr ? info.dli_sname : "?").text(")");
  return true;
}

[[noreturn]] void crash_report(int sig, const siginfo_t *info, ucontext_t *context) {
  const uint64_t ip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t base = reinterpret_cast<uint64_t>(image);
  signal_text t;
  int64_t site = isa_loaded_table != nullptr ? isa_rewrite_site_of_stub(isa_loaded_table, ip) : -1;
  uint64_t guest_offset = ip - base;
  // A guest access that faults inside the emulator is the guest's fault at
  // the site being emulated.
  const isa_site *emulating = isa_emulating_site;
  if (site < 0 && emulating != nullptr && isa_loaded_table != nullptr &&
      emulating >= isa_loaded_table->sites &&
      emulating < isa_loaded_table->sites + isa_loaded_table->count) {
    site = emulating - isa_loaded_table->sites;
    guest_offset = emulating->offset;
  }
  const runtime_guest_call call = runtime_guest_call_now;
  const bool in_guest_code = image != nullptr && ip >= base && ip - base < guest_code_window;
  // A non-canonical callback address faults on the library's call itself.
  const bool canonical = call.site < 0x0000800000000000ull || call.site >= 0xffff800000000000ull;
  if (site < 0 && call.name != nullptr && call.callback && (ip == call.site || !canonical) &&
      !in_guest_code) {
    // A library called a callback of the game's that is no code (a bad
    // address, or data): the game's fault.
    t.text("Guest fault (signal ").decimal(sig).text(") in the game's ").text(call.name);
    t.text(" at ").pointer(call.site).text(", address ").pointer(address).text("\n");
  } else if (site < 0 && call.name != nullptr && !call.callback) {
    t.text("Guest fault (signal ").decimal(sig).text(") in ").text(call.name);
    t.text(" called at guest offset 0x").hex(call.site - base);
    t.text(", address ").pointer(address).text("\n");
  } else if (site >= 0 || in_guest_code) {
    t.text("Guest fault (signal ").decimal(sig).text(") at guest offset 0x").hex(guest_offset);
    t.text(", address ").pointer(address);
    if (site >= 0) {
      const isa_site &s = isa_loaded_table->sites[site];
      t.text(" While emulating site 0x").hex(s.offset).text(" (").text(isa_kind_name(s.kind));
      t.text(")");
    }
    t.text("\n");
  } else {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(ip), &where) != 0 && where.dli_fname != nullptr) {
      t.text("Host fault (signal ").decimal(sig).text(") in ");
      append_host_location(t, ip);
    } else {
      t.text("Fault (signal ").decimal(sig).text(") at RIP ").pointer(ip);
    }
    t.text(", address ").pointer(address).text("\n");
  }
  t.write_to(2);

  if (gpu_enabled && tovigpu_dump_guest_writes != nullptr) tovigpu_dump_guest_writes(context);

  void *frames[backtrace_frames];
  const int count = backtrace(frames, backtrace_frames);
  for (int i = 2; i < count; ++i) {
    const uint64_t frame = reinterpret_cast<uint64_t>(frames[i]);
    t.text("  #").decimal(i).text(" ");
    if (!append_host_location(t, frame)) t.pointer(frame);
    t.text("\n");
    t.write_to(2);
  }
  if (isa_loaded_table != nullptr) isa_rewrite_report_fd(isa_loaded_table, 2);
  _exit(128 + sig);
}

void fault(int sig, siginfo_t *info, void *raw_context) {
  ucontext_t *context = static_cast<ucontext_t *>(raw_context);
  greg_t *g = context->uc_mcontext.gregs;
  if (sig == SIGTRAP) {
    if (isa_loaded_table != nullptr) {
      uint64_t registers[17];
      registers[0] = static_cast<uint64_t>(g[REG_EFL]);
      for (int n = 0; n < 16; ++n) registers[1 + n] = static_cast<uint64_t>(g[context_register[n]]);
      uint64_t resume = 0;
      if (isa_rewrite_trap(isa_loaded_table, static_cast<uint64_t>(g[REG_RIP]) - 1, registers,
                           &resume)) {
        for (int n = 0; n < 16; ++n) g[context_register[n]] = static_cast<greg_t>(registers[1 + n]);
        g[REG_RIP] = static_cast<greg_t>(resume);
        g[REG_EFL] = static_cast<greg_t>(registers[0]);
        return;
      }
    }
  } else if ((sig == SIGSEGV || sig == SIGBUS) && gpu_enabled && tovigpu_handle_fault != nullptr) {
    // A guest read past the end of a file-backed mapping raises SIGBUS; the
    // library's handlers take only faults they own, whatever the signal.
    if (tovigpu_handle_fault(raw_context, reinterpret_cast<uint64_t>(info->si_addr)) != 0) return;
  }
  // A guest-copy access that the library did not serve fails its copy.
  if ((sig == SIGSEGV || sig == SIGBUS) && guest_copy_resume(raw_context)) return;
  if ((sig == SIGSEGV || sig == SIGBUS) && runtime_fault_recover != nullptr) {
    jmp_buf *resume = runtime_fault_recover;
    runtime_fault_recover = nullptr;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    longjmp(*resume, 1);
  }
  crash_report(sig, info, context);
}

void thread_dump(int, siginfo_t *, void *context) {
  dump_frames(static_cast<const ucontext_t *>(context));
}

// Sends SIGUSR2 to every other thread of the process, 20 ms apart.
void dump_other_threads(void) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const uint64_t self = current_tid();
  alignas(8) char entries[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      uint64_t tid = 0;
      const char *end = signal_parse_number(entry->d_name, &tid);
      if (end == nullptr || *end != '\0' || entry->d_name[0] == '0' || tid == self) continue;
      syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), SIGUSR2);
      sleep_ms(20);
    }
  }
  close(fd);
}

// "peek image+0x%llx = 0x%016llx" for each number of TOVI_WATCHDOG_PEEK.
void watchdog_peeks(void) {
  const char *at = watchdog_peek;
  while (*at != '\0') {
    uint64_t offset = 0;
    const char *end = signal_parse_number(at, &offset);
    if (end == nullptr || (*end != ',' && *end != '\0')) return;
    uint64_t value = 0;
    if (image != nullptr && image_size_for_watchdog >= 8 && offset <= image_size_for_watchdog - 8 &&
        read_own(reinterpret_cast<uint64_t>(image) + offset, &value, sizeof value)) {
      signal_text t;
      t.text("peek image+0x").hex(offset).text(" = 0x").hex16(value).text("\n");
      t.write_to(1);
    }
    at = *end == ',' ? end + 1 : end;
  }
}

void watchdog(int, siginfo_t *, void *context) {
  // The dumps below wait on other threads and read the GPU's state; should
  // one of them block, a second alarm ends the process with SIGALRM's
  // default action, which gives the same exit status as the _exit below.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGALRM, &plain, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(watchdog_backstop_seconds);
  signal_text t;
  t.text("STOP: watchdog timeout; thread stacks:\n").write_to(2);
  dump_frames(static_cast<const ucontext_t *>(context));
  dump_other_threads();
  sleep_ms(100);
  if (gpu_enabled && tovigpu_dump_gpu_state != nullptr) tovigpu_dump_gpu_state();
  watchdog_peeks();
  _exit(128 + SIGALRM);
}

void install(int sig, void (*handler)(int, siginfo_t *, void *), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

void dump_frames(const ucontext_t *context) {
  const greg_t *g = context->uc_mcontext.gregs;
  const uint64_t tid = current_tid();
  signal_text t;
  t.text("  tid=").hex16(tid).text(" rdi=").hex16(static_cast<uint64_t>(g[REG_RDI])).text("\n");
  t.write_to(2);
  uint64_t address = static_cast<uint64_t>(g[REG_RIP]);
  uint64_t frame = static_cast<uint64_t>(g[REG_RBP]);
  for (int line = 1; line < dump_max_lines; ++line) {
    t.text("  tid=").hex16(tid).text(" rip=").hex16(address);
    t.text(" image-relative=").hex16(address - reinterpret_cast<uint64_t>(image));
    t.text(" host-relative=").hex16(address - exe_base).text("\n");
    t.write_to(2);
    uint64_t next[2];
    if (!read_own(frame, next, sizeof next) || next[0] <= frame) break;
    frame = next[0];
    address = next[1];
  }
}

void runtime_signals_install(unsigned long timeout_seconds) {
  // The first backtrace loads the unwinder (and allocates): do it now, not
  // in a handler.
  void *warm[1];
  backtrace(warm, 1);
  const char *peek = getenv("TOVI_WATCHDOG_PEEK");
  if (peek != nullptr) snprintf(watchdog_peek, sizeof watchdog_peek, "%s", peek);

  for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGTRAP}) install(sig, fault, 0);
  guest_copy_guard();
  install(SIGUSR2, thread_dump, SA_RESTART);
  install(SIGALRM, watchdog, 0);
  if (timeout_seconds > 0)
    alarm(timeout_seconds > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned>(timeout_seconds));
}

void runtime_restart(void) {
  fflush(nullptr);
  const char *command = getenv("TOVI_RESTART_COMMAND");
  syscall(SYS_close_range, 3u, ~0u, 0u);
  if (command != nullptr && command[0] != '\0') {
    printf("Runtime: restarting through TOVI_RESTART_COMMAND\n");
    fflush(stdout);
    execl("/bin/sh", "/bin/sh", "-c", command, static_cast<char *>(nullptr));
  } else {
    printf("Runtime: restarting through run.sh\n");
    fflush(stdout);
    execlp("bash", "bash", "run.sh", static_cast<char *>(nullptr));
  }
  perror("runtime_restart: exec");
  runtime_exit(1);
}
