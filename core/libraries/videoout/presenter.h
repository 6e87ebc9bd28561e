// What the video-out driver asks of the presenter. The driver composes a
// guest buffer into a presentation frame when a flip is submitted and has the
// frame presented on its present thread; a frame is a handle only the
// presenter that made it looks into. Until the Vulkan presenter is installed
// (SetPresenter), a headless one answers: it hands out frames and shows
// nothing, so flips, labels and vblanks run as with a window.
#pragma once

#include "common/types.h"

namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

struct BufferAttributeGroup;

class PresenterInterface {
public:
    virtual ~PresenterInterface() = default;

    // Composes the guest buffer into a free frame (command-processor thread).
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, u64 address) = 0;
    // A frame cleared to black.
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    // The last presented frame, ready to be presented again, or null.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    // Presents the frame; unless `reuse` it becomes the last frame; unless
    // `keep` it is released after presenting.
    virtual void Present(Vulkan::Frame* frame, bool reuse, bool keep) = 0;
    virtual void ReleaseFrame(Vulkan::Frame* frame) = 0;

    // Whether the swapchain can output HDR, and the switch of the swapchain
    // and the post-processing pass.
    virtual bool HdrSupported() const = 0;
    virtual void SetHdr(bool enable) = 0;
    // Gamma of the post-processing pass.
    virtual void SetGamma(float gamma) = 0;
    // A registered display buffer: the presenter lists its address once and
    // keeps the texture cache's image of it from being collected.
    virtual void RegisterDisplayBuffer(const BufferAttributeGroup& group, u64 address) = 0;
    // How many times each flip is presented (1 to 4).
    virtual u32 VsyncDivider() const = 0;
};

// The presenter the driver uses: the installed one, else the headless one.
PresenterInterface& Presenter();
// Installs a presenter (null goes back to the headless one). The presenter
// must outlive the video-out driver's use of it.
void SetPresenter(PresenterInterface* presenter);

} // namespace Libraries::VideoOut
