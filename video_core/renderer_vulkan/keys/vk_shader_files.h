// The shader files of the pipeline cache: dumps of every compiled stage
// (guest code and SPIR-V) and of one chosen shader, and hand-made SPIR-V
// patches chosen by program hash and permutation or by a hash of the
// generated SPIR-V. Files hold raw 32-bit words in host order. Patch files
// are outside input: they are read only inside the patch folder, bounded
// in size, and refused (with a Warning) unless they hold whole words and
// begin with the SPIR-V magic word.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"

namespace Vulkan::ShaderFiles {

inline constexpr u32 kSpirvMagic = 0x07230203;
// A larger patch is refused.
inline constexpr u64 kMaxPatchBytes = 64ull << 20;

// "vs_0x00000000000012ab_2", or without the permutation "vs_0x00000000000012ab".
std::string ShaderName(Shader::Stage stage, u64 hash, std::optional<size_t> permutation);

// The shader folder's "dumps" and "patch".
std::filesystem::path DumpDir();
std::filesystem::path PatchDir();

// TOVI_DUMP_SHADERS on: writes dumps/<name>.<extension>.
void DumpShader(std::span<const u32> code, u64 hash, Shader::Stage stage, size_t permutation,
                std::string_view extension);
// ORVANE_DUMP_SHADER_HASH equal to `hash`: writes dumps/one_<name>_<tag>.spv,
// once per name and process.
void DumpOneShader(std::span<const u32> code, u64 hash, Shader::Stage stage, size_t permutation,
                   std::string_view tag);

// patch/<name>.<extension>, when it is a usable SPIR-V file.
std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::Stage stage, size_t permutation,
                                               std::string_view extension);
// patch/<name without permutation>_src<FNV-1a of the SPIR-V>.spv.
std::optional<std::vector<u32>> GetShaderPatchBySource(u64 hash, Shader::Stage stage,
                                                       std::span<const u32> spirv);
// Whether any file in the patch folder begins with the stage's name
// without permutation.
bool HasAnyShaderPatch(u64 hash, Shader::Stage stage);

// 64-bit FNV-1a over the words' bytes, least significant first.
u64 SourceHash(std::span<const u32> spirv);

// The switches, read once from the environment (tests may change them):
// TOVI_DUMP_SHADERS (begins with "1", "t" or "y"), ORVANE_DUMP_SHADER_HASH
// (hexadecimal, "0x" allowed; 0: off), ORVANE_PATCH_SHADERS (begins with "1").
struct Switches {
    bool dump{};
    u64 dump_one_hash{};
    bool patch{};
};
Switches& GetSwitches();

inline bool PatchShadersEnabled() {
    return GetSwitches().patch;
}
inline bool DumpEnabled() {
    return GetSwitches().dump;
}

// Reads a patch file: empty (with a Warning naming the reason) when the file
// lies outside `folder`, cannot be read, is larger than kMaxPatchBytes, is
// shorter than one word or not a whole number of words, or does not begin
// with the SPIR-V magic word.
std::optional<std::vector<u32>> ReadPatchFile(const std::filesystem::path& folder,
                                              const std::filesystem::path& file);

} // namespace Vulkan::ShaderFiles
