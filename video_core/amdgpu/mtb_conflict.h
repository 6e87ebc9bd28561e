// The multithreaded-batch conflict census: per resource (image, buffer,
// metadata range) a tracker that counts how the draws of consecutive
// batches depend on each other. On with ORVANE_MTB_CONFLICT; the batch
// number and the inside-a-draw flag are set by the command processor's
// batch census, which also reads and resets the window counters. Runs on
// the thread recording the command; no locks.
#pragma once

#include <array>

#include "common/types.h"

namespace AmdGpu::MtbConflict {

// Defined with the start-up switches.
extern bool g_enabled;

enum Kind : u32 {
    KindImage = 0,
    KindBuffer = 1,
    KindMetadata = 2,
};

// Window counters, indexed by a base plus the kind.
enum WinIndex : u32 {
    WinFirstTouch = 2,     // first touches of a resource in a batch
    WinPrevBatchWrite = 5, // uses of data written by the previous batch
    WinOutsideWrite = 8,   // uses of data written outside a draw in this batch
    WinTouchedWrite = 17,  // writes outside a draw to a resource touched in this batch
    WinWriteOutside = 23,  // writes outside a draw
};

inline u8 g_in_draw = 0;
inline u64 g_batch = 0;
inline u32 g_batch_flags = 0;
inline std::array<u64, 32> g_win{};

struct Tracker {
    u64 last_write_batch = 0;
    u64 last_batch = 0;
    u8 written_outside_draw = 0;

    void NoteUse(u32 kind) {
        if (g_in_draw == 0 || last_batch == g_batch) {
            return;
        }
        last_batch = g_batch;
        ++g_win[WinFirstTouch + kind];
        if (last_write_batch != 0 && g_batch == last_write_batch + 1) {
            ++g_win[WinPrevBatchWrite + kind];
            g_batch_flags |= 1u << kind;
        } else if (last_write_batch == g_batch && written_outside_draw != 0) {
            ++g_win[WinOutsideWrite + kind];
            g_batch_flags |= 1u << (kind + 8);
        }
    }

    void NoteWrite(u32 kind) {
        if (g_in_draw == 0) {
            ++g_win[WinWriteOutside + kind];
            if (last_batch == g_batch) {
                ++g_win[WinTouchedWrite + kind];
                g_batch_flags |= 1u << (kind + 16);
            }
        }
        last_write_batch = g_batch;
        written_outside_draw = g_in_draw == 0 ? 1 : 0;
    }
};

} // namespace AmdGpu::MtbConflict
