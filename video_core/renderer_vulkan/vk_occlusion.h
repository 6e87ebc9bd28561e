// The occlusion-query tracker of the draw path: one pool of 4,096 occlusion
// queries reset from the host, the batch of query slots the current
// submission fills and the batches still waiting for the GPU. The main
// rasterizer builds it when ORVANE_OCCLUSION_QUERIES asks for real queries
// and the device can reset queries from the host; the draws that take
// queries come with the draw packets.
#pragma once

#include <deque>
#include <map>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class OcclusionQueries {
public:
    static constexpr u32 kPoolSize = 4096;

    // A closed batch: its query slots, the tick it was closed at and what
    // runs once the GPU has passed that tick.
    struct Batch {
        boost::container::small_vector<u32, 4> slots;
        u64 tick = 0;
        Common::UniqueFunction<void> on_complete;
    };

    // ORVANE_OCCLUSION_QUERIES begins with "1" (read once).
    static bool Requested();

    // Creates the pool and resets every query from the host; the device
    // must have host query reset enabled.
    OcclusionQueries(const Instance& instance, Scheduler& scheduler);
    ~OcclusionQueries();
    OcclusionQueries(const OcclusionQueries&) = delete;
    OcclusionQueries& operator=(const OcclusionQueries&) = delete;

    vk::QueryPool Pool() const {
        return *pool;
    }
    bool Precise() const {
        return precise;
    }
    u32 InFlight() const {
        return in_flight;
    }

private:
    // Destroyed last (declared first), as the owner lets go of the tracker.
    std::map<u64, u32> results;
    const Instance& instance;
    Scheduler& scheduler;
    vk::UniqueQueryPool pool;
    bool precise = false;
    u32 head = 0;
    u32 in_flight = 0;
    u64 batches_closed = 0;
    boost::container::small_vector<u32, 4> current;
    std::deque<Batch> pending;
    std::map<u64, u32> by_address;
    std::unordered_map<u64, u32> last_result;
};

} // namespace Vulkan
