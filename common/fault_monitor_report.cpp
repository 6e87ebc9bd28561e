// The fault monitor's reporter: the report loop on "orvane:FaultMonitor"
// with its FaultRate line and rate CSV, the page reports, the game-main
// census block, and the reporter object that starts and stops the loop.
// It only reads and resets measuring state.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <x86intrin.h>

#include "common/fault_monitor.h"
#include "common/fault_monitor_state.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"

namespace Common::FaultMonitor {

namespace {

using Detail::GetState;

// ---- Output: the library log, or the tests' sink ----

struct FaultReportOutput {
    // Guards the three fields below, which the reporter thread reads while tests may be changing
    // them.
    std::mutex mutex;
    // An empty sink selects the library log; in that case info below is ignored.
    Testing::LineSink sink;
    bool info = false;
    std::string log_folder;
};

FaultReportOutput& ReportOutput() {
    // Allocated once and not freed, so the reporter can still emit lines while static objects are
    // being destroyed at exit.
    static FaultReportOutput& output = *new FaultReportOutput;
    return output;
}

bool FaultReportInfo() {
    FaultReportOutput& out = ReportOutput();
    std::scoped_lock lock{out.mutex};
    // With a sink installed its own flag decides, whatever level the library log is set to.
    if (out.sink) {
        return out.info;
    }
    return Common::Log::ShouldLog(Common::Log::Level::Info);
}

void FaultReportEmit(bool warning, const char* function, std::string line) {
    FaultReportOutput& out = ReportOutput();
    Testing::LineSink sink;
    bool info = false;
    {
        std::scoped_lock lock{out.mutex};
        // The sink is copied under the lock and called after the lock is released. Calling it
        // while locked would deadlock a sink that itself calls SetOutput or causes another line to
        // be emitted, because the mutex is not recursive.
        sink = out.sink;
        info = out.info;
    }
    if (sink) {
        // Warnings reach the sink even when Info lines are turned off.
        if (warning || info) {
            sink(warning, line);
        }
        return;
    }
    const auto level = warning ? Common::Log::Level::Warning : Common::Log::Level::Info;
    if (Common::Log::ShouldLog(level)) {
        Common::Log::Write("Render", level, __FILE__, __LINE__, function, std::move(line));
    }
}

std::filesystem::path FaultReportLogFolder() {
    FaultReportOutput& out = ReportOutput();
    {
        // The inner scope releases the lock before the user path is looked up.
        std::scoped_lock lock{out.mutex};
        if (!out.log_folder.empty()) {
            return out.log_folder;
        }
    }
    return Common::FS::GetUserPath(Common::FS::PathType::LogDir);
}

// ---- Epoch source (set by the command processor's unit) ----

std::atomic<const std::atomic<u64>*> g_epoch_counter{nullptr};
// Points at the first of 256 counters; ReportPass indexes it by opcode from 0 to 255.
std::atomic<const std::atomic<u64>*> g_epoch_reasons{nullptr};
// A pointer to the switch rather than its value, so ReportPass sees the setting as it stands at
// each pass.
std::atomic<const bool*> g_epoch_enabled{nullptr};

// ---- Stop flag of the loop ----

std::mutex g_report_mutex;
std::condition_variable g_report_cv;
// Guarded by g_report_mutex and shared by the whole process: every Reporter uses this one flag.
bool g_report_stop = false;

double FaultRatio(double numerator, double denominator) {
    // An interval without frames, draws or calls reads as 0 in the log and the CSV, instead of as
    // infinity or NaN.
    return denominator != 0.0 ? numerator / denominator : 0.0;
}

} // namespace

void SetEpochSource(const std::atomic<u64>* epoch, const std::atomic<u64>* reasons,
                    const bool* enabled) {
    // Three independent stores, so a reader can see some pointers set and others still null.
    // ReportPass therefore checks each one before using it.
    g_epoch_counter.store(epoch);
    g_epoch_reasons.store(reasons);
    g_epoch_enabled.store(enabled);
}

// ---- Page reports ----

std::string FormatReadFaultPages() {
    Detail::State& s = GetState();
    // Works on a snapshot and does not clear the table, so the shares cover every read fault
    // recorded since load, or since ResetTables, rather than one interval.
    std::vector<std::pair<u64, u64>> pages = s.read_fault_pages.Snapshot();
    u64 total = 0;
    for (const auto& [page, count] : pages) {
        total += count;
    }
    if (pages.empty() || total == 0) {
        return "no read faults";
    }
    // Only the six busiest pages have to be in order, so a partial sort is enough. The pages
    // behind them stay unordered and count through the total alone.
    const size_t k = std::min<size_t>(pages.size(), 6);
    std::partial_sort(pages.begin(), pages.begin() + k, pages.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    u64 top = 0;
    for (size_t i = 0; i < k; ++i) {
        top += pages[i].second;
    }
    const double t = static_cast<double>(total);
    // Three pages with 6, 3 and 1 faults give a total of 10, a top 3 of 100.0% and shares of
    // 60.0%, 30.0% and 10.0%.
    std::string text = fmt::format("{} distinct pages, top {} = {:.1f}% |", pages.size(), k,
                                   static_cast<double>(top) * 100.0 / t);
    for (size_t i = 0; i < k; ++i) {
        // Multiplying by 4096 undoes the shift made when recording, so the text shows the page's
        // start address.
        text += fmt::format(" {:#x}={:.1f}%", pages[i].first * 4096,
                            static_cast<double>(pages[i].second) * 100.0 / t);
    }
    return text;
}

std::string FormatWriteFaultPages(u64 frames, u64 gfx_delta, u64 asc_delta) {
    Detail::State& s = GetState();
    struct Entry {
        u64 page;
        WriteFaultPage value;
    };
    std::vector<Entry> entries;
    std::array<u64, 4> granules{};
    u64 granule_frames = 0;
    {
        // The fault handler takes this same mutex, so the entries are only copied out here;
        // sorting and formatting happen after it is released. The set of the frame in progress is
        // left alone, since the frame's next recorded faults still add to it.
        std::scoped_lock lock{s.write_pages_mutex};
        entries.reserve(s.write_fault_pages.Size());
        s.write_fault_pages.ForEach([&](u64 page, const WriteFaultPage& value) {
            entries.push_back({page, value});
        });
        s.write_fault_pages.Clear();
        granules = s.granule_totals;
        granule_frames = s.granule_frames;
        s.granule_totals = {};
        s.granule_frames = 0;
    }
    // Checked after the tables were emptied, so faults from an interval without frames do not
    // carry over into the next one. It also keeps the divisions below away from zero.
    if (frames == 0) {
        return "no frames";
    }
    const double f = static_cast<double>(frames);
    std::array<u64, 4> class_pages{};
    std::array<u64, 4> class_faults{};
    u64 total = 0;
    u64 hot_faults = 0;
    u64 hot_frames = 0;
    std::vector<u64> hot;
    for (const Entry& e : entries) {
        const double presence = static_cast<double>(e.value.frames) / f;
        // Sorts a page by the share of frames in which it faulted, each lower bound included. With
        // 100 frames, a page seen in 95 is class 3, in 50 class 2, in 10 class 1 and in 9 class 0.
        const int c = presence >= 0.9 ? 3 : presence >= 0.5 ? 2 : presence >= 0.1 ? 1 : 0;
        ++class_pages[c];
        class_faults[c] += e.value.faults;
        total += e.value.faults;
        if (c == 3) {
            hot.push_back(e.page);
            hot_faults += e.value.faults;
            // Adds up page-frames, the divisor of hot_refaults_per_page_frame: one page with 200
            // faults across 100 frames gives 2.00.
            hot_frames += e.value.frames;
        }
    }
    // The merge below only compares a page with the end of the last span, so the pages must come
    // in ascending order.
    std::sort(hot.begin(), hot.end());
    std::vector<std::pair<u64, u64>> spans;
    for (const u64 page : hot) {
        // A span is a first page and a length, and it grows when the next page follows directly.
        // Hot pages 5, 6, 7 and 10 become (5, 3) and (10, 1).
        if (!spans.empty() && spans.back().first + spans.back().second == page) {
            ++spans.back().second;
        } else {
            spans.emplace_back(page, 1);
        }
    }
    // Longest spans first. The stable sort keeps spans of equal length in address order, so the
    // text does not vary between runs on the same data.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const double all = static_cast<double>(total);
    const auto share = [&](u64 faults) {
        return FaultRatio(static_cast<double>(faults) * 100.0, all);
    };
    std::string text = fmt::format(
        "frames={} faults/frame={:.1f} distinct_pages={} "
        "pages/frame(<10%,10-50,50-90,>=90% of frames)={}/{}/{}/{} "
        "fault_share={:.1f}/{:.1f}/{:.1f}/{:.1f}% hot_refaults_per_page_frame={:.2f} "
        "hot_spans={} gfx_submits/frame={:.2f} asc_submits/frame={:.2f} top_spans:",
        frames, all / f, entries.size(), class_pages[0], class_pages[1], class_pages[2],
        class_pages[3], share(class_faults[0]), share(class_faults[1]), share(class_faults[2]),
        share(class_faults[3]),
        FaultRatio(static_cast<double>(hot_faults), static_cast<double>(hot_frames)), spans.size(),
        static_cast<double>(gfx_delta) / f, static_cast<double>(asc_delta) / f);
    for (size_t i = 0; i < std::min<size_t>(6, spans.size()); ++i) {
        text += fmt::format(" {:#x}+{}p", spans[i].first * 4096, spans[i].second);
    }
    // The granule totals are averaged over the frames that were closed while recording, which may
    // be fewer than the frames argument. The floor of 1 avoids dividing by zero when none was
    // closed.
    const double gf = static_cast<double>(std::max<u64>(granule_frames, 1));
    text +=
        fmt::format(" | span per frame: pages={:.1f} blocks64K={:.1f} blocks256K={:.1f} "
                    "blocks1M={:.1f} (frames {})",
                    static_cast<double>(granules[0]) / gf, static_cast<double>(granules[1]) / gf,
                    static_cast<double>(granules[2]) / gf, static_cast<double>(granules[3]) / gf,
                    granule_frames);

    // 16 MiB regions of the write table: pages and faults.
    std::map<u64, std::pair<u64, u64>> region_map;
    for (const Entry& e : entries) {
        // 4096 pages of 4 KiB make 16 MiB, so dropping 12 more bits names the region: page 0x12345
        // belongs to region 0x12, printed as 0x12000000.
        auto& region = region_map[e.page >> 12];
        ++region.first;
        region.second += e.value.faults;
    }
    std::vector<std::pair<u64, std::pair<u64, u64>>> regions(region_map.begin(), region_map.end());
    // Busiest regions first; the map delivers them by address, and the stable sort keeps that
    // order between equals.
    std::stable_sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) {
        return a.second.second > b.second.second;
    });

    // Readback-class pages, taken apart from the write table.
    struct RbEntry {
        u64 page;
        ReadbackFaultPage value;
    };
    std::vector<RbEntry> rb;
    {
        // Locked a second time because the first block was released for the formatting. These
        // entries come from NoteWriteFaultCensus, so they may include faults recorded after the
        // write table was copied.
        std::scoped_lock lock{s.write_pages_mutex};
        rb.reserve(s.readback_fault_pages.Size());
        s.readback_fault_pages.ForEach([&](u64 page, const ReadbackFaultPage& value) {
            rb.push_back({page, value});
        });
        s.readback_fault_pages.Clear();
    }
    std::stable_sort(rb.begin(), rb.end(), [](const RbEntry& a, const RbEntry& b) {
        return a.value.faults > b.value.faults;
    });
    u64 rb_total = 0;
    std::map<u64, u64> rb_region_map;
    for (const RbEntry& e : rb) {
        rb_total += e.value.faults;
        rb_region_map[e.page >> 12] += e.value.faults;
    }
    std::vector<std::pair<u64, u64>> rb_regions(rb_region_map.begin(), rb_region_map.end());
    std::stable_sort(rb_regions.begin(), rb_regions.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    text += fmt::format(" | readback-class faults/frame={:.2f} pages={} "
                        "top_pages(faults/frame, Game:Main):",
                        static_cast<double>(rb_total) / f, rb.size());
    for (size_t i = 0; i < std::min<size_t>(12, rb.size()); ++i) {
        // The second figure is the part of the first that the game-main thread raised; both
        // counters are raised in the same locked step, so it cannot be larger.
        text += fmt::format(" {:#x}:{:.2f}/{:.2f}", rb[i].page * 4096,
                            static_cast<double>(rb[i].value.faults) / f,
                            static_cast<double>(rb[i].value.game_main) / f);
    }
    text += " rb_regions16M:";
    for (size_t i = 0; i < std::min<size_t>(6, rb_regions.size()); ++i) {
        // A region number times 16 MiB, written as a shift by 24, gives its start address.
        text += fmt::format(" {:#x}:{:.2f}", rb_regions[i].first << 24,
                            static_cast<double>(rb_regions[i].second) / f);
    }
    text += fmt::format(" regions16M={} top_regions:", regions.size());
    for (size_t i = 0; i < std::min<size_t>(8, regions.size()); ++i) {
        text += fmt::format(" {:#x}:{}p/{:.0f}f", regions[i].first << 24, regions[i].second.first,
                            static_cast<double>(regions[i].second.second) / f);
    }
    return text;
}

// ---- Game-main census block ----

namespace {

// The census converts ticks at a fixed 3.5 GHz and does not measure the counter's rate, as
// ReportPass does for its own tick columns. On a processor whose counter runs at another rate, the
// window length and the millisecond figures scale accordingly.
constexpr double CensusTicksPerSecond = 3.5e9;
constexpr double CensusTicksPerMs = 3.5e6;

// Indexed by wait kind: 7 to 9 must match the WaitGnm values, and 10 to 13 are WaitSendCommand
// plus t_sendcmd_kind. Reordering the labels would put the times under the wrong names.
constexpr std::array<const char*, 14> CensusWaitLabels{
    "equeue",
    "cond",
    "evflag",
    "sema",
    "sleep",
    "mutex",
    "join",
    "gnm SubmitDone idle-wait",
    "gnm submit idle-wait",
    "gnm DingDong idle-wait",
    "SendCommand fault-prepare",
    "SendCommand retry-settle",
    "SendCommand fault-finish",
    "SendCommand other",
};
// Same order as the values of t_sendcmd_kind, 0 to 3.
constexpr std::array<const char*, 4> CensusSendLabels{"prepare", "settle", "finish", "other"};
// Indexed by the owner bits, 1 for buffer, 2 for readback and 4 for texture, so slot 5 is buffer
// plus texture.
constexpr std::array<const char*, 8> CensusClassLabels{
    "none",    "buffer",         "readback",         "buffer+readback",
    "texture", "buffer+texture", "readback+texture", "all",
};
// In the order of PlacementKind, leaving out None. Raising kPlacementKinds without adding a label
// would leave a null pointer at the end.
constexpr std::array<const char*, kPlacementKinds> CensusThreadKinds{
    "Game:Main", "JobWorker", "other guest", "LeanWorker", "A2Worker", "front"};

double CensusWindow() {
    // Read on first use and then fixed, so a later change of the variable has no effect on a
    // running process.
    static const double window = CensusWindowSeconds();
    return window;
}

void CensusEmit(std::string line) {
    FaultReportEmit(false, "GameMainCensusMaybeLog", std::move(line));
}

// "game code ..% delay() spin ..% other guest ..% | | host pages:" of an
// empty sample list (no job-worker samples are taken in this build).
std::string CensusEmptyBusySummary() {
    return fmt::format("game code {:.1f}% delay() spin {:.1f}% other guest {:.1f}% | | host pages:",
                       0.0, 0.0, 0.0);
}

void CensusBlock(u64 tsc) {
    Detail::State& s = GetState();
    // Seconds since the window opened: 35000000000 ticks make 10.0 s, just enough for the default
    // window. Leaving early touches no counter, so the counts keep building up until the window is
    // full.
    const double w = static_cast<double>(tsc - s.census_last_log) / CensusTicksPerSecond;
    if (CensusWindow() > w) {
        return;
    }
    s.census_last_log = tsc;
    // Asked once, so the block is written as a whole or not at all. The counters are emptied
    // either way; otherwise the first block after Info lines are enabled would show an old backlog
    // as one window's rate.
    const bool info = FaultReportInfo();

    // 1. Waits of the game-main thread, every kind.
    std::string waits;
    double total_waits = 0.0;
    for (size_t k = 0; k < CensusWaitLabels.size(); ++k) {
        // The exchange reads and clears in one step, so a wait added meanwhile falls into this
        // window or the next and is not lost. Ticks and count are taken separately and may differ
        // by a wait that lands between them.
        const double ticks = static_cast<double>(s.gm_wait_ticks[k].exchange(0));
        const double count = static_cast<double>(s.gm_wait_count[k].exchange(0));
        // Milliseconds per second of window: 70000000 ticks are 20 ms, which over 10 s gives 2.0
        // ms/s.
        const double ms = ticks / CensusTicksPerMs / w;
        total_waits += ms;
        if (info) {
            waits += fmt::format(" {} {:.1f} ms/s ({:.0f}/s)", CensusWaitLabels[k], ms, count / w);
        }
    }
    waits += " | q13 SendCommand queue/run ms/s:";
    for (size_t k = 0; k < 4; ++k) {
        // These ticks split up the SendCommand waits already listed above, so they are not added
        // to total_waits.
        const double queued = static_cast<double>(g_sc_queue_ticks[k].exchange(0));
        const double run = static_cast<double>(g_sc_run_ticks[k].exchange(0));
        if (info) {
            waits += fmt::format(" {} {:.1f}/{:.1f}", CensusSendLabels[k],
                                 queued / CensusTicksPerMs / w, run / CensusTicksPerMs / w);
        }
    }

    // 2. Write faults by owning cache.
    std::string gm_owners;
    std::string all_owners;
    double gm_rate = 0.0, gm_ms = 0.0, all_rate = 0.0, all_ms = 0.0;
    for (size_t c = 0; c < 8; ++c) {
        const double gmr = static_cast<double>(s.wf_gm_count[c].exchange(0)) / w;
        const double gmm = static_cast<double>(s.wf_gm_ticks[c].exchange(0)) / CensusTicksPerMs / w;
        const double ar = static_cast<double>(s.wf_count[c].exchange(0)) / w;
        const double am = static_cast<double>(s.wf_ticks[c].exchange(0)) / CensusTicksPerMs / w;
        // A class is listed for both groups as soon as some thread faulted in it, so the game-main
        // list can show a class at 0/s.
        if (ar > 0 && info) {
            // The mean cost comes from two rates: 5 ms/s at 1000 faults per second is 5.0 us each.
            gm_owners += fmt::format(" {} {:.0f}/s {:.1f}us", CensusClassLabels[c], gmr,
                                     gmr > 0 ? gmm * 1000.0 / gmr : 0.0);
            all_owners +=
                fmt::format(" {} {:.0f}/s {:.1f}us", CensusClassLabels[c], ar, am * 1000.0 / ar);
        }
        gm_rate += gmr;
        gm_ms += gmm;
        all_rate += ar;
        all_ms += am;
    }

    // 3. Distinct faulting pages per frame.
    double pages_gm = 0.0, pages_all = 0.0;
    {
        std::scoped_lock lock{s.census_mutex};
        // Only closed frames are averaged. The sets of the frame in progress are kept, and its
        // pages join the sums when a fault of another frame closes it. Without a closed frame both
        // means stay 0.
        if (s.census_frames != 0) {
            pages_gm = static_cast<double>(s.census_distinct_gm) / s.census_frames;
            pages_all = static_cast<double>(s.census_distinct_all) / s.census_frames;
        }
        s.census_distinct_gm = 0;
        s.census_distinct_all = 0;
        s.census_frames = 0;
    }
    if (info) {
        // The CPU, blocked and rest figures are the constant -1, not measurements. The arguments
        // must follow the order of the placeholders, because many of them share a type and a swap
        // would still compile.
        CensusEmit(fmt::format(
            "GameMain census: window {:.1f}s | Game:Main CPU {:.0f} ms/s, blocked {:.0f} ms/s | "
            "waits{} | total timed waits {:.0f} ms/s | write faults on Game:Main {:.0f}/s = "
            "{:.1f} ms/s ({:.1f} us each), by owner:{} | all guest threads {:.0f}/s = {:.1f} ms/s "
            "({:.1f} us each), by owner:{} | distinct faulting pages per frame: Game:Main {:.0f}, "
            "all {:.0f} | Game:Main rest (CPU - write faults) {:.0f} ms/s",
            w, -1.0, -1.0, waits, total_waits, gm_rate, gm_ms,
            gm_rate != 0 ? gm_ms * 1000.0 / gm_rate : 0.0, gm_owners, all_rate, all_ms,
            all_rate != 0 ? all_ms * 1000.0 / all_rate : 0.0, all_owners, pages_gm, pages_all,
            -1.0));
    }

    // 5. GNM idle waits of all threads.
    std::string gnm;
    // The slots of WaitGnmSubmitDone, WaitGnmSubmit and WaitGnmDingDong. NoteGnmWait adds a
    // game-main wait here too, so these figures include the ones in the first section.
    for (size_t k = 7; k <= 9; ++k) {
        const double ticks = static_cast<double>(s.wait_ticks[k].exchange(0));
        const double count = static_cast<double>(s.wait_count[k].exchange(0));
        gnm += fmt::format(" {} {:.1f} ms/s ({:.0f}/s)", CensusWaitLabels[k],
                           ticks / CensusTicksPerMs / w, count / w);
    }
    // 6. Placement of the guest threads, 7. by thread kind (taken whether
    // or not the lines are written).
    std::array<double, 4> groups{};
    for (size_t i = 0; i < groups.size(); ++i) {
        // Each count is taken and cleared, so every block describes its own window.
        groups[i] = static_cast<double>(s.placement_groups[i].exchange(0));
    }
    std::string kinds;
    for (size_t k = 0; k < CensusThreadKinds.size(); ++k) {
        const double p = static_cast<double>(s.placement_kinds[k][0].exchange(0));
        const double e = static_cast<double>(s.placement_kinds[k][1].exchange(0));
        // Counts are whole numbers, so the floor of 1 only matters when there are no samples,
        // where it turns 0/0 into 0%. With 30 performance and 10 efficiency samples it prints
        // 75.0% and n 40.
        kinds += fmt::format(" | {} P {:.1f}% (n {:.0f})", CensusThreadKinds[k],
                             p * 100.0 / std::max(1.0, p + e), p + e);
    }
    if (info) {
        CensusEmit(fmt::format("GameMain census gnm idle waits, all threads:{}", gnm));
        // The two percentages of each half are shares of that half's own samples, so the game-main
        // thread's few samples are not drowned by the other threads.
        const double gm_n = groups[0] + groups[1];
        const double other_n = groups[2] + groups[3];
        CensusEmit(fmt::format(
            "GameMain census placement (every 64th guest mutex lock): Game:Main P {:.1f}% E "
            "{:.1f}% (n {:.0f}) | other guest threads P {:.1f}% E {:.1f}% (n {:.0f})",
            groups[0] * 100.0 / std::max(1.0, gm_n), groups[1] * 100.0 / std::max(1.0, gm_n), gm_n,
            groups[2] * 100.0 / std::max(1.0, other_n), groups[3] * 100.0 / std::max(1.0, other_n),
            other_n));
        CensusEmit(fmt::format("GameMain census placement by thread kind:{}", kinds));
        // 8.-9. Instruction-pointer and delay() samples: no sampler feeds
        // these stores in this build.
        CensusEmit(fmt::format("GameMain census RIP: samples {} | eboot {:.1f}% other guest "
                               "modules {:.1f}% host {:.1f}% | eboot top 64-byte buckets (offset "
                               "from 0x800000000):{}",
                               0, 0.0, 0.0, 0.0, ""));
        CensusEmit(fmt::format("GameMain census RIP host top 4 KB pages:{}", ""));
        CensusEmit(fmt::format(
            "GameMain census delay(): callers (return address <- its caller, offsets, share of "
            "Game:Main wall samples):{} | episodes by caller (0.5 ms samples):{} | win32u "
            "samples {:.1f}%, inside MasterSemaphore::Wait {:.1f}% of them",
            "", "", 0.0, 0.0));
    }

    // 10. GPU waits of the game-main thread by site.
    struct CensusGpuWait {
        u64 ticks;
        Detail::GpuWaitKey key;
        u64 count;
    };
    std::vector<CensusGpuWait> gpu_waits;
    {
        // Moves the figures out and empties the table under the lock, so recording threads do not
        // wait for the sort and the formatting.
        std::scoped_lock lock{s.gm_gpu_waits_mutex};
        for (const auto& [key, stat] : s.gm_gpu_waits) {
            gpu_waits.push_back({stat.ticks, key, stat.count});
        }
        s.gm_gpu_waits.clear();
    }
    std::sort(gpu_waits.begin(), gpu_waits.end(),
              [](const CensusGpuWait& a, const CensusGpuWait& b) {
                  // Longest total wait first. Including the key and the count settles ties the
                  // same way each time.
                  return std::tie(a.ticks, a.key, a.count) > std::tie(b.ticks, b.key, b.count);
              });
    if (info) {
        std::string sites;
        // Prints up to eight sites. The rest were cleared from the table as well, so they do not
        // show up in a later window.
        for (size_t i = 0; i < std::min<size_t>(8, gpu_waits.size()); ++i) {
            const CensusGpuWait& g = gpu_waits[i];
            sites +=
                fmt::format(" [{:#x} {:#x} {:#x} {:#x}] {:.1f} ms/s {:.0f}/s", g.key[0], g.key[1],
                            g.key[2], g.key[3], static_cast<double>(g.ticks) / CensusTicksPerMs / w,
                            static_cast<double>(g.count) / w);
        }
        CensusEmit(fmt::format(
            "GameMain census GPU waits on Game:Main (MasterSemaphore::Wait, orvane.exe offsets "
            "of the 4 callers; m1: [0xA000+site, early ASC overlap] - site 1 fault dl main sem, 2 "
            "fault dl readback queue, 3 fault dl fast lane, 4 buffer dl sync, 5 fault verify, 6 "
            "DownloadBufferMemory sync, 7 texture dl sync, 0 untagged):{}",
            sites));
    }

    // 11. Job census.
    if (!JobCensus()) {
        return;
    }
    const u64 frames_now = presented_frames.load();
    // Frames presented since the last job census, over the same window length: 600 more frames in
    // 10 s are 60 fps.
    const double fps = static_cast<double>(frames_now - s.job_census_frames) / w;
    s.job_census_frames = frames_now;
    const double frame_ms = fps > 0 ? 1000.0 / fps : 0.0;
    std::array<double, 2> cycles{};
    std::array<double, 2> calls{};
    for (size_t i = 0; i < 2; ++i) {
        // Taken before the Info check for the same reason as above: a silent window must not add
        // to the next one that is printed.
        cycles[i] = static_cast<double>(s.native_rec_cycles[i].exchange(0));
        calls[i] = static_cast<double>(s.native_rec_calls[i].exchange(0));
    }
    if (!info) {
        return;
    }
    CensusEmit(
        fmt::format("JobCensus steps host: emulator-code ms per frame inside each step:{}", ""));
    CensusEmit(fmt::format(
        "JobCensus steps: window {:.1f}s fps {:.1f} | Game:Main main-loop steps (return address "
        "of the loop's current call; 1 = loop body, 0 = not in the loop; share of wall = ms per "
        "frame):{} | render span (kick 0x29cd07 .. join 0x29cd3b) {:.1f}% = {:.2f} ms/frame | "
        "loop slot {:#x}, finds {}",
        w, fps, "", 0.0, 0.0 * frame_ms, u64{0}, 0));
    CensusEmit(fmt::format("JobCensus jobs: {} JobWorker threads, busy {:.0f} ms/s = {:.2f} "
                           "ms/frame (all threads, QueryThreadCycleTime at 3.5 GHz), samples {} "
                           "idle {:.1f}% | busy samples: {}",
                           0, 0.0, 0.0, 0, 0.0, CensusEmptyBusySummary()));
    CensusEmit(fmt::format("JobCensus jobs during the render span: samples {} idle {:.1f}%, busy "
                           "{:.0f} ms/s = {:.2f} ms/frame | busy samples: {}",
                           0, 0.0, 0.0, 0.0, CensusEmptyBusySummary()));
    // Dividing by the window and then by the frame rate is dividing by the frames in the window.
    // Without frames the result is 0.
    const auto per_frame = [&](double v) { return fps > 0 ? v / w / fps : 0.0; };
    // For example, 4200000000 cycles are 1200 ms; over a 10 s window at 60 fps that is 2.00 ms per
    // frame. The cycles per call need no frame rate and stay valid when no frame was presented.
    CensusEmit(fmt::format(
        "JobCensus NativeRec (NativeRecDraw + NativeRecShader, rdtsc): Game:Main {:.2f} ms/frame "
        "({:.0f} calls/frame, {:.0f} cycles each) | other threads {:.2f} ms/frame ({:.0f} "
        "calls/frame, {:.0f} cycles each)",
        per_frame(cycles[0] / CensusTicksPerMs), per_frame(calls[0]),
        FaultRatio(cycles[0], calls[0]), per_frame(cycles[1] / CensusTicksPerMs),
        per_frame(calls[1]), FaultRatio(cycles[1], calls[1])));
}

void CensusMaybeLogAt(u64 tsc) {
    if (!GameMainCensus()) {
        return;
    }
    Detail::State& s = GetState();
    // Zero means no window is open. The first call only notes the time, since there is no start to
    // measure from; what was counted before it goes into the first block.
    if (s.census_last_log == 0) {
        s.census_last_log = tsc;
        return;
    }
    CensusBlock(tsc);
}

} // namespace

void GameMainCensusMaybeLog() {
    CensusMaybeLogAt(__rdtsc());
}

// ---- Report loop ----

namespace {

// clang-format off
#define TOVI_FAULT_SNAPSHOT(X)                                                                     \
    X(guest_read_faults) X(guest_read_unhandled) X(guest_read_ns) X(guest_write_faults)            \
    X(guest_write_unhandled) X(guest_write_ns) X(jit_patch_faults) X(jit_patch_ns)                 \
    X(presented_frames) X(range_fragments) X(range_adds) X(range_subtracts) X(gpu_submits)        \
    X(gpu_waits) X(gpu_wait_ns) X(waitregmem_count) X(waitregmem_ns) X(volabel_count)              \
    X(volabel_ns) X(present_count) X(present_ns) X(flip_pending_total) X(present_acquire_ns)       \
    X(present_flush_ns) X(present_lock_ns) X(present_khr_ns) X(renderframe_count)                  \
    X(renderframe_queue_ns) X(renderframe_fence_ns) X(download_calls) X(download_bytes)            \
    X(draw_count) X(draw_pipeline_ns) X(draw_bindres_ns) X(draw_beginrender_ns)                    \
    X(draw_finddepth_ns) X(draw_bindbuf_ns) X(draw_bindtex_ns) X(bindbuf_find_ns)                  \
    X(bindbuf_obtain_ns) X(obtain_query_ns) X(obtain_stream_ns) X(obtain_stream_calls)             \
    X(obtain_stream_bytes) X(obtain_sync_ns) X(obtain_sync_calls) X(upload_scan_ns)                \
    X(upload_copy_ns) X(upload_mark_ns) X(upload_written_calls) X(protect_write_calls)             \
    X(protect_write_ns) X(protect_read_calls) X(protect_read_ns) X(bindtex_findimage_ns)           \
    X(bindtex_view_ns) X(bindtex_sampler_ns) X(barrier_calls) X(barrier_partial_calls)             \
    X(barrier_subres_iters) X(barrier_emitted) X(bindtex_findtex_ns) X(bindtex_transit_ns)         \
    X(cp_wait_ns) X(cp_active_ns) X(dispatch_count) X(dispatch_ns) X(draw_pre_ns)                  \
    X(draw_vtxbuf_ns) X(draw_descwrite_ns) X(draw_dynstate_ns) X(draw_schedbegin_ns)               \
    X(draw_emit_ns) X(stream_map_ns) X(stream_valid_ns) X(stream_copy_ns) X(stream_commit_ns)      \
    X(cp_read_faults) X(cp_read_ns) X(cp_write_faults) X(cp_write_ns) X(upload_calls)              \
    X(upload_empty_calls) X(upload_managers) X(upload_ranges) X(upload_skipped) X(upload_bytes)    \
    X(upload_fastpath) X(upload_memohit)
// clang-format on

struct CounterSnapshot {
// The name list expands into one field per counter here and into one load per field in
// FaultTakeSnapshot, so the two cannot drift apart.
#define TOVI_FAULT_SNAPSHOT_FIELD(name) u64 name = 0;
    TOVI_FAULT_SNAPSHOT(TOVI_FAULT_SNAPSHOT_FIELD)
#undef TOVI_FAULT_SNAPSHOT_FIELD
};
// Guards the list against accidental edits. Adding or removing a counter means changing the 89
// here, and usually the columns in ReportPass as well.
static_assert(sizeof(CounterSnapshot) == 89 * sizeof(u64));

// The counters are loaded one after another while producers keep adding, so the snapshot is not a
// single instant. Related counters may differ by a few events.
CounterSnapshot FaultTakeSnapshot() {
    CounterSnapshot snapshot;
#define TOVI_FAULT_SNAPSHOT_LOAD(name) snapshot.name = name.load();
    TOVI_FAULT_SNAPSHOT(TOVI_FAULT_SNAPSHOT_LOAD)
#undef TOVI_FAULT_SNAPSHOT_LOAD
    return snapshot;
}

// The column names must keep the order of the arguments in ReportPass's CSV row; nothing checks
// this at compile time. The string ends in a newline because fputs adds none.
constexpr const char* FaultCsvHeader =
    "elapsed_s,fps,read_per_s,write_per_s,jit_per_s,faults_per_frame,read_us_each,write_us_each,"
    "handler_pct_of_wall,read_total,read_unhandled,write_total,write_unhandled,jit_total,"
    "frames_total,range_fragments,range_adds_per_s,range_subs_per_s,submits_per_frame,"
    "waits_per_frame,gpu_wait_ms_per_frame,waitregmem_per_frame,waitregmem_ms_per_frame,"
    "volabel_per_frame,volabel_ms_per_frame,present_ms_each,present_ms_per_frame,"
    "avg_flip_pending,acquire_ms,flush_ms,submitlock_ms,presentkhr_ms,rf_queue_ms,rf_fence_ms,"
    "download_per_frame,download_kb_per_frame,draws_per_frame,pipeline_us_each,bindres_us_each,"
    "beginrender_us_each,finddepth_us_each,draw_ms_per_frame,bindbuf_us_each,bindtex_us_each,"
    "bb_find_us_each,bb_obtain_us_each,ob_query_us_each,ob_stream_us_each,ob_sync_us_each,"
    "ob_stream_per_draw,ob_sync_per_draw,ob_stream_kb_per_draw,up_scan_us_each,up_copy_us_each,"
    "up_mark_us_each,up_written_per_draw,protw_per_draw,protw_us_each,protr_per_draw,"
    "protr_us_each,sc_map_us_each,sc_valid_us_each,sc_copy_us_each,sc_commit_us_each,"
    "bt_findimage_us_each,bt_view_us_each,bt_sampler_us_each,d_pre_us_each,d_vtxbuf_us_each,"
    "d_descwrite_us_each,d_dynstate_us_each,d_schedbegin_us_each,d_emit_us_each,"
    "cp_wait_ms_per_frame,cp_active_ms_per_frame,disp_per_frame,disp_us_each,"
    "bt_findtex_us_each,bt_transit_us_each,bar_calls_per_draw,bar_partial_pct,"
    "bar_iters_per_call,bar_emitted_per_call,cpfault_ms_per_frame,cpfault_pct_of_handler,"
    "up_empty_pct,up_managers_per_call,up_ranges_per_call,up_skipped_pct,up_kb_per_call,"
    "up_fastpath_pct,up_memohit_pct,frame_max_ms,frames_over_10ms,frames_over_17ms,"
    "frames_over_33ms,frame_slow_ms,front_idle_ms,front_wait_ms,back_idle_ms,rf_guest_ms,"
    "upload_kb_per_frame,uploads_per_frame\n";

struct ReportLoopState {
    // Closes the CSV when the loop returns, or when ReportAt replaces its state.
    ~ReportLoopState() {
        if (csv != nullptr) {
            std::fclose(csv);
        }
    }
    // Stays null when the file could not be opened; ReportPass then skips the row and still writes
    // the log lines.
    std::FILE* csv = nullptr;
    u64 start_ns = 0;
    u64 previous_ns = 0;
    CounterSnapshot previous;
    u64 previous_tsc = 0;
    // False until the first pass, which has no earlier tick reading to measure from.
    bool tsc_taken = false;
    // This and the fields below start at zero and are not primed by ReportBegin, so the first line
    // that uses them counts from load, not from the loop's start.
    std::array<u64, 256> previous_reasons{};
    u64 previous_epoch = 0;
    u64 previous_deferred_syncs = 0;
    u64 previous_deferred_pages = 0;
    u64 previous_widened = 0;
    u64 previous_kept = 0;
    u64 previous_settles = 0;
    u64 previous_settle_ns = 0;
    u64 previous_gfx = 0;
    u64 previous_asc = 0;
};

u64 FaultSteadyNs() {
    // The steady clock does not jump when the system time is changed, so intervals stay
    // meaningful.
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

void ReportBegin(ReportLoopState& st, u64 now_ns) {
    FaultReportEmit(false, "ReportLoop",
                    fmt::format("FaultMonitor: reporting every {} ms", ReportIntervalMs()));
    OpenCsv(st.csv);
    st.start_ns = now_ns;
    st.previous_ns = now_ns;
    // The baseline for the first pass; what was counted before the loop started is left out of the
    // first interval's rates.
    st.previous = FaultTakeSnapshot();
}

void ReportPass(ReportLoopState& st, u64 now_ns) {
    const CounterSnapshot cur = FaultTakeSnapshot();
    // The signed cast makes a time earlier than the last pass come out negative instead of as a
    // huge interval, so the check below catches it.
    const double S = static_cast<double>(static_cast<s64>(now_ns - st.previous_ns)) / 1e9;
    // On the first pass the two readings follow each other directly. Their difference normally
    // stays under the 1000000 ticks required below, so the tick-based columns read 0 that time.
    if (!st.tsc_taken) {
        st.previous_tsc = __rdtsc();
        st.tsc_taken = true;
    }
    const u64 tsc = __rdtsc();
    // Measures the counter's rate against the steady clock. 15 s and 52500000000 ticks give about
    // 0.000000286 ms per tick. The margin also rejects a reading that went backwards, whose
    // unsigned difference would be enormous.
    const double ms_per_tick = tsc > st.previous_tsc + 1000000
                                   ? S * 1000.0 / static_cast<double>(tsc - st.previous_tsc)
                                   : 0.0;
    st.previous_tsc = tsc;
    const double per_second = S > 0 ? 1.0 / S : 0.0;
    // Idle time becomes milliseconds per second of wall time: 3 s of idling in a 15 s interval
    // gives 200. The counter is emptied, so it has no field in the snapshot.
    const double front_idle_ms = static_cast<double>(front_idle_ns.exchange(0)) / 1e6 * per_second;
    const double front_wait_ms =
        static_cast<double>(front_wait_ticks.exchange(0)) * ms_per_tick * per_second;
    const double back_idle_ms =
        static_cast<double>(back_idle_ticks.exchange(0)) * ms_per_tick * per_second;
    const double rf_guest_ms = static_cast<double>(rf_guest_ns.exchange(0)) / 1e6 * per_second;
    const double elapsed = static_cast<double>(now_ns - st.start_ns) / 1e9;
    // Without elapsed time there is no rate to compute. The baseline is left as it was, so the
    // next pass measures its snapshot counters from the older one.
    if (!(S > 0)) {
        return;
    }
    const CounterSnapshot& prev = st.previous;
// Subtracts as integers and converts afterwards, so a small difference stays exact even when the
// running totals are too large for a double to hold exactly.
#define TOVI_D(name) static_cast<double>(cur.name - prev.name)
    const double F = TOVI_D(presented_frames);
    const double D = TOVI_D(draw_count);
    // The three divisors most columns share. us_each is nanoseconds per draw turned into
    // microseconds: 3000000 ns over 1500 draws is 2.0. Each gives 0 when there were no frames or
    // draws.
    const auto pf = [&](double x) { return FaultRatio(x, F); };
    const auto pd = [&](double x) { return FaultRatio(x, D); };
    const auto us_each = [&](double ns) { return FaultRatio(ns, D) / 1000.0; };

    const double read_per_s = TOVI_D(guest_read_faults) / S;
    const double write_per_s = TOVI_D(guest_write_faults) / S;
    const double jit_per_s = TOVI_D(jit_patch_faults) / S;
    const double faults_per_frame = pf(TOVI_D(guest_read_faults) + TOVI_D(guest_write_faults));
    const double read_us_each =
        FaultRatio(TOVI_D(guest_read_ns), TOVI_D(guest_read_faults)) / 1000.0;
    const double write_us_each =
        FaultRatio(TOVI_D(guest_write_ns), TOVI_D(guest_write_faults)) / 1000.0;
    // Sums handler time over the threads that faulted, so its share of wall time can exceed 100%
    // when several fault at once.
    const double handler_ns = TOVI_D(guest_read_ns) + TOVI_D(guest_write_ns) + TOVI_D(jit_patch_ns);
    const double handler_pct = handler_ns / (S * 1e9) * 100.0;
    const double range_adds_per_s = TOVI_D(range_adds) / S;
    const double range_subs_per_s = TOVI_D(range_subtracts) / S;
    const double submits_per_frame = pf(TOVI_D(gpu_submits));
    const double waits_per_frame = pf(TOVI_D(gpu_waits));
    const double gpu_wait_ms = pf(TOVI_D(gpu_wait_ns)) / 1e6;
    const double waitregmem_per_frame = pf(TOVI_D(waitregmem_count));
    const double waitregmem_ms = pf(TOVI_D(waitregmem_ns)) / 1e6;
    const double volabel_per_frame = pf(TOVI_D(volabel_count));
    const double volabel_ms = pf(TOVI_D(volabel_ns)) / 1e6;
    // The "each" figures of the present path divide by flips, while the per-frame ones divide by
    // presented frames; the two counts need not agree.
    const double presents = TOVI_D(present_count);
    const double present_ms_each = FaultRatio(TOVI_D(present_ns), presents) / 1e6;
    const double present_ms_per_frame = pf(TOVI_D(present_ns)) / 1e6;
    const double avg_flip_pending = FaultRatio(TOVI_D(flip_pending_total), presents);
    const double acquire_ms = FaultRatio(TOVI_D(present_acquire_ns), presents) / 1e6;
    const double flush_ms = FaultRatio(TOVI_D(present_flush_ns), presents) / 1e6;
    const double submitlock_ms = FaultRatio(TOVI_D(present_lock_ns), presents) / 1e6;
    const double presentkhr_ms = FaultRatio(TOVI_D(present_khr_ns), presents) / 1e6;
    const double rf_queue_ms =
        FaultRatio(TOVI_D(renderframe_queue_ns), TOVI_D(renderframe_count)) / 1e6;
    const double rf_fence_ms =
        FaultRatio(TOVI_D(renderframe_fence_ns), TOVI_D(renderframe_count)) / 1e6;
    const double download_per_frame = pf(TOVI_D(download_calls));
    const double download_kb_per_frame = pf(TOVI_D(download_bytes)) / 1024.0;
    const double draws_per_frame = pf(D);
    const double pipeline_us = us_each(TOVI_D(draw_pipeline_ns));
    const double bindres_us = us_each(TOVI_D(draw_bindres_ns));
    const double beginrender_us = us_each(TOVI_D(draw_beginrender_ns));
    const double finddepth_us = us_each(TOVI_D(draw_finddepth_ns));
    // The sum of the three top-level parts. Depth lookup, buffer and texture binding have their
    // own columns and are not added here.
    const double draw_ms_per_frame =
        pf(TOVI_D(draw_pipeline_ns) + TOVI_D(draw_bindres_ns) + TOVI_D(draw_beginrender_ns)) / 1e6;
    const double bindbuf_us = us_each(TOVI_D(draw_bindbuf_ns));
    const double bindtex_us = us_each(TOVI_D(draw_bindtex_ns));
    const double bb_find_us = us_each(TOVI_D(bindbuf_find_ns));
    const double bb_obtain_us = us_each(TOVI_D(bindbuf_obtain_ns));
    const double ob_query_us = us_each(TOVI_D(obtain_query_ns));
    const double ob_stream_us = us_each(TOVI_D(obtain_stream_ns));
    const double ob_sync_us = us_each(TOVI_D(obtain_sync_ns));
    const double ob_stream_per_draw = pd(TOVI_D(obtain_stream_calls));
    const double ob_sync_per_draw = pd(TOVI_D(obtain_sync_calls));
    const double ob_stream_kb_per_draw = pd(TOVI_D(obtain_stream_bytes)) / 1024.0;
    const double up_scan_us = us_each(TOVI_D(upload_scan_ns));
    const double up_copy_us = us_each(TOVI_D(upload_copy_ns));
    const double up_mark_us = us_each(TOVI_D(upload_mark_ns));
    const double up_written_per_draw = pd(TOVI_D(upload_written_calls));
    const double protw_per_draw = pd(TOVI_D(protect_write_calls));
    const double protw_us =
        FaultRatio(TOVI_D(protect_write_ns), TOVI_D(protect_write_calls)) / 1000.0;
    const double protr_per_draw = pd(TOVI_D(protect_read_calls));
    const double protr_us =
        FaultRatio(TOVI_D(protect_read_ns), TOVI_D(protect_read_calls)) / 1000.0;
    const double sc_map_us = us_each(TOVI_D(stream_map_ns));
    const double sc_valid_us = us_each(TOVI_D(stream_valid_ns));
    const double sc_copy_us = us_each(TOVI_D(stream_copy_ns));
    const double sc_commit_us = us_each(TOVI_D(stream_commit_ns));
    const double bt_findimage_us = us_each(TOVI_D(bindtex_findimage_ns));
    const double bt_view_us = us_each(TOVI_D(bindtex_view_ns));
    const double bt_sampler_us = us_each(TOVI_D(bindtex_sampler_ns));
    const double d_pre_us = us_each(TOVI_D(draw_pre_ns));
    const double d_vtxbuf_us = us_each(TOVI_D(draw_vtxbuf_ns));
    const double d_descwrite_us = us_each(TOVI_D(draw_descwrite_ns));
    const double d_dynstate_us = us_each(TOVI_D(draw_dynstate_ns));
    const double d_schedbegin_us = us_each(TOVI_D(draw_schedbegin_ns));
    const double d_emit_us = us_each(TOVI_D(draw_emit_ns));
    const double cp_wait_ms = pf(TOVI_D(cp_wait_ns)) / 1e6;
    const double cp_active_ms = pf(TOVI_D(cp_active_ns)) / 1e6;
    const double disp_per_frame = pf(TOVI_D(dispatch_count));
    const double disp_us = FaultRatio(TOVI_D(dispatch_ns), TOVI_D(dispatch_count)) / 1000.0;
    const double bt_findtex_us = us_each(TOVI_D(bindtex_findtex_ns));
    const double bt_transit_us = us_each(TOVI_D(bindtex_transit_ns));
    const double bar_calls = TOVI_D(barrier_calls);
    const double bar_calls_per_draw = pd(bar_calls);
    const double bar_partial_pct = FaultRatio(TOVI_D(barrier_partial_calls), bar_calls) * 100.0;
    const double bar_iters = FaultRatio(TOVI_D(barrier_subres_iters), bar_calls);
    const double bar_emitted = FaultRatio(TOVI_D(barrier_emitted), bar_calls);
    const double cpfault_ms = pf(TOVI_D(cp_read_ns) + TOVI_D(cp_write_ns)) / 1e6;
    const double cpfault_pct =
        FaultRatio(TOVI_D(cp_read_ns) + TOVI_D(cp_write_ns), handler_ns) * 100.0;
    const double up_calls = TOVI_D(upload_calls);
    const double up_empty_pct = FaultRatio(TOVI_D(upload_empty_calls), up_calls) * 100.0;
    const double up_managers_per_call = FaultRatio(TOVI_D(upload_managers), up_calls);
    const double up_ranges_per_call = FaultRatio(TOVI_D(upload_ranges), up_calls);
    // A share of the managers visited, not of the upload calls, unlike its neighbours.
    const double up_skipped_pct =
        FaultRatio(TOVI_D(upload_skipped), TOVI_D(upload_managers)) * 100.0;
    const double up_kb_per_call = FaultRatio(TOVI_D(upload_bytes), up_calls) / 1024.0;
    // Fast-path and memo hits are added to the divisor, as they are treated as separate from
    // upload_calls. With 60 calls, 30 fast-path and 10 memo hits, the results are 30/90 = 33.3%
    // and 10/100 = 10.0%.
    const double up_fastpath_pct =
        FaultRatio(TOVI_D(upload_fastpath), up_calls + TOVI_D(upload_fastpath)) * 100.0;
    const double up_memohit_pct =
        FaultRatio(TOVI_D(upload_memohit),
                   up_calls + TOVI_D(upload_fastpath) + TOVI_D(upload_memohit)) *
        100.0;
    // Kept under their own names because the lines further down need them after the macro is gone.
    const double guest_write_delta = TOVI_D(guest_write_faults);
    const double guest_read_delta = TOVI_D(guest_read_faults);
#undef TOVI_D
    const bool info = FaultReportInfo();

    if (info) {
        // Most figures cover the interval, but those read from cur are running totals, among them
        // the range fragments. The arguments follow this text, which places find and obtain before
        // bindtex; the CSV row uses another order, so the lists cannot be copied from one to the
        // other.
        FaultReportEmit(
            false, "ReportLoop",
            fmt::format(
                "FaultRate: t={:.0f}s fps={:.1f} read={:.0f}/s write={:.0f}/s jit={:.0f}/s | "
                "per_frame={:.0f} read={:.2f}us write={:.2f}us handler={:.1f}% of wall | ranges "
                "frags={} add={:.0f}/s sub={:.0f}/s | gpu submits/frame={:.1f} "
                "waits/frame={:.1f} wait={:.1f}ms/frame | waitregmem {:.1f}/frame "
                "{:.1f}ms/frame volabel {:.1f}/frame {:.1f}ms/frame | present {:.2f}ms each "
                "{:.1f}ms/frame pending={:.2f} | acquire={:.2f}ms flush={:.2f}ms "
                "submitlock={:.2f}ms presentKHR={:.2f}ms | renderframe queue={:.2f}ms "
                "fence={:.2f}ms | downloads {:.1f}/frame {:.1f}kB/frame | draws {:.0f}/frame "
                "pipeline={:.2f}us bindres={:.2f}us begin={:.2f}us (finddepth={:.2f}us "
                "bindbuf={:.2f}us [find={:.2f} obtain={:.2f}] bindtex={:.2f}us) = "
                "{:.1f}ms/frame | obtain query={:.2f}us stream={:.2f}us sync={:.2f}us ({:.2f} "
                "stream + {:.2f} sync per draw, {:.1f}kB/draw copied) | upload scan={:.2f}us "
                "copy={:.2f}us mark={:.2f}us ({:.2f} written/draw) | protect w={:.3f}/draw "
                "{:.2f}us each r={:.3f}/draw {:.2f}us each | streamcopy map={:.2f}us "
                "valid={:.2f}us copy={:.2f}us commit={:.2f}us | bindtex findimage={:.2f}us "
                "view={:.2f}us sampler={:.2f}us | drawtail pre={:.2f} vtxbuf={:.2f} "
                "descwrite={:.2f} dynstate={:.2f} schedbegin={:.2f} emit={:.2f}us | CP "
                "wait={:.1f}ms/frame active={:.1f}ms/frame dispatch {:.0f}/frame {:.2f}us each | "
                "view split findtex={:.2f}us transit={:.2f}us | barriers {:.2f}/draw {:.0f}% "
                "partial, {:.1f} iters {:.2f} emitted per call | totals read={} write={} jit={} "
                "frames={} unhandled(r/w)={}/{}",
                elapsed, F / S, read_per_s, write_per_s, jit_per_s, faults_per_frame, read_us_each,
                write_us_each, handler_pct, cur.range_fragments, range_adds_per_s, range_subs_per_s,
                submits_per_frame, waits_per_frame, gpu_wait_ms, waitregmem_per_frame,
                waitregmem_ms, volabel_per_frame, volabel_ms, present_ms_each, present_ms_per_frame,
                avg_flip_pending, acquire_ms, flush_ms, submitlock_ms, presentkhr_ms, rf_queue_ms,
                rf_fence_ms, download_per_frame, download_kb_per_frame, draws_per_frame,
                pipeline_us, bindres_us, beginrender_us, finddepth_us, bindbuf_us, bb_find_us,
                bb_obtain_us, bindtex_us, draw_ms_per_frame, ob_query_us, ob_stream_us, ob_sync_us,
                ob_stream_per_draw, ob_sync_per_draw, ob_stream_kb_per_draw, up_scan_us, up_copy_us,
                up_mark_us, up_written_per_draw, protw_per_draw, protw_us, protr_per_draw, protr_us,
                sc_map_us, sc_valid_us, sc_copy_us, sc_commit_us, bt_findimage_us, bt_view_us,
                bt_sampler_us, d_pre_us, d_vtxbuf_us, d_descwrite_us, d_dynstate_us,
                d_schedbegin_us, d_emit_us, cp_wait_ms, cp_active_ms, disp_per_frame, disp_us,
                bt_findtex_us, bt_transit_us, bar_calls_per_draw, bar_partial_pct, bar_iters,
                bar_emitted, cur.guest_read_faults, cur.guest_write_faults, cur.jit_patch_faults,
                cur.presented_frames, cur.guest_read_unhandled, cur.guest_write_unhandled));
    }
    // The page table is cumulative, so an interval without new read faults would only repeat the
    // previous text.
    if (guest_read_delta != 0 && info) {
        FaultReportEmit(false, "ReportLoop", "FaultPages: " + FormatReadFaultPages());
    }
    // Called once per pass, so a census window is in effect rounded up to whole passes: with a 10
    // s window and 15 s between reports, a block comes about every 15 s.
    GameMainCensusMaybeLog();

    // EpochDefer: epoch bumps per frame by opcode.
    const bool* defer = g_epoch_enabled.load();
    const std::atomic<u64>* epoch_counter = g_epoch_counter.load();
    const std::atomic<u64>* reasons = g_epoch_reasons.load();
    // Nothing is updated when this is skipped, so the next line that is written covers the skipped
    // intervals too. The frame check keeps the divisions below valid.
    if (defer != nullptr && *defer && F != 0 && epoch_counter != nullptr && reasons != nullptr) {
        const u64 e = epoch_counter->load();
        const u64 syncs = deferred_syncs.load();
        const u64 pages = deferred_pages.load();
        std::vector<std::pair<u64, u32>> bumps;
        for (u32 i = 0; i < 256; ++i) {
            const u64 c = reasons[i].load();
            if (c != st.previous_reasons[i]) {
                // The increase comes first in the pair, so the sort below orders by it; opcodes
                // with equal increases come out highest first.
                bumps.emplace_back(c - st.previous_reasons[i], i);
            }
            // Updated even with Info lines off, so that a later line does not report old bumps as
            // new.
            st.previous_reasons[i] = c;
        }
        std::sort(bumps.begin(), bumps.end(), std::greater<>{});
        std::string by_opcode;
        for (size_t i = 0; i < std::min<size_t>(5, bumps.size()); ++i) {
            by_opcode += fmt::format(" op{:#x}={:.1f}", bumps[i].second,
                                     static_cast<double>(bumps[i].first) / F);
        }
        if (info) {
            FaultReportEmit(
                false, "ReportLoop",
                fmt::format("EpochDefer: epochs/frame={:.1f} deferred_syncs/frame={:.1f} "
                            "deferred_pages/frame={:.1f} faults/frame={:.1f} bumps/frame by "
                            "opcode:{}",
                            static_cast<double>(e - st.previous_epoch) / F,
                            static_cast<double>(syncs - st.previous_deferred_syncs) / F,
                            static_cast<double>(pages - st.previous_deferred_pages) / F,
                            guest_write_delta / F, by_opcode));
        }
        st.previous_epoch = e;
        st.previous_deferred_syncs = syncs;
        st.previous_deferred_pages = pages;
    }

    // HeapWriteBlock: InvalidateMemory's heap-block decisions and settles.
    {
        const u64 w = heap_block_widened.load();
        const u64 k = heap_block_kept.load();
        const u64 n = invalidate_settles.load();
        const u64 ns = invalidate_settle_ns.load();
        // Stays silent when no decision or settle happened in the interval.
        if (F != 0 &&
            (w != st.previous_widened || k != st.previous_kept || n != st.previous_settles) &&
            info) {
            // Settle time is summed over threads. 30 ms in a 15 s interval with 900 frames gives
            // 0.033 ms per frame and 0.20% of wall time.
            const double settle_ns = static_cast<double>(ns - st.previous_settle_ns);
            FaultReportEmit(
                false, "ReportLoop",
                fmt::format("HeapWriteBlock: t={:.0f}s widened/frame={:.1f} "
                            "kept_single/frame={:.1f} settles/frame={:.2f} "
                            "settle_ms/frame={:.3f} settle_thread_ms_pct_of_wall={:.2f}% "
                            "write_faults/frame={:.1f} (totals widened={} kept={} settles={})",
                            elapsed, static_cast<double>(w - st.previous_widened) / F,
                            static_cast<double>(k - st.previous_kept) / F,
                            static_cast<double>(n - st.previous_settles) / F, settle_ns / F / 1e6,
                            S > 0 ? settle_ns / (S * 1e9) * 100.0 : 0.0, guest_write_delta / F, w,
                            k, n));
        }
        // The baselines advance on every pass, printed or not, unlike those of EpochDefer, which
        // wait for an interval with frames.
        st.previous_widened = w;
        st.previous_kept = k;
        st.previous_settles = n;
        st.previous_settle_ns = ns;
    }

    // WriteFaultPages: the per-frame page picture (empties the write tables).
    if (WriteFaultPagesEnabled()) {
        const u64 gfx = gfx_submits.load();
        const u64 asc = asc_submits.load();
        if (info) {
            // The frame difference is a whole number, so the cast loses nothing; an interval
            // without frames yields the text "no frames".
            FaultReportEmit(false, "ReportLoop",
                            "WriteFaultPages: " + FormatWriteFaultPages(static_cast<u64>(F),
                                                                        gfx - st.previous_gfx,
                                                                        asc - st.previous_asc));
        }
        st.previous_gfx = gfx;
        st.previous_asc = asc;
    }

    // The CSV row, whatever the log level.
    if (st.csv != nullptr) {
        // The pacing counters are emptied here and not in the log line, so each row holds the
        // longest frame and the slow-frame counts since the previous row.
        const double frame_max_ms = static_cast<double>(frame_max_ns.exchange(0)) / 1e6;
        const u64 over_10 = frame_over_10ms.exchange(0);
        const u64 over_17 = frame_over_17ms.exchange(0);
        const u64 over_33 = frame_over_33ms.exchange(0);
        const double slow_ms = static_cast<double>(frame_slow_ns.exchange(0)) / 1e6;
        double upload_kb_per_frame = 0.0;
        double uploads_per_frame = 0.0;
        // Without frames the upload counters are left to build up, and the next row that has
        // frames reports them.
        if (F != 0) {
            upload_kb_per_frame = static_cast<double>(sync_upload_bytes.exchange(0)) / 1024.0 / F;
            uploads_per_frame = static_cast<double>(sync_upload_calls.exchange(0)) / F;
        }
        // Format, arguments and FaultCsvHeader are three lists in one order. A column added to one
        // must be added to the others at the same position, or the values after it shift under the
        // wrong names.
        fmt::print(
            st.csv,
            "{:.1f},{:.2f},{:.1f},{:.1f},{:.1f},{:.1f},{:.4f},{:.4f},{:.2f},{},{},{},{},{},{},{},"
            "{:.1f},{:.1f},{:.2f},{:.2f},{:.3f},{:.2f},{:.3f},{:.2f},{:.3f},{:.3f},{:.3f},{:.2f},"
            "{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.2f},{:.1f},{:.1f},{:.3f},{:.3f},{:.3f},"
            "{:.3f},{:.2f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},"
            "{:.3f},{:.3f},{:.3f},{:.3f},{:.4f},{:.3f},{:.4f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},"
            "{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.2f},{:.2f},{:.1f},"
            "{:.3f},{:.3f},{:.3f},{:.3f},{:.1f},{:.2f},{:.3f},{:.3f},{:.1f},{:.2f},{:.3f},{:.3f},"
            "{:.2f},{:.1f},{:.2f},{:.2f},{:.2f},{},{},{},{:.1f},{:.1f},{:.1f},{:.1f},{:.1f},"
            "{:.1f},{:.2f}\n",
            elapsed, F / S, read_per_s, write_per_s, jit_per_s, faults_per_frame, read_us_each,
            write_us_each, handler_pct, cur.guest_read_faults, cur.guest_read_unhandled,
            cur.guest_write_faults, cur.guest_write_unhandled, cur.jit_patch_faults,
            cur.presented_frames, cur.range_fragments, range_adds_per_s, range_subs_per_s,
            submits_per_frame, waits_per_frame, gpu_wait_ms, waitregmem_per_frame, waitregmem_ms,
            volabel_per_frame, volabel_ms, present_ms_each, present_ms_per_frame, avg_flip_pending,
            acquire_ms, flush_ms, submitlock_ms, presentkhr_ms, rf_queue_ms, rf_fence_ms,
            download_per_frame, download_kb_per_frame, draws_per_frame, pipeline_us, bindres_us,
            beginrender_us, finddepth_us, draw_ms_per_frame, bindbuf_us, bindtex_us, bb_find_us,
            bb_obtain_us, ob_query_us, ob_stream_us, ob_sync_us, ob_stream_per_draw,
            ob_sync_per_draw, ob_stream_kb_per_draw, up_scan_us, up_copy_us, up_mark_us,
            up_written_per_draw, protw_per_draw, protw_us, protr_per_draw, protr_us, sc_map_us,
            sc_valid_us, sc_copy_us, sc_commit_us, bt_findimage_us, bt_view_us, bt_sampler_us,
            d_pre_us, d_vtxbuf_us, d_descwrite_us, d_dynstate_us, d_schedbegin_us, d_emit_us,
            cp_wait_ms, cp_active_ms, disp_per_frame, disp_us, bt_findtex_us, bt_transit_us,
            bar_calls_per_draw, bar_partial_pct, bar_iters, bar_emitted, cpfault_ms, cpfault_pct,
            up_empty_pct, up_managers_per_call, up_ranges_per_call, up_skipped_pct, up_kb_per_call,
            up_fastpath_pct, up_memohit_pct, frame_max_ms, over_10, over_17, over_33, slow_ms,
            front_idle_ms, front_wait_ms, back_idle_ms, rf_guest_ms, upload_kb_per_frame,
            uploads_per_frame);
        // Pushes each row out of the stream's buffer, so the file can be followed during the run
        // and an abrupt end loses little.
        std::fflush(st.csv);
    }
    // Last on purpose: everything above measures against the old baseline.
    st.previous = cur;
    st.previous_ns = now_ns;
}

} // namespace

void OpenCsv(std::FILE*& csv) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form, because the plain localtime shares one buffer between threads.
    localtime_r(&now, &local);
    // The name comes to 30 characters and a terminator, so 64 leaves room. It is only precise to
    // the second, and the file is truncated when opened, so two openings within one second use the
    // same file.
    char name[64];
    std::strftime(name, sizeof name, "fault_rate_%Y%m%d_%H%M%S.csv", &local);
    const std::filesystem::path path = FaultReportLogFolder() / name;
    csv = Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate, false);
    // A failure costs only the CSV: csv stays null, a warning is written and the caller goes on
    // reporting to the log.
    if (csv == nullptr) {
        FaultReportEmit(
            true, "OpenCsv",
            fmt::format("FaultMonitor: could not open {}", Common::FS::PathToUTF8String(path)));
        return;
    }
    std::fputs(FaultCsvHeader, csv);
    // Puts the header in the file at once rather than with the first row, a whole interval later.
    std::fflush(csv);
    FaultReportEmit(
        false, "OpenCsv",
        fmt::format("FaultMonitor: rate CSV at {}", Common::FS::PathToUTF8String(path)));
}

void ReportLoop() {
    Common::SetCurrentThreadName("orvane:FaultMonitor");
    // Local to the loop, so returning closes the CSV on the thread that wrote it.
    ReportLoopState state;
    ReportBegin(state, FaultSteadyNs());
    // Read once; a forced interval set later does not change a loop already running.
    const auto interval = std::chrono::milliseconds{ReportIntervalMs()};
    for (;;) {
        {
            std::unique_lock lock{g_report_mutex};
            // The deadline counts from the end of the previous pass, so the time a pass takes is
            // added to the interval. ReportPass works with the measured time, which keeps the
            // rates right.
            const auto until = std::chrono::steady_clock::now() + interval;
            // The predicate covers spurious wakeups and a stop requested before the wait began. On
            // a stop the loop returns at once, without reporting the interval in progress.
            if (g_report_cv.wait_until(lock, until, [] { return g_report_stop; })) {
                return;
            }
        }
        // Runs without the mutex, so Stop can set its flag during a pass; its join then waits for
        // that pass to end.
        ReportPass(state, FaultSteadyNs());
    }
}

// Defined here because the header only declares it, which keeps the thread library out of every
// file that includes the monitor.
struct Reporter::Thread {
    std::thread thread;
};

Reporter::Reporter() : thread{new Thread} {
    {
        std::scoped_lock lock{g_report_mutex};
        // Cleared before the thread starts; a flag left set by an earlier Stop would end the new
        // loop at its first wait.
        g_report_stop = false;
    }
    thread->thread = std::thread{ReportLoop};
    if (FaultReportInfo()) {
        FaultReportEmit(false, "Reporter",
                        fmt::format("FaultMonitor: timers={} details={} (disabled columns are "
                                    "unavailable)",
                                    false, false));
    }
}

Reporter::~Reporter() {
    // Must come before the delete: destroying a std::thread that is still joinable terminates the
    // process.
    Stop();
    delete thread;
}

void Reporter::Stop() {
    {
        std::scoped_lock lock{g_report_mutex};
        // Set under the mutex so that the change cannot slip between the loop's check of the flag
        // and its going to sleep. The notification would then be missed and the join would last a
        // full interval.
        g_report_stop = true;
    }
    g_report_cv.notify_all();
    // After the first join the thread is no longer joinable, which is what makes a second call
    // harmless.
    if (thread->thread.joinable()) {
        thread->thread.join();
    }
}

namespace {
// The reporter Start made, for Stop.
std::atomic<Reporter*> g_reporter{nullptr};
} // namespace

void Start() {
    // Built by the first call. Later calls only store the same pointer again, so Start does not
    // bring back a loop that Stop has ended.
    static Reporter reporter;
    // The release store pairs with the acquire load in Stop, so a thread that sees the pointer
    // also sees the finished Reporter.
    g_reporter.store(&reporter, std::memory_order_release);
}

void Stop() {
    if (Reporter* reporter = g_reporter.load(std::memory_order_acquire)) {
        reporter->Stop();
    }
}

namespace Testing {

void SetOutput(LineSink sink, bool info) {
    FaultReportOutput& out = ReportOutput();
    std::scoped_lock lock{out.mutex};
    out.sink = std::move(sink);
    out.info = info;
}

void SetLogFolder(const std::string& folder) {
    FaultReportOutput& out = ReportOutput();
    std::scoped_lock lock{out.mutex};
    // Used by the next OpenCsv; a file already open stays where it is. An empty string selects the
    // user log folder again.
    out.log_folder = folder;
}

void ReportAt(u64 now_ns, bool first) {
    static ReportLoopState* state = nullptr;
    // Drops the state of an earlier run, which closes its CSV, and starts over. A call with first
    // set has to come before the others, as the state is null until then.
    if (first) {
        delete state;
        state = new ReportLoopState;
        ReportBegin(*state, now_ns);
        return;
    }
    // The time must be later than that of the previous call, or the pass returns before it writes
    // a line or a row.
    ReportPass(*state, now_ns);
}

void CensusAt(u64 tsc) {
    // The first call after ResetTables only opens the window. With a 10 s window, a second call
    // 35000000000 ticks later is the earliest to produce a block.
    CensusMaybeLogAt(tsc);
}

} // namespace Testing

} // namespace Common::FaultMonitor
