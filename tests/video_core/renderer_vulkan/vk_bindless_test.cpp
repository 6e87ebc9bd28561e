// The bindless tables on the test device (lavapipe) with the validation
// layer: Init gives exactly one line, leaves the ready flag as the device
// allows and does nothing the second time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/vk_device.h"
#include "video_core/renderer_vulkan/vk_bindless.h"

namespace vk_bindless_test {

namespace {

// Initialised before main runs any test, so the level is already in the environment when Init
// writes the line counted below. The last argument 1 makes setenv replace a value that is already
// there.
const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Bindless, InitOnceWithOneLine) {
    // Never deleted: the bindless state is global and still holds handles made from this device
    // after the test body returns.
    static vk_testing::Device* const dev = new vk_testing::Device({.validation = true});
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    // The order matters: the loader's entry point comes first, the instance's functions are found
    // through it, and the device's functions come last. Vulkan-Hpp calls made through this
    // dispatcher before then would go through null pointers.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{dev->instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{dev->device});

    // What the tables need of the device (lavapipe has no update-after-bind
    // sampled images: Init then refuses before creating anything).
    const vk::PhysicalDevice physical{dev->physical};
    // The expected value of the ready flag, taken from the device's own features and limits, so
    // the test holds whether or not the device can have the tables.
    const bool allowed = Vulkan::Bindless::Supported(
        physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features>()
            .get<vk::PhysicalDeviceVulkan12Features>(),
        physical
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan12Properties>()
            .get<vk::PhysicalDeviceVulkan12Properties>());

    // One capture spans both calls, so a second Init that logged again would raise the count below
    // to 2.
    testing::internal::CaptureStderr();
    Vulkan::Bindless::Init(physical, vk::Device{dev->device});
    Vulkan::Bindless::Init(physical, vk::Device{dev->device});
    const std::string err = testing::internal::GetCapturedStderr();
    const Vulkan::Bindless::State& state = Vulkan::Bindless::G();
    EXPECT_EQ(Count(err, "NativeBindless: "), 1u) << err;
    EXPECT_EQ(state.ready, allowed);
    if (state.ready) {
        EXPECT_EQ(Count(err, "NativeBindless: 3 sets of 32768 images / 4096 samplers"), 1u) << err;
        EXPECT_TRUE(state.layout);
        EXPECT_TRUE(state.pool);
        for (const vk::DescriptorSet set : state.sets) {
            EXPECT_TRUE(set);
        }
    } else {
        // On a refusal the single line counted above has to be the error, and no layout may be
        // left behind.
        EXPECT_NE(err.find("<Error>"), std::string::npos) << err;
        EXPECT_FALSE(state.layout);
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

} // namespace

namespace {

// The limits sit exactly on what is needed, 32768 images and 4096 samplers, so the first check
// shows that equality is enough.
TEST(Bindless, WhatTheTablesNeed) {
    vk::PhysicalDeviceVulkan12Features features;
    features.descriptorBindingSampledImageUpdateAfterBind = true;
    features.descriptorBindingUpdateUnusedWhilePending = true;
    features.descriptorBindingPartiallyBound = true;
    vk::PhysicalDeviceVulkan12Properties properties;
    properties.maxDescriptorSetUpdateAfterBindSampledImages = 32768;
    properties.maxDescriptorSetUpdateAfterBindSamplers = 4096;
    properties.maxPerStageDescriptorUpdateAfterBindSampledImages = 32768;
    properties.maxPerStageDescriptorUpdateAfterBindSamplers = 4096;
    EXPECT_TRUE(Vulkan::Bindless::Supported(features, properties));
    // Each change is made to fresh copies of the passing set, so a refusal can only come from that
    // one change.
    const auto without = [&](auto change) {
        auto f = features;
        auto p = properties;
        change(f, p);
        return Vulkan::Bindless::Supported(f, p);
    };
    using F = vk::PhysicalDeviceVulkan12Features;
    using P = vk::PhysicalDeviceVulkan12Properties;
    EXPECT_FALSE(without([](F& f, P&) { f.descriptorBindingSampledImageUpdateAfterBind = false; }));
    EXPECT_FALSE(without([](F& f, P&) { f.descriptorBindingUpdateUnusedWhilePending = false; }));
    EXPECT_FALSE(without([](F& f, P&) { f.descriptorBindingPartiallyBound = false; }));
    // One below the need: 32767 against 32768.
    EXPECT_FALSE(without([](F&, P& p) { p.maxDescriptorSetUpdateAfterBindSampledImages = 32767; }));
    // The per-set sampler limit stays at 4096 here, so this shows that the per-stage limit is
    // checked by itself.
    EXPECT_FALSE(without([](F&, P& p) { p.maxPerStageDescriptorUpdateAfterBindSamplers = 4095; }));
}

} // namespace

} // namespace vk_bindless_test
