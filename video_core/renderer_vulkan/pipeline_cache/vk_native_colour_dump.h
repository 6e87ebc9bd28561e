// ORVANE_NATIVE_COLOUR_DUMP: the native-emit SPIR-V of a colour variant's
// vertex stage beside the same stage translated the plain way, for the
// stages that pull narrow (8- or 16-bit) vertex data from a fetch
// subroutine's attributes. The switch's value is the folder; the first 12
// such stages of the process are written there as
// "ncol_{hash:016x}_vs_native.spv" and "ncol_{hash:016x}_vs_plain.spv".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Vulkan {

inline constexpr u32 kNativeColourDumpPairs = 12;

// The folder ORVANE_NATIVE_COLOUR_DUMP names (read once; empty: off).
const std::string& NativeColourDumpFolder();

// "{folder}/ncol_{hash:016x}_{stage}_{form}.spv".
std::string NativeColourDumpPath(std::string_view folder, u64 hash, std::string_view stage,
                                 std::string_view form);

// Whether a stage is dumped, and if so takes one of the process's 12 pairs:
// the folder is set, the stage is the vertex stage, the pipeline has
// fetch-subroutine attributes and the stage reads a buffer with 8- or
// 16-bit loads.
bool NativeColourDumpClaim(std::string_view folder, bool vertex, bool fetch_attributes,
                           bool narrow_loads);

// Writes the native words and the plain ones (`translate_plain` runs the
// stage's translation again without native emit) into `folder`. A file
// that cannot be written is reported at Warning and skipped.
void NativeColourDumpPair(std::string_view folder, u64 hash, std::string_view stage,
                          std::span<const u32> native,
                          const std::function<std::vector<u32>()>& translate_plain);

} // namespace Vulkan
