// The A2 route on the back: every split record passes through
// `AmdGpu::A2Execute` while ORVANE_A2 is 1 or 2. It follows the DCB the
// front announced in the slot table, makes sure the slot's worker has
// decided about each draw before the back runs it, replays a published
// stretch with one recorded command at its first draw (the back loop then
// releases the stretch's records at once) and hands everything else to
// `ExecuteRecordImpl`. Mode 2 replays nothing and compares the workers'
// decisions with the back's own registers.
#include "video_core/renderer_vulkan/a2/vk_a2_back.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <immintrin.h>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "shim/window.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan::A2 {

namespace {

using AmdGpu::A2DcbSlot;
using AmdGpu::A2SlotState;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;

// Number of polls a wait loop spends on a pause instruction before it gives up its time slice.
// Polls 0 to 4094 pause; later ones yield in DcbBegin and WaitForProgress and sleep in FinishDcb.
constexpr u32 kA2BackPausePolls = 4095;
// Number of DCBs in one statistics window. The test is "at least", not "equal", because a stale
// DCB is counted and then returns before the test, so the exact number can be passed over.
constexpr u64 kA2WindowDcbs = 65536;
// Limit on logged key mismatches per window; key_bad goes on counting past it.
constexpr u64 kA2KeyWarnings = 16;
// Size of A2BackState::materials. ResolveMaterials turns away stretches with more draws or
// materials than this, which keeps its index inside the array.
constexpr u32 kA2ColourDraws = 8;
// A stretch whose deltas write this register or the next one is not eligible in ResolveMaterials.
constexpr u32 kA2BorderColourLo = 0xA020;
constexpr u32 kA2BorderColourHi = 0xA021;

// What the back must remember between records. A2BackRoute is built anew for each record, so the
// DCB being followed, the cursor into its stretches and the counters live here. There is no lock:
// the record path changes the fields as it goes, and LogLastWindow has to copy the window
// atomically.
struct A2BackState {
    // Slot held from DcbBegin until FinishDcb frees it, also when the back runs the DCB itself.
    // Null between DCBs and for a DCB whose slot was stale.
    A2DcbSlot* current = nullptr;
    // True when the back runs the whole DCB itself: Draw then neither waits for a worker nor looks
    // at stretches, and FinishDcb frees the slot without waiting.
    bool whole = false;
    // Index of the first stretch not yet passed. It moves on when a stretch is replayed, or when
    // the stretch's last draw has gone down the draw path.
    u32 next_stretch = 0;
    // Last progress value read from the slot. If draw 100 reads a progress of 120, draws up to 120
    // skip the atomic loads.
    u64 seen_progress = 0;
    // Number of stretches known to be published; entries at or above this index must not be read
    // yet.
    u32 ready = 0;
    // Set when the stretch at hand cannot be replayed. ResolveMaterials reports failure to Replay
    // through this flag, since Replay ignores its return value.
    bool fallback = false;
    std::array<std::array<u32, 2>, kA2ColourDraws> materials{};
    std::chrono::steady_clock::time_point pool_start{};
    std::chrono::steady_clock::time_point window_start{};
    // Clock reading taken together with window_start; A2Log derives the tick rate from the pair,
    // so both must be set at the same moment.
    u64 window_tsc = 0;
    // Must consist of u64 counters only, because LogLastWindow copies it word by word.
    BackWindow window;
    // While this is null no workers are started and Replay refuses each stretch, so draws take the
    // draw path.
    BackServices* services = nullptr;
    BackClock clock = nullptr;
    bool pool_started = false;
    u32 mode = 0;
};

A2BackState& A2BackStateOf() {
    static A2BackState state;
    return state;
}

// Image ids one stretch's materials resolve to (the back thread's).
thread_local std::vector<u32> t_a2_images;

// Clock for the waits, their deadlines and the statistics. An installed clock therefore also
// decides when the safety nets fire; without one the time stamp counter wrapper is used.
u64 A2BackTsc() {
    const A2BackState& back = A2BackStateOf();
    return back.clock != nullptr ? back.clock() : AmdGpu::CpSplit::Tsc();
}

// Recognises the one DMA packet that does not call for a barrier. It needs five dwords (20 bytes):
// the opcode in bits 8 to 15 of the first must be 0x50, as in 0xC0055000, and the fifth must equal
// the exempt word. Packets from the compute side never qualify.
bool A2ExemptDma(const RecordHeader& header) {
    if ((header.flags & AmdGpu::CpSplit::kPacketFromCompute) != 0 || header.PayloadBytes() < 20) {
        return false;
    }
    u32 words[5];
    std::memcpy(words, header.Payload(), sizeof(words));
    return ((words[0] >> 8) & 0xFF) == 0x50 && words[4] == AmdGpu::Liverpool::kMtbExemptDmaWord;
}

// Formats each worker's status word for the log. The low 28 bits are the DCB number and the top 4
// the phase, so 0x20000064 on worker 0 prints as " w0=100/2". The loads are relaxed, so the list
// is only a rough picture of one moment.
std::string A2WorkerList() {
    const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    std::string list;
    const u32 count = std::min<u32>(NumWorkers(), AmdGpu::kA2MaxWorkers);
    for (u32 i = 0; i < count; ++i) {
        const u32 status = pool.status[i].load(std::memory_order_relaxed);
        list += fmt::format(" w{}={}/{}", i, status & 0x0FFFFFFF, status >> 28);
    }
    return list;
}

// Prints the statistics window `window` and, when `reset`, starts a new one.
void A2Log(A2BackState& state, const BackWindow& window, bool reset);

// The back's side of the route for one command processor.
class A2BackRoute {
public:
    // Takes the channel by reference, so the host must already have one. The mode is copied, so a
    // change by SetBackMode counts from the next record.
    A2BackRoute(BackHost& host_, A2BackState& state_)
        : host{host_}, state{state_}, window{state_.window}, channel{host_.Channel()},
          mode{state_.mode} {}

    void Execute(const RecordHeader& header);
    void FinishDcb();

private:
    // Hands a record to the draw path and counts it. Replay does not come through here and counts
    // its one record itself.
    void Run(const RecordHeader& header) {
        ++window.back_records;
        host.ExecuteRecord(header);
    }
    void StartPool();
    void DcbBegin(const RecordHeader& header);
    void Draw(const RecordHeader& header);
    void WaitForProgress(A2DcbSlot& slot, u64 seq);
    bool Replay(const RecordHeader& header, const AmdGpu::CpSplit::DrawRecordHead& head,
                const Stretch& stretch, const AmdGpu::A2Entry::Side& side);
    bool ResolveMaterials(const Stretch& stretch, const AmdGpu::A2Entry::Side& side);
    u64 RenderKeyOf(const void* pipeline) const;
    [[noreturn]] void CancelDeadline(const A2DcbSlot& slot, u32 dcb);

    BackHost& host;
    A2BackState& state;
    BackWindow& window;
    AmdGpu::CpSplit::Channel& channel;
    u32 mode;
};

// Runs at the first record that finds services set. The slot arrays are sized before StartWorkers
// so that workers find them ready. If the services start no workers, pool_started is still set,
// and DcbBegin then waits for a claim as usual.
void A2BackRoute::StartPool() {
    state.pool_started = true;
    AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    pool.started.store(1, std::memory_order_release);
    state.pool_start = state.window_start = std::chrono::steady_clock::now();
    state.window_tsc = A2BackTsc();
    AmdGpu::A2SizeSlotArrays();
    const u32 workers = NumWorkers();
    if (state.services->StartsWorkers()) {
        StartWorkers(channel, workers);
    }
    LOG_INFO(Render, "A2: {} stretch workers started (mode {})", workers, mode);
}

// Routes one record. DcbBegin and DcbEnd are consumed here and never reach the host; the other
// types are run by it, except for draws that a replay covers.
void A2BackRoute::Execute(const RecordHeader& header) {
    if (state.services != nullptr && header.Type() != RecordType::Dispatch) {
        state.services->MaybeEarlyCut();
    }
    // StartPool dereferences the services, so the start is put off until they are installed.
    if (!state.pool_started && state.services != nullptr) {
        StartPool();
    }
    switch (header.Type()) {
    case RecordType::Draw:
        Draw(header);
        return;
    case RecordType::Dispatch:
    case RecordType::Callable:
        // Only raises a flag. Replay tests and clears it before recording, so three dispatches in
        // a row still lead to one global barrier.
        A2BarrierNeeded() = true;
        Run(header);
        return;
    case RecordType::Packet:
        // An exempt packet leaves the flag as it was; it does not cancel a barrier that an earlier
        // record asked for.
        if (!A2ExemptDma(header)) {
            A2BarrierNeeded() = true;
        }
        Run(header);
        return;
    case RecordType::DcbBegin:
        DcbBegin(header);
        return;
    case RecordType::DcbEnd:
        FinishDcb();
        return;
    default:
        Run(header);
        return;
    }
}

// Decides who handles the new DCB's draws. It ends in one of three ways: the slot is stale and the
// back works without one, the back takes the DCB whole, or it follows the worker that claimed it.
void A2BackRoute::DcbBegin(const RecordHeader& header) {
    // Closes a DCB that had no end record; after a normal DcbEnd this does nothing.
    FinishDcb();
    AmdGpu::A2DcbBeginHead head{};
    // FinishDcb has already cleared the current slot, so a begin record too short for its head
    // just sends the DCB's draws down the draw path.
    if (header.PayloadBytes() < sizeof(head)) {
        ++window.stale;
        state.whole = true;
        return;
    }
    std::memcpy(&head, header.Payload(), sizeof(head));
    const u64 snapshot_bytes = u64{AmdGpu::kA2SnapshotDwords} * 4;
    // Mode 2 compares the front's register snapshot with the back's mirror. The snapshot packs
    // three ranges one after another: 4096 dwords from 0x2000, 1024 from 0xA000 and 1024 from
    // 0xC000, which is why the last one starts at dword 4096 + 1024 = 5120.
    if (mode == 2 && head.snapshot_dwords == AmdGpu::kA2SnapshotDwords &&
        header.PayloadBytes() >= sizeof(head) + snapshot_bytes && host.MirrorRegs() != nullptr) {
        const u8* snapshot = header.Payload() + sizeof(head);
        const u32* mirror = host.MirrorRegs()->reg_array.data();
        ++window.snapshot_checks;
        if (std::memcmp(snapshot, mirror + 0x2000, 4096 * 4) != 0 ||
            std::memcmp(snapshot + 4096 * 4, mirror + 0xA000, 1024 * 4) != 0 ||
            std::memcmp(snapshot + 5120 * 4, mirror + 0xC000, 1024 * 4) != 0) {
            ++window.snapshot_bad;
        }
    }
    state.whole = false;
    state.fallback = false;
    state.ready = 0;
    state.next_stretch = 0;
    state.seen_progress = 0;
    ++window.dcbs;
    const u32 d = head.sequence;
    A2DcbSlot& slot = AmdGpu::A2Slot(d);
    // The number is checked as well as the state, since DCB numbers that are equal modulo the slot
    // count share a slot.
    const A2SlotState seen = slot.State();
    if (seen == A2SlotState::Free || slot.dcb != d) {
        ++window.stale;
        ++window.taken_whole;
        state.whole = true;
        state.current = nullptr;
        return;
    }
    // Gives a worker a chance to claim the DCB. The wait ends when the slot leaves Announced, when
    // the front is waiting, or after the safety net time; in the last two cases the back tries to
    // take the DCB itself below.
    if (slot.State() == A2SlotState::Announced) {
        if (!state.pool_started) {
            // No workers: nothing will claim it.
        } else if (channel.front_waiting.load(std::memory_order_acquire) != 0) {
            ++window.front_waiting;
        } else {
            const u64 from = A2BackTsc();
            bool timed_out = false;
            for (u32 i = 0;; ++i) {
                if (i < kA2BackPausePolls) {
                    _mm_pause();
                } else {
                    std::this_thread::yield();
                }
                if (slot.State() != A2SlotState::Announced) {
                    break;
                }
                if (channel.front_waiting.load(std::memory_order_acquire) != 0) {
                    ++window.front_waiting;
                    break;
                }
                if (A2BackTsc() - from > kSafetyNetTicks) {
                    timed_out = true;
                    break;
                }
            }
            if (timed_out) {
                ++window.timeouts;
                const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
                LOG_WARNING(Render,
                            "A2 safety net (50 ms, unclaimed): dcb {} - begun {} next_claim {} "
                            "front waiting {}; workers (dcb/phase 1 wait-dcb 2 translate 3 "
                            "caught-up):{}",
                            d, pool.begun.load(), pool.next_claim.load(),
                            channel.front_waiting.load() != 0 ? 1 : 0, A2WorkerList());
            } else {
                // A wait cut short by the front also lands here, so it counts both as a claim wait
                // and as front waiting.
                ++window.claim_waits;
                window.claim_wait_ticks += A2BackTsc() - from;
            }
        }
    }
    // Back and worker may both try to move the slot out of Announced, and the compare-exchange
    // lets only one win. If the back loses, expected receives the state actually found, which ends
    // the loop with whole still false.
    u32 expected = static_cast<u32>(A2SlotState::Announced);
    while (expected == static_cast<u32>(A2SlotState::Announced)) {
        if (slot.state.compare_exchange_strong(expected, static_cast<u32>(A2SlotState::TakenWhole),
                                               std::memory_order_acq_rel)) {
            state.whole = true;
            ++window.unclaimed;
            ++window.taken_whole;
            break;
        }
    }
    if (!state.whole) {
        const A2SlotState now = slot.State();
        // The slot can already be TakenWhole without the exchange above having done it; that case
        // is counted apart as found_taken.
        state.whole = now == A2SlotState::TakenWhole;
        if (state.whole) {
            ++window.taken_whole;
            ++window.found_taken;
        } else {
            ++window.followed;
            // Sees a refusal only if the worker has finished by now, so a DCB refused later is not
            // in this count.
            if (now == A2SlotState::Finished && slot.refused != 0) {
                ++window.refused;
            }
        }
    }
    // Set for a DCB taken whole too, because FinishDcb still has to free its slot.
    state.current = &slot;
    if (window.dcbs >= kA2WindowDcbs) {
        A2Log(state, window, true);
    }
}

// Last resort once a cancelled worker has not let go of its slot: collects what is known and stops
// the program. It does not return, so the callers' loops need no exit for this case.
void A2BackRoute::CancelDeadline(const A2DcbSlot& slot, u32 dcb) {
    const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    // Stays 0 if no worker reports this DCB. A worker that names the DCB but is in the wait phase
    // does not count as holding it.
    u32 worker_status = 0;
    // A status word holds the low 28 bits of the DCB number.
    const u32 dcb_bits = AmdGpu::A2Status(0, dcb);
    for (u32 i = 0; i < AmdGpu::kA2MaxWorkers; ++i) {
        const u32 status = pool.status[i].load(std::memory_order_relaxed);
        if ((status & 0x0FFFFFFF) == dcb_bits && (status >> 28) != AmdGpu::kA2PhaseWaitDcb) {
            worker_status = status;
        }
    }
    UNREACHABLE_MSG("A2: slot {} (dcb {}) still held by its worker after the safety cancel "
                    "(state {}, worker status {:#010x})",
                    dcb % AmdGpu::kA2Slots, dcb, static_cast<u32>(slot.State()), worker_status);
}

// Blocks until the worker has decided about the draw with this sequence number. The only normal
// way out is progress reaching seq: cancelling merely asks the worker to stop, and the loop goes
// on until the progress arrives or the second deadline ends the program.
void A2BackRoute::WaitForProgress(A2DcbSlot& slot, u64 seq) {
    const u64 from = A2BackTsc();
    // Both positions are read before the wait so that it can be classified. A worker at 4096 with
    // records published up to 8192 was behind; one at 8192 had walked what there was.
    const u64 walked = slot.walked;
    const u64 published = channel.PublishedPos();
    // Stored before the wake, so that a worker that wakes up can find the sequence number the back
    // wants.
    slot.back_wait_seq.exchange(seq, std::memory_order_seq_cst);
    channel.WakeParkedWorkers();
    bool cancelled = false;
    for (u32 i = 0; slot.progress.load(std::memory_order_acquire) < seq; ++i) {
        if (i < kA2BackPausePolls) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
        const u64 elapsed = A2BackTsc() - from;
        // Two limits counted from the same start: the first sets cancel once, the second gives up.
        // The flag keeps the warning and the counter from repeating on each poll.
        if (!cancelled && elapsed > kSafetyNetTicks) {
            cancelled = true;
            ++window.safety_cancels;
            LOG_WARNING(Render,
                        "A2 safety net (50 ms, draw): dcb {} draw seq {} progress {} ready {} "
                        "state {} walked {} published end {} front waiting {}; workers "
                        "(dcb/phase):{}",
                        slot.dcb.load(), seq, slot.progress.load(), slot.stretch_count.load(),
                        static_cast<u32>(slot.State()), slot.walked.load(), channel.PublishedPos(),
                        channel.front_waiting.load() != 0 ? 1 : 0, A2WorkerList());
            slot.cancel.store(1, std::memory_order_release);
            channel.WakeParkedWorkers();
        } else if (cancelled && elapsed > kSafetyNetTicks + kCancelDeadlineTicks) {
            CancelDeadline(slot, slot.dcb);
        }
    }
    // Zero means that the back is not waiting.
    slot.back_wait_seq.store(0, std::memory_order_release);
    const u64 ticks = A2BackTsc() - from;
    ++window.draw_waits;
    window.draw_wait_ticks += ticks;
    if (walked < published) {
        ++window.behind_waits;
        window.behind_wait_ticks += ticks;
    }
}

// Key of the back's current registers combined with the pipeline's own key bytes. Returns 0 when
// the pipeline is null, there is no key lookup, the key is shorter than 337 bytes or there is no
// mirror; the caller compares that 0 like any other key.
u64 A2BackRoute::RenderKeyOf(const void* pipeline) const {
    const WorkerServices& services = GetWorkerServices();
    const std::span<const u8> key = services.pipeline_key && pipeline != nullptr
                                        ? services.pipeline_key(pipeline)
                                        : std::span<const u8>{};
    if (key.size() < 337 || host.MirrorRegs() == nullptr) {
        return 0;
    }
    return AmdGpu::SplitBackStats::RenderKey(*host.MirrorRegs(), key);
}

// Waits until the worker has passed this draw, then tests it against the next stretch. With a
// stretch 10..14, draw 9 takes the draw path and draw 10 tries the replay. If that is refused, the
// draws from 10 to 14 take the draw path one by one, and draw 14 moves the cursor on.
void A2BackRoute::Draw(const RecordHeader& header) {
    const u64 q = header.seq;
    A2DcbSlot* slot = state.current;
    if (slot != nullptr && !state.whole && q > state.seen_progress) {
        u64 progress = slot->progress.load(std::memory_order_acquire);
        if (progress < q) {
            WaitForProgress(*slot, q);
            progress = slot->progress.load(std::memory_order_acquire);
        }
        state.seen_progress = progress;
        // Read after progress, with acquire loads on both, so the count is at least as new as the
        // progress it goes with.
        state.ready = slot->stretch_count.load(std::memory_order_acquire);
    }
    AmdGpu::CpSplit::DrawRecordHead head{};
    // A payload too short for the head leaves it zeroed.
    if (header.PayloadBytes() >= sizeof(head)) {
        std::memcpy(&head, header.Payload(), sizeof(head));
    }
    if (slot != nullptr && !state.whole && state.next_stretch < state.ready) {
        const Stretch& stretch = *slot->stretches[state.next_stretch];
        const AmdGpu::A2Entry::Side& side = slot->sides[state.next_stretch];
        if (stretch.first_sequence <= q && q <= stretch.last_sequence) {
            // Replay is tried only at the first draw, because the recorded command covers the
            // stretch from there. A refusal is thus final for the whole stretch.
            if (q == stretch.first_sequence && Replay(header, head, stretch, side)) {
                return;
            }
            // Runs before the draw is executed, so the key comes from the registers as the earlier
            // records left them.
            if (mode == 2) {
                ++window.key_checks;
                if (RenderKeyOf(head.draw.pipeline) != side.render_key) {
                    ++window.key_bad;
                    if (window.key_bad <= kA2KeyWarnings) {
                        LOG_WARNING(
                            Render,
                            "A2 verify: render key mismatch at draw seq {} (stretch {}..{})", q,
                            stretch.first_sequence, stretch.last_sequence);
                    }
                }
                ++window.would_walk;
            }
            if (q == stretch.last_sequence) {
                ++state.next_stretch;
            }
        }
    }
    ++window.back_draws;
    Run(header);
}

// Resolves the images of a stretch's materials now, on the back, from the draw records still in
// the ring. Material i goes with variant block i and with entry i of the state's array. Mode 1
// commits the bindless set for the replay; mode 2 only files the expected writes for comparison.
bool A2BackRoute::ResolveMaterials(const Stretch& stretch, const AmdGpu::A2Entry::Side& side) {
    BackServices& services = *state.services;
    const u64 from = A2BackTsc();
    bool eligible = stretch.draws <= kA2ColourDraws && stretch.materials.size() <= kA2ColourDraws &&
                    services.ColourAllowed();
    for (const auto& [reg, value] : side.deltas) {
        if (reg == kA2BorderColourLo || reg == kA2BorderColourHi) {
            eligible = false;
        }
    }
    bool resolved = false;
    if (eligible) {
        // Compared again after the loop: if the set changed meanwhile, the materials would refer
        // to different sets, and the stretch is rejected.
        const u64 set_index = services.BindlessSetIndex();
        resolved = true;
        for (u32 i = 0; i < stretch.materials.size() && resolved; ++i) {
            const MaterialEntry& entry = stretch.materials[i];
            u64 pos = entry.position;
            const RecordHeader* record = nullptr;
            // The stored position may point at padding, which is stepped over by its size. The
            // pointer is cleared on each step, so running into the published end leaves it null
            // and fails the material.
            while (pos < channel.PublishedPos()) {
                record = reinterpret_cast<const RecordHeader*>(channel.RingAt(pos));
                if (record->Type() != RecordType::Padding) {
                    break;
                }
                pos += record->size;
                record = nullptr;
            }
            AmdGpu::CpSplit::DrawRecordHead head{};
            if (record == nullptr || record->Type() != RecordType::Draw ||
                record->PayloadBytes() < sizeof(head)) {
                resolved = false;
                break;
            }
            std::memcpy(&head, record->Payload(), sizeof(head));
            AmdGpu::CpSplit::BoundStages stages{};
            // Parses only the bytes that follow the head; a null result means the stages could not
            // be read, and the material fails.
            if (AmdGpu::CpSplit::ReadStages(record->Payload() + sizeof(head),
                                            record->PayloadBytes() - sizeof(head), head.stage_count,
                                            stages) == nullptr) {
                resolved = false;
                break;
            }
            state.materials[i] = {};
            // Adds its image ids to the shared list, which Replay later passes to ImagesSafe for
            // the stretch as a whole.
            resolved = services.ResolveMaterial(entry, stages, stretch.cmds->variant_blocks[i],
                                                state.materials[i], t_a2_images);
        }
        resolved = resolved && services.BindlessSetIndex() == set_index;
    }
    window.resolve_ticks += A2BackTsc() - from;
    // Counts attempts, including those that were not eligible or failed.
    ++window.colour_stretches;
    window.colour_draws += stretch.draws;
    if (resolved && mode == 1) {
        stretch.cmds->set = services.BindlessCommit();
    }
    if (resolved && mode == 2) {
        // What the stretch would have written into the GPU-direct records,
        // for the draw path's writes of the same records to compare.
        window.slot_verify_dropped +=
            GetSlotVerifyMap().FileStretch(stretch.cmds->slot_writes, stretch.draws,
                                           stretch.cmds->variant_blocks, state.materials);
    }
    if (!resolved) {
        if (mode == 1) {
            ++window.material_rejects;
        }
        state.fallback = true;
    }
    return resolved;
}

// Records the whole stretch as one command in place of its draws. Returning false sends the draw
// down the draw path. The checks that need no recording come first, and the counters, the mirror
// deltas and the bulk release are touched only after the command is in.
bool A2BackRoute::Replay(const RecordHeader& header, const AmdGpu::CpSplit::DrawRecordHead& head,
                         const Stretch& stretch, const AmdGpu::A2Entry::Side& side) {
    BackServices* services = state.services;
    if (services == nullptr || !stretch.cmds) {
        state.fallback = true;
        return false;
    }
    // Whether occlusion is active and which buffer generation holds can differ from when the
    // worker built the stretch, so both are looked at here, just before use.
    const bool occlusion = services->OcclusionActive();
    const bool buffers = services->BufferGeneration() != stretch.buffer_generation;
    // Indirect records a shader wrote, or past their indices, take the draw
    // path, whose clamp pass bounds them.
    const bool records = !stretch.indirect_records.empty() &&
                         !services->IndirectRecordsBounded(stretch.indirect_records);
    state.fallback = mode == 2 || occlusion || buffers || records;
    if (mode == 1) {
        // If both reasons hold, only occlusion is counted.
        if (occlusion) {
            ++window.occlusion_rejects;
        } else if (buffers) {
            ++window.buffer_rejects;
        }
    }
    // The list outlives the call; without this, ids of an earlier stretch would be checked with
    // this one.
    t_a2_images.clear();
    // Mode 2 never replays but still resolves materials, so that there is something to compare the
    // draw path with.
    const bool only_mode = mode == 2 && !occlusion && !buffers;
    if (!stretch.materials.empty() && (!state.fallback || only_mode)) {
        if (mode == 1) {
            services->SwitchStream0();
        }
        ResolveMaterials(stretch, side);
    }
    if (state.fallback) {
        return false;
    }
    if (!services->CommitStretchSets(*stretch.cmds)) {
        ++window.material_rejects;
        state.fallback = true;
        return false;
    }
    services->SwitchStream0();
    // Placed after the early refusals: a stretch turned away above leaves the flag raised for the
    // next one that gets this far.
    if (A2BarrierNeeded()) {
        services->GlobalBarrier();
        A2BarrierNeeded() = false;
        ++window.global_barriers;
    }
    AmdGpu::Regs* mirror = host.MirrorRegs();
    u64* epoch = host.MirrorEpoch();
    if (epoch != nullptr) {
        *epoch = head.context_epoch;
    }
    services->BeginStretch(head.draw.pipeline);
    // BeginStretch has already run, so a refusal here must close it with EndStretch before the
    // draw path takes over.
    if (!stretch.materials.empty() && !services->ImagesSafe(t_a2_images)) {
        ++window.target_rejects;
        state.fallback = true;
        services->EndStretch();
        return false;
    }
    const u64 tick = services->RecordReplay(stretch.cmds, stretch.cmds->set);
    // Hands the submission tick to whoever shares this pointer. A stretch that never gets here
    // receives the value 1 in FinishDcb instead.
    if (stretch.tick) {
        stretch.tick->store(tick, std::memory_order_release);
    }
    StampLaneProbes(stretch, tick);
    services->EndStretch();
    // The skipped records never reach the host, so their register writes are applied here. Without
    // them, the next draw on the draw path would see the registers from before the stretch.
    if (mirror != nullptr) {
        for (const auto& [reg, value] : side.deltas) {
            if (reg < AmdGpu::kNumRegs) {
                mirror->Set(reg, value);
            }
        }
    }
    if (epoch != nullptr) {
        *epoch = side.state_word;
    }
    ++window.stretches;
    window.replayed_draws += stretch.draws;
    window.delta_pairs += side.deltas.size();
    ++window.back_records;
    // For a stretch 10..14 this adds 4: record 10 is counted as a back record and the rest as
    // released in bulk.
    window.bulk_records += stretch.last_sequence - header.seq;
    host.SetBulk(side.end_pos, stretch.last_sequence);
    // Draw returns at once after a replay and skips its own step of the cursor, so it is moved
    // here.
    ++state.next_stretch;
    return true;
}

// Lets go of the current DCB: waits until its worker is done, deletes the stretches and frees the
// slot. Both DcbEnd and the next DcbBegin call it, and the second call finds no slot and returns.
void A2BackRoute::FinishDcb() {
    A2DcbSlot* slot = state.current;
    if (slot == nullptr) {
        return;
    }
    if (!state.whole) {
        const u64 from = A2BackTsc();
        bool waited = false;
        bool cancelled = false;
        for (u32 i = 0;; ++i) {
            const u32 now = slot->state.load(std::memory_order_acquire);
            // Taking an unclaimed slot keeps a worker from claiming it while it is being emptied.
            // If the exchange loses, the state is read again.
            if (now == static_cast<u32>(A2SlotState::Announced)) {
                u32 expected = now;
                if (slot->state.compare_exchange_strong(expected,
                                                        static_cast<u32>(A2SlotState::TakenWhole),
                                                        std::memory_order_acq_rel)) {
                    break;
                }
                continue;
            }
            // Only Translating means that a worker still uses the slot.
            if (now != static_cast<u32>(A2SlotState::Translating)) {
                break;
            }
            waited = true;
            if (i < kA2BackPausePolls) {
                _mm_pause();
                continue;
            }
            // The worker wakes this sleep when it finishes; the sleep is
            // short so that a worker that never finishes is noticed.
            const u64 elapsed = A2BackTsc() - from;
            // The same two limits as in WaitForProgress, but tested only once the pause polls are
            // used up.
            if (!cancelled && elapsed > kSafetyNetTicks) {
                cancelled = true;
                ++window.safety_cancels;
                slot->cancel.store(1, std::memory_order_release);
                channel.WakeParkedWorkers();
            } else if (cancelled && elapsed > kSafetyNetTicks + kCancelDeadlineTicks) {
                CancelDeadline(*slot, slot->dcb);
            }
            std::this_thread::sleep_for(std::chrono::microseconds{20});
        }
        if (waited) {
            ++window.end_waits;
            window.end_wait_ticks += A2BackTsc() - from;
        }
    }
    // Clamped to the array size so that the loop stays in bounds.
    const u32 count = std::min<u32>(slot->stretch_count.load(std::memory_order_acquire),
                                    static_cast<u32>(slot->stretches.size()));
    for (u32 i = 0; i < count; ++i) {
        Stretch* stretch = slot->stretches[i];
        if (stretch != nullptr) {
            if (stretch->tick) {
                u64 zero = 0;
                // Changes the tick only if it is still 0, meaning no replay stored one; a real
                // tick is kept.
                stretch->tick->compare_exchange_strong(zero, 1, std::memory_order_acq_rel);
            }
            // The slot's stretches belong to the back at this point. The pointer is cleared so
            // that the next user of the slot does not find a deleted stretch.
            delete stretch;
            slot->stretches[i] = nullptr;
        }
    }
    slot->stretch_count.store(0, std::memory_order_relaxed);
    // Must come last: the release store makes the emptied slot visible to a thread that sees Free
    // and reuses it.
    slot->state.store(static_cast<u32>(A2SlotState::Free), std::memory_order_release);
    state.current = nullptr;
}

} // namespace

// The arguments are matched to the text by position alone, so a new counter has to go in at the
// same place in both.
std::string RefusalSubReasons() {
    using AmdGpu::LeanStats::L3Detail;
    const auto d = [](L3Detail field) { return AmdGpu::LeanStats::g_l3_detail.Get(field); };
    return fmt::format(
        " | sub-reasons: record fields inst_known0 {} io_ud {} index_count0 {} push_inh {}; slot "
        "kind shadow-images {} clip {} not-guest {} written {} formatted {} colour-inline/null "
        "{}; guest lookup no-buffer {} outside {}",
        d(L3Detail::InstKnownZero), d(L3Detail::IoUd), d(L3Detail::IndexCountZero),
        d(L3Detail::PushInh), d(L3Detail::SlotShadowImages), d(L3Detail::SlotClip),
        d(L3Detail::SlotNotGuest), d(L3Detail::SlotWritten), d(L3Detail::SlotFormatted),
        d(L3Detail::SlotColourInline), d(L3Detail::LookupNoBuffer), d(L3Detail::LookupOutside));
}

namespace {

// Turns ticks into time with a rate measured over the window itself. With 7e9 ticks in 2 s the
// rate is 3.5 ticks per ns, so 3.5e6 ticks of waiting are 1 ms, printed as 0.50 ms/s. The constant
// 3.5 stands in only when no time has passed.
void A2Log(A2BackState& state, const BackWindow& window, bool reset) {
    const u32 mode = state.mode;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - state.window_start).count();
    const u64 tsc = A2BackTsc();
    const double ns = std::chrono::duration<double, std::nano>(now - state.window_start).count();
    const double rate = ns > 0 ? static_cast<double>(tsc - state.window_tsc) / ns : 3.5;
    const auto per_s = [&](u64 n) { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; };
    const auto ms_s = [&](u64 ticks) {
        return seconds > 0 && rate > 0 ? static_cast<double>(ticks) / rate * 1e-6 / seconds : 0.0;
    };
    // The pool's counters are not cleared with the window, so they are divided by the time since
    // the pool started. The lower bound avoids a division by zero.
    const double pool_s =
        std::max(std::chrono::duration<double>(now - state.pool_start).count(), 1e-9);
    const auto pool_ms_s = [&](u64 ticks) {
        return rate > 0 ? static_cast<double>(ticks) / rate * 1e-6 / pool_s : 0.0;
    };
    const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    const BackWindow& w = window;
    // Base of the fallback share: 25 draws on the draw path and 75 replayed give 0.250.
    const u64 all_draws = w.back_draws + w.replayed_draws;
    const std::array<u64, kRefusalCount> refusals = CumulativeRefusals();
    std::string refused;
    for (u32 i = 0; i < kRefusalCount; ++i) {
        if (refusals[i] != 0) {
            refused += fmt::format(" '{}'={}", RefusalName(i), refusals[i]);
        }
    }
    refused += RefusalSubReasons();
    const u64 walked = pool.draws_walked.load();
    const SlotVerifyMap::Counts slots = GetSlotVerifyMap().TakeWindow();
    LOG_INFO(
        Render,
        "A2 (mode {}): window {:.1f}s | back-TRANSLATED draw records/s={:.0f} back-walked "
        "(worker) draw records/s={:.0f} fallback share={:.3f} | stretches/s={:.0f} "
        "draws/stretch={:.1f} | dcbs/s={:.0f} taken whole by the back={} (front waiting {} "
        "time-out {} unclaimed {}) followed by workers={} | back waits on workers at draws {} "
        "({:.2f} ms/s), of which worker behind the publish {} ({:.2f} ms/s); at DcbEnd {} "
        "({:.2f} ms/s); for a claim {} ({:.2f} ms/s); safety cancels {} | global barriers/s={:.0f} "
        "occlusion rejects={} buffer-structure rejects {} | back records/s {:.0f} (released in "
        "bulk/s {:.0f}, delta words per stretch {:.1f}) | verify: front snapshot {} bad {}, "
        "render key {} bad {}, would-walk {} | whole: stale {} refused {} state4 {} | workers {} "
        "(since start): translating {:.0f} ms/s, waiting for the next DCB {:.0f} ms/s, caught up "
        "waiting for records {:.0f} ms/s (parked {:.0f}, park {}); cuts: back waited {} front "
        "waited {}; stretch cap {} seq breaks {} cancels {}; translator cyc per draw {:.0f} | "
        "colour: stretches {} materials {} (resolve {:.2f} ms/s) rejected: material {} render "
        "target {} | slot verify {} bad {} not written by the old path {} | worker refusals "
        "(cumulative):{}",
        mode, seconds, per_s(w.back_draws), per_s(w.replayed_draws),
        all_draws != 0 ? static_cast<double>(w.back_draws) / static_cast<double>(all_draws) : 0.0,
        per_s(w.stretches),
        w.stretches != 0 ? static_cast<double>(w.replayed_draws) / static_cast<double>(w.stretches)
                         : 0.0,
        per_s(w.dcbs), w.taken_whole, w.front_waiting, w.timeouts, w.unclaimed, w.followed,
        w.draw_waits, ms_s(w.draw_wait_ticks), w.behind_waits, ms_s(w.behind_wait_ticks),
        w.end_waits, ms_s(w.end_wait_ticks), w.claim_waits, ms_s(w.claim_wait_ticks),
        w.safety_cancels, per_s(w.global_barriers), w.occlusion_rejects, w.buffer_rejects,
        per_s(w.back_records), per_s(w.bulk_records),
        w.stretches != 0 ? static_cast<double>(w.delta_pairs) / static_cast<double>(w.stretches)
                         : 0.0,
        w.snapshot_checks, w.snapshot_bad, w.key_checks, w.key_bad, w.would_walk, w.stale,
        w.refused, w.found_taken, NumWorkers(), pool_ms_s(pool.translate_ticks.load()),
        pool_ms_s(pool.wait_dcb_ticks.load()), pool_ms_s(pool.caught_up_ticks.load()),
        pool_ms_s(pool.parked_ticks.load()), Core::Switches::a2_park ? "on" : "off",
        pool.cuts_back.load(), pool.cuts_front.load(), pool.stretch_cap.load(),
        pool.seq_breaks.load(), pool.cancels.load(),
        walked != 0
            ? static_cast<double>(pool.translator_ticks.load()) / static_cast<double>(walked)
            : 0.0,
        w.colour_stretches, w.colour_draws, ms_s(w.resolve_ticks), w.material_rejects,
        w.target_rejects, slots.compared, slots.bad, w.slot_verify_dropped + slots.size, refused);
    // The new window starts at the very readings that closed the old one, so no time is lost
    // between them.
    if (reset) {
        state.window = {};
        state.window_start = now;
        state.window_tsc = tsc;
    }
}

} // namespace

// Marks the memory a replayed stretch touched for the lane probe, since its draws do not pass
// through the draw path. Does nothing while the probe is off.
void StampLaneProbes(const Stretch& stretch, u64 tick) {
    if (!VideoCore::g_lane_probe) {
        return;
    }
    // The recorded ranges are incomplete after an overflow and out of date after a generation
    // change, so everything is stamped instead. The code tells the two apart, and overflow wins if
    // both hold.
    if (stretch.probe_overflow != 0 ||
        stretch.probe_generation != VideoCore::g_lprobe_gen.load(std::memory_order_relaxed)) {
        VideoCore::LaneProbeStampAll(tick, stretch.probe_overflow != 0 ? 26 : 18);
        return;
    }
    for (const auto& [begin, end] : stretch.probe_ranges) {
        VideoCore::LaneProbeTouch(begin, end, tick, 9, 9);
    }
}

BackServices* CurrentBackServices() {
    return A2BackStateOf().services;
}

u32 CurrentBackMode() {
    return A2BackStateOf().mode;
}

// Passing a null clock goes back to the default tick source.
void SetBackServices(BackServices* services, BackClock clock) {
    A2BackStateOf().services = services;
    A2BackStateOf().clock = clock;
}

void SetBackMode(u32 mode) {
    A2BackStateOf().mode = mode;
}

// The route object lasts for one record; what must persist is in the shared state.
void ExecuteRecord(BackHost& host, const RecordHeader& header) {
    A2BackRoute route{host, A2BackStateOf()};
    route.Execute(header);
}

void LogLastWindow() {
    A2BackState& state = A2BackStateOf();
    // Without a started pool the start times are unset, and rates computed from them would mean
    // nothing.
    if (!state.pool_started) {
        return;
    }
    // The window as it stands: the back may still be counting (the window's
    // close report runs on another thread), so each counter is read once,
    // atomically, and nothing is cleared.
    static_assert(sizeof(BackWindow) % sizeof(u64) == 0);
    std::array<u64, sizeof(BackWindow) / sizeof(u64)> words{};
    auto* live = reinterpret_cast<u64*>(&state.window);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = std::atomic_ref<u64>{live[i]}.load(std::memory_order_relaxed);
    }
    BackWindow window{};
    std::memcpy(&window, words.data(), sizeof(window));
    // A window without DCBs prints nothing.
    if (window.dcbs != 0) {
        A2Log(state, window, false);
    }
}

// Refers to the live counters, which move as the back runs and drop to zero when a window closes.
const BackWindow& CurrentBackWindow() {
    return A2BackStateOf().window;
}

// Forgets the current slot without freeing it. Services, clock and mode stay as set, and with
// pool_started cleared the next record calls StartPool again.
void ResetBackForTest() {
    A2BackState& state = A2BackStateOf();
    state.current = nullptr;
    state.whole = false;
    state.next_stretch = 0;
    state.seen_progress = 0;
    state.ready = 0;
    state.fallback = false;
    state.window = {};
    state.pool_started = false;
    A2BarrierNeeded() = false;
    GetSlotVerifyMap().Clear();
}

} // namespace Vulkan::A2

namespace AmdGpu {

namespace {

// The command processor as the A2 route's back.
class A2LiverpoolHost final : public Vulkan::A2::BackHost {
public:
    explicit A2LiverpoolHost(Liverpool& liverpool_) : liverpool{liverpool_} {}
    void ExecuteRecord(const CpSplit::RecordHeader& header) override {
        liverpool.ExecuteRecordImpl(header);
    }
    // Null when there is no mirror. Callers test for it: the mode 2 snapshot check is skipped, and
    // Replay leaves out the register deltas.
    Regs* MirrorRegs() override {
        Liverpool::BackRegs* mirror = liverpool.MutableBackMirror();
        return mirror != nullptr ? &mirror->regs : nullptr;
    }
    u64* MirrorEpoch() override {
        Liverpool::BackRegs* mirror = liverpool.MutableBackMirror();
        return mirror != nullptr ? &mirror->context_epoch : nullptr;
    }
    // Dereferences the split channel, which must therefore exist before the first A2Execute call.
    CpSplit::Channel& Channel() override {
        return *liverpool.SplitChannel();
    }
    // Leaves the end position and last sequence number in the command processor, where the back
    // loop picks them up to release the stretch's records.
    void SetBulk(u64 end, u64 seq) override {
        liverpool.a2_bulk_end = end;
        liverpool.a2_bulk_seq = seq;
    }

private:
    Liverpool& liverpool;
};

} // namespace

// The host lives on the stack for this one call, and the route that refers to it ends before it
// does.
void A2Execute(Liverpool& liverpool, const CpSplit::RecordHeader& header) {
    A2LiverpoolHost host{liverpool};
    Vulkan::A2::ExecuteRecord(host, header);
}

} // namespace AmdGpu
