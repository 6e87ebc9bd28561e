// Member preparation of the GPU-direct path (see vk_native_prep.h).
#include <algorithm>
#include <bit>

#include "common/native_clock.h"
#include "video_core/renderer_vulkan/native/vk_native_prep.h"

namespace Vulkan {

namespace {

// Prepares the draws that follow an opener in its recorded run, so their records and draw commands
// exist ahead of time. NativePrepare finds the opener in its job slot's ring, walks the later
// entries while the services compute and place each member, merges the touched buffer ranges into
// spans, synchronises those, and lets NativePrepFinal build the results. Prepared members form an
// unbroken prefix of the batch, and `stop` tells what ended it. In the helpers kNativePrepStops is
// the value for "no stop".
constexpr u32 kNativePrepMaxUdWords = 1024;
constexpr u32 kNativePrepMinPayload = 16;
constexpr u32 kNativePrepBatch = 64;

// Step 1 of a member: its entry, published at the expected position of the
// same run, with usable counts (stop 2), drawn with the opener's pipeline
// (stop 3).
u32 NativePrepEntryStop(const AmdGpu::NativeRec::RingEntry* ring, u32 member, u32 position,
                        u32 head, u64 pipeline, AmdGpu::NativeRec::DrawRecord& entry) {
    namespace NR = AmdGpu::NativeRec;
    // The read comes first, since the other tests use the entry it fills. Matching position and
    // head tie the entry to this run rather than to another run's draw.
    if (!NR::ReadRecord(ring, member, entry) || entry.position != position || entry.head != head ||
        entry.pipeline == 0 || entry.vs_ud_dwords > kNativePrepMaxUdWords ||
        entry.ps_ud_dwords > kNativePrepMaxUdWords || entry.layout_bytes < kNativePrepMinPayload ||
        entry.derived == 0 || entry.index_count == 0) {
        return kNativePrepEntry;
    }
    // Tested last, so this stop means a usable entry that merely uses another pipeline.
    return entry.pipeline != pipeline ? kNativePrepProgram : kNativePrepStops;
}

// Step 8 for one member: its record and draw command (stop 10 when not
// representable).
u32 NativePrepFinal(const NativePrepOpener& opener, NativePrepEntry& e) {
    NativeMemberRecord& record = e.record;
    record = NativeMemberRecord{};
    record.user_data = e.user_data;
    // Visits the set bits among the 40 slots, lowest first, clearing one per step: a mask of
    // 0b1010 gives slot 1, then slot 3.
    for (u64 mask = opener.slot_mask & ((u64{1} << 40) - 1); mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        // A zero base means the member has no placement of its own for this slot, so it takes over
        // the opener's offset and range.
        if (e.slot_base[s] == 0) {
            record.slot_offset[s] = opener.offset[s];
            record.slot_range[s] = opener.range[s];
            continue;
        }
        const u64 offset = e.slot_base[s] - e.slot_buffer_base[s];
        if (offset > 0xFFFFFFFFull) {
            return kNativePrepRecord;
        }
        record.slot_offset[s] = static_cast<u32>(offset);
        record.slot_range[s] = e.slot_size[s];
    }
    // A plain run has no per-member stream offsets, so a move of the streams must be expressed as
    // one common number of vertices. With strides 16 and 12, moves of 960 and 720 bytes both give
    // a shift of 60; a move of 700 on the second stream would be refused.
    s64 shift = 0;
    bool shifted = false;
    for (u32 k = 0; k < opener.stream_count && k < 16; ++k) {
        if (opener.stream_buffer[k] == 0) {
            continue;
        }
        const u64 offset = e.stream_base[k] - e.stream_buffer_base[k];
        // Colour members carry their stream offsets in the record, so `shift` stays 0 for them and
        // the streams may move independently.
        if (opener.colour) {
            const u32 b = opener.stream_binding[k];
            if (b > 15 || offset > 0xFFFFFFFFull) {
                return kNativePrepRecord;
            }
            record.vbuf_offset[b] = static_cast<u32>(offset);
            record.vbuf_bound[b] = 0xFFFFFFFFu;
            continue;
        }
        const u32 stride = opener.stream_stride[k];
        const s64 moved = static_cast<s64>(offset) - static_cast<s64>(opener.stream_offset[k]);
        // A vertex offset cannot move a per-instance or zero-stride stream, so such a stream must
        // lie exactly where the opener's does.
        if (opener.stream_instance[k] != 0 || stride == 0) {
            if (moved != 0) {
                return kNativePrepRecord;
            }
            continue;
        }
        // `shifted` tells a first stream apart from an earlier one whose shift was 0. The
        // arithmetic is signed, so streams may also move backwards.
        if (moved % stride != 0 || (shifted && moved / stride != shift)) {
            return kNativePrepRecord;
        }
        shift = moved / stride;
        shifted = true;
    }
    const u64 index_offset = e.index_address - e.index_buffer_base;
    // The draw counts its first index in whole indices, not bytes: with 2-byte indices an offset
    // of 4098 becomes 2049, while 4097 is refused.
    if (opener.index_size == 0 || index_offset % opener.index_size != 0 ||
        index_offset / opener.index_size > 0xFFFFFFFFull) {
        return kNativePrepRecord;
    }
    // Only the sum has to be in range: a shift of -3 with a vertex base of 10 gives 7 and is
    // accepted.
    const s64 vertex_offset = shift + e.vertex_base;
    if (vertex_offset < 0 || vertex_offset > 0x7fffffff) {
        return kNativePrepRecord;
    }
    // `counts` holds the index count in its low half and the instance count in its high half; an
    // instance count of 0 is drawn as 1.
    e.draw = {static_cast<u32>(e.counts), std::max<u32>(static_cast<u32>(e.counts >> 32), 1),
              static_cast<u32>(index_offset / opener.index_size), static_cast<s32>(vertex_offset),
              0};
    return kNativePrepStops;
}

} // namespace

// Widens the first span of the same buffer and kind whose union with the range stays within
// kMaxBytes, otherwise starts a new one. The union includes the gap: 0x1000-0x2000 and
// 0x8000-0x9000 become 0x1000-0x9000. Returns false once the list is full and nothing could be
// widened.
bool NativePrepSpans::Add(u64 buffer, u32 kind, u64 begin, u64 end) {
    for (u32 i = 0; i < count; ++i) {
        NativePrepSpan& span = spans[i];
        if (span.buffer != buffer || span.kind != kind) {
            continue;
        }
        const u64 low = std::min(span.begin, begin);
        const u64 high = std::max(span.end, end);
        if (high - low <= kMaxBytes) {
            span.begin = low;
            span.end = high;
            return true;
        }
    }
    if (count == kMax) {
        return false;
    }
    spans[count++] = {buffer, kind, begin, end};
    return true;
}

// The range must lie within a single span; one covered only by two spans together gives null. The
// pointer refers to this object's own list.
const NativePrepSpan* NativePrepSpans::Find(u64 buffer, u32 kind, u64 begin, u64 end) const {
    for (u32 i = 0; i < count; ++i) {
        const NativePrepSpan& span = spans[i];
        if (span.buffer == buffer && span.kind == kind && begin >= span.begin && end <= span.end) {
            return &span;
        }
    }
    return nullptr;
}

NativePrepResult NativePrepare(const NativePrepOpener& opener, NativePrepServices& services,
                               std::vector<NativePrepEntry>& batch) {
    namespace NR = AmdGpu::NativeRec;
    NativePrepResult r;
    // The slot is the tag's top four bits, so tag 0x30000005 selects ring 3. A zero tag also
    // yields a slot, but is refused below before any record is read.
    const u32 slot = opener.tag >> 28;
    const NR::RingEntry* ring = NR::g_rings[slot].load(std::memory_order_acquire);
    if (opener.tag == 0 || ring == nullptr ||
        NR::g_payloads[slot].load(std::memory_order_acquire) == nullptr) {
        r.stop = kNativePrepNoOpener;
        return r;
    }
    NR::DrawRecord entry;
    // Tag and packet must both match, because the ring position could hold a different draw than
    // the opener.
    if (!NR::ReadRecord(ring, opener.member, entry) || entry.tag != opener.tag ||
        entry.packet != opener.key) {
        r.stop = kNativePrepNoOpener;
        return r;
    }
    // Kept apart because the member loop reuses `entry` for each later record.
    const u32 position = entry.position;
    // At position 0 the opener is itself the head, so its own index is used instead of the entry's
    // `head`.
    r.head = position == 0 ? opener.member : entry.head;
    NR::DrawRecord head;
    if (!NR::ReadRecord(ring, r.head, head)) {
        r.stop = kNativePrepNoOpener;
        return r;
    }
    if (head.run_length <= position + 1 || !opener.block_empty) {
        r.stop = kNativePrepNothing;
        return r;
    }
    // A run of 10 draws with the opener at position 3 leaves 6 members, starting at head + 4,
    // unless kNativePrepMax cuts them short.
    const u32 n = std::min<u32>(head.run_length - position - 1, kNativePrepMax);
    // The batch only grows here and keeps old contents between calls; entries past `prepared` mean
    // nothing.
    if (batch.size() < kNativePrepBatch) {
        batch.resize(kNativePrepBatch);
    }
    r.first = r.head + position + 1;
    r.timed = true;
    u64 mark = Common::FencedRDTSC();
    // Charges the time since the last mark to phase `i` and restarts the mark: 0 compute, 1 spans,
    // 2 synchronisation, 3 records.
    const auto phase = [&](u32 i) {
        const u64 now = Common::FencedRDTSC();
        r.cycles[i] += now - mark;
        mark = now;
    };

    // Compute: each member until one fails.
    std::array<u64, 40> slot_low{};
    std::array<u64, 40> slot_high{};
    // Colour streams share kind 0 with the slots, so both can merge into one span of the same
    // buffer; plain streams keep kind 1.
    const u32 stream_kind = opener.colour ? 0 : 1;
    for (u32 j = 1; j <= n; ++j) {
        ++r.looked;
        const u32 member = r.head + position + j;
        u32 stop = NativePrepEntryStop(ring, member, position + j, r.head, opener.pipeline, entry);
        NativePrepEntry& e = batch[j - 1];
        if (stop == kNativePrepStops) {
            e = NativePrepEntry{};
            e.index_address = entry.index_addr;
            e.counts = entry.index_count | u64{entry.instance_count} << 32;
            e.key = entry.packet;
            e.payload_offset = entry.payload_offset;
            // The service reports success as 0, which is translated into the local "no stop"
            // value.
            const u32 member_stop = services.Member(entry, e);
            stop = member_stop == 0 ? kNativePrepStops : member_stop;
        }
        // Ranges: inside the opener's buffers, each slot's union within
        // 64 MiB.
        for (u64 mask = opener.slot_mask & ((u64{1} << 40) - 1);
             stop == kNativePrepStops && mask != 0; mask &= mask - 1) {
            const u32 s = static_cast<u32>(std::countr_zero(mask));
            if (e.slot_base[s] == 0) {
                continue;
            }
            const u64 end = e.slot_base[s] + e.slot_size[s];
            // A low bound of 0 means no member has used this slot yet. The bounds gather over all
            // members so far, so one that stretches the union too far is refused while those
            // before it stay.
            slot_low[s] = slot_low[s] == 0 ? e.slot_base[s] : std::min(slot_low[s], e.slot_base[s]);
            slot_high[s] = std::max(slot_high[s], end);
            if (!services.HoldsAt(s, opener.slot_buffer[s], e.slot_base[s], end,
                                  e.slot_buffer_base[s]) ||
                slot_high[s] - slot_low[s] > NativePrepSpans::kMaxBytes) {
                stop = kNativePrepRange;
            }
        }
        for (u32 k = 0; stop == kNativePrepStops && k < opener.stream_count && k < 16; ++k) {
            // The first argument numbers the placements: slots use 0 to 39, streams 40 to 55 and
            // the index buffer 56.
            if (opener.stream_buffer[k] != 0 &&
                !services.HoldsAt(40 + k, opener.stream_buffer[k], e.stream_base[k],
                                  e.stream_base[k] + e.stream_size[k], e.stream_buffer_base[k])) {
                stop = kNativePrepRange;
            }
        }
        if (stop == kNativePrepStops &&
            !services.HoldsAt(56, opener.index_buffer, e.index_address,
                              e.index_address + u64{entry.index_count} * opener.index_size,
                              e.index_buffer_base)) {
            stop = kNativePrepRange;
        }
        // The first failure ends the walk, as a later member may not be prepared across a gap.
        if (stop != kNativePrepStops) {
            r.stop = stop;
            break;
        }
        ++r.prepared;
    }
    phase(0);
    if (r.prepared == 0) {
        return r;
    }
    // A payload copy the writer may have overwritten discards the batch.
    const u64 claim = NR::g_payload_claim[slot].value.load(std::memory_order_acquire);
    // Checked after the members were computed, against the first member's payload. The batch stays
    // valid while the writer's claim is at most kPayloadBytes past that offset.
    if (claim - batch[0].payload_offset > NR::kPayloadBytes) {
        r.stop = kNativePrepReclaimed;
        r.prepared = 0;
        return r;
    }
    // Spans, each synchronised once.
    for (u32 k = 0; k < r.prepared; ++k) {
        const NativePrepEntry& e = batch[k];
        bool ok = true;
        for (u64 mask = opener.slot_mask & ((u64{1} << 40) - 1); ok && mask != 0;
             mask &= mask - 1) {
            const u32 s = static_cast<u32>(std::countr_zero(mask));
            if (e.slot_base[s] != 0) {
                ok = r.spans.Add(opener.slot_buffer[s], 0, e.slot_base[s],
                                 e.slot_base[s] + e.slot_size[s]);
            }
        }
        for (u32 s = 0; ok && s < opener.stream_count && s < 16; ++s) {
            if (opener.stream_buffer[s] != 0) {
                ok = r.spans.Add(opener.stream_buffer[s], stream_kind, e.stream_base[s],
                                 e.stream_base[s] + e.stream_size[s]);
            }
        }
        if (ok) {
            ok = r.spans.Add(opener.index_buffer, 2, e.index_address,
                             e.index_address + (e.counts & 0xFFFFFFFFu) * opener.index_size);
        }
        // Spans mix the ranges of several members, so a full list drops the whole batch instead of
        // shortening it.
        if (!ok) {
            r.stop = kNativePrepSpans;
            r.prepared = 0;
            phase(1);
            return r;
        }
    }
    phase(1);
    for (u32 i = 0; i < r.spans.Count(); ++i) {
        // One failed span likewise leaves no member prepared, since any of them may depend on it.
        if (!services.Sync(r.spans[i])) {
            r.stop = kNativePrepSpans;
            r.prepared = 0;
            phase(2);
            return r;
        }
    }
    phase(2);
    // Records and draw commands.
    for (u32 k = 0; k < r.prepared; ++k) {
        const u32 stop = NativePrepFinal(opener, batch[k]);
        if (stop != kNativePrepStops) {
            r.stop = stop;
            // Here a prefix can survive, because every span is already synchronised: a failure at
            // index 5 keeps members 0 to 4.
            r.prepared = k;
            break;
        }
    }
    phase(3);
    return r;
}

} // namespace Vulkan
