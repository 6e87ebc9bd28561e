// The process's fault signals: the fault handler (rewrite breakpoints, the
// graphics library's guest faults, resume points, else the crash report),
// thread dumps on SIGUSR2, the watchdog on SIGALRM, and the restart.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "interface/runtime_api.h"

struct ucontext_t;

extern "C" {
// Armed resume point of the calling thread: a SIGSEGV or SIGBUS clears it and
// longjmps there with the value 1. Null when not armed.
extern thread_local jmp_buf *runtime_fault_recover;
}
// The game's C library call or callback the calling thread is in (the
// runner serves memcpy, strlen, the static-initialisation guards... for it;
// the libraries call the game's callbacks): see runtime_guest_call.
extern thread_local runtime_guest_call runtime_guest_call_now;

// runtime_restart is declared with the other exports in
// interface/runtime_api.h.

// Installs the handlers (faults, SIGUSR2 thread dump, SIGALRM watchdog) and
// arms the alarm with the timeout (0: no watchdog). Reads
// TOVI_WATCHDOG_PEEK once.
void runtime_signals_install(unsigned long timeout_seconds);

// Writes the dump lines of the thread whose signal context this is (raw
// writes on standard error only).
void dump_frames(const ucontext_t *context);
