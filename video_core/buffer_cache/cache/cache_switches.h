// The buffer cache's switches in one typed record, read once (the rows are
// in cache_switches.inc). Hot code tests a member of the record.
#pragma once

#include "common/types.h"

namespace VideoCore {

struct CacheSwitches {
#define SWITCH(name, type, ...) type name;
#include "video_core/buffer_cache/cache/cache_switches.inc"
#undef SWITCH
};

// The record, read on the first call (thread-safe).
const CacheSwitches& Switches();

} // namespace VideoCore
