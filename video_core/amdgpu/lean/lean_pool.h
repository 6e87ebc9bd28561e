// The lean worker pool: 128 job slots the front fills with DCBs (or leading
// chunks of them) and worker threads ("orvane:LeanWorker{}") that claim them
// by ticket and parse them with their own `Lean::Parser` from a copy of the
// front's register state. In the two-level mode (L2) a worker parses into
// the slot's 1 MiB job channel, which the back follows; in shadow parse it
// parses into a private channel whose records become events the front
// compares with its own parse.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/channel/lean_stretch.h"

namespace AmdGpu {
class XlTranslator;
}

namespace AmdGpu::Lean {

inline constexpr u32 kJobSlots = 128;
inline constexpr u32 kJobChannelBytes = 0x100000;
// The back's wait for a lean worker and a worker's wait for the back (a
// fault's, `L2Wait`) spin as the split back's wait for the front does
// (ORVANE_CP_SPLIT_SPIN_US), then nap this long at a time: the other side's
// progress does not wake them, so a nap bounds how late they see it, a
// posted command or a stop. A nap gives the core up, where a yield would
// keep the waiter runnable beside the thread it waits for and the
// renderer's threads.
inline constexpr auto kWaitNap = std::chrono::microseconds{50};
inline constexpr u32 kSnapshotWords = 6144;
// Shut-down moves `begun` by this much, waking every sleeping worker.
inline constexpr u32 kShutdownStep = 0x40000000;

// ORVANE_LEAN_WORKERS: unset 4, below 2 (or not a number) 1, above 8 8.
u32 WorkerCount(const char* value);

struct JobSlot {
    std::atomic<u32> state{0}; // 0 free, 1 ready
    std::atomic<u32> flags{0}; // bit 0 the front's parse ended, bit 1 the worker's
    u32 job = 0;
    // The job's dwords: the front's copy (`copy`) of the DCB from the job's
    // first dword, read out of guest memory at `guest`; `dwords` run to the
    // DCB's end. The copy holds `copied` of them: a shadow job's whole DCB,
    // a two-level chunk up to its cut and the dwords its checks read past
    // it (`kLeanReadPastCut`). The worker parses those.
    const u32* dcb = nullptr;
    std::vector<u32> copy;
    u64 guest = 0;
    u64 dwords = 0;
    u64 copied = 0;
    u32 cut = 0;
    u32 front_packets = 0;
    u32 front_draws = 0;
    // Registers at the hand-off: 4,096 from 0x2000, 1,024 from 0xA000 and
    // 1,024 from 0xC000.
    std::vector<u32> snapshot = std::vector<u32>(kSnapshotWords);
    // The chain state apart from its register file.
    ChainState chain;
    std::vector<u64> front_events;
    std::vector<std::pair<u32, u32>> front_marks;
    std::vector<u64> worker_events;
    ParseResult result;
    u64 front_hash = 0;
    u8 changed = 0;
    // L2 with the translator in the workers: the job's stretches and their
    // side records (same index), 128 entries each; the worker raises
    // `stretch_count` (release) after both are in place, the back frees
    // them and sets it back to 0 before it frees the slot.
    std::vector<std::unique_ptr<PublishedStretch>> stretches;
    std::vector<StretchSide> sides;
    std::atomic<s32> stretch_count{0};
};

// What the pool is started with.
struct PoolConfig {
    // ORVANE_LEAN_PARSE: 2 the two-level mode, else shadow parse.
    u32 lean_mode = 1;
    // The worker parsers' settings (their l2 byte is the pool's).
    Env worker_env;
    // Any of these keeps L2 off.
    bool draw_tag = false;
    bool dispatch_sync_stats = false;
    bool hazard_stats = false;
    // ORVANE_LEAN_WORKERS as read.
    const char* workers = nullptr;
    // The A2 mode (0 off): with L2 on and a mode, the workers build stretches
    // with a translator from `make_translator` (none: no stretches).
    u32 a2_mode = 0;
    std::unique_ptr<XlTranslator> (*make_translator)(u32 worker_index) = nullptr;
    // ORVANE_LEAN_PERDRAW as read.
    u32 perdraw = 0;
    // Runs the shadow comparison of a slot on the thread that ends second
    // (null: the slot is freed without one).
    void (*compare)(JobSlot& slot) = nullptr;
    // ORVANE_CLAIM_WAKE: each ticket has a doorbell, on which a waiting
    // worker sleeps after spinning for `claim_spin_ticks` TSC ticks.
    bool claim_wake = false;
    u64 claim_spin_ticks = 0;
    // The run-ahead depth of the job channels (ORVANE_CP_SPLIT_DEPTH, as
    // the split channel's): a worker parsing a job has at most this many
    // run-ahead posts outstanding; the next one publishes and waits until
    // the back has executed the oldest beyond the depth.
    u32 depth = 1;
};

// The claim doorbells: ticket k's is k mod 16.
inline constexpr u32 kDoorbells = 16;

struct Pool;
// The worker's {job channel, job number}: where `L2Wait` waits.
struct L2Context {
    CpSplit::Channel* channel = nullptr;
    u32 job = 0;
    Pool* pool = nullptr;
};

struct Pool {
    Pool() = default;
    // Stops and joins workers still running (they may sleep on `begun`),
    // before the slots they read go.
    ~Pool() {
        stop.store(1, std::memory_order_release);
        begun.fetch_add(kShutdownStep, std::memory_order_acq_rel);
        begun.notify_all();
        for (Doorbell& bell : doorbells) {
            bell.value.fetch_add(1, std::memory_order_acq_rel);
            bell.value.notify_all();
        }
        for (std::jthread& thread : threads) {
            thread.request_stop();
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::atomic<u8> started{0};
    u8 l2_live = 0;
    // The stretch translator runs in the workers (L2 with an A2 mode).
    u8 a2_lean = 0;
    std::atomic<u32> next_claim{0};
    alignas(64) std::atomic<u32> begun{0};
    std::atomic<u8> stop{0};
    // One wait word per 64-byte line (ORVANE_CLAIM_WAKE).
    struct alignas(64) Doorbell {
        std::atomic<u32> value{0};
    };
    std::array<Doorbell, kDoorbells> doorbells;
    alignas(64) std::atomic<u32> following{0};
    std::vector<std::jthread> threads;
    std::array<JobSlot, kJobSlots> slots;
    std::array<std::unique_ptr<CpSplit::Channel>, kJobSlots> channels;
    PoolConfig config;

    // Counters: jobs parsed in L2, early stops, register-only completions
    // and their dry draws, ticks waited in L2Wait, tickets dropped.
    std::atomic<u64> l2_jobs{0};
    std::atomic<u64> early_stops{0};
    std::atomic<u64> register_only{0};
    std::atomic<u64> register_only_dry{0};
    std::atomic<u64> wait_ticks{0};
    std::atomic<u64> dropped{0};
};

// The process's pool.
Pool& GlobalPool();

// Starts `pool` (the front's first hand-off): decides L2, creates the job
// channels, starts the workers. Logs "Lean L2: ..." and "Lean: ... started".
void Start(Pool& pool, const PoolConfig& config);
// Publishes job `job` whose slot the caller filled (state 1 stored first).
void Publish(Pool& pool, u32 job);
// Stops and joins the workers; slots and channels stay.
void Shutdown(Pool& pool);
// A worker's wait for the back after a fault while parsing in L2: until the
// back follows this job and has executed everything published of it.
void L2Wait(void* context);

} // namespace AmdGpu::Lean
