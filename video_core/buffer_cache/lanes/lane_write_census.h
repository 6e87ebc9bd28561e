// The lane write census: every GPU write and upload of a guest range noted
// with the main-stream tick of the batch that produces it, in fixed hashed
// tables, so that a lane transfer or binding can find the newest
// unfinished main-stream write over a range in a few table probes. And
// LaneWho (ORVANE_LANE_WHO), the diagnostics of that traffic.
//
// A 64 KiB window w = address >> 16 hashes as h(w) = w * 0x9E3779B97F4A7C15
// (mod 2^64): the top 16 bits index the per-window tables, the top 12 bits
// a bucket. A 4 MiB super-window s = address >> 22 hashes the same way; its
// top 12 bits index the super-window table.
//
// Notes, LaneWho and its report run on the command-processor thread; the
// tables take no lock. The g_lc counters and g_lc_big_lost are atomic.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/lane_census_counts.h"

namespace VideoCore {

struct LaneCensusEntry {
    u64 start = 0;
    u64 end = 0;
    u64 tick = 0;
    u64 sequence = 0; // 0: the entry is empty
    u32 kind = 0;     // bit 0 upload; 2 or more: recorded on the lane
    u32 producer_kind = 0;
    u64 producer_id = 0;
    u64 tsc = 0;
};

inline constexpr u32 kLaneCensusBuckets = 4096;
inline constexpr u32 kLaneCensusWays = 8;
inline constexpr u32 kLaneCensusWindows = 65536;
inline constexpr u32 kLaneCensusSupers = 4096;
inline constexpr u32 kLaneCensusBig = 64;
inline constexpr u64 kLaneCensusMaxWindows = 64;

// 4096 buckets of 8 entries, then a cursor per bucket (notes placed there;
// the newest entry is (cursor - 1) & 7).
struct LaneCensusTable {
    std::array<std::array<LaneCensusEntry, kLaneCensusWays>, kLaneCensusBuckets> buckets;
    std::array<u8, kLaneCensusBuckets> cursors;
};

struct LaneCensusBigEntry {
    u64 start = 0;
    u64 end = 0;
    u64 tick = 0;
};

// The lane runs (ORVANE_ASC_LANE; copied from the scheduler when the buffer
// cache is built). Kept among the binding routes.
inline constexpr bool& g_lane_on = Core::Switches::g_binding_routes.g_lane_on;

extern LaneCensusTable g_lc_main;  // notes of kind 0 and 1
extern LaneCensusTable g_lc_early; // notes of kind 2 and more
extern std::array<u64, kLaneCensusWindows> g_lc_win;
extern std::array<u64, kLaneCensusSupers> g_lc_super;
extern std::array<u64, kLaneCensusWindows> g_lc_lost_win;
extern u64 g_lc_lost_max;
extern std::array<LaneCensusBigEntry, kLaneCensusBig> g_lc_big;
extern u64 g_lc_big_pos;
extern u64 g_lc_big_evicted;
extern u64 g_lc_big_max;
extern u64 g_lc_main_newest;
extern u64 g_lc_seq;
extern u64 g_lc_main_seq;
// The newest main-stream tick known to be complete (only grows).
extern u64 g_lc_done;
// The lane census log's counters (g_lc) and the count of big main notes
// lost unfinished (g_lc_big_lost) are in lane_census_counts.h, which the
// lean statistics window reads.
// Back cycles (ORVANE_BACK_CYCLES); notes add theirs to slot 7.
extern std::array<std::atomic<u64>, 8> g_lb;
// The producer of the census lookup's last hit (the lookup sets them).
extern u32 g_lc_hit_wk;
extern u64 g_lc_hit_wid;
// LaneWho's label distance slots.
extern std::array<u64, 6> g_label_dist;

// The window and super-window hashes.
inline u64 LaneCensusHash(u64 index) {
    return index * 0x9E3779B97F4A7C15ull;
}
inline u32 LaneCensusWindowSlot(u64 window) {
    return static_cast<u32>(LaneCensusHash(window) >> 48);
}
inline u32 LaneCensusBucket(u64 window) {
    return static_cast<u32>(LaneCensusHash(window) >> 52);
}

// Notes [start, end) produced at main tick `tick`. Kind: 2 x (lane flag) for
// a GPU write, plus 1 for an upload.
void LaneCensusNote(u64 start, u64 end, u64 tick, u32 kind, u32 producer_kind, u64 producer_id);

// LaneWho: a lane binding's census wait tick (0 none), the current tick,
// whether it is written, the newest read tick over it and whether it lies
// over a probe.
void LaneWhoNote(u64 wait_tick, u64 current_tick, bool written, u64 newest_read, bool over_probe);
// A binding kept on the main stream at `site`.
void LaneWhoKept(u32 site, u64 address);
// The three report lines as they would be logged now, then the period's
// maps and distance counters reset (the WAR counters stay).
std::vector<std::string> LaneWhoReport();

// The time-stamp counter LaneWho's report period runs on (tests put their
// own here).
extern u64 (*g_lane_who_tsc)();

// Back to the state at load (tests).
void ResetLaneWriteCensus();

} // namespace VideoCore
