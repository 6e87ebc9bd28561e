// Native segments in the rasterizer (see vk_native_seg.h).
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_seg.h"

namespace Vulkan {

namespace {

// Takes a native segment from its raw record to the items of its draw. NativeSegReadRecord turns
// the bytes into a view and a list of four-word ops, and NativeSegEvaluateView checks such a view
// against ring ages and buffer placement. NativeSegPrepareRun resolves buffer bases into a native
// table, and NativeSegWriteRun fills the mapped run block and notes where each further draw step's
// table copy lies. NativeSegItems numbers the draw steps the same way, so it can pick those
// offsets up. Refusals come back as reason codes or false, and results go through out parameters.
template <typename T>
T SegRead(const u8* bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// `width` must stay below 32, since shifting 1u by 32 is undefined. Field(0x00120000, 16, 8) gives
// 0x12.
u32 Field(u32 value, u32 shift, u32 width) {
    return (value >> shift) & ((1u << width) - 1);
}

// One face's stencil reference: the operation value when the replace-op
// correction applies to the face (operations KEEP / REPLACE_OP / KEEP,
// function ALWAYS, no stencil export), else the test value.
u32 StencilReference(u32 word, bool correct) {
    return correct ? Field(word, 24, 8) : Field(word, 0, 8);
}

} // namespace

// A false return can leave `out` partly filled: the id and the two counts are stored before they
// are checked. Callers may use `out` and `ops` only after true.
bool NativeSegReadRecord(const u8* record, u64 bytes, NativeSegRecordView& out,
                         std::vector<std::array<u32, 4>>& ops) {
    using namespace AmdGpu::SegRecord;
    out = {};
    ops.clear();
    if (record == nullptr || bytes < FixedBytes) {
        return false;
    }
    out.segment = SegRead<u32>(record, Id);
    out.members = SegRead<u32>(record, Members);
    out.items = SegRead<u32>(record, OpCount);
    const u32 member_bytes = SegRead<u32>(record, MemberBytes);
    // Both counts are capped before the total size is computed from them, and every read past the
    // fixed part relies on this check having passed.
    if (out.members > AmdGpu::kSegMaxMembers || out.items > AmdGpu::kSegMaxOps + 3 ||
        Bytes(member_bytes, out.items, out.members) > bytes) {
        return false;
    }
    out.index_size = SegRead<u32>(record, IndexSize);
    out.index_begin = SegRead<u64>(record, IndexBase);
    out.index_end = SegRead<u64>(record, IndexEnd);
    out.stream_mask = SegRead<u32>(record, StreamMask) & 0xFFFF;
    // All 16 ranges are copied whatever the mask says, so a reader has to test `stream_mask`
    // before using one.
    for (u32 k = 0; k < 16; ++k) {
        out.stream_begin[k] = SegRead<u64>(record, StreamLow + 8ull * k);
        out.stream_end[k] = SegRead<u64>(record, StreamHigh + 8ull * k);
    }
    const u64 table = MemberTableOffset(member_bytes, out.items);
    for (u32 j = 0; j < out.members; ++j) {
        // The word at byte 12 of a member's entry holds its ring index in bits 0-23 and its ring
        // slot in bits 24-28, which is how NativeSegEvaluateView takes it apart.
        out.slot_words[j] = SegRead<u32>(record, table + u64{MemberEntryBytes} * j + 12);
    }
    ops.resize(out.items);
    const u64 at = OpsOffset(member_bytes);
    for (u32 i = 0; i < out.items; ++i) {
        ops[i] = SegRead<std::array<u32, 4>>(record, at + u64{OpBytes} * i);
    }
    out.ops = ops;
    return true;
}

// The checks run in a fixed order (variant, lifetime, index range, streams, shape) and the first
// failure decides the code. `line` stays empty except for a lifetime refusal that is still within
// the logging limit.
u32 NativeSegEvaluateView(bool variant_ok, const NativeSegRecordView& record,
                          const NativeSegLifetime& lifetime, const NativeSegBuffers& buffers,
                          std::string& line) {
    line.clear();
    if (!variant_ok) {
        return kNativeSegNoVariant;
    }
    // The member count is tested only by the shape check at the end, so the loop has to cap itself
    // at 64.
    for (u32 j = 0; j < std::min<u32>(record.members, 64); ++j) {
        const u32 word = record.slot_words[j];
        const u32 slot = (word >> 24) & 0x1F;
        u64 job_next = 0;
        u32 age = 0;
        bool refused = false;
        // The slot field is five bits wide and can reach 31, but there are 16 rings. Such a member
        // is refused before `job_next` is indexed, and its logged age is measured from 0.
        if (slot > 15) {
            age = (0u - word) & 0xFFFFFF;
            refused = true;
        } else {
            job_next = lifetime.job_next[slot];
            // The age is a distance modulo 2^24, so it survives a wrap of the index, and the mask
            // also drops the slot bits. With job next 0x1000005 and index 0xFFFFFE the age is 7.
            // An index one ahead of job next gives 0xFFFFFF, which any smaller window refuses.
            age = static_cast<u32>((job_next - word) & 0xFFFFFF);
            refused = age > lifetime.window;
        }
        if (!refused) {
            continue;
        }
        // The function returns at the first refused member, so the counter rises by at most one
        // per call. Without a counter each refusal counts as the first.
        const u64 refusals = lifetime.refusals != nullptr ? ++*lifetime.refusals : 1;
        if (refusals <= kNativeSegLoggedRefusals) {
            line = fmt::format("NativeSegX lifetime refusal: segment {} member {} slot {} ring "
                               "index {} job next {} age {}",
                               record.segment, j, slot, word & 0xFFFFFF, job_next, age);
        }
        return kNativeSegLifetime;
    }
    u64 handle = 0;
    u64 base = 0;
    u64 size = 0;
    // True when the range is non-empty, not too long and wholly inside one buffer. `base <= begin`
    // is tested before `end - base`, which keeps the subtraction from wrapping. For 0x1000-0x3000
    // in a buffer at 0x800, the size must be at least 0x2800. The lookup leaves its result in
    // `handle`, which the stream loop reads.
    const auto covered = [&](u64 begin, u64 end, u32 kind) {
        return begin != 0 && begin < end && end - begin <= kNativeSegMaxUnion &&
               buffers.At(begin, kind, handle, base, size) && base <= begin && end - base <= size;
    };
    if (!covered(record.index_begin, record.index_end, kNativeSegIndexLookup)) {
        return kNativeSegIndexUnion;
    }
    bool first_stream = true;
    u64 stream_handle = 0;
    for (u32 k = 0; k < 16; ++k) {
        if ((record.stream_mask >> k & 1) == 0) {
            continue;
        }
        if (!covered(record.stream_begin[k], record.stream_end[k], kNativeSegStreamLookup)) {
            return kNativeSegVertexUnion;
        }
        // All streams in the mask must lie in the same buffer. The index buffer is not part of the
        // comparison, and an empty mask passes.
        if (!first_stream && handle != stream_handle) {
            return kNativeSegVertexBufs;
        }
        first_stream = false;
        stream_handle = handle;
    }
    if (record.items > kNativeSegMaxItems || record.members < 1 || record.members > 64) {
        return kNativeSegShape;
    }
    return kNativeSegOk;
}

// Sets only the address fields of the table and leaves its other words as they were. `slot_words`
// receives the words that name the opener's ring slot and member.
void NativeSegOpen(NativeTable& table, const std::array<u64, 16>& ring_address, u64 records_address,
                   u64 slot_words_address, bool ring, u32 job_slot, u32 opener_member,
                   std::span<u32, 64> slot_words) {
    table.ring_address = ring_address;
    table.records_address = records_address;
    table.seg_slots_address = slot_words_address;
    const auto words = NativeSegSlotWords(ring, job_slot, opener_member);
    std::copy(words.begin(), words.end(), slot_words.begin());
}

// `pre_resolved` waives the opener hash comparison and nothing else: the image hashes must be
// equal in either case.
bool NativeSegPrepareFactsHold(const NativeSegPrepareFacts& f) {
    return f.colour && f.seg_records && f.page_table && f.job_tag && f.context_members >= 1 &&
           f.context_members <= kNativeSegMembers && f.front_ring && f.ring_handle &&
           f.entry_current && f.entry_image_keys == f.image_key_count && f.record_members != 0 &&
           f.record_members == f.context_members && f.image_hashes_equal &&
           (f.pre_resolved || f.opener_hash_equal);
}

// Each refusal returns at once and may leave `out` half built, so it is usable only with
// kNativeSegPrepared. Synchronise comes last, so a run refused by one of the lookups never reaches
// it.
u32 NativeSegPrepareRun(const NativeSegPrepareInput& in, NativeSegSpans& spans,
                        NativeSegPrepared& out) {
    out = {};
    if (!NativeSegPrepareFactsHold(in.facts)) {
        return kNativeSegPrepareOther;
    }
    if (!NativeSegMembersInRings(in.slot_words, in.ring_address, in.job_next, in.window)) {
        return kNativeSegPrepareRings;
    }
    // The builder works on a copy without guest addresses and vertex bindings, because the loops
    // below supply those bases from the segment's union ranges.
    NativeRingTableInput table_in = in.table;
    table_in.buffer_guest = {};
    table_in.binding_guest = {};
    table_in.binding_mask = 0;
    if (NativeBuildRingTable(table_in, out.table) != NativeRingRefusal::None) {
        return kNativeSegPrepareOther;
    }
    // The covered slots that differ per member: the buffer that holds the
    // segment's union range, else the opener's buffer.
    for (u64 mask = in.table.slot_mask & ~in.table.fixed_mask; mask != 0; mask &= mask - 1) {
        // Takes the lowest set slot, and `mask &= mask - 1` then clears it: mask 0b1010 visits
        // slot 1, then slot 3.
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        u64 handle = 0;
        u64 base = 0;
        // The union's buffer counts only if it is the one the slot is already bound to; a
        // different handle leads to the fallback below.
        if ((in.union_mask >> s & 1) != 0 &&
            spans.Span(in.union_begin[s], in.union_end[s], kNativeSegSpanBuffer, handle, base) &&
            handle == in.slot_handle[s]) {
            // The low 32 bits are enough, as the offset comes from a 32-bit subtraction: guest
            // address 0x120000400 with base 0x120000000 gives 0x400.
            out.table.slot_base[s] = static_cast<u32>(base);
            continue;
        }
        if (!spans.BufferAt(in.table.opener_guest[s], kNativeSegFallbackLookup, handle, base)) {
            return kNativeSegPrepareSlot;
        }
        out.table.slot_base[s] = static_cast<u32>(base);
        ++out.fallbacks;
    }
    for (u32 k = 0; k < std::min<u32>(in.stream_count, 16); ++k) {
        const bool in_mask = (in.stream_mask >> k & 1) != 0;
        // Mask and handles must agree both ways: a stream without a buffer may not be in the mask,
        // and one with a buffer must be.
        if (in.stream_handle[k] == 0) {
            if (in_mask) {
                return kNativeSegPrepareStreams;
            }
            continue;
        }
        const u32 binding = in.stream_binding[k];
        u64 handle = 0;
        u64 base = 0;
        // `vbuf_base` has 16 entries, so a larger binding is refused before it is used as an
        // index.
        if (!in_mask || binding > 15 ||
            !spans.Span(in.stream_begin[k], in.stream_end[k], kNativeSegSpanBuffer, handle, base) ||
            handle != in.stream_handle[k]) {
            return kNativeSegPrepareStreams;
        }
        out.table.vbuf_base[binding] = static_cast<u32>(base);
    }
    u64 index_handle = 0;
    u64 index_base = 0;
    // The union must resolve to the buffer the run binds for its indices, and its start must
    // convert to an index base for this index size.
    if (!spans.Span(in.index_begin, in.index_end, kNativeSegSpanIndex, index_handle, index_base) ||
        index_handle != in.index_handle ||
        !NativeSegIndexBase(in.index_begin, index_base, in.index_size, out.index_base)) {
        return kNativeSegPrepareIndex;
    }
    if (!spans.Synchronise()) {
        return kNativeSegPrepareOther;
    }
    // The count includes the first draw step, although NativeSegWriteRun makes no table copy for
    // that one.
    out.table_switches = static_cast<u32>(
        std::count_if(in.ops.begin(), in.ops.end(),
                      [](const std::array<u32, 4>& op) { return op[0] == kNativeSegItemDraws; }));
    return kNativeSegPrepared;
}

// The draw steps must cover the members from 0 on, in order, without gaps or overlaps. For 5
// members, (0, 3) then (3, 2) passes, while (0, 3) then (4, 1) fails. Ops of other kinds are
// ignored.
bool NativeSegStepsCoverMembers(std::span<const std::array<u32, 4>> ops, u32 members) {
    u32 stepped = 0;
    for (const std::array<u32, 4>& op : ops) {
        if (op[0] != kNativeSegItemDraws) {
            continue;
        }
        // Bounding op[2] by the remainder keeps `stepped` at or below `members`, so `members -
        // stepped` cannot wrap.
        if (op[1] != stepped || op[2] == 0 || op[2] > members - stepped) {
            return false;
        }
        stepped += op[2];
    }
    return stepped == members;
}

// On false, `draws_written`, the count word and the table offsets are untouched. `run.draws` needs
// room for one command per entry of `in.commands`.
bool NativeSegWriteRun(const NativeSegWriteInput& in, const NativeSegRunView& run,
                       std::vector<u64>& table_offsets, u32& draws_written) {
    const u32 n = static_cast<u32>(in.commands.size());
    if (n > kNativeSegMembers || in.staging == nullptr ||
        !NativeSegCommands(in.commands, in.index_base, {run.draws, n})) {
        return false;
    }
    if (run.slot_words != nullptr) {
        std::copy_n(in.slot_words.begin(), std::min<size_t>(n, in.slot_words.size()),
                    run.slot_words);
    }
    if (run.bindless != nullptr && in.bindless && n != 0) {
        std::memcpy(run.bindless, in.run_bindless.data(), sizeof(in.run_bindless));
        // Member 0 uses the run's own words and member k takes entry k - 1, in blocks of 128
        // bytes: member 3 reads entry 2 and lands at byte 384. Members beyond the supplied entries
        // are not written.
        for (u32 k = 1; k < n && k - 1 < in.member_bindless.size(); ++k) {
            std::memcpy(run.bindless + 128ull * k, in.member_bindless[k - 1].data(), 128);
        }
    }
    *run.count_word = n;
    draws_written = n;
    u32 switches = 0;
    for (const std::array<u32, 4>& entry : in.ops) {
        if (entry[0] != kNativeSegItemDraws) {
            continue;
        }
        const u32 i = switches++;
        // The first draw step gets no copy, and NativeSegItems gives it offset 0 to match.
        if (i == 0) {
            continue;
        }
        const NativeTable copy = NativeSegTableCopy(*in.staging, entry[1]);
        // Copies are packed from `extras_offset` on, starting with step 1, so step 3 lies 2048
        // bytes in. `at` is relative to the mapping, while the offset stored below also adds
        // `run.offset`.
        const u64 at = run.extras_offset + u64{i - 1} * NativeRunBlock::kTableBytes;
        std::memcpy(run.mapped + at, &copy, sizeof(copy));
        // The vector only grows here and is not cleared, so a reused one keeps entries beyond this
        // run's steps.
        if (table_offsets.size() <= i) {
            table_offsets.resize(i + 1, 0);
        }
        table_offsets[i] = run.offset + at;
    }
    return true;
}

// The result can be shorter than `ops`, since unknown kinds are dropped. Order is kept, so state
// items stay ahead of the draws they precede.
std::vector<NativeSegItem> NativeSegItems(std::span<const std::array<u32, 4>> ops,
                                          const NativeSegItemRegs& regs,
                                          std::span<const u64> table_offsets) {
    std::vector<NativeSegItem> items;
    items.reserve(ops.size());
    u32 draw_steps = 0;
    for (const std::array<u32, 4>& op : ops) {
        NativeSegItem item{};
        item.kind = op[0];
        switch (op[0]) {
        case kNativeSegItemCull:
            item.cull_mode = regs.culled_primitive ? Field(op[1], 0, 2) : 0;
            item.front_face = Field(op[1], 2, 1);
            break;
        case kNativeSegItemStencil: {
            // Without the backface bit, the back face takes the front's word and also the front's
            // replace decision.
            const bool backface = Field(regs.depth_control, 7, 1) != 0;
            const u32 front = op[1];
            const u32 back = backface ? op[2] : op[1];
            const bool no_export = Field(regs.shader_control, 1, 2) == 0;
            // 0x040 is three 4-bit operations with the replace operation in the middle one. The
            // front face uses bits 0-11 of the stencil control, the back face bits 12-23.
            const bool front_replace = regs.replace_op && no_export &&
                                       Field(regs.stencil_control, 0, 12) == 0x040 &&
                                       Field(regs.depth_control, 8, 3) == 7;
            const bool back_replace = backface ? regs.replace_op && no_export &&
                                                     Field(regs.stencil_control, 12, 12) == 0x040 &&
                                                     Field(regs.depth_control, 20, 3) == 7
                                               : front_replace;
            const bool clear = Field(regs.render_control, 1, 1) != 0;
            // For word 0x05FFFF01 the reference is 1 normally and 5 when the correction applies;
            // both masks are 0xFF.
            item.reference_front = StencilReference(front, front_replace);
            item.reference_back = StencilReference(back, back_replace);
            item.compare_mask_front = Field(front, 8, 8);
            item.compare_mask_back = Field(back, 8, 8);
            // The clear bit zeroes both write masks, so these draws leave the stencil values
            // alone; references and compare masks are kept.
            item.write_mask_front = clear ? 0 : Field(front, 16, 8);
            item.write_mask_back = clear ? 0 : Field(back, 16, 8);
            break;
        }
        case kNativeSegItemDraws:
            item.first_draw = op[1];
            item.draw_count = op[2];
            // Offset 0 marks the first draw step, and also stands for a step that has no recorded
            // offset.
            item.table_offset = draw_steps != 0 && draw_steps < table_offsets.size()
                                    ? table_offsets[draw_steps]
                                    : 0;
            ++draw_steps;
            break;
        default:
            continue;
        }
        items.push_back(item);
    }
    return items;
}

void NativeSegDrawBody::operator()(vk::CommandBuffer cmdbuf) const {
    Record(cmdbuf, GraphicsBindTracker::Enabled());
}

// Reports how far the colour variant for these inputs has come, without starting any work. The
// acquire loads keep the later reads of the refusal and the variant from moving ahead of the state
// they depend on.
AmdGpu::SegVariant NativeSegFrontVariant(const NativeColourVariants& colour, u64 inputs_hash,
                                         bool page_table,
                                         s32 (*ring_binding)(const GraphicsPipeline* variant)) {
    using AmdGpu::SegVariant;
    SegVariant out;
    const u8 state = colour.state.load(std::memory_order_acquire);
    if (state == kColourUnchecked) {
        out.state = SegVariant::Undecided;
        return out;
    }
    if (state == kColourRefused) {
        out.state = SegVariant::NotEligible;
        out.why = colour.refusal.load(std::memory_order_acquire);
        return out;
    }
    // Setting bit 0 keeps the key from being zero. Hashes that differ only in that bit share a
    // slot: 0x10 and 0x11 both look up 0x11.
    const NativeColourSlot* slot = colour.Find(inputs_hash | 1);
    if (slot == nullptr) {
        out.state = SegVariant::NotClaimed;
        return out;
    }
    if (slot->state.load(std::memory_order_acquire) == kSlotRefused) {
        out.state = SegVariant::Refused;
        out.why = colour.refusal.load(std::memory_order_acquire);
        return out;
    }
    const GraphicsPipeline* variant = slot->variant.load(std::memory_order_acquire);
    // A slot that is claimed and not refused but has no variant yet counts as still building.
    if (variant == nullptr) {
        out.state = SegVariant::Building;
        return out;
    }
    out.state = SegVariant::Ready;
    out.ring_page_table = page_table;
    // The callback sees only a non-null variant; without a callback the ring slot is -1.
    out.ring_slot = ring_binding != nullptr ? ring_binding(variant) : -1;
    return out;
}

} // namespace Vulkan
