// Asynchronous graphics pipeline compilation: a new key's pipeline is built
// by compiler threads while its draws are skipped; the cache publishes the
// finished pipelines into its map at the start of a later lookup.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace Vulkan {

// One queued compilation, owned by the compiler until it is published.
struct PipelineCache::AsyncJob {
    GraphicsPipelineKey key{};
    u64 hash{};
    StageInfos stages{};
    StageRuntimeInfos runtime_infos{};
    StageModules modules{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsSerializationSupport support;
    DescriptorBindings bindings;
    double translate_ms{};
    // Jobs queued or running when this one was queued.
    u32 queued{};
    double create_ms{};
    std::unique_ptr<GraphicsPipeline> pipeline;
};

class PipelineCache::AsyncCompiler {
public:
    AsyncCompiler(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                  const Shader::Profile& profile, vk::PipelineCache pipeline_cache, u32 threads);
    // Stops and joins the threads; queued and finished jobs are dropped.
    ~AsyncCompiler();
    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    void Push(std::unique_ptr<AsyncJob> job);
    // The finished jobs in completion order; resets the completed count.
    std::vector<std::unique_ptr<AsyncJob>> TakeDone();
    // Returns once no job is queued or being built.
    void WaitIdle();
    // Ends the threads after the pipelines in hand and drops the jobs still
    // queued (finished ones stay to be taken); a job pushed afterwards is
    // dropped too. Nothing of the compiler runs inside the driver once it
    // returns.
    void Stop();
    bool HasCompleted() const {
        return completed.load(std::memory_order_acquire) != 0;
    }
    size_t Threads() const {
        return threads.size();
    }

private:
    void Loop(std::stop_token stop, u32 index);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::PipelineCache pipeline_cache;
    std::mutex mutex;
    std::condition_variable_any work;
    std::condition_variable_any done_cv;
    std::deque<std::unique_ptr<AsyncJob>> queue;
    std::vector<std::unique_ptr<AsyncJob>> done;
    u32 busy{};
    bool stopped{};
    std::atomic<u32> completed{};
    std::vector<std::jthread> threads;
};

} // namespace Vulkan
