// The byte ranges of guest memory the GPU has written and the CPU has not
// received yet. Two representations: a Boost ICL interval set (the
// reference) and a flat table of per-4 MiB sorted interval lists;
// ORVANE_GPU_RANGES_FLAT picks the reference (0), the flat table (1) or
// both with every query compared (2). No lock of its own.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/icl/interval_set.hpp>
#include <boost/icl/right_open_interval.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

class GpuRangeSet {
public:
    static constexpr u64 kRegionBits = 22;
    static constexpr u64 kRegionSize = 1ull << kRegionBits;
    static constexpr u64 kAddressLimit = 1ull << 40;
    static constexpr u64 kRegionCount = kAddressLimit >> kRegionBits;

    template <typename T>
    using PoolAllocator =
        boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete,
                                   boost::details::pool::default_mutex, 1024, 2048>;
    using Interval = boost::icl::right_open_interval<u64>;
    using Reference = boost::icl::interval_set<u64, std::less, Interval, PoolAllocator>;

    struct Piece {
        u32 start;
        u32 end;
    };
    using RegionList = boost::container::small_vector<Piece, 6>;

    // The mode from ORVANE_GPU_RANGES_FLAT.
    GpuRangeSet();
    explicit GpuRangeSet(int mode);
    ~GpuRangeSet();

    GpuRangeSet(const GpuRangeSet&) = delete;
    GpuRangeSet& operator=(const GpuRangeSet&) = delete;

    void Add(u64 address, u64 size);
    void Subtract(u64 address, u64 size);
    // Whether every byte of [address, address + size) is GPU-written.
    bool Contains(u64 address, u64 size);

    // Calls func(start, end) for each maximal GPU-written piece inside
    // [address, address + size), clipped to it, in ascending order.
    template <typename Func>
    void ForEachInRange(u64 address, u64 size, Func&& func);

    // Counts a disagreement of the two representations; logs the first 16.
    void Mismatch(const char* operation, u64 address, u64 size);

    int Mode() const {
        return mode;
    }
    // The number of stored intervals: the reference's, or the flat
    // table's in mode 1.
    u64 IntervalCount() const {
        return mode == 1 ? pieces : static_cast<u64>(boost::icl::interval_count(reference));
    }
    u64 FlatPieces() const {
        return pieces;
    }
    u64 Mismatches() const {
        return mismatches;
    }

    // The range-add memo of AddGpuModified (ORVANE_RANGE_ADD_SKIP): entry
    // (address >> 6) & 255 holds the latest range added there and the GPU
    // clear epoch it was added in.
    struct AddMemoEntry {
        u64 address;
        u64 size;
        u64 clear_epoch;
    };
    std::array<AddMemoEntry, 256> add_memo{};
    u64 memo_adds = 0;
    u64 memo_contained = 0;

private:
    using Collected = boost::container::small_vector<std::pair<u64, u64>, 32>;

    void FlatAdd(u64 address, u64 size);
    void FlatSubtract(u64 address, u64 size);
    bool FlatContains(u64 address, u64 size) const;
    void FlatCollect(u64 address, u64 size, Collected& out) const;
    void ReferenceCollect(u64 address, u64 size, Collected& out) const;
    void VerifiedQuery();
    // A range that wraps or ends above 2^40 is fatal.
    static void CheckRange(u64 address, u64 size);

    template <typename Func>
    void ReferenceWalk(u64 address, u64 size, Func&& func) const {
        if (size == 0) {
            return;
        }
        const auto [first, last] = reference.equal_range(Interval{address, address + size});
        for (auto it = first; it != last; ++it) {
            func(std::max(it->lower(), address), std::min(it->upper(), address + size));
        }
    }

    int mode;
    Reference reference;
    std::unique_ptr<std::unique_ptr<RegionList>[]> regions;
    u64 pieces = 0;
    u64 queries = 0;
    u64 mismatches = 0;
};

template <typename Func>
void GpuRangeSet::ForEachInRange(u64 address, u64 size, Func&& func) {
    CheckRange(address, size);
    if (mode == 0) {
        ReferenceWalk(address, size, func);
        return;
    }
    Collected flat;
    FlatCollect(address, size, flat);
    if (mode == 1) {
        for (const auto& [start, end] : flat) {
            func(start, end);
        }
        return;
    }
    Collected found;
    ReferenceCollect(address, size, found);
    if (size != 0 && !std::equal(flat.begin(), flat.end(), found.begin(), found.end())) {
        Mismatch("ForEachInRange", address, size);
    }
    VerifiedQuery();
    for (const auto& [start, end] : found) {
        func(start, end);
    }
}

} // namespace VideoCore
