// Guest memory and GPU-direct draw data written by hand for shader tests:
// GPU buffers ("blocks") whose 16 KiB pages a device-address page table maps
// to guest pages, the fault bitmap over those pages, and helpers that fill
// native draw records and the native table (layouts from native_layout.h).
// The run itself is the test's: it creates the blocks and the page table
// with device addresses and calls FillPageTable once it knows them.
#pragma once

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/native_layout.h"

namespace spirv_testing {

using NativeRecord = std::array<u32, Shader::Native::Record::NumWords>;
using NativeTable = std::array<u32, Shader::Native::Table::NumWords>;

struct GuestMemory {
    static constexpr u32 PageWords = static_cast<u32>(Shader::Native::PageSize / 4);

    struct Mapping {
        u64 guest_page;
        u32 block;
        u32 block_page;
    };

    // `pages`: the page count the page table covers (BdaNumPages). The
    // fault buffer is the whole bitmap and its chunk summary, as shaders
    // address it.
    explicit GuestMemory(u64 pages)
        : num_pages{pages}, fault_bitmap(Shader::Native::FaultBufferBytes / 4, 0) {}

    u32 AddBlock(u32 pages) {
        blocks.emplace_back(pages * PageWords, 0);
        return static_cast<u32>(blocks.size() - 1);
    }
    void Map(u64 guest_page, u32 block, u32 block_page) {
        mappings.push_back({guest_page, block, block_page});
    }
    // Writes `value` at guest address `guest` inside the mapped blocks.
    void Poke(u64 guest, u32 value) {
        using namespace Shader::Native;
        for (const Mapping& map : mappings) {
            if (map.guest_page == guest >> PageShift) {
                blocks[map.block][(map.block_page * PageSize + (guest & PageMask)) / 4] = value;
                return;
            }
        }
        ADD_FAILURE() << "guest address " << std::hex << guest << " is not mapped";
    }
    // Writes the entries of the mapped pages (u64 as two words) into
    // `page_table`, given the device address of each block.
    void FillPageTable(std::vector<u32>& page_table,
                       const std::vector<u64>& block_addresses) const {
        for (const Mapping& map : mappings) {
            const u64 entry =
                block_addresses[map.block] + map.block_page * Shader::Native::PageSize;
            page_table[map.guest_page * 2] = static_cast<u32>(entry);
            page_table[map.guest_page * 2 + 1] = static_cast<u32>(entry >> 32);
        }
    }
    // The marked pages; a failure when a page lies at or past the page
    // table's end or the summary does not name exactly the marked chunks.
    [[nodiscard]] std::set<u64> FaultedPages() const {
        namespace Native = Shader::Native;
        std::set<u64> pages;
        std::vector<u32> summary(Native::FaultSummaryWords, 0);
        for (u64 word = 0; word < Native::FaultSummaryWord; ++word) {
            for (u32 bit = 0; fault_bitmap[word] != 0 && bit < 32; ++bit) {
                if ((fault_bitmap[word] >> bit) & 1) {
                    const u64 page = word * 32 + bit;
                    const u64 chunk = page >> Native::FaultChunkShift;
                    pages.insert(page);
                    summary[chunk / 32] |= 1U << (chunk % 32);
                    EXPECT_LT(page, num_pages) << "a mark past the page table";
                }
            }
        }
        for (u32 k = 0; k < Native::FaultSummaryWords; ++k) {
            EXPECT_EQ(fault_bitmap[Native::FaultSummaryWord + k], summary[k])
                << "fault summary word " << k;
        }
        return pages;
    }

    std::vector<std::vector<u32>> blocks;
    std::vector<Mapping> mappings;
    u64 num_pages;
    std::vector<u32> fault_bitmap;
};

// Guest address bits 32..39 of entry `index` into the packed high-byte words
// starting at `first`.
template <size_t N>
void SetHighByte(std::array<u32, N>& words, u32 first, u32 index, u64 guest) {
    using namespace Shader::Native;
    u32& word = words[first + HighByteWord(index)];
    word &= ~(0xFFU << HighByteShift(index));
    word |= static_cast<u32>((guest >> 32) & 0xFF) << HighByteShift(index);
}

// Buffer `t` of a record: guest address and size in bytes.
inline void SetRecordBuffer(NativeRecord& record, u32 t, u64 guest, u32 size) {
    using namespace Shader::Native;
    record[Record::BufferGuestLow + t] = static_cast<u32>(guest);
    SetHighByte(record, Record::BufferGuestHigh, t, guest);
    record[Record::BufferSize + t] = size;
}

// Vertex attribute `a` of a record: guest address of its data and the bytes
// readable from there.
inline void SetRecordAttribute(NativeRecord& record, u32 a, u64 guest, u32 size) {
    using namespace Shader::Native;
    record[Record::AttributeGuestLow + a] = static_cast<u32>(guest);
    SetHighByte(record, Record::AttributeGuestHigh, a, guest);
    record[Record::AttributeSize + a] = size;
}

// A 64-bit device address at table words `word` (low) and `word + 1`.
template <typename Words>
void PutAddress(Words& table, u32 word, u64 address) {
    table[word] = static_cast<u32>(address);
    table[word + 1] = static_cast<u32>(address >> 32);
}

} // namespace spirv_testing
