// The shader index of the game folder: every GCN shader binary inside the
// game's files, found once by scanning for the 32-byte "OrbShdr" footer that
// ends each one, mapped from its 64-bit hash to where its code lies. The
// result is kept in the cache folder as "shader-index.bin" and reused for
// every file whose relative path and size are unchanged.
//
// Game files and the index file are outside input: footers may claim any
// length or distance, files may be cut short or change, and the index file
// may be damaged. A footer becomes a shader only when its code start lies
// where it says; the index file is used only when every count, length and
// file number checks out; ReadShaderCode reads only what the file holds and
// checks the footer again.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"

namespace VideoCore {

struct ShaderLocation {
    u32 file{};
    u32 padding0{};
    u64 offset{};
    u32 length{};
    u32 type{}; // 0 pixel, 1 vertex, 4 compute
    u32 check{};
    u32 padding1{};
};
static_assert(sizeof(ShaderLocation) == 32);

struct ShaderIndex {
    std::vector<std::filesystem::path> files;
    tsl::robin_map<u64, ShaderLocation> shaders;
};

inline constexpr u32 ShaderCodeStartWord = 0xBEEB03FF;
inline constexpr u32 ShaderIndexMaxEntries = 0x1000000;
inline constexpr u32 ShaderIndexMaxPath = 4096;

// Scans `game_folder` (reusing and rewriting `index_path` unless it is
// empty); `progress` (may be empty) gets (bytes done, bytes to read).
ShaderIndex BuildShaderIndex(const std::filesystem::path& game_folder,
                             const std::filesystem::path& index_path,
                             const std::function<void(u64, u64)>& progress);

// The code words of a shader; empty when they cannot be read or fail the
// footer checks (skipped for an expected hash of 0).
std::vector<u32> ReadShaderCode(const ShaderIndex& index, const ShaderLocation& location,
                                u64 expected_hash);

// XXH3-64 of the running executable's file; 0 when it cannot be read.
u64 ExecutableHash();

// The largest free heap block after compacting; no work here, 0. Exported.
__attribute__((visibility("default"))) u64 CompactProcessHeap();

} // namespace VideoCore

namespace Vulkan {

// The process-wide index of the game folder, built on the first call (two
// first callers share one build).
const VideoCore::ShaderIndex& GameShaderIndex();

// The check word and length of a shader hash; false (outputs untouched) when
// the game folder holds no such shader. Exported.
__attribute__((visibility("default"))) bool GameShaderIdentity(u64 hash, u32* check, u32* length);

} // namespace Vulkan
