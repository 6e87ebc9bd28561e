// The draw path's memos on lavapipe under Xvfb with the validation layer and
// synchronisation validation on, through the memo probe: a scripted stream
// of 10,000 textured draws with churn gives, in each memo's verify mode,
// verified replays and no mismatch; in use, the memos are hit and leave the
// same target images as with every memo off. The transition skip records a
// skipped transition it finds wrong before the draw that needs it. Any
// validation message fails a test. The flat census changes no binding or
// pixel. The heap mode binds moved heap-window buffers and clip planes as
// the full binding would. The bindless resolve and the A2 material memo over the real caches,
// hostile T#s included.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_draw_memo_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

// The value after `key` in `text` ("" when absent).
std::string ValueOf(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size();
    return text.substr(from, text.find_first_of(" \n", from) - from);
}

// A row of a memo probe mode: its switches, the lines its output must hold
// and the counters that must be above 0.
struct MemoRow {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> present;
    std::vector<std::string> positive;
};

class MemoProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_MEMO_PROBE, .user_folder = "vk_memo_user"},
                                  std::move(args), env);
    }

    // Runs `mode` once a row: each row's lines and counters are there, no
    // mismatch is logged, `absent` is not printed, the validation layer is
    // silent and every row leaves the first row's target.
    void ExpectRowsLeaveOneTarget(const std::string& mode, const std::vector<MemoRow>& rows,
                                  const std::string& absent = "") {
        std::string checksum;
        for (const MemoRow& row : rows) {
            SCOPED_TRACE(row.name);
            const ProcessResult run = Probe({mode}, row.env);
            if (Has(run.out, "assemble failed")) {
                GTEST_SKIP() << "llvm-mc is not available: " << run.out;
            }
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            for (const std::string& line : row.present) {
                EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
            }
            for (const std::string& key : row.positive) {
                const std::string value = ValueOf(run.out, key);
                EXPECT_FALSE(value.empty() || value == "0") << key << "\n" << run.out;
            }
            EXPECT_FALSE(Has(run.err, "MISMATCH")) << run.err;
            if (!absent.empty()) {
                EXPECT_FALSE(Has(run.out, absent)) << run.out;
            }
            const std::string sum = ValueOf(run.out, "checksum=");
            ASSERT_FALSE(sum.empty()) << run.out;
            if (checksum.empty()) {
                checksum = sum;
            }
            EXPECT_EQ(sum, checksum) << "the memos changed the target";
            EXPECT_EQ(MessengerLines(run.err, run.out), "");
        }
    }
};

TEST_F(MemoProbe, BindlessResolveOverTheRealCaches) {
    const ProcessResult run = Probe({"bindless"}, {"ORVANE_A2_MAT_MEMO=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "first ok=1 images=1 samplers=1 slot=0 view=1 sampler=1 id=1\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "again ok=1 slot=0 hits=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "other ok=1 slot=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "null resolved=0 fails1=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "material ok=1 memo hit=1 ids=2\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "rotate=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "done\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(MemoProbe, TenThousandDrawsWithChurnVerifyAndMatchTheMemosOff) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> present;
        // Counters that must be above 0.
        std::vector<std::string> positive;
    };
    const std::string worker = "ORVANE_ASYNC_RECORDING=1";
    const std::vector<Case> cases = {
        {{worker}, {"texmemo stages=0 tex_hits=0 ", "repeat draws=0 repeats=0 "}, {}},
        {{worker, "ORVANE_TEX_BIND_MEMO=2"},
         {"tex_mismatches=0 transit_mismatches=0", "repeat draws=0 "},
         {"texmemo stages=", "tex_hits=", "tex_verified="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=2", "ORVANE_TEX_MEMO_WAYS=40", "ORVANE_TEX_MEMO_HASH=1"},
         {"tex_mismatches=0 transit_mismatches=0"},
         {"tex_hits=", "tex_verified="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=1"}, {"tex_verified=0 tex_mismatches=0 "}, {"tex_hits="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=1", "ORVANE_TEX_MEMO_WAYS=4", "ORVANE_TEX_TRANSIT_SKIP=1",
          "ORVANE_TEX_MEMO_LOCAL_GEN=1"},
         {"transit_mismatches=0"},
         {"tex_hits="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=2"},
         {"repeat draws=10000 ", "repeat_mismatches=0 ", "tex_mismatches=0 "},
         {"repeats=", "repeat_verified=", "kept_keys="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"},
         {"repeat draws=10000 ", "repeat_verified=0 "},
         {"repeats=", "kept_keys="}},
        {{worker, "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
          "ORVANE_PREPARED_PIPELINES=1", "ORVANE_PREPARED_PIPELINES_VERIFY=1"},
         {"repeat draws=10000 "},
         {"repeats="}},
        // The statistics mode measures and changes no binding.
        {{worker, "ORVANE_BIND_MEMO_STATS=1", "ORVANE_TEX_BIND_MEMO=1"},
         {"texmemo stages=0 ", "repeat draws=0 "},
         {}},
    };
    std::string checksum;
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& e : c.env) {
            trace += e + " ";
        }
        SCOPED_TRACE(trace);
        const ProcessResult run = Probe({"stream"}, c.env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : c.present) {
            EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
        }
        for (const std::string& key : c.positive) {
            const std::string value = ValueOf(run.out, key);
            EXPECT_FALSE(value.empty() || value == "0") << key << "\n" << run.out;
        }
        EXPECT_FALSE(Has(run.err, "MISMATCH")) << run.err;
        EXPECT_FALSE(Has(run.out, "nonzero=0\n")) << run.out;
        const std::string sum = ValueOf(run.out, "checksum=");
        ASSERT_FALSE(sum.empty()) << run.out;
        if (checksum.empty()) {
            checksum = sum;
        }
        EXPECT_EQ(sum, checksum) << "the memos changed the images";
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Repeated draws around changes a guest may make behind them (its pixel
// program rewritten in place by code of the same length, the target's
// memory unmapped, an image of the target's shape in another format
// registered over it, the T# or the S# changed and back): every route of the
// memos, verifying or in use, leaves the memos-off target.
TEST_F(MemoProbe, RepeatsAroundHostileChangesLeaveTheMemosOffTarget) {
    const std::vector<std::string> memo = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                           "ORVANE_RENDER_STATE_MEMO=1"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<MemoRow> cases = {
        {"memos off", {"ORVANE_ASYNC_RECORDING=1"}, {"repeat draws=0 "}, {}},
        {"verifying",
         with(memo, {"ORVANE_DRAW_REPEAT=2"}),
         {"repeat_mismatches=0 ", "tex_mismatches=0 "},
         {"repeat_verified=", "kept_keys="}},
        {"in use", with(memo, {"ORVANE_DRAW_REPEAT=1"}), {}, {"repeats=", "kept_keys="}},
        {"in use without the worker",
         {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"},
         {},
         {}},
        {"heap mode in use",
         with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1"}),
         {},
         {"repeats="}},
        {"prepared pipelines",
         with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_PREPARED_PIPELINES=1"}),
         {},
         {"repeats="}},
    };
    for (const char* change : {"rewrite", "unmap", "twin", "texture", "filter"}) {
        SCOPED_TRACE(change);
        ExpectRowsLeaveOneTarget(std::string{"hostile-"} + change, cases, "nonzero=0\n");
    }
}

// The heap mode over draws from the heap window whose vertex V# moves
// between three copies in one buffer and, in the second half, with a user
// clip plane that moves between repeats: without the mode the moved V#s miss
// the key and the clipped draws are ineligible; with it but without the
// lean read path every heap-window buffer is refused; with both, the
// repeats bind each copy at its place and upload the planes again (a
// repeat that kept the stored copy or planes draws another picture; one
// bound at the copy its stored draw pushed keeps the pushed descriptors),
// and verify mode finds no mismatch. Every row's target equals the memos
// off.
TEST_F(MemoProbe, HeapModeRepeatsMovedHeapBuffersAndClipPlanes) {
    const std::vector<std::string> memo = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                           "ORVANE_RENDER_STATE_MEMO=1"};
    const std::vector<std::string> lean = {"ORVANE_LEAN=1", "ORVANE_LEAN_BIND=1",
                                           "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1",
                                           "ORVANE_BACK_CLEAN=1"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<MemoRow> cases = {
        {"memos off", {"ORVANE_ASYNC_RECORDING=1"}, {"repeat draws=0 "}, {}},
        {"lean alone", with({"ORVANE_ASYNC_RECORDING=1"}, lean), {"repeat draws=0 "}, {}},
        {"repeat without the heap mode",
         with(memo, {"ORVANE_DRAW_REPEAT=1"}),
         {"heap_repeats=0 clip_refused=0 clip_repeats=0"},
         {"repeats=", "ineligible=", " key=", " special="}},
        {"heap mode without the lean read path",
         with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1"}),
         {"repeats=0 ", "heap_repeats=0 "},
         {"repeat heap="}},
        {"heap mode",
         with(with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1"}), lean),
         {"repeat heap=0 ", "clip_refused=0 ", " special=0 "},
         {"repeats=", "heap_repeats=", "clip_repeats=", "kept_emissions=", "kept_keys="}},
        {"heap mode verifying",
         with(with(memo, {"ORVANE_DRAW_REPEAT=2", "ORVANE_DRAW_REPEAT_HEAP=1"}), lean),
         {"repeat_mismatches=0 ", "repeat heap=0 "},
         {"repeat_verified=", "heap_repeats=", "clip_repeats=", "kept_keys="}},
    };
    ExpectRowsLeaveOneTarget("heap", cases);
}

// A repeat whose stored draw's descriptors still stand on the command
// buffer keeps them and pushes only push data that changed: over draws whose
// colour comes from user data (outside the heap mode's key) and whose quad
// moves, with submissions between repeats, every row leaves the target of
// the memos off, the heap mode's repeats keep their emission, and the
// validation layer finds no draw without its descriptors.
TEST_F(MemoProbe, RepeatsKeepTheirDescriptorsAndPushChangedUserData) {
    const std::vector<std::string> memo = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                           "ORVANE_RENDER_STATE_MEMO=1"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<MemoRow> cases = {
        {"memos off", {"ORVANE_ASYNC_RECORDING=1"}, {"repeat draws=0 "}, {}},
        {"repeat", with(memo, {"ORVANE_DRAW_REPEAT=1"}), {}, {"repeats=", "kept_emissions="}},
        {"repeat verifying",
         with(memo, {"ORVANE_DRAW_REPEAT=2"}),
         {"repeat_mismatches=0 ", "kept_emissions=0"},
         {"repeat_verified="}},
        {"heap mode",
         with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1"}),
         {},
         {"repeats=", "kept_emissions="}},
        {"heap mode with draw packets",
         with(memo, {"ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1", "ORVANE_DRAW_PACKET=1"}),
         {"kept_emissions=0"},
         {"repeats="}},
    };
    ExpectRowsLeaveOneTarget("pushes", cases, "nonzero=0\n");
}

// Occurrences of `needle` in `text`.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The flat census beside the repeat memo only counts: over the churn stream
// every draw is of an eligible pipeline, some follow a draw of the same
// pipeline with the same census key, none is liftable; the repeat counters
// and the targets equal those without the census, and the census lines are
// logged with the memo's summary.
TEST_F(MemoProbe, FlatCensusCountsAndChangesNoBindingOrPixel) {
    const std::vector<std::string> memo = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                           "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"};
    const ProcessResult off = Probe({"stream"}, memo);
    if (Has(off.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << off.out;
    }
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    std::vector<std::string> env = memo;
    env.push_back("ORVANE_DRAW_REPEAT_FLAT_CENSUS=1");
    const ProcessResult on = Probe({"stream"}, env);
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_TRUE(Has(off.out, "census eligible=0 same=0 match=0 liftable=0 ")) << off.out;
    EXPECT_TRUE(Has(on.out, "census eligible=10000 ")) << on.out;
    EXPECT_TRUE(Has(on.out, " liftable=0 formatted=0")) << on.out;
    for (const char* key : {"census eligible=", " same=", " match="}) {
        const std::string value = ValueOf(on.out, key);
        EXPECT_FALSE(value.empty() || value == "0") << key << "\n" << on.out;
    }
    const auto line = [](const std::string& text, const std::string& start) {
        const size_t at = text.find(start);
        return at == std::string::npos ? std::string{} : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_FALSE(line(on.out, "repeat draws=").empty()) << on.out;
    EXPECT_EQ(line(on.out, "repeat draws="), line(off.out, "repeat draws="));
    EXPECT_EQ(line(on.out, "repeat why "), line(off.out, "repeat why "));
    EXPECT_FALSE(ValueOf(on.out, "checksum=").empty()) << on.out;
    EXPECT_EQ(ValueOf(on.out, "checksum="), ValueOf(off.out, "checksum="));
    EXPECT_EQ(Count(on.err, "DrawRepeatFlatCensus: draws=10000 liftable_ineligible=0 "), 1u)
        << on.err;
    EXPECT_EQ(Count(on.err, "DrawRepeatFlatControl: eligible draws=10000 "), 1u) << on.err;
    EXPECT_EQ(Count(off.err, "DrawRepeatFlat"), 0u) << off.err;
    EXPECT_EQ(MessengerLines(on.err, on.out), "");
}

// The bind-memo statistics over 262,244 draws: their three lines once, at
// the end of the first window of 262,144 draws, with hits and no mismatch;
// the target as with the statistics off.
TEST_F(MemoProbe, BindMemoStatisticsLogTheirLinesPerWindowAndChangeNoBinding) {
    const ProcessResult off = Probe({"window"});
    if (Has(off.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << off.out;
    }
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    const ProcessResult on = Probe({"window"}, {"ORVANE_BIND_MEMO_STATS=1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(ValueOf(on.out, "checksum="), ValueOf(off.out, "checksum="));
    EXPECT_FALSE(ValueOf(on.out, "checksum=").empty()) << on.out;
    EXPECT_EQ(Count(on.err, "BindMemoStats: binds=262144 draws=262144 "), 1u) << on.err;
    EXPECT_EQ(Count(on.err, "BindMemoStats: buf key="), 1u) << on.err;
    EXPECT_EQ(Count(on.err, "BindMemoCost: timed="), 1u) << on.err;
    EXPECT_TRUE(Has(on.err, "mismatches=0 (buf=0 upload=0 img=0 smp=0)")) << on.err;
    EXPECT_TRUE(Has(on.err, "whole_draw(key/would)=66.7/66.7%")) << on.err;
    EXPECT_EQ(Count(off.err, "BindMemo"), 0u) << off.err;
    EXPECT_EQ(MessengerLines(on.err, on.out), "");
}

// A transition the state version did not see: with the skip in use (1) it is
// found wrong, counted, logged and recorded before the draw (the level is
// back in the read layout and the layer finds no layout mismatch); with the
// skip measuring only (2) it is transitioned as always and counted.
TEST_F(MemoProbe, ASkippedTransitionFoundWrongIsRecordedBeforeTheDraw) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        const ProcessResult run =
            Probe({"transit"}, {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                std::string{"ORVANE_TEX_TRANSIT_SKIP="} + mode});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // The first binding creates the image (the cache's generation moves
        // under it), so the second draw binds in full again; the third
        // replays, transitions and learns the state version, the fourth
        // would skip (mode 1 skips, mode 2 transitions and counts it).
        EXPECT_TRUE(Has(run.out, "before sites=2 skipped=1 mismatches=0")) << run.out;
        EXPECT_TRUE(Has(run.out, "mismatches=1 layout=ShaderReadOnlyOptimal")) << run.out;
        EXPECT_TRUE(Has(run.err, "TexTransitSkip: MISMATCH image")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_draw_memo_test
