/*
 * Hands out occlusion queries from a ring of slots and turns their sample counts into the counter
 * words a guest dump expects. AllocateQuery fills the open batch, closing moves it to the pending
 * queue with the tick it waits for, and ResolveFront reads and frees batches strictly from the
 * front. Dump does not wait for the GPU: it answers with the newest count already resolved for the
 * same key, so a caller polls first. No lock is taken here, so the caller keeps the calls from
 * overlapping.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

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
    // A new pool's queries are in an undefined state and must be reset before their first use.
    device.resetQueryPool(*pool, 0, kPoolSize);
    precise = instance.GetFeatures().occlusionQueryPrecise == VK_TRUE;
    LOG_INFO(Render_Vulkan, "OcclusionQ: real queries enabled, pool={} precise={}", kPoolSize,
             precise);
}

u32 OcclusionQueries::AllocateQuery(u64 signature) {
    ++counters.draws;
    // While the batch is empty each draw overwrites the signature, so it ends up belonging to the
    // draw that got the first query, not to one refused because the ring was full.
    if (current.empty()) {
        first_signature = signature;
    }
    if (current.size() >= kBatchLimit) {
        ++counters.batch_overflows;
        overflowed = true;
        return kNoQuery;
    }
    // One slot stays unused, so at most 4,095 are in flight. Slots return in the order they were
    // taken, so with this bound head points at a free one; after slot 4,095 it wraps to 0.
    if (in_flight >= kPoolSize - 1) {
        ++counters.ring_overflows;
        overflowed = true;
        return kNoQuery;
    }
    const u32 index = head;
    head = (head + 1) % kPoolSize;
    ++in_flight;
    // A query must be reset before it is begun again, and a host reset needs the GPU to be done
    // with it. That holds because a slot comes back after its batch's tick has passed.
    instance.GetDevice().resetQueryPool(*pool, index, 1);
    current.push_back(index);
    return index;
}

void OcclusionQueries::CloseBatch(u64 tick) {
    // An empty batch leaves no pending entry, but its overflow mark must still go, or the next
    // guest batch would count as incomplete.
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

bool OcclusionQueries::PerBlock() {
    static const bool per_block =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_OCCLUSION_PER_BLOCK"));
    return per_block;
}

// An unkeyed batch skips the reading and just gives its slots back. A keyed one is summed from
// zero on each attempt, so a pass that stops halfway leaves nothing behind.
bool OcclusionQueries::ResolveFront(u64 frame) {
    Batch& batch = pending.front();
    if (batch.keyed) {
        u64 sum = 0;
        bool ready = true;
        const vk::Device device = instance.GetDevice();
        for (const u32 slot : batch.slots) {
            u64 samples = 0;
            const vk::Result result =
                device.getQueryPoolResults(*pool, slot, 1, sizeof(samples), &samples,
                                           sizeof(samples), vk::QueryResultFlagBits::e64);
            if (result != vk::Result::eSuccess) {
                ready = false;
                break;
            }
            sum += samples;
        }
        // The retry count rises just for passes that found a query missing. With the limit at 255,
        // the 255th such pass still keeps the batch and the 256th drops it, so one stuck query
        // cannot hold the queue forever.
        if (!ready && ++batch.retries <= kRetryLimit) {
            ++dumps.not_ready;
            return false;
        }
        if (!ready) {
            ++dumps.dropped;
        } else if (batch.incomplete) {
            // Some of its draws had no query: the sum would be short.
            ++dumps.incomplete;
        } else {
            // Dump builds its key the same way, with signature 0 in per-block mode; if the two
            // differed, it would not find the counts stored here. Dropped and incomplete batches
            // leave the key's former count standing.
            KeyRecord& key = keys[{batch.block, PerBlock() ? 0 : batch.signature}];
            key.latest = sum;
            key.has_latest = true;
            block_latest[batch.block] = sum;
            ++dumps.resolved;
            dumps.zero += sum == 0 ? 1 : 0;
            const u64 latency = frame > batch.frame ? frame - batch.frame : 0;
            dumps.latency_frames += latency;
            dumps.latency_max = std::max(dumps.latency_max, latency);
        }
    }
    // The completion runs while the batch is still at the front of the queue, so it must not
    // retire batches itself: this one would be released twice.
    in_flight -= static_cast<u32>(batch.slots.size());
    if (batch.on_complete) {
        batch.on_complete();
    }
    pending.pop_front();
    return true;
}

void OcclusionQueries::CloseGuestBatch(u64 tick) {
    // The queries of the guest query close as one keyed batch (an empty
    // one too: its zero is the answer).
    Batch batch;
    batch.slots = std::move(current);
    batch.tick = tick;
    batch.keyed = true;
    batch.incomplete = overflowed;
    batch.block = guest_block;
    batch.signature = batch.slots.empty() ? 0 : first_signature;
    batch.frame = guest_frame;
    dumps.queries += batch.slots.size();
    dumps.empty += batch.slots.empty() ? 1 : 0;
    pending.push_back(std::move(batch));
    current.clear();
    overflowed = false;
    ++batches_closed;
    guest_open = false;
}

std::array<std::string, 3> OcclusionQueries::ReportLines(const DumpCounters& dumps,
                                                         const BatchCounters& counters, u64 pending,
                                                         const std::map<u64, u64>& block_latest,
                                                         const KeyMap& keys) {
    // The divisor is at least 1, so a report without resolved results shows an average of 0.00.
    const double latency_avg = static_cast<double>(dumps.latency_frames) /
                               static_cast<double>(std::max<u64>(dumps.resolved, 1));
    std::array<std::string, 3> lines;
    lines[0] = fmt::format(
        "OcclusionQ: real: queries={} draws={} empty={} resolved={} zero={} latency_frames "
        "avg={:.2f} max={} unresolved_at_end={} not_ready={} exhausted={} capped_draws={} "
        "begin_while_open={} orphan_end={} incomplete={} dropped={} pending={} blocks={}",
        dumps.queries, counters.draws, dumps.empty, dumps.resolved, dumps.zero, latency_avg,
        dumps.latency_max, dumps.unresolved_at_end, dumps.not_ready, counters.ring_overflows,
        counters.batch_overflows, dumps.begin_while_open, dumps.orphan_end, dumps.incomplete,
        dumps.dropped, pending, block_latest.size());
    lines[1] = "OcclusionQ: real: last counts (block:samples)";
    for (const auto& [block, samples] : block_latest) {
        lines[1] += fmt::format(" {:#x}:{}", block, samples);
    }
    lines[1] += fmt::format(" | queries tracked {}", keys.size());
    lines[2] = "OcclusionQ: real: per query (block/signature; late = the guest re-zeroed the block "
               "before the end dump; flips = published 0 <-> nonzero)";
    for (const auto& [key, record] : keys) {
        lines[2] += fmt::format(" {:#x}/{:04x}: ends {} late {} zero {} flips {} |", key.first,
                                key.second, record.ends, record.late, record.zero, record.flips);
    }
    return lines;
}

void OcclusionQueries::Poll(const std::function<bool(u64)>& done, u64 frame) {
    RetireBatches(done, frame);
    if (dumps.resolved < kReportResolved || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    for (const std::string& line :
         ReportLines(dumps, counters, pending.size(), block_latest, keys)) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
    dumps = {};
    counters = {};
    // The latest and published values stay, so the next dump still has an answer and a flip across
    // two report windows is still counted.
    for (auto& [key, record] : keys) {
        record.ends = 0;
        record.late = 0;
        record.zero = 0;
        record.flips = 0;
    }
}

s64 OcclusionQueries::LatestOfBlock(u64 block) const {
    const auto it = block_latest.find(block);
    return it != block_latest.end() ? static_cast<s64>(it->second) : -1;
}

// Bit 3 tells the two dumps apart: 0x1000 begins block 0x1000 and 0x1008 ends it. The begin writes
// a valid zero to 0x1000, 0x1010 up to 0x1070. The end writes the whole count to 0x1008 and valid
// zeros to 0x1018 up to 0x1078, so end minus begin, summed over the slots, gives the count once.
std::vector<OcclusionQueries::GuestWrite> OcclusionQueries::Dump(u64 address, u64 tick, u64 frame,
                                                                 u64 begin_word) {
    std::vector<GuestWrite> writes;
    const bool end = (address & 8) != 0;
    const u64 block = address & ~u64{8};
    if (!end) {
        if (guest_open) {
            ++dumps.begin_while_open;
            // The earlier query closes under its own block, so its draws still resolve; the fields
            // are overwritten with the new block after that.
            CloseGuestBatch(tick);
        } else {
            // Draws before the begin belong to no guest query.
            CloseBatch(tick);
        }
        guest_open = true;
        guest_block = block;
        guest_frame = frame;
        for (u32 slot = 0; slot < kSlots; ++slot) {
            writes.push_back({block + u64{slot} * 16, kValid});
        }
        return writes;
    }
    u64 result = 0;
    if (guest_open && guest_block == block) {
        // Read before the close, which empties the batch.
        const u64 signature = current.empty() ? 0 : first_signature;
        CloseGuestBatch(tick);
        KeyRecord& key = keys[{block, PerBlock() ? 0 : signature}];
        // The batch just closed has not been read yet, so this is the count of an earlier query
        // with the same key; without one the guest gets 0.
        if (key.has_latest) {
            result = key.latest * Scale();
        } else {
            ++dumps.unresolved_at_end;
        }
        ++key.ends;
        key.late += begin_word == 0 ? 1 : 0;
        key.zero += result == 0 ? 1 : 0;
        if (key.has_published && (key.published == 0) != (result == 0)) {
            ++key.flips;
        }
        key.has_published = true;
        key.published = result;
    } else {
        ++dumps.orphan_end;
        const s64 latest = LatestOfBlock(block);
        result = latest < 0 ? 0 : static_cast<u64>(latest);
    }
    writes.push_back({address, result | kValid});
    for (u32 slot = 1; slot < kSlots; ++slot) {
        writes.push_back({address + u64{slot} * 16, kValid});
    }
    return writes;
}

OcclusionQueries::~OcclusionQueries() {
    // The reverse of construction: the maps, the pending batches (their
    // completion callables go with them), the current batch, the pool.
    last_result.clear();
    by_address.clear();
    pending.clear();
    current.clear();
    keys.clear();
    block_latest.clear();
    pool.reset();
}

} // namespace Vulkan
