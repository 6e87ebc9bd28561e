// The read-memo census of the obtaining path (ORVANE_RMEMO_CENSUS): buffer
// census stamps kept from the dirty log, and the counting of each memo
// outcome (read_census.h holds the rules and the line).
#include <chrono>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/tracking/back_clean.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"

namespace VideoCore {

namespace {

u64 RmemoSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

// Brings the per-buffer bump counts up to the log's tail, then builds a stamp from the epoch and
// this buffer's count. Two equal stamps of one buffer mean that no drained record met it in
// between and that no reset happened.
u64 BufferCache::RmemoCensusStamp(Buffer& buffer) {
    ReadCensus::RmemoCounts& c = rmemo_census;
    if (!c.on) {
        c.on = true;
        c.epoch = 1;
        c.cursor = DirtyLogTail();
        c.tsc_start = Common::FencedRDTSC();
        c.ns_start = RmemoSteadyNs();
        LOG_INFO(Render, "{}", ReadCensus::RmemoOnLine(g_back_clean, g_pb_census));
    }
    // The tail is read once, so records appended during the drain wait for the next call and the
    // loop has a fixed end.
    const u64 tail = DirtyLogTail();
    const auto reset = [&] {
        c.cursor = DirtyLogTail();
        ++c.epoch;
        ++c.resets;
    };
    if (c.cursor != tail) {
        // A cursor too far behind is moved instead of replayed. The bumps of the skipped records
        // are lost, so the epoch has to change with it.
        if (tail - c.cursor > ReadCensus::kResetDistance) {
            reset();
        } else {
            while (c.cursor != tail) {
                DirtyLogRecord record;
                // The break matters: reset() moves the cursor to a newer tail, and the loop's
                // inequality test against the old one would run on.
                if (!DirtyLogRead(c.cursor, record)) {
                    reset();
                    break;
                }
                RmemoCensusBump(record.first_page, record.pages);
                ++c.cursor;
            }
        }
    }
    return ReadCensus::Stamp(c.epoch, buffer.census_bumps);
}

void BufferCache::RmemoCensusBump(u64 first_page, u64 count) {
    ReadCensus::RmemoCounts& c = rmemo_census;
    ++c.drained;
    if (count == 0) {
        return;
    }
    // 4 KiB pages to the cache's 16 KiB pages.
    constexpr u64 kSmallPageBits = 12;
    // With 16 KiB cache pages, small pages 5 to 8 (first_page 5, count 4) give first = 5 >> 2 = 1
    // and last = (0x9000 - 1) >> 14 = 2.
    const u64 first = first_page >> (kPageBits - kSmallPageBits);
    const u64 last = (((first_page + count) << kSmallPageBits) - 1) >> kPageBits;
    const u64 limit = kAddressLimit >> kPageBits;
    u32 previous = ~u32{0};
    for (u64 page = first; page <= last && page < limit; ++page) {
        const Common::SlotId id = page_table.Find(page);
        if (!id || id.index == previous) {
            continue;
        }
        // Set before the liveness test, so the following pages of the same slot are passed over
        // whether or not it was bumped.
        previous = id.index;
        if (!slots.is_stored(id) || slots[id].is_deleted) {
            continue;
        }
        ++slots[id].census_bumps;
        ++c.bumps;
    }
}

// Reads upload_bytes_last and the tracker's last-call fields, so it has to run before another call
// overwrites them.
void BufferCache::RmemoCensusCount(u32 kind, const Buffer& buffer, bool own_unchanged, u64 cycles,
                                   bool sampled) {
    ReadCensus::RmemoCall call;
    call.kind = kind;
    call.buffer_bytes = buffer.SizeBytes();
    call.uploaded = upload_bytes_last != 0;
    call.last_path = memory_tracker->last_upload_path;
    call.own_unchanged = own_unchanged;
    call.sampled = sampled;
    call.cycles = cycles;
    call.check_cycles = memory_tracker->last_back_clean_cycles;
    // The clocks are read only for the call that brings the line.
    u64 total = 1;
    // The sum starts at 1 for the call being counted: with 99 earlier calls and a threshold of
    // 100, this one is due.
    for (const u64 calls : rmemo_census.calls) {
        total += calls;
    }
    const bool due = total >= rmemo_census.threshold;
    const bool info = due && Common::Log::ShouldLog(Common::Log::Level::Info);
    const u64 tsc = due ? Common::FencedRDTSC() : 0;
    const u64 ns = due ? RmemoSteadyNs() : 0;
    if (const auto line = ReadCensus::CountRmemo(rmemo_census, call, tsc, ns, info)) {
        LOG_INFO(Render, "{}", *line);
    }
}

} // namespace VideoCore
