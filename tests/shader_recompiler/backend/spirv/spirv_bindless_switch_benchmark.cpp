// The small bindless table's switch route on lavapipe beside the plain
// single-texture draw in the same run: one fragment program that samples
// one texture, compiled plainly (the yardstick: its texture and sampler at
// its own bindings) and for the small table with the elements chosen by
// switch (images x samplers cases: 16 x 4, and lavapipe's 64 x 16). Each
// iteration makes the pipeline and draws a 16x16 target once, so the time
// holds the driver's compilation of the switch; both jobs carry the same
// table of textures, so only the shaders differ. The ratio of the two is
// the cost of the switch route.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>

#include "core/startup_switches.h"
#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/ir/info.h"
#include "support/vk_render.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using spirv_testing::GcnGraphics;
using spirv_testing::GraphicsOutcome;

constexpr const char* kVertex = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

constexpr const char* kFragment = R"(
v_mov_b32 v2, 0x3fa00000
v_mov_b32 v3, 0.5
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)";

GcnGraphics Stage(bool fragment) {
    GcnGraphics stage;
    if (!fragment) {
        return stage;
    }
    stage.stage = Shader::Stage::Fragment;
    stage.l_stage = Shader::LogicalStage::Fragment;
    stage.num_user_sgprs = 16;
    auto& info = stage.runtime_info.fs_info;
    info.input_enable = 0x2;
    info.input_address = 0x2;
    info.input_count = 1;
    auto& color = info.color_buffers[0];
    color.SetDataFormat(DataFormat::Format32_32_32_32);
    color.SetNumberFormat(NumberFormat::Float);
    color.SetExportFormat(9);
    color.swizzle = Vulkan::ColorTargetFormat::Identity();
    const std::array<u32, 4> sharp{
        0,
        static_cast<u32>(DataFormat::Format32_32_32_32) << 20 |
            static_cast<u32>(NumberFormat::Float) << 26,
        1, 4 | 5 << 3 | 6 << 6 | 7 << 9 | static_cast<u32>(AmdGpu::ImageType::Color2D) << 28};
    std::copy(sharp.begin(), sharp.end(), stage.user_data.begin());
    // S#: clamped, nearest, levels 0 to 15.99.
    const u32 clamp = static_cast<u32>(AmdGpu::ClampMode::ClampLastTexel);
    stage.user_data[8] = clamp | clamp << 3 | clamp << 6;
    stage.user_data[9] = 0xFFFU << 12;
    return stage;
}

vk_testing::Texture TextureOf(u32 set, u32 binding, u32 element, f32 value) {
    vk_testing::Texture texture;
    texture.set = set;
    texture.binding = binding;
    texture.element = element;
    texture.width = 2;
    for (u32 x = 0; x < 2; ++x) {
        for (const f32 v : {value, static_cast<f32>(x), 0.0f, 1.0f}) {
            const u32 bits = std::bit_cast<u32>(v);
            const auto* bytes = reinterpret_cast<const u8*>(&bits);
            texture.texels.insert(texture.texels.end(), bytes, bytes + 4);
        }
    }
    return texture;
}

struct Jobs {
    vk_testing::RenderJob plain;
    vk_testing::RenderJob by_switch;
    std::vector<u32> records = std::vector<u32>(Shader::Native::Record::NumWords, 0);
    std::string error;
};

// Both jobs for a table of `images` x `samplers`, or the reason there are
// none.
Jobs MakeJobs(u32 images, u32 samplers) {
    Jobs jobs;
    Shader::NativeEmit record{};
    record.active = true;
    record.draw_id_passthrough = true;
    record.draw_id_location = 8;
    record.bindless_fragment = true;
    record.bindless_image_count = images;
    record.bindless_sampler_count = samplers;
    record.bindless_switch = true;
    Shader::Profile profile;
    GraphicsOutcome vs;
    GraphicsOutcome fs;
    {
        Shader::Backend::Bindings bindings{};
        Shader::NativeEmitScope scope{record};
        vs = Stage(false).Emit(kVertex, profile, bindings);
        fs = Stage(true).Emit(kFragment, profile, bindings);
    }
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome plain_vs = Stage(false).Emit(kVertex, profile, bindings);
    const u32 first = bindings.binding;
    const GraphicsOutcome plain_fs = Stage(true).Emit(kFragment, profile, bindings);
    for (const GraphicsOutcome* out :
         std::array<const GraphicsOutcome*, 4>{&vs, &fs, &plain_vs, &plain_fs}) {
        if (!out->assembled) {
            jobs.error = "llvm-mc-14 is not installed";
            return jobs;
        }
        if (!out->error.empty()) {
            jobs.error = out->error;
            return jobs;
        }
    }
    jobs.records[Shader::Native::Record::BindlessSlot] = images - 1;
    jobs.records[Shader::Native::Record::BindlessSlot + static_cast<u32>(Shader::g_bl_img_max)] =
        samplers - 1;
    for (vk_testing::RenderJob* job : {&jobs.plain, &jobs.by_switch}) {
        job->vertex_count = 3;
        job->targets = {VK_FORMAT_R32G32B32A32_SFLOAT};
        job->push_data.assign(30, 0);
        // The table, bound in both.
        for (u32 slot = 0; slot < images; ++slot) {
            job->textures.push_back(TextureOf(1, 0, slot, static_cast<f32>(slot)));
        }
        for (u32 slot = 0; slot < samplers; ++slot) {
            vk_testing::Sampler sampler;
            sampler.set = 1;
            sampler.binding = 1;
            sampler.element = slot;
            job->samplers.push_back(sampler);
        }
    }
    jobs.by_switch.vertex = vs.spirv;
    jobs.by_switch.fragment = fs.spirv;
    jobs.by_switch.buffers = {&jobs.records};
    jobs.plain.vertex = plain_vs.spirv;
    jobs.plain.fragment = plain_fs.spirv;
    jobs.plain.textures.push_back(TextureOf(0, first, 0, static_cast<f32>(images - 1)));
    vk_testing::Sampler sampler;
    sampler.binding = first + 1;
    jobs.plain.samplers.push_back(sampler);
    return jobs;
}

// Arguments: images, samplers, 1 for the switch route (0: the plain draw).
void BM_SmallTableDraw(benchmark::State& state) {
    const u32 images = static_cast<u32>(state.range(0));
    const u32 samplers = static_cast<u32>(state.range(1));
    Jobs jobs = MakeJobs(images, samplers);
    if (!jobs.error.empty()) {
        state.SkipWithError(jobs.error.c_str());
        return;
    }
    const vk_testing::RenderJob& job = state.range(2) != 0 ? jobs.by_switch : jobs.plain;
    for (auto _ : state) {
        const vk_testing::RenderResult result = vk_testing::Render(job);
        if (result.skipped || !result.ok()) {
            state.SkipWithError(result.why.c_str());
            return;
        }
        if (result.targets[0].Float4(8, 8)[0] != static_cast<f32>(images - 1)) {
            state.SkipWithError("the draw sampled another slot");
            return;
        }
        benchmark::DoNotOptimize(result.targets.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallTableDraw)
    ->Args({16, 4, 0})
    ->Args({16, 4, 1})
    ->Args({64, 16, 0})
    ->Args({64, 16, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
