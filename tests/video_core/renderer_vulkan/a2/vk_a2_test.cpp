// The A2 stretch translator over stand-in caches, rings and register files:
// its switches and refusal names, the construction gates, the arena and
// record-ring reservations with stand-in ticks, the worker record and the
// material hash, draw translation (every refusal a table of draws reaches,
// batch and region opening, vertex-stream rebasing, materials), the slot
// writes, set commits and the secondary pools' rotation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <atomic>
#include <immintrin.h>
#include <thread>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/defs/registers.h"
#include "core/startup_switches.h"
#include "tests/video_core/renderer_vulkan/a2/a2_rig.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/a2/vk_a2_impl.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/texture_cache/tex_table_records.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

namespace {

using namespace a2_rig;

// The switches are read once: the translator under test runs with A2 on
// and secondaries asked for.
const bool kA2TestEnv = [] {
    setenv("ORVANE_A2", "1", 1);
    setenv("ORVANE_A2_SEC", "1", 1);
    return true;
}();

TEST(A2Switches, ReadersFollowTheirTables) {
    EXPECT_EQ(A2::ParseMode("1"), 1u);
    EXPECT_EQ(A2::ParseMode("2"), 2u);
    EXPECT_EQ(A2::ParseMode("1 "), 0u);
    EXPECT_EQ(A2::ParseMode("12"), 0u);
    EXPECT_EQ(A2::ParseMode("3"), 0u);
    EXPECT_EQ(A2::ParseMode(""), 0u);
    EXPECT_EQ(A2::ParseMode(nullptr), 0u);

    const std::pair<const char*, u32> workers[] = {{nullptr, 3}, {"0", 3}, {"-5", 3}, {"20", 8},
                                                   {"8", 8},     {"1", 1}, {"5", 5}};
    for (const auto& [text, want] : workers) {
        EXPECT_EQ(A2::ParseNumWorkers(text), want) << (text ? text : "unset");
    }
    const std::pair<const char*, u32> windows[] = {{nullptr, 4096},  {"1", 1},         {"0", 1},
                                                   {"99999", 16384}, {"16384", 16384}, {"2", 2}};
    for (const auto& [text, want] : windows) {
        EXPECT_EQ(NR::ParseLifetimeWindow(text), want) << (text ? text : "unset");
    }
    EXPECT_EQ(A2::ParseNrWorkerMode("1x"), 1u);
    EXPECT_EQ(A2::ParseNrWorkerMode("2"), 2u);
    EXPECT_EQ(A2::ParseNrWorkerMode("3"), 0u);
    EXPECT_EQ(A2::ParseNrWorkerMode(nullptr), 0u);
    EXPECT_TRUE(A2::ParseFirstOne("1abc"));
    EXPECT_FALSE(A2::ParseFirstOne("0"));
    EXPECT_FALSE(A2::ParseFirstOne(nullptr));
    EXPECT_EQ(A2::ParsePerDraw("18"), 18u);
}

TEST(A2Switches, RefusalNames) {
    const std::pair<u32, std::string_view> names[] = {{0, "off"},
                                                      {1, "not indexed"},
                                                      {2, "indirect"},
                                                      {3, "no variant"},
                                                      {4, "variant kind"},
                                                      {5, "no vi"},
                                                      {6, "no job"},
                                                      {7, "no ring"},
                                                      {8, "stamp"},
                                                      {9, "lifetime"},
                                                      {10, "record fields"},
                                                      {11, "inherited slot"},
                                                      {12, "union"},
                                                      {13, "slot kind"},
                                                      {14, "guest lookup"},
                                                      {15, "index lookup"},
                                                      {16, "vertex lookup"},
                                                      {17, "record vs regs"},
                                                      {18, "instance offset"},
                                                      {19, "vertex offset"},
                                                      {20, "restart index"},
                                                      {21, "arena"},
                                                      {22, "stages"},
                                                      {23, "layout"},
                                                      {24, "no cmd (once)"},
                                                      {25, "colour gates"},
                                                      {26, "colour stages"},
                                                      {27, "colour images"},
                                                      {28, "colour key hash"},
                                                      {29, "colour vertex"},
                                                      {30, "colour stream"},
                                                      {31, "materials"},
                                                      {32, "?"},
                                                      {1000, "?"}};
    for (const auto& [code, text] : names) {
        EXPECT_EQ(A2::RefusalName(code), text) << code;
    }
}

TEST(A2Construction, EachGateNamesItsSwitch) {
    A2::A2Gates on;
    on.mode = 1;
    on.native_pass = 1;
    on.gpu_mode = 1;
    on.native_ring = true;
    on.native_pt = 1;
    on.native_seg = 0;
    on.native_coherent = 1;
    on.context_complete = true;
    on.vertex_input_dynamic = true;
    EXPECT_EQ(A2::OffReasonFor(on), "");
    struct Case {
        void (*set)(A2::A2Gates&);
        std::string_view text;
    };
    const Case cases[] = {
        {[](A2::A2Gates& g) { g.mode = 0; }, "ORVANE_A2 off"},
        {[](A2::A2Gates& g) { g.native_pass = 2; }, "ORVANE_NATIVE_PASS != 1"},
        {[](A2::A2Gates& g) { g.gpu_mode = 3; }, "ORVANE_NATIVE_GPU_DIRECT != 1"},
        {[](A2::A2Gates& g) { g.native_ring = false; }, "ORVANE_NATIVE_GPU_DIRECT != 1"},
        {[](A2::A2Gates& g) { g.native_pt = 0; }, "ORVANE_NATIVE_PT != 1"},
        {[](A2::A2Gates& g) { g.native_seg = 1; }, "ORVANE_NATIVE_SEG on (list-addressed records)"},
        {[](A2::A2Gates& g) { g.native_coherent = 0; }, "ORVANE_NATIVE_COHERENT off"},
        {[](A2::A2Gates& g) { g.context_complete = false; }, "context incomplete"},
        {[](A2::A2Gates& g) { g.vertex_input_dynamic = false; }, "no dynamic vertex input"},
    };
    for (const Case& c : cases) {
        A2::A2Gates g = on;
        c.set(g);
        EXPECT_EQ(A2::OffReasonFor(g), c.text);
    }
    // The first failing gate wins.
    A2::A2Gates both = on;
    both.native_pt = 0;
    both.context_complete = false;
    EXPECT_EQ(A2::OffReasonFor(both), "ORVANE_NATIVE_PT != 1");
}

TEST(A2Arena, RegionSizesFollowTheAlignment) {
    const A2::RegionLayout a256 = A2::RegionLayout::For(256);
    EXPECT_EQ(a256.align, 256u);
    EXPECT_EQ(a256.head, 2560u);
    EXPECT_EQ(a256.size, 2816u);
    const A2::RegionLayout a4 = A2::RegionLayout::For(4);
    EXPECT_EQ(a4.align, 16u);
    EXPECT_EQ(a4.head, 2320u);
    EXPECT_EQ(a4.size, 2416u);
}

struct A2TickStandIn {
    u64 completed = 0;
    u32 reads = 0;
    A2::CompletedTickFn Fn() {
        return [this] {
            ++reads;
            return completed;
        };
    }
};

A2::A2Arena SmallArena() {
    A2::A2Arena arena;
    arena.size = 1000;
    return arena;
}

TEST(A2Arena, RegionsComeFromARingWithoutStraddling) {
    A2TickStandIn ticks;
    A2::A2Arena arena = SmallArena();
    u64 position = 0;
    u64 offset = 0;
    // The first lap: no tick is read.
    for (u32 i = 0; i < 4; ++i) {
        ASSERT_TRUE(A2::ReserveRegion(arena, 16, 200, ~0ull, false, ticks.Fn(), position, offset));
        EXPECT_EQ(position, 208u * i);
    }
    EXPECT_EQ(ticks.reads, 0u);
    // 832 + 200 would straddle the end: the region starts the next lap.
    ASSERT_TRUE(A2::ReserveRegion(arena, 16, 200, ~0ull, false, ticks.Fn(), position, offset));
    EXPECT_EQ(position, 1000u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(arena.head, 1200u);
    // A region larger than the arena never fits.
    EXPECT_FALSE(A2::ReserveRegion(arena, 16, 1001, ~0ull, false, ticks.Fn(), position, offset));
}

TEST(A2Arena, AnUnsubmittedStretchBlocksTheNextLap) {
    A2TickStandIn ticks;
    A2::A2Arena arena = SmallArena();
    A2::TickCell cell = A2::NewTickCell();
    arena.pending.push_back({0, 600, cell});
    arena.head = 900;
    u64 position = 0;
    u64 offset = 0;
    // The region starts at 1000 and ends at 1200: it overlaps [0, 600).
    EXPECT_FALSE(A2::ReserveRegion(arena, 16, 200, ~0ull, false, ticks.Fn(), position, offset));
    EXPECT_EQ(ticks.reads, 0u); // a cell at 0 needs no tick
    EXPECT_EQ(arena.head, 900u);
    // Submitted at tick 5; the GPU has done 4.
    cell->store(5);
    ticks.completed = 4;
    EXPECT_FALSE(A2::ReserveRegion(arena, 16, 200, ~0ull, false, ticks.Fn(), position, offset));
    EXPECT_EQ(ticks.reads, 1u);
    ticks.completed = 5;
    ASSERT_TRUE(A2::ReserveRegion(arena, 16, 200, ~0ull, false, ticks.Fn(), position, offset));
    EXPECT_EQ(position, 1000u);
    EXPECT_TRUE(arena.pending.empty());
    EXPECT_EQ(cell.use_count(), 1); // the arena let its cell go
}

TEST(A2Arena, RetiringByIndexAdvancesTheFront) {
    A2TickStandIn ticks;
    ticks.completed = 10;
    std::vector<A2::PendingRegion> pending;
    for (u64 i = 0; i < 4; ++i) {
        auto cell = A2::NewTickCell();
        cell->store(1);
        pending.push_back({i * 100, i * 100 + 100, cell});
    }
    u64 front = 0;
    ASSERT_TRUE(A2::RetirePending(pending, front, 150, true, ticks.Fn()));
    EXPECT_EQ(front, 2u);
    EXPECT_EQ(pending.size(), 4u);
    ASSERT_TRUE(A2::RetirePending(pending, front, 1000, true, ticks.Fn()));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(front, 0u);
}

TEST(A2Arena, AStretchLongerThanTheArenaRefusesItsNextRegion) {
    A2TickStandIn ticks;
    ticks.completed = 100;
    A2::A2Arena arena = SmallArena();
    arena.head = 900;
    u64 position = 0;
    u64 offset = 0;
    // Older stretches completed (none pending), but the open one began at
    // 100: the region would reach 1200, past one arena length after it.
    EXPECT_FALSE(A2::ReserveRegion(arena, 16, 200, 100, false, ticks.Fn(), position, offset));
    EXPECT_TRUE(A2::ReserveRegion(arena, 16, 200, 300, false, ticks.Fn(), position, offset));
}

TEST(A2RecordRing, TheLapAfterAnOpenStretchsFirstRecordRefuses) {
    A2TickStandIn ticks;
    A2::RecordRing ring;
    ring.cursor = 32767;
    EXPECT_TRUE(A2::ReserveRecord(ring, 0, false, ticks.Fn()));
    // Record 32,768 would overwrite record 0, where the open stretch began.
    ring.cursor = 32768;
    EXPECT_FALSE(A2::ReserveRecord(ring, 0, false, ticks.Fn()));
    EXPECT_TRUE(A2::ReserveRecord(ring, 1, false, ticks.Fn()));
    // A closed stretch over records 0-9 blocks until its tick completed.
    auto cell = A2::NewTickCell();
    ring.pending.push_back({0, 10, cell});
    EXPECT_FALSE(A2::ReserveRecord(ring, ~0ull, false, ticks.Fn()));
    cell->store(3);
    ticks.completed = 3;
    EXPECT_TRUE(A2::ReserveRecord(ring, ~0ull, false, ticks.Fn()));
    EXPECT_TRUE(ring.pending.empty());
}

TEST(A2Records, MaterialHashMatchesAnIndependentReference) {
    // Reference values computed apart from this code (arbitrary precision).
    const auto empty = A2::MaterialHash({});
    EXPECT_EQ(empty[0], 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(empty[1], 0xc2b2ae3d27d4eb4full);
    const std::vector<u32> four = {1, 2, 3, 0xFFFFFFFF};
    const auto h4 = A2::MaterialHash(four);
    EXPECT_EQ(h4[0], 0x3827a8da28f932a9ull);
    EXPECT_EQ(h4[1], 0x05ed0fb0a78aa025ull);
    std::vector<u32> full(512);
    for (u32 i = 0; i < 512; ++i) {
        full[i] = 100 + i;
    }
    const auto h512 = A2::MaterialHash(full);
    EXPECT_EQ(h512[0], 0x50618588d051d22aull);
    EXPECT_EQ(h512[1], 0xb9f967639f0ac919ull);
}

TEST(A2Records, WorkerRecordLayout) {
    Vulkan::PushData push{};
    for (u32 i = 0; i < 16; ++i) {
        push.ud_regs[i] = 0x100 + i;
    }
    std::array<u64, 40> addr{};
    std::array<u64, 40> size{};
    addr[0] = 0x12'3456'7890;
    size[0] = 0x1'0000'0000; // capped
    addr[39] = 0xAB'0000'0004;
    size[39] = 64;
    addr[5] = 0x55; // not in the mask
    size[5] = 1;
    AmdGpu::CpSplit::VertexAttributeDerived attrs[3]{};
    attrs[0].location = 2;
    attrs[1].location = 16; // past the 16 streams: left out
    attrs[2].location = 7;
    std::array<u64, 16> streams{};
    streams[0] = 0x7'0000'1000;
    streams[1] = 0x9000;
    streams[2] = 0; // no stream
    A2::GpuRecordWords rec;
    A2::BuildWorkerRecord(rec, push, (u64{1} << 39) | 1, addr, size, 3, attrs, streams);
    const u8* bytes = reinterpret_cast<const u8*>(rec.data());
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(rec[i], 0x100 + i);
    }
    EXPECT_EQ(rec[16], 0x34567890u);
    EXPECT_EQ(rec[56], 0xFFFFFFFFu);
    EXPECT_EQ(bytes[640], 0x12);
    EXPECT_EQ(rec[16 + 39], 4u);
    EXPECT_EQ(rec[56 + 39], 64u);
    EXPECT_EQ(bytes[640 + 39], 0xAB);
    EXPECT_EQ(rec[16 + 5], 0u);
    EXPECT_EQ(rec[96 + 2], 0x1000u);
    EXPECT_EQ(rec[112 + 2], 0xFFFFFFFFu);
    EXPECT_EQ(bytes[680 + 2], 7);
    EXPECT_EQ(rec[96 + 7], 0u);
    EXPECT_EQ(rec[112 + 7], 0u);
    for (u32 w = 128; w < 160; ++w) {
        EXPECT_EQ(rec[w], 0u) << w;
    }
    EXPECT_EQ(rec[174], 0u);
    EXPECT_EQ(rec[175], 0u);
}

TEST(A2Records, PooledStretchCmdsComeBackEmptied) {
    const u64 before = A2::PooledStretchCmds();
    {
        auto cmds = A2::MakeStretchCmds(true);
        cmds->batches.emplace_back();
        cmds->slot_writes.push_back({});
        cmds->variant_blocks[3][5] = 9;
        cmds->set = Fake<VkDescriptorSet>(0x40);
    }
    EXPECT_EQ(A2::PooledStretchCmds(), before + 1);
    auto again = A2::MakeStretchCmds(true);
    EXPECT_EQ(A2::PooledStretchCmds(), before);
    EXPECT_TRUE(again->batches.empty());
    EXPECT_TRUE(again->slot_writes.empty());
    EXPECT_EQ(again->variant_blocks[3][5], 0);
    EXPECT_EQ(again->set, VK_NULL_HANDLE);
    // Lists grown past the limits are freed, not pooled.
    again->slot_writes.resize(5000);
    again.reset();
    EXPECT_EQ(A2::PooledStretchCmds(), before);
    // Unpooled ones never enter the pool.
    { auto plain = A2::MakeStretchCmds(false); }
    EXPECT_EQ(A2::PooledStretchCmds(), before);
}

// --- replay-side logic without a device ---------------------------------------

TEST(A2Replay, WriteSlotsCopiesVariantBlocksOnly) {
    std::vector<u8> gpu(4 * NR::GpuRecord::Bytes, 0xEE);
    std::vector<u8> own(4 * NR::GpuRecord::Bytes, 0xEE);
    u8* const saved = NR::g_gpu_recs[5].exchange(gpu.data());
    u8* const saved9 = NR::g_gpu_recs[9].exchange(nullptr);
    A2::StretchCmds cmds;
    for (u32 v = 0; v < 8; ++v) {
        cmds.variant_blocks[v].fill(static_cast<u8>(0x10 + v));
    }
    cmds.slot_writes = {
        {5u << 28, 0x10001, 2, nullptr},   // ring 5, slot masked to 1
        {5u << 28, 2, 8, nullptr},         // variant 8: nothing
        {9u << 28, 0, 1, nullptr},         // ring without records: nothing
        {5u << 28, 0x8003, 4, own.data()}, // the override, masked to 3
    };
    A2::WriteSlots(cmds);
    NR::g_gpu_recs[5].store(saved);
    NR::g_gpu_recs[9].store(saved9);
    const auto at = [](const std::vector<u8>& b, u32 slot, u32 byte) {
        return b[slot * NR::GpuRecord::Bytes + byte];
    };
    EXPECT_EQ(at(gpu, 1, 511), 0xEE);
    EXPECT_EQ(at(gpu, 1, 512), 0x12);
    EXPECT_EQ(at(gpu, 1, 639), 0x12);
    EXPECT_EQ(at(gpu, 1, 640), 0xEE);
    for (u32 byte = 0; byte < NR::GpuRecord::Bytes; ++byte) {
        EXPECT_EQ(at(gpu, 2, byte), 0xEE);
        EXPECT_EQ(at(gpu, 0, byte), 0xEE);
    }
    EXPECT_EQ(at(own, 3, 512), 0x14);
    EXPECT_EQ(at(gpu, 3, 512), 0xEE);
}

TEST(A2Replay, CommitSetsStopsAtAnExhaustedHeap) {
    A2::StretchCmds cmds;
    const auto* heap = Fake<const Vulkan::Pipeline*>(0x1000);
    for (u32 i = 0; i < 4; ++i) {
        A2::StretchBatch& b = cmds.batches.emplace_back();
        b.descriptors = 1;
        b.storage_count = 2;
        b.storage[0] = {0, Fake<VkBuffer>(0x10), 0, 64};
        b.storage[1] = {1, Fake<VkBuffer>(0x20), 256, 1024};
        b.heap_pipeline = i == 1 ? nullptr : heap; // batch 1 pushes
    }
    u32 commits = 0;
    u32 writes_seen = 0;
    const auto stand_in = [&](const Vulkan::Pipeline&, std::vector<vk::WriteDescriptorSet>& w) {
        writes_seen = static_cast<u32>(w.size());
        EXPECT_EQ(w[1].dstBinding, 1u);
        EXPECT_EQ(w[1].pBufferInfo->offset, 256u);
        ++commits;
        return commits <= 2 ? Fake<VkDescriptorSet>(0x100 + commits) : VK_NULL_HANDLE;
    };
    EXPECT_FALSE(A2::CommitSets(cmds, stand_in));
    EXPECT_EQ(writes_seen, 2u);
    EXPECT_EQ(cmds.batches[0].committed, Fake<VkDescriptorSet>(0x101));
    EXPECT_EQ(cmds.batches[1].committed, VK_NULL_HANDLE);
    EXPECT_EQ(cmds.batches[2].committed, Fake<VkDescriptorSet>(0x102));
    EXPECT_EQ(cmds.batches[3].committed, VK_NULL_HANDLE);
    commits = 0;
    cmds.batches.pop_back();
    EXPECT_TRUE(A2::CommitSets(cmds, stand_in));
}

TEST(A2Replay, TheNinthPoolRotationWaitsForEveryTick) {
    A2::SecondaryRing ring;
    u32 allocated = 0;
    std::vector<VkCommandPool> resets;
    for (u32 i = 0; i < A2::kSecondaryPools; ++i) {
        ring.pools[i].pool = Fake<VkCommandPool>(0x1000 + i);
    }
    ring.allocate = [&](VkCommandPool) { return Fake<VkCommandBuffer>(0x10000 + ++allocated); };
    ring.reset = [&](VkCommandPool pool) { resets.push_back(pool); };
    A2TickStandIn ticks;
    std::vector<A2::TickCell> cells;
    for (u32 i = 0; i < A2::kSecondaryPools * A2::kSecondariesPerPool; ++i) {
        cells.push_back(A2::NewTickCell());
        ASSERT_NE(ring.Acquire(cells.back(), ticks.Fn()), VK_NULL_HANDLE) << i;
    }
    EXPECT_EQ(allocated, 512u);
    EXPECT_EQ(ring.current, 7u);
    EXPECT_EQ(ticks.reads, 0u);
    const u64 resets_before = A2::g_sec_c.pool_resets.load();
    // Pool 0's cells: one still at 0 blocks.
    for (u32 i = 0; i < 64; ++i) {
        cells[i]->store(i + 1);
    }
    cells[10]->store(0);
    ticks.completed = 1000;
    auto extra = A2::NewTickCell();
    EXPECT_EQ(ring.Acquire(extra, ticks.Fn()), VK_NULL_HANDLE);
    // One submitted past the completed tick blocks too.
    cells[10]->store(1001);
    EXPECT_EQ(ring.Acquire(extra, ticks.Fn()), VK_NULL_HANDLE);
    EXPECT_TRUE(resets.empty());
    cells[10]->store(1000);
    const VkCommandBuffer reused = ring.Acquire(extra, ticks.Fn());
    EXPECT_EQ(reused, Fake<VkCommandBuffer>(0x10001)); // pool 0's first buffer
    EXPECT_EQ(ring.current, 0u);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], Fake<VkCommandPool>(0x1000));
    EXPECT_EQ(A2::g_sec_c.pool_resets.load(), resets_before + 1);
    EXPECT_EQ(allocated, 512u); // kept across the reset
    ASSERT_EQ(ring.pools[0].ticks.size(), 1u);
    EXPECT_EQ(ring.pools[0].ticks[0], extra);
}

TEST(A2Replay, AFailingAllocationLeavesNoSecondary) {
    A2::SecondaryRing ring;
    ring.allocate = [](VkCommandPool) -> VkCommandBuffer { return VK_NULL_HANDLE; };
    A2TickStandIn ticks;
    EXPECT_EQ(ring.Acquire(A2::NewTickCell(), ticks.Fn()), VK_NULL_HANDLE);
    EXPECT_TRUE(ring.pools[0].ticks.empty());
    EXPECT_EQ(ring.pools[0].handed, 0u);
}

// --- draw translation over stand-ins ---------------------------------------

TEST(A2Take, ABaseDrawOpensAStretchWithOneBatch) {
    A2Rig rig;
    ASSERT_TRUE(rig.Translator().On()) << rig.Translator().OffReason();
    ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    // No front pipeline noted: reason 24 counts once and refuses nothing.
    EXPECT_EQ(rig.Translator().refusals[A2::kNoCmdOnce], 0u);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_TRUE(stretch);
    EXPECT_EQ(rig.Translator().EndStretch(), nullptr);
    ASSERT_EQ(stretch->cmds->batches.size(), 1u);
    const A2::StretchBatch& b = stretch->cmds->batches[0];
    EXPECT_TRUE(b.bind_pipeline && b.push_constants && b.descriptors && b.set_vertex_input &&
                b.bind_index && b.bind_vertex_buffers);
    EXPECT_EQ(b.pipeline, Fake<VkPipeline>(0x500));
    EXPECT_EQ(b.max_draws, 1u);
    // Bindings: the slot on the page table, the records, the constants
    // (the native variant's table, right behind its records).
    ASSERT_EQ(b.storage_count, 3u);
    EXPECT_EQ(b.storage[0].buffer, Fake<VkBuffer>(0x7000));
    EXPECT_EQ(b.storage[1].binding, 1u);
    EXPECT_EQ(b.storage[1].buffer, Fake<VkBuffer>(0x7100));
    EXPECT_EQ(b.storage[2].binding, 2u);
    EXPECT_EQ(b.storage[2].buffer, Fake<VkBuffer>(0x7200));
    EXPECT_EQ(b.storage[2].range, 1024u);
    EXPECT_EQ(b.index, Fake<VkBuffer>(0x30));
    EXPECT_EQ(b.vertex_buffers[0], Fake<VkBuffer>(0x20));
    EXPECT_EQ(b.vertex_offsets[0], 0u);
    const u32* command = rig.Commands(b);
    EXPECT_EQ(command[0], 6u); // index count
    EXPECT_EQ(command[1], 1u); // instances
    EXPECT_EQ(command[2], 0u); // first index
    EXPECT_EQ(command[3], 0u); // vertex offset
    const u8* region = rig.sources.arena_memory.data() + (b.commands_offset - 1024);
    u32 words[3];
    std::memcpy(words, region, sizeof(words));
    EXPECT_EQ(words[0], kA2FirstIndexWord); // the first draw's record slot
    EXPECT_EQ(words[1], 0xFFFFu);
    EXPECT_EQ(words[2], 0x100000u); // the slot's cached buffer base
    u32 count = 0;
    std::memcpy(&count, region + 2304, 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(stretch->cmds->clips.size(), 1u);
    EXPECT_EQ(rig.arena.pending.size(), 1u);
    EXPECT_EQ(rig.arena.pending[0].tick, stretch->tick);
}

// The region's constant block as the variant shaders read it: every
// non-zero word a batch's first draw leaves there, named by the GPU-direct
// shaders' own table layout (native_layout.h), against the golden text.
// The block is the native variant's "native_table", bound right behind its
// records.
std::string A2TableWordName(u32 word) {
    namespace T = Shader::Native::Table;
    const struct {
        u32 first;
        u32 count;
        const char* name;
    } fields[] = {
        {T::RingBase, 1, "RingBase"},
        {T::RingMask, 1, "RingMask"},
        {T::BufferWindowBase, Shader::Native::MaxBuffers, "BufferWindowBase"},
        {T::AttributeWindowBase, Shader::Native::MaxAttributes, "AttributeWindowBase"},
        {T::UserDataOverrideMask, 1, "UserDataOverrideMask"},
        {T::BufferOverrideMask, 2, "BufferOverrideMask"},
        {T::UserDataOverride, Shader::Native::MaxUserData, "UserDataOverride"},
        {T::BufferSizeOverride, Shader::Native::MaxBuffers, "BufferSizeOverride"},
        {T::GuestLowOverride, Shader::Native::MaxBuffers, "GuestLowOverride"},
        {T::GuestHighOverride, 10, "GuestHighOverride"},
        {T::PageTableAddress, 2, "PageTableAddress"},
        {T::FaultBufferAddress, 2, "FaultBufferAddress"},
    };
    for (const auto& f : fields) {
        if (word >= f.first && word < f.first + f.count) {
            return f.count == 1 ? f.name : fmt::format("{}+{}", f.name, word - f.first);
        }
    }
    return fmt::format("?{}", word);
}

TEST(A2Take, TheConstantBlockIsTheNativeTable) {
    A2Rig rig;
    rig.vs.buffers.push_back(rig.vs.buffers[0]);
    rig.vs.buffers[1].sharp_idx = 4;
    rig.vs_flat = {0x100000, 16u << 16, 4, 0, 0x100040, 16u << 16, 2, 0};
    rig.stages[AmdGpu::CpSplit::kVertexStage].flat = rig.vs_flat;
    rig.Variant().record_binding = 2;
    rig.Variant().const_binding = 3;
    ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_TRUE(stretch);
    const A2::StretchBatch& b = stretch->cmds->batches[0];
    ASSERT_EQ(b.storage_count, 4u);
    EXPECT_EQ(b.storage[3].binding, 3u);
    EXPECT_EQ(b.storage[3].offset, b.commands_offset - A2::kRegionCommands);
    EXPECT_EQ(b.storage[3].range, A2::kRegionConstBytes);
    const u8* region = rig.sources.arena_memory.data() + b.storage[3].offset;
    std::string got;
    for (u32 w = 0; w < A2::kRegionConstBytes / 4; ++w) {
        u32 value = 0;
        std::memcpy(&value, region + 4 * w, 4);
        if (value != 0) {
            got += fmt::format("{:3} {}: {:#x}\n", w, A2TableWordName(w), value);
        }
    }
    EXPECT_EQ(got, "  0 RingBase: 0x64\n"
                   "  1 RingMask: 0xffff\n"
                   "  2 BufferWindowBase+0: 0x100000\n"
                   "  3 BufferWindowBase+1: 0x100000\n"
                   "170 PageTableAddress+0: 0x34567000\n"
                   "171 PageTableAddress+1: 0x12\n"
                   "212 FaultBufferAddress+0: 0xcdef1000\n"
                   "213 FaultBufferAddress+1: 0xab\n");
}

struct A2RefusalCase {
    const char* what;
    bool colour;
    void (*set)(A2Rig&);
    u32 reason;
};

const A2RefusalCase kA2RefusalCases[] = {
    {"not indexed", false, [](A2Rig& r) { r.draw.indexed = 0; }, A2::kNotIndexed},
    {"indirect with the switch off", false, [](A2Rig& r) { r.draw.indirect = 1; }, A2::kIndirect},
    {"no pipeline", false, [](A2Rig& r) { r.draw.pipeline = nullptr; }, A2::kNoVariant},
    {"no variant", false, [](A2Rig& r) { r.sources.variants.clear(); }, A2::kNoVariant},
    {"variant without constant binding", false, [](A2Rig& r) { r.Variant().const_binding = ~0u; },
     A2::kVariantKind},
    {"variant with an extra binding", false, [](A2Rig& r) { r.Variant().extra_binding = 9; },
     A2::kVariantKind},
    {"native variant with the page-table report", false,
     [](A2Rig& r) { A2::SetNativeBindings(r.Variant(), 1, 2, 3); }, A2::kVariantKind},
    {"ring whose records have no buffer", false,
     [](A2Rig& r) { r.sources.record_buffer = VK_NULL_HANDLE; }, A2::kNoRing},
    {"no vertex inputs", false, [](A2Rig& r) { r.draw.vertex_inputs = nullptr; }, A2::kNoVi},
    {"17 attributes", false, [](A2Rig& r) { r.vi.attribute_count = 17; }, A2::kNoVi},
    {"no vertex stage", false,
     [](A2Rig& r) { r.stages[AmdGpu::CpSplit::kVertexStage].info = nullptr; }, A2::kStages},
    {"no job", false, [](A2Rig& r) { r.draw.ring_word = 0; }, A2::kNoJob},
    {"ring 15", false, [](A2Rig& r) { r.draw.ring_word = 15u << 28; }, A2::kNoRing},
    {"ring without records", false, [](A2Rig& r) { r.draw.ring_word = 7u << 28; }, A2::kNoRing},
    {"entry overwritten by newer jobs", false,
     [](A2Rig& r) {
         r.Publish();
         NR::g_job_next[kA2Ring].value.store(r.draw.index_word + NR::LifetimeWindow() + 1);
     },
     A2::kLifetime},
    {"stamp one behind", false,
     [](A2Rig& r) {
         r.rec.stamp = r.draw.index_word; // the previous lap's writer
         NR::PublishRecord(r.ring[r.draw.index_word & 0xFFFF], r.rec);
         NR::g_job_next[kA2Ring].value.store(r.draw.index_word + 1);
     },
     A2::kStamp},
    {"entry not derived", false, [](A2Rig& r) { r.rec.derived = 0; }, A2::kStamp},
    {"front pipeline differs", false, [](A2Rig& r) { r.draw.front_pipeline = 0xDEF; }, A2::kStamp},
    {"entry not translatable", false, [](A2Rig& r) { r.rec.outcome = NR::kOutcomeKilled; },
     A2::kRecordFields},
    {"entry without indices", false, [](A2Rig& r) { r.rec.index_count = 0; }, A2::kRecordFields},
    {"entry whose inherited slots pass 16", false,
     [](A2Rig& r) { r.rec.inherited_push = 1u << 16; }, A2::kRecordFields},
    {"index count differs from the registers", false, [](A2Rig& r) { r.rec.index_count = 9; },
     A2::kRecordVsRegs},
    {"odd index address with 32-bit indices", false,
     [](A2Rig& r) {
         (*r.regs)[AmdGpu::Reg::VgtDmaIndexType] = 1;
         (*r.regs)[AmdGpu::Reg::VgtDmaBase] = 0x300006;
         r.rec.index_addr = 0x300006;
     },
     A2::kRecordVsRegs},
    {"vertex stream differs from the entry", false, [](A2Rig& r) { r.rec.vb_addr[0] = 0x200010; },
     A2::kRecordVsRegs},
    // The game rewrote a user-data word it had set before the call (the
    // entry's words are the ones it saw; the registers what the GPU reads).
    {"vertex user data rewritten after the call", false,
     [](A2Rig& r) {
         r.rec.vs_seen = 0b101;
         r.rec.user_data[2] = 0x1000;
         (*r.regs)[0x2C4E] = 0x2000; // SPI_SHADER_USER_DATA_VS_2
     },
     A2::kRecordVsRegs},
    {"pixel user data rewritten after the call", false,
     [](A2Rig& r) {
         r.rec.ps_seen = 0x8000;
         r.rec.user_data[16 + 15] = 7;
         (*r.regs)[0x2C1B] = 8; // SPI_SHADER_USER_DATA_PS_15
     },
     A2::kRecordVsRegs},
    // The GPU record the game's thread completed names what the registers
    // no longer do (a V# rewritten in memory after the call).
    {"GPU record naming another buffer", false,
     [](A2Rig& r) {
         r.edit_gpu_record = [](u8* record) { record[NR::GpuRecord::BufferLow + 1] ^= 0x40; };
     },
     A2::kRecordVsRegs},
    {"GPU record's address bits 32-39 differ", false,
     [](A2Rig& r) {
         r.edit_gpu_record = [](u8* record) { record[NR::GpuRecord::BufferHigh] = 1; };
     },
     A2::kRecordVsRegs},
    {"GPU record's pushed word differs", false,
     [](A2Rig& r) {
         r.vs.ud_mask = 0b1;
         r.edit_gpu_record = [](u8* record) { record[NR::GpuRecord::PushData] = 5; };
     },
     A2::kRecordVsRegs},
    {"written buffer slot", false, [](A2Rig& r) { r.vs.buffers[0].is_written = true; },
     A2::kSlotKind},
    {"formatted slot with a native variant", false,
     [](A2Rig& r) { r.vs.buffers[0].is_formatted = true; }, A2::kSlotKind},
    {"flat-buffer slot", false,
     [](A2Rig& r) { r.vs.buffers[0].buffer_type = Shader::BufferType::SrtFlatbuf; }, A2::kSlotKind},
    {"image with a native variant", false,
     [](A2Rig& r) { r.vs.images.push_back(Shader::ImageResource{}); }, A2::kSlotKind},
    {"17 user-data words", false,
     [](A2Rig& r) {
         r.vs.ud_mask = 0xFFFF;
         r.fs.ud_mask = 1;
         r.stages[0] = {&r.fs, {}, {}, 0};
     },
     A2::kLayout},
    {"record binding out of place", false, [](A2Rig& r) { r.Variant().record_binding = 2; },
     A2::kLayout},
    {"native table a binding late", false, [](A2Rig& r) { r.Variant().const_binding = 3; },
     A2::kLayout},
    {"V# outside every cached buffer", false, [](A2Rig& r) { r.vs_flat[0] = 0x900000; },
     A2::kGuestLookup},
    {"V# past its buffer's end", false, [](A2Rig& r) { r.vs_flat[2] = 0x2000; }, A2::kGuestLookup},
    {"V# of size 0", false, [](A2Rig& r) { r.vs_flat[2] = 0; }, A2::kGuestLookup},
    {"V# above 64 MiB", false,
     [](A2Rig& r) {
         r.vs_flat[1] = 0x1000u << 16;
         r.vs_flat[2] = 0x10001;
     },
     A2::kGuestLookup},
    {"index range outside the caches", false,
     [](A2Rig& r) {
         (*r.regs)[AmdGpu::Reg::VgtDmaBase] = 0x800000;
         r.rec.index_addr = 0x800000;
     },
     A2::kIndexLookup},
    {"vertex stream in no buffer", false,
     [](A2Rig& r) {
         r.vi.attributes[0].address = 0x700000;
         r.rec.vb_addr[0] = 0x700000;
     },
     A2::kVertexLookup},
    {"vertex stream past its buffer", false,
     [](A2Rig& r) {
         r.vi.attributes[0].address = 0x20F000;
         r.rec.vb_addr[0] = 0x20F000;
         r.vi.attributes[0].size = 0x2000;
     },
     A2::kColourStream},
    {"restart index 5", false,
     [](A2Rig& r) {
         (*r.regs)[0xC242] = 6; // a triangle strip: restart applies
         (*r.regs)[0xA2A5] = 1;
         (*r.regs)[0xA103] = 5;
     },
     A2::kRestartIndex},
    // Union slots (the entry inherits their V#: the worker's, bound through
    // the constant block) and override slots (user-data words the constant
    // block overrides).
    {"union slot of size 0", false,
     [](A2Rig& r) {
         r.rec.exec_buffers = 1;
         r.vs_flat[2] = 0;
     },
     A2::kUnion},
    {"union slot above 0x3FFFFFFF bytes", false,
     [](A2Rig& r) {
         r.rec.exec_buffers = 1;
         r.vs_flat[2] = 0x4000000; // 16 x 64 Mi records: 1 GiB
     },
     A2::kUnion},
    {"union slot in no cached buffer", false,
     [](A2Rig& r) {
         r.rec.exec_buffers = 1;
         r.vs_flat[0] = 0x900000;
     },
     A2::kUnion},
    {"union slot in unmapped memory", false,
     [](A2Rig& r) {
         r.rec.exec_buffers = 1;
         r.sources.unmapped = {0x100000, 0x100100};
     },
     A2::kUnion},
    {"union slot 4 GiB into its buffer", false,
     [](A2Rig& r) {
         r.rec.exec_buffers = 1;
         r.sources.buffers.push_back({Fake<VkBuffer>(0x40), 0x10'0000'0000, 0x2'0000'0000, 0});
         r.vs_flat[0] = 0x1000;
         r.vs_flat[1] = (16u << 16) | 0x11; // 0x11'0000'1000
     },
     A2::kUnion},
    {"union mask naming a slot the draw lacks", false, [](A2Rig& r) { r.rec.exec_buffers = 0b10; },
     A2::kUnion},
    {"override naming a user-data word the draw does not push", false,
     [](A2Rig& r) {
         r.vs.ud_mask = 0b11; // two words pushed
         r.rec.inherited_push = 0b100;
     },
     A2::kInheritedSlot},
    // Colour variants.
    {"colour variant not ready", true, [](A2Rig& r) { r.Variant().ready = false; },
     A2::kColourGates},
    {"colour variant with a geometry stage", true,
     [](A2Rig& r) {
         r.stages[4] = {&r.fs, {}, {}, 0};
     },
     A2::kColourStages},
    {"colour image in the vertex stage", true,
     [](A2Rig& r) { r.vs.images.push_back(Shader::ImageResource{}); }, A2::kColourStages},
    {"storage image", true, [](A2Rig& r) { r.fs.images[0].is_written = true; }, A2::kColourImages},
    {"material count differs", true, [](A2Rig& r) { r.rec.item_word = 4; }, A2::kColourKeyHash},
    {"material hash differs", true,
     [](A2Rig& r) {
         r.rec.item_word = 8;
         r.rec.item_hash = {1, 2};
     },
     A2::kColourKeyHash},
    {"per-instance attribute", true, [](A2Rig& r) { r.vi.attributes[0].per_instance = 1; },
     A2::kColourVertex},
    {"binding 16", true, [](A2Rig& r) { r.vi.attributes[0].location = 16; }, A2::kColourVertex},
    {"colour table before the vertex buffer", true,
     [](A2Rig& r) {
         r.Variant().second_binding = 4;
         r.Variant().const_binding = 3;
     },
     A2::kLayout},
};

TEST(A2Take, EveryRefusalOfTheTable) {
    for (const A2RefusalCase& c : kA2RefusalCases) {
        A2Rig rig{c.colour};
        c.set(rig);
        A2::StretchTranslator& t = rig.Translator();
        ASSERT_TRUE(t.On()) << t.OffReason();
        if (c.reason == A2::kLifetime || c.reason == A2::kStamp) {
            if (std::string_view{c.what} == "entry overwritten by newer jobs" ||
                std::string_view{c.what} == "stamp one behind") {
                EXPECT_FALSE(t.TakeDraw(*rig.regs, rig.draw)) << c.what;
                EXPECT_EQ(t.last_refusal, static_cast<s32>(c.reason)) << c.what;
                continue;
            }
        }
        EXPECT_FALSE(rig.Take()) << c.what;
        EXPECT_EQ(t.last_refusal, static_cast<s32>(c.reason))
            << c.what << ": " << A2::RefusalName(t.last_refusal);
        EXPECT_EQ(t.refusals[c.reason], 1u) << c.what;
        // A refusal opens no stretch and reserves no region.
        EXPECT_EQ(t.EndStretch(), nullptr) << c.what;
        EXPECT_EQ(rig.arena.head, 0u) << c.what;
    }
    // The colour base draw passes: the table's cases differ from it only by
    // their change.
    A2Rig colour{true};
    EXPECT_TRUE(colour.Take()) << A2::RefusalName(colour.Translator().last_refusal);
}

// Refusals with a detail add one to it (the A2 window's sub-reasons and
// the lean window's stamp-refusal line read these counters): the cases of
// the table above, each with the detail its change must count.
TEST(A2Take, RefusalsCountTheirDetail) {
    using AmdGpu::LeanStats::L3Detail;
    const std::pair<std::string_view, L3Detail> rows[] = {
        {"stamp one behind", L3Detail::StampBelow},
        {"entry not derived", L3Detail::GpuOkZero},
        {"front pipeline differs", L3Detail::CmdDiffers},
        {"entry without indices", L3Detail::IndexCountZero},
        {"entry whose inherited slots pass 16", L3Detail::PushInh},
        {"written buffer slot", L3Detail::SlotWritten},
        {"flat-buffer slot", L3Detail::SlotNotGuest},
        {"formatted slot with a native variant", L3Detail::SlotFormatted},
        {"image with a native variant", L3Detail::SlotShadowImages},
        {"V# outside every cached buffer", L3Detail::LookupNoBuffer},
        {"V# past its buffer's end", L3Detail::LookupOutside},
    };
    for (const auto& [what, field] : rows) {
        const auto found = std::find_if(std::begin(kA2RefusalCases), std::end(kA2RefusalCases),
                                        [&](const A2RefusalCase& c) { return c.what == what; });
        ASSERT_NE(found, std::end(kA2RefusalCases)) << what;
        A2Rig rig{found->colour};
        found->set(rig);
        const u64 before = AmdGpu::LeanStats::g_l3_detail.Get(field);
        A2::StretchTranslator& t = rig.Translator();
        const bool taken =
            what == "stamp one behind" ? t.TakeDraw(*rig.regs, rig.draw) : rig.Take();
        EXPECT_FALSE(taken) << what;
        EXPECT_EQ(t.last_refusal, static_cast<s32>(found->reason)) << what;
        EXPECT_EQ(AmdGpu::LeanStats::g_l3_detail.Get(field) - before, 1u) << what;
    }
}

// In worker-record mode (its own run with ORVANE_NR_WORKER=1) the translator
// writes the draw's record itself from the registers: a draw whose register
// index count is 0 is refused under "record fields" and counts the lean
// window's "index_count 0" cause; one with indices passes that step.
TEST(A2Take, InWorkerRecordModeADrawWithoutIndicesCountsItsRecordFieldsCause) {
    if (A2::NrWorkerMode() != 1) {
        GTEST_SKIP() << "needs ORVANE_NR_WORKER=1";
    }
    using AmdGpu::LeanStats::L3Detail;
    A2Rig rig;
    A2::StretchTranslator& t = rig.Translator();
    ASSERT_TRUE(t.On()) << t.OffReason();
    for (const u32 indices : {0u, 6u}) {
        (*rig.regs)[AmdGpu::Reg::VgtNumIndices] = indices;
        const u64 before = AmdGpu::LeanStats::g_l3_detail.Get(L3Detail::IndexCountZero);
        const bool taken = rig.Take();
        const bool fields = !taken && t.last_refusal == static_cast<s32>(A2::kRecordFields);
        EXPECT_EQ(fields, indices == 0) << indices << " " << A2::RefusalName(t.last_refusal);
        EXPECT_EQ(AmdGpu::LeanStats::g_l3_detail.Get(L3Detail::IndexCountZero) - before,
                  indices == 0 ? 1u : 0u);
        rig.Next();
    }
}

TEST(A2Take, AnOffTranslatorRefusesEverythingAsOff) {
    A2Rig rig;
    Shader::g_native_pt = 0;
    A2::StretchTranslator& t = rig.Translator();
    EXPECT_FALSE(t.On());
    EXPECT_EQ(t.OffReason(), "ORVANE_NATIVE_PT != 1");
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(t.last_refusal, static_cast<s32>(A2::kOff));
    EXPECT_EQ(rig.arena.buffer, VK_NULL_HANDLE);
}

// The refusals construction meets past the switches, through the
// translator: a device without dynamic vertex input, an arena that cannot
// be mapped coherent. Each leaves it off, refusing every draw as "off".
TEST(A2Take, ConstructionRefusalsOfTheDeviceAndTheArena) {
    struct Case {
        void (*set)(A2StandIn&);
        std::string_view reason;
    };
    const Case cases[] = {
        {[](A2StandIn& s) { s.vertex_input_dynamic = false; }, "no dynamic vertex input"},
        {[](A2StandIn& s) { s.arena_ok = false; }, "arena memory not host-coherent / not mapped"},
    };
    for (const Case& c : cases) {
        A2Rig rig;
        c.set(rig.sources);
        A2::StretchTranslator& t = rig.Translator();
        EXPECT_FALSE(t.On()) << c.reason;
        EXPECT_EQ(t.OffReason(), c.reason);
        EXPECT_FALSE(rig.Take()) << c.reason;
        EXPECT_EQ(t.last_refusal, static_cast<s32>(A2::kOff)) << c.reason;
        EXPECT_EQ(t.EndStretch(), nullptr) << c.reason;
        EXPECT_EQ(rig.arena.head, 0u) << c.reason;
    }
}

// The worker record ring's statistics line, golden: the mode, the worker
// and the 19 counters in their order (none counted outside the modes).
TEST(A2Take, TheWorkerRecordLine) {
    A2Rig rig;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().NrwLine(),
              "NrWorker (mode 0, worker 16): records written 0 | verify compares 0, mismatching: "
              "user data 0 address 0 size 0 vertex address 0 vertex size 0 high bytes 0 | ring "
              "full refusals 0 | guest lookup refusals: V# size 0 0 over MaxSpan 0 no cached "
              "buffer 0 below buffer 0 past the end by <=4K 0 <=64K 0 more 0 | mode-2 union binds "
              "0 with the own V# past the buffer end 0 | mode-1 big-V# binds 0");
}

// Water scaling's guard: a draw writing a watched surface is refused as
// "off" and counted; the same draw passes when nothing is watched.
TEST(A2Take, DrawsWritingAWatchedSurfaceStayOnTheRasterizer) {
    struct Case {
        const char* what;
        void (*set)(AmdGpu::Regs&);
        u32 mask;
        bool writes;
    };
    constexpr u64 kWatched = 0x123400;
    const Case cases[] = {
        {"nothing bound", [](AmdGpu::Regs&) {}, 0xFF, false},
        {"colour target 2 at the watched address",
         [](AmdGpu::Regs& r) {
             r[AmdGpu::Reg::CbColorBase(2)] = kWatched >> 8;
             r[AmdGpu::Reg::CbColorBase(2) + 4] = 10u << 2;
         },
         0xFF, true},
        {"the same target outside the pipeline's mask",
         [](AmdGpu::Regs& r) {
             r[AmdGpu::Reg::CbColorBase(2)] = kWatched >> 8;
             r[AmdGpu::Reg::CbColorBase(2) + 4] = 10u << 2;
         },
         0x3, false},
        {"a target of format 0",
         [](AmdGpu::Regs& r) { r[AmdGpu::Reg::CbColorBase(0)] = kWatched >> 8; }, 0xFF, false},
        {"depth at the watched address, tested",
         [](AmdGpu::Regs& r) {
             r[AmdGpu::Reg::DbDepthControl] = 0x2;
             r[AmdGpu::Reg::DbZInfo] = 3;
             r[AmdGpu::Reg::DbZReadBase] = kWatched >> 8;
         },
         0xFF, true},
        {"depth of the watched size elsewhere, written",
         [](AmdGpu::Regs& r) {
             r[AmdGpu::Reg::DbDepthControl] = 0x4;
             r[AmdGpu::Reg::DbZInfo] = 3;
             r[AmdGpu::Reg::DbZReadBase] = 0x900;
             r[0xA016] = 0x1083B;
         },
         0xFF, true},
        {"depth at the watched address, neither tested nor written",
         [](AmdGpu::Regs& r) {
             r[AmdGpu::Reg::DbZInfo] = 3;
             r[AmdGpu::Reg::DbZReadBase] = kWatched >> 8;
         },
         0xFF, false},
    };
    const std::array<u64, 3> watched = {0x500000, kWatched, 0};
    for (const Case& c : cases) {
        auto regs = std::make_unique<AmdGpu::Regs>();
        c.set(*regs);
        EXPECT_EQ(A2::WritesWatchedSurface(*regs, c.mask, watched), c.writes) << c.what;
        // The list ends at its first zero.
        const std::array<u64, 3> cut = {0x500000, 0, kWatched};
        if (std::string_view{c.what} != "depth of the watched size elsewhere, written") {
            EXPECT_FALSE(A2::WritesWatchedSurface(*regs, c.mask, cut)) << c.what;
        }
    }

    // Through Take: the base draw with a watched colour target.
    A2Rig rig;
    (*rig.regs)[AmdGpu::Reg::CbColorBase(0)] = kWatched >> 8;
    (*rig.regs)[AmdGpu::Reg::CbColorBase(0) + 4] = 10u << 2;
    const bool active = VideoCore::WaterScale::g_active;
    const u64 held = VideoCore::WaterScale::g_addrs[0].exchange(kWatched);
    const u64 skipped =
        VideoCore::WaterScale::g_counters[VideoCore::WaterScale::kWorkerRefusals].load();
    VideoCore::WaterScale::g_active = true;
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kOff));
    EXPECT_EQ(VideoCore::WaterScale::g_counters[VideoCore::WaterScale::kWorkerRefusals].load(),
              skipped + 1);
    VideoCore::WaterScale::g_addrs[0].store(held);
    VideoCore::WaterScale::g_active = false;
    EXPECT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    VideoCore::WaterScale::g_active = active;
}

TEST(A2Take, The65thDrawOpensABatchAndARegion) {
    A2Rig rig;
    for (u32 i = 0; i < 65; ++i) {
        ASSERT_TRUE(rig.Take()) << i << " " << A2::RefusalName(rig.Translator().last_refusal);
        rig.Next();
    }
    EXPECT_EQ(rig.Translator().batches, 2u);
    EXPECT_EQ(rig.Translator().draws_taken, 65u);
    const A2::RegionLayout layout = A2::RegionLayout::For(256);
    EXPECT_EQ(rig.arena.head, 2 * layout.size);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_EQ(stretch->cmds->batches.size(), 2u);
    EXPECT_EQ(stretch->cmds->batches[0].max_draws, 64u);
    EXPECT_EQ(stretch->cmds->batches[1].max_draws, 1u);
    EXPECT_EQ(stretch->draws, 65u);
    // The second batch continues the first's state: it binds nothing anew.
    const A2::StretchBatch& b = stretch->cmds->batches[1];
    EXPECT_FALSE(b.bind_pipeline || b.push_constants || b.set_vertex_input || b.bind_index ||
                 b.bind_vertex_buffers);
    EXPECT_TRUE(b.descriptors); // its constant block is its own region
    EXPECT_EQ(b.commands_offset, layout.size + 1024);
}

TEST(A2Take, StreamsMovedByWholeVerticesShareABatch) {
    A2Rig rig;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    rig.vi.attributes[0].address = 0x200000 + 3 * 16;
    rig.rec.vb_addr[0] = rig.vi.attributes[0].address;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 1u);
    rig.Next();
    // Half a stride further: a new batch.
    rig.vi.attributes[0].address += 8;
    rig.rec.vb_addr[0] = rig.vi.attributes[0].address;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 2u);
    auto stretch = rig.Translator().EndStretch();
    const u32* first = rig.Commands(stretch->cmds->batches[0]);
    EXPECT_EQ(first[3], 0u);
    EXPECT_EQ(first[5 + 3], 3u); // the second draw's vertex offset
    EXPECT_EQ(stretch->cmds->batches[1].vertex_offsets[0], 3u * 16 + 8);
}

// A batch keeps the vertex buffer of its first draw and reaches a later
// draw's stream through the vertex offset: a stream that moved by whole
// vertices into another cached buffer must not continue the batch, or its
// draws read past the end of the first buffer (zeros, not the stream).
TEST(A2Take, StreamsMovedIntoAnotherBufferOpenABatch) {
    A2Rig rig;
    rig.sources.buffers.push_back({Fake<VkBuffer>(0x40), 0x210000, 0x10000, 0, false});
    rig.vi.attributes[0].address = 0x20F000;
    rig.vi.attributes[0].size = 0x1000;
    rig.rec.vb_addr[0] = 0x20F000;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    // 512 vertices further, wholly inside the next cached buffer.
    rig.vi.attributes[0].address = 0x211000;
    rig.rec.vb_addr[0] = 0x211000;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 2u);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_NE(stretch, nullptr);
    for (const A2::StretchBatch& b : stretch->cmds->batches) {
        const u32* commands = rig.Commands(b);
        for (u32 d = 0; d < b.max_draws; ++d) {
            // The draw's first vertex (index 0 through its vertex offset)
            // lies inside the buffer bound.
            const u64 end = b.vertex_offsets[0] + (u64{commands[5 * d + 3]} + 1) * 16;
            EXPECT_LE(end, 0x10000u) << "batch buffer " << b.vertex_buffers[0] << " draw " << d;
        }
    }
}

// The job numbers are 32-bit and wrap together with the index words: a draw
// a few jobs behind the ring's next job across the wrap is within the
// lifetime window.
TEST(A2Take, TheLifetimeWindowHoldsAcrossTheJobNumberWrap) {
    A2Rig rig;
    rig.draw.index_word = 0xFFFFFFFEu;
    rig.Publish();
    AmdGpu::NativeRec::g_job_next[kA2Ring].value.store(1); // two jobs later, wrapped
    A2::StretchTranslator& t = rig.Translator();
    EXPECT_TRUE(t.TakeDraw(*rig.regs, rig.draw)) << A2::RefusalName(t.last_refusal);
}

TEST(A2Take, AJobGapOpensABatch) {
    A2Rig rig;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    rig.Next(); // one index word skipped
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 2u);
}

TEST(A2Take, TheNinthMaterialIsRefused) {
    A2Rig rig{true};
    for (u32 m = 0; m < 8; ++m) {
        rig.fs_flat[0] = 100 + m;
        ASSERT_TRUE(rig.Take()) << m << " " << A2::RefusalName(rig.Translator().last_refusal);
        rig.Next();
    }
    // A material seen before joins again.
    rig.fs_flat[0] = 103;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    rig.fs_flat[0] = 200;
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kMaterials));
    // Closed and reopened, the stretch takes the draw.
    auto stretch = rig.Translator().EndStretch();
    ASSERT_TRUE(stretch);
    EXPECT_EQ(stretch->materials.size(), 8u);
    EXPECT_EQ(stretch->cmds->slot_writes.size(), 9u);
    EXPECT_EQ(stretch->cmds->slot_writes[8].variant, 3u);
    EXPECT_TRUE(rig.Take());
}

// The ring entry holds native recording's item hashes of the material
// (hashed in pairs); the stretch keeps the material key's own.
TEST(A2Take, TheMaterialKeyMatchesTheEntrysHash) {
    A2Rig rig{true};
    const std::vector<u32> material = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto hash = A2::MaterialHash(material);
    const auto entry = A2::RecordItemHash(material);
    rig.rec.item_word = 8;
    rig.rec.item_hash = {hash[0], hash[1]};
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kColourKeyHash));
    rig.Next();
    rig.rec.item_hash = {entry[0], entry[1]};
    ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_EQ(stretch->materials.size(), 1u);
    EXPECT_EQ(stretch->materials[0].hash0, hash[0]);
    EXPECT_EQ(stretch->materials[0].hash1, hash[1]);
    EXPECT_EQ(stretch->materials[0].dwords, 8u);
}

// A colour draw whose pixel stage samples an image (binding 0) and whose
// vertex stage reads a buffer: the buffer slot is bound at the binding after
// the image, then the records, the vertex buffer and the table; no storage
// write lands on the image's binding.
TEST(A2Take, AColourBatchBindsItsBufferSlotsAfterTheStagesImages) {
    A2Rig rig{true};
    ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    auto stretch = rig.Translator().EndStretch();
    ASSERT_TRUE(stretch);
    ASSERT_EQ(stretch->cmds->batches.size(), 1u);
    const A2::StretchBatch& b = stretch->cmds->batches[0];
    ASSERT_EQ(b.storage_count, 4u);
    EXPECT_EQ(b.storage[0].binding, 1u);
    EXPECT_EQ(b.storage[1].binding, 2u);
    EXPECT_EQ(b.storage[2].binding, 3u);
    EXPECT_EQ(b.storage[3].binding, 4u);
}

// The entry's item hashes over a few dwords, computed here from native
// recording's definition.
TEST(A2Records, RecordItemHashIsNativeRecordingsItemHash) {
    const std::array<u32, 3> items{1, 2, 3};
    const u64 p = 0x100000001b3ULL, q = 0xff51afd7ed558ccdULL;
    u64 a = 0x9e3779b97f4a7c15ULL ^ 3, b = 3 - 0x3d4d51c2d82b14b1ULL;
    const u64 u = (a ^ 1) * p;
    a = (u ^ 2 ^ (u >> 29)) * p;
    const u64 v = (b + 1) * q;
    b = (((v >> 33) ^ v) + 2) * q;
    a = (a ^ 3) * p;
    b = (b + 3) * q;
    a ^= a >> 29;
    b ^= b >> 33;
    EXPECT_EQ(A2::RecordItemHash(items), (std::array<u64, 2>{a, b}));
}

TEST(A2Take, AFullArenaRefusesUntilTheBackSetsTheTick) {
    A2Rig rig;
    // One region less than a lap fits; every stretch holds one region.
    const A2::RegionLayout layout = A2::RegionLayout::For(256);
    const u64 per_lap = A2::kArenaBytes / layout.size;
    std::vector<std::unique_ptr<A2::Stretch>> closed;
    for (u64 i = 0; i < per_lap; ++i) {
        ASSERT_TRUE(rig.Take()) << i;
        closed.push_back(rig.Translator().EndStretch());
        rig.Next();
    }
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kArena));
    closed[0]->tick->store(7);
    rig.sources.completed = 7;
    EXPECT_TRUE(rig.Take());
}

TEST(A2Take, HeapBatchesKeepTheStretchFromASecondary) {
    A2Rig rig;
    rig.Variant().heap_pipeline = Fake<const Vulkan::Pipeline*>(0x1000);
    ASSERT_TRUE(rig.Translator().SecondariesOn());
    const u64 skipped = A2::g_sec_c.skipped.load();
    const u64 not_recorded = A2::g_sec_c.not_recorded.load();
    ASSERT_TRUE(rig.Take());
    auto stretch = rig.Translator().EndStretch();
    EXPECT_EQ(A2::g_sec_c.skipped.load(), skipped + 1);
    EXPECT_EQ(stretch->secondary, VK_NULL_HANDLE);
    EXPECT_EQ(rig.sources.secondaries_allocated, 0u);
    // A pushing batch acquires one (its recording needs the device).
    rig.Variant().heap_pipeline = nullptr;
    rig.Next();
    ASSERT_TRUE(rig.Take());
    stretch = rig.Translator().EndStretch();
    EXPECT_EQ(rig.sources.secondaries_allocated, 1u);
    EXPECT_EQ(A2::g_sec_c.not_recorded.load(), not_recorded + 1);
}

// A command pool that cannot be created turns secondaries off with one
// warning; stretches then never allocate from a pool, and nothing more is
// logged for them.
TEST(A2Take, FailedPoolsTurnSecondariesOff) {
    A2Rig rig;
    rig.sources.pools_ok = false;
    const auto Count = [](const std::string& text, std::string_view part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rig.Translator().On());
    EXPECT_FALSE(rig.Translator().SecondariesOn());
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.Take());
        auto stretch = rig.Translator().EndStretch();
        EXPECT_EQ(stretch->secondary, VK_NULL_HANDLE);
        rig.Next();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "A2 worker 16: secondaries off (a command pool could not be created)"), 1u)
        << log;
    EXPECT_EQ(Count(log, "<Warning>"), 1u) << log;
    EXPECT_EQ(rig.sources.secondaries_allocated, 0u);
}

} // namespace

namespace {

TEST(A2Take, AnEntryBeingWrittenIsRefusedAsStamp) {
    A2Rig rig;
    rig.Publish();
    NR::BeginRecord(rig.ring[rig.draw.index_word & 0xFFFF]); // stamp 0: being written
    EXPECT_FALSE(rig.Translator().TakeDraw(*rig.regs, rig.draw));
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kStamp));
}

// Spins until `done`, yielding after a while (the other thread may not run).
template <typename F>
void A2SpinUntil(F done) {
    for (u32 spins = 0; !done(); ++spins) {
        if (spins < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

// A game thread writes each draw's ring entry and at once rewrites the slot
// with the records of later laps (other index counts), as its recording
// does: a record number is written once, so equal stamps before and after
// the copy mean an intact entry. The worker translates each draw while its
// entry is rewritten: every accepted draw carries the count of the record
// it was checked against, never a torn mix.
TEST(A2Take, ARingEntryRewrittenMeanwhileIsNeverTakenTorn) {
    A2Rig rig;
    rig.Translator();
    constexpr u32 kRounds = 2000;
    constexpr u32 kLaps = 4;
    std::atomic<u32> asked{0};   // the last round the worker waits for
    std::atomic<u32> written{0}; // the last round whose draw's record is published
    // Every round's GPU record, as the game's thread completes it with the
    // entry (the same words on every lap).
    for (u32 round = 1; round <= kRounds; ++round) {
        rig.WriteGpuRecord(kA2FirstIndexWord + round);
    }
    std::thread writer([&] {
        NR::DrawRecord mine = rig.rec;
        NR::DrawRecord other = rig.rec;
        other.index_count = 9; // against registers of 6: "record vs regs"
        for (u32 round = 1; round <= kRounds; ++round) {
            A2SpinUntil([&] { return asked.load(std::memory_order_acquire) >= round; });
            const u32 number = kA2FirstIndexWord + round;
            NR::RingEntry& entry = rig.ring[number & 0xFFFF];
            mine.stamp = number + 1;
            NR::BeginRecord(entry);
            NR::PublishRecord(entry, mine);
            written.store(round, std::memory_order_release);
            // The rewrite starts after a pause that differs from round to
            // round, so that it meets the worker's copy of the entry in some.
            for (u32 i = (round * 7919) % 128; i != 0; --i) {
                _mm_pause();
            }
            for (u32 lap = 1; lap <= kLaps; ++lap) {
                other.stamp = number + lap * NR::kRingRecords + 1;
                NR::BeginRecord(entry);
                NR::PublishRecord(entry, other);
            }
        }
    });
    u32 taken = 0;
    u32 refused = 0;
    for (u32 round = 1; round <= kRounds; ++round) {
        rig.draw.index_word = kA2FirstIndexWord + round;
        NR::g_job_next[kA2Ring].value.store(rig.draw.index_word + 1);
        asked.store(round, std::memory_order_release);
        A2SpinUntil([&] { return written.load(std::memory_order_acquire) >= round; });
        for (u32 i = 0; i < 2; ++i) {
            if (rig.Translator().TakeDraw(*rig.regs, rig.draw)) {
                ++taken;
            } else {
                ++refused;
                const s32 why = rig.Translator().last_refusal;
                EXPECT_EQ(why, static_cast<s32>(A2::kStamp)) << A2::RefusalName(why);
            }
            if (auto stretch = rig.Translator().EndStretch()) {
                const A2::StretchBatch& b = stretch->cmds->batches[0];
                EXPECT_EQ(rig.Commands(b)[0], 6u);
                stretch->tick->store(1);
                rig.sources.completed = 1;
            }
        }
    }
    writer.join();
    EXPECT_EQ(taken + refused, 2 * kRounds);
    EXPECT_GT(refused, 0u); // the rewrites were seen
}

TEST(A2Take, TheSeventeenthTexelRangeIsASlotKind) {
    A2Rig rig{true};
    rig.vs.buffers[0].is_formatted = true;
    for (u32 r = 0; r < 16; ++r) {
        rig.vs_flat[0] = 0x100000 + 0x100 * r;
        ASSERT_TRUE(rig.Take()) << r << " " << A2::RefusalName(rig.Translator().last_refusal);
        rig.Next();
    }
    rig.vs_flat[0] = 0x100000 + 0x100 * 3; // seen before
    ASSERT_TRUE(rig.Take());
    rig.Next();
    rig.vs_flat[0] = 0x108000;
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kSlotKind));
    auto stretch = rig.Translator().EndStretch();
    EXPECT_EQ(stretch->texel_ranges.size(), 16u);
    EXPECT_TRUE(rig.Take()); // a new stretch has room
}

} // namespace

// The census cause each refused union slot counts.
TEST(A2Take, EachInheritedSlotRefusalCountsItsCause) {
    struct Case {
        const char* what;
        u32 cause;
    };
    const Case cases[] = {
        {"union slot of size 0", A2::kCauseInheritedSize},
        {"union slot above 0x3FFFFFFF bytes", A2::kCauseInheritedSize},
        {"union slot in no cached buffer", A2::kCauseInheritedNoBuffer},
        {"union slot in unmapped memory", A2::kCauseInheritedNoBuffer},
        {"union slot 4 GiB into its buffer", A2::kCauseInheritedOffset},
    };
    for (const Case& c : cases) {
        const auto found = std::find_if(
            std::begin(kA2RefusalCases), std::end(kA2RefusalCases),
            [&](const A2RefusalCase& r) { return std::string_view{r.what} == c.what; });
        ASSERT_NE(found, std::end(kA2RefusalCases)) << c.what;
        A2Rig rig;
        found->set(rig);
        EXPECT_FALSE(rig.Take()) << c.what;
        EXPECT_EQ(rig.Translator().causes[c.cause], 1u) << c.what;
    }
}

// A pipeline with no variant to offer is refused "no variant" and counts
// why: its colour state (unchecked 24, eligible 25, refused untextured 26
// or textured 27) and, for an eligible pipeline, its slots (a matching
// slot refused 28 or still compiling 29, no matching slot 30, or none
// free 31).
TEST(A2Take, AMissingVariantCountsItsColourCause) {
    struct Case {
        const char* what;
        u8 state;
        bool untextured;
        u32 slot_cause;
        std::vector<u32> causes;
    };
    const Case cases[] = {
        {"colour state unchecked", 0, false, 0, {24}},
        {"eligible, the layout's slot refused", 1, false, 28, {25, 28}},
        {"eligible, the layout's slot compiling", 1, false, 29, {25, 29}},
        {"eligible, no slot of the layout", 1, false, 30, {25, 30}},
        {"eligible, every slot taken", 1, false, 31, {25, 31}},
        {"refused as untextured", 2, true, 0, {26}},
        {"refused, textured", 2, false, 0, {27}},
    };
    for (const Case& c : cases) {
        A2Rig rig;
        A2::A2Variant& v = rig.Variant();
        v = A2::A2Variant{};
        v.colour_state = c.state;
        v.untextured = c.untextured;
        v.slot_cause = c.slot_cause;
        EXPECT_FALSE(rig.Take()) << c.what;
        EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kNoVariant)) << c.what;
        for (u32 cause = 24; cause <= 31; ++cause) {
            const bool counted =
                std::find(c.causes.begin(), c.causes.end(), cause) != c.causes.end();
            EXPECT_EQ(rig.Translator().causes[cause], counted ? 1u : 0u)
                << c.what << ": cause " << cause;
        }
    }
}

// The user-data words the entry saw set equal the registers: the draw is
// taken, whatever the words it did not see hold (the draw inherits those).
TEST(A2Take, UserDataTheEntrySawMustEqualTheRegisters) {
    A2Rig rig;
    rig.rec.vs_seen = 0b11;
    rig.rec.ps_seen = 0b1;
    rig.rec.user_data[0] = 0x10;
    rig.rec.user_data[1] = 0x11;
    rig.rec.user_data[16] = 0x20;
    rig.rec.user_data[3] = 0xDEAD; // not seen
    (*rig.regs)[0x2C4C] = 0x10;
    (*rig.regs)[0x2C4D] = 0x11;
    (*rig.regs)[0x2C0C] = 0x20;
    (*rig.regs)[0x2C4F] = 0xBEEF;
    (*rig.regs)[0x2C0D] = 0xBEEF;
    EXPECT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
}

// The GPU record's words the constant block overrides (an inherited pushed
// word, an inherited slot) may hold anything: the draw is taken.
TEST(A2Take, TheGpuRecordsOverriddenWordsAreNotCompared) {
    A2Rig rig;
    rig.vs.ud_mask = 0b1;
    rig.rec.inherited_push = 0b1;
    rig.rec.exec_buffers = 1;
    rig.edit_gpu_record = [](u8* record) {
        record[NR::GpuRecord::PushData] = 5;
        record[NR::GpuRecord::BufferLow] = 0x77;
        record[NR::GpuRecord::BufferHigh] = 3;
    };
    EXPECT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
}

// A slot whose V# came from registers the game's thread did not see, and a
// user-data word it read from such a register: the record holds nothing
// for them, so the region's constant block carries the worker's values.
TEST(A2Take, InheritedSlotsAndUserDataGoIntoTheConstantBlock) {
    A2Rig rig;
    rig.vs_flat[0] = 0x100040; // 0x40 into the buffer at 0x100000
    rig.vs_flat[1] = (16u << 16) | 0x00;
    rig.vs.ud_mask = 0b101;
    std::array<u32, 16> user_data{};
    user_data[0] = 0x1111;
    user_data[2] = 0x3333;
    rig.stages[AmdGpu::CpSplit::kVertexStage].user_data = user_data;
    rig.rec.exec_buffers = 1;
    rig.rec.inherited_push = 0b10; // the second pushed word (register 2)
    ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
    EXPECT_EQ(rig.Translator().causes[A2::kCauseTakenInherited], 1u);
    auto stretch = rig.Translator().EndStretch();
    const u8* region = rig.sources.arena_memory.data() +
                       (stretch->cmds->batches[0].commands_offset - A2::kRegionCommands);
    const auto word = [&](u32 w) {
        u32 value = 0;
        std::memcpy(&value, region + 4 * w, 4);
        return value;
    };
    EXPECT_EQ(word(2), 0u - 0x40u); // the negated offset inside its buffer
    EXPECT_EQ(word(58), 0b10u);     // the overridden user-data words
    EXPECT_EQ(word(65), 0x3333u);   // ... and the worker's value
    EXPECT_EQ(word(64), 0u);        // a word the record holds is not overridden
    EXPECT_EQ(word(59), 1u);        // the inherited slots
    EXPECT_EQ(word(60), 0u);
    EXPECT_EQ(word(80), 64u);        // its size bound: what is mapped of 4 x 16 bytes
    EXPECT_EQ(word(120), 0x100040u); // its address, bits 0 to 31
    EXPECT_EQ(region[640], 0u);      // bits 32 to 39
    // Outside mode 2 no verification record is kept.
    EXPECT_TRUE(stretch->cmds->inherited_slots.empty());
}

// Two draws whose inherited slot moved cannot share a constant block.
TEST(A2Take, AnInheritedSlotThatMovesOpensABatch) {
    A2Rig rig;
    rig.rec.exec_buffers = 1;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 1u);
    rig.Next();
    rig.vs_flat[0] = 0x100010;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 2u);
    rig.Next();
    // The same slot no longer inherited: another binding form, another batch.
    rig.rec.exec_buffers = 0;
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().batches, 3u);
}

// A2 mode 2 keeps, per inherited slot of a taken draw, what the worker bound
// for the back's verification: {sequence, address, size, offset << 32 |
// size bound}.
TEST(A2Take, ModeTwoRecordsTheInheritedSlotsItBound) {
    A2Rig rig;
    rig.Translator().impl->a2_mode = 2;
    rig.vs_flat[0] = 0x100020;
    rig.rec.exec_buffers = 1;
    rig.sources.unmapped = {0x100050, 0x100060}; // mapped length ignored: clamp stand-in
    rig.draw.sequence = 41;
    ASSERT_TRUE(rig.Take());
    rig.Next();
    rig.rec.exec_buffers = 0;
    ASSERT_TRUE(rig.Take()); // a draw without inherited slots adds nothing
    auto stretch = rig.Translator().EndStretch();
    ASSERT_EQ(stretch->cmds->inherited_slots.size(), 1u);
    const std::array<u64, 4> expected = {41, 0x100020, 64, (u64{0x20} << 32) | 64};
    EXPECT_EQ(stretch->cmds->inherited_slots[0], expected);
}

// Lane probes: the ranges of each taken draw that meet a probe, each once;
// past 255 the list is coalesced when asked, else marked overflowed.
struct A2ProbeCase {
    const char* what;
    bool coalesce;
    u32 draws;
    size_t ranges;
    u8 overflow;
};

TEST(A2Take, TheLeanProbesSeeTheRangesThatMeetThem) {
    const A2ProbeCase cases[] = {
        {"one draw", false, 1, 1, 0},
        {"the same stream again", false, 2, 1, 0},
        {"255 distinct ranges", false, 255, 255, 0},
        {"a 256th range overflows", false, 300, 255, 1},
        {"coalesced, a 256th range fits", true, 300, 46, 0},
    };
    for (const A2ProbeCase& c : cases) {
        A2Rig rig;
        const bool saved = VideoCore::g_lane_probe;
        VideoCore::g_lane_probe = true;
        rig.sources.probes = {{0x200000, 0x210000}}; // the vertex buffer only
        rig.sources.probe_generation = 9;
        rig.Translator().impl->probe_coalesce = c.coalesce;
        for (u32 i = 0; i < c.draws; ++i) {
            // Each draw's stream starts a vertex further (its range is new)
            // except in the second case, where it stays.
            const u64 step = std::string_view{c.what} == "the same stream again" ? 0 : 16;
            rig.vi.attributes[0].address = 0x200000 + step * i;
            rig.vi.attributes[0].size = 64;
            rig.rec.vb_addr[0] = rig.vi.attributes[0].address;
            ASSERT_TRUE(rig.Take()) << c.what << " " << i;
            rig.Next();
        }
        auto stretch = rig.Translator().EndStretch();
        VideoCore::g_lane_probe = saved;
        EXPECT_EQ(stretch->probe_generation, 9u) << c.what;
        EXPECT_EQ(stretch->probe_ranges.size(), c.ranges) << c.what;
        EXPECT_EQ(stretch->probe_overflow, c.overflow) << c.what;
        // Nothing outside a probe was noted.
        for (const auto& [begin, end] : stretch->probe_ranges) {
            EXPECT_GE(begin, 0x200000u) << c.what;
            EXPECT_LE(end, 0x210000u) << c.what;
        }
    }
}

// The texture table: a material whose images and samplers the back
// published resolves on the worker into the material's colour-variant
// block; a miss leaves it to the back.
TEST(A2Take, MaterialsResolveThroughTheTextureTable) {
    namespace TT = VideoCore::TexTable;
    auto records = std::make_unique<TT::Records>();
    std::array<u64, 4> tsharp{};
    for (u32 q = 0; q < 4; ++q) {
        tsharp[q] = u64{1 + 2 * q} | u64{2 + 2 * q} << 32; // the rig's T# words 1 to 8
    }
    records->WriteImage({.key = Vulkan::BindlessKeyMark,
                         .tsharp = tsharp,
                         .slot = 37,
                         .image_id = 12,
                         .gen = 5,
                         .epoch = 3},
                        false);
    struct Case {
        const char* what;
        u64 generation;
        bool resolved;
    };
    const Case cases[] = {{"published", 5, true}, {"another generation", 6, false}};
    const auto& window = AmdGpu::LeanStats::BackBlock().back;
    using AmdGpu::LeanStats::Back;
    for (const Case& c : cases) {
        const u64 looked_up = window.Get(Back::TexLookedUp);
        const u64 all_hit = window.Get(Back::TexAllHit);
        A2Rig rig{true};
        rig.sources.table.records = records.get();
        rig.sources.table.generation = c.generation;
        rig.sources.table.bindless_set = 2;
        rig.sources.table.block_images = 16;
        rig.Translator().impl->tex_table = true;
        ASSERT_TRUE(rig.Take()) << A2::RefusalName(rig.Translator().last_refusal);
        auto stretch = rig.Translator().EndStretch();
        const auto& t = rig.Translator();
        EXPECT_EQ(t.causes[A2::kCauseTableResolved], c.resolved ? 1u : 0u) << c.what;
        EXPECT_EQ(t.causes[A2::kCauseTableMissed], c.resolved ? 0u : 1u) << c.what;
        // The back window's "worker materials looked up {} all hit {}".
        EXPECT_EQ(window.Get(Back::TexLookedUp) - looked_up, 1u) << c.what;
        EXPECT_EQ(window.Get(Back::TexAllHit) - all_hit, c.resolved ? 1u : 0u) << c.what;
        EXPECT_EQ(stretch->resolved_mask, c.resolved ? 1u : 0u) << c.what;
        if (c.resolved) {
            u32 slot = 0;
            std::memcpy(&slot, stretch->cmds->variant_blocks[0].data(), 4);
            EXPECT_EQ(slot, 37u);
            EXPECT_EQ(stretch->table_generation, 5u);
            EXPECT_EQ(stretch->bindless_set, 2);
            ASSERT_EQ(stretch->material_counts.size(), 1u);
            EXPECT_EQ(stretch->material_counts[0][0], 1u);
            EXPECT_EQ(stretch->material_counts[0][1], 0u);
            ASSERT_EQ(stretch->image_epochs.size(), 1u);
            EXPECT_EQ(stretch->image_epochs[0] >> 32, 12u);
        } else {
            EXPECT_TRUE(stretch->image_epochs.empty()) << c.what;
        }
    }
}

namespace {

// The material's images and samplers over the stages stay within the
// bindless blocks: the maximum passes, one more is "colour images".
TEST(A2Take, TheMaterialStaysWithinTheBindlessBlocks) {
    struct Case {
        const char* what;
        u32 images;
        u32 samplers;
        int image_max;
        int sampler_max;
        bool taken;
    };
    const Case cases[] = {
        {"images at the maximum", 3, 0, 3, 16, true},
        {"one image more", 4, 0, 3, 16, false},
        {"samplers at the maximum", 1, 2, 16, 2, true},
        {"one sampler more", 1, 3, 16, 2, false},
    };
    const int image_max = Shader::g_bl_img_max;
    const int sampler_max = Shader::g_bl_smp_max;
    for (const Case& c : cases) {
        Shader::g_bl_img_max = c.image_max;
        Shader::g_bl_smp_max = c.sampler_max;
        A2Rig rig{true};
        const Shader::ImageResource image = rig.fs.images[0];
        rig.fs.images.clear();
        for (u32 i = 0; i < c.images; ++i) {
            rig.fs.images.push_back(image);
        }
        Shader::SamplerResource sampler{};
        sampler.is_inline = true;
        for (u32 i = 0; i < c.samplers; ++i) {
            rig.fs.samplers.push_back(sampler);
        }
        // The variant's bindings follow the slot, images and samplers.
        const u32 used = 1 + c.images + c.samplers;
        rig.Variant().record_binding = used;
        rig.Variant().second_binding = used + 1;
        rig.Variant().const_binding = used + 2;
        EXPECT_EQ(rig.Take(), c.taken) << c.what;
        if (!c.taken) {
            EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kColourImages)) << c.what;
        }
    }
    Shader::g_bl_img_max = image_max;
    Shader::g_bl_smp_max = sampler_max;
}

// The indirect census (ORVANE_A2_INDIRECT off): each cause and, for an
// eligible pipeline, its slot's sub-cause.
TEST(A2Take, TheIndirectCensusCountsEachCause) {
    struct Case {
        const char* what;
        bool pipeline;
        bool inputs;
        bool instanced;
        void (*set)(A2::A2Variant&);
        u32 cause;
        u32 sub;
    };
    const auto none = [](A2::A2Variant&) {};
    const Case cases[] = {
        {"no pipeline", false, true, false, none, A2::kCauseIndirectNoPipeline, 0},
        {"no vertex inputs", true, false, false, none, A2::kCauseIndirectNoVi, 0},
        {"a per-instance attribute", true, true, true, none, A2::kCauseIndirectInstanced, 0},
        {"a per-instance attribute, eligible", true, true, true,
         [](A2::A2Variant& v) {
             v.colour_state = 1;
             v.slot_cause = 30;
         },
         A2::kCauseIndirectInstanced, A2::kCauseIndirectNoSlot},
        {"colour state unchecked", true, true, false, none, A2::kCauseIndirectUnchecked, 0},
        {"a native variant", true, true, false, [](A2::A2Variant& v) { v.present = true; },
         A2::kCauseIndirectUnchecked, 0},
        {"eligible, its colour variant present", true, true, false,
         [](A2::A2Variant& v) {
             v.present = true;
             v.colour = true;
         },
         A2::kCauseIndirectEligible, A2::kCauseIndirectVariant},
        {"eligible, its slot refused", true, true, false,
         [](A2::A2Variant& v) {
             v.colour_state = 1;
             v.slot_cause = 28;
         },
         A2::kCauseIndirectEligible, A2::kCauseIndirectSlotRefused},
        {"eligible, its slot without variant", true, true, false,
         [](A2::A2Variant& v) {
             v.colour_state = 1;
             v.slot_cause = 29;
         },
         A2::kCauseIndirectEligible, A2::kCauseIndirectSlotEmpty},
        {"eligible, no slot matches", true, true, false,
         [](A2::A2Variant& v) {
             v.colour_state = 1;
             v.slot_cause = 30;
         },
         A2::kCauseIndirectEligible, A2::kCauseIndirectNoSlot},
        {"eligible, every slot taken", true, true, false,
         [](A2::A2Variant& v) {
             v.colour_state = 1;
             v.slot_cause = 31;
         },
         A2::kCauseIndirectEligible, A2::kCauseIndirectNoSlot},
        {"refused untextured", true, true, false,
         [](A2::A2Variant& v) {
             v.colour_state = 2;
             v.untextured = true;
         },
         A2::kCauseIndirectUntextured, 0},
        {"refused textured", true, true, false, [](A2::A2Variant& v) { v.colour_state = 2; },
         A2::kCauseIndirectTextured, 0},
    };
    for (const Case& c : cases) {
        AmdGpu::CpSplit::VertexInputsPayload inputs{};
        inputs.attribute_count = 2;
        inputs.attributes[1].per_instance = c.instanced ? 1 : 0;
        A2::A2Variant variant;
        c.set(variant);
        const A2::IndirectCensus got =
            A2::IndirectCauseOf(c.pipeline, c.inputs ? &inputs : nullptr, variant);
        EXPECT_EQ(got.cause, c.cause) << c.what;
        EXPECT_EQ(got.sub, c.sub) << c.what;
    }

    // Through Take: the colour base draw made indirect counts its cause and
    // sub-cause, nothing else.
    A2Rig rig{true};
    rig.draw.indirect = 1;
    EXPECT_FALSE(rig.Take());
    EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kIndirect));
    std::array<u64, A2::kCauseCount> want{};
    want[A2::kCauseIndirectEligible] = 1;
    want[A2::kCauseIndirectVariant] = 1;
    EXPECT_EQ(rig.Translator().causes, want);
}

// The lean window's refusal details since start: the fields a draw added
// to, each by how much.
std::map<AmdGpu::LeanStats::L3Detail, u64> L3DetailsAdded(const std::function<void()>& run) {
    using AmdGpu::LeanStats::L3Detail;
    constexpr u32 n = static_cast<u32>(L3Detail::Count);
    std::array<u64, n> before{};
    for (u32 i = 0; i < n; ++i) {
        before[i] = AmdGpu::LeanStats::g_l3_detail.Get(static_cast<L3Detail>(i));
    }
    run();
    std::map<L3Detail, u64> added;
    for (u32 i = 0; i < n; ++i) {
        const u64 now = AmdGpu::LeanStats::g_l3_detail.Get(static_cast<L3Detail>(i));
        if (now != before[i]) {
            added[static_cast<L3Detail>(i)] = now - before[i];
        }
    }
    return added;
}

// The pipeline offers no variant: its colour state and slot's cause.
void set_variant(A2Rig& r, u8 state, bool untextured, u32 slot_cause) {
    A2::A2Variant& v = r.Variant();
    v = A2::A2Variant{};
    v.colour_state = state;
    v.untextured = untextured;
    v.slot_cause = slot_cause;
}

// Each census cause of a draw without a variant to offer, of an indirect
// draw refused while indirect translation is off, and each "colour vertex"
// cause adds one to its field of the "Lean L3 stamp refusals" line, and to
// no other; so does a ninth material, and a colour draw taken whose streams
// all read nothing or with a formatted slot (the direct checks' line).
TEST(A2Take, EachCensusCauseCountsItsLeanWindowField) {
    using D = AmdGpu::LeanStats::L3Detail;
    struct Case {
        const char* what;
        bool colour;
        void (*set)(A2Rig&);
        bool taken;
        std::vector<D> fields;
    };
    const Case cases[] = {
        {"pipeline undecided",
         false,
         [](A2Rig& r) { set_variant(r, 0, false, 0); },
         false,
         {D::NoVariantUndecided}},
        {"eligible, its slot refused",
         false,
         [](A2Rig& r) { set_variant(r, 1, false, 28); },
         false,
         {D::NoVariantEligible, D::SlotRefused}},
        {"eligible, its slot claimed without variant",
         false,
         [](A2Rig& r) { set_variant(r, 1, false, 29); },
         false,
         {D::NoVariantEligible, D::SlotClaimedNoVariant}},
        {"eligible, no slot claimed, one free",
         false,
         [](A2Rig& r) { set_variant(r, 1, false, 30); },
         false,
         {D::NoVariantEligible, D::SlotNotClaimedFree}},
        {"eligible, no slot claimed, all full",
         false,
         [](A2Rig& r) { set_variant(r, 1, false, 31); },
         false,
         {D::NoVariantEligible, D::SlotNotClaimedFull}},
        {"ineligible, untextured",
         false,
         [](A2Rig& r) { set_variant(r, 2, true, 0); },
         false,
         {D::NoVariantUntextured}},
        {"ineligible, textured",
         false,
         [](A2Rig& r) { set_variant(r, 2, false, 0); },
         false,
         {D::NoVariantOther}},
        {"indirect, a native variant",
         false,
         [](A2Rig& r) { r.draw.indirect = 1; },
         false,
         {D::IndirectWithVariant, D::Q1Undecided}},
        {"indirect, a colour variant",
         true,
         [](A2Rig& r) { r.draw.indirect = 1; },
         false,
         {D::IndirectWithVariant, D::Q1Eligible, D::Q1Built}},
        {"indirect, no pipeline",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             r.draw.pipeline = nullptr;
         },
         false,
         {D::IndirectWithout}},
        {"indirect, no vertex inputs",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             r.draw.vertex_inputs = nullptr;
             set_variant(r, 0, false, 0);
         },
         false,
         {D::IndirectWithout, D::Q1NoVi}},
        {"indirect, instanced",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             r.vi.attributes[0].per_instance = 1;
             set_variant(r, 0, false, 0);
         },
         false,
         {D::IndirectWithout, D::Q1Instanced}},
        {"indirect, eligible, its slot refused",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             set_variant(r, 1, false, 28);
         },
         false,
         {D::IndirectWithout, D::Q1Eligible, D::Q1Refused}},
        {"indirect, eligible, its variant building",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             set_variant(r, 1, false, 29);
         },
         false,
         {D::IndirectWithout, D::Q1Eligible, D::Q1Building}},
        {"indirect, eligible, not claimed",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             set_variant(r, 1, false, 31);
         },
         false,
         {D::IndirectWithout, D::Q1Eligible, D::Q1NotClaimed}},
        {"indirect, ineligible, untextured",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             set_variant(r, 2, true, 0);
         },
         false,
         {D::IndirectWithout, D::Q1Untextured}},
        {"indirect, ineligible, textured",
         false,
         [](A2Rig& r) {
             r.draw.indirect = 1;
             set_variant(r, 2, false, 0);
         },
         false,
         {D::IndirectWithout, D::Q1OtherIneligible}},
        {"colour, a per-instance attribute",
         true,
         [](A2Rig& r) { r.vi.attributes[0].per_instance = 1; },
         false,
         {D::Q4InstancedLocation}},
        {"colour, binding 16",
         true,
         [](A2Rig& r) { r.vi.attributes[0].location = 16; },
         false,
         {D::Q4InstancedLocation}},
        {"colour, a stream in a second buffer",
         true,
         [](A2Rig& r) {
             r.vi.attribute_count = 2;
             r.vi.attributes[1] = r.vi.attributes[0];
             r.vi.attributes[1].location = 1;
             r.vi.attributes[1].address = 0x100000;
             r.vi.attributes[1].size = 64;
             r.rec.vb_count = 2;
             r.rec.vb_addr[1] = 0x100000;
         },
         false,
         {D::Q4SecondBuffer}},
        {"colour, a stream 4 GiB into its buffer",
         true,
         [](A2Rig& r) {
             r.sources.buffers.push_back(
                 {Fake<VkBuffer>(0x40), 0x10'0000'0000, 0x2'0000'0000, 0, false});
             r.vi.attributes[0].address = 0x11'0000'0000;
             r.rec.vb_addr[0] = 0x11'0000'0000;
         },
         false,
         {D::Q4Offset4G}},
        {"colour, every stream empty",
         true,
         [](A2Rig& r) {
             r.vi.attributes[0].size = 0;
             r.rec.vb_addr[0] = 0;
         },
         true,
         {D::Q4AllNull}},
        {"colour, a formatted slot",
         true,
         [](A2Rig& r) { r.vs.buffers[0].is_formatted = true; },
         true,
         {D::FormattedTaken}},
    };
    for (const Case& c : cases) {
        A2Rig rig{c.colour};
        c.set(rig);
        bool taken = !c.taken;
        const auto added = L3DetailsAdded([&] { taken = rig.Take(); });
        EXPECT_EQ(taken, c.taken) << c.what << ": "
                                  << A2::RefusalName(rig.Translator().last_refusal);
        std::map<D, u64> want;
        for (const D field : c.fields) {
            want[field] = 1;
        }
        EXPECT_EQ(added, want) << c.what;
    }

    // The ninth distinct material of an open stretch.
    A2Rig rig{true};
    for (u32 m = 0; m < 8; ++m) {
        rig.fs_flat[0] = 100 + m;
        ASSERT_TRUE(rig.Take()) << m;
        rig.Next();
    }
    rig.fs_flat[0] = 200;
    const auto added = L3DetailsAdded([&] { EXPECT_FALSE(rig.Take()); });
    EXPECT_EQ(added, (std::map<D, u64>{{D::NinthMaterial, 1}}));
}

// A buffer slot's answer in the lean window: no buffer, outside it, or the
// waiver's bind through the page table (the guest-lookup fallback).
TEST(A2Take, EachSlotLookupCountsItsLeanWindowField) {
    using D = AmdGpu::LeanStats::L3Detail;
    using L = A2::SlotLookup;
    const std::pair<L, std::map<D, u64>> rows[] = {
        {L::Ok, {}},
        {L::OkBig, {{D::LookupFallback, 1}}},
        {L::SizeZero, {}},
        {L::OverSpan, {}},
        {L::NoBuffer, {{D::LookupNoBuffer, 1}}},
        {L::BelowBuffer, {{D::LookupOutside, 1}}},
        {L::PastEnd4K, {{D::LookupOutside, 1}}},
        {L::PastEnd64K, {{D::LookupOutside, 1}}},
        {L::PastEndMore, {{D::LookupOutside, 1}}},
    };
    for (const auto& [lookup, want] : rows) {
        EXPECT_EQ(L3DetailsAdded([&] { A2::CountSlotLookup(lookup); }), want)
            << static_cast<u32>(lookup);
    }
}

// A draw without a pipeline is "no variant" and counts no missing-variant
// cause (those describe a pipeline); made indirect it counts its own.
TEST(A2Take, ADrawWithoutAPipelineCountsOnlyItsOwnCause) {
    A2Rig direct;
    direct.draw.pipeline = nullptr;
    EXPECT_FALSE(direct.Take());
    EXPECT_EQ(direct.Translator().last_refusal, static_cast<s32>(A2::kNoVariant));
    EXPECT_EQ(direct.Translator().causes, (std::array<u64, A2::kCauseCount>{}));
    A2Rig indirect;
    indirect.draw.pipeline = nullptr;
    indirect.draw.indirect = 1;
    EXPECT_FALSE(indirect.Take());
    std::array<u64, A2::kCauseCount> want{};
    want[A2::kCauseIndirectNoPipeline] = 1;
    EXPECT_EQ(indirect.Translator().causes, want);
}

// A buffer slot against the cached buffer at its start: ORVANE_NR_WORKER_BIG
// lets only V#s above 64 MiB through (their start in a cached buffer); a
// smaller slot past its buffer's end is refused with the waiver on too.
TEST(A2Take, TheBigBindWaiverCoversOnlyBigSlots) {
    using L = A2::SlotLookup;
    const A2::A2CachedBuffer buffer{Fake<VkBuffer>(0x10), 0x100000, 0x10000, 0, false};
    constexpr u64 kBig = (64ull << 20) + 16;
    struct Case {
        const char* what;
        u64 address;
        u64 size;
        bool found;
        bool waiver;
        L want;
    };
    const Case cases[] = {
        {"inside its buffer", 0x100100, 0x100, true, false, L::Ok},
        {"size 0", 0x100100, 0, true, false, L::SizeZero},
        {"no cached buffer", 0x900000, 0x100, false, false, L::NoBuffer},
        {"below its buffer", 0xFF000, 0x100, true, false, L::BelowBuffer},
        {"past the end by 16", 0x10FF00, 0x110, true, false, L::PastEnd4K},
        {"past the end by 32 KiB", 0x108000, 0x10000, true, false, L::PastEnd64K},
        {"past the end by 1 MiB", 0x108000, 0x108000, true, false, L::PastEndMore},
        {"small, past the end, waiver on", 0x10FF00, 0x110, true, true, L::PastEnd4K},
        {"small, far past the end, waiver on", 0x108000, 0x108000, true, true, L::PastEndMore},
        {"small, inside, waiver on", 0x100100, 0x100, true, true, L::Ok},
        {"above 64 MiB", 0x100100, kBig, true, false, L::OverSpan},
        {"above 64 MiB, waiver on", 0x100100, kBig, true, true, L::OkBig},
        {"above 64 MiB, waiver on, no buffer", 0x900000, kBig, false, true, L::OverSpan},
        {"above 64 MiB, waiver on, below its buffer", 0xFF000, kBig, true, true, L::BelowBuffer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(A2::CheckGuestSlot(c.address, c.size, c.found, buffer, c.waiver), c.want)
            << c.what;
    }
}

// A colour variant reads its streams through one vertex buffer, named by
// the first stream that has one: an empty first stream names none, and the
// streams after it are judged on their own.
TEST(A2Take, AnEmptyFirstStreamLeavesTheOthersToThemselves) {
    struct Case {
        const char* what;
        std::array<u64, 3> address; // 0: an empty stream
        bool taken;
    };
    const Case cases[] = {
        {"three streams in one buffer", {0x200000, 0x200100, 0x200200}, true},
        {"the first empty", {0, 0x200100, 0x200200}, true},
        {"the first two empty", {0, 0, 0x200200}, true},
        {"the first empty, the others in two buffers", {0, 0x200100, 0x100000}, false},
        {"the second in another buffer", {0x200000, 0x100000, 0x200200}, false},
    };
    for (const Case& c : cases) {
        A2Rig rig{true};
        rig.vi.attribute_count = 3;
        rig.rec.vb_count = 3;
        for (u32 i = 0; i < 3; ++i) {
            rig.vi.attributes[i] = rig.vi.attributes[0];
            rig.vi.attributes[i].location = i;
            rig.vi.attributes[i].address = c.address[i];
            rig.vi.attributes[i].size = c.address[i] == 0 ? 0 : 64;
            rig.rec.vb_addr[i] = c.address[i];
        }
        EXPECT_EQ(rig.Take(), c.taken)
            << c.what << ": " << A2::RefusalName(rig.Translator().last_refusal);
        if (!c.taken) {
            EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kColourVertex)) << c.what;
            continue;
        }
        auto stretch = rig.Translator().EndStretch();
        const A2::StretchBatch& b = stretch->cmds->batches[0];
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(b.vertex_buffers[i],
                      c.address[i] == 0 ? VK_NULL_HANDLE : Fake<VkBuffer>(0x20))
                << c.what << " stream " << i;
        }
    }
}

// An indexed indirect draw's index range is the capacity
// (IndirectIndexCapacity), else the index-count register: it must lie in
// the cached index buffer (0x10000 bytes: 0x8000 16-bit indices).
TEST(A2Take, AnIndirectDrawsIndexRangeIsItsCapacity) {
    struct Case {
        const char* what;
        u32 capacity;
        u32 count_register;
        bool taken;
    };
    const Case cases[] = {
        {"no capacity, the register's 6", 0, 6, true},
        {"no capacity, the register past the buffer", 0, 0x8001, false},
        {"a capacity that fills the buffer", 0x8000, 6, true},
        {"a capacity past the buffer", 0x8001, 6, false},
        {"a capacity inside, the register past the buffer", 0x100, 0x8001, true},
    };
    for (const Case& c : cases) {
        A2Rig rig{true};
        rig.Translator().impl->indirect_on = true;
        rig.sources.index_capacity = c.capacity;
        (*rig.regs)[AmdGpu::Reg::VgtNumIndices] = c.count_register;
        rig.draw.indirect = 1;
        rig.draw.indirect_address = 0x100100;
        EXPECT_EQ(rig.Take(), c.taken)
            << c.what << ": " << A2::RefusalName(rig.Translator().last_refusal);
        if (!c.taken) {
            EXPECT_EQ(rig.Translator().last_refusal, static_cast<s32>(A2::kIndexLookup)) << c.what;
            continue;
        }
        auto stretch = rig.Translator().EndStretch();
        const A2::StretchBatch& b = stretch->cmds->batches[0];
        EXPECT_EQ(b.argument, Fake<VkBuffer>(0x10)) << c.what;
        EXPECT_EQ(b.argument_offset, 0x100u) << c.what;
    }
}

// The q18 line counts the colour sub-batches whose streams go through the
// page table, logging at each power of two; a colour batch whose streams
// lie in their buffer is a colour sub-batch but not one of them.
TEST(A2Take, TheQ18LineCountsPageTableSubBatchesOnly) {
    const u64 before = A2::PageTableColourSubBatches();
    EXPECT_FALSE(A2::NoteColourSubBatch(false));
    EXPECT_EQ(A2::PageTableColourSubBatches(), before);
    A2Rig rig{true};
    ASSERT_TRUE(rig.Take());
    EXPECT_EQ(rig.Translator().colour_sub_batches, 1u);
    EXPECT_EQ(A2::PageTableColourSubBatches(), before);
    u32 logged = 0;
    u32 want = 0;
    for (u64 n = before + 1; n <= before + 20; ++n) {
        logged += A2::NoteColourSubBatch(true) ? 1 : 0;
        want += std::has_single_bit(n) ? 1 : 0;
    }
    EXPECT_EQ(logged, want);
    EXPECT_EQ(A2::PageTableColourSubBatches(), before + 20);
}

} // namespace
