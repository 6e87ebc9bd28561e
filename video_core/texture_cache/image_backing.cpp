// VideoCore::UniqueImage: one Vulkan image with its memory, allocated inside
// the video-memory budget and, when the device runs out of memory there,
// once more outside it; an image the device cannot allocate is refused.
#include <atomic>
#include <bit>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

std::atomic<u64> g_image_retries{0};
std::atomic<u64> g_image_serials{0};
std::atomic<u64> g_image_failures{0};

// A guest that keeps asking for an image the device cannot hold (a flip of
// its buffer every frame) would repeat the lines: the first eight failures
// and then every power of two are logged.
bool LogImageFailure(u64 failure) {
    return failure < 9 || std::has_single_bit(failure);
}

// Used only in messages: 4 bytes per texel, levels and samples not counted.
u64 EstimatedSize(const vk::ImageCreateInfo& ci) {
    return u64{ci.extent.width} * ci.extent.height * ci.extent.depth * ci.arrayLayers * 4;
}

VkResult AllocateWithBudgetRetry(VmaAllocator allocator, const vk::ImageCreateInfo& ci,
                                 VkImage& image, VmaAllocation& allocation) {
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    const VkImageCreateInfo& raw = ci;
    VkResult result = vmaCreateImage(allocator, &raw, &alloc_info, &image, &allocation, nullptr);
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY && Vulkan::AllowOverBudget()) {
        alloc_info.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &raw, &alloc_info, &image, &allocation, nullptr);
        const u64 n = g_image_retries.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n < 9 || std::has_single_bit(n)) {
            LOG_WARNING(Render_Vulkan,
                        "Video memory over budget: {} of {} MB {} allocated without the budget "
                        "check ({}) - retry #{}; {}",
                        "image", EstimatedSize(ci) >> 20, ImageCreateSummary(ci),
                        result == VK_SUCCESS ? "ok" : "still failed", n,
                        HeapBudgetSummary(allocator));
        }
    }
    return result;
}

} // namespace

std::string ImageCreateSummary(const vk::ImageCreateInfo& ci) {
    return fmt::format("{}x{}x{} layers {} mips {} {} (size ~ at 4 bytes per texel)",
                       ci.extent.width, ci.extent.height, ci.extent.depth, ci.arrayLayers,
                       ci.mipLevels, vk::to_string(ci.format));
}

u64 ImageOverBudgetRetries() {
    return g_image_retries.load(std::memory_order_relaxed);
}

u64 ImageAllocationFailures() {
    return g_image_failures.load(std::memory_order_relaxed);
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : allocator{std::exchange(other.allocator, nullptr)},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image,
                                                                                vk::Image{})},
      image_ci{other.image_ci}, serial{std::exchange(other.serial, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Destroy();
        allocator = std::exchange(other.allocator, nullptr);
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        image_ci = other.image_ci;
        serial = std::exchange(other.serial, 0);
    }
    return *this;
}

vk::Image UniqueImage::Create(const vk::ImageCreateInfo& ci) {
    image_ci = ci;
    image_ci.pNext = nullptr;
    ASSERT(!image);
    VkImage raw = VK_NULL_HANDLE;
    const VkResult result = AllocateWithBudgetRetry(allocator, ci, raw, allocation);
    if (result != VK_SUCCESS) {
        // Image sizes are the guest's: a size the device cannot hold is
        // refused, never a reason to stop.
        const u64 failure = g_image_failures.fetch_add(1, std::memory_order_relaxed) + 1;
        if (LogImageFailure(failure)) {
            const u64 size = EstimatedSize(ci);
            LOG_ERROR(Render_Vulkan,
                      "Allocation failed: {} of {} bytes ({} MB) {}: error {}; {}; {}; {}", "image",
                      size, size >> 20, ImageCreateSummary(ci), static_cast<s32>(result),
                      HeapBudgetSummary(allocator), DriverBudgetSummary(allocator), "");
            LOG_ERROR(Render_Vulkan, "Failed allocating image {}x{} {} with error {} (failure #{})",
                      ci.extent.width, ci.extent.height, vk::to_string(ci.format),
                      vk::to_string(vk::Result{result}), failure);
        }
        allocation = nullptr;
        return image;
    }
    image = vk::Image{raw};
    serial = g_image_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    return image;
}

void UniqueImage::Destroy() {
    if (!image) {
        return;
    }
    vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    image = vk::Image{};
    allocation = nullptr;
}

} // namespace VideoCore
