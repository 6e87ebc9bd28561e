// Pipelines on lavapipe under Xvfb with the validation layer, through the
// pipeline probe: compute pipelines built at once and on the compile pool,
// bound through push descriptors and through descriptor sets, dispatched
// and read back; graphics pipelines for a matrix of keys. Any message of the validation layer fails
// a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_pipeline_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class VulkanPipelines : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_PIPELINE_PROBE,
                                   .user_folder = "vk_pipeline_user",
                                   .sync_validation = false},
                                  std::move(args), env);
    }
};

// The prepared-pipeline fast path on lavapipe: the second lookup seeds, the
// third and fourth hit; in verify mode the normal path agrees with both
// hits. A replaced module makes the entry stale (the next lookup builds
// through the normal path); a geometry draw is not eligible.
TEST_F(VulkanPipelines, PreparedPipelinesAnswerRepeatedDraws) {
    struct Case {
        const char* mode;
        const char* first;
    };
    const Case cases[] = {
        {"plain", "prepared same=1 seeds=1 hits=2 verified=0 seed_rejects=0 entries=4096"},
        {"verify", "prepared same=1 seeds=1 hits=2 verified=2 seed_rejects=0 entries=4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const ProcessResult run = Probe({"prepared", c.mode});
        if (run.status == 3) {
            GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.first)) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "prepared stale=1 rebuilt=1")) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "prepared geometry_ineligible=1")) << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err), "") << run.err;
    }
}

// A prepared-pipeline hit fills both runtime slots from its entry and moves
// no program's Info: it ends the kept program answers of another register
// file, whose next key passes look their stages up whole, and every lookup
// leaves the key and the slots the pipeline is built from as a cache
// without memos leaves them; the answers are kept again afterwards.
TEST_F(VulkanPipelines, APreparedHitEndsTheKeptProgramAnswers) {
    const ProcessResult run = Probe({"prepared-kept"});
    if (run.status == 3) {
        GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "prepared kept built=1 answered=5 hit=1 moved=0 after_hit=0 "
                             "again=4 differ=0"))
        << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err), "") << run.err;
}

// The profile takes the device's subgroup width, and asks for shared-memory
// barriers exactly when the device's subgroups are narrower than the
// console's 64-lane wave or its driver needs them (NVIDIA's, KosmicKrisp).
TEST_F(VulkanPipelines, ProfileFollowsTheDevice) {
    const ProcessResult run = Probe({"profile"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    unsigned profile_size = 0, device_size = 0, driver = 0, profile_shared = 0, device_shared = 0;
    int lds = -1;
    const size_t at = run.out.find("profile subgroup_size=");
    const size_t device_at = run.out.find("device subgroup_size=");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_NE(device_at, std::string::npos) << run.out;
    ASSERT_EQ(std::sscanf(run.out.c_str() + at,
                          "profile subgroup_size=%u needs_lds_barriers=%d max_shared=%u",
                          &profile_size, &lds, &profile_shared),
              3);
    ASSERT_EQ(std::sscanf(run.out.c_str() + device_at,
                          "device subgroup_size=%u driver=%u max_shared=%u", &device_size, &driver,
                          &device_shared),
              3);
    EXPECT_EQ(profile_size, device_size);
    EXPECT_EQ(profile_shared, device_shared);
    EXPECT_EQ(lds == 1, device_size < 64 || driver == 4 || driver == 28) << run.out;
    // lavapipe runs a workgroup as subgroups of 4 to 16 lanes.
    if (driver == 13) {
        EXPECT_LT(device_size, 64u);
        EXPECT_EQ(lds, 1);
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPipelines, ComputeDispatchesMatchTheCpu) {
    struct Case {
        const char* buffers;
        std::vector<std::string> env;
        std::string expect;
    };
    // lavapipe allows 32 push descriptors (and 32 storage buffers per
    // stage): 31 bindings are pushed, 32 go into a descriptor set, and past
    // 32 the pipeline is not built (its layout would be invalid: the driver
    // wrote out of bounds with 34).
    const std::string run_ok = " named=cs_0x0000000000c0ffee wrong=0";
    const Case cases[] = {
        {"2", {}, "buffers=2 push_descriptors=1 deferred=0" + run_ok},
        {"31", {}, "buffers=31 push_descriptors=1 deferred=0" + run_ok},
        {"32", {}, "buffers=32 push_descriptors=0 deferred=0" + run_ok},
        {"2",
         {"ORVANE_ASYNC_COMPUTE_PIPELINES=1"},
         "buffers=2 push_descriptors=1 deferred=1" + run_ok},
        {"32",
         {"ORVANE_ASYNC_COMPUTE_PIPELINES=1", "ORVANE_ASYNC_COMPUTE_THREADS=2"},
         "buffers=32 push_descriptors=0 deferred=1" + run_ok},
        {"34", {}, "buffers=34 not built"},
        {"40", {"ORVANE_ASYNC_COMPUTE_PIPELINES=1"}, "buffers=40 not built"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        const ProcessResult run = Probe({"compute", c.buffers}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "compute " + c.expect + "\n")) << run.out;
        EXPECT_EQ(Has(c.expect, "not built"),
                  Has(run.err, std::string{"needs more descriptors than the device allows "
                                           "(compute: storage buffers "} +
                                   c.buffers + " of 32"))
            << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
        if (c.env.size() == 2) {
            EXPECT_TRUE(Has(run.err, "AsyncCompute: 2 compile threads")) << run.err;
        }
    }
}

TEST_F(VulkanPipelines, AKeyMatrixBuildsGraphicsPipelines) {
    const ProcessResult run = Probe({"graphics"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "graphics pipelines=16 built=16 named=fs_0x0000000000000022,"
                             "vs_0x0000000000000011"))
        << run.out;
    // Rectangle and quad lists get the auxiliary tessellation shaders.
    for (const char* line :
         {"graphics rects: built tess=1", "graphics quads: built tess=1",
          "graphics triangles: built tess=0", "graphics 4 samples: built tess=0 samples=4"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPipelines, TheParticleSortRepairMergesLikeTheCpu) {
    struct Case {
        const char* first_width;
        std::vector<std::string> env;
        const char* expect;
    };
    const Case cases[] = {
        // Runs of 1 and of 2 merged up to runs of 64 (the CPU's merge), the
        // indirect count written; never deferred.
        {"2",
         {"ORVANE_SMOKE_SORT_SYNC=1", "ORVANE_ASYNC_COMPUTE_PIPELINES=1"},
         "sort replaced=1 handle=1 deferred=0 wrong=0 indirect=1024 hits=0"},
        {"4", {"ORVANE_SMOKE_SORT_SYNC=1"}, "sort replaced=1 handle=1 deferred=0 wrong=0"},
        // A first width of 0 returns at once: one hit per workgroup, the
        // elements untouched, the count still written.
        {"0", {"ORVANE_SMOKE_SORT_SYNC=1"}, "wrong=0 indirect=1024 hits=4"},
        // The verification counters: one checked dispatch, no violation.
        {"2",
         {"ORVANE_SMOKE_SORT_SYNC=1", "ORVANE_SORT_VERIFY=1"},
         "wrong=0 indirect=1024 hits=0 checked=1 in_viol=0 out_viol=0"},
        // Exactly "1" turns the repair on.
        {"2", {"ORVANE_SMOKE_SORT_SYNC=11"}, "sort replaced=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        const ProcessResult run = Probe({"sort", c.first_width}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.expect)) << run.out << run.err;
        EXPECT_EQ(Has(run.err, "Smoke sort synchronization enabled for 0xa16fa93a, "
                               "preloading=false"),
                  !Has(c.expect, "replaced=0"))
            << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A pipeline of more than 64 bindings keeps a descriptor-write guard: its
// table spans all 68, a write at binding 67 stays and those at 68 and past
// are dropped (with the Critical line) before they could reach the driver.
TEST_F(VulkanPipelines, APipelineOfMoreThan64BindingsIsGuarded) {
    const ProcessResult run = Probe({"wide-guard"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "wide-guard handle=1 bindings=68 table=68 dropped=2 kept=0,64,67,\n"))
        << run.out << run.err;
    EXPECT_TRUE(Has(run.err, "Graphics push with 2 writes outside the 68-binding table"))
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPipelines, GpuDirectBuffersFollowTheRecords) {
    struct Case {
        std::vector<std::string> env;
        const char* expect;
    };
    const Case cases[] = {
        {{}, "records=0 table=-1 report=-1 vertex=-1 bindings=1"},
        {{"ORVANE_NATIVE_GPU_DIRECT=1"}, "records=0 table=1 report=-1 vertex=-1 bindings=2"},
        {{"ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PT=2"},
         "records=0 table=1 report=2 vertex=-1 bindings=3"},
        {{"ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PT=1"},
         "records=0 table=1 report=-1 vertex=-1 bindings=2"},
        // The report needs the table.
        {{"ORVANE_NATIVE_GPU_DIRECT=2", "ORVANE_NATIVE_PT=2"},
         "records=0 table=-1 report=-1 vertex=-1 bindings=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        const ProcessResult run = Probe({"gpu-direct"}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("gpu-direct handle=1 ") + c.expect))
            << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// With the blob store open, a graphics and a compute pipeline compiled
// through the cache leave their meta, SPIR-V and pipeline blobs, which read
// back equal to what the cache holds.
TEST_F(VulkanPipelines, CompiledPipelinesAreStoredAndReadBackEqual) {
    const ProcessResult run = Probe({"store"});
    if (run.status == 3) {
        GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "store metas=3 equal=3 spirv=3 equal=3 keys=2 equal=2"))
        << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The precompile at boot on lavapipe, run by the warm-up: two programs of a
// stored program's binding shape are built from a dump folder as compute
// pipelines (beside the stored one the warm-up preloads) with guessed metas; a live dispatch with
// the guessed context uses its pipeline as built, one with another stride retires the program, and
// the next boot leaves the retired guess out.
TEST_F(VulkanPipelines, PrecompiledProgramsServeOrRetireAtTheirFirstDispatch) {
    const ProcessResult run = Probe({"precompile"});
    if (run.status == 3) {
        GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "precompile listed=3 programs=2 permutations=2 pipelines=3 "
                             "guessed_metas=2"))
        << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "precompile live hit_reused=1 miss_retired=1 miss_pipeline=1"))
        << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "precompile next boot retired_guess_loaded=0 live_loaded=1"))
        << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPipelines, TheCacheLooksUpGuestProgramsOnceAndReplacesModules) {
    struct Case {
        std::vector<std::string> env;
        const char* compute;
    };
    const Case cases[] = {
        {{}, "compute lookup same=1 handle=1 deferred=0 built=3 by_module=1"},
        {{"ORVANE_ASYNC_COMPUTE_PIPELINES=1"},
         "compute lookup same=1 handle=1 deferred=1 built=3 by_module=1"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"lookup"}, c.env);
        if (run.status == 3) {
            GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "graphics lookup same=1 handle=1 strip_differs=1 built=2 "
                                 "by_ps_module=2 relock_refused=1"))
            << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.compute)) << run.out << run.err;
        // Replacing a module no program has still marks prepared pipelines
        // stale; replacing the pixel program's drops both pipelines built
        // from it, and the next lookup builds one again.
        EXPECT_TRUE(Has(run.out, "replace unused=0 replaced=1 in_program=1 generation=2 "
                                 "graphics_left=0 listed=0 rebuilt=1 built=4"))
            << run.out << run.err;
        // A damaged stored entry stops the warm-up, not the cache.
        EXPECT_TRUE(Has(run.out, "Shader cache: a damaged entry stopped the warm-up early\n"))
            << run.out;
        EXPECT_TRUE(Has(run.err, "<Warning>"));
        EXPECT_TRUE(Has(run.err, "Shader cache: a damaged entry stopped the warm-up; the rest is "
                                 "built while playing"))
            << run.err;
        // The repeated lookup logs nothing: one line per pipeline built.
        EXPECT_EQ(vk_probe::Count(run.err, "Compiling graphics pipeline"), 3u) << run.err;
        EXPECT_EQ(vk_probe::Count(run.err, "Compiling compute pipeline"), 1u) << run.err;
        EXPECT_EQ(vk_probe::Count(run.err, "PipelineCompile: hash="), 3u) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A draw looked up again with nothing changed takes its last answer; every
// change the whole lookup would see ends it: the repeated lookups (exclusive
// and read-only) leave the cache's key, stage Infos and the scratch as the
// whole lookup does, after a compute lookup and after another register
// file bound other user data; each write of a stage program's Info (its
// words refreshed, its code address, its user data or flattened buffer lent)
// is seen by the next lookup; the file written again with its own words
// keeps the answer, a word written away and back does not (then does);
// another program put at the pixel program's
// address is compiled (read-only: reason 2 first), a register write gives
// another pipeline (the compute pipeline counts among those built), and a
// record that is gone refuses the draw with one miss reported per lookup.
// A lookup with every stage captured (a lean worker's) is kept too, and
// each captured input changed answers as a fresh scratch's whole lookup.
TEST_F(VulkanPipelines, ARepeatedDrawAnswersAsTheWholeLookup) {
    const ProcessResult run = Probe({"repeated"});
    if (run.status == 3) {
        GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = {
        "repeated same=1 built=1 state_same=1\n",
        "repeated after compute: compute=1 moved=1 same=1 state_same=1\n",
        "repeated after other user data: other_same=1 other_word=1 same=1 state_same=1\n",
        "repeated after info writes: rows=8/8 state_same=1\n",
        "repeated rewritten with its words: same=1 by_words=1 state_same=1 other=1 back=1\n",
        "repeated read-only same=1 scratch_same=1 clock_step=2\n",
        "repeated captured: same=1 kept=1 scratch_same=1 changes_alike=6/6\n",
        // Built: the draw, the compute pipeline, the masked draw, the new
        // program's.
        "repeated new program: read_only=null reason=2 exclusive_new=1 program=1 built=4\n",
        "repeated register write: kept=1 other=1 read_only_same=1\n",
        "repeated lost record: exclusive=null read_only=null reason=2\n",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    const size_t gone = run.err.find("-- record gone --");
    ASSERT_NE(gone, std::string::npos) << run.err;
    const std::string after = run.err.substr(gone);
    EXPECT_EQ(vk_probe::Count(after, "Shader binary info not found"), 2u) << after;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPipelines, NewKeysCompileAsynchronouslyWhileTheirDrawsAreSkipped) {
    struct Case {
        std::vector<std::string> env;
        unsigned fewest_skipped, most_skipped;
        bool threads_line;
    };
    // With the switch, the two new keys' first draws are skipped, and so is
    // each repeat of a key still compiling (how many of the four depends on
    // the compiler threads' speed); every skipped draw is counted as a
    // pending one, and once the threads are idle both keys are published
    // and all four draws are drawn. A depth-clearing draw is built at once.
    // Any other value than exactly "1" leaves the switch off.
    const Case cases[] = {
        {{"ORVANE_ASYNC_PIPELINES=1", "ORVANE_ASYNC_PIPELINE_THREADS=2"}, 2, 4, true},
        {{"ORVANE_ASYNC_PIPELINES=true"}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env[0]);
        const ProcessResult run = Probe({"async"}, c.env);
        if (run.status == 3) {
            GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const size_t line = run.out.find("async skipped=");
        ASSERT_NE(line, std::string::npos) << run.out;
        unsigned skipped = 0, clear_at_once = 0, published = 0, pending = 0, built = 0;
        unsigned drawn_later = 0;
        unsigned long long pending_draws = 0;
        ASSERT_EQ(std::sscanf(run.out.c_str() + line,
                              "async skipped=%u clear_at_once=%u published=%u pending_draws=%llu "
                              "pending=%u built=%u drawn_later=%u",
                              &skipped, &clear_at_once, &published, &pending_draws, &pending,
                              &built, &drawn_later),
                  7)
            << run.out;
        EXPECT_GE(skipped, c.fewest_skipped) << run.out;
        EXPECT_LE(skipped, c.most_skipped) << run.out;
        EXPECT_EQ(pending_draws, skipped) << run.out;
        EXPECT_EQ(clear_at_once, 1u) << run.out;
        EXPECT_EQ(published, 1u) << run.out;
        EXPECT_EQ(pending, 0u) << run.out;
        EXPECT_EQ(built, 3u) << run.out;
        EXPECT_EQ(drawn_later, 4u) << run.out;
        EXPECT_EQ(Has(run.err, "AsyncPipelines: 2 compiler threads"), c.threads_line) << run.err;
        // Exactly the two skipped keys are published before the probe's
        // teardown part; what it leaves in flight may or may not be.
        const size_t teardown = run.err.find(vk_probe::kAsyncTeardownMark);
        ASSERT_NE(teardown, std::string::npos) << run.err;
        EXPECT_EQ(vk_probe::Count(run.err.substr(0, teardown), "async=true"),
                  c.threads_line ? 2u : 0u)
            << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The graphics library's shut-down ends the pipeline cache's compiler
// threads before exit runs the driver's handlers (a compiler thread naming
// its pipeline inside the driver then faulted): with two graphics keys and
// two compute jobs in flight, none of the compiler threads is left once the
// stop returns, every compute job is built, and a key looked up afterwards
// is built in its lookup without starting a thread.
TEST_F(VulkanPipelines, TheStopAtTheEndLeavesNoCompilerThreadRunning) {
    const ProcessResult run =
        Probe({"async-stop"}, {"ORVANE_ASYNC_PIPELINES=1", "ORVANE_ASYNC_PIPELINE_THREADS=2"});
    if (run.status == 3) {
        GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const size_t line = run.out.find("async stop skipped=");
    ASSERT_NE(line, std::string::npos) << run.out;
    unsigned skipped = 0, before = 0, after = 0, built = 0, later = 0, threads_later = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + line,
                          "async stop skipped=%u threads_before=%u threads_after=%u "
                          "compute_built=%u later_built=%u threads_later=%u",
                          &skipped, &before, &after, &built, &later, &threads_later),
              6)
        << run.out;
    EXPECT_EQ(skipped, 2u) << run.out;
    EXPECT_GE(before, 1u) << run.out;
    EXPECT_EQ(after, 0u) << run.out;
    EXPECT_EQ(built, 2u) << run.out;
    EXPECT_EQ(later, 1u) << run.out;
    EXPECT_EQ(threads_later, 0u) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Exit with seven graphics keys in flight on the compiler threads, after
// the stop the shut-down makes: every run ends with status 0. (Without the
// stop, 4 runs of 36 faulted in SetObjectName on a compiler thread
// while exit tore the validation layer down.)
TEST_F(VulkanPipelines, ExitAfterTheStopWithCompilesInFlightEndsCleanlyEveryTime) {
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const ProcessResult run =
            Probe({"async-exit"}, {"ORVANE_ASYNC_PIPELINES=1", "ORVANE_ASYNC_PIPELINE_THREADS=2"});
        if (run.status == 3) {
            GTEST_SKIP() << "llvm-mc-14 is not installed: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_TRUE(Has(run.out, "async exit queued=7 threads=0")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_pipeline_test
