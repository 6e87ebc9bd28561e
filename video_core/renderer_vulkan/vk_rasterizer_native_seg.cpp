// Native segments in the rasterizer: the back's evaluation of a segment
// record, the segment context around the head's draw (the record while it
// may be replayed, the extra materials' stages, the result word), and the
// recorded replay of a written segment run.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/native_rec.h"
#include "video_core/amdgpu/native_seg.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_native_colour.h"
#include "video_core/renderer_vulkan/vk_native_ring.h"
#include "video_core/renderer_vulkan/vk_native_seg.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// The lifetime refusals of the process (the first ten are logged).
u64 g_native_seg_lifetime_refusals = 0;

// Whether the page-table route is on, for the front builder's lookup.
std::atomic<bool> g_native_seg_front_pt{false};

// The table binding a colour variant reads its records through, or -1 when
// the back could not replay a segment with it.
s32 NativeSegRingBinding(const GraphicsPipeline* variant) {
    // Tested first because GpuDirectBindingOf can return kNoBinding, which the cast below would
    // pass on as if it were a real binding index.
    if (!Rasterizer::NativeSegVariantUsable(variant)) {
        return -1;
    }
    return static_cast<s32>(variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding));
}

// Runs through the pointer InstallNativeSegFront hands over. The cast from void is unchecked, so
// `pipeline` must point to a GraphicsPipeline; null gives a default SegVariant.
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
    // The three outputs are written only when a buffer is found; on false they keep what the
    // caller had in them. `base` is the start of the whole buffer, not `address`: for address
    // 0x1040 in a buffer starting at 0x1000 it is 0x1000, and the offset 0x40 is left to the
    // caller.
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
    // Both outputs are cleared before any check, so each false return leaves them null and a
    // caller may test the pointers instead of the result.
    pipeline = nullptr;
    payload = nullptr;
    if (head == nullptr || bytes < sizeof(AmdGpu::CpSplit::DrawRecordHead)) {
        return false;
    }
    AmdGpu::CpSplit::DrawRecordHead record;
    // Copying the head out puts no alignment demand on the record bytes.
    std::memcpy(&record, head, sizeof(record));
    // The count comes from the record, so it is held to the number of stage slots before
    // ReadStages fills them.
    if (record.stage_count > AmdGpu::CpSplit::kStageSlots) {
        return false;
    }
    AmdGpu::CpSplit::BoundStages stages{};
    const u8* end = AmdGpu::CpSplit::ReadStages(head + sizeof(record), bytes - sizeof(record),
                                                record.stage_count, stages);
    if (end == nullptr) {
        return false;
    }
    // The vertex inputs start where the stages end. With 1000 bytes and stages ending at byte 400,
    // 600 are left for them.
    const u64 left = bytes - static_cast<u64>(end - head);
    pipeline = static_cast<const GraphicsPipeline*>(record.draw.pipeline);
    if (record.vertex_inputs_bytes >= sizeof(AmdGpu::CpSplit::VertexInputsHead) &&
        record.vertex_inputs_bytes <= left) {
        const auto* inputs = reinterpret_cast<const AmdGpu::CpSplit::VertexInputsPayload*>(end);
        const u32 count = inputs->attribute_count;
        // The count is bounded first, then its size: 3 attributes need the inputs head plus 96
        // bytes within vertex_inputs_bytes. Inputs that fail leave `payload` null, yet the
        // function still returns true with the pipeline set.
        if (count <= AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes &&
            sizeof(AmdGpu::CpSplit::VertexInputsHead) + 32ull * count <=
                record.vertex_inputs_bytes) {
            // Points into the record itself, so it is valid only as long as those bytes are.
            payload = inputs;
        }
    }
    return true;
}

} // namespace

void InstallNativeSegFront(bool page_table) {
    // With g_segb at zero no lookup is installed and the page-table flag stays as it was.
    if (AmdGpu::NativeRec::g_segb == 0) {
        return;
    }
    g_native_seg_front_pt.store(page_table, std::memory_order_relaxed);
    AmdGpu::NativeSegSetVariantLookup(&NativeSegFrontLookup);
}

bool Rasterizer::NativeSegVariantUsable(const GraphicsPipeline* variant) {
    // NativeSegRecord gives the replay a push layout and this table binding, so a variant needs
    // both the binding and push descriptors; one using a descriptor heap is refused.
    return variant != nullptr && variant->UsesBindless() &&
           variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding) !=
               GraphicsPipeline::kNoBinding &&
           variant->UsesPushDescriptors() && !variant->UsesDescriptorHeap();
}

const GraphicsPipeline* Rasterizer::NativeSegColourVariant(const GraphicsPipeline* pipeline,
                                                           u64 inputs_hash) const {
    // The colour variants of a pipeline are kept per layout key (the
    // vertex-inputs hash, bit 0 set) by the native colour compiler; without
    // a built one a segment is never drawn as one native segment.
    return pipeline != nullptr ? pipeline->native_colour.VariantFor(inputs_hash) : nullptr;
}

// Comes first for a segment: it leaves the record and its parsed view in native_seg, where
// NativeSegReadMaterial, NativeSegEnter and NativeSegRecord use them. The result is the reason
// code of the evaluation.
u32 Rasterizer::NativeSegEvaluate(const u8* record, u64 bytes, const u8* head) {
    native_seg.evaluated = record;
    native_seg.evaluated_bytes = bytes;
    NativeSegRecordView& view = native_seg.view;
    if (!NativeSegReadRecord(record, bytes, view, native_seg.ops) || head < record ||
        head >= record + bytes) {
        // Forgetting the record keeps NativeSegEnter from accepting one that did not parse. A
        // refusal further down does not clear it.
        native_seg.evaluated = nullptr;
        return kNativeSegNoVariant;
    }
    const GraphicsPipeline* pipeline = nullptr;
    const AmdGpu::CpSplit::VertexInputsPayload* payload = nullptr;
    // The result can be ignored, since a failure leaves both pointers null and the next test then
    // fails.
    NativeSegHeadOf(head, bytes - static_cast<u64>(head - record), pipeline, payload);
    bool variant_ok = false;
    if (pipeline != nullptr && payload != nullptr && pipeline->native_variant == nullptr) {
        const auto hash =
            AmdGpu::CpSplit::VertexInputsHash(payload->attributes.data(), payload->attribute_count);
        // Setting bit 0 forms the layout key: a hash of 0x40 is looked up as 0x41.
        variant_ok =
            hash.valid && NativeSegVariantUsable(NativeSegColourVariant(pipeline, hash.hash | 1));
    }
    NativeSegLifetime lifetime;
    // Each slot is loaded on its own with relaxed order, so the 16 values are not one consistent
    // snapshot.
    for (u32 s = 0; s < 16; ++s) {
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

bool Rasterizer::NativeSegReadMaterial(u32 slot, const u8* member) {
    const u8* record = native_seg.evaluated;
    // `member` must lie inside the record evaluated last, with a whole head before its end; the
    // range tests come first so that the unsigned subtraction cannot wrap.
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
    // Emptied before the count is checked, so a refused member does not leave an earlier segment's
    // stages in the slot.
    stages = {};
    if (head.stage_count > AmdGpu::CpSplit::kStageSlots) {
        return false;
    }
    const u8* end = AmdGpu::CpSplit::ReadStages(member + sizeof(head), left - sizeof(head),
                                                head.stage_count, stages);
    // Stages that parse are still refused when slot 0 has no info.
    return end != nullptr && stages[0].info != nullptr;
}

void Rasterizer::NativeSegEnter(const u8* record, u32 remaining, u32 materials) {
    // The segment is replayed only as the record the back evaluated last.
    if (record != nullptr && record != native_seg.evaluated) {
        record = nullptr;
    }
    native_seg.record = record;
    native_seg.remaining = remaining;
    // Without an accepted record there are no extra materials, while `remaining` is kept either
    // way.
    native_seg.materials = record != nullptr ? materials : 0;
    native_seg.result = 0;
}

u32 Rasterizer::NativeSegLeave() {
    const u32 result = native_seg.result;
    native_seg.record = nullptr;
    // Clearing this too means a record must be evaluated again before NativeSegEnter accepts it.
    native_seg.evaluated = nullptr;
    native_seg.remaining = 0;
    native_seg.materials = 0;
    native_seg.result = 0;
    return result;
}

void Rasterizer::NativeSegRemaining(u32 members) {
    native_seg.remaining = members;
}

void Rasterizer::NativeSegRecord(const GraphicsPipeline* pipeline, vk::Buffer draw_buffer,
                                 u64 offset, vk::PipelineLayout layout, vk::DescriptorSet set) {
    const AmdGpu::Regs& regs = Registers();
    NativeSegItemRegs item_regs;
    // Only the low six bits select the primitive type: 0x144 becomes 0x04.
    item_regs.culled_primitive = LiverpoolToVK::IsPrimitiveCulled(
        static_cast<AmdGpu::PrimitiveType>(regs.reg_array[AmdGpu::kSegRegPrimitiveType] & 0x3F));
    item_regs.depth_control = regs.reg_array[AmdGpu::Reg::DbDepthControl];
    item_regs.stencil_control = regs.reg_array[kNativeSegStencilControl];
    item_regs.shader_control = regs.reg_array[AmdGpu::Reg::DbShaderControl];
    item_regs.render_control = regs.reg_array[kNativeSegRenderControl];
    item_regs.replace_op = Core::Switches::stencil_replace_op;
    NativeSegDrawBody body;
    body.items = NativeSegItems(native_seg.view.ops, item_regs, native_seg.table_offsets);
    // Worked out here because `body` is moved away when it is recorded.
    const bool dynamic = std::any_of(body.items.begin(), body.items.end(), [](const auto& item) {
        return item.kind == kNativeSegItemStencil || item.kind == kNativeSegItemCull;
    });
    // The handle is read on the next line, so compilation must have finished by then.
    WaitForPipeline(pipeline);
    body.pipeline = pipeline->Handle();
    body.draw_buffer = draw_buffer;
    body.base_offset = offset;
    body.set_layout = layout;
    body.set = set;
    body.push_layout = pipeline->GetLayout();
    body.push_binding = pipeline->GpuDirectBindingOf(GraphicsPipeline::kTableBinding);
    body.index_buffer = vk::Buffer{reinterpret_cast<VkBuffer>(native_run.index_buffer)};
    // Any size other than 2 is taken as 32-bit indices.
    body.index_type = native_run.index_size == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32;
    scheduler.Record(std::move(body));
    if (dynamic) {
        // The replay's stencil and cull items change state behind the scheduler's tracking;
        // marking it dirty makes later draws set it again instead of relying on stale values.
        scheduler.GetDynamicState().dirty |= kNativeSegDynamicStates;
    }
}

} // namespace Vulkan
