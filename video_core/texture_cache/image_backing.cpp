// VideoCore::UniqueImage: one Vulkan image with its memory, allocated inside
// the video-memory budget and, when the device runs out of memory there,
// once more outside it; an image the device cannot allocate is refused.
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

// These process-wide counters use relaxed order because each is a plain tally or a source of
// numbers, and no other data is published through them. Create adds one to the old value of
// g_image_serials, so serials start at 1 and 0 is left for objects that have had no successful
// Create.
std::atomic<u64> g_image_retries{0};
std::atomic<u64> g_image_serials{0};
std::atomic<u64> g_image_failures{0};
std::atomic<u64> g_image_bytes_returned{0};

// The process's memo of refused descriptions; `g_any_refused` lets the
// creations skip its lock until a first refusal.
std::mutex g_refused_mutex;
// Both uses, the lookup and the note in Create, hold g_refused_mutex; the lookup needs it too,
// since Refuses counts refusals and releases entries.
RefusedImageMemo g_refused;
// Set by the first failure and never cleared, so from then on each Create takes the lock for its
// lookup.
std::atomic<bool> g_any_refused{false};
// A copy of the memo's own count, stored while the lock is held, so that ImageRefusedRepeats can
// read it without the lock.
std::atomic<u64> g_refused_repeats{0};

// The most a device-local heap could still give an image: its budget (its
// size when an allocation may go over the budget) minus its usage.
u64 LargestFreeBudget(VmaAllocator allocator) {
    const VkPhysicalDeviceMemoryProperties* memory = nullptr;
    vmaGetMemoryProperties(allocator, &memory);
    std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    vmaGetHeapBudgets(allocator, budgets.data());
    const bool over_budget = Vulkan::AllowOverBudget();
    u64 largest = 0;
    for (u32 heap = 0; memory != nullptr && heap < memory->memoryHeapCount; ++heap) {
        if ((memory->memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) {
            continue;
        }
        const u64 room = over_budget ? memory->memoryHeaps[heap].size : budgets[heap].budget;
        // The comparison comes before the subtraction because the values are unsigned: a heap with
        // 8000 MB of room and 8100 MB in use would wrap to a huge free size. Such a heap adds
        // nothing here.
        if (room > budgets[heap].usage) {
            largest = std::max<u64>(largest, room - budgets[heap].usage);
        }
    }
    // This is the best single heap and not a sum, because one allocation lives in one heap: with
    // 300 MB and 500 MB free the answer is 500 MB. Without a device-local heap it is 0.
    return largest;
}

// A guest that keeps asking for an image the device cannot hold (a flip of
// its buffer every frame) would repeat the lines: the first eight failures
// and then every power of two are logged.
bool LogImageFailure(u64 failure) {
    // Failures 1 to 8 pass, 9 to 15 stay silent, then 16, 32, 64 and so on pass.
    return failure < 9 || std::has_single_bit(failure);
}

// Used only in messages: 4 bytes per texel, levels and samples not counted.
u64 EstimatedSize(const vk::ImageCreateInfo& ci) {
    // The first factor is widened so that the whole product is computed in 64 bits: 16384 x 16384
    // with 4 layers gives 4,294,967,296 bytes, which would be 0 in 32 bits. Create also passes
    // this figure to RefusedImageMemo::Note, where it is the free budget a refused description
    // waits for.
    return u64{ci.extent.width} * ci.extent.height * ci.extent.depth * ci.arrayLayers * 4;
}

// The first attempt asks VMA to stay within the heap budget, which makes it fail with an
// out-of-device-memory error when the budget would be exceeded. Just that error, and just when
// AllowOverBudget permits it, leads to a second attempt without the limit; other errors go
// straight back to the caller.
VkResult AllocateWithBudgetRetry(VmaAllocator allocator, const vk::ImageCreateInfo& ci,
                                 VkImage& image, VmaAllocation& allocation) {
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // This refers to the caller's own structure, so a pNext chain given to Create reaches the
    // driver even though the stored copies drop it.
    const VkImageCreateInfo& raw = ci;
    VkResult result = vmaCreateImage(allocator, &raw, &alloc_info, &image, &allocation, nullptr);
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY && Vulkan::AllowOverBudget()) {
        alloc_info.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &raw, &alloc_info, &image, &allocation, nullptr);
        // The retry is counted whether or not it succeeded; the log line tells which.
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

u64 ImageRefusedRepeats() {
    return g_refused_repeats.load(std::memory_order_relaxed);
}

u64 ImageBytesReturned() {
    return g_image_bytes_returned.load(std::memory_order_relaxed);
}

bool RefusedImageMemo::Same(const vk::ImageCreateInfo& a, const vk::ImageCreateInfo& b) {
    // Compares the fields that shape the image and its memory. The pNext chain and queue family
    // pointers are left out, as Note clears them in the stored copy.
    return a.flags == b.flags && a.imageType == b.imageType && a.format == b.format &&
           a.extent == b.extent && a.mipLevels == b.mipLevels && a.arrayLayers == b.arrayLayers &&
           a.samples == b.samples && a.tiling == b.tiling && a.usage == b.usage;
}

void RefusedImageMemo::Note(const vk::ImageCreateInfo& ci, const void* owner, u64 size,
                            u64 returned) {
    // The entries form a ring: after slot 15 the index returns to 0, so the slot written longest
    // ago is overwritten, even if it is still in use.
    Entry& entry = entries[next];
    next = (next + 1) % entries.size();
    entry.owner = owner;
    entry.ci = ci;
    // The entry outlives the caller's structures, so pointers into them must not be kept.
    entry.ci.pNext = nullptr;
    entry.ci.queueFamilyIndexCount = 0;
    entry.ci.pQueueFamilyIndices = nullptr;
    entry.size = size;
    // Refuses looks at the free budget only once the returned total differs from this value.
    entry.returned = returned;
    entry.refusals = 0;
    entry.used = true;
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// Taking the image handle out of the source makes its later Destroy return at once, so the image
// and its memory are freed by one owner only.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : allocator{std::exchange(other.allocator, nullptr)},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image,
                                                                                vk::Image{})},
      image_ci{other.image_ci}, serial{std::exchange(other.serial, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The image held so far must be released while this object still has the allocator and
        // allocation that belong to it.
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
    // The chain belongs to the caller and may be gone by the time CreateInfo is read.
    image_ci.pNext = nullptr;
    // An object holds one image at a time: call Destroy before a second Create, or the first
    // handle would be overwritten and its memory lost.
    ASSERT(!image);
    if (g_any_refused.load(std::memory_order_acquire)) {
        std::scoped_lock lock{g_refused_mutex};
        // The free budget is passed as a callable because querying the heaps is needed only when
        // image memory came back since the refusal.
        if (g_refused.Refuses(ci, allocator, ImageBytesReturned(),
                              [this] { return LargestFreeBudget(allocator); })) {
            g_refused_repeats.store(g_refused.Repeats(), std::memory_order_relaxed);
            allocation = nullptr;
            return image;
        }
    }
    VkImage raw = VK_NULL_HANDLE;
    const VkResult result = AllocateWithBudgetRetry(allocator, ci, raw, allocation);
    if (result != VK_SUCCESS) {
        {
            // The lock covers the memo alone and is released before the messages are built. The
            // flag is set after the entry is written, so a thread that sees it finds the entry
            // under the lock.
            std::scoped_lock lock{g_refused_mutex};
            g_refused.Note(ci, allocator, EstimatedSize(ci), ImageBytesReturned());
            g_any_refused.store(true, std::memory_order_release);
        }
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
    // The members are set only on success, so a null image reliably means that nothing is held.
    image = vk::Image{raw};
    serial = g_image_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    return image;
}

void UniqueImage::Destroy() {
    // Covers an object never created, one moved from, one whose Create failed, and a second
    // Destroy.
    if (!image) {
        return;
    }
    if (allocation != nullptr) {
        // The size has to be read before vmaDestroyImage, which frees the allocation. It is the
        // allocated size and not the estimate, and a change in this total is what lets a refused
        // description be checked against the free budget again.
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(allocator, allocation, &info);
        g_image_bytes_returned.fetch_add(info.size, std::memory_order_relaxed);
    }
    vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    // The serial and create info stay as they were; the null handle is what marks the object as
    // empty.
    image = vk::Image{};
    allocation = nullptr;
}

} // namespace VideoCore
