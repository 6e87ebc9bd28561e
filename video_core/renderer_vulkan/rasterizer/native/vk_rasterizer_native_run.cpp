// The GPU-direct run in the rasterizer: the draw tail's opening of a run
// (NativeOpen: checks, the opener's slots, the run block in the stream
// buffer, the run's bindings), the opener's indexed indirect draw with its
// count word, the joins of later split draws (NativeJoin: the cheap checks,
// the placement of every covered slot, stream and index through the buffer
// cache, the member's record and draw command), the close and the
// statistics lines. The variant reads user data, buffer offsets and
// ranges (and, in a colour run, its vertex binding offsets) from the member
// records; the images, the index buffer and every other binding stay the
// opener's.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

using Common::Switch::Env;

// VGT_INDX_OFFSET, which the GPU verification reads beside a draw's vertex
// offset.
constexpr u32 kNativeRunIndxOffset = 0xA102;

// The cached buffers the GPU verification looks its addresses up in.
class NativeRunCachedBuffers final : public NativeBufferLookup {
public:
    explicit NativeRunCachedBuffers(VideoCore::BufferCache& cache_) : cache{cache_} {}
    bool BaseAt(u64 address, u32 kind, u64& base) const override {
        VideoCore::Buffer* const buffer = cache.NativeBufferAt(address, 0, kind);
        base = buffer != nullptr ? buffer->CpuAddr() : 0;
        return buffer != nullptr;
    }

private:
    VideoCore::BufferCache& cache;
};

// Lines of this unit's own refusals beside the open-fail table's.
constexpr s32 kNativeRunWrittenLine = 5275; // a covered slot is written by the stages
constexpr u64 kNativePtDbgBytes = 65536;
constexpr s32 kNativeRunPageTableLine = 5322; // segment runs; no device addresses

// The run's recorded draw: the run block's draw commands up to its count
// word.
struct NativeRunIndirectDraw {
    vk::Pipeline pipeline;
    vk::Buffer buffer;
    u64 commands;
    u64 count;
    void operator()(vk::CommandBuffer cmdbuf) const {
        GraphicsBindTracker::Bind(cmdbuf, pipeline);
        cmdbuf.drawIndexedIndirectCount(buffer, commands, buffer, count, NativeRunBlock::kMaxDraws,
                                        NativeRunBlock::kDrawBytes);
    }
};
static_assert(std::is_trivially_copyable_v<NativeRunIndirectDraw>);

// The opener's index buffer from the buffer's start: members address their
// indices by their first index.
struct NativeRunIndexBind {
    vk::Buffer buffer;
    vk::IndexType type;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindIndexBuffer(buffer, 0, type);
    }
};

// A plain run's vertex streams at the run's offsets (the remainders of a
// rebased run), each up to its buffer's end: a member whose streams lie
// whole vertices on reads them through its draw's vertex offset. A stream
// without a buffer stays unbound, as the ordinary binding leaves it.
struct NativeRunVertexBind {
    u32 count;
    std::array<vk::Buffer, 16> buffers;
    std::array<vk::DeviceSize, 16> offsets;
    std::array<vk::DeviceSize, 16> sizes;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindVertexBuffers2(0, count, buffers.data(), offsets.data(), sizes.data(), nullptr);
    }
};
static_assert(std::is_trivially_copyable_v<NativeRunVertexBind>);

// A bindless run's image and sampler slots: the table's copy its opener
// resolved into, as set 1 of the variant's layout.
struct NativeRunBindlessSet {
    vk::PipelineLayout layout;
    vk::DescriptorSet set;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 1, 1, &set, 0, nullptr);
    }
};

// Whether the path may run at all in this process (read at first use).
bool NativeRunAllowed() {
    static const bool allowed =
        Common::Switch::Unsigned(Env("ORVANE_STREAM_MAX_SIZE"), 0, ~0ull) == 0 &&
        !Common::Switch::Flag(Env("ORVANE_MTB_P1")) && !VideoCore::g_epoch_defer_upload;
    return allowed;
}

int NativeRunViewportMemo() {
    static const int mode = Common::Switch::CharCode(Env("ORVANE_VIEWPORT_MEMO"));
    return mode;
}

u32 NativeRunIndexSize(const AmdGpu::Regs& regs) {
    return (regs.reg_array[AmdGpu::Reg::VgtDmaIndexType] & 3) != 0 ? 4 : 2;
}

u64 NativeRunHandle(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

// The slot walk over a pipeline's graphics stages: `visit` (slot index,
// stage Info, resource) for every buffer resource in binding order; false
// when a visit stops the walk.
template <typename Visit>
bool NativeRunWalkSlots(const Pipeline& pipeline, Visit&& visit) {
    u32 slot = 0;
    for (size_t i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        for (const Shader::BufferResource& resource : info->buffers) {
            if (!visit(slot, *info, resource)) {
                return false;
            }
            ++slot;
        }
    }
    return true;
}

} // namespace

void Rasterizer::NativeRefuse(s32 line) {
    NativeCountRefusal(native_stats, line, native_run.colour);
    native_run.open = false;
    native_prep.valid = false;
    native_prep_count = 0;
}

void Rasterizer::NativeClose(u32 reason) {
    NativeCountPrepRefusal(native_log_counters.prep, native_prep, rec_tag, rec_member, reason,
                           VideoCore::g_dirty_epoch.load(std::memory_order_acquire));
    native_prep.valid = false;
    if (!native_run.open) {
        return;
    }
    NativeCloseRun(native_run, reason, native_stats);
}

bool Rasterizer::NativePlaceInputs(const AmdGpu::CpSplit::VertexInputsPayload& payload,
                                   u32 index_offset,
                                   std::vector<vk::BufferMemoryBarrier2>& barriers,
                                   NativeJoinVi& out) {
    out = {};
    VideoCore::BufferBarriers placed;
    u64 placed_bytes = 0;
    const auto place = [&](u64 begin, u64 size, VideoCore::NativeRunAccess access, u64& buffer,
                           u64& offset) {
        const u64 end = begin + size;
        if (size == 0 || end < begin) {
            return false;
        }
        VideoCore::Buffer* found =
            buffer_cache.NativeRunSpan(begin, end, access, &placed, 0, true, -1, nullptr);
        if (found == nullptr) {
            return false;
        }
        buffer = NativeRunHandle(found->Handle());
        offset = begin - found->CpuAddr();
        placed_bytes = found->SizeBytes();
        return true;
    };
    const VideoCore::IndexRange index = VideoCore::IndexBufferRange(Registers(), index_offset);
    out.index_size = u32{1} << index.shift;
    bool ok = place(index.address, index.size, VideoCore::NativeRunAccess::IndexRead,
                    out.index_buffer, out.index_offset);
    out.stream_count = std::min<u32>(payload.attribute_count, 17);
    for (u32 i = 0; ok && i < std::min<u32>(out.stream_count, 16); ++i) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload.attributes[i];
        out.stream_stride[i] = attribute.stride;
        if (attribute.range_index == AmdGpu::CpSplit::VertexInputsDerived::kNoRange) {
            continue;
        }
        ok = place(attribute.address, attribute.size, VideoCore::NativeRunAccess::VertexRead,
                   out.stream_buffer[i], out.stream_offset[i]);
        out.stream_buffer_bytes[i] = ok ? placed_bytes : 0;
    }
    barriers.insert(barriers.end(), placed.begin(), placed.end());
    return ok;
}

bool Rasterizer::NativeOpen(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                            bool eligible, u32 ignored,
                            const AmdGpu::CpSplit::VertexInputsPayload* payload, bool colour) {
    (void)ignored;
    native_open_marks.fill(0);
    native_open_marks[0] = Common::FencedRDTSC();
    native_run = NativeRun{};
    native_run.legacy = variant == nullptr;
    native_run.colour = colour;
    const AmdGpu::Regs& regs = Registers();
    const int gpu_mode = AmdGpu::NativeRec::g_gpu_mode;
    const bool table = gpu_mode == 1 || gpu_mode == 3;
    const u32 slots = static_cast<u32>(binder->BufferDescriptors().size());

    // The room of the run's bindings in the slot list: refused here, so
    // that the appends below never run out of room.
    const u32 appended =
        NativeRunBindingCount(colour, static_cast<u32>(gpu_mode),
                              colour && (VideoCore::g_native_colour_diag & (1u << 12)) != 0);
    if (table &&
        (variant == nullptr || variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding) ==
                                   GraphicsPipeline::kNoBinding)) {
        NativeRefuse(NativeOpenLine::kNoRoom);
        return false;
    }
    if (const s32 line = NativeRoomLine(slots, appended, static_cast<u32>(gpu_mode),
                                        native_pt_on && Shader::g_native_pt == 2)) {
        NativeRefuse(line);
        return false;
    }
    if (payload == nullptr || !eligible || NativeRunViewportMemo() < 1 ||
        !instance.IsVertexInputDynamicStateSupported() || payload->attribute_count > 16 ||
        !NativeRunAllowed() || scheduler.GetRecordingWorker() == nullptr ||
        Scheduler::t_lane_mode) {
        NativeRefuse(NativeOpenLine::kPrecondition);
        return false;
    }
    // The head of a segment the back replays whole opens a run that draws
    // the whole segment. Page-table runs need the device addresses of the
    // page table and the fault buffer.
    bool segment = !native_run.legacy && NativeSegHead(colour, table, variant);
    if (!native_run.legacy && native_pt_on && !instance.GetVk12Features().bufferDeviceAddress) {
        NativeRefuse(kNativeRunPageTableLine);
        return false;
    }
    native_barriers.clear();
    const bool placed =
        NativePlaceInputs(*payload, native_open_index_offset, native_barriers, native_vi);
    if (native_run.legacy && !native_barriers.empty()) {
        // A legacy run opens after its draw was recorded: what the placement
        // entered in the buffers' states is recorded now, never dropped.
        NativeRecordCarried(pipeline);
    }
    if (!placed || native_vi.stream_count > 16 ||
        native_vi.index_offset % native_vi.index_size != 0) {
        NativeRefuse(NativeOpenLine::kJoinRecord);
        return false;
    }
    // The placement synchronised what the ordinary binding had already
    // bound: a barrier it found goes with the opener's. The run binds the
    // index buffer whole (members address their indices from its start), so
    // GPU writes anywhere in it are made visible to the run's index reads.
    for (const vk::BufferMemoryBarrier2& barrier : native_barriers) {
        binder->buffer_barriers.push_back(barrier);
    }
    native_barriers.clear();
    if (VideoCore::Buffer* index =
            native_run.legacy
                ? nullptr
                : buffer_cache.NativeBufferAt(
                      VideoCore::IndexBufferRange(regs, native_open_index_offset).address, 1, 28);
        index != nullptr && NativeRunHandle(index->Handle()) == native_vi.index_buffer) {
        if (const auto barrier = index->GetBarrier(VK_ACCESS_2_INDEX_READ_BIT,
                                                   VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT)) {
            binder->buffer_barriers.push_back(*barrier);
        }
    }

    // The opener's snapshot.
    native_open_marks[1] = Common::FencedRDTSC();
    NativeRun& run = native_run;
    run.pipeline = pipeline;
    run.ctx_stamp = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    std::memcpy(native_ctx.data(), &regs.reg_array[kNativeCtxBase], sizeof(native_ctx));
    if (Core::Switches::native_diag) {
        native_diag_ctx.assign(native_ctx.begin(), native_ctx.end());
    }
    run.tex_gen = PreparedGeneration();
    run.tex_meta_gen = texture_cache.MetadataGeneration();
    run.image_epoch = VideoCore::g_image_epoch.load(std::memory_order_relaxed);
    run.payload_key = payload->layout_generation;
    if (liverpool != nullptr) {
        for (u32 n = 0; n < 8; ++n) {
            run.draw_words[n] = liverpool->ColorExtent(n).raw;
        }
        run.draw_word8 = liverpool->DepthExtent().raw;
    }
    run.index_size = native_vi.index_size;
    run.index_buffer = native_vi.index_buffer;
    run.stream_count = native_vi.stream_count;
    run.stream_buffer = native_vi.stream_buffer;
    run.stream_offset = native_vi.stream_offset;
    run.stream_stride = native_vi.stream_stride;
    // A plain run's streams are bound at their offsets' remainders by their
    // strides when the quotients agree: members whose streams lie whole
    // vertices before the opener's still draw from non-negative vertex
    // offsets.
    if (!colour && !run.legacy) {
        NativeRebaseStreams(run, *payload);
        if (run.rebased && !native_first_rebase_logged) {
            native_first_rebase_logged = true;
            LOG_INFO(Render_Vulkan, "NativeRun: first plain run rebased to base vertex {}",
                     run.base_vertex);
        }
        for (u32 i = 0; i < std::min<u32>(run.stream_count, 16); ++i) {
            const u64 bytes = native_vi.stream_buffer_bytes[i];
            run.stream_reach[i] = bytes > run.stream_offset[i] ? bytes - run.stream_offset[i] : 0;
        }
    }

    // Colour runs: the opener's images, bindless slots and vertex streams.
    NativeMemberRecord colour_record{};
    native_vbuf = nullptr;
    if (colour) {
        if (const s32 line = NativeOpenColour(pipeline, variant, *payload, colour_record)) {
            NativeRefuse(line);
            return false;
        }
    }

    // The opener's slots.
    const auto descriptors = binder->BufferDescriptors();
    std::array<u32, 40> offsets{};
    std::array<u32, 40> ranges{};
    std::array<u64, 40> whole{};
    std::array<u64, 40> bases{};
    std::array<u64, 40> guest{};
    s32 refusal = 0;
    const bool walked = NativeRunWalkSlots(*pipeline, [&](u32 i, const Shader::Info&,
                                                          const Shader::BufferResource& resource) {
        if (i >= descriptors.size()) {
            refusal = NativeOpenLine::kMoreResources;
            return false;
        }
        if (resource.buffer_type != Shader::BufferType::Guest) {
            return true;
        }
        if (resource.is_written) {
            refusal = kNativeRunWrittenLine;
            return false;
        }
        const vk::DescriptorBufferInfo& bound = descriptors[i];
        const u64 offset = bound.offset + push_data.buf_offsets[i];
        if (offset > 0xFFFFFFFFull || !bound.buffer) {
            refusal = NativeOpenLine::kSlotBuffer;
            return false;
        }
        offsets[i] = static_cast<u32>(offset);
        ranges[i] =
            static_cast<u32>(std::min<u64>(bound.range - push_data.buf_offsets[i], 0xFFFFFFFFull));
        run.slot_buffer[i] = NativeRunHandle(bound.buffer);
        run.slot_mask |= u64{1} << i;
        return true;
    });
    u32 walked_slots = 0;
    NativeRunWalkSlots(*pipeline, [&](u32, const Shader::Info&, const Shader::BufferResource&) {
        ++walked_slots;
        return true;
    });
    if (!walked) {
        NativeRefuse(refusal);
        return false;
    }
    if (walked_slots != descriptors.size()) {
        NativeRefuse(NativeOpenLine::kFewerResources);
        return false;
    }
    const DrawRules::DrawOffsets draw_offsets =
        DrawRules::ReadDrawOffsets(regs, pipeline->FetchShader().get(),
                                   pipeline->GetStage(Shader::LogicalStage::Vertex) != nullptr
                                       ? pipeline->GetStage(Shader::LogicalStage::Vertex)->user_data
                                       : std::span<const u32>{});
    if (draw_offsets.first_instance != 0) {
        NativeRefuse(NativeOpenLine::kInstanceOffset);
        return false;
    }
    if (run.legacy) {
        // A legacy run draws nothing of its own: the draws that follow are
        // probed by the join and drawn the ordinary way, and the verification
        // compares the two.
        run.open = true;
        return true;
    }
    // Each covered slot is bound whole: its buffer's size, within what a
    // storage-buffer descriptor may span.
    const u64 max_range = instance.GetLimits().maxStorageBufferRange;
    const bool sized = NativeRunWalkSlots(
        *pipeline, [&](u32 i, const Shader::Info& info, const Shader::BufferResource& resource) {
            if ((run.slot_mask >> i & 1) == 0) {
                return true;
            }
            const u64 base = resource.GetSharp(info).BaseAddress();
            VideoCore::Buffer* buffer = buffer_cache.NativeBufferAt(base, 1, 31);
            if (buffer == nullptr || NativeRunHandle(buffer->Handle()) != run.slot_buffer[i]) {
                return false;
            }
            whole[i] = std::min<u64>(buffer->SizeBytes(), max_range);
            bases[i] = buffer->CpuAddr();
            guest[i] = base;
            return true;
        });
    if (!sized) {
        NativeRefuse(NativeOpenLine::kSlotBuffer);
        return false;
    }
    // The members native recording already entered after this draw.
    native_open_marks[4] = Common::FencedRDTSC();
    NativePrepareRun(*pipeline, *payload, offsets, ranges);

    // The recorded run's spans, placed once for the joins to come; their
    // barriers go with the opener's.
    if (Core::Switches::native_rec_run != 0) {
        native_barriers.clear();
        NativeRunValidate(pipeline, native_barriers);
        for (const vk::BufferMemoryBarrier2& barrier : native_barriers) {
            binder->buffer_barriers.push_back(barrier);
        }
        native_barriers.clear();
    }

    // GPU modes 1 and 3: the members native recording wrote into the job
    // slot's GPU record ring. Mode 1 binds the ring as the run's records,
    // mode 3 captures the members the ring would give for comparison;
    // outside ring mode the native table only passes the run block's
    // offsets.
    // A colour variant that fetches bindings through the opener's vertex
    // input takes only members whose fetched streams its joins compared:
    // none is prepared for it.
    // A segment whose preparation is refused opens the run without ring or
    // segment mode: the back reads the refusal's reason and draws the
    // members one by one, and they join it as any run's members. One that
    // recorded commands or moved the bindless copy on its way is not opened
    // at all.
    NativeTable staging{};
    const u64 recorded_before = scheduler.RecordedCount();
    const u32 epoch_before = run.bindless_epoch;
    const bool seg_refused =
        segment && !NativeSegPrepare(*pipeline, *payload, guest, offsets, ranges,
                                     draw_offsets.vertex_offset, staging);
    if (seg_refused &&
        (scheduler.RecordedCount() != recorded_before || run.bindless_epoch != epoch_before ||
         (run.bindless && BindlessState().table.CurrentCopy() != run.bindless_epoch))) {
        NativeRefuse(kNativeRunPageTableLine);
        return false;
    }
    segment = segment && !seg_refused;
    const bool ring_ok = table && !segment && !seg_refused && run.fetch_mask == 0 &&
                         NativeRingPrepare(*pipeline, *payload, guest, offsets, ranges, staging);
    const bool ring = ring_ok && gpu_mode == 1;
    const bool ring_verify = ring_ok && gpu_mode == 3;
    if (!ring && !segment) {
        staging = NativeTable{};
        staging.ring_mask = NativeRunBlock::kMaxDraws - 1;
        if (table && native_pt_on) {
            NativePtTable(run, guest, offsets, buffer_cache.PageTableBuffer().BufferDeviceAddress(),
                          buffer_cache.Faults().Bitmap().BufferDeviceAddress(), staging);
        }
    }
    if (table && native_pt_on) {
        // The variant reads the page table the buffer cache writes with
        // transfers.
        if (const auto barrier = buffer_cache.PageTableBuffer().GetBarrier(
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT)) {
            binder->buffer_barriers.push_back(*barrier);
        }
    }

    // The run block.
    native_open_marks[5] = Common::FencedRDTSC();
    VideoCore::StreamBuffer& stream = buffer_cache.StreamRing();
    if (!stream.IsHostCoherent()) {
        NativeRefuse(NativeOpenLine::kNotCoherent);
        return false;
    }
    const u64 table_bytes = table ? NativeRunBlock::kTableBytes : 0;
    const u64 recorded = scheduler.RecordedCount();
    run.tick_at_map = scheduler.CurrentTick();
    // With segment records on, every run's variant finds its members'
    // records through segment slot words.
    const bool seg_slots = native_seg_on && table && !segment;
    const auto [mapped, mapped_offset] = stream.Map(
        segment ? NativeSegLayout().bytes : NativeRunLayoutOf(table, seg_slots, 0, 0).bytes,
        binder->StorageAlignment());
    if (mapped == nullptr || scheduler.RecordedCount() != recorded ||
        scheduler.CurrentTick() != run.tick_at_map) {
        NativeRefuse(NativeOpenLine::kMapMoved);
        return false;
    }
    if (table) {
        if (seg_slots) {
            NativeSegOpenDefaults(mapped, stream.BufferDeviceAddress() + mapped_offset, ring,
                                  staging);
        }
        std::memcpy(mapped, &staging, sizeof(staging));
    }
    stream.Commit();
    run.block_offset = mapped_offset + table_bytes;
    run.block = mapped + table_bytes;
    run.draws = reinterpret_cast<NativeDrawCommand*>(run.block + NativeRunBlock::kDraws);
    run.draw_count_word = reinterpret_cast<u32*>(run.block + NativeRunBlock::kCount);
    NativeMemberRecord record = colour_record;
    record.user_data = push_data.ud_regs;
    record.slot_offset = offsets;
    record.slot_range = ranges;
    NativeWriteRecord(0, record, guest);
    NativeDrawCommand command{};
    command.index_count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    command.instance_count = DrawRules::InstanceCount(regs);
    command.first_index = static_cast<u32>(native_vi.index_offset / native_vi.index_size);
    const s64 opener_vertex =
        s64{draw_offsets.vertex_offset} + (run.rebased ? s64{run.base_vertex} : 0);
    command.first_instance = 0;
    if (opener_vertex < 0 || opener_vertex > 0x7fffffff) {
        NativeRefuse(NativeOpenLine::kVertexOffset);
        return false;
    }
    command.vertex_offset = static_cast<s32>(opener_vertex);
    std::memcpy(run.draws, &command, sizeof(command));
    run.draws_written = 1;
    *run.draw_count_word = 1;
    if (segment) {
        // The whole segment: its slot words, every member's draw command,
        // the table copies of its draw steps and the materials' slots.
        if (!NativeSegWrite(mapped, mapped_offset, stream.BufferDeviceAddress() + mapped_offset,
                            staging)) {
            native_seg.result = kNativeSegPrepareOther;
            NativeRefuse(kNativeRunPageTableLine);
            return false;
        }
        std::memcpy(mapped, &staging, sizeof(staging));
    }
    if (gpu_mode == 2) {
        NativeVerifyAgainstRecording(record, bases, payload, command, draw_offsets.vertex_offset);
    }

    // The covered slots read their offsets and ranges from the records.
    for (u64 mask = run.slot_mask; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        binder->CoverBufferSlot(s, whole[s]);
        push_data.buf_offsets[s] = 0;
    }
    const vk::Buffer stream_handle = stream.Handle();
    if (segment) {
        // The variant reads its members' records through the rings' device
        // addresses; the binding (read by the segment compare) is the
        // opener's ring where a descriptor can span it.
        if (kNativeGpuRingBytes <= instance.GetLimits().maxStorageBufferRange) {
            binder->AppendRunBuffer(variant->NativeRecordsBinding(), native_seg.ring_buffer, 0,
                                    kNativeGpuRingBytes);
        } else {
            binder->AppendRunBuffer(variant->NativeRecordsBinding(), stream_handle,
                                    run.block_offset, NativeRunBlock::kDraws);
        }
    } else if (ring) {
        binder->AppendRunBuffer(variant->NativeRecordsBinding(),
                                vk::Buffer{reinterpret_cast<VkBuffer>(native_ring.records)}, 0,
                                kNativeGpuRingBytes);
    } else {
        binder->AppendRunBuffer(variant->NativeRecordsBinding(), stream_handle, run.block_offset,
                                NativeRunBlock::kDraws);
    }
    if (colour && !NativeAppendColourBindings(variant)) {
        // The room check above leaves space for them: not reached.
        NativeRefuse(NativeOpenLine::kBindingRoom);
        return false;
    }
    if (table) {
        binder->AppendRunBuffer(variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding),
                                stream_handle, mapped_offset, NativeRunBlock::kTableBytes);
        // Page-table mode 2: the variant reports where the page table and
        // the bound buffers disagree.
        const u32 report = variant->GpuDirectBindingOf(GraphicsPipeline::kPageReportBinding);
        if (report != GraphicsPipeline::kNoBinding &&
            !binder->AppendRunBuffer(report, NativePtDbgBuffer(), 0, kNativePtDbgBytes)) {
            NativeRefuse(NativeOpenLine::kBindingRoom);
            return false;
        }
    }
    if (segment) {
        // Written above.
    } else if (ring) {
        NativeRingWrite();
    } else if (ring_verify) {
        NativeRingVerifyWrite();
    } else {
        NativePrepWriteRun();
    }
    native_ring.stats.legacy_opens += table && !ring_ok && !segment ? 1 : 0;
    // The segment continuation census: could this open have continued the
    // previous one's segment?
    NativeSegContKey census;
    census.pipeline =
        NativeFnv1a({reinterpret_cast<const u8*>(&pipeline->Key()), sizeof(GraphicsPipelineKey)});
    census.dynamic = NativeDynGroupHashes(scheduler.GetDynamicState());
    census.targets = NativeTargetsHash(regs);
    census.depth_extent = run.draw_word8;
    NativeSegContNote(native_seg_cont, census, native_stats);
    if (colour) {
        NativeNoteOpenPhases(Common::FencedRDTSC());
    }
    if (table && native_pt_on) {
        // The pages the variant found in no cached buffer are marked in the
        // fault buffer: it is read back when the draws end.
        FaultBufferPending() = true;
    }
    return true;
}

void Rasterizer::NativeTailDraw(const GraphicsPipeline* variant) {
    NativeRun& run = native_run;
    const vk::Buffer stream = buffer_cache.StreamRing().Handle();
    const vk::DescriptorSet bindless_set =
        run.bindless ? Bindless::G().sets[run.bindless_epoch] : vk::DescriptorSet{};
    if (run.bindless) {
        // The tick may have moved since the resolve stamped the copy: the
        // batch this command goes into holds the copy from now on.
        BindlessState().table.StampCopy(run.bindless_epoch, scheduler.CurrentTick());
    }
    if (run.seg_written && native_seg.record != nullptr && native_seg_on) {
        // The run holds the whole segment the head opened it for: one
        // command replays its draws with the state changes between them.
        NativeSegRecord(variant, stream, run.block_offset + NativeRunBlock::kDraws,
                        run.bindless ? variant->GetLayout() : vk::PipelineLayout{}, bindless_set);
    } else {
        WaitForPipeline(variant);
        scheduler.Record(NativeRunIndexBind{
            vk::Buffer{reinterpret_cast<VkBuffer>(run.index_buffer)},
            run.index_size == 4 ? vk::IndexType::eUint32 : vk::IndexType::eUint16});
        if (!run.colour && run.stream_count != 0) {
            NativeRunVertexBind streams{};
            streams.count = std::min<u32>(run.stream_count, 16);
            for (u32 i = 0; i < streams.count; ++i) {
                if (run.stream_buffer[i] == 0 || run.stream_reach[i] == 0) {
                    continue;
                }
                streams.buffers[i] = vk::Buffer{reinterpret_cast<VkBuffer>(run.stream_buffer[i])};
                streams.offsets[i] = run.stream_offset[i];
                streams.sizes[i] = run.stream_reach[i];
            }
            scheduler.Record(streams);
        }
        if (run.bindless) {
            scheduler.Record(NativeRunBindlessSet{variant->GetLayout(), bindless_set});
        }
        scheduler.Record(NativeRunIndirectDraw{variant->Handle(), stream,
                                               run.block_offset + NativeRunBlock::kDraws,
                                               run.block_offset + NativeRunBlock::kCount});
    }
    run.recorded_at_open = scheduler.RecordedCount();
    const u64 tick = scheduler.CurrentTick();
    run.tick_at_open = tick == run.tick_at_map ? tick : ~u64{0};
    native_tick_moved += tick == run.tick_at_map ? 0 : 1;
    run.open = true;
    // The binding lists now hold the run's bindings: a stored draw-repeat
    // product must not replay them.
    draw_repeat.valid = false;
    draw_repeat.pending_ok = false;
    if ((native_stats.opens++ & 0xFFFF) == 0xFFFF) {
        NativeLog();
    }
}

bool Rasterizer::NativeJoin(const SplitDraw& draw,
                            const AmdGpu::CpSplit::VertexInputsPayload* payload) {
    NativeRun& run = native_run;
    native_probe.ok = false;
    const AmdGpu::Regs& regs = Registers();
    NativeJoinState state;
    state.pipeline = draw.pipeline;
    // The pipeline-change census: a draw of another pipeline counts how
    // near it came (fixed state, vertex formats, whether it has a native or
    // a colour variant of its own, whether the context moved).
    state.has_native = draw.pipeline != nullptr && (draw.pipeline->native_variant != nullptr ||
                                                    draw.pipeline->native_colour.AnyBuilt());
    if (draw.pipeline != nullptr && run.pipeline != nullptr && draw.pipeline != run.pipeline) {
        NativePipelineChangeTerms(draw.pipeline->Key(),
                                  static_cast<const GraphicsPipeline*>(run.pipeline)->Key(), state);
    }
    state.payload = payload != nullptr;
    state.indexed = draw.indexed != 0;
    state.payload_key = payload != nullptr ? payload->layout_generation : 0;
    state.recorded = scheduler.RecordedCount();
    state.tick = scheduler.CurrentTick();
    state.tex_gen = PreparedGeneration();
    state.tex_meta_gen = texture_cache.MetadataGeneration();
    state.image_epoch = VideoCore::g_image_epoch.load(std::memory_order_relaxed);
    state.ctx_stamp = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    state.ctx_window = &regs.reg_array[kNativeCtxBase];
    if (liverpool != nullptr) {
        for (u32 n = 0; n < 8; ++n) {
            state.draw_words[n] = liverpool->ColorExtent(n).raw;
        }
        state.draw_word8 = liverpool->DepthExtent().raw;
    }
    state.index_size = NativeRunIndexSize(regs);
    state.query_open = GetOcclusionQueries() != nullptr;
    // A ring run reads the draw's record from its job slot's ring.
    state.ring_ok = !run.ring || NativeRingJoinOk();
    if (const u32 reason = NativeJoinCheck({run, native_ctx}, state, native_stats)) {
        if (reason == kNativeCloseContext && Core::Switches::native_diag) {
            // The context census of the diagnostics: which registers moved.
            static NativeDiagCensus census;
            const std::string line = NativeDiagContextClose(
                census, std::span<const u32, kNativeCtxWords>{state.ctx_window, kNativeCtxWords},
                native_diag_ctx);
            if (!line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
                LOG_INFO(Render_Vulkan, "{}", line);
            }
        }
        NativeClose(reason);
        return false;
    }
    const GraphicsPipeline* pipeline = draw.pipeline;
    if (run.colour) {
        if (const u32 reason = NativeJoinColour(pipeline)) {
            NativeClose(reason);
            return false;
        }
    }
    // The join's phases (ORVANE_NATIVE_TIMING): checks, user data and
    // buffers; vertex and index; record.
    const bool timing = Core::Switches::native_timing;
    u64 phase_start = timing ? Common::FencedRDTSC() : 0;
    const auto phase = [&](u32 index) {
        if (!timing) {
            return;
        }
        const u64 now = Common::FencedRDTSC();
        native_timing.join_phase[index] += now - phase_start;
        if (run.colour) {
            native_timing.colour_join_phase[index] += now - phase_start;
        }
        phase_start = now;
    };

    // The member's user data, as the binding would push it.
    PushData push = DrawRules::FreshPushData(regs);
    Shader::Backend::Bindings bindings{};
    for (size_t i = 0; i < 5; ++i) {
        if (const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i))) {
            DrawRules::PushUserData(*info, bindings, push);
        }
    }
    const u64 recorded = scheduler.RecordedCount();

    // Buffer slots through the buffer cache: the same buffers as the
    // opener's; a barrier they need is the run's end.
    native_barriers.clear();
    const int rec_run = Core::Switches::native_rec_run;
    if (rec_run != 0 && rec_front_tag != 0 && !run.legacy) {
        NativeRunValidate(pipeline, native_barriers);
    }
    const bool spans = rec_run != 0 && NativeSpansUsable();
    NativeSpanStats& span_stats = native_span_stats;
    const auto verify_mismatch = [&]() { return ++span_stats.run_verify_mismatch <= 16; };
    NativeMemberRecord record{};
    record.user_data = push.ud_regs;
    std::array<u64, 40> slot_bases{};
    std::array<u64, 40> slot_guest{};
    bool joinable = true;
    // What of the placement recorded first (for a refused prepared member).
    u32 recorded_by = kNativeJoinRecordedNothing;
    const auto note_recorded = [&](u32 what) {
        if (recorded_by == kNativeJoinRecordedNothing && scheduler.RecordedCount() != recorded) {
            recorded_by = what;
        }
    };
    NativeRunWalkSlots(*pipeline, [&](u32 i, const Shader::Info& info,
                                      const Shader::BufferResource& resource) {
        if ((run.slot_mask >> i & 1) == 0) {
            return true;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        const u64 base = sharp.BaseAddress();
        const u64 size = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
        if (base == 0 || size == 0 || size > 0xFFFFFFFFull) {
            joinable = false;
            return false;
        }
        const u32 clamped = static_cast<u32>(runtime_memory_clamp(base, size));
        slot_guest[i] = base;
        // The run's spans: mode 1 places the slot from them (the span
        // was synchronised when the run was validated and nothing was
        // marked since), other modes compare with the buffer cache.
        bool compare = false;
        u64 span_buffer = 0;
        u64 span_offset = 0;
        if (spans) {
            const NativeSpan& span = run.slot_spans[i];
            if (!resource.is_formatted && NativeSpanContains(span, base, base + clamped)) {
                ++span_stats.span_fast;
                span_buffer = span.buffer;
                span_offset = base - span.base;
                if (rec_run == 1) {
                    record.slot_offset[i] = static_cast<u32>(span_offset);
                    record.slot_range[i] = clamped;
                    slot_bases[i] = span.base;
                    joinable = span.buffer == run.slot_buffer[i] && span_offset <= 0xFFFFFFFFull;
                    return joinable;
                }
                compare = true;
            } else {
                ++span_stats.span_slow;
            }
        }
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(
            base, clamped, false, resource.is_formatted, {}, Common::BufferSampleCaller::Other);
        note_recorded(resource.is_formatted ? kNativeJoinRecordedFormatted
                                            : kNativeJoinRecordedSlot);
        // A legacy run's draw takes the ordinary path, whose binding asks for
        // its own barriers.
        if (!run.legacy) {
            if (const auto barrier = buffer->GetBarrier(VK_ACCESS_2_SHADER_READ_BIT,
                                                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0)) {
                native_barriers.push_back(*barrier);
            }
        }
        native_probe.slot_buffer[i] = NativeRunHandle(buffer->Handle());
        native_probe.slot_offset[i] = offset;
        native_probe.slot_size[i] = clamped;
        if (compare &&
            (NativeRunHandle(buffer->Handle()) != span_buffer || offset != span_offset) &&
            verify_mismatch()) {
            LOG_CRITICAL(Render_Vulkan, "NativeRun verify MISMATCH: buffer slot {} offset {} vs {}",
                         i, offset, span_offset);
        }
        record.slot_offset[i] = offset;
        record.slot_range[i] = clamped;
        slot_bases[i] = buffer->CpuAddr();
        joinable = NativeRunHandle(buffer->Handle()) == run.slot_buffer[i];
        return joinable;
    });

    phase(0);
    // Vertex streams and indices: the opener's buffers, the same streams.
    NativeJoinVi vi{};
    if (joinable) {
        // From the run's spans first: mode 1 takes them, other modes compare.
        bool fast = false;
        NativeJoinVi fast_vi{};
        if (spans && payload != nullptr) {
            const u64 index_base = u64{regs.reg_array[AmdGpu::Reg::VgtDmaBaseHi] & 0xFF} << 32 |
                                   regs.reg_array[AmdGpu::Reg::VgtDmaBase];
            fast =
                NativeRunVi(run, *payload, index_base, regs.reg_array[AmdGpu::Reg::VgtDmaIndexType],
                            draw.index_offset, regs.reg_array[AmdGpu::Reg::VgtNumIndices], fast_vi);
            ++(fast ? span_stats.vi_fast : span_stats.vi_slow);
        }
        if (fast && rec_run == 1) {
            vi = fast_vi;
            joinable = true;
            if (!native_first_span_join_logged) {
                native_first_span_join_logged = true;
                LOG_INFO(Render_Vulkan,
                         "NativeRun: first member placed from the run's spans (slots fast={} "
                         "slow={})",
                         span_stats.span_fast, span_stats.span_slow);
            }
        } else {
            joinable = payload != nullptr &&
                       NativePlaceInputs(*payload, draw.index_offset, native_barriers, vi);
            note_recorded(kNativeJoinRecordedVertexIndex);
            if (fast && joinable && !NativeJoinViSame(vi, fast_vi) && verify_mismatch()) {
                LOG_CRITICAL(Render_Vulkan, "NativeRun verify MISMATCH: vertex / index");
            }
        }
        joinable = joinable && vi.stream_count == run.stream_count &&
                   vi.index_buffer == run.index_buffer && vi.index_size == run.index_size &&
                   vi.index_offset % run.index_size == 0;
    }
    // A plain member's streams may lie whole vertices on from the run's
    // (the vertex shift, added to its vertex offset); a legacy run's probe
    // compares the streams as they are.
    s64 vertex_shift = 0;
    if (joinable && !run.colour) {
        joinable = payload != nullptr && NativeVertexShift(run, vi, *payload, vertex_shift) &&
                   (!run.legacy || vertex_shift == 0);
    }
    for (u32 i = 0; joinable && run.colour && i < std::min<u32>(vi.stream_count, 16); ++i) {
        // A colour member pulls its vertices from the run's one vertex
        // buffer at its own offsets.
        const u32 b = payload != nullptr && i < payload->attribute_count
                          ? payload->attributes[i].location
                          : 16u;
        const bool bound = b < 16 && (run.vbuf_mask >> b & 1) != 0;
        if (vi.stream_buffer[i] == 0) {
            joinable = b < 16 && !bound;
            continue;
        }
        if (b < 16 && (run.fetch_mask >> b & 1) != 0 &&
            (vi.stream_buffer[i] != run.stream_buffer[i] ||
             vi.stream_offset[i] != run.stream_offset[i] ||
             vi.stream_stride[i] != run.stream_stride[i])) {
            // The variant fetches this binding through the opener's
            // vertex input: a member must read the opener's stream.
            joinable = false;
            continue;
        }
        joinable = bound && vi.stream_buffer[i] == run.vbuf && vi.stream_offset[i] <= 0xFFFFFFFFull;
        if (joinable) {
            record.vbuf_offset[b] = static_cast<u32>(vi.stream_offset[i]);
            record.vbuf_bound[b] = 0xFFFFFFFFu;
        }
    }
    if (run.bindless) {
        record.bindless_words = native_join_fresh_words ? native_join_words : run.bindless_words;
    }
    phase(1);
    const Shader::Info* vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
    const DrawRules::DrawOffsets draw_offsets =
        DrawRules::ReadDrawOffsets(regs, pipeline->FetchShader().get(),
                                   vertex != nullptr ? vertex->user_data : std::span<const u32>{});

    if (run.legacy) {
        // The probe: what a member would have been, for the verification of
        // the same draw's ordinary binding. The placement's barriers (GPU
        // writes into its streams or indices) are recorded before the draw.
        if (!native_barriers.empty()) {
            NativeRecordCarried(pipeline);
        }
        if (!joinable) {
            NativeClose(kNativeCloseUnfit);
            return false;
        }
        const u32 indx_offset = regs.reg_array[kNativeRunIndxOffset];
        native_probe.ok = true;
        native_probe.ud = push.ud_regs;
        native_probe.vi = vi;
        native_probe.vertex_offset =
            indx_offset != 0 ? indx_offset : static_cast<u32>(draw_offsets.vertex_offset);
        native_probe.instance_offset = draw_offsets.first_instance;
        if (native_probe_hook) {
            native_probe_hook(native_probe);
        }
        return false;
    }
    const auto close_with_barriers = [&](u32 reason) {
        // The barriers the placement entered in their buffers' states are
        // recorded now, before the draw's ordinary path (which sees them
        // as done).
        if (!native_barriers.empty()) {
            ++native_stats.barriers_kept;
            NativeRecordCarried(pipeline);
        }
        NativeClose(reason);
        return false;
    };
    if (!joinable) {
        return close_with_barriers(kNativeCloseUnfit);
    }
    if (!native_barriers.empty()) {
        return close_with_barriers(kNativeCloseBarrier);
    }
    if (scheduler.RecordedCount() != recorded || scheduler.CurrentTick() != run.tick_at_open) {
        NativeCountPrepRecorded(native_log_counters.prep, native_prep, rec_tag, rec_member,
                                recorded_by);
        return close_with_barriers(kNativeCloseJoinWork);
    }
    const s64 vertex_offset = s64{draw_offsets.vertex_offset} + vertex_shift;
    if (draw_offsets.first_instance != 0 || vertex_offset < 0 || vertex_offset > 0x7fffffff) {
        return close_with_barriers(kNativeCloseInput);
    }

    // A ring run draws the member from its ring record: it must hold what
    // the join placed.
    if (run.ring && !NativeRingJoinRecord(record)) {
        NativeClose(kNativeCloseRing);
        return false;
    }
    if (run.ring && native_join_fresh_words) {
        // The member's own slots, where the variant reads them in ring mode.
        BindlessRingWrite(rec_tag, rec_member, record.bindless_words);
    }
    // The member.
    const u32 at = run.draws_written;
    NativeWriteRecord(at, record, slot_guest);
    NativeDrawCommand command{};
    command.index_count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    command.instance_count = DrawRules::InstanceCount(regs);
    command.first_index = static_cast<u32>(vi.index_offset / run.index_size);
    command.vertex_offset = static_cast<s32>(vertex_offset);
    command.first_instance = 0;
    std::memcpy(&run.draws[at], &command, sizeof(command));
    if (AmdGpu::NativeRec::g_gpu_mode == 2) {
        NativeVerifyAgainstRecording(record, slot_bases, payload, command,
                                     draw_offsets.vertex_offset);
    }
    if (native_prep.valid) {
        NativePrepCompareJoined(record, command);
    }
    run.draws_written = at + 1;
    *run.draw_count_word = run.draws_written;
    ++native_stats.joins;
    native_stats.colour_joins += run.colour ? 1 : 0;
    phase(2);
    Scheduler::RecordState& target = scheduler.CurrentState();
    ++target.batch_draws;
    ++target.batch_work;
    if (!native_first_join_logged) {
        native_first_join_logged = true;
        LOG_INFO(Render_Vulkan, "NativeJoin: first member joined a run (draw {} of the run)",
                 run.draws_written);
    }
    if (draw_switches.flush_every_ops != 0 && target.batch_work >= draw_switches.flush_every_ops) {
        scheduler.forced_flushes.fetch_add(1, std::memory_order_relaxed);
        scheduler.Flush();
    }
    if (native_stats.joins % 262144 == 0) {
        NativeLog();
    }
    return true;
}

vk::Buffer Rasterizer::NativeDbgBuffer(std::unique_ptr<VideoCore::Buffer>& buffer,
                                       std::span<const u32>& words) {
    if (buffer == nullptr) {
        buffer = std::make_unique<VideoCore::Buffer>(
            instance, scheduler, VideoCore::MemoryUsage::Download, 0,
            vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferDst,
            kNativePtDbgBytes);
        if (u8* mapped = buffer->MappedData()) {
            std::memset(mapped, 0, kNativePtDbgBytes);
            words = {reinterpret_cast<const u32*>(mapped), kNativePtDbgBytes / 4};
        }
    }
    return buffer->Handle();
}

vk::Buffer Rasterizer::NativePtDbgBuffer() {
    return NativeDbgBuffer(native_pt_dbg_buffer, native_pt_dbg_words);
}

void Rasterizer::NativeWriteRecord(u32 at, const NativeMemberRecord& record,
                                   const std::array<u64, 40>& guest) {
    u8* const to = native_run.block + u64{at} * NativeRunBlock::kRecordBytes;
    if (!native_pt_on) {
        std::memcpy(to, &record, sizeof(record));
        return;
    }
    // Page-table runs: the covered slots' words hold guest addresses.
    NativeMemberRecord translated = record;
    NativePtRecord(native_run, translated, guest);
    std::memcpy(to, &translated, sizeof(translated));
}

void Rasterizer::NativeVerifyAgainstRecording(const NativeMemberRecord& record,
                                              const std::array<u64, 40>& slot_bases,
                                              const AmdGpu::CpSplit::VertexInputsPayload* payload,
                                              const NativeDrawCommand& command, s32 vertex_offset) {
    NativeVerifyDraw draw;
    draw.rec_tag = rec_tag;
    draw.rec_member = rec_member;
    draw.rec_key = rec_key;
    draw.colour = native_run.colour;
    draw.slot_mask = native_run.slot_mask;
    draw.index_size = native_run.index_size;
    draw.vgt_indx_offset = Registers().reg_array[kNativeRunIndxOffset];
    draw.user_data = record.user_data.data();
    draw.slot_offsets = &record.slot_offset;
    draw.slot_ranges = &record.slot_range;
    draw.slot_bases = &slot_bases;
    draw.binding_offsets = native_run.colour ? record.vbuf_offset.data() : nullptr;
    draw.attributes = payload != nullptr ? payload->attributes.data() : nullptr;
    draw.attribute_count = payload != nullptr ? std::min<u32>(payload->attribute_count, 16) : 0;
    draw.command = command;
    // The draw's own vertex offset, as recording saw it (a member's vertex
    // shift and a rebased opener's base vertex belong to the run's
    // bindings).
    draw.vertex_offset = static_cast<u32>(vertex_offset);
    draw.instance_offset = command.first_instance;
    const u64 mismatches = native_stats.gpu_verify_mismatch;
    const u64 alike = native_stats.gpu_verify_ok;
    const u64 unrecorded = native_stats.gpu_verify_no_record;
    NativeGpuVerify(draw, NativeRunCachedBuffers{buffer_cache}, native_stats);
    if (draw.rec_tag == 0) {
        return;
    }
    // The first draw of each outcome says how the comparison went (the
    // statistics line comes only every 262,144 joins and when the rasterizer
    // goes).
    const u32 outcome = native_stats.gpu_verify_mismatch != mismatches    ? 0
                        : native_stats.gpu_verify_ok != alike             ? 1
                        : native_stats.gpu_verify_no_record != unrecorded ? 2
                                                                          : 3;
    if ((native_verify_logged >> outcome & 1) != 0) {
        return;
    }
    native_verify_logged |= 1u << outcome;
    static constexpr std::array<const char*, 4> kOutcomes = {"MISMATCH", "alike", "no GPU record",
                                                             "stale"};
    LOG_INFO(Render_Vulkan, "NativeGpu verify: first draw of a run against its recording: {}",
             kOutcomes[outcome]);
}

void Rasterizer::NativeRecordCarried(const GraphicsPipeline* pipeline) {
    Pipeline::BufferBarriers list(native_barriers.begin(), native_barriers.end());
    native_barriers.clear();
    scheduler.EndRendering();
    pipeline->RecordBufferBarriers(list);
}

} // namespace Vulkan
