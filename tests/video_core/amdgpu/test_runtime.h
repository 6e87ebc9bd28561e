// The runner's guest-memory exports, as the command-processor tests need
// them: guest addresses are host addresses, and every range is mapped unless
// a test narrows "guest memory" to one window.
#pragma once

#include <functional>

#include "common/types.h"

namespace test {

// Only [base, base + size) counts as mapped; size 0 maps everything again.
// Either forgets the host buffers below.
void SetGuestWindow(u64 base, u64 size);

// A host buffer (a test's command buffer) that counts as guest memory while
// a window is set.
void MapHostBuffer(const void* buffer, u64 bytes);

// The mapped area holding the address (runtime_memory_region's answer).
bool Area(u64 address, u64* start, u64* end, bool* backed);

// Runs `hook` once, on the reading thread, just before the `nth` (1 for the
// first) backing read that starts at `address` copies anything: what a guest
// thread racing the reader could do between two reads. One hook at a time;
// an empty hook forgets it.
void BeforeReadAt(u64 address, u32 nth, std::function<void()> hook);

// The backing reads made so far and the bytes they asked for, counted
// from the first; ResetBackingReads starts both again. Tests and
// benchmarks count a reader's work with them.
struct BackingReads {
    u64 reads = 0;
    u64 bytes = 0;
};
BackingReads BackingReadsSoFar();
void ResetBackingReads();

// The time-stamp counter the runtime reports: a fixed reading and frequency.
void SetTsc(u64 reading, u64 frequency);

} // namespace test
