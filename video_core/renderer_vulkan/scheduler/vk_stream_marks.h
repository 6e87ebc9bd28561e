// The marks of the async-compute stream that the scheduler keeps and the
// buffer cache reads and raises while it records barriers: which stream is
// being recorded, the ticks of the async-compute stream, the tick the next
// main-queue submission waits for, and the dependency checks' counters the
// scheduler reports. Defined in vk_scheduler_asc.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/startup_switches.h"

namespace VideoCore {

// The stream the scheduler records into (0 main, 1 asynchronous compute),
// the newest completed and the currently open asynchronous-compute ticks,
// and the tick the next main-queue submission waits for (raised by the
// buffer cache, reset by the scheduler). All on the command-processor
// thread. The stream is kept among the binding routes.
inline constexpr u32& g_record_stream = Core::Switches::g_binding_routes.g_record_stream;
extern u64 g_asc_known;
extern u64 g_asc_open_tick;
extern u64 g_main_wait_asc;
// Dependency-check counters, reported by the scheduler.
extern u64 g_asc_dep_slow;
extern u64 g_asc_raise_entry;
extern u64 g_asc_raise_whole;
extern u64 g_asc_whole_buffers;
extern u64 g_asc_hook_miss;
// Raises of the wait tick per buffer guest address (created on first use).
extern std::unique_ptr<std::unordered_map<u64, u64>> g_asc_raise_by_base;
// The `count` buffers raised most often (guest address, raises), most first.
std::vector<std::pair<u64, u64>> AscTopRaises(std::size_t count);

} // namespace VideoCore
