/*
 * Keeps a record per guest region of the pages the CPU has changed since their last upload and the
 * pages the GPU has written, and moves page protection to match. A CPU marking logs the pages,
 * sets their bits, drops the write watch and raises a global epoch; an upload gathering takes the
 * bits back, restores the watch and hands each run of pages to a sink. Bits and mirrors change
 * under the region's lock, while the epoch, the region table and the coarse clean words are
 * atomics. Memos, coarse bits and the back-clean tracker let a gathering with nothing to upload
 * end early.
 */
#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/buffer_cache/tracking/range_set.h"
#include "video_core/buffer_cache/readback/readback_switches.h"

namespace VideoCore {

// Raised once for every region piece the CPU marks. An upload memo holds only while this value is
// the one it was stored with.
std::atomic<u64> g_dirty_epoch{0};
std::atomic<u64> g_granule_clock{0};
// One stamp per 2 MiB granule of guest address space; addresses past the table share its last
// slot.
std::array<std::atomic<u64>, kGranuleCount> g_granule_gen{};
std::array<u64, DirtyLog::kSlots> DirtyLog::slots{};
// The alignment gives the tail a cache line start of its own, as any thread may append to the log.
alignas(64) std::atomic<u64> DirtyLog::tail_storage{0};

namespace {

using Mask = MemoryTracker::Mask;

// The word mask of bits [first, end) that fall in word w.
u64 WordMask(u64 w, u64 first, u64 end) {
    // Word w must overlap the range, or the subtractions wrap; the loops below ensure that by
    // starting at first / 64 and stopping at w * 64 >= end. For the range [60, 70), word 0 gives
    // lo 60 and hi 64 (bits 60 to 63), and word 1 gives lo 0 and hi 6 (bits 0 to 5).
    const u64 lo = std::max(first, w * 64) - w * 64;
    const u64 hi = std::min(end, w * 64 + 64) - w * 64;
    // A shift by 64 is undefined, so a range that fills the word to its top takes all ones
    // instead.
    const u64 upper = hi == 64 ? ~u64{0} : (u64{1} << hi) - 1;
    return upper & (~u64{0} << lo);
}

// A region's dirty flag is read without its lock (the clean skip of an
// upload gathering) while a writer holding the lock sets it.
u8 LoadDirty(MemoryTracker::Region& region) {
    return std::atomic_ref<u8>{region.dirty}.load(std::memory_order_relaxed);
}
void StoreDirty(MemoryTracker::Region& region, u8 value) {
    std::atomic_ref<u8>{region.dirty}.store(value, std::memory_order_relaxed);
}

bool AnyInRange(const Mask& mask, u64 first, u64 end) {
    for (u64 w = first / 64; w * 64 < end; ++w) {
        if ((mask.words[w] & WordMask(w, first, end)) != 0) {
            return true;
        }
    }
    return false;
}

void SetRange(Mask& mask, u64 first, u64 end) {
    for (u64 w = first / 64; w * 64 < end; ++w) {
        mask.words[w] |= WordMask(w, first, end);
    }
}

void ClearRange(Mask& mask, u64 first, u64 end) {
    for (u64 w = first / 64; w * 64 < end; ++w) {
        mask.words[w] &= ~WordMask(w, first, end);
    }
}

Mask Xor(const Mask& a, const Mask& b) {
    Mask out;
    for (u64 w = 0; w < Mask::Words; ++w) {
        out.words[w] = a.words[w] ^ b.words[w];
    }
    return out;
}

Mask Complement(const Mask& a) {
    Mask out;
    for (u64 w = 0; w < Mask::Words; ++w) {
        out.words[w] = ~a.words[w];
    }
    return out;
}

Mask AllOnes() {
    return Complement(Mask{});
}

// The pages [first, end) of a range inside the region at `base`; empty when
// the range starts past the region or covers no page.
std::pair<u64, u64> ClipToRegion(u64 base, u64 address, u64 size) {
    const u64 region_end = base + MemoryTracker::kRegionSize;
    const u64 lo = std::max(address, base);
    const u64 hi = std::min(address + size, region_end);
    if (lo >= hi) {
        return {0, 0};
    }
    // The start rounds down and the end rounds up, so a partly covered page counts as whole. With
    // base 0x400000, address 0x401800 and size 0x1000, the offsets 0x1800 to 0x2800 give the pages
    // [1, 3).
    return {(lo - base) >> MemoryTracker::kPageBits,
            (hi - base + (u64{1} << MemoryTracker::kPageBits) - 1) >> MemoryTracker::kPageBits};
}

// Calls func(first, end) for each run of set bits of words[w_lo, w_hi), in
// order; a run may cross words. One step per run end, none per clear word.
template <typename Func>
[[gnu::always_inline]] inline void ForEachRun(const u64* words, u64 w_lo, u64 w_hi, Func&& func) {
    constexpr u64 kNone = ~u64{0};
    // Holds the first bit of the run being followed, across words. The word 0b0110 reports (1, 3);
    // a run that reaches bit 63 stays open, and the next word either extends it or closes it at
    // its own bit 0.
    u64 open = kNone;
    for (u64 w = w_lo; w < w_hi; ++w) {
        const u64 word = words[w];
        u64 pos = 0;
        while (pos < 64) {
            if (open == kNone) {
                const u64 rest = word >> pos;
                if (rest == 0) {
                    break;
                }
                pos += static_cast<u64>(std::countr_zero(rest));
                open = w * 64 + pos;
            }
            // The shift brings in zeros from the top, so the count stops at the word's end and pos
            // never passes 64.
            pos += static_cast<u64>(std::countr_one(word >> pos));
            if (pos < 64) {
                func(open, w * 64 + pos);
                open = kNone;
            }
        }
    }
    // A run that touches the end of the last word has met no clear bit to close it, so it is
    // reported here.
    if (open != kNone) {
        func(open, w_hi * 64);
    }
}

// The mask of `words` in [w_lo, w_hi), zero elsewhere.
Mask SpanMask(const u64* words, u64 w_lo, u64 w_hi) {
    Mask mask;
    for (u64 w = w_lo; w < w_hi; ++w) {
        mask.words[w] = words[w];
    }
    return mask;
}

// Reports the region's write-watch changes in the words [w_lo, w_hi): the
// pages where the CPU-modified set and its mirror differ. Outside a locked
// tracker operation the mirror equals the set, and each operation changes
// only the words of its own pages, so the other words never differ. A single
// run of changed pages goes to the page manager as a range; several runs go
// as one mask, whose update locks the stripes once and protects each run of
// pages of equal protection with one call. The region's lock is held.
template <bool track>
void ReportWriteWatch(MemoryTracker::Region& region, u64 w_lo, u64 w_hi) {
    u64 changed[Mask::Words]; // only [w_lo, w_hi) is written and read
    u64 any = 0;
    for (u64 w = w_lo; w < w_hi; ++w) {
        changed[w] = region.cpu_modified.words[w] ^ region.write_mirror.words[w];
        // The mirror moves even when the change is only queued below, so a later operation under
        // this lock does not report the same pages twice.
        region.write_mirror.words[w] = region.cpu_modified.words[w];
        any |= changed[w];
    }
    if (any == 0) {
        return;
    }
    // With a deferred list set, the change is queued with its direction (track) and its kind
    // (false for write, true for read) and no protection call is made here.
    if (g_deferred_watch != nullptr) {
        g_deferred_watch->push_back(
            {region.page_manager, region.base, SpanMask(changed, w_lo, w_hi), track, false});
        return;
    }
    u64 runs = 0;
    u64 first = 0;
    u64 end = 0;
    // Only the first run's bounds are kept, because they are used just when the count ends at one.
    ForEachRun(changed, w_lo, w_hi, [&](u64 run_first, u64 run_end) {
        first = runs == 0 ? run_first : first;
        end = runs == 0 ? run_end : end;
        ++runs;
    });
    if (runs == 1) {
        region.page_manager->UpdatePageWatchers<track>(region.base +
                                                           (first << MemoryTracker::kPageBits),
                                                       (end - first) << MemoryTracker::kPageBits);
    } else {
        region.page_manager->UpdatePageWatchersForRegion<track, false>(
            region.base, SpanMask(changed, w_lo, w_hi));
    }
    Common::FaultMonitor::protect_write_calls.fetch_add(1, std::memory_order_relaxed);
}

// Holds a region's lock for a scope, so the early returns in the functions below release it too.
// It can't be copied, since two copies would unlock twice.
class RegionLock {
public:
    explicit RegionLock(MemoryTracker::Region& region_) : region{region_} {
        pthread_mutex_lock(&region.lock);
    }
    ~RegionLock() {
        pthread_mutex_unlock(&region.lock);
    }
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;

private:
    MemoryTracker::Region& region;
};

} // namespace

MemoryTracker::Region::Region() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An adaptive mutex spins for a short while before it sleeps, which suits the short sections
    // held under this lock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
    // A new region counts as CPU-modified throughout, so its first upload takes every page asked
    // for. The write mirror starts equal to the set, so creating a region reports no watch change.
    cpu_modified = AllOnes();
    write_mirror = AllOnes();
    read_mirror = AllOnes();
}

MemoryTracker::Region::~Region() {
    pthread_mutex_destroy(&lock);
}

// Clips the range to this region itself, so callers may pass the whole range. The region's lock
// must be held.
void MemoryTracker::Region::ClearGpuModified(u64 address, u64 size) {
    const auto [first, end] = ClipToRegion(base, address, size);
    if (first >= end) {
        return;
    }
    ClearRange(gpu_modified, first, end);
    // The read mirror follows the GPU-modified set only in mode 2. The difference below is taken
    // over the whole region, so it also picks up bits that changed while another mode was active.
    if (ReadbacksMode() != 2) {
        return;
    }
    const Mask now = Complement(gpu_modified);
    const Mask changed = Xor(now, read_mirror);
    if (changed.None()) {
        return;
    }
    read_mirror = now;
    if (g_deferred_watch != nullptr) {
        g_deferred_watch->push_back({page_manager, base, changed, false, true});
        return;
    }
    if (ReadUntrackFenceOn()) {
        FenceDeferredReadProtects();
    }
    page_manager->UpdatePageWatchersForRegion<false, true>(base, changed);
    Common::FaultMonitor::protect_read_calls.fetch_add(1, std::memory_order_relaxed);
}

// Marks the part of the range inside this region; the lock must be held. The log record goes out
// before the dirty flag and the page bits are set, so the tracker can learn of a marking whose
// bits are not there yet. ForEachUploadRangeBackClean relies on the lock to cover that gap.
void MemoryTracker::Region::MarkCpuModified(u64 address, u64 size) {
    const auto [first, end] = ClipToRegion(base, address, size);
    if (first >= end) {
        return;
    }
    if (g_back_clean != 0) {
        // Page numbers in the log are global, not relative to the region: base 0x400000 with pages
        // [3, 5) is logged as page 1027, count 2.
        DirtyLogAppend((base >> kPageBits) + first, end - first,
                       Common::FaultMonitor::t_is_cp_thread);
    }
    // Only this region's gathering sets its coarse clean bit, under the lock
    // held here: a bit already clear stays clear, and the shared word is not
    // written again.
    if ((clean_word->load(std::memory_order_relaxed) & clean_mask) != 0) {
        clean_word->fetch_and(~clean_mask, std::memory_order_acq_rel);
    }
    StoreDirty(*this, 1);
    // A piece that reaches the region's end sets its pages as well.
    SetRange(cpu_modified, first, end);
    // Raised after the flag and the bits are set, so a gathering that reads the new epoch also
    // sees the flag. One that missed the flag holds an older epoch, and its memo no longer
    // matches.
    g_dirty_epoch.fetch_add(1, std::memory_order_acq_rel);
    if (g_granule_clock_on) {
        const u64 g = g_granule_clock.fetch_add(1, std::memory_order_acq_rel) + 1;
        // The address of the last marked page, not the end of the range, so a range that stops on
        // a 2 MiB border does not stamp the next granule.
        const u64 last_address = base + ((end - 1) << kPageBits);
        for (u64 granule = (base + (first << kPageBits)) >> 21; granule <= last_address >> 21;
             ++granule) {
            g_granule_gen[std::min(granule, kGranuleCount - 1)].store(g, std::memory_order_relaxed);
        }
    }
    // Pages that were already CPU-modified don't differ from the mirror, so a repeated marking
    // makes no protection call.
    ReportWriteWatch<false>(*this, first / 64, (end + 63) / 64);
}

// Both arrays start zeroed: no region has a record, and no coarse clean bit is set until a
// gathering has emptied a region.
MemoryTracker::MemoryTracker(const PageManager& page_manager_)
    : page_manager{page_manager_}, regions{std::make_unique<std::atomic<Region*>[]>(kRegionCount)},
      clean{std::make_unique<std::atomic<u64>[]>(kRegionCount / 64)} {}

MemoryTracker::~MemoryTracker() = default;

// Calls func(region index, first page, end page) for each region the range touches, in ascending
// order, and stops with true when func returns true. Partly covered pages count as whole, and size
// 0 makes no call. With 4 MiB regions, address 0x3FF000 and size 0x2000 give region 0 pages [1023,
// 1024) and then region 1 pages [0, 1).
template <typename Func>
bool MemoryTracker::ForEachPiece(u64 address, u64 size, Func&& func) {
    // A range that wraps past 2^64 is taken to run up to the address limit.
    const u64 end =
        address + size < address ? kAddressLimit : std::min(address + size, kAddressLimit);
    u64 cursor = address;
    while (cursor < end) {
        const u64 index = cursor >> kRegionBits;
        const u64 base = index << kRegionBits;
        const u64 piece_end = std::min(end, base + kRegionSize);
        const u64 first = (cursor - base) >> kPageBits;
        const u64 last = (piece_end - base + (u64{1} << kPageBits) - 1) >> kPageBits;
        if (func(index, first, last)) {
            return true;
        }
        cursor = piece_end;
    }
    return false;
}

// Returns the region's record, making it if needed. Callers look the region up without the mutex
// first, so two threads can both find it missing; the second lookup under the mutex makes them
// share one record.
MemoryTracker::Region* MemoryTracker::CreateRegion(u64 index) {
    std::scoped_lock guard{create_mutex};
    if (Region* existing = RegionAt(index)) {
        return existing;
    }
    if (free_regions.empty()) {
        auto& block = pool.emplace_back();
        // Pushed in reverse, so that pop_back hands the records of a block out in memory order.
        for (auto it = block.rbegin(); it != block.rend(); ++it) {
            it->page_manager = &page_manager;
            free_regions.push_back(&*it);
        }
    }
    Region* region = free_regions.back();
    free_regions.pop_back();
    region->base = index << kRegionBits;
    region->clean_word = &clean[index / 64];
    region->clean_mask = u64{1} << (index % 64);
    // A new region is all CPU-modified, so its coarse clean bit must be clear before the record
    // can be found.
    region->clean_word->fetch_and(~region->clean_mask, std::memory_order_acq_rel);
    // The release store comes after the fields are filled in, so a thread that acquires the
    // pointer sees a complete record.
    regions[index].store(region, std::memory_order_release);
    ++created;
    return region;
}

// Asking about a region without a record creates one, and as that starts all CPU-modified the
// answer is true.
bool MemoryTracker::IsRegionCpuModified(u64 address, u64 size) {
    return ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        Region* region = RegionAt(index);
        if (region == nullptr) {
            region = CreateRegion(index);
        }
        RegionLock lock{*region};
        return AnyInRange(region->cpu_modified, first, end);
    });
}

// Takes no lock and creates nothing, so the answer may be out of date while another thread marks
// pages. A missing region, a wrapped range and one past the address limit count as dirty, which
// errs towards an upload.
bool MemoryTracker::IsRegionCpuDirtyRelaxed(u64 address, u64 size) const {
    if (size == 0) {
        return false;
    }
    if (address + size < address || address + size > kAddressLimit) {
        return true;
    }
    return ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        const Region* region = RegionAt(index);
        return region == nullptr || AnyInRange(region->cpu_modified, first, end);
    });
}

bool MemoryTracker::RelaxedGpuModified(u64 address, u64 size) const {
    return ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        const Region* region = RegionAt(index);
        return region != nullptr && AnyInRange(region->gpu_modified, first, end);
    });
}

// Threads other than the command processor, and mode 0, take the locked path. Mode 2 runs both and
// compares them, but still returns the relaxed answer. The two are read one after the other, so a
// change in between also counts as a mismatch.
bool MemoryTracker::IsRegionGpuModified(u64 address, u64 size) {
    if (g_gpu_mod_relaxed == 0 || !Common::FaultMonitor::t_is_cp_thread) {
        return IsRegionGpuModifiedLocked(address, size);
    }
    const bool relaxed = RelaxedGpuModified(address, size);
    if (g_gpu_mod_relaxed == 2) {
        const bool locked = IsRegionGpuModifiedLocked(address, size);
        // The counter rises only on a mismatch, which limits the log to the first 16.
        if (relaxed != locked && ++relaxed_mismatches <= 16) {
            LOG_CRITICAL(Render, "GpuModRelaxed mismatch: {:#x}+{:#x} relaxed {} locked {}",
                         address, size, relaxed, locked);
        }
        if (++relaxed_checks % (u64{1} << 26) == 0) {
            LOG_INFO(Render, "GpuModRelaxed: checks={} mismatches={}", relaxed_checks,
                     relaxed_mismatches);
        }
    }
    return relaxed;
}

bool MemoryTracker::IsRegionGpuModifiedLocked(u64 address, u64 size) {
    return ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        Region* region = RegionAt(index);
        if (region == nullptr) {
            return false;
        }
        RegionLock lock{*region};
        return AnyInRange(region->gpu_modified, first, end);
    });
}

// Appends one value per region in address order, with 0 for a region without a record, so that two
// lists taken for the same range line up entry by entry.
void MemoryTracker::CollectRegionGenerations(u64 address, u64 size, std::vector<u64>& out) {
    if (size == 0) {
        return;
    }
    const u64 last = std::min(address + size - 1, kAddressLimit - 1) >> kRegionBits;
    for (u64 index = address >> kRegionBits; index <= last; ++index) {
        Region* region = RegionAt(index);
        if (region == nullptr) {
            out.push_back(0);
            continue;
        }
        RegionLock lock{*region};
        out.push_back(region->generation.load(std::memory_order_relaxed));
    }
}

// Head counts all appends since the last reset and doubles as the next sequence number; the slot
// is that number modulo the ring size, so the oldest entry is overwritten first.
void GpuWriteLog::Append(u64 start, u64 end) {
    std::scoped_lock guard{lock};
    entries[head % kEntries] = {start, end};
    ++head;
}

u64 GpuWriteLog::Head() {
    std::scoped_lock guard{lock};
    return head;
}

// Looks for the oldest entry from `since` on that overlaps [start, end), and hands back the entry
// and its sequence number. Ranges that only touch at an end don't overlap. A reader exactly
// kEntries behind can still be served; one more and its first entry is gone, hence Overrun.
GpuWriteLog::Seen GpuWriteLog::Since(u64 since, u64 start, u64 end, Entry& hit, u64& sequence) {
    std::scoped_lock guard{lock};
    if (head > since && head - since > kEntries) {
        return Seen::Overrun;
    }
    for (u64 seq = since; seq < head; ++seq) {
        const Entry& entry = entries[seq % kEntries];
        if (entry.start < end && start < entry.end) {
            hit = entry;
            sequence = seq;
            return Seen::Touched;
        }
    }
    return Seen::Clean;
}

void GpuWriteLog::Reset() {
    std::scoped_lock guard{lock};
    entries = {};
    head = 0;
}

namespace {
void TrackerLogGpuWrite(u64 address, u64 size) {
    if (GpuWriteLog::mode.load(std::memory_order_relaxed) == 0 || size == 0) {
        return;
    }
    constexpr u64 page = u64{1} << MemoryTracker::kPageBits;
    // Widens the write to whole pages: address 0x1234 with size 0x1000 ends at byte 0x2233 and is
    // logged as [0x1000, 0x3000). Size 0 has returned above, so size - 1 can't wrap.
    const u64 start = address & ~(page - 1);
    const u64 last = std::min(address + (size - 1), MemoryTracker::kAddressLimit - 1);
    GpuWriteLog::Append(start, (last | (page - 1)) + 1);
}
} // namespace

// Raises the generations without setting GPU-modified bits or taking region locks. The write goes
// to the log as one entry, where MarkRegionAsGpuModified appends one per region.
void MemoryTracker::BumpRegionGenerations(u64 address, u64 size) {
    if (size == 0 || address >= kAddressLimit) {
        return;
    }
    TrackerLogGpuWrite(address, size);
    const u64 last = std::min(address + (size - 1), kAddressLimit - 1) >> kRegionBits;
    for (u64 index = address >> kRegionBits; index <= last; ++index) {
        if (Region* region = RegionAt(index)) {
            region->generation.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

void MemoryTracker::ClearRegionGpuModified(u64 address, u64 size) {
    ForEachPiece(address, size, [&](u64 index, u64, u64) {
        if (Region* region = RegionAt(index)) {
            RegionLock lock{*region};
            region->ClearGpuModified(address, size);
        }
        return false;
    });
}

// A region without a record is skipped: it will start all CPU-modified when it is created, so
// nothing is lost.
void MemoryTracker::MarkRegionCpuModified(u64 address, u64 size) {
    ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        if (Region* region = RegionAt(index)) {
            RegionLock lock{*region};
            if (g_epoch_defer_upload) {
                // A new CPU write ends the deferral of its pages, so the next gathering takes them
                // instead of holding them back.
                ClearRange(region->epoch_deferred, first, end);
            }
            region->MarkCpuModified(address, size);
        }
        return false;
    });
}

void MemoryTracker::ClearEpochMarks(u64 address, u64 size, u64 epoch) {
    ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        Region* region = RegionAt(index);
        if (region != nullptr) {
            RegionLock lock{*region};
            // Marks set under another epoch are left alone; TakeUploads honours them only when the
            // region's mark epoch equals the submit epoch.
            if (region->mark_epoch == epoch) {
                ClearRange(region->epoch_deferred, first, end);
            }
        }
        return false;
    });
}

// Tries the cheapest answer first: a memo of the same range, then the coarse clean bits of its
// regions, then the walk. The first two apply only when the context allows the clean skip.
MemoryTracker::UploadPath MemoryTracker::GatherUploads(u64 address, u64 size,
                                                       UploadContext& context) {
    // Read before any page state. A marking that lands during the checks raises the epoch past
    // this value, so a memo stored below is already out of date.
    const u64 epoch = g_dirty_epoch.load(std::memory_order_acquire);
    UploadMemo& memo = upload_memo[UploadMemoIndex(address, size)];
    if (context.clean_skip) {
        if (memo.epoch == epoch && memo.address == address && memo.size == size) {
            return PathMemo;
        }
        // The inclusive end lets the test below catch wrap-around, as last is then smaller than
        // address. Size 0 is refused there as well.
        const u64 last = address + size - 1;
        if (size != 0 && last >= address && last < kAddressLimit) {
            bool clean = true;
            for (u64 index = address >> kRegionBits; index <= last >> kRegionBits; ++index) {
                if (!IsRegionClean(index)) {
                    clean = false;
                    break;
                }
            }
            if (clean) {
                memo = {address, size, epoch};
                return PathCoarse;
            }
        }
    }
    ForEachUploadRange(address, size, context);
    // Deferred pages stay CPU-modified and may be taken later without a new marking to raise the
    // epoch, so a memo would hide them.
    if (context.clean_skip && context.copies == 0 && context.deferred_pages == 0) {
        memo = {address, size, epoch};
    }
    return PathWalk;
}

// The tracker has no lock and belongs to the command-processor thread, so other threads are turned
// away. Epoch deferral is excluded because this route takes pages without holding any back. The
// address test comes first so that the subtraction after it can't wrap.
bool MemoryTracker::BackCleanRoute(u64 address, u64 size, bool written) {
    return (g_back_clean == 1 || g_back_clean == 2) && !written && size != 0 &&
           !g_epoch_defer_upload && address < kAddressLimit && size < kAddressLimit - address &&
           Common::FaultMonitor::t_is_cp_thread;
}

// Uploads only the pages the tracker does not know to be clean, then records them as clean. In
// mode 2 the tracker's clean answers are first checked against the region maps, and pages that
// disagree are uploaded too.
MemoryTracker::UploadPath MemoryTracker::ForEachUploadRangeBackClean(u64 address, u64 size,
                                                                     UploadContext& context) {
    const bool census = g_rmemo_census || g_read_sync_fast == 2;
    const u64 start = g_rmemo_census ? Common::FencedRDTSC() : 0;
    BackCleanTracker& back = back_clean;
    BackCleanTracker::Stats& stats = back.stats;
    const int mode = g_back_clean;
    ++stats.queries;
    if (stats.queries % (mode == 2 ? u64{1} << 22 : u64{1} << 26) == 0) {
        LOG_INFO(Render,
                 "BackClean: mode={} queries={} clean={} ({:.2f}%) runs={} run_pages={} "
                 "drained={} resets={} raced={} mismatches={}",
                 mode, stats.queries, stats.clean, 100.0 * stats.clean / stats.queries, stats.runs,
                 stats.run_pages, stats.drained, stats.resets, stats.raced, stats.mismatches);
    }
    back.Drain();
    back.runs.Clear();
    back.CollectRuns(address, size, back.runs);
    if (mode == 2) {
        // The pages the tracker calls clean, checked against the region maps.
        const u64 first = address >> kPageBits;
        const u64 end = (address + size + (u64{1} << kPageBits) - 1) >> kPageBits;
        back.gaps.Clear();
        // The gaps are what the runs leave of the query. For pages 10 to 19 with the run {12, 3},
        // they are {10, 2} and {15, 5}.
        u64 page = first;
        for (const PageRun& run : back.runs.Runs()) {
            back.gaps.Append(page, run.first - page);
            page = run.first + run.count;
        }
        back.gaps.Append(page, end - page);
        back.mismatches.Clear();
        bool disagreed = false;
        for (const PageRun& gap : back.gaps.Runs()) {
            const u64 gap_address = gap.first << kPageBits;
            const u64 gap_bytes = gap.count << kPageBits;
            if (!IsRegionCpuDirtyRelaxed(gap_address, gap_bytes)) {
                continue;
            }
            disagreed = true;
            // A CPU write may have been logged since the first drain. If the pages are no longer
            // clean after this one, the tracker was only behind, and the case counts as raced, not
            // as a mismatch.
            back.Drain();
            back.recheck.Clear();
            back.CollectRuns(gap_address, gap_bytes, back.recheck);
            if (!back.recheck.Empty()) {
                ++stats.raced;
                continue;
            }
            if (++stats.mismatches <= 16) {
                LOG_CRITICAL(Render,
                             "BackClean mismatch: {:#x}+{:#x} verified clean, tracker dirty (query "
                             "{:#x}+{:#x})",
                             gap_address, gap_bytes, address, size);
            }
            back.mismatches.Append(gap.first, gap.count);
        }
        if (disagreed) {
            back.runs.Clear();
            back.CollectRuns(address, size, back.runs);
            // These go behind the ascending runs, so the list may no longer be sorted; the loops
            // below don't depend on its order.
            for (const PageRun& run : back.mismatches.Runs()) {
                back.runs.Append(run.first, run.count);
            }
        }
    }
    if (census) {
        last_upload_path = back.runs.Empty() ? 1 : 2;
        last_back_clean_cycles = Common::FencedRDTSC() - start;
    }
    if (back.runs.Empty()) {
        ++stats.clean;
        return PathMemo;
    }
    UploadContext take = context;
    // A marking logs its record before it sets the dirty flag. Skipping on a flag that still reads
    // 0 would leave its pages behind while MarkClean below calls them clean; taking the lock waits
    // for the marking to finish.
    take.clean_skip = false;
    // Deferred pages would stay CPU-modified and yet be marked clean below.
    take.epoch_defer = false;
    for (const PageRun& run : back.runs.Runs()) {
        ++stats.runs;
        stats.run_pages += run.count;
        ForEachUploadRange(run.first << kPageBits, run.count << kPageBits, take);
    }
    // The copy started from the context's own counts, so these are running totals and are
    // assigned, not added.
    context.copies = take.copies;
    context.deferred_pages = take.deferred_pages;
    // A CPU write during the uploads has its record past the cursor, so the next drain makes its
    // pages dirty again.
    for (const PageRun& run : back.runs.Runs()) {
        back.MarkClean(run.first, run.count);
    }
    return PathWalk;
}

void MemoryTracker::ForEachUploadRange(u64 address, u64 size, UploadContext& context) {
    ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        Region* region = RegionAt(index);
        if (region == nullptr) {
            region = CreateRegion(index);
        }
        TakeUploads(*region, first, end, context);
        return false;
    });
}

void MemoryTracker::TakeUploads(Region& region, u64 first, u64 end, UploadContext& context) {
    // A marking still under way may be missed here; it raises the epoch afterwards, so no memo
    // from this walk outlives it.
    if (context.clean_skip && LoadDirty(region) == 0) {
        return;
    }
    RegionLock lock{region};
    if (first >= end) {
        return;
    }
    // Only the words of [first, end) are read or written.
    const u64 w_lo = first / 64;
    const u64 w_hi = (end + 63) / 64;
    u64 taken[Mask::Words]; // only [w_lo, w_hi) is written and read
    u64 any = 0;
    for (u64 w = w_lo; w < w_hi; ++w) {
        taken[w] = region.cpu_modified.words[w] & WordMask(w, first, end);
        any |= taken[w];
    }
    if (any == 0) {
        return;
    }
    if (context.epoch_defer && region.mark_epoch == context.submit_epoch) {
        // Pages held back keep their CPU-modified bits and are only counted. With taken 0b1110 and
        // deferred 0b0100, one page is counted and 0b1010 is left to upload.
        u64 left = 0;
        for (u64 w = w_lo; w < w_hi; ++w) {
            const u64 held = taken[w] & region.epoch_deferred.words[w];
            context.deferred_pages += static_cast<u64>(std::popcount(held));
            taken[w] &= ~held;
            left |= taken[w];
        }
        if (left == 0) {
            return;
        }
    }
    for (u64 w = w_lo; w < w_hi; ++w) {
        region.cpu_modified.words[w] &= ~taken[w];
    }
    // Tests the whole region, not just this range, since the flag and the coarse bit speak for all
    // its pages. The lock keeps a marking from slipping in between the test and the stores.
    if (region.cpu_modified.None()) {
        StoreDirty(region, 0);
        region.clean_word->fetch_or(region.clean_mask, std::memory_order_acq_rel);
    }
    // Comes before the sink: unless the change is deferred, a CPU write after this point faults
    // and is marked again, so it can't go unnoticed between the upload and the watch.
    ReportWriteWatch<true>(region, w_lo, w_hi);
    ForEachRun(taken, w_lo, w_hi, [&](u64 run_first, u64 run_end) {
        context.sink(context.user, region.base + (run_first << kPageBits),
                     (run_end - run_first) << kPageBits);
        ++context.copies;
    });
}

// Sets the GPU-modified bits and raises the generation under each region's lock. Regions without a
// record are passed over and none is created.
void MemoryTracker::MarkRegionAsGpuModified(u64 address, u64 size) {
    ForEachPiece(address, size, [&](u64 index, u64 first, u64 end) {
        Region* region = RegionAt(index);
        if (region == nullptr || first >= end) {
            return false;
        }
        RegionLock lock{*region};
        region->generation.fetch_add(1, std::memory_order_acq_rel);
        const u64 lo = region->base + (first << kPageBits);
        const u64 hi = region->base + (end << kPageBits);
        if (GpuWriteLog::mode.load(std::memory_order_relaxed) != 0) {
            GpuWriteLog::Append(lo, hi);
        }
        if (g_granule_clock_on) {
            const u64 c = g_granule_clock.fetch_add(1, std::memory_order_acq_rel) + 1;
            for (u64 granule = lo >> 21; granule <= (hi - 1) >> 21; ++granule) {
                g_granule_gen[std::min(granule, kGranuleCount - 1)].store(
                    c, std::memory_order_relaxed);
            }
        }
        SetRange(region->gpu_modified, first, end);
        if (ReadbacksMode() != 2) {
            return false;
        }
        // The read mirror holds the pages the GPU has not modified. If pages 4 to 7 were set
        // before and 4 to 9 are marked now, only 8 and 9 differ and get read protection.
        const Mask unprotected = Complement(region->gpu_modified);
        const Mask changed = Xor(unprotected, region->read_mirror);
        if (changed.None()) {
            return false;
        }
        region->read_mirror = unprotected;
        if (g_deferred_watch != nullptr) {
            g_deferred_watch->push_back({region->page_manager, region->base, changed, true, true});
            return false;
        }
        region->page_manager->UpdatePageWatchersForRegion<true, true>(region->base, changed);
        Common::FaultMonitor::protect_read_calls.fetch_add(1, std::memory_order_relaxed);
        return false;
    });
}

// With the skip switch on, a range the set already contains is not added again. Each memo slot
// remembers one such range, which spares the lookup in the set when it repeats.
void AddGpuModified(GpuRangeSet& set, u64 address, u64 size) {
    Common::FaultMonitor::range_adds.fetch_add(1, std::memory_order_relaxed);
    if (!Core::Switches::range_add_skip) {
        set.Add(address, size);
        return;
    }
    // Read before the lookup, so a memo is stored under the older value if the epoch moves
    // meanwhile, and then no longer matches.
    const u64 clear_epoch = MemoryTracker::gpu_clear_epoch.load(std::memory_order_acquire);
    // Address bits 6 to 13 pick one of 256 slots. A remembered range also covers a shorter one
    // from the same address, hence the >= on size.
    GpuRangeSet::AddMemoEntry& entry = set.add_memo[(address >> 6) & 0xFF];
    const bool remembered =
        entry.address == address && entry.size >= size && entry.clear_epoch == clear_epoch;
    const bool contained = remembered || set.Contains(address, size);
    if (!contained) {
        set.Add(address, size);
    }
    // By now the set holds the range, whether it was found or just added, so the slot can be
    // overwritten in both cases.
    entry = {address, size, clear_epoch};
    ++set.memo_adds;
    set.memo_contained += contained ? 1 : 0;
    if (set.memo_adds % (u64{1} << 20) == 0) {
        LOG_INFO(Render_Vulkan, "RangeAddSkip: adds={} contained={} ({:.1f}%)", set.memo_adds,
                 set.memo_contained, 100.0 * set.memo_contained / set.memo_adds);
    }
}

} // namespace VideoCore
