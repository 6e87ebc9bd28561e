// The process-wide indexes fed by BufferCache::NoteBatchWrite, the note of
// every guest range the GPU work being recorded writes: the exposure
// metering ring, the early-cut windows and the hot-write trigger's
// thread-local result. The rings keyed by GPU tick are buffer cache
// members (buffer_cache.h).
//
// The metering ring and the early-cut windows are written on the
// command-processor thread; the metering counters are atomic (the read
// path bumps them from faulting guest threads), the arm bytes are atomic
// (the read path arms slots while the draw path disarms others).
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"
#include "video_core/amdgpu/diagnostics/forced_bindings.h"

namespace VideoCore {

// Metering writes of a tolerant writer: {start, end} at index & 7, the
// presented-frame count at each, the running index.
extern std::array<std::pair<u64, u64>, 8> g_metering_writes;
extern std::array<u64, 8> g_metering_frames;
extern u32 g_metering_index;
// Reads released, released jobs published, copies re-marked, ranges noted,
// refused, hot jobs not released.
enum MeteringCounter : u32 {
    MeteringReleased,
    MeteringReleasedPublished,
    MeteringRemarked,
    MeteringNoted,
    MeteringRefused,
    MeteringHotKept,
};
extern std::array<std::atomic<u64>, 6> g_metering_counters;
inline constexpr u64 kMeteringMaxWrite = 0x10000;

// The early-cut windows: (first 4 KiB page << 24) | page count (capped at
// 0xFFFFFF), 0 empty; arm byte bit 0 set while the slot is armed.
inline constexpr u32 kEarlyCutSlots = 16;
extern std::array<u64, kEarlyCutSlots> g_early_cut_windows;
extern std::array<std::atomic<u8>, kEarlyCutSlots> g_early_cut_armed;
// Arms the window of a fault download the guest reads: an equal stored
// window reuses its slot, else the slot is a running counter & 15. Returns
// the slot.
u32 ArmEarlyCutWindow(u64 addr, u64 size);
// The armed slots whose window shares a 4 KiB page with [addr, addr + size).
u32 EarlyCutMask(u64 addr, u64 size);

// Set when a dispatch overwrote a hot page (the page in the second);
// consumed when the dispatch ends.
inline thread_local bool t_hot_write_pending = false;
inline thread_local u64 t_hot_write_page = 0;

// The hot-page table's side of the hot-write trigger: the first hot page
// (read within the last 16 presented frames) that [addr, addr + size)
// meets, or 0. Tests the 1 MiB chunk mask before it takes the table's lock.
u64 HotPageWrittenBy(u64 addr, u64 size);

// The early service's forced bindings (t_force_binding_sync and the counts
// of the synchronisations it forced) are the command processor's:
// forced_bindings.h.

// Back to the state at load (tests).
void ResetBatchWriteNotes();

} // namespace VideoCore
