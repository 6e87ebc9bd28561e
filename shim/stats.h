// ToviStats: counters the diagnostics show. The protection figures are
// counted by Core::AddressSpace::Protect; the time spent in protection calls
// only while TOVI_FRAME_STATS is on (Core::Switches::frame_stats, which the
// counting side reads).
#pragma once

#include <atomic>

#include "common/types.h"

namespace ToviStats {

inline std::atomic<u64> protect_calls{0};
inline std::atomic<u64> protect_pages{0};
inline std::atomic<u64> protect_revoke_calls{0};
inline std::atomic<u64> protect_revoke_pages{0};
// Nanoseconds spent in protection calls.
inline std::atomic<u64> t_protect{0};

} // namespace ToviStats
