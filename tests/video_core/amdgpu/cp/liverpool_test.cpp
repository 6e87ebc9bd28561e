/*
 * Drives an AmdGpu::Liverpool command processor with hand-built PM4 packet streams and checks what
 * comes out: guest memory, the renderer calls that raster recorded, the interrupts raised, the
 * counters in GetStats and the lines on stderr. A test builds words in a Pm4Stream, hands them
 * over through Submit, SubmitGfx or SubmitAsc, and then calls WaitIdle. The packets run on the
 * command processor's own thread, so results are read after WaitIdle, or through atomic loads and
 * WaitUntil while work is still pending. Compute tests first map a ring with MapComputeQueue and
 * submit spans of dwords under the number it returned. Many tests end with a packet behind the one
 * of interest, whose effect shows that the queue went on.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/cp/liverpool_common.h"

namespace test {
namespace {

using AmdGpu::PM4ItOpcode;
using Op = PM4ItOpcode;
using ::testing::ElementsAre;

// Compare function code for WaitMem and WaitReg. The table of compare functions further down shows
// the others: 0 passes regardless, 1 is <, 2 is <=, 4 is !=, 5 is >=, 6 is > and 7 is reserved.
constexpr u32 kEqual = 3;

TEST_F(LiverpoolTest, DrawIndex2ThenEndOfPipeDrawsWritesTheFenceAndRaisesInterrupt64) {
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0x12'3456'7800, 0x2);
    dcb.EndOfPipe(guest.Address(0x100), 0x1122334455667788ull);
    Submit(dcb);
    // 64 is the number the graphics queue's end-of-pipe fence raises; a release on a compute queue
    // raises the number of its pipe instead, as the pipe 3 test shows.
    ASSERT_TRUE(interrupts.WaitFor(64));
    ASSERT_TRUE(WaitIdle());

    EXPECT_THAT(raster->WorkCalls(),
                ElementsAre("Draw(true, 0) indices=3 initiator=0x2 base=0x1234567800"));
    EXPECT_EQ(guest.Load<u64>(0x100), 0x1122334455667788ull);
    EXPECT_THAT(interrupts.Work(), ElementsAre(64u));
    // Besides reaching the renderer, the draw packet leaves its size in the register file, here
    // the 3 passed to DrawIndex2.
    EXPECT_EQ(liverpool->regs[AmdGpu::Reg::VgtDmaMaxSize], 3u);
}

TEST_F(LiverpoolTest, EndOfPipeDataSelectsWriteTheirWidth) {
    struct Case {
        u32 data_sel;
        u64 expected;
    };
    // The guest word starts as eight 0xAA bytes. Select 0 writes nothing, select 1 replaces the
    // low four bytes (0x55667788 under an untouched 0xAAAAAAAA), and select 2 replaces all eight.
    const Case cases[] = {
        {0, 0xAAAAAAAAAAAAAAAAull}, {1, 0xAAAAAAAA55667788ull}, {2, 0x1122334455667788ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_sel);
        // Refilled for each case, so bytes written by the case before cannot be taken for this
        // one's.
        std::memset(guest.bytes.data() + 0x200, 0xAA, 8);
        Pm4Stream dcb;
        dcb.EndOfPipe(guest.Address(0x200), 0x1122334455667788ull, c.data_sel, 0);
        Submit(dcb);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(guest.Load<u64>(0x200), c.expected);
    }
    // The three fences passed 0 as their interrupt select, so writing data alone must raise
    // nothing.
    EXPECT_TRUE(interrupts.Work().empty());
}

TEST_F(LiverpoolTest, GpuClockFencesCountAt800MHz) {
    // 3,000,000,000 ticks at 3,000,000,000 per second are one second, which an 800 MHz clock
    // counts as 800,000,000. Both fences below must store that number.
    SetTsc(3'000'000'000, 3'000'000'000); // one second at 3 GHz
    Pm4Stream dcb;
    // Data select 4 asks for the clock, so the 0 passed as data is not what lands in memory.
    dcb.EndOfPipe(guest.Address(0x208), 0, 4, 0);
    Submit(dcb);
    // Static storage keeps the ring's address valid after the test body returns, while the
    // fixture's command processor still exists.
    alignas(64) static u32 ring[16];
    u32 read_ptr = 0;
    // The third argument is the ring's length in dwords and the fourth its pipe. The returned
    // number names the queue in SubmitAsc.
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 16, 0);
    Pm4Stream acb;
    acb.ReleaseMem(guest.Address(0x210), 0, 4, 0);
    // SubmitAsc is given a span of the ring itself, so the words must be in the ring before the
    // call.
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0x208), 800'000'000u);
    EXPECT_EQ(guest.Load<u64>(0x210), 800'000'000u);
}

TEST_F(LiverpoolTest, EndOfShaderSignalsItsFence) {
    Pm4Stream dcb;
    dcb.EndOfShader(guest.Address(0x40), 0xFEEDu);
    Submit(dcb);
    // No interrupt is awaited here: reaching idle alone must mean that the fence has landed.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x40), 0xFEEDu);
}

TEST_F(LiverpoolTest, WaitRegMemReleasedByAnotherThreadWhileComputeWorkProgresses) {
    Pm4Stream dcb;
    // The word at 0x10 is not 1 yet, so the draw behind this packet is held until the releaser
    // thread stores 1.
    dcb.WaitMem(guest.Address(0x10), kEqual, 1);
    dcb.Packet(Op::DrawIndexAuto, {4, 0});
    Submit(dcb);

    // The graphics queue waits; a compute queue keeps running meanwhile.
    alignas(16) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x20), {0xC0FFEE});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});

    // The command processor is still running, hence the atomic load. Seeing 0xC0FFEE proves that
    // the compute queue advanced while the graphics queue was stuck.
    ASSERT_TRUE(WaitUntil([&] { return guest.AtomicLoad<u32>(0x20) == 0xC0FFEE; }));
    // The read pointer moves once the packet is done.
    EXPECT_TRUE(
        WaitUntil([&] { return __atomic_load_n(&read_ptr, __ATOMIC_ACQUIRE) == acb.Size(); }));
    // The compute write has landed by now but the draw has not, so the wait really held the
    // graphics queue back.
    EXPECT_TRUE(raster->WorkCalls().empty());

    // Joined before WaitIdle, so the value the wait needs is certainly stored by the time idle is
    // awaited.
    std::thread releaser{[&] { guest.AtomicStore<u32>(0x10, 1); }};
    releaser.join();
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(raster->WorkCalls(),
                ElementsAre("Draw(false, 0) indices=4 initiator=0x0 base=0x0"));
    EXPECT_GE(liverpool->GetStats().waitregmem_count.load(), 1u);
}

TEST_F(LiverpoolTest, AWaitThatNeverPassesBacksOffInsteadOfSpinning) {
    Pm4Stream dcb;
    dcb.WaitMem(guest.Address(0x10), kEqual, 7);
    Submit(dcb);
    // Ten backoffs rather than one show that the blocked queue keeps sleeping between polls and
    // does not back off once and then spin.
    ASSERT_TRUE(WaitUntil([&] { return liverpool->GetStats().idle_backoffs.load() >= 10; }));
    // The wait has to be met before WaitIdle, because the queue cannot become idle while this
    // packet is pending.
    guest.AtomicStore<u32>(0x10, 7);
    EXPECT_TRUE(WaitIdle());
}

// A target setup without its NOP hint (the guest's words) leaves the target
// without an extent, with an error line; the draw after it runs.
TEST_F(LiverpoolTest, MissingNopHintLeavesTheTargetWithoutAnExtent) {
    Pm4Stream dcb;
    // Targets lie 15 registers apart from offset 0x318, so target 1 starts at 0x318 + 15.
    dcb.SetContext(0x318 + 15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // CB_COLOR1_BASE, 13
    // This first setup does carry a hint and gives target 1 an extent. The second setup must take
    // it away again, which is why the expected value below is 0 and not 0x04380780.
    dcb.Raw({AmdGpu::kPM4NopHintHeader, 0x0438'0780});
    dcb.SetContext(0x318 + 15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // again, 11 values, no hint
    dcb.SetContext(0x318, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});      // CB_COLOR0_BASE, 11 values
    dcb.DrawIndex2(3, 0);
    ::testing::internal::CaptureStderr();
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    // The error line is written by the command processor's thread. Capturing starts before Submit
    // and ends after idle, otherwise the line could fall outside the captured text.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("NOP hint is missing in CB setup sequence at 0x"), std::string::npos) << log;
    EXPECT_EQ(liverpool->ColorExtent(1).raw, 0u);
    EXPECT_EQ(liverpool->ColorExtent(0).raw, 0u);
    // A target without an extent does not stop the draw behind the setup.
    EXPECT_EQ(raster->WorkCalls().size(), 1u);
}

TEST_F(LiverpoolTest, NopHintsGiveTheTargetExtents) {
    Pm4Stream dcb;
    dcb.SetContext(0x318 + 15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // CB_COLOR1_BASE, 13
    // The width sits in the low half: 0x0438'0780 gives 0x780, or 1920. The high half 0x438 is
    // 1080.
    dcb.Raw({AmdGpu::kPM4NopHintHeader, 0x0438'0780});
    // This packet takes ten dwords, 0 to 9: the header, the register offset and eight values.
    dcb.SetContext(0x010, {0, 0, 0, 0, 0, 0, 0, 0}); // DB_Z_INFO, 8 values
    for (int i = 0; i < 12; ++i) {                   // dwords 10-21 of the packet: fillers
        dcb.Raw({AmdGpu::kPM4Type2Header});
    }
    // With twelve fillers at dwords 10 to 21, the hint's header is dword 22 counted from the start
    // of the depth packet and its value dword 23. Adding or removing a filler moves the hint away
    // from where it is looked for.
    dcb.Raw({AmdGpu::kPM4NopHintHeader, 0x0100'0200});
    dcb.SetContext(0x318, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); // 12 values: no hint
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(liverpool->ColorExtent(1).raw, 0x0438'0780u);
    EXPECT_EQ(liverpool->ColorExtent(1).Width(), 0x780u);
    EXPECT_EQ(liverpool->DepthExtent().raw, 0x0100'0200u);
    // Target 0 was set up with twelve values and no hint, and the hints of target 1 and of the
    // depth target must not leak into it.
    EXPECT_EQ(liverpool->ColorExtent(0).raw, 0u);
}

TEST_F(LiverpoolTest, IndirectBufferRunsAsAChildAndResumesItsParent) {
    Pm4Stream ib;
    // The child buffer blocks in its middle, so the test covers suspending a nested buffer as well
    // as entering and leaving it.
    ib.WaitMem(guest.Address(0x30), kEqual, 5);
    ib.DrawIndex2(6, 0);
    // INDIRECT_BUFFER names its words by guest address, so they are copied into the arena first.
    // Size counts dwords, memcpy counts bytes, hence the factor 4.
    std::memcpy(guest.bytes.data() + 0x1000, ib.Words().data(), ib.Size() * 4);

    Pm4Stream dcb;
    dcb.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x1000), static_cast<u32>(ib.Size()));
    // The parent's fence comes after the child. It shows whether the parent went on early, and
    // later that it resumed.
    dcb.EndOfPipe(guest.Address(0x38), 9);
    Submit(dcb);
    // Gives the command processor time to reach the child's wait. A pause that is too short only
    // weakens the check below: the fence is still 0 then, so the test does not fail falsely.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(guest.AtomicLoad<u64>(0x38), 0u);
    // Meets the child's wait, after which the child's draw and then the parent's fence can run.
    guest.AtomicStore<u32>(0x30, 5);
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(raster->WorkCalls(), ElementsAre("Draw(true, 0) indices=6 initiator=0x0 base=0x0"));
    EXPECT_EQ(guest.Load<u64>(0x38), 9u);
}

TEST_F(LiverpoolTest, ConstantEngineFillsTheHeapAndDumpsIt) {
    Pm4Stream ccb;
    // The first word is a byte offset into the constant heap: 0xA1 lands at 0x40, 0xB2 at 0x44 and
    // 0xC3 at 0x48.
    ccb.Packet(Op::WriteConstRam, {0x40, 0xA1, 0xB2, 0xC3});
    // Dumps two dwords from heap offset 0x44, so 0xB2 and 0xC3 reach the guest and 0xA1 does not.
    ccb.Packet(Op::DumpConstRam,
               {0x44, 2, Pm4Stream::Lo(guest.Address(0x300)), Pm4Stream::Hi(guest.Address(0x300))});
    // The draw engine's wait below needs the constant counter to be greater than its own. Both
    // start equal, and this increment makes it 1 against 0.
    ccb.Packet(Op::IncrementCeCounter, {0});
    Pm4Stream dcb;
    dcb.Packet(Op::WaitOnCeCounter, {0});
    // Brings the draw counter level with the constant counter again, one against one.
    dcb.Packet(Op::IncrementDeCounter, {0});
    Submit(dcb, &ccb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x300), 0xB2u);
    EXPECT_EQ(guest.Load<u32>(0x304), 0xC3u);
}

TEST_F(LiverpoolTest, ConstantEngineWaitingForTheDrawEngineIsBrokenOffNotSpun) {
    // CE waits until DE - CE < 0 (never); DE waits until CE > DE.
    Pm4Stream ccb;
    ccb.Packet(Op::WaitOnDeCounterDiff, {0});
    ccb.Packet(Op::IncrementCeCounter, {0});
    Pm4Stream dcb;
    dcb.Packet(Op::WaitOnCeCounter, {0});
    dcb.WriteData(guest.Address(0x50), {77});
    Submit(dcb, &ccb);
    ASSERT_TRUE(WaitIdle());
    // Both engines were stuck, yet the write behind the draw engine's wait must still run.
    EXPECT_EQ(guest.Load<u32>(0x50), 77u);
    // This single submission counts two, one for each engine's wait. When only the constant engine
    // is stuck, as in the nesting-level test below, a submission counts one.
    EXPECT_EQ(liverpool->GetStats().ce_deadlocks.load(), 2u);
}

// A graphics register wait on each route: the register file changes only
// through register packets, so a wait that fails while no compute queue has
// work in flight could only be met by the queue's own packets behind it.
// It is ended with its error line and counted, the packets after it run and
// the idle work follows; a wait met already or met by a compute queue's
// register write still waits and counts as met.
class GfxRegisterWaitTest : public LiverpoolTest {
protected:
    // Builds a new pair for the given split mode. The old command processor goes first because it
    // holds a pointer to the rasterizer. The new one is made first because the rasterizer's
    // constructor takes it, and SetRasterizer then closes the circle. Fresh counters and registers
    // let each case compare with absolute numbers.
    void Remake(int mode) {
        liverpool.reset();
        raster.reset();
        liverpool = std::make_unique<AmdGpu::Liverpool>(mode);
        raster = std::make_unique<RecordingRasterizer>(liverpool.get());
        liverpool->SetRasterizer(raster.get());
    }
};

TEST_F(GfxRegisterWaitTest, AWaitOnlyItsOwnQueueCouldMeetIsEndedAndCounted) {
    // 0x864D: set by no packet but SET_CONFIG_REG at offset 0x664D, or by
    // a compute queue's SET_SH_REG at offset 0x5A4D.
    constexpr u32 kReg = 0x864D;
    // Who writes 0x0F to the register, if anyone, relative to the graphics wait. Later means
    // behind the wait in the same buffer, where the write cannot be reached as long as the wait
    // holds.
    enum class Setter { None, Earlier, Later, ComputeQueue };
    struct Case {
        const char* what;
        Setter setter;
        u32 function;
        u32 reference;
        // Exact number of waits that are ended without being met.
        u64 unmet;
        u64 met; // at most; the compute ring's own wait counts too
    };
    // The register is 0 in a new command processor. So "not equal to what it holds" asks for 0 !=
    // 0 and cannot pass, while "met as it stands" asks for 0 == 0 and passes at once. The last
    // case allows two met waits: the graphics one and the ring's own.
    const Case cases[] = {
        {"never written", Setter::None, kEqual, 0x0F, 1, 0},
        {"written by a later packet of the same buffer", Setter::Later, kEqual, 0x0F, 1, 0},
        {"not equal to what it holds", Setter::None, 4, 0, 1, 0},
        {"written by an earlier packet", Setter::Earlier, kEqual, 0x0F, 0, 1},
        {"met as it stands", Setter::None, kEqual, 0, 0, 1},
        {"written by a compute queue with work in flight", Setter::ComputeQueue, kEqual, 0x0F, 0,
         2},
    };
    // The mode is handed to the constructor, and the same expectations apply in all three.
    for (const int mode : {0, 1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", split mode " + std::to_string(mode));
            Remake(mode);
            // The drop count is kept outside the Liverpool object, so Remake does not clear it.
            // The expected line ends in "drop #1" and needs a count that starts over.
            AmdGpu::ResetDropCount();
            // Clears 16 bytes: the marker at 0x400 and the word at 0x408 that the compute ring
            // waits for. A 77 or a 1 left by the case before would let this one pass without doing
            // anything.
            std::memset(guest.bytes.data() + 0x400, 0, 0x10);
            alignas(64) static u32 ring[64];
            u32 read_ptr = 0;
            // The ring is submitted before the graphics buffer and held at its first packet. The
            // compute queue therefore has work in flight when the graphics wait is polled, which
            // is the condition for that wait to go on waiting.
            if (c.setter == Setter::ComputeQueue) {
                // The ring waits for the test's word, then sets the register.
                const u32 vqid =
                    liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
                Pm4Stream acb;
                acb.WaitMem(guest.Address(0x408), kEqual, 1);
                acb.Packet(Op::SetShReg, {kReg - AmdGpu::kShRegBase, 0x0F},
                           AmdGpu::PM4ShaderType::Compute);
                std::copy(acb.Words().begin(), acb.Words().end(), ring);
                liverpool->SubmitAsc(vqid, {ring, acb.Size()});
            }
            Pm4Stream dcb;
            if (c.setter == Setter::Earlier) {
                dcb.Packet(Op::SetConfigReg, {kReg - AmdGpu::kConfigRegBase, 0x0F});
            }
            dcb.WaitReg(kReg, c.function, c.reference);
            // Marker behind the wait: 77 in guest memory means the queue got past it, whether the
            // wait was met or ended.
            dcb.WriteData(guest.Address(0x400), {77});
            if (c.setter == Setter::Later) {
                dcb.Packet(Op::SetConfigReg, {kReg - AmdGpu::kConfigRegBase, 0x0F});
            }
            ::testing::internal::CaptureStderr();
            Submit(dcb);
            // Queues the idle work whose interrupt is awaited below. If the wait blocked the queue
            // for good, that interrupt would not come.
            liverpool->SubmitDone();
            // Released only after both queues have been submitted. From here the ring sets the
            // register and the graphics wait can be met.
            if (c.setter == Setter::ComputeQueue) {
                guest.AtomicStore<u32>(0x408, 1);
            }
            ASSERT_TRUE(interrupts.WaitFor(static_cast<u32>(Platform::InterruptId::GpuIdle)));
            ASSERT_TRUE(WaitIdle());
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(guest.Load<u32>(0x400), 77u);
            EXPECT_EQ(liverpool->GetStats().unmet_register_waits.load(), c.unmet);
            // An ended wait is not counted as met; a met one is, unless the
            // split front's partial wait let it pass (counted there).
            EXPECT_LE(liverpool->GetStats().waitregmem_count.load(), c.met);
            // Both numbers are 1: an ended wait has its own running count and also counts as a
            // drop.
            const bool logged = log.find("WAIT_REG_MEM on register 0x864d") != std::string::npos &&
                                log.find("not waited for (wait #1, drop #1)") != std::string::npos;
            // The line must be there when a wait was ended and absent when none was.
            EXPECT_EQ(logged, c.unmet != 0) << log;
            EXPECT_EQ(log.find("Assertion Failed"), std::string::npos) << log;
            // For Setter::Later this proves that the packet behind the ended wait ran, since
            // nothing else writes the register.
            if (c.setter != Setter::None) {
                EXPECT_EQ(liverpool->regs[kReg], 0x0Fu);
            }
            // The interrupt record outlives Remake. Left uncleared, the next case's WaitFor would
            // be satisfied at once by this case's idle interrupt.
            interrupts.Clear();
        }
    }
}

// Every compare function under mask 0 (the polled value is 0 whatever the
// register holds), the reserved function and registers past the register
// file, a register set by an earlier submission or by the parent of the
// indirect buffer that waits: a wait that can pass passes, one that cannot
// is ended and counted, a malformed one is not made, and the buffer goes on
// in each case.
TEST_F(GfxRegisterWaitTest, EachFunctionUnderMaskZeroAndEachMalformedWaitEndsAsItCan) {
    constexpr u32 kReg = 0x864D;
    // Where the register gets its 0x0F: nowhere, in a submission before the wait, or in the buffer
    // that calls the waiting indirect buffer.
    enum class Where { Alone, EarlierSubmission, ParentOfTheIndirectBuffer };
    struct Case {
        const char* what;
        u32 reg;
        u32 function;
        u32 reference;
        u32 mask;
        Where where;
        u64 unmet;
        // Such a wait is refused before polling and logs a different line. It does not count as
        // unmet, so the malformed rows expect 0 there.
        bool malformed;
    };
    // Under mask 0 the compare sees 0 on the left: "0 < 5" passes, "0 < 0" cannot. In the last row
    // the register holds 0x0F, and 0x0F & 0x0E is 0x0E, equal to the reference, although the whole
    // register is not. The two rows past the register file use kNumRegs and 0xFFFF, while kNumRegs
    // - 1 is still a real register holding 0 and so gives an ordinary unmet wait.
    const Case cases[] = {
        {"always", kReg, 0, 5, 0, Where::Alone, 0, false},
        {"0 < 0", kReg, 1, 0, 0, Where::Alone, 1, false},
        {"0 < 5", kReg, 1, 5, 0, Where::Alone, 0, false},
        {"0 <= 0", kReg, 2, 0, 0, Where::Alone, 0, false},
        {"0 == 0", kReg, 3, 0, 0, Where::Alone, 0, false},
        {"0 == 5", kReg, 3, 5, 0, Where::Alone, 1, false},
        {"0 != 0", kReg, 4, 0, 0, Where::Alone, 1, false},
        {"0 != 5", kReg, 4, 5, 0, Where::Alone, 0, false},
        {"0 >= 0", kReg, 5, 0, 0, Where::Alone, 0, false},
        {"0 >= 5", kReg, 5, 5, 0, Where::Alone, 1, false},
        {"0 > 0", kReg, 6, 0, 0, Where::Alone, 1, false},
        {"the reserved function", kReg, 7, 0, 0, Where::Alone, 0, true},
        {"the first register past the file", AmdGpu::kNumRegs, kEqual, 0x0F, ~0u, Where::Alone, 0,
         true},
        {"the last offset the packet can name", 0xFFFF, kEqual, 0x0F, ~0u, Where::Alone, 0, true},
        {"the last register of the file, never written", AmdGpu::kNumRegs - 1, kEqual, 0x0F, ~0u,
         Where::Alone, 1, false},
        {"set by an earlier submission", kReg, kEqual, 0x0F, ~0u, Where::EarlierSubmission, 0,
         false},
        {"set by the parent of the indirect buffer", kReg, kEqual, 0x0F, ~0u,
         Where::ParentOfTheIndirectBuffer, 0, false},
        {"a bit outside the mask set by the parent", kReg, kEqual, 0x0E, 0x0E,
         Where::ParentOfTheIndirectBuffer, 0, false},
    };
    for (const int mode : {0, 1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", split mode " + std::to_string(mode));
            Remake(mode);
            AmdGpu::ResetDropCount();
            std::memset(guest.bytes.data() + 0x400, 0, 0x10);
            // Built for every case, but submitted on its own only for EarlierSubmission.
            const Pm4Stream set = [] {
                Pm4Stream stream;
                stream.Packet(Op::SetConfigReg, {kReg - AmdGpu::kConfigRegBase, 0x0F});
                return stream;
            }();
            Pm4Stream wait;
            wait.WaitReg(c.reg, c.function, c.reference, c.mask);
            wait.WriteData(guest.Address(0x400), {77});
            Pm4Stream dcb;
            // The parent sets the register and then calls the wait as a child. The child must see
            // the parent's write, or its wait would be ended as one that cannot be met.
            if (c.where == Where::ParentOfTheIndirectBuffer) {
                std::memcpy(guest.bytes.data() + 0x1000, wait.Words().data(), wait.Size() * 4);
                dcb.Packet(Op::SetConfigReg, {kReg - AmdGpu::kConfigRegBase, 0x0F});
                dcb.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x1000),
                                   static_cast<u32>(wait.Size()));
            } else {
                dcb = wait;
            }
            // Sits in the outermost buffer. With an indirect buffer, 78 shows that the parent
            // resumed after the child, while 77 shows that the child finished.
            dcb.WriteData(guest.Address(0x404), {78});
            ::testing::internal::CaptureStderr();
            // The register has to keep its value from this submission into the next one.
            if (c.where == Where::EarlierSubmission) {
                Submit(set);
            }
            Submit(dcb);
            liverpool->SubmitDone();
            ASSERT_TRUE(interrupts.WaitFor(static_cast<u32>(Platform::InterruptId::GpuIdle)));
            ASSERT_TRUE(WaitIdle());
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(guest.Load<u32>(0x400), 77u);
            EXPECT_EQ(guest.Load<u32>(0x404), 78u);
            EXPECT_EQ(liverpool->GetStats().unmet_register_waits.load(), c.unmet);
            // This text does not match the line of a malformed wait, which reads "WAIT_REG_MEM
            // with function ...", so the two checks do not overlap.
            EXPECT_EQ(log.find("WAIT_REG_MEM on register") != std::string::npos, c.unmet != 0)
                << log;
            EXPECT_EQ(log.find("polls nothing an engine has") != std::string::npos, c.malformed)
                << log;
            EXPECT_EQ(log.find("Assertion Failed"), std::string::npos) << log;
            interrupts.Clear();
        }
    }
}

// A buffer of many waits no one can meet: each is ended and counted, and
// the error lines are thinned as for dropped packets (the first 16, then
// each power of two).
TEST_F(GfxRegisterWaitTest, ManyUnmetWaitsAreAllCountedAndTheirLinesThinned) {
    constexpr u32 kReg = 0x864D;
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE("split mode " + std::to_string(mode));
        Remake(mode);
        // The thinning follows the shared drop count. Without the reset the second mode would
        // start at drop 41 and print other lines.
        AmdGpu::ResetDropCount();
        Pm4Stream dcb;
        // None of the 40 waits can pass, as the register stays 0. Each must be ended on its own
        // for the marker behind them to be written.
        for (int i = 0; i < 40; ++i) {
            dcb.WaitReg(kReg, kEqual, 0x0F);
        }
        dcb.WriteData(guest.Address(0x400), {79});
        ::testing::internal::CaptureStderr();
        Submit(dcb);
        liverpool->SubmitDone();
        ASSERT_TRUE(interrupts.WaitFor(static_cast<u32>(Platform::InterruptId::GpuIdle)));
        ASSERT_TRUE(WaitIdle());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(guest.Load<u32>(0x400), 79u);
        EXPECT_EQ(liverpool->GetStats().unmet_register_waits.load(), 40u);
        size_t lines = 0;
        for (size_t at = log.find("WAIT_REG_MEM on register"); at != std::string::npos;
             at = log.find("WAIT_REG_MEM on register", at + 1)) {
            ++lines;
        }
        // Waits 1 to 16 give 16 lines and wait 32 gives one more. The next would be 64, beyond the
        // 40 made here.
        EXPECT_EQ(lines, 17u) << log;
        EXPECT_NE(log.find("(wait #16, drop #16)"), std::string::npos) << log;
        EXPECT_NE(log.find("(wait #32, drop #32)"), std::string::npos) << log;
        EXPECT_EQ(log.find("(wait #17,"), std::string::npos) << log;
        interrupts.Clear();
    }
}

// Nesting is limited to 8 buffers, as the test of self-calling buffers shows. Ten broken-off
// constant buffers that kept their level would use up that limit, and the harmless indirect buffer
// at the end would be skipped instead of drawing.
TEST_F(LiverpoolTest, BrokenOffConstantBuffersGiveBackTheirNestingLevel) {
    // A constant engine stuck inside an INDIRECT_BUFFER_CONST, ten times over.
    Pm4Stream stuck;
    // With no draw counter moving, this wait is not met, so the constant engine is broken off
    // while it is inside the nested buffer.
    stuck.Packet(Op::WaitOnDeCounterDiff, {0});
    std::memcpy(guest.bytes.data() + 0xF00, stuck.Words().data(), stuck.Size() * 4);
    Pm4Stream ccb;
    ccb.IndirectBuffer(Op::IndirectBufferConst, guest.Address(0xF00),
                       static_cast<u32>(stuck.Size()));
    Pm4Stream nop;
    nop.Packet(Op::Nop, {0});
    for (int i = 0; i < 10; ++i) {
        Submit(nop, &ccb);
    }
    // Indirect buffers still run afterwards.
    Pm4Stream draw;
    draw.DrawIndex2(3, 0);
    std::memcpy(guest.bytes.data() + 0xF40, draw.Words().data(), draw.Size() * 4);
    Pm4Stream dcb;
    dcb.IndirectBuffer(Op::IndirectBuffer, guest.Address(0xF40), static_cast<u32>(draw.Size()));
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    // One for each of the ten submissions; the last one has no constant buffer and adds nothing.
    EXPECT_EQ(liverpool->GetStats().ce_deadlocks.load(), 10u);
    EXPECT_EQ(raster->WorkCalls().size(), 1u);
}

TEST_F(LiverpoolTest, ConstantHeapBoundsAreKept) {
    Pm4Stream ccb;
    ccb.Packet(Op::WriteConstRam, {0xBFFC, 1, 2}); // 8 bytes at 49,148: past the heap
    // From 0xBFF0 only 16 bytes remain before the heap's end at 0xC000, while 0x7FFF dwords are
    // 131,068 bytes.
    ccb.Packet(Op::DumpConstRam, {0xBFF0, 0x7FFF, Pm4Stream::Lo(guest.Address(0x300)),
                                  Pm4Stream::Hi(guest.Address(0x300))});
    Pm4Stream dcb;
    dcb.Packet(Op::Nop, {0});
    Submit(dcb, &ccb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x300), 0u);
}

TEST_F(LiverpoolTest, ComputePacketCutAtTheRingEndCompletesOnTheNextSubmission) {
    alignas(64) static u32 ring[64];
    std::fill(std::begin(ring), std::end(ring), AmdGpu::kPM4Type2Header);
    // A value other than 0 shows that mapping the queue resets the guest's read pointer.
    u32 read_ptr = 77;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 1);
    EXPECT_EQ(read_ptr, 0u);

    liverpool->SubmitAsc(vqid, {ring, 40}); // fillers up to 40
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(read_ptr, 40u);

    // Dwords 56-63 and 0-3: a 12-dword WRITE_DATA that wraps the ring.
    Pm4Stream packet;
    // Four dwords of header, control and address plus eight values make the twelve that are split
    // below.
    packet.WriteData(guest.Address(0x400), {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(packet.Size(), 12u);
    // Eight dwords fill the ring's end at 56 to 63, the other four go to its start. Dwords 0 to 39
    // were consumed by the first submission and the queue is idle, so they may be overwritten.
    std::copy_n(packet.Words().begin(), 8, ring + 56);
    std::copy_n(packet.Words().begin() + 8, 4, ring);
    Pm4Stream tail;
    tail.WriteData(guest.Address(0x440), {9});
    // A second packet directly behind the wrapped one. It is read correctly only if exactly four
    // dwords of the new span are taken to complete the first.
    std::copy(tail.Words().begin(), tail.Words().end(), ring + 4);

    // Covers 16 fillers at 40 to 55 and the first 8 dwords of the packet.
    liverpool->SubmitAsc(vqid, {ring + 40, 24}); // 40-63, the packet cut at 64
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(read_ptr, 0u); // 64 dwords taken: the ring's start
    // No part of the cut packet may take effect before its last dword has arrived.
    EXPECT_EQ(guest.Load<u32>(0x400), 0u);

    liverpool->SubmitAsc(vqid, {ring, 4 + tail.Size()});
    ASSERT_TRUE(WaitIdle());
    // Four dwords of the first packet and five of the second: the pointer stands at 9.
    EXPECT_EQ(read_ptr, 4 + tail.Size());
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(guest.Load<u32>(0x400 + 4 * i), i + 1);
    }
    EXPECT_EQ(guest.Load<u32>(0x440), 9u);
}

TEST_F(LiverpoolTest, ComputePacketCutTwiceIsHeldUntilComplete) {
    alignas(64) static u32 ring[128];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 128, 0);
    // A packet longer than the 1024-dword hold of a ring entry's first
    // allocation, arriving in three parts.
    std::vector<u32> data(1500);
    for (u32 i = 0; i < data.size(); ++i) {
        data[i] = i * 3;
    }
    static std::vector<u32> words;
    // The header's count covers the body, 3 control and address dwords plus 1500 values, so the
    // whole packet is 1504 dwords. Destination select 5 in the control word sends the data to
    // memory.
    words = {AmdGpu::PM4Type3Header(Op::WriteData, 3 + 1500), 5u << 8,
             Pm4Stream::Lo(guest.Address(0x2000)), Pm4Stream::Hi(guest.Address(0x2000))};
    words.insert(words.end(), data.begin(), data.end());
    // Three parts of 1100, 300 and 104 dwords. The first already exceeds 1024, so the held words
    // must move to larger storage without losing any, and the second still does not complete the
    // packet.
    liverpool->SubmitAsc(vqid, {words.data(), 1100});
    liverpool->SubmitAsc(vqid, {words.data() + 1100, 300});
    ASSERT_TRUE(WaitIdle());
    // Looks at the second value, which will be 3. The first value is 0 and could not tell a
    // written word from an untouched one.
    EXPECT_EQ(guest.Load<u32>(0x2000 + 4), 0u);
    liverpool->SubmitAsc(vqid, {words.data() + 1400, words.size() - 1400});
    ASSERT_TRUE(WaitIdle());
    for (u32 i = 0; i < data.size(); ++i) {
        ASSERT_EQ(guest.Load<u32>(0x2000 + 4 * i), i * 3) << i;
    }
    // The read pointer counts within the mapped ring of 128 dwords, although the spans lie
    // elsewhere: 1504 modulo 128 is 96.
    EXPECT_EQ(read_ptr, words.size() % 128);
}

TEST_F(LiverpoolTest, ReleaseMemOnPipe3RaisesInterrupt3) {
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 3);
    Pm4Stream acb;
    acb.ReleaseMem(guest.Address(0x500), 0xABCDEF0123ull);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    // The queue was mapped with pipe 3 as the last argument, and the interrupt carries that
    // number.
    ASSERT_TRUE(interrupts.WaitFor(3));
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(interrupts.Work(), ElementsAre(3u));
    EXPECT_EQ(guest.Load<u64>(0x500), 0xABCDEF0123ull);
}

TEST_F(LiverpoolTest, EachRegisterPacketWritesItsOwnBlock) {
    struct Case {
        Op opcode;
        u32 offset;
        u32 reg; // where the first value lands in the file; 0 for the compute record
    };
    // A block's base plus the offset gives the register: 0x2000 + 0x10 for config, 0x2C00 + 0x48
    // for SH. Config offset 0xE22 reaches 0x2E22, inside the range that SH packets send to the
    // compute record, yet it must land in the file. It starts 0x10 further on so that it misses
    // 0x2E12 to 0x2E19, which are checked to stay 0.
    const Case cases[] = {
        {Op::SetConfigReg, 0x10, 0x2010},
        {Op::SetContextReg, 0x20, 0xA020},
        {Op::SetShReg, 0x48, 0x2C48},
        {Op::SetUconfigReg, 0x242, 0xC242},
        // SH offsets 0x200 to 0x250 go to the queue's compute record.
        {Op::SetShReg, 0x212, 0},
        // Other blocks reaching those registers, or the target set-up ones
        // of the context block, write the file and read no target hints.
        {Op::SetConfigReg, 0xE12 + 0x10, 0x2E22},
        {Op::SetConfigReg, 0x8010, AmdGpu::Reg::DbZInfo},
        {Op::SetConfigReg, 0x8318, AmdGpu::Reg::CbColorBase(0)},
    };
    // Interleaved, as a frame writes them; one packet of eight values each.
    Pm4Stream dcb;
    // The second round must overwrite the first, so the expected values below carry round 1.
    for (u32 round = 0; round < 2; ++round) {
        for (size_t c = 0; c < std::size(cases); ++c) {
            std::vector<u32> body{cases[c].offset};
            for (u32 v = 0; v < 8; ++v) {
                // Case, round and index are packed into one number, so a wrong value tells where
                // it came from: case 2, round 1, index 3 is 0x213.
                body.push_back(u32(c) << 8 | round << 4 | v);
            }
            dcb.PacketOf(cases[c].opcode, body);
        }
    }
    const std::string log = Captured([&] {
        Submit(dcb);
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("NOP hint")));
    const auto& program = liverpool->QueueComputeProgram(0);
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        for (u32 v = 0; v < 8; ++v) {
            const u32 expected = u32(c) << 8 | 1 << 4 | v;
            if (cases[c].reg == 0) {
                // The compute record is indexed from SH offset 0x200, so offset 0x212 is entry
                // 0x12.
                EXPECT_EQ(program.regs[cases[c].offset - 0x200 + v], expected);
                EXPECT_EQ(liverpool->regs[0x2C00 + cases[c].offset + v], 0u);
            } else {
                EXPECT_EQ(liverpool->regs[cases[c].reg + v], expected);
            }
        }
    }
    // The depth and colour registers were written through config packets, which must not set an
    // extent.
    EXPECT_EQ(liverpool->DepthExtent().raw, 0u);
    EXPECT_EQ(liverpool->ColorExtent(0).raw, 0u);
}

TEST_F(LiverpoolTest, ComputeDispatchReadsItsOwnQueuesProgram) {
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    Pm4Stream acb;
    // Offset 0x240 is entry 0x40 of this queue's own compute record.
    acb.Packet(Op::SetShReg, {0x240, 1, 2, 3}, AmdGpu::PM4ShaderType::Compute);
    acb.Packet(Op::DispatchDirect, {4, 5, 6, 1}, AmdGpu::PM4ShaderType::Compute);
    // Bit 0 of the last word is clear, so nothing is dispatched. The counts are still stored,
    // which is why DimX reads 7 afterwards and not 4.
    acb.Packet(Op::DispatchDirect, {7, 8, 9, 0}, AmdGpu::PM4ShaderType::Compute);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(raster->WorkCalls(), ElementsAre("DispatchDirect() groups=4x5x6"));
    const auto& program = liverpool->QueueComputeProgram(vqid);
    EXPECT_EQ(program.regs[0x40], 1u);
    EXPECT_EQ(program.DimX(), 7u);
    // Queue 0 is the graphics queue; its record must not see what the compute queue set.
    EXPECT_EQ(liverpool->QueueComputeProgram(0).DimX(), 0u);
}

TEST_F(LiverpoolTest, DmaIntoALaterDispatchBecomesAnIndirectDispatch) {
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    const u64 ring_address = reinterpret_cast<uintptr_t>(ring);
    // DMA_DATA (7 dwords) at 0, then DISPATCH_DIRECT at 7: its counts at 8.
    const u64 counts = ring_address + 8 * 4;
    const u64 source = guest.Address(0x600);
    Pm4Stream acb;
    // Copies 12 bytes, the size of three counts, over the counts of the dispatch that follows in
    // the ring.
    acb.Packet(Op::DmaData,
               {0, Pm4Stream::Lo(source), Pm4Stream::Hi(source), Pm4Stream::Lo(counts),
                Pm4Stream::Hi(counts), 12},
               AmdGpu::PM4ShaderType::Compute);
    acb.Packet(Op::DispatchDirect, {1, 1, 1, 1}, AmdGpu::PM4ShaderType::Compute);
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    // The renderer is given the source address and can read the counts there itself, instead of
    // the 1, 1, 1 in the packet.
    EXPECT_THAT(raster->WorkCalls(),
                ElementsAre(fmt::format("DispatchIndirect({:#x}, 0, 12)", source)));
    // The copy into the ring is not carried out, so the packet keeps its first count.
    EXPECT_EQ(ring[8], 1u);
}

TEST_F(LiverpoolTest, SemaphoreWaitTakesOneOnlyWhenSignalled) {
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    guest.AtomicStore<u64>(0x700, 0);
    Pm4Stream acb;
    // The second argument is false for a wait and true for a signal. The count is 0 at first, so
    // the write behind the wait is held.
    acb.Semaphore(guest.Address(0x700), false);
    acb.WriteData(guest.Address(0x708), {1});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(guest.AtomicLoad<u32>(0x708), 0u);

    // The graphics queue signals twice (increment), the wait takes one.
    Pm4Stream dcb;
    dcb.Semaphore(guest.Address(0x700), true);
    dcb.Semaphore(guest.Address(0x700), true);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x708), 1u);
    // Two signals minus one wait leave 1: a wait takes a single unit and does not clear the count.
    EXPECT_EQ(guest.Load<u64>(0x700), 1u);
}

TEST_F(LiverpoolTest, SemaphoreCountsStayExactAgainstConcurrentGuestUpdates) {
    alignas(64) static u32 ring[1024];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 1024, 0);
    constexpr u32 kWaits = 100;
    constexpr u64 kGuestAdds = 20000;
    // The start value covers all 100 waits, so the queue can finish whatever the guest thread's
    // pace.
    guest.AtomicStore<u64>(0x800, kWaits);
    Pm4Stream acb;
    for (u32 i = 0; i < kWaits; ++i) {
        acb.Semaphore(guest.Address(0x800), false);
    }
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    std::thread guest_thread{[&] {
        auto* counter = reinterpret_cast<u64*>(guest.bytes.data() + 0x800);
        for (u64 i = 0; i < kGuestAdds; ++i) {
            // Competes with the command processor's decrements on the same 64-bit word. A
            // decrement done as a plain load and store could overwrite some of these additions,
            // and the final sum would be off.
            __atomic_fetch_add(counter, 1, __ATOMIC_ACQ_REL);
        }
    }};
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    guest_thread.join();
    ASSERT_TRUE(WaitIdle());
    // 100 at the start, minus 100 waits, plus 20,000 additions.
    EXPECT_EQ(guest.AtomicLoad<u64>(0x800), kGuestAdds);
}

TEST_F(LiverpoolTest, SubmitDoneNeverRewindsCopiesThatQueuedWorkStillReads) {
    liverpool->ReserveCopyBuffers(4096);
    Pm4Stream first;
    // Holds the first submission inside its copied words while the second copy is made.
    first.WaitMem(guest.Address(0x10), kEqual, 1);
    first.WriteData(guest.Address(0x900), {0xAAAA});
    Pm4Stream second;
    second.WriteData(guest.Address(0x904), {0xBBBB});
    second.WriteData(guest.Address(0x908), {0xCCCC});

    const auto [dcb1, ccb1] = liverpool->CopyCmdBuffers(first.Words(), {});
    liverpool->SubmitGfx(dcb1, ccb1);
    // Ends the frame while its work is still pending, the situation in which starting the copy
    // buffer over would overwrite words that have yet to be read.
    liverpool->SubmitDone();
    // The first task still waits in its copy; the next copy must not land
    // on top of it.
    const auto [dcb2, ccb2] = liverpool->CopyCmdBuffers(second.Words(), {});
    EXPECT_NE(dcb2.data(), dcb1.data());
    liverpool->SubmitGfx(dcb2, ccb2);
    guest.AtomicStore<u32>(0x10, 1);
    ASSERT_TRUE(WaitIdle());
    // This packet lies behind the wait in the first copy, so 0xAAAA shows that the copy was intact
    // when it was finally read.
    EXPECT_EQ(guest.Load<u32>(0x900), 0xAAAAu);
    EXPECT_EQ(guest.Load<u32>(0x904), 0xBBBBu);
    EXPECT_EQ(guest.Load<u32>(0x908), 0xCCCCu);

    // Once nothing reads them, the next frame starts at the beginning again.
    liverpool->SubmitDone();
    ASSERT_TRUE(WaitIdle());
    const auto [dcb3, ccb3] = liverpool->CopyCmdBuffers(second.Words(), {});
    // The same address as the first copy shows that the space is used again after idle and does
    // not just grow.
    EXPECT_EQ(dcb3.data(), dcb1.data());
}

TEST_F(LiverpoolTest, CopyBuffersRefuseToPassTheirReservation) {
    // In this style the death test starts the test binary anew instead of only forking, which
    // matters because the fixture already runs a command processor thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    liverpool->ReserveCopyBuffers(16);
    // One dword more than the 16 reserved, the smallest copy that must be refused.
    std::vector<u32> big(17, AmdGpu::kPM4Type2Header);
    EXPECT_FATAL(liverpool->CopyCmdBuffers(big, {}),
                 "Assertion Failed!\ndcb copy buffer out of reserved space");
}

TEST_F(LiverpoolTest, SubmitDoneAloneRunsTheIdleWork) {
    liverpool->SubmitDone();
    // Nothing was submitted before SubmitDone, yet the idle interrupt must still arrive.
    ASSERT_TRUE(interrupts.WaitFor(9));
    ASSERT_TRUE(WaitIdle());
    const auto calls = raster->Calls();
    // An ASSERT, because the two lines after it index into the vector. Further calls may follow,
    // so just the first two are compared.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "OnSubmit()");
    EXPECT_EQ(calls[1], "Flush()");
}

TEST_F(LiverpoolTest, SendCommandRunsOnTheCommandProcessorThread) {
    std::thread::id ran_on;
    bool nested_ran = false;
    // The true form returns after the command has run, so it may capture locals by reference and
    // ran_on can be read right after it.
    liverpool->SendCommand<true>([&] {
        ran_on = std::this_thread::get_id();
        // A waiting command from the command-processor thread runs inline.
        liverpool->SendCommand<true>([&] { nested_ran = true; });
    });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(nested_ran);

    std::atomic<int> posted{0};
    for (int i = 0; i < 100; ++i) {
        liverpool->SendCommand([&posted, i] {
            // Command i must find exactly i commands finished before it, which checks that posted
            // commands run one at a time and in order.
            EXPECT_EQ(posted.load(), i);
            posted.fetch_add(1);
        });
    }
    // The posted commands refer to a local counter, so they must be done before the test returns.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(posted.load(), 100);
}

TEST_F(LiverpoolTest, VideoOutLabelWaitRunsAFlipPostedToTheSameThread) {
    AmdGpu::VideoOutLabels port;
    liverpool->SetVideoOutPort(&port);
    // The flip is posted to the command processor once it is blocked in the
    // label wait. On a loaded machine the flip may still come first, and the
    // wait then never blocks: the case is tried again with a pause four
    // times longer until the wait was met (the last pause 41 s).
    for (u32 attempt = 0; attempt < 7; ++attempt) {
        // Compared after idle: one more than this value means the command processor met the wait
        // as a label wait in this attempt.
        const u64 waits = liverpool->GetStats().volabel_count.load();
        {
            std::scoped_lock lock{port.mutex};
            // Occupied label: the packet below waits for 0, so it blocks until the flip clears
            // this to 0.
            __atomic_store_n(&port.buffer_labels[2], 1, __ATOMIC_RELEASE);
        }
        guest.AtomicStore<u32>(0xA00, 0);
        Pm4Stream dcb;
        // The wait polls a host address inside port, not guest memory, which is how it is
        // recognised as a label wait.
        dcb.WaitMem(reinterpret_cast<uintptr_t>(&port.buffer_labels[2]), kEqual, 0);
        dcb.WriteData(guest.Address(0xA00), {5});
        Submit(dcb);
        std::this_thread::sleep_for(std::chrono::milliseconds{10u << (2 * attempt)});
        // The flip is posted to the very thread that is blocked in the wait, so the wait has to
        // run posted commands or it would not end. The pause before it grows from 10 to 40 to 160
        // ms and so on.
        liverpool->SendCommand([&port] {
            std::scoped_lock lock{port.mutex};
            __atomic_store_n(&port.buffer_labels[2], 0, __ATOMIC_RELEASE);
            // Wakes a wait that is sleeping on the port's condition variable. The label is changed
            // under the port's mutex, so the change cannot slip in between a check and the sleep.
            port.cv.notify_one();
        });
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(guest.Load<u32>(0xA00), 5u);
        if (liverpool->GetStats().volabel_count.load() == waits + 1) {
            return;
        }
    }
    ADD_FAILURE() << "the command processor never reached the label wait before the flip";
}

TEST_F(LiverpoolTest, QueuesAreVisitedUpToTheHighestComputeQueue) {
    // Queue 0, the graphics queue, is there from the start.
    EXPECT_EQ(liverpool->QueueCount(), 1u);
    for (u32 i = 0; i < AmdGpu::kNumComputeQueues; ++i) {
        liverpool->MapComputeQueue(0, nullptr, 0, 0);
    }
    // Every compute queue is mapped by now, but the count follows submissions: queue 3 makes it 4,
    // for queues 0 to 3, and queue 56 makes it 57.
    liverpool->SubmitAsc(3, {});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(liverpool->QueueCount(), 4u);
    liverpool->SubmitAsc(56, {});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(liverpool->QueueCount(), 57u);
}

TEST_F(LiverpoolTest, SubmitAscRefusesQueuesOutsideOneTo56) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The two numbers next to the valid range. 0 belongs to the graphics queue and cannot be used
    // for compute work.
    EXPECT_FATAL(liverpool->SubmitAsc(0, {}), "Invalid virtual ASC queue index");
    EXPECT_FATAL(liverpool->SubmitAsc(57, {}), "Invalid virtual ASC queue index");
}

TEST_F(LiverpoolTest, SeveralSubmittersAllComplete) {
    constexpr int kThreads = 4;
    constexpr int kSubmits = 200;
    alignas(64) static u32 rings[kThreads][64];
    std::vector<std::thread> threads;
    std::array<u32, kThreads> read_ptrs{};
    std::array<u32, kThreads> vqids{};
    // All queues are mapped before a thread starts, so the threads only read vqids.
    for (int t = 0; t < kThreads; ++t) {
        vqids[t] =
            liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(rings[t]), &read_ptrs[t], 64, t);
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &vqids] {
            // The streams stay in one vector, sized up front, until this thread's own WaitIdle, so
            // no submitted words disappear while work may still be queued.
            std::vector<Pm4Stream> streams(kSubmits);
            for (int i = 0; i < kSubmits; ++i) {
                // Each thread has its own word and writes 1 to 200 into it. The final 200 holds
                // only if a thread's submissions ran in the order it made them.
                streams[i].WriteData(guest.Address(0xC00 + 4 * t), {u32(i + 1)});
                streams[i].DrawIndex2(3, 0);
                Submit(streams[i]);
                // At every eighth submission the thread waits for an empty command, mixing
                // blocking commands from several threads with the stream of submissions.
                if (i % 8 == 0) {
                    liverpool->SendCommand<true>([] {});
                }
            }
            Pm4Stream acb;
            acb.WriteData(guest.Address(0xD00 + 4 * t), {u32(t + 100)});
            std::copy(acb.Words().begin(), acb.Words().end(), rings[t]);
            liverpool->SubmitAsc(vqids[t], {rings[t], acb.Size()});
            liverpool->SubmitDone();
            EXPECT_TRUE(WaitIdle());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(WaitIdle());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(guest.Load<u32>(0xC00 + 4 * t), u32(kSubmits));
        EXPECT_EQ(guest.Load<u32>(0xD00 + 4 * t), u32(t + 100));
    }
    // 4 threads times 200 submissions: 800 draws, none lost and none repeated.
    EXPECT_EQ(raster->WorkCalls().size(), size_t{kThreads * kSubmits});
}

} // namespace
} // namespace test

namespace test {
namespace {

using AmdGpu::PM4ItOpcode;
using Op = PM4ItOpcode;

// Packets whose words ask for what no engine does (the guest's words, as a
// game with a broken or hostile command stream hands them over): each is
// dropped with its error line, nothing of it is drawn, written or raised,
// and the queue runs the next submission.
struct DroppedStream {
    // Shown by SCOPED_TRACE when a case fails.
    const char* what;
    std::vector<u32> dcb;
    std::vector<u32> ccb;
    // A case with words here goes to the compute queue; otherwise dcb and ccb are submitted
    // together to the graphics queue.
    std::vector<u32> acb;
    const char* log; // the drop's line; "" for a stream run without one
};

// One entry per malformed packet, plus one filler case that must pass without a line. The number
// given to PM4Type3Header counts the dwords after the header, so a logged packet length is one
// higher.
std::vector<DroppedStream> DroppedStreams() {
    using AmdGpu::PM4Type3Header;
    // A type-0 header covers its count plus one values: 0x0002A000 has count 2, so 1 + 3 = 4
    // dwords go, or just 1 when the buffer ends there. A type-1 header takes the rest of the
    // buffer. Register rows fail on their second value: context base 0xA000 + 0x2FFF is 0xCFFF and
    // the next register is past the file, while SH offset 0x24F is followed by 0x250, past the
    // compute record.
    return {
        {"type-0 header", {0x0002'A000u}, {}, {}, "PM4 type 0 header 0x0002a000; 1 dwords dropped"},
        {"type-0 header with its registers",
         {0x0002'A000u, 1, 2, 3, PM4Type3Header(Op::Nop, 1), 0},
         {},
         {},
         "PM4 type 0 header 0x0002a000; 4 dwords dropped"},
        {"type-1 header", {0x4000'0000u, 0, 0}, {}, {}, "PM4 type 1 header 0x40000000; 3 dwords"},
        {"unknown opcode",
         {PM4Type3Header(Op(0x99), 2), 0, 0},
         {},
         {},
         "unknown PM4 type 3 opcode 0x99 in a packet of 3 dwords; dropped"},
        {"compute-only opcode on the graphics queue",
         {PM4Type3Header(Op::ReleaseMem, 6), 0, 0, 0, 0, 0, 0},
         {},
         {},
         "unknown PM4 type 3 opcode 0x49 in a packet of 7 dwords; dropped"},
        {"context register past the file",
         {PM4Type3Header(Op::SetContextReg, 3), 0x2FFF, 1, 2},
         {},
         {},
         "SET_CONTEXT_REG of 2 values at register 0xcfff leaves the register file"},
        {"context registers of a NOP past the file",
         {PM4Type3Header(Op::Nop, 3), AmdGpu::PM4CmdNop::kContextRegsTag | 0x2FFF, 1, 2},
         {},
         {},
         "NOP of 2 values at register 0xcfff leaves the register file"},
        {"compute program overrun",
         {PM4Type3Header(Op::SetShReg, 3), 0x24F, 1, 2},
         {},
         {},
         "SET_SH_REG of 2 values at register 0x2e4f leaves the register file or the compute "
         "record"},
        {"reserved wait function",
         {PM4Type3Header(Op::WaitRegMem, 6), 7, 0, 0, 0, 0, 0},
         {},
         {},
         "WAIT_REG_MEM with function 7 on register 0x0 polls nothing an engine has"},
        {"wait on a register past the file",
         {PM4Type3Header(Op::WaitRegMem, 6), kEqual, 0xFFFF, 0, 0, 0xFFFFFFFF, 0},
         {},
         {},
         "WAIT_REG_MEM with function 3 on register 0xffff polls nothing an engine has"},
        {"interrupt-only fence with data",
         {PM4Type3Header(Op::EventWriteEop, 5), 0, 0, 1u << 24 | 2u << 29, 0, 0},
         {},
         {},
         "EVENT_WRITE_EOP to 0x0 with data select 2 and interrupt select 1; dropped"},
        {"fence with data select 6",
         {PM4Type3Header(Op::EventWriteEop, 5), 0, 0, 6u << 29, 0, 0},
         {},
         {},
         "EVENT_WRITE_EOP to 0x0 with data select 6 and interrupt select 0; dropped"},
        {"SET_BASE of another base",
         {PM4Type3Header(Op::SetBase, 3), 2, 0x100, 0},
         {},
         {},
         "SET_BASE of base index 2 at 0x"},
        {"filler dword in a constant buffer",
         {PM4Type3Header(Op::Nop, 1), 0},
         {0x8000'0000u},
         {},
         ""},
        {"type-0 header in a constant buffer",
         {PM4Type3Header(Op::Nop, 1), 0},
         {0x0000'A000u, 0},
         {},
         "Constant command buffer at 0x"},
        {"unknown opcode in a constant buffer",
         {PM4Type3Header(Op::Nop, 1), 0},
         {PM4Type3Header(Op(0x99), 1), 0},
         {},
         "unknown PM4 type 3 opcode 0x99 in a packet of 2 dwords; dropped"},
        {"graphics opcode on a compute queue",
         {},
         {},
         {PM4Type3Header(Op::DrawIndex2, 5), 0, 0, 0, 0, 0},
         "unknown PM4 type 3 opcode 0x27 in a packet of 6 dwords; dropped"},
        {"type-1 header on a compute queue",
         {},
         {},
         {0x4000'0000u},
         "PM4 type 1 header 0x40000000; 1 dwords dropped"},
        {"release with data select 7 on a compute queue",
         {},
         {},
         {PM4Type3Header(Op::ReleaseMem, 6), 0, 7u << 29, 0, 0, 0, 0},
         "RELEASE_MEM to 0x0 with data select 7 and interrupt select 0; dropped"},
        {"release with interrupt select 1 on a compute queue",
         {},
         {},
         {PM4Type3Header(Op::ReleaseMem, 6), 0, 1u << 24 | 1u << 29, 0, 0, 0, 0},
         "RELEASE_MEM to 0x0 with data select 1 and interrupt select 1; dropped"},
        {"wait on the prefetch engine of a compute queue",
         {},
         {},
         {PM4Type3Header(Op::WaitRegMem, 6), 1u << 8 | kEqual, 0, 0, 0, 0, 0},
         "WAIT_REG_MEM on the prefetch engine; dropped"},
        {"WRITE_DATA to a register",
         {PM4Type3Header(Op::WriteData, 4), 0, 0, 0, 0},
         {},
         {},
         "WRITE_DATA to destination select 0 at 0x0; dropped"},
        {"DMA_DATA from GDS to GDS",
         {PM4Type3Header(Op::DmaData, 6), 1u << 29 | 1u << 20, 0, 0, 0, 0, 4},
         {},
         {},
         "DMA_DATA with source select 1 and destination select 1; dropped"},
        {"DMA_DATA to the reserved destination",
         {PM4Type3Header(Op::DmaData, 6), 2u << 20, 0, 0, 0x100, 0, 4},
         {},
         {},
         "DMA_DATA with source select 0 and destination select 2; dropped"},
    };
}

TEST_F(LiverpoolTest, PacketsNoEngineRunsAreDroppedAndTheQueuesGoOn) {
    // Limits guest memory to the arena, so packet addresses such as 0 are seen to lie outside it.
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    const u32 vqid = liverpool->MapComputeQueue(0, nullptr, 0, 0);
    for (const DroppedStream& stream : DroppedStreams()) {
        SCOPED_TRACE(stream.what);
        // The table holds more than 16 drops. Without a reset per case, later lines would be
        // thinned out and their checks would fail.
        AmdGpu::ResetDropCount();
        std::vector<u32> dcb = stream.dcb;
        std::vector<u32> ccb = stream.ccb;
        std::vector<u32> acb = stream.acb;
        // The vectors lie outside the window set above, so they are registered as readable before
        // the command processor gets them. They are local to the iteration and outlive the
        // WaitIdle below.
        MapHostBuffer(dcb.data(), dcb.size() * 4);
        MapHostBuffer(ccb.data(), ccb.size() * 4);
        MapHostBuffer(acb.data(), acb.size() * 4);
        ::testing::internal::CaptureStderr();
        if (!acb.empty()) {
            liverpool->SubmitAsc(vqid, acb);
        } else {
            liverpool->SubmitGfx(dcb, ccb);
        }
        ASSERT_TRUE(WaitIdle());
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The stream with an empty text must run without any error line.
        if (stream.log[0] != '\0') {
            EXPECT_NE(log.find(stream.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("<Error>"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("Assertion Failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("Unreachable"), std::string::npos) << log;
        // Neither record is cleared between cases, so these checks also cover every case before
        // this one.
        EXPECT_TRUE(raster->WorkCalls().empty());
        EXPECT_TRUE(interrupts.Work().empty());
    }
    EXPECT_EQ(guest.Load<u64>(0x100), 0u);

    // Both queues still run.
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    // Writes to the address just checked to be 0, so the value read later can come only from this
    // fence.
    dcb.EndOfPipe(guest.Address(0x100), 0x600d);
    MapHostBuffer(dcb.Words().data(), dcb.Size() * 4);
    Submit(dcb);
    ASSERT_TRUE(interrupts.WaitFor(64));
    Pm4Stream acb;
    // Destination select 5 goes to memory, unlike select 0, which the table above expects to be
    // dropped.
    acb.Packet(Op::WriteData, {5u << 8, Pm4Stream::Lo(guest.Address(0x108)),
                               Pm4Stream::Hi(guest.Address(0x108)), 0xbeef});
    MapHostBuffer(acb.Words().data(), acb.Size() * 4);
    liverpool->SubmitAsc(vqid, acb.Words());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(raster->WorkCalls().size(), 1u);
    EXPECT_EQ(guest.Load<u64>(0x100), 0x600du);
    EXPECT_EQ(guest.Load<u32>(0x108), 0xbeefu);
}

// A RELEASE_MEM that stores GDS words waits for the GPU once for all of
// them and writes them in one guest write: 4 words land whole, and a store
// of 65535 words that runs off guest memory is refused with one line,
// leaving the bytes inside untouched.
// The same guest memory, interrupts and renderer calls whether the packets
// run here, on the back by synchronous calls, or posted to run ahead (the
// split registrations of this suite): memory writes, a DMA fill, a release
// with its interrupt and the wait on it, an indirect buffer whose release
// is directly followed by the wait on it (forwarded when fences are), and
// a WRITE_DATA that rewrites a later packet of its own ring.
TEST_F(LiverpoolTest, ComputeWritesReleasesAndWaitsLandTheSameOnEveryRoute) {
    constexpr size_t kRing = 0x1000;
    // The 8-byte label ends exactly where the indirect buffer's words begin: 0x3000 + 8 = 0x3008.
    // Writing the label must leave those words alone although they are neighbours.
    constexpr size_t kLabelBeforeIb = 0x3000;
    constexpr size_t kIb = 0x3008;
    constexpr size_t kA = 0x600, kD = 0x610, kE = 0x618, kLabel = 0x620, kFill = 0x700;
    Pm4Stream ib;
    // Data select 2 stores all 64 bits and interrupt select 0 raises nothing, so this release does
    // not appear among the interrupts checked at the end.
    ib.ReleaseMem(guest.Address(kLabelBeforeIb), 0x2222, 2, 0);
    ib.WaitMem(guest.Address(kLabelBeforeIb), 3, 0x2222);
    ib.WriteData(guest.Address(kD), {0xD1});
    Place(guest, kIb, ib);

    Pm4Stream acb;
    acb.WriteData(guest.Address(kA), {0xA1});
    // Source select 2 takes the value 0xF1 from the packet itself, which turns the copy into a
    // 16-byte fill seen by the renderer as FillBuffer.
    acb.Packet(Op::DmaData,
               {2u << 29, 0xF1, 0, Pm4Stream::Lo(guest.Address(kFill)),
                Pm4Stream::Hi(guest.Address(kFill)), 16},
               AmdGpu::PM4ShaderType::Compute);
    // Interrupt select 2 raises the number of the queue's pipe, which is also 2 here. The wait
    // after it depends on the label this release writes.
    acb.ReleaseMem(guest.Address(kLabel), 0x1111, 2, 2);
    acb.WaitMem(guest.Address(kLabel), 3, 0x1111);
    acb.IndirectBuffer(Op::IndirectBuffer, guest.Address(kIb), static_cast<u32>(ib.Size()));
    // Rewrites the data dword of the WRITE_DATA after it (5 dwords on).
    const size_t rewrite = acb.Size();
    // A WRITE_DATA with one value is 5 dwords long and its value is dword 4, so the target lies 5
    // + 4 = 9 dwords after the start of this packet.
    acb.WriteData(guest.Address(kRing + (rewrite + 5 + 4) * 4), {0xE1});
    acb.WriteData(guest.Address(kE), {0xE0});
    // The stream is placed in one piece, so it must fit the 64 dwords the queue is mapped with.
    ASSERT_LE(acb.Size(), 64u);
    const auto ring = Place(guest, kRing, acb);
    u32 read_ptr = 0;
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(kRing), &read_ptr, 64, 2);
    liverpool->SubmitAsc(vqid, ring);
    ASSERT_TRUE(WaitIdle());

    EXPECT_EQ(guest.Load<u32>(kA), 0xA1u);
    EXPECT_EQ(guest.Load<u64>(kLabel), 0x1111u);
    EXPECT_EQ(guest.Load<u64>(kLabelBeforeIb), 0x2222u);
    EXPECT_EQ(guest.Load<u32>(kD), 0xD1u);
    // 0xE1 and not 0xE0: the later packet has to be read after the earlier one has rewritten it. A
    // route that runs ahead on words it took before would store 0xE0.
    EXPECT_EQ(guest.Load<u32>(kE), 0xE1u);
    EXPECT_EQ(read_ptr, acb.Size());
    EXPECT_THAT(interrupts.Work(), ElementsAre(2u));
    EXPECT_THAT(raster->Calls(), ::testing::Contains(fmt::format(
                                     "FillBuffer({:#x}, 16, 0xf1, false)", guest.Address(kFill))));
}

// Back actions as the draw engine's packets reach them (executed at once,
// or posted to the back with the split on).
TEST_F(LiverpoolTest, FencesDumpsAndTheExemptDmaActAsTheBackDoes) {
    // The top bit of a dumped counter marks it as valid.
    constexpr u64 kValid = u64{1} << 63;
    Pm4Stream dcb;
    // Data select 2 with interrupt select 2: the data is written and the interrupt raised.
    dcb.EndOfPipe(guest.Address(0x100), 0x1122334455667788ull, 2, 2);
    // Interrupt only: nothing written.
    dcb.EndOfPipe(guest.Address(0x108), 0x99, 0, 1);
    // The exempt DMA_DATA form: no fill.
    dcb.Packet(Op::DmaData, {2u << 29, 0xF1, 0, AmdGpu::Liverpool::kMtbExemptDmaWord, 0, 16});
    // Occlusion counters: a begin dump, then the end dump of the same block.
    dcb.Packet(Op::EventWrite,
               {AmdGpu::Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(guest.Address(0x400)),
                Pm4Stream::Hi(guest.Address(0x400))});
    dcb.Packet(Op::EventWrite,
               {AmdGpu::Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(guest.Address(0x408)),
                Pm4Stream::Hi(guest.Address(0x408))});
    // Another event does nothing.
    dcb.Packet(Op::EventWrite,
               {0x138, Pm4Stream::Lo(guest.Address(0x500)), Pm4Stream::Hi(guest.Address(0x500))});
    // Preset to a value other than 0, so that a fence wrongly writing 0 or 0x99 would be noticed.
    guest.AtomicStore<u64>(0x108, 7);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0x100), 0x1122334455667788ull);
    EXPECT_EQ(guest.Load<u64>(0x108), 7u);
    // One for each end-of-pipe packet, including the one that writes no data.
    EXPECT_THAT(interrupts.Work(), ElementsAre(64u, 64u));
    for (const std::string& call : raster->Calls()) {
        EXPECT_EQ(call.find("FillBuffer"), std::string::npos) << call;
    }
    for (u32 slot = 0; slot < AmdGpu::Liverpool::kOcclusionSlots; ++slot) {
        const u64 begin = guest.Load<u64>(0x400 + slot * 16);
        const u64 end = guest.Load<u64>(0x408 + slot * 16);
        EXPECT_EQ(begin & kValid, kValid) << slot;
        // Both words carry the valid bit, which cancels in the subtraction and leaves the fixed
        // step between the two dumps.
        EXPECT_EQ(end - begin, AmdGpu::Liverpool::kOcclusionFakeStep) << slot;
    }
    EXPECT_EQ(guest.Load<u64>(0x500), 0u);
}

// Global because the hook is a plain function pointer, and the function stored there cannot
// capture a local counter.
std::atomic<u32> g_label_fences{0};

TEST_F(LiverpoolTest, AComputeWriteWaitsForTheDeferredReadProtections) {
    // The unary plus turns the captureless lambda into the function pointer the atomic holds.
    VideoCore::g_label_protect_fence.store(+[] { g_label_fences.fetch_add(1); });
    g_label_fences = 0;
    alignas(64) static u32 ring[32];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 32, 0);
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x300), {1});
    acb.WriteData(guest.Address(0x304), {2});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    // Taken out after idle, when no write can still call it, and before the checks, so that other
    // tests do not run into this hook.
    VideoCore::g_label_protect_fence.store(nullptr);
    EXPECT_EQ(guest.Load<u32>(0x304), 2u);
    // Each write, on every route (at once, by a synchronous call, posted).
    EXPECT_EQ(g_label_fences.load(), 2u);
}

TEST_F(LiverpoolTest, AFlipMarkerRaisesItsInterruptWithoutARenderer) {
    // The marker must raise its interrupt by itself, without a renderer to pass the flip to.
    liverpool->SetRasterizer(nullptr);
    Pm4Stream dcb;
    dcb.Packet(Op::Nop, {0x68750776});
    Submit(dcb);
    ASSERT_TRUE(interrupts.WaitFor(8));
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(interrupts.Work(), ElementsAre(8u));
}

// With a renderer, the flip is noted to it before the interrupt is raised.
TEST_F(LiverpoolTest, AFlipMarkerIsNotedToTheRendererBeforeItsInterrupt) {
    // The start value stands for a callback that was not called, so it cannot be mistaken for the
    // expected 0.
    std::atomic<size_t> raised_at_flip{~size_t{0}};
    // Runs when the flip is noted and records how many interrupts had been raised by then. 0 means
    // the note came first.
    raster->on_flip = [&] { raised_at_flip.store(interrupts.Work().size()); };
    Pm4Stream dcb;
    dcb.Packet(Op::Nop, {0x68750776});
    Submit(dcb);
    ASSERT_TRUE(interrupts.WaitFor(8));
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(interrupts.Work(), ElementsAre(8u));
    EXPECT_EQ(raster->Flips(), 1u);
    EXPECT_EQ(raised_at_flip.load(), 0u);
    // The command processor is ended while raised_at_flip, which on_flip captures by reference,
    // still exists.
    liverpool.reset();
}

TEST_F(LiverpoolTest, AnOcclusionDumpOutsideGuestMemoryIsLoggedAndSkipped) {
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    Pm4Stream dcb;
    // The block's last slots run past the arena's end.
    const u64 address = guest.Address(GuestArena::kSize - 0x40);
    dcb.Packet(Op::EventWrite, {AmdGpu::Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(address),
                                Pm4Stream::Hi(address)});
    dcb.Packet(Op::EventWrite, {AmdGpu::Liverpool::kOcclusionDumpEvent, 0x10, 0});
    // The words are put inside the arena, at a distance from the dump, so they lie in the guest
    // window and need no MapHostBuffer.
    const auto words = Place(guest, 0x1000, dcb);
    const std::string log = Captured([&] {
        liverpool->SubmitGfx(words, {});
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                         "Occlusion counter dump to {:#x} is not in guest memory; not written",
                         address + 0x40)));
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "Occlusion counter dump to 0x10 is not in guest memory; not written"));
    // Slots that fit are still written: the first one has its valid bit set although later ones
    // were skipped.
    EXPECT_EQ(guest.Load<u64>(GuestArena::kSize - 0x40) >> 63, 1u);
}

TEST_F(LiverpoolTest, ReleaseMemGdsStoreWaitsOnceAndWritesWhole) {
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    const u32 vqid = liverpool->MapComputeQueue(0, nullptr, 0, 0);
    // Builds a RELEASE_MEM with data select 5, which stores GDS words. The count goes into the
    // high half of one dword and the offset into the low half, so 4 words at offset 8 are
    // 0x00040008.
    const auto store = [](u64 address, u32 offset, u32 words) {
        return std::vector<u32>{AmdGpu::PM4Type3Header(Op::ReleaseMem, 6),
                                0x528,
                                5u << 29,
                                Pm4Stream::Lo(address),
                                Pm4Stream::Hi(address),
                                words << 16 | offset,
                                0};
    };
    std::vector<u32> small = store(guest.Address(0x200), 8, 4);
    MapHostBuffer(small.data(), small.size() * 4);
    liverpool->SubmitAsc(vqid, small);
    ASSERT_TRUE(WaitIdle());
    // A single call for all four words, so the GPU is waited for once and not once per word.
    EXPECT_THAT(raster->WorkCalls(), ElementsAre("ReadGdsWordsAfterIdle(8, 4)"));
    for (u32 i = 0; i < 4; ++i) {
        // The recording rasterizer fills its answer by offset: word 0 is 0x6D5 + 8 = 0x6DD, word 1
        // is 0x6E1. A shifted or repeated word would show.
        EXPECT_EQ(guest.Load<u32>(0x200 + 4 * i), 0x6D5u + 8 + 4 * i) << i;
    }

    // 65,535 words are 262,140 bytes, aimed at the last 64 bytes of the arena.
    std::vector<u32> off_the_end = store(guest.Address(GuestArena::kSize - 64), 0, 0xFFFF);
    MapHostBuffer(off_the_end.data(), off_the_end.size() * 4);
    ::testing::internal::CaptureStderr();
    liverpool->SubmitAsc(vqid, off_the_end);
    ASSERT_TRUE(WaitIdle());
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("RELEASE_MEM fence at", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    // The GDS words are still read for the refused store; it is the guest write that does not
    // happen.
    EXPECT_EQ(raster->WorkCalls().size(), 2u);
    EXPECT_EQ(raster->WorkCalls().back(), "ReadGdsWordsAfterIdle(0, 65535)");
    // The range starts inside guest memory, but a store that does not fit as a whole must not
    // write the part that would.
    EXPECT_EQ(guest.Load<u64>(GuestArena::kSize - 64), 0u);
}

// A stream of drops is no flood: the first 16 drops are logged, then every
// power of two, each with its running count.
TEST_F(LiverpoolTest, DropLinesThinOutAfterTheFirstSixteen) {
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    AmdGpu::ResetDropCount();
    std::vector<u32> dcb;
    // One hundred unknown packets of two dwords, each dropped on its own, so the count runs to
    // 100.
    for (u32 i = 0; i < 100; ++i) {
        dcb.push_back(AmdGpu::PM4Type3Header(Op(0x99), 1));
        dcb.push_back(i);
    }
    MapHostBuffer(dcb.data(), dcb.size() * 4);
    ::testing::internal::CaptureStderr();
    liverpool->SubmitGfx(dcb, {});
    ASSERT_TRUE(WaitIdle());
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("opcode 0x99", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u + 2u) << log; // 1 to 16, 32 and 64
    EXPECT_NE(log.find("(drop #64)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(drop #17)"), std::string::npos) << log;
}

TEST_F(LiverpoolTest, PacketsPastTheirBufferEndItWithoutBeingRead) {
    struct Case {
        const char* what;
        std::vector<u32> dcb; // exactly sized: ASan sees any read past it
        const char* log;
    };
    using AmdGpu::PM4Type3Header;
    // The first row announces 1 + 5 dwords where 4 exist. The COND_EXEC row reads a zero byte at
    // 0x80 and so must skip 100 dwords behind its own 4, which gives 104. The addresses 0x1000 and
    // 0x40 lie outside the window set below.
    const Case cases[] = {
        {"count past the buffer",
         {PM4Type3Header(Op::DrawIndex2, 5), 3, 0, 0},
         "packet length exceeds remaining submission size. Packet dword count=6, remaining "
         "submission dwords=4"},
        {"draw shorter than its fields",
         {PM4Type3Header(Op::DrawIndex2, 1), 3},
         "PM4 DRAW_INDEX_2 packet of 2 dwords is shorter than the 6 dwords it needs; skipped"},
        {"COND_EXEC skipping past the end",
         {PM4Type3Header(Op::CondExec, 3), Pm4Stream::Lo(guest.Address(0x80)),
          Pm4Stream::Hi(guest.Address(0x80)), 100},
         "Packet dword count=104, remaining submission dwords=4"},
        {"indirect buffer outside guest memory",
         {PM4Type3Header(Op::IndirectBuffer, 3), 0x1000, 0, 16},
         "INDIRECT_BUFFER at 0x1000 of 16 dwords is not in guest memory; skipped"},
        {"fence outside guest memory",
         {PM4Type3Header(Op::EventWriteEop, 5), 0x514, 0x40, 2u << 29, 1, 0},
         "EVENT_WRITE_EOP fence at 0x40 is not in guest memory; not written"},
    };
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> dcb = c.dcb;
        MapHostBuffer(dcb.data(), dcb.size() * 4);
        ::testing::internal::CaptureStderr();
        liverpool->SubmitGfx(dcb, {});
        ASSERT_TRUE(WaitIdle());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    EXPECT_TRUE(raster->WorkCalls().empty());
    // The refused fence has interrupt select 0, so no interrupt is due from it either.
    EXPECT_TRUE(interrupts.Work().empty());

    // The queue still works afterwards.
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    MapHostBuffer(dcb.Words().data(), dcb.Size() * 4);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(raster->WorkCalls().size(), 1u);
}

TEST_F(LiverpoolTest, IndirectBuffersCallingThemselvesStopAtTheirDepth) {
    const u64 address = guest.Address(0xE00);
    Pm4Stream ib;
    // The buffer consists of one 4-dword packet that calls the buffer's own address, so it would
    // nest without end if the depth were not limited.
    ib.IndirectBuffer(Op::IndirectBuffer, address, 4);
    std::memcpy(guest.bytes.data() + 0xE00, ib.Words().data(), ib.Size() * 4);
    Pm4Stream dcb;
    dcb.IndirectBuffer(Op::IndirectBuffer, address, 4);
    // Behind the call in the outermost buffer. One draw shows that the chain unwinds to the top
    // after the limit is hit and that the outer buffer resumes.
    dcb.DrawIndex2(3, 0);
    ::testing::internal::CaptureStderr();
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nests deeper than 8 buffers; skipped"), std::string::npos) << log;
    EXPECT_EQ(raster->WorkCalls().size(), 1u);
}

TEST_F(LiverpoolTest, DrawEngineCornerCases) {
    // Only fillers; COND_EXEC on a zero byte skips exactly its count; a
    // dispatch with initiator bit 0 clear stores the counts only; an empty
    // draw buffer still runs its whole constant buffer.
    guest.bytes[0x90] = 0;
    guest.AtomicStore<u32>(0x94, 0x100); // only the low byte counts: zero
    Pm4Stream dcb;
    dcb.Raw({AmdGpu::kPM4Type2Header, AmdGpu::kPM4Type2Header});
    // Skips 6 dwords, exactly the length of the DRAW_INDEX_2 behind it. One more or one less would
    // make the next header come out of the middle of a packet.
    dcb.Packet(Op::CondExec,
               {Pm4Stream::Lo(guest.Address(0x94)), Pm4Stream::Hi(guest.Address(0x94)), 6});
    dcb.DrawIndex2(1, 0); // skipped: 6 dwords
    dcb.DrawIndex2(2, 0);
    // The last word has bit 0 clear, so no dispatch appears among the renderer calls while DimZ
    // still becomes 5.
    dcb.Packet(Op::DispatchDirect, {3, 4, 5, 0});
    Submit(dcb);

    Pm4Stream ccb;
    ccb.Packet(Op::WriteConstRam, {0, 0x51});
    ccb.Packet(Op::DumpConstRam,
               {0, 1, Pm4Stream::Lo(guest.Address(0xA0)), Pm4Stream::Hi(guest.Address(0xA0))});
    Pm4Stream empty;
    // The draw buffer has no packets that could wait for the constant engine, so running the
    // constant buffer must not depend on them.
    Submit(empty, &ccb);
    ASSERT_TRUE(WaitIdle());

    EXPECT_THAT(raster->WorkCalls(),
                ::testing::ElementsAre("Draw(true, 0) indices=2 initiator=0x0 base=0x0"));
    EXPECT_EQ(liverpool->QueueComputeProgram(0).DimZ(), 5u);
    EXPECT_EQ(guest.Load<u32>(0xA0), 0x51u);
}

} // namespace
} // namespace test
