// The fault monitor: the library's always-present measuring point for guest
// memory faults and for the waits and stalls around them. Counters are
// process-wide atomics that producers across the library add to (a fetch-add
// each, safe inside the guest fault handler); a few tables keyed by guest
// page take a mutex; the game-main census splits fault and wait costs between
// the game's main thread and the others; thread-local flags say what a thread
// is and what it does. One reporter thread ("orvane:FaultMonitor") turns the
// counters into the periodic FaultRate lines and the rate CSV. Nothing here
// changes what the emulation does: every operation only counts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "common/frame_pacing.h"
#include "common/native_clock.h"
#include "common/types.h"

namespace Common::FaultMonitor {

// ---- Counters (zero at load; added to by the producers named) ----

// The guest fault handler: every read and write fault, those no cache took,
// and those raised on the command-processor thread.
inline std::atomic<u64> guest_read_faults{0};
inline std::atomic<u64> guest_write_faults{0};
inline std::atomic<u64> guest_read_unhandled{0};
inline std::atomic<u64> guest_write_unhandled{0};
inline std::atomic<u64> cp_read_faults{0};
inline std::atomic<u64> cp_write_faults{0};
// The command processor: ns idle in its process loop; time-stamp ticks the
// split channel's front and back wait (no split channel in this build).
inline std::atomic<u64> front_idle_ns{0};
inline std::atomic<u64> front_wait_ticks{0};
inline std::atomic<u64> back_idle_ticks{0};
inline std::atomic<u64> back_idle_total_ticks{0};
// Liverpool submissions and parsed wait packets (all, and those on the
// video-out label).
inline std::atomic<u64> gfx_submits{0};
inline std::atomic<u64> asc_submits{0};
inline std::atomic<u64> waitregmem_count{0};
inline std::atomic<u64> volabel_count{0};
// Vulkan scheduler submissions and main waits; rasterizer draws and
// dispatches.
inline std::atomic<u64> gpu_submits{0};
inline std::atomic<u64> gpu_waits{0};
inline std::atomic<u64> draw_count{0};
inline std::atomic<u64> dispatch_count{0};
// Buffer cache: synchronous uploads, deferred synchronisations, written-range
// bookkeeping, protection changes, fault downloads, read-fault guest time,
// heap-block decisions and settles of InvalidateMemory.
inline std::atomic<u64> sync_upload_calls{0};
inline std::atomic<u64> sync_upload_bytes{0};
inline std::atomic<u64> deferred_syncs{0};
inline std::atomic<u64> deferred_pages{0};
inline std::atomic<u64> range_fragments{0};
inline std::atomic<u64> range_adds{0};
inline std::atomic<u64> range_subtracts{0};
inline std::atomic<u64> protect_read_calls{0};
inline std::atomic<u64> protect_write_calls{0};
inline std::atomic<u64> download_calls{0};
inline std::atomic<u64> download_bytes{0};
inline std::atomic<u64> rf_guest_ns{0};
inline std::atomic<u64> heap_block_widened{0};
inline std::atomic<u64> heap_block_kept{0};
inline std::atomic<u64> invalidate_settles{0};
inline std::atomic<u64> invalidate_settle_ns{0};
// The video-out flip path: flips and the sum of the pending flips at each.
inline std::atomic<u64> present_count{0};
inline std::atomic<u64> flip_pending_total{0};
// (presented_frames, the frame pacing counters and renderframe_count are in
// common/frame_pacing.h.)

// Timer and detail counters: read by the report, never fed in this build
// (timing and detail recording are off), so they stay zero.
inline std::atomic<u64> guest_read_ns{0};
inline std::atomic<u64> guest_write_ns{0};
inline std::atomic<u64> jit_patch_faults{0};
inline std::atomic<u64> jit_patch_ns{0};
inline std::atomic<u64> gpu_wait_ns{0};
inline std::atomic<u64> waitregmem_ns{0};
inline std::atomic<u64> volabel_ns{0};
inline std::atomic<u64> present_ns{0};
inline std::atomic<u64> present_acquire_ns{0};
inline std::atomic<u64> present_flush_ns{0};
inline std::atomic<u64> present_lock_ns{0};
inline std::atomic<u64> present_khr_ns{0};
inline std::atomic<u64> renderframe_queue_ns{0};
inline std::atomic<u64> renderframe_fence_ns{0};
inline std::atomic<u64> draw_pipeline_ns{0};
inline std::atomic<u64> draw_bindres_ns{0};
inline std::atomic<u64> draw_beginrender_ns{0};
inline std::atomic<u64> draw_finddepth_ns{0};
inline std::atomic<u64> draw_bindbuf_ns{0};
inline std::atomic<u64> draw_bindtex_ns{0};
inline std::atomic<u64> draw_pre_ns{0};
inline std::atomic<u64> draw_vtxbuf_ns{0};
inline std::atomic<u64> draw_descwrite_ns{0};
inline std::atomic<u64> draw_dynstate_ns{0};
inline std::atomic<u64> draw_schedbegin_ns{0};
inline std::atomic<u64> draw_emit_ns{0};
inline std::atomic<u64> bindbuf_find_ns{0};
inline std::atomic<u64> bindbuf_obtain_ns{0};
inline std::atomic<u64> obtain_query_ns{0};
inline std::atomic<u64> obtain_stream_ns{0};
inline std::atomic<u64> obtain_stream_calls{0};
inline std::atomic<u64> obtain_stream_bytes{0};
inline std::atomic<u64> obtain_sync_ns{0};
inline std::atomic<u64> obtain_sync_calls{0};
inline std::atomic<u64> upload_scan_ns{0};
inline std::atomic<u64> upload_copy_ns{0};
inline std::atomic<u64> upload_mark_ns{0};
inline std::atomic<u64> upload_written_calls{0};
inline std::atomic<u64> upload_calls{0};
inline std::atomic<u64> upload_empty_calls{0};
inline std::atomic<u64> upload_managers{0};
inline std::atomic<u64> upload_ranges{0};
inline std::atomic<u64> upload_skipped{0};
inline std::atomic<u64> upload_bytes{0};
inline std::atomic<u64> upload_fastpath{0};
inline std::atomic<u64> upload_memohit{0};
inline std::atomic<u64> protect_read_ns{0};
inline std::atomic<u64> protect_write_ns{0};
inline std::atomic<u64> bindtex_findimage_ns{0};
inline std::atomic<u64> bindtex_view_ns{0};
inline std::atomic<u64> bindtex_sampler_ns{0};
inline std::atomic<u64> bindtex_findtex_ns{0};
inline std::atomic<u64> bindtex_transit_ns{0};
inline std::atomic<u64> barrier_calls{0};
inline std::atomic<u64> barrier_partial_calls{0};
inline std::atomic<u64> barrier_subres_iters{0};
inline std::atomic<u64> barrier_emitted{0};
inline std::atomic<u64> cp_wait_ns{0};
inline std::atomic<u64> cp_active_ns{0};
inline std::atomic<u64> dispatch_ns{0};
inline std::atomic<u64> cp_read_ns{0};
inline std::atomic<u64> cp_write_ns{0};
inline std::atomic<u64> stream_map_ns{0};
inline std::atomic<u64> stream_valid_ns{0};
inline std::atomic<u64> stream_copy_ns{0};
inline std::atomic<u64> stream_commit_ns{0};

// Ticks that commands the game-main thread posts to the command processor
// spent queued and running, by the low two bits of t_sendcmd_kind (census).
inline std::array<std::atomic<u64>, 4> g_sc_queue_ticks{};
inline std::array<std::atomic<u64>, 4> g_sc_run_ticks{};
// 1 while the game-main thread blocks in MasterSemaphore::Wait (census).
inline std::atomic<u32> g_gm_in_gpu_wait{0};

// ---- Thread-local flags ----

// This thread is the command-processor thread (or one of its batch workers).
inline thread_local bool t_is_cp_thread = false;
// This thread runs command-processor work on its behalf.
inline thread_local bool t_acting_cp = false;
// This thread is the game's main thread.
inline thread_local bool t_is_game_main = false;
// Caches that owned the write fault being handled: 1 buffer, 2 readback,
// 4 texture.
inline thread_local u8 t_fault_class = 0;
// Site of the GPU wait the thread is about to make (1..7, 0 untagged) and
// whether it overlaps early compute work.
inline thread_local u32 t_gpu_wait_tag = 0;
inline thread_local u32 t_gpu_wait_early = 0;
// Kind of command the thread posts to the command processor: 0 fault-prepare,
// 1 retry-settle, 2 fault-finish, 3 other.
inline thread_local s32 t_sendcmd_kind = 3;

// ---- Switches (each read once) ----

// ORVANE_WRITE_FAULT_PAGES begins with '1'.
bool WriteFaultPagesEnabled();
// ORVANE_GAME_MAIN_CENSUS begins with '1'.
bool GameMainCensus();
// ORVANE_JOB_CENSUS begins with '1', and the census is on (cached).
bool JobCensus();
// The uncached reading of JobCensus.
bool JobCensusEnabled();
// ORVANE_GAME_MAIN_CENSUS_WINDOW_S: 10 unset, else clamped to 0.5..600.
double CensusWindowSeconds();
// ORVANE_FAULT_INTERVAL_MS (cached): 15000 unless a positive number begins
// it; then clamped to 250..600000.
u64 ReportIntervalMs();
u64 ParseReportInterval(const char* text);

// ---- Recording ----

// The guest fault handler, for every read fault.
void RecordReadFaultPage(u64 address);
// The guest fault handler, for each write fault a cache handled (switch on).
void RecordWriteFaultPage(u64 address);
// The guest fault handler, for every write fault while the census is on.
void NoteWriteFaultCensus(u64 address, u64 ticks, u8 fault_class);
// The processor's time-stamp counter.
u64 CensusTicks();
void MarkGameMainThread();
// Timed waits by kind (kind & 15): all threads and the game-main thread.
void NoteGnmWait(u32 kind, u64 ticks);
void NoteGameMainWait(u32 kind, u64 ticks);
// A blocking GPU wait of the game-main thread, under its site tag.
void NoteGameMainGpuWait(u64 ticks);
// Native-record cost, flushed to the census every 256th call of a thread.
void NoteNativeRecCycles(u64 cycles);
// Placement samples (census on): where a guest thread, or a thread that
// runs emulation work, runs at the moment of the call. Each counts in the
// calling thread's own count, on a performance or an efficiency core in
// its group (game-main or other guest threads) and by the kind its thread
// was marked with; the census log reports and resets the groups and kinds.
// The CPU number is not used.
void SampleGuestPlacement();
void SampleEmuPlacement(u32 cpu);
// The thread kinds of the census's "placement by thread kind" line, in its
// order. A thread that samples emulation placement marks its kind first;
// an unmarked thread's emulation samples count in its own count only.
enum class PlacementKind : u8 {
    GameMain = 0,
    JobWorker = 1,
    OtherGuest = 2,
    LeanWorker = 3,
    A2Worker = 4,
    Front = 5,
    None = 6,
};
inline constexpr size_t kPlacementKinds = 6;
void MarkPlacementKind(PlacementKind kind);
void NoteGuestThread(const char* name);

// Wait kinds of the census; kinds 7..9 are the GnmDriver's idle waits.
enum WaitKind : u32 {
    WaitGnmSubmitDone = 7,
    WaitGnmSubmit = 8,
    WaitGnmDingDong = 9,
    WaitSendCommand = 10, // + t_sendcmd_kind
};

// A command the calling thread posts to the command-processor thread and
// waits for: `post` runs the frame it is given there and returns once it
// has run. From the game's main thread with the census on, the ticks the
// frame spent queued and running go to g_sc_queue_ticks and g_sc_run_ticks,
// and the whole wait is a game-main wait of kind WaitSendCommand, each by the
// low two bits of t_sendcmd_kind.
template <typename Post, typename Body>
void PostTimed(Post&& post, Body&& body) {
    const bool census = t_is_game_main && GameMainCensus();
    const u64 posted = census ? Common::FencedRDTSC() : 0;
    u64 started = 0;
    u64 ended = 0;
    const auto frame = [&] {
        if (census) {
            started = Common::FencedRDTSC();
        }
        body();
        if (census) {
            ended = Common::FencedRDTSC();
        }
    };
    post(frame);
    if (census) {
        const u32 kind = static_cast<u32>(t_sendcmd_kind) & 3;
        g_sc_queue_ticks[kind].fetch_add(started - posted);
        g_sc_run_ticks[kind].fetch_add(ended - started);
        NoteGameMainWait(WaitSendCommand + kind, Common::FencedRDTSC() - posted);
    }
}

// ---- Reports ----

// The "FaultPages" and "WriteFaultPages" texts (the second empties the
// write-side tables).
std::string FormatReadFaultPages();
std::string FormatWriteFaultPages(u64 frames, u64 gfx_delta, u64 asc_delta);
// The census block, at most once per census window (reporter thread).
void GameMainCensusMaybeLog();
// The reporter thread's body; returns once the reporter is stopped.
void ReportLoop();
// Creates this run's "fault_rate_*.csv" in the user log folder with its
// header line.
void OpenCsv(std::FILE*& csv);
// Starts the reporter thread once per process (stopped and joined by Stop,
// else at exit).
void Start();
// Stops and joins the reporter thread Start made (nothing without one): the
// graphics library's shutdown calls it before exit destroys what the
// thread reads (the user folders among them).
void Stop();

// The reporter: starts the report loop; Stop or its destructor stops and
// joins it.
class Reporter {
public:
    Reporter();
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Stops and joins the loop; a second call does nothing (one thread
    // calls it at a time).
    void Stop();

private:
    struct Thread;
    Thread* thread;
};

// Where the "EpochDefer" line reads its figures: the command processor's
// submit epoch, its 256 per-opcode bump counts and the switch that turns
// them on. Set once by the command processor's unit at load.
void SetEpochSource(const std::atomic<u64>* epoch, const std::atomic<u64>* reasons,
                    const bool* enabled);

// What tests and diagnostics read back from the tables.
struct WriteFaultPage {
    u32 faults = 0;
    u32 frames = 0;
    s64 last_frame = -1;
};
struct ReadbackFaultPage {
    u32 faults = 0;
    u32 game_main = 0;
};
namespace Inspect {
u64 ReadFaultCount(u64 page);
std::optional<WriteFaultPage> WriteFaultPageOf(u64 page);
std::optional<ReadbackFaultPage> ReadbackFaultPageOf(u64 page);
// Sizes of the four granule sets of the current frame, their totals and the
// completed frames.
std::array<u64, 4> GranuleSetSizes();
std::array<u64, 4> GranuleTotals();
u64 GranuleFrames();
// Completed census frames and the two distinct-page sums.
std::array<u64, 3> CensusPages();
// Count and ticks of one key of the game-main GPU-wait table; the sum of
// all counts.
std::array<u64, 2> GameMainGpuWait(u32 tag, u32 early);
u64 GameMainGpuWaitCount();
u64 WaitCount(u32 kind, bool game_main);
u64 WriteFaultCensusCount(u32 fault_class, bool game_main);
u64 NativeRecCalls(bool game_main);
// The census's placement samples so far: the four group counts (game-main
// thread on a performance, an efficiency core; other guest threads on a
// performance, an efficiency core), and a kind's (performance, efficiency)
// pair.
std::array<u64, 4> PlacementGroups();
std::array<u64, 2> PlacementByKind(PlacementKind kind);
// The calling thread's own guest and emulation placement counts.
std::array<u32, 2> ThreadPlacementSamples();
} // namespace Inspect

// Hooks for tests: switch values in place of the environment's, the
// report's output, and a fresh start of every table and census.
namespace Testing {
struct Switches {
    bool census = false;
    bool job_census = false;
    bool write_pages = false;
};
void SetSwitches(const Switches& switches);
// Lines go to `sink` (warning true for the Warning line) instead of the
// library log; `info` says whether Info lines are written. Null restores
// the log.
using LineSink = std::function<void(bool warning, const std::string& line)>;
void SetOutput(LineSink sink, bool info);
void SetIntervalMs(u64 ms);
void SetLogFolder(const std::string& folder);
void ResetTables();
// One report pass at the given steady-clock time, as the loop makes it
// (`first` for the loop's start).
void ReportAt(u64 now_ns, bool first);
// Census block at a given time-stamp reading.
void CensusAt(u64 tsc);
} // namespace Testing

} // namespace Common::FaultMonitor
