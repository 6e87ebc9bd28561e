// What the threads that parse ahead of the command processor's back (the
// split front and the lean pre-parse workers) tell the fault path, and the
// counters the fault path keeps about them. A guest-memory fault taken on
// such a thread must not overtake the back: a worker with a wait callback
// waits for the back, one without gives up its command buffer, and the
// split front drains the channel. Nothing sets these flags (nor installs
// the drain) until those threads run; the fault path then reads them as off.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace AmdGpu {

// The thread is a lean pre-parse worker.
inline thread_local bool t_lean_worker = false;
// A lean L2 worker's wait callback and its context: calling it makes the
// worker wait until the back has caught up.
inline thread_local void (*t_lean_l2_wait)(void* context) = nullptr;
inline thread_local void* t_lean_l2_ctx = nullptr;
// A lean worker holds the pipeline cache's lock.
inline thread_local bool t_lean_in_lock = false;
// The split front holds the pipeline cache's write lock.
inline thread_local bool t_front_in_lock = false;
// Set by the fault path on a lean worker without a wait callback: the lean
// parse gives up that command buffer.
inline thread_local bool t_lean_fault = false;

namespace CpSplit {
// The thread is the split front.
inline thread_local bool t_is_front = false;
// Why the front waits for the back; a fault in guest memory the caches
// watch drains with this reason.
inline constexpr u32 kDrainFault = 15;
// The split channel's drain, installed by the channel while it runs: notes
// the front's fault on [address, address + size) and waits until the back
// has executed every record the front emitted so far. Null without a
// channel.
using FrontDrain = void (*)(u64 address, u64 size, bool is_read, u32 reason);
inline std::atomic<FrontDrain> g_front_drain{nullptr};
} // namespace CpSplit

struct LeanL2Stats {
    std::atomic<u64> worker_faults{0};
    std::atomic<u64> in_lock_faults{0};
    std::atomic<u64> first_in_lock_address{0};
    std::atomic<u64> front_faults{0};
    // The lean parsers' two-level accounts: 2 draws left without a pipeline
    // after a build, 3 native variants and 4 colour variants prepared, 5
    // GPU-held pages touched, 7 builds, 8 refreshes that failed after one.
    std::array<std::atomic<u64>, 16> counts{};
};
inline LeanL2Stats g_lean_l2;

struct LeanFaultStats {
    std::atomic<u64> faults{0};
    std::atomic<u32> next_index{0};
    std::array<std::atomic<u64>, 4> addresses{};
    // The lean parsers' refusals by kind (indexes in lean_accounts.h):
    // reads refused by kind, walker translations, pipeline lookups and
    // their misses.
    std::array<std::atomic<u64>, 24> counts{};
};
inline LeanFaultStats g_lean_fault_stats;

} // namespace AmdGpu
