// What the start-up asks of the fault monitor: the reporter it starts once
// per process, and the flag of the game's main thread. The periodic reports
// are not part of this build: the reporter starts no thread. The game-main
// census of GPU waits counts how often, and how long, the game's main thread
// blocks on the GPU. The guest fault handler's counters are plain atomic
// counters here (safe inside a signal handler); nothing reports them yet.
#pragma once

#include <array>
#include <atomic>

#include "common/switches.h"
#include "common/types.h"

namespace Common::FaultMonitor {

// Set on the game's main thread by tovigpu_mark_game_main_thread.
inline thread_local bool t_is_game_main = false;

// ORVANE_GAME_MAIN_CENSUS begins with '1' (read once).
inline bool GameMainCensus() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_GAME_MAIN_CENSUS"));
    return on;
}

// Set on a thread that acts for the command processor: a flip submitted
// there is prepared at once instead of being posted.
inline thread_local bool t_acting_cp = false;

// Set by the command-processor thread when it starts.
inline thread_local bool t_is_cp_thread = false;

// Classes of the write fault being handled: the guest fault handler clears
// it before the invalidation, the buffer cache ORs in 1, the texture cache 4.
inline thread_local u8 t_fault_class = 0;

// Compute dispatches that reached the rasterizer (those it carried out
// otherwise, and those without a pipeline, included).
inline std::atomic<u64> dispatch_count{0};

// Faults the guest fault handler saw: writes and reads, those raised on the
// command-processor thread, and those no GPU mapping took.
inline std::atomic<u64> guest_write_faults{0};
inline std::atomic<u64> cp_write_faults{0};
inline std::atomic<u64> guest_write_unhandled{0};
inline std::atomic<u64> guest_read_faults{0};
inline std::atomic<u64> cp_read_faults{0};
inline std::atomic<u64> guest_read_unhandled{0};

// Write-fault census (ORVANE_GAME_MAIN_CENSUS): faults, their time-stamp
// cycles, and how many the buffer cache (class bit 1) and the texture cache
// (class bit 4) took part in.
inline std::atomic<u64> census_write_faults{0};
inline std::atomic<u64> census_write_fault_cycles{0};
inline std::atomic<u64> census_buffer_write_faults{0};
inline std::atomic<u64> census_texture_write_faults{0};

inline void NoteWriteFaultCensus(u64 address, u64 cycles, u8 fault_class) {
    census_write_faults.fetch_add(1, std::memory_order_relaxed);
    census_write_fault_cycles.fetch_add(cycles, std::memory_order_relaxed);
    if ((fault_class & 1) != 0) {
        census_buffer_write_faults.fetch_add(1, std::memory_order_relaxed);
    }
    if ((fault_class & 4) != 0) {
        census_texture_write_faults.fetch_add(1, std::memory_order_relaxed);
    }
}

// Per-page fault records: how many were recorded, and the last page (and,
// for writes, the presented-frame number it was seen at).
inline std::atomic<u64> write_fault_page_records{0};
inline std::atomic<u64> last_write_fault_page{0};
inline std::atomic<u64> last_write_fault_frame{0};
inline std::atomic<u64> read_fault_page_records{0};
inline std::atomic<u64> last_read_fault_page{0};

// Page-manager updates of the memory tracker (write watches lifted from
// CPU-modified pages, read protection lifted from downloaded pages) and
// additions to the GPU-written range set.
inline std::atomic<u64> protect_write_calls{0};
inline std::atomic<u64> protect_read_calls{0};
inline std::atomic<u64> range_adds{0};

// The coherence side's counters: guest read-fault time spent in the
// readback path, invalidations that settled overlapping fault jobs (and
// their time), guest writes widened to a heap block or kept exact, and the
// synchronous downloads with their bytes.
inline std::atomic<u64> rf_guest_ns{0};
inline std::atomic<u64> invalidate_settles{0};
inline std::atomic<u64> invalidate_settle_ns{0};
inline std::atomic<u64> heap_block_widened{0};
inline std::atomic<u64> heap_block_kept{0};
inline std::atomic<u64> download_calls{0};
inline std::atomic<u64> download_bytes{0};

// What the thread is doing for the readback path: the kind of step it posts
// to the command processor (0 prepare, 1 settle, 2 finish), and the tag and
// early-write flag of the GPU wait it is in.
inline thread_local u32 t_sendcmd_kind = 0;
inline thread_local u32 t_gpu_wait_tag = 0;
inline thread_local u32 t_gpu_wait_early = 0;

// Steps posted to the command processor by the game's main thread under
// the census: queue and run time-stamp cycles per send-command kind (modulo
// 4), and the game-main table of blocked cycles and counts (16 slots).
inline std::array<std::atomic<u64>, 4> g_sc_queue_ticks{};
inline std::array<std::atomic<u64>, 4> g_sc_run_ticks{};
inline std::array<std::atomic<u64>, 16> g_gm_sendcmd_cycles{};
inline std::array<std::atomic<u64>, 16> g_gm_sendcmd_counts{};

inline void NoteGameMainSendCommand(u32 slot, u64 cycles) {
    g_gm_sendcmd_cycles[slot % 16].fetch_add(cycles, std::memory_order_relaxed);
    g_gm_sendcmd_counts[slot % 16].fetch_add(1, std::memory_order_relaxed);
}

// Presented flips (the presented-frame count), and the sum of the
// pending-flip counts seen at each.
inline std::atomic<u64> present_count{0};
inline std::atomic<u64> flip_pending_total{0};

// 1 while the game's main thread blocks in a GPU wait under the census.
inline std::atomic<u32> g_gm_in_gpu_wait{0};

// Blocking GPU waits of the game's main thread: how many, and their
// time-stamp-counter cycles.
inline std::atomic<u64> g_gm_gpu_waits{0};
inline std::atomic<u64> g_gm_gpu_wait_cycles{0};

inline void NoteGameMainGpuWait(u64 cycles) {
    g_gm_gpu_waits.fetch_add(1, std::memory_order_relaxed);
    g_gm_gpu_wait_cycles.fetch_add(cycles, std::memory_order_relaxed);
}

// Queue submissions and GPU waits of the schedulers.
inline std::atomic<u64> gpu_submits{0};
inline std::atomic<u64> gpu_waits{0};

inline void RecordWriteFaultPage(u64 address) {
    write_fault_page_records.fetch_add(1, std::memory_order_relaxed);
    last_write_fault_page.store(address >> 12, std::memory_order_relaxed);
    last_write_fault_frame.store(present_count.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

inline void RecordReadFaultPage(u64 address) {
    read_fault_page_records.fetch_add(1, std::memory_order_relaxed);
    last_read_fault_page.store(address >> 12, std::memory_order_relaxed);
}

class Reporter {
public:
    Reporter() = default;
};

} // namespace Common::FaultMonitor
