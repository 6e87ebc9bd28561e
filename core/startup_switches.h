// Switches read from the environment once, when the library is loaded,
// before any other unit's initialisers run (so those may read them too).
// The rows live in startup_switches.inc; changing the environment later has
// no effect. Read these as constants.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "common/types.h"

namespace Core::Switches {
using HexQuad = std::array<u64, 4>;
using HexList = std::vector<u64>;
} // namespace Core::Switches

namespace Core::Switches {

// The switches that send a read binding off the buffer cache's short path,
// side by side, so that the short path reads them as one 32-byte block
// (BindingRoutesAtRest) instead of one load each. The members are ordered so
// that the block has no padding: every byte is a value. Each member up to
// `g_lane_on` is the value of the SWITCH_ROUTE row of its name, and the row's
// name is a reference to it. The last two are set while the process runs:
// whether the asynchronous-compute lane runs (VideoCore::g_lane_on, copied
// from the scheduler when a buffer cache is built) and the stream being
// recorded (VideoCore::g_record_stream); their names are references declared
// beside the state of the units that set them.
struct alignas(32) BindingRoutes {
    int g_native_coherent;
    int g_back_clean;
    int g_read_sync_fast;
    int read_bind_memo;
    bool g_early_inv;
    bool g_rmemo_census;
    bool g_buffer_sample_enabled;
    bool g_upload_clean_skip;
    bool draw_cost;
    bool buffer_traffic;
    bool asc_v2_shadow;
    bool asc_range;
    bool g_asc_deps_active;
    bool g_lane_census;
    bool g_lane_probe;
    bool g_lane_on;
    u32 g_record_stream;
};
static_assert(sizeof(BindingRoutes) == 32);
extern BindingRoutes g_binding_routes;

} // namespace Core::Switches

#define SWITCH(space, name, type, ...)                                                             \
    namespace space {                                                                              \
    extern type name;                                                                              \
    }
#define SWITCH_ROUTE(space, name, type, ...)                                                       \
    namespace space {                                                                              \
    inline constexpr type& name = ::Core::Switches::g_binding_routes.name;                         \
    }
#include "core/startup_switches.inc"
#undef SWITCH_ROUTE
#undef SWITCH

namespace Core::Switches {

// Whether every binding-route switch holds its resting value: all off, and
// the upload memo's clean answer on (g_upload_clean_skip). Reads the block
// as four words.
[[gnu::always_inline]] inline bool BindingRoutesAtRest() {
    static constexpr auto kRestWords = std::bit_cast<std::array<u64, 4>>([] {
        BindingRoutes rest{};
        rest.g_upload_clean_skip = true;
        return rest;
    }());
    std::array<u64, 4> words;
    std::memcpy(words.data(), &g_binding_routes, sizeof(words));
    return ((words[0] ^ kRestWords[0]) | (words[1] ^ kRestWords[1]) | (words[2] ^ kRestWords[2]) |
            (words[3] ^ kRestWords[3])) == 0;
}

} // namespace Core::Switches

namespace Core::Switches {

// TSC ticks per microsecond, measured by a 5 ms busy wait.
u64 TscTicksPerMicrosecond();

} // namespace Core::Switches
