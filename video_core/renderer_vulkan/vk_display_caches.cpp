/*
 * Builds a texture cache together with the buffers that feed it and the page manager that watches
 * its memory, and hands out the cache. Guest bytes flow in through an upload ring, while a write
 * fault flows through the sink into the cache's invalidation. The sink must exist before the page
 * manager, and both before the cache, so the sink starts with null pointers and is wired up last.
 * Before that, and again during teardown, it declines the faults it is given.
 */
#include "video_core/renderer_vulkan/vk_display_caches.h"

#include <cstring>

#include "interface/runtime_api.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

constexpr u64 kMiB = u64{1} << 20;

// Guest bytes copied through the runner's backing into an upload ring; the
// staging and download rings of the texture cache.
class RingSource final : public VideoCore::ImageBufferSource {
public:
    RingSource(const Instance& instance, Scheduler& scheduler)
        : source{instance, scheduler, VideoCore::MemoryUsage::Upload, 64 * kMiB},
          staging{instance, scheduler, VideoCore::MemoryUsage::Upload, 16 * kMiB},
          download{instance, scheduler, VideoCore::MemoryUsage::Download, 4 * kMiB} {}

    std::pair<VideoCore::Buffer*, u32> ObtainBufferForImage(u64 address, u32 size) override {
        const auto [pointer, offset] = source.Map(size, 256);
        // A failed read gives the image zeros instead of whatever an earlier upload left in this
        // part of the ring, so the range is filled either way before it is committed.
        if (!runtime_memory_read_backing(address, pointer, size)) {
            std::memset(pointer, 0, size);
        }
        source.Commit();
        // An offset inside the 64 MiB ring fits in 32 bits, so the narrowing loses nothing.
        return {&source, static_cast<u32>(offset)};
    }
    VideoCore::StreamBuffer& StagingBuffer() override {
        return staging;
    }
    VideoCore::StreamBuffer& DownloadBuffer() override {
        return download;
    }

private:
    VideoCore::StreamBuffer source;
    VideoCore::StreamBuffer staging;
    VideoCore::StreamBuffer download;
};

// Write faults on watched pages go to the texture cache.
class FaultSink final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64 address, u64 size) override {
        return runtime_memory_is_mapped(address, size);
    }
    // Only a write to a page the cache watches is the cache's: any other
    // fault (a page the game itself made read-only) goes back to the runner.
    bool InvalidateMemory(u64 address, u64 size, int) override {
        constexpr u64 kLimit = u64{1} << VideoCore::PageManager::AddressBits;
        // The order matters: the null tests guard the dereference, and the range test keeps an
        // address beyond the page manager's address bits from reaching the page lookup.
        if (cache == nullptr || pages == nullptr || address >= kLimit ||
            (pages->PageState(address) & VideoCore::PageManager::WatchCountMask) == 0) {
            return false;
        }
        cache->InvalidateMemory(address, size);
        return true;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    VideoCore::TextureCache* cache = nullptr;
    const VideoCore::PageManager* pages = nullptr;
};

} // namespace

struct DisplayCaches::Impl {
    Impl(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool)
        : buffers{instance, scheduler}, pages{&sink}, cache{instance, scheduler, liverpool, buffers,
                                                            pages} {
        sink.cache = &cache;
        sink.pages = &pages;
    }
    // The pointers are cleared before any member is destroyed, so a fault arriving while the cache
    // or the page manager goes down is declined.
    ~Impl() {
        sink.cache = nullptr;
        sink.pages = nullptr;
    }

    // Declaration order is construction order: the page manager takes the sink's address and the
    // cache takes the buffers and the page manager. Destruction runs in reverse, cache first.
    RingSource buffers;
    FaultSink sink;
    VideoCore::PageManager pages;
    VideoCore::TextureCache cache;
};

DisplayCaches::DisplayCaches(const Instance& instance, Scheduler& scheduler,
                             AmdGpu::Liverpool* liverpool)
    : impl{std::make_unique<Impl>(instance, scheduler, liverpool)} {}

DisplayCaches::~DisplayCaches() = default;

VideoCore::TextureCache& DisplayCaches::GetTextureCache() {
    return impl->cache;
}

} // namespace Vulkan
