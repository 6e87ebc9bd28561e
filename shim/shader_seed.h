// The shader seed: a 64-bit XXH3 value that identifies the code of the game
// executable, so that caches of translated shaders follow the game's code.
#pragma once

#include <filesystem>
#include <span>

#include "common/types.h"

namespace ToviStartup {

// XXH3-64 of the executable loadable segments of an ELF image ("eboot.bin"),
// chained in program-header order (each segment's hash seeds the next). A
// signed wrapper (magic 4F 15 3D 1D) is looked through: the segment data
// comes from its segment table. Any read past the end gives 0. When that
// gives 0, XXH3-64 of the whole file (0 for an empty file).
u64 ShaderSeed(std::span<const u8> file);
// The same for a file (one that cannot be read counts as empty).
u64 ShaderSeedOfFile(const std::filesystem::path& path);

} // namespace ToviStartup
