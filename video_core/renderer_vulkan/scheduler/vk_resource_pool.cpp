/*
 * Recycles command buffers and descriptor sets once the GPU has finished with them, using the
 * ticks of the master semaphore as the measure. A slot or descriptor pool is stamped with the
 * current tick when it is handed out or retired, and counts as free when the GPU tick reaches that
 * stamp. ResourcePool keeps only the stamps and picks slot numbers; CommandPool derives from it
 * and holds the buffer behind each number. DescriptorHeap works on whole pools instead: sets are
 * handed out from per-layout caches and come back only when their pool is reset. Both destructors
 * wait for submitted work before they destroy anything.
 */
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

u64 TickToStamp(const MasterSemaphore& semaphore) {
    return semaphore.ReadCurrentTick();
}

namespace {

// Waits for `tick`, or for the last submitted tick when `tick` was never
// handed to the queue: nothing recorded for it can be running, and it may
// never be signalled.
void WaitSubmitted(MasterSemaphore& semaphore, u64 tick) {
    // With tick 12 and last submitted tick 10 this waits for 10, so teardown cannot hang on a
    // batch that was never submitted.
    semaphore.Wait(std::min(tick, semaphore.LastSubmittedTick()));
}

} // namespace

ResourcePool::ResourcePool(MasterSemaphore* master_semaphore_, u64 grow_step_)
    : master_semaphore{master_semaphore_}, grow_step{grow_step_} {
    // A step of 0 would leave Grow without a new slot, and CommitResource would then index past
    // the end of the stamps.
    ASSERT(grow_step >= 1);
}

ResourcePool::~ResourcePool() = default;

// New slots are stamped 0, which any GPU tick satisfies, so they count as free at once. The stamps
// and the resources behind them grow by the same range, which keeps one index valid for both.
void ResourcePool::Grow() {
    const u64 old_count = ticks.size();
    ticks.resize(old_count + grow_step, 0);
    Allocate(old_count, old_count + grow_step);
}

// Searches round-robin from the slot after the last one given out and grows only when every slot
// is still in use. With 4 busy slots, hint 2 and a step of 4, it tests slots 2 and 3, refreshes,
// tests 2, 3, 0 and 1, grows to 8, returns 4 and leaves hint at 5.
u64 ResourcePool::CommitResource() {
    const auto search = [&](u64 begin, u64 end, u64 gpu_tick) -> std::optional<u64> {
        for (u64 i = begin; i < end; ++i) {
            // A slot marked all ones fails this test for any real GPU tick, so a held slot is not
            // given out twice.
            if (gpu_tick >= ticks[i]) {
                return i;
            }
        }
        return std::nullopt;
    };
    std::optional<u64> found = search(hint, ticks.size(), master_semaphore->ReadGpuTick());
    if (!found) {
        // Refreshing is left until the tick already known frees nothing from hint on; the slots
        // below hint are tested only with the refreshed tick.
        master_semaphore->Refresh();
        const u64 gpu_tick = master_semaphore->ReadGpuTick();
        found = search(hint, ticks.size(), gpu_tick);
        if (!found) {
            found = search(0, hint, gpu_tick);
        }
    }
    if (!found) {
        const u64 old_count = ticks.size();
        Grow();
        found = old_count;
    }
    const u64 index = *found;
    // Stamping at commit keeps the slot from being given out again until the GPU has passed the
    // batch now being recorded.
    ticks[index] = TickToStamp(*master_semaphore);
    hint = (index + 1) % ticks.size();
    return index;
}

u64 ResourcePool::ManageOverflow() {
    const u64 old_count = ticks.size();
    Grow();
    return old_count;
}

void ResourcePool::WaitForSubmittedUses() const {
    u64 newest = 0;
    for (const u64 tick : ticks) {
        // All ones marks a slot held by a lane until it stamps it.
        if (tick != ~u64{0}) {
            // Waiting for the newest stamp covers the older ones too, since ticks complete in
            // order. With no slots this stays 0.
            newest = std::max(newest, tick);
        }
    }
    WaitSubmitted(*master_semaphore, newest);
}

CommandPool::CommandPool(const Instance& instance_, MasterSemaphore* master_semaphore_,
                         u32 queue_family_index)
    : ResourcePool{master_semaphore_, 4}, instance{instance_} {
    const u32 family = queue_family_index == 0xFFFFFFFFu ? instance.GetGraphicsQueueFamilyIndex()
                                                         : queue_family_index;
    // Slots are reused one at a time, so each buffer must be resettable on its own; without
    // eResetCommandBuffer, beginning a used buffer again would be invalid.
    const vk::CommandPoolCreateInfo info{vk::CommandPoolCreateFlagBits::eTransient |
                                             vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                         family};
    auto created = instance.GetDevice().createCommandPoolUnique(info);
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create command pool: {}",
               ResultName(created.result));
    cmd_pool = std::move(created.value);
    SetObjectName(instance.GetDevice(), *cmd_pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // The buffers go with the Vulkan pool; submitted ones may still run.
    WaitForSubmittedUses();
    cmd_buffers.clear();
    cmd_pool.reset();
}

// Called through Grow, so nothing is allocated until the first commit. Only the new range is
// filled; handles below begin keep their place, as their slots may still be in use.
void CommandPool::Allocate(u64 begin, u64 end) {
    cmd_buffers.resize(end);
    const vk::CommandBufferAllocateInfo info{*cmd_pool, vk::CommandBufferLevel::ePrimary,
                                             static_cast<u32>(end - begin)};
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&info, cmd_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (u64 i = begin; i < end; ++i) {
        SetObjectName(instance.GetDevice(), cmd_buffers[i],
                      fmt::format("CommandPool: Command Buffer {}", i));
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

DescriptorHeap::DescriptorHeap(const Instance& instance, MasterSemaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_)
    : device{instance.GetDevice()}, master_semaphore{master_semaphore_},
      sets_per_pool{sets_per_pool_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    // Sets of the current pool may be bound by any submitted batch.
    WaitSubmitted(*master_semaphore, master_semaphore->LastSubmittedTick());
    device.destroyDescriptorPool(curr_pool);
    // Retired pools sit oldest first. A stamp may name a batch that was never submitted, which
    // WaitSubmitted cuts back to the last one that was.
    while (!pending_pools.empty()) {
        const auto [pool, tick] = pending_pools.front();
        pending_pools.pop_front();
        WaitSubmitted(*master_semaphore, tick);
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    // Without the eFreeDescriptorSet flag sets cannot be freed singly, so resetting or destroying
    // the pool is the only way to regain their room.
    const vk::DescriptorPoolCreateInfo info{vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
                                            sets_per_pool, pool_sizes};
    auto created = device.createDescriptorPool(info);
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               ResultName(created.result));
    curr_pool = created.value;
}

vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout layout, u32 count,
                                         std::vector<vk::DescriptorSet>& out) {
    // The count must not exceed kBatch, the size of this array; Commit starts at kBatch and only
    // ever halves it.
    std::array<vk::DescriptorSetLayout, kBatch> layouts;
    layouts.fill(layout);
    out.resize(count);
    const vk::DescriptorSetAllocateInfo info{curr_pool, count, layouts.data()};
    return device.allocateDescriptorSets(&info, out.data());
}

std::string
DescriptorHeap::DescribeMisfit(vk::DescriptorSetLayout layout,
                               std::span<const vk::DescriptorSetLayoutBinding> bindings) const {
    // Bindings of one type are summed, because the pool's limits are per type: two bindings of 1
    // and 3 descriptors of the same type are listed as 4.
    std::vector<std::pair<vk::DescriptorType, u64>> needs;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        const auto it = std::find_if(needs.begin(), needs.end(), [&](const auto& need) {
            return need.first == binding.descriptorType;
        });
        if (it == needs.end()) {
            needs.emplace_back(binding.descriptorType, binding.descriptorCount);
        } else {
            it->second += binding.descriptorCount;
        }
    }
    const auto list = [](const auto& entries) {
        std::string text;
        for (const auto& [type, count] : entries) {
            text += fmt::format("{}{} {}", text.empty() ? "" : ", ", count, vk::to_string(type));
        }
        return text.empty() ? std::string{"unknown descriptors"} : text;
    };
    std::vector<std::pair<vk::DescriptorType, u64>> pool;
    for (const vk::DescriptorPoolSize& size : pool_sizes) {
        pool.emplace_back(size.type, size.descriptorCount);
    }
    return fmt::format("Descriptor set layout {:#x} needs {} per set; an empty descriptor pool "
                       "holds {} in {} sets and cannot hold one set of it",
                       reinterpret_cast<std::uintptr_t>(static_cast<VkDescriptorSetLayout>(layout)),
                       list(needs), list(pool), sets_per_pool);
}

std::size_t DescriptorHeap::CachedSets(vk::DescriptorSetLayout layout) const {
    const auto it = descriptor_sets.find(static_cast<VkDescriptorSetLayout>(layout));
    return it == descriptor_sets.end() ? 0 : it->second.size();
}

// Serves a cached set if there is one, else allocates a batch, and moves to another pool when the
// current one is exhausted. A returned set leaves the cache and is not put back, so the caller
// must commit anew for each use that needs its own set.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout,
                                         std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    const auto key = static_cast<VkDescriptorSetLayout>(layout);
    if (auto& cached = descriptor_sets[key]; !cached.empty()) {
        const vk::DescriptorSet set = cached.back();
        cached.pop_back();
        return set;
    }
    const auto exhausted = [](vk::Result result) {
        return result == vk::Result::eErrorOutOfPoolMemory ||
               result == vk::Result::eErrorFragmentedPool;
    };
    // The size is remembered per layout and survives a change of pool, so a layout that once
    // needed a smaller batch starts from it next time.
    u32& batch_size = batch_sizes.try_emplace(key, kBatch).first->second;
    std::vector<vk::DescriptorSet> batch;
    vk::Result result = AllocateBatch(layout, batch_size, batch);
    if (exhausted(result)) {
        // The stamp is the current tick because commands still being recorded may use sets from
        // this pool.
        pending_pools.emplace_back(curr_pool, TickToStamp(*master_semaphore));
        const auto [oldest, tick] = pending_pools.front();
        // Stamps are taken in queue order, so if the oldest pool is still in use the younger ones
        // are too, and a new pool is created. If no older pool was waiting, the one tested is the
        // pool just retired.
        if (master_semaphore->ReadGpuTick() >= tick) {
            curr_pool = oldest;
            pending_pools.pop_front();
            const auto reset = static_cast<vk::Result>(
                VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(device, curr_pool, 0));
            ASSERT_MSG(reset == vk::Result::eSuccess,
                       "Unexpected error resetting descriptor pool: {}", ResultName(reset));
        } else {
            CreateDescriptorPool();
        }
        // Sets cached from the retired pool go with it.
        descriptor_sets.clear();
        // An empty pool may hold fewer sets of a large layout than a batch.
        result = AllocateBatch(layout, batch_size, batch);
        // Shrinking happens only against an empty pool, where failure means the batch itself is
        // too large. With room for 3 sets, a batch of 8 fails, 4 fails and 2 succeeds; failure at
        // 1 means the layout can never fit.
        while (exhausted(result) && batch_size > 1) {
            batch_size /= 2;
            result = AllocateBatch(layout, batch_size, batch);
        }
        ASSERT_MSG(!exhausted(result), "{}", DescribeMisfit(layout, bindings));
    }
    ASSERT_MSG(result == vk::Result::eSuccess,
               "Unexpected error during descriptor set allocation: {}", ResultName(result));
    // The last set goes to the caller and the rest are cached. A batch of 1 caches nothing, so the
    // next commit of this layout allocates again.
    descriptor_sets[key].assign(batch.begin(), batch.end() - 1);
    return batch.back();
}

} // namespace Vulkan
