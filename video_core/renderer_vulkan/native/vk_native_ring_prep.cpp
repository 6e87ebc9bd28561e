// The union-to-table step of a ring run's preparation (see
// vk_native_ring_prep.h).
#include <bit>
#include <cstring>

#include "video_core/renderer_vulkan/native/vk_native_range_cache.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_ring_prep.h"

namespace Vulkan {

namespace {

namespace NR = AmdGpu::NativeRec;

// Turns the guest ranges gathered over a whole recorded run into the native table that ring
// records are read against. NativeRingTableFromUnion checks slots, then streams, then the index
// range against the opener's own buffers, collecting guest bases and spans on the way, and builds
// the table last. NativeRingExpectedRecord applies such a table to one ring record on the CPU,
// while NativeRingRecordMatches compares a record with live values and needs no table. Slot masks
// are cut to 40 bits because the per-slot arrays have 40 entries.
constexpr u64 kLow40 = (u64{1} << 40) - 1;
constexpr u64 kMaxSpanBytes = 0x4000000; // 64 MiB

} // namespace

const char* NativeRingPrepRefusalName(NativeRingPrepRefusal refusal) {
    // The names follow the enum's values, so a new refusal needs its name at the same position;
    // one left out at the end would be a null pointer, which the bounds test below does not catch.
    static constexpr std::array<const char*, kNativeRingPrepRefusals> kNames = {
        "none",           "no tag", "no ring",    "lifetime", "record", "image key", "union",
        "user-data mask", "slot",   "slot range", "vertex",   "index",  "span",      "members"};
    const u32 i = static_cast<u32>(refusal);
    return i < kNames.size() ? kNames[i] : "?";
}

// A refusal can come after some spans were added but before the table is built, so `out` is usable
// only when None is returned.
NativeRingPrepRefusal NativeRingTableFromUnion(const NativeRingOpener& opener,
                                               const NR::DrawRecord& entry, const NR::RunUnion& u,
                                               NativeRingBuffers& buffers,
                                               NativeRingUnionTable& out) {
    NativeRingTableInput in;
    in.opener_member = opener.member;
    in.slot_mask = opener.slot_mask & kLow40;
    // A slot whose V# native recording left to the registers (the same for
    // every member while the registers hold) is bound as the opener's.
    in.fixed_mask = entry.exec_buffers & in.slot_mask;
    if ((entry.inherited_push >> 16) != 0) {
        return NativeRingPrepRefusal::UserDataMask;
    }
    in.ud_mask = static_cast<u32>(entry.inherited_push);
    in.opener_user_data = opener.user_data;
    in.opener_offset = opener.offset;
    in.opener_range = opener.range;
    in.opener_guest = opener.guest;
    in.page_table = opener.page_table;
    in.page_table_address = opener.page_table_address;
    in.fault_address = opener.fault_address;

    // Only slots that may differ between members need a buffer base here. Clearing the lowest set
    // bit each time visits 0b1010 as slot 1, then slot 3.
    for (u64 mask = in.slot_mask & ~in.fixed_mask; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if ((u.seen_mask >> s & 1) == 0) {
            return NativeRingPrepRefusal::Slot;
        }
        if ((u.constant_mask >> s & 1) != 0 && u.first_addr[s] == opener.guest[s]) {
            // Every member reads the opener's range: the opener's binding
            // synchronised it.
            u64 handle = 0;
            u64 base = 0;
            // The buffer now holding the address must still be the one the opener bound, or
            // members would count their offsets from another buffer's base.
            if (!buffers.BufferAt(u.first_addr[s], handle, base) ||
                handle != opener.slot_buffer[s]) {
                return NativeRingPrepRefusal::Slot;
            }
            in.buffer_guest[s] = base;
            continue;
        }
        const u64 begin = u.lowest[s] & kLow40;
        const u64 end = u.highest[s];
        u64 base = 0;
        // The order test comes first because the unsigned difference of a reversed range would
        // wrap. A span of exactly 64 MiB still passes, and Holds has to succeed before `base` is
        // used.
        if (end < begin || end - begin > kMaxSpanBytes ||
            !buffers.Holds(NativeRangeCache::kSlotMemo + s, opener.slot_buffer[s], begin, end,
                           base) ||
            !out.spans.Add(opener.slot_buffer[s], 0, begin, end)) {
            return NativeRingPrepRefusal::SlotRange;
        }
        in.buffer_guest[s] = base;
    }

    const u32 streams = std::min<u32>(opener.stream_count, 16);
    for (u32 k = 0; k < streams; ++k) {
        // An empty range counts as not recorded. The opener and the union must agree: a recorded
        // range without a buffer is refused, and so is a buffer without a recorded range.
        const bool recorded = k < u.vb_count && u.vb_lowest[k] < u.vb_highest[k];
        if (opener.stream_buffer[k] == 0) {
            if (recorded) {
                return NativeRingPrepRefusal::Vertex;
            }
            continue;
        }
        u64 base = 0;
        if (!recorded || u.vb_highest[k] - u.vb_lowest[k] > kMaxSpanBytes ||
            !buffers.Holds(NativeRangeCache::kStreamMemo + k, opener.stream_buffer[k],
                           u.vb_lowest[k], u.vb_highest[k], base) ||
            !out.spans.Add(opener.stream_buffer[k], opener.colour ? 0 : 1, u.vb_lowest[k],
                           u.vb_highest[k])) {
            return NativeRingPrepRefusal::Vertex;
        }
        // Streams of other runs need only their span; the table takes bases for colour runs. The
        // binding is tested before it serves as an array index and shift count.
        if (opener.colour) {
            const u32 binding = opener.stream_binding[k];
            if (binding > 15) {
                return NativeRingPrepRefusal::Vertex;
            }
            in.binding_guest[binding] = base;
            in.binding_mask |= 1u << binding;
        }
    }

    u64 index_base = 0;
    if (u.index_lowest >= u.index_highest || u.index_highest - u.index_lowest > kMaxSpanBytes ||
        !buffers.Holds(NativeRangeCache::kIndexMemo, opener.index_buffer, u.index_lowest,
                       u.index_highest, index_base) ||
        !out.spans.Add(opener.index_buffer, 2, u.index_lowest, u.index_highest)) {
        return NativeRingPrepRefusal::Index;
    }
    out.index_base = index_base;

    switch (NativeBuildRingTable(in, out.table)) {
    case NativeRingRefusal::None:
        return NativeRingPrepRefusal::None;
    case NativeRingRefusal::UserDataMask:
        return NativeRingPrepRefusal::UserDataMask;
    case NativeRingRefusal::Binding:
        return NativeRingPrepRefusal::Vertex;
    case NativeRingRefusal::Slot:
    default:
        return NativeRingPrepRefusal::Slot;
    }
}

bool NativeRingRecordMatches(const NativeMemberRecord& record, u32 held, u64 slots,
                             std::span<const u32, 16> user_data, std::span<const u64, 40> guest) {
    for (u32 d = 0; d < 16; ++d) {
        if ((held >> d & 1) == 0 && record.user_data[d] != user_data[d]) {
            return false;
        }
    }
    for (u64 mask = slots & kLow40; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        // Each guest_high word packs bits 32..39 of four slots: slot 6 sits in word 1 at bits
        // 16..23. With the low word this compares 40 address bits.
        const u32 high = record.guest_high[s / 4] >> (8 * (s % 4)) & 0xff;
        if (record.slot_offset[s] != static_cast<u32>(guest[s]) ||
            high != static_cast<u32>(guest[s] >> 32 & 0xff)) {
            return false;
        }
    }
    return true;
}

NativeMemberRecord NativeRingExpectedRecord(const u8* ring_record, const NativeTable& table,
                                            u64 slot_mask, bool colour, u32 binding_mask) {
    NativeMemberRecord ring;
    NR::LoadWords(&ring, ring_record, sizeof(ring));
    NativeMemberRecord out{};
    for (u32 d = 0; d < 16; ++d) {
        out.user_data[d] = (table.ud_mask >> d & 1) != 0 ? table.fixed_ud[d] : ring.user_data[d];
    }
    for (u64 mask = slot_mask & kLow40; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        const bool fixed = (table.fixed_slots[s / 32] >> (s % 32) & 1) != 0;
        // In page-table mode a fixed slot's guest address is the table's.
        const u32 word =
            fixed && table.page_table != 0 ? table.fixed_guest_low[s] : ring.slot_offset[s];
        // The subtraction is modulo 2^32, so a buffer may cross a 4 GiB boundary: record word
        // 0x00001200 minus table word 0xFFFFF000 gives offset 0x2200.
        out.slot_offset[s] = word - table.slot_base[s];
        out.slot_range[s] = fixed ? table.fixed_range[s] : ring.slot_range[s];
    }
    if (colour) {
        for (u32 mask = binding_mask & 0xffff; mask != 0; mask &= mask - 1) {
            const u32 b = static_cast<u32>(std::countr_zero(mask));
            out.vbuf_offset[b] = ring.vbuf_offset[b] - table.vbuf_base[b];
            out.vbuf_bound[b] = ring.vbuf_bound[b];
        }
    }
    return out;
}

} // namespace Vulkan
