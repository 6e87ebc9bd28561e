#pragma once

#include <atomic>

#include "common/types.h"

namespace VideoCore {
// GPU page-table address bits the buffer cache and the shaders' page clamps
// use unless ORVANE_PT_BITS overrides them: 40 until the Vulkan instance
// sets it once from the device-local memory (37 or 40).
extern std::atomic<u32> g_pt_auto_bits;
} // namespace VideoCore
