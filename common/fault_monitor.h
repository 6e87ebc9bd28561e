// What the start-up asks of the fault monitor: the reporter it starts once
// per process, and the flag of the game's main thread. The periodic reports
// are not part of this build: the reporter starts no thread. The game-main
// census of GPU waits counts how often, and how long, the game's main thread
// blocks on the GPU.
#pragma once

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

// Presented flips, and the sum of the pending-flip counts seen at each.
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

class Reporter {
public:
    Reporter() = default;
};

} // namespace Common::FaultMonitor
