// The command processor split in two threads: the configuration, the front
// thread ("orvane:GpuCommandFront") that runs the process loop and its
// parsers, the renderer stand-in through which the front reaches the
// renderer, and the back ("orvane:GpuCommandProcessor") with its loop, the
// record execution, the back statistics and the MTB run-ahead worker.
#include <pthread.h>
#include <sched.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/cp/early_lane.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/amdgpu/cp/lock_service.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/diagnostics/mtb_census_log.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/forced_bindings.h"
#include "video_core/amdgpu/diagnostics/lane_census_counts.h"

namespace AmdGpu {

namespace {

using CpSplit::Channel;
using CpSplit::DrainReason;
using CpSplit::RecordHeader;
using CpSplit::RecordType;

bool SplitHazardStats() {
    return SplitHazard::Enabled();
}

// The switch is read from the environment on the first call and kept in a function-local static,
// so a later change to ORVANE_MTB_P1 has no effect on a running process.
bool SplitMtbP1() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_MTB_P1"));
    return on;
}

// The channel the front thread drains on a guest-memory fault, and its
// command processor.
thread_local Channel* t_front_channel = nullptr;
thread_local Liverpool* t_front_processor = nullptr;

// Hook for guest-memory faults, published by FrontMain through g_front_drain. The hook pointer is
// global but both pointers it uses are thread-local, so on a thread other than the front they are
// null and the call does nothing. The fault is noted first, then the channel is drained. A reason
// at or past kDrainReasons is turned into kDrainFault, which keeps the cast inside the enum.
void SplitFrontDrain(u64 address, u64 size, bool is_read, u32 reason) {
    if (t_front_processor != nullptr) {
        t_front_processor->NoteFrontFault(address, size, is_read);
    }
    if (t_front_channel != nullptr) {
        t_front_channel->Sync(static_cast<DrainReason>(
            reason < CpSplit::kDrainReasons ? reason : CpSplit::kDrainFault));
    }
}

// The renderer as the front sees it: on the front every call runs on the
// back through the channel, after every record before it, while the front
// waits; on any other thread the call goes straight through.
class SplitFrontRasterizer final : public RasterizerInterface {
public:
    SplitFrontRasterizer(Channel& channel_, RasterizerInterface& target_)
        : channel{channel_}, target{target_} {}

    // Shared path of the forwarding methods below. The callable and its captures live on the
    // front's stack and are taken by reference, which works only because CallSync returns after
    // the back has run them. Turning this into a call that does not wait would leave the back with
    // dangling references, string views and spans included.
    template <typename F>
    auto Run(F&& f) const {
        if (!CpSplit::t_is_front) {
            return f();
        }
        using Result = decltype(f());
        if constexpr (std::is_void_v<Result>) {
            auto call = [&] { f(); };
            channel.CallSync(call, DrainReason::Call);
        } else {
            // The result is built empty here and assigned on the back, so a return type used with
            // Run has to be default-constructible and assignable.
            Result result{};
            auto call = [&] { result = f(); };
            channel.CallSync(call, DrainReason::Call);
            return result;
        }
    }

    void Draw(bool is_indexed, u32 index_offset) override {
        Run([&] { target.Draw(is_indexed, index_offset); });
    }
    void DrawIndirect(bool is_indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                      u64 count_address) override {
        Run([&] {
            target.DrawIndirect(is_indexed, address, offset, stride, max_count, count_address);
        });
    }
    void DispatchDirect() override {
        Run([&] { target.DispatchDirect(); });
    }
    void DispatchIndirect(u64 address, u32 offset, u32 size) override {
        Run([&] { target.DispatchIndirect(address, offset, size); });
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Run([&] { target.ScopeMarkerBegin(label, from_guest); });
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Run([&] { target.ScopeMarkerEnd(from_guest); });
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        Run([&] { target.ScopedMarkerInsertColor(label, color, from_guest); });
    }
    void CpSync() override {
        Run([&] { target.CpSync(); });
    }
    void WaitBarrier() override {
        Run([&] { target.WaitBarrier(); });
    }
    bool OcclusionDump(u64 address) override {
        return Run([&] { return target.OcclusionDump(address); });
    }
    void SyncCoherentRange(u64 address, u64 bytes) override {
        Run([&] { target.SyncCoherentRange(address, bytes); });
    }
    u64 UploadedBytes() const override {
        return Run([&] { return target.UploadedBytes(); });
    }
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override {
        Run([&] { target.FillBuffer(address, bytes, value, is_gds); });
    }
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override {
        Run([&] {
            target.CopyBuffer(destination, source, bytes, destination_is_gds, source_is_gds);
        });
    }
    u32 ReadGdsAfterIdle(u32 offset) override {
        return Run([&] { return target.ReadGdsAfterIdle(offset); });
    }
    // The back writes into the caller's span while the front waits, so the words are filled in
    // when this returns.
    void ReadGdsWordsAfterIdle(u32 offset, std::span<u32> words) override {
        Run([&] { target.ReadGdsWordsAfterIdle(offset, words); });
    }
    void ProcessDownloads() override {
        Run([&] { target.ProcessDownloads(); });
    }
    void AscReleaseDownloads() override {
        Run([&] { target.AscReleaseDownloads(); });
    }
    void SubmitAscSegment() override {
        Run([&] { target.SubmitAscSegment(); });
    }
    void NoteBackFlip() override {
        Run([&] { target.NoteBackFlip(); });
    }
    u64 RefreshCompletedTick() override {
        return Run([&] { return target.RefreshCompletedTick(); });
    }
    void OnSubmit() override {
        Run([&] { target.OnSubmit(); });
    }
    void OnBackThread() override {
        Run([&] { target.OnBackThread(); });
    }
    void Flush() override {
        Run([&] { target.Flush(); });
    }
    u64 CurrentTick() const override {
        return Run([&] { return target.CurrentTick(); });
    }
    void DeferPriorityOperation(Common::UniqueFunction<void> operation) override {
        // The operation is moved out when the lambda runs, so the lambda can be run only once.
        Run([&] { target.DeferPriorityOperation(std::move(operation)); });
    }
    bool InstallMtbContext(bool reserve_tick) override {
        return Run([&] { return target.InstallMtbContext(reserve_tick); });
    }
    bool HasMtbWorker() const override {
        // This query and AttachMtbWorker skip Run: they execute on the calling thread even when
        // that is the front, without waiting for records posted earlier.
        return target.HasMtbWorker();
    }
    bool AttachMtbWorker() override {
        return target.AttachMtbWorker();
    }
    void MtbBreak() override {
        Run([&] { target.MtbBreak(); });
    }
    void MtbBackExit() override {
        Run([&] { target.MtbBackExit(); });
    }

private:
    // Neither reference is owned. The channel and the target renderer both have to outlive this
    // object.
    Channel& channel;
    RasterizerInterface& target;
};

} // namespace

// Configuration ----------------------------------------------------------------

void Liverpool::ConfigureSplit(int mode) {
    // Values below 1 leave the split off and return before a channel exists. Mode 2 is run-ahead;
    // another value from 1 up gives the split without run-ahead, and the posting options below
    // then keep the values they had. SetRasterizer dereferences the channel created here, so with
    // the split on this has to run first.
    split.on = mode >= 1;
    if (!split.on) {
        return;
    }
    split.verify = CpSplit::Verify();
    split.run_ahead = mode == 2;
    if (split.run_ahead) {
        split.post_dma = CpSplit::PostDma();
        if (split.post_dma && SplitHazardStats()) {
            LOG_WARNING(Render, "CpSplit: POST_DMA off, ORVANE_SPLIT_HAZARD_STATS is on");
            split.post_dma = false;
        }
        // The mask selects kinds of compute packets to post. The hazard statistics clear it
        // entirely; the wait statistics only remove bit 8, the WRITE_DATA one, and only when the
        // first test did not apply. A mask of 0xF becomes 0x7 in that case.
        split.post_asc_mask = CpSplit::PostAscMask();
        if (split.post_asc_mask != 0 && SplitHazardStats()) {
            LOG_WARNING(Render, "CpSplit: POST_ASC off, ORVANE_SPLIT_HAZARD_STATS is on");
            split.post_asc_mask = 0;
        } else if ((split.post_asc_mask & 8) != 0 && Core::Switches::cp_wait_stats) {
            LOG_WARNING(Render, "CpSplit: POST_ASC WRITE_DATA off, ORVANE_CP_WAIT_STATS is on");
            split.post_asc_mask &= ~8u;
        }
        // The next three options form a chain: the guard counts only with POST_TASK_DONE, and
        // POST_FENCE only with a nonzero guard. With TASK_GUARD 2 and POST_FENCE requested but
        // POST_TASK_DONE off, task_guard becomes 0, post_fence becomes false, and both warnings
        // are logged.
        split.post_task_done = CpSplit::PostTaskDone();
        split.task_guard = split.post_task_done ? CpSplit::TaskGuard() : 0;
        if (CpSplit::TaskGuard() != 0 && !split.post_task_done) {
            LOG_WARNING(Render, "CpSplit: TASK_GUARD ignored without run-ahead POST_TASK_DONE");
        }
        split.post_fence = split.task_guard != 0 && CpSplit::PostFence();
        if (CpSplit::PostFence() && split.task_guard == 0) {
            LOG_WARNING(Render, "CpSplit: POST_FENCE ignored without TASK_GUARD");
        }
        if (split.post_fence && (SplitHazardStats() || Core::Switches::cp_wait_stats)) {
            LOG_WARNING(Render, "CpSplit: POST_FENCE off, SPLIT_HAZARD_STATS or CP_WAIT_STATS on");
            split.post_fence = false;
        }
        split.verify_every = CpSplit::VerifyEvery();
    }
    // From here on the settings apply to both split modes.
    split.disp_guard = CpSplit::DispGuard();
    split.front_derive = CpSplit::FrontDerive();
    split.a2_mode = A2SplitMode();

    split_channel = std::make_unique<Channel>(kSplitChannelBytes);
    // Without run-ahead the channel gets a depth of 1, although the log line below calls that mode
    // depth 0.
    split_channel->SetDepth(split.run_ahead ? CpSplit::Depth() : 1);
    // The record index is what RunEarlyService walks. BackLoop checks HasRecordIndex before it
    // turns the early service on, so this call is what makes that mode possible.
    if (Core::Switches::asc_early && split.run_ahead) {
        split_channel->EnableRecordIndex();
        LOG_INFO(Render, "ORVANE_ASC_EARLY: ASC records run ahead of the graphics backlog");
    }
    // The back gets its own copy of the registers, extents and epoch. After this point the copy is
    // changed by executing records (RegWrites, ClearState, Extent), so it must start equal to the
    // front's state: a register changed on the front before the copy is carried over here, one
    // changed later needs a record.
    back_regs = std::make_unique<BackRegs>();
    back_regs->regs = regs;
    back_regs->color_extents = cb_extent;
    back_regs->depth_extent = db_extent;
    back_regs->context_epoch = context_change_counter;

    if (split.run_ahead) {
        std::string task_done;
        if (split.post_task_done) {
            task_done = split.task_guard != 0 ? fmt::format(" TASK_GUARD {}{}", split.task_guard,
                                                            split.post_fence ? ", POST_FENCE" : "")
                                              : std::string{};
        }
        LOG_INFO(
            Render, "CpSplit: on (run-ahead, depth {}{}{}{}){}", CpSplit::Depth(),
            split.post_dma ? ", POST_DMA" : "",
            split.post_asc_mask != 0 ? fmt::format(", POST_ASC mask {:#x}", split.post_asc_mask)
                                     : std::string{},
            split.post_task_done ? fmt::format(", POST_TASK_DONE{}", task_done) : std::string{},
            split.verify ? fmt::format(", VERIFY every {}", split.verify_every) : std::string{});
        if (!split.disp_guard) {
            LOG_INFO(Render, "CpSplit: DISP_GUARD 0 (no disp_after_pkt drain)");
        }
    } else {
        LOG_INFO(Render, "CpSplit: on (depth 0){}", split.verify ? ", VERIFY" : "");
    }
    if (split.front_derive != 0) {
        LOG_INFO(Render, "CpSplit: FRONT_DERIVE {} (vertex inputs{})", split.front_derive,
                 split.front_derive == 2                 ? ", verify"
                 : CpSplit::FrontDeriveVertexInputSkip() ? ", setVertexInputEXT skip"
                                                         : "");
    }
}

void Liverpool::SetRasterizer(RasterizerInterface* raster) {
    back_rasterizer = raster;
    if (!split.on || raster == nullptr) {
        split_front_raster.reset();
        rasterizer = raster;
        return;
    }
    split_front_raster = std::make_unique<SplitFrontRasterizer>(*split_channel, *raster);
    rasterizer = split_front_raster.get();
}

// Commands are run by the back's ProcessCommands calls, so the front is told there are none and
// does not stop for work that belongs to the other thread. With the split off the real count is
// returned.
u32 Liverpool::CommandsForThisThread() const {
    return split.on && CpSplit::t_is_front ? 0 : pending_commands.load();
}

// The front -------------------------------------------------------------------

void Liverpool::FrontMain(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:GpuCommandFront");
    Common::FaultMonitor::MarkPlacementKind(Common::FaultMonitor::PlacementKind::Front);
    // These thread-local values have to be set before the hook is published two steps below,
    // because SplitFrontDrain finds the channel and the processor through them.
    CpSplit::t_is_front = true;
    t_front_channel = split_channel.get();
    t_front_processor = this;
    CpSplit::t_front_epoch_channel = split_channel.get();
    CpSplit::g_front_drain.store(&SplitFrontDrain, std::memory_order_release);
    ProcessLoop(stoken);
    // The hook is withdrawn before the pointers it relies on are cleared.
    CpSplit::g_front_drain.store(nullptr, std::memory_order_release);
    // Tells the back that no more records will come. BackLoop ends once it has seen this and found
    // the ring empty, so nothing may be published after this call.
    split_channel->FrontExited();
    t_front_channel = nullptr;
    t_front_processor = nullptr;
    CpSplit::t_front_epoch_channel = nullptr;
}

// Bodies run at once without the split, or on the back through CallSync ------

void Liverpool::FenceAtGpuFlushBody() {
    // A pending tick equal to the current one means its work has not been submitted yet, so it is
    // flushed; a different tick needs no flush. With 42 pending and 42 current the flush runs,
    // with 41 pending it does not. Zero means no fence is pending, and the field returns to zero
    // in either case.
    const u64 tick = back_rasterizer->pending_fence_tick.load();
    if (tick != 0 && tick == rasterizer->CurrentTick()) {
        rasterizer->Flush();
    }
    back_rasterizer->pending_fence_tick.store(0);
}

// On the front the body goes through the channel, so that records posted earlier have run before
// the ticks are compared. Comparing on the front directly would look at a tick that queued work
// may still change.
void Liverpool::FenceAtGpuFlush() {
    if (split.on && CpSplit::t_is_front) {
        auto call = [this] { FenceAtGpuFlushBody(); };
        split_channel->CallSync(call, DrainReason::WaitRegMem);
        return;
    }
    FenceAtGpuFlushBody();
}

void Liverpool::DumpConstRamBody(const PM4CmdDumpConstRam& dump) {
    auto& heap = ConstantEngine::constants_heap;
    // The byte count is computed in 64 bits so that a large dword count from the guest cannot wrap
    // past the heap check. The end of the range may equal the heap size: starting 16 bytes before
    // the end, 4 dwords are accepted and 5 are refused. A refused dump writes nothing, not even
    // the part that would fit.
    const u64 bytes = u64{dump.NumDwords()} * 4;
    if (dump.Offset() + bytes > heap.size()) {
        LOG_ERROR(Render,
                  "DUMP_CONST_RAM of {} bytes at {:#x} passes the {}-byte constant heap; skipped",
                  bytes, dump.Offset(), heap.size());
        return;
    }
    if (bytes != 0 && !GuestMemory::Write(dump.Address(), heap.data() + dump.Offset(), bytes)) {
        LOG_ERROR(Render, "DUMP_CONST_RAM to {:#x} ({} bytes) is not in guest memory",
                  dump.Address(), bytes);
    }
}

// Same scheme as FenceAtGpuFlush: the front hands the body to the back and waits, other threads
// run it in place.
void Liverpool::IdleWork(bool submit_done_taken) {
    if (split.on && CpSplit::t_is_front) {
        auto call = [this, submit_done_taken] { IdleWorkBody(submit_done_taken); };
        split_channel->CallSync(call, DrainReason::IdleTail);
        return;
    }
    IdleWorkBody(submit_done_taken);
}

// The back loop ----------------------------------------------------------------

namespace {

// The early compute service's state for one back loop.
struct SplitEarlyService {
    Liverpool* self;
    Channel* channel;
    // Set while the service runs. Executing a record or a command can reach the early hook again,
    // and the nested call then returns at once instead of walking the index a second time.
    bool busy = false;
    // Time stamp at which the last service run with work ended; 0 until there has been one, so the
    // first run records no gap.
    u64 last_end = 0;
    // Next index entry to look at. This counts entries of the record index and is not a byte
    // position in the ring.
    u64 scan = 0;
    u64 gap_sum = 0;
    u64 gap_max = 0;
    u64 command_runs = 0;
    // Sequence numbers of records already executed early, oldest first. The deque belongs to
    // BackLoop, which uses it to skip these records when the ring reaches them.
    std::deque<u64>* early_done;
    // Dispatch records of the running service (its chain timer's count).
    u32 dispatches = 0;
};

} // namespace

// Walks the record index from where the last run stopped and executes compute dispatches and
// packets ahead of older graphics records still in the ring. A record run here stays in the ring:
// its sequence number goes to early_done, and BackLoop releases its space later in ring order. The
// walk ends at the first entry that cannot be run now, and that entry is tried again by the next
// call.
void Liverpool::RunEarlyService(void* context) {
    auto& service = *static_cast<SplitEarlyService*>(context);
    Channel& channel = *service.channel;
    if (service.busy || service.scan >= channel.IndexHead()) {
        return;
    }
    service.busy = true;
    ++early_service_calls;
    const u64 now = CpSplit::Tsc();
    VideoCore::g_lb_in_service = true;
    using LeanStats::Split;
    LeanStats::Block<Split>& window = LeanStats::g_split;
    if (service.last_end != 0) {
        const u64 gap = now - service.last_end;
        service.gap_sum += gap;
        service.gap_max = std::max(service.gap_max, gap);
        // The lean window's service gap with work pending and its largest.
        window.Add(Split::EarlyGapCycles, gap);
        std::atomic<u64>& largest = window.v[static_cast<u32>(Split::EarlyGapLargest)];
        u64 seen = largest.load(std::memory_order_relaxed);
        // Lock-free maximum: a failed exchange reloads seen, and the loop ends as soon as the
        // stored value is at least this gap.
        while (seen < gap && !largest.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
        }
    }
    // Positions are sampled once for the whole walk. Entries before the read position have already
    // been passed by the in-order loop and must not run twice; entries at or past the published
    // position name records whose contents may not be complete.
    const u64 executed_end = channel.ReadPos();
    const u64 published = channel.PublishedPos();
    u64 scan = std::max(service.scan, channel.IndexTail());
    const u64 head = channel.IndexHead();
    for (; scan < head; ++scan) {
        const Channel::IndexEntry& entry = channel.IndexAt(scan);
        if (entry.pos < executed_end) {
            continue;
        }
        if (entry.pos >= published) {
            window.Add(Split::EarlyStopsUnpublished);
            break;
        }
        const auto type = static_cast<RecordType>(entry.type);
        if (entry.type > static_cast<u16>(RecordType::LatencyMarker)) {
            break;
        }
        // These records keep their place in the ring. They are passed over here without entering
        // early_done, so BackLoop still executes them in order, and they do not stop the walk.
        if (type == RecordType::RegWrites || type == RecordType::EpochBump ||
            type == RecordType::LatencyMarker) {
            window.Add(Split::EarlyInOrder);
            continue;
        }
        if (type != RecordType::Dispatch && type != RecordType::Packet) {
            break;
        }
        u64 pos = entry.pos;
        // The index entry and the ring cell have to agree on the sequence number. A mismatch or a
        // null header means the cell does not hold the indexed record, so the walk stops without
        // advancing.
        const RecordHeader* header = channel.PeekAt(pos);
        if (header == nullptr || header->seq != entry.seq) {
            break;
        }
        RasterizerInterface* const raster = back_rasterizer;
        // Bindings of a record run early are made synchronously; with the
        // lane on, its dispatches may record on the lane.
        VideoCore::t_force_binding_sync = true;
        SplitBackStats::t_early_pos = entry.pos;
        if (VideoCore::g_lane_census && raster != nullptr) {
            // Lane bindings of the record treat what the GPU finished as done.
            raster->RefreshLaneDone();
        }
        const bool is_packet = type == RecordType::Packet;
        const bool flagged = is_packet && (header->flags & CpSplit::kPacketFromCompute) != 0;
        bool on_lane = false;
        // Chooses where a packet is recorded. For the lane route t_lane_packet is set to 1, which
        // RunPacketRecord hands to SelectStream; the main route tells the renderer about the
        // fallback, and Keep changes nothing.
        if (is_packet && raster != nullptr && raster->LanesOn()) {
            switch (EarlyLaneRouteOf(header->Payload(), header->PayloadBytes(), header->flags)) {
            case EarlyLaneRoute::Lane:
                t_lane_packet = 1;
                on_lane = true;
                ++early_lane_packets;
                window.Add(Split::LanePackets);
                break;
            case EarlyLaneRoute::Main:
                raster->LaneFallbackMain();
                window.Add(Split::LaneMainPackets);
                break;
            case EarlyLaneRoute::Keep:
                break;
            }
        }
        if (!is_packet && raster != nullptr) {
            // The chain timer starts at the first dispatch of a run and is ended after the walk
            // with the count. Three dispatches in one run give one begin and one end with 3; a run
            // with packets only touches neither.
            if (service.dispatches++ == 0) {
                raster->ChainTimerBegin();
            }
        }
        // The binding counters keep running totals for the thread, so the record's own share is
        // the difference between the values before and after it. With 10 checks before and 14
        // after, 4 are added to the window.
        const u64 checks_from = VideoCore::t_forced_binding_checks;
        const u64 bytes_from = VideoCore::t_forced_binding_bytes;
        const u64 run_from = CpSplit::Tsc();
        ExecuteRecordImpl(*header);
        window.Add(is_packet ? Split::EarlyPacketCycles : Split::EarlyDispatchCycles,
                   CpSplit::Tsc() - run_from);
        // The record's synchronous bindings: how many were checked and what
        // they uploaded.
        window.Add(Split::EarlySyncChecks, VideoCore::t_forced_binding_checks - checks_from);
        if (const u64 uploaded = VideoCore::t_forced_binding_bytes - bytes_from; uploaded != 0) {
            window.Add(Split::EarlySyncUploads);
            window.Add(Split::EarlySyncBytes, uploaded);
        }
        window.Add(is_packet ? Split::EarlyPackets : Split::EarlyDispatches);
        // Forced synchronous binding is for the record itself, so it is lifted around the cut and
        // put back afterwards for the rest of this pass.
        if (flagged && raster != nullptr) {
            VideoCore::t_force_binding_sync = false;
            raster->LateEarlyCut();
            VideoCore::t_force_binding_sync = true;
        }
        if (on_lane) {
            // The release's own label hook ran the lane prefetch and its cut.
            t_lane_packet = 0;
            // Returns to the main stream; otherwise later renderer calls would still go to the
            // lane. The pointer needs no test, since on_lane is set only when there is a renderer.
            raster->SelectStream(0);
        }
        if (VideoCore::g_lane_census) {
            VideoCore::LaneCensusRecordDone();
        }
        VideoCore::t_force_binding_sync = false;
        ++early_service_records;
        // Added only after the record has run, in index order, which is the order BackLoop expects
        // when it compares the front of the deque.
        service.early_done->push_back(header->seq);
    }
    // Moves the index tail past the entries that were dealt with. It comes after the walk because
    // the loop reads the entries by reference.
    channel.SetIndexTail(scan);
    if (Core::Switches::early_cmd_poll && pending_commands.load() != 0) {
        // The scan position is saved before commands run, and busy is still set, so a command that
        // reaches the early hook finds the service occupied.
        service.scan = scan;
        ProcessCommands();
        ++service.command_runs;
        // True only for powers of two, so the line is logged at 1, 2, 4, 8 runs and so on: 6 & 5
        // is 4 and stays silent, 8 & 7 is 0 and logs.
        if ((service.command_runs & (service.command_runs - 1)) == 0) {
            LOG_INFO(Render, "q14: {} command runs inside the early ASC service",
                     service.command_runs);
        }
    }
    service.scan = scan;
    // Taken after the commands, so the next gap does not include the time they took.
    service.last_end = CpSplit::Tsc();
    VideoCore::g_lb_in_service = false;
    if (VideoCore::g_lb_on) {
        VideoCore::g_g1.early_service_calls.fetch_add(1, std::memory_order_relaxed);
        VideoCore::g_g1.early_service_cycles.fetch_add(service.last_end - now,
                                                       std::memory_order_relaxed);
    }
    if (service.dispatches != 0 && back_rasterizer != nullptr) {
        back_rasterizer->ChainTimerEnd(service.dispatches);
    }
    service.dispatches = 0;
    service.busy = false;
}

// Main loop of the back thread. Each turn gives the early service a chance, takes the next ring
// record, executes it or skips it if it already ran early, marks it done and runs posted commands.
// The loop ends only after the front has left and the ring is empty; the teardown after it then
// stops the helpers in a fixed order.
void Liverpool::BackLoop(std::stop_token stoken) {
    Channel& channel = *split_channel;
    // The back may be parked waiting for work when the stop arrives, so the request has to wake
    // it.
    const std::stop_callback wake_on_stop{stoken, [&channel] { channel.WakeBack(); }};
    // While the back waits for the pipeline cache's lock it runs what is
    // posted to it, in every lean mode: the front's lookups hold the lock,
    // and a guest-memory fault there is resolved here (a lean worker's too).
    t_lock_service = [](void* context) { static_cast<Liverpool*>(context)->ProcessCommands(); };
    t_lock_service_ctx = this;
    bool translation_pending = SplitMtbP1();
    bool run_ahead = false;
    bool front_stop_asked = false;
    std::deque<u64> early_done;
    const bool early_mode =
        Core::Switches::asc_early && channel.HasRecordIndex() && Core::Switches::mtb_p3 == 0;
    // The initialiser is positional and stops at early_done; dispatches keeps its default. A
    // member added or moved in the struct before early_done must be matched here.
    SplitEarlyService service{this, &channel, false, 0, 0, 0, 0, 0, &early_done};
    // Bit 2 of asc_service also lets the service run from inside other back work through the hook.
    // The context points at a local of this function, which is why the hook is cleared before
    // returning.
    if (early_mode && (Core::Switches::asc_service & 2) != 0) {
        early_hook = [](void* context) {
            auto* state = static_cast<SplitEarlyService*>(context);
            state->self->RunEarlyService(context);
        };
        early_hook_context = &service;
    }
    const bool ring_latency = SplitBackStats::RingLatency();
    const bool back_totals = VideoCore::g_lb_on;
    if (back_totals) {
        SplitBackStats::BackTotalsStart();
    }

    for (;;) {
        if (early_mode) {
            RunEarlyService(&service);
        }
        const RecordHeader* header = channel.Next();
        if (header != nullptr && early_mode) {
            // Drops sequence numbers the ring has already gone past, then tests for a match. With
            // early_done holding 5 and 9, record 7 removes the 5 and executes normally; record 9
            // matches and is only marked done.
            while (!early_done.empty() && early_done.front() < header->seq) {
                early_done.pop_front();
            }
            if (!early_done.empty() && early_done.front() == header->seq) {
                early_done.pop_front();
                ++early_skipped;
                LeanStats::g_split.Add(LeanStats::Split::EarlySkipped);
                // A skipped record is still marked done, because that is what lets the ring move
                // on to the next one.
                channel.Done(header);
                ProcessCommands();
                continue;
            }
        }
        if (header == nullptr) {
            ProcessCommands();
            // The exit flag is read before the ring is checked again. In the reverse order a
            // record published between the two reads could be left behind when the loop ends.
            if (channel.HasFrontExited()) {
                // Everything the front published has been taken: it drained
                // before it said it left.
                if (channel.Next() == nullptr) {
                    break;
                }
                continue;
            }
            // A stop does not end this loop directly. The front is asked to stop once, and the
            // back keeps executing records until the front reports its exit, since the front may
            // be blocked in a CallSync that only the back can finish.
            if (stoken.stop_requested() && !front_stop_asked) {
                front_thread.request_stop();
                front_stop_asked = true;
            }
            const u64 idle_from = CpSplit::Tsc();
            const u32 front_state_at_park = SplitBackStats::front_state.load();
            if (ring_latency) {
                SplitBackStats::PhaseIdleBegin();
            }
            // The wait is given the command counter and the stop token as well as the ring, as
            // commands can arrive while there are no records.
            channel.WaitForWork(pending_commands, stoken);
            if (ring_latency) {
                BackWakeCensus(front_state_at_park);
            }
            if (Core::Switches::draw_cost) {
                SplitBackStats::t_back_idle_cyc += CpSplit::Tsc() - idle_from;
            }
            continue;
        }
        // Tried once, at the first record that reaches this point, so the translation context is
        // installed on the back thread itself. Run-ahead batches start only if the renderer has a
        // worker and the installation succeeded; otherwise records keep running here one by one.
        if (translation_pending && back_rasterizer != nullptr) {
            translation_pending = false;
            const bool p3 = Core::Switches::mtb_p3 != 0 && back_rasterizer->HasMtbWorker();
            const bool installed = back_rasterizer->InstallMtbContext(!p3);
            if (p3 && installed) {
                mtb_thread = std::jthread{[this](std::stop_token s) { MtbWorkerLoop(s); }};
                LOG_INFO(Render, "MtbP3: parked translation worker started");
                run_ahead = true;
            }
        }
        translation_pending = false;
        // A nonzero result means the batch, this record included, has been executed and marked
        // done, so the header must not be used or completed again.
        if (run_ahead && MtbRunAhead(*header) != 0) {
            ProcessCommands();
            continue;
        }
        if (VideoCore::g_early_inv) {
            SplitBackStats::NoteInOrderPosition(channel.ReadPos());
        }
        if (back_totals) {
            const u64 start = __rdtsc();
            ExecuteRecord(*header);
            SplitBackStats::g_back_totals.ticks += __rdtsc() - start;
            ++SplitBackStats::g_back_totals.records;
        } else {
            ExecuteRecord(*header);
        }
        ++back_records;
        // An executor that consumed several records at once leaves their end position here. The
        // exchange reads and clears it in one step, so the next record goes back to the single
        // completion.
        if (a2_bulk_end != 0) {
            const u64 end = std::exchange(a2_bulk_end, 0);
            channel.DoneThrough(end, a2_bulk_seq);
        } else {
            channel.Done(header);
        }
        ProcessCommands();
    }

    if (back_totals && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const u64 now_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
        LOG_INFO(Render, "{}",
                 SplitBackStats::BackTotalsLine(SplitBackStats::g_back_totals, __rdtsc(), now_ns,
                                                SplitBackStats::ThreadCpuNs()));
    }
    // The worker is joined first because it executes records with this object and the renderer,
    // both of which the next steps shut down.
    if (mtb_thread.joinable()) {
        mtb_thread.request_stop();
        mtb_thread.join();
    }
    if (split_executors.a2_shutdown != nullptr) {
        split_executors.a2_shutdown(*this);
    }
    if (back_rasterizer != nullptr) {
        back_rasterizer->MtbBackExit();
    }
    // The front has already reported its exit by now; the join waits for the last steps of its
    // thread function.
    if (front_thread.joinable()) {
        front_thread.join();
    }
    // The hook context points at the service on this stack frame, so both are cleared before the
    // frame goes away.
    early_hook = nullptr;
    early_hook_context = nullptr;
    t_lock_service = nullptr;
    t_lock_service_ctx = nullptr;
}

// Breaks the translation batch before a posted packet, except for a DMA packet whose fifth word is
// the exempt value. NumWords does not count the header, so a value of 4 means five words in total
// and words[4] is the last of them; the length test has to come before the read.
void Liverpool::MtbBreakAtPacket(const PM4Header* packet) {
    const auto* words = reinterpret_cast<const u32*>(packet);
    if (packet->Opcode() == PM4ItOpcode::DmaData && packet->NumWords() >= 4 &&
        words[4] == kMtbExemptDmaWord) {
        return;
    }
    if (back_rasterizer != nullptr) {
        back_rasterizer->MtbBreak();
    }
}

// Record execution --------------------------------------------------------------

namespace {

// Out of the record loop's way: the log call's frame and arguments would
// otherwise be set up around every register record.
[[gnu::cold, gnu::noinline]] void LogDroppedRegisterRun(u32 reg, u32 count, u32 record_size) {
    LOG_ERROR(Render,
              "CpSplit: register run of {} registers at {:#x} passes its record of {} "
              "bytes or the register file; rest of the record dropped",
              count, reg, record_size);
}

} // namespace

// Chooses between the plain path and the routed one. With the experiments and accounts tested here
// off, the record goes straight to ExecuteRecordImpl and the cost is this single condition. A new
// route in ExecuteRoutedRecord must be added to the condition too, or it is not reached.
void Liverpool::ExecuteRecord(const RecordHeader& header) {
    if (split.a2_mode == 0 && Core::Switches::a1 != 1 && Core::Switches::a1 != 2 &&
        !VideoCore::g_lb_on && !MtbCensus::g_enabled) [[likely]] {
        ExecuteRecordImpl(header);
        return;
    }
    ExecuteRoutedRecord(header);
}

void Liverpool::ExecuteRoutedRecord(const RecordHeader& header) {
    const bool a2 = split.a2_mode != 0;
    // The first match wins: the A2 executor, the A1 path, the cycle accounts, the census, then
    // plain execution. With A2 on but no executor registered the A1 path is skipped and the record
    // falls through to the later choices.
    const auto route = [this, &header, a2] {
        if (a2 && split_executors.a2_execute != nullptr) {
            split_executors.a2_execute(*this, header);
            return;
        }
        if (!a2 && (Core::Switches::a1 == 1 || Core::Switches::a1 == 2)) {
            A1Execute(header);
            return;
        }
        if (VideoCore::g_lb_on) {
            const u64 start = CpSplit::Tsc();
            ExecuteRecordImpl(header);
            SplitBackStats::BackCyclesNote(header.type, CpSplit::Tsc() - start);
            return;
        }
        if (MtbCensus::g_enabled) {
            // The census around the record: the pass and the tick are read
            // before the thread's tick reads at the start and after them at
            // the end, so that the census's own reads are not counted.
            MtbCensus::Before(header);
            const RasterizerInterface* const raster = back_rasterizer;
            MtbCensus::Sample before{};
            if (raster != nullptr) {
                before.pass_open = raster->RenderingPassOpen();
                before.tick = raster->CurrentTick();
                before.tick_reads = raster->ThreadTickReads();
            }
            const u64 start = CpSplit::Tsc();
            ExecuteRecordImpl(header);
            const u64 cycles = CpSplit::Tsc() - start;
            MtbCensus::Sample after{};
            if (raster != nullptr) {
                after.tick_reads = raster->ThreadTickReads();
                after.pass_open = raster->RenderingPassOpen();
                after.tick = raster->CurrentTick();
            }
            MtbCensus::After(header, cycles, before, after);
            return;
        }
        ExecuteRecordImpl(header);
    };
    // On the A2 path with the back-cycle accounts, every record but a DCB
    // reference is timed into the back statistics window (lean_stats.h).
    if (a2 && VideoCore::g_lb_on && header.Type() != RecordType::DcbRef) {
        const u64 start = CpSplit::Tsc();
        route();
        LeanStats::NoteMainRecord(header.type, header.Payload(), header.PayloadBytes(),
                                  CpSplit::Tsc() - start);
        LeanStats::BackLeanMaybeLog();
        return;
    }
    route();
}

// Applies register runs to the back's register file. After the record header each run is a 32-bit
// register index, a 32-bit count and that many values. A run of 3 registers takes 8 + 12 = 20
// bytes, and the next run starts right after it. A count of zero ends the record early.
void Liverpool::RunRegWritesRecord(const RecordHeader& header) {
    const u8* const record = reinterpret_cast<const u8*>(&header);
    u32* const file = back_regs->regs.WritableWords();
    const u32 size = header.size;
    u32 pos = sizeof(RecordHeader);
    // Guarantees a complete run header, and also that size - pos - 8 below cannot wrap. With 12
    // bytes left after the run header, a count of 3 is accepted and 4 is refused. The sums with
    // the guest's count are done in 64 bits for the same reason.
    while (pos + 8 <= size) {
        // A run's register and count in one load.
        u64 run = 0;
        std::memcpy(&run, record + pos, 8);
        const u32 reg = static_cast<u32>(run);
        const u32 count = static_cast<u32>(run >> 32);
        if (count == 0) {
            return;
        }
        // The runs carry the guest's offsets and counts: a run that leaves
        // its record or the register file ends the record.
        if (u64{count} * 4 > size - pos - 8 || u64{reg} + count > kNumRegs) [[unlikely]] {
            LogDroppedRegisterRun(reg, count, size);
            return;
        }
        std::memcpy(file + reg, record + pos + 8, u64{count} * 4);
        pos += 8 + count * 4;
    }
}

// Executes a packet that was posted whole. The payload is checked in steps: 4 bytes to be able to
// read the header, then its type, then the length the header states. NumWords leaves out the
// header, so a packet with a value of 6 needs 28 payload bytes.
void Liverpool::RunPacketRecord(const RecordHeader& header) {
    const u32 payload = header.PayloadBytes();
    const auto* packet = reinterpret_cast<const PM4Header*>(header.Payload());
    if (payload < 4 || packet->Type() != PM4Type::Type3 ||
        (u64{packet->NumWords()} + 1) * 4 > payload) {
        LOG_ERROR(Render, "CpSplit: posted packet record of {} bytes does not hold its packet",
                  payload);
        return;
    }
    if (back_rasterizer != nullptr) {
        // The stream the early service chose for the packet (0: main).
        back_rasterizer->SelectStream(t_lane_packet);
    }
    if (Core::Switches::mtb_p1_break && back_rasterizer != nullptr) {
        MtbBreakAtPacket(packet);
    }
    if ((header.flags & CpSplit::kPacketFromCompute) != 0) {
        // ReleaseMem is the one compute packet accepted here, and it has to cover the complete
        // command structure before it is cast to it. The bits of flags above the low eight carry
        // the arguments for the release, among them the queue.
        if (packet->Opcode() != PM4ItOpcode::ReleaseMem ||
            (u64{packet->NumWords()} + 1) * 4 < sizeof(PM4CmdReleaseMem)) {
            LOG_ERROR(Render, "CpSplit: compute release record holds opcode {:#x}",
                      static_cast<u32>(packet->Opcode()));
            return;
        }
        ExecuteAscReleaseMem(reinterpret_cast<const PM4CmdReleaseMem*>(packet), header.flags >> 8,
                             (header.flags >> CpSplit::kPacketQueueShift) &
                                 CpSplit::kPacketQueueMask);
        return;
    }
    ExecuteGfxPacket(packet, (header.flags & CpSplit::kPacketGuestMarkers) != 0);
}

// Runs a registered executor for a record type that has no built-in handling in the current setup.
// The mask of 15 only bounds the index into the name table for the message.
void Liverpool::RunStandIn(void (*executor)(Liverpool&, const RecordHeader&),
                           const RecordHeader& header) {
    ASSERT_MSG(executor != nullptr, "CpSplit: no back executor for record type {} ({})",
               header.type, CpSplit::kRecordKindNames[header.type & 15]);
    executor(*this, header);
}

// Executes one record by its type. BackLoop, the early service and the MTB worker all end up here,
// so state touched in a case has to be usable from the worker thread as well as from the back.
// Register and extent records change only back_regs, not the front's copies.
void Liverpool::ExecuteRecordImpl(const RecordHeader& header) {
    switch (header.Type()) {
    case RecordType::RegWrites:
        RunRegWritesRecord(header);
        return;
    case RecordType::ClearState:
        back_regs->regs.SetDefaults();
        return;
    case RecordType::Extent: {
        if (header.PayloadBytes() < 8) {
            return;
        }
        u32 words[2];
        std::memcpy(words, header.Payload(), sizeof(words));
        // The first word is the target index: values below the number of colour buffers select
        // that buffer, and a larger one means the depth buffer.
        if (words[0] < Reg::NumColorBuffers) {
            back_regs->color_extents[words[0]] = CbDbExtent{words[1]};
        } else {
            back_regs->depth_extent = CbDbExtent{words[1]};
        }
        return;
    }
    case RecordType::EpochBump: {
        // Starts as zeros and copies at most 8 bytes, so a shorter payload leaves the missing
        // words at zero.
        u32 words[2]{};
        std::memcpy(words, header.Payload(), std::min<u32>(header.PayloadBytes(), 8));
        // Only the low byte of the first word is used: 0x110 is passed on as 0x10.
        BumpSubmitEpoch(words[0] & 0xFF);
        // Native coherent mode sweeps here, unless a translation worker
        // records the draws (its batches are not ordered with this point).
        static const bool mtb_p1 = Common::Switch::Flag(Common::Switch::Env("ORVANE_MTB_P1"));
        if (VideoCore::g_native_coherent != 0 && back_rasterizer != nullptr &&
            Core::Switches::mtb_p3 == 0 && !mtb_p1) {
            back_rasterizer->CoherenceSync((words[0] & 0xFF) == 0x10, words[1]);
        }
        return;
    }
    case RecordType::Draw:
        // A registered executor takes the place of the built-in one, and then the timing below is
        // not done either.
        if (split_executors.draw != nullptr) {
            split_executors.draw(*this, header);
            return;
        }
        if (Core::Switches::native_timing && back_rasterizer != nullptr) [[unlikely]] {
            back_rasterizer->StartRecordTiming();
            const u64 start = Common::FencedRDTSC();
            ExecuteDrawRecord(header);
            back_rasterizer->NoteRecordCycles(Common::FencedRDTSC() - start);
            return;
        }
        ExecuteDrawRecord(header);
        return;
    case RecordType::Dispatch:
        if (split_executors.dispatch != nullptr) {
            split_executors.dispatch(*this, header);
            return;
        }
        ExecuteDispatchRecord(header);
        return;
    case RecordType::Packet:
        RunPacketRecord(header);
        return;
    case RecordType::Callable:
        // Marks the time in which a posted call is running. The closing store is a release, so a
        // thread that reads false with acquire also sees what the call wrote.
        in_callable.store(true, std::memory_order_relaxed);
        Channel::RunCallable(header);
        in_callable.store(false, std::memory_order_release);
        return;
    case RecordType::TaskDone:
        // The count goes down before the wake-up, so a thread that wakes finds the new value.
        split_unretired.fetch_sub(1, std::memory_order_acq_rel);
        Wake();
        return;
    case RecordType::LatencyMarker:
        SplitBackStats::LatencyMarker(header, back_rasterizer != nullptr);
        return;
    case RecordType::Segment:
        if (split_executors.segment != nullptr) {
            split_executors.segment(*this, header);
            return;
        }
        ExecuteSegmentRecord(header);
        return;
    case RecordType::DcbRef: {
        // Used when an executor is registered, and also when there is no lean pool. With neither
        // of them RunStandIn stops at its assertion instead of dropping the reference silently.
        if (split_executors.dcb_ref != nullptr || lean_pool == nullptr) {
            RunStandIn(split_executors.dcb_ref, header);
            return;
        }
        ASSERT_MSG(header.PayloadBytes() >= sizeof(CpSplit::DcbRefPayload),
                   "CpSplit: DCB reference record of {} bytes without its payload", header.size);
        CpSplit::DcbRefPayload payload;
        std::memcpy(&payload, header.Payload(), sizeof(payload));
        LeanBackFollow(payload);
        return;
    }
    // Markers with no work of their own on this path.
    case RecordType::DcbBegin:
    case RecordType::DcbEnd:
    case RecordType::JobEnd:
        return;
    // Padding has no case above, so it has to be stepped over before a record gets here, as
    // MtbRunAhead does for its batch.
    default:
        UNREACHABLE_MSG("CpSplit: bad record type {}", header.type);
    }
}

void Liverpool::BackWakeCensus(u32 front_state) {
    SplitBackStats::WakeCensus(front_state);
}

// The MTB run-ahead worker -------------------------------------------------------

bool Liverpool::MtbPlain(const RecordHeader& header) {
    // Decides which records may go to the worker in a batch. Callables, segments, command buffer
    // references and packets other than the exempt DMA one end a batch and run on the back.
    switch (header.Type()) {
    case RecordType::RegWrites:
    case RecordType::ClearState:
    case RecordType::Extent:
    case RecordType::EpochBump:
    case RecordType::Draw:
    case RecordType::Dispatch:
    case RecordType::TaskDone:
    case RecordType::LatencyMarker:
        return true;
    case RecordType::Packet: {
        // Five words are read below, so at least 20 payload bytes are needed. Compute packets are
        // excluded whatever they contain.
        if ((header.flags & CpSplit::kPacketFromCompute) != 0 || header.PayloadBytes() < 20) {
            return false;
        }
        u32 words[5];
        std::memcpy(words, header.Payload(), sizeof(words));
        return PM4Header{words[0]}.Type() == PM4Type::Type3 &&
               PM4Header{words[0]}.Opcode() == PM4ItOpcode::DmaData &&
               words[4] == kMtbExemptDmaWord;
    }
    default:
        return false;
    }
}

// Collects consecutive plain records starting at the given one, has the worker execute them and
// waits for it. Returns 0 when nothing was consumed and the caller must execute the record itself,
// or 1 when the executed records are already marked done. The back does not execute records during
// the wait, so the two threads do not share the state in back_regs at the same moment.
u32 Liverpool::MtbRunAhead(const RecordHeader& header) {
    if (!MtbPlain(header) || pending_commands.load(std::memory_order_acquire) != 0) {
        return 0;
    }
    Channel& channel = *split_channel;
    const auto counts = [](const RecordHeader& h) {
        return h.Type() == RecordType::Draw || h.Type() == RecordType::Dispatch ? 1u : 0u;
    };
    mtb_batch.clear();
    // The batch holds pointers into the ring. They stay valid because none of its records is
    // marked done until the worker has finished.
    mtb_batch.push_back(&header);
    u64 draws = counts(header);
    u64 pos = channel.ReadPos() + header.size;
    while (mtb_batch.size() < kMtbBatch) {
        if (pending_commands.load(std::memory_order_acquire) != 0) {
            break;
        }
        // The position seen earlier is tried first, and the shared one is read again only when the
        // batch has caught up with it.
        if (pos >= channel.PublishedSeen() && pos >= channel.RefreshPublished()) {
            break;
        }
        const auto* next = reinterpret_cast<const RecordHeader*>(channel.RingAt(pos));
        if (next->Type() == RecordType::Padding) {
            pos += next->size;
            continue;
        }
        if (!MtbPlain(*next)) {
            break;
        }
        mtb_batch.push_back(next);
        draws += counts(*next);
        pos += next->size;
    }
    // Without a draw or dispatch the hand-over is not made. Nothing has been taken from the ring,
    // so the caller simply carries on with the first record.
    if (draws == 0) {
        return 0;
    }
    // Values of mtb_state: 0 is idle, 1 a batch is handed over, 2 the worker has finished it, 3
    // stop. The release makes the filled batch visible to the worker.
    mtb_state.store(1, std::memory_order_release);
    mtb_state.notify_one();
    for (u32 polls = 0; mtb_state.load(std::memory_order_acquire) != 2; ++polls) {
        // The worker may be waiting for a lock whose holder needs a command run on the back.
        // Without serving it here, both threads could wait for each other forever.
        if (mtb_serve.load(std::memory_order_acquire) == kMtbServeAsked) [[unlikely]] {
            MtbServeWorker();
            continue;
        }
        if (polls < 4095) {
            _mm_pause();
        } else {
            ++mtb_back_yields;
            std::this_thread::yield();
        }
    }
    // The worker asks only while it runs the batch, and waits for the
    // answer before it goes on.
    ASSERT_MSG(mtb_serve.load(std::memory_order_relaxed) == kMtbServeNone,
               "MtbP3: the worker's serve request outlived its batch");
    // The worker treats 0 and 2 both as nothing to do, so this change needs no notification.
    mtb_state.store(0, std::memory_order_relaxed);
    // Counted before the records are marked done: whoever sees them done
    // sees the batch counted.
    ++mtb_runs;
    mtb_records += mtb_executed;
    mtb_draws += draws;
    if (++mtb_run_counter >= 65536) {
        LOG_INFO(Render,
                 "MtbP3: runs={} records_per_run={:.1f} draws_per_run={:.1f} back_yields={}",
                 mtb_runs, static_cast<double>(mtb_records) / mtb_runs,
                 static_cast<double>(mtb_draws) / mtb_runs, mtb_back_yields);
        mtb_run_counter = 0;
    }
    // Only what the worker executed is released. If a command arrives while the third of 8 records
    // runs, 3 are marked done and the other 5 are found again in the ring by BackLoop. At least
    // one record is executed per batch, so progress is made each time.
    for (u64 i = 0; i < mtb_executed; ++i) {
        const RecordHeader* taken = channel.Next();
        ASSERT_MSG(taken == mtb_batch[i], "MtbP3: ring record order");
        channel.Done(taken);
    }
    return 1;
}

// Runs posted commands for a worker that is waiting for a lock. The request moves from asked to
// taken by an exchange, which fails if the worker has withdrawn it; the final release store lets
// the worker continue.
void Liverpool::MtbServeWorker() {
    u32 asked = kMtbServeAsked;
    if (!mtb_serve.compare_exchange_strong(asked, kMtbServeTaken, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return;
    }
    // The worker is stopped in its wait for the lock meanwhile: the commands
    // never run beside a record it executes. Their shared requests pass the
    // worker's queued claim, as its own hook's would.
    {
        const LockServing serving{mtb_serve_lock};
        ProcessCommands();
    }
    mtb_lock_serves.fetch_add(1, std::memory_order_relaxed);
    mtb_serve.store(kMtbServeNone, std::memory_order_release);
}

// Called on the worker while it waits for the pipeline cache's lock. It asks the back to run the
// posted commands and returns once that is done or the request is withdrawn, after which the lock
// is tried again.
void Liverpool::MtbHandWaitToBack() {
    // The back answers only while it waits for a batch (state 1); at any
    // other time, or with nothing posted, the lock is simply tried again.
    if (pending_commands.load(std::memory_order_acquire) == 0 ||
        mtb_state.load(std::memory_order_acquire) != 1) {
        return;
    }
    // Has to be written before the request is published: the back reads it after its acquiring
    // exchange in MtbServeWorker.
    mtb_serve_lock = t_lock_serving;
    mtb_serve.store(kMtbServeAsked, std::memory_order_release);
    for (u32 polls = 0;; ++polls) {
        u32 serve = mtb_serve.load(std::memory_order_acquire);
        if (serve == kMtbServeNone) {
            return;
        }
        // Stopping (state 3): a request the back has not taken is taken
        // back, one it is answering is waited for.
        if (serve == kMtbServeAsked && mtb_state.load(std::memory_order_acquire) == 3 &&
            mtb_serve.compare_exchange_strong(serve, kMtbServeNone, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return;
        }
        if (polls < 4095) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

void Liverpool::MtbWorkerLoop(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:MtbWorker");
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_OTHER);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    // The stop wakes a sleeping worker by storing state 3. BackLoop requests it after its loop,
    // when no batch is outstanding, so the store does not overwrite a hand-over.
    const std::stop_callback stop{stoken, [this] {
                                      mtb_state.store(3, std::memory_order_release);
                                      mtb_state.notify_one();
                                  }};
    if (back_rasterizer != nullptr) {
        back_rasterizer->AttachMtbWorker();
    }
    Common::FaultMonitor::t_acting_cp = true;
    // A record of a batch waiting for the pipeline cache's lock has the back
    // run what is posted to it: the back waits for the batch and would run
    // nothing else, and the lock's holder may be waiting for a command (the
    // front's lookups with a guest-memory fault resolved on the back).
    t_lock_service = [](void* context) { static_cast<Liverpool*>(context)->MtbHandWaitToBack(); };
    t_lock_service_ctx = this;
    if (Core::Switches::mtb_p3 == 1) {
        Common::FaultMonitor::t_is_cp_thread = true;
    }
    LOG_INFO(Render, "MtbP3: worker running, mode {}", Core::Switches::mtb_p3);
    for (;;) {
        u32 state = mtb_state.load(std::memory_order_acquire);
        // Waits in three stages: 16383 pauses for a batch that follows closely, then 2048 yields,
        // then a sleep on the atomic that ends when the value changes. After a wake-up the count
        // starts again from the pauses.
        for (u32 polls = 0; state == 0 || state == 2;
             state = mtb_state.load(std::memory_order_acquire)) {
            if (polls < 16383) {
                _mm_pause();
                ++polls;
            } else if (polls < 16383 + 2048) {
                std::this_thread::yield();
                ++polls;
            } else {
                mtb_state.wait(state, std::memory_order_acquire);
                polls = 0;
            }
        }
        if (state == 3) {
            break;
        }
        if (back_rasterizer != nullptr) {
            back_rasterizer->AttachMtbWorker();
        }
        u64 executed = 0;
        for (const RecordHeader* record : mtb_batch) {
            ExecuteRecordImpl(*record);
            ++executed;
            // Tested after the record, so the first one of a batch is executed even when a command
            // is already pending. Stopping here returns control to the back, which then runs the
            // command.
            if (pending_commands.load(std::memory_order_acquire) != 0) {
                break;
            }
        }
        // Written before the release store of state 2; the back reads it only after it has seen
        // that state.
        mtb_executed = executed;
        mtb_state.store(2, std::memory_order_release);
    }
    t_lock_service = nullptr;
    t_lock_service_ctx = nullptr;
}

} // namespace AmdGpu
