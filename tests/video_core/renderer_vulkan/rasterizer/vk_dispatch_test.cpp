// Dispatches through the rasterizer's DispatchDirect and DispatchIndirect
// on lavapipe under Xvfb with the validation layer and synchronisation
// validation on, through the dispatch probe: an llvm-mc compute program
// writes guest memory that the CPU then reads back. Any validation message
// fails a test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_dispatch_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class DispatchProbe : public vk_probe::ProbeTest {
protected:
    // The CPU's reads of GPU-written words fault them back (read-protect
    // mode of the readbacks).
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.insert(env.begin(), "TOVI_READBACKS=2");
        ProcessResult run =
            vk_probe::RunProbe({.program = TOVI_DISPATCH_PROBE, .user_folder = "vk_dispatch_user"},
                               std::move(args), env);
        if (Has(run.out, "assemble failed")) {
            skipped = true;
        }
        return run;
    }
    bool skipped = false;
};

// Direct dispatches of 16 and 3 groups write exactly their threads' words,
// recorded as commands and folded into draw packets alike.
TEST_F(DispatchProbe, DirectDispatchesWriteTheirThreadsWords) {
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{},
          std::vector<std::string>{"ORVANE_DRAW_PACKET=1", "ORVANE_ASYNC_RECORDING=1"}}) {
        SCOPED_TRACE(env.empty() ? "commands" : "packets");
        const ProcessResult run = Probe({"direct"}, env);
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "groups 16 ok=1\n")) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "groups 3 ok=1\n")) << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Group counts a dispatch wrote are read by the next indirect dispatch
// (through the clamp pass, which reads them into a copy of its own) after
// one barrier over them; a second indirect dispatch from the unchanged
// buffer needs none there, while each clamped copy gets its barrier towards
// the indirect read.
TEST_F(DispatchProbe, IndirectDispatchReadsGpuWrittenCountsAfterOneBarrier) {
    const ProcessResult run = Probe({"indirect"});
    if (skipped) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "pass 0 ok=1\n")) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "pass 1 ok=1\n")) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "indirect barriers first=1 second=0 dispatches=2\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "clamped copies first=1 second=1 (passes 2)\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A shader-written group count of 2^32-1 (which would keep the device busy
// for good) is clamped on the GPU to the device's limit: that many groups
// write their words, the next group's words stay as they were.
TEST_F(DispatchProbe, AShaderWrittenCountOfTwoTo32Minus1RunsTheDevicesLimitOfGroups) {
    const ProcessResult run = Probe({"indirect-clamp"});
    if (skipped) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    if (Has(run.out, "too many groups for the probe")) {
        GTEST_SKIP() << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, ": wrong=0 written past=0 clamp passes=1\n")) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// ORVANE_FLUSH_EVERY_OPS=1 ends every dispatch with a flush; unset, none.
TEST_F(DispatchProbe, FlushEveryOpsFlushesAfterEachDispatch) {
    for (const auto& [env, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "forced flushes=0\n"}, {{"ORVANE_FLUSH_EVERY_OPS=1"}, "forced flushes=3\n"}}) {
        const ProcessResult run = Probe({"flushes"}, env);
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, line)) << run.out;
    }
}

// An armed early cut is taken once by the dispatch tail (modes unset, 0
// and 1) or only by the back end's late call (mode 2); met on a lane it is
// deferred and stays armed until a call on the main stream.
TEST_F(DispatchProbe, ArmedEarlyCutIsTakenOnceWhereItsModeSays) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> tail_takes = {
        "after dispatch: armed=0 taken=1 deferred=0\n",
        "after late call: armed=0 taken=1 deferred=0\n", "on a lane: armed=1 taken=1 deferred=1\n",
        "back on the main stream: armed=0 taken=2 deferred=1\n"};
    const std::vector<Case> cases = {
        {{}, tail_takes},
        {{"ORVANE_READBACK_EARLY_CUT=0"}, tail_takes},
        {{"ORVANE_READBACK_EARLY_CUT=1"}, tail_takes},
        {{"ORVANE_READBACK_EARLY_CUT=2"},
         {"after dispatch: armed=1 taken=0 deferred=0\n",
          "after late call: armed=0 taken=1 deferred=0\n",
          "on a lane: armed=1 taken=1 deferred=1\n",
          "back on the main stream: armed=0 taken=2 deferred=1\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
        const ProcessResult run = Probe({"early-cut"}, c.env);
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Dispatch records on the async-compute lane: a compute-queue record the
// candidate rules accept counts once in the lane's dispatch counters (on
// the lane, or planned for it and kept on the main stream); a
// graphics-queue record counts in neither; the words are right and
// validation with synchronisation validation stays silent.
TEST_F(DispatchProbe, LaneDispatchesAreCountedByWhereTheyRan) {
    const ProcessResult run =
        Probe({"lane-dispatch"},
              {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
               "ORVANE_ASC_LANE=1",
               "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "lane mode=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "compute queue: lane+planned_main=+1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "graphics queue: lane+planned_main=+0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "words ok=1\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The stream choice of a compute-queue dispatch that reads what the
// graphics queue's dispatch just wrote, behind the one-queue seam: mode 1
// demotes it (reason written) and records nothing else; mode 2 flushes the
// main stream once and records it on the async stream. A dispatch whose
// binding made a buffer is demoted (struct) and never flushes. The words
// are the two adds' in both, and synchronisation validation stays silent.
TEST_F(DispatchProbe, AConflictingCandidateIsDemotedOrFlushesTheMainStreamOnce) {
    struct Row {
        const char* mode;
        const char* line;
    };
    const Row rows[] = {
        {"1", "second: demoted=+1 struct=+0 written=+1 main_flushes=+0 async=+0 main_tick=+0 "
              "stream_after=0\n"},
        {"2", "second: demoted=+0 struct=+0 written=+0 main_flushes=+1 async=+1 main_tick=+1 "
              "stream_after=0\n"},
    };
    for (const Row& row : rows) {
        const ProcessResult run =
            Probe({"asc-flush"},
                  {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
                   std::string{"ORVANE_ASC_STREAM="} + row.mode,
                   "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // The first time round the binding made the output's buffer: the
        // cache's structure moved, so the dispatch is demoted and nothing
        // is flushed, in either mode.
        for (const char* line : {"asc stream=1\n",
                                 "first: demoted=+1 struct=+1 written=+0 main_flushes=+0 async=+0 "
                                 "main_tick=+0 stream_after=0\n",
                                 row.line, "words ok=1\n"}) {
            EXPECT_TRUE(Has(run.out, line)) << row.mode << ": " << line << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << row.mode;
    }
}

// The async-compute census's context of a dispatch record: kind 3 for a
// compute queue's, 2 for the graphics queue's, each with the program's
// hash; the draw census's inputs are reset and no draw is current. The
// words are the add program's.
TEST_F(DispatchProbe, DispatchRecordsSetTheBindingCensusContext) {
    const ProcessResult run = Probe({"census-dispatch"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line :
         {"census queue 1: kind=3 hash=d6 draw_current=0 vs=0 args=0\n",
          "census queue 0: kind=2 hash=d6 draw_current=0 vs=0 args=0\n", "words ok=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A dispatch's bindings run under its producer tag: the output it writes
// enters the per-tick write ring (and so the fault path's writer lookup)
// as kind 3 from a compute queue and kind 2 from the graphics queue, with
// the program's hash, which the lane probe's window over its input keeps as
// the read's identity; the tag is cleared after each. The words are the add
// program's.
TEST_F(DispatchProbe, DispatchRecordsNameTheirWritesAndReads) {
    const ProcessResult run = Probe({"producer-tags"});
    if (Has(run.out, "assemble failed")) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line :
         {"queue 1 writer kind=3 id=d7 stamp=d7 after kind=0 id=0\n",
          "queue 0 writer kind=2 id=d7 stamp=d7 after kind=0 id=0\n", "words ok=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Dispatch records of one guest run with nothing recorded between them
// share a chain, which the bindings pass to the buffer barriers as their
// scope; a flush starts another chain. Within a chain a dispatch still
// waits for what an earlier one wrote: the second reads the first's
// output (one barrier for it, one for its own fresh output), the third
// overwrites what the second read (one), the fourth reads what nobody
// wrote since the chain read it (none for its input, one for its fresh
// output). The smart rule keeps the chain as the output buffer's scope;
// the plain rule has no scope and gives the same barriers. Words are
// right and synchronisation validation stays silent.
TEST_F(DispatchProbe, ChainedDispatchesShareAScopeButWaitForEachOthersWrites) {
    const std::vector<std::string> counts = {
        "first: chain=1 continued=0 barriers=2 ", "second: chain=1 continued=1 barriers=2 ",
        "third: chain=1 continued=1 barriers=1 ", "fourth: chain=1 continued=1 barriers=1 ",
        "after a flush: chain=2 continued=0 barriers=2 "};
    for (const char* rule : {"0", "1"}) {
        SCOPED_TRACE(std::string{"ORVANE_SMART_BUFFER_BARRIERS="} + rule);
        const ProcessResult run =
            Probe({"chain-barriers"},
                  {"ORVANE_ASYNC_RECORDING=1", std::string{"ORVANE_SMART_BUFFER_BARRIERS="} + rule,
                   "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string scope =
            std::string{rule} == "1" ? "output_scope=chain\n" : "output_scope=none\n";
        for (const std::string& line : counts) {
            EXPECT_TRUE(Has(run.out, line + scope)) << line << run.out;
        }
        EXPECT_TRUE(Has(run.out, "words ok=1\n")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_dispatch_test
