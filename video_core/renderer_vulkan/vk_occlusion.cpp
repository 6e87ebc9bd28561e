#include "video_core/renderer_vulkan/vk_occlusion.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

bool OcclusionQueries::Requested() {
    static const bool requested =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_OCCLUSION_QUERIES"));
    return requested;
}

OcclusionQueries::OcclusionQueries(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const vk::Device device = instance.GetDevice();
    auto created = device.createQueryPoolUnique({{}, vk::QueryType::eOcclusion, kPoolSize, {}});
    ASSERT_MSG(created.result == vk::Result::eSuccess, "vk::Result={}", ResultName(created.result));
    pool = std::move(created.value);
    device.resetQueryPool(*pool, 0, kPoolSize);
    precise = instance.GetFeatures().occlusionQueryPrecise == VK_TRUE;
    LOG_INFO(Render_Vulkan, "OcclusionQ: real queries enabled, pool={} precise={}", kPoolSize,
             precise);
}

OcclusionQueries::~OcclusionQueries() {
    // The reverse of construction: the maps, the pending batches (their
    // completion callables go with them), the current batch, the pool.
    last_result.clear();
    by_address.clear();
    pending.clear();
    current.clear();
    pool.reset();
}

} // namespace Vulkan
