/*
 * Exercises a slot table in its two forms: with a maximum capacity as template argument it grows
 * in place and elements keep their addresses, without one it grows by moving them. Inserting
 * returns an id that indexing and erasing take, and an erased slot is handed out again before a
 * new one. Misuse ends the process with status 23, so those cases run as death tests. The last
 * test covers the address-space calls on their own: reserve, commit a part, use it, release the
 * whole.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/slot_vector.h"

namespace slot_vector_test {
namespace {

using Common::SlotId;

constexpr u64 kTableCapacity = 1'048'576;
using WordTable = Common::SlotVector<u32, kTableCapacity>;
using SmallTable = Common::SlotVector<u32, 4096>;

struct Buffer {
    u64 address;
    u32 size;
};

// Freed slots come back in reverse order: after erasing 3 and then 7, the inserts get 7, 3 and
// then 10, the first index never used.
TEST(SlotVector, HandsOutSlotsInIncreasingOrderAndReusesTheLastFreed) {
    Common::SlotVector<Buffer, kTableCapacity> table;
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(table.insert(Buffer{i, i}).index, i);
    }
    table.erase(SlotId{5});
    EXPECT_EQ(table.insert(Buffer{50, 0}).index, 5u);
    table.erase(SlotId{3});
    table.erase(SlotId{7});
    EXPECT_EQ(table.insert(Buffer{70, 0}).index, 7u); // last in, first out
    EXPECT_EQ(table.insert(Buffer{30, 0}).index, 3u);
    EXPECT_EQ(table.insert(Buffer{10, 0}).index, 10u);
    EXPECT_EQ(table[SlotId{5}].address, 50u);
}

// Keeps raw pointers to the first 2,048 elements while the table grows to 20,000, then compares
// both the addresses and the values read through the old pointers.
TEST(SlotVector, StableFormNeverMovesElements) {
    Common::SlotVector<Buffer, kTableCapacity> table;
    EXPECT_EQ(table.Capacity(), 2048u);
    std::vector<const Buffer*> addresses;
    for (u32 i = 0; i < 2048; ++i) {
        addresses.push_back(&table[table.insert(Buffer{i, i})]);
    }
    // This element's address is not recorded, so from here on positions in the address list trail
    // the slot indices by one. The final loop stays below 2,048, where the two agree.
    const SlotId id = table.insert(Buffer{2048, 0}); // the 2,049th grows the table
    EXPECT_EQ(id.index, 2048u);
    EXPECT_EQ(table.Capacity(), 4096u);
    for (u32 i = 2049; i < 20000; ++i) {
        addresses.push_back(&table[table.insert(Buffer{i, i})]);
    }
    // 20,000 elements need the step from 16,384 to 32,768, in line with a capacity that doubles
    // from 2,048.
    EXPECT_EQ(table.Capacity(), 32768u);
    for (u32 i = 0; i < 2048; ++i) {
        EXPECT_EQ(&table[SlotId{i}], addresses[i]);
        EXPECT_EQ(addresses[i]->address, i);
    }
    EXPECT_GE(table.CommittedBytes(), table.Capacity() * sizeof(Buffer));
}

TEST(SlotVector, IteratesStoredSlotsInOrder) {
    Common::SlotVector<int, 4096> table;
    for (int i = 0; i < 6; ++i) {
        (void)table.insert(i * 10);
    }
    table.erase(SlotId{1});
    table.erase(SlotId{4});
    std::vector<std::pair<u32, int>> seen;
    // The iterator steps over the erased slots 1 and 4, and Id() gives the slot index rather than
    // the position in the walk, so value 20 is seen with 2.
    for (auto it = table.begin(); it != table.end(); ++it) {
        seen.emplace_back(it.Id().index, *it);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<u32, int>>{{0, 0}, {2, 20}, {3, 30}, {5, 50}}));
    EXPECT_TRUE(table.is_stored(SlotId{2}));
    EXPECT_FALSE(table.is_stored(SlotId{4}));
}

// Counts live objects and knows its own address, which only a real move
// (not a byte-wise copy) keeps right.
struct Tracked {
    static inline int live = 0;
    std::string name;
    const Tracked* self = this;
    explicit Tracked(std::string n) : name{std::move(n)} {
        ++live;
    }
    // The initialiser list leaves out self, so its default applies and it points at the new
    // object. The moved-from object still counts as live until its destructor runs.
    Tracked(Tracked&& other) noexcept : name{std::move(other.name)} {
        ++live;
    }
    // Without a copy constructor the table has to move its elements when it grows.
    Tracked(const Tracked&) = delete;
    ~Tracked() {
        --live;
    }
};

TEST(SlotVector, GrowingFormMovesElementsProperly) {
    {
        // The inner block ends the table's life before the last check, which then shows that the
        // 99 remaining elements were destroyed.
        Common::SlotVector<Tracked> queues;
        EXPECT_EQ(queues.Capacity(), 0u);
        std::vector<SlotId> ids;
        for (int i = 0; i < 100; ++i) { // grows 1, 2, 4, ... 128
            // Short names live inside the string object itself.
            ids.push_back(queues.insert("q" + std::to_string(i)));
        }
        EXPECT_EQ(queues.Capacity(), 128u);
        // Exactly 100 also means that the moved-from objects left behind by each growth were
        // destroyed.
        EXPECT_EQ(Tracked::live, 100);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(ids[i].index, static_cast<u32>(i));
            EXPECT_EQ(queues[ids[i]].name, "q" + std::to_string(i));
            EXPECT_EQ(queues[ids[i]].self, &queues[ids[i]]);
        }
        queues.erase(ids[10]);
        EXPECT_EQ(Tracked::live, 99);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SlotVector, GrowingFormHoldsMoveOnlyElements) {
    Common::SlotVector<std::unique_ptr<int>> table;
    // Forty inserts go well beyond the reserved two, so move-only elements pass through growth
    // too.
    table.Reserve(2);
    std::vector<SlotId> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(table.insert(std::make_unique<int>(i)));
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(*table[ids[i]], i);
    }
}

TEST(SlotVectorDeathTest, FullStableTableEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop bound is inclusive: 1,048,576 inserts fill the table and one more must end the
    // child.
    EXPECT_EXIT(
        {
            WordTable table;
            for (u64 i = 0; i <= kTableCapacity; ++i) {
                (void)table.insert(static_cast<u32>(i));
            }
        },
        testing::ExitedWithCode(23), "SlotVector: stable capacity 1048576 full");
}

TEST(SlotVectorDeathTest, EraseOfASlotThatHoldsNothingEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        void (*run)();
    };
    // Each case erases a slot that holds nothing for another reason. In the last one the index
    // equals the capacity, one past the highest valid slot.
    const Case cases[] = {
        {"erased twice",
         [] {
             WordTable table;
             const SlotId id = table.insert(1u);
             table.erase(id);
             table.erase(id);
         }},
        {"never filled",
         [] {
             WordTable table;
             (void)table.insert(1u);
             table.erase(SlotId{5});
         }},
        {"beyond the capacity",
         [] {
             WordTable table;
             table.erase(SlotId{static_cast<u32>(kTableCapacity)});
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(23),
                    "Assertion Failed!\nSlotVector: erase of slot [0-9]+ that holds nothing")
            << c.what;
    }
    // A refused erase leaves nothing behind: two inserts still get two slots.
    WordTable table;
    const SlotId a = table.insert(1u);
    table.erase(a);
    // This insert takes the slot just freed and the next one a fresh slot. A slot listed as free
    // twice would be handed to both.
    const SlotId b = table.insert(2u);
    const SlotId c = table.insert(3u);
    EXPECT_NE(b, c);
}

TEST(SlotVectorDeathTest, ReserveBeyondTheMaximumEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SmallTable table;
            table.Reserve(4097);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

// Commits one page in the middle of a 64-page reservation and touches just the first and last byte
// of that page. The release takes the base and full size of the reservation, not those of the
// committed part.
TEST(AddressSpace, ReserveThenCommitInPlace) {
    const u64 page = Common::AddressSpacePageSize();
    EXPECT_GT(page, 0u);
    auto* base = static_cast<u8*>(Common::ReserveAddressSpace(64 * page));
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(Common::CommitAddressSpace(base, 2 * page, page));
    base[2 * page] = 7;
    base[3 * page - 1] = 9;
    EXPECT_EQ(base[2 * page] + base[3 * page - 1], 16);
    EXPECT_EQ(Common::ReleaseAddressSpace(base, 64 * page), 0);
}

} // namespace
} // namespace slot_vector_test
