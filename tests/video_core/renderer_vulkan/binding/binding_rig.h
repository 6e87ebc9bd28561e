// The rasterizer's resource binding with the buffer and texture caches on
// the renderer's device, over guest memory held by the test runtime: shared
// by the binding probe and the binding benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace binding_rig {

using namespace cache_rig;
using Vulkan::ResourceBinder;

// A stand of scheduler, caches and binder over one device. Members are built in declaration order,
// and the later ones hold pointers to the earlier, with `binder` last because it points at nearly
// all of them. Reordering the fields would hand out pointers to members not yet constructed.
struct Fixture {
    explicit Fixture(const Vulkan::Instance& instance_, u32 alignment = 0)
        : instance{instance_}, scheduler{instance_, true}, rings{instance_, scheduler},
          pages{&rasterizer}, textures{instance_, scheduler, nullptr, rings, pages},
          buffers{instance_, scheduler, nullptr, &textures, pages},
          binder{{&instance, &scheduler, &buffers, &textures, regs.get(), &compute, &mapping_epoch},
                 alignment} {
        // Set here because `rasterizer` is built before `textures`: `pages` needs its address
        // first.
        rasterizer.cache = &textures;
        std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0);
    }
    ~Fixture() {
        // Runs before any member is destroyed, as submitted work may still use the caches' buffers
        // and images.
        scheduler.Finish();
    }
    void Wait() {
        // Taken before the flush, so that it stands for the work recorded so far.
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }
    // `size` bytes of a Vulkan buffer from `offset`, through a download buffer.
    std::vector<u8> ReadBack(vk::Buffer source, u64 offset, u64 size) {
        Buffer out{
            instance, scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eTransferDst,
            size};
        // The lambda captures the locals by reference, so it must have run before this method
        // returns; the Wait below sees to that.
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 before{
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
            cmdbuf.copyBuffer(source, out.Handle(), vk::BufferCopy{offset, 0, size});
            // Makes the copied bytes visible to the host read of the mapping.
            const vk::MemoryBarrier2 after{
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after});
        });
        Wait();
        // Copies the bytes out, since `out` and its mapping end with this scope.
        return {out.MappedData(), out.MappedData() + size};
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    RingBuffers rings;
    CacheRasterizer rasterizer;
    VideoCore::PageManager pages;
    TextureCache textures;
    VideoCore::BufferCache buffers;
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    AmdGpu::ComputeProgram compute{};
    // The memory map's epoch the binder keys its kept lookups on.
    std::atomic<u64> mapping_epoch{0};
    ResourceBinder binder;
};

// The base must fit in 48 bits, or its top bits run into the stride. VSharp(0x7F'0000'0000, 4, 16)
// gives {0, 0x0004007F, 16, 0}: 16 records of 4 bytes.
inline std::array<u32, 4> VSharp(u64 base, u32 stride, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records, 0};
}

// `at` counts dwords. The buffer only grows, and a gap is filled with zeroes: four words at 16 in
// an empty buffer leave 20, the first 16 zero. `words` must not point into the same buffer, as the
// resize can move it.
inline void PutWords(Shader::Info& info, u32 at, std::span<const u32> words) {
    if (info.flattened_ud_buf.size() < at + words.size()) {
        info.flattened_ud_buf.resize(at + words.size());
    }
    std::copy(words.begin(), words.end(), info.flattened_ud_buf.begin() + at);
}

} // namespace binding_rig
