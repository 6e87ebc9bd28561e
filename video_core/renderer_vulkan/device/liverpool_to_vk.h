// Translations of the GPU's register and descriptor values into Vulkan
// values: stencil, compare, blend and logic operations, primitive topology
// and rasterizer state, sampler modes, component selects, colour and depth
// formats, sample counts and colour-target clear values. Every function is
// stateless. A register or descriptor value outside a table (reserved, or
// not drawn by this renderer) gives the translation's safe default and one
// warning: game data never stops the process here. Only SurfaceFormat and
// DepthFormat stop, for pairs the caller must have checked with their Find
// forms. The surface and depth format tables are also walked by the device
// layer at start-up.
#pragma once

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct ColorBuffer;
}

namespace Vulkan::LiverpoolToVK {

struct SurfaceFormatEntry {
    u32 data_format;   // AmdGpu::DataFormat
    u32 number_format; // AmdGpu::NumberFormat
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatEntry {
    u32 z_format;
    u32 stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

// The 80 surface formats, in table order.
std::span<const SurfaceFormatEntry> SurfaceFormats();
// The 6 depth formats, in table order.
std::span<const DepthFormatEntry> DepthFormats();

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
// Rectangle and quad lists become patch lists (expanded by the auxiliary
// tessellation stage).
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendFunc func);
// `rop3` is the raster-operation code of CB_COLOR_CONTROL (bits 16-23).
vk::LogicOp LogicOp(u32 rop3);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

// The host format of a (data format, number format) pair; UNDEFINED for
// FormatInvalid, fatal for a pair without an entry.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// The same lookup for values a game wrote: nullopt for FormatInvalid, a
// value out of range or a pair without an entry.
std::optional<vk::Format> FindSurfaceFormat(AmdGpu::DataFormat data_format,
                                            AmdGpu::NumberFormat num_format);
// True when a 32-bit float depth buffer without stencil is given a stencil
// aspect (ORVANE_DEPTH_PROMOTE_S8, read once).
bool PromoteDepthToStencil(u32 z_format, u32 stencil_format);
// The host format of a (z format, stencil format) pair; never promotes.
vk::Format DepthFormat(u32 z_format, u32 stencil_format);
// The same for register values: nullopt for a pair without an entry or
// without a format (no depth and no stencil).
std::optional<vk::Format> FindDepthFormat(u32 z_format, u32 stencil_format);
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

// 1, 2, 4, 8 or 16 samples; any other count gives 1 (with a warning).
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The count, halved until the device supports it (at least 1).
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags);

} // namespace Vulkan::LiverpoolToVK
