// The range of a storage-buffer descriptor within what the device lets one
// span (maxStorageBufferRange), for every owner that binds one: resource
// binding and the tile manager's passes. A real GPU refuses a longer range
// (lavapipe takes it), so it is cut and counted.
#pragma once

#include "common/types.h"

namespace Vulkan {

// A longer range is cut to `limit` and counted (the first cut in the
// process is logged at Warning); the shader's reads past the limit then
// read as reads past a buffer's end. VK_WHOLE_SIZE passes.
u64 ClampDescriptorRange(u64 range, u64 limit);
// The ranges cut so far in the process.
u64 ClampedDescriptorRanges();

} // namespace Vulkan
