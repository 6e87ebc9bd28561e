// The split channel (see cp_split.h) and the split's switches.
#include "video_core/amdgpu/channel/cp_split.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu::CpSplit {

namespace {

using Common::Switch::Env;

// Decimal numbers of the split switches: unsigned 64-bit (a negative text
// wraps to the maximum), 0 read as 1, then clamped.
u32 SplitCountSwitch(const char* name, u64 unset, u64 max) {
    // Text without leading digits parses to 0 and so also gives 1, while text above the range
    // gives `max`. The `unset` default skips the clamp, so a caller has to pass one that already
    // fits its range.
    const char* text = Env(name);
    if (text == nullptr) {
        return static_cast<u32>(unset);
    }
    const u64 value = std::strtoull(text, nullptr, 10);
    return static_cast<u32>(std::clamp<u64>(value, 1, max));
}

u64 SplitNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Rounds up to the 16-byte step the ring's positions keep: 28 becomes 32, 32 stays 32, 33 becomes
// 48.
constexpr u64 SplitAlign16(u64 value) {
    return (value + 15) & ~u64{15};
}

// The longest spin a wait keeps (about 31 years: for ever). A deadline that
// far past the steady clock's now is still within its range; the grace's
// product and ORVANE_CP_SPLIT_SPIN_US stop here too.
constexpr u64 kMaxSpinNs = 1'000'000'000'000'000'000ull;

// When a wait that spins `spin` ns goes to sleep: ten times later right
// after this side woke the other (Channel::kWakeGrace).
std::chrono::steady_clock::time_point SpinDeadline(u64 spin, bool woke_other) {
    // The division comes before the product, so the result stays within kMaxSpinNs whatever the
    // grace is. With the default 50,000 ns and a tenfold grace the deadline lies 500,000 ns ahead.
    const u64 grace = woke_other ? Channel::kWakeGrace : 1;
    const u64 ns = std::min(spin, kMaxSpinNs / grace) * grace;
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds{static_cast<s64>(ns)};
}

} // namespace

u64 Tsc() {
    return __rdtsc();
}

bool ParkBarrierAvailable() {
    // Registered once for the process; a host without the barrier (an old
    // kernel, a filter on the call) keeps the full-barrier publishes.
    static const bool available =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return available;
}

// The expensive half of a pair: membarrier runs a full barrier on the process's other running
// threads, so a publish or a done report can do without one of its own. The plain fence in the
// fallback is enough because the constructor then turns on full_barrier_publish and
// full_barrier_done.
void ParkBarrier() {
    if (!ParkBarrierAvailable()) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    // Cannot fail once registered; the publishes rely on it.
    const long result = syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    ASSERT_MSG(result == 0, "CP split: the park barrier failed ({})", result);
}

// Read once, at the first call; a later change of the environment has no effect. Negative numbers
// and text without a number give 0, and whatever is above 1 gives 2, so "7" reads as 2.
int Mode() {
    static const int mode = [] {
        const char* text = Env("ORVANE_CP_SPLIT");
        const long long value = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
        return value < 1 ? 0 : (value == 1 ? 1 : 2);
    }();
    return mode;
}

u32 Depth() {
    static const u32 value = SplitCountSwitch("ORVANE_CP_SPLIT_DEPTH", 64, 1024);
    return value;
}

bool PostDma() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_POST_DMA"));
    return on;
}

bool PostAsc() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_POST_ASC"));
    return on;
}

// Zero while PostAsc is off, so a caller can test the mask alone. The `& 0xF` keeps four bits: a
// setting of 0x1F gives 0xF.
u32 PostAscMask() {
    static const u32 mask = [] {
        if (!PostAsc()) {
            return 0u;
        }
        return static_cast<u32>(
            Common::Switch::UnsignedAuto(Env("ORVANE_CP_SPLIT_POST_ASC_MASK"), 7) & 0xF);
    }();
    return mask;
}

bool PostTaskDone() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_POST_TASK_DONE"));
    return on;
}

// Unlike the counts, 0 stays 0 here. A larger number is cut to 3, and so is a negative text, which
// strtoull wraps to a huge value.
u32 TaskGuard() {
    static const u32 level = [] {
        const char* text = Env("ORVANE_CP_SPLIT_TASK_GUARD");
        return text != nullptr
                   ? static_cast<u32>(std::min<u64>(std::strtoull(text, nullptr, 10), 3))
                   : 0u;
    }();
    return level;
}

bool PostFence() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_POST_FENCE"));
    return on;
}

bool DispGuard() {
    static const bool on = Common::Switch::OnUnlessZero(Env("ORVANE_CP_SPLIT_DISP_GUARD"));
    return on;
}

bool Verify() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_VERIFY"));
    return on;
}

u32 VerifyEvery() {
    static const u32 value = SplitCountSwitch("ORVANE_CP_SPLIT_VERIFY_EVERY", 256, 1048576);
    return value;
}

u32 DoneBatch() {
    static const u32 value = SplitCountSwitch("ORVANE_CP_SPLIT_DONE_BATCH", 1, 1024);
    return value;
}

u32 PubBatch() {
    static const u32 value = SplitCountSwitch("ORVANE_CP_SPLIT_PUB_BATCH", 1, 256);
    return value;
}

bool RegBatch() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_CP_SPLIT_REG_BATCH"));
    return on;
}

int FrontDerive() {
    static const int mode = Common::Switch::Digit2(Env("ORVANE_CP_SPLIT_FRONT_DERIVE"));
    return mode;
}

bool FrontDeriveVertexInputSkip() {
    static const bool on =
        Common::Switch::OnUnlessZero(Env("ORVANE_CP_SPLIT_FRONT_DERIVE_VI_SKIP"));
    return on;
}

// The switch is in microseconds and the result in nanoseconds: "200" gives 200,000. The limit is
// applied before the product, which therefore cannot overflow. "0" is kept, and a wait then parks
// at its first look at the clock, after 64 rounds.
u64 SpinNs() {
    static const u64 ns = [] {
        const char* text = Env("ORVANE_CP_SPLIT_SPIN_US");
        // A negative text wraps to the maximum, as the counts do.
        return text != nullptr
                   ? std::min<u64>(std::strtoull(text, nullptr, 10), kMaxSpinNs / 1000) * 1000
                   : u64{50'000};
    }();
    return ns;
}

// Construction -------------------------------------------------------------

Channel::Channel(u32 capacity_) : capacity{capacity_}, mask{u64{capacity_} - 1} {
    // `pos & mask` turns a position into a ring offset, which works for powers of two alone.
    ASSERT_MSG(capacity_ >= kMinCapacity && (capacity_ & (capacity_ - 1)) == 0,
               "CP split ring size must be a power of two >= 64 KB");
    // The 64 spare bytes pay for the alignment below, which skips at most 63: storage at 0x1010
    // gives a ring at 0x1040.
    ring_storage = static_cast<u8*>(std::calloc(u64{capacity} + 64, 1));
    ASSERT_MSG(ring_storage != nullptr, "CP split ring of {} bytes could not be allocated",
               capacity);
    ring = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(ring_storage) + 63) & ~uintptr_t{63});
    ASSERT(reinterpret_cast<u8*>(&seq_counter) == reinterpret_cast<u8*>(&write_pos) + 8);
    post_ring = std::make_unique<u64[]>(kPostRing);
    write_log = std::make_unique<PostedWrite[]>(kWriteLog);
    hold_buffer.reserve(4096);
    // Below mode 2 the depth is 1 whatever the switch says, so PostPastDepth lets the newest post
    // be outstanding and waits for the one before it.
    depth = Mode() < 2 ? 1 : Depth();
    done_batch = DoneBatch();
    pub_batch = PubBatch();
    reg_batch = RegBatch();
    UpdatePlainLimit();
    spin_ns = SpinNs();
    back_spin_ns = spin_ns;
    // Without membarrier a parking thread cannot impose a barrier on this side, so each publish
    // and done report has to bring its own.
    full_barrier_publish = !ParkBarrierAvailable();
    full_barrier_done = full_barrier_publish;
    ResetWindow();
}

Channel::~Channel() {
    // Frees the address calloc returned; `ring` may point some bytes into that block and must not
    // be passed here.
    std::free(ring_storage);
}

void Channel::EnableRecordIndex() {
    if (!record_index) {
        record_index = std::make_unique<IndexEntry[]>(kIndexEntries);
    }
    UpdateCommitObservers();
}

// Front --------------------------------------------------------------------

void Channel::WaitForSpace(u64 end) {
    // Positions grow and are not wrapped, so `end - tail` is the space in use, the new record
    // included. The cached tail may be old, but an old tail only makes the ring look fuller than
    // it is. With 65,536 bytes, end 70,000 and tail 4,096 the use is 65,904, so the wait lasts
    // until the tail reaches 4,464.
    if (end - cached_tail <= capacity) {
        return;
    }
    ++stats.full_waits;
    front_waiting.fetch_add(1, std::memory_order_seq_cst);
    WakeParkedWorkers();
    const u64 start = Tsc();
    for (;;) {
        u64 tail = done_pos.load(std::memory_order_acquire);
        // The slowest reader decides: a record the back has finished may still be read through one
        // of these slots, and its bytes must not be overwritten before that slot has moved on.
        for (const ReaderSlot& slot : reader_pos) {
            tail = std::min(tail, slot.pos.load(std::memory_order_acquire));
        }
        cached_tail = tail;
        if (end - cached_tail <= capacity) {
            break;
        }
        // The back can free only what it can see. Records still held back by publish batching
        // would otherwise leave the front waiting for space and the back waiting for work.
        Publish();
        _mm_pause();
        std::this_thread::yield();
    }
    front_waiting.fetch_sub(1, std::memory_order_seq_cst);
    UpdatePlainLimit();
    const u64 cycles = Tsc() - start;
    stats.full_wait_cycles += cycles;
    Common::FaultMonitor::front_wait_ticks.fetch_add(cycles, std::memory_order_relaxed);
}

void* Channel::ReserveSlow(RecordType type, u32 payload_bytes, u16 flags) {
    ASSERT_MSG(!RecordOpen(), "CP split: Reserve before the previous record was committed");
    // Register writes and extents gathered during a hold belong in front of the records that
    // follow. The types listed here may enter the ring while the hold goes on; another type ends
    // the hold, so that the held writes are in the ring before it.
    if (holding) {
        switch (type) {
        case RecordType::RegWrites:
        case RecordType::Extent:
        case RecordType::Packet:
        case RecordType::TaskDone:
        case RecordType::LatencyMarker:
            break;
        default:
            if (hold_hook != nullptr) {
                // The hook may take the hold itself, which is why `holding` is tested again before
                // the replay.
                hold_hook(hold_context, type);
            }
            if (holding) {
                ReplayHold(TakeHold());
            }
            break;
        }
    }
    // Header of 16 bytes plus payload, rounded up to 16: a payload of 8 takes 32 bytes, an empty
    // one 16.
    const u64 size = (u64{payload_bytes} + 16 + 15) & ~u64{15};
    // Half the ring is the limit because padding may have to go in front. Padding is shorter than
    // the record that needs it, so the two together stay below the capacity, and the wait for
    // space can be met by finishing the records already committed. In a 65,536-byte ring a record
    // of 32,768 needs at most 32,752 of padding, 65,520 together.
    ASSERT_MSG(size <= capacity / 2, "CP split record of {} bytes does not fit the ring", size);
    const u64 offset = write_pos & mask;
    // A record stays in one piece. If it would cross the ring's end, a Padding record fills the
    // rest of the lap and the record starts at offset 0. Sizes are multiples of 16, so the rest
    // always has room for the padding's header.
    if (offset + size > capacity) {
        const u64 rest = capacity - offset;
        WaitForSpace(write_pos + rest);
        auto* pad = reinterpret_cast<RecordHeader*>(ring + offset);
        pad->type = static_cast<u16>(RecordType::Padding);
        pad->flags = 0;
        pad->size = static_cast<u32>(rest);
        // Padding takes no sequence number of its own; `seq_counter` is left alone here.
        pad->seq = 0;
        write_pos += rest;
        padding_end = write_pos;
        window_padding += rest;
        UpdatePlainLimit();
    }
    WaitForSpace(write_pos + size);
    return OpenRecord(type, size, flags);
}

void Channel::CommitObservers(u64 start) {
    const auto* header = reinterpret_cast<const RecordHeader*>(ring + (start & mask));
    if (index_on && record_index) {
        // The index is a ring of its own and can fill up before the record ring does. Publishing
        // in the loop matters: a reader that is waiting for records not yet published could not
        // move the index tail.
        while (index_head.load(std::memory_order_relaxed) -
                   index_tail.load(std::memory_order_acquire) >=
               kIndexEntries) {
            ++stats.index_stalls;
            Publish();
            _mm_pause();
        }
        const u64 head = index_head.load(std::memory_order_relaxed);
        // The entry holds start, sequence and type but no size, so it stays right when
        // AppendRegRun later makes the record longer.
        record_index[head & (kIndexEntries - 1)] = {start, header->seq, header->type};
        // The release store comes after the entry is filled, so a reader that acquires the new
        // head finds a complete entry.
        index_head.store(head + 1, std::memory_order_release);
    }
    // Register writes are left out because EmitRegWriteSlow puts them in the tap list itself, one
    // word per register.
    if (tap_fn != nullptr && header->Type() != RecordType::RegWrites) {
        tap_fn(*tap_list, *header);
    }
    if (draw_hook != nullptr && header->Type() == RecordType::Draw) {
        draw_hook(hook_context, start);
    }
}

void Channel::Publish() {
    posts_since_publish = 0;
    // The producer's own copy: the back polls the shared word's line.
    if (published_by_front == committed_pos) {
        return;
    }
    // The hook runs before the new end is stored, so what it writes is visible to a reader that
    // acquires that end.
    if (publish_hook != nullptr) {
        publish_hook(hook_context);
    }
    published_by_front = committed_pos;
    if (full_barrier_publish) [[unlikely]] {
        published_pos.exchange(committed_pos, std::memory_order_seq_cst);
    } else {
        // A thread parking raises its flag, runs `ParkBarrier` (a barrier
        // on this thread too) and then looks at the published end: either
        // that barrier comes before the load of the flag below, which then
        // sees the flag, or after it, and so after the store, which the
        // sleeper then sees.
        // Only the compiler has to keep the two in order here; the store
        // no longer waits for the stores of the records before it.
        published_pos.store(committed_pos, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // The publish that finds the back's flag up takes it down and wakes the
    // back, once: the publishes after it, while the woken back is still on
    // its way out of the sleep, find it down and make no system call. A
    // flag this side takes was raised after the back read the wake word it
    // sleeps on, so the increment below always ends that sleep.
    if (back_parked.load(std::memory_order_seq_cst) != 0 &&
        back_parked.exchange(0, std::memory_order_seq_cst) != 0) {
        ++stats.back_wakes;
        front_woke_back = true;
        work_word.fetch_add(1, std::memory_order_seq_cst);
        work_word.notify_one();
    }
    // Several workers may share this count, so it is not taken down here as the back's flag is,
    // and all of them are notified. The increment changes the word they sleep on; a notify without
    // a change would not end an atomic wait.
    if (workers_parked.load(std::memory_order_seq_cst) != 0) {
        worker_wake.fetch_add(1, std::memory_order_seq_cst);
        worker_wake.notify_all();
    }
}

void Channel::WakeParkedWorkers() {
    if (workers_parked.load(std::memory_order_seq_cst) != 0) {
        worker_wake.fetch_add(1, std::memory_order_seq_cst);
        worker_wake.notify_all();
    }
}

// Returns 0 when `seq` was already done and otherwise the cycles waited, raised to at least 1, so
// that callers can tell a wait from no wait. `seq` has to belong to a committed record, or the
// wait cannot end.
u64 Channel::WaitDone(u64 seq) {
    if (done_seq.load(std::memory_order_acquire) >= seq) {
        return 0;
    }
    // The record waited for may still be unpublished, and the back would never reach it.
    Publish();
    const u64 start = Tsc();
    // The exchange uses the flag up: the longer spin applies to the first wait after a wake, and
    // the next one spins the normal time unless a publish woke the back again.
    const auto deadline = SpinDeadline(spin_ns, std::exchange(front_woke_back, false));
    front_waiting.fetch_add(1, std::memory_order_seq_cst);
    WakeParkedWorkers();
    u32 rounds = 0;
    bool parked = false;
    bool slept = false;
    for (;;) {
        const u64 seen = done_seq.load(std::memory_order_acquire);
        if (seen >= seq) {
            break;
        }
        if (!parked) {
            _mm_pause();
            // Reading the clock costs more than a pause, so it is read once in 64 rounds.
            if ((++rounds & 63) != 0 || std::chrono::steady_clock::now() < deadline) {
                continue;
            }
            parked = true;
            ++stats.front_parks;
            // Before the flag: a back that sees the flag sees the target.
            front_wait_seq.store(seq, std::memory_order_relaxed);
        } else if (slept) {
            ++stats.front_wakes_early;
        }
        // The flag first, then the check: a back that reports after the
        // check sees the flag and wakes this sleep. The barrier stands for
        // the one the back's report leaves out (PublishDoneSeq).
        front_parked.exchange(1, std::memory_order_seq_cst);
        if (!full_barrier_publish) {
            ParkBarrier();
        }
        const u64 again = done_seq.load(std::memory_order_seq_cst);
        if (again >= seq) {
            break;
        }
        // Sleeps on the value just checked. If the back reports between the check and this line,
        // the value differs and the wait returns at once.
        done_seq.wait(again, std::memory_order_seq_cst);
        slept = true;
    }
    if (parked) {
        // Lowered once, after the loop, since the loop can also be left with the flag up and no
        // sleep taken.
        front_parked.store(0, std::memory_order_seq_cst);
    }
    const u64 cycles = std::max<u64>(Tsc() - start, 1);
    Common::FaultMonitor::front_wait_ticks.fetch_add(cycles, std::memory_order_relaxed);
    front_waiting.fetch_sub(1, std::memory_order_seq_cst);
    return cycles;
}

u64 Channel::Sync(DrainReason reason) {
    return WaitThrough(CommittedSeq(), reason);
}

// Each call counts as a drain for `reason`, but the wait statistics change only if the front
// really had to wait. The publish happens even when `seq` is already done.
u64 Channel::WaitThrough(u64 seq, DrainReason reason) {
    CountDrain(reason);
    Publish();
    const u64 cycles = WaitDone(seq);
    if (cycles != 0) {
        CountDrainWait(reason, cycles);
    }
    return cycles;
}

u64 Channel::SyncIfPostedPackets(DrainReason reason) {
    // Compares against the last posted packet instead of the last committed record, so later
    // records of other kinds do not cause a drain by themselves. Once a drain is needed, though,
    // Sync waits for everything committed.
    if (last_posted_packet_seq > done_seq.load(std::memory_order_acquire)) {
        return Sync(reason);
    }
    return 0;
}

void Channel::PostWithRecordOpen() const {
    UNREACHABLE_MSG("CP split: a post while record {} is still open", seq_counter);
}

void Channel::PostPastDepth(u64 committed_seq) {
    // Posts finished since the last call are dropped first, so the depth is measured against posts
    // still outstanding.
    const u64 done = done_seq.load(std::memory_order_acquire);
    while (post_oldest < post_count && post_ring[post_oldest & (kPostRing - 1)] <= done) {
        ++post_oldest;
    }
    if (post_count - post_oldest > depth) {
        Publish();
        // Waits for the newest post that has to finish to get back to the depth. With depth 64,
        // post_count 100 and post_oldest 30 there are 70 outstanding; the wait is for entry 35,
        // and entries 36 to 99 remain, which is 64.
        const u64 cycles = WaitDone(post_ring[(post_count - depth - 1) & (kPostRing - 1)]);
        ++stats.depth_waits;
        stats.depth_wait_cycles += cycles;
        post_oldest = post_count - depth;
    }
    stats.max_lead_records =
        std::max(stats.max_lead_records, committed_seq - done_seq.load(std::memory_order_acquire));
}

// Posted-write log -----------------------------------------------------------

void Channel::DropDoneWrites() {
    // Entries are in ascending sequence order, so the walk can stop at the first one not yet done.
    // Head and tail only grow; the modulo picks the slot.
    const u64 done = done_seq.load(std::memory_order_acquire);
    while (write_tail < write_head && write_log[write_tail % kWriteLog].seq <= done) {
        ++write_tail;
    }
}

void Channel::NotePostedWrite(u64 begin, u64 size, bool has_value, u32 value, bool is_fence,
                              u8 kind) {
    // With no record open, `seq_counter` is the last committed record. The call therefore has to
    // follow the commit of the record that does the write, with no other record in between, or the
    // entry is tied to the wrong sequence.
    ASSERT(!RecordOpen());
    if (size == 0) {
        return;
    }
    DropDoneWrites();
    // What is still in a full log is outstanding. The oldest entry is given up, but its sequence
    // is kept: until the back has passed `overflow_seq`, the range checks cannot know which
    // addresses were lost and assume the worst. One number is enough, because a later overflow
    // drops a higher sequence.
    if (write_head - write_tail >= kWriteLog) {
        overflow_seq = write_log[write_tail % kWriteLog].seq;
        ++write_tail;
        ++stats.write_log_overflows;
    }
    // The range is half-open, so a write of 4 bytes at 0x100 is stored as 0x100 to 0x104. A value
    // counts as known only if the write covers a full 32-bit word.
    write_log[write_head % kWriteLog] = {seq_counter,
                                         begin,
                                         begin + size,
                                         value,
                                         static_cast<u8>(has_value && size >= 4),
                                         static_cast<u8>(is_fence),
                                         kind,
                                         writer_queue};
    ++write_head;
    stats.write_log_max = std::max(stats.write_log_max, write_head - write_tail);
}

void Channel::PrunePostedWrites(u64 seq) {
    // Goes by the caller's `seq` and not by `done_seq`, so the caller has to know that writes up
    // to it no longer matter.
    while (write_tail < write_head && write_log[write_tail % kWriteLog].seq <= seq) {
        ++write_tail;
    }
}

// Call before a series of GuardSpan checks: it drops the finished writes, which GuardSpan does not
// do itself, and returns false when nothing is outstanding and the spans need no check.
bool Channel::BeginGuardCheck(DrainReason reason) {
    ++stats.guard_checks[static_cast<u32>(reason)];
    DropDoneWrites();
    return write_head != write_tail || overflow_seq > done_seq.load(std::memory_order_acquire);
}

bool Channel::GuardSpan(u64 begin, u64 end, DrainReason reason) {
    if (begin >= end) {
        return false;
    }
    if (overflow_seq > done_seq.load(std::memory_order_acquire)) {
        // The lost range is unknown, so a full drain is the only sound answer. It is counted under
        // its own reason, not the caller's.
        Sync(DrainReason::TaskGuardOvf);
        return true;
    }
    for (u64 i = write_tail; i < write_head; ++i) {
        const PostedWrite& entry = write_log[i % kWriteLog];
        // Overlap of half-open ranges: a write of 0x100 to 0x110 does not touch a span that begins
        // at 0x110. One hit ends the search, since Sync waits for all committed records and so
        // covers the other entries too.
        if (entry.begin < end && begin < entry.end) {
            Sync(reason);
            return true;
        }
    }
    return false;
}

// Searches from the newest entry back, so waiting for the returned sequence also covers older
// writes to the same range. 0 means that nothing overlaps; ~0 means that a lost entry might, and
// is a marker rather than a sequence a wait could reach.
u64 Channel::OutstandingWriteSeq(u64 begin, u64 end) {
    DropDoneWrites();
    if (overflow_seq > done_seq.load(std::memory_order_acquire)) {
        return ~0ull;
    }
    for (u64 i = write_head; i > write_tail; --i) {
        const PostedWrite& entry = write_log[(i - 1) % kWriteLog];
        if (entry.begin < end && begin < entry.end) {
            return entry.seq;
        }
    }
    return 0;
}

bool Channel::NewestWriteValue(u64 addr, u64& seq, u32& value, bool& is_fence, u32* reason) {
    DropDoneWrites();
    if (overflow_seq > done_seq.load(std::memory_order_acquire)) {
        return false;
    }
    const auto set_reason = [reason](u32 code) {
        if (reason != nullptr) {
            *reason = code;
        }
    };
    // The newest entry that touches the word settles the answer, even if it is unusable. Going on
    // to an older one would return a value that has since been overwritten, at least in part.
    for (u64 i = write_head; i > write_tail; --i) {
        const PostedWrite& entry = write_log[(i - 1) % kWriteLog];
        if (!(entry.begin < addr + 4 && addr < entry.end)) {
            continue;
        }
        if (entry.value_known == 0) {
            set_reason(u32{entry.kind} * 16);
            return false;
        }
        // The logged value belongs to the first four bytes of the write. A write that starts at
        // 0x100 gives no answer for 0x102, although the two overlap.
        if (entry.begin != addr || entry.end < addr + 4) {
            set_reason(1);
            return false;
        }
        seq = entry.seq;
        value = entry.value;
        is_fence = entry.is_fence != 0;
        return true;
    }
    set_reason(1);
    return false;
}

u32 Channel::NewestWriterQueue(u64 addr) {
    DropDoneWrites();
    for (u64 i = write_head; i > write_tail; --i) {
        const PostedWrite& entry = write_log[(i - 1) % kWriteLog];
        if (entry.begin < addr + 4 && addr < entry.end) {
            return entry.queue;
        }
    }
    return 0xFFFFFFFF;
}

// Emitters -----------------------------------------------------------------

bool Channel::AppendRegRun(u32 reg, const u32* values, u32 count) {
    // A run can join the last register record only while that record is still the newest one and
    // lies past the published end. After publication the back may already be reading it, and its
    // size must not change.
    if (!reg_batch || RecordOpen() || last_reg_record.start == ~0ull ||
        last_reg_record.seq != seq_counter || last_reg_record.start < published_by_front) {
        return false;
    }
    const u64 start = last_reg_record.start;
    const u64 run_bytes = 8 + u64{count} * 4;
    // `used` counts from the start of the header. A record holding one run of one value uses 16 +
    // 8 + 4 = 28 bytes and takes 32; another run of two values adds 16, giving 44 used and 48
    // taken.
    const u64 new_used = last_reg_record.used + run_bytes;
    const u64 new_size = SplitAlign16(new_used);
    // The longer record must still fit its limit, end before the ring does and need no wait for
    // space. The cached tail is used as it is; if it is too old, the run simply goes into a new
    // record.
    if (new_size > kMaxRegRecord || (start & mask) + new_size > capacity ||
        start + new_size - cached_tail > capacity) {
        return false;
    }
    auto* header = reinterpret_cast<RecordHeader*>(ring + (start & mask));
    u8* at = reinterpret_cast<u8*>(header) + last_reg_record.used;
    std::memcpy(at, &reg, 4);
    std::memcpy(at + 4, &count, 4);
    std::memcpy(at + 8, values, u64{count} * 4);
    // The slack after the last run can hold bytes of an earlier lap. From 8 bytes on they could
    // pass for another run's register and count, so those two words are cleared; 4 bytes are too
    // few for a run's head.
    if (new_size - new_used >= 8) {
        std::memset(reinterpret_cast<u8*>(header) + new_used, 0, 8);
    }
    header->size = static_cast<u32>(new_size);
    last_reg_record.used = static_cast<u32>(new_used);
    // The record grows under its old sequence number. The new size is in the header before Publish
    // releases the new end, so a reader sees both or neither.
    committed_pos = start + new_size;
    write_pos = start + new_size;
    ++stats.reg_appends;
    return true;
}

void Channel::EmitRegWriteSlow(u32 reg, const u32* values, u32 count) {
    ASSERT(u64{reg} + count <= kNumRegs);
    if (count == 0) {
        return;
    }
    // Held as the words 1, reg, count and then the values, the form ReplayHold reads. Held writes
    // do not reach the tap yet; they do when the replay sends them through here again.
    if (holding) {
        hold_buffer.push_back(1);
        hold_buffer.push_back(reg);
        hold_buffer.push_back(count);
        hold_buffer.insert(hold_buffer.end(), values, values + count);
        return;
    }
    if (tap_list != nullptr) {
        for (u32 i = 0; i < count; ++i) {
            // The value is in the low 32 bits, the register number starts at bit 32 and bit 56
            // marks a register write: value 5 for register 0x10 becomes 0x0100001000000005.
            tap_list->push_back(u64{values[i]} | u64{reg + i} << 32 | u64{1} << 56);
        }
    }
    if (AppendRegRun(reg, values, count)) {
        return;
    }
    WriteRegRecord(reg, values, count);
    // The record may have begun a lap or followed a wait for space.
    UpdatePlainLimit();
}

void Channel::EmitRegWriteRunsSlow(const RegRun* runs, u32 count, const u32* file) {
    if (!RegRecordsOwnWay()) {
        for (u32 i = 0; i < count; ++i) {
            EmitRegWrite(runs[i].reg, file + runs[i].reg, runs[i].count);
        }
        return;
    }
    // Puts all runs into one record, so its exact size is needed before Reserve. Runs of one and
    // three values take 12 + 20 = 32 bytes, which makes a 48-byte record with its header. `file`
    // is indexed by register number, so each run is copied from its own place in it.
    u64 used = 0;
    for (u32 i = 0; i < count; ++i) {
        used += 8 + u64{runs[i].count} * 4;
    }
    auto* out = static_cast<u8*>(Reserve(RecordType::RegWrites, static_cast<u32>(used)));
    const u64 size = SplitAlign16(sizeof(RecordHeader) + used);
    for (u32 i = 0; i < count; ++i) {
        StoreRun(out, runs[i].reg, runs[i].count);
        std::memcpy(out + 8, file + runs[i].reg, u64{runs[i].count} * 4);
        out += 8 + u64{runs[i].count} * 4;
    }
    // `out` now points just past the last run; slack of 8 bytes or more gets an empty run head, as
    // in AppendRegRun.
    if (size - sizeof(RecordHeader) - used >= 8) {
        std::memset(out, 0, 8);
    }
    Commit();
    // The record may have begun a lap or followed a wait for space.
    UpdatePlainLimit();
}

void Channel::EmitClearState() {
    Reserve(RecordType::ClearState, 0);
    Commit();
}

void Channel::EmitExtent(u32 target, u32 value) {
    // A held extent is exactly three words, with 2 as its mark, and keeps its place among the held
    // register writes.
    if (holding) {
        hold_buffer.push_back(2);
        hold_buffer.push_back(target);
        hold_buffer.push_back(value);
        return;
    }
    auto* data = static_cast<u32*>(Reserve(RecordType::Extent, 8));
    data[0] = target;
    data[1] = value;
    Commit();
}

void Channel::EmitEpochBump(u32 opcode) {
    auto* data = static_cast<u32*>(Reserve(RecordType::EpochBump, 8));
    data[0] = opcode;
    const std::atomic<u64>* tail = g_dirty_log_tail.load(std::memory_order_acquire);
    // Records how far the dirty log had got when the record was written, cut to 32 bits; 0 stands
    // in while no tail is set.
    data[1] = tail != nullptr ? static_cast<u32>(tail->load(std::memory_order_acquire)) : 0;
    Commit();
}

void Channel::PostRetire() {
    Reserve(RecordType::TaskDone, 0);
    Commit();
    Publish();
}

// Hold ---------------------------------------------------------------------

void Channel::BeginHold() {
    // A second call during a hold changes nothing, so what has been gathered so far is kept.
    if (!holding) {
        holding = true;
        UpdatePlainLimit();
        hold_buffer.clear();
    }
}

std::vector<u32> Channel::TakeHold() {
    // `holding` goes down before the buffer is handed out. A replay that ran with it still up
    // would push its writes back into the hold buffer instead of the ring.
    holding = false;
    UpdatePlainLimit();
    std::vector<u32> taken;
    // The swap takes the storage along with the words, so room is reserved again for the next
    // hold.
    taken.swap(hold_buffer);
    hold_buffer.reserve(4096);
    return taken;
}

void Channel::ReplayHold(const std::vector<u32>& buffer) {
    size_t i = 0;
    // Walks the entries in the order they were held; the smallest is three words. For 1, 0x10, 2,
    // a, b, 2, 3, 9 the first step emits two registers and moves on by 5, the second emits extent
    // 3 with value 9 and ends at 8.
    while (buffer.size() - i >= 3) {
        if (buffer[i] == 1) {
            const u32 reg = buffer[i + 1];
            const u32 count = buffer[i + 2];
            ASSERT(count <= buffer.size() - i - 3);
            EmitRegWrite(reg, buffer.data() + i + 3, count);
            i += 3 + count;
        } else {
            EmitExtent(buffer[i + 1], buffer[i + 2]);
            i += 3;
        }
    }
}

void Channel::FlushHold() {
    if (holding) {
        ReplayHold(TakeHold());
    }
}

void Channel::ArmDrainProbe() {
    const u64 committed_seq = CommittedSeq();
    // One probe runs at a time, and none is set when the back has already caught up, since there
    // would be no drain to measure.
    if (probe_seq.load(std::memory_order_relaxed) != kNoProbe ||
        done_seq.load(std::memory_order_acquire) >= committed_seq) {
        return;
    }
    probe_start.store(Tsc(), std::memory_order_relaxed);
    // Stored last and with release, so a back that sees the sequence also sees the start time.
    probe_seq.store(committed_seq, std::memory_order_release);
}

void Channel::FrontExited() {
    // The order matters: held writes go into the ring, the drain waits until the back has finished
    // them, and only then does the flag tell the back that nothing more will come. The wake is for
    // a back already asleep, which would not look at the flag.
    FlushHold();
    Sync(DrainReason::FrontExit);
    front_exited.store(1, std::memory_order_seq_cst);
    WakeBack();
}

// Back ---------------------------------------------------------------------

void Channel::DoneReported(u64 seq) {
    // A parked front is woken once, by the report that reaches what it
    // waits for, not by every report before it nor again by those after it
    // while it is still on its way out: each wake is a system call here.
    // A front parks only for a sequence past every report so far, so a
    // target already woken for is never waited for again.
    if (front_parked.load(std::memory_order_seq_cst) != 0) {
        const u64 target = front_wait_seq.load(std::memory_order_relaxed);
        if (seq >= target && target != woken_for_seq) {
            woken_for_seq = target;
            // The wait's own bookkeeping (a count of waiters the notify
            // looks at) is ordered against the report by this fence, not by
            // the report's store.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            done_seq.notify_all();
            back_woke_front = true;
        }
    }
    const u64 probe = probe_seq.load(std::memory_order_acquire);
    if (probe != kNoProbe && seq >= probe) {
        if (probe_seq.exchange(kNoProbe, std::memory_order_acq_rel) != kNoProbe) {
            probe_cycles.fetch_add(Tsc() - probe_start.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
            probe_count.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Looks ahead with the caller's own cursor and leaves `read_pos` and the done positions alone.
// `pos` moves past padding and stops at the returned record; null means it has reached the
// published end.
const RecordHeader* Channel::PeekAt(u64& pos) {
    u64 end = published_pos.load(std::memory_order_acquire);
    while (pos < end) {
        const auto* header = reinterpret_cast<const RecordHeader*>(ring + (pos & mask));
        if (header->Type() == RecordType::Padding) {
            pos += header->size;
            continue;
        }
        return header;
    }
    return nullptr;
}

const RecordHeader* Channel::NextSlow() {
    // The shared end is loaded again only once everything seen so far has been read, which keeps
    // the back off the cache line the front writes.
    if (read_pos == published_seen) {
        published_seen = published_pos.load(std::memory_order_acquire);
    }
    while (read_pos < published_seen) {
        const auto* header = reinterpret_cast<const RecordHeader*>(ring + (read_pos & mask));
        if (header->Type() == RecordType::Padding) {
            // No one reports padding as done, so its space is given back here. A real record is
            // returned without moving `read_pos`; that happens when it is done.
            read_pos += header->size;
            done_pos.store(read_pos, std::memory_order_release);
            continue;
        }
        return header;
    }
    // The back is about to run dry. Reports withheld for batching have to go out now, as the front
    // may be waiting for one of them and would send no further record to complete the batch.
    if (done_pending != 0) {
        PublishDoneSeq(pending_done_seq);
    }
    return nullptr;
}

void Channel::DoneThrough(u64 pos, u64 seq) {
    if (pos > published_seen) {
        published_seen = published_pos.load(std::memory_order_acquire);
    }
    ASSERT_MSG(pos <= published_seen, "CpSplit: DoneThrough past the published end");
    read_pos = pos;
    // Space first, then the sequence: a front that sees the new `done_seq` also finds the ring
    // space free.
    done_pos.store(pos, std::memory_order_release);
    PublishDoneSeq(seq);
}

void Channel::PublishDone(u64 seq) {
    PublishDoneSeq(seq);
}

void Channel::FlushDone() {
    if (done_pending != 0) {
        PublishDoneSeq(pending_done_seq);
    }
}

bool Channel::BackHasWork(const std::atomic<u32>& other) const {
    return published_pos.load(std::memory_order_acquire) != read_pos ||
           other.load(std::memory_order_acquire) != 0;
}

void Channel::WaitForWork(const std::atomic<u32>& other, const std::stop_token& stop) {
    // Four things end the wait: published records, a nonzero `other`, a stop request and the
    // front's exit. The sleep itself ends only when `work_word` changes, so whoever requests a
    // stop has to wake the back as well.
    const auto idle = [&] {
        return !BackHasWork(other) && !stop.stop_requested() &&
               front_exited.load(std::memory_order_acquire) == 0;
    };
    if (!idle()) {
        return;
    }
    const u64 start = Tsc();
    const auto deadline = SpinDeadline(back_spin_ns, std::exchange(back_woke_front, false));
    u32 rounds = 0;
    bool slept = false;
    while (idle()) {
        _mm_pause();
        if ((++rounds & 63) == 0 && std::chrono::steady_clock::now() >= deadline) {
            // The word is read before the flag goes up. A publish that takes the flag then changes
            // the word after this read, and the sleep on `seen` returns at once even if that
            // publish came before the sleep began.
            const u32 seen = work_word.load(std::memory_order_seq_cst);
            back_parked.exchange(1, std::memory_order_seq_cst);
            ParkBarrier();
            // Checked again after the barrier: work published before the flag was visible would
            // otherwise be slept through.
            if (idle()) {
                work_word.wait(seen, std::memory_order_seq_cst);
            }
            back_parked.store(0, std::memory_order_seq_cst);
            slept = true;
            // One sleep ends the wait whether or not there is work, so the caller has to look
            // again.
            break;
        }
    }
    const u64 cycles = Tsc() - start;
    // Only this thread writes the counts: a load and a store each.
    back_idle_waits.store(back_idle_waits.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    if (slept) {
        back_parks.store(back_parks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // LogWindowIfDue takes these cycles out with an exchange, so a separate load and store could
    // undo its reset; the addition has to be atomic.
    back_idle_cycles.fetch_add(cycles, std::memory_order_relaxed);
    Common::FaultMonitor::back_idle_ticks.fetch_add(cycles, std::memory_order_relaxed);
    Common::FaultMonitor::back_idle_total_ticks.fetch_add(cycles, std::memory_order_relaxed);
}

void Channel::WakeBack() {
    // The word has to change, because a sleeper that is notified but finds its old value goes back
    // to sleep.
    work_word.fetch_add(1, std::memory_order_seq_cst);
    work_word.notify_one();
}

void Channel::WakeBackIfParked() {
    if (back_parked.load(std::memory_order_seq_cst) != 0) {
        WakeBack();
    }
}

void Channel::RunCallable(const RecordHeader& header) {
    u64 words[2];
    // The payload is two 64-bit words, the function's address and its argument. Both are raw
    // pointers, so what the argument points to must live until the back has run the record.
    std::memcpy(words, header.Payload(), sizeof(words));
    auto* function = reinterpret_cast<void (*)(void*)>(static_cast<uintptr_t>(words[0]));
    function(reinterpret_cast<void*>(static_cast<uintptr_t>(words[1])));
}

// Statistics -----------------------------------------------------------------

void Channel::ResetWindow() {
    const u64 slot_wait = 0;
    stats = Stats{};
    // Sequence and position are not reset but noted, as the ring goes on using both; the window's
    // figures are differences from here.
    window_seq = seq_counter;
    window_pos = write_pos;
    window_padding = 0;
    a2_slot_wait_cycles.store(slot_wait, std::memory_order_relaxed);
    window_ns = SplitNowNs();
    window_tsc = Tsc();
}

void Channel::LogWindowIfDue() {
    const u64 now_ns = SplitNowNs();
    if (now_ns - window_ns < log_interval_ns) {
        return;
    }
    // At least one cycle, so the division below cannot be by zero.
    const u64 cycles = std::max<u64>(Tsc() - window_tsc, 1);
    // The cycle length is measured over the window itself: 10 s of clock over 30,000,000,000
    // cycles gives a third of a nanosecond, and 3,000,000 cycles are then shown as 1.0 ms.
    const double ns_per_cycle = std::max(static_cast<double>(now_ns - window_ns) / cycles, 0.0);
    const auto ms = [ns_per_cycle](u64 c) { return c * ns_per_cycle / 1e6; };
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const Stats window = GetStats();
        u64 drains = 0;
        u64 drain_waits = 0;
        u64 drain_cycles = 0;
        for (u32 i = 0; i < kDrainReasons; ++i) {
            drains += stats.drains[i];
            drain_waits += stats.drain_waits[i];
            drain_cycles += stats.drain_cycles[i];
        }
        // Read and reset in one step, so cycles added by another thread meanwhile go to the next
        // window instead of being lost.
        const u64 idle = back_idle_cycles.exchange(0, std::memory_order_relaxed);
        const u64 slot_wait = a2_slot_wait_cycles.exchange(0, std::memory_order_relaxed);
        // front_wait_ms is the sum of depth waits and drains; waits for ring space are shown apart
        // as full_wait_ms.
        LOG_INFO(Render,
                 "CpSplit: window_s={:.1f} mode={} depth={} records={} bytes={} posted_draws={} "
                 "posted_pkts={} drains={} drain_waits={} front_wait_ms={:.1f} drain_ms={:.1f} "
                 "depth_wait_ms={:.1f} depth_waits={} max_lead={} max_lead_records={} "
                 "back_idle_ms={:.1f} full_waits={} full_wait_ms={:.1f} a2_slot_wait_ms={:.1f} "
                 "front_parks={} reg_appends={} posted_gfx_disp={} posted_asc_disp={} "
                 "posted_asc_pkts={} posted_fences={}",
                 (now_ns - window_ns) / 1e9, Mode(), depth, window.records, window.bytes,
                 stats.posts[0], stats.posts[1], drains, drain_waits,
                 ms(stats.depth_wait_cycles + drain_cycles), ms(drain_cycles),
                 ms(stats.depth_wait_cycles), stats.depth_waits, stats.max_lead,
                 stats.max_lead_records, ms(idle), stats.full_waits, ms(stats.full_wait_cycles),
                 ms(slot_wait), stats.front_parks, stats.reg_appends, stats.posts[2],
                 stats.posts[3], stats.posts[4], stats.posts[5]);
        const auto& regime = Common::ReadbackOffload::g_regime;
        LOG_INFO(Render,
                 "FaultRegime: jobs={} seq_vetoes={} sync_fallbacks={} exact_clean={} "
                 "exact_touched={} exact_overrun={} (cumulative)",
                 regime.jobs.load(), regime.seq_vetoes.load(), regime.sync_fallbacks.load(),
                 regime.exact_clean.load(), regime.exact_touched.load(),
                 regime.exact_overrun.load());
        std::string list;
        std::string guards;
        for (u32 i = 0; i < kDrainReasons; ++i) {
            // Reasons without a drain are left out. Three drains of which one waited, for half a
            // millisecond, are shown as 3/1/0.5 after the name.
            if (stats.drains[i] != 0) {
                list += fmt::format(" {}={}/{}/{:.1f}", kDrainReasonNames[i], stats.drains[i],
                                    stats.drain_waits[i], ms(stats.drain_cycles[i]));
            }
            if (stats.guard_checks[i] != 0) {
                guards += fmt::format(" {}={}", kDrainReasonNames[i], stats.guard_checks[i]);
            }
        }
        if (!guards.empty()) {
            guards = fmt::format(" | guard_checks:{} write_log_max={} write_log_overflows={}",
                                 guards, stats.write_log_max, stats.write_log_overflows);
        }
        LOG_INFO(Render, "CpSplit drains (n/waited/ms):{}{}", list, guards);
    }
    // The window starts afresh even when the Info level is off and nothing was logged.
    ResetWindow();
}

} // namespace AmdGpu::CpSplit
