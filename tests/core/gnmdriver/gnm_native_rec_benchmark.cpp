// The cost of making a native draw record inside sceGnmDrawIndex: the same
// draw (eight user-data registers written, then the draw) with native
// recording off, on, and on with the GPU-direct completion, beside a
// yardstick in the same run: a memcpy of the bytes one completed record
// writes (ring entry, GPU record, payload block).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/native_rec.h"
#include "core/startup_switches.h"
#include "liverpool_fixture.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/native/native_rec.h"

namespace {

namespace NR = AmdGpu::NativeRec;
using namespace Libraries::GnmDriver;

constexpr u64 kBenchVsHash = 0x0bec'0000'0000'0001ULL;

struct BenchRig {
  test::GuestArena arena;
  Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, kBenchVsHash, 0, {}};
  NR::PipelineFacts facts;
  std::vector<u32> words = std::vector<u32>(1u << 16);
  std::array<u32, 7> block{};
  u64 data = 0;

  BenchRig() {
    auto *program = reinterpret_cast<u32 *>(arena.bytes.data() + 0x100);
    program[0] = 0xbf810000;
    program[4] = 0x5362724f;
    program[5] = 0x07726468;
    program[8] = static_cast<u32>(kBenchVsHash);
    program[9] = static_cast<u32>(kBenchVsHash >> 32);
    const u64 address = arena.Address(0x100);
    block = {static_cast<u32>(address >> 8), 0, 0, 8u << 1, 0, 0, 0};
    data = arena.Address(0x8000);
    vs.ud_mask = 0xff;
    Shader::BufferResource buffer{};
    buffer.sharp_idx = 4;
    vs.buffers.push_back(buffer);
    facts.pipeline = this;
    facts.stages[3] = &vs;
    NR::ClearTables();
    NR::PublishVs(kBenchVsHash, -1);
    NR::PublishPipeline(kBenchVsHash, 0, 0, &facts, 0x00ff00ff);
  }

  // Shader, index and primitive types once; then per draw eight
  // user-data registers and the draw.
  void Run(benchmark::State &state, int mode, int gpu_mode) {
    AmdGpu::NativeRec::g_mode = mode;
    AmdGpu::NativeRec::g_gpu_mode = gpu_mode;
    size_t at = 0;
    const auto start = [&] {
      at = 0;
      sceGnmSetVsShader(words.data(), 29, block.data(), 0);
      at = 29;
      const u32 head[] = {0xc0002a00, 1, 0xc0017900, 0x242, 4};
      std::memcpy(words.data() + at, head, sizeof(head));
      at += 5;
    };
    start();
    u32 n = 0;
    const auto draw = [&] {
      if (at + 20 > words.size()) {
        start();
      }
      const u32 set[] = {0xc0087600, 0x4c, n++,    1, 2, 3, static_cast<u32>(data),
                         4u << 16,   16,   0x27fac};
      std::memcpy(words.data() + at, set, sizeof(set));
      at += 10;
      benchmark::DoNotOptimize(sceGnmDrawIndex(words.data() + at, 10, 3, 0x2000, 0, 0));
      at += 10;
    };
    // Steady state: the slot's ring, GPU records and payload have come
    // round once, so no page is committed while measuring (the first
    // pass over them is the commit of reserved memory).
    if (state.range(0) != 0) {
      for (u32 i = 0; i < 120000; ++i) {
        draw();
      }
    }
    for (auto _ : state) {
      draw();
    }
    AmdGpu::NativeRec::g_mode = 0;
    AmdGpu::NativeRec::g_gpu_mode = 0;
  }
};

BenchRig &Rig() {
  static BenchRig rig;
  return rig;
}

void DrawIndexPlain(benchmark::State &state) { Rig().Run(state, 0, 0); }
void DrawIndexNativeRecord(benchmark::State &state) { Rig().Run(state, 1, 0); }
void DrawIndexNativeGpuDirect(benchmark::State &state) { Rig().Run(state, 1, 1); }
// The bytes a completed record writes: its ring entry, its GPU record and
// its payload block (16 user-data words and the vertex-input header).
void MemcpyOfRecordBytes(benchmark::State &state) {
  static std::array<u8, 448 + 704 + 80> from{}, to{};
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

// Argument 1: after a warm pass over the slot's memory; 0: from the start.
BENCHMARK(DrawIndexPlain)->Arg(1);
BENCHMARK(DrawIndexNativeRecord)->Arg(1);
BENCHMARK(DrawIndexNativeGpuDirect)->Arg(1);
BENCHMARK(MemcpyOfRecordBytes);

}  // namespace

BENCHMARK_MAIN();
