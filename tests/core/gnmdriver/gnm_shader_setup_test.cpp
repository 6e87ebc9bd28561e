// Shader setup builders: golden words, the checks and their messages, the
// Update variants' NOP-carried context registers reaching the register file
// through the command processor, the embedded programs (disassembled by
// LLVM).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "liverpool_fixture.h"
#include "support/subprocess.h"

namespace gnm_shader_setup_test {
namespace {

using namespace Libraries::GnmDriver;
// Runs each shader setup builder into a buffer prefilled with this marker, so a word the builder
// did not write is still recognisable afterwards. Golden tests compare the packets word for word,
// and derive what an Update variant should emit by rewriting its Set twin's packets. A fixture
// then submits both variants to the command processor and compares the resulting register files.
// The last tests assemble shader listings with LLVM and compare them with the embedded programs,
// then check that the setters point at those programs.
constexpr u32 S = 0xdeadbeef;

// Register blocks as the builders take them: words 0 and 1 are the program address, 2 and 3 the
// two resource words, and the rest stage-specific registers. Those later values differ from each
// other within a block, so a swapped pair shows up in the golden words. In kVs, word 4 goes to
// 0x1b1, word 5 to 0x1c3 and word 6 to 0x207.
constexpr u32 kVs[7] = {0x100, 0, 0x002c0001, 0x14, 0x3, 0x4, 0x8};
constexpr u32 kPs[12] = {0x200, 0, 0x11, 0x22, 0x1, 0x5, 0x2, 0x3, 0x7, 0x9, 0x10, 0xf};
constexpr u32 kGs[7] = {0x300, 0, 0x11, 0x22, 0x5, 0x6, 0x7};
constexpr u32 kHs[7] = {0x400, 0, 0x11, 0x22, 0xa, 0xb, 0xc};
constexpr u32 kCs[7] = {0x500, 0, 0x03000040, 0x22, 64, 2, 1};
constexpr u32 kLs[4] = {0x600, 0, 0x03000000, 0x22};

// The buffer has one dword more than the size given to the builder. It is cut off before
// returning, so callers compare exactly size words.
std::vector<u32> Build(u32 size, const std::function<s32(u32 *)> &build, s32 *result) {
  std::vector<u32> words(size + 1, S);
  *result = build(words.data());
  words.resize(size);
  return words;
}

// The Set twin's words with each SET_CONTEXT_REG turned into a NOP of the
// same length carrying the register offset.
std::vector<u32> AsUpdate(std::vector<u32> words) {
  for (size_t at = 0; at < words.size();) {
    const u32 header = words[at];
    // Matches a type-3 header with opcode 0x69 and leaves bits 16-23, the low part of the count,
    // free. Opcode 0x76 packets, which set shader registers, pass through unchanged.
    if ((header & 0xff00ff00) == 0xc0006900) {
      // The count is kept, so every later packet stays at the same index: 0xc0016900 becomes
      // 0xc0011000.
      words[at] = (header & 0x00ff0000) | 0xc0001000;
      // The register offset stays in the low bits under a tag: 0x207 becomes 0xc01e0207.
      words[at + 1] |= 0xc01e0000;
    }
    // The count field is the body length minus one, so a packet spans count + 2 dwords: 0xc0027600
    // has count 2 and takes 4. The closing NOP spans the marker words as well, so they are never
    // read as headers.
    at += ((header >> 16) & 0x3fff) + 2;
  }
  return words;
}

TEST(GnmShaderSetup, GoldenWords) {
  s32 result = 1;
  const auto vs = Build(
      29, [](u32 *b) { return sceGnmSetVsShader(b, 29, kVs, 0x01000000); }, &result);
  EXPECT_EQ(result, 0);
  // The modifier 0x01000000 is merged into word 2 of the block, turning 0x002c0001 into
  // 0x012c0001.
  std::vector<u32> expected = {0xc0027600, 0x48,       0x100,      0,          0xc0027600,
                               0x4a,       0x012c0001, 0x14,       0xc0016900, 0x207,
                               0x8,        0xc0016900, 0x1b1,      0x3,        0xc0016900,
                               0x1c3,      0x4,        0xc00a1000, 0};
  // The closing NOP at index 17 has count 10 and so covers 12 dwords, up to the full 29. Only its
  // header and first body word are written; the rest must still hold the marker.
  expected.resize(29, S);
  EXPECT_EQ(vs, expected);
  const auto update = Build(
      29, [](u32 *b) { return sceGnmUpdateVsShader(b, 29, kVs, 0x01000000); }, &result);
  EXPECT_EQ(update, AsUpdate(expected));
  // Literal values as well, so that the expectation does not rest on AsUpdate alone.
  EXPECT_EQ(update[8], 0xc0011000u);
  EXPECT_EQ(update[9], 0xc01e0207u);

  const auto gs = Build(
      29, [](u32 *b) { return sceGnmSetGsShader(b, 29, kGs); }, &result);
  std::vector<u32> gs_expected = {
      0xc0027600, 0x88,       0x300, 0, 0xc0027600, 0x8a,  0x11, 0x22,       0xc0016900, 0x2e5,
      5,          0xc0016900, 0x29b, 6, 0xc0016900, 0x2e4, 7,    0xc00a1000, 0};
  gs_expected.resize(29, S);
  EXPECT_EQ(gs, gs_expected);
  const auto gs_update = Build(
      29, [](u32 *b) { return sceGnmUpdateGsShader(b, 29, kGs); }, &result);
  EXPECT_EQ(gs_update, AsUpdate(gs_expected));
  EXPECT_EQ(gs_update[9], 0xc01e02e5u);
  EXPECT_EQ(gs_update[12], 0xc01e029bu);
  EXPECT_EQ(gs_update[15], 0xc01e02e4u);

  const auto hs = Build(
      30, [](u32 *b) { return sceGnmSetHsShader(b, 30, kHs, 0x77); }, &result);
  // Words 5 and 6 of the block share one packet starting at 0x286, while word 4 goes to 0x2db. The
  // separate argument 0x77 lands in 0x2d6.
  std::vector<u32> hs_expected = {
      0xc0027600, 0x108, 0x400,      0,     0xc0027600, 0x10a,      0x11,  0x22, 0xc0026900, 0x286,
      0xb,        0xc,   0xc0016900, 0x2db, 0xa,        0xc0016900, 0x2d6, 0x77, 0xc00a1000, 0};
  hs_expected.resize(30, S);
  EXPECT_EQ(hs, hs_expected);
  EXPECT_EQ(Build(
                30, [](u32 *b) { return sceGnmUpdateHsShader(b, 30, kHs, 0x77); }, &result),
            AsUpdate(hs_expected));

  const auto cs = Build(
      25, [](u32 *b) { return sceGnmSetCsShaderWithModifier(b, 25, kCs, 0x80); }, &result);
  // The modifier 0x80 replaces the 0x40 in the block's 0x03000040 but leaves bits 24-25 alone,
  // giving 0x03000080.
  std::vector<u32> cs_expected = {0xc0027600, 0x20c,      0x500, 0,          0xc0027600,
                                  0x212,      0x03000080, 0x22,  0xc0037600, 0x207,
                                  64,         2,          1,     0xc00a1000, 0};
  cs_expected.resize(25, S);
  EXPECT_EQ(cs, cs_expected);

  // LS: without bits 24-25 in the modifier, rsrc1's stay.
  const auto ls = Build(
      23, [](u32 *b) { return sceGnmSetLsShader(b, 23, kLs, 0x40); }, &result);
  // Register 0x14b is written twice, first alone and then as the second word of the pair starting
  // at 0x14a, both times with 0x22.
  std::vector<u32> ls_expected = {0xc0027600, 0x148, 0x600,      0,    0xc0017600, 0x14b, 0x22,
                                  0xc0027600, 0x14a, 0x03000040, 0x22, 0xc00a1000, 0};
  ls_expected.resize(23, S);
  EXPECT_EQ(ls, ls_expected);
  // Word 9 is the first resource word. With bit 24 set in the modifier, the block's bits 24-25 are
  // replaced: 0x03000000 becomes 0x01000040.
  EXPECT_EQ(Build(
                23, [](u32 *b) { return sceGnmSetLsShader(b, 23, kLs, 0x01000040); }, &result)[9],
            0x01000040u);

  // The four-word LS block serves here too, as this builder takes only the address and resource
  // words. Its NOP at index 8 covers the remaining 12 of 20 dwords.
  const auto es = Build(
      20, [](u32 *b) { return sceGnmSetEsShader(b, 20, kLs, 0); }, &result);
  EXPECT_EQ(es[0], 0xc0027600u);
  EXPECT_EQ(es[1], 0xc8u);
  EXPECT_EQ(es[5], 0xcau);
  EXPECT_EQ(es[8], 0xc00a1000u);

  // Pixel shaders, and the null pixel shader of each flavour.
  const auto ps = Build(
      40, [](u32 *b) { return sceGnmSetPsShader(b, 40, kPs); }, &result);
  EXPECT_EQ(ps[28], 0xc00a1000u);
  EXPECT_EQ(ps[8], 0xc0026900u);
  EXPECT_EQ(ps[9], 0x1c4u);
  // With a real block, the 350 Update variant is held to the converted words of the plain Set
  // builder.
  EXPECT_EQ(Build(
                40, [](u32 *b) { return sceGnmUpdatePsShader350(b, 40, kPs); }, &result),
            AsUpdate(ps));
  // A null block is valid for pixel shaders: the address and register 0x203 are set to zero, and a
  // 33-dword NOP fills the buffer from index 7 to 40.
  std::vector<u32> null_ps = {0xc0027600, 8, 0, 0, 0xc0016900, 0x203, 0, 0xc01f1000, 0};
  null_ps.resize(40, S);
  EXPECT_EQ(Build(
                40, [](u32 *b) { return sceGnmSetPsShader(b, 40, nullptr); }, &result),
            null_ps);
  EXPECT_EQ(result, 0);
  // Spelled out because AsUpdate cannot produce it: 0x203 travels in a NOP, but 0x8f is still set
  // by an ordinary context register packet.
  std::vector<u32> null_ps350 = {0xc0027600, 8,          0,    0,   0xc0011000, 0xc01e0203,
                                 0,          0xc0016900, 0x8f, 0xf, 0xc01c1000, 0};
  null_ps350.resize(40, S);
  EXPECT_EQ(Build(
                40, [](u32 *b) { return sceGnmUpdatePsShader350(b, 40, nullptr); }, &result),
            null_ps350);
}

// Each rejected call must give its exact result code, leave the buffer untouched and log either
// the named error or no error at all.
TEST(GnmShaderSetup, ChecksAndMessages) {
  struct Case {
    const char *what;
    std::function<s32(u32 *)> build;
    s32 result;
    const char *message;  // null: nothing logged at Error
  };
  // Word 1 is the high part of the program address, and a non-zero value there is refused.
  const u32 high_vs[7] = {0x100, 1, 0, 0, 0, 0, 0};
  const u32 high_ps[12] = {0x100, 1};
  // The size cases are one dword short: VS needs 29 and HS needs 30. Modifier limits differ by
  // stage, as bit 24 is accepted for VS and LS but refused for CS. Unknown embedded ids answer
  // kUnknownShader where the other checks answer -1.
  const Case cases[] = {
      {"VS size 28", [](u32 *b) { return sceGnmSetVsShader(b, 28, kVs, 0); }, -1, nullptr},
      {"VS null cmdbuf", [](u32 *) { return sceGnmSetVsShader(nullptr, 29, kVs, 0); }, -1, nullptr},
      {"VS null block", [](u32 *b) { return sceGnmSetVsShader(b, 29, nullptr, 0); }, -1,
       "Null pointer passed as argument"},
      {"VS modifier 0x400", [](u32 *b) { return sceGnmSetVsShader(b, 29, kVs, 0x400); }, -1,
       "Invalid modifier mask"},
      {"VS high word", [&](u32 *b) { return sceGnmSetVsShader(b, 29, high_vs, 0); }, -1,
       "Invalid shader address"},
      {"CS modifier bit 24",
       [](u32 *b) { return sceGnmSetCsShaderWithModifier(b, 25, kCs, 0x01000000); }, -1,
       "Invalid modifier mask."},
      {"CS null block", [](u32 *b) { return sceGnmSetCsShader(b, 25, nullptr); }, -1,
       "Null pointer in shader registers."},
      {"PS high word", [&](u32 *b) { return sceGnmSetPsShader(b, 40, high_ps); }, -1,
       "Invalid shader address."},
      {"HS size 29", [](u32 *b) { return sceGnmUpdateHsShader(b, 29, kHs, 0); }, -1, nullptr},
      {"GS null block", [](u32 *b) { return sceGnmUpdateGsShader(b, 29, nullptr); }, -1,
       "Null pointer passed as argument"},
      {"LS modifier 0x400", [](u32 *b) { return sceGnmSetLsShader(b, 23, kLs, 0x400); }, -1,
       "Invalid modifier mask"},
      {"embedded PS id 2", [](u32 *b) { return sceGnmSetEmbeddedPsShader(b, 40, 2, 0); },
       kUnknownShader, "Unknown shader id 2"},
      {"embedded VS id 1", [](u32 *b) { return sceGnmSetEmbeddedVsShader(b, 29, 1, 0); },
       kUnknownShader, "Unknown shader id 1"},
  };
  for (const Case &c : cases) {
    // 64 dwords is more than any size passed below, so a write past the claimed size would be seen
    // too.
    std::vector<u32> words(64, S);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.build(words.data()), c.result) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(words, std::vector<u32>(64, S)) << c.what << ": wrote";
    if (c.message != nullptr) {
      EXPECT_NE(err.find(std::string("<Error> ")), std::string::npos) << c.what << err;
      // Matching from the colon to the newline compares the whole message, so "Invalid modifier
      // mask" and "Invalid modifier mask." count as different.
      EXPECT_NE(err.find(std::string(": ") + c.message + "\n"), std::string::npos) << c.what << err;
    } else {
      EXPECT_EQ(err.find("<Error>"), std::string::npos) << c.what << err;
    }
  }
  // A larger span is accepted; only 29 dwords are filled.
  std::vector<u32> words(40, S);
  EXPECT_EQ(sceGnmSetVsShader(words.data(), 40, kVs, 0), 0);
  EXPECT_EQ(words[17], 0xc00a1000u);
  EXPECT_EQ(words[29], S);
}

// The pair must agree: what the Update variants carry in NOPs reaches the
// same context registers as the Set variants' packets.
class GnmShaderParse : public test::LiverpoolTest {
 protected:
  // Builds one command buffer, runs it through the processor and returns a copy of the whole
  // register file, so the next call's clearing cannot disturb an earlier result.
  std::vector<u32> Parse(const std::function<void(u32 *)> &build, u32 size) {
    std::vector<u32> words(size, 0);
    build(words.data());
    // Without clearing, a register left over from the previous variant would hide a write that the
    // current one fails to make.
    std::fill_n(liverpool->regs.WritableWords(), AmdGpu::kNumRegs, 0);
    liverpool->SubmitGfx(words, {});
    // The words must stay alive until the processor is idle. This is EXPECT and not ASSERT because
    // a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(WaitIdle());
    return std::vector<u32>(liverpool->regs.reg_array.begin(), liverpool->regs.reg_array.end());
  }
};

TEST_F(GnmShaderParse, UpdateVariantsWriteTheSameRegisters) {
  struct Pair {
    const char *what;
    u32 size;
    std::function<void(u32 *)> set, update;
    // Offsets from the context register base, compared one by one so that a failure names the
    // register.
    std::vector<u32> context_regs;
  } pairs[] = {
      {"VS",
       29,
       [](u32 *b) { sceGnmSetVsShader(b, 29, kVs, 0); },
       [](u32 *b) { sceGnmUpdateVsShader(b, 29, kVs, 0); },
       {0x207, 0x1b1, 0x1c3}},
      {"PS",
       40,
       [](u32 *b) { sceGnmSetPsShader(b, 40, kPs); },
       [](u32 *b) { sceGnmUpdatePsShader(b, 40, kPs); },
       {0x1c4, 0x1c5, 0x1b3, 0x1b4, 0x1b6, 0x1b8, 0x203, 0x8f}},
      {"PS350",
       40,
       [](u32 *b) { sceGnmSetPsShader350(b, 40, kPs); },
       [](u32 *b) { sceGnmUpdatePsShader350(b, 40, kPs); },
       {0x1c4, 0x203, 0x8f}},
      {"null PS350",
       40,
       [](u32 *b) { sceGnmSetPsShader350(b, 40, nullptr); },
       [](u32 *b) { sceGnmUpdatePsShader350(b, 40, nullptr); },
       {0x203, 0x8f}},
      {"GS",
       29,
       [](u32 *b) { sceGnmSetGsShader(b, 29, kGs); },
       [](u32 *b) { sceGnmUpdateGsShader(b, 29, kGs); },
       {0x2e5, 0x29b, 0x2e4}},
      {"HS",
       30,
       [](u32 *b) { sceGnmSetHsShader(b, 30, kHs, 0x77); },
       [](u32 *b) { sceGnmUpdateHsShader(b, 30, kHs, 0x77); },
       {0x286, 0x287, 0x2db, 0x2d6}},
  };
  for (const Pair &p : pairs) {
    const auto set = Parse(p.set, p.size);
    const auto update = Parse(p.update, p.size);
    for (u32 reg : p.context_regs) {
      // Context registers start at 0xa000 in the register file, so offset 0x207 is read at 0xa207.
      EXPECT_EQ(update[0xa000 + reg], set[0xa000 + reg])
          << p.what << " register " << std::hex << reg;
    }
    // Also catches a register outside the list that only one of the variants touched.
    EXPECT_EQ(update, set) << p.what;
  }
  // The parsed Set packets hold the block's values.
  const auto vs = Parse([](u32 *b) { sceGnmUpdateVsShader(b, 29, kVs, 0); }, 29);
  // Equality alone would hold if neither variant wrote anything, so known values are checked as
  // well. 0x207 and 0x1b1 come from words 6 and 4 of kVs, carried here by NOPs.
  EXPECT_EQ(vs[0xa000 + 0x207], 0x8u);
  EXPECT_EQ(vs[0xa000 + 0x1b1], 0x3u);
  EXPECT_EQ(vs[0x2c00 + 0x48], 0x100u);
}

// The embedded programs are the GCN code of these listings: LLVM's
// assembler for bonaire encodes each listing to the program's words, which
// end in s_endpgm before the information block. (LLVM 14 cannot
// disassemble this generation, so the listing is assembled instead.) The
// first instruction's literal is written as a placeholder, since LLVM would
// encode 7 or 3 inline; its value is checked on its own. An export leaves
// its disabled channels' register fields to the program.
struct Listing {
  const char *what;
  std::span<const u32> words;
  const char *text;
  u32 literal;
  // A word without an entry is compared in all 32 bits.
  std::vector<std::pair<size_t, u32>> masks;  // word index, bits compared
};

// Writes the listing to a scratch file, runs llvm-mc on it and collects the bytes from the
// encoding comments in its output. A failed run gives an empty vector, with the tool's error text
// left in error.
std::vector<u32> Assemble(const std::string &text, std::string *error) {
  const std::string path = testing_support::ScratchPath("embedded.s");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // assembler starts.
  std::ofstream(path) << text;
  const auto run = testing_support::RunProgram(
      {TOVI_LLVM_MC, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding", path});
  std::remove(path.c_str());
  *error = run.err;
  std::vector<u8> bytes;
  // With -show-encoding the assembler prints a bracketed byte list after each instruction; the
  // group captures what is inside the brackets.
  const std::regex encoding(R"(encoding: \[([^\]]*)\])");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), encoding), end; it != end; ++it) {
    std::istringstream list((*it)[1].str());
    for (std::string byte; std::getline(list, byte, ',');) {
      bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
    }
  }
  std::vector<u32> words(bytes.size() / 4);
  // The bytes are listed lowest first, which matches a little-endian host: 0x00,0x00,0x81,0xbf
  // becomes 0xbf810000.
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return run.status == 0 ? words : std::vector<u32>{};
}

TEST(GnmEmbeddedShaders, ListingsAssembleToThePrograms) {
  if (std::string(TOVI_LLVM_MC).empty()) GTEST_SKIP() << "llvm-mc was not found at configure time";
  // The vertex listing computes x as 2 * (id & 1) - 1 and y as (id & -2) - 1. Vertex ids 0 to 3
  // therefore give (-1,-1), (1,-1), (-1,1) and (1,1), the four corners of clip space.
  const Listing listings[] = {
      {"VS 0: corners of a screen-covering rectangle",
       EmbeddedVsProgram(),
       "s_mov_b32 vcc_hi, 0x7fffffff\n"
       "v_and_b32 v1, 1, v0\n"
       "v_lshlrev_b32 v1, 1, v1\n"
       "v_and_b32 v0, -2, v0\n"
       "v_add_i32 v1, vcc, -1, v1\n"
       "v_add_i32 v0, vcc, -1, v0\n"
       "v_cvt_f32_i32 v1, v1\n"
       "v_cvt_f32_i32 v0, v0\n"
       "v_mov_b32 v2, 0\n"
       "v_mov_b32 v3, 1.0\n"
       "exp pos0 v1, v0, v2, v3 done\n"
       "exp param0 v3, v3, v3, v3\n"
       "s_endpgm\n",
       7,
       {}},
      {"PS 0: zero as packed halves",
       EmbeddedPsProgram(0),
       "s_mov_b32 vcc_hi, 0x7fffffff\n"
       "v_mov_b32 v0, 0\n"
       "v_cvt_pkrtz_f16_f32 v0, v0, v0\n"
       "s_nop 0\n"
       "exp mrt0 v0, v0, v0, v0 done compr vm\n"
       "s_endpgm\n",
       3,
       {}},
      {"PS 1: zero to red and green",
       EmbeddedPsProgram(1),
       "s_mov_b32 vcc_hi, 0x7fffffff\n"
       "v_mov_b32 v2, 0\n"
       "exp mrt0 v2, v2, off, off done vm\n"
       "s_endpgm\n",
       3,
       {{4, 0x0000ffff}}},
  };
  for (const Listing &l : listings) {
    std::string error;
    const std::vector<u32> assembled = Assemble(l.text, &error);
    ASSERT_FALSE(assembled.empty()) << l.what << error;
    // Seven dwords of information block follow the code. Asserting the exact size keeps the
    // indexing below within the program.
    ASSERT_EQ(assembled.size() + 7, l.words.size()) << l.what;
    EXPECT_EQ(assembled.back(), 0xbf810000u) << l.what << ": s_endpgm last";
    EXPECT_EQ(l.words[1], l.literal) << l.what;
    for (size_t i = 0; i < assembled.size(); ++i) {
      // Word 1 follows the opcode word of the first s_mov_b32, and the listing holds only the
      // placeholder 0x7fffffff there.
      if (i == 1) continue;  // the literal
      u32 mask = ~0u;
      for (const auto &[index, bits] : l.masks) {
        // In PS 1 the move of the literal takes words 0-1, the next move word 2 and the export
        // words 3-4. Word 4 holds one register byte per channel, so 0x0000ffff keeps just the two
        // enabled channels.
        if (index == i) mask = bits;
      }
      EXPECT_EQ(l.words[i] & mask, assembled[i] & mask) << l.what << ", word " << i;
    }
    // The information block follows: "OrbShdr", version 7.
    EXPECT_EQ(l.words[assembled.size()], 0x5362724fu);
    EXPECT_EQ(l.words[assembled.size() + 1], 0x07726468u);
  }
}

TEST(GnmEmbeddedShaders, SettersWriteTheProgramsAddresses) {
  std::vector<u32> words(40, S);
  ASSERT_EQ(sceGnmSetEmbeddedVsShader(words.data(), 29, 0, 0), 0);
  const u64 vs = reinterpret_cast<u64>(EmbeddedVsProgram().data());
  // The address is stored without its low 8 bits: word 2 takes bits 8-39 and word 3 the bits from
  // 40 up. A program therefore has to start on a 256-byte boundary.
  EXPECT_EQ(words[2], static_cast<u32>(vs >> 8));
  EXPECT_EQ(words[3], static_cast<u32>(vs >> 40));
  EXPECT_EQ(words[6], 0xc0000u);
  // The buffer is reused, so the words checked from here on are those the pixel shader setter
  // wrote over the vertex packets.
  ASSERT_EQ(sceGnmSetEmbeddedPsShader(words.data(), 40, 1, 0), 0);
  EXPECT_EQ(words[2], static_cast<u32>(reinterpret_cast<u64>(EmbeddedPsProgram(1).data()) >> 8));
  EXPECT_EQ(words[6], 0x2000u);
  // The value 3 enables red and green only, the two channels that program 1 exports.
  EXPECT_EQ(words[27], 3u);  // CB_SHADER_MASK
}

}  // namespace
}  // namespace gnm_shader_setup_test
