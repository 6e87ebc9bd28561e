// Command-processor fills and copies, staged data writes and the upload of
// every buffer meeting a range.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"
#include "video_core/buffer_cache/cache/upload_ahead.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

constexpr u64 kStagedWriteLimit = 0x1FFFFFFF;

// The writer code of an operation, restored on every exit.
class WriterScope {
public:
    WriterScope(u8& code_, u64& value_, u8 entered) : code{code_}, value{value_} {
        saved_code = std::exchange(code, entered);
        saved_value = std::exchange(value, 0);
    }
    ~WriterScope() {
        code = saved_code;
        value = saved_value;
    }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;

private:
    u8& code;
    u64& value;
    u8 saved_code;
    u64 saved_value;
};

void StampReadWrite(Buffer& buffer, u64 now) {
    if (g_record_stream != 0) {
        return;
    }
    StampUse(buffer.read_tick, buffer.prev_read_tick, now);
    StampUse(buffer.write_tick, buffer.prev_write_tick, now);
}

vk::BufferMemoryBarrier2 RangeBarrier(vk::Buffer buffer, u64 offset, u64 size,
                                      vk::PipelineStageFlags2 src_stage,
                                      vk::AccessFlags2 src_access,
                                      vk::PipelineStageFlags2 dst_stage,
                                      vk::AccessFlags2 dst_access) {
    return {src_stage, src_access, dst_stage, dst_access, 0, 0, buffer, offset, size};
}

// Stores `value` into the whole words of [address, address + size) that lie
// in mapped guest memory; returns the bytes stored.
u64 CpuFill(u64 address, u32 size, u32 value) {
    const u64 words = runtime_memory_clamp(address, size & ~u32{3}) / 4;
    constexpr u64 kChunkWords = 4096;
    std::vector<u32> pattern(std::min(words, kChunkWords), value);
    for (u64 done = 0; done < words;) {
        const u64 n = std::min(kChunkWords, words - done);
        runtime_memory_write_backing(address + done * 4, pattern.data(), n * 4);
        done += n;
    }
    return words * 4;
}

// Copies within guest memory as memmove does; bytes outside mapped memory
// are neither read nor written. Returns the bytes written.
u64 CpuCopy(u64 destination, u64 source, u32 size) {
    const u64 n =
        std::min(runtime_memory_clamp(source, size), runtime_memory_clamp(destination, size));
    if (n == 0) {
        return 0;
    }
    std::vector<u8> bytes(n);
    if (!runtime_memory_read_backing(source, bytes.data(), n)) {
        return 0;
    }
    runtime_memory_write_backing(destination, bytes.data(), n);
    return n;
}

// [address, address + size) widened over the images it meets, so that one
// buffer holds the range and every image whole. An image that would take
// the range past 4 GiB, to address 0 or past the guest address space is
// dropped from the list (its bytes stay as the buffer holds them).
std::pair<u64, u32> TransferCoverImages(u64 address, u32 size,
                                        TexelImageSource::ImageRanges& images, u64 address_limit) {
    u64 begin = address;
    u64 end = address + size;
    const auto dropped = std::remove_if(
        images.begin(), images.end(), [&](const TexelImageSource::ImageRange& image) {
            const u64 lo = std::min(begin, image.address);
            const u64 hi = std::max(end, image.address + image.size);
            if (image.address == 0 ||
                image.size > address_limit - std::min(image.address, address_limit) ||
                hi - lo > std::numeric_limits<u32>::max()) {
                return true;
            }
            begin = lo;
            end = hi;
            return false;
        });
    images.erase(dropped, images.end());
    return {begin, static_cast<u32>(end - begin)};
}

} // namespace

TexelImageSource::ImageRanges BufferCache::WrittenImagesIn(u64 address, u64 size) {
    if (texel_images == nullptr || size == 0) {
        return {};
    }
    return texel_images->FindWrittenImages(address, size);
}

void BufferCache::PullImages(Buffer& buffer, const TexelImageSource::ImageRanges& images) {
    for (const TexelImageSource::ImageRange& image : images) {
        SynchronizeBufferFromImage(buffer, image.address, static_cast<u32>(image.size));
    }
}

void BufferCache::NoteCpuTransferWrite(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    // Guest memory changed behind the pages' watches: buffers and images
    // over it load it again, as after a CPU write.
    InvalidateMemory(address, size, InvalidateCommandProcessor);
    if (texel_images != nullptr) {
        texel_images->NoteTransferWrite(address, size, false);
    }
    // After a coherence point the read bindings no longer check: the
    // command processor's own write reaches the buffers now.
    if (g_native_coherent != 0 && native_coherent != 0) {
        ++coherent_stats.dma_syncs;
        SynchronizeBuffersInRange(address, size);
    }
}

void BufferCache::FillBuffer(u64 address, u32 size, u32 value, bool is_gds) {
    WriterScope writer{writer_code, writer_value, 8};
    if ((address & 3) != 0) {
        LOG_ERROR(Render,
                  "Fill of {} bytes at {:#x}{}: the address is not dword aligned; "
                  "not filled",
                  size, address, is_gds ? " of GDS" : "");
        return;
    }
    Buffer* target = nullptr;
    if (is_gds) {
        if (address >= kGdsSize) {
            LOG_ERROR(Render, "GDS fill at {:#x} lies outside the GDS; not filled", address);
            return;
        }
        size = static_cast<u32>(std::min<u64>(size, kGdsSize - address));
        target = gds_buffer.get();
    } else {
        // Images the GPU drew over the range hold its newest bytes: the fill
        // then runs on the GPU, over a buffer holding them, and the images
        // load their bytes from it again.
        TexelImageSource::ImageRanges images = WrittenImagesIn(address, size);
        if (images.empty() && !IsRegionGpuModified(address, size)) {
            NoteCpuTransferWrite(address, CpuFill(address, size, value));
            return;
        }
        // GPU-written pages lie in guest memory, below 2^40: the fill ends
        // there (page 0 is no guest memory at all).
        if (address == 0) {
            LOG_ERROR(Render, "Fill of {} bytes at address 0: not filled", size);
            return;
        }
        size = static_cast<u32>(std::min<u64>(size, kAddressLimit - address));
        const auto [begin, span] = TransferCoverImages(address, size, images, kAddressLimit);
        target = ObtainBuffer(begin, span, true, false).first;
        PullImages(*target, images);
        if (!images.empty() && texel_images != nullptr) {
            texel_images->NoteImageBytesInBuffers(begin, span);
        }
    }
    const u64 tick = scheduler.CurrentTick();
    StampReadWrite(*target, tick);
    if (is_gds) {
        if (g_record_stream == 0) {
            target->NoteAscDependency(0, kGdsSize, 1);
        }
    } else if (GfxAccessNotesOn()) {
        target->NoteGfxAccess(tick, 1, address, size, 8, nullptr);
    }
    const u64 offset = is_gds ? address : address - target->CpuAddr();
    if (size >= 4) {
        target->Fill(offset, size, value);
    }
    if (!is_gds && texel_images != nullptr) {
        texel_images->NoteTransferWrite(address, size, true);
    }
}

void BufferCache::CopyBuffer(u64 destination, u64 source, u32 size, bool destination_is_gds,
                             bool source_is_gds) {
    WriterScope writer{writer_code, writer_value, 4};
    if (size == 0) {
        return;
    }
    if ((destination_is_gds && destination + size > kGdsSize) ||
        (source_is_gds && source + size > kGdsSize)) {
        LOG_ERROR(Render, "Copy of {} bytes from {:#x}{} to {:#x}{} leaves the GDS; not copied",
                  size, source, source_is_gds ? " (GDS)" : "", destination,
                  destination_is_gds ? " (GDS)" : "");
        return;
    }
    // Images the GPU drew over either range hold its newest bytes: the copy
    // then runs on the GPU, over buffers holding them (a source reads what
    // the images show; images under the destination load their bytes from
    // its buffer again).
    TexelImageSource::ImageRanges source_images =
        source_is_gds ? TexelImageSource::ImageRanges{} : WrittenImagesIn(source, size);
    TexelImageSource::ImageRanges destination_images =
        destination_is_gds ? TexelImageSource::ImageRanges{} : WrittenImagesIn(destination, size);
    if (!destination_is_gds && !source_is_gds && source_images.empty() &&
        destination_images.empty() && !IsRegionGpuModified(destination, size) &&
        !IsRegionGpuModified(source, size)) {
        NoteCpuTransferWrite(destination, CpuCopy(destination, source, size));
        return;
    }
    // Only guest memory has buffers: an end at address 0 or reaching past
    // 2^40 names none, and the copy is refused as the GDS bounds refuse it.
    const auto outside = [](u64 address, u32 bytes) {
        return address == 0 || address >= kAddressLimit || bytes > kAddressLimit - address;
    };
    if ((!source_is_gds && outside(source, size)) ||
        (!destination_is_gds && outside(destination, size))) {
        LOG_ERROR(Render, "Copy of {} bytes from {:#x} to {:#x} leaves guest memory; not copied",
                  size, source, destination);
        return;
    }
    const auto [source_begin, source_span] =
        TransferCoverImages(source, size, source_images, kAddressLimit);
    const auto [destination_begin, destination_span] =
        TransferCoverImages(destination, size, destination_images, kAddressLimit);
    // Either lookup may join (and delete) the buffer the other found: look
    // again until both are live.
    Buffer* src = gds_buffer.get();
    Buffer* dst = gds_buffer.get();
    do {
        if (!source_is_gds) {
            src = &slots[FindBuffer(source_begin, source_span)];
        }
        if (!destination_is_gds) {
            dst = &slots[FindBuffer(destination_begin, destination_span)];
        }
    } while (src->is_deleted != 0 || dst->is_deleted != 0);
    if (!source_is_gds) {
        SynchronizeBuffer(*src, source, size, false, false);
        PullImages(*src, source_images);
    }
    if (!destination_is_gds) {
        // The images' bytes around the copy are the newest too: the whole
        // span is the GPU's.
        SynchronizeBuffer(*dst, destination_begin, destination_span, true, false);
        PullImages(*dst, destination_images);
        AddGpuModified(gpu_ranges, destination_begin, destination_span);
        NoteGpuWrite(destination, size);
        if (Vulkan::Scheduler::t_lane_mode) {
            LaneWarWait(scheduler, destination, destination + size);
        }
    }
    const u64 tick = scheduler.CurrentTick();
    if (g_record_stream == 0) {
        StampUse(src->read_tick, src->prev_read_tick, tick);
    }
    StampReadWrite(*dst, tick);
    if (g_lane_probe && !source_is_gds && Common::FaultMonitor::t_is_cp_thread &&
        !Vulkan::Scheduler::t_lane_mode) {
        LaneProbeTouch(source, source + size, tick, kLaneTouchClassRead, kLaneSiteCopySource);
    }
    if (GfxAccessNotesOn()) {
        if (!source_is_gds) {
            src->NoteGfxAccess(tick, 0, source, size, 4, nullptr);
        }
        if (!destination_is_gds) {
            dst->NoteGfxAccess(tick, 1, destination, size, 4, nullptr);
        }
    }
    if (g_record_stream == 0) {
        if (source_is_gds) {
            src->NoteAscDependency(0, kGdsSize, 0);
        }
        if (destination_is_gds) {
            dst->NoteAscDependency(0, kGdsSize, 1);
        }
    }
    const u64 src_offset = source_is_gds ? source : source - src->CpuAddr();
    const u64 dst_offset = destination_is_gds ? destination : destination - dst->CpuAddr();
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const std::array before{
        RangeBarrier(dst->Handle(), dst_offset, size, Stage::eAllCommands, Access::eMemoryRead,
                     Stage::eAllCommands, Access::eTransferWrite),
        RangeBarrier(src->Handle(), src_offset, size, Stage::eAllCommands, Access::eMemoryWrite,
                     Stage::eAllCommands, Access::eTransferRead)};
    const std::array after{
        RangeBarrier(dst->Handle(), dst_offset, size, Stage::eAllCommands, Access::eTransferWrite,
                     Stage::eAllCommands, Access::eMemoryRead),
        RangeBarrier(src->Handle(), src_offset, size, Stage::eAllCommands, Access::eTransferRead,
                     Stage::eAllCommands, Access::eMemoryWrite)};
    const vk::BufferCopy region{src_offset, dst_offset, size};
    const vk::Buffer src_handle = src->Handle();
    const vk::Buffer dst_handle = dst->Handle();
    scheduler.EndRendering();
    const bool noted = Core::Switches::upload_ahead_stats;
    if (noted) {
        UploadAheadStats().copies.fetch_add(1, std::memory_order_relaxed);
        NoteTransferBegin();
    }
    if (Vulkan::Scheduler::TransferCoalesceEnabled()) {
        // One transfer of the open group: a barrier only when it meets an
        // earlier transfer of the group.
        const Vulkan::Scheduler::TransferRange read{src_handle, src_offset, src_offset + size};
        const Vulkan::Scheduler::TransferRange write{dst_handle, dst_offset, dst_offset + size};
        scheduler.Record<true>([=, sched = &scheduler](vk::CommandBuffer cmdbuf) {
            sched->BeginTransferOnWorker(cmdbuf, read, write);
            cmdbuf.copyBuffer(src_handle, dst_handle, region);
        });
        TransferForms().copies_transfer.fetch_add(1, std::memory_order_relaxed);
    } else {
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{{}, 0, nullptr, 2, before.data(), 0, nullptr});
            cmdbuf.copyBuffer(src_handle, dst_handle, region);
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{{}, 0, nullptr, 2, after.data(), 0, nullptr});
        });
        TransferForms().copies_barrier.fetch_add(1, std::memory_order_relaxed);
    }
    if (noted) {
        NoteTransferEnd();
    }
    if (!destination_is_gds && texel_images != nullptr) {
        texel_images->NoteTransferWrite(destination, size, true);
        if (!source_images.empty() || !destination_images.empty()) {
            texel_images->NoteImageBytesInBuffers(destination_begin, destination_span);
        }
    }
}

void BufferCache::WriteDataBuffer(Buffer& buffer, u64 address, const void* data, u32 size) {
    WriterScope writer{writer_code, writer_value, 5};
    if (size == 0) {
        return;
    }
    NoteBatchWrite(address, size);
    const u64 tick = scheduler.CurrentTick();
    StampReadWrite(buffer, tick);
    if (GfxAccessNotesOn()) {
        buffer.NoteGfxAccess(tick, 1, address, size, 5, nullptr);
    }
    vk::Buffer source{};
    u64 source_offset = 0;
    if (size <= kStagedWriteLimit) {
        const auto [mapped, offset] = upload_buffer->Map(size, 0, true);
        std::memcpy(mapped, data, size);
        upload_buffer->Commit();
        source = upload_buffer->Handle();
        source_offset = offset;
    } else {
        auto temporary = std::make_shared<Buffer>(instance, scheduler, MemoryUsage::Upload, 0,
                                                  vk::BufferUsageFlagBits::eTransferSrc, size);
        std::memcpy(temporary->MappedData(), data, size);
        source = temporary->Handle();
        scheduler.DeferOperation([held = std::move(temporary)] {});
    }
    const u64 offset = address - buffer.CpuAddr();
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const vk::BufferMemoryBarrier2 before =
        RangeBarrier(buffer.Handle(), offset, size, Stage::eAllCommands, Access::eMemoryRead,
                     Stage::eTransfer, Access::eTransferWrite);
    const vk::BufferMemoryBarrier2 after =
        RangeBarrier(buffer.Handle(), offset, size, Stage::eTransfer, Access::eTransferWrite,
                     Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite);
    scheduler.EndRendering();
    const auto borrow = scheduler.BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = *borrow;
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &before, 0, nullptr});
    cmdbuf.copyBuffer(source, buffer.Handle(), vk::BufferCopy{source_offset, offset, size});
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &after, 0, nullptr});
}

void BufferCache::SynchronizeBuffersInRange(u64 address, u64 size) {
    CheckCpThread(1);
    if (size == 0) {
        return;
    }
    const u64 end = address + size < address ? kAddressLimit : address + size;
    std::vector<std::pair<u64, Common::SlotId>> met;
    {
        std::shared_lock lock{ranges_lock, std::defer_lock};
        if (Core::Switches::buffer_ranges_lock) {
            lock.lock();
        }
        auto it = registered_ranges.upper_bound(address);
        if (it != registered_ranges.begin() && std::prev(it)->second.first > address) {
            --it;
        }
        for (; it != registered_ranges.end() && it->first < end; ++it) {
            met.emplace_back(it->first, it->second.second);
        }
    }
    for (const auto& [begin, id] : met) {
        Buffer& buffer = slots[id];
        const u64 lo = std::max(address, buffer.CpuAddr());
        const u64 hi = std::min(end, buffer.CpuAddr() + buffer.SizeBytes());
        if (lo < hi) {
            SynchronizeBuffer(buffer, lo, static_cast<u32>(hi - lo), false, false);
        }
    }
}

} // namespace VideoCore
