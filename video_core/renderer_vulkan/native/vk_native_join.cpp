// The open run's decisions and the GPU verification of the GPU-direct path
// (see vk_native_join.h).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"

namespace Vulkan {

namespace {

// Index-buffer registers a run's members may rewrite, relative to 0xA000.
constexpr std::array<u32, 4> kNativeJoinDmaRegs = {0x1F9, 0x1FA, 0x29E, 0x29F};
constexpr u32 kNativeJoinMismatchLines = 16;

u32 NativeJoinWord(const u8* bytes, u32 offset) {
    u32 word;
    std::memcpy(&word, bytes + offset, 4);
    return word;
}

} // namespace

void NativeCountRefusal(NativeStats& stats, s32 line, bool colour) {
    ++stats.open_fail;
    stats.open_fail_colour += colour ? 1 : 0;
    for (NativeStats::OpenFail& entry : stats.open_fail_lines) {
        if (entry.line == line) {
            ++entry.count;
            return;
        }
        if (entry.line == 0) {
            entry = {line, 1};
            return;
        }
    }
}

s64 NativeRefusalsAt(const NativeStats& stats, s32 line) {
    for (const NativeStats::OpenFail& entry : stats.open_fail_lines) {
        if (entry.line == line) {
            return entry.count;
        }
    }
    return 0;
}

u32 NativeRunBindingCount(bool colour, u32 gpu_mode, bool colour_dbg) {
    const bool table = gpu_mode == 1 || gpu_mode == 3;
    // A shadow run in mode 0 has 1 binding; a colour run in mode 3 with `colour_dbg` has 1 + 3 + 2
    // = 6. Without `colour`, `colour_dbg` adds nothing.
    return 1 + (colour ? 2 + (colour_dbg ? 1 : 0) : 0) + (table ? 2 : 0);
}

s32 NativeRoomLine(u32 slots, u32 appended, u32 gpu_mode, bool pt_mode2) {
    // The sums are made in 64 bits so that a huge count cannot wrap below the limit. Modes 1 and 3
    // need 4 free entries, or 5 with `pt_mode2`, whatever `appended` says. This test comes first,
    // so its line is the one reported when both fail.
    if ((gpu_mode == 1 || gpu_mode == 3) && u64{slots} + (pt_mode2 ? 1 : 0) + 4 > kNativeSlotList) {
        return NativeOpenLine::kNoRoom;
    }
    if (u64{slots} + appended > kNativeSlotList) {
        return NativeOpenLine::kBindingRoom;
    }
    return 0;
}

bool NativeCtxWindowSame(std::span<const u32, kNativeCtxWords> live, const NativeCtxWindow& run) {
    u32 from = 0;
    // Compares the stretches between the skipped registers, which needs the list in ascending
    // order: words 0 to 0x1F8, 0x1FB to 0x29D, and 0x2A0 to the end. Neighbouring skips give a
    // compare of length 0, which counts as equal.
    for (const u32 skip : kNativeJoinDmaRegs) {
        if (std::memcmp(live.data() + from, run.data() + from, (skip - from) * 4) != 0) {
            return false;
        }
        from = skip + 1;
    }
    return std::memcmp(live.data() + from, run.data() + from, (kNativeCtxWords - from) * 4) == 0;
}

void NativePipelineChangeTerms(const GraphicsPipelineKey& draw, const GraphicsPipelineKey& run,
                               NativeJoinState& state) {
    // The key's tail, from patch_control_points to its end, is compared as raw bytes, so any
    // padding in it counts too. The assertion stops the build when that tail is no longer 168
    // bytes long.
    constexpr size_t kFixed = offsetof(GraphicsPipelineKey, patch_control_points);
    static_assert(sizeof(GraphicsPipelineKey) - kFixed == 168);
    const auto* a = reinterpret_cast<const u8*>(&draw);
    const auto* b = reinterpret_cast<const u8*>(&run);
    state.fixed_same =
        std::memcmp(a + kFixed, b + kFixed, sizeof(GraphicsPipelineKey) - kFixed) == 0;
    state.formats_same = draw.vertex_formats == run.vertex_formats;
}

// Answers 0 when the draw may join, otherwise the reason of the first check that fails, so the
// order of the checks decides which reason is given. The context stamp is the one field of the run
// written here.
u32 NativeJoinCheck(NativeJoinRun r, const NativeJoinState& draw, NativeStats& stats) {
    NativeRun& run = r.run;
    if (run.seg_written) {
        ++stats.seg_join_refused;
        return kNativeCloseSegment;
    }
    if (draw.pipeline != run.pipeline) {
        // Four yes-or-no facts form an index from 0 to 15: a changed context stamp, a native draw,
        // equal formats and different fixed state give 8 + 4 + 2 = 14. `formats_same` and
        // `fixed_same` are what NativePipelineChangeTerms works out, so they must be filled in
        // before this check.
        const u32 index = (draw.ctx_stamp != run.ctx_stamp ? 8 : 0) | (draw.has_native ? 4 : 0) |
                          (draw.formats_same ? 2 : 0) | (draw.fixed_same ? 1 : 0);
        ++stats.pipeline_change[index];
        return kNativeClosePipeline;
    }
    if (run.ring && !draw.ring_ok) {
        return kNativeCloseRing;
    }
    if (!draw.payload || !draw.indexed || draw.payload_key != run.payload_key) {
        return kNativeCloseInput;
    }
    // A legacy run skips both the member limit and the test that `recorded` and `tick` still have
    // their values from the run's opening.
    if (!run.legacy) {
        if (run.draws_written >= NativeRunBlock::kMaxDraws) {
            return kNativeCloseFull;
        }
        if (draw.recorded != run.recorded_at_open || draw.tick != run.tick_at_open) {
            return kNativeCloseRecorded;
        }
    }
    if (draw.tex_gen != run.tex_gen || draw.tex_meta_gen != run.tex_meta_gen ||
        draw.image_epoch != run.image_epoch) {
        return kNativeCloseImages;
    }
    // Different stamps do not prove different registers, so the windows themselves are compared,
    // apart from the index-buffer registers. On a match the run takes over the stamp, and the next
    // draw carrying it skips this compare.
    if (draw.ctx_stamp != run.ctx_stamp) {
        if (draw.ctx_window == nullptr ||
            !NativeCtxWindowSame(
                std::span<const u32, kNativeCtxWords>{draw.ctx_window, kNativeCtxWords},
                r.ctx_window)) {
            return kNativeCloseContext;
        }
        run.ctx_stamp = draw.ctx_stamp;
        ++stats.epoch_same;
    }
    if (draw.draw_words != run.draw_words || draw.draw_word8 != run.draw_word8 ||
        draw.index_size != run.index_size || draw.query_open) {
        return kNativeCloseExtents;
    }
    return 0;
}

std::string NativeDiagContextClose(NativeDiagCensus& census,
                                   std::span<const u32, kNativeCtxWords> live,
                                   std::span<const u32> opener) {
    if (opener.size() != kNativeCtxWords) {
        return {};
    }
    // The counts pile up over the closes and are not cleared after a report; the index is the
    // register's place in the window.
    for (u32 i = 0; i < kNativeCtxWords; ++i) {
        if (live[i] != opener[i]) {
            ++census.changed[i];
        }
    }
    if (++census.closes % kNativeDiagEvery != 0) {
        return {};
    }
    std::vector<std::pair<u32, u64>> sorted(census.changed.begin(), census.changed.end());
    // Highest count first and ties by lower index, which makes the order of the list definite; at
    // most sixteen entries are printed.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string list;
    for (size_t i = 0; i < std::min<size_t>(16, sorted.size()); ++i) {
        list += fmt::format(" {:#x}={}", sorted[i].first, sorted[i].second);
    }
    return fmt::format("NativeDiag: {} epoch closes, changed context regs:{}", census.closes, list);
}

u32 NativeJoinSettle(NativeJoinBarriers barriers, bool recorded_moved, bool tick_moved,
                     std::vector<vk::BufferMemoryBarrier2>& draw_barriers, NativeStats& stats) {
    std::vector<vk::BufferMemoryBarrier2>& list = barriers.run;
    // Entries from index `at_join` on move to the draw's list in their order: with `at_join` 3 and
    // 5 barriers, the last two move and the run keeps three. `draw_barriers` must be a different
    // vector from the run's, as a vector's own range may not be inserted into itself.
    if (list.size() > barriers.at_join) {
        const auto first = list.begin() + static_cast<std::ptrdiff_t>(barriers.at_join);
        draw_barriers.insert(draw_barriers.end(), first, list.end());
        list.erase(first, list.end());
        ++stats.barriers_kept;
        return kNativeCloseBarrier;
    }
    return recorded_moved || tick_moved ? kNativeCloseJoinWork : 0;
}

void NativeCloseRun(NativeRun& run, u32 reason, NativeStats& stats) {
    run.open = false;
    // Reasons of 15 and above share the last counter, which keeps the index within sixteen
    // entries.
    ++stats.closes[std::min<u32>(reason, 15)];
}

// --- comparisons of joined members -------------------------------------------------------

std::string NativePrepCompare(const NativeMemberRecord& prepared,
                              const NativeDrawCommand& prepared_draw,
                              const NativeMemberRecord& joined,
                              const NativeDrawCommand& joined_draw, u64 slot_mask, bool colour,
                              u32 member, u32 count, NativeStats& stats) {
    // The first difference fills the text and ends the later compares, so the result names one
    // difference and not the whole list; text still empty at the end means equality.
    std::string text;
    if (prepared.user_data != joined.user_data) {
        text = "user data";
    }
    // Only the low 40 bits stand for slots here. `mask &= mask - 1` clears the lowest set bit, so
    // 0b10100 visits slot 2 and then slot 4.
    for (u64 mask = slot_mask & ((u64{1} << 40) - 1); mask != 0 && text.empty(); mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if (prepared.slot_offset[s] != joined.slot_offset[s] ||
            prepared.slot_range[s] != joined.slot_range[s]) {
            text = fmt::format("buffer {} ({:#x}+{:#x} vs {:#x}+{:#x})", s, prepared.slot_offset[s],
                               prepared.slot_range[s], joined.slot_offset[s], joined.slot_range[s]);
        }
    }
    if (text.empty() && colour &&
        (prepared.vbuf_offset != joined.vbuf_offset || prepared.vbuf_bound != joined.vbuf_bound)) {
        text = "vertex offsets";
    }
    const NativeDrawCommand& a = prepared_draw;
    const NativeDrawCommand& b = joined_draw;
    if (text.empty() && std::memcmp(&a, &b, sizeof(a)) != 0) {
        text = fmt::format("command ({} {} {} {} {} vs {} {} {} {} {})", a.index_count,
                           a.instance_count, a.first_index, a.vertex_offset, a.first_instance,
                           b.index_count, b.instance_count, b.first_index, b.vertex_offset,
                           b.first_instance);
    }
    if (text.empty()) {
        ++stats.prep_compare_ok;
    } else if (++stats.prep_compare_mismatch <= kNativeJoinMismatchLines) {
        // Each mismatch is counted, but only the first 16 are logged, so a repeating one cannot
        // flood the log.
        LOG_CRITICAL(Render_Vulkan, "NativePrep verify MISMATCH (member {} of {}, {}): {}", member,
                     count, colour ? "colour" : "shadow", text);
    }
    return text;
}

std::string NativeRingCompare(const NativeMemberRecord* ring, const NativeTable& table,
                              const NativeMemberRecord& joined, u32 ring_ud_mask, u64 slot_mask,
                              bool colour, u32 member, NativeStats& stats) {
    std::string text;
    if (ring == nullptr) {
        // This text also keeps a null ring from being read: each loop below tests for empty text
        // before it touches `ring`.
        text = "no ring";
    }
    for (u32 k = 0; k < 16 && text.empty(); ++k) {
        const u32 word = (ring_ud_mask >> k & 1) != 0 ? table.fixed_ud[k] : ring->user_data[k];
        if (word != joined.user_data[k]) {
            text = fmt::format("ud {}: ring {:#x} join {:#x}", k, word, joined.user_data[k]);
        }
    }
    // The two 32-bit words form one mask of the slots whose values come from the table instead of
    // the record; bit 0 of the second word is slot 32.
    const u64 fixed = u64{table.fixed_slots[0]} | u64{table.fixed_slots[1]} << 32;
    for (u64 mask = slot_mask & ((u64{1} << 40) - 1); mask != 0 && text.empty(); mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        const bool held = (fixed >> s & 1) != 0;
        const u32 word = !held                   ? ring->slot_offset[s]
                         : table.page_table != 0 ? table.fixed_guest_low[s]
                                                 : 0u;
        // The subtraction wraps modulo 2^32, so a range that crosses a 4 GB boundary still works:
        // word 0x100 less base 0xFFFFFF00 gives 0x200. A held slot without a page table starts
        // from word 0.
        const u32 offset = word - table.slot_base[s];
        const u32 range = held ? table.fixed_range[s] : ring->slot_range[s];
        if (offset != joined.slot_offset[s] || range != joined.slot_range[s]) {
            text = fmt::format("buffer {}: ring {:#x}+{:#x} join {:#x}+{:#x}", s, offset, range,
                               joined.slot_offset[s], joined.slot_range[s]);
        }
    }
    for (u32 b = 0; colour && b < 16 && text.empty(); ++b) {
        if (joined.vbuf_bound[b] == 0) {
            continue;
        }
        const u32 offset = ring->vbuf_offset[b] - table.vbuf_base[b];
        if (offset != joined.vbuf_offset[b] || ring->vbuf_bound[b] != joined.vbuf_bound[b]) {
            text = fmt::format("vertex location {}: ring {:#x} join {:#x}", b, offset,
                               joined.vbuf_offset[b]);
        }
    }
    if (text.empty()) {
        ++stats.ring_compare_ok;
    } else if (++stats.ring_compare_mismatch <= kNativeJoinMismatchLines) {
        LOG_CRITICAL(Render_Vulkan, "NativeRingJoin compare MISMATCH ({}, slot {}): {}",
                     colour ? "colour" : "shadow", member, text);
    }
    return text;
}

// --- GPU verification ---------------------------------------------------------------------

std::string NativeGpuVerify(const NativeVerifyDraw& draw, const NativeBufferLookup& buffers,
                            NativeStats& stats) {
    namespace NR = AmdGpu::NativeRec;
    namespace GR = AmdGpu::NativeRec::GpuRecord;
    // An empty result does not prove that the draw was compared: untagged, stale and unfinished
    // records return empty text too. The counters tell the last two from a match; an untagged draw
    // counts nowhere.
    if (draw.rec_tag == 0) {
        return {};
    }
    const u32 slot = draw.rec_tag >> 28;
    const NR::RingEntry* ring = NR::g_rings[slot].load(std::memory_order_acquire);
    const u8* recs = NR::g_gpu_recs[slot].load(std::memory_order_acquire);
    const NR::RunUnion* unions = NR::g_unions[slot].load(std::memory_order_acquire);
    if (ring == nullptr || recs == nullptr || unions == nullptr) {
        ++stats.gpu_verify_stale;
        return {};
    }
    NR::DrawRecord entry;
    if (!NR::ReadRecord(ring, draw.rec_member, entry) || entry.packet != draw.rec_key) {
        ++stats.gpu_verify_stale;
        return {};
    }
    if (entry.exit_state != NR::kExitDone) {
        ++stats.gpu_verify_no_record;
        return {};
    }
    // The record is copied once, so that the compares below work on the same bytes even if the
    // ring is written meanwhile.
    std::array<u8, GR::Bytes> gpu;
    NR::LoadWords(gpu.data(), recs + u64{draw.rec_member % NR::kRingRecords} * GR::Bytes,
                  GR::Bytes);

    std::string text;
    const u32 ud_mask = static_cast<u32>(entry.inherited_push) & 0xffff;
    for (u32 k = 0; k < 16 && text.empty(); ++k) {
        if ((ud_mask >> k & 1) == 0 &&
            NativeJoinWord(gpu.data(), GR::PushData + 4 * k) != draw.user_data[k]) {
            text = "user data";
        }
    }
    // Slots flagged in `exec_buffers` are left out both here and in the union check further down.
    const u64 compared = draw.slot_mask & ~entry.exec_buffers;
    for (u64 mask = compared; mask != 0 && text.empty(); mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if (s >= 40) {
            break;
        }
        const u32 w = NativeJoinWord(gpu.data(), GR::BufferLow + 4 * s);
        const u64 base = (*draw.slot_bases)[s];
        // The record holds the low half of a guest address: word 0x34567800 less the low half of
        // base 0x1234567000, which is 0x34567000, gives 0x800, to be matched with the join's
        // offset.
        const u32 difference = w - static_cast<u32>(base);
        const u32 range = NativeJoinWord(gpu.data(), GR::BufferSize + 4 * s);
        if (difference != (*draw.slot_offsets)[s] || range != (*draw.slot_ranges)[s]) {
            text = fmt::format(
                "buffer {}: job {:#x}-{:#x} = {:#x} size {:#x}, join {:#x} size {:#x}", s, w, base,
                difference, range, (*draw.slot_offsets)[s], (*draw.slot_ranges)[s]);
        }
    }
    const u32 streams = std::min<u32>(entry.vb_count, 16);
    if (text.empty() && draw.binding_offsets != nullptr && draw.attributes != nullptr) {
        for (u32 k = 0; k < streams && k < draw.attribute_count && text.empty(); ++k) {
            const u64 a = entry.vb_addr[k];
            if (a == 0) {
                continue;
            }
            // The entry lists streams by attribute number `k`, while the record and the binding
            // offsets go by location `b`. Locations of 16 and above, and addresses for which no
            // base is found, are passed over.
            const u32 b = draw.attributes[k].location;
            u64 base = 0;
            if (b >= 16 || !buffers.BaseAt(a, 27, base)) {
                continue;
            }
            const u32 word = NativeJoinWord(gpu.data(), GR::VertexLow + 4 * b);
            if (word != static_cast<u32>(a) || a - base != draw.binding_offsets[b]) {
                text = fmt::format("vertex location {}: job {:#x} join {:#x}", b, a - base,
                                   draw.binding_offsets[b]);
            }
        }
    }
    if (text.empty()) {
        u64 base = 0;
        // Size 0 becomes 1 to avoid a division by zero. An index address 0x600 past its base with
        // 2-byte indices gives first index 768. When no base is found, 0xFFFFFFFF stands in and
        // differs from any other first index in the command.
        const u32 size = draw.index_size == 0 ? 1 : draw.index_size;
        const u32 first = buffers.BaseAt(entry.index_addr, 28, base) && entry.index_addr >= base
                              ? static_cast<u32>((entry.index_addr - base) / size)
                              : 0xFFFFFFFFu;
        const u32 vo = draw.vgt_indx_offset != 0 ? draw.vgt_indx_offset : entry.ud_values[0];
        const NativeDrawCommand& c = draw.command;
        if (entry.index_count != c.index_count ||
            (entry.instance_seen != 0 && entry.instance_count != c.instance_count) ||
            first != c.first_index || vo != draw.vertex_offset ||
            entry.ud_values[1] != draw.instance_offset) {
            text = fmt::format("command: job count {} inst {} first {} vo {} io {}, join {} {} {} "
                               "{} {}",
                               entry.index_count, entry.instance_count, first, vo,
                               entry.ud_values[1], c.index_count, c.instance_count, c.first_index,
                               draw.vertex_offset, draw.instance_offset);
        }
    }

    NR::RunUnion run{};
    bool union_valid = entry.union_number != ~0u;
    if (union_valid) {
        // Unions are reused modulo kUnions, so the copy counts only if its stamp is the entry's
        // head + 1, the stamp read again afterwards is the same, and the position lies below the
        // member count. The second read is there to notice a union replaced during the copy.
        const NR::RunUnion& shared = unions[entry.union_number % NR::kUnions];
        NR::LoadWords(&run, &shared, sizeof(run));
        u32 stamp_after;
        NR::LoadWords(&stamp_after, &shared.stamp, 4);
        union_valid =
            run.stamp == entry.head + 1 && stamp_after == run.stamp && entry.position < run.members;
    }
    if (!union_valid) {
        // A union that is gone skips only the range checks; the result of the compares above still
        // stands.
        ++stats.gpu_verify_union_gone;
    } else if (text.empty()) {
        for (u64 mask = compared; mask != 0 && text.empty(); mask &= mask - 1) {
            const u32 s = static_cast<u32>(std::countr_zero(mask));
            if (s >= 40) {
                break;
            }
            const u64 start = (*draw.slot_bases)[s] + (*draw.slot_offsets)[s];
            const u32 range = (*draw.slot_ranges)[s];
            // The upper bound is exclusive, so a buffer may end exactly on it: bounds 0x1000 to
            // 0x2000 hold 0x1F00+0x100 but not 0x1F00+0x104.
            if (start < run.lowest[s] || start + range > run.highest[s]) {
                text = fmt::format("union buffer {}: {:#x}+{:#x} outside {:#x}-{:#x}", s, start,
                                   range, run.lowest[s], run.highest[s]);
            }
        }
        for (u32 k = 0; k < streams && text.empty(); ++k) {
            const u64 a = entry.vb_addr[k];
            if (a != 0 && (a < run.vb_lowest[k] || a >= run.vb_highest[k])) {
                text = fmt::format("union vertex {}", k);
            }
        }
        // The index bytes are multiplied in 64 bits so that a large count cannot wrap; 300
        // two-byte indices need 600 bytes inside the union's range.
        if (text.empty() &&
            (entry.index_addr < run.index_lowest ||
             entry.index_addr + u64{draw.index_size} * entry.index_count > run.index_highest)) {
            text = "union index";
        }
    }

    if (text.empty()) {
        ++stats.gpu_verify_ok;
        return text;
    }
    if (++stats.gpu_verify_mismatch <= kNativeJoinMismatchLines) {
        LOG_CRITICAL(Render_Vulkan, "NativeGpu verify MISMATCH ({}, k {}): {}",
                     draw.colour ? "colour" : "shadow", entry.position, text);
    }
    return text;
}

} // namespace Vulkan
