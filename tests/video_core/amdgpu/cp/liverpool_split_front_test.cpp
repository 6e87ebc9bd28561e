// The split front's operations against the back of a command processor
// whose front has nothing to parse (the test thread writes as the front
// would): journalled registers and extents, posted DMA and fences with the
// fence-forward table, the guarded spans, the front-fault classes, the
// cross-queue census's classes of memory waits and the epoch records of
// native coherence. A gate record holds the
// back, so that what the front posted stays outstanding while a case looks
// at it. Cases that need run-ahead, the task guard or posted fences skip
// under the registrations without them (see CMakeLists.txt).
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/switches.h"
#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/split_fence_census.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"
#include "tests/support/event_bound.h"

namespace test {
namespace liverpool_split_front_test {
namespace {

using AmdGpu::Liverpool;
using AmdGpu::PM4Header;
using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::DrainReason;
using AmdGpu::CpSplit::PostKind;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
using Op = AmdGpu::PM4ItOpcode;
using ::testing::HasSubstr;

class SplitFrontTest : public LiverpoolTest {
protected:
    void SetUp() override {
        if (AmdGpu::CpSplit::Mode() == 0) {
            GTEST_SKIP() << "the split channel is off (ORVANE_CP_SPLIT)";
        }
        LiverpoolTest::SetUp();
        channel = liverpool->SplitChannel();
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
    }
    void TearDown() override {
        if (liverpool != nullptr) {
            OpenGate();
            LiverpoolTest::TearDown();
        }
    }

    // Holds the back at a record until OpenGate.
    void CloseGate() {
        gate.store(0);
        auto* payload = static_cast<u64*>(channel->Reserve(RecordType::Callable, 16));
        payload[0] = reinterpret_cast<uintptr_t>(+[](void* argument) {
            auto& word = *static_cast<std::atomic<u32>*>(argument);
            while (word.load() == 0) {
                word.wait(0);
            }
        });
        payload[1] = reinterpret_cast<uintptr_t>(&gate);
        channel->Commit();
        channel->Publish();
    }
    void OpenGate() {
        gate.store(1);
        gate.notify_all();
    }
    // Opens the gate once the front waits for the back (its drain), however
    // late the front gets there; a front that never waits is let go after
    // the bound of a hang.
    void OpenGateOnceTheFrontWaits() {
        const auto until = std::chrono::steady_clock::now() + testing_support::kEventBound;
        while (channel->front_waiting.load() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        OpenGate();
    }
    void Flush() {
        channel->Publish();
        channel->WaitDone(channel->CommittedSeq());
    }
    u64 Drains(DrainReason reason) const {
        return channel->GetStats().drains[static_cast<u32>(reason)];
    }
    u64 Posts(PostKind kind) const {
        return channel->GetStats().posts[static_cast<u32>(kind)];
    }
    const Liverpool::SplitConfig& Config() const {
        return liverpool->Split();
    }
    // The span of `words` placed in the arena at `at`.
    Liverpool::SplitSpan SpanAt(size_t at, size_t dwords) {
        return {guest.Address(at), dwords};
    }
    const PM4Header* HeaderAt(size_t at) {
        return reinterpret_cast<const PM4Header*>(guest.bytes.data() + at);
    }

    Channel* channel = nullptr;
    std::atomic<u32> gate{1};
};

// Journalling ----------------------------------------------------------------------

// What the record tap saw: extent records' target slots.
std::vector<u64> g_taps;
void TapExtents(std::vector<u64>& list, const RecordHeader& header) {
    if (header.Type() == RecordType::Extent) {
        u32 target = 0;
        std::memcpy(&target, header.Payload(), 4);
        list.push_back(target);
    }
}

TEST_F(SplitFrontTest, ExtentsAreJournalledForTargetBaseAndCmaskRegistersOnly) {
    struct Case {
        u32 reg;
        int slot; // -1: nothing journalled
    };
    const Case cases[] = {
        {0xA318, 0},  {0xA31F, 0}, {0xA345, 3},  {0xA318 + 15 * 7 + 7, 7},
        {0xA346, -1}, {0xA010, 8}, {0xA011, -1}, {0xA318 + 15 * 8, -1},
        {0xA317, -1},
    };
    std::vector<u64> taps;
    channel->SetRecordTap(&taps, &TapExtents);
    for (const Case& c : cases) {
        taps.clear();
        liverpool->JournalExtent(c.reg);
        if (c.slot < 0) {
            EXPECT_TRUE(taps.empty()) << std::hex << c.reg;
        } else {
            EXPECT_EQ(taps, std::vector<u64>{static_cast<u64>(c.slot)}) << std::hex << c.reg;
        }
    }
    channel->SetRecordTap(nullptr, nullptr);
    Flush();
}

TEST_F(SplitFrontTest, RegisterRunsEndingAtTheLastRegisterAreJournalledOneMoreStops) {
    constexpr u32 kLast = AmdGpu::kNumRegs - 1;
    liverpool->regs[kLast - 1] = 0x11;
    liverpool->regs[kLast] = 0x22;
    liverpool->JournalRegs(kLast - 1, 2);
    Flush();
    EXPECT_EQ(liverpool->BackMirror()->regs.reg_array[kLast - 1], 0x11u);
    EXPECT_EQ(liverpool->BackMirror()->regs.reg_array[kLast], 0x22u);
    EXPECT_FATAL(liverpool->JournalRegs(kLast - 1, 3), "Assertion Failed");
}

// Posted DMA ----------------------------------------------------------------------

TEST_F(SplitFrontTest, GraphicsDmaIntoItsOwnBufferDrainsElsewhereRunsAhead) {
    if (!Config().post_dma) {
        GTEST_SKIP() << "DMA posting is off";
    }
    // DMA_DATA fill (source select 2) of 8 bytes: to memory (destination
    // select 0), then to GDS (1), which is no guest-memory write.
    const auto dma = [&](u64 destination, u32 destination_select) {
        Pm4Stream stream;
        stream.Packet(Op::DmaData, {destination_select << 20 | 2u << 29, 0xABCD, 0,
                                    Pm4Stream::Lo(destination), Pm4Stream::Hi(destination), 8});
        return stream;
    };
    // Into the buffer being parsed: drained, and executed.
    Place(guest, 0x1000, dma(guest.Address(0x1010), 0));
    liverpool->RunGfxDma(HeaderAt(0x1000), false, SpanAt(0x1000, 7));
    EXPECT_EQ(Drains(DrainReason::PktDmaGuard), 1u);
    EXPECT_THAT(raster->Calls().back(), HasSubstr("FillBuffer("));

    // To GDS: runs ahead, and nothing enters the posted-write log.
    CloseGate();
    const u64 posted = Posts(PostKind::GfxPacket);
    Place(guest, 0x1100, dma(0x40, 1));
    liverpool->RunGfxDma(HeaderAt(0x1100), false, SpanAt(0x1100, 7));
    EXPECT_EQ(Posts(PostKind::GfxPacket), posted + 1);
    EXPECT_EQ(channel->OutstandingWriteSeq(0, ~0ull), 0u);
    // Elsewhere in memory: runs ahead, logged with its value when the task
    // guard keeps the log.
    Place(guest, 0x1200, dma(guest.Address(0x3000), 0));
    liverpool->RunGfxDma(HeaderAt(0x1200), false, SpanAt(0x1200, 7));
    EXPECT_EQ(Posts(PostKind::GfxPacket), posted + 2);
    EXPECT_EQ(channel->OutstandingWriteSeq(guest.Address(0x3000), guest.Address(0x3008)) != 0,
              Config().task_guard != 0);
    EXPECT_EQ(Drains(DrainReason::PktDmaGuard), 1u);
    OpenGate();
    Flush();
}

// Fences --------------------------------------------------------------------------

// A compute RELEASE_MEM at `fence_at` writing `label` (data select 2, no
// interrupt), followed by a WAIT_REG_MEM on the label.
struct FenceCase {
    const char* name;
    s64 label_offset; // from the fence packet
    u32 function;     // of the wait
    u32 reference;
    u32 span_dwords; // of the buffer from the fence on (14 holds both)
    bool forwarded;
    u32 mask = ~0u;      // of the wait
    u32 wait_offset = 0; // of the polled word from the label
};

TEST_F(SplitFrontTest, FencesFollowedByAPassingWaitAreForwarded) {
    if (!Config().post_fence || !Core::Switches::fence_forward) {
        GTEST_SKIP() << "fence posting or forwarding is off";
    }
    constexpr size_t kFenceAt = 0x2000;
    constexpr u64 kValue = 0x1234;
    const FenceCase cases[] = {
        {"label just before the fence", -8, 3, kValue, 14, true},
        {"label 256 bytes before", -256, 3, kValue, 14, true},
        {"label one dword farther", -260, 3, kValue, 14, false},
        {"failing compare", -8, 3, kValue + 1, 14, false},
        {"greater-or-equal passes", -64, 5, kValue - 1, 14, true},
        {"wait cut by the buffer's end", -8, 3, kValue, 13, false},
        {"no wait in the buffer", -8, 3, kValue, 7, false},
        {"label after the fence", 0x100, 3, kValue, 14, false},
        {"the masked value passes", -8, 3, kValue & 0xFF, 14, true, 0xFF},
        {"the masked value fails", -8, 3, kValue, 14, false, 0xFF},
        {"the wait polls another word", -16, 3, 0, 14, false, ~0u, 8},
    };
    Liverpool::t_fence_forward_allowed = true;
    for (const FenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t label_at = kFenceAt + c.label_offset;
        guest.AtomicStore<u64>(label_at, 0);
        Pm4Stream stream;
        stream.ReleaseMem(guest.Address(label_at), kValue, 2, 0);
        stream.WaitMem(guest.Address(label_at + c.wait_offset), c.function, c.reference, c.mask);
        Place(guest, kFenceAt, stream);
        const u64 fences = Posts(PostKind::Fence);
        const u64 drains = Drains(DrainReason::CallAscRelease);
        liverpool->RunFence(HeaderAt(kFenceAt), SpanAt(kFenceAt, c.span_dwords),
                            guest.Address(label_at), AmdGpu::CpSplit::kPacketFromCompute,
                            DrainReason::CallAscRelease);
        const auto& slot = liverpool->FenceForwardSlot(1);
        EXPECT_EQ(slot.wait, c.forwarded ? guest.Address(kFenceAt + 7 * 4) : 0u);
        // Outside the buffer, forwarded or not, the fence runs ahead.
        EXPECT_EQ(Posts(PostKind::Fence), fences + 1);
        EXPECT_EQ(Drains(DrainReason::CallAscRelease), drains);
        if (c.forwarded) {
            EXPECT_EQ(slot.value, kValue);
            const auto* wait = reinterpret_cast<const AmdGpu::PM4CmdWaitRegMem*>(
                guest.bytes.data() + kFenceAt + 7 * 4);
            EXPECT_TRUE(liverpool->ForwardedWait(1, slot.wait, *wait));
            EXPECT_EQ(liverpool->FenceForwardSlot(1).wait, 0u);
        }
        Flush();
        EXPECT_EQ(guest.AtomicLoad<u64>(label_at), kValue);
    }
    Liverpool::t_fence_forward_allowed = false;
}

TEST_F(SplitFrontTest, FenceWithItsLabelInsideTheBufferDrains) {
    constexpr size_t kFenceAt = 0x2400;
    Pm4Stream stream;
    stream.ReleaseMem(guest.Address(kFenceAt + 0x40), 0x55, 2, 0);
    Place(guest, kFenceAt, stream);
    const u64 fences = Posts(PostKind::Fence);
    liverpool->RunFence(HeaderAt(kFenceAt), SpanAt(kFenceAt, 0x20), guest.Address(kFenceAt + 0x40),
                        AmdGpu::CpSplit::kPacketFromCompute, DrainReason::CallAscRelease);
    EXPECT_EQ(Drains(DrainReason::CallAscRelease), 1u);
    EXPECT_EQ(Posts(PostKind::Fence), fences);
    EXPECT_EQ(channel->DoneSeq(), channel->CommittedSeq());
    EXPECT_EQ(guest.AtomicLoad<u64>(kFenceAt + 0x40), 0x55u);
}

TEST_F(SplitFrontTest, FenceCensusesWalkOnlyPacketsWhollyInTheirBuffer) {
    if (!Core::Switches::fence_census) {
        GTEST_SKIP() << "the fence census is off";
    }
    constexpr size_t kFenceAt = 0x2C00;
    AmdGpu::SplitFenceCensus& census = AmdGpu::FenceCensus();
    // The release writes into the NOP's body after it; the wait on the
    // label follows the NOP.
    const u64 label = guest.Address(kFenceAt + 0x24);
    Pm4Stream stream;
    stream.ReleaseMem(label, 0x31, 1, 0);
    stream.Packet(Op::Nop, {0, 0, 0, 0, 0, 0, 0, 0});
    stream.WaitMem(label, 3, 0x31);
    ASSERT_EQ(stream.Size(), 23u);
    struct Case {
        u32 span_dwords;
        bool wait_seen;
    };
    for (const Case c : {Case{23, true}, Case{20, false}}) {
        Place(guest, kFenceAt, stream);
        const u64 passes = census.wait_pass.load();
        const u64 no_wait = census.no_wait_in_span.load();
        const u64 one_to_three = census.packets_between[1].load();
        const u64 syncs = census.syncs.load();
        const u64 not_found = census.not_found.load();
        liverpool->RunFence(HeaderAt(kFenceAt), SpanAt(kFenceAt, c.span_dwords), label,
                            AmdGpu::CpSplit::kPacketFromCompute, DrainReason::CallAscRelease);
        EXPECT_EQ(census.wait_pass.load() - passes, c.wait_seen ? 1u : 0u) << c.span_dwords;
        EXPECT_EQ(census.no_wait_in_span.load() - no_wait, c.wait_seen ? 0u : 1u);
        EXPECT_EQ(census.packets_between[1].load() - one_to_three, c.wait_seen ? 1u : 0u);
        EXPECT_EQ(census.syncs.load() - syncs, 1u);
        EXPECT_EQ(census.not_found.load() - not_found, 0u);
        EXPECT_EQ(guest.Load<u32>(kFenceAt + 0x24), 0x31u);
    }
    // Compute, in this buffer, in a packet's body, a type-3 NOP.
    EXPECT_EQ(census.keys[1u << 24 | 1u << 23 | 1u << 22 | 3u << 8 | 0x10], 2u);
}

TEST_F(SplitFrontTest, TimestampReleaseRunsAheadWithAnUnknownValue) {
    constexpr size_t kFenceAt = 0x2800;
    constexpr size_t kLabel = 0x2F00;
    CloseGate();
    Pm4Stream stream;
    stream.ReleaseMem(guest.Address(kLabel), 0, 3, 0);
    Place(guest, kFenceAt, stream);
    liverpool->RunFence(HeaderAt(kFenceAt), SpanAt(kFenceAt, 8), guest.Address(kLabel),
                        AmdGpu::CpSplit::kPacketFromCompute, DrainReason::CallAscRelease);
    EXPECT_EQ(Drains(DrainReason::CallAscRelease), 0u);
    u64 seq = 0;
    u32 value = 0;
    bool is_fence = false;
    u32 why = 0;
    EXPECT_FALSE(channel->NewestWriteValue(guest.Address(kLabel), seq, value, is_fence, &why));
    // Kind 1 (fence), value not known.
    EXPECT_EQ(why, 16u);
    EXPECT_NE(channel->OutstandingWriteSeq(guest.Address(kLabel), guest.Address(kLabel) + 8), 0u);
    OpenGate();
    Flush();
    EXPECT_NE(guest.AtomicLoad<u64>(kLabel), 0u);
}

// The compute parser's posts ----------------------------------------------------------

TEST_F(SplitFrontTest, ComputeRingPostsItsWritesAndForwardsAnIndirectBuffersFence) {
    if (!Config().post_fence || !Core::Switches::fence_forward ||
        (Config().post_asc_mask & 0xC) != 0xC) {
        GTEST_SKIP() << "compute posting, fence posting or forwarding is off";
    }
    constexpr size_t kRing = 0x1000, kLabelBeforeIb = 0x3000, kIb = 0x3008;
    Pm4Stream ib;
    ib.ReleaseMem(guest.Address(kLabelBeforeIb), 0x2222, 2, 0);
    ib.WaitMem(guest.Address(kLabelBeforeIb), 3, 0x2222);
    ib.WriteData(guest.Address(0x610), {0xD1});
    Place(guest, kIb, ib);
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x600), {0xA1});
    acb.ReleaseMem(guest.Address(0x620), 0x1111, 2, 0);
    acb.IndirectBuffer(Op::IndirectBuffer, guest.Address(kIb), static_cast<u32>(ib.Size()));
    // Into its own ring, after itself: drained for.
    acb.WriteData(guest.Address(kRing + (acb.Size() + 5) * 4), {0});
    acb.Packet(Op::Nop, {0});
    const auto ring = Place(guest, kRing, acb);
    u32 read_ptr = 0;
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(kRing), &read_ptr, 64, 0);
    liverpool->SubmitAsc(vqid, ring);
    ASSERT_TRUE(WaitIdle());

    EXPECT_EQ(liverpool->fence_forward_stats.skipped_waits.load(), 1u);
    EXPECT_EQ(Posts(PostKind::Fence), 2u);
    // The first WRITE_DATA and the indirect buffer's.
    EXPECT_EQ(Posts(PostKind::AscPacket), 2u);
    EXPECT_EQ(Drains(DrainReason::AscWdataGuard), 1u);
    EXPECT_EQ(Drains(DrainReason::WaitRegMem), 0u);
    EXPECT_EQ(guest.Load<u32>(0x600), 0xA1u);
    EXPECT_EQ(guest.Load<u32>(0x610), 0xD1u);
    EXPECT_EQ(guest.Load<u64>(0x620), 0x1111u);
    EXPECT_EQ(guest.Load<u64>(kLabelBeforeIb), 0x2222u);
}

TEST_F(SplitFrontTest, ReadPointerMismatchWarningsStopAfter16) {
    if (!Config().run_ahead || !Core::Switches::cp_split_rptr_backing) {
        GTEST_SKIP() << "run-ahead or the read-pointer backing is off";
    }
    constexpr size_t kRing = 0x1000, kReadPointer = 0x800;
    constexpr u32 kRounds = 21;
    auto* read_ptr = reinterpret_cast<u32*>(guest.bytes.data() + kReadPointer);
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(kRing), read_ptr, 64, 0);
    const u64 before = AmdGpu::g_rptr_stats.mismatches.load();
    const u64 writes_before = AmdGpu::g_rptr_stats.backing_writes.load();
    const std::string log = Captured([&] {
        for (u32 round = 0; round < kRounds; ++round) {
            Pm4Stream nop;
            nop.Packet(Op::Nop, {0});
            const u32 at = guest.AtomicLoad<u32>(kReadPointer);
            liverpool->SubmitAsc(vqid, Place(guest, kRing + at * 4, nop));
            ASSERT_TRUE(WaitIdle());
            EXPECT_EQ(guest.AtomicLoad<u32>(kReadPointer), at + 2);
            // The guest moves it elsewhere: the next write notices.
            guest.AtomicStore<u32>(kReadPointer, 4 * round % 60);
        }
    });
    const u64 noticed = kRounds - 1;
    EXPECT_EQ(AmdGpu::g_rptr_stats.mismatches.load() - before, noticed);
    EXPECT_EQ(AmdGpu::g_rptr_stats.backing_writes.load() - writes_before, kRounds);
    size_t lines = 0;
    for (size_t at = log.find("RPTR_BACKING: read pointer"); at != std::string::npos;
         at = log.find("RPTR_BACKING: read pointer", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, before >= AmdGpu::kRptrWarnings
                         ? 0u
                         : std::min<u64>(noticed, AmdGpu::kRptrWarnings - before));
    EXPECT_THAT(log, HasSubstr(fmt::format("RPTR_BACKING: read pointer {:#x} holds 0x4, the front "
                                           "wrote 0x2",
                                           guest.Address(kReadPointer))));
}

// Posted-packet back actions ----------------------------------------------------------

TEST_F(SplitFrontTest, PostedRecordsActAsTheDirectPackets) {
    const auto post = [&](const Pm4Stream& stream, u16 flags = 0) {
        void* payload =
            channel->Reserve(RecordType::Packet, static_cast<u32>(stream.Size() * 4), flags);
        std::memcpy(payload, stream.Words().data(), stream.Size() * 4);
        channel->Commit();
    };
    Pm4Stream eop;
    eop.EndOfPipe(guest.Address(0x100), 0x55, 2, 2);
    post(eop);
    Pm4Stream begin;
    begin.Packet(Op::EventWrite,
                 {Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(guest.Address(0x400)),
                  Pm4Stream::Hi(guest.Address(0x400))});
    post(begin);
    Pm4Stream end;
    end.Packet(Op::EventWrite, {Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(guest.Address(0x408)),
                                Pm4Stream::Hi(guest.Address(0x408))});
    post(end);
    Pm4Stream exempt;
    exempt.Packet(Op::DmaData, {2u << 29, 0xF1, 0, Liverpool::kMtbExemptDmaWord, 0, 16});
    post(exempt);
    Pm4Stream release;
    release.ReleaseMem(guest.Address(0x200), 0x66, 1, 2);
    post(release, AmdGpu::CpSplit::kPacketFromCompute | 5u << 8);
    // A release to an address outside guest memory: logged, skipped, and
    // its interrupt still raised.
    Pm4Stream bad;
    bad.ReleaseMem(0x10, 0x77, 2, 2);
    post(bad, AmdGpu::CpSplit::kPacketFromCompute | 5u << 8);
    const std::string log = Captured([&] { Flush(); });
    EXPECT_EQ(guest.Load<u64>(0x100), 0x55u);
    EXPECT_EQ(guest.Load<u32>(0x200), 0x66u);
    for (u32 slot = 0; slot < Liverpool::kOcclusionSlots; ++slot) {
        EXPECT_EQ(guest.Load<u64>(0x408 + slot * 16) - guest.Load<u64>(0x400 + slot * 16),
                  Liverpool::kOcclusionFakeStep)
            << slot;
    }
    ASSERT_TRUE(interrupts.WaitFor(5));
    EXPECT_THAT(interrupts.Work(), ::testing::ElementsAre(64u, 5u, 5u));
    for (const std::string& call : raster->Calls()) {
        EXPECT_EQ(call.find("FillBuffer"), std::string::npos) << call;
    }
    EXPECT_THAT(log, HasSubstr("RELEASE_MEM fence at 0x10 is not in guest memory; not written"));
}

// A posted wait barrier runs the renderer's on the back and is counted under
// its index; with the back-cycle accounts on, its call and cycles go to
// the back-cycle sums.
TEST_F(SplitFrontTest, WaitBarriersRunOnTheBackAndJoinTheBackCycleSums) {
    const bool was = VideoCore::g_lb_on;
    const u64 posted = liverpool->fence_forward_stats.wait_barriers[1].load();
    const u64 waits = raster->WaitBarriers();
    // The back reads the switch once as its loop begins: a first barrier
    // with the switch as it is shows the loop running before the test
    // turns it.
    liverpool->PostWaitBarrier(1);
    Flush();
    EXPECT_EQ(raster->WaitBarriers(), waits + 1);
    const u64 calls = VideoCore::g_g1.wait_barrier_calls.load();
    VideoCore::g_lb_on = false;
    liverpool->PostWaitBarrier(1);
    Flush();
    EXPECT_EQ(raster->WaitBarriers(), waits + 2);
    EXPECT_EQ(VideoCore::g_g1.wait_barrier_calls.load(), calls);
    VideoCore::g_lb_on = true;
    liverpool->PostWaitBarrier(1);
    Flush();
    VideoCore::g_lb_on = was;
    EXPECT_EQ(raster->WaitBarriers(), waits + 3);
    EXPECT_EQ(VideoCore::g_g1.wait_barrier_calls.load(), calls + 1);
    EXPECT_EQ(liverpool->fence_forward_stats.wait_barriers[1].load(), posted + 3);
}

// Guarded spans ---------------------------------------------------------------------

TEST_F(SplitFrontTest, SpanScopesAreInertWithoutTheTaskGuard) {
    if (Config().task_guard != 0) {
        GTEST_SKIP() << "the task guard is on";
    }
    const Liverpool::SplitSpan span = SpanAt(0x1000, 16);
    {
        const Liverpool::SplitSpanScope scope{*liverpool, &span, DrainReason::TaskGuard};
        EXPECT_EQ(liverpool->GuardedSpanCount(), 0u);
        EXPECT_FALSE(liverpool->SplitSpansOverlap(span.start, span.End()));
    }
    EXPECT_EQ(channel->GetStats().guard_checks[static_cast<u32>(DrainReason::TaskGuard)], 0u);
}

TEST_F(SplitFrontTest, ScopesLeaveHolesAndTheCountShrinksPastNullTopSlots) {
    if (Config().task_guard == 0) {
        GTEST_SKIP() << "the task guard is off";
    }
    std::vector<Liverpool::SplitSpan> spans;
    for (size_t i = 0; i < 3; ++i) {
        spans.push_back(SpanAt(0x1000 + i * 0x100, 16));
    }
    std::vector<std::unique_ptr<Liverpool::SplitSpanScope>> scopes;
    for (const auto& span : spans) {
        scopes.push_back(
            std::make_unique<Liverpool::SplitSpanScope>(*liverpool, &span, DrainReason::TaskGuard));
    }
    EXPECT_EQ(liverpool->GuardedSpanCount(), 3u);
    EXPECT_TRUE(liverpool->SplitSpansOverlap(spans[1].start + 60, spans[1].start + 61));
    scopes[0].reset();
    EXPECT_EQ(liverpool->GuardedSpanCount(), 3u);
    scopes[2].reset();
    EXPECT_EQ(liverpool->GuardedSpanCount(), 2u);
    EXPECT_FALSE(liverpool->SplitSpansOverlap(spans[2].start, spans[2].End()));
    EXPECT_TRUE(liverpool->SplitSpansOverlap(spans[1].start, spans[1].start + 1));
    // A new scope takes the hole.
    const Liverpool::SplitSpanScope again{*liverpool, &spans[2], DrainReason::TaskGuard};
    EXPECT_EQ(liverpool->GuardedSpanCount(), 2u);
    scopes[1].reset();
    EXPECT_EQ(liverpool->GuardedSpanCount(), 1u);
}

TEST_F(SplitFrontTest, The65thSpanOverflowsAndEveryCheckDrainsUntilItEnds) {
    if (Config().task_guard == 0) {
        GTEST_SKIP() << "the task guard is off";
    }
    const Liverpool::SplitSpan span = SpanAt(0x1000, 16);
    std::vector<std::unique_ptr<Liverpool::SplitSpanScope>> scopes;
    for (u32 i = 0; i <= Liverpool::kGuardedSpans; ++i) {
        scopes.push_back(
            std::make_unique<Liverpool::SplitSpanScope>(*liverpool, &span, DrainReason::TaskGuard));
    }
    EXPECT_EQ(liverpool->GuardedSpanCount(), Liverpool::kGuardedSpans);
    EXPECT_EQ(liverpool->GuardedSpanOverflow(), 1u);
    // Any range overlaps while a span is in overflow.
    EXPECT_TRUE(liverpool->SplitSpansOverlap(0x10, 0x11));

    // An outstanding write far from every span still drains the check.
    CloseGate();
    Pm4Stream write;
    write.WriteData(guest.Address(0x8000), {1});
    Place(guest, 0x1800, write);
    liverpool->RunAscPacket(HeaderAt(0x1800), SpanAt(0x1800, 5), guest.Address(0x8000), 4,
                            DrainReason::AscWdataGuard);
    std::thread opener{[&] { OpenGateOnceTheFrontWaits(); }};
    liverpool->SplitGuardActive();
    opener.join();
    EXPECT_EQ(Drains(DrainReason::TaskGuardOvf), 1u);
    EXPECT_EQ(guest.Load<u32>(0x8000), 1u);

    scopes.pop_back();
    EXPECT_EQ(liverpool->GuardedSpanOverflow(), 0u);
    EXPECT_FALSE(liverpool->SplitSpansOverlap(0x10, 0x11));
}

TEST_F(SplitFrontTest, PostedWriteIntoAGuardedSpanDrainsWhenTheFrontResumes) {
    if (Config().task_guard == 0) {
        GTEST_SKIP() << "the task guard is off";
    }
    const Liverpool::SplitSpan span = SpanAt(0x4000, 64);
    const Liverpool::SplitSpanScope scope{*liverpool, &span, DrainReason::TaskGuard};
    CloseGate();
    Pm4Stream write;
    write.WriteData(guest.Address(0x4010), {0xC0DE});
    Place(guest, 0x1800, write);
    // The write lands outside the buffer it is in: it runs ahead.
    liverpool->RunAscPacket(HeaderAt(0x1800), SpanAt(0x1800, 5), guest.Address(0x4010), 4,
                            DrainReason::AscWdataGuard);
    EXPECT_EQ(Drains(DrainReason::AscWdataGuard), 0u);
    std::thread opener{[&] { OpenGateOnceTheFrontWaits(); }};
    liverpool->SplitGuardActive();
    opener.join();
    EXPECT_EQ(Drains(DrainReason::TaskGuardResume), 1u);
    EXPECT_EQ(guest.Load<u32>(0x4010), 0xC0DEu);
    // Nothing outstanding: the next check does not drain.
    liverpool->SplitGuardActive();
    EXPECT_EQ(Drains(DrainReason::TaskGuardResume), 1u);
}

// The cross-queue census ----------------------------------------------------------------

// A memory wait is classed by the queue of the newest posted write still
// pending for its word, on the graphics queue as on a compute queue: a
// graphics write is "on graphics" for both; a compute queue's own write is
// "on itself", any other queue's "on another". The gate keeps the noted
// write pending until the wait has been classed.
TEST_F(SplitFrontTest, WaitsAreClassedByTheQueueOfThePendingWrite) {
    using Census = AmdGpu::CrossQueueCensus;
    constexpr size_t kWord = 0x5000, kDcb = 0x1000, kRing = 0x2000, kReadPointer = 0x800;
    constexpr u32 kNone = Census::kNoWriter;
    struct CensusOn {
        CensusOn() {
            Core::Switches::xq_census = true;
        }
        ~CensusOn() {
            Core::Switches::xq_census = saved;
        }
        bool saved = Core::Switches::xq_census;
    } census_on;
    auto* read_ptr = reinterpret_cast<u32*>(guest.bytes.data() + kReadPointer);
    const u32 queue = liverpool->MapComputeQueue(guest.Address(kRing), read_ptr, 64, 0);
    ASSERT_LT(queue, Census::kBuckets);
    // The first submission hands the renderer to the back; that call must
    // not wait behind a gate.
    Pm4Stream nop;
    nop.Packet(Op::Nop, {0});
    liverpool->SubmitGfx(Place(guest, kDcb, nop), {});
    ASSERT_TRUE(WaitIdle());
    const u32 other = queue == 1 ? 2 : 1;
    struct Case {
        const char* name;
        bool compute_waits;
        u32 writer;
        Census::Class expected;
    };
    const Case cases[] = {
        {"graphics on a graphics write", false, 0, Census::kByGraphics},
        {"graphics on a compute write", false, queue, Census::kByOther},
        {"graphics on nothing pending", false, kNone, Census::kNothingPending},
        {"compute on a graphics write", true, 0, Census::kByGraphics},
        {"compute on its own write", true, queue, Census::kBySelf},
        {"compute on another queue's write", true, other, Census::kByOther},
    };
    const Census& census = AmdGpu::GlobalCrossQueueCensus();
    size_t ring_at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 bucket = c.compute_waits ? queue : 0;
        const u64 before = census.Waits(bucket, c.expected);
        guest.AtomicStore<u32>(kWord, 1);
        CloseGate();
        if (c.writer != kNone) {
            channel->SetWriterQueue(static_cast<u8>(c.writer));
            channel->NotePostedWrite(guest.Address(kWord), 4, false, 0, false, 2);
            channel->SetWriterQueue(0);
        }
        Pm4Stream wait;
        wait.WaitMem(guest.Address(kWord), 3, 1);
        if (c.compute_waits) {
            liverpool->SubmitAsc(queue, Place(guest, kRing + ring_at * 4, wait));
            ring_at += wait.Size();
        } else {
            liverpool->SubmitGfx(Place(guest, kDcb, wait), {});
        }
        // Classed before the wait drains or asks the log.
        const bool classed = WaitUntil([&] { return census.Waits(bucket, c.expected) > before; });
        OpenGate();
        ASSERT_TRUE(WaitIdle());
        EXPECT_TRUE(classed);
        EXPECT_EQ(census.Waits(bucket, c.expected), before + 1);
    }
}

// Front faults ------------------------------------------------------------------------

TEST_F(SplitFrontTest, FrontFaultsAreClassified) {
    if (Config().task_guard == 0) {
        GTEST_SKIP() << "the task guard is off";
    }
    const auto count = [](bool is_read, u32 fault_class) {
        return Liverpool::front_fault_counts[(is_read ? 0 : 4) + fault_class].load();
    };
    const Liverpool::SplitSpan span = SpanAt(0x4000, 64);
    const Liverpool::SplitSpanScope scope{*liverpool, &span, DrainReason::TaskGuard};
    CloseGate();
    Pm4Stream write;
    write.WriteData(guest.Address(0x9000), {7});
    Place(guest, 0x1800, write);
    liverpool->RunAscPacket(HeaderAt(0x1800), SpanAt(0x1800, 5), guest.Address(0x9000), 4,
                            DrainReason::AscWdataGuard);
    Liverpool::t_last_tested_label = guest.Address(0xA010);

    struct Case {
        const char* name;
        u64 address;
        u64 size;
        bool is_read;
        u32 fault_class;
    };
    const Case cases[] = {
        {"in a guarded span", guest.Address(0x40FC), 4, true, 0},
        // Size 0 is one byte: the byte before the span is not in it.
        {"size 0 before a span", guest.Address(0x3FFF), 0, false, 3},
        {"size 0 at a span's start", guest.Address(0x4000), 0, false, 0},
        {"on the last tested label's page", guest.Address(0xA800), 8, true, 1},
        {"a page past the label", guest.Address(0xB000), 8, true, 3},
        {"on an outstanding write", guest.Address(0x9002), 1, false, 2},
        {"nothing", guest.Address(0xC000), 16, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 before = count(c.is_read, c.fault_class);
        liverpool->NoteFrontFault(c.address, c.size, c.is_read);
        EXPECT_EQ(count(c.is_read, c.fault_class), before + 1);
    }
    Liverpool::t_last_tested_label = 0;
    OpenGate();
    Flush();
}

// Epoch records ----------------------------------------------------------------------

// What the record tap saw: the reasons of epoch-bump records.
void TapEpochs(std::vector<u64>& list, const RecordHeader& header) {
    if (header.Type() == RecordType::EpochBump) {
        u32 reason = 0;
        std::memcpy(&reason, header.Payload(), 4);
        list.push_back(reason);
    }
}

// The front with native coherent mode on (set before the command
// processor's threads start, put back after they are joined).
class SplitEpochTest : public SplitFrontTest {
protected:
    void SetUp() override {
        saved_coherent = VideoCore::g_native_coherent;
        VideoCore::g_native_coherent = 1;
        SplitFrontTest::SetUp();
    }
    void TearDown() override {
        SplitFrontTest::TearDown();
        VideoCore::g_native_coherent = saved_coherent;
    }
    int saved_coherent = 0;
};

// With native coherence on, the front posts an epoch record at the start of
// a top-level DCB (reason 16: a bounded coherence point) and after every
// packet that does not keep the submit epoch, with its opcode as reason;
// NOP and register packets post none. The back runs a coherence point for
// each record, unbounded after a packet, unless a translation worker records
// the draws (its batches are not ordered with the points).
TEST_F(SplitEpochTest, EveryPacketThatBumpsTheSubmitEpochPostsItsRecord) {
    Pm4Stream dcb;
    dcb.Packet(Op::Nop, {0});
    dcb.SetContext(0x10, {0x1234});
    dcb.WriteData(guest.Address(0x8000), {0x5678});
    dcb.Packet(Op::Nop, {0});
    dcb.EndOfPipe(guest.Address(0x8100), 0x9ABC);
    std::vector<u64> taps;
    channel->SetRecordTap(&taps, &TapEpochs);
    liverpool->SubmitGfx(Place(guest, 0x1000, dcb), {});
    ASSERT_TRUE(WaitIdle());
    Flush();
    channel->SetRecordTap(nullptr, nullptr);
    // The list also holds the journalled register writes (bit 56 set).
    std::erase_if(taps, [](u64 entry) { return (entry >> 56) != 0; });
    EXPECT_EQ(taps, (std::vector<u64>{16, static_cast<u64>(Op::WriteData),
                                      static_cast<u64>(Op::EventWriteEop)}));
    u32 written = 0;
    std::memcpy(&written, guest.bytes.data() + 0x8000, 4);
    EXPECT_EQ(written, 0x5678u);
    const bool worker =
        Core::Switches::mtb_p3 != 0 || Common::Switch::Flag(Common::Switch::Env("ORVANE_MTB_P1"));
    EXPECT_EQ(raster->CoherencePoints(),
              worker ? std::vector<bool>{} : (std::vector<bool>{true, false, false}));
}

} // namespace
} // namespace liverpool_split_front_test
} // namespace test
