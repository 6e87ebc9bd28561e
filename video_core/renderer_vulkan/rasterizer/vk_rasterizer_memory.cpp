// Guest-memory forwarding: the runner's map, unmap and invalidate events,
// the page manager's CPU write and read faults, and the command processor's
// fills and copies reach the caches through here, and only for memory
// mapped for the GPU.
#include <atomic>
#include <cstring>

#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// The range goes into mapped_ranges before mapped_gen moves and before MappingChanged(), so
// whoever sees the new generation also finds the new range. A size of 0 still moves the
// generation, though Add then changes nothing.
void Rasterizer::MapMemory(u64 address, u64 size) {
    // A range that would wrap past 2^64 ends there.
    const u64 end = address + size < address ? ~u64{0} : address + size;
    u64 highest = highest_mapped_end.load(std::memory_order_relaxed);
    if (end > highest) {
        highest_mapped_end.store(end, std::memory_order_relaxed);
        LOG_INFO(Render_Vulkan, "GPU map: highest mapped end now {:#x} ({} GB; map {:#x} + {:#x})",
                 end, end >> 30, address, size);
    }
    mapped_ranges.Add(address, end);
    mapped_gen.fetch_add(1, std::memory_order_acq_rel);
    events->MappingChanged();
    // Add drops an empty range by itself; this call takes the raw size, so it needs its own test
    // for 0.
    if (size != 0 && Common::ReadbackOffload::g_enabled) {
        events->BufferEraseUnmapped(address, size);
    }
}

// The caches hear of the unmap while the range is still in the set, and only then is it cut out.
// The generation moves on both sides of that work: if it was 7, it reads 8 while the caches are
// cleared and 9 once the range is gone. An answer noted at 8, when the range still counted as
// mapped, is therefore stale at 9.
void Rasterizer::UnmapMemory(u64 address, u64 size) {
    const u64 end = address + size < address ? ~u64{0} : address + size;
    mapped_gen.fetch_add(1, std::memory_order_acq_rel);
    events->BufferBeginUnmap(address, size);
    // This goes straight to the events and not through InvalidateMemory, so an unmap takes none of
    // PrepareFault's steps: no mapping test, no fault counting, no drain.
    events->BufferInvalidate(address, size, VideoCore::InvalidateOther);
    events->TextureUnmap(address, size);
    mapped_ranges.Subtract(address, end);
    mapped_gen.fetch_add(1, std::memory_order_acq_rel);
    events->MappingChanged();
}

// Two maps that touch are joined in the set, so a range that crosses from one into the other still
// counts as mapped. A size of 0 never does.
bool Rasterizer::IsMapped(u64 address, u64 size) {
    return mapped_ranges.Contains(address, size);
}

bool Rasterizer::MappedInterval(u64 address, u64& start, u64& end) const {
    return mapped_ranges.IntervalOf(address, start, end);
}

namespace {

// The first fault of the split front while it holds the pipeline cache's
// lock, once per kind: lean mode 2's own lookup (which takes the lock for
// its capture), or the ordinary front lookup.
void MemoryFrontFaultInLock(u64 address) {
    if (Core::Switches::lean_parse == 2) {
        static std::atomic<bool> logged{false};
        // exchange returns the old value, so of several threads arriving together just one sees
        // false and logs. Each branch has a static flag of its own, so one kind does not silence
        // the other.
        if (!logged.exchange(true, std::memory_order_relaxed)) {
            LOG_CRITICAL(Render, "Lean L2: FRONT fault under the pipeline cache lock at {:#x}",
                         address);
        }
        return;
    }
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Render,
                    "Split front: guest-memory fault at {:#x} while the front holds the pipeline "
                    "cache's lock; it completes without waiting for the back (logged once)",
                    address);
    }
}

} // namespace

// The common first half of InvalidateMemory and ReadMemory. False means the range is not wholly
// mapped, and the callers then return without touching a cache. Whatever waiting the fault needs
// happens in here, so it is over before the callers raise their events.
bool Rasterizer::PrepareFault(u64 address, u64 size, bool is_read) {
    if (!IsMapped(address, size)) {
        return false;
    }
    if (AmdGpu::t_lean_worker) {
        LeanNoteWorkerFault(address);
    }
    if (AmdGpu::CpSplit::t_is_front) {
        // front_faults counts just the faults taken under the lock; other front faults go on to
        // the drain uncounted here.
        if (AmdGpu::t_front_in_lock) {
            AmdGpu::g_lean_l2.front_faults.fetch_add(1, std::memory_order_relaxed);
            MemoryFrontFaultInLock(address);
        }
        // The front waits for the back before the caches are touched. While
        // the front holds the pipeline cache's lock it must not wait (the
        // back may wait for that lock), so such a fault completes without
        // the drain.
        const AmdGpu::CpSplit::FrontDrain drain =
            AmdGpu::CpSplit::g_front_drain.load(std::memory_order_acquire);
        // A null pointer means no drain is installed, and the fault goes on without one. The
        // acquire load makes what the installing thread wrote before a release store of the
        // pointer visible to the call.
        if (drain != nullptr && !AmdGpu::t_front_in_lock) {
            drain(address, size, is_read, AmdGpu::CpSplit::kDrainFault);
        }
    }
    return true;
}

// Has two ways of working. With a wait hook set on the thread, the fault waits through it, or is
// merely recorded if the thread holds the lock. Without a hook, the fault goes into
// g_lean_fault_stats and raises the thread's t_lean_fault flag.
void Rasterizer::LeanNoteWorkerFault(u64 address) {
    if (AmdGpu::t_lean_l2_wait != nullptr) {
        if (!AmdGpu::t_lean_in_lock) {
            AmdGpu::g_lean_l2.worker_faults.fetch_add(1, std::memory_order_relaxed);
            AmdGpu::t_lean_l2_wait(AmdGpu::t_lean_l2_ctx);
            return;
        }
        // fetch_add returns the count before this fault, so 0 marks the first one, and later
        // faults are counted without a log line.
        if (AmdGpu::g_lean_l2.in_lock_faults.fetch_add(1, std::memory_order_relaxed) == 0) {
            LOG_CRITICAL(Render,
                         "Lean L2: worker fault while holding the pipeline cache lock at {:#x} "
                         "(completes without the back wait)",
                         address);
        }
        // The exchange succeeds only while the field is still 0, so the first nonzero address
        // stays and later ones leave it alone.
        u64 expected = 0;
        AmdGpu::g_lean_l2.first_in_lock_address.compare_exchange_strong(expected, address);
        return;
    }
    AmdGpu::g_lean_fault_stats.faults.fetch_add(1, std::memory_order_relaxed);
    // The index keeps growing once the table is full. With room for N addresses, fault N + 1 gets
    // index N, fails the test below and is counted without its address.
    const u32 index = AmdGpu::g_lean_fault_stats.next_index.fetch_add(1, std::memory_order_relaxed);
    if (index < AmdGpu::g_lean_fault_stats.addresses.size()) {
        AmdGpu::g_lean_fault_stats.addresses[index].store(address, std::memory_order_relaxed);
    }
    AmdGpu::t_lean_fault = true;
}

// The result tells the caller whether the address was the GPU's concern: false leaves both caches
// as they were. Once PrepareFault agrees, both caches are told, since either may hold the bytes.
bool Rasterizer::InvalidateMemory(u64 address, u64 size, int origin) {
    if (!PrepareFault(address, size, false)) {
        return false;
    }
    events->BufferInvalidate(address, size, origin);
    events->TextureInvalidate(address, size);
    return true;
}

// Unlike InvalidateMemory, a read is passed to the buffer cache alone.
bool Rasterizer::ReadMemory(u64 address, u64 size) {
    if (!PrepareFault(address, size, true)) {
        return false;
    }
    events->BufferRead(address, size);
    return true;
}

void Rasterizer::FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) {
    buffer_cache.FillBuffer(address, bytes, value, is_gds);
}

void Rasterizer::CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                            bool source_is_gds) {
    buffer_cache.CopyBuffer(destination, source, bytes, destination_is_gds, source_is_gds);
}

// Waits for nothing itself; the two AfterIdle readers call Finish() first. An unmapped buffer or a
// word that does not fit whole gives 0.
u32 Rasterizer::ReadDataFromGds(u32 offset) {
    VideoCore::Buffer& gds = buffer_cache.GdsBuffer();
    const u8* data = gds.MappedData();
    // The space left is compared, not offset + 4, which could wrap in 32 bits. With 65536 bytes
    // and offset 65533, three bytes are left and the answer is 0. The test offset > size comes
    // first so that the subtraction cannot go below zero.
    if (data == nullptr || offset > gds.SizeBytes() || gds.SizeBytes() - offset < sizeof(u32)) {
        return 0;
    }
    u32 word = 0;
    // memcpy because the offset need not be a multiple of four.
    std::memcpy(&word, data + offset, sizeof(word));
    return word;
}

u32 Rasterizer::ReadGdsAfterIdle(u32 offset) {
    Finish();
    return ReadDataFromGds(offset);
}

// One Finish() serves the whole span, where a ReadGdsAfterIdle per word would call it each time.
void Rasterizer::ReadGdsWordsAfterIdle(u32 offset, std::span<u32> words) {
    Finish();
    for (size_t i = 0; i < words.size(); ++i) {
        // In 64 bits: an offset near the top cannot wrap back into the GDS.
        const u64 at = u64{offset} + u64{i} * sizeof(u32);
        // With offset 0xFFFFFFFC the second word lies at 0x100000000 and reads as 0; a 32-bit sum
        // would have come round to offset 0.
        words[i] = at <= 0xFFFFFFFFu ? ReadDataFromGds(static_cast<u32>(at)) : 0;
    }
}

// --- the real caches' side of the events --------------------------------------------

void Rasterizer::Shared::Forward::BufferInvalidate(u64 address, u64 size, int origin) {
    shared.buffer_cache.InvalidateMemory(address, size,
                                         static_cast<VideoCore::InvalidateOrigin>(origin));
}
void Rasterizer::Shared::Forward::BufferRead(u64 address, u64 size) {
    shared.buffer_cache.ReadMemory(address, size, false, false);
}
void Rasterizer::Shared::Forward::BufferBeginUnmap(u64 address, u64 size) {
    shared.buffer_cache.BeginGpuUnmap(address, size);
}
void Rasterizer::Shared::Forward::BufferEraseUnmapped(u64 address, u64 size) {
    shared.buffer_cache.EraseUnmappedRange(address, size);
}

void Rasterizer::Shared::Forward::MappingChanged() {
    // DrawRepeatMatch keeps this epoch in its snapshot, so a map or unmap between two draws stops
    // the second from passing as a repeat.
    shared.mapping_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void Rasterizer::Shared::Forward::TextureInvalidate(u64 address, u64 size) {
    shared.texture_cache.InvalidateMemory(address, size);
}

void Rasterizer::Shared::Forward::TextureUnmap(u64 address, u64 size) {
    shared.texture_cache.UnmapMemory(address, size);
}

void Rasterizer::Shared::Forward::DumpImages(std::span<const u64> addresses, u32 dump_index) {
    shared.texture_cache.DebugDumpImages(addresses, dump_index);
}

void Rasterizer::Shared::Forward::ProcessFaultBuffer() {
    shared.buffer_cache.ProcessFaultBuffer();
}

u64 Rasterizer::Shared::Forward::FaultedPages() {
    return shared.buffer_cache.Faults().TotalFaults();
}

void Rasterizer::Shared::Forward::ProcessDownloadImages() {
    shared.texture_cache.ProcessDownloadImages();
}

void Rasterizer::Shared::Forward::GarbageCollectImages() {
    shared.texture_cache.GarbageCollectImages();
}

void Rasterizer::Shared::Forward::GarbageCollectSamplers() {
    shared.texture_cache.GarbageCollectSamplers();
}

void Rasterizer::Shared::Forward::AdvanceAgeTick() {
    shared.texture_cache.AdvanceAgeTick();
}

void Rasterizer::Shared::Forward::RunBufferCollector() {
    shared.buffer_cache.RunGarbageCollector();
}

} // namespace Vulkan
