// The pure rules of the fault jobs' front half: the batch write ring's
// producer scans, the routing decision with its fallbacks to the
// synchronous road, the unmapped-neighbour test, and the recording rules
// (inline runs, barriers).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "video_core/buffer_cache/coherence/fault_route.h"

namespace fault_route_test {
namespace {

using VideoCore::BufferCache;
using VideoCore::FaultFallback;
using VideoCore::FaultRoute;
using VideoCore::FaultRouteInputs;

using Ring = std::array<BufferCache::BatchWriteSlot, BufferCache::kBatchWriteSlots>;
using Copies = std::vector<BufferCache::FaultCopy>;

// A ring where batch `tick` wrote [begin, end).
void Write(Ring& ring, u64 tick, u64 begin, u64 end) {
    // A tick maps to its slot by remainder, so with 64 slots ticks 131 and 195 share slot 3, and
    // only the tag tells which of the two the ranges belong to.
    BufferCache::BatchWriteSlot& slot = ring[tick % BufferCache::kBatchWriteSlots];
    // A slot still tagged with an older lap is emptied first, otherwise that batch's ranges would
    // be credited to this tick. A second write under the same tick keeps the tag and adds its
    // range to the ones already there.
    if (slot.tag != tick) {
        slot = {};
        slot.tag = tick;
    }
    slot.ranges.emplace_back(begin, end);
}

// The copies read [0x10000, 0x10100) and [0x30000, 0x30040); the second is placed at 0x100, right
// where the first ends. The overlap cases below are built around these edges.
const Copies kCopies = {{0x10000, 0, 0x100}, {0x30000, 0x100, 0x40}};

TEST(FaultRoute, PreciseProducerScansTheLast64Batches) {
    Ring ring{};
    // No overlapping entry: 0 near the start, the oldest tick the ring
    // could hold beyond it.
    EXPECT_EQ(VideoCore::RingPreciseProducer(ring, kCopies, 10), 0u);
    // With nothing found the answer is 200 - 64 = 136, a cautious bound: any batch up to there may
    // have written the bytes and since lost its slot. From tick 10 the same subtraction would go
    // below zero, so the result stops at 0.
    EXPECT_EQ(VideoCore::RingPreciseProducer(ring, kCopies, 200), 136u);
    EXPECT_EQ(VideoCore::RingPreciseProducer(ring, kCopies, 0), 0u);
    // A write that ends where the copy begins does not overlap.
    Write(ring, 190, 0x0, 0x10000);
    EXPECT_EQ(VideoCore::RingPreciseProducer(ring, kCopies, 200), 136u);
    // One byte inside the second copy is enough to count. Tick 180 is noted after 195 but is the
    // older batch, so the scan has to go by tick and not by the order of the notes.
    Write(ring, 195, 0x30030, 0x30031);
    Write(ring, 180, 0x10000, 0x10001);
    EXPECT_EQ(VideoCore::RingPreciseProducer(ring, kCopies, 200), 195u);
    // An entry of an older lap (tick 195 - 64 in the slot of 195) is not
    // tick 131's.
    EXPECT_EQ(VideoCore::RingNewestWriter(ring, kCopies, 131, 0), 0u);
    // The newest writer from 185 down is 180.
    EXPECT_EQ(VideoCore::RingNewestWriter(ring, kCopies, 185, 0), 180u);
}

TEST(FaultRoute, BatchesWriteAnyTable) {
    Ring ring{};
    // The range begins four bytes before the second copy ends at 0x30040, so batch 102 overlaps it
    // only by [0x3003C, 0x30040).
    Write(ring, 102, 0x3003C, 0x30100);
    struct Case {
        // Both ends are included: 102..102 is a span of one batch, and 137..200 is 200 - 137 + 1 =
        // 64 batches, the most the ring can answer for.
        u64 from;
        u64 to;
        bool want;
    };
    const Case cases[] = {
        {50, 200, true},   // wider than the ring: cannot be ruled out
        {104, 103, false}, // from > to
        {100, 103, true},  // batch 102 wrote a copy
        {100, 101, false}, {103, 110, false},
        {102, 102, true},  {137, 200, false}, // exactly 64 ticks: all held, none wrote
        {136, 200, true},                     // 65 ticks: 136 is no longer held
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        EXPECT_EQ(VideoCore::RingWritesAny(ring, kCopies, c.from, c.to), c.want);
    }
}

TEST(FaultRoute, CurrentBatchWritesOnlyForItsOwnTick) {
    // Only the second range matters: [0x10080, 0x10090) lies inside the first copy, while [0x1000,
    // 0x2000) touches neither. The match therefore has to look past the first entry of the list.
    const std::vector<std::pair<u64, u64>> list = {{0x1000, 0x2000}, {0x10080, 0x10090}};
    EXPECT_TRUE(VideoCore::CurrentBatchWritesAny(7, list, 7, kCopies));
    // The same overlapping list counts for nothing once the two ticks differ, as its ranges then
    // describe another batch.
    EXPECT_FALSE(VideoCore::CurrentBatchWritesAny(6, list, 7, kCopies));
    EXPECT_FALSE(VideoCore::CurrentBatchWritesAny(7, list, 7, {}));
    const std::vector<std::pair<u64, u64>> apart = {{0x1000, 0x2000}};
    EXPECT_FALSE(VideoCore::CurrentBatchWritesAny(7, apart, 7, kCopies));
}

TEST(FaultRoute, ProducerLineMeanAgeWithoutAgedJobs) {
    // Three jobs without a producer and one in an unsubmitted batch leave none of the four with an
    // age, so the mean must print as 0.0 and not divide by zero.
    BufferCache::ProducerStats stats{};
    stats.jobs = 4;
    stats.no_producer = 3;
    stats.in_unsubmitted = 1;
    EXPECT_EQ(BufferCache::ProducerLine(stats),
              "ReadbackProducer: jobs=4 producer_done_at_fault=0 (0.0%) "
              "producer_in_unsubmitted_batch=1 unknown=3 mean_age_ticks=0.0");
    // The age sum 3072 is spread over all 1024 jobs, giving 3.0; dividing by the 512 finished ones
    // would give 6.0.
    stats = {1024, 512, 0, 0, 3072};
    EXPECT_EQ(BufferCache::ProducerLine(stats),
              "ReadbackProducer: jobs=1024 producer_done_at_fault=512 (50.0%) "
              "producer_in_unsubmitted_batch=0 unknown=0 mean_age_ticks=3.0");
}

// The routing decision, one row per rule.
TEST(FaultRoute, RoutingTable) {
    struct Case {
        const char* name;
        FaultRouteInputs in;
        FaultRoute route;
        u64 wait;
        bool stayed;
    };
    // The common starting point: batches up to 100 are complete, 103 is being recorded, and the
    // known producer, 90, is long done. A ring producer of 39 is 103 - 64, the value the ring scan
    // gives when it finds no overlap. Rows copy the inputs when they are added, so within a block
    // each change carries over to the rows after it.
    const auto base = [] {
        FaultRouteInputs in{};
        in.has_lane0 = true;
        in.lane0_shared = false;
        in.has_lane1 = true;
        in.completed = 100;
        in.prepared = 103;
        in.current = 103;
        in.producer = 90;
        in.ring_writes_since_completed = false;
        in.ring_producer = 39;
        return in;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing in flight wrote: fast lane waits for 100", base(),
                     FaultRoute::FastLane, 100, false});
    {
        FaultRouteInputs in = base();
        // From 100 to 200 is more than the 64 batches the ring holds, so a write in between can't
        // be ruled out. The flag is set by hand here, since the decision takes the scan's result
        // as an input.
        in.prepared = in.current = 200;
        in.ring_writes_since_completed = true; // the ring no longer covers 100
        cases.push_back(
            {"ring too short: lane 0 waits for the producer", in, FaultRoute::Lane0, 90, false});
    }
    {
        FaultRouteInputs in = base();
        in.ring_writes_since_completed = true;
        // With this switch the fast lane may wait for a batch still in flight. The wait is one
        // past the ring's producer, 101 + 1 = 102, and it must stay below the preparation tick,
        // 103. When it can't be used, lane 0 waits for the separately tracked producer, 90.
        in.fast_lane_producer = true;
        in.ring_producer = 101;
        cases.push_back({"fast lane for the producer", in, FaultRoute::FastLane, 102, false});
        in.ring_producer = 102; // wait 103 is not below the preparation tick
        cases.push_back({"producer in the last submitted batch", in, FaultRoute::Lane0, 90, false});
        in.ring_producer = 101;
        // With an asynchronous timeline a tick below the preparation tick may still not have been
        // submitted. The wait for 102 is refused because submission has only reached 101.
        in.async_timeline = true;
        in.async_submitted = 101; // wait 102 not yet submitted
        cases.push_back({"producer not submitted yet", in, FaultRoute::Lane0, 90, false});
    }
    {
        FaultRouteInputs in = base();
        // Without lane 1 the choice is between lane 0 and the batch. Lane 0 needs a submitted
        // producer to wait for, so the copies stay in the batch when there is none (0), when it is
        // the batch being recorded (103), or when it is past the last submitted tick (95 against
        // 94).
        in.has_lane1 = false;
        in.producer = 0;
        cases.push_back({"own lane 0, no producer: stays", in, FaultRoute::Batch, 0, true});
        in.producer = 103;
        cases.push_back(
            {"own lane 0, producer unsubmitted: stays", in, FaultRoute::Batch, 0, true});
        in.producer = 95;
        in.async_timeline = true;
        in.async_submitted = 94;
        cases.push_back({"own lane 0, producer beyond the submitted tick: stays", in,
                         FaultRoute::Batch, 0, true});
    }
    {
        FaultRouteInputs in = base();
        in.has_lane1 = false;
        // On a shared queue, work already submitted comes before the copies, which is why the wait
        // is 0 even with producer 90. That order doesn't help with writes of the batch still being
        // recorded: a separate submission would run ahead of them, so the copies must stay.
        in.lane0_shared = true;
        in.current_batch_writes = true;
        cases.push_back(
            {"shared lane 0, the recorded batch wrote: stays", in, FaultRoute::Batch, 0, true});
        in.current_batch_writes = false;
        cases.push_back({"shared lane 0 without a wait", in, FaultRoute::Lane0, 0, false});
        in.async_copies = true;
        cases.push_back({"shared lane 0, asynchronous recording: ordered", in,
                         FaultRoute::Lane0Ordered, 0, false});
    }
    {
        FaultRouteInputs in = base();
        in.has_lane0 = false;
        in.has_lane1 = false;
        // The stayed flag is false here although the route is the batch: it marks a job that had a
        // lane and passed it up, not one that had no lane to take.
        cases.push_back({"no queues: batch", in, FaultRoute::Batch, 0, false});
    }
    {
        FaultRouteInputs in = base();
        in.asc_lag = 1;
        in.asc_writer = 40;
        in.asc_writer_done = false;
        cases.push_back(
            {"async writer running: async stream", in, FaultRoute::AscStream, 0, false});
        // Now two writers are unfinished, one in the async stream and one in a main batch, and
        // following the async stream alone would not order the copies after the main one.
        in.ring_writes_since_completed = true;
        cases.push_back({"async writer and a main writer: batch", in, FaultRoute::Batch, 0, false});
        in.asc_writer_done = true;
        in.ring_writes_since_completed = false;
        cases.push_back({"async writer done: fast lane", in, FaultRoute::FastLane, 100, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoCore::FaultRouteChoice choice = VideoCore::ChooseFaultRoute(c.in);
        // Routes are compared by name so that a failed row prints a readable route.
        EXPECT_EQ(VideoCore::FaultRouteName(choice.route), VideoCore::FaultRouteName(c.route));
        EXPECT_EQ(choice.wait_tick, c.wait);
        EXPECT_EQ(choice.stayed_in_batch, c.stayed);
    }
}

TEST(FaultRoute, ProducerWaitFlags) {
    FaultRouteInputs in{};
    in.has_lane1 = true;
    in.completed = 100;
    in.prepared = 110;
    in.fast_lane_producer = true;
    in.ring_producer = 100; // the producer itself completed: the batch after it is waited for
    const auto choice = VideoCore::ChooseFaultRoute(in);
    EXPECT_EQ(choice.route, FaultRoute::FastLane);
    EXPECT_EQ(choice.wait_tick, 101u);
    // These flags tell where the wait came from: 101 was derived from the ring's producer, and
    // that producer, 100, is not above the completed tick.
    EXPECT_TRUE(choice.producer_wait);
    EXPECT_TRUE(choice.after_completed_writer);
    // A running async writer with the lane and no fast lane: the batch, and
    // the next main submission waits for the writer.
    FaultRouteInputs lane{};
    lane.asc_lag = 2;
    lane.asc_writer = 7;
    lane.asc_writer_done = false;
    const auto raised = VideoCore::ChooseFaultRoute(lane);
    EXPECT_EQ(raised.route, FaultRoute::Batch);
    EXPECT_TRUE(raised.raise_main_wait);
}

// The preparation's fallbacks, in their order, each ending in the
// synchronous road.
TEST(FaultRoute, FallbackTable) {
    constexpr u64 kStaging = 2ull << 20;
    struct Case {
        const char* name;
        VideoCore::FaultFallbackInputs in;
        FaultFallback want;
    };
    // The inputs are, in order: a slot is free, bytes to copy, staging size, a staging buffer is
    // available, an unmapped range is near. Only a size above the staging buffer's fails. The last
    // row fails every test at once and must still report the missing slot, which fixes that check
    // as the first.
    const Case cases[] = {
        {"a job", {true, 0x1000, kStaging, true, false}, FaultFallback::None},
        {"8 busy slots", {false, 0x1000, kStaging, true, false}, FaultFallback::NoSlot},
        {"3 MiB of copies",
         {true, 3ull << 20, kStaging, true, false},
         FaultFallback::StagingTooSmall},
        {"exactly the staging size", {true, kStaging, kStaging, true, false}, FaultFallback::None},
        {"no staging buffer left",
         {true, 0x1000, kStaging, false, false},
         FaultFallback::NoStaging},
        {"an unmapped neighbour", {true, 0x1000, kStaging, true, true}, FaultFallback::Unmapped},
        {"busy slots before unmapped",
         {false, 3ull << 20, kStaging, false, true},
         FaultFallback::NoSlot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(VideoCore::FaultFallbackName(VideoCore::ChooseFaultFallback(c.in)),
                     VideoCore::FaultFallbackName(c.want));
    }
}

TEST(FaultRoute, UnmappedNeighbourTable) {
    constexpr u64 kBegin = 0x100000;
    constexpr u64 kEnd = 0x110000;
    struct Case {
        u64 first;
        u64 last;
        bool want;
    };
    // Ranges give their last byte, while the window's end is exclusive. A range ending at kBegin -
    // 1 counts as meeting the window, one ending a byte earlier does not, and one starting at kEnd
    // does not either. The row up to ~0 guards against forming an exclusive end as last + 1, which
    // would wrap to 0.
    const Case cases[] = {
        {kBegin - 0x1000, kBegin - 1, true}, // ends exactly where the window begins
        {kBegin - 0x2000, kBegin - 2, false},   {kEnd - 1, kEnd + 0x1000, true},
        {kEnd, kEnd + 0x1000, false}, // begins where the window ends
        {kBegin + 0x100, kBegin + 0x1FF, true}, {0, ~u64{0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(VideoCore::UnmappedMeetsWindow({c.first, c.last}, kBegin, kEnd), c.want);
    }
    // An empty window meets nothing, not even a range over the whole address space.
    EXPECT_FALSE(VideoCore::UnmappedMeetsWindow({0, ~u64{0}}, kBegin, kBegin));
}

TEST(FaultRoute, CopiesTravelInlineUpTo32KiB) {
    EXPECT_TRUE(VideoCore::FaultCopiesInline(0));
    EXPECT_TRUE(VideoCore::FaultCopiesInline(1));
    EXPECT_TRUE(VideoCore::FaultCopiesInline(1365));  // 32,760 bytes, 32,768 rounded
    EXPECT_FALSE(VideoCore::FaultCopiesInline(1366)); // 32,784 bytes
    // At 24 bytes a copy this count overflows 64 bits, and the answer must still be a refusal.
    EXPECT_FALSE(VideoCore::FaultCopiesInline(~u64{0} / 8));
}

TEST(FaultRoute, BarriersAroundTheCopies) {
    // The handles are made-up non-null values that are only stored and compared; no Vulkan call
    // receives them.
    const vk::Buffer source{reinterpret_cast<VkBuffer>(u64{0x1000})};
    const vk::Buffer staging{reinterpret_cast<VkBuffer>(u64{0x2000})};
    const auto two = VideoCore::MakeFaultCopyBarriers(source, 0x40000, staging, std::nullopt);
    EXPECT_EQ(two.after.size(), 1u);
    // Earlier GPU writes from any stage must be finished and visible before the copies read the
    // source, over the size passed in, 0x40000 bytes from offset 0.
    const vk::BufferMemoryBarrier2& before = two.source.first;
    EXPECT_EQ(before.srcStageMask, vk::PipelineStageFlagBits2::eAllCommands);
    EXPECT_EQ(before.srcAccessMask, vk::AccessFlagBits2::eMemoryWrite);
    EXPECT_EQ(before.dstStageMask, vk::PipelineStageFlagBits2::eTransfer);
    EXPECT_EQ(before.dstAccessMask, vk::AccessFlagBits2::eTransferRead);
    EXPECT_EQ(before.buffer, source);
    EXPECT_EQ(before.offset, 0u);
    EXPECT_EQ(before.size, 0x40000u);
    EXPECT_EQ(two.source.second, vk::DependencyFlags{});
    // The copied bytes need this barrier towards the host: waiting for the submission to finish
    // does not by itself make transfer writes visible to CPU reads.
    const vk::BufferMemoryBarrier2& host = two.after[0].first;
    EXPECT_EQ(host.srcAccessMask, vk::AccessFlagBits2::eTransferWrite);
    EXPECT_EQ(host.dstStageMask, vk::PipelineStageFlagBits2::eHost);
    EXPECT_EQ(host.dstAccessMask, vk::AccessFlagBits2::eHostRead);
    EXPECT_EQ(host.buffer, staging);
    EXPECT_EQ(host.size, VK_WHOLE_SIZE);
    EXPECT_EQ(host.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    // The source's own barrier holds later GPU work back until the copies have read it; without it
    // a following write could replace the bytes while they are being copied.
    const vk::BufferMemoryBarrier2 release{vk::PipelineStageFlagBits2::eTransfer,
                                           vk::AccessFlagBits2::eTransferRead,
                                           vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eMemoryRead |
                                               vk::AccessFlagBits2::eMemoryWrite,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           source,
                                           0,
                                           VK_WHOLE_SIZE};
    const auto three = VideoCore::MakeFaultCopyBarriers(source, 0x40000, staging, release);
    // This has to be an assertion that ends the test, because the next lines index the second
    // entry. The given barrier comes after the host one, unchanged, and carries the by-region
    // flag.
    ASSERT_EQ(three.after.size(), 2u);
    EXPECT_EQ(three.after[1].first, release);
    EXPECT_EQ(three.after[1].second, vk::DependencyFlagBits::eByRegion);
}

} // namespace
} // namespace fault_route_test
