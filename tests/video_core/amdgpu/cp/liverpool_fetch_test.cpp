// How the parsers read command memory: runs of packets copied ahead, each
// packet run from one copy, a header that changes between two reads never
// disagreeing with the length it was read with, and command words the guest
// writes before it releases a wait read after the wait; after a packet
// that meets the guest, the words read afresh in a run as long as the
// stretches before it, whatever the guest wrote there or unmapped.
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/runtime_api.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "video_core/amdgpu/cp/liverpool_common.h"

namespace test {
namespace {

using AmdGpu::PM4ItOpcode;
using Op = PM4ItOpcode;

constexpr u32 kFetchEqual = 3;
constexpr u32 kConfigBase = 0x2000;

// SET_CONFIG_REG packets of 1 to 41 values, and one longer than the longest
// run, each writing its own registers with values that name the packet and
// the value: a register that is not written, written twice or written from
// the wrong packet shows.
struct RegisterStream {
    Pm4Stream stream;
    std::vector<size_t> offsets;       // each packet's first dword
    std::vector<std::vector<u32>> set; // each packet's (register, value) pairs, flattened
};

RegisterStream MakeRegisterStream(u32 packets, u32 long_packet) {
    RegisterStream result;
    u32 reg = 0;
    for (u32 p = 0; p < packets; ++p) {
        const u32 values = p == long_packet ? 1100 : 1 + (p * 7) % 41;
        if (reg + values > 0xB00) {
            reg = 0;
        }
        std::vector<u32> body{reg};
        std::vector<u32> pairs;
        for (u32 v = 0; v < values; ++v) {
            body.push_back((p + 1) << 16 | v);
            pairs.insert(pairs.end(), {kConfigBase + reg + v, (p + 1) << 16 | v});
        }
        result.offsets.push_back(result.stream.PacketOf(Op::SetConfigReg, body));
        result.set.push_back(std::move(pairs));
        reg += values;
    }
    return result;
}

// The registers each packet before `ran` wrote hold its values, unless a
// later packet before `ran` wrote them; no other config register changed.
void ExpectWritten(const AmdGpu::Liverpool& liverpool, const RegisterStream& s, size_t ran) {
    std::vector<u32> expected(0xC00, 0);
    for (size_t p = 0; p < ran; ++p) {
        for (size_t i = 0; i < s.set[p].size(); i += 2) {
            expected[s.set[p][i] - kConfigBase] = s.set[p][i + 1];
        }
    }
    for (u32 reg = 0; reg < expected.size(); ++reg) {
        ASSERT_EQ(liverpool.regs[kConfigBase + reg], expected[reg]) << "register " << reg;
    }
}

TEST(TestRuntime, BackingReadsCopyEveryStartAndLength) {
    // The reader copies aligned words in pairs and fours of pairs: every
    // start (word-aligned and not) and length around those steps comes out
    // whole, and nothing after it is written.
    SetGuestWindow(0, 0);
    alignas(64) std::array<u8, 192> source{};
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<u8>(i * 7 + 1);
    }
    for (size_t start = 0; start < 16; ++start) {
        for (size_t length = 0; length <= 100; ++length) {
            SCOPED_TRACE(::testing::Message() << "start " << start << ", length " << length);
            std::array<u8, 128> copy;
            copy.fill(0xEE);
            ASSERT_TRUE(runtime_memory_read_backing(
                reinterpret_cast<uintptr_t>(source.data() + start), copy.data(), length));
            ASSERT_EQ(std::memcmp(copy.data(), source.data() + start, length), 0);
            ASSERT_EQ(copy[length], 0xEE);
        }
    }
}

TEST_F(LiverpoolTest, LongBuffersRunEveryPacketAcrossTheirReadRuns) {
    // About 10,000 dwords: packets straddle the ends of runs of every size,
    // and one packet is longer than the longest run.
    const RegisterStream s = MakeRegisterStream(480, 300);
    ASSERT_GT(s.stream.Size(), 8000u);
    ASSERT_LT(s.stream.Size() * 4, GuestArena::kSize - 0x4000);
    const std::span<const u32> placed = Place(guest, 0x4000, s.stream);
    liverpool->SubmitGfx(placed, {});
    ASSERT_TRUE(WaitIdle());
    ExpectWritten(*liverpool, s, s.offsets.size());
}

TEST_F(LiverpoolTest, RegisterPacketsBetweenOtherPacketsRunAcrossTheirReadRuns) {
    // Register packets run from the words read ahead, other packets ask for
    // them again: with NUM_INSTANCES and INDEX_TYPE packets and filler dwords
    // between them, shifted by each lead-in of filler, every packet meets
    // the end of a read run at some shift. Each register holds the value of
    // the last packet that wrote it.
    const RegisterStream s = MakeRegisterStream(200, 150);
    const u32 lead_ins[] = {0, 1, 2, 3, 5, 17, 63};
    for (const u32 lead_in : lead_ins) {
        SCOPED_TRACE(lead_in);
        std::fill_n(liverpool->regs.WritableWords(), AmdGpu::kNumRegs, 0);
        Pm4Stream mixed;
        for (u32 i = 0; i < lead_in; ++i) {
            mixed.Raw({0x80000000u});
        }
        for (size_t p = 0; p < s.offsets.size(); ++p) {
            const size_t end = p + 1 < s.offsets.size() ? s.offsets[p + 1] : s.stream.Size();
            const std::vector<u32> packet(s.stream.Words().begin() + s.offsets[p],
                                          s.stream.Words().begin() + end);
            for (const u32 word : packet) {
                mixed.Raw({word});
            }
            switch (p % 3) {
            case 0:
                mixed.Packet(Op::NumInstances, {static_cast<u32>(p + 1)});
                break;
            case 1:
                mixed.Packet(Op::IndexType, {static_cast<u32>(p % 2)});
                break;
            default:
                mixed.Raw({0x80000000u});
                break;
            }
        }
        const std::span<const u32> placed = Place(guest, 0x4000, mixed);
        liverpool->SubmitGfx(placed, {});
        ASSERT_TRUE(WaitIdle());
        ExpectWritten(*liverpool, s, s.offsets.size());
        EXPECT_EQ(liverpool->regs[AmdGpu::Reg::VgtNumInstances], 199u);
        EXPECT_EQ(liverpool->regs[AmdGpu::Reg::VgtDmaIndexType], 1u);
    }
}

TEST_F(LiverpoolTest, DroppedPacketsBetweenRegisterPacketsLeaveThemWhole) {
    // Between the register packets, packets the parser drops whole: a type-0
    // header with its registers, an unknown opcode, a context write past the
    // register file, a register packet too short for a value, a compute-only
    // opcode and, by turns, a filler and a NOP. Their bodies hold words that
    // read as SET_CONFIG_REG headers, so a parser that lost its place would
    // write them. Shifted by each lead-in of filler, every drop meets the
    // end of a read run; the stream ends with a header whose length runs
    // past the buffer. Each register holds the value of the last packet that
    // wrote it and nothing else is written.
    using AmdGpu::PM4Type3Header;
    const RegisterStream s = MakeRegisterStream(160, 90);
    const u32 lure = PM4Type3Header(Op::SetConfigReg, 2);
    const std::vector<std::vector<u32>> drops = {
        {0x0002'A000u, lure, 0x10, 0xBAD},
        {PM4Type3Header(Op(0x99), 3), lure, 0x11, 0xBAD},
        {PM4Type3Header(Op::SetContextReg, 3), 0x2FFF, lure, 0xBAD},
        {PM4Type3Header(Op::SetConfigReg, 1), 0x12},
        {PM4Type3Header(Op::ReleaseMem, 6), lure, 0x13, 0xBAD, 0, 0, 0},
        {AmdGpu::kPM4Type2Header},
        {PM4Type3Header(Op::Nop, 3), lure, 0x14, 0xBAD},
    };
    const u32 lead_ins[] = {0, 1, 2, 3, 7, 31, 63};
    for (const u32 lead_in : lead_ins) {
        SCOPED_TRACE(lead_in);
        std::fill_n(liverpool->regs.WritableWords(), AmdGpu::kNumRegs, 0);
        AmdGpu::ResetDropCount();
        Pm4Stream mixed;
        for (u32 i = 0; i < lead_in; ++i) {
            mixed.Raw({AmdGpu::kPM4Type2Header});
        }
        for (size_t p = 0; p < s.offsets.size(); ++p) {
            const size_t end = p + 1 < s.offsets.size() ? s.offsets[p + 1] : s.stream.Size();
            for (size_t w = s.offsets[p]; w < end; ++w) {
                mixed.Raw({s.stream.Words()[w]});
            }
            for (const u32 word : drops[(p + lead_in) % drops.size()]) {
                mixed.Raw({word});
            }
        }
        mixed.Raw({PM4Type3Header(Op::SetConfigReg, 0x4000), 0x20, 0xBAD});
        const std::span<const u32> placed = Place(guest, 0x4000, mixed);
        const std::string log = Captured([&] {
            liverpool->SubmitGfx(placed, {});
            ASSERT_TRUE(WaitIdle());
        });
        ExpectWritten(*liverpool, s, s.offsets.size());
        EXPECT_THAT(log, ::testing::HasSubstr("unknown PM4 type 3 opcode 0x99"));
    }
}

TEST_F(LiverpoolTest, BuffersCutByTheEndOfGuestMemoryRunEveryPacketBeforeTheCut) {
    // The window ends at a packet: in the first run, after it, and after the
    // long packet. Every packet before it runs; the buffer is dropped there.
    const RegisterStream s = MakeRegisterStream(120, 60);
    const size_t cuts[] = {3, 20, 61, 100};
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::fill_n(liverpool->regs.WritableWords(), AmdGpu::kNumRegs, 0);
        SetGuestWindow(0, 0);
        const std::span<const u32> placed = Place(guest, 0x4000, s.stream);
        SetGuestWindow(guest.Address(0), 0x4000 + s.offsets[cut] * 4);
        const std::string log = Captured([&] {
            liverpool->SubmitGfx(placed, {});
            ASSERT_TRUE(WaitIdle());
        });
        EXPECT_THAT(log, ::testing::HasSubstr(DroppedDrawBuffer(
                             placed, guest.Address(0x4000 + s.offsets[cut] * 4))));
        ExpectWritten(*liverpool, s, cut);
    }
}

TEST_F(LiverpoolTest, CommandsWrittenBeforeAWaitEndsAreTheOnesRun) {
    // The guest fills in the packet after a wait, then ends the wait. The
    // packet is read after the wait, whatever was copied before it: in a
    // draw command buffer and in a compute ring.
    const u64 label = guest.Address(0x100);
    struct Case {
        const char* what;
        std::function<void(Pm4Stream&)> wait;
        std::function<void()> release;
    };
    const Case cases[] = {
        {"WAIT_REG_MEM", [&](Pm4Stream& s) { s.WaitMem(label, kFetchEqual, 1); },
         [&] { guest.AtomicStore<u32>(0x100, 1); }},
        {"MEM_SEMAPHORE", [&](Pm4Stream& s) { s.Semaphore(label, false); },
         [&] { guest.AtomicStore<u64>(0x100, 1); }},
        {"REWIND", [&](Pm4Stream& s) { s.Packet(Op::Rewind, {0}); },
         [&] { guest.AtomicStore<u32>(0x2004, 1u << 31); }},
    };
    alignas(64) static u32 read_ptr[1];
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(0x2000), read_ptr, 1024, 0);
    const std::function<void(std::span<const u32>)> submits[] = {
        [&](std::span<const u32> dcb) { liverpool->SubmitGfx(dcb, {}); },
        [&](std::span<const u32> acb) { liverpool->SubmitAsc(vqid, acb); },
    };
    for (const auto& submit : submits) {
        SCOPED_TRACE(&submit == &submits[0] ? "draw command buffer" : "compute ring");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            guest.AtomicStore<u64>(0x100, 0);
            guest.AtomicStore<u32>(0x200, 0);
            Pm4Stream dcb;
            c.wait(dcb);
            // Room for the WRITE_DATA the guest puts there: a NOP as long.
            Pm4Stream write;
            write.WriteData(guest.Address(0x200), {7});
            const size_t slot = dcb.Packet(Op::Nop, {0, 0, 0, 0});
            ASSERT_EQ(dcb.Size() - slot, write.Size());
            dcb.Packet(Op::Nop, {0});
            submit(Place(guest, 0x2000, dcb));
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
            EXPECT_FALSE(liverpool->Idle());
            for (size_t i = 0; i < write.Size(); ++i) {
                guest.AtomicStore<u32>(0x2000 + (slot + i) * 4, write.Words()[i]);
            }
            c.release();
            ASSERT_TRUE(WaitIdle());
            EXPECT_EQ(guest.AtomicLoad<u32>(0x200), 7u);
        }
    }
}

TEST_F(LiverpoolTest, AComputeRingsReadPointerNeverLagsWhatTheGuestSees) {
    // Register runs around a label write and a wait: once the guest sees the
    // label, the read pointer has passed every packet before the write;
    // while the queue waits it stands at the wait; at the end, past all.
    constexpr u32 kRingDwords = 4096;
    Pm4Stream acb;
    const auto registers = [&](u32 packets) {
        for (u32 p = 0; p < packets; ++p) {
            acb.Packet(Op::SetShReg, {0x240 + p % 8, p, p + 1}, AmdGpu::PM4ShaderType::Compute);
        }
    };
    registers(40);
    const size_t write = acb.WriteData(guest.Address(0x100), {1});
    registers(3);
    const size_t wait = acb.WaitMem(guest.Address(0x104), kFetchEqual, 1);
    registers(30);
    ASSERT_LT(acb.Size(), kRingDwords);
    guest.AtomicStore<u32>(0x100, 0);
    guest.AtomicStore<u32>(0x104, 0);
    alignas(64) static u32 read_ptr[1];
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(0x1000), read_ptr, kRingDwords, 0);
    liverpool->SubmitAsc(vqid, Place(guest, 0x1000, acb));

    ASSERT_TRUE(WaitUntil([&] { return guest.AtomicLoad<u32>(0x100) == 1; }));
    EXPECT_GE(__atomic_load_n(read_ptr, __ATOMIC_ACQUIRE), write);
    ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(read_ptr, __ATOMIC_ACQUIRE) == wait; }));
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_FALSE(liverpool->Idle());
    EXPECT_EQ(__atomic_load_n(read_ptr, __ATOMIC_ACQUIRE), wait);
    guest.AtomicStore<u32>(0x104, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(__atomic_load_n(read_ptr, __ATOMIC_ACQUIRE), acb.Size());
    EXPECT_EQ(liverpool->QueueComputeProgram(vqid).regs[0x40 + 29 % 8], 29u);
}

TEST_F(LiverpoolTest, AHeaderRewrittenBetweenTwoReadsKeepsTheLengthItWasReadWith) {
    // A guest thread grows the packet's count from 5 values to 200 between
    // the read that found its header and the read of the whole packet. The
    // packet runs as the 5 values it was read as; nothing past it is read
    // as its values.
    constexpr u32 kReg = 0x40;
    const auto grow = [&](size_t at) {
        return [this, at] {
            const u32 header = guest.AtomicLoad<u32>(at);
            guest.AtomicStore<u32>(at, (header & ~(0x3FFFu << 16)) | (200u << 16));
        };
    };
    // The guest's write happened: the read it came before was made.
    const auto grown = [&](size_t at) {
        EXPECT_EQ((guest.AtomicLoad<u32>(at) >> 16) & 0x3FFF, 200u) << "the hook never ran";
    };
    const auto filled = [&](u32 base) {
        for (u32 v = 0; v < 5; ++v) {
            EXPECT_EQ(liverpool->regs[base + v], 0x100 + v) << v;
        }
        for (u32 v = 5; v < 200; ++v) {
            ASSERT_EQ(liverpool->regs[base + v], 0u) << v;
        }
    };
    std::memset(guest.bytes.data() + 0x2000, 0xEE, 0x1000);

    SCOPED_TRACE("draw command buffer: the packet straddles the first run");
    Pm4Stream dcb;
    for (u32 i = 0; i < 62; ++i) {
        dcb.Raw({AmdGpu::kPM4Type2Header});
    }
    const size_t set = dcb.Packet(Op::SetConfigReg, {kReg, 0x100, 0x101, 0x102, 0x103, 0x104});
    Place(guest, 0x2000, dcb);
    BeforeReadAt(guest.Address(0x2000 + set * 4), 1, grow(0x2000 + set * 4));
    liverpool->SubmitGfx({reinterpret_cast<const u32*>(guest.bytes.data() + 0x2000), dcb.Size()},
                         {});
    ASSERT_TRUE(WaitIdle());
    BeforeReadAt(0, 0, {});
    grown(0x2000 + set * 4);
    filled(kConfigBase + kReg);

    SCOPED_TRACE("compute ring: the packet straddles the first run");
    alignas(64) static u32 read_ptr[1];
    Pm4Stream acb;
    for (u32 i = 0; i < 62; ++i) {
        acb.Raw({AmdGpu::kPM4Type2Header});
    }
    const size_t set_sh = acb.Packet(Op::SetShReg, {kReg, 0x100, 0x101, 0x102, 0x103, 0x104},
                                     AmdGpu::PM4ShaderType::Compute);
    Place(guest, 0x4000, acb);
    const u32 vqid = liverpool->MapComputeQueue(guest.Address(0x4000), read_ptr, 1024, 0);
    BeforeReadAt(guest.Address(0x4000 + set_sh * 4), 1, grow(0x4000 + set_sh * 4));
    liverpool->SubmitAsc(vqid,
                         {reinterpret_cast<const u32*>(guest.bytes.data() + 0x4000), acb.Size()});
    ASSERT_TRUE(WaitIdle());
    BeforeReadAt(0, 0, {});
    grown(0x4000 + set_sh * 4);
    filled(AmdGpu::kShRegBase + kReg);
}

// A draw command buffer or a compute ring, and the register packets each
// parses: SET_SH_REG of one value at one of eight user-data registers.
struct Route {
    const char* what;
    AmdGpu::PM4ShaderType shader;
    u32 first_reg; // the SET_SH_REG offset of the first of the eight
};
const Route kRoutes[] = {
    {"Draw command buffer", AmdGpu::PM4ShaderType::Graphics, 0x4C},
    {"Compute ring", AmdGpu::PM4ShaderType::Compute, 0x240},
};

// A stretch of `packets` register packets ended by a label write, the
// packet that makes the parser read command memory afresh: the register
// packet `p` of stretch `s` writes s << 16 | p at register p % 8. Returns
// where the label write starts.
size_t AddStretch(Pm4Stream& stream, const Route& route, u32 s, u32 packets, u64 label) {
    for (u32 p = 0; p < packets; ++p) {
        stream.Packet(Op::SetShReg, {route.first_reg + p % 8, s << 16 | p}, route.shader);
    }
    return stream.WriteData(label, {s + 1});
}

// Holds the rule the parsers read command memory again by while it lives:
// after every write (`every`), or after a write that lands in the words read
// ahead (the parsers' own).
class ForgetRule {
public:
    explicit ForgetRule(bool every) {
        AmdGpu::CommandFetch::forget_after_every_write.store(every);
    }
    ~ForgetRule() {
        AmdGpu::CommandFetch::forget_after_every_write.store(false);
    }
    ForgetRule(const ForgetRule&) = delete;
    ForgetRule& operator=(const ForgetRule&) = delete;
};

class FetchRestartTest : public LiverpoolTest {
protected:
    // Submits the words placed at `at` in the arena on the route.
    void SubmitOn(const Route& route, std::span<const u32> placed) {
        if (route.shader == AmdGpu::PM4ShaderType::Graphics) {
            liverpool->SubmitGfx(placed, {});
            return;
        }
        if (vqid == 0) {
            read_ptr[0] = 0;
            vqid = liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(placed.data()), read_ptr,
                                              static_cast<u32>(placed.size()), 0);
        }
        liverpool->SubmitAsc(vqid, placed);
    }
    // The value register `reg` (0 to 7 of the route's eight) holds.
    u32 Register(const Route& route, u32 reg) const {
        if (route.shader == AmdGpu::PM4ShaderType::Graphics) {
            return liverpool->regs[AmdGpu::kShRegBase + route.first_reg + reg];
        }
        return liverpool->QueueComputeProgram(vqid).regs[route.first_reg - 0x200 + reg];
    }
    // The error line of a buffer of the route dropped at `at`.
    static std::string Dropped(const Route& route, std::span<const u32> buffer, u64 at) {
        return fmt::format("{} at {:#x} of {} dwords is not readable guest memory at {:#x}; "
                           "dropped",
                           route.what, reinterpret_cast<uintptr_t>(buffer.data()), buffer.size(),
                           at);
    }

    u32 vqid = 0;
    // The compute ring's read pointer.
    alignas(64) static inline u32 read_ptr[1] = {};
};

TEST_F(FetchRestartTest, AStreamThatMeetsTheGuestAtASteadyPaceReadsEachStretchInOneRun) {
    // Twenty stretches of 245 dwords: after the first, which the runs
    // double through, each is read afresh in one run of its own length, and
    // every packet runs from what that read copied. So with the rule that
    // reads again after every write; with the parsers' own, where a write
    // outside the words read ahead keeps them, the runs double through the
    // whole stream and each word is read once.
    constexpr u32 kStretches = 20;
    for (const bool every_write : {true, false}) {
        SCOPED_TRACE(every_write ? "read again after every write" : "the parsers' rule");
        const ForgetRule rule{every_write};
        for (const Route& route : kRoutes) {
            SCOPED_TRACE(route.what);
            guest.AtomicStore<u32>(0x100, 0);
            Pm4Stream stream;
            for (u32 s = 0; s < kStretches; ++s) {
                AddStretch(stream, route, s, 80, guest.Address(0x100));
            }
            ASSERT_LT(0x4000 + stream.Size() * 4, GuestArena::kSize);
            const std::span<const u32> placed = Place(guest, 0x4000, stream);
            ResetBackingReads();
            SubmitOn(route, placed);
            ASSERT_TRUE(WaitIdle());
            const BackingReads reads = BackingReadsSoFar();
            if (every_write) {
                // The first stretch takes three runs (64, 128 and 256 dwords); a
                // restart at the first run's length would take three for each.
                EXPECT_LE(reads.reads, kStretches + 4);
                EXPECT_LE(reads.bytes, stream.Size() * 4 + 2048);
            } else {
                // 64, 128, 256, 512 and then 1024 dwords a run, each run after
                // the first starting at the packet the one before cut.
                EXPECT_LE(reads.reads, 9u);
                EXPECT_LE(reads.bytes, stream.Size() * 4 + reads.reads * 4 * 4);
            }
            EXPECT_EQ(guest.AtomicLoad<u32>(0x100), kStretches);
            for (u32 reg = 0; reg < 8; ++reg) {
                EXPECT_EQ(Register(route, reg), (kStretches - 1) << 16 | (72 + reg)) << reg;
            }
        }
    }
}

TEST_F(FetchRestartTest, TheRunAfterALabelWriteReadsTheWordsAsTheyAreThen) {
    // Five stretches of 245 dwords set the run after a label write to 245
    // dwords; a last one of 64 register packets ends 48 dwords into the run
    // read after the one before it, then:
    struct Case {
        const char* what;
        bool rewrite_next; // the last label write rewrites the next packet's value
        u32 tail_packets;  // register packets after the last label write
        bool cut;          // guest memory ends after the last label write ...
        u32 cut_into;      // ... this many dwords into the packet there
    };
    const Case cases[] = {
        {"the buffer ends at the label write", false, 0, false, 0},
        {"the label write rewrites the next packet's words", true, 3, false, 0},
        {"the buffer ends before the run after the label write", false, 2, false, 0},
        {"guest memory ends at the packet after the label write", false, 100, true, 0},
        {"guest memory ends inside the packet after the label write", false, 100, true, 2},
    };
    // So with the rule that reads again after every write and with the
    // parsers' own, where only the write that rewrites the next packet
    // lands in the words read ahead.
    constexpr u32 kStretches = 6;
    constexpr u32 kTailReg = 7;
    // The last stretch's register packet 63 writes the tail's register.
    constexpr u32 kBeforeTail = (kStretches - 1) << 16 | 63;
    for (const bool every_write : {true, false}) {
        SCOPED_TRACE(every_write ? "read again after every write" : "the parsers' rule");
        const ForgetRule rule{every_write};
        for (const Route& route : kRoutes) {
            SCOPED_TRACE(route.what);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                vqid = 0;
                SetGuestWindow(0, 0);
                guest.AtomicStore<u32>(0x100, 0);
                const u64 base = guest.Address(0x4000);
                Pm4Stream stream;
                for (u32 s = 0; s + 1 < kStretches; ++s) {
                    AddStretch(stream, route, s, 80, guest.Address(0x100));
                }
                const size_t write =
                    AddStretch(stream, route, kStretches - 1, 64, guest.Address(0x100));
                const size_t after = stream.Size();
                // Tail packet t writes 0xA000 + t at register 7 - t % 3.
                for (u32 t = 0; t < c.tail_packets; ++t) {
                    stream.Packet(Op::SetShReg, {route.first_reg + kTailReg - t % 3, 0xA000 + t},
                                  route.shader);
                }
                std::vector<u32> words = stream.Words();
                if (c.rewrite_next) {
                    // The last label write aims at the first tail packet's value,
                    // which the run before it copied.
                    const u64 target = base + (after + 2) * 4;
                    words[write + 2] = static_cast<u32>(target);
                    words[write + 3] = static_cast<u32>(target >> 32);
                    words[write + 4] = 0xC0FFEE;
                }
                std::memcpy(guest.bytes.data() + 0x4000, words.data(), words.size() * 4);
                const std::span<const u32> placed{
                    reinterpret_cast<const u32*>(guest.bytes.data() + 0x4000), words.size()};
                // Guest memory ends at the cut, or where the buffer does, so
                // that no read may pass it.
                const u64 end = c.cut ? base + (after + c.cut_into) * 4 : base + words.size() * 4;
                SetGuestWindow(guest.Address(0), end - guest.Address(0));
                const std::string log = Captured([&] {
                    SubmitOn(route, placed);
                    ASSERT_TRUE(WaitIdle());
                });
                SetGuestWindow(0, 0);
                u32 expected = kBeforeTail;
                if (c.cut) {
                    EXPECT_THAT(log,
                                ::testing::HasSubstr(Dropped(route, placed, base + after * 4)));
                } else {
                    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("not readable")));
                    if (c.tail_packets != 0) {
                        expected =
                            c.rewrite_next ? 0xC0FFEE : 0xA000 + (c.tail_packets - 1) / 3 * 3;
                    }
                }
                EXPECT_EQ(Register(route, kTailReg), expected);
                EXPECT_EQ(guest.AtomicLoad<u32>(0x100),
                          c.rewrite_next ? kStretches - 1 : kStretches);
            }
        }
    }
}

// What a run of a stream leaves behind, to hold one rule against another.
struct RunResult {
    std::vector<u32> sh_regs;       // the SH block the streams write
    std::vector<std::string> calls; // the stand-in's dispatch records
    std::vector<u8> memory;         // the guest bytes around the buffer and the label
    u32 read_ptr = 0;               // the compute ring's read pointer at the end
    BackingReads reads;             // the command words read from guest memory

    bool operator==(const RunResult& other) const {
        return sh_regs == other.sh_regs && calls == other.calls && memory == other.memory &&
               read_ptr == other.read_ptr;
    }
};

TEST_F(FetchRestartTest, AWriteReadsTheWordsReadAheadAgainOnlyWhereItLandsInThem) {
    // Thirty register packets, a write, then 150 packets (register packets,
    // every tenth a dispatch). The first run of 64 dwords ends inside head
    // packet 21 (dwords 63 to 65), whose own run of 128 dwords holds the
    // write: the words read ahead when it runs are dwords 63 to 190. Each
    // write of the table lands somewhere around them; every packet after it
    // runs the words as the write left them, and the registers, dispatches,
    // guest bytes and read pointer are those of the rule that reads again
    // after every write. Only a write that lands in the words read ahead
    // reads them again.
    constexpr u32 kHeadPackets = 30;
    constexpr u32 kTailPackets = 150;
    constexpr size_t kWriteAt = 3 * kHeadPackets; // dword 90
    constexpr size_t kSlot = 12;                  // the write's dwords, padded
    constexpr size_t kAheadFrom = 63;
    constexpr size_t kAheadTo = 63 + 2 * AmdGpu::CommandFetch::kFirstRun;
    static_assert(AmdGpu::CommandFetch::kFirstRun == 64 && kWriteAt + kSlot <= kAheadTo);
    constexpr size_t kAt = 0x4000;
    constexpr size_t kLabel = 0x100;
    struct Case {
        const char* what;
        bool semaphore;  // a MEM_SEMAPHORE signal (two dwords); else WRITE_DATA of eight
        ptrdiff_t first; // the first dword written, from the buffer's start; kOutside: the label
        bool reread;     // the words read ahead are read again after it
    };
    constexpr ptrdiff_t kOutside = PTRDIFF_MIN;
    constexpr ptrdiff_t kTail = kWriteAt + kSlot;
    const Case cases[] = {
        {"outside the buffer", false, kOutside, false},
        {"on the very next packet", false, kTail, true},
        {"inside the words read ahead", false, 130, true},
        {"ending on their last word", false, kAheadTo - 8, true},
        {"on their last word alone", false, kAheadTo - 1, true},
        {"across their end", false, kAheadTo - 4, true},
        {"just past their end", false, kAheadTo, false},
        {"on a packet far ahead beyond them", false, 400, false},
        {"across their start, on packets already run", false, kAheadFrom - 4, true},
        {"on their first word alone", false, kAheadFrom - 7, true},
        {"just before their start", false, kAheadFrom - 8, false},
        {"just before the buffer", false, -8, false},
        {"on the write itself", false, kWriteAt, true},
        {"semaphore: outside the buffer", true, kOutside, false},
        {"semaphore: on the very next packet", true, kTail + 2, true},
        {"semaphore: inside the words read ahead", true, 150, true},
        {"semaphore: on a packet far ahead beyond them", true, 400, false},
    };

    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.what);
        Pm4Stream stream;
        for (u32 p = 0; p < kHeadPackets; ++p) {
            stream.Packet(Op::SetShReg, {0x4C + p, 0x1000 + p}, route.shader);
        }
        // The write's slot, filled in for each case.
        ASSERT_EQ(stream.Size(), kWriteAt);
        for (size_t i = 0; i < kSlot; ++i) {
            stream.Raw({0});
        }
        // Where each tail register packet's value lies, and its register.
        std::vector<std::pair<size_t, u32>> values;
        std::vector<size_t> dispatches; // each dispatch's first dword
        for (u32 t = 0; t < kTailPackets; ++t) {
            if (t % 10 == 9) {
                dispatches.push_back(
                    stream.Packet(Op::DispatchDirect, {1 + t, 1, 1, 1}, route.shader));
            } else {
                values.emplace_back(
                    stream.Packet(Op::SetShReg, {0x80 + t, 0x2000 + t}, route.shader) + 2,
                    0x80 + t);
            }
        }
        const std::vector<u32> plain = stream.Words();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const u64 base = guest.Address(kAt);
            ptrdiff_t first = c.first;
            if (c.semaphore && first != kOutside) {
                // The counter's low word on a register value at an even
                // dword, its high word the next packet's header: the
                // signal adds one to the value alone.
                const auto value = std::ranges::find_if(values, [&](const auto& v) {
                    return ptrdiff_t(v.first) >= first && v.first % 2 == 0;
                });
                ASSERT_NE(value, values.end());
                first = ptrdiff_t(value->first);
            }
            const u64 target = first == kOutside ? guest.Address(kLabel) : base + first * 4;
            std::vector<u32> words = plain;
            if (c.semaphore) {
                Pm4Stream write;
                write.Semaphore(target, true);
                // A NOP pads the slot.
                write.PacketOf(Op::Nop, std::vector<u32>(kSlot - write.Size() - 1, 0));
                std::copy(write.Words().begin(), write.Words().end(), words.begin() + kWriteAt);
            } else {
                // The words there, each value and dispatch size changed.
                std::vector<u32> data(8);
                for (size_t i = 0; i < data.size(); ++i) {
                    const ptrdiff_t at = c.first == kOutside ? kOutside : c.first + ptrdiff_t(i);
                    const bool inside = at >= 0 && at < ptrdiff_t(plain.size());
                    data[i] = inside ? plain[at] : 0xBEEF0000 + static_cast<u32>(i);
                    const bool value = inside && std::ranges::any_of(values, [&](const auto& v) {
                                           return v.first == size_t(at);
                                       });
                    const bool size = inside && std::ranges::any_of(dispatches, [&](size_t d) {
                                          return d + 1 == size_t(at);
                                      });
                    if (value || size) {
                        data[i] += 0x40;
                    }
                }
                Pm4Stream write;
                write.PacketOf(Op::WriteData, [&] {
                    std::vector<u32> body{5u << 8, static_cast<u32>(target),
                                          static_cast<u32>(target >> 32)};
                    body.insert(body.end(), data.begin(), data.end());
                    return body;
                }());
                ASSERT_EQ(write.Size(), kSlot);
                std::copy(write.Words().begin(), write.Words().end(), words.begin() + kWriteAt);
            }
            ASSERT_LT(kAt + words.size() * 4 + 64, GuestArena::kSize);

            const auto run = [&](bool every_write) {
                RunResult result;
                liverpool.reset();
                raster.reset();
                liverpool = std::make_unique<AmdGpu::Liverpool>();
                raster = std::make_unique<RecordingRasterizer>(liverpool.get());
                liverpool->SetRasterizer(raster.get());
                vqid = 0;
                std::memset(guest.bytes.data() + kLabel, 0, 64);
                std::memset(guest.bytes.data() + kAt - 64, 0xEE, 64);
                std::memcpy(guest.bytes.data() + kAt, words.data(), words.size() * 4);
                const std::span<const u32> placed{
                    reinterpret_cast<const u32*>(guest.bytes.data() + kAt), words.size()};
                AmdGpu::CommandFetch::forget_after_every_write.store(every_write);
                ResetBackingReads();
                SubmitOn(route, placed);
                EXPECT_TRUE(WaitIdle());
                AmdGpu::CommandFetch::forget_after_every_write.store(false);
                result.reads = BackingReadsSoFar();
                for (u32 reg = 0; reg < 0x200; ++reg) {
                    result.sh_regs.push_back(liverpool->regs[AmdGpu::kShRegBase + reg]);
                }
                result.calls = raster->Calls();
                result.memory.assign(guest.bytes.begin() + kLabel,
                                     guest.bytes.begin() + kLabel + 64);
                result.memory.insert(result.memory.end(), guest.bytes.begin() + kAt - 64,
                                     guest.bytes.begin() + kAt + words.size() * 4 + 64);
                if (route.shader == AmdGpu::PM4ShaderType::Compute) {
                    result.read_ptr = __atomic_load_n(read_ptr, __ATOMIC_ACQUIRE);
                }
                return result;
            };
            const RunResult every = run(true);
            const RunResult narrowed = run(false);
            EXPECT_TRUE(narrowed == every);

            // The packets after the write ran the words it left; the ones
            // before it, their own.
            const auto now = [&](size_t at) { return guest.Load<u32>(kAt + at * 4); };
            for (u32 p = 0; p < kHeadPackets; ++p) {
                EXPECT_EQ(narrowed.sh_regs[0x4C + p], 0x1000 + p) << p;
            }
            bool changed = false;
            for (const auto& [at, reg] : values) {
                EXPECT_EQ(narrowed.sh_regs[reg], now(at)) << "register " << reg;
                changed = changed || now(at) != plain[at];
            }
            std::vector<std::string> expected;
            for (size_t d : dispatches) {
                expected.push_back(fmt::format("DispatchDirect() groups={}x1x1", now(d + 1)));
                changed = changed || now(d + 1) != plain[d + 1];
            }
            EXPECT_EQ(narrowed.calls, expected);
            const bool lands_on_tail = first != kOutside && first + 8 > kTail;
            EXPECT_EQ(changed, lands_on_tail);
            if (c.first == kOutside) {
                EXPECT_NE(guest.Load<u32>(kLabel), 0u);
            }
            if (route.shader == AmdGpu::PM4ShaderType::Compute) {
                // The ring is as long as the buffer: read to its end, the
                // pointer is back at its start.
                EXPECT_EQ(narrowed.read_ptr, 0u);
            }
            // A write that lands in the words read ahead reads them again,
            // as the other rule does after every write; any other keeps them.
            if (c.reread) {
                EXPECT_EQ(narrowed.reads.bytes, every.reads.bytes);
                EXPECT_EQ(narrowed.reads.reads, every.reads.reads);
            } else {
                EXPECT_LT(narrowed.reads.bytes, every.reads.bytes);
            }
        }
    }
}

// A write on the packets right after it, from the buffer itself or from an
// indirect child on its parent's words, on each route and split mode: the
// packets after it run what it left there, as under the rule that reads
// again after every write. Writes that leave those words as they were (no
// data, a register destination, one address, a range past the top of the
// address space) change nothing.
TEST_F(FetchRestartTest, AWriteOnThePacketsRightAfterItRunsWhatItLeftOnEveryRouteAndSplitMode) {
    constexpr size_t kAt = 0x6000;
    constexpr size_t kChild = 0x7000;
    // The first packet, then the writer (a WRITE_DATA or an IB) and a NOP of
    // at least two dwords.
    constexpr size_t kNext = 3 + 12;
    constexpr u32 kNop3 = 0xC0011000;
    constexpr u64 kTop = ~u64{0} - 3;
    enum class Target { Next, NextValue, Top };
    struct Case {
        const char* what;
        bool from_child;
        u32 control;
        Target target;
        std::vector<u32> data;
        u32 reg1; // the next packet's register after the run
        u32 reg2; // the one after it
    };
    const Case cases[] = {
        {"on the next packet's last word", false, 5u << 8, Target::NextValue, {0x99}, 0x99, 0x33},
        {"on the next packet's header", false, 5u << 8, Target::Next, {kNop3}, 0, 0x33},
        {"over the next two packets", false, 5u << 8, Target::Next, {0, 0, 0, 0, 0, 0}, 0, 0},
        {"with no data, on the next packet", false, 5u << 8, Target::Next, {}, 0x22, 0x33},
        {"to a register, on the next packet", false, 0u << 8, Target::Next, {kNop3}, 0x22, 0x33},
        {"to GDS, on the next packet", false, 1u << 8, Target::Next, {kNop3}, 0x22, 0x33},
        {"to one address, on the next packet's last word",
         false,
         5u << 8 | 1u << 16,
         Target::NextValue,
         {0x98, 0x97},
         0x97,
         0x33},
        {"across the top of the address space", false, 5u << 8, Target::Top, {1, 2}, 0x22, 0x33},
        {"from a child, on its parent's next packet's last word",
         true,
         5u << 8,
         Target::NextValue,
         {0x99},
         0x99,
         0x33},
        {"from a child, on its parent's next packet's header",
         true,
         5u << 8,
         Target::Next,
         {kNop3},
         0,
         0x33},
    };
    for (const Route& route : kRoutes) {
        for (const int mode : {0, 1, 2}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(fmt::format("{}, split mode {}: {}", route.what, mode, c.what));
                const u64 next = guest.Address(kAt + kNext * 4);
                const u64 target = c.target == Target::Top    ? kTop
                                   : c.target == Target::Next ? next
                                                              : next + 8;
                Pm4Stream write;
                write.PacketOf(Op::WriteData, [&] {
                    std::vector<u32> body{c.control, static_cast<u32>(target),
                                          static_cast<u32>(target >> 32)};
                    body.insert(body.end(), c.data.begin(), c.data.end());
                    return body;
                }());
                Pm4Stream stream;
                stream.Packet(Op::SetShReg, {route.first_reg, 0x11}, route.shader);
                if (c.from_child) {
                    stream.IndirectBuffer(Op::IndirectBuffer, guest.Address(kChild),
                                          static_cast<u32>(write.Size()));
                } else {
                    for (const u32 word : write.Words()) {
                        stream.Raw({word});
                    }
                }
                // The same place for the next packet whatever the writer.
                ASSERT_GE(kNext - stream.Size(), 2u);
                stream.PacketOf(Op::Nop, std::vector<u32>(kNext - stream.Size() - 1, 0));
                ASSERT_EQ(stream.Size(), kNext);
                stream.Packet(Op::SetShReg, {route.first_reg + 1, 0x22}, route.shader);
                stream.Packet(Op::SetShReg, {route.first_reg + 2, 0x33}, route.shader);
                const std::vector<u32> words = stream.Words();

                const auto run = [&](bool every_write) {
                    liverpool.reset();
                    raster.reset();
                    liverpool = std::make_unique<AmdGpu::Liverpool>(mode);
                    raster = std::make_unique<RecordingRasterizer>(liverpool.get());
                    liverpool->SetRasterizer(raster.get());
                    vqid = 0;
                    std::memcpy(guest.bytes.data() + kChild, write.Words().data(),
                                write.Size() * 4);
                    std::memcpy(guest.bytes.data() + kAt, words.data(), words.size() * 4);
                    const std::span<const u32> placed{
                        reinterpret_cast<const u32*>(guest.bytes.data() + kAt), words.size()};
                    const ForgetRule rule{every_write};
                    SubmitOn(route, placed);
                    EXPECT_TRUE(WaitIdle());
                    std::vector<u32> result{Register(route, 0), Register(route, 1),
                                            Register(route, 2)};
                    for (size_t i = 0; i < words.size(); ++i) {
                        result.push_back(guest.Load<u32>(kAt + i * 4));
                    }
                    return result;
                };
                const std::vector<u32> every = run(true);
                const std::vector<u32> narrowed = run(false);
                EXPECT_EQ(narrowed, every);
                ASSERT_GE(narrowed.size(), 3u);
                EXPECT_EQ(narrowed[0], 0x11u);
                EXPECT_EQ(narrowed[1], c.reg1);
                EXPECT_EQ(narrowed[2], c.reg2);
            }
        }
    }
}

} // namespace
} // namespace test
