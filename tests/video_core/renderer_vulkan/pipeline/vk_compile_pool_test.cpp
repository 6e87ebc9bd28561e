// The compile pool with jobs whose "driver" is a counter: who runs a job,
// how many workers start, promotion, cancellation, shut-down with jobs
// still queued, and the periodic statistics line. Also run under
// ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"

namespace {

using Vulkan::CompilePool;
using Vulkan::DeferredPipeline;

// Runs a compile pool and its deferred jobs against a fake create callback, so no Vulkan device is
// involved. A Job ties a DeferredPipeline to FakeCreate, which spins while g_hold is set and then
// hands out the next number from g_created as the pipeline handle. Tests raise the hold to keep a
// worker busy and later jobs queued, then clear it and check handles, states and the counter. Both
// globals outlive each test, so counts are compared with a value read beforehand, and the hold has
// to be false again before a test waits for its jobs. The last test feeds made-up times to the
// statistics report instead.
std::atomic<u64> g_created{0};
std::atomic<bool> g_hold{false};

vk::Pipeline FakeHandle(u64 value) {
    return vk::Pipeline{reinterpret_cast<VkPipeline>(static_cast<uintptr_t>(value))};
}

vk::Result FakeCreate(DeferredPipeline&, vk::Pipeline& out) {
    while (g_hold.load()) {
        std::this_thread::yield();
    }
    // The increment comes first, so the first handle is 1 and a created pipeline can be told from
    // a null one. It also comes after the hold, so a held job is not counted yet.
    out = FakeHandle(++g_created);
    return vk::Result::eSuccess;
}

struct Job {
    vk::Pipeline handle;
    DeferredPipeline job;
    explicit Job(bool preload = false) {
        // Points into this same object, so a Job has to stay at its address; MakeJobs therefore
        // allocates each one separately.
        job.target = &handle;
        job.preload = preload;
        job.create = FakeCreate;
    }
};

std::vector<std::unique_ptr<Job>> MakeJobs(size_t count, bool preload = false) {
    std::vector<std::unique_ptr<Job>> jobs;
    for (size_t i = 0; i < count; ++i) {
        jobs.push_back(std::make_unique<Job>(preload));
    }
    return jobs;
}

vk::Result Refuse(DeferredPipeline&, vk::Pipeline&) {
    return vk::Result::eErrorOutOfDeviceMemory;
}

// A stored (warm-up) pipeline the driver refuses is dropped with a warning;
// a refusal in the frame stops.
TEST(CompilePool, ARefusedWarmUpJobIsDropped) {
    DeferredPipeline warm;
    warm.preload = true;
    warm.name = "Compute Pipeline cs_0x0000000000000001";
    warm.create = Refuse;
    testing::internal::CaptureStderr();
    // True means this call ran the job, not that the driver accepted it.
    EXPECT_TRUE(warm.TryRun(false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warm.state.load(), DeferredPipeline::Finished);
    EXPECT_NE(err.find("Cached compute pipeline Compute Pipeline cs_0x0000000000000001 refused by "
                       "the driver (ErrorOutOfDeviceMemory): left to compile at play time"),
              std::string::npos)
        << err;
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a plain fork, which matters in a process that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DeferredPipeline live;
            live.create = Refuse;
            live.TryRun(false);
        },
        testing::ExitedWithCode(23), "Failed to create compute pipeline: ErrorOutOfDeviceMemory");
}

TEST(CompilePool, ThreadCountFromTheSwitch) {
    struct Case {
        const char* value;
        u32 threads;
    };
    // Unset gives 4, and numbers are held to 1 through 16: "0" becomes 1 and "40" becomes 16.
    const Case cases[] = {{nullptr, 4}, {"0", 1}, {"1", 1}, {"3", 3}, {"16", 16}, {"40", 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::CompileThreadCount(c.value), c.threads)
            << (c.value != nullptr ? c.value : "unset");
    }
}

TEST(CompilePool, FirstPushStartsTheWorkers) {
    CompilePool pool;
    EXPECT_EQ(pool.Workers(), 0u);
    Job job;
    pool.Push(job.job, 3);
    EXPECT_EQ(pool.Workers(), 3u);
    job.job.Wait();
    EXPECT_EQ(job.job.state.load(), DeferredPipeline::Finished);
    EXPECT_TRUE(job.handle);
}

TEST(CompilePool, AJobNobodyStartedRunsOnItsWaiter) {
    const u64 before = Vulkan::GetCompileStats().run_by_waiter.load();
    Job job;
    // No pool exists here, so the waiting thread itself has to create the pipeline.
    job.job.Wait();
    EXPECT_TRUE(job.handle);
    EXPECT_EQ(Vulkan::GetCompileStats().run_by_waiter.load(), before + 1);
    // A finished job runs no more.
    EXPECT_FALSE(job.job.TryRun(false));
}

TEST(CompilePool, EveryJobIsCreatedOnceWhileManyThreadsWait) {
    CompilePool pool;
    auto jobs = MakeJobs(256);
    const u64 before = g_created.load();
    for (auto& job : jobs) {
        pool.Push(job->job, 4);
    }
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&jobs, t] {
            // Threads 0 and 2 take the even jobs, 1 and 3 the odd ones. From job 2 on, each is
            // awaited by two threads while the four workers compete for it too.
            for (size_t i = t; i < jobs.size(); i += 2) {
                jobs[i]->job.Wait();
            }
        });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    pool.WaitIdle();
    // A job run twice would push the count past 256 more, a lost one would leave it short.
    EXPECT_EQ(g_created.load(), before + jobs.size());
    for (auto& job : jobs) {
        EXPECT_EQ(job->job.state.load(), DeferredPipeline::Finished);
        EXPECT_TRUE(job->handle);
    }
}

TEST(CompilePool, APromotedWarmUpJobRunsOnce) {
    CompilePool pool;
    // Set before the first push, so that the single worker cannot finish anything while the queue
    // is built.
    g_hold = true;
    Job blocker;
    pool.Push(blocker.job, 1);
    auto warm = MakeJobs(8, true);
    for (auto& job : warm) {
        pool.Push(job->job, 1);
    }
    // Read while the hold is on, so the blocker is not in it yet: the total grows by 1 + 8.
    const u64 before = g_created.load();
    pool.Promote(warm[7]->job);
    pool.Promote(warm[7]->job); // a second promotion does nothing
    g_hold = false;
    pool.WaitIdle();
    // The blocker, then the promoted job ahead of the rest, each once.
    EXPECT_EQ(g_created.load(), before + 1 + warm.size());
    for (auto& job : warm) {
        EXPECT_TRUE(job->handle);
    }
}

TEST(CompilePool, ACancelledJobNeverRuns) {
    CompilePool pool;
    g_hold = true;
    Job blocker;
    pool.Push(blocker.job, 1);
    Job cancelled;
    pool.Push(cancelled.job, 1);
    EXPECT_TRUE(cancelled.job.TryCancel());
    EXPECT_FALSE(cancelled.job.TryCancel());
    // The hold is still on, so running the job here would spin forever. Finished therefore does
    // not imply a handle.
    cancelled.job.Wait(); // returns at once
    g_hold = false;
    pool.WaitIdle();
    EXPECT_FALSE(cancelled.handle);
    EXPECT_EQ(cancelled.job.state.load(), DeferredPipeline::Finished);
}

TEST(CompilePool, WaitIdleForCountsWhatIsLeft) {
    CompilePool pool;
    EXPECT_EQ(pool.WaitIdleFor(10), 0u); // no workers yet
    g_hold = true;
    auto jobs = MakeJobs(5);
    for (auto& job : jobs) {
        pool.Push(job->job, 1);
    }
    // One runs (held), four wait.
    EXPECT_EQ(pool.WaitIdleFor(20), 5u);
    g_hold = false;
    EXPECT_EQ(pool.WaitIdleFor(10000), 0u);
}

// Tear-down with jobs queued: the queued jobs are dropped, their owners'
// first use runs them, and a job pushed afterwards is never taken.
TEST(CompilePool, ShutdownDropsQueuedJobs) {
    // Declared outside the pool's scope because the jobs are used again after the pool is gone.
    auto jobs = MakeJobs(16);
    {
        CompilePool pool;
        g_hold = true;
        for (auto& job : jobs) {
            pool.Push(job->job, 2);
        }
        // This thread is about to be inside Shutdown, so another one must lift the hold for jobs
        // already started. The delay lets Shutdown begin while most of the 16 jobs are still
        // queued.
        std::thread release{[] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g_hold = false;
        }};
        pool.Shutdown();
        // Once joined, the hold is surely off, which late.job.Wait() needs as it runs FakeCreate
        // on this thread.
        release.join();
        EXPECT_EQ(pool.Workers(), 0u);
        pool.WaitIdle(); // at once
        EXPECT_EQ(pool.WaitIdleFor(1000), 0u);
        Job late;
        pool.Push(late.job);
        EXPECT_EQ(pool.Workers(), 0u);
        EXPECT_EQ(late.job.state.load(), DeferredPipeline::Queued);
        late.job.Wait();
        EXPECT_TRUE(late.handle);
    }
    for (auto& job : jobs) {
        job->job.Wait();
        EXPECT_TRUE(job->handle);
    }
}

TEST(CompilePool, TheDrainLineOfTheWarmUpQueueComesOnce) {
    ::testing::internal::CaptureStderr();
    {
        CompilePool pool;
        for (int round = 0; round < 2; ++round) {
            auto warm = MakeJobs(3, true);
            for (auto& job : warm) {
                pool.Push(job->job, 1);
            }
            // The round's jobs are destroyed at the end of the loop body, so the queue must be
            // empty first.
            pool.WaitIdle();
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "AsyncCompute: boot preload queue drained";
    const size_t first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("AsyncCompute: 1 compile threads"), std::string::npos) << err;
}

TEST(ShaderReport, AtMostOnceInTenSecondsAndOnlyWhenSomethingHappened) {
    using namespace Vulkan::ShaderReport;
    constexpr u64 s = 1'000'000'000;
    // Later than any steady-clock reading of the earlier tests' waits.
    const u64 base = 1'000'000'000 * s;
    ReportAt(base); // starts the clock (or reports what earlier tests left)
    // Counters are process-wide; whatever earlier tests added would change the expected line.
    for (auto& counter : g_counters) {
        counter = 0;
    }
    ::testing::internal::CaptureStderr();
    ++g_counters[ComputeWaits];
    // 3,000,000 ns prints as 3 ms; the maximum is a separate counter and stays 0.
    g_counters[ComputeWaitNs] += 3'000'000;
    ReportAt(base + 5 * s);  // too early
    // The line says 11 s, not 6, so the early call at 5 s did not restart the interval.
    ReportAt(base + 11 * s); // reports and resets
    ReportAt(base + 30 * s); // nothing happened since
    ++g_counters[FrameCount];
    // 24 s after the printed report but only 5 s after the silent call at 30 s, which restarted
    // the interval.
    ReportAt(base + 35 * s); // too early again
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "Shaders, last 11 s: graphics 0 in the frame (0 ms, max 0 ms), 0 in "
                             "the background (0 ms, max 0 ms; 0 draws waited for them); compute "
                             "first uses waited 1 times (3 ms, max 0 ms); translation 0 ms";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("Shaders, last", err.find(line) + 1), std::string::npos) << err;
    // A call that comes too early leaves the counters alone.
    EXPECT_EQ(g_counters[FrameCount].load(), 1u);
    g_counters[FrameCount] = 0;
}

} // namespace
