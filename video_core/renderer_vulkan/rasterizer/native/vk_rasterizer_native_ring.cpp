// GPU record rings in the rasterizer: the ring preparation of a run that
// opens in GPU mode 1 or 3, the writers of its members, and the ring-join
// check of a later draw (see vk_native_ring_prep.h for the table and
// vk_native_ring.h for the members' placement).
//
// Ring preparation reads what native recording wrote on the game's threads
// (the opener's front ring entry, the union record of its recorded run, the
// members' entries) through stamped copies, and trusts nothing it cannot
// check against the opener's own bindings: every member range must lie in
// the buffer the opener's slot, stream or indices are bound to, and every
// span the members read is synchronised (or found unchanged since its last
// synchronisation) before the run draws.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

namespace Vulkan {

namespace {

namespace NR = AmdGpu::NativeRec;

constexpr u32 kRingRangeLookup = 23; // the buffer cache's lookup labels
constexpr u32 kRingBaseLookup = 29;
constexpr u32 kRingIndxOffset = 0xA102; // VGT_INDX_OFFSET
constexpr u32 kRingVsUserData = 0x2C4C; // SPI_SHADER_USER_DATA_VS_0
constexpr u32 kRingPsUserData = 0x2C0C; // SPI_SHADER_USER_DATA_PS_0

// Buffers are compared as plain integers throughout the ring code. A null buffer turns into 0,
// which is also how an unbound stream or a missing records buffer is stored.
u64 RingHandle(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

// The rasterizer's buffers as the ring preparation asks for them: ranges
// through the runs' buffer range cache, bases through the buffer cache.
class RingBuffers final : public NativeRingBuffers, public NativeRangeCache::Lookup {
public:
    RingBuffers(VideoCore::BufferCache& cache_, NativeRangeCache& ranges_)
        : cache{cache_}, ranges{ranges_} {}

    // Passes this object on as the lookup, so the range cache can ask the two-argument BufferAt
    // below for the buffer's extent when what it remembers does not settle the range.
    bool Holds(u32 memo, u64 handle, u64 begin, u64 end, u64& base) override {
        return ranges.Holds(memo, handle, begin, end, *this, base);
    }
    // Asks for a single byte, since the caller wants only the buffer's identity and base. On
    // failure handle and base are left unwritten, so they may be read only after true.
    bool BufferAt(u64 address, u64& handle, u64& base) override {
        VideoCore::Buffer* found = cache.NativeBufferAt(address, 1, kRingBaseLookup);
        if (found == nullptr) {
            return false;
        }
        handle = RingHandle(found->Handle());
        base = found->CpuAddr();
        return true;
    }
    // Returns the buffer's whole extent rather than the range asked for, with an exclusive end, so
    // one answer can serve later ranges in the same buffer. An empty result means no buffer holds
    // the range.
    NativeRangeBuffer BufferAt(u64 begin, u64 end) override {
        VideoCore::Buffer* found = cache.NativeBufferAt(begin, end - begin, kRingRangeLookup);
        if (found == nullptr) {
            return {};
        }
        return {RingHandle(found->Handle()), found->CpuAddr(),
                found->CpuAddr() + found->SizeBytes()};
    }

private:
    VideoCore::BufferCache& cache;
    NativeRangeCache& ranges;
};

} // namespace

// Compares the opener's record in its job slot's GPU ring with what the binding has just pushed
// and bound. NativeRingPrepare calls it before it relies on anything the recorded run says.
bool Rasterizer::NativeRingOpenerCurrent(const AmdGpu::NativeRec::DrawRecord& entry, u32 slot,
                                         const std::array<u64, 40>& guest) const {
    const u8* recs = NR::g_gpu_recs[slot].load(std::memory_order_acquire);
    if (recs == nullptr) {
        return false;
    }
    NativeMemberRecord record;
    // Ring positions repeat, so a member's record lies at its number modulo the ring's length. The
    // product is formed in 64 bits, and the words are copied out first so that the check works on
    // one local copy.
    NR::LoadWords(&record, recs + u64{rec_member % NR::kRingRecords} * NR::GpuRecord::Bytes,
                  sizeof(record));
    // Slots in exec_buffers are left out of the comparison, because the run takes them from the
    // opener and not from the records. With slot_mask 0b111 and exec_buffers 0b010, the mask
    // passed on is 0b101.
    return NativeRingRecordMatches(record, static_cast<u32>(entry.inherited_push & 0xffff),
                                   native_run.slot_mask & ~entry.exec_buffers, push_data.ud_regs,
                                   guest);
}

// Checks the next prepared member against three sources: its own ring record, the values the table
// holds for the whole run, and the stream addresses noted when NativeRingPrepare placed it. A
// difference in one of them makes the prepared member unusable.
bool Rasterizer::NativeRingMemberCurrent(const NativePrepEntry& member) const {
    const NativeRingState& ring = native_ring;
    const NativeRun& run = native_run;
    const u8* recs = NR::g_gpu_recs[(rec_tag >> 28) & 0xF].load(std::memory_order_acquire);
    // The member's index in the batch, which is also its index in ring.members because RingTable
    // fills both in the same order. With first 102 and next 104, p is 2. If next were below first,
    // the unsigned difference would wrap to a huge value and fail the bounds check.
    const u32 p = native_prep.next - native_prep.first;
    if (recs == nullptr || p >= native_prep.count || p >= ring.members.size()) {
        return false;
    }
    NativeMemberRecord record;
    NR::LoadWords(&record, recs + u64{rec_member % NR::kRingRecords} * NR::GpuRecord::Bytes,
                  sizeof(record));
    // Covered slots that keep the opener's binding for the whole run. They are taken out of the
    // record comparison and checked against the opener's guest addresses further down instead.
    const u64 fixed = run.ring_fixed_slots & run.slot_mask;
    if (!NativeRingRecordMatches(record, run.ring_ud_mask, run.slot_mask & ~fixed, member.user_data,
                                 member.slot_base)) {
        return false;
    }
    // These registers have one value in the table for the whole run, so a member that needs
    // another value would be drawn with the wrong user data.
    for (u32 d = 0; d < 16; ++d) {
        if ((run.ring_ud_mask >> d & 1) != 0 && member.user_data[d] != ring.table.fixed_ud[d]) {
            return false;
        }
    }
    // Visits the set bits from the lowest up, as mask & (mask - 1) clears the lowest one. A mask
    // of 0b1010 gives slot 1, then slot 3.
    for (u64 mask = fixed; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if (member.slot_base[s] != ring.opener_guest[s]) {
            return false;
        }
    }
    for (u32 k = 0; k < std::min<u32>(run.stream_count, 16); ++k) {
        if (member.stream_base[k] != ring.members[p].stream_address[k]) {
            return false;
        }
    }
    return true;
}

// Works in stages: identify the recorded draw, build the table from the union, place the members,
// synchronise the spans, then publish. The table, the count and the run's masks are set only in
// the last stage, so a refusal leaves no batch behind and NativeOpen goes on with an ordinary run
// block.
bool Rasterizer::NativeRingPrepare(const GraphicsPipeline& pipeline,
                                   const AmdGpu::CpSplit::VertexInputsPayload& payload,
                                   const std::array<u64, 40>& guest,
                                   const std::array<u32, 40>& offsets,
                                   const std::array<u32, 40>& ranges, NativeTable& staging) {
    (void)pipeline;
    NativeRingState& ring = native_ring;
    NativeRingStats& stats = ring.stats;
    // Cleared before the first check, because NativeRingWrite and NativeRingVerifyWrite take their
    // batch from this count, and a refused opening must not leave them the previous run's members.
    ring.count = 0;
    ring.captured = false;
    ++ring.phases.ring_timed;
    u64 mark = Common::FencedRDTSC();
    // Adds the cycles since the last mark to one phase and moves the mark on, so consecutive
    // phases meet without a gap or an overlap.
    const auto phase = [&](u32 i) {
        const u64 now = Common::FencedRDTSC();
        ring.phases.ring_cycles[i] += now - mark;
        mark = now;
    };
    // Counts the refusal and logs only the first of each reason. Bit 0 of native_ring_logged
    // belongs to the first successful run, so the reasons start at bit 4: reason 3 uses bit 7. The
    // time since the last mark goes to the check phase.
    const auto refuse = [&](NativeRingPrepRefusal refusal) {
        const u32 r = static_cast<u32>(refusal);
        ++stats.refused[r];
        if ((native_ring_logged >> (4 + r) & 1) == 0) {
            native_ring_logged |= 1u << (4 + r);
            LOG_INFO(Render_Vulkan, "NativeGpu: first ring run refused ({})",
                     NativeRingPrepRefusalName(refusal));
        }
        phase(NativePrepPhases::kRingCheck);
        return false;
    };
    const int gpu_mode = NR::g_gpu_mode;

    // The opener's job slot, its rings and the lifetime window.
    if (rec_tag == 0) {
        return refuse(NativeRingPrepRefusal::NoTag);
    }
    // The job slot is the tag's top four bits, so a tag of 0x30000012 means slot 3.
    const u32 slot = rec_tag >> 28;
    const NR::RingEntry* front = NR::g_rings[slot].load(std::memory_order_acquire);
    vk::Buffer records{};
    if (gpu_mode == 1 && native_gpu_rings != nullptr) {
        records = native_gpu_rings->Handle(slot);
    }
    // Mode 1 binds the whole ring as one storage buffer, so the device must allow a range that
    // long. Mode 3 only reads the records on the CPU and needs no buffer, which leaves records
    // null there.
    if (front == nullptr || NR::g_unions[slot].load(std::memory_order_acquire) == nullptr ||
        (gpu_mode == 3 && NR::g_gpu_recs[slot].load(std::memory_order_acquire) == nullptr) ||
        (gpu_mode == 1 &&
         (!records || kNativeGpuRingBytes > instance.GetLimits().maxStorageBufferRange))) {
        return refuse(NativeRingPrepRefusal::NoRing);
    }
    // Ring places are reused, so a member too far behind the job's next number may already have
    // been overwritten by a later one.
    const u64 job_next = NR::g_job_next[slot].value.load(std::memory_order_acquire);
    if (!NativeWithinLifetime(job_next, rec_member, NativeLifetimeWindow())) {
        return refuse(NativeRingPrepRefusal::Lifetime);
    }

    // The opener's entry and its run's union record.
    NR::DrawRecord entry;
    // A successful copy alone does not prove that it is this draw's entry. The packet and the tag
    // tie it to the draw, and the exit state shows that recording finished it.
    if (!NR::ReadRecord(front, rec_member, entry) || entry.packet != rec_key ||
        entry.tag != rec_tag || entry.exit_state != NR::kExitDone) {
        return refuse(NativeRingPrepRefusal::Record);
    }
    // The opener's own ring record must hold what its binding pushed and
    // bound now: a game that rewrote the draw's user data after its call
    // left a record the run must not draw from.
    if (!NativeRingOpenerCurrent(entry, slot, guest)) {
        return refuse(NativeRingPrepRefusal::Record);
    }
    if (native_run.colour) {
        // A colour run's images: the opener's key must be the one native
        // recording hashed at the call (unless recording resolved the
        // member's images itself), since the members share its slots.
        const u32 word = static_cast<u32>(entry.item_word);
        // The low 31 bits hold the key's length and the top bit says that recording resolved the
        // images itself. A word of 0x80000020 means a length of 32 with no hash comparison, but
        // the length must still agree.
        if ((word & 0x7fffffffu) != native_run.image_key_count) {
            return refuse(NativeRingPrepRefusal::ImageKey);
        }
        if ((word >> 31) == 0 &&
            A2::RecordItemHash({native_image_key.data(), native_run.image_key_count}) !=
                entry.item_hash) {
            return refuse(NativeRingPrepRefusal::ImageKey);
        }
    }
    const u32 position = entry.position;
    // The opener need not be the first draw of its recorded run, so the head is the member at
    // position 0 and the opener lies position places after it.
    const u32 head = position == 0 ? rec_member : entry.head;
    NR::RunUnion u;
    if (!NR::ReadUnion(slot, entry.union_number, head + 1, u) || u.members <= position + 1) {
        return refuse(NativeRingPrepRefusal::Union);
    }
    // Only the members after the opener count. With 5 members and the opener at position 1, 3 are
    // left. The check above has refused a run with none left, so the subtraction cannot wrap.
    const u32 n = std::min<u32>(u.members - position - 1, kNativePrepMax);
    // Brings the remembered ranges to the buffer cache's present generation before the table is
    // built from them, since an older answer may name a buffer that has gone.
    ring.ranges.Sync(buffer_cache.Generation());
    phase(NativePrepPhases::kRingCheck);

    // The table from the union.
    const AmdGpu::Regs& regs = Registers();
    NativeRingOpener opener;
    opener.member = rec_member;
    opener.slot_mask = native_run.slot_mask;
    opener.guest = guest;
    opener.offset = offsets;
    opener.range = ranges;
    opener.slot_buffer = native_run.slot_buffer;
    opener.user_data = push_data.ud_regs;
    opener.colour = native_run.colour;
    opener.stream_count = std::min<u32>(native_run.stream_count, 16);
    for (u32 k = 0; k < opener.stream_count; ++k) {
        opener.stream_buffer[k] = native_run.stream_buffer[k];
        opener.stream_binding[k] = payload.attributes[k].location;
    }
    opener.index_buffer = native_run.index_buffer;
    // Page-table runs: the variant translates the records' guest addresses
    // through the buffer cache's device-address page table.
    opener.page_table = native_pt_on;
    if (native_pt_on) {
        opener.page_table_address = buffer_cache.PageTableBuffer().BufferDeviceAddress();
        opener.fault_address = buffer_cache.Faults().Bitmap().BufferDeviceAddress();
    }
    RingBuffers buffers{buffer_cache, ring.ranges};
    NativeRingUnionTable built;
    // The table goes into a local first, because a span refused further down must leave the
    // published table and the caller's staging copy untouched.
    if (const NativeRingPrepRefusal refusal =
            NativeRingTableFromUnion(opener, entry, u, buffers, built);
        refusal != NativeRingPrepRefusal::None) {
        return refuse(refusal);
    }
    phase(NativePrepPhases::kRingTable);

    // The members, until one does not fit.
    NativeRingMembersInput in;
    in.head = head;
    in.position = position;
    in.count = n;
    in.index_size = native_run.index_size;
    // The run binds the index buffer whole: first indices count from its
    // start.
    in.index_begin = built.index_base;
    in.vgt_indx_offset = regs.reg_array[kRingIndxOffset];
    in.colour = native_run.colour;
    in.stream_count = opener.stream_count;
    for (u32 k = 0; k < in.stream_count; ++k) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload.attributes[k];
        if (attribute.range_index != AmdGpu::CpSplit::VertexInputsDerived::kNoRange) {
            in.stream_address[k] = attribute.address;
            // A rebased run binds the stream from its base vertex's start:
            // members count their vertices from there.
            if (native_run.rebased && !native_run.colour && attribute.per_instance == 0 &&
                native_run.stream_stride[k] != 0 && native_run.stream_buffer[k] != 0) {
                // Moves the address back to vertex 0 of the rebased stream. With base vertex 100,
                // stride 32 and address 0x20C80, 3200 bytes come off and leave 0x20000.
                // Per-instance streams are skipped, as a vertex offset does not move them.
                in.stream_address[k] -= u64{native_run.base_vertex} * native_run.stream_stride[k];
            }
        }
        in.stream_stride[k] = native_run.stream_stride[k];
        in.stream_instance[k] = attribute.per_instance;
    }
    u32 stop = kNativeRingStopNone;
    // Placement may end early, and the members placed up to there still make a usable batch. Only
    // a batch of zero is refused.
    const u32 placed = NativeRingMembers(front, entry, in, ring.members, stop);
    // The counted stop reasons begin at kNativeRingStopEntry, so the subtraction gives the index
    // into the counters. The lower bound comes first to keep that unsigned subtraction from
    // wrapping.
    if (stop != kNativeRingStopNone && stop >= kNativeRingStopEntry &&
        stop - kNativeRingStopEntry < stats.stops.size()) {
        ++stats.stops[stop - kNativeRingStopEntry];
    }
    phase(NativePrepPhases::kRingMembers);
    if (placed == 0) {
        return refuse(NativeRingPrepRefusal::Members);
    }

    // The spans, each synchronised once (or found unchanged since).
    static constexpr std::array<VideoCore::NativeRunAccess, 3> kAccess = {
        VideoCore::NativeRunAccess::ShaderRead, VideoCore::NativeRunAccess::VertexRead,
        VideoCore::NativeRunAccess::IndexRead};
    const u64 epoch = buffer_cache.Generation();
    const bool clocked = VideoCore::g_granule_clock_on;
    const bool span_check = Core::Switches::native_span_check;
    for (u32 i = 0; i < built.spans.Count(); ++i) {
        const NativePrepSpan& span = built.spans[i];
        // Clamped to 2 so that it can index the three entries of kAccess: shader, vertex and index
        // reads.
        const auto kind = static_cast<NativeSpanKind>(std::min<u32>(span.kind, 2));
        // Read before the span is synchronised. If it were read afterwards, a write marked in
        // between would look older than the noted clock, and a later run could take stale data for
        // unchanged.
        const u64 clock = VideoCore::g_granule_clock.load(std::memory_order_acquire);
        const NativeSpanEntry* hit =
            clocked ? ring.spans.Hit(span.buffer, kind, epoch, span.begin, span.end) : nullptr;
        // The span check: a hit over a range the buffer cache still holds
        // CPU-modified is synchronised like a miss.
        NativeSpanRecheck recheck = NativeSpanRecheck::None;
        if (hit != nullptr && span_check) {
            recheck = NativeSpanRecheckHit(
                *hit, span.begin, span.end,
                buffer_cache.Tracker().IsRegionCpuModified(span.begin, span.end - span.begin));
            if (recheck != NativeSpanRecheck::None) {
                hit = nullptr;
            }
        }
        VideoCore::BufferBarriers placed_barriers;
        bool written = false;
        // A hit skips the synchronisation and passes on the barrier answer noted with it, as 0 or
        // 1. A miss synchronises and passes -1, and written then reports what the span's entry
        // should remember.
        VideoCore::Buffer* found = buffer_cache.NativeRunSpan(
            span.begin, span.end, kAccess[static_cast<u32>(kind)], &placed_barriers, 0,
            hit == nullptr, hit != nullptr ? (hit->barrier ? 1 : 0) : -1, &written);
        // Kept even if the span is refused just below: the lookup has already entered these
        // barriers in the buffers' states, so dropping them would leave the states claiming work
        // that was not recorded.
        binder->buffer_barriers.insert(binder->buffer_barriers.end(), placed_barriers.begin(),
                                       placed_barriers.end());
        // The table was built for the buffer named in the span. If the lookup now gives another
        // one, the table's offsets would point into the wrong memory. The phase is closed first,
        // so the time spent counts as synchronisation and not as checking.
        if (found == nullptr || RingHandle(found->Handle()) != span.buffer) {
            phase(NativePrepPhases::kRingSync);
            return refuse(NativeRingPrepRefusal::Span);
        }
        if (recheck != NativeSpanRecheck::None) {
            // Asks again after the synchronisation to tell a range that it brought up to date from
            // one that is still CPU-modified.
            const bool still =
                buffer_cache.Tracker().IsRegionCpuModified(span.begin, span.end - span.begin);
            ++stats.stale_hits[NativeStaleHitIndex(recheck, still)];
        }
        if (hit != nullptr) {
            ++stats.span_hits;
        } else if (clocked) {
            ring.spans.Note(span.buffer, kind, epoch, span.begin, span.end, clock, written);
        }
        ++stats.spans;
        stats.span_bytes += span.end - span.begin;
    }
    phase(NativePrepPhases::kRingSync);

    // Publish.
    staging = built.table;
    ring.table = built.table;
    ring.count = placed;
    ring.head = head;
    // The number of the first member after the opener. With head 100 and position 1 the opener is
    // 101 and first is 102, so the writers reach the opener as first - 1.
    ring.first = head + position + 1;
    ring.records = RingHandle(records);
    ring.opener_guest = guest;
    ring.dirty_epoch = VideoCore::g_dirty_epoch.load(std::memory_order_acquire);
    ring.bc_gen = buffer_cache.Generation();
    // The registers the members leave to the execution must keep the
    // opener's values: the table holds them.
    ring.ud_mask_vs = entry.inherited_vs & 0xffff;
    ring.ud_mask_ps = entry.inherited_ps & 0xffff;
    for (u32 i = 0; i < 16; ++i) {
        // All sixteen values are stored, and the masks above say which of them a later draw has to
        // match.
        ring.ud_vs[i] = regs.reg_array[kRingVsUserData + i];
        ring.ud_ps[i] = regs.reg_array[kRingPsUserData + i];
    }
    native_run.ring_ud_mask = static_cast<u32>(entry.inherited_push);
    native_run.ring_fixed_slots = entry.exec_buffers;
    // Vertex mask in the low half, pixel mask in the high half: 0x0003 and 0x0001 pack to
    // 0x00010003.
    native_run.ring_ud_masks = ring.ud_mask_vs | ring.ud_mask_ps << 16;
    const NativeRangeCache::Counts& counts = ring.ranges.Statistics();
    ring.phases.range_memo_hits = counts.memo_hits;
    ring.phases.range_entry_hits = counts.entry_hits;
    ring.phases.range_lookups = counts.lookups;
    return true;
}

namespace {

// The prepared-member table of a ring run's members.
void RingTable(const NativeRingState& ring, u32 tag, u32 count, const NativeRun& run,
               NativePrepTable& table) {
    // Entry i must stay ring.members[i], as NativeRingMemberCurrent uses one index for both.
    for (u32 i = 0; i < count; ++i) {
        const NativeRingMember& member = ring.members[i];
        table.keys[i] = member.key;
        table.index_counts[i] = member.draw.index_count;
        table.instance_counts[i] = member.draw.instance_count;
        table.index_addrs[i] = member.index_address;
    }
    table.words_checked = false;
    table.tag = tag;
    table.first = ring.first;
    // next starts at the first member and end is exclusive: with first 102 and a count of 3, end
    // is 105.
    table.next = ring.first;
    table.end = ring.first + count;
    table.first_record = run.draws_written;
    table.count = count;
    table.dirty_epoch = ring.dirty_epoch;
    table.bc_gen = ring.bc_gen;
}

} // namespace

// Fills in the members' draw commands behind the opener's but leaves the block's count word alone.
// The indirect draw therefore does not reach them until that count is raised.
void Rasterizer::NativeRingWrite() {
    NativeRingState& ring = native_ring;
    NativeRun& run = native_run;
    NativePrepTable& table = native_prep;
    table.valid = false;
    // The block holds 64 draw commands; the opener took the first.
    const u32 n = std::min<u32>(std::exchange(ring.count, 0),
                                NativeRunBlock::kMaxDraws -
                                    std::min(run.draws_written, NativeRunBlock::kMaxDraws));
    for (u32 i = 0; i < n; ++i) {
        std::memcpy(&run.draws[run.draws_written + i], &ring.members[i].draw,
                    sizeof(NativeDrawCommand));
    }
    if (run.bindless) {
        // Runs to n inclusive, because i = 0 is the opener at first - 1, whose own ring record
        // needs the words too. NativeJoin overwrites a member's words if it resolved fresh ones.
        for (u32 i = 0; i <= n; ++i) {
            BindlessRingWrite(rec_tag, ring.first - 1 + i, run.bindless_words);
        }
    }
    // From here on NativeJoin sends each later draw through NativeRingJoinOk and
    // NativeRingJoinRecord. This holds even when n is 0 and the prepared table stays invalid.
    run.ring = true;
    run.ring_tag = rec_tag;
    run.ring_opener = ring.first - 1;
    RingTable(ring, rec_tag, n, run, table);
    table.ring_written = true;
    table.compare_only = false;
    table.valid = n > 0;
    ++ring.stats.batches;
    ring.stats.members += n;
    if ((native_ring_logged & 1) == 0) {
        native_ring_logged |= 1;
        LOG_INFO(Render_Vulkan,
                 "NativeGpu: first ring run opened at member {} of job slot {} with {} members",
                 run.ring_opener, rec_tag >> 28, n);
    }
}

// Mode 3's counterpart of NativeRingWrite: it keeps what the ring would have given in
// table.captured, and neither writes the run block nor marks the run as a ring run, so the members
// can be compared with the ordinary joins.
void Rasterizer::NativeRingVerifyWrite() {
    NativeRingState& ring = native_ring;
    NativeRun& run = native_run;
    NativePrepTable& table = native_prep;
    table.valid = false;
    const u32 n = std::min<u32>(std::exchange(ring.count, 0), static_cast<u32>(table.keys.size()));
    const u8* recs = NR::g_gpu_recs[(rec_tag >> 28) & 0xF].load(std::memory_order_acquire);
    if (recs == nullptr) {
        return;
    }
    table.captured.resize(u64{n} * kNativePrepCapturedWords);
    for (u32 i = 0; i < n; ++i) {
        // The batch may cross the ring's end, so the position is wrapped for each member
        // separately.
        const u32 position = (ring.first + i) % NR::kRingRecords;
        const NativeMemberRecord expected =
            NativeRingExpectedRecord(recs + u64{position} * NR::GpuRecord::Bytes, ring.table,
                                     run.slot_mask, run.colour, run.vbuf_mask);
        u32* at = table.captured.data() + u64{i} * kNativePrepCapturedWords;
        std::memcpy(at, &expected, sizeof(expected));
        // Each captured entry is the record followed by the draw command. The pointer counts
        // 32-bit words, hence the record's byte size divided by 4.
        std::memcpy(at + NativeRunBlock::kRecordBytes / 4, &ring.members[i].draw,
                    sizeof(NativeDrawCommand));
    }
    RingTable(ring, rec_tag, n, run, table);
    table.ring_written = false;
    table.compare_only = true;
    table.valid = n > 0;
    ring.captured = n > 0;
    ++ring.stats.verify_batches;
    ring.stats.members += n;
    if ((native_ring_logged & 1) == 0) {
        native_ring_logged |= 1;
        LOG_INFO(Render_Vulkan,
                 "NativeGpu: first ring run captured at member {} of job slot {} with {} members",
                 ring.first - 1, rec_tag >> 28, n);
    }
}

// The cheap test before a join places anything: the draw must belong to the run's recorded
// sequence, and the user data registers that the table fixes must still hold the opener's values.
bool Rasterizer::NativeRingJoinOk() {
    const NativeRun& run = native_run;
    const NativeRingState& ring = native_ring;
    NativeRingJoinRun in;
    in.ring_tag = run.ring_tag;
    in.ring_opener = run.ring_opener;
    in.draws_written = run.draws_written;
    in.ring_ud_mask = run.ring_ud_mask;
    in.ring_fixed_slots = run.ring_fixed_slots;
    in.ring_ud_masks = static_cast<u32>(run.ring_ud_masks);
    in.ud_vs = ring.ud_vs;
    in.ud_ps = ring.ud_ps;
    const AmdGpu::Regs& regs = Registers();
    const std::span<const u32, 16> vs{&regs.reg_array[kRingVsUserData], 16};
    const std::span<const u32, 16> ps{&regs.reg_array[kRingPsUserData], 16};
    const NativeRingJoinRefusal refusal = NativeRingJoinCheck(in, Core::Switches::native_ring_join,
                                                              rec_tag, rec_member, rec_key, vs, ps);
    if (refusal != NativeRingJoinRefusal::None) {
        // The reasons share indices 0 to 3, with larger ones folded into 3, because index 4 counts
        // the record mismatches found by NativeRingJoinRecord.
        ++native_ring.stats.join_refused[std::min<u32>(static_cast<u32>(refusal), 3)];
        return false;
    }
    ++native_ring.stats.join_ok;
    return true;
}

// Runs after NativeJoin has placed the draw through the ordinary lookups. It rebuilds the record
// that the variant would see from the ring and the table, and a false result makes NativeJoin
// close the run.
bool Rasterizer::NativeRingJoinRecord(const NativeMemberRecord& record) {
    const NativeRun& run = native_run;
    const NativeRingState& ring = native_ring;
    const u8* recs = NR::g_gpu_recs[(rec_tag >> 28) & 0xF].load(std::memory_order_acquire);
    if (recs == nullptr) {
        return false;
    }
    const u8* at = recs + u64{rec_member % NR::kRingRecords} * NR::GpuRecord::Bytes;
    // Setting 2 adds a detailed comparison for the statistics. The decision to join still rests on
    // the check below.
    if (Core::Switches::native_ring_join == 2) {
        NativeMemberRecord copy;
        NR::LoadWords(&copy, at, sizeof(copy));
        NativeRingCompare(&copy, ring.table, record, run.ring_ud_mask, run.slot_mask, run.colour,
                          run.draws_written, native_stats);
    }
    const NativeMemberRecord expected =
        NativeRingExpectedRecord(at, ring.table, run.slot_mask, run.colour, run.vbuf_mask);
    bool same = expected.user_data == record.user_data;
    // Limited to 40 bits because the record holds 40 slots, and a higher bit would index past its
    // arrays. The walk stops at the first slot that differs.
    for (u64 mask = run.slot_mask & ((u64{1} << 40) - 1); same && mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        same = expected.slot_offset[s] == record.slot_offset[s] &&
               expected.slot_range[s] == record.slot_range[s];
    }
    if (!same) {
        ++native_ring.stats.join_refused[4];
    }
    return same;
}

} // namespace Vulkan
