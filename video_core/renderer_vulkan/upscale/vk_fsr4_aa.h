// FSR 4 anti-aliasing in place of the game's temporal resolve: the front end
// between the rasterizer's resolve step and the FSR 4 back end
// (vk_fsr4_backend.h). It picks the model preset and asset tier, loads and
// checks the 18 asset files, (re)creates the back end and the model's
// context when sizes change, copies the game's colour, motion and depth
// into the formats the model reads, runs one model frame per Record and
// copies the result into the game's output image; it times the GPU work and
// decides which failures end FSR 4 for good. The switch and the device flag
// are in vk_upscaler_switches.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace Vulkan::Fsr4Aa {

// One input image, in TRANSFER_SRC_OPTIMAL when Record is called.
struct Input {
    vk::Image image{};
    vk::ImageView view{}; // not read
    vk::Extent2D extent{};
    vk::Format format{};
};

// The output image and the layout it is in and must be left in.
struct Output {
    vk::Image image{};
    vk::Format format{};
    vk::ImageLayout layout{};
    vk::Extent2D extent{};
};

// The model preset for an input and output size: 0 native (ratio up to
// 1.05), 1 quality (1.6), 2 balanced (1.85), 3 performance (2.5), else 4
// ultra performance; a zero input side counts as 1.
u32 PresetIndex(vk::Extent2D input, vk::Extent2D output);
// "Native AA", "Quality", "Balanced", "Performance", "Ultra Performance".
std::string_view PresetDisplayName(u32 preset);
// TOVI_FSR4_SHARPNESS's value: a decimal number clamped to 0..1, 0.2 when
// unset or empty.
float SharpnessFrom(const char* text);
// TOVI_FSR4_MV's value: +1 when it begins with '+', else -1.
float MotionSignFrom(const char* text);

// What the rasterizer's resolve step asks of an FSR 4 pass (the Upscaler
// below; tests put a stand-in in its place).
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual bool Record(vk::CommandBuffer cmdbuf, const Input& colour, const Input& motion,
                        const Input& depth, const Output& output, float jitter_x, float jitter_y,
                        bool reset) = 0;
    virtual const std::string& Problem() const = 0;
};

class Upscaler final : public Recorder {
public:
    Upscaler(const Instance& instance, Scheduler& scheduler);
    ~Upscaler() override;
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // Records the upscaled picture of `colour` into `output` on `cmdbuf` (a
    // command buffer of the scheduler given at construction, which the
    // caller submits); false when it did not, Problem() then says why.
    // Record never submits `cmdbuf`: it waits only for work already
    // submitted, and retires replaced GPU objects by tick.
    bool Record(vk::CommandBuffer cmdbuf, const Input& colour, const Input& motion,
                const Input& depth, const Output& output, float jitter_x, float jitter_y,
                bool reset) override;
    const std::string& Problem() const override;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan::Fsr4Aa
