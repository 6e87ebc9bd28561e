// Stored pipeline records: a support and key written and read back give the
// same values; every truncation of a blob, a damaged count and a foreign
// blob throw CorruptedEntry (never a read past the end, never a huge
// allocation); stored pointers are never taken.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"

namespace vk_serialization_test {

namespace {

using Serialization::Archive;
using Serialization::CorruptedEntry;

// Checks how graphics and compute pipeline records are written to a byte archive and read back.
// One sample support and one key are turned into a blob of 1624 bytes, and the graphics tests read
// that blob back whole, cut short or with chosen bytes overwritten. The byte offsets used for the
// damage are sums of the section sizes, so they hold only while the key is written first and the
// support after it. A change to the sample lists or to the stored layout has to be carried into
// those sums.
Vulkan::GraphicsSerializationSupport SampleSupport() {
    Vulkan::GraphicsSerializationSupport support;
    support.vertex_attributes.push_back({1, 2, vk::Format::eR32G32B32A32Sfloat, 16});
    support.vertex_attributes.push_back({2, 3, vk::Format::eR8G8B8A8Unorm, 4});
    support.vertex_bindings.push_back({2, 32, vk::VertexInputRate::eVertex});
    support.vertex_divisors.push_back({3, 4});
    support.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e4;
    support.multisample_state.sampleShadingEnable = true;
    // The lengths of these lists set the blob's tail: 3, 2 and 3 stored words, each list behind an
    // 8-byte count, make the 20, 16 and 20 bytes that the size check expects.
    support.tcs_spirv = {0x07230203, 1, 2};
    support.tes_spirv = {0x07230203, 3};
    support.discard_fs_spirv = {0x07230203, 9}; // not stored
    support.image_binding_counts = {1, 6, 1};
    return support;
}

// Writes the key before the support, the same order in which every test reads them. The archive
// carries no section markers here, so a reader finds a section only by having consumed the ones
// before it.
std::vector<u8> GraphicsBlob() {
    Archive ar;
    Vulkan::GraphicsPipelineKey key{};
    key.stage_keys[0] = 0x1234;
    key.primitive_bits = 5;
    Serialization::Serialize(ar, key);
    SampleSupport().Serialize(ar);
    return ar.Container();
}

TEST(StoredPipelines, ASupportAndKeyReadBackAsWritten) {
    const std::vector<u8> blob = GraphicsBlob();
    // Key, the three fixed lists, the multisample state, three word lists.
    EXPECT_EQ(blob.size(), 344u + 520 + 392 + 264 + 48 + (8 + 12) + (8 + 8) + (8 + 12));
    Archive ar{blob};
    Vulkan::GraphicsPipelineKey key{};
    Serialization::Deserialize(ar, key);
    Vulkan::GraphicsSerializationSupport read;
    ASSERT_TRUE(read.Deserialize(ar));
    // Nothing left over shows that the reader consumed exactly what the writer produced, so no
    // trailing section was skipped.
    EXPECT_EQ(ar.Remaining(), 0u);
    const Vulkan::GraphicsSerializationSupport sample = SampleSupport();
    EXPECT_EQ(key.stage_keys[0], 0x1234u);
    EXPECT_EQ(key.primitive_bits, 5u);
    // The form of std::equal with both end iterators also fails on different lengths, so a wrong
    // stored count cannot pass as a matching prefix.
    EXPECT_TRUE(std::equal(read.vertex_attributes.begin(), read.vertex_attributes.end(),
                           sample.vertex_attributes.begin(), sample.vertex_attributes.end()));
    EXPECT_TRUE(std::equal(read.vertex_bindings.begin(), read.vertex_bindings.end(),
                           sample.vertex_bindings.begin(), sample.vertex_bindings.end()));
    EXPECT_TRUE(std::equal(read.vertex_divisors.begin(), read.vertex_divisors.end(),
                           sample.vertex_divisors.begin(), sample.vertex_divisors.end()));
    EXPECT_EQ(read.multisample_state, sample.multisample_state);
    EXPECT_EQ(read.tcs_spirv, sample.tcs_spirv);
    EXPECT_EQ(read.tes_spirv, sample.tes_spirv);
    EXPECT_EQ(read.image_binding_counts, sample.image_binding_counts);
    // The sample fills this list, so finding it empty here shows that it was left out of the blob.
    EXPECT_TRUE(read.discard_fs_spirv.empty());

    Archive compute;
    Serialization::Serialize(compute, Vulkan::ComputePipelineKey{0xABCDEF});
    Vulkan::ComputeSerializationSupport{{1, 2, 3}}.Serialize(compute);
    Archive back{compute.Container()};
    Vulkan::ComputePipelineKey compute_key{};
    Serialization::Deserialize(back, compute_key);
    Vulkan::ComputeSerializationSupport counts;
    ASSERT_TRUE(counts.Deserialize(back));
    EXPECT_EQ(compute_key, 0xABCDEFu);
    EXPECT_EQ(counts.image_binding_counts, (std::vector<u32>{1, 2, 3}));
}

TEST(StoredPipelines, EveryTruncatedBlobIsADamagedEntry) {
    const std::vector<u8> blob = GraphicsBlob();
    // Runs through lengths 0 to 1623. Below 344 bytes the key itself is incomplete, which is why
    // both reads sit inside the expected throw. A cut at 1604 falls exactly between two word lists
    // and must still throw, because the last list's count is missing.
    for (size_t size = 0; size < blob.size(); ++size) {
        Archive ar{std::vector<u8>(blob.begin(), blob.begin() + size)};
        Vulkan::GraphicsPipelineKey key{};
        Vulkan::GraphicsSerializationSupport support;
        EXPECT_THROW(
            {
                Serialization::Deserialize(ar, key);
                support.Deserialize(ar);
            },
            CorruptedEntry)
            << size << " of " << blob.size() << " bytes";
    }
}

TEST(StoredPipelines, DamagedCountsAndForeignBlobsAreDamagedEntries) {
    // A fixed list stores its 32 slots before its count: 32 attributes of 16 bytes take 512 bytes,
    // so the count sits at 344 + 512 = 856. A word list has its count in front, so the first one
    // begins right after the multisample state, at 1568.
    const size_t attributes_count = 344 + 512;
    const size_t tcs_count = 344 + 520 + 392 + 264 + 48;
    struct Case {
        const char* name;
        void (*damage)(std::vector<u8>&);
    };
    // Only lambdas without captures convert to the plain function pointer in Case, so the offsets
    // they use have static storage.
    static size_t at_attributes = attributes_count, at_tcs = tcs_count;
    const Case cases[] = {
        {"fixed list of 33 entries",
         [](std::vector<u8>& b) {
             std::memset(b.data() + at_attributes, 0, 8), b[at_attributes] = 33;
         }},
        {"fixed list count past 2^63",
         [](std::vector<u8>& b) { std::memset(b.data() + at_attributes, 0xFF, 8); }},
        {"word count past the end",
         [](std::vector<u8>& b) { std::memset(b.data() + at_tcs, 0, 8), b[at_tcs] = 4; }},
        {"word count of 2^64 - 1 (no allocation from it)",
         [](std::vector<u8>& b) { std::memset(b.data() + at_tcs, 0xFF, 8); }},
        {"foreign bytes", [](std::vector<u8>& b) { std::fill(b.begin(), b.end(), 0xA5); }},
    };
    // Each case damages a fresh blob, so no damage carries over to the next one. The key is read
    // outside the expected throw: its 344 bytes are accepted whatever they hold, and the error has
    // to come from the support.
    for (const Case& c : cases) {
        std::vector<u8> blob = GraphicsBlob();
        c.damage(blob);
        Archive ar{blob};
        Vulkan::GraphicsPipelineKey key{};
        Vulkan::GraphicsSerializationSupport support;
        Serialization::Deserialize(ar, key);
        EXPECT_THROW(support.Deserialize(ar), CorruptedEntry) << c.name;
    }
    // A word list whose count is cut short leaves the cursor at its start.
    Archive words{std::vector<u8>{9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}};
    std::vector<u32> out;
    // The count asks for 9 words, 36 bytes, while only 4 bytes follow it.
    EXPECT_THROW(words.ReadWords(out), CorruptedEntry);
    EXPECT_EQ(words.Offset(), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(StoredPipelines, StoredPointersAreNeverTaken) {
    std::vector<u8> blob = GraphicsBlob();
    // The multisample state's next and sample-mask pointers, made non-null.
    const size_t state = 344 + 520 + 392 + 264;
    const u64 bogus = 0xDEADBEEF000;
    // The state begins at byte 1520, and in the 64-bit Vulkan structure pNext lies 8 bytes in and
    // pSampleMask 32 bytes in.
    std::memcpy(blob.data() + state + 8, &bogus, 8);
    std::memcpy(blob.data() + state + 32, &bogus, 8);
    Archive ar{blob};
    Vulkan::GraphicsPipelineKey key{};
    Serialization::Deserialize(ar, key);
    Vulkan::GraphicsSerializationSupport support;
    ASSERT_TRUE(support.Deserialize(ar));
    EXPECT_EQ(support.multisample_state.pNext, nullptr);
    EXPECT_EQ(support.multisample_state.pSampleMask, nullptr);
    // The sample count survives, so the reader drops just the pointers and not the whole state.
    EXPECT_EQ(support.multisample_state.rasterizationSamples, vk::SampleCountFlagBits::e4);
}

} // namespace

} // namespace vk_serialization_test
