// The fence watch (ORVANE_FENCE_WATCH): a diagnostic for hangs in which the
// game waits for a GPU fence that is never written. Every RELEASE_MEM the
// command processor executes is noted with its guest address, value and
// size; a detached watchdog thread, started by the first note, reports when
// no frequently signalled fence has been written for two seconds and prints
// what guest memory holds at every noted fence. Guest writes that cover a
// noted fence can be reported too. It only logs (class "Render").
#pragma once

#include <array>
#include <atomic>
#include <string_view>

#include "common/types.h"

namespace AmdGpu {
struct PM4CmdReleaseMem;
}

namespace Common::FenceWatch {

// Entries 0-15 are found by address; entries 16-47 map the 8-byte slots of
// the 256-byte guest window at kWindowBase (the frame labels).
inline constexpr u32 kAssociative = 16;
inline constexpr u32 kEntries = 48;
inline constexpr u64 kWindowBase = 0x248000000;
inline constexpr u64 kWindowBytes = 256;
// A note logs the "armed" line at the first and every kArmedEvery-th note.
inline constexpr u64 kArmedEvery = 16384;
// Watchdog: a round every 500 ms; a stall of 2 s is reported, the same one
// again every 10 s; a window fence counts as a frame fence past 100 notes.
inline constexpr u64 kRoundNs = 500'000'000;
inline constexpr u64 kStallNs = 2'000'000'000;
inline constexpr u64 kRepeatNs = 10'000'000'000;
inline constexpr u64 kFrameFenceReleases = 100;

struct Entry {
    std::atomic<u64> address{0}; // 0: unused
    std::atomic<u64> value{0};
    std::atomic<u32> size{0};
    std::atomic<u64> time{0}; // clock of the last note (ns)
    std::atomic<u64> releases{0};
};

struct State {
    std::array<Entry, kEntries> entries{};
    std::atomic<u64> last_release_time{0};
    std::atomic<u64> covering_writes{0};
    // The graphics library's submission lock, printed in reports.
    std::atomic<u32> submission_lock{0};
    std::atomic<u32> submission_waiters{0};
    std::atomic<u64> submission_resets{0};
    std::atomic<u64> submission_races{0};
};

// The one watch state.
State& Get();
// ORVANE_FENCE_WATCH begins with "1" (read once).
bool Enabled();

// Notes a fence write of `size` bytes.
void NoteRelease(u64 address, u64 value, u32 size);
// With the watch on: a RELEASE_MEM's 64-bit (data select 2) or 32-bit (1)
// write; other selects note nothing.
void NoteReleasePacket(const AmdGpu::PM4CmdReleaseMem& packet);
// Reports a guest write of [address, address + length) from `data` that
// covers a noted fence ("CLOBBER" when it changes the value).
void NoteGuestWrite(u64 address, const void* data, u64 length, std::string_view origin);
// One watchdog round at clock `now` (ns): true when it reported a stall.
bool WatchdogRound(u64 now);

// Tests: the clock (null: the steady clock), whether a note starts the
// watchdog thread, and a state as at load.
void SetClockForTests(u64 (*clock)());
void SetWatchdogThreadForTests(bool start);
void ResetForTests();

} // namespace Common::FenceWatch
