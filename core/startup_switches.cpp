/*
 * Expands one table of switch rows three times: to define the variables, to check at compile time
 * that the routed rows fill their block, and to assign the values. The assignment happens in the
 * constructor of a global object during load, where the row expressions can call the short parse
 * helpers below. A separate function measures the TSC rate against the steady clock.
 */
#include "core/startup_switches.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "common/native_clock.h"
#include "common/switches.h"

#define SWITCH(space, name, type, ...)                                                             \
    namespace space {                                                                              \
    type name{};                                                                                   \
    }
// Empty because a routed switch has its storage in g_binding_routes, and the header already
// defines its name as a reference to that member.
#define SWITCH_ROUTE(space, name, type, ...)
#include "core/startup_switches.inc"
#undef SWITCH_ROUTE
#undef SWITCH

namespace Core::Switches {

// Constant-initialised to zero, so no later initialiser can overwrite what the loader stores here.
BindingRoutes g_binding_routes{};

// Every member before the two set at run time is some SWITCH_ROUTE row's
// value (a row without its member does not compile).
#define SWITCH(space, name, type, ...)
#define SWITCH_ROUTE(space, name, type, ...) +sizeof(type)
// Each routed row adds one term: four ints and eleven bools give 16 + 11 = 27, the offset of
// g_lane_on. A member added without its row breaks the equality and stops the build.
constexpr std::size_t kRouteRowBytes = 0
#include "core/startup_switches.inc"
    ;
#undef SWITCH_ROUTE
#undef SWITCH
static_assert(kRouteRowBytes == offsetof(BindingRoutes, g_lane_on));

} // namespace Core::Switches

namespace Core::Switches {

u64 TscTicksPerMicrosecond() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The clock is read before the TSC at both ends, so the gap between paired reads largely
    // cancels out.
    const u64 start_tsc = Common::FencedRDTSC();
    auto now = start;
    while (now - start < std::chrono::milliseconds{5}) {
        now = Clock::now();
    }
    const u64 ticks = Common::FencedRDTSC() - start_tsc;
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    // Divides by the time really elapsed, since the loop may overshoot 5 ms: 15,000,000 ticks over
    // 5,000 us give 3,000. The fraction is dropped.
    return ticks / static_cast<u64>(std::max<decltype(elapsed_us)>(elapsed_us, 1));
}

namespace {

// The parse rules, applied to a variable by name.
const char* S(const char* name) {
    return Common::Switch::Env(name);
}
bool F(const char* name) {
    return Common::Switch::Flag(S(name));
}
bool X(const char* name) {
    return Common::Switch::Exact(S(name));
}
bool T(const char* name) {
    return Common::Switch::OnUnlessZero(S(name));
}
bool B(const char* name, char c) {
    return Common::Switch::BeginsWith(S(name), c);
}
bool Is(const char* name, const char* text) {
    // strcmp must not receive null, so a null value simply matches nothing.
    const char* value = S(name);
    return value != nullptr && std::strcmp(value, text) == 0;
}
int D2(const char* name) {
    return Common::Switch::Digit2(S(name));
}
int D2x(const char* name) {
    return Common::Switch::Digit2Exact(S(name));
}
int V(const char* name) {
    return Common::Switch::CharCode(S(name));
}
int DigitIn(const char* name, int low, int high) {
    return Common::Switch::DigitInRange(S(name), low, high);
}
char C12(const char* name) {
    return Common::Switch::Choice12(S(name));
}
int N(const char* name, int unset) {
    return Common::Switch::Number(S(name), unset);
}
u64 U(const char* name, u64 unset, u64 max = ~0ull) {
    return Common::Switch::Unsigned(S(name), unset, max);
}
u64 UA(const char* name, u64 unset) {
    return Common::Switch::UnsignedAuto(S(name), unset);
}
s64 SA(const char* name, s64 unset) {
    return Common::Switch::SignedAuto(S(name), unset);
}
u64 H(const char* name, u64 unset) {
    return Common::Switch::Hex(S(name), unset);
}
HexQuad HexQuadOf(const char* name) {
    HexQuad quad{};
    const auto numbers = Common::Switch::HexList(S(name), quad.size());
    // The copy has no bound of its own and relies on getting at most four numbers; with two, the
    // last two stay zero.
    std::copy(numbers.begin(), numbers.end(), quad.begin());
    return quad;
}
HexList HexListOf(const char* name) {
    return Common::Switch::HexList(S(name));
}

// Fills every switch in table order. Runs before the default-priority
// initialisers of all units, so their initialisers see the final values.
struct SwitchLoader {
    // A row's expression may use switches from earlier rows; later ones still hold their initial
    // value.
    SwitchLoader() {
#define SWITCH(space, name, type, ...) space::name = (__VA_ARGS__);
#include "core/startup_switches.inc"
#undef SWITCH
    }
};

// Lower priorities run first, so an initialiser below 200 would still see unset switches.
__attribute__((init_priority(200))) SwitchLoader g_switch_loader;

} // namespace

} // namespace Core::Switches
