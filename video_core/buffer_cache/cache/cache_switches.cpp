/*
 * Fills the buffer cache's switch record by expanding the row list into assignments, and keeps it
 * in a function-local static, so later calls return the values first read.
 */
#include "common/switches.h"
#include "video_core/buffer_cache/cache/cache_switches.h"

namespace VideoCore {

namespace {

CacheSwitches ReadSwitches() {
    using namespace Common::Switch;
    const auto E = [](const char* name) { return Env(name); };
    CacheSwitches switches{};
#define SWITCH(name, type, ...) switches.name = (__VA_ARGS__);
#include "video_core/buffer_cache/cache/cache_switches.inc"
#undef SWITCH
    return switches;
}

} // namespace

const CacheSwitches& Switches() {
    static const CacheSwitches switches = ReadSwitches();
    return switches;
}

} // namespace VideoCore
