// The async-compute span statistics (ORVANE_ASC_SPAN_STATS): a span is a
// compute queue's work between two of its releases. The binding code folds
// into the queue's open span what its dispatches bind (bindings, megabytes,
// the newest ticks at which the bound resources were last accessed and last
// written); each release of the queue closes its span against the draw
// scheduler's current tick c and completed tick g: how many batches were
// unfinished (c - g) and how far the span could have overtaken the main
// queue (c - max(g, newest access or write)). Every 2,048 spans one
// "AscSpan" line is due and the counters reset.
#pragma once

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "common/readback_offload.h"
#include "common/types.h"

namespace AmdGpu {

class AscSpanStats {
public:
    static constexpr u64 kReportSpans = 2048;
    // Open spans, one per queue tag (0 graphics, 1-62 a compute queue, 63
    // every later one: the tag a posted release carries).
    static constexpr u32 kQueues = 64;

    // One binding of the span kept here (tests).
    void NoteBinding(u64 bytes, u64 last_access_tick, u64 last_write_tick);
    // Closes the span kept here at current tick `current` and completed
    // tick `completed`; the "AscSpan" line when it is due, else an empty
    // string.
    std::string NoteRelease(u64 current, u64 completed);
    // The same for another span (a queue's); the span is emptied. Releases
    // may come from several threads.
    std::string NoteRelease(Common::ReadbackOffload::AscSpan& span, u64 current, u64 completed);

    // The open span of queue tag `queue` (tags past 63 share the last).
    Common::ReadbackOffload::AscSpan& Span(u32 queue) {
        return queue_spans[std::min(queue, kQueues - 1)];
    }

    u64 Spans() const {
        std::scoped_lock lock{window_mutex};
        return window.spans;
    }

private:
    Common::ReadbackOffload::AscSpan open;
    std::array<Common::ReadbackOffload::AscSpan, kQueues> queue_spans;
    // The window's counters.
    struct Window {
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
    mutable std::mutex window_mutex;
    Window window;
};

// The back's statistics (one set for the process).
AscSpanStats& BackAscSpanStats();

// The open span of compute queue tag `queue` for an AscSpanScope around
// the queue's dispatch: null for the graphics queue (tag 0) or with the
// statistics off.
Common::ReadbackOffload::AscSpan* BackAscSpan(u32 queue);

} // namespace AmdGpu
