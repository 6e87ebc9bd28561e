// What the scheduler shares with the rasterizer: the record of the graphics
// pipeline bound last (reset whenever a new command buffer begins, consulted
// by draw packets with ORVANE_SKIP_REBIND) and the render-scaling counters.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

extern u32 g_par_rec_lanes;

struct GraphicsBindTracker {
    // The last bind: written by the thread that records draw packets (the
    // recording worker when recording is asynchronous) and set to none by
    // the recording thread when a new command buffer begins. Each field is
    // atomic, and NeedBind reads and writes the pair under `bind_mutex`, so
    // a pipeline is never matched with another bind's command buffer.
    static inline std::atomic<const void*> last_pipeline{nullptr};
    static inline std::atomic<VkCommandBuffer> last_cmdbuf{VK_NULL_HANDLE};
    static inline std::atomic<u64> binds{0};
    static inline std::atomic<u64> skipped{0};
    static inline std::mutex bind_mutex;
    // Calls between two statistics lines.
    static constexpr u64 kReportEvery = u64{1} << 20;

    // ORVANE_SKIP_REBIND begins with '1' and fewer than two recording lanes
    // exist (read once).
    static bool Enabled() {
        static const bool on =
            Common::Switch::Flag(Common::Switch::Env("ORVANE_SKIP_REBIND")) && g_par_rec_lanes < 2;
        return on;
    }
    // False when both equal the last bind (counted as skipped); otherwise
    // records them as the last bind. Every 2^20th call logs the counts.
    static bool NeedBind(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline) {
        const void* handle = static_cast<const void*>(static_cast<VkPipeline>(pipeline));
        const auto buffer = static_cast<VkCommandBuffer>(cmdbuf);
        const u64 calls = binds.fetch_add(1, std::memory_order_relaxed) + 1;
        if (calls % kReportEvery == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
            const u64 skips = skipped.load(std::memory_order_relaxed);
            LOG_INFO(Render_Vulkan, "SkipRebind: {} graphics binds, {} skipped ({:.1f}%)", calls,
                     skips, static_cast<double>(skips) * 100.0 / static_cast<double>(calls));
        }
        std::scoped_lock lock{bind_mutex};
        if (last_pipeline.load(std::memory_order_relaxed) == handle &&
            last_cmdbuf.load(std::memory_order_relaxed) == buffer) {
            skipped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        last_cmdbuf.store(buffer, std::memory_order_relaxed);
        last_pipeline.store(handle, std::memory_order_relaxed);
        return true;
    }
    // A recorded draw's graphics pipeline bound on `cmdbuf`, unless the
    // rebind skip is on and knows it is bound there already.
    static void Bind(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline) {
        if (!Enabled() || NeedBind(cmdbuf, pipeline)) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        }
    }
};

} // namespace Vulkan

namespace VideoCore::WaterScale {
// Render-scaling counters, in the order of the WaterScale line.
inline std::atomic<u64> g_counters[16]{};
inline constexpr u32 kDepth = 0;           // depth targets switched to the scale
inline constexpr u32 kColour = 1;          // colour targets switched with them
inline constexpr u32 kScaledPasses = 2;    // passes begun at one common scale of 2 or more
inline constexpr u32 kMixed = 3;           // passes whose attachments disagree on the scale
inline constexpr u32 kWorkerRefusals = 4;  // draws the stretch translator refused
inline constexpr u32 kViewportClamps = 7;  // scaled viewports clamped to the device limits
inline constexpr u32 kScratchSwitches = 8; // blur scratch rescales
inline constexpr u32 kSkippedBlurs = 9;    // blur passes skipped
inline constexpr u32 kNamedCounters = 10;
// Guest addresses of the images whose backing was scaled: each slot is
// claimed once (compare-and-swap from 0) and never released.
inline std::atomic<u64> g_addrs[8]{};
// The pass chain of one drawing rasterizer (the main one and the MtbP1
// worker each have their own binder, and with it their own chain): whether
// its last pass had a colour target with a water-scaled backing, which the
// reflection's blur passes follow.
struct PassChain {
    bool previous_scaled = false;
    // Ends a pass; answers whether the pass before it was scaled.
    bool EndPass(bool scaled) {
        return std::exchange(previous_scaled, scaled);
    }
};
} // namespace VideoCore::WaterScale

namespace ToviShape {
// The movie quad's reshaped corner, set by the game patches when they
// reshape it (0 otherwise); rendering begin clears a pass that draws that
// quad to opaque black first.
inline std::atomic<float> g_movie_x{0.0f};
inline std::atomic<float> g_movie_y{0.0f};
} // namespace ToviShape
