/*
 * Keeps a table per thread of the cycles spent after each packet tag and turns it into a log line
 * once per window. FrontCostTick feeds the clock and the running wait total to its thread's table,
 * Tick charges the interval just ended to the tag before it, and Report ranks the tags when the
 * window is over. Both inputs are running totals, so only their growth counts.
 */
#include "video_core/amdgpu/diagnostics/front_cost.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"

namespace AmdGpu {

std::string FrontCost::TagName(u32 tag) {
    if (tag < 256) {
        return fmt::format("op{:#04x}", tag);
    }
    if (tag == kLeanHandOff) {
        return "L2head";
    }
    if (tag == kBetweenDcbs) {
        return "between";
    }
    return fmt::format("c{:#04x}", tag & 0xFF);
}

std::string FrontCost::Tick(u32 tag, u64 now, u64 front_wait) {
    // Tags past the table share its last slot, 511, with the time between DCBs.
    tag = std::min(tag, kTags - 1);
    if (!started) {
        started = true;
        window_start = now;
    } else {
        // A clock or wait total that went backwards counts as no growth. With now 1000 after 400
        // and waits 250 after 100, the previous tag gets 600 - 150 = 450 cycles.
        const u64 elapsed = now > last_tsc ? now - last_tsc : 0;
        const u64 waited = front_wait > last_wait ? front_wait - last_wait : 0;
        Entry& entry = entries[last_tag];
        entry.cycles += elapsed > waited ? elapsed - waited : 0;
        ++entry.count;
    }
    last_tsc = now;
    last_wait = front_wait;
    last_tag = tag;
    if (now - window_start < kWindowCycles) {
        return {};
    }
    std::string line = Report(now - window_start);
    // The last tag and clocks survive the clearing, so the interval now open is still charged in
    // the next window.
    entries = {};
    window_start = now;
    return line;
}

std::string FrontCost::Report(u64 window_cycles) const {
    const double window = static_cast<double>(window_cycles) / 3.5e9;
    std::array<u32, kTags> order;
    std::iota(order.begin(), order.end(), 0u);
    // Equal costs keep tag order, and tags without cost sink to the end, where the listing loop
    // stops.
    std::stable_sort(order.begin(), order.end(),
                     [&](u32 a, u32 b) { return entries[a].cycles > entries[b].cycles; });
    u64 total = 0;
    for (const Entry& entry : entries) {
        total += entry.cycles;
    }
    std::string list;
    for (std::size_t i = 0; i < kReported && entries[order[i]].cycles != 0; ++i) {
        const Entry& entry = entries[order[i]];
        const double cycles = static_cast<double>(entry.cycles);
        const double count = static_cast<double>(entry.count);
        fmt::format_to(std::back_inserter(list), " {}={:.1f}ms/s({:.0f}k/s,{:.0f}cyc)",
                       TagName(order[i]), cycles / 3.5e6 / window, count / 1000.0 / window,
                       count > 0 ? cycles / count : 0.0);
    }
    return fmt::format(
        "FrontCost: window {:.1f}s (TSC ~3.5 GHz) front busy {:.1f} ms/s, by opcode:{}", window,
        static_cast<double>(total) / 3.5e6 / window, list);
}

void FrontCostTick(u32 tag) {
    thread_local FrontCost table;
    const std::string line =
        table.Tick(tag, Common::FencedRDTSC(),
                   Common::FaultMonitor::front_wait_ticks.load(std::memory_order_relaxed));
    if (!line.empty()) {
        LOG_INFO(Render, "{}", line);
    }
}

} // namespace AmdGpu
