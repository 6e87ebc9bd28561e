// The runner's game hooks through the real runner and library: a guest whose
// code holds the health store and the red-orb gain paths, with the settings
// file switching the health cheat and the orb multiplier, and the guest
// switching the cheat's byte between two calls as the menu does.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include "gnm_guest_run.h"

namespace {

bool HooksHas(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

testing_support::ProcessResult HooksRun(const std::string &settings,
                                        const std::string &image = "game_hooks") {
  const std::string config = testing_support::ScratchPath("game_hooks.ini");
  std::ofstream(config) << settings;
  auto run = gnm_guest_test::RunGuest(image, "", {}, TOVI_DEMO_APP0, {"TOVI_CONFIG=" + config});
  std::remove(config.c_str());
  return run;
}

TEST(GameHooksGuest, CheatAndMultiplierTakeEffect) {
  const struct {
    const char *settings;
    const char *health, *orbs;
  } cases[] = {
      // The guest switches the cheat's byte between its calls of the store
      // (new health 40, then 30, then 20; the maximum is 100).
      {"",
       "health 0x0000000000000028\nhealth toggled 0x0000000000000064\n"
       "health restored 0x0000000000000014\n",
       "orbs 0x0000000000000096\n"},
      {"cheat_health=1\nred_orb_multiplier=2\n",
       "health 0x0000000000000064\nhealth toggled 0x000000000000001e\n"
       "health restored 0x0000000000000064\n",
       "orbs 0x00000000000000c8\n"},
  };
  for (const auto &c : cases) {
    const auto run = HooksRun(c.settings);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HooksHas(run.out,
                         "Red orbs: live multiplier ready (3 validated gain paths, 0.1x "
                         "to 100x)\n"))
        << run.out;
    EXPECT_TRUE(HooksHas(run.out,
                         "Cheats: health ready (live toggle, initially disabled unless "
                         "saved)\n"))
        << run.out;
    EXPECT_TRUE(HooksHas(run.out, "Cheats: magic unavailable (code not found in this eboot.bin)\n"))
        << run.out;
    EXPECT_TRUE(HooksHas(run.out, c.health)) << c.settings << run.out;
    EXPECT_TRUE(HooksHas(run.out, c.orbs)) << c.settings << run.out;
  }
}

// The health store twice and a gain call that is no longer a call: both
// hooks are unavailable and the code runs as written, cheat and multiplier
// switched on or not.
TEST(GameHooksGuest, CodeThatDoesNotMatchStaysAsItIs) {
  const auto run = HooksRun("cheat_health=1\nred_orb_multiplier=2\n", "game_hooks_broken");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(HooksHas(run.out,
                       "Red orbs: multiplier unavailable (code not found in this "
                       "eboot.bin)\n"))
      << run.out;
  EXPECT_TRUE(HooksHas(run.out, "Cheats: health unavailable (code not found in this eboot.bin)\n"))
      << run.out;
  EXPECT_TRUE(HooksHas(run.out, "health 0x0000000000000028\nhealth store not hooked\n")) << run.out;
  EXPECT_TRUE(HooksHas(run.out, "orbs 0x0000000000000096\n")) << run.out;
}

// The guarded stretch of game_hooks_far.c: no-operations, the three sites'
// bytes and 28 displacement bytes of 0xF0; its digest is the FNV-1a state
// before the last multiplication.
std::string HooksFarDigest() {
  std::vector<uint8_t> stretch(1646, 0x90);
  const auto put = [&stretch](uint64_t offset, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), stretch.begin() + (offset - 0x1CF4E0));
  };
  put(0x1CF4EA, {0x44, 0x8b, 0x74, 0x24, 0x38});
  put(0x1CF8CF, {0x48, 0x8b, 0x6c, 0x24, 0x40});
  put(0x1CFB43, {0x5b, 0x41, 0x5c, 0x41, 0x5d});
  for (const uint64_t offset :
       {0x1CF4FF, 0x1CF706, 0x1CF762, 0x1CF776, 0x1CF799, 0x1CF79F, 0x1CF7AB,
        0x1CF7B0, 0x1CF7B9, 0x1CF7DC, 0x1CF81A, 0x1CF83E, 0x1CF843, 0x1CF84C,
        0x1CF892, 0x1CF8DE, 0x1CF8E6, 0x1CF8EC, 0x1CF951, 0x1CF989, 0x1CF9B0,
        0x1CFAFC, 0x1CFB01, 0x1CFB06, 0x1CFB0C, 0x1CFB1C, 0x1CFB22, 0x1CFB32})
    put(offset, {0xF0});
  uint64_t state = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < stretch.size(); ++i) {
    state ^= stretch[i];
    if (i + 1 < stretch.size()) state *= 0x100000001b3ull;
  }
  char text[32];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(state));
  return text;
}

// An image reaching past the fixed offsets: the draw-distance caves, the
// mouse-aim camera hook with a pending delta and,
// with the stretch's digest set, the red-zone guard take their places; a
// digest of other bytes leaves the stretch as written.
TEST(GameHooksGuest, ImagePastTheFixedOffsets) {
  const std::string digest = HooksFarDigest();
  const struct {
    std::string digest;
    bool guarded;
  } cases[] = {{digest, true}, {"1234", false}};
  for (const auto &c : cases) {
    auto run =
        gnm_guest_test::RunGuest("game_hooks_far", "", {}, TOVI_DEMO_APP0,
                                 {"TOVI_REDZONE_GUARD=1", "TOVI_REDZONE_DIGEST=" + c.digest});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HooksHas(run.out,
                         "Draw distance: ready (LOD scale, LOD bands, region LOD_ADJUST and "
                         "FADE_DISTANCE, near/far clip)\n"))
        << run.out;
    EXPECT_TRUE(HooksHas(run.out, "Mouse aim: camera hook ready (tilt clamp off)\n")) << run.out;
    // The guest's pending delta (0.25, -0.5) moves its angles (1, 2).
    EXPECT_TRUE(
        HooksHas(run.out, "camera x1000 0x00000000000004e2\ncamera y1000 0x00000000000005dc\n"))
        << run.out;
    for (const char *site : {"0x000000000014ebce", "0x00000000001bae75", "0x00000000001bb1e9",
                             "0x0000000000581088", "0x00000000005811ff"})
      EXPECT_TRUE(HooksHas(run.out, std::string("jump at ") + site + "\n")) << site << run.out;
    const char *guard_line = "Red zone guard: text and sprite quads at 0x1cf4e0\n";
    EXPECT_EQ(HooksHas(run.out, guard_line), c.guarded) << run.out;
    for (const char *site : {"0x00000000001cf4ea", "0x00000000001cf8cf", "0x00000000001cfb43"})
      EXPECT_TRUE(
          HooksHas(run.out, std::string(c.guarded ? "jump at " : "as written at ") + site + "\n"))
          << site << run.out;
    EXPECT_TRUE(HooksHas(run.out, c.guarded ? "displacement 0x0000000000000048\n"
                                            : "displacement 0x00000000000000f0\n"))
        << run.out;
  }
}

}  // namespace
