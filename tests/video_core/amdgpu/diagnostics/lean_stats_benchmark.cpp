// The back statistics window's cost per record on the A2 path with the
// back-cycle accounts: two time-stamp reads, the record kind's row (and a
// posted packet's opcode row) and the window check, over a stream of 4,096
// records of mixed kinds; beside it the yardstick, a memcpy of the same
// records' bytes.
#include <array>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"

namespace {

using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;

constexpr u32 kLeanBenchRecords = 4096;
constexpr u32 kLeanBenchBytes = 64;

// Records of 64 bytes: register writes, draws and posted WRITE_DATA packets.
std::vector<u8> LeanBenchStream() {
    std::vector<u8> bytes(kLeanBenchRecords * kLeanBenchBytes);
    const RecordType kinds[] = {RecordType::RegWrites, RecordType::Draw, RecordType::Packet};
    for (u32 i = 0; i < kLeanBenchRecords; ++i) {
        const RecordHeader header{static_cast<u16>(kinds[i % 3]), 0, kLeanBenchBytes, i + 1};
        std::memcpy(bytes.data() + i * kLeanBenchBytes, &header, sizeof(header));
        const u32 packet = 0xC0033700u;
        std::memcpy(bytes.data() + i * kLeanBenchBytes + sizeof(header), &packet, 4);
    }
    return bytes;
}

void BM_BackLeanRecordAccounting(benchmark::State& state) {
    const std::vector<u8> stream = LeanBenchStream();
    AmdGpu::LeanStats::ResetAll();
    for (auto _ : state) {
        for (u32 i = 0; i < kLeanBenchRecords; ++i) {
            const auto& header =
                *reinterpret_cast<const RecordHeader*>(stream.data() + i * kLeanBenchBytes);
            const u64 start = AmdGpu::CpSplit::Tsc();
            benchmark::DoNotOptimize(&header);
            AmdGpu::LeanStats::NoteMainRecord(header.type, header.Payload(), header.PayloadBytes(),
                                              AmdGpu::CpSplit::Tsc() - start);
            AmdGpu::LeanStats::BackLeanMaybeLog();
        }
    }
    state.SetItemsProcessed(state.iterations() * kLeanBenchRecords);
    AmdGpu::LeanStats::ResetAll();
}
BENCHMARK(BM_BackLeanRecordAccounting);

void BM_BackLeanRecordMemcpy(benchmark::State& state) {
    const std::vector<u8> stream = LeanBenchStream();
    std::array<u8, kLeanBenchBytes> sink{};
    for (auto _ : state) {
        for (u32 i = 0; i < kLeanBenchRecords; ++i) {
            std::memcpy(sink.data(), stream.data() + i * kLeanBenchBytes, kLeanBenchBytes);
            benchmark::DoNotOptimize(sink.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kLeanBenchRecords);
}
BENCHMARK(BM_BackLeanRecordMemcpy);

} // namespace
