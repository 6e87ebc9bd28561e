/*
 * Hands out pointers into the atomic fields of ToviSettings, so a hook can read a cheat byte or
 * multiplier in place, while the status calls record in the same settings which hooks are
 * installed. The size asserts back the pointer casts: an atomic must be as large as the plain
 * value it is read as. The red-orb gain is computed here instead, from a count read out of the
 * game object.
 */
#include "shim/game_hooks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "interface/runtime_api.h"
#include "shim/settings.h"

// Runs with the runner (the guest-copy path); programs without it read the
// held count as not available.
#pragma weak runtime_guest_read

static_assert(sizeof(std::atomic<float>) == 4 && sizeof(std::atomic<u8>) == 1);

ToviActorSlot tovi_actor_slots[2] = {};

void* tovi_actor_slots_address(void) {
    return tovi_actor_slots;
}

// Returns the state held before the call, as exchange swaps in the new one in a single step.
bool tovi_actor_status(int installed) {
    return ToviSettings::Get().health_bar_hook.exchange(installed != 0);
}

bool tovi_orbs_status(int installed) {
    return ToviSettings::Get().orb_hook.exchange(installed != 0);
}

void tovi_stat_multipliers_status(int damage_installed, int pickup_installed) {
    ToviSettings& settings = ToviSettings::Get();
    settings.damage_hook.store(damage_installed != 0);
    settings.pickup_hook.store(pickup_installed != 0);
}

u8* tovi_cheat_flag(unsigned index) {
    ToviSettings& settings = ToviSettings::Get();
    // An index past the cheat array yields null, which the caller has to check for.
    if (index >= settings.cheats.size()) {
        return nullptr;
    }
    return reinterpret_cast<u8*>(&settings.cheats[index]);
}

void tovi_cheat_status(unsigned index) {
    ToviSettings& settings = ToviSettings::Get();
    if (index >= settings.cheats.size()) {
        return;
    }
    // Adds one bit per cheat and clears none: index 4 sets 0x10, the bit OrbsGain tests.
    settings.cheat_hooks.fetch_or(1u << index);
}

float* tovi_damage_multiplier(int which) {
    ToviSettings& settings = ToviSettings::Get();
    return reinterpret_cast<float*>(which == 0 ? &settings.damage_dealt : &settings.damage_taken);
}

float* tovi_orb_pickup_multiplier(int which) {
    ToviSettings& settings = ToviSettings::Get();
    std::atomic<float>* field = which == 0   ? &settings.green_orb_multiplier
                                : which == 1 ? &settings.blue_orb_multiplier
                                             : &settings.gold_orb_multiplier;
    return reinterpret_cast<float*>(field);
}

namespace ToviGameHooks {

float OrbsGain(float current, float new_count) {
    ToviSettings& settings = ToviSettings::Get();
    if ((settings.cheat_hooks.load() & (1u << 4)) != 0 && settings.cheats[4].load() != 0) {
        return new_count;
    }
    const float m = settings.red_orb_multiplier.load();
    // Spending, an unchanged count and an unreadable (NaN) held count all pass through unscaled.
    if (!std::isfinite(current) || !std::isfinite(new_count) || current >= new_count) {
        return new_count;
    }
    // A held 100 set to 150 with a multiplier of 2 gives 100 + 50 * 2 = 200.
    const double factor =
        std::isfinite(m) ? std::min(100.0, std::max(double{0.1f}, double{m})) : 1.0;
    return static_cast<float>(double{current} + (double{new_count} - double{current}) * factor);
}

} // namespace ToviGameHooks

float tovi_orbs_gain(const void* object, float new_count) {
    // The game object's held count, through the guest-copy path: an
    // address the game did not map reads as no count, and the new count
    // stands as it is.
    float current = std::numeric_limits<float>::quiet_NaN();
    if (object != nullptr && runtime_guest_read != nullptr) {
        const u64 address = reinterpret_cast<u64>(object) + 0x1E8;
        if (!runtime_guest_read(address, &current, sizeof current)) {
            // Whatever a failed read left in current is dropped; NaN makes OrbsGain return
            // new_count.
            current = std::numeric_limits<float>::quiet_NaN();
        }
    }
    return ToviGameHooks::OrbsGain(current, new_count);
}
