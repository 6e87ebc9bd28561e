// Command-processor wait statistics (ORVANE_CP_WAIT_STATS): how long the
// parsers' WAIT_REG_MEM packets wait, split by who writes the polled word.
// A wait that passes at its first test is instant and adds no time; a wait
// that had to poll adds its steady-clock time to the GPU-label bucket when
// the back's fence writes registered the polled address as a label, else to
// the CPU-written bucket, per queue class (graphics, compute). At most once
// every 10 s of steady clock the window is reported as one "CpWait" line
// (percentages of the window, the process loop's idle time beside them) and
// its counters cleared. Tests drive a table with their own clock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/types.h"

namespace AmdGpu {

class CpWaitStats {
public:
    static constexpr u64 kWindowNs = 10'000'000'000ull;

    // A fence write of the back at `address` (WRITE_DATA, EOP, RELEASE_MEM).
    void NoteLabel(u64 address);
    bool IsLabel(u64 address) const;

    // A WAIT_REG_MEM that passed at its first test.
    void NoteInstant(bool compute);
    // A WAIT_REG_MEM on `address` that passed after `wait_ns` of polling.
    void NoteWaited(bool compute, u64 address, u64 wait_ns);

    // The report line when the window begun at the first call has lasted
    // 10 s by `now_ns` (`idle_ns` the process loop's running idle total),
    // the window's counters then cleared; else an empty string.
    std::string MaybeLog(u64 now_ns, u64 idle_ns);

    struct Bucket {
        std::atomic<u64> ns{0};
        std::atomic<u64> count{0};
    };
    // Per queue class (0 graphics, 1 compute): GPU labels, CPU-written.
    Bucket gpu[2];
    Bucket cpu[2];
    std::atomic<u64> instant[2]{};
    // Label notes in the window.
    std::atomic<u64> labels{0};

    std::size_t LabelAddresses() const;

private:
    mutable std::mutex label_mutex;
    std::unordered_set<u64> label_set;
    std::mutex log_mutex;
    u64 window_start = 0;
    u64 idle_start = 0;
};

// The process-wide table; the helpers below test Core::Switches::cp_wait_stats.
CpWaitStats& GlobalCpWaitStats();
void CpWaitNoteLabel(u64 address);
// Steady-clock nanoseconds.
u64 CpWaitClockNs();
// A finished WAIT_REG_MEM: `first_wait_ns` is 0 when it passed at its first
// test, else the clock when it first failed. Logs the window when it is over.
void CpWaitNoteEnd(bool compute, u64 address, u64 first_wait_ns);
// The process loop's check: logs the window when it is over.
void CpWaitMaybeLog();

} // namespace AmdGpu
