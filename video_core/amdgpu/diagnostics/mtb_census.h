// The census of parallel-translatable draws: while ORVANE_MTB_CENSUS is on,
// the caches note on the command-processor thread the first notable event of
// the current draw (an upload, an image registered or invalidated, a stream
// allocation...) with the guest ranges it touched, and whether the draw read
// memory that a recorded segment event touched. The command processor's
// census reads and resets these at the end of each draw. Plain globals of
// the command-processor thread: the notes are dropped on every other thread.
#pragma once

#include <vector>

#include "common/fault_monitor.h"
#include "common/types.h"

namespace AmdGpu::MtbCensus {

// Defined with the start-up switches (ORVANE_MTB_CENSUS).
extern bool g_enabled;

// The kinds of the first notable event of a draw (0: none).
enum Event : u32 {
    None = 0,
    BufCreate = 1,
    BufDelete = 2,
    BufUpload = 3,
    ImgRegister = 4,
    ImgUnregister = 5,
    ImgUpload = 6,
    StreamAlloc = 7,
    Occlusion = 8,
    ImgInvalidate = 9,
};

// A guest range [begin, end).
struct Range {
    u64 begin{};
    u64 end{};
};

inline u32 g_draw_event = None;
inline u64 g_invalidate_hits = 0;
inline bool g_draw_dependent = false;
// Ranges the current draw's notable events touched.
inline std::vector<Range> g_draw_events;
// Ranges the events of the recorded segment touched.
inline std::vector<Range> g_seg_events;

// Whether a note may be taken on this thread.
inline bool Noting() {
    return g_enabled && Common::FaultMonitor::t_is_cp_thread;
}

// Notes `event` for the current draw unless an earlier one is noted.
inline void NoteEvent(Event event) {
    if (Noting() && g_draw_event == None) {
        g_draw_event = event;
    }
}

// Notes `event` (first wins) and the range it touched.
inline void NoteEvent(Event event, u64 begin, u64 end) {
    if (!Noting()) {
        return;
    }
    if (g_draw_event == None) {
        g_draw_event = event;
    }
    g_draw_events.push_back({begin, end});
}

// A read of [address, address + size) by the current draw: the draw depends
// on the segment when the range overlaps one of its events.
inline void NoteRead(u64 address, u64 size) {
    if (!g_enabled || g_seg_events.empty() || g_draw_dependent ||
        !Common::FaultMonitor::t_is_cp_thread) {
        return;
    }
    for (const Range& range : g_seg_events) {
        if (range.begin < address + size && address < range.end) {
            g_draw_dependent = true;
            return;
        }
    }
}

} // namespace AmdGpu::MtbCensus
