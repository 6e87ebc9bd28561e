// Vulkan::Swapchain: the window's swapchain. It chooses the surface format
// (and the HDR10 pair when the surface offers it and TOVI_HDR allows it),
// the present mode (TOVI_PRESENT_MODE, else the vsync setting), the image
// count and the transform; owns the images' views and two sets of binary
// semaphores; acquires and presents, and instead of failing marks itself
// for recreation whenever the surface is out of date, lost or suboptimal.
// The choices are pure functions (SwapchainRules) that tests feed directly.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

namespace SwapchainRules {

// The divider a requested present-mode text gives: 2 for "Fifo (half
// refresh)", else 1; ORVANE_VSYNC_DIVIDER's text (null when unset) replaces
// it when it is a decimal integer above 0, clamped to 4.
u32 Divider(std::string_view requested, const char* divider_switch);

// The mode for a text and divider among the supported modes, logging the
// unknown-text error and the unsupported-mode warning.
vk::PresentModeKHR PresentMode(std::string_view requested, u32 divider,
                               std::span<const vk::PresentModeKHR> supported);

// The first B8G8R8A8 or R8G8B8A8 UNORM entry in the surface's order (an
// undefined first entry means any: R8G8B8A8 with sRGB non-linear). A list
// with neither, or with nothing at all, is fatal ("Unable to find required
// swapchain format!").
vk::SurfaceFormatKHR SurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats);

// Minimum + 1, capped by a non-zero maximum.
u32 ImageCount(u32 min_count, u32 max_count);

// The current extent, or the wanted size within the surface's limits when
// the surface lets the swapchain choose.
vk::Extent2D Extent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);

} // namespace SwapchainRules

class Swapchain {
public:
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    void Destroy();
    void SetHDR(bool hdr);
    bool AcquireNextImage();
    bool Present();
    bool PresentModeChanged();

    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    vk::Image GetImage() const {
        return images[image_index];
    }
    vk::ImageView GetImageView() const {
        return image_views[image_index];
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    bool GetHDR() const {
        return hdr;
    }
    bool HasHDR() const {
        return supports_hdr;
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    bool HasSwapchain() const {
        return static_cast<bool>(swapchain);
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    bool SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    vk::Format ViewFormat() const;

    const Instance& instance;
    const Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    std::string requested_mode;
    u32 mode_poll_count = 0;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool hdr = false;
    bool supports_hdr = false;
};

// How many screen refreshes each flipped frame is held in FIFO (1 to 4).
u32 VsyncDivider();
// ORVANE_SWAPCHAIN_SAFE_WAIT (first character "1"), read once.
bool SwapchainSafeWait();
// TOVI_PRESENT_MODE when set and not empty, else "Fifo" or "Immediate" by
// the vsync setting.
std::string RequestedPresentMode();
// The device wait used before destroying or rebuilding: vkDeviceWaitIdle,
// or with the safe-wait switch empty submissions with fences on the
// present and graphics queues under the submit mutex.
vk::Result SwapchainIdleWait(const Instance& instance);

} // namespace Vulkan
