/*
 * Runs the worker threads that translate a DCB's draws before the back asks for them. Each worker
 * draws a ticket, waits until `begun` reaches it, pins the ring at the begin record, claims the
 * slot by compare-exchange and walks the records in sequence order. Draws that agree on render
 * targets and attachments gather in one stretch; a record that could break that agreement closes
 * it, and closing publishes it through the slot's release-stored count. The slot's atomics
 * (`progress`, `cancel`, `back_wait_seq`, `state`) are the whole conversation with the back, while
 * the channel's reader positions hold off the front. Worker services and the pool's channel must
 * be in place before the threads start, as both are read here without a lock.
 */
#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"

#include <cstring>
#include <immintrin.h>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"

namespace Vulkan::A2 {

namespace {

using AmdGpu::A2DcbSlot;
using AmdGpu::A2Pool;
using AmdGpu::A2SlotState;
using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;

// Both ends are inclusive, unlike the half-open ranges passed to `TouchesRenderTargets`.
struct A2RtRange {
    u32 first;
    u32 last;
};
// The sizes are 32, 32, 16 and 120 registers, 200 in all. That sum must equal
// `kRenderTargetDwords`, because `ReadRenderTargetWords` fills its array from this table without a
// bounds check.
constexpr std::array<A2RtRange, 4> kA2RtRanges{
    {{0xA000, 0xA01F}, {0xA080, 0xA09F}, {0xA200, 0xA20F}, {0xA318, 0xA38F}}};

// Polls of `begun` before a worker sleeps on it; polls while caught up
// before it parks, and before it yields instead of pausing.
constexpr u32 kA2BegunPolls = 2047;
constexpr u32 kA2ParkPolls = 256;
// Reached only with `a2_park` off: parking starts at poll 256 and resets the counter, so the count
// never climbs this far when it is on.
constexpr u32 kA2YieldPolls = 1023;

constexpr u32 kA2DmaData = 0x50;
constexpr u32 kA2EventWrite = 0x46;
constexpr u32 kA2ExemptDmaWord = 0x3022C;

// The real translator behind the worker port.
class A2RealTranslator final : public WorkerTranslator {
public:
    explicit A2RealTranslator(const WorkerContext& context) : translator{context} {}
    bool Take(const AmdGpu::Regs& regs, const DrawIn& draw) override {
        return translator.TakeDraw(regs, draw);
    }
    std::unique_ptr<Stretch> End() override {
        return translator.EndStretch();
    }
    // Non-owning. `A2WorkerLoop` lists this pointer in the pool for the refusal counts and takes
    // it out again before the translator is destroyed.
    StretchTranslator* Real() override {
        return &translator;
    }

private:
    StretchTranslator translator;
};

// Every duration and the claim spin limit are measured with this one clock, so a replaced `tsc`
// governs all of them together.
u64 A2WorkerTsc() {
    const WorkerServices& services = GetWorkerServices();
    return services.tsc != nullptr ? services.tsc() : AmdGpu::CpSplit::Tsc();
}

// Both sources are polled because an atomic wait does not watch a stop token: a sleeping worker
// has to be woken through the word it waits on before it can look here.
bool A2StopAsked(const std::stop_token& stop, const A2Pool& pool) {
    return stop.stop_requested() || pool.stop.load(std::memory_order_acquire) != 0;
}

// One worker's state.
class A2Worker {
public:
    A2Worker(std::stop_token stop_, u32 index_, Channel& channel_,
             std::unique_ptr<WorkerTranslator> translator_)
        : stop{std::move(stop_)}, index{index_}, channel{channel_},
          translator{std::move(translator_)}, regs{std::make_unique<AmdGpu::Regs>()},
          vertex_inputs{std::make_unique<AmdGpu::CpSplit::VertexInputsDerived>()} {
        // The snapshot loaded in `TakeDcb` covers three register windows only. Registers outside
        // them start from this zero fill and afterwards keep what earlier records wrote.
        std::memset(regs->WritableWords(), 0, AmdGpu::kNumRegs * 4);
    }

    void Run();

private:
    // The per-DCB state.
    struct Dcb {
        // Sequence number of the last record consumed; `Walk` accepts nothing but its successor.
        u64 last_seq = 0;
        bool open = false;
        // Set by an event-write packet and cleared only by the next `TakeDcb`, so the draws after
        // it in this DCB are walked but not translated.
        bool fence = false;
        // A write touched a render-target register while a stretch was open. The comparison with
        // `rt_ref` is put off until the next draw, so several writes cost one check.
        bool dirty = false;
        u32 published = 0;
        // Registers written since the last taken draw, repeats included. Their values are read
        // when the next draw is taken, not when they are written.
        std::vector<u32> touched;
        std::vector<std::pair<u32, u32>> deltas;
        RenderTargetWords rt_ref{};
        AttachmentDescription attach_ref{};
        const void* last_pipeline = nullptr;
        // Valid only while `open` is set, as are `end_pos`, `epoch` and the two reference
        // descriptions; `TakeDcb` therefore does not reset them.
        u64 first_seq = 0;
        u64 end_pos = 0;
        u64 epoch = 0;
        u64 render_key = 0;
        u64 walked_draws = 0;
        u64 caught_up_ticks = 0;
    };

    bool WaitForClaim(u32 ticket);
    void TakeDcb(A2DcbSlot& slot);
    // 0: published; 1: stop; 2: cancelled.
    int WaitForRecord(u64 pos);
    const RecordHeader* HeaderAt(u64 pos) const {
        return reinterpret_cast<const RecordHeader*>(channel.RingAt(pos));
    }
    // Waits for the first non-padding record from `pos`; false on stop or
    // cancel.
    bool NextRecord(u64& pos, const RecordHeader*& header, bool set_walked);
    void Walk(u64 pos);
    void Draw(const RecordHeader& header, u64 pos);
    void CloseStretch();
    void Finish();
    // Progress only moves up: with 40 stored, raising to 38 changes nothing. A failed exchange
    // reloads `seen`, so the loop ends as soon as the stored value is high enough.
    void RaiseProgress(u64 value) {
        u64 seen = slot->progress.load(std::memory_order_relaxed);
        while (value > seen &&
               !slot->progress.compare_exchange_weak(seen, value, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
        }
    }
    void SetStatus(u32 phase, u32 dcb) {
        pool.status[index].store(AmdGpu::A2Status(phase, dcb), std::memory_order_relaxed);
    }
    // An unknown key comes back empty, which `AttachmentOf` turns into an all-zero description;
    // two pipelines with unknown keys therefore compare as equal.
    std::span<const u8> KeyOf(const void* pipeline) const {
        const WorkerServices& services = GetWorkerServices();
        return services.pipeline_key && pipeline != nullptr ? services.pipeline_key(pipeline)
                                                            : std::span<const u8>{};
    }

    std::stop_token stop;
    u32 index;
    Channel& channel;
    A2Pool& pool = AmdGpu::A2PoolState();
    std::unique_ptr<WorkerTranslator> translator;
    std::unique_ptr<AmdGpu::Regs> regs;
    // The current draw record's derived vertex inputs, unpacked.
    std::unique_ptr<AmdGpu::CpSplit::VertexInputsDerived> vertex_inputs;
    A2DcbSlot* slot = nullptr;
    Dcb dcb;
    bool finished = false;
};

// Returns true once `begun` has reached the ticket, false on stop. The signed difference keeps the
// test right across wrap-around: `begun` 2 against ticket 0xFFFFFFFF gives 3, which counts as
// reached.
bool A2Worker::WaitForClaim(u32 ticket) {
    const auto reached = [&] {
        return static_cast<s32>(pool.begun.load(std::memory_order_acquire) - ticket) >= 0;
    };
    if (Core::Switches::claim_wake) {
        // Tickets share doorbells by remainder, so a ring may be meant for another ticket. Waking
        // is only a hint, and the loop tests `reached` again.
        A2Pool::Word& bell = pool.doorbells[ticket % AmdGpu::kA2Doorbells];
        for (;;) {
            const u64 spin_from = A2WorkerTsc();
            while (!reached() && !A2StopAsked(stop, pool) &&
                   A2WorkerTsc() - spin_from < Core::Switches::claim_spin_ticks) {
                _mm_pause();
            }
            // The bell is read before the last look at `begun` and at the stop flags. A ring after
            // this load changes the value and makes the wait return at once; reading it after
            // those checks could lose the wake-up. This relies on the ringer advancing `begun`
            // before it changes the bell.
            const u32 ring = bell.value.load(std::memory_order_acquire);
            if (reached()) {
                return true;
            }
            if (A2StopAsked(stop, pool)) {
                return false;
            }
            bell.value.wait(ring, std::memory_order_acquire);
        }
    }
    for (u32 i = 0;; ++i) {
        // The value tested is also the value waited on, so an advance between the test and the
        // wait is not missed.
        const u32 seen = pool.begun.load(std::memory_order_acquire);
        if (static_cast<s32>(seen - ticket) >= 0) {
            return true;
        }
        if (A2StopAsked(stop, pool)) {
            return false;
        }
        if (i < kA2BegunPolls) {
            _mm_pause();
            continue;
        }
        pool.begun.wait(seen, std::memory_order_acquire);
    }
}

void A2Worker::Run() {
    while (!A2StopAsked(stop, pool)) {
        // The fetch-add gives each ticket to one worker. A ticket whose slot cannot be claimed is
        // dropped, not retried.
        const u32 ticket = pool.next_claim.fetch_add(1, std::memory_order_acq_rel);
        SetStatus(AmdGpu::kA2PhaseWaitDcb, ticket);
        const u64 wait_from = A2WorkerTsc();
        const bool reached = WaitForClaim(ticket);
        pool.wait_dcb_ticks.fetch_add(A2WorkerTsc() - wait_from, std::memory_order_relaxed);
        Common::FaultMonitor::SampleEmuPlacement(index);
        if (!reached) {
            break;
        }
        A2DcbSlot& candidate = AmdGpu::A2Slot(ticket);
        if (candidate.dcb != ticket) {
            continue; // the first ticket (0), or a DCB the slot no longer holds
        }
        // The ring is held from the begin record before the claim: once the
        // slot is claimed the back may pass the record, and the front must not
        // write over it before this worker has read it.
        const u64 held = candidate.begin_pos.load(std::memory_order_relaxed);
        const WorkerServices& services = GetWorkerServices();
        if (services.before_hold) {
            services.before_hold(ticket);
        }
        channel.SetReaderPos(index, held);
        // Acquire-release order on the exchange does not by itself keep the earlier position store
        // ahead of the exchange's read of the state; the fence does.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        u32 expected = static_cast<u32>(A2SlotState::Announced);
        // The strong form matters: a spurious failure would abandon the ticket although its DCB is
        // still waiting to be translated.
        if (!candidate.state.compare_exchange_strong(
                expected, static_cast<u32>(A2SlotState::Translating), std::memory_order_acq_rel)) {
            // Taken whole by the back, or not announced.
            channel.SetReaderPos(index, AmdGpu::kA2NoPosition);
            continue;
        }
        // Between the look and the hold the slot may have been taken whole by
        // the back, freed and announced again for a later DCB, which the claim
        // now holds: the ring must be held from that DCB's begin record. The
        // position read first lies a ring or more behind the front, which
        // would wait for it for ever while this worker waits for the front's
        // next record.
        const u64 begin = candidate.begin_pos.load(std::memory_order_relaxed);
        if (begin != held) {
            channel.SetReaderPos(index, begin);
        }
        TakeDcb(candidate);
    }
    SetStatus(AmdGpu::kA2PhaseIdle, 0);
}

// Resets the per-DCB state, checks the begin record, loads its register snapshot and walks what
// follows. `Finish` runs on every path, including stop, cancel and a mismatched record, so a
// claimed slot always reaches the Finished state.
void A2Worker::TakeDcb(A2DcbSlot& taken) {
    slot = &taken;
    finished = false;
    dcb.open = false;
    dcb.fence = false;
    dcb.dirty = false;
    dcb.published = 0;
    dcb.touched.clear();
    dcb.deltas.clear();
    dcb.last_pipeline = nullptr;
    dcb.render_key = 0;
    dcb.walked_draws = 0;
    dcb.caught_up_ticks = 0;
    dcb.last_seq = 0;
    SetStatus(AmdGpu::kA2PhaseTranslate, slot->dcb);
    const u64 start = A2WorkerTsc();
    u64 pos = slot->begin_pos;
    const RecordHeader* header = nullptr;
    // With `false` the reader position stays at the begin record, which keeps the snapshot in the
    // ring until it has been copied.
    if (NextRecord(pos, header, false)) {
        AmdGpu::A2DcbBeginHead head{};
        const u64 need = sizeof(head) + u64{AmdGpu::kA2SnapshotDwords} * 4;
        bool matches = header->Type() == RecordType::DcbBegin && header->PayloadBytes() >= need;
        if (matches) {
            std::memcpy(&head, header->Payload(), sizeof(head));
            matches =
                head.sequence == slot->dcb && head.snapshot_dwords == AmdGpu::kA2SnapshotDwords;
        }
        if (matches) {
            const u8* snapshot = header->Payload() + sizeof(head);
            u32* words = regs->WritableWords();
            // The snapshot is three windows back to back: 4096 dwords for 0x2000-0x2FFF, then 1024
            // each for 0xA000-0xA3FF and 0xC000-0xC3FF. The copies read 6144 dwords, so
            // `kA2SnapshotDwords`, which the size check uses, must not be smaller.
            std::memcpy(words + 0x2000, snapshot, 4096 * 4);
            std::memcpy(words + 0xA000, snapshot + 4096 * 4, 1024 * 4);
            std::memcpy(words + 0xC000, snapshot + 5120 * 4, 1024 * 4);
            dcb.last_seq = header->seq;
            Walk(pos + header->size);
        } else {
            slot->refused = 1;
        }
    }
    const u64 total = A2WorkerTsc() - start;
    // Waiting is not translating, so it is taken off. The `min` keeps the unsigned difference from
    // wrapping: 100 total with 30 waited adds 70, and 100 with 120 waited adds 0.
    pool.translate_ticks.fetch_add(total - std::min(total, dcb.caught_up_ticks),
                                   std::memory_order_relaxed);
    Finish();
}

// Waits until the record at `pos` is published. A record that is already published returns 0
// without a look at stop or cancel, so both take effect only when the worker has caught up with
// the front.
int A2Worker::WaitForRecord(u64 pos) {
    if (pos < channel.PublishedPos()) {
        return 0;
    }
    const u64 from = A2WorkerTsc();
    // Progress promises that the fate of every record up to it is decided. An open stretch is
    // still undecided: if it began at sequence 40, progress may reach 39 at most.
    RaiseProgress(dcb.open ? dcb.first_seq - 1 : dcb.last_seq);
    slot->walked = pos;
    SetStatus(AmdGpu::kA2PhaseCaughtUp, slot->dcb);
    int result = 0;
    for (u32 i = 0;; ++i) {
        if (A2StopAsked(stop, pool)) {
            result = 1;
            break;
        }
        if (slot->cancel.load(std::memory_order_acquire) != 0) {
            result = 2;
            break;
        }
        // A side that waits may need the open stretch, and the next record may not come until that
        // side moves. Cutting the stretch here publishes it early, after which everything walked
        // counts as decided. When both sides wait, the cut is counted for the back.
        if (dcb.open) {
            const bool back = slot->back_wait_seq.load(std::memory_order_acquire) != 0;
            const bool front = !back && channel.front_waiting.load(std::memory_order_acquire) != 0;
            if (back || front) {
                (back ? pool.cuts_back : pool.cuts_front).fetch_add(1, std::memory_order_relaxed);
                CloseStretch();
                RaiseProgress(dcb.last_seq);
            }
        }
        if (Core::Switches::a2_park && i >= kA2ParkPolls) {
            const u64 park_from = A2WorkerTsc();
            // The order is what prevents a lost wake-up: count the worker as parked, pass the
            // barrier, read the wake word, then test every condition again. A wake after the read
            // changes the word, and the wait returns immediately.
            channel.workers_parked.fetch_add(1, std::memory_order_seq_cst);
            // The front's publish orders the published end before its look
            // at the parked count only with this barrier's help.
            AmdGpu::CpSplit::ParkBarrier();
            const u32 word = channel.worker_wake.load(std::memory_order_seq_cst);
            // A waiting side matters only while a stretch is open. The worker then skips the sleep
            // and goes round the loop to cut it.
            const bool someone_waits = slot->back_wait_seq.load(std::memory_order_seq_cst) != 0 ||
                                       channel.front_waiting.load(std::memory_order_seq_cst) != 0;
            if (!(dcb.open && someone_waits) && pos >= channel.PublishedPos() &&
                !A2StopAsked(stop, pool) && slot->cancel.load(std::memory_order_seq_cst) == 0) {
                channel.worker_wake.wait(word, std::memory_order_seq_cst);
            }
            channel.workers_parked.fetch_sub(1, std::memory_order_seq_cst);
            pool.parked_ticks.fetch_add(A2WorkerTsc() - park_from, std::memory_order_relaxed);
            // Polling starts over after a park, so a worker that was just woken spins for a while
            // before it sleeps again.
            i = 0;
        } else if (i > kA2YieldPolls) {
            std::this_thread::yield();
        } else {
            _mm_pause();
        }
        if (pos < channel.PublishedPos()) {
            break;
        }
    }
    dcb.caught_up_ticks += A2WorkerTsc() - from;
    SetStatus(AmdGpu::kA2PhaseTranslate, slot->dcb);
    return result;
}

bool A2Worker::NextRecord(u64& pos, const RecordHeader*& header, bool set_walked) {
    for (;;) {
        if (WaitForRecord(pos) != 0) {
            return false;
        }
        if (set_walked) {
            // Moving the reader position gives up the ring behind `pos`, so pointers into an
            // earlier record must not be kept past this step.
            channel.SetReaderPos(index, pos);
            slot->walked = pos;
        }
        header = HeaderAt(pos);
        if (header->Type() != RecordType::Padding) {
            return true;
        }
        // Padding is stepped over without touching `last_seq`, so it takes no part in the sequence
        // check.
        pos += header->size;
    }
}

// Consumes records until the next DCB boundary, a sequence gap, stop or cancel. It leaves an open
// stretch for `Finish` to close and publish.
void A2Worker::Walk(u64 pos) {
    for (;;) {
        const RecordHeader* header = nullptr;
        if (!NextRecord(pos, header, true)) {
            return;
        }
        // After sequence 17 only 18 is accepted. With a record missing, the private registers
        // could no longer be relied on to match the stream, so the walk ends there.
        if (header->seq != dcb.last_seq + 1) {
            pool.seq_breaks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        switch (header->Type()) {
        case RecordType::RegWrites: {
            const u8* record = reinterpret_cast<const u8*>(header);
            u32 at = sizeof(RecordHeader);
            if (header->size < 24) {
                break;
            }
            // The payload is a series of runs, each a first register, a count and the values. The
            // loop condition keeps the subtraction below from wrapping, and the 64-bit sums keep a
            // huge count from overflowing. A malformed run ends the loop, but the runs before it
            // stay applied.
            while (at + 8 <= header->size) {
                u32 first = 0;
                u32 count = 0;
                std::memcpy(&first, record + at, 4);
                std::memcpy(&count, record + at + 4, 4);
                if (count == 0 || u64{count} * 4 > header->size - at - 8 ||
                    u64{first} + count > AmdGpu::kNumRegs) {
                    break;
                }
                std::memcpy(regs->WritableWords() + first, record + at + 8, u64{count} * 4);
                // With no stretch open there is nothing to track: the draw that opens one takes
                // the register file as it stands.
                if (dcb.open) {
                    for (u32 r = first; r < first + count; ++r) {
                        dcb.touched.push_back(r);
                    }
                    if (!dcb.dirty && TouchesRenderTargets(first, first + count)) {
                        dcb.dirty = true;
                    }
                }
                // A run of 3 registers moves on by 8 + 12 = 20 bytes.
                at += 8 + count * 4;
            }
            break;
        }
        case RecordType::ClearState:
            // Resetting to defaults changes registers without listing them in `touched`, so the
            // deltas of an open stretch could not describe it. The stretch must end first.
            CloseStretch();
            regs->SetDefaults();
            break;
        case RecordType::Draw:
            Draw(*header, pos);
            break;
        case RecordType::Packet: {
            // Up to five dwords are copied; a shorter packet leaves the rest zero. The opcode is
            // bits 8 to 15 of the first, so 0xC0004600 gives 0x46.
            u32 words[5]{};
            std::memcpy(words, header->Payload(), std::min<u32>(header->PayloadBytes(), 20));
            const u32 opcode = (words[0] >> 8) & 0xFF;
            // One form of DMA packet leaves the stretch open. It must not come from compute, must
            // carry all five dwords and must name the exempt word in the fifth; any other packet
            // closes the stretch.
            const bool exempt = opcode == kA2DmaData &&
                                (header->flags & AmdGpu::CpSplit::kPacketFromCompute) == 0 &&
                                header->PayloadBytes() >= 20 && words[4] == kA2ExemptDmaWord;
            if (!exempt) {
                CloseStretch();
                if (opcode == kA2EventWrite) {
                    dcb.fence = true;
                }
            }
            break;
        }
        case RecordType::DcbBegin:
        case RecordType::DcbEnd:
        case RecordType::DcbRef:
            dcb.last_seq = header->seq;
            return;
        default:
            // The effect of other record types is not modelled here, so no stretch may span them.
            CloseStretch();
            break;
        }
        dcb.last_seq = header->seq;
        // No stretch is open after this draw, so its fate is known and a waiter can go on. A draw
        // inside an open stretch stays undecided until the stretch closes.
        if (header->Type() == RecordType::Draw && !dcb.open) {
            RaiseProgress(header->seq);
        }
        pos += header->size;
    }
}

// Takes the draw into the open stretch, opens a new one with it, or leaves it untranslated. Each
// early return after a failed check closes the open stretch first, because a stretch must not run
// across a draw it does not contain.
void A2Worker::Draw(const RecordHeader& header, u64 pos) {
    ++dcb.walked_draws;
    AmdGpu::CpSplit::DrawRecordHead head{};
    if (header.PayloadBytes() < sizeof(head)) {
        CloseStretch();
        return;
    }
    std::memcpy(&head, header.Payload(), sizeof(head));
    const void* pipeline = head.draw.pipeline;
    if (dcb.fence || pipeline == nullptr || head.name != 0 ||
        head.verify != AmdGpu::CpSplit::kVerifyNone) {
        CloseStretch();
        return;
    }
    AmdGpu::CpSplit::BoundStages stages{};
    const u8* blocks = header.Payload() + sizeof(head);
    const u64 block_bytes = header.PayloadBytes() - sizeof(head);
    // `ReadStages` yields the end of the stage blocks, where the packed vertex inputs begin, or
    // null when the blocks cannot be read.
    const u8* blocks_end =
        AmdGpu::CpSplit::ReadStages(blocks, block_bytes, head.stage_count, stages);
    if (blocks_end == nullptr) {
        CloseStretch();
        return;
    }
    // The front's derived vertex inputs follow the stage blocks when the
    // record carries them; a record too short for what it claims has none.
    const u64 inputs_left = block_bytes - static_cast<u64>(blocks_end - blocks);
    const bool with_inputs =
        head.vertex_inputs_bytes != 0 && head.vertex_inputs_bytes <= inputs_left &&
        UnpackVertexInputs({blocks_end, head.vertex_inputs_bytes}, *vertex_inputs);
    // The costly comparisons run only when something may have changed since the last taken draw: a
    // render-target write or another pipeline.
    if (dcb.open && (dcb.dirty || pipeline != dcb.last_pipeline)) {
        bool same = true;
        if (dcb.dirty) {
            RenderTargetWords now{};
            ReadRenderTargetWords(*regs, now);
            // Values are compared, not writes: a register rewritten with the value it already had
            // keeps the stretch open.
            same = now == dcb.rt_ref;
            dcb.dirty = false;
        }
        if (same && pipeline != dcb.last_pipeline) {
            // Different pipelines may share a stretch if their attachment descriptions match.
            // Remembering the new pipeline spares the key comparison for its next draw.
            same = AttachmentOf(KeyOf(pipeline)) == dcb.attach_ref;
            dcb.last_pipeline = pipeline;
        }
        if (!same) {
            // Only the old stretch ends here. The draw itself goes on and is offered to the
            // translator as the first of a new stretch.
            CloseStretch();
        }
    }
    // Checked only when a stretch would have to be opened, which keeps `published` within the
    // slot's arrays. The counter rises once for each draw left out this way.
    if (!dcb.open && dcb.published >= AmdGpu::kA2StretchesPerDcb) {
        pool.stretch_cap.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DrawIn in{};
    in.pipeline = pipeline;
    in.indexed = head.draw.args.indexed;
    in.indirect = head.draw.args.indirect;
    in.first_index = head.draw.args.index_offset;
    in.stages = &stages;
    in.vertex_inputs = with_inputs ? vertex_inputs.get() : nullptr;
    in.ring_word = head.native_tag_ring;
    in.index_word = head.native_tag_index;
    in.front_pipeline = reinterpret_cast<uintptr_t>(pipeline);
    in.sequence = header.seq;
    in.position = pos;
    in.indirect_address = head.draw.args.argument_address + head.draw.args.argument_offset;
    const u64 take_from = A2WorkerTsc();
    const bool taken = translator->Take(*regs, in);
    pool.translator_ticks.fetch_add(A2WorkerTsc() - take_from, std::memory_order_relaxed);
    if (!taken) {
        // A refused draw is not offered again as the start of a new stretch; the next draw may
        // open one.
        CloseStretch();
        return;
    }
    if (dcb.open) {
        // Values are read at the draw, so a register written 5 and then 7 since the last one gives
        // two entries, both 7. Writes after the last taken draw never get here and are dropped on
        // closing.
        for (const u32 reg : dcb.touched) {
            dcb.deltas.emplace_back(reg, (*static_cast<const AmdGpu::Regs*>(regs.get()))[reg]);
        }
        dcb.touched.clear();
    } else {
        dcb.open = true;
        dcb.first_seq = header.seq;
        const std::span<const u8> key = KeyOf(pipeline);
        // These references come from the opening draw and stay fixed, so later draws are compared
        // with the start of the stretch and not with each other.
        dcb.attach_ref = AttachmentOf(key);
        ReadRenderTargetWords(*regs, dcb.rt_ref);
        dcb.render_key = GetWorkerServices().mode == 2 && key.size() >= 337
                             ? AmdGpu::SplitBackStats::RenderKey(*regs, key)
                             : 0;
        dcb.touched.clear();
        dcb.deltas.clear();
        dcb.dirty = false;
    }
    // Advances only with taken draws, so the end position, the epoch and the deltas all describe
    // the same point in the stream.
    dcb.end_pos = pos + header.size;
    dcb.epoch = head.context_epoch;
    dcb.last_pipeline = pipeline;
}

// Publishes the open stretch, if the translator returns one, and clears the tracking state either
// way. Calling it with nothing open is harmless.
void A2Worker::CloseStretch() {
    if (dcb.open) {
        std::unique_ptr<Stretch> stretch = translator->End();
        if (stretch) {
            const u32 n = dcb.published;
            // The slot owns its stretches through raw pointers, and entry `n` may still hold one
            // from an earlier DCB, which is freed before it is replaced.
            delete slot->stretches[n];
            slot->stretches[n] = stretch.release();
            AmdGpu::A2Entry::Side& side = slot->sides[n];
            side.end_pos = dcb.end_pos;
            side.state_word = dcb.epoch;
            side.deltas = std::move(dcb.deltas);
            side.render_key = dcb.render_key;
            side.lean_pos = AmdGpu::kA2NoPosition;
            side.lean_word = 0;
            side.lean_deltas.clear();
            dcb.published = n + 1;
            // Stored last and with release order: a reader that acquires the count n + 1 also sees
            // stretches and side records 0 to n complete.
            slot->stretch_count.store(n + 1, std::memory_order_release);
        }
    }
    dcb.open = false;
    dcb.touched.clear();
    // The deltas may just have been moved from; clearing puts the vector back into a known empty
    // state.
    dcb.deltas.clear();
}

// The order matters. The last stretch is published before progress jumps to its maximum, which
// satisfies any wait for a sequence number, and the ring is released before the state says
// Finished. After that store the slot may pass to another DCB, so the worker drops its pointer.
void A2Worker::Finish() {
    CloseStretch();
    if (slot->cancel.load(std::memory_order_acquire) != 0) {
        pool.cancels.fetch_add(1, std::memory_order_relaxed);
    }
    pool.caught_up_ticks.fetch_add(dcb.caught_up_ticks, std::memory_order_relaxed);
    pool.dcbs_taken.fetch_add(1, std::memory_order_relaxed);
    pool.draws_walked.fetch_add(dcb.walked_draws, std::memory_order_relaxed);
    SetStatus(AmdGpu::kA2PhaseIdle, 0);
    channel.SetReaderPos(index, AmdGpu::kA2NoPosition);
    slot->progress.store(~0ull, std::memory_order_release);
    slot->state.store(static_cast<u32>(A2SlotState::Finished), std::memory_order_release);
    slot->state.notify_all();
    slot = nullptr;
}

} // namespace

// Replaces the shared instance without a lock, and running workers hold references into it, so it
// has to be called before they start.
void SetWorkerServices(WorkerServices services) {
    GetWorkerServices() = std::move(services);
}

WorkerServices& GetWorkerServices() {
    static WorkerServices services;
    return services;
}

// The ranges are packed without gaps, in table order: 0xA080 lands at index 32, 0xA200 at 64 and
// 0xA318 at 80.
void ReadRenderTargetWords(const AmdGpu::Regs& regs, RenderTargetWords& out) {
    u32 at = 0;
    for (const A2RtRange& range : kA2RtRanges) {
        for (u32 r = range.first; r <= range.last; ++r) {
            out[at++] = regs[r];
        }
    }
}

// `end` is exclusive. Writing 0xA020-0xA07F (end 0xA080) falls between two ranges and gives false;
// with end 0xA081 it gives true.
bool TouchesRenderTargets(u32 first, u32 end) {
    for (const A2RtRange& range : kA2RtRanges) {
        if (first <= range.last && end > range.first) {
            return true;
        }
    }
    return false;
}

AttachmentDescription AttachmentOf(std::span<const u8> key) {
    AttachmentDescription out{};
    // The last byte read below is 336, hence the limit of 337.
    if (key.size() < 337) {
        return out;
    }
    u8* at = out.data();
    std::memcpy(at, key.data() + 180, 4);
    std::memcpy(at + 4, key.data() + 184, 64);
    at[68] = key[320];
    at[69] = key[321];
    std::memcpy(at + 70, key.data() + 322, 8);
    // at[78], at[79]: zero
    std::memcpy(at + 80, key.data() + 332, 4);
    const u8 b = key[336];
    // Bits 0 and 1 stay in place, bit 2 moves to bit 4 and the rest is dropped: 0x07 becomes 0x13.
    const u32 word = (b & 3u) | ((b & 4u) << 2);
    std::memcpy(at + 84, &word, 4);
    return out;
}

void StartWorkers(AmdGpu::CpSplit::Channel& channel, u32 count) {
    A2Pool& pool = AmdGpu::A2PoolState();
    // Must come before the threads are created: a worker that finds no channel returns at once.
    pool.channel.store(&channel, std::memory_order_release);
    for (u32 i = 0; i < count; ++i) {
        pool.threads.emplace_back([i](std::stop_token stop) { AmdGpu::A2WorkerLoop(stop, i); });
    }
}

std::array<u64, kRefusalCount> CumulativeRefusals() {
    A2Pool& pool = AmdGpu::A2PoolState();
    static_assert(std::tuple_size_v<decltype(pool.retired_refusals)> == kRefusalCount);
    // A worker that ends adds its counts to the retired ones and leaves the list under this same
    // lock, so its refusals are counted neither twice nor not at all.
    std::scoped_lock lock{pool.translators_mutex};
    std::array<u64, kRefusalCount> refusals = pool.retired_refusals;
    for (const StretchTranslator* translator : pool.translators) {
        for (u32 i = 0; i < kRefusalCount; ++i) {
            refusals[i] += translator->RefusalCount(i);
        }
    }
    return refusals;
}

} // namespace Vulkan::A2

namespace AmdGpu {

void A2WorkerLoop(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(fmt::format("orvane:A2Worker{}", index).c_str());
    Common::FaultMonitor::MarkPlacementKind(Common::FaultMonitor::PlacementKind::A2Worker);
    if (index >= kA2MaxWorkers) {
        LOG_ERROR(Render, "A2: worker {} not started (at most {} workers hold ring space)", index,
                  kA2MaxWorkers);
        return;
    }
    A2Pool& pool = A2PoolState();
    CpSplit::Channel* channel = pool.channel.load(std::memory_order_acquire);
    if (channel == nullptr) {
        return;
    }
    Vulkan::A2::WorkerServices& services = Vulkan::A2::GetWorkerServices();
    // The worker's arena record; the translator makes its buffer on first use.
    Vulkan::A2::A2Arena arena{};
    // Declared after the arena, as is the worker that later owns the translator, so both are
    // destroyed before the arena the context points to.
    std::unique_ptr<Vulkan::A2::WorkerTranslator> translator;
    if (services.make_translator) {
        translator = services.make_translator(index);
    } else {
        // A copy, so the index and arena set here stay private to this worker.
        Vulkan::A2::WorkerContext context = services.context;
        context.worker_index = index;
        context.arena = &arena;
        translator = std::make_unique<Vulkan::A2::A2RealTranslator>(context);
    }
    // Taken before the translator is moved into the worker. Moving the `unique_ptr` leaves the
    // object where it is, so the pointer holds until the worker is destroyed at the end of this
    // function.
    Vulkan::A2::StretchTranslator* real = translator->Real();
    if (real != nullptr) {
        std::scoped_lock lock{pool.translators_mutex};
        pool.translators.push_back(real);
    }
    Vulkan::A2::A2Worker worker{std::move(stop), index, *channel, std::move(translator)};
    worker.Run();
    if (real != nullptr) {
        // The translator ends with the thread; its counts stay in the census
        // (the back's last window is printed after the workers ended).
        std::scoped_lock lock{pool.translators_mutex};
        for (u32 i = 0; i < Vulkan::A2::kRefusalCount; ++i) {
            pool.retired_refusals[i] += real->RefusalCount(i);
        }
        std::erase(pool.translators, real);
    }
}

// Stops the lean pool first, whether or not the A2 workers were started, then wakes, stops and
// joins the A2 threads.
void A2Shutdown() {
    Lean::StopPool();
    A2Pool& pool = A2PoolState();
    if (pool.started.load(std::memory_order_acquire) == 0) {
        return;
    }
    A2WakeForStop(Core::Switches::claim_wake);
    // All stops are requested before the first join, so the workers wind down side by side and not
    // one after another.
    for (std::jthread& thread : pool.threads) {
        thread.request_stop();
    }
    for (std::jthread& thread : pool.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    pool.threads.clear();
}

} // namespace AmdGpu
