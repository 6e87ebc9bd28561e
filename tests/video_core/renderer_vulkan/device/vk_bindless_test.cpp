// The bindless tables on the test device (lavapipe) with the validation
// layer: Init gives exactly one line, leaves the ready flag as the device
// allows and does nothing the second time. The table's resolve over a
// small table of the same bindings (lavapipe has neither update-after-bind
// nor partially bound descriptors, so every slot of the three copies holds a
// placeholder first): a compute shader samples the slots the resolves gave,
// across a rotation into the second copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/vk_device.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace vk_bindless_test {

namespace {

// The initializer runs before main, so the variable is in place before a test body starts. The
// overwrite argument of 1 replaces a value already in the environment, since the tests below read
// the log's lines.
const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it to tell one log line from two.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The first caller makes the device and later callers get the same one; it is not deleted, so it
// outlives the tests. A failed construction stays readable in its error text, on which the callers
// skip. Validation messages gather on this one device across tests, which is why the later tests
// empty them before they start.
vk_testing::Device* SharedDevice() {
    static vk_testing::Device* const dev = new vk_testing::Device({.validation = true});
    return dev;
}

TEST(Bindless, InitOnceWithOneLine) {
    vk_testing::Device* const dev = SharedDevice();
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    // The order matters: the loader's entry point finds the instance functions, the instance then
    // finds the device functions, and the device step replaces those with its own. The vk:: calls
    // below go through this global dispatcher and would call null pointers without it.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{dev->instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{dev->device});

    // What the tables need of the device (lavapipe has no update-after-bind
    // sampled images: Init then refuses before creating anything).
    const vk::PhysicalDevice physical{dev->physical};
    // The expectation comes from the device itself, so the test holds both where the tables can be
    // made and where Init refuses.
    const bool allowed = Vulkan::Bindless::Supported(
        physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features>()
            .get<vk::PhysicalDeviceVulkan12Features>(),
        physical
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan12Properties>()
            .get<vk::PhysicalDeviceVulkan12Properties>());

    testing::internal::CaptureStderr();
    // Both calls run inside one capture: a second call that did its work again would log again and
    // bring the count below to 2.
    Vulkan::Bindless::Init(physical, vk::Device{dev->device});
    Vulkan::Bindless::Init(physical, vk::Device{dev->device});
    const std::string err = testing::internal::GetCapturedStderr();
    const Vulkan::Bindless::State& state = Vulkan::Bindless::G();
    EXPECT_EQ(Count(err, "NativeBindless: "), 1u) << err;
    EXPECT_EQ(state.ready, allowed);
    // A device that passes must get the full-size tables, with all three sets allocated; one that
    // does not must get an error line and no layout, which shows that the refusal came before
    // creation.
    if (state.ready) {
        EXPECT_EQ(Count(err, "NativeBindless: 3 sets of 32768 images / 4096 samplers"), 1u) << err;
        EXPECT_TRUE(state.layout);
        EXPECT_TRUE(state.pool);
        for (const vk::DescriptorSet set : state.sets) {
            EXPECT_TRUE(set);
        }
    } else {
        EXPECT_NE(err.find("<Error>"), std::string::npos) << err;
        EXPECT_FALSE(state.layout);
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

} // namespace

namespace {

// Needs no device: it fills the two structs by hand with values that just pass, then spoils one
// value at a time, so a refusal can be put down to that one value.
TEST(Bindless, WhatTheTablesNeed) {
    vk::PhysicalDeviceVulkan12Features features;
    features.descriptorBindingSampledImageUpdateAfterBind = true;
    features.descriptorBindingUpdateUnusedWhilePending = true;
    features.descriptorBindingPartiallyBound = true;
    vk::PhysicalDeviceVulkan12Properties properties;
    // The limits sit exactly on the sizes that Init logs, 32768 images and 4096 samplers, so the
    // check must accept equality.
    properties.maxDescriptorSetUpdateAfterBindSampledImages = 32768;
    properties.maxDescriptorSetUpdateAfterBindSamplers = 4096;
    properties.maxPerStageDescriptorUpdateAfterBindSampledImages = 32768;
    properties.maxPerStageDescriptorUpdateAfterBindSamplers = 4096;
    EXPECT_TRUE(Vulkan::Bindless::Supported(features, properties));
    // Works on copies, so a change made for one case does not leak into the next, and each case
    // starts from the set that passed above.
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
    // One below the needed count: 32767 fails where 32768 passed, which pins the comparison to the
    // exact boundary. The next line does the same for samplers with 4095.
    EXPECT_FALSE(without([](F&, P& p) { p.maxDescriptorSetUpdateAfterBindSampledImages = 32767; }));
    EXPECT_FALSE(without([](F&, P& p) { p.maxPerStageDescriptorUpdateAfterBindSamplers = 4095; }));
}

} // namespace

namespace {

// This and the sampler count must equal the array sizes written as literals in both shaders,
// images[8] and samplers[4], since the descriptor set layouts are built from the constants or from
// a shape with the same numbers.
constexpr u32 kSmallImages = 8;
constexpr u32 kSmallSamplers = 4;
constexpr u32 kSmallColours = 5; // image i (1..4) is cleared to colour i

// The block is 32 words, the 128 bytes of push constants set below. Words 0 to 2 are image slots
// and word 16 is the first sampler slot, so the table must be made with block_images = 16. Compute
// shaders have no implicit derivatives, hence textureLod with an explicit level.
constexpr const char* kSmallTableShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D images[8];
layout(set = 0, binding = 1) uniform sampler samplers[4];
layout(set = 0, binding = 2) buffer Out { vec4 texels[]; };
layout(push_constant) uniform Block { uint slots[32]; } block;
void main() {
    for (uint i = 0; i < 3; ++i) {
        texels[i] = textureLod(sampler2D(images[block.slots[i]], samplers[block.slots[16]]),
                               vec2(0.5), 0.0);
    }
}
)";

// Images 1..4 of the test; their views write into the device's sets.
struct SmallTableServices final : Vulkan::BindlessServices {
    VkDevice device{};
    // Indexed by copy number. The test must fill them before the first resolve, because WriteImage
    // and WriteSampler write straight into these sets.
    std::array<VkDescriptorSet, 3> sets{};
    std::array<VkImageView, kSmallColours> views{};
    VkSampler sampler{};
    // The copy number of every image write made through this object, in call order. Sampler writes
    // are not recorded, and neither are the placeholder writes that the test makes directly.
    std::vector<u32> written_copies;

    // This and the next two counters stay at 1, so the table sees no change of metadata, samplers
    // or prepared state during a test; slots change because of the draws alone.
    u64 MetadataGeneration() override {
        return 1;
    }
    u64 SamplerGeneration() override {
        return 1;
    }
    u64 PreparedGeneration() override {
        return 1;
    }
    // Gives the same facts as Find does for the id, so a cached image looks unchanged when it is
    // asked about again. Ids from 5 up are reported as gone by the result, though the facts are
    // filled in for them as well.
    bool Facts(u32 id, Vulkan::BindlessImageFacts& facts) override {
        facts = {.uid = id, .flags = 0x40, .backing = id, .layout_version = 1};
        return id < kSmallColours;
    }
    void StampHit(u32) override {}
    // Takes the image id from the low byte of the first descriptor word, where the tests' image()
    // helper puts it. The id indexes views without a range check, so requests must stay within 0
    // to 4.
    Vulkan::BindlessFound Find(const Vulkan::BindlessImageRequest& request) override {
        const u32 id = static_cast<u32>(request.tsharp[0] & 0xFF);
        return {.image_id = id,
                .facts = {.uid = id, .flags = 0x40, .backing = id, .layout_version = 1},
                .view = reinterpret_cast<u64>(views[id]),
                .layout = static_cast<u32>(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                .covers = 1};
    }
    // Whatever the four words are, the answer is the one sampler with the id 1, so the sampler
    // words in the tests are arbitrary.
    u64 Sampler(const std::array<u32, 4>&, u64& lru_id) override {
        lru_id = 1;
        return reinterpret_cast<u64>(sampler);
    }
    bool TouchSamplers(std::span<const u64>, u64) override {
        return true;
    }
    // Notes the copy and then performs the real descriptor write, so the tests can check both the
    // order of the writes and what the shader reads through them.
    void WriteImage(u32 copy, u32 slot, u64 view, u32 layout) override {
        written_copies.push_back(copy);
        Vulkan::Bindless::WriteImage(vk::Device{device}, vk::DescriptorSet{sets[copy]}, slot,
                                     vk::ImageView{reinterpret_cast<VkImageView>(view)},
                                     static_cast<vk::ImageLayout>(layout));
    }
    void WriteSampler(u32 copy, u32 slot, u64 handle) override {
        Vulkan::Bindless::WriteSampler(vk::Device{device}, vk::DescriptorSet{sets[copy]}, slot,
                                       vk::Sampler{reinterpret_cast<VkSampler>(handle)});
    }
    // Submissions are waited for; a tick in `pending` is one whose command
    // buffer is still being recorded.
    bool TickDone(u64 tick_) override {
        // With pending empty, as it stays in the first table test, every tick counts as done. The
        // second test adds a tick to make the copy used in it look busy.
        return std::find(pending.begin(), pending.end(), tick_) == pending.end();
    }
    u64 CurrentTick() override {
        return tick;
    }
    void KillTable() override {}
    // Records the request in all cases but touches descriptors just when a state is set. The first
    // table test makes its own sets and has no state to reset from.
    void ResetCopy(u32 copy) override {
        resets.push_back(copy);
        if (state != nullptr) {
            Vulkan::Bindless::ResetCopy(vk::Device{device}, *state, copy);
        }
    }
    // Does not move by itself: a test raises it by hand when it goes on to a new command buffer.
    u64 tick = 1;
    std::vector<u64> pending;
    std::vector<u32> resets;
    const Vulkan::Bindless::State* state = nullptr;
};

// Images 0..4, 1x1, cleared to colour i / 8 and left in the shader-read
// layout, with their views.
bool MakeColourImages(vk_testing::Work& work, std::array<VkImageView, kSmallColours>& views,
                      std::vector<VkImage>& images) {
    const VkDevice device = work.dev.device;
    // One command buffer collects the barriers and clears of all five images; nothing runs until
    // the submission at the end, so the images hold no colour before that.
    const VkCommandBuffer setup = work.BeginCommands();
    for (u32 i = 0; i < kSmallColours; ++i) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {1, 1, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image{};
        if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
            return false;
        }
        // Listed before its memory is bound, so an image whose later steps fail is still in the
        // caller's list.
        images.push_back(image);
        if (!work.BindImageMemory(image)) {
            return false;
        }
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageMemoryBarrier to_dst{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        to_dst.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The image is new, so its old contents may be dropped; the clear that follows writes the
        // whole of it.
        to_dst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        to_dst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_dst.srcQueueFamilyIndex = to_dst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_dst.image = image;
        to_dst.subresourceRange = range;
        vkCmdPipelineBarrier(setup, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_dst);
        // The red channel carries the image number through the 8-bit format. Image 3 is cleared to
        // 0.375, stored as 96/255 = 0.3765, and read back as 0.3765 * 8 + 0.5 = 3.51, which
        // truncates to 3.
        const float value = static_cast<float>(i) / 8.0f;
        const VkClearColorValue colour{{value, 1.0f - value, value, 1.0f}};
        vkCmdClearColorImage(setup, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                             &range);
        // Starts from the first barrier to keep its image, range and queue families. The masks
        // then make the clear's write visible to sampling in a compute shader, and the layout
        // becomes the one that Find reports for the view.
        VkImageMemoryBarrier to_read = to_dst;
        to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vkCmdPipelineBarrier(setup, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_read);
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = info.format;
        view_info.subresourceRange = range;
        if (vkCreateImageView(device, &view_info, nullptr, &views[i]) != VK_SUCCESS) {
            return false;
        }
    }
    // An empty text means success. Because it waits, the images are ready to be sampled as soon as
    // this function returns true.
    return work.SubmitAndWait(setup).empty();
}

// Each draw goes the whole way: the table turns image requests into slots, the slots go to the
// shader as push constants, and the colours that come back tell which images the slots really
// held. The copy is limited to three image slots although the descriptor arrays have eight, so
// that the second draw has to rotate.
TEST(Bindless, SmallTableSamplesTheResolvedSlots) {
    vk_testing::Device* const dev = SharedDevice();
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{dev->instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{dev->device});
    // Drops what earlier tests left on the shared device, so the check at the end answers for this
    // test alone.
    dev->TakeMessages();
    const VkDevice device = dev->device;
    vk_testing::Work work{*dev};

    const auto words =
        Vulkan::CompileGlslToSpirv(kSmallTableShader, vk::ShaderStageFlagBits::eCompute, {});
    ASSERT_TRUE(words.has_value());
    const std::vector<VkDescriptorSetLayoutBinding> bindings{
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSmallImages, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLER, kSmallSamplers, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    // 128 is the size in bytes of the shader's block: 32 words of 4 bytes.
    const auto pipeline = work.MakeComputePipeline(*words, bindings, 128);
    ASSERT_TRUE(pipeline.error.empty()) << pipeline.error;
    // Three vec4 texels of 16 bytes, one for each image slot the shader samples.
    const auto out = work.MakeHostBuffer(3 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ASSERT_TRUE(out.error.empty()) << out.error;

    // Images 0..4 (0 is the placeholder), 1x1, cleared to colour i / 8.
    SmallTableServices services;
    services.device = device;
    std::vector<VkImage> images;
    ASSERT_TRUE(MakeColourImages(work, services.views, images));
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
    ASSERT_EQ(vkCreateSampler(device, &sampler_info, nullptr, &services.sampler), VK_SUCCESS);

    // Three copies, every slot first holding the placeholder.
    const std::vector<VkDescriptorPoolSize> sizes{
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSmallImages},
        {VK_DESCRIPTOR_TYPE_SAMPLER, kSmallSamplers},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
    };
    for (VkDescriptorSet& set : services.sets) {
        set = work.MakeDescriptorSet(pipeline.set_layout, sizes);
        ASSERT_NE(set, VK_NULL_HANDLE);
        // Goes to the descriptor writer directly and not through services, so written_copies is
        // still empty when the table starts.
        for (u32 slot = 0; slot < kSmallImages; ++slot) {
            Vulkan::Bindless::WriteImage(vk::Device{device}, vk::DescriptorSet{set}, slot,
                                         vk::ImageView{services.views[0]},
                                         vk::ImageLayout::eShaderReadOnlyOptimal);
        }
        for (u32 slot = 0; slot < kSmallSamplers; ++slot) {
            Vulkan::Bindless::WriteSampler(vk::Device{device}, vk::DescriptorSet{set}, slot,
                                           vk::Sampler{services.sampler});
        }
        // All three sets point at the same output buffer, so the result lands in one place
        // whichever copy is bound.
        const VkDescriptorBufferInfo buffer_info{out.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = 2;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }

    // A copy of three image slots: the first draw takes two, the second
    // needs three new ones and rotates into copy 1.
    Vulkan::BindlessTable table{
        services, {.image_slots = 3, .sampler_slots = kSmallSamplers, .block_images = 16}};
    // The low byte is the image id that Find reads back; the other bits of the word are ignored by
    // this test's services.
    const auto image = [](u32 id) {
        return Vulkan::BindlessImageRequest{.tsharp = {id | (10ull << 52), 0, 0, 0}};
    };
    const std::vector<std::array<u32, 4>> samplers{{1, 2, 3, 4}};
    // Resolves one draw, runs it and returns the image numbers the shader saw. The block is the
    // caller's, so the slots the table gave can be checked afterwards.
    const auto sample = [&](const std::vector<Vulkan::BindlessImageRequest>& draw,
                            std::array<u32, 32>& block) {
        Vulkan::BindlessTable::Output output{.indices = block.data()};
        const Vulkan::BindlessTable::Request request{.images = draw, .samplers = samplers};
        EXPECT_TRUE(table.Resolve(request, output, true));
        // The set to bind follows from this result and not from an earlier CurrentCopy, since the
        // resolve just above may have moved the table to another copy.
        const u32 copy = table.Commit();
        // Clears the previous draw's texels. A dispatch that wrote nothing would then read as
        // image 0, which neither draw expects.
        std::memset(out.mapped, 0, 3 * 16);
        const VkCommandBuffer cmd = work.BeginCommands();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1,
                                &services.sets[copy], 0, nullptr);
        vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, block.data());
        vkCmdDispatch(cmd, 1, 1, 1);
        // Waiting here lets the buffer be read next, and means that no submission is still using a
        // copy when the next draw resolves.
        EXPECT_EQ(work.SubmitAndWait(cmd), "");
        std::array<float, 12> texels{};
        std::memcpy(texels.data(), out.mapped, sizeof(texels));
        std::vector<u32> ids;
        for (u32 i = 0; i < 3; ++i) {
            // Undoes the i / 8 colour: adding 0.5 before the cut rounds to the nearest number,
            // which absorbs the error of the 8-bit format.
            ids.push_back(static_cast<u32>(texels[i * 4] * 8.0f + 0.5f));
        }
        return ids;
    };
    std::array<u32, 32> first{};
    // Image 2 is asked for twice but needs a single slot, so this draw uses two of the three
    // slots.
    EXPECT_EQ(sample({image(2), image(1), image(2)}, first), (std::vector<u32>{2, 1, 2}));
    EXPECT_EQ(table.CurrentCopy(), 0u);
    std::array<u32, 32> second{};
    // Copy 0 already holds images 2 and 1; adding 3 and 4 would make four images for three slots,
    // so the table rotates. Image 1 is written again, because its slot in copy 0 is of no use to a
    // draw that binds copy 1.
    EXPECT_EQ(sample({image(3), image(4), image(1)}, second), (std::vector<u32>{3, 4, 1}));
    EXPECT_EQ(table.CurrentCopy(), 1u);
    EXPECT_EQ(table.Stats().rotations, 1u);
    // Slots start again from 0 in the new copy and follow the order of the draw: image 3 gets slot
    // 0 and image 1, the third request, gets slot 2.
    EXPECT_EQ(second[0], 0u);
    EXPECT_EQ(second[2], 2u);
    // The first block still samples through copy 0, which the rotation left
    // as it was.
    EXPECT_EQ(services.written_copies, (std::vector<u32>{0, 0, 0, 1, 1, 1}));

    // Views go before the images they were made from, as Vulkan requires.
    for (const VkImageView view : services.views) {
        vkDestroyImageView(device, view, nullptr);
    }
    vkDestroySampler(device, services.sampler, nullptr);
    vkDeviceWaitIdle(device);
    for (const VkImage img : images) {
        vkDestroyImage(device, img, nullptr);
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

} // namespace

namespace {

// The output buffer is in set 1 because set 0 uses the table's own layout, which has no room for
// it. Texel i shows what element i of the bound copy holds, so a stray or missing write shows up
// even in slots that no resolve gave out.
constexpr const char* kSmallCopyShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D images[8];
layout(set = 0, binding = 1) uniform sampler samplers[4];
layout(set = 1, binding = 0) buffer Out { vec4 texels[]; };
layout(push_constant) uniform Block { uint slots[32]; } block;
// Constant indices only (lavapipe has no dynamic indexing of image arrays):
// every element of the copy, through the sampler of slot 0.
void main() {
    texels[0] = textureLod(sampler2D(images[0], samplers[0]), vec2(0.5), 0.0);
    texels[1] = textureLod(sampler2D(images[1], samplers[0]), vec2(0.5), 0.0);
    texels[2] = textureLod(sampler2D(images[2], samplers[0]), vec2(0.5), 0.0);
    texels[3] = textureLod(sampler2D(images[3], samplers[0]), vec2(0.5), 0.0);
    texels[4] = textureLod(sampler2D(images[4], samplers[0]), vec2(0.5), 0.0);
    texels[5] = textureLod(sampler2D(images[5], samplers[0]), vec2(0.5), 0.0);
    texels[6] = textureLod(sampler2D(images[6], samplers[0]), vec2(0.5), 0.0);
    texels[7] = textureLod(sampler2D(images[7], samplers[0]), vec2(0.5), 0.0);
}
)";

// The small table made by CreateSmall (the product's layout, no
// update-after-bind): every element of every copy holds the default from
// creation; a resolve that needs a new view while a command buffer being
// recorded has the copy bound moves to the next copy, which it sets back to
// its defaults; each command buffer reads every element of its copy (the
// slots its resolve gave hold its images, all others the default), with
// the validation layer silent.
TEST(Bindless, SmallTableMovesOffABoundCopy) {
    vk_testing::Device* const dev = SharedDevice();
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{dev->instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{dev->device});
    dev->TakeMessages();
    const VkDevice device = dev->device;
    vk_testing::Work work{*dev};

    SmallTableServices services;
    services.device = device;
    std::vector<VkImage> images;
    ASSERT_TRUE(MakeColourImages(work, services.views, images));

    Vulkan::Bindless::State state;
    // Same sizes as the arrays in the shader above, and passed on to the table below, so the
    // layout, the shader and the table agree on the number of slots.
    const Vulkan::Bindless::Shape shape{.images = 8, .samplers = 4, .small = true};
    testing::internal::CaptureStderr();
    // View 0 becomes the default for all image elements, so an element that was not written reads
    // as image 0.
    const bool made = Vulkan::Bindless::CreateSmall(
        state, vk::Device{device}, shape, vk::ImageView{services.views[0]},
        vk::ImageLayout::eShaderReadOnlyOptimal, vk::ShaderStageFlagBits::eCompute);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << err;
    EXPECT_NE(err.find("NativeBindless: 3 sets of 8 images / 4 samplers (small table"),
              std::string::npos)
        << err;
    // From here on ResetCopy of the services really puts descriptors back; without the state it
    // would just note the call, and stale images could remain in the copy.
    services.state = &state;
    // The sampler belongs to the state, so this test does not destroy one of its own at the end.
    services.sampler = state.default_sampler;
    for (u32 copy = 0; copy < 3; ++copy) {
        services.sets[copy] = state.sets[copy];
    }

    const auto words =
        Vulkan::CompileGlslToSpirv(kSmallCopyShader, vk::ShaderStageFlagBits::eCompute, {});
    ASSERT_TRUE(words.has_value());
    const VkShaderModule module = work.MakeModule(*words);
    ASSERT_NE(module, VK_NULL_HANDLE);
    const VkDescriptorSetLayoutBinding out_binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo out_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    out_info.bindingCount = 1;
    out_info.pBindings = &out_binding;
    VkDescriptorSetLayout out_layout{};
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &out_info, nullptr, &out_layout), VK_SUCCESS);
    // The position is the set number in the shader: the table's layout is set 0 and the output
    // buffer's is set 1.
    const std::array<VkDescriptorSetLayout, 2> set_layouts{
        static_cast<VkDescriptorSetLayout>(state.layout), out_layout};
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 2;
    layout_info.pSetLayouts = set_layouts.data();
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    VkPipelineLayout layout{};
    ASSERT_EQ(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), VK_SUCCESS);
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    VkPipeline pipeline{};
    ASSERT_EQ(
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
        VK_SUCCESS);

    // One output buffer and set per command buffer.
    struct Output {
        vk_testing::Work::HostBuffer buffer;
        VkDescriptorSet set{};
    };
    // Two command buffers are recorded before either is submitted, so each needs a buffer and a
    // set of its own to keep the results apart. The index is the number of the copy that is read.
    std::array<Output, 3> outputs;
    for (Output& output : outputs) {
        output.buffer = work.MakeHostBuffer(8 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        ASSERT_TRUE(output.buffer.error.empty()) << output.buffer.error;
        // Zeros would decode as the default image in all elements, which is just what copy 2 is
        // expected to show, so a dispatch that wrote nothing could pass.
        std::memset(output.buffer.mapped, 0xFF, 8 * 16);
        output.set = work.MakeDescriptorSet(out_layout, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}});
        ASSERT_NE(output.set, VK_NULL_HANDLE);
        const VkDescriptorBufferInfo info{output.buffer.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = output.set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }
    // Returns the command buffer without submitting it. The test relies on this to hold one with
    // copy 0 bound while the table resolves the next draw.
    const auto record = [&](u32 copy, const std::array<u32, 32>& block, const Output& output) {
        const VkCommandBuffer cmd = work.BeginCommands();
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        const std::array<VkDescriptorSet, 2> sets{services.sets[copy], output.set};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets.data(), 0,
                                nullptr);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, block.data());
        vkCmdDispatch(cmd, 1, 1, 1);
        return cmd;
    };
    // Same decoding as in the test above, over all eight elements: a red value near 0.25 gives 2.
    const auto colours = [](const Output& output) {
        std::array<float, 32> texels{};
        std::memcpy(texels.data(), output.buffer.mapped, sizeof(texels));
        std::vector<u32> ids;
        for (u32 i = 0; i < 8; ++i) {
            ids.push_back(static_cast<u32>(texels[i * 4] * 8.0f + 0.5f));
        }
        return ids;
    };
    const auto image = [](u32 id) {
        return Vulkan::BindlessImageRequest{.tsharp = {id | (10ull << 52), 0, 0, 0}};
    };
    const std::vector<std::array<u32, 4>> samplers{{1, 2, 3, 4}};
    Vulkan::BindlessTable table{services,
                                {.image_slots = shape.images,
                                 .sampler_slots = shape.samplers,
                                 .block_images = 16,
                                 .small = true}};
    // Does not commit, so the test can look at the current copy and the resets between the resolve
    // and the Commit. The block starts as zeros, which leaves entries that the table does not
    // write at slot 0.
    const auto resolve = [&](const std::vector<Vulkan::BindlessImageRequest>& draw) {
        std::array<u32, 32> block{};
        Vulkan::BindlessTable::Output output{.indices = block.data()};
        const Vulkan::BindlessTable::Request request{.images = draw, .samplers = samplers};
        EXPECT_TRUE(table.Resolve(request, output, true));
        return block;
    };

    // Copy 2 was never written: all eight elements hold the default.
    const VkCommandBuffer untouched = record(2, {}, outputs[2]);
    EXPECT_EQ(work.SubmitAndWait(untouched), "");
    EXPECT_EQ(colours(outputs[2]), std::vector<u32>(8, 0));

    // The first draw's command buffer binds copy 0 and stays open.
    const std::array<u32, 32> first = resolve({image(1), image(2)});
    // The first copy fills from slot 0 in the order of the requests: image 1, then image 2.
    EXPECT_EQ(first[0], 0u);
    EXPECT_EQ(first[1], 1u);
    EXPECT_EQ(table.Commit(), 0u);
    // Marks tick 1, the one just committed, as unfinished. TickDone now says no for it, which is
    // what keeps the table from writing into copy 0.
    services.pending.push_back(services.tick);
    const VkCommandBuffer open = record(0, first, outputs[0]);
    // The first draw's writes into copy 0 are legitimate, as they came before the binding; the
    // loop below must judge the later ones alone.
    const size_t writes_before = services.written_copies.size();

    // The second draw needs a new view: copy 1, set back to its defaults.
    const std::array<u32, 32> second = resolve({image(3), image(1)});
    // Image 1 moves from slot 0 in copy 0 to slot 1 here, because the new copy is filled from the
    // start in the order of this draw.
    EXPECT_EQ(second[0], 0u);
    EXPECT_EQ(second[1], 1u);
    EXPECT_EQ(table.CurrentCopy(), 1u);
    EXPECT_EQ(services.resets, (std::vector<u32>{1}));
    // Without update-after-bind, writing a set that is bound in a command buffer makes that
    // command buffer invalid, so not one of these writes may go to copy 0.
    for (size_t i = writes_before; i < services.written_copies.size(); ++i) {
        EXPECT_NE(services.written_copies[i], 0u) << "a write into the bound copy";
    }
    // The second draw belongs to a new command buffer, so it is committed under tick 2 while tick
    // 1 is still pending.
    ++services.tick;
    EXPECT_EQ(table.Commit(), 1u);
    const VkCommandBuffer next = record(1, second, outputs[1]);

    // Submitted after copy 1 was reset and written, so this run shows that copy 0 kept its
    // contents in the meantime.
    EXPECT_EQ(work.SubmitAndWait(open), "");
    EXPECT_EQ(work.SubmitAndWait(next), "");
    // The first two elements are the draw's images and the other six are still the default. On the
    // next line slot 0 of copy 1 holds image 3 and slot 1 image 1.
    EXPECT_EQ(colours(outputs[0]), (std::vector<u32>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(colours(outputs[1]), (std::vector<u32>{3, 1, 0, 0, 0, 0, 0, 0}));

    // The submissions above were waited for, so nothing uses these objects any more. The table's
    // state goes before the views that its descriptors refer to, and the views before their
    // images.
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, out_layout, nullptr);
    vkDeviceWaitIdle(device);
    Vulkan::Bindless::DestroySmall(vk::Device{device}, state);
    for (const VkImageView view : services.views) {
        vkDestroyImageView(device, view, nullptr);
    }
    for (const VkImage img : images) {
        vkDestroyImage(device, img, nullptr);
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

// The expected sizes fit one rule: the smaller of half the per-stage limit and a quarter of the
// per-set limit, capped at 64 images and 16 samplers. For 128 per stage and 96 per set that is
// min(64, 24, 64) = 24 images.
TEST(Bindless, SmallShapeFollowsTheLimits) {
    // The first four numbers are the limits put into the device's struct, the last two the shape
    // expected from them.
    struct Case {
        u32 stage_images, set_images, stage_samplers, set_samplers;
        u32 images, samplers;
    };
    // A shortage of one kind empties the whole shape: 16 samplers per stage halve to 8, under the
    // 10 needed, and the images become 0 as well although their limits would give 64.
    const Case cases[] = {
        {128, 256, 32, 96, 64, 16}, // lavapipe (Mesa 22.3)
        {1u << 20, 1u << 20, 1u << 20, 1u << 20, 64, 16},
        {64, 256, 32, 96, 32, 16},
        {128, 96, 32, 96, 24, 16},
        {128, 256, 16, 96, 0, 0}, // fewer than a block's 10 samplers
        {16, 64, 32, 96, 0, 0},   // fewer than a block's 16 images
    };
    for (const Case& c : cases) {
        vk::PhysicalDeviceLimits limits;
        limits.maxPerStageDescriptorSampledImages = c.stage_images;
        limits.maxDescriptorSetSampledImages = c.set_images;
        limits.maxPerStageDescriptorSamplers = c.stage_samplers;
        limits.maxDescriptorSetSamplers = c.set_samplers;
        const Vulkan::Bindless::Shape shape = Vulkan::Bindless::SmallShape(limits);
        EXPECT_EQ(shape.images, c.images) << c.stage_images << " " << c.set_images;
        EXPECT_EQ(shape.samplers, c.samplers) << c.stage_samplers << " " << c.set_samplers;
        // Holds for the 0 / 0 shapes too, so the flag says nothing about whether a table can be
        // made; the counts do.
        EXPECT_TRUE(shape.small);
    }
}

} // namespace

} // namespace vk_bindless_test
