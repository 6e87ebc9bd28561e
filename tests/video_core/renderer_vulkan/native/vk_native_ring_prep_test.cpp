// The GPU record rings' host side without a device: the ring record as
// native recording writes it against the words the SPIR-V back end reads
// (one golden for both), the buffer range cache of member preparation (its
// memo, its 16 entries and their round-robin replacement, the buffer
// epoch), the ring preparation's union-to-table rows (every refusal of the
// table step and the words of an accepted table), and the expected member
// record GPU mode 3 composes from a ring record.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "shader_recompiler/backend/spirv/native_layout.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_range_cache.h"
#include "video_core/renderer_vulkan/native/vk_native_ring_prep.h"

namespace {

using namespace Vulkan;
namespace NR = AmdGpu::NativeRec;
namespace Rec = Shader::Native::Record;

// --- the ring record ----------------------------------------------------------------------

// Where native recording writes each part of a GPU record, where the
// variant reads it (native_layout.h) and where the host's member record
// keeps it: byte offsets, side by side.
TEST(NativeRingLayout, RecordingWritesWhereTheVariantReads) {
    struct Row {
        const char* part;
        u32 written; // native recording (NR::GpuRecord)
        u32 read;    // the variant (Shader::Native::Record, words)
        u32 host;    // NativeMemberRecord
    };
    const Row rows[] = {
        {"user data", NR::GpuRecord::PushData, Rec::UserData * 4,
         offsetof(NativeMemberRecord, user_data)},
        {"buffer guest low", NR::GpuRecord::BufferLow, Rec::BufferGuestLow * 4,
         offsetof(NativeMemberRecord, slot_offset)},
        {"buffer size", NR::GpuRecord::BufferSize, Rec::BufferSize * 4,
         offsetof(NativeMemberRecord, slot_range)},
        {"attribute guest low", NR::GpuRecord::VertexLow, Rec::AttributeGuestLow * 4,
         offsetof(NativeMemberRecord, vbuf_offset)},
        {"attribute size", NR::GpuRecord::VertexSize, Rec::AttributeSize * 4,
         offsetof(NativeMemberRecord, vbuf_bound)},
        {"bindless slots", NR::GpuRecord::Unwritten, Rec::BindlessSlot * 4,
         offsetof(NativeMemberRecord, bindless_words)},
        {"buffer guest high", NR::GpuRecord::BufferHigh, Rec::BufferGuestHigh * 4,
         offsetof(NativeMemberRecord, guest_high)},
        {"attribute guest high", NR::GpuRecord::VertexHigh, Rec::AttributeGuestHigh * 4,
         offsetof(NativeMemberRecord, guest_high) + 40},
        {"record", NR::GpuRecord::Bytes, Rec::Bytes, sizeof(NativeMemberRecord)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.written, row.read) << row.part;
        EXPECT_EQ(row.host, row.read) << row.part;
    }
    // The ring: 65,536 records of one job slot.
    EXPECT_EQ(kNativeGpuRingBytes, u64{NR::kRingRecords} * NR::GpuRecord::Bytes);
    // The ring-mode table words the variant reads.
    EXPECT_EQ(offsetof(NativeTable, ring_base), Shader::Native::Table::RingBase * 4);
    EXPECT_EQ(offsetof(NativeTable, ring_mask), Shader::Native::Table::RingMask * 4);
}

// --- the buffer range cache -----------------------------------------------------------------

// A buffer cache of buffers {handle, begin, end}; counts its lookups.
class RpFakeBuffers final : public NativeRangeCache::Lookup {
public:
    NativeRangeBuffer BufferAt(u64 begin, u64 end) override {
        ++lookups;
        for (const NativeRangeBuffer& b : buffers) {
            if (begin >= b.begin && begin < b.end) {
                (void)end;
                return b;
            }
        }
        return {};
    }
    std::vector<NativeRangeBuffer> buffers;
    u32 lookups = 0;
};

TEST(NativeRangeCache, MemoThenEntriesThenTheBufferCache) {
    RpFakeBuffers cache;
    cache.buffers = {{1, 0x10000, 0x20000}, {2, 0x20000, 0x30000}};
    NativeRangeCache ranges;
    ranges.Sync(7);
    u64 base = 0;
    struct Case {
        const char* what;
        u32 memo;
        u64 handle, begin, end;
        bool holds;
        u32 lookups; // the buffer cache's lookups so far
    };
    const Case cases[] = {
        {"first ask: the buffer cache", 0, 1, 0x10100, 0x10200, true, 1},
        {"same place: its memo", 0, 1, 0x10300, 0x10400, true, 1},
        {"other place, same buffer: an entry", 5, 1, 0x1f000, 0x20000, true, 1},
        {"past the buffer's end", 5, 1, 0x1f000, 0x20001, false, 2},
        {"another buffer's range under this handle", 6, 1, 0x20000, 0x20010, false, 3},
        {"the other buffer", 6, 2, 0x20000, 0x20010, true, 4},
        {"no buffer there", 7, 3, 0x90000, 0x90010, false, 5},
        {"a zero handle", 7, 0, 0x10000, 0x10010, false, 5},
        {"an empty range at its end", 8, 2, 0x30000, 0x30000, true, 5},
        {"a reversed range", 8, 2, 0x20010, 0x20000, false, 5},
        {"place out of range", NativeRangeCache::kMemos, 2, 0x20000, 0x20010, false, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ranges.Holds(c.memo, c.handle, c.begin, c.end, cache, base), c.holds) << c.what;
        EXPECT_EQ(cache.lookups, c.lookups) << c.what;
        if (c.holds) {
            EXPECT_EQ(base, c.handle == 1 ? 0x10000u : 0x20000u) << c.what;
        }
    }
    EXPECT_EQ(ranges.Used(), 2u);
    EXPECT_EQ(ranges.Statistics().memo_hits, 1u);
    EXPECT_EQ(ranges.Statistics().entry_hits, 2u);

    // The same epoch keeps everything; another empties the cache.
    ranges.Sync(7);
    EXPECT_EQ(ranges.Used(), 2u);
    ranges.Sync(8);
    EXPECT_EQ(ranges.Used(), 0u);
    EXPECT_TRUE(ranges.Holds(0, 1, 0x10100, 0x10200, cache, base));
    EXPECT_EQ(cache.lookups, 6u);
}

TEST(NativeRangeCache, SixteenEntriesReplacedRoundRobin) {
    RpFakeBuffers cache;
    for (u64 i = 0; i < 20; ++i) {
        cache.buffers.push_back({100 + i, 0x100000 * (i + 1), 0x100000 * (i + 2)});
    }
    NativeRangeCache ranges;
    ranges.Sync(1);
    u64 base = 0;
    // Buffers 0..15 fill the 16 entries (asked from the index's place,
    // whose memo then holds only the last).
    for (u64 i = 0; i < NativeRangeCache::kEntries; ++i) {
        const NativeRangeBuffer& b = cache.buffers[i];
        ASSERT_TRUE(ranges.Holds(NativeRangeCache::kIndexMemo, b.handle, b.begin, b.begin + 4,
                                 cache, base));
    }
    EXPECT_EQ(ranges.Used(), NativeRangeCache::kEntries);
    EXPECT_EQ(cache.lookups, 16u);
    // All 16 are answered without the buffer cache.
    for (u64 i = 0; i < NativeRangeCache::kEntries; ++i) {
        const NativeRangeBuffer& b = cache.buffers[i];
        ASSERT_TRUE(ranges.Holds(1, b.handle, b.begin + 8, b.begin + 12, cache, base));
        EXPECT_EQ(base, b.begin);
    }
    EXPECT_EQ(cache.lookups, 16u);
    // The 17th replaces entry 0, the 18th entry 1, in turn.
    for (u64 i = 16; i < 18; ++i) {
        const NativeRangeBuffer& b = cache.buffers[i];
        ASSERT_TRUE(ranges.Holds(2, b.handle, b.begin, b.begin + 4, cache, base));
        EXPECT_EQ(ranges.Entry(static_cast<u32>(i - 16)).handle, b.handle);
    }
    EXPECT_EQ(ranges.Used(), NativeRangeCache::kEntries);
    EXPECT_EQ(ranges.Entry(2).handle, cache.buffers[2].handle);
    // Buffer 0 went: asked from a fresh place it is looked up again.
    const u32 before = cache.lookups;
    ASSERT_TRUE(ranges.Holds(3, cache.buffers[0].handle, cache.buffers[0].begin,
                             cache.buffers[0].begin + 4, cache, base));
    EXPECT_EQ(cache.lookups, before + 1);
    // It came back over entry 2, the next in turn; buffer 3 stayed.
    EXPECT_EQ(ranges.Entry(2).handle, cache.buffers[0].handle);
    ASSERT_TRUE(ranges.Holds(4, cache.buffers[3].handle, cache.buffers[3].begin,
                             cache.buffers[3].begin + 4, cache, base));
    EXPECT_EQ(cache.lookups, before + 1);
}

// --- the union-to-table rows ------------------------------------------------------------------

constexpr u64 kRpSlotBuffer = 11;
constexpr u64 kRpSlotBase = 0x2'0000'0000;
constexpr u64 kRpStreamBuffer = 12;
constexpr u64 kRpStreamBase = 0x3'0000'0000;
constexpr u64 kRpIndexBuffer = 13;
constexpr u64 kRpIndexBase = 0x4'0000'0000;
constexpr u64 kRpBufferBytes = 0x100000;

class RpTableBuffers final : public NativeRingBuffers {
public:
    bool Holds(u32 memo, u64 handle, u64 begin, u64 end, u64& base) override {
        asked[memo] = handle;
        for (const auto& [h, b] : buffers) {
            if (h == handle && begin >= b && end <= b + kRpBufferBytes) {
                base = b;
                return true;
            }
        }
        return false;
    }
    bool BufferAt(u64 address, u64& handle, u64& base) override {
        for (const auto& [h, b] : buffers) {
            if (address >= b && address < b + kRpBufferBytes) {
                handle = h;
                base = b;
                return true;
            }
        }
        return false;
    }
    std::map<u64, u64> buffers{{kRpSlotBuffer, kRpSlotBase},
                               {kRpStreamBuffer, kRpStreamBase},
                               {kRpIndexBuffer, kRpIndexBase}};
    std::map<u32, u64> asked;
};

// An opener of slots 0 (fixed), 1 (every member at the opener's base), 2
// (members at several places), one vertex stream and 16-bit indices; its
// recorded run's union.
struct RpTableRig {
    NativeRingOpener opener;
    NR::DrawRecord entry{};
    NR::RunUnion u{};
    RpTableRig() {
        opener.member = 0x12345;
        opener.slot_mask = 0b111;
        for (u32 s = 0; s < 3; ++s) {
            opener.guest[s] = kRpSlotBase + 0x100 * (s + 1);
            opener.offset[s] = 0x100 * (s + 1);
            opener.range[s] = 0x40;
            opener.slot_buffer[s] = kRpSlotBuffer;
        }
        for (u32 d = 0; d < 16; ++d) {
            opener.user_data[d] = 0xA000 + d;
        }
        opener.stream_count = 1;
        opener.stream_buffer[0] = kRpStreamBuffer;
        opener.index_buffer = kRpIndexBuffer;
        entry.exec_buffers = 0b001;  // slot 0 bound alike for every member
        entry.inherited_push = 0b10; // user data 1 held by the table
        u.seen_mask = 0b110;
        u.constant_mask = 0b010;
        u.first_addr[1] = opener.guest[1];
        u.lowest[2] = kRpSlotBase + 0x300;
        u.highest[2] = kRpSlotBase + 0x900;
        u.vb_count = 1;
        u.vb_lowest[0] = kRpStreamBase + 0x40;
        u.vb_highest[0] = kRpStreamBase + 0x400;
        u.index_lowest = kRpIndexBase + 0x10;
        u.index_highest = kRpIndexBase + 0x200;
    }
};

TEST(NativeRingUnionTable, AcceptedTableWordsAndSpans) {
    RpTableRig rig;
    RpTableBuffers buffers;
    NativeRingUnionTable out;
    ASSERT_EQ(NativeRingTableFromUnion(rig.opener, rig.entry, rig.u, buffers, out),
              NativeRingPrepRefusal::None);
    const NativeTable& t = out.table;
    EXPECT_EQ(t.ring_base, 0x2345u);
    EXPECT_EQ(t.ring_mask, 0xFFFFu);
    EXPECT_EQ(t.ud_mask, 0b10u);
    EXPECT_EQ(t.fixed_ud[1], 0xA001u);
    EXPECT_EQ(t.fixed_ud[0], 0u);
    // Slot 0 fixed: the negated opener offset, the opener's range, its bit.
    EXPECT_EQ(t.slot_base[0], 0u - 0x100u);
    EXPECT_EQ(t.fixed_range[0], 0x40u);
    EXPECT_EQ(t.fixed_slots[0], 1u);
    // Slots 1 and 2: their buffer's guest base (low 32 bits).
    EXPECT_EQ(t.slot_base[1], static_cast<u32>(kRpSlotBase));
    EXPECT_EQ(t.slot_base[2], static_cast<u32>(kRpSlotBase));
    EXPECT_EQ(t.fixed_range[1], 0u);
    // Plain runs keep the streams out of the table.
    EXPECT_EQ(t.vbuf_base[0], 0u);
    EXPECT_EQ(out.index_base, kRpIndexBase);
    // Spans: slot 2's union (slot 1 is the opener's own range), the
    // stream's union as a vertex read, the indices.
    ASSERT_EQ(out.spans.Count(), 3u);
    EXPECT_EQ(out.spans[0].buffer, kRpSlotBuffer);
    EXPECT_EQ(out.spans[0].kind, 0u);
    EXPECT_EQ(out.spans[0].begin, kRpSlotBase + 0x300);
    EXPECT_EQ(out.spans[0].end, kRpSlotBase + 0x900);
    EXPECT_EQ(out.spans[1].kind, 1u);
    EXPECT_EQ(out.spans[1].begin, kRpStreamBase + 0x40);
    EXPECT_EQ(out.spans[2].kind, 2u);
    EXPECT_EQ(out.spans[2].end, kRpIndexBase + 0x200);
    // The places the range cache was asked from.
    EXPECT_EQ(buffers.asked.count(NativeRangeCache::kSlotMemo + 2), 1u);
    EXPECT_EQ(buffers.asked.count(NativeRangeCache::kStreamMemo), 1u);
    EXPECT_EQ(buffers.asked.count(NativeRangeCache::kIndexMemo), 1u);

    // A colour run puts the stream's buffer base at its binding's word.
    rig.opener.colour = true;
    rig.opener.stream_binding[0] = 5;
    NativeRingUnionTable colour;
    ASSERT_EQ(NativeRingTableFromUnion(rig.opener, rig.entry, rig.u, buffers, colour),
              NativeRingPrepRefusal::None);
    EXPECT_EQ(colour.table.vbuf_base[5], static_cast<u32>(kRpStreamBase));
    EXPECT_EQ(colour.spans[1].kind, 0u);
}

TEST(NativeRingUnionTable, EachRefusal) {
    struct Case {
        const char* what;
        void (*change)(RpTableRig&, RpTableBuffers&);
        NativeRingPrepRefusal refusal;
    };
    const Case cases[] = {
        {"a held user-data word above 15",
         [](RpTableRig& r, RpTableBuffers&) { r.entry.inherited_push = u64{1} << 16; },
         NativeRingPrepRefusal::UserDataMask},
        {"a covered slot no member read",
         [](RpTableRig& r, RpTableBuffers&) { r.u.seen_mask = 0b010; },
         NativeRingPrepRefusal::Slot},
        {"the exact base in another buffer",
         [](RpTableRig& r, RpTableBuffers&) { r.opener.slot_buffer[1] = kRpStreamBuffer; },
         NativeRingPrepRefusal::Slot},
        {"the exact base in no buffer",
         [](RpTableRig&, RpTableBuffers& b) { b.buffers.erase(kRpSlotBuffer); },
         NativeRingPrepRefusal::Slot},
        {"a slot's union past its buffer",
         [](RpTableRig& r, RpTableBuffers&) { r.u.highest[2] = kRpSlotBase + kRpBufferBytes + 1; },
         NativeRingPrepRefusal::SlotRange},
        {"a slot's union over 64 MiB",
         [](RpTableRig& r, RpTableBuffers&) { r.u.highest[2] = r.u.lowest[2] + 0x4000001; },
         NativeRingPrepRefusal::SlotRange},
        {"a slot's union reversed",
         [](RpTableRig& r, RpTableBuffers&) { r.u.highest[2] = r.u.lowest[2] - 1; },
         NativeRingPrepRefusal::SlotRange},
        {"a stream no member recorded", [](RpTableRig& r, RpTableBuffers&) { r.u.vb_count = 0; },
         NativeRingPrepRefusal::Vertex},
        {"a stream's union past its buffer",
         [](RpTableRig& r, RpTableBuffers&) {
             r.u.vb_highest[0] = kRpStreamBase + kRpBufferBytes + 4;
         },
         NativeRingPrepRefusal::Vertex},
        {"members read a stream the opener has no buffer for",
         [](RpTableRig& r, RpTableBuffers&) { r.opener.stream_buffer[0] = 0; },
         NativeRingPrepRefusal::Vertex},
        {"a colour binding above 15",
         [](RpTableRig& r, RpTableBuffers&) {
             r.opener.colour = true;
             r.opener.stream_binding[0] = 16;
         },
         NativeRingPrepRefusal::Vertex},
        {"indices past the index buffer",
         [](RpTableRig& r, RpTableBuffers&) {
             r.u.index_highest = kRpIndexBase + kRpBufferBytes + 2;
         },
         NativeRingPrepRefusal::Index},
        {"no index recorded", [](RpTableRig& r, RpTableBuffers&) { r.u.index_lowest = ~u64{0}; },
         NativeRingPrepRefusal::Index},
    };
    for (const Case& c : cases) {
        RpTableRig rig;
        RpTableBuffers buffers;
        c.change(rig, buffers);
        NativeRingUnionTable out;
        EXPECT_EQ(NativeRingTableFromUnion(rig.opener, rig.entry, rig.u, buffers, out), c.refusal)
            << c.what;
    }
    EXPECT_STREQ(NativeRingPrepRefusalName(NativeRingPrepRefusal::SlotRange), "slot range");
    EXPECT_STREQ(NativeRingPrepRefusalName(NativeRingPrepRefusal::Members), "members");
}

// GPU mode 3's expected member: as the variant would read it from the ring
// record through the table.
// Without and with page-table mode. In page-table mode the variant takes a
// fixed slot's guest address from the table whatever the record's word
// holds (here a stale one), and every slot's offset is the record's or the
// table's guest address minus the base word.
struct RpExpectedCase {
    const char* name;
    bool page_table;
    u32 fixed_word; // the ring record's word of the fixed slot 0
};
class RingExpectedRecord : public ::testing::TestWithParam<RpExpectedCase> {};

TEST_P(RingExpectedRecord, AsTheVariantReadsIt) {
    const RpExpectedCase& c = GetParam();
    RpTableRig rig;
    rig.opener.page_table = c.page_table;
    rig.opener.page_table_address = c.page_table ? 0x7000'0000 : 0;
    RpTableBuffers buffers;
    NativeRingUnionTable built;
    ASSERT_EQ(NativeRingTableFromUnion(rig.opener, rig.entry, rig.u, buffers, built),
              NativeRingPrepRefusal::None);
    NativeMemberRecord ring{};
    for (u32 d = 0; d < 16; ++d) {
        ring.user_data[d] = 0xB000 + d;
    }
    ring.slot_offset[0] = c.fixed_word;
    ring.slot_offset[1] = static_cast<u32>(rig.opener.guest[1]);
    ring.slot_range[1] = 0x40;
    ring.slot_offset[2] = static_cast<u32>(kRpSlotBase + 0x480);
    ring.slot_range[2] = 0x80;
    const NativeMemberRecord expected = NativeRingExpectedRecord(
        reinterpret_cast<const u8*>(&ring), built.table, rig.opener.slot_mask, false, 0);
    EXPECT_EQ(expected.user_data[0], 0xB000u);
    EXPECT_EQ(expected.user_data[1], 0xA001u);  // held by the table
    EXPECT_EQ(expected.slot_offset[0], 0x100u); // fixed: the opener's
    EXPECT_EQ(expected.slot_range[0], 0x40u);
    EXPECT_EQ(expected.slot_offset[1], 0x200u);
    EXPECT_EQ(expected.slot_offset[2], 0x480u);
    EXPECT_EQ(expected.slot_range[2], 0x80u);
    EXPECT_EQ(expected.slot_offset[3], 0u);
    // The ring compare of the joins reads the fixed slot the same way.
    NativeMemberRecord joined = expected;
    NativeStats stats;
    EXPECT_EQ(NativeRingCompare(&ring, built.table, joined, rig.entry.inherited_push & 0xffff,
                                rig.opener.slot_mask, false, 1, stats),
              "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RingExpectedRecord,
                         ::testing::Values(RpExpectedCase{"offsets", false, 0},
                                           RpExpectedCase{"page_table", true, 0},
                                           RpExpectedCase{"page_table_stale_word", true, 0x5555}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A ring record is drawn from only while it holds what the draw's binding
// pushes and binds now (a game may rewrite a draw's user data or V#s in
// the command buffer after its call).
TEST(NativeRingRecord, MatchesTheDrawsBindingOrNot) {
    std::array<u32, 16> user_data{};
    std::array<u64, 40> guest{};
    for (u32 d = 0; d < 16; ++d) {
        user_data[d] = 0x100 + d;
    }
    guest[0] = 0x12'3456'7800;
    guest[3] = 0x0'8000'0040;
    NativeMemberRecord record{};
    record.user_data = user_data;
    record.slot_offset[0] = 0x34567800;
    record.guest_high[0] = 0x12;
    record.slot_offset[3] = 0x80000040;
    struct Case {
        const char* what;
        void (*change)(NativeMemberRecord&);
        bool matches;
    };
    const Case cases[] = {
        {"as bound", [](NativeMemberRecord&) {}, true},
        {"a held word differs (the table holds it)",
         [](NativeMemberRecord& r) { r.user_data[2] = 7; }, true},
        {"another word differs", [](NativeMemberRecord& r) { r.user_data[4] = 7; }, false},
        {"a slot's low address differs", [](NativeMemberRecord& r) { r.slot_offset[3] += 16; },
         false},
        {"a slot's high address byte differs",
         [](NativeMemberRecord& r) { r.guest_high[0] = 0x13; }, false},
        {"a slot outside the checked ones differs",
         [](NativeMemberRecord& r) { r.slot_offset[5] = 9; }, true},
    };
    for (const Case& c : cases) {
        NativeMemberRecord changed = record;
        c.change(changed);
        EXPECT_EQ(NativeRingRecordMatches(changed, 0b100, 0b1001, user_data, guest), c.matches)
            << c.what;
    }
}

} // namespace
