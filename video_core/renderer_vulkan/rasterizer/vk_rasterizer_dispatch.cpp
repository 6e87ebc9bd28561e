// Compute dispatch: the pipeline lookup of a dispatch, the tails that turn
// one dispatch into recorded work (a pipeline bind and a dispatch, or a draw
// packet), and the readback early cut the tails serve on their way out. The
// entries the command processor calls for direct and indirect dispatch
// packets are with the routed and split dispatches (vk_rasterizer_split.cpp),
// which end in these tails.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/diagnostics/vk_dispatch_census.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

namespace Vulkan {

namespace {

// The program hash of the exposure-metering shader whose writes guest reads
// need not wait for with ORVANE_EXPOSURE_STALE_READ.
constexpr u64 kExposureMeteringHash = 0xa8b68717;

// The recorded dispatch commands: plain payloads that own nothing. Compute
// pipelines are always bound (their bind point is apart from the graphics
// one, which the draw path's rebind skip tracks).
struct DispatchCommand {
    vk::Pipeline pipeline;
    u32 x;
    u32 y;
    u32 z;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.dispatch(x, y, z);
    }
};
static_assert(std::is_trivially_copyable_v<DispatchCommand>);

struct DispatchIndirectCommand {
    vk::Pipeline pipeline;
    vk::Buffer arguments;
    u64 offset;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.dispatchIndirect(arguments, offset);
    }
};
static_assert(std::is_trivially_copyable_v<DispatchIndirectCommand>);

// The marks of a tail and its way out: whatever path leaves the tail, the
// marks are cleared and an armed early cut is served.
class DispatchTailExit {
public:
    explicit DispatchTailExit(Rasterizer& rasterizer_) : rasterizer{rasterizer_} {}
    ~DispatchTailExit() {
        VideoCore::t_in_dispatch = false;
        VideoCore::t_tolerant_writer = false;
        rasterizer.MaybeEarlyCut(false);
        // A dispatch that overwrote a hot page has it prefetched now.
        if (VideoCore::t_hot_write_pending) {
            rasterizer.GetBufferCache().HotPrefetchAfterWrite();
        }
    }
    DispatchTailExit(const DispatchTailExit&) = delete;
    DispatchTailExit& operator=(const DispatchTailExit&) = delete;

private:
    Rasterizer& rasterizer;
};

// The marks a tail sets on entry.
void MarkDispatch(const ComputePipeline* pipeline) {
    VideoCore::t_in_dispatch = true;
    VideoCore::t_tolerant_writer = false;
    if (pipeline != nullptr && VideoCore::ExposureStaleRead()) {
        const Shader::Info* info = pipeline->GetStage(Shader::LogicalStage::Compute);
        VideoCore::t_tolerant_writer = info != nullptr && info->pgm_hash == kExposureMeteringHash;
    }
}

std::atomic<u64> g_early_cuts_taken{0};
std::atomic<u64> g_early_cuts_deferred{0};
std::chrono::steady_clock::time_point g_early_cut_report{};

// An indirect dispatch whose argument block is not wholly in mapped guest
// memory: the GPU would fault on it; here it is refused with one Error
// line per process for each kind of address.
void RefuseIndirectArguments(u64 address, u32 size) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOG_ERROR(Render_Vulkan,
                  "Indirect dispatch arguments at {:#x} ({} bytes) are not in mapped guest "
                  "memory; the dispatch is dropped (further ones are not logged)",
                  address, size);
    }
}

// An indirect dispatch whose argument block does not start on a 4-byte
// boundary: vkCmdDispatchIndirect reads whole words from a 4-byte aligned
// offset, so it is refused (one Error line per process).
void RefuseUnalignedIndirectArguments(u64 address) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOG_ERROR(Render_Vulkan,
                  "Indirect dispatch arguments at {:#x} are not on a 4-byte boundary; the "
                  "dispatch is dropped (further ones are not logged)",
                  address);
    }
}

// A dispatch of more groups in a dimension than the device takes (its
// maxComputeWorkGroupCount): it cannot be recorded, and is refused with one
// Error line per process.
bool DispatchGroupsFit(const std::array<u32, 3>& groups, const vk::PhysicalDeviceLimits& limits) {
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] > limits.maxComputeWorkGroupCount[i]) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true, std::memory_order_relaxed)) {
                LOG_ERROR(Render_Vulkan,
                          "Dispatch of {} x {} x {} groups exceeds the device's {} x {} x {}; "
                          "the dispatch is dropped (further ones are not logged)",
                          groups[0], groups[1], groups[2], limits.maxComputeWorkGroupCount[0],
                          limits.maxComputeWorkGroupCount[1], limits.maxComputeWorkGroupCount[2]);
            }
            return false;
        }
    }
    return true;
}

} // namespace

Rasterizer::DispatchCounters& Rasterizer::DispatchStats() {
    static DispatchCounters counters{};
    return counters;
}

const ComputePipeline* Rasterizer::LookUpDispatchPipeline() {
    if (liverpool == nullptr) {
        return nullptr;
    }
    const AmdGpu::ComputeProgram& program = liverpool->BackCsRegs();
    pipeline_cache.SetComputeProgram(&program);
    binder->SetCompute(&program);
    // A pipeline still compiling (or one that cannot be built) drops the
    // dispatch; the next one looks again.
    const u64 kept_before = pipeline_cache.GetCounters().repeated_dispatches;
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline == nullptr) {
        ++DispatchStats().no_pipeline;
    }
    dispatch_bind.lookup_kept =
        pipeline_cache.GetCounters().repeated_dispatches != kept_before ? pipeline : nullptr;
    return pipeline;
}

// --- the binding repeat -------------------------------------------------------------

bool Rasterizer::DispatchBindRepeats(const Pipeline& pipeline, const Shader::Info& info) {
    const DispatchBind& kept = dispatch_bind;
    // The switches that watch or time the lookups bind in full.
    if (!draw_switches.dispatch_bind_repeat || kept.pipeline != &pipeline || in_indirect_dispatch ||
        bind_memo_stats || draw_switches.repeat_trace || Core::Switches::draw_cost ||
        VideoCore::g_lane_war || VideoCore::g_lane_seg_census ||
        kept.lookups.size() != info.buffers.size() ||
        kept.buffer_generation != buffer_cache.Generation() ||
        kept.mapping_epoch != shared->mapping_epoch.load(std::memory_order_acquire)) {
        return false;
    }
    // The V# words as the full binding reads them.
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
        if (sharp.dw != kept.lookups[i].vsharp.dw) {
            return false;
        }
    }
    return true;
}

void Rasterizer::KeepDispatchBinding(const Pipeline& pipeline, u64 generation, u64 mapping) {
    DispatchBind& kept = dispatch_bind;
    kept.pipeline = nullptr;
    // Lookups made while the buffer cache changed its buffers are not kept.
    if (!draw_switches.dispatch_bind_repeat || buffer_cache.Generation() != generation) {
        return;
    }
    const std::span<const BufferBinding> lookups = binder->BufferLookups();
    kept.lookups.assign(lookups.begin(), lookups.end());
    kept.buffer_generation = generation;
    kept.mapping_epoch = mapping;
    kept.pipeline = &pipeline;
    ++kept.counters.kept;
}

// --- tails ---------------------------------------------------------------------------

void Rasterizer::DispatchDirectTail(const ComputePipeline* pipeline) {
    MarkDispatch(pipeline);
    const DispatchTailExit exit{*this};
    DispatchCounters& stats = DispatchStats();
    const AmdGpu::ComputeProgram& program = liverpool->BackCsRegs();
    const Shader::Info* info = pipeline->GetStage(Shader::LogicalStage::Compute);
    if (info != nullptr && ExecuteShaderHLE(*info, Registers(), program, *this)) {
        ++stats.replaced;
        return;
    }
    PbCensusDispatch(pipeline, 0);
    if (!BindDispatch(pipeline)) {
        return;
    }
    PbCensusDispatch(pipeline, 1);
    // Checked after binding: a recognised compute pass is done whatever
    // its group counts.
    if (!DispatchGroupsFit({program.DimX(), program.DimY(), program.DimZ()},
                           instance.GetLimits())) {
        ++stats.refused;
        binder->EndDraw();
        return;
    }
    scheduler.EndRendering();
    if (EmitPipelineResourcesOrPacket(pipeline, false)) {
        DrawPacketHeader header{};
        header.flags = DrawPacketHeader::Dispatch;
        header.groups[0] = program.DimX();
        header.groups[1] = program.DimY();
        header.groups[2] = program.DimZ();
        RecordPacket(pipeline, header);
    } else {
        ComputePipeline& used = const_cast<ComputePipeline&>(*pipeline);
        if (used.HasDeferred()) {
            used.WaitDeferred();
        }
        scheduler.RecordDispatch(
            pipeline->GetLayout(),
            DispatchCommand{pipeline->Handle(), program.DimX(), program.DimY(), program.DimZ()});
    }
    FinishDispatch();
    PbCensusDispatch(pipeline, 2);
}

void Rasterizer::DispatchIndirectTail(const ComputePipeline* pipeline, u64 address, u32 offset,
                                      u32 size) {
    MarkDispatch(pipeline);
    const DispatchTailExit exit{*this};
    DispatchCounters& stats = DispatchStats();
    ++stats.indirect;
    // The argument block is read by the GPU: all of it must be guest
    // memory, or the dispatch is refused before anything is bound.
    const u64 arguments = address + offset;
    if (size == 0 || arguments < address || arguments == 0 ||
        runtime_memory_clamp(arguments, size) < size) {
        RefuseIndirectArguments(arguments, size);
        ++stats.refused;
        return;
    }
    if (arguments % 4 != 0) {
        RefuseUnalignedIndirectArguments(arguments);
        ++stats.refused;
        return;
    }
    in_indirect_dispatch = true;
    const bool bound = BindDispatch(pipeline);
    in_indirect_dispatch = false;
    if (!bound) {
        return;
    }
    const auto [buffer, buffer_offset] = buffer_cache.ObtainBuffer(arguments, size, false, false);
    // Counts the CPU wrote are the ones the GPU reads: those beyond the
    // device's limits refuse the dispatch as a direct one's would. Counts
    // a shader wrote are not known here: the clamp pass bounds them by the
    // same limits on the GPU (a count of 2^32-1 would keep the GPU busy for
    // good), and the dispatch reads the clamped copy.
    std::array<u32, 3> groups{};
    const bool gpu_written =
        size >= sizeof(groups) && buffer_cache.IsRegionGpuModified(arguments, sizeof(groups));
    if (size >= sizeof(groups) && !gpu_written &&
        AmdGpu::GuestMemory::Read(arguments, groups.data(), sizeof(groups)) &&
        !DispatchGroupsFit(groups, instance.GetLimits())) {
        ++stats.refused;
        binder->EndDraw();
        return;
    }
    const auto& max_groups = instance.GetLimits().maxComputeWorkGroupCount;
    const std::optional<vk::Buffer> clamped =
        gpu_written ? ClampOnGpu(*buffer, buffer_offset, sizeof(groups), 1, ClampKind::Dispatch,
                                 {max_groups[0], max_groups[1], max_groups[2]})
                    : std::nullopt;
    if (clamped) {
        // The pass has read the counts and its copy is ready for the read.
    } else if (const auto barrier = buffer->GetBarrier(
                   static_cast<u64>(vk::AccessFlagBits2::eIndirectCommandRead),
                   static_cast<u64>(vk::PipelineStageFlagBits2::eDrawIndirect), 0)) {
        binder->buffer_barriers.push_back(*barrier);
    }
    scheduler.EndRendering();
    EmitPipelineResources(pipeline);
    ComputePipeline& used = const_cast<ComputePipeline&>(*pipeline);
    if (used.HasDeferred()) {
        used.WaitDeferred();
    }
    scheduler.RecordDispatch(pipeline->GetLayout(),
                             DispatchIndirectCommand{pipeline->Handle(),
                                                     clamped ? *clamped : buffer->Handle(),
                                                     clamped ? 0 : buffer_offset});
    FinishDispatch();
}

bool Rasterizer::BindDispatch(const ComputePipeline* pipeline) {
    binder->BeginResources(true);
    if (BindResources(pipeline)) {
        return true;
    }
    // A compute pass done on the cached images, or a refused binding.
    DispatchCounters& stats = DispatchStats();
    ++(binder->Skipped() == SkipKind::None ? stats.recognised : stats.refused);
    binder->EndDraw();
    return false;
}

void Rasterizer::FinishDispatch() {
    ++DispatchStats().recorded;
    Scheduler::RecordState& target = scheduler.CurrentState();
    ++target.batch_dispatches;
    ++target.batch_work;
    EndDrawImages();
    const u32 every = draw_switches.flush_every_ops;
    if (every != 0 && scheduler.CurrentState().batch_work >= every) {
        scheduler.forced_flushes.fetch_add(1, std::memory_order_relaxed);
        scheduler.Flush();
    }
}

// --- the readback early cut --------------------------------------------------------------

int Rasterizer::ReadEarlyCutMode() {
    const char* text = Common::Switch::Env("ORVANE_READBACK_EARLY_CUT");
    if (text == nullptr) {
        return 0;
    }
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int Rasterizer::EarlyCutMode() {
    static const int mode = ReadEarlyCutMode();
    return mode;
}

u64 Rasterizer::EarlyCutsTaken() {
    return g_early_cuts_taken.load(std::memory_order_relaxed);
}

u64 Rasterizer::EarlyCutsDeferred() {
    return g_early_cuts_deferred.load(std::memory_order_relaxed);
}

void Rasterizer::MaybeEarlyCut(bool late) {
    const int mode = EarlyCutMode();
    if ((mode != 2) == late) {
        return;
    }
    if (!buffer_cache.EarlyCutArmed()) {
        return;
    }
    if (Scheduler::t_lane_mode || VideoCore::g_record_stream != 0) {
        const u64 previous = g_early_cuts_deferred.fetch_add(1, std::memory_order_relaxed);
        if (previous % 4096 == 0) {
            LOG_INFO(Render_Vulkan, "q7c early cut deferred (lane / stream): {}", previous + 1);
        }
        return;
    }
    buffer_cache.DisarmEarlyCut(buffer_cache.TakeEarlyCut());
    scheduler.EndRendering();
    scheduler.Flush();
    const u64 cuts = g_early_cuts_taken.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = std::chrono::steady_clock::now();
    if (now - g_early_cut_report > std::chrono::seconds{10}) {
        g_early_cut_report = now;
        LOG_INFO(Render_Vulkan, "q7 readback early cuts (cumulative): {}", cuts);
    }
}

} // namespace Vulkan
