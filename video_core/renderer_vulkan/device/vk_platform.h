// The platform layer under Vulkan::Instance: the Vulkan loader, the
// instance with its layers, extensions and layer settings, the window
// surface (Xlib or Wayland) and debug names of objects.
#pragma once

#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Frontend {
class WindowSDL;
enum class WindowSystemType : u8;
} // namespace Frontend

namespace Vulkan {

// Loads the loader (once), requires Vulkan 1.3, picks layers and extensions,
// chains the layer settings and creates the instance; the default dispatcher
// then serves the instance. Every failure is fatal.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic);

// Instance extensions to enable for the window system (and debug utils),
// without those the loader does not offer; empty when its list is unreadable.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils);

// Layers to enable, without those the loader does not offer.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);

// The window's surface; not owned (the caller destroys it). Fatal when the
// window system has none or creation fails.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window);

// Returns when `result` is success; otherwise logs "Assertion
// Failed!\nvk::Result=<name>" and ends the process as a failed assertion.
void Check(vk::Result result);

// Names an object for debugging tools; a failure is only logged.
void SetObjectName(vk::Device device, vk::Buffer handle, std::string_view name);
void SetObjectName(vk::Device device, vk::Image handle, std::string_view name);
void SetObjectName(vk::Device device, vk::ImageView handle, std::string_view name);
void SetObjectName(vk::Device device, vk::ShaderModule handle, std::string_view name);
void SetObjectName(vk::Device device, vk::PipelineLayout handle, std::string_view name);
void SetObjectName(vk::Device device, vk::Pipeline handle, std::string_view name);
void SetObjectName(vk::Device device, vk::CommandPool handle, std::string_view name);
void SetObjectName(vk::Device device, vk::CommandBuffer handle, std::string_view name);

// The fixed layer-settings table CreateInstance chains to every instance
// (twelve records; the synchronisation rows follow TOVI_VK_VALIDATION_SYNC).
std::vector<vk::LayerSettingEXT> LayerSettings();

} // namespace Vulkan
