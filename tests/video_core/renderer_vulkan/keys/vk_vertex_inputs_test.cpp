// Vertex inputs derived from a fetch subroutine assembled by llvm-mc and the
// V#s of a draw in guest memory: formats, divisors, sizes and the merged
// ranges.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gcn_program.h"
#include "video_core/amdgpu/test_runtime.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace vk_vertex_inputs_test {

namespace {

#define EXPECT_FATAL(statement, message_regex)                                                     \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23), message_regex)

// Two attributes from the table at s[2:3]: V# 0 (dword 0) per vertex, V# 1
// (dword 4) with the load's own format, offset 20, indexed by `index`.
std::string Subroutine(const char* second_format, const char* index) {
    return fmt::format(R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
tbuffer_load_format_xy v[8:9], {}, s[12:15], 0 format:[{}] idxen offset:20
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)",
                       index, second_format);
}

// A V#: 40-bit base, stride, records, number and data format.
std::array<u32, 4> Sharp(u64 base, u32 stride, u32 records, u32 number, u32 data) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | number << 12 | data << 15};
}

struct Draw {
    gcn_fixture::GuestArena arena{1 << 16};
    Shader::Gcn::FetchShaderData fetch;
    u64 table{};
    std::array<u32, 16> user_data{};

    void SetSharps(const std::array<u32, 4>& first, const std::array<u32, 4>& second) {
        u32* words = arena.At(table);
        std::copy(first.begin(), first.end(), words);
        std::copy(second.begin(), second.end(), words + 4);
    }
};

bool MakeDraw(Draw& draw, const std::string& text, std::string& why) {
    const auto assembled = gcn_fixture::Assemble(text);
    if (!assembled.available) {
        why = "llvm-mc-14 is not installed";
        return false;
    }
    EXPECT_TRUE(assembled.error.empty()) << assembled.error;
    draw.fetch = Shader::Gcn::DecodeFetchShader(assembled.words);
    draw.table = draw.arena.Reserve(64);
    draw.user_data[2] = static_cast<u32>(draw.table);
    draw.user_data[3] = static_cast<u32>(draw.table >> 32) | 0xABCD0000; // above 48 bits
    return true;
}

#define DRAW_OR_SKIP(draw, text)                                                                   \
    Draw draw;                                                                                     \
    {                                                                                              \
        std::string why;                                                                           \
        if (!MakeDraw(draw, text, why)) {                                                          \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    }

constexpr u64 kBase = 0x10'0000'0000ULL; // a 40-bit address

TEST(VertexInputs, RangesMergeWhenTheyOverlapOrTouch) {
    DRAW_OR_SKIP(draw, Subroutine("BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT", "v3"));
    ASSERT_EQ(draw.fetch.attributes.size(), 2u);
    struct Case {
        const char* name;
        u64 second_base; // the second attribute reads from second_base + 20
        u32 ranges;
        std::array<u64, 2> first, end;
    };
    // First attribute: [kBase, kBase + 64) (stride 16, 4 records); second:
    // stride 8, 4 records (32 bytes).
    const Case cases[] = {
        {"overlapping", kBase + 32, 1, {kBase, 0}, {kBase + 84, 0}},
        {"touching", kBase + 44, 1, {kBase, 0}, {kBase + 96, 0}},
        {"gap", kBase + 80, 2, {kBase, kBase + 100}, {kBase + 64, kBase + 132}},
        {"second first", kBase - 100, 2, {kBase - 80, kBase}, {kBase - 48, kBase + 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw.SetSharps(Sharp(kBase, 16, 4, 7, 14), Sharp(c.second_base, 8, 4, 4, 4));
        AmdGpu::CpSplit::VertexInputsDerived record;
        const u32 size = Vulkan::DeriveVertexInputs(&draw.fetch, record, 3, 5, draw.user_data);
        EXPECT_EQ(size, 16 + 32 * 2 + 16 * c.ranges);
        ASSERT_EQ(record.range_count, c.ranges);
        for (u32 r = 0; r < c.ranges; ++r) {
            EXPECT_EQ(record.ranges[r].first, c.first[r]);
            EXPECT_EQ(record.ranges[r].end, c.end[r]);
        }
        const auto& a0 = record.attributes[0];
        const auto& a1 = record.attributes[1];
        EXPECT_EQ(a0.vk_format, static_cast<u32>(vk::Format::eR32G32B32A32Sfloat));
        EXPECT_EQ(a0.stride, 16u);
        EXPECT_EQ(a0.size, 64u);
        EXPECT_EQ(a0.per_instance, 0u);
        EXPECT_EQ(a0.divisor, 1u);
        // The load's own format wins over the V#'s (Format32, Uint).
        EXPECT_EQ(a1.vk_format, static_cast<u32>(vk::Format::eR32G32Sfloat));
        EXPECT_EQ(a1.address, c.second_base + 20);
        EXPECT_EQ(a1.location, 1u);
        EXPECT_EQ(a1.per_instance, 1u); // v3: instance, divisor 1
        EXPECT_EQ(a1.divisor, 1u);
        EXPECT_EQ(record.ranges[a0.range_index].first <= a0.address, true);
        EXPECT_LT(a1.address, record.ranges[a1.range_index].end);
    }
}

TEST(VertexInputs, SizesDivisorsAndFormats) {
    {
        DRAW_OR_SKIP(draw, Subroutine("BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_UNORM", "v2"));
        // Stride 0 and 100 records: 100 bytes; a second attribute without
        // records has no range.
        draw.SetSharps(Sharp(kBase, 0, 100, 7, 14), Sharp(kBase + 0x1000, 8, 0, 7, 4));
        AmdGpu::CpSplit::VertexInputsDerived record;
        Vulkan::DeriveVertexInputs(&draw.fetch, record, 3, 5, draw.user_data);
        EXPECT_EQ(record.attributes[0].size, 100u);
        EXPECT_EQ(record.range_count, 1u);
        EXPECT_EQ(record.attributes[1].range_index, 0xFFFFu);
        // Unorm over 32-bit channels is fetched as Uint; v2 is step rate 1.
        EXPECT_EQ(record.attributes[1].vk_format, static_cast<u32>(vk::Format::eR32G32Uint));
        EXPECT_EQ(record.attributes[1].divisor, 5u);

        // The static form: bindings per semantic, a divisor for the
        // instanced one, guest buffers moved by the load offset.
        Vulkan::AttributeList<vk::VertexInputAttributeDescription> attributes;
        Vulkan::AttributeList<vk::VertexInputBindingDescription> bindings;
        Vulkan::AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        Vulkan::AttributeList<AmdGpu::Buffer> buffers;
        Vulkan::GetVertexInputs(&draw.fetch, attributes, bindings, divisors, buffers, 3, 5,
                                draw.user_data);
        ASSERT_EQ(attributes.size(), 2u);
        EXPECT_EQ(bindings[1].inputRate, vk::VertexInputRate::eInstance);
        ASSERT_EQ(divisors.size(), 1u);
        EXPECT_EQ(divisors[0].binding, 1u);
        EXPECT_EQ(divisors[0].divisor, 5u);
        EXPECT_EQ(buffers[1].BaseAddress(), kBase + 0x1000 + 20);
        EXPECT_EQ(buffers[1].GetDataFormat(), AmdGpu::DataFormat::Format32_32);
        // The dynamic form carries the divisor in the binding.
        Vulkan::AttributeList<vk::VertexInputAttributeDescription2EXT> attributes2;
        Vulkan::AttributeList<vk::VertexInputBindingDescription2EXT> bindings2;
        buffers.clear();
        Vulkan::GetVertexInputs(&draw.fetch, attributes2, bindings2, buffers, 3, 5, draw.user_data);
        EXPECT_EQ(bindings2[0].divisor, 1u);
        EXPECT_EQ(bindings2[1].divisor, 5u);
    }
    {
        DRAW_OR_SKIP(draw, Subroutine("BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT", "v1"));
        draw.SetSharps(Sharp(kBase, 16, 1, 7, 14), Sharp(kBase, 16, 1, 7, 14));
        AmdGpu::CpSplit::VertexInputsDerived record;
        Vulkan::DeriveVertexInputs(&draw.fetch, record, 3, 5, draw.user_data);
        EXPECT_EQ(record.attributes[1].divisor, 3u); // v1: step rate 0
    }
}

TEST(VertexInputs, NoFetchDataAndUnreadableTables) {
    AmdGpu::CpSplit::VertexInputsDerived record;
    record.attribute_count = 7;
    record.range_count = 3;
    record.layout_generation = 9;
    EXPECT_EQ(Vulkan::DeriveVertexInputs(nullptr, record, 0, 0, {}), 16u);
    EXPECT_EQ(record.attribute_count, 0u);
    EXPECT_EQ(record.range_count, 0u);
    EXPECT_EQ(record.layout_generation, 0u);

    // A table outside guest memory reads as no buffer.
    Shader::Gcn::FetchShaderData fetch;
    fetch.attributes.push_back({0, 4, 4, 2, 0, 0, 0, 0, 0});
    std::array<u32, 16> user_data{};
    user_data[2] = 0x1000; // below every guest mapping
    test::SetGuestWindow(0x10'0000'0000ULL, 0x1000);
    EXPECT_EQ(Vulkan::DeriveVertexInputs(&fetch, record, 0, 0, user_data), 16u + 32u);
    EXPECT_EQ(record.attributes[0].size, 0u);

    fetch.attributes.assign(33, fetch.attributes[0]);
    EXPECT_FATAL(Vulkan::DeriveVertexInputs(&fetch, record, 0, 0, user_data),
                 "Vertex attribute binding count exceeded limit: 32 >= 32");
    test::SetGuestWindow(0, 0);
}

} // namespace

} // namespace vk_vertex_inputs_test

#undef EXPECT_FATAL
#undef DRAW_OR_SKIP
