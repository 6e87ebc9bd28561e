// Parse rate of the command processor: long draw command buffers of the
// packet mix a frame has (context and shader register runs of varied
// lengths, index and instance setup, indexed and auto draws, no-ops), drawn
// from a seeded generator so that no short pattern repeats, parsed into a
// stand-in renderer that only counts. Beside it the yardstick: a memcpy of
// the same bytes. Both rotate over copies of the stream larger than the
// caches, so each pass reads cold bytes; the submitter sleeps until the
// stream's last draw.
#include <algorithm>
#include <cstring>
#include <random>
#include <semaphore>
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
    // The draw that reaches `target` wakes the submitter.
    void Draw(bool, u32) override {
        if (++draws == target) {
            reached.release();
        }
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
    u64 target = 0;
    std::binary_semaphore reached{0};
};

// Draws with the state games write around them, varied.
struct DrawStream {
    std::vector<u32> words;
    u64 packets = 0;
    u64 draws = 0;
};

DrawStream MakeStream(u32 draw_count, u32 seed) {
    test::Pm4Stream stream;
    DrawStream result;
    std::mt19937 random(seed);
    auto below = [&](u32 n) { return static_cast<u32>(random() % n); };
    auto values = [&](u32 count, u32 seed_value) {
        std::vector<u32> body(count);
        for (u32& v : body)
            v = seed_value + below(1024);
        return body;
    };
    auto packet = [&](PM4ItOpcode opcode, const std::vector<u32>& body) {
        stream.Raw({AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()))});
        for (u32 word : body)
            stream.Raw({word});
        ++result.packets;
    };
    for (u32 i = 0; i < draw_count; ++i) {
        for (u32 n = below(4); n-- > 0;) {
            std::vector<u32> body = values(1 + below(12), i);
            body.insert(body.begin(), 0x200 + below(0x80));
            packet(PM4ItOpcode::SetContextReg, body);
        }
        for (u32 n = 1 + below(3); n-- > 0;) {
            std::vector<u32> body = values(1 + below(16), i);
            body.insert(body.begin(), below(2) == 0 ? 0x0C : 0x4C);
            packet(PM4ItOpcode::SetShReg, body);
        }
        if (below(4) == 0)
            packet(PM4ItOpcode::Nop, values(1 + below(6), 0));
        if (below(3) == 0)
            packet(PM4ItOpcode::NumInstances, {1 + below(2)});
        if (below(2) == 0) {
            packet(PM4ItOpcode::IndexType, {below(2)});
            const u32 count = 3 * (1 + below(200));
            const u64 base = 0x10'0000 + u64{i} * 64;
            packet(PM4ItOpcode::DrawIndex2,
                   {count, static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF, count, 0});
        } else {
            packet(PM4ItOpcode::DrawIndexAuto, {3 * (1 + below(200)), 2});
        }
        ++result.draws;
    }
    result.words = stream.Words();
    return result;
}

// Copies of the stream, each from its own seed, together larger than the
// last-level cache.
struct ColdStreams {
    std::vector<DrawStream> streams;
    u64 packets = 0, draws = 0, bytes = 0;
    explicit ColdStreams(u32 draw_count) {
        for (u32 seed = 1; bytes < (64u << 20); ++seed) {
            streams.push_back(MakeStream(draw_count, seed));
            bytes += streams.back().words.size() * 4;
        }
    }
};

void BM_ParseDrawStream(benchmark::State& state) {
    const ColdStreams cold(static_cast<u32>(state.range(0)));
    CountingRasterizer raster;
    AmdGpu::Liverpool liverpool;
    liverpool.SetRasterizer(&raster);
    u64 packets = 0, draws = 0, bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const DrawStream& stream = cold.streams[next];
        next = (next + 1) % cold.streams.size();
        raster.target = draws + stream.draws; // a stream ends with a draw
        liverpool.SubmitGfx(stream.words, {});
        raster.reached.acquire();
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        packets += stream.packets;
        draws += stream.draws;
        bytes += stream.words.size() * 4;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
    if (raster.draws != draws) {
        state.SkipWithError("draws lost");
    }
}
BENCHMARK(BM_ParseDrawStream)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Yardstick: copying the same cold bytes.
void BM_MemcpySameBytes(benchmark::State& state) {
    const ColdStreams cold(static_cast<u32>(state.range(0)));
    std::vector<u32> copy;
    for (const DrawStream& stream : cold.streams) {
        copy.resize(std::max(copy.size(), stream.words.size()));
    }
    u64 bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const DrawStream& stream = cold.streams[next];
        next = (next + 1) % cold.streams.size();
        std::memcpy(copy.data(), stream.words.data(), stream.words.size() * 4);
        benchmark::ClobberMemory();
        bytes += stream.words.size() * 4;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
