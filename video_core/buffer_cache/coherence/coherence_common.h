// Small helpers the CPU-write and CPU-read paths of the buffer cache share.
#pragma once

#include <array>
#include <atomic>
#include <sched.h>
#include <utility>
#include <vector>

#include "common/fault_monitor.h"
#include "common/native_clock.h"
#include "common/types.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/readback/fault_job_handoff.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"

namespace VideoCore {

// The read trackers that feed the prefetchers and the particle arena's
// state they read, defined with the CPU-read path (buffer_readback.cpp),
// which calls nothing of the other coherence files.
// The particle arena: its bounds (set by the arena discard) and its base.
extern std::atomic<u64> g_arena_lo;
extern std::atomic<u64> g_arena_hi;
extern std::atomic<u64> g_arena_base;
// Arena discard-hook calls refused (bad base or parity).
extern std::atomic<u64> g_arena_hook_refused;

// Enters a read (its first 4 pages at most) in the hot-page table.
void NoteHotPage(u64 address, u64 size);
// The hot-page table: {page address, presented frame} per entry.
std::array<std::pair<u64, u64>, 64> HotPagesSnapshot();
// The arena learned pages of the half at `half` faulted on within `age`
// presented frames of `frame`, ascending.
std::vector<u64> ArenaLearnedPages(u64 half, u64 frame, u64 age);
// Guest read faults in the current arena half so far.
u64 ArenaGuestReadFaults();
// Enters a guest read in the arena learned pages (tests).
void NoteArenaPageRead(u64 address);

template <typename Body>
void BufferCache::RunOnCp(Body&& body) {
    if (OnCpThread()) {
        body();
        return;
    }
    // The poster blocks until the body has run; the game's main thread
    // times it under the census.
    Common::FaultMonitor::PostTimed([this](auto& frame) { liverpool->PostAndWait(frame); }, body);
}

// Whether any page of [first, end) is set, and clearing those pages.
bool MaskAny(const MemoryTracker::Mask& mask, u64 first, u64 end);
void MaskClear(MemoryTracker::Mask& mask, u64 first, u64 end);

// [address, address + size) widened to whole 4 KiB pages ({begin, end}); a
// range that runs past 2^64 ends at the last page.
inline std::pair<u64, u64> PageSpan(u64 address, u64 size) {
    constexpr u64 kPage = 4096;
    const u64 begin = address & ~(kPage - 1);
    if (size == 0) {
        return {begin, begin};
    }
    const u64 last = size - 1 > ~u64{0} - address ? ~u64{0} : address + (size - 1);
    const u64 end = (last | (kPage - 1)) == ~u64{0} ? ~u64{0} : (last | (kPage - 1)) + 1;
    return {begin, end};
}

// The staging a widened read window needs: every GPU-written piece takes
// its length rounded up to 64 bytes; the window fits while the total stays
// within 32 MiB (reaching it exactly still fits).
struct StagingBudget {
    static constexpr u64 kBudget = 32ull << 20;
    u64 total = 0;
    bool fits = true;
    void Add(u64 piece) {
        const u64 slot = (piece + 63) & ~u64{63};
        if (piece > kBudget || total + slot > kBudget) {
            fits = false;
        } else {
            total += slot;
        }
    }
};

} // namespace VideoCore
