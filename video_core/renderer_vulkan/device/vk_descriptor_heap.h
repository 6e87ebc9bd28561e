// The little of VK_EXT_descriptor_heap the device layer needs: the extension
// name, the feature and property structures it chains into the physical
// device queries and device creation, and the names of the entry points it
// fetches. The installed Vulkan headers predate the extension; these
// declarations follow its registry entry (extension number 136) and are used
// only when a driver offers the extension.
#pragma once

#include <vulkan/vulkan_core.h>

namespace Vulkan::DescriptorHeapExt {

inline constexpr const char* kExtensionName = "VK_EXT_descriptor_heap";
inline constexpr const char* kUntypedPointersName = "VK_KHR_shader_untyped_pointers";

// Structure types of the extension: 1000000000 + (number - 1) * 1000 + n.
inline constexpr unsigned kExtensionNumber = 136;
inline constexpr VkStructureType kFeaturesType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 0);
inline constexpr VkStructureType kPropertiesType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 1);

struct Features {
    VkStructureType sType = kFeaturesType;
    void* pNext = nullptr;
    VkBool32 descriptorHeap = VK_FALSE;
    VkBool32 descriptorHeapCaptureReplay = VK_FALSE;
};

struct Properties {
    VkStructureType sType = kPropertiesType;
    void* pNext = nullptr;
    VkDeviceSize samplerHeapAlignment = 0;
    VkDeviceSize resourceHeapAlignment = 0;
    VkDeviceSize maxSamplerHeapSize = 0;
    VkDeviceSize maxResourceHeapSize = 0;
    VkDeviceSize minSamplerHeapReservedRange = 0;
    VkDeviceSize minSamplerHeapReservedRangeWithEmbedded = 0;
    VkDeviceSize minResourceHeapReservedRange = 0;
    VkDeviceSize samplerDescriptorSize = 0;
    VkDeviceSize imageDescriptorSize = 0;
    VkDeviceSize bufferDescriptorSize = 0;
    VkDeviceSize samplerDescriptorAlignment = 0;
    VkDeviceSize imageDescriptorAlignment = 0;
    VkDeviceSize bufferDescriptorAlignment = 0;
    VkDeviceSize maxPushDataSize = 0;
    // Room for the members this layer does not read, so that a driver that
    // fills the whole structure never writes past it.
    unsigned char reserved[512] = {};
};

// The entry points the heap manager calls, in the order the instance keeps
// them; each is null when the driver does not provide it.
inline constexpr const char* kEntryPointNames[] = {
    "vkWriteSamplerDescriptorsEXT",
    "vkWriteResourceDescriptorsEXT",
    "vkCmdBindSamplerHeapEXT",
    "vkCmdBindResourceHeapEXT",
    "vkCmdPushDataEXT",
    "vkRegisterCustomBorderColorEXT",
    "vkUnregisterCustomBorderColorEXT",
};
inline constexpr unsigned kEntryPointCount = 7;

struct Functions {
    PFN_vkVoidFunction entry[kEntryPointCount] = {};

    PFN_vkVoidFunction WriteSamplerDescriptors() const {
        return entry[0];
    }
    PFN_vkVoidFunction WriteResourceDescriptors() const {
        return entry[1];
    }
    PFN_vkVoidFunction CmdBindSamplerHeap() const {
        return entry[2];
    }
    PFN_vkVoidFunction CmdBindResourceHeap() const {
        return entry[3];
    }
    PFN_vkVoidFunction CmdPushData() const {
        return entry[4];
    }
    PFN_vkVoidFunction RegisterCustomBorderColor() const {
        return entry[5];
    }
    PFN_vkVoidFunction UnregisterCustomBorderColor() const {
        return entry[6];
    }
};

// Pipelines built for the heaps: the creation flag (a 64-bit pipeline
// create flag of the flags-2 structure), and the per-binding mapping records
// a shader stage chains to say where each binding's descriptors come from.
inline constexpr unsigned long long kPipelineCreateFlag = 0x1000000000ull;
inline constexpr VkStructureType kPushDataInfoType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 4);
inline constexpr VkStructureType kBindingMappingType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 5);
inline constexpr VkStructureType kStageMappingType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 6);

// Where a binding's heap index comes from.
enum MappingSource : unsigned {
    kSourcePushIndex = 1,         // an index in push data
    kSourceIndirectIndex = 2,     // an index read through an address in push data
    kSourceIndirectIndexArray = 3 // an array of indices read through that address
};

// The source data of one mapping; its third to fifth values mean, by
// source: 1: index stride, array stride, embedded sampler (null);
// 2: address offset, index stride, array stride; 3: address offset, index
// stride, embedded sampler (null).
struct MappingSourceData {
    unsigned heapOffset = 0;
    unsigned pushOffset = 0;
    unsigned third = 0;
    unsigned fourth = 0;
    unsigned long long fifth = 0;
    unsigned long long reserved[4] = {};
};

struct BindingMapping {
    VkStructureType sType = kBindingMappingType;
    const void* pNext = nullptr;
    unsigned descriptorSet = 0;
    unsigned firstBinding = 0;
    unsigned bindingCount = 1;
    unsigned resourceMask = 0x7FFFFFFF;
    unsigned source = 0;
    MappingSourceData sourceData{};
};

struct StageMappingList {
    VkStructureType sType = kStageMappingType;
    const void* pNext = nullptr;
    unsigned mappingCount = 0;
    const BindingMapping* pMappings = nullptr;
};

struct PushDataInfo {
    VkStructureType sType = kPushDataInfoType;
    const void* pNext = nullptr;
    unsigned offset = 0;
    unsigned size = 0;
    const void* pValues = nullptr;
};

using PFN_CmdPushData = void(VKAPI_PTR*)(VkCommandBuffer, const PushDataInfo*);

// Host-side descriptor writes and heap binding.
inline constexpr VkBufferUsageFlags kHeapBufferUsage = 0x10000000;
inline constexpr VkStructureType kImageDescriptorInfoType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 2);
inline constexpr VkStructureType kResourceDescriptorInfoType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 3);
inline constexpr VkStructureType kBindHeapInfoType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 7);
inline constexpr VkStructureType kBorderColorIndexType =
    static_cast<VkStructureType>(1000000000 + (kExtensionNumber - 1) * 1000 + 8);

// Where a host write puts one descriptor.
struct HostAddressRange {
    void* address = nullptr;
    size_t size = 0;
};

struct DeviceAddressRange {
    VkDeviceAddress address = 0;
    VkDeviceSize size = 0;
};

struct ImageDescriptorInfo {
    VkStructureType sType = kImageDescriptorInfoType;
    const void* pNext = nullptr;
    const VkImageViewCreateInfo* pView = nullptr;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// One resource descriptor: an image (sampled or storage), or a buffer's
// address range (uniform or storage); no resource writes a null descriptor.
struct ResourceDescriptorInfo {
    VkStructureType sType = kResourceDescriptorInfoType;
    const void* pNext = nullptr;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_SAMPLER;
    union {
        const ImageDescriptorInfo* pImage;
        const void* pTexelBuffer;
        const DeviceAddressRange* pAddressRange;
    } data{};
};

struct BindHeapInfo {
    VkStructureType sType = kBindHeapInfoType;
    const void* pNext = nullptr;
    DeviceAddressRange heapRange{};
    VkDeviceSize reservedRangeOffset = 0;
    VkDeviceSize reservedRangeSize = 0;
};

// Chained to a custom border colour record: the index the colour was
// registered at.
struct BorderColorIndexInfo {
    VkStructureType sType = kBorderColorIndexType;
    const void* pNext = nullptr;
    unsigned index = 0;
};

using PFN_WriteResourceDescriptors = VkResult(VKAPI_PTR*)(VkDevice, unsigned,
                                                          const ResourceDescriptorInfo*,
                                                          const HostAddressRange*);
using PFN_WriteSamplerDescriptors = VkResult(VKAPI_PTR*)(VkDevice, unsigned,
                                                         const VkSamplerCreateInfo*,
                                                         const HostAddressRange*);
using PFN_CmdBindHeap = void(VKAPI_PTR*)(VkCommandBuffer, const BindHeapInfo*);
using PFN_RegisterCustomBorderColor = VkResult(VKAPI_PTR*)(
    VkDevice, const VkSamplerCustomBorderColorCreateInfoEXT*, VkBool32, unsigned*);
using PFN_UnregisterCustomBorderColor = void(VKAPI_PTR*)(VkDevice, unsigned);

} // namespace Vulkan::DescriptorHeapExt
