/*
 * Runs compute-pipeline creation as jobs that either a pool worker or the thread needing the
 * result may execute, whichever claims the job first. Push queues a job, a worker pops it and
 * calls TryRun, and one atomic step from Queued to Running decides who builds it; Wait makes the
 * same attempt before it sleeps. The pool's mutex guards the queues, the running count and the
 * worker list, while compiling happens outside it. Timings go into process-wide atomics that feed
 * the log lines and ComputeUrgent. After Shutdown no worker starts again, and a job still Queued
 * is built by its first Wait.
 */
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

u64 NsSince(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

vk::Result CreateComputePipeline(DeferredPipeline& job, vk::Pipeline& out) {
    // Chained into the stage only for wave64 jobs, which then must run with 64 invocations per
    // subgroup; otherwise the driver picks the size.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};
    const vk::PipelineShaderStageCreateInfo stage{{},         vk::ShaderStageFlagBits::eCompute,
                                                  job.module, "main",
                                                  nullptr,    job.wave64 ? &subgroup : nullptr};
    const vk::ComputePipelineCreateInfo info{DiagPipelineCreateFlags(), stage, job.layout};
    auto [result, pipeline] = job.device.createComputePipeline(job.pipeline_cache, info);
    out = pipeline;
    return result;
}

} // namespace

bool AsyncComputePipelinesEnabled() {
    static const bool enabled =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_ASYNC_COMPUTE_PIPELINES"));
    return enabled;
}

vk::PipelineCreateFlags DiagPipelineCreateFlags() {
    // The lambda runs once, under the static's initialisation, so the warning is logged once
    // however many pipelines are created.
    static const vk::PipelineCreateFlags flags = [] {
        if (!Common::Switch::Flag(Common::Switch::Env("ORVANE_PIPELINE_NO_OPT"))) {
            return vk::PipelineCreateFlags{};
        }
        LOG_WARNING(Render_Vulkan, "ORVANE_PIPELINE_NO_OPT: pipelines are created without "
                                   "driver optimization (diagnostic)");
        return vk::PipelineCreateFlags{vk::PipelineCreateFlagBits::eDisableOptimization};
    }();
    return flags;
}

u32 CompileThreadCount(const char* value) {
    if (value == nullptr) {
        return 4;
    }
    // The clamp keeps at least one worker and at most 16: a parsed 0 gives 1, a parsed 99 gives
    // 16.
    return static_cast<u32>(std::clamp<u64>(Common::Switch::Unsigned(value, 4), 1, 16));
}

CompileStats& GetCompileStats() {
    static CompileStats stats;
    return stats;
}

void AtomicMax(std::atomic<u64>& slot, u64 value) {
    u64 old = slot.load(std::memory_order_relaxed);
    // A failed exchange reloads `old`, so the loop also ends when another thread has stored
    // something larger: with `old` 5 and `value` 9, a rival 12 makes `old` 12 and nothing is
    // written.
    while (old < value && !slot.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
}

bool DeferredPipeline::TryRun(bool run_by_waiter) {
    u32 expected = Queued;
    // Only one caller can win this step, so a job that sits in two queues, or is popped while a
    // waiter runs it, is still built once; the losers get false and must not touch the result.
    if (!state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) {
        return false;
    }
    const Clock::time_point start = Clock::now();
    vk::Pipeline pipeline;
    const vk::Result result =
        create != nullptr ? create(*this, pipeline) : CreateComputePipeline(*this, pipeline);
    if (result != vk::Result::eSuccess && preload) {
        // A stored pipeline the driver refuses is dropped with a warning;
        // its first use in the frame builds it again.
        LOG_WARNING(Render_Vulkan,
                    "Cached compute pipeline {} refused by the driver ({}): left to compile at "
                    "play time",
                    name, ResultName(result));
        // Cleared so that `target` receives a null handle whatever the create call left here.
        pipeline = vk::Pipeline{};
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
                   ResultName(result));
    }
    // The device may be null when a `create` hook makes the pipeline, in which case there is
    // nothing to name.
    if (device && pipeline) {
        SetObjectName(device, pipeline, name);
    }
    if (target != nullptr) {
        if (device && *target) {
            device.destroyPipeline(*target);
        }
        *target = pipeline;
    }

    CompileStats& stats = GetCompileStats();
    const u64 create_ns = NsSince(start);
    stats.create_ns_total += create_ns;
    AtomicMax(stats.create_ns_max, create_ns);
    // Measured from the stamp Push sets. Promote leaves that stamp alone, so a promoted job's
    // queue time includes its time in the preload queue.
    stats.queue_ns_total += static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start - queued_at).count());
    if (run_by_waiter) {
        ++stats.run_by_waiter;
    }
    if (preload) {
        ++stats.completed_preload;
    }
    // The increment returns a distinct number to each thread, so just one of them sees a given
    // multiple of 128 and logs the line below.
    const u64 done = ++stats.completed;

    // The release pairs with the acquire loads in Wait: a thread that sees Finished also sees the
    // handle written through `target`.
    state.store(Finished, std::memory_order_release);
    state.notify_all();

    if (done % 128 == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan,
                 "AsyncCompute: done={} preload={} run_by_waiter={} create_ms total={:.1f} "
                 "max={:.2f} queue_ms total={:.1f} | waits={} (preload {}) wait_ms total={:.1f} "
                 "max={:.2f} | queue_max={} promoted={}",
                 done, stats.completed_preload.load(), stats.run_by_waiter.load(),
                 Ms(stats.create_ns_total), Ms(stats.create_ns_max), Ms(stats.queue_ns_total),
                 stats.waits.load(), stats.waits_preload.load(), Ms(stats.wait_ns_total),
                 Ms(stats.wait_ns_max), stats.queue_max.load(), stats.promoted.load());
    }
    return true;
}

// Cancelling goes straight from Queued to Finished and leaves `target` as it was. A false result
// means the job is running or already over, so an owner that needs it settled still has to call
// Wait. The queues hold raw pointers and are not searched here, so the job must stay alive until a
// worker has popped it or Shutdown has cleared the queues.
bool DeferredPipeline::TryCancel() {
    u32 expected = Queued;
    if (!state.compare_exchange_strong(expected, Finished, std::memory_order_acq_rel)) {
        return false;
    }
    state.notify_all();
    return true;
}

void DeferredPipeline::Wait() {
    if (state.load(std::memory_order_acquire) == Finished) {
        return;
    }
    CompileStats& stats = GetCompileStats();
    const Clock::time_point start = Clock::now();
    // Raised for the whole wait, including a compile done on this thread, so that ComputeUrgent
    // reports true meanwhile.
    ++stats.waiting;
    if (!TryRun(true)) {
        // Reached when another thread claimed the job. It may have finished since, and then the
        // loop ends at once; otherwise each wake-up checks the state again, as only Finished ends
        // the wait.
        for (u32 seen = state.load(std::memory_order_acquire); seen != Finished;
             seen = state.load(std::memory_order_acquire)) {
            state.wait(seen, std::memory_order_acquire);
        }
    }
    --stats.waiting;
    const u64 wait_ns = NsSince(start);
    ++stats.waits;
    if (preload) {
        ++stats.waits_preload;
    }
    stats.wait_ns_total += wait_ns;
    AtomicMax(stats.wait_ns_max, wait_ns);
    using namespace ShaderReport;
    ++g_counters[ComputeWaits];
    g_counters[ComputeWaitNs] += wait_ns;
    AtomicMax(g_counters[ComputeWaitMaxNs], wait_ns);
    Report();
}

CompilePool::~CompilePool() {
    Shutdown();
}

// The caller must hold `mutex`. The backlog leaves out preload jobs, so warm-up work alone does
// not make ComputeUrgent true, while the maximum counts both queues: 2 ordinary and 30 preload
// jobs give a backlog of 2 and a depth of 32.
void CompilePool::NoteBacklog() {
    CompileStats& stats = GetCompileStats();
    stats.backlog.store(queue.size(), std::memory_order_relaxed);
    AtomicMax(stats.queue_max, queue.size() + preload_queue.size());
}

void CompilePool::Push(DeferredPipeline& job, u32 threads) {
    job.queued_at = Clock::now();
    {
        std::scoped_lock lock{mutex};
        // Workers start with the first Push, so `threads` has no effect on later calls. After
        // Shutdown the job is only queued, and its owner's Wait builds it.
        if (workers.empty() && !shut_down) {
            const u32 count =
                threads != 0
                    ? threads
                    : CompileThreadCount(Common::Switch::Env("ORVANE_ASYNC_COMPUTE_THREADS"));
            workers.reserve(count);
            for (u32 i = 0; i < count; ++i) {
                // A new thread blocks on `mutex` until this Push has queued its job. It uses
                // `this`, so the pool has to outlive it, which the join in Shutdown ensures.
                workers.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
            }
            LOG_INFO(Render_Vulkan,
                     "AsyncCompute: {} compile threads; a compute pipeline's driver compile runs "
                     "off the thread that asked for it, its first use waits only if it is still "
                     "compiling",
                     count);
        }
        (job.preload ? preload_queue : queue).push_back(&job);
        NoteBacklog();
    }
    work.notify_one();
}

void CompilePool::Promote(DeferredPipeline& job) {
    // The exchange lets each job be promoted once, however many threads ask.
    if (job.promoted.exchange(1) != 0) {
        return;
    }
    {
        std::scoped_lock lock{mutex};
        if (workers.empty()) {
            return;
        }
        // The entry in the preload queue stays where it is. Whichever entry is popped first runs
        // the job, and TryRun returns false for the other.
        queue.push_back(&job);
        NoteBacklog();
    }
    ++GetCompileStats().promoted;
    work.notify_one();
}

void CompilePool::WorkerLoop(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(fmt::format("orvane:PipelineCompile{}", index).c_str());
    std::unique_lock lock{mutex};
    while (true) {
        // A stop ends the worker with jobs still queued: their owners'
        // first use builds them.
        if (!work.wait(lock, stop, [this] { return !queue.empty() || !preload_queue.empty(); }) ||
            stop.stop_requested()) {
            // The separate stop test is needed because the wait returns true whenever a queue
            // holds work, even after a stop request.
            return;
        }
        DeferredPipeline* job;
        // Preload jobs are taken only while the ordinary queue is empty.
        const bool from_preload = queue.empty();
        if (!from_preload) {
            job = queue.front();
            queue.pop_front();
        } else {
            job = preload_queue.front();
            preload_queue.pop_front();
        }
        NoteBacklog();
        // Counted before the lock is released; otherwise WaitIdle could see empty queues and no
        // running job while this one is still compiling.
        ++running;
        if (from_preload && queue.empty() && preload_queue.empty() && !preload_drained) {
            preload_drained = true;
            if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
                LOG_INFO(Render_Vulkan,
                         "AsyncCompute: boot preload queue drained (last job taken) {:.0f} ms "
                         "after it was queued",
                         Ms(NsSince(job->queued_at)));
            }
        }
        // A compile can take long, so it runs unlocked to let other workers and Push go on.
        lock.unlock();
        job->TryRun(false);
        lock.lock();
        if (--running == 0 && queue.empty() && preload_queue.empty()) {
            idle.notify_all();
        }
    }
}

void CompilePool::WaitIdle() {
    std::unique_lock lock{mutex};
    // Without workers nobody would empty the queues, so waiting could go on forever.
    if (workers.empty()) {
        return;
    }
    idle.wait(lock, [this] { return queue.empty() && preload_queue.empty() && running == 0; });
}

u32 CompilePool::WaitIdleFor(u32 ms) {
    std::unique_lock lock{mutex};
    if (workers.empty()) {
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds{ms};
    while (true) {
        if (queue.empty() && preload_queue.empty() && running == 0) {
            return 0;
        }
        // The state is tested again after a timeout because the last job may have ended right at
        // the deadline; the next pass then returns 0. Otherwise the result is the number of
        // entries left, for example 3 queued, 2 preload and 1 running give 6.
        if (idle.wait_until(lock, deadline) == std::cv_status::timeout &&
            !(queue.empty() && preload_queue.empty() && running == 0)) {
            return static_cast<u32>(queue.size() + preload_queue.size() + running);
        }
    }
}

void CompilePool::Shutdown() {
    std::vector<std::jthread> stopping;
    {
        std::scoped_lock lock{mutex};
        shut_down = true;
        for (std::jthread& worker : workers) {
            worker.request_stop();
        }
        // The threads are moved out so that they can be joined without the lock. A worker needs
        // `mutex` to leave its loop, and joining while holding it would deadlock. A second call
        // finds no workers, so the destructor may follow an explicit Shutdown.
        stopping = std::move(workers);
        workers.clear();
    }
    work.notify_all();
    for (std::jthread& worker : stopping) {
        worker.join();
    }
    {
        std::scoped_lock lock{mutex};
        queue.clear();
        preload_queue.clear();
        GetCompileStats().backlog.store(0, std::memory_order_relaxed);
    }
    // Wakes WaitIdle callers whose queues were emptied here rather than by a worker.
    idle.notify_all();
}

size_t CompilePool::Workers() {
    std::scoped_lock lock{mutex};
    return workers.size();
}

CompilePool& PipelineCompilePool::Get() {
    // Never destroyed: jobs may still name it at exit.
    static CompilePool* const pool = new CompilePool;
    return *pool;
}

void PipelineCompilePool::Push(DeferredPipeline& job) {
    Get().Push(job);
}

void PipelineCompilePool::Promote(DeferredPipeline& job) {
    Get().Promote(job);
}

void PipelineCompilePool::WaitIdle() {
    Get().WaitIdle();
}

u32 PipelineCompilePool::WaitIdleFor(u32 ms) {
    return Get().WaitIdleFor(ms);
}

void PipelineCompilePool::Shutdown() {
    Get().Shutdown();
}

// The relaxed loads make this a hint, not a synchronised answer. A job being compiled by a worker
// with nobody waiting for it does not count.
bool PipelineCompilePool::ComputeUrgent() {
    const CompileStats& stats = GetCompileStats();
    return stats.backlog.load(std::memory_order_relaxed) != 0 ||
           stats.waiting.load(std::memory_order_relaxed) != 0;
}

namespace ShaderReport {

std::atomic<u64> g_counters[CounterCount];

namespace {
// Start of the current reporting window in nanoseconds; 0 means that none has begun.
std::atomic<u64> g_last_report{0};
constexpr u64 kInterval = 9'999'999'999;
} // namespace

void ReportAt(u64 now_ns) {
    u64 last = g_last_report.load(std::memory_order_relaxed);
    if (last == 0) {
        // The first call only opens the window. If the exchange fails, another thread has just
        // opened it.
        g_last_report.compare_exchange_strong(last, now_ns);
        return;
    }
    // A thread may arrive with a clock reading older than `last`, and the unsigned difference
    // would then wrap to a huge value, hence the first test. A difference of exactly
    // 10'000'000'000 ns passes the second. The exchange picks one reporter among threads that get
    // this far together.
    if (now_ns < last || now_ns - last <= kInterval ||
        !g_last_report.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) {
        return;
    }
    u64 c[CounterCount];
    for (size_t i = 0; i < CounterCount; ++i) {
        // Reading and zeroing in one step moves a concurrent addition into the next window instead
        // of losing it.
        c[i] = g_counters[i].exchange(0);
    }
    // The counters are already emptied here, so a window without frame, background or wait counts
    // is dropped, along with any translation time it gathered.
    if ((c[FrameCount] | c[BackgroundCount] | c[ComputeWaits]) == 0 ||
        !Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        return;
    }
    LOG_WARNING(Render_Vulkan,
                "Shaders, last {:.0f} s: graphics {} in the frame ({:.0f} ms, max {:.0f} ms), {} "
                "in the background ({:.0f} ms, max {:.0f} ms; {} draws waited for them); compute "
                "first uses waited {} times ({:.0f} ms, max {:.0f} ms); translation {:.0f} ms",
                static_cast<double>(now_ns - last) / 1e9, c[FrameCount], Ms(c[FrameNs]),
                Ms(c[FrameMaxNs]), c[BackgroundCount], Ms(c[BackgroundNs]), Ms(c[BackgroundMaxNs]),
                c[DrawsWaited], c[ComputeWaits], Ms(c[ComputeWaitNs]), Ms(c[ComputeWaitMaxNs]),
                Ms(c[TranslateNs]));
}

void Report() {
    // Offset so that a clock reading of 0 never looks like "no report yet".
    ReportAt(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Clock::now().time_since_epoch())
                                  .count()) +
             1);
}

} // namespace ShaderReport

} // namespace Vulkan
