// Native recording in the command processor's draw emission: the member
// path that records a run member straight from its ring entry, and the run's
// head after the normal path (see native_rec_front.h for the rules).
#include <algorithm>
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu {

namespace {

// Both registers are read twice: bits 1 to 5 give a user data count, and the 16 registers that
// follow hold the user data itself.
constexpr u32 kNrLivRsrc2Ps = 0x2C0B;
constexpr u32 kNrLivRsrc2Vs = 0x2C4B;
constexpr u64 kNrLivCompareWarnings = 16;
constexpr u64 kNrLivLineEvery = 262144;

// The front thread's open run and its scratch buffers.
struct NrLivFront {
    NativeRec::NativeRun run;
    // Holds a member's blocks in mode 3, from NativeRecMember until the NativeRecHead call that
    // compares them with the normal path's blocks.
    std::vector<u8> compare;
};
NrLivFront g_nr_liv_front;

// Takes bits 1 to 5 of the register, so the result is 0 to 31. A register value of 0x1E gives 15;
// bit 0 and the bits above 5 have no effect.
u32 NrLivUserSgprs(const Regs& regs, u32 reg) {
    return (regs.reg_array[reg] >> 1) & 0x1F;
}

// Passed as a callback to both BuildMember and OpenRun, so head and members get their stages the
// same way. Without a hook or a pipeline, the default RunStages comes back.
NativeRec::RunStages NrLivStages(const void* pipeline) {
    NativeRec::RunStages stages;
    const auto hook = Liverpool::split_record_hooks.native_stages;
    if (hook != nullptr && pipeline != nullptr) {
        stages.plain = hook(pipeline, &stages.vertex, &stages.pixel);
    }
    return stages;
}

} // namespace

namespace NativeRec {

// The tag is the four words rest[6] to rest[9], so rest needs at least 10 words. Another opcode, a
// shorter packet or a failed guest read gives an empty tag instead of an error.
NativeTag TagOfPacket(const PM4Header* packet, std::span<const u32> rest, bool library_memory) {
    constexpr size_t kFirst = 6;
    if (packet->Opcode() != PM4ItOpcode::DrawIndex2 || rest.size() < kFirst + 4) {
        return {};
    }
    std::array<u32, 4> words{};
    // Library memory is copied directly; other command memory goes through GuestMemory::Read,
    // which can report failure.
    if (library_memory) {
        std::copy_n(rest.begin() + kFirst, 4, words.begin());
    } else if (!GuestMemory::Read(reinterpret_cast<uintptr_t>(rest.data() + kFirst), words.data(),
                                  sizeof(words))) {
        return {};
    }
    return TagOf(words);
}

NativeRun& FrontRun() {
    return g_nr_liv_front.run;
}

} // namespace NativeRec

// Returns true once the draw's record has been written. On false nothing has been reserved in the
// channel, and the draw still needs the normal path.
bool Liverpool::NativeRecMember(const PM4Header* packet, std::string_view name, bool with_name,
                                const CpSplit::DrawArgs& args, std::span<const u32> rest,
                                CommandMemory memory) {
    NativeRec::NativeRun& run = g_nr_liv_front.run;
    NativeRec::MemberCounts& counts = NativeRec::Members();
    // Cleared before the first return, so that NativeRecHead can't compare a later draw with
    // blocks left from an earlier one.
    run.compare_pending = false;
    if (!run.open) {
        return false;
    }
    const u64 start = CpSplit::Tsc();
    NativeRec::MemberDraw draw;
    draw.index2 = packet->Opcode() == PM4ItOpcode::DrawIndex2;
    draw.tag = NativeRec::TagOfPacket(packet, rest, memory == CommandMemory::Library);
    draw.packet_address = reinterpret_cast<uintptr_t>(rest.data());
    draw.verify = split.verify;
    draw.front_derive = split.front_derive;
    draw.epoch = context_change_counter;
    draw.primitive_type = regs.reg_array[kSegRegPrimitiveType];
    draw.index_type = regs.reg_array[kSegRegIndexType];
    draw.vs_sgprs = NrLivUserSgprs(regs, kNrLivRsrc2Vs);
    draw.ps_sgprs = NrLivUserSgprs(regs, kNrLivRsrc2Ps);
    // The 16 registers right after the count register: 0x2C4C to 0x2C5B here, and 0x2C0C to 0x2C1B
    // for the pixel stage. The spans point into the live register array, not into a copy.
    draw.vs_user_data = std::span<const u32>{&regs.reg_array[kNrLivRsrc2Vs + 1], 16};
    draw.ps_user_data = std::span<const u32>{&regs.reg_array[kNrLivRsrc2Ps + 1], 16};
    // Kept per thread so its capacity is reused from draw to draw. After BuildMember it holds the
    // blocks that follow the head in the record.
    thread_local std::vector<u8> scratch;
    NativeRec::MemberBuilt built;
    u32 reason = NativeRec::BuildMember(run, draw, &NrLivStages, scratch, built);
    CpSplit::SplitDraw prepared{};
    if (reason == NativeRec::kMemberTaken) {
        prepared.args = args;
        prepared.pipeline = run.pipeline;
        const auto prepare = split_record_hooks.prepare_member;
        // Runs only for a member that BuildMember took, and fills the same SplitDraw that later
        // goes into the record head. A missing hook, a failure, a skip or a nonzero draw class all
        // refuse the member.
        if (prepare == nullptr || !prepare(*this, prepared) || prepared.skip != 0 ||
            prepared.draw_class != 0) {
            reason = NativeRec::kMemberClassSkip;
        }
    }
    if (reason != NativeRec::kMemberTaken) {
        ++counts.refused;
        // Reasons beyond the table are counted in its last slot.
        ++counts.why[std::min(reason, NativeRec::kMemberRefusals - 1)];
        counts.sources_changed += reason == NativeRec::kMemberSources ? 1 : 0;
        // One refusal ends the run: later members return at the open check above until the run is
        // opened again.
        run.open = false;
        return false;
    }
    // Mode 3 builds the member but doesn't emit it. The blocks are copied because scratch is
    // reused, k advances as for a taken member, and false sends the draw down the normal path for
    // NativeRecHead to compare.
    if (NativeRec::g_mode == 3) {
        g_nr_liv_front.compare = scratch;
        run.compare_pending = true;
        ++run.k;
        return false;
    }

    // The record: in the segment builder's scratch when the member travels
    // only inside its segment's record, else in the channel.
    const u64 size = sizeof(CpSplit::DrawRecordHead) + scratch.size();
    SegDrawInfo segment{};
    bool in_segment = false;
    if (NativeRec::g_segb != 0) {
        if (!NativeSegState().initialised) {
            NativeSegInit(split_channel.get(), split.run_ahead, split.verify);
        }
        // The vertex inputs are the tail of scratch: a 4-byte count at their start, then the
        // attributes from byte 16. With 400 bytes in scratch and 112 of vertex inputs, the count
        // is at 288 and the attributes start at 304.
        const auto* inputs = reinterpret_cast<const CpSplit::VertexAttributeDerived*>(
            scratch.data() + scratch.size() - built.vertex_inputs_bytes + 16);
        u32 attribute_count = 0;
        std::memcpy(&attribute_count, scratch.data() + scratch.size() - built.vertex_inputs_bytes,
                    4);
        SegDraw offered;
        offered.index2 = true;
        offered.tagged = true;
        offered.ring_word = draw.tag.ring_word;
        offered.index_word = draw.tag.index_word;
        offered.packet_address = draw.packet_address;
        offered.pipeline = run.pipeline;
        offered.eligible = true;
        offered.attributes = inputs;
        offered.attribute_count = attribute_count;
        offered.regs = &regs;
        offered.record_bytes = static_cast<u32>(size);
        in_segment = NativeSegFrontDraw(offered, segment);
    }
    // When true, the channel is bypassed: the record is built in the segment's scratch, and the
    // commit and publish steps below are skipped.
    const bool only_segment = in_segment && NativeSegState().members_only;
    CpSplit::Channel& channel = *split_channel;
    auto* out =
        only_segment
            ? NativeSegMemberScratch(size)
            : static_cast<u8*>(channel.Reserve(CpSplit::RecordType::Draw, static_cast<u32>(size)));
    CpSplit::DrawRecordHead head{};
    head.draw = prepared;
    head.context_epoch = context_change_counter;
    // Only the address of the characters is stored, with no length; 0 stands for no name.
    head.name = with_name && !name.empty() ? reinterpret_cast<uintptr_t>(name.data()) : 0;
    head.packet_address = draw.packet_address;
    head.stage_count = built.stage_count;
    head.verify = CpSplit::kVerifyNone;
    head.vertex_inputs_bytes = built.vertex_inputs_bytes;
    head.native_tag_ring = draw.tag.ring_word;
    head.native_tag_index = draw.tag.index_word;
    head.native_member = 1;
    head.segment_id = segment.segment_id;
    head.segment_member = segment.member;
    head.segment_index_address = segment.index_address;
    head.segment_index_count = segment.index_count;
    head.segment_instance_count = segment.instance_count;
    std::memcpy(out, &head, sizeof(head));
    std::memcpy(out + sizeof(head), scratch.data(), scratch.size());
    // With members_only every member of a segment is kept, otherwise only member 0. This comes
    // before Commit, while the record is still being prepared.
    if (segment.segment_id != 0 && NativeSegState().records &&
        (NativeSegState().members_only || segment.member == 0)) {
        NativeSegKeepMember(out, size);
    }
    if (!only_segment) {
        channel.Commit();
        if (split.run_ahead) {
            channel.PostRunAhead(CpSplit::PostKind::Draw);
        } else {
            // Without run-ahead the draw is synchronous: the record is published and this thread
            // waits until the sequence just committed is done.
            channel.CountDrain(CpSplit::DrainReason::Depth0);
            channel.Publish();
            const u64 cycles = channel.WaitDone(channel.CommittedSeq());
            if (cycles != 0) {
                channel.CountDrainWait(CpSplit::DrainReason::Depth0, cycles);
            }
        }
    }
    channel.MaybeLog();
    ++run.k;
    if (counts.taken++ == 0) {
        LOG_INFO(Render, "NativeRec: first run member built from its ring entry (member {})",
                 run.k - 1);
    }
    // Without run-ahead this time includes the wait above. Refused members and mode 3 builds add
    // nothing.
    counts.member_cycles += CpSplit::Tsc() - start;
    return true;
}

// Either settles a pending mode 3 comparison or offers the draw to OpenRun as a new head, never
// both. The vertex inputs must lie directly behind the blocks, since blocks_bytes doesn't count
// them.
void Liverpool::NativeRecHead(const PM4Header* packet, std::span<const u32> rest,
                              CommandMemory memory, const void* pipeline, bool eligible,
                              const u8* blocks, u64 blocks_bytes, u32 stage_count,
                              u32 vertex_inputs_bytes, u64 start) {
    const u8* vertex_inputs = vertex_inputs_bytes != 0 ? blocks + blocks_bytes : nullptr;
    NativeRec::NativeRun& run = g_nr_liv_front.run;
    NativeRec::MemberCounts& counts = NativeRec::Members();
    if (run.compare_pending) {
        // The normal path's blocks are those of the record just built.
        run.compare_pending = false;
        const bool same = pipeline == run.pipeline;
        // Slot 0 takes the pixel count and slot 3 the vertex count; the other four stay zero.
        std::array<u32, 6> sgprs{};
        sgprs[0] = NrLivUserSgprs(regs, kNrLivRsrc2Ps);
        sgprs[3] = NrLivUserSgprs(regs, kNrLivRsrc2Vs);
        // A different pipeline is a mismatch at once, without comparing bytes. The compared span
        // covers blocks and vertex inputs together, so 256 and 112 bytes give 368.
        const bool match =
            same && NativeRec::CompareMember(
                        g_nr_liv_front.compare, {blocks, blocks_bytes + vertex_inputs_bytes},
                        stage_count, vertex_inputs_bytes, sgprs, nullptr, nullptr, false);
        if (match) {
            if (counts.compare_ok++ == 0) {
                LOG_INFO(Render, "NativeRec: first member build compared alike");
            }
        } else {
            ++counts.compare_mismatch;
            // Mismatches after the 16th are still counted but no longer logged. The log uses k - 1
            // because NativeRecMember has already advanced k.
            if (counts.compare_mismatch <= kNrLivCompareWarnings) {
                LOG_WARNING(Render, "NativeRec member MISMATCH (k {}, pipeline {})", run.k - 1,
                            same ? "same" : "differs");
            }
        }
        // Leaves before OpenRun, so the run stays open with its head and k, even after a mismatch.
        return;
    }
    NativeRec::HeadDraw head;
    head.index2 = packet->Opcode() == PM4ItOpcode::DrawIndex2;
    head.tag = NativeRec::TagOfPacket(packet, rest, memory == CommandMemory::Library);
    head.packet_address = reinterpret_cast<uintptr_t>(rest.data());
    head.vertex_inputs_bytes = vertex_inputs_bytes;
    head.eligible = eligible;
    head.pipeline = pipeline;
    head.epoch = context_change_counter;
    head.primitive_type = regs.reg_array[kSegRegPrimitiveType];
    head.index_type = regs.reg_array[kSegRegIndexType];
    head.vs_sgprs = NrLivUserSgprs(regs, kNrLivRsrc2Vs);
    head.ps_sgprs = NrLivUserSgprs(regs, kNrLivRsrc2Ps);
    head.vertex_inputs = vertex_inputs;
    NativeRec::OpenRun(run, head, &NrLivStages);
    // Measured from the caller's start, so it covers the caller's work since then as well as
    // opening the run.
    counts.normal_cycles += CpSplit::Tsc() - start;
    // The counter is raised first, so the first line appears at draw 262144, not at the first
    // draw.
    if (++counts.normal_draws % kNrLivLineEvery == 0) {
        LOG_INFO(Render, "{}", NativeRec::MembersLine(counts));
    }
}

} // namespace AmdGpu
