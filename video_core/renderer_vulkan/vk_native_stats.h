// The statistics block of the GPU-direct path (NativeLog): every line the
// native path prints, built from its counters in the order printed. A line
// is Info unless it is a dump line (Warning); lines whose counters are all
// quiet are left out where the format says so, and the lists inside a line
// show only their non-zero entries. The rasterizer writes the lines whose
// level the log shows; tests compare the texts with their goldens.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_native_join.h"
#include "video_core/renderer_vulkan/vk_native_timing.h"

namespace Vulkan {

struct NativeLogLine {
    bool warning{};
    std::string text;
};

// What the block is built from besides the counters.
struct NativeLogInputs {
    const NativeStats* stats{};
    const NativeTimingStats* timing{};
    u64 tick_moved{};
    int gpu_mode{};   // AmdGpu::NativeRec::g_gpu_mode
    bool colour_on{}; // VideoCore::g_native_colour
};

// The block, in print order: NativePass, NativeGpu verify (GPU modes),
// NativeSegCont, NativeSegDyn, NativeSegCensus, NativeWhyOther,
// NativeDirect (with candidates), NativeOpenFail (with refused opens),
// NativeColour (with colour variants on) and the NativeTiming lines.
std::vector<NativeLogLine> NativeLogLines(const NativeLogInputs& inputs);

// a / max(b, 1), as the averages print.
double NativePerOne(u64 a, u64 b);

} // namespace Vulkan
