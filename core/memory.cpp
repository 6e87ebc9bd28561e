/*
 * Carries memory events from the runner to the graphics side, and data between the graphics side
 * and guest memory. Events enter through three static hooks, which WithRasterizer passes to the
 * stored rasterizer under a count that SetRasterizer waits on. GPU results enter at
 * TryWriteBackingDownload, which cuts the excluded words out and sends the remaining pieces to
 * TryWriteBacking. Large reads enter at CopySparseMemory, which may split them into chunks that
 * CopySparseChunk walks region by region.
 */
#include "core/memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shim/copy_pool.h"
#include "shim/diagnostics.h"
#include "shim/stats.h"

namespace Core {

namespace {

// Hook deliveries inside the stored rasterizer; SetRasterizer waits for them
// before the rasterizer it replaces may go away.
std::atomic<u32> g_active_hooks{0};

// One hook delivery with the stored rasterizer, if any.
template <typename Call>
void WithRasterizer(Call&& call) {
    // Counted before the pointer is read: in the other order SetRasterizer could see zero while
    // this thread already holds the old pointer.
    g_active_hooks.fetch_add(1, std::memory_order_seq_cst);
    if (RasterizerMemory* r = Memory()->Rasterizer()) {
        call(*r);
    }
    // Release order makes the work done in the rasterizer visible to the SetRasterizer call that
    // reads the zero.
    g_active_hooks.fetch_sub(1, std::memory_order_release);
}

void MapHook(u64 address, u64 length) {
    WithRasterizer([&](RasterizerMemory& r) { r.MapMemory(address, length); });
}

void UnmapHook(u64 address, u64 length) {
    WithRasterizer([&](RasterizerMemory& r) { r.UnmapMemory(address, length); });
}

void InvalidateHook(u64 address, u64 length) {
    Memory()->InvalidateMemory(address, length);
}

u64 Pages(u64 length) {
    // Rounds up without adding to the length first, so a huge length cannot overflow: 4096 gives
    // 1, 4097 gives 2, 0 gives 0.
    return length / 4096 + (length % 4096 != 0 ? 1 : 0);
}

} // namespace

MemoryManager* Memory() {
    return Common::Singleton<MemoryManager>::Instance();
}

void MemoryManager::SetRasterizer(RasterizerMemory* r) {
    // The new pointer goes in before the wait, so hooks that start during it no longer pick up the
    // old one. A call from inside a hook would wait for its own count forever.
    rasterizer.store(r, std::memory_order_seq_cst);
    // A hook already inside the rasterizer replaced here finishes first.
    while (g_active_hooks.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    runtime_memory_set_gpu_hooks(&MapHook, &UnmapHook, &InvalidateHook);
}

void MemoryManager::InvalidateMemory(u64 address, u64 length) {
    WithRasterizer([&](RasterizerMemory& r) { r.InvalidateMemory(address, length, 0); });
}

u64 MemoryManager::ClampRangeSize(u64 address, u64 length) const {
    return runtime_memory_clamp(address, length);
}

u64 MemoryManager::TryClampRangeSize(u64 address, u64 length) const {
    if (!runtime_memory_is_mapped(address, 1)) {
        return 0;
    }
    return runtime_memory_clamp(address, length);
}

bool MemoryManager::IsValidMapping(u64 address, u64 length) const {
    // A zero length is checked as one byte, so the answer then depends on whether `address` itself
    // is mapped.
    return runtime_memory_is_mapped(address, length == 0 ? 1 : length);
}

bool MemoryManager::FullyBacked(u64 address, u64 length) const {
    return runtime_memory_is_mapped(address, length);
}

bool MemoryManager::TryReadBacking(u64 address, void* destination, u64 length) const {
    return runtime_memory_read_backing(address, destination, length);
}

bool MemoryManager::TryReadGuest(u64 address, void* destination, u64 length) const {
    if (runtime_memory_read_backing(address, destination, length)) {
        return true;
    }
    std::memset(destination, 0, length);
    return false;
}

bool MemoryManager::TryWriteBacking(u64 address, const void* source, u64 length) const {
    // The hook and both diagnostic notes run ahead of the write and whatever its result, so they
    // also see writes that then fail.
    if (auto hook = g_backing_write_hook.load(std::memory_order_acquire)) {
        hook(address, length);
    }
    ToviWriteLog::Note(address, source, length, ToviWriteLog::Backing);
    ToviReadbackDiff::NoteApply(address, source, length);
    return runtime_memory_write_backing(address, source, length);
}

void MemoryManager::ExcludeFromDownloads(u64 address) {
    // The lock only orders writers among themselves; TryWriteBackingDownload reads the list
    // without it.
    std::scoped_lock lock{exclusion_mutex};
    const u32 count = exclusion_count.load(std::memory_order_relaxed);
    for (u32 i = 0; i < count; ++i) {
        if (exclusions[i].load(std::memory_order_relaxed) == address) {
            return;
        }
    }
    if (count == MaxExclusions) {
        return;
    }
    // The slot is filled before the count is released, so a reader that acquires the count finds
    // every slot below it filled.
    exclusions[count].store(address, std::memory_order_relaxed);
    exclusion_count.store(count + 1, std::memory_order_release);
}

bool MemoryManager::TryWriteBackingDownload(u64 address, const void* source, u64 length) {
    const u32 count = exclusion_count.load(std::memory_order_acquire);
    if (count == 0) {
        return TryWriteBacking(address, source, length);
    }
    const u64 end = address + length;
    std::array<u64, MaxExclusions> hits;
    u32 hit_count = 0;
    for (u32 i = 0; i < count; ++i) {
        const u64 p = exclusions[i].load(std::memory_order_relaxed);
        // Overlap test of the word [p, p + 4) with [address, end). For the range 100 to 120 a word
        // at 98 counts, since 102 > 100, but one at 120 does not.
        if (p < end && p + 4 > address) {
            hits[hit_count++] = p;
        }
    }
    if (hit_count == 0) {
        return TryWriteBacking(address, source, length);
    }
    // The list is in insertion order, while the loop below only moves forward through the range.
    std::sort(hits.begin(), hits.begin() + hit_count);
    skipped_words.fetch_add(hit_count, std::memory_order_relaxed);

    const u8* bytes = static_cast<const u8*>(source);
    bool ok = true;
    u64 position = address;
    for (u32 i = 0; i < hit_count; ++i) {
        // With address 100, length 20 and words at 98 and 108, the first word writes nothing and
        // moves position to 102. The second writes 102 to 108 from source offset 2 and moves
        // position to 112, and the tail after the loop writes 112 to 120.
        const u64 p = hits[i];
        const u64 piece_end = std::max(p, address);
        if (piece_end > position) {
            // The &= still makes the call after an earlier failure, so one bad piece does not stop
            // the later ones.
            ok &= TryWriteBacking(position, bytes + (position - address), piece_end - position);
        }
        position = std::max(position, std::min(p + 4, end));
    }
    if (end > position) {
        ok &= TryWriteBacking(position, bytes + (position - address), end - position);
    }
    return ok;
}

void MemoryManager::CopySparseMemory(u64 address, u8* destination, u64 length) const {
    if (length == 0) {
        return;
    }
    if (length >= ParallelCopyMin && ToviCopy::Enabled()) {
        // Rounds up so that a remainder gets its own chunk: 1 MiB + 1 byte makes 5 chunks, the
        // last one byte long. Chunks write separate parts of the destination and so need no lock.
        const u64 chunks = (length + ParallelCopyChunk - 1) / ParallelCopyChunk;
        ToviCopy::ParallelFor(chunks, [&](u64 i) {
            const u64 offset = i * ParallelCopyChunk;
            CopySparseChunk(address + offset, destination + offset,
                            std::min(ParallelCopyChunk, length - offset));
        });
        return;
    }
    CopySparseChunk(address, destination, length);
}

void MemoryManager::CopySparseChunk(u64 address, u8* destination, u64 length) const {
    while (length > 0) {
        u64 start = 0;
        u64 region_end = 0;
        bool backed = false;
        u64 piece = length;
        if (runtime_memory_region(address, &start, &region_end, &backed)) {
            // The piece ends at the region's end: at 0x4800 with 0x1000 bytes left and a region
            // ending at 0x5000 it is 0x800. In all other cases it stays the whole remainder, so
            // each pass makes progress and the loop ends.
            if (region_end > address) {
                piece = std::min(region_end - address, length);
            }
        } else {
            backed = false;
        }
        // A backing that cannot be read reads as zero, like a gap: the guest
        // address itself may not be accessible.
        if (!backed || !runtime_memory_read_backing(address, destination, piece)) {
            std::memset(destination, 0, piece);
        }
        destination += piece;
        address += piece;
        length -= piece;
    }
}

namespace AddressSpace {

void Protect(u64 address, u64 length, MemoryPermission permission) {
    const u32 bits = static_cast<u32>(permission);
    ToviStats::protect_calls.fetch_add(1, std::memory_order_relaxed);
    ToviStats::protect_pages.fetch_add(Pages(length), std::memory_order_relaxed);
    // Without the write bit, both None and Read count as revoking.
    if ((bits & 2) == 0) {
        ToviStats::protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        ToviStats::protect_revoke_pages.fetch_add(Pages(length), std::memory_order_relaxed);
    }
    const auto start = std::chrono::steady_clock::now();
    // The time around this call is added to the statistics only when frame_stats is on; the call
    // and page counts are kept regardless.
    runtime_memory_gpu_protect(address, length, (bits & 1) != 0, (bits & 2) != 0);
    if (Core::Switches::frame_stats) {
        const auto spent = std::chrono::steady_clock::now() - start;
        ToviStats::t_protect.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
            std::memory_order_relaxed);
    }
}

boost::icl::interval_set<u64> GetUsableRegions() {
    constexpr u64 GiB = u64{1} << 30;
    boost::icl::interval_set<u64> regions;
    regions.insert(boost::icl::interval<u64>::right_open(8 * GiB, 32 * GiB));
    regions.insert(boost::icl::interval<u64>::right_open(64 * GiB, 1008 * GiB));
    return regions;
}

} // namespace AddressSpace

} // namespace Core
