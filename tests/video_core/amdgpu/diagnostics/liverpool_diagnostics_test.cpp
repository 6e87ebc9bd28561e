// The command processor's measuring switches as the parsers and the back
// feed them: the wait statistics (an instant WAIT_REG_MEM adds no time;
// waited ones are split by whether the back's fences registered the polled
// word as a label), the dispatch census of a compute ring, the cross-queue
// census of a compute wait and of a graphics wait (its releases counted
// once, on the back), the buffer sync after a stand-in occlusion dump, and
// the register scan's verification over the parser's register packets. The
// switches are turned on for the one test (they are plain process-wide
// values read as constants).
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/diagnostics/asc_span_stats.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"

namespace test {
namespace {

using Op = AmdGpu::PM4ItOpcode;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr u32 kEqualFunction = 3;

// Turns a startup switch on for the scope.
class DiagnosticsSwitchOn {
public:
    explicit DiagnosticsSwitchOn(bool& flag_) : flag{flag_}, was{flag_} {
        flag = true;
    }
    ~DiagnosticsSwitchOn() {
        flag = was;
    }

private:
    bool& flag;
    bool was;
};

struct WaitFigures {
    u64 instant, gpu_n, gpu_ns, cpu_n, cpu_ns;
    static WaitFigures Now() {
        const AmdGpu::CpWaitStats& stats = AmdGpu::GlobalCpWaitStats();
        return {stats.instant[0].load(), stats.gpu[0].count.load(), stats.gpu[0].ns.load(),
                stats.cpu[0].count.load(), stats.cpu[0].ns.load()};
    }
};

TEST_F(LiverpoolTest, AnInstantWaitAddsNoTimeAndWaitedOnesGoToTheirWriter) {
    DiagnosticsSwitchOn on{Core::Switches::cp_wait_stats};
    const WaitFigures before = WaitFigures::Now();
    Pm4Stream first;
    first.WriteData(guest.Address(0x40), {5}); // the back registers the label
    first.WaitMem(guest.Address(0x40), kEqualFunction, 5);
    Submit(first);
    ASSERT_TRUE(WaitIdle());
    const WaitFigures instant = WaitFigures::Now();
    EXPECT_EQ(instant.instant, before.instant + 1);
    EXPECT_EQ(instant.gpu_n, before.gpu_n);
    EXPECT_EQ(instant.gpu_ns, before.gpu_ns);
    EXPECT_EQ(instant.cpu_n, before.cpu_n);
    EXPECT_EQ(instant.cpu_ns, before.cpu_ns);

    // A wait on the label, then one on a word only the CPU writes; each is
    // released once the processor has backed off waiting for it.
    Pm4Stream second;
    second.WaitMem(guest.Address(0x40), kEqualFunction, 6);
    second.WaitMem(guest.Address(0x10), kEqualFunction, 1);
    Submit(second);
    for (const size_t word : {size_t{0x40}, size_t{0x10}}) {
        if (word == 0x10) {
            // The label's wait may back off once more before it sees its
            // value: the CPU word is written only once that wait is counted,
            // so the next back-off is the CPU word's own.
            ASSERT_TRUE(WaitUntil(
                [&] { return AmdGpu::GlobalCpWaitStats().gpu[0].count.load() > instant.gpu_n; }));
        }
        const u64 backoffs = liverpool->GetStats().idle_backoffs.load();
        ASSERT_TRUE(
            WaitUntil([&] { return liverpool->GetStats().idle_backoffs.load() > backoffs; }));
        guest.AtomicStore<u32>(word, word == 0x40 ? 6 : 1);
    }
    ASSERT_TRUE(WaitIdle());
    const WaitFigures waited = WaitFigures::Now();
    EXPECT_EQ(waited.instant, instant.instant);
    EXPECT_EQ(waited.gpu_n, instant.gpu_n + 1);
    EXPECT_GT(waited.gpu_ns, instant.gpu_ns);
    EXPECT_EQ(waited.cpu_n, instant.cpu_n + 1);
    EXPECT_GT(waited.cpu_ns, instant.cpu_ns);
}

TEST_F(LiverpoolTest, TheDispatchCensusCountsWhatAComputeRingDidBetweenDispatches) {
    DiagnosticsSwitchOn on{Core::Switches::dispatch_sync_stats};
    const AmdGpu::DispatchCensus before = AmdGpu::DispatchCensusSnapshot();
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    Pm4Stream acb;
    acb.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    acb.WriteData(guest.Address(0x300), {1});
    acb.ReleaseMem(guest.Address(0x308), 2, 2, 0);
    acb.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    acb.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    const AmdGpu::DispatchCensus after = AmdGpu::DispatchCensusSnapshot();
    const auto& was = before.Counters(true);
    const auto& now = after.Counters(true);
    EXPECT_EQ(now.dispatches, was.dispatches + 3);
    EXPECT_EQ(now.write_data, was.write_data + 1);
    EXPECT_EQ(now.release, was.release + 1);
    EXPECT_EQ(now.back_to_back, was.back_to_back + 1);
    EXPECT_EQ(after.Counters(false).dispatches, before.Counters(false).dispatches);
    EXPECT_EQ(guest.Load<u64>(0x308), 2u);
}

// With the split on, a compute queue's wait on a word no posted write is
// pending for is flagged, and its next release counts the flag; its
// dispatch is counted on the back; without the split nothing is counted.
TEST_F(LiverpoolTest, TheCrossQueueCensusFlagsAComputeWaitOnNothingPending) {
    DiagnosticsSwitchOn on{Core::Switches::xq_census};
    const AmdGpu::CrossQueueCensus& census = AmdGpu::GlobalCrossQueueCensus();
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    // The queue id MapComputeQueue gives is the census's queue number.
    const u32 bucket = AmdGpu::CrossQueueCensus::Bucket(vqid);
    const u64 waits = census.Waits(bucket, AmdGpu::CrossQueueCensus::kNothingPending);
    const u64 flagged = census.FlaggedReleases(bucket);
    const u64 releases = census.Releases(bucket);
    const u64 dispatches = census.BackDispatches(bucket);
    const u64 upload_bytes = census.BackUploadBytes(bucket);
    // The dispatch uploads 4 KiB; the census counts it with its dispatch.
    raster->uploaded = 0x10000;
    raster->on_dispatch = [this] { raster->uploaded += 4096; };
    guest.AtomicStore<u32>(0x200, 4);
    Pm4Stream acb;
    acb.WaitMem(guest.Address(0x200), kEqualFunction, 4);
    acb.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    acb.ReleaseMem(guest.Address(0x208), 9, 2, 0);
    acb.ReleaseMem(guest.Address(0x210), 10, 2, 0);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    const u64 counted = AmdGpu::CpSplit::Mode() > 0 ? 1 : 0;
    EXPECT_EQ(census.Waits(bucket, AmdGpu::CrossQueueCensus::kNothingPending), waits + counted);
    EXPECT_EQ(census.FlaggedReleases(bucket), flagged + counted);
    // The back counts each release once, in the queue's own bucket, whether
    // it ran as a synchronous call or from a posted record.
    EXPECT_EQ(census.Releases(bucket), releases + 2 * counted);
    // The dispatch record is counted on the back.
    EXPECT_EQ(census.BackDispatches(bucket), dispatches + counted);
    EXPECT_EQ(census.BackUploadBytes(bucket), upload_bytes + 4096 * counted);
    // No stage information carries a census mark: nothing is flagged.
    EXPECT_EQ(census.FlaggedDispatches(bucket), 0u);
    raster->on_dispatch = nullptr;
    if (counted != 0) {
        EXPECT_EQ(census.LastReleaseAddress(bucket), guest.Address(0x210));
    }
    EXPECT_EQ(guest.Load<u64>(0x208), 9u);
    EXPECT_EQ(guest.Load<u64>(0x210), 10u);
}

// The graphics queue's waits are counted in bucket 0; a graphics queue is
// never flagged, so its releases count nothing flagged.
TEST_F(LiverpoolTest, TheCrossQueueCensusCountsAGraphicsWaitInItsOwnBucket) {
    DiagnosticsSwitchOn on{Core::Switches::xq_census};
    const AmdGpu::CrossQueueCensus& census = AmdGpu::GlobalCrossQueueCensus();
    const u64 waits = census.Waits(0, AmdGpu::CrossQueueCensus::kNothingPending);
    const u64 flagged = census.FlaggedReleases(0);
    guest.AtomicStore<u32>(0x220, 7);
    Pm4Stream dcb;
    dcb.WaitMem(guest.Address(0x220), kEqualFunction, 7);
    dcb.WriteData(guest.Address(0x228), {3});
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    const u64 counted = AmdGpu::CpSplit::Mode() > 0 ? 1 : 0;
    EXPECT_EQ(census.Waits(0, AmdGpu::CrossQueueCensus::kNothingPending), waits + counted);
    EXPECT_EQ(census.FlaggedReleases(0), flagged);
    EXPECT_FALSE(census.Flagged(0));
    EXPECT_EQ(guest.Load<u32>(0x228), 3u);
}

// Each compute queue has its own open span: the bindings a queue's
// dispatches make (here one per dispatch, folded by the renderer stand-in on
// the executing thread as the buffer cache does) stay in that queue's span
// until one of its own releases closes it against the renderer's completed
// tick. A release submits the compute segment before its fence is written.
TEST_F(LiverpoolTest, EachComputeQueuesReleaseClosesItsOwnSpan) {
    DiagnosticsSwitchOn on{Common::ReadbackOffload::g_asc_span_stats};
    AmdGpu::AscSpanStats& stats = AmdGpu::BackAscSpanStats();
    std::atomic<u64> folded{0};
    raster->on_dispatch = [&folded] {
        if (Common::ReadbackOffload::FoldIntoAscSpan(u64{1} << 20, 5, 3)) {
            folded.fetch_add(1);
        }
    };
    std::atomic<u64> label_at_segment{~u64{0}};
    raster->on_asc_segment = [&] { label_at_segment.store(guest.Load<u64>(0x508)); };
    alignas(64) static u32 ring_a[64];
    alignas(64) static u32 ring_b[64];
    u32 read_a = 0;
    u32 read_b = 0;
    const u32 queue_a =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring_a), &read_a, 64, 0);
    const u32 queue_b =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring_b), &read_b, 64, 1);
    ASSERT_NE(queue_a, queue_b);
    stats.Span(queue_a).Take();
    stats.Span(queue_b).Take();
    const u64 spans = stats.Spans();
    const auto [downloads, segments] = raster->AscReleaseCalls();
    const u64 completed_reads = raster->CompletedReads();

    // Queue a dispatches twice and does not release yet; queue b dispatches
    // once and releases.
    Pm4Stream a;
    a.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    a.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    std::copy(a.Words().begin(), a.Words().end(), ring_a);
    liverpool->SubmitAsc(queue_a, {ring_a, a.Size()});
    ASSERT_TRUE(WaitIdle());
    Pm4Stream b;
    b.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    b.ReleaseMem(guest.Address(0x508), 11, 2, 0);
    std::copy(b.Words().begin(), b.Words().end(), ring_b);
    liverpool->SubmitAsc(queue_b, {ring_b, b.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(folded.load(), 3u);
    EXPECT_EQ(stats.Spans(), spans + 1);
    EXPECT_EQ(stats.Span(queue_b).bindings.load(), 0u);
    EXPECT_EQ(stats.Span(queue_a).bindings.load(), 2u);
    EXPECT_EQ(stats.Span(queue_a).bytes.load(), u64{2} << 20);
    EXPECT_EQ(raster->AscReleaseCalls(), std::make_pair(downloads + 1, segments + 1));
    EXPECT_EQ(label_at_segment.load(), 0u);
    EXPECT_EQ(guest.Load<u64>(0x508), 11u);

    // Queue a's release closes its two bindings.
    Pm4Stream a2;
    a2.ReleaseMem(guest.Address(0x510), 12, 2, 0);
    std::copy(a2.Words().begin(), a2.Words().end(), ring_a + a.Size());
    liverpool->SubmitAsc(queue_a, {ring_a + a.Size(), a2.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(stats.Spans(), spans + 2);
    EXPECT_EQ(stats.Span(queue_a).bindings.load(), 0u);
    // Each release read the completed tick from the renderer itself (on
    // every route, the split front's stand-in included).
    EXPECT_EQ(raster->CompletedReads(), completed_reads + 2);
    EXPECT_EQ(guest.Load<u64>(0x510), 12u);
    // A binding on a thread that executes no compute dispatch is the main
    // queue's: it folds into no span.
    EXPECT_FALSE(Common::ReadbackOffload::FoldIntoAscSpan(4096, 1, 1));
    liverpool.reset();
}

// Bindings fold into the span of the queue whose dispatch their thread
// executes while another thread closes spans: every binding lands in exactly
// one closed or still open span of its own queue, none in another queue's,
// and a thread outside any dispatch folds nothing.
TEST(AscSpanThreads, BindingThreadsFoldIntoTheirQueuesSpanWhileReleasesCloseIt) {
    using Common::ReadbackOffload::AscSpanScope;
    using Common::ReadbackOffload::FoldIntoAscSpan;
    AmdGpu::AscSpanStats stats;
    constexpr u64 kFirst = 20000;
    constexpr u64 kSecond = 10000;
    std::atomic<int> running{3};
    std::atomic<bool> go{false};
    std::atomic<u64> unscoped_folded{0};
    const auto start = [&go] {
        while (!go.load()) {
            std::this_thread::yield();
        }
    };
    std::thread first{[&] {
        start();
        const AscSpanScope scope{&stats.Span(1)};
        for (u64 i = 1; i <= kFirst; ++i) {
            FoldIntoAscSpan(1, i, i / 2);
        }
        running.fetch_sub(1);
    }};
    std::thread second{[&] {
        start();
        const AscSpanScope scope{&stats.Span(2)};
        for (u64 i = 1; i <= kSecond; ++i) {
            FoldIntoAscSpan(2, 7, 7);
        }
        running.fetch_sub(1);
    }};
    std::thread outside{[&] {
        start();
        for (u64 i = 0; i < kSecond; ++i) {
            unscoped_folded.fetch_add(FoldIntoAscSpan(4, 9, 9) ? 1 : 0);
        }
        running.fetch_sub(1);
    }};
    u64 first_bindings = 0;
    u64 first_bytes = 0;
    u64 newest_access = 0;
    u64 releases = 0;
    go.store(true);
    while (running.load() != 0) {
        const auto taken = stats.Span(1).Take();
        first_bindings += taken.bindings;
        first_bytes += taken.bytes;
        newest_access = std::max(newest_access, taken.newest_access);
        stats.NoteRelease(stats.Span(2), 10, 5);
        ++releases;
    }
    first.join();
    second.join();
    outside.join();
    const auto rest = stats.Span(1).Take();
    EXPECT_EQ(first_bindings + rest.bindings, kFirst);
    EXPECT_EQ(first_bytes + rest.bytes, kFirst);
    EXPECT_EQ(std::max(newest_access, rest.newest_access), kFirst);
    EXPECT_EQ(stats.Spans(), releases % AmdGpu::AscSpanStats::kReportSpans);
    EXPECT_EQ(unscoped_folded.load(), 0u);
    for (u32 queue = 3; queue < AmdGpu::AscSpanStats::kQueues; ++queue) {
        EXPECT_EQ(stats.Span(queue).bindings.load(), 0u) << queue;
    }
    // Tags past the last span share it, as the posted releases' tags do.
    EXPECT_EQ(&stats.Span(200), &stats.Span(AmdGpu::AscSpanStats::kQueues - 1));
    EXPECT_EQ(Common::ReadbackOffload::t_asc_span, nullptr);
}

// With latency recording on, every graphics label the back writes
// (WRITE_DATA, EVENT_WRITE_EOP, EVENT_WRITE_EOS) takes the draw scheduler's
// tick as the newest graphics label tick; a compute release does not.
TEST_F(LiverpoolTest, GraphicsLabelsTakeTheSchedulersTickForTheReadbackLatency) {
    DiagnosticsSwitchOn on{Common::ReadbackOffload::g_latency_enabled};
    auto& label_tick = Common::ReadbackOffload::g_last_gfx_label_tick;
    const auto written_by = [&](const Pm4Stream& dcb) {
        label_tick.store(0);
        const u64 before = raster->CurrentTick();
        Submit(dcb);
        EXPECT_TRUE(WaitIdle());
        const u64 tick = label_tick.load();
        return tick >= before && tick <= raster->CurrentTick();
    };
    Pm4Stream write;
    write.WriteData(guest.Address(0x600), {1, 2});
    EXPECT_TRUE(written_by(write));
    Pm4Stream eop;
    eop.EndOfPipe(guest.Address(0x608), 3, 2, 0);
    EXPECT_TRUE(written_by(eop));
    Pm4Stream eos;
    eos.EndOfShader(guest.Address(0x610), 4);
    EXPECT_TRUE(written_by(eos));
    EXPECT_EQ(guest.Load<u32>(0x610), 4u);

    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 0);
    Pm4Stream acb;
    acb.ReleaseMem(guest.Address(0x618), 5, 2, 0);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    label_tick.store(0);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0x618), 5u);
    EXPECT_EQ(label_tick.load(), 0u);
}

TEST_F(LiverpoolTest, AStandInOcclusionDumpBringsTheRenderersBuffersUpToDate) {
    Pm4Stream dcb;
    for (const size_t at : {size_t{0x400}, size_t{0x408}}) {
        dcb.Packet(Op::EventWrite,
                   {AmdGpu::Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(guest.Address(at)),
                    Pm4Stream::Hi(guest.Address(at))});
    }
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(raster->CoherentSyncs(),
                ElementsAre(Pair(guest.Address(0x400), 128u), Pair(guest.Address(0x408), 128u)));
}

// The register scan's counters (read once the processor is idle).
AmdGpu::RegScan::Counters RegScanCounts(AmdGpu::Liverpool& liverpool) {
    return liverpool.RegScanState().Counts();
}

// Every register effect of the parser the walk knows: the register packets
// of each block (the compute record's SH range included), CLEAR_STATE, the
// draw and index packets, the stream-out flush, indirect buffers two deep,
// with memory writes and fences between. The walk ends where the parser
// does: no DCB differs.
TEST_F(LiverpoolTest, TheRegisterScanFindsTheParsersRegistersAtEachDcbEnd) {
    DiagnosticsSwitchOn on{Core::Switches::reg_scan};
    const AmdGpu::RegScan::Counters before = RegScanCounts(*liverpool);
    Pm4Stream inner;
    inner.Packet(Op::SetShReg, {0x04C, 0x11, 0x22});
    inner.Packet(Op::NumInstances, {4});
    inner.DrawIndex2(6, guest.Address(0x800));
    const std::span<const u32> inner_at = Place(guest, 0x1000, inner);
    Pm4Stream outer;
    outer.SetContext(0x0A0, {1, 2, 3});
    outer.IndirectBuffer(Op::IndirectBuffer, reinterpret_cast<uintptr_t>(inner_at.data()),
                         static_cast<u32>(inner_at.size()));
    outer.Packet(Op::SetUconfigReg, {0x242, 4});
    const std::span<const u32> outer_at = Place(guest, 0x2000, outer);

    Pm4Stream first;
    first.SetContext(0x001, {7, 8});
    first.Packet(Op::SetShReg, {0x240, 0x99}); // the compute record
    first.Packet(Op::SetConfigReg, {0x010, 0x1234});
    first.Packet(Op::IndexType, {1});
    first.Packet(Op::IndexBase, {0x1000, 0x12});
    first.Packet(Op::IndexBufferSize, {24});
    first.DrawIndex2(3, guest.Address(0x800), 0x11);
    first.WriteData(guest.Address(0x40), {5});
    first.Packet(Op::EventWrite, {31}); // the stream-out flush
    first.Packet(Op::DrawIndexOffset2, {48, 0, 6, 0x11});
    first.Packet(Op::DrawIndexAuto, {3, 2});
    first.IndirectBuffer(Op::IndirectBuffer, reinterpret_cast<uintptr_t>(outer_at.data()),
                         static_cast<u32>(outer_at.size()));
    first.EndOfPipe(guest.Address(0x48), 1);
    Submit(first);
    Pm4Stream second;
    second.Packet(Op::ClearState, {0});
    second.SetContext(0x002, {9});
    second.DrawIndex2(3, guest.Address(0x800));
    Submit(second);
    ASSERT_TRUE(WaitIdle());
    const AmdGpu::RegScan::Counters after = RegScanCounts(*liverpool);
    EXPECT_EQ(after.dcbs, before.dcbs + 2);
    EXPECT_EQ(after.verified, before.verified + 2);
    EXPECT_EQ(after.bad, before.bad);
    EXPECT_EQ(after.indirect_buffers, before.indirect_buffers + 2);
    EXPECT_EQ(after.draws, before.draws + 5);
    EXPECT_EQ(guest.Load<u32>(0x40), 5u);
}

// A register write the walk does not know (a NOP carrying context
// registers) leaves the DCB's end different from the walk: one bad DCB, its
// word printed.
TEST_F(LiverpoolTest, TheRegisterScanReportsARegisterWriteItsWalkDoesNotKnow) {
    DiagnosticsSwitchOn on{Core::Switches::reg_scan};
    const AmdGpu::RegScan::Counters before = RegScanCounts(*liverpool);
    Pm4Stream dcb;
    dcb.SetContext(0x005, {0x11});
    dcb.Packet(Op::Nop, {AmdGpu::PM4CmdNop::kContextRegsTag | 0x005, 0x77});
    dcb.DrawIndex2(3, guest.Address(0x800));
    const std::string log = Captured([&] {
        Submit(dcb);
        ASSERT_TRUE(WaitIdle());
    });
    const AmdGpu::RegScan::Counters after = RegScanCounts(*liverpool);
    EXPECT_EQ(after.verified, before.verified + 1);
    EXPECT_EQ(after.bad, before.bad + 1);
    EXPECT_EQ(after.bad_words, before.bad_words + 1);
    EXPECT_NE(log.find("RegScan verify: word 0xa005 scan 0x11 front 0x77"), std::string::npos)
        << log;
}

// An indirect buffer that calls itself 300 times (a hostile game's): the
// walk stops at its budget, leaves the DCB unverified, and the parser goes
// on with the buffer until the processor stops.
TEST_F(LiverpoolTest, TheRegisterScanCutsTheWalkOfAnIndirectBufferCallingItself) {
    DiagnosticsSwitchOn on{Core::Switches::reg_scan};
    const AmdGpu::RegScan::Counters before = RegScanCounts(*liverpool);
    constexpr u32 kCalls = 300;
    Pm4Stream chain;
    for (u32 i = 0; i < kCalls; ++i) {
        chain.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x4000), 4 * kCalls);
    }
    const std::span<const u32> placed = Place(guest, 0x4000, chain);
    Pm4Stream dcb;
    dcb.IndirectBuffer(Op::IndirectBuffer, reinterpret_cast<uintptr_t>(placed.data()),
                       static_cast<u32>(placed.size()));
    Submit(dcb);
    // The scanning thread never leaves the chain: read what its walk left.
    const AmdGpu::RegScan& scan = liverpool->RegScanState();
    ASSERT_TRUE(WaitUntil([&] { return scan.WalkSnapshot().cut_walks == before.cut_walks + 1; }));
    const AmdGpu::RegScan::Counters after = scan.WalkSnapshot();
    EXPECT_EQ(after.packets, before.packets + AmdGpu::RegScan::kWalkBudget);
    EXPECT_EQ(after.verified, before.verified);
    // The processor is still inside the chain: stop it while the command
    // buffer and the switch are still there.
    liverpool.reset();
}

} // namespace
} // namespace test
