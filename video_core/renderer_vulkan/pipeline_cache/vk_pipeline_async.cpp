/*
 * Builds graphics pipelines on background threads, so that a lookup need not wait for the driver.
 * The lookup copies the draw's state into a job and queues it; a worker builds it and moves it to
 * a finished list, and a later lookup puts the result into the empty map entry that marks the key
 * as pending. One mutex guards the queue, the finished list, the busy count and the stopped flag,
 * while an atomic count lets a lookup poll for results without that mutex.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_async.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

double AsyncMillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

bool AsyncPipelinesEnabled() {
    // Read once for the process; a later change of the environment has no effect.
    static const bool enabled =
        Common::Switch::Exact(Common::Switch::Env("ORVANE_ASYNC_PIPELINES"));
    return enabled;
}

// A set value is read as decimal and held to 1 to 8, so text without a number reads as 0 and gives
// 1. Otherwise a quarter of the hardware threads is taken: 16 give 4, 6 give 1, and an unknown
// count of 0 gives 1. From 20 threads on it stays at 4.
u32 AsyncPipelineThreadCount(const char* value, u32 hardware_threads) {
    if (value != nullptr && value[0] != '\0') {
        const unsigned long count = std::strtoul(value, nullptr, 10);
        return count <= 1 ? 1u : count > 8 ? 8u : static_cast<u32>(count);
    }
    if (hardware_threads > 19) {
        return 4;
    }
    return hardware_threads >= 4 ? hardware_threads / 4 : 1;
}

PipelineCache::AsyncCompiler::AsyncCompiler(const Instance& instance_, Scheduler& scheduler_,
                                            DescriptorHeap& desc_heap_,
                                            const Shader::Profile& profile_,
                                            vk::PipelineCache pipeline_cache_, u32 count)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      pipeline_cache{pipeline_cache_} {
    for (u32 i = 0; i < count; ++i) {
        threads.emplace_back([this, i](std::stop_token stop) { Loop(stop, i); });
    }
}

PipelineCache::AsyncCompiler::~AsyncCompiler() {
    Stop();
}

void PipelineCache::AsyncCompiler::Stop() {
    // All threads are asked to stop before the first join, so their last builds finish side by
    // side.
    for (std::jthread& thread : threads) {
        thread.request_stop();
    }
    work.notify_all();
    for (std::jthread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    {
        // Taken after the joins, under the mutex Push uses: a racing job is either cleared here or
        // turned away by the flag.
        std::scoped_lock lock{mutex};
        stopped = true;
        queue.clear();
    }
    // With the queue empty and no thread busy, a caller still in WaitIdle can now return.
    done_cv.notify_all();
}

void PipelineCache::AsyncCompiler::Push(std::unique_ptr<AsyncJob> job) {
    {
        std::scoped_lock lock{mutex};
        if (stopped) {
            return;
        }
        // Counted before the job itself is added: 3 waiting and 2 in hand give 5.
        job->queued = static_cast<u32>(queue.size()) + busy;
        queue.push_back(std::move(job));
    }
    work.notify_one();
}

std::vector<std::unique_ptr<PipelineCache::AsyncJob>> PipelineCache::AsyncCompiler::TakeDone() {
    std::scoped_lock lock{mutex};
    // Reset under the mutex the workers hold when they add to it, so count and list stay in step.
    completed.store(0, std::memory_order_relaxed);
    return std::exchange(done, {});
}

void PipelineCache::AsyncCompiler::WaitIdle() {
    std::unique_lock lock{mutex};
    done_cv.wait(lock, [this] { return queue.empty() && busy == 0; });
}

void PipelineCache::AsyncCompiler::Loop(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(fmt::format("orvane:PipelineCompiler{}", index).c_str());
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_OTHER);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    const vk::Device device = instance.GetDevice();
    // A cache of its own keeps this thread's builds off the shared one, which serves just as the
    // fallback when creation fails.
    auto [result, own_cache] = device.createPipelineCache(vk::PipelineCacheCreateInfo{});
    const vk::PipelineCache cache = result == vk::Result::eSuccess ? own_cache : pipeline_cache;

    while (true) {
        std::unique_ptr<AsyncJob> job;
        {
            std::unique_lock lock{mutex};
            // A stop ends the loop with jobs still queued: they are dropped.
            if (!work.wait(lock, stop, [this] { return !queue.empty(); }) ||
                stop.stop_requested()) {
                break;
            }
            job = std::move(queue.front());
            queue.pop_front();
            // Raised under the same lock as the pop, so WaitIdle cannot see an empty queue and no
            // busy thread while a job is in hand.
            ++busy;
        }
        // Compute pipelines a dispatch waits for come first, for at most
        // 100 ms.
        for (u32 i = 0; i < 200 && PipelineCompilePool::ComputeUrgent() && !stop.stop_requested();
             ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const Clock::time_point start = Clock::now();
        // Built without the mutex held, so pushing and taking go on meanwhile. The bindings were
        // derived when the job was queued, so the build does not need the draw's registers.
        job->pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, job->key, cache, job->stages,
            job->runtime_infos, job->fetch_shader, job->modules, job->support, false,
            &job->bindings);
        job->create_ms = AsyncMillisecondsSince(start);
        {
            std::scoped_lock lock{mutex};
            // The move to the finished list and the drop of the busy count share one lock, so a
            // waiter that sees the compiler idle also finds the job there.
            done.push_back(std::move(job));
            --busy;
            completed.fetch_add(1, std::memory_order_release);
        }
        done_cv.notify_all();
    }
    // The shared fallback cache belongs to the pipeline cache and must not be destroyed here.
    if (result == vk::Result::eSuccess) {
        device.destroyPipelineCache(own_cache);
    }
}

// Expects the caller to have inserted an empty map entry for the current key, and the lookup's
// stage state to be that of this draw. The compiler and its threads are created by the first job.
void PipelineCache::QueueAsyncPipeline(u64 hash) {
    if (!async_compiler) {
        const u32 threads =
            AsyncPipelineThreadCount(Common::Switch::Env("ORVANE_ASYNC_PIPELINE_THREADS"),
                                     std::thread::hardware_concurrency());
        async_compiler = std::make_unique<AsyncCompiler>(*instance, *scheduler, *desc_heap, profile,
                                                         pipeline_cache, threads);
        LOG_WARNING(Render_Vulkan,
                    "AsyncPipelines: {} compiler threads; draws of a new graphics pipeline are "
                    "skipped while it compiles (ORVANE_ASYNC_PIPELINES=0: compile in the frame)",
                    threads);
    }
    auto job = std::make_unique<AsyncJob>();
    job->key = graphics_key;
    job->hash = hash;
    job->stages = infos;
    job->runtime_infos = runtime_infos;
    job->modules = modules;
    job->fetch_shader = fetch_data;
    job->translate_ms = translate_ms;
    // What reads the draw's descriptors is taken now, while the registers
    // are still the draw's.
    job->bindings = GraphicsPipeline::DeriveStageInputs(*instance, job->stages, job->runtime_infos,
                                                        job->fetch_shader, job->support);
    async_compiler->Push(std::move(job));
    ++counters.pending_pipelines;
}

void PipelineCache::PublishAsyncPipelines() {
    for (std::unique_ptr<AsyncJob>& job : async_compiler->TakeDone()) {
        // Finds the entry the queuing lookup left empty; filling it is what lets later draws of
        // this key through.
        const auto it = graphics_pipelines.find(job->key);
        ASSERT_MSG(it != graphics_pipelines.end() && !it->second,
                   "Async pipeline {:#x} has no pending entry", job->hash);
        GraphicsPipeline* const pipeline = job->pipeline.get();
        it.value() = std::move(job->pipeline);
        RegisterModules(*pipeline, job->modules);
        persistence->RegisterPipelineData(job->key, job->hash, job->support);
        ++counters.pipelines_built;
        --counters.pending_pipelines;
        NoteCompiledPipeline(job->hash, job->translate_ms, job->create_ms, job->queued, true);
    }
}

void PipelineCache::WaitAsyncIdle() {
    if (async_compiler) {
        async_compiler->WaitIdle();
    }
}

void PipelineCache::StopCompileThreads() {
    StopNativeColourCompiler();
    AsyncCompiler* compiler = nullptr;
    {
        // The flag is set under the cache's lock, so lookups from here on build in place. The lock
        // is released before the joins, which may last as long as a build.
        const auto lock = LockExclusiveServicing();
        async_stopped = true;
        compiler = async_compiler.get();
    }
    if (compiler != nullptr) {
        compiler->Stop();
    }
    PipelineCompilePool::Shutdown();
}

} // namespace Vulkan
