// Prepared members of a native run (see vk_native_prep_table.h).
#include <algorithm>
#include <bit>
#include <cstring>

#include "video_core/renderer_vulkan/native/vk_native_prep_table.h"

namespace Vulkan {

// Writes prepared members into a run's block ahead of their draws and later confirms them one at a
// time. NativePrepWrite fills the block and the table; a draw then goes through
// NativePrepCheckDraw and NativePrepCheckState, and ends in NativePrepAccept or NativePrepRefuse.
// Neither check reads `valid`, so the caller must test it first. The hash ties both ends together:
// it takes each value as eight bytes, lowest first, in the FNV-1a way, and covers all sixteen
// streams, so unused stream entries must be equal on both sides too.
u64 NativePrepMemberHash(const NativePrepEntry& member, u64 slot_mask) {
    u64 hash = 0xcbf29ce484222325ull;
    const auto mix = [&](u64 value) {
        for (u32 i = 0; i < 8; ++i) {
            hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
        }
    };
    for (const u32 word : member.user_data) {
        mix(word);
    }
    for (u64 mask = slot_mask & ((u64{1} << 40) - 1); mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        mix(member.slot_base[s]);
        mix(member.slot_size[s]);
    }
    for (u32 k = 0; k < member.stream_base.size(); ++k) {
        mix(member.stream_base[k]);
        mix(member.stream_size[k]);
    }
    return hash;
}

// A count that is too large is cut to what fits, not refused. `dirty_epoch` and `bc_gen` are not
// set here although NativePrepCheckState compares them, so they have to be filled in apart from
// this call.
void NativePrepWrite(std::span<const NativePrepEntry> batch, u32 count, bool compare_only, u32 tag,
                     u32 first, NativeRun& run, NativePrepTable& table, NativeStats& stats) {
    // Cleared first, so that the early return below leaves no older batch open to confirmation.
    table.valid = false;
    count = std::min<u32>(count, static_cast<u32>(batch.size()));
    // The block holds 64 draws: members past it are not written.
    if (!compare_only) {
        // The inner minimum keeps the unsigned subtraction from wrapping. With 60 draws written
        // and a batch of 10, 4 members are kept; with 64 written none is, and the function returns
        // below.
        count = std::min<u32>(count, NativeRunBlock::kMaxDraws -
                                         std::min(run.draws_written, NativeRunBlock::kMaxDraws));
    }
    count = std::min<u32>(count, static_cast<u32>(table.keys.size()));
    if (count == 0 || (!compare_only && run.block == nullptr)) {
        return;
    }
    table.ring_written = false;
    table.compare_only = compare_only;
    if (compare_only) {
        table.captured.resize(u64{count} * kNativePrepCapturedWords);
    }
    for (u32 i = 0; i < count; ++i) {
        const NativePrepEntry& member = batch[i];
        if (compare_only) {
            u32* at = table.captured.data() + u64{i} * kNativePrepCapturedWords;
            std::memcpy(at, &member.record, sizeof(member.record));
            std::memcpy(at + NativeRunBlock::kRecordBytes / 4, &member.draw, sizeof(member.draw));
        } else {
            // Members go behind the draws already counted: with 5 draws written, member 2 of the
            // batch lands in slot 7.
            const u32 slot = run.draws_written + i;
            std::memcpy(run.block + u64{slot} * NativeRunBlock::kRecordBytes, &member.record,
                        sizeof(member.record));
            std::memcpy(&run.draws[slot], &member.draw, sizeof(member.draw));
        }
        table.keys[i] = member.key;
        table.index_counts[i] = member.draw.index_count;
        table.instance_counts[i] = member.draw.instance_count;
        table.index_addrs[i] = member.index_address;
        table.words_hashes[i] = member.words_hash;
    }
    table.words_checked = true;
    table.tag = tag;
    table.first = first;
    table.next = first;
    table.end = first + count;
    // Remembered because `draws_written` grows with each confirmation, while the slot check needs
    // the place where the batch began.
    table.first_record = run.draws_written;
    table.count = count;
    table.valid = true;
    ++stats.prep_runs;
    stats.prep_members += count;
}

u32 NativePrepCheckDraw(const NativePrepTable& table, const NativeRun& run,
                        const NativePrepDraw& draw) {
    if (draw.rec_tag != table.tag || draw.rec_member != table.next) {
        return kNativePrepRefusedOrder;
    }
    const u32 p = table.next - table.first;
    // The bounds come before the key, so a table whose last member was accepted cannot be read
    // past its end.
    if (p >= table.count || p >= table.keys.size() || draw.rec_key != table.keys[p]) {
        return kNativePrepRefusedKey;
    }
    if (!run.open || run.legacy) {
        return kNativePrepRefusedRun;
    }
    if (!draw.plain || draw.draw_class != 0 || draw.skip != 0 || !draw.indexed || draw.indirect ||
        draw.pipeline != run.pipeline) {
        return kNativePrepRefusedDraw;
    }
    if (!draw.payload || draw.payload_key != run.payload_key) {
        return kNativePrepRefusedPayload;
    }
    return kNativePrepConfirmed;
}

u32 NativePrepCheckState(const NativePrepTable& table, NativeJoinRun r,
                         const NativePrepState& state, NativeStats& stats) {
    NativeRun& run = r.run;
    const NativeJoinState& draw = state.join;
    const u32 p = table.next - table.first;
    // Accepting raises the count by one, which must uncover exactly this member. With first_record
    // 5 and p 2, NativePrepWrite used slot 7, so 7 draws must be counted now; a draw that joined
    // in between would break this.
    if (run.draws_written >= NativeRunBlock::kMaxDraws ||
        run.draws_written != p + table.first_record) {
        return kNativePrepRefusedSlot;
    }
    if (draw.recorded != run.recorded_at_open || draw.tick != run.tick_at_open) {
        return kNativePrepRefusedRecorded;
    }
    if (draw.tex_gen != run.tex_gen || draw.tex_meta_gen != run.tex_meta_gen ||
        draw.image_epoch != run.image_epoch) {
        return kNativePrepRefusedImages;
    }
    // A moved stamp alone is no reason to refuse: the register window decides, and a null window
    // counts as changed. The adopted stamp spares later draws the comparison, and it stays adopted
    // even if a check further down refuses this draw.
    if (draw.ctx_stamp != run.ctx_stamp) {
        if (draw.ctx_window == nullptr ||
            !NativeCtxWindowSame(
                std::span<const u32, kNativeCtxWords>{draw.ctx_window, kNativeCtxWords},
                r.ctx_window)) {
            return kNativePrepRefusedContext;
        }
        run.ctx_stamp = draw.ctx_stamp;
        ++stats.epoch_same;
    }
    if (draw.draw_words != run.draw_words || draw.draw_word8 != run.draw_word8 ||
        draw.index_size != run.index_size || draw.query_open) {
        return kNativePrepRefusedExtents;
    }
    if (run.colour && !state.colour_ok) {
        return kNativePrepRefusedColour;
    }
    if (state.dirty_epoch != table.dirty_epoch || state.bc_gen != table.bc_gen) {
        return kNativePrepRefusedMemory;
    }
    // Every run, not only ring runs: the member's counts and first index as
    // the command buffer holds them now must be the prepared ones (a packet
    // rewritten after the game's call would otherwise draw what the call
    // recorded).
    if (p >= table.index_counts.size() || state.index_count != table.index_counts[p] ||
        state.instance_count != table.instance_counts[p]) {
        return kNativePrepRefusedCounts;
    }
    // What `index_addrs` holds depends on who wrote the table: the index base for ring records,
    // the address of the first index otherwise. Comparing the wrong one would refuse matching
    // draws.
    if ((table.ring_written ? state.index_address : state.first_index_address) !=
        table.index_addrs[p]) {
        return kNativePrepRefusedRingInput;
    }
    if ((table.ring_written && !state.ring_ud_same) ||
        (table.words_checked && state.words_hash != table.words_hashes[p])) {
        return kNativePrepRefusedRingUd;
    }
    return kNativePrepConfirmed;
}

// The whole table ends, not just this member, so the members after it are not confirmed either. A
// refusal number beyond the list is counted under the last reason.
void NativePrepRefuse(NativePrepTable& table, u32 refusal, NativeStats& stats) {
    ++stats.prep_confirm_refused[std::min<u32>(refusal, kNativePrepRefusals - 1)];
    table.valid = false;
}

bool NativePrepAccept(NativePrepTable& table, NativeRun& run, NativeStats& stats) {
    ++stats.prep_confirmed;
    if (run.colour) {
        ++stats.prep_confirmed_colour;
    }
    // Only the confirmation counters change in this mode; the run, `next` and `valid` stay as they
    // are.
    if (table.compare_only) {
        return false;
    }
    // The record and draw command are already in the block, so raising the count is all it takes
    // to join.
    ++run.draws_written;
    *run.draw_count_word = run.draws_written;
    if (++table.next >= table.end) {
        table.valid = false;
    }
    ++stats.joins;
    if (run.colour) {
        ++stats.colour_joins;
    }
    return true;
}

} // namespace Vulkan
