// One presented frame's host passes, recorded, submitted and waited for:
// the default route (post-processing samples a 960x540 game image into a
// 1920x1080 frame) beside the same with FSR 1 first (EASU and RCAS to
// 1920x1080, then post-processing of FSR 1's output). Read the pair as a
// ratio: the cost of TOVI_FSR1 on this device. Needs a display: run under
// xvfb-run.
#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/texture_cache/image.h"

namespace vk_present_benchmark {

namespace {

using vk_bench::g_instance;

// Exactly half the frame in each direction, so the FSR 1 route scales 960x540 up by 2 per axis,
// which is four times the pixels. Both sizes are 16:9.
constexpr vk::Extent2D kGame{960, 540};
constexpr vk::Extent2D kFrame{1920, 1080};
constexpr vk::ImageSubresourceRange kRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The game image, the frame and a command buffer with its fence.
struct PresentRig {
    // Needs g_instance to be set. The initialisers run in the order the members are declared, so
    // device is ready before the two images that take it.
    PresentRig()
        : device{g_instance->GetDevice()}, game{device, g_instance->GetAllocator()},
          frame_image{device, g_instance->GetAllocator()} {
        // The usage flags match what happens to this image: one clear as a transfer destination,
        // then sampling by the passes. Using it in another way needs its flag added here.
        game.Create(vk::ImageCreateInfo{{},
                                        vk::ImageType::e2D,
                                        vk::Format::eR8G8B8A8Unorm,
                                        vk::Extent3D{kGame.width, kGame.height, 1},
                                        1,
                                        1,
                                        vk::SampleCountFlagBits::e1,
                                        vk::ImageTiling::eOptimal,
                                        vk::ImageUsageFlagBits::eSampled |
                                            vk::ImageUsageFlagBits::eTransferDst});
        game_view = device
                        .createImageViewUnique({{},
                                                game.Get(),
                                                vk::ImageViewType::e2D,
                                                vk::Format::eR8G8B8A8Unorm,
                                                {},
                                                kRange})
                        .value;
        frame_image.Create(vk::ImageCreateInfo{{},
                                               vk::ImageType::e2D,
                                               vk::Format::eB8G8R8A8Unorm,
                                               vk::Extent3D{kFrame.width, kFrame.height, 1},
                                               1,
                                               1,
                                               vk::SampleCountFlagBits::e1,
                                               vk::ImageTiling::eOptimal,
                                               vk::ImageUsageFlagBits::eColorAttachment |
                                                   vk::ImageUsageFlagBits::eSampled});
        frame_view = device
                         .createImageViewUnique({{},
                                                 frame_image.Get(),
                                                 vk::ImageViewType::e2D,
                                                 vk::Format::eB8G8R8A8Unorm,
                                                 {},
                                                 kRange})
                         .value;
        // The frame is filled in by hand with borrowed handles. frame_image and frame_view own
        // them and must live as long as the frame is rendered to.
        frame.width = kFrame.width;
        frame.height = kFrame.height;
        frame.image = frame_image.Get();
        frame.image_view = *frame_view;
        // The format must be the one frame_image was created with, because the pass draws into
        // that image as its colour attachment.
        pp.Create(device, vk::Format::eB8G8R8A8Unorm);
        fsr.Create(device, g_instance->GetAllocator(), 1);
        // Record resets its one command buffer after each use, which Vulkan allows only for pools
        // created with eResetCommandBuffer.
        pool = device
                   .createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                             g_instance->GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf =
            device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        // Created unsignalled, because Record hands it straight to a submit, and a submit needs an
        // unsignalled fence.
        fence = device.createFenceUnique({}).value;
        // The game image: cleared once, then sampled.
        Record([&](vk::CommandBuffer c) {
            Barrier(c, game.Get(), vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferDstOptimal);
            c.clearColorImage(game.Get(), vk::ImageLayout::eTransferDstOptimal,
                              vk::ClearColorValue{0.25f, 0.5f, 0.75f, 1.0f}, kRange);
            // The image stays in this layout for the rig's lifetime, so Frame records no barrier
            // for it.
            Barrier(c, game.Get(), vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eShaderReadOnlyOptimal);
        });
    }

    // Moves the single mip and layer between layouts with the widest scope: all earlier writes
    // finish before any later read or write. That spares the callers from naming the stages of the
    // passes around it, at the price of some lost overlap on the GPU.
    static void Barrier(vk::CommandBuffer c, vk::Image image, vk::ImageLayout from,
                        vk::ImageLayout to) {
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
                                        kRange};
        c.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, b});
    }

    // Runs one command buffer from begin to finish on the calling thread. Because it waits for the
    // GPU before it returns, one buffer and one fence are enough, and the time measured around it
    // holds recording, submission and execution together.
    template <typename F>
    void Record(F&& record) {
        static_cast<void>(cmdbuf.begin(
            vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        record(cmdbuf);
        static_cast<void>(cmdbuf.end());
        const vk::SubmitInfo submit{{}, {}, cmdbuf};
        static_cast<void>(g_instance->GetGraphicsQueue().submit(submit, *fence));
        static_cast<void>(device.waitForFences(*fence, vk::True, UINT64_MAX));
        // After the wait the fence is signalled and the buffer is no longer pending. Both must be
        // reset here, or the next call would submit with a signalled fence.
        static_cast<void>(device.resetFences(*fence));
        static_cast<void>(cmdbuf.reset());
    }

    // One frame: the frame to an attachment, FSR 1 when `with_fsr`, then
    // post-processing.
    void Frame(bool with_fsr) {
        Record([&](vk::CommandBuffer c) {
            // Coming from eUndefined drops the previous iteration's pixels, so it does not matter
            // which layout the last frame left the image in.
            Barrier(c, frame_image.Get(), vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eColorAttachmentOptimal);
            vk::ImageView scene = *game_view;
            // The extent has to describe the view in scene: 960x540 for the game image, 1920x1080
            // once FSR 1's output takes its place.
            vk::Extent2D extent = kGame;
            if (with_fsr) {
                scene = fsr.Render(c, *game_view, kGame, kFrame, {true, true, 0.25f}, false);
                extent = kFrame;
            }
            pp.Render(c, scene, extent, frame, {1.0f, 0});
        });
    }

    // Members are destroyed in reverse order, so each view goes before the image it was made from
    // and the pool outlives nothing that still needs it. Keep a view below its image when adding
    // one.
    vk::Device device;
    VideoCore::UniqueImage game;
    vk::UniqueImageView game_view;
    VideoCore::UniqueImage frame_image;
    vk::UniqueImageView frame_view;
    Vulkan::Frame frame{};
    Vulkan::HostPasses::PostProcessingPass pp;
    Vulkan::HostPasses::FsrPass fsr;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::UniqueFence fence;
};

// Built on the first call and shared by both benchmarks, so creation stays out of the timed loops.
// The object is never deleted, so its Vulkan handles are not destroyed during static destruction
// at exit, when the instance behind them may already be gone.
PresentRig* Rig() {
    static PresentRig* const rig = new PresentRig;
    return rig;
}

// The yardstick: the default route's frame.
void BM_PresentFramePostProcessingOnly(benchmark::State& state) {
    // Has to come before Rig(), whose constructor dereferences g_instance.
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    PresentRig* rig = Rig();
    for (auto _ : state) {
        rig->Frame(false);
    }
}
BENCHMARK(BM_PresentFramePostProcessingOnly)->Unit(benchmark::kMillisecond);

void BM_PresentFrameWithFsr1(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    PresentRig* rig = Rig();
    for (auto _ : state) {
        rig->Frame(true);
    }
}
BENCHMARK(BM_PresentFrameWithFsr1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vk_present_benchmark
