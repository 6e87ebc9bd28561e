// The ring-mode native table, ring records and the segment run layout (see
// vk_native_ring.h).
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/switches.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"

namespace Vulkan {

namespace {

// Builds and checks the data of runs whose members come from the front ring. NativeBuildRingTable
// turns the opener into the run's table, and NativeRingRecord writes the guest addresses that pair
// with it. NativeRingMembers tests the members after an opener and makes their draw commands,
// while NativeRingJoinCheck decides on a single next draw. The rest serves segments: laying out
// the run's memory, giving members their slot words, and rebasing index positions onto a buffer.
constexpr u32 kNativeRingMask = 0xFFFF;

} // namespace

// A refusal leaves the table partly filled, so it may be used only after None. The loops visit set
// bits from the lowest up; `mask &= mask - 1` clears the one just handled.
NativeRingRefusal NativeBuildRingTable(const NativeRingTableInput& in, NativeTable& table) {
    table = NativeTable{};
    table.ring_base = in.opener_member & kNativeRingMask;
    table.ring_mask = kNativeRingMask;
    if (in.page_table) {
        table.page_table = in.page_table_address;
        table.fault_buffer = in.fault_address;
    }
    // The bit numbers index per-register arrays, so a mask with bit 16 or higher set is refused
    // before the loop.
    if ((in.ud_mask >> 16) != 0) {
        return NativeRingRefusal::UserDataMask;
    }
    table.ud_mask = in.ud_mask;
    for (u32 mask = in.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 d = static_cast<u32>(std::countr_zero(mask));
        table.fixed_ud[d] = in.opener_user_data[d];
    }
    // A fixed slot must also be in `slot_mask`: the loop below walks only that mask and would
    // silently pass over it.
    if ((in.slot_mask >> 40) != 0 || (in.fixed_mask & ~in.slot_mask) != 0) {
        return NativeRingRefusal::Slot;
    }
    for (u64 mask = in.slot_mask; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if ((in.fixed_mask >> s & 1) != 0) {
            // NativeRingRecord leaves a fixed slot's word at 0, and 0 minus this base gives the
            // opener's offset back modulo 2^32: offset 0x100 is stored as 0xFFFFFF00.
            table.slot_base[s] = 0u - in.opener_offset[s];
            table.fixed_range[s] = in.opener_range[s];
            table.fixed_slots[s / 32] |= 1u << (s % 32);
            if (in.page_table) {
                // The variant takes a fixed slot's guest address from the
                // table, not from the record's word 0: the base word is then
                // the guest address of the opener's buffer byte 0.
                table.slot_base[s] = static_cast<u32>(in.opener_guest[s] - in.opener_offset[s]);
                table.fixed_guest_low[s] = static_cast<u32>(in.opener_guest[s]);
                // Address bits 32 to 39 are packed one byte per slot, four slots to a word: slot 6
                // goes to word 1, bits 16 to 23.
                table.fixed_guest_high[s / 4] |= static_cast<u32>((in.opener_guest[s] >> 32) & 0xff)
                                                 << (8 * (s % 4));
            }
        } else {
            // The low 32 bits are enough, because a member's low address word minus this one is
            // the offset modulo 2^32, even across a 4 GiB border. Buffer 0x1FFFFFF00 and address
            // 0x200000010 lie 0x110 apart, and so do their low words.
            table.slot_base[s] = static_cast<u32>(in.buffer_guest[s]);
        }
    }
    if ((in.binding_mask >> 16) != 0) {
        return NativeRingRefusal::Binding;
    }
    for (u32 mask = in.binding_mask; mask != 0; mask &= mask - 1) {
        const u32 b = static_cast<u32>(std::countr_zero(mask));
        table.vbuf_base[b] = static_cast<u32>(in.binding_guest[b]);
    }
    return NativeRingRefusal::None;
}

// Fixed slots stay zero in the record, as the table carries their values. Mask bits beyond the 40
// slots or 16 bindings are dropped here, where NativeBuildRingTable refuses them.
void NativeRingRecord(std::span<const u32, 16> user_data, u64 slot_mask, u64 fixed_mask,
                      std::span<const u64, 40> guest, std::span<const u32, 40> range,
                      std::span<const u64, 16> binding_guest, u32 binding_mask,
                      NativeMemberRecord& record) {
    record = NativeMemberRecord{};
    std::copy(user_data.begin(), user_data.end(), record.user_data.begin());
    for (u64 mask = slot_mask & ~fixed_mask & ((u64{1} << 40) - 1); mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        record.slot_offset[s] = static_cast<u32>(guest[s]);
        record.slot_range[s] = range[s];
        record.guest_high[s / 4] |= static_cast<u32>((guest[s] >> 32) & 0xff) << (8 * (s % 4));
    }
    for (u32 mask = binding_mask & 0xffff; mask != 0; mask &= mask - 1) {
        const u32 b = static_cast<u32>(std::countr_zero(mask));
        record.vbuf_offset[b] = static_cast<u32>(binding_guest[b]);
        record.vbuf_bound[b] = 0xFFFFFFFFu;
    }
}

// The switch is read at the first call and kept for the life of the process. Zero is raised to 1.
u32 NativeLifetimeWindow() {
    static const u32 window = [] {
        const u64 value =
            Common::Switch::Unsigned(Common::Switch::Env("ORVANE_NR_WINDOW"), 4096, 16384);
        return static_cast<u32>(value == 0 ? 1 : value);
    }();
    return window;
}

bool NativeWithinLifetime(u64 job_next, u32 opener_member, u32 window) {
    // Member indexes are 32-bit and wrap; the slot's next index wraps with
    // them, so the distance is taken modulo 2^32. An opener ahead of the
    // next index (not recorded yet) lies ~2^32 behind and is refused.
    return static_cast<u32>(job_next - opener_member) <= window;
}

NativeRingJoinRefusal NativeRingJoinCheck(const NativeRingJoinRun& run, u32 join_switch,
                                          u32 rec_tag, u32 rec_member, u64 rec_key,
                                          std::span<const u32, 16> vs_regs,
                                          std::span<const u32, 16> ps_regs) {
    namespace NR = AmdGpu::NativeRec;
    // The draw must directly follow those in the block: with the opener at member 100 and 3 draws
    // written, only member 103 passes.
    if (join_switch == 0 || rec_tag != run.ring_tag ||
        rec_member != run.ring_opener + run.draws_written) {
        return NativeRingJoinRefusal::NotNext;
    }
    // The tag's top four bits are the job slot, which keeps the index within 0 to 15. The packet
    // address is compared as well, since a readable entry may belong to another draw.
    const NR::RingEntry* ring = NR::g_rings[rec_tag >> 28].load(std::memory_order_acquire);
    NR::DrawRecord entry;
    if (ring == nullptr || !NR::ReadRecord(ring, rec_member, entry) || entry.packet != rec_key ||
        entry.exit_state != NR::kExitDone) {
        return NativeRingJoinRefusal::Entry;
    }
    // The registers the stages read that the draw left to the execution:
    // the table holds the opener's values of them.
    const u32 stage_masks = (entry.inherited_vs & 0xffff) | (entry.inherited_ps & 0xffff) << 16;
    if ((static_cast<u32>(entry.inherited_push) & 0xffff) != run.ring_ud_mask ||
        entry.exec_buffers != run.ring_fixed_slots || stage_masks != run.ring_ud_masks) {
        return NativeRingJoinRefusal::Masks;
    }
    // Bit i stands for `vs_regs[i]` and bit 16 + i for `ps_regs[i]`. Registers outside the masks
    // may differ without stopping the join.
    for (u32 i = 0; i < 16; ++i) {
        if (((stage_masks >> i & 1) != 0 && vs_regs[i] != run.ud_vs[i]) ||
            ((stage_masks >> (16 + i) & 1) != 0 && ps_regs[i] != run.ud_ps[i])) {
            return NativeRingJoinRefusal::Regs;
        }
    }
    return NativeRingJoinRefusal::None;
}

// Returns how many members directly after the opener passed, and `stop` tells which check ended
// the walk. Member j goes to `out[j - 1]`; entries past the returned count are not written.
u32 NativeRingMembers(const AmdGpu::NativeRec::RingEntry* ring,
                      const AmdGpu::NativeRec::DrawRecord& opener, const NativeRingMembersInput& in,
                      std::span<NativeRingMember> out, u32& stop) {
    namespace NR = AmdGpu::NativeRec;
    stop = kNativeRingStopNone;
    const u32 n = std::min<u32>({in.count, static_cast<u32>(out.size()), 63});
    for (u32 j = 1; j <= n; ++j) {
        NR::DrawRecord e;
        const u32 member = in.head + in.position + j;
        if (ring == nullptr || !NR::ReadRecord(ring, member, e) || e.position != in.position + j ||
            e.head != in.head || e.exit_state != NR::kExitDone ||
            e.union_number != opener.union_number || e.ud_values[1] != 0 || e.index_count == 0) {
            stop = kNativeRingStopEntry;
            return j - 1;
        }
        if ((e.inherited_push & 0xffff) != (opener.inherited_push & 0xffff) ||
            e.exec_buffers != opener.exec_buffers ||
            (e.inherited_vs & 0xffff) != (opener.inherited_vs & 0xffff) ||
            (e.inherited_ps & 0xffff) != (opener.inherited_ps & 0xffff)) {
            stop = kNativeRingStopMasks;
            return j - 1;
        }
        if (in.colour && (e.item_word != opener.item_word || e.item_hash != opener.item_hash)) {
            stop = kNativeRingStopImages;
            return j - 1;
        }
        // The lower bound is tested first so that the unsigned difference cannot wrap. The
        // distance must be whole indices and fit the command's 32-bit first index: 0x20 bytes at
        // size 2 give first index 16.
        if (in.index_size == 0 || e.index_addr < in.index_begin ||
            (e.index_addr - in.index_begin) % in.index_size != 0 ||
            (e.index_addr - in.index_begin) / in.index_size > 0xFFFFFFFFull) {
            stop = kNativeRingStopIndex;
            return j - 1;
        }
        s64 shift = 0;
        bool shifted = false;
        bool fits = true;
        // Streams may move only if one vertex shift explains them all. At stride 16 an address
        // 0x40 higher means a shift of 4, so a stream of stride 12 must have moved by 0x30.
        // Instanced streams and those of stride 0 cannot be shifted and must match exactly; a
        // stream absent on one side only fails. Colour runs skip this and keep shift 0.
        for (u32 k = 0; fits && !in.colour && k < in.stream_count && k < 16; ++k) {
            const u64 want = in.stream_address[k];
            const u64 got = e.vb_addr[k];
            if ((want == 0) != (got == 0)) {
                fits = false;
            } else if (want == 0) {
                continue;
            } else if (in.stream_instance[k] != 0 || in.stream_stride[k] == 0) {
                fits = got == want;
            } else {
                const s64 moved = static_cast<s64>(got - want);
                const s64 stride = in.stream_stride[k];
                fits = moved % stride == 0 && (!shifted || moved / stride == shift);
                shift = moved / stride;
                shifted = true;
            }
        }
        // A non-zero register offset takes the place of the draw's own value. The sum is made in
        // 64 bits, so a result outside 0 to 0x7fffffff is seen before it is narrowed.
        const s64 vertex_offset =
            shift + (in.vgt_indx_offset != 0 ? in.vgt_indx_offset : e.ud_values[0]);
        if (!fits || vertex_offset < 0 || vertex_offset > 0x7fffffff) {
            stop = kNativeRingStopVertex;
            return j - 1;
        }
        out[j - 1] = {
            e.packet, e.index_addr,
            NativeDrawCommand{e.index_count, std::max<u32>(e.instance_count, 1),
                              static_cast<u32>((e.index_addr - in.index_begin) / in.index_size),
                              static_cast<s32>(vertex_offset), 0},
            e.vb_addr};
    }
    return n;
}

// Ring words hold the job slot from bit 24 up and the member index modulo 2^16. For job slot 3 and
// opener 0xFFFF the first two words are 0x0300FFFF and 0x03000000.
std::array<u32, kNativeSegMembers> NativeSegSlotWords(bool ring, u32 job_slot, u32 opener_member) {
    std::array<u32, kNativeSegMembers> words{};
    for (u32 i = 0; i < kNativeSegMembers; ++i) {
        words[i] = ring ? ((job_slot & 0xf) << 24) | ((opener_member + i) & kNativeRingMask)
                        : kNativeSegRunBlockBit | i;
    }
    return words;
}

// The parts lie one behind the other, and an absent part takes no bytes, so its offset equals that
// of the next part. `tables` includes the first table: 3 means two extra copies, 0 or 1 means
// none.
NativeRunLayout NativeRunLayoutOf(bool table, bool seg_records, u32 tables, u32 members) {
    NativeRunLayout layout{};
    layout.block_offset = table ? NativeRunBlock::kTableBytes : 0;
    layout.slot_words_offset = layout.block_offset + NativeRunBlock::kBytes;
    layout.extras_offset =
        layout.slot_words_offset + (seg_records ? NativeRunBlock::kSegSlotBytes : 0);
    const u64 copies = tables < 2 ? 0 : u64{tables} - 1;
    layout.bindless_offset = layout.extras_offset + copies * NativeRunBlock::kTableBytes;
    layout.bytes = layout.bindless_offset + u64{members} * 128;
    return layout;
}

// Only the slot word address differs: it moves on by one 4-byte word per member, so the copy's
// first word is that member's.
NativeTable NativeSegTableCopy(const NativeTable& table, u32 member) {
    NativeTable copy = table;
    copy.seg_slots_address = table.seg_slots_address + u64{4} * member;
    return copy;
}

// `base` is written only on success. A range starting 0x100 bytes into the buffer gives base 0x80
// at index size 2.
bool NativeSegIndexBase(u64 begin, u64 buffer_base, u32 index_size, u32& base) {
    if (index_size == 0 || begin < buffer_base || (begin - buffer_base) % index_size != 0 ||
        (begin - buffer_base) / index_size > 0xFFFFFFFFull) {
        return false;
    }
    base = static_cast<u32>((begin - buffer_base) / index_size);
    return true;
}

// On false, `out` may already hold the commands before the one that failed, so it must not be
// used.
bool NativeSegCommands(std::span<const NativeDrawCommand> segment, u32 index_base,
                       std::span<NativeDrawCommand> out) {
    if (segment.size() > out.size()) {
        return false;
    }
    for (size_t i = 0; i < segment.size(); ++i) {
        // Added in 64 bits so that an overflow is caught: 0xFFFFFFF0 plus 0x20 would otherwise
        // wrap to index 0x10.
        const u64 first = u64{segment[i].first_index} + index_base;
        if (first > 0xFFFFFFFFull) {
            return false;
        }
        out[i] = segment[i];
        out[i].first_index = static_cast<u32>(first);
        out[i].first_instance = 0;
    }
    return true;
}

bool NativeSegMembersInRings(std::span<const u32> slot_words,
                             const std::array<u64, 16>& ring_address,
                             const std::array<u64, 16>& job_next, u32 window) {
    for (const u32 word : slot_words) {
        // Five bits are taken although a job slot needs four, so a word with bit 28 set gives 16
        // or more and is refused before it can index the arrays.
        const u32 slot = (word >> 24) & 0x1f;
        if (slot > 15 || ring_address[slot] == 0 || ((job_next[slot] - word) & 0xFFFFFF) > window) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
