// The statistics windows of the parallel translation paths: `LeanLog` (the
// front's lean hand-off, the lean workers, the A2 stretch translator and the
// split channel's posting and ordering, a window every 65,536 DCBs the
// hand-off received) and `BackLeanMaybeLog` (the back's time per record
// kind, posted-packet opcode, old-path reason and call phase, a window every
// 35,000,000,000 time-stamp ticks). Both turn ticks into time at a nominal
// 3.5 GHz, print at Info and clear their window's counters whether they
// printed or not; counters marked cumulative are never cleared.
//
// Every field a line prints has a named counter below. The threads that
// keep a figure add to its counter with relaxed atomic adds (`Block::Add`);
// a field whose producer does not exist yet stays 0 and prints 0. The lean
// parsers' own accounts (`g_lean_phase`, `g_lean_l2`, `g_lean_fault_stats`)
// are read and cleared by `LeanLog` directly.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace AmdGpu::LeanStats {

inline constexpr double kNominalHz = 3.5e9;
// `LeanLog` prints once this many DCBs reached the hand-off in its window.
inline constexpr u64 kLeanWindowDcbs = 65536;
// `BackLeanMaybeLog` prints once a window is longer than this (10 s).
inline constexpr u64 kBackWindowCycles = 34'999'999'999;

// A counter block indexed by an enum whose last entry is `Count`.
template <typename Field, u32 N = static_cast<u32>(Field::Count)>
struct Block {
    std::array<std::atomic<u64>, N> v{};

    void Add(Field field, u64 n = 1) {
        v[static_cast<u32>(field)].fetch_add(n, std::memory_order_relaxed);
    }
    // Keeps the first non-zero value (first fault addresses).
    void First(Field field, u64 value) {
        u64 zero = 0;
        v[static_cast<u32>(field)].compare_exchange_strong(zero, value, std::memory_order_relaxed);
    }
    u64 Get(Field field) const {
        const u32 i = static_cast<u32>(field);
        return is_frozen ? frozen[i] : v[i].load(std::memory_order_relaxed);
    }
    u64 Take(Field field) {
        return v[static_cast<u32>(field)].exchange(0, std::memory_order_relaxed);
    }
    void Clear() {
        for (auto& c : v) {
            c.store(0, std::memory_order_relaxed);
        }
    }
    // The window printer's copy: `Freeze` takes every value (exchanging it
    // for 0 when `take`, so that an add racing the printer lands in the next
    // window) and `Get` reads the copy until `Thaw`. Printer thread only.
    void Freeze(bool take) {
        for (u32 i = 0; i < N; ++i) {
            frozen[i] = take ? v[i].exchange(0, std::memory_order_relaxed)
                             : v[i].load(std::memory_order_relaxed);
        }
        is_frozen = true;
    }
    void Thaw() {
        is_frozen = false;
    }

    std::array<u64, N> frozen{};
    bool is_frozen = false;
};

// A table of counters (per record kind, opcode, reason, worker ...).
template <u32 N>
struct Table {
    std::array<std::atomic<u64>, N> v{};

    void Add(u32 index, u64 n = 1) {
        if (index < N) {
            v[index].fetch_add(n, std::memory_order_relaxed);
        }
    }
    u64 Get(u32 index) const {
        if (index >= N) {
            return 0;
        }
        return is_frozen ? frozen[index] : v[index].load(std::memory_order_relaxed);
    }
    void Clear() {
        for (auto& c : v) {
            c.store(0, std::memory_order_relaxed);
        }
    }
    // As `Block::Freeze` and `Block::Thaw`.
    void Freeze(bool take) {
        for (u32 i = 0; i < N; ++i) {
            frozen[i] = take ? v[i].exchange(0, std::memory_order_relaxed)
                             : v[i].load(std::memory_order_relaxed);
        }
        is_frozen = true;
    }
    void Thaw() {
        is_frozen = false;
    }

    std::array<u64, N> frozen{};
    bool is_frozen = false;
};

// ---------------------------------------------------------------------------
// LeanLog's counters.

// "Lean (mode {}): window ...": the lean hand-off's window summary.
enum class Front : u32 {
    Dcbs,              // DCBs that reached the hand-off (drives the window)
    Eligible,          // handed to a job
    SkippedSlotBusy,   // no free job slot
    ChainCycles,       // the chained-state check
    VerifiedDcbs,      // verification of the chained state
    WindowsBad,        //
    WholeFileBad,      //
    ExtrasBad,         //
    Reseeds,           //
    ExtrasDb,          // extras by kind
    ExtrasCb,          //
    ExtrasCs,          //
    ExtrasEpoch,       //
    ExtrasIaa,         //
    SpansCompared,     // worker spans compared (shadow parse)
    SpansBad,          //
    SpanEvents,        //
    SpanNoMark,        //
    DispatchRunBumps,  // dispatch-run bumps inside spans
    Packets,           // coverage: packets the front saw
    WorkerPackets,     // of which the workers parsed
    Draws,             // coverage: draws the front saw
    WorkerDrawsCover,  // of which the workers parsed
    EpochBumpsInSpans, //
    FirstEpochOpcode,  // first opcode of such a bump (First)
    FallbackFaults,    // FALLBACK faults (must be 0)
    FallbackFirstA,    // its first two words (First)
    FallbackFirstB,    //
    WorkerLockTakes,   // worker shared-lock takes
    Count
};
inline Block<Front> g_front;
// Stops by `Lean::Stop` value and the opcodes of "other" stops.
inline constexpr u32 kStopValues = 32;
inline Table<kStopValues> g_stops;
inline Table<256> g_other_stop_opcodes;

// "Lean (mode {}) L2 counters": parity of worker results with the front.
enum class Parity : u32 {
    BreaksUnchanged, // parity breaks with the buffer unchanged (gate 0)
    BreaksChanged,   // parity breaks with the buffer changed
    LagExcluded,     // jobs left out of the compare (buffer changed)
    FrontDraws,      // draws the front emitted
    NativeMember,    // of which through native recording's member path
    Count
};
inline Block<Parity> g_parity;
// BAD (unchanged buffers) by first-difference kind.
inline constexpr u32 kDiffKinds = 16;
inline Table<kDiffKinds> g_bad_by_kind;

// "Lean L2: window ...": the two-level hand-off.
enum class L2 : u32 {
    Dcbs,                 // DCBs seen in L2
    Taken,                //
    NotTaken,             //
    ExtraSplitSpans,      //
    HeadDraws,            // draws of the head pass
    FrontDraws,           // draws the front parsed itself
    EarlyStops,           // worker jobs that stopped before their cut
    WorkerChannelRecords, // records the back read from job channels
    WaitWorkersCycles,    // the back waiting for a worker's records
    FaultWaits,           // a faulting worker waiting for the back
    FaultWaitCycles,      //
    HeadPassCycles,       //
    RegisterOnly,         // register-only completions
    RegisterOnlyDry,      // their draws dropped
    LockServiceWaits,     // lock-service waits (the back's, its MTB worker's)
    ChannelFullWaits,     // worker waits: job channel full
    DepthWaits,           // worker waits: depth
    ProgramTableCycles,   // emit: the program table
    TablePublishes,       // program-table publications
    TablePublishesSkipped,
    Jobs,    // L2 jobs parsed (seeded)
    Workers, // worker threads (set at start, never cleared)
    Count
};
inline Block<L2> g_l2;

// The A2 stretch translator behind lean L2 (the "Lean L3" lines). Stamp and
// slot refusal details since start (cumulative).
enum class L3Detail : u32 {
    StampBelow,
    StampAbove,
    GpuOkZero,
    CmdDiffers,
    InstKnownZero,
    IoUd,
    IndexCountZero,
    PushInh,
    SlotShadowImages,
    SlotClip,
    SlotNotGuest,
    SlotWritten,
    SlotFormatted,
    SlotColourInline,
    LookupNoBuffer,
    LookupOutside,
    InheritedSize,
    InheritedNoBuffer,
    InheritedOffset,
    TakenInherited,
    TakenClip,
    // A V# above 64 MiB bound through the page table by the waiver of
    // worker-record mode 1 instead of refused "guest lookup".
    LookupFallback,
    // "materials": the ninth distinct material of an open stretch.
    NinthMaterial,
    // "no variant" by the pipeline's colour state, and for an eligible one
    // by its variant slot (the translator's census positions 24 to 31).
    NoVariantUndecided,
    NoVariantEligible,
    NoVariantUntextured,
    NoVariantOther,
    SlotRefused,
    SlotClaimedNoVariant,
    SlotNotClaimedFree,
    SlotNotClaimedFull,
    // "indirect" refusals by whether the pipeline had a variant; those
    // refused while indirect translation is off by their census cause and
    // an eligible pipeline's slot (positions 34 to 43).
    IndirectWithVariant,
    IndirectWithout,
    Q1NoVi,
    Q1Instanced,
    Q1Undecided,
    Q1Eligible,
    Q1Untextured,
    Q1OtherIneligible,
    Q1Refused,
    Q1Built,
    Q1Building,
    Q1NotClaimed,
    // "colour vertex" by cause; all null: colour draws taken whose every
    // stream reads nothing.
    Q4InstancedLocation,
    Q4SecondBuffer,
    Q4Offset4G,
    Q4AllNull,
    // A second vertex buffer of colour draws: the translator binds one
    // buffer for all streams, so these stay 0.
    Q53ThirdBuffer,
    Q53TakenWithSecond,
    // Of the direct checks' line: formatted draws taken, 17th range refused.
    FormattedTaken,
    SeventeenthRange,
    Count
};
inline Block<L3Detail> g_l3_detail;

// Window counters of the stretch path.
enum class L3 : u32 {
    // "Lean L3 direct checks (A2=2)": words checked and found wrong.
    InheritedWords,
    InheritedBad,
    UserDataWords,
    UserDataBad,
    ClipWords,
    ClipBad,
    TableBaseWords,
    TableBaseBad,
    FormattedTexelSyncs,
    FormattedRejected,
    VerifySkipped,
    BufferChecksSkipped,
    PreDeltaFolds,
    PreDeltaRecordsFolded,
    PreDeltaWords,
    PreDeltaBad,
    PublishesOnBackWait,
    WorkerDrawsWalked,
    WorkerDrawsTaken,
    Stretches,
    CutByPublish,
    CapHits,
    MaterialResolves,
    Published,
    PublishedDraws,
    RejectedOcclusion,
    RejectedBufferGen,
    RejectedMaterial,
    RejectedTarget,
    WouldA2,
    RenderKeys,
    RenderKeysBad,
    DeltaWords,
    DeltaBad,
    SlotWordsFiled,
    OldPathRecords,
    SeqSkips,
    Count
};
inline Block<L3> g_l3;
// A2 refusals by reason since start (cumulative).
inline Table<32> g_l3_refusals;

// The split channel's posting and ordering (the WRM census, ASC_EARLY,
// ASC_LANE, LANE census, XQ census, POST_ORDER, RPTR_BACKING and posted
// WRITE_DATA lines).
enum class Split : u32 {
    // WRM census
    WrmWaits,
    WrmWriterLog,
    WrmWriterVo,
    WrmWriterNone,
    WrmWriterRegister,
    WrmLogOverflow,
    WrmPassedLog,
    WrmPassedVo,
    WrmPassedNone,
    WrmPassedRegister,
    WrmVoWithoutDrain,
    WrmOldLog,
    WrmOldVo,
    WrmOldNone,
    WrmOldRegister,
    WrmOldOverflow,
    WrmBacklogRecords,
    WrmBacklogWaits,
    WrmPartialWaits,
    WrmPartialRecords,
    WrmPartialCycles,
    WrmDrainProbeCycles,
    WrmDrainProbes,
    // ASC_EARLY
    EarlyDispatches,
    EarlyPackets,
    EarlyInOrder,
    EarlyBlocked,
    EarlySkipped,
    EarlySyncChecks,
    EarlySyncUploads,
    EarlySyncBytes,
    EarlyInvertedReads,
    EarlyChecked,
    EarlyWrites,
    EarlyLabelWaits,
    EarlyQueueSpaceWaits,
    EarlyDispatchCycles,
    EarlyPacketCycles,
    EarlyGapCycles,
    EarlyGapLargest,
    EarlyStopsUnpublished,
    // ASC_LANE
    LaneSubmits,
    LaneDeferred,
    LaneMainFlushesCut,
    LaneWaitUnsubmitted,
    LaneLabelCuts,
    LaneDispatches,
    LaneKeptMain,
    LaneUnrouted,
    LanePackets,
    LaneMainPackets,
    LaneRuleAInFlight,
    LaneRuleAOpen,
    LaneMainFlushWaits,
    LaneFaultPreCuts,
    LanePinnedCuts,
    LaneWarGdsCapped,
    LaneWaitExact,
    LaneWaitTable,
    LaneWaitConfirmed,
    LaneWaitGds,
    LaneWaitCarry,
    LaneWaitBigList,
    LaneWaitLost,
    LaneBigNotes,
    LaneLostUnfinished,
    // LANE census (n1)
    CensusEarlyRecords,
    CensusOpenProducer,
    CensusInFlightOnly,
    CensusEarlyReads,
    CensusReadMainOpen,
    CensusReadMainInFlight,
    CensusReadUploadOpen,
    CensusReadUploadInFlight,
    CensusReadEarly,
    CensusEarlyWrites,
    CensusWriteOpen,
    CensusWriteInFlight,
    CensusInOrderReads,
    CensusCoherentSkip,
    CensusFull,
    CensusLean,
    CensusNotes,
    CensusTruncated,
    CensusOffBack,
    // POST_ORDER
    IdleTails,
    PfpSyncMe,
    ZpassDone,
    ZpassGuarded,
    WaitsForwarded,
    NotForwardedUnknown,
    UnknownOther,
    UnknownFence,
    UnknownWdata,
    UnknownDma,
    UnknownAsc,
    UnknownZpass,
    NotAtLabelStart,
    ValueFails,
    Newer,
    BarrierPostOrder,
    BarrierFenceForward,
    ForwardedCompares,
    ForwardedBad,
    FaultReadSpan,
    FaultReadLabel,
    FaultReadLogged,
    FaultReadOther,
    FaultInvSpan,
    FaultInvLabel,
    FaultInvLogged,
    FaultInvOther,
    // RPTR_BACKING
    RptrWrites,
    RptrFallbacks,
    RptrChanged,
    RptrSkipped,
    // Posted WRITE_DATA and flips
    PostedWriteData,
    SyncWriteData,
    PostedFlips,
    Count
};
inline Block<Split> g_split;

// Per compute queue (LANE census) and the XQ census tables.
inline constexpr u32 kAscQueues = 8;
struct AscQueueCounts {
    std::atomic<u64> label{0};
    std::atomic<u64> dispatches{0};
    std::atomic<u64> image_dispatches{0};
    std::atomic<u64> segments{0};
    std::atomic<u64> segments_image{0};
    std::atomic<u64> segments_waiting{0};
    std::atomic<u64> upload_bytes{0};
};
inline std::array<AscQueueCounts, kAscQueues> g_asc_queues;
// XQ waits: [waiter][writer], queue 0 graphics ("gfx"), 1.. "asc{}".
inline constexpr u32 kXqQueues = 9;
inline std::array<Table<kXqQueues>, kXqQueues> g_xq_waits;
// XQ per-queue rates: waits, releases, and the dispatches the back ran
// with the bytes the buffer cache uploaded while they ran.
inline Table<kXqQueues> g_xq_queue_waits;
inline Table<kXqQueues> g_xq_queue_releases;
inline Table<kXqQueues> g_xq_queue_dispatches;
inline Table<kXqQueues> g_xq_queue_upload_bytes;
// Of those: the dispatches whose program writes what another queue or the
// CPU can see (flagged), and the releases such a dispatch marked (marked).
inline Table<kXqQueues> g_xq_queue_flagged;
inline Table<kXqQueues> g_xq_queue_marked;
// Adds what the cross-queue census (xq_census.h) counted since the previous
// call: each queue's waits, releases, dispatches and their upload bytes,
// and the waits it classed by writer (on the graphics queue, on the waiting
// queue itself); waits on another queue, on nothing pending or through the
// fence-forward slot name no writer and count only in the queue's total. `LeanLog` runs it with
// ORVANE_XQ_CENSUS on.
void FeedCrossQueueCensus();
// Moves the lane census counters (the g_lc block of lane_read_census.h)
// and the early-invalidation counters into the window's LANE census and
// ASC_EARLY fields, leaving them at 0, and adds the growth of the big main
// notes lost unfinished (g_lc_big_lost) to the ASC_LANE line's field.
// `LeanLog` runs it with ORVANE_LANE_CENSUS or ORVANE_ASC_EARLY_INV on, or
// while the lanes are on.
void FeedLaneCensus();

// ---------------------------------------------------------------------------
// BackLeanMaybeLog's counters (back thread).

inline constexpr u32 kOldPathReasons = 64;
inline constexpr u32 kOldPathNotOffered = 40;
inline constexpr u32 kOldPathStretchCap = 41;

struct CycleTable {
    std::array<u64, 256> cycles{};
    std::array<u64, 256> counts{};
    void Add(u32 index, u64 ticks) {
        cycles[index & 255] += ticks;
        ++counts[index & 255];
    }
};

enum class Back : u32 {
    // q8 texture table (window)
    TexLookedUp,
    TexAllHit,
    TexPrePublished,
    TexRejectedGen,
    TexImageInserts,
    TexIneligible,
    TexKills,
    TexImageKills,
    TexStale,
    TexEvictions,
    // lane split
    EarlyServiceCycles,
    EarlyServiceCount,
    CpDispatchCycles,
    CpDispatchCount,
    EarlyDispatchCycles,
    EarlyDispatchCount,
    LaneBindingCycles,
    LaneNoteCycles,
    LaneSubmitCycles,
    LaneSubmitCount,
    // q19 call phases
    IdleTails,
    WaitBarriers,
    LazyFenceCycles,
    OnSubmitCycles,
    FaultBufferCycles,
    ImageDownloadCycles,
    TextureGcCycles,
    BufferGcCycles,
    ProtectFenceCycles,
    GpuIdleIrqCycles,
    WaitBarrierCycles,
    // the follow of job channels
    StretchPublishCycles,
    StretchPublishCount,
    GuestCommandCycles,
    WaitWorkersCycles,
    FollowCycles,
    FollowCount,
    PrologueCycles,
    EpilogueCycles,
    PerRecordCycles,
    MaterialResolveCycles,
    PassBeginCycles,
    RecordCycles,
    DeltaCycles,
    // records taken from job channels (with the back-cycle accounts on)
    JobRecordCount,
    Count
};
// Texture-table verification since start (cumulative).
enum class BackCumulative : u32 { TexVerify, TexVerifyBad, Count };

// The per-thread back-cycle accounts of the draw scheduler as the window
// reads them (flushes, GPU waits, stream-buffer waits).
struct ThreadCycles {
    u64 flushes = 0;
    u64 flush_cycles = 0;
    u64 wait_cycles = 0;
    u64 stream_wait_cycles = 0;
};

struct BackCounters {
    CycleTable main_ring;    // by record type
    CycleTable job_channels; // by record type
    CycleTable opcodes;      // posted packets by PM4 opcode
    CycleTable old_path;     // old-path job draws by reason
    Block<Back> back;
    Block<BackCumulative> cumulative;
    u64 window_start = 0;
    bool started = false;
};
// The back thread's counters.
BackCounters& BackBlock();

// Reads (and with `clear` zeroes) the calling thread's back-cycle accounts;
// installed by the renderer (the draw scheduler keeps them), null before.
inline std::atomic<void (*)(ThreadCycles& out, bool clear)> g_thread_cycles{nullptr};

// The recording lanes' counters as the draw scheduler keeps them, running
// totals since the lanes came on (`LaneCount` indexes them).
enum class LaneCount : u32 {
    Submits,
    DeferredCuts,
    FlushesForCut,
    SubmitsBeforeDependency,
    LabelCuts,
    Dispatches,
    PlannedOnMain,
    RaisesSubmitted,
    RaisesOpen,
    FlushesWaitingOnLane,
    PinnedCuts,
    ClampedWaits,
    // Open-batch raises by source kind 0-6.
    RaisesKind0,
    RaisesKind1,
    RaisesKind2,
    RaisesKind3,
    RaisesKind4,
    RaisesKind5,
    RaisesKind6,
    // Early dispatches the lane never planned; segments cut before a
    // fault's read-back.
    Unrouted,
    FaultPreCuts,
    Count,
};
using LaneCounts = std::array<u64, static_cast<u32>(LaneCount::Count)>;
// Reads the lanes' running totals into `out` and returns true while the
// recording lanes are on; installed by the renderer when its scheduler turns
// them on, null otherwise.
inline std::atomic<bool (*)(LaneCounts& out)> g_lane_counts{nullptr};
// Adds what the lanes counted since the previous call (or since the last
// `ResetAll`) to the window's ASC_LANE fields. `LeanLog` runs it when the
// lanes are on.
void FeedLaneCounts(const LaneCounts& totals);

// Moves the back-cycle statistics sums (VideoCore::g_g1: the idle work's
// calls and steps, the renderer's end-of-submission phases, the wait
// barriers, the lane split) into the window's call-phase and lane-split
// fields,
// leaving them at 0.
// `BackLeanMaybeLog` runs it before each window prints.
void FeedBackCycleSums();

// Adds an executed record of the main ring: its type's row and, for a
// posted packet, its opcode's (from a type-3 header, else 0).
void NoteMainRecord(u16 type, const u8* payload, u32 payload_bytes, u64 ticks);

// ---------------------------------------------------------------------------
// Names and windows.

// The record kind's name; "?" from 16.
std::string_view RecordKindName(u32 type);
// An old-path reason's name: 0 "taken(stretch rejected / verify)", 1-32
// the A2 refusals, 40 "not offered", 41 "stretch cap", else "?{index}".
std::string OldPathReasonName(u32 index);

// Starts the lean window at `now` (the lean start; without one the first
// DCB the hand-off counts starts it).
void LeanWindowStart(u64 now);
// Counts a DCB at the hand-off (lean mode `lean_mode`, ORVANE_LEAN_PARSE,
// A2 mode `a2_mode`, ORVANE_A2, noted for the window's gates); true once
// the window holds 65,536 of them (the caller then runs `LeanLog`).
bool LeanNoteDcb(int lean_mode, int a2_mode);
// Prints (at Info) and clears the lean window, with the modes the hand-off
// noted, or those given.
void LeanLog();
void LeanLog(u64 now, int lean_mode, int a2_mode);
// The back window: the first call records the start, a call more than
// `kBackWindowCycles` later prints (at Info) and clears.
void BackLeanMaybeLog();
void BackLeanMaybeLog(u64 now);

// The lines as printed, from the current counters over `seconds` (tests
// and the printers; nothing is cleared).
struct LeanWindow {
    double seconds = 0;
    int lean_mode = 0;
    int a2_mode = 0;
    // The gates of the split channel's lines.
    bool wrm_partial = false;
    bool asc_early = false;
    bool asc_lane = false;
    bool lane_census = false;
    bool xq_census = false;
    int wait_barrier_mode = 0;
    bool rptr_backing = false;
};
std::vector<std::string> LeanLines(const LeanWindow& window);
std::vector<std::string> BackLines(double seconds, const ThreadCycles& thread);
// Clears the lean window's counters (not the cumulative ones).
void LeanClearWindow();
// Clears every back counter (not the cumulative ones).
void BackClearWindow();
// Forgets every counter, cumulative ones too, and both windows (tests).
void ResetAll();

} // namespace AmdGpu::LeanStats
