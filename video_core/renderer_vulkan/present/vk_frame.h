// Vulkan::Frame: one presentation frame of the presenter's pool, an image at
// output resolution into which a flipped game image is composed and from
// which the swapchain image is filled.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct VmaAllocation_T;

namespace Vulkan {

struct Frame {
    u32 width = 0;
    u32 height = 0;
    VmaAllocation_T* allocation = nullptr;
    vk::Image image{};
    vk::ImageView image_view{};
    // Signalled when the submission that presented this frame has finished.
    vk::Fence present_done{};
    // The timeline semaphore and value that complete the frame's content.
    vk::Semaphore wait_semaphore{};
    u64 wait_tick = 0;
    bool is_hdr = false;
    u8 id = 0;
};

} // namespace Vulkan
