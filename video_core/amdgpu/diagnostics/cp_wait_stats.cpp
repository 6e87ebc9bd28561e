/*
 * Finished waits and label writes are added to one process-wide table of relaxed atomics, which a
 * periodic check turns into a report line. A wait that had to poll enters through CpWaitNoteEnd,
 * lands in a bucket and then tries the report itself, so the line can come from a parser as well
 * as from the process loop. One mutex guards the label set and another the window's start values.
 * The switch is tested in the free functions alone; the class methods count whenever they are
 * called.
 */
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"

#include <chrono>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"

namespace AmdGpu {

// The set grows for the whole run, while labels restarts with each report: five writes to one new
// address add 5 to labels but 1 to label_addrs.
void CpWaitStats::NoteLabel(u64 address) {
    labels.fetch_add(1, std::memory_order_relaxed);
    std::scoped_lock lock{label_mutex};
    label_set.insert(address);
}

bool CpWaitStats::IsLabel(u64 address) const {
    std::scoped_lock lock{label_mutex};
    return label_set.contains(address);
}

std::size_t CpWaitStats::LabelAddresses() const {
    std::scoped_lock lock{label_mutex};
    return label_set.size();
}

void CpWaitStats::NoteInstant(bool compute) {
    instant[compute ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void CpWaitStats::NoteWaited(bool compute, u64 address, u64 wait_ns) {
    // The bucket is chosen when the wait ends, so an address first registered as a label during
    // the polling still counts as GPU-written.
    Bucket& bucket = IsLabel(address) ? gpu[compute ? 1 : 0] : cpu[compute ? 1 : 0];
    bucket.ns.fetch_add(wait_ns, std::memory_order_relaxed);
    bucket.count.fetch_add(1, std::memory_order_relaxed);
}

std::string CpWaitStats::MaybeLog(u64 now_ns, u64 idle_ns) {
    std::scoped_lock lock{log_mutex};
    // A zero start means that no window is open. The first call only records the baselines, so
    // counts noted before it fall into the first window.
    if (window_start == 0) {
        window_start = now_ns;
        idle_start = idle_ns;
        return {};
    }
    if (now_ns - window_start < kWindowNs) {
        return {};
    }
    const double window = static_cast<double>(now_ns - window_start);
    // A total of 2.5 s in a 10 s window gives 25.0. Overlapping waits of several queues are
    // summed, and a wait is charged whole to the window in which it ends, so a result can exceed
    // 100.
    const auto pct = [window](u64 ns) { return static_cast<double>(ns) * 100.0 / window; };
    // Reading and clearing in one exchange keeps a concurrent addition from being lost: it lands
    // in this window or in the next.
    const auto take = [](std::atomic<u64>& value) {
        return value.exchange(0, std::memory_order_relaxed);
    };
    const u64 gfx_gpu_ns = take(gpu[0].ns);
    const u64 gfx_cpu_ns = take(cpu[0].ns);
    const u64 asc_gpu_ns = take(gpu[1].ns);
    const u64 asc_cpu_ns = take(cpu[1].ns);
    // LabelAddresses takes label_mutex while log_mutex is held. Code that holds label_mutex must
    // therefore not call MaybeLog, or the two could deadlock.
    std::string line = fmt::format(
        "CpWait: window_s={:.1f} idle_pct={:.1f} gfx_wrm_cp_pct={:.1f} gfx_wrm_cpu_pct={:.1f} "
        "gfx_wrm_cp_n={} gfx_wrm_cpu_n={} gfx_wrm_instant={} asc_wrm_cp_pct={:.1f} "
        "asc_wrm_cpu_pct={:.1f} asc_wrm_cp_n={} asc_wrm_cpu_n={} labels={} label_addrs={}",
        window / 1e9, pct(idle_ns - idle_start), pct(gfx_gpu_ns), pct(gfx_cpu_ns),
        take(gpu[0].count), take(cpu[0].count), take(instant[0]), pct(asc_gpu_ns), pct(asc_cpu_ns),
        take(gpu[1].count), take(cpu[1].count), take(labels), LabelAddresses());
    instant[1].store(0, std::memory_order_relaxed);
    window_start = now_ns;
    idle_start = idle_ns;
    return line;
}

CpWaitStats& GlobalCpWaitStats() {
    static CpWaitStats stats;
    return stats;
}

u64 CpWaitClockNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

void CpWaitNoteLabel(u64 address) {
    if (Core::Switches::cp_wait_stats) [[unlikely]] {
        GlobalCpWaitStats().NoteLabel(address);
    }
}

void CpWaitMaybeLog() {
    if (!Core::Switches::cp_wait_stats) {
        return;
    }
    const std::string line = GlobalCpWaitStats().MaybeLog(
        CpWaitClockNs(), Common::FaultMonitor::front_idle_ns.load(std::memory_order_relaxed));
    if (!line.empty()) {
        LOG_INFO(Render, "{}", line);
    }
}

void CpWaitNoteEnd(bool compute, u64 address, u64 first_wait_ns) {
    if (!Core::Switches::cp_wait_stats) [[likely]] {
        return;
    }
    CpWaitStats& stats = GlobalCpWaitStats();
    if (first_wait_ns == 0) {
        stats.NoteInstant(compute);
        return;
    }
    const u64 now = CpWaitClockNs();
    // The clamp gives 0 for a clock that has not advanced, where the unsigned difference could
    // otherwise wrap to a huge wait.
    stats.NoteWaited(compute, address, now > first_wait_ns ? now - first_wait_ns : 0);
    CpWaitMaybeLog();
}

} // namespace AmdGpu
