// Guest values a game could get wrong or make up: addresses at the top of
// the address space, words outside guest memory, read pointers that are not
// guest words, and many queues waiting inside indirect buffers at once. Each
// ends in a logged refusal or the right result, never a host fault.
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/support/event_bound.h"

namespace test {
namespace {

using AmdGpu::PM4ItOpcode;
using Op = PM4ItOpcode;
using ::testing::ElementsAre;

constexpr u32 kHostileEqual = 3;
constexpr auto kCompute = AmdGpu::PM4ShaderType::Compute;

// Submits `buffer` to the draw queue or to a compute ring of its own, lets
// it reach its wait, runs `while_waiting` (which takes guest memory away
// and may end the wait) and waits for the queues to go idle; returns what
// was logged meanwhile.
std::string RunWhileWaiting(AmdGpu::Liverpool& liverpool, std::span<const u32> buffer, bool compute,
                            const std::function<void()>& while_waiting,
                            const std::function<bool()>& wait_idle) {
    alignas(256) static u32 ring_read[1];
    return Captured([&] {
        if (compute) {
            const u32 vqid = liverpool.MapComputeQueue(reinterpret_cast<uintptr_t>(buffer.data()),
                                                       ring_read, 1024, 0);
            liverpool.SubmitAsc(vqid, buffer);
        } else {
            liverpool.SubmitGfx(buffer, {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        EXPECT_FALSE(liverpool.Idle());
        while_waiting();
        EXPECT_TRUE(wait_idle());
    });
}

TEST_F(LiverpoolTest, IndirectBuffersWaitingOnOtherQueuesLeaveThisQueuesDepthAlone) {
    // More compute queues than the nesting limit, each suspended inside an
    // indirect buffer; a graphics indirect buffer must still run.
    constexpr u32 kQueues = 10;
    static u32 rings[kQueues][8];
    std::vector<u32> read_ptrs(kQueues, 0);
    const u64 gate = guest.Address(0x2F00);
    for (u32 q = 0; q < kQueues; ++q) {
        Pm4Stream ib;
        ib.WriteData(guest.Address(0x3000 + 4 * q), {1});
        ib.WaitMem(gate, kHostileEqual, 1);
        const size_t at = 0x3400 + 0x100 * q;
        std::memcpy(guest.bytes.data() + at, ib.Words().data(), ib.Size() * 4);
        Pm4Stream ring;
        ring.IndirectBuffer(Op::IndirectBuffer, guest.Address(at), static_cast<u32>(ib.Size()));
        std::copy(ring.Words().begin(), ring.Words().end(), rings[q]);
        const u32 vqid =
            liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(rings[q]), &read_ptrs[q], 8, 0);
        liverpool->SubmitAsc(vqid, {rings[q], ring.Size()});
    }
    ASSERT_TRUE(WaitUntil([&] {
        for (u32 q = 0; q < kQueues; ++q) {
            if (guest.AtomicLoad<u32>(0x3000 + 4 * q) != 1) {
                return false;
            }
        }
        return true;
    }));

    Pm4Stream draws;
    draws.DrawIndex2(3, 0);
    std::memcpy(guest.bytes.data() + 0x4800, draws.Words().data(), draws.Size() * 4);
    Pm4Stream dcb;
    dcb.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x4800), static_cast<u32>(draws.Size()));
    Submit(dcb);
    EXPECT_TRUE(WaitUntil([&] { return raster->WorkCalls().size() == 1; }));

    guest.AtomicStore<u32>(0x2F00, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_THAT(raster->WorkCalls(), ElementsAre("Draw(true, 0) indices=3 initiator=0x0 base=0x0"));
    for (u32 q = 0; q < kQueues; ++q) {
        EXPECT_EQ(read_ptrs[q], 4u) << q;
    }
}

TEST_F(LiverpoolTest, DmaIntoCountsOutsideItsBufferIsACopyNotAPatch) {
    // Only a destination on the counts of a DISPATCH_DIRECT inside the same
    // buffer turns that dispatch indirect; every other destination, however
    // it wraps, is an ordinary copy.
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    const u64 begin = reinterpret_cast<uintptr_t>(ring);
    const u64 source = guest.Address(0x600);
    struct Case {
        const char* what;
        u64 destination;
    };
    const Case cases[] = {
        {"top of the address space", ~u64{0} - 3},
        {"eight bytes below the top", ~u64{0} - 7},
        {"before the buffer", begin - 4},
        {"running past the buffer's end", begin + 11 * 4 - 8},
        {"unaligned on the counts", begin + 8 * 4 + 2},
        {"on the DMA packet itself", begin + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = raster->WorkCalls().size();
        Pm4Stream acb;
        acb.Packet(Op::DmaData,
                   {0, Pm4Stream::Lo(source), Pm4Stream::Hi(source), Pm4Stream::Lo(c.destination),
                    Pm4Stream::Hi(c.destination), 12},
                   kCompute);
        acb.Packet(Op::DispatchDirect, {1, 2, 3, 1}, kCompute); // dwords 7-11
        std::copy(acb.Words().begin(), acb.Words().end(), ring);
        liverpool->SubmitAsc(vqid, {ring, acb.Size()});
        ASSERT_TRUE(WaitIdle());
        const std::vector<std::string> calls = raster->WorkCalls();
        EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
                    ElementsAre(fmt::format("CopyBuffer({:#x}, {:#x}, 12, false, false)",
                                            c.destination, source),
                                "DispatchDirect() groups=1x2x3"));
    }
}

TEST_F(LiverpoolTest, ComputeAddressesOutsideGuestMemoryAreRefusedAndLogged) {
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    alignas(64) static u32 ring[64];
    MapHostBuffer(ring, sizeof(ring));
    u32 read_ptr = 0;
    // The read pointer lives outside the window: the ring runs without it.
    std::string log = Captured([&] {
        const u32 vqid =
            liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 2);
        struct Case {
            const char* what;
            std::vector<u32> acb;
            const char* log;
        };
        const u64 top = ~u64{0} - 3;
        using AmdGpu::PM4Type3Header;
        const Case cases[] = {
            {"WRITE_DATA wrapping the address space",
             {PM4Type3Header(Op::WriteData, 5), 5u << 8, Pm4Stream::Lo(top), Pm4Stream::Hi(top), 1,
              2},
             "WRITE_DATA of 8 bytes to 0xfffffffffffffffc is not in guest memory; not written"},
            {"semaphore wait outside guest memory",
             {PM4Type3Header(Op::MemSemaphore, 2), 0x40, 7u << 29},
             "MEM_SEMAPHORE at 0x40 is not in guest memory; not waited for"},
            {"semaphore signal outside guest memory",
             {PM4Type3Header(Op::MemSemaphore, 2), 0x40, 6u << 29},
             "MEM_SEMAPHORE at 0x40 is not in guest memory; not signalled"},
            {"release fence at the top of the address space",
             {PM4Type3Header(Op::ReleaseMem, 6), 0x514, 2u << 24 | 2u << 29, Pm4Stream::Lo(top),
              Pm4Stream::Hi(top), 1, 2},
             "RELEASE_MEM fence at 0xfffffffffffffffc is not in guest memory; not written"},
            {"indirect buffer of the largest size at the top",
             {PM4Type3Header(Op::IndirectBuffer, 3), 0xFFFFFFF0u, 0xFFFF, 0xFFFFF},
             "INDIRECT_BUFFER at 0xfffffffffff0 of 1048575 dwords is not in guest memory; skipped"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::copy(c.acb.begin(), c.acb.end(), ring);
            liverpool->SubmitAsc(vqid, {ring, c.acb.size()});
            ASSERT_TRUE(WaitIdle());
        }
    });
    EXPECT_THAT(log, ::testing::HasSubstr("is not an aligned word of guest memory; not kept"));
    for (const char* expected :
         {"WRITE_DATA of 8 bytes to 0xfffffffffffffffc",
          "MEM_SEMAPHORE at 0x40 is not in guest "
          "memory; not waited for",
          "MEM_SEMAPHORE at 0x40 is not in guest memory; not signalled",
          "RELEASE_MEM fence at 0xfffffffffffffffc", "INDIRECT_BUFFER at 0xfffffffffff0"}) {
        EXPECT_THAT(log, ::testing::HasSubstr(expected));
    }
    EXPECT_EQ(read_ptr, 0u);
    EXPECT_TRUE(raster->WorkCalls().empty());
    EXPECT_THAT(interrupts.Work(), ElementsAre(2u)); // the release still raises its interrupt
}

TEST_F(LiverpoolTest, ReadPointersThatAreNotGuestWordsAreNotKept) {
    alignas(64) static u32 ring[16];
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x800), {7});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    guest.AtomicStore<u64>(0x700, ~u64{0});
    auto* unaligned = reinterpret_cast<u32*>(guest.bytes.data() + 0x702);
    const std::string log = Captured([&] {
        const u32 vqid =
            liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), unaligned, 16, 0);
        liverpool->SubmitAsc(vqid, {ring, acb.Size()});
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_THAT(log, ::testing::HasSubstr("is not an aligned word of guest memory; not kept"));
    EXPECT_EQ(guest.Load<u64>(0x700), ~u64{0});
    EXPECT_EQ(guest.Load<u32>(0x800), 7u);
}

TEST_F(LiverpoolTest, BuffersThatRunOffGuestMemoryAreDroppedAtTheFirstUnreadablePacket) {
    // The window ends inside the buffer: the packets before its end run, the
    // one it cuts is never read, and the queue goes on with the next buffer.
    Pm4Stream dcb;
    dcb.WriteData(guest.Address(0x100), {1});
    const size_t cut = dcb.Size();
    dcb.WriteData(guest.Address(0x104), {2});
    const std::span<const u32> placed = Place(guest, 0x8000, dcb);
    SetGuestWindow(guest.Address(0), 0x8000 + cut * 4);
    const std::string log = Captured([&] {
        liverpool->SubmitGfx(placed, {});
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_THAT(log,
                ::testing::HasSubstr(DroppedDrawBuffer(placed, guest.Address(0x8000 + cut * 4))));
    EXPECT_EQ(guest.Load<u32>(0x100), 1u);
    EXPECT_EQ(guest.Load<u32>(0x104), 0u);

    Pm4Stream next;
    next.WriteData(guest.Address(0x108), {3});
    liverpool->SubmitGfx(Place(guest, 0x4000, next), {});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x108), 3u);
}

TEST_F(LiverpoolTest, BuffersUnmappedWhileTheProcessorWaitsInThemAreNotReadAgain) {
    // Each buffer waits on a label in the lower half of the arena; while it
    // waits, its own half is unmapped. Its wait ends, and what follows the
    // wait is never read: the buffer is dropped.
    const u64 label = guest.Address(0x100);
    struct Case {
        const char* what;
        bool compute;
        bool indirect;
        const char* log;
    };
    const Case cases[] = {
        {"draw command buffer", false, false, "Draw command buffer at"},
        {"indirect buffer", false, true, "Draw command buffer at"},
        {"compute ring", true, false, "Compute ring at"},
        {"compute indirect buffer", true, true, "Compute indirect buffer at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
        guest.AtomicStore<u32>(0x100, 0);
        guest.AtomicStore<u32>(0x104, 0);
        Pm4Stream waits;
        waits.WaitMem(label, kHostileEqual, 1, ~0u);
        waits.WriteData(guest.Address(0x104), {7});
        std::span<const u32> buffer = Place(guest, 0x8000, waits);
        Pm4Stream outer;
        if (c.indirect) {
            outer.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x8000),
                                 static_cast<u32>(waits.Size()));
            buffer = Place(guest, 0xC000, outer);
        }
        const std::string log = RunWhileWaiting(
            *liverpool, buffer, c.compute,
            [&] {
                SetGuestWindow(guest.Address(0), 0x8000);
                guest.AtomicStore<u32>(0x100, 1);
            },
            [&] { return WaitIdle(); });
        EXPECT_THAT(log, ::testing::HasSubstr(c.log));
        EXPECT_THAT(log, ::testing::HasSubstr("is not readable guest memory at"));
        EXPECT_EQ(guest.Load<u32>(0x104), 0u);
    }
}

TEST_F(LiverpoolTest, WordsUnmappedWhileTheProcessorPollsThemEndTheirWait) {
    // Each queue waits on a word in the arena's first page; while it waits,
    // that page leaves guest memory (its buffer stays). The wait ends with
    // an error line and the packets after it run.
    const u64 word = guest.Address(0x100);
    struct Case {
        const char* what;
        bool compute;
        bool semaphore;
        const char* packet;
    };
    const Case cases[] = {
        {"WAIT_REG_MEM on the draw queue", false, false, "WAIT_REG_MEM"},
        {"WAIT_REG_MEM on a compute ring", true, false, "WAIT_REG_MEM"},
        {"semaphore wait on the draw queue", false, true, "MEM_SEMAPHORE"},
        {"semaphore wait on a compute ring", true, true, "MEM_SEMAPHORE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
        guest.AtomicStore<u64>(0x100, 0);
        guest.AtomicStore<u32>(0x2000, 0);
        Pm4Stream waits;
        if (c.semaphore) {
            waits.Semaphore(word, false);
        } else {
            waits.WaitMem(word, kHostileEqual, 1, ~0u);
        }
        waits.WriteData(guest.Address(0x2000), {7});
        const std::span<const u32> buffer = Place(guest, 0x8000, waits);
        const std::string log = RunWhileWaiting(
            *liverpool, buffer, c.compute,
            [&] { SetGuestWindow(guest.Address(0x1000), GuestArena::kSize - 0x1000); },
            [&] { return WaitIdle(); });
        EXPECT_THAT(log,
                    ::testing::HasSubstr(fmt::format(
                        "{} at {:#x} is not in guest memory; not waited for", c.packet, word)));
        EXPECT_EQ(guest.Load<u32>(0x2000), 7u);
        // The word was never written while it was out.
        EXPECT_EQ(guest.Load<u64>(0x100), 0u);
    }
}

TEST_F(LiverpoolTest, ReadPointersUnmappedAfterTheMappingAreNoLongerWritten) {
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    auto* read_ptr = reinterpret_cast<u32*>(guest.bytes.data() + 0x200);
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x100), {1});
    const std::span<const u32> ring = Place(guest, 0x8000, acb);
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring.data()), read_ptr, 1024, 0);
    // The read pointer's page leaves guest memory before the ring runs.
    SetGuestWindow(guest.Address(0x1000), GuestArena::kSize - 0x1000);
    guest.AtomicStore<u32>(0x200, 0xABCD);
    const std::string log = Captured([&] {
        liverpool->SubmitAsc(vqid, ring);
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_THAT(log, ::testing::HasSubstr("is no longer guest memory; not kept"));
    EXPECT_EQ(guest.Load<u32>(0x200), 0xABCDu);
}

TEST_F(LiverpoolTest, UnmappingABusyComputeQueueLeavesItsTaskARecord) {
    // The ring waits on a label; its queue is unmapped and the slot mapped
    // again (and the table grown) before the wait ends. The task finishes
    // with the record it started with: under AddressSanitizer any use of an
    // erased record is reported. The ring says when it runs (however long
    // the processor's threads take to wake).
    auto* read_ptr = reinterpret_cast<u32*>(guest.bytes.data() + 0x200);
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x108), {1});
    acb.WaitMem(guest.Address(0x100), kHostileEqual, 1);
    acb.WriteData(guest.Address(0x104), {5});
    const std::span<const u32> ring = Place(guest, 0x8000, acb);
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring.data()), read_ptr, 1024, 0);
    liverpool->SubmitAsc(vqid, ring);
    ASSERT_TRUE(WaitUntil([&] { return guest.AtomicLoad<u32>(0x108) == 1; }));
    liverpool->UnmapComputeQueue(vqid);
    std::vector<u32> others(8, 0);
    for (u32& other : others) {
        liverpool->MapComputeQueue(guest.Address(0x9000), &other, 1024, 1);
    }
    guest.AtomicStore<u32>(0x100, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x104), 5u);
    EXPECT_EQ(guest.Load<u32>(0x200), static_cast<u32>(acb.Size()));
}

TEST_F(LiverpoolTest, UnmapAndSubmitFromManyThreadsWhileTasksWait) {
    // Game threads map, ring and unmap queues while the processor runs their
    // rings; the records live as long as the tasks that use them.
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 50;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const size_t at = 0x8000 + 0x1000 * t;
            Pm4Stream acb;
            acb.WriteData(guest.Address(0x400 + 4 * t), {1});
            acb.WaitMem(guest.Address(0x100), kHostileEqual, 1);
            const std::span<const u32> ring = Place(guest, at, acb);
            for (u32 round = 0; round < kRounds; ++round) {
                const u32 vqid = liverpool->MapComputeQueue(
                    reinterpret_cast<uintptr_t>(ring.data()), nullptr, 1024, t);
                liverpool->SubmitAsc(vqid, ring);
                liverpool->UnmapComputeQueue(vqid);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    guest.AtomicStore<u32>(0x100, 1);
    ASSERT_TRUE(WaitIdle());
    for (u32 t = 0; t < kThreads; ++t) {
        EXPECT_EQ(guest.Load<u32>(0x400 + 4 * t), 1u);
    }
}

// A REWIND holds its queue until the guest sets the valid bit in command
// memory, wherever the packet stands in the ring: whole in one submission,
// cut by the ring's end after its header (the valid word opens the next
// submission), or a REWIND whose made-up length carries it across the end
// with its valid word still before it. Nothing after it runs before the bit
// is set; everything runs after.
TEST_F(LiverpoolTest, ComputeRewindWaitsForTheValidBitWhereverTheRingCutsIt) {
    constexpr u32 kRingDwords = 16;
    constexpr u32 kValid = 1u << 31;
    struct Case {
        const char* what;
        u32 header_at;   // the REWIND's header, in ring dwords
        u32 rewind_body; // dwords after the header (1 for a well-formed one)
    };
    const Case cases[] = {
        {"whole in one submission", 4, 1},
        {"cut after its header", kRingDwords - 1, 1},
        {"made-up length cut after its valid word", kRingDwords - 2, 3},
    };
    u32 round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t ring_at = 0x8000 + 0x100 * round;
        const size_t label = 0x500 + 4 * round;
        ++round;
        u32* const ring = reinterpret_cast<u32*>(guest.bytes.data() + ring_at);
        std::fill_n(ring, kRingDwords, AmdGpu::kPM4Type2Header);
        const u32 vqid =
            liverpool->MapComputeQueue(guest.Address(ring_at), nullptr, kRingDwords, 0);
        // Every dword of the rewind and the WRITE_DATA after it, in order.
        std::vector<u32> words{AmdGpu::PM4Type3Header(Op::Rewind, c.rewind_body), 0};
        words.resize(1 + c.rewind_body, 0);
        Pm4Stream tail;
        tail.WriteData(guest.Address(label), {9});
        words.insert(words.end(), tail.Words().begin(), tail.Words().end());
        const u32 end = c.header_at + static_cast<u32>(words.size());
        const u32 valid_at = (c.header_at + 1) % kRingDwords;
        if (end <= kRingDwords) {
            std::copy(words.begin(), words.end(), ring + c.header_at);
            liverpool->SubmitAsc(vqid, {ring, end});
        } else {
            // The part up to the ring's end is taken first, as the doorbell
            // does when the write offset wraps; the rest is written then.
            const u32 first = kRingDwords - c.header_at;
            std::copy_n(words.begin(), first, ring + c.header_at);
            liverpool->SubmitAsc(vqid, {ring, kRingDwords});
            ASSERT_TRUE(WaitIdle());
            std::fill_n(ring, c.header_at, AmdGpu::kPM4Type2Header);
            std::copy(words.begin() + first, words.end(), ring);
            liverpool->SubmitAsc(vqid, {ring, end - kRingDwords});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        EXPECT_EQ(guest.AtomicLoad<u32>(label), 0u);
        guest.AtomicStore<u32>(ring_at + 4 * valid_at, kValid);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(guest.AtomicLoad<u32>(label), 9u);
        liverpool->UnmapComputeQueue(vqid);
    }
}

TEST_F(LiverpoolTest, DestructionStopsAChainOfIndirectBuffersRunInOneResumption) {
    // 300 calls of itself at each of 8 levels: far more packets than the
    // processor could run before the end of the test, all without a wait.
    constexpr u32 kCalls = 300;
    Pm4Stream chain;
    for (u32 i = 0; i < kCalls; ++i) {
        chain.IndirectBuffer(Op::IndirectBuffer, guest.Address(0x8000), kCalls * 4);
    }
    const std::span<const u32> placed = Place(guest, 0x8000, chain);
    Captured([&] {
        liverpool->SubmitGfx(placed, {});
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        const auto begin = std::chrono::steady_clock::now();
        liverpool.reset();
        // Far within the chain's run, however busy the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, testing_support::kEventBound);
    });
}

// Every kind of store a back action makes, aimed below guest memory: each is
// logged and skipped (the clock and GPU-clock values and the GDS words
// included), and the queues go on.
TEST_F(LiverpoolTest, EveryKindOfBackStoreToABadAddressIsLoggedAndSkipped) {
    using AmdGpu::PM4Type3Header;
    struct Case {
        const char* what;
        bool compute;
        std::vector<u32> words;
        const char* log;
    };
    constexpr u32 kBad = 0x40;
    const auto eop = [](u32 data_sel) {
        return std::vector<u32>{
            PM4Type3Header(Op::EventWriteEop, 5), 0x514, kBad, 2u << 24 | data_sel << 29, 1, 0};
    };
    const auto release = [](u32 data_sel) {
        return std::vector<u32>{PM4Type3Header(Op::ReleaseMem, 6, AmdGpu::PM4ShaderType::Compute),
                                0x514,
                                2u << 24 | data_sel << 29,
                                kBad,
                                0,
                                1u << 16,
                                0};
    };
    const char* const kEop = "EVENT_WRITE_EOP fence at 0x40 is not in guest memory; not written";
    const char* const kRelease = "RELEASE_MEM fence at 0x40 is not in guest memory; not written";
    const char* const kEos = "EVENT_WRITE_EOS fence at 0x40 is not in guest memory; not written";
    const Case cases[] = {
        {"EOP, 32-bit data", false, eop(1), kEop},
        {"EOP, 64-bit data", false, eop(2), kEop},
        {"EOP, clock", false, eop(3), kEop},
        {"EOP, GPU clock", false, eop(4), kEop},
        {"EOS, data",
         false,
         {PM4Type3Header(Op::EventWriteEos, 4), 0x614, kBad, 2u << 29, 9},
         kEos},
        {"EOS, GDS store",
         false,
         {PM4Type3Header(Op::EventWriteEos, 4), 0x614, kBad, 1u << 29, 1u << 16},
         kEos},
        {"WRITE_DATA",
         false,
         {PM4Type3Header(Op::WriteData, 4), 5u << 8, kBad, 0, 7},
         "WRITE_DATA of 4 bytes to 0x40 is not in guest memory; not written"},
        {"semaphore signal",
         false,
         {PM4Type3Header(Op::MemSemaphore, 2), kBad, 6u << 29},
         "MEM_SEMAPHORE at 0x40 is not in guest memory; not signalled"},
        {"occlusion dump",
         false,
         {PM4Type3Header(Op::EventWrite, 3), AmdGpu::Liverpool::kOcclusionDumpEvent, kBad, 0},
         "Occlusion counter dump to 0x40 is not in guest memory; not written"},
        {"RELEASE_MEM, 32-bit data", true, release(1), kRelease},
        {"RELEASE_MEM, 64-bit data", true, release(2), kRelease},
        {"RELEASE_MEM, clock", true, release(3), kRelease},
        {"RELEASE_MEM, GPU clock", true, release(4), kRelease},
        {"RELEASE_MEM, GDS words", true, release(5), kRelease},
        {"compute WRITE_DATA",
         true,
         {PM4Type3Header(Op::WriteData, 4, AmdGpu::PM4ShaderType::Compute), 5u << 8, kBad, 0, 7},
         "WRITE_DATA of 4 bytes to 0x40 is not in guest memory; not written"},
    };
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    alignas(64) static u32 ring[64];
    MapHostBuffer(ring, sizeof(ring));
    u32 read_ptr = 0;
    u32 vqid = 0;
    Captured([&] {
        vqid = liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 1);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> words = c.words;
        const std::string log = Captured([&] {
            if (c.compute) {
                std::copy(words.begin(), words.end(), ring);
                liverpool->SubmitAsc(vqid, {ring, words.size()});
            } else {
                MapHostBuffer(words.data(), words.size() * 4);
                liverpool->SubmitGfx(words, {});
            }
            ASSERT_TRUE(WaitIdle());
        });
        EXPECT_THAT(log, ::testing::HasSubstr(c.log));
    }
    // Both queues still work afterwards.
    Pm4Stream dcb;
    dcb.WriteData(guest.Address(0x100), {0x5EED});
    const auto placed = Place(guest, 0x1000, dcb);
    liverpool->SubmitGfx(placed, {});
    Pm4Stream acb;
    acb.WriteData(guest.Address(0x104), {0xACB});
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x100), 0x5EEDu);
    EXPECT_EQ(guest.Load<u32>(0x104), 0xACBu);
}

} // namespace
} // namespace test
