// Back actions of the packets that reach guest memory, the renderer or the
// interrupt lines: NOP payloads, data writes, semaphores, fences and DMA.
// Fences may be deferred until the draw scheduler's GPU work has passed.
#include <array>
#include <string>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "core/platform.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/diagnostics/asc_span_stats.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/diagnostics/fence_watch.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/amdgpu/cp/liverpool_common.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"

namespace AmdGpu {

namespace {

void RaiseInterrupt(Platform::InterruptId id) {
    Platform::IrqC::Instance()->Signal(id);
}

// ORVANE_OCCLUSION_LOG and the stand-in counter's log (back thread only).
bool OcclusionLogOn() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_OCCLUSION_LOG"));
    return on;
}
OcclusionStandInLog g_occlusion_log;
void OcclusionLogLine(const std::string& line) {
    if (!line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", line);
    }
}

// ORVANE_ASC_RELEASE_FLUSH: the draw scheduler's work is submitted before
// each compute release.
bool AscReleaseFlush() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_ASC_RELEASE_FLUSH"));
    return on;
}

// GPU core clock count from the runtime's time-stamp counter.
u64 GpuClockNow() {
    const u64 tsc_hz = runtime_tsc_frequency();
    return tsc_hz != 0 ? TscToGpuClock(runtime_read_tsc(), tsc_hz) : 0;
}

// What the back notes of a graphics label before it is written: the range
// for the split hazard statistics and, with latency recording, the draw
// scheduler's tick as the newest graphics label.
void NoteGfxLabel(const RasterizerInterface* rasterizer, u64 address, u64 bytes) {
    if (SplitHazard::Enabled()) [[unlikely]] {
        SplitHazard::NoteWrite(address, bytes);
    }
    if (Common::ReadbackOffload::g_latency_enabled && rasterizer != nullptr) [[unlikely]] {
        Common::ReadbackOffload::g_last_gfx_label_tick.store(rasterizer->CurrentTick(),
                                                             std::memory_order_relaxed);
    }
}

void WriteFence(u64 address, const void* value, size_t bytes, std::string_view packet) {
    if (!GuestMemory::Write(address, value, bytes)) {
        LOG_ERROR(Render, "{} fence at {:#x} is not in guest memory; not written", packet, address);
    }
}

// The value a fence data select asks for (selects 1 to 4); bytes 4 or 8.
struct FenceValue {
    u64 value;
    size_t bytes;
};
// Clock values are noted for the timestamp statistics under "eop_..." (an
// end-of-pipe fence) or "rel_..." (a compute release).
FenceValue SelectFenceValue(DataSelect select, u64 data, u64 address, bool end_of_pipe) {
    switch (select) {
    case DataSelect::Data32Low:
        return {data & 0xFFFFFFFF, 4};
    case DataSelect::Data64:
        return {data, 8};
    case DataSelect::SystemTimestamp64: {
        const u64 now = SystemTimestampNs();
        NoteGpuTimestamp(address, now, end_of_pipe ? "eop_clock64" : "rel_clock64");
        return {now, 8};
    }
    case DataSelect::GpuClock64: {
        const u64 now = GpuClockNow();
        NoteGpuTimestamp(address, now, end_of_pipe ? "eop_perf" : "rel_perf");
        return {now, 8};
    }
    default:
        UNREACHABLE();
    }
}

// End-of-pipe fence: address, the control dword (data select, interrupt
// select, address high bits) and the 64-bit data.
struct EopFence {
    u64 address;
    u32 control;
    u64 data;

    void Signal() const {
        const auto select = static_cast<DataSelect>(control >> 29);
        const auto interrupt = static_cast<InterruptSelect>((control >> 24) & 3);
        // Selects the engine does not have (data select 5 to 7, interrupt
        // select 3, an interrupt-only fence that also writes): the guest's
        // words, dropped whole.
        if (static_cast<u32>(select) >= 5 || interrupt == InterruptSelect::IrqUndocumented ||
            (interrupt == InterruptSelect::IrqOnly && select != DataSelect::None)) {
            u64 drops = 0;
            if (LogThisDrop(drops)) {
                LOG_ERROR(Render,
                          "EVENT_WRITE_EOP to {:#x} with data select {} and interrupt select "
                          "{}; dropped (drop #{})",
                          address, static_cast<u32>(select), static_cast<u32>(interrupt), drops);
            }
            return;
        }
        if (select != DataSelect::None) {
            const FenceValue value = SelectFenceValue(select, data, address, true);
            WriteFence(address, &value.value, value.bytes, "EVENT_WRITE_EOP");
        }
        if (interrupt != InterruptSelect::None) {
            RaiseInterrupt(Platform::InterruptId::GfxEop);
        }
    }
};

// Release-memory fence of a compute queue: the packet's first seven dwords
// and the queue's interrupt id.
struct ReleaseMemFence {
    std::array<u32, 7> dwords;
    u32 irq;

    void Signal(RasterizerInterface* rasterizer) const {
        const auto* packet = reinterpret_cast<const PM4CmdReleaseMem*>(dwords.data());
        const DataSelect select = packet->DataSel();
        const u32 interrupt = packet->IntSel();
        // Selects the engine does not have (data select 6 or 7, interrupt
        // select 1 or 4 to 7): the guest's words, dropped whole.
        if (select > DataSelect::GdsMemStore ||
            (interrupt != 0 && interrupt != 2 && interrupt != 3)) {
            u64 drops = 0;
            if (LogThisDrop(drops)) {
                LOG_ERROR(Render,
                          "RELEASE_MEM to {:#x} with data select {} and interrupt select {}; "
                          "dropped (drop #{})",
                          packet->Address(), static_cast<u32>(select), interrupt, drops);
            }
            return;
        }
        if (select == DataSelect::GdsMemStore) {
            // The words after one wait for the GPU, in one guest write: the
            // whole store lands, or (running out of guest memory) none of it.
            std::vector<u32> words(packet->GdsSize(), 0);
            if (SplitHazard::Enabled()) [[unlikely]] {
                SplitHazard::NoteWrite(packet->Address(), words.size() * sizeof(u32));
            }
            if (rasterizer != nullptr && !words.empty()) {
                rasterizer->ReadGdsWordsAfterIdle(packet->GdsOffset(), words);
            }
            if (!words.empty()) {
                WriteFence(packet->Address(), words.data(), words.size() * sizeof(u32),
                           "RELEASE_MEM");
            }
        } else if (select != DataSelect::None) {
            const FenceValue value =
                SelectFenceValue(select, packet->DataQWord(), packet->Address(), false);
            WriteFence(packet->Address(), &value.value, value.bytes, "RELEASE_MEM");
        }
        if (interrupt != 0) {
            RaiseInterrupt(static_cast<Platform::InterruptId>(irq));
        }
    }
};

} // namespace

Liverpool::SemaphoreWait Liverpool::SemaphoreTryWait(u64 address) {
    // Takes one when the counter is non-zero, in one compare-and-swap; every
    // access is checked, since the guest may unmap the word meanwhile.
    u64 value = 0;
    bool readable = GuestMemory::Load64(address, &value);
    while (readable && value != 0) {
        bool done = false;
        readable = GuestMemory::Swap64(address, &value, value - 1, &done);
        if (readable && done) {
            return SemaphoreWait::Taken;
        }
    }
    if (!readable) {
        LOG_ERROR(Render, "MEM_SEMAPHORE at {:#x} is not in guest memory; not waited for", address);
        return SemaphoreWait::Unmapped;
    }
    return SemaphoreWait::Zero;
}

void Liverpool::SemaphoreSignal(const PM4CmdMemSemaphore* semaphore) {
    const u64 address = semaphore->Address();
    u64 value = 0;
    bool readable = GuestMemory::Load64(address, &value);
    for (bool done = false; readable && !done;) {
        const u64 next = semaphore->SignalType() == 1 ? 1 : value + 1;
        readable = GuestMemory::Swap64(address, &value, next, &done);
    }
    if (!readable) {
        LOG_ERROR(Render, "MEM_SEMAPHORE at {:#x} is not in guest memory; not signalled", address);
    }
}

bool Liverpool::WaitGoesOn(const PM4CmdWaitRegMem& wait) {
    switch (wait.Test(regs)) {
    case PM4CmdWaitRegMem::Poll::Passed:
        return false;
    case PM4CmdWaitRegMem::Poll::Waiting:
        return true;
    case PM4CmdWaitRegMem::Poll::Unreadable:
        break;
    case PM4CmdWaitRegMem::Poll::Malformed: {
        u64 drops = 0;
        if (LogThisDrop(drops)) {
            LOG_ERROR(Render,
                      "WAIT_REG_MEM with function {} on {} {:#x} polls nothing an engine has; "
                      "not waited for (drop #{})",
                      static_cast<u32>(wait.CompareFunction()),
                      wait.MemSpace() ? "address" : "register",
                      wait.MemSpace() ? wait.Address() : u64{wait.RegOffset()}, drops);
        }
        return false;
    }
    }
    LOG_ERROR(Render, "WAIT_REG_MEM at {:#x} is not in guest memory; not waited for",
              wait.Address());
    return false;
}

bool Liverpool::GfxRegisterWaitNeverMet(const PM4CmdWaitRegMem& wait) {
    // Memory waits are the game threads' to end; a compute queue with work
    // queued or waiting may still set the register.
    if (wait.MemSpace() || asc_in_flight.load(std::memory_order_acquire) != 0) {
        return false;
    }
    const u64 ended = stats.unmet_register_waits.fetch_add(1, std::memory_order_relaxed) + 1;
    u64 drops = 0;
    if (LogThisDrop(drops)) {
        LOG_ERROR(Render,
                  "WAIT_REG_MEM on register {:#x} (holds {:#x}, function {} against {:#x} under "
                  "mask {:#x}) waits for what only the graphics queue's later packets could "
                  "write; not waited for (wait #{}, drop #{})",
                  wait.RegOffset(), regs.reg_array[wait.RegOffset()],
                  static_cast<u32>(wait.CompareFunction()), wait.reference, wait.mask, ended,
                  drops);
    }
    return true;
}

void Liverpool::WriteDataPacket(const PM4CmdWriteData* write) {
    // Destinations other than memory (registers, GDS, ...) are none this
    // engine writes; the guest's words, dropped.
    if (write->DstSel() != PM4CmdWriteData::kDstMemory &&
        write->DstSel() != PM4CmdWriteData::kDstMemoryAsync) {
        u64 drops = 0;
        if (LogThisDrop(drops)) {
            LOG_ERROR(Render, "WRITE_DATA to destination select {} at {:#x}; dropped (drop #{})",
                      write->DstSel(), write->Address(), drops);
        }
        return;
    }
    if (write->WrOneAddr()) {
        // Every data dword to the one address: the last is what stays.
        const u32 count = write->NumDataDwords();
        if (count != 0 && !GuestMemory::Write(write->Address(), write->Data() + count - 1, 4)) {
            LOG_ERROR(Render, "WRITE_DATA to {:#x} is not in guest memory; not written",
                      write->Address());
        }
        return;
    }
    const size_t bytes = size_t{write->NumDataDwords()} * 4;
    CpWaitNoteLabel(write->Address());
    NoteGfxLabel(rasterizer, write->Address(), bytes);
    if (bytes != 0 && !GuestMemory::Write(write->Address(), write->Data(), bytes)) {
        LOG_ERROR(Render, "WRITE_DATA of {} bytes to {:#x} is not in guest memory; not written",
                  bytes, write->Address());
    }
}

void Liverpool::ExecuteGfxPacket(const PM4Header* header, bool guest_markers) {
    const bool defer_fences = rasterizer != nullptr;
    switch (header->Opcode()) {
    case PM4ItOpcode::Nop: {
        const auto* nop = reinterpret_cast<const PM4CmdNop*>(header);
        if (header->NumWords() == 0) {
            return;
        }
        switch (nop->PayloadType()) {
        case NopPayload::MarkerPush:
            if (guest_markers) {
                rasterizer->ScopeMarkerBegin(nop->Label(), true);
            }
            return;
        case NopPayload::MarkerPop:
            if (guest_markers) {
                rasterizer->ScopeMarkerEnd(true);
            }
            return;
        case NopPayload::ColorMarkerPush:
            if (guest_markers) {
                rasterizer->ScopedMarkerInsertColor(nop->Label(), nop->Color(), true);
            }
            return;
        case NopPayload::PatchedFlip:
            if (rasterizer != nullptr) {
                rasterizer->NoteBackFlip();
            }
            RaiseInterrupt(Platform::InterruptId::GfxFlip);
            return;
        }
        return;
    }
    case PM4ItOpcode::WriteData:
        WriteDataPacket(reinterpret_cast<const PM4CmdWriteData*>(header));
        VideoCore::FenceReadProtectsAtLabel();
        return;
    case PM4ItOpcode::MemSemaphore: {
        const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
        if (semaphore->IsSignal()) {
            SemaphoreSignal(semaphore);
        } else {
            SemaphoreTryWait(semaphore->Address());
        }
        return;
    }
    case PM4ItOpcode::PfpSyncMe:
        if (rasterizer != nullptr) {
            rasterizer->CpSync();
        }
        return;
    case PM4ItOpcode::EventWrite: {
        // Only the occlusion counter dump (PIXEL_PIPE_STAT_DUMP, index 1)
        // acts; other events have no effect here.
        const auto* words = reinterpret_cast<const u32*>(header);
        if (header->NumWords() < 3 || (words[1] & 0xF3F) != kOcclusionDumpEvent) {
            if (OcclusionLogOn() && header->NumWords() >= 1) [[unlikely]] {
                OcclusionLogLine(g_occlusion_log.NoteOtherEvent(
                    words[1] & 0x3F, (words[1] >> 8) & 0xF,
                    Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed)));
            }
            return;
        }
        const u64 address = words[2] | u64{words[3]} << 32;
        if (rasterizer != nullptr && rasterizer->OcclusionDump(address)) {
            return;
        }
        FakeOcclusionDump(address);
        return;
    }
    case PM4ItOpcode::EventWriteEop: {
        const auto* eop = reinterpret_cast<const PM4CmdEventWriteEop*>(header);
        if (const auto note = VideoCore::g_graphics_label_note.load(std::memory_order_relaxed);
            note != nullptr && rasterizer != nullptr) {
            note(true, eop->Address(), eop->data_lo, rasterizer->CurrentTick());
        }
        if (rasterizer != nullptr) {
            rasterizer->ProcessDownloads();
        }
        CpWaitNoteLabel(eop->Address());
        NoteGfxLabel(rasterizer, eop->Address(), 8);
        VideoCore::FenceReadProtectsAtLabel();
        if (SplitBackStats::RingLatency()) [[unlikely]] {
            SplitBackStats::g_last_eop_label_tsc.store(Common::FencedRDTSC(),
                                                       std::memory_order_relaxed);
        }
        const EopFence fence{eop->Address(), eop->hi_raw, eop->DataQWord()};
        const int mode = FenceAtGpuMode();
        if (defer_fences && ((mode >= FenceAtGpuDeferred && mode <= FenceAtGpuEndOfPipeOnly) ||
                             IsFenceAtGpuAddress(eop->Address()))) {
            DeferFence([fence] { fence.Signal(); }, mode);
        } else {
            fence.Signal();
        }
        return;
    }
    case PM4ItOpcode::EventWriteEos: {
        const auto* eos = reinterpret_cast<const PM4CmdEventWriteEos*>(header);
        if (const auto note = VideoCore::g_graphics_label_note.load(std::memory_order_relaxed);
            note != nullptr && rasterizer != nullptr) {
            note(false, eos->Address(), 0, rasterizer->CurrentTick());
        }
        if (rasterizer != nullptr) {
            rasterizer->ProcessDownloads();
        }
        CpWaitNoteLabel(eos->Address());
        NoteGfxLabel(rasterizer, eos->Address(), 8);
        VideoCore::FenceReadProtectsAtLabel();
        if (eos->GetCommand() == PM4CmdEventWriteEos::Command::GdsStore) {
            if (eos->GdsSize() != 1) {
                // The store is of one word; other sizes are the guest's.
                u64 drops = 0;
                if (LogThisDrop(drops)) {
                    LOG_ERROR(Render,
                              "EVENT_WRITE_EOS store of {} GDS words to {:#x}; dropped (drop #{})",
                              eos->GdsSize(), eos->Address(), drops);
                }
                return;
            }
            if (rasterizer != nullptr) {
                const u32 word = rasterizer->ReadGdsAfterIdle(eos->GdsOffset());
                WriteFence(eos->Address(), &word, sizeof(word), "EVENT_WRITE_EOS");
            }
            return;
        }
        const int mode = FenceAtGpuMode();
        if (defer_fences && (mode == FenceAtGpuDeferred || mode == FenceAtGpuFlushOnWait ||
                             IsFenceAtGpuAddress(eos->Address()))) {
            DeferFence([packet = *eos] { packet.SignalFence(); }, mode);
        } else {
            eos->SignalFence();
        }
        return;
    }
    case PM4ItOpcode::DmaData: {
        // The form that travels in translation batches writes nothing.
        const auto* dma = reinterpret_cast<const PM4CmdDmaData*>(header);
        if (header->NumWords() >= 4 && dma->dst_addr_lo == kMtbExemptDmaWord) {
            return;
        }
        RunGfxDma(dma);
        return;
    }
    default:
        UNREACHABLE_MSG("CpSplit: no back action for PM4 opcode {:#x}",
                        static_cast<u32>(header->Opcode()));
    }
}

void Liverpool::ExecuteAscReleaseMem(const PM4CmdReleaseMem* packet, u32 pipe, u32 queue) {
    if (rasterizer != nullptr) {
        // Images the GPU wrote reach guest memory before the fence (on the
        // main stream; a compute stream the scheduler records on is taken
        // up again with the wait it had).
        rasterizer->AscReleaseDownloads();
        if (AscReleaseFlush()) [[unlikely]] {
            rasterizer->Flush();
        }
        // The compute work recorded so far goes to the GPU.
        rasterizer->SubmitAscSegment();
    }
    if (Common::ReadbackOffload::g_asc_span_stats) [[unlikely]] {
        // The release closes its queue's span against what the GPU has done.
        const u64 completed = rasterizer != nullptr ? rasterizer->RefreshCompletedTick() : 0;
        const u64 current = rasterizer != nullptr ? rasterizer->CurrentTick() : 0;
        const std::string line =
            BackAscSpanStats().NoteRelease(BackAscSpanStats().Span(queue), current, completed);
        if (!line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render, "{}", line);
        }
    }
    CpWaitNoteLabel(packet->Address());
    VideoCore::FenceReadProtectsAtLabel();
    if (const auto prefetch = VideoCore::g_asc_label_prefetch.load(std::memory_order_relaxed)) {
        prefetch(packet->Address());
    }
    ReleaseMemFence fence{{}, pipe};
    std::memcpy(fence.dwords.data(), packet, sizeof(fence.dwords));
    const int mode = FenceAtGpuMode();
    const bool deferred = rasterizer != nullptr &&
                          (mode == FenceAtGpuDeferred || mode == FenceAtGpuFlushOnWait) &&
                          packet->DataSel() != DataSelect::GdsMemStore;
    const bool census = split.on && Core::Switches::xq_census;
    if (census || SplitBackStats::RingLatency()) [[unlikely]] {
        NoteAscReleaseCycles(packet->Address(), deferred, queue, census);
    }
    if (deferred) {
        DeferFence([fence, raster = rasterizer] { fence.Signal(raster); }, mode);
    } else {
        fence.Signal(rasterizer);
    }
    Common::FenceWatch::NoteReleasePacket(*packet);
}

namespace {

u32 OcclusionFakeMode() {
    static const u32 mode = static_cast<u32>(
        Common::Switch::Unsigned(Common::Switch::Env("ORVANE_OCCLUSION_FAKE"), 1, 0xFFFFFFFF));
    return mode;
}

} // namespace

void Liverpool::FakeOcclusionDump(u64 address) {
    const u32 mode = OcclusionFakeMode();
    if (OcclusionLogOn()) [[unlikely]] {
        u64 had = 0;
        u64 next = 0;
        GuestMemory::Load64(address, &had);
        GuestMemory::Load64(address + 8, &next);
        for (const std::string& line : g_occlusion_log.NoteDump(
                 address, had, next, fake_occlusion_counter,
                 Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed), mode)) {
            OcclusionLogLine(line);
        }
    }
    if (mode == 2) {
        return;
    }
    // Every slot's begin (or, for an end dump, end) counter, valid bit set;
    // the counter grows between dumps, so an end reads more samples than
    // its begin.
    const u64 value = (mode == 0 ? 0 : fake_occlusion_counter) | kOcclusionValid;
    for (u32 slot = 0; slot < kOcclusionSlots; ++slot) {
        const u64 at = address + u64{slot} * 16;
        if (!GuestMemory::Write(at, &value, sizeof(value))) {
            LOG_ERROR(Render, "Occlusion counter dump to {:#x} is not in guest memory; not written",
                      at);
            break;
        }
    }
    if (mode != 0) {
        fake_occlusion_counter += kOcclusionFakeStep;
    }
    // Buffers the renderer keeps over the counter block see the new counts.
    if (rasterizer != nullptr) {
        rasterizer->SyncCoherentRange(address, u64{kOcclusionSlots} * 16);
    }
}

void Liverpool::DeferFence(Common::UniqueFunction<void> signal, int mode) {
    rasterizer->DeferPriorityOperation(std::move(signal));
    if (mode == FenceAtGpuFlushOnWait) {
        // The batch stays open; the idle work or a wait flushes it.
        back_rasterizer->pending_fence_tick.store(rasterizer->CurrentTick());
    } else {
        rasterizer->Flush();
    }
}

void Liverpool::RunGfxDma(const PM4CmdDmaData* dma) {
    if (dma->IsNoop() || rasterizer == nullptr) {
        return;
    }
    using Src = PM4CmdDmaData::SrcSel;
    using Dst = PM4CmdDmaData::DstSel;
    const Src src = dma->SrcSelect();
    const Dst dst = dma->DstSelect();
    const bool dst_gds = dst == Dst::Gds;
    const bool dst_memory = dst == Dst::Memory || dst == Dst::MemoryUsingL2;
    const u64 destination = dst_gds ? dma->dst_addr_lo : dma->DstAddress();
    if (dst_memory && SplitHazard::Enabled()) [[unlikely]] {
        SplitHazard::NoteWrite(destination, dma->NumBytes());
    }
    if (src == Src::Data && (dst_gds || dst_memory)) {
        rasterizer->FillBuffer(destination, dma->NumBytes(), dma->Data(), dst_gds);
        return;
    }
    const bool src_gds = src == Src::Gds;
    const bool src_memory = src == Src::Memory || src == Src::MemoryUsingL2;
    if ((src_memory && (dst_gds || dst_memory)) || (src_gds && dst_memory)) {
        const u64 source = src_gds ? dma->src_addr_lo_or_data : dma->SrcAddress();
        rasterizer->CopyBuffer(destination, source, dma->NumBytes(), dst_gds, src_gds);
        return;
    }
    // GDS to GDS, and the reserved destination: the guest's words, dropped.
    u64 drops = 0;
    if (LogThisDrop(drops)) {
        LOG_ERROR(Render,
                  "DMA_DATA with source select {} and destination select {}; dropped "
                  "(drop #{})",
                  static_cast<u32>(src), static_cast<u32>(dst), drops);
    }
}

} // namespace AmdGpu
