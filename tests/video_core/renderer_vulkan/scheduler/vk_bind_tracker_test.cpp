// The draw path's record of the last graphics pipeline bind: its rule, and
// the record shared between the recording thread (which clears it for a new
// command buffer) and the recording worker (which binds), run under
// ThreadSanitizer by scripts/tsan.sh; and the key of the kept descriptor
// slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_descriptor_key.h"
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

namespace {

// The kept descriptor slot's in-place comparison against the keys it
// compares: for every pair of writes of the table, the key built from the
// first holds the second exactly when the two built keys are the same bytes
// (each write differs from the first in one field, one descriptor of an
// array, or the kind of its descriptors).
struct KeySink {
    std::vector<std::byte> bytes;
    template <typename T>
    void Put(const T& value) {
        const auto* at = reinterpret_cast<const std::byte*>(&value);
        bytes.insert(bytes.end(), at, at + sizeof(T));
    }
};

std::vector<std::byte> KeyOf(vk::PipelineBindPoint point,
                             std::span<const vk::WriteDescriptorSet> writes) {
    KeySink sink;
    Vulkan::PutDescriptorKey(sink, point, writes);
    return sink.bytes;
}

TEST(DescriptorKey, HeldInPlaceExactlyWhenTheKeysAgree) {
    const auto handle = [](uintptr_t id) { return reinterpret_cast<VkBuffer>(id); };
    const vk::DescriptorBufferInfo buffers[] = {{handle(0x10), 0x40, 0x100},
                                                {handle(0x20), 0, VK_WHOLE_SIZE},
                                                {handle(0x11), 0x40, 0x100},
                                                {handle(0x10), 0x80, 0x100},
                                                {handle(0x10), 0x40, 0x104}};
    const vk::DescriptorImageInfo images[] = {
        {reinterpret_cast<VkSampler>(0x30), reinterpret_cast<VkImageView>(0x40),
         vk::ImageLayout::eShaderReadOnlyOptimal},
        {reinterpret_cast<VkSampler>(0x30), reinterpret_cast<VkImageView>(0x41),
         vk::ImageLayout::eShaderReadOnlyOptimal},
        {reinterpret_cast<VkSampler>(0x30), reinterpret_cast<VkImageView>(0x40),
         vk::ImageLayout::eGeneral}};
    const vk::BufferView views[] = {reinterpret_cast<VkBufferView>(0x50),
                                    reinterpret_cast<VkBufferView>(0x51)};
    using T = vk::DescriptorType;
    const auto write = [](u32 binding, u32 count, T type, const vk::DescriptorBufferInfo* b,
                          const vk::DescriptorImageInfo* i = nullptr,
                          const vk::BufferView* t = nullptr) {
        vk::WriteDescriptorSet out{};
        out.dstBinding = binding;
        out.descriptorCount = count;
        out.descriptorType = type;
        out.pBufferInfo = b;
        out.pImageInfo = i;
        out.pTexelBufferView = t;
        return out;
    };
    const std::vector<std::vector<vk::WriteDescriptorSet>> cases = {
        {},
        {write(0, 1, T::eStorageBuffer, &buffers[0])},
        {write(0, 1, T::eStorageBuffer, &buffers[2])}, // the buffer
        {write(0, 1, T::eStorageBuffer, &buffers[3])}, // the offset
        {write(0, 1, T::eStorageBuffer, &buffers[4])}, // the range
        {write(1, 1, T::eStorageBuffer, &buffers[0])}, // the binding
        {write(0, 1, T::eUniformBuffer, &buffers[0])}, // the type
        {write(0, 0, T::eStorageBuffer, &buffers[0])}, // no descriptor
        {write(0, 2, T::eStorageBuffer, &buffers[0])}, // an array
        {write(0, 2, T::eStorageBuffer, &buffers[1])}, // its first, then another second
        {write(0, 1, T::eStorageBuffer, &buffers[0]), write(1, 1, T::eStorageBuffer, &buffers[1])},
        {write(0, 1, T::eStorageBuffer, &buffers[1]), write(1, 1, T::eStorageBuffer, &buffers[0])},
        {write(2, 1, T::eSampledImage, nullptr, &images[0])},
        {write(2, 1, T::eSampledImage, nullptr, &images[1])}, // the view
        {write(2, 1, T::eSampledImage, nullptr, &images[2])}, // the layout
        {write(2, 2, T::eSampledImage, nullptr, &images[0])},
        {write(3, 1, T::eUniformTexelBuffer, nullptr, nullptr, &views[0])},
        {write(3, 1, T::eUniformTexelBuffer, nullptr, nullptr, &views[1])},
        {write(3, 2, T::eUniformTexelBuffer, nullptr, nullptr, &views[0])},
        {write(0, 1, T::eStorageBuffer, &buffers[0], &images[0])}, // both kinds
    };
    const vk::PipelineBindPoint points[] = {vk::PipelineBindPoint::eGraphics,
                                            vk::PipelineBindPoint::eCompute};
    u32 held = 0;
    for (size_t a = 0; a < cases.size(); ++a) {
        for (const vk::PipelineBindPoint point_a : points) {
            const std::vector<std::byte> key = KeyOf(point_a, cases[a]);
            for (size_t b = 0; b < cases.size(); ++b) {
                for (const vk::PipelineBindPoint point_b : points) {
                    const bool same = key == KeyOf(point_b, cases[b]);
                    EXPECT_EQ(Vulkan::DescriptorKeyHolds(key, point_b, cases[b]), same)
                        << a << " " << b << " " << static_cast<u32>(point_a) << " "
                        << static_cast<u32>(point_b);
                    held += same ? 1 : 0;
                }
            }
        }
    }
    // Every case differs from every other: each holds only itself.
    EXPECT_EQ(held, cases.size() * 2);
    // A held key cut short or grown by a byte is not held.
    std::vector<std::byte> key = KeyOf(points[0], cases[10]);
    key.pop_back();
    EXPECT_FALSE(Vulkan::DescriptorKeyHolds(key, points[0], cases[10]));
    key.push_back(std::byte{0});
    key.push_back(std::byte{0});
    EXPECT_FALSE(Vulkan::DescriptorKeyHolds(key, points[0], cases[10]));
}

} // namespace
