// What breaks the GPU's batches into pieces, counted while GPU batch timing
// is on (ORVANE_GPU_BATCH_TIMING=1): the process-wide break counters
// (`GpuBreaks`: rendering passes begun, buffer and image barrier groups
// and barriers) and the break-site table (`GpuBreakSites()`: per caller of
// an end of a rendering pass or of an image transition, the ends, the
// passes resumed right after them, and the image barriers by layout change
// and by which side writes). The batch timer prints and clears both with
// each window ("GpuBatchTiming:", "GpuBreakSites:").
//
// Any thread may count: the counters are atomic, the table has its mutex.
// Entries are never removed, so an index stays valid for the process.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"

namespace Vulkan {

// Counters of pass and barrier breaks, exchanged with 0 by each report.
struct GpuBreaks {
    enum : u32 {
        RenderBegins,
        BufferBarrierCalls,
        BufferBarriers,
        ImageBarrierCalls,
        ImageBarriers
    };
    static inline std::array<std::atomic<u64>, 5> counters{};

    static void Add(u32 counter, u64 value) {
        counters[counter].fetch_add(value, std::memory_order_relaxed);
    }
};

// Which side of a barrier writes: the slot of a site's same[] or
// relayout[] counters.
enum class BarrierDirection : u32 {
    WriteToRead,  // the source access writes, the destination does not
    WriteToWrite, // both write
    ReadToWrite,  // only the destination writes
    ReadToRead,   // neither writes
};

constexpr BarrierDirection DirectionOf(bool source_writes, bool destination_writes) {
    if (source_writes) {
        return destination_writes ? BarrierDirection::WriteToWrite : BarrierDirection::WriteToRead;
    }
    return destination_writes ? BarrierDirection::ReadToWrite : BarrierDirection::ReadToRead;
}

struct GpuBreakSite {
    const char* file = "";
    u32 line = 0;
    u64 ends = 0;
    u64 resumed = 0;
    std::array<u64, 4> same{};     // image barriers keeping the layout
    std::array<u64, 4> relayout{}; // image barriers changing it

    // Every counter but `resumed`: what the report sorts by.
    u64 Weight() const {
        return ends + std::accumulate(same.begin(), same.end(), u64{0}) +
               std::accumulate(relayout.begin(), relayout.end(), u64{0});
    }
};

struct GpuBreakSiteTable {
    static constexpr u32 kNoSite = ~0u;
    static constexpr std::size_t kReportedSites = 14;

    std::mutex mutex;
    std::vector<GpuBreakSite> entries;

    // The index of `where`'s entry, added with its counters at 0 when it is
    // new; entries match by line, then by file name text. No location is
    // the site "" at line 0. The caller holds `mutex`.
    u32 Intern(const std::source_location* where) {
        const char* file =
            where != nullptr && where->file_name() != nullptr ? where->file_name() : "";
        const u32 line = where != nullptr ? static_cast<u32>(where->line()) : 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].line == line && std::strcmp(entries[i].file, file) == 0) {
                return static_cast<u32>(i);
            }
        }
        GpuBreakSite& site = entries.emplace_back();
        site.file = file;
        site.line = line;
        return static_cast<u32>(entries.size() - 1);
    }

    // A rendering pass ended at `where`: its site's index, with one end
    // more.
    u32 NoteEnd(const std::source_location& where) {
        std::scoped_lock lock{mutex};
        const u32 index = Intern(&where);
        ++entries[index].ends;
        return index;
    }

    // The pass ended at site `index` was begun again as it was.
    void NoteResumed(u32 index) {
        std::scoped_lock lock{mutex};
        if (index < entries.size()) {
            ++entries[index].resumed;
        }
    }

    // One image barrier of a transition at `where`.
    void NoteImageBarrier(const std::source_location& where, bool same_layout,
                          BarrierDirection direction) {
        std::scoped_lock lock{mutex};
        GpuBreakSite& site = entries[Intern(&where)];
        (same_layout ? site.same : site.relayout)[static_cast<u32>(direction)] += 1;
    }

    // The "GpuBreakSites:" line: the 14 heaviest sites that counted
    // anything but resumed passes, heaviest first; then every counter is
    // set to 0 (the entries stay).
    std::string TakeReport() {
        std::scoped_lock lock{mutex};
        std::vector<const GpuBreakSite*> order;
        order.reserve(entries.size());
        for (const GpuBreakSite& site : entries) {
            order.push_back(&site);
        }
        std::stable_sort(
            order.begin(), order.end(),
            [](const GpuBreakSite* a, const GpuBreakSite* b) { return a->Weight() > b->Weight(); });
        std::string text = "GpuBreakSites:";
        std::size_t printed = 0;
        for (const GpuBreakSite* site : order) {
            if (printed == kReportedSites || site->Weight() == 0) {
                break;
            }
            ++printed;
            const char* name = site->file;
            for (const char* c = site->file; *c != '\0'; ++c) {
                if (*c == '/' || *c == '\\') {
                    name = c + 1;
                }
            }
            text += fmt::format(" | {}:{} ends={} resumed={} same[w2r/w2w/r2w/r2r]={}/{}/{}/{} "
                                "relayout[w2r/w2w/r2w/r2r]={}/{}/{}/{}",
                                name, site->line, site->ends, site->resumed, site->same[0],
                                site->same[1], site->same[2], site->same[3], site->relayout[0],
                                site->relayout[1], site->relayout[2], site->relayout[3]);
        }
        for (GpuBreakSite& site : entries) {
            site.ends = site.resumed = 0;
            site.same = {};
            site.relayout = {};
        }
        return text;
    }
};

// The process's break-site table.
inline GpuBreakSiteTable& GpuBreakSites() {
    static GpuBreakSiteTable sites;
    return sites;
}

} // namespace Vulkan
