/*
 * Answers for a super-resolution runtime that is absent: the queries return false, an empty list
 * or null and the other calls do nothing, so a caller that checks them goes on without one.
 */
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"

namespace Vulkan::Dlss {

std::atomic<float> g_output_scale{1.0f};

void AddInstanceExtensions(std::vector<const char*>&) {}

bool DeviceSupported(vk::PhysicalDevice) {
    return false;
}

const std::vector<const char*>& DeviceExtensions() {
    static const std::vector<const char*> none;
    return none;
}

void DeviceCreated(vk::Instance, vk::PhysicalDevice, vk::Device, u32, u32) {}

void* PresentFunction() {
    return nullptr;
}

void Shutdown() {}

bool Evaluate(vk::CommandBuffer, u64, const EvalImage&, const EvalImage&, const EvalImage&,
              const EvalImage&, float, float, bool) {
    return false;
}

} // namespace Vulkan::Dlss
