// The packed vertex-inputs record a draw record carries: what the back
// accepts of it and its unpacked full form.
#include <algorithm>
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

// Counts a draw record can carry from a hostile guest's shaping: counts whose
// byte sizes wrap in 32 bits, a byte count that matches such a wrap, a range
// index at the count or just below no range; none fits, and what fits is
// read within its own bytes.
TEST(PackedVertexInputs, HostileCountsAndIndicesDoNotFit) {
    const auto with_counts = [](u32 attributes, u32 ranges) {
        std::vector<u8> bytes(16 + 32 * 32 + 16 * 32);
        std::memcpy(bytes.data(), &attributes, 4);
        std::memcpy(bytes.data() + 4, &ranges, 4);
        return bytes;
    };
    const auto index = [](std::vector<u8> bytes, u32 attribute, u16 range) {
        std::memcpy(bytes.data() + 16 + 32 * std::size_t{attribute} + 28, &range, 2);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u64 size;
        bool fits;
    };
    const Case cases[] = {
        // 32 x 2^27 is 2^32: 0 in 32 bits, so 16 bytes would match.
        {"attributes whose bytes wrap to 0", with_counts(1u << 27, 0), 16, false},
        {"ranges whose bytes wrap to 0", with_counts(0, 1u << 28), 16, false},
        {"both counts at all ones", with_counts(~0u, ~0u), 16, false},
        {"all ones, the 64-bit size of the counts", with_counts(~0u, ~0u),
         16 + u64{32} * 0xFFFF'FFFF + u64{16} * 0xFFFF'FFFF, false},
        {"a size past 2^32 for a small record", Packed(1, 1), (u64{1} << 32) + 64, false},
        {"a range index equal to the count", index(Packed(2, 2), 1, 2), 16 + 64 + 32, false},
        {"a range index one below no range", index(Packed(2, 2), 0, 0xFFFE), 16 + 64 + 32, false},
        {"a range index with no ranges", index(Packed(1, 0), 0, 0), 16 + 32, false},
        {"no range with no ranges", Packed(1, 0), 16 + 32, true},
        {"the last range named", index(Packed(2, 32), 1, 31), 16 + 64 + 16 * 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fit reads no more than the size it is given when it refuses a
        // size below the bytes at hand; the buffer is the largest record.
        std::vector<u8> bytes = c.bytes;
        bytes.resize(std::max<std::size_t>(bytes.size(), 16 + 32 * 32 + 16 * 32));
        EXPECT_EQ(AmdGpu::CpSplit::PackedVertexInputsFit(bytes.data(), c.size), c.fits);
        if (c.fits) {
            VertexInputsDerived out{};
            AmdGpu::CpSplit::UnpackPackedVertexInputs(bytes.data(), out);
            EXPECT_EQ(out.PackedSize(), c.size);
        }
    }
}

} // namespace
} // namespace vertex_inputs_test
} // namespace test
