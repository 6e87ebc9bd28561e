// Statistics of the draws' vertex binding: the window of the front-derived
// vertex-inputs records (ORVANE_CP_SPLIT_FRONT_DERIVE: how many draws
// carried one, how many changed the descriptor id, how many vertex input
// states were reused, how many records were verified and disagreed) and the
// repeat statistics of the merged vertex ranges (ORVANE_VB_REPEAT_STATS).
// Pure counters and line formatting, with an injectable clock: the buffer
// cache feeds them and logs what they return. Touched only by the thread
// that binds the draws.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace VideoCore {

class FrontDeriveWindow {
public:
    static constexpr u64 kCheckEvery = 4096;
    static constexpr u64 kWindowNs = 10'000'000'000ull;
    // Mismatches logged since start; later ones are only counted.
    static constexpr u64 kLoggedMismatches = 16;

    // The steady clock in ns (tests put their own here).
    static inline u64 (*now_ns)() = nullptr;

    // A draw carried a record of `bytes` (its packed size) with descriptor
    // id `id`; the window line when one is due (`mode` is printed in it).
    std::optional<std::string> NoteDraw(int mode, u64 bytes, u64 id);
    void NoteReused() {
        ++reused;
    }
    void NoteCheck() {
        ++verify_checks;
    }
    // Counts a mismatch; true while it is one of the first kLoggedMismatches.
    bool NoteMismatch() {
        ++mismatches;
        ++mismatches_total;
        return mismatches_total <= kLoggedMismatches;
    }
    // The line of the window so far (at teardown), empty when it counted no
    // draw; the window restarts.
    std::string FinalLine(int mode);

    u64 Draws() const {
        return draws;
    }
    u64 Shipped() const {
        return shipped;
    }
    u64 Reused() const {
        return reused;
    }
    u64 Checks() const {
        return verify_checks;
    }
    u64 Mismatches() const {
        return mismatches;
    }
    u64 MismatchesTotal() const {
        return mismatches_total;
    }

private:
    std::string Line(int mode, u64 now) const;
    void Restart(u64 now);
    u64 NowNs() const;

    u64 draws = 0;
    u64 shipped = 0;
    u64 reused = 0;
    u64 verify_checks = 0;
    u64 mismatches = 0;
    u64 mismatches_total = 0;
    u64 bytes = 0;
    u64 previous_id = 0;
    u32 calls = 0;
    u64 window_start = 0; // 0: no window yet
};

// The text of one verification mismatch: the check's name and index, the
// front's record (attributes, ranges, descriptor id) and the back's own
// derivation (attributes, ranges).
std::string FrontDeriveMismatchText(std::string_view check, u32 index, u32 front_attributes,
                                    u32 front_ranges, u64 front_id, u32 back_attributes,
                                    u32 back_ranges);

class VertexRepeatStats {
public:
    static constexpr u64 kLogEvery = u64{1} << 18;
    struct Range {
        u64 start;
        u64 end;
    };

    // One draw's merged ranges; the statistics line every kLogEvery draws.
    std::optional<std::string> Note(std::span<const Range> ranges);
    // The line of the counts so far (empty before the first draw).
    std::string Line() const;

    u64 Draws() const {
        return draws;
    }
    u64 WithRanges() const {
        return with_ranges;
    }
    u64 SameAsPrevious() const {
        return same;
    }
    u64 TotalRanges() const {
        return total_ranges;
    }

private:
    std::array<Range, 32> previous{};
    u32 previous_count = 0;
    u64 draws = 0;
    u64 with_ranges = 0;
    u64 same = 0;
    u64 total_ranges = 0;
};

} // namespace VideoCore
