// The graphics driver's packet builders: golden words for each builder
// (words the builder must leave untouched hold a sentinel), refusals that
// write nothing, and the same streams parsed back by the command processor.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/videoout/video_out.h"
#include "liverpool_fixture.h"
#include "video_out_driver.h"

namespace gnm_builders_test {
namespace {

using namespace Libraries::GnmDriver;
constexpr u32 S = 0xdeadbeef;  // a word the builder does not write

// One case of the golden table. `build` fixes every argument but the buffer, including the size in
// words, and `words` must be exactly that long. Packet lengths can be checked by hand: bits 16-29
// of a header hold the body length less one, so a packet takes that count plus 2 words. DrawIndex
// with size 10 is 0xc0042700 (4 + 2 = 6 words) and the NOP 0xc0021000 (2 + 2 = 4 words).
struct Golden {
  const char *what;
  std::function<s32(u32 *)> build;
  // 0 for the packet builders; the state builders return the number of words they fill, such as 32
  // or 256. The tests use this difference to tell the two kinds apart.
  s32 result;
  std::vector<u32> words;  // the whole span
};

// Serves both as a fresh buffer and as the expected picture of a buffer nobody touched.
std::vector<u32> Fill(size_t n) { return std::vector<u32>(n, S); }

// The table is built once and shared by the golden test and the unwritable-span test, so a case
// added here is run by both and needs a refusal value that follows from its `result`.
const std::vector<Golden> &Goldens() {
  static const std::vector<Golden> goldens = {
      {"DrawIndex",
       [](u32 *b) { return sceGnmDrawIndex(b, 10, 3, 0x12345678, 0, 0); },
       0,
       {0xc0042700, 3, 0x12345678, 0, 3, 0, 0xc0021000, 0, S, S}},
      {"DrawIndex flags 0x20000001",
       [](u32 *b) { return sceGnmDrawIndex(b, 10, 3, 0x100000002ull, 0x20000001, 0); },
       0,
       {0xc0042700, 3, 2, 1, 3, 0, 0xc0021000, 0, S, S}},
      {"DrawIndexAuto",
       [](u32 *b) { return sceGnmDrawIndexAuto(b, 7, 6, 0); },
       0,
       {0xc0012d00, 6, 2, 0xc0021000, 0, S, S}},
      {"DrawIndexOffset",
       [](u32 *b) { return sceGnmDrawIndexOffset(b, 9, 4, 6, 1); },
       0,
       {0xc0033501, 6, 4, 6, 0, 0xc0021000, 0, S, S}},
      {"DrawIndexIndirect stage 2 slot 3",
       [](u32 *b) { return sceGnmDrawIndexIndirect(b, 9, 16, 2, 3, 0, 0); },
       0,
       {0xc0032500, 16, 0x4f, 0, 0, 0xc0021000, 0, S, S}},
      {"DrawIndexIndirectMulti",
       [](u32 *b) { return sceGnmDrawIndexIndirectMulti(b, 11, 32, 5, 4, 1, 2, 0); },
       0,
       {0xc0053800, 32, 0xcd, 0xce, 5, 20, 0, 0xc0021000, 0, S, S}},
      {"DrawIndexIndirectCountMulti",
       [](u32 *b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 8, 7, 0x1000, 6, 1, 1, 0); },
       0,
       {0xc0011000, 0, S, 0xc0089d00, 8, 0x14d, 0x14d, 0x40000000, 7, 0x1000, 0, 20, 0, 0xc0011000,
        0, S}},
      {"DrawIndirect",
       [](u32 *b) { return sceGnmDrawIndirect(b, 9, 0, 0, 5, 6, 1); },
       0,
       {0xc0032401, 0, 5, 6, 2, 0xc0021000, 0, S, S}},
      {"DrawIndirectMulti",
       [](u32 *b) { return sceGnmDrawIndirectMulti(b, 11, 64, 3, 2, 0, 1, 0); },
       0,
       {0xc0052c00, 64, 0, 0x4d, 3, 16, 2, 0xc0021000, 0, S, S}},
      {"DispatchDirect",
       [](u32 *b) { return sceGnmDispatchDirect(b, 9, 4, 2, 1, 0x1f); },
       0,
       {0xc0031503, 4, 2, 1, 0x19, 0xc0021000, 0, S, S}},
      {"DispatchIndirect",
       [](u32 *b) { return sceGnmDispatchIndirect(b, 7, 12, 0); },
       0,
       {0xc0011602, 12, 1, 0xc0021000, 0, S, S}},
      {"DispatchIndirectOnMec",
       [](u32 *b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x200000004ull, 8); },
       0,
       {0xc0021602, 4, 2, 9, 0xc0021000, 0, S, S}},
      {"ComputeWaitOnAddress memory",
       [](u32 *b) { return sceGnmComputeWaitOnAddress(b, 14, 0x10007, 0xff, 0xb, 1); },
       0,
       {0xc0021000, 0, S, S, 0xc0053c00, 0x13, 0x10004, 0, 1, 0xff, 10, 0xc0011000, 0, S}},
      {"ComputeWaitOnAddress register",
       [](u32 *b) { return sceGnmComputeWaitOnAddress(b, 14, 0xffff, 0xff, 3, 1); },
       0,
       {0xc0021000, 0, S, S, 0xc0053c00, 3, 0xffff, 0, 1, 0xff, 10, 0xc0011000, 0, S}},
      {"InsertDingDongMarker",
       [](u32 *b) { return sceGnmInsertDingDongMarker(b, 4); },
       0,
       {0xc0021000, 0, 0, 0}},
      {"InsertPopMarker",
       [](u32 *b) { return sceGnmInsertPopMarker(b, 6); },
       0,
       {0xc0041000, 0x68750002, 0, 0, 0, 0}},
      {"InsertPushMarker of 3 bytes",
       [](u32 *b) { return sceGnmInsertPushMarker(b, 6, "abc"); },
       0,
       {0xc0041000, 0x68750001, 0x00636261, 0, 0, 0}},
      {"InsertPushMarker empty",
       [](u32 *b) { return sceGnmInsertPushMarker(b, 6, ""); },
       0,
       {0xc0041000, 0x68750001, 0, 0, 0, 0}},
      {"InsertSetMarker of 4 bytes",
       [](u32 *b) { return sceGnmInsertSetMarker(b, 9, "abcd"); },
       0,
       {0xc0071000, 0x68750003, 0x64636261, 0, 0, 0, 0, 0, 0}},
      // n = 3 + 4 = 7: the colour right after the 2n-byte label (bytes 14-17
      // of the text area, unaligned).
      {"InsertPushColorMarker",
       [](u32 *b) { return sceGnmInsertPushColorMarker(b, 9, "ab", 0x11223344); },
       0,
       {0xc0071000, 0x6875000e, 0x00006261, 0, 0, 0x33440000, 0x1122, 0, 0}},
      {"SetVgtControl",
       [](u32 *b) { return sceGnmSetVgtControl(b, 3, 0x1f, 1, 1); },
       0,
       {0xc0016900, 0x2aa, 0x1001f}},
      {"ResetVgtControl",
       [](u32 *b) { return sceGnmResetVgtControl(b, 3); },
       0,
       {0xc0016900, 0x2aa, 0xff}},
      {"DrawInitToDefaultContextState",
       [](u32 *b) { return static_cast<s32>(sceGnmDrawInitToDefaultContextState(b, 32)); }, 32,
       [] {
         // Five packets of 3, 2, 2, 3 and 3 words make 13, then the NOP 0xc0111000 covers 0x11 + 2
         // = 19 more, which gives the full 32.
         std::vector<u32> w = {0xc0012800, 0x80000000, 0x80000000, 0xc0001200, 0,
                               0xc0002f00, 1,          0xc0016900, 0x102,      0,
                               0xc0016900, 0x202,      0xcc0010,   0xc0111000, 0};
         // The rest of the NOP's body stays unwritten, so the expected words there are sentinels
         // rather than zeros.
         w.resize(32, S);
         return w;
       }()},
      {"DispatchInitDefaultHardwareState",
       [](u32 *b) { return static_cast<s32>(sceGnmDispatchInitDefaultHardwareState(b, 256)); }, 256,
       [] {
         // Three 3-word packets and one of 7 words put the closing NOP at word 16. Its header
         // 0xc0ee1000 covers 0xee + 2 = 240 words, and 16 + 240 = 256.
         std::vector<u32> w = {0xc0017602, 0x216, 0xffffffff, 0xc0017602, 0x217,      0xffffffff,
                               0xc0017602, 0x215, 0x170,      0xc0055800, 0x28000000, 0,
                               0,          0,     0,          10,         0xc0ee1000, 0};
         w.resize(256, S);
         return w;
       }()},
  };
  return goldens;
}

TEST(GnmBuilders, GoldenWords) {
  for (const Golden &g : Goldens()) {
    // Two words more than the case needs: they keep the sentinel unless a builder runs past the
    // size it was given.
    auto buffer = Fill(g.words.size() + 2);
    EXPECT_EQ(g.build(buffer.data()), g.result) << g.what;
    // The guard words are cut off here so that the comparison covers just the span. Sentinels
    // inside `words` still count: a builder that writes into a gap it should leave alone fails.
    const std::vector<u32> span(buffer.begin(), buffer.begin() + g.words.size());
    EXPECT_EQ(span, g.words) << g.what;
    EXPECT_EQ(buffer[g.words.size()], S) << g.what << ": wrote past its span";
  }
}

// A span the game cannot write (read-only, inaccessible, or running from a
// writable page into a read-only one) is refused like a bad argument: -1, or
// 0 for the state builders. The builders write through the guest copy and
// never fault.
TEST(GnmBuilders, SpansTheGameCannotWriteAreRefused) {
  // The largest golden span is 256 words, or 1024 bytes, so a span that starts on a page boundary
  // stays within that one page.
  constexpr size_t kPage = 4096;
  // Mapped as one block so that the pages are neighbours: page 0 stays writable, page 1 becomes
  // read-only and page 2 loses all access. The straddling case relies on page 0 lying directly
  // before page 1.
  void *mapping =
      mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto *pages = static_cast<u8 *>(mapping);
  ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_READ), 0);
  ASSERT_EQ(mprotect(pages + 2 * kPage, kPage, PROT_NONE), 0);
  for (const Golden &g : Goldens()) {
    // A packet builder succeeds with 0 and refuses with -1. A state builder succeeds with its size
    // and refuses with 0, so a golden result of 32 or 256 turns into an expected 0.
    const s32 refused = g.result == 0 ? -1 : 0;
    EXPECT_EQ(g.build(reinterpret_cast<u32 *>(pages + kPage)), refused) << g.what << " read-only";
    EXPECT_EQ(g.build(reinterpret_cast<u32 *>(pages + 2 * kPage)), refused)
        << g.what << " inaccessible";
    // Only the span's first word lies on the writable page.
    u32 *straddling = reinterpret_cast<u32 *>(pages + kPage) - 1;
    // The span starts 4 bytes before the read-only page, so its first word could be written. A
    // check of the start address alone would accept it; the whole span has to be examined before
    // anything is written.
    EXPECT_EQ(g.build(straddling), refused) << g.what << " straddling";
  }
  munmap(mapping, 4 * kPage);
}

// Refusals: -1 (or 0 for the state builders) and not one word written.
TEST(GnmBuilders, RefusalsWriteNothing) {
  // Like a golden case but without expected words, since a refused call must leave the buffer as
  // it was.
  struct Refusal {
    const char *what;
    std::function<s32(u32 *)> build;
    s32 result;
  } refusals[] = {
      {"DrawIndex odd address", [](u32 *b) { return sceGnmDrawIndex(b, 10, 3, 0x1001, 0, 0); }, -1},
      {"DrawIndex address 0", [](u32 *b) { return sceGnmDrawIndex(b, 10, 3, 0, 0, 0); }, -1},
      {"DrawIndex size 9", [](u32 *b) { return sceGnmDrawIndex(b, 9, 3, 0x1000, 0, 0); }, -1},
      {"DrawIndex size 11", [](u32 *b) { return sceGnmDrawIndex(b, 11, 3, 0x1000, 0, 0); }, -1},
      {"DrawIndex flags 2", [](u32 *b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 2, 0); }, -1},
      {"DrawIndexAuto flags 0x10000000",
       [](u32 *b) { return sceGnmDrawIndexAuto(b, 7, 3, 0x10000000); }, -1},
      {"DrawIndexIndirect stage 7",
       [](u32 *b) { return sceGnmDrawIndexIndirect(b, 9, 0, 7, 0, 0, 0); }, -1},
      {"DrawIndexIndirect slot 16",
       [](u32 *b) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 16, 0, 0); }, -1},
      {"DrawIndexIndirectMulti stage 0",
       [](u32 *b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 0, 0, 0, 0); }, -1},
      {"DrawIndexIndirectMulti stage 3",
       [](u32 *b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }, -1},
      {"DrawIndexIndirectCountMulti stage 5",
       [](u32 *b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 5, 0, 0, 0); }, -1},
      {"DispatchDirect 0x80000000",
       [](u32 *b) { return sceGnmDispatchDirect(b, 9, 0x80000000, 1, 1, 0); }, -1},
      {"DispatchIndirectOnMec address 0",
       [](u32 *b) { return sceGnmDispatchIndirectOnMec(b, 8, 0, 0); }, -1},
      {"DispatchIndirectOnMec address 2",
       [](u32 *b) { return sceGnmDispatchIndirectOnMec(b, 8, 2, 0); }, -1},
      {"PushMarker size 7", [](u32 *b) { return sceGnmInsertPushMarker(b, 7, "abc"); }, -1},
      {"PushMarker null text", [](u32 *b) { return sceGnmInsertPushMarker(b, 6, nullptr); }, -1},
      {"SetVgtControl group 256", [](u32 *b) { return sceGnmSetVgtControl(b, 3, 256, 0, 0); }, -1},
      {"SetVgtControl mode 2", [](u32 *b) { return sceGnmSetVgtControl(b, 3, 1, 2, 0); }, -1},
      {"WaitFlipDone handle 2", [](u32 *b) { return sceGnmInsertWaitFlipDone(b, 7, 2, 0); }, -1},
      {"WaitFlipDone index 16", [](u32 *b) { return sceGnmInsertWaitFlipDone(b, 7, 1, 16); }, -1},
      {"WaitFlipDone size 6", [](u32 *b) { return sceGnmInsertWaitFlipDone(b, 6, 1, 0); }, -1},
      {"DrawInitDefaultHardwareState 255",
       [](u32 *b) { return static_cast<s32>(sceGnmDrawInitDefaultHardwareState(b, 255)); }, 0},
      {"DrawInitToDefaultContextState 33",
       [](u32 *b) { return static_cast<s32>(sceGnmDrawInitToDefaultContextState(b, 33)); }, 0},
  };
  for (const Refusal &r : refusals) {
    // Longer than any size passed in the table, so a builder that wrongly accepts a case writes
    // inside the buffer and shows up in the comparison below instead of damaging memory.
    auto buffer = Fill(300);
    EXPECT_EQ(r.build(buffer.data()), r.result) << r.what;
    // The whole buffer is compared, not just the span, so a builder that writes a header first and
    // rejects an argument afterwards fails even though its return value is right.
    EXPECT_EQ(buffer, Fill(300)) << r.what;
  }
  // A null buffer cannot go through the table, whose loop always supplies a real one. The other
  // arguments are valid, so the refusal can come only from the pointer.
  EXPECT_EQ(sceGnmInsertWaitFlipDone(nullptr, 7, 1, 0), -1);
}

TEST(GnmBuilders, WaitFlipDoneWaitsForTheBuffersLabel) {
  test::VideoOut();
  u64 labels = 0;
  ASSERT_EQ(Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 16);
  auto buffer = Fill(7);
  ASSERT_EQ(sceGnmInsertWaitFlipDone(buffer.data(), 7, 1, 3), 0);
  // Labels are 8 bytes each, so buffer index 3 lies at 3 * 8 = 24 bytes from the first. The
  // refusal table shows index 16 rejected, in line with the 16 returned above.
  const u64 label = labels + 24;
  // The label address is split into its low and high halves. 0x13 is compare function 3 plus the
  // bit 0x10 that selects memory, as in the two ComputeWaitOnAddress cases; the reference value is
  // 0 and the mask takes all 32 bits.
  EXPECT_EQ(buffer, (std::vector<u32>{0xc0053c00, 0x13, static_cast<u32>(label),
                                      static_cast<u32>(label >> 32), 0, 0xffffffff, 10}));
}

// The hardware-state variants: sizes of their tables, where their trailing
// NOP lands, and the values that set them apart.
TEST(GnmBuilders, DefaultHardwareStates) {
  struct Variant {
    u32 (*build)(u32 *, u32);
    // Index of the closing NOP, which also marks the end of the register packets. With the header
    // in `nop` it must fill up 256 words: 127 + 0x7f + 2, 130 + 0x7c + 2 and 136 + 0x76 + 2 all
    // give 256.
    u32 nop_at;
    u32 nop;
    u32 pa_sc_mode_cntl_1;
    u32 rsrc3_vs;
  } variants[] = {
      {sceGnmDrawInitDefaultHardwareState, 127, 0xc07f1000, 0x6000000, 0x1ff},
      {sceGnmDrawInitDefaultHardwareState175, 127, 0xc07f1000, 0x6020000, 0x1ff},
      {sceGnmDrawInitDefaultHardwareState200, 130, 0xc07c1000, 0x6020000, 0x1701fd},
      {sceGnmDrawInitDefaultHardwareState350, 136, 0xc0761000, 0x6020000, 0x1701fd},
  };
  for (const Variant &v : variants) {
    auto buffer = Fill(300);
    // The builder is offered 300 words but reports the 256 it uses, so a larger buffer is accepted
    // and the return value is not an echo of the argument.
    ASSERT_EQ(v.build(buffer.data(), 300), 256u);
    // The common start is three whole packets of 3, 2 and 7 words. That is why the walk below can
    // begin at word 12 and find a header there.
    const std::vector<u32> prefix(buffer.begin(), buffer.begin() + 12);
    EXPECT_EQ(prefix, (std::vector<u32>{0xc0012800, 0x80000000, 0x80000000, 0xc0001200, 0,
                                        0xc0055800, 0x2ec47fc0, 0xffffffff, 0, 0, 0, 10}));
    EXPECT_EQ(buffer[v.nop_at], v.nop);
    // The first body word of the NOP is written as 0; the sentinels begin after it.
    EXPECT_EQ(buffer[v.nop_at + 1], 0u);
    EXPECT_EQ(buffer[v.nop_at + 2], S);  // the NOP's body is not written
    // Whole packets from dw12 up to the NOP.
    u32 at = 12;
    while (at < v.nop_at) at += ((buffer[at] >> 16) & 0x3fff) + 2;
    // Each step adds a packet's own length, so a header with a wrong count makes the walk
    // overshoot or read a value as a header, and it would then not stop exactly on the NOP.
    EXPECT_EQ(at, v.nop_at);
    for (u32 i = 12; i < v.nop_at; ++i) {
      // A one-register packet is header, register offset, value, so the value is two words after
      // the header. The scan goes word by word and matches header and offset together.
      if (buffer[i] == 0xc0016900 && buffer[i + 1] == 0x293) {
        EXPECT_EQ(buffer[i + 2], v.pa_sc_mode_cntl_1);
      }
      if (buffer[i] == 0xc0017600 && buffer[i + 1] == 0x046) {
        EXPECT_EQ(buffer[i + 2], v.rsrc3_vs);
      }
    }
  }
  // Start-of-frame states by SDK version: CLEAR_STATE and the table.
  struct Sdk {
    // The versions sit on both sides of each change: 0x1FFFFFF is the last before 0x2000000, and
    // 0x3FFFFFF the last before 0x4000000.
    u32 version;
    // These agree with the variants above: packets from word 12 to the NOP plus the 2 words of
    // CLEAR_STATE. 127 - 12 + 2 = 117, 130 - 12 + 2 = 120 and 136 - 12 + 2 = 126.
    size_t dwords;
  } sdks[] = {{0x1FFFFFF, 117}, {0x2000000, 120}, {0x3FFFFFF, 120}, {0x4000000, 126}};
  for (const Sdk &s : sdks) EXPECT_EQ(StartOfFrameState(s.version).size(), s.dwords) << s.version;
}

TEST(GnmBuilders, DefaultContextStateBySdkVersion) {
  auto buffer = Fill(256);
  ASSERT_EQ(sceGnmDrawInitToDefaultContextState400(buffer.data(), 256), 256u);
  // The NOP at word 96 covers 0x9e + 2 = 160 words, which completes 256. Unlike in the hardware
  // states, not even its first body word is written.
  EXPECT_EQ(buffer[96], 0xc09e1000u);
  EXPECT_EQ(buffer[97], S);
  // The version is library state, not an argument, so the internal calls that follow depend on the
  // last value set here. The size changes from 32 to 256 words exactly at 0x4000000.
  SetSdkVersion(0x3FFFFFF);
  EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
  SetSdkVersion(0x4000000);
  EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
  auto other = Fill(256);
  EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(other.data(), 256), 256u);
  // From that version on the internal command writes the same words as the 400 builder and leaves
  // the same ones untouched.
  EXPECT_EQ(other, buffer);
  // Puts the version back to 0 so that tests run later in this process do not inherit 0x4000000.
  SetSdkVersion(0);
}

// The streams the builders write, parsed by the command processor.
class GnmParse : public test::LiverpoolTest {
 protected:
  // Grows builder by builder and is submitted as one piece, so packets are parsed in the order
  // they were added.
  std::vector<u32> stream;
  // Appends a builder's span of `size` dwords.
  template <typename F>
  void Add(u32 size, F &&build) {
    const size_t at = stream.size();
    // The resize may move the storage, so the pointer for the builder is taken after it, from the
    // saved offset. New words are 0 here, not sentinels.
    stream.resize(at + size, 0);
    // Expects a zero of the builder's own return type, so state builders, which return their size,
    // cannot be added this way. A failed assertion leaves this helper, not the calling test.
    ASSERT_EQ(build(stream.data() + at, size), decltype(build(nullptr, 0)){}) << at;
  }
  // Packets carry register offsets relative to the start of a range, while `regs` is indexed by
  // full number: context register 0x2aa is regs[0xa2aa], and shader register 0x047 in the next
  // helper is regs[0x2c47].
  u32 Context(u32 reg) { return liverpool->regs[0xa000 + reg]; }
  u32 Sh(u32 reg) { return liverpool->regs[0x2c00 + reg]; }
};

TEST_F(GnmParse, DefaultStateDrawsAndMarkers) {
  stream.resize(256);
  // Called directly because it returns 256 on success, which Add would treat as a failure.
  ASSERT_EQ(sceGnmDrawInitDefaultHardwareState350(stream.data(), 256), 256u);
  // The group size goes in the low bits and the mode in bit 16, so 0x3f with mode 1 must read back
  // as 0x1003f.
  Add(3, [](u32 *b, u32 n) { return sceGnmSetVgtControl(b, n, 0x3f, 1, 0); });
  Add(6, [](u32 *b, u32 n) { return sceGnmInsertPushMarker(b, n, "abc"); });
  Add(7, [](u32 *b, u32 n) { return sceGnmDrawIndexAuto(b, n, 6, 0); });
  const u64 indices = guest.Address(0x100);
  Add(10, [&](u32 *b, u32 n) { return sceGnmDrawIndex(b, n, 3, indices, 0, 0); });
  // This packet carries an offset of 2 and a count of 4 but no address. It draws from the index
  // base left by the DrawIndex before it, so the two must stay in this order.
  Add(9, [](u32 *b, u32 n) { return sceGnmDrawIndexOffset(b, n, 2, 4, 0); });
  Add(6, [](u32 *b, u32 n) { return sceGnmInsertPopMarker(b, n); });
  Add(9, [](u32 *b, u32 n) { return sceGnmDispatchDirect(b, n, 4, 2, 1, 0); });
  // The value is stored before the stream is submitted, so the wait for 1 at the end is already
  // met when the parser reaches it and nothing else has to signal it.
  guest.AtomicStore<u32>(0x200, 1);
  const u64 flag = guest.Address(0x200);
  Add(14, [&](u32 *b, u32 n) { return sceGnmComputeWaitOnAddress(b, n, flag, ~0u, 3, 1); });
  liverpool->SubmitGfx(stream, {});
  ASSERT_TRUE(WaitIdle());
  // Marker NOPs reach the renderer only with TOVI_VK_MARKERS; here they
  // are skipped like any other NOP.
  const std::vector<std::string> expected = {
      "Draw(false, 0) indices=6 initiator=0x2 base=0x0",
      fmt::format("Draw(true, 0) indices=3 initiator=0x0 base={:#x}", indices),
      "Draw(true, 2) indices=4 initiator=0x0 base=" + fmt::format("{:#x}", indices),
      "DispatchDirect() groups=4x2x1",
  };
  // The full list is compared in order, so the state packets, markers and wait must not add work
  // calls of their own.
  EXPECT_EQ(raster->WorkCalls(), expected);
  // Registers of the state table and the vertex-grouping control.
  EXPECT_EQ(Context(0x2aa), 0x1003fu);
  EXPECT_EQ(Context(0x293), 0x6020000u);
  EXPECT_EQ(Context(0x296), 0x100u);
  EXPECT_EQ(Context(0x297), 4u);
  EXPECT_EQ(Sh(0x047), 0x1cu);
  EXPECT_EQ(liverpool->regs[0xc000 + 0x200], 0xe0000000u);
}

TEST_F(GnmParse, ColourMarkerReachesTheRendererWithItsColour) {
  // The back action of a marker NOP, as the parser runs it with markers on.
  Add(9, [](u32 *b, u32 n) { return sceGnmInsertPushColorMarker(b, n, "ab", 0x11223344); });
  // Runs the single packet at the start of the stream directly, without a submission, so the
  // recorded call can be read straight away with no wait for idle.
  liverpool->ExecuteGfxPacket(reinterpret_cast<const AmdGpu::PM4Header *>(stream.data()), true);
  ASSERT_EQ(raster->WorkCalls().size(), 1u);
  const std::string call = raster->WorkCalls()[0];
  // The label is checked as a 14-character prefix and the colour by search, which leaves the text
  // between them open. The colour lies across two words of the packet, 0x33440000 and 0x1122, and
  // must come back joined as 0x11223344.
  EXPECT_EQ(call.substr(0, 14), "InsertColor(ab");
  EXPECT_NE(call.find(", 0x11223344, true)"), std::string::npos) << call;
}

}  // namespace
}  // namespace gnm_builders_test
