// The split front's member path of native recording: a run member built
// from its ring entry and payload (two checked copies, the stage blocks, the
// sources of the flattened words read again from guest memory: one table of
// 8 words, and the vertex inputs made the head's), per draw, over a run of
// 4,096 members of a stand-in ring; the same members whose walkers read no
// table (sources:0), so that the two rows show what reading the sources
// again costs; beside them the yardstick, a memcpy of the same bytes (the
// ring entry, the payload and the member's blocks).
#include <array>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace {

namespace NR = AmdGpu::NativeRec;

constexpr u32 kBenchMemberSlot = 11;
// The ring of the members whose walkers read no table.
constexpr u32 kBenchUnsourcedSlot = 12;
constexpr u32 kBenchMembers = 4096;
constexpr u32 kBenchVsFlat = 24;
constexpr u32 kBenchPsFlat = 16;
constexpr u32 kBenchAttributes = 4;
int g_bench_vertex = 1;
int g_bench_pixel = 2;
int g_bench_pipeline = 3;

NR::RunStages BenchStages(const void*) {
    return {&g_bench_vertex, &g_bench_pixel, true};
}

struct BenchRun {
    u32 ring_word = 0;
    u64 payload_bytes = 0;
    NR::NativeRun run;
    std::array<u32, 8> table{1, 2, 3, 4, 5, 6, 7, 8};

    explicit BenchRun(u32 slot) : ring_word{slot << 28 | 9} {
        const bool sourced = slot == kBenchMemberSlot;
        auto* ring = static_cast<NR::RingEntry*>(
            NR::ReserveZeroed(u64{NR::kRingRecords} * sizeof(NR::RingEntry)));
        auto* payload = static_cast<u8*>(NR::ReserveZeroed(NR::kPayloadBytes));
        NR::g_rings[slot].store(ring);
        NR::g_payloads[slot].store(payload);
        const u64 flat = 4 * u64{kBenchVsFlat + kBenchPsFlat};
        const u32 layout = 16 + 32 * kBenchAttributes + 16;
        payload_bytes = ((flat + 7) & ~u64{7}) + layout + NR::SourcesBytes(1);
        std::vector<u32> words(payload_bytes / 4, 7);
        const u64 inputs = (flat + 7) / 8 * 2;
        words[inputs] = kBenchAttributes;
        words[inputs + 1] = 1;
        // The vertex words past the user data came from `table`.
        NR::SourceRecorder sources;
        for (u32 w = 0; sourced && w < table.size(); ++w) {
            sources.Add(reinterpret_cast<uintptr_t>(&table[w]), table[w]);
        }
        std::memcpy(&words[inputs + layout / 4], &sources.Head(), sizeof(NR::SourcesHead));
        std::memcpy(&words[inputs + layout / 4 + 4], sources.Ranges(), sizeof(NR::SourceRange));
        u64 claim = 0;
        for (u32 n = 0; n <= kBenchMembers; ++n) {
            NR::DrawRecord rec{};
            rec.stamp = n + 1;
            rec.position = n;
            rec.tag = ring_word;
            rec.head = 0;
            rec.packet = 0x1000 + 64 * u64{n};
            rec.derived = 1;
            rec.pipeline = reinterpret_cast<u64>(&g_bench_pipeline);
            rec.vs_ud_dwords = kBenchVsFlat;
            rec.ps_ud_dwords = kBenchPsFlat;
            rec.layout_bytes = layout;
            rec.payload_offset = claim;
            NR::StoreWords(payload + claim, words.data(), payload_bytes);
            claim += (payload_bytes + 7) & ~u64{7};
            NR::PublishRecord(ring[n], rec);
        }
        NR::g_payload_claim[slot].value.store(claim);
        run.open = true;
        run.head_ring = ring_word;
        run.pipeline = &g_bench_pipeline;
        run.vertex = &g_bench_vertex;
        run.pixel = &g_bench_pixel;
        run.attribute_count = kBenchAttributes;
    }
};

BenchRun& Bench(bool sourced = true) {
    static BenchRun bench{kBenchMemberSlot};
    static BenchRun unsourced{kBenchUnsourcedSlot};
    return sourced ? bench : unsourced;
}

void BM_NativeMemberBuild(benchmark::State& state) {
    BenchRun& bench = Bench(state.range(0) != 0);
    std::vector<u8> scratch;
    NR::MemberDraw draw;
    draw.index2 = true;
    draw.front_derive = 1;
    u32 k = 1;
    u64 refused = 0;
    for (auto _ : state) {
        bench.run.k = k;
        draw.tag = {true, bench.ring_word, k};
        draw.packet_address = 0x1000 + 64 * u64{k};
        NR::MemberBuilt built;
        refused +=
            NR::BuildMember(bench.run, draw, &BenchStages, scratch, built) != NR::kMemberTaken ? 1
                                                                                               : 0;
        benchmark::DoNotOptimize(scratch.data());
        k = k == kBenchMembers ? 1 : k + 1;
    }
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeMemberBuild)->ArgName("sources")->Arg(1)->Arg(0);

void BM_NativeMemberMemcpy(benchmark::State& state) {
    BenchRun& bench = Bench();
    const u8* payload = NR::g_payloads[kBenchMemberSlot].load();
    const auto* ring = NR::g_rings[kBenchMemberSlot].load();
    const u64 blocks = AmdGpu::CpSplit::StageBlockBytes(16, kBenchVsFlat) +
                       AmdGpu::CpSplit::StageBlockBytes(16, kBenchPsFlat);
    std::vector<u8> out(sizeof(NR::RingEntry) + bench.payload_bytes + blocks);
    u32 k = 1;
    const u64 stride = (bench.payload_bytes + 7) & ~u64{7};
    for (auto _ : state) {
        std::memcpy(out.data(), &ring[k], sizeof(NR::RingEntry));
        std::memcpy(out.data() + sizeof(NR::RingEntry), payload + stride * k, bench.payload_bytes);
        std::memcpy(out.data() + sizeof(NR::RingEntry) + bench.payload_bytes, payload + stride * k,
                    blocks);
        benchmark::ClobberMemory();
        k = k == kBenchMembers ? 1 : k + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeMemberMemcpy);

} // namespace
