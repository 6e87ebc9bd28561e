/*
 * Applies each add, subtract and containment query to an interval set, a table of per-region lists
 * or both, as the mode fixed at construction says. The public operations check the range first,
 * because the table is indexed by address bits without a further bound. The flat side cuts a range
 * at region boundaries, edits each region's list on its own and joins the parts again when
 * collecting, so both sides yield the same maximal pieces. In mode 2 callers get the reference's
 * answer; the flat one is only compared with it.
 */
#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/buffer_cache/tracking/range_set.h"

namespace VideoCore {

namespace {

// Only the first character counts; a value that begins with neither 1 nor 2 selects the reference
// alone.
int ModeFromSwitch() {
    const char* value = Common::Switch::Env("ORVANE_GPU_RANGES_FLAT");
    if (Common::Switch::BeginsWith(value, '1')) {
        return 1;
    }
    return Common::Switch::BeginsWith(value, '2') ? 2 : 0;
}

// Calls func(region index, lo, hi) for each piece of the range inside one
// 4 MiB region, lo and hi being offsets in that region (hi up to 4 MiB).
template <typename Func>
void ForEachRegion(u64 address, u64 size, Func&& func) {
    // The sum cannot wrap for callers that passed CheckRange. For example, 0x3FF000+0x2000 gives
    // (0, 0x3FF000, 0x400000) and then (1, 0, 0x1000).
    const u64 end = address + size;
    u64 cursor = address;
    while (cursor < end) {
        const u64 index = cursor >> GpuRangeSet::kRegionBits;
        const u64 base = index << GpuRangeSet::kRegionBits;
        const u64 piece_end = std::min(end, base + GpuRangeSet::kRegionSize);
        func(index, static_cast<u32>(cursor - base), static_cast<u32>(piece_end - base));
        cursor = piece_end;
    }
}

// The first piece whose end is at least (or, with `strict`, above) `lo`.
GpuRangeSet::RegionList::iterator FirstEnding(GpuRangeSet::RegionList& list, u32 lo, bool strict) {
    // The binary search relies on the list being sorted and disjoint, so that the ends ascend too.
    // Without `strict` a piece that ends exactly at `lo` is found, which lets an add merge with
    // it; with `strict` it is passed over, since its end is exclusive and it shares no byte with
    // the range.
    return std::partition_point(list.begin(), list.end(), [&](const GpuRangeSet::Piece& piece) {
        return strict ? piece.end <= lo : piece.end < lo;
    });
}

} // namespace

GpuRangeSet::GpuRangeSet() : GpuRangeSet(ModeFromSwitch()) {}

GpuRangeSet::GpuRangeSet(int mode_) : mode{mode_} {
    if (mode == 0) {
        return;
    }
    // 2^40 / 2^22 = 262144 slots, all null until an add first reaches their region. In mode 0 the
    // table itself stays null, so the flat methods must not index it then.
    regions = std::make_unique<std::unique_ptr<RegionList>[]>(kRegionCount);
    LOG_INFO(Render, "GpuRangeSet: ORVANE_GPU_RANGES_FLAT={} ({})", mode,
             mode == 1 ? "flat set" : "flat set, verified against boost::icl");
}

GpuRangeSet::~GpuRangeSet() = default;

void GpuRangeSet::CheckRange(u64 address, u64 size) {
    // The first test catches a sum that wraps past 2^64, which the limit test alone would let
    // through.
    if (address + size < address || address + size > kAddressLimit) [[unlikely]] {
        TOVI_ASSERT_LOG(std::string{"Assertion Failed!\n"} +
                        fmt::format("GpuRangeSet: range {:#x}+{:#x}", address, size));
        assert_fail_impl();
    }
}

void GpuRangeSet::Add(u64 address, u64 size) {
    CheckRange(address, size);
    if (mode != 1 && size != 0) {
        // A range one interval already holds leaves the set as it is: the
        // lookup is far cheaper than the add (a dispatch writing the same
        // buffer again adds the same range every time).
        const auto found = reference.find(address);
        if (found == reference.end() || found->upper() < address + size) {
            reference.add(Interval{address, address + size});
        }
    }
    if (mode != 0 && size != 0) {
        FlatAdd(address, size);
    }
    Common::FaultMonitor::range_fragments.store(IntervalCount(), std::memory_order_relaxed);
}

void GpuRangeSet::Subtract(u64 address, u64 size) {
    CheckRange(address, size);
    Common::FaultMonitor::range_subtracts.fetch_add(1, std::memory_order_relaxed);
    if (mode != 1 && size != 0) {
        reference.subtract(Interval{address, address + size});
    }
    if (mode != 0 && size != 0) {
        FlatSubtract(address, size);
    }
    Common::FaultMonitor::range_fragments.store(IntervalCount(), std::memory_order_relaxed);
}

bool GpuRangeSet::Contains(u64 address, u64 size) {
    CheckRange(address, size);
    if (size == 0) {
        return true;
    }
    const auto reference_contains = [&] {
        const auto found = reference.find(address);
        // One lookup is enough because the interval set joins touching intervals: a fully covered
        // range always lies within a single one.
        return found != reference.end() && found->upper() >= address + size;
    };
    if (mode == 0) {
        return reference_contains();
    }
    const bool flat = FlatContains(address, size);
    if (mode == 1) {
        return flat;
    }
    const bool answer = reference_contains();
    if (answer != flat) {
        Mismatch("Contains", address, size);
    }
    return answer;
}

void GpuRangeSet::Mismatch(const char* operation, u64 address, u64 size) {
    if (++mismatches <= 16) {
        LOG_CRITICAL(Render, "GpuRangeSet VERIFY: {} differs from boost::icl for {:#x}+{:#x}",
                     operation, address, size);
    }
}

void GpuRangeSet::VerifiedQuery() {
    if (++queries % (1ull << 20) == 0) {
        LOG_INFO(Render, "GpuRangeSet VERIFY: {} queries compared, {} mismatches, {} pieces",
                 queries, mismatches, pieces);
    }
}

void GpuRangeSet::FlatAdd(u64 address, u64 size) {
    ForEachRegion(address, size, [&](u64 index, u32 lo, u32 hi) {
        std::unique_ptr<RegionList>& slot = regions[index];
        if (!slot) {
            slot = std::make_unique<RegionList>();
        }
        RegionList& list = *slot;
        const auto it = FirstEnding(list, lo, false);
        if (it == list.end()) {
            list.push_back(Piece{lo, hi});
            ++pieces;
            return;
        }
        if (it->start > hi) {
            list.insert(it, Piece{lo, hi});
            ++pieces;
            return;
        }
        // Already covered: neither the list nor the count changes.
        if (it->start <= lo && it->end >= hi) {
            return;
        }
        // The piece grows to take in the range and then swallows each follower it reaches or
        // touches. With [0,16) [32,48) [64,80), adding [16,40) starts at [0,16), extends the end
        // to 40, takes in [32,48) for an end of 48 and stops at 64, leaving [0,48) [64,80) and one
        // piece fewer.
        it->start = std::min(it->start, lo);
        u32 end = std::max(it->end, hi);
        auto next = it + 1;
        while (next != list.end() && next->start <= end) {
            end = std::max(end, next->end);
            ++next;
        }
        it->end = end;
        // Counted before the erase, which invalidates `next`.
        pieces -= static_cast<u64>(next - (it + 1));
        list.erase(it + 1, next);
    });
}

void GpuRangeSet::FlatSubtract(u64 address, u64 size) {
    ForEachRegion(address, size, [&](u64 index, u32 lo, u32 hi) {
        if (!regions[index]) {
            return;
        }
        RegionList& list = *regions[index];
        auto it = FirstEnding(list, lo, true);
        while (it != list.end() && it->start < hi) {
            // The range lies strictly inside one piece and splits it: [0,100) less [40,60) becomes
            // [0,40) and [60,100). The tail is copied before the end is overwritten, and `it` is
            // not used after the insert, which may move the list's storage.
            if (it->start < lo && it->end > hi) {
                const Piece tail{hi, it->end};
                it->end = lo;
                list.insert(it + 1, tail);
                ++pieces;
                return;
            }
            if (it->start < lo) {
                it->end = lo;
                ++it;
            } else if (it->end > hi) {
                // The piece reaches past the range, so no later piece of this region can overlap
                // it. The return leaves only this region's callback; the walk goes on with the
                // next region.
                it->start = hi;
                return;
            } else {
                it = list.erase(it);
                --pieces;
            }
        }
    });
}

void GpuRangeSet::FlatCollect(u64 address, u64 size, Collected& out) const {
    if (size == 0 || pieces == 0) {
        return;
    }
    ForEachRegion(address, size, [&](u64 index, u32 lo, u32 hi) {
        if (!regions[index]) {
            return;
        }
        RegionList& list = *regions[index];
        const u64 base = index << kRegionBits;
        for (auto it = FirstEnding(list, lo, true); it != list.end() && it->start < hi; ++it) {
            const u64 start = base + std::max(it->start, lo);
            const u64 end = base + std::min(it->end, hi);
            // Pieces within a region never touch, as FlatAdd merges them, so this joins runs that
            // were cut at a region boundary: [0x3FF000, 0x400000) and [0x400000, 0x401000) come
            // out as one.
            if (!out.empty() && out.back().second == start) {
                out.back().second = end;
            } else {
                out.emplace_back(start, end);
            }
        }
    });
}

bool GpuRangeSet::FlatContains(u64 address, u64 size) const {
    if (pieces == 0) {
        return false;
    }
    Collected found;
    FlatCollect(address, size, found);
    // Collected pieces are clipped and joined, so full coverage shows as exactly one piece equal
    // to the range; a gap gives several pieces or a shorter one. An empty range would collect
    // nothing, which is why Contains answers it beforehand.
    return found.size() == 1 && found[0].first == address && found[0].second == address + size;
}

void GpuRangeSet::ReferenceCollect(u64 address, u64 size, Collected& out) const {
    ReferenceWalk(address, size, [&](u64 start, u64 end) { out.emplace_back(start, end); });
}

} // namespace VideoCore
