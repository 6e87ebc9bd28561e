// The descriptor-heap layout from made-up driver limits, and the numbers the
// descriptor-heap declarations define themselves, against the Vulkan headers
// the build uses.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/device/vk_native_layout.h"

namespace {

using Vulkan::DescriptorHeapLimits;
using Vulkan::NativeBindingsLayout;

// Feeds invented driver limits to ComputeNativeBindingsLayout and compares the offsets, strides,
// slot counts, warnings and summary text with figures worked out by hand. Both layout tests start
// from the baseline in Typical(), and the table test alters a fresh copy of it for each row, so
// rows cannot affect one another. The rest checks the numbers and structures declared in
// Vulkan::DescriptorHeapExt, largely through static_assert, so a wrong value there stops the build
// instead of failing a run. Which of the last checks exist depends on whether the Vulkan headers
// define VK_EXT_descriptor_heap.
constexpr u64 MiB = 1ull << 20;

// 32-byte image and buffer descriptors aligned to 32, a 1 MiB reserved
// range, heap alignment 256, a 4 GiB resource heap; 64-byte samplers in a
// 64 KiB sampler heap.
DescriptorHeapLimits Typical() {
    DescriptorHeapLimits l;
    l.sampler_heap_alignment = 64;
    l.resource_heap_alignment = 256;
    l.max_sampler_heap_size = 64 * 1024;
    l.max_resource_heap_size = 4096 * MiB;
    l.min_sampler_reserved = 0;
    l.min_resource_reserved = 1 * MiB;
    l.sampler_size = 64;
    l.image_size = 32;
    l.buffer_size = 32;
    l.sampler_alignment = 64;
    l.image_alignment = 32;
    l.buffer_alignment = 32;
    l.max_push_data = 256;
    // Equal to the 1024 slots that 64 KiB / 64 bytes gives, so the baseline draws no note about
    // the sampler cache; raising this alone triggers one.
    l.max_sampler_allocation_count = 1024;
    return l;
}

TEST(NativeLayout, ResourceAndSamplerHeaps) {
    NativeBindingsLayout layout;
    const auto result = Vulkan::ComputeNativeBindingsLayout(Typical(), layout);
    ASSERT_TRUE(result.usable);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(layout.max_push_data_size, 256u);
    EXPECT_EQ(layout.image_offset, 1 * MiB);
    EXPECT_EQ(layout.image_stride, 32u);
    // The count is capped, not filled: 32 MiB less the 1 MiB reserve, 65544 x 32 = 2097408 bytes
    // of buffers and 64 bytes of slack leaves 30408384 bytes, which is 950262 slots of 32.
    EXPECT_EQ(layout.image_slots, 262144u); // 950,262 fit
    // Buffers begin where the images end: 1048576 + 262144 x 32 = 9437184, already a multiple of
    // the 32-byte buffer alignment.
    EXPECT_EQ(layout.buffer_offset, 9437184u);
    EXPECT_EQ(layout.buffer_stride, 32u);
    EXPECT_EQ(layout.buffer_slots, 65544u);
    // 9437184 + 65544 x 32 = 11534592 (0xb00100), a multiple of 256, so the heap alignment adds no
    // padding. The heap is as large as its slots need, far below the 4 GiB limit.
    EXPECT_EQ(layout.resource_heap_size, 11534592u);
    EXPECT_EQ(layout.resource_reserved_range, 1 * MiB);
    EXPECT_EQ(layout.resource_heap_alignment, 256u);
    EXPECT_EQ(layout.sampler_heap_size, 64u * 1024);
    EXPECT_EQ(layout.sampler_offset, 0u);
    EXPECT_EQ(layout.sampler_stride, 64u);
    EXPECT_EQ(layout.sampler_slots, 1024u);
    EXPECT_EQ(result.summary,
              "NativeBindings: resource heap 0xb00100 bytes (images 262144 x 32 at 0x100000, "
              "buffers 65544 x 32 at 0x900000), sampler heap 0x10000 bytes (1024 x 64 at 0x0)");
}

TEST(NativeLayout, RefusalsAndNotes) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // row that needs a capture would not compile.
        void (*change)(DescriptorHeapLimits&);
        bool usable;
        const char* warning; // first warning, or null for none
    } cases[] = {
        {"push data below 136", [](DescriptorHeapLimits& l) { l.max_push_data = 128; }, false,
         "NativeBindings: maxPushDataSize 128 < 136, using legacy"},
        {"push data of 136", [](DescriptorHeapLimits& l) { l.max_push_data = 136; }, true, nullptr},
        {"a zero descriptor size", [](DescriptorHeapLimits& l) { l.image_size = 0; }, false,
         "NativeBindings: zero descriptor size/alignment, using legacy"},
        {"a zero heap alignment", [](DescriptorHeapLimits& l) { l.sampler_heap_alignment = 0; },
         false, "NativeBindings: zero descriptor size/alignment, using legacy"},
        {"an image descriptor near 2^64",
         [](DescriptorHeapLimits& l) {
             // Rounding this size up to a multiple of 2 in 64 bits would wrap to a stride of 0, so
             // it has to be refused before any such arithmetic.
             l.image_size = ~u64{0};
             l.image_alignment = 2;
         },
         false, "NativeBindings: descriptor size/alignment beyond the heap, using legacy"},
        {"a buffer alignment near 2^64",
         [](DescriptorHeapLimits& l) { l.buffer_alignment = u64{1} << 63; }, false,
         "NativeBindings: descriptor size/alignment beyond the heap, using legacy"},
        {"a sampler reserve past the sampler heap",
         [](DescriptorHeapLimits& l) { l.min_sampler_reserved = ~u64{0} - 1; }, false,
         "NativeBindings: descriptor size/alignment beyond the heap, using legacy"},
        {"a resource heap smaller than the buffers",
         [](DescriptorHeapLimits& l) { l.max_resource_heap_size = 2 * MiB; }, false,
         "NativeBindings: resource heap too small, using legacy"},
        {"room for 4095 images",
         [](DescriptorHeapLimits& l) {
             // Leaves 4095 x 32 + 31 bytes after the reserve, the buffers (65544 x 32 = 2097408)
             // and 64 bytes of slack: one byte short of the 4096th image. The heap alignment of 1
             // keeps this size exact, since it is not a multiple of 256.
             l.max_resource_heap_size = 1 * MiB + 2097408 + 64 + 4095 * 32 + 31;
             l.resource_heap_alignment = 1;
         },
         false, "NativeBindings: only 4095 image slots fit, using legacy"},
        {"room for 4096 images",
         [](DescriptorHeapLimits& l) {
             // One byte more than the row above gives exactly 4096 images, the smallest count
             // accepted.
             l.max_resource_heap_size = 1 * MiB + 2097408 + 64 + 4096 * 32;
             l.resource_heap_alignment = 1;
         },
         true, nullptr},
        {"a 16 KiB sampler heap gives 256 slots",
         [](DescriptorHeapLimits& l) {
             // 16384 / 64 = 256 slots, the smallest accepted count. The allocation count drops to
             // 256 as well, because the baseline's 1024 would add a note and this row expects
             // none.
             l.max_sampler_heap_size = 16 * 1024;
             l.max_sampler_allocation_count = 256;
         },
         true, nullptr},
        {"255 sampler slots are refused",
         [](DescriptorHeapLimits& l) { l.max_sampler_heap_size = 255 * 64 + 63; }, false,
         "NativeBindings: only 255 sampler slots fit, using legacy"},
        {"a reserved range past the heap leaves no sampler slot",
         [](DescriptorHeapLimits& l) { l.min_sampler_reserved = 128 * 1024; }, false,
         "NativeBindings: only 0 sampler slots fit, using legacy"},
        {"fewer sampler slots than the sampler cache: a note",
         [](DescriptorHeapLimits& l) { l.max_sampler_allocation_count = 4000; }, true,
         "NativeBindings: 1024 sampler slots is below the sampler cache limit 4000"},
        {"driver 28 compares with 1024 whatever it reports",
         [](DescriptorHeapLimits& l) {
             // The reported 4000 would draw a note on another driver, as in the row above; here
             // the 1024 slots are measured against 1024 and pass silently.
             l.driver_id = 28;
             l.max_sampler_allocation_count = 4000;
         },
         true, nullptr},
        {"driver 28 with 256 slots",
         [](DescriptorHeapLimits& l) {
             // The opposite direction: a reported count of 1 would hide the shortage, but 256 is
             // still compared with 1024. The layout remains usable, since a note does not refuse
             // it.
             l.driver_id = 28;
             l.max_sampler_heap_size = 16 * 1024;
             l.max_sampler_allocation_count = 1;
         },
         true, "NativeBindings: 256 sampler slots is below the sampler cache limit 1024"},
    };
    for (const Case& c : cases) {
        // Start from the baseline again, then apply the row's change, so that a refusal can be
        // traced to that change alone.
        DescriptorHeapLimits limits = Typical();
        c.change(limits);
        NativeBindingsLayout layout;
        const auto result = Vulkan::ComputeNativeBindingsLayout(limits, layout);
        EXPECT_EQ(result.usable, c.usable) << c.what;
        if (c.warning == nullptr) {
            // The message is evaluated only when the expectation fails, that is when warnings is
            // not empty, so front() is never called on an empty list here.
            EXPECT_TRUE(result.warnings.empty()) << c.what << ": " << result.warnings.front();
        } else {
            // ASSERT and not EXPECT, because the next line reads front(). A failure leaves the
            // whole test, so later rows do not run.
            ASSERT_FALSE(result.warnings.empty()) << c.what;
            EXPECT_EQ(result.warnings.front(), c.warning) << c.what;
        }
        if (result.usable) {
            // Checked for accepted rows only, as a refused layout promises nothing about its
            // fields. The heap must respect both the driver's maximum and the fixed 32 MiB
            // ceiling.
            EXPECT_LE(layout.resource_heap_size,
                      std::min<u64>(limits.max_resource_heap_size, 32 * MiB))
                << c.what;
            EXPECT_GE(layout.image_slots, 4096u) << c.what;
            EXPECT_GE(layout.sampler_slots, 256u) << c.what;
        }
    }
}

// The structure numbers follow the registry's rule for the extension's
// number, and every structure starts as the headers' base structures do.
namespace Heap = Vulkan::DescriptorHeapExt;
// By the registry's rule a value is 1000000000 + (extension number - 1) x 1000 + offset, so
// 1000135000 is offset 0 of extension 136.
static_assert(Heap::kFeaturesType == 1000135000 && Heap::kPropertiesType == 1000135001);
static_assert(Heap::kImageDescriptorInfoType == 1000135002 &&
              Heap::kResourceDescriptorInfoType == 1000135003 &&
              Heap::kPushDataInfoType == 1000135004 && Heap::kBindingMappingType == 1000135005 &&
              Heap::kStageMappingType == 1000135006 && Heap::kBindHeapInfoType == 1000135007 &&
              Heap::kBorderColorIndexType == 1000135008);
// Code that walks a pNext chain reads each link through the base structures, so pNext must sit at
// the same offset or the walk follows garbage.
static_assert(offsetof(Heap::Features, pNext) == offsetof(VkBaseOutStructure, pNext) &&
              offsetof(Heap::Properties, pNext) == offsetof(VkBaseOutStructure, pNext) &&
              offsetof(Heap::BindingMapping, pNext) == offsetof(VkBaseInStructure, pNext) &&
              offsetof(Heap::ResourceDescriptorInfo, pNext) == offsetof(VkBaseInStructure, pNext));
static_assert(offsetof(Heap::Features, descriptorHeap) ==
              offsetof(VkPhysicalDeviceDescriptorBufferFeaturesEXT, descriptorBuffer));
static_assert(sizeof(Heap::DeviceAddressRange) == 16 && sizeof(Heap::HostAddressRange) == 16);

#ifdef VK_EXT_descriptor_heap
// Headers that know the extension: the numbers must be theirs.
static_assert(
    Heap::kFeaturesType ==
    static_cast<VkStructureType>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_FEATURES_EXT));
static_assert(
    Heap::kPropertiesType ==
    static_cast<VkStructureType>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_PROPERTIES_EXT));
// A driver fills the whole structure the headers describe, so a smaller declaration here would be
// written past its end.
static_assert(sizeof(Heap::Features) == sizeof(VkPhysicalDeviceDescriptorHeapFeaturesEXT));
#else
// Headers that predate the extension (1.4.309 here): none of the numbers the
// declarations define for it is taken by anything the headers know, so a
// driver never mistakes one of its structures or bits for another's.
TEST(DescriptorHeapNumbers, NoneIsTakenInTheHeaders) {
    // rfind with position 0 can match only at the start, making this a prefix test. Vulkan-Hpp's
    // to_string gives text starting with "invalid" for values it has no name for.
    const auto unknown = [](const std::string& name) { return name.rfind("invalid", 0) == 0; };
    // The check tells a taken number: the next extension but one's first.
    ASSERT_FALSE(unknown(vk::to_string(static_cast<vk::StructureType>(1000138000))));
    // Covers the extension's whole block of 1000 values, not just the nine declared above, so a
    // clash anywhere in it shows up.
    for (u32 n = 0; n < 1000; ++n) {
        const auto type =
            static_cast<vk::StructureType>(1000000000 + (Heap::kExtensionNumber - 1) * 1000 + n);
        EXPECT_TRUE(unknown(vk::to_string(type))) << n << ": " << vk::to_string(type);
    }
    const auto flag = static_cast<vk::PipelineCreateFlagBits2>(Heap::kPipelineCreateFlag);
    EXPECT_TRUE(unknown(vk::to_string(flag))) << vk::to_string(flag);
    // The same value is looked up in the older usage enum and in the newer BufferUsageFlagBits2
    // below, since a bit may be named in one and not in the other.
    const auto usage = static_cast<vk::BufferUsageFlagBits>(Heap::kHeapBufferUsage);
    EXPECT_TRUE(unknown(vk::to_string(usage))) << vk::to_string(usage);
    const auto usage2 = static_cast<vk::BufferUsageFlagBits2>(Heap::kHeapBufferUsage);
    EXPECT_TRUE(unknown(vk::to_string(usage2))) << vk::to_string(usage2);
}
#endif

} // namespace
