// The format table of Vulkan::Instance: the features of every format the
// renderer can ask about, the lookups with their fallbacks, and the start-up
// report of guest formats the GPU cannot fully serve.
#include "common/assert.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

namespace {

// Formats asked about besides the two guest tables.
constexpr vk::Format kFurtherFormats[] = {
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

} // namespace

// The table is built in a local map and moved into the member at the end, so a second call
// replaces the old contents whole. It has to run before the lookups below, because
// GetFormatFeatureFlags asserts on a format that was never queried.
void Instance::BuildFormatTable() {
    std::unordered_map<VkFormat, vk::FormatProperties3> table;
    const auto query = [&](vk::Format format) {
        // Several guest entries may map to one Vulkan format, so a format already in the map is
        // not queried again.
        if (table.contains(static_cast<VkFormat>(format))) {
            return;
        }
        vk::FormatProperties3 props3;
        vk::FormatProperties2 props2;
        // The driver fills props3 through this chain. Its 64-bit feature masks are what the table
        // keeps, and the older masks in props2 are dropped.
        props2.pNext = &props3;
        physical_device.getFormatProperties2(format, &props2);
        // The copy in the table outlives this call, so it must not carry a chain pointer.
        props3.pNext = nullptr;
        table.emplace(static_cast<VkFormat>(format), props3);
    };
    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        query(entry.vk_format);
    }
    for (const auto& entry : LiverpoolToVK::DepthFormats()) {
        query(entry.vk_format);
    }
    for (const vk::Format format : kFurtherFormats) {
        query(format);
    }
    format_feature_table = std::move(table);
}

// Merges the optimal-tiling and buffer features into one mask. A set bit therefore says that the
// format has the feature in at least one of the two uses, not in which, and linear tiling is left
// out.
vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_feature_table.find(static_cast<VkFormat>(format));
    ASSERT_MSG(it != format_feature_table.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// An undefined format counts as supported and returns before the lookup, so it cannot trip the
// assert.
bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return Rules::HasFeatures(GetFormatFeatureFlags(format), flags);
}

// The callback sends each candidate the rule tries through the table. A new fallback format must
// therefore also be queried in BuildFormatTable, or the lookup asserts.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    return Rules::ChooseSupportedFormat(
        format, flags,
        [this](vk::Format f, vk::FormatFeatureFlags2 w) { return IsFormatSupported(f, w); });
}

// Needs the finished format table, since both loops look up features in it. The loops only log;
// they change neither the entries nor the table.
void Instance::CollectImageFormatInfo() {
    vk::PhysicalDeviceImageFormatInfo2 probe{
        vk::Format::eBc1RgbaUnormBlock, vk::ImageType::e2D, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled, vk::ImageCreateFlagBits::eBlockTexelViewCompatible};
    vk::ImageFormatProperties2 probe_result;
    // Only the result code matters here; the returned limits are not read. One BC1 probe sets the
    // flag for the whole instance.
    block_texel_view_support =
        physical_device.getImageFormatProperties2(&probe, &probe_result) == vk::Result::eSuccess;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}",
             block_texel_view_support ? "Yes" : "No");

    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        if (entry.vk_format == vk::Format::eUndefined ||
            IsFormatSupported(entry.vk_format, entry.flags)) {
            continue;
        }
        // Keeps the wanted bits that the GPU lacks: if an entry wants sampled and storage and the
        // format offers only sampled, storage is reported.
        const auto missing = entry.flags & ~GetFormatFeatureFlags(entry.vk_format);
        LOG_WARNING(Render_Vulkan,
                    "Surface format data_format={}, number_format={} is not fully supported "
                    "(vk_format={}, missing features={})",
                    entry.data_format, entry.number_format, vk::to_string(entry.vk_format),
                    vk::to_string(missing));
    }
    for (const auto& entry : LiverpoolToVK::DepthFormats()) {
        if (entry.vk_format == vk::Format::eUndefined ||
            IsFormatSupported(entry.vk_format, entry.flags)) {
            continue;
        }
        const auto missing = entry.flags & ~GetFormatFeatureFlags(entry.vk_format);
        LOG_WARNING(Render_Vulkan,
                    "Depth format z_format={}, stencil_format={} is not fully supported "
                    "(vk_format={}, missing features={})",
                    entry.z_format, entry.stencil_format, vk::to_string(entry.vk_format),
                    vk::to_string(missing));
    }
}

} // namespace Vulkan
