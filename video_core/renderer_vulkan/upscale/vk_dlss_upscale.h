// The output upscale composite: while a temporal upscaler runs and the
// window is larger than the game's render size, the upscaler writes its
// frame at the output size into the scene target, and the game's HUD, drawn
// into a layer of its own at the game's size, is laid over it by one compute
// dispatch; the composite then stands in for the game's image in the
// post-processing pass. One Upscaler per process (GetUpscaler).
#pragma once

#include <deque>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class Instance;
}

namespace Vulkan::Dlss {

// One composite, taken by the presenter and recorded on its command buffer.
struct CompositeJob {
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::Sampler sampler{}; // the layout's immutable sampler
    vk::ImageView hud_view{};
    vk::ImageView scene_view{};
    vk::Image composite_image{};
    vk::ImageView composite_view{};
    u32 width = 0;
    u32 height = 0;
};

// What SetOutputSize decides for one window size.
struct OutputDecision {
    u32 width = 0;
    u32 height = 0;
    bool hud_layer = false;
};

// The output size for a `window_w` x `window_h` window and a game of
// `game_w` x `game_h`: the window scaled by `scale` (capped at 7680 x 4320),
// shrunk evenly so that no side exceeds twice the game's, never below the
// game's on either side; the game's size itself when forced. The HUD layer
// is wanted when forced or the window is larger than the game both ways,
// and the upscaler is ready; it is on only with the dynamic colour write
// mask.
OutputDecision DecideOutput(u32 window_w, u32 window_h, u32 game_w, u32 game_h, float scale,
                            bool forced, bool ready, bool has_write_mask);
// ORVANE_DLSS_OUTPUT_SCALE's value: a decimal number from 1.0 to 2.0, else
// `current` (unset, not a number, or out of range).
float ParseOutputScale(const char* text, float current);

class Upscaler {
public:
    // Reads ORVANE_DLSS_OUTPUT_SCALE and builds the sampler, the layouts
    // and the composite pipeline (no images yet). Failures are fatal.
    explicit Upscaler(const Instance& instance);
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // Once per presented frame: destroys the retired images 16 frames old,
    // fixes the output size and switches the HUD layer (g_hud_layer).
    void SetOutputSize(u32 window_width, u32 window_height);
    // Retires both images and creates new ones at `extent`.
    void Resize(vk::Extent2D extent);
    // The output image at the output size, ready for the upscaler's compute
    // writes (its previous contents are discarded).
    EvalImage SceneTarget(vk::CommandBuffer cmdbuf);
    // The upscaler wrote the scene: it becomes readable and composited at
    // the next TakeJob.
    void SceneWritten(vk::CommandBuffer cmdbuf);
    // The composite of the written scene under `hud_view` (the HUD layer,
    // R8G8B8A8 premultiplied, SHADER_READ_ONLY_OPTIMAL).
    CompositeJob TakeJob(vk::ImageView hud_view);

    bool SceneIsWritten() const {
        return scene_written;
    }
    vk::Extent2D OutputSize() const {
        return output_size;
    }
    vk::Extent2D ImageSize() const {
        return image_size;
    }
    size_t RetiredCount() const {
        return retired.size();
    }
    vk::Image CompositeImage() const {
        return composite.image.Get();
    }

private:
    struct OwnedImage {
        OwnedImage(vk::Device device, VmaAllocator allocator) : image{device, allocator} {}
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };
    struct Retired {
        u64 frame;
        OwnedImage owned;
    };

    void Retire(OwnedImage& owned);
    void CreateImage(OwnedImage& owned, vk::Format format, vk::Extent2D extent,
                     const char* name) const;

    const Instance& instance;
    vk::Device device;
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    OwnedImage output;
    OwnedImage composite;
    vk::ImageLayout scene_layout = vk::ImageLayout::eUndefined;
    vk::Extent2D output_size{};
    vk::Extent2D image_size{};
    bool scene_written = false;
    u64 frame_counter = 0;
    std::deque<Retired> retired;
};

// The process's Upscaler, made at the first call while the composite is
// wanted (UpscaleWanted); null otherwise.
Upscaler* GetUpscaler(const Instance& instance);
// Records `job`: the HUD layer over the scene into the composite image,
// which ends in SHADER_READ_ONLY_OPTIMAL for the post-processing pass.
void RecordComposite(vk::CommandBuffer cmdbuf, const CompositeJob& job);

// The composite's compute shader (GLSL), for tests.
extern const char* const kCompositeShader;

} // namespace Vulkan::Dlss
