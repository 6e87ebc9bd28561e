// The game-hook exports: addresses of the settings fields, the status
// flags, the orb-gain rule and the actor-slot table.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "shim/game_hooks.h"
#include "shim/overlay_state.h"
#include "shim/settings.h"

// The runner's guest-copy path, standing in: the test's objects are plain
// host memory.
extern "C" bool runtime_guest_read(uint64_t address, void *destination, uint64_t length) {
  if (address < 0x10000) {
    return false;  // the first pages are never mapped
  }
  // The tests pass their own host pointers as guest addresses, so the address can be copied from
  // directly.
  std::memcpy(destination, reinterpret_cast<const void *>(address), length);
  return true;
}

namespace {

// The settings object is shared by the whole process, so each test starts by putting back the
// fields the orb rule reads. Any other field a test changes has to be put back by that test.
class GameHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToviSettings &settings = ToviSettings::Get();
    settings.cheat_hooks.store(0);
    settings.cheats[4].store(0);
    settings.red_orb_multiplier.store(1.0f);
  }
};

TEST_F(GameHooksTest, OrbsGainTable) {
  struct Row {
    float current, new_count, multiplier;
    bool max_orbs_on, max_orbs_hook;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A rise is scaled: 100 to 150 at x2 gives 100 + 50 * 2 = 200. The multiplier is held between
  // 0.1 and 100, so 0 gives 105 and 1000 gives 5100, while NaN and infinity leave the new count
  // alone. A fall, an equal count and a NaN held count also pass the new count through, as does a
  // rise with the max-orbs cheat both on and hooked.
  const Row rows[] = {
      {100, 150, 2, false, false, 200},     {100, 150, 0, false, false, 105},
      {100, 150, 1000, false, false, 5100}, {100, 150, nan, false, false, 150},
      {100, 150, inf, false, false, 150},   {150, 100, 2, false, false, 100},
      {150, 150, 2, false, false, 150},     {100, 150, 2, true, true, 150},
      {100, 150, 2, true, false, 200},      {100, 150, 2, false, true, 200},
      {nan, 150, 2, false, false, 150},     {100, inf, 2, false, false, inf},
  };
  ToviSettings &settings = ToviSettings::Get();
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.current << " -> " << row.new_count << " x" << row.multiplier << " max "
                 << row.max_orbs_on << row.max_orbs_hook);
    settings.red_orb_multiplier.store(row.multiplier);
    settings.cheats[4].store(row.max_orbs_on ? 1 : 0);
    // Bit 4 of the mask reports the hook of cheat 4. Flag and bit vary separately because either
    // one alone must still scale to 200.
    settings.cheat_hooks.store(row.max_orbs_hook ? 1u << 4 : 0);
    EXPECT_EQ(ToviGameHooks::OrbsGain(row.current, row.new_count), row.expected);
    // Through the export, with the held count at +0x1E8 of an object.
    alignas(8) u8 object[0x200] = {};
    std::memcpy(object + 0x1E8, &row.current, sizeof row.current);
    const float got = tovi_orbs_gain(object, row.new_count);
    EXPECT_EQ(got, row.expected);
  }
  // An object the game never mapped: the new count stands.
  settings.red_orb_multiplier.store(2.0f);
  settings.cheats[4].store(0);
  EXPECT_EQ(tovi_orbs_gain(reinterpret_cast<const void *>(0x100), 150.0f), 150.0f);
  EXPECT_EQ(tovi_orbs_gain(nullptr, 150.0f), 150.0f);
}

TEST_F(GameHooksTest, AddressesAndIndexes) {
  ToviSettings &settings = ToviSettings::Get();
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_EQ(tovi_cheat_flag(i), reinterpret_cast<u8 *>(&settings.cheats[i]));
  }
  EXPECT_EQ(tovi_cheat_flag(1) - tovi_cheat_flag(0), 1);
  EXPECT_EQ(tovi_cheat_flag(7), nullptr);
  // As an unsigned index -1 becomes the largest value, so it falls out of range at the upper end
  // like 7 does.
  EXPECT_EQ(tovi_cheat_flag(static_cast<unsigned>(-1)), nullptr);
  tovi_cheat_status(7);
  tovi_cheat_status(static_cast<unsigned>(-1));
  EXPECT_EQ(settings.cheat_hooks.load(), 0u);
  tovi_cheat_status(4);
  tovi_cheat_status(0);
  // Bits 4 and 0 give 0x10 | 0x01 = 0x11; the two out-of-range reports before them left the mask
  // at 0.
  EXPECT_EQ(settings.cheat_hooks.load(), 0x11u);

  EXPECT_EQ(tovi_damage_multiplier(0), reinterpret_cast<float *>(&settings.damage_dealt));
  EXPECT_EQ(tovi_damage_multiplier(5), reinterpret_cast<float *>(&settings.damage_taken));
  EXPECT_EQ(tovi_orb_pickup_multiplier(0),
            reinterpret_cast<float *>(&settings.green_orb_multiplier));
  EXPECT_EQ(tovi_orb_pickup_multiplier(1),
            reinterpret_cast<float *>(&settings.blue_orb_multiplier));
  EXPECT_EQ(tovi_orb_pickup_multiplier(7),
            reinterpret_cast<float *>(&settings.gold_orb_multiplier));
  EXPECT_EQ(tovi_orb_pickup_multiplier(-1),
            reinterpret_cast<float *>(&settings.gold_orb_multiplier));
  // The menu's store is what the hook's plain load reads.
  settings.damage_taken.store(2.5f);
  EXPECT_EQ(*tovi_damage_multiplier(1), 2.5f);
  // SetUp does not reset this field, so the test puts the neutral value back itself.
  settings.damage_taken.store(1.0f);

  EXPECT_EQ(tovi_actor_slots_address(), static_cast<void *>(tovi_actor_slots));
  EXPECT_EQ(sizeof tovi_actor_slots, 64u);
  EXPECT_EQ(offsetof(ToviActorSlot, health), 8u);
  EXPECT_EQ(offsetof(ToviActorSlot, max_health), 12u);
  EXPECT_EQ(offsetof(ToviActorSlot, counter), 16u);
}

TEST_F(GameHooksTest, StatusFlags) {
  ToviSettings &settings = ToviSettings::Get();
  settings.health_bar_hook.store(false);
  // The call returns the flag as it was before and then sets it, hence false first and true on the
  // second call.
  EXPECT_FALSE(tovi_actor_status(1));
  EXPECT_TRUE(tovi_actor_status(1));
  settings.orb_hook.store(false);
  EXPECT_FALSE(tovi_orbs_status(3));
  EXPECT_TRUE(settings.orb_hook.load());
  tovi_stat_multipliers_status(1, 0);
  EXPECT_TRUE(settings.damage_hook.load());
  EXPECT_FALSE(settings.pickup_hook.load());
  // Each call writes both flags: the zero clears the damage flag set just before, and 7 counts as
  // set like any nonzero value here.
  tovi_stat_multipliers_status(0, 7);
  EXPECT_FALSE(settings.damage_hook.load());
  EXPECT_TRUE(settings.pickup_hook.load());

  // The About section's line over the hook groups.
  settings.cheat_hooks.store(0);
  settings.orb_hook.store(false);
  settings.pickup_hook.store(false);
  settings.health_bar_hook.store(false);
  EXPECT_EQ(ToviOverlay::GameHooksText(), "none");
  settings.damage_hook.store(true);
  EXPECT_EQ(ToviOverlay::GameHooksText(), "damage");
  settings.cheat_hooks.store(1);
  settings.health_bar_hook.store(true);
  EXPECT_EQ(ToviOverlay::GameHooksText(), "cheats, damage, enemy health");
  // The hook flags outlive the test, so those still set are cleared by hand.
  settings.cheat_hooks.store(0);
  settings.damage_hook.store(false);
  settings.health_bar_hook.store(false);
}

}  // namespace
