// Indirect draws: the draw parameters (and optionally their count) are read
// by the GPU from guest memory through the buffer cache. The records are
// Vulkan's own (VkDrawIndexedIndirectCommand, VkDrawIndirectCommand) and go
// to vkCmdDraw*Indirect* unchanged; what the packet asks is first checked
// against what those commands take and against the guest's mapping, and a
// draw that fails is refused with nothing recorded. Records the CPU cannot
// vouch for (a shader wrote them, there are many, or their counts pass what
// the draw can read) reach the draw through the clamp pass, which also
// serves indirect dispatches: a small compute pass that copies the records
// into a buffer of the renderer's own with their counts bounded as
// DrawRules::BoundIndexedRecord and BoundPlainRecord say (by the indices or
// vertex records the draw may read, and its instances by the work cap) and
// a dispatch's by what the device takes.
#include <algorithm>
#include <array>
#include <atomic>
#include <tuple>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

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

// Per record (one invocation each), by kind: 0, the group counts of a
// dispatch, each bounded by the device's limit for its dimension; 1, an
// indexed draw's record with its first index and index count bounded by the
// indices the draw may read (x); 2, a non-indexed draw's record with its
// vertex count bounded by x (the records past the first vertex when y is
// not 0). A draw's instance count keeps its vertices times its instances
// within z. The clamped draw records are packed (5 or 4 words apart); the
// CPU's twins are DrawRules::BoundIndexedRecord and BoundPlainRecord.
constexpr const char* kClampShader = R"(#version 450
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) readonly buffer Source {
    uint words[];
} source;
layout(std430, binding = 1) writeonly buffer Clamped {
    uint words[];
} clamped;
layout(push_constant) uniform Params {
    uint first;
    uint stride;
    uint records;
    uint kind;
    uint limit_x;
    uint limit_y;
    uint limit_z;
} p;
uint instances(uint count, uint vertices) {
    return min(count, max(1u, p.limit_z / max(vertices, 1u)));
}
void main() {
    uint record = gl_GlobalInvocationID.x;
    if (record >= p.records) {
        return;
    }
    uint at = p.first + record * p.stride;
    if (p.kind == 2u) {
        uint to = record * 4u;
        uint first_vertex = source.words[at + 2u];
        uint reach = p.limit_y != 0u ? p.limit_x - min(first_vertex, p.limit_x) : p.limit_x;
        uint vertices = min(source.words[at], reach);
        clamped.words[to] = vertices;
        clamped.words[to + 1u] = instances(source.words[at + 1u], vertices);
        clamped.words[to + 2u] = first_vertex;
        clamped.words[to + 3u] = source.words[at + 3u];
        return;
    }
    if (p.kind == 0u) {
        clamped.words[0] = min(source.words[at], p.limit_x);
        clamped.words[1] = min(source.words[at + 1u], p.limit_y);
        clamped.words[2] = min(source.words[at + 2u], p.limit_z);
        return;
    }
    uint to = record * 5u;
    uint first_index = min(source.words[at + 2u], p.limit_x);
    uint indices = min(source.words[at], p.limit_x - first_index);
    clamped.words[to] = indices;
    clamped.words[to + 1u] = instances(source.words[at + 1u], indices);
    clamped.words[to + 2u] = first_index;
    clamped.words[to + 3u] = source.words[at + 3u];
    clamped.words[to + 4u] = source.words[at + 4u];
}
)";

struct ClampParams {
    u32 first;   // word of the first record in the bound source
    u32 stride;  // words from one record to the next
    u32 records; // records to clamp
    u32 kind;    // Rasterizer::ClampKind
    std::array<u32, 3> limits;
};
static_assert(sizeof(ClampParams) == 28);

// The clamped records the pass writes at most (a draw of more records draws
// those the pass takes, with a Warning once).
constexpr u64 kClampBytesLimit = 64ull << 20;
constexpr u32 kClampGroupSize = 64;
// Indexed records the CPU checks itself (when no shader wrote them); more
// always go through the pass.
constexpr u32 kCpuCheckedRecords = 64;

template <typename T>
T Made(vk::ResultValue<T> made) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(made.result));
    return made.value;
}

// Whether every one of `records` draw records `stride` bytes apart at
// `address` (CPU-written guest memory) is what its bounds leave of it: an
// indexed one within `indices`, a non-indexed one within `plain`.
bool RecordsFit(bool indexed, u64 address, u32 stride, u32 records, u32 indices,
                const DrawRules::PlainDrawBounds& plain) {
    for (u32 i = 0; i < records; ++i) {
        const u64 at = address + u64{i} * stride;
        if (indexed) {
            std::array<u32, 5> record{};
            if (!AmdGpu::GuestMemory::Read(at, record.data(), sizeof(record)) ||
                DrawRules::BoundIndexedRecord(record, indices) != record) {
                return false;
            }
        } else {
            std::array<u32, 4> record{};
            if (!AmdGpu::GuestMemory::Read(at, record.data(), sizeof(record)) ||
                DrawRules::BoundPlainRecord(record, plain) != record) {
                return false;
            }
        }
    }
    return true;
}

u64 ClampRecordBytes(Rasterizer::ClampKind kind) {
    switch (kind) {
    case Rasterizer::ClampKind::Dispatch:
        return 12;
    case Rasterizer::ClampKind::Indexed:
        return 20;
    case Rasterizer::ClampKind::Plain:
        return 16;
    }
    return 20;
}

} // namespace

// The clamp pass's objects, made at its first use.
class IndirectClamp {
public:
    explicit IndirectClamp(vk::Device device_) : device{device_} {
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        set_layout = Made(device.createDescriptorSetLayout(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                          sizeof(ClampParams)};
        layout = Made(device.createPipelineLayout({{}, set_layout, range}));
        const vk::ShaderModule module =
            Compile(kClampShader, vk::ShaderStageFlagBits::eCompute, device);
        ASSERT_MSG(module, "vk::Result={}", vk::to_string(vk::Result::eErrorInitializationFailed));
        pipeline = Made(device.createComputePipeline(
            {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout}));
        device.destroyShaderModule(module);
        LOG_INFO(Render_Vulkan, "IndirectClamp: pipeline created");
    }
    ~IndirectClamp() {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
    IndirectClamp(const IndirectClamp&) = delete;
    IndirectClamp& operator=(const IndirectClamp&) = delete;

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

std::optional<vk::Buffer> Rasterizer::ClampOnGpu(VideoCore::Buffer& source, u32 offset, u32 stride,
                                                 u32 records, ClampKind kind,
                                                 const std::array<u32, 3>& limits) {
    const vk::PhysicalDeviceLimits& device_limits = instance.GetLimits();
    const bool draw = kind != ClampKind::Dispatch;
    const u64 record_bytes = ClampRecordBytes(kind);
    const u64 alignment = std::max<u64>(device_limits.minStorageBufferOffsetAlignment, 4);
    const u64 bound_at = offset / alignment * alignment;
    const u64 range = offset - bound_at + u64{records - 1} * stride + record_bytes;
    const u64 clamped_bytes = records * record_bytes;
    // One invocation a record, in groups along x: no more groups than the
    // device dispatches (65,535 on some, which 2^22 records of 16 bytes
    // passed by one).
    const u64 groups_needed = (u64{records} + kClampGroupSize - 1) / kClampGroupSize;
    if (records == 0 || VideoCore::g_record_stream != 0 || clamped_bytes > kClampBytesLimit ||
        groups_needed > device_limits.maxComputeWorkGroupCount[0] ||
        range > device_limits.maxStorageBufferRange || bound_at + range > source.SizeBytes()) {
        // Off the main stream (whose ticks free the copy), or more than the
        // pass takes: the records are read as they are.
        ClampStats().unclamped.fetch_add(1, std::memory_order_relaxed);
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true, std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan,
                        "Indirect {} of {} records ({} bytes) read from guest memory without "
                        "their counts clamped (further ones are not logged)",
                        draw ? "draw" : "dispatch", records, range);
        }
        return std::nullopt;
    }
    if (!indirect_clamp) {
        indirect_clamp = std::make_shared<IndirectClamp>(instance.GetDevice());
    }
    // A copy source too: the clamped records can be read back and set
    // beside the CPU's bounds of the same records.
    auto own = std::make_unique<VideoCore::Buffer>(
        instance, scheduler, VideoCore::MemoryUsage::DeviceLocal, 0,
        vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eIndirectBuffer |
            vk::BufferUsageFlagBits::eTransferSrc,
        std::max<u64>(clamped_bytes, 16));
    const vk::Buffer clamped = own->Handle();
    // The pass reads what a shader may just have written, and anything
    // after it may write the records again once it has read them.
    const std::optional<vk::BufferMemoryBarrier2> before =
        source.GetBarrier(static_cast<u64>(vk::AccessFlagBits2::eShaderStorageRead),
                          static_cast<u64>(vk::PipelineStageFlagBits2::eComputeShader), 0);
    const vk::MemoryBarrier2 read_done{vk::PipelineStageFlagBits2::eComputeShader,
                                       {},
                                       vk::PipelineStageFlagBits2::eAllCommands,
                                       {}};
    const vk::BufferMemoryBarrier2 written{vk::PipelineStageFlagBits2::eComputeShader,
                                           vk::AccessFlagBits2::eShaderStorageWrite,
                                           vk::PipelineStageFlagBits2::eDrawIndirect,
                                           vk::AccessFlagBits2::eIndirectCommandRead,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           clamped,
                                           0,
                                           VK_WHOLE_SIZE};
    const ClampParams params{static_cast<u32>((offset - bound_at) / 4), stride / 4, records,
                             static_cast<u32>(kind), limits};
    const vk::DescriptorBufferInfo source_info{source.Handle(), bound_at, range};
    const vk::DescriptorBufferInfo clamped_info{clamped, 0, VK_WHOLE_SIZE};
    const u32 groups = (records + kClampGroupSize - 1) / kClampGroupSize;
    scheduler.EndRendering();
    Scheduler::RecordState& state = scheduler.CurrentState();
    state.heaps_bound = false;
    state.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 1;
    scheduler.Record([pass = indirect_clamp.get(), before, read_done, written, params, source_info,
                      clamped_info, groups](vk::CommandBuffer cmdbuf) {
        if (before) {
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, *before, {}});
        }
        const std::array writes{
            vk::WriteDescriptorSet{
                {}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &source_info},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &clamped_info}};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pass->pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pass->layout, 0, writes);
        cmdbuf.pushConstants(pass->layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                             &params);
        cmdbuf.dispatch(groups, 1, 1);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, read_done, written, {}});
    });
    scheduler.DeferOperation([own = std::move(own)]() mutable { own.reset(); });
    (draw ? ClampStats().draws : ClampStats().dispatches).fetch_add(1, std::memory_order_relaxed);
    return clamped;
}

Rasterizer::ClampCounters& Rasterizer::ClampStats() {
    static ClampCounters counters{};
    return counters;
}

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
    DrawInput input{};
    const auto bind_input = [&] {
        input = BindDrawInput(pipeline, is_indexed, 0, capacity, true);
        return input.bound;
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
    // A record must not name indices past those the draw may read (the GPU
    // would read past its index buffer), nor more vertices or instances than
    // the draw's bounds (a count of 2^32-1 is billions of triangles):
    // records a shader wrote, records past their bounds and more records
    // than the CPU checks are drawn from their clamped copy; the draw count
    // needs no clamp (the count forms take at most `max_count` draws, which
    // fits the device).
    const u32 records = std::max(max_count, 1u);
    const DrawRules::PlainDrawBounds plain =
        is_indexed ? DrawRules::PlainDrawBounds{}
                   : DrawRules::PlainBounds(input.fetch, input.vs_user_data, runtime_memory_clamp);
    const bool gpu_written = buffer_cache.IsRegionGpuModified(plan.arguments, plan.size);
    bool clamp =
        records > kCpuCheckedRecords || gpu_written ||
        !RecordsFit(is_indexed, plan.arguments, plan.stride, records, input.indices, plain);
    const std::array<u32, 3> bounds =
        is_indexed ? std::array<u32, 3>{input.indices, 0, DrawRules::kDrawWorkCap}
                   : std::array<u32, 3>{plain.vertices, plain.past_first ? 1u : 0u, plain.work};
    // More records than the pass's copy or its storage range holds: the
    // draw takes the records the pass bounds, never the rest as they are,
    // unless the CPU wrote them all and finds each within its bounds.
    u32 taken = records;
    if (clamp) {
        const vk::PhysicalDeviceLimits& device_limits = instance.GetLimits();
        const u64 alignment = std::max<u64>(device_limits.minStorageBufferOffsetAlignment, 4);
        const u32 record_bytes = is_indexed ? 20u : 16u;
        // The copy's bytes, and the records the pass's groups reach.
        const u64 copy_bytes =
            std::min(kClampBytesLimit, u64{device_limits.maxComputeWorkGroupCount[0]} *
                                           kClampGroupSize * record_bytes);
        const u32 took = DrawRules::ClampRecordsTaken(
            records, plan.stride, record_bytes, argument_offset % alignment,
            device_limits.maxStorageBufferRange, copy_bytes);
        if (took != 0 && took < records && !gpu_written &&
            RecordsFit(is_indexed, plan.arguments, plan.stride, records, input.indices, plain)) {
            // CPU-written records all within their bounds: drawn as they
            // are, every one of them.
            clamp = false;
        } else if (took != 0 && took < records) {
            static std::atomic<bool> cut_logged{false};
            if (!cut_logged.exchange(true, std::memory_order_relaxed)) {
                LOG_WARNING(Render_Vulkan,
                            "Indirect draw of {} records {} bytes apart: the clamp pass takes "
                            "{} of them, and the draw draws those (further ones are not logged)",
                            records, plan.stride, took);
            }
            taken = took;
        }
    }
    const std::optional<vk::Buffer> clamped =
        clamp ? ClampOnGpu(*arguments, argument_offset, plan.stride, taken,
                           is_indexed ? ClampKind::Indexed : ClampKind::Plain, bounds)
              : std::nullopt;
    IndirectCounters& stats = IndirectStats();
    ++stats.draws;
    stats.args_barriers += !clamped && indirect_barrier(*arguments) ? 1 : 0;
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
        pipeline->Handle(), clamped ? *clamped : arguments->Handle(),
        count != nullptr ? count->Handle() : vk::Buffer{}, clamped ? 0 : argument_offset,
        count_offset, clamped ? std::min(max_count, taken) : max_count,
        clamped ? (is_indexed ? 20u : 16u) : plan.stride, static_cast<u8>(is_indexed ? 1 : 0),
        static_cast<u8>(count != nullptr ? 1 : 0)});
    CloseOcclusionQuery(query);
    FinishDraw();
}

} // namespace Vulkan
