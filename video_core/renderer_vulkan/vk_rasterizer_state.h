// What the scheduler shares with the rasterizer: the record of the graphics
// pipeline bound last (reset whenever a new command buffer begins, consulted
// by draw packets with ORVANE_SKIP_REBIND) and the render-scaling counters.
#pragma once

#include <atomic>

#include "common/switches.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

extern u32 g_par_rec_lanes;

struct GraphicsBindTracker {
    static inline const void* last_pipeline = nullptr;
    static inline VkCommandBuffer last_cmdbuf = VK_NULL_HANDLE;
    static inline u64 skipped = 0;

    // ORVANE_SKIP_REBIND begins with '1' and fewer than two recording lanes
    // exist (read once).
    static bool Enabled() {
        static const bool on =
            Common::Switch::Flag(Common::Switch::Env("ORVANE_SKIP_REBIND")) && g_par_rec_lanes < 2;
        return on;
    }
    // False when both equal the last bind (counted as skipped); otherwise
    // records them as the last bind.
    static bool NeedBind(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline) {
        const void* handle = static_cast<const void*>(static_cast<VkPipeline>(pipeline));
        if (last_pipeline == handle && last_cmdbuf == static_cast<VkCommandBuffer>(cmdbuf)) {
            ++skipped;
            return false;
        }
        last_pipeline = handle;
        last_cmdbuf = cmdbuf;
        return true;
    }
};

} // namespace Vulkan

namespace VideoCore::WaterScale {
// Render-scaling counters; index 7 counts clamped scaled viewports.
inline std::atomic<u64> g_counters[16]{};
} // namespace VideoCore::WaterScale
