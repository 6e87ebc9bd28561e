// Draw and dispatch records of the split channel: the front's halves
// (`EmitDraw`, `EmitDispatch`), the back's (`ExecuteDrawRecord`,
// `ExecuteDispatchRecord`), the look at the next draw record, and the
// verification of what the back executes against what the front saw (the
// mirror, the stages, snapshots, re-lookups). The stage blocks both carry
// are written and read in channel/split_records.cpp.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/asc_span_stats.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/cp/native_seg_back.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"

namespace AmdGpu {

namespace {

using CpSplit::BoundStage;
using CpSplit::BoundStages;
using CpSplit::DrainReason;
using CpSplit::RecordHeader;
using CpSplit::RecordType;

// The environment is read once, at the first call, and the answer is kept for the whole run. Just
// the exact text "1" turns it on; unset, "0" or "true" leave it off. `EmitDraw` asks this before
// it derives vertex inputs for an indirect draw.
bool SplitRecDeriveIndirect() {
    static const bool on = [] {
        const char* text = Common::Switch::Env("ORVANE_DERIVE_INDIRECT");
        return text != nullptr && std::string_view{text} == "1";
    }();
    return on;
}

// Read once like the switch above. While it is off, `EmitDispatch` puts 0 in `order_id` and hands
// out no ids.
bool SplitRecGuestDispatchOrder() {
    static const bool on = [] {
        const char* text = Common::Switch::Env("ORVANE_GUEST_DISPATCH_ORDER");
        return text != nullptr && std::string_view{text} == "1";
    }();
    return on;
}

// The front's cycles per EmitDraw with and without a draw tag
// (ORVANE_DRAW_TAG), reported every 2^20 draws.
struct SplitRecTagFront {
    u64 tagged_cycles = 0;
    u64 tagged = 0;
    u64 untagged_cycles = 0;
    u64 untagged = 0;
};
SplitRecTagFront g_split_rec_tag_front;
constexpr u64 kSplitRecTagFrontEvery = 1u << 20;

// `start` is the timestamp taken near the top of `EmitDraw`, after the native member path has been
// tried, so draws that path takes are in neither mean. The statistics are a plain global without
// locking, so this must stay on the one thread that emits draws.
void SplitRecNoteTagFront(u64 start, u32 tag) {
    SplitRecTagFront& stats = g_split_rec_tag_front;
    const u64 cycles = CpSplit::Tsc() - start;
    if (tag != 0) {
        stats.tagged_cycles += cycles;
        ++stats.tagged;
    } else {
        stats.untagged_cycles += cycles;
        ++stats.untagged;
    }
    // The window counts both kinds together: 1,000,000 tagged and 48,576 untagged draws make up
    // the 1,048,576 that trigger a report.
    if (stats.tagged + stats.untagged < kSplitRecTagFrontEvery) {
        return;
    }
    // A window may hold draws of one kind alone; the other mean is then printed as 0 instead of
    // dividing by zero.
    const auto mean = [](u64 sum, u64 n) {
        return n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(n);
    };
    LOG_INFO(Render,
             "DrawTagFront: EmitDraw cycles per draw: tagged {:.0f} (n={}) untagged {:.0f} (n={})",
             mean(stats.tagged_cycles, stats.tagged), stats.tagged,
             mean(stats.untagged_cycles, stats.untagged), stats.untagged);
    // Starting again from zero makes each report cover its own window and not the whole run.
    stats = {};
}

// The tag packet behind a DRAW_INDEX_2 (dwords 6 to 9 from its header), read
// only when those dwords lie inside the buffer being parsed; 0 without one.
u32 SplitRecDrawTag(const PM4Header* packet, std::span<const u32> rest, CommandMemory memory) {
    constexpr size_t kTagFirst = 6;
    constexpr size_t kTagDwords = 4;
    // `rest` starts at the packet's header, so dwords 6 to 9 need a span of at least 10. With 9
    // the tag would be cut off by the end of the buffer, and the draw counts as untagged.
    if (packet->Opcode() != PM4ItOpcode::DrawIndex2 || rest.size() < kTagFirst + kTagDwords) {
        return 0;
    }
    std::array<u32, kTagDwords> words{};
    // Library memory is copied directly. Other memory goes through `GuestMemory::Read`, which can
    // fail, and a failed read is treated as no tag, not as an error.
    if (memory == CommandMemory::Library) {
        std::copy_n(rest.begin() + kTagFirst, kTagDwords, words.begin());
    } else if (!GuestMemory::Read(reinterpret_cast<uintptr_t>(rest.data() + kTagFirst),
                                  words.data(), sizeof(words))) {
        return 0;
    }
    // Both marker words must match before the third is believed, as these dwords may belong to an
    // unrelated packet. A tag whose value is 0 can't be told from having none.
    return words[0] == CpSplit::kDrawTagNop && words[1] == CpSplit::kDrawTagKind ? words[2] : 0;
}

// The register snapshot of a record running ahead.
void SplitRecWriteSnapshot(u8* out, const Regs& regs,
                           const std::array<CbDbExtent, Reg::NumColorBuffers>& colour,
                           CbDbExtent depth) {
    // The snapshot starts with nine words: the colour extents by index, then depth at the fixed
    // index 8. Three register windows follow in the order SH, context, uconfig. `VerifySnapshot`
    // reads exactly this layout, so the two must change together, and the caller must have set
    // aside `kSnapshotBytes` at `out`.
    std::array<u32, 9> extents{};
    for (u32 n = 0; n < Reg::NumColorBuffers; ++n) {
        extents[n] = colour[n].raw;
    }
    extents[8] = depth.raw;
    std::memcpy(out, extents.data(), sizeof(extents));
    out += sizeof(extents);
    // `base` is an index into the whole register array and `words` a count of dwords. Each call
    // moves `out` on, so the order of the calls is the layout.
    const auto window = [&](u32 base, u32 words) {
        std::memcpy(out, regs.reg_array.data() + base, u64{words} * 4);
        out += u64{words} * 4;
    };
    window(CpSplit::kSnapshotShBase, CpSplit::kSnapshotShWords);
    window(CpSplit::kSnapshotContextBase, CpSplit::kSnapshotContextWords);
    window(CpSplit::kSnapshotUconfigBase, CpSplit::kSnapshotUconfigWords);
}

// A record carries just the address of the name, so the length is found again from the terminating
// zero. The text must therefore be zero-terminated and must still exist when the back runs the
// record.
std::string_view SplitRecName(u64 name) {
    return name == 0 ? std::string_view{} : std::string_view{reinterpret_cast<const char*>(name)};
}

// Dispatch-order ids by queue: 64 compute slots and the graphics slot.
std::array<u64, 65> g_split_rec_order_ids{};
u64 g_split_rec_order_next = 0;

// Queue 0 maps to slot 64 and queue n to slot n - 1, so queue 1 uses slot 0 and queue 64 slot 63.
// An id is given at a queue's first use and kept: if queue 3 dispatches first and queue 0 second,
// they get 1 and 2. Ids start at 1, which leaves 0 free to mean "no order".
u64 SplitRecOrderId(u32 queue) {
    u64& id = g_split_rec_order_ids[queue == 0 ? 64 : (queue - 1) & 63];
    if (id == 0) {
        id = ++g_split_rec_order_next;
    }
    return id;
}

// Limits the printed warnings, not the counting: differences past the sixteenth still go into the
// totals of the periodic line.
constexpr u32 kSplitRecPrintedDiffs = 16;
constexpr u64 kSplitRecRelookupEvery = 4096;
constexpr u64 kSplitRecCheckedEvery = 65536;

} // namespace

// The front --------------------------------------------------------------------

void Liverpool::StampVertexInputs(CpSplit::VertexInputsDerived& derived) {
    // The clamp keeps the loop and the compare inside `layout`, which has room for
    // `kMaxAttributes` entries.
    const u32 count =
        std::min(derived.attribute_count, CpSplit::VertexInputsDerived::kMaxAttributes);
    // Each attribute's layout part (format, stride, divisor, location,
    // instance mode): 16 bytes.
    std::array<u8, CpSplit::VertexInputsDerived::kMaxAttributes * 16> layout{};
    // An attribute takes 32 bytes in the record, and just its first 16 are gathered here. A change
    // confined to the other half does not make a new layout.
    for (u32 i = 0; i < count; ++i) {
        std::memcpy(layout.data() + i * 16, &derived.attributes[i], 16);
    }
    // The count is compared first, since a shorter list could match the start of a longer one.
    // Past that, just the used entries are compared: 3 attributes mean 48 bytes.
    if (count != prev_attribute_count ||
        std::memcmp(layout.data(), prev_attributes.data(), u64{count} * 16) != 0) {
        // The compare is with the layout stamped just before, not with a history. The sequence A,
        // A, B, A gets generations 1, 1, 2, 3 if A is the first change counted, so equal numbers
        // mean equal layouts but different numbers do not prove different ones.
        ++vi_generation;
        prev_attributes = layout;
        prev_attribute_count = count;
    }
    derived.layout_generation = vi_generation;
}

// Writes one draw into the channel, or leaves it to the native paths. The stages, vertex inputs
// and verify mode are settled first, because the record's exact size must be known before it is
// reserved; then the record is filled, committed, and either waited for or posted to run ahead.
// The return value is 0 on all paths.
u32 Liverpool::EmitDraw(const PM4Header* packet, std::string_view name, bool with_name,
                        const CpSplit::DrawArgs& args, std::span<const u32> rest,
                        CommandMemory memory) {
    // The lean statistics count the draws the front emits itself, and those
    // of them that take the native member path.
    const bool lean_counts = Core::Switches::lean_parse != 0;
    if (lean_counts) {
        LeanStats::g_parity.Add(LeanStats::Parity::FrontDraws);
        LeanStats::g_l2.Add(LeanStats::L2::FrontDraws);
    }
    // Native recording: a member of the open run is recorded from its ring
    // entry; any other draw takes the normal path below.
    const int native_mode = NativeRec::g_mode;
    // The mode is tested first, so `NativeRecMember` is not called below mode 2. When it takes the
    // draw, nothing below runs: no stage look-up, no verify count and no record of its own.
    if (native_mode >= 2 && NativeRecMember(packet, name, with_name, args, rest, memory)) {
        if (lean_counts) {
            LeanStats::g_parity.Add(LeanStats::Parity::NativeMember);
        }
        return 0;
    }
    // Taken after the member attempt, so the time handed to `NativeRecHead` does not include that
    // attempt.
    const u64 native_start = native_mode >= 2 ? CpSplit::Tsc() : 0;
    const bool tag_stats = Core::Switches::draw_tag;
    const u64 start = tag_stats ? CpSplit::Tsc() : 0;
    const u32 tag = tag_stats ? SplitRecDrawTag(packet, rest, memory) : 0;

    CpSplit::SplitDraw draw{};
    draw.args = args;
    CpSplit::FrontStages& front = draw_front;
    // `draw_front` is kept between draws and is cleared only when the previous preparation
    // reported that it may have written to it. The flag from `SplitPrepareDraw` must stay
    // accurate, or the stages of an earlier draw would show up in this one.
    if (draw_front_written) {
        front = CpSplit::FrontStages{};
    }
    draw_front_written = SplitPrepareDraw(draw, front);

    u32 verify = CpSplit::kVerifyNone;
    bool sync = !split.run_ahead;
    // Without run-ahead each draw is checked against the live registers, because the front waits
    // for it anyway. With run-ahead most draws carry a register snapshot, as the front's registers
    // will have moved on by the time the back runs them. One in `verify_every` is waited for
    // instead: with 4, draws 4, 8 and 12 sync. `verify_every` must not be 0, as it is a divisor.
    if (split.verify) {
        if (!split.run_ahead) {
            verify = CpSplit::kVerifySync;
        } else if (++verify_draw_counter % split.verify_every == 0) {
            verify = CpSplit::kVerifySync;
            sync = true;
        } else {
            verify = CpSplit::kVerifySnapshot;
        }
    }

    // Only a real draw carries its stages: those of the front's slots that
    // have an Info (the others are cleared where they are).
    static const BoundStages kNoStages{};
    // Class 0, no skip and a pipeline are all needed. Other draws still get a record, but without
    // stages or vertex inputs.
    const bool real = draw.draw_class == 0 && draw.skip == 0 && draw.pipeline != nullptr;
    u64 blocks_bytes = 0;
    if (real && front.valid) {
        // The bytes are summed over the same slots that are written further down, those with an
        // Info. If the two loops disagreed, the record would overrun its reservation or end in
        // unwritten bytes.
        for (BoundStage& stage : front.stages) {
            if (stage.info == nullptr) {
                stage = BoundStage{};
            } else {
                blocks_bytes += CpSplit::StageBlockBytes(stage.user_data.size(), stage.flat.size());
            }
        }
    }
    // Falling back to an empty set lets the code below index any slot without asking whether the
    // draw is real.
    const BoundStages& stages = real && front.valid ? front.stages : kNoStages;

    u32 inputs_bytes = 0;
    // Indirect draws are left out unless the switch allows them. With `inputs_bytes` left at 0 the
    // record carries no inputs, and the back gets a null pointer for them.
    if (split.front_derive != 0 && real && (args.indirect == 0 || SplitRecDeriveIndirect())) {
        // Allocated at the first draw that needs it and then reused, so it may still hold an
        // earlier draw's data. `inputs_bytes` not being 0 is what says the contents belong to this
        // draw, and later uses test that.
        if (derived_vi == nullptr) {
            derived_vi = std::make_unique<CpSplit::VertexInputsDerived>();
        }
        if (SplitDeriveVertexInputs(draw, stages[CpSplit::kVertexStage], *derived_vi) != 0) {
            // The counts are cut to the array limits before `PackedSize` and the copies into the
            // record use them, so neither can run past the arrays.
            derived_vi->attribute_count =
                std::min(derived_vi->attribute_count, CpSplit::VertexInputsDerived::kMaxAttributes);
            derived_vi->range_count =
                std::min(derived_vi->range_count, CpSplit::VertexInputsDerived::kMaxRanges);
            // The stamp must come before the inputs are copied into the record, so that the back
            // sees the current generation.
            StampVertexInputs(*derived_vi);
            inputs_bytes = derived_vi->PackedSize();
            if (VideoCore::g_native_colour) {
                SplitPrepareColour(draw.pipeline, *derived_vi);
            }
        }
    }

    if (native_mode >= 1 && real && split_record_hooks.publish_program != nullptr) {
        split_record_hooks.publish_program(draw.pipeline, stages[CpSplit::kVertexStage].user_data);
    }
    // The segment builder needs the tag as well, even when native recording is off. With neither
    // in use the packet is not looked at, and the empty tag stands for none.
    const NativeRec::NativeTag native_tag =
        native_mode >= 1 || NativeRec::g_segb != 0
            ? NativeRec::TagOfPacket(packet, rest, memory == CommandMemory::Library)
            : NativeRec::NativeTag{};
    if (native_mode >= 1) [[unlikely]] {
        // The census of the draw against its ring entry.
        NativeRec::CensusDraw census;
        census.index2 = packet->Opcode() == PM4ItOpcode::DrawIndex2;
        census.tag = native_tag;
        census.packet_address = reinterpret_cast<uintptr_t>(rest.data());
        census.pipeline = draw.pipeline;
        census.real = real;
        census.epoch = context_change_counter;
        // The low byte of the first register gives bits 32 to 39 and the second gives the low word
        // with bit 0 cleared: 0x12 and 0x34567801 make 0x1234567800. The widening to 64 bits has
        // to happen before the shift.
        census.index_address =
            u64{regs.reg_array[0xA1F9] & 0xFF} << 32 | (regs.reg_array[0xA1FA] & ~1u);
        census.index_count = regs.reg_array[0xC24C];
        census.instances = regs.reg_array[0xC24D];
        census.vs_user_data = stages[CpSplit::kVertexStage].user_data;
        census.ps_user_data = stages[0].user_data;
        // The count is the five bits from bit 1 up, so a register value of 0x2C gives 0x16, which
        // is 22.
        census.vs_sgprs = (regs.reg_array[0x2C4B] >> 1) & 0x1F;
        census.ps_sgprs = (regs.reg_array[0x2C0B] >> 1) & 0x1F;
        // Slot 0 is the pixel stage, so the loop starts at 1 and leaves out the vertex slot. One
        // bound stage anywhere else sets the flag.
        for (u32 slot = 1; slot < CpSplit::kStageSlots; ++slot) {
            census.other_stage |= slot != CpSplit::kVertexStage && stages[slot].info != nullptr;
        }
        census.published = real && front.published;
        census.pixel = stages[0].info != nullptr;
        // `needs` packs two 32-bit masks: the vertex stage's in the low half and the pixel stage's
        // in the high half.
        census.vs_needs = static_cast<u32>(front.needs);
        census.ps_needs = static_cast<u32>(front.needs >> 32);
        census.vs_flat = stages[CpSplit::kVertexStage].flat;
        census.ps_flat = stages[0].flat;
        census.vertex_inputs = inputs_bytes != 0 ? derived_vi.get() : nullptr;
        NativeRec::NativeRecFront(census);
    }

    // This sum must equal what is written below: head, stage blocks, packed vertex inputs, then
    // the snapshot. A new part of the record needs its bytes here too, and `ExecuteDrawRecord`
    // must read the parts in the same order.
    const u64 size = sizeof(CpSplit::DrawRecordHead) + blocks_bytes + inputs_bytes +
                     (verify == CpSplit::kVerifySnapshot ? CpSplit::kSnapshotBytes : 0);
    // The segment builder, before the record is reserved: a member kept only
    // in its segment's record is built in the builder's scratch.
    SegDrawInfo segment{};
    bool only_segment = false;
    if (NativeRec::g_segb != 0) [[unlikely]] {
        // The builder is set up at the first draw that finds it on, with the channel and split
        // settings of that moment.
        if (!NativeSegState().initialised) {
            NativeSegInit(split_channel.get(), split.run_ahead, split.verify);
        }
        SegDraw offered;
        offered.index2 = packet->Opcode() == PM4ItOpcode::DrawIndex2;
        offered.tagged = native_tag.valid;
        offered.ring_word = native_tag.ring_word;
        offered.index_word = native_tag.index_word;
        offered.packet_address = reinterpret_cast<uintptr_t>(rest.data());
        offered.pipeline = draw.pipeline;
        // Draws that are not real are offered too, marked as not eligible, so the builder sees
        // them between the others.
        offered.eligible = real;
        offered.attributes = inputs_bytes != 0 ? derived_vi->attributes.data() : nullptr;
        offered.attribute_count = inputs_bytes != 0 ? derived_vi->attribute_count : 0;
        offered.regs = &regs;
        offered.record_bytes = static_cast<u32>(size);
        // `NativeSegFrontDraw` stands first because it must run for its effect on `segment`,
        // whatever the other conditions say. A draw with a verify mode keeps its own record, since
        // the back does its checks while running that record.
        only_segment = NativeSegFrontDraw(offered, segment) && NativeSegState().members_only &&
                       verify == CpSplit::kVerifyNone;
    }
    CpSplit::Channel& channel = *split_channel;
    // Both targets are filled by the same code below. Scratch memory takes no room in the channel,
    // which is why that path must not reach `Commit`.
    auto* out = only_segment
                    ? NativeSegMemberScratch(size)
                    : static_cast<u8*>(channel.Reserve(RecordType::Draw, static_cast<u32>(size)));
    // The head is written where it goes, each field once: built aside and
    // copied, it took twice the stores, and the copy's wide loads met the
    // fields' narrower stores, which the store buffer cannot forward.
    auto& head = *reinterpret_cast<CpSplit::DrawRecordHead*>(out);
    // The head is not zeroed as a whole, so each field needs its own store here, those that are 0
    // included. A field added to the head without one would reach the back with whatever the
    // memory held.
    std::memcpy(&head.draw, &draw, sizeof(draw));
    // The epoch travels in the record because the front's counter may have moved on before the
    // back runs this draw.
    head.context_epoch = context_change_counter;
    head.name = with_name && !name.empty() ? reinterpret_cast<uintptr_t>(name.data()) : 0;
    head.packet_address = reinterpret_cast<uintptr_t>(rest.data());
    head.verify = verify;
    head.vertex_inputs_bytes = inputs_bytes;
    head.tag = tag;
    head.native_head_ring = 0;
    head.native_head_index = 0;
    // The tag may have been read for the census or the segment builder alone. The record names it
    // only from mode 2 up and otherwise carries zeros.
    const bool native_tagged = native_mode >= 2 && native_tag.valid;
    head.native_tag_ring = native_tagged ? native_tag.ring_word : 0;
    head.native_tag_index = native_tagged ? native_tag.index_word : 0;
    head.native_member = 0;
    head.zero = 0;
    head.segment_id = segment.segment_id;
    head.segment_member = segment.member;
    head.segment_index_address = segment.index_address;
    head.segment_index_count = segment.index_count;
    head.segment_instance_count = segment.instance_count;
    u8* at = out + sizeof(head);
    u32 stage_count = 0;
    for (u32 slot = 0; slot < CpSplit::kStageSlots; ++slot) {
        // Slots without an Info leave no gap: the block carries its slot number, and the head
        // holds just the number of blocks.
        if (stages[slot].info != nullptr) {
            at += CpSplit::WriteStageBlock(at, slot, stages[slot]);
            ++stage_count;
        }
    }
    head.stage_count = stage_count;
    if (inputs_bytes != 0) {
        // The inputs are packed as a 16-byte head, 32 bytes per attribute and 16 per range. With 3
        // attributes and 2 ranges that is 112 bytes and then 32, 144 in all. The ranges need a
        // copy of their own, because in memory they lie behind the full-size attribute array,
        // unused entries included.
        const u32 attributes = 16 + 32 * derived_vi->attribute_count;
        std::memcpy(at, derived_vi.get(), attributes);
        std::memcpy(at + attributes, derived_vi->ranges.data(), 16 * derived_vi->range_count);
        at += inputs_bytes;
    }
    if (verify == CpSplit::kVerifySnapshot) {
        SplitRecWriteSnapshot(at, regs, cb_extent, db_extent);
    }
    // Called once the stage blocks and inputs are in place, because it is given their address in
    // the record.
    if (native_mode >= 2) {
        // The head of a driver run opens the run; its record names it.
        NativeRecHead(packet, rest, memory, draw.pipeline, real, out + sizeof(head), blocks_bytes,
                      stage_count, inputs_bytes, native_start);
        const NativeRec::NativeRun& run = NativeRec::FrontRun();
        // A `k` of 1 marks the run as just opened. For a later draw the two head fields keep the
        // zeros stored above, so a run is named by one record.
        if (run.open && run.k == 1) {
            head.native_head_ring = run.head_ring;
            head.native_head_index = run.head_index;
        }
    }
    // With `members_only` each member of a segment is kept; otherwise just the first one, member
    // 0. This comes after all the writes above, so the kept bytes are complete.
    if (segment.segment_id != 0 && NativeSegState().records &&
        (NativeSegState().members_only || segment.member == 0)) {
        NativeSegKeepMember(out, size);
    }
    // Nothing was reserved in the channel on this path, so there is nothing to commit, publish or
    // wait for.
    if (only_segment) {
        if (tag_stats) {
            SplitRecNoteTagFront(start, tag);
        }
        return 0;
    }
    channel.Commit();
    // The record is committed first, so `CommittedSeq` names this draw and the wait ends when the
    // back has finished it. The front changes no registers while it waits, which is what lets
    // `VerifyMirror` compare the two live register sets. A wait of 0 cycles is counted as a drain
    // but adds no wait time.
    if (sync) {
        const DrainReason reason = split.run_ahead ? DrainReason::VerifyFull : DrainReason::Depth0;
        channel.CountDrain(reason);
        channel.Publish();
        const u64 cycles = channel.WaitDone(channel.CommittedSeq());
        if (cycles != 0) {
            channel.CountDrainWait(reason, cycles);
        }
    } else {
        channel.PostRunAhead(CpSplit::PostKind::Draw);
    }
    channel.MaybeLog();
    if (tag_stats) {
        SplitRecNoteTagFront(start, tag);
    }
    return 0;
}

// The dispatch counterpart of `EmitDraw`, for the graphics queue (0) and the compute queues (1 and
// up). It carries at most one stage, plus the queue's compute program, so that the back does not
// depend on registers the front may change later.
void Liverpool::EmitDispatch(const PM4Header* packet, std::string_view name, bool with_name,
                             bool indirect, u64 base, u32 offset, u32 size, u32 queue) {
    // The mask has a bit for each kind: 1 lets compute-queue dispatches run ahead and 2 graphics
    // ones. A mask of 1 therefore makes the front wait for each dispatch on queue 0, and 0 makes
    // it wait for all of them.
    const u32 kind_bit = queue == 0 ? 2u : 1u;
    const bool may_run_ahead = split.run_ahead && (split.post_asc_mask & kind_bit) != 0;
    u32 verify = CpSplit::kVerifyNone;
    bool sync = !may_run_ahead;
    // The same choice as for draws but with a counter of its own, so a stretch of many draws does
    // not shift which dispatches are synced.
    if (split.verify) {
        if (!may_run_ahead) {
            verify = CpSplit::kVerifySync;
        } else if (++verify_dispatch_counter % split.verify_every == 0) {
            verify = CpSplit::kVerifySync;
            sync = true;
        } else {
            verify = CpSplit::kVerifySnapshot;
        }
    }
    CpSplit::Channel& channel = *split_channel;
    if (!sync && !split.verify && split.disp_guard) {
        // A dispatch may read what a posted packet writes.
        channel.SyncIfPostedPackets(DrainReason::DispAfterPkt);
    }

    CpSplit::FrontStages front{};
    const void* pipeline = SplitPrepareDispatch(queue, queues[queue].compute_program, front);
    const BoundStage* stage = front.valid && front.stages[CpSplit::kComputeStage].info != nullptr
                                  ? &front.stages[CpSplit::kComputeStage]
                                  : nullptr;
    const u64 block = stage != nullptr
                          ? CpSplit::StageBlockBytes(stage->user_data.size(), stage->flat.size())
                          : 0;
    const u64 bytes = sizeof(CpSplit::DispatchRecordHead) + block +
                      (verify == CpSplit::kVerifySnapshot ? CpSplit::kSnapshotBytes : 0);
    auto* out = static_cast<u8*>(channel.Reserve(RecordType::Dispatch, static_cast<u32>(bytes)));
    // Unlike the draw's head, this one is built aside from zeroed memory and copied whole, so a
    // field that is not set reaches the back as 0.
    CpSplit::DispatchRecordHead head{};
    head.program = queues[queue].compute_program;
    head.pipeline = reinterpret_cast<uintptr_t>(pipeline);
    head.name = with_name && !name.empty() ? reinterpret_cast<uintptr_t>(name.data()) : 0;
    head.packet_address = reinterpret_cast<uintptr_t>(packet);
    // The indirect fields are zeroed for a direct dispatch, so the caller's unused arguments do
    // not end up in the record.
    head.indirect_base = indirect ? base : 0;
    head.indirect_offset = indirect ? offset : 0;
    head.indirect_size = indirect ? size : 0;
    head.indirect = indirect ? 1 : 0;
    head.stage_count = stage != nullptr ? 1 : 0;
    head.queue = queue;
    head.verify = verify;
    head.order_id = SplitRecGuestDispatchOrder() ? SplitRecOrderId(queue) : 0;
    std::memcpy(out, &head, sizeof(head));
    u8* at = out + sizeof(head);
    if (stage != nullptr) {
        at += CpSplit::WriteStageBlock(at, CpSplit::kComputeStage, *stage);
    }
    if (verify == CpSplit::kVerifySnapshot) {
        SplitRecWriteSnapshot(at, regs, cb_extent, db_extent);
    }
    channel.Commit();
    if (sync) {
        // A sync can come from verification or from a kind that may not run ahead. The first is
        // counted under its own reason, so verify runs do not inflate the ordinary dispatch
        // drains.
        const DrainReason reason =
            verify == CpSplit::kVerifySync ? DrainReason::VerifyDisp : DrainReason::Dispatch;
        channel.CountDrain(reason);
        channel.Publish();
        const u64 cycles = channel.WaitDone(channel.CommittedSeq());
        if (cycles != 0) {
            channel.CountDrainWait(reason, cycles);
        }
    } else {
        channel.PostRunAhead(queue != 0 ? CpSplit::PostKind::AscDispatch
                                        : CpSplit::PostKind::GfxDispatch);
    }
    channel.MaybeLog();
}

// The renderer's halves ----------------------------------------------------------

bool Liverpool::SplitPrepareDraw(CpSplit::SplitDraw& draw, CpSplit::FrontStages& front) const {
    // An installed hook replaces the rasterizer altogether. The result tells `EmitDraw` whether
    // `front` may have been written and needs clearing before the next draw, so a hook, whose
    // writes can't be known here, answers true.
    if (split_record_hooks.prepare_draw != nullptr) {
        split_record_hooks.prepare_draw(*this, draw, front);
        return true;
    }
    // A rasterizer that has no front half leaves the stages as they are.
    return back_rasterizer != nullptr &&
           (back_rasterizer->PrepareSplitDraw(draw, front) || front.valid || front.published);
}

// Used twice: by `EmitDispatch` to choose what the record carries, and by `ExecuteDispatchRecord`
// to make the same choice again when verifying. The hook is given the queue, the rasterizer the
// program itself. Without either there is no pipeline, and null goes into the record.
const void* Liverpool::SplitPrepareDispatch(u32 queue, const ComputeProgram& program,
                                            CpSplit::FrontStages& front) const {
    if (split_record_hooks.prepare_dispatch != nullptr) {
        return split_record_hooks.prepare_dispatch(*this, queue, front);
    }
    return back_rasterizer != nullptr ? back_rasterizer->PrepareSplitDispatch(program, front)
                                      : nullptr;
}

// False means there is nothing to compare with, and `VerifyStages` then passes over the stage
// instead of failing it.
bool Liverpool::SplitStageOfInfo(const void* info, CpSplit::BoundStage& stage) const {
    if (split_record_hooks.stage_of_info != nullptr) {
        return split_record_hooks.stage_of_info(info, stage);
    }
    return back_rasterizer != nullptr && back_rasterizer->SplitStageOfInfo(info, stage);
}

// A result of 0 means nothing was derived; `EmitDraw` then ignores `out`, whatever it holds. It
// works from the front's registers as they are at this draw, so it must be called before the next
// packet changes them.
u32 Liverpool::SplitDeriveVertexInputs(const CpSplit::SplitDraw& draw,
                                       const CpSplit::BoundStage& vertex,
                                       CpSplit::VertexInputsDerived& out) const {
    if (split_record_hooks.derive_vertex_inputs != nullptr) {
        return split_record_hooks.derive_vertex_inputs(draw, vertex, regs, out);
    }
    return back_rasterizer != nullptr
               ? back_rasterizer->DeriveSplitVertexInputs(draw, vertex, regs, out)
               : 0;
}

void Liverpool::SplitPrepareColour(const void* pipeline,
                                   const CpSplit::VertexInputsDerived& derived) const {
    if (split_record_hooks.prepare_colour != nullptr) {
        split_record_hooks.prepare_colour(pipeline, regs, derived);
    } else if (back_rasterizer != nullptr) {
        back_rasterizer->PrepareSplitColour(pipeline, regs, derived);
    }
}

// The back ---------------------------------------------------------------------

void Liverpool::ExecuteDrawRecord(const RecordHeader& header, const u8* payload) {
    // A given payload replaces the bytes behind the header, but the size still comes from the
    // header. The replacement must therefore be at least `PayloadBytes()` long.
    const u8* record = payload != nullptr ? payload : header.Payload();
    const u64 bytes = header.PayloadBytes();
    // This must come before the head is copied, since the copy reads a full head whatever the
    // record's size.
    if (bytes < sizeof(CpSplit::DrawRecordHead)) {
        LOG_ERROR(Render, "CpSplit: draw record {} of {} bytes is shorter than its head; dropped",
                  header.seq, bytes);
        return;
    }
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, record, sizeof(head));
    // `NativePeekNextDraw` finds its place in the ring from this pointer, so it is set while the
    // record runs and cleared on each way out from here.
    current_split_record = &header;
    back_regs->context_epoch = head.context_epoch;

    BoundStages stages{};
    const u8* blocks = record + sizeof(head);
    const u8* end = CpSplit::ReadStages(blocks, bytes - sizeof(head), head.stage_count, stages);
    const u64 left = end != nullptr ? bytes - static_cast<u64>(end - record) : 0;
    // The order of the tests matters: the inputs are known to fit before their size is subtracted
    // from `left`. With 100 bytes left and 144 of inputs the unsigned difference would wrap to a
    // huge number and the snapshot test would pass.
    if (end == nullptr || head.vertex_inputs_bytes > left ||
        (head.verify == CpSplit::kVerifySnapshot &&
         left - head.vertex_inputs_bytes < CpSplit::kSnapshotBytes)) {
        LOG_ERROR(Render, "CpSplit: draw record {} of {} bytes does not hold its stages; dropped",
                  header.seq, bytes);
        current_split_record = nullptr;
        return;
    }
    // The inputs are used where they lie in the record, without a copy, so the pointer is good
    // just as long as the record's bytes are.
    const auto* inputs = head.vertex_inputs_bytes != 0
                             ? reinterpret_cast<const CpSplit::VertexInputsHead*>(end)
                             : nullptr;
    if (inputs != nullptr && !CpSplit::PackedVertexInputsFit(end, head.vertex_inputs_bytes)) {
        // The draw binds as without the front's inputs.
        LOG_ERROR(Render,
                  "CpSplit: draw record {} carries vertex inputs of {} bytes that do not "
                  "hold their counts; bound without them",
                  header.seq, head.vertex_inputs_bytes);
        inputs = nullptr;
    }
    // The front is waiting for this record, so its registers hold still and may be read from here.
    // The null program makes `VerifyMirror` check the context epoch in place of compute registers.
    if (head.verify == CpSplit::kVerifySync) {
        VerifyMirror("draw", header.seq, nullptr, 0);
        VerifyStages(stages, header.seq);
        if (split.run_ahead) {
            ++verify_stats.sync_draws;
            const u64 synced = verify_stats.sync_draws.load();
            // The front's choice made again from the same registers.
            CpSplit::SplitDraw again{};
            again.args = head.draw.args;
            // A local set of stages is used, because `draw_front` belongs to `EmitDraw` and its
            // written flag would no longer match.
            CpSplit::FrontStages front{};
            SplitPrepareDraw(again, front);
            std::string_view what;
            u32 slot_diff = 0;
            u64 first = 0;
            u64 carried = 0;
            u64 looked = 0;
            // The checks go from coarse to fine and the first difference ends them, since a
            // different pipeline would make the stage compare meaningless. If the second look-up
            // skips the draw, nothing further is compared.
            if (again.draw_class != head.draw.draw_class) {
                what = "draw class";
            } else if (again.draw_class == 0 && again.skip == 0) {
                if (again.pipeline != head.draw.pipeline) {
                    what = "pipeline";
                } else if (again.pipeline != nullptr && front.valid) {
                    for (u32 slot = 0; slot < CpSplit::kStageSlots && what.empty(); ++slot) {
                        const BoundStage& mine = stages[slot];
                        const BoundStage& theirs = front.stages[slot];
                        // Reports the first dword that differs. Carried 1, 2, 3 against 1, 2, 4
                        // gives `first` 2. If one list is merely longer, `first` is the length of
                        // the shorter: 4 carried dwords against the same 4 and 2 more give 4, with
                        // sizes 4 and 6.
                        const auto words = [&](std::span<const u32> a, std::span<const u32> b,
                                               std::string_view label) {
                            if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) {
                                return;
                            }
                            const auto miss = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
                            what = label;
                            slot_diff = slot;
                            first = static_cast<u64>(miss.first - a.begin());
                            carried = a.size();
                            looked = b.size();
                        };
                        if (mine.info != theirs.info) {
                            what = "stage Info";
                            slot_diff = slot;
                        } else if (theirs.info == nullptr) {
                            // The Infos have been found equal by now, so a null one means the slot
                            // is empty on both sides.
                            continue;
                        } else if (mine.pgm_base != theirs.pgm_base) {
                            what = "pgm_base";
                            slot_diff = slot;
                        } else {
                            words(mine.user_data, theirs.user_data, "user data");
                            if (what.empty()) {
                                words(mine.flat, theirs.flat, "flat buffer");
                            }
                        }
                    }
                }
            }
            // A difference is counted and logged but the draw still runs, unlike in
            // `VerifyMirror`, which stops the program. The values shown are those of the first
            // difference found.
            if (!what.empty()) {
                const u64 diffs = ++verify_stats.sync_draw_diffs;
                if (diffs <= kSplitRecPrintedDiffs &&
                    Common::Log::ShouldLog(Common::Log::Level::Warning)) {
                    LOG_WARNING(Render,
                                "CpSplit VERIFY: draw record {}: re-lookup on the back differs "
                                "from the front's: {} (stage {}, first dword {}, carried {} dw, "
                                "re-lookup {} dw)",
                                header.seq, what, slot_diff, first, carried, looked);
                }
            }
            if (synced % kSplitRecRelookupEvery == 0 &&
                Common::Log::ShouldLog(Common::Log::Level::Info)) {
                LOG_INFO(Render,
                         "CpSplit VERIFY: {} synced draws re-looked-up on the back, {} "
                         "differed",
                         synced, verify_stats.sync_draw_diffs.load());
            }
        }
    } else if (head.verify == CpSplit::kVerifySnapshot) {
        // The snapshot lies behind the vertex inputs. The size from the head is used even if the
        // inputs were rejected above, so the snapshot is still found in that case.
        VerifySnapshot(end + head.vertex_inputs_bytes, header.seq);
    }

    if (back_rasterizer != nullptr) {
        MtbConflict::g_in_draw = MtbCensus::g_enabled ? 1 : 0;
        // The ids hold for this one record; the call with zeros after the draw keeps them from
        // being taken for the next one's. The packet address is passed on just with a native tag.
        back_rasterizer->SetSplitRecordIds(head.native_head_ring, head.native_head_index,
                                           head.native_tag_ring, head.native_tag_index,
                                           head.native_tag_ring != 0 ? head.packet_address : 0);
        back_rasterizer->SetSplitRecordMember(head.native_member != 0);
        const std::string_view name = SplitRecName(head.name);
        // Asked for each draw before anything is executed. The third argument tells it whether the
        // record is plain, with neither a name nor a verify mode.
        if (back_rasterizer->NativePrepConfirmRecord(
                head.draw, stages, head.name == 0 && head.verify == CpSplit::kVerifyNone, inputs)) {
            // A member prepared when its run opened: confirmed, already in
            // the run, not executed.
        } else if (!name.empty()) {
            const std::string label = fmt::format(
                "gfx:{}:{}", fmt::ptr(reinterpret_cast<const void*>(head.packet_address)), name);
            back_rasterizer->ScopeMarkerBegin(label, false);
            back_rasterizer->ExecuteSplitDraw(head.draw, stages, inputs);
            back_rasterizer->ScopeMarkerEnd(false);
        } else {
            back_rasterizer->ExecuteSplitDraw(head.draw, stages, inputs);
        }
        back_rasterizer->SetSplitRecordIds(0, 0, 0, 0, 0);
        MtbConflict::g_in_draw = 0;
        // This must follow the draw, as it reports the outcome the rasterizer has just left. It is
        // given the whole record, head included, not the copy made above.
        if (NativeRec::g_segb != 0) [[unlikely]] {
            NativeSegBBack(record, back_regs->regs, back_rasterizer->NativeSegLastOutcome(),
                           back_rasterizer->NativeSegOpenerMark());
        }
    }
    current_split_record = nullptr;
}

// Checks the record's size, reads its stage, verifies it if asked, and then runs the dispatch with
// the compute registers taken from the record. A record that does not hold what its head promises
// is logged and dropped before anything uses it.
void Liverpool::ExecuteDispatchRecord(const RecordHeader& header) {
    const u8* record = header.Payload();
    const u64 bytes = header.PayloadBytes();
    if (bytes < sizeof(CpSplit::DispatchRecordHead)) {
        LOG_ERROR(Render,
                  "CpSplit: dispatch record {} of {} bytes is shorter than its head; dropped",
                  header.seq, bytes);
        return;
    }
    // The head is read in place: the compute registers stay valid while the
    // record runs (the channel keeps it until it is marked done).
    const auto* head = reinterpret_cast<const CpSplit::DispatchRecordHead*>(record);
    BoundStages stages{};
    const u8* end = CpSplit::ReadStages(record + sizeof(*head), bytes - sizeof(*head),
                                        head->stage_count, stages);
    // A dispatch carries no vertex inputs, so its snapshot follows directly after the stages.
    if (end == nullptr || (head->verify == CpSplit::kVerifySnapshot &&
                           bytes - static_cast<u64>(end - record) < CpSplit::kSnapshotBytes)) {
        LOG_ERROR(Render,
                  "CpSplit: dispatch record {} of {} bytes does not hold its stages; dropped",
                  header.seq, bytes);
        return;
    }
    if (head->verify == CpSplit::kVerifySync) {
        VerifyMirror("dispatch", header.seq, &head->program, head->queue);
        VerifyStages(stages, header.seq);
        // Making the choice again is of use only if some dispatches may run ahead of the back.
        // With a mask of 0 each one is waited for, and the mirror and stage checks above suffice.
        if (split.post_asc_mask != 0 && split.run_ahead) {
            const u64 synced = ++verify_stats.sync_dispatches;
            CpSplit::FrontStages front{};
            const void* pipeline = SplitPrepareDispatch(head->queue, head->program, front);
            bool differs = pipeline != reinterpret_cast<const void*>(head->pipeline);
            // The stages are compared just when the pipelines agree; otherwise the difference is
            // already established.
            if (!differs && front.valid) {
                const BoundStage& mine = stages[CpSplit::kComputeStage];
                const BoundStage& theirs = front.stages[CpSplit::kComputeStage];
                differs = mine.info != theirs.info || mine.pgm_base != theirs.pgm_base ||
                          !std::ranges::equal(mine.user_data, theirs.user_data) ||
                          !std::ranges::equal(mine.flat, theirs.flat);
            }
            if (differs) {
                const u64 diffs = ++verify_stats.sync_dispatch_diffs;
                if (diffs <= kSplitRecPrintedDiffs &&
                    Common::Log::ShouldLog(Common::Log::Level::Warning)) {
                    LOG_WARNING(Render,
                                "CpSplit VERIFY: dispatch record {} (queue {}): re-lookup on the "
                                "back differs from the front's (pipeline or user data / flat "
                                "buffer)",
                                header.seq, head->queue);
                }
            }
            if (synced % kSplitRecRelookupEvery == 0 &&
                Common::Log::ShouldLog(Common::Log::Level::Info)) {
                LOG_INFO(Render,
                         "CpSplit VERIFY: {} synced dispatches re-looked-up on the back, {} "
                         "differed",
                         synced, verify_stats.sync_dispatch_diffs.load());
            }
        }
    } else if (head->verify == CpSplit::kVerifySnapshot) {
        VerifySnapshot(end, header.seq);
    }
    // Verification above works without a rasterizer, so this test comes after it. It must come
    // before `Clear` is set up, whose destructor may call the rasterizer.
    if (back_rasterizer == nullptr) {
        return;
    }
    // Points into the record itself, so it must be reset before the channel may reuse those bytes.
    // The destructor of `clear` does that on each way out below: the skip, the named dispatch, the
    // plain one and an exception.
    back_cs_regs = &head->program;
    MtbConflict::g_in_draw = MtbCensus::g_enabled ? 1 : 0;
    // The cross-queue census counts a compute queue's dispatch on the back
    // (also one left by an exception) with the bytes the buffer cache
    // uploaded while it ran; a dispatch whose program writes what another
    // queue or the CPU sees (a stage whose census word is not 0) is flagged
    // and marks the queue's next release.
    const bool census = head->queue != 0 && split.on && Core::Switches::xq_census;
    const bool flagged = census && back_rasterizer->StagesWriteShared(stages);
    struct Clear {
        Liverpool& self;
        u32 queue;
        bool census;
        bool flagged;
        u64 uploaded_before;
        ~Clear() {
            self.back_cs_regs = nullptr;
            MtbConflict::g_in_draw = 0;
            if (census) [[unlikely]] {
                // The smaller of the two values is subtracted, so a counter that went down gives 0
                // and not a wrapped number. From 500 to 800 notes 300 bytes; from 500 to 300 notes
                // 0.
                const u64 uploaded = self.back_rasterizer->UploadedBytes();
                GlobalCrossQueueCensus().NoteBackDispatch(
                    queue, flagged, uploaded - std::min(uploaded_before, uploaded));
            }
        }
    } clear{*this, head->queue, census, flagged, census ? back_rasterizer->UploadedBytes() : 0};
    // Applies to compute queues and leaves graphics dispatches alone. The return still runs the
    // destructor of `clear`, so a skipped dispatch is counted by the census if that is on.
    if (VideoCore::g_no_particles && head->queue != 0) {
        static std::atomic<u64> skipped_dispatches{0};
        const u64 skipped = skipped_dispatches.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs at powers of two, where `n & (n - 1)` is 0, and then at each multiple of 262144.
        // Counts 1, 2, 4 and 8 print, while 6 does not, as 6 & 5 is 4. Early skips show at once
        // without flooding the log later.
        if ((skipped & (skipped - 1)) == 0 || skipped % 262144 == 0) {
            LOG_INFO(Render, "NoParticles: {} compute dispatches skipped", skipped);
        }
        return;
    }
    const auto* pipeline = reinterpret_cast<const void*>(head->pipeline);
    // The span covers the execution alone and closes when the lambda returns, so the scope markers
    // around it are outside.
    const auto dispatch = [&] {
        const Common::ReadbackOffload::AscSpanScope span{BackAscSpan(head->queue)};
        back_rasterizer->ExecuteSplitDispatch(pipeline, stages, head->queue, head->order_id,
                                              head->indirect != 0, head->indirect_base,
                                              head->indirect_offset, head->indirect_size);
    };
    const std::string_view name = SplitRecName(head->name);
    if (!name.empty()) {
        const auto* packet = reinterpret_cast<const void*>(head->packet_address);
        // Compute queues are labelled from 0, one below the record's number: queue 3 shows as
        // `asc[2]`.
        const std::string label =
            head->queue != 0 ? fmt::format("asc[{}]:{}:{}", head->queue - 1, fmt::ptr(packet), name)
                             : fmt::format("gfx:{}:{}", fmt::ptr(packet), name);
        back_rasterizer->ScopeMarkerBegin(label, false);
        dispatch();
        back_rasterizer->ScopeMarkerEnd(false);
        return;
    }
    dispatch();
}

// Tells whether the next draw in the ring uses `pipeline`: 1 if it does, 0 if it uses another or a
// different kind of record comes first, and -1 if that can't be told yet. It reads ahead without
// consuming anything and works only while a draw record is being executed.
int Liverpool::NativePeekNextDraw(const void* pipeline) {
    // While a lean job is followed, the main ring's next record is not next.
    if (split_channel == nullptr || current_split_record == nullptr ||
        lean_following.load(std::memory_order_relaxed) != 0) {
        return -1;
    }
    CpSplit::Channel& channel = *split_channel;
    // The read position still stands at the record being run, so its size is added to get to the
    // one behind it.
    u64 pos = channel.ReadPos() + current_split_record->size;
    bool reloaded = false;
    for (u32 skipped = 0; skipped < 16;) {
        // The last seen publish position is tried first and refreshed at most once per call. If
        // the front has published nothing further, the answer is unknown; waiting for it here
        // would stall the back.
        if (pos >= channel.PublishedSeen()) {
            if (reloaded || pos >= channel.RefreshPublished()) {
                return -1;
            }
            reloaded = true;
        }
        const auto* next = reinterpret_cast<const RecordHeader*>(channel.RingAt(pos));
        // These records are stepped over, up to 16 of them. Register writes are among them, so a
        // result of 1 speaks for the pipeline alone: the next draw may still run with other
        // register values.
        switch (next->Type()) {
        case RecordType::Padding:
        case RecordType::RegWrites:
        case RecordType::LatencyMarker:
        case RecordType::DcbBegin:
        case RecordType::DcbEnd:
            pos += next->size;
            ++skipped;
            continue;
        case RecordType::Draw: {
            CpSplit::SplitDraw draw;
            // This relies on `draw` being the first field of `DrawRecordHead`. Moving it would
            // make this read other bytes as the pipeline.
            std::memcpy(&draw, next->Payload(), sizeof(draw));
            return draw.pipeline == pipeline ? 1 : 0;
        }
        // Any other record, a dispatch for example, stands between the two draws, so the next draw
        // does not follow directly.
        default:
            return 0;
        }
    }
    return -1;
}

// Verification -------------------------------------------------------------------

void Liverpool::VerifyMirror(std::string_view kind, u64 seq, const ComputeProgram* program,
                             u32 queue) {
    // Compares the back's registers with the front's live ones, so it may be called only while the
    // front waits for this record. For a record that runs ahead the front would already be further
    // on; `VerifySnapshot` serves those.
    const auto& back = back_regs->regs.reg_array;
    const auto& front = regs.reg_array;
    // The whole array is compared at once, and the search for the first differing word is made
    // only on failure, for the message.
    if (std::memcmp(back.data(), front.data(), sizeof(u32) * kNumRegs) != 0) {
        const auto miss = std::mismatch(back.begin(), back.end(), front.begin());
        const u64 i = static_cast<u64>(miss.first - back.begin());
        UNREACHABLE_MSG("CpSplit VERIFY: register word {:#x} differs at {} record {}: back {:#x} "
                        "front {:#x}",
                        i, kind, seq, back[i], front[i]);
    }
    for (u32 n = 0; n < Reg::NumColorBuffers; ++n) {
        ASSERT_MSG(back_regs->color_extents[n].raw == cb_extent[n].raw,
                   "CpSplit VERIFY: CB{} extent differs at {} record {}", n, kind, seq);
    }
    ASSERT_MSG(back_regs->depth_extent.raw == db_extent.raw,
               "CpSplit VERIFY: DB extent differs at {} record {}", kind, seq);
    if (program != nullptr) {
        // The bound on `queue` is tested before it is used as an index. The record's queue must
        // also be the one the front is working on, since the front waits inside that very
        // dispatch.
        const bool same =
            queue < kNumQueues && static_cast<int>(queue) == current_queue &&
            std::memcmp(program, &queues[queue].compute_program, sizeof(ComputeProgram)) == 0;
        ASSERT_MSG(same,
                   "CpSplit VERIFY: cs registers differ at {} record {} (queue {}, curr_qid {})",
                   kind, seq, queue, current_queue);
    } else {
        ASSERT_MSG(back_regs->context_epoch == context_change_counter,
                   "CpSplit VERIFY: context epoch differs at {} record {}", kind, seq);
    }
    // Reached only when the checks above have passed, as a failed one stops the program. That is
    // why the line can state 0 mismatches.
    const u64 passed = mirror_checks_passed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (passed % kSplitRecCheckedEvery == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "CpSplit VERIFY: {} draw/dispatch records checked, 0 mismatches", passed);
    }
}

// Compares the stage data carried in the record with what its Info holds now. Both callers run it
// for synced records alone, where the front is waiting and can't have changed the Info since.
// Empty slots, and those whose Info yields no stage, are passed over.
void Liverpool::VerifyStages(const BoundStages& stages, u64 seq) {
    for (u32 slot = 0; slot < CpSplit::kStageSlots; ++slot) {
        const BoundStage& stage = stages[slot];
        BoundStage info{};
        if (stage.info == nullptr || !SplitStageOfInfo(stage.info, info)) {
            continue;
        }
        const bool same = stage.pgm_base == info.pgm_base &&
                          std::ranges::equal(stage.user_data, info.user_data) &&
                          std::ranges::equal(stage.flat, info.flat);
        ASSERT_MSG(same, "CpSplit VERIFY: stage {} data differs from its Info at record {}", slot,
                   seq);
    }
}

// The check for records that ran ahead: the back's registers are compared with the copy the front
// put in the record, not with the live ones. It covers the extents and the three windows, so a
// difference in a register outside them is not noticed here.
void Liverpool::VerifySnapshot(const u8* snapshot, u64 seq) {
    std::array<u32, 9> extents;
    std::memcpy(extents.data(), snapshot, sizeof(extents));
    for (u32 n = 0; n < Reg::NumColorBuffers; ++n) {
        ASSERT_MSG(back_regs->color_extents[n].raw == extents[n],
                   "CpSplit VERIFY: CB{} extent differs at posted record {}", n, seq);
    }
    ASSERT_MSG(back_regs->depth_extent.raw == extents[8],
               "CpSplit VERIFY: DB extent differs at posted record {}", seq);
    const u8* at = snapshot + sizeof(extents);
    // The windows must be read in the order they were written. The words are copied out one at a
    // time because the snapshot's place in the record need not suit a direct 32-bit read, and
    // `base + i` names the register in the message.
    const auto window = [&](u32 base, u32 words) {
        for (u32 i = 0; i < words; ++i) {
            u32 front = 0;
            std::memcpy(&front, at + u64{i} * 4, 4);
            const u32 back = back_regs->regs.reg_array[base + i];
            if (back != front) {
                UNREACHABLE_MSG("CpSplit VERIFY: register word {:#x} differs at posted record {}: "
                                "back {:#x} front {:#x}",
                                base + i, seq, back, front);
            }
        }
        // Moves on by the full window, so the next call starts at its own first word.
        at += u64{words} * 4;
    };
    window(CpSplit::kSnapshotShBase, CpSplit::kSnapshotShWords);
    window(CpSplit::kSnapshotContextBase, CpSplit::kSnapshotContextWords);
    window(CpSplit::kSnapshotUconfigBase, CpSplit::kSnapshotUconfigWords);
    const u64 passed = snapshot_checks_passed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (passed % kSplitRecCheckedEvery == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render,
                 "CpSplit VERIFY: {} posted draws/dispatches checked (register windows), 0 "
                 "mismatches",
                 passed);
    }
}

} // namespace AmdGpu
