// Parse rate of the command processor: a long draw command buffer of
// register writes and draws, parsed into a stand-in renderer that only
// counts, beside a memcpy of the same bytes.
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace {

using AmdGpu::PM4ItOpcode;

class CountingRasterizer final : public AmdGpu::RasterizerInterface {
public:
    void Draw(bool, u32) override {
        ++draws;
    }
    void DrawIndirect(bool, u64, u32, u32, u32, u64) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(u64, u32, u32) override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void CpSync() override {}
    void FillBuffer(u64, u32, u32, bool) override {}
    void CopyBuffer(u64, u64, u32, bool, bool) override {}
    u32 ReadGdsAfterIdle(u32) override {
        return 0;
    }
    void ProcessDownloads() override {}
    void OnSubmit() override {}
    void Flush() override {}
    u64 CurrentTick() const override {
        return 1;
    }
    void DeferPriorityOperation(Common::UniqueFunction<void> operation) override {
        operation();
    }

    u64 draws = 0;
};

// One draw's worth of state, as games write it: context registers, user
// data of two stages, index setup, the draw.
struct DrawStream {
    std::vector<u32> words;
    u64 packets = 0;
    u64 draws = 0;
};

DrawStream MakeStream(u32 draw_count) {
    test::Pm4Stream stream;
    DrawStream result;
    for (u32 i = 0; i < draw_count; ++i) {
        stream.SetContext(0x200 + (i & 15), {i, i + 1, i + 2, i + 3, i + 4, i + 5, i + 6, i + 7});
        stream.Packet(PM4ItOpcode::SetShReg, {0x0C, i, i, i, i, i, i, i, i});
        stream.Packet(PM4ItOpcode::SetShReg, {0x4C, i, i, i, i});
        stream.Packet(PM4ItOpcode::IndexType, {1});
        stream.Packet(PM4ItOpcode::NumInstances, {1});
        stream.DrawIndex2(36, 0x10'0000 + i * 64);
        result.packets += 6;
        ++result.draws;
    }
    result.words = stream.Words();
    return result;
}

void BM_ParseDrawStream(benchmark::State& state) {
    const DrawStream stream = MakeStream(static_cast<u32>(state.range(0)));
    CountingRasterizer raster;
    AmdGpu::Liverpool liverpool;
    liverpool.SetRasterizer(&raster);
    for (auto _ : state) {
        liverpool.SubmitGfx(stream.words, {});
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
    }
    const auto iterations = static_cast<s64>(state.iterations());
    state.SetBytesProcessed(iterations * static_cast<s64>(stream.words.size() * 4));
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(stream.packets * iterations), benchmark::Counter::kIsRate);
    state.counters["draws/s"] = benchmark::Counter(
        static_cast<double>(stream.draws * iterations), benchmark::Counter::kIsRate);
    if (raster.draws != stream.draws * static_cast<u64>(iterations)) {
        state.SkipWithError("draws lost");
    }
}
BENCHMARK(BM_ParseDrawStream)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Yardstick: copying the same bytes.
void BM_MemcpySameBytes(benchmark::State& state) {
    const DrawStream stream = MakeStream(static_cast<u32>(state.range(0)));
    std::vector<u32> copy(stream.words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), stream.words.data(), stream.words.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) *
                            static_cast<s64>(stream.words.size() * 4));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
