// The switches of the readback path, each read once on first use and kept
// for the life of the process (thread-safe one-time initialisation). The
// readback switches read at library load are start-up switch rows
// (core/startup_switches.inc).
#pragma once

#include "common/types.h"
#include "video_core/buffer_cache/readback/lane_verify_set.h"

namespace VideoCore {

// TOVI_READBACKS (1 unset; 2 deferred read protection, 0 no GPU-modified
// checks on CPU writes); with ORVANE_CACHE_READBACKS_MODE the value is kept
// in a static of its own as well.
int ReadbacksMode();

// ORVANE_LANE_DEFER_UPLOAD: 2 or 3 from the first character, else 0. Mode 3
// installs LaneDeferVerifyErase as the backing write hook.
int LaneDeferUploadMode();

// The page-hash verification set of lane-deferred uploads
// (lane_verify_set.h): every guest-memory write through the memory bridge
// erases the pages it covers (mode 3).

// ORVANE_READ_FAULT_WIDEN_SIZE: the read-fault window in bytes: 65536
// unless the whole value (automatic base) is 65536, 262144 or 1048576.
u64 ReadFaultWindowSize();

// ORVANE_FAULT_STAGING_MB: bytes of one fault staging buffer; 2 to 64 MiB,
// anything else 2 MiB.
u64 FaultStagingSize();

// ORVANE_READ_PRODUCER_STATS, ORVANE_READ_FAULT_RIP (GPU-write notes keep
// the faulting instruction), ORVANE_DEFER_READ_PROTECT (clearing
// GPU-modified pages goes through the protect queue): on with a leading '1'.
bool ReadProducerStatsEnabled();
bool ReadFaultRipEnabled();
bool DeferReadProtectEnabled();

// ORVANE_EXPOSURE_STALE_READ: exposure metering reads do not wait for the
// GPU.
bool ExposureStaleRead();

} // namespace VideoCore
