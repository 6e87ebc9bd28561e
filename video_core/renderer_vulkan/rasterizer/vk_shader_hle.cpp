// The guest copy shader carried out as buffer copies.
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "common/logging/log.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// Guest memory that has buffers: below 2^40, address 0 excluded.
constexpr u64 kHleAddressLimit = u64{1} << 40;

// The copy regions of the dispatch being replaced, kept between dispatches
// so that only a longer list than ever before allocates (command-processor
// thread only).
std::vector<vk::BufferCopy> hle_copy_regions;

// Each refused input is reported the first time it is met.
std::atomic<bool> hle_reported_strides{false};
std::atomic<bool> hle_reported_buffers{false};
std::atomic<bool> hle_reported_list{false};
std::atomic<bool> hle_reported_run{false};

bool HleFirstReport(std::atomic<bool>& reported) {
    return !reported.exchange(true, std::memory_order_relaxed);
}

u64 HleGuestClamp(u64 address, u64 length) {
    return runtime_memory_clamp(address, length);
}

bool HleGuestRead(u64 address, void* destination, u64 length) {
    return AmdGpu::GuestMemory::Read(address, destination, length);
}

// A range the buffer cache may hold: wholly in mapped guest memory below
// 2^40 and not at address 0.
bool HleCopyableRange(u64 address, u64 size) {
    return address != 0 && address < kHleAddressLimit && size <= kHleAddressLimit - address &&
           AmdGpu::GuestMemory::IsMapped(address, size);
}

void HleGlobalBarrier(Scheduler& scheduler, vk::PipelineStageFlags src_stage,
                      vk::PipelineStageFlags dst_stage, vk::AccessFlags src_access,
                      vk::AccessFlags dst_access) {
    const vk::MemoryBarrier barrier{src_access, dst_access};
    const auto borrow = scheduler.BorrowCommandBuffer();
    borrow.Get().pipelineBarrier(src_stage, dst_stage, vk::DependencyFlagBits::eByRegion, barrier,
                                 {}, {});
}

// The buffers the cache holds for one run's spans: the source read, the
// destination written. None when a span leaves mapped guest memory (or no
// stable pair is found).
enum class HleRunBuffers { Obtained, OutsideGuestMemory, Unstable };

HleRunBuffers HleObtainRunBuffers(VideoCore::BufferCache& cache, u64 src_address, u64 dst_address,
                                  const HleCopyRun& run, std::pair<VideoCore::Buffer*, u32>& from,
                                  std::pair<VideoCore::Buffer*, u32>& to) {
    // A run of several regions spans at most 64 MiB, a run of one its size
    // (below 2^32 bytes): both fit the cache's 32-bit sizes.
    if (!HleCopyableRange(src_address, run.src_span) ||
        !HleCopyableRange(dst_address, run.dst_span)) {
        return HleRunBuffers::OutsideGuestMemory;
    }
    const u32 src_size = static_cast<u32>(run.src_span);
    const u32 dst_size = static_cast<u32>(run.dst_span);
    // Either lookup may join (and delete) the buffer the other found: look
    // again until both are live (the second round finds a settled cache).
    for (u32 round = 0; round < 4; ++round) {
        from = cache.ObtainBuffer(src_address, src_size, false, false);
        to = cache.ObtainBuffer(dst_address, dst_size, true, false);
        if (from.first->is_deleted == 0 && to.first->is_deleted == 0) {
            return HleRunBuffers::Obtained;
        }
    }
    return HleRunBuffers::Unstable;
}

// Records the copy of one run whose regions address the obtained buffers.
void HleRecordRun(Scheduler& scheduler, const std::pair<VideoCore::Buffer*, u32>& from,
                  const std::pair<VideoCore::Buffer*, u32>& to, const HleCopyRun& run,
                  std::span<vk::BufferCopy> regions) {
    const vk::Buffer src = from.first->Handle();
    const vk::Buffer dst = to.first->Handle();
    const u64 src_low = from.second;
    const u64 dst_low = to.second;
    const bool overlapping =
        src == dst && src_low < dst_low + run.dst_span && dst_low < src_low + run.src_span;
    if (!overlapping) {
        const auto borrow = scheduler.BorrowCommandBuffer();
        borrow.Get().copyBuffer(src, dst, regions);
        return;
    }
    // The source and destination bytes share one buffer: a copy may not
    // read what it writes, so the source span goes through a buffer of its
    // own first (released when the batch completes).
    auto staging = std::make_shared<VideoCore::Buffer>(
        scheduler.GetInstance(), scheduler, VideoCore::MemoryUsage::DeviceLocal, 0,
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst,
        run.src_span);
    for (vk::BufferCopy& region : regions) {
        region.srcOffset -= src_low;
    }
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        borrow.Get().copyBuffer(src, staging->Handle(), vk::BufferCopy{src_low, 0, run.src_span});
    }
    HleGlobalBarrier(scheduler, vk::PipelineStageFlagBits::eTransfer,
                     vk::PipelineStageFlagBits::eTransfer, vk::AccessFlagBits::eTransferWrite,
                     vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        borrow.Get().copyBuffer(staging->Handle(), dst, regions);
    }
    scheduler.DeferOperation([held = std::move(staging)] {});
}

bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& program,
                          Rasterizer& rasterizer) {
    if (info.buffers.size() < 3) {
        if (HleFirstReport(hle_reported_buffers)) {
            LOG_ERROR(Render_Vulkan,
                      "Copy shader {:#x} has {} buffers, not 3; it is dispatched as it is",
                      info.pgm_hash, info.buffers.size());
        }
        return false;
    }
    const AmdGpu::Buffer list = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer source = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer destination = info.buffers[2].GetSharp(info);
    if (source.Stride() != destination.Stride() || list.Stride() != sizeof(HleCopyEntry)) {
        if (HleFirstReport(hle_reported_strides)) {
            LOG_ERROR(Render_Vulkan,
                      "Copy shader: source stride {}, destination stride {}, list stride {} "
                      "(equal strides and a list stride of 12 expected); it is dispatched as "
                      "it is",
                      source.Stride(), destination.Stride(), list.Stride());
        }
        return false;
    }
    const u32 stride = source.Stride();
    const u32 groups = program.DimX();
    VideoCore::BufferCache& cache = rasterizer.GetBufferCache();
    Scheduler& scheduler = rasterizer.GetScheduler();

    // The list may have been written by the GPU: where guest reads of
    // GPU-written pages fault their bytes back (TOVI_READBACKS 2), the
    // list's newest bytes come down into guest memory first, as such a read
    // would bring them; otherwise the list is read as guest memory holds it.
    const u64 list_address = list.BaseAddress();
    if (groups != 0 && list_address != 0 && VideoCore::ReadbacksMode() == 2) {
        const u64 listed = std::min(runtime_memory_clamp(list_address, u64{groups} * 12),
                                    kHleAddressLimit - list_address);
        if (listed != 0 && cache.IsRegionGpuModified(list_address, listed)) {
            cache.ReadMemory(list_address, listed, false, false);
        }
    }
    std::vector<vk::BufferCopy>& regions = hle_copy_regions;
    const u32 entries =
        ReadHleCopyRegions(list_address, groups, stride, GuestHleCopyMemory(), regions);
    if (entries < groups && HleFirstReport(hle_reported_list)) {
        LOG_ERROR(Render_Vulkan,
                  "Copy shader: {} of the {} entries at {:#x} lie in mapped guest memory; the "
                  "list ends there",
                  entries, groups, list_address);
    }

    scheduler.EndRendering();
    HleGlobalBarrier(scheduler, vk::PipelineStageFlagBits::eAllCommands,
                     vk::PipelineStageFlagBits::eTransfer, vk::AccessFlagBits::eMemoryWrite,
                     vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
    bool copied = false;
    for (size_t first = 0; first < regions.size();) {
        const HleCopyRun run = NextHleCopyRun(regions, first);
        first += run.count;
        const u64 src_address = source.BaseAddress() + run.src_begin;
        const u64 dst_address = destination.BaseAddress() + run.dst_begin;
        std::pair<VideoCore::Buffer*, u32> from{};
        std::pair<VideoCore::Buffer*, u32> to{};
        const HleRunBuffers obtained =
            HleObtainRunBuffers(cache, src_address, dst_address, run, from, to);
        if (obtained != HleRunBuffers::Obtained) {
            if (obtained == HleRunBuffers::Unstable || HleFirstReport(hle_reported_run)) {
                LOG_ERROR(Render_Vulkan,
                          "Copy shader: the copy of {:#x}+{:#x} to {:#x}+{:#x} {}; that run is "
                          "not copied",
                          src_address, run.src_span, dst_address, run.dst_span,
                          obtained == HleRunBuffers::Unstable ? "found no stable buffers"
                                                              : "leaves mapped guest memory");
            }
            continue;
        }
        const std::span<vk::BufferCopy> run_regions =
            std::span{regions}.subspan(run.first, run.count);
        for (vk::BufferCopy& region : run_regions) {
            region.srcOffset = region.srcOffset - run.src_begin + from.second;
            region.dstOffset = region.dstOffset - run.dst_begin + to.second;
        }
        LOG_TRACE(Render_Vulkan, "HLE buffer copy: src_size = {}, dst_size = {}", run.src_span,
                  run.dst_span);
        // The runs are copied in list order: a run may read or write what
        // an earlier one wrote.
        if (copied) {
            HleGlobalBarrier(
                scheduler, vk::PipelineStageFlagBits::eTransfer,
                vk::PipelineStageFlagBits::eTransfer, vk::AccessFlagBits::eTransferWrite,
                vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite);
        }
        HleRecordRun(scheduler, from, to, run, run_regions);
        copied = true;
    }
    HleGlobalBarrier(scheduler, vk::PipelineStageFlagBits::eTransfer,
                     vk::PipelineStageFlagBits::eAllCommands, vk::AccessFlagBits::eTransferWrite,
                     vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite);
    return true;
}

} // namespace

HleCopyMemory GuestHleCopyMemory() {
    return {HleGuestClamp, HleGuestRead};
}

vk::BufferCopy HleCopyRegion(const HleCopyEntry& entry, u32 stride) {
    const u32 src = entry.src_index * stride;
    const u32 dst = entry.dst_index * stride;
    const u32 size = (entry.count_minus_one + 1) * stride;
    return vk::BufferCopy{src, dst, size};
}

u32 ReadHleCopyRegions(u64 address, u32 count, u32 stride, const HleCopyMemory& memory,
                       std::vector<vk::BufferCopy>& regions) {
    regions.clear();
    const u64 wanted = u64{count} * sizeof(HleCopyEntry);
    if (count == 0 || address == 0 || wanted > ~u64{0} - address) {
        return 0;
    }
    const u64 mapped = std::min(memory.clamp(address, wanted), wanted);
    const u32 readable = static_cast<u32>(mapped / sizeof(HleCopyEntry));
    if (regions.capacity() < readable) {
        regions = std::vector<vk::BufferCopy>{};
        regions.reserve(readable);
    }
    std::array<HleCopyEntry, 512> chunk;
    u32 read = 0;
    while (read < readable) {
        const u32 take = std::min<u32>(readable - read, static_cast<u32>(chunk.size()));
        if (!memory.read(address + u64{read} * sizeof(HleCopyEntry), chunk.data(),
                         u64{take} * sizeof(HleCopyEntry))) {
            break;
        }
        for (u32 i = 0; i < take; ++i) {
            const vk::BufferCopy region = HleCopyRegion(chunk[i], stride);
            if (region.size != 0) {
                regions.push_back(region);
            }
        }
        read += take;
    }
    return read;
}

HleCopyRun NextHleCopyRun(std::span<const vk::BufferCopy> regions, size_t first) {
    HleCopyRun run{.first = first};
    u64 src_low = 0, src_high = 0, dst_low = 0, dst_high = 0;
    for (size_t i = first; i < regions.size(); ++i) {
        const vk::BufferCopy& region = regions[i];
        const u64 src_end = region.srcOffset + region.size;
        const u64 dst_end = region.dstOffset + region.size;
        const bool alone = run.count == 0;
        const u64 next_src_low = alone ? region.srcOffset : std::min(src_low, region.srcOffset);
        const u64 next_src_high = alone ? src_end : std::max(src_high, src_end);
        const u64 next_dst_low = alone ? region.dstOffset : std::min(dst_low, region.dstOffset);
        const u64 next_dst_high = alone ? dst_end : std::max(dst_high, dst_end);
        if (!alone && (next_src_high - next_src_low > kHleCopyRunSpan ||
                       next_dst_high - next_dst_low > kHleCopyRunSpan)) {
            break;
        }
        src_low = next_src_low;
        src_high = next_src_high;
        dst_low = next_dst_low;
        dst_high = next_dst_high;
        ++run.count;
    }
    run.src_begin = src_low;
    run.src_span = src_high - src_low;
    run.dst_begin = dst_low;
    run.dst_span = dst_high - dst_low;
    return run;
}

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer) {
    if (info.pgm_hash != kCopyShaderHash) {
        return false;
    }
    return ExecuteCopyShaderHLE(info, program, rasterizer);
}

} // namespace Vulkan
