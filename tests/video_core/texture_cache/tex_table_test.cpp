// The texture table's sequence-locked records: publication, lookups by
// generation, key, T# and image epoch, evictions, the unchanged rewrite of
// V2, the keep-alive walk, and readers on four threads beside the writer
// that never accept a torn record (run under ThreadSanitizer by
// scripts/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "video_core/texture_cache/tex_table_records.h"

namespace tex_table_test {

namespace {

using VideoCore::TexTable::ImageValue;
using VideoCore::TexTable::Records;
using VideoCore::TexTable::Written;

const std::array<u64, 4> kSharp{0x10'0000'1000ull, 2, 3, 4};

TEST(TexTableRecords, PublishedImagesAreFoundByGenerationKeyAndSharp) {
    auto table = std::make_unique<Records>();
    u32 slot = 0;
    u32 id = 0;
    EXPECT_FALSE(table->ReadImage(0x100, kSharp, 0, {}, slot, id)); // never written
    EXPECT_EQ(table->WriteImage(
                  {.key = 0x100, .tsharp = kSharp, .slot = 7, .image_id = 9, .gen = 3, .epoch = 0},
                  false),
              Written::Written);
    ASSERT_TRUE(table->ReadImage(0x100, kSharp, 3, {}, slot, id));
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(id, 9u);
    EXPECT_FALSE(table->ReadImage(0x100, kSharp, 4, {}, slot, id)); // stale generation
    EXPECT_FALSE(table->ReadImage(0x102, kSharp, 3, {}, slot, id));
    auto other = kSharp;
    other[2] = 5;
    EXPECT_FALSE(table->ReadImage(0x100, other, 3, {}, slot, id));

    // With image epochs, a killed image's record no longer counts.
    std::vector<std::atomic<u32>> epochs(65536);
    EXPECT_TRUE(table->ReadImage(0x100, kSharp, 3, epochs, slot, id));
    epochs[9].fetch_add(1);
    EXPECT_FALSE(table->ReadImage(0x100, kSharp, 3, epochs, slot, id));
}

TEST(TexTableRecords, EntriesCurrentComparesEpochsOnlyAfterAKill) {
    using VideoCore::TexTable::EntriesCurrent;
    using VideoCore::TexTable::EntryEpoch;
    std::vector<std::atomic<u32>> epochs(65536);
    epochs[3] = 2;
    epochs[65535] = 9;
    const std::vector<EntryEpoch> entries{{3, 2}, {65535, 9}, {0, 0}};
    struct Case {
        bool v2;
        u64 seq;
        u32 epoch_of_3;
        bool current;
    };
    const Case cases[] = {
        {false, 1, 5, true}, // without V2 every material stays current
        {true, 7, 5, true},  // no kill since the resolve
        {true, 6, 2, true},  // killed images were others
        {true, 6, 3, false}, // an entry's image was killed
    };
    for (const Case& c : cases) {
        epochs[3] = c.epoch_of_3;
        EXPECT_EQ(EntriesCurrent(c.v2, c.seq, 7, entries, epochs), c.current)
            << c.v2 << " " << c.seq << " " << c.epoch_of_3;
    }
    epochs[3] = 2;
    EXPECT_TRUE(EntriesCurrent(true, 6, 7, {}, epochs));
    // Any entry that differs decides, the last one too.
    epochs[0] = 1;
    EXPECT_FALSE(EntriesCurrent(true, 6, 7, entries, epochs));
}

TEST(TexTableRecords, RewritesAndEvictions) {
    auto table = std::make_unique<Records>();
    const ImageValue value{.key = 0x101, .tsharp = kSharp, .slot = 1, .image_id = 2, .gen = 1};
    EXPECT_EQ(table->WriteImage(value, true), Written::Written);
    const u64 seq = table->images[Records::ImageIndex(value.key, value.tsharp)].seq.load();
    EXPECT_EQ(seq, 2u);
    // V2 leaves an identical record alone; without V2 it is written again.
    EXPECT_EQ(table->WriteImage(value, true), Written::Unchanged);
    EXPECT_EQ(table->images[Records::ImageIndex(value.key, value.tsharp)].seq.load(), 2u);
    EXPECT_EQ(table->WriteImage(value, false), Written::Written);
    EXPECT_EQ(table->images[Records::ImageIndex(value.key, value.tsharp)].seq.load(), 4u);

    // Another key on the same record in the same generation evicts it; in
    // a later generation it merely replaces a stale one.
    ImageValue other = value;
    const u32 index = Records::ImageIndex(value.key, value.tsharp);
    for (u32 key = 0x200;; ++key) {
        if (Records::ImageIndex(key, kSharp) == index) {
            other.key = key;
            break;
        }
    }
    EXPECT_EQ(table->WriteImage(other, false), Written::Evicted);
    EXPECT_EQ(table->counters.evictions.load(), 1u);
    ImageValue later = value;
    later.gen = 2;
    EXPECT_EQ(table->WriteImage(later, false), Written::Written);
    EXPECT_EQ(table->counters.evictions.load(), 1u);
}

TEST(TexTableRecords, KeepAliveWalk) {
    auto table = std::make_unique<Records>();
    table->WriteImage({.key = 0x100, .tsharp = kSharp, .slot = 1, .image_id = 4, .gen = 5}, false);
    auto old_sharp = kSharp;
    old_sharp[1] = 77;
    table->WriteImage({.key = 0x100, .tsharp = old_sharp, .slot = 2, .image_id = 6, .gen = 4},
                      false);
    table->WriteSampler(3, 5, 0, 1234, {1, 2, 3, 4});
    table->WriteSampler(4, 4, 1, 999, {1, 2, 3, 5});
    std::vector<u32> ids;
    table->ForEachLiveImage(5, {}, [&](u32 id) { ids.push_back(id); });
    EXPECT_EQ(ids, (std::vector<u32>{4}));
    std::vector<u64> lru;
    table->ForEachLiveSampler(5, [&](u64 id) { lru.push_back(id); });
    EXPECT_EQ(lru, (std::vector<u64>{1234}));
    u32 slot = 9;
    EXPECT_TRUE(table->ReadSampler(3, {1, 2, 3, 4}, 5, slot));
    EXPECT_EQ(slot, 0u);
    EXPECT_FALSE(table->ReadSampler(3, {1, 2, 3, 5}, 5, slot));
    EXPECT_FALSE(table->ReadSampler(4, {1, 2, 3, 5}, 5, slot));
}

// The writer republishes one record with ever new values whose parts agree
// (image id = slot XOR a mask, epoch = slot); readers on four threads check
// every record the table's reader accepts.
TEST(TexTableRecords, ReadersNeverAcceptATornRecord) {
    auto table = std::make_unique<Records>();
    constexpr u32 kMask = 0x5A5A'5A5A;
    std::atomic<bool> stop{false};
    std::atomic<u64> accepted{0};
    std::atomic<u64> torn{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                u32 slot = 0;
                u32 id = 0;
                if (!table->ReadImage(0x100, kSharp, 1, {}, slot, id)) {
                    continue;
                }
                accepted.fetch_add(1, std::memory_order_relaxed);
                if (id != (slot ^ kMask)) {
                    torn.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (u32 n = 1; n <= 200000; ++n) {
        table->WriteImage({.key = 0x100,
                           .tsharp = kSharp,
                           .slot = n,
                           .image_id = n ^ kMask,
                           .gen = 1,
                           .epoch = n},
                          false);
    }
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(accepted.load(), 0u);
}

} // namespace

} // namespace tex_table_test
