/*
 * Creates buffers under VMA's budget check and can repeat a refused one without it, so that
 * passing the budget costs a warning rather than a failed allocation. One process-wide counter
 * numbers these retries and also thins out their warnings. The text of a warning comes from the
 * allocator's own heap figures, while a separate summary asks the driver directly.
 */
#include <atomic>
#include <bit>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"

namespace Vulkan {

bool AllowOverBudget() {
    // The first caller sets the static, and the language guards this against other threads; a
    // later change of the switch has no effect.
    static const bool allow =
        Common::Switch::OnUnlessZero(Common::Switch::Env("ORVANE_VRAM_OVER_BUDGET"));
    return allow;
}

} // namespace Vulkan

namespace VideoCore {

namespace {

// Relaxed access is enough, because the count orders no other data.
std::atomic<u64> g_budget_retries{0};

} // namespace

std::string HeapBudgetSummary(VmaAllocator allocator) {
    // VMA points this at its own copy of the properties, so there is nothing to free.
    const VkPhysicalDeviceMemoryProperties* props = nullptr;
    vmaGetMemoryProperties(allocator, &props);
    if (props == nullptr || props->memoryHeapCount == 0) {
        return {};
    }
    // VMA writes one entry per heap without being told the array's size, so it has room for the
    // largest number Vulkan permits.
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS]{};
    vmaGetHeapBudgets(allocator, budgets);
    std::string text;
    for (u32 i = 0; i < props->memoryHeapCount; ++i) {
        const bool video = (props->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        // The shift by 20 turns bytes into whole MiB, rounding down: 1610612736 becomes 1536, and
        // anything below 1 MiB shows as 0.
        text += fmt::format("{}heap {}{}: {} / {} MB ({} allocations)", i == 0 ? "" : ", ", i,
                            video ? " (video)" : " (system)", budgets[i].usage >> 20,
                            budgets[i].budget >> 20, budgets[i].statistics.allocationCount);
    }
    return text;
}

std::string DriverBudgetSummary(VmaAllocator allocator) {
    // The budget structure may only be chained when the device has the extension, so the flag is
    // tested before the query.
    if (!Vulkan::g_driver_budget.load(std::memory_order_relaxed)) {
        return {};
    }
    // The physical device comes from the allocator, so callers need to pass nothing else.
    VmaAllocatorInfo info{};
    vmaGetAllocatorInfo(allocator, &info);
    const vk::PhysicalDevice physical{info.physicalDevice};
    const auto chain = physical.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                                     vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    const auto& heaps = chain.get<vk::PhysicalDeviceMemoryProperties2>().memoryProperties;
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    std::string text = "driver:";
    for (u32 i = 0; i < heaps.memoryHeapCount; ++i) {
        text += fmt::format("{} heap {} {} / {} MB", i == 0 ? "" : ",", i,
                            budget.heapUsage[i] >> 20, budget.heapBudget[i] >> 20);
    }
    return text;
}

u64 BudgetRetryCount() {
    return g_budget_retries.load(std::memory_order_relaxed);
}

vk::Result AllocateWithBudgetRetry(VmaAllocator allocator, const vk::BufferCreateInfo& buffer_info,
                                   const VmaAllocationCreateInfo& alloc_info,
                                   std::string_view usage_name, vk::Buffer& buffer,
                                   VmaAllocation_T*& allocation, VmaAllocationInfo* out_info) {
    // The C++ structure converts to the C one by reference; nothing is copied, and a pNext chain
    // stays attached.
    const VkBufferCreateInfo& raw_info = buffer_info;
    VkBuffer raw_buffer = VK_NULL_HANDLE;
    VkResult result =
        vmaCreateBuffer(allocator, &raw_info, &alloc_info, &raw_buffer, &allocation, out_info);
    // With the flag set, VMA gives this error for a budget refusal too. Without it the second call
    // would be the same as the first, so the error goes straight to the caller.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY &&
        (alloc_info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) != 0 &&
        Vulkan::AllowOverBudget()) {
        VmaAllocationCreateInfo unchecked = alloc_info;
        unchecked.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result =
            vmaCreateBuffer(allocator, &raw_info, &unchecked, &raw_buffer, &allocation, out_info);
        // Counted whatever the outcome, so retries that failed as well are included.
        const u64 n = g_budget_retries.fetch_add(1, std::memory_order_relaxed) + 1;
        // Retries 1 to 8 are logged, then only powers of two: 16, 32, 64 and so on, which keeps a
        // long shortage from flooding the log.
        if (n < 9 || std::has_single_bit(n)) {
            LOG_WARNING(Render_Vulkan,
                        "Video memory over budget: {} of {} MB {} allocated without the budget "
                        "check ({}) - retry #{}; {}",
                        "buffer", buffer_info.size >> 20, usage_name,
                        result == VK_SUCCESS ? "ok" : "still failed", n,
                        HeapBudgetSummary(allocator));
        }
    }
    // Written on failure too, when VMA leaves the handle null; the caller has to go by the result.
    buffer = vk::Buffer{raw_buffer};
    return vk::Result{result};
}

} // namespace VideoCore
