// Pools that hand out Vulkan resources again once the GPU has passed the
// master-semaphore tick they were last used with:
//   ResourcePool   slots stamped with ticks; grows instead of waiting
//   CommandPool    primary command buffers of one Vulkan command pool
//   DescriptorHeap descriptor sets by layout, from a chain of descriptor
//                  pools; an exhausted pool is retired with a tick and reset
//                  once the GPU has passed it; a layout too large for a
//                  full batch in an empty pool gets smaller batches
// Handing out never blocks on the GPU. Destruction waits for the submitted
// work that may still use the pool's objects (never for a tick that no
// submission has taken).
#pragma once

#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class MasterSemaphore;

class ResourcePool {
public:
    ResourcePool(MasterSemaphore* master_semaphore, u64 grow_step);
    virtual ~ResourcePool();

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    // A slot now stamped with the tick to stamp.
    u64 CommitResource();
    // Grows by one step without stamping; the first new slot.
    u64 ManageOverflow();

    u64 SlotCount() const {
        return ticks.size();
    }
    u64 SearchHint() const {
        return hint;
    }
    u64& SlotTick(u64 slot) {
        return ticks[slot];
    }
    // Waits until the GPU has finished every submitted use of the slots
    // (stamps of ticks no submission has taken are in no queue).
    void WaitForSubmittedUses() const;

protected:
    // Creates the resources of slots [begin, end).
    virtual void Allocate(u64 begin, u64 end) = 0;

    MasterSemaphore* master_semaphore;

private:
    void Grow();

    u64 grow_step;
    u64 hint = 0;
    std::vector<u64> ticks;
};

class CommandPool final : public ResourcePool {
public:
    // Queue family all ones selects the graphics family.
    CommandPool(const Instance& instance, MasterSemaphore* master_semaphore,
                u32 queue_family_index = 0xFFFFFFFFu);
    ~CommandPool() override;

    // The command buffer of the slot CommitResource chose (not begun).
    vk::CommandBuffer Commit();
    vk::CommandBuffer Buffer(u64 slot) const {
        return cmd_buffers[slot];
    }

protected:
    void Allocate(u64 begin, u64 end) override;

private:
    const Instance& instance;
    vk::UniqueCommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

// The tick reservation-aware value a pool stamps its resources with.
u64 TickToStamp(const MasterSemaphore& semaphore);

class DescriptorHeap {
public:
    static constexpr u32 kBatch = 32;

    DescriptorHeap(const Instance& instance, MasterSemaphore* master_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes, u32 sets_per_pool = 1024);
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    // A set of the layout. Sets come in batches of kBatch, or of fewer
    // where an empty pool holds fewer sets of the layout (down to one);
    // `bindings`, when given, name the layout's needs should it not fit an
    // empty pool even once (which ends the process).
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout,
                             std::span<const vk::DescriptorSetLayoutBinding> bindings = {});
    void CreateDescriptorPool();

    std::size_t PendingPools() const {
        return pending_pools.size();
    }
    vk::DescriptorPool CurrentPool() const {
        return curr_pool;
    }
    std::size_t CachedSets(vk::DescriptorSetLayout layout) const;

private:
    vk::Result AllocateBatch(vk::DescriptorSetLayout layout, u32 count,
                             std::vector<vk::DescriptorSet>& out);
    std::string DescribeMisfit(vk::DescriptorSetLayout layout,
                               std::span<const vk::DescriptorSetLayoutBinding> bindings) const;

    vk::Device device;
    MasterSemaphore* master_semaphore;
    u32 sets_per_pool;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    std::unordered_map<VkDescriptorSetLayout, std::vector<vk::DescriptorSet>> descriptor_sets;
    // Sets a batch of the layout holds: kBatch until an empty pool refused it.
    std::unordered_map<VkDescriptorSetLayout, u32> batch_sizes;
};

} // namespace Vulkan
