/*
 * Worker-thread side of building native colour variants. Queue hands a job over under `mutex`, and
 * Run takes it out and calls Construct and Judge with the mutex released, so callers can queue
 * more work during a long build. Judge publishes a raw pointer to the variant in the job's slot,
 * while Run stores the owning pointer in `variants`. The compiler must therefore outlive every use
 * of the pointers it put into slots.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_compiler.h"

#include <chrono>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"

namespace Vulkan {

bool NativeSetVariantsEnabled() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_NATIVE_SET_VARIANTS"));
    return on;
}

PipelineCache::NativeColourCompiler::NativeColourCompiler(const Instance& instance,
                                                          Scheduler& scheduler,
                                                          DescriptorHeap& desc_heap,
                                                          const Shader::Profile& profile,
                                                          vk::PipelineCache pipeline_cache)
    : instance{&instance}, scheduler{&scheduler}, desc_heap{&desc_heap}, profile{&profile},
      pipeline_cache{pipeline_cache} {
    // Started in the constructor body, when every member is initialized, because Run uses the
    // mutex, the queue and the device pointers straight away.
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

PipelineCache::NativeColourCompiler::NativeColourCompiler(Build build) : build{std::move(build)} {
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

PipelineCache::NativeColourCompiler::~NativeColourCompiler() {
    RequestStop();
    // False when Stop has already joined the thread. Once the thread has ended, the containers
    // below can be changed without the mutex.
    if (thread.joinable()) {
        thread.join();
    }
    // Variants first, in the order they were built; then the jobs nobody
    // built.
    for (std::unique_ptr<GraphicsPipeline>& variant : variants) {
        // Reset one by one because std::vector does not promise the order in which clear()
        // destroys its elements.
        variant.reset();
    }
    variants.clear();
    queue.clear();
}

void PipelineCache::NativeColourCompiler::Queue(std::unique_ptr<Job> job) {
    {
        const std::scoped_lock lock{mutex};
        queue.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken thread does not block at once on a mutex
    // still held here.
    job_ready.notify_one();
}

void PipelineCache::NativeColourCompiler::WaitIdle() {
    std::unique_lock lock{mutex};
    // `busy` covers the time when the queue is empty but the last job is still being built.
    // `ended` is needed because a stop leaves abandoned jobs in the queue, and waiting for it to
    // empty would then never finish.
    idle.wait(lock, [this] { return ended || (queue.empty() && !busy); });
}

void PipelineCache::NativeColourCompiler::RequestStop() {
    thread.request_stop();
}

void PipelineCache::NativeColourCompiler::Stop() {
    RequestStop();
    // A thread cannot join itself, so a call made from the worker only requests the stop.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

u32 PipelineCache::NativeColourCompiler::Processed() const {
    const std::scoped_lock lock{mutex};
    return processed;
}

size_t PipelineCache::NativeColourCompiler::Queued() const {
    const std::scoped_lock lock{mutex};
    return queue.size();
}

size_t PipelineCache::NativeColourCompiler::Built() const {
    const std::scoped_lock lock{mutex};
    return variants.size();
}

void PipelineCache::NativeColourCompiler::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("orvane:NativeColourCompiler");
    while (true) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock{mutex};
            // The wait takes the stop token, so a stop request wakes a sleeping thread without a
            // notify. It can also return with jobs still queued, which is why the stop is tested
            // before one is taken.
            job_ready.wait(lock, stop, [this] { return !queue.empty(); });
            if (stop.stop_requested()) {
                ended = true;
                break;
            }
            job = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock as the pop. Otherwise WaitIdle could see an empty queue and
            // no work in hand while this job is about to be built.
            busy = true;
        }
        const u64 key_hash = GraphicsKeyHash(job->key);
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan,
                     "NativeColour: compiling variant of {:#x} slot {} (vs {:#x} ps {:#x}, "
                     "bindless {}, {} bindings)",
                     key_hash, job->slot, job->vs_hash, job->ps_hash, job->bindless,
                     job->bindings.size());
        }
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<GraphicsPipeline> variant = Construct(*job);
        // Counted in nanoseconds and divided as a double to keep the fraction: 2,500,000 ns gives
        // 2.5 ms.
        const double elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count()) /
            1'000'000.0;
        if (variant != nullptr) {
            // These fields must be written before Judge, whose release store makes the variant
            // visible to other threads.
            variant->sparse_layout_mask = job->sparse_layout_mask;
            variant->bindless_vertex = job->bindless_vertex;
            variant->native_fetch_mask = job->fetch_mask;
        }
        Judge(*job, variant.get());
        u32 count;
        {
            const std::scoped_lock lock{mutex};
            // Counts null results too, unlike Built: three jobs of which one constructs nothing
            // give Processed 3 and Built 2.
            count = ++processed;
        }
        if (NativeColourBuiltLogged(count) && Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan, "NativeColour: variant #{} of {:#x} slot {} built in {:.1f} ms",
                     count, key_hash, job->slot, elapsed_ms);
        }
        {
            const std::scoped_lock lock{mutex};
            if (variant != nullptr) {
                // Refused variants are kept as well. Moving the unique_ptr leaves the pipeline at
                // the same address, so the pointer Judge stored stays valid.
                variants.push_back(std::move(variant));
            }
            busy = false;
        }
        idle.notify_all();
        job.reset();
    }
    idle.notify_all();
}

std::unique_ptr<GraphicsPipeline> PipelineCache::NativeColourCompiler::Construct(Job& job) {
    if (build) {
        return build(job);
    }
    auto variant = std::make_unique<GraphicsPipeline>(
        *instance, *scheduler, *desc_heap, *profile, job.key, pipeline_cache, job.infos,
        job.runtime_infos, job.fetch, job.modules, job.sdata, false, &job.bindings,
        job.records_binding, job.bindless, true);
    // Waiting here puts the deferred work inside the build time Run measures, and finishes it
    // before Judge asks for the handle.
    if (variant->HasDeferred()) {
        variant->WaitDeferred();
    }
    return variant;
}

void PipelineCache::NativeColourCompiler::Judge(Job& job, GraphicsPipeline* variant) {
    const u64 key_hash = GraphicsKeyHash(job.key);
    // Without a pipeline or a slot in range there is nowhere to publish; Run still keeps the
    // variant.
    if (job.pipeline == nullptr || job.slot >= kNativeColourSlots) {
        return;
    }
    NativeColourVariants& colour = job.pipeline->native_colour;
    NativeColourSlot& slot = colour.slots[job.slot];
    // Dereferences `variant`, so call it only after the null check below. The index becomes the
    // enum value, so `native_bindings` must follow the order of GpuDirectBinding.
    const auto set_bindings = [&] {
        for (size_t i = 0; i < job.native_bindings.size(); ++i) {
            variant->SetGpuDirectBinding(static_cast<GraphicsPipeline::GpuDirectBinding>(i),
                                         job.native_bindings[i]);
        }
    };
    if (variant == nullptr || !variant->Handle()) {
        LOG_WARNING(Render_Vulkan,
                    "NativeColour: variant of {:#x} refused by the driver - not eligible, the "
                    "normal path draws it",
                    key_hash);
        // The reason is stored before the state, so a thread that reads the refused state with
        // acquire also sees the reason.
        colour.refusal.store("driver refused", std::memory_order_release);
        slot.state.store(kSlotRefused, std::memory_order_release);
        return;
    }
    if (!variant->UsesPushDescriptors() || variant->UsesDescriptorHeap()) {
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan,
                     "NativeColour: variant of {:#x} has no push descriptors (q1b: bindless {} "
                     "why-not '{}' bindings {} | {})",
                     key_hash, job.bindless,
                     job.bindless_refusal != nullptr ? job.bindless_refusal : "-",
                     job.bindings.size(), job.resources);
        }
        colour.refusal.store("no push descriptors", std::memory_order_release);
        slot.state.store(kSlotRefused, std::memory_order_release);
        g_nc_claims[kBuiltWithoutPush].fetch_add(1, std::memory_order_relaxed);
        // The slot stays refused and `slot.variant` untouched; with the switch on, the pipeline is
        // offered through `set_variant` instead.
        if (NativeSetVariantsEnabled()) {
            set_bindings();
            slot.set_variant.store(variant, std::memory_order_release);
            g_nc_claims[kKeptAsSetVariants].fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    // Bindings come before the release store, so a thread that loads the pointer with acquire
    // finds them filled in.
    set_bindings();
    slot.variant.store(variant, std::memory_order_release);
    g_nc_claims[kBuilt].fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan
