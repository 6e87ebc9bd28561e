// Native recording on the split front: the member build, the run opening,
// the compare mode and the member counters (see native_rec_front.h).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"

#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace AmdGpu::NativeRec {

namespace {

// Pairs draws with records that a writer leaves in per-slot rings, then either builds a draw's
// stage blocks and vertex inputs from its record or counts how well the two agree. OpenRun
// validates the first draw of a run and stores what the later ones must share; BuildMember accepts
// a draw only if its record continues that run. CompareMember checks such a build against blocks
// made elsewhere, while NativeRecFront only feeds the global census that the log lines print. A
// record may be overwritten while it is being read, so its words and payload are copied first and
// count only if its stamp still holds afterwards.
constexpr u32 kNrFrontTagKind = 0x4E415431; // "NAT1"
constexpr u32 kNrFrontTagNop = 0xC0021000;
// A record keeps both stages' registers in one user_data array: the vertex stage's at 0 to 15, the
// pixel stage's from this offset on, at 16 to 31.
constexpr u32 kNrFrontUserRegs = 16;
constexpr u32 kNrFrontVertexSlot = 3;
constexpr u32 kNrFrontPixelSlot = 0;

MemberCounts g_nr_front_members;
FrontCensus g_nr_front_census;
// Counted in draws, whether or not they carry a tag.
constexpr u64 kNrFrontLogEvery = 262144;
// These three caps silence only the warnings; the counters behind them go on counting.
constexpr u64 kNrFrontIndexWarnings = 8;
constexpr u64 kNrFrontUdWarnings = 16;
constexpr u64 kNrFrontA2Warnings = 16;

// The stamp of record `number` of `slot` read again after a copy: the copy
// stands only when it is still the record's (the writer publishes the stamp
// with a release store; the loads of the copy come before this one).
bool NrFrontStampHolds(u32 slot, u32 number) {
    RingEntry* ring = g_rings[slot].load(std::memory_order_acquire);
    if (ring == nullptr) {
        return false;
    }
    // Keeps the loads of the copy ahead of the stamp's reload. Without it the stamp could be read
    // first and still match while the copied words were already being replaced.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The stamp is the number plus one, so record 0 carries 1 and a zeroed entry does not pass for
    // it. The record that later reuses the entry has another number and therefore another stamp.
    return std::atomic_ref<u32>(ring[number % kRingRecords].words[0])
               .load(std::memory_order_relaxed) == number + 1;
}

u64 NrFrontAlign8(u64 value) {
    // Three flattened words take 12 bytes, so what follows them starts at 16; a size of 16 stays
    // 16.
    return (value + 7) & ~u64{7};
}

} // namespace

// Both marker words must match. Otherwise the tag comes back as constructed, so callers test valid
// before they use the ring or record number.
NativeTag TagOf(std::span<const u32, 4> words) {
    NativeTag tag;
    if (words[0] == kNrFrontTagNop && words[1] == kNrFrontTagKind) {
        tag.valid = true;
        tag.ring_word = words[2];
        tag.index_word = words[3];
    }
    return tag;
}

// Hands out the counters for writing. BuildMember returns a reason code and does not touch them
// itself.
MemberCounts& Members() {
    return g_nr_front_members;
}

// Runs the checks that need no payload first, then copies and assembles. On a refusal, scratch and
// out may already be partly written, so they mean something only with kMemberTaken. The run is
// const here: run.k must already equal this draw's position and is not advanced.
u32 BuildMember(const NativeRun& run, const MemberDraw& draw, StagesOf stages_of,
                std::vector<u8>& scratch, MemberBuilt& out) {
    if (!draw.index2 || !draw.tag.valid || draw.verify || draw.front_derive == 0) {
        return kMemberTagMode;
    }
    const u32 slot = draw.tag.Ring();
    const u32 number = draw.tag.index_word;
    if (g_rings[slot].load(std::memory_order_acquire) == nullptr ||
        g_payloads[slot].load(std::memory_order_acquire) == nullptr) {
        return kMemberRingStale;
    }
    DrawRecord& entry = out.entry;
    // The packet address ties the record to this very draw; a matching record number alone is not
    // enough.
    if (!ReadRecord(slot, number, entry) || entry.packet != draw.packet_address ||
        entry.inherited_vs != 0 || entry.inherited_ps != 0) {
        return kMemberRingStale;
    }
    // OpenRun sets k to 1, so the first member must have position 1. The head's ring word and
    // record number must match too, which keeps out a member of another run that happens to have
    // the same position.
    if (entry.position != run.k || entry.head != run.head_index || entry.tag != run.head_ring ||
        entry.derived == 0) {
        return kMemberRunOrder;
    }
    if (draw.epoch != run.epoch || draw.primitive_type != run.primitive_type ||
        draw.index_type != run.index_type || draw.vs_sgprs != run.vs_sgprs ||
        draw.ps_sgprs != run.ps_sgprs) {
        return kMemberEpochRegs;
    }
    // True when a register the record has seen now holds another value. With seen = 0b101 only
    // registers 0 and 2 are compared; the others cannot refuse the draw. The cap of 16 keeps the
    // index inside the stage's half of user_data.
    const auto rewritten = [&](std::span<const u32> live, u32 seen, u32 first) {
        for (u32 r = 0; r < std::min<size_t>(live.size(), kNrFrontUserRegs); ++r) {
            if ((seen >> r & 1) != 0 && live[r] != entry.user_data[first + r]) {
                return true;
            }
        }
        return false;
    };
    if (rewritten(draw.vs_user_data, entry.vs_seen, 0) ||
        rewritten(draw.ps_user_data, entry.ps_seen, kNrFrontUserRegs)) {
        return kMemberEpochRegs;
    }
    // These sizes come from the ring and drive the resize and the copies below, so they are
    // bounded first: flat has room for kMemberMaxFlat words per stage and no more.
    if (entry.pipeline == 0 || entry.vs_ud_dwords > kMemberMaxFlat ||
        entry.ps_ud_dwords > kMemberMaxFlat || entry.layout_bytes < kMemberMinVertexInputs ||
        entry.layout_bytes > kMemberMaxVertexInputs || entry.layout_bytes % 4 != 0) {
        return kMemberRingStale;
    }
    // The member's pipeline may differ from the head's, but both stages must be the same objects,
    // because the blocks below are written with run.vertex and run.pixel.
    const RunStages stages = stages_of(reinterpret_cast<const void*>(entry.pipeline));
    if (stages.vertex != run.vertex || stages.pixel != run.pixel) {
        return kMemberInfos;
    }
    // The payload: the flattened words of both stages, padding to 8 bytes,
    // then the vertex inputs.
    const u32 n_vs = entry.vs_ud_dwords;
    // Without a pixel stage no pixel words are used, yet flat_bytes still counts those in the
    // record: the place of the vertex inputs depends on what the writer stored, not on what is
    // used here.
    const u32 n_ps = run.pixel != nullptr ? entry.ps_ud_dwords : 0;
    const u64 flat_bytes = 4 * u64{entry.vs_ud_dwords + entry.ps_ud_dwords};
    const u64 pixel_block = run.pixel != nullptr ? CpSplit::StageBlockBytes(16, n_ps) : 0;
    const u64 vertex_block = CpSplit::StageBlockBytes(16, n_vs);
    // Scratch holds the pixel block if there is one, then the vertex block, then the vertex
    // inputs. It gets its full size once, before pointers into it are taken, since a later resize
    // could move the buffer.
    scratch.resize(pixel_block + vertex_block + entry.layout_bytes);
    thread_local std::array<u32, 2 * kMemberMaxFlat> flat;
    // A failed copy does not return at once. The blocks are then built from whatever flat holds,
    // and the check after them rejects the result.
    bool copied = ReadPayload(slot, entry, 0, flat.data(), flat_bytes);
    u8* inputs = scratch.data() + pixel_block + vertex_block;
    copied =
        copied && ReadPayload(slot, entry, NrFrontAlign8(flat_bytes), inputs, entry.layout_bytes);
    const std::span<const u32> user{entry.user_data};
    u8* at = scratch.data();
    if (run.pixel != nullptr) {
        // The record stores the program address without its low 8 bits, so 0x1234 becomes
        // 0x123400. The pixel words follow the vertex stage's in flat, hence the start at n_vs.
        const CpSplit::BoundStage pixel{run.pixel, user.subspan(kNrFrontUserRegs, 16),
                                        std::span<const u32>{flat.data() + n_vs, n_ps},
                                        u64{entry.ps_program} << 8};
        at += CpSplit::WriteStageBlock(at, kNrFrontPixelSlot, pixel);
    }
    const CpSplit::BoundStage vertex{run.vertex, user.subspan(0, 16),
                                     std::span<const u32>{flat.data(), n_vs},
                                     u64{entry.vs_program} << 8};
    CpSplit::WriteStageBlock(at, kNrFrontVertexSlot, vertex);
    // Has to come after both payload copies and before the head is interpreted: until the stamp is
    // confirmed, the counts in it may belong to another record.
    if (!copied || !NrFrontStampHolds(slot, number)) {
        return kMemberPayload;
    }
    CpSplit::VertexInputsHead head;
    std::memcpy(&head, inputs, sizeof(head));
    // The size must follow from the counts: 3 attributes and 2 bindings give 96 + 32 + 16 = 144
    // bytes. An attribute count equal to the run's also keeps the prefix loop below within what
    // OpenRun filled.
    if (head.attribute_count != run.attribute_count ||
        entry.layout_bytes != u64{head.attribute_count} * 32 + u64{head.binding_count} * 16 + 16) {
        return kMemberViCount;
    }
    // The flattened words were read from guest tables at the call; the game
    // may have written them since (the section lies behind the inputs, whose
    // size is known good from here on).
    if (!SourcesHold(slot, entry, NrFrontAlign8(flat_bytes) + entry.layout_bytes)) {
        return kMemberSources;
    }
    // The member takes over the generation of the run's head, so the value in its own payload is
    // overwritten.
    head.generation = run.vi_generation;
    std::memcpy(inputs, &head, sizeof(head));
    for (u32 a = 0; a < head.attribute_count; ++a) {
        // Replaces the first half of each 32-byte attribute with the one from the head draw. The
        // second half, with address, size and range, stays the member's own.
        std::memcpy(inputs + 16 + 32 * a, run.prefixes[a].data(), 16);
    }
    out.stage_count = run.pixel != nullptr ? 2 : 1;
    out.vertex_inputs_bytes = entry.layout_bytes;
    return kMemberTaken;
}

// Reads the guest words named by each range again and sums their hashes; word total and sum must
// both equal the head's. A section without ranges holds only if its head states 0 words and a hash
// of 0.
bool SourcesHold(u32 slot, const DrawRecord& entry, u64 offset) {
    // The head and the first range in one copy (the writer reserved room
    // for the most ranges behind the inputs), the other ranges after it.
    struct {
        SourcesHead head;
        std::array<SourceRange, kMaxSources> ranges;
    } section;
    if (!ReadPayload(slot, entry, offset, &section, sizeof(SourcesHead) + sizeof(SourceRange))) {
        return false;
    }
    const SourcesHead& head = section.head;
    // The count is tested before it sizes the second copy, so the copy cannot run past the ranges
    // array.
    if (head.count > kMaxSources || head.words > kMaxSourceWords ||
        (head.count > 1 &&
         !ReadPayload(slot, entry, offset + sizeof(SourcesHead) + sizeof(SourceRange),
                      &section.ranges[1], sizeof(SourceRange) * u64{head.count - 1}))) {
        return false;
    }
    u64 hash = 0;
    u32 total = 0;
    std::array<u32, 64> words;
    for (u32 i = 0; i < head.count; ++i) {
        const SourceRange& range = section.ranges[i];
        // total never exceeds head.words, so the subtraction cannot wrap. With 10 words announced
        // and 6 already used, a range of 5 is refused because only 4 are left.
        if (range.words == 0 || range.words > head.words - total || range.address % 4 != 0) {
            return false;
        }
        // Reads in pieces of at most 64 words: a range of 150 takes 64, 64 and 22.
        for (u32 done = 0; done < range.words; done += static_cast<u32>(words.size())) {
            const u32 n = std::min<u32>(range.words - done, static_cast<u32>(words.size()));
            const u64 address = range.address + 4 * u64{done};
            if (!GuestMemory::Read(address, words.data(), 4 * u64{n})) {
                return false;
            }
            for (u32 w = 0; w < n; ++w) {
                // Each word is hashed together with its address. As the hashes are added up,
                // neither the order nor the split into pieces changes the result.
                hash += SourceWordHash(address + 4 * u64{w}, words[w]);
            }
        }
        total += range.words;
    }
    return total == head.words && hash == head.hash;
}

// Closes the run before anything else, so each refusal leaves it closed. Fields of an earlier run
// may then still be in place; they are valid only while open is set.
bool OpenRun(NativeRun& run, const HeadDraw& head, StagesOf stages_of) {
    run.open = false;
    if (!head.index2 || !head.tag.valid || head.vertex_inputs_bytes == 0 || !head.eligible ||
        head.pipeline == nullptr || head.vertex_inputs == nullptr) {
        return false;
    }
    const u32 slot = head.tag.Ring();
    DrawRecord entry{};
    // Only a derived record at position 0 can head a run, and a length below 2 would leave no
    // member to build.
    if (g_rings[slot].load(std::memory_order_acquire) == nullptr ||
        !ReadRecord(slot, head.tag.index_word, entry) || entry.packet != head.packet_address ||
        entry.position != 0 || entry.run_length < 2 || entry.derived == 0) {
        return false;
    }
    const RunStages stages = stages_of(head.pipeline);
    // A missing pixel stage is allowed and stored as null, which BuildMember takes as a run with
    // the vertex stage alone.
    if (!stages.plain || stages.vertex == nullptr) {
        return false;
    }
    CpSplit::VertexInputsHead inputs;
    std::memcpy(&inputs, head.vertex_inputs, sizeof(inputs));
    // Bounds the count before the loop below fills one prefix per attribute.
    if (inputs.attribute_count > kMemberMaxAttributes) {
        return false;
    }
    run.head_ring = head.tag.ring_word;
    run.head_index = head.tag.index_word;
    // The head itself is position 0, so the next record expected is number 1 of the run.
    run.k = 1;
    run.epoch = head.epoch;
    run.pipeline = head.pipeline;
    run.vertex = stages.vertex;
    run.pixel = stages.pixel;
    run.vi_generation = inputs.generation;
    run.attribute_count = inputs.attribute_count;
    for (u32 a = 0; a < inputs.attribute_count; ++a) {
        // Attributes follow a 16-byte head and take 32 bytes each, so attribute 2 starts at byte
        // 80.
        std::memcpy(run.prefixes[a].data(), head.vertex_inputs + 16 + 32 * a, 16);
    }
    run.primitive_type = head.primitive_type;
    run.index_type = head.index_type;
    run.vs_sgprs = head.vs_sgprs;
    run.ps_sgprs = head.ps_sgprs;
    run.compare_pending = false;
    run.open = true;
    return true;
}

// Walks both buffers with one offset, which works because the block heads must agree in their
// counts before the offset moves on. Equality is not bytewise throughout: registers that the stage
// does not need may differ.
bool CompareMember(std::span<const u8> member, std::span<const u8> blocks, u32 count,
                   u32 vertex_inputs_bytes, const std::array<u32, 6>& user_sgprs, NeedsOf needs_of,
                   const void* pipeline, bool needs_on) {
    if (member.size() < vertex_inputs_bytes) {
        return false;
    }
    u64 at = 0;
    for (u32 i = 0; i < count; ++i) {
        CpSplit::StageBlockHead a;
        CpSplit::StageBlockHead b;
        // Checked before each head is copied, as a short buffer must end in a mismatch and not in
        // a read past its end.
        if (at + sizeof(a) > member.size() || at + sizeof(b) > blocks.size()) {
            return false;
        }
        std::memcpy(&a, member.data() + at, sizeof(a));
        std::memcpy(&b, blocks.data() + at, sizeof(b));
        // The stage limit also guards the lookup in user_sgprs, which has six entries.
        if (a.info != b.info || a.pgm_base != b.pgm_base || a.stage != b.stage ||
            a.user_count != b.user_count || a.flat_count != b.flat_count || a.stage >= 6) {
            return false;
        }
        const u64 size = CpSplit::StageBlockBytes(a.user_count, a.flat_count);
        if (at + size > member.size() || at + size > blocks.size()) {
            return false;
        }
        const u32 sgprs = user_sgprs[a.stage];
        // Without the needs filter all bits are set, and each register within the limits below is
        // compared.
        const u32 mask = needs_on && needs_of != nullptr
                             ? needs_of(reinterpret_cast<const void*>(a.info), a.stage, pipeline)
                             : 0xFFFFFFFF;
        const auto word = [](std::span<const u8> bytes, u64 offset) {
            u32 value;
            std::memcpy(&value, bytes.data() + offset, 4);
            return value;
        };
        const u64 regs = at + sizeof(a);
        // With 4 user registers and a mask of 0b1010, only registers 1 and 3 are compared.
        for (u32 r = 0; r < std::min({sgprs, 16u, a.user_count}); ++r) {
            if (((mask >> r) & 1) != 0 &&
                word(member, regs + 4 * r) != word(blocks, regs + 4 * r)) {
                return false;
            }
        }
        const u64 flat = regs + 4 * u64{a.user_count};
        for (u32 j = 0; j < a.flat_count; ++j) {
            // The first 16 flattened words follow the register rule, so one of them at or above
            // sgprs is skipped. From word 16 on each is compared, and the mask is not shifted that
            // far.
            const bool compared = j >= 16 || (j < sgprs && ((mask >> j) & 1) != 0);
            if (compared && word(member, flat + 4 * j) != word(blocks, flat + 4 * j)) {
                return false;
            }
        }
        at += size;
    }
    // at now stands behind the last block, where the vertex inputs begin in both buffers. These
    // must match byte for byte.
    if (at + vertex_inputs_bytes > member.size() || at + vertex_inputs_bytes > blocks.size()) {
        return false;
    }
    return std::memcmp(member.data() + at, blocks.data() + at, vertex_inputs_bytes) == 0;
}

std::string MembersLine(const MemberCounts& c) {
    // Yields 0 when nothing has been counted yet, so the line can be printed at any time.
    const auto mean = [](u64 sum, u64 n) {
        return n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(n);
    };
    return fmt::format("NativeRec members: taken={} refused={} (why 0 tag/mode 1 ring/stale 2 run "
                       "order 3 epoch/regs 4 infos 5 class/skip 6 vi count 7 payload: {} {} {} {} "
                       "{} {} {} {}) | mode-3 compare ok={} MISMATCH={} | front cycles per draw: "
                       "member {:.0f} normal EmitDraw {:.0f} (n={})",
                       c.taken, c.refused, c.why[0], c.why[1], c.why[2], c.why[3], c.why[4],
                       c.why[5], c.why[6], c.why[7], c.compare_ok, c.compare_mismatch,
                       mean(c.member_cycles, c.taken), mean(c.normal_cycles, c.normal_draws),
                       c.normal_draws);
}

FrontCensus& Census() {
    return g_nr_front_census;
}

// Takes the census of one draw: how its record fits the run being followed, then registers, index
// range and instances, and last the payload if the record was derived. It only counts and warns.
void NativeRecFront(const CensusDraw& draw) {
    FrontCensus& c = g_nr_front_census;
    ++c.draws;
    // Each way out goes through here, so a draw that returns early still triggers the log when it
    // completes an interval.
    const auto done = [] { NativeRecFrontLog(); };
    if (!draw.index2 || !draw.tag.valid) {
        return done();
    }
    ++c.tagged;
    const u32 slot = draw.tag.Ring();
    if (g_rings[slot].load(std::memory_order_acquire) == nullptr) {
        ++c.no_ring;
        return done();
    }
    DrawRecord entry{};
    if (!ReadRecord(slot, draw.tag.index_word, entry) || entry.packet != draw.packet_address) {
        ++c.stale;
        return done();
    }
    if (entry.position != 0) {
        ++c.members;
        c.gap_dwords += entry.walked;
        // The member continues the tracked run only if ring, head and position all match; the
        // pipeline and epoch comparisons would otherwise refer to another run's head.
        if (entry.tag == c.track_ring && entry.head == c.track_head &&
            entry.position == c.track_expected) {
            const bool moved = draw.pipeline != c.track_pipeline;
            c.pipeline_moved += moved ? 1 : 0;
            c.epoch_moved += draw.epoch != c.track_epoch ? 1 : 0;
            if (entry.derived != 0) {
                ++c.derived_members;
                c.derived_moved += moved ? 1 : 0;
            }
        } else {
            ++c.broken;
        }
        // Set after a break as well, so one gap counts once: with positions 1, 2, 4, 5 of the
        // tracked run, 4 is broken and 5 fits again.
        c.track_expected = entry.position + 1;
    } else {
        ++c.runs;
        const u32 length = std::max<u32>(entry.run_length, 1);
        // The bucket is the base-2 logarithm, capped at 7: length 5 falls into bucket 2 (4-7),
        // length 300 into the last. The minimum of 1 above matters because a length of 0 would
        // give the index -1.
        ++c.heads[std::min<u32>(31 - std::countl_zero(length), 7)];
        // The whole length is added at the head, so members add nothing here when they arrive.
        if (entry.run_length >= 2) {
            c.in_run_draws += entry.run_length;
        }
        c.track_ring = entry.tag;
        c.track_head = draw.tag.index_word;
        c.track_expected = 1;
        c.track_pipeline = draw.pipeline;
        c.track_epoch = draw.epoch;
    }
    if (entry.index_addr != draw.index_address || entry.index_count != draw.index_count) {
        if (++c.index_mismatch <= kNrFrontIndexWarnings) {
            LOG_WARNING(Render, "NativeRec MISMATCH index: front {:#x} x{} record {:#x} x{}",
                        draw.index_address, draw.index_count, entry.index_addr, entry.index_count);
        }
    }
    if (entry.instance_seen != 0) {
        // Counts of 0 and 1 are treated as equal on both sides.
        if (std::max<u32>(entry.instance_count, 1) != std::max<u32>(draw.instances, 1)) {
            ++c.instances_mismatch;
        }
    } else {
        ++c.instances_unknown;
    }
    if (draw.real) {
        c.other_stage += draw.other_stage ? 1 : 0;
        const auto stage = [&](std::span<const u32> user, u32 sgprs, u32 known, u32 offset,
                               const char* name) {
            // The limit of 16 keeps a stage inside its own half of user_data, and the index inside
            // the span passed in.
            const u32 n = std::min<u32>({sgprs, 16, static_cast<u32>(user.size())});
            for (u32 i = 0; i < n; ++i) {
                if (((known >> i) & 1) == 0) {
                    ++c.ud_unknown;
                } else if (user[i] == entry.user_data[offset + i]) {
                    ++c.ud_ok;
                } else if (++c.ud_mismatch <= kNrFrontUdWarnings) {
                    LOG_WARNING(Render,
                                "NativeRec MISMATCH ud: stage {} reg {} front {:#x} record {:#x} "
                                "(run k {}, gap {} dw)",
                                name, i, user[i], entry.user_data[offset + i], entry.position,
                                entry.walked);
                }
            }
        };
        stage(draw.vs_user_data, draw.vs_sgprs, entry.vs_seen, 0, "VS");
        stage(draw.ps_user_data, draw.ps_sgprs, entry.ps_seen, 16, "PS");
    }
    // The payload checks below need a derived record and a real draw. One that passes this test
    // but is not published counts neither as derived nor as not derived.
    if (entry.derived == 0 || !draw.real) {
        ++c.not_derived;
        return done();
    }
    if (!draw.published) {
        return done();
    }
    ++c.derived;
    const bool pipeline_differs = reinterpret_cast<const void*>(entry.pipeline) != draw.pipeline;
    c.pipeline_differs += pipeline_differs ? 1 : 0;
    // The payload: the vertex stage's flattened words, the pixel stage's,
    // padding to 8 bytes, then the vertex inputs. A stage's words are read
    // only when the entry holds as many as the front bound.
    thread_local std::vector<u32> flat;
    // Turns false at the first failed payload read and stops the later ones. The comparisons then
    // ran on unusable words, so their verdicts are dropped below.
    bool read = true;
    const auto stage_flat = [&](std::span<const u32> front, u32 count, u64 offset, u32 sgprs,
                                u32 needs, u32 known) {
        // A differing word count is a mismatch by itself and is reported without touching the
        // payload.
        if (front.size() != count) {
            return false;
        }
        flat.resize(count);
        read = read && ReadPayload(slot, entry, offset, flat.data(), 4 * u64{count});
        return FlatAgrees(front, flat, sgprs, needs, known);
    };
    // Without a pixel stage the front side is empty, so a record that still holds pixel words
    // counts as a mismatch.
    const std::span<const u32> ps_flat = draw.pixel ? draw.ps_flat : std::span<const u32>{};
    const bool vs_ok = stage_flat(draw.vs_flat, entry.vs_ud_dwords, 0, draw.vs_sgprs, draw.vs_needs,
                                  entry.vs_seen);
    const bool flat_ok =
        vs_ok && stage_flat(ps_flat, entry.ps_ud_dwords, 4 * u64{entry.vs_ud_dwords}, draw.ps_sgprs,
                            draw.ps_needs, entry.ps_seen);
    bool vi_ok = true;
    if (draw.vertex_inputs != nullptr) {
        const CpSplit::VertexInputsDerived& derived = *draw.vertex_inputs;
        // Both counts are bounded before PackedSize is called, as the size it returns decides how
        // much is copied into the fixed buffer.
        vi_ok = derived.attribute_count <= CpSplit::VertexInputsDerived::kMaxAttributes &&
                derived.range_count <= CpSplit::VertexInputsDerived::kMaxRanges &&
                entry.layout_bytes == derived.PackedSize();
        if (vi_ok) {
            thread_local std::array<u8, sizeof(CpSplit::VertexInputsDerived)> inputs;
            const u64 at = NrFrontAlign8(4 * (u64{entry.vs_ud_dwords} + entry.ps_ud_dwords));
            read = read && ReadPayload(slot, entry, at, inputs.data(), entry.layout_bytes);
            vi_ok = VertexInputsAgree({inputs.data(), entry.layout_bytes}, derived);
        }
    }
    // Comes before any verdict is counted: a record replaced during the copy would otherwise show
    // up as a mismatch instead of as stale.
    if (!read || !NrFrontStampHolds(slot, draw.tag.index_word)) {
        ++c.payload_stale;
        return done();
    }
    ++(flat_ok ? c.flat_ok : c.flat_mismatch);
    if (draw.vertex_inputs != nullptr) {
        ++(vi_ok ? c.vi_ok : c.vi_mismatch);
    }
    if ((!flat_ok || !vi_ok) && ++c.a2_failures <= kNrFrontA2Warnings) {
        LOG_WARNING(Render,
                    "NativeRec a2 MISMATCH: flat {} vi {} (VS flat {} vs {} dw, pipeline {})",
                    flat_ok ? "ok" : "BAD", vi_ok ? "ok" : "BAD", entry.vs_ud_dwords,
                    draw.vs_flat.size(), pipeline_differs ? "differs" : "same");
    }
    done();
}

// The first 16 words are compared only where the register is below sgprs, needed and known; later
// words always are. With sgprs 4, needs 0b0110 and known 0b0011, only word 1 of the first 16 is
// checked.
bool FlatAgrees(std::span<const u32> front, std::span<const u32> entry, u32 sgprs, u32 needs,
                u32 known) {
    if (front.size() != entry.size()) {
        return false;
    }
    const u32 compared = needs & known;
    for (size_t j = 0; j < front.size(); ++j) {
        const bool checked = j >= 16 || (j < sgprs && ((compared >> j) & 1) != 0);
        if (checked && front[j] != entry[j]) {
            return false;
        }
    }
    return true;
}

// Compares counts, selected attribute bytes and all ranges. The generation in the head is left
// out, so two inputs that differ only there agree.
bool VertexInputsAgree(std::span<const u8> payload, const CpSplit::VertexInputsDerived& derived) {
    using Derived = CpSplit::VertexInputsDerived;
    if (derived.attribute_count > Derived::kMaxAttributes ||
        derived.range_count > Derived::kMaxRanges || payload.size() != derived.PackedSize()) {
        return false;
    }
    CpSplit::VertexInputsHead head;
    std::memcpy(&head, payload.data(), sizeof(head));
    if (head.attribute_count != derived.attribute_count ||
        head.binding_count != derived.range_count) {
        return false;
    }
    // The parts of an attribute compared, by byte offset and size: format
    // and stride, location and instance mode, address, size, range.
    constexpr std::array<std::pair<u32, u32>, 5> kCompared{
        {{0, 8}, {12, 2}, {16, 8}, {24, 4}, {28, 2}}};
    const u8* attributes = payload.data() + 16;
    for (u32 a = 0; a < derived.attribute_count; ++a) {
        const auto* theirs = attributes + 32 * u64{a};
        // The same offsets are applied to both sides, so the attribute struct must keep the
        // payload's byte layout. Bytes outside the listed parts, such as 8 to 11, may differ.
        const auto* ours = reinterpret_cast<const u8*>(&derived.attributes[a]);
        for (const auto& [offset, size] : kCompared) {
            if (std::memcmp(theirs + offset, ours + offset, size) != 0) {
                return false;
            }
        }
    }
    const u8* ranges = attributes + 32 * u64{derived.attribute_count};
    // Ranges take 16 bytes each and are compared in order, so the same ranges in another sequence
    // do not agree.
    return std::memcmp(ranges, derived.ranges.data(), 16 * u64{derived.range_count}) == 0;
}

// Shares and means fall back to 0 when their divisor is 0. The printed totals cover the time since
// the counters started, as logging does not reset them.
std::string FrontLine(const FrontCensus& c) {
    std::string heads;
    for (const u64 n : c.heads) {
        heads += fmt::format(" {}", n);
    }
    return fmt::format(
        "NativeRec front: draws={} tagged={} no_ring={} stale={} | runs={} members={} (draws in "
        "runs of 2+ {:.1f}%) broken={} pipeline_moved={} epoch_moved={} | ud regs ok={} "
        "MISMATCH={} unknown={} | index MISMATCH={} instances MISMATCH={} unknown={} | "
        "other-stage draws={} | gap dwords per member {:.1f} | heads by run length "
        "1/2-3/4-7/8-15/16-31/32-63/64-127/128+:{}",
        c.draws, c.tagged, c.no_ring, c.stale, c.runs, c.members,
        c.tagged == 0 ? 0.0 : 100.0 * static_cast<double>(c.in_run_draws) / c.tagged, c.broken,
        c.pipeline_moved, c.epoch_moved, c.ud_ok, c.ud_mismatch, c.ud_unknown, c.index_mismatch,
        c.instances_mismatch, c.instances_unknown, c.other_stage,
        c.members == 0 ? 0.0 : static_cast<double>(c.gap_dwords) / c.members, heads);
}

std::string FrontA2Line(const FrontCensus& c) {
    return fmt::format("NativeRec front a2: derived={} not_derived={} pipeline differs={} | flat "
                       "ok={} MISMATCH={} | vertex inputs ok={} MISMATCH={} | payload stale={} | "
                       "derived members={} of which the pipeline moved={}",
                       c.derived, c.not_derived, c.pipeline_differs, c.flat_ok, c.flat_mismatch,
                       c.vi_ok, c.vi_mismatch, c.payload_stale, c.derived_members, c.derived_moved);
}

void NativeRecFrontLog() {
    const FrontCensus& c = g_nr_front_census;
    if (c.draws % kNrFrontLogEvery != 0) {
        return;
    }
    LOG_INFO(Render, "{}", FrontLine(c));
    LOG_INFO(Render, "{}", FrontA2Line(c));
}

// Copies the entry between two reads of its stamp and accepts it only if both show the expected
// value. On false, out may hold a partial copy and must not be used.
bool ReadUnion(u32 slot, u32 index, u32 stamp, RunUnion& out) {
    if (slot >= kSlots) {
        return false;
    }
    RunUnion* unions = g_unions[slot].load(std::memory_order_acquire);
    if (unions == nullptr) {
        return false;
    }
    // Entries are reused in a circle, so an index alone does not identify one; the expected stamp
    // does.
    RunUnion& entry = unions[index % kUnions];
    std::atomic_ref<u32> word{entry.stamp};
    if (word.load(std::memory_order_acquire) != stamp) {
        return false;
    }
    LoadWords(&out, &entry, sizeof(RunUnion));
    // Keeps the copy's loads ahead of the second stamp read, which could otherwise miss a write
    // that began during the copy. The stamp inside the copy is tested as well.
    std::atomic_thread_fence(std::memory_order_acquire);
    return word.load(std::memory_order_relaxed) == stamp && out.stamp == stamp;
}

} // namespace AmdGpu::NativeRec
