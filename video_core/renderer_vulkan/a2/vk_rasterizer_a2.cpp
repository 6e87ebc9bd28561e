// The rasterizer's services around an A2 stretch: begin and end of the
// stretch, the texel-buffer sync of a guest range, the global barrier, the
// check of its indirect records, and the two tests the translator makes
// before it replays a stretch.
#include "interface/runtime_api.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {
// The close counter of runs a stretch ends: the last of the close counters.
constexpr u32 kNativeCloseStretch = 15;
} // namespace

void Rasterizer::A2CloseNativeRun() {
    if (native_run.open) {
        NativeClose(kNativeCloseStretch);
    }
}

void Rasterizer::A2BeginStretch(const GraphicsPipeline* pipeline) {
    A2CloseNativeRun();
    // The stretch's commands assume the memos do not describe its last draw.
    draw_repeat.valid = false;
    InvalidateRenderStateMemo();
    PrepareRenderState(pipeline);
    const RenderState state = BeginTargets(pipeline);
    scheduler.BeginRendering(state);
}

void Rasterizer::A2EndStretch() {
    // Images of the stretch: stamped, flags cleared, the list emptied.
    EndDrawImages();
    GraphicsBindTracker::last_pipeline.store(nullptr, std::memory_order_relaxed);
    // The next ordinary draw commits its whole dynamic state: the
    // stretch's batches set theirs on the command buffer directly.
    viewport_memo.epoch = 0;
    scheduler.GetDynamicState().dirty = ~0u;
    if (native_pt_on) {
        FaultBufferPending() = true;
    }
}

bool Rasterizer::A2IndirectRecordsBounded(std::span<const std::array<u64, 2>> records) {
    for (const auto& [address, indices] : records) {
        std::array<u32, 5> record{};
        if (buffer_cache.IsRegionGpuModified(address, sizeof(record)) ||
            !AmdGpu::GuestMemory::Read(address, record.data(), sizeof(record)) ||
            DrawRules::BoundIndexedRecord(record, static_cast<u32>(indices)) != record) {
            return false;
        }
    }
    return true;
}

bool Rasterizer::A2SyncTexel(u64 address, u64 size) {
    const u64 length = runtime_memory_clamp(address, size);
    if (length == 0 || length > 0xFFFFFFFFull) {
        return false;
    }
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(
        address, static_cast<u32>(length), false, true, {}, Common::BufferSampleCaller::Storage);
    if (buffer == nullptr || buffer->CpuAddr() + offset != address) {
        return false;
    }
    const std::optional<vk::BufferMemoryBarrier2> barrier = buffer->GetBarrier(
        u64{VK_ACCESS_2_SHADER_READ_BIT}, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
    if (!barrier) {
        return true;
    }
    scheduler.EndRendering();
    scheduler.Record([barrier = *barrier](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, barrier, {}});
    });
    return true;
}

void Rasterizer::A2GlobalBarrier() {
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier, {}, {}});
    });
}

bool Rasterizer::A2ImagesSafe(std::span<const Common::SlotId> images) const {
    for (const Common::SlotId id : images) {
        if (!texture_cache.IsImageLive(id)) {
            continue;
        }
        if (!BindFlag::StretchSafe(texture_cache.GetImage(id).bind_flags)) {
            return false;
        }
    }
    return true;
}

bool Rasterizer::A2OcclusionOpen() const {
    const OcclusionQueries* const queries = GetOcclusionQueries();
    return queries != nullptr && queries->BatchOpen();
}

const NativeGpuRings* Rasterizer::A2RecordRings() const {
    return native_gpu_rings.get();
}

} // namespace Vulkan
