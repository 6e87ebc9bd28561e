// What a lean worker publishes beside a job's records when the stretch
// translator runs in the lean workers: one `StretchSide` and one
// `PublishedStretch` per stretch, at the same index of the job slot. The
// side record carries the same fields as the A2 workers' side record; the
// positions are those of the job channel.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "common/types.h"

namespace AmdGpu::Lean {

// A job publishes at most this many stretches; the draws that would open
// the next one stay for the back.
inline constexpr u32 kJobStretches = 128;
inline constexpr u64 kNoLeanPos = ~0ull;

// (register index, value) in the order written.
using RegisterPair = std::pair<u32, u32>;

struct StretchSide {
    // Channel position just past the stretch's last draw record.
    u64 end_pos = 0;
    // The context epoch of the stretch's last draw record.
    u64 state_word = 0;
    // Every register written between two draws of the stretch, with its
    // value at the later draw: applied in order they give the register
    // state at the stretch's last draw.
    std::vector<RegisterPair> deltas;
    // A2 mode 2: the render key of the stretch's first draw; else 0.
    u64 render_key = 0;
    // Channel position of the first register-write record of the run that
    // ends at the stretch's first draw (kNoLeanPos: none).
    u64 lean_pos = kNoLeanPos;
    // Channel position of the stretch's first draw record.
    u64 lean_word = 0;
    // Every register that run wrote, with its value at the first draw.
    std::vector<RegisterPair> lean_deltas;
};

// A stretch as the follow sees it: its draws' sequence numbers, its
// completion tick cell (0 until the back records it, 1 when discarded) and
// the translator's own stretch, which only the replay reads.
struct PublishedStretch {
    u64 first_sequence = 0;
    u64 last_sequence = 0;
    u32 draws = 0;
    std::shared_ptr<std::atomic<u64>> tick;
    std::shared_ptr<void> translated;
};

} // namespace AmdGpu::Lean
