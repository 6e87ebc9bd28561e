// The PS4 Pro ID buffer derived from the scene's depth. The GPU of the Pro
// writes a per-sample object ID next to depth, which a checkerboard resolve
// compares between neighbouring samples; Vulkan has none. When a game reads
// its two-sample R32_UINT ID buffer and ORVANE_NEO_IDBUF_DERIVE is on, a
// compute pass fills it from the last two-sample depth target instead: per
// sample, the depth's bit pattern masked to a coarse bucket. The resolve only
// tests IDs for equality with their neighbours, so any locally consistent
// labelling serves.
//   ORVANE_NEO_IDBUF_PARITY  which row pairs guest sample 0 with the right-hand
//                            depth sample (its low bit; negative or unset:
//                            from the sample locations)
//   ORVANE_NEO_IDBUF_MASK    the depth bits kept (default 0xFFFFF000)
#pragma once

#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

// The registered depth image that starts exactly at `address` with this
// width, height and depth (the last one the cache lists when several do),
// else an invalid id. Takes the cache's lock.
Common::SlotId FindRegisteredDepthImage(VideoCore::TextureCache& cache, u64 address, u32 width,
                                        u32 height, u32 depth);

namespace NeoId {
inline constexpr u32 kDefaultMask = 0xFFFFF000;
// The row parity: the low bit of a non-negative switch value; otherwise 1
// when sample 0 sits right of the pixel centre (the low four bits of
// PA_SC_AA_SAMPLE_LOCS_PIXEL_X0Y0_0, a signed offset, in 1 to 7).
u32 Parity(s64 parity_switch, u32 sample_locs);
// ORVANE_NEO_IDBUF_MASK: unsigned with a base prefix, cut to 32 bits; the
// default when unset or not a number.
u32 ParseMask(const char* text);
// ORVANE_NEO_IDBUF_PARITY and ORVANE_NEO_IDBUF_MASK, each read on the first
// call and kept for the process.
s64 ParitySwitch();
u32 MaskSwitch();
// Whether the device samples two-sample depth images and writes two-sample
// storage images from shaders; without all of it, the texture cache's
// two-sample images fall back to one sample and the pass cannot run.
bool DeviceTakesTwoSamples(const vk::PhysicalDeviceLimits& limits,
                           const vk::PhysicalDeviceFeatures& features);
// Runs 1 to 20 are logged, then every 1,024th.
constexpr bool LogsRun(u64 run) {
    return run <= 20 || run % 1024 == 0;
}
} // namespace NeoId

// The compute pass's objects, made on first use and kept for the binder's
// life; a view is made whenever the depth or the ID image's backing changes
// and kept until the state is destroyed.
class NeoIdDerive {
public:
    explicit NeoIdDerive(vk::Device device);
    ~NeoIdDerive();
    NeoIdDerive(const NeoIdDerive&) = delete;
    NeoIdDerive& operator=(const NeoIdDerive&) = delete;

    // The views of the current backings, made when they changed. A backing
    // is known by its handle and its creation serial
    // (VideoCore::UniqueImage::Serial): a destroyed image's handle may come
    // back for a new image, whose view must not be the old one.
    vk::ImageView DepthView(vk::Image image, u64 serial, vk::Format format);
    vk::ImageView IdView(vk::Image image, u64 serial);
    // Records the pass: depth and ID images in the general layout.
    void Record(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::ImageView id, u32 width,
                u32 height, u32 parity, u32 mask) const;
    // Views made so far.
    size_t ViewCount() const {
        return views.size();
    }

    u64 runs{};

private:
    struct Backing {
        vk::Image image;
        u64 serial = 0;
        vk::ImageView view;
    };

    vk::ImageView ViewOf(Backing& known, vk::Image image, u64 serial, vk::Format format,
                         vk::ImageAspectFlags aspect);

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
    Backing depth;
    Backing id;
    std::vector<vk::ImageView> views;
};

} // namespace Vulkan
