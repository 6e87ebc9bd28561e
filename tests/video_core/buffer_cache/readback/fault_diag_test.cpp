// The fault paths' measurements driven by injected clocks and counts: the
// latency sums and their line's cadence, the batch-mix address classes,
// the game main thread's wait census and the read faults per producer.
#include <gtest/gtest.h>

#include <string>

#include "video_core/buffer_cache/readback/fault_diag.h"

namespace fault_diag_test {
namespace {

using Common::ReadbackOffload::Latency;
using namespace VideoCore::FaultDiag;

constexpr u64 kMs = 1'000'000;

// A job of one pass timed through its flush: start 1000, served 3000,
// prepared 7000, flushed 10000, waited 20000..60000, finished at 70000.
LatencyCall TimedJob() {
    LatencyCall call;
    call.passes = 1;
    call.start = 1000;
    call.serve = 3000;
    call.prepared_ns = 7000;
    call.flush_ns = 10000;
    call.wait_start = 20000;
    call.wait_end = 60000;
    call.now = 70000;
    call.draws = 12;
    call.in_flight = 2;
    return call;
}

// Which counters one call moves: timed, tick-timed, side or other.
TEST(FaultLatency, WhatEachCallCounts) {
    struct Row {
        const char* name;
        LatencyCall call;
        u64 timed, tick_timed, side, other;
    };
    LatencyCall two_passes = TimedJob();
    two_passes.passes = 2;
    LatencyCall offloaded = TimedJob();
    offloaded.offloaded = true;
    LatencyCall no_flush = TimedJob();
    no_flush.flush_ns = 0;
    LatencyCall no_poller = TimedJob();
    LatencyCall ticked = TimedJob();
    ticked.tick_done = 50000;
    LatencyCall late_tick = TimedJob();
    late_tick.tick_done = 60000 + kMs + 1;
    LatencyCall last_tick = TimedJob();
    last_tick.tick_done = 60000 + kMs;
    LatencyCall on_asc = TimedJob();
    on_asc.tick_done = 50000;
    on_asc.on_asc = true;
    LatencyCall offloaded_twice = offloaded;
    offloaded_twice.passes = 2;
    const Row rows[] = {
        {"two passes", two_passes, 0, 0, 0, 1},
        {"offloaded", offloaded, 0, 0, 1, 0},
        {"offloaded, two passes", offloaded_twice, 0, 0, 0, 1},
        {"no flush", no_flush, 0, 0, 0, 1},
        {"poller not running", no_poller, 1, 0, 0, 0},
        {"tick done", ticked, 1, 1, 0, 0},
        {"tick done 1 ms after the wait", last_tick, 1, 1, 0, 0},
        {"tick done later", late_tick, 1, 0, 0, 0},
        {"async compute", on_asc, 1, 0, 0, 0},
    };
    for (const Row& row : rows) {
        Latency latency;
        CountLatency(latency, row.call);
        EXPECT_EQ(latency.timed.load(), row.timed) << row.name;
        EXPECT_EQ(latency.tick_timed.load(), row.tick_timed) << row.name;
        EXPECT_EQ(latency.side.load(), row.side) << row.name;
        EXPECT_EQ(latency.other.load(), row.other) << row.name;
    }
}

// The line's averages: two timed jobs (one tick-timed with the tick before
// it done after the flush), one side job and one other; the first call logs,
// the next line comes 10 s later to the nanosecond.
TEST(FaultLatency, LineAndCadence) {
    Latency latency;
    LatencyCall first = TimedJob();
    first.complete = true;
    first.tick_done = 50000;
    first.previous_done = 14000; // 4 us of the previous batch after the flush
    CountLatency(latency, first);
    LatencyCall second = TimedJob();
    second.wait_end = 80000;
    second.now = 90000;
    second.draws = 20;
    second.in_flight = 1;
    CountLatency(latency, second);
    LatencyCall side = TimedJob();
    side.offloaded = true;
    CountLatency(latency, side);
    LatencyCall other = TimedJob();
    other.passes = 3;
    CountLatency(latency, other);

    const auto line = LatencyLineDue(latency, 5);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "ReadbackLatency: jobs=2 side=1 hop_us=2.0 prep_us=4.0 flush_us=3.0 "
                     "wait_us=50.0 finish_us=10.0 total_us=79.0 timed=1 ahead_us=4.0 own_us=36.0 "
                     "wake_us=10.0 batch_draws=16.0 inflight=1.50 free_at_wait=1 "
                     "side_wait_us=40.0 side_total_us=69.0 other=1");
    EXPECT_FALSE(LatencyLineDue(latency, 5 + 10'000'000'000ull - 1).has_value());
    EXPECT_TRUE(LatencyLineDue(latency, 5 + 10'000'000'000ull).has_value());
    EXPECT_FALSE(LatencyLineDue(latency, 5 + 10'000'000'000ull).has_value());
}

// A line over no jobs divides by one.
TEST(FaultLatency, EmptyLine) {
    Latency latency;
    EXPECT_EQ(LatencyLine(latency),
              "ReadbackLatency: jobs=0 side=0 hop_us=0.0 prep_us=0.0 flush_us=0.0 wait_us=0.0 "
              "finish_us=0.0 total_us=0.0 timed=0 ahead_us=0.0 own_us=0.0 wake_us=0.0 "
              "batch_draws=0.0 inflight=0.00 free_at_wait=0 side_wait_us=0.0 side_total_us=0.0 "
              "other=0");
}

TEST(BatchMix, ClassByInstructionAddress) {
    constexpr u64 kWrite = u64{1} << 63;
    const std::pair<u64, u32> rows[] = {
        {0x8003F3ED0, 0},          {0x8003F3ED0 + 2351, 0},       {0x8003F3ED0 + 2352, 2},
        {0x8003FED00 | kWrite, 1}, {0x8003FED00 + 4863, 1},       {0x800171610 + 1007, 3},
        {0x800171610 - 1, 2},      {0x800171610 - 1 + kWrite, 5}, {0x400000 | kWrite, 5},
    };
    for (const auto& [rip, cls] : rows) {
        EXPECT_EQ(BatchMixClassByRip(rip), cls) << std::hex << rip;
    }
}

TEST(BatchMix, ClassByPoolWords) {
    const MixWords words{0x900000000, 0x910000000, 0xA00000000};
    const std::pair<u64, u32> rows[] = {
        {0x910000000 - 1, 0},
        {0x910000000 - 0x4000000, 0},
        {0x910000000 - 0x4000001, 2},
        {0x910000000, 2},
        {0xA00000000, 1},
        {0xA00000000 + 0xBFFFFF, 1},
        {0xA00000000 + 0xC00000, 2},
        {~u64{0}, 2},
    };
    for (const auto& [address, cls] : rows) {
        EXPECT_EQ(BatchMixClassByWords(address, words), cls) << std::hex << address;
    }
    EXPECT_EQ(BatchMixClassByWords(0x10, {0, 0, 0}), 2u);
    EXPECT_EQ(BatchMixClassByWords(0, {0, 0x10, 0}), 0u);
}

// The period opens silently at the first wait; 35e9 cycles later is still
// inside it, one cycle more closes it with the line, largest cycles first.
TEST(MainWaitCensus, ReportsOncePerPeriod) {
    MainWaitCensus census;
    const u64 t0 = 1'000'000;
    MainWaitCensus::Wait a{0x10000, 4096, 1, 0xAB, 10, 3'500'000, 12};
    MainWaitCensus::Wait b{0x20000, 65536, 255, 0, 0, 7'000'000, 30};
    EXPECT_FALSE(census.Note(a, t0).has_value());
    EXPECT_FALSE(census.Note(a, t0 + 1).has_value());
    EXPECT_FALSE(census.Note(b, t0 + MainWaitCensus::kPeriodCycles).has_value());
    const auto line = census.Note(b, t0 + MainWaitCensus::kPeriodCycles + 1);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line,
              "m2 main-semaphore fault downloads on Game:Main: 0.4/s, 0.6 ms/s, no writer in "
              "history 2 | by window and writer (kind: 1 draw 2 gfx dispatch 3 async dispatch on "
              "main 4 DMA 5 WRITE_DATA 6 join 7 image->buffer 8 fill 255 untagged): [0x20000 "
              "65536 B, writer kind 255 id 0x0: 0.2/s, 2.00 ms each, writer 0.0 batches behind "
              "the fault] [0x10000 4096 B, writer kind 1 id 0xab: 0.2/s, 1.00 ms each, writer 2.0 "
              "batches behind the fault]");
    // The next period starts at the report.
    EXPECT_FALSE(census.Note(a, t0 + 2 * MainWaitCensus::kPeriodCycles).has_value());
}

TEST(ReadProducers, TopTenMostFirst) {
    ReadProducerCounts counts;
    for (u64 producer = 1; producer <= 12; ++producer) {
        for (u64 i = 0; i < producer; ++i) {
            counts.AddProducer(producer);
            counts.CountRead();
        }
    }
    counts.AddProducer(0);
    EXPECT_EQ(counts.CountRead(), 79u);
    EXPECT_EQ(counts.Producers(), 13u);
    EXPECT_EQ(counts.Top(), " 0xc=12 0xb=11 0xa=10 0x9=9 0x8=8 0x7=7 0x6=6 0x5=5 0x4=4 0x3=3");
}

} // namespace
} // namespace fault_diag_test
