/*
 * Translates guest sampler descriptors into Vulkan samplers. DescribeSampler does the
 * device-independent part; the Sampler constructor then applies device limits and features, reads
 * a custom border colour from guest memory and creates the handle. When native bindings are in
 * use, it also keeps the create info and border colour for them. SamplerStateFingerprint and
 * SamplerStateCensus serve to tell distinct sampler states apart and to limit how many are
 * admitted.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <xxhash.h>

#include "common/logging/log.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Anisotropy ratios of the descriptor's 3-bit field; the hardware defines
// the first five, larger values ask for the most.
constexpr std::array<float, 8> kAnisoRatios = {1, 2, 4, 8, 16, 16, 16, 16};

// Bit 1 of the filter value marks the anisotropic modes, so values 2 and 3 qualify while 0 and 1
// do not.
bool IsAnisotropic(AmdGpu::Filter filter) {
    return (static_cast<u32>(filter) & 2) != 0;
}

} // namespace

// Needs no device and reads no guest memory. For a custom border it only works out the colour's
// address and leaves the read to the Sampler constructor.
SamplerParams DescribeSampler(const AmdGpu::Sampler& sampler, BorderColorBuffer border) {
    SamplerParams params;
    params.mag_filter = Vulkan::LiverpoolToVK::Filter(sampler.XyMagFilter());
    params.min_filter = Vulkan::LiverpoolToVK::Filter(sampler.XyMinFilter());
    // The reserved mip filter (3) reads as point.
    const AmdGpu::MipFilter mip_filter = static_cast<u32>(sampler.GetMipFilter()) > 2
                                             ? AmdGpu::MipFilter::Point
                                             : sampler.GetMipFilter();
    params.mipmap_mode = Vulkan::LiverpoolToVK::MipFilter(mip_filter);
    params.address = {Vulkan::LiverpoolToVK::ClampMode(sampler.ClampX()),
                      Vulkan::LiverpoolToVK::ClampMode(sampler.ClampY()),
                      Vulkan::LiverpoolToVK::ClampMode(sampler.ClampZ())};
    // Vulkan has a single anisotropy switch per sampler, so one anisotropic filter of the two is
    // enough to turn it on.
    params.anisotropic =
        IsAnisotropic(sampler.XyMagFilter()) || IsAnisotropic(sampler.XyMinFilter());
    // The ratio field is an index: 3 selects 8x. Its 3 bits cannot exceed the table's eight
    // entries.
    params.max_anisotropy = params.anisotropic ? kAnisoRatios[sampler.MaxAnisoRatio()] : 1.0f;
    params.lod_bias = sampler.LodBiasF();
    // A compare function of zero means no depth comparison.
    params.compare = static_cast<u32>(sampler.DepthCompareFunc()) != 0;
    params.compare_op = Vulkan::LiverpoolToVK::DepthCompare(sampler.DepthCompareFunc());
    params.min_lod = sampler.MinLodF();
    // A maximum below the minimum clamps every LOD to the minimum.
    params.max_lod = std::max(sampler.MaxLodF(), params.min_lod);
    params.border = Vulkan::LiverpoolToVK::BorderColor(sampler.BorderColorType());
    if (params.border == vk::BorderColor::eFloatCustomEXT) {
        // The low 40 bits of the register hold the table base in units of 256 bytes, and the
        // sampler holds an entry index. A border value of 0x1000 puts the table at 0x100000, and
        // index 2 adds two entry sizes to that.
        params.border_address =
            (border & ((u64{1} << 40) - 1)) * 256 +
            u64{sampler.BorderColorPtr()} * AmdGpu::Sampler::kBorderColorEntrySize;
    }
    return params;
}

u64 SamplerStateFingerprint(const vk::SamplerCreateInfo& info,
                            const std::array<float, 4>* custom_color) {
    // Fields are copied one by one so that structure padding and the pNext pointer stay out of the
    // hash. The chained colour comes in through custom_color instead. Floats are hashed by their
    // bits, so 0.0 and -0.0 count as different states. A create info field that starts to vary
    // must be added here, or samplers differing only in it would share a fingerprint.
    const std::array<u32, 20> words = {
        static_cast<u32>(info.flags),
        static_cast<u32>(info.magFilter),
        static_cast<u32>(info.minFilter),
        static_cast<u32>(info.mipmapMode),
        static_cast<u32>(info.addressModeU),
        static_cast<u32>(info.addressModeV),
        static_cast<u32>(info.addressModeW),
        std::bit_cast<u32>(info.mipLodBias),
        info.anisotropyEnable,
        std::bit_cast<u32>(info.maxAnisotropy),
        info.compareEnable,
        static_cast<u32>(info.compareOp),
        std::bit_cast<u32>(info.minLod),
        std::bit_cast<u32>(info.maxLod),
        static_cast<u32>(info.borderColor),
        info.unnormalizedCoordinates,
        custom_color != nullptr ? std::bit_cast<u32>((*custom_color)[0]) : 0u,
        custom_color != nullptr ? std::bit_cast<u32>((*custom_color)[1]) : 0u,
        custom_color != nullptr ? std::bit_cast<u32>((*custom_color)[2]) : 0u,
        custom_color != nullptr ? std::bit_cast<u32>((*custom_color)[3]) : 0u,
    };
    // The colour's presence is part of the state: a chained colour of zeros
    // is not the same sampler as no chained colour.
    return XXH3_64bits_withSeed(words.data(), sizeof(words), custom_color != nullptr ? 1 : 0);
}

// A bound of zero means no limit, and nothing is recorded then. Otherwise a known state is
// admitted even when the set is full. With a bound of 2, states A and B are admitted, C is
// refused, and A is still accepted afterwards.
bool SamplerStateCensus::Admit(u64 fingerprint) {
    if (bound == 0 || states.contains(fingerprint)) {
        return true;
    }
    if (states.size() >= bound) {
        return false;
    }
    states.insert(fingerprint);
    return true;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 BorderColorBuffer border) {
    const SamplerParams params = DescribeSampler(sampler, border);
    const auto& limits = instance.GetLimits();
    const bool aniso = instance.GetFeatures().samplerAnisotropy && params.anisotropic;
    const float max_bias = limits.maxSamplerLodBias;
    // The guest's bias and the user's setting are added before clamping, because Vulkan limits the
    // total. With a device limit of 16, 12 plus 8 becomes 16.
    const float bias =
        std::clamp(params.lod_bias + static_cast<float>(TextureCacheSwitches::Get().lod_bias),
                   -max_bias, max_bias);

    vk::SamplerCustomBorderColorCreateInfoEXT custom{};
    vk::BorderColor border_color = params.border;
    if (border_color == vk::BorderColor::eFloatCustomEXT) {
        if (instance.IsCustomBorderColorSupported()) {
            // A colour the guest cannot supply reads as transparent black.
            Core::Memory()->TryReadGuest(params.border_address, custom_color.data(),
                                         sizeof(custom_color));
            // Vulkan takes the colour from the chained structure, while custom_color keeps it with
            // the sampler.
            std::memcpy(custom.customBorderColor.float32.data(), custom_color.data(),
                        sizeof(custom_color));
            custom.format = vk::Format::eR32G32B32A32Sfloat;
            has_custom_color = true;
        } else {
            LOG_WARNING(Render_Vulkan,
                        "Custom border color is not supported, falling back to black");
            // Replaces the custom value too, since that enumerant is only valid with the extension
            // enabled.
            border_color = vk::BorderColor::eFloatOpaqueBlack;
        }
    }

    create_info.magFilter = params.mag_filter;
    create_info.minFilter = params.min_filter;
    create_info.mipmapMode = params.mipmap_mode;
    create_info.addressModeU = params.address[0];
    create_info.addressModeV = params.address[1];
    create_info.addressModeW = params.address[2];
    create_info.mipLodBias = bias;
    create_info.anisotropyEnable = aniso ? VK_TRUE : VK_FALSE;
    // Capped at the device's limit when on, and fixed at 1.0 when off, so an unused guest ratio
    // leaves no trace in the state.
    create_info.maxAnisotropy =
        aniso ? std::min(limits.maxSamplerAnisotropy, params.max_anisotropy) : 1.0f;
    create_info.compareEnable = params.compare ? VK_TRUE : VK_FALSE;
    create_info.compareOp = params.compare_op;
    create_info.minLod = params.min_lod;
    create_info.maxLod = params.max_lod;
    create_info.borderColor = border_color;
    create_info.unnormalizedCoordinates = VK_FALSE;

    // The chain points at a local, so it is attached to a copy used only for this call.
    // create_info itself never receives that pointer and can be kept after the constructor ends.
    vk::SamplerCreateInfo chained = create_info;
    chained.pNext = has_custom_color ? &custom : nullptr;
    auto [result, created] = instance.GetDevice().createSamplerUnique(chained);
    if (result != vk::Result::eSuccess) {
        // Left without a handle: the cache serves its default sampler.
        LOG_ERROR(Render_Vulkan, "Failed to create sampler: {}", vk::to_string(result));
        // native.retained is not set on this path, so a failed sampler is not marked as retained
        // for native bindings.
        return;
    }
    handle = std::move(created);
    if (instance.IsNativeBindings()) {
        native.create_info = create_info;
        if (has_custom_color) {
            native.border_info = custom;
            native.border_info.pNext = nullptr;
            native.has_border = true;
            Vulkan::NativeBindings* const bindings = Vulkan::NativeBindings::Get();
            // The index is obtained only if the bindings object exists and accepts the colour.
            // border_registered records that outcome separately from has_border, which only says
            // that a custom colour is present.
            native.border_registered =
                bindings != nullptr && bindings->RegisterBorderColor(custom, native.border_index);
        }
        native.retained = true;
    }
}

Sampler::~Sampler() = default;

} // namespace VideoCore
