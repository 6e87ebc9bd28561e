#include "interface/tovigpu_api.h"

#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "interface/runtime_api.h"

TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void) { return runtime_process_time_us(); }

// Start-up entry points. The graphics side is not brought up yet: the
// library registers no library of its own yet and leaves every guest write to
// the runner; symbol lookups and faults go to the core registries.
TOVIGPU_EXPORT void tovigpu_register_kernel(void) {}

TOVIGPU_EXPORT int tovigpu_init(const GpuInitParams *) { return 0; }

TOVIGPU_EXPORT uint32_t tovigpu_symbol_count(void) { return Core::Loader::SymbolsResolver::Count(); }

TOVIGPU_EXPORT void *tovigpu_resolve(const char *name) {
  return reinterpret_cast<void *>(Core::Loader::SymbolsResolver::Resolve(name));
}

TOVIGPU_EXPORT int tovigpu_handle_fault(void *context, uint64_t fault_address) {
  return Core::HandleGuestFault(context, fault_address);
}

namespace {
thread_local bool is_game_main_thread = false;
}

TOVIGPU_EXPORT bool *tovigpu_mark_game_main_thread(void) {
  is_game_main_thread = true;
  return &is_game_main_thread;
}

TOVIGPU_EXPORT int tovigpu_cpu_write(void *, const void *, int, uint64_t) { return 0; }
