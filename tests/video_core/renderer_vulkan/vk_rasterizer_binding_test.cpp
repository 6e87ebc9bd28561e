// Resource binding without a device: the descriptor-write guard, the trace
// list parser, the image description decode cache and its verify line, the
// null bindings and numbering of stages whose resources bind nothing, and
// the draws refused with one line per kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_probe_support.h"
#include "video_core/renderer_vulkan/vk_rasterizer_binding.h"

namespace {

// Setting the variable in a namespace-scope initialiser runs it before main, and so before a test
// body can log. The final 1 overwrites a value inherited from the shell, so the line counts below
// don't depend on the caller's environment.
const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

using vk_probe::Count;

// Only the binding number is filled in; the other fields keep their defaults, so the guard has
// nothing but dstBinding to judge by.
std::vector<vk::WriteDescriptorSet> Writes(std::initializer_list<u32> bindings) {
    std::vector<vk::WriteDescriptorSet> writes;
    for (const u32 binding : bindings) {
        vk::WriteDescriptorSet write{};
        write.dstBinding = binding;
        writes.push_back(write);
    }
    return writes;
}

// Comparing the numbers as a vector checks the order of the surviving writes as well as which ones
// survived.
std::vector<u32> BindingsOf(const std::vector<vk::WriteDescriptorSet>& writes) {
    std::vector<u32> out;
    for (const auto& write : writes) {
        out.push_back(write.dstBinding);
    }
    return out;
}

TEST(WriteGuard, DropsWritesBeyondTheTable) {
    // Two adjoining ranges, bindings 0 to 3 and 4 to 5, make a table of 6. Binding 5 is the last
    // one inside and 6 the first outside, so {9, 3, 6, 2} loses 9 and 6 and keeps {3, 2}.
    const std::vector<Vulkan::BindingRange> ranges{{0, 4}, {4, 2}};
    struct Row {
        const char* name;
        // The list doesn't own its numbers. They live as long as `rows` because each row is
        // brace-initialised in place; a Row copied elsewhere would still point at them.
        std::initializer_list<u32> writes;
        bool dispatching;
        std::vector<Vulkan::BindingRange> ranges;
        u32 dropped;
        std::vector<u32> kept;
    };
    const Row rows[] = {
        {"table of 6: 7 goes", {0, 5, 7}, false, ranges, 1, {0, 5}},
        {"all inside", {0, 1, 5}, false, ranges, 0, {0, 1, 5}},
        {"order kept", {9, 3, 6, 2}, false, ranges, 2, {3, 2}},
        {"a dispatch is left alone", {0, 5, 7}, true, ranges, 0, {0, 5, 7}},
        {"no ranges", {0, 5, 7}, false, {}, 0, {0, 5, 7}},
        {"an empty table", {0, 5}, false, {{0, 0}}, 0, {0, 5}},
    };
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        auto writes = Writes(row.writes);
        EXPECT_EQ(Vulkan::CheckWrites(row.ranges, writes, row.dispatching), row.dropped)
            << row.name;
        EXPECT_EQ(BindingsOf(writes), row.kept) << row.name;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The first row drops one write and the third drops two, yet two lines are expected: one for
    // each call that drops something, not one for each write.
    EXPECT_EQ(Count(err, "writes outside the 6-binding table"), 2u) << err;
}

TEST(TraceList, HashesSeparatedByCommas) {
    struct Row {
        const char* text;
        std::vector<u64> hashes;
    };
    // Digits are hexadecimal with or without 0x. Parsing ends at the first thing that isn't a hash
    // or a comma after one, and keeps what came before: "12,,34" gives only 0x12, and a leading
    // comma gives nothing.
    const Row rows[] = {
        {"1a2b,0x3c4d", {0x1a2b, 0x3c4d}}, {"1a2b;3c4d", {0x1a2b}}, {"", {}},   {",1a2b", {}},
        {"0xFFFFFFFFFFFFFFFF", {~0ull}},   {"12,,34", {0x12}},      {"zz", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::ParseTraceHashes(row.text), row.hashes) << row.text;
    }
}

AmdGpu::Image Tsharp(u64 address, u32 width) {
    AmdGpu::Image image;
    // The address is stored in units of 256 bytes, so 0x100000 becomes 0x1000. It has to be a
    // multiple of 256 and below 2^40, or the address read back from the descriptor would differ.
    image.dw[0] = static_cast<u32>(address >> 8);
    image.dw[1] = 10u << 20; // Format8_8_8_8 Unorm
    // Sizes are stored less one. The same value goes in as width and height, so the image is
    // square: 64 gives 63 in both fields, and again in the pitch in dw[4].
    image.dw[2] = (width - 1) | (width - 1) << 14;
    image.dw[3] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28;
    image.dw[4] = (width - 1) << 13;
    return image;
}

TEST(DecodeCache, HitsAndMisses) {
    Vulkan::DecodeCache cache;
    Shader::ImageResource sampled{};
    Shader::ImageResource written{};
    written.is_written = true;
    const AmdGpu::Image a = Tsharp(0x100000, 64);
    const AmdGpu::Image b = Tsharp(0x200000, 64);
    struct Row {
        const char* name;
        u32 stage;
        u32 slot;
        const AmdGpu::Image* sharp;
        const Shader::ImageResource* resource;
        bool hit;
    };
    // The rows depend on their order, as each leaves its entry for the next. "sampled again"
    // misses because the written lookup replaced the entry, and the last row hits because slot 4
    // and stage 3 have entries of their own.
    const Row rows[] = {
        {"first use", 0, 3, &a, &sampled, false},
        {"same T# and flags", 0, 3, &a, &sampled, true},
        {"written at the same slot", 0, 3, &a, &written, false},
        {"sampled again", 0, 3, &a, &sampled, false},
        {"another T#", 0, 3, &b, &sampled, false},
        {"another slot", 0, 4, &b, &sampled, false},
        {"another stage", 3, 3, &b, &sampled, false},
        {"the slot still holds b", 0, 3, &b, &sampled, true},
    };
    for (const Row& row : rows) {
        const auto& desc = cache.Lookup(row.stage, row.slot, *row.sharp, *row.resource, false);
        EXPECT_EQ(cache.LastHit(), row.hit) << row.name;
        EXPECT_EQ(desc.info.guest_address, row.sharp->Address()) << row.name;
        EXPECT_EQ(desc.type == VideoCore::TextureCache::BindingType::Storage,
                  row.resource->is_written)
            << row.name;
        // A decode from scratch is the reference, so a hit that returned a stale entry would fail
        // here even when LastHit is as expected.
        const auto fresh = Vulkan::DecodeCache::Build(*row.sharp, *row.resource);
        EXPECT_TRUE(desc.info == fresh.info && desc.view_info == fresh.view_info) << row.name;
    }
}

TEST(DecodeCache, VerifyLineAtTheHalfMillionthLookup) {
    Vulkan::DecodeCache cache;
    Shader::ImageResource sampled{};
    const AmdGpu::Image a = Tsharp(0x100000, 64);
    auto& counters = Vulkan::DecodeCache::Counters();
    // The counters are shared by all caches, so the test sets both. Three lookups bring calls from
    // 499,997 to 500,000, and the two hits bring hits from 1000 to 1002, which is 0.2004% and
    // prints as 0.2%.
    counters = {Vulkan::DecodeCache::kVerifyPeriod - 3, 1000};
    testing::internal::CaptureStderr();
    cache.Lookup(1, 0, a, sampled, true); // miss
    cache.Lookup(1, 0, a, sampled, true); // hit
    EXPECT_EQ(counters.calls, Vulkan::DecodeCache::kVerifyPeriod - 1);
    cache.Lookup(1, 0, a, sampled, true); // hit: the 500,000th
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "DecodeImageVerify: calls=500000 hits=1002 (0.2%)"), 1u) << err;
    // Printing the line starts a new period with both counts at zero.
    EXPECT_EQ(counters.calls, 0u);
    EXPECT_EQ(counters.hits, 0u);
}

// A stage whose resources bind nothing: buffers at base 0 and T#s at address
// 0, with the running numbers continuing from the previous stage.
TEST(Binder, NullBindingsKeepTheirNumbersAndTypes) {
    Vulkan::ResourceBinder binder{{}, 64};
    Shader::Info info;
    // The zeroed user data is what makes the descriptors null.
    info.flattened_ud_buf.assign(32, 0);
    info.buffers.push_back({});
    info.buffers.push_back({});
    Shader::ImageResource written{};
    written.is_written = true;
    written.mip_fallback_mode = 1; // still one descriptor for a null T#
    info.images.push_back(written);
    info.images.push_back(Shader::ImageResource{});

    binder.BeginResources(false);
    // The stage starts at binding 3 and buffer index 1. Two buffers and two images take bindings 3
    // to 6, leaving 7 as the next; only the buffers advance the buffer index, from 1 to 3.
    Shader::Backend::Bindings bindings{3, 1, 0};
    Vulkan::PushData push{};
    ASSERT_TRUE(binder.BindBuffers(info, bindings, push));
    ASSERT_TRUE(binder.BindTextures(info, bindings));
    EXPECT_EQ(bindings.binding, 7u);
    EXPECT_EQ(bindings.buffer_index, 3u);

    ASSERT_EQ(binder.BufferDescriptors().size(), 2u);
    for (const auto& descriptor : binder.BufferDescriptors()) {
        EXPECT_FALSE(descriptor.buffer);
        EXPECT_EQ(descriptor.offset, 0u);
        // Vulkan accepts a null buffer descriptor only with offset 0 and the whole-size range.
        EXPECT_EQ(descriptor.range, VK_WHOLE_SIZE);
    }
    ASSERT_EQ(binder.ImageDescriptors().size(), 2u);
    for (const auto& descriptor : binder.ImageDescriptors()) {
        EXPECT_FALSE(descriptor.imageView);
        EXPECT_FALSE(descriptor.sampler);
        EXPECT_EQ(descriptor.imageLayout, vk::ImageLayout::eGeneral);
    }
    const auto& writes = binder.descriptor_writes;
    ASSERT_EQ(writes.size(), 4u);
    // Buffers come before images, each in the order of its list. The written image becomes a
    // storage image and the other a sampled one, even though both are null.
    const std::vector<std::pair<u32, vk::DescriptorType>> expected{
        {3, vk::DescriptorType::eStorageBuffer},
        {4, vk::DescriptorType::eStorageBuffer},
        {5, vk::DescriptorType::eStorageImage},
        {6, vk::DescriptorType::eSampledImage}};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].dstBinding, expected[i].first) << i;
        EXPECT_EQ(writes[i].descriptorType, expected[i].second) << i;
        EXPECT_EQ(writes[i].descriptorCount, 1u) << i;
    }
    // The writes point into the binder's own descriptor lists, so those lists must not move their
    // elements once a write refers to them.
    EXPECT_EQ(writes[0].pBufferInfo, &binder.BufferDescriptors()[0]);
    EXPECT_EQ(writes[3].pImageInfo, &binder.ImageDescriptors()[1]);
    // Nothing was obtained, so no offset byte was written.
    for (const u8 byte : push.buf_offsets) {
        EXPECT_EQ(byte, 0);
    }
}

// Draws the lists cannot describe are refused: the binder returns false,
// names the kind, and each kind is logged once in the process.
TEST(Binder, RefusedDrawsLogOncePerKind) {
    // One binder serves every draw, so the test also shows that a refusal doesn't carry over into
    // the next draw.
    Vulkan::ResourceBinder binder{{}, 64};
    Shader::Info thirty;
    thirty.flattened_ud_buf.assign(16, 0);
    for (u32 i = 0; i < 30; ++i) {
        thirty.buffers.push_back({});
    }
    Shader::Info images;
    images.flattened_ud_buf.assign(16, 0);
    for (u32 i = 0; i < 40; ++i) {
        images.images.push_back({});
    }

    testing::internal::CaptureStderr();
    for (u32 draw = 0; draw < 3; ++draw) {
        binder.BeginResources(false);
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        EXPECT_TRUE(binder.BindBuffers(thirty, bindings, push));
        // The count runs across the stages of a draw: the first 30 buffers fit, and 30 more on top
        // of them don't. The 40 images below are bound twice for the same reason.
        EXPECT_FALSE(binder.BindBuffers(thirty, bindings, push));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyBuffers);
        // A refused draw binds nothing more.
        EXPECT_FALSE(binder.BindTextures(images, bindings));
        binder.EndDraw();

        binder.BeginResources(false);
        // BeginResources clears the refusal, so the images that were turned away a moment ago now
        // bind.
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::None);
        EXPECT_TRUE(binder.BindTextures(images, bindings));
        EXPECT_FALSE(binder.BindTextures(images, bindings));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyImages);
        binder.EndDraw();

        binder.BeginResources(false);
        for (u32 i = 0; i < Vulkan::kMaxDrawImages; ++i) {
            EXPECT_TRUE(binder.AddDrawImage(Common::SlotId{i}));
        }
        // This id must differ from those added above, which holds while kMaxDrawImages is at most
        // 64.
        EXPECT_FALSE(binder.AddDrawImage(Common::SlotId{64}));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyDrawImages);
        binder.EndDraw();

        binder.BeginResources(false);
        binder.Refuse(Vulkan::SkipKind::StorageAndTarget);
        binder.Refuse(Vulkan::SkipKind::DepthViewLevels);
        // The first refusal of a draw is the one kept, but the second still gets its log line,
        // which the loop at the end counts.
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::StorageAndTarget);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Every kind after None must have been provoked above, so a new SkipKind needs a refusal in
    // this test. The three rounds show that repeats stay silent. A refusal earlier in the same
    // process would already have used up its line.
    for (u32 kind = 1; kind < static_cast<u32>(Vulkan::SkipKind::Count); ++kind) {
        const auto message = Vulkan::SkipMessage(static_cast<Vulkan::SkipKind>(kind));
        EXPECT_EQ(Count(err, std::string{message}), 1u) << message << "\n" << err;
    }
}

} // namespace
