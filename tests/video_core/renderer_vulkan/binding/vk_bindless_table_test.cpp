// The bindless table's resolve over a stand-in texture cache and device:
// hits, generation stamps, failure codes 0 to 4, slot reuse, rotation that
// is refused while the oldest copy's tick is pending and never waits; in
// small mode (no update-after-bind) no write into a bound copy, the move to
// a fresh copy, Full when every copy is in use, stale copies left. The
// A2 material layer over it: the memo's hits, stale entries and verify
// mode, publication into the texture table, its keep-alive and the census.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/renderer_vulkan/binding/vk_a2_material.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"

namespace vk_bindless_table_test {

namespace {

using Vulkan::BindlessFound;
using Vulkan::BindlessImageFacts;
using Vulkan::BindlessImageRequest;
using Vulkan::BindlessTable;

constexpr u32 kRegistered = 0x40;

// Images are named by their T#'s base address (image id = address).
struct StandIn : Vulkan::BindlessServices {
    u64 metadata = 5;
    u64 sampler_generation = 7;
    u64 prepared = 3;
    std::map<u32, BindlessImageFacts> images;
    std::set<u32> refused;
    std::set<u32> null_images; // T#s that describe the null image
    std::set<u64> done_ticks{0};
    u64 tick = 100;
    bool touch_ok = true;
    u32 kills = 0;
    u32 finds = 0;
    u32 tick_queries = 0;
    u32 touches = 0;
    std::vector<std::array<u64, 4>> image_writes;   // copy, slot, view, layout
    std::vector<std::array<u64, 3>> sampler_writes; // copy, slot, sampler

    void Add(u32 id) {
        images[id] = BindlessImageFacts{.uid = id * 10ull,
                                        .flags = kRegistered,
                                        .backing = id * 1000ull,
                                        .layout_version = 1,
                                        .overlap_version = 1};
    }
    u64 MetadataGeneration() override {
        return metadata;
    }
    u64 SamplerGeneration() override {
        return sampler_generation;
    }
    u64 PreparedGeneration() override {
        return prepared;
    }
    bool Facts(u32 id, BindlessImageFacts& facts) override {
        const auto it = images.find(id);
        if (it == images.end()) {
            return false;
        }
        facts = it->second;
        return true;
    }
    void StampHit(u32) override {}
    BindlessFound Find(const BindlessImageRequest& request) override {
        ++finds;
        const u32 id = static_cast<u32>(request.tsharp[0] & 0xFFFFF);
        if (null_images.contains(id)) {
            return BindlessFound{.null_image = true};
        }
        if (refused.contains(id)) {
            return BindlessFound{.refused = true};
        }
        if (!images.contains(id)) {
            Add(id);
        }
        const BindlessImageFacts& facts = images[id];
        // The view follows the backing; a depth view is another view.
        const u64 view = facts.backing + 1 + (request.flags & Vulkan::BindlessDepth);
        return BindlessFound{.image_id = id,
                             .facts = facts,
                             .view = view,
                             .layout = 5,
                             .covers = static_cast<u8>(request.tsharp[3] == 0 ? 1 : 0)};
    }
    u64 Sampler(const std::array<u32, 4>& ssharp, u64& lru_id) override {
        lru_id = ssharp[0] + 70000;
        return ssharp[0] + 9000;
    }
    bool TouchSamplers(std::span<const u64>, u64 generation) override {
        ++touches;
        return touch_ok && generation == sampler_generation;
    }
    void WriteImage(u32 copy, u32 slot, u64 view, u32 layout) override {
        image_writes.push_back({copy, slot, view, layout});
    }
    void WriteSampler(u32 copy, u32 slot, u64 sampler) override {
        sampler_writes.push_back({copy, slot, sampler});
    }
    bool TickDone(u64 t) override {
        ++tick_queries;
        return done_ticks.contains(t);
    }
    u64 CurrentTick() override {
        return tick;
    }
    void KillTable() override {
        ++kills;
    }
    std::vector<u32> resets; // copies set back to their defaults
    void ResetCopy(u32 copy) override {
        resets.push_back(copy);
    }
};

// A T# whose address is `id` (data format 4); `extra` changes word 3 (a
// covering T# has 0 there).
BindlessImageRequest Image(u32 id, u32 flags = 0, u64 extra = 0) {
    return BindlessImageRequest{.tsharp = {id | (4ull << 52), 0, 0, extra}, .flags = flags};
}

struct Draw {
    std::vector<BindlessImageRequest> images;
    std::vector<std::array<u32, 4>> samplers;
    std::array<u32, 32> indices{};
    std::array<u32, 32> ids{};
    BindlessTable::Output out{};

    bool Run(BindlessTable& table, bool may_rotate = true) {
        out = BindlessTable::Output{.indices = indices.data(), .image_ids = ids.data()};
        const BindlessTable::Request request{.images = images,
                                             .samplers = samplers,
                                             .fragment_images = static_cast<u32>(images.size()),
                                             .fragment_samplers =
                                                 static_cast<u32>(samplers.size())};
        return table.Resolve(request, out, may_rotate);
    }
};

TEST(BindlessTable, FirstResolveWritesThenRepeatsHit) {
    StandIn cache;
    BindlessTable table{cache, {}};
    Draw draw{.images = {Image(1), Image(2)}, .samplers = {{11, 0, 0, 0}}};
    ASSERT_TRUE(draw.Run(table));
    // Both generations were new: two table kills, both entry generations
    // bumped once.
    EXPECT_EQ(cache.kills, 2u);
    EXPECT_EQ(table.ImageEntryGeneration(), 2u);
    EXPECT_EQ(table.SamplerEntryGeneration(), 2u);
    EXPECT_EQ(draw.out.image_count, 2u);
    EXPECT_EQ(draw.out.sampler_count, 1u);
    EXPECT_EQ(draw.indices[0], 0u);
    EXPECT_EQ(draw.indices[1], 1u);
    EXPECT_EQ(draw.indices[16], 0u); // samplers after the 16 image positions
    EXPECT_EQ(draw.ids[1], 2u);
    ASSERT_EQ(cache.image_writes.size(), 2u);
    EXPECT_EQ(cache.image_writes[1], (std::array<u64, 4>{0, 1, 2001, 5}));
    ASSERT_EQ(cache.sampler_writes.size(), 1u);
    EXPECT_EQ(cache.touches, 0u); // no sampler hit yet

    ASSERT_TRUE(draw.Run(table));
    EXPECT_EQ(table.Stats().image_hits, 2u);
    EXPECT_EQ(table.Stats().image_misses, 2u);
    EXPECT_EQ(table.Stats().sampler_hits, 1u);
    EXPECT_EQ(cache.finds, 2u);
    EXPECT_EQ(cache.image_writes.size(), 2u);
    EXPECT_EQ(cache.touches, 1u);
    EXPECT_EQ(cache.kills, 2u);
    EXPECT_EQ(draw.indices[1], 1u);
}

TEST(BindlessTable, HitNeedsTheImageUnchanged) {
    struct Case {
        const char* what;
        void (*change)(StandIn&);
        bool hit;
        bool new_slot;
    };
    const Case cases[] = {
        {"nothing", [](StandIn&) {}, true, false},
        {"prepared moved, covering, same overlap", [](StandIn& c) { ++c.prepared; }, true, false},
        {"prepared moved, overlap moved",
         [](StandIn& c) {
             ++c.prepared;
             ++c.images[1].overlap_version;
         },
         false, false},
        {"uid", [](StandIn& c) { c.images[1].uid = 99; }, false, true},
        {"dirty", [](StandIn& c) { c.images[1].flags |= 0x2; }, false, false},
        {"unregistered", [](StandIn& c) { c.images[1].flags = 0; }, false, false},
        {"depth linked", [](StandIn& c) { c.images[1].depth_linked = true; }, false, false},
        {"backing", [](StandIn& c) { c.images[1].backing = 77000; }, false, true},
        {"layout version", [](StandIn& c) { ++c.images[1].layout_version; }, false, false},
        {"slot freed", [](StandIn& c) { c.images.erase(1); }, false, false},
        {"metadata map", [](StandIn& c) { ++c.metadata; }, false, false},
    };
    for (const Case& test : cases) {
        StandIn cache;
        BindlessTable table{cache, {}};
        Draw draw{.images = {Image(1)}};
        ASSERT_TRUE(draw.Run(table)) << test.what;
        test.change(cache);
        ASSERT_TRUE(draw.Run(table)) << test.what;
        EXPECT_EQ(table.Stats().image_hits, test.hit ? 1u : 0u) << test.what;
        EXPECT_EQ(cache.image_writes.size(), test.new_slot ? 2u : 1u) << test.what;
    }
}

TEST(BindlessTable, FailureCodes) {
    struct Case {
        const char* what;
        u32 code;
    };
    const Case cases[] = {
        {"no stage", 0},      {"17 images", 0},          {"17 samplers", 0},
        {"zero address", 1},  {"zero format", 1},        {"null image", 1},
        {"refused image", 2}, {"full, tick pending", 3}, {"samplers collected", 4}};
    for (const Case& test : cases) {
        const std::string what = test.what;
        StandIn cache;
        BindlessTable table{cache, {.image_slots = 2, .sampler_slots = 4, .block_images = 16}};
        Draw draw{.images = {Image(1)}, .samplers = {{1, 0, 0, 0}}};
        BindlessTable::Request request{.images = draw.images, .samplers = draw.samplers};
        if (what == "no stage") {
            request.has_stage = false;
            BindlessTable::Output out{.indices = draw.indices.data()};
            EXPECT_FALSE(table.Resolve(request, out, true));
        } else {
            if (what == "17 images") {
                for (u32 i = 2; i <= 17; ++i) {
                    draw.images.push_back(Image(i));
                }
            } else if (what == "17 samplers") {
                draw.samplers.resize(17);
            } else if (what == "zero address") {
                draw.images[0].tsharp[0] = 4ull << 52;
            } else if (what == "zero format") {
                draw.images[0].tsharp[0] = 1;
            } else if (what == "null image") {
                cache.null_images.insert(1);
            } else if (what == "refused image") {
                cache.refused.insert(1);
            } else if (what == "full, tick pending") {
                draw.images = {Image(1), Image(2), Image(3)};
                table.Commit(); // copy 0 stamped with tick 100
                ASSERT_TRUE(table.Rotate());
                table.Commit(); // copy 1 stamped
                ASSERT_TRUE(table.Rotate());
                // Copy 2 is current; copy 0's tick 100 has not completed.
            } else if (what == "samplers collected") {
                ASSERT_TRUE(draw.Run(table));
                cache.touch_ok = false;
            }
            EXPECT_FALSE(draw.Run(table)) << what;
        }
        for (u32 code = 0; code < 6; ++code) {
            EXPECT_EQ(table.Stats().fails[code], code == test.code ? 1u : 0u)
                << what << " code " << code;
        }
    }
}

TEST(BindlessTable, RotationWaitsForTheOldestCopyWithoutBlocking) {
    StandIn cache;
    BindlessTable table{cache, {.image_slots = 2, .sampler_slots = 4, .block_images = 16}};
    Draw first{.images = {Image(1), Image(2)}};
    ASSERT_TRUE(first.Run(table));
    cache.tick = 100;
    EXPECT_EQ(table.Commit(), 0u);

    // Copy 1's tick (0) is complete: the third distinct view rotates and the
    // resolve runs again in copy 1 from slot 0.
    Draw third{.images = {Image(3)}};
    const u32 queries = cache.tick_queries;
    ASSERT_TRUE(third.Run(table));
    EXPECT_EQ(cache.tick_queries, queries + 1);
    EXPECT_EQ(table.CurrentCopy(), 1u);
    EXPECT_EQ(Vulkan::A2::BindlessCurrent(), 1u);
    EXPECT_EQ(table.Stats().rotations, 1u);
    EXPECT_EQ(third.indices[0], 0u);
    EXPECT_EQ(cache.image_writes.back(), (std::array<u64, 4>{1, 0, 3001, 5}));
    EXPECT_EQ(table.ImageEntryGeneration(), 3u);
    cache.tick = 200;
    table.Commit();

    // Images 1 and 2 again: a new slot each in copy 1, then copy 2 (tick 0)
    // is taken; the next rotation needs copy 0's tick 100.
    ASSERT_TRUE(first.Run(table));
    EXPECT_EQ(table.CurrentCopy(), 2u);
    Draw fourth{.images = {Image(4)}};
    EXPECT_FALSE(fourth.Run(table));
    EXPECT_EQ(table.Stats().fails[3], 1u);
    EXPECT_EQ(table.CurrentCopy(), 2u);
    EXPECT_EQ(table.ImageSlotsUsed(), 2u);

    // Once the GPU passed tick 100 the next draw rotates to copy 0.
    cache.done_ticks.insert(100);
    ASSERT_TRUE(fourth.Run(table));
    EXPECT_EQ(table.CurrentCopy(), 0u);
    EXPECT_EQ(Vulkan::A2::BindlessCurrent(), 0u);
}

TEST(BindlessTable, RetryAfterRotationCannotRotateAgain) {
    StandIn cache;
    cache.done_ticks.insert(100);
    BindlessTable table{cache, {.image_slots = 1, .sampler_slots = 4, .block_images = 16}};
    // Two distinct images never fit a copy of one slot: rotate once, retry,
    // fail without a second rotation.
    Draw draw{.images = {Image(1), Image(2)}};
    EXPECT_FALSE(draw.Run(table));
    EXPECT_EQ(table.Stats().rotations, 1u);
    EXPECT_EQ(table.Stats().fails[3], 0u);
    Draw no_rotate{.images = {Image(3)}};
    EXPECT_FALSE(no_rotate.Run(table, false));
    EXPECT_EQ(table.Stats().rotations, 1u);
}

TEST(BindlessTable, ViewShapingFlagsTakeOwnEntriesButShareSlots) {
    StandIn cache;
    BindlessTable table{cache, {}};
    Draw draw{.images = {Image(1), Image(1, Vulkan::BindlessArray)}};
    ASSERT_TRUE(draw.Run(table));
    EXPECT_NE(BindlessTable::ImageIndex(0x100, draw.images[0].tsharp),
              BindlessTable::ImageIndex(0x102, draw.images[0].tsharp));
    EXPECT_EQ(table.Stats().image_misses, 2u);
    EXPECT_EQ(draw.indices[0], draw.indices[1]);
    EXPECT_EQ(cache.image_writes.size(), 1u);
    ASSERT_TRUE(draw.Run(table));
    EXPECT_EQ(table.Stats().image_hits, 2u);
}

TEST(BindlessTable, CollectedSamplersGetNewSlots) {
    StandIn cache;
    BindlessTable table{cache, {}};
    Draw draw{.samplers = {{1, 0, 0, 0}, {2, 0, 0, 0}}};
    ASSERT_TRUE(draw.Run(table));
    ++cache.sampler_generation;
    ASSERT_TRUE(draw.Run(table));
    // The old slots stay taken until the next rotation.
    EXPECT_EQ(table.SamplerSlotsUsed(), 4u);
    EXPECT_EQ(draw.indices[16], 2u);
    EXPECT_EQ(draw.indices[17], 3u);
    EXPECT_EQ(cache.kills, 3u);
    EXPECT_EQ(table.Stats().sampler_hits, 0u);
}

TEST(BindlessTable, SplitBlockHoldsUpTo22Images) {
    for (const u32 block_images : {16u, 22u}) {
        StandIn cache;
        BindlessTable table{cache, {.block_images = block_images}};
        Draw draw;
        for (u32 i = 1; i <= 20; ++i) {
            draw.images.push_back(Image(i));
        }
        draw.samplers.assign(10, {5, 0, 0, 0});
        EXPECT_EQ(draw.Run(table), block_images == 22) << block_images;
        if (block_images == 22) {
            EXPECT_EQ(draw.indices[19], 19u);
            EXPECT_EQ(draw.indices[22], 0u); // first sampler after 22 images
        }
    }
}

TEST(BindlessTable, CaptureCopiesEntries) {
    StandIn cache;
    BindlessTable table{cache, {}};
    Draw draw{.images = {Image(1)}, .samplers = {{3, 0, 0, 0}}};
    std::array<Vulkan::BindlessImageEntry, 22> images{};
    std::array<u64, 16> lru{};
    std::array<Vulkan::BindlessSamplerEntry, 16> samplers{};
    BindlessTable::Output out{.indices = draw.indices.data(),
                              .capture_images = images.data(),
                              .capture_sampler_ids = lru.data(),
                              .capture_samplers = samplers.data()};
    const BindlessTable::Request request{.images = draw.images, .samplers = draw.samplers};
    ASSERT_TRUE(table.Resolve(request, out, true));
    EXPECT_EQ(images[0].image_id, 1u);
    EXPECT_EQ(images[0].covers, 1);
    EXPECT_EQ(images[0].key, 0x100u);
    EXPECT_EQ(lru[0], 70003u);
    EXPECT_EQ(samplers[0].sampler, 9003u);
}

TEST(BindlessTable, SamplerSharpAdjustments) {
    const std::array<u32, 4> sharp{0xFFFF'FFFF, 1, 2, 3};
    EXPECT_EQ(Vulkan::BindlessSamplerSharp(sharp, 0, false), sharp);
    EXPECT_EQ(Vulkan::BindlessSamplerSharp(sharp, 0x0000'0012'0000'00FFull, false)[0],
              0xFFFF'FF12u);
    EXPECT_EQ(Vulkan::BindlessSamplerSharp(sharp, 0, true)[0], 0xFFFF'F1FFu);
    EXPECT_TRUE(Vulkan::BindlessSingleLevel({0, 0xFFFu << 0, 0, 0}));
    EXPECT_FALSE(Vulkan::BindlessSingleLevel({0, 1ull << 48, 0, 0}));
}

struct MaterialStandIn final : StandIn, Vulkan::A2MaterialServices {
    // BindlessServices through the table's stand-in.
    u64 MetadataGeneration() override {
        return StandIn::MetadataGeneration();
    }
    u64 SamplerGeneration() override {
        return StandIn::SamplerGeneration();
    }
    u64 PreparedGeneration() override {
        return StandIn::PreparedGeneration();
    }
    bool Facts(u32 id, BindlessImageFacts& facts) override {
        return StandIn::Facts(id, facts);
    }
    void StampHit(u32 id) override {}
    BindlessFound Find(const BindlessImageRequest& request) override {
        return StandIn::Find(request);
    }
    u64 Sampler(const std::array<u32, 4>& ssharp, u64& lru_id) override {
        return StandIn::Sampler(ssharp, lru_id);
    }
    bool TouchSamplers(std::span<const u64> ids, u64 generation) override {
        return StandIn::TouchSamplers(ids, generation);
    }
    void WriteImage(u32 copy, u32 slot, u64 view, u32 layout) override {
        StandIn::WriteImage(copy, slot, view, layout);
    }
    void WriteSampler(u32 copy, u32 slot, u64 sampler) override {
        StandIn::WriteSampler(copy, slot, sampler);
    }
    bool TickDone(u64 t) override {
        return StandIn::TickDone(t);
    }
    u64 CurrentTick() override {
        return StandIn::CurrentTick();
    }
    void KillTable() override {
        StandIn::KillTable();
        table_gen.fetch_add(1);
    }

    u64 GcTick() override {
        return gc_tick;
    }
    u64 AgeTick() override {
        return age_tick;
    }
    void StampImage(u32 id) override {
        stamped.push_back(id);
    }
    void StampUse(u32) override {}
    bool Traits(u32 id, Vulkan::A2ImageTraits& out) override {
        out = traits[id];
        return images.contains(id);
    }
    void NoteTableStamp(u32, u64) override {}
    bool TouchSamplersIfCurrent(std::span<const u64> ids, u64 generation) override {
        sampler_touches += static_cast<u32>(ids.size());
        return generation == sampler_generation;
    }
    void CloseNativeRun() override {
        ++run_closes;
    }

    u64 gc_tick = 1;
    u64 age_tick = 1;
    std::vector<u32> stamped;
    u32 sampler_touches = 0;
    u32 run_closes = 0;
    std::map<u32, Vulkan::A2ImageTraits> traits;
    std::atomic<u64> table_gen{0};
    std::atomic<u64> table_kills{0};
};

struct MaterialRig {
    explicit MaterialRig(int memo_mode, u32 table_mode = 0)
        : table{static_cast<Vulkan::A2MaterialServices&>(cache), {}},
          records{std::make_unique<VideoCore::TexTable::Records>()},
          materials{table, cache,
                    Vulkan::A2TableEnv{.records = records.get(),
                                       .gen = &cache.table_gen,
                                       .kills = &cache.table_kills,
                                       .mode = table_mode},
                    memo_mode} {}

    // One draw of material `key` (images 1 and 2, one sampler): through the
    // memo first, as the translator does.
    bool Draw(u64 key, std::vector<u32>& ids, bool& hit) {
        std::array<u32, 32> indices{};
        u32 images = 0;
        u32 samplers = 0;
        hit = materials.Memo(&table, key, 0, 0, indices.data(), images, samplers, ids);
        if (hit) {
            return true;
        }
        const BindlessTable::Request request{.images = draw_images, .samplers = draw_samplers};
        return materials.Resolve(&table, request, indices.data(), images, samplers, ids, key, 0, 0);
    }

    MaterialStandIn cache;
    BindlessTable table;
    std::unique_ptr<VideoCore::TexTable::Records> records;
    Vulkan::A2Materials materials;
    std::vector<BindlessImageRequest> draw_images{Image(1), Image(2)};
    std::vector<std::array<u32, 4>> draw_samplers{{4, 0, 0, 0}};
};

TEST(A2Materials, MemoHitsSkipStampsAndGoesStale) {
    MaterialRig rig{1};
    std::vector<u32> ids;
    bool hit = false;
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_FALSE(hit);
    EXPECT_EQ(ids, (std::vector<u32>{1, 2}));
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_TRUE(hit);
    // Same ticks as the fill: nothing stamped.
    EXPECT_EQ(rig.materials.Counters().skipped_touches, 1u);
    EXPECT_TRUE(rig.cache.stamped.empty());
    ++rig.cache.gc_tick;
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_TRUE(hit);
    EXPECT_EQ(rig.cache.stamped, (std::vector<u32>{1, 2}));
    EXPECT_EQ(rig.cache.sampler_touches, 1u);
    EXPECT_EQ(ids.size(), 6u);

    // A replaced image makes the entry stale; the resolve refills it.
    rig.cache.images[2].uid = 999;
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_FALSE(hit);
    EXPECT_EQ(rig.materials.Counters().stale, 1u);
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_TRUE(hit);
    // Key words 0 never use the memo (not even as a miss); another key is
    // a miss.
    ASSERT_TRUE(rig.Draw(0, ids, hit));
    EXPECT_FALSE(hit);
    EXPECT_EQ(rig.materials.Counters().misses, 0u);
    ASSERT_TRUE(rig.Draw(6, ids, hit));
    EXPECT_FALSE(hit);
    EXPECT_EQ(rig.materials.Counters().misses, 1u);
    EXPECT_EQ(rig.materials.Counters().hits, 3u);
}

// The open native run is closed by every resolve that goes ahead and by
// every valid memo hit, before they hand out slots; a miss, a stale entry
// and a resolve refused for having no pipeline leave it open.
TEST(A2Materials, ResolvesAndHitsCloseTheNativeRun) {
    MaterialRig rig{1};
    std::vector<u32> ids;
    bool hit = false;
    ASSERT_TRUE(rig.Draw(5, ids, hit)); // memo miss, then the resolve
    EXPECT_EQ(rig.cache.run_closes, 1u);
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    ASSERT_TRUE(hit);
    EXPECT_EQ(rig.cache.run_closes, 2u);
    rig.cache.images[2].uid = 999;
    std::array<u32, 32> indices{};
    u32 images = 0;
    u32 samplers = 0;
    EXPECT_FALSE(rig.materials.Memo(&rig.table, 5, 0, 0, indices.data(), images, samplers, ids));
    EXPECT_EQ(rig.materials.Counters().stale, 1u);
    EXPECT_EQ(rig.cache.run_closes, 2u);
    const BindlessTable::Request request{.images = rig.draw_images, .samplers = rig.draw_samplers};
    EXPECT_FALSE(
        rig.materials.Resolve(nullptr, request, indices.data(), images, samplers, ids, 5, 0, 0));
    EXPECT_EQ(rig.cache.run_closes, 2u);
    EXPECT_TRUE(
        rig.materials.Resolve(&rig.table, request, indices.data(), images, samplers, ids, 5, 0, 0));
    EXPECT_EQ(rig.cache.run_closes, 3u);
}

TEST(A2Materials, VerifyModeComparesEveryDrawWithoutBad) {
    MaterialRig rig{2};
    std::vector<u32> ids;
    bool hit = false;
    for (u32 i = 0; i < 50; ++i) {
        // Three materials, sometimes moving textures between them.
        rig.draw_images = {Image(1 + i % 3), Image(2 + i % 5)};
        ASSERT_TRUE(rig.Draw(7 + i % 3, ids, hit));
        EXPECT_FALSE(hit);
        if (i % 17 == 0) {
            ++rig.cache.gc_tick;
        }
    }
    EXPECT_GT(rig.materials.Counters().verify_compares, 20u);
    EXPECT_EQ(rig.materials.Counters().hits, 0u);
    // The material words do not name the textures; where they moved the
    // memo would be wrong, and verify says so.
    EXPECT_GT(rig.materials.Counters().bad, 0u);

    MaterialRig stable{2};
    for (u32 i = 0; i < 50; ++i) {
        stable.draw_images = {Image(1 + i % 3), Image(10)};
        ASSERT_TRUE(stable.Draw(7 + i % 3, ids, hit));
    }
    EXPECT_GT(stable.materials.Counters().verify_compares, 40u);
    EXPECT_EQ(stable.materials.Counters().bad, 0u);
}

TEST(A2Materials, PublishesEligibleImagesAndSamplers) {
    namespace Stats = AmdGpu::LeanStats;
    Stats::ResetAll();
    MaterialRig rig{1, 1};
    rig.cache.Add(1);
    rig.cache.Add(2);
    rig.cache.traits[2].samples = 4; // multisampled: not published
    std::vector<u32> ids;
    bool hit = false;
    // The first resolve sees the texture cache's generations as new and
    // kills the table it was about to publish into: nothing is published.
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_EQ(rig.records->counters.back_image_inserts.load(), 0u);
    EXPECT_EQ(rig.records->counters.ineligible_images.load(), 2u);
    // Table mode 1 keeps memo lookups off while the memo is filled.
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_FALSE(hit);
    EXPECT_NE(rig.materials.Entry(2 * Vulkan::A2Materials::SetOf(5))->key0, 0u);
    const u64 gen = rig.cache.table_gen.load();
    u32 slot = 0;
    u32 id = 0;
    EXPECT_TRUE(rig.records->ReadImage(0x100, Image(1).tsharp, gen, {}, slot, id));
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(rig.records->ReadImage(0x100, Image(2).tsharp, gen, {}, slot, id));
    EXPECT_EQ(rig.records->counters.back_image_inserts.load(), 1u);
    EXPECT_EQ(rig.records->counters.ineligible_images.load(), 3u);
    // The back window counts them too, and prints them.
    const auto& window = Stats::BackBlock().back;
    EXPECT_EQ(window.Get(Stats::Back::TexImageInserts), 1u);
    EXPECT_EQ(window.Get(Stats::Back::TexIneligible), 3u);
    EXPECT_THAT(Stats::BackLines(1.0, {})[1], ::testing::HasSubstr(" | back image inserts 1 "
                                                                   "ineligible 3 | "));
    const std::array<u32, 4> ssharp{4, 0, 0, 0};
    EXPECT_TRUE(rig.records->ReadSampler(BindlessTable::SamplerIndex(ssharp), ssharp, gen, slot));

    // The keep-alive: the first call starts the clock, the next inside
    // 16 ms does nothing, a later one stamps the table's images.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds{1};
    rig.cache.stamped.clear();
    rig.materials.TableTouchAt(t0);
    rig.materials.TableTouchAt(t0 + std::chrono::milliseconds{15});
    EXPECT_TRUE(rig.cache.stamped.empty());
    rig.materials.TableTouchAt(t0 + std::chrono::milliseconds{17});
    EXPECT_EQ(rig.cache.stamped, (std::vector<u32>{1}));
    // Samplers collected meanwhile: the whole table goes stale.
    ++rig.cache.sampler_generation;
    rig.materials.TableTouchAt(t0 + std::chrono::milliseconds{40});
    EXPECT_EQ(rig.cache.table_gen.load(), gen + 1);
    EXPECT_FALSE(rig.records->ReadImage(0x100, Image(1).tsharp, gen + 1, {}, slot, id));
}

// Two eligible images of one draw whose records share a place in the
// texture table: the second, in the same generation, evicts the first, and
// the back window counts and prints the eviction beside both inserts.
TEST(A2Materials, ACollidingImageEvictsAndTheBackWindowPrintsIt) {
    namespace Stats = AmdGpu::LeanStats;
    using Records = VideoCore::TexTable::Records;
    Stats::ResetAll();
    MaterialRig rig{1, 1};
    const u32 key = static_cast<u32>(Vulkan::BindlessKeyMark);
    const u32 first = Records::ImageIndex(key, Image(1).tsharp);
    u32 other = 2;
    while (other <= 0xFFFFF && Records::ImageIndex(key, Image(other).tsharp) != first) {
        ++other;
    }
    ASSERT_LE(other, 0xFFFFFu);
    rig.draw_images = {Image(1), Image(other)};
    std::vector<u32> ids;
    bool hit = false;
    // The first resolve kills the table it was about to publish into.
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_EQ(rig.records->counters.evictions.load(), 0u);
    ASSERT_TRUE(rig.Draw(5, ids, hit));
    EXPECT_EQ(rig.records->counters.back_image_inserts.load(), 2u);
    EXPECT_EQ(rig.records->counters.evictions.load(), 1u);
    const auto& window = Stats::BackBlock().back;
    EXPECT_EQ(window.Get(Stats::Back::TexImageInserts), 2u);
    EXPECT_EQ(window.Get(Stats::Back::TexEvictions), 1u);
    EXPECT_THAT(Stats::BackLines(1.0, {})[1], ::testing::EndsWith(" evictions 1"));
    // The window field clears with the window; the table keeps its count.
    Stats::ResetAll();
    EXPECT_EQ(window.Get(Stats::Back::TexEvictions), 0u);
    EXPECT_EQ(rig.records->counters.evictions.load(), 1u);
}

TEST(A2Materials, EligibilityCensus) {
    MaterialRig rig{0};
    for (const u32 id : {1u, 2u, 3u}) {
        rig.cache.Add(id);
    }
    rig.cache.traits[2].usage = 0x4;
    rig.cache.images[3].depth_linked = true;
    rig.cache.traits[3].samples = 2;
    rig.materials.NoteMaterial(std::vector<u32>{1});
    rig.materials.NoteMaterial(std::vector<u32>{1, 2, 3});
    rig.materials.NoteMaterial({});
    const Vulkan::A2Census& census = rig.materials.Census();
    EXPECT_EQ(census.materials, 3u);
    EXPECT_EQ(census.all_eligible, 2u);
    EXPECT_EQ(census.images, 4u);
    EXPECT_EQ(census.target_used, 1u);
    EXPECT_EQ(census.depth_associated, 1u);
    EXPECT_EQ(census.multisampled, 1u);
}

} // namespace

} // namespace vk_bindless_table_test

namespace vk_bindless_table_test {
namespace {

constexpr BindlessTable::Limits kSmall{
    .image_slots = 8, .sampler_slots = 4, .block_images = 16, .small = true};

// Every write of a stand-in after `from` went to a copy other than `copy`.
bool NoWriteInto(const StandIn& cache, size_t from, u32 copy) {
    for (size_t i = from; i < cache.image_writes.size(); ++i) {
        if (cache.image_writes[i][0] == copy) {
            return false;
        }
    }
    return true;
}

TEST(BindlessTableSmall, WriteAfterBindMovesToAFreshCopy) {
    StandIn cache;
    BindlessTable table{cache, kSmall};
    Draw first{.images = {Image(1)}, .samplers = {{11, 0, 0, 0}}};
    ASSERT_TRUE(first.Run(table));
    EXPECT_TRUE(cache.resets.empty()) << "copy 0 holds its defaults from creation";
    // The draw's commands bind copy 0 (tick 100, not done).
    EXPECT_EQ(table.Commit(), 0u);

    // The same resources again: no write, no move.
    const size_t writes = cache.image_writes.size();
    ASSERT_TRUE(first.Run(table));
    EXPECT_EQ(cache.image_writes.size(), writes);
    EXPECT_EQ(table.CurrentCopy(), 0u);

    // A new view would be a write into the bound copy: the table moves to
    // copy 1 first, sets it back to its defaults and writes there.
    Draw second{.images = {Image(2), Image(1)}, .samplers = {{11, 0, 0, 0}}};
    ASSERT_TRUE(second.Run(table));
    EXPECT_EQ(table.CurrentCopy(), 1u);
    EXPECT_EQ(table.Stats().rotations, 1u);
    EXPECT_EQ(cache.resets, (std::vector<u32>{1}));
    EXPECT_TRUE(NoWriteInto(cache, writes, 0));
    EXPECT_EQ(second.indices[0], 0u);
    EXPECT_EQ(second.indices[1], 1u);
    ASSERT_FALSE(cache.sampler_writes.empty());
    EXPECT_EQ(cache.sampler_writes.back()[0], 1u);

    // Without a commit the current copy is not bound: new views go in.
    Draw third{.images = {Image(3)}};
    ASSERT_TRUE(third.Run(table));
    EXPECT_EQ(table.CurrentCopy(), 1u);
    EXPECT_EQ(third.indices[0], 2u);
}

TEST(BindlessTableSmall, EveryCopyInUseRefusesWithFull) {
    StandIn cache;
    BindlessTable table{cache, kSmall};
    for (u32 n = 0; n < 3; ++n) {
        Draw draw{.images = {Image(1 + n)}};
        ASSERT_TRUE(draw.Run(table)) << n;
        EXPECT_EQ(table.Commit(), n);
        ++cache.tick; // ticks 100, 101, 102: all pending
    }
    const size_t writes = cache.image_writes.size();
    Draw fourth{.images = {Image(4)}};
    EXPECT_FALSE(fourth.Run(table));
    EXPECT_EQ(table.Stats().fails[static_cast<u32>(Vulkan::BindlessFail::Full)], 1u);
    EXPECT_EQ(cache.image_writes.size(), writes) << "no write into a bound copy";
    EXPECT_EQ(table.CurrentCopy(), 2u);
    // Without rotation allowed the same draw fails without a count.
    EXPECT_FALSE(fourth.Run(table, false));
    EXPECT_EQ(table.Stats().fails[static_cast<u32>(Vulkan::BindlessFail::Full)], 1u);

    // Copy 0's commands completed: the table moves there.
    cache.done_ticks.insert(100);
    ASSERT_TRUE(fourth.Run(table));
    EXPECT_EQ(table.CurrentCopy(), 0u);
    EXPECT_EQ(cache.resets.back(), 0u);
    EXPECT_EQ(cache.image_writes.back()[0], 0u);
    EXPECT_EQ(fourth.indices[0], 0u);
}

TEST(BindlessTableSmall, CopiesWithChangedResourcesAreLeft) {
    struct Case {
        const char* what;
        std::function<void(StandIn&)> change;
        bool moves;
    };
    const Case cases[] = {
        {"nothing changed", [](StandIn&) {}, false},
        {"an image changed layout", [](StandIn& c) { c.images[1].layout_version = 2; }, true},
        {"an image took another backing", [](StandIn& c) { c.images[1].backing = 77; }, true},
        {"an image is gone", [](StandIn& c) { c.images.erase(1); }, true},
        {"an image was freed, its views going at a later tick",
         [](StandIn& c) { c.images[1].flags &= ~kRegistered; }, true},
        {"an image id was reused", [](StandIn& c) { c.images[1].uid = 99; }, true},
        {"samplers were collected", [](StandIn& c) { ++c.sampler_generation; }, true},
        {"another image changed",
         [](StandIn& c) {
             c.Add(5);
             c.images[5].layout_version = 9;
         },
         false},
    };
    for (const Case& test : cases) {
        StandIn cache;
        BindlessTable table{cache, kSmall};
        Draw first{.images = {Image(1)}, .samplers = {{11, 0, 0, 0}}};
        ASSERT_TRUE(first.Run(table)) << test.what;
        test.change(cache);
        Draw next{.images = {Image(2)}, .samplers = {{12, 0, 0, 0}}};
        ASSERT_TRUE(next.Run(table)) << test.what;
        EXPECT_EQ(table.CurrentCopy(), test.moves ? 1u : 0u) << test.what;
        EXPECT_EQ(cache.resets.size(), test.moves ? 1u : 0u) << test.what;
        // The copy handed out holds only what this draw wrote.
        EXPECT_EQ(next.indices[0], test.moves ? 0u : 1u) << test.what;
    }
}

} // namespace
} // namespace vk_bindless_table_test
