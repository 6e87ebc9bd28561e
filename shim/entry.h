// Entry points of libtovigpu: plain C names beginning with `tovigpu_`,
// the only symbols the library exports.
#pragma once

#include <cstdint>

#define TOVIGPU_EXPORT extern "C" __attribute__((visibility("default")))

// The runner's process time as the library sees it through its binding to
// the runner's `runtime_` exports; used by diagnostics and the load test.
TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void);
