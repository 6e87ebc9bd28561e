// Deferred compute-pipeline creation: a job that creates one pipeline into
// its owner's handle slot, the process-wide pool of worker threads that runs
// such jobs (an ordinary queue ahead of a warm-up queue), and the periodic
// shader statistics line. A job that nobody has started yet is run by the
// first thread that waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// ORVANE_ASYNC_COMPUTE_PIPELINES begins with "1" (read once).
bool AsyncComputePipelinesEnabled();
// The disable-optimisation flag when ORVANE_PIPELINE_NO_OPT begins with "1"
// (read once; a Warning says so), else none.
vk::PipelineCreateFlags DiagPipelineCreateFlags();

// Worker count for an ORVANE_ASYNC_COMPUTE_THREADS value (null: unset).
u32 CompileThreadCount(const char* value);

struct DeferredPipeline {
    enum State : u32 { Queued = 0, Running = 1, Finished = 2 };

    std::atomic<u32> state{Queued};
    std::atomic<u8> promoted{0};
    vk::Device device;
    vk::PipelineCache pipeline_cache;
    vk::ShaderModule module;
    vk::PipelineLayout layout;
    bool wave64{};
    bool preload{};
    std::string name;
    vk::Pipeline* target{};
    std::chrono::steady_clock::time_point queued_at{};
    // Creates the pipeline in place of the driver call (tests); null: the
    // compute pipeline described above.
    vk::Result (*create)(DeferredPipeline& job, vk::Pipeline& out){};

    // True when this call created the pipeline.
    bool TryRun(bool run_by_waiter);
    // True when the job was still queued and is now cancelled.
    bool TryCancel();
    // Returns when the job is finished or cancelled, running it here when
    // nobody has started it.
    void Wait();
};

// A pool of compile workers. The process has one (the static operations);
// tests make their own.
class CompilePool {
public:
    CompilePool() = default;
    ~CompilePool();
    CompilePool(const CompilePool&) = delete;
    CompilePool& operator=(const CompilePool&) = delete;

    // `threads` 0: from ORVANE_ASYNC_COMPUTE_THREADS.
    void Push(DeferredPipeline& job, u32 threads = 0);
    void Promote(DeferredPipeline& job);
    void WaitIdle();
    u32 WaitIdleFor(u32 ms);
    void Shutdown();
    size_t Workers();

private:
    void WorkerLoop(std::stop_token stop, u32 index);
    void NoteBacklog();

    std::mutex mutex;
    std::condition_variable_any work;
    std::condition_variable idle;
    std::deque<DeferredPipeline*> queue;
    std::deque<DeferredPipeline*> preload_queue;
    u32 running{};
    bool shut_down{};
    bool preload_drained{};
    std::vector<std::jthread> workers;
};

class PipelineCompilePool {
public:
    static void Push(DeferredPipeline& job);
    static void Promote(DeferredPipeline& job);
    static void WaitIdle();
    static u32 WaitIdleFor(u32 ms);
    static void Shutdown();
    // Ordinary-queue backlog, or a thread waiting for a job.
    static bool ComputeUrgent();
    static CompilePool& Get();
};

// Process-wide counters of the compile pool, readable by tests and reports.
struct CompileStats {
    std::atomic<u64> completed{};
    std::atomic<u64> completed_preload{};
    std::atomic<u64> run_by_waiter{};
    std::atomic<u64> create_ns_total{};
    std::atomic<u64> create_ns_max{};
    std::atomic<u64> queue_ns_total{};
    std::atomic<u64> waits{};
    std::atomic<u64> waits_preload{};
    std::atomic<u64> wait_ns_total{};
    std::atomic<u64> wait_ns_max{};
    std::atomic<u64> queue_max{};
    std::atomic<u64> promoted{};
    std::atomic<u32> waiting{};
    std::atomic<u64> backlog{};
};
CompileStats& GetCompileStats();

// Raises `slot` to `value` when larger.
void AtomicMax(std::atomic<u64>& slot, u64 value);

namespace ShaderReport {

enum Counter : size_t {
    FrameCount,
    FrameNs,
    FrameMaxNs,
    BackgroundCount,
    BackgroundNs,
    BackgroundMaxNs,
    TranslateNs,
    DrawsWaited,
    ComputeWaits,
    ComputeWaitNs,
    ComputeWaitMaxNs,
    CounterCount,
};

extern std::atomic<u64> g_counters[CounterCount];

// The statistics line, at most once per 10 s and only when something
// happened. `now_ns` (tests) replaces the steady clock.
void Report();
void ReportAt(u64 now_ns);

} // namespace ShaderReport

} // namespace Vulkan
