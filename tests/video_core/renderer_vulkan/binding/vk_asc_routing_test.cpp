// Async-compute routing of dispatches: the candidate verdict's reasons, the
// stream choice over stand-in caches and ticks, and the dispatch chains
// across recordings and submissions.
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/binding/vk_asc_routing.h"

namespace vk_asc_routing_test {

using namespace Vulkan;
using Shader::BufferType;

// Checks how a compute dispatch is judged for the async stream and how dispatches are counted into
// chains. One table drives AscCandidateReason; another drives DecideAscStream over FakeAscHooks,
// whose fields set the answers the decision asks for and whose vectors log the bindings examined
// and the waits noted. The remaining tests cover LaneKeptSite with its notes, and DispatchChains,
// where the outcome of a Begin depends on the position the End before it left. Ticks in the choice
// tests are read against kT, the tick being recorded.
Shader::BufferResource AscBuffer(BufferType type, bool formatted = false) {
    Shader::BufferResource buffer{};
    buffer.buffer_type = type;
    buffer.is_formatted = formatted;
    return buffer;
}

// Reasons 1 to 7 in their order; per buffer the texel check comes before
// the type check, and the first failing buffer decides.
TEST(AscCandidate, ReasonTable) {
    // Several rows set more than one failing condition on purpose. The images row also has a
    // sampler and guest reads yet expects 3, so a change in the order of the checks shows up and
    // not only a missing check.
    struct Case {
        const char* name;
        bool heap;
        bool has_info;
        bool image;
        bool sampler;
        bool dma;
        std::vector<Shader::BufferResource> buffers;
        bool texel_allowed;
        u32 reason;
    };
    const Case cases[] = {
        {"plain guest buffers",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::Guest), AscBuffer(BufferType::SrtFlatbuf),
          AscBuffer(BufferType::GdsBuffer), AscBuffer(BufferType::SsboShmem)},
         false,
         0},
        {"heap descriptors", true, false, true, false, false, {}, false, 1},
        {"no shader", false, false, true, false, false, {}, false, 2},
        {"images", false, true, true, true, true, {}, false, 3},
        {"samplers", false, true, false, true, true, {}, false, 4},
        {"guest reads", false, true, false, false, true, {}, false, 5},
        {"a texel buffer",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::Guest), AscBuffer(BufferType::Guest, true)},
         false,
         6},
        {"a texel buffer allowed",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::Guest, true)},
         true,
         0},
        {"the fault buffer",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::FaultBuffer)},
         false,
         7},
        {"the page table",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::BdaPagetable)},
         true,
         7},
        {"clip planes",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::ClipPlanes)},
         false,
         7},
        {"texel before a later bad type",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::Guest, true), AscBuffer(BufferType::FaultBuffer)},
         false,
         6},
        {"bad type before a later texel",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::FaultBuffer), AscBuffer(BufferType::Guest, true)},
         false,
         7},
        {"a formatted bad type, texel allowed",
         false,
         true,
         false,
         false,
         false,
         {AscBuffer(BufferType::ClipPlanes, true)},
         true,
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, since the lists are appended to below; one default entry is
        // enough for an image or sampler row, as those rows need only a list that is not empty.
        Shader::Info info{};
        if (c.image) {
            info.images.push_back({});
        }
        if (c.sampler) {
            info.samplers.push_back({});
        }
        info.has_readconst = c.dma;
        for (const auto& buffer : c.buffers) {
            info.buffers.push_back(buffer);
        }
        // A row without a shader passes null. The heap row does so too and still expects 1, which
        // shows that the heap check is decided before the shader pointer is looked at.
        EXPECT_EQ(AscCandidateReason(c.heap, c.has_info ? &info : nullptr, c.texel_allowed),
                  c.reason);
    }
}

// Stand-in caches: ticks per binding, images at bases, range conflicts, a
// generation that may move when the arguments are looked up.
struct FakeAscHooks final : AscChoiceHooks {
    // Both start at 7, the generation the choice tests normally pass in. An input of 6 stands for
    // a buffer created before the choice began; 8 in the second field stands for one created while
    // the arguments are looked up.
    u64 generation = 7;
    u64 generation_after_args = 7;
    // One entry for each binding, in the order last use, use before that, last write, write before
    // that. Thus {100, 90, 60, 50} is a buffer used in the tick being recorded but last written at
    // 60.
    std::vector<AscBufferTicks> ticks;
    std::map<u64, bool> images;
    std::map<u32, u8> conflicts;
    bool cpu_modified = false;
    u64 args_use = 0;
    u64 gds_use = 0;
    std::vector<u32> examined;
    std::vector<std::pair<u32, u64>> waits;

    u64 Generation() override {
        return generation;
    }
    bool ImageAt(u64 base, u64) override {
        return images.contains(base);
    }
    AscBufferTicks Ticks(u32 binding) override {
        // Logged before the lookup, so the order and the extent of the examination can be
        // compared. `at` throws for a binding without an entry, so a row needs ticks up to the
        // last binding that is examined.
        examined.push_back(binding);
        return ticks.at(binding);
    }
    u8 RangeConflict(u32 binding, u64) override {
        // A binding that is not in the map has no conflict; a nonzero value in the map is a
        // conflict on that binding's range.
        const auto it = conflicts.find(binding);
        return it == conflicts.end() ? 0 : it->second;
    }
    bool CpuModified(u64, u64) override {
        return cpu_modified;
    }
    u64 ArgsLastUse() override {
        // Asking for the arguments' last use is what moves the generation, so a decision that
        // compares generations only before this call would miss the change. With the two fields
        // equal, the assignment changes nothing.
        generation = generation_after_args;
        return args_use;
    }
    u64 GdsLastUse() override {
        return gds_use;
    }
    void NoteWait(u32 binding, u64 tick, bool) override {
        waits.emplace_back(binding, tick);
    }
};

constexpr u64 kT = 100; // the tick being recorded

// A bound guest range of 0x100 bytes. The last member marks the GDS binding, which `gds` in the
// outcome table sets instead of giving an address.
AscChoiceBinding Bound(u64 base, bool written = false, bool formatted = false) {
    return {true, base, 0x100, written, formatted, false};
}

// The choice's outcomes with stand-in ticks: the Part's five edge cases and
// each demotion reason, per buffer and per range, with and without the
// main-stream flush.
TEST(AscStreamChoice, OutcomeTable) {
    // Rows name only the members they depend on. The defaults describe a direct dispatch judged
    // per buffer, without a main-stream flush, with no conflicts and an unchanged generation.
    struct Case {
        const char* name;
        std::vector<AscChoiceBinding> bindings;
        std::vector<AscBufferTicks> ticks;
        bool flush_main = false;
        bool per_range = false;
        bool image = false;
        u64 args_size = 0;
        u64 args_use = 0;
        bool args_moves = false;
        bool generation_moved = false;
        u64 gds_use = 0;
        std::map<u32, u8> conflicts{};
        bool cpu_modified = false;
        bool args_gpu_written = false;
        AscChoice expected{};
    };
    const AscChoiceBinding gds{true, 0, 0, false, false, true};
    // Its row gives this binding kT for all four ticks and marks it written, so the dispatch would
    // be demoted if the binding were judged at all; the expected wait of 20 comes from the bound
    // one alone.
    const AscChoiceBinding unbound{false, 0x9000, 0x100, true, false, false};
    // Per buffer, the wait is the newest use over the bindings: 90 and 95 give 95. Per range and
    // without a conflict, ticks {100, 90, 60, 50} make a read wait for the write at 60, and a
    // write wait for the use at 90, because the last use at 100 belongs to the tick still being
    // recorded.
    const std::vector<Case> cases{
        {.name = "used before T: async, waiting for the newest use",
         .bindings = {Bound(0x1000), Bound(0x2000, true)},
         .ticks = {{90, 80, 60, 50}, {95, 70, 95, 40}},
         .expected = {true, false, 0, 95}},
        {.name = "read a buffer written in this batch: demoted written",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, kT, 90}},
         .expected = {false, false, AscDemote::Written, 0}},
        {.name = "written in this batch, flush mode: flush and async",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, kT, 90}},
         .flush_main = true,
         .expected = {true, true, AscDemote::Written, kT}},
        {.name = "used but not written in this batch: demoted read",
         .bindings = {Bound(0x1000, true)},
         .ticks = {{kT, 90, 40, 30}},
         .expected = {false, false, AscDemote::Read, 0}},
        {.name = "texel buffer over a cached image: demoted texel_image",
         .bindings = {Bound(0x1000, false, true)},
         .ticks = {{10, 0, 10, 0}},
         .image = true,
         .expected = {false, false, AscDemote::TexelImage, 0}},
        {.name = "texel image even with a conflict and flush mode",
         .bindings = {Bound(0x1000, false, true)},
         .ticks = {{kT, 0, kT, 0}},
         .flush_main = true,
         .image = true,
         .expected = {false, false, AscDemote::TexelImage, 0}},
        {.name = "a written texel buffer is not looked up",
         .bindings = {Bound(0x1000, true, true)},
         .ticks = {{10, 0, 10, 0}},
         .image = true,
         .expected = {true, false, 0, 10}},
        {.name = "first pass created a buffer: struct, never flushed",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 0, kT, 0}},
         .flush_main = true,
         .generation_moved = true,
         .expected = {false, false, AscDemote::Struct, 0}},
        {.name = "arguments in use: demoted args",
         .bindings = {Bound(0x1000)},
         .ticks = {{10, 0, 10, 0}},
         .args_size = 16,
         .args_use = kT,
         .expected = {false, false, AscDemote::Args, 0}},
        {.name = "arguments finished: async waits for them",
         .bindings = {Bound(0x1000)},
         .ticks = {{10, 0, 10, 0}},
         .args_size = 16,
         .args_use = 50,
         .expected = {true, false, 0, 50}},
        {.name = "arguments' lookup made a buffer: demoted args",
         .bindings = {Bound(0x1000)},
         .ticks = {{10, 0, 10, 0}},
         .args_size = 16,
         .args_use = 5,
         .args_moves = true,
         .expected = {false, false, AscDemote::Args, 0}},
        {.name = "arguments a shader wrote: demoted args (the clamp pass is on main)",
         .bindings = {Bound(0x1000)},
         .ticks = {{10, 0, 10, 0}},
         .args_size = 12,
         .args_use = 5,
         .args_gpu_written = true,
         .expected = {false, false, AscDemote::Args, 0}},
        {.name = "arguments a shader wrote, flush mode: still demoted",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, kT, 90}},
         .flush_main = true,
         .args_size = 12,
         .args_use = kT,
         .args_gpu_written = true,
         .expected = {false, false, AscDemote::Args, 0}},
        {.name = "a direct dispatch has no arguments to clamp",
         .bindings = {Bound(0x1000)},
         .ticks = {{10, 0, 10, 0}},
         .args_gpu_written = true,
         .expected = {true, false, 0, 10}},
        {.name = "GDS in use: demoted gds",
         .bindings = {gds, Bound(0x1000)},
         .ticks = {{0, 0, 0, 0}, {10, 0, 10, 0}},
         .gds_use = kT,
         .expected = {false, false, AscDemote::Gds, 0}},
        {.name = "GDS in use, flush mode: flush and async",
         .bindings = {gds},
         .ticks = {{0, 0, 0, 0}},
         .flush_main = true,
         .gds_use = kT + 1,
         .expected = {true, true, AscDemote::Gds, kT + 1}},
        {.name = "unbound bindings are skipped",
         .bindings = {unbound, Bound(0x1000)},
         .ticks = {{kT, kT, kT, kT}, {20, 0, 20, 0}},
         .expected = {true, false, 0, 20}},
        {.name = "per range, no conflict: a read waits for the last write",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, 60, 50}},
         .per_range = true,
         .expected = {true, false, 0, 60}},
        {.name = "per range: a write waits for the previous use when the last is T",
         .bindings = {Bound(0x1000, true)},
         .ticks = {{kT, 90, 60, 50}},
         .per_range = true,
         .expected = {true, false, 0, 90}},
        {.name = "per range: CPU-modified reads wait for the use pair",
         .bindings = {Bound(0x1000)},
         .ticks = {{80, 70, 60, 50}},
         .per_range = true,
         .cpu_modified = true,
         .expected = {true, false, 0, 80}},
        {.name = "per range conflict over a written buffer: written",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, kT, 90}},
         .per_range = true,
         .conflicts = {{0, 1}},
         .expected = {false, false, AscDemote::Written, 0}},
        {.name = "per range conflict over a read buffer, flush mode",
         .bindings = {Bound(0x1000)},
         .ticks = {{kT, 90, 60, 50}},
         .flush_main = true,
         .per_range = true,
         .conflicts = {{0, 2}},
         .expected = {true, true, AscDemote::Read, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAscHooks hooks;
        hooks.ticks = c.ticks;
        if (c.image) {
            hooks.images[0x1000] = true;
        }
        hooks.args_use = c.args_use;
        hooks.generation_after_args = c.args_moves ? 8 : 7;
        hooks.gds_use = c.gds_use;
        hooks.conflicts = c.conflicts;
        hooks.cpu_modified = c.cpu_modified;
        // The hooks report generation 7, so passing 6 makes the choice see that the buffers
        // changed since the caller's first pass.
        const AscChoiceInput input{c.bindings,
                                   c.generation_moved ? 6u : 7u,
                                   kT,
                                   c.args_size,
                                   c.per_range,
                                   c.flush_main,
                                   c.args_gpu_written};
        const AscChoice choice = DecideAscStream(input, hooks);
        EXPECT_EQ(choice.to_async, c.expected.to_async);
        EXPECT_EQ(choice.flush, c.expected.flush);
        EXPECT_EQ(choice.reason, c.expected.reason);
        // A dispatch that stays on the main stream has no wait to compare; the 0 in those rows
        // only fills the member.
        if (c.expected.to_async) {
            EXPECT_EQ(choice.wait, c.expected.wait);
        }
    }
}

// The buffer check stops at the first conflict; the per-range waits are
// reported for the census.
TEST(AscStreamChoice, StopsAtTheFirstConflict) {
    FakeAscHooks hooks;
    // Only the middle buffer was used at kT. The per-buffer check therefore has to look at binding
    // 1 to find the conflict, and has no reason to look at binding 2.
    hooks.ticks = {{10, 0, 10, 0}, {kT, 0, kT, 0}, {20, 0, 20, 0}};
    const std::vector<AscChoiceBinding> bindings{Bound(0x1000), Bound(0x2000), Bound(0x3000)};
    DecideAscStream({bindings, 7, kT, 0, false, false}, hooks);
    EXPECT_EQ(hooks.examined, (std::vector<u32>{0, 1}));
    hooks.examined.clear();
    // With its last use moved back to 30, binding 1 no longer conflicts. All three bindings are
    // then examined and the choice waits for the newest of 10, 30 and 20.
    hooks.ticks[1] = {30, 0, 30, 0};
    const AscChoice choice = DecideAscStream({bindings, 7, kT, 0, true, false}, hooks);
    EXPECT_TRUE(choice.to_async);
    EXPECT_EQ(choice.wait, 30U);
    // `waits` is not cleared between the two calls, so this also shows that the per-buffer call
    // reported none.
    EXPECT_EQ(hooks.waits, (std::vector<std::pair<u32, u64>>{{0, 10}, {1, 30}, {2, 20}}));
}

// Two dispatches of one guest run with nothing recorded between them and no
// submission share a chain; a third after a flush gets a new one. The first
// dispatch never continues a chain.
// In the lane mode, a dispatch that stays on the main stream is kept at
// its rejection reason (compute queue), 8 (graphics queue) or 20 (planned
// for the lane, recorded on the main stream); one recorded on the lane is
// not kept. Notes reach LaneWho only with ORVANE_LANE_WHO.
TEST(LaneKept, SiteTableAndNotes) {
    struct Case {
        const char* what;
        bool compute_queue;
        u32 reason;
        bool planned;
        bool on_lane;
        std::optional<u32> site;
    };
    const Case cases[] = {
        {"compute queue, images", true, AscReject::Images, false, false, AscReject::Images},
        {"compute queue, direct reads", true, AscReject::Dma, false, false, AscReject::Dma},
        {"graphics queue", false, 0, false, false, kLaneKeptGraphicsQueue},
        {"planned, ran on main", true, 0, true, false, kLaneKeptPlannedOnMain},
        {"planned, on the lane", true, 0, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LaneKeptSite(c.compute_queue, c.reason, c.planned, c.on_lane), c.site) << c.what;
    }
    const bool saved = VideoCore::g_lane_who;
    // This report is thrown away so that notes gathered earlier in the process do not appear in
    // the two compared below.
    VideoCore::LaneWhoReport();
    VideoCore::g_lane_who = false;
    NoteLaneKept(kLaneKeptPlannedOnMain, 0xABCD);
    // With the switch off a note leaves no trace: the total is 0 and no entry follows it.
    EXPECT_EQ(VideoCore::LaneWhoReport()[1], "LaneWho kept on main (~5 s): 0:");
    VideoCore::g_lane_who = true;
    NoteLaneKept(kLaneKeptPlannedOnMain, 0xABCD);
    NoteLaneKept(AscReject::Images, 0x1234);
    NoteLaneKept(kLaneKeptPlannedOnMain, 0xABCD);
    // Equal pairs of reason and hash are merged: the two notes for 0xABCD become one entry with
    // n=2, and the leading 3 counts notes, not entries.
    EXPECT_EQ(VideoCore::LaneWhoReport()[1],
              "LaneWho kept on main (~5 s): 3: [r20 0000abcd n=2] [r3 00001234 n=1]");
    // The switch is global to the process, so the value found at the start is put back for the
    // tests that follow.
    VideoCore::g_lane_who = saved;
}

// A Position is a record count and a submission mark. A dispatch continues the chain when its
// guest run is the same and its starting position equals the one the last dispatch on that stream
// ended at.
TEST(DispatchChain, ChainsAcrossAFlush) {
    DispatchChains chains;
    // One whole dispatch. End receives the chain that Begin returned, and `tick_same` set to false
    // says that a submission happened between the two calls.
    const auto run = [&](u64 guest_run, u32 stream, DispatchChains::Position before,
                         DispatchChains::Position after, bool tick_same = true) {
        const u64 chain = chains.Begin(guest_run, stream, false, before);
        chains.End(guest_run, chain, stream, false, tick_same, after);
        return chain;
    };
    const u64 first = run(5, 0, {0, 10}, {3, 10});
    EXPECT_NE(first, 0U);
    EXPECT_EQ(run(5, 0, {3, 10}, {6, 10}), first);
    // A flush between: the mark moved.
    const u64 third = run(5, 0, {0, 11}, {3, 11});
    EXPECT_NE(third, first);
    // Something recorded between.
    const u64 fourth = run(5, 0, {7, 11}, {9, 11});
    EXPECT_NE(fourth, third);
    // Another guest run.
    EXPECT_NE(run(6, 0, {9, 11}, {12, 11}), fourth);
    // A submission during the dispatch (which itself continues the chain):
    // the next never continues it.
    const u64 submitted = run(6, 0, {12, 11}, {0, 12}, false);
    // The positions match here, {0, 12} against {0, 12}, so only the false `tick_same` of the
    // dispatch before can break the chain.
    EXPECT_NE(run(6, 0, {0, 12}, {3, 12}), submitted);
    // Run 0 has no chain and counts nothing.
    const u64 dispatches = chains.Stats().dispatches;
    // Because run 0 is left out of the count as well, the total below is 11 although Begin is
    // called twelve times.
    EXPECT_EQ(chains.Begin(0, 0, false, {3, 12}), 0U);
    EXPECT_EQ(chains.Stats().dispatches, dispatches);
    // The async stream keeps marks of its own.
    const u64 asc = run(6, 1, {0, 40}, {2, 40});
    EXPECT_EQ(run(6, 1, {2, 40}, {4, 40}), asc);
    // So does a scheduler without one.
    const u64 single = chains.Begin(6, 0, true, {4, 12});
    chains.End(6, single, 0, true, true, {5, 12});
    EXPECT_NE(single, asc);
    EXPECT_EQ(chains.Begin(6, 0, true, {5, 12}), single);

    const auto& s = chains.Stats();
    // Each counted dispatch falls into one class: 4 + 5 + 2 = 11. The two in recorded_between
    // average 2.0 records, and the step from 3 to 7 before `fourth` supplies all four of them.
    EXPECT_EQ(s.dispatches, 11U);
    EXPECT_EQ(s.continued, 4U);
    EXPECT_EQ(s.new_guest_run, 5U);
    EXPECT_EQ(s.recorded_between, 2U);
    EXPECT_EQ(chains.OrderLine(), "GuestDispatchOrder: dispatches=11 continued=4 new_guest_run=5 "
                                  "recorded_between=2 (avg 2.0 records)");
}

} // namespace vk_asc_routing_test
