// The native colour compiler: one thread per pipeline cache that builds the
// Vulkan pipelines of native colour variants off the draw path.
// PipelineCache::PrepareNativeColourLocked prepares everything that needs
// the cache's lock (eligibility, recompiled modules, bindings) into a job
// and queues it here; the thread builds the variant, judges it, fills the
// pipeline's slot and keeps the variant until the compiler is destroyed.
// Jobs are built one at a time in queue order; a stop abandons the jobs
// still queued (their slots stay claimed without a variant).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace Vulkan {

struct PipelineCache::NativeColourJob {
    GraphicsPipeline* pipeline{};
    u32 slot{};
    GraphicsPipelineKey key{};
    StageInfos infos{};
    StageRuntimeInfos runtime_infos{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch;
    StageModules modules{};
    GraphicsSerializationSupport sdata;
    DescriptorBindings bindings;
    u32 records_binding{GraphicsPipeline::kNoBinding};
    // Vertex buffer, table, second vertex buffer, page-table report.
    std::array<u32, 4> native_bindings{GraphicsPipeline::kNoBinding, GraphicsPipeline::kNoBinding,
                                       GraphicsPipeline::kNoBinding, GraphicsPipeline::kNoBinding};
    bool bindless{};
    const char* bindless_refusal{};
    u64 sparse_layout_mask{};
    bool bindless_vertex{};
    // The locations the variant keeps fetched (the attribute records'
    // `fetch_mask`).
    u32 fetch_mask{};
    std::string resources;
    // The vertex and fragment program hashes (0 when absent).
    u64 vs_hash{};
    u64 ps_hash{};
};

class PipelineCache::NativeColourCompiler {
public:
    using Job = NativeColourJob;
    // Builds the variant of a job (null when nothing could be constructed).
    using Build = std::function<std::unique_ptr<GraphicsPipeline>(Job&)>;

    // The cache's device objects: variants are built on them.
    NativeColourCompiler(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                         const Shader::Profile& profile, vk::PipelineCache pipeline_cache);
    // Tests: `build` in place of the pipeline construction.
    explicit NativeColourCompiler(Build build);
    ~NativeColourCompiler();
    NativeColourCompiler(const NativeColourCompiler&) = delete;
    NativeColourCompiler& operator=(const NativeColourCompiler&) = delete;

    // Appends a job (the compiler owns it from here) and wakes the thread.
    void Queue(std::unique_ptr<Job> job);
    // Returns when no job is queued or in hand (or the thread has ended).
    void WaitIdle();
    // Asks the thread to end after the job in hand (jobs still queued are
    // abandoned); the destructor does it too.
    void RequestStop();
    // RequestStop, then waits for the thread to end: nothing of the
    // compiler runs inside the driver afterwards (jobs queued later are
    // never built).
    void Stop();

    u32 Processed() const;
    size_t Queued() const;
    size_t Built() const;

private:
    void Run(std::stop_token stop);
    std::unique_ptr<GraphicsPipeline> Construct(Job& job);
    // Judges the variant and fills the job's slot.
    void Judge(Job& job, GraphicsPipeline* variant);

    const Instance* instance{};
    Scheduler* scheduler{};
    DescriptorHeap* desc_heap{};
    const Shader::Profile* profile{};
    vk::PipelineCache pipeline_cache;
    Build build;

    mutable std::mutex mutex;
    std::condition_variable_any job_ready;
    std::condition_variable_any idle;
    bool busy{};
    bool ended{};
    std::deque<std::unique_ptr<Job>> queue;
    std::vector<std::unique_ptr<GraphicsPipeline>> variants;
    u32 processed{};
    std::jthread thread;
};

// ORVANE_NATIVE_SET_VARIANTS begins with "1" (read once).
bool NativeSetVariantsEnabled();

} // namespace Vulkan
