// Drives Vulkan::Presenter on lavapipe (window instance; the validation
// layer follows TOVI_VK_VALIDATION) and reports on standard output; run
// under Xvfb by the presenter tests.
//   vk_presenter_probe frames            pool size, first frame size, a taker
//                                        blocked until a frame is released
//   vk_presenter_probe pp <gamma> <hdr>  a ramp through the post-processing
//                                        pass against the formula
//   vk_presenter_probe blank             a blank frame asked for off the
//                                        command-processor thread
//   vk_presenter_probe resize <w> <h>    the window resized with xdotool
//   vk_presenter_probe shots <folder>    game-only and with-overlays shots
//   vk_presenter_probe boot <fraction>   a boot-screen frame while building
//   vk_presenter_probe buffer <which>    a video-out buffer a game could
//                                        register: at address 0, of a format
//                                        without an image, or plain
//   vk_presenter_probe fsrflip <w> <h> <bgra>
//                                        a one-colour display buffer flipped
//                                        twice (FSR 1 follows TOVI_FSR1)
//   vk_presenter_probe composite <gw> <gh> <ww> <wh>
//                                        the output composite of a game-size
//                                        HUD over a written scene, against a
//                                        CPU reference; retired images
//   vk_presenter_probe compose <mode> <compute> <transfer> <compare>
//                                        the enhancement pass's compose step
//                                        against a CPU reference
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>
#include <stb_image.h>

#include "core/libraries/videoout/driver.h"
#include "shim/overlay.h"
#include "shim/startup.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss_upscale.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/texture_cache/guest_runtime.h"
#include "tests/video_core/renderer_vulkan/vk_host_buffer.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"
#include "tests/support/event_bound.h"

// The presenter's record of the last composition (byte 0: FSR 1 ran).
extern "C" u8 DebugStateInstance[20];

namespace vk_presenter_probe {

namespace {

using vk_probe::HostBuffer;
using Vulkan::Frame;
using Vulkan::Presenter;

// Copies a frame's image (GENERAL) into host memory, tightly packed.
std::vector<u8> ReadFrame(Presenter& presenter, const Frame& frame) {
    // The frame must be in GENERAL and hold four bytes per pixel. The bytes come back in the
    // image's own channel order, so a caller that cares about red and blue has to look at the
    // format. The call blocks until the copy is done.
    const Vulkan::Instance& instance = presenter.GetInstance();
    // Widened to 64 bits before multiplying, so a large frame cannot overflow a 32-bit product.
    const u64 size = u64{frame.width} * frame.height * 4;
    HostBuffer buffer{instance, size};
    Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
    {
        // The block ends the borrow before Flush is called on the same scheduler below.
        const auto borrow = scheduler.BorrowCommandBuffer();
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{frame.width, frame.height, 1};
        // Waits for all earlier commands and makes their writes visible, then changes the layout.
        // It is used once on the way into the copy and once on the way back, so the caller finds
        // the frame in GENERAL again and can still present it.
        const auto layout = [&](vk::ImageLayout from, vk::ImageLayout to) {
            borrow.Get().pipelineBarrier(
                vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands,
                {}, {}, {},
                vk::ImageMemoryBarrier{vk::AccessFlagBits::eMemoryWrite,
                                       vk::AccessFlagBits::eMemoryRead,
                                       from,
                                       to,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       frame.image,
                                       {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        };
        layout(vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        borrow.Get().copyImageToBuffer(frame.image, vk::ImageLayout::eTransferSrcOptimal,
                                       buffer.Get(), region);
        layout(vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
    }
    Vulkan::SubmitInfo info{};
    // The frame may have been drawn by a submission of another scheduler. Waiting for its
    // semaphore at its tick keeps the copy from reading a half-drawn image.
    info.AddWait(frame.wait_semaphore, frame.wait_tick);
    scheduler.Flush(info);
    // The mapped bytes are valid only once the GPU has finished. They are copied into the vector
    // before the host buffer is destroyed on return.
    scheduler.Finish();
    return std::vector<u8>(buffer.Data(), buffer.Data() + size);
}

// Takes the whole pool so that the next GetRenderFrame has nothing to hand out, then lets a second
// thread give one frame back. The pool needs at least two frames, since taken[1] is the one
// released.
int Frames(Presenter& presenter) {
    printf("frames=%u images=%u\n", presenter.FrameCount(),
           presenter.GetSwapchain().GetImageCount());
    std::vector<Frame*> taken;
    for (u32 i = 0; i < presenter.FrameCount(); ++i) {
        taken.push_back(presenter.GetRenderFrame());
    }
    printf("first=%ux%u\n", taken[0]->width, taken[0]->height);
    std::atomic<bool> released{false};
    std::thread releaser{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before ReleaseFrame, so a taker woken by that release is sure to see true. A taker
        // that did not block returns within the 300 ms and reads false, which prints
        // blocked_until_release=0.
        released = true;
        presenter.ReleaseFrame(taken[1]);
    }};
    Frame* again = presenter.GetRenderFrame();
    printf("blocked_until_release=%d same=%d\n", released.load() ? 1 : 0,
           again == taken[1] ? 1 : 0);
    releaser.join();
    // The frame taken again is expected to be taken[1], so this loop covers it as well and hands
    // each frame of the pool back once.
    for (Frame* frame : taken) {
        presenter.ReleaseFrame(frame);
    }
    return 0;
}

// A 256 by 4 ramp of UNORM values i/255 in a sampled image.
struct Ramp {
    // Creates the image with raw handles, fills it through a staging buffer and returns only when
    // the upload has finished, leaving it ready for sampling in a fragment shader.
    Ramp(Presenter& presenter) : device{presenter.GetInstance().GetDevice()} {
        const vk::ImageCreateInfo info{{},
                                       vk::ImageType::e2D,
                                       vk::Format::eR8G8B8A8Unorm,
                                       vk::Extent3D{256, 4, 1},
                                       1,
                                       1,
                                       vk::SampleCountFlagBits::e1,
                                       vk::ImageTiling::eOptimal,
                                       vk::ImageUsageFlagBits::eSampled |
                                           vk::ImageUsageFlagBits::eTransferDst};
        image = device.createImage(info).value;
        const vk::MemoryRequirements needs = device.getImageMemoryRequirements(image);
        // Picks the lowest memory type the image accepts. Any accepted type will do, because the
        // texels arrive by a copy and the memory is never mapped. The loop ends because Vulkan
        // sets at least one bit in memoryTypeBits.
        u32 type = 0;
        while (!((needs.memoryTypeBits >> type) & 1)) {
            ++type;
        }
        memory = device.allocateMemory({needs.size, type}).value;
        static_cast<void>(device.bindImageMemory(image, memory, 0));
        view = device
                   .createImageView({{},
                                     image,
                                     vk::ImageViewType::e2D,
                                     vk::Format::eR8G8B8A8Unorm,
                                     {},
                                     {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
        HostBuffer staging{presenter.GetInstance(), 256 * 4 * 4};
        for (u32 y = 0; y < 4; ++y) {
            for (u32 x = 0; x < 256; ++x) {
                u8* px = staging.Data() + (y * 256 + x) * 4;
                // Each channel runs through all 256 values in a different order, so a swapped
                // channel shows up as an error. Column 10 holds 10, 245, 70 and 80. PostProcessing
                // computes the same four formulas again as its input, so the two places must
                // change together.
                px[0] = u8(x);
                px[1] = u8(255 - x);
                px[2] = u8((x * 7) & 255);
                px[3] = u8(x ^ 0x5A);
            }
        }
        Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
        {
            const auto borrow = scheduler.BorrowCommandBuffer();
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            // The old contents are of no interest, so the image comes from eUndefined and there is
            // nothing earlier to wait for.
            borrow.Get().pipelineBarrier(
                vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {},
                {},
                vk::ImageMemoryBarrier{{},
                                       vk::AccessFlagBits::eTransferWrite,
                                       vk::ImageLayout::eUndefined,
                                       vk::ImageLayout::eTransferDstOptimal,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       image,
                                       range});
            vk::BufferImageCopy region{};
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            region.imageExtent = vk::Extent3D{256, 4, 1};
            borrow.Get().copyBufferToImage(staging.Get(), image,
                                           vk::ImageLayout::eTransferDstOptimal, region);
            // Makes the copied texels visible to fragment shader reads and moves the image to the
            // layout in which the pass samples it.
            borrow.Get().pipelineBarrier(
                vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader,
                {}, {}, {},
                vk::ImageMemoryBarrier{
                    vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                    vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eShaderReadOnlyOptimal,
                    VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range});
        }
        scheduler.Flush();
        // The staging buffer dies with this constructor, so the copy has to be complete before it
        // returns.
        scheduler.Finish();
    }
    // The GPU must be done with the image by now; in PostProcessing the Finish inside ReadFrame
    // sees to that. The view goes before its image, and the image before the memory bound to it.
    ~Ramp() {
        device.destroyImageView(view);
        device.destroyImage(image);
        device.freeMemory(memory);
    }
    // Plain handles without ownership of their own: a copied Ramp would destroy them twice.
    vk::Device device;
    vk::Image image;
    vk::DeviceMemory memory;
    vk::ImageView view;
};

double Encode(double x, double gamma) {
    return x < 0.0031308 ? 12.92 * x / gamma
                         : 1.055 * std::pow(x, 1.0 / (2.4 + 1.0 - gamma)) - 0.055;
}

// Renders the ramp into a frame taken from the pool, reads it back and prints the largest error in
// 8-bit levels. The verdict is left to the test that reads the line; the status is 0 whatever the
// error is.
int PostProcessing(Presenter& presenter, float gamma, bool hdr) {
    Ramp ramp{presenter};
    presenter.SetGamma(gamma);
    Frame* frame = presenter.GetRenderFrame();
    // The frame gets the ramp's own size, so output pixel (x, y) can be compared directly with
    // texel (x, y).
    presenter.RecreateFrame(frame, 256, 4);
    // The pass through a throwaway pass object of the frame's format.
    Vulkan::HostPasses::PostProcessingPass pass;
    // The pass is built for the swapchain's surface format, and the same value later decides how
    // the bytes are read back.
    const vk::Format format = presenter.GetSwapchain().GetSurfaceFormat().format;
    pass.Create(presenter.GetInstance().GetDevice(), format);
    Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::ImageMemoryBarrier to_attachment{{},
                                                   vk::AccessFlagBits::eColorAttachmentWrite,
                                                   vk::ImageLayout::eUndefined,
                                                   vk::ImageLayout::eColorAttachmentOptimal,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   frame->image,
                                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        borrow.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                     vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                                     to_attachment);
        pass.Render(borrow.Get(), ramp.view, {256, 4}, *frame, {gamma, hdr ? 1u : 0u});
        // Names the submission that will draw this frame. The tick is taken while the commands are
        // still being recorded, before Flush, and ReadFrame then waits for exactly that tick.
        frame->wait_semaphore = scheduler.GetMasterSemaphore()->GetHandle();
        frame->wait_tick = scheduler.CurrentTick();
    }
    scheduler.Flush();
    const std::vector<u8> out = ReadFrame(presenter, *frame);
    const bool bgra = format == vk::Format::eB8G8R8A8Unorm;
    int worst = 0;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 256; ++x) {
            const u8 in[4] = {u8(x), u8(255 - x), u8((x * 7) & 255), u8(x ^ 0x5A)};
            const u8* px = out.data() + (y * 256 + x) * 4;
            // Puts the pixel into red, green, blue, alpha order whichever of the two orders the
            // frame uses.
            const u8 got[4] = {bgra ? px[2] : px[0], px[1], bgra ? px[0] : px[2], px[3]};
            for (int c = 0; c < 4; ++c) {
                // With hdr set the input is expected to come through unchanged. Alpha is expected
                // unchanged in both cases.
                double want = in[c];
                if (!hdr && c < 3) {
                    want = std::clamp(Encode(in[c] / 255.0, gamma), 0.0, 1.0) * 255.0;
                }
                // Half a level of difference is forgiven as rounding, and anything beyond it
                // counts up to the next whole level. For an expected 187.4 a result of 187 scores
                // 0, while 186 is 1.4 away and scores 1.
                worst = std::max(worst, static_cast<int>(std::ceil(std::abs(want - got[c]) - 0.5)));
            }
        }
    }
    printf("pp gamma=%.1f hdr=%d worst=%d\n", gamma, hdr ? 1 : 0, worst);
    presenter.ReleaseFrame(frame);
    return 0;
}

// Asks for the frame on a separate thread, which is not the one that built the presenter, and
// joins it before looking at the pointer.
int Blank(Presenter& presenter) {
    Frame* frame = nullptr;
    std::thread other{[&] { frame = presenter.PrepareBlankFrame(false); }};
    other.join();
    // The semaphore stored in a frame tells which scheduler drew it, so comparing handles shows
    // whether the blank went through the present scheduler.
    const bool on_present =
        frame->wait_semaphore == presenter.PresentScheduler().GetMasterSemaphore()->GetHandle();
    const std::vector<u8> out = ReadFrame(presenter, *frame);
    bool transparent_black = true;
    for (u8 byte : out) {
        // Alpha has to be zero too: opaque black would fail this.
        transparent_black &= byte == 0;
    }
    printf("blank_on_present_scheduler=%d transparent_black=%d size=%ux%u\n", on_present ? 1 : 0,
           transparent_black ? 1 : 0, frame->width, frame->height);
    presenter.Present(frame, false, false);
    return 0;
}

// Presents one frame first so that the extent recorded as `before` belongs to a swapchain that has
// already been used, then resizes the real X11 window from outside the process.
int Resize(Presenter& presenter, Frontend::WindowSDL& window, int w, int h) {
    Frame* frame = presenter.PrepareBlankFrame(false);
    presenter.Present(frame, false, false);
    const vk::Extent2D before = presenter.GetSwapchain().GetExtent();
    const std::string command = "xdotool windowsize " + std::to_string(window.SurfaceHandle()) +
                                " " + std::to_string(w) + " " + std::to_string(h);
    // Runs the tool and waits for it to end. Its exit status is printed, so a missing xdotool can
    // be told apart from a presenter that ignored the resize.
    const int status = std::system(command.c_str());
    vk::Extent2D after = before;
    // The resize reaches the swapchain at some later time, so the loop presents a frame every 20
    // ms and looks again. It ends as soon as both sides match, or after the number of 20 ms steps
    // that fit into the event bound, in which case the old extent is printed.
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(20) &&
                     (after.width != u32(w) || after.height != u32(h));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        presenter.Present(presenter.PrepareBlankFrame(false), false, false);
        after = presenter.GetSwapchain().GetExtent();
    }
    // A frame taken now follows the window at the game's aspect.
    Frame* next = presenter.GetRenderFrame();
    printf("xdotool=%d before=%ux%u after=%ux%u next_frame=%ux%u\n", status, before.width,
           before.height, after.width, after.height, next->width, next->height);
    presenter.ReleaseFrame(next);
    return 0;
}

// A 64 by 36 display buffer (A8R8G8B8 sRGB, linear) in guest memory.
u8 Pattern(u32 x, u32 y, u32 c) {
    // Channel c counts in red, green, blue, alpha order. Values wrap at 256: the far corner (63,
    // 35) has 98 * 3 = 294 in blue, stored as 38. Shots uses this both to fill the buffer and to
    // check the files.
    const u8 values[4] = {u8(x * 4), u8(y * 7), u8((x + y) * 3), 255};
    return values[c];
}

// Queues four screenshot requests, flips one frame and then checks the files that appear in the
// folder. The folder must be the one screenshots are saved to and must start empty, because each
// entry found there is counted.
int Shots(Presenter& presenter, const std::string& folder) {
    test::BackedArena arena{1u << 20};
    constexpr u32 kW = 64, kH = 36;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            u8* px = arena.At((y * kW + x) * 4);
            px[0] = Pattern(x, y, 2); // B
            px[1] = Pattern(x, y, 1); // G
            px[2] = Pattern(x, y, 0); // R
            px[3] = 255;
        }
    }
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = 1;
    group.attrib.width = kW;
    group.attrib.height = kH;
    group.attrib.pitch_in_pixel = kW;
    // All four requests are queued before the single PrepareFrame, so one flip has to answer three
    // game-only requests and the one with overlays.
    for (int i = 0; i < 3; ++i) {
        VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
    }
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::WithOverlays);
    Frame* frame = presenter.PrepareFrame(group, arena.Address(0));
    presenter.Present(frame, false, false);
    // Both schedulers are drained, because the saves wait for ticks on them and no later frame
    // would push those ticks forward.
    presenter.DrawScheduler().Finish();
    presenter.PresentScheduler().Finish();
    // The saves run on the priority threads once their ticks are done.
    std::vector<std::filesystem::path> files;
    for (long i = 0;
         i < testing_support::kEventBound / std::chrono::milliseconds(20) && files.size() < 4;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The folder is listed afresh on each try, so the old list is dropped first; otherwise the
        // same file would be counted again and end the wait early.
        files.clear();
        for (const auto& entry : std::filesystem::directory_iterator{folder}) {
            files.push_back(entry.path());
        }
    }
    // A directory iterator gives no fixed order. Sorting by path makes the order of the printed
    // lines and numbers repeatable.
    std::sort(files.begin(), files.end());
    u32 game = 0, hud = 0, game_exact = 0;
    std::vector<unsigned long long> numbers;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        // Takes the six digits in front of a four-character extension. For a name ending in
        // _000012.png the last ten characters are 000012.png, and the first six of them give 12.
        numbers.push_back(std::stoull(name.substr(name.size() - 10, 6)));
        int w = 0, h = 0, n = 0;
        // Asks for four channels whatever the file holds, so the index arithmetic below can rely
        // on four bytes per pixel.
        stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &n, 4);
        if (pixels == nullptr) {
            continue;
        }
        if (name.find("_game_") != std::string::npos) {
            ++game;
            // The size is checked first, and the loops run only while exact holds. That keeps a
            // picture of another size from being read past its end.
            bool exact = w == int(kW) && h == int(kH);
            for (u32 y = 0; exact && y < kH; ++y) {
                for (u32 x = 0; exact && x < kW; ++x) {
                    for (u32 c = 0; c < 4; ++c) {
                        exact &= pixels[(y * kW + x) * 4 + c] == Pattern(x, y, c);
                    }
                }
            }
            game_exact += exact ? 1 : 0;
        } else if (name.find("_hud_") != std::string::npos) {
            ++hud;
            // The shot with overlays is taken at the window's size, not the game buffer's, so it
            // is compared with the swapchain.
            const vk::Extent2D extent = presenter.GetSwapchain().GetExtent();
            printf("hud_size_matches=%d\n", w == int(extent.width) && h == int(extent.height));
            // The pixel at the image's centre is the pattern's centre.
            const vk::ImageBlit fit =
                Vulkan::MakeImageBlitFit(int(frame->width), int(frame->height), w, h);
            // Finds the middle of the rectangle the game picture was fitted into, then maps it
            // back to a pattern texel. If the picture spans 640x360, its middle (320, 180) goes
            // back to 320 * 64 / 640 = 32 and 180 * 36 / 360 = 18.
            const int cx = (fit.dstOffsets[0].x + fit.dstOffsets[1].x) / 2;
            const int cy = (fit.dstOffsets[0].y + fit.dstOffsets[1].y) / 2;
            const u32 px =
                u32(cx - fit.dstOffsets[0].x) * kW / u32(fit.dstOffsets[1].x - fit.dstOffsets[0].x);
            const u32 py =
                u32(cy - fit.dstOffsets[0].y) * kH / u32(fit.dstOffsets[1].y - fit.dstOffsets[0].y);
            int worst = 0;
            for (u32 c = 0; c < 3; ++c) {
                // The picture was scaled on its way to the window, so the colour is only required
                // to be close: up to 12 levels off in the worst of the three channels.
                worst = std::max(
                    worst, std::abs(int(pixels[(cy * w + cx) * 4 + c]) - int(Pattern(px, py, c))));
            }
            // When the fit leaves a gap at the top, the first pixel lies in the bar and must be
            // opaque black. Without such a gap there is nothing to look at and the figure is 1.
            printf("hud_centre_close=%d bar_black=%d\n", worst <= 12,
                   fit.dstOffsets[0].y > 0 ? pixels[0] == 0 && pixels[3] == 255 : 1);
        }
        stbi_image_free(pixels);
    }
    bool consecutive = numbers.size() == 4;
    for (size_t i = 1; i < numbers.size(); ++i) {
        consecutive &= numbers[i] != numbers[0];
    }
    printf("files=%zu game=%u hud=%u game_exact=%u numbered=%d\n", files.size(), game, hud,
           game_exact, consecutive ? 1 : 0);
    return 0;
}

// One flip of a 64 by 36 buffer: `which` names what is wrong with it. The
// frame is read back: black when the buffer has no image.
int Buffer(Presenter& presenter, const std::string& which) {
    test::BackedArena arena{1u << 20};
    // White in all channels, so a buffer that is really shown cannot read back as black.
    std::memset(arena.At(0), 0xFF, 64 * 36 * 4);
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = 1;
    group.attrib.width = 64;
    group.attrib.height = 36;
    group.attrib.pitch_in_pixel = 64;
    u64 address = arena.Address(0);
    // Each name spoils one thing and leaves the rest valid. With "plain" nothing is changed, which
    // gives the run to compare against. Another name returns 2, the same status the probe gives
    // for an unknown mode.
    if (which == "address-0") {
        address = 0;
    } else if (which == "format") {
        group.attrib.pixel_format = static_cast<Libraries::VideoOut::PixelFormat>(0x12345678);
    } else if (which != "plain") {
        return 2;
    }
    Frame* frame = presenter.PrepareFrame(group, address);
    presenter.DrawScheduler().Finish();
    const std::vector<u8> out = ReadFrame(presenter, *frame);
    bool black = true;
    for (u8 byte : out) {
        // Black here means that each byte is zero, alpha included.
        black &= byte == 0;
    }
    printf("buffer %s black=%d\n", which.c_str(), black ? 1 : 0);
    presenter.Present(frame, false, false);
    return 0;
}

// One flip of a `w` by `h` display buffer of one colour (A8R8G8B8 sRGB,
// `bgra` as hex B, G, R, A bytes) through PrepareFrame, twice (the second
// reuses or rebuilds the FSR 1 pass's images): whether FSR 1 upscaled the
// frame, the frame's size, whether the frame is one colour, and that colour.
int FsrFlip(Presenter& presenter, u32 w, u32 h, u32 bgra) {
    const u64 bytes = u64{w} * h * 4;
    // Rounds the arena up to a multiple of 64 KiB. A 1920x1080 buffer needs 8294400 bytes and gets
    // 127 * 65536 = 8323072; a size that is already a multiple stays as it is.
    test::BackedArena arena{(bytes + 0xFFFF) & ~u64{0xFFFF}};
    for (u64 i = 0; i < u64{w} * h; ++i) {
        // Copies the value as it lies in memory, low byte first on a little-endian host.
        // 0xFF804020 therefore stores 20, 40, 80, FF: blue 0x20, green 0x40, red 0x80 and alpha
        // 0xFF.
        std::memcpy(arena.At(i * 4), &bgra, 4);
    }
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = 1;
    group.attrib.width = w;
    group.attrib.height = h;
    group.attrib.pitch_in_pixel = w;
    for (int round = 0; round < 2; ++round) {
        Frame* frame = presenter.PrepareFrame(group, arena.Address(0));
        presenter.DrawScheduler().Finish();
        const std::vector<u8> out = ReadFrame(presenter, *frame);
        bool uniform = true;
        for (size_t i = 4; i < out.size(); ++i) {
            // Compares each byte with the same channel of the first pixel, so one differing pixel
            // anywhere clears the flag.
            uniform &= out[i] == out[i % 4];
        }
        // The record is read in the same round as its flip, before the next PrepareFrame can
        // replace it. The four px values are in the frame's own byte order.
        printf("round %d fsr=%u frame=%ux%u uniform=%d px=%u,%u,%u,%u\n", round,
               DebugStateInstance[0], frame->width, frame->height, uniform ? 1 : 0, out[0], out[1],
               out[2], out[3]);
        presenter.Present(frame, false, false);
    }
    return 0;
}

// Widens a half float by rebuilding the bits. A zero exponent means zero or a subnormal, worth
// mantissa * 2^-24. For the rest the exponent moves from bias 15 to bias 127, hence the 112:
// 0x3C00 has exponent 15, which becomes 127 and gives 1.0, and 0x3800 gives 0.5.
float HalfToFloat(u16 h) {
    const u32 sign = u32(h >> 15) << 31;
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    if (exponent == 0) {
        const float value = std::ldexp(float(mantissa), -24);
        return sign ? -value : value;
    }
    const u32 bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    float value;
    // Copied byte by byte because reading an integer through a float pointer would break the
    // aliasing rules.
    std::memcpy(&value, &bits, 4);
    return value;
}

// The standard sRGB curve: linear 0.5 becomes about 0.735. Input outside 0 to 1 is clamped first,
// so the results compared with it are limited to the range an 8-bit picture can show.
double EncodeSrgb(double c) {
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// The HUD layer's and the scene's test pictures: premultiplied HUD texels
// (colour at most the coverage) and an opaque scene, 8-bit each.
u8 HudTexel(u32 x, u32 y, u32 c) {
    // Alpha is chosen first and the colours are scaled by it, so no colour exceeds its coverage.
    // Texel (2, 1) has alpha 2 * 37 + 11 = 85, and its colours 10, 9, 9 become 3, 3, 3 after the
    // integer division by 255.
    const u8 a = u8((x * 37 + y * 11) & 255);
    const u8 rgb[3] = {u8(x * 5 & 255), u8(y * 9 & 255), u8((x + y) * 3 & 255)};
    return c == 3 ? a : u8(rgb[c] * a / 255);
}
u8 SceneTexel(u32 x, u32 y, u32 c) {
    // Differs from the HUD's pattern in each colour, so mixing up the two layers is visible in the
    // result. The products wrap at 256.
    const u8 values[4] = {u8(x * 3 + 17), u8(y * 5 + 40), u8((x ^ y) & 255), 255};
    return values[c];
}

// The output composite on its own (no HUD layer switched on, the draw path
// stood in for): a `gw` x `gh` HUD layer over a scene the test writes into
// the scene target of a `ow` x `oh` window, against a CPU premultiplied-over
// with the red/blue swap and the sRGB decode (HUD sampled bilinearly when
// scaled); then the retired images of a size change live 16 frames.
int Composite(Presenter& presenter, u32 gw, u32 gh, u32 ow, u32 oh) {
    const Vulkan::Instance& instance = presenter.GetInstance();
    const vk::Device device = instance.GetDevice();
    // The game size is passed through globals, which are set before the upscaler that works with
    // them is built.
    Vulkan::Dlss::g_game_width = gw;
    Vulkan::Dlss::g_game_height = gh;
    Vulkan::Dlss::Upscaler upscaler{instance};
    upscaler.SetOutputSize(ow, oh);
    // The size is read back and used from here on, so the buffers and loops follow what the
    // upscaler settled on and not what was asked for.
    const vk::Extent2D out = upscaler.OutputSize();
    printf("output=%ux%u hud_layer=%d\n", out.width, out.height,
           Vulkan::Dlss::g_hud_layer.load() ? 1 : 0);

    VideoCore::UniqueImage hud{device, instance.GetAllocator()};
    hud.Create(vk::ImageCreateInfo{{},
                                   vk::ImageType::e2D,
                                   vk::Format::eR8G8B8A8Unorm,
                                   vk::Extent3D{gw, gh, 1},
                                   1,
                                   1,
                                   vk::SampleCountFlagBits::e1,
                                   vk::ImageTiling::eOptimal,
                                   vk::ImageUsageFlagBits::eSampled |
                                       vk::ImageUsageFlagBits::eTransferDst});
    const vk::UniqueImageView hud_view =
        device
            .createImageViewUnique({{},
                                    hud.Get(),
                                    vk::ImageViewType::e2D,
                                    vk::Format::eR8G8B8A8Unorm,
                                    {},
                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
            .value;
    // The two upload buffers and the result buffer are declared outside the recording block,
    // because the GPU uses them until Finish returns.
    HostBuffer hud_bytes{instance, u64{gw} * gh * 4};
    for (u32 y = 0; y < gh; ++y) {
        for (u32 x = 0; x < gw; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                hud_bytes.Data()[(u64{y} * gw + x) * 4 + c] = HudTexel(x, y, c);
            }
        }
    }
    HostBuffer scene_bytes{instance, u64{out.width} * out.height * 4};
    for (u32 y = 0; y < out.height; ++y) {
        for (u32 x = 0; x < out.width; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                scene_bytes.Data()[(u64{y} * out.width + x) * 4 + c] = SceneTexel(x, y, c);
            }
        }
    }
    // Eight bytes per pixel: the composite is read as four half floats.
    HostBuffer result{instance, u64{out.width} * out.height * 8};
    Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const auto barrier = [&](vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
            // Waits for all commands before it and blocks all after it, so the same lambda serves
            // the copies, the upscaler's own commands and the composite draw.
            const vk::ImageMemoryBarrier2 b{vk::PipelineStageFlagBits2::eAllCommands,
                                            vk::AccessFlagBits2::eMemoryWrite,
                                            vk::PipelineStageFlagBits2::eAllCommands,
                                            vk::AccessFlagBits2::eMemoryRead |
                                                vk::AccessFlagBits2::eMemoryWrite,
                                            from,
                                            to,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            image,
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, b});
        };
        const auto copy_in = [&](const HostBuffer& from, vk::Image image, u32 w, u32 h,
                                 vk::ImageLayout layout) {
            vk::BufferImageCopy region{};
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            region.imageExtent = vk::Extent3D{w, h, 1};
            cmdbuf.copyBufferToImage(from.Get(), image, layout, region);
        };
        barrier(hud.Get(), vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        copy_in(hud_bytes, hud.Get(), gw, gh, vk::ImageLayout::eTransferDstOptimal);
        barrier(hud.Get(), vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal);
        // The draw path's part: the upscaler writes the scene target.
        const Vulkan::Dlss::EvalImage target = upscaler.SceneTarget(cmdbuf);
        const vk::Image scene{reinterpret_cast<VkImage>(target.image)};
        // The scene target arrives in GENERAL and has to be back in GENERAL when SceneWritten is
        // called. The transfer layout in between is only for this copy.
        barrier(scene, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferDstOptimal);
        copy_in(scene_bytes, scene, target.width, target.height,
                vk::ImageLayout::eTransferDstOptimal);
        barrier(scene, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        upscaler.SceneWritten(cmdbuf);
        printf("target=%ux%u format=%u layout=%u usage=%u written=%d\n", target.width,
               target.height, target.format, target.layout, target.usage,
               upscaler.SceneIsWritten() ? 1 : 0);
        // Taken after SceneWritten, so the job is made from a scene that counts as written. The
        // job carries the images and the size that the rest of this block uses.
        const Vulkan::Dlss::CompositeJob job = upscaler.TakeJob(*hud_view);
        Vulkan::Dlss::RecordComposite(cmdbuf, job);
        // The composite comes out of RecordComposite ready for sampling. It is put back into that
        // layout after the copy, so the upscaler finds it as it left it.
        barrier(job.composite_image, vk::ImageLayout::eShaderReadOnlyOptimal,
                vk::ImageLayout::eTransferSrcOptimal);
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{job.width, job.height, 1};
        cmdbuf.copyImageToBuffer(job.composite_image, vk::ImageLayout::eTransferSrcOptimal,
                                 result.Get(), region);
        barrier(job.composite_image, vk::ImageLayout::eTransferSrcOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal);
    }
    scheduler.Flush();
    scheduler.Finish();
    // The reference: the HUD sampled at the pixel's centre (bilinear, clamp
    // to edge), premultiplied over the scene in encoded values, red and
    // blue swapped, decoded; compared after encoding, in 8-bit levels.
    const auto hud_at = [&](double u, double v, u32 c) {
        // Texel centres lie at half positions, hence the 0.5. With a HUD 4 wide on an output 8
        // wide, output column 1 has u = 1.5 / 8, which lands at 0.25: three quarters of texel 0
        // and one quarter of texel 1. At equal sizes it lands on the texel itself and nothing is
        // blended.
        const double fx = std::clamp(u * gw - 0.5, 0.0, double(gw - 1));
        const double fy = std::clamp(v * gh - 0.5, 0.0, double(gh - 1));
        const u32 x0 = u32(fx), y0 = u32(fy);
        // At the right and bottom edges the neighbour is the edge texel itself, which is the clamp
        // and also keeps the index inside the picture.
        const u32 x1 = std::min(x0 + 1, gw - 1), y1 = std::min(y0 + 1, gh - 1);
        const double ax = fx - x0, ay = fy - y0;
        const double top = HudTexel(x0, y0, c) * (1 - ax) + HudTexel(x1, y0, c) * ax;
        const double bottom = HudTexel(x0, y1, c) * (1 - ax) + HudTexel(x1, y1, c) * ax;
        return (top * (1 - ay) + bottom * ay) / 255.0;
    };
    double worst = 0;
    bool alpha_one = true;
    const u16* halves = reinterpret_cast<const u16*>(result.Data());
    for (u32 y = 0; y < out.height; ++y) {
        for (u32 x = 0; x < out.width; ++x) {
            const double u = (x + 0.5) / out.width, v = (y + 0.5) / out.height;
            const double a = hud_at(u, v, 3);
            for (u32 c = 0; c < 3; ++c) {
                const u32 source = 2 - c; // red and blue swapped
                // The HUD is premultiplied, so its colour is added as it is and only the scene is
                // weighted by one minus the coverage.
                const double want = std::clamp(
                    hud_at(u, v, source) + (1 - a) * SceneTexel(x, y, source) / 255.0, 0.0, 1.0);
                // The composite stores decoded, linear values. Encoding them again brings both
                // sides into the same space, where the difference times 255 reads as 8-bit levels.
                const double got =
                    EncodeSrgb(HalfToFloat(halves[(u64{y} * out.width + x) * 4 + c]));
                worst = std::max(worst, std::abs(got - want) * 255.0);
            }
            alpha_one &= HalfToFloat(halves[(u64{y} * out.width + x) * 4 + 3]) == 1.0f;
        }
    }
    printf("composite worst_levels=%.3f alpha_one=%d\n", worst, alpha_one ? 1 : 0);

    // A size change retires the pair at the next scene target; the 16th
    // frame after destroys them.
    upscaler.SetOutputSize(ow + 16, oh + 16);
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        // Changing the size alone retires nothing. Asking for the scene target makes the new
        // images, and with that the old ones become the retired pair.
        upscaler.SceneTarget(borrow.Get());
    }
    scheduler.Flush();
    scheduler.Finish();
    const size_t retired_now = upscaler.RetiredCount();
    // Each SetOutputSize call stands for one frame here, with the size unchanged so that nothing
    // further is retired. The count is taken after 15 calls and after one more, to show on which
    // frame the images go.
    for (int i = 0; i < 15; ++i) {
        upscaler.SetOutputSize(ow + 16, oh + 16);
    }
    const size_t after_15 = upscaler.RetiredCount();
    upscaler.SetOutputSize(ow + 16, oh + 16);
    printf("retired=%zu after_15=%zu after_16=%zu\n", retired_now, after_15,
           upscaler.RetiredCount());
    return 0;
}

// The compose step's CPU reference, in double precision.
struct Rgb {
    // Also holds Oklab values between ToOklab and FromOklab: r is then the lightness, and g and b
    // are the two colour axes.
    double r, g, b;
};
// The inverse of EncodeSrgb, with the same clamp: an encoded 0.5 gives about 0.214.
double DecodeSrgb(double c) {
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// From linear RGB to three cone responses, their cube roots, and then lightness and two colour
// axes. The first step's rows each add up to 1, so white gives three ones, which come out as
// lightness 1 with both colour axes at about 0.
Rgb ToOklab(Rgb c) {
    const double l = std::cbrt(0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b);
    const double m = std::cbrt(0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b);
    const double s = std::cbrt(0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
// Undoes ToOklab. A colour outside the RGB range can come back with negative components, so the
// caller has to limit the result.
Rgb FromOklab(Rgb c) {
    const double l = std::pow(c.r + 0.3963377774 * c.g + 0.2158037573 * c.b, 3);
    const double m = std::pow(c.r - 0.1055613458 * c.g - 0.0638541728 * c.b, 3);
    const double s = std::pow(c.r - 0.0894841775 * c.g - 1.2914855480 * c.b, 3);
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}
std::array<double, 3> ComposeReference(const Vulkan::Dlss5::ComposeParams& pc, Rgb src, Rgb frame,
                                       Rgb answer, u32 x, u32 width) {
    // Mode 0 only swaps red and blue. Mode 1 keeps the order and encodes the source if it is
    // linear. Neither looks at the frame or the answer, and the remaining modes do not look at the
    // source.
    if (pc.mode == 0) {
        return {src.b, src.g, src.r};
    }
    if (pc.mode == 1) {
        if (pc.source_is_linear == 0) {
            return {src.r, src.g, src.b};
        }
        return {EncodeSrgb(src.r), EncodeSrgb(src.g), EncodeSrgb(src.b)};
    }
    // Both inputs arrive encoded. Brightness ratios and blending make sense only on linear light,
    // so they are decoded first.
    const Rgb o{DecodeSrgb(frame.r), DecodeSrgb(frame.g), DecodeSrgb(frame.b)};
    const Rgb m{DecodeSrgb(answer.r), DecodeSrgb(answer.g), DecodeSrgb(answer.b)};
    // The comparison line in pixels. A split of 0.5 at width 64 gives 32, and the 1.5 on each side
    // makes columns 31, 32 and 33 white. Columns 0 to 30 then show the frame untouched and those
    // from 34 on the enhanced one. A transfer of 0 also leaves the frame untouched, apart from the
    // line.
    const double line = double(pc.split) * width;
    Rgb result = o;
    if (pc.compare != 0 && std::abs(double(x) - line) <= 1.5) {
        result = {1, 1, 1};
    } else if (!(pc.compare != 0 && x < line) && pc.transfer > 0) {
        const double yo = 0.2126 * o.r + 0.7152 * o.g + 0.0722 * o.b;
        const double ym = 0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b;
        // How much brighter the answer is than the frame at this pixel. The small constant on both
        // sides keeps a black frame pixel from dividing by zero and makes black against black a
        // ratio of 1.
        const double ratio = (ym + 0.0001) / (yo + 0.0001);
        // Transfer blends from no change to the full ratio: a ratio of 3 at transfer 0.5 gives 2.
        // A transfer above 1 overshoots and can drop below zero when the answer is darker, so the
        // result stops at 0.
        double r = std::max(1.0 + pc.transfer * (ratio - 1.0), 0.0);
        // A limit of 4 keeps the factor between 0.25 and 4. Settings from 7.99 upwards mean no
        // limit at all.
        if (pc.max_ratio < 7.99f) {
            r = std::clamp(r, 1.0 / pc.max_ratio, double(pc.max_ratio));
        }
        const Rgb lit = ToOklab({o.r * r, o.g * r, o.b * r});
        const Rgb model = ToOklab(m);
        // The lightness stays that of the relit frame; only the two colour axes move towards the
        // answer. With colour 0.75 and transfer 0.8 they go 0.6 of the way, and saturation then
        // scales what comes out.
        const double w = pc.colour * std::clamp(double(pc.transfer), 0.0, 1.0);
        const Rgb back = FromOklab({lit.r, (lit.g + (model.g - lit.g) * w) * pc.saturation,
                                    (lit.b + (model.b - lit.b) * w) * pc.saturation});
        result = {std::max(back.r, 0.0), std::max(back.g, 0.0), std::max(back.b, 0.0)};
    }
    // Mode 2 returns encoded values with red and blue swapped. What is left returns linear values
    // in plain order.
    if (pc.mode == 2) {
        return {EncodeSrgb(result.b), EncodeSrgb(result.g), EncodeSrgb(result.r)};
    }
    return {result.r, result.g, result.b};
}

// The enhancement pass's compose step through its test seam (standing in
// for the running state): one mode of the draw or compute variant over
// 64x8 rgba16f pictures against the CPU reference; prints the largest
// difference and the comparison line's columns.
int Compose(Presenter& presenter, u32 mode, bool compute, float transfer, bool compare) {
    constexpr u32 kW = 64, kH = 8;
    const Vulkan::Instance& instance = presenter.GetInstance();
    const vk::Device device = instance.GetDevice();
    const Vulkan::Dlss5::ComposeStep step{device};
    Vulkan::Dlss5::ComposeParams params{};
    params.mode = mode;
    // Marks the source picture as linear, so mode 1 takes its encoding branch.
    params.source_is_linear = 1;
    params.compare = compare ? 1 : 0;
    params.split = 0.5f;
    params.transfer = transfer;
    params.colour = 0.75f;
    params.max_ratio = 4.0f;
    params.saturation = 1.2f;
    // The view is declared after the image, so it is destroyed first.
    struct Picture {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };
    const auto make = [&](vk::ImageUsageFlags usage) {
        Picture p{VideoCore::UniqueImage{device, instance.GetAllocator()}, {}};
        p.image.Create(vk::ImageCreateInfo{{},
                                           vk::ImageType::e2D,
                                           vk::Format::eR16G16B16A16Sfloat,
                                           vk::Extent3D{kW, kH, 1},
                                           1,
                                           1,
                                           vk::SampleCountFlagBits::e1,
                                           vk::ImageTiling::eOptimal,
                                           usage});
        p.view = device
                     .createImageViewUnique({{},
                                             p.image.Get(),
                                             vk::ImageViewType::e2D,
                                             vk::Format::eR16G16B16A16Sfloat,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                     .value;
        return p;
    };
    // All four pictures share the full set of uses, so the output works as a colour attachment for
    // the draw variant and as a storage image for the compute variant.
    const auto usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                       vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc |
                       vk::ImageUsageFlagBits::eColorAttachment;
    // The first three are the source, the frame and the answer, in the order Record takes them;
    // the last is the output.
    Picture pictures[4] = {make(usage), make(usage), make(usage), make(usage)};
    // Source, frame input and answer: smooth colours of three patterns.
    const auto value = [](u32 which, u32 x, u32 y, u32 c) {
        // The remainder runs from 0 to 96, so t covers 0 to 1 and the colours stay between 0.05
        // and 0.95, clear of both ends. Source texel (1, 0) has red t = 3 / 96 and the value
        // 0.078125. The factor 3 + which gives each picture its own slope.
        const double t = (x * (3 + which) + y * 5 + c * 17 + which * 29) % 97 / 96.0;
        return c == 3 ? 1.0 : 0.05 + 0.9 * t;
    };
    // The half floats are kept, because the reference reads its inputs back from them. Rounding to
    // half precision then affects both sides alike and does not count as an error.
    std::vector<u16> texels[3];
    HostBuffer uploads[3] = {HostBuffer{instance, kW * kH * 8}, HostBuffer{instance, kW * kH * 8},
                             HostBuffer{instance, kW * kH * 8}};
    for (u32 which = 0; which < 3; ++which) {
        texels[which].resize(kW * kH * 4);
        for (u32 y = 0; y < kH; ++y) {
            for (u32 x = 0; x < kW; ++x) {
                for (u32 c = 0; c < 4; ++c) {
                    texels[which][(y * kW + x) * 4 + c] =
                        u16(Vulkan::HostPasses::FsrPass::HalfBits(float(value(which, x, y, c))));
                }
            }
        }
        std::memcpy(uploads[which].Data(), texels[which].data(), kW * kH * 8);
    }
    HostBuffer result{instance, kW * kH * 8};
    Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const auto barrier = [&](vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier2 b{vk::PipelineStageFlagBits2::eAllCommands,
                                            vk::AccessFlagBits2::eMemoryWrite,
                                            vk::PipelineStageFlagBits2::eAllCommands,
                                            vk::AccessFlagBits2::eMemoryRead |
                                                vk::AccessFlagBits2::eMemoryWrite,
                                            from,
                                            to,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            image,
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, b});
        };
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{kW, kH, 1};
        for (u32 which = 0; which < 3; ++which) {
            const vk::Image image = pictures[which].image.Get();
            barrier(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
            cmdbuf.copyBufferToImage(uploads[which].Get(), image,
                                     vk::ImageLayout::eTransferDstOptimal, region);
            barrier(image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        }
        // The output holds nothing yet. It goes straight to GENERAL, the one layout used for both
        // variants.
        barrier(pictures[3].image.Get(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        step.Record(cmdbuf, compute, params, *pictures[0].view, *pictures[1].view,
                    *pictures[2].view, *pictures[3].view, kW, kH);
        barrier(pictures[3].image.Get(), vk::ImageLayout::eGeneral,
                vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(pictures[3].image.Get(), vk::ImageLayout::eTransferSrcOptimal,
                                 result.Get(), region);
    }
    scheduler.Flush();
    scheduler.Finish();
    // The output is four half floats per pixel, the same layout as the uploads.
    const u16* got = reinterpret_cast<const u16*>(result.Data());
    double worst = 0;
    bool alpha_one = true;
    std::string white;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            Rgb in[3];
            for (u32 which = 0; which < 3; ++which) {
                const u16* t = &texels[which][(y * kW + x) * 4];
                in[which] = {HalfToFloat(t[0]), HalfToFloat(t[1]), HalfToFloat(t[2])};
            }
            const auto want = ComposeReference(params, in[0], in[1], in[2], x, kW);
            bool is_white = true;
            for (u32 c = 0; c < 3; ++c) {
                const double v = HalfToFloat(got[(y * kW + x) * 4 + c]);
                // Relative to the value: half precision keeps 11 bits.
                worst = std::max(worst, std::abs(v - want[c]) / std::max(1.0, std::abs(want[c])));
                // A pixel counts as white when all three colours exceed 0.998, which leaves room
                // for half-precision rounding. Only row 0 is listed, as the line runs through all
                // rows in the same columns.
                is_white &= v > 0.998;
            }
            alpha_one &= HalfToFloat(got[(y * kW + x) * 4 + 3]) == 1.0f;
            if (y == 0 && is_white) {
                white += std::to_string(x) + ",";
            }
        }
    }
    printf("compose mode=%u compute=%d worst=%.5f alpha_one=%d white=%s\n", mode, compute ? 1 : 0,
           worst, alpha_one ? 1 : 0, white.c_str());
    return 0;
}

// A stand-in for the NGX runtime behind the enhancement pass's test seam:
// it records each call, names the images it is handed in first-seen order,
// and answers each evaluation by clearing the output to a colour of its
// feature (or fails for the feature chosen to fail).
struct StandInRuntime {
    // Calls collects one line per callback until it is printed. Handles count up from 0x1001, so
    // the initial fail of 0 matches no feature and nothing fails until a test picks one.
    std::vector<std::string> calls;
    std::vector<std::pair<u64, std::string>> names;
    u64 next = 0x1000;
    u64 fail = 0;
};
// A global because the callbacks handed to the pass are plain functions with no argument through
// which state could reach them.
StandInRuntime g_standin;

// Turns a handle into a name that stays the same from run to run. A handle not seen before is
// named after the number of names so far: with the three that Enhance enters first, the next image
// is img3.
std::string StandInName(u64 handle) {
    for (const auto& [h, name] : g_standin.names) {
        if (h == handle) {
            return name;
        }
    }
    g_standin.names.emplace_back(handle, "img" + std::to_string(g_standin.names.size()));
    return g_standin.names.back().second;
}

// The stand-in's answer for a feature: values half precision holds exactly.
std::array<float, 4> StandInColour(u64 feature) {
    // The red value tells the features apart: 0x1001 gives 0.125, 0x1002 gives 0.25 and 0x1003
    // gives 0.375. Only the low three bits count, so the colours repeat after eight features.
    return {0.125f * float(feature & 7), 0.5f, 0.75f, 1.0f};
}

u64 StandInCreate(vk::CommandBuffer, Vulkan::Dlss5::NgxParameters&, u32 width, u32 height,
                  const Vulkan::Dlss5::Settings&) {
    // The first feature is 0x1001 and is printed as 1. The base is subtracted in all the printed
    // calls to keep the expected text short.
    const u64 feature = ++g_standin.next;
    g_standin.calls.push_back("create " + std::to_string(feature - 0x1000) + " " +
                              std::to_string(width) + "x" + std::to_string(height));
    return feature;
}

u32 StandInEvaluate(vk::CommandBuffer cmdbuf, u64 feature, Vulkan::Dlss5::NgxParameters&,
                    const Vulkan::Dlss::EvalImage& color, const Vulkan::Dlss::EvalImage& depth,
                    const Vulkan::Dlss::EvalImage& motion, float mv_x, float mv_y,
                    const Vulkan::Dlss::EvalImage& output, bool reset,
                    const Vulkan::Dlss5::Settings&) {
    // Named in an array first, because a braced list is evaluated from left to right. As arguments
    // of snprintf the order would be open, and with it which new image gets which number.
    const std::string names[] = {StandInName(color.image), StandInName(output.image),
                                 StandInName(depth.image), StandInName(motion.image)};
    char text[160];
    std::snprintf(text, sizeof(text), "eval %llu in=%s out=%s depth=%s motion=%s mv=%g,%g reset=%d",
                  static_cast<unsigned long long>(feature - 0x1000), names[0].c_str(),
                  names[1].c_str(), names[2].c_str(), names[3].c_str(), mv_x, mv_y, reset ? 1 : 0);
    g_standin.calls.push_back(text);
    // The call is already recorded at this point, so a failing evaluation still shows in the
    // output. It leaves the output image as it was and returns something other than the 1 that
    // means success.
    if (feature == g_standin.fail) {
        return 0xBAD00002;
    }
    // Records the clear into the pass's own command buffer, so it takes its place among the pass's
    // other commands. The output must be in GENERAL at that moment.
    cmdbuf.clearColorImage(vk::Image{reinterpret_cast<VkImage>(output.image)},
                           vk::ImageLayout::eGeneral, vk::ClearColorValue{StandInColour(feature)},
                           vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    return 1;
}

// There is nothing to free. The printed line shows when, and in which order, the pass lets go of
// its features.
void StandInRelease(u64 feature) {
    g_standin.calls.push_back("release " + std::to_string(feature - 0x1000));
}

// Empties the list after printing, so each printed block holds just the calls since the last one.
void PrintCalls() {
    for (const std::string& call : g_standin.calls) {
        printf("  %s\n", call.c_str());
    }
    g_standin.calls.clear();
}

// The enhancement pass's frame passes over the stand-in runtime on `path`
// (0 or 1; with "nomodel" the pass's no-model switch) with 3 passes wanted at 64x8: first without
// the seam (nothing happens), then bound: one line per frame with the calls, the third feature
// failing from frame 5, the release 64 frames later, the composed frame of the last checked frame
// against the CPU reference, a video frame, and the shutdown's releases.
int Enhance(Presenter& presenter, int path, bool compute, bool nomodel) {
    using namespace Vulkan::Dlss5;
    constexpr u32 kW = 64, kH = 8;
    const Vulkan::Instance& instance = presenter.GetInstance();
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler& scheduler = presenter.PresentScheduler();
    VideoCore::UniqueImage colour{device, instance.GetAllocator()};
    colour.Create(vk::ImageCreateInfo{
        {},
        vk::ImageType::e2D,
        vk::Format::eR16G16B16A16Sfloat,
        vk::Extent3D{kW, kH, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eStorage});
    const vk::UniqueImageView colour_view =
        device
            .createImageViewUnique({{},
                                    colour.Get(),
                                    vk::ImageViewType::e2D,
                                    vk::Format::eR16G16B16A16Sfloat,
                                    {},
                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
            .value;
    std::vector<u16> texels(kW * kH * 4);
    // Walks through 61 steps from 0 to 1 across texels and channels alike; each fourth value is
    // alpha and is set to 1. The half floats are kept for the reference at the end.
    for (u32 i = 0; i < kW * kH * 4; ++i) {
        const double t = (i * 7 % 61) / 60.0;
        texels[i] = u16(Vulkan::HostPasses::FsrPass::HalfBits(float(i % 4 == 3 ? 1.0 : t)));
    }
    HostBuffer upload{instance, kW * kH * 8};
    std::memcpy(upload.Data(), texels.data(), kW * kH * 8);
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{kW, kH, 1};
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier b{vk::AccessFlagBits::eMemoryWrite,
                                           vk::AccessFlagBits::eMemoryRead |
                                               vk::AccessFlagBits::eMemoryWrite,
                                           from,
                                           to,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           colour.Get(),
                                           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                   vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, b);
        };
        barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(upload.Get(), colour.Get(), vk::ImageLayout::eTransferDstOptimal,
                                 region);
        // Left in GENERAL, which is the layout the EvalImage below declares for it.
        barrier(vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    }
    scheduler.Flush();
    scheduler.Finish();

    Vulkan::Dlss::EvalImage in;
    in.image = reinterpret_cast<u64>(static_cast<VkImage>(colour.Get()));
    in.view = reinterpret_cast<u64>(static_cast<VkImageView>(*colour_view));
    in.format = static_cast<u32>(vk::Format::eR16G16B16A16Sfloat);
    in.layout = static_cast<u32>(vk::ImageLayout::eGeneral);
    in.width = kW;
    in.height = kH;
    Vulkan::Dlss::EvalImage depth;
    depth.image = 0xD0;
    depth.depth = true;
    Vulkan::Dlss::EvalImage motion;
    motion.image = 0xE0;
    // Entered by hand so that the printed calls show readable names for the three inputs. Images
    // made by the pass itself are numbered from img3.
    g_standin.names = {{in.image, "colour"}, {0xD0, "depth"}, {0xE0, "motion"}};

    Settings settings = DefaultSettings();
    settings.passes = 3;
    settings.transfer = 0.8f;
    settings.colour = 0.75f;
    settings.max_ratio = 4.0f;
    settings.saturation = 1.2f;
    settings.video = true;
    SetSettings(settings, true, false);

    // Without a runtime binding (the product): nothing.
    Testing::ResetForTest();
    // Set again after the reset, so the check below does not depend on what the reset leaves of
    // the settings.
    SetSettings(settings, true, false);
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const bool applied = Apply(instance, borrow.Get(), in, motion, depth, false).has_value();
        const bool video =
            ApplyVideo(instance, borrow.Get(), *colour_view, kW, kH, true).has_value();
        printf("inert apply=%d video=%d frame=%d calls=%zu images=%zu\n", applied ? 1 : 0,
               video ? 1 : 0, VideoFrame(g_resolves.load() + 1) ? 1 : 0, g_standin.calls.size(),
               Testing::QueuedImagesForTest());
    }

    Runtime runtime;
    runtime.create = StandInCreate;
    runtime.evaluate = StandInEvaluate;
    runtime.release = StandInRelease;
    Testing::PassSwitches switches;
    switches.path = path;
    switches.compute = compute;
    switches.nomodel = nomodel;
    Testing::BindRuntimeForTest(instance, runtime, switches);
    HostBuffer result{instance, kW * kH * 8};
    std::optional<Vulkan::Dlss::EvalImage> last;
    // The frame read back is one after the failure begins, so the third feature has no part in the
    // picture that is checked.
    constexpr int kChecked = 6;
    // Runs through frame 69, which is 64 frames after the failure at frame 5, so a release that
    // waits that long still falls inside the loop.
    for (int frame = 1; frame <= 5 + 64; ++frame) {
        if (frame == 5) {
            g_standin.fail = 0x1003;
        }
        {
            const auto borrow = scheduler.BorrowCommandBuffer();
            last = Apply(instance, borrow.Get(), in, motion, depth, false);
            // Only one frame is copied out, and only if the pass returned an image. It returns to
            // GENERAL afterwards, because the pass goes on using it.
            if (frame == kChecked && last) {
                const vk::Image composed{reinterpret_cast<VkImage>(last->image)};
                const auto to = [&](vk::ImageLayout from, vk::ImageLayout layout) {
                    const vk::ImageMemoryBarrier b{vk::AccessFlagBits::eMemoryWrite,
                                                   vk::AccessFlagBits::eMemoryRead |
                                                       vk::AccessFlagBits::eMemoryWrite,
                                                   from,
                                                   layout,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED,
                                                   composed,
                                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
                    borrow.Get().pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                                 vk::PipelineStageFlagBits::eAllCommands, {}, {},
                                                 {}, b);
                };
                to(vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
                borrow.Get().copyImageToBuffer(composed, vk::ImageLayout::eTransferSrcOptimal,
                                               result.Get(), region);
                to(vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
            }
        }
        scheduler.Flush();
        // Each frame is finished before the next begins, so the calls and the queue lengths do not
        // depend on how fast the device is.
        scheduler.Finish();
        const bool released =
            std::any_of(g_standin.calls.begin(), g_standin.calls.end(),
                        [](const std::string& call) { return call.starts_with("release"); });
        // After the checked frames a line is printed only if something was released, which keeps
        // the 63 remaining frames from filling the output.
        if (frame <= kChecked || released) {
            printf("frame %d result=%s passes=%d queued=%zu\n", frame,
                   last ? StandInName(last->image).c_str() : "none", GetStatus().passes_run,
                   Testing::QueuedFeaturesForTest());
            PrintCalls();
        }
        // Drops the calls of frames that were not printed, so they cannot appear under a later
        // one.
        g_standin.calls.clear();
    }
    // The last checked frame against the CPU reference: on path 1 the
    // stand-in's answer itself, else the compose of the encoded colour with
    // the last pass's answer.
    const u16* got = reinterpret_cast<const u16*>(result.Data());
    // The colour expected from the last evaluation that counts: the first feature's on path 1,
    // otherwise the second's, as the third has failed by then.
    const std::array<float, 4> answer = StandInColour(path == 1 ? 0x1001 : 0x1002);
    ComposeParams params;
    params.mode = 2;
    params.transfer = settings.transfer;
    params.colour = settings.colour;
    params.max_ratio = settings.max_ratio;
    params.saturation = settings.saturation;
    double worst = 0;
    for (u32 p = 0; p < kW * kH; ++p) {
        const u16* t = &texels[p * 4];
        // The passes work on the colour with red and blue swapped, so the texel is read in reverse
        // order. ComposeReference swaps again in mode 2.
        const Rgb encoded{HalfToFloat(t[2]), HalfToFloat(t[1]), HalfToFloat(t[0])};
        // Without a model each pass copies its input: the answer is the
        // encoded colour.
        const Rgb model = nomodel ? encoded : Rgb{answer[0], answer[1], answer[2]};
        const auto want = path == 1 && !nomodel
                              ? std::array<double, 3>{answer[0], answer[1], answer[2]}
                              : ComposeReference(params, encoded, encoded, model, p % kW, kW);
        for (u32 c = 0; c < 3; ++c) {
            const double v = HalfToFloat(got[p * 4 + c]);
            // For expected values up to 1 this is the plain difference; above 1 it becomes
            // relative.
            worst = std::max(worst, std::abs(v - want[c]) / std::max(1.0, std::abs(want[c])));
        }
    }
    printf("checked worst=%.5f\n", worst);
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        for (int i = 0; i < 2; ++i) {
            // Called twice on the same picture, with the running count of video frames printed
            // after each, so the second line shows what a repeated call does.
            const auto view = ApplyVideo(instance, borrow.Get(), *colour_view, kW, kH, true);
            printf("video %d view=%d frames=%llu\n", i, view ? 1 : 0,
                   static_cast<unsigned long long>(GetStatus().video_frames));
            PrintCalls();
        }
    }
    scheduler.Flush();
    scheduler.Finish();
    // Comes after Finish, so no submitted work still uses what it releases. The releases it makes
    // are printed last.
    Vulkan::Dlss5::Shutdown();
    printf("shutdown state=%d queued=%zu images=%zu\n", GetStatus().state,
           Testing::QueuedFeaturesForTest(), Testing::QueuedImagesForTest());
    PrintCalls();
    return 0;
}

// Global because the boot work is a lambda without captures, which has no other way to receive the
// number.
float g_boot_fraction = 0.0f;

// Prints the state after the presenter is built, to be read beside the "during" line that the boot
// work prints.
int Boot() {
    printf("boot loading=%d %u/%u renders=%llu\n", ToviOverlay::GetLoading().active ? 1 : 0,
           ToviOverlay::GetLoading().done, ToviOverlay::GetLoading().total,
           static_cast<unsigned long long>(ToviOverlay::RenderCount()));
    return 0;
}

} // namespace

// The presenter brings its own instance, so this probe starts its window
// itself and shares only the mode and the end with the other probes.
TOVI_PROBE_MAIN(vk_presenter_probe) {
    const std::string mode = vk_probe::ProbeMode(argc, argv);
    // Comes before the load of g_window, which the presenter then dereferences.
    Frontend::StartWindowThread("Tovi presenter probe", 640, 360);
    Frontend::WindowSDL* window = g_window.load();
    // Stays 2 when the mode is unknown or has too few arguments, so a mistyped call does not look
    // like a pass.
    int status = 2;
    if (mode == "boot" && argc > 2) {
        g_boot_fraction = std::strtof(argv[2], nullptr);
        // Has to be registered before the presenter is constructed, since the work is meant to run
        // while it is being built. It shows one boot frame, prints the loading state and then
        // holds the screen for 200 ms.
        Vulkan::SetBootWork([] {
            Vulkan::PresentBootScreen("title", "subtitle", g_boot_fraction, false);
            const ToviOverlay::LoadingState state = ToviOverlay::GetLoading();
            printf("during loading=%d %u/%u renders=%llu\n", state.active ? 1 : 0, state.done,
                   state.total, static_cast<unsigned long long>(ToviOverlay::RenderCount()));
            Vulkan::HoldBootScreen("title", "subtitle", false, std::chrono::milliseconds(200));
        });
    }
    {
        // The block destroys the presenter before EndProbe ends the process with the status.
        Presenter presenter{*window, nullptr};
        if (mode == "frames") {
            status = Frames(presenter);
        } else if (mode == "pp" && argc > 3) {
            // Argument 1 is the mode, so a mode with two values needs argc above 3. Flags are on
            // only when their first character is 1.
            status = PostProcessing(presenter, std::strtof(argv[2], nullptr), argv[3][0] == '1');
        } else if (mode == "blank") {
            status = Blank(presenter);
        } else if (mode == "resize" && argc > 3) {
            status = Resize(presenter, *window, std::atoi(argv[2]), std::atoi(argv[3]));
        } else if (mode == "shots" && argc > 2) {
            status = Shots(presenter, argv[2]);
        } else if (mode == "buffer" && argc > 2) {
            status = Buffer(presenter, argv[2]);
        } else if (mode == "fsrflip" && argc > 4) {
            // The colour is parsed as hexadecimal, with or without a leading 0x.
            status = FsrFlip(presenter, u32(std::atoi(argv[2])), u32(std::atoi(argv[3])),
                             u32(std::strtoul(argv[4], nullptr, 16)));
        } else if (mode == "composite" && argc > 5) {
            status = Composite(presenter, u32(std::atoi(argv[2])), u32(std::atoi(argv[3])),
                               u32(std::atoi(argv[4])), u32(std::atoi(argv[5])));
        } else if (mode == "compose" && argc > 5) {
            status = Compose(presenter, u32(std::atoi(argv[2])), argv[3][0] == '1',
                             std::strtof(argv[4], nullptr), argv[5][0] == '1');
        } else if (mode == "enhance" && argc > 3) {
            // The last argument is optional, and argc is checked before it is read.
            status = Enhance(presenter, std::atoi(argv[2]), argv[3][0] == '1',
                             argc > 4 && std::string{argv[4]} == "nomodel");
        } else if (mode == "boot") {
            // A second boot frame at one half, drawn once the presenter is complete, so Boot
            // reports on a state set after construction.
            Vulkan::PresentBootScreen("title", "subtitle", 0.5f, false);
            status = Boot();
        }
        // Waits until the device has nothing left to do, as the presenter's destruction at the end
        // of this block must not pull resources from under running work.
        static_cast<void>(presenter.GetInstance().GetDevice().waitIdle());
    }
    vk_probe::EndProbe(status);
}

} // namespace vk_presenter_probe
