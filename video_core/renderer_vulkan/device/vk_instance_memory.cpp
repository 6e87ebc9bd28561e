// What Vulkan::Instance knows about GPU memory: the allocator, the heaps
// that count as device memory, the budget of the caches, the usage the
// driver reports, and the test mode that makes a large GPU act smaller.
#include <array>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

// Needs the instance, the logical device and the dispatcher's two lookup functions to be ready,
// because they are handed over here. It has to run before CreateSimBallast, which allocates
// through the result.
void Instance::CreateAllocator() {
    VmaVulkanFunctions functions{};
    functions.vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    functions.vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;

    VmaAllocatorCreateInfo info{};
    // Lets VMA back buffers that have the device-address usage with memory allocated for it; the
    // logical device must have been created with that feature on.
    info.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    info.physicalDevice = physical_device;
    info.device = *device;
    info.preferredLargeHeapBlockSize =
        Rules::VmaBlockBytes(Common::Switch::Env("ORVANE_VMA_BLOCK_MB"));
    info.pVulkanFunctions = &functions;
    info.instance = *instance;
    info.vulkanApiVersion = VK_API_VERSION_1_3;
    // Test mode: every heap as small as asked, so that allocations beyond
    // it fail as they would on a smaller device.
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_limits;
    // VK_WHOLE_SIZE is VMA's mark for a heap without a limit. The array sits at function scope
    // because the create call below reads it through a pointer.
    heap_limits.fill(VK_WHOLE_SIZE);
    if (const u64 limit = Rules::VmaHeapLimitBytes(Common::Switch::Env("TOVI_VMA_HEAP_LIMIT_MB"));
        limit != 0) {
        heap_limits.fill(limit);
        info.pHeapSizeLimit = heap_limits.data();
        LOG_WARNING(Render_Vulkan,
                    "TOVI_VMA_HEAP_LIMIT_MB: TEST MODE - every memory heap limited to {} MiB",
                    limit / Rules::MiB);
    }

    const VkResult result = vmaCreateAllocator(&info, &allocator);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to {}: vk::Result={}", "create allocator",
               ResultName(result));
}

void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryProperties2 memory2;
    // Chained only when the extension is on. Otherwise its arrays stay zero, and the memory_budget
    // argument below tells the budget rule not to rely on them.
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    if (memory_budget) {
        memory2.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&memory2);
    const auto& heaps = memory2.memoryProperties;

    std::vector<Rules::HeapFacts> facts;
    // Facts are pushed in the driver's heap order, so a position in the list is also the heap
    // index that GetDeviceMemoryUsage later uses.
    for (u32 i = 0; i < heaps.memoryHeapCount; ++i) {
        facts.push_back(
            {heaps.memoryHeaps[i].size,
             static_cast<bool>(heaps.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal),
             budget.heapBudget[i], budget.heapUsage[i]});
    }
    const bool integrated = properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    Rules::MemoryBudget result = Rules::ComputeMemoryBudget(facts, integrated, memory_budget);
    valid_heaps = std::move(result.valid_heaps);
    total_memory_budget = result.total;
}

// Asks the driver anew on each call and sums only the heaps that CollectPhysicalMemoryInfo chose,
// so that must have run first.
u64 Instance::GetDeviceMemoryUsage() const {
    if (!memory_budget) {
        return 0; // the driver reports no usage without VK_EXT_memory_budget
    }
    vk::PhysicalDeviceMemoryProperties2 memory2;
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 usage = 0;
    for (const u64 heap : valid_heaps) {
        usage += budget.heapUsage[heap];
    }
    return usage;
}

// Fills device memory with buffers that are kept, so that less of the real heap remains. The two
// ballast lists grow together: entry i of one belongs to entry i of the other.
void Instance::CreateSimBallast() {
    const u64 largest = Rules::LargestDeviceLocalHeap(memory_properties);
    const Rules::BallastPlan plan =
        Rules::PlanBallast(Common::Switch::Env("ORVANE_SIM_VRAM_MB"), largest);
    if (plan.warn_ignored) {
        LOG_WARNING(Render_Vulkan, "ORVANE_SIM_VRAM_MB={}: not below the real {} MiB, ignored",
                    plan.sim_mib, largest / Rules::MiB);
        return;
    }
    if (!plan.active) {
        return;
    }
    sim_vram_bytes = plan.sim_bytes;

    u64 allocated = 0;
    // Advances only by sizes that were really created, so the total stays true if the loop ends
    // early.
    while (allocated < plan.wanted) {
        const u64 size = Rules::NextBallastChunk(plan.wanted, allocated);
        // Filled by the buffer cache; its words can be copied out.
        constexpr VkBufferUsageFlags usage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                             nullptr,
                                             0,
                                             size,
                                             usage,
                                             VK_SHARING_MODE_EXCLUSIVE,
                                             0,
                                             nullptr};
        VmaAllocationCreateInfo alloc_info{};
        // A dedicated allocation takes memory for this buffer alone; a shared block could leave a
        // remainder that other allocations would use.
        alloc_info.flags = VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
        alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // The usage above only prefers video memory. With this flag the call fails rather than
        // falling back to system memory, which would fill the wrong heap.
        alloc_info.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        if (vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &buffer, &allocation, nullptr) !=
            VK_SUCCESS) {
            // A full heap ends the ballast without an error; the message below then shows less
            // than was wanted.
            break;
        }
        ballast_buffers.emplace_back(buffer);
        ballast_allocations.push_back(allocation);
        allocated += size;
    }
    // The allocator has no memory-budget flag, so VMA takes 80 % of a heap as its budget. A heap
    // of 8192 MiB with 6144 MiB of ballast leaves 6553 - 6144 = 409 MiB. The signed cast shows an
    // overdrawn budget as a negative number.
    LOG_WARNING(Render_Vulkan,
                "ORVANE_SIM_VRAM_MB={}: TEST MODE - real heap {} MiB, ballast {} MiB of {} wanted "
                "({} buffers) through VMA; VMA budget left for the game {} MiB",
                plan.sim_mib, largest / Rules::MiB, allocated / Rules::MiB,
                plan.wanted / Rules::MiB, ballast_buffers.size(),
                static_cast<s64>(8 * largest / 10 - allocated) / static_cast<s64>(Rules::MiB));
}

} // namespace Vulkan
