// The device the texture cache's benchmarks share, made once in main()
// (texture_cache_benchmark.cpp) under a window.
#pragma once

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace texture_bench {

inline Vulkan::Instance* g_instance = nullptr;

} // namespace texture_bench
