// The A2 stretch translator behind a lean worker's stretch walk (see
// vk_a2_lean_xl.h).
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"

#include <cstring>

#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

namespace Vulkan::A2 {

// The payload is a 16-byte header (two 32-bit counts, then the 64-bit layout generation), 32 bytes
// per attribute and 16 per range. Two attributes and one range thus need 16 + 64 + 16 = 96 bytes.
bool UnpackVertexInputs(std::span<const u8> packed, AmdGpu::CpSplit::VertexInputsDerived& out) {
    using Derived = AmdGpu::CpSplit::VertexInputsDerived;
    if (packed.size() < 16) {
        return false;
    }
    u32 counts[2];
    std::memcpy(counts, packed.data(), sizeof(counts));
    // The counts are checked against the arrays' capacity and the payload's size before anything
    // is written, so a failure leaves `out` unchanged. Bytes beyond the needed size are accepted.
    if (counts[0] > Derived::kMaxAttributes || counts[1] > Derived::kMaxRanges ||
        packed.size() < 16 + u64{32} * counts[0] + u64{16} * counts[1]) {
        return false;
    }
    out.attribute_count = counts[0];
    out.range_count = counts[1];
    std::memcpy(&out.layout_generation, packed.data() + 8, 8);
    // Only the counted entries are overwritten. Those past the counts may be left from an earlier
    // draw, so readers must go by the counts.
    std::memcpy(out.attributes.data(), packed.data() + 16, u64{32} * counts[0]);
    std::memcpy(out.ranges.data(), packed.data() + 16 + u64{32} * counts[0], u64{16} * counts[1]);
    return true;
}

LeanXlTranslator::LeanXlTranslator(const WorkerContext& context) : translator{context} {}

bool LeanXlTranslator::Take(const AmdGpu::Regs& regs, const AmdGpu::XlDraw& draw) {
    const AmdGpu::CpSplit::DrawRecordHead& head = *draw.head;
    const AmdGpu::CpSplit::DrawArgs& args = head.draw.args;
    DrawIn in;
    in.pipeline = head.draw.pipeline;
    in.indexed = args.indexed;
    in.indirect = args.indirect;
    in.first_index = args.index_offset;
    in.stages = draw.stages;
    // An empty or malformed payload is passed on as null rather than refused here. Otherwise the
    // pointer leads to this object's own buffer, which the next draw with such a payload
    // overwrites.
    in.vertex_inputs =
        !draw.vertex_inputs.empty() && UnpackVertexInputs(draw.vertex_inputs, vertex_inputs)
            ? &vertex_inputs
            : nullptr;
    in.ring_word = head.native_tag_ring;
    in.index_word = head.native_tag_index;
    in.sequence = draw.header->seq;
    in.position = draw.position;
    in.indirect_address = args.argument_address + args.argument_offset;
    return translator.TakeDraw(regs, in);
}

u32 LeanXlTranslator::LastRefusal() const {
    // A negative value is reported as 0, because the result is unsigned.
    return translator.last_refusal < 0 ? 0 : static_cast<u32>(translator.last_refusal);
}

std::unique_ptr<AmdGpu::Lean::PublishedStretch> LeanXlTranslator::End() {
    std::unique_ptr<Stretch> stretch = translator.EndStretch();
    if (stretch == nullptr) {
        return nullptr;
    }
    auto published = std::make_unique<AmdGpu::Lean::PublishedStretch>();
    // These fields are copied out before the stretch is moved into `translated` below, after which
    // the local pointer is null. `TranslatedStretch` casts `translated` back to a `Stretch`, so
    // nothing else may be stored there.
    published->first_sequence = stretch->first_sequence;
    published->last_sequence = stretch->last_sequence;
    published->draws = stretch->draws;
    published->tick = stretch->tick;
    published->translated = std::shared_ptr<Stretch>{std::move(stretch)};
    return published;
}

std::span<const u8> LeanXlTranslator::PipelineKey(const void* pipeline) {
    if (pipeline == nullptr) {
        return {};
    }
    // The cast is unchecked: the caller must pass a `GraphicsPipeline`. The bytes are viewed in
    // place, so the pipeline has to outlive the span.
    const GraphicsPipelineKey& key = static_cast<const GraphicsPipeline*>(pipeline)->Key();
    return {reinterpret_cast<const u8*>(&key), sizeof(key)};
}

namespace {

// A lean worker's translator with the arena it owns (declared first: the
// translator's region writes go there until it is gone).
class A2LeanWorkerTranslator final : public AmdGpu::XlTranslator {
public:
    // The arena's address is handed to the inner translator, so this object must stay where it was
    // built.
    explicit A2LeanWorkerTranslator(u32 index) : inner{ContextFor(index, arena)} {}

    bool Take(const AmdGpu::Regs& regs, const AmdGpu::XlDraw& draw) override {
        return inner.Take(regs, draw);
    }
    u32 LastRefusal() const override {
        return inner.LastRefusal();
    }
    std::unique_ptr<AmdGpu::Lean::PublishedStretch> End() override {
        return inner.End();
    }
    std::span<const u8> PipelineKey(const void* pipeline) override {
        return inner.PipelineKey(pipeline);
    }

private:
    static WorkerContext ContextFor(u32 index, A2Arena& arena) {
        // Works on a copy of the shared context, so that the index and arena set here stay with
        // this worker. The worker services must hold their context before the translator is made.
        WorkerContext context = GetWorkerServices().context;
        context.worker_index = index;
        context.arena = &arena;
        return context;
    }

    A2Arena arena{};
    LeanXlTranslator inner;
};

} // namespace

std::unique_ptr<AmdGpu::XlTranslator> MakeLeanTranslator(u32 index) {
    return std::make_unique<A2LeanWorkerTranslator>(index);
}

} // namespace Vulkan::A2
