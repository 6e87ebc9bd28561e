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
#include "core/startup_switches.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_common.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

std::atomic<u32> g_rp_logged{0};
std::atomic<u64> g_np_disp{0};

constexpr u32 kComputeHandlers = kHandlerCompute | kHandlerComputeWarn | kHandlerComputeIgnored;

// A DISPATCH_DIRECT whose counts a DMA_DATA of the same buffer would have
// overwritten: it reads them from the DMA's source instead.
struct DispatchPatch {
    u64 packet_address;
    u64 args_address;
};

bool IsDispatchDirectHeader(u32 word) {
    return word >= 0xC0000000u &&
           ((word >> 8) & 0xFF) == static_cast<u32>(PM4ItOpcode::DispatchDirect);
}

} // namespace

void Liverpool::RunDispatch(u32 vqid, const PM4Header* packet, bool indirect, u64 address) {
    const auto dispatch = [&] {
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

template <bool is_indirect>
Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid) {
    // Held for the task's life: unmapping the queue meanwhile drops only the
    // table's reference.
    const std::shared_ptr<AscQueueInfo> ring = FindAscQueue(vqid + 1);
    if constexpr (!is_indirect) {
        BumpSubmitEpoch(16);
    }
    const std::span<const u32> given = acb;
    constexpr std::string_view what = is_indirect ? "Compute indirect buffer" : "Compute ring";
    const auto readable = [&](size_t dwords) {
        return CommandsReadable(CommandMemory::Guest, given, acb, dwords, what);
    };
    // The packets of the buffer, read once each (see CommandFetch); a held
    // packet's part in this buffer is read on its own into `packet`.
    CommandFetch fetch{CommandMemory::Guest, given, what};
    std::vector<u32> packet;
    ComputeProgram& program = queues[vqid + 1].compute_program;
    boost::container::small_vector<DispatchPatch, 4> dispatch_patches;
    // A held packet, completed from this buffer, is executed from here.
    std::vector<u32> held;
    // The guest address of the held packet's second dword.
    u64 held_second_address = 0;

    // Dwords run since the read pointer was last written. The pointer is
    // written before anything through which the guest may learn how far the
    // queue got (a packet that meets the guest, a suspension, posted
    // commands, the task's end), so it never lags what the guest can see,
    // and a run of register writes and dispatches costs one write.
    u32 unposted = 0;
    const auto advance_read_ptr = [&](u32 dwords) {
        if constexpr (!is_indirect) {
            unposted += dwords;
        }
    };
    const auto post_read_ptr = [&] {
        if constexpr (!is_indirect) {
            if (unposted != 0) {
                AdvanceAscReadPtr(ring.get(), std::exchange(unposted, 0));
            }
        }
    };
    // Keeps the rest of the buffer as the first part of a packet that the
    // next buffer of the queue completes.
    const auto hold = [&](std::span<const u32> part, u32 packet_dwords) {
        if (ring == nullptr) {
            LOG_ERROR(Render,
                      "Compute queue {}: a packet of {} dwords runs past its buffer "
                      "({} left) and the queue has no ring to hold it; dropped",
                      vqid + 1, packet_dwords, part.size());
            return;
        }
        if (ring->tmp_packet.size() < packet_dwords) {
            ring->tmp_packet.resize(packet_dwords);
        }
        if (ReadPacket(CommandMemory::Guest, given, part, part.size(), packet, what) == nullptr) {
            return;
        }
        if (ring->tmp_dwords <= 1 && ring->tmp_dwords + part.size() > 1) {
            ring->tmp_second_address =
                reinterpret_cast<uintptr_t>(part.data()) + (1 - ring->tmp_dwords) * sizeof(u32);
        }
        std::copy(packet.begin(), packet.end(), ring->tmp_packet.begin() + ring->tmp_dwords);
        ring->tmp_dwords += static_cast<u32>(part.size());
        advance_read_ptr(static_cast<u32>(part.size()));
    };

    while (!acb.empty()) {
        if (stopping.load(std::memory_order_relaxed)) {
            break;
        }
        if (pending_commands.load(std::memory_order_acquire) != 0) [[unlikely]] {
            post_read_ptr();
            ProcessCommands();
            // The guest may have waited for what a command did before it
            // wrote command memory.
            fetch.Forget();
        }

        const u32* words;
        u32 length; // the packet's dwords in this buffer
        // A held packet runs from its host copy, one in the buffer from the
        // copy read ahead; a buffer the guest unmaps during a wait is
        // dropped when the wait resumes.
        bool from_buffer = true;
        if (ring != nullptr && ring->tmp_dwords != 0) [[unlikely]] {
            const u32 total = PM4Header{ring->tmp_packet[0]}.PacketDwords();
            const u32 rest = total - ring->tmp_dwords;
            if (!readable(std::min<size_t>(rest, acb.size()))) {
                break;
            }
            if (rest > acb.size()) {
                // Cut again by this buffer's end: keep holding.
                hold(acb, total);
                acb = {};
                break;
            }
            if (ReadPacket(CommandMemory::Guest, given, acb, rest, packet, what) == nullptr) {
                break;
            }
            held.assign(ring->tmp_packet.begin(), ring->tmp_packet.begin() + ring->tmp_dwords);
            held.insert(held.end(), packet.begin(), packet.end());
            held_second_address = ring->tmp_dwords >= 2 ? ring->tmp_second_address
                                                        : reinterpret_cast<uintptr_t>(acb.data());
            ring->tmp_dwords = 0;
            words = held.data();
            length = rest;
            from_buffer = false;
        } else {
            const u32* first_word = fetch.Header(acb);
            if (first_word == nullptr) {
                break;
            }
            const PM4Header first{*first_word};
            const u32 total = first.Type() == PM4Type::Type3 ? first.PacketDwords() : 1;
            if (total > acb.size()) [[unlikely]] {
                hold(acb, total);
                acb = {};
                break;
            }
            // Its first dword is the header the length was taken from,
            // whatever the guest wrote there since.
            words = fetch.Packet(acb, first.raw, total);
            if (words == nullptr) {
                break;
            }
            length = total;
        }
        // Where the packet starts in the buffer (null for a held packet).
        const u32* const packet_address = from_buffer ? acb.data() : nullptr;
        bool dropped = false;

        const auto* header = reinterpret_cast<const PM4Header*>(words);
        if (header->Type() == PM4Type::Type2) {
            acb = NextPacket(acb, 1);
            advance_read_ptr(1);
            continue;
        }
        if (header->Type() != PM4Type::Type3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", static_cast<u32>(header->Type()));
        }
        const u32 count = header->NumWords();
        const PM4ItOpcode opcode = header->Opcode();
        const bool too_short = PacketTooShort<kComputeHandlers>(header, header->PacketDwords());
        const u32 flags = kPM4ParseRows<kComputeHandlers>[static_cast<u32>(opcode)].flags;
        if ((flags & kFlagMeetsGuest) != 0) {
            post_read_ptr();
        }

        switch (too_short ? PM4ItOpcode::Nop : opcode) {
        case PM4ItOpcode::Nop:
        case PM4ItOpcode::EventWrite:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::SetShReg: {
            const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);
            WriteShRegs(regs, program, set->RegOffset(), {set->Values(), set->NumValues()});
            break;
        }
        case PM4ItOpcode::SetQueueReg: {
            const auto* set = reinterpret_cast<const PM4CmdSetQueueReg*>(header);
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        set->Vqid(), set->RegOffset());
            break;
        }
        case PM4ItOpcode::DispatchDirect: {
            const auto* dispatch = reinterpret_cast<const PM4CmdDispatchDirect*>(header);
            const u64 address = reinterpret_cast<uintptr_t>(packet_address);
            const auto patch = std::find_if(
                dispatch_patches.begin(), dispatch_patches.end(),
                [address](const DispatchPatch& p) { return p.packet_address == address; });
            if (patch != dispatch_patches.end()) {
                if (rasterizer != nullptr) {
                    if (VideoCore::g_no_particles) {
                        g_np_disp.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        rasterizer->DispatchIndirect(patch->args_address, 0,
                                                     PM4CmdDispatchIndirect::kArgsSize);
                    }
                }
                break;
            }
            program.regs[ComputeProgram::kDispatchInitiator] = dispatch->dispatch_initiator;
            program.regs[ComputeProgram::kDimX] = dispatch->dim_x;
            program.regs[ComputeProgram::kDimY] = dispatch->dim_y;
            program.regs[ComputeProgram::kDimZ] = dispatch->dim_z;
            if (rasterizer != nullptr && dispatch->ComputeShaderEnable()) {
                RunDispatch(vqid, header, false, 0);
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto* dispatch = reinterpret_cast<const PM4CmdDispatchIndirect*>(header);
            if (rasterizer != nullptr && program.ComputeShaderEnable()) {
                RunDispatch(vqid, header, true, dispatch->ArgsAddress());
            }
            break;
        }
        case PM4ItOpcode::WriteData:
            WriteDataPacket(reinterpret_cast<const PM4CmdWriteData*>(header));
            break;
        case PM4ItOpcode::MemSemaphore: {
            const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
            if (semaphore->IsSignal()) {
                SemaphoreSignal(semaphore);
                break;
            }
            while (SemaphoreTryWait(semaphore->Address()) == SemaphoreWait::Zero) {
                co_await kWait;
                if (from_buffer && !readable(length)) {
                    dropped = true;
                    break;
                }
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = reinterpret_cast<const PM4CmdWaitRegMem*>(header);
            ASSERT(((wait->control >> 8) & 1) == 0);
            if (FenceAtGpuMode() == FenceAtGpuFlushOnWait && rasterizer != nullptr &&
                wait->Test(regs) == PM4CmdWaitRegMem::Poll::Waiting) {
                FenceAtGpuFlush();
            }
            while (WaitGoesOn(*wait)) {
                co_await kWait;
                if (from_buffer && !readable(length)) {
                    dropped = true;
                    break;
                }
            }
            stats.waitregmem_count.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            const u32* data = IndirectBufferData(ib, ib_depth[vqid + 1]);
            if (data == nullptr) {
                break;
            }
            Task child = ProcessCompute<true>({data, ib->IbSize()}, vqid);
            const NestingLevel level{ib_depth[vqid + 1]};
            child.Resume();
            while (!child.Done()) {
                co_await TaskSuspend{child.Waiting()};
                child.Resume();
            }
            break;
        }
        case PM4ItOpcode::ReleaseMem:
            ExecuteAscReleaseMem(reinterpret_cast<const PM4CmdReleaseMem*>(header),
                                 ring != nullptr ? ring->pipe_id : 0);
            break;
        case PM4ItOpcode::DmaData: {
            const auto* dma = reinterpret_cast<const PM4CmdDmaData*>(header);
            if (dma->IsNoop() || rasterizer == nullptr) {
                break;
            }
            using Sel = PM4CmdDmaData::SrcSel;
            using Dst = PM4CmdDmaData::DstSel;
            const bool src_memory =
                dma->SrcSelect() == Sel::Memory || dma->SrcSelect() == Sel::MemoryUsingL2;
            const bool dst_memory =
                dma->DstSelect() == Dst::Memory || dma->DstSelect() == Dst::MemoryUsingL2;
            // The counts of a DISPATCH_DIRECT inside this buffer: the
            // destination is tested as an offset into the buffer, so that no
            // guest address (one near the top of the address space
            // included) wraps into it.
            const u64 destination = dma->DstAddress();
            const u64 begin = reinterpret_cast<uintptr_t>(given.data());
            const u64 offset = destination - begin;
            u32 header_word = 0;
            if (src_memory && dst_memory && dma->NumBytes() == PM4CmdDispatchIndirect::kArgsSize &&
                offset >= 4 && offset % 4 == 0 &&
                given.size_bytes() >= PM4CmdDispatchIndirect::kArgsSize &&
                offset <= given.size_bytes() - PM4CmdDispatchIndirect::kArgsSize &&
                GuestMemory::Load32(destination - 4, &header_word) &&
                IsDispatchDirectHeader(header_word)) {
                dispatch_patches.push_back({destination - 4, dma->SrcAddress()});
                break;
            }
            RunGfxDma(dma);
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (rasterizer == nullptr) {
                break;
            }
            // The guest sets the valid bit in its command memory later: in
            // this buffer, or for a packet cut by the ring's end wherever its
            // second dword was held from.
            static_assert(offsetof(PM4CmdRewind, valid_raw) == sizeof(u32));
            const u64 valid_at = from_buffer
                                     ? reinterpret_cast<uintptr_t>(packet_address) + sizeof(u32)
                                     : held_second_address;
            // A bit the guest unmapped ends the wait; the packet's words in
            // this buffer gone drop the buffer.
            const auto invalid = [&] {
                u32 valid = 0;
                return GuestMemory::Load32(valid_at, &valid) && (valid >> 31) == 0;
            };
            while (invalid()) {
                co_await kWait;
                if (!readable(length)) {
                    dropped = true;
                    break;
                }
            }
            dropped = dropped || !readable(length);
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count);
        }

        if (dropped) {
            break;
        }
        if (!too_short && (flags & kFlagKeepsEpoch) == 0) {
            BumpSubmitEpoch(static_cast<u32>(opcode));
        }
        if ((flags & kFlagMeetsGuest) != 0) {
            fetch.Forget();
        }
        acb = NextPacket(acb, length);
        if constexpr (!is_indirect) {
            if (g_rp_logged.load(std::memory_order_relaxed) < 8 &&
                g_rp_logged.fetch_add(1, std::memory_order_relaxed) < 8 && ring != nullptr) {
                LOG_INFO(Render, "POST_ORDER: ASC vqid {} read pointer at {:#x}, ring {:#x}", vqid,
                         reinterpret_cast<uintptr_t>(ring->read_addr), ring->ring_base);
            }
        }
        advance_read_ptr(length);
    }
    post_read_ptr();
}

template Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32);
template Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32);

} // namespace AmdGpu
