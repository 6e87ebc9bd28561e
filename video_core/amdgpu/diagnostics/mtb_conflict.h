// The multithreaded-batch conflict census: per resource (image, buffer,
// metadata range) a tracker that counts how the draws of consecutive
// batches depend on each other. On with ORVANE_MTB_CONFLICT; the batch
// number and the inside-a-draw flag are set by the command processor's
// batch census, which also reads and resets the window counters. Runs on
// the thread recording the command; no locks.
#pragma once

#include <array>

#include "common/logging/log.h"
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

// Ends the current batch at a submission (`next`: the tick of the coming
// batch): counts its conflict flags into the window and, every 16,384
// batches, logs the window's two lines and clears it.
inline void EndBatch(u64 next) {
    ++g_win[0];
    if (g_batch_flags != 0) {
        ++g_win[1];
    }
    for (u32 bit = 0; bit < 3; ++bit) {
        g_win[11 + bit] += (g_batch_flags >> bit) & 1;
        g_win[14 + bit] += (g_batch_flags >> (bit + 8)) & 1;
        g_win[20 + bit] += (g_batch_flags >> (bit + 16)) & 1;
    }
    g_batch_flags = 0;
    g_batch = next;
    if (g_win[0] < 0x4000) {
        return;
    }
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const double batches = static_cast<double>(g_win[0]);
        const auto pct = [&](u32 i) { return static_cast<double>(g_win[i]) * 100.0 / batches; };
        const auto per = [&](u32 i) { return static_cast<double>(g_win[i]) / batches; };
        LOG_INFO(Render,
                 "MtbConflict: batches={} any={:.1f}% | batches with a conflict from batch j-1 "
                 "image/buffer/meta={:.1f}/{:.1f}/{:.1f}% from an in-batch packet "
                 "{:.1f}/{:.1f}/{:.1f}% | first touches per batch {:.1f}/{:.1f}/{:.1f} | "
                 "conflicting objects per batch prev {:.2f}/{:.2f}/{:.2f} pkt {:.2f}/{:.2f}/{:.2f}",
                 g_win[0], pct(1), pct(11), pct(12), pct(13), pct(14), pct(15), pct(16), per(2),
                 per(3), per(4), per(5), per(6), per(7), per(8), per(9), per(10));
        LOG_INFO(Render,
                 "MtbConflict v2: batches with a packet change after a draw touch "
                 "image/buffer/meta={:.1f}/{:.1f}/{:.1f}% objects per batch {:.2f}/{:.2f}/{:.2f} "
                 "| all packet-made changes per batch {:.2f}/{:.2f}/{:.2f}",
                 pct(20), pct(21), pct(22), per(17), per(18), per(19), per(23), per(24), per(25));
    }
    g_win.fill(0);
}

} // namespace AmdGpu::MtbConflict
