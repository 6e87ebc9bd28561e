// The async-compute span statistics (ORVANE_ASC_SPAN_STATS): a span is the
// compute work between two releases. The binding code folds into the open
// span what it binds (bindings, megabytes, the newest ticks at which the
// bound resources were last accessed and last written); each release closes
// the span against the draw scheduler's current tick c and completed tick g:
// how many batches were unfinished (c - g) and how far the span could have
// overtaken the main queue (c - max(g, newest access or write)). Every 2,048
// spans one "AscSpan" line is due and the counters reset.
#pragma once

#include <array>
#include <string>

#include "common/readback_offload.h"
#include "common/types.h"

namespace AmdGpu {

class AscSpanStats {
public:
    static constexpr u64 kReportSpans = 2048;

    // One binding of the span kept here (tests).
    void NoteBinding(u64 bytes, u64 last_access_tick, u64 last_write_tick);
    // Closes the span kept here at current tick `current` and completed
    // tick `completed`; the "AscSpan" line when it is due, else an empty
    // string.
    std::string NoteRelease(u64 current, u64 completed);
    // The same for a span folded elsewhere (the back's, which the buffer
    // bindings fill); the span is cleared.
    std::string NoteRelease(Common::ReadbackOffload::AscSpan& span, u64 current, u64 completed);

    u64 Spans() const {
        return spans;
    }

private:
    Common::ReadbackOffload::AscSpan open;
    // The window's counters.
    u64 spans = 0;
    u64 empty = 0;
    u64 unfinished = 0;
    u64 by_access = 0;
    u64 by_write = 0;
    u64 access_is_current = 0;
    u64 write_is_current = 0;
    u64 large = 0;
    std::array<u64, 5> histogram{};
};

// The back's statistics, closed at each compute release with the span of
// Common::ReadbackOffload::g_asc_span (back thread only).
AscSpanStats& BackAscSpanStats();

} // namespace AmdGpu
