// The fault paths' measurements, as rules over plain values (clocks and
// counts are the caller's): the fault-job latency sums and their
// "ReadbackLatency" line, the batch-mix address classes, the census of the
// game main thread's waits for fault downloads, and the read-fault counts
// per producer. VideoCore::BufferCache::RecordFaultLatency,
// M2NoteMainWait and NoteDiagRead feed them; none changes what a fault
// does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/readback_offload.h"
#include "common/types.h"

namespace VideoCore::FaultDiag {

// One fault job's times (steady-clock ns) as RecordFaultLatency sees them.
struct LatencyCall {
    u32 passes = 0;
    bool offloaded = false;
    bool on_asc = false;
    bool complete = false;
    u64 start = 0;
    u64 serve = 0;
    u64 wait_start = 0;
    u64 wait_end = 0;
    u64 now = 0;
    // From the ticket: preparation done and flush (0: no flush was timed).
    u64 prepared_ns = 0;
    u64 flush_ns = 0;
    u32 draws = 0;
    u32 in_flight = 0;
    // The tick poller's completion times of the job's tick and the tick
    // before it (none: the poller is not running or no longer has it).
    std::optional<u64> tick_done;
    std::optional<u64> previous_done;
};

// Counts one call: a side job (one pass, offloaded), a timed job (one pass,
// a flush time; also tick-timed when its tick completed at most 1 ms after
// the wait ended and it is not on the async-compute stream), else other.
void CountLatency(Common::ReadbackOffload::Latency& latency, const LatencyCall& call);
// The "ReadbackLatency" line when the next-line time is reached at `now`
// (the caller that moves it to now + 10 s); none otherwise.
std::optional<std::string> LatencyLineDue(Common::ReadbackOffload::Latency& latency, u64 now);
std::string LatencyLine(const Common::ReadbackOffload::Latency& latency);

// Batch-mix address classes: by the faulting instruction's address (top
// bit: a write), and by the particle pool's words read from guest memory.
u32 BatchMixClassByRip(u64 rip);
struct MixWords {
    u64 cursor = 0;
    u64 limit = 0;
    u64 pool = 0;
};
u32 BatchMixClassByWords(u64 address, const MixWords& words);
// Where the class words lie in the game's data.
inline constexpr u64 kMixCursorAddress = 0x807D3EB20;
inline constexpr u64 kMixLimitAddress = 0x807D3EB28;
inline constexpr u64 kMixPoolAddress = 0x807D3EB40;

// The census of the game main thread's waits for fault downloads, by
// window and writer; a report every 35e9 time-stamp cycles (10 s at the
// 3.5 GHz it assumes), counted from the first wait of the period.
class MainWaitCensus {
public:
    static constexpr u64 kPeriodCycles = 35'000'000'000ull;
    struct Wait {
        u64 window = 0;
        u64 bytes = 0;
        u8 writer_kind = 255;
        u64 writer_id = 0;
        u64 writer_tick = 0;
        u64 cycles = 0;
        u64 recording_tick = 0;
    };
    // Counts the wait at time-stamp `now`; the report line when the
    // period is over (the period restarts), else none.
    std::optional<std::string> Note(const Wait& wait, u64 now);

private:
    struct Entry {
        u64 count = 0;
        u64 cycles = 0;
        u64 behind = 0;
    };
    std::mutex mutex;
    std::map<std::tuple<u64, u64, u8, u64>, Entry> entries;
    u64 waits = 0;
    u64 cycles = 0;
    u64 no_writer = 0;
    u64 period_start = 0;
    bool started = false;
};

// Read faults per producer (NoteDiagRead, command-processor thread).
class ReadProducerCounts {
public:
    static constexpr u64 kRipLines = 400000;
    static constexpr u64 kReportEvery = 1024;
    static constexpr u64 kWatchedProducer = 0xC73C37C1;
    // One more read fault of `producer` (0: none known).
    void AddProducer(u64 producer) {
        ++by_producer[producer];
    }
    // Counts the read fault in the total; the new total.
    u64 CountRead() {
        return ++total;
    }
    // " {producer:#x}={count}" for the ten producers with most read
    // faults, most first (ties by producer).
    std::string Top() const;
    u64 Total() const {
        return total;
    }
    std::size_t Producers() const {
        return by_producer.size();
    }
    void CountWatchedWindow(u64 window) {
        ++watched_windows[window];
    }

private:
    std::unordered_map<u64, u64> by_producer;
    std::unordered_map<u64, u64> watched_windows;
    u64 total = 0;
};

} // namespace VideoCore::FaultDiag
