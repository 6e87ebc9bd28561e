// Switches read from the environment once, when the library is loaded,
// before any other unit's initialisers run (so those may read them too).
// The rows live in startup_switches.inc; changing the environment later has
// no effect. Read these as constants.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"

namespace Core::Switches {
using HexQuad = std::array<u64, 4>;
using HexList = std::vector<u64>;
} // namespace Core::Switches

#define SWITCH(space, name, type, ...)                                                             \
    namespace space {                                                                              \
    extern type name;                                                                              \
    }
#include "core/startup_switches.inc"
#undef SWITCH

namespace Core::Switches {

// TSC ticks per microsecond, measured by a 5 ms busy wait.
u64 TscTicksPerMicrosecond();

} // namespace Core::Switches
