// The runner's game hooks through the real runner and library: a guest whose
// code holds the health store and the red-orb gain paths, with the settings
// file switching the health cheat and the orb multiplier, and the guest
// switching the cheat's byte between two calls as the menu does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
