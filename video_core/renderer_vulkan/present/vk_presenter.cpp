/*
 * Carries a flipped guest buffer to the window in two steps. PrepareFrame finds the buffer's
 * image, runs it through the upscaling and post-processing passes into a pooled Frame and submits
 * that work; Present waits for it on the GPU, blits the frame into an acquired swapchain image,
 * draws the overlay on top and queues the image for display. Frames circulate through free_frames,
 * and their present_done fence tells when one may be written again. Stop must come before
 * teardown, since entry points count themselves in active_work and back out once it is set. While
 * the constructor runs, the same swapchain serves a boot screen.
 */
#include "video_core/renderer_vulkan/present/vk_presenter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <SDL3/SDL_events.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/present/vk_present_settings.h"
#include "common/fault_monitor.h"
#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/libraries/videoout/driver.h"
#include "interface/runtime_api.h"
#include "shim/overlay.h"
#include "shim/settings.h"
#include "shim/startup.h"
#include "shim/window.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/a2/vk_a2_route.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss_upscale.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/present/vk_screenshot.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Non-null only while the Presenter's constructor builds the rasterizer and runs the boot work;
// the boot-screen hooks draw through it.
Presenter* boot_presenter = nullptr;
// Run once by the constructor, after the rasterizer exists and while the boot screen can still be
// drawn. Null means there is nothing to run.
void (*boot_work)() = nullptr;
// Counts frame images that needed a second allocation attempt; RecreateFrame uses the number to
// thin out its warnings.
std::atomic<u64> frame_image_retries{0};

// Sleeps for `ms`, resuming after a signal interruption.
void SleepMs(long ms) {
    // Splits the time into whole seconds and nanoseconds: 1500 ms gives 1 s and 500,000,000 ns.
    // nanosleep writes the unslept remainder back into the same variable, so an interrupted sleep
    // goes on for what is left instead of starting over.
    timespec left{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ORVANE_GPU_ID takes precedence over TOVI_GPU_ID. An empty value counts as unset and falls
// through to the latter, whose default of -1 leaves the choice automatic.
s32 GpuIndex() {
    const char* text = Common::Switch::Env("ORVANE_GPU_ID");
    if (text != nullptr && text[0] != '\0') {
        return Common::Switch::Number(text, 0);
    }
    return PresentSettings::GpuId();
}

// Mip level 0 of every array layer, the part of an image that the barriers and clears below act on
// unless they narrow it.
constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                VK_REMAINING_ARRAY_LAYERS};

// Both queue family fields are IGNORED, so the barrier changes layout and access without handing
// the image to another queue family.
vk::ImageMemoryBarrier ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                    vk::AccessFlags src, vk::AccessFlags dst) {
    return vk::ImageMemoryBarrier{
        src, dst, from, to, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, kColorRange};
}

// Puts several image barriers into one pipelineBarrier call, so they share a single pair of
// stages. Callers must choose stages that cover the access masks of the whole list.
void Barrier(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags src, vk::PipelineStageFlags dst,
             std::initializer_list<vk::ImageMemoryBarrier> barriers) {
    cmdbuf.pipelineBarrier(src, dst, vk::DependencyFlagBits::eByRegion, {}, {},
                           vk::ArrayProxy<const vk::ImageMemoryBarrier>(barriers));
}

// The image must already be in TRANSFER_DST_OPTIMAL. The clear counts as a transfer write, so a
// later blit into the same image needs a barrier after it.
void ClearToBlack(vk::CommandBuffer cmdbuf, vk::Image image) {
    cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ClearColorValue{0.0f, 0.0f, 0.0f, 1.0f}, kColorRange);
}

// Starts from UNDEFINED, which accepts the frame in whatever layout its last use left it but
// discards its contents. That suits the two users, which overwrite the whole image with a
// full-screen triangle or a clear. The equal family indices mean no ownership transfer.
vk::ImageMemoryBarrier2 FramePreBarrier(vk::Image image) {
    return vk::ImageMemoryBarrier2{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                   vk::AccessFlagBits2::eColorAttachmentRead,
                                   vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                   vk::AccessFlagBits2::eColorAttachmentWrite,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eColorAttachmentOptimal,
                                   0,
                                   0,
                                   image,
                                   kColorRange};
}

// The "q5" window: where a flip's preparation spends its time.
struct PrepareTiming {
    u64 find = 0;
    u64 wait = 0;
    u64 rest = 0;
    u64 wait_max = 0;
    u64 flips = 0;

    // The four time stamps bound three consecutive spans: finding the image, waiting for a frame,
    // and recording with submission. The caller passes raw counter ticks, which are turned into
    // microseconds only for the log.
    void Note(u64 t0, u64 t1, u64 t2, u64 t3) {
        find += t1 - t0;
        wait += t2 - t1;
        rest += t3 - t2;
        wait_max = std::max(wait_max, t2 - t1);
        if (++flips % 1024 == 0) {
            // The divisor 3584000 is 1024 flips times 3500 ticks per microsecond, so a sum becomes
            // a mean per flip: 7,168,000,000 ticks print as 2000 us. The maximum belongs to a
            // single flip and is divided by 3500 alone.
            LOG_INFO(Render_Vulkan,
                     "q5 PrepareFrame per flip (us, last 1024): find/update image {:.0f} "
                     "GetRenderFrame {:.0f} (max {:.0f}) rest {:.0f}",
                     find / 3584000.0, wait / 3584000.0, wait_max / 3500.0, rest / 3584000.0);
            // The sums restart for the next window while flips keeps counting, as the modulo test
            // needs no reset.
            find = wait = rest = wait_max = 0;
        }
    }
};
PrepareTiming prepare_timing;

// The switch is read at the first call and kept, so a change of the environment afterwards has no
// effect.
bool BootScreenOn() {
    static const bool value = Common::Switch::Flag(Common::Switch::Env("ORVANE_BOOT_SCREEN"));
    return value;
}
// The default value, the clock's epoch, stands for "no boot screen shown yet"; both boot-screen
// functions test for it.
std::chrono::steady_clock::time_point boot_first_shown{};

} // namespace

// Debug record of the last composition: byte 0 is 1 when the FSR 1 pass
// upscaled the frame, then the game image's and the frame's width and
// height follow.
extern "C" {
// Exported under its C name. Bytes 1 to 3 stay zero, so the four 32-bit sizes sit at offsets 4, 8,
// 12 and 16.
__attribute__((visibility("default"))) u8 DebugStateInstance[20]{};
}

// The switch can raise the pool above the swapchain's image count but not lower it, and 8 is the
// ceiling for both. With 3 swapchain images, a switch of 5 gives 5 frames, 2 gives 3, and 12 gives
// 8.
u32 PresentFrameCount(u32 image_count, const char* frames_switch) {
    const u32 p = static_cast<u32>(Common::Switch::Number(frames_switch, 0));
    return std::min(std::max(image_count, p), 8u);
}

// Computes the largest size of the given aspect that fits the window, so a frame is composed at
// the resolution it is shown at. The test for a bad aspect is a negated comparison because NaN
// fails `>` just as zero and negative values do.
std::pair<u32, u32> ExpectedGameSize(float aspect, int width, int height) {
    u32 w = static_cast<u32>(width);
    u32 h = static_cast<u32>(height);
    // The aspect is the guest buffer's: however narrow or wide, the frame
    // keeps at least one texel each way (and an aspect that is no number
    // keeps the window's size).
    if (!(aspect > 0.0f) || !std::isfinite(aspect)) {
        return {std::max(w, 1u), std::max(h, 1u)};
    }
    // An image narrower than the window keeps the height and shrinks the width; otherwise the
    // width stays. In a 1920x1080 window an aspect of 1.5 gives 1620x1080 and an aspect of 2.0
    // gives 1920x960.
    if (aspect < static_cast<float>(width) / static_cast<float>(height)) {
        w = static_cast<u32>(aspect * static_cast<float>(height));
    } else {
        h = static_cast<u32>(static_cast<float>(width) / aspect);
    }
    // The conversions above truncate and may reach 0, which is not a valid image extent. A window
    // of height 0 ends up here as 1x1.
    return {std::max(w, 1u), std::max(h, 1u)};
}

// Mip 0 of array layer 0. A blit needs equal layer counts on both sides, which holds because both
// take this value.
vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
}

// Vulkan describes blit regions by two corners, not by origin and size, so the far destination
// corner is the offset plus the size. The source is read from its origin in full.
vk::ImageBlit MakeImageBlit(s32 sw, s32 sh, s32 dw, s32 dh, s32 dx, s32 dy) {
    return vk::ImageBlit{MakeImageSubresourceLayers(),
                         {vk::Offset3D{0, 0, 0}, vk::Offset3D{sw, sh, 1}},
                         MakeImageSubresourceLayers(),
                         {vk::Offset3D{dx, dy, 0}, vk::Offset3D{dx + dw, dy + dh, 1}}};
}

vk::ImageBlit MakeImageBlitStretch(s32 sw, s32 sh, s32 dw, s32 dh) {
    return MakeImageBlit(sw, sh, dw, dh, 0, 0);
}

// Scales the source into the destination with its aspect kept, and centres it. The strips it
// leaves at the sides or at the top and bottom are not written, so the caller has to clear the
// destination first.
vk::ImageBlit MakeImageBlitFit(s32 sw, s32 sh, s32 dw, s32 dh) {
    const float s = static_cast<float>(sw) / static_cast<float>(sh);
    const float d = static_cast<float>(dw) / static_cast<float>(dh);
    // Aspects within one per cent count as equal and fill the destination. ExpectedGameSize rounds
    // down to whole texels, and without this tolerance such a rounding could show as a thin black
    // line at an edge.
    if (std::abs(s / d - 1.0f) < 0.01f) {
        return MakeImageBlitStretch(sw, sh, dw, dh);
    }
    s32 width = dw;
    s32 height = dh;
    // A wider source is limited by the destination's width, a narrower one by its height. For
    // 1440x1080 into 1920x1080 the height stays 1080, the width becomes 1440 and x below becomes
    // 240.
    if (s > d) {
        height = static_cast<s32>(static_cast<float>(dw) / s);
    } else {
        width = static_cast<s32>(static_cast<float>(dh) * s);
    }
    // Half of the unused space goes before the image. An odd remainder leaves the extra pixel
    // after it: 5 spare columns become 2 on the left and 3 on the right.
    const s32 x = static_cast<s32>(static_cast<u32>(dw - width) / 2);
    const s32 y = static_cast<s32>(static_cast<u32>(dh - height) / 2);
    return MakeImageBlit(sw, sh, width, height, x, y);
}

// Present fills the swapchain image with blitImage, and Vulkan requires this feature of the
// destination's format. The optimal-tiling features are the ones examined, not the linear ones.
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format) {
    const vk::FormatProperties props = physical_device.getFormatProperties(format);
    return static_cast<bool>(props.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitDst);
}

// Chooses the format through which the guest's buffer is sampled. The 8-bit layouts get sRGB
// views, so sampling yields the linear colour that the post-processing pass expects; the 10-bit
// and float layouts are read without such a decode.
vk::Format GetFrameViewFormat(u32 pixel_format) {
    switch (pixel_format) {
    case 0x80000000:
        return vk::Format::eB8G8R8A8Srgb;
    case 0x80002200:
        return vk::Format::eR8G8B8A8Srgb;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        // The three codes share one view format. PrepareFrame still tells 0x88740000 apart when it
        // takes a screenshot of the game image.
        return vk::Format::eA2R10G10B10UnormPack32;
    case 0xC1060000:
        // A16R16G16B16Float, which the video-out library registers and the
        // texture cache holds as R16G16B16A16Sfloat.
        return vk::Format::eR16G16B16A16Sfloat;
    default:
        // Reaching this is fatal. PrepareFrame sends buffers whose ImageInfo has an undefined
        // format to the blank frame beforehand, so a format newly accepted there also needs a case
        // here.
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
}

// Returns null before the constructor body starts and again once the boot work is done, so callers
// must check the result.
Presenter* BootPresenter() {
    return boot_presenter;
}

// Stores the pointer and runs nothing. It has to be set before the Presenter is constructed, as
// the constructor looks at it once.
void SetBootWork(void (*work)()) {
    boot_work = work;
}

// The three schedulers keep command recording apart: draw_scheduler for flips prepared on the
// command-processor thread, present_scheduler for presents and for blank frames of other threads,
// repeat_scheduler for showing the last frame again.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_}, instance{window_, GpuIndex(), EmulatorSettingsImpl::IsVkValidationEnabled(),
                                false, &Dlss5::kDeviceCalls},
      liverpool{liverpool_}, draw_scheduler{instance, true}, present_scheduler{instance, false},
      repeat_scheduler{instance, false}, swapchain{instance, window_} {
    // Set before the hooks that read it. Drawing a boot screen needs the window, the swapchain and
    // the present scheduler, which the initializer list has already built, so it works before the
    // rasterizer exists.
    boot_presenter = this;
    SetBootScreenHook(&PresentBootScreen);
    SetBootScreenHoldHook(&HoldBootScreen);
    // The rasterizer becomes the command processor's, with the A2 route
    // (ORVANE_A2), and registers the guest-memory hooks; its pipeline cache
    // warms itself meanwhile.
    rasterizer =
        std::make_unique<Rasterizer>(instance, draw_scheduler, liverpool, &A2::InstallRoute);
    // A borrowed pointer: the rasterizer owns the cache, and the destructor clears this before it
    // drops the rasterizer.
    texture_cache = &rasterizer->GetTextureCache();
    if (boot_work != nullptr) {
        boot_work();
    }
    // Ends the boot phase. From here on PresentBootScreen and HoldBootScreen return at once, even
    // if something still calls them directly.
    boot_presenter = nullptr;
    SetBootScreenHook(nullptr);
    SetBootScreenHoldHook(nullptr);

    const u32 image_count = swapchain.GetImageCount();
    const u32 count = PresentFrameCount(image_count, Common::Switch::Env("ORVANE_PRESENT_FRAMES"));
    LOG_INFO(Render_Vulkan, "Presenter: {} presentation frames (swapchain images {})", count,
             image_count);
    // The vector must keep its size from now on, because free_frames and last_frame hold pointers
    // to its elements.
    frames.resize(count);
    const vk::Device device = instance.GetDevice();
    for (u32 i = 0; i < count; ++i) {
        Frame& frame = frames[i];
        frame.id = static_cast<u8>(i);
        // Created signalled, because GetRenderFrame waits on the fence before it hands out a
        // frame, and a frame that was never presented has no submission that could signal it.
        auto [result, fence] = device.createFence({vk::FenceCreateFlagBits::eSignaled});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
                   "create present done fence", vk::to_string(result));
        frame.present_done = fence;
        // The frame has no image yet. Its size of 0x0 differs from the expected size, which makes
        // GetRenderFrame create the image at first use.
        free_frames.push_back(&frame);
    }

    const PresentSettings::FsrSwitches fsr = PresentSettings::ReadFsrSwitches();
    fsr_settings = {fsr.enable, fsr.use_rcas, fsr.rcas_attenuation};
    // FSR 1 runs in half precision: a device without 16-bit float
    // arithmetic keeps the frames at the game's size. The settings hold for
    // the presenter's life, so the pass (two compute shaders compiled from
    // GLSL, a good part of a start) is built only when it is on.
    if (fsr_settings.enable && instance.GetVk12Features().shaderFloat16) {
        fsr_pass.Create(device, instance.GetAllocator(), count);
    } else if (fsr_settings.enable) {
        LOG_WARNING(Render_Vulkan, "FSR 1: off - the device has no 16-bit float arithmetic");
        // The pass was not built, and PrepareFrame calls its Render on the ordinary path with
        // these settings, so they must say that it is off.
        fsr_settings.enable = false;
    }
    pp_pass.Create(device, swapchain.GetSurfaceFormat().format);
    ToviOverlay::Init(instance, static_cast<u32>(swapchain.GetSurfaceFormat().format), count);
    // Takes down the progress display that the boot screen may have left switched on.
    ToviOverlay::SetLoading(false, 0, 0);
}

// The count is raised before `stopping` is read. In this order either Stop sees the call in
// active_work and waits for it, or the call sees `stopping` and backs out. The other way round, a
// call could pass the check just before Stop finds a count of zero.
Presenter::Work::Work(Presenter& presenter_) : presenter{presenter_} {
    presenter.active_work.fetch_add(1);
    ok = !presenter.stopping.load();
}

// Runs for refused calls too, since the constructor counted them as well. Being a counter, it also
// nests: PrepareFrame holds one Work while PrepareBlankFrame takes another.
Presenter::Work::~Work() {
    presenter.active_work.fetch_sub(1);
}

// The exchange lets the first caller do the work; a later or concurrent caller returns
// immediately, without waiting for the active calls to end.
void Presenter::Stop() {
    if (stopping.exchange(true)) {
        return;
    }
    {
        // Taking the mutex closes a gap: a thread in GetRenderFrame that has tested its condition
        // but is not asleep yet still holds the lock, so the notification cannot fall between its
        // test and its sleep.
        std::scoped_lock lock{free_mutex};
        free_cv.notify_all();
    }
    // Calls under way finish what they recorded; a thread blocked in the
    // swapchain for longer is not waited for beyond a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls once per millisecond. The loop also ends at the deadline, so active_work may still be
    // above zero on return.
    while (active_work.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        SleepMs(1);
    }
}

// waitIdle comes last because Vulkan does not allow other threads to use the device's queues
// during the call, so recording and compile threads are dealt with first. Its result is dropped on
// purpose: an error here does not interrupt shutdown.
void Presenter::WaitGpuIdle() {
    draw_scheduler.DrainRecording();
    PipelineCompilePool::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
}

Presenter::~Presenter() {
    // The rasterizer goes first: its caches finish their work on the draw
    // scheduler, whose command buffers are reset below.
    texture_cache = nullptr;
    // The cache pointer above is cleared first, as the cache goes away together with the
    // rasterizer.
    rasterizer.reset();
    draw_scheduler.Finish();
    present_scheduler.Finish();
    repeat_scheduler.Finish();
    // The overlay's sampler reads the instance and its back end holds
    // objects of the device: both end before the device does.
    ToviOverlay::Shutdown();
    // Vulkan permits resetting a command buffer only when it is not pending, hence after the three
    // Finish calls.
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler, &repeat_scheduler}) {
        const Scheduler::CommandBufferBorrow borrow = scheduler->BorrowCommandBuffer();
        const vk::Result result = borrow.Get().reset({});
        ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
    }
    const vk::Device device = instance.GetDevice();
    // Frames that were never used own a fence but no image or view. A view is destroyed before the
    // image it refers to.
    for (Frame& frame : frames) {
        if (frame.image_view) {
            device.destroyImageView(frame.image_view);
        }
        if (frame.image) {
            vmaDestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
        }
        device.destroyFence(frame.present_done);
    }
    video_out_surfaces.clear();
    free_frames.clear();
}

// Replaces the frame's image and view at the given size. The old ones are destroyed on the spot,
// so the GPU must be done with them; GetRenderFrame waits for the present fence before it calls
// this. Failure to get an image is fatal, so a frame that comes back is complete.
void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    const VmaAllocator allocator = instance.GetAllocator();
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = nullptr;
    }
    if (frame->image) {
        vmaDestroyImage(allocator, frame->image, frame->allocation);
        frame->image = nullptr;
        frame->allocation = nullptr;
    }
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // The frame is drawn to as a colour attachment by the passes and read as a transfer source by
    // Present's blit, so both usages are required.
    const VkImageCreateInfo image_info = vk::ImageCreateInfo{
        vk::ImageCreateFlagBits::eMutableFormat,
        vk::ImageType::e2D,
        format,
        vk::Extent3D{width, height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment,
        vk::SharingMode::eExclusive,
        0,
        nullptr,
        vk::ImageLayout::eUndefined};
    VmaAllocationCreateInfo alloc_info{};
    // The first attempt respects the heap budget: VMA then fails rather than allocate beyond it,
    // which gives the code below the chance to log the case before going over.
    alloc_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image{};
    VmaAllocation allocation{};
    VkResult result =
        vmaCreateImage(allocator, &image_info, &alloc_info, &image, &allocation, nullptr);
    // Used for the log messages alone, at 4 bytes per texel. The product is widened to 64 bits
    // first; 1920x1080 gives 8,294,400 bytes, printed as 7 MB.
    const u64 bytes = u64{width} * height * 4;
    const std::string size_text = fmt::format("{}x{}", width, height);
    // Repeats the request without the budget limit if the policy allows it, so only a real lack of
    // memory remains an error. Other failures are not retried.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY && AllowOverBudget()) {
        alloc_info.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &image_info, &alloc_info, &image, &allocation, nullptr);
        const u64 n = frame_image_retries.fetch_add(1) + 1;
        // Logs the first eight retries and then those whose number is a power of two (16, 32, 64
        // and so on), so a lasting shortage does not flood the log.
        if (n <= 8 || std::has_single_bit(n)) {
            LOG_WARNING(Render_Vulkan,
                        "Video memory over budget: {} of {} MB {} allocated without the budget "
                        "check ({}) - retry #{}; {}",
                        "frame image", bytes >> 20, size_text,
                        result == VK_SUCCESS ? "ok" : "still failed", n,
                        VideoCore::HeapBudgetSummary(allocator));
        }
    }
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(
            Render_Vulkan, "Allocation failed: {} of {} bytes ({} MB) {}: error {}; {}; {}; {}",
            "frame image", bytes, bytes >> 20, size_text, static_cast<s32>(result),
            VideoCore::HeapBudgetSummary(allocator), VideoCore::DriverBudgetSummary(allocator), "");
        LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}",
                     vk::to_string(static_cast<vk::Result>(result)));
        UNREACHABLE();
    }
    frame->image = image;
    frame->allocation = allocation;
    SetObjectName(device, frame->image, fmt::format("Frame image #{}", frame->id));
    auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
        {},
        frame->image,
        vk::ImageViewType::e2D,
        format,
        {},
        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create frame image view", vk::to_string(view_result));
    frame->image_view = view;
    frame->width = width;
    frame->height = height;
    // Remembers the swapchain's HDR state at creation; GetRenderFrame compares it and rebuilds the
    // frame after a switch, even when the size is unchanged.
    frame->is_hdr = swapchain.GetHDR();
}

// Blocks until the GPU has finished the frame's last presentation. This relies on the fence being
// either signalled or attached to a submission, which Present ensures by resetting it shortly
// before its own submit. Results other than success or a lost device lead to another wait.
void Presenter::WaitPresentDone(Frame* frame) {
    const vk::Device device = instance.GetDevice();
    while (true) {
        const vk::Result result = device.waitForFences(frame->present_done, vk::False, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost,
                   "Device lost during waiting for a frame");
    }
}

// Takes the frame that was released longest ago and makes it ready for writing. It returns null
// only when Stop was called and no frame is free, so callers need a path for that. A frame in the
// free list may still be in use by the GPU, because Present releases it right after submitting.
Frame* Presenter::GetRenderFrame() {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_frames.empty() || stopping.load(); });
        if (free_frames.empty()) {
            return nullptr;
        }
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_frames.size() - 1);
        frame = free_frames.front();
        free_frames.pop_front();
    }
    // Waits outside the lock, so that other threads can return frames in the meantime.
    WaitPresentDone(frame);
    Common::FaultMonitor::renderframe_count.fetch_add(1, std::memory_order_relaxed);
    // Width in the upper 32 bits and height in the lower, held in one atomic so that a reader
    // cannot combine the width of one update with the height of another.
    const u64 size = expected_size.load(std::memory_order_relaxed);
    const u32 width = static_cast<u32>(size >> 32);
    const u32 height = static_cast<u32>(size);
    if (frame->width != width || frame->height != height || frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, width, height);
    }
    return frame;
}

// Appends at the back while GetRenderFrame takes from the front, so the longest-released frame,
// whose presentation is the likeliest to be over, is reused first. The GPU need not be done with
// the frame at this point.
void Presenter::ReleaseFrame(Frame* frame) {
    std::scoped_lock lock{free_mutex};
    free_frames.push_back(frame);
    free_cv.notify_one();
}

// Combines the output size with the aspect that PrepareFrame stored at the latest flip. A new
// aspect or window size therefore reaches the frames taken after the next Present.
void Presenter::SetExpectedGameSize(int width, int height) {
    const auto [w, h] =
        ExpectedGameSize(game_aspect.load(std::memory_order_relaxed), width, height);
    expected_size.store(u64{w} << 32 | h, std::memory_order_relaxed);
}

// Compares start addresses only, so an address inside a registered buffer does not match.
bool Presenter::IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const {
    return std::find(video_out_surfaces.begin(), video_out_surfaces.end(), buffer.Address()) !=
           video_out_surfaces.end();
}

void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup&,
                                      u64 address) {
    // Keeps one entry per address: registering the same buffer again changes nothing. The
    // attributes are not used.
    if (std::find(video_out_surfaces.begin(), video_out_surfaces.end(), address) ==
        video_out_surfaces.end()) {
        video_out_surfaces.push_back(address);
    }
}

bool Presenter::HdrSupported() const {
    return swapchain.HasHDR();
}

// Both sides have to change together: the swapchain decides how output is interpreted, and the
// shader flag decides whether the pass encodes colour or copies it. Frames follow by themselves,
// through the is_hdr comparison in GetRenderFrame.
void Presenter::SetHdr(bool enable) {
    swapchain.SetHDR(enable);
    pp_settings.hdr = enable ? 1 : 0;
}

void Presenter::SetGamma(float gamma) {
    pp_settings.gamma = gamma;
}

u32 Presenter::VsyncDivider() const {
    // The qualifier picks the namespace's free function; without it the member would call itself.
    return Vulkan::VsyncDivider();
}

// Turns the guest buffer at `address` into a finished frame for Present. The work is submitted but
// not waited for: wait_semaphore and wait_tick in the frame tell when the content is ready. It
// records on the draw scheduler, so it belongs on the command-processor thread. A buffer without a
// usable image gives a black frame, and a stopped presenter gives StoppedFrame().
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               u64 address) {
    const Work work{*this};
    if (!work.ok) {
        return StoppedFrame();
    }
    const u64 t0 = runtime_read_tsc();
    VideoCore::TextureCache::ImageDesc desc{};
    desc.info = VideoCore::ImageInfo{group, address};
    // A buffer at address 0 or of a format the cache has no image for is
    // shown as black; the flip still completes.
    if (desc.info.guest_address == 0 || desc.info.pixel_format == vk::Format::eUndefined) {
        static std::atomic_flag logged;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan,
                        "Video-out buffer at {:#x} of pixel format {:#x} has no image: a black "
                        "frame is shown (logged once)",
                        address, static_cast<u32>(group.attrib.pixel_format));
        }
        return PrepareBlankFrame(false);
    }
    // A buffer the device cannot hold (beyond its limits, or an allocation
    // of the guest's size that fails; each logged) is shown as black too.
    const Common::SlotId image_id =
        texture_cache->FitsDevice(desc.info) ? texture_cache->FindImage(desc) : Common::SlotId{};
    // An empty id covers both causes, a buffer that does not fit the device and a failed lookup.
    if (!image_id) {
        static std::atomic<u64> refused{0};
        const u64 n = refused.fetch_add(1, std::memory_order_relaxed) + 1;
        // Flips 1 to 8 are logged, then those at powers of two, as a game may flip the same
        // refused buffer every frame.
        if (n < 9 || std::has_single_bit(n)) {
            LOG_ERROR(Render_Vulkan,
                      "Video-out buffer at {:#x} of {}x{} has no image: a black frame is shown "
                      "(flip #{} without an image)",
                      address, group.attrib.width, group.attrib.height, n);
        }
        return PrepareBlankFrame(false);
    }
    texture_cache->UpdateImage(image_id);
    const u64 t1 = runtime_read_tsc();
    // Can block until a frame is free and the GPU has finished with it, which is why this span is
    // timed on its own.
    Frame* frame = GetRenderFrame();
    if (frame == nullptr) {
        return StoppedFrame();
    }
    const u64 t2 = runtime_read_tsc();

    // The layout changes and the passes below cannot be recorded inside the rasterizer's open
    // rendering, so it is closed first.
    draw_scheduler.EndRendering();
    const u32 pixel_format = static_cast<u32>(group.attrib.pixel_format);
    VideoCore::ImageViewInfo view_info{};
    view_info.format = GetFrameViewFormat(pixel_format);
    // Alpha reads as one whatever the guest left in that channel, so it cannot influence the
    // passes.
    view_info.swizzle = {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                         vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    vk::ImageView game_view{};
    vk::Image game_image{};
    vk::Extent2D game_extent{};
    {
        // Copies out the handles needed later and refreshes the image's age under the cache lock.
        // The lock is taken again for recording, since the upscaler lookup in between makes its
        // own calls to the cache.
        VideoCore::TextureCache::CacheLock lock{*texture_cache};
        VideoCore::Image& image = texture_cache->GetImage(image_id);
        image.access_tick = texture_cache->AgeTick();
        game_view = image.FindView(view_info).Handle();
        game_extent = vk::Extent2D{image.info.width, image.info.height};
        game_image = image.backing->image.Get();
    }
    game_aspect.store(static_cast<float>(game_extent.width) /
                          static_cast<float>(game_extent.height),
                      std::memory_order_relaxed);

    // The output composite (while an output upscaler runs): a scene the
    // upscaler has written is composited under the HUD layer, the image at
    // the HUD's address of the game's size; then the output size follows
    // the frame's. Test bit 1 keeps the composite off.
    Dlss::Upscaler* const upscaler = Dlss::GetUpscaler(instance);
    Common::SlotId hud_id{};
    if (upscaler != nullptr && upscaler->SceneIsWritten() && (Dlss::UpscaleTestBits() & 1) == 0) {
        const u64 hud_addr = Dlss::g_hud_addr.load();
        const u32 game_w = Dlss::g_game_width.load();
        const u32 game_h = Dlss::g_game_height.load();
        if (hud_addr != 0) {
            // The range searched is the whole HUD image at 4 bytes per pixel, computed in 64 bits.
            hud_id = texture_cache->FindImageFromRange(hud_addr, u64{game_w} * game_h * 4, false);
        }
        // If the HUD's address leads to the flipped image itself there is no separate layer to put
        // on top, and the normal path is used.
        if (hud_id && hud_id != image_id) {
            VideoCore::TextureCache::CacheLock lock{*texture_cache};
            const VideoCore::Image& hud = texture_cache->GetImage(hud_id);
            // A range lookup can return some other image that lives at that address. Anything but
            // an RGBA8 image of exactly the game's size is dropped, and the flip continues without
            // the composite.
            if (hud.info.width != game_w || hud.info.height != game_h ||
                hud.info.pixel_format != vk::Format::eR8G8B8A8Unorm) {
                hud_id = {};
            }
        } else {
            hud_id = {};
        }
    }

    // Taking the requests also clears them, so each is served by one flip.
    const u32 game_only = VideoCore::ConsumeGameOnlyScreenshotRequests();
    {
        // The borrowed command buffer and the cache lock below are held for this block, which ends
        // before Flush submits the recording.
        const Scheduler::CommandBufferBorrow borrow = draw_scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const vk::ImageMemoryBarrier2 pre_barrier = FramePreBarrier(frame->image);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, pre_barrier});
        std::vector<ScreenshotReadback> captures;
        VideoCore::TextureCache::CacheLock lock{*texture_cache};
        VideoCore::Image& image = texture_cache->GetImage(image_id);
        if (game_only > 0) {
            // Captured ahead of the passes, so the picture shows the game's own image at its own
            // size, without upscaling or overlay.
            image.Transit(vk::ImageLayout::eTransferSrcOptimal, vk::AccessFlagBits2::eTransferRead,
                          {}, cmdbuf);
            CaptureScreenshot(instance, draw_scheduler, cmdbuf, game_image, game_extent.width,
                              game_extent.height, view_info.format, pixel_format == 0x88740000,
                              "game", game_only, captures);
        }
        image.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead, {},
                      cmdbuf);
        std::optional<Dlss::CompositeJob> composite_job;
        if (hud_id) {
            VideoCore::Image& hud = texture_cache->GetImage(hud_id);
            VideoCore::ImageViewInfo hud_view_info{};
            hud_view_info.format = vk::Format::eR8G8B8A8Unorm;
            const vk::ImageView hud_view = hud.FindView(hud_view_info).Handle();
            hud.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead,
                        {}, cmdbuf);
            // May yield no job, in which case the flip takes the ordinary path below with the game
            // image.
            composite_job = upscaler->TakeJob(hud_view);
        }
        if (upscaler != nullptr) {
            // Set after the job was taken: that job carries its own width and height, which are
            // used below.
            upscaler->SetOutputSize(frame->width, frame->height);
        }
        const vk::Extent2D frame_extent{frame->width, frame->height};
        vk::ImageView scene = game_view;
        vk::Extent2D scene_extent = game_extent;
        bool upscaled = false;
        if (composite_job) {
            Dlss::RecordComposite(cmdbuf, *composite_job);
            scene = composite_job->composite_view;
            scene_extent = vk::Extent2D{composite_job->width, composite_job->height};
        } else {
            // A full-screen video frame goes through the enhancement pass
            // when it runs (never without its runtime).
            const bool video = Dlss5::VideoFrame(resolves_seen);
            // The old count had to be handed to VideoFrame first; storing the current one now
            // gives the next flip its point of comparison.
            resolves_seen = Dlss5::g_resolves.load();
            if (video) {
                // Without a result the scene stays the unmodified game image.
                if (const auto enhanced = Dlss5::ApplyVideo(
                        instance, cmdbuf, game_view, game_extent.width, game_extent.height, true)) {
                    scene = *enhanced;
                }
            }
            // FSR 1 upscales the scene to the frame's size when it is on
            // and the frame is larger.
            const vk::ImageView input = scene;
            // The pass returns its input view when it did not upscale, and comparing views is how
            // that is detected. The extent must follow the answer, because the post-processing
            // pass is told the size of what it samples.
            scene = fsr_pass.Render(cmdbuf, input, game_extent, frame_extent, fsr_settings,
                                    frame->is_hdr);
            upscaled = scene != input;
            scene_extent = upscaled ? frame_extent : game_extent;
        }
        // Leaves the frame in GENERAL, the layout from which Present's first barrier starts.
        pp_pass.Render(cmdbuf, scene, scene_extent, *frame, pp_settings);
        DebugStateInstance[0] = upscaled ? 1 : 0;
        if (!captures.empty()) {
            DeferScreenshotSave(draw_scheduler, std::move(captures));
        }
        std::memcpy(DebugStateInstance + 4, &game_extent.width, 4);
        std::memcpy(DebugStateInstance + 8, &game_extent.height, 4);
        std::memcpy(DebugStateInstance + 12, &frame->width, 4);
        std::memcpy(DebugStateInstance + 16, &frame->height, 4);
        frame->wait_semaphore = draw_scheduler.GetMasterSemaphore()->GetHandle();
        // Read before Flush, while this work is still the current tick; Present waits for exactly
        // this value.
        frame->wait_tick = draw_scheduler.CurrentTick();
    }
    draw_scheduler.Flush();
    prepare_timing.Note(t0, t1, t2, runtime_read_tsc());
    return frame;
}

// Produces a frame cleared to black that Present can treat like one from PrepareFrame, with the
// same final layout and the same semaphore fields. It returns StoppedFrame() when the presenter is
// stopping.
Frame* Presenter::PrepareBlankFrame(bool on_present_thread) {
    const Work work{*this};
    Frame* frame = work.ok ? GetRenderFrame() : nullptr;
    if (frame == nullptr) {
        return StoppedFrame();
    }
    // Only the command-processor thread records on the draw scheduler: a
    // blank frame asked for anywhere else (an idle vblank on the present
    // thread) goes to the present scheduler, so two threads never record
    // into one command buffer.
    const bool cp_thread = (liverpool != nullptr && liverpool->IsCpThread()) ||
                           Common::FaultMonitor::t_acting_cp ||
                           Common::FaultMonitor::t_is_cp_thread;
    // Being on the present thread overrides the thread test, so a caller that says so gets the
    // present scheduler in any case.
    Scheduler& scheduler = (on_present_thread || !cp_thread) ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    {
        const Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        vk::ImageMemoryBarrier2 to_attachment = FramePreBarrier(frame->image);
        to_attachment.subresourceRange = range;
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_attachment});
        vk::RenderingAttachmentInfo attachment{frame->image_view,
                                               vk::ImageLayout::eColorAttachmentOptimal};
        // The load operation does the clearing: the rendering is begun and ended without a draw,
        // so no pipeline is needed.
        attachment.loadOp = vk::AttachmentLoadOp::eClear;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        attachment.clearValue = vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
        cmdbuf.beginRendering(
            vk::RenderingInfo{{}, {{0, 0}, {frame->width, frame->height}}, 1, 0, 1, &attachment});
        cmdbuf.endRendering();
        // Matches the layout a post-processed frame ends in, so Present needs no special case for
        // blank frames.
        const vk::ImageMemoryBarrier2 to_general{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                                 vk::AccessFlagBits2::eColorAttachmentWrite,
                                                 vk::PipelineStageFlagBits2::eFragmentShader,
                                                 vk::AccessFlagBits2::eShaderRead,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 vk::ImageLayout::eGeneral,
                                                 0,
                                                 0,
                                                 frame->image,
                                                 range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_general});
        frame->wait_semaphore = scheduler.GetMasterSemaphore()->GetHandle();
        frame->wait_tick = scheduler.CurrentTick();
    }
    scheduler.Flush();
    return frame;
}

// Readies the most recently presented frame to be shown again, for a vblank without a new flip.
// Returns null if nothing has been presented yet, and the unchanged frame if the presenter is
// stopping.
Frame* Presenter::PrepareLastFrame() {
    const Work work{*this};
    Frame* frame = last_frame;
    if (frame == nullptr || !work.ok) {
        return frame;
    }
    // The earlier presentation has to be over, because Present resets this same fence, which
    // Vulkan forbids while a submission still uses it.
    WaitPresentDone(frame);
    repeat_scheduler.EndRendering();
    {
        const Scheduler::CommandBufferBorrow borrow = repeat_scheduler.BorrowCommandBuffer();
        // GENERAL to GENERAL keeps the pixels. The small submission gives the frame a fresh
        // semaphore and tick to wait on, from a scheduler of its own.
        const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                              vk::AccessFlagBits2::eColorAttachmentRead,
                                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                              vk::AccessFlagBits2::eColorAttachmentWrite,
                                              vk::ImageLayout::eGeneral,
                                              vk::ImageLayout::eGeneral,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              frame->image,
                                              kColorRange};
        borrow.Get().pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
        frame->wait_semaphore = repeat_scheduler.GetMasterSemaphore()->GetHandle();
        frame->wait_tick = repeat_scheduler.CurrentTick();
    }
    repeat_scheduler.Flush();
    return frame;
}

// Shows a frame and hands it back. `reuse` marks a repeat: last_frame, the pool and the pacing
// counters are then left alone. `keep` leaves a new frame with the caller, who must pass it to
// ReleaseFrame later. When the presenter is stopping it returns without releasing anything.
void Presenter::Present(Frame* frame, bool reuse, bool keep) {
    const Work work{*this};
    if (!work.ok) {
        return;
    }
    const u32 window_width = static_cast<u32>(window.width.load());
    const u32 window_height = static_cast<u32>(window.height.load());
    if (window_width != swapchain.GetWidth() || window_height != swapchain.GetHeight()) {
        swapchain.Recreate(window_width, window_height);
    } else if (swapchain.PresentModeChanged()) {
        swapchain.Recreate(window_width, window_height);
    }
    // An outdated swapchain makes the acquire fail, so it is rebuilt and tried once more. After a
    // second failure the frame is skipped but still released as usual; otherwise the pool would
    // lose one frame for each skip.
    if (!swapchain.AcquireNextImage()) {
        swapchain.Recreate(window_width, window_height);
        if (!swapchain.AcquireNextImage()) {
            LOG_WARNING(Render_Vulkan, "Skipping frame!");
            if (!reuse) {
                last_frame = frame;
                if (!keep) {
                    ReleaseFrame(frame);
                }
            }
            return;
        }
    }
    const vk::Device device = instance.GetDevice();
    // Reset only now that an image has been acquired and the submission below is certain to
    // follow. Had the skip path above reset it, the next WaitPresentDone on this frame would wait
    // forever.
    const vk::Result reset = device.resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));
    const vk::Image image = swapchain.GetImage();
    const vk::ImageView view = swapchain.GetImageView();
    const vk::Extent2D extent = swapchain.GetExtent();
    {
        const Scheduler::CommandBufferBorrow borrow = present_scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const u32 with_overlays = VideoCore::ConsumeWithOverlaysScreenshotRequests();
        const bool markers = PresentSettings::HostMarkers();
        if (markers) {
            cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Present"});
        }
        // Feeds the current output size back, so the next frame taken from the pool is rebuilt to
        // match a resized window.
        SetExpectedGameSize(static_cast<int>(extent.width), static_cast<int>(extent.height));
        ToviSettings& settings = ToviSettings::Get();
        settings.frame_width.store(static_cast<int>(frame->width));
        settings.frame_height.store(static_cast<int>(frame->height));
        settings.swapchain_width.store(static_cast<int>(extent.width));
        settings.swapchain_height.store(static_cast<int>(extent.height));

        // The swapchain image's old contents are discarded, as it is cleared next. The frame moves
        // out of GENERAL with its contents kept.
        Barrier(
            cmdbuf, vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer,
            {ImageBarrier(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                          {}, vk::AccessFlagBits::eTransferWrite),
             ImageBarrier(
                 frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                 vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead)});
        ClearToBlack(cmdbuf, image);
        // The clear and the blit write the same image in the same stage, and command order alone
        // does not order those writes. Without this barrier the clear could land on top of the
        // picture.
        const vk::MemoryBarrier clear_done{vk::AccessFlagBits::eTransferWrite,
                                           vk::AccessFlagBits::eTransferWrite};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::DependencyFlagBits::eByRegion, clear_done, {}, {});
        const vk::ImageBlit region =
            MakeImageBlitFit(static_cast<s32>(frame->width), static_cast<s32>(frame->height),
                             static_cast<s32>(extent.width), static_cast<s32>(extent.height));
        cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, image,
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
        // The swapchain image becomes a render target for the overlay. The frame goes back to
        // GENERAL, where a repeated presentation expects it.
        Barrier(cmdbuf, vk::PipelineStageFlagBits::eTransfer,
                vk::PipelineStageFlagBits::eAllCommands,
                {ImageBarrier(image, vk::ImageLayout::eTransferDstOptimal,
                              vk::ImageLayout::eColorAttachmentOptimal,
                              vk::AccessFlagBits::eTransferWrite,
                              vk::AccessFlagBits::eColorAttachmentRead |
                                  vk::AccessFlagBits::eColorAttachmentWrite),
                 ImageBarrier(frame->image, vk::ImageLayout::eTransferSrcOptimal,
                              vk::ImageLayout::eGeneral, vk::AccessFlagBits::eTransferRead,
                              vk::AccessFlagBits::eColorAttachmentWrite)});
        // Drawn onto the swapchain image rather than the frame, so a repeated frame does not carry
        // an old overlay with it.
        ToviOverlay::Render(static_cast<VkCommandBuffer>(cmdbuf), static_cast<VkImageView>(view),
                            extent.width, extent.height);

        std::vector<ScreenshotReadback> captures;
        // These two track the state of the swapchain image, so that the closing barrier starts
        // from the right layout whether or not a screenshot was taken.
        vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
        vk::AccessFlags access = vk::AccessFlagBits::eColorAttachmentWrite;
        if (with_overlays > 0) {
            const bool hdr = swapchain.GetHDR();
            const vk::Format format =
                hdr ? vk::Format::eA2B10G10R10UnormPack32 : swapchain.GetSurfaceFormat().format;
            Barrier(cmdbuf, vk::PipelineStageFlagBits::eColorAttachmentOutput,
                    vk::PipelineStageFlagBits::eTransfer,
                    {ImageBarrier(image, vk::ImageLayout::eColorAttachmentOptimal,
                                  vk::ImageLayout::eTransferSrcOptimal,
                                  vk::AccessFlagBits::eColorAttachmentWrite,
                                  vk::AccessFlagBits::eTransferRead)});
            layout = vk::ImageLayout::eTransferSrcOptimal;
            access = vk::AccessFlagBits::eTransferRead;
            CaptureScreenshot(instance, present_scheduler, cmdbuf, image, extent.width,
                              extent.height, format, hdr, "hud", with_overlays, captures);
        }
        // The presentation engine requires PRESENT_SRC_KHR. No destination access is named,
        // because the semaphore signalled by the submission takes over from here.
        Barrier(cmdbuf, vk::PipelineStageFlagBits::eAllCommands,
                vk::PipelineStageFlagBits::eAllCommands,
                {ImageBarrier(image, layout, vk::ImageLayout::ePresentSrcKHR, access, {})});
        if (markers) {
            cmdbuf.endDebugUtilsLabelEXT();
        }
        if (!captures.empty()) {
            DeferScreenshotSave(present_scheduler, std::move(captures));
        }
    }
    SubmitInfo info{};
    // Waits for both the swapchain image and the frame's content. The value 1 accompanies binary
    // semaphores, which have no counter; the frame's semaphore is a timeline and needs its real
    // tick.
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
    info.AddWait(frame->wait_semaphore, frame->wait_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    // Signals when this submission finishes, which is what allows GetRenderFrame to reuse the
    // frame.
    info.fence = frame->present_done;
    present_scheduler.Flush(info);
    {
        // Presenting uses a queue, and Vulkan requires queue access to be serialised, so it shares
        // the mutex of the schedulers' submissions. When SwapchainSafeWait() is set, the lock is
        // released before the swapchain is rebuilt.
        std::unique_lock lock{Scheduler::submit_mutex};
        if (!swapchain.Present()) {
            if (SwapchainSafeWait()) {
                lock.unlock();
            }
            swapchain.Recreate(static_cast<u32>(window.width.load()),
                               static_cast<u32>(window.height.load()));
        }
    }
    if (!reuse) {
        last_frame = frame;
        if (!keep) {
            // Released while the GPU may still be reading it; the fence, not the free list,
            // protects the contents.
            ReleaseFrame(frame);
        }
        Common::FaultMonitor::presented_frames.fetch_add(1, std::memory_order_relaxed);
        const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        // Stores the new time and fetches the previous one in a single step. The first
        // presentation finds 0 and merely starts the clock.
        const u64 prev = Common::FaultMonitor::frame_last_ns.exchange(now);
        if (prev != 0 && now > prev) {
            const u64 d = now - prev;
            u64 max = Common::FaultMonitor::frame_max_ns.load();
            // Raises the maximum without a lock. A failed exchange reloads `max`, so the loop ends
            // as soon as another thread has stored a larger value.
            while (d > max && !Common::FaultMonitor::frame_max_ns.compare_exchange_weak(max, d)) {
            }
            // The thresholds nest and the counters accumulate: an interval of 20 ms counts as over
            // 10 ms and over 17 ms but not over 33 ms. frame_slow_ns receives the whole interval,
            // not just the excess.
            if (d > 10'000'000) {
                Common::FaultMonitor::frame_over_10ms.fetch_add(1);
                Common::FaultMonitor::frame_slow_ns.fetch_add(d);
                if (d > 16'700'000) {
                    Common::FaultMonitor::frame_over_17ms.fetch_add(1);
                    if (d > 33'300'000) {
                        Common::FaultMonitor::frame_over_33ms.fetch_add(1);
                    }
                }
            }
        }
    }
}

// Presents one black image with the overlay's progress bar, straight to the swapchain without a
// pooled frame. The texts are ignored. It finishes its GPU work before returning, so nothing of it
// is pending when the constructor moves on.
void Presenter::DrawBootScreen(std::string_view, std::string_view, float fraction, bool) {
    const u32 window_width = static_cast<u32>(window.width.load());
    const u32 window_height = static_cast<u32>(window.height.load());
    if (window_width != swapchain.GetWidth() || window_height != swapchain.GetHeight()) {
        swapchain.Recreate(window_width, window_height);
    }
    if (!swapchain.AcquireNextImage()) {
        swapchain.Recreate(window_width, window_height);
        if (!swapchain.AcquireNextImage()) {
            return;
        }
    }
    // The constructor reaches its own Init only after the boot phase, so the overlay has to be set
    // up from here.
    ToviOverlay::Init(instance, static_cast<u32>(swapchain.GetSurfaceFormat().format),
                      swapchain.GetImageCount());
    // Clamped and expressed in thousandths: 0.5 becomes 500 of 1000, and 1.7 becomes 1000.
    const float p = std::min(std::max(fraction, 0.0f), 1.0f);
    ToviOverlay::SetLoading(true, static_cast<u32>(p * 1000.0f), 1000);
    const vk::Image image = swapchain.GetImage();
    const vk::Extent2D extent = swapchain.GetExtent();
    {
        const Scheduler::CommandBufferBorrow borrow = present_scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        Barrier(
            cmdbuf, vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer,
            {ImageBarrier(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                          {}, vk::AccessFlagBits::eTransferWrite)});
        ClearToBlack(cmdbuf, image);
        Barrier(cmdbuf, vk::PipelineStageFlagBits::eTransfer,
                vk::PipelineStageFlagBits::eColorAttachmentOutput,
                {ImageBarrier(image, vk::ImageLayout::eTransferDstOptimal,
                              vk::ImageLayout::eColorAttachmentOptimal,
                              vk::AccessFlagBits::eTransferWrite,
                              vk::AccessFlagBits::eColorAttachmentRead |
                                  vk::AccessFlagBits::eColorAttachmentWrite)});
        ToviOverlay::Render(static_cast<VkCommandBuffer>(cmdbuf),
                            static_cast<VkImageView>(swapchain.GetImageView()), extent.width,
                            extent.height);
        Barrier(cmdbuf, vk::PipelineStageFlagBits::eColorAttachmentOutput,
                vk::PipelineStageFlagBits::eBottomOfPipe,
                {ImageBarrier(image, vk::ImageLayout::eColorAttachmentOptimal,
                              vk::ImageLayout::ePresentSrcKHR,
                              vk::AccessFlagBits::eColorAttachmentWrite, {})});
        SubmitInfo info{};
        info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
        info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
        present_scheduler.Flush(info);
        bool presented = false;
        {
            // The mutex covers the present call alone; a rebuild of the swapchain happens after it
            // is released.
            std::scoped_lock lock{Scheduler::submit_mutex};
            presented = swapchain.Present();
        }
        if (!presented) {
            swapchain.Recreate(window_width, window_height);
        }
        // Takes the place of a fence, as this submission has none.
        present_scheduler.Finish();
    }
}

// The hook called with boot progress. It does nothing outside the constructor's boot phase or with
// the boot screen switched off.
void PresentBootScreen(std::string_view title, std::string_view subtitle, float fraction, bool) {
    if (boot_presenter == nullptr || !BootScreenOn()) {
        return;
    }
    // Kept from the first call on, so HoldBootScreen measures from the first appearance rather
    // than from the latest update.
    if (boot_first_shown == std::chrono::steady_clock::time_point{}) {
        boot_first_shown = std::chrono::steady_clock::now();
    }
    boot_presenter->DrawBootScreen(title, subtitle, fraction, false);
}

// Keeps the boot screen up until `minimum` has passed since it first appeared. If it appeared 1200
// ms ago and the minimum is 3000 ms, this blocks for about 1800 ms; if the time is already over,
// it does not wait. Without an earlier boot screen it returns at once.
void HoldBootScreen(std::string_view title, std::string_view subtitle, bool,
                    std::chrono::milliseconds minimum) {
    if (boot_presenter == nullptr || !BootScreenOn() ||
        boot_first_shown == std::chrono::steady_clock::time_point{}) {
        return;
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto hold_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - boot_first_shown < minimum) {
        // The window thread keeps the window's events flowing meanwhile.
        boot_presenter->DrawBootScreen(title, subtitle, 1.0f, false);
        // Redraws about twenty times a second at most, which also lets each pass pick up a changed
        // window size.
        SleepMs(50);
    }
    const auto now = std::chrono::steady_clock::now();
    LOG_INFO(Render_Vulkan, "Boot screen: shown {} ms, held {} ms for the version line",
             duration_cast<milliseconds>(now - boot_first_shown).count(),
             duration_cast<milliseconds>(now - hold_start).count());
}

} // namespace Vulkan
