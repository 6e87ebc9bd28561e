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
    // Queries one batch takes at most.
    static constexpr u32 kBatchLimit = 64;
    // No query for the draw.
    static constexpr u32 kNoQuery = 0xFFFFFFFF;

    // A closed batch: its query slots, the tick it was closed at and what
    // runs once the GPU has passed that tick.
    struct Batch {
        boost::container::small_vector<u32, 4> slots;
        u64 tick = 0;
        Common::UniqueFunction<void> on_complete;
    };

    // ORVANE_OCCLUSION_QUERIES begins with "1" (read once).
    static bool Requested();
    // ORVANE_OCCLUSION_SCALE: the factor applied to each dumped sample
    // count (1 unless set to 2 or more; read once).
    static u32 Scale();
    // ORVANE_OCCLUSION_TRACE: how many dumps are traced (1 stands for
    // 3,000; 0 unset; read once).
    static u32 TraceCount();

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

    // A query for the draw of `signature` in the open batch: the next slot
    // of the ring, reset from the host; kNoQuery when the batch already
    // holds 64 queries or 4,095 are in flight (the batch is then marked
    // overflowed).
    u32 AllocateQuery(u64 signature);
    // Closes the open batch, stamped with `tick`.
    void CloseBatch(u64 tick);
    // Releases the slots of the closed batches whose tick `done` says the
    // GPU has passed, oldest first, running their completion.
    template <typename Done>
    void RetireBatches(Done&& done) {
        while (!pending.empty() && done(pending.front().tick)) {
            Batch& batch = pending.front();
            in_flight -= static_cast<u32>(batch.slots.size());
            if (batch.on_complete) {
                batch.on_complete();
            }
            pending.pop_front();
        }
    }
    struct BatchCounters {
        u64 draws = 0;
        u64 batch_overflows = 0;
        u64 ring_overflows = 0;
    };
    const BatchCounters& Counters() const {
        return counters;
    }
    bool BatchOverflowed() const {
        return overflowed;
    }
    // A batch holds queries not yet closed.
    bool BatchOpen() const {
        return !current.empty();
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
    u64 first_signature = 0;
    bool overflowed = false;
    BatchCounters counters;
    std::deque<Batch> pending;
    std::map<u64, u32> by_address;
    std::unordered_map<u64, u32> last_result;
};

} // namespace Vulkan
