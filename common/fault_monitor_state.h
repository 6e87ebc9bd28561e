// The fault monitor's shared state, for its own units only: the page tables
// with their mutexes, the census arrays and sets, and the switch values.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fault_monitor.h"

namespace Common::FaultMonitor::Detail {

// The guest window whose written granules are counted per frame: 542 MiB
// from 0x248000000.
constexpr u64 WatchedWindowStart = 0x248000000ull;
constexpr u64 WatchedWindowLast = 0x21DFFFFFull;

using GpuWaitKey = std::array<u64, 4>;
struct GpuWaitStat {
    u64 count = 0;
    u64 ticks = 0;
};

// Read faults per page since start. The fault handler counts every read
// fault here, so the table neither locks nor allocates: a fixed
// open-addressed table of atomics (a key is the page plus one, 0 when free).
// Faults of pages that find no slot within `Probes` are counted together.
struct ReadPageTable {
    static constexpr size_t Slots = size_t{1} << 16;
    static constexpr size_t Probes = 32;
    std::array<std::atomic<u64>, Slots> keys{};
    std::array<std::atomic<u64>, Slots> counts{};
    std::atomic<u64> overflow{0};

    void Add(u64 page) {
        const u64 key = page + 1;
        size_t slot = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 48);
        for (size_t probe = 0; probe < Probes; ++probe, slot = (slot + 1) % Slots) {
            u64 seen = keys[slot].load(std::memory_order_acquire);
            if (seen == 0 &&
                keys[slot].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
                seen = key;
            }
            if (seen == key) {
                counts[slot].fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        overflow.fetch_add(1, std::memory_order_relaxed);
    }
    u64 Count(u64 page) const {
        size_t slot = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 48);
        for (size_t probe = 0; probe < Probes; ++probe, slot = (slot + 1) % Slots) {
            const u64 seen = keys[slot].load(std::memory_order_acquire);
            if (seen == page + 1) {
                return counts[slot].load(std::memory_order_relaxed);
            }
            if (seen == 0) {
                break;
            }
        }
        return 0;
    }
    // (page, faults) of every page seen.
    std::vector<std::pair<u64, u64>> Snapshot() const {
        std::vector<std::pair<u64, u64>> pages;
        for (size_t slot = 0; slot < Slots; ++slot) {
            const u64 key = keys[slot].load(std::memory_order_acquire);
            if (key != 0) {
                pages.emplace_back(key - 1, counts[slot].load(std::memory_order_relaxed));
            }
        }
        return pages;
    }
    // For tests, with no fault being counted meanwhile.
    void Clear() {
        for (size_t slot = 0; slot < Slots; ++slot) {
            counts[slot].store(0, std::memory_order_relaxed);
            keys[slot].store(0, std::memory_order_release);
        }
        overflow.store(0, std::memory_order_relaxed);
    }
};

struct State {
    ReadPageTable read_fault_pages;

    // Write faults per page, the granule sets of the current frame and their
    // totals, and the readback-class pages.
    std::mutex write_pages_mutex;
    std::unordered_map<u64, WriteFaultPage> write_fault_pages;
    s64 granule_frame = -1;
    std::array<std::unordered_set<u64>, 4> granule_sets;
    std::array<u64, 4> granule_totals{};
    u64 granule_frames = 0;
    std::unordered_map<u64, ReadbackFaultPage> readback_fault_pages;

    // Census: waits by kind, write faults by class, distinct pages per frame.
    std::array<std::atomic<u64>, 16> gm_wait_ticks{};
    std::array<std::atomic<u64>, 16> gm_wait_count{};
    std::array<std::atomic<u64>, 16> wait_ticks{};
    std::array<std::atomic<u64>, 16> wait_count{};
    std::array<std::atomic<u64>, 8> wf_gm_count{};
    std::array<std::atomic<u64>, 8> wf_gm_ticks{};
    std::array<std::atomic<u64>, 8> wf_count{};
    std::array<std::atomic<u64>, 8> wf_ticks{};
    std::mutex census_mutex;
    s64 census_frame = -1;
    std::unordered_set<u64> census_pages_gm;
    std::unordered_set<u64> census_pages_all;
    u64 census_distinct_gm = 0;
    u64 census_distinct_all = 0;
    u64 census_frames = 0;
    std::array<std::atomic<u64>, 2> native_rec_cycles{};
    std::array<std::atomic<u64>, 2> native_rec_calls{};
    std::mutex gm_gpu_waits_mutex;
    std::map<GpuWaitKey, GpuWaitStat> gm_gpu_waits;
    // Placement samples: counted, never reported by thread kind here.
    std::atomic<u64> guest_placement_samples{0};
    std::atomic<u64> emu_placement_samples{0};

    // The census log's own state (reporter thread only).
    u64 census_last_log = 0;
    u64 job_census_frames = 0;
};

struct SwitchState {
    std::atomic<bool> census{false};
    std::atomic<bool> job_census{false};
    std::atomic<bool> write_pages{false};
    // Non-zero: the report interval tests set.
    std::atomic<u64> interval_ms{0};
};

State& GetState();
SwitchState& GetSwitches();

} // namespace Common::FaultMonitor::Detail
