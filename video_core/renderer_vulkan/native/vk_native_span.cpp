// The span caches of the GPU-direct path (see vk_native_span.h).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/native/vk_native_span.h"

namespace VideoCore {

// Remembers address spans of buffers with the clock they were noted at, and gathers the ranges
// that a run's draws read. GranulesUnchangedSince is the shared freshness test: it compares the
// generation of each 2 MiB granule with a clock and takes an empty range as unchanged.
// NativeSpanCache uses it for hits and merges, NativeSpanRecheckHit for a hit on modified memory.
// NativeRunCollect works apart from the cache: it reads the members' records from a ring, resolves
// their buffers through NativeRunSharpOf and widens one union per slot, per stream and for the
// indices.
bool GranulesUnchangedSince(u64 begin, u64 end, u64 clock) {
    if (begin >= end) {
        return true;
    }
    // `end` is exclusive, so [0x200000, 0x400000) covers granule 1 alone. Addresses beyond the
    // table are judged by its last granule.
    const u64 last = std::min((end - 1) >> 21, kGranuleCount - 1);
    for (u64 g = std::min(begin >> 21, last); g <= last; ++g) {
        // A generation equal to the clock still counts as unchanged; only a later one fails.
        if (g_granule_gen[g].load(std::memory_order_relaxed) > clock) {
            return false;
        }
    }
    return true;
}

} // namespace VideoCore

namespace Vulkan {

namespace NR = AmdGpu::NativeRec;

// One entry has to hold the whole range; two entries that cover it together do not hit. The
// returned pointer leads into `entries`, so a later Note, NoteSpan or Clear may change what it
// shows.
const NativeSpanEntry* NativeSpanCache::Hit(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin,
                                            u64 end) const {
    for (u32 i = 0; i < used; ++i) {
        const NativeSpanEntry& e = entries[i];
        // The granules of the whole entry are tested, not just those asked for, so a write
        // elsewhere in the entry also turns the hit down.
        if (e.buffer == buffer && e.kind == kind && e.epoch == epoch && begin >= e.begin &&
            end <= e.end && VideoCore::GranulesUnchangedSince(e.begin, e.end, e.clock)) {
            return &e;
        }
    }
    return nullptr;
}

void NativeSpanCache::Note(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin, u64 end,
                           u64 clock, bool barrier) {
    // Merge into an entry of the same buffer and kind while the union stays
    // within 64 MiB and nothing of the entry was written since its clock:
    // the older clock stays, so the merged entry is never trusted longer
    // than its oldest part.
    for (u32 i = 0; i < used; ++i) {
        NativeSpanEntry& e = entries[i];
        if (e.buffer != buffer || e.kind != kind || e.epoch != epoch) {
            continue;
        }
        const u64 lo = std::min(e.begin, begin);
        const u64 hi = std::max(e.end, end);
        if (hi - lo <= kMergeBytes && VideoCore::GranulesUnchangedSince(e.begin, e.end, e.clock)) {
            e.begin = lo;
            e.end = hi;
            e.clock = std::min(e.clock, clock);
            // The flag sticks: one part noted with a barrier marks the whole merged entry.
            e.barrier = e.barrier || barrier;
            return;
        }
    }
    NativeSpanEntry* slot;
    if (used < kEntries) {
        slot = &entries[used++];
    } else {
        // When full, entries are replaced in turn, however recently they hit.
        slot = &entries[next];
        next = (next + 1) % kEntries;
    }
    *slot = NativeSpanEntry{buffer, kind, begin, end, clock, epoch, barrier};
}

// Looks up its entry by buffer and kind alone. An entry from another epoch is therefore found too
// and overwritten in place instead of taking up a second slot.
void NativeSpanCache::NoteSpan(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin, u64 end,
                               u64 clock, bool barrier) {
    NativeSpanEntry* slot = nullptr;
    for (u32 i = 0; i < used && slot == nullptr; ++i) {
        if (entries[i].buffer == buffer && entries[i].kind == kind) {
            slot = &entries[i];
        }
    }
    if (slot == nullptr) {
        if (used < kEntries) {
            slot = &entries[used++];
        } else {
            slot = &entries[next];
            next = (next + 1) % kEntries;
        }
    }
    NativeSpanEntry& e = *slot;
    const u64 lo = std::min(e.begin, begin);
    const u64 hi = std::max(e.end, end);
    // The key is compared again because the slot may be new or recycled from another buffer.
    // Ranges that only touch do merge: [0x1000, 0x2000) and [0x2000, 0x3000) become [0x1000,
    // 0x3000).
    if (e.buffer == buffer && e.kind == kind && e.epoch == epoch && begin <= e.end &&
        e.begin <= end && hi - lo <= kMergeBytes &&
        VideoCore::GranulesUnchangedSince(e.begin, e.end, e.clock)) {
        e.begin = lo;
        e.end = hi;
        e.barrier = e.barrier || barrier;
        return;
    }
    // Without a merge the entry starts over with just the new span and its clock; the old range is
    // forgotten.
    e = NativeSpanEntry{buffer, kind, begin, end, clock, epoch, barrier};
}

void NativeSpanCache::Clear() {
    entries = {};
    used = 0;
    next = 0;
}

NativeSpanRecheck NativeSpanRecheckHit(const NativeSpanEntry& hit, u64 begin, u64 end,
                                       bool cpu_modified) {
    if (!cpu_modified) {
        return NativeSpanRecheck::None;
    }
    // Only the requested range is tested here, against the clock of the entry that hit. Race means
    // one of its granules got a newer generation since then.
    return VideoCore::GranulesUnchangedSince(begin, end, hit.clock) ? NativeSpanRecheck::Passed
                                                                    : NativeSpanRecheck::Race;
}

// Gives 0 for a race, 1 when the memory is still modified and 2 when it no longer is. None and
// Passed are treated alike.
u32 NativeStaleHitIndex(NativeSpanRecheck recheck, bool still_modified) {
    if (recheck == NativeSpanRecheck::Race) {
        return 0;
    }
    return still_modified ? 1 : 2;
}

NativeRunSharp NativeRunSharpOf(const Shader::Info& info, u32 resource, std::span<const u32> flat) {
    if (resource >= info.buffers.size()) {
        return {};
    }
    const Shader::BufferResource& res = info.buffers[resource];
    AmdGpu::Buffer buffer;
    // A nonzero third word selects the descriptor held in the shader info; otherwise four words
    // are taken from the flat data at sharp_idx. If those do not fit, the result is empty.
    if (res.inline_cbuf[2] != 0) {
        buffer.dw = res.inline_cbuf;
        if (buffer.BaseAddress() != AmdGpu::Buffer::kNullBaseAddress) {
            // An inline base is relative to the program's address, and the sum wraps at 40 bits.
            // For 0x1234567890, word 0 becomes 0x34567890 and the low byte of word 1 becomes 0x12,
            // while the upper 24 bits of word 1 stay.
            const u64 base = (buffer.BaseAddress() + info.pgm_base) & ((u64{1} << 40) - 1);
            buffer.dw[0] = static_cast<u32>(base);
            buffer.dw[1] = (buffer.dw[1] & ~0xFFu) | static_cast<u32>(base >> 32);
        }
    } else if (u64{res.sharp_idx} + 4 <= flat.size()) {
        std::copy_n(flat.begin() + res.sharp_idx, 4, buffer.dw.begin());
    } else {
        return {};
    }
    buffer = buffer.ValidOrNull();
    // A stride of 0 counts as 1, so the record count is then the size in bytes: stride 16 with 100
    // records gives 1600, stride 0 with 256 gives 256. The product is formed in 64 bits and then
    // capped to 32.
    const u64 size = u64{std::max<u32>(buffer.Stride(), 1)} * buffer.NumRecords();
    return {buffer.BaseAddress() == AmdGpu::Buffer::kNullBaseAddress ? 0 : buffer.BaseAddress(),
            std::min<u64>(size, 0xFFFFFFFF)};
}

bool NativeSpanContains(const NativeSpan& span, u64 begin, u64 end) {
    // An empty range inside the span is accepted. The test against `base` keeps the offset begin -
    // base from going below zero.
    return span.buffer != 0 && begin <= end && begin >= span.begin && end <= span.end &&
           begin >= span.base;
}

bool NativeJoinViSame(const NativeJoinVi& a, const NativeJoinVi& b) {
    if (a.stream_count != b.stream_count || a.index_buffer != b.index_buffer ||
        a.index_offset != b.index_offset) {
        return false;
    }
    // Entries past stream_count are not compared, so leftovers there cannot make two equal inputs
    // differ.
    for (u32 i = 0; i < std::min<u32>(a.stream_count, 16); ++i) {
        if (a.stream_buffer[i] != b.stream_buffer[i] || a.stream_offset[i] != b.stream_offset[i] ||
            a.stream_stride[i] != b.stream_stride[i]) {
            return false;
        }
    }
    return true;
}

namespace {

void NativeRunWiden(u64& begin, u64& end, u64 lo, u64 hi) {
    if (lo >= hi) {
        return;
    }
    // begin == end marks a union that is still empty. The first range replaces it, as a minimum
    // with the initial 0 would stretch the union down to address 0. After that, [0x5000, 0x6000)
    // and [0x9000, 0xA000) give [0x5000, 0xA000), gap included.
    if (begin == end) {
        begin = lo;
        end = hi;
        return;
    }
    begin = std::min(begin, lo);
    end = std::max(end, hi);
}

} // namespace

// Gathers the members after the head; the head's own ranges are not in the unions. On false,
// `refusal` holds the reason and `out` may be partly filled, so it must not be used.
bool NativeRunCollect(const NativeRunFront& front, NativeRunUnions& out,
                      NativeRunRefusal& refusal) {
    out = {};
    // The tag's top four bits pick the ring: 0x30000007 selects slot 3.
    const u32 slot = front.front_tag >> 28;
    const NR::RingEntry* ring = NR::g_rings[slot].load(std::memory_order_acquire);
    NR::DrawRecord head{};
    if (front.front_tag == 0 || ring == nullptr ||
        NR::g_payloads[slot].load(std::memory_order_acquire) == nullptr ||
        !NR::ReadRecord(ring, front.head, head) || head.position != 0 || head.run_length < 2 ||
        front.vertex == nullptr) {
        refusal = NativeRunRefusal::Ring;
        return false;
    }
    // A longer run is gathered only up to the lookahead, so out.members can be less than
    // run_length - 1.
    const u32 last = std::min(head.run_length, kNativeRunLookahead);
    // Room for both stages at the 1024 dwords each that the record check below allows.
    thread_local std::array<u32, 2 * 1024> flat;
    thread_local AmdGpu::CpSplit::VertexInputsDerived inputs;
    u64 first_payload = 0;
    for (u32 p = 1; p < last; ++p) {
        NR::DrawRecord entry{};
        const u32 number = front.head + p;
        // 1. The member's entry: stamped as record `number`, its place in
        // the run, derived with a pipeline and payload sizes in bounds.
        if (!NR::ReadRecord(ring, number, entry) || entry.position != p ||
            entry.head != front.head || entry.tag != front.front_tag || entry.derived == 0 ||
            entry.pipeline == 0 || entry.vs_ud_dwords > 1024 || entry.ps_ud_dwords > 1024 ||
            entry.layout_bytes < 16 || entry.layout_bytes > sizeof(inputs) ||
            entry.layout_bytes % 4 != 0) {
            refusal = NativeRunRefusal::Record;
            return false;
        }
        if (p == 1) {
            first_payload = entry.payload_offset;
        }
        // 2. The run's pipeline (so the same stage infos).
        if (reinterpret_cast<const void*>(entry.pipeline) != front.pipeline) {
            refusal = NativeRunRefusal::Infos;
            return false;
        }
        const u32 n_vs = entry.vs_ud_dwords;
        const u32 n_ps = entry.ps_ud_dwords;
        const u64 flat_bytes = 4 * u64{n_vs + n_ps};
        inputs.attribute_count = 0;
        // The payload holds the vertex dwords, the pixel dwords and then, at the next multiple of
        // 8, the vertex inputs: 3 + 2 dwords take 20 bytes, so the inputs start at 24. The record
        // is read again after the copies, so the run is refused if it can no longer be read as
        // `number`.
        if (!NR::ReadPayload(slot, entry, 0, flat.data(), flat_bytes) ||
            !NR::ReadPayload(slot, entry, (flat_bytes + 7) & ~u64{7}, &inputs,
                             entry.layout_bytes) ||
            !NR::ReadRecord(ring, number, entry)) {
            refusal = NativeRunRefusal::Record;
            return false;
        }
        // 3. Covered slots: pixel stage first, then vertex, as the slots
        // are numbered.
        u32 s = 0;
        for (const Shader::Info* info : {front.pixel, front.vertex}) {
            if (info == nullptr) {
                continue;
            }
            // The flat data has the vertex stage first although the slots number the pixel stage
            // first, so the part is chosen by stage and not by loop order.
            const std::span<const u32> stage_flat =
                info == front.vertex ? std::span<const u32>{flat.data(), n_vs}
                                     : std::span<const u32>{flat.data() + n_vs, n_ps};
            for (u32 r = 0; r < info->buffers.size(); ++r, ++s) {
                if (s >= 40) {
                    refusal = NativeRunRefusal::Buffers;
                    return false;
                }
                if ((front.slot_mask >> s & 1) == 0) {
                    // The slot number still advances, since `s` counts uncovered buffers too and
                    // runs on from the pixel to the vertex stage.
                    continue;
                }
                const NativeRunSharp sharp = NativeRunSharpOf(*info, r, stage_flat);
                if (sharp.base == 0 || sharp.size == 0) {
                    refusal = NativeRunRefusal::Buffers;
                    return false;
                }
                const u64 size =
                    front.clamp != nullptr ? front.clamp(sharp.base, sharp.size) : sharp.size;
                NativeRunWiden(out.slot_begin[s], out.slot_end[s], sharp.base, sharp.base + size);
            }
        }
        // 4. Vertex streams.
        if (inputs.attribute_count > 16 || inputs.attribute_count != front.stream_count ||
            u64{inputs.attribute_count} * 32 + 16 > entry.layout_bytes) {
            refusal = NativeRunRefusal::VertexCount;
            return false;
        }
        for (u32 a = 0; a < inputs.attribute_count; ++a) {
            const AmdGpu::CpSplit::VertexAttributeDerived& attribute = inputs.attributes[a];
            // A stream without data is skipped but keeps its index, so its union simply gets
            // nothing from this member.
            if (attribute.range_index == AmdGpu::CpSplit::VertexInputsDerived::kNoRange ||
                attribute.address == 0 || attribute.size == 0) {
                continue;
            }
            NativeRunWiden(out.stream_begin[a], out.stream_end[a], attribute.address,
                           attribute.address + attribute.size);
        }
        // 5. Indices.
        NativeRunWiden(out.index_begin, out.index_end, entry.index_addr,
                       entry.index_addr + u64{front.index_size} * entry.index_count);
        ++out.members;
    }
    // The payload ring must not have come round past the first member's.
    const u64 claim = NR::g_payload_claim[slot].value.load(std::memory_order_acquire);
    // Checked after all copies, against the first member's payload. If the claim has moved further
    // than the window, bytes read above may already have been overwritten, and the unions are
    // refused.
    if (claim > first_payload + kNativeRunPayloadWindow) {
        refusal = NativeRunRefusal::Record;
        return false;
    }
    return true;
}

} // namespace Vulkan
