// The lane census's counters that the command processor reads: the g_lc
// block the buffer cache's lane censuses count into (lane_write_census.h,
// lane_read_census.h) and the lean statistics window reads and resets, the
// count of big main notes lost unfinished, and what the forced bindings of
// the early service's record met. The counters are atomic: the window reads
// them on another thread.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace VideoCore {

// The lane census log's counters; the write notes use 12 (cut to 64
// windows), 13 (asked for off the command-processor thread), 14 (notes) and
// 19 (main-stream notes of more than 64 windows); the obtaining paths and
// the early service count the others. The lean statistics window reads and
// resets them.
inline std::array<std::atomic<u64>, 20> g_lc{};
// Big main notes overwritten before their batch completed (a running count;
// the lean statistics window takes its growth).
inline std::atomic<u64> g_lc_big_lost{0};

// Where the obtaining paths and the early service count in g_lc (12, 13,
// 14 and 19 belong to the write notes).
enum LaneReadCounter : u32 {
    kLcEarlyRead = 0,
    kLcReadMainWriteOpen = 1,
    kLcReadMainWriteInFlight = 2,
    kLcReadMainUploadOpen = 3,
    kLcReadMainUploadInFlight = 4,
    kLcEarlyWrite = 5,
    kLcWriteOverOpen = 6,
    kLcWriteOverInFlight = 7,
    kLcInOrderRead = 8,
    kLcCoherentSkip = 9,
    kLcFullRead = 10,
    kLcLeanRead = 11,
    kLcNotesTruncated = 12,
    kLcNotesOffCp = 13,
    kLcNotes = 14,
    kLcReadEarlyRecord = 15,
    kLcEarlyRecords = 16,
    kLcRecordsOpen = 17,
    kLcRecordsInFlightOnly = 18,
    kLcBigMainNotes = 19,
};

// What the forced (early) bindings of the record being executed met: a main
// producer still in flight (bit 0) or in the open batch (bit 1).
inline constexpr u32 kLcRecInFlight = 1;
inline constexpr u32 kLcRecOpen = 2;
inline thread_local u32 t_lc_rec_flags = 0;

// The early service's count of one executed record, from the flags its
// bindings left (which it clears).
inline void LaneCensusRecordDone() {
    const u32 flags = t_lc_rec_flags;
    t_lc_rec_flags = 0;
    g_lc[kLcEarlyRecords].fetch_add(1, std::memory_order_relaxed);
    if ((flags & kLcRecOpen) != 0) {
        g_lc[kLcRecordsOpen].fetch_add(1, std::memory_order_relaxed);
    } else if ((flags & kLcRecInFlight) != 0) {
        g_lc[kLcRecordsInFlightOnly].fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace VideoCore
