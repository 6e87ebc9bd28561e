// The command processor's log formatters, the switch readers shared by
// several components, the front's cost table on an injected clock, and the
// split hazard map's page stamps.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "video_core/amdgpu/cp_diagnostics.h"
#include "video_core/amdgpu/front_cost.h"
#include "video_core/amdgpu/split_hazard.h"

namespace cp_diagnostics_test {

namespace {

TEST(CpDiagnostics, HexListPrintsAtMost96Values) {
    EXPECT_EQ(AmdGpu::HexList({}), "");
    const std::vector<u64> few{0x10, 0xABCDEF0123ull, 0};
    // Values come out in lower-case hex without a prefix, each with a space in front. The count of
    // spaces below relies on that.
    EXPECT_EQ(AmdGpu::HexList(few), " 10 abcdef0123 0");
    std::vector<u64> many(100);
    std::iota(many.begin(), many.end(), u64{0});
    const std::string printed = AmdGpu::HexList(many);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), ' '), 96);
    // The values are 0 to 99, so the 96th and last one printed is 95, or 0x5f.
    EXPECT_TRUE(printed.ends_with(" 5f")) << printed;
}

TEST(CpDiagnostics, RegisterScanTopSixLargestFirst) {
    std::array<u64, 256> counts{};
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts), "");
    counts[0x69] = 7;
    counts[0x10] = 3;
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts), " op0x69=7 op0x10=3");
    counts[0x76] = 100;
    counts[0x2D] = 3; // ties keep opcode order
    counts[0x15] = 50;
    // Eight opcodes now have a count. The two with a count of 1 fall off the end of the six
    // printed.
    counts[0x46] = 1;
    counts[0x49] = 2;
    counts[0xFF] = 1;
    EXPECT_EQ(AmdGpu::RegisterScanTop(counts),
              " op0x76=100 op0x15=50 op0x69=7 op0x10=3 op0x2d=3 op0x49=2");
}

TEST(CpDiagnostics, DispatchSyncLines) {
    AmdGpu::DispatchSyncCounters c;
    c.dispatches = 10;
    c.back_to_back = 4;
    c.first = 1;
    c.cs_flush = 2;
    c.release = 3;
    c.draw = 9;
    // The index is the event type, and types with a count of zero are left out of the second line.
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

// Three readers take the same text but treat it differently. Text that is missing, zero, negative
// or not a number gives each reader's default, which is 0, 1 and 0.
TEST(CpDiagnostics, SwitchReaders) {
    struct Case {
        const char* text;
        // Capped at 65536, while the two other readers let 65537 through.
        u32 lean_split_any;
        u32 scale;
        // "1" turns the trace on with 3000; larger numbers are taken as they are.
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

// Tick takes a tag, the current cycle count and a running total of waits. The time since the last
// tick, less the growth in waits, goes to the tag of that last tick, so a tag's cost appears one
// call later.
TEST(FrontCost, ChargesTheIntervalLessTheFrontsWaitsToThePreviousTag) {
    using AmdGpu::FrontCost;
    auto table = std::make_unique<FrontCost>();
    EXPECT_EQ(table->Tick(0x10, 1000, 0), ""); // the first tick only starts
    // 500 cycles passed and 100 of them were waits, so 0x10 gets 400.
    EXPECT_EQ(table->Tick(0x69, 1500, 100), "");
    EXPECT_EQ(table->Cycles(0x10), 400u);
    EXPECT_EQ(table->Count(0x10), 1u);
    // The front waited through the whole interval: nothing is charged.
    EXPECT_EQ(table->Tick(0x69, 2000, 600), "");
    EXPECT_EQ(table->Cycles(0x69), 0u);
    // An interval spent waiting still counts as one occurrence of the tag.
    EXPECT_EQ(table->Count(0x69), 1u);
    // Waits longer than the interval charge 0, never a wrap.
    EXPECT_EQ(table->Tick(FrontCost::kBetweenDcbs, 2100, 900), "");
    EXPECT_EQ(table->Cycles(0x69), 0u);
    // Waits did not grow, so the full 300 cycles go to the previous tag. Tags from 256 up print as
    // c0x, here c0x05.
    EXPECT_EQ(table->Tick(256 + 5, 2400, 900), "");
    EXPECT_EQ(table->Cycles(FrontCost::kBetweenDcbs), 300u);

    // The window closes 35e9 cycles after the first tick: one line, sorted
    // by cycles, then a cleared table.
    const std::string line = table->Tick(0x10, 1000 + FrontCost::kWindowCycles, 900);
    EXPECT_TRUE(line.starts_with("FrontCost: window 10.0s (TSC ~3.5 GHz) front busy ")) << line;
    const auto c05 = line.find(" c0x05=");
    const auto op10 = line.find(" op0x10=");
    const auto between = line.find(" between=");
    ASSERT_NE(c05, std::string::npos) << line;
    ASSERT_NE(op10, std::string::npos) << line;
    ASSERT_NE(between, std::string::npos) << line;
    // c0x05 holds nearly the whole window, 0x10 holds 400 cycles and the gap between buffers 300.
    EXPECT_LT(c05, op10);
    EXPECT_LT(op10, between);
    EXPECT_EQ(line.find("op0x69"), std::string::npos) << line; // charged 0
    EXPECT_EQ(table->Cycles(256 + 5), 0u);
    EXPECT_EQ(table->Tick(0x10, 2000 + FrontCost::kWindowCycles, 900), "");
    // Clearing the table keeps the last tag and time, so the 1000 cycles since the window closed
    // are charged to 0x10.
    EXPECT_EQ(table->Cycles(0x10), 1000u);
}

TEST(FrontCost, TagNames) {
    using AmdGpu::FrontCost;
    EXPECT_EQ(FrontCost::TagName(0x2D), "op0x2d");
    EXPECT_EQ(FrontCost::TagName(256 + 0xA3), "c0xa3");
    EXPECT_EQ(FrontCost::TagName(FrontCost::kLeanHandOff), "L2head");
    EXPECT_EQ(FrontCost::TagName(FrontCost::kBetweenDcbs), "between");
}

TEST(SplitHazard, WritesStampTheirPagesWithTheDraw) {
    AmdGpu::SplitHazard::Map map;
    map.NoteWrite(0x1000, 0, 1); // empty: nothing
    EXPECT_EQ(map.writes, 0u);
    // Covers bytes 0x1FFF and 0x2000, hence the pages at 0x1000 and 0x2000. A page without a stamp
    // reads as -1.
    map.NoteWrite(0x1FFF, 2, 3); // straddles two pages
    EXPECT_EQ(map.writes, 1u);
    EXPECT_EQ(map.bytes, 2u);
    EXPECT_EQ(map.StampOf(0x1000), 3);
    EXPECT_EQ(map.StampOf(0x2FFF), 3);
    EXPECT_EQ(map.StampOf(0x3000), -1);
    map.NoteWrite(0x2000, 0x1000, 7); // exactly one page, newer draw
    EXPECT_EQ(map.StampOf(0x2000), 7);
    EXPECT_EQ(map.StampOf(0x1000), 3);
    // A guest length of 2^40 or one running past the address space stamps
    // its first 65,536 pages only.
    map.NoteWrite(0x10'0000'0000ull, 1ull << 40, 9);
    // Starts in the last page of the address space. It ends there instead of wrapping to address 0
    // and touches a single page, so truncated stays at 1.
    map.NoteWrite(~0ull - 0x10, ~0ull, 9);
    EXPECT_EQ(map.truncated, 1u);
    EXPECT_EQ(map.StampOf(0x10'0000'0000ull + 65535 * 4096), 9);
    EXPECT_EQ(map.StampOf(0x10'0000'0000ull + 65536 * 4096), -1);
    EXPECT_EQ(map.StampOf(~0ull), 9);
    // The empty write at the start was not counted.
    EXPECT_EQ(map.writes, 4u);
}

} // namespace

} // namespace cp_diagnostics_test
