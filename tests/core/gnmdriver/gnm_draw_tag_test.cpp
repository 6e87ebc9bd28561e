// The draw-tag side of the shader setters and the draw diagnostics: the
// per-thread shader-set counter, the draw tag in an indexed draw's trailing
// NOP, and the census and draw-gap reports after 2^20 draws. Runs with
// ORVANE_DRAW_TAG=2.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "liverpool_fixture.h"
#include "support/subprocess.h"

namespace {

using namespace Libraries::GnmDriver;
constexpr u32 S = 0xdeadbeef;
constexpr u32 kLs[4] = {0x600, 0, 0x03000000, 0x22};

// Programs with information blocks, in low memory (a program's address
// must fit 40 bits): two with the same hash, one with another.
test::GuestArena &Arena() {
  static test::GuestArena arena;
  return arena;
}
u64 MakeProgram(size_t offset, u32 first, u64 hash) {
  auto *words = reinterpret_cast<u32 *>(Arena().bytes.data() + offset);
  words[0] = first;
  words[1] = 0xbf810000;  // s_endpgm
  words[4] = 0x5362724f;  // "OrbShdr", version 7
  words[5] = 0x07726468;
  words[8] = static_cast<u32>(hash);
  words[9] = static_cast<u32>(hash >> 32);
  return Arena().Address(offset);
}
std::array<u32, 7> VsBlock(u64 address) {
  return {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40), 0, 0, 0, 0, 0};
}

TEST(GnmShaderChanges, SetCounterFollowsHashChanges) {
  std::vector<u32> words(29);
  const auto a = VsBlock(MakeProgram(0x100, 1, 0x1111));
  const auto b = VsBlock(MakeProgram(0x200, 2, 0x1111));
  const auto c = VsBlock(MakeProgram(0x300, 3, 0x2222));
  u32 &counter = ShaderSetCounter();
  const u32 start = counter;
  sceGnmSetVsShader(words.data(), 29, a.data(), 0);
  EXPECT_EQ(counter, start + 1);
  sceGnmSetVsShader(words.data(), 29, a.data(), 0);  // same program: no change
  EXPECT_EQ(counter, start + 1);
  sceGnmSetVsShader(words.data(), 29, b.data(), 0);  // other program, same hash
  EXPECT_EQ(counter, start + 1);
  sceGnmSetVsShader(words.data(), 29, c.data(), 0);
  EXPECT_EQ(counter, start + 2);
  // A refused call still counts (the hook runs first).
  sceGnmSetVsShader(words.data(), 28, a.data(), 0);
  EXPECT_EQ(counter, start + 3);
  // Another stage's setter forgets the last programs and counts one set.
  sceGnmSetEsShader(words.data(), 20, kLs, 0);
  EXPECT_EQ(counter, start + 4);
  sceGnmSetVsShader(words.data(), 29, a.data(), 0);
  EXPECT_EQ(counter, start + 5);
  // The draw tag carries the counter and the thread's slot.
  std::vector<u32> draw(10, S);
  ASSERT_EQ(sceGnmDrawIndex(draw.data(), 10, 3, 0x1000, 0, 0), 0);
  EXPECT_EQ(draw[7], 0x4e415430u);
  EXPECT_EQ(draw[8], (1u << 28) | (start + 5));
  EXPECT_EQ(draw[9], 0u);
}

// Guest memory the game cannot read (an inaccessible page in the middle of
// the programs' arena) met by the shader-hash scan and by the draw-gap walk:
// the scan ends at the page and finds no hash, the walk counts the gap as
// out of range; the calls go on and nothing faults.
TEST(GnmShaderChanges, UnreadableMemoryEndsTheScanAndTheWalk) {
  constexpr size_t kPage = 4096;
  constexpr size_t kHole = 0x8000;
  u8 *hole = Arena().bytes.data() + kHole;
  ASSERT_EQ(mprotect(hole, kPage, PROT_NONE), 0);
  std::vector<u32> words(29);
  u32 &counter = ShaderSetCounter();
  // A program on the page, then one whose scan runs into it: neither has a
  // hash, so the second changes none.
  u32 after_first = 0;
  for (const size_t offset : {kHole, kHole - kPage}) {
    const u64 address = Arena().Address(offset);
    const std::array<u32, 7> block = {
        static_cast<u32>(address >> 8), static_cast<u32>(address >> 40), 0, 0, 0, 0, 0};
    EXPECT_EQ(sceGnmSetVsShader(words.data(), 29, block.data(), 0), 0);
    if (offset == kHole) {
      after_first = counter;
    } else {
      EXPECT_EQ(counter, after_first);
    }
  }
  // A setter's span just before the page, the draw just after it: the gap
  // between them is the page.
  auto *setter = reinterpret_cast<u32 *>(hole) - 29;
  const auto block = VsBlock(MakeProgram(0x100, 1, 0x1111));
  ASSERT_EQ(sceGnmSetVsShader(setter, 29, block.data(), 0), 0);
  auto *draw = reinterpret_cast<u32 *>(hole + kPage);
  EXPECT_EQ(sceGnmDrawIndex(draw, 10, 3, 0x1000, 0, 0), 0);
  EXPECT_EQ(draw[0], 0xc0042700u);
  ASSERT_EQ(mprotect(hole, kPage, PROT_READ | PROT_WRITE), 0);
}

// 2^20 draws, each after a vertex-shader set whose four user-data registers
// are rewritten in the gap: the census and the gap walk report once. The
// census switch and the Info threshold are fixed per process, so the draws
// run in a child.
TEST(GnmDrawDiagnostics, CensusAndGapReportAfterAMillionDraws) {
  if (std::getenv("TOVI_GNM_CENSUS_CHILD") == nullptr) {
    const auto child = testing_support::RunProgram(
        {"/proc/self/exe",
         "--gtest_filter=GnmDrawDiagnostics.CensusAndGapReportAfterAMillionDraws"},
        {"ORVANE_DRAW_TAG=2", "ORVANE_DRAW_THREAD_CENSUS=1", "TOVI_GPU_LOG=info",
         "TOVI_GNM_CENSUS_CHILD=1"});
    const std::string &err = child.err;
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_NE(err.find("DrawThreadCensus: 1048576 draws, 1 threads: tid"), std::string::npos)
        << err;
    EXPECT_NE(err.find("=100.0%\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DrawGap: 1048576 draws, walked 100.00% (no cursor 0.00% out of range "
                       "0.00% bad type 0.00% no landing 0.00%) | per walked gap: 6.0 dwords "
                       "1.00 packets 0.00 other-SH regs 0.0 NOP dwords | ud window rewritten in "
                       "this gap: VS 100.0% PS 100.0%; since the shader set: VS 100.0% PS "
                       "100.0% both 100.0% (empty VS need 0.0%)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DrawGap opcodes per walked gap: 0x76:1.000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DrawGap context regs per walked gap (top 24):\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("DrawTagShader: 262144 Set/Update calls, program address changed 1, "
                       "shader hash changed 1\n"),
              std::string::npos)
        << err;
    return;
  }
  std::array<u32, 7> block = VsBlock(MakeProgram(0x100, 1, 0x1111));
  block[3] = 4 << 1;  // rsrc2: 4 user SGPRs
  // setter (29) + SET_SH_REG of 0x4c-0x4f (6) + draw (10)
  std::vector<u32> words(29 + 6 + 10);
  for (u32 i = 0; i < (1u << 20); ++i) {
    ASSERT_EQ(sceGnmSetVsShader(words.data(), 29, block.data(), 0), 0);
    u32 *set = words.data() + 29;
    set[0] = 0xc0047600;
    set[1] = 0x4c;
    ASSERT_EQ(sceGnmDrawIndex(words.data() + 35, 10, 3, 0x1000, 0, 0), 0);
  }
}

}  // namespace
