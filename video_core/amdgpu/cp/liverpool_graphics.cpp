// The graphics queue parser (draw command buffers and their indirect
// buffers) and the constant-engine parser beside it.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/asc_start_stats.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/diagnostics/front_cost.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/cp/liverpool_common.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"

namespace AmdGpu {

namespace {

// The environment is read on the first call only; the static keeps the answer, so setting the
// variable later in the process has no effect.
bool AscYieldEnabled() {
    static const bool enabled = Common::Switch::Flag(Common::Switch::Env("ORVANE_ASC_YIELD"));
    return enabled;
}

// Names for the log line of the streamout packet. The switch has no default, so a value outside
// the four cases falls out of it and gives an empty string instead of reading past a table.
std::string_view SourceSelectName(SourceSelect select) {
    switch (select) {
    case SourceSelect::BufferOffset:
        return "BufferOffset";
    case SourceSelect::VgtStrmoutBufferFilledSize:
        return "VgtStrmoutBufferFilledSize";
    case SourceSelect::SrcAddress:
        return "SrcAddress";
    case SourceSelect::None:
        return "None";
    }
    return "";
}

// One row per opcode, indexed by the opcode's number. `length` is the fewest dwords a handler may
// be given, and `flags` tell the steps after the packet whether it keeps the submit epoch and
// whether it meets the guest. An opcode handled in the draw loop needs a fitting row here, since
// its handler reads the packet without another length check.
constexpr const auto& kGfxRows =
    kPM4ParseRows<kHandlerGraphics | kHandlerGraphicsWarn | kHandlerGraphicsIgnored>;

// The register block each SET_*_REG opcode writes (0 for other opcodes).
constexpr std::array<u32, 256> BuildSetRegBases() {
    // The braces zero the whole table, so the four assignments below are the only non-zero
    // entries.
    std::array<u32, 256> bases{};
    bases[static_cast<u32>(PM4ItOpcode::SetConfigReg)] = kConfigRegBase;
    bases[static_cast<u32>(PM4ItOpcode::SetContextReg)] = kContextRegBase;
    bases[static_cast<u32>(PM4ItOpcode::SetShReg)] = kShRegBase;
    bases[static_cast<u32>(PM4ItOpcode::SetUconfigReg)] = kUconfigRegBase;
    return bases;
}
constexpr std::array<u32, 256> kSetRegBases = BuildSetRegBases();
// Used at compile time only: the draw loop's static_assert walks this list to prove that each of
// these opcodes may skip AfterPacket. An opcode added to the shared register case belongs here
// too, or that proof no longer covers it.
constexpr std::array kSetRegOpcodes = {PM4ItOpcode::SetConfigReg, PM4ItOpcode::SetContextReg,
                                       PM4ItOpcode::SetShReg, PM4ItOpcode::SetUconfigReg};

// The registers a SET_SH_REG sends to the compute record instead of the file:
// those from kGfxComputeProgramFirst, kGfxComputeProgramSpan further at most.
constexpr u32 kGfxComputeProgramFirst = kShRegBase + kComputeProgramFirstShOffset;
// A distance, not a count: the last register itself lies exactly this far from the first, which is
// why the test against it uses `<=`.
constexpr u32 kGfxComputeProgramSpan = kComputeProgramLastShOffset - kComputeProgramFirstShOffset;

// True when a context-register write from `reg` may set up a colour or depth
// target, whose extent hint NoteTargetHints reads.
constexpr bool StartsTargetSetup(u32 reg) {
    return reg == Reg::DbZInfo ||
           reg - Reg::CbColorBase(0) <=
               Reg::CbColorCmask(Reg::NumColorBuffers - 1) - Reg::CbColorBase(0);
}

// The error line of a command buffer dropped at `at`.
void LogUnreadable(std::string_view what, std::span<const u32> buffer, u64 at) {
    LOG_ERROR(Render, "{} at {:#x} of {} dwords is not readable guest memory at {:#x}; dropped",
              what, reinterpret_cast<uintptr_t>(buffer.data()), buffer.size(), at);
}

} // namespace

// Logs the oversized packet and returns an empty span, which a caller can take as the new rest of
// its buffer to end parsing. Both parsers in this file ignore the result and leave their loop
// instead.
std::span<const u32> PacketPastEnd(std::span<const u32> buffer, size_t dwords) {
    LOG_ERROR(Lib_GnmDriver,
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              dwords, buffer.size());
    return {};
}

// Asks whether the next `dwords` of `rest` are still mapped, without copying them. ProcessGraphics
// calls it after a suspension, when the packet has been copied already but its buffer may have
// gone. Library buffers are not guest memory, so they pass without a lookup. A false result has
// been logged, and the caller only has to drop the buffer.
bool CommandsReadable(CommandMemory memory, std::span<const u32> buffer, std::span<const u32> rest,
                      size_t dwords, std::string_view what) {
    if (memory == CommandMemory::Library) {
        return true;
    }
    const u64 at = reinterpret_cast<uintptr_t>(rest.data());
    // The mapping is asked in bytes: a packet of 3 dwords checks 12 bytes from the front of
    // `rest`.
    if (GuestMemory::IsMapped(at, u64{dwords} * 4)) {
        return true;
    }
    LogUnreadable(what, buffer, at);
    return false;
}

// Gives the packet at the front of `rest` as a pointer the caller can read. For library memory it
// points into the buffer itself; for guest memory it points into `copy`, so it dies when `copy` is
// next resized or refilled. The length is not checked against `rest`, which is up to the caller.
// Null means the guest memory could not be read, and that has been logged.
const PM4Header* ReadPacket(CommandMemory memory, std::span<const u32> buffer,
                            std::span<const u32> rest, size_t dwords, std::vector<u32>& copy,
                            std::string_view what) {
    if (memory == CommandMemory::Library) {
        return reinterpret_cast<const PM4Header*>(rest.data());
    }
    copy.resize(dwords);
    const u64 at = reinterpret_cast<uintptr_t>(rest.data());
    if (GuestMemory::Read(at, copy.data(), dwords * 4)) {
        return reinterpret_cast<const PM4Header*>(copy.data());
    }
    LogUnreadable(what, buffer, at);
    return nullptr;
}

// Tells a parser how far to step over a header that is neither type 2 nor type 3. With a non-empty
// `rest` the result is at least 1, so the parser's loop makes progress. The returned length does
// not depend on whether this drop is also logged.
size_t DroppedHeaderDwords(PM4Header header, std::span<const u32> rest, std::string_view what) {
    // A type-0 packet's length is its count field; a type-1 header has none.
    const bool type0 = header.Type() == PM4Type::Type0;
    // The count field is one less than the number of body dwords, and the header adds one more. A
    // count of 3 therefore gives 5 dwords; with only 4 left in the buffer the minimum gives 4, so
    // that the caller's subspan stays inside it. For the other types the whole rest goes, as
    // nothing says where the next packet starts.
    const size_t dwords =
        type0 ? std::min<size_t>(size_t{header.Count()} + 2, rest.size()) : rest.size();
    u64 drops = 0;
    if (LogThisDrop(drops)) {
        LOG_ERROR(Render, "{} at {:#x}: PM4 type {} header {:#010x}; {} dwords dropped (drop #{})",
                  what, reinterpret_cast<uintptr_t>(rest.data()), static_cast<u32>(header.Type()),
                  header.raw, dwords, drops);
    }
    return dwords;
}

// `at` is printed and not read. Callers pass the packet's place in command memory rather than the
// address of their copy, so that the line can be matched with the guest's buffer.
void LogUnknownOpcode(PM4ItOpcode opcode, u32 packet_dwords, const void* at,
                      std::string_view what) {
    u64 drops = 0;
    if (LogThisDrop(drops)) {
        LOG_ERROR(Render,
                  "{} at {:#x}: unknown PM4 type 3 opcode {:#x} in a packet of {} dwords; "
                  "dropped (drop #{})",
                  what, reinterpret_cast<uintptr_t>(at), static_cast<u32>(opcode), packet_dwords,
                  drops);
    }
}

// Only reports: the caller has already decided not to write. Such a write is dropped whole, not
// cut to the part that would fit, so `count` is the full number of values in the packet.
void LogRegisterWriteDropped(PM4ItOpcode opcode, u32 reg, size_t count, std::string_view what) {
    u64 drops = 0;
    if (LogThisDrop(drops)) {
        LOG_ERROR(Render,
                  "{}: {} of {} values at register {:#x} leaves the register file or the "
                  "compute record; dropped (drop #{})",
                  what, NameOf(opcode), count, reg, drops);
    }
}

namespace {
// One counter for the different kinds of thinned drop: bad headers, unknown opcodes, register
// writes out of range, SET_BASE indices and missing target hints. The "drop #" in a line therefore
// counts across these kinds. It is atomic because it is shared by whichever threads parse.
std::atomic<u64> g_dropped_packets{0};
} // namespace

// True when this drop should be written to the log. `count` is an output for the line's drop
// number, so callers start it at 0 and print it only after a true result.
bool LogThisDrop(u64& count) {
    return Common::ThinnedLineDue(g_dropped_packets, count);
}

void ResetDropCount() {
    // Relaxed order is enough, since the count guards no other data and is used for logging alone.
    g_dropped_packets.store(0, std::memory_order_relaxed);
}

// Unlike the other drop messages this one is not thinned: it is written for each packet that is
// too short. The caller steps over the packet by its own stated length.
void LogPacketTooShort(PM4ItOpcode opcode, u32 packet_dwords, u32 needed) {
    LOG_ERROR(Render, "PM4 {} packet of {} dwords is shorter than the {} dwords it needs; skipped",
              NameOf(opcode), packet_dwords, needed);
}

// Reads the packet again at its full length, then puts back the header that was read first. The
// guest can rewrite command memory between the two reads; the caller has already taken length and
// opcode from the first header, and the copy must agree with them. On failure nothing is patched
// and null is returned.
const u32* CommandFetch::Refetch(std::span<const u32> rest, u32 header, size_t dwords) {
    const u32* words = Fetch(rest, dwords);
    if (words != nullptr) {
        copy[0] = header;
    }
    return words;
}

// Picks the length of the first read after a Forget. The distance parsed since the previous Forget
// is folded into a running mean, so a buffer whose packets make the fetch forget often gets short
// reads and one with long quiet stretches gets long ones. `stretch_at` moves to `at` in either
// case, ready for the next distance.
size_t CommandFetch::RestartRun(uintptr_t at) {
    const uintptr_t from = std::exchange(stretch_at, at);
    if (at > from) {
        // A Forget where the last one was (a wait resumed) adds no stretch.
        const size_t stretch = std::min<uintptr_t>((at - from) / 4, kLastRun);
        // The first stretch is taken as it is; later ones weigh a quarter. A mean of 64 and a new
        // stretch of 128 give 64 - 16 + 32 = 80. The cap at kLastRun above keeps one very long
        // stretch from pulling the mean far off.
        stretch_mean = stretch_mean == 0 ? stretch : stretch_mean - stretch_mean / 4 + stretch / 4;
    }
    // The clamp applies to the result only: the stored mean may lie below kFirstRun and goes on
    // following the stretches.
    return std::clamp(stretch_mean, kFirstRun, kLastRun);
}

// Copies words from the front of `rest` into `copy`, at least `dwords` of them and usually more,
// so that later packets need no read of their own. The caller must have checked that `dwords` fit
// in `rest`. The pointer returned is the start of `copy` and holds until the next Fetch overwrites
// it.
const u32* CommandFetch::Fetch(std::span<const u32> rest, size_t dwords) {
    // Cleared before reading, so that after a failure no old words count as read ahead.
    copied = 0;
    const u64 at = reinterpret_cast<uintptr_t>(rest.data());
    size_t length;
    if (run == 0) [[unlikely]] {
        // The first read after a Forget: every word from here on is read
        // afresh, in a run sized by the stretches before.
        const size_t restart = RestartRun(at);
        length = std::min(rest.size(), std::max(restart, dwords));
        // The restart length is a guess at the whole stretch to the next Forget. If the stretch
        // proves longer, the following read goes on with half of it: after a restart of 64 the
        // next run is 32, provided kFirstRun is no larger.
        run = std::max(restart / 2, kFirstRun);
    } else {
        // A packet longer than the run is still read whole, and the end of the buffer limits both.
        // Each further read doubles the run up to kLastRun.
        length = std::min(rest.size(), std::max(run, dwords));
        run = std::min(run * 2, kLastRun);
    }
    // The copy only grows. Once it has reached its largest run, reading allocates nothing more.
    if (copy.size() < length) {
        copy.resize(length);
    }
    bool read = GuestMemory::Read(at, copy.data(), length * 4);
    // Retried only when the first try asked for more than the packet. If the packet alone fails as
    // well, its memory is truly unreadable and the buffer ends here.
    if (!read && length > dwords) {
        // The run passes the end of the guest's mapping: just this packet.
        length = dwords;
        read = GuestMemory::Read(at, copy.data(), length * 4);
    }
    if (read) {
        // The address and the length are set together, and only after a successful read, because
        // they describe which part of command memory the copy stands for.
        copied_at = at;
        copied = length;
        return copy.data();
    }
    LogUnreadable(what, buffer, at);
    return nullptr;
}

// Runs one draw command buffer as a coroutine. RunGfxPackets handles packets until one may have to
// wait; that packet is finished here, where the task can suspend, and the loop goes on behind it.
// Indirect buffers run as child tasks of this same method. Work that frames a submission, such as
// the split channel's begin and end, is done for the outer buffer alone. Leaving early must go
// through the loop's end, since the closing steps below are needed on each path.
Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                CommandMemory memory) {
    // The flag is a one-shot message from the parent task, set just before it first resumes this
    // one. Taking it with an exchange clears it, so that the next submission is not mistaken for
    // an indirect buffer.
    const bool is_indirect = std::exchange(next_task_is_indirect, false);
    if (!is_indirect) {
        // Through the split channel when it is on: the back's epoch record
        // is the submission's coherence point.
        BumpEpoch(static_cast<PM4ItOpcode>(16));
        if (split.on) {
            if (NativeRec::g_segb != 0) [[unlikely]] {
                NativeSegDcbStart();
            }
            // The lean workers may take the DCB's first dwords.
            const u32 taken =
                SplitDcbBegin(dcb, ccb, rasterizer != nullptr && HostMarkersEnabled());
            // The minimum keeps the subspan inside the buffer, as a start past the end is
            // undefined. It has to happen before the register scan and the guard below, which must
            // describe only the dwords left to this task.
            dcb = dcb.subspan(std::min<size_t>(taken, dcb.size()));
        }
        if (Core::Switches::reg_scan) [[unlikely]] {
            // The register-only walk of what this task parses, verified
            // against the registers at its end.
            const u32* words =
                memory == CommandMemory::Guest
                    ? GuestMemory::Dwords(reinterpret_cast<uintptr_t>(dcb.data()), dcb.size())
                    : dcb.data();
            // A guest buffer that cannot be mapped as a whole is passed as an empty span; the scan
            // is still begun, because RegScanDcbEnd is called for it at the end.
            RegScanDcbBegin(RegScanState(), regs,
                            words != nullptr ? std::span<const u32>{words, dcb.size()}
                                             : std::span<const u32>{});
        }
    }
    // With the split's task guard, posted writes that land in this buffer
    // are drained for before it is read on.
    const SplitSpan guarded{memory == CommandMemory::Guest ? reinterpret_cast<uintptr_t>(dcb.data())
                                                           : 0,
                            memory == CommandMemory::Guest ? dcb.size() : 0};
    // The scope keeps a pointer to `guarded`, so the span must be declared first and be destroyed
    // last. For library memory the span is empty at address 0, which leaves nothing for a posted
    // write to hit.
    const SplitSpanScope guard{*this, &guarded,
                               is_indirect ? CpSplit::DrainReason::TaskGuardIb
                                           : CpSplit::DrainReason::TaskGuard};
    // Both counters must be zero before the constant engine starts: its first Resume below can
    // already raise the CE counter, and a later reset would lose that.
    cblock_ce_count = 0;
    cblock_de_count = 0;

    Task ce_task;
    if (!ccb.empty()) {
        ce_task = ProcessCeUpdate(ccb, false, memory);
        // The constant engine gets a head start: it runs until it has to wait for the draw engine
        // or reaches its end, before the first draw packet is read.
        ce_task.Resume();
    }
    const bool markers = rasterizer != nullptr && HostMarkersEnabled();
    // This holds what has to survive between calls of RunGfxPackets: the unread rest, the words
    // read ahead and the packet handed over. Being a local of the coroutine, it also outlives
    // suspensions. The constant engine's pointer is null when there is no constant buffer, and
    // WAIT_ON_CE_COUNTER then passes at once.
    GfxRun run{dcb, memory, ce_task ? &ce_task : nullptr, markers, markers, AscYieldEnabled()};
    // The packet being run is read again after every suspension: the guest
    // may have unmapped it meanwhile.
    const auto readable = [&] {
        return CommandsReadable(memory, run.given, run.dcb, run.packet_dwords,
                                "Draw command buffer");
    };

    // Packets run in RunGfxPackets until one may suspend the task; the task
    // runs that one here and goes on.
    for (GfxStop stop; (stop = RunGfxPackets(run)) != GfxStop::End;) {
        // A yield happens before the next packet is read, so nothing is stepped over here. The
        // words read ahead are dropped because the guest had time to rewrite them while the task
        // was suspended.
        if (stop == GfxStop::Yield) {
            ++AscStartBlock().gfx_yields;
            co_await kYield;
            run.fetch.Forget();
            continue;
        }
        // The packet stays readable across the suspensions below because this task's fetch is not
        // asked again until the packet is done; a child task has a fetch of its own.
        const PM4Header* const header = run.header;
        const PM4ItOpcode opcode = header->Opcode();
        // Set when the packet could not be read again after a wait.
        bool dropped = false;
        switch (opcode) {
        case PM4ItOpcode::MemSemaphore: {
            // A wait: until the counter is non-zero, then it takes one from
            // it in the same atomic step.
            const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
            if (split.on) {
                // Posted signals and writes land first.
                split_channel->Sync(CpSplit::DrainReason::MemSem);
            }
            // The semaphore is tried again after each resumption. If the buffer was unmapped in
            // the meantime, the inner break only leaves this loop; `dropped` then ends the whole
            // buffer after the switch.
            while (SemaphoreTryWait(semaphore->Address()) == SemaphoreWait::Zero) {
                co_await kWait;
                if (!readable()) {
                    dropped = true;
                    break;
                }
            }
            break;
        }
        // With the split channel on, the cheap ways are tried first: a wait that can be forwarded,
        // then a partial wait, and only then a full drain of the channel. What is left is polled
        // by the loop further down, which suspends the task between tests.
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = reinterpret_cast<const PM4CmdWaitRegMem*>(header);
            if (split.on) {
                const bool census = Core::Switches::xq_census && wait->MemSpace();
                if (Core::Switches::fence_forward &&
                    ForwardedWait(0, reinterpret_cast<uintptr_t>(run.dcb.data()), *wait)) {
                    if (census) [[unlikely]] {
                        GlobalCrossQueueCensus().NoteWait(0, CrossQueueCensus::kForwarded);
                    }
                    // Setting 2 posts a barrier for forwarded waits as well as for the partial
                    // result 3 below; setting 1 posts it for the latter only.
                    if (Core::Switches::cp_split_wait_barrier == 2) {
                        PostWaitBarrier(1);
                    }
                    break;
                }
                if (census) [[unlikely]] {
                    // Who the polled word waits for, before any drain.
                    GlobalCrossQueueCensus().NoteWait(
                        0, CrossQueueCensus::Classify(
                               0, split_channel->NewestWriterQueue(wait->Address())));
                }
                // What SplitPartialWait can answer: 1 ends the packet, 3 ends it with a barrier if
                // the switch asks for one, and 2 leaves a video-out label to be awaited on this
                // thread. The starting value 0, kept when running ahead is off, goes on to the
                // full drain.
                int partial = 0;
                if (split.run_ahead) {
                    partial = SplitPartialWait(wait, IsVideoOutLabelWait(wait));
                }
                if (partial == 1) {
                    break;
                }
                if (partial == 3) {
                    if (Core::Switches::cp_split_wait_barrier >= 1) {
                        PostWaitBarrier(0);
                    }
                    break;
                }
                if (partial == 2) {
                    WaitVideoOutLabel(wait);
                    stats.volabel_count.fetch_add(1, std::memory_order_relaxed);
                    Common::FaultMonitor::volabel_count.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
                if (split.run_ahead && wait->MemSpace()) {
                    // The full drain of a memory wait's backlog, timed.
                    const u64 start = CpSplit::Tsc();
                    split_channel->Sync(CpSplit::DrainReason::WaitRegMem);
                    split_front_counts.wrm_drains.fetch_add(1, std::memory_order_relaxed);
                    split_front_counts.wrm_drain_ticks.fetch_add(CpSplit::Tsc() - start,
                                                                 std::memory_order_relaxed);
                } else {
                    split_channel->Sync(CpSplit::DrainReason::WaitRegMem);
                }
            }
            // Reached with the split channel off, or after the full drain above. Such a wait
            // blocks the thread in WaitVideoOutLabel instead of suspending the task, which
            // IsVideoOutLabelWait allows only while no other queue has work.
            if (IsVideoOutLabelWait(wait)) {
                WaitVideoOutLabel(wait);
                stats.volabel_count.fetch_add(1, std::memory_order_relaxed);
                Common::FaultMonitor::volabel_count.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            // Tested first, so that a wait which is already met does not pay for a flush.
            if (FenceAtGpuMode() == FenceAtGpuFlushOnWait && rasterizer != nullptr &&
                wait->Test(regs) == PM4CmdWaitRegMem::Poll::Waiting) {
                FenceAtGpuFlush();
            }
            bool traced = false;
            // When the wait first failed, for the wait statistics.
            u64 first_wait_ns = 0;
            // Ended unmet: tested again at every resumption, as compute work
            // may finish while the queue waits.
            bool unmet = false;
            while (WaitGoesOn(*wait)) {
                // Asked before tracing starts, so a wait recognised as hopeless on its first test
                // leaves no trace entry. It is asked again on each round, for a wait may become
                // hopeless only after other work has ended.
                if (GfxRegisterWaitNeverMet(*wait)) {
                    unmet = true;
                    break;
                }
                if (!traced) {
                    TraceWaitBegin(0, *wait);
                    traced = true;
                    // Stays 0 when the statistics are off or the wait was met on its first test,
                    // and the clock is then not read.
                    first_wait_ns = Core::Switches::cp_wait_stats ? CpWaitClockNs() : 0;
                }
                co_await kWait;
                if (!readable()) {
                    dropped = true;
                    break;
                }
            }
            // Begin and end of the trace must pair up, so the end is written only for a wait that
            // really began one, whether it was met, given up or dropped.
            if (traced) {
                ToviGpuTrace::WaitEnd(0);
            }
            // A register wait has no memory address, so 0 is passed in its place.
            CpWaitNoteEnd(false, wait->MemSpace() ? wait->Address() : 0, first_wait_ns);
            // A wait given up as unmet is not counted, but the parser still goes on with the next
            // packet as if it had been met.
            if (!unmet) {
                stats.waitregmem_count.fetch_add(1, std::memory_order_relaxed);
                Common::FaultMonitor::waitregmem_count.fetch_add(1, std::memory_order_relaxed);
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            const u32* data = IndirectBufferData(ib, ib_depth[0]);
            // The reason has been logged, or the buffer was empty. Only this packet is skipped;
            // the outer buffer goes on.
            if (data == nullptr) {
                break;
            }
            const bool posts_packets =
                split.on && (split.post_dma || (split.post_asc_mask & 0xC) != 0);
            // The guard level decides how much is drained around a child buffer. Levels 0 and 1
            // drain posted packets before and after it, level 2 only after it, and from level 3 on
            // only the rest of the outer buffer is guarded.
            if (posts_packets && split.task_guard < 2) {
                split_channel->SyncIfPostedPackets(CpSplit::DrainReason::IbStart);
            }
            Task child = ProcessGraphics({data, ib->IbSize()}, {}, CommandMemory::Guest);
            // The child takes this flag when its body starts, in the first Resume below. No other
            // graphics task may be started between the two, or it would take the flag instead and
            // this child would run as an outer submission.
            next_task_is_indirect = true;
            // Counts the child in the nesting depth until this case is left, including the time
            // the task is suspended. IndirectBufferData compares that depth with its limit when
            // the child meets an indirect buffer itself.
            const NestingLevel level{ib_depth[0]};
            child.Resume();
            while (!child.Done()) {
                // Passes the child's state upwards: whoever resumes the outer task sees whether
                // the innermost buffer is really waiting or has only yielded.
                co_await TaskSuspend{child.Waiting()};
                child.Resume();
            }
            if (split.on && (split.post_dma || (split.post_asc_mask & 8) != 0)) {
                // What the child posted may land in the rest of this buffer.
                if (split.task_guard < 3) {
                    split_channel->SyncIfPostedPackets(CpSplit::DrainReason::IbEnd);
                } else {
                    SplitGuardSpan({reinterpret_cast<uintptr_t>(run.dcb.data()), run.dcb.size()},
                                   CpSplit::DrainReason::IbEnd);
                }
            }
            break;
        }
        case PM4ItOpcode::Rewind: {
            // The guest sets the valid bit in its command memory later.
            static_assert(offsetof(PM4CmdRewind, valid_raw) == sizeof(u32));
            // The bit is polled in command memory itself. The copy behind `header` would keep
            // showing the value it had when the packet was read.
            const u64 valid_at = reinterpret_cast<uintptr_t>(run.dcb.data()) + sizeof(u32);
            // A bit the guest unmapped ends the wait, and its buffer is
            // dropped.
            u32 valid = 0;
            // Only the top bit counts: 0x80000000 shifted by 31 gives 1 and ends the wait, while
            // 0x7fffffff gives 0 and keeps it going.
            while (GuestMemory::Load32(valid_at, &valid) && (valid >> 31) == 0) {
                co_await kWait;
            }
            dropped = !readable();
            break;
        }
        // RunGfxPackets hands over just the opcodes above, so a new hand-over there needs its own
        // case here.
        default:
            UNREACHABLE_MSG("PM4 {} handed to the draw task", NameOf(opcode));
        }
        // Leaves the packet loop, not the method: the constant engine and the split channel still
        // have to be closed below.
        if (dropped) {
            break;
        }
        // RunGfxPackets did not step over the packet it handed over, so that is done here, with
        // the flags of the packet's row.
        run.dcb = AfterPacket(run.fetch, run.dcb, opcode, kGfxRows[static_cast<u32>(opcode)].flags,
                              run.packet_dwords);
    }
    if (!is_indirect && Core::Switches::front_cost) [[unlikely]] {
        FrontCostTick(FrontCost::kBetweenDcbs);
    }
    if (!is_indirect && Core::Switches::reg_scan) [[unlikely]] {
        RegScanDcbEnd(RegScanState(), regs);
    }

    // The engine may be waiting for a count that the last draw packets have reached, so it is
    // resumed once more. After that it is either done, which ends the loop, or stuck, which is
    // counted, logged and broken off; the body thus runs at most once.
    if (ce_task) {
        // The draw engine's counter no longer changes: a constant engine
        // that still waits for it after a resume can never finish.
        while (!ce_task.Done()) {
            if (split.task_guard != 0) {
                SplitGuardActive();
            }
            ce_task.Resume();
            if (!ce_task.Done()) {
                stats.ce_deadlocks.fetch_add(1, std::memory_order_relaxed);
                LOG_ERROR(Render,
                          "Constant command buffer waits for the draw engine after the draw "
                          "command buffer ended (CE counter {}, DE counter {}); broken off",
                          cblock_ce_count, cblock_de_count);
                break;
            }
        }
        // Needed for an engine that was broken off too: its frame is still suspended, and nothing
        // will resume it again.
        ce_task.Destroy();
    }
    // The counterpart of SplitDcbBegin, called under the same condition and after the constant
    // engine's last work, which may itself go through the split channel.
    if (!is_indirect && split.on) {
        SplitDcbEnd();
    }
}

// The draw packets set their registers together: one record carries them
// to the back. The register scan times each run's journalling, so it takes
// the call for each.
template <CpSplit::Channel::RegRun... runs>
[[gnu::always_inline]] inline void Liverpool::JournalRuns() {
    if (Core::Switches::reg_scan) [[unlikely]] {
        (JournalRegs(runs.reg, runs.count), ...);
        return;
    }
    split_channel->EmitRegWriteRuns<runs...>(regs.reg_array.data());
}

GfxStop Liverpool::RunGfxPackets(GfxRun& run) {
    // The unread buffer lives in registers here; the task's copy is written
    // back whenever the run stops.
    std::span<const u32> dcb = run.dcb;
    const auto stop = [&](GfxStop why) {
        run.dcb = dcb;
        return why;
    };
    CommandFetch& fetch = run.fetch;
    const CommandMemory memory = run.memory;
    const bool host_markers = run.host_markers;
    const bool guest_markers = run.guest_markers;
    Task* const ce_task = run.ce_task;
    const bool asc_yield = run.asc_yield;
    bool asc_check = asc_yield && !std::exchange(run.yielded, false);
    // The diagnostics that watch every packet, read once per run: with all
    // of them off one predicted branch per packet is left of them.
    const bool lean_watch =
        Core::Switches::lean_parse != 0 && split_record_hooks.lean_packet != nullptr;
    const bool front_cost = Core::Switches::front_cost;
    const bool dispatch_census =
        Core::Switches::dispatch_sync_stats || Core::Switches::guest_dispatch_order;
    const bool watched = lean_watch || front_cost || dispatch_census;
    const bool viewport_memo = Core::Switches::viewport_memo > 0;
    // The open native segment watches every packet on the split front.
    const bool segment_watch = NativeRec::g_segb != 0 && split.on;
    const bool slow_packets = watched || segment_watch;
    // What a register write may do besides the copy, read once per run.
    const bool register_extras = viewport_memo || split.on;

    // The words read ahead from the front of the buffer on: `near` is the
    // packet at dcb.data() as the parser reads it, `near_dwords` how many of
    // its words were read with it (0: ask the fetch). A register packet,
    // which does not meet the guest, moves both on; after any other packet
    // the fetch is asked again, since the packet may have made it forget.
    const u32* near = nullptr;
    size_t near_dwords = 0;

    // The helpers of the packets below take what they need of the packet as
    // arguments, so that nothing of them is built again for each packet.
    // The packet may suspend the task: the task runs it.
    const auto hand_over = [&](const PM4Header* header, u32 packet_dwords) {
        run.header = header;
        run.packet_dwords = packet_dwords;
        return stop(GfxStop::Packet);
    };
    // A draw or dispatch of the packet at `at`, inside a labelled scope when
    // host markers are on.
    const auto scoped = [&](const u32* at, PM4ItOpcode opcode, auto&& call) {
        if (host_markers) {
            const std::string label = fmt::format("gfx:{}:{}", fmt::ptr(at), LabelOf(opcode));
            rasterizer->ScopeMarkerBegin(label, false);
            call();
            rasterizer->ScopeMarkerEnd(false);
        } else {
            call();
        }
    };
    // The split front: a register the packet wrote travels to the back; a
    // draw or dispatch becomes a record. The register record is written
    // here, where the count is known (the register scan times its
    // journalling, so it takes the call). Inline at each caller, where the
    // count is a constant: the record's size, its copy and its terminator
    // fold to the few stores of that count.
    const auto journal_run = [this](u32 reg, u32 count) __attribute__((always_inline)) {
        if (Core::Switches::reg_scan) [[unlikely]] {
            JournalRegs(reg, count);
            return;
        }
        split_channel->EmitRegWrite(reg, regs.reg_array.data() + reg, count);
    };
    using RegRun = CpSplit::Channel::RegRun;
    const auto journal = [&](u32 reg) __attribute__((always_inline)) {
        if (split.on) [[unlikely]] {
            journal_run(reg, 1);
        }
    };
    const auto draw_record = [&](const PM4Header* header, PM4ItOpcode opcode, bool indexed,
                                 u32 index_offset, bool indirect, u32 offset, u32 stride,
                                 u32 max_count, u64 count_address) {
        CpSplit::DrawArgs args{};
        args.indexed = indexed ? 1 : 0;
        args.indirect = indirect ? 1 : 0;
        args.index_offset = index_offset;
        args.argument_address = indirect ? indirect_args_addr : 0;
        args.argument_offset = offset;
        args.stride = stride;
        args.max_draw_count = max_count;
        args.count_address = count_address;
        EmitDraw(header, LabelOf(opcode), host_markers, args, dcb, memory);
    };

    while (!dcb.empty()) {
        // One branch per packet for all three: a stop, posted commands to
        // run, or the ASC yield to ask.
        if (stopping.load(std::memory_order_relaxed) |
            (pending_commands.load(std::memory_order_acquire) != 0) | asc_check) [[unlikely]] {
            if (stopping.load(std::memory_order_relaxed)) {
                break;
            }
            if (pending_commands.load(std::memory_order_acquire) != 0) {
                ProcessCommands();
                // The guest may have waited for what a command did before it
                // wrote command memory.
                fetch.Forget();
                near_dwords = 0;
            }
            if (asc_check) {
                const u64 submitted = asc_submitted.load();
                const u64 completed = asc_completed.load();
                if (submitted != asc_submitted_seen ||
                    (completed != asc_completed_seen && asc_in_flight.load() != 0)) {
                    asc_submitted_seen = submitted;
                    asc_completed_seen = completed;
                    run.yielded = true;
                    return stop(GfxStop::Yield);
                }
            }
        }
        asc_check = asc_yield;

        if (near_dwords == 0) {
            near = fetch.Header(dcb, near_dwords);
            if (near == nullptr) {
                break;
            }
        }
        const PM4Header first{near[0]};
        if (first.Type() != PM4Type::Type3) [[unlikely]] {
            near_dwords = 0;
            if (first.Type() == PM4Type::Type2) {
                dcb = dcb.subspan(1);
                continue;
            }
            dcb = dcb.subspan(DroppedHeaderDwords(first, dcb, "Draw command buffer"));
            continue;
        }

        const u32 count = first.NumWords();
        const u32 packet_dwords = count + 1;
        const u32* words = near;
        if (packet_dwords > near_dwords) [[unlikely]] {
            // The words read ahead are never more than the buffer's rest.
            if (packet_dwords > dcb.size()) {
                // A packet that runs past the buffer ends it; nothing of it
                // is read.
                PacketPastEnd(dcb, packet_dwords);
                break;
            }
            words = fetch.Packet(dcb, near, near_dwords, packet_dwords);
            if (words == nullptr) {
                break;
            }
            // The run read for it starts at the packet.
            near = fetch.Header(dcb, near_dwords);
        }
        const auto* header = reinterpret_cast<const PM4Header*>(words);
        // Where the packet lies in command memory (labels).
        const u32* const packet_address = dcb.data();
        const PM4ItOpcode opcode = first.Opcode();
        const PM4ParseRow row = kGfxRows[static_cast<u32>(opcode)];
        if (slow_packets | (packet_dwords < row.length)) [[unlikely]] {
            if (watched) {
                if (lean_watch) {
                    split_record_hooks.lean_packet(*this, run.given.data(), packet_address);
                }
                if (front_cost) {
                    FrontCostTick(static_cast<u32>(opcode));
                }
                if (dispatch_census) {
                    DispatchCensusNote(DispatchCensus::kGraphicsQueue, {words, packet_dwords});
                }
            }
            if (packet_dwords < row.length) {
                LogPacketTooShort(opcode, packet_dwords, row.length);
                dcb = dcb.subspan(packet_dwords);
                near_dwords = 0;
                continue;
            }
            if (segment_watch) {
                // Before the packet writes: whether it keeps the open segment.
                NativeSegPacket(header, regs, guest_markers);
            }
        }
        // The register packets, most of a draw stream, share one case of the
        // opcode switch: one jump per packet, the same for every block they
        // write. They keep the submit epoch and do not meet the guest, and
        // the packet is inside the buffer: nothing is left of AfterPacket.
        static_assert(std::ranges::all_of(kSetRegOpcodes, [](PM4ItOpcode set) {
            return (kGfxRows[static_cast<u32>(set)].flags & kFlagKeepsEpoch) != 0 &&
                   (kGfxRows[static_cast<u32>(set)].flags & kFlagMeetsGuest) == 0;
        }));
        u32 skip = 0;
        // What the steps after the packet do; a write that lands outside
        // the words read ahead keeps them.
        u32 after_flags = row.flags;
        // Asked only by the packets that make records.
        const auto records = [this] { return split.on && rasterizer != nullptr; };

        switch (opcode) {
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetContextReg:
        case PM4ItOpcode::SetShReg:
        case PM4ItOpcode::SetUconfigReg: {
            const u32 base = kSetRegBases[static_cast<u32>(opcode)];
            const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);
            const u32 reg = base + set->RegOffset();
            const std::span<const u32> values{set->Values(), set->NumValues()};
            // SH offsets 0x200 to 0x250 go to the graphics queue's compute
            // record; every other write, whichever block, has the one check
            // of the file's bounds, so that the block is not tested again.
            const bool to_program = (reg - kGfxComputeProgramFirst <= kGfxComputeProgramSpan) &
                                    (opcode == PM4ItOpcode::SetShReg);
            if (to_program) [[unlikely]] {
                if (!ShWriteFits(set->RegOffset(), values.size())) {
                    LogRegisterWriteDropped(opcode, reg, values.size(), "Draw command buffer");
                } else {
                    queues[0].compute_program.Write(reg - kShRegBase, values);
                }
            } else if (!RegisterWriteFits(reg, values.size())) [[unlikely]] {
                LogRegisterWriteDropped(opcode, reg, values.size(), "Draw command buffer");
            } else {
                // The switches first: with them off no test of the opcode is
                // left to mispredict.
                if (register_extras && viewport_memo && opcode == PM4ItOpcode::SetContextReg &&
                    !std::equal(values.begin(), values.end(), regs.reg_array.begin() + reg)) {
                    ++context_change_counter;
                }
                // Inside the file, checked above.
                CopyRegisterValues(regs.WritableWords() + reg, values.data(), values.size());
                if (StartsTargetSetup(reg) && opcode == PM4ItOpcode::SetContextReg) [[unlikely]] {
                    NoteTargetHints(reg, static_cast<u32>(values.size()), dcb, packet_dwords,
                                    memory);
                }
                if (register_extras && split.on) [[unlikely]] {
                    // The record is written here, from the words the file
                    // now holds (as every other journal takes them): the
                    // register scan times its journalling, so it takes the
                    // call.
                    if (Core::Switches::reg_scan) [[unlikely]] {
                        JournalRegs(reg, static_cast<u32>(values.size()));
                    } else {
                        split_channel->EmitRegWrite(reg, regs.reg_array.data() + reg,
                                                    static_cast<u32>(values.size()));
                    }
                    if (opcode == PM4ItOpcode::SetContextReg) {
                        JournalExtent(reg);
                    }
                }
                if (g_pgm_prefetch_enabled && opcode == PM4ItOpcode::SetShReg) [[unlikely]] {
                    PrefetchPrograms(reg - kShRegBase, static_cast<u32>(values.size()));
                }
            }
            dcb = dcb.subspan(packet_dwords);
            near += packet_dwords;
            near_dwords -= packet_dwords;
            continue;
        }
        case PM4ItOpcode::Nop: {
            const auto* nop = reinterpret_cast<const PM4CmdNop*>(header);
            if (nop->CarriesContextRegs() &&
                !RegisterWriteFits(kContextRegBase + nop->ContextRegOffset(),
                                   nop->ContextRegValues().size())) {
                LogRegisterWriteDropped(opcode, kContextRegBase + nop->ContextRegOffset(),
                                        nop->ContextRegValues().size(), "Draw command buffer");
            } else if (nop->CarriesContextRegs()) {
                regs.Write(kContextRegBase + nop->ContextRegOffset(), nop->ContextRegValues());
                ++context_change_counter;
                if (split.on) {
                    JournalRegs(kContextRegBase + nop->ContextRegOffset(),
                                static_cast<u32>(nop->ContextRegValues().size()));
                }
                break;
            }
            if (split.on) {
                if (header->NumWords() != 0 && nop->PayloadType() == NopPayload::PatchedFlip) {
                    if (Core::Switches::cp_split_post_flip && split.task_guard != 0) {
                        PostSplitPacket(header, guest_markers, CpSplit::PostKind::Fence);
                        ++split_front_counts.posted_flips;
                    } else {
                        RunGfxPacket(header, guest_markers, CpSplit::DrainReason::PktOther);
                    }
                    fetch.Forget();
                } else if (guest_markers && header->NumWords() != 0) {
                    RunGfxPacket(header, guest_markers, CpSplit::DrainReason::PktOther);
                }
                break;
            }
            ExecuteGfxPacket(header, guest_markers);
            if (header->NumWords() != 0 && nop->PayloadType() == NopPayload::PatchedFlip) {
                // The flip interrupt tells the guest how far this buffer
                // was read.
                fetch.Forget();
            }
            break;
        }
        case PM4ItOpcode::WriteData: {
            const auto* write = reinterpret_cast<const PM4CmdWriteData*>(header);
            if (split.on) {
                SplitWriteData(header, guest_markers,
                               {reinterpret_cast<uintptr_t>(dcb.data()), dcb.size()});
            } else {
                ExecuteGfxPacket(header, guest_markers);
            }
            after_flags =
                fetch.FlagsAfterWrite(after_flags, write->Address(), WrittenBytes(*write));
            break;
        }
        case PM4ItOpcode::PfpSyncMe:
            if (split.on) {
                if (Core::Switches::cp_split_post_order && split.task_guard != 0) {
                    PostSplitPacket(header, guest_markers, CpSplit::PostKind::Fence);
                    ++split_front_counts.posted_syncs;
                } else {
                    RunGfxPacket(header, guest_markers, CpSplit::DrainReason::PktOther);
                }
                break;
            }
            ExecuteGfxPacket(header, guest_markers);
            break;
        case PM4ItOpcode::EventWriteEop:
        case PM4ItOpcode::EventWriteEos:
            if (split.on) {
                SplitFence(header, guest_markers,
                           {reinterpret_cast<uintptr_t>(dcb.data()), dcb.size()});
                break;
            }
            ExecuteGfxPacket(header, guest_markers);
            break;
        case PM4ItOpcode::SetBase: {
            const auto* set_base = reinterpret_cast<const PM4CmdSetBase*>(header);
            if (set_base->BaseIndex() != PM4CmdSetBase::kPatchTableBase) {
                // Only the indirect-argument base is a base this engine has.
                u64 drops = 0;
                if (LogThisDrop(drops)) {
                    LOG_ERROR(Render, "SET_BASE of base index {} at {:#x}; dropped (drop #{})",
                              set_base->BaseIndex(), reinterpret_cast<uintptr_t>(packet_address),
                              drops);
                }
                break;
            }
            indirect_args_addr = set_base->Address();
            break;
        }
        case PM4ItOpcode::ClearState:
            regs.SetDefaults();
            ++context_change_counter;
            if (split.on) {
                split_channel->EmitClearState();
            }
            break;
        case PM4ItOpcode::IndexBufferSize: {
            const auto* size = reinterpret_cast<const PM4CmdIndexBufferSize*>(header);
            regs.SetDrawArgument<Reg::VgtNumIndices>(size->num_indices);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(size->num_indices);
            if (split.on) [[unlikely]] {
                JournalRuns<RegRun{Reg::VgtNumIndices, 1}, RegRun{Reg::VgtDmaMaxSize, 1}>();
            }
            break;
        }
        case PM4ItOpcode::DispatchDirect: {
            const auto* dispatch = reinterpret_cast<const PM4CmdDispatchDirect*>(header);
            ComputeProgram& program = queues[0].compute_program;
            program.regs[ComputeProgram::kDispatchInitiator] = dispatch->dispatch_initiator;
            program.regs[ComputeProgram::kDimX] = dispatch->dim_x;
            program.regs[ComputeProgram::kDimY] = dispatch->dim_y;
            program.regs[ComputeProgram::kDimZ] = dispatch->dim_z;
            if (records() && dispatch->ComputeShaderEnable()) {
                EmitDispatch(reinterpret_cast<const PM4Header*>(packet_address), "DispatchDirect",
                             host_markers, false, 0, 0, 0, 0);
            } else if (rasterizer != nullptr && dispatch->ComputeShaderEnable()) {
                scoped(packet_address, opcode, [&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto* dispatch = reinterpret_cast<const PM4CmdDispatchIndirect*>(header);
            if (records() && queues[0].compute_program.ComputeShaderEnable()) {
                EmitDispatch(reinterpret_cast<const PM4Header*>(packet_address), "DispatchIndirect",
                             host_markers, true, indirect_args_addr, dispatch->DataOffset(),
                             PM4CmdDispatchIndirect::kArgsSize, 0);
            } else if (rasterizer != nullptr && queues[0].compute_program.ComputeShaderEnable()) {
                scoped(packet_address, opcode, [&] {
                    rasterizer->DispatchIndirect(indirect_args_addr, dispatch->DataOffset(),
                                                 PM4CmdDispatchIndirect::kArgsSize);
                });
            }
            break;
        }
        case PM4ItOpcode::SetPredication:
            LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
            break;
        case PM4ItOpcode::CondExec: {
            const auto* cond = reinterpret_cast<const PM4CmdCondExec*>(header);
            if (cond->Command() != 0) {
                LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
            }
            u8 condition = 0;
            if (split.on) {
                // A posted write may set the condition byte.
                split_channel->Sync(CpSplit::DrainReason::CondExec);
            }
            if (!GuestMemory::Load8(cond->Address(), &condition)) {
                LOG_ERROR(Render, "COND_EXEC at {:#x} is not in guest memory; skipping",
                          cond->Address());
            }
            if (condition == 0) {
                skip = cond->ExecCount();
            }
            break;
        }
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndirect*>(header);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
            if (records()) {
                draw_record(header, opcode, indexed, 0, true, draw->data_offset,
                            indexed ? PM4CmdDrawIndirect::kIndexedArgsSize
                                    : PM4CmdDrawIndirect::kArgsSize,
                            1, 0);
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] {
                    rasterizer->DrawIndirect(indexed, indirect_args_addr, draw->data_offset,
                                             indexed ? PM4CmdDrawIndirect::kIndexedArgsSize
                                                     : PM4CmdDrawIndirect::kArgsSize,
                                             1, 0);
                });
            }
            break;
        }
        case PM4ItOpcode::IndexBase: {
            const auto* base = reinterpret_cast<const PM4CmdIndexBase*>(header);
            regs.SetDrawArgument<Reg::VgtDmaBase>(base->addr_lo);
            regs.SetDrawArgument<Reg::VgtDmaBaseHi>((regs.reg_array[Reg::VgtDmaBaseHi] & ~0xFFu) |
                                                    base->AddrHi());
            if (split.on) {
                journal_run(Reg::VgtDmaBaseHi, 2);
            }
            break;
        }
        case PM4ItOpcode::DrawIndex2: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndex2*>(header);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(draw->max_size);
            regs.SetDrawArgument<Reg::VgtDmaBase>(draw->index_base_lo);
            regs.SetDrawArgument<Reg::VgtDmaBaseHi>((regs.reg_array[Reg::VgtDmaBaseHi] & ~0xFFu) |
                                                    draw->IndexBaseHi());
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw->index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw->draw_initiator);
            if (split.on) {
                JournalRuns<RegRun{Reg::VgtDmaMaxSize, 1}, RegRun{Reg::VgtDmaBaseHi, 2},
                            RegRun{Reg::VgtNumIndices, 1}, RegRun{Reg::VgtDrawInitiator, 1}>();
            }
            if (records()) {
                draw_record(header, opcode, true, 0, false, 0, 0, 0, 0);
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] { rasterizer->Draw(true, 0); });
            }
            break;
        }
        case PM4ItOpcode::ContextControl:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::IndexType:
            regs.SetDrawArgument<Reg::VgtDmaIndexType>(
                reinterpret_cast<const PM4CmdIndexType*>(header)->index_type);
            journal(Reg::VgtDmaIndexType);
            break;
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndirectMulti*>(header);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirectMulti;
            if (records()) {
                draw_record(header, opcode, indexed, 0, true, draw->data_offset, draw->stride,
                            draw->count, 0);
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] {
                    rasterizer->DrawIndirect(indexed, indirect_args_addr, draw->data_offset,
                                             draw->stride, draw->count, 0);
                });
            }
            break;
        }
        case PM4ItOpcode::DrawIndexAuto: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndexAuto*>(header);
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw->index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw->draw_initiator);
            if (split.on) [[unlikely]] {
                JournalRuns<RegRun{Reg::VgtNumIndices, 1}, RegRun{Reg::VgtDrawInitiator, 1}>();
            }
            if (records()) {
                draw_record(header, opcode, false, 0, false, 0, 0, 0, 0);
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] { rasterizer->Draw(false, 0); });
            }
            break;
        }
        case PM4ItOpcode::NumInstances:
            regs.SetDrawArgument<Reg::VgtNumInstances>(
                reinterpret_cast<const PM4CmdNumInstances*>(header)->num_instances);
            journal(Reg::VgtNumInstances);
            break;
        case PM4ItOpcode::StrmoutBufferUpdate: {
            const auto* update = reinterpret_cast<const PM4CmdStrmoutBufferUpdate*>(header);
            LOG_WARNING(Render_Vulkan,
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        update->UpdateMemory(), SourceSelectName(update->SourceSel()),
                        update->BufferSelect());
            break;
        }
        case PM4ItOpcode::DrawIndexOffset2: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndexOffset2*>(header);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(draw->max_size);
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw->index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw->draw_initiator);
            if (split.on) [[unlikely]] {
                JournalRuns<RegRun{Reg::VgtDmaMaxSize, 1}, RegRun{Reg::VgtNumIndices, 1},
                            RegRun{Reg::VgtDrawInitiator, 1}>();
            }
            if (records()) {
                draw_record(header, opcode, true, draw->index_offset, false, 0, 0, 0, 0);
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] { rasterizer->Draw(true, draw->index_offset); });
            }
            break;
        }
        case PM4ItOpcode::CopyData: {
            const auto* copy = reinterpret_cast<const PM4CmdCopyData*>(header);
            LOG_WARNING(Render,
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        copy->SrcSel(), copy->DstSel(), copy->CountSel(), copy->WrConfirm(),
                        copy->EngineSel());
            break;
        }
        case PM4ItOpcode::EventWrite: {
            const auto* event = reinterpret_cast<const PM4CmdEventWrite*>(header);
            LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
                      NameOf(event->event.Type()), NameOf(event->event.Index()));
            if (event->event.Type() == EventType::SoVgtStreamoutFlush) {
                regs.Set(Reg::CpStrmoutCntl, regs.reg_array[Reg::CpStrmoutCntl] | 1);
                journal(Reg::CpStrmoutCntl);
            } else if (split.on) {
                SplitEventWrite(header, guest_markers,
                                {reinterpret_cast<uintptr_t>(dcb.data()), dcb.size()});
            } else {
                ExecuteGfxPacket(header, guest_markers);
            }
            break;
        }
        case PM4ItOpcode::DmaData:
            if (split.on) {
                RunGfxDma(header, guest_markers,
                          {reinterpret_cast<uintptr_t>(dcb.data()), dcb.size()});
                break;
            }
            ExecuteGfxPacket(header, guest_markers);
            break;
        case PM4ItOpcode::IncrementDeCounter:
            ++cblock_de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            while (cblock_ce_count <= cblock_de_count && ce_task != nullptr && !ce_task->Done()) {
                const u32 ce_before = cblock_ce_count;
                if (split.task_guard != 0) {
                    SplitGuardActive();
                }
                ce_task->Resume();
                if (!ce_task->Done() && cblock_ce_count == ce_before) {
                    // The constant engine waits for the draw engine, which
                    // waits here for it: nothing can change either counter.
                    stats.ce_deadlocks.fetch_add(1, std::memory_order_relaxed);
                    LOG_ERROR(Render,
                              "WAIT_ON_CE_COUNTER: the constant engine waits for the draw "
                              "engine (CE counter {}, DE counter {}); continuing without it",
                              cblock_ce_count, cblock_de_count);
                    break;
                }
            }
            break;
        case PM4ItOpcode::GetLodStats:
            LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
            break;
        case PM4ItOpcode::DrawIndexIndirectCountMulti: {
            const auto* draw = reinterpret_cast<const PM4CmdDrawIndexIndirectCountMulti*>(header);
            if (records()) {
                draw_record(header, opcode, true, 0, true, draw->data_offset, draw->stride,
                            draw->max_count, draw->CountAddress());
            } else if (rasterizer != nullptr) {
                scoped(packet_address, opcode, [&] {
                    rasterizer->DrawIndirect(true, indirect_args_addr, draw->data_offset,
                                             draw->stride, draw->max_count, draw->CountAddress());
                });
            }
            break;
        }
        case PM4ItOpcode::MemSemaphore:
            if (const auto* semaphore = reinterpret_cast<const PM4CmdMemSemaphore*>(header);
                semaphore->IsSignal()) {
                RunGfxPacket(header, guest_markers, CpSplit::DrainReason::MemSem);
                after_flags =
                    fetch.FlagsAfterWrite(after_flags, semaphore->Address(), kSemaphoreBytes);
                break;
            }
            return hand_over(header, packet_dwords);
        case PM4ItOpcode::WaitRegMem:
        case PM4ItOpcode::IndirectBuffer:
            return hand_over(header, packet_dwords);
        case PM4ItOpcode::Rewind:
            if (rasterizer == nullptr) {
                break;
            }
            return hand_over(header, packet_dwords);
        default: {
            // An opcode this engine does not run: the packet is skipped
            // whole and keeps the epoch.
            LogUnknownOpcode(opcode, packet_dwords, packet_address, "Draw command buffer");
            near_dwords = 0;
            dcb = AfterPacket(fetch, dcb, opcode, row.flags | kFlagKeepsEpoch, packet_dwords);
            continue;
        }
        }
        // The packet may have made the fetch forget what it read ahead.
        near_dwords = 0;
        dcb = AfterPacket(fetch, dcb, opcode, after_flags, size_t{packet_dwords} + skip);
    }
    return stop(GfxStop::End);
}

// Keeps the extents of the colour and depth targets in step with the register writes that set them
// up. The number of values written tells which setup sequence this is, and so where its hint lies.
// `dcb` must still start at the packet, as the hint positions count from there. Registers other
// than the ones compared change nothing.
void Liverpool::NoteTargetHints(u32 reg, u32 count, std::span<const u32> dcb, u32 packet_dwords,
                                CommandMemory memory) {
    // The hint is the NOP right after the packet; its payload is the extent.
    const auto hint_at = [&](size_t at, u32& extent) {
        // Both the hint's header and its payload must lie inside the buffer. On a false result
        // `extent` is untouched, and `missing` then sets it to 0.
        if (at + 1 >= dcb.size()) {
            return false;
        }
        std::array<u32, 2> hint{};
        if (memory == CommandMemory::Library) {
            hint = {dcb[at], dcb[at + 1]};
        } else if (!GuestMemory::Read(reinterpret_cast<uintptr_t>(dcb.data() + at), hint.data(),
                                      sizeof(hint))) {
            return false;
        }
        if (hint[0] != kPM4NopHintHeader) {
            return false;
        }
        extent = hint[1];
        return true;
    };
    // A setup sequence without its hint (the guest's own command words)
    // leaves the target without an extent, as a sequence that carries none.
    const auto missing = [&](u32& extent, const char* sequence) {
        extent = 0;
        u64 drops = 0;
        if (LogThisDrop(drops)) {
            LOG_ERROR(Render,
                      "NOP hint is missing in {} setup sequence at {:#x}; no extent (drop #{})",
                      sequence, reinterpret_cast<uintptr_t>(dcb.data()), drops);
        }
    };
    for (u32 n = 0; n < Reg::NumColorBuffers; ++n) {
        if (reg == Reg::CbColorBase(n)) {
            // These counts belong to sequences that carry a hint. For 11 values the packet has 13
            // dwords, a header, an offset and the values, so the hint's header is looked for at
            // dword 13 and the extent at 14. Other counts clear the extent, so that no old one
            // stays with a new target.
            if (count == 11 || count == 13 || count == 14) {
                if (!hint_at(packet_dwords, cb_extent[n].raw)) {
                    missing(cb_extent[n].raw, "CB");
                }
            } else {
                cb_extent[n].raw = 0;
            }
            return;
        }
        if (reg == Reg::CbColorCmask(n)) {
            // Unlike a write of the colour base, a write here with another count keeps the extent
            // already noted.
            if (count == 4 && !hint_at(packet_dwords, cb_extent[n].raw)) {
                missing(cb_extent[n].raw, "CB");
            }
            return;
        }
    }
    if (reg == Reg::DbZInfo) {
        if (count == 8) {
            // The depth hint does not follow its packet directly. 8 values make a packet of 10
            // dwords, so position 22 lies 12 dwords beyond its end, behind further commands of the
            // same sequence.
            if (!hint_at(22, db_extent.raw)) {
                missing(db_extent.raw, "DB");
            }
        } else {
            db_extent.raw = 0;
        }
    }
}

// Reads one byte of a shader program as soon as its address is written, so that its memory is
// touched before a draw needs it. The byte and a failed read are both ignored, since this is only
// a head start. It looks for a write of the high address half, and takes the whole address from
// registers that must already be updated.
void Liverpool::PrefetchPrograms(u32 sh_offset, u32 count) {
    if (!g_pgm_prefetch_enabled) {
        return;
    }
    const auto touches = [&](u32 reg) { return sh_offset <= reg && sh_offset + count >= reg; };
    if (touches(Reg::SpiShaderPgmHiPs - kShRegBase)) {
        if (const u64 address = regs.PsProgramAddress(); address != 0) {
            u8 first = 0;
            (void)GuestMemory::Load8(address, &first);
        }
    }
    if (touches(Reg::SpiShaderPgmHiVs - kShRegBase)) {
        if (const u64 address = regs.VsProgramAddress(); address != 0) {
            u8 first = 0;
            (void)GuestMemory::Load8(address, &first);
        }
    }
}

// Checks an indirect buffer before either engine starts a child for it. The depth limit stops a
// buffer that calls itself, directly or through others, from nesting without end; each engine
// passes its own depth. Null tells the caller to skip the packet: an empty buffer does so
// silently, while one too deep or outside guest memory is logged.
const u32* Liverpool::IndirectBufferData(const PM4CmdIndirectBuffer* ib, u32 depth) {
    if (depth >= kMaxIndirectDepth) {
        LOG_ERROR(Render, "{} at {:#x} nests deeper than {} buffers; skipped",
                  NameOf(ib->header.Opcode()), ib->Address(), kMaxIndirectDepth);
        return nullptr;
    }
    if (ib->IbSize() == 0) {
        return nullptr;
    }
    const u32* data = GuestMemory::Dwords(ib->Address(), ib->IbSize());
    if (data == nullptr) {
        LOG_ERROR(Render, "{} at {:#x} of {} dwords is not in guest memory; skipped",
                  NameOf(ib->header.Opcode()), ib->Address(), ib->IbSize());
    }
    return data;
}

// True when the awaited address lies within the video-out port's label array, end excluded, and
// the thread may block for it. A register wait cannot match.
bool Liverpool::IsVideoOutLabelWait(const PM4CmdWaitRegMem* wait) {
    if (video_out_port == nullptr || !wait->MemSpace()) {
        return false;
    }
    const u64 labels = reinterpret_cast<uintptr_t>(video_out_port->buffer_labels.data());
    const u64 address = wait->Address();
    if (address < labels || address >= labels + sizeof(video_out_port->buffer_labels)) {
        return false;
    }
    // Only when nothing but graphics work is pending may the thread block.
    std::scoped_lock lock{queues[0].lock};
    // Equal counts mean that each pending submission is a graphics task. One more pending than
    // queued, say 3 against 2, means that another queue has work this thread must not hold up. The
    // lock keeps the task list from changing during the comparison.
    return pending_submits.load() == queues[0].tasks.size();
}

// Blocks the thread until the label is met or a stop is requested, so the caller must have asked
// IsVideoOutLabelWait first. After a stop it returns with the label possibly unmet.
void Liverpool::WaitVideoOutLabel(const PM4CmdWaitRegMem* wait) {
    // The flip that writes the label may itself be a command posted to this
    // thread: posted commands keep running while the label is awaited.
    // The packet is read once: the guest may unmap its buffer meanwhile.
    const PM4CmdWaitRegMem packet = *wait;
    const std::stop_token stoken = process_thread.get_stop_token();
    std::unique_lock lock{video_out_port->mutex};
    while (WaitGoesOn(packet) && !stoken.stop_requested()) {
        if (CommandsForThisThread() != 0) {
            // Released while commands run: a flip among them may need this same mutex, and holding
            // it would then block the thread on itself.
            lock.unlock();
            ProcessCommands();
            lock.lock();
            continue;
        }
        // The timeout bounds how long a newly posted command goes unnoticed, as the loop looks for
        // commands only between waits.
        video_out_port->cv.wait_for(lock, std::chrono::microseconds{500});
    }
}

// Runs a constant command buffer as a coroutine beside the draw task, which resumes it. It fills
// the constant heap, dumps parts of it to guest memory and moves the CE counter. It suspends only
// to wait for the DE counter, itself or in a child buffer, and the draw task treats a resume
// without progress as a deadlock.
Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, bool is_indirect, CommandMemory memory) {
    auto& heap = ConstantEngine::constants_heap;
    if (!is_indirect && Core::Switches::reg_scan) [[unlikely]] {
        RegScanState().NoteCcb();
    }
    // The packets, read once each; the engine suspends only in packets that
    // meet the guest, after which the copy is forgotten.
    CommandFetch fetch{memory, ccb, "Constant command buffer"};
    while (!ccb.empty()) {
        if (stopping.load(std::memory_order_relaxed)) {
            break;
        }
        if (pending_commands.load(std::memory_order_acquire) != 0) [[unlikely]] {
            ProcessCommands();
            fetch.Forget();
        }
        const u32* words = fetch.Header(ccb);
        if (words == nullptr) {
            break;
        }
        const PM4Header first{words[0]};
        if (first.Type() != PM4Type::Type3) {
            ccb = ccb.subspan(first.Type() == PM4Type::Type2
                                  ? 1
                                  : DroppedHeaderDwords(first, ccb, "Constant command buffer"));
            continue;
        }
        const u32 count = first.NumWords();
        const u32 packet_dwords = count + 1;
        if (packet_dwords > ccb.size()) {
            PacketPastEnd(ccb, packet_dwords);
            break;
        }
        // The header already read is handed over, so that a second, longer read keeps the length
        // and opcode this loop has already decided on.
        words = fetch.Packet(ccb, first.raw, packet_dwords);
        if (words == nullptr) {
            break;
        }
        const auto* header = reinterpret_cast<const PM4Header*>(words);
        const PM4ItOpcode opcode = first.Opcode();
        // The test logs the packet itself; here it is only stepped over, before any case reads
        // fields it does not have.
        if (PacketTooShort<kHandlerConstant>(header, packet_dwords)) {
            ccb = ccb.subspan(packet_dwords);
            continue;
        }
        if (Core::Switches::reg_scan) [[unlikely]] {
            RegScanNoteCe(RegScanState(), header);
        }
        switch (opcode) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::WriteConstRam: {
            const auto* write = reinterpret_cast<const PM4CmdWriteConstRam*>(header);
            const u64 bytes = u64{write->NumDwords()} * 4;
            // The byte count is 64 bits wide, so a large dword count cannot wrap. 0x100 dwords at
            // offset 0x40 are 0x400 bytes and end at 0x440; a write ending exactly at the heap's
            // size still fits. One that passes it is skipped whole.
            if (write->Offset() + bytes > heap.size()) {
                LOG_ERROR(Render,
                          "WRITE_CONST_RAM of {} bytes at {:#x} passes the {}-byte "
                          "constant heap; skipped",
                          bytes, write->Offset(), heap.size());
                break;
            }
            std::memcpy(heap.data() + write->Offset(), write->Data(), bytes);
            break;
        }
        case PM4ItOpcode::DumpConstRam: {
            // The heap's copy runs where guest memory is written: on the
            // back with the split channel, with the same checks.
            const PM4CmdDumpConstRam dump = *reinterpret_cast<const PM4CmdDumpConstRam*>(header);
            if (split.on) {
                // The call refers to `dump` in this frame, which works because CallSync waits for
                // it: the heap must not be changed by the next packet before the copy is made.
                auto call = [this, &dump] { DumpConstRamBody(dump); };
                split_channel->CallSync(call, CpSplit::DrainReason::CallCeDump);
            } else {
                DumpConstRamBody(dump);
            }
            // Comes after the dump, so that the new epoch covers the guest memory just written.
            BumpEpoch(PM4ItOpcode::DumpConstRam);
            break;
        }
        case PM4ItOpcode::IncrementCeCounter:
            ++cblock_ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            const u32 diff = reinterpret_cast<const PM4CmdWaitOnDeCounterDiff*>(header)->diff;
            // An unsigned difference. With CE at 1, DE at 0 and a diff of 1 it wraps to 0xffffffff
            // and the engine waits; when DE reaches 1 the difference is 0 and it goes on. The
            // counters are read again after each resumption, since the draw engine moves its own
            // in between.
            while (cblock_de_count - cblock_ce_count >= diff) {
                co_await kYield;
            }
            break;
        }
        case PM4ItOpcode::IndirectBufferConst: {
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(header);
            const u32* data = IndirectBufferData(ib, ce_ib_depth);
            if (data == nullptr) {
                break;
            }
            Task child = ProcessCeUpdate({data, ib->IbSize()}, true, CommandMemory::Guest);
            const NestingLevel level{ce_ib_depth};
            child.Resume();
            // A wait inside the child suspends this task as well, and each resume is passed down
            // to it. One resume from the draw task therefore reaches the innermost buffer.
            while (!child.Done()) {
                co_await kYield;
                child.Resume();
            }
            break;
        }
        default:
            LogUnknownOpcode(opcode, packet_dwords, ccb.data(), "Constant command buffer");
            break;
        }
        // Packets that meet the guest give it a chance to change commands further on, so the words
        // read ahead are dropped before the next header is read.
        if ((kPM4ParseRows<kHandlerConstant>[static_cast<u32>(opcode)].flags & kFlagMeetsGuest) !=
            0) {
            fetch.Forget();
        }
        ccb = NextPacket(ccb, packet_dwords);
    }
}

} // namespace AmdGpu
