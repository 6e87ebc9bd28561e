/*
 * Turns guest texture, colour target and depth target descriptors into view descriptions, and
 * makes Vulkan image views from them. The ImageViewInfo constructors only translate, trusting
 * neither the image's real size nor the device's format support. The ImageView constructor then
 * fits the description to an actual image: it narrows the usage, picks format and aspect, and
 * clamps the level and layer range. The view type helpers accept only the types those constructors
 * leave behind, so a cube has to become a 2D array before it reaches them.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;

// Layers from `start` to `max`; one layer when the start lies above the max.
u32 LayerCount(u32 start, u32 max) {
    // Both ends are inclusive: start 2 and max 5 give 4 layers. Without the test, start 6 and max
    // 5 would go through unsigned subtraction, and the result would not be a usable count.
    return start <= max ? max - start + 1 : 1;
}

// Supplies readable names for the incompatibility message. Types without a case are reported as
// Invalid instead of failing.
std::string_view TypeName(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    default:
        return "Invalid";
    }
}

// Formats through which a single depth value per texel can be read. On an image with a depth
// aspect they select the depth plane. Combined depth-stencil formats are left out, so such a view
// keeps the image's full aspect mask.
bool IsDepthViewFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
    case vk::Format::eD16Unorm:
    case vk::Format::eD32Sfloat:
        return true;
    default:
        return false;
    }
}

// The 8-bit counterpart of IsDepthViewFormat, selecting the stencil plane of an image that has
// one.
bool IsStencilViewFormat(vk::Format format) {
    return format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
           format == vk::Format::eS8Uint;
}

} // namespace

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc)
    : ImageViewInfo(image, desc.is_array, desc.is_written, desc.is_depth) {}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& raw, bool is_array, bool written, bool is_depth) {
    // The same descriptor the image was described from.
    const AmdGpu::Image image = UsableDescriptor(raw, is_depth);
    is_written = written;
    // An unknown format pair becomes eUndefined instead of an error, and the ImageView constructor
    // skips its feature fallback for that value.
    format =
        DescriptorSurfaceFormat(image.GetDataFormat(), image.GetNumberFormat(), false, is_written)
            .value_or(vk::Format::eUndefined);
    // A format with no depth counterpart keeps its colour form.
    if (is_depth) {
        format = PromoteFormatToDepth(format).value_or(format);
    }
    base_level = image.BaseLevel();
    base_layer = image.BaseArray();
    const ImageType descriptor_type = image.GetType();
    // A multisampled Vulkan image has exactly one mip level, so LastLevel is not used as a level
    // count here.
    if (image.IsMultisampled()) {
        level_count = 1;
    } else {
        // LastLevel is inclusive: base 2 and last 5 give 4 levels. A base above the last level
        // still gives one, so the count is never zero.
        const u32 n = image.LastLevel() + 1;
        level_count = n > base_level ? n - base_level : 1;
    }
    const bool array_type = descriptor_type == ImageType::Color1DArray ||
                            descriptor_type == ImageType::Color2DArray ||
                            descriptor_type == ImageType::Color2DMsaaArray;
    // Cubes count their layers even when the shader does not ask for an array, because their six
    // faces are layers. Other types need both an array descriptor and an array use. Example: a
    // cube with DepthField 1 has 2 cubes, so 12 faces; Pow2Pad raises that to 16; LastArray 11
    // limits it to 12; with base layer 6, 6 layers remain.
    if (descriptor_type == ImageType::Cube || (is_array && array_type)) {
        u32 c = image.DepthField() + 1;
        if (descriptor_type == ImageType::Cube) {
            c *= 6;
        }
        if (image.Pow2Pad() && c >= 2) {
            c = std::bit_ceil(c);
        }
        // LastArray is inclusive, hence the + 1. The smaller of the two ends wins, and a base at
        // or past it yields one layer.
        const u32 m = std::min(c, image.LastArray() + 1);
        layer_count = m > base_layer ? m - base_layer : 1;
    } else {
        layer_count = 1;
    }
    type = descriptor_type;
    // ConvertImageViewType and IsViewTypeCompatible have no cube case, so this rewrite is what
    // keeps cubes from reaching their UNREACHABLE branches.
    if (descriptor_type == ImageType::Cube) {
        type = ImageType::Color2DArray;
    } else if (!is_array) {
        // A shader that declares no array gets the flat type. The layer count was already set to 1
        // above for these types, so type and count agree.
        switch (descriptor_type) {
        case ImageType::Color1DArray:
            type = ImageType::Color1D;
            break;
        case ImageType::Color2DArray:
            type = ImageType::Color2D;
            break;
        case ImageType::Color2DMsaaArray:
            type = ImageType::Color2DMsaa;
            break;
        default:
            break;
        }
    }
    // Compressed blocks cover two dimensions, so a 1D view of such a format is widened to its 2D
    // equivalent. This comes after the array reduction so that both the flat and the array form
    // are handled.
    if (AmdGpu::IsBlockCompressed(image.GetDataFormat())) {
        if (type == ImageType::Color1D) {
            type = ImageType::Color2D;
        } else if (type == ImageType::Color1DArray) {
            type = ImageType::Color2DArray;
        }
    }
    min_lod = image.MinLod();
    // Vulkan requires the identity swizzle on storage image views. Written views therefore keep
    // the value-initialised array, whose zero value is eIdentity.
    if (!is_written) {
        const std::array<u32, 4> selects = image.DestinationSwizzle();
        for (u32 i = 0; i < 4; ++i) {
            // The two reserved selects (2 and 3) read as zero.
            const bool reserved = selects[i] == 2 || selects[i] == 3;
            swizzle[i] = reserved ? vk::ComponentSwizzle::eZero
                                  : Vulkan::LiverpoolToVK::ComponentSwizzle(
                                        static_cast<AmdGpu::CompSwizzle>(selects[i]));
        }
    }
}

// Levels, swizzle and is_written keep their defaults, so a colour target view covers one level
// starting at level 0. A linear general buffer starts at layer 0 whatever its slice start says.
ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    base_layer = buffer.LinearGeneral() ? 0 : AmdGpu::ColorSliceStart(buffer);
    layer_count = LayerCount(base_layer, AmdGpu::ColorSliceMax(buffer));
    // One layer makes a plain 2D view: slice start 3 and slice max 3 give a count of 1, while a
    // max of 4 gives an array of two.
    type = layer_count >= 2 ? ImageType::Color2DArray : ImageType::Color2D;
    format = DescriptorSurfaceFormat(buffer.GetDataFormat(), buffer.GetNumberFormat(), true)
                 .value_or(vk::Format::eUndefined);
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl control) {
    const u32 z_format = buffer.ZFormat();
    const u32 stencil_format = buffer.StencilFormat();
    // The reserved Z format has none: its image description is refused too.
    format = Vulkan::LiverpoolToVK::FindDepthFormat(z_format, stencil_format)
                 .value_or(vk::Format::eUndefined);
    // Runs after the lookup and overrides its result, including eUndefined.
    if (Vulkan::LiverpoolToVK::PromoteDepthToStencil(z_format, stencil_format)) {
        format = vk::Format::eD32SfloatS8Uint;
    }
    // Takes part in the defaulted comparison, so the same target with depth writes on and off
    // yields two unequal infos.
    is_written = control.DepthWriteEnable();
    base_layer = view.SliceStart();
    layer_count = LayerCount(base_layer, view.SliceMax());
    type = layer_count >= 2 ? ImageType::Color2DArray : ImageType::Color2D;
}

// Expects a type already rewritten by ImageViewInfo; a cube ends in UNREACHABLE.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    // Vulkan has no multisampled view type. The sample count belongs to the image, so these share
    // the 2D cases.
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE();
    }
}

// The image type is matched against plain types only: an image typed Color2DArray is refused for
// each view type handled here, since layers are a count on the image and not part of its type.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        // A 2D view may also look at slices of a 3D image.
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE();
    }
}

// Makes the view in a fixed order: usage, minimum LOD, format and aspect, then the range. The
// caller's info is stored unchanged; the adjusted format and aspect go to view_format and aspect,
// and the clamped range only into the create info.
ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    vk::ImageUsageFlags usage = image.usage_flags;
    // A view's format must support each usage the view declares. Dropping storage lets a read-only
    // view use a format that cannot be written as a storage image.
    if (!info.is_written) {
        usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    vk::ImageViewUsageCreateInfo usage_ci{usage};
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        // min_lod is fixed point with 8 fraction bits, so 384 means 1.5. It is capped at the last
        // level the info covers: with base 0 and 4 levels, 1280 means 5.0 and becomes 3.0.
        min_lod_ci.minLod = std::min(static_cast<float>(info.base_level + info.level_count - 1),
                                     static_cast<float>(info.min_lod) / 256.0f);
        usage_ci.pNext = &min_lod_ci;
    }

    const vk::Format image_format = image.backing->image.CreateInfo().format;
    aspect = image.aspect_mask;
    view_format = info.format;
    // A view of one plane must use the image's own format, with the aspect choosing the plane. An
    // R32Sfloat view of a D32SfloatS8Uint image thus becomes D32SfloatS8Uint with the depth aspect
    // alone.
    if ((aspect & vk::ImageAspectFlagBits::eDepth) && IsDepthViewFormat(view_format)) {
        view_format = image_format;
        aspect = vk::ImageAspectFlagBits::eDepth;
    }
    // Once the depth branch has run, the aspect no longer holds the stencil bit, so at most one of
    // the two branches applies.
    if ((aspect & vk::ImageAspectFlagBits::eStencil) && IsStencilViewFormat(view_format)) {
        view_format = image_format;
        aspect = vk::ImageAspectFlagBits::eStencil;
    }
    // A format counts as supported only when the device offers every feature the image was given.
    // Two formats have substitutes; if no substitute qualifies either, the requested format stays.
    if (view_format != vk::Format::eUndefined) {
        const auto has = [&](vk::Format f) {
            return (instance.GetFormatFeatureFlags(f) & image.format_features) ==
                   image.format_features;
        };
        if (!has(view_format)) {
            if (view_format == vk::Format::eR8Srgb && has(vk::Format::eR8Unorm)) {
                view_format = vk::Format::eR8Unorm;
            } else if (view_format == vk::Format::eD16UnormS8Uint) {
                if (has(vk::Format::eD24UnormS8Uint)) {
                    view_format = vk::Format::eD24UnormS8Uint;
                } else if (has(vk::Format::eD32SfloatS8Uint)) {
                    view_format = vk::Format::eD32SfloatS8Uint;
                }
            }
        }
    }

    // The range stays inside the image whatever the guest's descriptor says.
    const ImageInfo& image_info = image.info;
    // Raising zero to one keeps levels - 1 and layers - 1 below from wrapping around.
    const u32 levels = std::max(image_info.levels, 1u);
    const u32 layers = std::max(image_info.layers, 1u);
    const u32 base_level = std::min(info.base_level, levels - 1);
    // The base is clamped first because the upper bound depends on it. With 4 levels, base 6 and
    // count 2 become base 3 and count 1. As base_level is below levels, the upper bound is at
    // least 1 and the clamp is valid. Layers follow the same steps.
    const u32 level_count = std::clamp(info.level_count, 1u, levels - base_level);
    const u32 base_layer = std::min(info.base_layer, layers - 1);
    const u32 layer_count = std::clamp(info.layer_count, 1u, layers - base_layer);

    // A mismatch is only logged, and the view is still requested from the driver.
    if (!IsViewTypeCompatible(info.type, image_info.type)) {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}",
                  TypeName(info.type), TypeName(image_info.type));
    }
    const vk::ImageViewCreateInfo ci{
        {},
        image.GetImage(),
        ConvertImageViewType(info.type),
        view_format,
        vk::ComponentMapping{info.swizzle[0], info.swizzle[1], info.swizzle[2], info.swizzle[3]},
        vk::ImageSubresourceRange{aspect, base_level, level_count, base_layer, layer_count},
        &usage_ci};
    auto [result, view] = instance.GetDevice().createImageViewUnique(ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = std::move(view);
    if (instance.IsNativeBindings()) {
        // Kept for the heap descriptors, their chain rebuilt at each write.
        native.create_info = ci;
        // These pointers refer to locals of this constructor and would dangle after it returns, so
        // the stored copies drop them. has_min_lod reads the local usage_ci, whose chain is still
        // intact, to remember whether the minimum LOD belongs in it.
        native.create_info.pNext = nullptr;
        native.usage_info = usage_ci;
        native.usage_info.pNext = nullptr;
        native.min_lod_info = min_lod_ci;
        native.has_min_lod = usage_ci.pNext != nullptr;
        native.retained = true;
    }

    // A view that keeps both the depth and stencil aspects is named Depth, because that bit is
    // tested first.
    const char* kind = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                       : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                      : "Color";
    // The name shows the range actually used, after clamping, as inclusive first and last level,
    // then first and last layer.
    Vulkan::SetObjectName(instance.GetDevice(), *image_view,
                          fmt::format("ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                                      image_info.width, image_info.height, image_info.depth,
                                      image_info.guest_address, image_info.guest_size, base_level,
                                      base_level + level_count - 1, base_layer,
                                      base_layer + layer_count - 1, kind));
}

ImageView::~ImageView() = default;

} // namespace VideoCore
