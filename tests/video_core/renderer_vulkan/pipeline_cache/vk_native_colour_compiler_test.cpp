// The native colour compiler with jobs whose build is the test's: jobs are
// built one at a time in queue order, the idle wait returns only once
// nothing is queued or in hand, and a stop abandons the jobs still queued
// (the one in hand is finished first). Also run under ThreadSanitizer by
// scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_compiler.h"

namespace vk_native_colour_compiler_test {

namespace {

using Compiler = Vulkan::PipelineCache::NativeColourCompiler;
using Job = Vulkan::PipelineCache::NativeColourJob;

// A gate the builds wait at until the test opens it.
class Gate {
public:
    void Open() {
        {
            const std::scoped_lock lock{mutex};
            open = true;
        }
        changed.notify_all();
    }
    void Pass() {
        std::unique_lock lock{mutex};
        changed.wait(lock, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open{};
};

// The slots the builds went through, in order.
class Order {
public:
    void Note(u32 slot) {
        const std::scoped_lock lock{mutex};
        slots.push_back(slot);
    }
    std::vector<u32> Get() {
        const std::scoped_lock lock{mutex};
        return slots;
    }
    // Returns once `count` builds have started.
    void WaitFor(size_t count) {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return slots.size() >= count; });
    }
    void NoteAndWake(u32 slot) {
        Note(slot);
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<u32> slots;
};

std::unique_ptr<Job> JobOf(u32 slot) {
    auto job = std::make_unique<Job>();
    // No pipeline: the build's outcome is not judged into a slot.
    job->slot = slot;
    return job;
}

TEST(NativeColourCompiler, BuildsInQueueOrder) {
    Order order;
    Gate gate;
    Compiler compiler{[&](Job& job) {
        order.NoteAndWake(job.slot);
        gate.Pass();
        return std::unique_ptr<Vulkan::GraphicsPipeline>{};
    }};
    for (u32 slot = 0; slot < 6; ++slot) {
        compiler.Queue(JobOf(slot));
    }
    order.WaitFor(1);
    gate.Open();
    compiler.WaitIdle();
    EXPECT_EQ(order.Get(), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(compiler.Processed(), 6u);
    EXPECT_EQ(compiler.Queued(), 0u);
}

TEST(NativeColourCompiler, IdleWaitCoversTheJobInHand) {
    Order order;
    Gate gate;
    Compiler compiler{[&](Job& job) {
        order.NoteAndWake(job.slot);
        gate.Pass();
        return std::unique_ptr<Vulkan::GraphicsPipeline>{};
    }};
    // Idle with nothing queued.
    compiler.WaitIdle();
    compiler.Queue(JobOf(7));
    compiler.Queue(JobOf(8));
    order.WaitFor(1);
    // The first job is in hand (its build waits at the gate), the second
    // queued: a waiter sees both finished when it returns.
    u32 seen = ~0u;
    std::thread waiter{[&] {
        compiler.WaitIdle();
        seen = compiler.Processed();
    }};
    EXPECT_EQ(compiler.Processed(), 0u);
    gate.Open();
    waiter.join();
    EXPECT_EQ(seen, 2u);
}

TEST(NativeColourCompiler, AStopAbandonsQueuedJobs) {
    Order order;
    Gate gate;
    auto compiler = std::make_unique<Compiler>([&](Job& job) {
        order.NoteAndWake(job.slot);
        gate.Pass();
        return std::unique_ptr<Vulkan::GraphicsPipeline>{};
    });
    for (u32 slot = 0; slot < 4; ++slot) {
        compiler->Queue(JobOf(slot));
    }
    order.WaitFor(1);
    compiler->RequestStop();
    gate.Open();
    // After a stop the idle wait returns although jobs stay queued.
    compiler->WaitIdle();
    EXPECT_EQ(compiler->Processed(), 1u) << "the job in hand is finished";
    EXPECT_EQ(compiler->Queued(), 3u);
    compiler.reset();
    EXPECT_EQ(order.Get(), (std::vector<u32>{0})) << "queued jobs are never built";
}

TEST(NativeColourCompiler, DestructionWaitsForTheBuildInHand) {
    Order order;
    Gate gate;
    std::atomic<bool> finished{false};
    auto compiler = std::make_unique<Compiler>([&](Job& job) {
        order.NoteAndWake(job.slot);
        gate.Pass();
        finished = true;
        return std::unique_ptr<Vulkan::GraphicsPipeline>{};
    });
    compiler->Queue(JobOf(1));
    compiler->Queue(JobOf(2));
    order.WaitFor(1);
    // The stop is asked for before the build in hand can end (a gate opened
    // first would let the thread take the queued job before the destructor
    // asks); the destructor then waits for that build.
    compiler->RequestStop();
    std::thread opener{[&] { gate.Open(); }};
    compiler.reset();
    opener.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(order.Get(), (std::vector<u32>{1}));
}

// The process's end stops the compiler while it builds: Stop returns only
// once the build in hand has finished (nothing of it runs inside the driver
// afterwards), and a job queued after it is never built.
TEST(NativeColourCompiler, StopReturnsOnceTheBuildInHandHasFinished) {
    Order order;
    Gate gate;
    std::atomic<bool> finished{false};
    Compiler compiler{[&](Job& job) {
        order.NoteAndWake(job.slot);
        gate.Pass();
        finished = true;
        return std::unique_ptr<Vulkan::GraphicsPipeline>{};
    }};
    compiler.Queue(JobOf(1));
    order.WaitFor(1);
    std::thread opener{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.Open();
    }};
    compiler.Stop();
    EXPECT_TRUE(finished.load());
    opener.join();
    compiler.Queue(JobOf(2));
    compiler.WaitIdle();
    EXPECT_EQ(order.Get(), (std::vector<u32>{1}));
    EXPECT_EQ(compiler.Queued(), 1u);
}

// The slot words are written by the compiler's thread while draws read
// them: claims, variants and refusals stored on one thread while another
// asks readiness and variants (ThreadSanitizer finds a plain word here).
TEST(NativeColourCompiler, SlotWordsAreReadWhileWritten) {
    Vulkan::NativeColourVariants colour;
    colour.state = Vulkan::kColourEligible;
    AmdGpu::CpSplit::VertexInputsDerived derived{};
    derived.attribute_count = 1;
    derived.attributes[0].vk_format = static_cast<u32>(vk::Format::eR32G32Sfloat);
    derived.attributes[0].stride = 8;
    const u64 key = Vulkan::NativeColourLayoutKey(derived);
    // Never dereferenced.
    auto* const variant = reinterpret_cast<Vulkan::GraphicsPipeline*>(uintptr_t{0x1000});
    std::atomic<bool> done{false};
    std::thread writer{[&] {
        for (u32 round = 0; round < 2000; ++round) {
            Vulkan::NativeColourSlot& slot = colour.slots[round % Vulkan::kNativeColourSlots];
            slot.key.store(round % 2 == 0 ? key : (u64{round} << 1 | 1), std::memory_order_release);
            slot.variant.store(round % 3 == 0 ? variant : nullptr, std::memory_order_release);
            slot.state.store(round % 5 == 0 ? Vulkan::kSlotRefused : Vulkan::kSlotClaimed,
                             std::memory_order_release);
        }
        done = true;
    }};
    u64 seen = 0;
    while (!done.load()) {
        const bool ready = Vulkan::NativeColourReady(&colour, derived);
        Vulkan::GraphicsPipeline* const found = colour.VariantFor(key);
        seen += ready ? 1 : 0;
        EXPECT_TRUE(found == nullptr || found == variant);
    }
    writer.join();
    EXPECT_TRUE(Vulkan::NativeColourReady(&colour, derived));
    (void)seen;
}

} // namespace

} // namespace vk_native_colour_compiler_test
