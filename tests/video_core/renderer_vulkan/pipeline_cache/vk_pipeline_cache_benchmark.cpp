// GetProgram for a stage whose inputs did not change (the prepared memo's
// few word comparisons), beside the yardstick of a robin-map find of a
// stage key, in one run. The ratio of the two is the figure to watch.
#include <random>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "support/gcn_program.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace vk_pipeline_cache_benchmark {

namespace {

namespace Reg = AmdGpu::Reg;

// Times two lookups side by side: asking the pipeline cache again for a fragment program whose
// registers have not changed, and finding a key in a hash map. The two shader texts are assembled
// and placed in guest memory, and a register set for a draw points at them. The cache is called
// twice before timing starts, so that the timed loop meets a filled memo. If assembly fails, the
// first benchmark is skipped with an error.
constexpr const char* kVertexText = R"(
    v_cvt_f32_u32 v1, v0
    v_mov_b32 v2, 1.0
    exp pos0 v1, v1, v1, v2 done
    s_endpgm
)";
constexpr const char* kPixelText = R"(
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    exp mrt0 v3, v3, v3, v3 done vm
    s_endpgm
)";

void BM_GetProgramUnchangedStage(benchmark::State& state) {
    const auto vs_words = gcn_fixture::Assemble(kVertexText);
    const auto ps_words = gcn_fixture::Assemble(kPixelText);
    if (!vs_words.ok() || !ps_words.ok()) {
        state.SkipWithError("llvm-mc-14 is not installed");
        return;
    }
    gcn_fixture::GuestArena arena;
    const auto vs = gcn_fixture::PlaceProgram(arena, vs_words.words, 1);
    const auto ps = gcn_fixture::PlaceProgram(arena, ps_words.words, 2);
    const u64 buffer = arena.Reserve(64);
    // The buffer the pixel shader loads from: 16 records with a stride of 4 bytes cover the 64
    // bytes reserved above.
    const std::array<u32, 4> sharp{static_cast<u32>(buffer),
                                   static_cast<u32>(buffer >> 32) | 4u << 16, 16,
                                   4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 4u << 15};
    auto regs = gcn_fixture::VertexPixelDraw(vs, ps, {}, sharp);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    Vulkan::PipelineCache cache{{}, Shader::Profile{}, {}, options};
    const u64 address = Vulkan::ProgramAddress(*regs, Reg::SpiShaderPgmLoPs);
    const AmdGpu::BinaryInfo info = AmdGpu::SearchBinaryInfo(address).info;
    // The user data and code spans point into the registers and guest memory without copying, so
    // regs and arena must outlive every lookup.
    const Vulkan::ShaderParams params{
        {&regs->reg_array[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo], 16},
        {reinterpret_cast<const u32*>(address), info.LengthDwords()},
        info.Hash()};
    // Each call starts from fresh bindings, so all lookups get equal inputs. The spelled-out
    // return type keeps the reference; a deduced one would copy the result inside the timed loop.
    const auto lookup = [&]() -> const Vulkan::ProgramLookup& {
        Shader::Backend::Bindings bindings{};
        return cache.GetProgram(*regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                                params, bindings);
    };
    lookup(); // compiles
    lookup(); // fills the memo
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup().stage_key);
    }
    // Fewer hits than iterations means that some timed lookups took the slower path, so the figure
    // is reported as an error.
    if (cache.Prepared(Shader::Stage::Fragment).hit < static_cast<u64>(state.iterations())) {
        state.SkipWithError("the prepared memo did not serve every lookup");
    }
}
BENCHMARK(BM_GetProgramUnchangedStage);

// Yardstick: one find in a map of 1024 stage keys.
void BM_RobinMapFindStageKey(benchmark::State& state) {
    tsl::robin_map<u64, u64> map;
    // The fixed seed gives the same keys in every run.
    std::mt19937_64 random{7};
    std::vector<u64> keys;
    for (u64 i = 0; i < 1024; ++i) {
        keys.push_back(Vulkan::StageKey(random(), 0));
        map.emplace(keys.back(), i);
    }
    size_t next = 0;
    for (auto _ : state) {
        // Every key was inserted above, so the iterator can be dereferenced without a check
        // against end.
        benchmark::DoNotOptimize(map.find(keys[next])->second);
        // The mask wraps the index because 1024 is a power of two: after 1023 comes 1024 & 1023 =
        // 0.
        next = (next + 1) & 1023;
    }
}
BENCHMARK(BM_RobinMapFindStageKey);

} // namespace

} // namespace vk_pipeline_cache_benchmark
