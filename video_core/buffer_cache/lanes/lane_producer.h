// The lane census tables and the lane producer lookup. While the scheduler
// records on lanes, every GPU write is indexed into these tables (by the
// lane write census, LaneCensusNote) so that a lane binding, copying or
// uploading a guest range can wait for the newest unfinished GPU write of
// it: LaneProducerTick answers that tick and says where the answer came
// from; the caller passes it to Scheduler::LaneWaitTick.
//
// Guest memory is divided into 64 KiB granules; granule g hashes to
// g * 0x9E3779B97F4A7C15 (64-bit wrap). Exact writes go to g_lc_main
// (kinds 0 and 1) or g_lc_early (kinds 2 and up), 4096 buckets of 8 entries
// picked by the hash's top 12 bits; the coarse tables keep the newest tick
// per hashed window (top 16 bits), per 4 MiB super-window, of entries
// evicted while unfinished, and of writes of 64 granules or more (a ring).
//
// The tables and the results are plain globals: they are written on the
// command-processor thread and read there or on a recording lane acting for
// it, one caller at a time. The caller stores the scheduler's newest
// completed tick in g_lc_done right before a lookup.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/types.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"

namespace VideoCore {

struct LaneProducerMemo {
    u64 begin;
    u64 end;
    u64 main_sequence; // g_lc_main_seq when stored (0: empty)
    u64 tick;
    u64 writer_id;
    s32 source;
    s32 writer_kind;
};

constexpr u64 kLaneGranuleBytes = 64 * 1024;
constexpr u64 kLaneGranulesPerSuper = 64;

// Bucket of a granule in g_lc_main / g_lc_early.
inline std::size_t LaneBucket(u64 granule) {
    return LaneCensusBucket(granule);
}
// Slot of a granule in g_lc_win / g_lc_lost_win.
inline std::size_t LaneWindow(u64 granule) {
    return LaneCensusWindowSlot(granule);
}
// Slot of a granule's 4 MiB super-window in g_lc_super.
inline std::size_t LaneSuperWindow(u64 granule) {
    return LaneCensusBucket(granule / kLaneGranulesPerSuper);
}

// (The census tables, g_lc_done and g_lc_hit_wk/g_lc_hit_wid live with the
// lane write census, lane_write_census.h, which fills them.)

// --- results of the last lookup -----------------------------------------------
// Source: 0 exact main-table entry (or no producer), 1 range of more than
// 1024 granules, 2 window scan, 5 big-write ring, 6 evicted data.
inline s32 g_lc_src = 0;
// g_lc_hit_wk: writer kind of the winning entry; 251 for source 1, 255 for
// 5, 256 for 6; g_lc_hit_wid its writer id.
// (g_lc_hit_exact, 8 exact or 9 coarse, and g_lc_hit_tsc live with the
// lane census in vk_lane_census.h.)
// The answer did not come from the exact main-table search.
inline bool g_lc_coarse = false;

// --- producer memo (ORVANE_LANE_PRODUCER_MEMO: 1 trust, 2 verify) -------------
inline std::array<LaneProducerMemo, 16> g_lc_memo{};
// hits, misses, verified, mismatches
inline std::array<u64, 4> g_lc_memo_c{};

// The live (non-zero sequence), unfinished (tick above g_lc_done) entry of
// `table` overlapping [begin, end) with the highest sequence number, over at
// most the range's first 64 granules; null when none.
const LaneCensusEntry* LaneCensusFind(const LaneCensusTable& table, u64 begin, u64 end);

// The newest unfinished producer tick of [begin, end), 0 when none; fills
// the result globals. Reads the switches ORVANE_LANE_PRODUCER_MEMO,
// ORVANE_LANE_PRODUCER_SUPER and ORVANE_LANE_PRODUCER_FAST.
u64 LaneProducerTick(u64 begin, u64 end);

// The producer memo's "q25 LaneProducerMemo" line when one is due (the low
// 20 bits of hits + misses are 0 and the memo is on).
std::optional<std::string> LaneProducerMemoLine();

// Empties every table, result and memo (a new run of the process's tests).
void LaneCensusReset();

} // namespace VideoCore
