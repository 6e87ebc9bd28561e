/*
 * Helpers that turn raw descriptor words into what binding needs; they keep no state between
 * calls, and only ReadSamplerSharp looks into a stage's Info.
 */
#include "shader_recompiler/resource.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader {

u32 BufferBindingSize(const AmdGpu::Buffer& sharp) {
    return std::max(sharp.Stride(), 1u) * sharp.NumRecords();
}

void AddOffset(std::span<u8, kPushDataBytes> push_data, u32 slot, u32 adjust) {
    // Slot 39 lands on byte 119, the last of the block.
    ASSERT(slot < kMaxBufferOffsets && adjust <= 0xFF);
    push_data[kBufferOffsetsByte + slot] = static_cast<u8>(adjust);
}

u32 ImageDescriptorCount(const ImageResource& resource, const AmdGpu::Image& sharp) {
    // The order of the levels is tested first because the subtraction below would go wrong
    // otherwise; levels 2 to 5 give 4.
    if (resource.mip_fallback_mode != 1 || sharp.LastLevel() < sharp.BaseLevel()) {
        return 1;
    }
    return sharp.LastLevel() - sharp.BaseLevel() + 1;
}

AmdGpu::Sampler ReadSamplerSharp(const SamplerResource& resource, const Info& info) {
    AmdGpu::Sampler sampler{};
    if (resource.is_inline) {
        sampler.dw = resource.inline_sampler;
    } else {
        // An index too near the end leaves the words zero, and the patch still applies to them.
        if (static_cast<size_t>(resource.sharp_idx) + 4 <= info.flattened_ud_buf.size()) {
            std::copy_n(info.flattened_ud_buf.begin() + resource.sharp_idx, 4, sampler.dw.begin());
        }
        if (resource.word0_clear_mask != 0 || resource.word0_set_bits != 0) {
            sampler.dw[0] = (sampler.dw[0] & ~resource.word0_clear_mask) | resource.word0_set_bits;
        }
    }
    if (resource.disable_aniso && resource.associated_image < info.images.size()) {
        const AmdGpu::Image image = info.images[resource.associated_image].GetSharp(info);
        if (image.BaseLevel() == 0 && image.LastLevel() == 0) {
            // Clears bits 9 to 11 and keeps the rest.
            sampler.dw[0] &= ~(7u << 9);
        }
    }
    return sampler;
}

} // namespace Shader
