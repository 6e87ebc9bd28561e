// CPU reads of GPU-written memory: the read entry and its two roads, the
// synchronous resolution with its downloads, fault windows and fault copies,
// the staging pool, the fault-job steps and the read trackers.
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <pthread.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Common::ReadbackOffload {

// The static is built on the first call, and C++ guarantees that this happens once even if several
// threads arrive together. Callers share the one instance, so its counters have to be atomics.
State& Stats() {
    static State state;
    return state;
}

// Prints the counters at most once per ten seconds, whichever thread comes by. The due time lives
// in the counter array itself; the thread that moves it forward with the compare-exchange is the
// one that prints, so no lock is needed.
void MaybeLog() {
    if (!g_profile_enabled) {
        return;
    }
    State& s = Stats();
    const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    u64 due = s.counters[NextLineNs].load(std::memory_order_acquire);
    if (now < due) {
        return;
    }
    // The due time moves before the line is formatted. If two threads both saw it expired, the
    // exchange succeeds for one; the other finds a changed value and leaves without printing.
    if (!s.counters[NextLineNs].compare_exchange_strong(due, now + 10'000'000'000ull,
                                                        std::memory_order_acq_rel)) {
        return;
    }
    // A due time of 0 means this is the first call: it only arms the timer, so the first line
    // comes ten seconds later at the earliest. After a successful exchange `due` still holds the
    // old value, which is what makes this test work.
    if (due == 0 || !::Common::Log::ShouldLog(::Common::Log::Level::Info)) {
        return;
    }
    // Relaxed loads taken one after another: the printed numbers are not a snapshot of one
    // instant, and related counters may differ slightly while other threads count.
    const auto v = [&](Counter c) { return s.counters[c].load(std::memory_order_relaxed); };
    LOG_INFO(Render,
             "ReadbackOffload: on={} cp_faults={} cp_sync={} cp_sync_wait_ns={} guest_faults={} "
             "guest_sync={} guest_sync_wait_ns={} jobs={} ok={} seq_veto={} list_veto={} "
             "sync_fallback={} cap_fallback={} cap_wait_ns={} empty={} cp_settles={} "
             "guest_wait_ns={} verify={} verify_skip={} verify_bad={} cp_sync_submit_ns={} "
             "cp_sync_gpu_wait_ns={} guest_sync_submit_ns={} guest_sync_gpu_wait_ns={} "
             "cp_settle_wait_ns={} inval_hops={} write_marks={} alias_bumps={} map_fallback={} "
             "write_jobs={} write_map_skip={}",
             g_enabled, v(CpFaults), v(CpSync), v(CpSyncWaitNs), v(GuestFaults), v(GuestSync),
             v(GuestSyncWaitNs), v(Jobs), v(Ok), v(SeqVeto), v(ListVeto), v(SyncFallback),
             v(CapFallback), v(CapWaitNs), v(Empty), v(CpSettles), v(GuestWaitNs), v(Verify),
             v(VerifySkip), v(VerifyBad), v(CpSyncSubmitNs), v(CpSyncGpuWaitNs),
             v(GuestSyncSubmitNs), v(GuestSyncGpuWaitNs), v(CpSettleWaitNs), v(InvalHops),
             v(WriteMarks), v(AliasBumps), v(MapFallback), v(WriteJobs), v(WriteMapSkip));
}

} // namespace Common::ReadbackOffload

namespace VideoCore {

// Bounds of a half-open range, lo included and hi excluded. The hot-page tracker leaves out pages
// inside it; while both are 0 no page falls inside and nothing is left out.
std::atomic<u64> g_arena_lo{0};
std::atomic<u64> g_arena_hi{0};
// Start of the span that NoteArenaRead accepts. Zero turns that tracker off.
std::atomic<u64> g_arena_base{0};
std::atomic<u64> g_arena_hook_refused{0};

namespace {

namespace FaultMonitor = Common::FaultMonitor;
using Common::ReadbackOffload::Count;
using Counter = Common::ReadbackOffload::Counter;

constexpr u64 kReadbackPage = 4096;
constexpr u64 kDefaultWindow = 0x10000;
constexpr u64 kSmallRead = 4096;
constexpr u64 kCopyAlign = 64;
// Limit on the staging buffers AcquireFaultStaging creates in total. Released buffers go back to
// the free list and stay counted.
constexpr u32 kMaxStaging = 9;
// 30 MiB, which is 7680 pages, so a page number inside the span plus one fits easily in the s32
// key of ArenaReads.
constexpr u64 kArenaReadSpan = 30ull << 20;
constexpr u64 kReadbackTransferRead = 0x800;
constexpr u64 kReadbackTransferStage = 0x1000;

// Rounds up to a multiple of `alignment`, which must be a power of two for the mask to work: 100
// aligned to 64 gives 128, and 128 stays 128. The sum must not pass the top of u64, or the result
// wraps to a low value.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Steady clock, so the difference of two readings does not go negative when the system time is
// set.
u64 ReadbackSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Sets the thread's GPU-wait tag and early flag for a scope.
class WaitTag {
public:
    // The old values are taken in the same step that sets the new ones. Nested scopes therefore
    // unwind in order, and the outer wait gets its own tag back.
    WaitTag(u32 tag, u32 early)
        : saved_tag{std::exchange(FaultMonitor::t_gpu_wait_tag, tag)},
          saved_early{std::exchange(FaultMonitor::t_gpu_wait_early, early)} {}
    ~WaitTag() {
        FaultMonitor::t_gpu_wait_tag = saved_tag;
        FaultMonitor::t_gpu_wait_early = saved_early;
    }
    // A copy would put the saved values back a second time, at a moment when another scope may
    // have set its own.
    WaitTag(const WaitTag&) = delete;
    WaitTag& operator=(const WaitTag&) = delete;

private:
    u32 saved_tag;
    u32 saved_early;
};

// The read trackers that feed the prefetchers.
struct HotPages {
    // Guards `entries`. The mask below is stored while this is held, but HotPageWrittenBy reads it
    // without the lock to turn most writes away cheaply.
    std::mutex mutex;
    std::array<std::pair<u64, u64>, 64> entries{}; // page address, presented frame
    // One bit per 1 MiB chunk number modulo 64, set for chunks with a recently read page. Distant
    // chunks can share a bit, so a set bit is a hint to check the table, not a match.
    std::atomic<u64> region_mask{0};
};
HotPages& HotTable() {
    static HotPages table;
    return table;
}

// Pages are kept relative to the arena base instead of as addresses, so that ArenaLearnedPages can
// lay the same pattern over another start address.
struct ArenaReads {
    std::mutex mutex;
    std::array<std::pair<s32, u64>, 96> entries{}; // page number + 1, presented frame
    // Counts accepted reads, repeats of the same page included, so it can exceed the number of
    // entries by far.
    std::atomic<u64> count{0};
};
ArenaReads& ArenaTable() {
    static ArenaReads table;
    return table;
}

// The entry a new page takes: an empty one (page 0) first, else the one
// with the oldest frame. Before the first presented frame every entry has
// frame 0, and the oldest alone would keep taking the same entry.
template <typename Entries>
auto OldestOrEmpty(Entries& entries) {
    // Works on a table whose mutex the caller already holds. The arrays have a fixed non-zero
    // length, so the result is a valid entry and callers write through it without a check.
    const auto empty = std::ranges::find_if(entries, [](const auto& e) { return e.first == 0; });
    if (empty != entries.end()) {
        return empty;
    }
    return std::ranges::min_element(entries, {}, [](const auto& e) { return e.second; });
}

// Enters one read by page number relative to the base. With base 0x10000000, address 0x10002345
// has offset 0x2345, which is page 2, stored as 3. Addresses below the base or beyond the span are
// dropped before they are counted.
void NoteArenaRead(u64 address) {
    const u64 base = g_arena_base.load(std::memory_order_relaxed);
    if (base == 0 || address < base || address - base >= kArenaReadSpan) {
        return;
    }
    ArenaReads& table = ArenaTable();
    table.count.fetch_add(1, std::memory_order_relaxed);
    // The added one keeps 0 free as the mark of an empty entry; without it the arena's first page
    // would look like an unused slot.
    const s32 page = static_cast<s32>((address - base) / kReadbackPage) + 1;
    const u64 frame = FaultMonitor::present_count.load(std::memory_order_relaxed);
    std::scoped_lock lock{table.mutex};
    // A page already present only has its frame renewed. Adding it again would let one busy page
    // push others out of the table.
    auto it = std::ranges::find_if(table.entries, [&](const auto& e) { return e.first == page; });
    if (it == table.entries.end()) {
        it = OldestOrEmpty(table.entries);
    }
    *it = {page, frame};
}

} // namespace

// Enters the pages of a read with the current frame, at most four of them however long the read
// is, so that one large read cannot flush the 64 entries. A size of 0 counts as one page.
void NoteHotPage(u64 address, u64 size) {
    HotPages& table = HotTable();
    const u64 first = address & ~(kReadbackPage - 1);
    const u64 end = size == 0 ? first + kReadbackPage : PageSpan(address, size).second;
    const u64 lo = g_arena_lo.load(std::memory_order_relaxed);
    const u64 hi = g_arena_hi.load(std::memory_order_relaxed);
    const u64 frame = FaultMonitor::present_count.load(std::memory_order_relaxed);
    for (u64 page = first; page < end && page < first + 4 * kReadbackPage; page += kReadbackPage) {
        // Arena pages stay out of this table. HotPageWrittenBy relies on that when it returns
        // early for writes that lie wholly inside the arena.
        if (page >= lo && page < hi) {
            continue;
        }
        std::scoped_lock lock{table.mutex};
        auto it =
            std::ranges::find_if(table.entries, [&](const auto& e) { return e.first == page; });
        if (it == table.entries.end()) {
            it = OldestOrEmpty(table.entries);
        }
        *it = {page, frame};
        if (Switches().hot_prefetch_at_write) {
            // The mask is built anew from the whole table, not just extended, so bits of replaced
            // or aged pages disappear. With the switch off it is not updated here, and while it is
            // 0 HotPageWrittenBy finds nothing.
            u64 mask = 0;
            for (const auto& [entry_page, entry_frame] : table.entries) {
                // A page counts as recent for 16 frames after its last read: one entered in frame
                // 100 still counts in frame 116 and no longer in 117. Adding on the entry's side
                // avoids an underflow in the first frames.
                if (entry_page != 0 && entry_frame + 16 >= frame) {
                    // Page 0x12345000 lies in chunk 0x123, which is 291; 291 modulo 64 is 35, so
                    // bit 35 is set.
                    mask |= u64{1} << ((entry_page >> 20) % 64);
                }
            }
            table.region_mask.store(mask, std::memory_order_relaxed);
        }
    }
}

// Returns a copy, so the caller can walk it without the lock. Unused entries are included and have
// page 0; the caller has to skip them.
std::array<std::pair<u64, u64>, 64> HotPagesSnapshot() {
    HotPages& table = HotTable();
    std::scoped_lock lock{table.mutex};
    return table.entries;
}

// Turns the remembered page numbers into addresses starting at `half`, for pages read within the
// last `age` frames. A stored 3 with half 0x20000000 becomes 0x20002000, as the stored number is
// one too high by design.
std::vector<u64> ArenaLearnedPages(u64 half, u64 frame, u64 age) {
    ArenaReads& table = ArenaTable();
    std::vector<u64> pages;
    {
        std::scoped_lock lock{table.mutex};
        for (const auto& [page, seen] : table.entries) {
            if (page > 0 && seen + age >= frame) {
                pages.push_back(half + static_cast<u64>(page - 1) * kReadbackPage);
            }
        }
    }
    // Table order follows the replacement of entries, not addresses, so the result is sorted
    // before it goes out. The lock is already released here.
    std::ranges::sort(pages);
    return pages;
}

u64 ArenaGuestReadFaults() {
    return ArenaTable().count.load(std::memory_order_relaxed);
}

void NoteArenaPageRead(u64 address) {
    NoteArenaRead(address);
}

// Returns a recently read page that a write touches, or 0 for none. The tests run from cheap to
// dear: an atomic mask, the arena bounds, the chunk bits, and only then the table under its lock.
// With several matches it returns the first in table order, not the lowest address.
u64 HotPageWrittenBy(u64 addr, u64 size) {
    HotPages& table = HotTable();
    const u64 mask = table.region_mask.load(std::memory_order_relaxed);
    if (mask == 0 || size == 0) {
        return 0;
    }
    // Last byte of the write, included, and held at the top of the address space. For an address
    // 0x1000 below the top and size 0x2000, the sum would wrap to a small value and the
    // comparisons below would miss the write.
    const u64 end = size - 1 > ~u64{0} - addr ? ~u64{0} : addr + (size - 1);
    const u64 lo = g_arena_lo.load(std::memory_order_relaxed);
    const u64 hi = g_arena_hi.load(std::memory_order_relaxed);
    if (addr >= lo && end < hi) {
        return 0;
    }
    u64 chunks = ~u64{0};
    // A write of 64 MiB or more touches at least 64 chunks in a row and so covers every bit; the
    // all-ones value stands for it without a loop. A shorter write at 0x12FFFFF0 of 0x100 bytes
    // ends at 0x130000EF and sets bits 47 and 48, for chunks 0x12F and 0x130.
    if (size <= 0x3FFFFFF) {
        chunks = 0;
        for (u64 c = addr >> 20; c <= (end >> 20); ++c) {
            chunks |= u64{1} << (c & 63);
        }
    }
    if ((chunks & mask) == 0) {
        return 0;
    }
    const u64 frame = FaultMonitor::present_count.load(std::memory_order_relaxed);
    std::scoped_lock lock{table.mutex};
    for (const auto& [page, page_frame] : table.entries) {
        // The exact test. It filters out chunks that merely share a bit, and pages that have aged
        // since the mask was last stored.
        if (page != 0 && page_frame + 16 >= frame && page <= end && addr < page + kReadbackPage) {
            return page;
        }
    }
    return 0;
}

namespace {

// Enters a guest read in the read trackers (command-processor thread).
void NoteGuestRead(u64 address, u64 size) {
    if (Switches().arena_read_prefetch) {
        NoteArenaRead(address);
    }
    if (Switches().hot_prefetch_at_write) {
        // At most 4096 bytes are entered, so a long read leaves its beginning in the table and not
        // its whole length.
        NoteHotPage(address, std::min<u64>(size, kReadbackPage));
    }
}

} // namespace

// Chooses between resolving on the command processor's thread and the job road. The command
// processor resolves in place, since it cannot wait for itself. A guest thread posts the whole
// resolution when offloading is off, or when it writes without permission to offload; otherwise it
// goes through ReadThroughJobs. A guest read takes the job road whatever `allow_offload` says.
void BufferCache::ReadMemory(u64 address, u64 size, bool from_write, bool allow_offload) {
    // A guest thread comes here from its fault handler: on its side only
    // atomic counters and the clock; the read trackers (locks), the
    // resolution and the statistics line (logging) run in the bodies posted
    // to the command processor.
    const bool cp = OnCpThread();
    Count(cp ? Counter::CpFaults : Counter::GuestFaults);
    const bool guest_read = !from_write && !cp;
    const u64 start = guest_read ? ReadbackSteadyNs() : 0;
    if (cp || !Common::ReadbackOffload::g_enabled || (from_write && !allow_offload)) {
        if (cp) {
            ResolveFaultSync(address, size, from_write,
                             Common::ReadbackOffload::Origin::CommandProcessor);
            Common::ReadbackOffload::MaybeLog();
        } else {
            RunOnCp([this, address, size, from_write, guest_read] {
                if (guest_read) {
                    NoteGuestRead(address, size);
                }
                ResolveFaultSync(address, size, from_write, Common::ReadbackOffload::Origin::Guest);
                Common::ReadbackOffload::MaybeLog();
            });
        }
    } else {
        ReadThroughJobs(address, size, from_write, guest_read);
    }
    // Covers the whole stay of the guest read, including the hand-over to the command processor,
    // on either road.
    if (guest_read) {
        FaultMonitor::rf_guest_ns.fetch_add(ReadbackSteadyNs() - start, std::memory_order_relaxed);
    }
}

// Serves a guest fault in three steps per pass: a body on the command processor prepares the
// download, this thread waits for the GPU, and a second body finishes it. The bodies capture
// locals by reference and their results are read right after the call, so RunOnCp must not return
// before the body has run.
void BufferCache::ReadThroughJobs(u64 address, u64 size, bool from_write, bool note_read) {
    // Raised for the whole loop and lowered once at the end. The loop is left by `break` alone; a
    // `return` inside it would leave the count too high and the saved kind unrestored.
    guest_waiters.fetch_add(1, std::memory_order_acq_rel);
    const s32 saved_kind = FaultMonitor::t_sendcmd_kind;
    const u64 spin = Common::ReadbackOffload::SpinWaitNs();
    u64 attempt = 0;
    FaultTicket ticket{};
    // The measurements of ORVANE_READBACK_LATENCY and the game main
    // thread's census, counted in the command processor's finish.
    const bool latency = Common::ReadbackOffload::g_latency_enabled;
    const bool main_census = Core::Switches::fault_census && FaultMonitor::t_is_game_main;
    // Copied on the guest thread before anything is posted, because the finish body runs on the
    // command processor's thread and has to report the values of the faulting one.
    const u64 fault_rip = Common::ReadbackOffload::t_read_fault_rip;
    const bool in_memset = Common::ReadbackOffload::t_in_hle_memset;
    const u64 start = latency ? ReadbackSteadyNs() : 0;
    u32 passes = 0;
    u64 serve = 0;
    u64 wait_start = 0;
    u64 wait_end = 0;
    u64 wait_cycles = 0;
    u64 recording_tick = 0;
    bool at_once = false;
    for (;;) {
        // The kind follows the step this thread is in: 0 while preparing, 1 while settling an
        // earlier job, 2 while finishing. The caller's value comes back after the loop.
        FaultMonitor::t_sendcmd_kind = 0;
        RunOnCp([&] {
            if (latency) {
                serve = ReadbackSteadyNs();
            }
            if (main_census) {
                recording_tick = scheduler.CurrentTick();
            }
            // The exchange clears the flag on the first pass, so a read that is prepared again
            // after a settle or a retry enters the trackers once.
            if (std::exchange(note_read, false)) {
                NoteGuestRead(address, size);
            }
            ticket = PrepareFaultDownload(address, size, from_write);
            // Finds the job record so that this thread can copy the bytes itself. That is left out
            // when the results are verified, when the ticket asks for a settle first, and when the
            // ticket already has its job. The search of `fault_jobs` runs in this body, on the
            // command processor's thread.
            if (Core::Switches::fault_guest_copy && !Common::ReadbackOffload::g_verify_enabled &&
                ticket.job_id != 0 && ticket.settle_first == 0 && ticket.job == nullptr) {
                for (FaultJob& job : fault_jobs) {
                    if (job.state == JobPending && job.id == ticket.job_id) {
                        ticket.job = &job;
                        break;
                    }
                }
            }
            if (ticket.job_id == 0) {
                Common::ReadbackOffload::MaybeLog();
            }
        });
        // Id 0 means there is no job to wait for and the fault needs nothing more from this loop.
        // The statistics line was offered in the body above, because no finish body follows.
        if (ticket.job_id == 0) {
            break;
        }
        // Counts waits, including those for a job that only had to be settled. `attempt` below
        // counts just the retried finishes.
        ++passes;
        const bool timed = latency || Common::ReadbackOffload::g_profile_enabled;
        wait_start = timed ? ReadbackSteadyNs() : 0;
        const u64 wait_cycles_start = main_census ? __rdtsc() : 0;
        const bool done = WaitTicket(ticket, spin, &at_once);
        wait_end = timed ? ReadbackSteadyNs() : 0;
        if (Common::ReadbackOffload::g_profile_enabled) {
            Count(Counter::GuestWaitNs, wait_end - wait_start);
        }
        // The ticket names an earlier job that is in the way. Once that job is settled, the ticket
        // is cleared and the fault is prepared from the start, without using up one of the
        // retries.
        if (ticket.settle_first != 0) {
            FaultMonitor::t_sendcmd_kind = 1;
            const u64 id = ticket.job_id;
            RunOnCp([this, id] { SettlePendingJob(id); });
            ticket = {};
            continue;
        }
        // The guest copies the staged bytes only from a finished copy; else
        // the command processor's finish waits and copies them.
        if (Core::Switches::fault_guest_copy && ticket.job != nullptr && done) {
            GuestCopyFaultJob(*ticket.job);
        }
        FaultMonitor::t_sendcmd_kind = 2;
        // Writes are not retried. With a limit of 2, the finishes of attempts 0 and 1 may ask for
        // another round, and the third is told that it may not.
        const bool may_retry = !from_write && attempt < Core::Switches::fault_veto_retry;
        bool retry = false;
        // A copy of the id goes into the body by value, while the rest is captured by reference.
        const u64 id = ticket.job_id;
        RunOnCp([&, id] {
            if (main_census) {
                // Read inside the body, so the figure includes the time until the command
                // processor took the request, not just the GPU wait.
                wait_cycles = __rdtsc() - wait_cycles_start;
            }
            retry = FinishFaultDownload(id, address, size, from_write, may_retry);
            // Latency, census and the log belong to the finish that ends the fault. A finish that
            // asks for a retry records nothing here.
            if (!retry) {
                if (latency) {
                    RecordFaultLatency(ticket, passes, start, serve, wait_start, wait_end, at_once,
                                       address, fault_rip, in_memset);
                }
                if (main_census) {
                    M2NoteMainWait(ticket, wait_cycles, recording_tick);
                }
                Common::ReadbackOffload::MaybeLog();
            }
        });
        if (!retry) {
            break;
        }
        ticket = {};
        ++attempt;
    }
    guest_waiters.fetch_sub(1, std::memory_order_acq_rel);
    FaultMonitor::t_sendcmd_kind = saved_kind;
}

// Waits on the guest thread for a job's tick, for a bounded spin once the job is submitted. True
// means the tick was seen done; false means nothing is known and the command processor has to do
// the waiting. `at_once` is written only after a timeline was found, and tells whether the first
// look already succeeded.
bool BufferCache::WaitTicket(FaultTicket& ticket, u64 spin_ns, bool* at_once) {
    // A slot left for the guest is submitted by the submitter thread on the
    // guest's claim, unless the command processor took it over; either way
    // the job's tick is stored before its submit state says submitted.
    if (ticket.guest_submit != 0 && ticket.job != nullptr) {
        // Without a successful claim there is no submission to wait for on this side, so the rest
        // is left to the finish.
        if (!GuestSubmitFaultJob(*ticket.job)) {
            return false;
        }
        // This loop has no deadline and is not covered by `spin_ns`: it ends when the job reaches
        // one of the two submitted states. The pass number goes to HandOffPause so that the pause
        // can depend on how long the wait has lasted.
        for (u32 pass = 0;; ++pass) {
            const s32 state = ticket.job->submit_state.load(std::memory_order_seq_cst);
            if (state == GuestSubmitted || state == Submitted) {
                break;
            }
            HandOffPause(pass);
        }
        // To be read only after the loop: the tick is valid once the submit state says submitted,
        // and the ticket's earlier value may predate it.
        ticket.tick = ticket.job->tick;
    }
    // The job's timeline: the main stream, a readback queue or the
    // async-compute stream.
    Vulkan::MasterSemaphore* timeline = scheduler.GetMasterSemaphore();
    // The async-compute mark is tested before the offload mark, so a ticket with both waits on the
    // async-compute timeline. A tick is meaningful only on its own timeline; compared with another
    // it could look done too early.
    if (ticket.on_asc != 0) {
        timeline = scheduler.GetAscSemaphore();
    } else if (ticket.offloaded != 0) {
        ReadbackQueue* queue = GetReadbackQueue(ticket.on_arena_retry != 0 ? 2 : ticket.lane);
        timeline = queue != nullptr ? &queue->Semaphore() : nullptr;
    }
    if (timeline == nullptr) {
        // No such timeline: the command processor's finish waits instead.
        return false;
    }
    // No Vulkan call here: a guest thread comes from its fault handler, where
    // the driver's waits (which may allocate) are not safe. It watches the
    // timeline's known value for the spin time; the command processor's
    // finish (or settle) waits for what is not done by then.
    const Vulkan::MasterSemaphore& semaphore = *timeline;
    // Tag 9 marks a wait for an earlier job to be settled, tag 1 a wait for the fault's own
    // download.
    WaitTag tag{ticket.settle_first != 0 ? 9u : 1u, 0};
    if (semaphore.IsTickDone(ticket.tick)) {
        if (at_once != nullptr) {
            *at_once = true;
        }
        return true;
    }
    if (at_once != nullptr) {
        *at_once = false;
    }
    // With no spin time the ticket gets the single look above and then goes to the command
    // processor.
    if (spin_ns == 0) {
        return false;
    }
    const u64 deadline = ReadbackSteadyNs() + spin_ns;
    do {
        // Sixteen pauses between looks ease the load on the core and on the shared value. The
        // deadline is tested after the look, so at least one more look happens even with a very
        // short spin time.
        for (int i = 0; i < 16; ++i) {
            __builtin_ia32_pause();
        }
        if (semaphore.IsTickDone(ticket.tick)) {
            return true;
        }
    } while (ReadbackSteadyNs() < deadline);
    return false;
}

// Brings the GPU's bytes down and waits for them before returning. Pending jobs over the range are
// settled first, wide writes are cut down to their GPU-written part, very long ranges are split,
// and the remaining range is widened for reads and downloaded from its buffer. It calls itself for
// the narrowed and split ranges.
void BufferCache::ResolveFaultSync(u64 address, u64 size, bool from_write,
                                   Common::ReadbackOffload::Origin origin) {
    // Nothing to resolve for an empty range, a null address or one beyond the limit. A range that
    // runs over the limit is shortened, which also keeps the later sums from wrapping.
    if (size == 0 || address == 0 || address >= kAddressLimit) {
        return;
    }
    size = std::min(size, kAddressLimit - address);
    if (from_write) {
        NoteWriteFaultOverlap(address, size);
    } else {
        NoteDiagRead(address);
    }
    if (from_write) {
        SettleOverlappingJobs(address, size);
    } else {
        // A read may be widened by ResolveFaultWindow, so jobs are settled over the largest window
        // it could choose, not just over the faulting bytes. A 4-byte read at 0x12345 with a 64
        // KiB window settles from 0x10000 to 0x20000.
        const u64 widen = ReadFaultWindowSize();
        const u64 w =
            size >= 1 && size <= kSmallRead && widen > kDefaultWindow ? widen : kDefaultWindow;
        const u64 begin = address & ~(w - 1);
        SettleOverlappingJobs(begin, AlignUp(address + size, w) - begin);
    }
    // A wide write (an unmap, a host write) needs a buffer only over its
    // GPU-written bytes, not over all of its range: those come down, then
    // the whole range lands as a CPU write.
    if (from_write && size > kDefaultWindow) {
        // Outer bounds of the GPU-written bytes. If there are none, `lo` stays above `hi`.
        u64 lo = ~u64{0};
        u64 hi = 0;
        WalkGpuWritten(address, size, [&](u64 begin, u64 end) {
            lo = std::min(lo, begin);
            hi = std::max(hi, end);
        });
        // Taken when nothing is GPU-written or when the written part leaves an end of the range
        // uncovered. If the written part spans the whole range, the code below handles it; that
        // also ends the recursion, since the narrowed range is spanned by its own bounds.
        if (lo >= hi || lo > address || hi < address + size) {
            if (lo < hi) {
                ResolveFaultSync(lo, hi - lo, true, origin);
            }
            if (memory_tracker->IsRegionGpuModified(address, size)) {
                MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
                memory_tracker->ClearRegionGpuModified(address, size);
            }
            memory_tracker->MarkRegionCpuModified(address, size);
            return;
        }
    }
    // Buffers are at most 4 GiB; a longer range is resolved in pieces.
    constexpr u64 kPiece = u64{1} << 31;
    // Splitting at 2 GiB also keeps the size within the u32 that FindBuffer takes. A 5 GiB range
    // becomes pieces of 2, 2 and 1 GiB, and each goes through the whole function, settling
    // included.
    if (size > kPiece) {
        for (u64 done = 0; done < size; done += kPiece) {
            ResolveFaultSync(address + done, std::min(kPiece, size - done), from_write, origin);
        }
        return;
    }
    Buffer& buffer = slots[FindBuffer(address, static_cast<u32>(size))];
    const bool offload = Common::ReadbackOffload::g_enabled;
    const bool guest = origin == Common::ReadbackOffload::Origin::Guest;
    const auto count_sync = [&](const DownloadTimings& t) {
        Count(guest ? Counter::GuestSync : Counter::CpSync);
        Count(guest ? Counter::GuestSyncWaitNs : Counter::CpSyncWaitNs, t.total_ns);
        Count(guest ? Counter::GuestSyncSubmitNs : Counter::CpSyncSubmitNs, t.submit_ns);
        Count(guest ? Counter::GuestSyncGpuWaitNs : Counter::CpSyncGpuWaitNs, t.gpu_wait_ns);
    };
    const bool profile = Common::ReadbackOffload::g_profile_enabled;
    if (from_write && offload) {
        // Optional extra download around a write, before the write's own. Mode '2' takes the
        // aligned 64 KiB window across all buffers in it: a write of 0x200 bytes at 0x12F00
        // fetches 0x10000 to 0x20000. The wider window needs its own settling, as the earlier one
        // covered just the write.
        if (Core::Switches::write_fault_widen == '2') {
            const u64 begin = address & ~(kDefaultWindow - 1);
            const u64 bytes = AlignUp(address + size, kDefaultWindow) - begin;
            SettleOverlappingJobs(begin, bytes);
            DownloadWindowMultiBuffer(begin, bytes);
        } else if (Core::Switches::write_fault_widen == '1') {
            // Passing false asks for the window a read would get. It stays inside this buffer and
            // is used only if it is larger than the write itself.
            const auto [begin, bytes] = ResolveFaultWindow(buffer, address, size, false);
            if (bytes > size) {
                SettleOverlappingJobs(begin, bytes);
                DownloadTimings timings;
                // Also false here: the neighbouring bytes come down but were not written by the
                // CPU, so their pages must not become CPU-modified. The write's own range is
                // marked in the steps that follow.
                if (DownloadBufferMemory(buffer, begin, bytes, false,
                                         profile ? &timings : nullptr) &&
                    profile) {
                    count_sync(timings);
                }
            }
        }
    }
    // Exact range for a write, widened window for a read. After a widened write download above,
    // this one may find nothing left, and the write is then completed by CompleteEmptyWriteFault.
    const auto [begin, bytes] = ResolveFaultWindow(buffer, address, size, from_write);
    if (!from_write && PrefetchMode() != 0) {
        PrefetchNoteWindow(begin, bytes);
    }
    DownloadTimings timings;
    const bool downloaded =
        DownloadBufferMemory(buffer, begin, bytes, from_write, profile ? &timings : nullptr);
    if (downloaded && profile) {
        count_sync(timings);
    }
    if (from_write && !downloaded) {
        // Whatever the offload says: a write that found nothing to download
        // is completed here, or its page would stay watched and the guest
        // would fault on it again forever.
        CompleteEmptyWriteFault(address, size);
    }
}

// Downloads the GPU-written bytes of a range from one buffer and waits for them. It returns false
// if there was nothing to copy, even though page marks may have been cleared on the way;
// ResolveFaultSync uses that to complete empty writes.
bool BufferCache::DownloadBufferMemory(Buffer& buffer, u64 address, u64 size, bool from_write,
                                       DownloadTimings* timings) {
    std::vector<FaultCopy> copies;
    // Only the guest ranges are used here. The staging offsets do not matter, because
    // DownloadPieces lays out its own ring space.
    CollectFaultCopies(address, size, copies, 0);
    const u64 buffer_end = buffer.CpuAddr() + buffer.SizeBytes();
    std::vector<DownloadPiece> pieces;
    pieces.reserve(copies.size());
    u64 total = 0;
    for (const FaultCopy& copy : copies) {
        // The walk rounds to whole pages and can reach past the buffer, while the copy offset is
        // relative to the buffer's start. Without the clip the subtraction could underflow or the
        // copy run past its end.
        const u64 lo = std::max(copy.guest_addr, buffer.CpuAddr());
        const u64 hi = std::min(copy.guest_addr + copy.size, buffer_end);
        if (lo < hi) {
            pieces.push_back({&buffer, lo - buffer.CpuAddr(), lo, hi - lo});
            total += hi - lo;
        }
    }
    if (pieces.empty()) {
        // Pages marked GPU-modified without GPU-written bytes hold nothing
        // to bring down: they stop being GPU-modified (lifting their read
        // protection), and a write's pages become CPU-modified, so that
        // the faulting access can go on.
        if (memory_tracker->IsRegionGpuModified(address, size)) {
            MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
            memory_tracker->ClearRegionGpuModified(address, size);
            if (from_write) {
                memory_tracker->MarkRegionCpuModified(address, size);
            }
        }
        return false;
    }
    FaultMonitor::download_calls.fetch_add(1, std::memory_order_relaxed);
    FaultMonitor::download_bytes.fetch_add(total, std::memory_order_relaxed);
    // Taken before DownloadPieces, which submits the batch being recorded; afterwards the current
    // tick would belong to a later batch than these copies.
    const u64 tick = scheduler.CurrentTick();
    if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
    }
    for (const DownloadPiece& piece : pieces) {
        LaneProbeTouchFaultCopy(piece.guest_addr, piece.guest_addr + piece.size, tick);
    }
    if (GfxAccessNotesOn()) {
        for (const DownloadPiece& piece : pieces) {
            buffer.NoteGfxAccess(tick, 0, piece.guest_addr, piece.size, 14, nullptr);
        }
    }
    DownloadPieces(pieces, Switches().download_barrier, 6, timings);
    // The marks are cleared after the bytes have been written to guest memory. Clearing lifts the
    // read protection, so doing it earlier would let another thread read old bytes without a
    // fault. Here as in the other places, the epoch is raised before the GPU-modified bits are
    // cleared.
    MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
    for (const FaultCopy& copy : copies) {
        gpu_ranges.Subtract(copy.guest_addr, copy.size);
    }
    memory_tracker->ClearRegionGpuModified(address, size);
    if (from_write) {
        memory_tracker->MarkRegionCpuModified(address, size);
    }
    return true;
}

// Downloads the GPU-written bytes of a window from all buffers registered over it, where
// DownloadBufferMemory serves a single buffer. It does not mark pages CPU-modified, and returns
// false if the window holds nothing to copy.
bool BufferCache::DownloadWindowMultiBuffer(u64 address, u64 size) {
    CheckCpThread(1);
    if (size == 0 || address >= kAddressLimit) {
        return false;
    }
    size = std::min(size, kAddressLimit - address);
    std::vector<Buffer*> buffers;
    {
        // The lock object is created unlocked and taken only when the switch asks for it. If
        // taken, it is released at the end of this block, before any GPU work.
        std::shared_lock lock{ranges_lock, std::defer_lock};
        if (Core::Switches::buffer_ranges_lock) {
            lock.lock();
        }
        auto it = registered_ranges.upper_bound(address);
        // A range that contains the address may start before it, so the search steps back by one.
        // With ranges at 0x1000 and 0x9000 and address 0x3000, upper_bound gives 0x9000 and the
        // step back reaches 0x1000.
        if (it != registered_ranges.begin()) {
            --it;
        }
        for (; it != registered_ranges.end() && it->first < address + size; ++it) {
            const auto& [end, id] = it->second;
            // The end test drops the stepped-back range when it stops before the window. The
            // search in `buffers` keeps a buffer that appears under several ranges from being
            // downloaded twice.
            if (end > address && std::ranges::find(buffers, &slots[id]) == buffers.end()) {
                buffers.push_back(&slots[id]);
            }
        }
    }
    std::vector<DownloadPiece> pieces;
    u64 total = 0;
    for (Buffer* buffer : buffers) {
        const u64 lo = std::max(address, buffer->CpuAddr());
        const u64 hi = std::min(address + size, buffer->CpuAddr() + buffer->SizeBytes());
        if (lo >= hi) {
            continue;
        }
        gpu_ranges.ForEachInRange(lo, hi - lo, [&](u64 begin, u64 end) {
            pieces.push_back({buffer, begin - buffer->CpuAddr(), begin, end - begin});
            total += end - begin;
        });
    }
    if (pieces.empty()) {
        return false;
    }
    const u64 tick = scheduler.CurrentTick();
    for (const DownloadPiece& piece : pieces) {
        if (g_record_stream == 0) {
            StampUse(piece.buffer->read_tick, piece.buffer->prev_read_tick, tick);
        }
        LaneProbeTouchFaultCopy(piece.guest_addr, piece.guest_addr + piece.size, tick);
        if (GfxAccessNotesOn()) {
            piece.buffer->NoteGfxAccess(tick, 0, piece.guest_addr, piece.size, 14, nullptr);
        }
    }
    FaultMonitor::download_calls.fetch_add(1, std::memory_order_relaxed);
    FaultMonitor::download_bytes.fetch_add(total, std::memory_order_relaxed);
    DownloadPieces(pieces, Common::Switch::Flag(Common::Switch::Env("ORVANE_DOWNLOAD_BARRIER")), 4,
                   nullptr);
    for (const DownloadPiece& piece : pieces) {
        // Runs after the bytes have arrived, and piece by piece, so marks are lifted around
        // downloaded bytes instead of over the whole window.
        MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
        gpu_ranges.Subtract(piece.guest_addr, piece.size);
        memory_tracker->ClearRegionGpuModified(piece.guest_addr, piece.size);
    }
    return true;
}

// Makes the next main-stream work wait for async-compute writes to the bytes about to be copied.
// It first finds the newest lane tick that may have written them, then does nothing if the
// timeline is already far enough past it.
void BufferCache::OrderAfterLaneWriters(std::span<const DownloadPiece> pieces) {
    // Copies recorded on the lane itself follow its writes in its own order.
    if (!scheduler.IsAscLane() || g_record_stream != 0 || pieces.empty()) {
        return;
    }
    Vulkan::MasterSemaphore* asc = scheduler.GetAscSemaphore();
    if (asc == nullptr) {
        return;
    }
    // The lane's lag, as the fault jobs' routing takes it: a writer is done
    // once the async-compute timeline passed it by two.
    constexpr u64 kLaneLag = 2;
    std::vector<FaultCopy> copies;
    copies.reserve(pieces.size());
    for (const DownloadPiece& piece : pieces) {
        copies.push_back({piece.guest_addr, 0, piece.size});
    }
    u64 done = asc->ReadGpuTick();
    // A lower bound of 0 searches the whole kept history, done or not; completion is judged below,
    // with the lag added.
    u64 writer = NewestAscWriter(copies, 0);
    // Writes that left the history cannot be ruled out until the timeline
    // passed them.
    if (asc_retired_tag != 0 && done < asc_retired_tag) {
        writer = std::max(writer, asc_retired_tag);
    }
    if (writer == 0) {
        return;
    }
    // The cached timeline value is tried first, and refreshed only if it is not far enough. With
    // writer 10, value 12 or more needs no wait, and value 11 raises the wait to 12.
    if (done < writer + kLaneLag) {
        asc->Refresh();
        done = asc->ReadGpuTick();
    }
    if (done >= writer + kLaneLag) {
        return;
    }
    // The writer's segment still open goes now (behind the batch being
    // recorded when it waits for that batch); then the raise, which the
    // flush of that cut would otherwise take.
    const Vulkan::Scheduler::AscSegmentView segment = scheduler.Segment();
    if (segment.open && segment.tick <= writer) {
        scheduler.LaneCutNow();
    }
    // The maximum keeps a later wait that something else already asked for; assigning directly
    // could lower it.
    g_main_wait_asc = std::max(g_main_wait_asc, writer + kLaneLag);
    ++prepare_counts.sync_lane_waits;
}

// Copies GPU bytes to guest memory and blocks until they are there. Pieces are packed into rounds;
// a round is recorded, submitted, waited for and written out before the next begins, so the ring
// space of one round is no longer needed when the next is mapped.
void BufferCache::DownloadPieces(std::span<const DownloadPiece> pieces, bool global_barrier,
                                 u32 wait_tag, DownloadTimings* timings) {
    // Bytes an async-compute lane segment wrote come down behind it: its
    // label may reach the guest before the segment reaches the queue.
    OrderAfterLaneWriters(pieces);
    // Rounds of at most the download ring's size; a longer piece is split.
    struct Region {
        Buffer* buffer;
        // While the round is being filled, dstOffset counts from the start of the round. The
        // ring's base is added in `run_round`, as it is not known before the mapping.
        vk::BufferCopy copy;
        u64 guest_addr;
    };
    std::vector<Region> round;
    u64 round_bytes = 0;
    const auto run_round = [&] {
        // Lets the packing loop call this without checking: a first piece that fills a whole round
        // arrives here with nothing collected yet.
        if (round.empty()) {
            return;
        }
        auto [data, base] = download_buffer->Map(round_bytes, kCopyAlign);
        // Declared outside the branch so that the buffer outlives the submission, the wait and the
        // copy to guest memory.
        std::unique_ptr<Buffer> temporary;
        vk::Buffer target = download_buffer->Handle();
        if (data == nullptr) {
            // The ring refused the piece: a buffer of its own takes it.
            temporary =
                std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Download, 0,
                                         vk::BufferUsageFlagBits::eTransferDst, round_bytes);
            data = temporary->MappedData();
            base = 0;
            target = temporary->Handle();
            ASSERT_MSG(data != nullptr, "Download buffer of {} bytes has no host mapping",
                       round_bytes);
        } else {
            download_buffer->Commit();
        }
        for (Region& region : round) {
            region.copy.dstOffset += base;
        }
        // Vulkan does not allow buffer copies inside a render pass, so an open one is ended before
        // recording.
        scheduler.EndRendering();
        {
            const auto borrow = scheduler.BorrowCommandBuffer();
            const vk::CommandBuffer cmdbuf = borrow.Get();
            // Makes any earlier write on this queue visible to the copies, whatever stage made it.
            // The per-buffer barriers below are still recorded.
            if (global_barrier) {
                const vk::MemoryBarrier2 all{
                    vk::PipelineStageFlagBits2::eAllCommands,
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &all, 0, nullptr, 0, nullptr});
            }
            std::vector<vk::BufferCopy> copies;
            // Neighbouring regions with the same source are recorded as one copy command, since a
            // copy command takes a single source buffer. The inner loop moves `i` on, so the outer
            // one has no step of its own.
            for (std::size_t i = 0; i < round.size();) {
                Buffer* source = round[i].buffer;
                if (const auto before =
                        source->GetBarrier(kReadbackTransferRead, kReadbackTransferStage)) {
                    cmdbuf.pipelineBarrier2(
                        vk::DependencyInfo{{}, 0, nullptr, 1, &*before, 0, nullptr});
                }
                copies.clear();
                for (; i < round.size() && round[i].buffer == source; ++i) {
                    copies.push_back(round[i].copy);
                }
                cmdbuf.copyBuffer(source->Handle(), target, copies);
            }
            // Waiting for the GPU does not by itself make transfer writes visible to the CPU. This
            // barrier to the host stage does, for exactly the bytes of this round.
            const vk::BufferMemoryBarrier2 host{vk::PipelineStageFlagBits2::eTransfer,
                                                vk::AccessFlagBits2::eTransferWrite,
                                                vk::PipelineStageFlagBits2::eHost,
                                                vk::AccessFlagBits2::eHostRead,
                                                0,
                                                0,
                                                target,
                                                base,
                                                round_bytes};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &host, 0, nullptr});
        }
        {
            WaitTag tag{wait_tag, 0};
            // Flush and Wait are separate here so that submission and GPU time can be told apart.
            // The tick is read before the flush, which closes the batch it belongs to. Times are
            // added up, so a download of several rounds reports their sum.
            if (timings != nullptr) {
                const u64 t0 = ReadbackSteadyNs();
                const u64 tick = scheduler.CurrentTick();
                scheduler.Flush();
                const u64 t1 = ReadbackSteadyNs();
                scheduler.Wait(tick);
                const u64 t2 = ReadbackSteadyNs();
                timings->total_ns += t2 - t0;
                timings->submit_ns += t1 - t0;
                timings->gpu_wait_ns += t2 - t1;
            } else {
                scheduler.Finish();
            }
        }
        for (const Region& region : round) {
            // `data` points at the start of the round, while dstOffset now includes the base. With
            // base 0x4000 and offset 0x4040 the bytes lie at data + 0x40.
            Core::Memory()->TryWriteBackingDownload(
                region.guest_addr, data + (region.copy.dstOffset - base), region.copy.size);
        }
        round.clear();
        round_bytes = 0;
    };
    for (const DownloadPiece& piece : pieces) {
        for (u64 done = 0; done < piece.size;) {
            const u64 bytes = std::min(piece.size - done, kDownloadSize);
            // Sizes are counted rounded up to 64, so each copy starts aligned: after a 100-byte
            // piece the next one starts at offset 128. When the next part would not fit, the
            // collected round runs first and the part opens a new one.
            if (round_bytes + AlignUp(bytes, kCopyAlign) > kDownloadSize) {
                run_round();
            }
            round.push_back({piece.buffer,
                             vk::BufferCopy{piece.buffer_offset + done, round_bytes, bytes},
                             piece.guest_addr + done});
            round_bytes += AlignUp(bytes, kCopyAlign);
            done += bytes;
        }
    }
    // The last round is usually only partly full and was not run by the loop.
    run_round();
}

// Returns the newest lane tick above `done_below` whose noted writes overlap one of the copies, or
// 0 if none is found. The answer covers just the last kAscHistory ticks, so 0 does not rule out
// older writers.
u64 BufferCache::NewestAscWriter(std::span<const FaultCopy> copies, u64 done_below) const {
    if (copies.empty()) {
        return 0;
    }
    u64 newest = 0;
    for (u64 i = 0; i < kAscHistory; ++i) {
        newest = std::max(newest, asc_history[i].tick);
    }
    u64 low = ~u64{0};
    u64 high = 0;
    for (const FaultCopy& copy : copies) {
        low = std::min(low, copy.guest_addr);
        high = std::max(high, copy.guest_addr + copy.size);
    }
    // Walks back from the newest noted tick, so the first overlap found is the answer. The second
    // condition stops the walk after one turn of the ring.
    for (u64 j = newest; j > done_below && newest - j < kAscHistory; --j) {
        const AscWriteSlot& slot = asc_history[j % kAscHistory];
        // The ring slot may hold another tick, because nothing was noted for this one; its ranges
        // must not be taken for tick j.
        if (slot.tick != j) {
            continue;
        }
        // Quick rejection by outer bounds. Leaving it out when `done_below` is 0 does not change
        // the result, since the ranges are compared below anyway.
        if (done_below != 0 && (slot.low >= high || low >= slot.high)) {
            continue;
        }
        for (const auto& [begin, end] : slot.ranges) {
            for (const FaultCopy& copy : copies) {
                // Both ranges exclude their end: 0x1000 to 0x2000 and 0x2000 to 0x3000 touch but
                // do not overlap.
                if (begin < copy.guest_addr + copy.size && copy.guest_addr < end) {
                    return j;
                }
            }
        }
    }
    return 0;
}

u64 BufferCache::AscDoneBelow(u64 margin) const {
    // Without an async-compute stream nothing completes there.
    (void)margin;
    return 0;
}

// Adds a written range to the history slot of its tick. The first note of a tick resets the slot
// and drops what an older tick left there; later notes widen the bounds and append their range
// unmerged.
void BufferCache::NoteAscBatchWrite(u64 tick, u64 begin, u64 end) {
    AscWriteSlot& slot = asc_history[tick % kAscHistory];
    if (slot.tick != tick) {
        slot = AscWriteSlot{};
        slot.tick = tick;
    }
    slot.low = std::min(slot.low, begin);
    slot.high = std::max(slot.high, end);
    slot.ranges.emplace_back(begin, end);
}

// Chooses how much to download around a fault. Writes keep their exact range. Small reads get the
// configured window if its GPU-written bytes fit the staging budget, other reads get 64 KiB, and
// both are cut to the buffer.
std::pair<u64, u64> BufferCache::ResolveFaultWindow(const Buffer& buffer, u64 addr, u64 size,
                                                    bool is_write) {
    if (is_write) {
        return {addr, size};
    }
    const u64 widen = ReadFaultWindowSize();
    const auto window = [&](u64 w) -> std::pair<u64, u64> {
        const u64 buffer_begin = buffer.CpuAddr();
        const u64 buffer_end = buffer_begin + buffer.SizeBytes();
        // A range that is not wholly inside the buffer is returned unchanged. The size is tested
        // before it is subtracted, so the last comparison cannot underflow.
        if (addr < buffer_begin || size > buffer_end - buffer_begin ||
            addr - buffer_begin > buffer.SizeBytes() - size) {
            return {addr, size};
        }
        // For a buffer from 0x14000 to 0x40000, a 4-byte read at 0x15000 and a 64 KiB window, the
        // result starts at 0x14000 and ends at 0x20000, which is 0xC000 bytes.
        const u64 begin = std::max(buffer_begin, addr & ~(w - 1));
        const u64 end = std::min(buffer_end, AlignUp(addr + size, w));
        return {begin, end - begin};
    };
    const u64 w = size >= 1 && size <= kSmallRead ? widen : kDefaultWindow;
    const auto widened = window(w);
    if (w == kDefaultWindow || widened.second == 0) {
        return widened;
    }
    // The budget counts GPU-written bytes, not the size of the window, so a wide window with few
    // written bytes is still accepted.
    StagingBudget budget;
    WalkGpuWritten(widened.first, widened.second,
                   [&](u64 begin, u64 end) { budget.Add(end - begin); });
    if (budget.fits) {
        return widened;
    }
    LOG_INFO(Render, "Read-fault window exceeded staging capacity; using 64 KiB");
    return window(kDefaultWindow);
}

// Appends one copy per GPU-written range and returns the next free staging offset, so calls can be
// chained. From offset 0, ranges of 100 and 64 bytes go to offsets 0 and 128, and 192 is returned.
u64 BufferCache::CollectFaultCopies(u64 addr, u64 size, std::vector<FaultCopy>& out,
                                    u64 staging_offset) {
    WalkGpuWritten(addr, size, [&](u64 begin, u64 end) {
        out.push_back({begin, staging_offset, end - begin});
        staging_offset += AlignUp(end - begin, kCopyAlign);
    });
    return staging_offset;
}

// Reports the byte ranges that lie in GPU-modified pages and are also in `gpu_ranges`. The request
// is widened to whole pages, so results can begin before `addr` or end after the range. `func`
// runs with the region's lock held and should just collect, as the callers here do. A range across
// a region border is reported in two parts.
void BufferCache::WalkGpuWritten(u64 addr, u64 size, const std::function<void(u64, u64)>& func) {
    if (size == 0 || addr >= MemoryTracker::kAddressLimit) {
        return;
    }
    const u64 end = std::min(PageSpan(addr, size).second, MemoryTracker::kAddressLimit);
    for (u64 cursor = addr & ~(kReadbackPage - 1); cursor < end;) {
        const u64 index = cursor >> MemoryTracker::kRegionBits;
        const u64 base = index << MemoryTracker::kRegionBits;
        const u64 piece_end = std::min(end, base + MemoryTracker::kRegionSize);
        const u64 first = (cursor - base) / kReadbackPage;
        const u64 last = (piece_end - base) / kReadbackPage;
        cursor = piece_end;
        MemoryTracker::Region* region = memory_tracker->RegionAt(index);
        // No region object means nothing is tracked there, so no page can be marked GPU-modified.
        if (region == nullptr) {
            continue;
        }
        pthread_mutex_lock(&region->lock);
        MemoryTracker::Mask snapshot = region->gpu_modified;
        // Pieces that touch one another across runs are one range.
        u64 open_begin = 0;
        // Zero means that no range is open. An open range is reported when the next one does not
        // touch it, or after the last page.
        u64 open_end = 0;
        for (u64 page = first; page < last;) {
            if (!snapshot.Test(page)) {
                ++page;
                continue;
            }
            u64 run_end = page;
            while (run_end < last && snapshot.Test(run_end)) {
                ++run_end;
            }
            const u64 run_begin = base + page * kReadbackPage;
            gpu_ranges.ForEachInRange(run_begin, (run_end - page) * kReadbackPage,
                                      [&](u64 lo, u64 hi) {
                                          if (open_end == lo && open_end != 0) {
                                              open_end = hi;
                                              return;
                                          }
                                          if (open_end != 0) {
                                              func(open_begin, open_end);
                                          }
                                          open_begin = lo;
                                          open_end = hi;
                                      });
            page = run_end;
        }
        // The last range has no successor to push it out, so it is reported here, before the lock
        // is released.
        if (open_end != 0) {
            func(open_begin, open_end);
        }
        pthread_mutex_unlock(&region->lock);
    }
}

// Hands over a host-mapped staging buffer, reusing a released one before creating another. The
// result is null when the limit is reached or the mapping failed, so callers need another way for
// that case.
std::unique_ptr<Buffer> BufferCache::AcquireFaultStaging() {
    if (!free_staging.empty()) {
        std::unique_ptr<Buffer> staging = std::move(free_staging.back());
        free_staging.pop_back();
        return staging;
    }
    if (staging_created >= kMaxStaging) {
        return nullptr;
    }
    auto staging =
        std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Download, 0,
                                 vk::BufferUsageFlagBits::eTransferDst, FaultStagingSize());
    if (staging->MappedData() == nullptr) {
        LOG_ERROR(Render, "ReadbackOffload: staging buffer is not host mapped");
        return nullptr;
    }
    // Counted only once the mapping is known to work, so a failed attempt does not use up one of
    // the places.
    ++staging_created;
    return staging;
}

// The buffer can be handed out again by the next acquire, so it must come back only after the GPU
// has finished copying into it and its bytes have been read. Null is accepted and ignored.
void BufferCache::ReleaseFaultStaging(std::unique_ptr<Buffer> staging) {
    if (staging != nullptr) {
        free_staging.push_back(std::move(staging));
    }
}

u64 BufferCache::FaultStagingSize() {
    // The namespace has to be named: an unqualified call would find this member first and call
    // itself without end.
    return VideoCore::FaultStagingSize();
}

// Records the copies into staging with the barriers around them, and neither submits nor waits.
// Handles and barriers are captured by value, so the recorded function does not depend on this
// call's locals; the regions are passed to RecordArrays separately.
void BufferCache::RecordFaultCopiesAsync(vk::Buffer source, u64 source_size, vk::Buffer staging,
                                         std::span<const vk::BufferCopy> regions,
                                         std::optional<vk::BufferMemoryBarrier2> after) {
    const vk::BufferMemoryBarrier2 third = after.value_or(vk::BufferMemoryBarrier2{});
    const bool has_third = after.has_value();
    // Recording closes the open transfer group of the command buffer first.
    scheduler.RecordArrays(
        [source, source_size, staging, third, has_third](vk::CommandBuffer cmdbuf,
                                                         std::span<const vk::BufferCopy> copies) {
            // Covers the whole source buffer and any earlier write to it, without asking the
            // buffer's own barrier tracking as DownloadPieces does.
            const vk::BufferMemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                                  vk::AccessFlagBits2::eMemoryWrite,
                                                  vk::PipelineStageFlagBits2::eTransfer,
                                                  vk::AccessFlagBits2::eTransferRead,
                                                  VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED,
                                                  source,
                                                  0,
                                                  source_size};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &before, 0, nullptr});
            cmdbuf.copyBuffer(source, staging, copies);
            // Makes the copied bytes visible to CPU reads of the mapped staging memory once the
            // submission is done.
            const vk::BufferMemoryBarrier2 host{vk::PipelineStageFlagBits2::eTransfer,
                                                vk::AccessFlagBits2::eTransferWrite,
                                                vk::PipelineStageFlagBits2::eHost,
                                                vk::AccessFlagBits2::eHostRead,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                staging,
                                                0,
                                                VK_WHOLE_SIZE};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &host, 0, nullptr});
            // The caller's own barrier comes last, so that it can order later work after these
            // copies. Without one, nothing is recorded here.
            if (has_third) {
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0,
                                                           nullptr, 1, &third, 0, nullptr});
            }
        },
        regions);
}

} // namespace VideoCore
