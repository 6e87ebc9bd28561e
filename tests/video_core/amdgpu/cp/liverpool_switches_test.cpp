// Switches read once per process: CTest runs each of these in a process of
// its own, where the test sets its switch before the command processor reads
// it.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/diagnostics/fence_watch.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"

namespace test {
namespace liverpool_switches_test {
namespace {

using Op = AmdGpu::PM4ItOpcode;

// Idle here means the command processor has run out of packets, not that GPU work has finished. In
// mode 1 the label write and its interrupt stay queued in the recording rasterizer, so the test
// looks at memory once before CompleteGpuWork and once after it.
TEST_F(LiverpoolTest, DeferredFencesWaitForTheGpu) {
    setenv("ORVANE_FENCE_AT_GPU", "1", 1);
    // The accessor keeps its first answer for the whole process, so this call both takes the
    // switch in and proves that it took effect. Any earlier read would leave setenv without
    // effect, and the test skips rather than fails.
    if (AmdGpu::FenceAtGpuMode() != 1) {
        GTEST_SKIP() << "fence-at-GPU mode was read before this test (run it alone)";
    }
    Pm4Stream dcb;
    dcb.EndOfPipe(guest.Address(0xB00), 42);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0xB00), 0u);
    EXPECT_EQ(raster->DeferredCount(), 1u);
    raster->CompleteGpuWork();
    EXPECT_EQ(guest.Load<u64>(0xB00), 42u);
    EXPECT_TRUE(interrupts.WaitFor(64));
}

// Mode 3 moves only the end-of-pipe fences to the GPU: the end-of-shader
// fence and the compute release are written when the back reaches them.
TEST_F(LiverpoolTest, FenceAtGpuModeThreeDefersOnlyEndOfPipeFences) {
    setenv("ORVANE_FENCE_AT_GPU", "3", 1);
    if (AmdGpu::FenceAtGpuMode() != 3) {
        GTEST_SKIP() << "fence-at-GPU mode was read before this test (run it alone)";
    }
    // The queue is mapped by raw address and liverpool belongs to the fixture, which outlives the
    // test body, so the ring has static storage. Its 32 words match the size given to
    // MapComputeQueue.
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 2);
    Pm4Stream dcb;
    dcb.EndOfPipe(guest.Address(0xB00), 42);
    dcb.EndOfShader(guest.Address(0xB10), 43);
    Submit(dcb);
    Pm4Stream acb;
    acb.ReleaseMem(guest.Address(0xB20), 44, 2, 2);
    // SubmitAsc takes a span over the ring itself, so the packet must be in place before the call.
    // The copy has no bounds check: the stream must not exceed the ring's 32 words.
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0xB00), 0u);
    // 43 and 44 are already in memory although CompleteGpuWork has not run, while the end-of-pipe
    // label above still reads 0. The deferred count of 1 further down confirms that a single one
    // of the three fences was held back.
    EXPECT_EQ(guest.Load<u32>(0xB10), 43u);
    EXPECT_EQ(guest.Load<u64>(0xB20), 44u);
    ASSERT_TRUE(interrupts.WaitFor(2));
    EXPECT_EQ(raster->DeferredCount(), 1u);
    raster->CompleteGpuWork();
    EXPECT_EQ(guest.Load<u64>(0xB00), 42u);
    EXPECT_TRUE(interrupts.WaitFor(64));
}

// Mode 4 moves only the fences of the one address ORVANE_FENCE_AT_GPU_ADDR
// names (hexadecimal) to the GPU, and never a compute release.
TEST_F(LiverpoolTest, FenceAtGpuModeFourDefersOnlyItsAddress) {
    const u64 moved = guest.Address(0xC00);
    setenv("ORVANE_FENCE_AT_GPU", "4", 1);
    // The value is written in hexadecimal without a 0x prefix. setenv copies the string, so the
    // temporary that fmt::format returns may die at the end of the statement.
    setenv("ORVANE_FENCE_AT_GPU_ADDR", fmt::format("{:x}", moved).c_str(), 1);
    // Two values are cached here, the mode and the address. Checking both catches a process that
    // already runs in mode 4 but with another address.
    if (AmdGpu::FenceAtGpuMode() != 4 || !AmdGpu::IsFenceAtGpuAddress(moved)) {
        GTEST_SKIP() << "the fence-at-GPU switches were read before this test (run it alone)";
    }
    EXPECT_FALSE(AmdGpu::IsFenceAtGpuAddress(0));
    // The match is on the exact address: even the next 8-byte label, at 0xC08, does not count.
    // That is why the second end-of-pipe fence below is written at once although it has the same
    // kind as the first.
    EXPECT_FALSE(AmdGpu::IsFenceAtGpuAddress(moved + 8));
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 2);
    Pm4Stream dcb;
    // The four labels sit at 0xC00, 0xC08, 0xC10 and 0xC20. The first equals the named address, so
    // 7 stays with the rasterizer while 8, 9 and 10 are in memory once the command processor is
    // idle.
    dcb.EndOfPipe(moved, 7, 2, 0);
    dcb.EndOfPipe(guest.Address(0xC08), 8, 2, 0);
    dcb.EndOfShader(moved + 0x10, 9);
    Submit(dcb);
    Pm4Stream acb;
    acb.ReleaseMem(moved + 0x20, 10, 2, 0);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0xC00), 0u);
    EXPECT_EQ(guest.Load<u64>(0xC08), 8u);
    EXPECT_EQ(guest.Load<u32>(0xC10), 9u);
    EXPECT_EQ(guest.Load<u64>(0xC20), 10u);
    EXPECT_EQ(raster->DeferredCount(), 1u);
    raster->CompleteGpuWork();
    EXPECT_EQ(guest.Load<u64>(0xC00), 7u);
}

// With the split hazard statistics on, every guest write of the back is
// noted with its length: WRITE_DATA, the EOP and EOS labels (8 bytes) and a
// compute release's GDS store, besides DMA.
TEST_F(LiverpoolTest, TheSplitHazardStatisticsNoteEveryBackLabelWrite) {
    setenv("ORVANE_SPLIT_HAZARD_STATS", "1", 1);
    if (!AmdGpu::SplitHazard::Enabled()) {
        GTEST_SKIP() << "ORVANE_SPLIT_HAZARD_STATS was read before this test (run it alone)";
    }
    const AmdGpu::SplitHazard::Map& map = AmdGpu::SplitHazard::Global();
    // The map is global and its totals only make sense as differences, so both are saved before
    // the first packet. The reference stays live, and the checks at the end read the updated
    // totals through it.
    const u64 writes = map.writes;
    const u64 bytes = map.bytes;
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 0);
    Pm4Stream dcb;
    dcb.WriteData(guest.Address(0xD00), {1, 2, 3});
    dcb.EndOfPipe(guest.Address(0x2008), 4, 2, 0);
    dcb.EndOfShader(guest.Address(0x3010), 5);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    Pm4Stream acb;
    // RELEASE_MEM with data select 5 (GDS): two words from GDS offset 0.
    acb.Packet(Op::ReleaseMem, {0x514, 5u << 29, Pm4Stream::Lo(guest.Address(0x4020)),
                                Pm4Stream::Hi(guest.Address(0x4020)), 2u << 16, 0});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(map.writes, writes + 4);
    // WRITE_DATA carries three words (12 bytes), the two labels count 8 bytes each, and the two
    // GDS words make another 8: four writes and 36 bytes in all.
    EXPECT_EQ(map.bytes, bytes + 12 + 8 + 8 + 8);
    // A stamp of 0 or more means that a write was noted at that address. The totals alone would
    // also fit four writes noted at wrong addresses, so each destination is looked up as well.
    for (const size_t at : {size_t{0xD00}, size_t{0x2008}, size_t{0x3010}, size_t{0x4020}}) {
        EXPECT_GE(map.StampOf(guest.Address(at)), 0) << std::hex << at;
    }
}

// A guest marker must enclose the scope that the command processor opens around the draw itself.
// In the recorded calls the flag is true for the guest's own marker and false for the draw scope,
// and both must close in reverse order.
TEST_F(LiverpoolTest, GuestMarkersAndDrawScopes) {
    setenv("TOVI_VK_MARKERS", "1", 1);
    Pm4Stream dcb;
    // "ab" as a marker push of count 1 (2 bytes of label), then a draw and a pop.
    dcb.Packet(Op::Nop, {0x68750001, 'a' | 'b' << 8});
    dcb.DrawIndex2(3, 0);
    dcb.Packet(Op::Nop, {0x68750002});
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    const auto calls = raster->WorkCalls();
    // This switch is judged by its effect: without markers the draw is the one call recorded, so a
    // count of 1 means that the setting came too late.
    if (calls.size() == 1) {
        GTEST_SKIP() << "TOVI_VK_MARKERS was read before this test (run it alone)";
    }
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "ScopeMarkerBegin(ab, true)");
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The
    // address in the middle of the scope name is not known beforehand, so the test compares the
    // text on both sides of it.
    EXPECT_EQ(calls[1].rfind("ScopeMarkerBegin(gfx:0x", 0), 0u) << calls[1];
    EXPECT_NE(calls[1].find(":DrawIndex2, false)"), std::string::npos) << calls[1];
    EXPECT_EQ(calls[2].rfind("Draw(true, 0)", 0), 0u);
    EXPECT_EQ(calls[3], "ScopeMarkerEnd(false)");
    EXPECT_EQ(calls[4], "ScopeMarkerEnd(true)");
}

TEST_F(LiverpoolTest, TheFenceWatchNotesComputeReleasesAndLogsItsArmedLines) {
    setenv("ORVANE_FENCE_WATCH", "1", 1);
    setenv("TOVI_GPU_LOG", "info", 1);
    if (!Common::FenceWatch::Enabled() || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "the switches were read before this test (run it alone)";
    }
    // The watchdog thread is turned off before the reset, so that it cannot add log lines or touch
    // the entries while the test counts them.
    Common::FenceWatch::SetWatchdogThreadForTests(false);
    Common::FenceWatch::ResetForTests();
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 1);
    Pm4Stream acb;
    acb.ReleaseMem(guest.Address(0x500), 0x77, 2, 0);
    acb.ReleaseMem(guest.Address(0x508), 0x1'0000'0066, 1, 0);
    // A timestamp is no value the watch keeps.
    acb.ReleaseMem(guest.Address(0x510), 0, 3, 0);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    // The wait belongs inside the capture, because the releases are handled after SubmitAsc has
    // queued them. An ASSERT in this lambda leaves the lambda and not the test, so the checks
    // below still run after a failure.
    std::string log = Captured([&] {
        liverpool->SubmitAsc(vqid, {ring, acb.Size()});
        ASSERT_TRUE(WaitIdle());
    });
    const auto& entries = Common::FenceWatch::Get().entries;
    EXPECT_EQ(entries[0].address.load(), guest.Address(0x500));
    EXPECT_EQ(entries[0].size.load(), 8u);
    EXPECT_EQ(entries[1].address.load(), guest.Address(0x508));
    // Data select 1 stores 32 bits, so 0x1'0000'0066 is kept as 0x66 with a size of 4. The first
    // release uses select 2 and keeps all 8 bytes.
    EXPECT_EQ(entries[1].value.load(), 0x66u);
    EXPECT_EQ(entries[1].size.load(), 4u);
    // An address of 0 marks an unused entry: the timestamp release took no slot after the two
    // values.
    EXPECT_EQ(entries[2].address.load(), 0u);
    // The first note prints the armed line at once, which is why it counts 1 release and shows
    // 0x77 although a second release follows in the same submission.
    EXPECT_THAT(log, ::testing::HasSubstr(
                         fmt::format("FenceWatch: armed; compute releases 1 (latest {:#x} <- 0x77)",
                                     guest.Address(0x500))));

    // The next armed line comes at note 16,385 (two notes above, so the
    // value 16,384).
    log = Captured([&] {
        // Value i arrives as note i + 1, since the submission above left two notes: i = 16,384 is
        // note 16,385 and prints as 0x4000. The bound of kArmedEvery + 1 adds one more note after
        // the value kArmedEvery.
        for (u64 i = 2; i <= Common::FenceWatch::kArmedEvery + 1; ++i) {
            Common::FenceWatch::NoteRelease(0x1000, i, 8);
        }
    });
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "FenceWatch: armed; compute releases 16385 (latest 0x1000 <- 0x4000)"));
    // The first and the last match being the same means that the line was printed exactly once.
    // The check above has already ruled out that both searches found nothing.
    EXPECT_EQ(log.find("FenceWatch: armed"), log.rfind("FenceWatch: armed"));
    Common::FenceWatch::ResetForTests();
}

// The split channel's switches, each read in a child process of its own
// (the death test re-runs this program there).
TEST(SplitSwitches, AccessorsParseTheirVariables) {
    // The threadsafe style starts the program anew for each child instead of continuing from a
    // fork, so the child has no switch values cached by the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace Split = AmdGpu::CpSplit;
    // The reader is a plain function pointer, which the lambdas convert to because they capture
    // nothing. Results of different types are cast to u64 so that one table holds them all.
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        u64 (*read)();
        u64 expected;
    };
    // The rows pin defaults, limits and dependencies. Mode is held to 0 to 2, so 5 gives 2. Depth
    // is held to 1 to 1,024, and -3 lands on the upper limit, not the lower. The ASC mask reads 0
    // unless POST_ASC is on, and then 0x1F is cut to 0xF. Spin is set in microseconds and returned
    // in nanoseconds: 3 gives 3,000.
    const Case cases[] = {
        {{}, [] { return u64(Split::Mode()); }, 0},
        {{{"ORVANE_CP_SPLIT", "-1"}}, [] { return u64(Split::Mode()); }, 0},
        {{{"ORVANE_CP_SPLIT", "1"}}, [] { return u64(Split::Mode()); }, 1},
        {{{"ORVANE_CP_SPLIT", "5"}}, [] { return u64(Split::Mode()); }, 2},
        {{}, [] { return u64(Split::Depth()); }, 64},
        {{{"ORVANE_CP_SPLIT_DEPTH", "0"}}, [] { return u64(Split::Depth()); }, 1},
        {{{"ORVANE_CP_SPLIT_DEPTH", "2000"}}, [] { return u64(Split::Depth()); }, 1024},
        {{{"ORVANE_CP_SPLIT_DEPTH", "-3"}}, [] { return u64(Split::Depth()); }, 1024},
        {{{"ORVANE_CP_SPLIT_POST_ASC_MASK", "0x1F"}}, [] { return u64(Split::PostAscMask()); }, 0},
        {{{"ORVANE_CP_SPLIT_POST_ASC", "1"}, {"ORVANE_CP_SPLIT_POST_ASC_MASK", "0x1F"}},
         [] { return u64(Split::PostAscMask()); },
         0xF},
        {{{"ORVANE_CP_SPLIT_POST_ASC", "1"}}, [] { return u64(Split::PostAscMask()); }, 7},
        {{{"ORVANE_CP_SPLIT_VERIFY_EVERY", "0"}}, [] { return u64(Split::VerifyEvery()); }, 1},
        {{}, [] { return u64(Split::VerifyEvery()); }, 256},
        {{{"ORVANE_CP_SPLIT_TASK_GUARD", "9"}}, [] { return u64(Split::TaskGuard()); }, 3},
        {{{"ORVANE_CP_SPLIT_DISP_GUARD", "0"}}, [] { return u64(Split::DispGuard()); }, 0},
        {{}, [] { return u64(Split::DispGuard()); }, 1},
        {{{"ORVANE_CP_SPLIT_PUB_BATCH", "999"}}, [] { return u64(Split::PubBatch()); }, 256},
        {{{"ORVANE_CP_SPLIT_DONE_BATCH", "5000"}}, [] { return u64(Split::DoneBatch()); }, 1024},
        {{{"ORVANE_CP_SPLIT_FRONT_DERIVE", "2"}}, [] { return u64(Split::FrontDerive()); }, 2},
        {{{"ORVANE_CP_SPLIT_SPIN_US", "3"}}, [] { return Split::SpinNs(); }, 3000},
        {{}, [] { return Split::SpinNs(); }, 50'000},
        // Past the longest spin, about 31 years (a product that wrapped
        // gave 384 ns), or negative: the longest.
        {{{"ORVANE_CP_SPLIT_SPIN_US", "18446744073709552"}},
         [] { return Split::SpinNs(); },
         1'000'000'000'000'000'000},
        {{{"ORVANE_CP_SPLIT_SPIN_US", "-1"}},
         [] { return Split::SpinNs(); },
         1'000'000'000'000'000'000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The block runs in the child, which sets its variables before its first read and reports
        // the comparison as exit code 0 or 1. The parent's environment stays unchanged, so no row
        // affects the next. The case number is streamed because the failure text would otherwise
        // not tell the rows apart.
        EXPECT_EXIT(
            {
                for (const auto& [name, value] : c.env) {
                    setenv(name, value, 1);
                }
                std::_Exit(c.read() == c.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "case " << i;
    }
}

TEST(SplitSwitches, TheConfigurationLogsItsLinesAndWarnings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* line;
    };
    // Each line is a regular expression, hence the escaped parentheses. The options form a chain:
    // TASK_GUARD needs run-ahead POST_TASK_DONE, and POST_FENCE needs TASK_GUARD; the fourth case
    // sets all three and sees them listed. The warnings appear at the default log level, while the
    // two information lines need TOVI_GPU_LOG=info. Mode 1 reports depth 0.
    const Case cases[] = {
        {{{"ORVANE_CP_SPLIT", "2"},
          {"ORVANE_CP_SPLIT_POST_DMA", "1"},
          {"ORVANE_SPLIT_HAZARD_STATS", "1"}},
         "<Warning> .*CpSplit: POST_DMA off, ORVANE_SPLIT_HAZARD_STATS is on"},
        {{{"ORVANE_CP_SPLIT", "2"}, {"ORVANE_CP_SPLIT_TASK_GUARD", "2"}},
         "<Warning> .*CpSplit: TASK_GUARD ignored without run-ahead POST_TASK_DONE"},
        {{{"ORVANE_CP_SPLIT", "2"}, {"ORVANE_CP_SPLIT_POST_FENCE", "1"}},
         "<Warning> .*CpSplit: POST_FENCE ignored without TASK_GUARD"},
        {{{"ORVANE_CP_SPLIT", "2"},
          {"ORVANE_CP_SPLIT_POST_TASK_DONE", "1"},
          {"ORVANE_CP_SPLIT_TASK_GUARD", "2"},
          {"ORVANE_CP_SPLIT_POST_FENCE", "1"},
          {"ORVANE_CP_SPLIT_DEPTH", "8"},
          {"TOVI_GPU_LOG", "info"}},
         "<Info> .*CpSplit: on \\(run-ahead, depth 8, POST_TASK_DONE TASK_GUARD 2, "
         "POST_FENCE\\)"},
        {{{"ORVANE_CP_SPLIT", "1"}, {"ORVANE_CP_SPLIT_VERIFY", "1"}, {"TOVI_GPU_LOG", "info"}},
         "<Info> .*CpSplit: on \\(depth 0\\), VERIFY"},
    };
    for (const Case& c : cases) {
        // Constructing the command processor is what prints the lines, so the child does nothing
        // more. The exit code also requires the split to be on, which shows that an ignored option
        // does not disable the split itself.
        EXPECT_EXIT(
            {
                for (const auto& [name, value] : c.env) {
                    setenv(name, value, 1);
                }
                AmdGpu::Liverpool liverpool;
                std::_Exit(liverpool.Split().on ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), c.line);
    }
}

// The channel's statistics window: its three lines at every 1,024th call
// once the window has passed, then a fresh window.
TEST(SplitSwitches, TheStatisticsWindowPrintsItsThreeLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TOVI_GPU_LOG", "info", 1);
            AmdGpu::CpSplit::Channel channel{AmdGpu::CpSplit::Channel::kMinCapacity};
            channel.SetLogIntervalNs(0);
            channel.Sync(AmdGpu::CpSplit::DrainReason::Call);
            channel.Sync(AmdGpu::CpSplit::DrainReason::Call);
            channel.Sync(AmdGpu::CpSplit::DrainReason::IdleTail);
            for (int i = 0; i < 1023; ++i) {
                // The log interval is 0, so time never holds the window open and the number of
                // calls alone decides. After these 1,023 calls the counts must still be there; the
                // next call prints them and clears them.
                channel.MaybeLog();
            }
            if (channel.GetStats().drains[8] != 2) {
                // Slot 8 is the one DrainReason::Call counts in, so it holds 2 here; reordering
                // the reasons would break this index. Exit code 1 means a wrong count before the
                // 1,024th call, and 2 means that this call did not start a fresh window.
                std::_Exit(1);
            }
            channel.MaybeLog();
            std::_Exit(channel.GetStats().drains[8] == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "CpSplit: window_s=[0-9.]+ mode=0 depth=1 records=0 bytes=0 posted_draws=0 posted_pkts=0 "
        "drains=3 drain_waits=0 .*FaultRegime: jobs=0 seq_vetoes=0 .*\\(cumulative\\)"
        ".*CpSplit drains \\(n/waited/ms\\): call=2/0/0.0 idle_tail=1/0/0.0");
}

// A command processor split in `mode`, made after the test set its switches.
class SplitSwitchTest : public LiverpoolTest {
protected:
    void Remake(int mode) {
        // liverpool holds a raw pointer to the rasterizer, so it is destroyed first. The new
        // rasterizer in turn needs the new liverpool, and SetRasterizer then closes the loop; this
        // must happen before anything is submitted.
        liverpool.reset();
        raster.reset();
        liverpool = std::make_unique<AmdGpu::Liverpool>(mode);
        raster = std::make_unique<RecordingRasterizer>(liverpool.get());
        liverpool->SetRasterizer(raster.get());
    }
    // Vertex inputs are derived on the front for a direct draw, and for an
    // indirect one only when `allowed`.
    void DeriveIndirectCase(bool allowed);
};

// An interval of 0 checks every record synchronously.
TEST_F(SplitSwitchTest, AVerifyIntervalOfZeroChecksEveryDraw) {
    setenv("ORVANE_CP_SPLIT_VERIFY", "1", 1);
    setenv("ORVANE_CP_SPLIT_VERIFY_EVERY", "0", 1);
    // The accessor raises 0 to 1, and an interval of 1 means every record. The comparison with 1
    // therefore also tells the setting from the default of 256.
    if (AmdGpu::CpSplit::VerifyEvery() != 1 || !AmdGpu::CpSplit::Verify()) {
        GTEST_SKIP() << "the verify switches were read before this test (run it alone)";
    }
    Remake(2);
    ASSERT_EQ(liverpool->Split().verify_every, 1u);
    Pm4Stream dcb;
    for (int i = 0; i < 5; ++i) {
        dcb.DrawIndex2(3, 0);
    }
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    const auto& stats = liverpool->SplitChannel()->GetStats();
    // Each of the five draws costs one full drain and one synchronous check. The rasterizer still
    // sees five calls, so checking a draw does not issue it twice.
    EXPECT_EQ(stats.drains[static_cast<u32>(AmdGpu::CpSplit::DrainReason::VerifyFull)], 5u);
    EXPECT_EQ(liverpool->verify_stats.sync_draws.load(), 5u);
    EXPECT_EQ(raster->WorkCalls().size(), 5u);
}

namespace {
// Only the addresses of these two integers matter: they stand in for a pipeline and a shader info
// that the hooks can recognize. The hooks capture nothing and therefore share their state with the
// test through these globals.
int g_derive_pipeline = 0;
int g_derive_info = 0;
std::atomic<u32> g_derived{0};
} // namespace

// The hooks are static members shared by all command processors, so they are installed before the
// new one is made and cleared before the result is asserted.
void SplitSwitchTest::DeriveIndirectCase(bool allowed) {
    g_derived = 0;
    AmdGpu::Liverpool::split_record_hooks.prepare_draw = [](const AmdGpu::Liverpool&,
                                                            AmdGpu::CpSplit::SplitDraw& draw,
                                                            AmdGpu::CpSplit::FrontStages& stages) {
        draw.pipeline = &g_derive_pipeline;
        stages.valid = true;
        stages.stages[3].info = &g_derive_info;
    };
    AmdGpu::Liverpool::split_record_hooks.derive_vertex_inputs =
        [](const AmdGpu::CpSplit::SplitDraw&, const AmdGpu::CpSplit::BoundStage& vertex,
           const AmdGpu::Regs&, AmdGpu::CpSplit::VertexInputsDerived& out) -> u32 {
        // Stage slot 3, filled by the hook above, is the one that must arrive here as the vertex
        // stage. Any other stage returns 0 bytes and is not counted, so g_derived counts
        // derivations from the marked stage alone.
        if (vertex.info != &g_derive_info) {
            return 0;
        }
        ++g_derived;
        out.attribute_count = 1;
        out.range_count = 0;
        return out.PackedSize();
    };
    Remake(1);
    ASSERT_NE(liverpool->Split().front_derive, 0);
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    dcb.Packet(Op::DrawIndirect, {0, 0, 0, 0});
    Submit(dcb);
    // The result is kept instead of asserted at once, because a failing ASSERT would return with
    // the hooks still installed.
    const bool idle = WaitIdle();
    AmdGpu::Liverpool::split_record_hooks = {};
    ASSERT_TRUE(idle);
    // The direct draw contributes 1 in both cases and the indirect draw adds the second when
    // allowed. Both draws reach the rasterizer either way, so the switch changes where inputs are
    // derived and not what is drawn.
    EXPECT_EQ(g_derived.load(), allowed ? 2u : 1u);
    // The same attributes each time: one generation.
    EXPECT_EQ(liverpool->VertexInputGeneration(), 1u);
    EXPECT_EQ(raster->WorkCalls().size(), 2u);
}

TEST_F(SplitSwitchTest, IndirectDrawsDeriveVertexInputsOnlyWhenAllowed) {
    setenv("ORVANE_CP_SPLIT_FRONT_DERIVE", "1", 1);
    if (AmdGpu::CpSplit::FrontDerive() != 1) {
        GTEST_SKIP() << "the front-derive switch was read before this test (run it alone)";
    }
    DeriveIndirectCase(false);
}

TEST_F(SplitSwitchTest, IndirectDrawsDeriveVertexInputsWithDeriveIndirect) {
    setenv("ORVANE_CP_SPLIT_FRONT_DERIVE", "1", 1);
    setenv("ORVANE_DERIVE_INDIRECT", "1", 1);
    if (AmdGpu::CpSplit::FrontDerive() != 1) {
        GTEST_SKIP() << "the front-derive switch was read before this test (run it alone)";
    }
    DeriveIndirectCase(true);
}

// The A2 mode is read into the split configuration when the split is set
// up: the front's DCB starts and partial waits and the back's record loop
// test that member. Without the split nothing reads it, and it stays off.
TEST_F(SplitSwitchTest, TheA2ModeIsReadIntoTheSplitConfiguration) {
    // The test sets no switch and takes the process's own A2 mode as the expected value for split
    // modes 1 and 2. Split mode 0 must give 0 whatever that value is.
    const int a2 = AmdGpu::A2SplitMode();
    const std::pair<int, int> cases[] = {{0, 0}, {1, a2}, {2, a2}};
    for (const auto& [split_mode, expected] : cases) {
        Remake(split_mode);
        EXPECT_EQ(liverpool->Split().a2_mode, expected) << "split " << split_mode;
    }
}

// With A2 mode 2, a label the posted-write log predicts is read back once
// the back has executed its write: here the fence's interrupt handler writes
// the label again before the back goes on, so memory holds 7 where the log
// predicted 5. The front warns with both values, and the wait then waits
// for memory, which the test sets to 5.
TEST_F(SplitSwitchTest, APredictedLabelThatMemoryContradictsIsWarnedAboutInA2ModeTwo) {
    setenv("ORVANE_A2", "2", 1);
    setenv("ORVANE_CP_SPLIT_POST_TASK_DONE", "1", 1);
    setenv("ORVANE_CP_SPLIT_TASK_GUARD", "1", 1);
    setenv("ORVANE_CP_SPLIT_POST_FENCE", "1", 1);
    if (AmdGpu::A2SplitMode() != 2) {
        GTEST_SKIP() << "ORVANE_A2 was read before this test (run it alone)";
    }
    // The default member initializers run before the constructor body, so partial and order hold
    // the old values although they are declared last. The destructor restores them on every way
    // out, including the skip below.
    struct Switches {
        Switches() {
            Core::Switches::wrm_partial = true;
            Core::Switches::cp_split_post_order = true;
        }
        ~Switches() {
            Core::Switches::wrm_partial = partial;
            Core::Switches::cp_split_post_order = order;
        }
        bool partial = Core::Switches::wrm_partial;
        bool order = Core::Switches::cp_split_post_order;
    } switches;
    Remake(2);
    if (!liverpool->Split().post_fence) {
        GTEST_SKIP() << "the fence switches were read before this test (run it alone)";
    }
    constexpr size_t kLabel = 0xC00;
    static std::atomic<u32*> g_overwrite{nullptr};
    g_overwrite = reinterpret_cast<u32*>(guest.bytes.data() + kLabel);
    int owner = 0;
    Platform::IrqC::Instance()->Register(
        Platform::InterruptId::GfxEop,
        [](Platform::InterruptId) {
            // The exchange hands out the pointer once, so a single interrupt overwrites the label.
            // A later one finds null and cannot destroy the 5 that the test stores to end the
            // wait.
            if (u32* label = g_overwrite.exchange(nullptr); label != nullptr) {
                __atomic_store_n(label, 7u, __ATOMIC_RELEASE);
            }
        },
        &owner);
    const auto& counts = liverpool->split_front_counts;
    const u64 warnings = counts.verify_warnings.load();
    const u64 predicted = counts.wrm_predicted.load();
    const u64 compares = counts.wrm_verify_compares.load();
    const u64 bad = counts.wrm_verify_bad.load();
    // Feeding the window first moves the counts gathered so far into the statistics, and the reset
    // then discards them. The second feed near the end therefore brings in just what this test
    // added.
    liverpool->FeedLeanWindow();
    AmdGpu::LeanStats::ResetAll();
    // The first submission hands the renderer to the back; then a gate
    // record holds the back until the front has asked the log, so that the
    // fence is still pending when it does.
    Pm4Stream nop;
    nop.Packet(Op::Nop, {0});
    Submit(nop);
    ASSERT_TRUE(WaitIdle());
    static std::atomic<u32> g_gate{0};
    HoldBackAtGate(*liverpool->SplitChannel(), g_gate);
    const auto open_gate = [] { OpenBackGate(g_gate); };
    Pm4Stream dcb;
    // The fence writes 5 as a 32-bit value and raises the interrupt on which the handler depends.
    // The wait that follows asks for equality with 5 at the same label, so the pending fence can
    // answer it from the log.
    dcb.EndOfPipe(guest.Address(kLabel), 5, 1, 2);
    dcb.WaitMem(guest.Address(kLabel), 3, 5);
    const std::string log = Captured([&] {
        Submit(dcb);
        // The gate must stay closed until the prediction is counted; otherwise the back could
        // finish the fence first and the front would have nothing to predict. EXPECT is used so
        // that the gate opens even after a failure, since the back would otherwise stay blocked.
        EXPECT_TRUE(WaitUntil([&] { return counts.wrm_predicted.load() > predicted; }));
        open_gate();
        EXPECT_TRUE(WaitUntil([&] { return counts.verify_warnings.load() > warnings; }));
        // This store must follow the warning. If it came earlier, the front could read back 5,
        // find that it agrees with the log and count no bad compare. Without it the wait would
        // never end, because memory still holds 7.
        guest.AtomicStore<u32>(kLabel, 5);
        EXPECT_TRUE(WaitIdle());
    });
    // The handler is registered under the address of a local variable, so it is removed before the
    // test returns.
    Platform::IrqC::Instance()->Unregister(Platform::InterruptId::GfxEop, &owner);
    EXPECT_EQ(counts.wrm_predicted.load(), predicted + 1);
    // The POST_ORDER line's A2=2 forwarded-value compares count it.
    EXPECT_EQ(counts.wrm_verify_compares.load(), compares + 1);
    EXPECT_EQ(counts.wrm_verify_bad.load(), bad + 1);
    liverpool->FeedLeanWindow();
    // The two modes are filled in by hand because the window is a fresh local object; the compare
    // counts in the printed line come from the statistics fed just above.
    AmdGpu::LeanStats::LeanWindow window;
    window.lean_mode = 2;
    window.a2_mode = 2;
    const auto lines = AmdGpu::LeanStats::LeanLines(window);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("POST_ORDER") &&
               line.find("| A2=2 forwarded-value compares 1 BAD 1 |") != std::string::npos;
    }));
    AmdGpu::LeanStats::ResetAll();
    EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                         "POST_ORDER verify: label {:#x} holds 0x7, the log predicted 0x5",
                         guest.Address(kLabel))));
}

} // namespace
} // namespace liverpool_switches_test
} // namespace test
