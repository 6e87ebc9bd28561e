// The packed vertex-inputs record a draw record carries: what the back
// accepts of it and its unpacked full form.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace test {
namespace vertex_inputs_test {
namespace {

using AmdGpu::CpSplit::VertexInputsDerived;

// A packed record of `attributes` attributes and `ranges` ranges; attribute
// i names range i % ranges (none without ranges).
std::vector<u8> Packed(u32 attributes, u32 ranges) {
    std::vector<u8> bytes(16 + 32 * std::size_t{attributes} + 16 * std::size_t{ranges});
    std::memcpy(bytes.data(), &attributes, 4);
    std::memcpy(bytes.data() + 4, &ranges, 4);
    const u64 id = 42;
    std::memcpy(bytes.data() + 8, &id, 8);
    for (u32 i = 0; i < attributes; ++i) {
        u8* entry = bytes.data() + 16 + 32 * std::size_t{i};
        const u32 format = 100 + i;
        std::memcpy(entry, &format, 4);
        const u16 range =
            ranges != 0 ? static_cast<u16>(i % ranges) : VertexInputsDerived::kNoRange;
        std::memcpy(entry + 28, &range, 2);
    }
    for (u32 r = 0; r < ranges; ++r) {
        const u64 range[2] = {0x1000 * (u64{r} + 1), 0x1000 * (u64{r} + 1) + 0x100};
        std::memcpy(bytes.data() + 16 + 32 * std::size_t{attributes} + 16 * std::size_t{r}, range,
                    16);
    }
    return bytes;
}

TEST(PackedVertexInputs, OnlyWholeRecordsWithTheirOwnRangesFit) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        long long size_change;
        bool fits;
    };
    std::vector<u8> bad_index = Packed(2, 1);
    const u16 two = 2;
    std::memcpy(bad_index.data() + 16 + 32 + 28, &two, 2);
    std::vector<u8> no_range = Packed(2, 1);
    const u16 none = VertexInputsDerived::kNoRange;
    std::memcpy(no_range.data() + 16 + 28, &none, 2);
    const Case cases[] = {
        {"empty record", Packed(0, 0), 0, true},
        {"three attributes, two ranges", Packed(3, 2), 0, true},
        {"the most of both", Packed(32, 32), 0, true},
        {"an attribute without range", no_range, 0, true},
        {"one byte short", Packed(3, 2), -1, false},
        {"one byte long", Packed(3, 2), 1, false},
        {"shorter than the header", Packed(0, 0), -9, false},
        {"33 attributes", Packed(33, 1), 0, false},
        {"33 ranges", Packed(1, 33), 0, false},
        {"a range index past the ranges", bad_index, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = c.bytes;
        bytes.resize(bytes.size() + 16);
        const u64 size = static_cast<u64>(static_cast<long long>(c.bytes.size()) + c.size_change);
        EXPECT_EQ(AmdGpu::CpSplit::PackedVertexInputsFit(bytes.data(), size), c.fits);
    }
    EXPECT_FALSE(AmdGpu::CpSplit::PackedVertexInputsFit(nullptr, 16));
}

TEST(PackedVertexInputs, UnpackPutsTheRangesInTheirPlace) {
    const std::vector<u8> bytes = Packed(3, 2);
    VertexInputsDerived out{};
    AmdGpu::CpSplit::UnpackPackedVertexInputs(bytes.data(), out);
    EXPECT_EQ(out.attribute_count, 3u);
    EXPECT_EQ(out.range_count, 2u);
    EXPECT_EQ(out.layout_generation, 42u);
    EXPECT_EQ(out.attributes[2].vk_format, 102u);
    EXPECT_EQ(out.attributes[2].range_index, 0u);
    EXPECT_EQ(out.ranges[1].first, 0x2000u);
    EXPECT_EQ(out.ranges[1].end, 0x2100u);
    EXPECT_EQ(out.PackedSize(), bytes.size());
}

} // namespace
} // namespace vertex_inputs_test
} // namespace test
