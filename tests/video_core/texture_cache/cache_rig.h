// A texture cache on the renderer's device for the probe and the
// benchmark: the buffer cache's part as upload, staging and download rings
// over guest memory read through the backing, a page manager whose write
// faults go to the cache, and guest image descriptors.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace cache_rig {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageFlagBits;
using VideoCore::ImageInfo;
using VideoCore::MemoryUsage;
using VideoCore::StreamBuffer;
using VideoCore::TextureCache;

constexpr u64 kMiB = 1ull << 20;
constexpr u32 kLinear = static_cast<u32>(TileMode::DisplayLinearAligned);
constexpr u32 kThin = static_cast<u32>(TileMode::Thin2DThin);

inline AmdGpu::Image Descriptor(u64 address, DataFormat dfmt, NumberFormat nfmt, u32 width,
                                u32 height, u32 last_level, u32 tile, ImageType type,
                                u32 last_array = 0) {
    AmdGpu::Image image;
    const u64 base = address >> 8;
    image.dw[0] = static_cast<u32>(base);
    image.dw[1] = (static_cast<u32>(base >> 32) & 0x3F) | static_cast<u32>(dfmt) << 20 |
                  static_cast<u32>(nfmt) << 26;
    image.dw[2] = (width - 1) | (height - 1) << 14;
    image.dw[3] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | last_level << 16 | tile << 20 |
                  static_cast<u32>(type) << 28;
    image.dw[4] = last_array | (width - 1) << 13;
    image.dw[5] = last_array << 13;
    return image;
}

inline TextureCache::ImageDesc Rgba8(u64 address, u32 width, u32 height, u32 tile = kLinear,
                                     u32 levels = 1, u32 layers = 1,
                                     NumberFormat nfmt = NumberFormat::Unorm) {
    TextureCache::ImageDesc desc;
    const ImageType type = layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
    desc.info = ImageInfo{Descriptor(address, DataFormat::Format8_8_8_8, nfmt, width, height,
                                     levels - 1, tile, type, layers - 1),
                          false};
    return desc;
}

// The buffer cache's part as the cache sees it: guest bytes copied through
// the backing into an upload ring, a staging ring and a small download ring
// (so that large write-backs go in pieces).
class RingBuffers final : public VideoCore::ImageBufferSource {
public:
    RingBuffers(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler)
        : scheduler_{&scheduler}, source{instance, scheduler, MemoryUsage::Upload, 64 * kMiB},
          staging{instance, scheduler, MemoryUsage::Upload, 16 * kMiB}, download{
                                                                            instance, scheduler,
                                                                            MemoryUsage::Download,
                                                                            1 * kMiB} {}

    std::pair<Buffer*, u32> ObtainBufferForImage(u64 address, u32 size) override {
        if (copied_source != nullptr) {
            return CopiedSource(address, size);
        }
        const auto [pointer, offset] = source.Map(size, 256);
        if (!runtime_memory_read_backing(address, pointer, size)) {
            std::memset(pointer, 0, size);
        }
        source.Commit();
        ++obtained;
        return {&source, static_cast<u32>(offset)};
    }
    // The guest bytes reach `copied_source` through a copy the GPU makes
    // from the staging ring, its write noted in the buffer's barrier state
    // as a buffer cache's upload notes it: what the image's reads need to
    // wait for.
    std::pair<Buffer*, u32> CopiedSource(u64 address, u32 size) {
        const auto [pointer, offset] = staging.Map(size, 256);
        if (!runtime_memory_read_backing(address, pointer, size)) {
            std::memset(pointer, 0, size);
        }
        staging.Commit();
        const auto before =
            copied_source->GetBarrier(static_cast<u64>(vk::AccessFlagBits2::eTransferWrite),
                                      static_cast<u64>(vk::PipelineStageFlagBits2::eTransfer));
        scheduler_->Record([before, from = staging.Handle(), to = copied_source->Handle(),
                            offset = offset, size](vk::CommandBuffer cmdbuf) {
            if (before) {
                vk::DependencyInfo dependency{};
                dependency.bufferMemoryBarrierCount = 1;
                dependency.pBufferMemoryBarriers = &*before;
                cmdbuf.pipelineBarrier2(dependency);
            }
            cmdbuf.copyBuffer(from, to, vk::BufferCopy{offset, 0, size});
        });
        ++obtained;
        return {copied_source, 0};
    }
    StreamBuffer& StagingBuffer() override {
        return staging;
    }
    StreamBuffer& DownloadBuffer() override {
        return download;
    }
    // No buffer holds guest bytes here.
    void PrepareGuestWrite(u64, u64) override {}
    void WriteBackBuffers(u64, u64) override {}

    Vulkan::Scheduler* scheduler_;
    StreamBuffer source;
    StreamBuffer staging;
    StreamBuffer download;
    u64 obtained = 0;
    // Set: images read their bytes from this buffer, copied in by the GPU.
    Buffer* copied_source = nullptr;
};

// Write faults go to the texture cache, as the rasterizer sends them.
class CacheRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64 address, u64 size) override {
        return runtime_memory_is_mapped(address, size);
    }
    bool InvalidateMemory(u64 address, u64 size, int) override {
        ++invalidations;
        cache->InvalidateMemory(address, size);
        return true;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    TextureCache* cache = nullptr;
    int invalidations = 0;
};

struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance_, true}, buffers{instance_, scheduler},
          pages{&rasterizer}, cache{instance_, scheduler, nullptr, buffers, pages} {
        rasterizer.cache = &cache;
    }
    ~Rig() {
        scheduler.Finish();
    }
    void Submit() {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
    }
    // The image's level 0 copied out tightly packed (4 bytes per texel).
    std::vector<u8> ReadBack(Common::SlotId id) {
        Image& image = cache.GetImage(id);
        const u64 size = u64{image.info.width} * image.info.height * 4;
        Buffer target{
            instance, scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eTransferDst,
            size};
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{image.info.width, image.info.height, 1};
        image.Download({&region, 1}, target.Handle(), 0, size);
        Submit();
        return std::vector<u8>(target.MappedData(), target.MappedData() + size);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    RingBuffers buffers;
    CacheRasterizer rasterizer;
    VideoCore::PageManager pages;
    TextureCache cache;
};

} // namespace cache_rig
