/*
 * Builds versioned byte records for shader metas, SPIR-V modules and pipeline keys, and saves them
 * by name in one process-wide store. The StoredPersistence methods forward to the free Register
 * functions, which save nothing while that store is closed. Metas are also read back here, in
 * exactly the order they were written. Beside the blobs, text lists of shader hashes are appended
 * to and parsed, and lookups of precompiled guesses are counted and their misses explained in the
 * log.
 */
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "common/archive.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"

namespace Vulkan {

namespace {

Storage::DataBase& PipelineStoreDb() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Counters of NotePrecompiledUse; the program lookup that calls it holds the
// pipeline cache's exclusive lock.
u32 g_precompiled_hits = 0;
u32 g_precompiled_misses = 0;
// The first 64 misses get a guess-by-guess comparison in the log; later ones only the summary
// line.
constexpr u32 PrecompiledMissesAnalysed = 64;

// The stride is the low 14 bits of the packed word, so at most 16383.
u32 PipelineStoreStride(const Shader::BufferEntry& entry) {
    return entry.bits & 0x3FFF;
}

} // namespace

// Written as the second word of a meta. LoadShaderMetaWith accepts only 3 and 4, so raising this
// without extending that check would make freshly written metas unreadable.
u32 GetShaderBinaryVersion() {
    return 4;
}

// The width of 18 counts the "0x", so the key always has 16 digits: 0x1f becomes
// "0x000000000000001f".
std::string ShaderMetaName(u64 stage_key) {
    return fmt::format("{:#018x}", stage_key);
}

// The hash is padded hex, the permutation plain decimal: hash 0xab with permutation 12 gives
// "0x00000000000000ab_12".
std::string ShaderBinaryName(u64 hash, u64 permutation) {
    return fmt::format("{:#018x}_{}", hash, permutation);
}

// Compute and graphics records are saved under the same blob type, so the "c_" and "g_" prefixes
// keep equal 64-bit values from sharing a name.
std::string ComputePipelineName(ComputePipelineKey key) {
    return fmt::format("c_{:#018x}", u64{key});
}

std::string GraphicsPipelineName(u64 hash) {
    return fmt::format("g_{:#018x}", hash);
}

// LoadShaderMetaWith reads these fields back in this order with nothing between them to
// resynchronise on, so a change here needs the same change there.
std::vector<u8> ShaderMetaBlob(const Shader::Info& info, const Shader::StageSpecialization& spec,
                               u64 stage_key, u64 permutation, bool precompile_guess) {
    Serialization::Archive ar;
    // The guess mark shares the version word; the loader masks it off before comparing versions.
    ar.Write<u32>(ShaderMetaVersion | (precompile_guess ? ShaderMetaGuessBit : 0));
    ar.Write<u32>(GetShaderBinaryVersion());
    ar.Write<u64>(stage_key);
    ar.Write<u64>(permutation);
    spec.Serialize(ar);
    info.Serialize(ar);
    return std::move(ar.Container());
}

std::vector<u8> ComputePipelineBlob(ComputePipelineKey key,
                                    const ComputeSerializationSupport& support) {
    Serialization::Archive ar;
    ar.Write<u32>(PipelineBlobVersion);
    ar.Write<u32>(PipelineBlobCompute);
    Serialization::Serialize(ar, key);
    support.Serialize(ar);
    return std::move(ar.Container());
}

std::vector<u8> GraphicsPipelineBlob(const GraphicsPipelineKey& key,
                                     const GraphicsSerializationSupport& support) {
    Serialization::Archive ar;
    ar.Write<u32>(PipelineBlobVersion);
    ar.Write<u32>(PipelineBlobGraphics);
    Serialization::Serialize(ar, key);
    support.Serialize(ar);
    return std::move(ar.Container());
}

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& /*fetch*/,
                        const Shader::StageSpecialization& spec, u64 stage_key, u64 permutation,
                        bool precompile_guess) {
    Storage::DataBase& db = PipelineStoreDb();
    // A shader translated without DMA, or whose hash is pinned to that mode, leaves no meta
    // behind, so a later boot cannot pick it up from here.
    if (!db.IsOpen() || info.translated_without_dma || Shader::NoDmaPinnedHash(info.pgm_hash)) {
        return;
    }
    db.Save(Storage::BlobType::Meta, ShaderMetaName(stage_key),
            ShaderMetaBlob(info, spec, stage_key, permutation, precompile_guess));
}

void RegisterShaderBinary(std::vector<u32>&& spirv, u64 hash, u64 permutation) {
    Storage::DataBase& db = PipelineStoreDb();
    // On this early return the caller's vector has not been moved from.
    if (!db.IsOpen() || Shader::NoDmaPinnedHash(hash)) {
        return;
    }
    db.Save(Storage::BlobType::Spv, ShaderBinaryName(hash, permutation), std::move(spirv));
}

void RegisterPipelineData(ComputePipelineKey key, const ComputeSerializationSupport& support) {
    Storage::DataBase& db = PipelineStoreDb();
    if (!db.IsOpen()) {
        return;
    }
    db.Save(Storage::BlobType::Key, ComputePipelineName(key), ComputePipelineBlob(key, support));
}

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                          const GraphicsSerializationSupport& support) {
    Storage::DataBase& db = PipelineStoreDb();
    if (!db.IsOpen()) {
        return;
    }
    db.Save(Storage::BlobType::Key, GraphicsPipelineName(hash), GraphicsPipelineBlob(key, support));
}

bool LoadShaderMeta(Serialization::Archive& ar, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& spec, u64& permutation, bool* guess) {
    return LoadShaderMetaWith(ar, info, fetch, spec, permutation, guess, Shader::NoDmaMode());
}

// A false result can leave info, spec, permutation and the guess flag already overwritten, so the
// caller must discard them. Only fetch is untouched until every check has passed.
bool LoadShaderMetaWith(Serialization::Archive& ar, Shader::Info& info,
                        std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        Shader::StageSpecialization& spec, u64& permutation, bool* guess,
                        bool no_dma_mode) {
    const u32 header = ar.Read<u32>();
    if ((header & ~ShaderMetaGuessBit) != ShaderMetaVersion) {
        return false;
    }
    if (guess != nullptr) {
        *guess = (header & ShaderMetaGuessBit) != 0;
    }
    const u32 binary_version = ar.Read<u32>();
    if (binary_version != 3 && binary_version != 4) {
        return false;
    }
    (void)ar.Read<u64>(); // the stage key, the blob's name
    // The stage key before this is read only to move the archive on; without that read the
    // permutation would receive the key.
    permutation = ar.Read<u64>();
    spec.Deserialize(ar);
    if (!info.Deserialize(ar)) {
        return false;
    }
    // In no-DMA mode a compute shader that has readconst is refused even though its meta is
    // intact.
    if (no_dma_mode && info.stage == Shader::Stage::Compute && info.has_readconst) {
        return false;
    }
    // Version 3 metas are still accepted unless one of their buffers has type 4; under version 4
    // the same type passes.
    if (binary_version == 3) {
        for (const auto& buffer : info.buffers) {
            if (static_cast<u32>(buffer.buffer_type) == 4) {
                return false;
            }
        }
    }
    fetch = spec.fetch_data;
    return true;
}

// The result is a set of mode bits: "5" means rebuild plus trace. Null and text without a leading
// number give 0, and "3x" gives 3.
int ParseCacheRebuildMode(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // Where long is wider than int, the clamp keeps a huge number from being cut to unrelated bits
    // by the cast.
    const long mode = std::strtol(value, nullptr, 10);
    return static_cast<int>(std::clamp<long>(mode, INT_MIN, INT_MAX));
}

// Reads up to 16 hex digits of either case, without a "0x" prefix, and ignores whatever follows
// them. Lines shorter than 16 characters give nullopt, which also skips blank lines.
std::optional<u64> ParsePrecompileLine(std::string_view line) {
    if (line.size() < 16) {
        return std::nullopt;
    }
    u64 value = 0;
    for (size_t i = 0; i < 16; ++i) {
        const char c = line[i];
        u64 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u64>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u64>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u64>(c - 'A' + 10);
        } else {
            break;
        }
        // Each digit moves the earlier ones up four bits: "1f" goes from 1 to 1 << 4 | 15 = 31.
        // Sixteen digits exactly fill the u64, so none is shifted out.
        value = value << 4 | digit;
    }
    return value;
}

std::unordered_set<u64> ReadPrecompileHashes(std::string_view list) {
    std::unordered_set<u64> hashes;
    const std::filesystem::path path = PipelineStoreDb().SidecarPath(list);
    if (path.empty()) {
        return hashes;
    }
    // A file that cannot be read counts as an empty list.
    std::istringstream file{Common::FS::ReadRegularFile(path).value_or("")};
    std::string line;
    while (std::getline(file, line)) {
        if (const auto hash = ParsePrecompileLine(line)) {
            hashes.insert(*hash);
        }
    }
    return hashes;
}

void AppendPrecompileHash(std::string_view list, u64 hash) {
    const std::filesystem::path path = PipelineStoreDb().SidecarPath(list);
    if (path.empty()) {
        return;
    }
    // Padding to 16 digits is required, since ParsePrecompileLine refuses shorter lines. Repeated
    // hashes are not checked for here; the set in ReadPrecompileHashes merges them.
    if (!Common::FS::AppendToFile(path, fmt::format("{:016x}\n", hash))) {
        LOG_ERROR(Render_Vulkan, "PrecompiledUse: {:016x} could not be added to {}", hash, list);
    }
}

// Checks run from coarse to fine: a runtime info or buffer count mismatch is returned alone, and
// only then are the buffers compared one by one and their differences joined with "; ".
std::string PrecompiledGuessDifference(const Shader::StageSpecialization& guess,
                                       const Shader::StageSpecialization& live) {
    if (!(guess.runtime_info == live.runtime_info)) {
        return "runtime_info";
    }
    // Equal counts are what lets the loop below index both lists with the same i.
    if (guess.buffer_entries.size() != live.buffer_entries.size()) {
        return fmt::format("buffer count {} vs {}", guess.buffer_entries.size(),
                           live.buffer_entries.size());
    }
    std::string text;
    for (size_t i = 0; i < live.buffer_entries.size(); ++i) {
        // Only buffers the live shader uses matter. The size test comes first so that the mask is
        // never asked for a bit past its end.
        if (i >= live.used_mask.size() || !live.used_mask.test(i)) {
            continue;
        }
        const Shader::BufferEntry& g = guess.buffer_entries[i];
        const Shader::BufferEntry& l = live.buffer_entries[i];
        if (Shader::BufferEntryMatches(g, l)) {
            continue;
        }
        const std::string_view separator = text.empty() ? "" : "; ";
        // Gives the guess the live stride and compares again. If that makes them match, stride was
        // the only cause, and the short text is enough, such as "buffer 0: stride 16 vs 32".
        Shader::BufferEntry restrided = g;
        restrided.bits = (g.bits & ~0x3FFFu) | (l.bits & 0x3FFFu);
        if (Shader::BufferEntryMatches(restrided, l)) {
            text += fmt::format("{}buffer {}: stride {} vs {}", separator, i,
                                PipelineStoreStride(g), PipelineStoreStride(l));
        } else {
            // Bits 0-13 hold the stride, 15 formatted, 16 swizzle, 17-22 and 23-26 the two fmt
            // numbers, 31 add_tid. For example 0x28010 prints stride 16, formatted 1, fmt 1/0,
            // swizzle 0, add_tid 0.
            text += fmt::format(
                "{}buffer {}: stride {} vs {}, formatted {} vs {}, fmt {}/{} vs {}/{}, swizzle {} "
                "vs {}, add_tid {} vs {}",
                separator, i, PipelineStoreStride(g), PipelineStoreStride(l), (g.bits >> 15) & 1,
                (l.bits >> 15) & 1, (g.bits >> 17) & 0x3F, (g.bits >> 23) & 0xF,
                (l.bits >> 17) & 0x3F, (l.bits >> 23) & 0xF, (g.bits >> 16) & 1, (l.bits >> 16) & 1,
                g.bits >> 31, l.bits >> 31);
        }
    }
    // No used buffer differed, so the cause is narrowed down by elimination; the fields named here
    // are not compared.
    if (text.empty()) {
        return "other (images / samplers / fmasks / start bindings)";
    }
    return text;
}

void NotePrecompiledUse(const Program& program, const Shader::StageSpecialization& spec, bool hit) {
    if (hit) {
        ++g_precompiled_hits;
    } else {
        ++g_precompiled_misses;
    }
    // The counters above advance even when info logging is off, so the totals are complete once it
    // is turned on.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const auto stride0 = [](const Shader::StageSpecialization& s) -> u32 {
        return s.buffer_entries.empty() ? 0 : PipelineStoreStride(s.buffer_entries[0]);
    };
    // Null when the program has no modules yet; the guess0 fields then print as 0.
    const Shader::StageSpecialization* first =
        program.modules.empty() ? nullptr : &program.modules[0].spec;
    const auto& cs = spec.runtime_info.cs_info;
    LOG_INFO(Render_Vulkan,
             "PrecompiledUse: cs_{:#x} {} (hits={} misses={}) live nud={} lds={} wg={}x{}x{} "
             "stride0={} | guess0 nud={} lds={} stride0={} perms={}",
             program.info.pgm_hash, hit ? "hit" : "MISS", g_precompiled_hits, g_precompiled_misses,
             spec.runtime_info.user_data_count, cs.shared_memory_size, cs.workgroup_size[0],
             cs.workgroup_size[1], cs.workgroup_size[2], stride0(spec),
             first ? first->runtime_info.user_data_count : 0,
             first ? first->runtime_info.cs_info.shared_memory_size : 0,
             first ? stride0(*first) : 0, program.modules.size());
    // The counter already includes this miss, so number 64 is still analysed and number 65 is not.
    if (hit || g_precompiled_misses > PrecompiledMissesAnalysed) {
        return;
    }
    for (size_t i = 0; i < program.modules.size(); ++i) {
        LOG_INFO(Render_Vulkan, "PrecompiledUse:   cs_{:#x} guess {} differs: {}",
                 program.info.pgm_hash, i,
                 PrecompiledGuessDifference(program.modules[i].spec, spec));
    }
}

void StoredPersistence::RegisterShaderMeta(const Shader::Info& info,
                                           const Shader::StageSpecialization& spec, u64 hash,
                                           size_t permutation, bool precompile_guess) {
    // The Vulkan:: qualifier is needed in these forwarders: the bare name would find the member
    // function itself, which hides the free one.
    Vulkan::RegisterShaderMeta(info, spec.fetch_data, spec, StageKey(hash, permutation),
                               permutation, precompile_guess);
}

void StoredPersistence::RegisterShaderBinary(std::span<const u32> spirv, u64 hash,
                                             size_t permutation) {
    // Tested here as well as in the callee, to avoid copying the whole module when nothing will be
    // saved.
    if (!PipelineStoreDb().IsOpen()) {
        return;
    }
    Vulkan::RegisterShaderBinary(std::vector<u32>(spirv.begin(), spirv.end()), hash, permutation);
}

void StoredPersistence::RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                                             const GraphicsSerializationSupport& support) {
    Vulkan::RegisterPipelineData(key, hash, support);
}

void StoredPersistence::RegisterPipelineData(ComputePipelineKey key,
                                             const ComputeSerializationSupport& support) {
    Vulkan::RegisterPipelineData(key, support);
}

void StoredPersistence::NotePrecompiledUse(const Program& program,
                                           const Shader::StageSpecialization& spec, bool found) {
    Vulkan::NotePrecompiledUse(program, spec, found);
}

void StoredPersistence::AppendPrecompileHash(std::string_view list, u64 hash) {
    Vulkan::AppendPrecompileHash(list, hash);
}

// The object is created on the first call, which C++ makes thread-safe, and every caller gets the
// same one.
StoredPersistence& ProcessPersistence() {
    static StoredPersistence persistence;
    return persistence;
}

} // namespace Vulkan
