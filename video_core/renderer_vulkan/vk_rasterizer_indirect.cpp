// Indirect draws: the draw parameters (and optionally their count) are read
// by the GPU from guest memory through the buffer cache. The records are
// Vulkan's own (VkDrawIndexedIndirectCommand, VkDrawIndirectCommand) and go
// to vkCmdDraw*Indirect* unchanged; what the packet asks is first checked
// against what those commands take and against the guest's mapping, and a
// draw that fails is refused with nothing recorded.
#include <atomic>
#include <tuple>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using DrawRules::IndirectPlan;
using DrawRules::IndirectRefusal;

// The recorded indirect draw: a plain payload that owns nothing.
struct IndirectDrawCommand {
    vk::Pipeline pipeline;
    vk::Buffer arguments;
    vk::Buffer count;
    u32 argument_offset;
    u32 count_offset;
    u32 max_count;
    u32 stride;
    u8 indexed;
    u8 has_count;

    void operator()(vk::CommandBuffer cmdbuf) const {
        GraphicsBindTracker::Bind(cmdbuf, pipeline);
        if (indexed != 0 && has_count != 0) {
            cmdbuf.drawIndexedIndirectCount(arguments, argument_offset, count, count_offset,
                                            max_count, stride);
        } else if (indexed != 0) {
            cmdbuf.drawIndexedIndirect(arguments, argument_offset, max_count, stride);
        } else if (has_count != 0) {
            cmdbuf.drawIndirectCount(arguments, argument_offset, count, count_offset, max_count,
                                     stride);
        } else {
            cmdbuf.drawIndirect(arguments, argument_offset, max_count, stride);
        }
    }
};
static_assert(std::is_trivially_copyable_v<IndirectDrawCommand>);

constexpr u64 kIndirectReportEvery = 65536;

void LogIndirectRefusal(const IndirectPlan& plan, bool indexed, u64 address, u32 offset, u32 stride,
                        u32 max_count, u64 count_address, u32 device_limit) {
    LOG_ERROR(Render_Vulkan,
              "Indirect draw refused ({}): {} draw of at most {} records at {:#x} + {:#x}, "
              "stride {}, count at {:#x} (the device takes at most {} draws); nothing is "
              "recorded (further refusals of this kind are not logged)",
              DrawRules::IndirectRefusalName(plan.refusal), indexed ? "indexed" : "non-indexed",
              max_count, address, offset, stride, count_address, device_limit);
}

} // namespace

Rasterizer::IndirectCounters& Rasterizer::IndirectStats() {
    static IndirectCounters counters{};
    return counters;
}

DrawRules::IndirectLimits Rasterizer::IndirectDrawLimits() const {
    const bool multi = instance.GetFeatures().multiDrawIndirect != VK_FALSE;
    return {multi ? instance.GetLimits().maxDrawIndirectCount : 1u,
            instance.GetVk12Features().drawIndirectCount != VK_FALSE};
}

// --- entries -------------------------------------------------------------------------

void Rasterizer::DrawIndirect(bool is_indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                              u64 count_address) {
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    // A special draw (a surface operation done as a draw) takes no
    // arguments from memory.
    if (!FilterDraw()) {
        return;
    }
    // Checked before the pipeline is looked up: a refused draw costs
    // nothing more.
    IndirectPlan plan;
    if (!PlanIndirect(plan, is_indexed, address, offset, stride, max_count, count_address)) {
        return;
    }
    // A pipeline still compiling (or one that cannot be built) drops the
    // draw; the next draw looks again.
    if (const GraphicsPipeline* pipeline = LookUpGraphicsPipeline()) {
        RecordIndirectDraw(pipeline, is_indexed, plan, max_count, count_address);
    }
}

void Rasterizer::DrawIndirectTail(const GraphicsPipeline* pipeline, bool is_indexed, u64 address,
                                  u32 offset, u32 stride, u32 max_count, u64 count_address) {
    IndirectPlan plan;
    if (PlanIndirect(plan, is_indexed, address, offset, stride, max_count, count_address)) {
        RecordIndirectDraw(pipeline, is_indexed, plan, max_count, count_address);
    }
}

bool Rasterizer::PlanIndirect(IndirectPlan& plan, bool is_indexed, u64 address, u32 offset,
                              u32 stride, u32 max_count, u64 count_address) {
    const DrawRules::IndirectLimits limits = IndirectDrawLimits();
    plan = DrawRules::PlanIndirectDraw(is_indexed, address, offset, stride, max_count,
                                       count_address, limits);
    // The GPU reads every byte of the records (and the count): all of them
    // must be mapped guest memory now.
    if (plan.refusal == IndirectRefusal::None &&
        runtime_memory_clamp(plan.arguments, plan.size) < plan.size) {
        plan.refusal = IndirectRefusal::Address;
    }
    if (plan.refusal == IndirectRefusal::None && count_address != 0 &&
        runtime_memory_clamp(count_address, 4) < 4) {
        plan.refusal = IndirectRefusal::CountAddress;
    }
    if (plan.refusal == IndirectRefusal::None && is_indexed &&
        !VideoCore::IndexAddressAligned(VideoCore::IndexBufferRange(Registers(), 0))) {
        // 32-bit indices at an odd multiple of 2 cannot be bound.
        static std::atomic<bool> misaligned_logged{false};
        if (!misaligned_logged.exchange(true, std::memory_order_relaxed)) {
            LOG_ERROR(Render_Vulkan,
                      "Indexed indirect draw of 32-bit indices at {:#x}: the address is not a "
                      "multiple of 4; the draw is dropped (further ones are not logged)",
                      VideoCore::IndexBufferRange(Registers(), 0).address);
        }
        return false;
    }
    if (plan.refusal == IndirectRefusal::None) {
        return true;
    }
    // One Error line for the first refusal of each kind in the process; a
    // draw of no records draws nothing and is dropped without a word.
    if (++IndirectStats().refused[static_cast<size_t>(plan.refusal)] == 1 &&
        plan.refusal != IndirectRefusal::Empty) {
        LogIndirectRefusal(plan, is_indexed, address, offset, stride, max_count, count_address,
                           limits.max_draw_count);
    }
    return false;
}

// --- the indirect tail ---------------------------------------------------------------

void Rasterizer::RecordIndirectDraw(const GraphicsPipeline* pipeline, bool is_indexed,
                                    const IndirectPlan& plan, u32 max_count, u64 count_address) {
    const AmdGpu::Regs& regs = Registers();

    // Render state: the targets, built anew (the memo serves direct draws).
    binder->BeginResources(false);
    InvalidateRenderStateMemo();
    PrepareRenderState(pipeline);
    if (VideoCore::g_lane_seg_census) {
        VideoCore::g_census_args.store(plan.arguments, std::memory_order_relaxed);
    }

    // Binding: a refused draw records nothing.
    if (!BindResources(pipeline)) {
        binder->EndDraw();
        return;
    }
    const RenderState rs = BeginTargets(pipeline);
    if (binder->Skipped() != SkipKind::None) {
        binder->EndDraw();
        return;
    }

    // Vertex and index input: an indexed draw binds the indices the
    // registers and the capacity switch allow. An input not bound on the
    // current command buffer skips the draw.
    const u32 capacity = is_indexed ? VideoCore::IndirectIndexCapacity(regs, 0) : 0;
    const auto bind_input = [&] {
        return BindDrawInput(pipeline, is_indexed, 0, capacity, true).bound;
    };
    if (!bind_input()) {
        binder->EndDraw();
        return;
    }
    const u64 pieces = buffer_cache.PieceUploads();

    // The argument records and the count, read by the GPU at the
    // draw-indirect stage.
    const auto indirect_barrier = [this](VideoCore::Buffer& buffer) {
        const auto barrier =
            buffer.GetBarrier(static_cast<u64>(vk::AccessFlagBits2::eIndirectCommandRead),
                              static_cast<u64>(vk::PipelineStageFlagBits2::eDrawIndirect), 0);
        if (barrier) {
            binder->buffer_barriers.push_back(*barrier);
        }
        return barrier.has_value();
    };
    const auto [arguments, argument_offset] =
        buffer_cache.ObtainBuffer(plan.arguments, plan.size, false, false);
    IndirectCounters& stats = IndirectStats();
    ++stats.draws;
    stats.args_barriers += indirect_barrier(*arguments) ? 1 : 0;
    stats.indexed += is_indexed ? 1 : 0;
    stats.count_buffers += count_address != 0 ? 1 : 0;
    stats.multi += max_count > 1 ? 1 : 0;
    if (stats.draws % kIndirectReportEvery == 0) {
        LOG_INFO(Render_Vulkan,
                 "q1 indirect (old path, cumulative): draws {} args barrier {} indexed {} count "
                 "buffer {} max_count>1 {}",
                 stats.draws, stats.args_barriers, stats.indexed, stats.count_buffers, stats.multi);
    }
    VideoCore::Buffer* count = nullptr;
    u32 count_offset = 0;
    if (count_address != 0) {
        std::tie(count, count_offset) = buffer_cache.ObtainBuffer(count_address, 4, false, false);
        indirect_barrier(*count);
    }
    // An upload of the records or the count that went in pieces finished
    // the command buffer the input was recorded on: it is bound again.
    if (buffer_cache.PieceUploads() != pieces && !bind_input()) [[unlikely]] {
        binder->EndDraw();
        return;
    }

    // Descriptors, dynamic state, rendering.
    EmitCheckedResources(pipeline);
    UpdateDynamicState(pipeline, is_indexed, true);
    scheduler.BeginRendering(rs);

    // The draw.
    const u32 query = OpenOcclusionQuery(pipeline);
    WaitForPipeline(pipeline);
    scheduler.Record(IndirectDrawCommand{
        pipeline->Handle(), arguments->Handle(), count != nullptr ? count->Handle() : vk::Buffer{},
        argument_offset, count_offset, max_count, plan.stride, static_cast<u8>(is_indexed ? 1 : 0),
        static_cast<u8>(count != nullptr ? 1 : 0)});
    CloseOcclusionQuery(query);
    FinishDraw();
}

} // namespace Vulkan
