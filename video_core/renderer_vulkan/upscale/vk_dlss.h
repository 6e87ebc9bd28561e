// The DLSS super-resolution interface at the library boundary: the
// description of an upscaler image that the draw path, the output composite
// and the enhancement pass hand each other, the game's render size and the
// composite's output scale, and the entry points a DLSS runtime would be
// driven through. No DLSS runtime is part of this system: each entry point
// is a fixed stub that reports that none is present, and nothing looks for,
// loads or calls one.
#pragma once

#include <atomic>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace Vulkan::Dlss {

// One upscaler input or output image.
struct EvalImage {
    u64 image = 0;
    u64 view = 0;
    u32 format = 0; // a VkFormat
    u32 layout = 0; // a VkImageLayout, the image's current one
    u32 usage = 0;  // VkImageUsageFlags
    u32 width = 0;
    u32 height = 0;
    // A depth image (depth aspect instead of colour).
    bool depth = false;
};

// The game's render size (g_game_width, g_game_height) is among the notes
// of vk_upscaler_notes.h.
// Factor from the window's size to the output composite's (1.0; the
// composite sets it from ORVANE_DLSS_OUTPUT_SCALE).
extern std::atomic<float> g_output_scale;

// Appends nothing: no runtime asks for instance extensions.
void AddInstanceExtensions(std::vector<const char*>& extensions);
// false: no runtime supports any device.
bool DeviceSupported(vk::PhysicalDevice physical_device);
// An empty list: no runtime asks for device extensions.
const std::vector<const char*>& DeviceExtensions();
// Does nothing.
void DeviceCreated(vk::Instance instance, vk::PhysicalDevice physical_device, vk::Device device,
                   u32 queue_family, u32 queue_index);
// null: no runtime replaces the present call.
void* PresentFunction();
// Does nothing.
void Shutdown();
// false, and nothing recorded: there is no runtime to evaluate.
bool Evaluate(vk::CommandBuffer cmdbuf, u64 frame, const EvalImage& color, const EvalImage& depth,
              const EvalImage& motion, const EvalImage& output, float jitter_x, float jitter_y,
              bool reset);

} // namespace Vulkan::Dlss
