/*
 * Turns the driver's descriptor sizes, alignments and limits into offsets, strides and slot counts
 * for two heaps. Limits that would break the arithmetic are refused first; then the resource heap
 * is laid out with its buffer area fixed and the images taking what remains, and the sampler heap
 * follows. A refusal returns early with a warning and leaves the result not usable, so callers
 * must test that before they read the layout.
 */
#include "video_core/renderer_vulkan/device/vk_native_layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"

namespace Vulkan {

namespace {

// Works for an alignment that is not a power of two as well, but not for 0. With 100 and 64 it
// gives 163 / 64 = 2, times 64 = 128.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
constexpr u64 AlignDown(u64 value, u64 alignment) {
    return value / alignment * alignment;
}

} // namespace

NativeLayoutResult ComputeNativeBindingsLayout(const DescriptorHeapLimits& l,
                                               NativeBindingsLayout& layout) {
    NativeLayoutResult result;
    // Returns a copy of the result with usable still false, so each check can refuse in one
    // statement.
    const auto refuse = [&](std::string text) {
        result.warnings.push_back(std::move(text));
        return result;
    };
    if (l.max_push_data < kNativeMinPushData) {
        return refuse(fmt::format("NativeBindings: maxPushDataSize {} < {}, using legacy",
                                  l.max_push_data, kNativeMinPushData));
    }
    // The alignments and strides are divisors further down, so a zero here would become a division
    // by zero.
    if (l.sampler_size == 0 || l.image_size == 0 || l.buffer_size == 0 ||
        l.sampler_alignment == 0 || l.image_alignment == 0 || l.buffer_alignment == 0 ||
        l.resource_heap_alignment == 0 || l.sampler_heap_alignment == 0) {
        return refuse("NativeBindings: zero descriptor size/alignment, using legacy");
    }
    // Driver values larger than the heaps they go into can never fit, and
    // the rounding and products below would wrap on them.
    if (std::max({l.image_size, l.buffer_size, l.image_alignment, l.buffer_alignment,
                  l.resource_heap_alignment, l.min_resource_reserved}) > kNativeMaxResourceHeap ||
        std::max({l.sampler_size, l.sampler_alignment, l.sampler_heap_alignment,
                  l.min_sampler_reserved}) > kNativeMaxSamplerHeap) {
        return refuse("NativeBindings: descriptor size/alignment beyond the heap, using legacy");
    }
    // From here on the caller's layout is overwritten, and a later refusal leaves it partly
    // filled.
    layout = {};
    layout.max_push_data_size = l.max_push_data;

    // Resource heap: reserved range, image slots, buffer slots.
    const u64 granule = std::max({l.image_alignment, l.buffer_alignment, u64{64}});
    // Rounded down to the heap alignment, so that rounding the final size up cannot carry it past
    // this limit.
    const u64 usable = AlignDown(std::min(l.max_resource_heap_size, kNativeMaxResourceHeap),
                                 l.resource_heap_alignment);
    // A descriptor of 40 bytes with an alignment of 32 takes a stride of 64, which keeps each
    // following slot aligned.
    const u64 image_stride = AlignUp(l.image_size, l.image_alignment);
    const u64 buffer_stride = AlignUp(l.buffer_size, l.buffer_alignment);
    // The number of buffer slots is fixed, so their space is set aside before the images. With a
    // stride of 16 it is 65544 x 16 = 1048704 bytes.
    const u64 buffer_area = AlignUp(kNativeBufferSlots * buffer_stride, granule);
    const u64 image_offset = AlignUp(l.min_resource_reserved, granule);
    // Tested before the subtraction below, which is unsigned and would wrap. The extra granule
    // pays for the gap that aligning the buffer area may open after the images.
    if (usable <= buffer_area + granule + image_offset) {
        return refuse("NativeBindings: resource heap too small, using legacy");
    }
    // With 33554432 usable bytes, no reserved range, an image stride of 32, a buffer stride of 16
    // and a granule of 64, (33554432 - 1048704 - 64) / 32 = 1015802 images fit, and the next line
    // cuts that to 262144.
    const u64 fit = (usable - buffer_area - granule - image_offset) / image_stride;
    const u64 image_slots = std::min<u64>(fit, kNativeMaxImageSlots);
    if (fit < kNativeMinImageSlots) {
        return refuse(
            fmt::format("NativeBindings: only {} image slots fit, using legacy", image_slots));
    }
    const u64 buffer_offset = AlignUp(image_offset + image_slots * image_stride, granule);
    // Only what the slots need, not the whole limit: in the same example 262144 x 32 + 1048704 =
    // 9437312 bytes, before rounding to the heap alignment.
    const u64 resource_heap_size = AlignUp(buffer_offset + buffer_area, l.resource_heap_alignment);
    // Holds because the alignment gap is smaller than the granule set aside above, and the limit
    // is itself a multiple of the heap alignment.
    ASSERT_MSG(resource_heap_size <= usable, "NativeBindings: resource heap {:#x} exceeds {:#x}",
               resource_heap_size, usable);
    layout.resource_heap_size = resource_heap_size;
    layout.resource_reserved_range = l.min_resource_reserved;
    layout.resource_heap_alignment = l.resource_heap_alignment;
    // The narrowing loses nothing, since these values lie within a heap of at most 32 MiB.
    layout.image_offset = static_cast<u32>(image_offset);
    layout.image_stride = static_cast<u32>(image_stride);
    layout.image_descriptor_size = static_cast<u32>(l.image_size);
    layout.image_slots = static_cast<u32>(image_slots);
    layout.buffer_offset = static_cast<u32>(buffer_offset);
    layout.buffer_stride = static_cast<u32>(buffer_stride);
    layout.buffer_descriptor_size = static_cast<u32>(l.buffer_size);
    layout.buffer_slots = kNativeBufferSlots;

    // Sampler heap: reserved range rounded up to one slot, then the slots.
    const u64 sampler_usable = AlignDown(std::min(l.max_sampler_heap_size, kNativeMaxSamplerHeap),
                                         l.sampler_heap_alignment);
    const u64 sampler_stride = AlignUp(l.sampler_size, l.sampler_alignment);
    // Makes the offset a whole number of strides, so slots can also be counted from the start of
    // the heap. A reserved range of 100 with a stride of 32 gives 128, and 1 MiB then holds
    // (1048576 - 128) / 32 = 32764 samplers.
    const u64 sampler_offset = AlignUp(l.min_sampler_reserved, sampler_stride);
    // When the reserved range covers the heap, the count is 0 instead of a wrapped difference, and
    // the check below refuses it.
    const u64 sampler_slots =
        sampler_usable > sampler_offset ? (sampler_usable - sampler_offset) / sampler_stride : 0;
    if (sampler_slots < kNativeMinSamplerSlots) {
        return refuse(
            fmt::format("NativeBindings: only {} sampler slots fit, using legacy", sampler_slots));
    }
    // The whole limit is taken here, as no second range has to follow the samplers.
    layout.sampler_heap_size = sampler_usable;
    layout.sampler_reserved_range = l.min_sampler_reserved;
    layout.sampler_heap_alignment = l.sampler_heap_alignment;
    layout.sampler_offset = static_cast<u32>(sampler_offset);
    layout.sampler_stride = static_cast<u32>(sampler_stride);
    layout.sampler_descriptor_size = static_cast<u32>(l.sampler_size);
    layout.sampler_slots = static_cast<u32>(sampler_slots);

    // Driver id 28 keeps at most 1024 samplers whatever it reports.
    const u64 cache_limit = l.driver_id == 28 ? 1024 : l.max_sampler_allocation_count;
    // Only a note for the log; the layout is still used.
    if (sampler_slots < cache_limit) {
        result.warnings.push_back(
            fmt::format("NativeBindings: {} sampler slots is below the sampler cache limit {}",
                        sampler_slots, cache_limit));
    }
    result.usable = true;
    result.summary = fmt::format(
        "NativeBindings: resource heap {:#x} bytes (images {} x {} at {:#x}, buffers {} x {} at "
        "{:#x}), sampler heap {:#x} bytes ({} x {} at {:#x})",
        layout.resource_heap_size, layout.image_slots, layout.image_stride, layout.image_offset,
        kNativeBufferSlots, layout.buffer_stride, layout.buffer_offset, layout.sampler_heap_size,
        layout.sampler_slots, layout.sampler_stride, layout.sampler_offset);
    return result;
}

} // namespace Vulkan
