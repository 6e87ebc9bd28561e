// The draw path's record of the last graphics pipeline bind: its rule, and
// the record shared between the recording thread (which clears it for a new
// command buffer) and the recording worker (which binds), run under
// ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

namespace {

// The statistics line is an Info line: the threshold is read at the first
// line, so it is set before any test runs, also where the program runs
// outside ctest (the ThreadSanitizer script).
const bool info_lines = setenv("TOVI_GPU_LOG", "info", 1) == 0;

using Vulkan::GraphicsBindTracker;

vk::CommandBuffer Buffer(uintptr_t id) {
    return vk::CommandBuffer{reinterpret_cast<VkCommandBuffer>(id)};
}

vk::Pipeline Pipeline(uintptr_t id) {
    return vk::Pipeline{reinterpret_cast<VkPipeline>(id)};
}

TEST(GraphicsBindTracker, SkipsOnlyTheSameBindOnTheSameBuffer) {
    GraphicsBindTracker::last_pipeline = nullptr;
    const u64 skipped = GraphicsBindTracker::skipped.load();
    struct Step {
        uintptr_t buffer;
        uintptr_t pipeline;
        bool reset_before;
        bool bind;
    } steps[] = {
        {1, 10, false, true},  // first bind
        {1, 10, false, false}, // the same pipeline on the same buffer
        {1, 11, false, true},  // another pipeline
        {2, 11, false, true},  // another command buffer
        {2, 11, true, true},   // someone else bound a pipeline (or a new buffer began)
        {2, 11, false, false},
    };
    for (const Step& step : steps) {
        if (step.reset_before) {
            GraphicsBindTracker::last_pipeline = nullptr;
        }
        EXPECT_EQ(GraphicsBindTracker::NeedBind(Buffer(step.buffer), Pipeline(step.pipeline)),
                  step.bind)
            << step.buffer << " " << step.pipeline;
    }
    EXPECT_EQ(GraphicsBindTracker::skipped.load() - skipped, 2u);
}

// The statistics line comes with every 2^20th call, not before.
TEST(GraphicsBindTracker, TheMillionthCallLogsTheCounts) {
    ASSERT_TRUE(info_lines);
    GraphicsBindTracker::binds = GraphicsBindTracker::kReportEvery - 2;
    const auto call = [] {
        testing::internal::CaptureStderr();
        GraphicsBindTracker::NeedBind(Buffer(7), Pipeline(70));
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(call().find("SkipRebind:"), std::string::npos);
    const std::string line = call();
    EXPECT_NE(line.find("SkipRebind: 1048576 graphics binds, "), std::string::npos) << line;
    EXPECT_EQ(call().find("SkipRebind:"), std::string::npos);
}

// Two recorders, each with its own command buffer, bind pipelines while a
// third thread keeps clearing the record. A skipped bind is correct only when
// the recorder's own buffer has that pipeline bound already.
TEST(GraphicsBindTracker, AConcurrentRecordNeverSkipsANeededBind) {
    GraphicsBindTracker::last_pipeline = nullptr;
    constexpr int kBinds = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    auto recorder = [&](uintptr_t buffer) {
        uintptr_t bound = 0;
        for (int i = 0; i < kBinds; ++i) {
            const uintptr_t pipeline = 100 + static_cast<uintptr_t>(i / 3 % 4);
            if (GraphicsBindTracker::NeedBind(Buffer(buffer), Pipeline(pipeline))) {
                bound = pipeline;
            } else if (bound != pipeline) {
                ++wrong;
            }
        }
    };
    std::thread clearer([&] {
        while (!done) {
            GraphicsBindTracker::last_pipeline = nullptr;
            std::this_thread::yield();
        }
    });
    std::thread first(recorder, 1);
    std::thread second(recorder, 2);
    first.join();
    second.join();
    done = true;
    clearer.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The water reflection's pass chain, one per drawing rasterizer: the main
// rasterizer and its MtbP1 worker end passes on their own threads at once,
// and each chain answers only its own previous pass.
TEST(WaterPassChain, EachDrawingThreadSeesItsOwnPreviousPass) {
    constexpr int kPasses = 50000;
    std::atomic<int> wrong{0};
    VideoCore::WaterScale::PassChain main_chain;
    VideoCore::WaterScale::PassChain worker_chain;
    auto drawer = [&](VideoCore::WaterScale::PassChain& chain, int phase) {
        bool previous = false;
        for (int i = 0; i < kPasses; ++i) {
            const bool scaled = (i + phase) % 3 == 0;
            if (chain.EndPass(scaled) != previous) {
                ++wrong;
            }
            previous = scaled;
        }
    };
    std::thread main_thread(drawer, std::ref(main_chain), 0);
    std::thread worker_thread(drawer, std::ref(worker_chain), 1);
    main_thread.join();
    worker_thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
