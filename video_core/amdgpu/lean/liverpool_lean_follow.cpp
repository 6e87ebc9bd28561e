// The back's follow of a lean job: a DCB-reference record stands in the
// main ring where the front handed a chunk of a DCB to a lean worker; the
// back executes the records of the job's channel in its place, as the
// worker publishes them, folds register runs and tries the stretches the
// worker published, and frees the job slot in every case.
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/lean/lean_follow_stats.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"

namespace AmdGpu {

namespace {

using CpSplit::Channel;
using CpSplit::RecordHeader;
using CpSplit::RecordType;

// The per-second line's interval at the nominal 3.5 GHz.
constexpr u64 kFollowSecondTicks = 3'500'000'000ull;
// The fifth dword that, in a kFollowDmaData packet, exempts it from counting as a memory write;
// FollowWritesMemory compares the whole dword, so one differing bit brings the barrier back.
constexpr u32 kFollowExemptDmaWord = 0x3022C;
constexpr u32 kFollowDmaData = 0x50;
// Has to equal kXlA2CodeOffset, the payload offset the worker's side puts the code at; the two
// constants are separate, so a change to one needs the other.
constexpr u32 kFollowA2CodeOffset = 124;

// A negative `forced` follows the environment switch, which is read once at the first call and
// then kept; 0 forces the accounting off and a positive value forces it on.
bool FollowBackCycles(s8 forced) {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_BACK_CYCLES"));
    return forced < 0 ? on : forced != 0;
}

// The per-second line's state of this back thread.
thread_local LeanSecondState t_follow_second;

// Whether a record may write memory (the replay's barrier then comes first).
bool FollowWritesMemory(const RecordHeader& record) {
    // Answers true whenever a write can't be ruled out: a needless barrier costs time, a missed
    // one would let a replay run ahead of the write.
    switch (record.Type()) {
    case RecordType::Dispatch:
    case RecordType::Callable:
        return true;
    case RecordType::Packet: {
        // The test below reads five dwords, so a payload under 20 bytes can't be judged and counts
        // as a write, as does a packet that came from compute.
        if ((record.flags & CpSplit::kPacketFromCompute) != 0 || record.PayloadBytes() < 20) {
            return true;
        }
        u32 words[5];
        std::memcpy(words, record.Payload(), sizeof(words));
        // Bits 8 to 15 of a PM4 header hold the opcode: 0xC0055000 gives 0x50. Both the opcode and
        // the fifth dword must match for the packet to be exempt.
        return ((words[0] >> 8) & 0xFF) != kFollowDmaData || words[4] != kFollowExemptDmaWord;
    }
    default:
        return false;
    }
}

using LeanStats::Back;
using LeanStats::L3;

// A back-cycle account of the follow: its process-wide total and the back
// statistics window's (ticks, and the count when `count` is given).
void FollowTicks(LeanTickAccount& account, u64 ticks, Back cycles, const Back* count = nullptr) {
    account.Add(ticks);
    LeanStats::BackCounters& window = LeanStats::BackBlock();
    window.back.Add(cycles, ticks);
    if (count != nullptr) {
        window.back.Add(*count);
    }
}

// A counter kept always, and the lean window's.
void FollowCount(std::atomic<u64>& counter, L3 field, u64 n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
    LeanStats::g_l3.Add(field, n);
}

// A record followed: the process-wide count and the two-level window's.
void FollowRecord() {
    g_lean_follow.followed.fetch_add(1, std::memory_order_relaxed);
    LeanStats::g_l2.Add(LeanStats::L2::WorkerChannelRecords);
}

// A payload under 128 bytes has no room for the code and gives 0, the same value as a taken draw,
// so the caller's bucket 0 can hold both kinds.
u32 FollowA2Code(const RecordHeader& record) {
    if (record.PayloadBytes() < kFollowA2CodeOffset + 4) {
        return 0;
    }
    u32 code = 0;
    std::memcpy(&code, record.Payload() + kFollowA2CodeOffset, 4);
    return code;
}

} // namespace

// Returns true when a line was logged. The first call just records the baselines, since there is
// no earlier point to subtract from.
bool LeanSecondLine(LeanSecondState& state, u64 now, Lean::Pool& pool) {
    const u64 draws = g_lean_follow.old_path_draws.load(std::memory_order_relaxed);
    const u64 replayed = g_lean_follow.replayed.load(std::memory_order_relaxed);
    if (!state.started) {
        state = {true, now, draws, replayed};
        return false;
    }
    // Exactly 3,500,000,000 ticks is still too early; the line needs at least one more.
    if (now - state.last <= kFollowSecondTicks) {
        return false;
    }
    const bool logged = Common::Log::ShouldLog(Common::Log::Level::Info);
    if (logged) {
        // These four counts are drained by the exchange, and just when a line will be printed, so
        // with Info off they keep adding up. The draws and replays stay cumulative and are
        // subtracted from the values kept in `state`.
        const u64 offered = g_lean_follow.front_offered.exchange(0, std::memory_order_relaxed);
        const u64 front_companion =
            g_lean_follow.front_companion.exchange(0, std::memory_order_relaxed);
        const u64 jobs = pool.l2_jobs.exchange(0, std::memory_order_relaxed);
        const u64 lean_companion =
            g_lean_follow.lean_companion.exchange(0, std::memory_order_relaxed);
        LOG_INFO(Render,
                 "Lean second: back cpu {} ({}) clock probe {} ticks (~{:.2f} GHz) | back "
                 "old-path draws {} stretches {} | front P/E {}/{} lean P/E {}/{}",
                 0, "P", 0, 0.0, draws - state.old_path_draws, replayed - state.replayed, offered,
                 front_companion, jobs, lean_companion);
    }
    state = {true, now, draws, replayed};
    return logged;
}

// Consumes one job's channel in the main ring's place. A record goes one of three ways: a register
// run is folded into a stretch's pre-deltas, a draw that opens a stretch is replayed together with
// the whole stretch, or the record is executed singly. However the loop ends, control reaches the
// release of the stretches and the slot below.
void Liverpool::LeanBackFollow(const CpSplit::DcbRefPayload& payload) {
    // The slot bound is tested before it indexes `channels`, so the order of these conditions
    // matters.
    ASSERT_MSG(lean_pool != nullptr && payload.slot < Lean::kJobSlots &&
                   lean_pool->channels[payload.slot] != nullptr,
               "CpSplit: DCB reference to job {} in slot {} without its job channel", payload.job,
               payload.slot);
    Lean::Pool& pool = *lean_pool;
    const bool cycles = FollowBackCycles(lean_back_cycles);
    const u64 entry = cycles ? CpSplit::Tsc() : 0;
    Channel& ch = *pool.channels[payload.slot];
    Lean::JobSlot& slot = pool.slots[payload.slot];
    Channel& main = *split_channel;
    // Tells the worker that the back has reached its job: L2Wait waits for this, and the worker's
    // draw hook reads it too. It has to come before the loop, or a worker waiting after a fault
    // would not see its job followed.
    pool.following.store(payload.job, std::memory_order_release);
    // The front sees everything before the reference as done.
    main.FlushDone();
    lean_following.store(1, std::memory_order_release);
    const bool a2_lean = pool.a2_lean != 0;
    const u32 a2_mode = pool.config.a2_mode;
    if (a2_lean) {
        // Checked once per followed job rather than on a timer, so a line can come later than its
        // interval.
        LeanSecondLine(t_follow_second, CpSplit::Tsc(), pool);
    }
    if (cycles) {
        FollowTicks(g_lean_back_cycles.prologue, CpSplit::Tsc() - entry, Back::PrologueCycles);
    }

    // Index of the first stretch not yet tried or passed over. It only moves forward, which relies
    // on the worker publishing stretches in sequence order. `verifying` is the stretch being
    // checked, or -1 for none.
    u32 next_stretch = 0;
    s32 verifying = -1;
    u64 verify_last = 0;
    u64 idle = 0;
    const std::chrono::nanoseconds spin{main.BackSpinNs()};
    // When the current wait for the next record began, and whether its spin
    // is over.
    std::chrono::steady_clock::time_point spin_from{};
    u32 polls = 0;
    bool napping = false;
    // If the front has already gone, no record is executed, but the slot is still freed below.
    if (!main.HasFrontExited()) {
        while (pool.stop.load(std::memory_order_acquire) == 0) {
            const RecordHeader* record = ch.Next();
            if (record == nullptr) {
                if (early_hook != nullptr) {
                    early_hook(early_hook_context);
                }
                const u64 commands_from = cycles ? CpSplit::Tsc() : 0;
                // Posted commands don't wake this thread, so they are polled in each empty round,
                // before the pause or nap.
                if (ProcessCommands() != 0 && cycles) {
                    FollowTicks(g_lean_back_cycles.guest_commands, CpSplit::Tsc() - commands_from,
                                Back::GuestCommandCycles);
                }
                // Taken after the commands have run, so `idle` holds waiting alone. It is measured
                // even with cycle accounting off, because the two-level statistics below always
                // receive it.
                const u64 wait_from = CpSplit::Tsc();
                if (polls++ == 0) {
                    spin_from = std::chrono::steady_clock::now();
                    napping = false;
                }
                // The clock is read at every 64th poll: polls 1 to 63 just pause, poll 64 compares
                // the elapsed time with the spin limit. Once a nap has begun, `napping` keeps
                // later rounds napping until a record arrives and `polls` returns to 0.
                if (!napping &&
                    ((polls & 63) != 0 || std::chrono::steady_clock::now() - spin_from < spin)) {
                    _mm_pause();
                } else {
                    napping = true;
                    std::this_thread::sleep_for(Lean::kWaitNap);
                }
                idle += CpSplit::Tsc() - wait_from;
                // The `continue` below skips the check at the loop's end, so an empty channel
                // needs its own or the wait would outlast the front.
                if (main.HasFrontExited()) {
                    break;
                }
                continue;
            }
            if (cycles) {
                g_lean_back_cycles.job_records.fetch_add(1, std::memory_order_relaxed);
                LeanStats::BackBlock().back.Add(Back::JobRecordCount);
            }
            const RecordType type = record->Type();
            // Set once a fold or replay has already marked the record done; the single-record path
            // must then leave it alone, or its effect would be applied and its completion reported
            // twice.
            bool taken = false;
            // The register run that ends at the next stretch's first draw:
            // its effect is the stretch's pre-deltas.
            if (type == RecordType::RegWrites && a2_lean && a2_mode == 1) {
                // The acquire pairs with the worker's release when it raises the count: entries
                // below `published` have their stretch and side record in place.
                const s32 published = slot.stretch_count.load(std::memory_order_acquire);
                if (static_cast<s32>(next_stretch) < published) {
                    const Lean::StretchSide& side = slot.sides[next_stretch];
                    const Lean::PublishedStretch* stretch = slot.stretches[next_stretch].get();
                    // The fold applies just when this record is the very start of the run the
                    // worker noted. From the middle of a run, or with no run noted, the records
                    // are executed singly.
                    if (stretch != nullptr && side.lean_pos == ch.ReadPos()) {
                        for (const auto& [reg, value] : side.lean_deltas) {
                            if (reg < kNumRegs) {
                                back_regs->regs.Set(reg, value);
                            }
                        }
                        FollowCount(g_lean_follow.folds, L3::PreDeltaFolds);
                        // With the run at sequence 40 and the stretch's first draw at 47, 7
                        // records are folded and the channel is done through 46. `next_stretch`
                        // stays put, because draw 47 comes next and must still match this stretch.
                        FollowCount(g_lean_follow.folded_records, L3::PreDeltaRecordsFolded,
                                    stretch->first_sequence - record->seq);
                        ch.DoneThrough(side.lean_word, stretch->first_sequence - 1);
                        taken = true;
                    }
                }
            }
            // The normal end of a job. The record is marked done first, so the channel is left
            // fully consumed.
            if (!taken && type == RecordType::JobEnd) {
                ch.Done(record);
                break;
            }
            if (!taken && type == RecordType::Draw && a2_lean) {
                const s32 published = slot.stretch_count.load(std::memory_order_acquire);
                // A stretch can be published after the back has executed its first draw. If it
                // starts at 50 and the back is at 52, it can't be entered midway, so it is passed
                // over and its remaining draws run singly. Its storage is released at the end with
                // the others.
                while (static_cast<s32>(next_stretch) < published &&
                       slot.stretches[next_stretch] != nullptr &&
                       slot.stretches[next_stretch]->first_sequence < record->seq) {
                    ++next_stretch;
                    FollowCount(g_lean_follow.passed_over, L3::SeqSkips);
                }
                if (static_cast<s32>(next_stretch) < published &&
                    slot.stretches[next_stretch] != nullptr &&
                    slot.stretches[next_stretch]->first_sequence == record->seq) {
                    // Advanced before the outcome is known, so each stretch is tried at most once.
                    // After a fallback its later draws run singly too, since none of them equals a
                    // stretch's first sequence.
                    const u32 index = next_stretch++;
                    const Lean::PublishedStretch& stretch = *slot.stretches[index];
                    const u64 tried_from = cycles ? CpSplit::Tsc() : 0;
                    const LeanReplay outcome =
                        lean_follow_hooks.replay != nullptr
                            ? lean_follow_hooks.replay(*this, slot, index, *record)
                            : LeanReplay::Fallback;
                    if (cycles) {
                        constexpr Back kCount = Back::StretchPublishCount;
                        FollowTicks(g_lean_back_cycles.stretch_publish, CpSplit::Tsc() - tried_from,
                                    Back::StretchPublishCycles, &kCount);
                    }
                    // A replay covers the whole stretch, so the channel jumps to its end position
                    // and last sequence, and FollowRecord counts one record for all of it. In
                    // other modes the draw still runs below.
                    if (outcome == LeanReplay::Replayed && a2_mode == 1) {
                        ch.DoneThrough(slot.sides[index].end_pos, stretch.last_sequence);
                        g_lean_follow.replayed.fetch_add(1, std::memory_order_relaxed);
                        FollowRecord();
                        if (pending_commands.load(std::memory_order_acquire) != 0) {
                            ProcessCommands();
                        }
                        taken = true;
                    } else if (outcome == LeanReplay::Verify) {
                        // Verification doesn't replace the draws: they run singly, with the verify
                        // hook called before (false) and after (true) each, until the stretch's
                        // last sequence.
                        verifying = static_cast<s32>(index);
                        verify_last = stretch.last_sequence;
                    }
                }
            }
            if (!taken) {
                const bool is_draw = type == RecordType::Draw;
                const u64 seq = record->seq;
                if (is_draw && a2_lean && verifying >= 0 && lean_follow_hooks.verify != nullptr) {
                    lean_follow_hooks.verify(*this, slot, static_cast<u32>(verifying), *record,
                                             false);
                }
                if (is_draw) {
                    FollowCount(g_lean_follow.old_path_draws, L3::OldPathRecords);
                } else if (FollowWritesMemory(*record)) {
                    A2BarrierNeeded() = true;
                }
                // The mask keeps the index below 64, which leaves the known codes intact: refusal
                // 31 is stored as 32, and 40 and 41 pass unchanged.
                const u32 reason = is_draw ? FollowA2Code(*record) & 63 : 0;
                const u64 run_from = cycles ? CpSplit::Tsc() : 0;
                ExecuteRecordImpl(*record);
                if (cycles) {
                    const u64 ticks = CpSplit::Tsc() - run_from;
                    g_lean_back_cycles.by_type[static_cast<u32>(type) & 31].Add(ticks);
                    LeanStats::BackBlock().job_channels.Add(static_cast<u32>(type) & 31, ticks);
                    if (is_draw) {
                        g_lean_back_cycles.by_reason[reason].Add(ticks);
                        LeanStats::BackBlock().old_path.Add(reason, ticks);
                    }
                }
                if (is_draw && verifying >= 0) {
                    if (a2_lean && lean_follow_hooks.verify != nullptr) {
                        lean_follow_hooks.verify(*this, slot, static_cast<u32>(verifying), *record,
                                                 true);
                    }
                    // Greater-or-equal rather than equal, so verification also ends if the
                    // stretch's last sequence is never met as a draw.
                    if (seq >= verify_last) {
                        verifying = -1;
                    }
                }
                // Marked done after the execution and the verify call: a worker in L2Wait takes
                // done to mean executed, and must not go on before the record's effects exist.
                ch.Done(record);
                FollowRecord();
                if (pending_commands.load(std::memory_order_acquire) != 0) {
                    const u64 commands_from = cycles ? CpSplit::Tsc() : 0;
                    ProcessCommands();
                    if (cycles) {
                        FollowTicks(g_lean_back_cycles.guest_commands,
                                    CpSplit::Tsc() - commands_from, Back::GuestCommandCycles);
                    }
                }
                if (early_hook != nullptr) {
                    early_hook(early_hook_context);
                }
            }
            // Tested after each record, so a front's exit can end the follow in mid-job, with
            // records left in the channel.
            if (main.HasFrontExited()) {
                break;
            }
            polls = 0;
        }
    }

    const u64 loop_end = cycles ? CpSplit::Tsc() : 0;
    lean_following.store(0, std::memory_order_release);
    LeanStats::g_l2.Add(LeanStats::L2::WaitWorkersCycles, idle);
    if (cycles) {
        FollowTicks(g_lean_back_cycles.wait_workers, idle, Back::WaitWorkersCycles);
    }
    if (a2_lean) {
        const s32 published = slot.stretch_count.load(std::memory_order_acquire);
        // Covers replayed, passed-over and untried stretches alike, as the loop above frees none
        // of them. The second bound keeps the index inside the vector whatever the count says.
        for (s32 i = 0; i < published && static_cast<size_t>(i) < slot.stretches.size(); ++i) {
            std::unique_ptr<Lean::PublishedStretch>& stretch = slot.stretches[i];
            if (stretch != nullptr && stretch->tick != nullptr &&
                stretch->tick->load(std::memory_order_acquire) == 0) {
                // Never recorded: the worker may reuse its space at once.
                stretch->tick->store(1, std::memory_order_release);
            }
            stretch.reset();
            slot.sides[i] = {};
        }
        // Zeroed before the slot is freed, so the slot's next job starts with no stretches; a
        // stale count would pair its draws with emptied entries.
        slot.stretch_count.store(0, std::memory_order_release);
    }
    // Must stay the last access to the slot: from here on it can be filled with another job. The
    // release makes the clean-up above visible to whoever sees the 0.
    slot.state.store(0, std::memory_order_release);
    if (cycles) {
        const u64 now = CpSplit::Tsc();
        FollowTicks(g_lean_back_cycles.epilogue, now - loop_end, Back::EpilogueCycles);
        constexpr Back kFollows = Back::FollowCount;
        // Runs from the entry of the follow, so it contains the prologue, waiting, command and
        // epilogue ticks; adding those accounts to it would count them twice.
        FollowTicks(g_lean_back_cycles.total, now - entry, Back::FollowCycles, &kFollows);
    }
}

} // namespace AmdGpu
