/*
 * Hands out occlusion query slots from a fixed pool used as a ring and groups them into batches.
 * Slots are allocated into the open batch, closing it queues the batch under a tick, and retiring
 * queued batches, oldest first, returns their slots to the ring. Switches read from the
 * environment are fixed at first use.
 */
#include "video_core/renderer_vulkan/vk_occlusion.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/cp_diagnostics.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

bool OcclusionQueries::Requested() {
    static const bool requested =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_OCCLUSION_QUERIES"));
    return requested;
}

u32 OcclusionQueries::Scale() {
    static const u32 scale =
        AmdGpu::OcclusionScaleFrom(Common::Switch::Env("ORVANE_OCCLUSION_SCALE"));
    return scale;
}

u32 OcclusionQueries::TraceCount() {
    static const u32 count =
        AmdGpu::OcclusionTraceFrom(Common::Switch::Env("ORVANE_OCCLUSION_TRACE"));
    return count;
}

OcclusionQueries::OcclusionQueries(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const vk::Device device = instance.GetDevice();
    auto created = device.createQueryPoolUnique({{}, vk::QueryType::eOcclusion, kPoolSize, {}});
    ASSERT_MSG(created.result == vk::Result::eSuccess, "vk::Result={}", ResultName(created.result));
    pool = std::move(created.value);
    // Vulkan requires a query to be reset before its first use.
    device.resetQueryPool(*pool, 0, kPoolSize);
    precise = instance.GetFeatures().occlusionQueryPrecise == VK_TRUE;
    LOG_INFO(Render_Vulkan, "OcclusionQ: real queries enabled, pool={} precise={}", kPoolSize,
             precise);
}

u32 OcclusionQueries::AllocateQuery(u64 signature) {
    // Refused draws are counted as well.
    ++counters.draws;
    if (current.empty()) {
        first_signature = signature;
    }
    if (current.size() >= kBatchLimit) {
        ++counters.batch_overflows;
        overflowed = true;
        return kNoQuery;
    }
    // At most 4,095 slots are in flight. Since slots are taken and released in the same order, the
    // one at head is then free.
    if (in_flight >= kPoolSize - 1) {
        ++counters.ring_overflows;
        overflowed = true;
        return kNoQuery;
    }
    const u32 index = head;
    // After slot 4095 the head wraps to 0.
    head = (head + 1) % kPoolSize;
    ++in_flight;
    instance.GetDevice().resetQueryPool(*pool, index, 1);
    current.push_back(index);
    return index;
}

void OcclusionQueries::CloseBatch(u64 tick) {
    // The mark can be set with no slot taken, when the ring was full at the first draw, so it is
    // cleared here too.
    if (current.empty()) {
        overflowed = false;
        return;
    }
    Batch batch;
    batch.slots = std::move(current);
    batch.tick = tick;
    pending.push_back(std::move(batch));
    current.clear();
    overflowed = false;
    ++batches_closed;
}

OcclusionQueries::~OcclusionQueries() {
    // The reverse of construction: the maps, the pending batches (their
    // completion callables go with them), the current batch, the pool.
    last_result.clear();
    by_address.clear();
    // Completions still waiting are destroyed without being run.
    pending.clear();
    current.clear();
    pool.reset();
}

} // namespace Vulkan
