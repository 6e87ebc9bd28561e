// The fault monitor's recording side: switches, the per-page tables, the
// game-main census state and the inspection and test hooks. The report loop
// and the texts it logs are in fault_monitor_report.cpp.
#include "common/fault_monitor.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include <x86intrin.h>

#include "common/fault_monitor_state.h"
#include "common/switches.h"
#include "common/thread.h"

namespace Common::FaultMonitor {

namespace Detail {

namespace {

// The state lives in static storage and is built when the library loads:
// the first fault handler that records into it must neither allocate nor
// build it. Never destroyed: fault handlers and the reporter may still
// record or read while the process exits.
alignas(State) unsigned char g_state_storage[sizeof(State)];

// The placement new runs once, under the language's guard for local statics, so racing first
// callers get one object. Only the reference is static, so no destructor is registered to run at
// exit.
State& BuildState() {
    static State& state = *::new (static_cast<void*>(g_state_storage)) State;
    return state;
}

// Initialising this reference forces the build during load. If another unit's initialiser reached
// GetState earlier, the state already exists and this changes nothing.
[[maybe_unused]] State& g_state_at_load = BuildState();

} // namespace

State& GetState() {
    return BuildState();
}

namespace {

// The switches too: the fault handler reads them, so they are read when the
// library loads, into static storage.
SwitchState g_switches;

// The lambda fills g_switches once, and later calls return the same object. It leaves interval_ms
// alone; ReportIntervalMs takes a zero there as "not forced".
SwitchState& ReadSwitches() {
    static SwitchState& switches = []() -> SwitchState& {
        g_switches.census.store(
            Common::Switch::Flag(Common::Switch::Env("ORVANE_GAME_MAIN_CENSUS")));
        g_switches.write_pages.store(
            Common::Switch::Flag(Common::Switch::Env("ORVANE_WRITE_FAULT_PAGES")));
        // JobCensusEnabled reads the environment itself. Asking GameMainCensus here would come
        // back into ReadSwitches while its static is still being initialised, which the language
        // leaves undefined.
        g_switches.job_census.store(JobCensusEnabled());
        return g_switches;
    }();
    return switches;
}

[[maybe_unused]] SwitchState& g_switches_at_load = ReadSwitches();

} // namespace

SwitchState& GetSwitches() {
    return ReadSwitches();
}

} // namespace Detail

namespace {

using Detail::GetState;
using Detail::GetSwitches;

// Thread-local census accumulators: native-record cycles and calls, the
// placement sample counts (guest, emulation) and the thread's placement
// kind.
thread_local u64 t_native_rec_cycles = 0;
// Not reset at a flush: NoteNativeRecCycles looks at its low eight bits to find every 256th call.
thread_local u64 t_native_rec_calls = 0;
thread_local u32 t_guest_placement_samples = 0;
thread_local u32 t_emu_placement_samples = 0;
// None lies one past the last row of the kinds table, so this value has to be filtered before it
// is used as an index.
thread_local PlacementKind t_placement_kind = PlacementKind::None;

// 0 when the calling thread runs on a performance core, 1 on an efficiency
// core.
size_t PlacementCore() {
    // True for the moment of the call only; the scheduler may move the thread right afterwards.
    return Common::IsPerformanceProcessor(Common::CurrentProcessor()) ? 0 : 1;
}

} // namespace

bool WriteFaultPagesEnabled() {
    // Relaxed is enough here and in the two readers below: the flag stands alone and publishes no
    // other data.
    return GetSwitches().write_pages.load(std::memory_order_relaxed);
}

bool GameMainCensus() {
    return GetSwitches().census.load(std::memory_order_relaxed);
}

bool JobCensus() {
    return GetSwitches().job_census.load(std::memory_order_relaxed);
}

bool JobCensusEnabled() {
    if (!Common::Switch::Flag(Common::Switch::Env("ORVANE_JOB_CENSUS"))) {
        return false;
    }
    return Common::Switch::Flag(Common::Switch::Env("ORVANE_GAME_MAIN_CENSUS"));
}

double CensusWindowSeconds() {
    const char* text = Common::Switch::Env("ORVANE_GAME_MAIN_CENSUS_WINDOW_S");
    if (text == nullptr) {
        return 10.0;
    }
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    // Text with no leading number becomes 0 and is then raised to 0.5; only an unset variable
    // gives 10.
    if (end == text) {
        seconds = 0.0;
    }
    // Written as a negated comparison so that a NaN, which strtod accepts as "nan", also ends at
    // 0.5.
    if (!(seconds >= 0.5)) {
        return 0.5;
    }
    return seconds > 600.0 ? 600.0 : seconds;
}

u64 ParseReportInterval(const char* text) {
    constexpr u64 Default = 15000;
    if (text == nullptr) {
        return Default;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    u64 value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        // Growth stops once the value passes 100000000000, so a long row of digits cannot wrap
        // around. Whatever is kept by then is far above the upper clamp anyway.
        value = value > 100000000000ull ? value : value * 10 + static_cast<u64>(*p - '0');
    }
    // "abc", "0" and "-5" give 15000, while "1000ms" gives 1000 because reading stops at the first
    // non-digit. Of the accepted values, 100 is raised to 250 and 700000 lowered to 600000.
    if (!digits || negative || value == 0) {
        return Default;
    }
    return value < 250 ? 250 : (value > 600000 ? 600000 : value);
}

u64 ReportIntervalMs() {
    // A value set by Testing::SetIntervalMs wins and is returned without clamping. The
    // environment's value is parsed on the first call that gets past this and kept from then on.
    const u64 forced = GetSwitches().interval_ms.load(std::memory_order_relaxed);
    if (forced != 0) {
        return forced;
    }
    static const u64 interval =
        ParseReportInterval(Common::Switch::Env("ORVANE_FAULT_INTERVAL_MS"));
    return interval;
}

void RecordReadFaultPage(u64 address) {
    GetState().read_fault_pages.Add(address >> 12);
}

void RecordWriteFaultPage(u64 address) {
    Detail::State& s = GetState();
    const s64 frame = static_cast<s64>(presented_frames.load());
    std::scoped_lock lock{s.write_pages_mutex};
    // The first recorded fault of a new frame closes the previous one: its set sizes join the
    // totals and the sets start empty. Faults in frames 5, 5 and 9 close frame 5 when the one in 9
    // arrives and count one frame; 6 to 8 recorded nothing and are not counted. A stored -1 means
    // there is no frame to close.
    if (frame != s.granule_frame) {
        if (s.granule_frame != -1) {
            const std::array<u64, 4> sizes = s.granule_sets.Sizes();
            for (size_t i = 0; i < 4; ++i) {
                s.granule_totals[i] += sizes[i];
            }
            s.granule_sets.Clear();
            ++s.granule_frames;
        }
        s.granule_frame = frame;
    }
    // One unsigned comparison checks both ends: an address below the start wraps to a huge offset
    // and fails. WatchedWindowLast is therefore an offset from the start, not an address.
    if (address - Detail::WatchedWindowStart <= Detail::WatchedWindowLast) {
        s.granule_sets.Insert(address - Detail::WatchedWindowStart);
    }
    WriteFaultPage* page = s.write_fault_pages.Add(address >> 12);
    // Without an entry the fault is missing from the page table, although the granule sets above
    // may already have taken it.
    if (page == nullptr) {
        return;
    }
    ++page->faults;
    // Counts distinct frames, not faults: hits in frames 7, 7 and 8 give three faults and two
    // frames. The initial last_frame of -1 makes the first hit count.
    if (page->last_frame != frame) {
        page->last_frame = frame;
        ++page->frames;
    }
}

void NoteWriteFaultCensus(u64 address, u64 ticks, u8 fault_class) {
    Detail::State& s = GetState();
    // The three owner bits form an index from 0 to 7, so a fault owned by both buffer (1) and
    // readback (2) lands in slot 3. The mask keeps stray high bits inside the arrays.
    const u32 c = fault_class & 7;
    const bool game_main = t_is_game_main;
    s.wf_count[c].fetch_add(1);
    s.wf_ticks[c].fetch_add(ticks);
    if (game_main) {
        s.wf_gm_count[c].fetch_add(1);
        s.wf_gm_ticks[c].fetch_add(ticks);
    }
    const s64 frame = static_cast<s64>(presented_frames.load());
    const u64 page = address >> 12;
    std::scoped_lock lock{s.census_mutex};
    // Same closing step as in RecordWriteFaultPage, but with its own frame marker and mutex,
    // because the two recorders are switched on independently.
    if (frame != s.census_frame) {
        if (s.census_frame != -1) {
            s.census_distinct_gm += s.census_pages_gm.Size();
            s.census_distinct_all += s.census_pages_all.Size();
            ++s.census_frames;
        }
        s.census_frame = frame;
        s.census_pages_gm.Clear();
        s.census_pages_all.Clear();
    }
    s.census_pages_all.Insert(page);
    if ((fault_class & 2) != 0 && WriteFaultPagesEnabled()) {
        // Taken while census_mutex is held. Code that needs both mutexes must lock them in this
        // order, or two threads could block each other.
        std::scoped_lock pages_lock{s.write_pages_mutex};
        if (ReadbackFaultPage* entry = s.readback_fault_pages.Add(page)) {
            ++entry->faults;
            if (game_main) {
                ++entry->game_main;
            }
        }
    }
    if (game_main) {
        s.census_pages_gm.Insert(page);
    }
}

u64 CensusTicks() {
    return __rdtsc();
}

void MarkGameMainThread() {
    t_is_game_main = true;
}

void NoteGnmWait(u32 kind, u64 ticks) {
    Detail::State& s = GetState();
    const u32 k = kind & 15;
    s.wait_ticks[k].fetch_add(ticks);
    s.wait_count[k].fetch_add(1);
    // A game-main wait goes into both sets of counters here, so a caller that also reports it
    // through NoteGameMainWait would count it twice.
    if (t_is_game_main) {
        s.gm_wait_ticks[k].fetch_add(ticks);
        s.gm_wait_count[k].fetch_add(1);
    }
}

void NoteGameMainWait(u32 kind, u64 ticks) {
    Detail::State& s = GetState();
    const u32 k = kind & 15;
    s.gm_wait_ticks[k].fetch_add(ticks);
    s.gm_wait_count[k].fetch_add(1);
}

void NoteGameMainGpuWait(u64 ticks) {
    Detail::State& s = GetState();
    // Tag 3 with early overlap gives the key {0xA003, 1, 0, 0}. Inspect::GameMainGpuWait builds
    // the same key, so the two must change together. The thread is not checked here; calling from
    // the game-main thread is up to the caller.
    const Detail::GpuWaitKey key{u64{static_cast<u32>(0xA000u + t_gpu_wait_tag)},
                                 u64{t_gpu_wait_early}, 0, 0};
    std::scoped_lock lock{s.gm_gpu_waits_mutex};
    Detail::GpuWaitStat& stat = s.gm_gpu_waits[key];
    ++stat.count;
    stat.ticks += ticks;
}

void NoteNativeRecCycles(u64 cycles) {
    t_native_rec_cycles += cycles;
    ++t_native_rec_calls;
    // Only one call in 256 touches the shared atomics, which keeps the usual cost to two
    // thread-local additions. The shared totals can therefore lag by up to 255 calls per thread.
    if ((t_native_rec_calls & 0xFF) != 0) {
        return;
    }
    Detail::State& s = GetState();
    const size_t i = t_is_game_main ? 0 : 1;
    s.native_rec_cycles[i].fetch_add(t_native_rec_cycles);
    // The batch is exactly 256 calls, so a constant is added and only the cycles need clearing.
    s.native_rec_calls[i].fetch_add(256);
    t_native_rec_cycles = 0;
}

void SampleGuestPlacement() {
    if (!GameMainCensus()) {
        return;
    }
    ++t_guest_placement_samples;
    Detail::State& s = GetState();
    const size_t core = PlacementCore();
    // Slots 0 and 1 are the game-main thread on a performance and an efficiency core, slots 2 and
    // 3 the other guest threads.
    s.placement_groups[(t_is_game_main ? 0 : 2) + core].fetch_add(1, std::memory_order_relaxed);
    // Being the game-main thread outranks the mark. A mark other than JobWorker counts as
    // OtherGuest, so the resulting index stays within the table.
    const PlacementKind kind = t_is_game_main ? PlacementKind::GameMain
                               : t_placement_kind == PlacementKind::JobWorker
                                   ? PlacementKind::JobWorker
                                   : PlacementKind::OtherGuest;
    s.placement_kinds[static_cast<size_t>(kind)][core].fetch_add(1, std::memory_order_relaxed);
}

void SampleEmuPlacement(u32) {
    if (!GameMainCensus()) {
        return;
    }
    // Counted before the kind is looked at, so an unmarked thread still sees its own samples in
    // ThreadPlacementSamples.
    ++t_emu_placement_samples;
    const PlacementKind kind = t_placement_kind;
    if (kind == PlacementKind::LeanWorker || kind == PlacementKind::A2Worker ||
        kind == PlacementKind::Front) {
        GetState().placement_kinds[static_cast<size_t>(kind)][PlacementCore()].fetch_add(
            1, std::memory_order_relaxed);
    }
}

void MarkPlacementKind(PlacementKind kind) {
    t_placement_kind = kind;
}

void NoteGuestThread(const char*) {}

namespace Inspect {

// Takes a page number, that is the address shifted right by 12, as do the other page lookups here.
u64 ReadFaultCount(u64 page) {
    return GetState().read_fault_pages.Count(page);
}

std::array<u64, 4> PlacementGroups() {
    Detail::State& s = GetState();
    return {s.placement_groups[0].load(), s.placement_groups[1].load(),
            s.placement_groups[2].load(), s.placement_groups[3].load()};
}

std::array<u64, 2> PlacementByKind(PlacementKind kind) {
    // Keeps None, which has no row, from indexing past the table; it reads as two zeros.
    if (static_cast<size_t>(kind) >= kPlacementKinds) {
        return {};
    }
    const auto& pair = GetState().placement_kinds[static_cast<size_t>(kind)];
    return {pair[0].load(), pair[1].load()};
}

std::array<u32, 2> ThreadPlacementSamples() {
    return {t_guest_placement_samples, t_emu_placement_samples};
}

std::optional<WriteFaultPage> WriteFaultPageOf(u64 page) {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.write_pages_mutex};
    if (const WriteFaultPage* value = s.write_fault_pages.Find(page)) {
        // Returns a copy made under the lock, since the reporter may clear the table once the lock
        // is released.
        return *value;
    }
    return std::nullopt;
}

std::optional<ReadbackFaultPage> ReadbackFaultPageOf(u64 page) {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.write_pages_mutex};
    if (const ReadbackFaultPage* value = s.readback_fault_pages.Find(page)) {
        return *value;
    }
    return std::nullopt;
}

std::array<u64, 4> GranuleSetSizes() {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.write_pages_mutex};
    return s.granule_sets.Sizes();
}

std::array<u64, 4> GranuleTotals() {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.write_pages_mutex};
    return s.granule_totals;
}

u64 GranuleFrames() {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.write_pages_mutex};
    return s.granule_frames;
}

std::array<u64, 3> CensusPages() {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.census_mutex};
    return {s.census_frames, s.census_distinct_gm, s.census_distinct_all};
}

std::array<u64, 2> GameMainGpuWait(u32 tag, u32 early) {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.gm_gpu_waits_mutex};
    // Uses find rather than the index operator, so that asking about an unused key does not add an
    // empty entry.
    const auto it = s.gm_gpu_waits.find({u64{0xA000u + tag}, u64{early}, 0, 0});
    if (it == s.gm_gpu_waits.end()) {
        return {0, 0};
    }
    return {it->second.count, it->second.ticks};
}

u64 GameMainGpuWaitCount() {
    Detail::State& s = GetState();
    std::scoped_lock lock{s.gm_gpu_waits_mutex};
    u64 count = 0;
    for (const auto& [key, stat] : s.gm_gpu_waits) {
        count += stat.count;
    }
    return count;
}

u64 WaitCount(u32 kind, bool game_main) {
    Detail::State& s = GetState();
    return (game_main ? s.gm_wait_count : s.wait_count)[kind & 15].load();
}

u64 WriteFaultCensusCount(u32 fault_class, bool game_main) {
    Detail::State& s = GetState();
    return (game_main ? s.wf_gm_count : s.wf_count)[fault_class & 7].load();
}

u64 NativeRecCalls(bool game_main) {
    // Grows in steps of 256, as NoteNativeRecCycles hands over whole batches.
    return GetState().native_rec_calls[game_main ? 0 : 1].load();
}

} // namespace Inspect

namespace Testing {

void SetSwitches(const Switches& switches) {
    Detail::SwitchState& s = GetSwitches();
    s.census.store(switches.census);
    // Keeps the environment's rule that the job census needs the main census.
    s.job_census.store(switches.job_census && switches.census);
    s.write_pages.store(switches.write_pages);
}

void SetIntervalMs(u64 ms) {
    // Zero hands control back to the environment's interval.
    GetSwitches().interval_ms.store(ms);
}

// Locks each table's mutex in turn, never two together, so producers running meanwhile may leave a
// mix of old and new counts. The thread-local accumulators and the header's general fault counters
// are not touched.
void ResetTables() {
    Detail::State& s = GetState();
    s.read_fault_pages.Clear();
    {
        std::scoped_lock lock{s.census_mutex};
        s.census_frame = -1;
        s.census_pages_gm.Clear();
        s.census_pages_all.Clear();
        s.census_distinct_gm = 0;
        s.census_distinct_all = 0;
        s.census_frames = 0;
    }
    {
        std::scoped_lock lock{s.write_pages_mutex};
        s.write_fault_pages.Clear();
        s.readback_fault_pages.Clear();
        s.granule_frame = -1;
        s.granule_sets.Clear();
        s.granule_totals = {};
        s.granule_frames = 0;
    }
    {
        std::scoped_lock lock{s.gm_gpu_waits_mutex};
        s.gm_gpu_waits.clear();
    }
    for (size_t i = 0; i < 16; ++i) {
        s.wait_ticks[i] = 0;
        s.wait_count[i] = 0;
        s.gm_wait_ticks[i] = 0;
        s.gm_wait_count[i] = 0;
    }
    for (size_t i = 0; i < 8; ++i) {
        s.wf_count[i] = 0;
        s.wf_ticks[i] = 0;
        s.wf_gm_count[i] = 0;
        s.wf_gm_ticks[i] = 0;
    }
    for (size_t i = 0; i < 4; ++i) {
        g_sc_queue_ticks[i] = 0;
        g_sc_run_ticks[i] = 0;
    }
    for (size_t i = 0; i < 2; ++i) {
        s.native_rec_cycles[i] = 0;
        s.native_rec_calls[i] = 0;
    }
    for (std::atomic<u64>& count : s.placement_groups) {
        count = 0;
    }
    for (auto& pair : s.placement_kinds) {
        pair[0] = 0;
        pair[1] = 0;
    }
    // Zero makes the next census check open a new window instead of printing a block.
    s.census_last_log = 0;
}

} // namespace Testing

} // namespace Common::FaultMonitor
