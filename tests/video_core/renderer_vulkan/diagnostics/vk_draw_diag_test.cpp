// The draw path's diagnostics without a device, fed with made-up draws on
// injected clocks: the draw sampler's probe, the draw and dispatch cost
// censuses with the slow-texture lines, the draw cost census, the native
// join census, the merge probe, the depth and sample-location register
// lines and the draw-tag statistics. Each golden line comes at its exact cadence; the
// censuses of two threads are separate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/draw_sample_probe.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_tag.h"
#include "video_core/renderer_vulkan/diagnostics/vk_merge_probe.h"
#include "video_core/renderer_vulkan/diagnostics/vk_native_census.h"
#include "video_core/renderer_vulkan/diagnostics/vk_neo_reg_diag.h"
#include "video_core/renderer_vulkan/diagnostics/vk_pb_census.h"
#include "video_core/renderer_vulkan/diagnostics/vk_static_key.h"

namespace vk_draw_diag_test {

namespace {

using Common::DrawSampleProbe;

// A sampled draw whose slot j holds `base` + j microseconds: every stage
// takes 1 us, the span 19 us.
DrawSampleProbe SampledDraw() {
    DrawSampleProbe probe;
    probe.active = true;
    const DrawSampleProbe::Clock::time_point base{std::chrono::seconds{100}};
    for (u32 j = 0; j < DrawSampleProbe::kSlots; ++j) {
        probe.t[j] = base + std::chrono::microseconds{j + 1};
    }
    return probe;
}

TEST(DrawSampleProbe, TheWindowsLineComesWithItsLastDraw) {
    DrawSampleProbe::ThreadStats stats;
    for (u64 i = 1; i < DrawSampleProbe::kWindow; ++i) {
        DrawSampleProbe probe = SampledDraw();
        ASSERT_FALSE(probe.Finish(stats, true).has_value()) << i;
        EXPECT_FALSE(probe.active);
    }
    DrawSampleProbe last = SampledDraw();
    const auto line = last.Finish(stats, true);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "DrawSample seq=1 window_count=4096 total_count=4096 span=19.000us "
                     "pipeline=1.000 prepare=1.000 bindres=1.000 buildstate=1.000 vtxidx=1.000 "
                     "descriptors=1.000 dynstate=1.000 scheduler_begin=1.000 draw=1.000 "
                     "reset=1.000 steady_clock_mark_overhead_included=true");
    // The next window starts empty; the totals and the sequence remain.
    EXPECT_EQ(stats.window_count, 0u);
    EXPECT_EQ(stats.span_ns, 0u);
    EXPECT_EQ(stats.total_count, 4096u);
    // With the line not wanted (log above Info) the window still restarts.
    for (u64 i = 0; i < DrawSampleProbe::kWindow; ++i) {
        DrawSampleProbe probe = SampledDraw();
        EXPECT_FALSE(probe.Finish(stats, false).has_value());
    }
    EXPECT_EQ(stats.seq, 2u);
    EXPECT_EQ(stats.window_count, 0u);
    // An unsampled draw adds nothing.
    DrawSampleProbe idle;
    EXPECT_FALSE(idle.Finish(stats, true).has_value());
    EXPECT_EQ(stats.total_count, 8192u);
}

TEST(DrawSampleProbe, AboutOneDrawIn128IsSampled) {
    u32 state = DrawSampleProbe::kSeed;
    u32 sampled = 0;
    for (u32 i = 0; i < 128 * 1024; ++i) {
        state = DrawSampleProbe::Next(state);
        sampled += (state & 0x7F) == 0 ? 1 : 0;
    }
    EXPECT_GT(sampled, 900u);
    EXPECT_LT(sampled, 1150u);
    // Each thread starts from the seed.
    u32 first_thread = 0;
    u32 second_thread = 0;
    std::thread{[&] { first_thread = DrawSampleProbe::RandomState(); }}.join();
    DrawSampleProbe::Decide();
    std::thread{[&] { second_thread = DrawSampleProbe::RandomState(); }}.join();
    EXPECT_EQ(first_thread, DrawSampleProbe::kSeed);
    EXPECT_EQ(second_thread, DrawSampleProbe::kSeed);
}

TEST(DrawCost, SlowTexturesAboveTheLimitFivePerShader) {
    Vulkan::DrawCost::SlowTextures slow;
    Vulkan::DrawCost::SlowTexture draw{};
    draw.fs_hash = 0x12345678ABCDull;
    draw.tex_cycles = 175'000;
    EXPECT_FALSE(slow.Note(draw).has_value());
    draw.tex_cycles = 175'001;
    const auto line = slow.Note(draw);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "DrawCostSlowTex: fs_5678abcd tex=175001 cyc first_pass=0 find_texture=0 "
                     "transit=0 | slowest image 0x0 0x0x0 fmt=none depth=false tiled=false "
                     "layout_before=none cyc=0");
    for (int i = 2; i <= 5; ++i) {
        EXPECT_TRUE(slow.Note(draw).has_value()) << i;
    }
    // The sixth of the same shader prints nothing; another shader prints.
    EXPECT_FALSE(slow.Note(draw).has_value());
    draw.fs_hash = 7;
    EXPECT_TRUE(slow.Note(draw).has_value());
}

TEST(DrawCost, TheReportComesEvery2To20DrawsWithThePipelinesRanked) {
    Vulkan::DrawCost::DrawCostCensus census;
    Vulkan::DrawCost::DrawSample draw{};
    int pipeline = 0;
    draw.pipeline = &pipeline;
    draw.fs_hash = 0xAA;
    draw.vs_hash = 0xBB;
    draw.colour_mask = 1;
    draw.cycles.fill(10);
    const u64 start = 1'000'000;
    for (u64 i = 0; i < Vulkan::DrawCost::kDrawWindow; ++i) {
        const bool due = census.Note(draw, start + i * 100, start + i * 100);
        ASSERT_EQ(due, i + 1 == Vulkan::DrawCost::kDrawWindow) << i;
    }
    const u64 end = start + Vulkan::DrawCost::kDrawWindow * 100;
    const std::vector<std::string> lines = census.Report({}, end, end, true);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "DrawCost: window 105 ms, 1048576 draws, draw time 80.0% of wall, 80 "
                        "ns/draw; prep=10 buf=10 tex=10 bind_other=10 begin=10 vtx_idx=10 "
                        "emit=10 tail=10");
    EXPECT_EQ(lines[9], "DrawCost: #0 fs_000000aa vs_000000bb mrt=0x1 depth_only=false "
                        "n=1048576 share=100.0% ns/draw=80; prep=10 buf=10 tex=10 "
                        "bind_other=10 begin=10 vtx_idx=10 emit=10 tail=10");
    // The window starts over empty.
    EXPECT_FALSE(census.Note(draw, end, end));
    EXPECT_EQ(census.Report({}, end + 100, end + 100, true)[0].substr(0, 32),
              "DrawCost: window 0 ms, 1 draws, ");
}

TEST(DispatchCost, NullPipelinesCountOnlyInTheThreadTotals) {
    Vulkan::DrawCost::DispatchCostCensus census;
    Vulkan::DrawCost::DispatchSample dispatch{};
    dispatch.cycles = 40;
    EXPECT_TRUE(census.Note(dispatch, 1, 1, true).empty());
    EXPECT_EQ(census.total_count, 1u);
    EXPECT_EQ(census.total_cycles, 40u);
}

TEST(DispatchCost, AWindowRanksThePipelinesByTheirCycles) {
    Vulkan::DrawCost::DispatchCostCensus census;
    int only = 0;
    Vulkan::DrawCost::DispatchSample dispatch{&only, 0xCC, 2, 1, 50, 10, 5};
    std::vector<std::string> lines;
    for (u64 i = 0; i < Vulkan::DrawCost::kDispatchWindow; ++i) {
        lines = census.Note(dispatch, 1000 + i * 100, 1000 + i * 100, true);
        ASSERT_EQ(lines.empty(), i + 1 != Vulkan::DrawCost::kDispatchWindow) << i;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "DispatchCost: #0 cs_000000cc n=262144 share=100.0% ns/disp=50 buf=10 "
                        "tex=5 other=35 buffers=2 images=1");
    // More than twenty pipelines: twenty ranked lines.
    std::vector<int> pipelines(25);
    for (u64 i = 0; i < Vulkan::DrawCost::kDispatchWindow; ++i) {
        dispatch.pipeline = &pipelines[i % pipelines.size()];
        lines = census.Note(dispatch, 1000 + i, 1000 + i, true);
    }
    EXPECT_EQ(lines.size(), 21u);
}

// The draw cost census's clocks: one counter serves both, so a tick is a
// nanosecond.
u64 g_clock = 0;
u64 TestClock() {
    return g_clock;
}

class PbCensusTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vulkan::PbCensus::Census::tsc = &TestClock;
        Vulkan::PbCensus::Census::now_ns = &TestClock;
        g_clock = 1'000'000'000;
    }
    void TearDown() override {
        Vulkan::PbCensus::Census::tsc = nullptr;
        Vulkan::PbCensus::Census::now_ns = nullptr;
    }
    // One draw; the window line when one came.
    std::string Draw(Vulkan::PbCensus::Census& census, Vulkan::PbCensus::EndInputs in = {}) {
        census.Begin({}, 0, {});
        for (u32 i = 1; i <= 4; ++i) {
            census.Point(i, {});
        }
        in.position = 1;
        in.frames = 7;
        return census.End(in, {}, true);
    }
};

TEST_F(PbCensusTest, WindowsOpenSilentlyAndPrintOncePerWindow) {
    Vulkan::PbCensus::Census census;
    for (u64 n = 1; n <= 8192; ++n) {
        ASSERT_EQ(Draw(census), "") << n;
    }
    // Five seconds after the window opened (at draw 4096): the next
    // multiple of 4096 prints.
    g_clock += 5'000'000'000ull;
    for (u64 n = 8193; n < 12288; ++n) {
        ASSERT_EQ(Draw(census), "") << n;
    }
    const std::string line = Draw(census);
    EXPECT_EQ(line.substr(0, line.find(" obt_")),
              "PbCensus: v=2 n=12288 wall_ms=5000.0 idle_ms=0.0 ns_per_tick=1.00000 frames=7 "
              "cls=0/0/12288/0/0/0/0/0/0/0 self_cyc=0 self_n=192 pure_attr=0/0 "
              "vi_repeat=0/0/0/0/0/0 vi_other=12288/0/12288/12288/12288/0 v3=1 "
              "vk_repeat=0/0/0/0/0/0 vk_other=12288/0/0/12288/12288/0 disp=0/0/0/0/0/0");
    EXPECT_NE(line.find(" smp=0/0/192/0/0/0/0/0/0/0"), std::string::npos) << line;
    // The next window starts empty and prints once more five seconds on.
    EXPECT_EQ(census.cls[2], 0u);
    for (u64 n = 12289; n <= 16384; ++n) {
        ASSERT_EQ(Draw(census), "") << n;
    }
    g_clock += 5'000'000'000ull;
    for (u64 n = 16385; n < 20480; ++n) {
        ASSERT_EQ(Draw(census), "") << n;
    }
    EXPECT_EQ(Draw(census).substr(0, 32), "PbCensus: v=2 n=20480 wall_ms=50");
}

// A run too short for a window prints what it counted at its end, once;
// a window that counted nothing prints nothing.
TEST_F(PbCensusTest, TheLastWindowPrintsAtTheEndOfARun) {
    Vulkan::PbCensus::Census census;
    EXPECT_EQ(census.FinalLine({}), "");
    for (u64 n = 1; n <= 100; ++n) {
        ASSERT_EQ(Draw(census), "") << n;
    }
    g_clock += 250'000'000ull;
    Vulkan::PbCensus::EndInputs in{};
    in.frames = 3;
    const std::string line = census.FinalLine(in);
    EXPECT_EQ(line.substr(0, line.find(" pure_attr=")),
              "PbCensus: v=2 n=100 wall_ms=0.0 idle_ms=0.0 ns_per_tick=0.00000 frames=3 "
              "cls=0/0/100/0/0/0/0/0/0/0 self_cyc=0 self_n=1");
    EXPECT_EQ(line.find(" keys="), std::string::npos) << line;
    EXPECT_EQ(census.FinalLine(in), "");
    // After a window of its own, the next one measures from its start.
    Draw(census);
    g_clock += 500'000'000ull;
    EXPECT_EQ(census.FinalLine(in).substr(0, 38), "PbCensus: v=2 n=101 wall_ms=500.0 idle");
}

TEST_F(PbCensusTest, OnlyEverySixtyFourthDrawIsTimed) {
    Vulkan::PbCensus::Census census;
    for (u64 n = 1; n <= 128; ++n) {
        census.Begin({}, 0, {});
        EXPECT_EQ(census.Timed(), n % 64 == 0) << n;
        census.End({}, {}, true);
    }
    EXPECT_EQ(census.smp[2], 2u);
}

TEST_F(PbCensusTest, ClassesAndInputIdentity) {
    Vulkan::PbCensus::Census census;
    Vulkan::PbCensus::EndInputs in{};
    // A repeat is class "repeat" even when its pipeline writes memory.
    in.repeat_applied = true;
    in.traits = Vulkan::PbCensus::kTraitWritesBuffer;
    Draw(census, in);
    EXPECT_EQ(census.cls[0], 1u);
    // A memo hit whose pipeline writes memory is "written"; one that does not
    // is "pure", never counted in pure_attr's first value.
    in = {};
    in.memo_hit = true;
    in.traits = Vulkan::PbCensus::kTraitWritesImage;
    Draw(census, in);
    EXPECT_EQ(census.cls[6], 1u);
    in.traits = 0;
    Draw(census, in);
    EXPECT_EQ(census.cls[9], 1u);
    EXPECT_EQ(census.pure_attr[0], 0u);
    // Two non-indexed draws with equal payloads repeat their vertex input.
    const std::vector<u8> payload(64, 0x5A);
    in.payload = payload;
    in.payload_attributes = 1;
    in.payload_buffers = 1;
    in.index_tuple = {~u64{0}, 0, 0, 0};
    Draw(census, in);
    const u64 before = census.vi[1][1];
    Draw(census, in);
    EXPECT_EQ(census.vi[1][1], before + 1);
    // Without a payload (the direct path) never.
    in.payload = {};
    Draw(census, in);
    Draw(census, in);
    EXPECT_EQ(census.vi[1][1], before + 1);
}

TEST_F(PbCensusTest, ResourceKeysOfRepeatedAndReturningPipelines) {
    Vulkan::PbCensus::Census census;
    int a = 0;
    int b = 0;
    Vulkan::PbCensus::ResourceKey key;
    key.words = {1, 2, 3, 4, 5};
    key.items = {{0, 4}, {4, 1}};
    Vulkan::PbCensus::EndInputs in{};
    in.key = &key;
    in.pipeline = &a;
    // The first draw of a pipeline counts only in keys[0].
    Draw(census, in);
    EXPECT_EQ(census.keys, (std::array<u64, 6>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(census.diff, (std::array<u64, 5>{}));
    // The same key again on the same pipeline: a repeat (an rs_miss draw).
    Draw(census, in);
    EXPECT_EQ(census.keys, (std::array<u64, 6>{2, 1, 1, 0, 0, 0}));
    EXPECT_EQ(census.prev_by[3], 1u);
    // Another pipeline, then the first again with its key unchanged.
    in.pipeline = &b;
    Draw(census, in);
    in.pipeline = &a;
    Draw(census, in);
    EXPECT_EQ(census.keys, (std::array<u64, 6>{4, 1, 1, 1, 1, 0}));
    // A changed user-data word: one of two items differs, the vertex
    // stage's items still match.
    key.words[4] = 9;
    Draw(census, in);
    EXPECT_EQ(census.diff, (std::array<u64, 5>{1, 2, 1, 2, 1}));
}

TEST_F(PbCensusTest, TheSwitchTakesASignedDecimal) {
    EXPECT_EQ(Common::Switch::Number(nullptr, 0), 0);
    EXPECT_EQ(Common::Switch::Number("0", 0), 0);
    EXPECT_EQ(Common::Switch::Number("abc", 0), 0);
    EXPECT_EQ(Common::Switch::Number("1", 0), 1);
    EXPECT_EQ(Common::Switch::Number("2", 0) & 2, 2);
}

TEST_F(PbCensusTest, EveryThreadKeepsItsOwnCensus) {
    Vulkan::PbCensus::Census& mine = Vulkan::PbCensus::Thread();
    const u64 before = mine.Draws();
    std::thread{[this] {
        for (int i = 0; i < 10; ++i) {
            Draw(Vulkan::PbCensus::Thread());
        }
    }}.join();
    EXPECT_EQ(mine.Draws(), before);
}

// The native join census: two vertex buffers and an index buffer.
struct JoinDraw {
    std::vector<u8> state = std::vector<u8>(32, 1);
    std::vector<u64> buffers{1, 2};
    Vulkan::NativeCensus::Draw draw{};
    int pipeline = 0;

    JoinDraw() {
        draw.pipeline = &pipeline;
        draw.render_state = state;
        draw.colour = true;
        draw.buffers = buffers;
        draw.vertex.count = 2;
        draw.vertex.buffers = {10, 11};
        draw.vertex.strides = {16, 32};
        draw.vertex.index_buffer = 20;
        draw.vertex.index_size = 2;
        draw.viewport = {0.0f, 0.0f, 1.0f, 1.0f};
    }
    // Moves vertex buffer i by `vertices` of its stride.
    void Shift(u32 i, s64 vertices) {
        draw.vertex.offsets[i] += static_cast<u64>(vertices * draw.vertex.strides[i]);
    }
};

TEST(NativeCensus, EqualVertexShiftsJoinAtEveryLevel) {
    Vulkan::NativeCensus::Census census;
    JoinDraw d;
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_reason, 0); // "first"
    d.Shift(0, 5);
    d.Shift(1, 5);
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_conditions, 0u);
    EXPECT_EQ(census.last_reason, -1);
    for (const auto& level : census.cond[0].levels) {
        EXPECT_EQ(level.joinable, 1u);
    }
    EXPECT_EQ(census.brk[1].joinable, 1u);
}

TEST(NativeCensus, UnequalShiftsFailOnlyVoffAndJoinFromL1) {
    Vulkan::NativeCensus::Census census;
    JoinDraw d;
    census.Note(d.draw, true);
    d.Shift(0, 1);
    d.Shift(1, 2);
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_conditions, 1u << Vulkan::NativeCensus::kVOff);
    EXPECT_EQ(census.last_reason, 8); // "vertex"
    EXPECT_EQ(census.cond[0].levels[0].joinable, 0u);
    EXPECT_EQ(census.cond[0].levels[0].first[Vulkan::NativeCensus::kVOff], 1u);
    for (size_t j = 1; j < 6; ++j) {
        EXPECT_EQ(census.cond[0].levels[j].joinable, 1u) << j;
    }
    // A shift that is no whole number of vertices fails "voff" too.
    d.draw.vertex.offsets[0] += 3;
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_conditions, 1u << Vulkan::NativeCensus::kVOff);
}

TEST(NativeCensus, BreakReasonsInTheirOrder) {
    Vulkan::NativeCensus::Census census;
    JoinDraw d;
    census.Note(d.draw, true);
    // A draw left outside a packet fails "dyn" at every level.
    d.draw.dyn = true;
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_reason, 4); // "dynstate"
    EXPECT_EQ(census.cond[0].levels[5].joinable, 0u);
    d.draw.dyn = false;
    // Images appearing: the conditions view fails "rendering" and "images",
    // the break view gives "images".
    const std::vector<Vulkan::NativeCensus::ImageInfo> images{{1, 2, 3}};
    d.draw.images = images;
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_conditions,
              (1u << Vulkan::NativeCensus::kRendering) | (1u << Vulkan::NativeCensus::kImages));
    EXPECT_EQ(census.last_reason, 6);
    // Something recorded in between comes first.
    d.draw.position_at_start = 99;
    census.Note(d.draw, true);
    EXPECT_EQ(census.last_reason, 1);
}

TEST(NativeCensus, TheViewsPrintAfter2To20Draws) {
    Vulkan::NativeCensus::Census census;
    JoinDraw d;
    Vulkan::NativeCensus::Census::Lines lines;
    for (u64 i = 0; i < Vulkan::NativeCensus::kWindow; ++i) {
        lines = census.Note(d.draw, true);
        ASSERT_EQ(lines.breaks.empty(), i + 1 != Vulkan::NativeCensus::kWindow) << i;
    }
    ASSERT_EQ(lines.conditions.size(), 16u);
    EXPECT_EQ(lines.conditions[0], "NativeCensus2: untextured draws=1048576 conditions failing "
                                   "(independent): | pipeline breaks with same VS=0.0% "
                                   "back-to-2-ago=0.0%");
    ASSERT_EQ(lines.breaks.size(), 3u);
    EXPECT_EQ(lines.breaks[1], "NativeCensus: colour draws=1048576 joinable=100.0% runs=0 "
                               "mean_run=1048576.00 runs[1,2-3,4-7,8-15,16-63,64+]=0,0,0,0,0,0 "
                               "breaks: first=0.0%");
    EXPECT_EQ(lines.breaks[2], "NativeCensus: top fs (draws/joinable/mean run): "
                               "fs_00000000:1048576/100%/run1048576.0");
}

TEST(NativeCensus, EveryThreadKeepsItsOwnCensus) {
    JoinDraw d;
    Vulkan::NativeCensus::Thread().Note(d.draw, true);
    const u64 draws = Vulkan::NativeCensus::Thread().brk[1].draws;
    std::thread{[&] {
        for (int i = 0; i < 5; ++i) {
            Vulkan::NativeCensus::Thread().Note(d.draw, true);
        }
    }}.join();
    EXPECT_EQ(Vulkan::NativeCensus::Thread().brk[1].draws, draws);
}

TEST(MergeProbe, RepeatsOfAPipelineAndTheirDifferences) {
    Vulkan::MergeProbe::Probe probe;
    int a = 0;
    int b = 0;
    Vulkan::MergeProbe::Record record{};
    record.pipeline = &a;
    record.fs_hash = 0xF;
    record.stages[0].ud = {1, 2, 3};
    record.stages[1].bases = {0x1000};
    record.stages[1].shape = {0, 0};
    record.count = 3;
    probe.Note(record, true);
    EXPECT_EQ(probe.last_mask, 0u);
    // The vertex stage's third user-data word and the count change.
    record.stages[0].ud[2] = 9;
    record.count = 6;
    probe.Note(record, true);
    EXPECT_EQ(probe.last_mask, (1u << 0) | (1u << 8));
    // The pixel stage's buffer moves.
    record.stages[1].bases[0] = 0x2000;
    probe.Note(record, true);
    EXPECT_EQ(probe.last_mask, 1u << 2);
    // A render-state change raises the process-wide count once.
    const u8 first[4] = {1, 2, 3, 4};
    const u8 second[4] = {1, 2, 3, 5};
    const u64 changes = probe.NoteRenderState(first, sizeof(first));
    EXPECT_EQ(probe.NoteRenderState(first, sizeof(first)), changes);
    EXPECT_EQ(probe.NoteRenderState(second, sizeof(second)), changes + 1);
    // Another pipeline between: no comparison. Then the window's lines,
    // every pipeline listed, the most drawn first.
    record.pipeline = &b;
    std::vector<std::string> lines = probe.Note(record, true);
    EXPECT_EQ(probe.last_mask, 0u);
    record.pipeline = &a;
    for (u64 i = 5; i <= Vulkan::MergeProbe::kWindow; ++i) {
        lines = probe.Note(record, true);
        ASSERT_EQ(lines.empty(), i != Vulkan::MergeProbe::kWindow) << i;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "MergeProbe: #0 fs_0000000f vs_00000000 n=1048575 repeats=1048573 "
                        "(100.0%) ud_regs=0x00000004 buf_slots=0x0000000100000000 masks: "
                        "none:100.0% bufbase:0.0% ud+count:0.0%");
    EXPECT_EQ(lines[1].substr(0, 24), "MergeProbe: #1 fs_000000");
}

TEST(NeoRegDiag, SampleLocationsOnChangeAtMost200) {
    Vulkan::NeoRegDiag diag;
    std::array<u32, 5> values{0x1, 0x11, 0x22, 0x33, 0x44};
    const auto line = diag.SampleLocations(values, 159, 14399, 42);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "NeoSampleLocs: t=42us AA_CONFIG=0x1 X0Y0=0x00000011 X1Y0=0x00000022 "
                     "X0Y1=0x00000033 X1Y1=0x00000044 rt0=1280x720");
    EXPECT_FALSE(diag.SampleLocations(values, 159, 14399, 43).has_value());
    u32 printed = 1;
    for (u32 i = 0; i < 400; ++i) {
        values[1] = 0x100 + i;
        printed += diag.SampleLocations(values, 159, 14399, 44).has_value() ? 1 : 0;
    }
    EXPECT_EQ(printed, Vulkan::NeoRegDiag::kMaxSampleLines);
}

TEST(NeoRegDiag, DepthTuplesOnceEachAtMost60) {
    Vulkan::NeoRegDiag diag;
    std::array<u32, 16> regs{};
    regs[2] = 1;     // a Z format
    regs[4] = 0x100; // a Z read base
    ASSERT_TRUE(diag.DepthRegisters(regs).has_value());
    EXPECT_FALSE(diag.DepthRegisters(regs).has_value());
    // Without a read base or a Z format: nothing.
    std::array<u32, 16> no_depth = regs;
    no_depth[2] = 0;
    no_depth[0] = 7;
    EXPECT_FALSE(diag.DepthRegisters(no_depth).has_value());
    for (u32 i = 1; i < 60; ++i) {
        regs[0] = i;
        EXPECT_TRUE(diag.DepthRegisters(regs).has_value()) << i;
    }
    regs[0] = 60; // the 61st distinct tuple
    EXPECT_FALSE(diag.DepthRegisters(regs).has_value());
}

TEST(DrawTag, RunsCloseIntoTheirClasses) {
    Vulkan::DrawTagStats stats;
    int a = 0;
    int b = 0;
    // An untagged draw flushes the open run and counts in the untagged pair.
    stats.Note(5, &a, 4, 100, 1, 0, true);
    stats.Note(0, &a, 4, 50, 1, 0, true);
    EXPECT_EQ(stats.classes[2].runs, 1u);
    EXPECT_EQ(stats.classes[2].bucket_draws[0], 1u);
    EXPECT_EQ(stats.untagged_draws, 1u);
    EXPECT_EQ(stats.untagged_cycles, 50u);
    // A run of a joined plain member and textured draws is "shadow"; its
    // first draw counts no change, the pipeline and stamp changes after.
    stats.Note(6, &a, 0, 10, 1, 0, true);
    stats.Note(6, &b, 6, 10, 2, 0, true);
    stats.Flush();
    EXPECT_EQ(stats.classes[0].runs, 1u);
    EXPECT_EQ(stats.classes[0].pipeline_changes, 1u);
    EXPECT_EQ(stats.classes[0].context_changes, 1u);
    EXPECT_EQ(stats.classes[0].static_key_changes, 1u);
    // 128 draws land in the last bucket.
    for (int i = 0; i < 128; ++i) {
        stats.Note(7, &a, 6, 1, 2, Vulkan::DrawTagStats::kEventPrev, true);
    }
    stats.Flush();
    EXPECT_EQ(stats.classes[1].bucket_draws[7], 128u);
    EXPECT_EQ(stats.classes[1].static_key_changes, 0u);
}

TEST(DrawTag, AnOpenRunIsNotInThePrint) {
    Vulkan::DrawTagStats stats;
    int a = 0;
    std::vector<std::string> lines;
    for (u64 i = 0; i < Vulkan::DrawTagStats::kPrintEvery; ++i) {
        lines = stats.Note(9, &a, 4, 1, 0, 0, true);
        ASSERT_EQ(lines.empty(), i + 1 != Vulkan::DrawTagStats::kPrintEvery) << i;
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "DrawTag: 0 draws, tagged 0.0%, untagged 0 at 0 cycles (whole run since the last "
              "line)");
    EXPECT_EQ(lines[1], "DrawTag shadow: runs=0 draws=0 mean_run=0.00 cycles/draw=0 | per run: "
                        "pipeline changes 0.00 ctx-epoch changes 0.00 static-key changes 0.00 "
                        "texmiss draws 0.00 upload draws 0.000 | draws % in runs of "
                        "1/2-3/4-7/8-15/16-31/32-63/64-127/128+: 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 "
                        "| classes n@cycles: 0:0@0 1:0@0 2:0@0 3:0@0 4:0@0 5:0@0 6:0@0 7:0@0");
    // Flushed after the print, the run counts in the next one.
    stats.Flush();
    EXPECT_EQ(stats.classes[2].draws, Vulkan::DrawTagStats::kPrintEvery);
}

// The static-key census with made-up draws: a key built from descriptor
// words, clocks and a granule check given by the test.
namespace static_key {

using Vulkan::StaticKey::Census;
using Vulkan::StaticKey::Clocks;
using Vulkan::StaticKey::Draw;

constexpr u64 kHeap = 0x2'4800'1000ull;
constexpr u64 kStatic = 0x1'0000'0000ull;

// The granules the test calls written after clock 5: [kStatic + 16 MiB, +18
// MiB).
bool Unchanged(u64 begin, u64 end, u64 clock) {
    const u64 lo = kStatic + (16ull << 20);
    const u64 hi = lo + (2ull << 20);
    return clock >= 5 || !(begin < hi && lo < end);
}

std::array<u32, 4> Words(u64 base, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | 4u << 16, records, 0x2345};
}

// A draw of pipeline `pipeline` binding a heap buffer at `heap` and a static
// buffer of `bytes` at `at`.
Draw MakeDraw(u64 pipeline, u64 heap, u64 at = kStatic, u32 bytes = 0x1000, bool textured = false) {
    Draw draw{};
    draw.Add(pipeline);
    draw.AddBuffer(Words(heap, 16), heap, 64, true);
    draw.AddBuffer(Words(at, bytes / 4), at, bytes, true);
    draw.textured = textured;
    return draw;
}

TEST(StaticKey, TheKeyIsFnv1aAndIgnoresHeapAddresses) {
    // FNV-1a of "a" is the published 0xaf63dc4c8601ec8c.
    const u8 a = 'a';
    EXPECT_EQ(Vulkan::StaticKey::Fnv(Vulkan::StaticKey::kFnvBasis, &a, 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Draw{}.key, Vulkan::StaticKey::kFnvBasis);
    // Two heap addresses key alike; another static address or pipeline not.
    const Draw first = MakeDraw(1, kHeap);
    EXPECT_EQ(MakeDraw(1, kHeap + 0x40000).key, first.key);
    EXPECT_NE(MakeDraw(1, kHeap, kStatic + 0x1000).key, first.key);
    EXPECT_NE(MakeDraw(2, kHeap).key, first.key);
    EXPECT_EQ(first.heap_bindings, 1u);
    EXPECT_EQ(first.static_bindings, 1u);
    ASSERT_EQ(first.range_count, 1u);
    EXPECT_EQ(first.ranges[0].begin, kStatic);
    EXPECT_EQ(first.ranges[0].end, kStatic + 0x1000);
    // Just above 64 MiB is not tracked but flagged; a non-guest buffer is
    // neither heap nor static; an empty one has no range.
    Draw big{};
    big.AddBuffer(Words(kStatic, 0), kStatic, 0x4000001, true);
    big.AddBuffer(Words(kStatic, 0), kStatic, 0x4000000, true);
    big.AddBuffer(Words(kStatic, 0), kStatic, 0x1000, false);
    big.AddBuffer(Words(kStatic, 0), kStatic, 0, true);
    EXPECT_TRUE(big.over_64mb);
    EXPECT_EQ(big.static_bindings, 3u);
    EXPECT_EQ(big.range_count, 1u);
    // The 65th range overflows the list.
    Draw many{};
    for (u64 i = 0; i <= Draw::kMaxRanges; ++i) {
        many.AddBuffer(Words(kStatic + i * 0x1000, 1), kStatic + i * 0x1000, 4, true);
    }
    EXPECT_EQ(many.range_count, Draw::kMaxRanges);
    EXPECT_TRUE(many.ranges_over);
}

TEST(StaticKey, HitsAreKeysOfThisOrThePreviousFrame) {
    struct Case {
        const char* name;
        u64 second_frame;
        bool hit;
        bool same_frame;
    };
    for (const Case& c : {Case{"same frame", 7, true, true}, Case{"next frame", 8, true, false},
                          Case{"two frames on", 9, false, false}}) {
        SCOPED_TRACE(c.name);
        Census census;
        const Draw draw = MakeDraw(1, kHeap);
        EXPECT_EQ(census.Note(draw, {.frame = 7}, 1, Unchanged, 0, true).event_bits, 0u);
        // Another draw between, so that only the hit can set a bit.
        census.Note(MakeDraw(2, kHeap), {.frame = 7}, 2, Unchanged, 0, true);
        const Census::Result result =
            census.Note(draw, {.frame = c.second_frame}, 3, Unchanged, 0, true);
        EXPECT_EQ(result.event_bits, c.hit ? Vulkan::StaticKey::kEventKeyHit : 0u);
        EXPECT_EQ(census.window.hits, c.hit ? 1u : 0u);
        EXPECT_EQ(census.window.same_frame, c.same_frame ? 1u : 0u);
        EXPECT_EQ(census.window.new_keys, 2u);
    }
}

TEST(StaticKey, AHitIsValidWhenNeitherBuffersNorStructureChanged) {
    struct Case {
        const char* name;
        Clocks then;
        Clocks now;
        u64 at;
        u32 bytes;
        bool static_ok;
        bool structure_ok;
    };
    const Clocks base{.frame = 3,
                      .granule_clock = 4,
                      .image_epoch = 10,
                      .prepared_generation = 20,
                      .second_generation = 30,
                      .mapping_epoch = 40};
    const auto with = [&](auto change) {
        Clocks c = base;
        change(c);
        return c;
    };
    const u64 written = kStatic + (17ull << 20);
    const Case cases[] = {
        {"nothing changed", base, base, kStatic, 0x1000, true, true},
        {"its granule written after its clock", base, base, written, 0x1000, false, true},
        {"written, but before the stored clock", with([](Clocks& c) { c.granule_clock = 5; }), base,
         written, 0x1000, true, true},
        {"mapping epoch", base, with([](Clocks& c) { c.mapping_epoch = 41; }), kStatic, 0x1000,
         false, true},
        {"image epoch", base, with([](Clocks& c) { c.image_epoch = 11; }), kStatic, 0x1000, true,
         false},
        {"prepared generation", base, with([](Clocks& c) { c.prepared_generation = 21; }), kStatic,
         0x1000, true, false},
        {"second generation", base, with([](Clocks& c) { c.second_generation = 31; }), kStatic,
         0x1000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Census census;
        const Draw draw = MakeDraw(1, kHeap, c.at, c.bytes, true);
        census.Note(draw, c.then, 1, Unchanged, 0, true);
        census.Note(draw, c.now, 2, Unchanged, 0, true);
        EXPECT_EQ(census.window.hits, 1u);
        EXPECT_EQ(census.window.static_valid, c.static_ok ? 1u : 0u);
        EXPECT_EQ(census.window.structure_valid, c.structure_ok ? 1u : 0u);
        EXPECT_EQ(census.window.both_valid, c.static_ok && c.structure_ok ? 1u : 0u);
        EXPECT_EQ(census.window.textured_valid, c.static_ok && c.structure_ok ? 1u : 0u);
    }
    // A binding over 64 MiB never leaves its static buffers unchanged.
    Census census;
    Draw big = MakeDraw(1, kHeap);
    big.AddBuffer(Words(kStatic, 0), kStatic, 0x4000001, true);
    census.Note(big, base, 1, Unchanged, 0, true);
    census.Note(big, base, 2, Unchanged, 0, true);
    EXPECT_EQ(census.window.static_valid, 0u);
    EXPECT_EQ(census.window.structure_valid, 1u);
    EXPECT_EQ(census.window.over_64mb, 2u);
}

TEST(StaticKey, ThePreviousKeyAndAdjacency) {
    Census census;
    const Draw a = MakeDraw(1, kHeap);
    const Draw b = MakeDraw(2, kHeap);
    using Vulkan::StaticKey::kEventKeyHit;
    using Vulkan::StaticKey::kEventPrev;
    struct Step {
        const Draw* draw;
        u64 serial;
        u32 bits;
        u64 prev;
        u64 adjacent;
    };
    // The first note of a thread has no previous key; serial 5 after 3 had
    // a repeated or joined draw between.
    const Step steps[] = {
        {&a, 1, 0, 0, 0},
        {&a, 2, kEventKeyHit | kEventPrev, 1, 1},
        {&a, 4, kEventKeyHit | kEventPrev, 2, 1},
        {&b, 5, 0, 2, 1},
        {&a, 6, kEventKeyHit, 2, 1},
        {&a, 7, kEventKeyHit | kEventPrev, 3, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.serial);
        EXPECT_EQ(census.Note(*step.draw, {}, step.serial, Unchanged, 0, true).event_bits,
                  step.bits);
        EXPECT_EQ(census.window.prev, step.prev);
        EXPECT_EQ(census.window.adjacent, step.adjacent);
    }
    // The draw-tag statistics and the native timing read the same bits.
    EXPECT_EQ(kEventPrev, Vulkan::DrawTagStats::kEventPrev);
}

TEST(StaticKey, TheLinesComeEvery2To21NotesAndTheWindowStartsAgain) {
    Census census;
    const Draw a = MakeDraw(1, kHeap, kStatic, 0x1000, true);
    const Draw b = MakeDraw(2, kHeap);
    Census::Result result;
    // Frames 0 and 1: a, b alternating (all hits after the first two);
    // a's static buffer valid, the structure too.
    constexpr u64 kNotes = Vulkan::StaticKey::kPrintEvery;
    for (u64 i = 0; i < kNotes; ++i) {
        const Clocks clocks{.frame = i < kNotes / 2 ? 0u : 1u};
        result = census.Note(i % 2 == 0 ? a : b, clocks, i + 1, Unchanged, 3, true);
        ASSERT_EQ(result.lines.empty(), i + 1 != kNotes) << i;
    }
    EXPECT_TRUE(result.window_ended);
    ASSERT_EQ(result.lines.size(), 3u);
    EXPECT_EQ(result.lines[0],
              "StaticKeyCensus: full draws=2097152 (textured 1048576) hit (seen this or last "
              "frame)=2097150 (100.0%, textured 100.0%) same_frame=2097148 | distinct keys per "
              "frame=2, new keys=2 | per draw: heap bindings 1.00 static 1.00 | distinct heap "
              "buffer ids this window=3 | keys stored=2");
    EXPECT_EQ(result.lines[1],
              "StaticKeyValid: of 2097150 hits: static buffers unchanged 100.0%, image / "
              "texture / sampler / buffer structure unchanged 100.0%, both 100.0% (textured hits "
              "valid 100.0% of textured full draws) | draws with a > 64 MB static binding 0");
    EXPECT_EQ(result.lines[2],
              "StaticKeyPrev: same static key as the previous full draw 0 (0.0% of full draws; "
              "textured 0.0% of textured full draws), adjacent (no repeat / join between) 0");
    // The window starts empty; the keys stay.
    EXPECT_EQ(census.window.draws, 0u);
    EXPECT_EQ(census.keys.size(), 2u);
    // With Info not logged the window still ends, without lines.
    for (u64 i = 0; i < kNotes; ++i) {
        result = census.Note(a, {.frame = 2}, 0, Unchanged, 0, false);
    }
    EXPECT_TRUE(result.window_ended);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(census.window.draws, 0u);
}

TEST(StaticKey, EveryThreadKeepsItsOwnCensus) {
    Vulkan::StaticKey::Thread().Note(MakeDraw(1, kHeap), {}, 1, Unchanged, 0, true);
    u64 other_notes = 1;
    std::thread([&] { other_notes = Vulkan::StaticKey::Thread().notes; }).join();
    EXPECT_EQ(other_notes, 0u);
    EXPECT_GE(Vulkan::StaticKey::Thread().notes, 1u);
}

} // namespace static_key

} // namespace

} // namespace vk_draw_diag_test
