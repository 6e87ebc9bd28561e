// Bringing stored pipelines back at boot (vk_pipeline_warmup.cpp) and
// rebuilding stored stages from the game's own code
// (vk_pipeline_rebuild.cpp): the state the pipeline cache keeps for both,
// the seed stamp and the vertex-format file, and the small rules the
// warm-up and the rebuild decide by.
//
// Every stored file here is outside input. A stored SPIR-V module is used
// only when it is whole and passes the SPIR-V validator; a record, meta,
// stamp or vertex-format file that is short, damaged or names impossible
// counts is refused with a log line and never stops the boot.
//
// Files in the cache folder (beside the blobs):
//   "seed-stamp.bin"          what a verify run found word-equal, for which
//                             game code, build and device profile
//   "seed-graphics-keys.txt"  graphics pipelines that came with a seed
//   "vs-formats.bin"          vertex-format records of vertex stages
//   "rebuild-differ.txt"      stages a verify run found different
//   "rebuild-diff-*.spv"      the first differing modules, both versions
//   "rebuild-inprogress.txt"  the stage being loaded (trace mode)
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace Vulkan {

// Cache-rebuild mode bits (ORVANE_CACHE_REBUILD).
inline constexpr int RebuildBit = 1;
inline constexpr int VerifyBit = 2;
inline constexpr int TraceBit = 4;
inline constexpr int AnnotateBit = 8;

inline constexpr u32 SeedStampVersion = 3;
inline constexpr u32 SeedStampMaxText = 4096;
inline constexpr u32 VsFormatsVersion = 3;
inline constexpr u32 VsFormatsMaxEntries = 0x3FFFFF;
inline constexpr size_t ProfileBytes = 72;
// The profile bytes two machines must share for a stored cache to fit.
inline constexpr size_t ProfileComparedBytes = 65;

// Counter rows of the per-stage statistics.
enum RebuildCounter : size_t {
    VerifyEqual,
    Differ,
    NoCode,
    Rebuilt,
    Reused,
    LayoutMismatch,
    Annotated,
    AnnotateFailed,
    NotInStamp,
    GameFileDiffers,
    RefusedKind,
    Prebuilt,
    RebuildCounterCount,
};

// A compute record whose meta carries the guess mark, built after every
// other record.
struct DeferredComputeBuild {
    ComputePipelineKey key{};
    ComputeSerializationSupport support;
    std::vector<u8> meta;
};

// A graphics record whose pipeline a warm-up worker builds.
struct GraphicsWarmUpJob {
    GraphicsPipelineKey key{};
    StageInfos infos{};
    StageRuntimeInfos runtime_infos{};
    StageModules modules{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch;
    GraphicsSerializationSupport support;
    std::unique_ptr<GraphicsPipeline> pipeline;
};

struct PrebuiltStage {
    vk::ShaderModule module;
    bool prebuilt{};
};

// What one warm-up found (also logged); tests read it.
struct WarmUpReport {
    bool ran{};        // the gate let it through
    bool compatible{}; // the stored profile fits; records were read
    bool first_boot{}; // no stored profile
    u32 seen{};        // records handed to the record pass
    u32 loaded{};      // records that gave a pipeline
    u32 damaged{};     // records or metas too short or damaged
    u32 guessed{};     // deferred guessed compute builds
    bool guesses_skipped{};
    u32 guessed_not_loaded{};
    u32 parallel_jobs{};
    u32 parallel_threads{};
    u64 other_generation{};
};

// The cache-rebuild state the pipeline cache keeps, created empty with it.
struct CacheRebuildState {
    std::unordered_map<u64, std::vector<u8>> vs_formats;
    bool vs_formats_changed{};
    std::array<std::array<u32, 8>, RebuildCounterCount> counters{};
    u32 spirv_not_whole{};
    bool stamp_allows_compute{};
    bool stamp_allows_graphics{};
    std::unordered_map<u64, std::pair<u32, u32>> stamp_shaders;
    std::unordered_set<u64> stamp_permutations;
    std::unordered_set<u64> seed_graphics_keys;
    u32 seed_graphics_not_preloaded{};
    u32 graphics_refused_by_driver{};
    std::unordered_map<u64, std::vector<u8>> verified;
    std::unordered_set<u64> differing;
    std::unordered_map<std::string, PrebuiltStage> prebuilt;
    // Meta load, SPIR-V load, rebuild, shader modules, compute pipeline
    // objects, pre-pass (nanoseconds).
    std::array<u64, 6> timing_ns{};
    std::unordered_set<u64> retired;
    std::vector<DeferredComputeBuild>* guessed_compute{};
    u32 guessed_metas_skipped{};
    // Stages whose stored SPIR-V or support the validator refused.
    u32 spirv_refused{};
    WarmUpReport report;
};

// Process-wide: the warm-up's graphics job list while the parallel build
// collects jobs (else null), and the count of stored permutations not
// loaded because an equal one sits at another index.
extern std::vector<GraphicsWarmUpJob>* g_warmup_graphics_jobs;
extern std::atomic<u64> g_other_generation;

// The short key of a permutation: (hash << 8) | (index & 0xFF).
constexpr u64 ShortKey(u64 hash, u64 index) {
    return (hash << 8) | (index & 0xFF);
}

// The counters' row of a stage: its Stage value, at most 7.
inline size_t RebuildStageIndex(Shader::Stage stage) {
    return std::min<size_t>(static_cast<size_t>(stage), 7);
}

// At least 6 words, the magic word, and instructions from word 5 that end
// exactly at the last word with OpFunctionEnd.
bool SpirvModuleWhole(std::span<const u32> words);
// The SPIR-V validator's verdict for the words (Vulkan 1.2 rules); the
// reason in `why` when refused.
bool SpirvModuleValid(std::span<const u32> words, std::string* why = nullptr);
// The execution model of the module's first entry point (Vertex 0 to
// GLCompute 5), or -1 without one.
int SpirvExecutionModel(std::span<const u32> words);
// The execution model a logical stage's module must have.
int ExecutionModelOf(Shader::LogicalStage stage);
// Whether a stored pipeline's support can be handed to the driver:
// multisampling within the Vulkan ranges, whole and valid auxiliary
// shaders, vertex input within the attribute limits.
bool StoredSupportUsable(const GraphicsPipelineKey& key, const GraphicsSerializationSupport& s,
                         std::string& why);

// ORVANE_WARMUP_THREADS: 0 gives 1, more than 16 gives 16; unset gives half
// the hardware threads (1 below 3).
u32 WarmUpThreadCount(const char* value, u32 hardware_threads);
// Guessed compute permutations stay out of the boot: ORVANE_PRELOAD_GUESSES
// beginning with '0', or unset with ORVANE_SIM_RAM_MB naming 1 byte to
// 24 GiB - 1.
bool SkipGuessedCompute(const char* preload_guesses, const char* sim_ram_mb);
// The key of a "seed-graphics-keys.txt" line, or nullopt.
std::optional<u64> SeedGraphicsKeyLine(std::string_view line);

// The build identity: "{scm description} exe {executable hash:016x}".
const std::string& BuildIdentity();
// A u32 length of at most 4096, then that many bytes.
bool ReadStampString(std::istream& in, std::string& out);

// "vs-formats.bin": a table read into `table` (entries replace; a damaged
// header leaves it as it is); written whole.
void ReadVsFormats(const std::filesystem::path& path,
                   std::unordered_map<u64, std::vector<u8>>& table);
bool WriteVsFormats(const std::filesystem::path& path,
                    const std::unordered_map<u64, std::vector<u8>>& table);

// Two infos bind their resources alike down to each field the pipeline
// layout and the descriptors are made from.
bool SameResourceFields(const Shader::Info& a, const Shader::Info& b);
// The first field in which they differ ("buffer 2", "flattened user data 16
// vs 20 words", ...); empty when they bind alike.
std::string ResourceFieldDifference(const Shader::Info& a, const Shader::Info& b);

// The opcodes from the first OpFunction on.
std::vector<u16> FunctionOpcodes(std::span<const u32> words);
// A candidate's closeness to a target fixed beforehand: the common prefix of
// the function opcodes, then the distance in words and opcode counts.
class SpirvScorer {
public:
    explicit SpirvScorer(std::span<const u32> target);
    std::pair<size_t, u64> Score(std::span<const u32> candidate) const;
    static bool Better(std::pair<size_t, u64> a, std::pair<size_t, u64> b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    }

private:
    std::vector<u16> target_functions;
    std::unordered_map<u16, u64> target_counts;
    size_t target_words{};
};
std::pair<size_t, u64> ScoreSpirvCandidate(const SpirvScorer& target,
                                           std::span<const u32> candidate);

// The synthetic V# of a vertex-format conversion kind (0-5) for a number
// class and four destination selects.
std::array<u32, 4> SyntheticVertexSharp(u8 kind, u8 number_class, std::array<u8, 4> selects);

} // namespace Vulkan
