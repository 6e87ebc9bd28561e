// The A2 route's installation: what the main rasterizer's construction
// runs for the command processor's back when ORVANE_A2 is 1 or 2 (the
// presenter hands InstallRoute to the rasterizer it builds). It ties the
// route's parts together: the back (vk_a2_back.h) with the rasterizer's
// services, the workers' context, the slot-verify map, the lean follow's
// replay (vk_a2_lean_replay.h) and the lean workers' translator.
#pragma once

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
class Rasterizer;
}

namespace Vulkan::A2 {

// Installs the A2 route for `liverpool`'s back over `rasterizer` when
// ORVANE_A2 is 1 or 2: the record executor, the shut-down, the workers'
// translator context, the back's services and the lean follow's hooks.
void InstallRoute(Rasterizer& rasterizer, AmdGpu::Liverpool& liverpool);

} // namespace Vulkan::A2
