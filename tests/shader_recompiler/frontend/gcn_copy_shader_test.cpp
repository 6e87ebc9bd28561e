// The geometry copy shader parse: copy shaders assembled by LLVM, against
// the ring offsets, attribute count, stride and load count they describe.
#include <string>

#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "shader_recompiler/frontend/copy_shader.h"

namespace {

using namespace Shader;

// Every copy shader starts with this instruction (0xBEEB03FF and its literal).
constexpr const char* kHead = "s_mov_b32 vcc_hi, 0x1234\n";

// Puts the required first instruction in front of the body. The check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value, so words are returned even after a
// failure.
std::vector<u32> Code(const std::string& body) {
    const auto assembled = gcn_test::Assemble(kHead + body);
    EXPECT_TRUE(assembled.ok()) << assembled.error;
    return assembled.Words();
}

// Skips each test of the group before its body runs, since Code itself never looks for a missing
// assembler on its own.
class CopyShaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Assembles one harmless instruction just to learn whether llvm-mc is there.
        if (!gcn_test::Assemble("s_nop 0").available) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
    }
};

// A map key is the value of the offset register plus the instruction's own offset. s2 becomes
// 0x100 + 0x40 = 0x140, so the load of v5 is found at 0x144. The value names the export slot and
// component that the loaded register ends up in.
TEST_F(CopyShaderTest, ParametersWithTheirRingOffsets) {
    const auto code = Code("s_movk_i32 s2, 0x100\n"
                           "s_addk_i32 s2, 0x40\n"
                           "buffer_load_dword v4, v0, s[8:11], 0 offen offset:16\n"
                           "buffer_load_dword v5, v0, s[8:11], s2 offen offset:4\n"
                           "buffer_load_dword v6, v0, s[8:11], 0 offen offset:8\n"
                           "exp param0 v4, v5, off, off\n"
                           "exp param1 v6, v7, off, off\n"
                           "s_endpgm");
    const CopyShaderData data = ParseCopyShader(code);
    ASSERT_EQ(data.attr_map.size(), 3u);
    EXPECT_EQ(data.attr_map.at(8), std::make_pair(IR::Attribute::Param0 + 1, 0u));
    EXPECT_EQ(data.attr_map.at(16), std::make_pair(IR::Attribute::Param0, 0u));
    EXPECT_EQ(data.attr_map.at(0x144), std::make_pair(IR::Attribute::Param0, 1u));
    EXPECT_EQ(data.num_attrs, 2u);       // v7 was never loaded: no entry
    EXPECT_EQ(data.output_vertices, 0u); // (16 - 8) / 64
    EXPECT_EQ(data.num_comps, 3u);
}

// The offsets are 4, 192 + 4 = 196 and 768. The two smallest give (196 - 4) / 64 = 3 output
// vertices for one attribute; 768 plays no part.
TEST_F(CopyShaderTest, StrideFromTheTwoSmallestOffsets) {
    const auto code = Code("s_lshl_b32 s3, 3, 6\n"
                           "s_bfm_b32 s4, 2, 8\n"
                           "buffer_load_dword v1, v0, s[8:11], 0 offen offset:4\n"
                           "buffer_load_dword v2, v0, s[8:11], s3 offen offset:4\n"
                           "buffer_load_dword v3, v0, s[8:11], s4 offen\n"
                           "exp param0 v1, v2, v3, off\n"
                           "s_endpgm");
    const CopyShaderData data = ParseCopyShader(code);
    // s3 = 3 << 6 = 192, s4 = 0b11 << 8 = 768.
    ASSERT_EQ(data.attr_map.size(), 3u);
    EXPECT_TRUE(data.attr_map.contains(196));
    EXPECT_TRUE(data.attr_map.contains(768));
    EXPECT_EQ(data.output_vertices, (196u - 4u) / 64u);
    EXPECT_EQ(data.num_attrs, 1u);
}

// Position exports do not count as attributes. With none counted the vertex count stays 0 too,
// although the offsets 0 and 64 differ.
TEST_F(CopyShaderTest, PositionsOnly) {
    const auto code = Code("buffer_load_dword v1, v0, s[8:11], 0 offen\n"
                           "buffer_load_dword v2, v0, s[8:11], 0 offen offset:64\n"
                           "exp pos0 v1, v2, v1, v2 done\n"
                           "s_endpgm");
    const CopyShaderData data = ParseCopyShader(code);
    EXPECT_EQ(data.attr_map.size(), 2u);
    EXPECT_EQ(data.num_attrs, 0u);
    EXPECT_EQ(data.output_vertices, 0u);
    EXPECT_EQ(data.num_comps, 2u);
}

// The attribute count is the highest parameter index plus one, so param2 alone gives 3. One offset
// leaves no difference to take a stride from.
TEST_F(CopyShaderTest, SingleParameterHasNoStride) {
    const auto code = Code("buffer_load_dword v1, v0, s[8:11], 0 offen offset:12\n"
                           "exp param2 v1, off, off, off\n"
                           "s_endpgm");
    const CopyShaderData data = ParseCopyShader(code);
    EXPECT_EQ(data.num_attrs, 3u);
    EXPECT_EQ(data.output_vertices, 0u);
}

// Each input breaks one precondition: the leading s_mov_b32 is absent, s5 is used as an offset
// without a known value, v64 is too high a register, and s1 is shifted without a known value.
TEST_F(CopyShaderTest, Refusals) {
    EXPECT_DEATH((void)ParseCopyShader(gcn_test::Assemble("s_endpgm").Words()),
                 "First instruction is not s_mov_b32 vcc_hi, #imm");
    const auto unknown = Code("buffer_load_dword v1, v0, s[8:11], s5 offen\ns_endpgm");
    EXPECT_DEATH((void)ParseCopyShader(unknown), "Assertion Failed!");
    const auto far = Code("buffer_load_dword v64, v0, s[8:11], 0 offen\ns_endpgm");
    EXPECT_DEATH((void)ParseCopyShader(far), "offsets array for geometry shaders is too short");
    const auto shift = Code("s_lshl_b32 s3, s1, 6\ns_endpgm");
    EXPECT_DEATH((void)ParseCopyShader(shift), "Assertion Failed!");
}

} // namespace
