// Native draw records at the indexed draw calls, with native recording and
// the GPU-direct completion on (ORVANE_NATIVE_REC=1,
// ORVANE_NATIVE_GPU_DIRECT=1): records read back by a reader thread, the
// run decisions and their codes, the payload ring's wrap and lap, the kill
// reasons of the completion, the reserved memory committed lazily, and a
// ring entry reused under a concurrent reader (also run under
// ThreadSanitizer by scripts/tsan.sh), and the GPU-direct path's verification
// of recorded draws. The pipeline side's published tables are filled by the
// tests.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <string>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/native_rec.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/startup_switches.h"
#include "liverpool_fixture.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/user_data_needs.h"
#include "test_runtime.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_rec_programs.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "tests/support/event_bound.h"

namespace {

using namespace Libraries::GnmDriver;
namespace NR = AmdGpu::NativeRec;

constexpr u64 kVsHash = 0x5151'7777'0000'1234ULL;
constexpr u64 kNeeds = 0x00ff00ffULL;  // VS reads and must know registers 0-7

test::GuestArena &Arena() {
  static test::GuestArena arena;
  return arena;
}

// A vertex program with an information block carrying kVsHash, and its
// setter block naming 8 user SGPRs.
std::array<u32, 7> VsBlock() {
  auto *words = reinterpret_cast<u32 *>(Arena().bytes.data() + 0x100);
  words[0] = 0xbf810000;
  words[4] = 0x5362724f;  // "OrbShdr", version 7
  words[5] = 0x07726468;
  words[8] = static_cast<u32>(kVsHash);
  words[9] = static_cast<u32>(kVsHash >> 32);
  const u64 address = Arena().Address(0x100);
  return {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40), 0, 8u << 1, 0, 0, 0};
}

// The pipeline the tables publish: a vertex stage reading registers 0-7 and
// one guest buffer whose V# is in registers 4-7.
struct Pipeline {
  Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, kVsHash, 0, {}};
  Shader::Info ps{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0, 0, {}};
  Shader::Info gs{Shader::Stage::Geometry, Shader::LogicalStage::Geometry, 0, 0, {}};
  Shader::Gcn::FetchShaderData fetch;
  NR::PipelineFacts facts;
  Pipeline() {
    vs.ud_mask = 0xff;
    Shader::BufferResource buffer{};
    buffer.sharp_idx = 4;
    vs.buffers.push_back(buffer);
    facts.pipeline = this;
    facts.stages[3] = &vs;
  }
  void Publish() {
    NR::ClearTables();
    ASSERT_TRUE(NR::PublishVs(kVsHash, -1));
    ASSERT_TRUE(NR::PublishPipeline(kVsHash, 0, 0, &facts, kNeeds));
  }
};

// The data buffer the V# names (in the arena: a V# holds 40 bits).
struct DataBuffer {
  std::span<u8> bytes = Arena().bytes.subspan(0x8000, 4096);
  u64 Address() const { return reinterpret_cast<u64>(bytes.data()); }
};

std::array<u32, 4> Sharp(u64 address, u32 stride, u32 records) {
  return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xff) | stride << 16,
          records, 0x27fac};
}

// A command stream in host memory (guest memory in this test's runtime).
struct Stream {
  std::vector<u32> words = std::vector<u32>(1u << 18);
  size_t at = 0;

  u32 *Here() { return words.data() + at; }
  void Put(std::initializer_list<u32> list) {
    for (u32 w : list) {
      words[at++] = w;
    }
  }
  void Sh(u32 reg, std::initializer_list<u32> values) {
    Put({0xc0007600u | static_cast<u32>(values.size()) << 16, reg});
    for (u32 v : values) {
      words[at++] = v;
    }
  }
  void UserData(u32 reg0, const std::array<u32, 4> &sharp) {
    Sh(0x4c, {reg0, 1, 2, 3, sharp[0], sharp[1], sharp[2], sharp[3]});
  }
  void IndexType(u32 type) { Put({0xc0002a00, type}); }
  void Prim(u32 prim) { Put({0xc0017900, 0x242, prim}); }
  void ContextReg(u32 reg, u32 value) { Put({0xc0016900, reg, value}); }
  // A NOP packet of `dwords` in all, its first body word `first`.
  void Nop(u32 dwords, u32 first = 0) {
    Put({0xc0001000u | (dwords - 2) << 16, first});
    at += dwords - 2;
  }
  void SetVs(const std::array<u32, 7> &block) {
    ASSERT_EQ(sceGnmSetVsShader(Here(), 29, block.data(), 0), 0);
    at += 29;
  }
  // The record number of the draw (its trailer's third word).
  s32 Draw(u32 count, u64 index_addr) {
    const u32 *packet = Here();
    EXPECT_EQ(sceGnmDrawIndex(Here(), 10, count, index_addr, 0, 0), 0);
    at += 10;
    EXPECT_EQ(packet[7], 0x4e415431u);
    return static_cast<s32>(packet[9]);
  }
  u32 Slot() const { return words[at - 2] >> 28; }
};

// Header state every run starts from: shader, index and primitive types,
// user data, one draw (the head).
s32 Begin(Stream &s, const DataBuffer &data) {
  NativeRecForgetThread();
  s.SetVs(VsBlock());
  s.IndexType(1);
  s.Prim(4);
  s.UserData(0, Sharp(data.Address(), 4, 16));
  return s.Draw(3, 0x2000);
}

// Begin, on a drawing thread of several, with the vertex program's block
// that the starting thread wrote.
s32 BeginWith(Stream &s, const DataBuffer &data, const std::array<u32, 7> &vs) {
  NativeRecForgetThread();
  s.SetVs(vs);
  s.IndexType(1);
  s.Prim(4);
  s.UserData(0, Sharp(data.Address(), 4, 16));
  return s.Draw(3, 0x2000);
}

u64 JobDelta(const NativeRecCounters &before, u32 code) {
  return NativeRecCounts().job_side[code] - before.job_side[code];
}

NR::DrawRecord Record(u32 slot, s32 number) {
  NR::DrawRecord rec{};
  EXPECT_TRUE(NR::ReadRecord(slot, static_cast<u32>(number), rec)) << number;
  return rec;
}

const u8 *GpuRecord(u32 slot, s32 number) {
  return NR::g_gpu_recs[slot].load() + u64(number % NR::kRingRecords) * NR::GpuRecord::Bytes;
}
u32 GpuWord(u32 slot, s32 number, u32 byte) {
  u32 word;
  std::memcpy(&word, GpuRecord(slot, number) + byte, 4);
  return word;
}

class NativeRec : public ::testing::Test {
 protected:
  void SetUp() override { pipeline.Publish(); }
  void TearDown() override { test::SetGuestWindow(0, 0); }
  Pipeline pipeline;
  DataBuffer data;
};

// Five draws: a head and two members joined by user-data writes, then a
// context-register write that ends the run, and a new head with a member.
// A reader thread takes each record from the ring as it is published.
TEST_F(NativeRec, ReaderTakesRecordsWithArgumentsUserDataAndRuns) {
  Stream s;
  const auto before = NativeRecCounts();
  std::atomic<s32> first{-1};
  std::atomic<u32> slot{0};
  std::vector<NR::DrawRecord> taken(5);
  std::thread reader([&] {
    while (first.load() < 0) {
      std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    for (u32 k = 0; k < 5; ++k) {
      while (!NR::ReadRecord(slot.load(), static_cast<u32>(first.load()) + k, taken[k])) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
      }
    }
  });
  std::array<u64, 5> packets{};
  NativeRecForgetThread();
  s.SetVs(VsBlock());
  s.IndexType(1);
  s.Prim(4);
  s.UserData(0, Sharp(data.Address(), 4, 16));
  packets[0] = reinterpret_cast<u64>(s.Here());
  const s32 n0 = s.Draw(3, 0x2000);
  slot = s.Slot();
  first = n0;
  for (u32 i = 1; i < 5; ++i) {
    if (i == 3) {
      s.ContextReg(0x2a1, 0);
    }
    s.Sh(0x4c, {i});
    packets[i] = reinterpret_cast<u64>(s.Here());
    EXPECT_EQ(s.Draw(3 + i, 0x2000 + 0x100 * i), n0 + static_cast<s32>(i));
  }
  reader.join();
  for (u32 i = 0; i < 5; ++i) {
    const NR::DrawRecord &rec = taken[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.stamp, static_cast<u32>(n0) + i + 1);
    EXPECT_EQ(rec.packet, packets[i]);
    EXPECT_EQ(rec.index_addr, 0x2000u + 0x100 * i);
    EXPECT_EQ(rec.index_count, 3 + i);
    EXPECT_EQ(rec.user_data[0], i);
    EXPECT_EQ(rec.user_data[4], static_cast<u32>(data.Address()));
    EXPECT_EQ(rec.vs_seen & 0xff, 0xffu);
    EXPECT_EQ(rec.derived, 1u);
    EXPECT_EQ(rec.pipeline, reinterpret_cast<u64>(&pipeline));
    EXPECT_EQ(rec.vs_ud_dwords, 16u);
    EXPECT_EQ(rec.layout_bytes, 16u);
    EXPECT_EQ(rec.exit_state, NR::kExitDone);
    // The payload block: the 16 vertex user-data dwords.
    std::array<u32, 16> block{};
    ASSERT_TRUE(NR::ReadPayload(slot, rec, 0, block.data(), 64));
    EXPECT_EQ(block[0], i);
    EXPECT_EQ(block[5], rec.user_data[5]);
  }
  // Run membership: 0-2 one run, 3-4 another.
  EXPECT_EQ(taken[0].position, 0u);
  EXPECT_EQ(taken[1].position, 1u);
  EXPECT_EQ(taken[2].position, 2u);
  EXPECT_EQ(taken[1].head, static_cast<u32>(n0));
  EXPECT_EQ(taken[2].head, static_cast<u32>(n0));
  EXPECT_EQ(taken[3].position, 0u);
  EXPECT_EQ(taken[3].head, static_cast<u32>(n0) + 3);
  EXPECT_EQ(taken[4].position, 1u);
  const NR::DrawRecord head = Record(slot, n0);
  EXPECT_EQ(head.run_length, 3u);
  EXPECT_EQ(head.run_end, packets[2] + 40);
  EXPECT_EQ(taken[0].union_number, taken[2].union_number);
  EXPECT_NE(taken[3].union_number, taken[0].union_number);
  // The GPU record: push data from the used registers, buffer slot 0.
  EXPECT_EQ(GpuWord(slot, n0 + 1, NR::GpuRecord::PushData), 1u);
  EXPECT_EQ(GpuWord(slot, n0 + 1, NR::GpuRecord::PushData + 16), static_cast<u32>(data.Address()));
  EXPECT_EQ(GpuWord(slot, n0 + 1, NR::GpuRecord::BufferLow), static_cast<u32>(data.Address()));
  EXPECT_EQ(GpuWord(slot, n0 + 1, NR::GpuRecord::BufferSize), 64u);
  EXPECT_EQ(GpuRecord(slot, n0 + 1)[NR::GpuRecord::BufferHigh],
            static_cast<u8>(data.Address() >> 32));
  // The run's union.
  const NR::RunUnion &run = NR::g_unions[slot].load()[taken[0].union_number % NR::kUnions];
  EXPECT_EQ(run.stamp, static_cast<u32>(n0) + 1);
  EXPECT_EQ(run.members, 3u);
  EXPECT_EQ(run.seen_mask, 1u);
  EXPECT_EQ(run.constant_mask & 1, 1u);
  EXPECT_EQ(run.lowest[0], data.Address());
  EXPECT_EQ(run.highest[0], data.Address() + 64);
  EXPECT_EQ(run.index_lowest, 0x2000u);
  EXPECT_EQ(run.index_highest, 0x2200u + 4 * 5);  // 32-bit indices
  EXPECT_EQ(JobDelta(before, 0), 3u);
  EXPECT_EQ(JobDelta(before, 3), 1u);
  EXPECT_EQ(NativeRecCounts().off_whitelist[0x69] - before.off_whitelist[0x69], 1u);
}

// The GPU verification of the GPU-direct path over records this recording
// wrote: three draws of one run placed as the back places them (push data
// from registers 0-7, slot 0 in a cached buffer starting 0x100 below the
// V#'s base, 32-bit indices from 0) agree with their entries, GPU records
// and union; a draw placed one word off is reported.
struct NativeRecVerifyBuffers final : Vulkan::NativeBufferLookup {
  u64 data_base = 0;
  bool BaseAt(u64 address, u32, u64 &base) const override {
    base = address >= data_base && address < data_base + 0x10000 ? data_base : 0;
    return true;
  }
};

TEST_F(NativeRec, GpuVerificationOfRecordedDrawsFindsNoDifference) {
  Stream s;
  NativeRecForgetThread();
  s.SetVs(VsBlock());
  s.IndexType(1);
  s.Prim(4);
  s.UserData(0, Sharp(data.Address(), 4, 16));
  std::array<s32, 3> numbers{};
  std::array<u64, 3> packets{};
  for (u32 i = 0; i < 3; ++i) {
    if (i != 0) {
      s.Sh(0x4c, {i});
    }
    packets[i] = reinterpret_cast<u64>(s.Here());
    numbers[i] = s.Draw(3 + i, 0x2000 + 0x100 * i);
  }
  NativeRecVerifyBuffers buffers;
  buffers.data_base = data.Address() - 0x100;
  Vulkan::NativeStats stats;
  for (u32 i = 0; i < 4; ++i) {
    const u32 k = i % 3;  // the fourth pass plants a difference in draw 0
    const NR::DrawRecord rec = Record(s.Slot(), numbers[k]);
    std::array<u32, 16> user_data{k, 1, 2, 3};
    const auto sharp = Sharp(data.Address(), 4, 16);
    std::copy(sharp.begin(), sharp.end(), user_data.begin() + 4);
    std::array<u32, 40> offsets{};
    std::array<u32, 40> ranges{};
    std::array<u64, 40> bases{};
    offsets[0] = i == 3 ? 0x104 : 0x100;
    ranges[0] = 64;
    bases[0] = buffers.data_base;
    Vulkan::NativeVerifyDraw draw;
    draw.rec_tag = rec.tag;
    draw.rec_member = static_cast<u32>(numbers[k]);
    draw.rec_key = packets[k];
    draw.slot_mask = 1;
    draw.index_size = 4;
    draw.user_data = user_data.data();
    draw.slot_offsets = &offsets;
    draw.slot_ranges = &ranges;
    draw.slot_bases = &bases;
    draw.command = {3 + k, 1, (0x2000 + 0x100 * k) / 4, 0, 0};
    const std::string text = Vulkan::NativeGpuVerify(draw, buffers, stats);
    EXPECT_EQ(text.empty(), i != 3) << i << ": " << text;
  }
  EXPECT_EQ(stats.gpu_verify_ok, 3u);
  EXPECT_EQ(stats.gpu_verify_mismatch, 1u);
  EXPECT_EQ(stats.gpu_verify_stale + stats.gpu_verify_no_record + stats.gpu_verify_union_gone, 0u);
}

// A ring run's members over what this recording wrote: the run's three
// members after its head are placed (first index from the union's index
// begin), and the draw after a context-register write, the head of another
// run, stops the placement with stop 10.
TEST_F(NativeRec, RingRunMembersArePlacedFromTheRecordedRun) {
  Stream s;
  NativeRecForgetThread();
  s.SetVs(VsBlock());
  s.IndexType(1);
  s.Prim(4);
  s.UserData(0, Sharp(data.Address(), 4, 16));
  std::array<s32, 5> numbers{};
  for (u32 i = 0; i < 5; ++i) {
    if (i == 4) {
      s.ContextReg(0x2a1, 0);
    }
    if (i != 0) {
      s.Sh(0x4c, {i});
    }
    numbers[i] = s.Draw(3 + i, 0x2000 + 0x100 * i);
  }
  const u32 slot = s.Slot();
  const NR::DrawRecord opener = Record(slot, numbers[0]);
  const NR::RunUnion &run = NR::g_unions[slot].load()[opener.union_number % NR::kUnions];
  Vulkan::NativeRingMembersInput in;
  in.head = static_cast<u32>(numbers[0]);
  in.count = 4;
  in.index_size = 4;
  in.index_begin = run.index_lowest;
  std::array<Vulkan::NativeRingMember, 63> members{};
  u32 stop = 0;
  const u32 placed = Vulkan::NativeRingMembers(NR::g_rings[slot].load(), opener, in, members, stop);
  EXPECT_EQ(placed, 3u);
  EXPECT_EQ(stop, u32{Vulkan::kNativeRingStopEntry});
  for (u32 j = 0; j < placed; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(members[j].index_address, 0x2000u + 0x100 * (j + 1));
    EXPECT_EQ(members[j].draw.index_count, 4 + j);
    EXPECT_EQ(members[j].draw.first_index, 0x40 * (j + 1));
    EXPECT_EQ(members[j].draw.vertex_offset, 0);
  }
  in.count = 3;
  EXPECT_EQ(Vulkan::NativeRingMembers(NR::g_rings[slot].load(), opener, in, members, stop), 3u);
  EXPECT_EQ(stop, u32{Vulkan::kNativeRingStopNone});
}

// Which job-side code the last of a run's draws gets for what lies between
// it and the draw before.
struct RunBreakCase {
  const char *name;
  u32 code;
  void (*between)(Stream &, Pipeline &);
};

const RunBreakCase kRunBreakCases[] = {
    {"user data only", 0, [](Stream &s, Pipeline &) { s.Sh(0x4c, {7}); }},
    {"plain NOP", 0, [](Stream &s, Pipeline &) { s.Nop(4, 0x1234); }},
    {"gap of 1024 dwords", 0, [](Stream &s, Pipeline &) { s.Nop(1024); }},
    {"gap of 1025 dwords", 2, [](Stream &s, Pipeline &) { s.Nop(1025); }},
    {"type-0 packet", 2,
     [](Stream &s, Pipeline &) {
       s.Put({0x00000000, 0});
     }},
    {"context register", 3, [](Stream &s, Pipeline &) { s.ContextReg(0x2a1, 0); }},
    {"debug marker", 3, [](Stream &s, Pipeline &) { s.Nop(3, 0x68750001); }},
    {"shader set", 4, [](Stream &s, Pipeline &) { s.SetVs(VsBlock()); }},
    {"other tag", 5, [](Stream &, Pipeline &) { ++ShaderSetCounter(); }},
    {"index type unseen", 7,
     [](Stream &s, Pipeline &) {
       s.Nop(1025);
       s.Draw(3, 0x2000);
     }},
    {"index type differs", 8, [](Stream &s, Pipeline &) { s.IndexType(0); }},
    {"primitive type unseen", 9,
     [](Stream &s, Pipeline &) {
       s.Nop(1025);
       s.Draw(3, 0x2000);
       s.IndexType(1);
     }},
    {"primitive type differs", 10, [](Stream &s, Pipeline &) { s.Prim(5); }},
    {"not derived", 11, [](Stream &, Pipeline &) { NR::ClearTables(); }},
};

TEST_F(NativeRec, RunBreakCodes) {
  for (const RunBreakCase &c : kRunBreakCases) {
    SCOPED_TRACE(c.name);
    pipeline.Publish();
    Stream s;
    Begin(s, data);
    c.between(s, pipeline);
    const auto before = NativeRecCounts();
    s.Draw(3, 0x2000);
    EXPECT_EQ(JobDelta(before, c.code), 1u);
  }
  // The marker NOP's payload is the last one seen.
  EXPECT_EQ(NativeRecCounts().last_marker, 0x68750001u);
}

// A count of 2^32-1 is recorded as given; the run's index range is counted
// in 64 bits.
TEST_F(NativeRec, CountOfAllOnesKeepsItsIndexRange) {
  Stream s;
  const s32 n = Begin(s, data);
  const s32 m = s.Draw(0xffffffffu, 0x4000);
  const NR::DrawRecord rec = Record(s.Slot(), m);
  EXPECT_EQ(rec.index_count, 0xffffffffu);
  EXPECT_EQ(rec.head, static_cast<u32>(n));
  EXPECT_EQ(rec.exit_state, NR::kExitDone);
  const NR::RunUnion &run = NR::g_unions[s.Slot()].load()[rec.union_number % NR::kUnions];
  EXPECT_EQ(run.index_highest, 0x4000u + 4 * u64{0xffffffffu});
  EXPECT_EQ(run.index_lowest, 0x2000u);
}

// With ORVANE_A2_INDIRECT an indirect draw without predicate makes a record
// too: no index range of its own, counted among the indirect records, and
// it never continues a run, nor does the draw after it.
TEST_F(NativeRec, IndirectRecordsNeverContinueARun) {
  setenv("ORVANE_A2_INDIRECT", "1", 1);
  Stream s;
  Begin(s, data);
  const auto before = NativeRecCounts();
  const u32 *packet = s.Here();
  ASSERT_EQ(sceGnmDrawIndexIndirect(s.Here(), 9, 0, 1, 0, 0, 0), 0);
  s.at += 9;
  ASSERT_EQ(packet[6], 0x4e415431u);
  const NR::DrawRecord rec = Record(s.Slot(), static_cast<s32>(packet[8]));
  EXPECT_EQ(rec.index_addr, 0u);
  EXPECT_EQ(rec.index_count, 0u);
  EXPECT_EQ(rec.position, 0u);
  EXPECT_EQ(NativeRecCounts().indirect[0] - before.indirect[0], 1u);
  EXPECT_EQ(NativeRecCounts().indirect[5] - before.indirect[5], 1u);  // completed
  const s32 next = s.Draw(3, 0x2000);
  EXPECT_EQ(Record(s.Slot(), next).position, 0u);
  EXPECT_EQ(JobDelta(before, 3), 1u);
  // A predicated one makes none.
  const u32 *predicated = s.Here();
  ASSERT_EQ(sceGnmDrawIndexIndirect(s.Here(), 9, 0, 1, 0, 0, 1), 0);
  s.at += 9;
  EXPECT_NE(predicated[6], 0x4e415431u);
}

TEST_F(NativeRec, RunEndsAfter4096Draws) {
  Stream s;
  const s32 head = Begin(s, data);
  for (u32 i = 1; i < NR::kMaxRunLength; ++i) {
    s.Draw(3, 0x2000);
  }
  EXPECT_EQ(Record(s.Slot(), head).run_length, NR::kMaxRunLength);
  const auto before = NativeRecCounts();
  const s32 next = s.Draw(3, 0x2000);
  EXPECT_EQ(JobDelta(before, 6), 1u);
  EXPECT_EQ(Record(s.Slot(), next).position, 0u);
}

// The counters without sharding and with ORVANE_NR_SHARDED "1" (per-thread
// blocks, atomic bumps) and "2" (plain bumps): two drawing threads, each a
// head and three members, give the same counts; the report prints the
// counts since the previous one (the next report zeros, one more head
// one), and with ORVANE_NR_QUIET only the draw total moves. Sharded, each
// thread keeps a block per group it bumped.
TEST_F(NativeRec, ShardedCountersCountAsTheProcessWideOnes) {
  const int saved = Core::Switches::nr_sharded;
  const std::array<u32, 7> vs = VsBlock();
  const std::string job =
      "NativeRec job side: 0=continued 1=no head 2=walk failed 3=packet off "
      "the whitelist 4=Set shader call 5=shader hash 6=max run 7/8 index type "
      "9/10 primitive 11=head overwritten:";
  const auto job_line = [](const std::vector<std::string> &lines) {
    return lines.size() == 6 ? lines[5] : std::string("no report");
  };
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Core::Switches::nr_sharded = mode;
    NativeRecReportNow();
    const auto before = NativeRecCounts();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        Stream s;
        BeginWith(s, data, vs);
        for (int i = 0; i < 3; ++i) s.Draw(3, 0x2000);
      });
    }
    for (std::thread &thread : threads) thread.join();
    const auto after = NativeRecCounts();
    EXPECT_EQ(after.draws - before.draws, 8u);
    EXPECT_EQ(after.job_side[0] - before.job_side[0], 6u);
    EXPECT_EQ(after.job_side[1] - before.job_side[1], 2u);
    // A block per thread in each group it bumped.
    const u64 blocks = after.sharded_blocks - before.sharded_blocks;
    if (mode == 0) {
      EXPECT_EQ(blocks, 0u);
    } else {
      EXPECT_GE(blocks, 6u);
      EXPECT_EQ(blocks % 2, 0u);
    }
    EXPECT_EQ(job_line(NativeRecReportNow()), job +
                                                  " 0=6 1=2 2=0 3=0 4=0 5=0 6=0 7=0 8=0 9=0 "
                                                  "10=0 11=0");
    EXPECT_EQ(job_line(NativeRecReportNow()), job +
                                                  " 0=0 1=0 2=0 3=0 4=0 5=0 6=0 7=0 8=0 9=0 "
                                                  "10=0 11=0");
    // One more head, on this thread (its recording state forgotten).
    {
      Stream s;
      BeginWith(s, data, vs);
    }
    EXPECT_EQ(job_line(NativeRecReportNow()), job +
                                                  " 0=0 1=1 2=0 3=0 4=0 5=0 6=0 7=0 8=0 9=0 "
                                                  "10=0 11=0");
    // ORVANE_NR_QUIET: only the draw total counts, sharded or not.
    Core::Switches::nr_quiet = true;
    const auto quiet_before = NativeRecCounts();
    {
      Stream s;
      BeginWith(s, data, vs);
      s.Draw(3, 0x2000);
    }
    Core::Switches::nr_quiet = false;
    const auto quiet_after = NativeRecCounts();
    EXPECT_EQ(quiet_after.draws - quiet_before.draws, 2u);
    EXPECT_EQ(quiet_after.job_side, quiet_before.job_side);
  }
  Core::Switches::nr_sharded = saved;
}

// The continued draws a report's job-side line counts.
u64 JobSideContinued(const std::vector<std::string> &lines) {
  const size_t counts = lines[5].find(" 0=", lines[5].find("overwritten:"));
  return std::strtoull(lines[5].c_str() + counts + 3, nullptr, 10);
}

// Two sharded drawing threads beside a thread that sums and reports the
// counters (run under ThreadSanitizer by scripts/tsan.sh): nothing is lost.
TEST_F(NativeRec, ShardedCountersReadBesideTheirThreads) {
  const int saved = Core::Switches::nr_sharded;
  const std::array<u32, 7> vs = VsBlock();
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Core::Switches::nr_sharded = mode;
    NativeRecReportNow();
    const auto before = NativeRecCounts();
    std::atomic<bool> done{false};
    u64 reported = 0;
    std::thread reader([&] {
      while (!done.load()) {
        static_cast<void>(NativeRecCounts());
        const auto lines = NativeRecReportNow();
        reported += JobSideContinued(lines);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        Stream s;
        BeginWith(s, data, vs);
        for (int i = 0; i < 500; ++i) s.Draw(3, 0x2000);
      });
    }
    for (std::thread &thread : threads) thread.join();
    done = true;
    reader.join();
    const auto lines = NativeRecReportNow();
    reported += JobSideContinued(lines);
    EXPECT_EQ(reported, 1000u);
    EXPECT_EQ(NativeRecCounts().draws - before.draws, 1002u);
  }
  Core::Switches::nr_sharded = saved;
}

TEST_F(NativeRec, FirstDrawWithoutCursorHasNoHead) {
  std::thread([&] {
    Stream s;
    const auto before = NativeRecCounts();
    s.IndexType(1);
    s.Draw(3, 0x2000);
    EXPECT_EQ(JobDelta(before, 1), 1u);
  }).join();
}

TEST_F(NativeRec, PayloadWrapsAt8MiBMinusReserve) {
  Stream s;
  Begin(s, data);
  const u32 slot = s.Slot();
  // 64 bytes of user data, 1552 bytes of room for vertex inputs and the
  // room of the most sources end exactly at 8 MiB.
  const u64 reserve = NR::kPayloadReserve + NR::kPayloadSourcesReserve;
  const u64 fits = 4 * NR::kPayloadBytes - reserve - 64;
  NativeRecSetPayloadOffset(fits);
  const s32 a = s.Draw(3, 0x2000);
  EXPECT_EQ(Record(slot, a).payload_offset, fits);
  EXPECT_EQ(NR::g_payload_claim[slot].value.load(), 4 * NR::kPayloadBytes);
  NativeRecSetPayloadOffset(fits + 8);
  const s32 b = s.Draw(3, 0x2000);
  EXPECT_EQ(Record(slot, b).payload_offset, 4 * NR::kPayloadBytes);
  EXPECT_EQ(NR::g_payload_claim[slot].value.load(), 4 * NR::kPayloadBytes + 64 + reserve);
  // The block: the user data, 16 bytes of vertex inputs, the sources head.
  EXPECT_EQ(NativeRecPayloadOffset(), 4 * NR::kPayloadBytes + 96);
}

// A reader that still holds an old record after the writer has come round
// the payload buffer sees it through the published claim.
TEST_F(NativeRec, LappedPayloadReaderSeesTheClaim) {
  Stream s;
  const s32 a = Begin(s, data);
  const u32 slot = s.Slot();
  const NR::DrawRecord old = Record(slot, a);
  std::array<u32, 16> block{};
  EXPECT_TRUE(NR::ReadPayload(slot, old, 0, block.data(), 64));
  NativeRecSetPayloadOffset(old.payload_offset + NR::kPayloadBytes - 16);
  const s32 b = s.Draw(3, 0x2000);
  EXPECT_FALSE(NR::ReadPayload(slot, old, 0, block.data(), 64));
  EXPECT_TRUE(NR::ReadPayload(slot, Record(slot, b), 0, block.data(), 64));
}

// A walker of word 0 of the table at user-data registers 2-3 into the
// stage's flattened word 16.
void WalkTableWord(Shader::Info &vs) {
  static const u8 kWalker[] = {
      0x57,                                                        // push rdi
      0x48, 0x8b, 0x7f, 0x08,                                      // mov rdi, [rdi + 8]
      0x49, 0xba, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,  // mov r10, 2^48 - 1
      0x4c, 0x21, 0xd7,                                            // and rdi, r10
      0x44, 0x8b, 0x17,                                            // mov r10d, [rdi]
      0x44, 0x89, 0x56, 0x40,                                      // mov [rsi + 64], r10d
      0x5f,                                                        // pop rdi
      0xc3,                                                        // ret
  };
  static const Shader::PFN_SrtWalker walker = Shader::RegisterWalkerCode(kWalker, sizeof(kWalker));
  vs.srt_info.walker_func = walker;
  vs.srt_info.walker_code_size = sizeof(kWalker);
  vs.srt_info.flattened_bufsize_dw = 17;
}

// The completion's kill reasons: each killed record keeps exit state 0,
// names its reason, and ends the run's union.
struct KillCase {
  const char *name;
  u8 reason;
  void (*prepare)(Pipeline &, DataBuffer &, std::array<u32, 4> &sharp);
};

const KillCase kKillCases[] = {
    {"geometry stage", NR::kKillStage,
     [](Pipeline &p, DataBuffer &, std::array<u32, 4> &) { p.facts.stages[1] = &p.gs; }},
    {"41 buffers", NR::kKillSlots,
     [](Pipeline &p, DataBuffer &, std::array<u32, 4> &) {
       while (!p.vs.buffers.full()) {
         p.vs.buffers.push_back(p.vs.buffers[0]);
       }
       p.ps.buffers.push_back(p.vs.buffers[0]);
       p.facts.stages[0] = &p.ps;
     }},
    {"buffer outside mapped memory", NR::kKillUnmapped,
     [](Pipeline &, DataBuffer &, std::array<u32, 4> &sharp) {
       sharp = Sharp(0xdead'0000'00ULL, 4, 16);
     }},
    {"fetch V# table outside mapped memory", NR::kKillUnmapped,
     [](Pipeline &p, DataBuffer &, std::array<u32, 4> &) {
       // The attribute's V# table pointer is user-data registers 2-3.
       p.fetch.attributes.push_back({0, 0, 4, 2, 0, 0, 0, 0, 0});
       p.facts.fetch = &p.fetch;
     }},
    {"extended user-data table outside mapped memory", NR::kKillUnmapped,
     [](Pipeline &p, DataBuffer &, std::array<u32, 4> &) {
       // A walker of word 0 of the table at user-data registers 2-3
       // (0x7fdead0000, unmapped): followed with checked reads on the
       // game's thread, never run there.
       WalkTableWord(p.vs);
     }},
};

TEST_F(NativeRec, KillReasons) {
  for (const KillCase &c : kKillCases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    std::array<u32, 4> sharp = Sharp(data.Address(), 4, 16);
    c.prepare(p, data, sharp);
    p.Publish();
    Stream s;
    // Only the arena, the stream and the data buffer are guest memory.
    test::SetGuestWindow(Arena().Address(0), test::GuestArena::kSize);
    test::MapHostBuffer(s.words.data(), s.words.size() * 4);
    test::MapHostBuffer(data.bytes.data(), data.bytes.size());
    NativeRecForgetThread();
    s.SetVs(VsBlock());
    s.IndexType(1);
    s.Prim(4);
    s.Sh(0x4c, {0, 1, 0xdead0000, 0x7f, sharp[0], sharp[1], sharp[2], sharp[3]});
    const auto before = NativeRecCounts();
    const s32 n = s.Draw(3, 0x2000);
    const NR::DrawRecord rec = Record(s.Slot(), n);
    EXPECT_EQ(rec.exit_state, NR::kExitNone);
    EXPECT_EQ(rec.outcome, NR::kOutcomeKilled);
    EXPECT_EQ(rec.kill_reason, c.reason);
    EXPECT_EQ(NativeRecLastOutcome().kill_reason, c.reason);
    EXPECT_EQ(NativeRecCounts().gpu_exit[c.reason] - before.gpu_exit[c.reason], 1u);
    // A member that follows finds no union.
    s.Sh(0x4c, {1});
    const s32 m = s.Draw(3, 0x2000);
    const NR::DrawRecord member = Record(s.Slot(), m);
    if (member.position != 0) {
      EXPECT_EQ(member.outcome, NR::kOutcomeNoUnion);
    }
    test::SetGuestWindow(0, 0);
  }
}

// The guest words the walk and the fetch subroutine read at the call are the
// payload's sources, behind the vertex inputs: the walker's table word 0
// and the attribute's V# at words 4-7 of the same table, two ranges of
// whole words with the hash of their values. The front's check of them
// holds until a word of either range is rewritten, and again once it is
// written back; a table given back to the system fails it.
TEST_F(NativeRec, PayloadNamesTheTableWordsTheCallRead) {
  Pipeline p;
  WalkTableWord(p.vs);
  p.fetch.attributes.push_back({0, 0, 4, 2, 4, 0, 0, 0, 0});
  p.facts.fetch = &p.fetch;
  p.Publish();
  auto *table = reinterpret_cast<u32 *>(Arena().bytes.data() + 0x9000);
  const u64 t = Arena().Address(0x9000);
  const std::array<u32, 4> sharp = Sharp(data.Address(), 4, 16);
  table[0] = 0x5eed;
  std::memcpy(table + 4, sharp.data(), 16);
  Stream s;
  NativeRecForgetThread();
  s.SetVs(VsBlock());
  s.IndexType(1);
  s.Prim(4);
  s.Sh(0x4c, {0, 1, static_cast<u32>(t), static_cast<u32>(t >> 32), 0, 0, 0, 0});
  const u64 start = NativeRecPayloadOffset();
  const s32 n = s.Draw(3, 0x2000);
  const u32 slot = s.Slot();
  const NR::DrawRecord rec = Record(slot, n);
  ASSERT_EQ(rec.derived, 1u);
  ASSERT_EQ(rec.vs_ud_dwords, 17u);
  ASSERT_EQ(rec.payload_offset, start);
  // 17 flattened words padded to 72 bytes, then the inputs of one attribute.
  const u64 at = 72 + rec.layout_bytes;
  NR::SourcesHead head{};
  ASSERT_TRUE(NR::ReadPayload(slot, rec, at, &head, sizeof(head)));
  EXPECT_EQ(head.count, 2u);
  EXPECT_EQ(head.words, 5u);
  u64 hash = NR::SourceWordHash(t, 0x5eed);
  for (u32 w = 0; w < 4; ++w) {
    hash += NR::SourceWordHash(t + 16 + 4 * w, sharp[w]);
  }
  EXPECT_EQ(head.hash, hash);
  std::array<NR::SourceRange, 2> ranges{};
  ASSERT_TRUE(NR::ReadPayload(slot, rec, at + sizeof(head), ranges.data(), sizeof(ranges)));
  EXPECT_EQ(ranges[0].address, t);
  EXPECT_EQ(ranges[0].words, 1u);
  EXPECT_EQ(ranges[1].address, t + 16);
  EXPECT_EQ(ranges[1].words, 4u);
  EXPECT_EQ(NativeRecPayloadOffset(), start + at + NR::SourcesBytes(2));
  EXPECT_TRUE(NR::SourcesHold(slot, rec, at));
  for (const u32 word : {0u, 7u}) {
    SCOPED_TRACE(word);
    table[word] ^= 0x100;
    EXPECT_FALSE(NR::SourcesHold(slot, rec, at));
    table[word] ^= 0x100;
    EXPECT_TRUE(NR::SourcesHold(slot, rec, at));
  }
  test::SetGuestWindow(Arena().Address(0), 0x9000);
  EXPECT_FALSE(NR::SourcesHold(slot, rec, at));
}

// Only the pages written are resident: the ring, payload, GPU records and
// unions of a slot are reserved address space.
TEST_F(NativeRec, SlotMemoryIsCommittedLazily) {
  u32 slot = 0;
  std::thread([&] {
    Stream s;
    Begin(s, data);
    for (u32 i = 0; i < 8; ++i) {
      s.Draw(3, 0x2000);
    }
    slot = s.Slot();
  }).join();
  const long page = sysconf(_SC_PAGESIZE);
  const auto resident = [&](const void *area, u64 bytes) {
    std::vector<unsigned char> pages((bytes + page - 1) / page);
    EXPECT_EQ(mincore(const_cast<void *>(area), bytes, pages.data()), 0);
    u64 count = 0;
    for (unsigned char p : pages) {
      count += p & 1;
    }
    return count;
  };
  const u64 ring_bytes = u64{NR::kRingRecords} * sizeof(NR::RingEntry);
  const u64 gpu_bytes = u64{NR::kRingRecords} * NR::GpuRecord::Bytes;
  const u64 union_bytes = u64{NR::kUnions} * sizeof(NR::RunUnion);
  EXPECT_LT(resident(NR::g_rings[slot].load(), ring_bytes) * page, ring_bytes / 16);
  EXPECT_LT(resident(NR::g_payloads[slot].load(), NR::kPayloadBytes) * page,
            NR::kPayloadBytes / 16);
  EXPECT_LT(resident(NR::g_gpu_recs[slot].load(), gpu_bytes) * page, gpu_bytes / 16);
  EXPECT_LT(resident(NR::g_unions[slot].load(), union_bytes) * page, union_bytes / 16);
}

// A writer laps its ring (more than 65536 records) while a reader keeps
// taking the newest record and one the writer is about to reuse: every
// record taken is whole (its words agree with its number), and a reused
// entry is refused.
TEST_F(NativeRec, ReusedEntriesNeverGiveTornRecords) {
  constexpr u32 kDraws = NR::kRingRecords + 12000;
  std::atomic<u32> slot{0};
  std::atomic<bool> done{false};
  std::atomic<u64> taken{0};
  std::atomic<u64> refused{0};
  std::thread writer([&] {
    Stream s;
    s.words.resize(8192 * 20 + 64);
    s.IndexType(1);
    s.Prim(4);
    for (u32 n = 0; n < kDraws; ++n) {
      if (s.at + 20 > s.words.size()) {
        s.at = 0;
      }
      s.Sh(0x4c, {n});
      const u32 *packet = s.Here();
      sceGnmDrawIndex(s.Here(), 10, n * 3 + 1, 0x10000 + 2 * u64{n}, 0, 0);
      s.at += 10;
      if (n == 0) {
        slot = packet[8] >> 28;
      }
    }
    done = true;
  });
  std::thread reader([&] {
    while (slot.load() == 0) {
      std::this_thread::yield();
    }
    NR::DrawRecord rec{};
    const auto check = [&](u32 number) {
      if (!NR::ReadRecord(slot.load(), number, rec)) {
        refused.fetch_add(1);
        return;
      }
      taken.fetch_add(1);
      const u32 n = static_cast<u32>(rec.index_addr - 0x10000) / 2;
      ASSERT_EQ(rec.stamp, number + 1);
      ASSERT_EQ(n, number);
      ASSERT_EQ(rec.index_count, number * 3 + 1);
      if (rec.walked != 0) {
        ASSERT_EQ(rec.user_data[0], number);
      }
    };
    while (!done.load()) {
      const u32 count = static_cast<u32>(NR::g_job_next[slot.load()].value.load());
      if (count == 0) {
        continue;
      }
      check(count - 1);
      if (count > NR::kRingRecords) {
        check(count - NR::kRingRecords);      // the entry the next record reuses
        check(count - NR::kRingRecords - 1);  // reused already
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_GT(taken.load(), 0u);
  // The newest record and the one before the reused entry: the oldest
  // number of a lapped entry is always refused.
  NR::DrawRecord rec{};
  EXPECT_FALSE(NR::ReadRecord(slot.load(), kDraws - NR::kRingRecords - 1, rec));
  EXPECT_TRUE(NR::ReadRecord(slot.load(), kDraws - 1, rec));
}

// The published tables: probes wrap at 8192, an entry being written is a
// miss, and a key of 0 or all ones becomes 1.
TEST(NativeRecTables, KeysAndProbes) {
  EXPECT_EQ(NR::VsKey(0), 1u);
  EXPECT_EQ(NR::VsProbeStart(1), 7189u & 0x1fff);
  // The pipeline key computed here from its formula.
  const u64 fetch = 0x1234, vs = 0x5678, ps = 0x9abc;
  const u64 m = (fetch * 0x165667b19e3779f9ULL + 0x165667b19e3779f9ULL) ^
                (0x5d5927d39c3c1ab7ULL - ps * 0x3d4d51c2d82b14b1ULL) ^ (vs * 0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(NR::PipelineKey(fetch, vs, ps), m);
  NR::ClearTables();
  NR::PipelineFacts facts;
  ASSERT_TRUE(NR::PublishPipeline(vs, ps, fetch, &facts, 0));
  ASSERT_NE(NR::FindPipeline(vs, ps, fetch), nullptr);
  // Marked as being written: a miss.
  auto &entry = NR::g_table[m & 0x1fff];
  entry.key.store(~0ULL);
  EXPECT_EQ(NR::FindPipeline(vs, ps, fetch), nullptr);
  NR::ClearTables();
}

// The layouts the readers take.
TEST(NativeRecTables, Layouts) {
  EXPECT_EQ(sizeof(NR::RunUnion), 1424u);
  EXPECT_EQ(NR::GpuRecord::Bytes, 704u);
  EXPECT_EQ(NR::GpuRecord::BufferLow, 64u);
  EXPECT_EQ(NR::GpuRecord::BufferSize, 224u);
  EXPECT_EQ(NR::GpuRecord::VertexLow, 384u);
  EXPECT_EQ(NR::GpuRecord::VertexSize, 448u);
  EXPECT_EQ(NR::GpuRecord::BufferHigh, 640u);
  EXPECT_EQ(NR::GpuRecord::VertexHigh, 680u);
  EXPECT_EQ(offsetof(NR::RunUnion, index_highest), 1416u);
}

// The item hashes over a few dwords, computed here from their definition.
TEST(NativeRecTables, ItemHashes) {
  const std::array<u32, 3> items{1, 2, 3};
  const u64 p = 0x100000001b3ULL, q = 0xff51afd7ed558ccdULL;
  u64 a = 0x9e3779b97f4a7c15ULL ^ 3, b = 3 - 0x3d4d51c2d82b14b1ULL;
  const u64 u = (a ^ 1) * p;
  a = (u ^ 2 ^ (u >> 29)) * p;
  const u64 v = (b + 1) * q;
  b = (((v >> 33) ^ v) + 2) * q;
  a = (a ^ 3) * p;
  b = (b + 3) * q;
  a ^= a >> 29;
  b ^= b >> 33;
  EXPECT_EQ(NativeRecItemHashA(items), a);
  EXPECT_EQ(NativeRecItemHashB(items), b);
}

// The format key of a stage with one buffer of no records and one sampler.
TEST(NativeRecTables, StageFormatKey) {
  Shader::Info info{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 1, 0, {}};
  Shader::BufferResource buffer{};
  buffer.sharp_idx = 0;
  info.buffers.push_back(buffer);
  Shader::SamplerResource sampler{};
  sampler.is_inline = 1;
  sampler.inline_sampler = {(1u << 20) | (1u << 15), 0, 0, 0};
  info.samplers.push_back(sampler);
  const std::array<u32, 16> flat{};
  const u64 p = 0x100000001b3ULL;
  u64 want = (0xcbf29ce484222325ULL ^ 0x51) * p;
  want = (want ^ ((1u << 20) | 2u)) * p;
  EXPECT_EQ(StageFormatKey(info, flat, nullptr, 0), want);
}

}  // namespace

// Publishing the same program twice: the second pipeline and its needs stay.
TEST(NativeRecTables, TheSecondPublicationOfAProgramWins) {
  NR::ClearTables();
  NR::PipelineFacts first, second;
  ASSERT_TRUE(NR::PublishPipeline(0x11, 0x22, 0x33, &first, 0x1));
  ASSERT_TRUE(NR::PublishPipeline(0x11, 0x22, 0x33, &second, 0x2));
  const NR::PipelineFacts *facts = nullptr;
  u64 needs = 0;
  ASSERT_TRUE(NR::FindPipelineFacts(0x11, 0x22, 0x33, &facts, &needs));
  EXPECT_EQ(facts, &second);
  EXPECT_EQ(needs, 0x2u);
  // Another program is not found.
  EXPECT_FALSE(NR::FindPipelineFacts(0x11, 0x22, 0x34, &facts, &needs));
  // A vertex key of 0 is stored as 1.
  ASSERT_TRUE(NR::PublishVs(0, 7));
  EXPECT_EQ(NR::g_vs_table[NR::VsProbeStart(1)].key.load(), 1u);
  s32 slot = 0;
  ASSERT_TRUE(NR::FindVs(0, &slot));
  EXPECT_EQ(slot, 7);
  NR::ClearTables();
}

// Sixteen taken entries from the program's first probe: not published.
TEST(NativeRecTables, AFullProbeWindowLeavesTheProgramUnpublished) {
  NR::ClearTables();
  const u64 key = NR::PipelineKey(0x33, 0x11, 0x22);
  for (u32 i = 0; i < NR::kProbes; ++i) {
    NR::g_table[(key + i) & (NR::kTableEntries - 1)].key.store(key + 1000 + i);
  }
  NR::PipelineFacts facts;
  EXPECT_FALSE(NR::PublishPipeline(0x11, 0x22, 0x33, &facts, 0));
  const NR::PipelineFacts *found = nullptr;
  u64 needs = 0;
  EXPECT_FALSE(NR::FindPipelineFacts(0x11, 0x22, 0x33, &found, &needs));
  const u32 start = NR::VsProbeStart(NR::VsKey(0x44));
  for (u32 i = 0; i < NR::kProbes; ++i) {
    NR::g_vs_table[(start + i) & (NR::kTableEntries - 1)].key.store(0x9000 + i);
  }
  EXPECT_FALSE(NR::PublishVs(0x44, 1));
  NR::ClearTables();
}

// Program hashes as the shader binaries carry them: well mixed 64-bit words.
u64 MixedHash(u64 x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Eight threads publish programs of their own, and every thread publishes
// one shared program: nothing is lost, no program is entered twice.
TEST(NativeRecTables, EightPublishingThreadsLoseNothing) {
  NR::ClearTables();
  constexpr u32 kThreads = 8;
  constexpr u32 kPrograms = 150;
  static std::array<NR::PipelineFacts, kThreads> facts{};
  std::atomic<u32> refused{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &refused] {
      for (u32 i = 0; i < kPrograms; ++i) {
        const u64 vs = MixedHash(u64{t} << 32 | i);
        if (!NR::PublishVs(vs, static_cast<s32>(i % 5)) ||
            !NR::PublishPipeline(vs, vs ^ 1, i, &facts[t], t) ||
            !NR::PublishPipeline(0x5AA5, 0xA55A, 0, &facts[t], t)) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(refused.load(), 0u);
  for (u32 t = 0; t < kThreads; ++t) {
    for (u32 i = 0; i < kPrograms; ++i) {
      const u64 vs = MixedHash(u64{t} << 32 | i);
      s32 slot = -9;
      EXPECT_TRUE(NR::FindVs(vs, &slot));
      EXPECT_EQ(slot, static_cast<s32>(i % 5));
      const NR::PipelineFacts *found = nullptr;
      u64 needs = ~0ULL;
      ASSERT_TRUE(NR::FindPipelineFacts(vs, vs ^ 1, i, &found, &needs));
      EXPECT_EQ(found, &facts[t]);
      EXPECT_EQ(needs, t);
    }
  }
  u32 shared = 0;
  const u64 key = NR::PipelineKey(0, 0x5AA5, 0xA55A);
  for (const auto &entry : NR::g_table) {
    shared += entry.key.load() == key ? 1 : 0;
  }
  EXPECT_EQ(shared, 1u);
  NR::ClearTables();
}

// Two publishers take one program's entry over in turn while a reader looks
// it up: the reader never pairs one publisher's pipeline with the other's
// needs (also run under ThreadSanitizer).
TEST(NativeRecTables, ATakeOverChangesPipelineAndNeedsTogether) {
  NR::ClearTables();
  static NR::PipelineFacts a, b;
  ASSERT_TRUE(NR::PublishPipeline(0x71, 0x72, 0x73, &a, 0xA));
  std::atomic<bool> stop{false};
  std::atomic<u64> mixed{0}, seen{0};
  std::thread reader{[&] {
    while (!stop.load()) {
      const NR::PipelineFacts *facts = nullptr;
      u64 needs = 0;
      if (NR::FindPipelineFacts(0x71, 0x72, 0x73, &facts, &needs)) {
        seen.fetch_add(1);
        if ((facts == &a) != (needs == 0xA) || (facts == &b) != (needs == 0xB)) {
          mixed.fetch_add(1);
        }
      }
    }
  }};
  std::vector<std::thread> writers;
  for (u32 w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (u32 i = 0; i < 20000; ++i) {
        const bool first = (i + w) % 2 == 0;
        NR::PublishPipeline(0x71, 0x72, 0x73, first ? &a : &b, first ? 0xA : 0xB);
      }
    });
  }
  for (auto &writer : writers) {
    writer.join();
  }
  // On a loaded machine the reader may start only after the writers: the
  // entry it then finds stands still.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (seen.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(mixed.load(), 0u);
  NR::ClearTables();
}

// A pipeline's stages published into the program tables: only a hardware
// vertex stage with at most a pixel stage is published, under the vertex
// and pixel programs' hashes and the fetch shader's address from the draw's
// user data (or the vertex stage's own), with both stages' need masks.
TEST(NativeRecTables, APipelinesStagesArePublishedWithTheirNeeds) {
  using Shader::LogicalStage;
  using Shader::Stage;
  const bool needs_on = NR::g_needs_on;
  NR::g_needs_on = true;
  const std::array<u32, 16> recorded{0, 0, 0, 0, 0, 0, 0x1111, 0x22};
  const std::array<u32, 16> drawn{0, 0, 0, 0, 0, 0, 0x3333, 0x10044};
  struct Case {
    const char *name;
    Stage vertex_stage;
    LogicalStage other;  // a further stage (Fragment: none)
    bool fetch;
    bool draw_user_data;
    bool published;
    u64 fetch_address;
  };
  const Case cases[] = {
      {"vertex and pixel", Stage::Vertex, LogicalStage::Fragment, false, false, true, 0},
      {"fetch from the draw", Stage::Vertex, LogicalStage::Fragment, true, true, true,
       0x44'0000'3333},
      {"fetch as recorded", Stage::Vertex, LogicalStage::Fragment, true, false, true,
       0x22'0000'1111},
      {"an export vertex stage", Stage::Export, LogicalStage::Fragment, false, false, false, 0},
      {"with a geometry stage", Stage::Vertex, LogicalStage::Geometry, false, false, false, 0},
      {"with a hull stage", Stage::Vertex, LogicalStage::TessellationControl, false, false, false,
       0},
  };
  u64 hash = 0x7000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NR::ClearTables();
    NR::ClearUserDataNeeds();
    ++hash;
    Shader::Info vs{c.vertex_stage, LogicalStage::Vertex, hash, 0, recorded};
    vs.ud_mask = 0b101;
    vs.has_fetch_shader = c.fetch;
    vs.fetch_shader_sgpr_base = 6;
    Shader::Info ps{Stage::Fragment, LogicalStage::Fragment, hash + 0x100, 0, {}};
    ps.ud_mask = 0b10;
    Shader::Info other{Stage::Geometry, c.other, hash + 0x200, 0, {}};
    std::array<const Shader::Info *, 6> stages{};
    stages[static_cast<u32>(LogicalStage::Vertex)] = &vs;
    stages[static_cast<u32>(LogicalStage::Fragment)] = &ps;
    if (c.other != LogicalStage::Fragment) stages[static_cast<u32>(c.other)] = &other;
    static int pipeline = 0;
    const Shader::Info *pixel = nullptr;
    const Shader::Info *vertex = AmdGpu::NativeRecPublishStages(
        &pipeline, stages, nullptr,
        c.draw_user_data ? std::span<const u32>{drawn} : std::span<const u32>{}, &pixel);
    s32 slot = -9;
    const NR::PipelineFacts *facts = nullptr;
    u64 needs = 0;
    const bool found = NR::FindPipelineFacts(hash, hash + 0x100, c.fetch_address, &facts, &needs);
    EXPECT_EQ(NR::FindVs(hash, &slot), c.published);
    EXPECT_EQ(found, c.published);
    if (!c.published) {
      EXPECT_EQ(vertex, nullptr);
      continue;
    }
    EXPECT_EQ(vertex, &vs);
    EXPECT_EQ(pixel, &ps);
    EXPECT_EQ(slot, c.fetch ? 7 : -1);
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->pipeline, &pipeline);
    EXPECT_EQ(facts->stages[3], &vs);
    EXPECT_EQ(facts->stages[0], &ps);
    // The fetch shader's address registers 6-7 join the vertex needs, in both
    // the register and the flattened halves.
    const u64 fetch_slots = c.fetch ? 0b11000000 : 0;
    EXPECT_EQ(needs, (0b101 | fetch_slots | fetch_slots << 16) | u64{0b10} << 32);
  }
  // With the needs off every register counts.
  NR::ClearTables();
  NR::g_needs_on = false;
  Shader::Info vs{Stage::Vertex, LogicalStage::Vertex, 0x9001, 0, recorded};
  std::array<const Shader::Info *, 6> stages{};
  stages[static_cast<u32>(LogicalStage::Vertex)] = &vs;
  static int lone = 0;
  ASSERT_EQ(AmdGpu::NativeRecPublishStages(&lone, stages, nullptr, {}), &vs);
  const NR::PipelineFacts *facts = nullptr;
  u64 needs = 0;
  ASSERT_TRUE(NR::FindPipelineFacts(0x9001, 0, 0, &facts, &needs));
  EXPECT_EQ(needs, ~u64{0});
  EXPECT_EQ(facts->stages[0], nullptr);
  NR::g_needs_on = needs_on;
  NR::ClearTables();
  NR::ClearUserDataNeeds();
}
