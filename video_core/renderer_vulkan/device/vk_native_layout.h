// Layout of the two descriptor heaps the guest bindings use (resource heap:
// reserved range, image slots, buffer slots; sampler heap: reserved range,
// sampler slots), computed from what the driver reports about the
// descriptor-heap extension. Pure: the instance gathers the limits and logs
// what this returns.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

struct NativeBindingsLayout {
    u64 max_push_data_size = 0;
    u64 resource_heap_size = 0;
    u64 resource_reserved_range = 0;
    u64 resource_heap_alignment = 0;
    u32 image_offset = 0;
    u32 image_stride = 0;
    u32 image_descriptor_size = 0;
    u32 image_slots = 0;
    u32 buffer_offset = 0;
    u32 buffer_stride = 0;
    u32 buffer_descriptor_size = 0;
    u32 buffer_slots = 0;
    u64 sampler_heap_size = 0;
    u64 sampler_reserved_range = 0;
    u64 sampler_heap_alignment = 0;
    u32 sampler_offset = 0;
    u32 sampler_stride = 0;
    u32 sampler_descriptor_size = 0;
    u32 sampler_slots = 0;
};

// What the driver reports, as the layout reads it.
struct DescriptorHeapLimits {
    u64 sampler_heap_alignment = 0;  // SA
    u64 resource_heap_alignment = 0; // RA
    u64 max_sampler_heap_size = 0;
    u64 max_resource_heap_size = 0;
    u64 min_sampler_reserved = 0;  // SR
    u64 min_resource_reserved = 0; // RR
    u64 sampler_size = 0;          // SS
    u64 image_size = 0;            // IS
    u64 buffer_size = 0;           // BS
    u64 sampler_alignment = 0;     // SAL
    u64 image_alignment = 0;       // IAL
    u64 buffer_alignment = 0;      // BAL
    u64 max_push_data = 0;         // P
    u32 driver_id = 0;
    u32 max_sampler_allocation_count = 0;
};

inline constexpr u32 kNativeBufferSlots = 65544;
inline constexpr u64 kNativeMinPushData = 136;
inline constexpr u64 kNativeMaxResourceHeap = 0x2000000; // 32 MiB
inline constexpr u64 kNativeMaxSamplerHeap = 0x100000;   // 1 MiB
inline constexpr u32 kNativeMaxImageSlots = 0x40000;
inline constexpr u32 kNativeMinImageSlots = 4096;
inline constexpr u32 kNativeMinSamplerSlots = 256;

struct NativeLayoutResult {
    bool usable = false;
    // Warning lines: the refusal (when not usable), or the note that the
    // sampler slots fall below the sampler cache limit.
    std::vector<std::string> warnings;
    // The Info line describing the layout (when usable).
    std::string summary;
};

// Fills `layout` from `limits`; the result says whether the heap path may
// run and what to log.
NativeLayoutResult ComputeNativeBindingsLayout(const DescriptorHeapLimits& limits,
                                               NativeBindingsLayout& layout);

} // namespace Vulkan
