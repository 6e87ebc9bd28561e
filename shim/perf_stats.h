// ToviPerfStats: the performance overlay's system figures (GPU, CPU, RAM and
// VRAM use), measured every 500 ms by a sampler thread and published as one
// record under a mutex. The overlay starts it when it first needs one of
// these figures; the presenter's teardown stops it before the instance it
// reads goes away.
#pragma once

#include <functional>
#include <string>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

struct ToviPerfStats {
    float fps = 0.0f;
    float frame_ms = 0.0f;
    std::string upscaler;
    std::string gpu_name;
    float gpu_busy = 0.0f;
    float cpu_busy = 0.0f;
    double ram_game_gib = 0.0;
    double ram_total_gib = 0.0;
    double vram_used_gib = 0.0;
    double vram_total_gib = 0.0;

    // Starts the sampler once per run (later calls do nothing).
    static void Start(const Vulkan::Instance& instance);
    // A copy of the latest sample; the zero record before the first.
    static ToviPerfStats Latest();
    // Ends the sampler and waits for it; Start may start it again.
    static void Stop();
};

namespace ToviPerfStatsDetail {

// Where GPU use comes from: a sysfs file, NVIDIA's management library or
// nowhere. Chosen once when the sampler starts.
struct GpuSource {
    enum class Kind { None, Sysfs, Nvml } kind = Kind::None;
    std::string path;
    void* device = nullptr;
    int (*utilization)(void* device, void* rates) = nullptr;
};
// The first readable "<root>/class/drm/card%d/device/gpu_busy_percent" of
// cards 0..7, else the library named `nvml` when it loads, has the three
// calls, initialises and has device 0.
GpuSource ChooseGpuSource(const std::string& sysfs_root, const char* nvml);
// Percent, or -1.
float ReadGpuBusy(const GpuSource& source);
// User plus system ticks of a /proc/<pid>/stat text, or 0.
u64 ParseCpuTicks(const char* stat_text);

// What the sampler reads of the device, and where it looks for GPU use.
struct SamplerConfig {
    std::string gpu_name;
    // VK_EXT_memory_budget is on: the usage call and the budget total count.
    bool memory_budget = false;
    u64 budget_total = 0;
    std::function<u64()> vram_usage;
    std::string sysfs_root = "/sys";
    std::string nvml = "libnvidia-ml.so.1";
};
// Start with the device's figures (Start builds them from the instance);
// nothing while the sampler runs.
void StartWith(SamplerConfig config);
bool Running();

} // namespace ToviPerfStatsDetail
