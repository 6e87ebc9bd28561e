// The caches the presenter hands to the game's rendering. Until the
// rasterizer owns them, this small stand-in does: a texture cache on the
// draw scheduler whose guest bytes come through the runner's backing copy
// into an upload ring, and a page manager whose write faults invalidate
// the cache, so display buffers the game rewrites on the CPU are uploaded
// again at their next flip.
#pragma once

#include <memory>

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Scheduler;

class DisplayCaches {
public:
    DisplayCaches(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool);
    ~DisplayCaches();

    VideoCore::TextureCache& GetTextureCache();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
