// The graphics parser's forms on the split front: the start and end of a
// top-level draw command buffer (DCB-begin and DCB-end records, the lean
// hand-off), the packets it posts ahead or drains for (flip NOPs,
// WRITE_DATA, PFP_SYNC_ME, fences, occlusion dumps), and the partial
// WAIT_REG_MEM that asks the posted-write log instead of draining.
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/native/native_rec_front.h"

namespace AmdGpu {

namespace {

using CpSplit::DrainReason;
using CpSplit::PostKind;
using CpSplit::RecordType;

// Adds what the front counted since the previous lean window (its posted
// packets, partial waits, forwarded fences and wait barriers, front faults
// and read-pointer writes) to the window's split-channel counters.
template <typename FrontCounts, typename ForwardStats, typename FaultCounts>
void SplitGfxLeanFeed(const FrontCounts& c, const ForwardStats& f, const FaultCounts& faults) {
    using LeanStats::Split;
    // What the front had counted at the previous window.
    static std::array<u64, 64> seen_at_window{};
    // Baselines are matched to counters purely by call order, so the feeds below must run in the
    // same sequence on each call. A feed skipped on some calls would shift the later counters onto
    // a neighbour's baseline. The 48 feeds made here fit in the 64 slots; the index is not
    // checked.
    u32 next = 0;
    const auto feed = [&](Split field, u64 now) {
        u64& seen = seen_at_window[next++];
        // Adds only the growth since the last window: a baseline of 10 and a count of 25 add 15.
        // If a counter has dropped, the min makes the difference 0 instead of wrapping to a huge
        // unsigned value.
        LeanStats::g_split.Add(field, now - std::min(seen, now));
        seen = now;
    };
    feed(Split::PostedWriteData, c.posted_wdata.load(std::memory_order_relaxed));
    feed(Split::SyncWriteData, c.sync_wdata.load(std::memory_order_relaxed));
    feed(Split::PostedFlips, c.posted_flips.load(std::memory_order_relaxed));
    feed(Split::PfpSyncMe, c.posted_syncs.load(std::memory_order_relaxed));
    feed(Split::ZpassDone, c.posted_dumps.load(std::memory_order_relaxed));
    feed(Split::WrmWaits, c.wrm_calls.load(std::memory_order_relaxed));
    feed(Split::WrmWriterLog, c.wrm_posted.load(std::memory_order_relaxed));
    feed(Split::WrmWriterVo, c.wrm_video_out.load(std::memory_order_relaxed));
    // Not posted and not a video-out label.
    feed(Split::WrmWriterNone, c.wrm_not_posted.load(std::memory_order_relaxed) -
                                   std::min(c.wrm_not_posted.load(std::memory_order_relaxed),
                                            c.wrm_video_out.load(std::memory_order_relaxed)));
    feed(Split::WrmWriterRegister, c.wrm_register.load(std::memory_order_relaxed));
    feed(Split::WrmLogOverflow, c.wrm_undecided.load(std::memory_order_relaxed));
    // Indexed by the WrmWriter value that SplitPartialWait uses for wrm_passed, so the order here
    // has to follow that enum. There is no overflow entry because an undecided writer always
    // returns code 0 and is counted as drained.
    constexpr std::array kPassedFields{Split::WrmPassedLog, Split::WrmPassedVo,
                                       Split::WrmPassedNone, Split::WrmPassedRegister};
    for (u32 w = 0; w < kPassedFields.size(); ++w) {
        feed(kPassedFields[w], c.wrm_passed[w].load(std::memory_order_relaxed));
    }
    feed(Split::WrmVoWithoutDrain, c.wrm_video_out_waits.load(std::memory_order_relaxed));
    // Same WrmWriter indexing as above, with overflow as a fifth entry, since a wait the log could
    // not decide does end in the full drain.
    constexpr std::array kDrainedFields{Split::WrmOldLog, Split::WrmOldVo, Split::WrmOldNone,
                                        Split::WrmOldRegister, Split::WrmOldOverflow};
    for (u32 w = 0; w < kDrainedFields.size(); ++w) {
        feed(kDrainedFields[w], c.wrm_drained[w].load(std::memory_order_relaxed));
    }
    feed(Split::WrmBacklogRecords, c.wrm_backlog_records.load(std::memory_order_relaxed));
    feed(Split::WrmBacklogWaits, c.wrm_backlog_waits.load(std::memory_order_relaxed));
    feed(Split::WrmDrainProbes, c.wrm_drains.load(std::memory_order_relaxed));
    feed(Split::WrmDrainProbeCycles, c.wrm_drain_ticks.load(std::memory_order_relaxed));
    feed(Split::WrmPartialWaits, c.wrm_waited.load(std::memory_order_relaxed));
    feed(Split::WrmPartialRecords, c.wrm_records_waited.load(std::memory_order_relaxed));
    feed(Split::WrmPartialCycles, c.wrm_wait_ticks.load(std::memory_order_relaxed));
    feed(Split::WaitsForwarded, f.skipped_waits.load(std::memory_order_relaxed));
    feed(Split::NotAtLabelStart, f.not_adjacent.load(std::memory_order_relaxed));
    feed(Split::ValueFails, f.failed_test.load(std::memory_order_relaxed));
    feed(Split::BarrierPostOrder, f.wait_barriers[0].load(std::memory_order_relaxed));
    feed(Split::BarrierFenceForward, f.wait_barriers[1].load(std::memory_order_relaxed));
    // Front faults: reads by class, then invalidations (writes).
    constexpr std::array kFaultFields{
        Split::FaultReadSpan, Split::FaultReadLabel, Split::FaultReadLogged, Split::FaultReadOther,
        Split::FaultInvSpan,  Split::FaultInvLabel,  Split::FaultInvLogged,  Split::FaultInvOther};
    // The position in kFaultFields selects the fault counter, so the two orders must change
    // together.
    for (u32 i = 0; i < kFaultFields.size(); ++i) {
        feed(kFaultFields[i], faults[i].load(std::memory_order_relaxed));
    }
    feed(Split::RptrWrites, g_rptr_stats.backing_writes.load(std::memory_order_relaxed));
    feed(Split::RptrFallbacks, g_rptr_stats.backing_failures.load(std::memory_order_relaxed));
    feed(Split::RptrChanged, g_rptr_stats.mismatches.load(std::memory_order_relaxed));
    // GPU results kept off the excluded read-pointer words.
    feed(Split::RptrSkipped, Core::Memory()->SkippedWords());
    feed(Split::ZpassGuarded, c.guarded_dumps.load(std::memory_order_relaxed));
    feed(Split::ForwardedCompares, c.wrm_verify_compares.load(std::memory_order_relaxed));
    feed(Split::ForwardedBad, c.wrm_verify_bad.load(std::memory_order_relaxed));
}

bool SplitGfxA1On() {
    return Core::Switches::a1 == 1 || Core::Switches::a1 == 2;
}

// The occlusion dump writes 16 bytes for each of the 8 render backends.
constexpr u64 kSplitGfxDumpBytes = 16 * 8;

// The "POST_ORDER verify" warnings printed at most.
constexpr u64 kSplitGfxVerifyWarnings = 16;

// Tests half-open ranges, so ranges that only touch do not overlap: [0x100, 0x110) and [0x110,
// 0x120) give false because 0x110 < 0x110 fails.
bool SplitGfxOverlap(u64 begin, u64 end, u64 other_begin, u64 other_end) {
    return begin < other_end && other_begin < end;
}

// Reads one dword of a packet, where index 0 is the header itself. An index past the packet's last
// word yields 0 rather than reading into the next packet, which lets SplitFence treat a truncated
// packet as having a zero label.
u32 SplitGfxWord(const PM4Header* header, u32 index) {
    u32 word = 0;
    if (index <= header->NumWords()) {
        std::memcpy(&word, reinterpret_cast<const u32*>(header) + index, sizeof(word));
    }
    return word;
}

} // namespace

// Folds the front's counters into the lean window. The baselines live in a static inside the
// template, so a second call adds only what was counted in between.
void Liverpool::FeedLeanWindow() {
    SplitGfxLeanFeed(split_front_counts, fence_forward_stats, front_fault_counts);
}

// Start and end of a top-level DCB ------------------------------------------------

u32 Liverpool::SplitDcbBegin(std::span<const u32> dcb, std::span<const u32> ccb,
                             bool guest_markers) {
    CpSplit::Channel& channel = *split_channel;
    const int a2 = split.a2_mode;
    // SplitDcbEnd tests the same two modes. The conditions have to stay in step, or a begin record
    // would be left without its end record.
    if (SplitGfxA1On() || a2 != 0) {
        // With a1 at 1 and a2 off, the record carries only the head: the snapshot size is 0 and
        // the register pointer passed below is null. The sequence number is incremented while the
        // head is built, and SplitDcbEnd later writes that same number to pair the two records.
        const bool snapshot = a2 != 0 || Core::Switches::a1 == 2;
        const A2DcbBeginHead head{reinterpret_cast<uintptr_t>(dcb.data()),
                                  static_cast<u32>(dcb.size()), ccb.empty() ? 0u : 1u,
                                  snapshot ? kA2SnapshotDwords : 0, ++dcb_sequence};
        // The A2 slot of this DCB is announced for the workers, once the
        // route that frees slots runs on the back, before the record can be
        // published.
        const bool announce = a2 != 0 && split_executors.a2_execute != nullptr;
        A2FrontBegin(channel, head, snapshot ? regs.reg_array.data() : nullptr, announce,
                     Core::Switches::claim_wake);
    }
    // Stays 0 unless the mode 2 hook reports a hand-off, so in the other modes the caller is told
    // that nothing was taken.
    u32 taken = 0;
    if (Core::Switches::lean_parse != 0 && rasterizer != nullptr) {
        if (Core::Switches::lean_parse == 2) {
            // The command buffer's own span is guarded before the hook can hand parts of it to the
            // workers. Posted writes that touch a guarded span are then refused by SplitWriteData
            // and SplitEventWrite.
            if (split.task_guard != 0) {
                SplitGuardSpan({reinterpret_cast<uintptr_t>(dcb.data()), dcb.size()},
                               DrainReason::TaskGuard);
            }
            if (split_record_hooks.lean_begin_l2 != nullptr) {
                // The result packs two values. The low 32 bits are the amount taken, returned to
                // the caller, and the high 32 bits are nonzero when dispatch-order packets were
                // included. For example, 0x100000040 means 0x40 taken and a new dispatch run.
                const u64 handed = split_record_hooks.lean_begin_l2(*this, dcb, ccb, guest_markers);
                taken = static_cast<u32>(handed);
                // The workers parse what was handed off: the front's next
                // draw does not follow the open native run's last member.
                if (taken != 0) {
                    NativeRec::FrontRun().open = false;
                }
                // Packets of the guest dispatch order went to the workers:
                // the graphics queue starts a new dispatch run.
                if ((handed >> 32) != 0) {
                    DispatchOrderStampGraphics();
                    // Only the statistic depends on the switch; the stamp above is made either
                    // way.
                    if (Core::Switches::guest_dispatch_order) {
                        LeanStats::g_front.Add(LeanStats::Front::DispatchRunBumps);
                    }
                }
            }
        } else if (split_record_hooks.lean_begin != nullptr) {
            split_record_hooks.lean_begin(*this, dcb, ccb, guest_markers);
        }
        if (LeanStats::LeanNoteDcb(Core::Switches::lean_parse, a2)) {
            // The front's own counts of the window, then the lines.
            FeedLeanWindow();
            LeanStats::LeanLog();
        }
    }
    return taken;
}

// Closes what SplitDcbBegin opened. The lean hook runs first, so anything it does precedes the end
// record, and it runs even when no DCB records are being written.
void Liverpool::SplitDcbEnd() {
    if (Core::Switches::lean_parse != 0 && split_record_hooks.lean_end != nullptr) {
        split_record_hooks.lean_end(*this);
    }
    if (!SplitGfxA1On() && split.a2_mode == 0) {
        return;
    }
    CpSplit::Channel& channel = *split_channel;
    // The payload is two dwords: the sequence number shared with the begin record, then zero.
    auto* out = static_cast<u32*>(channel.Reserve(RecordType::DcbEnd, 8));
    out[0] = dcb_sequence;
    out[1] = 0;
    channel.Commit();
    // Publishing here lets the back see the end of this buffer without waiting for a later packet
    // to push it out.
    channel.Publish();
    split_front_counts.dcbs.fetch_add(1, std::memory_order_relaxed);
}

// Posted packets --------------------------------------------------------------------

void Liverpool::PostSplitPacket(const PM4Header* header, bool guest_markers, PostKind kind) {
    CpSplit::Channel& channel = *split_channel;
    // The whole packet is copied, header included, so the record does not depend on the guest's
    // command buffer keeping its contents until the back runs it.
    const u32 bytes = header->PacketDwords() * 4;
    void* payload = channel.Reserve(RecordType::Packet, bytes,
                                    guest_markers ? CpSplit::kPacketGuestMarkers : 0);
    std::memcpy(payload, header, bytes);
    channel.Commit();
    // Runs after the commit, so the packet is a complete record by then. Callers that post a
    // memory write enter it in the posted-write log before coming here.
    channel.PostRunAhead(kind);
    channel.MaybeLog();
}

// Posts a memory write ahead when its target range is known and touches nothing the parser still
// has to read. Everything else goes through RunGfxPacket with the WRITE_DATA drain reason.
void Liverpool::SplitWriteData(const PM4Header* header, bool guest_markers, SplitSpan rest) {
    const auto* write = reinterpret_cast<const PM4CmdWriteData*>(header);
    const u32 dwords = write->NumDataDwords();
    // A write that sends all its data to one address is excluded because the range computed below
    // would not describe it. An empty write is excluded because it has no first dword to log.
    if (Core::Switches::cp_split_post_wdata && split.task_guard != 0 &&
        (write->DstSel() == PM4CmdWriteData::kDstMemory ||
         write->DstSel() == PM4CmdWriteData::kDstMemoryAsync) &&
        !write->WrOneAddr() && dwords != 0) {
        const u64 begin = write->Address();
        // The end is exclusive: three dwords at 0x1000 cover [0x1000, 0x100C).
        const u64 end = begin + u64{dwords} * 4;
        // A write into the rest of this buffer could change packets not yet parsed. Posting it
        // would let the parser read the old words, so it stays synchronous, as does one into a
        // guarded span.
        if (!SplitGfxOverlap(begin, end, rest.start, rest.End()) &&
            !SplitSpansOverlap(begin, end)) {
            // The first data dword is logged as a known value, which is what lets SplitPartialWait
            // predict a poll on this address without waiting.
            split_channel->NotePostedWrite(begin, u64{dwords} * 4, true, write->Data()[0], false,
                                           2);
            PostSplitPacket(header, guest_markers, PostKind::GfxPacket);
            split_front_counts.posted_wdata.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Counts only writes refused for overlapping; those that failed the outer test are not
        // included.
        split_front_counts.sync_wdata.fetch_add(1, std::memory_order_relaxed);
    }
    RunGfxPacket(header, guest_markers, DrainReason::PktWdata);
}

void Liverpool::SplitFence(const PM4Header* header, bool guest_markers, SplitSpan rest) {
    const bool eos = header->Opcode() == PM4ItOpcode::EventWriteEos;
    // The label is a 48-bit address: dword 2 is the low half and the low 16 bits of dword 3 are
    // the top. Dwords 0x00001000 and 0x40000012 give 0x1200001000, and the upper bits of dword 3
    // do not leak into the address.
    const u64 label = SplitGfxWord(header, 2) | u64{SplitGfxWord(header, 3) & 0xFFFF} << 32;
    // The test on the top three bits of dword 3 applies to EVENT_WRITE_EOS only. Such a packet
    // with the value 1 there, or any fence with a zero label, falls through to the general path.
    if (split.post_fence && (!eos || (SplitGfxWord(header, 3) >> 29) != 1) && label != 0) {
        RunFence(header, rest, label, guest_markers ? CpSplit::kPacketGuestMarkers : 0,
                 DrainReason::PktFence);
        return;
    }
    RunGfxPacket(header, guest_markers, DrainReason::PktFence);
}

void Liverpool::SplitEventWrite(const PM4Header* header, bool guest_markers, SplitSpan rest) {
    const auto* event = reinterpret_cast<const PM4CmdEventWrite*>(header);
    // Three words after the header are required because the address is read from dwords 2 and 3.
    if (header->NumWords() < 3 || !event->IsOcclusionDump()) {
        // Other events have no back action.
        return;
    }
    // The low three bits are cleared, so 0x1005 becomes 0x1000 and the dump covers [0x1000,
    // 0x1080).
    const u64 address = (SplitGfxWord(header, 2) | u64{SplitGfxWord(header, 3)} << 32) & ~u64{7};
    const u64 end = address + kSplitGfxDumpBytes;
    if (Core::Switches::cp_split_post_order && split.task_guard != 0) {
        if (!SplitGfxOverlap(address, end, rest.start, rest.End()) &&
            !SplitSpansOverlap(address, end)) {
            // The dump's results are not known yet, so the log gets the range with no value. A
            // later poll inside it has to wait for the record instead of being predicted.
            split_channel->NotePostedWrite(address, kSplitGfxDumpBytes, false, 0, false, 5);
            PostSplitPacket(header, guest_markers, PostKind::GfxPacket);
            split_front_counts.posted_dumps.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Kept synchronous: it writes into its own buffer or a guarded span.
        split_front_counts.guarded_dumps.fetch_add(1, std::memory_order_relaxed);
    }
    RunGfxPacket(header, guest_markers, DrainReason::PktOther);
}

// WAIT_REG_MEM against the posted-write log -----------------------------------------

int Liverpool::SplitPartialWait(const PM4CmdWaitRegMem* wait, bool video_out_only_gfx) {
    SplitFrontCounts& counts = split_front_counts;
    counts.wrm_calls.fetch_add(1, std::memory_order_relaxed);
    // Every outcome by who wrote the polled word: 1 and 3 passed, 2 left to
    // the video-out label, 0 left to the full drain.
    const auto outcome = [&counts](WrmWriter writer, int code) {
        if (code == 1 || code == 3) {
            counts.wrm_passed[writer].fetch_add(1, std::memory_order_relaxed);
        } else if (code == 2) {
            counts.wrm_video_out_waits.fetch_add(1, std::memory_order_relaxed);
        } else {
            counts.wrm_drained[writer].fetch_add(1, std::memory_order_relaxed);
        }
        // Handing the code back lets each return statement count its outcome and return it in one
        // expression.
        return code;
    };
    const auto passes = [&] { return wait->Test(regs) == PM4CmdWaitRegMem::Poll::Passed; };
    // A register poll has no address to look up in the log, so it either passes at once on the
    // front's registers or is left to the full drain.
    if (!wait->MemSpace()) {
        counts.wrm_register.fetch_add(1, std::memory_order_relaxed);
        return outcome(WrmRegister, Core::Switches::wrm_partial && passes() ? 1 : 0);
    }
    const u64 polled = wait->Address() & ~u64{3};
    t_last_tested_label = polled;
    CpSplit::Channel& channel = *split_channel;
    counts.wrm_backlog_waits.fetch_add(1, std::memory_order_relaxed);
    // Backlog is committed minus done: 120 committed and 100 done add 20. The min keeps the
    // difference from wrapping if the done count is read as the larger.
    counts.wrm_backlog_records.fetch_add(channel.CommittedSeq() -
                                             std::min(channel.DoneSeq(), channel.CommittedSeq()),
                                         std::memory_order_relaxed);
    u64 seq = 0;
    u32 value = 0;
    bool forwarded = false;
    // If the log has a value for the word, its sequence number is used directly. Otherwise the
    // range query can still report a covering write whose value is unknown; it returns 0 when none
    // is outstanding.
    const bool logged = channel.NewestWriteValue(polled, seq, value, forwarded, nullptr);
    // The newest outstanding write covering the word; all ones when the log
    // cannot tell (it dropped entries the back has not executed).
    const u64 outstanding = logged ? seq : channel.OutstandingWriteSeq(polled, polled + 4);
    // Overflow must be tested first, because all ones would also satisfy the nonzero test for
    // WrmLog.
    const WrmWriter writer = outstanding == ~u64{0} ? WrmOverflow
                             : outstanding != 0     ? WrmLog
                             : video_out_only_gfx   ? WrmVideoOut
                                                    : WrmNone;
    // With the switch off, the wait has still been classified, so the drained counters show who
    // wrote the word while the caller does the full drain.
    if (!Core::Switches::wrm_partial) {
        return outcome(writer, 0);
    }
    if (writer == WrmOverflow) {
        counts.wrm_undecided.fetch_add(1, std::memory_order_relaxed);
        return outcome(writer, 0);
    }
    if (outstanding == 0) {
        counts.wrm_not_posted.fetch_add(1, std::memory_order_relaxed);
        // No posted write explains the label and it is not a video-out one, so the wait goes to
        // the full drain without testing memory.
        if (!video_out_only_gfx) {
            return outcome(writer, 0);
        }
        counts.wrm_video_out.fetch_add(1, std::memory_order_relaxed);
        // The label may depend on work already committed, such as a posted flip, so that work is
        // made visible to the back before the caller is told to wait.
        channel.Publish();
        return outcome(writer, passes() ? 1 : 2);
    }
    counts.wrm_posted.fetch_add(1, std::memory_order_relaxed);
    u32 words[7];
    std::memcpy(words, wait, sizeof(words));
    // Applies the packet's own comparison to the logged value: the function is in dword 1, the
    // reference in dword 4 and the mask in dword 5. A logged 0x105 with mask 0xFF and reference 5
    // passes an equality test. Function 7 is never predicted.
    const bool predicted = logged && Core::Switches::cp_split_post_order && (words[1] & 7) != 7 &&
                           WaitRegMemCompare(static_cast<PM4CmdWaitRegMem::Function>(words[1] & 7),
                                             value & words[5], words[4]);
    if (predicted) {
        counts.wrm_predicted.fetch_add(1, std::memory_order_relaxed);
        // Outside mode 2 the wait passes immediately, although the posted write may not have
        // reached memory yet. Code 3 tells the caller that the value came from a forwarded entry.
        if (split.a2_mode != 2) {
            return outcome(writer, forwarded ? 3 : 1);
        }
        // Mode 2 checks the prediction, so the record must have executed first; reading earlier
        // could find the old value and report a false mismatch.
        channel.WaitThrough(seq, DrainReason::WrmPartial);
        u32 held = 0;
        const bool read = GuestMemory::Load32(polled, &held);
        if (read) {
            counts.wrm_verify_compares.fetch_add(1, std::memory_order_relaxed);
        }
        if (read && held != value) {
            counts.wrm_verify_bad.fetch_add(1, std::memory_order_relaxed);
        }
        // The warning counter comes last in the condition so that only real mismatches use up the
        // limited number of messages.
        if (read && held != value &&
            counts.verify_warnings.fetch_add(1, std::memory_order_relaxed) <
                kSplitGfxVerifyWarnings) {
            LOG_WARNING(Render,
                        "POST_ORDER verify: label {:#x} holds {:#x}, the log predicted {:#x}",
                        polled, held, value);
        }
        // Memory has the final say here. A mismatched value can still satisfy the wait, and a
        // correct prediction can have been overwritten since.
        if (passes()) {
            return outcome(writer, forwarded ? 3 : 1);
        }
        return outcome(writer, video_out_only_gfx ? 2 : 0);
    }
    // The record waited for may be committed but not yet visible to the back, in which case the
    // wait below could not finish.
    channel.Publish();
    const u64 start = CpSplit::Tsc();
    const u64 done_before = channel.DoneSeq();
    // Waits only as far as the write that covers the label, not for the whole backlog. With 100
    // done, 120 committed and the write at 105, five records are enough.
    channel.WaitDone(outstanding);
    counts.wrm_waited.fetch_add(1, std::memory_order_relaxed);
    counts.wrm_wait_ticks.fetch_add(CpSplit::Tsc() - start, std::memory_order_relaxed);
    // The back may run past the target meanwhile, so this can count more records than the wait
    // needed.
    counts.wrm_records_waited.fetch_add(channel.DoneSeq() - done_before, std::memory_order_relaxed);
    if (passes()) {
        return outcome(writer, 1);
    }
    // The newest posted write has executed and the test still fails, so the value must come from
    // elsewhere: the video-out label if that is the only candidate, otherwise the full drain.
    return outcome(writer, video_out_only_gfx ? 2 : 0);
}

} // namespace AmdGpu
