// The native statistics block: the lines in their print order, the goldens
// of the lines fed by the prepared members, the GPU record rings, colour
// opens, the bindless table, the colour-variant claims, the A2 material
// memo and the whole draw records' timing, and the dumps of the diagnostic
// buffers with their bounds (4 page-table, 4 segment, 8 colour dumps).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/native_stats_order.h"
#include "video_core/renderer_vulkan/binding/vk_a2_material.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/renderer_vulkan/native/vk_native_ring_prep.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"

namespace {

using namespace Vulkan;

// A diagnostic buffer of 65,536 bytes as the variant shaders leave it.
struct DbgBuffer {
    std::vector<u32> words = std::vector<u32>(65536 / 4, 0);
    // Entry i of the compare entries (from byte 0x40) or of the segment
    // entries (from byte 0x2000).
    u32* Entry(u32 i, bool segment = false) {
        return words.data() + (segment ? 0x2000 / 4 : 0x40 / 4) + i * 16;
    }
};

// Every line switched on, each with something to say.
struct Block {
    NativeStats stats;
    NativeTimingStats timing;
    NativeLogCounters counters;
    NativeSpanStats spans;
    BindlessStats table;
    A2MaterialCounters memo;
    DbgBuffer pt;
    DbgBuffer colour;

    Block() {
        stats.direct.candidates = 1;
        stats.open_fail = 1;
        stats.open_fail_lines[0] = {5024, 1};
        counters.open_phases.count = 1;
        counters.bindless.batches = 1;
        counters.record.Note(3, false, 100);
        memo.hits = 1;
        timing.NoteJoin(true, false, 10);
        pt.words[0] = 1;
        pt.words[1] = 1;
        colour.words[0] = 1;
    }
    NativeLogInputs Inputs() {
        NativeLogInputs in{&stats, &timing, 0, 1, true};
        in.counters = &counters;
        in.spans = &spans;
        in.rec_run = true;
        in.rec_prep = true;
        in.bindless_table = &table;
        in.a2_memo = &memo;
        in.pt_dbg = pt.words;
        in.seg_compare = true;
        in.colour_dbg = colour.words;
        return in;
    }
};

// A line's name: its text up to the first ':' (the dump lines keep their
// level beside it).
std::vector<std::string> Names(const std::vector<NativeLogLine>& lines) {
    std::vector<std::string> names;
    for (const NativeLogLine& line : lines) {
        names.push_back((line.warning ? "W " : "") + line.text.substr(0, line.text.find(':')));
    }
    return names;
}

std::vector<std::string> InfoTexts(const std::vector<NativeLogLine>& lines, const char* prefix) {
    std::vector<std::string> texts;
    for (const NativeLogLine& line : lines) {
        if (!line.warning && line.text.rfind(prefix, 0) == 0) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

u32 WarningCount(const std::vector<NativeLogLine>& lines) {
    u32 count = 0;
    for (const NativeLogLine& line : lines) {
        count += line.warning ? 1 : 0;
    }
    return count;
}

// The order of the block (the page-table compare with its dump and the
// segment compare inside it, the colour compare as two warnings, six timing
// lines): with every line on, the names written, a warning under the name
// it carries and each name once in its place, are the block's order.
TEST(NativeStatsLines, EveryLineInItsOrder) {
    Block block;
    const std::vector<std::string> names = Names(NativeLogLines(block.Inputs()));
    std::vector<std::string> once;
    std::vector<std::string> warnings;
    for (const std::string& name : names) {
        const bool warning = name.rfind("W ", 0) == 0;
        if (warning)
            warnings.push_back(name);
        const std::string plain = warning ? name.substr(2) : name;
        if (once.empty() || once.back() != plain)
            once.push_back(plain);
    }
    EXPECT_EQ(once, testing_support::NativeStatsOrder());
    EXPECT_EQ(warnings, (std::vector<std::string>{"W NativePt compare", "W NativeSeg compare",
                                                  "W NativeCompare", "W NativeCompare"}));
    EXPECT_EQ(std::count(names.begin(), names.end(), "NativeTiming"), 6);
}

// The lines added to the block, each against its golden with lists that
// show only their non-zero entries.
TEST(NativeStatsLines, RunPrepRingPhasesBindlessClaimsMemoRecordGoldens) {
    Block block;
    NativeStats& s = block.stats;
    NativeLogCounters& c = block.counters;
    block.spans.runs_validated = 5;
    block.spans.run_refused = {1, 0, 2, 0, 0, 0, 0, 3};
    block.spans.span_fast = 40;
    block.spans.span_slow = 2;
    block.spans.vi_fast = 38;
    block.spans.vi_slow = 4;
    s.prep_tries = 10;
    s.prep_runs = 4;
    s.prep_members = 10;
    s.prep_looked = 20;
    s.prep_spans = 6;
    s.prep_stops[3] = 2;
    s.prep_stops[11] = 1;
    s.prep_confirmed = 9;
    s.prep_confirmed_colour = 3;
    s.prep_confirm_refused[7] = 1;
    s.prep_compare_ok = 8;
    s.prep_compare_mismatch = 1;
    s.ring_compare_ok = 7;
    c.prep.cycles = 25000;
    c.prep.phases = {2000, 4000, 6000, 8000};
    c.prep.compute = {200, 400, 600, 800};
    c.prep.refused = 4;
    c.prep.refused_by_close[10] = 2;
    c.prep.refused_by_close[12] = 1;
    c.prep.refused_dirty = 1;
    c.prep.refused_recorded = {0, 1, 0, 1};
    c.ring.batches = 4;
    c.ring.members = 10;
    c.ring.legacy_opens = 2;
    c.ring.prepare_cycles = 5000;
    c.ring.spans = 8;
    c.ring.phases = {400, 800, 1200, 1600};
    c.ring.span_bytes = 8 * 4096;
    c.ring.span_hits = 2;
    c.ring.stale_hits = {1, 2, 3};
    c.ring.inherited_batches = 1;
    c.ring.join_ok = 6;
    c.ring.join_refused = {1, 0, 0, 2};
    c.ring.refusals[kRingLifetime] = 3;
    c.ring.refusals[kRingStopVertex] = 1;
    c.open_phases = {{100, 200, 300, 400, 500, 600}, 4};
    s.generic_opener_bind_cycles = 900;
    s.generic_openers = 3;
    c.bindless = {7, 2, 3, 1, 1, 5, 1, 2};
    block.table.fails = {1, 2, 3, 4, 5, 0};
    block.table.image_hits = 10;
    block.table.image_misses = 2;
    block.table.sampler_hits = 8;
    block.table.sampler_misses = 1;
    block.table.rotations = 1;
    block.table.image_hit_cycles = 1000;
    block.table.image_miss_cycles = 3000;
    block.table.sampler_cycles = 400;
    block.table.touch_cycles = 200;
    block.table.touched_resolves = 4;
    block.memo = {30, 5, 2, 600, 4, 3, 1};
    c.record = {};
    c.record.Note(0, false, 100);
    c.record.Note(0, false, 300);
    c.record.Note(3, true, 900);
    c.record.Note(4, false, 50);
    c.record.Note(7, true, 70); // confirmed colour class and above share 5
    NativeLogInputs in = block.Inputs();
    in.image_slots = 12;
    in.sampler_slots = 3;
    in.colour_claims = {1, 2, 3, 4, 5, 6, 7, 8};

    const std::vector<NativeLogLine> lines = NativeLogLines(in);
    const std::vector<std::vector<std::string>> goldens = {
        {"NativeRun: runs validated=5 refused (ring/record/infos/buffers/vertex count/buffer "
         "span/vertex span/index span)=1 0 2 0 0 0 0 3 | member bindings fast=40 slow=2 | "
         "vertex-index fast=38 slow=4 | verify MISMATCH=0"},
        {"NativePrep: tries=10 runs=4 members=10 (2.50 per run) prepare cycles per member 2500 "
         "(phases per member looked at (20): head 100 compute 200 spans 300 final 400; spans "
         "per batch 1.50; inside compute: ring record 10 stages 20 vertex block 30 range checks "
         "40) | stops: 3=2 11=1 | confirmed=9 (colour 3) refused: 7=1 | verify ok=8 MISMATCH=1 "
         "join refused a prepared member=4 (by close: 10=2 12=1 15=1; close 10 recorded at "
         "formatted slot / other slot / vertex-index: 1 0 1)"},
        {"NativeGpu ring: batches=4 members=10 (2.50 per batch) legacy opens=2 | ring cycles per "
         "member 500 spans per batch 2.00 (phases per batch: records 100 bases 200 span syncs "
         "300 commands 400; KB per span 4; span cache hits 25.0%, stale hits "
         "race/normal-too/MISSED 1/2/3, inherited batches 1) | ring-join ok=6 refused 1/0/0/2 "
         "compare ok=7 MISMATCH=0 | refusals: 2=3 12=1 | confirmed=9 (colour 3) | ring verify: "
         "ok=8 MISMATCH=1 join refused a predicted member=4 (image key c12=1, recorded c10=2)"},
        {"NativeOpenPhases (colour, successful, cycles): pre-checks 25 keys+ctx+image key 50 "
         "bindless resolve 75 vertex+buffers 100 ring prepare 125 stream+records 150 (n=4) | "
         "generic colour openers' BindResources 300 (n=3)"},
        {"NativeBindless: batches=7 open fail=2 | joins with other images=3 failed=1 | fails "
         "0..5: 1 2 3 4 5 1 | images hit/miss 10/2 samplers hit/miss 8/1 | opener verify ok=5 "
         "MISMATCH=1 unverified=2 | rotations=1 slots 12/3 | cycles per image hit 100 miss 1500 "
         "| per resolve: samplers 100 touch 50"},
        {"NativeColour claims (cumulative): claimed 1 refused with a reason 2 vertex format 3 "
         "records binding 4 pushed 5 built 6 built without push descriptors 7 (kept as set "
         "variants 8)"},
        {"A2 material memo (ORVANE_A2_MAT_MEMO): hits 30 misses 5 stale 2 | cycles per hit 20 | "
         "touches skipped (same ticks) 4 | verify compares 3 BAD 1"},
        {"NativeRecTiming: whole draw records, cycles per record: | other 200 (n=2) | "
         "shadow_confirm 50 (n=1) | member tail 900 (n=1) | member colour_confirm 70 (n=1)"},
    };
    for (const std::vector<std::string>& golden : goldens) {
        const std::string name = golden[0].substr(0, golden[0].find(':'));
        EXPECT_EQ(InfoTexts(lines, (name + ":").c_str()), golden) << name;
    }
}

// Quiet groups: a ring line of zeros divides by nothing; NativeRecTiming
// waits for the classes "other", "tail" and "member tail".
// The NativeGpu ring line is fed from the ring preparation's statistics:
// refusals by name at their list places (vertex and index share one, "no
// member placed" counts by its stop), member stops at 10 to 14, the phases
// in the line's order and the span check's stale hits.
TEST(NativeStatsLines, TheRingLineComesFromTheRingStatistics) {
    NativeRingStats stats;
    stats.batches = 3;
    stats.verify_batches = 1;
    stats.members = 10;
    stats.legacy_opens = 2;
    stats.spans = 8;
    stats.span_hits = 2;
    stats.span_bytes = 8 * 4096;
    stats.stale_hits = {1, 2, 3};
    stats.join_ok = 6;
    stats.join_refused = {1, 0, 0, 2, 5};
    stats.refused[static_cast<u32>(NativeRingPrepRefusal::Lifetime)] = 3;
    stats.refused[static_cast<u32>(NativeRingPrepRefusal::Vertex)] = 1;
    stats.refused[static_cast<u32>(NativeRingPrepRefusal::Index)] = 1;
    stats.refused[static_cast<u32>(NativeRingPrepRefusal::Span)] = 4;
    stats.refused[static_cast<u32>(NativeRingPrepRefusal::Members)] = 9;
    stats.stops[kRingStopVertex - kRingStopEntry] = 1;
    NativePrepPhases phases;
    phases.ring_cycles[NativePrepPhases::kRingCheck] = 400;
    phases.ring_cycles[NativePrepPhases::kRingTable] = 800;
    phases.ring_cycles[NativePrepPhases::kRingMembers] = 1600;
    phases.ring_cycles[NativePrepPhases::kRingSync] = 1200;
    const NativeRingLineCounters line = NativeRingLineFrom(stats, phases);
    EXPECT_EQ(line.batches, 4u);
    EXPECT_EQ(line.members, 10u);
    EXPECT_EQ(line.legacy_opens, 2u);
    EXPECT_EQ(line.prepare_cycles, 4000u);
    EXPECT_EQ(line.phases, (std::array<u64, 4>{400, 800, 1200, 1600}));
    EXPECT_EQ(line.spans, 8u);
    EXPECT_EQ(line.span_hits, 2u);
    EXPECT_EQ(line.span_bytes, 8u * 4096);
    EXPECT_EQ(line.stale_hits, (std::array<u64, 3>{1, 2, 3}));
    EXPECT_EQ(line.join_ok, 6u);
    EXPECT_EQ(line.join_refused, (std::array<u64, 4>{1, 0, 0, 2}));
    std::array<u64, 16> refusals{};
    refusals[kRingLifetime] = 3;
    refusals[kRingVertexOrIndex] = 2;
    refusals[kRingSpan] = 4;
    refusals[kRingStopVertex] = 1;
    EXPECT_EQ(line.refusals, refusals);
}

TEST(NativeStatsLines, RecordTimingNeedsOtherOrTail) {
    struct Row {
        u32 kind;
        bool member;
        bool printed;
    };
    for (const Row row :
         {Row{1, false, false}, Row{2, true, false}, Row{4, false, false}, Row{5, true, false},
          Row{0, false, true}, Row{3, false, true}, Row{3, true, true}, Row{0, true, false}}) {
        Block block;
        block.counters.record = {};
        block.counters.record.Note(row.kind, row.member, 10);
        const auto lines = NativeLogLines(block.Inputs());
        EXPECT_EQ(InfoTexts(lines, "NativeRecTiming:").size(), row.printed ? 1u : 0u)
            << row.kind << " " << row.member;
    }
    EXPECT_EQ(NativeRecordTiming::ClassOf(0, false), 0u);
    EXPECT_EQ(NativeRecordTiming::ClassOf(9, false), 5u);
    EXPECT_EQ(NativeRecordTiming::ClassOf(3, true), 9u);
    EXPECT_EQ(NativeRecordTiming::ClassOf(6, true), 11u);
}

// The bindless line speaks when the batches counted something or the table
// itself resolved, hit or failed (the colour opens resolve their slots
// without counting batches); with nothing anywhere it stays quiet.
TEST(NativeStatsLines, BindlessLineNeedsBatchesOrTableWork) {
    struct Row {
        u64 batches, image_misses, sampler_hits, fails3;
        bool printed;
    };
    for (const Row row : {Row{0, 0, 0, 0, false}, Row{1, 0, 0, 0, true}, Row{0, 2, 0, 0, true},
                          Row{0, 0, 5, 0, true}, Row{0, 0, 0, 1, true}}) {
        Block block;
        block.counters.bindless = {};
        block.counters.bindless.batches = row.batches;
        block.table.image_misses = row.image_misses;
        block.table.sampler_hits = row.sampler_hits;
        block.table.fails[3] = row.fails3;
        const auto lines = NativeLogLines(block.Inputs());
        EXPECT_EQ(InfoTexts(lines, "NativeBindless:").size(), row.printed ? 1u : 0u)
            << row.batches << " " << row.image_misses << " " << row.sampler_hits << " "
            << row.fails3;
    }
}

// The dump lines: the page-table compare's entries, the segment compare's
// and the colour compare's, with the words the format names.
TEST(NativeStatsLines, DumpLinesGolden) {
    Block block;
    block.pt.words[0] = 2;
    block.pt.words[1] = 1;
    u32* a = block.pt.Entry(0);
    a[0] = 3;
    a[1] = 0x40;
    a[2] = 0xdeadbeef;
    a[3] = 0x1234;
    a[4] = 17;
    a[5] = 0x89abcdef;
    a[6] = 0x12;
    a[7] = (8 << 8) | 2 | 4;
    u32* b = block.pt.Entry(1);
    b[7] = 4 << 8;
    u32* seg = block.pt.Entry(0, true);
    seg[0] = 5;
    seg[1] = 6;
    seg[2] = 0xa;
    seg[3] = 0xb;
    seg[4] = 9;
    seg[5] = 0xc;
    seg[6] = 0xd;
    seg[7] = 2;
    u32* col = block.colour.Entry(0);
    for (u32 i = 0; i < 16; ++i) {
        col[i] = i + 1;
    }
    std::vector<std::string> warnings;
    for (const NativeLogLine& line : NativeLogLines(block.Inputs())) {
        if (line.warning) {
            warnings.push_back(line.text);
        }
    }
    const std::vector<std::string> golden = {
        "NativePt compare: ps scalar binding 3 width 8 rel 0x40 pt deadbeef desc 00001234 draw 17 "
        "guest 12_89abcdef",
        "NativePt compare: vs binding 0 width 4 rel 0x0 pt 00000000 desc 00000000 draw 0 guest "
        "00_00000000",
        "NativeSeg compare: ps word 5 entry 00000006 ptr 0000000a ssbo 0000000b draw 9 record "
        "0000000d_0000000c",
        "NativeCompare: 1 mismatching attribute fetches",
        "NativeCompare: vs 0000000d loc 1 kind 14 bits 15 count 16 vertex 2 draw 3 voff 0x4 "
        "pulled 00000005 00000006 00000007 00000008 real 00000009 0000000a 0000000b 0000000c",
    };
    EXPECT_EQ(warnings, golden);
}

// Each kind of dump happens a bounded number of times (4 page-table, 4
// segment, 8 colour), also when Info is hidden; with Info hidden only the
// dump lines are built.
TEST(NativeStatsLines, DumpsAreBoundedAndCountedWithInfoHidden) {
    for (const bool info : {true, false}) {
        SCOPED_TRACE(info ? "info shown" : "info hidden");
        Block block;
        std::vector<u32> warnings;
        for (u32 round = 0; round < 10; ++round) {
            NativeLogInputs in = block.Inputs();
            in.info_shown = info;
            const auto lines = NativeLogLines(in);
            warnings.push_back(WarningCount(lines));
            if (!info) {
                EXPECT_EQ(WarningCount(lines), lines.size());
            }
        }
        // Rounds 1 to 4: one page-table, one segment and two colour lines;
        // rounds 5 to 8 the colour lines only; then nothing.
        EXPECT_EQ(warnings, (std::vector<u32>{4, 4, 4, 4, 2, 2, 2, 2, 0, 0}));
        EXPECT_EQ(block.counters.dumps.page_table, 4u);
        EXPECT_EQ(block.counters.dumps.segment, 4u);
        EXPECT_EQ(block.counters.dumps.colour, 8u);
    }
}

// No buffer, no compare lines; a count word of 0 makes no dump; more
// entries than 64 (or than the mapping holds) are not read.
TEST(NativeStatsLines, CompareLinesNeedTheirBuffersAndCounts) {
    Block block;
    NativeLogInputs in = block.Inputs();
    in.pt_dbg = {};
    in.colour_dbg = {};
    for (const std::string& name : Names(NativeLogLines(in))) {
        EXPECT_EQ(name.find("Compare"), std::string::npos) << name;
        EXPECT_EQ(name.find("compare"), std::string::npos) << name;
    }
    block.pt.words[0] = 0;
    block.pt.words[1] = 0;
    block.colour.words[0] = 0;
    const auto quiet = NativeLogLines(block.Inputs());
    EXPECT_EQ(WarningCount(quiet), 0u);
    EXPECT_EQ(InfoTexts(quiet, "NativePt compare:"),
              (std::vector<std::string>{"NativePt compare: 0 mismatching loads"}));
    EXPECT_EQ(block.counters.dumps.page_table, 0u);

    block.pt.words[0] = 1000;
    block.colour.words[0] = 1000;
    EXPECT_EQ(WarningCount(NativeLogLines(block.Inputs())), 64u + 1u + 64u);
    // A mapping that holds two entries.
    block.pt.words.resize(0x40 / 4 + 2 * 16);
    in = block.Inputs();
    in.seg_compare = false;
    in.colour_dbg = {};
    EXPECT_EQ(WarningCount(NativeLogLines(in)), 2u);
}

// A close refuses a prepared member only while the table compares and the
// draw is its expected member; reasons above 14 share entry 14; a reason-10
// close after a CPU write (the dirty epoch moved) is also counted dirty,
// which the NativePrep line shows as entry 15 of "by close".
TEST(NativeStatsLines, PrepRefusalsByClose) {
    NativePrepTable table;
    table.valid = true;
    table.compare_only = true;
    table.tag = 0x3000'0001;
    table.next = 12;
    table.dirty_epoch = 40;
    struct Row {
        const char* what;
        bool valid, compare_only;
        u32 tag, member, reason;
        u64 epoch;
        bool counted;
        u32 entry;
        bool dirty;
    };
    const Row rows[] = {
        {"expected member", true, true, 0x3000'0001, 12, kNativeClosePipeline, 40, true, 2, false},
        {"reason 15 shares 14", true, true, 0x3000'0001, 12, kNativeCloseSegment, 40, true, 14,
         false},
        {"reason 10, same epoch", true, true, 0x3000'0001, 12, kNativeCloseJoinWork, 40, true, 10,
         false},
        {"reason 10, epoch moved", true, true, 0x3000'0001, 12, kNativeCloseJoinWork, 41, true, 10,
         true},
        {"reason 9, epoch moved", true, true, 0x3000'0001, 12, kNativeCloseBarrier, 41, true, 9,
         false},
        {"another member", true, true, 0x3000'0001, 13, kNativeClosePipeline, 40, false, 0, false},
        {"another tag", true, true, 0x2000'0001, 12, kNativeClosePipeline, 40, false, 0, false},
        {"written, not compared", true, false, 0x3000'0001, 12, kNativeClosePipeline, 40, false, 0,
         false},
        {"no table", false, true, 0x3000'0001, 12, kNativeClosePipeline, 40, false, 0, false},
    };
    for (const Row& row : rows) {
        NativePrepLineCounters counters;
        table.valid = row.valid;
        table.compare_only = row.compare_only;
        NativeCountPrepRefusal(counters, table, row.tag, row.member, row.reason, row.epoch);
        EXPECT_EQ(counters.refused, row.counted ? 1u : 0u) << row.what;
        EXPECT_EQ(counters.refused_by_close[row.entry], row.counted ? 1u : 0u) << row.what;
        EXPECT_EQ(counters.refused_dirty, row.dirty ? 1u : 0u) << row.what;
    }
}

} // namespace

namespace {

// A reason-10 close of the expected prepared member counts where the
// join's placement recorded first (0 nothing of the join, 1 a formatted
// slot, 2 another slot, 3 the vertex streams or indices); any other member,
// a written table or none counts nothing.
TEST(NativeStatsLines, AJoinThatRecordedCountsWhatRecorded) {
    NativePrepTable table;
    table.valid = true;
    table.compare_only = true;
    table.tag = 0x3000'0001;
    table.next = 12;
    const struct {
        const char* name;
        bool valid, compare_only;
        u32 member, what;
        std::array<u64, 4> counted;
    } rows[] = {
        {"nothing of the join", true, true, 12, kNativeJoinRecordedNothing, {1, 0, 0, 0}},
        {"a formatted slot", true, true, 12, kNativeJoinRecordedFormatted, {0, 1, 0, 0}},
        {"another slot", true, true, 12, kNativeJoinRecordedSlot, {0, 0, 1, 0}},
        {"vertex and index", true, true, 12, kNativeJoinRecordedVertexIndex, {0, 0, 0, 1}},
        {"beyond 3 shares 3", true, true, 12, 9, {0, 0, 0, 1}},
        {"another member", true, true, 13, kNativeJoinRecordedSlot, {0, 0, 0, 0}},
        {"written, not compared", true, false, 12, kNativeJoinRecordedSlot, {0, 0, 0, 0}},
        {"no table", false, true, 12, kNativeJoinRecordedSlot, {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        NativePrepLineCounters counters;
        table.valid = row.valid;
        table.compare_only = row.compare_only;
        NativeCountPrepRecorded(counters, table, 0x3000'0001, row.member, row.what);
        EXPECT_EQ(counters.refused_recorded, row.counted) << row.name;
    }
}

// A successful colour open adds each phase's cycles, from its mark to the
// next one (the last to the end), and one open; a mark behind its
// predecessor (read on another core) adds nothing for that phase.
TEST(NativeStatsLines, OpenPhasesAddEachPhaseFromItsMark) {
    NativeOpenPhaseCounters counters;
    NativeAddOpenPhases(counters, {100, 110, 130, 160, 200, 250}, 310);
    EXPECT_EQ(counters.cycles, (std::array<u64, 6>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(counters.count, 1u);
    NativeAddOpenPhases(counters, {1000, 1001, 990, 995, 1003, 1004}, 1000);
    EXPECT_EQ(counters.cycles, (std::array<u64, 6>{11, 20, 35, 48, 51, 60}));
    EXPECT_EQ(counters.count, 2u);
}

} // namespace
