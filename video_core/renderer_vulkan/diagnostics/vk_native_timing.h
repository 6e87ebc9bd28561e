// The native timing statistics (ORVANE_NATIVE_TIMING): the cycles of the
// split back's draws by how each went (joined the open native run, failed
// to join, the draw tail of a native-variant pipeline, a draw tail that
// opened a run, a generic draw tail by class and event), the generic draw
// tails by the reason the draw tail left, and the native join's phases.
// ExecuteDraw fills them around its native join and draw tail (two
// time-stamp-counter reads each); NativeLog prints the "NativeWhyOther" and
// the six "NativeTiming" lines. The record belongs to the thread that
// executes the rasterizer's draws; it holds no Vulkan object.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

struct NativeTimingStats {
    struct Sum {
        u64 cycles{};
        u64 count{};
        void Add(u64 c) {
            cycles += c;
            ++count;
        }
    };
    // Draw kinds of the timing and draw-tag statistics.
    enum Kind : u32 {
        kJoined = 0,
        kNativePipeTail = 1,
        kColourJoined = 2,
        kOpenerTail = 3,
        kGenericTail = 4, // + 1 repeat, + 2 textured
    };
    // Event bits of a draw tail (the statistics' names): texmiss, recorded,
    // uploaded, giant, clip, KEYHIT, PREV.
    static constexpr u32 kFullTexturedEvents = 128;
    static constexpr u32 kOpenerEvents = 32;

    // A join attempt into the open run of `colour` kind took `cycles`.
    void NoteJoin(bool joined, bool colour, u64 cycles);
    // A draw tail that opened a run; `image_key_closed` when the last run
    // closed on its images.
    void NoteOpenerTail(u32 events, bool image_key_closed, u64 cycles);
    // A draw tail whose pipeline has a native variant.
    void NoteNativePipeTail(u64 cycles);
    // Any other draw tail: why the draw tail drew the generic way (null:
    // "unknown"), whether a draw repeat was applied, whether a stage reads
    // images. Returns its kind (4 to 7).
    u32 NoteGenericTail(const char* reason, bool repeat, bool textured, u32 events, u64 cycles);

    // "NativeWhyOther: ..." (always printed by NativeLog).
    std::string WhyOtherLine() const;
    // The six "NativeTiming" lines; none before a join succeeded or a
    // generic draw tail was timed.
    std::vector<std::string> Lines() const;

    Sum join_ok{};
    Sum join_fail{};
    Sum colour_join_ok{};
    Sum native_pipe_tail{};
    Sum generic_tail{};
    Sum opener_tail{};
    // Generic tails by class: full untextured, repeat untextured, full
    // textured, repeat textured.
    std::array<Sum, 4> tail_class{};
    std::array<Sum, kFullTexturedEvents> full_textured_events{};
    // Opener tails by event: after another close, after an image-key close.
    std::array<std::array<Sum, kOpenerEvents>, 2> opener_events{};
    // The native join's phases (checks, user data and buffers; vertex and
    // index; record), for every run and for colour runs.
    std::array<u64, 3> join_phase{};
    std::array<u64, 3> colour_join_phase{};
    // Generic tails by reason text (keyed by the text's address).
    std::unordered_map<const char*, Sum> why_other;
    // Generic tails right after an opener's or a native pipeline's tail.
    u64 native_to_generic{};
    u32 last_tail_kind{~0u};
};

} // namespace Vulkan
