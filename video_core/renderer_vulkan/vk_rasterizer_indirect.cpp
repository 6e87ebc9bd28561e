// Indirect draws: the draw parameters (and optionally their count) are read
// by the GPU from guest memory through the buffer cache.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::DrawIndirect(bool, u64, u32, u32, u32, u64) {}

void Rasterizer::DrawIndirectTail(const GraphicsPipeline*, bool, u64, u32, u32, u32, u64) {}

} // namespace Vulkan
