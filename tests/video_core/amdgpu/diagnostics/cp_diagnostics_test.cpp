// The command processor's log formatters, the switch readers shared by
// several components, the front's cost table on an injected clock, the split
// hazard map's page stamps, the wait statistics on an injected clock, the
// dispatch census and order, the fence timestamp statistics, the
// cross-queue census, the async-compute span statistics, the stand-in
// occlusion counter's log and the register scan (its walk over host words,
// verification and window lines).
#include <gtest/gtest.h>

#include <memory>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include "video_core/amdgpu/diagnostics/asc_span_stats.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/diagnostics/front_cost.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"

namespace cp_diagnostics_test {

namespace {

// Each value is printed in hex with one space before it, so counting spaces counts values. Of the
// values 0 to 99 the first 96 are kept, and the last one printed is 95, or 5f.
TEST(CpDiagnostics, HexListPrintsAtMost96Values) {
    EXPECT_EQ(AmdGpu::HexList({}), "");
    const std::vector<u64> few{0x10, 0xABCDEF0123ull, 0};
    EXPECT_EQ(AmdGpu::HexList(few), " 10 abcdef0123 0");
    std::vector<u64> many(100);
    std::iota(many.begin(), many.end(), u64{0});
    const std::string printed = AmdGpu::HexList(many);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), ' '), 96);
    EXPECT_TRUE(printed.ends_with(" 5f")) << printed;
}

// Opcodes with a zero count are left out, so an empty table gives an empty string. Eight opcodes
// are nonzero at the end; the two with a count of 1 fall off the list of six.
TEST(CpDiagnostics, RegisterScanTopSixLargestFirst) {
    std::array<u64, 256> counts{};
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts), "");
    counts[0x69] = 7;
    counts[0x10] = 3;
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts), " op0x69=7 op0x10=3");
    counts[0x76] = 100;
    counts[0x2D] = 3; // ties keep opcode order
    counts[0x15] = 50;
    counts[0x46] = 1;
    counts[0x49] = 2;
    counts[0xFF] = 1;
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts),
              " op0x76=100 op0x15=50 op0x69=7 op0x10=3 op0x2d=3 op0x49=2");
}

// The first line holds the per-queue counters and the second the event types. Types with a zero
// count are omitted, which leaves the bare heading when no event was seen. Type 63 makes sure that
// the end of the list is reached.
TEST(CpDiagnostics, DispatchSyncLines) {
    AmdGpu::DispatchSyncCounters c;
    c.dispatches = 10;
    c.back_to_back = 4;
    c.first = 1;
    c.cs_flush = 2;
    c.release = 3;
    c.draw = 9;
    c.event_types[7] = 2;
    c.event_types[63] = 1;
    auto lines = AmdGpu::DispatchSyncLines(true, c);
    EXPECT_EQ(lines[0],
              "DispatchSync: queue=asc dispatches=10 back_to_back=4 first=1 with_sync: cs_flush=2 "
              "cache_flush=0 ev_other=0 acquire=0 release=3 wait_reg=0 dma=0 write_data=0 "
              "eop_eos=0 draw=9");
    EXPECT_EQ(lines[1], "DispatchSync: event types (type:count) 7:2 63:1");
    lines = AmdGpu::DispatchSyncLines(false, {});
    EXPECT_TRUE(lines[0].starts_with("DispatchSync: queue=gfx dispatches=0 "));
    EXPECT_EQ(lines[1], "DispatchSync: event types (type:count)");
}

// Three readers parse the same text with different rules. Null, empty, zero, negative and
// non-numeric text give the defaults 0, 1 and 0. A trace value of "1" acts as a plain switch and
// becomes 3000, while "2" is taken literally. Only the lean split is capped, at 65,536.
TEST(CpDiagnostics, SwitchReaders) {
    struct Case {
        const char* text;
        u32 lean_split_any;
        u32 scale;
        u32 trace;
    };
    const Case cases[] = {
        {nullptr, 0, 1, 0},
        {"", 0, 1, 0},
        {"0", 0, 1, 0},
        {"1", 1, 1, 3000},
        {"2", 2, 2, 2},
        {"-5", 0, 1, 0},
        {"65536", 65536, 65536, 65536},
        {"65537", 65536, 65537, 65537},
        {"x", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(AmdGpu::LeanSplitAnyFrom(c.text), c.lean_split_any);
        EXPECT_EQ(AmdGpu::OcclusionScaleFrom(c.text), c.scale);
        EXPECT_EQ(AmdGpu::OcclusionTraceFrom(c.text), c.trace);
    }
}

// A tick takes a tag, the current cycle count and the running total of waited cycles. It closes
// the interval opened by the previous tick and charges it to that earlier tag, so a tag's cost is
// known only when the next one arrives.
TEST(FrontCost, ChargesTheIntervalLessTheFrontsWaitsToThePreviousTag) {
    using AmdGpu::FrontCost;
    auto table = std::make_unique<FrontCost>();
    EXPECT_EQ(table->Tick(0x10, 1000, 0), ""); // the first tick only starts
    EXPECT_EQ(table->Tick(0x69, 1500, 100), "");
    // The interval is 1500 - 1000 = 500 cycles, and the wait total grew by 100, which leaves 400
    // for tag 0x10.
    EXPECT_EQ(table->Cycles(0x10), 400u);
    EXPECT_EQ(table->Count(0x10), 1u);
    // The front waited through the whole interval: nothing is charged.
    EXPECT_EQ(table->Tick(0x69, 2000, 600), "");
    // The interval of 500 equals the wait growth from 100 to 600. The tag still gains a count, so
    // a count without cycles is possible.
    EXPECT_EQ(table->Cycles(0x69), 0u);
    EXPECT_EQ(table->Count(0x69), 1u);
    // Waits longer than the interval charge 0, never a wrap.
    EXPECT_EQ(table->Tick(FrontCost::kBetweenDcbs, 2100, 900), "");
    // Here 100 cycles passed while the wait total rose by 300. An unsigned difference would wrap
    // to a huge cost, so it has to be clamped.
    EXPECT_EQ(table->Cycles(0x69), 0u);
    EXPECT_EQ(table->Tick(256 + 5, 2400, 900), "");
    // The wait total stayed at 900, so the whole interval from 2100 to 2400 is charged.
    EXPECT_EQ(table->Cycles(FrontCost::kBetweenDcbs), 300u);

    // The window closes 35e9 cycles after the first tick: one line, sorted
    // by cycles, then a cleared table.
    const std::string line = table->Tick(0x10, 1000 + FrontCost::kWindowCycles, 900);
    // A window of 35e9 cycles at 3.5 GHz is 10 seconds. The closing tick first charges its own
    // interval to c0x05, which therefore leads the line, ahead of 0x10 with 400 cycles and the gap
    // between DCBs with 300.
    EXPECT_TRUE(line.starts_with("FrontCost: window 10.0s (TSC ~3.5 GHz) front busy ")) << line;
    const auto c05 = line.find(" c0x05=");
    const auto op10 = line.find(" op0x10=");
    const auto between = line.find(" between=");
    ASSERT_NE(c05, std::string::npos) << line;
    ASSERT_NE(op10, std::string::npos) << line;
    ASSERT_NE(between, std::string::npos) << line;
    EXPECT_LT(c05, op10);
    EXPECT_LT(op10, between);
    EXPECT_EQ(line.find("op0x69"), std::string::npos) << line; // charged 0
    // The report cleared the table, the tag charged last included.
    EXPECT_EQ(table->Cycles(256 + 5), 0u);
    EXPECT_EQ(table->Tick(0x10, 2000 + FrontCost::kWindowCycles, 900), "");
    // The closing tick also opened the next interval: the tick 1,000 cycles later charges exactly
    // 1,000 to 0x10, so no time is lost between windows.
    EXPECT_EQ(table->Cycles(0x10), 1000u);
}

// Tags below 256 print as op0x and the next range as c0x with 256 taken off, so equal opcodes in
// the two ranges stay apart. The extra tags have names of their own.
TEST(FrontCost, TagNames) {
    using AmdGpu::FrontCost;
    EXPECT_EQ(FrontCost::TagName(0x2D), "op0x2d");
    EXPECT_EQ(FrontCost::TagName(256 + 0xA3), "c0xa3");
    EXPECT_EQ(FrontCost::TagName(FrontCost::kLeanHandOff), "L2head");
    EXPECT_EQ(FrontCost::TagName(FrontCost::kBetweenDcbs), "between");
}

// The map keeps, for each 4 KiB page, the draw that wrote it last, and answers -1 for a page never
// written. A write stamps the pages it touches from first byte to last, so its length decides
// whether the next page is included.
TEST(SplitHazard, WritesStampTheirPagesWithTheDraw) {
    AmdGpu::SplitHazard::Map map;
    map.NoteWrite(0x1000, 0, 1); // empty: nothing
    EXPECT_EQ(map.writes, 0u);
    // Two bytes from 0x1FFF cover 0x1FFF and 0x2000, so pages 1 and 2 get the stamp while the byte
    // count rises by only 2.
    map.NoteWrite(0x1FFF, 2, 3); // straddles two pages
    EXPECT_EQ(map.writes, 1u);
    EXPECT_EQ(map.bytes, 2u);
    EXPECT_EQ(map.StampOf(0x1000), 3);
    EXPECT_EQ(map.StampOf(0x2FFF), 3);
    EXPECT_EQ(map.StampOf(0x3000), -1);
    map.NoteWrite(0x2000, 0x1000, 7); // exactly one page, newer draw
    // The later draw replaces the stamp on its own page, and the neighbour at 0x1000 keeps draw 3.
    EXPECT_EQ(map.StampOf(0x2000), 7);
    EXPECT_EQ(map.StampOf(0x1000), 3);
    // A guest length of 2^40 or one running past the address space stamps
    // its first 65,536 pages only.
    map.NoteWrite(0x10'0000'0000ull, 1ull << 40, 9);
    // Start plus length would wrap past zero here. The write is cut at the top of the address
    // space and still stamps the last page. Only one of these two long writes is counted as
    // truncated.
    map.NoteWrite(~0ull - 0x10, ~0ull, 9);
    EXPECT_EQ(map.truncated, 1u);
    // Page offset 65,535 is the last one inside the limit and 65,536 the first one outside it. The
    // limit bounds the work that a single length taken from the guest can cause.
    EXPECT_EQ(map.StampOf(0x10'0000'0000ull + 65535 * 4096), 9);
    EXPECT_EQ(map.StampOf(0x10'0000'0000ull + 65536 * 4096), -1);
    EXPECT_EQ(map.StampOf(~0ull), 9);
    // The empty write at the top is not counted, which leaves the four that had a length.
    EXPECT_EQ(map.writes, 4u);
}

// Index 0 holds the graphics queue and index 1 the async-compute queues, chosen by the boolean
// argument. Instant waits have their own counter, so they cannot distort the number or the length
// of real waits.
TEST(CpWaitStats, AnInstantWaitCountsButAddsNoTime) {
    AmdGpu::CpWaitStats stats;
    stats.NoteInstant(false);
    stats.NoteInstant(true);
    EXPECT_EQ(stats.instant[0].load(), 1u);
    EXPECT_EQ(stats.instant[1].load(), 1u);
    for (u32 queue : {0u, 1u}) {
        EXPECT_EQ(stats.gpu[queue].ns.load() + stats.cpu[queue].ns.load(), 0u);
        EXPECT_EQ(stats.gpu[queue].count.load() + stats.cpu[queue].count.load(), 0u);
    }
}

// A wait is attributed by its address: if a label was noted there it goes to the gpu side,
// otherwise to the cpu side. The match is exact, so 0x1008 does not count as part of the label at
// 0x1000.
TEST(CpWaitStats, WaitsOnRegisteredLabelsAreTheGpusOthersTheCpus) {
    AmdGpu::CpWaitStats stats;
    stats.NoteLabel(0x1000);
    stats.NoteLabel(0x1000);
    stats.NoteLabel(0x2000);
    EXPECT_TRUE(stats.IsLabel(0x1000));
    EXPECT_FALSE(stats.IsLabel(0x1008));
    stats.NoteWaited(false, 0x1000, 700);
    stats.NoteWaited(false, 0x1008, 50);
    stats.NoteWaited(true, 0x2000, 9);
    EXPECT_EQ(stats.gpu[0].ns.load(), 700u);
    EXPECT_EQ(stats.cpu[0].ns.load(), 50u);
    EXPECT_EQ(stats.gpu[1].count.load(), 1u);
    EXPECT_EQ(stats.cpu[1].count.load(), 0u);
    // Repeated notes of one address raise the label count but not the address set, which gives 3
    // notes on 2 addresses.
    EXPECT_EQ(stats.labels.load(), 3u);
    EXPECT_EQ(stats.LabelAddresses(), 2u);
}

// The caller passes the time and a running idle total, both in nanoseconds. The first call stores
// them as the baseline, and percentages are later taken from the differences.
TEST(CpWaitStats, TheWindowIsReportedAfterTenSecondsAndCleared) {
    AmdGpu::CpWaitStats stats;
    constexpr u64 kStart = 5'000'000'000;
    EXPECT_EQ(stats.MaybeLog(kStart, 100), ""); // opens the window
    stats.NoteLabel(0x1000);
    stats.NoteInstant(false);
    stats.NoteWaited(false, 0x1000, 1'000'000'000); // 10% of the window
    stats.NoteWaited(false, 0x3000, 500'000'000);   // 5%
    stats.NoteWaited(true, 0x3000, 2'000'000'000);  // 20%
    EXPECT_EQ(stats.MaybeLog(kStart + 9'999'999'999, 100), "");
    // The idle total grew by 2.5 s from its baseline of 100 ns, and 2.5 s of a 10 s window is 25%.
    // The call one nanosecond earlier returned nothing and left the counters running.
    const std::string line = stats.MaybeLog(kStart + 10'000'000'000, 100 + 2'500'000'000);
    EXPECT_EQ(line, "CpWait: window_s=10.0 idle_pct=25.0 gfx_wrm_cp_pct=10.0 gfx_wrm_cpu_pct=5.0 "
                    "gfx_wrm_cp_n=1 gfx_wrm_cpu_n=1 gfx_wrm_instant=1 asc_wrm_cp_pct=0.0 "
                    "asc_wrm_cpu_pct=20.0 asc_wrm_cp_n=0 asc_wrm_cpu_n=1 labels=1 label_addrs=1");
    // The next window starts empty; the label set stays.
    EXPECT_EQ(stats.MaybeLog(kStart + 19'999'999'999, 0), "");
    // Counters are cleared per window, but the known labels have to survive: a label noted in an
    // earlier window may still be waited on, and forgetting it would move that wait to the cpu
    // side.
    EXPECT_EQ(stats.instant[0].load(), 0u);
    EXPECT_EQ(stats.gpu[0].count.load(), 0u);
    EXPECT_TRUE(stats.IsLabel(0x1000));
}

// The event word matters only for EventWrite, where its low six bits give the type: 0x407 is type
// 7 and 0x139 is type 0x39. Packets that are not tracked return 0, dispatches included, since a
// dispatch reads the mask and does not add to it.
TEST(DispatchCensus, MaskBitsOfEveryTrackedPacket) {
    using AmdGpu::DispatchCensus;
    using Op = AmdGpu::PM4ItOpcode;
    struct Case {
        Op opcode;
        u32 event_word;
        u32 bit;
    };
    const Case cases[] = {
        {Op::DrawIndirect, 0, DispatchCensus::kDraw},
        {Op::DrawIndexIndirect, 0, DispatchCensus::kDraw},
        {Op::DrawIndex2, 0, DispatchCensus::kDraw},
        {Op::DrawIndexAuto, 0, DispatchCensus::kDraw},
        {Op::DrawIndexOffset2, 0, DispatchCensus::kDraw},
        {Op::DrawIndexIndirectMulti, 0, DispatchCensus::kDraw},
        {Op::WriteData, 0, DispatchCensus::kWriteData},
        {Op::WaitRegMem, 0, DispatchCensus::kWaitReg},
        {Op::EventWriteEop, 0, DispatchCensus::kEopEos},
        {Op::EventWriteEos, 0, DispatchCensus::kEopEos},
        {Op::ReleaseMem, 0, DispatchCensus::kRelease},
        {Op::DmaData, 0, DispatchCensus::kDma},
        {Op::AcquireMem, 0, DispatchCensus::kAcquire},
        {Op::EventWrite, 0x407, DispatchCensus::kCsFlush}, // CsPartialFlush, index 4
        {Op::EventWrite, 4, DispatchCensus::kCacheFlush},
        {Op::EventWrite, 6, DispatchCensus::kCacheFlush},
        {Op::EventWrite, 0x139, DispatchCensus::kEventOther},
        {Op::Nop, 0, 0},
        {Op::SetShReg, 0, 0},
        {Op::DrawIndexIndirectCountMulti, 0, 0}, // not among the census's draws
        {Op::DispatchDirect, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DispatchCensus::MaskBit(c.opcode, c.event_word), c.bit)
            << AmdGpu::NameOf(c.opcode) << " " << c.event_word;
    }
}

// Packets set bits in the mask of their own queue. A dispatch turns that mask into counter
// increments and clears it, so the counters tell how many dispatches had a given kind of packet
// before them.
TEST(DispatchCensus, EachDispatchCountsWhatItsQueueDidSinceTheLast) {
    using AmdGpu::DispatchCensus;
    using Op = AmdGpu::PM4ItOpcode;
    DispatchCensus census;
    constexpr u32 kAsc = 3;
    constexpr u32 kGfx = DispatchCensus::kGraphicsQueue;
    // A queue's first dispatch is counted as first and drops whatever came before it, so this
    // write never reaches the counters.
    census.NotePacket(kAsc, Op::WriteData, 0);
    census.NotePacket(kAsc, Op::DispatchDirect, 0); // the queue's first
    // The mask is empty because the previous dispatch cleared it, which is what makes this one
    // back to back.
    census.NotePacket(kAsc, Op::DispatchDirect, 0); // back to back
    census.NotePacket(kAsc, Op::EventWrite, 7);
    census.NotePacket(kAsc, Op::ReleaseMem, 0);
    census.NotePacket(kAsc, Op::ReleaseMem, 0);
    EXPECT_EQ(census.QueueMask(kAsc), DispatchCensus::kCsFlush | DispatchCensus::kRelease);
    // Another queue's packets leave this queue's mask alone.
    census.NotePacket(kGfx, Op::WaitRegMem, 0);
    census.NotePacket(kGfx, Op::DrawIndexAuto, 0);
    census.NotePacket(kAsc, Op::DispatchIndirect, 0);
    // An indirect dispatch consumes the mask just as a direct one does.
    EXPECT_EQ(census.QueueMask(kAsc), 0u);
    census.NotePacket(kGfx, Op::DispatchDirect, 0);
    census.NotePacket(kGfx, Op::DmaData, 0);
    census.NotePacket(kGfx, Op::DispatchDirect, 0);

    // The argument picks the side: true gives the async-compute counters and false the graphics
    // ones.
    const auto& asc = census.Counters(true);
    EXPECT_EQ(asc.dispatches, 3u);
    EXPECT_EQ(asc.first, 1u);
    EXPECT_EQ(asc.back_to_back, 1u);
    EXPECT_EQ(asc.cs_flush, 1u);
    EXPECT_EQ(asc.release, 1u);    // a bit, not a count of packets
    EXPECT_EQ(asc.write_data, 0u); // before the queue's first dispatch
    EXPECT_EQ(asc.event_types[7], 1u);
    const auto& gfx = census.Counters(false);
    EXPECT_EQ(gfx.dispatches, 2u);
    EXPECT_EQ(gfx.first, 1u);
    EXPECT_EQ(gfx.dma, 1u);
    EXPECT_EQ(gfx.wait_reg + gfx.draw, 0u); // cleared by the first dispatch
    EXPECT_EQ(census.Dispatches(), 5u);
    const auto lines = census.Lines();
    // Each side gives two lines, graphics first, so the last line holds the event types of async
    // compute.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("DispatchSync: queue=gfx dispatches=2 ")) << lines[0];
    EXPECT_EQ(lines[3], "DispatchSync: event types (type:count) 7:1");
}

// NotePacket returns true on the dispatch that closes a window. Feeding two windows' worth of
// dispatches over two queues has to give exactly two closings.
TEST(DispatchCensus, ACensusWindowClosesEvery32768Dispatches) {
    using Op = AmdGpu::PM4ItOpcode;
    AmdGpu::DispatchCensus census;
    u32 closed = 0;
    for (u32 i = 0; i < 2 * AmdGpu::DispatchCensus::kLogEvery; ++i) {
        closed += census.NotePacket(i % 2, Op::DispatchDirect, 0) ? 1 : 0;
    }
    EXPECT_EQ(closed, 2u);
}

// One counter is shared by the queues. A packet that matters advances it and stores the new value
// in its queue's slot, so comparing slots shows which queue acted last.
TEST(DispatchOrder, EveryPacketButNopsDispatchesIndirectsAndRegistersAdvances) {
    using Op = AmdGpu::PM4ItOpcode;
    AmdGpu::DispatchOrder order;
    for (const Op skipped : {Op::Nop, Op::DispatchDirect, Op::DispatchIndirect,
                             Op::IndirectBufferConst, Op::IndirectBuffer, Op::SetConfigReg,
                             Op::SetContextReg, Op::SetShReg, Op::SetUconfigReg}) {
        order.NotePacket(2, skipped);
    }
    EXPECT_EQ(order.Counter(), 0u);
    order.NotePacket(2, Op::WriteData);
    order.NotePacket(5, Op::ReleaseMem);
    order.NotePacket(2, Op::AcquireMem);
    // The three packets took values 1, 2 and 3. Queue 2 sent the first and the third, so its slot
    // ends at 3, while queue 5 stays at 2.
    EXPECT_EQ(order.Slot(2), 3u);
    EXPECT_EQ(order.Slot(5), 2u);
    order.StampGraphics();
    // Stamping the graphics queue takes a fresh value from the same counter, here 4, without any
    // packet.
    EXPECT_EQ(order.Slot(AmdGpu::DispatchCensus::kGraphicsQueue), 4u);
}

// The delta is signed and is taken from the previous note whatever its address or kind, so 30
// after 50 prints -20. The first note is compared with 0.
TEST(GpuTimestampStats, TheFirst400AndEvery4096thAreReported) {
    AmdGpu::GpuTimestampStats stats;
    EXPECT_EQ(stats.Note(0x1000, 50, "eop_perf"),
              "GpuTimestamp: n=0 kind=eop_perf addr=0x1000 value=50 delta_prev=50");
    EXPECT_EQ(stats.Note(0x1008, 30, "rel_clock64"),
              "GpuTimestamp: n=1 kind=rel_clock64 addr=0x1008 value=30 delta_prev=-20");
    // The two notes above have already been reported. With the loop's 398 early ones they make
    // 400, and n = 4096 and n = 8192 add the last two.
    u32 reported = 2;
    for (u64 n = 2; n < 8193; ++n) {
        reported += stats.Note(0x1000, n, "rel_perf").empty() ? 0 : 1;
    }
    // n 0..399, 4096 and 8192.
    EXPECT_EQ(reported, 402u);
    EXPECT_EQ(stats.Count(), 8193u);
}

// Classify compares the waiting queue with the last writer. NoteWait counts the class and may flag
// the queue, and the next front release takes that flag.
TEST(CrossQueueCensus, WaitsAreClassedByTheirWriterAndFlagTheNextRelease) {
    using AmdGpu::CrossQueueCensus;
    struct Case {
        u32 waiting;
        u32 writer;
        CrossQueueCensus::Class expected;
    };
    const Case cases[] = {
        {3, 0, CrossQueueCensus::kByGraphics},
        {3, 3, CrossQueueCensus::kBySelf},
        {3, 5, CrossQueueCensus::kByOther},
        {3, CrossQueueCensus::kNoWriter, CrossQueueCensus::kNothingPending},
        // A graphics write is class 0 for every waiter, the graphics queue too.
        {0, 0, CrossQueueCensus::kByGraphics},
        {0, 2, CrossQueueCensus::kByOther},
    };
    // The graphics test has to come before the self test, or a graphics wait on its own write
    // would be classed as kBySelf.
    for (const Case& c : cases) {
        EXPECT_EQ(CrossQueueCensus::Classify(c.waiting, c.writer), c.expected)
            << c.waiting << " " << c.writer;
    }
    CrossQueueCensus census;
    // A wait on the queue's own write sets no flag. The class with nothing pending does, and so
    // does a wait on a graphics write, as queue 20 shows below.
    census.NoteWait(3, CrossQueueCensus::kBySelf);
    EXPECT_FALSE(census.Flagged(3));
    census.NoteWait(3, CrossQueueCensus::kNothingPending);
    census.NoteWait(0, CrossQueueCensus::kNothingPending); // graphics is never flagged
    EXPECT_TRUE(census.Flagged(3));
    EXPECT_FALSE(census.Flagged(0));
    // The front takes the mark at the next release and keeps its address;
    // it counts no release.
    census.NoteFrontRelease(3, 0x1000);
    census.NoteFrontRelease(3, 0x2000);
    // The first release consumed the flag, so the second one adds nothing here but still replaces
    // the stored address.
    EXPECT_EQ(census.FlaggedReleases(3), 1u);
    EXPECT_EQ(census.LastReleaseAddress(3), 0x2000u);
    EXPECT_EQ(census.Releases(3), 0u);
    // Queues from 8 up share the last bucket.
    census.NoteWait(20, CrossQueueCensus::kByGraphics);
    EXPECT_EQ(census.Waits(8, CrossQueueCensus::kByGraphics), 1u);
    census.NoteFrontRelease(9, 0x3000);
    // Queue 20 set the flag and queue 9 took it. Queues in the shared bucket cannot be told apart,
    // so figures for bucket 8 describe the group.
    EXPECT_EQ(census.FlaggedReleases(8), 1u);
    EXPECT_EQ(census.Waits(3, CrossQueueCensus::kNothingPending), 1u);
}

// The back keeps its own mark, set by a dispatch whose second argument is true and taken by the
// next release. It is separate from the flag that the front sets on a wait.
TEST(CrossQueueCensus, TheBackCountsReleasesAndTakesItsDispatchMark) {
    using AmdGpu::CrossQueueCensus;
    CrossQueueCensus census;
    census.NoteBackDispatch(2, false);
    census.NoteBackRelease(2);
    census.NoteBackDispatch(2, true);
    census.NoteBackDispatch(2, false); // the mark stays until a release
    census.NoteBackRelease(2);
    census.NoteBackRelease(2);
    EXPECT_EQ(census.BackDispatches(2), 3u);
    EXPECT_EQ(census.FlaggedDispatches(2), 1u);
    EXPECT_EQ(census.Releases(2), 3u);
    // Of the three releases, the first came before any mark and the third after the mark had been
    // taken, so only the second counts.
    EXPECT_EQ(census.MarkedReleases(2), 1u);
    // Each dispatch adds the bytes uploaded while it ran to its bucket.
    census.NoteBackDispatch(2, false, 4096);
    census.NoteBackDispatch(3, false, 512);
    census.NoteBackDispatch(2, false, 0);
    EXPECT_EQ(census.BackUploadBytes(2), 4096u);
    EXPECT_EQ(census.BackUploadBytes(3), 512u);
    // Three earlier dispatches plus two here. A dispatch with 0 bytes still counts as a dispatch.
    EXPECT_EQ(census.BackDispatches(2), 5u);
    // The front's early-service mark is another one: the back leaves it.
    census.NoteWait(2, CrossQueueCensus::kByGraphics);
    // This release finds no back mark, since the dispatches after the last one passed false. The
    // front's flag therefore stays set, and neither marked count moves.
    census.NoteBackRelease(2);
    EXPECT_TRUE(census.Flagged(2));
    EXPECT_EQ(census.MarkedReleases(2), 1u);
    EXPECT_EQ(census.FlaggedReleases(2), 0u);
    // Queue tags from 8 up share the last bucket.
    census.NoteBackDispatch(12, true);
    // Tag 12 leaves the mark and tag 30 takes it, because both map to the last bucket.
    census.NoteBackRelease(30);
    EXPECT_EQ(census.Releases(8), 1u);
    EXPECT_EQ(census.MarkedReleases(8), 1u);
}

// Bindings gather the newest access and write ticks of the open span; NoteRelease ends the span
// with the current and the completed tick. A span without bindings counts as empty and stays out
// of the averages.
TEST(AscSpanStats, OneLineEvery2048SpansAveragedOverTheBusyOnes) {
    AmdGpu::AscSpanStats stats;
    constexpr u64 kMiB = u64{1} << 20;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(stats.NoteRelease(12, 9), "");
    }
    for (int i = 0; i < 1047; ++i) {
        // 16 MB in two bindings; the newest access is 2 ticks, the newest
        // write 3 ticks behind c, both behind the completed tick too.
        stats.NoteBinding(8 * kMiB, 10, 8);
        // The second binding has older ticks, so the newest ones, 10 and 8, must be kept rather
        // than the last. Access is 12 - 10 = 2 ticks behind. The write tick 8 lies below the
        // completed tick 9, so its distance stops at 12 - 9 = 3.
        stats.NoteBinding(8 * kMiB, 4, 2);
        EXPECT_EQ(stats.NoteRelease(12, 9), "");
    }
    // The 2048th: the span used what the current batch uses.
    stats.NoteBinding(kMiB, 12, 12);
    // The totals are divided by the 1,048 spans with bindings: (1047 x 3 + 7) / 1048 prints as
    // 3.00. The last span used the current tick 12 for both access and write, which puts it alone
    // in the histogram's bucket 0.
    EXPECT_EQ(stats.NoteRelease(12, 5),
              "AscSpan: spans=2048 empty=1000 unfinished_batches=3.00 "
              "overtakeable_by_access=2.00 overtakeable_by_write=3.00 "
              "access_newest_is_current=1 write_newest_is_current=1 spans_binding_>=16MB=1047 "
              "hist_overtake_access[0,1,2-3,4-7,8+]=1/0/1047/0/0");
    EXPECT_EQ(stats.Spans(), 0u);
    // A window of empty spans divides by 1.
    for (u64 i = 1; i < AmdGpu::AscSpanStats::kReportSpans; ++i) {
        // No span has a binding here, so the divisor would be zero without a floor. The averages
        // print as 0.00.
        stats.NoteRelease(1, 0);
    }
    EXPECT_TRUE(stats.NoteRelease(1, 0).starts_with(
        "AscSpan: spans=2048 empty=2048 unfinished_batches=0.00 overtakeable_by_access=0.00 "));
}

TEST(AscSpanStats, TheOvertakeHistogramBuckets) {
    AmdGpu::AscSpanStats stats;
    std::string line;
    // Span i is i % 10 ticks ahead of its newest access (0..9); a tick
    // below the completed one counts from the completed tick.
    for (u64 i = 0; i < AmdGpu::AscSpanStats::kReportSpans; ++i) {
        stats.NoteBinding(4096, 100 - i % 10, 0);
        // Only the last release returns text, so the string holds the report once the loop ends.
        line = stats.NoteRelease(100, 50);
    }
    // 2,048 = 204 * 10 + 8: the remainders 0 to 7 occur 205 times.
    EXPECT_TRUE(line.ends_with("hist_overtake_access[0,1,2-3,4-7,8+]=205/205/410/820/408")) << line;
    // The completed tick is 50 behind the current one at each release. The write tick 0 lies below
    // it, so the write distance is limited to 50 as well.
    EXPECT_TRUE(line.find(" unfinished_batches=50.00 ") != std::string::npos) << line;
    EXPECT_TRUE(line.find(" overtakeable_by_write=50.00 ") != std::string::npos) << line;
    EXPECT_TRUE(line.find(" access_newest_is_current=205 write_newest_is_current=0 ") !=
                std::string::npos)
        << line;
}

// --- the register scan ---------------------------------------------------------

std::vector<u32> RegScanPacket(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    // The header carries the length of the body, and the walk uses it to find the next header.
    // Taking the length from the list keeps the two in step.
    std::vector<u32> words{AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()),
                                                  AmdGpu::PM4ShaderType::Graphics)};
    words.insert(words.end(), body);
    return words;
}

// Joins the packets with no gaps, as a command buffer holds them. A single raw word can be passed
// as a packet of its own for headers that have no body.
std::vector<u32> RegScanStream(std::initializer_list<std::vector<u32>> packets) {
    std::vector<u32> words;
    for (const std::vector<u32>& packet : packets) {
        words.insert(words.end(), packet.begin(), packet.end());
    }
    return words;
}

// Begin takes a copy of the live registers and walks the command words over it. Set packets name a
// register by an offset from the base of their block, so context offset 0x002 becomes word 0xA002.
// The test then reads the result and the packet counters.
TEST(RegScan, TheWalkAppliesOnlyRegisterEffects) {
    using Op = AmdGpu::PM4ItOpcode;
    namespace Reg = AmdGpu::Reg;
    const auto live = std::make_unique<AmdGpu::Regs>();
    live->Set(0xA001, 0x55);
    live->Set(Reg::CpStrmoutCntl, 0x10);
    AmdGpu::RegScan scan;
    const std::vector<u32> dcb = RegScanStream({
        RegScanPacket(Op::SetContextReg, {0x002, 7, 8}),  // 0xA002, 0xA003
        RegScanPacket(Op::SetShReg, {0x04C, 0x11, 0x22}), // SPI_SHADER_USER_DATA_VS
        RegScanPacket(Op::SetShReg, {0x240, 0x99}),       // the compute record
        RegScanPacket(Op::SetUconfigReg, {0x242, 4}),     // VGT_PRIMITIVE_TYPE
        RegScanPacket(Op::SetConfigReg, {0x010, 0x1234}), // 0x2010
        RegScanPacket(Op::IndexType, {1}),
        RegScanPacket(Op::IndexBase, {0x1000, 0x12}),
        RegScanPacket(Op::NumInstances, {5}),
        RegScanPacket(Op::DrawIndex2, {30, 0x2000, 0x34, 12, 0x11}),
        RegScanPacket(Op::WriteData, {5u << 8, 0x4000, 0, 9}), // memory, not registers
        RegScanPacket(Op::EventWrite, {31}),                   // the stream-out flush
        {0x80000000u},                                         // a type-2 filler
        RegScanPacket(Op::DrawIndexAuto, {3, 2}),
        RegScanPacket(Op::SetContextReg, {0x3FF0, 1, 2}), // past the file: dropped
    });
    scan.Begin(*live, dcb);
    const AmdGpu::Regs& walked = scan.ScanBuffer();
    EXPECT_EQ(walked[0xA001], 0x55u); // the copy it started from
    EXPECT_EQ(walked[0xA002], 7u);
    EXPECT_EQ(walked[0xA003], 8u);
    // The shader block starts at 0x2C00, so offset 0x04C lands on 0x2C4C. The compute offset 0x240
    // would be 0x2E40, which has to stay untouched.
    EXPECT_EQ(walked[0x2C4C], 0x11u);
    EXPECT_EQ(walked[0x2C4D], 0x22u);
    EXPECT_EQ(walked[0x2E40], 0u);
    EXPECT_EQ(walked[0xC242], 4u);
    EXPECT_EQ(walked[0x2010], 0x1234u);
    EXPECT_EQ(walked[Reg::VgtDmaIndexType], 1u);
    EXPECT_EQ(walked[Reg::VgtNumInstances], 5u);
    // DrawIndex2 carries its own index buffer, so its size and address replace what IndexBase set
    // earlier.
    EXPECT_EQ(walked[Reg::VgtDmaMaxSize], 30u);
    EXPECT_EQ(walked[Reg::VgtDmaBase], 0x2000u);
    EXPECT_EQ(walked[Reg::VgtDmaBaseHi] & 0xFF, 0x34u);
    // The copy started with 0x10. The flush event sets the low bit and keeps the others, which
    // gives 0x11.
    EXPECT_EQ(walked[Reg::CpStrmoutCntl], 0x11u);
    // The later DrawIndexAuto overwrites the count of 12 and the initiator 0x11 that DrawIndex2
    // left.
    EXPECT_EQ(walked[Reg::VgtNumIndices], 3u);
    EXPECT_EQ(walked[Reg::VgtDrawInitiator], 2u);
    const AmdGpu::RegScan::Counters& counts = scan.Counts();
    EXPECT_EQ(counts.dcbs, 1u);
    // The stream has 14 entries, but the type-2 filler is not counted as a packet. The six
    // register packets include the compute write and the one dropped for its range.
    EXPECT_EQ(counts.packets, 13u);
    EXPECT_EQ(counts.register_packets, 6u);
    // WRITE_DATA is the first packet outside both sets; one draw before it.
    EXPECT_EQ(counts.draws, 2u);
    // The draw counters stop at the first packet outside a set, so the DrawIndexAuto after
    // WRITE_DATA adds to the draws but not to these two.
    EXPECT_EQ(counts.draws_before_lean, 1u);
    EXPECT_EQ(counts.draws_before_extended, 1u);
    EXPECT_EQ(counts.first_outside_lean[0x37], 1u);
    EXPECT_EQ(counts.dcbs_in_lean, 0u);

    // A CLEAR_STATE gives the reset values; a type-0 header ends the walk.
    const std::vector<u32> clear = RegScanStream({
        RegScanPacket(Op::ClearState, {0}),
        {0x00000000u},
        RegScanPacket(Op::SetContextReg, {0x002, 9}),
    });
    // A new Begin starts again from the live registers, while the counters keep adding up.
    scan.Begin(*live, clear);
    const auto defaults = std::make_unique<AmdGpu::Regs>();
    defaults->SetDefaults();
    // Equality with the defaults shows two things: the live value at 0xA001 was reset, and the
    // write of 9 after the type-0 header was never applied.
    EXPECT_TRUE(scan.ScanBuffer().reg_array == defaults->reg_array);
    EXPECT_EQ(scan.Counts().dcbs_in_lean, 1u);
}

// Verify compares the walked copy with the registers that the front holds once it has processed
// the same commands. Any word that differs makes the DCB bad.
TEST(RegScan, DifferencesArePrintedForTheFirstEightDcbsFourWordsEach) {
    const auto live = std::make_unique<AmdGpu::Regs>();
    AmdGpu::RegScan scan;
    const std::vector<u32> dcb =
        RegScanPacket(AmdGpu::PM4ItOpcode::SetContextReg, {0x001, 7, 7, 7, 7, 7, 7});
    // The walk sets six words the front does not have: a DCB with 6 bad
    // words.
    std::vector<std::vector<std::string>> printed;
    // The live registers are never updated here, so each round finds the same six differing words,
    // 0xA001 to 0xA006.
    for (int i = 0; i < 10; ++i) {
        scan.Begin(*live, dcb);
        printed.push_back(scan.Verify(*live));
    }
    ASSERT_EQ(printed[0].size(), AmdGpu::RegScan::kPrintedWords);
    EXPECT_EQ(printed[0][0], "RegScan verify: word 0xa001 scan 0x7 front 0x0");
    EXPECT_EQ(printed[0][3], "RegScan verify: word 0xa004 scan 0x7 front 0x0");
    // The eighth DCB is still printed and the ninth is not. Counting goes on after that: 10 bad
    // DCBs of 6 words give 60.
    EXPECT_EQ(printed[7].size(), 4u);
    EXPECT_TRUE(printed[8].empty());
    EXPECT_TRUE(printed[9].empty());
    EXPECT_EQ(scan.Counts().verified, 10u);
    EXPECT_EQ(scan.Counts().bad, 10u);
    EXPECT_EQ(scan.Counts().bad_words, 60u);
    // The same words in the front: clean. A Verify without a walk does
    // nothing.
    for (u32 reg = 0xA001; reg <= 0xA006; ++reg) {
        live->Set(reg, 7);
    }
    scan.Begin(*live, dcb);
    EXPECT_TRUE(scan.Verify(*live).empty());
    EXPECT_TRUE(scan.Verify(*live).empty());
    // Two Verify calls followed one Begin, yet the count rose only from 10 to 11: the first call
    // used up the walk.
    EXPECT_EQ(scan.Counts().verified, 11u);
    EXPECT_EQ(scan.Counts().bad, 10u);
    // Words outside the three compared blocks are not compared.
    scan.Begin(*live, RegScanPacket(AmdGpu::PM4ItOpcode::SetContextReg, {0x401, 1}));
    EXPECT_TRUE(scan.Verify(*live).empty());
}

// Fills one window with round numbers so that the printed rates can be worked out by hand. The
// window lasts 10 seconds, so each rate is a total divided by 10.
TEST(RegScan, TheWindowLines) {
    using Op = AmdGpu::PM4ItOpcode;
    const auto live = std::make_unique<AmdGpu::Regs>();
    AmdGpu::RegScan scan;
    EXPECT_TRUE(scan.MaybeReport(1000).empty()); // opens the window
    // Inside the lean set; then one that leaves it at SET_BASE and the
    // extended set at WRITE_DATA.
    scan.Begin(*live, RegScanStream({RegScanPacket(Op::SetContextReg, {0x001, 7}),
                                     RegScanPacket(Op::DrawIndexAuto, {3, 2})}));
    // Applies by hand what the front would do for the same commands. Without these three values
    // the first DCB would verify as bad.
    live->Set(0xA001, 7);
    live->SetDrawArgument<AmdGpu::Reg::VgtNumIndices>(3);
    live->SetDrawArgument<AmdGpu::Reg::VgtDrawInitiator>(2);
    EXPECT_TRUE(scan.Verify(*live).empty());
    scan.Begin(*live, RegScanStream({RegScanPacket(Op::SetBase, {1, 0, 0}),
                                     RegScanPacket(Op::DrawIndexAuto, {3, 2}),
                                     RegScanPacket(Op::WriteData, {5u << 8, 0x4000, 0, 9}),
                                     RegScanPacket(Op::DrawIndexAuto, {3, 2})}));
    // These notes have to come between Begin and Verify, since Verify closes the DCB. They make up
    // the part printed as open: 30 calls and 60 words, or 3/s and 6 dw/s.
    for (u32 i = 0; i < 30; ++i) {
        scan.NoteAscSh(0x10, 2); // while the DCB is open
    }
    // Neither packet stream touches these words in this DCB, so the walk keeps the values from
    // Begin and the three changes show up as three bad words.
    live->Set(0xA001, 8);
    live->Set(0xA002, 8);
    live->Set(0xC242, 8);
    EXPECT_EQ(scan.Verify(*live).size(), 3u);
    // 70,000,000 cycles at 3.5 GHz are 20 ms, or 2.00 ms per second over the window. Over two DCBs
    // that makes 35,000,000 each.
    scan.ChargeScan(70'000'000);
    // 50,000 x 7,000 cycles are 350,000,000, or 100 ms, which prints as 10.00 ms/s.
    for (u32 i = 0; i < 50'000; ++i) {
        scan.NoteJournal(7000);
    }
    for (u32 i = 0; i < 20; ++i) {
        scan.NoteCcb();
    }
    // 30 packets of 8 words are 240 words, so the line shows 3/s and 24 dw/s.
    for (u32 i = 0; i < 30; ++i) {
        scan.NoteCe(static_cast<u32>(Op::WriteConstRam), 8);
    }
    for (u32 i = 0; i < 10; ++i) {
        scan.NoteCe(static_cast<u32>(Op::DumpConstRam), 16);
    }
    for (u32 i = 0; i < 40; ++i) {
        scan.NoteCe(static_cast<u32>(Op::LoadConstRam), 0);
    }
    for (u32 i = 0; i < 50; ++i) {
        scan.NoteCe(static_cast<u32>(Op::Nop), 0);
    }
    // Adds 100 calls of 4 words to the 30 of 2 noted earlier: 130 calls and 460 words give 13/s
    // and 46 dw/s. The offset range runs from 0x10 to 0x4C + 4 - 1 = 0x4F.
    for (u32 i = 0; i < 100; ++i) {
        scan.NoteAscSh(0x4C, 4);
    }
    EXPECT_TRUE(scan.MaybeReport(1000 + AmdGpu::RegScan::kWindowCycles - 1).empty());
    const std::vector<std::string> lines = scan.MaybeReport(1000 + AmdGpu::RegScan::kWindowCycles);
    ASSERT_EQ(lines.size(), 2u);
    // One of the three draws came before SET_BASE, which gives 33.3%. The wider set accepts
    // SET_BASE and runs on to WRITE_DATA, so two draws count there, or 66.7%. The first DCB stays
    // inside both sets.
    EXPECT_EQ(lines[0],
              "LeanParse census (S + no-op DMA + ACQUIRE_MEM): draws 3 | before the first packet "
              "outside S 1 (33.3%), DCBs fully in S 1 of 2 | outside "
              "S+SET_BASE+CONTEXT_CONTROL 2 (66.7%), DCBs fully in it 1 | first cut, S: "
              "op0x11=1 | S+DMA: op0x37=1");
    EXPECT_EQ(lines[1],
              "RegScan: window 10.0s (TSC ~3.5 GHz) register-only pass 2.00 ms/s (35000000 "
              "cycles per DCB, 2 DCBs, 1 packets/s of which register 0/s, IBs 0, CondExec 0) | "
              "end-state verify 2 DCBs, 1 bad (3 words) | front posting (JournalRegs) 10.00 "
              "ms/s (5000/s, 7000 cycles each) | CE: CCBs 2/s, WRITE_CONST_RAM 3/s (24 dw/s), "
              "DUMP_CONST_RAM 1/s (16 dw/s), LOAD_CONST_RAM 4/s, other CE 5/s | ASC SET_SH_REG "
              "(non-compute) 13/s (46 dw/s), while a gfx DCB is open 3/s (6 dw/s), SH offsets "
              "0x10..0x4f");
    // The counters start again.
    EXPECT_EQ(scan.Counts().dcbs, 0u);
    // The report opened a new window at its own time, so one cycle later nothing is due.
    EXPECT_TRUE(scan.MaybeReport(1001 + AmdGpu::RegScan::kWindowCycles).empty());
}

// The log has two separate limits for single lines, one for other events and one for dumps,
// besides the line that closes each window of dumps.
TEST(OcclusionStandInLog, TheFirstLinesAndOneWindowLineEvery2048Dumps) {
    AmdGpu::OcclusionStandInLog log;
    // Other events: index 1, or type 0x38 or 0x3A; the first 16 only.
    EXPECT_EQ(log.NoteOtherEvent(0x3F, 0, 5), "");
    EXPECT_EQ(log.NoteOtherEvent(0x38, 0, 5), "OcclusionQ: other event type=56 index=0 frame=5");
    for (int i = 0; i < 14; ++i) {
        EXPECT_NE(log.NoteOtherEvent(4, 1, 5), "");
    }
    EXPECT_NE(log.NoteOtherEvent(0x3A, 2, 5), "");
    EXPECT_EQ(log.NoteOtherEvent(0x3A, 2, 5), "");
    // Dumps alternate between two blocks' begin and end counters: 4
    // distinct addresses, half of them end dumps.
    std::array<std::string, 2> lines =
        log.NoteDump(0x1000, 0x8000000000000000ull, 0, 0x2FFFFFF, 10, 1);
    EXPECT_EQ(lines[0], "OcclusionQ: dump #1 addr=0x1000 slot=0 had=0x8000000000000000 next=0x0 "
                        "counter=0x2ffffff frame=10");
    EXPECT_EQ(lines[1], "");
    // Addresses ending in 8 are the second slot of a block. Two of the four are, which leads to
    // the 50% share in the window line.
    constexpr std::array<u64, 4> kAddresses{0x1000, 0x1008, 0x2000, 0x2008};
    for (u64 n = 2; n < AmdGpu::OcclusionStandInLog::kWindowDumps; ++n) {
        // The first dump was made above, so the index is n - 1 to keep the rotation going. The
        // loop stops one short of the window and leaves address 0x2008 for the dump that closes
        // it.
        lines = log.NoteDump(kAddresses[(n - 1) % 4], 0, 0, 0, 10 + n / 64, 1);
        EXPECT_EQ(lines[0].empty(), n > AmdGpu::OcclusionStandInLog::kDumpLines) << n;
        EXPECT_EQ(lines[1], "");
    }
    EXPECT_EQ(log.DistinctAddresses(), 4u);
    // The window began at frame 10 and ends at 42, so it spans 32 frames, and 2048 / 32 gives 64.0
    // dumps per frame.
    lines = log.NoteDump(0x2008, 0, 0, 0, 42, 1);
    EXPECT_EQ(lines[1], "OcclusionQ: dumps=2048 frames=32 dumps/frame=64.0 distinct_addrs=4 "
                        "slot1_share=50.0% fake_mode=1 total=2048");
    // The window's address set is freed; the next window counts anew.
    EXPECT_EQ(log.DistinctAddresses(), 0u);
    lines = log.NoteDump(0x3000, 0, 0, 0, 50, 2);
    // The allowance of single dump lines belongs to the log, not to the window, so a new window
    // does not bring those lines back.
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(log.DistinctAddresses(), 1u);
}

} // namespace

} // namespace cp_diagnostics_test
