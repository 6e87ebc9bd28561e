// What the pipeline cache stores through the blob store (vk_blob_store.h):
// the four blob kinds, their names and layouts, the registration of each
// compiled permutation and pipeline, the reading of a stored meta, the
// precompile hash lists and the statistics of precompiled programs' first
// uses. The binding-layout test of two stage infos that the loaders apply
// (SameBindingLayout) is the pipelines' own, vk_pipeline.h.
//
// Names ({:#018x}: "0x" and 16 lower-case hex digits):
//   meta     "{:#018x}"      stage key          u32 header (4, bit 31: compiled
//                                               from a precompile guess), u32
//                                               binary version 4, u64 stage
//                                               key, u64 permutation, the
//                                               specialization, the Info
//   spv      "{:#018x}_{}"   hash, permutation  the SPIR-V words
//   key      "c_{:#018x}"    compute key        u32 4, u32 1, u64 key, support
//   key      "g_{:#018x}"    graphics key hash  u32 4, u32 0, the 344-byte key,
//                                               support
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/keys/vk_specialization.h"

namespace Serialization {
class Archive;
}

namespace Storage {
class DataBase;
}

namespace Vulkan {

struct ComputeSerializationSupport;
struct GraphicsSerializationSupport;

inline constexpr u32 ShaderMetaVersion = 4;
inline constexpr u32 ShaderMetaGuessBit = 0x80000000u;
inline constexpr u32 PipelineBlobVersion = 4;
inline constexpr u32 PipelineBlobGraphics = 0;
inline constexpr u32 PipelineBlobCompute = 1;

u32 GetShaderBinaryVersion();

// Blob names.
std::string ShaderMetaName(u64 stage_key);
std::string ShaderBinaryName(u64 hash, u64 permutation);
std::string ComputePipelineName(ComputePipelineKey key);
std::string GraphicsPipelineName(u64 hash);

// The blobs as bytes (what the registrations hand to the store).
std::vector<u8> ShaderMetaBlob(const Shader::Info& info, const Shader::StageSpecialization& spec,
                               u64 stage_key, u64 permutation, bool precompile_guess);
std::vector<u8> ComputePipelineBlob(ComputePipelineKey key,
                                    const ComputeSerializationSupport& support);
std::vector<u8> GraphicsPipelineBlob(const GraphicsPipelineKey& key,
                                     const GraphicsSerializationSupport& support);

// The registrations: each writes its blob through the process-wide store
// when it is open (nothing otherwise). Shaders translated without direct
// memory access (the Info's mark, or a pinned program hash) are not stored.
void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        const Shader::StageSpecialization& spec, u64 stage_key, u64 permutation,
                        bool precompile_guess);
void RegisterShaderBinary(std::vector<u32>&& spirv, u64 hash, u64 permutation);
void RegisterPipelineData(ComputePipelineKey key, const ComputeSerializationSupport& support);
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                          const GraphicsSerializationSupport& support);

// Reads a meta blob (the archive at its start): true when usable, false
// when stale (a walker stored with patched loads among them) or refused;
// throws Serialization::CorruptedEntry when damaged.
// `guess` may be null.
bool LoadShaderMeta(Serialization::Archive& ar, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& spec, u64& permutation, bool* guess);
// The same with the ORVANE_ASC_NODMA switch given.
bool LoadShaderMetaWith(Serialization::Archive& ar, Shader::Info& info,
                        std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        Shader::StageSpecialization& spec, u64& permutation, bool* guess,
                        bool no_dma_mode);

// ORVANE_CACHE_REBUILD as the loaders read it: a base-10 integer with an
// optional sign and leading blanks, up to the first non-digit; 0 for null.
int ParseCacheRebuildMode(const char* value);

// Precompile hash lists in the cache folder: one "{:016x}" hash per line.
// Reading takes every line of at least 16 characters (its leading hex
// number); a missing file or a closed store reads as empty.
std::unordered_set<u64> ReadPrecompileHashes(std::string_view list);
void AppendPrecompileHash(std::string_view list, u64 hash);
// The hex number at the start of a list line; nullopt for a line shorter
// than 16 characters.
std::optional<u64> ParsePrecompileLine(std::string_view line);

// A precompiled program's first live use: counts hits and misses and, for
// the first 64 misses, logs what each guess differed in.
void NotePrecompiledUse(const Program& program, const Shader::StageSpecialization& spec, bool hit);
// What one guess differs in from the live specialization (the text of the
// miss analysis).
std::string PrecompiledGuessDifference(const Shader::StageSpecialization& guess,
                                       const Shader::StageSpecialization& live);

// The pipeline cache's persistence over the process-wide blob store. The
// store is opened by the warm-up (PipelineCache::WarmUp); while it is
// closed every call does nothing.
class StoredPersistence final : public PipelinePersistence {
public:
    // Runs the cache's warm-up, which opens the store.
    void WarmUp(PipelineCache& cache) override;
    void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec,
                            u64 hash, size_t permutation, bool precompile_guess) override;
    void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t permutation) override;
    void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                              const GraphicsSerializationSupport& support) override;
    void RegisterPipelineData(ComputePipelineKey key,
                              const ComputeSerializationSupport& support) override;
    void NotePrecompiledUse(const Program& program, const Shader::StageSpecialization& spec,
                            bool found) override;
    void AppendPrecompileHash(std::string_view list, u64 hash) override;
};

// The one instance the renderer's pipeline cache is built with.
StoredPersistence& ProcessPersistence();

} // namespace Vulkan
