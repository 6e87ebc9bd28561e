// VideoCore::Sampler: the Vulkan sampler made for one guest sampler
// descriptor (S#), with the custom border colour it read from the guest's
// border-colour table.
#pragma once

#include <array>

#include <tsl/robin_set.h>

#include "common/types.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// The guest address of the table of custom border colours, in 256-byte
// units (16 bytes per colour: four floats).
using BorderColorBuffer = u64;

// What a descriptor asks of the device, before the device's limits.
struct SamplerParams {
    vk::Filter mag_filter = vk::Filter::eNearest;
    vk::Filter min_filter = vk::Filter::eNearest;
    vk::SamplerMipmapMode mipmap_mode = vk::SamplerMipmapMode::eNearest;
    std::array<vk::SamplerAddressMode, 3> address{};
    bool anisotropic = false;
    // 1, 2, 4, 8 or 16 (ratios beyond the table ask for 16).
    float max_anisotropy = 1.0f;
    float lod_bias = 0.0f;
    bool compare = false;
    vk::CompareOp compare_op = vk::CompareOp::eNever;
    float min_lod = 0.0f;
    float max_lod = 0.0f;
    vk::BorderColor border = vk::BorderColor::eFloatTransparentBlack;
    // The guest address of the custom colour when `border` is the custom
    // float colour.
    u64 border_address = 0;
};
SamplerParams DescribeSampler(const AmdGpu::Sampler& sampler, BorderColorBuffer border);

// What a sampler asks of the device, as one number: every field of the
// create info the cache fills (chain pointers aside) and the custom border
// colour when one is chained (`custom_color` null: none). Two samplers of
// one fingerprint are the same state to the driver.
u64 SamplerStateFingerprint(const vk::SamplerCreateInfo& info,
                            const std::array<float, 4>* custom_color);

// The distinct sampler states made on a device, up to a bound (0: none,
// and nothing counted), counted from when the bound is set. A state made
// before is always admitted again (the driver holds it already); a new one
// only while fewer than the bound have been made.
class SamplerStateCensus {
public:
    explicit SamplerStateCensus(u64 bound_ = 0) : bound{bound_} {}

    bool Admit(u64 fingerprint);
    u64 Count() const {
        return states.size();
    }
    u64 Bound() const {
        return bound;
    }
    void SetBound(u64 bound_) {
        bound = bound_;
    }

private:
    tsl::robin_set<u64> states;
    u64 bound = 0;
};

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            BorderColorBuffer border);
    ~Sampler();

    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    vk::Sampler Handle() const {
        return *handle;
    }
    u64 StateFingerprint() const {
        return SamplerStateFingerprint(create_info, has_custom_color ? &custom_color : nullptr);
    }

    u64 lru_id = 0;
    // The create info as made (chain pointers cleared), and the custom
    // colour when one was chained.
    vk::SamplerCreateInfo create_info{};
    std::array<float, 4> custom_color{};
    bool has_custom_color = false;
    // The records, border colour and heap slot when the descriptor heaps
    // bind it (retained only then).
    Vulkan::NativeSamplerState native;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
