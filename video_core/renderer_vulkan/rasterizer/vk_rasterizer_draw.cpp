// The draw path of the rasterizer: the draw entry and its classification,
// resource binding over the bound stages, descriptor emission or draw
// packets, the recorded draw commands and the draw tail that strings them
// together.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/container/static_vector.hpp>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace Vulkan {

namespace {

using Common::Switch::Env;

constexpr u32 kMismatchLines = 16;

// The header of a packet that only binds (made once, not cleared per draw).
const DrawPacketHeader kEmptyPacket{};

// Draws skipped because their input went in pieces on every binding pass.
std::atomic<u64> g_input_bind_skips{0};

// ORVANE_EMPTY_DRAWS and its counters (process-wide; a lost increment only
// skews the statistics line).
struct EmptyDraws {
    int mode = DrawRules::EmptyDrawsMode(Env("ORVANE_EMPTY_DRAWS"));
    u64 draws = 0;
    u64 empty = 0;
};
EmptyDraws& EmptyDrawState() {
    static EmptyDraws state;
    return state;
}

thread_local DrawRules::FlushEvery t_flush_every;

// Lane probes are touched by the command processor's main-stream work only.
bool LaneTouchThread() {
    return Common::FaultMonitor::t_is_cp_thread && !Scheduler::t_lane_mode;
}

// A draw or dispatch whose shaders read guest memory directly reads ranges
// no binding names: with lane write-after-read waits on, it touches every
// lane probe at `tick`.
void LaneTouchDirectReads(const Pipeline& pipeline, size_t first, size_t last, u64 tick) {
    if (!LaneTouchThread()) {
        return;
    }
    for (size_t i = first; i < last; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info != nullptr && info->has_readconst) {
            VideoCore::LaneProbeTouchDraw(tick, VideoCore::kLaneDrawDirectRead);
            return;
        }
    }
}

// The recorded draw commands: plain payloads whose bodies run on the
// command buffer the scheduler hands them.
struct DrawCommand {
    vk::Pipeline pipeline;
    u8 indexed;
    u32 count;
    u32 instances;
    u32 vertex_offset;
    u32 first_instance;

    void operator()(vk::CommandBuffer cmdbuf) const {
        GraphicsBindTracker::Bind(cmdbuf, pipeline);
        if (indexed != 0) {
            cmdbuf.drawIndexed(count, instances, 0, static_cast<s32>(vertex_offset),
                               first_instance);
        } else {
            cmdbuf.draw(count, instances, vertex_offset, first_instance);
        }
    }
};
static_assert(std::is_trivially_copyable_v<DrawCommand>);

// The query opens with the draw's pipeline bound: lavapipe applies the
// bound graphics state when a query begins and crashes on a command buffer
// that has none yet.
struct BeginQueryCommand {
    vk::QueryPool pool;
    u32 index;
    u32 flags;
    vk::Pipeline pipeline;
    void operator()(vk::CommandBuffer cmdbuf) const {
        GraphicsBindTracker::Bind(cmdbuf, pipeline);
        cmdbuf.beginQuery(pool, index, vk::QueryControlFlags{flags});
    }
};
struct EndQueryCommand {
    vk::QueryPool pool;
    u32 index;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.endQuery(pool, index);
    }
};

// The descriptor-write guard against a pipeline's binding table, spanned
// when its packet list was built.
u32 CheckPipelineWrites(const Pipeline& pipeline, std::vector<vk::WriteDescriptorSet>& writes) {
    return CheckWritesAgainst(pipeline.GetPacketBindings().guard_table, writes,
                              pipeline.IsCompute());
}

} // namespace

// --- draw entry and classification ---------------------------------------------

DrawClass Rasterizer::ClassifyDraw(const AmdGpu::Regs& regs) {
    const UpscalerHooks hooks{Dlss::g_resolve_ps.load(std::memory_order_relaxed),
                              Dlss::g_skip_ps.load(std::memory_order_relaxed),
                              Dlss::g_ready.load(std::memory_order_relaxed) &&
                                  Dlss::g_user_on.load(std::memory_order_relaxed) &&
                                  Dlss::g_inputs_seen.load(std::memory_order_relaxed)};
    return DrawRules::Classify(regs, hooks);
}

bool Rasterizer::SkipEmptyDraw(const AmdGpu::Regs& regs) {
    EmptyDraws& state = EmptyDrawState();
    if (state.mode <= 0) {
        return false;
    }
    ++state.draws;
    if (regs.reg_array[AmdGpu::Reg::VgtNumIndices] == 0) {
        ++state.empty;
    }
    if (state.draws % (u64{1} << 20) == 0) {
        LOG_INFO(Render_Vulkan, "EMPTY_DRAWS: {} of {} direct draws ({:.2f}%)", state.empty,
                 state.draws,
                 100.0 * static_cast<double>(state.empty) / static_cast<double>(state.draws));
    }
    return DrawRules::SkipsEmpty(state.mode, regs);
}

bool Rasterizer::IndicesMapped(const AmdGpu::Regs& regs, u32 index_offset) {
    const VideoCore::IndexRange range = VideoCore::IndexBufferRange(regs, index_offset);
    if (!VideoCore::IndexAddressAligned(range)) {
        // The registers clear only bit 0 of the address: 32-bit indices at
        // an odd multiple of 2 cannot be bound (the device requires the
        // index size's alignment), so the draw is refused, logged once.
        static std::atomic<bool> misaligned_logged{false};
        if (!misaligned_logged.exchange(true, std::memory_order_relaxed)) {
            LOG_ERROR(Render_Vulkan,
                      "Indexed draw of {} 32-bit indices at {:#x}: the address is not a multiple "
                      "of 4; the draw is dropped (further ones are not logged)",
                      regs.reg_array[AmdGpu::Reg::VgtNumIndices], range.address);
        }
        return false;
    }
    if (VideoCore::IndexRangeMapped(range)) {
        return true;
    }
    // The GPU would fault on indices outside the game's memory (a count of
    // 2^32-1 reaches 16 GiB past its base): the draw is refused, with one
    // Error line per process, and the rest of the submission goes on.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOG_ERROR(Render_Vulkan,
                  "Indexed draw of {} indices at {:#x} ({} bytes) is not in mapped guest "
                  "memory; the draw is dropped (further ones are not logged)",
                  regs.reg_array[AmdGpu::Reg::VgtNumIndices], range.address, range.size);
    }
    return false;
}

bool Rasterizer::SkipEmptyDrawRegs(const AmdGpu::Regs& regs) {
    return DrawRules::SkipsEmpty(EmptyDrawState().mode, regs);
}

void Rasterizer::Draw(bool is_indexed, u32 index_offset) {
    ScanRegistersForValue();
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    const AmdGpu::Regs& regs = Registers();
    const DrawClass draw_class = ClassifyDraw(regs);
    Dlss::NoteDraw(regs);
    if (draw_class != DrawClass::Ordinary) {
        resolve_jitter_phase = Dlss::t_phase;
        resolve_jitter = Dlss::t_jitter;
        ExecuteFilteredDraw(draw_class);
        return;
    }
    if (AmdGpu::SplitHazard::Enabled()) [[unlikely]] {
        AmdGpu::SplitHazard::NoteDraw(&regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoPs],
                                      &regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoVs]);
    }
    if (SkipEmptyDraw(regs)) {
        return;
    }
    if (is_indexed && !IndicesMapped(regs, index_offset)) {
        return;
    }
    // A pipeline still compiling (or one that cannot be built) drops the
    // draw; the next draw looks again.
    draw_probe.Start(Core::Switches::draw_sample);
    if (const GraphicsPipeline* pipeline = LookUpGraphicsPipeline()) {
        draw_probe.Mark(2);
        draw_repeat.lookup_serial = lookup_kept_answer;
        DrawTail(pipeline, is_indexed, index_offset);
    }
}

const GraphicsPipeline* Rasterizer::LookUpGraphicsPipeline() {
    const auto lock = pipeline_cache.LockExclusiveServicing();
    GraphicsPipeline* const pipeline = pipeline_cache.GraphicsLookupLocked(Registers());
    lookup_kept_answer = pipeline_cache.KeptAnswerServed();
    // The native pass's variant is tried once per pipeline, right after the
    // lookup that returned it (the cache's state is that lookup's).
    if (pipeline != nullptr && VideoCore::g_native_pass != 0 &&
        !pipeline->native_variant_attempted) {
        pipeline_cache.PrepareNativeVariantLocked(*pipeline, Registers());
        lookup_kept_answer = 0; // its own lookups may have answered since
    }
    return pipeline;
}

bool Rasterizer::FilterDraw() {
    const DrawClass draw_class = ClassifyDraw(Registers());
    Dlss::NoteDraw(Registers());
    resolve_jitter_phase = Dlss::t_phase;
    resolve_jitter = Dlss::t_jitter;
    ExecuteFilteredDraw(draw_class);
    return draw_class == DrawClass::Ordinary;
}

void Rasterizer::ExecuteFilteredDraw(DrawClass draw_class) {
    if (draw_class == DrawClass::Ordinary) {
        return;
    }
    InvalidateRenderStateMemo();
    switch (draw_class) {
    case DrawClass::EliminateFastClear:
        EliminateFastClear();
        break;
    case DrawClass::Resolve:
        LOG_TRACE(Render_Vulkan, "Resolve pass");
        Resolve();
        break;
    case DrawClass::FmaskDecompress:
        LOG_TRACE(Render_Vulkan, "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress", false);
        break;
    case DrawClass::PrimitiveTypeNone:
        LOG_TRACE(Render_Vulkan, "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        break;
    case DrawClass::DepthCopy:
    case DrawClass::StencilCopy:
    case DrawClass::DepthStencilCopy:
        LOG_TRACE(Render_Vulkan, "Performing depth-stencil override copy");
        DepthStencilCopy(draw_class != DrawClass::StencilCopy, draw_class != DrawClass::DepthCopy);
        break;
    case DrawClass::DlssResolve:
        DlssResolve();
        break;
    default:
        break;
    }
}

// --- resource binding ------------------------------------------------------------

bool Rasterizer::BindResources(const Pipeline* pipeline) {
    // Any binding overwrites the lists a stored draw-repeat product points
    // into.
    draw_repeat.valid = false;
    // A dispatch binds its buffers with the kept lookups of the one before
    // when they hold; a full binding keeps its own.
    const Pipeline* const lookup_kept = std::exchange(dispatch_bind.lookup_kept, nullptr);
    const Shader::Info* const compute =
        pipeline->IsCompute() ? pipeline->GetStage(Shader::LogicalStage::Compute) : nullptr;
    const bool repeat_buffers =
        compute != nullptr && lookup_kept == pipeline && DispatchBindRepeats(*pipeline, *compute);
    // A dispatch whose work a compute pass did on the cached images binds
    // nothing (and its tail records nothing). Only a dispatch of the
    // two-buffer shape can be an image copy or clear; one that repeats the
    // bindings of a dispatch found no metadata clear is none either while
    // the memo and the metadata entries are those it was found under.
    if (pipeline->IsCompute()) {
        const ComputePasses::Dispatch dispatch = PassDispatch(pipeline);
        const bool two_buffer = ComputePasses::TwoBufferPass(dispatch);
        const MetaClearMemo& meta = meta_clear_memo;
        const bool no_meta_clear = repeat_buffers && meta.valid &&
                                   dispatch_bind.meta_serial == meta.serial &&
                                   meta.keys_generation == texture_cache.MetadataKeysGeneration();
        if ((two_buffer && IsComputeImageCopy(dispatch)) ||
            (!no_meta_clear && IsComputeMetaClear(dispatch)) ||
            (two_buffer && IsComputeImageClear(dispatch))) {
            return false;
        }
    }
    if (draw_switches.repeat_trace) {
        BindStats::ThreadRepeatTrace().clear();
    }
    // What the bindings write and read is this draw's or dispatch's: the
    // producer tag names it by kind (1 draw, 2 graphics-queue dispatch, 3
    // compute-queue dispatch) and program (the compute program, else the
    // fragment, else the vertex program) until the binding ends.
    const Shader::Info* const named = [pipeline]() -> const Shader::Info* {
        if (pipeline->IsCompute()) {
            return pipeline->GetStage(Shader::LogicalStage::Compute);
        }
        const Shader::Info* fs = pipeline->GetStage(Shader::LogicalStage::Fragment);
        return fs != nullptr ? fs : pipeline->GetStage(Shader::LogicalStage::Vertex);
    }();
    const VideoCore::BufferCache::ProducerTagScope producer{
        buffer_cache,
        static_cast<u8>(!pipeline->IsCompute() ? 1
                        : dispatch_queue != 0  ? 3
                                               : 2),
        named != nullptr ? named->pgm_hash : 0};
    // With exact repeats on, the ranges a graphics draw binds are kept for
    // the lane probes' touch when the draw repeats.
    VideoCore::LaneDrawStampScope lane_stamps{VideoCore::g_lane_repeat_exact &&
                                              !pipeline->IsCompute() && LaneTouchThread()};
    if (VideoCore::g_lane_seg_census) {
        // The lane stamp lines name the shaders whose bindings read, and
        // the pipeline whose lane bindings write.
        const Shader::Info* fs = pipeline->GetStage(Shader::LogicalStage::Fragment);
        const Shader::Info* vs = pipeline->GetStage(Shader::LogicalStage::Vertex);
        VideoCore::g_lane_stamp_fs = fs != nullptr ? fs->pgm_hash : 0;
        VideoCore::g_lane_stamp_vs = vs != nullptr ? vs->pgm_hash : 0;
        VideoCore::g_lane_stamp_pipeline = named != nullptr ? named->pgm_hash : 0;
    }
    if (Core::Switches::static_key_census && !pipeline->IsCompute()) {
        StaticKeyNote(*pipeline);
    }
    const u64 generation_at_start = buffer_cache.Generation();
    const u64 mapping_at_start = shared->mapping_epoch.load(std::memory_order_acquire);
    DrawRules::ResetPushData(push_data, Registers());
    Shader::Backend::Bindings bindings{};
    const size_t first =
        pipeline->IsCompute() ? static_cast<size_t>(Shader::LogicalStage::Compute) : 0;
    const size_t last = pipeline->IsCompute() ? first + 1 : first + 5;
    u8 draw_flags = 3;
    for (size_t i = first; i < last; ++i) {
        const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        DrawRules::PushUserData(*info, bindings, push_data);
        if (bind_memo_stats) {
            u8 flags = 0;
            if (!binder->BindStageMemoStats(*pipeline, *info, bindings, push_data, flags)) {
                return false;
            }
            draw_flags &= flags;
            continue;
        }
        // The cost census' counters are looked up only while it is on.
        const bool cost = Core::Switches::draw_cost;
        const auto bind_buffers = [&] {
            return (repeat_buffers &&
                    binder->RepeatBuffers(*info, dispatch_bind.lookups, bindings, push_data)) ||
                   binder->BindBuffers(*info, bindings, push_data);
        };
        if (!(cost ? DrawCost::TimedIf(true, DrawCost::ThreadBinding().buffers, bind_buffers)
                   : bind_buffers())) {
            return false;
        }
        const u64 recorded = draw_switches.repeat_trace ? scheduler.RecordedCount() : 0;
        const auto bind_textures = [&] {
            return tex_bind_memo_mode != 0 ? binder->BindTexturesMemo(*pipeline, *info, bindings)
                                           : binder->BindTextures(*info, bindings);
        };
        const bool bound =
            cost ? DrawCost::TimedIf(true, DrawCost::ThreadBinding().textures, bind_textures)
                 : bind_textures();
        if (draw_switches.repeat_trace && scheduler.RecordedCount() != recorded) {
            RepeatRules::AppendTextureToken(BindStats::ThreadRepeatTrace(), static_cast<u32>(i));
        }
        if (!bound) {
            return false;
        }
    }
    if (bind_memo_stats) {
        binder->BindMemoEndDraw(pipeline->IsCompute(), draw_flags);
    }
    if (VideoCore::g_lane_war) {
        LaneTouchDirectReads(*pipeline, first, last, scheduler.CurrentTick());
    }
    binder->NoteImageReads();
    lane_stamps.Complete();
    if (binder->Skipped() != SkipKind::None) {
        return false;
    }
    if (pipeline->IsCompute()) {
        if (repeat_buffers) {
            ++dispatch_bind.counters.repeats;
        } else {
            KeepDispatchBinding(*pipeline, generation_at_start, mapping_at_start);
        }
        // The memo holds this dispatch's facts when it is valid now.
        dispatch_bind.meta_serial = meta_clear_memo.valid ? meta_clear_memo.serial : 0;
    }
    return true;
}

// --- descriptor emission and draw packets ---------------------------------------------

Rasterizer::PacketCounters& Rasterizer::PacketStats() {
    static PacketCounters counters{};
    return counters;
}

u64 Rasterizer::RecordPosition() const {
    const Scheduler::RecordState& state = scheduler.CurrentState();
    if (state.sink != nullptr) {
        return state.sink->pushed;
    }
    return state.record_calls[0] + state.record_calls[1];
}

void Rasterizer::EmitPipelineResources(const Pipeline* pipeline) {
    // Buffer barriers may not stand inside a rendering pass.
    if (!binder->buffer_barriers.empty()) {
        scheduler.EndRendering();
    }
    if (pipeline->UsesDescriptorHeap()) {
        EmitNativeResources(pipeline);
        return;
    }
    pipeline->BindResources(binder->descriptor_writes, binder->buffer_barriers, push_data);
}

bool Rasterizer::EmitPipelineResourcesOrPacket(const Pipeline* pipeline, bool occlusion_active) {
    CheckPipelineWrites(*pipeline, binder->descriptor_writes);
    const u8 mode = draw_switches.draw_packet;
    if (mode == 0 || pipeline->UsesDescriptorHeap()) {
        EmitPipelineResources(pipeline);
        return false;
    }
    PacketCounters& stats = PacketStats();
    ++stats.draws;
    if (stats.draws % 16384 == 0) {
        static auto last_line = std::chrono::steady_clock::time_point{};
        const auto now = std::chrono::steady_clock::now();
        if (now - last_line >= std::chrono::seconds{10}) {
            last_line = now;
            LOG_INFO(Render_Vulkan,
                     "DrawPacket: mode={} draws={} packets={} folded_draws={} "
                     "fallbacks(oversize/occlusion/other)={}/{}/{} bytes_per_packet={} "
                     "legacy_bytes_per_draw={} (both estimated from the chunk layout) "
                     "verify_checked={} mismatches={} fold_misses={}",
                     mode, stats.draws, stats.packets, stats.folded_draws, stats.oversize,
                     stats.occlusion, stats.other,
                     stats.packet_bytes / std::max<u64>(stats.packets, 1),
                     stats.legacy_bytes / std::max<u64>(stats.draws, 1), stats.verify_checked,
                     stats.mismatches, stats.fold_misses);
        }
    }
    const PacketBindings& table = pipeline->GetPacketBindings();
    if (stats.draws % 64 == 0) {
        stats.legacy_bytes +=
            64 * DrawRules::LegacyEstimate(binder->buffer_barriers.size(), table.list) + 4608;
    }
    const auto legacy = [&](u64& counter) {
        ++counter;
        EmitPipelineResources(pipeline);
        return false;
    };
    if (!pipeline->UsesPushDescriptors() || pipeline->UsesDescriptorHeap() ||
        scheduler.GetRecordingWorker() == nullptr || Scheduler::t_lane_mode) {
        return legacy(stats.other);
    }
    if (occlusion_active) {
        return legacy(stats.occlusion);
    }
    const size_t bindings = table.list.size();
    if (bindings > 64 || binder->descriptor_writes.size() != bindings ||
        binder->BufferDescriptors().size() != table.buffer_descriptors ||
        binder->ImageDescriptors().size() != table.image_descriptors) {
        return legacy(stats.other);
    }
    const u64 estimate = DrawRules::PacketPayloadEstimate(binder->buffer_barriers.size(), bindings,
                                                          binder->BufferDescriptors().size(),
                                                          binder->ImageDescriptors().size());
    if (DrawRules::PacketOversize(estimate)) {
        return legacy(stats.oversize);
    }
    if (mode == 2) {
        // Verify: the writes a packet replay would push, against the
        // binder's.
        ++stats.verify_checked;
        size_t buffer_at = 0;
        size_t image_at = 0;
        std::string difference;
        for (size_t i = 0; i < bindings && difference.empty(); ++i) {
            const PacketBinding& binding = table.list[i];
            const vk::WriteDescriptorSet& write = binder->descriptor_writes[i];
            const auto type = static_cast<vk::DescriptorType>(binding.type);
            const bool buffer = type == vk::DescriptorType::eUniformBuffer ||
                                type == vk::DescriptorType::eStorageBuffer;
            if (write.dstBinding != binding.binding || write.descriptorCount != binding.count ||
                write.descriptorType != type) {
                difference = fmt::format(
                    "write {}: binding {} vs {}, count {} vs {}, type {} vs {}", i,
                    write.dstBinding, binding.binding, write.descriptorCount, binding.count,
                    vk::to_string(write.descriptorType), vk::to_string(type));
                break;
            }
            for (u32 e = 0; e < binding.count; ++e) {
                if (buffer) {
                    const auto& expected = binder->BufferDescriptors()[buffer_at + e];
                    if (write.pBufferInfo == nullptr || write.pBufferInfo[e] != expected) {
                        difference = fmt::format("write {} buffer info {} differs", i, e);
                        break;
                    }
                } else {
                    const auto& expected = binder->ImageDescriptors()[image_at + e];
                    if (write.pImageInfo == nullptr || write.pImageInfo[e] != expected) {
                        difference = fmt::format("write {} image info {} differs", i, e);
                        break;
                    }
                }
            }
            (buffer ? buffer_at : image_at) += binding.count;
        }
        if (!difference.empty() && stats.mismatches++ < kMismatchLines) {
            LOG_CRITICAL(Render_Vulkan,
                         "DrawPacket: MISMATCH {} (writes {}, buffer infos {}, image infos {}, "
                         "compute {})",
                         difference, binder->descriptor_writes.size(),
                         binder->BufferDescriptors().size(), binder->ImageDescriptors().size(),
                         pipeline->IsCompute());
        }
        EmitPipelineResources(pipeline);
        return false;
    }
    if (!binder->buffer_barriers.empty()) {
        scheduler.EndRendering();
    }
    pipeline->BeginBufferBarriers(binder->buffer_barriers);
    ++stats.packets;
    stats.packet_bytes += estimate + 240;
    return true;
}

void Rasterizer::RecordPacket(const Pipeline* pipeline, const DrawPacketHeader& header) {
    WaitForPipeline(pipeline);
    const PacketBindings& table = pipeline->GetPacketBindings();
    static_assert(sizeof(CompactWrite) == sizeof(PacketBinding));
    DrawPacketDesc desc;
    desc.header = header;
    desc.header.layout = pipeline->GetLayout();
    desc.header.pipeline = pipeline->Handle();
    desc.header.push_stages = pipeline->IsCompute() ? 0x20 : 0x1F;
    desc.header.bind_point = pipeline->IsCompute() ? 1 : 0;
    desc.header.num_barriers = static_cast<u32>(binder->buffer_barriers.size());
    desc.header.num_writes = static_cast<u32>(table.list.size());
    desc.header.num_buffer_infos = static_cast<u32>(binder->BufferDescriptors().size());
    desc.header.num_image_infos = static_cast<u32>(binder->ImageDescriptors().size());
    std::memcpy(desc.header.push_constants, &push_data, sizeof(push_data));
    desc.barriers = binder->buffer_barriers.data();
    desc.num_barriers = binder->buffer_barriers.size();
    desc.writes = {reinterpret_cast<const CompactWrite*>(table.list.data()), table.list.size()};
    desc.buffer_infos = binder->BufferDescriptors();
    desc.image_infos = binder->ImageDescriptors();
    PacketCounters& stats = PacketStats();
    if ((header.flags & (DrawPacketHeader::Draw | DrawPacketHeader::Dispatch)) != 0) {
        ++stats.folded_draws;
    } else {
        stats.packet_bytes += 72;
    }
    scheduler.RecordDrawPacket(desc);
}

void Rasterizer::NoteDrawPacketFoldMiss(std::string_view what) {
    PacketCounters& stats = PacketStats();
    if (stats.fold_misses++ < kMismatchLines) {
        LOG_CRITICAL(Render_Vulkan,
                     "DrawPacket: fold prediction missed, {} recorded while the packet was "
                     "pending (packet recorded after it)",
                     what);
    }
}

u64 Rasterizer::OcclusionDrawSig(const GraphicsPipeline* pipeline) const {
    WaitForPipeline(pipeline);
    return DrawRules::OcclusionSignature(
        reinterpret_cast<u64>(static_cast<VkPipeline>(pipeline->Handle())), Registers());
}

void Rasterizer::WaitForPipeline(const Pipeline* pipeline) {
    Pipeline& mutable_pipeline = const_cast<Pipeline&>(*pipeline);
    if (mutable_pipeline.HasDeferred()) {
        mutable_pipeline.WaitDeferred();
    }
}

void Rasterizer::EmitCheckedResources(const Pipeline* pipeline) {
    CheckPipelineWrites(*pipeline, binder->descriptor_writes);
    EmitPipelineResources(pipeline);
}

// --- steps the draw tails share ------------------------------------------------------

RenderState Rasterizer::BeginTargets(const GraphicsPipeline* pipeline) {
    return BeginTargets(pipeline, begin_built);
}

const RenderState& Rasterizer::BeginTargets(const GraphicsPipeline* pipeline, RenderState& built) {
    // A repeated draw whose targets were kept begins the pass it began.
    if (KeepRenderingBegin(pipeline)) {
        return target_hold.state;
    }
    built = binder->BeginRendering(pipeline->Key(), targets, Registers(), &meta_clears,
                                   {pipeline->GetStage(Shader::LogicalStage::Vertex),
                                    pipeline->GetStage(Shader::LogicalStage::Fragment)});
    StoreRenderingBegin(built);
    return built;
}

Rasterizer::DrawInput
Rasterizer::BindDrawInput(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset,
                          u32 index_capacity, bool indirect,
                          const AmdGpu::CpSplit::VertexInputsPayload* inputs) {
    const AmdGpu::Regs& regs = Registers();
    const Shader::Info* vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
    DrawInput input{pipeline->FetchShader().get(),
                    vertex != nullptr ? vertex->user_data : std::span<const u32>{}};
    // An upload too large for the staging ring goes in pieces, each one
    // finishing the command buffer: what this binding recorded before it
    // (the vertex input state, the vertex buffers before the indices) is on
    // the finished buffer, not on the one the draw lands on. The binding is
    // then done again: its ranges are resident now, and it records all of
    // itself on the current buffer. Only a game that writes more than a
    // piece of the input again while it is bound makes the next pass upload
    // in pieces too; after kInputBindPasses such passes the draw is skipped.
    u64 pieces = buffer_cache.PieceUploads();
    for (u32 pass = 1;; ++pass) {
        buffer_cache.BindVertexBuffers(input.fetch,
                                       regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate0],
                                       regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate1],
                                       input.vs_user_data, binder->buffer_barriers, inputs);
        if (is_indexed) {
            input.indices = buffer_cache.BindIndexBuffer(
                regs, index_offset, binder->buffer_barriers, index_capacity, indirect);
        }
        const u64 now = buffer_cache.PieceUploads();
        if (now == pieces) [[likely]] {
            return input;
        }
        pieces = now;
        if (pass == kInputBindPasses) {
            break;
        }
        if (input_pass_seam != nullptr) {
            input_pass_seam();
        }
    }
    input.bound = false;
    const u64 skips = g_input_bind_skips.fetch_add(1, std::memory_order_relaxed) + 1;
    if (skips <= 16 || std::has_single_bit(skips)) {
        LOG_ERROR(Render_Vulkan,
                  "Draw skipped: its vertex or index input was uploaded in pieces on {} binding "
                  "passes in a row, each finishing the command buffer it was bound on (skip #{})",
                  kInputBindPasses, skips);
    }
    return input;
}

u64 Rasterizer::InputBindSkips() {
    return g_input_bind_skips.load(std::memory_order_relaxed);
}

u32 Rasterizer::OpenOcclusionQuery(const GraphicsPipeline* pipeline) {
    OcclusionQueries* queries = GetOcclusionQueries();
    if (queries == nullptr) {
        return OcclusionQueries::kNoQuery;
    }
    const u32 query = queries->AllocateQuery(OcclusionDrawSig(pipeline));
    if (query != OcclusionQueries::kNoQuery) {
        scheduler.Record(BeginQueryCommand{
            queries->Pool(), query,
            static_cast<u32>(queries->Precise() ? vk::QueryControlFlagBits::ePrecise
                                                : vk::QueryControlFlags{}),
            pipeline->Handle()}); // the signature waited for the pipeline
    }
    return query;
}

void Rasterizer::CloseOcclusionQuery(u32 query) {
    if (query != OcclusionQueries::kNoQuery) {
        scheduler.Record(EndQueryCommand{GetOcclusionQueries()->Pool(), query});
    }
}

void Rasterizer::EndDrawImages() {
    const u64 age = texture_cache.AgeTick();
    for (const Common::SlotId id : binder->DrawImages()) {
        if (texture_cache.IsImageLive(id)) {
            texture_cache.GetImage(id).access_tick = age;
        }
    }
    binder->EndDraw();
}

void Rasterizer::FinishDraw() {
    Scheduler::RecordState& target = scheduler.CurrentState();
    ++target.batch_draws;
    ++target.batch_work;

    EndDrawImages();

    // Flush switches.
    if (t_flush_every.every != draw_switches.flush_every_draws) {
        t_flush_every = {draw_switches.flush_every_draws, 0};
    }
    if (t_flush_every.Step()) {
        scheduler.forced_flushes.fetch_add(1, std::memory_order_relaxed);
        scheduler.Flush();
    } else if (draw_switches.flush_every_ops != 0 &&
               scheduler.CurrentState().batch_work >= draw_switches.flush_every_ops) {
        scheduler.forced_flushes.fetch_add(1, std::memory_order_relaxed);
        scheduler.Flush();
    }
}

// --- the draw tail ----------------------------------------------------------------------

void Rasterizer::DrawTail(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset) {
    DiagDrawBegin();
    Common::FaultMonitor::draw_count.fetch_add(1, std::memory_order_relaxed);
    // The lookup's kept answer holds for the draw Draw looked it up for.
    draw_repeat.draw_serial = std::exchange(draw_repeat.lookup_serial, 0);
    draw_repeat.key_kept = false;
    const AmdGpu::Regs& regs = Registers();
    RenderStateMemoCounters& memo = render_state_memo.counters;
    const u8 memo_mode = draw_switches.render_state_memo;

    // Render state: the targets, through the memo when it is on.
    binder->BeginResources(false);
    const u64 bound_at_begin = binder->DrawImages().size();
    u64 generation = 0;
    bool memo_hit = false;
    bool verified = false;
    if (memo_mode == 0) {
        PrepareRenderState(pipeline);
    } else {
        ++memo.draws;
        if (memo.draws % (u64{1} << 22) == 0) {
            RenderStateMemoLog();
        }
        generation = PreparedGeneration();
        if (memo_mode == 1) {
            memo_hit = RenderStateMemoMatch(pipeline, true);
            if (!memo_hit) {
                InvalidateRenderStateMemo();
                PrepareRenderState(pipeline);
            }
        } else if (!RenderStateMemoMatch(pipeline, false)) {
            InvalidateRenderStateMemo();
            PrepareRenderState(pipeline);
        } else {
            PrepareRenderState(pipeline);
            ++memo.verify_prepare;
            const auto images = binder->DrawImages().subspan(bound_at_begin);
            const auto& stored = render_state_memo.targets;
            verified = images.size() == stored.size();
            for (size_t i = 0; verified && i < images.size(); ++i) {
                verified = images[i].index == stored[i].id;
            }
            if (!verified) {
                InvalidateRenderStateMemo();
                if (MemoMismatchLine()) {
                    LOG_CRITICAL(Render_Vulkan,
                                 "RenderStateMemo mismatch: prepare resolved {} targets, memo {}",
                                 images.size(), stored.size());
                }
            }
        }
    }

    DiagDrawMark(DrawMark::RenderState);

    // The direct path of colour runs binds only what the run needs and
    // opens it, instead of the ordinary binding (in its compare mode it
    // binds directly, then the ordinary way, and compares).
    // The native branches cost a switch test while they are off (each does
    // then what its call would do).
    direct_compare_armed = false;
    const GraphicsPipeline* const direct =
        Core::Switches::native_direct != 0 ? NativeTailDirect(pipeline, is_indexed, index_offset)
                                           : nullptr;
    const u64 buffers_before = direct_compare_armed ? buffer_cache.Generation() : 0;

    // Binding: a refused draw records nothing. A repeat of the stored draw
    // takes its binding product instead (in verify mode it binds in full
    // and compares).
    const u8 repeat_mode = draw_switches.draw_repeat;
    bool repeated = false;
    const u32 images_before = static_cast<u32>(binder->DrawImages().size());
    native_bind_cycles = 0;
    if (direct != nullptr) {
        // Bound and opened.
    } else if (repeat_mode != 0 && DrawRepeatMatch(pipeline, memo_hit)) {
        if (repeat_mode == 1) {
            repeated = DrawRepeatApply(pipeline, true);
            if (!repeated) {
                draw_repeat.valid = false;
                binder->EndDraw();
                return;
            }
        } else {
            const u64 recorded = scheduler.RecordedCount();
            draw_repeat.images_before = images_before;
            if (!BindResources(pipeline)) {
                binder->EndDraw();
                return;
            }
            DrawRepeatVerify(pipeline, recorded);
        }
    } else {
        const u64 bind_start = Core::Switches::native_timing ? Common::FencedRDTSC() : 0;
        if (!BindResources(pipeline)) {
            binder->EndDraw();
            return;
        }
        native_bind_cycles = bind_start != 0 ? Common::FencedRDTSC() - bind_start : 0;
    }
    if (direct_compare_armed) {
        NativeDirectCompare(buffers_before);
    }
    if (repeat_mode != 0 && !repeated && direct == nullptr) {
        binder->SaveProduct(draw_repeat.pending, images_before, repeat_mode != 1);
        draw_repeat.pending_ok = true;
        draw_repeat.images_before = images_before;
    }

    DiagDrawMark(DrawMark::Bound);

    // Rendering begin: the pass's state comes from the memo, or is built
    // from the targets (in verify mode beside the memo's own). After a
    // repeat the match's checks still hold but for the targets' bind flags.
    const bool memo_begin =
        memo_hit && (repeated ? RenderStateMemoTargetsUnsampled() : RenderStateMemoBeginOk());
    const bool check = !memo_begin && verified && RenderStateMemoBeginOk();
    if (check) {
        begin_check = RenderState{};
        RenderStateMemoBegin(begin_check);
    }
    const RenderState& memo_built = begin_check;
    // The memo's state copied once (not cleared first, then copied); a kept
    // begin's state is read where it is held (no ~300-byte copy a draw).
    if (memo_begin) {
        begin_built = render_state_memo.state;
    }
    const RenderState& rs = memo_begin ? begin_built : BeginTargets(pipeline, begin_built);
    if (memo_begin) {
        RenderStateMemoBegin(begin_built, true);
        ++memo.begin_hits;
    } else {
        memo.begin_fallbacks += memo_hit ? 1 : 0;
        if (binder->Skipped() != SkipKind::None) {
            InvalidateRenderStateMemo();
            binder->EndDraw();
            return;
        }
        if (memo_mode != 0) {
            if (check && render_state_memo.valid && !binder->attachment_feedback) {
                ++memo.verify_begin;
                const RenderState& stored = render_state_memo.state;
                const bool layout_same =
                    !targets.depth.image_id ||
                    static_cast<u32>(binder->depth_layout) == render_state_memo.depth_layout;
                if (!(rs == stored) || !layout_same || !(rs == memo_built)) {
                    u32 first_colour = 99;
                    for (u32 i = 0; i < 8 && first_colour == 99; ++i) {
                        if (std::memcmp(&rs.color[i], &stored.color[i], sizeof(rs.color[i])) != 0) {
                            first_colour = i;
                        }
                    }
                    if (MemoMismatchLine()) {
                        LOG_CRITICAL(
                            Render_Vulkan,
                            "RenderStateMemo mismatch: state differs (probe same {}, first colour "
                            "attachment {}, depth attachment same {}, depth layout same {}, extent "
                            "{}x{}x{} vs {}x{}x{}, colours {} vs {})",
                            rs == memo_built, first_colour,
                            rs.depth_view == stored.depth_view &&
                                rs.depth_layout == stored.depth_layout,
                            layout_same, rs.width, rs.height, rs.layers, stored.width,
                            stored.height, stored.layers, rs.num_color_attachments,
                            stored.num_color_attachments);
                    }
                }
            }
            RenderStateMemoStore(pipeline, rs, bound_at_begin, generation);
        }
    }

    DiagDrawMark(DrawMark::RenderingBegun);

    // Vertex and index input (a direct opener's run binds its own; a repeat
    // keeps what the command buffer holds for the same V#s).
    const Shader::Info* const vertex_stage = pipeline->GetStage(Shader::LogicalStage::Vertex);
    const bool kept_input =
        direct == nullptr && repeated && DrawRepeatKeepInput(pipeline, is_indexed);
    draw_repeat.input.valid = false;
    const DrawInput input =
        direct != nullptr || kept_input
            ? DrawInput{pipeline->FetchShader().get(),
                        vertex_stage != nullptr ? vertex_stage->user_data : std::span<const u32>{}}
            : BindDrawInput(pipeline, is_indexed, index_offset, 0, false, native_payload);
    if (!input.bound) [[unlikely]] {
        InvalidateRenderStateMemo();
        binder->EndDraw();
        return;
    }
    if (repeat_mode != 0 && direct == nullptr) {
        draw_repeat.input.valid = kept_input;
        DrawRepeatNoteInput(pipeline, is_indexed, kept_input);
    }
    DiagDrawMark(DrawMark::InputBound);

    // The open GPU-direct run ends here; the draw may open the next one
    // (then its descriptors are the native or colour variant's).
    const GraphicsPipeline* native = direct;
    if (direct != nullptr) {
        why_other_reason = nullptr;
        ++native_stats.colour_opens;
    } else if (!native_run.open && (!is_indexed || VideoCore::g_native_pass != 1)) {
        native_open_index_offset = index_offset;
        why_other_reason = is_indexed ? kWhyPassOff : kWhyNotIndexed;
    } else {
        native = NativeTailOpen(pipeline, is_indexed, index_offset, repeated);
        if (native != nullptr && native_run.colour && Core::Switches::native_timing) {
            // A colour opener that took the ordinary binding.
            native_stats.generic_opener_bind_cycles += native_bind_cycles;
            ++native_stats.generic_openers;
        }
    }

    // Descriptors, then dynamic state; a draw packet stays open while
    // nothing else is recorded. A repeat whose stored draw's descriptors
    // still stand on the command buffer pushes only push data that differs.
    const bool kept_emission = native == nullptr && repeated && DrawRepeatKeepEmission(pipeline);
    const bool packet = native != nullptr
                            ? (EmitCheckedResources(native), false)
                            : !kept_emission && EmitPipelineResourcesOrPacket(
                                                    pipeline, GetOcclusionQueries() != nullptr);
    // What stands on the command buffer is this draw's product and push
    // data when they went the legacy route (or were kept).
    const bool pushed =
        native == nullptr && !packet &&
        (kept_emission || (draw_switches.draw_packet == 0 && pipeline->UsesPushDescriptors() &&
                           !pipeline->UsesDescriptorHeap()));
    DiagDrawMark(DrawMark::Emitted);
    // A repeat records no commit that would set nothing.
    UpdateDynamicState(pipeline, is_indexed, !packet && !repeated);
    if (repeated && !packet) {
        scheduler.CommitChangedDynamicState();
    }
    bool folding = false;
    const DrawPacketHeader& empty = kEmptyPacket;
    if (packet) {
        if (scheduler.CommitDynamicStateWouldRecord()) {
            RecordPacket(pipeline, empty);
            scheduler.CommitDynamicState();
        } else {
            const u64 position = RecordPosition();
            scheduler.CommitDynamicState();
            folding = position == RecordPosition();
            if (!folding) {
                NoteDrawPacketFoldMiss("dynamic state");
                RecordPacket(pipeline, empty);
            }
        }
    }
    DiagDrawMark(DrawMark::DynamicState);
    if (!folding) {
        BeginPass(rs);
    } else if (!scheduler.IsRendering() || !(scheduler.CurrentState().render_state == rs)) {
        RecordPacket(pipeline, empty);
        folding = false;
        scheduler.BeginRendering(rs);
    } else {
        const u64 position = RecordPosition();
        scheduler.BeginRendering(rs);
        if (position != RecordPosition()) {
            NoteDrawPacketFoldMiss("beginRendering");
            RecordPacket(pipeline, empty);
            folding = false;
        }
    }

    DiagDrawMark(DrawMark::SchedulerBegun);

    // The draw.
    const DrawRules::DrawOffsets offsets =
        DrawRules::ReadDrawOffsets(regs, input.fetch, input.vs_user_data);
    const u32 count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    const u32 instances = DrawRules::InstanceCount(regs);
    const u32 query = OpenOcclusionQuery(pipeline);
    if (native != nullptr) {
        NativeTailDraw(native);
    } else if (folding) {
        DrawPacketHeader header{};
        header.flags = DrawPacketHeader::Draw | (is_indexed ? u32{DrawPacketHeader::Indexed} : 0u);
        header.count = count;
        header.instance_count = instances;
        header.first = offsets.vertex_offset;
        header.first_instance = offsets.first_instance;
        RecordPacket(pipeline, header);
    } else {
        WaitForPipeline(pipeline);
        scheduler.RecordDraw(pipeline->Handle(), pipeline->GetLayout(),
                             DrawCommand{pipeline->Handle(), static_cast<u8>(is_indexed ? 1 : 0),
                                         count, instances, static_cast<u32>(offsets.vertex_offset),
                                         offsets.first_instance});
    }
    CloseOcclusionQuery(query);
    if ((native_run.open && native_run.legacy && native_probe.ok) ||
        (VideoCore::g_native_pass == 2 && is_indexed)) {
        NativeTailAfter(native != nullptr ? native : pipeline, is_indexed,
                        query != OcclusionQueries::kNoQuery);
    }
    DiagDrawRecorded(pipeline, rs, !folding, query);
    if (repeat_mode != 0) {
        DrawRepeatStore(pipeline, query == OcclusionQueries::kNoQuery, repeated, pushed);
    }
    FinishDraw();
    DiagDrawEnd(pipeline, memo_hit, repeated, is_indexed, index_offset);
}

void Rasterizer::ReadDrawSwitches() {
    DrawSwitches& s = draw_switches;
    s.render_state_memo = static_cast<u8>(Common::Switch::Digit2(Env("ORVANE_RENDER_STATE_MEMO")));
    if (VideoCore::TextureCache::StencilPlaneMerge()) {
        s.render_state_memo = 0;
    }
    s.prepared_targets = Common::Switch::Flag(Env("ORVANE_PREPARED_TARGETS"));
    s.prepared_verify =
        s.prepared_targets && Common::Switch::Flag(Env("ORVANE_PREPARED_TARGETS_VERIFY"));
    s.draw_packet = static_cast<u8>(Common::Switch::Digit2(Env("ORVANE_DRAW_PACKET")));
    s.flush_every_draws = static_cast<u32>(
        Common::Switch::Unsigned(Env("ORVANE_FLUSH_EVERY_DRAWS"), 0, 0xFFFFFFFFull));
    s.flush_every_ops =
        static_cast<u32>(Common::Switch::Unsigned(Env("ORVANE_FLUSH_EVERY_OPS"), 0, 0xFFFFFFFFull));
    const char* repeat = Env("ORVANE_DRAW_REPEAT");
    const long repeat_value = repeat != nullptr ? std::strtol(repeat, nullptr, 10) : 0;
    s.draw_repeat = static_cast<u8>(repeat_value == 0 ? 0 : repeat_value == 1 ? 1 : 2);
    s.repeat_trace = repeat_value == 2;
    s.flat_census = Common::Switch::Flag(Env("ORVANE_DRAW_REPEAT_FLAT_CENSUS"));
    s.repeat_heap = Core::Switches::draw_repeat_heap;
    s.dispatch_bind_repeat = Common::Switch::OnUnlessZero(Env("ORVANE_REPEATED_DISPATCH")) &&
                             Common::Switch::OnUnlessZero(Env("ORVANE_REPEATED_DISPATCH_BIND"));
    s.repeat_blocked = Common::Switch::Unsigned(Env("ORVANE_STREAM_MAX_SIZE"), 0, ~0ull) != 0 ||
                       VideoCore::g_epoch_defer_upload;
}

} // namespace Vulkan
