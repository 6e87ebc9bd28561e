// The runner's game hooks: the signature search, the draw-distance caves run
// on a fixture image, and the red-zone guard on a fixture stretch.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "interface/runtime_api.h"
#include "runner/game_hooks.h"
#include "runner/loader.h"

// The graphics library's draw-distance side, standing in.
namespace {
// Checks the hooks by running them: a test writes machine code and data into a HookFixture, lets
// game_hooks_apply or game_hooks_redzone_guard patch that memory, makes it executable and calls
// the patched sites through small assembly callers. The hooks read their settings from and report
// back through the tovi_ functions defined here, which expose plain globals. These globals outlive
// a single test, so a test resets the ones it checks before applying and puts changed settings
// back afterwards. Cases that must be refused compare the whole image with a copy taken
// beforehand, since a refused hook may not leave a partial patch.
float hooks_region_params[2] = {1.0f, 1.0f};
float hooks_fade_inverse = 1.0f;
void *hooks_attached = nullptr;
// One byte per cheat, in the order health, magic, item meter, Vornfire, red orbs, Very Hard
// unlock, infinite double jumps. The tests switch 0, 5 and 6 after the hooks are installed and
// expect the patched code to follow at its next run.
uint8_t hooks_cheats[7];
unsigned hooks_cheat_status = 0;
}  // namespace

extern "C" uint8_t *tovi_cheat_flag(unsigned index) {
  // Seven flags exist, so index 7 and above gives null rather than an address past the array.
  return index < 7 ? &hooks_cheats[index] : nullptr;
}
// Bits accumulate, one for each cheat reported as installed, so a test clears the mask first.
// Health (0) and Vornfire (3) alone give 1 + 8 = 9, all seven give 0x7f.
extern "C" void tovi_cheat_status(unsigned index) { hooks_cheat_status |= 1u << index; }

namespace {
const void *hooks_orbs_object = nullptr;
float hooks_orbs_multiplier = 2.0f;
int hooks_orbs_installed = 0, hooks_actor_installed = 0;
// Room for two slots of 32 bytes, the player's at 0 and an enemy's at 32. In each slot the actor's
// address is at 0, health at 8, maximum health at 12 and an update counter at 16.
alignas(64) uint8_t hooks_actor_slots[64];
}  // namespace

// The gain rule at its simplest: the new count times the multiplier.
extern "C" float tovi_orbs_gain(const void *object, float new_count) {
  // Keeping the pointer lets the test check that the hook hands over the object whose count is
  // being set, and not just the right number.
  hooks_orbs_object = object;
  return new_count * hooks_orbs_multiplier;
}
extern "C" bool tovi_orbs_status(int installed) {
  hooks_orbs_installed = installed;
  return false;
}
extern "C" void *tovi_actor_slots_address(void) { return hooks_actor_slots; }

namespace {
float hooks_damage[2] = {0.5f, 2.0f};  // dealt, taken
float hooks_pickup[3] = {2.0f, 3.0f, 4.0f};
// Starts at -1 because 0 to 3 are all real reports, so a report that never came cannot pass for
// "nothing installed".
int hooks_multipliers_status = -1;
}  // namespace

// Index 0 is damage dealt and any other value is damage taken, so no argument can reach past the
// two floats.
extern "C" float *tovi_damage_multiplier(int which) { return &hooks_damage[which != 0]; }
extern "C" float *tovi_orb_pickup_multiplier(int which) {
  return which >= 0 && which < 3 ? &hooks_pickup[which] : nullptr;
}
extern "C" void tovi_stat_multipliers_status(int damage_installed, int pickup_installed) {
  // Packs two 0-or-1 results into one number: damage is worth 2 and pickup 1, so both installed
  // reads as 3.
  hooks_multipliers_status = damage_installed * 2 + pickup_installed;
}
extern "C" bool tovi_actor_status(int installed) {
  hooks_actor_installed = installed;
  return false;
}

// Returns the array itself, so a value a test writes later is seen by caves that are already
// installed.
extern "C" float *tovi_view_region_params(void) { return hooks_region_params; }
extern "C" float *tovi_view_fade_inverse(void) { return &hooks_fade_inverse; }
// A test sets hooks_attached to null first; it then stays null unless the draw-distance hook
// reports an image base.
extern "C" void tovi_view_attach(void *image_base) { hooks_attached = image_base; }

namespace {

// All bits set is the search's result for not found, ambiguous or malformed. Zero would not do, as
// it is a valid offset.
constexpr uint64_t none = ~uint64_t{0};

// The code bytes occupy offsets 100 to 110 of a zeroed buffer, with e8 at 103 and c4 at 108. The
// result is the match plus adjust, so the wildcard pattern starting at e8 with adjust 1 gives 104.
// AB CD is placed at 200 and again at 230 to make a pattern that matches twice, which counts as no
// result.
TEST(GameHooks, SignatureFindTable) {
  std::vector<uint8_t> buffer(256, 0x00);
  const uint8_t code[] = {0x48, 0x89, 0xdf, 0xe8, 0x11, 0x22, 0x33, 0x44, 0xc4, 0xe1, 0xfa};
  memcpy(buffer.data() + 100, code, sizeof code);
  buffer[200] = 0xAB;
  buffer[201] = 0xCD;
  buffer[230] = 0xAB;
  buffer[231] = 0xCD;
  std::string long_pattern;
  for (int i = 0; i < 65; ++i) long_pattern += "00 ";
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += i == 0 ? "48" : "??";
  const struct {
    const char *name;
    std::string pattern;
    uint32_t adjust;
    uint64_t expected;
  } cases[] = {
      {"plain", "48 89 df e8", 0, 100},
      {"adjust", "48 89 df e8", 3, 103},
      {"wildcards", "e8 ?? ?? ?? ?? c4 e1 fa", 1, 104},
      {"many spaces", "  48   89 df  ", 0, 100},
      {"65 bytes", long_pattern, 0, none},
      {"64 bytes, one fixed", longest, 0, none},  // longer than what follows 0x48 at 100
      {"upper case", "48 89 DF e8", 0, none},
      {"odd digit", "48 8 df e8", 0, none},
      {"three digits", "48 899 df", 0, none},
      {"other character", "48 89 dg", 0, none},
      {"adjust equal to length", "48 89 df e8", 4, none},
      {"empty", "", 0, none},
      {"only wildcards", "?? ??", 0, none},
      {"twice", "ab cd", 0, none},
      {"not found", "ab cd ef", 0, none},
      // The anchor is the longer run (c4 e1 fa), found once although the
      // first fixed byte is everywhere.
      {"longest run as anchor", "00 ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? c4 e1 fa", 0, 97},
      {"single wildcard head", "?? 89 df", 0, 100},
  };
  for (const auto &c : cases) {
    // The signature only borrows the pattern's characters; c.pattern lives in the table and so
    // outlasts the search.
    const tovi_signature signature{c.pattern.c_str(), c.adjust};
    EXPECT_EQ(tovi_signature_find(buffer.data(), buffer.size(), &signature), c.expected) << c.name;
  }
  // The same pattern that failed as ambiguous in the full buffer is found once the size is 202,
  // because the second pair at 230 is then out of range. With 201 bytes the CD at 201 is cut off,
  // so no match is left.
  const tovi_signature tail{"ab cd", 0};
  EXPECT_EQ(tovi_signature_find(buffer.data(), 202, &tail), 200u) << "the buffer's end bounds it";
  EXPECT_EQ(tovi_signature_find(buffer.data(), 201, &tail), none) << "a match crossing the end";
  EXPECT_EQ(tovi_signature_find(buffer.data(), 1, &tail), none) << "longer than the buffer";
  EXPECT_EQ(tovi_signature_find(nullptr, 0, &tail), none);
}

// A fixture image in runner memory, installed as the loaded image.
class HookFixture {
 public:
  explicit HookFixture(uint64_t size) : size(size) {
    saved_image = image;
    saved_size = image_size;
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages for mapping and protection, while image_size keeps the exact size
    // the hooks must respect. With 4096-byte pages a size of 0x1CFB4D maps 0x1D0000 bytes.
    rounded = (size + page_size - 1) & ~(page_size - 1);
    image = static_cast<uint8_t *>(allocate(rounded));
    image_size = size;
    // A non-zero filler makes untouched bytes recognisable; the short-image check of the guard
    // looks for this 0xCC.
    memset(image, 0xCC, size);
    segment = {0, size, 5};
  }
  ~HookFixture() {
    // Unmaps the rounded length, since the exact size may end inside a page. It goes through the
    // global, so image must still be this fixture's own when the destructor runs.
    munmap(image, rounded);
    image = saved_image;
    image_size = saved_size;
  }
  void Put(uint64_t offset, std::initializer_list<uint8_t> bytes) {
    // Writes through the global image, so the bytes land in the innermost live fixture. There is
    // no range check: offset plus length has to stay inside the mapping.
    memcpy(image + offset, bytes.begin(), bytes.size());
  }
  void PutFloat(uint64_t offset, float value) { memcpy(image + offset, &value, 4); }
  void image_put(uint64_t offset, uint8_t value) { image[offset] = value; }
  std::vector<uint8_t> Bytes(uint64_t offset, size_t length) const {
    return {image + offset, image + offset + length};
  }
  // The target of the relative jump at offset, or null when there is none.
  const uint8_t *JumpTarget(uint64_t offset) const {
    if (image[offset] != 0xE9) return nullptr;
    int32_t rel;
    // The displacement sits at an arbitrary byte offset, so it is copied out instead of being read
    // through an int32_t pointer.
    memcpy(&rel, image + offset + 1, 4);
    // A relative jump counts from the end of its five bytes. The displacement is signed, so the
    // target can lie before the site as well as behind it.
    return image + offset + 5 + rel;
  }
  uint64_t size, rounded;
  boot_segment segment;
  uint8_t *saved_image;
  uint64_t saved_size;
};

// The last of the six bands starts at 0xDFAA34 + 20 = 0xDFAA48 and ends at 0xDFAA4C, just inside
// this size.
constexpr uint64_t DrawImageSize = 0xDFAA50;

// Lays out every value and instruction the draw-distance hook checks before it patches. The 21 LOD
// factors are 20 bytes apart, the six bands are consecutive floats. Each code site begins with an
// eight-byte instruction and ends in a return, so a test can call it as a function.
void PutDrawDistance(HookFixture &f) {
  const float lod[21] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.5f, 0.4f, 0.4f, 0.3f, 0.2f,
                         0.2f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  for (int i = 0; i < 21; ++i) f.PutFloat(0xDA08C0 + 20 * i, lod[i]);
  const float bands[6] = {400, 750, 1500, 3500, 6000, 15000};
  for (int i = 0; i < 6; ++i) f.PutFloat(0xDFAA34 + 4 * i, bands[i]);
  f.PutFloat(0xDF9E64, 10.0f);
  f.PutFloat(0xDF9E68, 1.0e7f);
  for (const uint64_t site : {0x581088, 0x5811FF}) {
    // Multiplies XMM0 by the float at [rax + 0x9c], then loads RAX from [rcx + 0x1dca8] and
    // returns. The multiplication is the part the jump replaces.
    f.Put(site, {0xc5, 0xfa, 0x59, 0x80, 0x9c, 0x00, 0x00, 0x00, 0x48, 0x63, 0x81, 0xa8, 0xdc, 0x01,
                 0x00, 0xc3});
  }
  for (const uint64_t site : {0x1BAE75, 0x1BB1E9}) {
    // Divides XMM0 by the float at [rbx + 0x2f0] and returns.
    f.Put(site, {0xc5, 0xfa, 0x5e, 0x83, 0xf0, 0x02, 0x00, 0x00, 0xc3});
  }
}

// Calls code with RAX, RBX and RCX set (R12 and R13 as RCX) and XMM0
// holding value; returns XMM0.
extern "C" float GameHooksTestCall(const void *code, uint64_t rax, uint64_t rbx, uint64_t rcx,
                                   float value);
// RCX and XMM0 already arrive where the called code wants them, so only RAX, RBX, R12 and R13 are
// moved. The last three belong to the caller under the System V convention and must be saved;
// three pushes on top of the return address also leave the stack 16-byte aligned at the call. The
// closing directive returns to AT&T syntax, which the rest of the assembly is read in.
asm(R"(
    .text
    .p2align 4
    .globl GameHooksTestCall
    .type GameHooksTestCall, @function
GameHooksTestCall:
    .intel_syntax noprefix
    push rbx
    push r12
    push r13
    mov rax, rsi
    mov rbx, rdx
    mov r12, rcx
    mov r13, rcx
    call rdi
    pop r13
    pop r12
    pop rbx
    ret
    .att_syntax prefix
    .size GameHooksTestCall, . - GameHooksTestCall
)");

// Applies the hook to a complete fixture, then calls three of the four patched sites and compares
// their results with the formula worked out in C++. The parameters are changed between calls,
// which shows that the caves read them at run time and have no constants built in.
TEST(GameHooks, DrawDistanceCavesComputeWithTheParameterBlocks) {
  HookFixture f{DrawImageSize};
  PutDrawDistance(f);
  hooks_attached = nullptr;
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Draw distance: ready (LOD scale, LOD bands, region LOD_ADJUST and FADE_DISTANCE, "
                "near/far clip)\n"),
            std::string::npos);
  EXPECT_EQ(hooks_attached, image);
  for (const uint64_t site : {0x581088, 0x5811FF, 0x1BAE75, 0x1BB1E9}) {
    ASSERT_NE(f.JumpTarget(site), nullptr);
    // The replaced instruction is eight bytes long and the jump five, so three no-ops must fill
    // the rest. Otherwise the return from the cave would meet leftover bytes of the old
    // instruction.
    EXPECT_EQ(f.Bytes(site + 5, 3), (std::vector<uint8_t>{0x90, 0x90, 0x90}));
  }
  protect(image, f.rounded, 7);  // the segment becomes executable, as at boot
  // The region site: the LOD value times neutral + (v - neutral) x weight.
  // The movsxd behind the site reads [rcx + 0x1dca8].
  alignas(16) static float actor[64];
  actor[0x9C / 4] = 3.0f;
  // Large enough for the four bytes at 0x1dca8, which the instruction behind the site still reads
  // when the cave comes back.
  static uint8_t table[0x1dcb0];
  hooks_region_params[0] = 0.5f;
  // With value 3 and weight 0.5 the factor is 1 + 2 × 0.5 = 2, so 2 becomes 4. With weight 0,
  // below, the factor is 1 and the actor's 3 has no effect.
  EXPECT_FLOAT_EQ(GameHooksTestCall(image + 0x581088, reinterpret_cast<uint64_t>(actor), 0,
                                    reinterpret_cast<uint64_t>(table), 2.0f),
                  2.0f * (1.0f + (3.0f - 1.0f) * 0.5f));
  hooks_region_params[0] = 0.0f;
  EXPECT_FLOAT_EQ(GameHooksTestCall(image + 0x5811FF, reinterpret_cast<uint64_t>(actor), 0,
                                    reinterpret_cast<uint64_t>(table), 2.0f),
                  2.0f);
  // The fade site: the game's division, then times the fade inverse.
  alignas(16) static float region[0x300 / 4];
  region[0x2F0 / 4] = 4.0f;
  hooks_fade_inverse = 0.5f;
  // 8 / 4 = 2 from the game's own division, then 2 × 0.5 = 1.
  EXPECT_FLOAT_EQ(
      GameHooksTestCall(image + 0x1BAE75, 0, reinterpret_cast<uint64_t>(region), 0, 8.0f), 1.0f);
  // Both parameters go back to their neutral 1, because later tests share these globals.
  hooks_region_params[0] = 1.0f;
  hooks_fade_inverse = 1.0f;
}

// Draw distance is all or nothing: one wrong byte at any checked place, or a segment too short,
// must leave the image unchanged, attach nothing and print nothing. The LOD and band cases spoil
// the last entry of their table, which shows that the check runs to the end.
TEST(GameHooks, DrawDistanceNeedsEveryExpectedValue) {
  const struct {
    const char *name;
    uint64_t offset;
    uint64_t segment_size;  // 0: the whole image
  } cases[] = {
      {"a region site", 0x5811FF + 3, 0},
      {"a fade site", 0x1BB1E9, 0},
      {"a LOD factor", 0xDA08C0 + 20 * 20, 0},
      {"a band", 0xDFAA48, 0},
      {"far clip", 0xDF9E68, 0},
      {"the segment ends inside the bands", 0, 0xDFAA40},
  };
  for (const auto &c : cases) {
    HookFixture f{DrawImageSize};
    PutDrawDistance(f);
    // Flipping the lowest bit is the smallest possible change, so a tolerant float comparison
    // would not notice it in the LOD, band and clip cases.
    if (c.offset != 0) image[c.offset] ^= 0x01;
    // A segment of 0xDFAA40 bytes holds the first three bands and ends where the fourth begins,
    // although the image itself goes on.
    if (c.segment_size != 0) f.segment.size = c.segment_size;
    const std::vector<uint8_t> before(image, image + f.size);
    hooks_attached = nullptr;
    testing::internal::CaptureStdout();
    game_hooks_apply(&f.segment, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Draw distance"), std::string::npos)
        << c.name;
    EXPECT_EQ(hooks_attached, nullptr) << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image)) << c.name;
  }
  // An image that ends before the bands.
  HookFixture f{0xDFAA40};
  const std::vector<uint8_t> before(image, image + f.size);
  game_hooks_apply(&f.segment, 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image));
}

// ---- Cheats ----

// The health store as a function: the row's bytes, then a return.
void PutHealthStore(HookFixture &f, uint64_t at) {
  // Stores XMM0 at [r13 + 0x1cc] in nine bytes, then does two register loads that belong to the
  // searched pattern. GameHooksTestCall passes its RCX argument in R13 too, so that argument is
  // the actor.
  f.Put(at, {0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00, 0x49, 0x8b, 0x45, 0x00, 0x4c,
             0x89, 0xef, 0xc3});
}

// Two places store XMM1 at [rbx + 0x1d8]. In the first the store comes seven bytes into the
// pattern, hence the hook at 0x3007; in the second it comes first, at 0x3100. With both false just
// the first is written, which must not be enough for the cheat.
void PutVornfire(HookFixture &f, bool both) {
  f.Put(0x3000, {0x80, 0x8b, 0x68, 0x01, 0x00, 0x00, 0x80, 0xc5, 0xfa, 0x11, 0x8b,
                 0xd8, 0x01, 0x00, 0x00, 0xc5, 0xf8, 0x2e, 0xe0, 0x73, 0x20});
  if (both)
    f.Put(0x3100, {0xc5, 0xfa, 0x11, 0x8b, 0xd8, 0x01, 0x00, 0x00, 0xc5, 0xfa, 0x10, 0x4d, 0xf4,
                   0xc5, 0xf8, 0x2e, 0xc8});
}

// Builds the exact line the hooks print for a cheat, so one helper serves both the ready and the
// unavailable expectation.
std::string Line(const char *name, bool ready) {
  return std::string("Cheats: ") + name +
         (ready ? " ready (live toggle, initially disabled unless saved)\n"
                : " unavailable (code not found in this eboot.bin)\n");
}

// Compares the complete output, which also fixes the order of the lines. Draw distance is missing
// from it because that hook stays silent when its code is absent. The second half runs the health
// store with the cheat off, on, on for another actor, and off again.
TEST(GameHooks, CheatHealthFollowsItsByteLive) {
  HookFixture f{0x10000};
  PutHealthStore(f, 0x1000);
  PutVornfire(f, true);
  hooks_cheat_status = 0;
  memset(hooks_cheats, 0, sizeof hooks_cheats);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Red orbs: multiplier unavailable (code not found in this eboot.bin)\n" +
                Line("health", true) + Line("magic", false) + Line("item meter", false) +
                Line("Vornfire", true) + Line("red orbs", false) + Line("Very Hard unlock", false) +
                Line("infinite double jumps", false) +
                "Health display: unavailable (code not found in this eboot.bin)\n"
                "Multipliers: damage unavailable, green/blue/gold orbs unavailable\n"
                "Mouse aim: unavailable (the camera code is not the expected one)\n");
  EXPECT_EQ(hooks_cheat_status, (1u << 0) | (1u << 3));
  ASSERT_NE(f.JumpTarget(0x1000), nullptr);
  // The store is nine bytes long, so four no-ops follow the five-byte jump.
  EXPECT_EQ(f.Bytes(0x1005, 4), (std::vector<uint8_t>{0x90, 0x90, 0x90, 0x90}));
  ASSERT_NE(f.JumpTarget(0x3007), nullptr);
  ASSERT_NE(f.JumpTarget(0x3100), nullptr);

  protect(image, f.rounded, 7);  // the segment becomes executable, as at boot
  alignas(16) static uint8_t actor[0x300];
  const float max_health = 100.0f;
  // Maximum health is at 0x1d0, next to current health at 0x1cc. The cave writes the maximum in
  // place of the incoming value while the cheat is on.
  memcpy(actor + 0x1d0, &max_health, 4);
  const auto health = [] {
    float value;
    memcpy(&value, actor + 0x1cc, 4);
    return value;
  };
  const uint64_t player = reinterpret_cast<uint64_t>(actor);
  GameHooksTestCall(image + 0x1000, 0, 0, player, 40.0f);
  EXPECT_EQ(health(), 40.0f);
  hooks_cheats[0] = 1;
  GameHooksTestCall(image + 0x1000, 0, 0, player, 30.0f);
  EXPECT_EQ(health(), 100.0f) << "the player keeps the maximum";
  // The byte at 0x298 tells actors apart: zero is the player, and a non-zero value makes the cheat
  // leave the store as the game meant it.
  actor[0x298] = 1;  // not the player
  GameHooksTestCall(image + 0x1000, 0, 0, player, 20.0f);
  EXPECT_EQ(health(), 20.0f);
  actor[0x298] = 0;
  hooks_cheats[0] = 0;
  GameHooksTestCall(image + 0x1000, 0, 0, player, 10.0f);
  EXPECT_EQ(health(), 10.0f) << "switched off at once";
}

// Three ways for a pattern to be unusable: two matches, a cheat with one of its two rows missing,
// and a match that runs past the image. In each case neither cheat may be reported or patched.
TEST(GameHooks, CheatsThatDoNotMatchLeaveTheCode) {
  const struct {
    const char *name;
    std::function<void(HookFixture &)> put;
  } cases[] = {
      {"pattern twice",
       [](HookFixture &f) {
         PutHealthStore(f, 0x1000);
         PutHealthStore(f, 0x2000);
         PutVornfire(f, false);
       }},
      {"one row of Vornfire", [](HookFixture &f) { PutVornfire(f, false); }},
      {"pattern at the image's end",
       [](HookFixture &f) {
         // The pattern's last bytes lie past the image (memory behind it holds them).
         PutHealthStore(f, 0xFFE0);
         // The pattern is 16 bytes from 0xFFE0, so it ends at 0xFFF0, eight bytes beyond the
         // reduced size. The memory stays mapped, so a search that ignored the size would find a
         // match and fail the test.
         image_size = 0xFFE8;
         f.segment.size = 0xFFE8;
       }},
  };
  for (const auto &c : cases) {
    HookFixture f{0x10000};
    c.put(f);
    hooks_cheat_status = 0;
    const std::vector<uint8_t> before(image, image + f.size);
    testing::internal::CaptureStdout();
    game_hooks_apply(&f.segment, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(Line("health", false)), std::string::npos) << c.name;
    EXPECT_NE(out.find(Line("Vornfire", false)), std::string::npos) << c.name;
    EXPECT_EQ(hooks_cheat_status, 0u) << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image)) << c.name;
  }
}

// Puts a pattern text's bytes (wildcards as zero) at offset.
void PutPattern(HookFixture &f, uint64_t at, const char *text) {
  // Reads two characters per byte and skips spaces. A wildcard in a branch displacement becomes
  // zero, which makes that branch lead to the next instruction whether it is taken or not; the
  // double-jump code below relies on this.
  for (const char *p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    f.image_put(at++,
                p[0] == '?' ? 0 : static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
}

// Calls code with RCX and R12 set; returns EAX.
extern "C" uint64_t GameHooksTestCallRax(const void *code, uint64_t rcx);
// R12 is saved because the caller owns it, and that single push also aligns the stack for the
// call. EAX is cleared so that code which sets only AL returns a known value.
asm(R"(
    .text
    .p2align 4
    .globl GameHooksTestCallRax
    .type GameHooksTestCallRax, @function
GameHooksTestCallRax:
    .intel_syntax noprefix
    push r12
    mov rcx, rsi
    mov r12, rsi
    xor eax, eax
    call rdi
    pop r12
    ret
    .att_syntax prefix
    .size GameHooksTestCallRax, . - GameHooksTestCallRax
)");

// Installs all cheats at once, then runs the two whose effect is a changed flag test. There are
// eight rows for seven cheats, as Vornfire needs two.
TEST(GameHooks, EveryCheatRowHooksTheSiteBehindItsAdjust) {
  // Each row's pattern at its own place; the hook lands at start + adjust.
  const struct {
    const char *name;
    const char *pattern;
    uint64_t start, adjust;
  } rows[] = {
      {"health", "c4 c1 7a 11 85 cc 01 00 00 49 8b 45 00 4c 89 ef", 0x1000, 0},
      {"magic", "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 83 d0 01 00 00", 0x1100, 8},
      {"item meter", "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 87 d4 01 00 00 c3", 0x1200, 8},
      {"Vornfire", "80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20", 0x1300, 7},
      {"Vornfire", "c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8", 0x1400, 0},
      {"red orbs", "c5 fa 11 87 e8 01 00 00 48 8b 87 b0 01 00 00 a9 00 00 04 00", 0x1500, 0},
      {"Very Hard unlock", "48 8b 08 b8 03 00 00 00 f6 c1 08 75 1b b8 02 00 00 00", 0x1600, 3},
      {"infinite double jumps", "0f 84 ?? ?? ?? ?? 41 f6 84 24 ac 04 00 00 04 0f 85 ?? ?? ?? ??",
       0x1700, 6},
  };
  HookFixture f{0x10000};
  for (const auto &row : rows) PutPattern(f, row.start, row.pattern);
  // Very Hard: behind the mode 2 store a return, and one at the branch's target.
  f.Put(0x1600 + 18, {0xc3});
  // The branch ends 13 bytes into the pattern and skips 0x1b, so its target is 13 + 27 = 40 bytes
  // from the start. A return there keeps the taken path from running into the filler.
  f.Put(0x1600 + 13 + 0x1b, {0xc3});
  // Double jump: the test's flags decide the return value.
  f.Put(0x1700 + 21, {0x0f, 0x94, 0xc0, 0xc3});  // sete al; ret
  hooks_cheat_status = 0;
  memset(hooks_cheats, 0, sizeof hooks_cheats);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto &row : rows) {
    EXPECT_NE(out.find(Line(row.name, true)), std::string::npos) << row.name << "\n" << out;
    ASSERT_NE(f.JumpTarget(row.start + row.adjust), nullptr) << row.name;
  }
  EXPECT_EQ(hooks_cheat_status, 0x7fu);

  protect(image, f.rounded, 7);  // the segment becomes executable, as at boot
  // Very Hard: with bit 3 clear the game picks mode 2; the cheat makes the
  // test read as set, so mode 3 stays.
  alignas(16) static uint8_t actor[0x500];
  const uint64_t player = reinterpret_cast<uint64_t>(actor);
  // The call enters at the hooked site, behind the three-byte load of RCX, so the argument itself
  // is tested. Bit 3 is worth 8: argument 0 gives mode 2, argument 8 gives mode 3.
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1603, 0), 2u);
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1603, 8), 3u);
  hooks_cheats[5] = 1;
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1603, 0), 3u);
  hooks_cheats[5] = 0;
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1603, 0), 2u);
  // Double jump (R12 the actor): bit 2 of [r12 + 0x4ac] set gives ZF clear.
  actor[0x4ac] = 4;
  // Only AL is set by the code under test, so the comparison masks the rest of the result.
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1706, player) & 0xff, 0u);
  hooks_cheats[6] = 1;
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1706, player) & 0xff, 1u) << "reads as clear";
  actor[0x298] = 1;  // not the player: the game's own test
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1706, player) & 0xff, 0u);
  actor[0x298] = 0;
  hooks_cheats[6] = 0;
  EXPECT_EQ(GameHooksTestCallRax(image + 0x1706, player) & 0xff, 0u);
}

// ---- Red-orb gain and health display ----

// The orb setter (clamping to the float at 0x4100) and its three calls.
void PutOrbCode(HookFixture &f) {
  // Clamps XMM0 with the float at [rip + 0xf4] and stores it at [rdi + 0x1e8]. The clamping
  // instruction ends at 0x400C, and 0x400C + 0xF4 = 0x4100 is where the limit is written.
  f.Put(0x4000, {0x55, 0x48, 0x89, 0xe5, 0xc5, 0xfa, 0x5d, 0x05, 0xf4, 0x00, 0x00,
                 0x00, 0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00, 0x5d, 0xc3});
  f.PutFloat(0x4100, 1.0e9f);
  const auto call = [&f](uint64_t at) {
    // A call is relative to the byte behind its five. From 0x5003 that is 0x4000 - 0x5008 =
    // -0x1008, negative because the setter comes first.
    const int32_t rel = static_cast<int32_t>(0x4000 - static_cast<int64_t>(at + 5));
    f.image_put(at, 0xe8);
    memcpy(image + at + 1, &rel, 4);
  };
  // The three call sites differ in the instructions around the call, which is how they are told
  // apart. This one loads RDI from RBX and ends in a return, so the test can run it from 0x5000
  // with RBX as the object.
  f.Put(0x5000, {0x48, 0x89, 0xdf});
  call(0x5003);
  f.Put(0x5008, {0xc4, 0xe1, 0xfa, 0x2c, 0x75, 0xf0, 0xbf, 0x04, 0x00, 0x00, 0x00, 0xc3});
  f.Put(0x5100, {0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1});
  call(0x5109);
  f.Put(0x510e, {0x8b, 0xb3, 0x44, 0x01, 0x00, 0x00});
  f.Put(0x5200, {0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1, 0x4c, 0x89, 0xf7});
  call(0x520c);
}

// The method the fixture's virtual call reaches. Its zero makes the game's branch be taken, to the
// second return.
extern "C" int GameHooksTestZero(void *) { return 0; }

// The actor update: a virtual call through the actor, then a branch; both
// ends return.
void PutActorUpdate(HookFixture &f) {
  // Loads the table pointer from [r13], passes the actor in RDI, calls the entry at 0xf8 and
  // branches on a zero result. The branch ends at 0x6011, from where its displacement 0x76 counts.
  f.Put(0x6000, {0x49, 0x8b, 0x45, 0x00, 0x4c, 0x89, 0xef, 0xff, 0x90, 0xf8, 0x00, 0x00, 0x00, 0x85,
                 0xc0, 0x74, 0x76, 0xc3});
  f.Put(0x6011 + 0x76, {0xc3});
}

TEST(GameHooks, OrbGainAndHealthDisplayRunAsTheGameCallsThem) {
  HookFixture f{0x10000};
  PutOrbCode(f);
  PutActorUpdate(f);
  hooks_orbs_installed = hooks_actor_installed = 0;
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // Position 0 rather than merely present: the red-orb line must come before all other output.
  EXPECT_EQ(out.find("Red orbs: live multiplier ready (3 validated gain paths, 0.1x to 100x)\n"),
            0u);
  EXPECT_NE(out.find("Health display: damage hook ready (enemy health bar in the menu)\n"),
            std::string::npos);
  EXPECT_EQ(hooks_orbs_installed, 1);
  EXPECT_EQ(hooks_actor_installed, 1);
  protect(image, f.rounded, 7);

  alignas(16) static uint8_t object[0x300];
  hooks_orbs_multiplier = 2.0f;
  GameHooksTestCall(image + 0x5000, 0, reinterpret_cast<uint64_t>(object), 0, 100.0f);
  float stored;
  memcpy(&stored, object + 0x1e8, 4);
  // The call passes 100, the gain rule doubles it to 200, and the setter's limit of one billion
  // does not interfere.
  EXPECT_EQ(stored, 200.0f) << "an orb gain at multiplier 2";
  EXPECT_EQ(hooks_orbs_object, object);

  alignas(16) static uint8_t actor[0x300];
  static void *vtable[0x100 / 8];
  // The update calls through offset 0xf8, which is entry 31, the last of the 32 in this table.
  vtable[0xf8 / 8] = reinterpret_cast<void *>(&GameHooksTestZero);
  void *vtable_address = vtable;
  memcpy(actor, &vtable_address, 8);
  const float health = 35.0f, max_health = 90.0f;
  memcpy(actor + 0x1cc, &health, 4);
  memcpy(actor + 0x1d0, &max_health, 4);
  memset(hooks_actor_slots, 0, sizeof hooks_actor_slots);
  const auto slot = [](int i, int field) {
    uint64_t value = 0;
    // The address field takes eight bytes and the others four. The value starts at zero, so the
    // upper half is defined for the short ones.
    memcpy(&value, hooks_actor_slots + 32 * i + field, field == 0 ? 8 : 4);
    return value;
  };
  GameHooksTestCall(image + 0x6000, 0, 0, reinterpret_cast<uint64_t>(actor), 0.0f);
  EXPECT_EQ(slot(0, 0), reinterpret_cast<uint64_t>(actor));
  float value;
  memcpy(&value, hooks_actor_slots + 8, 4);
  EXPECT_EQ(value, 35.0f);
  memcpy(&value, hooks_actor_slots + 12, 4);
  EXPECT_EQ(value, 90.0f);
  EXPECT_EQ(slot(0, 16), 1u);
  actor[0x298] = 1;  // an enemy goes to slot 1
  GameHooksTestCall(image + 0x6000, 0, 0, reinterpret_cast<uint64_t>(actor), 0.0f);
  EXPECT_EQ(slot(1, 0), reinterpret_cast<uint64_t>(actor));
  EXPECT_EQ(slot(1, 16), 1u);
  // The enemy's update counted in slot 1 alone; the player's counter still stands at 1 from the
  // first call.
  EXPECT_EQ(slot(0, 16), 1u);
}

// The gain hook needs one setter and all three calls leading to it. Each case breaks one of these
// conditions, and the two calls that remain intact must not be patched on their own.
TEST(GameHooks, OrbGainNeedsThreeCallsToTheSetter) {
  const struct {
    const char *name;
    std::function<void(HookFixture &)> change;
  } cases[] = {
      {"a call that is no longer a call", [](HookFixture &) { image[0x520c] = 0xe9; }},
      {"a call to another function", [](HookFixture &) { image[0x520d] += 1; }},
      {"the setter twice",
       [](HookFixture &f) {
         f.Put(0x7000, {0x55, 0x48, 0x89, 0xe5, 0xc5, 0xfa, 0x5d, 0x05, 0xf4, 0x00,
                        0x00, 0x00, 0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00});
       }},
  };
  for (const auto &c : cases) {
    HookFixture f{0x10000};
    PutOrbCode(f);
    c.change(f);
    hooks_orbs_installed = 0;
    const std::vector<uint8_t> before(image, image + f.size);
    testing::internal::CaptureStdout();
    game_hooks_apply(&f.segment, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Red orbs: multiplier unavailable (code not found in this eboot.bin)\n"), 0u)
        << c.name;
    EXPECT_NE(out.find("Health display: unavailable (code not found in this eboot.bin)\n"),
              std::string::npos);
    EXPECT_EQ(hooks_orbs_installed, 0) << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image)) << c.name;
  }
}

// Code pages that cannot be read: the checked copy fails, every hook
// reports itself unavailable and nothing is written (nor faults).
TEST(GameHooks, UnreadableImageGivesTheUnavailableLines) {
  HookFixture f{0x10000};
  PutOrbCode(f);
  PutHealthStore(f, 0x1000);
  PutActorUpdate(f);
  // The copy has to be taken before the pages lose read access, and access has to return before
  // the comparison at the end, or the test itself would fault.
  const std::vector<uint8_t> before(image, image + f.size);
  protect(image, f.rounded, 0);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  protect(image, f.rounded, 7);
  std::string expected = "Red orbs: multiplier unavailable (code not found in this eboot.bin)\n";
  for (const char *name : {"health", "magic", "item meter", "Vornfire", "red orbs",
                           "Very Hard unlock", "infinite double jumps"})
    expected += Line(name, false);
  expected += "Health display: unavailable (code not found in this eboot.bin)\n";
  expected += "Multipliers: damage unavailable, green/blue/gold orbs unavailable\n";
  expected += "Mouse aim: unavailable (the camera code is not the expected one)\n";
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image));
}

// ---- Multipliers ----

// The health update around the damage site, as a function: health and
// damage are read from the frame, the new health returned.
void PutDamageSite(HookFixture &f) {
  // Loads health from [rbp - 0x5c], subtracts the damage at [rbp - 0x60] and returns the result,
  // but not less than zero.
  f.Put(0x8000, {0xc5, 0xfa, 0x10, 0x45, 0xa4, 0xc5, 0xfa, 0x5c, 0x45, 0xa0, 0xc5, 0xf0, 0x57, 0xc9,
                 0xc5, 0xfa, 0x5f, 0xc1, 0xc3});
}

// The pickup function: its prologue, two stores into its frame, then the
// sum of the three amounts.
void PutPickup(HookFixture &f) {
  f.Put(0x9000, {0x55, 0x48, 0x89, 0xe5, 0x53, 0x48, 0x83, 0xec, 0x18, 0xc5, 0xfa, 0x11,
                 0x5d, 0xf0, 0xc5, 0xfa, 0x11, 0x55, 0xf4, 0xc5, 0xfa, 0x58, 0xc1, 0xc5,
                 0xfa, 0x58, 0xc2, 0x48, 0x83, 0xc4, 0x18, 0x5b, 0x5d, 0xc3});
}

// Calls code with R13 and RBP set; returns XMM0.
extern "C" float GameHooksFrameCall(const void *code, uint64_t r13, uint64_t rbp);
// RBP is pointed at the test's own array, so the code under test finds its frame there. Two pushes
// and eight bytes of padding align the stack for the call; RBP and R13 are restored because the
// caller owns them.
asm(R"(
    .text
    .p2align 4
    .globl GameHooksFrameCall
    .type GameHooksFrameCall, @function
GameHooksFrameCall:
    .intel_syntax noprefix
    push rbp
    push r13
    sub rsp, 8
    mov r13, rsi
    mov rbp, rdx
    call rdi
    add rsp, 8
    pop r13
    pop rbp
    ret
    .att_syntax prefix
    .size GameHooksFrameCall, . - GameHooksFrameCall
)");

// Runs both patched functions with the multipliers 0.5 dealt, 2 taken and 2, 3, 4 for the pickups.
// Amounts that are not above zero must pass unscaled.
TEST(GameHooks, MultipliersScaleDamageAndPickups) {
  HookFixture f{0x10000};
  PutDamageSite(f);
  PutPickup(f);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Multipliers: damage ready, green/blue/gold orbs ready\n"),
            std::string::npos);
  EXPECT_EQ(hooks_multipliers_status, 3);
  protect(image, f.rounded, 7);

  alignas(16) static uint8_t actor[0x300];
  alignas(16) static float frame[64];
  // Pointing into the middle of the array gives the negative frame offsets room: -0x5c is 23
  // floats back and -0x60 is 24, so they are elements 25 and 24.
  float *rbp = frame + 48;
  const auto hit = [&](float health, float damage) {
    rbp[-0x5c / 4] = health;
    rbp[-0x60 / 4] = damage;
    return GameHooksFrameCall(image + 0x8000, reinterpret_cast<uint64_t>(actor),
                              reinterpret_cast<uint64_t>(rbp));
  };
  actor[0x298] = 0;
  EXPECT_EQ(hit(50.0f, 10.0f), 30.0f) << "the player takes twice the damage";
  // The scaled damage, 10 × 2 = 20, is written back to the frame, so it is visible to code that
  // reads the amount after the hook and not just to the subtraction.
  EXPECT_EQ(rbp[-0x60 / 4], 20.0f);
  EXPECT_EQ(hit(50.0f, -10.0f), 60.0f) << "no amount above zero, nothing scaled";
  actor[0x298] = 1;
  EXPECT_EQ(hit(50.0f, 10.0f), 45.0f) << "an enemy takes the dealt multiplier";

  const auto pickup = reinterpret_cast<float (*)(float, float, float)>(image + 0x9000);
  // 2 + 6 - 3 = 5. Scaling the negative third amount by 4 would give -4 instead.
  EXPECT_EQ(pickup(1.0f, 2.0f, -3.0f), 1.0f * 2 + 2.0f * 3 - 3.0f);
  EXPECT_EQ(pickup(0.0f, 0.0f, 1.0f), 4.0f);
}

// The two multipliers are independent: each is installed and reported by itself when the other's
// code is absent. Neighbouring cases expect different statuses, so a value left over from the
// previous case would be noticed.
TEST(GameHooks, MultipliersReportEachSite) {
  const struct {
    bool damage, pickup;
    int status;
    const char *line;
  } cases[] = {
      {false, true, 1, "Multipliers: damage unavailable, green/blue/gold orbs ready\n"},
      {true, false, 2, "Multipliers: damage ready, green/blue/gold orbs unavailable\n"},
      {false, false, 0, "Multipliers: damage unavailable, green/blue/gold orbs unavailable\n"},
  };
  for (const auto &c : cases) {
    HookFixture f{0x10000};
    if (c.damage) PutDamageSite(f);
    if (c.pickup) PutPickup(f);
    testing::internal::CaptureStdout();
    game_hooks_apply(&f.segment, 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(hooks_multipliers_status, c.status);
    EXPECT_EQ(f.JumpTarget(0x8000) != nullptr, c.damage);
    EXPECT_EQ(f.JumpTarget(0x9000) != nullptr, c.pickup);
  }
}

// ---- Mouse aim ----

constexpr uint64_t AimImageSize = 0xEFB400;

// The camera store as a function (R13 the camera, XMM0 its angles), and the
// two address loads.
void PutCameraCode(HookFixture &f) {
  // The store at 0x14EBCE writes four floats to [r13 + 0x330], the first two of them the angles.
  // It is nine bytes long and is the instruction that the hook replaces.
  f.Put(0x14EBC5,
        {0xc5, 0xf8, 0x11, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00, 0xc4, 0xc1, 0x78, 0x11, 0x85,
         0x30, 0x03, 0x00, 0x00, 0xc4, 0xc1, 0x7a, 0x7f, 0x8d, 0x40, 0x03, 0x00, 0x00, 0xc3});
  // Both loads form an address relative to their own end: 0x149375 + 0xCCD8CB = 0xE16C40 here and
  // 0x14E5FA + 0xDAC6FE = 0xEFACF8 for the next. Both targets are inside AimImageSize.
  f.Put(0x14936E, {0x48, 0x8d, 0x05, 0xcb, 0xd8, 0xcc, 0x00});
  f.Put(0x14E5F3, {0x48, 0x8d, 0x05, 0xfe, 0xc6, 0xda, 0x00});
}

// The mailbox holds the pending delta in bytes 0 to 7, the resulting angles in 8 to 15 and a pass
// counter at 16. One run of the camera store must add the delta, clear it, publish the angles and
// count; a second run without a delta must only publish and count.
TEST(GameHooks, MouseAimAddsTheMailboxDeltaToTheCameraAngles) {
  HookFixture f{AimImageSize};
  PutCameraCode(f);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Mouse aim: camera hook ready (tilt clamp off)\n"),
            std::string::npos);
  ASSERT_NE(f.JumpTarget(0x14EBCE), nullptr);
  EXPECT_EQ(f.Bytes(0x14EBD3, 4), (std::vector<uint8_t>{0x90, 0x90, 0x90, 0x90}));
  protect(image, f.rounded, 7);  // the segment becomes executable, as at boot

  auto *box = static_cast<uint8_t *>(runtime_mouse_aim_mailbox());
  const auto box_float = [box](int at) {
    float value;
    memcpy(&value, box + at, 4);
    return value;
  };
  uint32_t counter;
  // The mailbox belongs to the runtime and may have been counted up before, so the test compares
  // against this reading instead of zero.
  memcpy(&counter, box + 16, 4);
  const float delta[2] = {0.25f, -0.5f};
  memcpy(box, delta, 8);
  alignas(16) static uint8_t camera[0x400];
  // The test call's XMM0 holds 3 in lane 0 and zero above; the delta moves
  // both angles, and the stored lanes above stay as they were.
  GameHooksTestCall(image + 0x14EBC5, 0, 0, reinterpret_cast<uint64_t>(camera), 3.0f);
  float stored[4];
  memcpy(stored, camera + 0x330, 16);
  EXPECT_EQ(stored[0], 3.25f);
  EXPECT_EQ(stored[1], -0.5f);
  EXPECT_EQ(stored[2], 0.0f);
  // Negative zero compares equal to zero, so the sign is checked separately to show that the lane
  // was left untouched.
  EXPECT_FALSE(std::signbit(stored[2]));
  EXPECT_EQ(box_float(0), 0.0f) << "the delta is taken";
  EXPECT_EQ(box_float(4), 0.0f);
  EXPECT_EQ(box_float(8), 3.25f);
  EXPECT_EQ(box_float(12), -0.5f);
  uint32_t after;
  memcpy(&after, box + 16, 4);
  EXPECT_EQ(after, counter + 1);
  // Nothing pending: the angles go through as they are, the pass counted.
  GameHooksTestCall(image + 0x14EBC5, 0, 0, reinterpret_cast<uint64_t>(camera), 1.5f);
  memcpy(stored, camera + 0x330, 16);
  // The second call starts from its own 1.5 and 0. The earlier 0.25 and -0.5 do not appear again,
  // which shows that a delta is applied once.
  EXPECT_EQ(stored[0], 1.5f);
  EXPECT_EQ(stored[1], 0.0f);
  memcpy(&after, box + 16, 4);
  EXPECT_EQ(after, counter + 2);
}

// The first case alters an instruction behind the hooked store and the second the top byte of a
// load's displacement. So the surrounding code has to match too, not just the nine bytes that get
// replaced.
TEST(GameHooks, MouseAimNeedsTheExpectedCameraCode) {
  const struct {
    const char *name;
    uint64_t size;
    std::function<void(HookFixture &)> spoil;
  } cases[] = {
      {"a camera byte differs", AimImageSize, [](HookFixture &f) { f.image_put(0x14EBDD, 0x04); }},
      {"a load differs", AimImageSize, [](HookFixture &f) { f.image_put(0x14E5F9, 0x01); }},
      {"image ends at the last variable", 0xEFB3CE, [](HookFixture &) {}},
  };
  for (const auto &c : cases) {
    HookFixture f{c.size};
    PutCameraCode(f);
    c.spoil(f);
    const std::vector<uint8_t> before(image, image + f.size);
    testing::internal::CaptureStdout();
    game_hooks_apply(&f.segment, 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Mouse aim: unavailable (the camera code is not the expected one)\n"),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image)) << c.name;
  }
  HookFixture f{AimImageSize};
  PutCameraCode(f);
  // Switching the feature off differs from a failed check: no line is printed at all, although the
  // expected code is there.
  setenv("TOVI_MOUSE_AIM", "0", 1);
  testing::internal::CaptureStdout();
  game_hooks_apply(&f.segment, 1);
  unsetenv("TOVI_MOUSE_AIM");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Mouse aim"), std::string::npos);
  EXPECT_EQ(f.JumpTarget(0x14EBCE), nullptr);
}

// ---- Red-zone guard ----

constexpr uint64_t GuardImageSize = 0x1D0000;
// Offsets of single displacement bytes, not of the instructions that contain them. Each is a
// signed byte relative to RSP that the guard rewrites in place.
const uint64_t guard_displacements[28] = {
    0x1CF4FF, 0x1CF706, 0x1CF762, 0x1CF776, 0x1CF799, 0x1CF79F, 0x1CF7AB,
    0x1CF7B0, 0x1CF7B9, 0x1CF7DC, 0x1CF81A, 0x1CF83E, 0x1CF843, 0x1CF84C,
    0x1CF892, 0x1CF8DE, 0x1CF8E6, 0x1CF8EC, 0x1CF951, 0x1CF989, 0x1CF9B0,
    0x1CFAFC, 0x1CFB01, 0x1CFB06, 0x1CFB0C, 0x1CFB1C, 0x1CFB22, 0x1CFB32};

void PutGuardStretch(HookFixture &f) {
  // Varied bytes fill the 1646-byte stretch. The three sites and the displacements are written
  // afterwards, or the pattern would overwrite them. 0xF0 is -16 as a signed byte, an address
  // below the stack pointer.
  for (uint64_t i = 0; i < 1646; ++i) image[0x1CF4E0 + i] = static_cast<uint8_t>(i * 7);
  f.Put(0x1CF4EA, {0x44, 0x8b, 0x74, 0x24, 0x38});
  f.Put(0x1CF8CF, {0x48, 0x8b, 0x6c, 0x24, 0x40});
  f.Put(0x1CFB43, {0x5b, 0x41, 0x5c, 0x41, 0x5d});
  for (const uint64_t offset : guard_displacements) image[offset] = 0xF0;
}

// The guard runs only with this variable set. Clearing it in TearDown keeps it from leaking into
// other tests, even when an ASSERT ends a test early.
class RedZoneGuard : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOVI_REDZONE_GUARD", "1", 1); }
  void TearDown() override { unsetenv("TOVI_REDZONE_GUARD"); }
};

TEST_F(RedZoneGuard, SitesJumpToTheirStubsAndDisplacementsGrow) {
  HookFixture f{GuardImageSize};
  PutGuardStretch(f);
  // The digest must be taken before the guard runs, since it describes the unpatched stretch that
  // the guard compares with.
  const uint64_t digest = game_hooks_stretch_digest(image + 0x1CF4E0, 1646);
  testing::internal::CaptureStdout();
  game_hooks_redzone_guard(&f.segment, 1, digest);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Red zone guard: text and sprite quads at 0x1cf4e0\n");
  // The first stub lowers RSP by 0x58 after its load and the last raises it again before the pops.
  // In between, the caller's value at 0x40 is at 0x40 + 0x58 = 0x98, which no longer fits a signed
  // byte, so that load takes the longer encoding.
  const struct {
    uint64_t site;
    std::vector<uint8_t> replacement;
  } sites[] = {
      {0x1CF4EA, {0x44, 0x8b, 0x74, 0x24, 0x38, 0x48, 0x8d, 0x64, 0x24, 0xa8}},
      {0x1CF8CF, {0x48, 0x8b, 0xac, 0x24, 0x98, 0x00, 0x00, 0x00}},
      {0x1CFB43, {0x48, 0x8d, 0x64, 0x24, 0x58, 0x5b, 0x41, 0x5c, 0x41, 0x5d}},
  };
  for (const auto &s : sites) {
    const uint8_t *stub = f.JumpTarget(s.site);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(stub, stub + s.replacement.size()), s.replacement);
    const uint8_t *jump = stub + s.replacement.size();
    ASSERT_EQ(jump[0], 0xE9);
    int32_t rel;
    memcpy(&rel, jump + 1, 4);
    EXPECT_EQ(jump + 5 + rel, image + s.site + 5) << "back behind the site";
  }
  // -16 + 88 = 72, or 0x48. As RSP is 0x58 lower by then, the instruction still reaches the same
  // address, which now lies above the stack pointer.
  for (const uint64_t offset : guard_displacements) EXPECT_EQ(image[offset], 0xF0 + 0x58 - 0x100);
}

// A changed byte, an unset digest or a displacement that is not negative each stops the guard
// before it writes anything or prints its line.
TEST_F(RedZoneGuard, AnyDifferenceLeavesTheStretchAlone) {
  const struct {
    const char *name;
    uint64_t changed;  // 0: none
    bool wrong_digest;
    uint8_t displacement;  // written at the first displacement byte
  } cases[] = {
      {"one byte of the stretch", 0x1CF600, false, 0xF0},
      {"digest unset", 0, true, 0xF0},
      {"a positive displacement", 0, false, 0x10},
  };
  for (const auto &c : cases) {
    HookFixture f{GuardImageSize};
    PutGuardStretch(f);
    image[guard_displacements[0]] = c.displacement;
    // The order matters. The displacement is written before the digest is taken, so that case
    // passes the digest and is refused for its sign; the changed byte comes after the digest, so
    // it fails the comparison.
    const uint64_t digest = c.wrong_digest ? 0 : game_hooks_stretch_digest(image + 0x1CF4E0, 1646);
    if (c.changed != 0) image[c.changed] ^= 0x40;
    const std::vector<uint8_t> before(image, image + f.size);
    testing::internal::CaptureStdout();
    game_hooks_redzone_guard(&f.segment, 1, digest);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image)) << c.name;
  }
  // Switched off, or an image too short for the stretch.
  unsetenv("TOVI_REDZONE_GUARD");
  HookFixture f{GuardImageSize};
  PutGuardStretch(f);
  const std::vector<uint8_t> before(image, image + f.size);
  game_hooks_redzone_guard(&f.segment, 1, game_hooks_stretch_digest(image + 0x1CF4E0, 1646));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image));
  setenv("TOVI_REDZONE_GUARD", "1", 1);
  // The stretch ends at 0x1CF4E0 + 1646 = 0x1CFB4E, one byte beyond this image. The digest passed
  // is 1, so the call is not refused merely for having it unset.
  HookFixture short_image{0x1CFB4D};
  game_hooks_redzone_guard(&short_image.segment, 1, 1);
  EXPECT_EQ(image[0x1CF4EA], 0xCC);
}

// A stretch that is real code: a function that keeps a running value in
// its red zone through the 28 listed displacements on three slots (the
// first three store it, then odd ones add a slot to it, even ones store,
// the last loads it), and loads
// R14D and RBP from its caller's frame at the first two sites.
void PutGuardFunction(HookFixture &f) {
  // One-byte no-ops join the pieces, so execution runs straight from the pushes to the return.
  for (uint64_t i = 0; i < 1646; ++i) image[0x1CF4E0 + i] = 0x90;
  f.Put(0x1CF4E0, {0x41, 0x55, 0x41, 0x54, 0x53});  // push r13; push r12; push rbx
  f.Put(0x1CF4EA, {0x44, 0x8b, 0x74, 0x24, 0x38});  // mov r14d, [rsp + 0x38]
  f.Put(0x1CF8CF, {0x48, 0x8b, 0x6c, 0x24, 0x40});  // mov rbp, [rsp + 0x40]
  f.Put(0x1CFB43, {0x5b, 0x41, 0x5c, 0x41, 0x5d, 0xc3});
  for (int k = 0; k < 28; ++k) {
    const uint64_t d = guard_displacements[k];
    // Opcode 0x89 stores EAX, 0x03 adds memory to EAX and 0x8b loads it. The three slots are at
    // -16, -20 and -24 from RSP; step 27 uses slot 0 again.
    const uint8_t opcode = k == 27 ? 0x8b : (k >= 3 && k % 2 == 1 ? 0x03 : 0x89);
    f.Put(d - 3, {opcode, 0x44, 0x24, static_cast<uint8_t>(0xF0 - 4 * (k % 3))});
  }
}

// Calls the function with EAX set and two words in the caller's frame
// where the sites read them; returns EAX, R14 and RBP after it.
extern "C" void GameHooksGuardRun(const void *code, uint32_t eax, uint64_t *out);
// The function pushes 24 bytes below its return address, so its [rsp + 0x38] is the caller's [rsp
// + 0x18] and 0x40 is the caller's 0x20. The result pointer waits in R15, which the called code
// does not use, while R14 and RBP come back changed and are restored from the stack.
asm(R"(
    .text
    .p2align 4
    .globl GameHooksGuardRun
    .type GameHooksGuardRun, @function
GameHooksGuardRun:
    .intel_syntax noprefix
    push rbp
    push rbx
    push r12
    push r13
    push r14
    push r15
    sub rsp, 0x48
    mov qword ptr [rsp + 0x18], 0x1234
    mov qword ptr [rsp + 0x20], 0x5678
    mov r15, rdx
    mov eax, esi
    call rdi
    mov [r15], rax
    mov [r15 + 8], r14
    mov [r15 + 16], rbp
    add rsp, 0x48
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    ret
    .att_syntax prefix
    .size GameHooksGuardRun, . - GameHooksGuardRun
)");

// Runs the same function before and after guarding and expects identical results. The loop between
// repeats the steps in C++, so a function that did nothing in both runs would not pass. From 7,
// the first three steps fill the slots, step 3 gives 14, step 4 stores that in slot 1 and step 5
// gives 21.
TEST_F(RedZoneGuard, GuardedCodeComputesWhatTheUnguardedDid) {
  HookFixture f{GuardImageSize};
  PutGuardFunction(f);
  protect(image, f.rounded, 7);
  uint64_t plain[3], guarded[3];
  GameHooksGuardRun(image + 0x1CF4E0, 7, plain);
  uint32_t eax = 7, slots[3] = {};
  for (int k = 0; k < 28; ++k) {
    if (k == 27)
      eax = slots[k % 3];
    else if (k >= 3 && k % 2 == 1)
      eax += slots[k % 3];
    else
      slots[k % 3] = eax;
  }
  EXPECT_EQ(static_cast<uint32_t>(plain[0]), eax);
  EXPECT_EQ(plain[1], 0x1234u);
  EXPECT_EQ(plain[2], 0x5678u);
  testing::internal::CaptureStdout();
  game_hooks_redzone_guard(&f.segment, 1, game_hooks_stretch_digest(image + 0x1CF4E0, 1646));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Red zone guard: text and sprite quads at 0x1cf4e0\n");
  ASSERT_NE(f.JumpTarget(0x1CF4EA), nullptr);
  GameHooksGuardRun(image + 0x1CF4E0, 7, guarded);
  EXPECT_EQ(guarded[0], plain[0]);
  EXPECT_EQ(guarded[1], plain[1]);
  EXPECT_EQ(guarded[2], plain[2]);
}

TEST(GameHooks, StretchDigestIsFnv1aBeforeTheLastMultiplication) {
  // FNV-1a of "a" is 0xaf63dc4c8601ec8c = (basis ^ 'a') * prime.
  const uint8_t a[] = {'a'};
  // For a single byte only the exclusive-or with the basis is left, as the multiplication that
  // normally follows the last byte is omitted. Doing it afterwards, modulo 2 to the 64th, gives
  // the usual FNV-1a value.
  EXPECT_EQ(game_hooks_stretch_digest(a, 1), 0xcbf29ce484222325ull ^ 'a');
  EXPECT_EQ(game_hooks_stretch_digest(a, 1) * 0x100000001b3ull, 0xaf63dc4c8601ec8cull);
}

}  // namespace
