// The presenter's frame counters, beside the fault monitor's: frames taken
// from its pool, frames presented for the first time (other components
// read it as the current frame number), and the pacing of presents
// (steady-clock ns of the last one, the longest interval, intervals over
// 10 ms with their sum, over 16.7 ms and over 33.3 ms).
#pragma once

#include <atomic>

#include "common/types.h"

namespace Common::FaultMonitor {

inline std::atomic<u64> renderframe_count{0};
inline std::atomic<u64> presented_frames{0};
inline std::atomic<u64> frame_last_ns{0};
inline std::atomic<u64> frame_max_ns{0};
inline std::atomic<u64> frame_over_10ms{0};
inline std::atomic<u64> frame_slow_ns{0};
inline std::atomic<u64> frame_over_17ms{0};
inline std::atomic<u64> frame_over_33ms{0};

} // namespace Common::FaultMonitor
