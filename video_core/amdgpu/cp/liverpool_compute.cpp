// The compute queue parser: ring submissions of the 56 virtual compute
// queues and their indirect buffers. A packet cut by the end of a ring
// submission is held in the ring's entry and completed by the next one.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/diagnostics/asc_span_stats.h"
#include "video_core/amdgpu/diagnostics/asc_start_stats.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/liverpool_common.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"

namespace AmdGpu {

namespace {

std::atomic<u32> g_rp_logged{0};
std::atomic<u64> g_np_disp{0};

constexpr const auto& kAscRows =
    kPM4ParseRows<kHandlerCompute | kHandlerComputeWarn | kHandlerComputeIgnored>;

// A DISPATCH_DIRECT whose counts a DMA_DATA of the same buffer would have
// overwritten: it reads them from the DMA's source instead.
struct DispatchPatch {
    u64 packet_address;
    u64 args_address;
};

// Whether SET_SH_REG at `sh_offset` writes the queue's compute program
// rather than the register file.
bool AscInComputeProgram(u32 sh_offset) {
    return sh_offset - kComputeProgramFirstShOffset <=
           kComputeProgramLastShOffset - kComputeProgramFirstShOffset;
}

bool IsDispatchDirectHeader(u32 word) {
    return word >= 0xC0000000u &&
           ((word >> 8) & 0xFF) == static_cast<u32>(PM4ItOpcode::DispatchDirect);
}

} // namespace

void Liverpool::RunDispatch(u32 vqid, const PM4Header* packet, bool indirect, u64 address) {
    const auto dispatch = [&] {
        const Common::ReadbackOffload::AscSpanScope span{BackAscSpan(vqid + 1)};
        if (indirect) {
            rasterizer->DispatchIndirect(address, 0, PM4CmdDispatchIndirect::kArgsSize);
        } else {
            rasterizer->DispatchDirect();
        }
    };
    if (HostMarkersEnabled()) {
        const std::string label = fmt::format("asc[{}]:{}:{}", vqid, fmt::ptr(packet),
                                              indirect ? "DispatchIndirect" : "DispatchDirect");
        rasterizer->ScopeMarkerBegin(label, false);
        dispatch();
        rasterizer->ScopeMarkerEnd(false);
        return;
    }
    if (VideoCore::g_no_particles) {
        const u64 skipped = g_np_disp.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((skipped & (skipped - 1)) == 0 || skipped % 262144 == 0) {
            LOG_INFO(Render, "NoParticles: {} compute dispatches skipped", skipped);
        }
        return;
    }
    dispatch();
}

namespace {

// Why a compute task's packet loop handed its buffer back to the task.
enum class AscStop : u8 {
    End,    // the buffer ended, was dropped, or the processor stops
    Packet, // the packet at the front may suspend the task, which runs it
};

// The parse state of one compute buffer, kept in its task across
// suspensions. The task's packet loop works on it from locals between them.
struct AscRun {
    using AscQueueInfo = Liverpool::AscQueueInfo;

    AscRun(std::span<const u32> acb, u32 vqid, AscQueueInfo* ring, ComputeProgram& program,
           std::string_view what)
        : acb{acb}, given{acb}, fetch{CommandMemory::Guest, acb, what}, what{what}, vqid{vqid},
          ring{ring}, program{program}, span{reinterpret_cast<uintptr_t>(acb.data()), acb.size()} {}

    std::span<const u32> acb;   // the unread part, from the packet being run
    std::span<const u32> given; // the buffer as submitted
    // The packets of the buffer, read once each (see CommandFetch); a held
    // packet's part in this buffer is read on its own into `packet`.
    CommandFetch fetch;
    std::string_view what;
    u32 vqid;
    AscQueueInfo* ring; // the queue's ring entry (the task holds it), or null
    ComputeProgram& program;
    std::vector<u32> packet;
    // A held packet, completed from this buffer, is executed from here.
    std::vector<u32> held;
    // The guest address of the held packet's second dword.
    u64 held_second_address = 0;
    boost::container::small_vector<DispatchPatch, 4> dispatch_patches;
    // Dwords run since the read pointer was last written. The pointer is
    // written before anything through which the guest may learn how far the
    // queue got (a packet that meets the guest, a suspension, posted
    // commands, the task's end), so it never lags what the guest can see,
    // and a run of register writes and dispatches costs one write.
    u32 unposted = 0;
    // With AscStop::Packet: the packet (from its header on, as read), its
    // dwords in this buffer, and whether it lies in the buffer (a held packet
    // runs from its host copy).
    const PM4Header* header = nullptr;
    u32 length = 0;
    bool from_buffer = true;
    // The buffer as the split front guards it while it parses.
    Liverpool::SplitSpan span;

    // The rest of the buffer from the packet at the front of `rest` on, as
    // the split's posts see it.
    static Liverpool::SplitSpan Rest(std::span<const u32> rest) {
        return {reinterpret_cast<uintptr_t>(rest.data()), rest.size()};
    }

    // True when the next `dwords` dwords of `rest` (the unread buffer) may
    // be read.
    bool Readable(std::span<const u32> rest, size_t dwords) const {
        return CommandsReadable(CommandMemory::Guest, given, rest, dwords, what);
    }
};

// The first read-pointer writes are logged.
void LogReadPointer(const Liverpool::AscQueueInfo* ring, u32 vqid) {
    if (g_rp_logged.load(std::memory_order_relaxed) < 8 &&
        g_rp_logged.fetch_add(1, std::memory_order_relaxed) < 8 && ring != nullptr) {
        LOG_INFO(Render, "POST_ORDER: ASC vqid {} read pointer at {:#x}, ring {:#x}", vqid,
                 reinterpret_cast<uintptr_t>(ring->read_addr), ring->ring_base);
    }
}

// Keeps `part` (the rest of the buffer) as the first part of a packet of
// `packet_dwords` dwords that the next buffer of the queue completes.
// Returns the dwords held, which the read pointer passes.
u32 HoldPacket(AscRun& run, std::span<const u32> part, u32 packet_dwords) {
    Liverpool::AscQueueInfo* const ring = run.ring;
    if (ring == nullptr) {
        LOG_ERROR(Render,
                  "Compute queue {}: a packet of {} dwords runs past its buffer "
                  "({} left) and the queue has no ring to hold it; dropped",
                  run.vqid + 1, packet_dwords, part.size());
        return 0;
    }
    if (ring->tmp_packet.size() < packet_dwords) {
        ring->tmp_packet.resize(packet_dwords);
    }
    if (ReadPacket(CommandMemory::Guest, run.given, part, part.size(), run.packet, run.what) ==
        nullptr) {
        return 0;
    }
    if (ring->tmp_dwords <= 1 && ring->tmp_dwords + part.size() > 1) {
        ring->tmp_second_address =
            reinterpret_cast<uintptr_t>(part.data()) + (1 - ring->tmp_dwords) * sizeof(u32);
    }
    std::copy(run.packet.begin(), run.packet.end(), ring->tmp_packet.begin() + ring->tmp_dwords);
    ring->tmp_dwords += static_cast<u32>(part.size());
    return static_cast<u32>(part.size());
}

// True when `dma` (a DMA_DATA of the buffer) writes the counts of a
// DISPATCH_DIRECT inside the same buffer: the dispatch is noted to read them
// from the DMA's source instead, and nothing is copied.
bool NotePatchedDispatch(AscRun& run, const PM4CmdDmaData* dma) {
    using Sel = PM4CmdDmaData::SrcSel;
    using Dst = PM4CmdDmaData::DstSel;
    const bool src_memory =
        dma->SrcSelect() == Sel::Memory || dma->SrcSelect() == Sel::MemoryUsingL2;
    const bool dst_memory =
        dma->DstSelect() == Dst::Memory || dma->DstSelect() == Dst::MemoryUsingL2;
    // The destination is tested as an offset into the buffer, so that no
    // guest address (one near the top of the address space included) wraps
    // into it.
    const u64 destination = dma->DstAddress();
    const u64 begin = reinterpret_cast<uintptr_t>(run.given.data());
    const u64 offset = destination - begin;
    u32 header_word = 0;
    if (src_memory && dst_memory && dma->NumBytes() == PM4CmdDispatchIndirect::kArgsSize &&
        offset >= 4 && offset % 4 == 0 &&
        run.given.size_bytes() >= PM4CmdDispatchIndirect::kArgsSize &&
        offset <= run.given.size_bytes() - PM4CmdDispatchIndirect::kArgsSize &&
        GuestMemory::Load32(destination - 4, &header_word) && IsDispatchDirectHeader(header_word)) {
        run.dispatch_patches.push_back({destination - 4, dma->SrcAddress()});
        return true;
    }
    return false;
}

} // namespace

template <bool is_indirect>
Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid) {
    // Held for the task's life: unmapping the queue meanwhile drops only the
    // table's reference.
    const std::shared_ptr<AscQueueInfo> ring = FindAscQueue(vqid + 1);
    if constexpr (!is_indirect) {
        BumpEpoch(static_cast<PM4ItOpcode>(16));
        if (split.on && SplitBackStats::RingLatency()) [[unlikely]] {
            // The submission reaches the front: the back's ring statistics
            // measure from here.
            SplitBackStats::EmitAscLatencyMarker(*split_channel, vqid, nullptr);
        }
        if (AscStartStatsEnabled()) {
            u64 stamp = 0;
            {
                SubmitQueue& queue = queues[vqid + 1];
                std::scoped_lock lock{queue.lock};
                if (!queue.start_stamps.empty()) {
                    stamp = queue.start_stamps.front();
                    queue.start_stamps.pop_front();
                }
            }
            if (stamp != 0) {
                NoteAscStart(stamp, vqid + 1);
            }
        }
    }
    AscRun run{acb, vqid, ring.get(), queues[vqid + 1].compute_program,
               is_indirect ? "Compute indirect buffer" : "Compute ring"};
    // With the split's task guard, posted writes that land in this buffer
    // are drained for before it is read on.
    const SplitSpanScope guard{*this, &run.span,
                               is_indirect ? CpSplit::DrainReason::TaskGuardIb
                                           : CpSplit::DrainReason::TaskGuard};
    // With ORVANE_ASC_EARLY the channel indexes the task's records, so that
    // the back's early service can run them ahead of the graphics backlog.
    // The index is off while the task is suspended and as it found it after
    // the task's end. Only the service drains the index: without it (a
    // translation worker, ORVANE_MTB_P3) a full index would stop the front.
    const bool index_early = split.on && Core::Switches::asc_early && Core::Switches::mtb_p3 == 0 &&
                             split_channel->HasRecordIndex();
    const bool index_saved = split.on && split_channel->IndexOn();
    const bool index_publish = index_early && (Core::Switches::asc_service & 1) != 0;
    const auto index_suspend = [&] {
        if (split.on) {
            split_channel->SetIndexOn(false);
        }
        if (index_publish) {
            split_channel->Publish();
        }
    };
    const auto index_resume = [&] {
        if (index_early) {
            split_channel->SetIndexOn(true);
        }
    };

    // Runs the packets of the buffer until it ends or a packet may suspend
    // the task (waits, indirect buffers, rewinds): a plain function, so
    // that its state lives in registers between suspensions.
    const auto run_packets = [this, &run, index_early]() -> AscStop {
        // The unread buffer and the unposted count live in registers here; the
        // task's copies are written back whenever the run stops.
        std::span<const u32> acb = run.acb;
        u32 unposted = run.unposted;
        const auto stop = [&](AscStop why) {
            run.acb = acb;
            run.unposted = unposted;
            return why;
        };
        const auto advance_read_ptr = [&](u32 dwords) {
            if constexpr (!is_indirect) {
                unposted += dwords;
            }
        };
        const auto post_read_ptr = [&] {
            if constexpr (!is_indirect) {
                if (unposted != 0) {
                    AdvanceAscReadPtr(run.ring, std::exchange(unposted, 0));
                    LogReadPointer(run.ring, run.vqid);
                }
            }
        };
        CommandFetch& fetch = run.fetch;
        ComputeProgram& program = run.program;
        AscQueueInfo* const ring = run.ring;
        // With the split on, a packet's action runs on the back while the
        // front waits; without, here.
        const auto on_back = [this](CpSplit::DrainReason reason, auto&& action) {
            if (split.on) {
                split_channel->CallSync(action, reason);
            } else {
                action();
            }
        };
        const u32 post_mask = split.on ? split.post_asc_mask : 0;
        // Dispatches go straight to the rasterizer unless RunDispatch has
        // markers to add or dispatches to skip.
        const bool plain_dispatch = !HostMarkersEnabled() && !VideoCore::g_no_particles;
        // The queue's span of the binding statistics (null with them off),
        // which its plain dispatches fold into; asked once per run.
        Common::ReadbackOffload::AscSpan* const asc_span = BackAscSpan(run.vqid + 1);
        // The dispatch census watches every packet; read once per run.
        const bool dispatch_census =
            Core::Switches::dispatch_sync_stats || Core::Switches::guest_dispatch_order;

        // A packet held from the ring's last buffer can only be the first
        // this buffer completes: the ring is asked only until a packet ran.
        bool may_hold = ring != nullptr;

        while (!acb.empty()) {
            // One branch per packet for both: a stop, or posted commands to
            // run.
            if (stopping.load(std::memory_order_relaxed) |
                (pending_commands.load(std::memory_order_acquire) != 0)) [[unlikely]] {
                if (stopping.load(std::memory_order_relaxed)) {
                    break;
                }
                post_read_ptr();
                ProcessCommands();
                // The guest may have waited for what a command did before it
                // wrote command memory.
                fetch.Forget();
            }
            if (index_early) {
                split_channel->SetIndexOn(true);
            }

            const u32* words;
            u32 length; // the packet's dwords in this buffer
            // Its header (words[0]), kept in a register: the packet's fields
            // are read from memory the register writes below may alias.
            PM4Header first{0};
            // A held packet runs from its host copy, one in the buffer from the
            // copy read ahead; a buffer the guest unmaps during a wait is
            // dropped when the wait resumes.
            bool from_buffer = true;
            if (may_hold && ring->tmp_dwords != 0) [[unlikely]] {
                const u32 total = PM4Header{ring->tmp_packet[0]}.PacketDwords();
                const u32 rest = total - ring->tmp_dwords;
                if (!run.Readable(acb, std::min<size_t>(rest, acb.size()))) {
                    break;
                }
                if (rest > acb.size()) {
                    // Cut again by this buffer's end: keep holding.
                    advance_read_ptr(HoldPacket(run, acb, total));
                    acb = {};
                    break;
                }
                if (ReadPacket(CommandMemory::Guest, run.given, acb, rest, run.packet, run.what) ==
                    nullptr) {
                    break;
                }
                run.held.assign(ring->tmp_packet.begin(),
                                ring->tmp_packet.begin() + ring->tmp_dwords);
                run.held.insert(run.held.end(), run.packet.begin(), run.packet.end());
                run.held_second_address = ring->tmp_dwords >= 2
                                              ? ring->tmp_second_address
                                              : reinterpret_cast<uintptr_t>(acb.data());
                ring->tmp_dwords = 0;
                words = run.held.data();
                first = PM4Header{words[0]};
                length = rest;
                from_buffer = false;
            } else {
                size_t ahead = 0;
                const u32* first_word = fetch.Header(acb, ahead);
                if (first_word == nullptr) {
                    break;
                }
                first = PM4Header{*first_word};
                const u32 total = first.Type() == PM4Type::Type3 ? first.PacketDwords() : 1;
                // The words read ahead are never more than the buffer's
                // rest: a packet inside them is inside the buffer.
                words = first_word;
                if (total > ahead) [[unlikely]] {
                    if (total > acb.size()) {
                        advance_read_ptr(HoldPacket(run, acb, total));
                        acb = {};
                        break;
                    }
                    // Its first dword is the header the length was taken
                    // from, whatever the guest wrote there since.
                    words = fetch.Packet(acb, first_word, ahead, total);
                    if (words == nullptr) {
                        break;
                    }
                }
                length = total;
            }
            may_hold = false;
            // Where the packet starts in the buffer (null for a held packet).
            const u32* const packet_address = from_buffer ? acb.data() : nullptr;

            const auto* header = reinterpret_cast<const PM4Header*>(words);
            if (first.Type() != PM4Type::Type3) [[unlikely]] {
                // Type 2 is the filler; types 0 and 1 are dropped, and the
                // read pointer passes them as it passes what ran.
                const size_t skip =
                    first.Type() == PM4Type::Type2 ? 1 : DroppedHeaderDwords(first, acb, run.what);
                acb = NextPacket(acb, skip);
                advance_read_ptr(static_cast<u32>(skip));
                continue;
            }
            const u32 count = first.NumWords();
            const PM4ItOpcode opcode = first.Opcode();
            if (dispatch_census) [[unlikely]] {
                DispatchCensusNote(run.vqid, {words, size_t{count} + 1});
            }
            const PM4ParseRow row = kAscRows[static_cast<u32>(opcode)];
            // A packet shorter than its parser reads is skipped.
            const bool too_short = count + 1 < row.length;
            // The register packets, most of a compute ring, take one branch
            // ahead of the others; they keep the submit epoch and do not meet
            // the guest, so nothing of AfterPacket is left but the advance.
            static_assert((kAscRows[static_cast<u32>(PM4ItOpcode::SetShReg)].flags &
                           (kFlagKeepsEpoch | kFlagMeetsGuest)) == kFlagKeepsEpoch);
            if (opcode == PM4ItOpcode::SetShReg && !too_short) {
                const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);
                const u32 offset = set->RegOffset();
                const u32 values = set->NumValues();
                // The record or the file, each checked once for the whole
                // write (the checks of ShWriteFits).
                static_assert(kComputeProgramFirstShOffset >= kComputeProgramShOffset);
                if (AscInComputeProgram(offset)) [[likely]] {
                    const u32 first = offset - kComputeProgramShOffset;
                    if (first <= kComputeProgramRegs && values <= kComputeProgramRegs - first)
                        [[likely]] {
                        CopyRegisterValues(program.regs.data() + first, set->Values(), values);
                    } else {
                        LogRegisterWriteDropped(opcode, kShRegBase + offset, values, run.what);
                    }
                } else if (RegisterWriteFits(kShRegBase + offset, values)) {
                    CopyRegisterValues(regs.WritableWords() + kShRegBase + offset, set->Values(),
                                       values);
                    if (split.on) [[unlikely]] {
                        JournalRegs(kShRegBase + offset, values);
                    }
                    if (Core::Switches::reg_scan) [[unlikely]] {
                        RegScanState().NoteAscSh(offset, values);
                    }
                } else {
                    LogRegisterWriteDropped(opcode, kShRegBase + offset, values, run.what);
                }
                acb = acb.subspan(length);
                advance_read_ptr(length);
                continue;
            }
            if (too_short) [[unlikely]] {
                LogPacketTooShort(opcode, count + 1, row.length);
            }
            if ((row.flags & kFlagMeetsGuest) != 0) {
                post_read_ptr();
            }

            bool dropped = false;
            // Set by a write: the guest range it wrote, which the words
            // read ahead are kept past unless it lands in them.
            u64 written_at = 0;
            u64 written_bytes = 0;
            switch (too_short ? PM4ItOpcode::Nop : opcode) {
            case PM4ItOpcode::Nop:
            case PM4ItOpcode::EventWrite:
            case PM4ItOpcode::AcquireMem:
                break;
            case PM4ItOpcode::SetQueueReg: {
                const auto* set = reinterpret_cast<const PM4CmdSetQueueReg*>(header);
                LOG_WARNING(Render,
                            "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                            set->Vqid(), set->RegOffset());
                break;
            }
            case PM4ItOpcode::DispatchDirect: {
                const auto* dispatch = reinterpret_cast<const PM4CmdDispatchDirect*>(header);
                if (!run.dispatch_patches.empty()) [[unlikely]] {
                    const u64 address = reinterpret_cast<uintptr_t>(packet_address);
                    const auto patch = std::find_if(
                        run.dispatch_patches.begin(), run.dispatch_patches.end(),
                        [address](const DispatchPatch& p) { return p.packet_address == address; });
                    if (patch != run.dispatch_patches.end()) {
                        if (rasterizer != nullptr) {
                            if (VideoCore::g_no_particles) {
                                g_np_disp.fetch_add(1, std::memory_order_relaxed);
                            } else {
                                on_back(CpSplit::DrainReason::CallAscDispPatch, [&] {
                                    const Common::ReadbackOffload::AscSpanScope span{
                                        BackAscSpan(run.vqid + 1)};
                                    rasterizer->DispatchIndirect(patch->args_address, 0,
                                                                 PM4CmdDispatchIndirect::kArgsSize);
                                });
                            }
                        }
                        break;
                    }
                }
                program.regs[ComputeProgram::kDispatchInitiator] = dispatch->dispatch_initiator;
                program.regs[ComputeProgram::kDimX] = dispatch->dim_x;
                program.regs[ComputeProgram::kDimY] = dispatch->dim_y;
                program.regs[ComputeProgram::kDimZ] = dispatch->dim_z;
                if (rasterizer != nullptr && dispatch->ComputeShaderEnable()) {
                    if (plain_dispatch && !split.on) [[likely]] {
                        const Common::ReadbackOffload::AscSpanScope span{asc_span};
                        rasterizer->DispatchDirect();
                    } else if (split.on) {
                        EmitDispatch(header, "DispatchDirect", HostMarkersEnabled(), false, 0, 0, 0,
                                     run.vqid + 1);
                    } else {
                        on_back(CpSplit::DrainReason::CallAscDisp,
                                [&] { RunDispatch(run.vqid, header, false, 0); });
                    }
                }
                break;
            }
            case PM4ItOpcode::DispatchIndirect: {
                const auto* dispatch = reinterpret_cast<const PM4CmdDispatchIndirect*>(header);
                if (rasterizer != nullptr && program.ComputeShaderEnable() && split.on) {
                    EmitDispatch(header, "DispatchIndirect", HostMarkersEnabled(), true,
                                 dispatch->ArgsAddress(), 0, PM4CmdDispatchIndirect::kArgsSize,
                                 run.vqid + 1);
                } else if (rasterizer != nullptr && program.ComputeShaderEnable()) {
                    on_back(CpSplit::DrainReason::CallAscDispInd,
                            [&] { RunDispatch(run.vqid, header, true, dispatch->ArgsAddress()); });
                }
                break;
            }
            case PM4ItOpcode::WriteData: {
                const auto* write = reinterpret_cast<const PM4CmdWriteData*>(header);
                written_at = write->Address();
                written_bytes = WrittenBytes(*write);
                if ((post_mask & 8) != 0 && from_buffer) {
                    // Posted to run ahead, unless it writes the rest of
                    // this buffer.
                    RunAscPacket(header, AscRun::Rest(acb), write->Address(),
                                 u64{write->NumDataDwords()} * 4,
                                 CpSplit::DrainReason::AscWdataGuard);
                    break;
                }
                on_back(CpSplit::DrainReason::CallAscWdata,
                        [&] { ExecuteGfxPacket(header, false); });
                break;
            }
            case PM4ItOpcode::ReleaseMem: {
                const auto* release = reinterpret_cast<const PM4CmdReleaseMem*>(header);
                const u32 pipe = ring != nullptr ? ring->pipe_id : 0;
                if (split.on && Core::Switches::xq_census) [[unlikely]] {
                    // The early-service mark; the back counts the release.
                    GlobalCrossQueueCensus().NoteFrontRelease(run.vqid + 1, release->Address());
                }
                if (split.post_fence && from_buffer && pipe < 256 &&
                    release->DataSel() != DataSelect::GdsMemStore) {
                    // Only the fences of indirect buffers are forwarded.
                    t_fence_forward_allowed = is_indirect;
                    RunFence(header, AscRun::Rest(acb), release->Address(),
                             static_cast<u16>(pipe << 8 | CpSplit::PacketQueueBits(run.vqid + 1) |
                                              CpSplit::kPacketFromCompute),
                             CpSplit::DrainReason::CallAscRelease);
                    break;
                }
                on_back(CpSplit::DrainReason::CallAscRelease,
                        [&] { ExecuteAscReleaseMem(release, pipe, run.vqid + 1); });
                break;
            }
            case PM4ItOpcode::DmaData: {
                const auto* dma = reinterpret_cast<const PM4CmdDmaData*>(header);
                if (dma->IsNoop() || rasterizer == nullptr || NotePatchedDispatch(run, dma)) {
                    break;
                }
                // The exempt form would do nothing on the back: it runs here.
                if ((post_mask & 4) != 0 && from_buffer && dma->dst_addr_lo != kMtbExemptDmaWord) {
                    using Dst = PM4CmdDmaData::DstSel;
                    const bool to_memory =
                        dma->DstSelect() == Dst::Memory || dma->DstSelect() == Dst::MemoryUsingL2;
                    RunAscPacket(header, AscRun::Rest(acb), to_memory ? dma->DstAddress() : 0,
                                 to_memory ? dma->NumBytes() : 0,
                                 CpSplit::DrainReason::AscDmaGuard);
                    break;
                }
                on_back(CpSplit::DrainReason::CallAscDma, [&] { RunGfxDma(dma); });
                break;
            }
            case PM4ItOpcode::MemSemaphore: {
                const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
                if (semaphore->IsSignal()) {
                    on_back(CpSplit::DrainReason::CallAscSem, [&] { SemaphoreSignal(semaphore); });
                    written_at = semaphore->Address();
                    written_bytes = kSemaphoreBytes;
                    break;
                }
                [[fallthrough]];
            }
            case PM4ItOpcode::WaitRegMem:
            case PM4ItOpcode::IndirectBuffer:
            case PM4ItOpcode::Rewind:
                if (opcode == PM4ItOpcode::Rewind && rasterizer == nullptr) {
                    break;
                }
                // The packet may suspend the task: the task runs it.
                run.header = header;
                run.length = length;
                run.from_buffer = from_buffer;
                return stop(AscStop::Packet);
            default:
                // An opcode no compute queue runs: skipped whole.
                LogUnknownOpcode(opcode, length, packet_address, run.what);
                dropped = true;
                break;
            }

            // A skipped or dropped packet keeps the epoch.
            u32 flags = too_short || dropped ? row.flags | kFlagKeepsEpoch : row.flags;
            if (split.on && (flags & kFlagKeepsEpoch) == 0) {
                // The back bumps it, in order with the records around it.
                BumpEpoch(opcode);
                flags |= kFlagKeepsEpoch;
            }
            if (written_bytes != 0) {
                flags = fetch.FlagsAfterWrite(flags, written_at, written_bytes);
            }
            acb = AfterPacket(fetch, acb, opcode, flags, length);
            advance_read_ptr(length);
        }
        return stop(AscStop::End);
    };

    // Packets run in run_packets until one may suspend the task; the task
    // runs that one here and goes on.
    while (run_packets() != AscStop::End) {
        const PM4Header* const header = run.header;
        const PM4ItOpcode opcode = header->Opcode();
        const u32 length = run.length;
        const bool from_buffer = run.from_buffer;
        // Set when the packet could not be read again after a wait.
        bool dropped = false;
        switch (opcode) {
        case PM4ItOpcode::MemSemaphore: {
            const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
            // With the split, what the back has not executed yet may signal
            // it; each try runs on the back.
            if (split.on) {
                split_channel->Sync(CpSplit::DrainReason::MemSem);
            }
            const auto try_wait = [&] {
                SemaphoreWait result = SemaphoreWait::Zero;
                auto call = [&] { result = SemaphoreTryWait(semaphore->Address()); };
                if (split.on) {
                    split_channel->CallSync(call, CpSplit::DrainReason::CallAscSem);
                } else {
                    call();
                }
                return result;
            };
            while (try_wait() == SemaphoreWait::Zero) {
                index_suspend();
                co_await kWait;
                index_resume();
                if (from_buffer && !run.Readable(run.acb, length)) {
                    dropped = true;
                    break;
                }
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = reinterpret_cast<const PM4CmdWaitRegMem*>(header);
            if (((wait->control >> 8) & 1) != 0) {
                // The prefetch parser's engine, which a compute queue does
                // not have: not waited for.
                u64 drops = 0;
                if (LogThisDrop(drops)) {
                    LOG_ERROR(Render,
                              "Compute queue {}: WAIT_REG_MEM on the prefetch engine; dropped "
                              "(drop #{})",
                              vqid + 1, drops);
                }
                break;
            }
            if (split.on) {
                const u32 pipe = run.ring != nullptr ? run.ring->pipe_id : 0;
                const bool census = Core::Switches::xq_census && wait->MemSpace();
                if (Core::Switches::fence_forward && from_buffer && pipe < 256 &&
                    ForwardedWait(pipe + 1, reinterpret_cast<uintptr_t>(run.acb.data()), *wait)) {
                    // Settled by the release posted just before it.
                    if (census) [[unlikely]] {
                        GlobalCrossQueueCensus().NoteWait(vqid + 1, CrossQueueCensus::kForwarded);
                    }
                    if (Core::Switches::cp_split_wait_barrier == 2) {
                        PostWaitBarrier(1);
                    }
                    break;
                }
                if (census) [[unlikely]] {
                    // Who the polled word waits for, before the drain.
                    GlobalCrossQueueCensus().NoteWait(
                        vqid + 1, CrossQueueCensus::Classify(
                                      vqid + 1, split_channel->NewestWriterQueue(wait->Address())));
                }
                split_channel->Sync(CpSplit::DrainReason::WaitRegMem);
            }
            if (FenceAtGpuMode() == FenceAtGpuFlushOnWait && rasterizer != nullptr &&
                wait->Test(regs) == PM4CmdWaitRegMem::Poll::Waiting) {
                FenceAtGpuFlush();
            }
            bool traced = false;
            // When the wait first failed, for the wait statistics.
            u64 first_wait_ns = 0;
            while (WaitGoesOn(*wait)) {
                if (!traced) {
                    TraceWaitBegin(vqid + 1, *wait);
                    traced = true;
                    first_wait_ns = Core::Switches::cp_wait_stats ? CpWaitClockNs() : 0;
                }
                if (split.on) {
                    // Whatever other queues posted meanwhile reaches the
                    // back while this one waits.
                    split_channel->Publish();
                }
                index_suspend();
                co_await kWait;
                index_resume();
                if (from_buffer && !run.Readable(run.acb, length)) {
                    dropped = true;
                    break;
                }
            }
            if (traced) {
                ToviGpuTrace::WaitEnd(vqid + 1);
            }
            CpWaitNoteEnd(true, wait->MemSpace() ? wait->Address() : 0, first_wait_ns);
            stats.waitregmem_count.fetch_add(1, std::memory_order_relaxed);
            Common::FaultMonitor::waitregmem_count.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            const u32* data = IndirectBufferData(ib, ib_depth[vqid + 1]);
            if (data == nullptr) {
                break;
            }
            const bool posts_packets =
                split.on && (split.post_dma || (split.post_asc_mask & 0xC) != 0);
            if (posts_packets && split.task_guard <= 1) {
                split_channel->SyncIfPostedPackets(CpSplit::DrainReason::AscIbStart);
            }
            Task child = ProcessCompute<true>({data, ib->IbSize()}, vqid);
            const NestingLevel level{ib_depth[vqid + 1]};
            child.Resume();
            while (!child.Done()) {
                index_suspend();
                co_await TaskSuspend{child.Waiting()};
                index_resume();
                child.Resume();
            }
            if (split.on && (split.post_asc_mask & 0xC) != 0) {
                // What the child posted may land in the rest of this buffer.
                if (split.task_guard < 3) {
                    split_channel->SyncIfPostedPackets(CpSplit::DrainReason::IbEnd);
                } else {
                    SplitGuardSpan(AscRun::Rest(run.acb), CpSplit::DrainReason::IbEnd);
                }
            }
            break;
        }
        case PM4ItOpcode::Rewind: {
            // The guest sets the valid bit in its command memory later: in
            // this buffer, or for a packet cut by the ring's end wherever its
            // second dword was held from.
            static_assert(offsetof(PM4CmdRewind, valid_raw) == sizeof(u32));
            const u64 valid_at = from_buffer
                                     ? reinterpret_cast<uintptr_t>(run.acb.data()) + sizeof(u32)
                                     : run.held_second_address;
            // A bit the guest unmapped ends the wait; the packet's words in
            // this buffer gone drop the buffer.
            const auto invalid = [&] {
                u32 valid = 0;
                return GuestMemory::Load32(valid_at, &valid) && (valid >> 31) == 0;
            };
            while (invalid()) {
                index_suspend();
                co_await kWait;
                index_resume();
                if (!run.Readable(run.acb, length)) {
                    dropped = true;
                    break;
                }
            }
            dropped = dropped || !run.Readable(run.acb, length);
            break;
        }
        default:
            UNREACHABLE_MSG("PM4 {} handed to the compute task", NameOf(opcode));
        }
        if (dropped) {
            break;
        }
        u32 flags = kAscRows[static_cast<u32>(opcode)].flags;
        if (split.on && (flags & kFlagKeepsEpoch) == 0) {
            BumpEpoch(opcode);
            flags |= kFlagKeepsEpoch;
        }
        run.acb = AfterPacket(run.fetch, run.acb, opcode, flags, length);
        if constexpr (!is_indirect) {
            run.unposted += length;
        }
    }
    if constexpr (!is_indirect) {
        if (run.unposted != 0) {
            AdvanceAscReadPtr(run.ring, std::exchange(run.unposted, 0));
            LogReadPointer(run.ring, vqid);
        }
    }
    if (split.on) {
        split_channel->SetIndexOn(index_saved);
    }
    if (index_publish) {
        split_channel->Publish();
    }
}

template Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32);
template Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32);

} // namespace AmdGpu
