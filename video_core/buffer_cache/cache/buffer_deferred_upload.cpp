// The recorded command of a deferred upload (ORVANE_DEFERRED_PROTECT): the
// recording thread applies the synchronisation's page protections, reads
// the guest bytes into the staging memory reserved for them and records the
// copy, in one of two forms. With ORVANE_DEFERRED_COPY_CENSUS each copy is
// counted by the census (deferred_copy_census.h).
#include <algorithm>
#include <atomic>

#include "core/memory.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

using DeferredCopy = BufferCache::DeferredCopy;
using ProtectRange = PageManager::ProtectRange;

// The protections first, then the bytes: the copy carries the guest bytes
// as they are when the recording thread gets here.
void ReadDeferredCopies(const PageManager& pages, std::span<const DeferredCopy> deferred,
                        std::span<const ProtectRange> protects) {
    pages.ReconcileProtection(protects);
    const bool census = Core::Switches::deferred_copy_census;
    for (const DeferredCopy& copy : deferred) {
        u8* const host = reinterpret_cast<u8*>(copy.host_dst);
        if (!runtime_memory_read_backing(copy.guest_addr, host, copy.size)) {
            Core::Memory()->CopySparseMemory(copy.guest_addr, host, copy.size);
        }
        if (census) {
            NoteDeferredCopyCensus(copy.guest_addr, host, copy.size, copy.census_hash,
                                   copy.census_label, copy.census_offset, copy.census_size,
                                   copy.census_kind);
        }
    }
}

// The transfer form: the copy joins the open transfer group of its command
// buffer, which places a barrier only when the copy meets an earlier
// transfer of the group (the group's opening and closing barriers order it
// against everything else).
struct TransferUploadCommand {
    vk::Buffer staging;
    vk::Buffer target;
    Vulkan::Scheduler::TransferRange destination;
    Vulkan::Scheduler* scheduler;
    const PageManager* pages;

    void operator()(vk::CommandBuffer cmdbuf, std::span<const vk::BufferCopy> copies,
                    std::span<const DeferredCopy> deferred,
                    std::span<const ProtectRange> protects) const {
        ReadDeferredCopies(*pages, deferred, protects);
        scheduler->BeginTransferOnWorker(cmdbuf, Vulkan::Scheduler::TransferRange{}, destination);
        cmdbuf.copyBuffer(staging, target, static_cast<u32>(copies.size()), copies.data());
    }
};

// The barrier form: the copy between a barrier from everything earlier and
// one to everything later, both over the whole buffer.
struct BarrierUploadCommand {
    vk::Buffer staging;
    vk::Buffer target;
    vk::BufferMemoryBarrier2 before;
    vk::BufferMemoryBarrier2 after;
    const PageManager* pages;

    void operator()(vk::CommandBuffer cmdbuf, std::span<const vk::BufferCopy> copies,
                    std::span<const DeferredCopy> deferred,
                    std::span<const ProtectRange> protects) const {
        ReadDeferredCopies(*pages, deferred, protects);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr, 1,
                                                   &before, 0, nullptr});
        cmdbuf.copyBuffer(staging, target, static_cast<u32>(copies.size()), copies.data());
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr, 1,
                                                   &after, 0, nullptr});
    }
};

} // namespace

void BufferCache::RecordDeferredUpload(Buffer& buffer, vk::Buffer staging,
                                       std::span<const vk::BufferCopy> copies,
                                       const vk::BufferMemoryBarrier2& before,
                                       const vk::BufferMemoryBarrier2& after) {
    const std::span<const DeferredCopy> deferred{pending_copies};
    const std::span<const ProtectRange> protects{pending_protects};
    // Deferred synchronisations never run on a lane thread, so the lane
    // recorder's own uploads never come here: the switch alone decides.
    if (Vulkan::Scheduler::TransferCoalesceEnabled()) {
        Vulkan::Scheduler::TransferRange destination{buffer.Handle(), ~u64{0}, 0};
        for (const vk::BufferCopy& copy : copies) {
            destination.begin = std::min<u64>(destination.begin, copy.dstOffset);
            destination.end = std::max<u64>(destination.end, copy.dstOffset + copy.size);
        }
        scheduler.RecordArrays<true>(
            TransferUploadCommand{staging, buffer.Handle(), destination, &scheduler, &page_manager},
            copies, deferred, protects);
        TransferForms().uploads_transfer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    scheduler.RecordArrays(
        BarrierUploadCommand{staging, buffer.Handle(), before, after, &page_manager}, copies,
        deferred, protects);
    TransferForms().uploads_barrier.fetch_add(1, std::memory_order_relaxed);
}

} // namespace VideoCore
