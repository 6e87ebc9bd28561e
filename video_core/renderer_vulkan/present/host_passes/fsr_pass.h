// The FSR 1 pass: AMD FidelityFX Super Resolution 1 upscales the composed
// scene to the presentation frame's size (EASU, edge-adaptive spatial
// upsampling) and optionally sharpens it (RCAS), both in their published
// half-precision GLSL form, as compute dispatches of 16 x 16 pixels per
// 64-invocation group. The post-processing pass samples what it returns.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::HostPasses {

class FsrPass {
public:
    // Passed by value; the presenter fills it once from TOVI_FSR1 (off),
    // TOVI_RCAS (on) and TOVI_RCAS_ATTENUATION (thousandths, 250).
    struct Settings {
        bool enable = false;
        bool use_rcas = true;
        // RCAS attenuation in stops; 0 is the sharpest.
        float rcas_attenuation = 0.25f;
    };
    static_assert(sizeof(Settings) == 8);

    // The 80 bytes pushed to both pipelines: FSR 1's four constant words and
    // the sample word (x = 1 squares the colour before it is stored).
    struct Constants {
        std::array<u32, 4> const0{};
        std::array<u32, 4> const1{};
        std::array<u32, 4> const2{};
        std::array<u32, 4> const3{};
        std::array<u32, 4> sample{};
    };
    static_assert(sizeof(Constants) == 80);

    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    // Builds the sampler, the push-descriptor layout and both pipelines, and
    // `num_images` image records (one per presentation frame) without
    // images. Failures are fatal. The device must have 16-bit float
    // arithmetic (shaderFloat16).
    void Create(vk::Device device, VmaAllocator allocator, u32 num_images);
    // Whether Create ran.
    bool Created() const {
        return static_cast<bool>(easu_pipeline);
    }

    // Returns the input view unchanged when the pass is off or the output is
    // no larger than the input either way (nothing recorded); else records
    // EASU (and RCAS) into the next record's images and returns the view of
    // its output image (rgba16f, SHADER_READ_ONLY_OPTIMAL). The input is in
    // SHADER_READ_ONLY_OPTIMAL. An output image the device cannot allocate
    // leaves the input view in place too.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    // Sets the output size and marks every record for rebuilding.
    void ResizeAndInvalidate(u32 width, u32 height);

    // FSR 1's EASU constants for a whole input image of `input` pixels
    // scaled to `output`, with the sample word for `hdr` and `use_rcas`.
    static Constants EasuConstants(vk::Extent2D input, vk::Extent2D output, bool hdr,
                                   bool use_rcas);
    // FSR 1's RCAS constants for `attenuation` stops.
    static Constants RcasConstants(float attenuation, bool hdr);
    // FSR 1's table conversion of a 32-bit float to half-float bits
    // (mantissa truncated; infinities and NaN become +-65504).
    static u32 HalfBits(float value);

    // The shader source ("fsr.comp": the two headers and the pass's main).
    static std::string ShaderSource();

    // The output size the records are built for, and which record is next
    // (for tests).
    vk::Extent2D OutputSize() const {
        return cur_size;
    }
    u32 NextImage() const {
        return cur_image;
    }

private:
    struct Img {
        explicit Img(vk::Device device, VmaAllocator allocator)
            : intermediary_image{device, allocator}, output_image{device, allocator} {}
        u8 id = 0;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    void CreateImages(Img& img) const;

    vk::Device device{};
    VmaAllocator allocator{};
    u32 num_images = 0;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
};

// FSR 1's GLSL headers as text (ffx_a.h, ffx_fsr1.h).
extern const char* const kFfxAHeader;
extern const char* const kFfxFsr1Header;

} // namespace Vulkan::HostPasses
