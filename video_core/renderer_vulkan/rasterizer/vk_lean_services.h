// The graphics services the lean pre-parser's workers decide draws with
// (AmdGpu::Lean::Services), over the main rasterizer and its caches: the
// GPU-mapped intervals and their generation, the page states, program
// information, draw classes and the upscaler's draw notes, the read-only
// pipeline lookup with the workers' stage captures (building a missing
// pipeline in the two-level mode), the vertex-input derivation and the
// draw memo's inputs (prepared state, cache generation, stage-key match).
//
// Every call is made on a lean worker (or the front) and reads the shared
// state the way other threads do: the mapped ranges under their shared
// hold, the page states under the page manager's stripe locks, the
// pipeline cache under its lock taken shared (exclusive only when the
// two-level mode builds). Each thread looks up through a scratch of its
// own.
#pragma once

#include "video_core/amdgpu/lean/lean_parse.h"

namespace Vulkan {

class Rasterizer;

// The services over `rasterizer` (its caches live as long as it does).
class LeanServices {
public:
    explicit LeanServices(Rasterizer& rasterizer);
    ~LeanServices();
    LeanServices(const LeanServices&) = delete;
    LeanServices& operator=(const LeanServices&) = delete;

    const AmdGpu::Lean::Services& Table() const {
        return table;
    }
    Rasterizer& Owner() const {
        return rasterizer;
    }
    // Distinguishes this table from any earlier one at the same address
    // (a thread's lookup scratch belongs to one).
    u64 Serial() const {
        return serial;
    }

private:
    Rasterizer& rasterizer;
    AmdGpu::Lean::Services table;
    u64 serial;
};

// Builds the main rasterizer's services and hands them to the lean front
// (ORVANE_LEAN_PARSE not 0); the workers take them when the pool starts.
void InstallLeanServices(Rasterizer& rasterizer);
// Stops the lean pool when it runs on `rasterizer`'s services and takes
// them back (the rasterizer's destruction).
void RemoveLeanServices(Rasterizer& rasterizer);

} // namespace Vulkan
