// CPU writes to GPU-cached memory, GPU map and unmap, and the settling of
// fault jobs that a write or an unmap meets.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/readback/readback_switches.h"

namespace VideoCore {

namespace {

using Region = MemoryTracker::Region;
using ReadbackOffload = Common::ReadbackOffload::Counter;
namespace FaultMonitor = Common::FaultMonitor;

// Takes a CPU write over GPU-cached memory from its arrival to the page marks: overlapping fault
// jobs are settled first, then region by region the pages are marked CPU-modified, or read back
// instead when readbacks are on and the GPU has modified them. Page masks are tested and marked
// under the lock of their region, and collected watch updates are applied only after that lock is
// released. The same settling serves GPU unmaps and the dropping of dead GPU data. Unmapped
// intervals are kept sorted, disjoint and with inclusive ends under their own mutex, so that they
// can reach the top of the address space.
constexpr u64 kPage = u64{1} << MemoryTracker::kPageBits;
constexpr u64 kRegionSize = MemoryTracker::kRegionSize;
constexpr u64 kAllOnes = ~u64{0};

// The heap-write block: guest write faults inside the heap range are widened
// to whole blocks of this size.
struct HeapBlock {
    // Zero turns widening off; any other value is a power of two from 8192 up to the region size.
    u64 block = 0;
    // Default range, with `hi` exclusive; a range from the switch replaces both bounds or neither.
    u64 lo = 0x248000000ull;
    u64 hi = 0x269E00000ull;
};

HeapBlock ReadHeapBlock() {
    HeapBlock heap;
    const u64 block = Switches().heap_write_block;
    // InvalidateMemory aligns with `block - 1`, which needs a power of two, and handles a widened
    // block within one region, which needs the upper limit. Any other value leaves `block` at 0.
    if (std::has_single_bit(block) && block >= 8192 && block <= kRegionSize) {
        heap.block = block;
    }
    // The text is two hexadecimal numbers joined by '-', for example "248000000-269E00000".
    // Missing digits, trailing characters or a low bound not below the high one keep the defaults.
    if (const char* range = Switches().heap_write_range) {
        char* rest = nullptr;
        const u64 lo = std::strtoull(range, &rest, 16);
        if (rest != range && *rest == '-') {
            const char* second = rest + 1;
            char* end = nullptr;
            const u64 hi = std::strtoull(second, &end, 16);
            if (end != second && *end == '\0' && lo < hi) {
                heap.lo = lo;
                heap.hi = hi;
            }
        }
    }
    if (heap.block != 0) {
        LOG_INFO(Render, "ORVANE_HEAP_WRITE_BLOCK: {} KB blocks over {:#x}-{:#x}", heap.block >> 10,
                 heap.lo, heap.hi);
    }
    return heap;
}

// The switches are read at the first call only; a later change to them has no effect here.
const HeapBlock& HeapWriteBlock() {
    static const HeapBlock heap = ReadHeapBlock();
    return heap;
}

// The guest thread's list of collected watch updates.
std::vector<DeferredWatch>& ThreadWatchList() {
    // One list per thread, so collecting updates needs no lock.
    thread_local std::vector<DeferredWatch> list;
    return list;
}

// Collects the watch updates made while it lives (when `on`) and applies
// them, in order, once Apply is called after the region lock is released.
class OutsideWatches {
public:
    explicit OutsideWatches(bool on_) : on{on_} {
        if (on) {
            // The previous target is kept so that Apply can put it back, which lets collectors
            // nest.
            saved = std::exchange(g_deferred_watch, &ThreadWatchList());
        }
    }
    ~OutsideWatches() {
        Apply();
    }
    OutsideWatches(const OutsideWatches&) = delete;
    OutsideWatches& operator=(const OutsideWatches&) = delete;

    void Apply() {
        if (!on) {
            return;
        }
        // Cleared first, so that the destructor does nothing after an explicit Apply.
        on = false;
        // Restored before the batch runs, so that g_deferred_watch no longer points at the list
        // being applied.
        g_deferred_watch = saved;
        ProtectQueue::ApplyBatch(ThreadWatchList());
    }

private:
    bool on;
    std::vector<DeferredWatch>* saved = nullptr;
};

// Holds a region's lock for a scope and allows an earlier release, which callers need so that
// watch updates are applied outside the lock.
class RegionGuard {
public:
    explicit RegionGuard(Region& region_) : region{&region_} {
        pthread_mutex_lock(&region->lock);
    }
    ~RegionGuard() {
        Unlock();
    }
    RegionGuard(const RegionGuard&) = delete;
    RegionGuard& operator=(const RegionGuard&) = delete;
    void Unlock() {
        if (region != nullptr) {
            pthread_mutex_unlock(&region->lock);
            // The null pointer marks the lock as released; without it the destructor would unlock
            // a second time.
            region = nullptr;
        }
    }

private:
    Region* region;
};

// The epoch-deferred marks of a written piece (ORVANE_EPOCH_DEFER_UPLOAD).
void UpdateEpochMarks(Region& region, u64 first, u64 end, InvalidateOrigin origin) {
    if (!g_epoch_defer_upload) {
        return;
    }
    // Only guest writes earn a mark; a write of another origin takes the marks off the pages it
    // covers.
    if (origin != InvalidateGuest) {
        MaskClear(region.epoch_deferred, first, end);
        return;
    }
    const u64 epoch = AmdGpu::g_submit_epoch.load(std::memory_order_relaxed);
    // Marks hold for one submit epoch. The first guest write to a region in a new epoch drops the
    // marks of the whole region, not just those of the written pages.
    if (region.mark_epoch != epoch) {
        region.epoch_deferred.Reset();
        region.mark_epoch = epoch;
    }
    for (u64 page = first; page < end; ++page) {
        // Tests the state before this write, so callers run this ahead of MarkCpuModified and
        // under the same lock. Pages that were already CPU-modified get no new mark.
        if (!region.cpu_modified.Test(page)) {
            region.epoch_deferred.Set(page);
        }
    }
}

} // namespace

// Tests pages [first, end), taking whole 64-page words where the range covers them. For 60 to 200
// it tests pages 60-63 singly, then words 1 and 2, then pages 192-199 singly. An empty range gives
// false.
bool MaskAny(const MemoryTracker::Mask& mask, u64 first, u64 end) {
    for (u64 page = first; page < end; ++page) {
        if ((page & 63) == 0 && end - page >= 64) {
            if (mask.words[page / 64] != 0) {
                return true;
            }
            // The loop's own increment adds the 64th page.
            page += 63;
        } else if (mask.Test(page)) {
            return true;
        }
    }
    return false;
}

void MaskClear(MemoryTracker::Mask& mask, u64 first, u64 end) {
    for (u64 page = first; page < end; ++page) {
        mask.Clear(page);
    }
}

bool BufferCache::OnCpThread() const {
    // Without a command processor each thread counts as its thread, and so does a thread flagged
    // as acting for it.
    return liverpool == nullptr || liverpool->IsCpThread() || Common::FaultMonitor::t_acting_cp;
}

// Unregistered memory is ignored. A guest write inside a heap block is first tried as one widened
// mark; failing that, the original range is walked region by region, and each piece is either
// marked or read back.
void BufferCache::InvalidateMemory(u64 address, u64 size, InvalidateOrigin origin) {
    if (!IsRegionRegistered(address, size)) {
        return;
    }
    FaultMonitor::t_fault_class |= 1;
    const HeapBlock& heap = HeapWriteBlock();

    u64 begin = address;
    u64 length = size;
    bool widened = false;
    // The size test keeps `address + size` from wrapping.
    if (origin == InvalidateGuest && heap.block != 0 && size <= kAllOnes - address) {
        const u64 end = address + size;
        const u64 base = address & ~(heap.block - 1);
        const auto inside = [&](u64 lo, u64 hi) {
            // The whole block must lie in the range, not just the write, so that widening never
            // marks pages outside it.
            return lo <= address && end <= hi && base >= lo && base + heap.block <= hi;
        };
        // The last condition refuses a write that crosses into the next block. With 64 KiB blocks,
        // 8 bytes at 0x24801FFFC end at 0x248020004, past the block end 0x248020000, so that write
        // stays as it is.
        const bool qualifies =
            (inside(heap.lo, heap.hi) || (Switches().particle_arena_block &&
                                          inside(g_arena_lo.load(std::memory_order_relaxed),
                                                 g_arena_hi.load(std::memory_order_relaxed)))) &&
            end <= base + heap.block;
        if (qualifies) {
            begin = base;
            length = heap.block;
            widened = true;
        }
    }

    // Looks for jobs over the widened range, since all of it may be marked below. The job lookup
    // comes last because it can take a mutex.
    if (Common::ReadbackOffload::g_enabled &&
        (origin == InvalidateOther || !Core::Switches::fault_write_skip_settle) &&
        HasOverlappingFaultJob(begin, length)) {
        Common::ReadbackOffload::Count(ReadbackOffload::InvalHops);
        const auto start = std::chrono::steady_clock::now();
        // Settling walks and changes `fault_jobs`, so it is handed over through RunOnCp and not
        // done directly on the faulting thread.
        RunOnCp([this, begin, length] { SettleOverlappingJobs(begin, length); });
        FaultMonitor::invalidate_settles.fetch_add(1, std::memory_order_relaxed);
        FaultMonitor::invalidate_settle_ns.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count()),
            std::memory_order_relaxed);
    }

    const bool outside = origin == InvalidateGuest && g_fault_watch_outside;
    const int readbacks = ReadbacksMode();
    if (widened) {
        // The block is aligned to its size and no larger than a region, so one region holds all of
        // it.
        Region* region = memory_tracker->RegionAt(begin >> MemoryTracker::kRegionBits);
        if (region != nullptr && length <= kRegionSize) {
            const u64 first = (begin - region->base) >> MemoryTracker::kPageBits;
            const u64 end = first + (length >> MemoryTracker::kPageBits);
            // Declared before the guard on purpose: locals are destroyed in reverse order, so on
            // falling through the lock is released before the watch updates are applied.
            OutsideWatches watches{outside};
            RegionGuard guard{*region};
            // With readbacks on, one GPU-modified page anywhere in the block refuses the widening,
            // and the loop below handles only the bytes really written. The test and the mark
            // share one hold of the lock.
            if (readbacks == 0 || !MaskAny(region->gpu_modified, first, end)) {
                UpdateEpochMarks(*region, first, end, origin);
                region->MarkCpuModified(begin, length);
                guard.Unlock();
                watches.Apply();
                FaultMonitor::heap_block_widened.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }

    // Clamps the end to the address limit without computing a sum that could wrap. The inner min
    // keeps the subtraction from going below zero; an address beyond the limit gives an end not
    // above it, and the loop does not run.
    const u64 end =
        size > MemoryTracker::kAddressLimit - std::min(address, MemoryTracker::kAddressLimit)
            ? MemoryTracker::kAddressLimit
            : address + size;
    for (u64 cursor = address; cursor < end;) {
        const u64 index = cursor >> MemoryTracker::kRegionBits;
        const u64 base = index << MemoryTracker::kRegionBits;
        const u64 piece_end = std::min(end, base + kRegionSize);
        const u64 first = (cursor - base) >> MemoryTracker::kPageBits;
        // Rounded up, so that a partly written page counts: a one-byte write gives `last` =
        // `first` + 1.
        const u64 last = (piece_end - base + kPage - 1) >> MemoryTracker::kPageBits;
        // Advanced before the null test, since the `continue` would otherwise repeat the same
        // region forever.
        cursor = piece_end;
        Region* region = memory_tracker->RegionAt(index);
        if (region == nullptr) {
            continue;
        }
        bool needs_download = false;
        {
            OutsideWatches watches{outside};
            RegionGuard guard{*region};
            needs_download = readbacks != 0 && MaskAny(region->gpu_modified, first, last);
            if (!needs_download) {
                UpdateEpochMarks(*region, first, last, origin);
                region->MarkCpuModified(address, size);
            }
            guard.Unlock();
            watches.Apply();
        }
        // The region lock is already released here and the watch updates are applied, so
        // ReadMemory runs without either pending.
        if (needs_download) {
            FaultMonitor::t_fault_class |= 2;
            if (origin == InvalidateGuest && Switches().hot_page_prefetch) {
                NoteHotPage(address, size);
            }
            ReadMemory(address, size, true,
                       origin == InvalidateGuest && Core::Switches::write_fault_offload);
        }
    }
    // Counts calls that went through the loop while widening is on, including other origins and
    // blocks refused for GPU-modified pages.
    if (heap.block != 0) {
        FaultMonitor::heap_block_kept.fetch_add(1, std::memory_order_relaxed);
    }
}

// Settles one pending job at a time and scans again from the start, so a job that becomes pending
// meanwhile is found too. It returns once no pending job overlaps; jobs in other states, including
// those already settling, are passed over.
void BufferCache::SettleOverlappingJobs(u64 address, u64 size) {
    if (live_jobs.load(std::memory_order_acquire) == 0) {
        return;
    }
    const auto [begin, end] = PageSpan(address, size);
    for (;;) {
        FaultJob* found = nullptr;
        for (FaultJob& job : fault_jobs) {
            if (job.state != JobPending) {
                continue;
            }
            const auto [job_begin, job_end] = PageSpan(job.window_addr, job.window_size);
            if (job_begin < end && begin < job_end) {
                found = &job;
                break;
            }
        }
        if (found == nullptr) {
            return;
        }
        // Set before the wait, so that neither the next scan nor a nested call picks the same job
        // again.
        found->state = JobSettling;
        if (Core::Switches::fault_guest_copy) {
            CloseGuestCopy(*found);
        }
        Common::ReadbackOffload::Count(ReadbackOffload::CpSettles);
        const auto start = std::chrono::steady_clock::now();
        WaitFaultJob(*found);
        Common::ReadbackOffload::Count(
            ReadbackOffload::CpSettleWaitNs,
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count()));
        FinalizeFaultJob(*found);
    }
}

// Returns true and marks nothing when the range holds GPU-modified pages; otherwise marks it
// CPU-modified and returns false.
bool BufferCache::CompleteEmptyWriteFault(u64 address, u64 size) {
    if (memory_tracker->IsRegionGpuModified(address, size)) {
        return true;
    }
    memory_tracker->MarkRegionCpuModified(address, size);
    Common::ReadbackOffload::Count(ReadbackOffload::WriteMarks);
    return false;
}

// Drops the GPU-modified state of each chunk whose regions still have the generations recorded in
// its snapshot. Chunks must come in ascending order, because each ends where the next begins.
void BufferCache::DiscardDeadGpuData(u64 address, u64 size, std::span<const DeadChunk> snapshots) {
    // Pending readbacks over the range finish before the state they cover is compared and dropped.
    SettleOverlappingJobs(address, size);
    const u64 end = address + size;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const DeadChunk& chunk = snapshots[i];
        // Starts 0x1000 and 0x5000 with an end of 0x9000 give [0x1000, 0x5000) and [0x5000,
        // 0x9000).
        const u64 chunk_end = i + 1 < snapshots.size() ? snapshots[i + 1].start : end;
        if (chunk_end <= chunk.start) {
            // An empty chunk counts as skipped only if it carries generations.
            discard_skipped += chunk.generations.empty() ? 0 : 1;
            continue;
        }
        const u64 first_region = chunk.start >> MemoryTracker::kRegionBits;
        // The last byte decides, so a chunk ending exactly on a region boundary does not take in
        // the next region.
        const u64 last_region = (chunk_end - 1) >> MemoryTracker::kRegionBits;
        // One generation is needed per region touched: a chunk from region 4 into region 6 needs
        // three.
        bool accepted = chunk.generations.size() == last_region - first_region + 1;
        for (u64 index = first_region; accepted && index <= last_region; ++index) {
            // A region that does not exist compares as generation 0.
            u64 generation = 0;
            if (Region* region = memory_tracker->RegionAt(index)) {
                RegionGuard guard{*region};
                generation = region->generation.load(std::memory_order_acquire);
            }
            accepted = generation == chunk.generations[index - first_region];
        }
        // One changed region rejects the whole chunk, so newer GPU data in it is kept.
        if (!accepted) {
            ++discard_skipped;
            continue;
        }
        for (u64 index = first_region; index <= last_region; ++index) {
            Region* region = memory_tracker->RegionAt(index);
            if (region == nullptr) {
                continue;
            }
            RegionGuard guard{*region};
            const u64 lo = std::max(chunk.start, region->base);
            const u64 hi = std::min(chunk_end, region->base + kRegionSize);
            const u64 first = (lo - region->base) >> MemoryTracker::kPageBits;
            const u64 last = (hi - region->base + kPage - 1) >> MemoryTracker::kPageBits;
            // Subtracts whole runs of GPU-modified pages: pages 3, 4, 5 and 8 give two runs, [3,
            // 6) and [8, 9).
            for (u64 page = first; page < last;) {
                if (!region->gpu_modified.Test(page)) {
                    ++page;
                    continue;
                }
                u64 run_end = page;
                while (run_end < last && region->gpu_modified.Test(run_end)) {
                    ++run_end;
                }
                const u64 run_begin = region->base + (page << MemoryTracker::kPageBits);
                const u64 run_bytes = (run_end - page) << MemoryTracker::kPageBits;
                gpu_ranges.Subtract(run_begin, run_bytes);
                MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
                discard_bytes += run_bytes;
                page = run_end;
            }
        }
        MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
        // Cleared after the walk, which needs these bits to find the runs to subtract.
        memory_tracker->ClearRegionGpuModified(chunk.start, chunk_end - chunk.start);
    }
    // The figures are totals and averages over all calls so far, not over the last 1024.
    if (++discard_calls % 1024 == 0) {
        LOG_INFO(Render,
                 "ArenaDiscard: {} discards, {:.2f} MB of GPU-modified state dropped per "
                 "discard, skipped: {} hook calls (bad arena base / parity), {} chunks (GPU "
                 "write after the snapshot)",
                 discard_calls,
                 static_cast<double>(discard_bytes) / static_cast<double>(discard_calls) /
                     (1024.0 * 1024.0),
                 g_arena_hook_refused.load(std::memory_order_relaxed), discard_skipped);
    }
    if (Switches().hot_page_prefetch) {
        PrefetchHotPages(0);
    }
}

// Measures how many GPU-written bytes lie under the write itself, under its page and under its 64
// KiB block, to show how often a faulting write really meets GPU data.
void BufferCache::NoteWriteFaultOverlap(u64 address, u64 size) {
    if (!Switches().write_fault_overlap_stats) {
        return;
    }
    const auto measure = [&](u64 begin, u64 bytes) {
        u64 total = 0;
        // An empty range or one past the address limit measures 0. Testing `begin` first keeps the
        // subtraction from wrapping.
        if (bytes != 0 && begin < MemoryTracker::kAddressLimit &&
            bytes <= MemoryTracker::kAddressLimit - begin) {
            gpu_ranges.ForEachInRange(begin, bytes, [&](u64 lo, u64 hi) { total += hi - lo; });
        }
        return total;
    };
    const u64 page = address & ~(kPage - 1);
    const u64 in_write = measure(address, size);
    const u64 in_page = measure(page, kPage);
    // Aligned down to 64 KiB: 0x12345678 gives 0x12340000.
    const u64 in_block = measure(address & ~u64{0xFFFF}, 0x10000);
    OverlapStats& s = overlap_stats;
    ++s.faults;
    s.on_gpu_bytes += in_write != 0 ? 1 : 0;
    s.page_has_gpu += in_page != 0 ? 1 : 0;
    s.page_bytes += in_page;
    s.block_bytes += in_block;
    s.same_page += page == s.last_page ? 1 : 0;
    s.last_page = page;
    if (s.faults % 1024 == 0) {
        const double n = static_cast<double>(s.faults);
        LOG_INFO(Render,
                 "WriteFaultOverlap: faults={} write_on_gpu_bytes={} ({:.1f}%) page_has_gpu={} "
                 "({:.1f}%) avg_gpu_bytes/page={:.0f} avg_gpu_bytes/64KiB={:.0f} "
                 "same_page_as_previous={:.1f}%",
                 s.faults, s.on_gpu_bytes, 100.0 * s.on_gpu_bytes / n, s.page_has_gpu,
                 100.0 * s.page_has_gpu / n, s.page_bytes / n, s.block_bytes / n,
                 100.0 * s.same_page / n);
    }
}

// Lists the range as unmapped before settling the jobs over it, so that an InUnmappedRange query
// made during the settling already sees it.
void BufferCache::BeginGpuUnmap(u64 address, u64 size) {
    if (LaneDeferUploadMode() == 3) {
        LaneDeferVerifyErase(address, size);
    }
    // Both generations rise even for an empty range or with the offload off, because the early
    // return comes after them.
    mirror_region_generation.fetch_add(1, std::memory_order_acq_rel);
    generation.fetch_add(1, std::memory_order_acq_rel);
    if (size == 0 || !Common::ReadbackOffload::g_enabled) {
        return;
    }
    {
        std::scoped_lock lock{unmapped_mutex};
        // Inclusive end, held at the top instead of wrapping: 0x2000 bytes at 0xFFFFFFFFFFFFF000
        // end at all ones.
        const u64 last = size - 1 > kAllOnes - address ? kAllOnes : address + (size - 1);
        unmapped_ranges.emplace_back(address, last);
        std::ranges::sort(unmapped_ranges);
        std::vector<std::pair<u64, u64>> merged;
        merged.reserve(unmapped_ranges.size());
        for (const auto& interval : unmapped_ranges) {
            // After sorting, only the last merged interval can touch the next one. Adjacent ones
            // join too: [0x1000, 0x1FFF] and [0x2000, 0x2FFF] become [0x1000, 0x2FFF]. The
            // all-ones test comes first because adding 1 would wrap to 0.
            if (!merged.empty() &&
                (merged.back().second == kAllOnes || merged.back().second + 1 >= interval.first)) {
                // The max keeps the longer end when the next interval lies inside the last one.
                merged.back().second = std::max(merged.back().second, interval.second);
            } else {
                merged.push_back(interval);
            }
        }
        unmapped_ranges = std::move(merged);
    }
    // `unmapped_mutex` is released by now, so the settling does not run under a lock that
    // InUnmappedRange also takes.
    if (!HasOverlappingFaultJob(address, size)) {
        return;
    }
    RunOnCp([this, address, size] {
        SettleOverlappingJobs(address, size);
        // SettleOverlappingJobs passes over a job that is already settling, so its window can
        // still be listed here when the unmap is called from within that settling.
        ASSERT_MSG(!HasOverlappingFaultJob(address, size),
                   "GPU unmap reentered an active readback publication");
    });
}

// Takes the range off the list that BeginGpuUnmap fills; `generation` rises even when there is
// nothing to erase.
void BufferCache::EndGpuMap(u64 address, u64 size) {
    generation.fetch_add(1, std::memory_order_acq_rel);
    if (size != 0 && Common::ReadbackOffload::g_enabled) {
        EraseUnmappedRange(address, size);
    }
}

// Cuts the range out of the list, trimming or splitting what it meets: [0x1000, 0x5FFF] without
// [0x2000, 0x2FFF] leaves [0x1000, 0x1FFF] and [0x3000, 0x5FFF]. The order stays sorted.
void BufferCache::EraseUnmappedRange(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    const u64 last = size - 1 > kAllOnes - address ? kAllOnes : address + (size - 1);
    std::scoped_lock lock{unmapped_mutex};
    std::vector<std::pair<u64, u64>> kept;
    // The intervals are disjoint, so at most one can be split in two, which adds one entry.
    kept.reserve(unmapped_ranges.size() + 1);
    for (const auto& [first, end] : unmapped_ranges) {
        if (end < address || first > last) {
            kept.emplace_back(first, end);
            continue;
        }
        if (first < address) {
            kept.emplace_back(first, address - 1);
        }
        if (end > last) {
            // `last + 1` cannot wrap, because `end` is greater than `last`.
            kept.emplace_back(last + 1, end);
        }
    }
    unmapped_ranges = std::move(kept);
}

// Reads the windows under their mutex instead of `fault_jobs`, so threads other than the command
// processor's can ask. With no live job it returns without locking.
bool BufferCache::HasOverlappingFaultJob(u64 address, u64 size) {
    if (live_jobs.load(std::memory_order_acquire) == 0) {
        return false;
    }
    const auto [begin, end] = PageSpan(address, size);
    std::scoped_lock lock{windows_mutex};
    return std::ranges::any_of(job_windows, [&](const std::pair<u64, u64>& window) {
        // The first test passes over empty windows: {0x2000, 0x2000} would otherwise count as
        // overlapping [0x1000, 0x3000).
        return window.first < window.second && window.first < end && window.second > begin;
    });
}

// True as soon as one byte of the range is unmapped; both ends are inclusive. An empty range is
// never unmapped.
bool BufferCache::InUnmappedRange(u64 address, u64 size) {
    if (size == 0) {
        return false;
    }
    const u64 last = size - 1 > kAllOnes - address ? kAllOnes : address + (size - 1);
    std::scoped_lock lock{unmapped_mutex};
    return std::ranges::any_of(unmapped_ranges, [&](const std::pair<u64, u64>& interval) {
        return interval.first <= last && address <= interval.second;
    });
}

std::vector<std::pair<u64, u64>> BufferCache::UnmappedRanges() {
    std::scoped_lock lock{unmapped_mutex};
    // Copied under the lock, so the caller holds a snapshot that later maps and unmaps do not
    // change.
    return unmapped_ranges;
}

} // namespace VideoCore
