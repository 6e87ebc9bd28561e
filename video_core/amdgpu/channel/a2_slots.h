// The A2 DCB slot table and worker pool state: every draw command buffer
// (DCB) the split front begins while A2 is on is announced in one of 256
// slots; an A2 worker claims it by ticket, translates stretches of its draws
// and publishes them in the slot; the back follows the DCB in the slot,
// replays what was published and frees the slot. The front only announces,
// only the back frees.
//
// The workers and the back live with the translator (vk_a2_workers.cpp,
// vk_a2_back.cpp); the front's announcement is here, so that the command
// processor needs nothing of the renderer for it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/lean_stretch.h"

namespace Vulkan::A2 {
struct Stretch;
class StretchTranslator;
} // namespace Vulkan::A2

namespace AmdGpu::CpSplit {
class Channel;
struct RecordHeader;
} // namespace AmdGpu::CpSplit

namespace AmdGpu {

enum class A2SlotState : u32 {
    Free = 0,
    Announced = 1,
    Translating = 2,
    Finished = 3,
    TakenWhole = 4,
};

inline constexpr u32 kA2Slots = 256;
inline constexpr u32 kA2StretchesPerDcb = 128;
inline constexpr u32 kA2Doorbells = 16;
inline constexpr u32 kA2MaxWorkers = 8;
inline constexpr u64 kA2NoPosition = Lean::kNoLeanPos;
// The DCB-begin record's register snapshot (dwords): 4,096 config
// registers from 0x2000, 1,024 context from 0xA000, 1,024 user-config from
// 0xC000.
inline constexpr u32 kA2SnapshotDwords = 6144;
// Worker status words: phase in bits 28-31, DCB number in bits 0-27.
inline constexpr u32 kA2PhaseIdle = 0;
inline constexpr u32 kA2PhaseWaitDcb = 1;
inline constexpr u32 kA2PhaseTranslate = 2;
inline constexpr u32 kA2PhaseCaughtUp = 3;
constexpr u32 A2Status(u32 phase, u32 dcb) {
    return (phase << 28) | (dcb & 0x0FFFFFFF);
}

// The DCB-begin record's head (24 bytes); the snapshot follows when
// `snapshot_dwords` is 6,144.
struct A2DcbBeginHead {
    u64 address;
    u32 dwords;
    u32 has_ccb;
    u32 snapshot_dwords;
    u32 sequence;
};
static_assert(sizeof(A2DcbBeginHead) == 24);

// Set when the back executed a record that may write memory (a dispatch, a
// callable, a posted packet other than the exempt DMA_DATA form, a followed
// lean record writing memory) since the last stretch replay: the next replay
// records a global barrier first and clears it. Back thread only.
bool& A2BarrierNeeded();

struct A2Entry {
    // What the back needs beside a published stretch: the record the lean
    // workers publish as well (end position, state word, register deltas,
    // render key, the lean run's start).
    using Side = Lean::StretchSide;
};

struct A2DcbSlot {
    // Written by the front.
    // (`dcb`, `begin_pos`, `refused` and `walked` are atomics read and
    // written relaxed: a worker may look at a slot the front refills.)
    alignas(64) std::atomic<u32> state{0};
    std::atomic<u32> dcb{0};
    std::atomic<u64> begin_pos{0};
    std::atomic<u32> refused{0}; // the worker found no matching register snapshot
    // Written by the worker.
    alignas(64) std::atomic<u32> stretch_count{0};
    std::atomic<u64> progress{0};
    std::atomic<u64> walked{0}; // ring position the worker reached last
    // Written by the back.
    alignas(64) std::atomic<u64> back_wait_seq{0};
    std::atomic<u32> cancel{0};
    // The published stretches (owned; the worker stores, the back frees) and
    // their side records, sized once when the back starts the pool.
    alignas(64) std::vector<Vulkan::A2::Stretch*> stretches;
    std::vector<A2Entry::Side> sides;

    A2SlotState State(std::memory_order order = std::memory_order_acquire) const {
        return static_cast<A2SlotState>(state.load(order));
    }
};

struct A2Pool {
    struct alignas(64) Word {
        std::atomic<u32> value{0};
    };
    alignas(64) std::atomic<u32> next_claim{0};
    alignas(64) std::atomic<u32> begun{0};
    std::array<Word, kA2Doorbells> doorbells{};
    alignas(64) std::atomic<u8> stop{0};
    // Worker statistics, never reset.
    std::atomic<u64> translate_ticks{0};
    std::atomic<u64> dcbs_taken{0};
    std::atomic<u64> draws_walked{0};
    std::atomic<u64> translator_ticks{0};
    std::atomic<u64> wait_dcb_ticks{0};
    std::atomic<u64> caught_up_ticks{0};
    std::atomic<u64> parked_ticks{0};
    std::atomic<u64> cuts_back{0};
    std::atomic<u64> cuts_front{0};
    std::atomic<u64> stretch_cap{0};
    std::atomic<u64> seq_breaks{0};
    std::atomic<u64> cancels{0};
    std::array<std::atomic<u32>, kA2MaxWorkers> status{};
    std::vector<std::jthread> threads;
    std::mutex translators_mutex;
    std::vector<Vulkan::A2::StretchTranslator*> translators;
    // The refusal counts of the translators of workers that have ended
    // (under `translators_mutex`), so that the census stays cumulative.
    std::array<u64, 32> retired_refusals{};
    std::atomic<u8> started{0};
    // The channel the workers read (the main split channel).
    std::atomic<CpSplit::Channel*> channel{nullptr};
};

// ORVANE_A2: 1 or 2 for exactly "1" or "2", else 0 (A2 off); read once.
int A2SplitMode();

// The process-wide table and pool.
A2DcbSlot& A2Slot(u32 dcb);
A2Pool& A2PoolState();

// The front's claim of the slot of DCB `dcb` at the start of a top-level
// DCB with A2 on, in two steps around its DCB-begin record:
//
// `A2FrontWaitForSlot`, before the record is reserved, waits while the slot
// is still held by the DCB 256 earlier (publishing what the front has
// committed, waking parked workers and counting the wait as the front's).
// Returns the TSC ticks waited.
//
// `A2FrontAnnounce`, once the record is reserved at ring position
// `begin_pos` and before it is committed, fills the slot, marks it announced,
// publishes `dcb` in `begun` and wakes the waiting workers (the DCB's
// doorbell with `claim_wake`, else everyone waiting on `begun`). The back
// takes a begin record whose slot is free for one of a DCB A2 never saw, and
// passes it without freeing the slot: the slot must be announced before the
// record can be published. (Should the slot still be held, it waits as
// above; only committed records are published then, never this one.) Returns
// the TSC ticks it waited.
u64 A2FrontWaitForSlot(CpSplit::Channel& channel, u32 dcb);
u64 A2FrontAnnounce(CpSplit::Channel& channel, u32 dcb, u64 begin_pos, bool claim_wake);

// Writes the DCB-begin record `head` (its snapshot from the register words
// `regs` when `head.snapshot_dwords` is `kA2SnapshotDwords`) and, with
// `announce`, claims and announces its slot for DCB `head.sequence` around
// it as above. Returns the record's ring position.
u64 A2FrontBegin(CpSplit::Channel& channel, const A2DcbBeginHead& head, const u32* regs,
                 bool announce, bool claim_wake);

// Test-only pause points of the front's claim (unset in the product).
struct A2FrontTestHooks {
    // Runs with the DCB number once its slot is free, before it is filled.
    std::function<void(u32 dcb)> before_announce;
};
A2FrontTestHooks& A2FrontHooks();

// Wakes every worker sleeper of the pool: `begun` (moved by 0x40000000), the
// doorbells (with `claim_wake`) and the channel's worker wake word. `stop`
// is set first.
void A2WakeForStop(bool claim_wake);

// Sizes the stretch and side arrays of every slot (once, at the pool's start).
void A2SizeSlotArrays();

// The A2 route's entry points (vk_a2_workers.cpp, vk_a2_back.cpp): a
// worker's body ("orvane:A2Worker{}", index 0-7), the stop of the lean and
// A2 pools after the back loop, and the back's entry for every record with
// A2 on (the command processor's `a2_execute` executor).
class Liverpool;
void A2WorkerLoop(std::stop_token stop, u32 index);
void A2Shutdown();
void A2Execute(Liverpool& liverpool, const CpSplit::RecordHeader& header);

// Puts the table and the pool back to their state at load (tests; no
// worker may run). Stretches still held are not freed: the caller frees them.
void A2ResetForTest();

} // namespace AmdGpu
