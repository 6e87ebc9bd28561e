// The runner exports the graphics driver's tests need beside the command
// processor's test runtime: clocks, the guest errno and thread attach.
#include <chrono>

#include "interface/runtime_api.h"

namespace {
thread_local int32_t guest_errno = 0;
const auto process_start = std::chrono::steady_clock::now();
uint64_t Elapsed() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - process_start)
                                   .count());
}
}  // namespace

extern "C" {
uint64_t runtime_process_time_us(void) { return Elapsed() / 1000; }
uint64_t runtime_process_time_counter(void) { return Elapsed(); }
int runtime_guest_errno(int host_errno) { return host_errno; }
int runtime_thread_attach_host(const char *) { return 0; }
int32_t *runtime_errno(void) { return &guest_errno; }
}
