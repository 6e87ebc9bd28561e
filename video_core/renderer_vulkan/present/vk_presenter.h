// Vulkan::Presenter: the root of the renderer. It owns the device, the three
// schedulers (draw, present, repeat), the window's swapchain, the rasterizer
// (with the caches the game's rendering goes through), a pool of
// presentation frames and the host passes. The video-out driver composes each flipped buffer into a
// frame (PrepareFrame, on the command-processor thread) and presents it
// (Present, on the present thread); frames circulate through a free queue,
// so a flip waits while every frame is in flight.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/presenter.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/present/vk_swapchain.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
struct ColorBuffer;
} // namespace AmdGpu
namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Rasterizer;

using FsrSettings = HostPasses::FsrPass::Settings;

class Presenter final : public Libraries::VideoOut::PresenterInterface {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter() override;

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // --- the video-out driver's calls -----------------------------------
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                        u64 address) override;
    Frame* PrepareBlankFrame(bool on_present_thread) override;
    Frame* PrepareLastFrame() override;
    void Present(Frame* frame, bool reuse, bool keep) override;
    void ReleaseFrame(Frame* frame) override;
    bool HdrSupported() const override;
    void SetHdr(bool enable) override;
    void SetGamma(float gamma) override;
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               u64 address) override;
    u32 VsyncDivider() const override;

    // --- frames -----------------------------------------------------------
    // The oldest free frame (blocking until there is one), its last present
    // finished and its image at the expected size and HDR state.
    Frame* GetRenderFrame();
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    // The largest size of the game's aspect within width by height.
    void SetExpectedGameSize(int width, int height);
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const;

    // One boot-screen frame with the progress fraction (the texts are the
    // window title's business).
    void DrawBootScreen(std::string_view title, std::string_view subtitle, float fraction, bool);

    Instance& GetInstance() {
        return instance;
    }
    Scheduler& DrawScheduler() {
        return draw_scheduler;
    }
    Scheduler& PresentScheduler() {
        return present_scheduler;
    }
    Scheduler& RepeatScheduler() {
        return repeat_scheduler;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Rasterizer* GetRasterizer() {
        return rasterizer.get();
    }
    VideoCore::TextureCache* GetTextureCache() {
        return texture_cache;
    }
    u32 FrameCount() const {
        return static_cast<u32>(frames.size());
    }
    u32 ExpectedWidth() const {
        return static_cast<u32>(expected_size.load(std::memory_order_relaxed) >> 32);
    }
    u32 ExpectedHeight() const {
        return static_cast<u32>(expected_size.load(std::memory_order_relaxed));
    }
    float GameAspect() const {
        return game_aspect.load(std::memory_order_relaxed);
    }
    const HostPasses::PostProcessingPass::Settings& PostProcessingSettings() const {
        return pp_settings;
    }
    const FsrSettings& GetFsrSettings() const {
        return fsr_settings;
    }

    // Shut-down, in two steps around the ends of the threads that call the
    // presenter and record (see Libraries::GnmDriver::Shutdown). Stop:
    // preparing and presenting end for good (later calls do nothing and
    // hand out a frame nobody records into), a thread waiting for a free
    // frame wakes, and calls under way are waited for a few seconds.
    void Stop();
    // Then, once nothing records any more: the draw scheduler's recording
    // is handed over, the pipeline compilers stop and the GPU is waited for.
    void WaitGpuIdle();

private:
    // A call that records or submits; refused once stopped.
    struct Work {
        explicit Work(Presenter& presenter_);
        ~Work();
        Presenter& presenter;
        bool ok;
    };
    // The frame handed out once stopped (never recorded or presented).
    Frame* StoppedFrame() {
        return &frames.front();
    }
    void WaitPresentDone(Frame* frame);

    // Set by the command processor's thread (the aspect, at each frame it
    // prepares) and the present thread (the size, at each present), read by
    // both: the size is one word, its width in the high half, so that a
    // reader takes the two halves of one update.
    std::atomic<float> game_aspect{16.0f / 9.0f};
    std::atomic<u64> expected_size{u64{1920} << 32 | 1080};
    Frontend::WindowSDL& window;
    Instance instance;
    FsrSettings fsr_settings;
    HostPasses::FsrPass fsr_pass;
    // The draw path's resolve count seen at the previous prepared frame
    // (the enhancement pass tells video frames by resolves that stop).
    u64 resolves_seen = 0;
    HostPasses::PostProcessingPass::Settings pp_settings;
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    Scheduler present_scheduler;
    Scheduler repeat_scheduler;
    Swapchain swapchain;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache* texture_cache = nullptr;
    std::vector<Frame> frames;
    std::deque<Frame*> free_frames;
    std::mutex free_mutex;
    std::condition_variable free_cv;
    Frame* last_frame = nullptr;
    std::vector<u64> video_out_surfaces;
    std::atomic<bool> stopping{false};
    std::atomic<u32> active_work{0};
};

// The pool size for a swapchain of `image_count` images and the
// ORVANE_PRESENT_FRAMES text (null when unset): min(max(count, P), 8), the
// maximum taken as unsigned, so a negative P gives 8.
u32 PresentFrameCount(u32 image_count, const char* frames_switch);

// The largest size of `aspect` within width by height.
std::pair<u32, u32> ExpectedGameSize(float aspect, int width, int height);

// Blit regions from a source of sw by sh into a destination of dw by dh.
vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 sw, s32 sh, s32 dw, s32 dh, s32 dx, s32 dy);
vk::ImageBlit MakeImageBlitStretch(s32 sw, s32 sh, s32 dw, s32 dh);
// Aspect-preserving and centred; the whole destination within 1 %.
vk::ImageBlit MakeImageBlitFit(s32 sw, s32 sh, s32 dw, s32 dh);
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format);

// The view format of a flipped game image by its video-out pixel format
// code (every code the video-out library registers); fatal for a code
// outside the table.
vk::Format GetFrameViewFormat(u32 pixel_format);

// The boot screen, shown while the presenter is built (ORVANE_BOOT_SCREEN).
void PresentBootScreen(std::string_view title, std::string_view subtitle, float fraction, bool);
void HoldBootScreen(std::string_view title, std::string_view subtitle, bool,
                    std::chrono::milliseconds minimum);
// The presenter being built, while its caches are made; else null.
Presenter* BootPresenter();
// Work run while the presenter's caches are built, where the pipeline
// cache's warm-up shows the boot screen (tests install their own).
void SetBootWork(void (*work)());

} // namespace Vulkan
