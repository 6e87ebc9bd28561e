// VideoCore::ImageViewInfo describes one view of an image (type, format,
// swizzle, level and layer range), derived from the same guest descriptors
// as the image description; VideoCore::ImageView is the Vulkan view made
// for it on an image's current backing.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

class Image;

struct ImageViewInfo {
    ImageViewInfo() = default;
    // A texture or storage image. `is_array` and `is_written` come from the
    // shader's use; `is_depth` promotes the format as the image does.
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    ImageViewInfo(const AmdGpu::Image& image, bool is_array, bool is_written, bool is_depth);
    // A colour target.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    // A depth target.
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control);

    bool operator==(const ImageViewInfo&) const = default;

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
    std::array<vk::ComponentSwizzle, 4> swizzle{};
    u32 min_lod = 0;
    bool is_written = false;
};

// Vulkan view type of a view's image type; Color2DMsaaArray is a 2D array
// of the multisampled image.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
// Whether a view of `view_type` may be made on an image of `image_type`.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

class ImageView {
public:
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    vk::ImageView Handle() const {
        return *image_view;
    }

    ImageViewInfo info;
    vk::UniqueImageView image_view;
    // The format and aspect the view was made with (after the depth, stencil
    // and fallback rules).
    vk::Format view_format = vk::Format::eUndefined;
    vk::ImageAspectFlags aspect{};
    // The view's records and heap slots when the descriptor heaps bind it
    // (retained only then).
    Vulkan::NativeImageViewState native;
};

} // namespace VideoCore
