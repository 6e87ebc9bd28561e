/*
 * Puts the descriptor manager on a real device: descriptors are encoded straight into mapped heap
 * memory, while ticks, flushes, waits and heap binds go through the scheduler.
 * NativeBindings::Create ties the parts together. It first makes a backing that owns the two
 * heaps, the index ring and the device object, then a manager that refers to them, and finally
 * moves the backing into the manager so both end together. If a buffer cannot be made or a heap
 * address is misaligned, the instance's flag is cleared and the caller gets null.
 */
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings_device.h"

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_tick_retired.h"

namespace Vulkan {

namespace NbHeap = DescriptorHeapExt;

HeapBindingsDevice::HeapBindingsDevice(vk::Device device_, Scheduler& scheduler_,
                                       const NbHeap::Functions& functions_)
    : device{device_}, scheduler{scheduler_}, functions{functions_} {}

vk::Result HeapBindingsDevice::WriteResource(std::span<u8> out,
                                             const NbHeap::ResourceDescriptorInfo& info) {
    // The whole span is offered as the target, so the caller has to size it to the descriptor
    // being written. `info` points at records on the callers' stacks, so they have to live until
    // this call returns.
    const NbHeap::HostAddressRange host{out.data(), out.size()};
    const auto write = reinterpret_cast<NbHeap::PFN_WriteResourceDescriptors>(
        functions.WriteResourceDescriptors());
    return static_cast<vk::Result>(write(device, 1, &info, &host));
}

vk::Result HeapBindingsDevice::WriteBuffer(std::span<u8> out, u64 address, u64 range,
                                           bool storage) {
    // `info` holds just a pointer to this range, so it must stay in scope until WriteResource is
    // done.
    const NbHeap::DeviceAddressRange addresses{address, range};
    NbHeap::ResourceDescriptorInfo info{};
    info.type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    info.data.pAddressRange = &addresses;
    return WriteResource(out, info);
}

vk::Result HeapBindingsDevice::WriteNull(std::span<u8> out, bool image, bool storage) {
    // `info.data` stays zeroed, so no buffer range or image is named. The type is still chosen
    // from the two flags, which gives four different null descriptors.
    NbHeap::ResourceDescriptorInfo info{};
    info.type =
        image ? (storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
              : (storage ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    return WriteResource(out, info);
}

vk::Result HeapBindingsDevice::WriteImage(std::span<u8> out, const NativeImageViewState& state,
                                          u32 layout, bool storage) {
    // The retained records, chained afresh: view, usage, minimum LOD.
    VkImageViewCreateInfo view = state.create_info;
    // Work is done on copies because `state` is const and whatever pNext the stored records carry
    // must not be followed. The chain is linked from its tail: usage always hangs off the view,
    // and the minimum LOD joins it when has_min_lod is set.
    VkImageViewUsageCreateInfo usage = state.usage_info;
    VkImageViewMinLodCreateInfoEXT min_lod = state.min_lod_info;
    min_lod.pNext = nullptr;
    usage.pNext = state.has_min_lod ? &min_lod : nullptr;
    view.pNext = &usage;
    const NbHeap::ImageDescriptorInfo image{.pView = &view,
                                            .layout = static_cast<VkImageLayout>(layout)};
    NbHeap::ResourceDescriptorInfo info{};
    info.type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    info.data.pImage = &image;
    return WriteResource(out, info);
}

vk::Result HeapBindingsDevice::WriteSampler(std::span<u8> out, const NativeSamplerState& state) {
    VkSamplerCreateInfo sampler = state.create_info;
    VkSamplerCustomBorderColorCreateInfoEXT border = state.border_info;
    const NbHeap::BorderColorIndexInfo index{.index = state.border_index};
    // The registered index hangs off the border record, not off the sampler. With has_border set
    // and border_registered clear the chain is sampler, border, end; with has_border clear the
    // index drops out along with the border.
    border.pNext = state.border_registered ? &index : nullptr;
    sampler.pNext = state.has_border ? &border : nullptr;
    const NbHeap::HostAddressRange host{out.data(), out.size()};
    const auto write =
        reinterpret_cast<NbHeap::PFN_WriteSamplerDescriptors>(functions.WriteSamplerDescriptors());
    return static_cast<vk::Result>(write(device, 1, &sampler, &host));
}

u64 HeapBindingsDevice::CurrentTick() {
    return scheduler.CurrentTick();
}

bool HeapBindingsDevice::TickDone(u64 tick) {
    return TickRetired(scheduler, tick);
}

void HeapBindingsDevice::Flush() {
    scheduler.Flush();
}

void HeapBindingsDevice::Wait(u64 tick) {
    // The main tick, then the async-compute work linked to it.
    scheduler.Wait(tick);
}

void HeapBindingsDevice::Finish() {
    scheduler.Finish();
}

void HeapBindingsDevice::UnregisterBorderColor(u32 index) {
    // Without the entry point the call does nothing, which matches RegisterBorderColor: it fails
    // in its own missing-entry case, so it hands out no index through a null pointer.
    if (const auto unregister = reinterpret_cast<NbHeap::PFN_UnregisterCustomBorderColor>(
            functions.UnregisterCustomBorderColor())) {
        unregister(device, index);
    }
}

u64 HeapBindingsDevice::BufferAddress(vk::Buffer buffer) {
    return device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer});
}

bool HeapBindingsDevice::HeapsBound() {
    return scheduler.CurrentState().heaps_bound;
}

void HeapBindingsDevice::BindHeaps(const NativeHeapBind& sampler, const NativeHeapBind& resource) {
    // The reserved range lies inside the heap range, at its start, so its bytes are part of
    // `bind.size` and not added to it.
    const auto to_info = [](const NativeHeapBind& bind) {
        NbHeap::BindHeapInfo info{};
        info.heapRange = {bind.address, bind.size};
        info.reservedRangeOffset = 0;
        info.reservedRangeSize = bind.reserved_size;
        return info;
    };
    // Both pointers are fetched before recording, so the lambda carries plain values and never
    // reaches back into this object when it runs later.
    const auto bind_sampler =
        reinterpret_cast<NbHeap::PFN_CmdBindHeap>(functions.CmdBindSamplerHeap());
    const auto bind_resource =
        reinterpret_cast<NbHeap::PFN_CmdBindHeap>(functions.CmdBindResourceHeap());
    // The records travel with the command (an ordinary command: it closes an
    // open transfer group first).
    scheduler.Record([bind_sampler, bind_resource, sampler_info = to_info(sampler),
                      resource_info = to_info(resource)](vk::CommandBuffer cmdbuf) {
        bind_sampler(cmdbuf, &sampler_info);
        bind_resource(cmdbuf, &resource_info);
    });
    // Set at record time and not inside the lambda, so the next HeapsBound call already answers
    // true although the commands may not have run yet.
    scheduler.CurrentState().heaps_bound = true;
}

bool HeapBindingsDevice::RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info,
                                             u32& index) {
    const auto register_colour = reinterpret_cast<NbHeap::PFN_RegisterCustomBorderColor>(
        functions.RegisterCustomBorderColor());
    if (register_colour == nullptr) {
        return false;
    }
    const VkSamplerCustomBorderColorCreateInfoEXT record = info;
    // The index goes to a local first. `index` is assigned after success alone, so a refused
    // colour leaves the caller's value as it was.
    unsigned chosen = 0;
    if (register_colour(device, &record, VK_FALSE, &chosen) != VK_SUCCESS) {
        return false;
    }
    index = chosen;
    return true;
}

void HeapBindingsDevice::WaitIdle() {
    // A lost device has nothing left to wait for.
    static_cast<void>(device.waitIdle());
}

// The size is printed in hex: the index ring's 16384 * 16 * 16 bytes appear as 0x400000.
std::string NativeHeapAllocationFailure(std::string_view name, u64 size, vk::Result result) {
    return fmt::format("NativeBindings: failed to allocate {} ({:#x} bytes): {}", name, size,
                       ResultName(result));
}

std::string NativeHeapAlignmentFailure(u64 resource_address, u64 resource_alignment,
                                       u64 sampler_address, u64 sampler_alignment) {
    // An alignment of 0 means no requirement, and testing it first also keeps the modulo from
    // dividing by zero. For example, address 0x10040 with alignment 0x100 leaves 0x40 and fails.
    // The message prints both addresses even if one of them is fine.
    const bool resource_ok = resource_alignment == 0 || resource_address % resource_alignment == 0;
    const bool sampler_ok = sampler_alignment == 0 || sampler_address % sampler_alignment == 0;
    if (resource_ok && sampler_ok) {
        return {};
    }
    return fmt::format("NativeBindings: heap addresses {:#x}/{:#x} are misaligned",
                       resource_address, sampler_address);
}

namespace {

// A null `buffer` means there is nothing to free. Make returns the record to that state on
// failure, and the destructor of the backing relies on it.
struct NativeHeapBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    std::span<u8> mapped;
    u64 address = 0;
};

// The two heaps and the index ring (persistently mapped, host-coherent,
// dedicated) and the device the bindings write through.
class NativeHeapBacking final : public NativeBindingsBacking {
public:
    NativeHeapBacking(const Instance& instance_, Scheduler& scheduler)
        : instance{instance_}, device{instance_.GetDevice(), scheduler,
                                      instance_.GetDescriptorHeapFunctions()} {}

    ~NativeHeapBacking() override {
        // Skipping null buffers lets this clean up after an Allocate that stopped halfway: if the
        // sampler heap failed, just the resource heap is destroyed. Nothing here waits for the
        // GPU, so it must be done with the buffers by now.
        for (NativeHeapBuffer* const buffer : {&index_ring, &sampler_heap, &resource_heap}) {
            if (buffer->buffer != VK_NULL_HANDLE) {
                vmaDestroyBuffer(instance.GetAllocator(), buffer->buffer, buffer->allocation);
            }
        }
    }

    bool Allocate(const NativeBindingsLayout& layout) {
        const VkBufferUsageFlags heap_usage = NbHeap::kHeapBufferUsage;
        // The first failure ends the chain, and later buffers are not tried. The index ring is an
        // ordinary uniform and storage buffer, so it does not get the heap usage.
        if (!Make(resource_heap, "resource heap", layout.resource_heap_size, heap_usage) ||
            !Make(sampler_heap, "sampler heap", layout.sampler_heap_size, heap_usage) ||
            !Make(index_ring, "index ring", NativeBindings::kIndexRingBytes,
                  VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) {
            return false;
        }
        // Device addresses are known once the buffers exist, so alignment can be tested no earlier
        // than here. On failure the buffers stay in place until the destructor frees them.
        const std::string misaligned =
            NativeHeapAlignmentFailure(resource_heap.address, layout.resource_heap_alignment,
                                       sampler_heap.address, layout.sampler_heap_alignment);
        if (!misaligned.empty()) {
            LOG_WARNING(Render_Vulkan, "{}", misaligned);
            return false;
        }
        return true;
    }

    // The spans and addresses are borrowed: they hold as long as this backing lives. Their order
    // has to follow the fields of NativeBindingsMemory.
    NativeBindingsMemory Memory() const {
        return NativeBindingsMemory{resource_heap.mapped, resource_heap.address,
                                    sampler_heap.mapped,  sampler_heap.address,
                                    index_ring.mapped,    index_ring.address};
    }

    const Instance& instance;
    HeapBindingsDevice device;

private:
    // On success `out` is fully filled in; on failure it is reset to its empty state and a warning
    // is logged.
    bool Make(NativeHeapBuffer& out, std::string_view name, u64 size, VkBufferUsageFlags usage) {
        const VkBufferCreateInfo info = vk::BufferCreateInfo{
            {},
            size,
            static_cast<vk::BufferUsageFlags>(usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT)};
        VmaAllocationCreateInfo alloc{};
        // Sequential-write access suits memory that is filled with stores and not read back, as
        // reads from such a mapping can be very slow. The mapping lasts as long as the allocation.
        alloc.flags = VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT |
                      VMA_ALLOCATION_CREATE_MAPPED_BIT |
                      VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // Coherent memory is required and not just preferred, because descriptors are written with
        // plain stores and nothing here flushes them.
        alloc.requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VmaAllocationInfo got{};
        VkResult result = vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &out.buffer,
                                          &out.allocation, &got);
        // A buffer without a mapping is useless here, so it is destroyed and turned into a map
        // failure that the next block reports like the rest.
        if (result == VK_SUCCESS && got.pMappedData == nullptr) {
            vmaDestroyBuffer(instance.GetAllocator(), out.buffer, out.allocation);
            out = {};
            result = VK_ERROR_MEMORY_MAP_FAILED;
        }
        if (result != VK_SUCCESS) {
            out = {};
            LOG_WARNING(Render_Vulkan, "{}",
                        NativeHeapAllocationFailure(name, size, static_cast<vk::Result>(result)));
            return false;
        }
        const vk::Device handle = instance.GetDevice();
        out.mapped = {static_cast<u8*>(got.pMappedData), size};
        out.address = handle.getBufferAddress(vk::BufferDeviceAddressInfo{out.buffer});
        SetObjectName(handle, vk::Buffer{out.buffer}, fmt::format("NativeBindings {}", name));
        return true;
    }

    NativeHeapBuffer resource_heap;
    NativeHeapBuffer sampler_heap;
    NativeHeapBuffer index_ring;
};

} // namespace

std::unique_ptr<NativeBindings> NativeBindings::Create(const Instance& instance,
                                                       Scheduler& scheduler) {
    if (!instance.IsNativeBindings()) {
        return nullptr;
    }
    auto backing = std::make_unique<NativeHeapBacking>(instance, scheduler);
    if (!backing->Allocate(instance.GetNativeBindingsLayout())) {
        LOG_WARNING(Render_Vulkan, "NativeBindings: heap setup failed, using legacy bindings");
        // The flag is the instance's one switch of the binding model, meant
        // to be cleared here (an atomic the pipelines read).
        const_cast<Instance&>(instance).DisableNativeBindings();
        return nullptr;
    }
    const bool verify = VerifyRequested(Common::Switch::Env("ORVANE_NATIVE_BINDINGS_VERIFY"));
    auto bindings = std::make_unique<NativeBindings>(instance.GetNativeBindingsLayout(),
                                                     backing->device, backing->Memory(), verify);
    // Moving the unique_ptr does not move the backing itself, so the device reference and the
    // mapped spans given to the constructor stay valid.
    bindings->backing = std::move(backing);
    bindings->MakeCurrent();
    return bindings;
}

} // namespace Vulkan
