// The numbering contract of one stage, held by three parts at once: the
// SPIR-V back end's Binding decorations, the pipeline layout's bindings and
// the binder's descriptor writes agree binding by binding (number, and for
// the layout and the binder, type and count), and all three leave the same
// running numbers for the next stage. The program is assembled by llvm-mc.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace vk_binding_numbering_test {

namespace {

using spirv_testing::GcnCompute;

// One buffer read and written, one image sampled through one sampler.
constexpr const char* kProgram = R"(
v_lshlrev_b32 v2, 2, v0
v_cvt_f32_u32 v8, v0
v_cvt_f32_u32 v9, v0
image_sample v[4:7], v[8:9], s[4:11], s[12:15] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dword v4, v2, s[0:3], 0 offen
s_endpgm
)";

std::vector<u32> DecoratedBindings(const std::string& text) {
    std::vector<u32> numbers;
    const std::regex binding{R"(OpDecorate %\S+ Binding (\d+))"};
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, binding)) {
            numbers.push_back(static_cast<u32>(std::stoul(m[1])));
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

TEST(BindingNumbering, BackEndLayoutAndBinderAgree) {
    GcnCompute gcn;
    gcn.AddBuffer(0, std::vector<u32>(64));
    spirv_testing::TestImage image;
    image.width = 4;
    image.height = 4;
    image.texels.assign(64, 0);
    gcn.AddImage(4, image);
    gcn.AddSampler(12, {});
    spirv_testing::TranslatedProgram translated;
    const auto outcome = gcn.TranslateOnly(kProgram, translated);
    if (!outcome.assembled) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    const Shader::Info& info = *translated.info;
    ASSERT_GE(info.buffers.size(), 1u);
    ASSERT_EQ(info.images.size(), 1u);
    ASSERT_EQ(info.samplers.size(), 1u);

    // A stage that starts after an earlier stage's 3 bindings and 2 buffers.
    constexpr Shader::Backend::Bindings kStart{3, 2, 0};
    Shader::Backend::Bindings emitted = kStart;
    const std::vector<u32> spirv = Shader::Backend::SPIRV::EmitSPIRV(
        gcn.profile, translated.runtime_info, *translated.program, emitted);
    const std::string text = spirv_testing::Disassemble(spirv);
    if (text.empty()) {
        GTEST_SKIP() << "spirv-dis is not installed";
    }

    Vulkan::DescriptorBindings layout;
    std::vector<u32> counts;
    size_t index = 0;
    const u32 layout_end = Vulkan::CollectStageBindings(
        info, vk::ShaderStageFlagBits::eCompute, kStart.binding, counts, index, false, layout);

    // The binder without caches: the same resources with null descriptors
    // (each resource here takes one descriptor either way).
    Shader::Info unbacked = info;
    std::ranges::fill(unbacked.flattened_ud_buf, 0u);
    Vulkan::ResourceBinder binder{{}, 16};
    binder.BeginResources(true);
    Shader::Backend::Bindings bound = kStart;
    Vulkan::PushData push{};
    ASSERT_TRUE(binder.BindBuffers(unbacked, bound, push));
    ASSERT_TRUE(binder.BindTextures(unbacked, bound));
    const auto& writes = binder.descriptor_writes;

    // Running numbers for the next stage.
    EXPECT_EQ(emitted.binding, layout_end);
    EXPECT_EQ(bound.binding, layout_end);
    EXPECT_EQ(emitted.buffer_index, bound.buffer_index);
    EXPECT_EQ(bound.buffer_index, kStart.buffer_index + info.buffers.size());

    // Binding by binding.
    std::vector<u32> layout_numbers;
    ASSERT_EQ(layout.size(), writes.size());
    for (size_t i = 0; i < layout.size(); ++i) {
        layout_numbers.push_back(layout[i].binding);
        EXPECT_EQ(writes[i].dstBinding, layout[i].binding) << i;
        EXPECT_EQ(writes[i].descriptorType, layout[i].descriptorType) << i;
        EXPECT_EQ(writes[i].descriptorCount, layout[i].descriptorCount) << i;
    }
    EXPECT_EQ(DecoratedBindings(text), layout_numbers) << text;
}

} // namespace

} // namespace vk_binding_numbering_test
