// The decisions the device layer takes from what a GPU reports, as pure
// functions over plain facts: which GPU is chosen, how the driver version
// reads, which extensions get in, how queues are planned, how much memory
// the caches may use, the simulated-memory ballast, the page-table width and
// the format fallbacks. Vulkan::Instance gathers the facts from the driver
// and applies these; the tests feed them made-up devices.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::Rules {

// --- GPU choice --------------------------------------------------------------

struct DeviceFacts {
    u32 api_version = 0;
    vk::PhysicalDeviceType type = vk::PhysicalDeviceType::eOther;
    u64 largest_local_heap = 0; // 0 when no heap is device-local
};

// The largest size among the device-local heaps; 0 when there is none.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);

// Ranking of the automatic choice: Vulkan 1.3 first, then discrete GPUs,
// then the larger device-local heap.
bool RanksBefore(const DeviceFacts& a, const DeviceFacts& b);

// Index of the device the automatic choice takes (ties keep enumeration
// order); the list must not be empty.
std::size_t ChooseDevice(std::span<const DeviceFacts> devices);

// The driver version as the vendor writes it.
std::string DriverVersionName(vk::DriverId driver, u32 version);

// Whether the driver bounds a vertex fetch by the end of the bound buffer
// rather than by the size the binding gives (Mesa's lavapipe): the vertex
// bindings then get buffers that end where the bindings end.
bool BoundsVertexFetchByBuffer(vk::DriverId driver);

// Whether the driver leaves an index binding's offset out of indexed
// indirect draws (Mesa's lavapipe: indices bound 8 KiB into their buffer
// are read from its start): such draws then bind indices past their
// buffer's start from a copy of their own.
bool DropsIndirectIndexOffset(vk::DriverId driver);

// --- extensions ----------------------------------------------------------------

enum class ExtensionGate {
    Enabled,     // offered and not skipped
    Skipped,     // named (or partly named) in ORVANE_SKIP_DEVICE_EXT
    Unavailable, // not offered by the driver
};
ExtensionGate GateExtension(std::string_view name, std::string_view skip_list,
                            std::span<const std::string> available);

// --- queues --------------------------------------------------------------------

struct QueueFamilyFacts {
    vk::QueueFlags flags;
    u32 count = 0;
};

struct QueueSwitches {
    char readback = 0;       // first character of ORVANE_READBACK_QUEUE
    bool asc_stream = false; // ORVANE_ASC_STREAM begins with 1 or 2
    bool asc_lane = false;   // ORVANE_ASC_LANE begins with 1
    bool retry = false;      // ORVANE_ARENA_RETRY_QUEUE begins with 1
};

struct QueuePlan {
    enum class Failure { None, NoQueues, NoGraphics } failure = Failure::None;
    u32 graphics_family = 0;
    u32 readback_family = 0;
    bool has_readback_queue = false;
    bool readback_on_compute_family = false;
    bool async_compute_stream = false;
    bool async_compute_lane = false;
    bool has_retry_queue = false;
    u32 readback_family_queues = 1; // N: queues asked of the readback family before the retry queue
    u32 readback_queue_index = 0;   // index of the readback queue in its family
    struct Record {
        u32 family;
        u32 count;
    };
    std::vector<Record> records;
};
QueuePlan PlanQueues(std::span<const QueueFamilyFacts> families, const QueueSwitches& switches);

// --- memory ----------------------------------------------------------------------

struct HeapFacts {
    u64 size = 0;
    bool device_local = false;
    u64 budget = 0; // as VK_EXT_memory_budget reports it
    u64 usage = 0;
};

struct MemoryBudget {
    std::vector<u64> valid_heaps;
    u64 total = 0;
};
MemoryBudget ComputeMemoryBudget(std::span<const HeapFacts> heaps, bool integrated,
                                 bool memory_budget);

inline constexpr u64 MiB = 1ull << 20;
inline constexpr u64 GiB = 1ull << 30;
inline constexpr u64 kBallastChunk = 512 * MiB;

struct BallastPlan {
    bool active = false; // false: the variable is unset, empty or unusable
    bool warn_ignored = false;
    u64 sim_mib = 0; // S as read
    u64 sim_bytes = 0;
    u64 wanted = 0; // W, 80 % of the difference
};
// ORVANE_SIM_VRAM_MB's text (null when unset) against the largest
// device-local heap.
BallastPlan PlanBallast(const char* sim_vram_mb, u64 largest_local);
// The size of the next ballast buffer while `allocated` < `wanted`.
inline u64 NextBallastChunk(u64 wanted, u64 allocated) {
    return wanted - allocated < kBallastChunk ? wanted - allocated : kBallastChunk;
}

// Device-local size the renderer plans with: the simulated size when it is
// set and smaller than the real heap.
u64 EffectiveDeviceLocal(u64 largest_local, u64 sim_bytes);
// GPU page-table address bits: 40 from 10 GiB of device-local memory, else 37.
u32 PageTableBits(u64 effective_device_local);
// VMA's preferred large-heap block size from ORVANE_VMA_BLOCK_MB: above 15
// MiB, at most 1024 MiB; 0 (VMA's default) otherwise.
u64 VmaBlockBytes(const char* vma_block_mb);
// The size every memory heap of the allocator is limited to (VMA's heap size
// limit) from TOVI_VMA_HEAP_LIMIT_MB, a test mode in which allocations
// beyond it fail as on a smaller device: a number of MiB from 1 to 2^20; 0
// (no limit) otherwise.
u64 VmaHeapLimitBytes(const char* heap_limit_mb);

// --- formats ---------------------------------------------------------------------

// Stand-by formats of a host format, in the order they are tried.
std::span<const vk::Format> FormatFallbacks(vk::Format format);

// True when every wanted feature is in `have`.
inline bool HasFeatures(vk::FormatFeatureFlags2 have, vk::FormatFeatureFlags2 wanted) {
    return (have & wanted) == wanted;
}

// The format itself when `supported(format, wanted)` holds, else its first
// fallback that has the features, else the format unchanged.
template <typename Supported>
vk::Format ChooseSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 wanted,
                                 Supported&& supported) {
    if (supported(format, wanted)) {
        return format;
    }
    for (const vk::Format fallback : FormatFallbacks(format)) {
        if (supported(fallback, wanted)) {
            return fallback;
        }
    }
    return format;
}

} // namespace Vulkan::Rules
