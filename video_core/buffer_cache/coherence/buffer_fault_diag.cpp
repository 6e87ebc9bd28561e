// The buffer cache's fault diagnostics: the fault-job latency sums, the
// game main thread's wait census and the read faults per producer, each
// behind its switch (fault_diag.h holds their rules).
#include <x86intrin.h>

#include <chrono>

#include "common/logging/log.h"
#include "common/switches.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_timer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

// Programs without the runner read no guest memory here.
#pragma weak runtime_memory_read_backing

namespace VideoCore {

namespace {

constexpr u32 kFaultDiagRipLines = 256;
constexpr u32 kFaultDiagWordLines = 48;

// Reads the monotonic clock in nanoseconds, the same clock that PrepSteadyNs uses for prepared_ns
// and flush_ns, so that differences between them mean something.
u64 FaultDiagSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

bool BatchMixAddressClasses() {
    // The switch is read once, at the first call; changing the environment later has no effect on
    // a running process.
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_BATCH_MIX_SS"));
    return on;
}

// The game's three class words, each read through the backing (a word
// that cannot be read gives no sample class but the default).
bool ReadMixWords(FaultDiag::MixWords& words) {
    // The weak function's address is null when nothing defines it, so it is tested before the
    // calls. The reads stop at the first failure and may leave the words half filled, so callers
    // use them only after a true result.
    return runtime_memory_read_backing != nullptr &&
           runtime_memory_read_backing(FaultDiag::kMixCursorAddress, &words.cursor,
                                       sizeof(words.cursor)) &&
           runtime_memory_read_backing(FaultDiag::kMixLimitAddress, &words.limit,
                                       sizeof(words.limit)) &&
           runtime_memory_read_backing(FaultDiag::kMixPoolAddress, &words.pool, sizeof(words.pool));
}

} // namespace

// Turns a finished fault's ticket and timestamps into two records: a batch-mix sample for the draw
// scheduler's timer, and a LatencyCall for the global latency sums. The sample needs a ticket
// whose mix_token is set, which RouteFaultJob does for jobs that rode the flushed batch while
// latency measuring was on.
void BufferCache::RecordFaultLatency(const FaultTicket& ticket, u32 passes, u64 start, u64 serve,
                                     u64 wait_start, u64 wait_end, bool complete, u64 address,
                                     u64 fault_rip, bool in_memset) {
    if (passes == 1 && ticket.latency.mix_token != 0) {
        // Class 2 stands when the address classes are switched off or the class words cannot be
        // read.
        u32 cls = 2;
        if (BatchMixAddressClasses()) {
            if (in_memset) {
                cls = 4;
            } else if (fault_rip != 0) {
                cls = FaultDiag::BatchMixClassByRip(fault_rip);
                // The counter sits behind the class test, so faults of other classes do not use up
                // the 256 lines.
                if ((cls == 2 || cls == 5) &&
                    batch_mix_rip_lines.fetch_add(1, std::memory_order_relaxed) <
                        kFaultDiagRipLines) {
                    // Bit 63 of fault_rip carries the write flag and the rest is the instruction
                    // address: 0x8000000800001234 logs write=1, rip=0x800001234 and off=0x1234.
                    const u64 rip = fault_rip & ~(u64{1} << 63);
                    LOG_INFO(Render_Vulkan,
                             "BatchMixOtherRip: write={} rip={:#x} off={:#x} addr={:#x}",
                             fault_rip >> 63, rip, rip - 0x800000000ull, address);
                }
            } else {
                FaultDiag::MixWords words;
                if (ReadMixWords(words)) {
                    cls = FaultDiag::BatchMixClassByWords(address, words);
                    if (batch_mix_word_lines.fetch_add(1, std::memory_order_relaxed) <
                        kFaultDiagWordLines) {
                        // limit-addr is an unsigned difference and wraps when the address lies
                        // above the limit; cursor-addr is printed signed, so an address 0x10 past
                        // the cursor shows as -16.
                        LOG_INFO(Render_Vulkan,
                                 "BatchMixSample: addr={:#x} cls={} cursor={:#x} limit={:#x} "
                                 "pool={:#x} limit-addr={:#x} cursor-addr={}",
                                 address, cls, words.cursor, words.limit, words.pool,
                                 words.limit - address, static_cast<s64>(words.cursor - address));
                    }
                }
            }
        }
        // The sample list is the draw scheduler's batch timer's job queue
        // (it drops the sample while 4096 wait).
        if (Vulkan::GpuBatchTimer* timer = scheduler.BatchTimer()) {
            timer->QueueJob({ticket.latency.mix_words[0], ticket.latency.mix_words[1],
                             ticket.latency.mix_token, ticket.latency.producer_tick, start, cls,
                             0});
        }
    }
    FaultDiag::LatencyCall call;
    call.passes = passes;
    call.offloaded = ticket.offloaded != 0;
    call.on_asc = ticket.on_asc != 0;
    call.complete = complete;
    call.start = start;
    call.serve = serve;
    call.wait_start = wait_start;
    call.wait_end = wait_end;
    call.now = FaultDiagSteadyNs();
    call.prepared_ns = ticket.latency.prepared_ns;
    call.flush_ns = ticket.latency.flush_ns;
    call.draws = ticket.latency.draws;
    call.in_flight = ticket.latency.in_flight;
    // Tick 0 means that the ticket had no timeline value yet, as with a guest-submitted job; tick
    // - 1 would then wrap, so both completion times keep their initial values.
    if (ticket.tick != 0) {
        call.tick_done = TickCompletionTime(ticket.tick);
        call.previous_done = TickCompletionTime(ticket.tick - 1);
    }
    FaultDiag::CountLatency(Common::ReadbackOffload::g_latency, call);
    // The switch gates the report line; the call has been passed to CountLatency by then.
    if (!Common::ReadbackOffload::g_latency_enabled) {
        return;
    }
    if (const auto line = FaultDiag::LatencyLineDue(Common::ReadbackOffload::g_latency, call.now)) {
        LOG_INFO(Render, "{}", *line);
    }
}

void BufferCache::M2NoteMainWait(const FaultTicket& ticket, u64 cycles, u64 recording_tick) {
    static FaultDiag::MainWaitCensus census;
    FaultDiag::MainWaitCensus::Wait wait;
    wait.window = ticket.census_window;
    wait.bytes = ticket.census_bytes;
    wait.writer_kind = ticket.writer_kind;
    wait.writer_id = ticket.writer_id;
    wait.writer_tick = ticket.writer_tick;
    wait.cycles = cycles;
    wait.recording_tick = recording_tick;
    if (const auto line = census.Note(wait, __rdtsc())) {
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

// Called for guest reads by PrepareFaultDownload with the unrounded address. It charges the fault
// to the recorded producer of its 64 KiB window and, with the second switch on, logs the first
// faults one by one.
void BufferCache::NoteDiagRead(u64 address) {
    if (!ReadProducerStatsEnabled()) {
        return;
    }
    const u64 window = address >> 16;
    const auto found = window_producers.find(window);
    // 0 stands for a window without a recorded producer.
    const u64 producer = found != window_producers.end() ? found->second : 0;
    read_producers.AddProducer(producer);
    if (ReadFaultRipEnabled() &&
        read_producers.Total() < FaultDiag::ReadProducerCounts::kRipLines) {
        read_fault_windows.insert(window);
        const auto tick_found = window_ticks.find(window);
        const u64 ptick = tick_found != window_ticks.end() ? tick_found->second : 0;
        Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
        const u64 current = main.ReadCurrentTick();
        u64 gpu = main.ReadGpuTick();
        // Refreshing the timeline is worth it only while the last known tick is behind the
        // producer's; otherwise the answer cannot change.
        if (ptick != 0 && gpu < ptick) {
            main.Refresh();
            gpu = main.ReadGpuTick();
        }
        // An unknown producer tick gives done=false, so read done together with ptick.
        const bool done = ptick != 0 && gpu >= ptick;
        if (producer == FaultDiag::ReadProducerCounts::kWatchedProducer) {
            read_producers.CountWatchedWindow(window);
        }
        LOG_INFO(Render,
                 "ReadProducerFault: k={} addr={:#x} producer={:#x} ptick={} cur={} gpu={} done={}",
                 read_producers.Total(), address, producer, ptick, current, gpu, done);
    }
    if (read_producers.CountRead() % FaultDiag::ReadProducerCounts::kReportEvery == 0) {
        LOG_INFO(Render, "ReadProducer: {} read faults, {} producers, windows tracked {}; top:{}",
                 read_producers.Total(), read_producers.Producers(), window_producers.size(),
                 read_producers.Top());
    }
}

} // namespace VideoCore
