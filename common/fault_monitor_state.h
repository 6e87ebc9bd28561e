// The fault monitor's shared state, for its own units only: the page tables
// with their mutexes, the census arrays and sets, and the switch values.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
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

// A value per page, filled from the fault handler under its owner's mutex:
// a fixed open-addressed table (a key is the page plus one, 0 when free),
// so that recording never allocates. A page that finds no slot within
// `Probes` is counted in `overflow` and not kept.
template <typename Value, size_t SlotBits>
struct PageValueTable {
    static constexpr size_t Slots = size_t{1} << SlotBits;
    static constexpr size_t Probes = 64;
    std::array<u64, Slots> keys{};
    std::array<Value, Slots> values{};
    size_t used = 0;
    u64 overflow = 0;

    static size_t Home(u64 page) {
        return static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> (64 - SlotBits));
    }
    // The page's value, entered when new; null when the table has no room.
    Value* Add(u64 page) {
        size_t slot = Home(page);
        for (size_t probe = 0; probe < Probes; ++probe, slot = (slot + 1) % Slots) {
            if (keys[slot] == page + 1) {
                return &values[slot];
            }
            if (keys[slot] == 0) {
                keys[slot] = page + 1;
                values[slot] = Value{};
                ++used;
                return &values[slot];
            }
        }
        ++overflow;
        return nullptr;
    }
    const Value* Find(u64 page) const {
        size_t slot = Home(page);
        for (size_t probe = 0; probe < Probes; ++probe, slot = (slot + 1) % Slots) {
            if (keys[slot] == page + 1) {
                return &values[slot];
            }
            if (keys[slot] == 0) {
                return nullptr;
            }
        }
        return nullptr;
    }
    size_t Size() const {
        return used;
    }
    template <typename F>
    void ForEach(F&& f) const {
        if (used == 0) {
            return;
        }
        for (size_t slot = 0; slot < Slots; ++slot) {
            if (keys[slot] != 0) {
                f(keys[slot] - 1, values[slot]);
            }
        }
    }
    void Clear() {
        if (used != 0) {
            keys.fill(0);
        }
        used = 0;
        overflow = 0;
    }
};

// The distinct pages of one frame, filled from the fault handler under its
// owner's mutex without allocating: slots carry the generation that
// entered them, so that starting a new frame is one increment. Pages that
// find no slot within `Probes` are counted as distinct (a frame that
// faults on that many pages may count some twice).
template <size_t SlotBits>
struct FramePageSet {
    static constexpr size_t Slots = size_t{1} << SlotBits;
    static constexpr size_t Probes = 64;
    std::array<u64, Slots> keys{};
    std::array<u32, Slots> stamps{};
    u32 generation = 1;
    u64 size = 0;

    void Insert(u64 page) {
        size_t slot = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> (64 - SlotBits));
        for (size_t probe = 0; probe < Probes; ++probe, slot = (slot + 1) % Slots) {
            if (stamps[slot] != generation) {
                stamps[slot] = generation;
                keys[slot] = page;
                ++size;
                return;
            }
            if (keys[slot] == page) {
                return;
            }
        }
        ++size;
    }
    u64 Size() const {
        return size;
    }
    void Clear() {
        size = 0;
        if (++generation == 0) {
            stamps.fill(0);
            generation = 1;
        }
    }
};

// The written granules of one frame inside the watched window: one bit
// per granule of 2^Shift bytes.
template <u32 Shift>
struct GranuleSet {
    static constexpr size_t Bits = (WatchedWindowLast >> Shift) + 1;
    std::array<u64, (Bits + 63) / 64> words{};
    u64 size = 0;

    // `offset` is the address minus WatchedWindowStart, inside the window.
    void Insert(u64 offset) {
        const u64 bit = offset >> Shift;
        const u64 mask = u64{1} << (bit % 64);
        if ((words[bit / 64] & mask) == 0) {
            words[bit / 64] |= mask;
            ++size;
        }
    }
    u64 Size() const {
        return size;
    }
    void Clear() {
        if (size != 0) {
            words.fill(0);
        }
        size = 0;
    }
};

// The granule sets of pages, 64 KiB, 256 KiB and 1 MiB blocks.
struct GranuleSets {
    GranuleSet<12> pages;
    GranuleSet<16> blocks64k;
    GranuleSet<18> blocks256k;
    GranuleSet<20> blocks1m;

    void Insert(u64 offset) {
        pages.Insert(offset);
        blocks64k.Insert(offset);
        blocks256k.Insert(offset);
        blocks1m.Insert(offset);
    }
    std::array<u64, 4> Sizes() const {
        return {pages.Size(), blocks64k.Size(), blocks256k.Size(), blocks1m.Size()};
    }
    void Clear() {
        pages.Clear();
        blocks64k.Clear();
        blocks256k.Clear();
        blocks1m.Clear();
    }
};

struct State {
    ReadPageTable read_fault_pages;

    // Write faults per page, the granule sets of the current frame and their
    // totals, and the readback-class pages. Recorded from the fault handler:
    // fixed storage only.
    std::mutex write_pages_mutex;
    PageValueTable<WriteFaultPage, 16> write_fault_pages;
    s64 granule_frame = -1;
    GranuleSets granule_sets;
    std::array<u64, 4> granule_totals{};
    u64 granule_frames = 0;
    PageValueTable<ReadbackFaultPage, 15> readback_fault_pages;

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
    FramePageSet<15> census_pages_gm;
    FramePageSet<15> census_pages_all;
    u64 census_distinct_gm = 0;
    u64 census_distinct_all = 0;
    u64 census_frames = 0;
    std::array<std::atomic<u64>, 2> native_rec_cycles{};
    std::array<std::atomic<u64>, 2> native_rec_calls{};
    std::mutex gm_gpu_waits_mutex;
    std::map<GpuWaitKey, GpuWaitStat> gm_gpu_waits;
    // Placement samples: the game-main thread and the other guest threads,
    // each on a performance and an efficiency core, and (performance,
    // efficiency) by thread kind.
    std::array<std::atomic<u64>, 4> placement_groups{};
    std::array<std::array<std::atomic<u64>, 2>, kPlacementKinds> placement_kinds{};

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
