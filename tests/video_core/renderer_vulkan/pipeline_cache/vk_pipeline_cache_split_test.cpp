// The pipeline cache's lock between the split command processor's two
// threads: the back waits for it while the front holds it and waits for the
// back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// The two draws' halves: the front prepares the second while the back runs
// the first.
struct FrontPostRun {
    PipelineCache* cache;
    Liverpool* liverpool;
    bool front_exclusive;
    bool back_exclusive;
    std::atomic<u32> prepared{0};
    std::atomic<u32> executed{0};
    std::atomic<bool> front_holds{false};
    std::atomic<bool> back_asks{false};
    std::atomic<bool> posted_ran{false};
    std::atomic<bool> back_in{false};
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
    auto fault = [] { g_run->posted_ran = true; };
    run.liverpool->PostAndWait(fault);
}

// The back's half of the first draw: its tail asks for the lock the front
// holds, exclusively (an indirect draw's, a dispatch's) or shared (a direct
// draw's).
void ExecuteAskingForTheLock(Liverpool& self, const AmdGpu::CpSplit::RecordHeader& header) {
    FrontPostRun& run = *g_run;
    if (run.executed.fetch_add(1) == 0) {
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

// The back serves the commands posted to it while it waits for the lock, in
// every lean mode: else it would wait for the front's hold and the front for
// the command (a bound far past a normal run, well under a second, turns
// that hang into a failure; the threads cannot be joined then, so the
// process ends).
TEST(PipelineCacheLock, TheSplitBackServesAFrontPostWhileItWaitsForTheLock) {
    struct Case {
        const char* name;
        bool front_exclusive;
        bool back_exclusive;
    };
    const Case cases[] = {
        {"front reads shared, back waits exclusively", false, true},
        {"front holds exclusively, back waits for a shared hold", true, false},
        {"front holds exclusively, back waits exclusively", true, true},
    };
    const int lean_parse = Core::Switches::lean_parse;
    for (const int lean : {0, 1, 2}) {
        Core::Switches::lean_parse = lean;
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("lean mode {}: {}", lean, c.name));
            test::GuestArena guest;
            test::SetGuestWindow(guest.Address(0), test::GuestArena::kSize);
            PipelineCache cache{{}, Shader::Profile{}, NoFacts(), {}};
            auto liverpool = std::make_unique<Liverpool>(2);
            test::RecordingRasterizer raster{liverpool.get()};
            liverpool->SetRasterizer(&raster);
            FrontPostRun run{&cache, liverpool.get(), c.front_exclusive, c.back_exclusive};
            g_run = &run;
            Liverpool::split_record_hooks.prepare_draw = &PrepareHoldingTheLock;
            Liverpool::split_executors.draw = &ExecuteAskingForTheLock;

            test::Pm4Stream dcb;
            dcb.DrawIndex2(3, 0);
            dcb.DrawIndex2(3, 0);
            std::memcpy(guest.bytes.data() + 0x8000, dcb.Words().data(), dcb.Words().size() * 4);
            liverpool->SubmitGfx(
                {reinterpret_cast<const u32*>(guest.bytes.data() + 0x8000), dcb.Words().size()},
                {});
            const auto until = std::chrono::steady_clock::now() + testing_support::kEventBound;
            while (!run.back_in.load() || !run.posted_ran.load()) {
                if (std::chrono::steady_clock::now() > until) {
                    std::fprintf(
                        stderr,
                        "lean mode %d, %s: the back and the front waited for each other "
                        "(front holds %d, back asks %d, posted command ran %d, back in %d)\n",
                        lean, c.name, run.front_holds.load() ? 1 : 0, run.back_asks.load() ? 1 : 0,
                        run.posted_ran.load() ? 1 : 0, run.back_in.load() ? 1 : 0);
                    std::abort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            liverpool->SendCommand<true>([] {});
            liverpool.reset();
            Liverpool::split_executors = {};
            Liverpool::split_record_hooks = {};
            g_run = nullptr;
            test::SetGuestWindow(0, 0);
            EXPECT_EQ(run.prepared.load(), 2u);
            EXPECT_EQ(run.executed.load(), 2u);
        }
    }
    Core::Switches::lean_parse = lean_parse;
}

} // namespace
