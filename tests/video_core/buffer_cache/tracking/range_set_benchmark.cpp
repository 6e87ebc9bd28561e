// The GPU-written range set: add, subtract and for-each on the flat table
// (mode 1) beside the same operations on the boost::icl reference (mode 0),
// over the same pseudo-random ranges in one run. Read each flat/reference
// pair as a ratio: build/bench/page_manager_benchmark (whose main runs these
// too).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "video_core/buffer_cache/tracking/range_set.h"

namespace range_set_benchmark {
namespace {

using VideoCore::GpuRangeSet;

struct Range {
    u64 address;
    u64 size;
};

// Ranges of up to 16 KiB in 64 MiB of guest addresses: pieces that touch,
// overlap and cross 4 MiB borders.
const std::vector<Range>& Ranges() {
    static const std::vector<Range> ranges = [] {
        std::mt19937_64 random{42};
        std::vector<Range> out(4096);
        for (Range& range : out) {
            range = {0x100000000ull + (random() % (64ull << 20)) / 64 * 64,
                     64 + random() % 0x4000 / 64 * 64};
        }
        return out;
    }();
    return ranges;
}

void AddSubtract(benchmark::State& state) {
    GpuRangeSet set{static_cast<int>(state.range(0))};
    const auto& ranges = Ranges();
    std::size_t i = 0;
    for (auto _ : state) {
        const Range& range = ranges[i++ % ranges.size()];
        set.Add(range.address, range.size);
        const Range& other = ranges[(i * 7) % ranges.size()];
        set.Subtract(other.address, other.size / 2);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * 2);
}

void ForEach(benchmark::State& state) {
    GpuRangeSet set{static_cast<int>(state.range(0))};
    const auto& ranges = Ranges();
    for (std::size_t k = 0; k < ranges.size(); k += 2) {
        set.Add(ranges[k].address, ranges[k].size);
    }
    std::size_t i = 0;
    u64 sum = 0;
    for (auto _ : state) {
        const Range& range = ranges[i++ % ranges.size()];
        set.ForEachInRange(range.address, range.size * 4,
                           [&](u64 start, u64 end) { sum += end - start; });
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}

// Argument: the set's mode (0 reference, 1 flat).
BENCHMARK(AddSubtract)->Arg(0)->Arg(1);
BENCHMARK(ForEach)->Arg(0)->Arg(1);

} // namespace
} // namespace range_set_benchmark
