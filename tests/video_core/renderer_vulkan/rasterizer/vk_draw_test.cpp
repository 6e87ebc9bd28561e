// Draws through the rasterizer's Draw and DrawIndirect on lavapipe under
// Xvfb with the validation layer and synchronisation validation on, through
// the draw probe: llvm-mc programs and a register file go through classification,
// pipeline lookup, binding, rendering begin, dynamic state and the recorded
// draw into guest render targets, whose read-back equals a CPU raster; and
// the host copy shader over guest memory; draws and a dispatch whose
// uploads go in pieces. Any validation message fails a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_draw_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class DrawProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_DRAW_PROBE, .user_folder = "vk_draw_user"},
                                  std::move(args), env);
    }

public:
    ProcessResult RunPieces(const std::string& row, const std::vector<std::string>& env) {
        return Probe({"pieces", row}, env);
    }
};

// Each row draws its scene and compares every target with the CPU raster.
TEST_F(DrawProbe, ReadBackEqualsTheCpuRaster) {
    struct Row {
        std::string name;
        std::vector<std::string> targets;
    };
    const std::vector<Row> rows = {
        {"plain", {"target0"}},   {"indexed", {"target0"}},
        {"texture", {"target0"}}, {"two_targets", {"target0", "target1"}},
        {"depth", {"target0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProcessResult run = Probe({"draw", row.name});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& target : row.targets) {
            EXPECT_TRUE(Has(run.out, target + " mismatches=0 ")) << run.out << run.err;
            EXPECT_FALSE(Has(run.out, target + " mismatches=0 covered=0 ")) << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Target registers a game could write that name no image (a reserved colour
// format, a pair without a host format, a reserved tile mode, the reserved
// Z format, stencil without a Z format): the draw is skipped with a warning,
// never a stop or a validation message, and the next plain draw is drawn.
TEST_F(DrawProbe, TargetsWithoutAnImageSkipTheDraw) {
    for (const char* which :
         {"format-15", "format-without-host", "tile-29", "z-format-2", "stencil-z-0"}) {
        SCOPED_TRACE(which);
        const ProcessResult run = Probe({"hostile-target", which});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string{"hostile-target "} + which + " untouched=1"))
            << run.out;
        EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out << run.err;
        EXPECT_TRUE(Has(run.err, "Draw skipped: a colour or depth target has no image")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// With the draw packets on (they need the recording worker) the images
// equal the separately emitted draws' (the same CPU raster).
TEST_F(DrawProbe, PacketsDrawTheSameImages) {
    for (const std::string row : {"plain", "texture", "depth"}) {
        SCOPED_TRACE(row);
        const ProcessResult run =
            Probe({"draw", row}, {"ORVANE_DRAW_PACKET=1", "ORVANE_ASYNC_RECORDING=1"});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A draw of one target after one of two: the second slot holds no image,
// not the one the previous draw left there.
TEST_F(DrawProbe, SlotsPastThePipelinesTargetsHoldNoImage) {
    const ProcessResult run = Probe({"slots"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "two targets: slot0=1 slot1=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "one target: slot0=1 slot1=none\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A colour or depth target's kept description is made again whenever a
// word of its registers differs from those it was made from.
TEST_F(DrawProbe, EachTargetRegisterChangeMakesTheDescriptionAgain) {
    const ProcessResult run = Probe({"kept-targets"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "kept-targets checked=30 mismatches=0 ")) << run.out;
    // Several of the single-bit changes change the description (and undo it).
    const size_t at = run.out.find(" changed=");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_GE(std::stoul(run.out.substr(at + 9)), 8u) << run.out;
    // The depth target's 11 input words, each changed and restored.
    EXPECT_TRUE(Has(run.out, "kept-targets depth checked=22 mismatches=0 ")) << run.out;
    const size_t depth_at = run.out.find("depth checked=22 mismatches=0 changed=");
    ASSERT_NE(depth_at, std::string::npos) << run.out;
    EXPECT_GE(std::stoul(run.out.substr(depth_at + 38)), 4u) << run.out;
    EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
}

// A change between two otherwise identical draws (none, the target's
// format, size or address, an image of another shape registered over it, a
// guest write to its bytes, a submission), then its undo: each draw's target
// is the image a fresh lookup finds, its pass renders to that image's view,
// and the target ends as the raster over the guest's bytes.
TEST_F(DrawProbe, AKeptTargetLookupSeesEachChangeBetweenTwoDraws) {
    const ProcessResult run = Probe({"kept-lookup"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* row :
         {"none", "format", "size", "address", "overlap", "cpu-write", "submit"}) {
        for (const char* when : {"changed", "undone"}) {
            EXPECT_TRUE(Has(run.out, std::string{"kept-lookup "} + row + " " + when + " same=1\n"))
                << row << " " << when << "\n"
                << run.out;
        }
    }
    EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A repeated draw keeps its targets and rendering state only while each
// input of theirs holds: every row's passes begin as on the route that
// prepares and begins every draw in full, and the kept route keeps exactly
// the draws whose inputs did not change (a submit alone is none of them: the
// new command buffer's pass begins with the same state; nor a dispatch, or an
// indirect draw into the same targets, between two draws).
TEST_F(DrawProbe, KeptTargetsBeginTheSamePassAsAFullPreparation) {
    const ProcessResult on = Probe({"target-hold", "on"});
    if (Has(on.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << on.out;
    }
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    const ProcessResult off = Probe({"target-hold", "off"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    const auto lines = [](const std::string& out, const std::string& prefix) {
        std::vector<std::string> found;
        std::istringstream in{out};
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(prefix)) {
                found.push_back(line);
            }
        }
        return found;
    };
    const std::vector<std::string> passes = lines(on.out, "target-hold ");
    EXPECT_EQ(passes.size(), 14u * 3 + 5) << on.out;
    EXPECT_EQ(passes, lines(off.out, "target-hold ")) << on.out << "\n---\n" << off.out;
    for (const std::string& line : passes) {
        EXPECT_TRUE(Has(line + "\n", " same=1 ")) << line;
        EXPECT_TRUE(Has(line + "\n", " open=1\n")) << line;
    }
    EXPECT_TRUE(Has(on.out, "target-hold fast-clear set same=1 layout=2 clear=1 ")) << on.out;
    EXPECT_TRUE(Has(on.out, "target-hold fast-clear third same=1 layout=2 clear=0 ")) << on.out;
    EXPECT_TRUE(Has(on.out, "target-hold fast-clear armed same=1 layout=2 clear=1 ")) << on.out;
    // Which draws were kept: (preparation, rendering begin).
    struct Kept {
        const char* row;
        const char* when;
        const char* kept;
    };
    const std::vector<Kept> kept = {
        {"none", "changed", "prepare=1 begin=1"},
        {"same-value", "changed", "prepare=1 begin=1"},
        {"blend", "changed", "prepare=1 begin=1"},
        {"target-mask", "changed", "prepare=0 begin=0"},
        {"format", "changed", "prepare=0 begin=0"},
        {"size", "changed", "prepare=0 begin=0"},
        {"address", "changed", "prepare=0 begin=0"},
        {"overlap", "changed", "prepare=0 begin=0"},
        {"cpu-write", "changed", "prepare=0 begin=0"},
        {"layout", "changed", "prepare=1 begin=0"},
        {"layout", "undone", "prepare=1 begin=1"},
        {"water-rule", "changed", "prepare=1 begin=0"},
        {"dispatch", "changed", "prepare=1 begin=1"},
        {"indirect", "changed", "prepare=1 begin=1"},
        {"submit", "changed", "prepare=1 begin=1"},
        {"fast-clear", "set", "prepare=0 begin=0"},
        {"fast-clear", "third", "prepare=1 begin=1"},
        {"fast-clear", "armed", "prepare=1 begin=0"},
        {"fast-clear", "after", "prepare=1 begin=0"},
    };
    for (const Kept& k : kept) {
        EXPECT_TRUE(
            Has(on.out, std::string{"target-kept "} + k.row + " " + k.when + " " + k.kept + "\n"))
            << k.row << " " << k.when << "\n"
            << on.out;
    }
    EXPECT_FALSE(Has(off.out, "target-kept ")) << off.out;
    // The dispatch row's dispatch ran and ended the pass on both routes.
    EXPECT_TRUE(Has(on.out, "target-dispatch recorded=1 open=0\n")) << on.out;
    EXPECT_TRUE(Has(off.out, "target-dispatch recorded=1 open=0\n")) << off.out;
    EXPECT_TRUE(Has(on.out, "target0 mismatches=0 ")) << on.out << on.err;
    EXPECT_TRUE(Has(off.out, "target0 mismatches=0 ")) << off.out << off.err;
    EXPECT_EQ(MessengerLines(on.err, on.out), "");
    EXPECT_EQ(MessengerLines(off.err, off.out), "");
}

// As above for two targets where only the second one changes (bound for
// reading or storing too, both at once refusing the draw), and for a depth
// target appearing beside them: each pass begins as on the route that
// prepares and begins every draw in full, with the same texels.
TEST_F(DrawProbe, KeptTargetsOfTwoSlotsBeginTheSamePassAsAFullPreparation) {
    const ProcessResult on = Probe({"target-hold-slots", "on"});
    if (Has(on.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << on.out;
    }
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    const ProcessResult off = Probe({"target-hold-slots", "off"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    const auto lines = [](const std::string& out, const std::string& prefix) {
        std::vector<std::string> found;
        std::istringstream in{out};
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(prefix)) {
                found.push_back(line);
            }
        }
        return found;
    };
    const std::vector<std::string> passes = lines(on.out, "target-slots ");
    EXPECT_EQ(passes.size(), 12u * 3 + 2) << on.out;
    EXPECT_EQ(passes, lines(off.out, "target-slots ")) << on.out << "\n---\n" << off.out;
    for (const std::string& line : passes) {
        if (!Has(line, " texels")) {
            EXPECT_TRUE(Has(line, " same=1,1 ") || Has(line, " same=1,-1 ")) << line;
            EXPECT_TRUE(Has(line + "\n", " open=1\n")) << line;
        }
    }
    EXPECT_TRUE(Has(on.out, "target-slots depth changed same=1,1 ")) << on.out;
    EXPECT_TRUE(Has(on.out, " depth=1 ")) << on.out;
    struct Kept {
        const char* row;
        const char* when;
        const char* kept;
    };
    const std::vector<Kept> kept = {
        {"none", "changed", "prepare=1 begin=1"},
        {"format1", "changed", "prepare=0 begin=0"},
        {"address1", "changed", "prepare=0 begin=0"},
        {"mask1", "changed", "prepare=0 begin=0"},
        {"mask1", "again", "prepare=1 begin=1"},
        {"cpu-write1", "changed", "prepare=0 begin=0"},
        {"layout1", "changed", "prepare=1 begin=0"},
        {"readback1", "changed", "prepare=1 begin=0"},
        {"sampled1", "changed", "prepare=1 begin=0"},
        {"storage1", "changed", "prepare=1 begin=0"},
        {"sampled-storage1", "changed", "prepare=1 begin=0"},
        {"depth", "changed", "prepare=0 begin=0"},
        {"depth", "undone", "prepare=0 begin=0"},
    };
    for (const Kept& k : kept) {
        EXPECT_TRUE(
            Has(on.out, std::string{"target-kept "} + k.row + " " + k.when + " " + k.kept + "\n"))
            << k.row << " " << k.when << "\n"
            << on.out;
    }
    EXPECT_EQ(MessengerLines(on.err, on.out), "");
    EXPECT_EQ(MessengerLines(off.err, off.out), "");
}

// ORVANE_FLUSH_EVERY_DRAWS=1 submits after every draw; ORVANE_EMPTY_DRAWS
// 1 only counts a draw of no indices, 2 drops it.
TEST_F(DrawProbe, FlushAndEmptyDrawSwitches) {
    struct Case {
        std::vector<std::string> env;
        std::string submissions;
        std::string empty;
    };
    const std::vector<Case> cases = {
        {{}, "submissions=0\n", "empty draw recorded=1\n"},
        {{"ORVANE_FLUSH_EVERY_DRAWS=1"}, "submissions=3\n", "empty draw recorded=1\n"},
        {{"ORVANE_FLUSH_EVERY_DRAWS=0"}, "submissions=0\n", "empty draw recorded=1\n"},
        {{"ORVANE_EMPTY_DRAWS=1"}, "submissions=0\n", "empty draw recorded=1\n"},
        {{"ORVANE_EMPTY_DRAWS=2"}, "submissions=0\n", "empty draw recorded=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "defaults" : c.env[0]);
        const ProcessResult run = Probe({"count"}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.submissions)) << run.out;
        EXPECT_TRUE(Has(run.out, c.empty)) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// What the MTB census samples around each record: a draw opens the
// rendering pass and the flush ends it; a tick read counts on the reading
// thread only with the census on.
TEST_F(DrawProbe, TheCensusSamplesTheRenderingPassAndTheTickReads) {
    for (const auto& [env, reads] :
         {std::pair{std::vector<std::string>{}, "0"},
          std::pair{std::vector<std::string>{"ORVANE_MTB_CENSUS=1"}, "1"}}) {
        SCOPED_TRACE(env.empty() ? "census off" : "census on");
        const ProcessResult run = Probe({"census-sample"}, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "pass before draw=0 after draw=1 after flush=0\n")) << run.out;
        EXPECT_TRUE(Has(run.out, std::string("tick reads per CurrentTick=") + reads + "\n"))
            << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// One batch takes 64 occlusion queries: the draw's, then 63 more; the 65th
// is refused. The batch's slots come back once its submission is done. The
// draw's query opens on a command buffer with no pipeline bound before it
// (lavapipe crashed there while the pipeline was bound after the query).
TEST_F(DrawProbe, TheSixtyFifthQueryOfABatchIsRefused) {
    const ProcessResult run = Probe({"queries"}, {"ORVANE_OCCLUSION_QUERIES=1"});
    if (Has(run.out, "no occlusion queries")) {
        GTEST_SKIP() << "the device cannot reset queries from the host";
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "after draw in flight=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "batch allocated=64 next=0xffffffff overflowed=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "after submit in flight=0\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Real occlusion queries answer the guest's counter dumps: a draw over all
// 1,024 samples of the target reads 0 at its first end dump (nothing
// resolved yet) and 1,024 times the scale once the GPU has finished the
// first query.
TEST_F(DrawProbe, OcclusionDumpsReadTheSamplesOfTheDrawsTimesTheScale) {
    for (const auto& [scale, samples] : {std::pair{"1", "1024"}, std::pair{"3", "3072"}}) {
        const ProcessResult run =
            Probe({"occlusion_dumps"},
                  {"ORVANE_OCCLUSION_QUERIES=1", std::string{"ORVANE_OCCLUSION_SCALE="} + scale});
        if (Has(run.out, "no occlusion queries")) {
            GTEST_SKIP() << "the device cannot reset queries from the host";
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "round 0 begins valid=1 end valid=1 samples=0 others zero=1\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, std::string{"round 1 begins valid=1 end valid=1 samples="} +
                                     samples + " others zero=1\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, "resolved=1 unresolved_at_end=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "begin_while_open=1 open block=+0x80\n")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Fast-clear elimination over slices 2 to 5 clears their pending bits once
// and fills them with the clear colour; a stencil-only copy moves the
// stencil and leaves the destination's depth alone.
TEST_F(DrawProbe, SpecialDraws) {
    const ProcessResult run = Probe({"special"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "mask first=0xffffffc3 second=0xffffffc3\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "layers=6 slice3=ff8040c0 slice0=00000000\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "class=StencilCopy\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "destination depth=0.75 stencil=7\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A 64-thread copy between two formatted buffers that are both cached
// 1 MiB images of equal pitch and element size: with 4096 groups the
// rasterizer copies the images, records no dispatch and the destination
// holds the source's texels, GPU-written; with 4095 groups it dispatches.
TEST_F(DrawProbe, ComputeCopyOverCachedImagesIsAnImageCopy) {
    const ProcessResult copy = Probe({"compute-copy", "4096"});
    if (Has(copy.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << copy.out;
    }
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_TRUE(Has(copy.out, "images size=1048576/1048576 pitch=512/512\n")) << copy.out;
    EXPECT_TRUE(Has(copy.out, "compute-copy groups=4096 recorded=0 recognised=1 no_pipeline=0 "
                              "dispatch commands=0\n"))
        << copy.out;
    EXPECT_TRUE(Has(copy.out, "destination texels equal=262144 of 262144 state=8\n")) << copy.out;
    EXPECT_EQ(MessengerLines(copy.err, copy.out), "");

    const ProcessResult dispatch = Probe({"compute-copy", "4095"});
    ASSERT_EQ(dispatch.status, 0) << dispatch.out << dispatch.err;
    EXPECT_TRUE(Has(dispatch.out, "compute-copy groups=4095 recorded=1 recognised=0 no_pipeline=0 "
                                  "dispatch commands=1\n"))
        << dispatch.out;
    EXPECT_EQ(MessengerLines(dispatch.err, dispatch.out), "");
}

// A recording dispatcher counts the graphics pipeline binds of three
// draws of one pipeline on one command buffer, then of one draw after a new
// command buffer begins: with ORVANE_SKIP_REBIND the repeated binds are
// skipped (also for draw packets on the recording worker, and with the
// draw's occlusion query binding the pipeline first), never across command
// buffers.
TEST_F(DrawProbe, RebindSkippingWithinACommandBuffer) {
    struct Case {
        std::vector<std::string> env;
        std::string binds;
    };
    const std::vector<Case> cases = {
        {{}, "binds same buffer=3 after new buffer=1\n"},
        {{"ORVANE_SKIP_REBIND=1"}, "binds same buffer=1 after new buffer=1\n"},
        {{"ORVANE_SKIP_REBIND=0"}, "binds same buffer=3 after new buffer=1\n"},
        {{"ORVANE_SKIP_REBIND=1", "ORVANE_DRAW_PACKET=1", "ORVANE_ASYNC_RECORDING=1"},
         "binds same buffer=1 after new buffer=1\n"},
        {{"ORVANE_DRAW_PACKET=1", "ORVANE_ASYNC_RECORDING=1"},
         "binds same buffer=3 after new buffer=1\n"},
        {{"ORVANE_SKIP_REBIND=1", "ORVANE_OCCLUSION_QUERIES=1"},
         "binds same buffer=1 after new buffer=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binds + (c.env.empty() ? "defaults" : c.env.back()));
        const ProcessResult run = Probe({"rebind"}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.binds)) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A repeated draw emits its pushed descriptors, push constants and vertex
// input once per command buffer; whatever else records on the command
// buffer between two identical draws, or a changed input, makes the second
// draw emit again. Each row's last draw leaves the scene's pixels, with the
// validation layer silent.
TEST_F(DrawProbe, RepeatedDrawsKeepTheirBoundStateUntilSomethingElseRecords) {
    struct Row {
        std::string between;
        std::string emitted;
    };
    const std::string kept = "pushes=0 constants=0 vertex_input=0 index=0 blend=0 draws=1 ";
    const std::string all = "pushes=1 constants=1 vertex_input=1 index=0 blend=0 draws=1 ";
    // A new command buffer makes all dynamic state dirty too.
    const std::string fresh = "pushes=1 constants=1 vertex_input=1 index=0 blend=1 draws=1 ";
    const std::vector<Row> rows = {
        {"none", kept},
        {"record", all},
        {"end-rendering", all},
        {"borrow", all},
        {"current-buffer", all},
        {"forget", fresh},
        {"new-buffer", fresh},
        // The same VkCommandBuffer handle begun anew holds nothing.
        {"same-handle", fresh},
        {"secondary", fresh},
        {"dispatch", all},
        {"other-pipeline", all},
        // Only the descriptors differ from the draw before.
        {"descriptor", "pushes=1 constants=0 vertex_input=0 index=0 blend=0 draws=1 "},
        // The descriptors' range and the offsets in the push constants.
        {"constant", "pushes=1 constants=1 vertex_input=0 index=0 blend=0 draws=1 "},
        // Dynamic state leaves the bound state alone.
        {"dynamic", "pushes=0 constants=0 vertex_input=0 index=0 blend=1 draws=1 "},
        // An indexed draw keeps its index buffer too, until another is bound.
        {"indexed", kept},
        {"index-moved", "pushes=0 constants=0 vertex_input=0 index=1 blend=0 draws=1 "},
    };
    // A repeat of the draw-repeat memo on the recording worker keeps the
    // descriptors, push constants and vertex input its stored draw bound
    // until something else records or takes the command buffer, or its
    // tracked state is forgotten.
    const std::string repeat = "pushes=0 constants=0 vertex_input=0 index=0 blend=0 draws=1 ";
    const std::string repeat_fresh = "pushes=1 constants=1 vertex_input=1 index=0 blend=1 draws=1 ";
    // Every row on the direct route; the plain one without the kept state
    // and on the recording worker, which never keeps it; some on the
    // recording worker with the draw-repeat memo.
    struct Route {
        std::vector<std::string> env;
        std::vector<Row> rows;
    };
    const std::vector<Route> routes = {
        {{}, rows},
        {{"ORVANE_KEEP_BOUND=0"},
         {{"none", all},
          {"indexed", "pushes=1 constants=1 vertex_input=1 index=1 blend=0 draws=1 "}}},
        {{"ORVANE_ASYNC_RECORDING=1"}, {{"none", all}}},
        {{"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1",
          "ORVANE_DRAW_REPEAT=1"},
         {{"none", repeat},
          {"record", all},
          {"borrow", all},
          {"current-buffer", all},
          {"forget", repeat_fresh},
          {"new-buffer", repeat_fresh},
          {"dispatch", all},
          {"other-pipeline", all},
          // A draw of another V# in the user data between two repeats of
          // the scene's is bound in full, and so is the scene's after it.
          {"descriptor", all},
          {"constant", all},
          // A repeat commits the dynamic state that differs from its stored
          // draw's (and records no commit that would set nothing).
          {"dynamic", "pushes=0 constants=0 vertex_input=0 index=0 blend=1 draws=1 "},
          {"scissor", repeat}}},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.env.empty() ? "direct" : route.env.back());
        std::vector<std::string> args = {"kept-binds"};
        for (const Row& row : route.rows) {
            args.push_back(row.between);
        }
        const ProcessResult run = Probe(args, route.env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const Row& row : route.rows) {
            EXPECT_TRUE(Has(run.out, "kept " + row.between + ": known=1 " + row.emitted))
                << row.between << "\n"
                << run.out;
        }
        std::istringstream lines{run.out};
        std::size_t compared = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("target0 ")) {
                EXPECT_TRUE(line.starts_with("target0 mismatches=0 ")) << line;
                ++compared;
            }
        }
        EXPECT_EQ(compared, route.rows.size()) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A repeat of the draw-repeat memo keeps the vertex input the draw before
// bound while it reads the same V#s through the fetch subroutine's guest
// table, with the same instance step rates, buffers and command buffer, and
// the push data while the register file is unwritten; each changed input
// between two otherwise identical draws is seen by the second, which leaves
// the target as with the memos off.
TEST_F(DrawProbe, ARepeatKeepsItsVertexInputUntilAnInputOfItChanges) {
    struct Row {
        std::string change;
        int kept; // with the memos on
    };
    const std::vector<Row> rows = {
        {"none", 1},
        // A V# word in guest memory, rewritten without a write signal.
        {"vsharp-word", 0},
        // The user data name another table.
        {"vsharp-table", 0},
        {"cpu-write", 0},
        // Another buffer holds the vertices now.
        {"replaced", 0},
        {"step-rate", 0},
        // The V# written again with its own bytes (a write signal).
        {"vsharp-same", 0},
        // The vertex buffer's bytes written by the GPU, and a submission.
        {"gpu-fill", 0},
        {"submitted", 0},
        {"target", 0},
        // The plain scene: its repeats keep their vertex input (it has
        // none), and their push data while the register file is unwritten.
        {"plain-none", 1},
        {"plain-viewport", 1},
        {"plain-viewport-same", 1},
        {"plain-target", 0},
    };
    const std::vector<std::string> off = {"ORVANE_ASYNC_RECORDING=1"};
    const std::vector<std::string> on = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                         "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"};
    const auto line = [](const std::string& out, const std::string& change) {
        const std::string head = "repeat-input " + change + ": ";
        const std::size_t at = out.find(head);
        return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
    };
    // The plain rows' constants with the memos off when nothing changed:
    // a repeat that pushes none keeps these.
    std::string unchanged;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        const ProcessResult plain = Probe({"repeat-input", row.change}, off);
        if (Has(plain.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << plain.out;
        }
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        const ProcessResult memo = Probe({"repeat-input", row.change}, on);
        ASSERT_EQ(memo.status, 0) << memo.out << memo.err;
        std::string want = line(plain.out, row.change);
        std::string got = line(memo.out, row.change);
        ASSERT_TRUE(want.starts_with("repeat-input " + row.change + ": known=1 kept=0 words="))
            << plain.out;
        // The constants the last draw leaves (0: it pushed none).
        std::string want_constants;
        std::string got_constants;
        if (const std::size_t at = want.find(" constants="); at != std::string::npos) {
            want_constants = want.substr(at + 11);
            want.resize(at);
        }
        if (const std::size_t at = got.find(" constants="); at != std::string::npos) {
            got_constants = got.substr(at + 11);
            got.resize(at);
        }
        if (row.change == "plain-none") {
            unchanged = want_constants;
        }
        const std::string pixels = want.substr(want.find(" words="));
        EXPECT_EQ(got, "repeat-input " + row.change + ": known=1 kept=" + std::to_string(row.kept) +
                           pixels)
            << memo.out;
        const bool none_pushed = got_constants == "0000000000000000";
        EXPECT_TRUE(got_constants == want_constants ||
                    (none_pushed && !unchanged.empty() && want_constants == unchanged))
            << "constants " << got_constants << " with the memos, " << want_constants << " without";
        EXPECT_EQ(MessengerLines(memo.err, memo.out), "");
    }
}

// A repeated dispatch keeps its pushed descriptors and push constants
// (across the barrier its write needs) until an input of the dispatch
// changes, another dispatch pushes its own, something else records or the
// command buffer is submitted; every row writes the words its inputs give;
// a draw, a submission or a borrow between ends the kept state. Its
// pipeline lookup takes the kept answer of the dispatch before unless the
// program's address, bytes or user data changed; one that was no metadata
// clear is none again until a metadata entry comes. Each row on the direct
// route, without the kept state and on the recording worker, which never
// keeps it, and without the kept lookup: the same words everywhere. A
// dispatch whose lookup took the kept answer binds its buffers with the
// lookups of the one before unless the buffer cache replaced a buffer (its
// barriers, uploads and written ranges afresh: a CPU write, a GPU write
// between or a read-back of its output leave the right words); without
// the binding repeat, the same words. Its output binding is answered as
// bound again unchanged unless a CPU write, a submission, a new buffer or a
// read-back came between; without that answer, the same words.
TEST_F(DrawProbe, RepeatedDispatchesKeepTheirBoundStateUntilAnInputChanges) {
    struct Row {
        std::string between;
        std::string emitted;
        int kept_lookup;
        int kept_bind;
        // The output binding answered by the buffer cache as bound again
        // with nothing changed (no CPU write, submission, new buffer or
        // cleared GPU-written range since the dispatch before).
        int written_again;
    };
    const std::string all = "pushes=1 constants=1 dispatches=1 wrong=0";
    const std::string skipped = "pushes=0 constants=0 dispatches=0 wrong=0";
    const std::vector<Row> rows = {
        {"none", "pushes=0 constants=0 dispatches=1 wrong=0", 1, 1, 1},
        {"record", all, 1, 1, 1},
        {"descriptor", all, 0, 0, 0},
        // The addend is a push constant only.
        {"user-data", "pushes=0 constants=1 dispatches=1 wrong=0", 0, 0, 1},
        {"program", all, 0, 0, 1},
        // Another program at the first one's address.
        {"program-bytes", all, 0, 0, 1},
        // The upload of the new input records a copy.
        {"cpu-write", all, 1, 1, 0},
        // The dispatch between writes the input through swapped V#s: the
        // last one pushes its own descriptors again and keeps the push
        // constants both share, and reads what the GPU wrote.
        {"gpu-write", "pushes=1 constants=0 dispatches=1 wrong=0", 0, 0, 1},
        // Another command buffer holds nothing of the last one's.
        {"submit", all, 1, 1, 0},
        // A draw binds its own layout's push constants and descriptors (and
        // its scene's buffers came into the cache since).
        {"draw", all, 1, 0, 0},
        {"new-buffer", all, 1, 1, 0},
        {"borrow", all, 1, 1, 1},
        // A metadata entry came at the output: the dispatch clears it instead
        // (on every route) and leaves the words of the one before.
        {"metadata", skipped, 1, 0, 0},
        // Metadata at the input: the dispatch reads it, so it runs.
        {"metadata-input", all, 1, 1, 1},
        // Another thread count or shared-memory size: another pipeline.
        {"threads", all, 0, 0, 1},
        {"lds", all, 0, 0, 1},
        // The input's buffer replaced by a grown one: its lookup again.
        {"grown", all, 1, 0, 0},
        // The output downloaded: written again by the GPU, read back right.
        {"read-back", all, 1, 1, 0},
        // The output rewritten by the CPU: uploaded and marked again.
        {"cpu-write-output", all, 1, 1, 0},
        // The output made GPU-written on the async-compute stream: still
        // GPU-written, nothing of the answer changed.
        {"other-stream", "pushes=0 constants=0 dispatches=1 wrong=0", 1, 1, 1},
    };
    for (const std::string route :
         {"", "ORVANE_KEEP_BOUND=0", "ORVANE_ASYNC_RECORDING=1", "ORVANE_REPEATED_DISPATCH=0",
          "ORVANE_REPEATED_DISPATCH_BIND=0", "ORVANE_WRITTEN_AGAIN=0"}) {
        SCOPED_TRACE(route.empty() ? "direct" : route);
        std::vector<std::string> args = {"kept-dispatch"};
        for (const Row& row : rows) {
            args.push_back(row.between);
        }
        std::vector<std::string> env = {"TOVI_READBACKS=2"};
        if (!route.empty()) {
            env.push_back(route);
        }
        const ProcessResult run = Probe(args, env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const bool lookup_off = route == "ORVANE_REPEATED_DISPATCH=0";
        const bool bind_off = route == "ORVANE_REPEATED_DISPATCH_BIND=0";
        const bool again_off = route == "ORVANE_WRITTEN_AGAIN=0";
        for (const Row& row : rows) {
            const std::string emitted =
                route.empty() || lookup_off || bind_off || again_off || row.emitted == skipped
                    ? row.emitted
                    : all;
            const int kept = lookup_off ? 0 : row.kept_lookup;
            const int bind = lookup_off || bind_off ? 0 : row.kept_bind;
            const int again = again_off ? 0 : row.written_again;
            EXPECT_TRUE(Has(run.out, "kept-dispatch " + row.between + ": known=1 " + emitted +
                                         " kept_lookup=" + std::to_string(kept) +
                                         " kept_bind=" + std::to_string(bind) +
                                         " written_again=" + std::to_string(again) + "\n"))
                << row.between << "\n"
                << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A scripted stream of 10,000 draws over three target sets: the render-state
// memo in verify mode and the prepared targets with their check find no
// mismatch, the memo in use is hit, and every mode leaves both targets
// equal to the CPU raster (the same images as with both off).
TEST_F(DrawProbe, MemoAndPreparedTargetsOverTenThousandDraws) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string off = "memo draws=0 hits=0 begin_hits=0 verify_prepare=0 verify_begin=0 ";
    const std::string unchecked = "prepared verified=0 hits=0\n";
    const std::vector<Case> cases = {
        {{}, {off, unchecked}, {}},
        {{"ORVANE_RENDER_STATE_MEMO=1"},
         {"memo draws=10000 ", "verify_prepare=0 verify_begin=0 mismatches=0\n"},
         {"hits=0 ", "begin_hits=0 "}},
        {{"ORVANE_RENDER_STATE_MEMO=2"},
         {"memo draws=10000 ", "begin_hits=0 ", "mismatches=0\n"},
         {"verify_prepare=0 ", "verify_begin=0 "}},
        {{"ORVANE_PREPARED_TARGETS=1", "ORVANE_PREPARED_TARGETS_VERIFY=1"}, {off}, {unchecked}},
        {{"ORVANE_RENDER_STATE_MEMO=2", "ORVANE_PREPARED_TARGETS=1",
          "ORVANE_PREPARED_TARGETS_VERIFY=1"},
         {"memo draws=10000 ", "mismatches=0\n"},
         {unchecked, "verify_prepare=0 "}},
    };
    std::string checksum;
    for (const Case& c : cases) {
        std::string trace = "memo off";
        if (!c.env.empty()) {
            trace = c.env[0] + (c.env.size() > 1 ? " and more" : "");
        }
        SCOPED_TRACE(trace);
        const ProcessResult run = Probe({"memo"}, c.env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : c.present) {
            EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
        }
        for (const std::string& line : c.absent) {
            EXPECT_FALSE(Has(run.out, line)) << line << "\n" << run.out;
        }
        EXPECT_FALSE(Has(run.err, "mismatch")) << run.err;
        for (const std::string target : {"target0", "target1"}) {
            EXPECT_TRUE(Has(run.out, target + " mismatches=0 ")) << run.out;
            EXPECT_FALSE(Has(run.out, target + " mismatches=0 covered=0 ")) << run.out;
        }
        // Every mode leaves the same images.
        const size_t at = run.out.find("checksum=");
        ASSERT_NE(at, std::string::npos) << run.out;
        if (checksum.empty()) {
            checksum = run.out.substr(at, 25);
        }
        EXPECT_EQ(run.out.substr(at, 25), checksum);
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A 4-sample target resolved into a single-sample one by a resolve draw:
// each pixel the average of its samples (pixels where the triangle's edge
// splits the samples included).
TEST_F(DrawProbe, ResolveEqualsTheAverageOfTheSamples) {
    const ProcessResult run = Probe({"resolve"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "class=Resolve\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "source samples=4 destination samples=1\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "pixels of mixed samples=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "resolved mismatches=0 covered=1024 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The first draw binds its vertex stage's buffers; the second, with another
// pixel program, records nothing when it goes past a descriptor limit and
// the first draw's triangle stays: more storage buffers in the pixel stage
// than the device allows a stage (the pipeline is not built; an Error names
// the stage, the kind and the counts), or more buffers in both stages than a
// pipeline's push block has offsets for (the later stage is not compiled).
// Nothing crashes and the validation layer stays silent.
TEST_F(DrawProbe, DrawsPastTheDescriptorLimitsAreSkipped) {
    struct Case {
        std::string vertex_extra;
        std::string pixel_buffers;
        std::string recorded;
        std::string error; // empty: no draw is skipped
    };
    const std::vector<Case> cases = {
        {"0", "2", "over-limit draw recorded=1\n", ""},
        {"0", "33", "over-limit draw recorded=0\n",
         "needs more descriptors than the device allows (pixel: storage buffers "},
        {"20", "20", "over-limit draw recorded=0\n", "needs buffer offsets "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertex_extra + " vertex buffers, " + c.pixel_buffers + " pixel buffers");
        const ProcessResult run = Probe({"limits", c.vertex_extra, c.pixel_buffers});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "bound draw recorded=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, c.recorded)) << run.out;
        EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
        EXPECT_EQ(Has(run.err, "its draws are skipped"), !c.error.empty()) << run.err;
        if (!c.error.empty()) {
            EXPECT_TRUE(Has(run.err, c.error)) << run.err;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A draw the binder refuses at bind time (its pixel program samples 64
// textures through one sampler: 65 image and sampler descriptors, one past
// what a draw binds) records no command, neither inline nor through the
// recording worker, leaves the open rendering pass as it was and target 0
// with the previous triangle; the next draw records. One texture fewer
// binds and records.
TEST_F(DrawProbe, ADrawRefusedAtBindTimeRecordsNothing) {
    struct Case {
        std::string textures;
        std::vector<std::string> env;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"63", {}, true},
        {"64", {}, false},
        {"64", {"ORVANE_ASYNC_RECORDING=1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textures + " textures" + (c.env.empty() ? "" : ", " + c.env[0]));
        const ProcessResult run = Probe({"refused-bind", c.textures}, c.env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "first draw recorded=1\n")) << run.out;
        EXPECT_TRUE(
            Has(run.out, std::string{"textured draw recorded="} + (c.recorded ? "1" : "0") + "\n"))
            << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "next draw recorded=1\n")) << run.out;
        EXPECT_EQ(Has(run.err, "Draw skipped: its stages bind more than 64 image and sampler "
                               "descriptors"),
                  !c.recorded)
            << run.err;
        if (!c.recorded) {
            EXPECT_TRUE(Has(run.out, "rendering kept=1\n")) << run.out;
            EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The host copy shader called as the dispatch tail calls it, over guest
// memory: the destination read back through guest memory equals the bytes
// the entries name; one copy per run (the Trace line of each), the two
// barriers of a handled dispatch, nothing for another shader, and refused
// inputs reported once on an Error line.
TEST_F(DrawProbe, CopyShaderReplacement) {
    struct Row {
        std::string row;
        std::vector<std::string> lines;
        size_t copies;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"copy", {"hle returned=1 ", "dest gpu_written=1 mismatches=0\n"}, 1, ""},
        {"two-runs", {"hle returned=1 ", "dest gpu_written=1 mismatches=0\n"}, 2, ""},
        {"zero-groups",
         {"hle returned=1 recorded=2\n", "dest gpu_written=0 mismatches=0\n"},
         0,
         ""},
        {"other-hash", {"hle returned=0 recorded=0\n", "dest gpu_written=0 mismatches=0\n"}, 0, ""},
        {"strides",
         {"unequal returned=0 recorded=0\n", "list-stride returned=0 recorded=0\n",
          "dest gpu_written=0 mismatches=0\n"},
         0,
         "Copy shader: source stride 16, destination stride 8, list stride 12 (equal strides and "
         "a list stride of 12 expected); it is dispatched as it is"},
        {"list-end",
         {"hle returned=1 ", "dest gpu_written=1 mismatches=0\n"},
         1,
         "Copy shader: 2 of the 3 entries at "},
        {"outside",
         {"hle returned=1 ", "dest gpu_written=1 mismatches=0\n"},
         2,
         "leaves mapped guest memory; that run is not copied"},
        {"gpu-list",
         {"place-list returned=1 ", "hle returned=1 ", "dest gpu_written=1 mismatches=0\n"},
         2,
         ""},
        {"overlap",
         {"fill returned=1 ", "hle returned=1 ", "dest gpu_written=1 mismatches=0\n"},
         2,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.row);
        const ProcessResult run =
            Probe({"hle", row.row}, {"TOVI_GPU_LOG=trace", "TOVI_READBACKS=2"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : row.lines) {
            EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out << run.err;
        }
        EXPECT_EQ(vk_probe::Count(run.err, "ExecuteCopyShaderHLE: HLE buffer copy: "), row.copies)
            << run.err;
        EXPECT_EQ(vk_probe::Count(run.err, "<Error> vk_shader_hle.cpp"),
                  row.error.empty() ? 0u : 1u)
            << run.err;
        if (!row.error.empty()) {
            EXPECT_TRUE(Has(run.err, row.error)) << run.err;
        }
        // At the Trace threshold the messenger also passes the loader's
        // Debug lines on.
        std::string messages;
        std::istringstream lines{MessengerLines(run.err, run.out)};
        for (std::string line; std::getline(lines, line);) {
            if (!Has(line, "<Debug>") && !Has(line, "<Trace>")) {
                messages += line + "\n";
            }
        }
        EXPECT_EQ(messages, "");
    }
}

// The four indirect forms (indexed or not, the count read from memory or
// not) draw the records written in guest memory: the read-back equals the
// CPU raster of the records the GPU reads (a count form draws the smaller
// of the count in memory and the maximum: never the third record past a
// count of 2, and two of a count of 2^32 - 1). The same through the
// recording worker with an occlusion query around each draw, the rebind
// skip and a flush after every operation. Indices bound past the start of
// their buffer draw too: on lavapipe, which leaves the binding's offset out
// of indexed indirect draws, from a copy of their own (one per draw). The
// validation layer takes every recorded stride.
TEST_F(DrawProbe, IndirectFormsDrawTheRecordsInGuestMemory) {
    const std::vector<std::string> rows = {
        "draw:16:2",
        "indexed:20:2",
        "count:16:3:2",
        "indexed-count:20:3:2",
        "count:32:2:4294967295",
        "indexed-count:40:3:1",
        "indexed-past:20:3",
        "indexed-count-past:20:3:2",
    };
    const std::vector<std::vector<std::string>> envs = {
        {},
        {"ORVANE_ASYNC_RECORDING=1", "ORVANE_OCCLUSION_QUERIES=1", "ORVANE_SKIP_REBIND=1",
         "ORVANE_FLUSH_EVERY_OPS=1"},
    };
    for (const auto& env : envs) {
        SCOPED_TRACE(env.empty() ? "defaults" : "recording worker, queries, flushes");
        std::vector<std::string> args{"indirect"};
        args.insert(args.end(), rows.begin(), rows.end());
        const ProcessResult run = Probe(args, env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& row : rows) {
            SCOPED_TRACE(row);
            EXPECT_TRUE(Has(run.out, row + ": recorded=1 draws=1 refusal=none\n")) << run.out;
            EXPECT_TRUE(Has(run.out, row + ": target0 mismatches=0 ")) << run.out;
            EXPECT_FALSE(Has(run.out, row + ": target0 mismatches=0 covered=0 ")) << run.out;
            const bool past = row.find("-past:") != std::string::npos;
            const bool lavapipe = Has(run.out, row + ": own index copies=1 (lavapipe 1)\n") ||
                                  Has(run.out, row + ": own index copies=0 (lavapipe 1)\n");
            EXPECT_TRUE(Has(
                run.out, row + ": own index copies=" + std::string(past && lavapipe ? "1" : "0")))
                << run.out;
        }
        EXPECT_FALSE(Has(run.err, "Indirect draw refused")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Indexed records a shader wrote with an index count of 2^32-1 (which kept
// lavapipe busy for 18 s and drew the indices past the index buffer), a
// first index of 2^32-16, and a count of 2^32-1 over two records: the clamp
// pass bounds each record by the six indices of the index buffer, so the
// draws end at once with the CPU raster of the triangles those indices
// name; with a maximum index count of nine, all three triangles, as the
// hardware bounds them. The same through the recording worker with
// occlusion queries and a flush after every operation.
TEST_F(DrawProbe, ShaderWrittenIndexCountsOfTwoTo32Minus1DrawOnlyTheIndicesBound) {
    const std::vector<std::string> rows = {"index-count", "first-index", "count", "max-size"};
    const std::vector<std::vector<std::string>> envs = {
        {},
        {"ORVANE_ASYNC_RECORDING=1", "ORVANE_OCCLUSION_QUERIES=1", "ORVANE_FLUSH_EVERY_OPS=1"},
    };
    for (const auto& env : envs) {
        SCOPED_TRACE(env.empty() ? "defaults" : "recording worker, queries, flushes");
        std::vector<std::string> args{"indirect-clamp"};
        args.insert(args.end(), rows.begin(), rows.end());
        std::vector<std::string> with_readbacks = env;
        with_readbacks.emplace_back("TOVI_READBACKS=2");
        const ProcessResult run = Probe(args, with_readbacks);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& row : rows) {
            SCOPED_TRACE(row);
            EXPECT_TRUE(Has(run.out, row + ": recorded=1 clamp passes=1\n")) << run.out;
            EXPECT_TRUE(Has(run.out, row + ": target0 mismatches=0 ")) << run.out;
        }
        EXPECT_TRUE(Has(run.out, "index-count: target0 mismatches=0 covered=227 ")) << run.out;
        EXPECT_TRUE(Has(run.out, "first-index: target0 mismatches=0 covered=0 ")) << run.out;
        EXPECT_TRUE(Has(run.out, "max-size: target0 mismatches=0 covered=1024 ")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Non-indexed records of 2^32-1 vertices (which drew vertices past the
// vertex buffer for as long as lavapipe took), a first vertex past the
// records, and a count of 2^32-1 over two records: the clamp pass bounds
// each by the nine records of the vertex buffer, so the draws end at once
// with the CPU raster of the triangles those records hold. Records the CPU
// wrote past the bound go through the pass as well; records within it do
// not. The same through the recording worker with occlusion queries and a
// flush after every operation.
TEST_F(DrawProbe, NonIndexedVertexCountsOfTwoTo32Minus1DrawOnlyTheVertexRecords) {
    struct Row {
        std::string row;
        unsigned passes;  // clamp passes the draw ran
        unsigned covered; // pixels of target 0 drawn
    };
    const std::vector<Row> rows = {{"plain-vertex-count", 1, 1024},
                                   {"plain-first-vertex", 1, 0},
                                   {"plain-count", 1, 1024},
                                   {"plain-cpu", 1, 1024},
                                   {"plain-cpu-fits", 0, 1024}};
    const std::vector<std::vector<std::string>> envs = {
        {},
        {"ORVANE_ASYNC_RECORDING=1", "ORVANE_OCCLUSION_QUERIES=1", "ORVANE_FLUSH_EVERY_OPS=1"},
    };
    for (const auto& env : envs) {
        SCOPED_TRACE(env.empty() ? "defaults" : "recording worker, queries, flushes");
        std::vector<std::string> args{"indirect-clamp"};
        for (const Row& row : rows) {
            args.push_back(row.row);
        }
        std::vector<std::string> with_readbacks = env;
        with_readbacks.emplace_back("TOVI_READBACKS=2");
        const ProcessResult run = Probe(args, with_readbacks);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.row);
            EXPECT_TRUE(Has(run.out, row.row + ": recorded=1 clamp passes=" +
                                         std::to_string(row.passes) + "\n"))
                << run.out;
            EXPECT_TRUE(Has(run.out, row.row + ": target0 mismatches=0 covered=" +
                                         std::to_string(row.covered) + " "))
                << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A draw of more records than the clamp pass holds, the last of 2^32-1
// vertices and instances: it draws the records the pass takes, so it ends
// at once with the first record's triangles, where the records read as
// they were had kept the GPU drawing the last one.
TEST_F(DrawProbe, MoreRecordsThanTheClampPassHoldsDrawTheRecordsItTakes) {
    const ProcessResult run = Probe({"indirect-cut"}, {"TOVI_READBACKS=2"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "indirect-cut: recorded=1 clamp passes=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "indirect-cut: target0 mismatches=0 covered=1024 ")) << run.out;
    // The pass's groups reach 65,535 x 64 records on lavapipe, fewer than
    // its 64 MiB copy holds.
    EXPECT_TRUE(Has(run.err, "the clamp pass takes 4194240 of them")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The clamp pass and its CPU twins (DrawRules::BoundIndexedRecord,
// BoundPlainRecord, a dispatch's per-dimension minimum) agree on every
// record: 11^3 combinations of hostile counts and first indices or vertices
// (0, 1, the limits and their neighbours, 2^24, 2^32-16, 2^32-1) per kind
// and limits, including no indices or records at all, a work cap of 0 or 1,
// strides longer than a record and offsets off the storage alignment.
TEST_F(DrawProbe, ClampPassAgreesWithItsCpuTwinsOnHostileRecords) {
    const ProcessResult run = Probe({"clamp-twins"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* name :
         {"indexed 6", "indexed 0", "indexed 2^32-1", "plain 12 past first", "plain cap",
          "plain 0 records", "plain 2^32-1 work 0", "dispatch", "dispatch 6"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            Has(run.out, std::string("clamp-twins ") + name + ": records=1331 mismatches=0\n"))
            << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The packet's stride against what vkCmdDraw*Indirect* take: with one
// record at most the stride is unused and every stride draws (the count
// forms too); with more, a stride that is not a multiple of 4 or is shorter
// than a record is refused, and one that spans more than 4 GiB of records
// as well, with nothing recorded and the target untouched; the first
// refusal of each kind logs its Error line.
TEST_F(DrawProbe, IndirectStridesDrawOrAreRefused) {
    struct Row {
        std::string row;     // form:stride:max:count in memory
        std::string refusal; // "none": drawn
    };
    const std::vector<Row> rows = {
        {"draw:16:1:3", "none"},
        {"draw:16:2:3", "none"},
        {"draw:32:1:3", "none"},
        {"draw:32:2:3", "none"},
        {"draw:0:1:3", "none"},
        {"draw:0:2:3", "stride"},
        {"draw:18:1:3", "none"},
        {"draw:18:2:3", "stride"},
        {"draw:0xFFFFFFFF:1:3", "none"},
        {"draw:0xFFFFFFFF:2:3", "stride"},
        {"indexed:20:2:3", "none"},
        {"indexed:24:2:3", "none"},
        {"indexed:16:2:3", "stride"},
        {"indexed:0:1:3", "none"},
        {"indexed:22:2:3", "stride"},
        {"indexed:0xFFFFFFFC:2:3", "range"},
        {"count:0:1:3", "none"},
        {"indexed-count:0xFFFFFFFF:1:3", "none"},
        {"indexed-count:0:2:3", "stride"},
    };
    std::vector<std::string> args{"indirect"};
    for (const Row& row : rows) {
        args.push_back(row.row);
    }
    const ProcessResult run = Probe(args);
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.row);
        const bool drawn = row.refusal == "none";
        EXPECT_TRUE(Has(run.out, row.row + ": recorded=" + (drawn ? "1 draws=1" : "0 draws=0") +
                                     " refusal=" + row.refusal + "\n"))
            << run.out;
        if (drawn) {
            EXPECT_TRUE(Has(run.out, row.row + ": target0 mismatches=0 ")) << run.out;
            EXPECT_FALSE(Has(run.out, row.row + ": target0 mismatches=0 covered=0 ")) << run.out;
        } else {
            EXPECT_TRUE(Has(run.out, row.row + ": target0 untouched=1\n")) << run.out;
            EXPECT_TRUE(Has(run.err, "Indirect draw refused (" + row.refusal + "): ")) << run.err;
        }
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Records or a count outside mapped guest memory (unmapped, at 0, at or
// across 2^40, across the end of the mapping, misaligned across it) and
// 2^32 - 1 records: the draw is refused with its Error line and records
// nothing, nothing faults, and the next good draw draws.
TEST_F(DrawProbe, IndirectRecordsOutsideGuestMemoryAreRefused) {
    struct Row {
        std::string which;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {"unmapped", "address"},
        {"zero", "address"},
        {"past-2^40", "address"},
        {"below-2^40", "address"},
        {"straddling", "address"},
        {"count-unmapped", "count address"},
        {"count-past-2^40", "count address"},
        {"count-straddling", "alignment"},
        // Over the device's maxDrawIndirectCount, or else 80 GiB of records.
        {"most-records", ""},
    };
    std::vector<std::string> args{"indirect-address"};
    for (const Row& row : rows) {
        args.push_back(row.which);
    }
    const ProcessResult run = Probe(args);
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.which);
        if (row.refusal.empty()) {
            EXPECT_TRUE(Has(run.out, row.which + ": hostile recorded=0 refusal=too many draws\n") ||
                        Has(run.out, row.which + ": hostile recorded=0 refusal=range\n"))
                << run.out;
        } else {
            EXPECT_TRUE(
                Has(run.out, row.which + ": hostile recorded=0 refusal=" + row.refusal + "\n"))
                << run.out;
            EXPECT_TRUE(Has(run.err, "Indirect draw refused (" + row.refusal + "): ")) << run.err;
        }
        EXPECT_TRUE(Has(run.out, row.which + ": next recorded=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, row.which + ": target0 mismatches=0 ")) << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A special draw reached through DrawIndirect runs only the special path:
// the fast-clear elimination fills the slices, and the arguments (unmapped,
// with a stride and a count Vulkan would not take) are neither recorded
// nor refused.
TEST_F(DrawProbe, ASpecialDrawThroughDrawIndirectRunsOnlyTheSpecialPath) {
    const ProcessResult run = Probe({"indirect-special"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "class=EliminateFastClear\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "mask=0xffffffc3 indirect draws=0 refusal=none\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "slice3=ff8040c0\n")) << run.out;
    EXPECT_FALSE(Has(run.err, "Indirect draw refused")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Draws and a dispatch whose upload is larger than the upload ring: in
// 256 MiB pieces (the test switch; each piece finishes the command buffer
// in the middle of the binding), with the kept bound state on or off, or
// through one temporary buffer. Whatever piece of the binding came first,
// the draw (also an indirect one, whose argument records go in pieces after
// its input was bound) lands with its vertex input, vertex and index
// buffers on the buffer it is recorded on: each target equals the CPU raster and the other
// routes' target, the dispatch writes its words. The storage-buffer rows
// bind more than lavapipe's largest storage range, which the validation
// layer reports; it reports nothing else.
struct PiecesRow {
    std::string name;
    std::string result;
    bool storage = false;
};

const std::vector<PiecesRow>& PiecesRows() {
    static const std::vector<PiecesRow> rows = {
        {"vertex", "target0 mismatches=0 covered=286 "},
        {"vertex-indexed", "target0 mismatches=0 covered=286 "},
        {"index", "target0 mismatches=0 covered=286 "},
        {"indirect", "target0 mismatches=0 covered=286 "},
        {"pixel-buffer", "target0 mismatches=0 covered=286 ", true},
        {"compute", "pieces compute words=64 wrong=0 ", true},
    };
    return rows;
}

// Runs one row on one route; its checksum line (empty for the dispatch).
std::string CheckPiecesRow(DrawProbe& probe, const PiecesRow& row,
                           const std::vector<std::string>& route) {
    std::vector<std::string> env = route;
    env.emplace_back("TOVI_READBACKS=2");
    const ProcessResult run = probe.RunPieces(row.name, env);
    if (Has(run.out, "assemble failed")) {
        return "skip";
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, row.result)) << run.out << run.err;
    const bool forced = route.front().back() == '1';
    EXPECT_EQ(Has(run.err, "Large upload of 600 MB in 3 pieces of up to 256 MB "
                           "(ORVANE_UPLOAD_PIECES_TEST)"),
              forced)
        << run.err;
    std::istringstream lines{MessengerLines(run.err, run.out)};
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(row.storage && Has(line, "maxStorageBufferRange")) << line;
    }
    const size_t at = run.out.find("checksum=");
    return at == std::string::npos ? std::string{} : run.out.substr(at, 25);
}

TEST_F(DrawProbe, AnUploadInPiecesKeepsTheDrawsInput) {
    for (const char* name : {"vertex", "index", "indirect"}) {
        SCOPED_TRACE(name);
        const auto row = std::ranges::find(PiecesRows(), name, &PiecesRow::name);
        if (CheckPiecesRow(*this, *row, {"ORVANE_UPLOAD_PIECES_TEST=1"}) == "skip") {
            GTEST_SKIP() << "llvm-mc is not available";
        }
    }
}

// A draw whose vertices the CPU writes again between every two binding
// passes (the seam), so that each pass uploads them in pieces again: after
// four passes the draw is skipped with one Error line, nothing drawn and the
// skip counted; the same draw with the vertices left alone draws. With the
// kept bound state on and off.
TEST_F(DrawProbe, ADrawWhoseInputGoesInPiecesOnEveryPassIsSkipped) {
    for (const char* keep : {"1", "0"}) {
        SCOPED_TRACE(std::string("ORVANE_KEEP_BOUND=") + keep);
        const ProcessResult run =
            Probe({"pieces", "vertex-rewritten"},
                  {"ORVANE_UPLOAD_PIECES_TEST=1", std::string("ORVANE_KEEP_BOUND=") + keep});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available";
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "rewritten: skipped draws=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "rewritten: target0 mismatches=0 covered=0 ")) << run.out;
        EXPECT_TRUE(Has(run.out, "left alone: skipped draws=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "left alone: target0 mismatches=0 covered=286 ")) << run.out;
        const std::string line = "Draw skipped: its vertex or index input was uploaded in pieces "
                                 "on 4 binding passes in a row, each finishing the command buffer "
                                 "it was bound on (skip #1)";
        EXPECT_TRUE(Has(run.err, line)) << run.err;
        EXPECT_FALSE(Has(run.err, "(skip #2)")) << run.err;
        size_t uploads = 0;
        for (size_t at = run.err.find("Large upload of 600 MB in 3 pieces");
             at != std::string::npos;
             at = run.err.find("Large upload of 600 MB in 3 pieces", at + 1)) {
            ++uploads;
        }
        EXPECT_EQ(uploads, 4u) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// In the slow suite: every row on every route.
TEST_F(DrawProbe, AnUploadInPiecesDrawsWhatTheOtherRoutesDraw) {
    const std::vector<std::vector<std::string>> routes = {
        {"ORVANE_UPLOAD_PIECES_TEST=1"},
        {"ORVANE_UPLOAD_PIECES_TEST=1", "ORVANE_KEEP_BOUND=0"},
        {"ORVANE_UPLOAD_PIECES_TEST=0"},
    };
    for (const PiecesRow& row : PiecesRows()) {
        std::string checksum;
        for (const auto& route : routes) {
            SCOPED_TRACE(row.name + " " + route.back());
            const std::string got = CheckPiecesRow(*this, row, route);
            if (got == "skip") {
                GTEST_SKIP() << "llvm-mc is not available";
            }
            if (checksum.empty()) {
                checksum = got;
            }
            EXPECT_EQ(got, checksum);
        }
    }
}

// A draw with no vertex program (as a game may leave the registers) is
// skipped with a warning, direct or indirect: no pipeline is built without
// a vertex stage (lavapipe faulted creating one). The next draw draws.
TEST_F(DrawProbe, DrawsWithoutAVertexProgramAreSkipped) {
    const ProcessResult run = Probe({"no-vertex-program"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "direct draw recorded=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "indirect draw recorded=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "next recorded=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
    EXPECT_TRUE(Has(run.err, "Draw skipped: no vertex program is set")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A scripted stream executed as split draw records (every front before
// any back, each back over its record's registers) draws what the direct
// path draws: each back takes the pipeline and the stages its front saw,
// a special draw gets the front's jitter, a skipped draw runs only the
// prologue's first step, an indirect record takes the indirect tail.
// Validation with synchronisation validation stays silent.
TEST_F(DrawProbe, SplitDrawRecordsDrawWhatTheDirectPathDraws) {
    const ProcessResult run =
        Probe({"split"}, {"ORVANE_EMPTY_DRAWS=2",
                          "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_"
                          "VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The front: no lookup for a skipped or a special draw.
    EXPECT_TRUE(Has(run.out, "front: skipped skip=1 pipeline=null special class=1 pipeline=null\n"))
        << run.out;
    const std::vector<std::string> backs = {
        "back 0: records=+1 prologues=+1 special=+0 tails=+1 indirect_tails=+0 route=3\n",
        "back 1: records=+1 prologues=+1 special=+0 tails=+1 indirect_tails=+0 route=3\n",
        "back 2: records=+1 prologues=+1 special=+0 tails=+1 indirect_tails=+0 route=3\n",
        "back 3: records=+1 prologues=+1 special=+0 tails=+0 indirect_tails=+1 route=0\n",
        "back 4: records=+1 prologues=+1 special=+0 tails=+0 indirect_tails=+0 route=0\n",
        "back 5: records=+1 prologues=+1 special=+1 tails=+0 indirect_tails=+0 route=0\n",
        // The report the A1 census reads: a draw reaching the tail (not
        // indexed) and a special draw went the generic way; a skipped draw
        // and the indirect tail report nothing generic.
        "back 0 report: path=6 reason='not indexed'\n",
        "back 1 report: path=6 reason='not indexed'\n",
        "back 2 report: path=6 reason='not indexed'\n",
        "back 3 report: path=0 reason=''\n",
        "back 4 report: path=0 reason=''\n",
        "back 5 report: path=6 reason='special draw'\n",
    };
    for (const std::string& line : backs) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.out, "special jitter phase=2 jitter=0.25,-0.50\n")) << run.out;
    for (const char* step : {"0", "3", "5"}) {
        EXPECT_TRUE(Has(run.out, std::string{"step "} + step + ": texels=1024/1024 differing=0\n"))
            << run.out;
    }
    EXPECT_TRUE(Has(run.out, "step 0 split mismatches=0 ")) << run.out;
    EXPECT_FALSE(Has(run.out, "step 0 split mismatches=0 covered=0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "step 3 split mismatches=0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "step 5 slice3=ff8040c0\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// GPU-direct runs on the split draw records (native pass and viewport memo
// on, the recording worker running): 70 draws that differ only in a
// constant block draw what the direct path draws. The first record opens a
// run and the next 63 join it; the 65th closes it (reason 4) and opens the
// next run, which the last five join. Synchronisation validation stays
// silent over the indirect draws and their records written after them.
TEST_F(DrawProbe, NativeRunsDrawWhatTheDirectPathDraws) {
    const ProcessResult run =
        Probe({"native-run", "70"},
              {"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_"
               "VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "record 0 route=3\nrecord 1 route=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "native: opens=2 joins=68 open_fail=0 closes: c4=1 barriers_kept=0\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "runs: texels=1024/1024 differing=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "runs split mismatches=0 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A draw offered to a run reads vertices that a transfer wrote: the join's
// placement enters the vertex-read barrier in the buffer's state, so the
// draw, whose streams lie whole vertices on from the run's (the second
// draw joined with that shift), closes the run for the barrier, and the
// barrier is recorded before the draw's own path, which no longer asks for
// it; synchronisation validation sees the write and the vertex reads
// ordered. Without the native pass nothing opens and the same pixels show.
TEST_F(DrawProbe, NativeRunClosedForABarrierKeepsTheBarrier) {
    const std::vector<std::string> sync = {
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
    struct Row {
        std::vector<std::string> env;
        const char* stats;
    };
    const Row rows[] = {
        {{"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1"},
         "native: opens=2 joins=1 open_fail=0 closes: c9=1 barriers_kept=1\n"},
        {{"ORVANE_ASYNC_RECORDING=1"},
         "native: opens=0 joins=0 open_fail=0 closes: barriers_kept=0\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> env = row.env;
        env.insert(env.end(), sync.begin(), sync.end());
        const ProcessResult run = Probe({"native-barrier"}, env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, row.stats)) << run.out;
        EXPECT_TRUE(Has(run.out, "barrier split mismatches=0 ")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Draws whose constant blocks share a cached buffer with their indices: each
// run's opening leaves the buffer in the index-read state, so the next
// draw, which fits the run, needs a barrier for its constant reads and
// closes the run for it (reason 9); the barrier is kept and recorded before
// the draw's own path, which opens the next run. Synchronisation validation
// stays silent and the pixels are the CPU raster's.
TEST_F(DrawProbe, NativeRunClosedForABarrierAtAJoinKeepsItForTheDraw) {
    const ProcessResult run =
        Probe({"native-barrier-join"},
              {"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "native: opens=4 joins=0 open_fail=0 closes: c9=3 barriers_kept=3\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "barrier join split mismatches=0 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Legacy runs (pass mode 2): every indexed split draw record opens a run
// without a variant after its ordinary draw, and the next record's join
// probes what it would have been as a member; the record is then drawn the
// ordinary way and verified against the probe. Eight records give seven
// verified draws and no difference, the pixels are the CPU raster's and
// synchronisation validation stays silent. A difference planted in one
// probe is reported as a verify MISMATCH ("user data"); the pixels stay.
TEST_F(DrawProbe, LegacyRunsVerifyEachProbedDraw) {
    const std::vector<std::string> env = {
        "ORVANE_NATIVE_PASS=2", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1",
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
    const ProcessResult run = Probe({"native-legacy"}, env);
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "native: opens=0 joins=0 open_fail=0 closes: barriers_kept=0\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "legacy: verify draws=7 mismatches=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "legacy split mismatches=0 ")) << run.out;
    EXPECT_FALSE(Has(run.err, "MISMATCH")) << run.err;
    EXPECT_TRUE(Has(run.err, "NativePass verify: first probed draw of a legacy run alike\n"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "NativePass: opens=0 joins=0 open_fail=0 verify_draws=7 "
                             "verify_mismatch=0 "))
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");

    const ProcessResult planted = Probe({"native-legacy", "plant"}, env);
    ASSERT_EQ(planted.status, 0) << planted.out << planted.err;
    EXPECT_TRUE(Has(planted.out, "legacy: verify draws=7 mismatches=1\n")) << planted.out;
    EXPECT_TRUE(Has(planted.err, "NativePass verify MISMATCH: user data\n")) << planted.err;
    EXPECT_TRUE(Has(planted.out, "legacy split mismatches=0 ")) << planted.out;
    EXPECT_EQ(MessengerLines(planted.err, planted.out), "");

    // A draw whose streams are not the opener's closes the run (reason 8)
    // and is drawn without a verification; the run it opens closes the
    // same way at the next draw.
    const ProcessResult unfit = Probe({"native-legacy", "unfit"}, env);
    ASSERT_EQ(unfit.status, 0) << unfit.out << unfit.err;
    EXPECT_TRUE(Has(unfit.out, "native: opens=0 joins=0 open_fail=0 closes: c8=2 ")) << unfit.out;
    EXPECT_TRUE(Has(unfit.out, "legacy: verify draws=5 mismatches=0\n")) << unfit.out;
    EXPECT_TRUE(Has(unfit.out, "legacy split mismatches=0 ")) << unfit.out;
    EXPECT_EQ(MessengerLines(unfit.err, unfit.out), "");
}

// Native pipeline variants through split draw records. With shader dumps
// on, the variant's recompiled vertex stage is dumped as "native.spv"
// (permutation 0x4E41) and spirv-val accepts it for Vulkan 1.3; the run
// opens on the variant. A variant the driver refuses
// (ORVANE_REFUSE_VARIANT_TEST: every variant) is logged, the pipeline keeps
// no variant and every draw takes the ordinary path: no run opens and the
// pixels are the same.
TEST_F(DrawProbe, NativeVariantsDumpValidSpirvAndARefusedOneLeavesTheOrdinaryPath) {
    const std::vector<std::string> native = {
        "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1",
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
    struct Row {
        const char* name;
        std::vector<std::string> env;
        const char* log;
        const char* stats;
    };
    const Row rows[] = {
        {"built and dumped",
         {"TOVI_DUMP_SHADERS=1"},
         "NativePass: variant of pipeline ",
         "native: opens=1 joins=2 open_fail=0 closes: barriers_kept=0\n"},
        {"refused",
         {"ORVANE_REFUSE_VARIANT_TEST=1"},
         "refused by the driver - not used",
         "native: opens=0 joins=0 open_fail=0 closes: barriers_kept=0\n"},
    };
    const std::filesystem::path dumps =
        std::filesystem::path(testing_support::ScratchPath("vk_draw_user")) / "shader" / "dumps";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dumps);
        std::vector<std::string> env = native;
        env.insert(env.end(), row.env.begin(), row.env.end());
        const ProcessResult run = Probe({"native-run", "3"}, env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.err, row.log)) << run.err;
        EXPECT_TRUE(Has(run.out, row.stats)) << run.out;
        EXPECT_TRUE(Has(run.out, "runs: texels=1024/1024 differing=0\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "runs split mismatches=0 ")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
        if (row.env.front() != "TOVI_DUMP_SHADERS=1") {
            continue;
        }
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dumps, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("_20033.native.spv")) {
                found.push_back(entry.path());
            }
        }
        ASSERT_EQ(found.size(), 1u) << "no native.spv dump in " << dumps;
        EXPECT_TRUE(found[0].filename().string().starts_with("vs_")) << found[0];
        const std::string val = TOVI_SPIRV_VAL;
        if (val.empty()) {
            GTEST_SKIP() << "spirv-val is not installed";
        }
        const ProcessResult checked =
            testing_support::RunProgram({val, "--target-env", "vulkan1.3", found[0].string()});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
}

// An A2 stretch begun while a GPU-direct run is open closes the run under
// the last close counter (the stretch's commands assume no run is open); a
// stretch begun with no run open changes no close counter, and the records
// after it open runs again. (Each record's constant block is uploaded at
// its join, which closes the run before it with reason 10.) The pixels are the CPU raster's and
// synchronisation validation stays silent.
TEST_F(DrawProbe, AStretchClosesTheOpenNativeRun) {
    const ProcessResult run =
        Probe({"native-stretch"},
              {"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "open before the stretch=1\nopen after the stretch=0\n"
                             "native: opens=3 joins=0 open_fail=0 closes: c10=2 c15=1 "
                             "barriers_kept=0\n"
                             "native: opens=3 joins=0 open_fail=0 closes: c10=2 c15=1 "
                             "barriers_kept=0\n"
                             "native: opens=5 joins=0 open_fail=0 closes: c10=3 c15=1 "
                             "barriers_kept=0\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "stretch split mismatches=0 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Draws whose constant blocks the CPU writes right before each draw: a
// member fits the run, but its placement uploads its block (a transfer
// recorded after the run's draw), so the join closes with reason 10 and the
// draw takes its own path, which opens the next run. The upload carries
// its own barrier: synchronisation validation stays silent and the pixels
// are the CPU raster's, as without the native pass.
TEST_F(DrawProbe, NativeRunClosedByAnUploadOfItsMember) {
    struct Row {
        std::vector<std::string> env;
        const char* stats;
    };
    const Row rows[] = {
        {{"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_ASYNC_RECORDING=1"},
         "native: opens=4 joins=0 open_fail=0 closes: c10=3 barriers_kept=0\n"},
        {{"ORVANE_ASYNC_RECORDING=1"},
         "native: opens=0 joins=0 open_fail=0 closes: barriers_kept=0\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> env = row.env;
        env.push_back(
            "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
        const ProcessResult run = Probe({"native-upload"}, env);
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, row.stats)) << run.out;
        EXPECT_TRUE(Has(run.out, "upload split mismatches=0 ")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The split halves on two threads at once: the front's lookups and the
// back's stage views share the programs' Infos. Every record carries the
// pipeline, reaches the draw tail and leaves the direct path's texels;
// the front finds each built pipeline on the cache's shared lock and the
// back runs each tail on it, so neither waits for the other; validation
// with synchronisation validation stays silent. In lean mode 2 the same
// holds, and every record's stages are those of the front's lean capture.
// (Run under ThreadSanitizer: the Infos' lends are made under the cache's
// lock, shared or exclusive, and its lent-state lock.)
TEST_F(DrawProbe, SplitDrawHalvesOnTwoThreadsDrawWhatTheDirectPathDraws) {
    struct Row {
        const char* arg;
        const char* from_capture;
    };
    for (const Row& row : {Row{"", "split-threads: stages from the lean capture=0\n"},
                           Row{"lean2", "split-threads: stages from the lean capture=48\n"}}) {
        SCOPED_TRACE(row.arg);
        const ProcessResult run =
            Probe({"split-threads", row.arg},
                  {"VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "split-threads: records=48 with_pipeline=48 tails=48\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, "split-threads: shared fronts=48 tails=48\n")) << run.out;
        EXPECT_TRUE(Has(run.out, row.from_capture)) << run.out;
        EXPECT_TRUE(Has(run.out, "split-threads: texels=1024/1024 differing=0\n")) << run.out;
        EXPECT_FALSE(Has(run.err, "ThreadSanitizer")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A front capture matches the cache's state right after its lookup; it
// names what differs once the cache has moved on: another pipeline asked
// for, the same pipeline's Info bound with other user data, another key.
// The split front's lookup in lean mode 2 captures (also without a
// pipeline) and its record's stages come from the capture; off, nothing is
// captured.
TEST_F(DrawProbe, AFrontCaptureMatchesUntilTheCacheMovesOn) {
    const ProcessResult run = Probe({"front-capture"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = {
        "capture stages: pixel=1 vertex=1 words=16 fetch=1\n",
        "capture right after: match=1 reason=\n",
        "capture no pipeline: match=0 reason=pipeline\n",
        "capture same pipeline=1\n",
        "capture other user data: match=0 reason=user data words\n",
        "capture other pipeline=1\n",
        "capture other key: match=0 reason=key\n",
        "capture none: match=1 reason=\n",
        "lean2 draw: captured=1 pipeline=set capture=same stages_from_capture=1\n",
        "lean2 no vertex program: captured=1 pipeline=null capture=same stages_from_capture=0\n",
        "lean2 lean off: captured=0 pipeline=set capture=other stages_from_capture=0\n",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The read-only lookup on lavapipe: before the programs are compiled it
// gives up (reason 2); afterwards it finds the pipeline the exclusive
// lookup returns, also with other user data; a geometry stage gives reason
// 1; a key not built yet is compiled by LookupOrBuildGraphics, whose
// capture matches the cache, and then found read-only. With asynchronous
// pipelines the key queued for compilation gives reason 6 until the
// pipeline is published. Validation with synchronisation validation stays
// silent.
TEST_F(DrawProbe, TheReadOnlyLookupFindsWhatTheExclusiveOneFinds) {
    const std::string sync =
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    const ProcessResult run = Probe({"read-only-lookup"}, {sync});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = {
        "read-only first draw: reason=2 (unknown program) pipeline=null exclusive=set same=0\n",
        "read-only again: reason=0 (found) pipeline=set exclusive=set same=1\n",
        "read-only other user data: reason=0 (found) pipeline=set exclusive=set same=1\n",
        "read-only geometry stage: reason=1 (other stages) pipeline=null",
        "read-only build: pipeline=set capture match=1\n",
        "read-only blending: reason=0 (found) pipeline=set exclusive=set same=1\n",
        "read-only found: same=1\n",
        "read-only draw: covered=1\n",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");

    const ProcessResult async =
        Probe({"read-only-lookup", "async"}, {sync, "ORVANE_ASYNC_PIPELINES=1"});
    ASSERT_EQ(async.status, 0) << async.out << async.err;
    // The compile thread's pace decides when the queued pipeline appears:
    // the exclusive lookup right after the queued row may already find it,
    // and the published row finds it read-only once the exclusive lookup
    // took it in. The first and last rows do not depend on it.
    const std::vector<std::string> async_lines = {
        R"(read-only first draw: reason=2 \(unknown program\) pipeline=null exclusive=null same=1\n)",
        R"(read-only queued: reason=6 \(not built\) pipeline=null exclusive=(null same=1|set same=0)\n)",
        R"(read-only published: reason=(6 \(not built\) pipeline=null exclusive=set same=0|)"
        R"(0 \(found\) pipeline=set exclusive=set same=1)\n)",
        R"(read-only again: reason=0 \(found\) pipeline=set exclusive=set same=1\n)",
    };
    for (const std::string& line : async_lines) {
        EXPECT_TRUE(std::regex_search(async.out, std::regex(line))) << line << async.out;
    }
    EXPECT_EQ(MessengerLines(async.err, async.out), "");
}

// The lean workers decide draws with the renderer's services and the real
// pipeline cache (on a worker thread, from the prewalk's captures): before
// the normal lookup compiled the pipeline the draw stops with
// "pipeline-miss"; the two-level mode builds it and accepts the draw with
// the pipeline the normal lookup then finds, with the pixel and vertex
// stage blocks; after it the read-only lookup accepts it alike; 65 draws
// take 64 from the memo (with dynamic vertex input), the 64th hit verified
// without a mismatch; dry mode accepts without emitting; with
// ORVANE_EMPTY_DRAWS=2 a direct draw of no indices goes out skipped, without
// a pipeline, and an indirect one is decided as any draw; a special draw
// (no primitive type) goes out without a pipeline or stages. The 64th memo
// hit's lookup, planted to answer with another built pipeline, is counted
// as a mismatch, logged once, and its draw goes out with the lookup's
// pipeline. In native mode 2 DRAW_INDEX_2 carries the words of the hint NOP
// behind it; with the hint cut by the DCB's end (or no room for it) the
// walk stops with "overrun" at the draw, its registers untouched, while
// without native recording the draw goes out and the cut NOP stops the
// walk. With vertex inputs derived from a fetch subroutine, equal inputs
// keep the chain's generation (also across walks and at another address:
// only the layout counts), and another stride advances it once. Validation
// stays silent.
TEST_F(DrawProbe, TheLeanWorkersDecideDrawsWithTheRenderersServices) {
    // ORVANE_EMPTY_DRAWS=2 (read once) skips the direct draw of no indices.
    for (const bool empty_draws : {false, true}) {
        SCOPED_TRACE(empty_draws);
        const ProcessResult run = empty_draws ? Probe({"lean-decision"}, {"ORVANE_EMPTY_DRAWS=2"})
                                              : Probe({"lean-decision"}, {});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const bool dynamic = Has(run.out, "lean dynamic vertex input: 1\n");
        const std::string none = " hits=0 verified=0 mismatches=0 skip=0\n";
        const std::vector<std::string> lines = {
            "lean first: stop=pipeline-miss draws=0 dry=0 pipeline=null stages=0" + none,
            "lean two-level: stop=end draws=1 dry=0 pipeline=normal stages=2" + none,
            "lean read-only: stop=end draws=1 dry=0 pipeline=normal stages=2" + none,
            dynamic ? "lean memo: stop=end draws=65 dry=0 pipeline=normal stages=2 hits=64 "
                      "verified=1 mismatches=0 skip=0\n"
                    : "lean memo: stop=end draws=65 dry=0 pipeline=normal stages=2" + none,
            "lean dry: stop=end draws=0 dry=1 pipeline=null stages=0" + none,
            empty_draws ? "lean no indices: stop=end draws=1 dry=0 pipeline=null stages=0 hits=0 "
                          "verified=0 mismatches=0 skip=1\n"
                        : "lean no indices: stop=end draws=1 dry=0 pipeline=normal stages=2" + none,
            "lean indirect: stop=end draws=1 dry=0 pipeline=normal stages=2" + none,
            "lean special: stop=end draws=1 dry=0 pipeline=null stages=0" + none,
            // Without the memo every draw looks up: the planted answer is
            // the second draw's.
            dynamic ? "lean memo planted: stop=end draws=65 lookups=2 verified=1 mismatches=1 "
                      "first=normal hit=normal verifying=planted other_built=1\n"
                    : "lean memo planted: stop=end draws=65 lookups=65 verified=0 mismatches=0 "
                      "first=normal hit=normal verifying=normal other_built=1\n",
            "lean hint whole: stop=end at=10 opcode=0 draws=1 pipeline=normal hint=0xab,0xcd "
            "registers kept=0\n",
            "lean hint cut: stop=overrun at=0 opcode=0x27 draws=0 pipeline=null hint=0,0 "
            "registers kept=1\n",
            "lean hint no room: stop=overrun at=0 opcode=0x27 draws=0 pipeline=null hint=0,0 "
            "registers kept=1\n",
            "lean hint cut, native off: stop=overrun at=6 opcode=0x10 draws=1 pipeline=normal "
            "hint=0,0 registers kept=0\n",
            "lean fetching pipeline=set fetch=1\n",
            "lean inputs equal: stop=end draws=2 pipeline=normal bytes=64 generations=41,41 "
            "chain=41 strides=32,32 offsets=0,0\n",
            "lean inputs equal again: stop=end draws=1 pipeline=normal bytes=64 generations=41 "
            "chain=41 strides=32 offsets=0\n",
            "lean inputs other address: stop=end draws=1 pipeline=normal bytes=64 "
            "generations=41 chain=41 strides=32 offsets=256\n",
            "lean inputs other stride: stop=end draws=2 pipeline=normal bytes=64 "
            "generations=42,42 chain=42 strides=64,64 offsets=0,0\n",
        };
        for (const std::string& line : lines) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        // The planted mismatch is logged once (the first 8 of a process are).
        const std::string mismatch = "Lean memo VERIFY mismatch: pipeline memo ";
        const size_t logged = run.err.find(mismatch);
        if (dynamic) {
            EXPECT_NE(logged, std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(mismatch, logged + 1), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(logged, std::string::npos) << run.err;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The split channel's services beside the draw records: the input-repeat
// counts of the records that reach the draw tail (three of one pipeline
// and inputs, one with other user data), the draw-sample generator
// advanced once per direct record and never for an indirect one, a front
// fault under the pipeline cache's lock with its own line in ordinary
// and in lean mode 2, and DeriveSplitVertexInputs (nothing without a
// pipeline, a vertex stage or a fetch subroutine; otherwise what
// DeriveVertexInputs gives from the pipeline's fetch data). Validation
// with synchronisation validation stays silent.
TEST_F(DrawProbe, SplitServicesBesideTheDrawRecords) {
    const ProcessResult run =
        Probe({"split-services"},
              {"ORVANE_EMPTY_DRAWS=2", "ORVANE_DRAW_REPEAT_STATS=1", "ORVANE_DRAW_SAMPLE=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = {
        "sample generator: direct records=5 advanced once each=1\n",
        "input repeat: draws=4 same_pipeline=3 same_inputs=2\n",
        "front fault in lock (lean 0): forwarded=1\n",
        "front fault in lock (lean 2): forwarded=1\n",
        "derive no pipeline: size=0 attributes=0\n",
        "derive no fetch: size=0 attributes=0\n",
        "fetching pipeline=set fetch=1\n",
        "derive no vertex stage: size=0 attributes=0\n",
        "derive fetching: size=64 attributes=1 same_as_direct=1 stride=32 address_ok=1\n",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.err, "Split front: guest-memory fault at ")) << run.err;
    EXPECT_TRUE(Has(run.err, "Lean L2: FRONT fault under the pipeline cache lock at ")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The split halves' censuses and statistics. The front notes each direct
// draw in the split-hazard statistics (also an empty one, never an
// indirect or a special one; Draw notes its own), and the no-particles
// skip leaves a draw with only the particle pixel program alone. The back's
// prologue, for a draw that proceeds, puts the vertex program in the
// async-compute census, clears the argument address (which the indirect
// tail then sets) and tells the buffer cache a draw with its pixel program
// is current; an empty or a special draw leaves the census as it was. The
// native timing counts the one generic draw tail, with its reason.
TEST_F(DrawProbe, SplitHalvesFeedTheirCensusesAndStatistics) {
    const ProcessResult run =
        Probe({"split-census"},
              {"ORVANE_EMPTY_DRAWS=2", "ORVANE_SPLIT_HAZARD_STATS=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = {
        "census step 0: hazard=+1 skip=0 vs=vertex args=0 draw_current=1 ps=24dad4be\n",
        "census step 3: hazard=+0 skip=0 vs=vertex args=arguments draw_current=1 ps=24dad4be\n",
        "census step 4: hazard=+1 skip=1 vs=untouched args=untouched draw_current=1 "
        "ps=24dad4be\n",
        "census step 5: hazard=+0 skip=0 vs=untouched args=untouched draw_current=1 "
        "ps=24dad4be\n",
        "direct draw: hazard=+1\n",
        "member: ordinary=1 skip=0 pipeline=set particles=+0\n",
        "timing: generic=1 full_untextured=1 joins=0 opener=0\n",
        "timing: why_other=not indexed: n=1 lines=6\n",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace

} // namespace vk_draw_test
