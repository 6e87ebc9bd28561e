// The A2 stretch translator as a lean worker's stretch walk uses it: a draw
// record of the job channel becomes the translator's `DrawIn`, and a closed
// stretch is published with its sequence numbers and tick cell while the
// translator's own `Stretch` travels with it for the back's replay.
#pragma once

#include <memory>
#include <span>

#include "video_core/amdgpu/lean/lean_xl.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace Vulkan::A2 {

class LeanXlTranslator final : public AmdGpu::XlTranslator {
public:
    explicit LeanXlTranslator(const WorkerContext& context);

    bool Take(const AmdGpu::Regs& regs, const AmdGpu::XlDraw& draw) override;
    u32 LastRefusal() const override;
    std::unique_ptr<AmdGpu::Lean::PublishedStretch> End() override;
    // The record's pipeline is a `GraphicsPipeline`: its key's bytes.
    std::span<const u8> PipelineKey(const void* pipeline) override;

    StretchTranslator translator;

private:
    AmdGpu::CpSplit::VertexInputsDerived vertex_inputs{};
};

// The translator of lean worker `index`: a LeanXlTranslator with its own
// arena over the A2 workers' renderer context (set by the A2 route).
std::unique_ptr<AmdGpu::XlTranslator> MakeLeanTranslator(u32 index);

// Unpacks a draw record's vertex-inputs payload (the header, the used
// attributes, then the used ranges); false when it does not hold what its
// header counts.
bool UnpackVertexInputs(std::span<const u8> packed, AmdGpu::CpSplit::VertexInputsDerived& out);

// The published stretch's translator stretch (null when none travels).
inline const Stretch* TranslatedStretch(const AmdGpu::Lean::PublishedStretch& published) {
    return static_cast<const Stretch*>(published.translated.get());
}

} // namespace Vulkan::A2
