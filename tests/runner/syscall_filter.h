// A seccomp filter for death-test children that must show a path makes no
// system call of some kind: from the filter on, the kernel ends the process
// (SIGSYS) at the first call that the filter refuses. A process that cannot
// install it exits with 2.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

enum class syscall_filter { forbid, allow_only };

// Forbids the listed calls, or every call but the listed ones.
inline void InstallSyscallFilter(syscall_filter kind, std::initializer_list<long> calls) {
  const uint32_t listed =
      kind == syscall_filter::forbid ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW;
  const uint32_t others =
      kind == syscall_filter::forbid ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each listed call jumps to the last instruction; a call that matches
  // none falls through to the one before it.
  const size_t count = calls.size();
  size_t at = 0;
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call),
                               static_cast<uint8_t>(count - at), 0));
    ++at;
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, others));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, listed));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    _exit(2);
}
