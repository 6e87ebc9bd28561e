// The draw path's diagnostics, called by the draw tail at its stage
// boundaries and by the dispatch entries: the draw sampler's probe
// (ORVANE_DRAW_SAMPLE), the draw and dispatch cost censuses
// (ORVANE_DRAW_COST), the draw cost census (ORVANE_PB_CENSUS), the native
// join census (ORVANE_NATIVE_CENSUS) and the draw-tag statistics
// (ORVANE_DRAW_TAG with ORVANE_NATIVE_TIMING), the merge probe
// (ORVANE_MERGE_PROBE) and the depth and
// sample-location register lines (ORVANE_NEO_REG_DIAG). Each observes only: nothing
// here records a command or changes a binding. The censuses are the
// thread's own (vk_draw_cost.h, vk_pb_census.h, vk_native_census.h,
// vk_static_key.h), so the
// split back and the MtbP1 worker instance never share one; the probe,
// the cost split and the draw-tag record belong to the rasterizer instance.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/scheduler/vk_asc_timers.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/diagnostics/vk_merge_probe.h"
#include "video_core/renderer_vulkan/diagnostics/vk_native_census.h"
#include "video_core/renderer_vulkan/diagnostics/vk_neo_reg_diag.h"
#include "video_core/renderer_vulkan/diagnostics/vk_pb_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/diagnostics/vk_static_key.h"
#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Writes census lines under the function name the reports carry.
void DiagLog(const char* function, const std::vector<std::string>& lines) {
    // An empty list writes nothing, so callers can hand over whatever a census returned without
    // testing it first. Each line goes straight to Write, so the level test is left to the
    // callers, which use DiagInfo for it.
    for (const std::string& line : lines) {
        Common::Log::Write(
            Common::Log::ClassName(Common::Log::Class::Render_Vulkan), Common::Log::Level::Info,
            "video_core/renderer_vulkan/rasterizer/vk_rasterizer", 0, function, line);
    }
}

// Most uses pass this as the last argument of a census call rather than test it around the call,
// so the census still counts its draws and dispatches when Info lines are off.
bool DiagInfo() {
    return Common::Log::ShouldLog(Common::Log::Level::Info);
}

// The program hash of the last of a pipeline's graphics stages of `stage`.
u64 DiagStageHash(const Pipeline& pipeline, Shader::LogicalStage stage) {
    // A stage the pipeline lacks comes back null and gives hash 0, so a record with no fragment
    // stage carries 0 in that field.
    const Shader::Info* info = pipeline.GetStage(stage);
    return info != nullptr ? info->pgm_hash : 0;
}

// True when no 2 MiB granule of [begin, end) took a GPU write after `clock`.
bool GranulesUnchangedSince(u64 begin, u64 end, u64 clock) {
    // An empty range counts as unchanged. Returning here also keeps end - 1 below from wrapping
    // when end is 0.
    if (begin >= end) {
        return true;
    }
    // The end is exclusive, so the last granule is the one holding byte end - 1: for end 0x200000
    // that is granule 0, for 0x200001 it is granule 1. Both bounds are clamped to kGranuleCount -
    // 1, so a range lying wholly above the last granule tests that last entry alone.
    const u64 last = std::min((end - 1) >> 21, VideoCore::kGranuleCount - 1);
    for (u64 g = std::min(begin >> 21, last); g <= last; ++g) {
        // The comparison is strict: a granule stamped with exactly `clock` still counts as
        // unchanged.
        if (VideoCore::g_granule_gen[g].load(std::memory_order_relaxed) > clock) {
            return false;
        }
    }
    return true;
}

// The pipeline's census traits from its stages.
u8 DiagTraits(const Pipeline& pipeline) {
    u8 traits = 0;
    // A compute pipeline is examined at its single Compute slot, any other pipeline at stages 0 to
    // 4. Stages that are not present are skipped in the loop.
    const size_t first =
        pipeline.IsCompute() ? static_cast<size_t>(Shader::LogicalStage::Compute) : 0;
    const size_t last = pipeline.IsCompute() ? first + 1 : first + 5;
    for (size_t i = first; i < last; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        // Bits are only ever added, so the result is the union over the stages and says nothing
        // about which stage set a bit. DiagDrawEndOn keeps it in the census per pipeline, which
        // spares this walk on later draws.
        traits |= info->has_readconst ? PbCensus::kTraitDma : 0;
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.buffer_type == Shader::BufferType::Guest) {
                traits |= buffer.is_written ? PbCensus::kTraitWritesBuffer : 0;
                traits |= buffer.is_formatted ? PbCensus::kTraitFormattedRead : 0;
            } else if (buffer.buffer_type == Shader::BufferType::ClipPlanes) {
                traits |= PbCensus::kTraitClipBuffer;
            } else {
                traits |= PbCensus::kTraitSpecialBuffer;
            }
        }
        for (const Shader::ImageResource& image : info->images) {
            traits |= image.is_written ? PbCensus::kTraitWritesImage : 0;
        }
    }
    return traits;
}

// The draw's resource key over the pipeline's stages: each buffer's V#,
// image's T#, sampler's S# and user-data register named in the stage's
// mask.
void DiagResourceKey(const Pipeline& pipeline, PbCensus::ResourceKey& key) {
    // The caller reuses one thread_local key for draw after draw, so the previous draw's words and
    // items have to go before anything is added.
    key.words.clear();
    key.items.clear();
    // Values are laid end to end in words, and items records the stage and length of each one, so
    // the flat array can be split up again. A 16-byte value adds four words and the item {stage,
    // 4}. Sizes are taken in whole 32-bit words.
    const auto add = [&key](u8 stage, const void* data, size_t bytes) {
        const size_t words = bytes / 4;
        const size_t at = key.words.size();
        key.words.resize(at + words);
        std::memcpy(key.words.data() + at, data, words * 4);
        key.items.push_back({stage, static_cast<u16>(words)});
    };
    for (u8 i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            const AmdGpu::Buffer sharp = buffer.GetSharp(*info);
            add(i, &sharp, sizeof(sharp));
        }
        for (const Shader::ImageResource& image : info->images) {
            const AmdGpu::Image sharp = image.GetSharp(*info);
            add(i, &sharp, sizeof(sharp));
        }
        for (const Shader::SamplerResource& sampler : info->samplers) {
            const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(sampler, *info);
            add(i, &sharp, sizeof(sharp));
        }
        // Clearing the lowest set bit on each pass visits the registers in ascending order: mask
        // 0b10100 gives 2, then 4. A register past the end of user_data is added as 0, not
        // skipped, so the number of items depends on the mask alone.
        for (u32 mask = info->ud_mask; mask != 0; mask &= mask - 1) {
            const u32 reg = static_cast<u32>(std::countr_zero(mask));
            const u32 value = reg < info->user_data.size() ? info->user_data[reg] : 0;
            add(i, &value, sizeof(value));
        }
    }
}

// ORVANE_NEO_REG_DIAG, read on first use.
bool DiagNeoRegs() {
    // The static is initialised once, so a later change to the environment has no effect, and the
    // test stays cheap enough for DiagDrawBegin to make it per draw.
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_NEO_REG_DIAG"));
    return on;
}

// There is one state for the whole process, unlike the censuses that are kept per thread. It is
// built on the first call and lives until exit.
NeoRegDiag& DiagNeoRegState() {
    static NeoRegDiag state;
    return state;
}

void DiagNeoRegLines(const AmdGpu::Regs& regs) {
    NeoRegDiag& state = DiagNeoRegState();
    const auto& r = regs.reg_array;
    const std::array<u32, 5> locations{r[NeoRegDiag::kPaScAaConfig], r[NeoRegDiag::kSampleLocs[0]],
                                       r[NeoRegDiag::kSampleLocs[1]], r[NeoRegDiag::kSampleLocs[2]],
                                       r[NeoRegDiag::kSampleLocs[3]]};
    const u64 t_us = SteadyNowNs() / 1000;
    const bool warn = Common::Log::ShouldLog(Common::Log::Level::Warning);
    // SampleLocations is called whatever the log level is, and only the write depends on `warn`.
    // The state therefore keeps seeing the registers while warnings are off. DepthRegisters below
    // is handled the same way.
    if (const auto line = state.SampleLocations(locations, r[NeoRegDiag::kCbColor0Pitch],
                                                r[NeoRegDiag::kCbColor0Slice], t_us);
        line && warn) {
        LOG_WARNING(Render_Vulkan, "{}", *line);
    }
    std::array<u32, 16> depth{};
    for (size_t i = 0; i < depth.size(); ++i) {
        depth[i] = r[NeoRegDiag::kDepthRegs[i]];
    }
    if (const auto line = state.DepthRegisters(depth); line && warn) {
        LOG_WARNING(Render_Vulkan, "{}", *line);
    }
}

// The merge probe's record of a draw.
void DiagMergeRecord(const Pipeline& pipeline, const AmdGpu::Regs& regs, bool is_indexed,
                     u32 index_offset, MergeProbe::Record& record) {
    record.pipeline = &pipeline;
    record.fs_hash = DiagStageHash(pipeline, Shader::LogicalStage::Fragment);
    record.vs_hash = DiagStageHash(pipeline, Shader::LogicalStage::Vertex);
    for (size_t i = 0; i < record.stages.size(); ++i) {
        MergeProbe::StageRecord& stage = record.stages[i];
        // The caller reuses one record per thread, so the stage is emptied before the null test.
        // Otherwise a stage this pipeline lacks would keep the data of an earlier draw, and the
        // push_back calls below would pile up from draw to draw.
        stage = {};
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        // At most the first 16 user-data words are kept; a shorter array is copied whole.
        stage.ud.assign(info->user_data.begin(),
                        info->user_data.begin() +
                            static_cast<s64>(std::min<size_t>(info->user_data.size(), 16)));
        stage.flat = info->flattened_ud_buf;
        for (const Shader::BufferResource& buffer : info->buffers) {
            const AmdGpu::Buffer sharp = buffer.GetSharp(*info);
            std::array<u64, 2> words{};
            std::memcpy(words.data(), &sharp, sizeof(words));
            // The descriptor is split in two: the address goes to bases, and everything outside
            // the low 44 bits of the first word goes to shape. A first word of 0x0010000012345000
            // leaves 0x0010000000000000 in shape, so two draws that differ only in the buffer
            // address have equal shapes and different bases.
            stage.bases.push_back(sharp.BaseAddress());
            stage.shape.push_back(words[0] & ~((u64{1} << 44) - 1));
            stage.shape.push_back(words[1]);
        }
        for (const Shader::ImageResource& image : info->images) {
            const AmdGpu::Image sharp = image.GetSharp(*info);
            std::array<u32, 8> words{};
            std::memcpy(words.data(), &sharp, sizeof(words));
            stage.img.insert(stage.img.end(), words.begin(), words.end());
        }
    }
    const VideoCore::DrawVertexNote& vn = VideoCore::t_draw_vertex_note;
    // The vertex buffer addresses come from the thread's vertex note, not from the pipeline's
    // stages. Only its first `count` entries are meaningful.
    record.vbase.assign(vn.bases.begin(), vn.bases.begin() + vn.count);
    const auto& r = regs.reg_array;
    // The low 8 bits of one register become bits 32 to 39, and the other supplies the low 32 bits
    // with bit 0 cleared: 0x12 and 0x34567801 give 0x1234567800. A draw without indices records 0.
    record.ibase = is_indexed ? (u64{r[0xA1F9] & 0xFF} << 32) | (r[0xA1FA] & ~1u) : 0;
    record.ioff = index_offset;
    record.count = r[0xC24C];
    // An instance count of 0 is recorded as 1.
    record.inst = r[0xC24D] != 0 ? r[0xC24D] : 1;
}

// One written buffer of any type, or one written image, is enough. A missing stage counts as
// writing nothing.
bool DiagComputeWrites(const Shader::Info* info) {
    if (info == nullptr) {
        return false;
    }
    return std::ranges::any_of(info->buffers, [](const auto& b) { return b.is_written; }) ||
           std::ranges::any_of(info->images, [](const auto& i) { return i.is_written; });
}

} // namespace

// These are running totals that are read and not reset, so what happened during a stage is the
// difference between two snapshots. The fields are filled by position, and their order must follow
// the declaration of Snapshot.
PbCensus::Snapshot Rasterizer::PbSnapshot() const {
    // The read-bind memo's misses: its lookups less its hits.
    const VideoCore::BufferCache::MemoStats& memo = buffer_cache.ObtainStats();
    return {RecordPosition(), buffer_cache.UploadCount(),
            shared->mapping_epoch.load(std::memory_order_relaxed), PreparedGeneration(),
            memo.read_lookups - memo.read_hits};
}

// Takes the baselines that the later calls for the same draw measure against, so it has to run
// before the first DiagDrawMarkOn and before DiagDrawRecordedOn and DiagDrawEndOn. Without it they
// would subtract the previous draw's clock and upload count.
void Rasterizer::DiagDrawBegin() {
    DrawDiagState& d = draw_diag;
    if (VideoCore::g_pb_census != 0) {
        const AmdGpu::Regs& regs = Registers();
        // The census knows these values by position alone, so an entry added, removed or moved
        // here has to be matched by kObservedSources and by the census's own view of the order.
        // Without a command processor its entry is 0.
        const std::array<u64, PbCensus::kObservedSources> sources{
            VideoCore::g_dirty_epoch.load(std::memory_order_relaxed),
            VideoCore::g_image_epoch.load(std::memory_order_relaxed),
            shared->mapping_epoch.load(std::memory_order_relaxed),
            PreparedGeneration(),
            texture_cache.SamplerGeneration(),
            (u64{regs.reg_array[0xA021] & 0xFF} << 32 | regs.reg_array[0xA020]) & 0xFFFFFFFFFFull,
            VideoCore::MemoryTracker::gpu_clear_epoch.load(std::memory_order_relaxed),
            Common::FaultMonitor::download_calls.load(std::memory_order_relaxed),
            texture_cache.MetadataGeneration(),
            liverpool != nullptr ? liverpool->ContextChangeCounter() : 0,
            scheduler.CurrentTick()};
        // The read-bind, texture bind and render-state memos stamp what they
        // store with the census draw.
        PbCensus::Census& census = PbCensus::Thread();
        // Begin comes before the draw number is read, so the stamp in g_pb_draw is the number the
        // census holds once this draw is open. The thread's memo maximum restarts at 0, and what
        // DiagDrawEndOn reads back covers this draw alone.
        census.Begin(sources, render_state_memo.store_draw, PbSnapshot());
        VideoCore::g_pb_draw = census.Draws();
        VideoCore::t_pb_memo_max = 0;
    }
    if (VideoCore::g_native_census) {
        d.position_at_start = RecordPosition();
    }
    // The note is emptied so that a draw which binds fewer vertex buffers, or no index buffer,
    // does not report those of the draw before it.
    if (VideoCore::g_draw_vertex_note) {
        VideoCore::t_draw_vertex_note = {};
    }
    // These three are set for every draw, whatever switches are on. A draw that never reaches
    // StaticKeyNote leaves static_key_bits at 0 and so adds no event bits, and DrawTagScope reads
    // draw_repeat_applied when it is destroyed.
    draw_repeat_applied = false;
    ++static_key_serial;
    static_key_bits = 0;
    if (Core::Switches::native_timing) {
        d.upload_at_start = buffer_cache.UploadCount();
    }
    // The switch is copied once per draw, so the marks and the end of a draw agree on whether
    // last_tsc and the cycle slots were prepared.
    d.cost = Core::Switches::draw_cost;
    if (d.cost) {
        // last_tsc is the start of the first split. The cycle slots and the thread's binding
        // record are added to during the draw, so both must start from zero.
        d.last_tsc = Common::FencedRDTSC();
        d.cycles = {};
        DrawCost::ThreadBinding() = {};
    }
    // Two summaries of the switches: `marks` covers the diagnostics that work in DiagDrawMarkOn,
    // `tail` those that work in DiagDrawRecordedOn and DiagDrawEndOn. A diagnostic added to one of
    // those methods belongs in the matching condition. The register lines appear only in `marks`,
    // as they are written at the Bound mark.
    d.marks = draw_probe.active || d.cost || VideoCore::g_pb_census != 0 || DiagNeoRegs();
    d.tail = draw_probe.active || d.cost || VideoCore::g_pb_census != 0 ||
             VideoCore::g_native_census || Core::Switches::native_timing ||
             Core::Switches::merge_probe;
    draw_probe.Mark(3);
}

void Rasterizer::DiagDrawMarkOn(DrawMark mark) {
    DrawDiagState& d = draw_diag;
    // The cost split: the cycles since the previous split go to `stage`.
    const auto split = [&](size_t stage) {
        if (!d.cost) {
            return;
        }
        // One clock reading ends this interval and starts the next, so no cycles are lost between
        // stages. With last_tsc at 1000 and a reading of 1600, the stage gains 600 and the next
        // interval runs from 1600.
        const u64 now = Common::FencedRDTSC();
        d.cycles[stage] += now - d.last_tsc;
        d.last_tsc = now;
    };
    const bool pb = VideoCore::g_pb_census != 0;
    switch (mark) {
    case DrawMark::RenderState:
        // Marks 4 and 5 bracket the cost split and the census point, so the time these take falls
        // between two marks and is not charged to the next stage. The pairs 8 and 9, 10 and 11,
        // and 12 and 13 work the same way.
        draw_probe.Mark(4);
        split(0);
        if (pb) {
            // Point 1 passes an empty snapshot, while points 2 to 4 pass the current counters.
            PbCensus::Thread().Point(1, {});
        }
        draw_probe.Mark(5);
        break;
    case DrawMark::Bound:
        if (pb) {
            PbCensus::Thread().Point(2, PbSnapshot());
        }
        if (d.cost) {
            const u64 now = Common::FencedRDTSC();
            // This interval is shared out over three slots instead of using split. The binding
            // code has measured its buffer and texture cycles, and slot 3 takes the rest: of 1000
            // cycles with 300 and 500 measured, 200 remain. The min stops the unsigned subtraction
            // from wrapping if the measured parts exceed the whole; 600 and 500 out of 1000 leave
            // 0.
            const u64 all = now - d.last_tsc;
            const DrawCost::BindingCycles& b = DrawCost::ThreadBinding();
            d.cycles[1] += b.buffers;
            d.cycles[2] += b.textures;
            d.cycles[3] += all - std::min(all, b.buffers + b.textures);
            d.last_tsc = now;
        }
        draw_probe.Mark(6);
        draw_probe.Mark(7);
        if (DiagNeoRegs()) {
            DiagNeoRegLines(Registers());
        }
        break;
    case DrawMark::RenderingBegun:
        draw_probe.Mark(8);
        split(4);
        if (pb) {
            PbCensus::Thread().Point(3, PbSnapshot());
            // The clock is read after the census point, and at InputBound before the next one, so
            // input_cycles covers the input binding without the census's own work. A draw the
            // census does not time stores 0.
            d.input_tsc = PbCensus::Thread().Timed() ? Common::FencedRDTSC() : 0;
        }
        draw_probe.Mark(9);
        break;
    case DrawMark::InputBound:
        draw_probe.Mark(10);
        split(5);
        if (pb) {
            PbCensus::Census& census = PbCensus::Thread();
            d.input_cycles = census.Timed() ? Common::FencedRDTSC() - d.input_tsc : 0;
            census.Point(4, PbSnapshot());
        }
        draw_probe.Mark(11);
        break;
    case DrawMark::Emitted:
        draw_probe.Mark(12);
        split(6);
        draw_probe.Mark(13);
        break;
    // Neither this mark nor SchedulerBegun splits the cost, so the cycles spent here run on into
    // whichever split comes next.
    case DrawMark::DynamicState:
        draw_probe.Mark(14);
        draw_probe.Mark(15);
        break;
    case DrawMark::SchedulerBegun:
        draw_probe.Mark(16);
        draw_probe.Mark(17);
        break;
    }
}

void Rasterizer::DiagDrawRecordedOn(const GraphicsPipeline* pipeline, const RenderState& rs,
                                    bool dyn, u32 query) {
    // Only the address is kept, so `rs` must stay alive until DiagDrawEndOn, which hands its bytes
    // to the merge probe and then clears the pointer.
    draw_diag.render_state = &rs;
    // The binder's answers are saved now because they are needed later: DiagDrawEndOn uses both
    // values, and DrawTagScope's destructor uses `textured` after that.
    draw_diag.textured = !binder->ImageDescriptors().empty();
    draw_diag.tex_misses = binder->TexMemoMissesThisDraw();
    if (VideoCore::g_native_census) {
        const auto images = binder->ImageDescriptors();
        // The lists have a fixed size, so noting a draw allocates nothing for them. A draw with
        // more than 64 images or 64 buffers is noted by its first 64.
        std::array<NativeCensus::ImageInfo, 64> image_list{};
        const size_t image_count = std::min(images.size(), image_list.size());
        for (size_t i = 0; i < image_count; ++i) {
            image_list[i] = {reinterpret_cast<u64>(static_cast<VkSampler>(images[i].sampler)),
                             reinterpret_cast<u64>(static_cast<VkImageView>(images[i].imageView)),
                             static_cast<u32>(images[i].imageLayout)};
        }
        const auto buffers = binder->BufferDescriptors();
        std::array<u64, 64> buffer_list{};
        const size_t buffer_count = std::min(buffers.size(), buffer_list.size());
        for (size_t i = 0; i < buffer_count; ++i) {
            buffer_list[i] = reinterpret_cast<u64>(static_cast<VkBuffer>(buffers[i].buffer));
        }
        const VideoCore::DrawVertexNote& vn = VideoCore::t_draw_vertex_note;
        NativeCensus::Draw draw{};
        draw.pipeline = pipeline;
        draw.vs_hash = DiagStageHash(*pipeline, Shader::LogicalStage::Vertex);
        draw.fs_hash = DiagStageHash(*pipeline, Shader::LogicalStage::Fragment);
        draw.render_state = {reinterpret_cast<const u8*>(&rs), sizeof(rs)};
        draw.colour = rs.num_color_attachments != 0;
        draw.position_at_start = draw_diag.position_at_start;
        draw.position_now = RecordPosition();
        draw.dyn = dyn;
        draw.barrier = !binder->buffer_barriers.empty();
        draw.query_taken = query != OcclusionQueries::kNoQuery;
        // The image and buffer lists, like the render state bytes above, are views of storage in
        // this call or in the caller. They are valid for the Note call below and must not be kept
        // beyond it.
        draw.images = {image_list.data(), image_count};
        draw.buffers = {buffer_list.data(), buffer_count};
        // The count is cut to what the census record can hold, which also bounds the loop that
        // fills its three arrays.
        draw.vertex.count = std::min(vn.count, NativeCensus::kMaxVertexBuffers);
        for (u32 i = 0; i < draw.vertex.count; ++i) {
            draw.vertex.buffers[i] = vn.handles[i];
            draw.vertex.offsets[i] = vn.offsets[i];
            draw.vertex.strides[i] = vn.strides[i];
        }
        draw.vertex.index_buffer = vn.index_handle;
        draw.vertex.index_offset = vn.index_offset;
        draw.vertex.index_size = vn.index_size;
        draw.vertex.gpu_modified = vn.gpu_modified != 0;
        draw.viewport = {push_data.xoffset, push_data.yoffset, push_data.xscale, push_data.yscale};
        const NativeCensus::Census::Lines lines = NativeCensus::Thread().Note(draw, DiagInfo());
        DiagLog("NativeCensus2Note", lines.conditions);
        DiagLog("NativeCensusNote", lines.breaks);
    }
    draw_probe.Mark(18);
    draw_probe.Mark(19);
}

void Rasterizer::DiagDrawEndOn(const GraphicsPipeline* pipeline, bool memo_hit, bool repeated,
                               bool is_indexed, u32 index_offset) {
    // The probe is marked and finished before anything else, so the time spent below on building
    // samples and writing lines stays out of its figures.
    draw_probe.Mark(20);
    draw_probe.Finish();
    DrawDiagState& d = draw_diag;
    // DrawTagNote reads these bits later, so they must be settled before the draw's DrawTagScope
    // is destroyed. An upload shows as any difference from the count taken in DiagDrawBegin.
    if (Core::Switches::native_timing) {
        // Bits 5 and 6 belong to a full binding's static-key census note.
        draw_event_bits =
            (d.tex_misses != 0 ? DrawTagStats::kEventTexMiss : 0) |
            (buffer_cache.UploadCount() != d.upload_at_start ? DrawTagStats::kEventUploaded : 0) |
            (Core::Switches::static_key_census && !repeated ? static_key_bits : 0);
    }
    if (d.cost) {
        const u64 now = Common::FencedRDTSC();
        // Slot 7 takes everything since the last split. The same reading goes to the census as the
        // time of the sample, so the work below is counted in neither.
        d.cycles[7] += now - d.last_tsc;
        DrawCost::DrawSample sample{};
        sample.pipeline = pipeline;
        sample.fs_hash = DiagStageHash(*pipeline, Shader::LogicalStage::Fragment);
        sample.vs_hash = DiagStageHash(*pipeline, Shader::LogicalStage::Vertex);
        sample.colour_mask = pipeline->Key().mrt_mask;
        // A pipeline whose key enables no colour target counts as depth only.
        sample.depth_only = sample.colour_mask == 0;
        sample.repeat = repeated;
        sample.textured = d.textured;
        sample.cycles = d.cycles;
        const BindStats::DrawCost& bc = BindStats::ThreadDrawCost();
        // The binding counters run on from draw to draw, so each draw's share is the change since
        // the value kept last time: 5800 against a kept 5000 gives 800 and keeps 5800. Each
        // counter may be read this way only once per draw, since a second call would return 0.
        const auto delta = [](u64 now_value, u64& kept) {
            const u64 change = now_value - kept;
            kept = now_value;
            return change;
        };
        sample.sub[0] = delta(bc.find_cycles, d.kept_find);
        sample.sub[1] = delta(bc.special_cycles, d.kept_special);
        sample.sub[2] = delta(bc.cache_cycles, d.kept_cache);
        const DrawCost::BindingCycles& tb = DrawCost::ThreadBinding();
        // The first three slots of `sub` hold the differences above, so texture phase k lands in
        // slot 3 + k.
        for (u32 k = 0; k < DrawCost::kTexturePhases; ++k) {
            sample.sub[3 + k] = tb.texture_phases[k];
        }
        DrawCost::SlowTexture slow{};
        slow.fs_hash = sample.fs_hash;
        slow.tex_cycles = d.cycles[2];
        slow.first_pass = tb.first_pass;
        slow.find_texture = tb.view_lookup;
        slow.transit = tb.transition;
        // The names stay valid while the line is built.
        thread_local std::string format_name;
        thread_local std::string layout_name;
        // Zero cycles means no image was recorded as the slowest in this draw. The image fields
        // then keep their defaults and no names are built.
        if (tb.slowest.cycles != 0) {
            format_name = vk::to_string(static_cast<vk::Format>(tb.slowest.format));
            layout_name = vk::to_string(static_cast<vk::ImageLayout>(tb.slowest.layout_before));
            slow.image_address = tb.slowest.address;
            slow.width = tb.slowest.width;
            slow.height = tb.slowest.height;
            slow.depth = tb.slowest.layers;
            slow.format = format_name;
            slow.depth_image = tb.slowest.depth;
            slow.tiled = tb.slowest.tiled;
            slow.layout_before = layout_name;
            slow.image_cycles = tb.slowest.cycles;
        }
        if (const auto line = DrawCost::ThreadSlowTextures().Note(slow)) {
            if (DiagInfo()) {
                DiagLog("DrawTail", {*line});
            }
        }
        DrawCost::DrawCostCensus& census = DrawCost::ThreadDraw();
        // Note takes every sample, but the report's inputs are gathered only when it answers that
        // a report is due.
        if (census.Note(sample, now, SteadyNowNs())) {
            DrawCost::ReportInputs in{};
            in.back_idle_cycles = Common::FaultMonitor::back_idle_total_ticks.load();
            in.dispatch_cycles = DrawCost::ThreadDispatch().total_cycles;
            in.dispatch_count = DrawCost::ThreadDispatch().total_count;
            for (size_t k = 0; k < 2; ++k) {
                const BindStats::DrawCost::Class& c = bc.classes[k];
                in.bindings[k] = {c.find_share,      c.walk, c.sync_rest, c.obtain_other,
                                  c.barrier_written, c.count};
            }
            in.special_bindings = bc.special_bindings;
            const BindStats::ReadRepeat& rr = BindStats::ThreadReadRepeat();
            in.read_lookups = rr.lookups;
            in.read_repeats = rr.repeats;
            in.read_clean_repeats = rr.clean_repeats;
            in.read_distinct = rr.distinct;
            DiagLog("NoteDrawCost",
                    census.Report(in, Common::FencedRDTSC(), SteadyNowNs(), DiagInfo()));
        }
    }
    // The pointer is null when DiagDrawRecordedOn has not run for this draw, and the probe then
    // has no render state to read.
    if (Core::Switches::merge_probe && d.render_state != nullptr) {
        MergeProbe::Probe& probe = MergeProbe::Thread();
        thread_local MergeProbe::Record record;
        DiagMergeRecord(*pipeline, Registers(), is_indexed, index_offset, record);
        record.rt = probe.NoteRenderState(d.render_state, sizeof(RenderState));
        DiagLog("NoteMergeProbe", probe.Note(record, DiagInfo()));
    }
    // Cleared on every draw, whether or not the probe is on, so that a later draw cannot reach a
    // render state that has gone out of scope.
    d.render_state = nullptr;
    if (VideoCore::g_pb_census != 0) {
        PbCensus::Census& census = PbCensus::Thread();
        // This is a reference into the census's own storage, so the assignment below saves the
        // traits there and DiagTraits runs only while they are still unknown.
        u8& traits = census.Traits(pipeline);
        if (traits == PbCensus::kTraitsUnknown) {
            traits = DiagTraits(*pipeline);
        }
        const AmdGpu::Regs& regs = Registers();
        PbCensus::EndInputs in{};
        in.pipeline = pipeline;
        in.traits = traits;
        in.clip_planes = (regs.reg_array[0xA204] & 0x3F) != 0;
        in.memo_hit = memo_hit;
        in.repeat_applied = repeated;
        in.tex_memo_misses = d.tex_misses;
        in.is_indexed = is_indexed;
        if (const AmdGpu::CpSplit::VertexInputsPayload* payload = native_payload) {
            // The split draw's payload in the packed form its record carried.
            const u32 attributes = std::min(payload->attribute_count,
                                            AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes);
            const u32 ranges =
                std::min(payload->range_count, AmdGpu::CpSplit::VertexInputsDerived::kMaxRanges);
            // Unused attribute slots are squeezed out: 16 header bytes, 32 bytes for each
            // attribute in use, then 16 for each range. With 3 attributes and 2 ranges, the ranges
            // start at byte 112 and the total is 144. The first copy takes header and attributes
            // in one piece, so it relies on the attributes following directly after 16 bytes in
            // the payload.
            std::memcpy(pb_payload.data(), payload, 16 + std::size_t{32} * attributes);
            std::memcpy(pb_payload.data() + 16 + std::size_t{32} * attributes,
                        payload->ranges.data(), std::size_t{16} * ranges);
            in.payload = {pb_payload.data(),
                          16 + std::size_t{32} * attributes + std::size_t{16} * ranges};
            in.payload_attributes = attributes;
            in.payload_buffers = ranges;
        }
        if (is_indexed) {
            in.index_tuple = {
                (u64{regs.reg_array[0xA1F9] & 0xFF} << 32) | (regs.reg_array[0xA1FA] & ~1u),
                index_offset, regs.reg_array[0xC24C], (regs.reg_array[0xA29F] & 3) == 0 ? 1u : 0u};
        } else {
            // An indexed draw's base has at most 40 bits, so an all-ones first value can never
            // equal one, and draws with and without indices never share a tuple.
            in.index_tuple = {~u64{0}, 0, 0, 0};
        }
        in.position = RecordPosition();
        in.memo_max = VideoCore::t_pb_memo_max;
        in.frames = Common::FaultMonitor::present_count.load(std::memory_order_relaxed);
        in.back_idle_ticks =
            Common::FaultMonitor::back_idle_total_ticks.load(std::memory_order_relaxed);
        const VideoCore::DrawVertexNote& vn = VideoCore::t_draw_vertex_note;
        PbCensus::VertexRecord vi{};
        vi.cycles = d.input_cycles;
        vi.count = vn.count;
        vi.gpu_modified = static_cast<s32>(vn.gpu_modified);
        vi.handles = vn.handles;
        // The handle is forced to 0 for a draw without indices, so an index buffer still held in
        // the note is not counted for it.
        vi.index_handle = is_indexed ? vn.index_handle : 0;
        vi.index_offset = static_cast<u32>(vn.index_offset);
        thread_local PbCensus::ResourceKey key;
        // The full resource key is built only when bit 1 of the census setting is on, because it
        // reads every descriptor of every stage. The key is thread_local, so the pointer stays
        // valid through End and its storage is reused.
        if ((VideoCore::g_pb_census & 2) != 0) {
            DiagResourceKey(*pipeline, key);
            in.key = &key;
        }
        // Closes the draw that DiagDrawBegin opened. An empty string means there is nothing to
        // write for this draw.
        const std::string line = census.End(in, vi, DiagInfo());
        if (!line.empty()) {
            DiagLog("PbCensusMaybeLog", {line});
        }
    }
}

// The vertex binding figures are written first because they do not depend on the census switch.
// The census's final lines then need only the frame and idle totals, as no draw is open at this
// point.
void Rasterizer::LogDrawStatisticsAtEnd() {
    buffer_cache.LogVertexBindingAtEnd();
    if (VideoCore::g_pb_census == 0) {
        return;
    }
    PbCensus::EndInputs in{};
    in.frames = Common::FaultMonitor::present_count.load(std::memory_order_relaxed);
    in.back_idle_ticks =
        Common::FaultMonitor::back_idle_total_ticks.load(std::memory_order_relaxed);
    DiagLog("PbCensusMaybeLog", PbCensus::FinalLines(in));
}

void Rasterizer::PbCensusDispatch(const ComputePipeline* pipeline, u32 stage) {
    if (VideoCore::g_pb_census == 0) {
        return;
    }
    // The pipeline is dereferenced only from stage 2 on, because the stage test comes first.
    // Earlier stages always report false, whatever the shader writes.
    const bool written =
        stage >= 2 && DiagComputeWrites(pipeline->GetStage(Shader::LogicalStage::Compute));
    PbCensus::Thread().Dispatch(stage, written);
}

// Lives for the length of one dispatch. The binding record it clears is the thread's one that
// draws also use, so the cycles read at the end belong to this dispatch and not to the work before
// it.
Rasterizer::DispatchCostNote::DispatchCostNote(const ComputePipeline* pipeline_)
    : pipeline{pipeline_}, start{Core::Switches::draw_cost ? Common::FencedRDTSC() : 0} {
    if (Core::Switches::draw_cost) {
        DrawCost::ThreadBinding() = {};
    }
}

// Noting in the destructor covers every way out of the dispatch, early returns included.
Rasterizer::DispatchCostNote::~DispatchCostNote() {
    NoteDispatchCost(*this);
}

void Rasterizer::NoteDispatchCost(const DispatchCostNote& note) {
    // Counted before the switch is tested, so the total stays right when the cost census is off.
    Common::FaultMonitor::dispatch_count.fetch_add(1, std::memory_order_relaxed);
    if (!Core::Switches::draw_cost) {
        return;
    }
    const u64 now = Common::FencedRDTSC();
    DrawCost::DispatchSample sample{};
    sample.pipeline = note.pipeline;
    sample.cycles = now - note.start;
    // A dispatch that ended without a pipeline is still noted with its cycles; its hash, resource
    // counts and binding cycles stay 0.
    if (note.pipeline != nullptr) {
        const Shader::Info* info = note.pipeline->GetStage(Shader::LogicalStage::Compute);
        sample.cs_hash = info != nullptr ? info->pgm_hash : 0;
        sample.buffers = info != nullptr ? static_cast<u32>(info->buffers.size()) : 0;
        sample.images = info != nullptr ? static_cast<u32>(info->images.size()) : 0;
        const DrawCost::BindingCycles& b = DrawCost::ThreadBinding();
        sample.buffer_cycles = b.buffers;
        sample.texture_cycles = b.textures;
    }
    DiagLog("NoteDispatchCost",
            DrawCost::ThreadDispatch().Note(sample, now, SteadyNowNs(), DiagInfo()));
}

// Builds a key from the pipeline's address and the descriptors of its stages, then lets the census
// compare it under the current clocks. It has to run after DiagDrawBegin, which advances the
// serial and clears the bits, and before DiagDrawEndOn, which collects them.
void Rasterizer::StaticKeyNote(const Pipeline& pipeline) {
    StaticKey::Draw draw{};
    draw.Add(reinterpret_cast<u64>(&pipeline));
    for (size_t i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        for (const Shader::BufferResource& resource : info->buffers) {
            const AmdGpu::Buffer sharp = resource.GetSharp(*info);
            // A stride of 0 counts as 1, so 256 records then span 256 bytes. The product is formed
            // in 64 bits: stride 16 with 0x20000000 records gives 0x200000000, which would not fit
            // in 32.
            const u64 bytes = u64{std::max(sharp.Stride(), 1u)} * sharp.NumRecords();
            draw.AddBuffer(sharp.dw, sharp.BaseAddress(), bytes,
                           resource.buffer_type == Shader::BufferType::Guest);
        }
        for (const Shader::ImageResource& resource : info->images) {
            draw.Add(resource.GetSharp(*info));
        }
        for (const Shader::SamplerResource& resource : info->samplers) {
            draw.Add(Shader::ReadSamplerSharp(resource, *info));
        }
        draw.textured = draw.textured || !info->images.empty();
    }
    // The granule clock is loaded with acquire, so the granule stamps that GranulesUnchangedSince
    // reads later cannot be read ahead of it. The other counters are plain relaxed readings.
    const StaticKey::Clocks clocks{
        .frame = Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed),
        .granule_clock = VideoCore::g_granule_clock.load(std::memory_order_acquire),
        .image_epoch = VideoCore::g_image_epoch.load(std::memory_order_relaxed),
        .prepared_generation = PreparedGeneration(),
        .second_generation = texture_cache.SamplerGeneration(),
        .mapping_epoch = shared->mapping_epoch.load(std::memory_order_relaxed),
    };
    std::unordered_set<u32>& heap_ids = BindStats::StaticKeyHeapBuffers();
    StaticKey::Census::Result result = StaticKey::Thread().Note(
        draw, clocks, static_key_serial, GranulesUnchangedSince, heap_ids.size(), DiagInfo());
    static_key_bits = result.event_bits;
    // The set is the shared one and not a copy. Its size was already passed to Note, so emptying
    // it here makes the next window count its own buffers from zero.
    if (result.window_ended) {
        heap_ids.clear();
    }
    DiagLog("BindResources", result.lines);
}

// Uses the event bits that DiagDrawEndOn stored and the tag that DrawTagScope took at the start.
// Without a command processor the stamp is 0.
void Rasterizer::DrawTagNote(const GraphicsPipeline* pipeline, u32 kind, u64 cycles) {
    const u64 stamp = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    DiagLog("DrawTagNote",
            draw_tags.Note(draw_tag, pipeline, kind, cycles, stamp, draw_event_bits, DiagInfo()));
}

// Both switches are needed, as the event bits are only produced with native timing on. `start` is
// initialised from `on`, so `on` must stay declared before it in the class. The tag is read now,
// so the note made at the end carries the tag current when the draw began.
Rasterizer::DrawTagScope::DrawTagScope(Rasterizer& owner_, const GraphicsPipeline* pipeline_)
    : owner{owner_}, pipeline{pipeline_}, on{Core::Switches::draw_tag &&
                                             Core::Switches::native_timing},
      start{on ? Common::FencedRDTSC() : 0} {
    if (on && owner.liverpool != nullptr) {
        owner.draw_tag = owner.liverpool->CurrentDrawTag();
    }
}

Rasterizer::DrawTagScope::~DrawTagScope() {
    if (!on || pipeline == nullptr) {
        return;
    }
    // The generic draw tails: 4 full untextured, 5 repeat untextured, 6
    // full textured, 7 repeat textured.
    const bool textured = owner.draw_diag.textured;
    // Both flags were left by the draw that has just ended, so the scope must be destroyed before
    // the next DiagDrawBegin resets them. The clock is read before DrawTagNote is entered, which
    // keeps the note's own work out of the cycles.
    const u32 kind = 4 + (owner.draw_repeat_applied ? 1u : 0u) + (textured ? 2u : 0u);
    owner.DrawTagNote(pipeline, kind, Common::FencedRDTSC() - start);
}

} // namespace Vulkan
