// The pipeline cache's lock between the split command processor's two
// threads: the back (or its translation worker) waits for it while the front
// holds it and waits for the back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "tests/support/event_bound.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace {

using AmdGpu::Liverpool;
using Vulkan::PipelineCache;

Vulkan::PipelineDeviceFacts NoFacts() {
    return {};
}

// The two draws' halves: the front prepares the second while the back (or
// its translation worker) runs the first.
struct FrontPostRun {
    PipelineCache* cache;
    Liverpool* liverpool;
    bool front_exclusive;
    bool back_exclusive;
    bool posted_reads;
    std::atomic<u32> prepared{0};
    std::atomic<u32> executed{0};
    std::atomic<bool> front_holds{false};
    std::atomic<bool> back_asks{false};
    std::atomic<bool> posted_ran{false};
    std::atomic<bool> back_in{false};
    // Whether the first draw and the posted command ran on the back's own
    // thread.
    std::atomic<bool> first_on_back{false};
    std::atomic<bool> posted_on_back{false};
};
FrontPostRun* g_run = nullptr;

// The front's half of the second draw: its lookup holds the lock, and a
// guest-memory fault there is resolved on the back (the post and wait the
// buffer cache makes for a thread other than the back).
void PrepareHoldingTheLock(const Liverpool&, AmdGpu::CpSplit::SplitDraw&,
                           AmdGpu::CpSplit::FrontStages&) {
    FrontPostRun& run = *g_run;
    if (run.prepared.fetch_add(1) != 1) {
        return;
    }
    std::unique_lock<Vulkan::CacheMutex> exclusive;
    std::shared_lock<Vulkan::CacheMutex> shared;
    if (run.front_exclusive) {
        exclusive = run.cache->LockExclusiveServicing();
    } else {
        shared = run.cache->LockShared();
    }
    run.front_holds = true;
    while (!run.back_asks.load()) {
        std::this_thread::yield();
    }
    auto fault = [] {
        g_run->posted_on_back = g_run->liverpool->IsCpThread();
        if (g_run->posted_reads) {
            const auto shared = g_run->cache->LockShared();
        }
        g_run->posted_ran = true;
    };
    run.liverpool->PostAndWait(fault);
}

// The back's half of the first draw: its tail asks for the lock the front
// holds, exclusively (an indirect draw's, a dispatch's) or shared (a direct
// draw's).
void ExecuteAskingForTheLock(Liverpool& self, const AmdGpu::CpSplit::RecordHeader& header) {
    FrontPostRun& run = *g_run;
    if (run.executed.fetch_add(1) == 0) {
        run.first_on_back = self.IsCpThread();
        while (!run.front_holds.load()) {
            std::this_thread::yield();
        }
        run.back_asks = true;
        if (run.back_exclusive) {
            const auto lock = run.cache->LockExclusiveServicing();
        } else {
            const PipelineCache::SharedHold hold{*run.cache};
        }
        run.back_in = true;
    }
    self.ExecuteDrawRecord(header);
}

// The posted command may read the cache itself: its shared request passes
// the waiting writer's queued claim, which waits for the front's hold.
struct LockCase {
    const char* name;
    bool front_exclusive;
    bool back_exclusive;
    bool posted_reads;
};
constexpr LockCase kLockCases[] = {
    {"front reads shared, back waits exclusively", false, true, false},
    {"front reads shared, back waits exclusively, the posted command reads", false, true, true},
    {"front holds exclusively, back waits for a shared hold", true, false, false},
    {"front holds exclusively, back waits exclusively", true, true, false},
};

struct FrontPostResult {
    u32 prepared;
    u32 executed;
    bool first_on_back;
    bool posted_on_back;
    // Posted commands the back ran for its translation worker's wait.
    u64 worker_serves;
};

// Two draws through a split processor in run-ahead, the front's prepare of
// the second holding the lock and posting, the first draw's execution asking
// for the lock. A bound far past a normal run (well under a second) turns a
// hang into a failure; the threads cannot be joined then, so the process
// ends with `what`.
FrontPostResult RunFrontPost(const std::string& what, const LockCase& c, bool mtb_worker) {
    test::GuestArena guest;
    test::SetGuestWindow(guest.Address(0), test::GuestArena::kSize);
    PipelineCache cache{{}, Shader::Profile{}, NoFacts(), {}};
    auto liverpool = std::make_unique<Liverpool>(2);
    test::RecordingRasterizer raster{liverpool.get()};
    raster.mtb_worker = mtb_worker;
    liverpool->SetRasterizer(&raster);
    FrontPostRun run{&cache, liverpool.get(), c.front_exclusive, c.back_exclusive, c.posted_reads};
    g_run = &run;
    Liverpool::split_record_hooks.prepare_draw = &PrepareHoldingTheLock;
    Liverpool::split_executors.draw = &ExecuteAskingForTheLock;

    test::Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    dcb.DrawIndex2(3, 0);
    std::memcpy(guest.bytes.data() + 0x8000, dcb.Words().data(), dcb.Words().size() * 4);
    liverpool->SubmitGfx(
        {reinterpret_cast<const u32*>(guest.bytes.data() + 0x8000), dcb.Words().size()}, {});
    const auto until = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (!run.back_in.load() || !run.posted_ran.load()) {
        if (std::chrono::steady_clock::now() > until) {
            std::fprintf(stderr,
                         "%s: the back and the front waited for each other (front holds %d, "
                         "back asks %d on the back %d, posted command ran %d, back in %d)\n",
                         what.c_str(), run.front_holds.load() ? 1 : 0, run.back_asks.load() ? 1 : 0,
                         run.first_on_back.load() ? 1 : 0, run.posted_ran.load() ? 1 : 0,
                         run.back_in.load() ? 1 : 0);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    liverpool->SendCommand<true>([] {});
    const u64 worker_serves = liverpool->mtb_lock_serves.load();
    liverpool.reset();
    Liverpool::split_executors = {};
    Liverpool::split_record_hooks = {};
    g_run = nullptr;
    test::SetGuestWindow(0, 0);
    return {run.prepared.load(), run.executed.load(), run.first_on_back.load(),
            run.posted_on_back.load(), worker_serves};
}

// The back serves the commands posted to it while it waits for the lock, in
// every lean mode: else it would wait for the front's hold and the front for
// the command.
TEST(PipelineCacheLock, TheSplitBackServesAFrontPostWhileItWaitsForTheLock) {
    const int lean_parse = Core::Switches::lean_parse;
    for (const int lean : {0, 1, 2}) {
        Core::Switches::lean_parse = lean;
        for (const LockCase& c : kLockCases) {
            const std::string what = fmt::format("lean mode {}: {}", lean, c.name);
            SCOPED_TRACE(what);
            const FrontPostResult result = RunFrontPost(what, c, false);
            EXPECT_EQ(result.prepared, 2u);
            EXPECT_EQ(result.executed, 2u);
            EXPECT_TRUE(result.first_on_back);
            EXPECT_TRUE(result.posted_on_back);
        }
    }
    Core::Switches::lean_parse = lean_parse;
}

// The same with the back's translation worker running the draws: the worker
// waits for the lock while the back waits for the worker's batch, so the
// worker hands its wait to the back, which runs the posted commands
// meanwhile.
TEST(PipelineCacheLock, TheTranslationWorkerHasTheBackServeAFrontPostWhileItWaitsForTheLock) {
    // The switches and the variable come back as they were, at a skip too.
    const struct Restore {
        bool had_mtb_p1 = std::getenv("ORVANE_MTB_P1") != nullptr;
        std::string mtb_p1 = had_mtb_p1 ? std::getenv("ORVANE_MTB_P1") : "";
        int mtb_p3 = Core::Switches::mtb_p3;
        int lean_parse = Core::Switches::lean_parse;
        ~Restore() {
            Core::Switches::mtb_p3 = mtb_p3;
            Core::Switches::lean_parse = lean_parse;
            if (had_mtb_p1) {
                setenv("ORVANE_MTB_P1", mtb_p1.c_str(), 1);
            } else {
                unsetenv("ORVANE_MTB_P1");
            }
        }
    } restore;
    // Read once per process, when the first split back starts.
    setenv("ORVANE_MTB_P1", "1", 1);
    for (const int mode : {1, 2}) {
        Core::Switches::mtb_p3 = mode;
        for (const int lean : {0, 1, 2}) {
            Core::Switches::lean_parse = lean;
            for (const LockCase& c : kLockCases) {
                const std::string what =
                    fmt::format("translation worker mode {}, lean mode {}: {}", mode, lean, c.name);
                SCOPED_TRACE(what);
                const FrontPostResult result = RunFrontPost(what, c, true);
                if (result.first_on_back && mode == 1 && lean == 0 && &c == &kLockCases[0]) {
                    GTEST_SKIP() << "the back started no translation worker: ORVANE_MTB_P1 was "
                                    "read before this test set it (a split processor of an "
                                    "earlier test in this process); run the test alone";
                }
                EXPECT_EQ(result.prepared, 2u);
                EXPECT_EQ(result.executed, 2u);
                EXPECT_FALSE(result.first_on_back);
                EXPECT_TRUE(result.posted_on_back);
                EXPECT_GE(result.worker_serves, 1u);
            }
        }
    }
}

} // namespace
