// The lane and early-invalidation census of the obtaining paths
// (ORVANE_LANE_CENSUS, ORVANE_ASC_EARLY_INV): what a read or a written
// binding meets in the lane write census (lane_write_census.h) and in the
// early service's ring of written ranges (split_back_stats.h). It observes
// only: no binding waits or synchronises differently because of it.
//
// ObtainBuffer and ObtainReadLean call LaneReadCensusNote on the
// command-processor thread; the early service counts its records with the
// flags the notes leave in t_lc_rec_flags. The counters are the g_lc block
// and the early-invalidation counters, both atomic because the lean
// statistics window reads and resets them on another thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"

namespace VideoCore {

// Where the obtaining paths and the early service count in g_lc
// (`LaneReadCounter`), the flags the forced bindings of a record leave
// (t_lc_rec_flags) and the early service's count of one record
// (LaneCensusRecordDone) are in lane_census_counts.h.

struct LaneReadAccess {
    u64 begin = 0;
    u64 end = 0;
    // The tick the draw scheduler records now: a producer at or beyond it
    // is in the open batch.
    u64 current_tick = 0;
    bool written = false;
    bool texel = false;
    // From ObtainReadLean.
    bool lean = false;
    // The native coherent path skips reads now (its mode and the cache's
    // flag are on).
    bool coherent = false;
};

// Counts one access: with ORVANE_LANE_CENSUS into g_lc, with
// ORVANE_ASC_EARLY_INV into the early-write ring and its counters. A binding
// made while t_force_binding_sync is set is an early one.
// Command-processor thread.
void LaneReadCensusNote(const LaneReadAccess& access);

// The lane stamp lines (ORVANE_LANE_SEG_CENSUS with lane probes): the
// fragment and vertex program hashes of the draw whose bindings are being
// obtained, published by the rasterizer while the census is on.
inline u64 g_lane_stamp_fs = 0;
inline u64 g_lane_stamp_vs = 0;
// The pipeline whose bindings are being obtained, as lane writes name it:
// the compute program hash of a dispatch, the fragment (else vertex)
// program hash of a draw.
inline u64 g_lane_stamp_pipeline = 0;

// The lines a main-stream read of [begin, end) gives, when it overlaps a
// lane probe region: "q36c Stamp" the first time a range (at most 96) is
// read by a shader of the ORVANE_Q35_FS list, "q35 ReadBind" the first time
// a shader reads a range (at most 48 ranges of 64 MiB or more and 64
// smaller ones). Command-processor thread.
std::vector<std::string> LaneStampLines(u64 begin, u64 end, bool texel);

// The line of a lane write of [begin, end) that waits (for `read_tick`, in
// the open batch when `open`) on a main-stream read, as the last probe
// lookup found it: "q36c Held" with the write's pipeline
// (g_q60_census_id), the reading fragment shader, the deciding window and
// its stamp arguments, meta (the read's call site, its exactness << 8),
// and known (1 when a stamped sub-range of the window is known to overlap
// the write). Nothing when the reading shader is not in the ORVANE_Q35_FS
// list.
std::optional<std::string> LaneHeldLine(u64 begin, u64 end, u64 read_tick, bool open);
// Logs LaneHeldLine's line, 96 times at most. Command-processor thread.
void NoteLaneHeld(u64 begin, u64 end, u64 read_tick, bool open);
// The q36c Held lines logged so far.
u32 LaneHeldLines();
// Forgets the ranges seen and the Held lines logged (tests).
void ResetLaneStampLines();

} // namespace VideoCore
