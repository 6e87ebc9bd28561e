// The guest's surface and depth formats with the host format of each and the
// features the renderer needs of it. The device layer queries and reports
// these at start-up; pipelines and caches translate through them.
#pragma once

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

struct SurfaceFormatEntry {
    u32 data_format;   // AmdGpu::DataFormat
    u32 number_format; // AmdGpu::NumberFormat
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatEntry {
    u32 z_format;
    u32 stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

// The 80 surface formats, in table order.
std::span<const SurfaceFormatEntry> SurfaceFormats();
// The 6 depth formats, in table order.
std::span<const DepthFormatEntry> DepthFormats();

} // namespace Vulkan::LiverpoolToVK
