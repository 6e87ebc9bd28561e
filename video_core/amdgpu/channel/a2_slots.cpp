/*
 * Carries the front's side of handing draw command buffers to the A2 workers, through one
 * process-wide slot table and pool held in function-local statics. A begin keeps a fixed order:
 * wait for the slot, reserve the ring record, copy head and snapshot, fill and announce the slot,
 * wake the workers, commit. Slot fields are written before the release store of the slot's state,
 * which hands them to the threads that acquire it. Sizing, stopping and resetting work on the same
 * shared table and pool.
 */
#include "video_core/amdgpu/channel/a2_slots.h"

#include <cstring>
#include <immintrin.h>

#include "common/fault_monitor.h"
#include "common/switches.h"
#include "video_core/amdgpu/channel/cp_split.h"

namespace AmdGpu {

namespace {

std::array<A2DcbSlot, kA2Slots>& A2SlotTable() {
    static std::array<A2DcbSlot, kA2Slots> table;
    return table;
}

// Spins before the front yields while it waits for a slot.
constexpr u32 kA2FrontSpins = 4096;

} // namespace

bool& A2BarrierNeeded() {
    static bool needed = false;
    return needed;
}

int A2SplitMode() {
    static const int mode = Common::Switch::Digit2Exact(Common::Switch::Env("ORVANE_A2"));
    return mode;
}

// DCB numbers map to slots by remainder, so DCBs 5 and 261 both use slot 5 and the later one has
// to wait until the earlier one has been freed.
A2DcbSlot& A2Slot(u32 dcb) {
    return A2SlotTable()[dcb % kA2Slots];
}

A2Pool& A2PoolState() {
    static A2Pool pool;
    return pool;
}

A2FrontTestHooks& A2FrontHooks() {
    static A2FrontTestHooks hooks;
    return hooks;
}

u64 A2FrontWaitForSlot(CpSplit::Channel& channel, u32 dcb) {
    A2DcbSlot& slot = A2Slot(dcb);
    if (slot.State() == A2SlotState::Free) {
        return 0;
    }
    // The back frees the slot when it passes the DCB 256 earlier: it must
    // see everything the front holds, and parked workers must see that the
    // front waits (they publish open stretches then).
    channel.Publish();
    // Raised before the wake below, so that a worker woken by it already finds the front waiting.
    // It is a count that this wait raises and lowers by one, not a flag.
    channel.front_waiting.fetch_add(1, std::memory_order_seq_cst);
    channel.WakeParkedWorkers();
    channel.WakeBack();
    const u64 start = CpSplit::Tsc();
    u32 spins = 0;
    while (slot.State() != A2SlotState::Free) {
        // The first 4,096 rounds only pause, for a short wait; after that each round gives up the
        // time slice.
        if (++spins > kA2FrontSpins) {
            std::this_thread::yield();
        } else {
            _mm_pause();
        }
    }
    channel.front_waiting.fetch_sub(1, std::memory_order_seq_cst);
    const u64 waited = CpSplit::Tsc() - start;
    channel.a2_slot_wait_cycles.fetch_add(waited, std::memory_order_relaxed);
    Common::FaultMonitor::front_wait_ticks.fetch_add(waited, std::memory_order_relaxed);
    return waited;
}

u64 A2FrontAnnounce(CpSplit::Channel& channel, u32 dcb, u64 begin_pos, bool claim_wake) {
    const u64 waited = A2FrontWaitForSlot(channel, dcb);
    if (const A2FrontTestHooks& hooks = A2FrontHooks(); hooks.before_announce) {
        hooks.before_announce(dcb);
    }
    // Everything down to the state store is preparation: a thread that acquires `Announced` sees
    // the new DCB number and position and the zeroed counters, not those of the slot's previous
    // DCB.
    A2DcbSlot& slot = A2Slot(dcb);
    A2Pool& pool = A2PoolState();
    slot.dcb = dcb;
    slot.begin_pos = begin_pos;
    slot.refused = 0;
    slot.stretch_count.store(0, std::memory_order_relaxed);
    slot.progress.store(0, std::memory_order_relaxed);
    slot.walked = 0;
    slot.back_wait_seq.store(0, std::memory_order_relaxed);
    slot.cancel.store(0, std::memory_order_relaxed);
    slot.state.store(static_cast<u32>(A2SlotState::Announced), std::memory_order_release);
    pool.begun.store(dcb, std::memory_order_release);
    if (claim_wake) {
        // With 16 doorbells DCB 35 rings bell 3. The value is changed before the notify because an
        // atomic wait returns only once its value differs.
        A2Pool::Word& bell = pool.doorbells[dcb % kA2Doorbells];
        bell.value.fetch_add(1, std::memory_order_release);
        bell.value.notify_all();
    } else {
        pool.begun.notify_all();
    }
    Common::FaultMonitor::SampleEmuPlacement(5);
    return waited;
}

u64 A2FrontBegin(CpSplit::Channel& channel, const A2DcbBeginHead& head, const u32* regs,
                 bool announce, bool claim_wake) {
    if (announce) {
        A2FrontWaitForSlot(channel, head.sequence);
    }
    const bool snapshot = head.snapshot_dwords == kA2SnapshotDwords && regs != nullptr;
    // A full snapshot is 24,576 bytes; with the 24-byte head and the 16-byte record header,
    // rounded up to 16, the record takes 24,624 bytes of the ring.
    const u32 snapshot_bytes = snapshot ? kA2SnapshotDwords * 4 : 0;
    auto* out = static_cast<u8*>(
        channel.Reserve(CpSplit::RecordType::DcbBegin, sizeof(head) + snapshot_bytes));
    std::memcpy(out, &head, sizeof(head));
    if (snapshot) {
        u8* at = out + sizeof(head);
        const auto window = [&](u32 base, u32 words) {
            std::memcpy(at, regs + base, u64{words} * 4);
            at += u64{words} * 4;
        };
        // The three windows lie back to back and fill the reserved bytes exactly (4,096 + 1,024 +
        // 1,024 = 6,144 dwords), so register 0xA000 lands at snapshot dword 4,096 and 0xC000 at
        // 5,120.
        window(0x2000, 4096);
        window(0xA000, 1024);
        window(0xC000, 1024);
    }
    const u64 pos = channel.OpenRecordPos();
    if (announce) {
        A2FrontAnnounce(channel, head.sequence, pos, claim_wake);
    }
    channel.Commit();
    return pos;
}

void A2WakeForStop(bool claim_wake) {
    A2Pool& pool = A2PoolState();
    pool.stop.store(1, std::memory_order_seq_cst);
    pool.begun.fetch_add(0x40000000, std::memory_order_seq_cst);
    pool.begun.notify_all();
    if (claim_wake) {
        for (A2Pool::Word& bell : pool.doorbells) {
            bell.value.fetch_add(1, std::memory_order_seq_cst);
            bell.value.notify_all();
        }
    }
    if (CpSplit::Channel* channel = pool.channel.load(std::memory_order_acquire)) {
        channel->worker_wake.fetch_add(1, std::memory_order_seq_cst);
        channel->worker_wake.notify_all();
    }
}

void A2SizeSlotArrays() {
    for (A2DcbSlot& slot : A2SlotTable()) {
        // Slots that already have their full size are left alone, so a repeated call does not wipe
        // published pointers.
        if (slot.stretches.size() != kA2StretchesPerDcb) {
            slot.stretches.assign(kA2StretchesPerDcb, nullptr);
            slot.sides.resize(kA2StretchesPerDcb);
        }
    }
}

void A2ResetForTest() {
    for (A2DcbSlot& slot : A2SlotTable()) {
        slot.state.store(0);
        slot.dcb = 0;
        slot.begin_pos = 0;
        slot.refused = 0;
        slot.stretch_count.store(0);
        slot.progress.store(0);
        slot.walked = 0;
        slot.back_wait_seq.store(0);
        slot.cancel.store(0);
        // The arrays become empty here, so `A2SizeSlotArrays` has to run again before stretches
        // can be stored.
        slot.stretches.clear();
        slot.sides.clear();
    }
    A2Pool& pool = A2PoolState();
    // Destroying a `jthread` requests its stop and joins it, so a worker still listed would be
    // waited for here.
    pool.threads.clear();
    pool.next_claim.store(0);
    pool.begun.store(0);
    for (A2Pool::Word& bell : pool.doorbells) {
        bell.value.store(0);
    }
    pool.stop.store(0);
    for (std::atomic<u64>* counter :
         {&pool.translate_ticks, &pool.dcbs_taken, &pool.draws_walked, &pool.translator_ticks,
          &pool.wait_dcb_ticks, &pool.caught_up_ticks, &pool.parked_ticks, &pool.cuts_back,
          &pool.cuts_front, &pool.stretch_cap, &pool.seq_breaks, &pool.cancels}) {
        counter->store(0);
    }
    for (std::atomic<u32>& status : pool.status) {
        status.store(0);
    }
    {
        std::scoped_lock lock{pool.translators_mutex};
        pool.translators.clear();
        pool.retired_refusals.fill(0);
    }
    pool.started.store(0);
    pool.channel.store(nullptr);
}

} // namespace AmdGpu
