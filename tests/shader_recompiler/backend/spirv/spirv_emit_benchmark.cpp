// IR to SPIR-V emission of one shader, the end-to-end programs in turn, beside
// glslang compiling a GLSL compute shader of similar size (buffer loads and
// stores, shared memory, a barrier, atomics and a loop) in the same run:
// with the SPIR-V optimiser the renderer runs (/1) and without it (/0),
// glslang's front end and SPIR-V generation alone.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

#include "e2e_programs.h"
#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using namespace spirv_testing;

// Holds the translated programs together with the one profile used both to translate and to emit
// them. Construction stops at the first program that fails, so a non-empty error means programs
// may be short or even empty; check error before indexing programs.
struct Corpus {
    std::vector<TranslatedProgram> programs;
    Shader::Profile profile{};
    std::string error;

    Corpus() {
        profile.support_float64 = true;
        for (const auto& entry : programs::kCorpus) {
            GcnCompute gcn;
            gcn.profile = profile;
            gcn.shared_memory_size = 256;
            // Binds s0, s4, s8 and s12, since each buffer descriptor fills four scalar registers,
            // with 256 words behind each.
            for (u32 sgpr = 0; sgpr < 16; sgpr += 4) {
                gcn.AddBuffer(sgpr, std::vector<u32>(256));
            }
            TranslatedProgram translated;
            // Translation ends before SPIR-V emission, which leaves the emission as the work that
            // the benchmark repeats.
            const auto outcome =
                gcn.TranslateOnly(std::string{programs::kPrologue} + entry.body, translated);
            if (!outcome.assembled || !outcome.error.empty()) {
                error = std::string{entry.name} + ": " +
                        (outcome.assembled ? outcome.error : "llvm-mc-14 is not installed");
                return;
            }
            programs.push_back(std::move(translated));
        }
    }
};

// The static is built on the first call and kept, so repeated runs of the benchmark function and
// the dump in main translate the programs only once, outside the timed loop.
Corpus& TheCorpus() {
    static Corpus corpus;
    return corpus;
}

// One program per iteration, taken in turn, so the time column is the time
// of one shader (not of the whole corpus).
void BM_EmitSpirvPerShader(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.error.empty()) {
        state.SkipWithError(corpus.error.c_str());
        return;
    }
    size_t words = 0;
    size_t next = 0;
    for (auto _ : state) {
        const TranslatedProgram& p = corpus.programs[next];
        // Wraps without a division: with three programs next runs 0, 1, 2, 0. When the iteration
        // count is not a multiple of the corpus size, the first programs are emitted once more
        // than the rest.
        next = next + 1 == corpus.programs.size() ? 0 : next + 1;
        // Created anew in each iteration, so an emission starts from zeroed bindings whatever the
        // previous program did to them.
        Shader::Backend::Bindings bindings{};
        const std::vector<u32> module =
            Shader::Backend::SPIRV::EmitSPIRV(corpus.profile, p.runtime_info, *p.program, bindings);
        words += module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // A mean over the iterations of this run, so the figure does not grow with the iteration
    // count.
    state.counters["words_per_shader"] =
        benchmark::Counter(static_cast<double>(words) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EmitSpirvPerShader)->Unit(benchmark::kMicrosecond);

// Indices stay inside the 64 shared words: invocation 63 reads (63 + 1) & 63 = 0. The loop runs at
// most seven times, because its bound is v & 7.
constexpr const char* kGlslCompute = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer A { uint a[]; };
layout(std430, binding = 1) buffer B { uint b[]; };
layout(std430, binding = 2) buffer C { uint c[]; };
shared uint lds[64];
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint t = gl_LocalInvocationID.x;
    uint v = a[i];
    lds[t] = v;
    barrier();
    uint n = lds[(t + 1u) & 63u];
    uint sum = 0u;
    for (uint k = 0u; k < (v & 7u); ++k) {
        sum += k * i;
    }
    if (t < 32u) {
        sum += n;
    } else {
        sum ^= n << 1;
    }
    atomicAdd(c[0], v);
    atomicMax(c[1], v);
    b[i] = sum + uint(float(v) * 1.5);
}
)";

void BM_GlslangComputeShader(benchmark::State& state) {
    // The argument given at registration, 1 or 0, selects the optimiser.
    const bool optimize = state.range(0) != 0;
    for (auto _ : state) {
        auto words = Vulkan::CompileGlslToSpirv(kGlslCompute, vk::ShaderStageFlagBits::eCompute, {},
                                                optimize);
        if (!words) {
            state.SkipWithError("glslang rejected the shader");
            return;
        }
        benchmark::DoNotOptimize(words->data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GlslangComputeShader)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

int main(int argc, char** argv) {
    // With the variable set, the program writes the corpus to that path and returns without
    // running a benchmark.
    if (const char* path = std::getenv("SPIRV_CORPUS_DUMP")) {
        Corpus& corpus = TheCorpus();
        if (!corpus.error.empty()) {
            std::fprintf(stderr, "%s\n", corpus.error.c_str());
            return 1;
        }
        std::FILE* f = std::fopen(path, "wb");
        // Each round emits the whole corpus again, so with n programs the file holds 3n records,
        // and program p of round r is record r * n + p.
        for (int round = 0; round < 3; ++round)
            for (const TranslatedProgram& p : corpus.programs) {
                Shader::Backend::Bindings bindings{};
                const std::vector<u32> module = Shader::Backend::SPIRV::EmitSPIRV(
                    corpus.profile, p.runtime_info, *p.program, bindings);
                // A record is the word count, the words and then the raw bytes of the bindings as
                // emission left them. A module of 500 words takes 4 + 2000 + sizeof(bindings)
                // bytes, in the byte order and struct layout of this build.
                const u32 n = static_cast<u32>(module.size());
                std::fwrite(&n, 4, 1, f);
                std::fwrite(module.data(), 4, module.size(), f);
                std::fwrite(&bindings, sizeof(bindings), 1, f);
            }
        std::fclose(f);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
