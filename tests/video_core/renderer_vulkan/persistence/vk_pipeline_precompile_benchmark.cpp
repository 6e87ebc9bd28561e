// The precompile at boot beside compiling the same programs in play, in one
// run, without a device; read the pair as a ratio. The corpus: 16 compute
// programs of one binding shape in a dump folder, and one stored
// permutation of that shape in a scratch store. PrecompileDumpCorpus runs
// the precompile (learning, probe, one guess per program, translation and
// SPIR-V) on a fresh cache each iteration; CompileCorpusInPlay translates
// and emits the same 16 programs through the cache's compiler under the
// stored context, as their first dispatch would:
// build/bench/vk_pipeline_benchmark
// --benchmark_filter='PrecompileDumpCorpus|CompileCorpusInPlay'.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "support/gcn_program.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_precompile.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"

namespace vk_pipeline_precompile_benchmark {

namespace {

constexpr u64 PrecompileBenchPrograms = 16;
// Lies outside the dumped range 0xB1000000 to 0xB100000F and is not listed in the manifest. The
// stored program thus only teaches its context; were it one of the dumped hashes, that program
// would count as already stored and drop out of the compile pass.
constexpr u64 PrecompileBenchStored = 0xB0000000;

struct PrecompileBenchCorpus {
    std::vector<u32> code;
    std::array<u32, 16> user_data{};
    Shader::RuntimeInfo runtime{};
    std::filesystem::path root;
    // Empty once the corpus is ready. Both benchmarks test it before they touch the other fields,
    // since an early return leaves those partly filled.
    std::string error;
};

std::unique_ptr<Vulkan::PipelineCache> PrecompileBenchCache(Vulkan::PipelinePersistence* kept) {
    return std::make_unique<Vulkan::PipelineCache>(vk::Device{}, Shader::Profile{},
                                                   Vulkan::PipelineDeviceFacts{},
                                                   Vulkan::ProgramCacheOptions{}, kept);
}

// Order matters here: the cache folder is set before the store opens, because the store lives in
// the folder set at that time, and the stored permutation is compiled from the same code, user
// data and runtime that the benchmarks use later.
void FillPrecompileBenchCorpus(PrecompileBenchCorpus& made) {
    const auto assembled = gcn_fixture::Assemble(R"(
        buffer_load_dword v1, v0, s[0:3], 0 idxen
        s_waitcnt vmcnt(0)
        v_add_f32 v1, 1.0, v1
        buffer_store_dword v1, v0, s[4:7], 0 idxen
        s_endpgm
    )");
    if (!assembled.ok()) {
        made.error = "llvm-mc-14 is not installed";
        return;
    }
    made.code = assembled.words;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tovi_precompile_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        made.error = "no scratch folder";
        return;
    }
    made.root = pattern;
    std::filesystem::create_directories(made.root / "cache");
    std::filesystem::create_directories(made.root / "dump");
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, made.root / "cache");
    auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->filled = true;
    elf->serial = "BENCH0089";
    unsetenv("ORVANE_CACHE_NAME");
    // Comes to 0x24FAC. The context key refuses a fourth word above 0x3FFFFFFF, and bit 23 (add
    // thread id) stays clear.
    const u32 format = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 4u << 15;
    // Two buffer descriptors of four words, matching s[0:3] and s[4:7] in the program: bases
    // 0x10000 and 0x20000, stride 4 in the upper half of the second word, 64 records. A record
    // count of 0 would make the context unlearnable. The other eight words stay zero, and
    // user_data_count of 8 covers just the two descriptors.
    made.user_data = {0x10000, 4u << 16, 64, format, 0x20000, 4u << 16, 64, format};
    made.runtime.stage = Shader::Stage::Compute;
    made.runtime.user_data_count = 8;
    made.runtime.cs_info.workgroup_size = {64, 1, 1};
    made.runtime.cs_info.tgid_enable = {true, false, false};

    // The stored permutation every guess is made from.
    Storage::DataBase& db = *Common::Singleton<Storage::DataBase>::Instance();
    db.Open(false);
    auto cache = PrecompileBenchCache(&Vulkan::ProcessPersistence());
    Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, PrecompileBenchStored,
                      reinterpret_cast<u64>(made.code.data()), made.user_data};
    Shader::RuntimeInfo runtime = made.runtime;
    Shader::Backend::Bindings bindings{};
    // The module itself is not needed. The compile runs on info first, then the flat buffer is
    // refreshed, and only then is the meta registered, so that it describes the program as
    // compiled.
    cache->CompileModule(info, runtime, made.code, 0, bindings);
    info.RefreshFlatBuf();
    Vulkan::ProcessPersistence().RegisterShaderMeta(info, {info, runtime, {}},
                                                    PrecompileBenchStored, 0, false);
    db.Close();

    std::string manifest = "shader_hash,stage,code_length\n";
    for (u64 i = 0; i < PrecompileBenchPrograms; ++i) {
        const u64 hash = 0xB1000000 + i;
        // The length is in bytes: the seven words of this program give 28, so the last line reads
        // 00000000b100000f,cs,28. A length that is no multiple of 4 or is longer than the file
        // would yield no code.
        manifest += fmt::format("{:016x},cs,{}\n", hash, made.code.size() * 4);
        std::ofstream bin(made.root / "dump" / fmt::format("{:016x}.bin", hash), std::ios::binary);
        bin.write(reinterpret_cast<const char*>(made.code.data()),
                  static_cast<std::streamsize>(made.code.size() * 4));
    }
    std::ofstream(made.root / "dump" / "manifest.csv") << manifest;
}

// The comma expression runs the fill once per process, on the first call. The library may call a
// benchmark function several times to settle its iteration count, and the later calls reuse the
// same folder and store; a failed fill is kept too.
PrecompileBenchCorpus& ThePrecompileBenchCorpus() {
    static PrecompileBenchCorpus corpus;
    static const bool filled = (FillPrecompileBenchCorpus(corpus), true);
    static_cast<void>(filled);
    return corpus;
}

void PrecompileDumpCorpus(benchmark::State& state) {
    PrecompileBenchCorpus& corpus = ThePrecompileBenchCorpus();
    if (!corpus.error.empty()) {
        state.SkipWithError(corpus.error.c_str());
        return;
    }
    Storage::DataBase& db = *Common::Singleton<Storage::DataBase>::Instance();
    db.Open(false);
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", (corpus.root / "dump").c_str(), 1);
    // One guess per program makes 16 compiles per iteration, the same number as the yardstick;
    // more guesses would spoil the ratio.
    setenv("ORVANE_PRECOMPILE_GUESSES", "1", 1);
    u32 programs = 0;
    for (auto _ : state) {
        // A persistence that keeps nothing: every iteration finds the
        // programs new.
        auto cache = PrecompileBenchCache(nullptr);
        cache->PrecompileFromExtract();
        programs = Vulkan::LastPrecompileReport().programs;
    }
    // The environment belongs to the whole process, so the settings are taken back before another
    // benchmark runs.
    unsetenv("ORVANE_PRECOMPILE");
    unsetenv("ORVANE_PRECOMPILE_DIR");
    unsetenv("ORVANE_PRECOMPILE_GUESSES");
    db.Close();
    // Without this check, a run that learned no context or found no dump would report a very short
    // time as if it were a good result.
    if (programs != PrecompileBenchPrograms) {
        state.SkipWithError("the precompile did not build the corpus");
    }
    state.counters["programs"] = programs;
}
BENCHMARK(PrecompileDumpCorpus)->Unit(benchmark::kMillisecond);

// Yardstick: the same programs compiled as their first dispatch would.
void CompileCorpusInPlay(benchmark::State& state) {
    PrecompileBenchCorpus& corpus = ThePrecompileBenchCorpus();
    if (!corpus.error.empty()) {
        state.SkipWithError(corpus.error.c_str());
        return;
    }
    for (auto _ : state) {
        // Built inside the timed loop, as in PrecompileDumpCorpus, so that both sides of the ratio
        // carry the cost of the cache's construction.
        auto cache = PrecompileBenchCache(nullptr);
        for (u64 i = 0; i < PrecompileBenchPrograms; ++i) {
            // Info, runtime and bindings are made anew for each program, so nothing a compile
            // changes in them reaches the next one. The hashes are those of the dump files.
            Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, 0xB1000000 + i,
                              reinterpret_cast<u64>(corpus.code.data()), corpus.user_data};
            Shader::RuntimeInfo runtime = corpus.runtime;
            Shader::Backend::Bindings bindings{};
            benchmark::DoNotOptimize(cache->CompileModule(info, runtime, corpus.code, 0, bindings));
            info.RefreshFlatBuf();
            benchmark::DoNotOptimize(Shader::StageSpecialization{info, runtime, {}});
        }
    }
    state.counters["programs"] = PrecompileBenchPrograms;
}
BENCHMARK(CompileCorpusInPlay)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vk_pipeline_precompile_benchmark
