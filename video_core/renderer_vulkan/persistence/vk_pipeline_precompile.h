// The precompile at boot (ORVANE_PRECOMPILE): compute programs the game has
// not run on this machine yet are compiled ahead of time on guesses of
// their runtime context. The guesses come from the compute permutations
// already in the blob store, grouped by the shape of their buffer bindings
// (learning), and from an optional table file learned elsewhere ("SPCT").
// The shader list comes from an extracted dump ("manifest.csv" and one
// ".bin" per shader) or from the game folder's shader index ("@game").
//
// Everything on disk here (manifest, code files, table file, the sidecar
// lists and the in-progress marker) is outside input: a damaged file gives a
// clear line and is left out, never a crash. PipelineCache::
// PrecompileFromExtract (vk_pipeline_precompile.cpp) runs the passes; this
// header holds the pieces that do not need a cache, for the tests.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/persistence/vk_shader_index.h"

namespace Shader {
struct Pools;
struct Profile;
} // namespace Shader

namespace Vulkan {

// The word every unfilled place of a synthetic flat memory holds.
inline constexpr u32 PrecompileFillWord = 0x00077FAC;
// Words of the run-wide synthetic flat memory.
inline constexpr size_t PrecompileFlatWords = 1024;
// Bytes of a stored runtime information block.
inline constexpr size_t PrecompileRuntimeBytes = sizeof(Shader::RuntimeInfo);
static_assert(PrecompileRuntimeBytes == 248);

// The combining step of every key here (the stage key's formula).
constexpr u64 PrecompileCombine(u64 seed, u64 value) {
    return seed ^ (value + 0x9E3779B9ULL + (seed << 12) + (seed >> 4));
}

// One shader of the list: a dump file, or a place in the game shader index.
struct ShaderListEntry {
    std::filesystem::path file;
    u32 code_length{};
    const VideoCore::ShaderIndex* index{};
    VideoCore::ShaderLocation location{};
};
using ShaderList = std::unordered_map<u64, ShaderListEntry>;

// "manifest.csv" of `folder`: columns "shader_hash", "stage", "code_length"
// in any order; only "cs" lines with a non-zero length that is a multiple
// of 4 and a hash of hexadecimal digits only (it names the file) are taken.
// Empty for a missing file or first line; an Error line when a column is
// missing.
ShaderList ReadManifest(const std::filesystem::path& folder);
// The code of a listed shader; empty when it cannot be read whole (a file
// shorter than its length, a length below 4, an index entry failing its
// footer checks against `hash`).
std::vector<u32> LoadListedCode(u64 hash, const ShaderListEntry& entry);

// The binding shape of a program: 0 (no shape) with any image, sampler or
// fmask; a constant without buffers; else the buffers' types, uses and
// descriptor places.
u64 ShapeKeyOf(const Shader::Info& info);

struct PrecompileSharp {
    u32 index{};
    std::array<u32, 4> words{};
    bool operator==(const PrecompileSharp&) const = default;
};

// One learned runtime context of a shape.
struct PrecompileContext {
    std::array<u8, PrecompileRuntimeBytes> runtime{};
    std::vector<PrecompileSharp> sharps;
    u32 count{};
};

// The context key of a stored compute permutation (its Info with the
// flattened user data, its runtime information); 0 when unlearnable (a
// descriptor outside the flattened words, a record count of 0, a fourth
// word above 0x3FFFFFFF). `sharps` gets the accepted descriptors,
// `add_tid` counts those with the add-thread-id bit.
u64 PrecompileContextKey(const Shader::Info& info, const Shader::RuntimeInfo& runtime,
                         std::vector<PrecompileSharp>* sharps, u32* add_tid);

struct PrecompileShape {
    std::map<u64, PrecompileContext> contexts;
    // After ranking: every context, most frequent first (ties in key order).
    std::vector<const PrecompileContext*> ranked;
};
using PrecompileShapeTable = std::map<u64, PrecompileShape>;
void RankPrecompileShapes(PrecompileShapeTable& shapes);

// A program's shape, distinct context keys (first seen first) and record
// strides.
struct PrecompileProgramEntry {
    u64 shape{};
    std::vector<u64> contexts;
    std::vector<u32> strides;
};
using PrecompileProgramTable = std::map<u64, PrecompileProgramEntry>;

// What the precompile learns and imports.
struct PrecompileTables {
    PrecompileShapeTable shapes;
    std::unordered_set<u64> stored_programs;
    PrecompileProgramTable stride_sources;  // shape and strides only
    PrecompileProgramTable export_programs; // export bit
    PrecompileProgramTable table_programs;  // from an import
};

// The table file ("SPCT", version 1). Reader limits: contexts of a shape
// and programs 1,048,576; sharps of a context and strides of a program
// 1024; context keys of a program 4096; every context block a compute
// block within what a compute program's registers give (stage compute, at
// most 16 user-data words and 256 VGPRs, float modes 0 to 3, shared memory
// up to 511 x 512 bytes, workgroup sizes up to 65535, enables 0 or 1).
inline constexpr u32 PrecompileTableVersion = 1;
inline constexpr u32 PrecompileTableMaxContexts = 1u << 20;
inline constexpr u32 PrecompileTableMaxSharps = 1024;
inline constexpr u32 PrecompileTableMaxPrograms = 1u << 20;
inline constexpr u32 PrecompileTableMaxKeys = 4096;
inline constexpr u32 PrecompileTableMaxStrides = 1024;

// Writes the file; logs "Precompile table: export ..."; true when written.
bool ExportPrecompileTable(const std::filesystem::path& path, const PrecompileShapeTable& shapes,
                           const PrecompileProgramTable& programs);
// Reads the file and merges it into `tables` (Info line); a file that is
// missing, short, foreign or past a limit changes nothing (Warning line).
bool ImportPrecompileTable(const std::filesystem::path& path, PrecompileTables& tables);

// Extent (bytes) -> stride -> count, for predicting record strides.
struct PrecompileStrideTable {
    std::map<u32, std::map<u32, s32>> ends;
    u64 pairs{};
    void Add(u32 extent, u32 stride, s32 delta);
    // The most counted stride of the extent (the smaller on a tie); none
    // when its count is not above 0 or it is 0.
    std::optional<u32> Best(u32 extent) const;
};

// How a probe translation uses one buffer.
struct PrecompileBufferUsage {
    bool indexed{};
    u32 extent{};
    bool sized{true};
};

struct PrecompileProbe {
    u64 shape{};
    size_t flat_words{};
    std::vector<Shader::BufferResource> buffers;
    std::vector<PrecompileBufferUsage> usage;
};

// Translates `code` under the probe context (16 user-data words and the
// flat memory `flat` of fill words) and walks its buffer accesses.
PrecompileProbe ProbeComputeProgram(std::span<const u32> code, u64 hash,
                                    const std::vector<u32>& flat, Shader::Pools& pools,
                                    const Shader::Profile& profile);

// Stride variants and the modes that list them.
inline constexpr u32 PrecompileVariantLearned = 0;
inline constexpr u32 PrecompileVariantRounded = 1;
inline constexpr u32 PrecompileVariantTable = 2;
std::span<const u32> PrecompileStrideVariants(u32 mode);

struct PrecompileGuess {
    u32 rank{};
    u32 variant{};
    std::array<u8, PrecompileRuntimeBytes> runtime{};
    std::vector<PrecompileSharp> sharps;
    u32 count{};
    // Word 1 of the runtime block.
    u32 UserDataCount() const;
};

std::vector<PrecompileGuess> BuildGuessList(std::span<const PrecompileContext* const> contexts,
                                            u32 mode, size_t max_count,
                                            const std::vector<Shader::BufferResource>& buffers,
                                            const std::vector<PrecompileBufferUsage>& usage,
                                            const PrecompileStrideTable* table);

// A guess's synthetic flat memory: max(1024, `probe_words`) fill words with
// its sharps at their indexes (those that fit).
std::vector<u32> PrecompileGuessMemory(const PrecompileGuess& guess, size_t probe_words);

struct PrecompileCodeFeatures {
    bool image{};  // an MIMG-encoded instruction
    bool movrel{}; // V_MOVRELD_B32, V_MOVRELS_B32, V_MOVRELSD_B32
    // Every instruction has a known encoding and ends inside the code:
    // code that is not is never handed to the recompiler.
    bool decodable{true};
};
PrecompileCodeFeatures ScanCodeFeatures(std::span<const u32> code);

// ORVANE_PRECOMPILE_GUESSES clamped to 1..7.
u32 PrecompileGuessBudget(s64 value);
// The budget of a program with `own` contexts of its own in the table.
u32 PrecompileOwnBudget(size_t own, bool table_guess, u32 guesses);

// The counters of the last precompile run (its summary lines'); tests
// read them.
struct PrecompileReport {
    bool ran{}; // a list was built
    u32 listed{}, shapes{};
    // "@game" compared with ORVANE_SHADER_SCAN_VERIFY's manifest.
    u32 scan_equal{}, scan_missing{}, scan_differ{};
    // Verify.
    u32 metas{}, unloadable{}, compute{}, no_code{}, no_spv{}, matched{}, differed{};
    double verify_ms{};
    // Learning.
    u32 learned{}, unlearnable{}, add_tid_sharps{}, precompiled_metas_skipped{};
    // Compile.
    u32 listed_new{}, image_users{}, movrel_users{}, no_shape{}, drifted{};
    u32 other_nud_skipped{}, programs{}, permutations{}, duplicate_specs{};
    u32 layout_mismatch{}, predicted_contexts{}, retired_skipped{}, failed_skipped{};
    u32 undecodable{}, refused{}, own_table_programs{};
    double translate_ms{};
    // The stride table, when one was built.
    u32 stride_probed{}, stride_skipped{};
    u64 stride_pairs{};
    // Holdout (hits by rank 1 to 8; per stride mode 0 to 5).
    struct Holdout {
        u32 programs{}, tested{}, image_users{}, movrel_users{}, probe_mismatch{}, no_context{};
        std::array<u32, 8> hits{};
        u32 missed{}, spv_equal{}, spv_diff{}, empty_equal{}, empty_diff{};
        u32 idxen_buffers{}, unsized{}, multi_stride{}, pred16_right{}, pred4_right{};
        u32 table_loo_right{}, stride_only{}, stride_only_idxen{};
        std::array<u32, 6> mode_hit1{}, mode_within{}, mode_missed{}, mode_permutations{};
        u32 predicted_equal{}, predicted_diff{};
    } holdout;
};
const PrecompileReport& LastPrecompileReport();

} // namespace Vulkan
