#include "shim/entry.h"

#include "runner/runtime_api.h"

TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void) { return runtime_process_time_us(); }

// Start-up entry points. The graphics side is not brought up yet: the
// library registers nothing, hosts no symbol and leaves every guest write to
// the runner.
TOVIGPU_EXPORT void tovigpu_register_kernel(void) {}

TOVIGPU_EXPORT int tovigpu_init(const GpuInitParams *) { return 0; }

TOVIGPU_EXPORT uint32_t tovigpu_symbol_count(void) { return 0; }

TOVIGPU_EXPORT void *tovigpu_resolve(const char *) { return nullptr; }

namespace {
thread_local bool is_game_main_thread = false;
}

TOVIGPU_EXPORT bool *tovigpu_mark_game_main_thread(void) {
  is_game_main_thread = true;
  return &is_game_main_thread;
}

TOVIGPU_EXPORT int tovigpu_cpu_write(void *, const void *, int, uint64_t) { return 0; }
