// The runner exports the graphics driver's tests need beside the command
// processor's test runtime: clocks, the guest errno, thread attach and the
// guest structure read and write, the guest-call mark.
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>

#include "interface/runtime_api.h"

namespace {
// Each thread has its own value, so the pointer runtime_errno hands out is good only for the
// thread that asked for it.
thread_local int32_t guest_errno = 0;
thread_local runtime_guest_call guest_call{};
// Set once during static initialization and read by Elapsed as the zero point. A steady clock
// cannot step back, so the unsigned difference stays non-negative.
const auto process_start = std::chrono::steady_clock::now();
uint64_t Elapsed() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - process_start)
                                   .count());
}
}  // namespace

extern "C" {
// The division drops the remainder: 1999 ns reads as 1 us.
uint64_t runtime_process_time_us(void) { return Elapsed() / 1000; }
uint64_t runtime_process_time_counter(void) { return Elapsed(); }
int runtime_guest_errno(int host_errno) { return host_errno; }
int runtime_thread_attach_host(const char *) { return 0; }
int32_t *runtime_errno(void) { return &guest_errno; }
// Hands back the mark it replaces, so a nested caller can restore the outer one with a second
// swap.
runtime_guest_call runtime_guest_call_swap(runtime_guest_call next) {
  const runtime_guest_call outer = guest_call;
  guest_call = next;
  return outer;
}
// Copies from this same process through the kernel, so an unmapped address gives a failed or short
// count, and thus false, where a plain load would raise a signal. After false, part of the
// destination may already be filled.
bool runtime_guest_read(uint64_t address, void *destination, uint64_t length) {
  const iovec here{destination, length};
  const iovec there{reinterpret_cast<void *>(address), length};
  return process_vm_readv(getpid(), &here, 1, &there, 1, 0) == static_cast<ssize_t>(length);
}
// As with the read, false can follow a partial transfer, so the guest range may be half written.
bool runtime_guest_write(uint64_t address, const void *source, uint64_t length) {
  const iovec here{const_cast<void *>(source), length};
  const iovec there{reinterpret_cast<void *>(address), length};
  return process_vm_writev(getpid(), &here, 1, &there, 1, 0) == static_cast<ssize_t>(length);
}
}
