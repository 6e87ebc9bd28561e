/*
 * Cuts over-long storage-buffer ranges to a limit and counts the cuts in one process-wide atomic.
 */
#include "video_core/renderer_vulkan/device/vk_descriptor_range.h"

#include <atomic>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

namespace {

std::atomic<u64> g_clamped_ranges{0};

} // namespace

u64 ClampDescriptorRange(u64 range, u64 limit) {
    // VK_WHOLE_SIZE is the largest u64, so without its own test it would be cut as too long.
    if (range == VK_WHOLE_SIZE || range <= limit) {
        return range;
    }
    // fetch_add returns the old value, so only one thread sees 0 and logs.
    if (g_clamped_ranges.fetch_add(1, std::memory_order_relaxed) == 0) {
        LOG_WARNING(Render_Vulkan,
                    "Buffer binding of {:#x} bytes cut to the device's {:#x}-byte storage-buffer "
                    "range (further cuts are counted silently)",
                    range, limit);
    }
    return limit;
}

u64 ClampedDescriptorRanges() {
    return g_clamped_ranges.load(std::memory_order_relaxed);
}

} // namespace Vulkan
