// The occlusion-query tracker of the draw path: one pool of 4,096 occlusion
// queries reset from the host, the batch of query slots the current
// submission fills and the batches still waiting for the GPU. The main
// rasterizer builds it when ORVANE_OCCLUSION_QUERIES asks for real queries
// and the device can reset queries from the host; the draws that take
// queries come with the draw packets.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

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
    // runs once the GPU has passed that tick. A batch closed by the guest's
    // counter dumps is keyed: its sum becomes the latest count of its
    // block (and the signature of its first draw).
    struct Batch {
        boost::container::small_vector<u32, 4> slots;
        u64 tick = 0;
        Common::UniqueFunction<void> on_complete;
        bool keyed = false;
        bool incomplete = false;
        u64 block = 0;
        u64 signature = 0;
        u64 frame = 0;
        u32 retries = 0;
    };

    // The guest's counter block: 8 slots of 16 bytes, a begin counter at
    // +0 and an end counter at +8; the words written carry bit 63.
    static constexpr u32 kSlots = 8;
    static constexpr u64 kValid = u64{1} << 63;
    // Polls a batch with a query not yet available waits at most this
    // often before it is dropped.
    static constexpr u32 kRetryLimit = 255;
    struct GuestWrite {
        u64 address;
        u64 value;
    };
    // What the dumps met, the pool's counters beside them.
    struct DumpCounters {
        u64 queries = 0;
        u64 resolved = 0;
        u64 zero = 0;
        u64 latency_frames = 0;
        u64 latency_max = 0;
        u64 unresolved_at_end = 0;
        u64 not_ready = 0;
        u64 begin_while_open = 0;
        u64 orphan_end = 0;
        u64 incomplete = 0;
        u64 dropped = 0;
        // Guest queries closed without a query of a draw.
        u64 empty = 0;
    };
    // ORVANE_OCCLUSION_PER_BLOCK: results keyed by block only (read once).
    static bool PerBlock();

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
    // GPU has passed, oldest first, running their completion; a keyed
    // batch's queries are read and summed first (`frame` the presented
    // frames now, for the latency). A keyed batch whose query is not yet
    // available ends the pass, up to kRetryLimit times; then it is dropped.
    template <typename Done>
    void RetireBatches(Done&& done, u64 frame = 0) {
        while (!pending.empty() && done(pending.front().tick)) {
            if (!ResolveFront(frame)) {
                return;
            }
        }
    }

    // The poll of a counter dump: retires the batches `done` says the GPU
    // has passed, then, once kReportResolved results were resolved since
    // the last report and Info is logged, writes the three "OcclusionQ:
    // real:" lines and resets the counters and the per-key end statistics
    // (the latest counts stay).
    void Poll(const std::function<bool(u64)>& done, u64 frame);

    // A counter dump of the guest at `address` (bit 3 set: an end dump):
    // closes or opens the guest query (closing stamps `tick`) and returns
    // the counter words to write. `begin_word` is the guest's begin
    // counter at address - 8 for an end dump (0: the guest re-zeroed the
    // block before its end).
    std::vector<GuestWrite> Dump(u64 address, u64 tick, u64 frame, u64 begin_word);
    bool GuestQueryOpen() const {
        return guest_open;
    }
    u64 GuestBlock() const {
        return guest_block;
    }
    // The latest count of a block, -1 when none resolved yet.
    s64 LatestOfBlock(u64 block) const;
    const DumpCounters& Dumps() const {
        return dumps;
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

    // What one key (block and draw signature) answered at its end dumps.
    struct KeyRecord {
        u64 latest = 0;
        bool has_latest = false;
        u64 ends = 0;
        u64 late = 0;
        u64 zero = 0;
        u64 flips = 0;
        bool has_published = false;
        u64 published = 0;
    };
    using KeyMap = std::map<std::pair<u64, u64>, KeyRecord>;
    // Resolved results that call for a report.
    static constexpr u64 kReportResolved = 4096;
    // The three report lines over the counters, the pending batches, the
    // latest count per block and the keys.
    static std::array<std::string, 3> ReportLines(const DumpCounters& dumps,
                                                  const BatchCounters& counters, u64 pending,
                                                  const std::map<u64, u64>& block_latest,
                                                  const KeyMap& keys);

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

    // Reads the oldest pending batch (its tick passed); false when it is
    // keyed and a query was not yet available.
    bool ResolveFront(u64 frame);
    void CloseGuestBatch(u64 tick);

    bool guest_open = false;
    u64 guest_block = 0;
    u64 guest_frame = 0;
    KeyMap keys;
    std::map<u64, u64> block_latest;
    DumpCounters dumps;
};

} // namespace Vulkan
