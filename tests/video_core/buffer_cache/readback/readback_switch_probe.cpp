// Prints what the readback path's switch readers return in this process, one
// "name=value" per line (the readers' own messages go to standard error).
#include <cstdio>

#include "tests/support/probe_main.h"
#include "common/readback_offload.h"
#include "core/memory.h"
#include "video_core/buffer_cache/tracking/protect_queue.h"
#include "video_core/buffer_cache/readback/readback_switches.h"

// Calls each reader once and prints its result as a decimal integer, so that a parent process can
// set the environment, run this program and look for a whole line in its output.
TOVI_PROBE_MAIN(readback_switch_probe) {
    using namespace VideoCore;
    std::printf("readbacks=%d\n", ReadbacksMode());
    std::printf("lane_defer_upload=%d\n", LaneDeferUploadMode());
    // Only whether a hook is set is printed, as 1 or 0; the pointer's value could not be compared
    // with a fixed line.
    std::printf("backing_write_hook=%d\n", Core::g_backing_write_hook.load() != nullptr);
    // The cast makes the argument match %llu whatever 64-bit type the reader returns.
    std::printf("spin_wait_ns=%llu\n",
                static_cast<unsigned long long>(Common::ReadbackOffload::SpinWaitNs()));
    std::printf("read_fault_window=%llu\n", static_cast<unsigned long long>(ReadFaultWindowSize()));
    std::printf("fault_staging=%llu\n", static_cast<unsigned long long>(FaultStagingSize()));
    std::printf("read_producer_stats=%d\n", ReadProducerStatsEnabled());
    std::printf("read_fault_rip=%d\n", ReadFaultRipEnabled());
    std::printf("defer_read_protect=%d\n", DeferReadProtectEnabled());
    std::printf("read_untrack_fence=%d\n", ReadUntrackFenceOn());
    std::printf("exposure_stale_read=%d\n", ExposureStaleRead());
    // These three settings are asked of a queue object, so one is built just for reading them.
    const ProtectQueue queue;
    std::printf("protect_steal=%d\n", queue.StealMode());
    std::printf("protect_spin_ns=%lld\n", static_cast<long long>(queue.Spin().count()));
    std::printf("protect_wake_stats=%d\n", queue.WakeStats());
    return 0;
}
