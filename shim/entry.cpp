#include "shim/entry.h"

#include "runner/runtime_api.h"

TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void) { return runtime_process_time_us(); }
