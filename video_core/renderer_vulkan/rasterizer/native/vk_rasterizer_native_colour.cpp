// The rasterizer's share of native colour variants: the readiness test the
// lean parser's draw decision asks, and the front's offer of a draw's
// vertex inputs to the pipeline cache.
#include "core/startup_switches.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::NativeColourVariantReady(const GraphicsPipeline* pipeline,
                                          const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    return NativeColourReady(pipeline, derived);
}

void Rasterizer::PrepareSplitColour(const void* pipeline, const AmdGpu::Regs& regs,
                                    const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    if (pipeline == nullptr || !VideoCore::g_native_colour) {
        return;
    }
    // The cache owns its pipelines; the front hands them on as constants.
    auto& graphics = *const_cast<GraphicsPipeline*>(static_cast<const GraphicsPipeline*>(pipeline));
    // Refused, a slot for this layout claimed, or no slot left: nothing to
    // prepare, and no need for the cache's lock.
    if (NativeColourReady(&graphics.native_colour, derived)) {
        return;
    }
    GetPipelineCache().PrepareNativeColour(graphics, regs, derived);
}

} // namespace Vulkan
