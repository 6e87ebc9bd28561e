// The addresses and status calls through which the runner's game hooks reach
// the menu's settings (cheat bytes, multipliers), and the actor-slot table
// its health-display hook fills for the enemy health bar. Exported under
// their plain names; every address stays valid for the life of the process.
#pragma once

#include <atomic>

#include "common/types.h"
#include "interface/tovigpu_api.h"

// Two slots of 32 bytes: slot 0 for the player's side, slot 1 for the enemy
// last damaged. Written by game threads without a lock, read field by field.
struct ToviActorSlot {
    u64 object;
    float health;
    float max_health;
    std::atomic<u32> counter;
    u8 unused[12];
};
static_assert(sizeof(ToviActorSlot) == 32);
static_assert(std::atomic<u32>::is_always_lock_free && std::atomic<u8>::is_always_lock_free &&
              std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

TOVIGPU_EXPORT ToviActorSlot tovi_actor_slots[2];
TOVIGPU_EXPORT void* tovi_actor_slots_address(void);
TOVIGPU_EXPORT bool tovi_actor_status(int installed);
TOVIGPU_EXPORT bool tovi_orbs_status(int installed);
TOVIGPU_EXPORT void tovi_stat_multipliers_status(int damage_installed, int pickup_installed);
TOVIGPU_EXPORT u8* tovi_cheat_flag(unsigned index);
TOVIGPU_EXPORT void tovi_cheat_status(unsigned index);
TOVIGPU_EXPORT float* tovi_damage_multiplier(int which);
TOVIGPU_EXPORT float* tovi_orb_pickup_multiplier(int which);
// The count of red orbs the game should store when it sets new_count on the
// object (its count now is the float at +0x1E8): only the gain is scaled.
TOVIGPU_EXPORT float tovi_orbs_gain(const void* object, float new_count);

namespace ToviGameHooks {
// tovi_orbs_gain with the held count already read.
float OrbsGain(float current, float new_count);
} // namespace ToviGameHooks
