// The particle-sort repair: one known guest compute shader (a bitonic-style
// merge sort of particles by descending depth) can run its merge loop away
// on widths it was never meant to see. With ORVANE_SMOKE_SORT_SYNC=1 its
// pipelines are built from a replacement whose loop is bounded, with
// optional counters (ORVANE_SORT_VERIFY) in a host-visible guard buffer.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct Info;
}

namespace VideoCore {
// The guard buffer's host mapping (ten words, see SortGuardWord); null
// until the buffer exists. Read by the buffer cache's statistics.
extern std::atomic<u32*> g_sort_guard_words;
} // namespace VideoCore

namespace Vulkan {

class Instance;

inline constexpr u64 kParticleSortHash = 0xA16FA93A;

enum SortGuardWord : u32 {
    SortGuardHits,
    SortGuardFirst,
    SortGuardLast,
    SortGuardOverflow,
    SortGuardChecked,
    SortGuardInViol,
    SortGuardInGroups,
    SortGuardOutViol,
    SortGuardWorstWidth,
    SortGuardViolCount,
    SortGuardWordCount,
};

// ORVANE_SMOKE_SORT_SYNC is exactly "1"; ORVANE_SORT_VERIFY begins with "1"
// (each read once).
bool SmokeSortSyncEnabled();
bool SortVerifyEnabled();

// Whether a compute program is the one the repair replaces (the switch on
// and its hash). Stops the process when it is, but its resources are not
// the five buffers the replacement binds.
bool UsesParticleSortRepair(const Shader::Info& info);

// The defines of the replacement for a guard buffer at `guard_address` (0:
// none).
std::vector<std::string> ParticleSortDefines(u64 guard_address, bool verify);

// The replacement module, on the guard buffer (created at the first call);
// the caller destroys it once its pipeline exists.
vk::ShaderModule CompileParticleSort(const Instance& instance);
// Frees the guard buffer before its device goes (the pipeline cache does so
// when it is destroyed); a later replacement makes a new one.
void ReleaseParticleSortGuard(const Instance& instance);

// The replacement's GLSL source.
extern const char* const kParticleSortSource;

} // namespace Vulkan
