// The split channel: a single-producer, single-consumer ring of records
// between the command processor's front ("orvane:GpuCommandFront", which
// parses command buffers) and its back ("orvane:GpuCommandProcessor", which
// executes what the front records). Records are built in place, positions
// are running 64-bit byte counts, and nothing is allocated after
// construction. The front may wait for the back to execute everything up
// to a sequence number (a drain), or stay a bounded number of posts ahead.
// The switches of the split are read here as well (`Mode`, `Depth`, ...).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include <emmintrin.h>

#include "common/types.h"
#include "video_core/amdgpu/defs/register_copy.h"

namespace AmdGpu::CpSplit {

enum class RecordType : u16 {
    Padding = 0,
    RegWrites = 1,
    ClearState = 2,
    Extent = 3,
    EpochBump = 4,
    Draw = 5,
    Dispatch = 6,
    Packet = 7,
    Callable = 8,
    TaskDone = 9,
    LatencyMarker = 10,
    Segment = 11,
    DcbBegin = 12,
    DcbEnd = 13,
    DcbRef = 14,
    JobEnd = 15,
};
inline constexpr u32 kRecordTypes = 16;

// The buffer cache's dirty-log tail (set when a cache is built; null while
// none is): an epoch-bump record carries its low 32 bits.
inline std::atomic<const std::atomic<u64>*> g_dirty_log_tail{nullptr};

// The kind names the statistics print, by record type.
inline constexpr std::array<std::string_view, kRecordTypes> kRecordKindNames{
    "wrap", "regwrite", "clearstate", "extent",  "epoch",    "draw",   "dispatch", "packet",
    "call", "retire",   "diag",       "segment", "dcbbegin", "dcbend", "dcbref",   "leanend"};

// The 16-byte header in front of every record, at a 16-byte aligned offset.
struct RecordHeader {
    u16 type;
    u16 flags;
    // Header plus payload, a multiple of 16.
    u32 size;
    // 1 for a channel's first record, +1 per record; 0 in padding.
    u64 seq;

    RecordType Type() const {
        return static_cast<RecordType>(type);
    }
    const u8* Payload() const {
        return reinterpret_cast<const u8*>(this) + sizeof(RecordHeader);
    }
    u32 PayloadBytes() const {
        return size - static_cast<u32>(sizeof(RecordHeader));
    }
};
static_assert(sizeof(RecordHeader) == 16);

// The payload of a DCB-reference record: the lean job slot (0 to 127) and
// the job number whose channel the back follows.
struct DcbRefPayload {
    u32 slot;
    u32 job;
};
static_assert(sizeof(DcbRefPayload) == 8);

// Flags of a posted-packet record.
inline constexpr u16 kPacketGuestMarkers = 1u << 0;
inline constexpr u16 kPacketFromCompute = 1u << 1;
// Bits 2-7 of a compute release's flags: the queue's tag (its number + 1,
// at most 63); bits 8-15 its pipe.
inline constexpr u16 kPacketQueueShift = 2;
inline constexpr u16 kPacketQueueMask = 63;
inline constexpr u16 PacketQueueBits(u32 queue_tag) {
    return static_cast<u16>((queue_tag < kPacketQueueMask ? queue_tag : kPacketQueueMask)
                            << kPacketQueueShift);
}

enum class PostKind : u8 {
    Draw = 0,
    GfxPacket = 1,
    GfxDispatch = 2,
    AscDispatch = 3,
    AscPacket = 4,
    Fence = 5,
};
inline constexpr u32 kPostKinds = 6;

// Why the front waits for the back. One row per reason: its statistics
// name. The enumeration and the names come from this one table.
#define TOVI_CP_SPLIT_DRAIN_REASONS(X)                                                             \
    X(Depth0, "depth0")                                                                            \
    X(VerifyFull, "verify_full")                                                                   \
    X(Dispatch, "dispatch")                                                                        \
    X(PktDma, "pkt_dma")                                                                           \
    X(PktDmaGuard, "pkt_dma_guard")                                                                \
    X(PktFence, "pkt_fence")                                                                       \
    X(PktWdata, "pkt_wdata")                                                                       \
    X(PktOther, "pkt_other")                                                                       \
    X(Call, "call")                                                                                \
    X(IdleTail, "idle_tail")                                                                       \
    X(WaitRegMem, "wait_reg_mem")                                                                  \
    X(CondExec, "cond_exec")                                                                       \
    X(MemSem, "mem_sem")                                                                           \
    X(TaskDone, "task_done")                                                                       \
    X(IbStart, "ib_start")                                                                         \
    X(FrontFault, "front_fault")                                                                   \
    X(FrontExit, "front_exit")                                                                     \
    X(VerifyDisp, "verify_disp")                                                                   \
    X(AscDmaGuard, "asc_dma_guard")                                                                \
    X(AscWdataGuard, "asc_wdata_guard")                                                            \
    X(AscIbStart, "asc_ib_start")                                                                  \
    X(CallAscDisp, "call_asc_disp")                                                                \
    X(CallAscDispInd, "call_asc_disp_ind")                                                         \
    X(CallAscDispPatch, "call_asc_disp_patch")                                                     \
    X(CallAscDma, "call_asc_dma")                                                                  \
    X(CallAscWdata, "call_asc_wdata")                                                              \
    X(CallAscRelease, "call_asc_release")                                                          \
    X(CallAscSem, "call_asc_sem")                                                                  \
    X(CallCeDump, "call_ce_dump")                                                                  \
    X(IbEnd, "ib_end")                                                                             \
    X(DispAfterPkt, "disp_after_pkt")                                                              \
    X(TaskGuard, "task_guard")                                                                     \
    X(TaskGuardIb, "task_guard_ib")                                                                \
    X(TaskGuardResume, "task_guard_resume")                                                        \
    X(TaskGuardOvf, "task_guard_ovf")                                                              \
    X(WrmPartial, "wrm_partial")

enum class DrainReason : u8 {
#define TOVI_CP_SPLIT_ENUM(name, text) name,
    TOVI_CP_SPLIT_DRAIN_REASONS(TOVI_CP_SPLIT_ENUM)
#undef TOVI_CP_SPLIT_ENUM
};
inline constexpr std::array kDrainReasonNames{
#define TOVI_CP_SPLIT_NAME(name, text) std::string_view{text},
    TOVI_CP_SPLIT_DRAIN_REASONS(TOVI_CP_SPLIT_NAME)
#undef TOVI_CP_SPLIT_NAME
};
inline constexpr u32 kDrainReasons = static_cast<u32>(kDrainReasonNames.size());
static_assert(kDrainReasons == 36);

// A guest-memory write a posted record will make.
struct PostedWrite {
    u64 seq;
    u64 begin;
    u64 end;
    u32 value;
    u8 value_known;
    u8 is_fence;
    // 1 fence, 3 graphics DMA, 4 compute packet.
    u8 kind;
    u8 queue;
};

// Switch accessors: each reads its variable once, on first call.
int Mode();
u32 Depth();
bool PostDma();
bool PostAsc();
u32 PostAscMask();
bool PostTaskDone();
u32 TaskGuard();
bool PostFence();
bool DispGuard();
bool Verify();
u32 VerifyEvery();
u32 DoneBatch();
u32 PubBatch();
bool RegBatch();
int FrontDerive();
bool FrontDeriveVertexInputSkip();
u64 SpinNs();

// Time-stamp counter.
u64 Tsc();

// The barrier a thread runs between raising its parked flag and its last
// look for work before it sleeps: a full barrier on every running thread
// of the process. With it, the front's publish (frequent) orders its store
// of the published end before its load of the parked flags with the
// compiler alone, and the thread about to sleep (rare) pays for both sides.
// `ParkBarrierAvailable` is false where the host has no such barrier; the
// publish then keeps its own full barrier and `ParkBarrier` is a fence.
bool ParkBarrierAvailable();
void ParkBarrier();

class alignas(64) Channel {
public:
    static constexpr u32 kMinCapacity = 64 * 1024;
    static constexpr u32 kPostRing = 2048;
    static constexpr u32 kWriteLog = 2048;
    static constexpr u32 kIndexEntries = 16384;
    static constexpr u32 kReaders = 8;
    static constexpr u32 kMaxRegRecord = 4096;
    // How far past its records the front asks for the ring's lines
    // (StoreWritePosAndSeq).
    static constexpr u64 kWriteAhead = 256;
    // A side that has just woken the other spins this many times its spin
    // time in its next wait before it sleeps. The woken side comes back
    // only after the host's wake latency, which can pass the spin: a side
    // that slept meanwhile would be woken in turn, as late, and the two
    // would go on handing each other sleeps, each wake finding the other
    // side gone to sleep for want of work the wake had not yet brought.
    static constexpr u64 kWakeGrace = 10;
    static constexpr u64 kNoProbe = ~0ull;

    explicit Channel(u32 capacity);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Front side ----------------------------------------------------------

    // Opens a record of `payload_bytes`; returns its payload (16-byte
    // aligned). Waits for space when the ring is full. Inline at every
    // caller (a draw record's emitter is too large for the compiler to
    // take it in on its own).
    [[gnu::always_inline]] void* Reserve(RecordType type, u32 payload_bytes, u16 flags = 0) {
        const u64 size = (u64{payload_bytes} + sizeof(RecordHeader) + 15) & ~u64{15};
        // The common case inline: no open record, no hold, no padding, no
        // wait for space.
        if (RecordOpen() || holding || size > capacity / 2 ||
            (write_pos & mask) + size > capacity || write_pos + size - cached_tail > capacity)
            [[unlikely]] {
            return ReserveSlow(type, payload_bytes, flags);
        }
        return OpenRecord(type, size, flags);
    }
    // One store: the committed sequence and the open state follow from the
    // positions.
    [[gnu::always_inline]] void Commit() {
        if (commit_observers) [[unlikely]] {
            const u64 start = OpenStart();
            committed_pos = write_pos;
            CommitObservers(start);
            return;
        }
        committed_pos = write_pos;
    }
    void Publish();
    // Whether publishes order the published end before the parked flags
    // with a full barrier of their own (true where `ParkBarrier` is not
    // available) instead of leaning on the parking thread's `ParkBarrier`.
    // The back's done reports follow the same choice against the parking
    // front's `ParkBarrier`.
    void SetFullBarrierPublish(bool on) {
        full_barrier_publish = on || !ParkBarrierAvailable();
        full_barrier_done = full_barrier_publish;
    }
    bool FullBarrierPublish() const {
        return full_barrier_publish;
    }

    // A run of records the front emits between two publishes, with the
    // write position, committed end and sequence kept in the run (where the
    // compiler can hold them in registers while the payloads are written)
    // instead of in the channel. The run stores them into the channel before
    // anything else can look at them: before a reserve that has to pad,
    // wait for space or meet a hold, before a commit that feeds the record
    // index, the tap or the draw hook, at its publish (whose hook reads the
    // committed end) and when it ends. So the back, the hooks, the drains
    // and the statistics see what they see without a run. While a run is
    // open the front reads the channel's front state through the run and
    // emits only through it; holds, hooks, taps and the index are set
    // outside a run.
    class Run {
    public:
        explicit Run(Channel& channel_) : channel{channel_} {
            Load();
        }
        ~Run() {
            Store();
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        void* Reserve(RecordType type, u32 payload_bytes, u16 flags = 0) {
            const u64 size = (u64{payload_bytes} + sizeof(RecordHeader) + 15) & ~u64{15};
            if (!fast || write_pos != committed_pos || size > capacity / 2 ||
                (write_pos & mask) + size > capacity || write_pos + size > space_end) [[unlikely]] {
                Store();
                void* const payload = channel.Reserve(type, payload_bytes, flags);
                Load();
                return payload;
            }
            u8* const at = ring + (write_pos & mask);
            ++seq;
            StoreHeader(at, type, flags, size, seq);
            write_pos += size;
            return at + sizeof(RecordHeader);
        }
        void Commit() {
            if (!fast) [[unlikely]] {
                Store();
                channel.Commit();
                Load();
                return;
            }
            committed_pos = write_pos;
        }
        // Stores the run's state and publishes; the run goes on after it.
        void Publish() {
            Store();
            channel.Publish();
            Load();
        }
        // What the channel's accessors of the same names give without a run.
        u64 CommittedPos() const {
            return committed_pos;
        }
        u64 CommittedSeq() const {
            return seq - (RecordOpen() ? 1 : 0);
        }
        u64 OpenRecordPos() const {
            return committed_pos > padding_end ? committed_pos : padding_end;
        }

    private:
        bool RecordOpen() const {
            return write_pos != committed_pos && write_pos != padding_end;
        }
        void Load() {
            ring = channel.ring;
            mask = channel.mask;
            capacity = channel.capacity;
            write_pos = channel.write_pos;
            committed_pos = channel.committed_pos;
            padding_end = channel.padding_end;
            seq = channel.seq_counter;
            space_end = channel.cached_tail + channel.capacity;
            fast = !channel.holding && !channel.commit_observers;
        }
        void Store() {
            channel.write_pos = write_pos;
            channel.committed_pos = committed_pos;
            channel.seq_counter = seq;
        }

        Channel& channel;
        u8* ring = nullptr;
        u64 mask = 0;
        u64 capacity = 0;
        u64 write_pos = 0;
        u64 committed_pos = 0;
        u64 padding_end = 0;
        u64 seq = 0;
        // The end the back's last known done position leaves room up to.
        u64 space_end = 0;
        // No hold and no commit observers: the run writes on its own.
        bool fast = false;
    };

    u64 Sync(DrainReason reason);
    u64 WaitThrough(u64 seq, DrainReason reason);
    u64 SyncIfPostedPackets(DrainReason reason);
    u64 WaitDone(u64 seq);

    // Counts a post of the committed records and keeps the front at most
    // `depth` posts ahead of the back. Inline at each post: the look at the
    // back's progress once the posts outstanding pass the depth is out of
    // line (PostPastDepth).
    void PostRunAhead(PostKind kind) {
        if (RecordOpen()) [[unlikely]] {
            PostWithRecordOpen();
        }
        const u64 committed_seq = seq_counter;
        ++stats.posts[static_cast<u32>(kind)];
        if (kind == PostKind::GfxPacket || kind == PostKind::AscPacket) {
            last_posted_packet_seq = committed_seq;
        }
        post_ring[post_count & (kPostRing - 1)] = committed_seq;
        ++post_count;
        if (++posts_since_publish >= pub_batch) {
            Publish();
        }
        const u64 outstanding = post_count - post_oldest;
        if (outstanding > depth) [[unlikely]] {
            PostPastDepth(committed_seq);
        }
        stats.max_lead = std::max(stats.max_lead, outstanding);
    }

    // Posted-write log.
    void NotePostedWrite(u64 begin, u64 size, bool has_value, u32 value, bool is_fence, u8 kind);
    void PrunePostedWrites(u64 seq);
    bool BeginGuardCheck(DrainReason reason);
    bool GuardSpan(u64 begin, u64 end, DrainReason reason);
    u64 OutstandingWriteSeq(u64 begin, u64 end);
    bool NewestWriteValue(u64 addr, u64& seq, u32& value, bool& is_fence, u32* reason);
    u32 NewestWriterQueue(u64 addr);

    // Emitters.
    // Inline at its callers: the front journals every register packet.
    [[gnu::always_inline]] void EmitRegWrite(u32 reg, const u32* values, u32 count) {
        // The common case inline: a run inside the register file, the
        // previous record committed, and a record that ends at or before
        // the plain limit (no hold, tap, batching or commit observer, and
        // neither padding nor a wait for space before it).
        const u64 size = (u64{count} * 4 + 8 + sizeof(RecordHeader) + 15) & ~u64{15};
        const u64 start = write_pos;
        if (count == 0 || u64{reg} + count > kNumRegs || size > capacity / 2 ||
            start != committed_pos || start + size > plain_limit) [[unlikely]] {
            EmitRegWriteSlow(reg, values, count);
            return;
        }
        // Without batching nothing appends to the record, so it is not
        // remembered; without observers the commit is the one store.
        u8* const at = ring + (start & mask);
        const u64 seq = seq_counter + 1;
        StoreHeader(at, RecordType::RegWrites, 0, size, seq);
        StoreRun(at + sizeof(RecordHeader), reg, count);
        CopyRegisterValues(reinterpret_cast<u32*>(at + sizeof(RecordHeader) + 8), values, count);
        const u64 used = sizeof(RecordHeader) + 8 + u64{count} * 4;
        if (size - used >= 8) {
            std::memset(at + used, 0, 8);
        }
        StoreWritePosAndSeq(start + size, seq);
        committed_pos = start + size;
    }
    // A run of a register-write record: `count` registers from `reg`.
    struct RegRun {
        u32 reg;
        u32 count;
    };
    // The runs as one register-write record, their values read from the
    // register file `file`: one header and one commit for all of them,
    // where written one by one each takes a record of its own (the record
    // is the one register batching grows from the same runs). A lot that
    // meets padding or a wait for space goes whole through Reserve; with a
    // hold, a tap or register batching on, the runs go one by one as
    // single writes do. Inline at its callers, where the runs are
    // constants: the record's size and layout fold to its stores.
    template <RegRun... runs>
    [[gnu::always_inline]] void EmitRegWriteRuns(const u32* file) {
        static_assert(sizeof...(runs) != 0);
        static_assert(((runs.count != 0 && u64{runs.reg} + runs.count <= kNumRegs) && ...));
        constexpr u64 used = sizeof(RecordHeader) + ((8 + u64{runs.count} * 4) + ...);
        constexpr u64 size = (used + 15) & ~u64{15};
        static_assert(size <= kMinCapacity / 2);
        const u64 start = write_pos;
        if (start != committed_pos || start + size > plain_limit) [[unlikely]] {
            static constexpr RegRun kRuns[]{runs...};
            EmitRegWriteRunsSlow(kRuns, sizeof...(runs), file);
            return;
        }
        u8* const at = ring + (start & mask);
        const u64 seq = seq_counter + 1;
        StoreHeader(at, RecordType::RegWrites, 0, size, seq);
        u8* out = at + sizeof(RecordHeader);
        ((StoreRun(out, runs.reg, runs.count),
          std::memcpy(out + 8, file + runs.reg, u64{runs.count} * 4), out += 8 + runs.count * 4),
         ...);
        if constexpr (size - used >= 8) {
            std::memset(out, 0, 8);
        }
        StoreWritePosAndSeq(start + size, seq);
        committed_pos = start + size;
    }
    void EmitClearState();
    void EmitExtent(u32 target, u32 value);
    void EmitEpochBump(u32 opcode);
    void PostRetire();

    // Hold of register writes and extents.
    void BeginHold();
    std::vector<u32> TakeHold();
    void ReplayHold(const std::vector<u32>& buffer);
    void FlushHold();

    void ArmDrainProbe();
    void FrontExited();
    // Prints the statistics window once it is 10 s old, looking at the
    // clock every 1024 calls. The count is inline; the look is not.
    void MaybeLog() {
        if ((++log_calls & 1023) == 0 && !quiet) [[unlikely]] {
            LogWindowIfDue();
        }
    }

    // Runs `f` on the back, after every record before it, and returns once
    // the back has run it. `f` lives in the caller's frame.
    template <typename F>
    void CallSync(F& f, DrainReason reason) {
        auto* payload = static_cast<u64*>(Reserve(RecordType::Callable, 16));
        payload[0] = reinterpret_cast<uintptr_t>(&CallTrampoline<F>);
        payload[1] = reinterpret_cast<uintptr_t>(&f);
        Commit();
        CountDrain(reason);
        Publish();
        const u64 cycles = WaitDone(seq_counter);
        if (cycles != 0) {
            CountDrainWait(reason, cycles);
        }
    }
    // Runs a callable record's payload (the back).
    static void RunCallable(const RecordHeader& header);

    // Back side -----------------------------------------------------------

    // The next published record, or null. Padding is consumed on the way.
    const RecordHeader* Next() {
        if (read_pos != published_seen) [[likely]] {
            const auto* header = reinterpret_cast<const RecordHeader*>(ring + (read_pos & mask));
            if (header->type != static_cast<u16>(RecordType::Padding)) [[likely]] {
                return header;
            }
        }
        return NextSlow();
    }
    const RecordHeader* PeekAt(u64& pos);
    void Done(const RecordHeader* header) {
        // The header is read before its space is given back: the front may
        // reuse it at once.
        pending_done_seq = header->seq;
        read_pos += header->size;
        done_pos.store(read_pos, std::memory_order_release);
        if (++done_pending >= done_batch || read_pos == published_seen) {
            PublishDoneSeq(pending_done_seq);
        }
    }
    void DoneThrough(u64 pos, u64 seq);
    void PublishDone(u64 seq);
    // Publishes the done-through sequence of records acknowledged in the
    // current batch, if any.
    void FlushDone();
    bool BackHasWork(const std::atomic<u32>& other) const;
    void WaitForWork(const std::atomic<u32>& other, const std::stop_token& stop);

    // Any thread.
    void WakeBack();
    void WakeBackIfParked();
    void WakeParkedWorkers();

    // State -----------------------------------------------------------------

    u32 Capacity() const {
        return capacity;
    }
    u64 ReadPos() const {
        return read_pos;
    }
    u64 PublishedPos() const {
        return published_pos.load(std::memory_order_acquire);
    }
    u64 CommittedPos() const {
        return committed_pos;
    }
    // The ring position of the record reserved and not yet committed.
    u64 OpenRecordPos() const {
        return OpenStart();
    }
    u64 CommittedSeq() const {
        return seq_counter - (RecordOpen() ? 1 : 0);
    }
    u64 DoneSeq() const {
        return done_seq.load(std::memory_order_acquire);
    }
    bool HasFrontExited() const {
        return front_exited.load(std::memory_order_acquire) != 0;
    }
    const u8* RingAt(u64 pos) const {
        return ring + (pos & mask);
    }
    u64 PublishedSeen() const {
        return published_seen;
    }
    // Refreshes the consumer's copy of the published end.
    u64 RefreshPublished() {
        published_seen = published_pos.load(std::memory_order_acquire);
        return published_seen;
    }
    bool IndexOn() const {
        return index_on;
    }
    void SetIndexOn(bool on) {
        index_on = on;
        UpdateCommitObservers();
    }
    // Allocates the record index (construction time only).
    void EnableRecordIndex();
    bool HasRecordIndex() const {
        return record_index != nullptr;
    }
    struct IndexEntry {
        u64 pos;
        u64 seq;
        u16 type;
    };
    u64 IndexHead() const {
        return index_head.load(std::memory_order_acquire);
    }
    u64 IndexTail() const {
        return index_tail.load(std::memory_order_acquire);
    }
    void SetIndexTail(u64 tail) {
        index_tail.store(tail, std::memory_order_release);
    }
    const IndexEntry& IndexAt(u64 i) const {
        return record_index[i & (kIndexEntries - 1)];
    }

    // Configuration (front, before use).
    void SetDepth(u32 value) {
        depth = value == 0 ? 1 : value;
    }
    void SetDoneBatch(u32 value) {
        done_batch = value == 0 ? 1 : value;
    }
    void SetPubBatch(u32 value) {
        pub_batch = value == 0 ? 1 : value;
    }
    void SetRegBatch(bool on) {
        reg_batch = on;
        // Register records written unbatched are not remembered.
        last_reg_record = {};
        UpdatePlainLimit();
    }
    // How long waits spin before they sleep (ORVANE_CP_SPLIT_SPIN_US).
    void SetSpinNs(u64 ns) {
        spin_ns = ns;
        back_spin_ns = ns;
    }
    // How long the back's waits spin before they sleep.
    u64 BackSpinNs() const {
        return back_spin_ns;
    }
    // The statistics window's length (10 s).
    void SetLogIntervalNs(u64 ns) {
        log_interval_ns = ns;
    }
    void SetQuiet(bool on) {
        quiet = on;
    }
    void SetWriterQueue(u8 queue) {
        writer_queue = queue;
    }
    using HoldHook = void (*)(void* context, RecordType type);
    void SetHoldHook(HoldHook hook, void* context) {
        hold_hook = hook;
        hold_context = context;
    }
    using TapFn = void (*)(std::vector<u64>& list, const RecordHeader& header);
    void SetRecordTap(std::vector<u64>* list, TapFn fn) {
        tap_list = list;
        tap_fn = fn;
        UpdateCommitObservers();
    }
    using Hook = void (*)(void* context);
    // The draw hook runs at the commit of a draw record with its position.
    using DrawHook = void (*)(void* context, u64 position);
    void SetHooks(DrawHook draw, Hook publish, void* context) {
        draw_hook = draw;
        publish_hook = publish;
        hook_context = context;
        UpdateCommitObservers();
    }
    bool Holding() const {
        return holding;
    }
    // Reader slots of additional readers (all ones when unused).
    void SetReaderPos(u32 slot, u64 pos) {
        reader_pos[slot].pos.store(pos, std::memory_order_release);
    }

    // Statistics of the current window (front-owned unless atomic).
    struct Stats {
        u64 records = 0;
        u64 bytes = 0;
        u64 full_waits = 0;
        u64 front_parks = 0;
        // Times a parked front woke and went on waiting.
        u64 front_wakes_early = 0;
        u64 reg_appends = 0;
        u64 full_wait_cycles = 0;
        std::array<u64, kPostKinds> posts{};
        u64 depth_waits = 0;
        u64 depth_wait_cycles = 0;
        u64 max_lead = 0;
        u64 max_lead_records = 0;
        std::array<u64, kDrainReasons> drains{};
        std::array<u64, kDrainReasons> drain_waits{};
        std::array<u64, kDrainReasons> drain_cycles{};
        std::array<u64, kDrainReasons> guard_checks{};
        u64 write_log_max = 0;
        u64 write_log_overflows = 0;
        u64 index_stalls = 0;
        // Publishes that woke a parked back.
        u64 back_wakes = 0;
    };
    // The window's record and byte counts follow from the running
    // sequence and position (padding excluded), so a record adds nothing.
    Stats GetStats() const {
        Stats copy = stats;
        copy.records = seq_counter - window_seq;
        copy.bytes = write_pos - window_pos - window_padding;
        return copy;
    }
    u64 DrainProbeCount() const {
        return probe_count.load(std::memory_order_relaxed);
    }
    u64 BackIdleCycles() const {
        return back_idle_cycles.load(std::memory_order_relaxed);
    }
    // The back's waits for work since construction, and those of them that
    // outlasted the spin and slept.
    u64 BackIdleWaits() const {
        return back_idle_waits.load(std::memory_order_relaxed);
    }
    u64 BackParks() const {
        return back_parks.load(std::memory_order_relaxed);
    }
    // True while the front sleeps in a wait for the back. It writes its
    // stats before it sleeps and not again until the back gives it
    // something: a reader that sees this reads them safely.
    bool FrontParked() const {
        return front_parked.load(std::memory_order_seq_cst) != 0;
    }
    // Whether the back has raised its flag to sleep in its wait for work.
    bool BackParked() const {
        return back_parked.load(std::memory_order_seq_cst) != 0;
    }
    std::atomic<u64> a2_slot_wait_cycles{0};
    // Not zero while the front waits for ring space or for the back.
    std::atomic<u32> front_waiting{0};
    std::atomic<u32> workers_parked{0};
    std::atomic<u32> worker_wake{0};

    void CountDrain(DrainReason reason) {
        ++stats.drains[static_cast<u32>(reason)];
    }
    void CountDrainWait(DrainReason reason, u64 cycles) {
        ++stats.drain_waits[static_cast<u32>(reason)];
        stats.drain_cycles[static_cast<u32>(reason)] += cycles;
    }

private:
    template <typename F>
    static void CallTrampoline(void* argument) {
        (*static_cast<F*>(argument))();
    }
    void WaitForSpace(u64 end);
    // Fails the check that nothing is open at a post.
    [[noreturn]] void PostWithRecordOpen() const;
    // A post that leaves more than `depth` posts outstanding: drops the
    // posts the back has done and waits for it while too many are left.
    void PostPastDepth(u64 committed_seq);
    void LogWindowIfDue();
    void* ReserveSlow(RecordType type, u32 payload_bytes, u16 flags);
    void EmitRegWriteSlow(u32 reg, const u32* values, u32 count);
    void EmitRegWriteRunsSlow(const RegRun* runs, u32 count, const u32* file);
    // A register-write record of one run: reserved, written and committed.
    void WriteRegRecord(u32 reg, const u32* values, u32 count) {
        const u32 payload = 8 + count * 4;
        Reserve(RecordType::RegWrites, payload);
        FillRegRecord(reg, values, count, (u64{payload} + sizeof(RecordHeader) + 15) & ~u64{15});
    }
    // Writes the run of the open register-write record of `size` bytes
    // (the terminator when 8 bytes are left after it) and commits it.
    void FillRegRecord(u32 reg, const u32* values, u32 count, u64 size) {
        const u64 start = OpenStart();
        const u64 used = FillRegRun(start, reg, values, count, size);
        last_reg_record = {start, seq_counter, static_cast<u32>(used)};
        Commit();
    }
    // Writes the run into the open register-write record at `start`;
    // returns the bytes used.
    u64 FillRegRun(u64 start, u32 reg, const u32* values, u32 count, u64 size) {
        u8* data = ring + (start & mask) + sizeof(RecordHeader);
        StoreRun(data, reg, count);
        CopyRegisterValues(reinterpret_cast<u32*>(data + 8), values, count);
        const u64 used = sizeof(RecordHeader) + 8 + u64{count} * 4;
        if (size - used >= 8) {
            std::memset(data - sizeof(RecordHeader) + used, 0, 8);
        }
        return used;
    }
    // Writes the header of a record of `size` bytes at `write_pos`, which
    // has room for it, and opens it.
    // Two stores: the record's start is the committed end or the padding's
    // end, whichever is later, and a record is open while `write_pos` is
    // past both.
    void* OpenRecord(RecordType type, u64 size, u16 flags) {
        const u64 start = write_pos;
        u8* const at = ring + (start & mask);
        const u64 seq = seq_counter + 1;
        StoreHeader(at, type, flags, size, seq);
        StoreWritePosAndSeq(start + size, seq);
        return at + sizeof(RecordHeader);
    }
    // `write_pos` and `seq_counter` in one 16-byte store: while the ring's
    // lines wait for the back to give them up, every store of a record
    // holds a place in the store queue, and fewer places a record let the
    // front have more records' lines on their way at once.
    // The lines `kWriteAhead` bytes past the record's are asked for here,
    // for writing: each is on its way while the next records are written,
    // where a store that met it in the back's cache would wait for it with
    // the stores behind it. Each line is asked for once, as the records
    // pass it. Far enough that a line comes before its first store, near
    // enough that the back, a depth behind, has long left it.
    void StoreWritePosAndSeq(u64 end, u64 seq) {
        const u64 from = write_pos;
        _mm_store_si128(reinterpret_cast<__m128i*>(&write_pos),
                        _mm_set_epi64x(static_cast<long long>(seq), static_cast<long long>(end)));
        for (u64 line = (from + kWriteAhead + 63) & ~u64{63}; line < end + kWriteAhead;
             line += 64) {
            // PREFETCHW (a no-op on processors without it).
            asm volatile("prefetchw %0" ::"m"(*(ring + (line & mask))));
        }
    }
    bool RecordOpen() const {
        return write_pos != committed_pos && write_pos != padding_end;
    }
    // The start of the open record: whatever it follows ends at it.
    u64 OpenStart() const {
        return committed_pos > padding_end ? committed_pos : padding_end;
    }
    // A record header in one 16-byte store: each store into the ring waits
    // behind the others for the line the back has read, and holds its place
    // in the store queue meanwhile (the compiler makes two of a copy).
    static void StoreHeader(u8* at, RecordType type, u16 flags, u64 size, u64 seq) {
        const u64 head = u64{static_cast<u16>(type)} | u64{flags} << 16 | size << 32;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_set_epi64x(static_cast<long long>(seq), static_cast<long long>(head)));
    }
    // A run's register and count in one 8-byte store.
    static void StoreRun(u8* at, u32 reg, u32 count) {
        const u64 run = u64{reg} | u64{count} << 32;
        std::memcpy(at, &run, 8);
    }
    // The record index, the record tap and the draw hook at a commit.
    void CommitObservers(u64 start);
    void UpdateCommitObservers() {
        commit_observers = (index_on && record_index) || tap_fn != nullptr || draw_hook != nullptr;
        UpdatePlainLimit();
    }
    // The end a register record on the inline path may reach, kept beside
    // the positions so that the path makes one comparison of them: the end
    // of the ring's lap the write position is on, or the end the back's
    // last known done position leaves room up to, whichever comes first;
    // 0 (no record fits) while a hold, tap, register batching or commit
    // observer is on. Set again where one of them changes: the switches,
    // padding, a new done position, and after a register write that took
    // the general path. The positions only move on, so a limit the fast
    // paths have left behind is lower than it could be, never higher: the
    // next register write takes the general path and sets it again.
    void UpdatePlainLimit() {
        const bool plain = !holding && tap_list == nullptr && !reg_batch && !commit_observers;
        plain_limit = plain ? std::min((write_pos & ~mask) + capacity, cached_tail + capacity) : 0;
    }
    // Whether register writes go into the ring as records of their own
    // (no hold, tap or register batching; commit observers see them).
    bool RegRecordsOwnWay() const {
        return !holding && tap_list == nullptr && !reg_batch;
    }
    // Reports the records through `seq` done. Inline at every record: the
    // store, and two loads that find no parked front and no armed probe.
    void PublishDoneSeq(u64 seq) {
        if (full_barrier_done) [[unlikely]] {
            done_seq.exchange(seq, std::memory_order_seq_cst);
        } else {
            // A front parking raises its flag, runs `ParkBarrier` (a barrier
            // on this thread too) and then looks at the done report: either
            // that barrier comes before the load of the flag below, which
            // then sees it, or after it, and so after this store, which the
            // front then sees. Only the compiler has to keep the two in
            // order here; the store no longer waits for the stores before it.
            done_seq.store(seq, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        done_pending = 0;
        if (front_parked.load(std::memory_order_seq_cst) != 0 ||
            probe_seq.load(std::memory_order_relaxed) != kNoProbe) [[unlikely]] {
            DoneReported(seq);
        }
    }
    // A done report that may wake the parked front or end the drain probe.
    void DoneReported(u64 seq);
    const RecordHeader* NextSlow();
    void DropDoneWrites();
    void ResetWindow();
    // Appends a run to the last register record in place; false when the
    // run does not merge.
    bool AppendRegRun(u32 reg, const u32* values, u32 count);

    // Ring and its fixed tables.
    u8* ring_storage = nullptr;
    u8* ring = nullptr;
    u32 capacity = 0;
    u64 mask = 0;

    // Producer.
    // Between records `write_pos` is `committed_pos`, or `padding_end`
    // while padding waits for the record it comes before.
    // `write_pos` and `seq_counter` side by side, 16-byte aligned
    // (StoreWritePosAndSeq).
    alignas(64) u64 write_pos = 0;
    u64 seq_counter = 0;
    u64 committed_pos = 0;
    u64 padding_end = 0;
    // See UpdatePlainLimit.
    u64 plain_limit = 0;
    // Set while a commit has the record index, tap or draw hook to feed.
    bool commit_observers = false;
    u64 cached_tail = 0;
    // What this side last stored into `published_pos`.
    u64 published_by_front = 0;
    // Set by a publish that woke the back, taken by the front's next wait
    // (see kWakeGrace).
    bool front_woke_back = false;
    bool full_barrier_publish = true;
    bool reg_batch = false;
    struct LastRegRecord {
        u64 start = ~0ull;
        u64 seq = 0;
        u32 used = 0;
    } last_reg_record;
    u32 pub_batch = 1;
    u32 posts_since_publish = 0;
    u32 depth = 1;
    u64 post_count = 0;
    u64 post_oldest = 0;
    u64 last_posted_packet_seq = 0;
    u8 writer_queue = 0;
    u64 write_head = 0;
    u64 write_tail = 0;
    u64 overflow_seq = 0;
    bool holding = false;
    std::vector<u32> hold_buffer;
    HoldHook hold_hook = nullptr;
    void* hold_context = nullptr;
    std::vector<u64>* tap_list = nullptr;
    TapFn tap_fn = nullptr;
    DrawHook draw_hook = nullptr;
    Hook publish_hook = nullptr;
    void* hook_context = nullptr;
    bool index_on = false;
    bool quiet = false;
    u64 spin_ns = 0;
    u64 log_interval_ns = 10'000'000'000ull;
    u32 log_calls = 0;
    u64 window_ns = 0;
    u64 window_tsc = 0;
    u64 probe_seq_armed = kNoProbe;
    Stats stats;
    // Where the statistics window began, and the padding written since.
    u64 window_seq = 0;
    u64 window_pos = 0;
    u64 window_padding = 0;
    std::unique_ptr<u64[]> post_ring;
    std::unique_ptr<PostedWrite[]> write_log;
    std::unique_ptr<IndexEntry[]> record_index;

    alignas(64) std::atomic<u64> published_pos{0};

    // Consumer.
    alignas(64) u64 read_pos = 0;
    u64 published_seen = 0;
    u64 pending_done_seq = 0;
    u32 done_batch = 1;
    u32 done_pending = 0;
    // The front wait target this side last woke the front for.
    u64 woken_for_seq = 0;
    // Set by a done report that woke the front, taken by the back's next
    // wait for work (see kWakeGrace).
    bool back_woke_front = false;
    // The back's copy of the spin before a park: the front's is on a line
    // the front writes at every draw.
    u64 back_spin_ns = 0;
    // The back's copy of `full_barrier_publish`, for its done reports.
    bool full_barrier_done = true;
    alignas(64) std::atomic<u64> done_pos{0};
    alignas(64) std::atomic<u64> done_seq{0};
    // The back's idle count on a line of its own: the front reads
    // `done_seq` at each post past the depth and in its waits.
    alignas(64) std::atomic<u64> back_idle_cycles{0};
    std::atomic<u64> back_idle_waits{0};
    std::atomic<u64> back_parks{0};

    // Index cursors.
    alignas(64) std::atomic<u64> index_head{0};
    alignas(64) std::atomic<u64> index_tail{0};

    struct alignas(64) ReaderSlot {
        std::atomic<u64> pos{~0ull};
    };
    std::array<ReaderSlot, kReaders> reader_pos{};

    // Waking.
    alignas(64) std::atomic<u32> work_word{0};
    alignas(64) std::atomic<u8> back_parked{0};
    alignas(64) std::atomic<u8> front_parked{0};
    // The sequence a parked front waits for: a done report below it does
    // not wake the front, which would only go back to sleep.
    std::atomic<u64> front_wait_seq{0};
    alignas(64) std::atomic<u8> front_exited{0};

    // Drain probe.
    alignas(64) std::atomic<u64> probe_seq{kNoProbe};
    std::atomic<u64> probe_start{0};
    std::atomic<u64> probe_cycles{0};
    std::atomic<u64> probe_count{0};
};

// The channel of the split front running on this thread (null elsewhere):
// the front's submission-epoch bumps travel through it.
inline thread_local Channel* t_front_epoch_channel = nullptr;

} // namespace AmdGpu::CpSplit
