/*
 * Keeps a window surface supplied with a swapchain and hands its images out for drawing and
 * presentation. Construction creates the surface, picks format and present mode, then builds; a
 * build tears down the old objects, reads the surface limits, creates the swapchain and adds views
 * and semaphores. A frame acquires an image, is drawn elsewhere and is presented, which moves to
 * the next acquire semaphore. Trouble with the surface is not fatal: it sets needs_recreation and
 * the calls return false until Create succeeds again. The vsync divider is shared by the whole
 * process, while the rest of the state belongs to one Swapchain.
 */
#include "video_core/renderer_vulkan/present/vk_swapchain.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "shim/settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// Format and colour space are matched and used as a pair: 10-bit colour channels carrying the ST
// 2084 (PQ) curve.
constexpr vk::Format kHdrFormat = vk::Format::eA2B10G10R10UnormPack32;
constexpr vk::ColorSpaceKHR kHdrColorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT;

// Written by FindPresentMode and read through VsyncDivider(). Relaxed order is enough because the
// number stands alone and publishes no other data.
std::atomic<u32> vsync_divider{1};

// The results after which the swapchain is rebuilt instead of failing
// (Vulkan-Hpp names the exclusive-mode one only where that mode exists).
bool CallsForRecreation(vk::Result result) {
    switch (static_cast<VkResult>(result)) {
    // Vulkan counts suboptimal as a success code, since the image can still be shown, but here it
    // asks for a rebuild like the errors below it.
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
    case VK_ERROR_SURFACE_LOST_KHR:
    case VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT:
    case VK_ERROR_UNKNOWN:
        return true;
    default:
        return false;
    }
}

// Sleeps 16 ms, resuming after a signal interruption.
void SleepFrame() {
    timespec left{0, 16'000'000};
    // On EINTR nanosleep has stored the unslept time in left, so the next round sleeps only the
    // remainder. An error other than EINTR ends the loop early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The two-call query, repeated while the driver answers VK_INCOMPLETE.
template <typename T, typename Query>
vk::Result QueryAll(std::vector<T>& out, Query&& query) {
    // The count can grow between the two calls, for example from 3 to 4. The second call then
    // fills 3 entries and answers eIncomplete, and the loop asks for the count afresh.
    vk::Result result;
    do {
        u32 count = 0;
        result = query(&count, nullptr);
        if (result != vk::Result::eSuccess) {
            return result;
        }
        out.resize(count);
        result = query(&count, out.data());
        // The second call writes back how many entries it filled. Shrinking to that number drops
        // trailing default entries when the list became shorter in between.
        out.resize(count);
    } while (result == vk::Result::eIncomplete);
    return result;
}

// Names a semaphore for debugging tools; a failure is only logged.
void NameSemaphore(vk::Device device, vk::Semaphore semaphore, const std::string& name) {
    // The debug-utils structure takes a raw 64-bit handle, so the C++ wrapper is first unwrapped
    // to the C handle.
    const vk::DebugUtilsObjectNameInfoEXT info{
        vk::ObjectType::eSemaphore, reinterpret_cast<u64>(static_cast<VkSemaphore>(semaphore)),
        name.c_str()};
    const vk::Result result = device.setDebugUtilsObjectNameEXT(info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", vk::to_string(result));
    }
}

} // namespace

namespace SwapchainRules {

// The text sets the base value and a usable switch overrides it. With "Fifo (half refresh)" the
// base is 2; a switch of "3" gives 3, "9" gives 4, and "0", "-1" or "abc" leave 2.
u32 Divider(std::string_view requested, const char* divider_switch) {
    u32 divider = requested == "Fifo (half refresh)" ? 2 : 1;
    if (divider_switch != nullptr) {
        const std::string_view text{divider_switch};
        long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Only the start of the text has to be a number, so "2x" counts as 2. A value too large
        // for long reports an error and is ignored rather than clamped.
        if (error == std::errc{} && end != text.data() && value > 0) {
            divider = static_cast<u32>(std::min<long>(value, 4));
        }
    }
    return divider;
}

// The divider is looked at before the text: "Immediate" with a divider of 3 still gives Fifo,
// because holding a frame for whole refreshes needs a mode that waits for them. An unknown text is
// turned into Mailbox and then has to pass the same support check as a known one.
vk::PresentModeKHR PresentMode(std::string_view requested, u32 divider,
                               std::span<const vk::PresentModeKHR> supported) {
    vk::PresentModeKHR mode = vk::PresentModeKHR::eFifo;
    if (divider >= 2) {
        LOG_INFO(Render_Vulkan, "Present mode: Fifo, every frame held {} screen refreshes",
                 divider);
    } else if (requested == "Immediate") {
        mode = vk::PresentModeKHR::eImmediate;
    } else if (requested == "Mailbox") {
        mode = vk::PresentModeKHR::eMailbox;
    } else if (requested == "Fifo" || requested == "Fifo (half refresh)") {
        mode = vk::PresentModeKHR::eFifo;
    } else {
        LOG_ERROR(Render_Vulkan, "Unknown present mode {}, defaulting to Mailbox.", requested);
        mode = vk::PresentModeKHR::eMailbox;
    }
    if (std::find(supported.begin(), supported.end(), mode) == supported.end()) {
        LOG_WARNING(Render, "Requested present mode {} is not supported, falling back to {}.",
                    vk::to_string(mode), vk::to_string(vk::PresentModeKHR::eFifo));
        // Fifo is the one mode Vulkan requires of a surface that can present, so this fallback
        // needs no check of its own.
        mode = vk::PresentModeKHR::eFifo;
    }
    LOG_INFO(Render_Vulkan, "Present mode: {}", vk::to_string(mode));
    return mode;
}

vk::SurfaceFormatKHR SurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    // A surface that reports no format at all ends here too, never reading
    // an entry it does not have.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    // The surface's order decides between the two layouts, and the entry is returned with whatever
    // colour space it was listed with. For R8G8B8A8 sRGB followed by B8G8R8A8 UNORM, the second
    // entry is taken.
    for (const vk::SurfaceFormatKHR& entry : formats) {
        if (entry.format == vk::Format::eB8G8R8A8Unorm ||
            entry.format == vk::Format::eR8G8B8A8Unorm) {
            return entry;
        }
    }
    UNREACHABLE_MSG("Unable to find required swapchain format!");
}

// One image above the minimum lets the application acquire while the presentation engine holds the
// others. A maximum of 0 means no upper limit in Vulkan: (2, 0) gives 3, (2, 2) gives 2 and (3, 8)
// gives 4.
u32 ImageCount(u32 min_count, u32 max_count) {
    u32 count = min_count + 1;
    if (max_count != 0 && max_count < count) {
        count = max_count;
    }
    return count;
}

vk::Extent2D Extent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    vk::Extent2D extent = caps.currentExtent;
    // This width is Vulkan's mark for a surface whose size follows the swapchain. Only then does
    // the wanted size count: 5000 with a limit of 4096 becomes 4096, and 0 with a minimum of 1
    // becomes 1. Otherwise the surface's own extent wins over the arguments.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width =
            std::max(std::min(width, caps.maxImageExtent.width), caps.minImageExtent.width);
        extent.height =
            std::max(std::min(height, caps.maxImageExtent.height), caps.minImageExtent.height);
    }
    return extent;
}

} // namespace SwapchainRules

u32 VsyncDivider() {
    return vsync_divider.load(std::memory_order_relaxed);
}

bool SwapchainSafeWait() {
    // The static is initialised on the first call, so a later change of the environment variable
    // has no effect in this process.
    static const bool value =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_SWAPCHAIN_SAFE_WAIT"));
    return value;
}

std::string RequestedPresentMode() {
    const char* text = Common::Switch::Env("TOVI_PRESENT_MODE");
    if (text != nullptr && text[0] != '\0') {
        return text;
    }
    // The setting is read anew on each call, which is what lets PresentModeChanged notice a switch
    // made while running.
    return ToviSettings::Get().vsync.load() ? "Fifo" : "Immediate";
}

vk::Result SwapchainIdleWait(const Instance& instance) {
    const vk::Device device = instance.GetDevice();
    if (!SwapchainSafeWait()) {
        return device.waitIdle();
    }
    const vk::Queue present_queue = instance.GetPresentQueue();
    const vk::Queue graphics_queue = instance.GetGraphicsQueue();
    const bool two = present_queue != graphics_queue;
    std::vector<vk::Fence> fences;
    vk::Result result = vk::Result::eSuccess;
    // One fence is made per distinct queue, and the loop stops at the first failure. Fences made
    // up to then are still in the vector and are destroyed at the end.
    for (u32 i = 0; i < (two ? 2u : 1u) && result == vk::Result::eSuccess; ++i) {
        auto [created, fence] = device.createFence({});
        result = created;
        if (created == vk::Result::eSuccess) {
            fences.push_back(fence);
        }
    }
    if (result == vk::Result::eSuccess) {
        {
            // The mutex covers only the submissions, as a queue must not be used from two threads
            // at once. It is released before the wait, so other threads can submit while this one
            // blocks.
            std::scoped_lock lock{Scheduler::submit_mutex};
            // A submission without command buffers signals its fence once the work submitted
            // earlier to that queue has completed.
            result = present_queue.submit({}, fences[0]);
            if (two && result == vk::Result::eSuccess) {
                result = graphics_queue.submit({}, fences[1]);
            }
        }
        if (result == vk::Result::eSuccess) {
            result = device.waitForFences(fences, vk::True, UINT64_MAX);
        }
    }
    for (const vk::Fence fence : fences) {
        device.destroyFence(fence);
    }
    return result;
}

Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : instance{instance_}, window{window_} {
    // The order matters: both queries need the surface, and Create builds with the format and mode
    // they choose.
    surface = CreateSurface(instance.GetInstance(), window);
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<u32>(window.width.load()), static_cast<u32>(window.height.load()));
}

Swapchain::~Swapchain() {
    // The swapchain has to go before the surface it was created from.
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
}

void Swapchain::FindPresentFormat() {
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    std::vector<vk::SurfaceFormatKHR> formats;
    const vk::Result result = QueryAll(formats, [&](u32* count, vk::SurfaceFormatKHR* data) {
        return physical.getSurfaceFormatsKHR(surface, count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    // HDR counts as supported only when the surface lists the exact pair and the settings allow
    // it. The ordinary format is chosen regardless, so that SetHDR(false) has one to return to.
    supports_hdr = std::any_of(formats.begin(), formats.end(),
                               [](const vk::SurfaceFormatKHR& f) {
                                   return f.format == kHdrFormat && f.colorSpace == kHdrColorSpace;
                               }) &&
                   EmulatorSettingsImpl::IsHdrAllowed();
    surface_format = SwapchainRules::SurfaceFormat(formats);
}

void Swapchain::FindPresentMode() {
    // The request is stored as text, apart from the mode it leads to, because PresentModeChanged
    // compares against it.
    requested_mode = RequestedPresentMode();
    const u32 divider =
        SwapchainRules::Divider(requested_mode, Common::Switch::Env("ORVANE_VSYNC_DIVIDER"));
    // Stored before the query, so the divider is up to date even when the mode list cannot be
    // read.
    vsync_divider.store(divider, std::memory_order_relaxed);
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    std::vector<vk::PresentModeKHR> modes;
    const vk::Result result = QueryAll(modes, [&](u32* count, vk::PresentModeKHR* data) {
        return physical.getSurfacePresentModesKHR(surface, count, data);
    });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    present_mode = SwapchainRules::PresentMode(requested_mode, divider, modes);
}

// Reads the limits afresh for each build, because a resize changes them. On false the extent,
// count, transform and alpha keep their former values and must not be used for a new swapchain.
bool Swapchain::SetSurfaceProperties() {
    const auto [result, caps] = instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan,
                    "Surface capabilities unavailable ({}): the window is gone for now",
                    vk::to_string(result));
        return false;
    }
    extent = SwapchainRules::Extent(caps, width, height);
    image_count = SwapchainRules::ImageCount(caps.minImageCount, caps.maxImageCount);
    LOG_INFO(Render_Vulkan, "Swapchain: minImageCount={} maxImageCount={} using image_count={}",
             caps.minImageCount, caps.maxImageCount, image_count);
    // Identity is preferred, so images are shown as drawn; otherwise the surface's current
    // transform is declared.
    transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : caps.currentTransform;
    composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                          ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                          : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return true;
}

// Used for both the swapchain and its views, so the two cannot disagree on the format.
vk::Format Swapchain::ViewFormat() const {
    return hdr ? kHdrFormat : surface_format.format;
}

void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    // Cleared first so that the failure paths below can set it again; after a complete build it
    // stays false.
    needs_recreation = false;
    // The old swapchain must be gone before the new one is made: a surface accepts one active
    // swapchain, and no old handle is passed on in the create info.
    Destroy();
    // A minimised window can report a zero extent, which Vulkan does not accept for a swapchain.
    // The short sleep keeps a caller that retries at once from spinning.
    if (!SetSurfaceProperties() || extent.width == 0 || extent.height == 0) {
        needs_recreation = true;
        SleepFrame();
        return;
    }
    const u32 family = instance.GetGraphicsQueueFamilyIndex();
    // Besides being drawn to, the images can be copied from, as a screenshot requires, and copied
    // into. In exclusive sharing mode Vulkan ignores the queue family list.
    const vk::SwapchainCreateInfoKHR info{{},
                                          surface,
                                          image_count,
                                          ViewFormat(),
                                          hdr ? kHdrColorSpace : surface_format.colorSpace,
                                          extent,
                                          1,
                                          vk::ImageUsageFlagBits::eColorAttachment |
                                              vk::ImageUsageFlagBits::eTransferSrc |
                                              vk::ImageUsageFlagBits::eTransferDst,
                                          vk::SharingMode::eExclusive,
                                          1,
                                          &family,
                                          transform,
                                          composite_alpha,
                                          present_mode,
                                          vk::True,
                                          {}};
    auto [result, created] = instance.GetDevice().createSwapchainKHR(info);
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Swapchain not created ({}): frames are skipped until it is",
                    vk::to_string(result));
        // The handle is still null here, so AcquireNextImage and Present return false without
        // touching Vulkan.
        needs_recreation = true;
        return;
    }
    swapchain = created;
    // SetupImages comes first because it sets the final image count, which sizes the semaphore
    // arrays.
    SetupImages();
    RefreshSemaphores();
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_, height_,
              hdr);
    Create(width_, height_);
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = QueryAll(images, [&](u32* count, vk::Image* data) {
        return device.getSwapchainImagesKHR(swapchain, count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // The count requested was only a minimum and the driver may create more, so the real number
    // replaces it. Views, semaphores and the frame_index wrap all follow this value.
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        const vk::ImageViewCreateInfo view_info{
            {},
            images[i],
            vk::ImageViewType::e2D,
            ViewFormat(),
            {},
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        auto [view_result, view] = device.createImageView(view_info);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        image_views[i] = view;
        SetObjectName(device, images[i], fmt::format("Swapchain Image {}", i));
        SetObjectName(device, image_views[i], fmt::format("Swapchain ImageView {}", i));
    }
}

// Makes two binary semaphores per image. It overwrites the handles without destroying any, so
// Destroy must have emptied both arrays, as Create ensures.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (vk::Semaphore& semaphore : image_acquired) {
        auto [result, created] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   vk::to_string(result));
        semaphore = created;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        auto [result, created] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        semaphore = created;
    }
    for (u32 i = 0; i < image_count; ++i) {
        NameSemaphore(device, image_acquired[i],
                      fmt::format("Swapchain Semaphore: image_acquired {}", i));
        NameSemaphore(device, present_ready[i],
                      fmt::format("Swapchain Semaphore: present_ready {}", i));
    }
}

// Can be called with nothing built, as in the first Create: the arrays are empty and the handle is
// null. The wait comes first because the GPU may still be using these objects; if it fails, that
// is logged and destruction goes on.
void Swapchain::Destroy() {
    const vk::Result result = SwapchainIdleWait(instance);
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}",
                    vk::to_string(result));
    }
    const vk::Device device = instance.GetDevice();
    for (const vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    // The images belong to the swapchain and vanish with it, so only their views are destroyed one
    // by one.
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = nullptr;
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
    // The next swapchain may have fewer images, and an old index could then lie outside the new
    // semaphore array.
    frame_index = 0;
}

void Swapchain::SetHDR(bool hdr_) {
    if (hdr == hdr_) {
        return;
    }
    const vk::Result result = SwapchainIdleWait(instance);
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(result));
    }
    // ViewFormat and Create read this flag, so it has to change before the rebuild. The last
    // requested size is reused.
    hdr = hdr_;
    Recreate(width, height);
}

bool Swapchain::AcquireNextImage() {
    if (!swapchain) {
        needs_recreation = true;
        return false;
    }
    // The semaphore is picked by frame_index because the image index is known only once the call
    // returns. Work that draws to the image must wait on it, and GetImageAcquiredSemaphore() has
    // to be read before Present moves the index on.
    const vk::Result result = instance.GetDevice().acquireNextImageKHR(
        swapchain, UINT64_MAX, image_acquired[frame_index], {}, &image_index);
    if (result == vk::Result::eSuccess) {
        // Even a successful acquire returns false while a rebuild is due, for instance after a
        // suboptimal present.
        return !needs_recreation;
    }
    if (result == vk::Result::eNotReady || result == vk::Result::eTimeout ||
        CallsForRecreation(result)) {
        needs_recreation = true;
        return false;
    }
    LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}",
                 vk::to_string(result));
    UNREACHABLE();
}

bool Swapchain::Present() {
    if (!swapchain) {
        needs_recreation = true;
        return false;
    }
    // Picked by image, not by frame: presenting gives no signal when its wait is over, but getting
    // the same image back shows that the semaphore is free again. The drawing submission must
    // signal this one.
    const vk::Semaphore wait = present_ready[image_index];
    const vk::PresentInfoKHR info{1, &wait, 1, &swapchain, &image_index};
    const vk::Result result = instance.GetPresentQueue().presentKHR(info);
    if (result == vk::Result::eSuccess) {
        // With 3 images the index runs 0, 1, 2, 0. The failure path below advances it too, so the
        // semaphore just used is not the next one taken.
        frame_index = (frame_index + 1) % image_count;
        return !needs_recreation;
    }
    // A result outside the recreation list, such as a lost device, is fatal here.
    ASSERT_MSG(CallsForRecreation(result), "Swapchain presentation failed: {}",
               vk::to_string(result));
    needs_recreation = true;
    frame_index = (frame_index + 1) % image_count;
    return false;
}

bool Swapchain::PresentModeChanged() {
    ++mode_poll_count;
    // Only every 30th call compares the request, which spares the other calls the environment and
    // settings lookup.
    if (mode_poll_count % 30 != 0) {
        return false;
    }
    // Request is compared with request, not with present_mode: an unsupported "Mailbox" runs as
    // Fifo and would otherwise look changed at each poll. A new divider switch alone, with the
    // same text, is not noticed.
    if (RequestedPresentMode() == requested_mode) {
        return false;
    }
    // Only the choice is renewed here. The existing swapchain keeps its old mode until the caller,
    // told by true, runs Recreate.
    FindPresentMode();
    LOG_INFO(Render_Vulkan, "Present mode changed in the settings: the swapchain is rebuilt");
    return true;
}

} // namespace Vulkan
