// The front's side of the lean path: at the start of every top-level draw
// command buffer (DCB) the command processor's front hands the DCB, or its
// leading chunks, to the lean pool.
//
// In shadow parse (`FrontBegin`) the front keeps a chain: its register state
// as the lean walk predicts it from DCB to DCB. The chain is checked against
// the front's real state (re-seeded where it differs), a worker gets the DCB
// seeded from it, and the chain is walked over the whole DCB. The front
// still parses and executes everything itself; its records become the job's
// front events for the comparison.
//
// In the two-level mode (`FrontBeginL2`) the front cuts the DCB into chunks,
// publishes each as a job seeded from its live state, advances its own state
// over the chunk with the walk and posts a DCB-reference record into the
// main channel, which the back follows. It parses only what is left.
//
// `FrontWalk` is the walk both use: register effects only, with the static
// packet check until the first stop. Its reads stay inside the span it is
// given and its writes inside the register file and the 80 compute
// registers; a packet that would break either ends the walk.
//
// The DCB is copied out of guest memory (checked for its whole length) into
// the job slot; workers parse the copy.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu::Lean {

// What the walk changes in place: a register file, the 9 target extents
// (colour 0 to 7, then depth), the context epoch, the 80 compute registers
// and the indirect-argument base.
struct WalkTarget {
    Regs* regs = nullptr;
    std::array<CbDbExtent, 9>* extents = nullptr;
    u64* epoch = nullptr;
    std::array<u32, kComputeProgramRegs>* compute = nullptr;
    u64* indirect_base = nullptr;
};

struct WalkOptions {
    StaticEnv env;
    // Stop at the first refused packet (L2); otherwise go on to the end.
    bool split_allowed = false;
    // Draws before a chunk may end (0: never split).
    u32 budget = 0;
    // ORVANE_LEAN_SPLIT_ANY: a chunk may end before any plain draw once it
    // holds `budget` draws, not only after a render-state change.
    u32 split_any = 0;
    // ORVANE_VIEWPORT_MEMO: a context write that changes a value advances
    // the epoch.
    bool viewport_memo = false;
    // Guest address of the span's first dword (0: the span's own address).
    u64 guest_base = 0;
};

struct WalkResult {
    // The first refused packet (or a split point); the span's size when none.
    u32 cut = 0;
    u32 packets = 0;
    u32 draws = 0;
    // Packets other than NOP, the register packets, the dispatches and the
    // indirect buffers.
    u32 other = 0;
    // The walk ended before a draw to split the span.
    bool split = false;
    // After the first stop, a packet that would read outside the span or
    // write outside the registers ended the walk here.
    bool broken = false;
    u32 broken_at = 0;
};

WalkResult FrontWalk(std::span<const u32> span, const WalkOptions& options,
                     const WalkTarget& target);

// The front's state of the command processor, as the hand-off sees it.
struct FrontView {
    Regs* regs = nullptr;
    CbDbExtent* color = nullptr; // 8 colour extents
    CbDbExtent* depth = nullptr;
    u64* epoch = nullptr;
    std::array<u32, kComputeProgramRegs>* compute = nullptr;
    u64* indirect_base = nullptr;
    bool post_dma = false;
    // The main split channel (the DCB-reference records of L2).
    CpSplit::Channel* channel = nullptr;
};

// Window counters of the hand-off (LeanLog prints them).
struct FrontCounters {
    std::atomic<u64> dcbs{0};
    u64 chain_ticks = 0;
    u64 verified = 0;
    u64 windows_bad = 0;
    u64 whole_bad = 0;
    u64 extras_bad = 0;
    u64 db = 0;
    u64 cb = 0;
    u64 cs = 0;
    u64 epoch = 0;
    u64 iaa = 0;
    u64 reseeds = 0;
    std::atomic<u64> eligible{0};
    std::atomic<u64> skipped_busy{0};
    std::atomic<u64> front_packets{0};
    std::atomic<u64> front_draws{0};
    std::atomic<u64> worker_packets{0};
    std::atomic<u64> chunk_draws{0};
    std::atomic<u64> taken{0};
    std::atomic<u64> not_taken{0};
    u64 extra_spans = 0;
    // DCBs that could not be read out of guest memory (nothing handed off).
    std::atomic<u64> unreadable{0};
};

// The chain and the shadow job being recorded (front thread only).
struct FrontState {
    std::unique_ptr<Regs> chain_regs;
    std::array<CbDbExtent, 9> chain_extents{};
    u64 chain_epoch = 0;
    std::array<u32, kComputeProgramRegs> chain_compute{};
    u64 chain_indirect_base = 0;
    bool chain_valid = false;
    u32 last_job = 0;
    // The shadow job whose front events are recorded, the guest address of
    // its DCB and whether the front's parse is still before its cut.
    JobSlot* shadow_job = nullptr;
    u64 shadow_dcb = 0;
    bool shadow_recording = false;
    // The DCB of a hand-off that found no free slot.
    std::vector<u32> scratch;
    FrontCounters counters;
    // ORVANE_LEAN_SPLIT_ANY and ORVANE_VIEWPORT_MEMO as read.
    u32 split_any = 0;
    bool viewport_memo = false;
    // ORVANE_LEAN_SHADOW_WAIT (tests): the front parses a DCB it handed to a
    // shadow worker only once the worker has parsed it.
    bool shadow_wait = false;

    // Back to the state at load: no chain, no jobs, no counts.
    void Reset();
};

// The process's front state.
FrontState& GlobalFront();

// Shadow parse: checks and advances the chain, hands the DCB to a worker
// when its slot is free and no CCB comes with it. `dcb` is the guest address
// and size of the DCB. The pool must be started.
void FrontBegin(Pool& pool, FrontState& front, const FrontView& view, u64 dcb, u64 dwords,
                u64 ccb_dwords, bool guest_markers);

// L2: hands chunks of the DCB off; the low 32 bits of the result are the
// dwords handed off from the DCB's start, the high 32 bits the handed-off
// packets other than NOP, the register packets, the dispatches and the
// indirect buffers.
u64 FrontBeginL2(Pool& pool, FrontState& front, const FrontView& view, u64 dcb, u64 dwords,
                 u64 ccb_dwords, bool guest_markers);

// The front's parse of a shadow job's DCB, before each type-3 packet at
// `packet` (guest address): records the job's front mark and points the
// main channel's event list at the job's front events up to its cut.
void FrontShadowPacket(FrontState& front, CpSplit::Channel& channel, u64 dcb, u64 packet);
// The end of the front's parse of a top-level DCB: stops recording, marks
// the front done and compares when the worker finished first.
void FrontShadowEnd(Pool& pool, FrontState& front, CpSplit::Channel& channel);

// Connects the hand-off to the command processor's lean calls
// (`ORVANE_LEAN_PARSE` not 0): the pool starts at the first top-level DCB,
// with the process's front state and comparison counters.
void InstallFront();
// Stops the process's pool (its workers joined) and prints the statistics
// window it leaves when that holds DCBs, so that a run shorter than one
// window reports too.
void StopPool();
// Prints the statistics window when it holds DCBs (the process ends without
// the back's end: the window's close).
void LogWindow();
// The graphics services the lean parsers decide draws with (the renderer's,
// or a test's); null until set, and then the workers answer "config" and
// the two-level mode stays off. Read when the pool starts.
void SetServices(const Services* services);
// What makes the stretch translator of lean worker `index` (the renderer's,
// with an A2 mode); null: the workers build no stretches. Read when the pool
// starts.
using TranslatorFactory = std::unique_ptr<XlTranslator> (*)(u32 index);
void SetTranslatorFactory(TranslatorFactory factory);

} // namespace AmdGpu::Lean
