// Buffer allocation through VMA with the video-memory budget check and one
// retry without it, and the heap summaries the allocation messages carry.
#pragma once

#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct VmaAllocation_T;
struct VmaAllocationCreateInfo;
struct VmaAllocationInfo;

namespace Vulkan {

// ORVANE_VRAM_OVER_BUDGET: on unless the value begins with '0' (read once).
bool AllowOverBudget();

} // namespace Vulkan

namespace VideoCore {

// "heap 0 (video): used / budget MB (n allocations), heap 1 ..." from the
// allocator's budgets; empty without heaps.
std::string HeapBudgetSummary(VmaAllocator allocator);
// "driver: heap 0 used / budget MB,..." from the memory-budget extension;
// empty when the extension is not on.
std::string DriverBudgetSummary(VmaAllocator allocator);

// The process-wide number of allocations retried without the budget check.
u64 BudgetRetryCount();

// Creates the buffer, retrying once without the within-budget flag when the
// allocator reports out-of-device-memory and over-budget allocations are
// allowed (logged as "Video memory over budget ..."). `usage_name` names
// the memory usage in the messages. Returns the allocator's result.
vk::Result AllocateWithBudgetRetry(VmaAllocator allocator, const vk::BufferCreateInfo& buffer_info,
                                   const VmaAllocationCreateInfo& alloc_info,
                                   std::string_view usage_name, vk::Buffer& buffer,
                                   VmaAllocation_T*& allocation, VmaAllocationInfo* out_info);

} // namespace VideoCore
