// The front's lean hand-off: the walk's effects, bounds and cut rules over
// DCBs built from dword arrays, the shadow chain and the two-level chunks
// with a real pool, the shadow events and their comparison, and the shadow
// parse through the command processor's own front.
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_events.h"
#include "video_core/amdgpu/lean/lean_follow_stats.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace lean_front_test {
namespace {

using namespace AmdGpu;
using Lean::Stop;

// Spins (yielding) until `done` holds or a generous timeout passes.
template <typename F>
bool Eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + test::kTestTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

u32 Type3(u32 opcode, u32 body_dwords) {
    return 0xC0000000u | ((body_dwords - 1) << 16) | (opcode << 8);
}

void Packet(std::vector<u32>& dcb, u32 opcode, std::initializer_list<u32> body) {
    dcb.push_back(Type3(opcode, static_cast<u32>(body.size())));
    dcb.insert(dcb.end(), body);
}

void SetRegs(std::vector<u32>& dcb, u32 opcode, u32 offset, u32 values, u32 first_value = 1) {
    dcb.push_back(Type3(opcode, values + 1));
    dcb.push_back(offset);
    for (u32 i = 0; i < values; ++i) {
        dcb.push_back(first_value + i);
    }
}

constexpr u32 kEventWrite = 0x46;
constexpr u32 kDrawIndexAuto = 0x2D;
constexpr u32 kDrawIndex2 = 0x27;
constexpr u32 kDrawIndexIndirect = 0x25;

// The state a walk changes, owned.
struct WalkFixture {
    WalkFixture() {
        regs = std::make_unique<Regs>();
        regs->SetDefaults();
    }
    Lean::WalkTarget Target() {
        return {regs.get(), &extents, &epoch, &compute, &indirect_base};
    }
    Lean::WalkResult Walk(const std::vector<u32>& dcb, Lean::WalkOptions options = {}) {
        return Lean::FrontWalk(dcb, options, Target());
    }

    std::unique_ptr<Regs> regs;
    std::array<CbDbExtent, 9> extents{};
    u64 epoch = 0;
    std::array<u32, kComputeProgramRegs> compute{};
    u64 indirect_base = 0;
};

// The walk's effects --------------------------------------------------------------

TEST(LeanFrontWalk, RegisterPacketsAndFillerRunToTheEnd) {
    WalkFixture f;
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2, 7);
    dcb.push_back(0x80000000);
    SetRegs(dcb, 0x68, 0x10, 1, 9);
    SetRegs(dcb, 0x79, 0x20, 1, 11);
    SetRegs(dcb, 0x76, 0x10, 1, 13);
    const Lean::WalkResult walk = f.Walk(dcb);
    EXPECT_EQ(walk.cut, dcb.size());
    EXPECT_EQ(walk.packets, 4u); // filler is not counted
    EXPECT_EQ(walk.other, 0u);
    EXPECT_FALSE(walk.broken);
    EXPECT_EQ((*f.regs)[0xA100], 7u);
    EXPECT_EQ((*f.regs)[0xA101], 8u);
    EXPECT_EQ((*f.regs)[0x2010], 9u);
    EXPECT_EQ((*f.regs)[0xC020], 11u);
    EXPECT_EQ((*f.regs)[0x2C10], 13u);
}

// A type 0 header ends the walk. The static check refuses such a header, so
// before the first stop the cut falls on it; after a stop the cut stays at
// that stop.
TEST(LeanFrontWalk, ATypeZeroHeaderEndsTheWalkWithTheCutAtItsFirstStop) {
    WalkFixture f;
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1, 7);
    dcb.push_back(0x00000000);
    SetRegs(dcb, 0x69, 0x101, 1, 8);
    const Lean::WalkResult walk = f.Walk(dcb);
    EXPECT_EQ(walk.cut, 3u);
    EXPECT_EQ(walk.packets, 1u);
    EXPECT_EQ((*f.regs)[0xA100], 7u);
    EXPECT_EQ((*f.regs)[0xA101], 0u);
    // A refused packet first: the cut is there, the walk goes on to the
    // type 0 header and ends at it.
    WalkFixture after;
    std::vector<u32> refused;
    Packet(refused, 0x10, {0x68750776, 0});
    refused.insert(refused.end(), dcb.begin(), dcb.end());
    const Lean::WalkResult stopped = after.Walk(refused);
    EXPECT_EQ(stopped.cut, 0u);
    EXPECT_EQ(stopped.packets, 2u);
    EXPECT_EQ((*after.regs)[0xA100], 7u);
    EXPECT_EQ((*after.regs)[0xA101], 0u);
}

// One packet's effects on the walk's state, each after a refused packet (so
// that no static check has looked at it) and without one.
TEST(LeanFrontWalk, EffectsOfThePacketTable) {
    struct Row {
        const char* name;
        std::vector<u32> packet;
        std::function<void(WalkFixture&)> expect;
    };
    const auto extent_hint = [](u32 target, u32 count, u32 word) {
        std::vector<u32> dcb;
        SetRegs(dcb, 0x69, 0x318 + 15 * target, count);
        dcb.insert(dcb.end(), {0xC0001000, word});
        return dcb;
    };
    const std::vector<Row> rows{
        {"set base 1",
         {Type3(0x11, 3), 1, 0x1000, 0x22},
         [](WalkFixture& f) { EXPECT_EQ(f.indirect_base, 0x22'0000'1000u); }},
        {"clear state",
         {Type3(0x12, 1), 0},
         [](WalkFixture& f) {
             EXPECT_EQ(f.epoch, 1u);
             EXPECT_EQ((*f.regs)[0xA100], 0u);
         }},
        {"index buffer size",
         {Type3(0x13, 1), 77},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xC24C], 77u);
             EXPECT_EQ((*f.regs)[0xA29E], 77u);
         }},
        {"index base",
         {Type3(0x26, 2), 0x4000, 0x1234},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xA1FA], 0x4000u);
             EXPECT_EQ((*f.regs)[0xA1F9] & 0xFF, 0x34u);
         }},
        {"draw index 2",
         {Type3(0x27, 5), 9, 0x5000, 0x1, 12, 2},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xA29E], 9u);
             EXPECT_EQ((*f.regs)[0xA1FA], 0x5000u);
             EXPECT_EQ((*f.regs)[0xA1F9] & 0xFF, 1u);
             EXPECT_EQ((*f.regs)[0xC24C], 12u);
             EXPECT_EQ((*f.regs)[0xA1FC], 2u);
         }},
        {"index type",
         {Type3(0x2A, 1), 1},
         [](WalkFixture& f) { EXPECT_EQ((*f.regs)[0xA29F], 1u); }},
        {"draw index auto",
         {Type3(0x2D, 2), 3, 2},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xC24C], 3u);
             EXPECT_EQ((*f.regs)[0xA1FC], 2u);
         }},
        {"num instances",
         {Type3(0x2F, 1), 4},
         [](WalkFixture& f) { EXPECT_EQ((*f.regs)[0xC24D], 4u); }},
        {"draw index offset 2",
         {Type3(0x35, 4), 8, 1, 6, 2},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xA29E], 8u);
             EXPECT_EQ((*f.regs)[0xC24C], 6u);
             EXPECT_EQ((*f.regs)[0xA1FC], 2u);
         }},
        {"dispatch direct",
         {Type3(0x15, 4), 4, 5, 6, 1},
         [](WalkFixture& f) {
             EXPECT_EQ(f.compute[0], 1u);
             EXPECT_EQ(f.compute[1], 4u);
             EXPECT_EQ(f.compute[2], 5u);
             EXPECT_EQ(f.compute[3], 6u);
         }},
        {"cache flush event",
         {Type3(kEventWrite, 1), 0x1F},
         [](WalkFixture& f) { EXPECT_EQ((*f.regs)[0xC03F] & 1, 1u); }},
        {"compute window",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x76, 0x24E, 2, 5);
             return dcb;
         }(),
         [](WalkFixture& f) {
             EXPECT_EQ(f.compute[78], 5u);
             EXPECT_EQ(f.compute[79], 6u);
         }},
        {"context registers in a nop",
         {Type3(0x10, 3), 0xC01E0207, 8, 9},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xA207], 8u);
             EXPECT_EQ((*f.regs)[0xA208], 9u);
             EXPECT_EQ(f.epoch, 1u);
         }},
        {"context registers in a nop past the file are dropped",
         {Type3(0x10, 3), 0xC01E2FFF, 1, 2},
         [](WalkFixture& f) {
             EXPECT_EQ((*f.regs)[0xCFFF], 0u);
             EXPECT_EQ(f.epoch, 0u);
         }},
        {"colour base 11 with its hint", extent_hint(1, 11, 0x00400080),
         [](WalkFixture& f) { EXPECT_EQ(f.extents[1].raw, 0x00400080u); }},
        {"colour base 12 clears the extent",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x69, 0x318 + 15 * 1, 12);
             return dcb;
         }(),
         [](WalkFixture& f) { EXPECT_EQ(f.extents[1].raw, 0u); }},
    };
    for (const bool after_stop : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{}{}", row.name, after_stop ? " after a stop" : ""));
            WalkFixture f;
            f.extents[1].raw = 0x1234;
            (*f.regs)[0xA100] = 0x77; // cleared by a clear state
            std::vector<u32> dcb;
            if (after_stop) {
                Packet(dcb, 0x99, {0}); // refused: the walk goes on unchecked
            }
            dcb.insert(dcb.end(), row.packet.begin(), row.packet.end());
            const Lean::WalkResult walk = f.Walk(dcb);
            EXPECT_FALSE(walk.broken);
            if (after_stop) {
                EXPECT_EQ(walk.cut, 0u);
            }
            // Refused or not, the walk applies the packet.
            row.expect(f);
        }
    }
}

// Past the first stop the walk keeps its reads in the DCB and its writes in
// the registers: a packet that would break either ends it.
TEST(LeanFrontWalk, UncheckedPacketsThatLeaveTheBoundsEndTheWalk) {
    struct Row {
        const char* name;
        std::vector<u32> packet;
    };
    const std::vector<Row> rows{
        {"compute window past the 80",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x76, 0x24F, 2);
             return dcb;
         }()},
        {"compute window at 0x250 with 80 values",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x76, 0x250, 80);
             return dcb;
         }()},
        {"sh registers past the file",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x76, 0xA3FF, 2);
             return dcb;
         }()},
        {"context registers past the file",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x69, 0x2FFF, 2);
             return dcb;
         }()},
        {"packet past the end", {Type3(0x69, 6), 0x100, 1}},
        {"draw index 2 too short", {Type3(0x27, 3), 1, 2, 3}},
        {"colour base hint past the end",
         [] {
             std::vector<u32> dcb;
             SetRegs(dcb, 0x69, 0x318, 14);
             dcb.push_back(0xC0001000);
             return dcb;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WalkFixture f;
        std::vector<u32> dcb;
        Packet(dcb, 0x99, {0});
        dcb.insert(dcb.end(), row.packet.begin(), row.packet.end());
        const Regs before = *f.regs;
        const auto compute_before = f.compute;
        const Lean::WalkResult walk = f.Walk(dcb);
        EXPECT_TRUE(walk.broken);
        EXPECT_EQ(walk.broken_at, 2u);
        EXPECT_EQ(walk.cut, 0u);
        EXPECT_EQ(std::memcmp(&before.reg_array[0], &f.regs->reg_array[0], kNumRegs * 4), 0);
        EXPECT_EQ(compute_before, f.compute);
    }
}

TEST(LeanFrontWalk, AnotherSetBaseIndexIsPassedOver) {
    WalkFixture f;
    f.indirect_base = 0x5000;
    std::vector<u32> dcb;
    Packet(dcb, 0x99, {0});
    Packet(dcb, 0x11, {2, 0x1000, 0});
    const Lean::WalkResult walk = f.Walk(dcb);
    EXPECT_FALSE(walk.broken);
    EXPECT_EQ(f.indirect_base, 0x5000u);
    EXPECT_EQ(walk.packets, 2u);
}

TEST(LeanFrontWalk, SplittingStopsAtTheFirstRefusedPacketWithItCounted) {
    WalkFixture f;
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1);
    Packet(dcb, 0x99, {0});
    SetRegs(dcb, 0x69, 0x101, 1, 5);
    Lean::WalkOptions options;
    options.split_allowed = true;
    const Lean::WalkResult walk = f.Walk(dcb, options);
    EXPECT_EQ(walk.cut, 3u);
    EXPECT_EQ(walk.packets, 2u);
    EXPECT_FALSE(walk.split);
    EXPECT_EQ((*f.regs)[0xA101], 0u);
}

// The cut rules ---------------------------------------------------------------------

std::vector<u32> AutoDraws(u32 count, u32 change_before = ~0u) {
    std::vector<u32> dcb;
    for (u32 i = 0; i < count; ++i) {
        if (i == change_before) {
            SetRegs(dcb, 0x69, 0x318, 1, 0x9000); // CB_COLOR0_BASE, a new value
        }
        Packet(dcb, kDrawIndexAuto, {3, 2});
    }
    return dcb;
}

Lean::WalkOptions Splitting(u32 budget, u32 split_any) {
    Lean::WalkOptions options;
    options.split_allowed = true;
    options.budget = budget;
    options.split_any = split_any;
    return options;
}

TEST(LeanFrontWalk, ThreeHundredDrawsWithoutAChangeAreOneChunk) {
    WalkFixture f;
    const auto dcb = AutoDraws(300);
    const Lean::WalkResult walk = f.Walk(dcb, Splitting(256, 0));
    EXPECT_EQ(walk.cut, dcb.size());
    EXPECT_EQ(walk.draws, 300u);
    EXPECT_FALSE(walk.split);
}

TEST(LeanFrontWalk, ARenderTargetChangeAfterTheBudgetCutsBeforeTheNextDraw) {
    WalkFixture f;
    // The write stands between draws 279 and 280 (1-based).
    const auto dcb = AutoDraws(300, 279);
    const Lean::WalkResult walk = f.Walk(dcb, Splitting(256, 0));
    EXPECT_TRUE(walk.split);
    EXPECT_EQ(walk.draws, 279u);
    EXPECT_EQ(walk.cut, 279u * 3 + 3);
    EXPECT_EQ(walk.packets, 280u); // the draw it cut before is not counted
    EXPECT_EQ((*f.regs)[0xA318], 0x9000u);
    // The same value again is no change.
    WalkFixture same;
    (*same.regs)[0xA318] = 0x9000;
    EXPECT_FALSE(same.Walk(dcb, Splitting(256, 0)).split);
}

TEST(LeanFrontWalk, AnIndirectDrawIsNeverACutPoint) {
    WalkFixture f;
    std::vector<u32> dcb;
    for (u32 i = 0; i < 4; ++i) {
        Packet(dcb, kDrawIndexAuto, {3, 2});
    }
    Packet(dcb, kDrawIndexIndirect, {0, 0, 0, 0});
    Packet(dcb, kDrawIndexAuto, {3, 2});
    const Lean::WalkResult walk = f.Walk(dcb, Splitting(4, 1));
    EXPECT_TRUE(walk.split);
    EXPECT_EQ(walk.draws, 5u);
    EXPECT_EQ(walk.cut, 4u * 3 + 5);
}

// Hostile streams: the walk and a worker's parse agree -------------------------------

// A DCB of packets the walk and the parser know, with counts and register
// offsets at the edges of every window, filler, type 0 headers and NOPs of
// every payload the two read, cut short at a random dword half the time.
std::vector<u32> HostileStream(std::mt19937& rng) {
    const auto pick = [&](std::initializer_list<u32> list) {
        return *(list.begin() + rng() % list.size());
    };
    std::vector<u32> dcb;
    for (u32 packet = 0, packets = 1 + rng() % 40; packet < packets; ++packet) {
        switch (rng() % 20) {
        case 0:
            dcb.push_back(0x80000000 | (rng() & 0x3FFFFFFF)); // filler
            continue;
        case 1:
            dcb.push_back(rng() & 0x7FFFFFFF); // type 0 or 1
            continue;
        default:
            break;
        }
        const u32 opcode = pick({0x10, 0x11, 0x12, 0x13, 0x15, 0x24, 0x25,        0x26, 0x27,
                                 0x28, 0x2A, 0x2C, 0x2D, 0x2F, 0x35, 0x38,        0x46, 0x50,
                                 0x58, 0x68, 0x69, 0x76, 0x79, 0x9D, rng() & 0xFF});
        u32 count = pick({0,  1,  2,  3,  4,  5,  6,      7,      8,
                          9,  10, 11, 12, 13, 14, 15,     16,     20,
                          23, 24, 30, 79, 80, 81, 0x3FFF, 0x3FFE, rng() & 0x3FFF});
        if (count > 200 && rng() % 4 != 0) {
            count = rng() % 20;
        }
        dcb.push_back(0xC0000000u | (count << 16) | (opcode << 8));
        const bool registers = opcode == 0x68 || opcode == 0x69 || opcode == 0x76 || opcode == 0x79;
        for (u32 k = 0; k < std::min<u32>(count + 1, 300); ++k) {
            u32 word = rng() % 3 == 0 ? rng() : rng() % 16;
            if (k == 0 && registers) {
                word = pick({0x200, 0x24F, 0x250, 0x251, 0x1FF, 0x1F0, 0xA3FF, 0xA3FE, 0x2FFF,
                             0x3000, 0xAFFF, 0xB000, 0x0FFF, 0x1000, 0x010, 0xFFFF,
                             0x318 + 15 * (rng() % 8), 0x31F + 15 * (rng() % 8), rng() & 0xFFFF});
            } else if (k == 0 && opcode == 0x10 && rng() % 2 != 0) {
                word = pick({0x68750001, 0x68750776, 0x4E415431, 0xC01E0207, 0xC01E2FFF, 0xC01E2FFE,
                             0xC01E0318, 0xC01E0000u | (rng() & 0xFFFF)});
            } else if (k == 3 && opcode == 0x50 && rng() % 2 != 0) {
                word = 0x3022C;
            } else if (rng() % 30 == 0) {
                word = pick({0xC0001000, 0xC0021000, 0x4E415431});
            }
            dcb.push_back(word);
        }
    }
    if (rng() % 2 != 0) {
        dcb.resize(1 + rng() % dcb.size());
    }
    return dcb;
}

// Pages with an inaccessible one behind them: a span placed at their end
// faults on any read past it.
struct GuardedPages {
    explicit GuardedPages(size_t pages) : bytes{(pages + 1) * 4096} {
        base = static_cast<u8*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + bytes - 4096, 4096, PROT_NONE);
    }
    ~GuardedPages() {
        munmap(base, bytes);
    }
    template <typename T>
    T* End(size_t count) {
        return reinterpret_cast<T*>(base + bytes - 4096) - count;
    }
    size_t bytes;
    u8* base;
};

// In the two-level mode the front skips what it hands off: its own state
// after a chunk is the walk's, the back's is what the worker's records
// write. On hostile streams the worker, parsing its chunk's copy with the
// same settings, reaches the front's cut unless it refuses a draw, and then
// holds the front's registers, extents, epoch, compute registers and
// indirect base; no read of either leaves the span (it ends at an
// inaccessible page) and no compute write leaves the 80 registers (they end
// at one too).
TEST(LeanFrontWalk, OnHostileStreamsAWorkerReachesTheCutWithTheFrontsState) {
    std::mt19937 rng(99);
    GuardedPages dcb_pages(64);
    GuardedPages compute_pages(1);
    auto* compute = new (compute_pages.End<std::array<u32, kComputeProgramRegs>>(1))
        std::array<u32, kComputeProgramRegs>{};
    Lean::Services services;
    static int pipeline = 0;
    services.lookup = [](void*, const Regs&, Lean::LookupScratch&, bool) -> const void* {
        return &pipeline;
    };
    services.mapped_interval = [](void*, u64, u64&, u64&) { return false; };
    u32 reached = 0;
    for (u32 round = 0; round < 4000; ++round) {
        const std::vector<u32> words = HostileStream(rng);
        u32* const at = dcb_pages.End<u32>(words.size());
        std::memcpy(at, words.data(), words.size() * 4);
        const std::span<const u32> dcb{at, words.size()};
        Lean::WalkOptions options;
        options.env = {static_cast<u8>(rng() % 2), static_cast<u8>(rng() % 2),
                       static_cast<u32>(rng() % 3)};
        options.split_allowed = rng() % 4 != 0;
        options.budget = rng() % 3;
        options.split_any = rng() % 2;
        auto front_regs = std::make_unique<Regs>();
        front_regs->SetDefaults();
        std::array<CbDbExtent, 9> extents{};
        u64 epoch = 0;
        u64 base = 0;
        *compute = {};
        const Lean::WalkResult walk =
            Lean::FrontWalk(dcb, options, {front_regs.get(), &extents, &epoch, compute, &base});
        if (!options.split_allowed) {
            continue; // the shadow walk: its bounds only
        }
        // The chunk's copy, at the end of the pages too.
        const size_t copied = std::min<size_t>(dcb.size(), walk.cut + Lean::kLeanReadPastCut);
        u32* const copy = dcb_pages.End<u32>(copied);
        std::memmove(copy, dcb.data(), copied * 4);
        Lean::Env env;
        env.services = &services;
        env.split_on = 1;
        env.split_mode2 = 1;
        env.guest_markers = options.env.guest_markers;
        env.post_dma = options.env.post_dma;
        env.native_mode = options.env.native_mode;
        Lean::Parser parser{env};
        auto worker_regs = std::make_unique<Regs>();
        worker_regs->SetDefaults();
        Lean::ChainState chain;
        chain.registers = worker_regs.get();
        CpSplit::Channel channel{1u << 20};
        channel.SetDepth(CpSplit::Channel::kPostRing - 1);
        const Lean::ParseResult result = parser.Parse({copy, copied}, walk.cut, chain, channel);
        channel.Publish();
        while (const CpSplit::RecordHeader* header = channel.Next()) {
            channel.Done(header);
        }
        std::string trace = fmt::format("round {}:", round);
        for (const u32 word : words) {
            trace += fmt::format(" {:#x}", word);
        }
        SCOPED_TRACE(trace);
        if (result.stop_position != walk.cut) {
            // Only a draw the worker refuses ends its parse early.
            EXPECT_FALSE(Lean::IsStaticStop(result.stop)) << Lean::StopName(result.stop);
            continue;
        }
        ++reached;
        EXPECT_EQ(
            std::memcmp(front_regs->reg_array.data(), worker_regs->reg_array.data(), kNumRegs * 4),
            0);
        for (u32 i = 0; i < 9; ++i) {
            EXPECT_EQ(extents[i].raw, chain.extents[i].raw) << i;
        }
        EXPECT_EQ(epoch, chain.context_epoch);
        EXPECT_EQ(*compute, chain.compute);
        EXPECT_EQ(base, chain.indirect_base);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(reached, 1000u);
}

// The pool with the hand-off ---------------------------------------------------------

// A stand-in pipeline for every draw: no stages, nothing read.
Lean::Services PlainServices() {
    Lean::Services services;
    static int pipeline = 0;
    services.lookup = [](void*, const Regs&, Lean::LookupScratch&, bool) -> const void* {
        return &pipeline;
    };
    return services;
}

class LeanFrontPoolTest : public ::testing::Test {
protected:
    LeanFrontPoolTest() {
        regs = std::make_unique<Regs>();
        regs->SetDefaults();
        services = PlainServices();
        config.worker_env.services = &services;
        config.worker_env.split_on = 1;
        config.worker_env.split_mode2 = 1;
        config.workers = "1";
        view.regs = regs.get();
        view.color = color.data();
        view.depth = &depth;
        view.epoch = &epoch;
        view.compute = &compute;
        view.indirect_base = &indirect_base;
        view.channel = &main;
        main.SetDepth(CpSplit::Channel::kPostRing - 1);
    }
    ~LeanFrontPoolTest() override {
        Lean::Shutdown(*pool);
    }
    u64 Address(const std::vector<u32>& dcb) {
        return reinterpret_cast<uintptr_t>(dcb.data());
    }
    // The DCB-reference records the main channel holds.
    std::vector<CpSplit::DcbRefPayload> References() {
        main.Publish();
        std::vector<CpSplit::DcbRefPayload> references;
        while (const CpSplit::RecordHeader* header = main.Next()) {
            if (header->Type() == CpSplit::RecordType::DcbRef) {
                CpSplit::DcbRefPayload payload;
                std::memcpy(&payload, header->Payload(), sizeof(payload));
                references.push_back(payload);
            }
            main.Done(header);
        }
        return references;
    }
    // What the back does for a job: its channel's records to the job's end,
    // then the slot freed.
    u32 Follow(u32 job) {
        CpSplit::Channel& channel = *pool->channels[job % Lean::kJobSlots];
        pool->following.store(job);
        u32 draws = 0;
        bool ended = false;
        while (!ended) {
            const CpSplit::RecordHeader* header = channel.Next();
            if (header == nullptr) {
                std::this_thread::yield();
                continue;
            }
            draws += header->Type() == CpSplit::RecordType::Draw;
            ended = header->Type() == CpSplit::RecordType::JobEnd;
            channel.Done(header);
        }
        pool->slots[job % Lean::kJobSlots].state.store(0, std::memory_order_release);
        return draws;
    }

    Lean::Services services;
    Lean::PoolConfig config;
    std::unique_ptr<Lean::Pool> pool = std::make_unique<Lean::Pool>();
    Lean::FrontState front;
    std::unique_ptr<Regs> regs;
    std::array<CbDbExtent, 8> color{};
    CbDbExtent depth{};
    u64 epoch = 1;
    std::array<u32, kComputeProgramRegs> compute{};
    u64 indirect_base = 0;
    CpSplit::Channel main{1u << 20};
    Lean::FrontView view;
};

TEST_F(LeanFrontPoolTest, TwoHundredFiftyDrawsSplitEveryHundredBecomeThreeJobs) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    ASSERT_EQ(pool->l2_live, 1);
    front.split_any = 100;
    std::vector<u32> dcb;
    for (u32 i = 0; i < 250; ++i) {
        Packet(dcb, kDrawIndex2, {12, 0x4000, 0, 12, 0});
    }
    const u64 taken = Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(static_cast<u32>(taken), dcb.size());
    EXPECT_EQ(taken >> 32, 250u); // draws are "other" packets
    const auto references = References();
    ASSERT_EQ(references.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(references[i].job, i + 1);
        EXPECT_EQ(references[i].slot, i + 1);
    }
    EXPECT_EQ(pool->slots[1].cut, 600u);
    EXPECT_EQ(pool->slots[2].cut, 600u);
    EXPECT_EQ(pool->slots[3].cut, 300u);
    EXPECT_EQ(pool->slots[2].guest, Address(dcb) + 600 * 4);
    EXPECT_EQ(front.counters.taken.load(), 3u);
    EXPECT_EQ(front.counters.chunk_draws.load(), 250u);
    EXPECT_EQ(front.counters.extra_spans, 2u);
    EXPECT_EQ(Follow(1), 100u);
    EXPECT_EQ(Follow(2), 100u);
    EXPECT_EQ(Follow(3), 50u);
    // The front's registers are what its own parse of the DCB leaves.
    EXPECT_EQ((*regs)[0xC24C], 12u);
}

// A worker runs ahead of the back by the job channels' run-ahead depth and
// no further: with a depth of 4 it has published five draws of a job of 20
// when it waits for the back to execute the first; each draw the back
// executes lets it publish one more, and the job ends whole.
TEST_F(LeanFrontPoolTest, AWorkerRunsAheadOfTheBackByTheDepthAndWakesWhenTheBackReads) {
    config.lean_mode = 2;
    config.depth = 4;
    Lean::Start(*pool, config);
    const auto dcb = AutoDraws(20);
    Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    CpSplit::Channel& channel = *pool->channels[1];
    const auto published_draws = [&] {
        u32 draws = 0;
        u64 pos = 0;
        while (const CpSplit::RecordHeader* header = channel.PeekAt(pos)) {
            draws += header->Type() == CpSplit::RecordType::Draw;
            pos += header->size;
        }
        return draws;
    };
    ASSERT_TRUE(Eventually([&] { return channel.front_waiting.load() != 0; }));
    // The worker stays blocked at the depth.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_NE(channel.front_waiting.load(), 0u);
    EXPECT_EQ(published_draws(), 5u);
    // A depth wait counts as it ends. The worker writes its channel's stats
    // until it sleeps in the wait: they are read once it does.
    ASSERT_TRUE(Eventually([&] { return channel.FrontParked(); }));
    EXPECT_EQ(channel.GetStats().depth_waits, 0u);
    // The back executes records up to and including the first draw.
    pool->following.store(1);
    for (bool drawn = false; !drawn;) {
        const CpSplit::RecordHeader* header = channel.Next();
        if (header == nullptr) {
            std::this_thread::yield();
            continue;
        }
        drawn = header->Type() == CpSplit::RecordType::Draw;
        channel.Done(header);
    }
    // (No early return before the job is followed to its end: the worker
    // would stay blocked.)
    EXPECT_TRUE(Eventually([&] { return published_draws() == 6; }));
    EXPECT_TRUE(Eventually([&] { return channel.front_waiting.load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(published_draws(), 6u);
    // The sixth draw was published after the first wait ended: a sleep
    // seen now is the second wait's.
    EXPECT_TRUE(Eventually([&] { return channel.FrontParked(); }));
    EXPECT_EQ(channel.GetStats().depth_waits, 1u);
    EXPECT_EQ(Follow(1), 19u);
}

// Many jobs one after another, each followed to its end before the next is
// published, with several workers: each claim is met, whether its worker
// still polls or already sleeps on the begun word (a lost wake-up would
// leave a job unclaimed until the bound).
TEST_F(LeanFrontPoolTest, EveryJobOfALongSequenceIsClaimedWhetherItsWorkerPollsOrSleeps) {
    config.lean_mode = 2;
    config.workers = "3";
    Lean::Start(*pool, config);
    const auto dcb = AutoDraws(2);
    constexpr u32 kJobs = 600;
    for (u32 i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        const u64 handed =
            Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
        ASSERT_EQ(static_cast<u32>(handed), dcb.size());
        const u32 job = pool->begun.load();
        ASSERT_EQ(job, i + 1);
        ASSERT_EQ(Follow(job), 2u);
        // The workers go quiet now and then, so that the next claim finds
        // them asleep on the begun word.
        if (i % 50 == 49) {
            ASSERT_TRUE(
                Eventually([&] { return pool->slots[job % Lean::kJobSlots].state.load() == 0; }));
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }
    EXPECT_EQ(front.counters.taken.load(), kJobs);
    // Jobs count from 1: the worker that claims ticket 0 finds no job
    // there, and no other ticket is dropped.
    EXPECT_EQ(pool->dropped.load(), 1u);
}

// A worker that runs ahead of the back by more than the run-ahead depth
// waits on its job channel: the "Lean L2 phases" line's depth waits count
// it, with the job channel's own count.
TEST_F(LeanFrontPoolTest, AWorkerWaitingOnItsJobChannelCountsTheWaitInTheWindow) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    const u64 depth_waits = LeanStats::g_l2.Get(LeanStats::L2::DepthWaits);
    const u64 full_waits = LeanStats::g_l2.Get(LeanStats::L2::ChannelFullWaits);
    const auto dcb = AutoDraws(20);
    Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    CpSplit::Channel& channel = *pool->channels[1];
    // Nothing consumes the job yet: the worker waits for the back.
    ASSERT_TRUE(Eventually([&] { return channel.front_waiting.load() != 0; }));
    EXPECT_EQ(Follow(1), 20u);
    EXPECT_GE(LeanStats::g_l2.Get(LeanStats::L2::DepthWaits) - depth_waits, 1u);
    EXPECT_EQ(LeanStats::g_l2.Get(LeanStats::L2::DepthWaits) - depth_waits,
              channel.GetStats().depth_waits);
    EXPECT_EQ(LeanStats::g_l2.Get(LeanStats::L2::ChannelFullWaits) - full_waits,
              channel.GetStats().full_waits);
}

TEST_F(LeanFrontPoolTest, ADcbWithACcbIsNeverHandedOff) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    const auto dcb = AutoDraws(3);
    EXPECT_EQ(Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 4, false), 0u);
    EXPECT_EQ(front.counters.not_taken.load(), 1u);
    EXPECT_TRUE(References().empty());
    // Its job number was published without a job.
    EXPECT_EQ(pool->begun.load(), 1u);
}

TEST_F(LeanFrontPoolTest, ABusySlotForALaterChunkReturnsWhatWasHandedOff) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    front.split_any = 2;
    pool->slots[2].state.store(1); // another job's
    pool->slots[2].job = 99;
    const auto dcb = AutoDraws(5);
    const u64 taken = Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(static_cast<u32>(taken), 6u);
    EXPECT_EQ(front.counters.taken.load(), 1u);
    EXPECT_EQ(front.counters.not_taken.load(), 1u);
    EXPECT_EQ(front.last_job, 2u);
    EXPECT_EQ(Follow(1), 2u);
    pool->slots[2].state.store(0);
}

// A chunk's copy holds the chunk and the dwords its checks read past the
// cut, not the rest of the DCB: here the chunk ends in a DB_Z_INFO write
// whose extent hint lies 12 dwords past the cut, behind the draw the chunk
// is cut before. The worker parses its copy to the cut (an overrun would
// show a read the copy is too short for), and a DCB cut into many chunks is
// copied about once (with the whole rest in every chunk's copy, the 22
// chunks here would copy some 3,000 dwords).
TEST_F(LeanFrontPoolTest, AChunkCopyEndsWithTheHintItsLastPacketReads) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    front.split_any = 2;
    auto dcb = AutoDraws(2);
    const u64 depth_at = dcb.size();
    SetRegs(dcb, 0x69, 0x010, 8); // DB_Z_INFO .. : the hinted depth shape
    const u64 cut = dcb.size();
    ASSERT_EQ(cut, depth_at + 10);
    Packet(dcb, kDrawIndexAuto, {3, 2});         // the chunk is cut before it
    Packet(dcb, 0x10, {0, 0, 0, 0, 0, 0, 0, 0}); // NOP up to the hint
    ASSERT_EQ(dcb.size(), depth_at + 22);
    dcb.insert(dcb.end(), {0xC0001000, 0x00400040}); // the extent hint
    const auto after = AutoDraws(40);
    dcb.insert(dcb.end(), after.begin(), after.end());
    const u64 taken = Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(static_cast<u32>(taken), dcb.size());
    const Lean::JobSlot& first = pool->slots[1];
    ASSERT_EQ(first.cut, cut);
    EXPECT_EQ(first.dwords, dcb.size());
    EXPECT_EQ(first.copied, cut + Lean::kLeanReadPastCut);
    EXPECT_EQ(first.copy.size(), first.copied);
    EXPECT_EQ(first.copy[depth_at + 22], 0xC0001000u);
    EXPECT_EQ(Follow(1), 2u);
    EXPECT_EQ(static_cast<u32>(first.result.stop), static_cast<u32>(Stop::Cut));
    EXPECT_EQ(first.result.stop_position, cut);
    // The other chunks: every copy short of the DCB's end but the last's,
    // every worker at its cut, no draw lost.
    u64 copied = first.copied;
    u32 draws = 0;
    for (u32 job = 2; job <= front.last_job; ++job) {
        const Lean::JobSlot& slot = pool->slots[job];
        EXPECT_EQ(slot.copied, std::min<u64>(slot.dwords, slot.cut + Lean::kLeanReadPastCut));
        copied += slot.copied;
        draws += Follow(job);
        EXPECT_EQ(slot.result.stop_position, slot.cut);
    }
    EXPECT_EQ(draws, 41u);
    // Each chunk's copy reaches past its cut by the tail at most.
    EXPECT_LE(copied, dcb.size() + u64{front.last_job} * Lean::kLeanReadPastCut);
}

// What a packet's checks read past its header, from the shape table itself:
// every SET_CONTEXT_REG offset and count.
TEST(LeanFrontWalk, NoPacketCheckReadsPastTheCopiedTail) {
    for (u32 offset = 0; offset < 0x400; ++offset) {
        for (u32 count = 0; count < 64; ++count) {
            const Lean::ExtentShape shape = Lean::ExtentShapeOf(offset, count);
            if (shape.matches && shape.hinted) {
                EXPECT_LE(shape.needs, Lean::kLeanReadPastCut) << offset << " " << count;
                EXPECT_LT(shape.hint_at + 1, shape.needs) << offset << " " << count;
            }
        }
    }
}

// A type 0 header after draws: the chunk ends at it (the header is a packet
// the static check refuses), so the worker parses the draws before it and
// the front parses the rest itself, as it does without the lean path (it
// drops the type 0 packet and goes on to the draws after it). Handed off
// whole, the draws after it would be lost: the worker stops at the header.
TEST_F(LeanFrontPoolTest, ATypeZeroHeaderEndsTheChunkAndTheFrontParsesTheRest) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    auto dcb = AutoDraws(3);
    const u64 header_at = dcb.size();
    dcb.insert(dcb.end(), {0x00010000, 0x1111, 0x2222}); // type 0, two registers
    const auto after = AutoDraws(2);
    dcb.insert(dcb.end(), after.begin(), after.end());
    const u64 taken = Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(static_cast<u32>(taken), header_at);
    EXPECT_EQ(pool->slots[1].cut, header_at);
    EXPECT_EQ(Follow(1), 3u);
    // The worker reached its cut: no early stop, nothing dropped.
    EXPECT_EQ(static_cast<u32>(pool->slots[1].result.stop), static_cast<u32>(Stop::Cut));
    EXPECT_EQ(pool->slots[1].result.stop_position, header_at);
    // A type 0 header first: nothing is handed off.
    std::vector<u32> first = {0x00010000, 0x1111, 0x2222};
    first.insert(first.end(), after.begin(), after.end());
    EXPECT_EQ(Lean::FrontBeginL2(*pool, front, view, Address(first), first.size(), 0, false), 0u);
}

// With native recording's hint NOPs the workers refuse a DRAW_INDEX_2 whose
// hint the DCB's end cuts: the front's check is theirs, so the chunk ends
// before that draw and the front parses it; a chunk that went past it would
// lose the draw (its worker stops there). A whole hint keeps the draw in the
// chunk.
TEST_F(LeanFrontPoolTest, AChunkEndsBeforeADrawWhoseNativeHintTheEndCuts) {
    config.lean_mode = 2;
    config.worker_env.native_mode = 2;
    Lean::Start(*pool, config);
    struct Row {
        const char* name;
        std::vector<u32> tail; // after the DRAW_INDEX_2
        bool draw_handed_off;
    };
    const std::vector<Row> rows{
        {"hint cut by the end", {0xC0021000, 0x4E415431, 1}, false},
        {"one dword after the draw", {0x80000000}, false},
        {"whole hint", {0xC0021000, 0x4E415431, 1, 2}, true},
    };
    u32 job = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto dcb = AutoDraws(2);
        const u64 draw_at = dcb.size();
        Packet(dcb, kDrawIndex2, {12, 0x4000, 0, 12, 0});
        dcb.insert(dcb.end(), row.tail.begin(), row.tail.end());
        const u64 taken =
            Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
        ++job;
        EXPECT_EQ(static_cast<u32>(taken), row.draw_handed_off ? dcb.size() : draw_at);
        const Lean::JobSlot& slot = pool->slots[job];
        EXPECT_EQ(Follow(job), row.draw_handed_off ? 3u : 2u);
        // The worker reached its cut: no early stop, no draw lost.
        EXPECT_EQ(slot.result.stop_position, slot.cut);
        EXPECT_EQ(pool->early_stops.load(), 0u);
    }
}

// A shader setter's update between two draws carries context registers in
// a NOP: the chunk goes to the worker whole, the front's own state after it
// holds the registers and the epoch its own parse would (the walk's), and
// the job channel carries the write to the back, the second draw with the
// new epoch.
TEST_F(LeanFrontPoolTest, ContextRegistersInANopTravelWithTheChunk) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    auto dcb = AutoDraws(1);
    Packet(dcb, 0x10, {0xC01E0207, 0x55});
    const auto after = AutoDraws(1);
    dcb.insert(dcb.end(), after.begin(), after.end());
    const u64 taken = Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(static_cast<u32>(taken), dcb.size());
    EXPECT_EQ((*regs)[0xA207], 0x55u);
    EXPECT_EQ(epoch, 2u);
    CpSplit::Channel& channel = *pool->channels[1];
    pool->following.store(1);
    bool written = false;
    std::vector<u64> draw_epochs;
    for (bool ended = false; !ended;) {
        const CpSplit::RecordHeader* header = channel.Next();
        if (header == nullptr) {
            std::this_thread::yield();
            continue;
        }
        if (header->Type() == CpSplit::RecordType::RegWrites) {
            std::array<u32, 3> words{};
            std::memcpy(words.data(), header->Payload(), sizeof(words));
            written = written || words == std::array<u32, 3>{0xA207, 1, 0x55};
        }
        if (header->Type() == CpSplit::RecordType::Draw) {
            CpSplit::DrawRecordHead head;
            std::memcpy(&head, header->Payload(), sizeof(head));
            draw_epochs.push_back(head.context_epoch);
        }
        ended = header->Type() == CpSplit::RecordType::JobEnd;
        channel.Done(header);
    }
    pool->slots[1].state.store(0, std::memory_order_release);
    EXPECT_TRUE(written);
    EXPECT_EQ(draw_epochs, (std::vector<u64>{1, 2}));
    EXPECT_EQ(pool->slots[1].result.stop_position, pool->slots[1].cut);
}

// The L2 window's counters: each hand-off refused counts once, and every
// DCB the two-level entry sees counts.
TEST_F(LeanFrontPoolTest, TheTwoLevelCountersCountEachDcbAndEachRefusalOnce) {
    config.lean_mode = 2;
    Lean::Start(*pool, config);
    LeanStats::g_l2.Clear();
    // The back's per-second line prints (and resets) the DCBs offered.
    const u64 offered = AmdGpu::g_lean_follow.front_offered.load();
    // A refused first packet: nothing handed off.
    std::vector<u32> refused;
    Packet(refused, 0x10, {0x68750776, 0}); // the flip NOP the back must see
    EXPECT_EQ(Lean::FrontBeginL2(*pool, front, view, Address(refused), refused.size(), 0, false),
              0u);
    // A later chunk's slot busy.
    front.split_any = 2;
    pool->slots[3].state.store(1);
    pool->slots[3].job = 99;
    const auto dcb = AutoDraws(5);
    Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    // A DCB with a CCB.
    Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 4, false);
    EXPECT_EQ(front.counters.not_taken.load(), 3u);
    EXPECT_EQ(LeanStats::g_l2.Get(LeanStats::L2::NotTaken), 3u);
    EXPECT_EQ(LeanStats::g_l2.Get(LeanStats::L2::Taken), 1u);
    EXPECT_EQ(LeanStats::g_l2.Get(LeanStats::L2::Dcbs), 3u);
    EXPECT_EQ(AmdGpu::g_lean_follow.front_offered.load() - offered, 3u);
    EXPECT_EQ(Follow(2), 2u);
    pool->slots[3].state.store(0);
}

TEST_F(LeanFrontPoolTest, WithoutGraphicsServicesTheTwoLevelModeStaysOff) {
    config.lean_mode = 2;
    config.worker_env.services = nullptr;
    Lean::Start(*pool, config);
    EXPECT_EQ(pool->l2_live, 0);
    const auto dcb = AutoDraws(3);
    EXPECT_EQ(Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false), 0u);
    EXPECT_EQ(front.counters.not_taken.load(), 1u);
}

// Shadow parse: the comparison hook records what it was handed.
std::vector<u32> g_compared_jobs;
std::mutex g_compared_mutex;

TEST_F(LeanFrontPoolTest, TheChainIsSeededOnceThenCheckedAndReseededAfterADifference) {
    // Run again (--gtest_repeat), the test counts only its own jobs.
    {
        std::scoped_lock lock{g_compared_mutex};
        g_compared_jobs.clear();
    }
    config.lean_mode = 1;
    config.compare = [](Lean::JobSlot& slot) {
        std::scoped_lock lock{g_compared_mutex};
        g_compared_jobs.push_back(slot.job);
    };
    Lean::Start(*pool, config);
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2, 7);
    Packet(dcb, kDrawIndexAuto, {3, 2});
    const u64 offered = AmdGpu::g_lean_follow.front_offered.load();
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(AmdGpu::g_lean_follow.front_offered.load() - offered, 1u);
    EXPECT_EQ(front.counters.verified, 0u);
    EXPECT_EQ(front.counters.reseeds, 0u);
    EXPECT_EQ(front.counters.eligible.load(), 1u);
    EXPECT_EQ(front.counters.front_draws.load(), 1u);
    EXPECT_EQ(pool->slots[1].cut, dcb.size());
    EXPECT_EQ((*front.chain_regs)[0xA100], 7u);
    EXPECT_EQ(front.shadow_job, &pool->slots[1]);
    // The front parses the DCB as the walk predicted.
    (*regs)[0xA100] = 7;
    (*regs)[0xA101] = 8;
    (*regs)[0xC24C] = 3;
    (*regs)[0xA1FC] = 2;
    Lean::FrontShadowEnd(*pool, front, main);
    ASSERT_TRUE(
        Eventually([&] { return pool->slots[1].state.load(std::memory_order_acquire) == 0; }));
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(front.counters.verified, 1u);
    EXPECT_EQ(front.counters.reseeds, 0u);
    Lean::FrontShadowEnd(*pool, front, main);
    // A register the walk cannot know about.
    (*regs)[0xA200] = 0x55;
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 4, false);
    EXPECT_EQ(front.counters.verified, 2u);
    EXPECT_EQ(front.counters.windows_bad, 1u);
    EXPECT_EQ(front.counters.reseeds, 1u);
    EXPECT_EQ((*front.chain_regs)[0xA200], 0x55u);
    // With a CCB the chain is walked but no job is given, and nothing
    // counts as skipped.
    EXPECT_EQ(front.counters.eligible.load(), 2u);
    EXPECT_EQ(front.counters.skipped_busy.load(), 0u);
    EXPECT_EQ(front.shadow_job, nullptr);
    ASSERT_TRUE(Eventually([&] {
        std::scoped_lock lock{g_compared_mutex};
        return g_compared_jobs.size() == 2;
    }));
}

TEST_F(LeanFrontPoolTest, AFirstPacketTheCheckRefusesIsStillHandedOffWithCutZero) {
    config.lean_mode = 1;
    Lean::Start(*pool, config);
    std::vector<u32> dcb;
    Packet(dcb, kEventWrite, {0x1F});
    SetRegs(dcb, 0x69, 0x100, 1, 7);
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    EXPECT_EQ(front.counters.eligible.load(), 1u);
    EXPECT_EQ(pool->slots[1].cut, 0u);
    EXPECT_EQ((*front.chain_regs)[0xA100], 7u);
    EXPECT_EQ((*front.chain_regs)[0xC03F] & 1, 1u);
    Lean::FrontShadowEnd(*pool, front, main);
    // The worker reads the DCB again after its parse: it is done with it
    // before the DCB goes.
    ASSERT_TRUE(
        Eventually([&] { return pool->slots[1].state.load(std::memory_order_acquire) == 0; }));
}

// The worker reads the guest's DCB again after its parse: one rewritten since
// the front copied it is marked changed and never compared.
std::vector<u8> g_changed;
TEST_F(LeanFrontPoolTest, ADcbRewrittenBetweenTheTwoParsesIsMarkedChanged) {
    {
        std::scoped_lock lock{g_compared_mutex};
        g_changed.clear();
    }
    config.lean_mode = 1;
    config.compare = [](Lean::JobSlot& slot) {
        std::scoped_lock lock{g_compared_mutex};
        g_changed.push_back(slot.changed);
    };
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2, 7);
    // Handed off before any worker runs; the game then rewrites a value.
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    dcb[2] = 99;
    Lean::Start(*pool, config);
    Lean::FrontShadowEnd(*pool, front, main);
    ASSERT_TRUE(Eventually([&] {
        std::scoped_lock lock{g_compared_mutex};
        return g_changed.size() == 1;
    }));
    EXPECT_EQ(g_changed[0], 1);
    // The worker parsed the front's copy, not the rewritten words.
    EXPECT_EQ(pool->slots[1].copy[2], 7u);
}

// A shadow slot the comparison freed is free for the front again: 130 DCBs
// go round the 128 slots, every one handed off.
TEST_F(LeanFrontPoolTest, ComparedSlotsAreHandedOffAgain) {
    config.lean_mode = 1;
    config.compare = [](Lean::JobSlot&) {};
    Lean::Start(*pool, config);
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1, 7);
    for (u32 job = 1; job <= 130; ++job) {
        Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
        Lean::FrontShadowEnd(*pool, front, main);
        Lean::JobSlot& slot = pool->slots[job % Lean::kJobSlots];
        ASSERT_TRUE(Eventually([&] { return slot.state.load(std::memory_order_acquire) == 0; }));
        EXPECT_EQ(slot.flags.load(), 0u);
    }
    EXPECT_EQ(front.counters.eligible.load(), 130u);
    EXPECT_EQ(front.counters.skipped_busy.load(), 0u);
}

// A DCB that is not readable guest memory is handed to no one and the chain
// is seeded again at the next DCB; nothing of it is read in place.
TEST_F(LeanFrontPoolTest, AnUnreadableDcbIsNotHandedOff) {
    config.lean_mode = 1;
    Lean::Start(*pool, config);
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1, 7);
    std::vector<u32> elsewhere(64);
    test::SetGuestWindow(reinterpret_cast<uintptr_t>(elsewhere.data()), elsewhere.size() * 4);
    Lean::FrontBegin(*pool, front, view, Address(dcb), dcb.size(), 0, false);
    test::SetGuestWindow(0, 0);
    EXPECT_EQ(front.counters.unreadable.load(), 1u);
    EXPECT_EQ(front.counters.eligible.load(), 0u);
    EXPECT_FALSE(front.chain_valid);
    EXPECT_EQ(pool->slots[1].state.load(), 0u);
    EXPECT_EQ(front.shadow_job, nullptr);
    // The job number was published without a job.
    EXPECT_EQ(pool->begun.load(), 1u);
    config.lean_mode = 2;
    Lean::Shutdown(*pool);
    pool = std::make_unique<Lean::Pool>();
    Lean::Start(*pool, config);
    test::SetGuestWindow(reinterpret_cast<uintptr_t>(elsewhere.data()), elsewhere.size() * 4);
    EXPECT_EQ(Lean::FrontBeginL2(*pool, front, view, Address(dcb), dcb.size(), 0, false), 0u);
    test::SetGuestWindow(0, 0);
    EXPECT_EQ(front.counters.unreadable.load(), 2u);
    EXPECT_EQ(front.counters.not_taken.load(), 1u);
    EXPECT_TRUE(References().empty());
}

// Events and comparison --------------------------------------------------------------

Lean::JobSlot& ComparedSlot(Lean::JobSlot& slot, std::vector<u64> front_events,
                            std::vector<u64> worker_events, u32 stop_position, u32 dwords) {
    static const std::vector<u32> filler(16, 0x80000000);
    slot.job = 7;
    slot.dcb = filler.data();
    slot.dwords = dwords;
    slot.front_events = std::move(front_events);
    slot.worker_events = std::move(worker_events);
    slot.front_marks = {{0, 0}, {3, 2}};
    slot.result = {};
    slot.result.stop_position = stop_position;
    slot.result.stop = stop_position < dwords ? Stop::Unsupported : Stop::End;
    slot.changed = 0;
    return slot;
}

TEST(LeanCompare, MatchingDifferingAndExcludedJobs) {
    using Lean::Event;
    const u64 a = Event(Lean::kEventRegister, (u64{0xA100} << 32) | 7);
    const u64 b = Event(Lean::kEventDrawPipeline, 0x1234);
    const u64 c = Event(Lean::kEventClearState, 0);
    struct Row {
        const char* name;
        std::vector<u64> front;
        std::vector<u64> worker;
        u32 stop_position;
        bool changed;
        u64 compared, bad, no_mark, lag, kind_counted;
    };
    const std::vector<Row> rows{
        {"equal to the end", {a, b}, {a, b}, 9, false, 1, 0, 0, 0, 0},
        // The worker stopped at dword 3, where the front had 2 events.
        {"equal up to the worker's stop", {a, b, c}, {a, b}, 3, false, 1, 0, 0, 0, 0},
        {"a planted difference", {a, b}, {a, c}, 9, false, 1, 1, 0, 0, Lean::kEventDrawPipeline},
        {"the worker is shorter", {a, b}, {a}, 9, false, 1, 1, 0, 0, Lean::kEventDrawPipeline},
        {"no mark at the stop", {a, b}, {a, b}, 5, false, 0, 0, 1, 0, 0},
        {"buffer changed", {a, b}, {a, c}, 9, true, 0, 0, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lean::CompareStats stats;
        Lean::JobSlot slot;
        ComparedSlot(slot, row.front, row.worker, row.stop_position, 9);
        slot.changed = row.changed;
        Lean::Compare(slot, stats);
        EXPECT_EQ(stats.compared.load(), row.compared);
        EXPECT_EQ(stats.bad.load(), row.bad);
        EXPECT_EQ(stats.no_mark.load(), row.no_mark);
        EXPECT_EQ(stats.lag_excluded.load(), row.lag);
        if (row.bad != 0) {
            EXPECT_EQ(stats.first_kinds[row.kind_counted].load(), 1u);
        }
        // A static stop on a changed buffer is a parity break of that kind.
        EXPECT_EQ(stats.parity_changed.load(), row.changed && row.stop_position < 9 ? 1u : 0u);
    }
}

TEST(LeanCompare, SummaryLine) {
    Lean::CompareStats stats;
    Lean::JobSlot slot;
    const u64 a = Lean::Event(Lean::kEventRegister, 1);
    Lean::Compare(ComparedSlot(slot, {a}, {a}, 9, 9), stats);
    EXPECT_EQ(Lean::CompareSummary(stats), "worker spans compared 1 BAD 0 (events 1, no mark 0)");
}

TEST(LeanCompare, PacketDumpEndsAtATypeZeroHeaderAndDropsTrailingFiller) {
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2);
    dcb.insert(dcb.end(), {0x80000000, 0x80000000});
    Packet(dcb, kDrawIndexAuto, {3, 2});
    dcb.insert(dcb.end(), {0x80000000, 0x80000000});
    EXPECT_EQ(Lean::PacketDump(dcb, dcb.size()), " 0:0x69[0x100x2] pad2 6:0x2d");
    dcb.push_back(0x00000000);
    dcb.push_back(0x80000000);
    EXPECT_EQ(Lean::PacketDump(dcb, dcb.size()), " 0:0x69[0x100x2] pad2 6:0x2d pad2 11:type0");
}

// A planted difference is logged with the events on both sides and dumped:
// for a user-data word, the register it should hold (rebuilt from the
// snapshot and the front's events before it) and who is wrong; then the
// DCB's packets up to the worker's stop and both event lists.
TEST(LeanCompare, APlantedDifferenceIsLoggedAndDumped) {
    using Lean::Event;
    const auto user = [](u32 word) { return Event(Lean::kEventUserData, word); };
    const auto list = [](const std::vector<u64>& events) {
        std::string text;
        for (const u64 event : events) {
            text += fmt::format(" {:x}", event);
        }
        return text;
    };
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2);
    Packet(dcb, kDrawIndexAuto, {3, 2});
    const u64 vertex_register = Event(Lean::kEventRegister, (u64{0x2C4D} << 32) | 0x55);
    const u64 vertex_stage = Event(Lean::kEventStage, u64{3} << 48);
    std::vector<u64> pixel_words{Event(Lean::kEventStage, 0)};
    for (u32 i = 0; i < 17; ++i) {
        pixel_words.push_back(user(i));
    }
    std::vector<u64> pixel_worker = pixel_words;
    pixel_worker.back() = user(99);
    struct Row {
        const char* name;
        std::vector<u64> front;
        std::vector<u64> worker;
        u32 snapshot_vs_0; // SPI_SHADER_USER_DATA_VS_0 in the snapshot
        std::string difference;
        std::string user_data; // empty: no user-data dump
    };
    const std::vector<Row> rows{
        {"a user-data word behind its stage",
         {vertex_register, vertex_stage, user(0x11), user(0x55)},
         {vertex_register, vertex_stage, user(0x11), user(0x66)},
         0,
         "differs at event 3 of front 4 / worker 4: front 0x0e00000000000055 worker "
         "0x0e00000000000066 (span 4 packets 1 draws, stop 2)",
         "event 3: stages_en 0x0 (plain Vs) logical stage 3 user-data slot 1: TRUE (registers) "
         "0x55 front 0x55 worker 0x66 -> worker wrong"},
        {"a user-data word at event 0",
         {user(0x88)},
         {user(0x77)},
         0x77,
         "differs at event 0 of front 1 / worker 1: front 0x0e00000000000088 worker "
         "0x0e00000000000077",
         "event 0: stages_en 0x0 (plain Vs) logical stage -1 user-data slot 0: TRUE (registers) "
         "0x77 front 0x88 worker 0x77 -> FRONT wrong"},
        {"a word sixteen past the stage's first", pixel_words, pixel_worker, 0,
         "differs at event 17 of front 18 / worker 18",
         "event 17: stages_en 0x0 (plain Vs) logical stage 0 user-data slot 16: TRUE (registers) "
         "0xdeadbeef front 0x10 worker 0x63 -> neither"},
        {"the worker is shorter",
         {vertex_stage, user(5)},
         {vertex_stage},
         0,
         "differs at event 1 of front 2 / worker 1: front 0x0e00000000000005 worker "
         "0x0000000000000000",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Lean::CompareStats stats;
        Lean::JobSlot slot;
        ComparedSlot(slot, row.front, row.worker, static_cast<u32>(dcb.size()),
                     static_cast<u32>(dcb.size()));
        slot.dcb = dcb.data();
        slot.result.packets = 4;
        slot.result.draws = 1;
        std::fill(slot.snapshot.begin(), slot.snapshot.end(), 0u);
        slot.snapshot[0x2C4C - 0x2000] = row.snapshot_vs_0;
        ::testing::internal::CaptureStderr();
        Lean::Compare(slot, stats);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stats.bad.load(), 1u);
        EXPECT_NE(log.find("Lean verify: DCB 7 " + row.difference), std::string::npos) << log;
        if (row.user_data.empty()) {
            EXPECT_EQ(log.find("Lean verify user data"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Lean verify user data: DCB 7 " + row.user_data), std::string::npos)
                << log;
            EXPECT_NE(log.find("Lean verify user data: DCB 7 front around:"), std::string::npos);
            EXPECT_NE(log.find("Lean verify user data: DCB 7 worker around:"), std::string::npos);
        }
        EXPECT_NE(log.find("Lean verify dump DCB 7: packets (end_dw 7): 0:0x69[0x100x2] 4:0x2d\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Lean verify dump DCB 7: front:" + list(row.front) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Lean verify dump DCB 7: worker:" + list(row.worker) + "\n"),
                  std::string::npos)
            << log;
    }
    // The lines are bounded: 24 difference lines, 6 user-data dumps and 3
    // packet dumps for 30 differing jobs, every one counted.
    Lean::CompareStats stats;
    ::testing::internal::CaptureStderr();
    for (u32 job = 0; job < 30; ++job) {
        Lean::JobSlot slot;
        ComparedSlot(slot, {user(1)}, {user(2)}, 9, 9);
        Lean::Compare(slot, stats);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& text) {
        u32 n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(stats.bad.load(), 30u);
    EXPECT_EQ(stats.first_kinds[Lean::kEventUserData].load(), 30u);
    EXPECT_EQ(count("Lean verify: DCB"), 24u);
    EXPECT_EQ(count("-> neither"), 6u);
    EXPECT_EQ(count("Lean verify user data: DCB 7 event"), 6u);
    EXPECT_EQ(count("Lean verify dump DCB 7: packets"), 3u);
}

TEST(LeanEvents, RecordsBecomeEventsOfTheirKind) {
    CpSplit::Channel channel{1u << 16};
    channel.SetDepth(CpSplit::Channel::kPostRing - 1);
    std::vector<u64> events;
    channel.SetRecordTap(&events, &Lean::EventSink);
    const u32 values[2] = {5, 6};
    channel.EmitRegWrite(0xA100, values, 2);
    channel.EmitClearState();
    channel.EmitExtent(3, 0x00400080);
    const u32 packet[2] = {Type3(0x10, 1), 0};
    std::memcpy(channel.Reserve(CpSplit::RecordType::Packet, 8), packet, 8);
    channel.Commit();
    channel.Reserve(CpSplit::RecordType::DcbEnd, 8);
    channel.Commit();
    channel.SetRecordTap(nullptr, nullptr);
    EXPECT_EQ(events, (std::vector<u64>{
                          Lean::Event(1, (u64{0xA100} << 32) | 5),
                          Lean::Event(1, (u64{0xA101} << 32) | 6),
                          Lean::Event(2, 0),
                          Lean::Event(3, (u64{3} << 32) | 0x00400080),
                          Lean::Event(23, (u64{32} << 32) | packet[0]),
                          Lean::Event(30, 13),
                      }));
}

// Through the command processor's front ------------------------------------------

using test::GuestArena;
using test::LiverpoolTest;
using test::Pm4Stream;
using test::SetGuestWindow;

// The shadow parse of DCBs the command processor parses itself: register
// packets of every block and render-target writes with their hints, so the
// worker's events cover the same records as the front's.
class LeanFrontLiverpool : public LiverpoolTest {
protected:
    void SetUp() override {
        if (CpSplit::Mode() < 2) {
            GTEST_SKIP() << "runs with ORVANE_CP_SPLIT=2";
        }
        saved = Core::Switches::lean_parse;
        Core::Switches::lean_parse = 1;
        services = PlainServices();
        Lean::SetServices(&services);
        Lean::InstallFront();
        LiverpoolTest::SetUp();
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
        installed = true;
    }
    void TearDown() override {
        if (installed) {
            LiverpoolTest::TearDown();
            Lean::Shutdown(Lean::GlobalPool());
            for (Lean::JobSlot& slot : Lean::GlobalPool().slots) {
                slot.state.store(0);
                slot.flags.store(0);
            }
            Lean::GlobalPool().stop.store(0);
            Lean::GlobalFront().Reset();
            Lean::SetServices(nullptr);
            AmdGpu::Liverpool::split_record_hooks = {};
            AmdGpu::Liverpool::split_executors = {};
            Core::Switches::lean_parse = saved;
        }
    }
    void SubmitAt(size_t at, const Pm4Stream& stream) {
        std::memcpy(guest.bytes.data() + at, stream.Words().data(), stream.Words().size() * 4);
        liverpool->SubmitGfx(
            {reinterpret_cast<const u32*>(guest.bytes.data() + at), stream.Words().size()}, {});
    }
    bool AllCompared(u64 jobs) {
        return LiverpoolTest::WaitUntil([&] {
            const Lean::CompareStats& stats = Lean::GlobalCompareStats();
            return stats.compared.load() + stats.lag_excluded.load() + stats.no_mark.load() >= jobs;
        });
    }

    Lean::Services services;
    int saved = 0;
    bool installed = false;
};

TEST_F(LeanFrontLiverpool, RegisterDcbsCompareWithoutADifference) {
    Lean::CompareStats& stats = Lean::GlobalCompareStats();
    const u64 compared = stats.compared.load();
    const u64 bad = stats.bad.load();
    const u64 events = stats.worker_events.load();
    for (u32 i = 0; i < 6; ++i) {
        Pm4Stream dcb;
        dcb.SetContext(0x100, {i, i + 1});
        dcb.SetContext(0x318, {0x1000 + i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        dcb.Packet(PM4ItOpcode::Nop, {0x00400080});
        SubmitAt(0x8000 + i * 0x400, dcb);
        ASSERT_TRUE(WaitIdle());
    }
    ASSERT_TRUE(AllCompared(compared + 6));
    EXPECT_EQ(stats.compared.load(), compared + 6);
    EXPECT_EQ(stats.bad.load(), bad);
    // Register writes and extents of every DCB: 2 + 11 registers and an
    // extent each.
    EXPECT_EQ(stats.worker_events.load(), events + 6 * 14);
    EXPECT_GE(Lean::GlobalFront().counters.verified, 5u);
    EXPECT_EQ(Lean::GlobalFront().counters.reseeds, 0u);
}

// The workers start at the front's first hand-off and stop with the back:
// the end of the back loop joins them.
TEST_F(LeanFrontLiverpool, TheBacksEndStopsTheWorkers) {
    Pm4Stream dcb;
    dcb.SetContext(0x100, {1, 2});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    Lean::Pool& pool = Lean::GlobalPool();
    ASSERT_EQ(pool.started.load(), 1u);
    ASSERT_FALSE(pool.threads.empty());
    liverpool.reset();
    EXPECT_EQ(pool.started.load(), 0u);
    EXPECT_TRUE(pool.threads.empty());
    EXPECT_EQ(pool.stop.load(), 1u);
}

} // namespace
} // namespace lean_front_test
