// Native segments in the rasterizer: the back's evaluation of a segment
// record, the segment context around the head's draw (the record while it
// may be replayed, the extra materials' stages, the result word), and the
// recorded replay of a written segment run.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_seg.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// The lifetime refusals of the process (the first ten are logged).
u64 g_native_seg_lifetime_refusals = 0;

// Whether the page-table route is on, for the front builder's lookup.
std::atomic<bool> g_native_seg_front_pt{false};

// The table binding a colour variant reads its records through, or -1 when
// the back could not replay a segment with it.
s32 NativeSegRingBinding(const GraphicsPipeline* variant) {
    // Usability is tested first because it rules out kNoBinding, so the cast below turns a real
    // binding number into the signed result and -1 stays free to mean "none".
    if (!Rasterizer::NativeSegVariantUsable(variant)) {
        return -1;
    }
    return static_cast<s32>(variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding));
}

// Callback handed to the front by InstallNativeSegFront. The pipeline arrives as an untyped
// pointer and must really be a GraphicsPipeline; null gives an empty variant. The answer comes
// from the pipeline's own native_colour state, with NativeSegRingBinding passed along so that a
// variant's binding is judged by the same rule the back uses.
AmdGpu::SegVariant NativeSegFrontLookup(const void* pipeline, u64 inputs_hash) {
    if (pipeline == nullptr) {
        return {};
    }
    return NativeSegFrontVariant(static_cast<const GraphicsPipeline*>(pipeline)->native_colour,
                                 inputs_hash, g_native_seg_front_pt.load(std::memory_order_relaxed),
                                 &NativeSegRingBinding);
}

// The cached buffers the evaluation looks its ranges up in.
class NativeSegCachedBuffers final : public NativeSegBuffers {
public:
    explicit NativeSegCachedBuffers(VideoCore::BufferCache& cache_) : cache{cache_} {}
    // Looks up with length zero and reports the whole extent of the buffer that was found, so it
    // is up to the caller to check that its range fits between base and base + size. The three
    // outputs are left untouched when nothing is found.
    bool At(u64 address, u32 kind, u64& handle, u64& base, u64& size) const override {
        VideoCore::Buffer* const buffer = cache.NativeBufferAt(address, 0, kind);
        if (buffer == nullptr) {
            return false;
        }
        handle = reinterpret_cast<u64>(static_cast<VkBuffer>(buffer->Handle()));
        base = buffer->CpuAddr();
        size = buffer->SizeBytes();
        return true;
    }

private:
    VideoCore::BufferCache& cache;
};

// The pipeline and vertex inputs of a draw record (the segment's head):
// false when the record does not hold its stages and inputs.
bool NativeSegHeadOf(const u8* head, u64 bytes, const GraphicsPipeline*& pipeline,
                     const AmdGpu::CpSplit::VertexInputsPayload*& payload) {
    // Both outputs are cleared before any check, so a caller that ignores the return value can
    // rely on null pointers alone, as NativeSegEvaluate does.
    pipeline = nullptr;
    payload = nullptr;
    if (head == nullptr || bytes < sizeof(AmdGpu::CpSplit::DrawRecordHead)) {
        return false;
    }
    AmdGpu::CpSplit::DrawRecordHead record;
    // Copied out instead of read in place, so the head needs no particular alignment within the
    // record.
    std::memcpy(&record, head, sizeof(record));
    // The count comes from the record and is bounded before ReadStages fills the fixed array of
    // stages.
    if (record.stage_count > AmdGpu::CpSplit::kStageSlots) {
        return false;
    }
    AmdGpu::CpSplit::BoundStages stages{};
    const u8* end = AmdGpu::CpSplit::ReadStages(head + sizeof(record), bytes - sizeof(record),
                                                record.stage_count, stages);
    if (end == nullptr) {
        return false;
    }
    // Bytes that remain after the last stage; the vertex inputs start at end and have to fit in
    // this.
    const u64 left = bytes - static_cast<u64>(end - head);
    // The pipeline is handed out before the vertex inputs are checked. The function can therefore
    // return true with a pipeline and a null payload, and users must test both.
    pipeline = static_cast<const GraphicsPipeline*>(record.draw.pipeline);
    if (record.vertex_inputs_bytes >= sizeof(AmdGpu::CpSplit::VertexInputsHead) &&
        record.vertex_inputs_bytes <= left) {
        const auto* inputs = reinterpret_cast<const AmdGpu::CpSplit::VertexInputsPayload*>(end);
        // The size of the inputs' head was checked above, so reading the count is in bounds. The
        // attributes are then checked at 32 bytes each: three of them need the head plus 96 bytes
        // within vertex_inputs_bytes.
        const u32 count = inputs->attribute_count;
        if (count <= AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes &&
            sizeof(AmdGpu::CpSplit::VertexInputsHead) + 32ull * count <=
                record.vertex_inputs_bytes) {
            // The payload points into the record's own bytes and is valid only as long as they
            // are.
            payload = inputs;
        }
    }
    return true;
}

namespace NR = AmdGpu::NativeRec;

// The largest range of one slot, stream or the indices a segment run
// synchronises.
constexpr u64 kNativeSegMaxSpan = 64ull << 20;
// The bindless area of a segment run: one block of 32 words per material
// (the members' slot words name their material).
constexpr u32 kNativeSegBindlessBlocks = AmdGpu::kSegMaxMaterials;
// The native-table lookups of a segment run's buffers.
constexpr u32 kNativeSegSpanLookup = 31;

// Reads a value at any byte offset, aligned or not. There is no bounds check, so the caller must
// already know that the offset and the size of T lie inside the record.
template <typename T>
T NativeSegReadAt(const u8* record, u64 offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

// The buffer cache as a segment run's preparation sees it: ranges placed in
// one cached buffer and noted, then synchronised together with their
// barriers appended to the draw's.
class NativeSegCacheSpans final : public NativeSegSpans {
public:
    NativeSegCacheSpans(VideoCore::BufferCache& cache_, Pipeline::BufferBarriers& barriers_)
        : cache{cache_}, barriers{barriers_} {}

    // Places a range and notes it without synchronising anything; Synchronise does that later for
    // the noted ranges together. A range that is refused is not noted.
    bool Span(u64 begin, u64 end, u32 kind, u64& handle, u64& base) override {
        // A zero start, an empty or reversed range, more than 64 MiB, or a full list is refused. A
        // span of exactly 64 MiB still passes.
        if (begin == 0 || begin >= end || end - begin > kNativeSegMaxSpan ||
            count == spans.size()) {
            return false;
        }
        VideoCore::Buffer* found = cache.NativeBufferAt(begin, end - begin, kNativeSegSpanLookup);
        // The whole range must lie in this one buffer, since a run binds a single handle and base
        // for it; a range that runs past the buffer's end is refused.
        if (found == nullptr || begin < found->CpuAddr() ||
            end > found->CpuAddr() + found->SizeBytes()) {
            return false;
        }
        handle = reinterpret_cast<u64>(static_cast<VkBuffer>(found->Handle()));
        base = found->CpuAddr();
        // The handle is kept with the range so that Synchronise can tell whether the cache still
        // serves the range from the same buffer.
        spans[count++] = {begin, end, kind, handle};
        return true;
    }
    // Finds the buffer that holds a single address. Unlike Span it notes nothing, so a buffer
    // obtained here gets no synchronisation from this class.
    bool BufferAt(u64 address, u32 kind, u64& handle, u64& base) override {
        VideoCore::Buffer* found = cache.NativeBufferAt(address, 1, kind);
        if (found == nullptr) {
            return false;
        }
        handle = reinterpret_cast<u64>(static_cast<VkBuffer>(found->Handle()));
        base = found->CpuAddr();
        return true;
    }
    // Synchronises the noted ranges in the order they were placed and stops at the first one that
    // fails. Barriers gathered up to that point remain in the draw's list even when the result is
    // false.
    bool Synchronise() override {
        for (u32 i = 0; i < count; ++i) {
            const Noted& span = spans[i];
            VideoCore::BufferBarriers placed;
            VideoCore::Buffer* found = cache.NativeRunSpan(
                span.begin, span.end,
                span.kind == kNativeSegSpanIndex ? VideoCore::NativeRunAccess::IndexRead
                                                 : VideoCore::NativeRunAccess::ShaderRead,
                &placed, 0, true, -1, nullptr);
            // Appended before the buffer is checked, so barriers for work the cache has already
            // done are not lost on the failure path.
            barriers.insert(barriers.end(), placed.begin(), placed.end());
            // Synchronising may leave the range in another buffer. The prepared run already
            // carries the old handle, so a changed handle has to fail the run.
            if (found == nullptr ||
                reinterpret_cast<u64>(static_cast<VkBuffer>(found->Handle())) != span.handle) {
                return false;
            }
        }
        return true;
    }

private:
    struct Noted {
        u64 begin;
        u64 end;
        u32 kind;
        u64 handle;
    };
    VideoCore::BufferCache& cache;
    Pipeline::BufferBarriers& barriers;
    // Room for 40 slots, 16 vertex streams and one index range, 57 in all; Span refuses the 58th.
    std::array<Noted, 40 + 16 + 1> spans{};
    u32 count = 0;
};

// A material's stages lent to the pipeline's stage Infos while its images
// are resolved (the draw-executing thread owns them, as for split draws).
class NativeSegLentStages {
public:
    // Puts the given stages' user data, flat words and program base into the shared Infos.
    // SwapState exchanges values, so afterwards each Saved entry holds what the Info had before.
    // The Infos are then pointing at the stages' user data, so the stages must outlive this
    // object.
    explicit NativeSegLentStages(const AmdGpu::CpSplit::BoundStages& stages) {
        for (size_t i = 0; i < stages.size(); ++i) {
            const AmdGpu::CpSplit::BoundStage& stage = stages[i];
            if (stage.info == nullptr) {
                continue;
            }
            auto& info = const_cast<Shader::Info&>(*static_cast<const Shader::Info*>(stage.info));
            Saved& saved = saved_stages[i];
            saved.info = &info;
            saved.user_data = stage.user_data;
            saved.pgm_base = stage.pgm_base;
            // The flat words are copied into an owned vector because the swap gives them away to
            // the Info; the stage's own words stay as they were.
            saved.flat.assign(stage.flat.begin(), stage.flat.end());
            info.SwapState(saved.user_data, saved.flat, saved.pgm_base);
        }
    }
    // Repeats the same exchange, which returns the earlier state to each Info that was lent. Slots
    // without an Info were never swapped and are skipped.
    ~NativeSegLentStages() {
        for (Saved& saved : saved_stages) {
            if (saved.info != nullptr) {
                saved.info->SwapState(saved.user_data, saved.flat, saved.pgm_base);
            }
        }
    }
    // A copy would run the restoring swap a second time and put the lent state back into the
    // Infos, so copying is ruled out.
    NativeSegLentStages(const NativeSegLentStages&) = delete;
    NativeSegLentStages& operator=(const NativeSegLentStages&) = delete;

private:
    struct Saved {
        Shader::Info* info{};
        std::span<const u32> user_data;
        u64 pgm_base{};
        std::vector<u32> flat;
    };
    std::array<Saved, AmdGpu::CpSplit::kStageSlots> saved_stages{};
};

// Gathers the pipeline's stages in the form NativeImageKey takes. Only the first five of the six
// entries are filled; the last stays null.
std::array<const Shader::Info*, 6> NativeSegStages(const GraphicsPipeline& pipeline) {
    std::array<const Shader::Info*, 6> stages{};
    for (size_t i = 0; i < 5; ++i) {
        stages[i] = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
    }
    return stages;
}

} // namespace

// Makes the segment lookup available to the front, along with the page-table choice it reports.
// With g_segb at zero nothing is stored or registered.
void InstallNativeSegFront(bool page_table) {
    if (AmdGpu::NativeRec::g_segb == 0) {
        return;
    }
    g_native_seg_front_pt.store(page_table, std::memory_order_relaxed);
    AmdGpu::NativeSegSetVariantLookup(&NativeSegFrontLookup);
}

// The conditions the recorded replay depends on: materials are told apart by bindless words, and
// NativeSegRecord passes on a table binding and a push layout, so the variant must have that
// binding and use push descriptors. Variants that use the descriptor heap are excluded.
bool Rasterizer::NativeSegVariantUsable(const GraphicsPipeline* variant) {
    return variant != nullptr && variant->UsesBindless() &&
           variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding) !=
               GraphicsPipeline::kNoBinding &&
           variant->UsesPushDescriptors() && !variant->UsesDescriptorHeap();
}

// Returns null both for a null pipeline and when no variant has been built for the key. The key
// must arrive with bit 0 already set.
const GraphicsPipeline* Rasterizer::NativeSegColourVariant(const GraphicsPipeline* pipeline,
                                                           u64 inputs_hash) const {
    // The colour variants of a pipeline are kept per layout key (the
    // vertex-inputs hash, bit 0 set) by the native colour compiler; without
    // a built one a segment is never drawn as one native segment.
    return pipeline != nullptr ? pipeline->native_colour.VariantFor(inputs_hash) : nullptr;
}

// Parses the record into native_seg.view, finds the colour variant for the head's vertex inputs,
// and lets NativeSegEvaluateView give the reason code. The record stays noted as the evaluated one
// whatever that reason is; NativeSegReadMaterial and NativeSegEnter both depend on that note, so
// this must run before them.
u32 Rasterizer::NativeSegEvaluate(const u8* record, u64 bytes, const u8* head) {
    native_seg.evaluated = record;
    native_seg.evaluated_bytes = bytes;
    NativeSegRecordView& view = native_seg.view;
    // An unreadable record, or a head outside it, clears the note, so that a later NativeSegEnter
    // will not accept this record for replay.
    if (!NativeSegReadRecord(record, bytes, view, native_seg.ops) || head < record ||
        head >= record + bytes) {
        native_seg.evaluated = nullptr;
        return kNativeSegNoVariant;
    }
    const GraphicsPipeline* pipeline = nullptr;
    const AmdGpu::CpSplit::VertexInputsPayload* payload = nullptr;
    // The return value is not needed because the outputs are null on failure. The size passed is
    // what is left of the record from the head onwards.
    NativeSegHeadOf(head, bytes - static_cast<u64>(head - record), pipeline, payload);
    bool variant_ok = false;
    if (pipeline != nullptr && payload != nullptr && pipeline->native_variant == nullptr) {
        const auto hash =
            AmdGpu::CpSplit::VertexInputsHash(payload->attributes.data(), payload->attribute_count);
        // Setting bit 0 forms the layout key: an inputs hash of 0x10 is looked up as 0x11. An
        // invalid hash yields no variant.
        variant_ok =
            hash.valid && NativeSegVariantUsable(NativeSegColourVariant(pipeline, hash.hash | 1));
    }
    NativeSegLifetime lifetime;
    for (u32 s = 0; s < 16; ++s) {
        // Relaxed loads are enough for this estimate; NativeSegPrepare loads the counters again
        // with acquire order before it reads ring contents.
        lifetime.job_next[s] =
            AmdGpu::NativeRec::g_job_next[s].value.load(std::memory_order_relaxed);
    }
    lifetime.window = NativeLifetimeWindow();
    lifetime.refusals = &g_native_seg_lifetime_refusals;
    std::string line;
    const u32 reason = NativeSegEvaluateView(variant_ok, view, lifetime,
                                             NativeSegCachedBuffers{buffer_cache}, line);
    if (!line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
    return reason;
}

// Reads the stages of one extra material from its first member in the evaluated record. Slot 0
// belongs to material 1, because material 0 is the opener's and is already bound; NativeSegPrepare
// reads the slots back as m - 1.
bool Rasterizer::NativeSegReadMaterial(u32 slot, const u8* member) {
    const u8* record = native_seg.evaluated;
    // The member pointer is proved to lie inside the record before the unsigned subtraction, which
    // would otherwise wrap and make the remaining size look huge.
    if (slot >= native_seg.material_stages.size() || record == nullptr || member < record ||
        member >= record + native_seg.evaluated_bytes ||
        native_seg.evaluated_bytes - static_cast<u64>(member - record) <
            sizeof(AmdGpu::CpSplit::DrawRecordHead)) {
        return false;
    }
    const u64 left = native_seg.evaluated_bytes - static_cast<u64>(member - record);
    AmdGpu::CpSplit::DrawRecordHead head;
    std::memcpy(&head, member, sizeof(head));
    AmdGpu::CpSplit::BoundStages& stages = native_seg.material_stages[slot];
    // Emptied before the count check, so a refused member does not leave an earlier segment's
    // stages in the slot.
    stages = {};
    if (head.stage_count > AmdGpu::CpSplit::kStageSlots) {
        return false;
    }
    const u8* end = AmdGpu::CpSplit::ReadStages(member + sizeof(head), left - sizeof(head),
                                                head.stage_count, stages);
    // A material counts as read only if its first stage slot has an Info, not merely because the
    // bytes parsed.
    return end != nullptr && stages[0].info != nullptr;
}

void Rasterizer::NativeSegEnter(const u8* record, u32 remaining, u32 materials) {
    // The segment is replayed only as the record the back evaluated last.
    if (record != nullptr && record != native_seg.evaluated) {
        // The parsed view belongs to the evaluated record. Replaying another record with it would
        // mix two segments, so such a record is dropped and the draw goes on without one.
        record = nullptr;
    }
    native_seg.record = record;
    native_seg.remaining = remaining;
    native_seg.materials = record != nullptr ? materials : 0;
    native_seg.result = 0;
}

// Closes the context and returns its result word: 0 if no run was attempted, 1 if NativeSegWrite
// wrote one, otherwise the reason NativeSegPrepare refused. Clearing evaluated means that a record
// must be evaluated again before another NativeSegEnter accepts it.
u32 Rasterizer::NativeSegLeave() {
    const u32 result = native_seg.result;
    native_seg.record = nullptr;
    native_seg.evaluated = nullptr;
    native_seg.remaining = 0;
    native_seg.materials = 0;
    native_seg.result = 0;
    return result;
}

void Rasterizer::NativeSegRemaining(u32 members) {
    native_seg.remaining = members;
}

// Queues the written run for replay. The record's ops are turned into items using the current
// registers and the table offsets that NativeSegWrite filled in, so it has to come after a
// successful write. Everything the replay needs is copied into the body, since the context may be
// gone by the time the commands are executed.
void Rasterizer::NativeSegRecord(const GraphicsPipeline* pipeline, vk::Buffer draw_buffer,
                                 u64 offset, vk::PipelineLayout layout, vk::DescriptorSet set) {
    const AmdGpu::Regs& regs = Registers();
    NativeSegItemRegs item_regs;
    item_regs.culled_primitive = LiverpoolToVK::IsPrimitiveCulled(
        static_cast<AmdGpu::PrimitiveType>(regs.reg_array[AmdGpu::kSegRegPrimitiveType] & 0x3F));
    item_regs.depth_control = regs.reg_array[AmdGpu::Reg::DbDepthControl];
    item_regs.stencil_control = regs.reg_array[kNativeSegStencilControl];
    item_regs.shader_control = regs.reg_array[AmdGpu::Reg::DbShaderControl];
    item_regs.render_control = regs.reg_array[kNativeSegRenderControl];
    item_regs.replace_op = Core::Switches::stencil_replace_op;
    NativeSegDrawBody body;
    body.items = NativeSegItems(native_seg.view.ops, item_regs, native_seg.table_offsets);
    // Worked out before the body is moved into the scheduler, after which its items can no longer
    // be read here.
    const bool dynamic = std::any_of(body.items.begin(), body.items.end(), [](const auto& item) {
        return item.kind == kNativeSegItemStencil || item.kind == kNativeSegItemCull;
    });
    // The handle is read straight afterwards, so the pipeline has to be finished by then.
    WaitForPipeline(pipeline);
    body.pipeline = pipeline->Handle();
    body.draw_buffer = draw_buffer;
    body.base_offset = offset;
    body.set_layout = layout;
    body.set = set;
    body.push_layout = pipeline->GetLayout();
    body.push_binding = pipeline->GpuDirectBindingOf(GraphicsPipeline::kTableBinding);
    body.index_buffer = vk::Buffer{reinterpret_cast<VkBuffer>(native_run.index_buffer)};
    body.index_type = native_run.index_size == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32;
    scheduler.Record(std::move(body));
    if (dynamic) {
        // Stencil and cull items change dynamic state inside the replay, behind the back of the
        // scheduler's tracking. Marking those states dirty makes a later draw set them again
        // instead of inheriting the last member's values.
        scheduler.GetDynamicState().dirty |= kNativeSegDynamicStates;
    }
}

// Decides whether the draw at the head may try the native run at all. It also guarantees the
// record and the GPU rings that NativeSegPrepare uses; the rings are dereferenced there without
// another test.
bool Rasterizer::NativeSegHead(bool colour, bool table, const GraphicsPipeline* variant) const {
    return native_seg_on && colour && table && native_seg.record != nullptr &&
           native_gpu_rings != nullptr && NR::g_gpu_mode == 1 && NativeSegVariantUsable(variant);
}

// Checks that the opener and all members can be drawn from their existing ring records, places and
// synchronises the memory they read, and resolves the other materials' images. The staging table
// is assigned only once everything has passed; on refusal the reason is left in seg.result for
// NativeSegLeave. NativeSegLayout and NativeSegWrite use the index base and switch count stored at
// the end.
bool Rasterizer::NativeSegPrepare(const GraphicsPipeline& pipeline,
                                  const AmdGpu::CpSplit::VertexInputsPayload& payload,
                                  const std::array<u64, 40>& guest,
                                  const std::array<u32, 40>& offsets,
                                  const std::array<u32, 40>& ranges, s32 vertex_offset,
                                  NativeTable& staging) {
    NativeSegContext& seg = native_seg;
    const NativeRun& run = native_run;
    // The back reads the refusal's reason (2, 3, 4, 6 or 8) from the result.
    const auto refuse = [&](u32 reason) {
        // Clamped so that a larger reason is counted as kNativeSegPrepareOther, which also bounds
        // the index into the statistics.
        seg.result = std::min<u32>(reason, kNativeSegPrepareOther);
        ++native_stats.seg_prepare_refused[seg.result];
        return false;
    };
    const u8* const record = seg.record;
    const NativeSegRecordView& view = seg.view;
    const u32 members = view.members;
    // The members' draw commands carry no vertex offset of their own. A
    // variant that fetches bindings through the opener's vertex input would
    // draw every member from the opener's streams.
    if (record == nullptr || members == 0 || members > kNativeSegMembers || vertex_offset != 0 ||
        run.fetch_mask != 0) {
        return refuse(kNativeSegPrepareOther);
    }

    // The draw steps replay every member once, in order: a step past the
    // members (or one skipped) would draw commands the run never wrote.
    if (!NativeSegStepsCoverMembers(view.ops, members)) {
        return refuse(kNativeSegPrepareOther);
    }

    // The opener's front entry: published, this draw's, its images the
    // segment's first material.
    const u32 slot = rec_tag >> 28;
    // The bits of the tag from 28 up number the ring: 0x30000005 selects ring 3. A tag of zero
    // means the draw has no front entry. The acquire load makes the ring's contents visible along
    // with its pointer.
    const NR::RingEntry* front =
        rec_tag != 0 ? NR::g_rings[slot].load(std::memory_order_acquire) : nullptr;
    NR::DrawRecord entry{};
    // The tests run from left to right, so the entry is filled before it is compared. Matching the
    // packet and tag rejects a position that now holds another draw's record.
    const bool entry_ok = front != nullptr && NR::ReadRecord(front, rec_member, entry) &&
                          entry.packet == rec_key && entry.tag == rec_tag &&
                          entry.exit_state == NR::kExitDone &&
                          // The opener's own ring record holds what its
                          // binding pushed and bound now.
                          NativeRingOpenerCurrent(entry, slot, guest);
    NativeSegPrepareInput in;
    NativeSegPrepareFacts& facts = in.facts;
    facts.colour = run.colour;
    facts.seg_records = native_seg_on;
    facts.page_table = native_pt_on;
    facts.job_tag = rec_tag != 0;
    facts.front_ring = front != nullptr;
    seg.ring_buffer = native_gpu_rings->Handle(slot);
    facts.ring_handle = static_cast<bool>(seg.ring_buffer);
    facts.entry_current = entry_ok;
    // The low 31 bits count the image keys and bit 31 says recording has already resolved them:
    // 0x80000005 means five keys, pre-resolved.
    facts.entry_image_keys = static_cast<u32>(entry.item_word) & 0x7fffffffu;
    facts.image_key_count = run.image_key_count;
    facts.record_members = NativeSegReadAt<u32>(record, AmdGpu::SegRecord::Members);
    facts.context_members = members;
    facts.image_hashes_equal =
        NativeSegReadAt<u64>(record, AmdGpu::SegRecord::MaterialA) == entry.item_hash[0] &&
        NativeSegReadAt<u64>(record, AmdGpu::SegRecord::MaterialB) == entry.item_hash[1];
    facts.pre_resolved = (static_cast<u32>(entry.item_word) >> 31) != 0;
    // Hashes the image keys of the draw being bound and compares them with what the front entry
    // recorded, so a draw whose images differ from the recorded ones is noticed.
    facts.opener_hash_equal =
        A2::RecordItemHash({native_image_key.data(), run.image_key_count}) == entry.item_hash;
    // The mask taken from this word for the table must fit in its low 16 bits; an entry with any
    // higher bit set is refused.
    if ((entry.inherited_push >> 16) != 0) {
        return refuse(kNativeSegPrepareOther);
    }

    in.slot_words = {view.slot_words.data(), members};
    in.ring_address = native_gpu_rings->DeviceAddresses();
    // Acquire order, because the members' records behind these counters are read further down.
    // They may have moved on since NativeSegEvaluate looked.
    for (u32 s = 0; s < 16; ++s) {
        in.job_next[s] = NR::g_job_next[s].value.load(std::memory_order_acquire);
    }
    in.window = NativeLifetimeWindow();
    NativeRingTableInput& table = in.table;
    table.opener_member = rec_member;
    // Limited to the 40 slots that the offset, range and guest arrays have entries for.
    table.slot_mask = run.slot_mask & ((u64{1} << 40) - 1);
    // Slots in the fixed mask are left out of the per-member walk below.
    table.fixed_mask = entry.exec_buffers & table.slot_mask;
    table.ud_mask = static_cast<u32>(entry.inherited_push);
    table.opener_user_data = push_data.ud_regs;
    table.opener_offset = offsets;
    table.opener_range = ranges;
    table.opener_guest = guest;
    table.page_table = true;
    table.page_table_address = buffer_cache.PageTableBuffer().BufferDeviceAddress();
    table.fault_address = buffer_cache.Faults().Bitmap().BufferDeviceAddress();
    in.slot_handle = run.slot_buffer;

    // The ranges the members' own records read, slot by slot: the union
    // the run synchronises before it draws.
    if (NativeSegPrepareFactsHold(facts) &&
        NativeSegMembersInRings(in.slot_words, in.ring_address, in.job_next, in.window)) {
        // This walk is reached only when the facts hold and the members are still in their rings;
        // otherwise the union stays empty and no member record is read.
        for (u32 j = 0; j < members; ++j) {
            const u32 word = view.slot_words[j];
            // A slot word carries the ring number in bits 24 to 27 and the record's position in
            // the low 16 bits: 0x03000012 is record 18 of ring 3.
            const u8* recs = NR::g_gpu_recs[(word >> 24) & 0xF].load(std::memory_order_acquire);
            if (recs == nullptr) {
                return refuse(kNativeSegPrepareRings);
            }
            NativeMemberRecord member;
            NR::LoadWords(&member, recs + u64{word & 0xFFFF} * NR::GpuRecord::Bytes,
                          sizeof(member));
            // Visits each set bit from the lowest up; mask - 1 clears the one just handled.
            for (u64 mask = table.slot_mask & ~table.fixed_mask; mask != 0; mask &= mask - 1) {
                const u32 s = static_cast<u32>(std::countr_zero(mask));
                // Each word packs the high address bytes of four slots. Slot 6 is byte 2 of word
                // 1, so it is shifted down by 16; a high byte of 0x02 with offset 0x1000 gives
                // address 0x200001000.
                const u64 high = (member.guest_high[s / 4] >> (8 * (s % 4))) & 0xFF;
                const u64 begin = (high << 32) | member.slot_offset[s];
                const u64 end = begin + member.slot_range[s];
                // A zero range means that this member does not read the slot. Counting it would
                // drag the union towards a meaningless address.
                if (member.slot_range[s] == 0) {
                    continue;
                }
                // The first member to read a slot sets the range and later ones widen it. Reads of
                // 0x1000 to 0x1100 and 0x1400 to 0x1500 give 0x1000 to 0x1500, the gap included.
                if ((in.union_mask >> s & 1) == 0) {
                    in.union_begin[s] = begin;
                    in.union_end[s] = end;
                } else {
                    in.union_begin[s] = std::min(in.union_begin[s], begin);
                    in.union_end[s] = std::max(in.union_end[s], end);
                }
                in.union_mask |= u64{1} << s;
            }
        }
    }
    // Capped at the sixteen entries of the stream arrays.
    in.stream_count = std::min<u32>(run.stream_count, 16);
    for (u32 k = 0; k < in.stream_count; ++k) {
        in.stream_handle[k] = run.stream_buffer[k];
        // Stream k is paired with attribute k of the payload, and the attribute's location serves
        // as its binding.
        in.stream_binding[k] = payload.attributes[k].location;
    }
    in.stream_mask = view.stream_mask;
    in.stream_begin = view.stream_begin;
    in.stream_end = view.stream_end;
    in.index_begin = view.index_begin;
    in.index_end = view.index_end;
    in.index_handle = run.index_buffer;
    in.index_size = run.index_size;
    in.ops = view.ops;

    // Barriers go into the binder's list, so they are issued with the opener's draw, ahead of the
    // members that read the data.
    NativeSegCacheSpans spans{buffer_cache, binder->buffer_barriers};
    NativeSegPrepared prepared;
    if (const u32 reason = NativeSegPrepareRun(in, spans, prepared); reason != kNativeSegPrepared) {
        return refuse(reason);
    }
    // A covered slot whose members read outside the buffer the opener's
    // slot is bound to would read what was never synchronised: only the
    // slots no member reads through its record take the opener's buffer.
    const u64 unread = table.slot_mask & ~table.fixed_mask & ~in.union_mask;
    // With covered slots 1111, fixed 0001 and union 0110 in binary, the unread mask is 1000, so
    // one fallback is allowed. A second would have to be a slot that some member does read.
    if (prepared.fallbacks > static_cast<u32>(std::popcount(unread))) {
        return refuse(kNativeSegPrepareSlot);
    }

    // The other materials' bindless slots, resolved from their first
    // members' stages into the copy the opener resolved into.
    const u32 materials = std::max<u32>(seg.materials, 1);
    // Several materials can be told apart only by their bindless words, so without a bindless run
    // just the opener's material is accepted. A count of zero was raised to one above.
    if (materials > AmdGpu::kSegMaxMaterials || (materials > 1 && !run.bindless)) {
        return refuse(kNativeSegPrepareOther);
    }
    const u64 recorded = scheduler.RecordedCount();
    // Each material into the opener's copy; when one does not fit there
    // (the small table writes no copy already handed out), every material
    // and then the opener again, into one fresh copy.
    const auto resolve_materials = [&](bool may_rotate) {
        // Starts at 1 because the opener's material is already resolved; with a single material
        // the loop does nothing and succeeds.
        for (u32 m = 1; m < materials; ++m) {
            // Lent for one pass of the loop only, so the Infos have their own state back before
            // the next material, and before the opener is resolved again.
            const NativeSegLentStages lent{seg.material_stages[m - 1]};
            std::array<u32, kNativeImageKeyWords> key;
            u32 key_count = 0;
            u32 images = 0;
            u32 samplers = 0;
            // The key is built from the lent stages. All materials share the opener's pipeline, so
            // a different number of keys means that these stages do not fit it.
            if (!NativeImageKey(NativeSegStages(pipeline), key, key_count) ||
                key_count != run.image_key_count) {
                return false;
            }
            // The material's images are the ones native recording hashed at
            // its first member's call (unless recording resolved them).
            const std::array<u64, 2> hashed = {
                NativeSegReadAt<u64>(record, AmdGpu::SegRecord::MaterialA + 8ull * m),
                NativeSegReadAt<u64>(record, AmdGpu::SegRecord::MaterialB + 8ull * m)};
            // A mismatch means that the images changed between recording and now, so the recorded
            // segment no longer describes them.
            if (!facts.pre_resolved && A2::RecordItemHash({key.data(), key_count}) != hashed) {
                return false;
            }
            // The resolved words land in material_words at m - 1, from where NativeSegWrite hands
            // them to the run.
            if (!BindlessResolve(&pipeline, seg.material_words[m - 1].data(), nullptr, nullptr,
                                 images, samplers, may_rotate)) {
                return false;
            }
        }
        return true;
    };
    BindlessTable& bindless_table = BindlessState().table;
    // The first attempt may not start a new copy, and must leave the table on the copy the
    // opener's words refer to.
    bool resolved = resolve_materials(false) && bindless_table.CurrentCopy() == run.bindless_epoch;
    if (!resolved && materials > 1) {
        u32 images = 0;
        u32 samplers = 0;
        // The first pass may move to a fresh copy part way, leaving earlier materials' words tied
        // to the old one. The opener is then resolved into the fresh copy, and the last pass
        // redoes the materials with rotation forbidden, so that every word refers to the same
        // copy.
        resolved = resolve_materials(true) &&
                   BindlessResolve(&pipeline, native_run.bindless_words.data(), nullptr, nullptr,
                                   images, samplers, false) &&
                   resolve_materials(false);
        if (resolved) {
            // run is a reference to native_run, so the check below already compares against this
            // new epoch.
            native_run.bindless_epoch = bindless_table.CurrentCopy();
            bindless_table.StampCurrent(scheduler.CurrentTick());
        }
    }
    // Also refuses if resolving recorded any command into the scheduler, since the preparation
    // counts on nothing having been recorded since the count was taken.
    if (!resolved || bindless_table.CurrentCopy() != run.bindless_epoch ||
        scheduler.RecordedCount() != recorded) {
        ++native_log_counters.bindless.open_fails;
        return refuse(kNativeSegPrepareOther);
    }

    staging = prepared.table;
    seg.index_base = prepared.index_base;
    seg.table_switches = prepared.table_switches;
    native_prep.valid = false;
    return true;
}

// Lays out the block of a segment run: the common part, the extra table copies, then the bindless
// area. It uses the switch count that NativeSegPrepare stored, so it gives the right size only
// after that. NativeSegWrite calls it again and must get the same layout the memory was reserved
// with.
NativeRunLayout Rasterizer::NativeSegLayout() const {
    NativeRunLayout layout = NativeRunLayoutOf(true, true, native_seg.table_switches, 0);
    // The table copies are bound at their own offsets.
    const u64 align = std::max<u64>(binder->StorageAlignment(), 1);
    // Rounds up by division, so the alignment need not be a power of two: offset 1000 with
    // alignment 256 becomes 1024.
    layout.extras_offset = (layout.extras_offset + align - 1) / align * align;
    // One table already sits in the common part, so three switches need two copies; zero or one
    // switch needs none, and the test keeps the subtraction from wrapping.
    const u64 copies = native_seg.table_switches < 2 ? 0 : native_seg.table_switches - 1;
    layout.bindless_offset = layout.extras_offset + copies * NativeRunBlock::kTableBytes;
    // Each block is 32 words of 4 bytes, 128 in all. Space for the largest number of materials is
    // reserved whatever the segment uses.
    layout.bytes = layout.bindless_offset + u64{kNativeSegBindlessBlocks} * 128;
    return layout;
}

// Fills in the segment fields of the table for a run that is not written from a segment record:
// default slot words are placed in the block and the bindless address is zero. Without GPU rings
// the ring addresses stay zero.
void Rasterizer::NativeSegOpenDefaults(u8* mapped, u64 address, bool ring, NativeTable& staging) {
    const NativeRunLayout layout = NativeRunLayoutOf(true, true, 0, 0);
    std::array<u64, 16> rings{};
    if (native_gpu_rings != nullptr) {
        rings = native_gpu_rings->DeviceAddresses();
    }
    std::array<u32, kNativeSegMembers> words{};
    // The member is the one before native_ring.first; without a ring it is passed as 0, so the
    // subtraction is not made.
    NativeSegOpen(staging, rings, address + layout.block_offset, address + layout.slot_words_offset,
                  ring, rec_tag >> 28, ring ? native_ring.first - 1 : 0, words);
    u32* const slot_words = reinterpret_cast<u32*>(mapped + layout.slot_words_offset);
    std::memcpy(slot_words, words.data(), sizeof(words));
    native_run.seg_header = slot_words;
    staging.bindless_address = 0;
}

// Writes the prepared segment into the mapped block: slot words, draw commands, table copies and
// bindless words. The three positions name the same memory, as a CPU pointer, a buffer offset and
// a GPU address. NativeSegPrepare must have succeeded first, because its index base, switch count
// and material words are used here.
bool Rasterizer::NativeSegWrite(u8* mapped, u64 mapped_offset, u64 address, NativeTable& staging) {
    NativeSegContext& seg = native_seg;
    NativeRun& run = native_run;
    const NativeRunLayout layout = NativeSegLayout();
    const u8* const record = seg.record;
    const u32 members = seg.view.members;
    // The slot words and the segment addresses of the table.
    u32* const slot_words = reinterpret_cast<u32*>(mapped + layout.slot_words_offset);
    std::array<u32, kNativeSegMembers> defaults{};
    NativeSegOpen(staging, native_gpu_rings->DeviceAddresses(), address + layout.block_offset,
                  address + layout.slot_words_offset, true, rec_tag >> 28, rec_member, defaults);
    // The defaults are in place before NativeSegWriteRun receives the members' own slot words
    // together with this destination.
    std::memcpy(slot_words, defaults.data(), sizeof(defaults));
    run.seg_header = slot_words;
    staging.bindless_address = run.bindless ? address + layout.bindless_offset : 0;

    // Every member's draw command from the record's member table.
    const u32 member_bytes = NativeSegReadAt<u32>(record, AmdGpu::SegRecord::MemberBytes);
    // The member table's place depends on the size of the members' data and the number of items,
    // so both are needed to find it.
    const u64 entries = AmdGpu::SegRecord::MemberTableOffset(member_bytes, seg.view.items);
    std::array<NativeDrawCommand, kNativeSegMembers> commands{};
    for (u32 j = 0; j < members; ++j) {
        const u8* at = record + entries + u64{AmdGpu::SegRecord::MemberEntryBytes} * j;
        commands[j].index_count = NativeSegReadAt<u32>(at, 0);
        // An instance count of zero is drawn as one instance.
        commands[j].instance_count = std::max<u32>(NativeSegReadAt<u32>(at, 4), 1);
        commands[j].first_index = NativeSegReadAt<u32>(at, 8);
        // Zero matches what NativeSegPrepare demanded of the opener; it refuses any other vertex
        // offset.
        commands[j].vertex_offset = 0;
        commands[j].first_instance = 0;
    }
    NativeSegWriteInput in;
    in.commands = {commands.data(), members};
    in.slot_words = {seg.view.slot_words.data(), members};
    in.index_base = seg.index_base;
    in.bindless = run.bindless;
    in.run_bindless = run.bindless_words;
    // Covers the materials after the opener's, so three materials give two sets of words. Raising
    // the count to at least one first keeps the subtraction from wrapping.
    in.member_bindless = {
        seg.material_words.data(),
        std::min<size_t>(std::max<u32>(seg.materials, 1) - 1, seg.material_words.size())};
    in.ops = seg.view.ops;
    in.staging = &staging;
    NativeSegRunView view;
    view.draws = run.draws;
    view.count_word = run.draw_count_word;
    view.slot_words = slot_words;
    view.mapped = mapped;
    view.offset = mapped_offset;
    view.extras_offset = layout.extras_offset;
    view.bindless = run.bindless ? mapped + layout.bindless_offset : nullptr;
    // Emptied here and filled by the write, so that NativeSegRecord does not see offsets of an
    // earlier run.
    seg.table_offsets.clear();
    u32 written = 0;
    if (!NativeSegWriteRun(in, view, seg.table_offsets, written)) {
        return false;
    }
    // The run's state and the result word change only after a complete write. On failure the
    // result keeps its earlier value, and NativeSegLeave does not report a replayed segment.
    run.draws_written = written;
    run.seg_written = true;
    native_prep.valid = false;
    seg.result = 1;
    ++native_stats.seg_runs;
    native_stats.seg_run_draws += written;
    native_stats.seg_run_switches += seg.table_switches;
    return true;
}

} // namespace Vulkan
