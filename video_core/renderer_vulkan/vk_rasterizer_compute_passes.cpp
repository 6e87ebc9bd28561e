// Compute passes carried out on the cached images or surface metadata
// instead of being dispatched: a buffer copy between two cached images, a
// write of surface metadata and a fill of an image's memory.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::IsComputeImageCopy(const Pipeline*) {
    return false;
}

bool Rasterizer::IsComputeMetaClear(const Pipeline*) {
    return false;
}

bool Rasterizer::IsComputeImageClear(const Pipeline*) {
    return false;
}

} // namespace Vulkan
