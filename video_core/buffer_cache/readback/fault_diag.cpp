// The fault paths' measurements: see fault_diag.h.
#include <algorithm>

#include <fmt/format.h>

#include "video_core/buffer_cache/readback/fault_diag.h"

namespace VideoCore::FaultDiag {

namespace {

constexpr u64 kLatencyLineEveryNs = 10'000'000'000ull;
// A completion time up to this much later than the wait's end is still taken; its wake time then
// comes out as 0 through Since.
constexpr u64 kTickSlackNs = 1'000'000;
// Must agree with kPeriodCycles (35e9 cycles / 3.5e9 = 10 s) and with the 3.5e6 cycles per
// millisecond written out in Note.
constexpr double kCensusCyclesPerSecond = 3.5e9;

// Relaxed order is enough for sums that guard no other data, but a line formatted while a job is
// being counted may hold only part of that job.
void AddTo(std::atomic<u64>& counter, u64 value) {
    counter.fetch_add(value, std::memory_order_relaxed);
}

// Stamps out of order give 0 instead of an unsigned wrap, which would ruin a sum for good:
// Since(5, 8) is 0, not 2^64 - 3.
u64 Since(u64 later, u64 earlier) {
    return later > earlier ? later - earlier : 0;
}

// A count of 0 divides by 1, so an empty class prints 0.0 rather than NaN. A scale of 1e3 turns
// nanoseconds into microseconds: 3,000,000 ns over 2 jobs gives 1500.0.
double Average(const std::atomic<u64>& sum, u64 count, double scale) {
    return static_cast<double>(sum.load(std::memory_order_relaxed)) /
           static_cast<double>(std::max<u64>(count, 1)) / scale;
}

} // namespace

void CountLatency(Common::ReadbackOffload::Latency& latency, const LatencyCall& call) {
    if (call.passes == 1 && call.offloaded) {
        AddTo(latency.side, 1);
        AddTo(latency.side_wait_ns, Since(call.wait_end, call.wait_start));
        AddTo(latency.side_total_ns, Since(call.now, call.start));
        return;
    }
    // An offloaded job with several passes lands here too, so the averages below describe
    // single-pass jobs only.
    if (call.passes != 1 || call.flush_ns == 0) {
        AddTo(latency.other, 1);
        return;
    }
    // The stages follow one another, except that the time from flush_ns to wait_start belongs to
    // none of them. It shows only in the total, which can therefore exceed the sum of the stages.
    AddTo(latency.timed, 1);
    AddTo(latency.hop_ns, Since(call.serve, call.start));
    AddTo(latency.prep_ns, Since(call.prepared_ns, call.serve));
    AddTo(latency.flush_ns, Since(call.flush_ns, call.prepared_ns));
    AddTo(latency.wait_ns, Since(call.wait_end, call.wait_start));
    AddTo(latency.finish_ns, Since(call.now, call.wait_end));
    AddTo(latency.total_ns, Since(call.now, call.start));
    AddTo(latency.batch_draws, call.draws);
    AddTo(latency.in_flight, call.in_flight);
    AddTo(latency.free_at_wait, call.complete ? 1 : 0);
    if (call.on_asc || !call.tick_done || *call.tick_done > call.wait_end + kTickSlackNs) {
        return;
    }
    const u64 t = *call.tick_done;
    // Without a completion time for the previous tick, 0 loses the max below and nothing is
    // charged to work ahead.
    const u64 u = call.previous_done.value_or(0);
    // The job's own share starts at the later of its flush and the previous tick's completion.
    // Flush 100, previous 140, done 200 and wait end 230 give ahead 40, own 60, wake 30.
    const u64 ahead_from = std::max(u, call.flush_ns);
    AddTo(latency.tick_timed, 1);
    // Plain subtraction cannot wrap here, as ahead_from is at least flush_ns.
    AddTo(latency.ahead_ns, ahead_from - call.flush_ns);
    AddTo(latency.own_ns, Since(t, ahead_from));
    AddTo(latency.wake_ns, Since(call.wait_end, t));
}

std::optional<std::string> LatencyLineDue(Common::ReadbackOffload::Latency& latency, u64 now) {
    u64 next = latency.next_line_ns.load(std::memory_order_acquire);
    // Of several threads that find the line due together, one wins the exchange; the others fail
    // it and return none, so a period gives one line. Printing does not reset the sums, so
    // successive lines are running averages.
    if (now < next || !latency.next_line_ns.compare_exchange_strong(next, now + kLatencyLineEveryNs,
                                                                    std::memory_order_acq_rel)) {
        return std::nullopt;
    }
    return LatencyLine(latency);
}

std::string LatencyLine(const Common::ReadbackOffload::Latency& l) {
    const u64 timed = l.timed.load(std::memory_order_relaxed);
    const u64 ticked = l.tick_timed.load(std::memory_order_relaxed);
    const u64 side = l.side.load(std::memory_order_relaxed);
    // Each average must use the count of its own class: timed for the stages, ticked for ahead,
    // own and wake, side for the two side times. free_at_wait and other are printed as plain
    // counts.
    return fmt::format(
        "ReadbackLatency: jobs={} side={} hop_us={:.1f} prep_us={:.1f} flush_us={:.1f} "
        "wait_us={:.1f} finish_us={:.1f} total_us={:.1f} timed={} ahead_us={:.1f} own_us={:.1f} "
        "wake_us={:.1f} batch_draws={:.1f} inflight={:.2f} free_at_wait={} side_wait_us={:.1f} "
        "side_total_us={:.1f} other={}",
        timed, side, Average(l.hop_ns, timed, 1e3), Average(l.prep_ns, timed, 1e3),
        Average(l.flush_ns, timed, 1e3), Average(l.wait_ns, timed, 1e3),
        Average(l.finish_ns, timed, 1e3), Average(l.total_ns, timed, 1e3), ticked,
        Average(l.ahead_ns, ticked, 1e3), Average(l.own_ns, ticked, 1e3),
        Average(l.wake_ns, ticked, 1e3), Average(l.batch_draws, timed, 1.0),
        Average(l.in_flight, timed, 1.0), l.free_at_wait.load(std::memory_order_relaxed),
        Average(l.side_wait_ns, side, 1e3), Average(l.side_total_ns, side, 1e3),
        l.other.load(std::memory_order_relaxed));
}

u32 BatchMixClassByRip(u64 rip) {
    // The write flag is removed first, so reads and writes from one code range get the same class;
    // it matters again only for an address outside the three ranges.
    const u64 at = rip & ~(u64{1} << 63);
    // Testing the lower bound first keeps the subtraction from wrapping. The end is exclusive:
    // 0x8003F3ED0 with 2352 bytes last matches 0x8003F47FF.
    const auto in = [at](u64 begin, u64 size) { return at >= begin && at - begin < size; };
    if (in(0x8003F3ED0, 2352)) {
        return 0;
    }
    if (in(0x8003FED00, 4864)) {
        return 1;
    }
    if (in(0x800171610, 1008)) {
        return 3;
    }
    return (rip >> 63) != 0 ? 5 : 2;
}

// Class 0 is the 64 MiB below the limit (the limit itself excluded), class 1 the 12 MiB from the
// pool's start, class 2 the rest. The pool is tested last and wins where both match. A limit or
// pool of 0 matches nothing.
u32 BatchMixClassByWords(u64 address, const MixWords& words) {
    // In 64 bits without wrapping: address + 64 MiB >= limit.
    u32 cls = address < words.limit && words.limit - address <= 0x4000000 ? 0 : 2;
    if (words.pool != 0 && address >= words.pool && address - words.pool < 0xC00000) {
        cls = 1;
    }
    return cls;
}

std::optional<std::string> MainWaitCensus::Note(const Wait& wait, u64 now) {
    std::scoped_lock lock{mutex};
    // A flag rather than a zero period_start marks the first wait, so any time stamp can start a
    // period.
    if (!started) {
        started = true;
        period_start = now;
    }
    Entry& entry = entries[{wait.window, wait.bytes, wait.writer_kind, wait.writer_id}];
    ++entry.count;
    entry.cycles += wait.cycles;
    // Tick 0 means no known writer. Such a wait, or one whose writer is ahead of the recording
    // tick, adds no distance but still counts in the average's divisor. Recording tick 12 with
    // writer tick 9 adds 3.
    if (wait.writer_tick != 0 && wait.writer_tick <= wait.recording_tick) {
        entry.behind += wait.recording_tick - wait.writer_tick;
    }
    ++waits;
    cycles += wait.cycles;
    no_writer += wait.writer_tick == 0 ? 1 : 0;
    // The first test keeps the subtraction from wrapping when a caller's stamp is older than the
    // period's start. Only a wait can end a period, so a quiet spell makes it longer than 10 s.
    if (now <= period_start || now - period_start <= kPeriodCycles) {
        return std::nullopt;
    }
    // The rates divide by the time really elapsed, not by the nominal period.
    const double seconds = static_cast<double>(now - period_start) / kCensusCyclesPerSecond;
    std::vector<std::pair<std::tuple<u64, u64, u8, u64>, Entry>> sorted(entries.begin(),
                                                                        entries.end());
    // Most expensive first by total cycles; the stable sort leaves equal entries in the map's key
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second.cycles > b.second.cycles;
    });
    std::string list;
    // Only the eight costliest entries are listed, while the totals in the line cover every wait
    // of the period.
    for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
        const auto& [key, e] = sorted[i];
        const double n = static_cast<double>(e.count);
        // 3.5e6 cycles are one millisecond: 70e6 cycles over 4 waits print as 5.00 ms each.
        list += fmt::format(" [{:#x} {} B, writer kind {} id {:#x}: {:.1f}/s, {:.2f} ms each, "
                            "writer {:.1f} batches behind the fault]",
                            std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key),
                            n / seconds, static_cast<double>(e.cycles) / 3.5e6 / n,
                            static_cast<double>(e.behind) / n);
    }
    std::string line = fmt::format(
        "m2 main-semaphore fault downloads on Game:Main: {:.1f}/s, {:.1f} ms/s, no writer in "
        "history {} | by window and writer (kind: 1 draw 2 gfx dispatch 3 async dispatch on main "
        "4 DMA 5 WRITE_DATA 6 join 7 image->buffer 8 fill 255 untagged):{}",
        static_cast<double>(waits) / seconds, static_cast<double>(cycles) / 3.5e6 / seconds,
        no_writer, list);
    // The entries and totals must be cleared together, or the list and the rates would cover
    // different periods. The new period runs from this report.
    entries.clear();
    waits = 0;
    cycles = 0;
    no_writer = 0;
    period_start = now;
    return line;
}

std::string ReadProducerCounts::Top() const {
    std::vector<std::pair<u64, u64>> sorted(by_producer.begin(), by_producer.end());
    // The unordered map has no fixed order, so the tie rule makes equal counts print the same way
    // each time.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string text;
    for (std::size_t i = 0; i < sorted.size() && i < 10; ++i) {
        text += fmt::format(" {:#x}={}", sorted[i].first, sorted[i].second);
    }
    return text;
}

} // namespace VideoCore::FaultDiag
