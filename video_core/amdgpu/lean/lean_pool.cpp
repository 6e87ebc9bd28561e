// The lean worker pool: its start, the claim loop of each worker, the L2 and
// shadow jobs with the early stop and its register-only completion, the
// worker's wait for the back, and the shut-down.
#include "video_core/amdgpu/lean/lean_pool.h"

#include <cstring>
#include <immintrin.h>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/lean/lean_events.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/lean/lean_xl.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu::Lean {

namespace {

// The snapshot's three register windows.
struct LeanSnapshotWindow {
    // Both members count dwords: the first is a register index, the second a length that Load
    // turns into bytes with `* 4`.
    u32 first;
    u32 count;
};
// The snapshot holds these windows back to back in this order, so whoever fills it must use the
// same order and sizes. The config window lies at dword 0, the context window at 4096 and the
// uconfig window at 5120, which makes 6144 dwords in all.
constexpr std::array<LeanSnapshotWindow, 3> kLeanSnapshotWindows{{
    {kConfigRegBase, 4096},
    {kContextRegBase, 1024},
    {kUconfigRegBase, 1024},
}};

constexpr u32 kLeanClaimPolls = 2047;
constexpr u64 kLeanEarlyStopLines = 8;

// Shutdown raises the pool's flag first and requests the tokens later, so a worker can leave on
// either one.
bool LeanStopping(const Pool& pool, const std::stop_token& token) {
    return token.stop_requested() || pool.stop.load(std::memory_order_acquire) != 0;
}

// Waits until `begun` reaches `ticket`; false when the pool stops first.
// With claim doorbells the worker spins for the claim spin time, then sleeps
// on its ticket's doorbell with the value it read before testing again.
// Without them it polls with a pause, then sleeps on `begun`: a worker that
// yielded instead would hold a core away from the renderer's threads for
// every yield of its wait (the idle workers wait here between jobs).
bool LeanAwaitTicket(Pool& pool, u32 ticket, const std::stop_token& token) {
    // The signed difference keeps the test right when the 32-bit counter wraps: with `begun` at 2
    // and ticket 0xFFFFFFFF the difference is 3, so the ticket is reached; with `begun` at 3 and
    // ticket 5 it is -2, so it is not.
    const auto reached = [&] {
        return static_cast<s32>(pool.begun.load(std::memory_order_acquire) - ticket) >= 0;
    };
    if (pool.config.claim_wake) {
        // Tickets that differ by a multiple of kDoorbells share a bell, so a ring can be meant for
        // another ticket. The loop therefore tests `begun` again after each wake, with a fresh
        // spin time.
        std::atomic<u32>& bell = pool.doorbells[ticket % kDoorbells].value;
        for (;;) {
            const u64 spin_from = CpSplit::Tsc();
            while (!reached() && !LeanStopping(pool, token) &&
                   CpSplit::Tsc() - spin_from < pool.config.claim_spin_ticks) {
                _mm_pause();
            }
            // The bell must be read before the last test. Publish stores `begun` first and the
            // bell second, so a job that arrives after this read changes the bell and the wait
            // below returns at once. With the two swapped, a ring between them would be missed and
            // the worker would sleep on.
            const u32 ring = bell.load(std::memory_order_acquire);
            if (reached() || LeanStopping(pool, token)) {
                return !LeanStopping(pool, token);
            }
            bell.wait(ring, std::memory_order_acquire);
        }
    }
    u32 seen = pool.begun.load(std::memory_order_acquire);
    u32 polls = 0;
    while (static_cast<s32>(seen - ticket) < 0) {
        if (LeanStopping(pool, token)) {
            return false;
        }
        if (++polls <= kLeanClaimPolls) {
            _mm_pause();
        } else {
            // This sleeps only while `begun` still equals `seen`. The poll count is not reset, so
            // a worker woken for an earlier ticket goes straight back to sleep without another
            // round of pauses.
            pool.begun.wait(seen, std::memory_order_acquire);
        }
        seen = pool.begun.load(std::memory_order_acquire);
    }
    // A stop wins over a reached ticket, because Shutdown itself moves `begun` forward and a
    // ticket can look reached with no job behind it.
    return !LeanStopping(pool, token);
}

// The state of one worker thread, living on that thread's stack. The registers are a private copy,
// so replaying a buffer does not alter the slot's snapshot, and the parser with its caches is kept
// from job to job.
struct LeanWorker {
    LeanWorker(Pool& pool_, u32 index_, bool l2_) : pool{pool_}, index{index_}, l2{l2_} {}

    Pool& pool;
    u32 index;
    std::unique_ptr<Parser> parser;
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    std::unique_ptr<CpSplit::Channel> shadow;
    std::vector<u32> reread;
    L2Context context;
    bool l2 = false;
    std::unique_ptr<XlTranslator> translator;
    LeanXl xl;

    // Prepares the private registers and the chain for one job, and must run before either kind of
    // parse. Both are overwritten here, so nothing of the previous job's register state carries
    // over.
    void Load(JobSlot& slot, u32 ticket, ChainState& chain) {
        u32 at = 0;
        for (const LeanSnapshotWindow& window : kLeanSnapshotWindows) {
            std::memcpy(&(*regs)[window.first], slot.snapshot.data() + at, window.count * 4);
            at += window.count;
        }
        chain = slot.chain;
        // The copied chain brings the slot's register pointer with it, so it is redirected to the
        // private registers after the copy.
        chain.registers = regs.get();
        // Gives the job a starting generation of its own: ticket 3 yields 0x8000000000300000, and
        // the next ticket starts 0x100000 higher. A 32-bit ticket shifted by 20 ends at bit 51, so
        // it cannot disturb the marker in bit 63.
        chain.vertex_input_generation = (u64{ticket} << 20) | (u64{1} << 63);
    }

    // Parses one job into the channel that shares the slot's index, works past early stops, and
    // closes the channel with a JobEnd record. The context is filled first so that L2Wait, called
    // on this thread during the job, knows which channel and job to wait for.
    void RunL2(JobSlot& slot, u32 ticket, ChainState& chain) {
        CpSplit::Channel& channel = *pool.channels[ticket % kJobSlots];
        context.channel = &channel;
        context.job = ticket;
        pool.l2_jobs.fetch_add(1, std::memory_order_relaxed);
        LeanStats::g_l2.Add(LeanStats::L2::Jobs);
        if (translator != nullptr) {
            LeanXlReset(xl, ticket, slot, channel, *regs);
            channel.SetHooks(&LeanXlDrawHook, &LeanXlPrePublish, &xl);
        }
        // The span covers the copied dwords, not just those before the cut, because a packet's
        // checks may read up to kLeanReadPastCut dwords beyond it.
        const std::span<const u32> dcb{slot.dcb, slot.copied};
        // The job's waits on its channel (a full ring, the run-ahead depth)
        // go to the window; the quiet job channels keep counting them.
        const u64 full_waits = channel.GetStats().full_waits;
        const u64 depth_waits = channel.GetStats().depth_waits;
        const u64 begin = CpSplit::Tsc();
        parser->SetStart(0);
        parser->SetGuestBase(slot.guest);
        slot.result = parser->Parse(dcb, slot.cut, chain, channel);
        g_lean_phase[2].fetch_add(CpSplit::Tsc() - begin, std::memory_order_relaxed);
        parser->FlushPhases(index);
        // A copy, so that `slot.result` keeps the outcome of the first parse while the loop below
        // moves on.
        ParseResult stopped = slot.result;
        // With a cut of 100 and a draw refused at 40 whose body is 5 dwords, `next` is 46: dwords
        // 40 to 45 are replayed dry, then normal parsing resumes at 46. The loop ends when a parse
        // reaches the cut, and `chain` carries the registers from one parse to the next.
        while (stopped.stop_position != slot.cut) {
            const u64 early = pool.early_stops.fetch_add(1, std::memory_order_relaxed);
            LeanStats::g_l2.Add(LeanStats::L2::EarlyStops);
            if (early < kLeanEarlyStopLines) {
                LOG_CRITICAL(Render,
                             "Lean L2 EARLY STOP: DCB {} stop {} at dw {} (opcode {:#x}), cut {} "
                             "of {} dw",
                             ticket, StopName(stopped.stop), stopped.stop_position, stopped.opcode,
                             slot.cut, slot.dwords);
            }
            // The front parses none of the chunk: a draw the worker refused
            // goes for its register state only and the parse goes on after
            // it, so that the draws after it are not lost. Any other stop
            // completes the rest up to the cut for its register state.
            const u32 at = stopped.stop_position;
            const u32 header = at < dcb.size() ? dcb[at] : 0;
            // Computed in 64 bits so the sum cannot wrap before it is compared with the cut; the
            // extra 1 is the header dword.
            const u64 next = at + u64{BodyLength(header)} + 1;
            // Skipping a single packet needs a stop that came from deciding the draw, not from the
            // static packet check, and a type-3 header with a nonzero body that ends at or before
            // the cut. Otherwise the dry parse runs all the way to the cut.
            const bool one_draw = at < dcb.size() && !IsStaticStop(stopped.stop) &&
                                  (header >> 30) == 3 && BodyLength(header) != 0 &&
                                  next <= slot.cut;
            const u32 dry_cut = one_draw ? static_cast<u32>(next) : slot.cut;
            parser->SetStart(at);
            // The start and dry settings stay in the parser until changed, so both are put back
            // after the call; otherwise later draws would also be parsed dry.
            parser->SetDry(true);
            const ParseResult rest = parser->Parse(dcb, dry_cut, chain, channel);
            parser->SetDry(false);
            parser->SetStart(0);
            pool.register_only.fetch_add(1, std::memory_order_relaxed);
            pool.register_only_dry.fetch_add(rest.dry_draws, std::memory_order_relaxed);
            LeanStats::g_l2.Add(LeanStats::L2::RegisterOnly);
            LeanStats::g_l2.Add(LeanStats::L2::RegisterOnlyDry, rest.dry_draws);
            // If even the dry parse falls short, the registers beyond that point are unknown, so
            // the job gives up here and still gets its JobEnd record.
            if (rest.stop_position != dry_cut) {
                LOG_CRITICAL(Render,
                             "Lean L2: register-only completion of DCB {} stopped at {} ({}), "
                             "cut {}",
                             ticket, rest.stop_position, StopName(rest.stop), dry_cut);
                break;
            }
            // The dry parse has already covered everything up to the cut, so there is nothing left
            // to resume.
            if (!one_draw) {
                break;
            }
            parser->SetStart(dry_cut);
            stopped = parser->Parse(dcb, slot.cut, chain, channel);
            parser->SetStart(0);
            parser->FlushPhases(index);
        }
        // The translator is finished and the hooks removed before JobEnd is reserved, so the hooks
        // see the job's own records and not its end marker.
        if (translator != nullptr) {
            LeanXlFinish(xl);
            channel.SetHooks(nullptr, nullptr, nullptr);
        }
        // The channel's counters run on across jobs, so the values taken before the parse are
        // subtracted to leave this job's share.
        LeanStats::g_l2.Add(LeanStats::L2::ChannelFullWaits,
                            channel.GetStats().full_waits - full_waits);
        LeanStats::g_l2.Add(LeanStats::L2::DepthWaits,
                            channel.GetStats().depth_waits - depth_waits);
        // Reached on every way out of the loop above, so a consumer finds the end of the job even
        // when parsing gave up early.
        channel.Reserve(CpSplit::RecordType::JobEnd, 0);
        channel.Commit();
        channel.Publish();
        // From here until the next job L2Wait returns at once on this thread, as there is no
        // channel to wait for.
        context.channel = nullptr;
    }

    // Parses the job into the private channel, whose records are discarded; what remains is the
    // event list the tap collects in the slot. Whichever side finishes with the slot second runs
    // the comparison and frees it.
    void RunShadow(JobSlot& slot, ChainState& chain) {
        shadow->SetRecordTap(&slot.worker_events, &EventSink);
        parser->SetStart(0);
        parser->SetGuestBase(slot.guest);
        slot.result = parser->Parse({slot.dcb, slot.copied}, slot.cut, chain, *shadow);
        shadow->SetRecordTap(nullptr, nullptr);
        shadow->Publish();
        ConsumeAll(shadow.get());
        parser->FlushPhases(index);
        // The guest's buffer now: a DCB rewritten since the front read it
        // (or one that can no longer be read) is not compared.
        if (slot.guest != 0) {
            reread.resize(slot.dwords);
            // An empty buffer counts as read without touching guest memory. A failed read marks
            // the slot as changed, and the `||` below then skips hashing the stale scratch
            // contents.
            const bool read =
                slot.dwords == 0 || GuestMemory::Read(slot.guest, reread.data(), slot.dwords * 4);
            slot.changed = !read || XXH3_64bits(reread.data(), slot.dwords * 4) != slot.front_hash;
        } else {
            slot.changed = XXH3_64bits(slot.dcb, slot.dwords * 4) != slot.front_hash;
        }
        // Adds the worker's bit and leaves the previous value in `flags`. If that was 1, the other
        // side had already finished, so the worker compares and frees the slot; if it was 0, the
        // slot stays taken with flags at 2. A failed exchange reloads `flags` before the next try.
        u32 flags = slot.flags.load(std::memory_order_acquire);
        while (!slot.flags.compare_exchange_weak(flags, flags | 2, std::memory_order_acq_rel)) {
        }
        if (flags == 1) {
            if (pool.config.compare != nullptr) {
                pool.config.compare(slot);
            }
            slot.flags.store(0, std::memory_order_release);
            // The state is cleared last: once it reads 0 the slot can be reused, so the comparison
            // must be over and the flags already reset.
            slot.state.store(0, std::memory_order_release);
        }
    }

    // Marks all published records as done without acting on them, which makes room in the ring. It
    // takes a void pointer because it also serves as the channel's publish hook.
    static void ConsumeAll(void* channel_pointer) {
        auto* const channel = static_cast<CpSplit::Channel*>(channel_pointer);
        while (const CpSplit::RecordHeader* header = channel->Next()) {
            channel->Done(header);
        }
    }

    // Builds the parser and channels on the worker's own thread, then claims and runs jobs until
    // the pool stops. The thread-local pointers set here refer to this object, so they are cleared
    // before it goes away.
    void Loop(const std::stop_token& token) {
        Common::SetCurrentThreadName(fmt::format("orvane:LeanWorker{}", index).c_str());
        Common::FaultMonitor::MarkPlacementKind(Common::FaultMonitor::PlacementKind::LeanWorker);
        t_lean_worker = true;
        Env env = pool.config.worker_env;
        env.l2 = l2 ? 1 : 0;
        env.draw_tag = pool.config.draw_tag ? 1 : 0;
        parser = std::make_unique<Parser>(env);
        if (l2 && pool.a2_lean != 0 && pool.config.make_translator != nullptr) {
            // Worker indexes end at 7, so translator numbers from 16 up do not collide with them.
            translator = pool.config.make_translator(index + 16);
            xl.translator = translator.get();
            xl.pool = &pool;
            xl.a2_mode = pool.config.a2_mode;
            xl.exchange_lists = (pool.config.perdraw & 6) != 0;
        }
        if (l2) {
            context.pool = &pool;
            t_lean_l2_ctx = &context;
            t_lean_l2_wait = &L2Wait;
        }
        shadow = std::make_unique<CpSplit::Channel>(4u << 20);
        shadow->SetQuiet(true);
        // Nothing else consumes the private channel: its records are done
        // as soon as they are published, and a full ring publishes.
        shadow->SetDepth(~0u);
        shadow->SetHooks(nullptr, &ConsumeAll, shadow.get());
        ChainState chain;
        while (!LeanStopping(pool, token)) {
            // The ticket is claimed before its job exists, so each job number belongs to exactly
            // one worker and the wait that follows is for that job alone.
            const u32 ticket = pool.next_claim.fetch_add(1, std::memory_order_acq_rel);
            const u64 begin = CpSplit::Tsc();
            if (!LeanAwaitTicket(pool, ticket, token)) {
                break;
            }
            g_lean_phase[0].fetch_add(CpSplit::Tsc() - begin, std::memory_order_relaxed);
            Common::FaultMonitor::SampleEmuPlacement(index);
            JobSlot& slot = pool.slots[ticket % kJobSlots];
            // Jobs that are kJobSlots apart share a slot, so both the state and the job number
            // must match. The acquire load of the state comes first, so the job number is read
            // after it.
            if (slot.state.load(std::memory_order_acquire) != 1 || slot.job != ticket) {
                pool.dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const u64 load = CpSplit::Tsc();
            Load(slot, ticket, chain);
            g_lean_phase[1].fetch_add(CpSplit::Tsc() - load, std::memory_order_relaxed);
            if (l2) {
                RunL2(slot, ticket, chain);
            } else {
                RunShadow(slot, chain);
            }
        }
        t_lean_l2_ctx = nullptr;
        t_lean_l2_wait = nullptr;
        t_lean_worker = false;
    }
};

} // namespace

// The default is 4 and the result lies in 1 to 8: a setting of 0, 1 or a negative number gives 1,
// and 12 gives 8.
u32 WorkerCount(const char* value) {
    if (value == nullptr) {
        return 4;
    }
    const int count = Common::Switch::Number(value, 4);
    return count < 2 ? 1 : count > 8 ? 8 : static_cast<u32>(count);
}

// Created at the first call; the language makes that initialisation happen once even when threads
// race for it.
Pool& GlobalPool() {
    static Pool pool;
    return pool;
}

// Sets up everything the workers read without a lock (the configuration, the mode flags, the
// channels and the slots' vectors) before the first thread is created. Changing any of it later
// would race with them.
void Start(Pool& pool, const PoolConfig& config) {
    pool.started.store(1, std::memory_order_release);
    pool.config = config;
    pool.stop.store(0, std::memory_order_release);
    const Env& env = config.worker_env;
    // Without the renderer's graphics services no worker could decide a
    // draw: the two-level mode stays off.
    const bool l2 = config.lean_mode == 2 && env.services != nullptr && env.split_on != 0 &&
                    env.split_mode2 != 0 && env.split_verify == 0 && env.segment_builder == 0 &&
                    !config.draw_tag && !config.dispatch_sync_stats && !config.hazard_stats;
    pool.l2_live = l2 ? 1 : 0;
    pool.a2_lean = l2 && config.a2_mode != 0 ? 1 : 0;
    if (l2) {
        for (auto& channel : pool.channels) {
            channel = std::make_unique<CpSplit::Channel>(kJobChannelBytes);
            channel->SetQuiet(true);
            channel->SetDepth(config.depth);
            if (pool.a2_lean != 0) {
                // Run-ahead posts no longer publish the job channel: its
                // publications cut stretches.
                channel->SetPubBatch(0xFFFFFFFF);
            }
        }
    }
    if (pool.a2_lean != 0) {
        for (JobSlot& slot : pool.slots) {
            slot.stretches.resize(kJobStretches);
            slot.sides.resize(kJobStretches);
        }
    }
    LOG_INFO(Render, "Lean L2: {} ({} job channels of 1 MB)", l2 ? "on" : "OFF (config)",
             l2 ? kJobSlots : 0);
    const u32 count = WorkerCount(config.workers);
    LeanStats::g_l2.v[static_cast<u32>(LeanStats::L2::Workers)].store(count);
    for (u32 i = 0; i < count; ++i) {
        // The pool is captured by reference and must outlive its threads, while the index and mode
        // are copied because the loop variable changes.
        pool.threads.emplace_back([&pool, i, l2](std::stop_token token) {
            LeanWorker worker{pool, i, l2};
            worker.Loop(token);
        });
    }
    LOG_INFO(Render, "Lean: {} shadow parse workers started (mode {})", count, config.lean_mode);
}

// Announces a job. The slot must be completely filled before this call, because the release store
// of `begun` is what lets a waiting worker go on to read it.
void Publish(Pool& pool, u32 job) {
    pool.begun.store(job, std::memory_order_release);
    if (pool.config.claim_wake) {
        std::atomic<u32>& bell = pool.doorbells[job % kDoorbells].value;
        bell.store(job, std::memory_order_release);
        // All sleepers on the bell are woken, since a single wake could pick a worker holding
        // another ticket, which would go back to sleep while the right one slept on.
        bell.notify_all();
    } else {
        pool.begun.notify_all();
    }
}

// Raises the stop flag before waking anyone, so that a woken worker finds it set, and returns once
// all threads have been joined.
void Shutdown(Pool& pool) {
    pool.stop.store(1, std::memory_order_release);
    // An atomic wait returns only when the value has changed, so a notification alone would leave
    // the sleepers asleep; the doorbells are moved for the same reason.
    pool.begun.fetch_add(kShutdownStep, std::memory_order_acq_rel);
    pool.begun.notify_all();
    if (pool.config.claim_wake) {
        for (Pool::Doorbell& bell : pool.doorbells) {
            bell.value.fetch_add(1, std::memory_order_acq_rel);
            bell.value.notify_all();
        }
    }
    for (std::jthread& thread : pool.threads) {
        // All threads are asked to stop before the first join, so they wind down side by side.
        thread.request_stop();
    }
    for (std::jthread& thread : pool.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    pool.threads.clear();
    pool.started.store(0, std::memory_order_release);
}

// Blocks the worker until the back is on this job and has done every record committed so far, or
// until the pool stops. In the latter case it returns without the records being done.
void L2Wait(void* context_pointer) {
    auto* const context = static_cast<L2Context*>(context_pointer);
    if (context == nullptr || context->channel == nullptr || context->pool == nullptr) {
        return;
    }
    Pool& pool = *context->pool;
    CpSplit::Channel& channel = *context->channel;
    const u64 begin = CpSplit::Tsc();
    // Committed records must be published first: the back cannot finish records it has not been
    // shown, and the wait would not end.
    channel.Publish();
    const u64 target = channel.CommittedSeq();
    const std::chrono::nanoseconds spin{channel.BackSpinNs()};
    const auto spin_from = std::chrono::steady_clock::now();
    bool napping = false;
    // Both conditions are needed, as the back may still be following an earlier job and reach this
    // channel later.
    for (u64 i = 0; pool.following.load(std::memory_order_acquire) != context->job ||
                    channel.DoneSeq() < target;
         ++i) {
        if (pool.stop.load(std::memory_order_acquire) != 0) {
            break;
        }
        // The clock is read on one pass in 64 (first at i = 63) to keep the spin cheap. Once the
        // spin time is over `napping` stays set, and the remaining passes sleep for kWaitNap.
        if (!napping && ((i & 63) != 63 || std::chrono::steady_clock::now() - spin_from < spin)) {
            _mm_pause();
        } else {
            napping = true;
            std::this_thread::sleep_for(kWaitNap);
        }
    }
    const u64 waited = CpSplit::Tsc() - begin;
    pool.wait_ticks.fetch_add(waited, std::memory_order_relaxed);
    LeanStats::g_l2.Add(LeanStats::L2::FaultWaits);
    LeanStats::g_l2.Add(LeanStats::L2::FaultWaitCycles, waited);
}

} // namespace AmdGpu::Lean
