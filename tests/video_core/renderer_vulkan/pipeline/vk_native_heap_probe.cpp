// The descriptor-heap bindings' device over the real scheduler on lavapipe,
// which has no descriptor heaps: the heap entry points are stand-ins that
// note what they are given (the descriptor records and their chains, the
// heap-bind records of the recorded command, the border-colour calls). The
// bindings manager runs over that device with heaps in host memory: heaps
// bound once per command buffer, ticks and ring waits through the
// scheduler.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_scheduler_probe {

namespace {

namespace Ext = Vulkan::DescriptorHeapExt;

std::vector<std::string> g_heap_calls;

// Follows a pNext chain from its first link and appends "+" and the numeric sType of each one, so
// the order of the links shows too. A null chain gives an empty string.
std::string HeapChain(const void* next) {
    std::string out;
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
        out += "+" + std::to_string(static_cast<unsigned>(s->sType));
    }
    return out;
}

VKAPI_ATTR VkResult VKAPI_CALL HeapWriteResources(VkDevice, unsigned count,
                                                  const Ext::ResourceDescriptorInfo* info,
                                                  const Ext::HostAddressRange* host) {
    // The count is printed as given, but only the first record and the first host range are read,
    // so a call must pass at least one of each.
    std::string call = "resource count=" + std::to_string(count) +
                       " type=" + std::to_string(static_cast<int>(info->type)) +
                       " host=" + std::to_string(host->size);
    // Tested before the type, so a null descriptor of any type prints "null" and neither the
    // address range nor the image is followed.
    if (info->data.pAddressRange == nullptr) {
        call += " null";
    } else if (info->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
               info->type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        char text[64];
        // The longest result is 9 + 18 + 7 + 20 = 54 characters and the terminator, which fits the
        // 64 bytes.
        std::snprintf(text, sizeof(text), " address=%#llx range=%llu",
                      (unsigned long long)info->data.pAddressRange->address,
                      (unsigned long long)info->data.pAddressRange->size);
        call += text;
    } else {
        const Ext::ImageDescriptorInfo* image = info->data.pImage;
        call += " layout=" + std::to_string(static_cast<int>(image->layout)) +
                " view=" + std::to_string(static_cast<int>(image->pView->viewType)) +
                HeapChain(image->pView->pNext);
    }
    // Fills exactly the size the caller stated, for null descriptors too, so the host range must
    // really have that many writable bytes.
    std::memset(host->address, 0x5A, host->size);
    g_heap_calls.push_back(call);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL HeapWriteSamplers(VkDevice, unsigned count,
                                                 const VkSamplerCreateInfo* info,
                                                 const Ext::HostAddressRange* host) {
    std::string call = "sampler count=" + std::to_string(count) +
                       " host=" + std::to_string(host->size) + HeapChain(info->pNext);
    // Second walk over the chain HeapChain has just listed, this time to read the border-colour
    // index out of its own link. The cast relies on every Vulkan structure in a chain starting
    // with sType and pNext.
    for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s != nullptr; s = s->pNext) {
        if (s->sType == Ext::kBorderColorIndexType) {
            call += " index=" +
                    std::to_string(reinterpret_cast<const Ext::BorderColorIndexInfo*>(s)->index);
        }
    }
    g_heap_calls.push_back(call);
    return VK_SUCCESS;
}

void HeapBindCall(const char* which, const Ext::BindHeapInfo* info) {
    char text[128];
    std::snprintf(
        text, sizeof(text), "bind %s address=%#llx size=%#llx reserved=%llu+%llu", which,
        (unsigned long long)info->heapRange.address, (unsigned long long)info->heapRange.size,
        (unsigned long long)info->reservedRangeOffset, (unsigned long long)info->reservedRangeSize);
    g_heap_calls.push_back(text);
}

VKAPI_ATTR void VKAPI_CALL HeapBindSamplers(VkCommandBuffer, const Ext::BindHeapInfo* info) {
    HeapBindCall("sampler", info);
}

VKAPI_ATTR void VKAPI_CALL HeapBindResources(VkCommandBuffer, const Ext::BindHeapInfo* info) {
    HeapBindCall("resource", info);
}

VKAPI_ATTR VkResult VKAPI_CALL
HeapRegisterBorder(VkDevice, const VkSamplerCustomBorderColorCreateInfoEXT* info, VkBool32 request,
                   unsigned* index) {
    // Notes whether the colour still has a chain when it arrives; the caller below passes one with
    // a pNext. The index handed back is fixed at 5, whatever the colour.
    g_heap_calls.push_back("register chain=" + std::string(info->pNext ? "yes" : "no") +
                           " request=" + std::to_string(request) +
                           " red=" + std::to_string(info->customBorderColor.float32[0]));
    *index = 5;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL HeapUnregisterBorder(VkDevice, unsigned index) {
    g_heap_calls.push_back("unregister " + std::to_string(index));
}

void PrintHeapCalls() {
    for (const std::string& call : g_heap_calls) {
        std::printf("%s\n", call.c_str());
    }
    // Emptying the list here keeps each printed block to the calls made since the last print.
    g_heap_calls.clear();
}

} // namespace

int NativeHeapDevice(const Vulkan::Instance& instance) {
    using Vulkan::NativeBindings;
    // Locals are destroyed in reverse order, so the bindings manager goes first, then the device,
    // and the scheduler last. Keep the declarations in this order.
    Vulkan::Scheduler scheduler{instance, true};
    Ext::Functions functions{};
    // The cast drops the signature, so the compiler cannot notice a function put into the wrong
    // slot. Slot 4 is left null by the empty initialiser.
    functions.entry[0] = reinterpret_cast<PFN_vkVoidFunction>(&HeapWriteSamplers);
    functions.entry[1] = reinterpret_cast<PFN_vkVoidFunction>(&HeapWriteResources);
    functions.entry[2] = reinterpret_cast<PFN_vkVoidFunction>(&HeapBindSamplers);
    functions.entry[3] = reinterpret_cast<PFN_vkVoidFunction>(&HeapBindResources);
    functions.entry[5] = reinterpret_cast<PFN_vkVoidFunction>(&HeapRegisterBorder);
    functions.entry[6] = reinterpret_cast<PFN_vkVoidFunction>(&HeapUnregisterBorder);
    Vulkan::HeapBindingsDevice device{instance.GetDevice(), scheduler, functions};

    // The records the host writes pass on.
    std::vector<u8> out(48);
    // The two buffer writes differ in address, size and last flag, so each printed line can be
    // matched to its call.
    device.WriteBuffer(out, 0x123400, 256, true);
    device.WriteBuffer(out, 0x5600, 64, false);
    Vulkan::NativeImageViewState view;
    view.create_info.viewType = vk::ImageViewType::e2DArray;
    view.usage_info.usage = vk::ImageUsageFlagBits::eSampled;
    view.retained = true;
    device.WriteImage(out, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false);
    // The same view is written again with a minimum LOD, another layout and the other flag, so the
    // two image lines can be compared for what each change adds.
    view.has_min_lod = true;
    view.min_lod_info.minLod = 2.0f;
    device.WriteImage(out, view, VK_IMAGE_LAYOUT_GENERAL, true);
    Vulkan::NativeSamplerState sampler;
    sampler.retained = true;
    // Only the first 16 of the 48 bytes are passed, the same size as the sampler descriptor in the
    // layout below.
    device.WriteSampler(std::span<u8>{out.data(), 16}, sampler);
    sampler.has_border = true;
    sampler.border_registered = true;
    sampler.border_index = 7;
    device.WriteSampler(std::span<u8>{out.data(), 16}, sampler);
    PrintHeapCalls();

    // The manager over that device, heaps in host memory.
    Vulkan::NativeBindingsLayout layout{};
    // The image region starts after 256 bytes, the length of the reserved range, and the buffers
    // start where the image slots end: 256 + 4096 * 64 = 262400.
    layout.image_offset = 256;
    layout.image_stride = 64;
    // A 48-byte descriptor in a 64-byte stride leaves 16 bytes unused between image slots.
    layout.image_descriptor_size = 48;
    layout.image_slots = 4096;
    layout.buffer_offset = 256 + 4096 * 64;
    layout.buffer_stride = 32;
    layout.buffer_descriptor_size = 32;
    layout.buffer_slots = Vulkan::kNativeBufferSlots;
    layout.resource_heap_size = layout.buffer_offset + u64{Vulkan::kNativeBufferSlots} * 32;
    layout.resource_reserved_range = 256;
    layout.sampler_offset = 64;
    layout.sampler_stride = 16;
    layout.sampler_descriptor_size = 16;
    layout.sampler_slots = 512;
    // 64 bytes ahead of the slots and 512 slots of 16 bytes make 8256 bytes.
    layout.sampler_heap_size = 64 + 512 * 16;
    layout.sampler_reserved_range = 64;
    // These vectors are the heap memory itself. They are declared before the manager so that they
    // outlive it, and must not be resized while it runs.
    std::vector<u8> resource(layout.resource_heap_size);
    std::vector<u8> samplers(layout.sampler_heap_size);
    std::vector<u8> index(NativeBindings::kIndexRingBytes);
    // The three device addresses are made up and differ in their leading digit, so a printed
    // address tells which memory it belongs to.
    NativeBindings bindings{
        layout, device,
        Vulkan::NativeBindingsMemory{resource, 0x10000000, samplers, 0x20000000, index, 0x30000000},
        false};
    // The manager has been constructed by now, so the lines under this heading are the calls its
    // constructor made.
    std::printf("null writes:\n");
    PrintHeapCalls();

    u32 border = 0;
    vk::SamplerCustomBorderColorCreateInfoEXT colour{};
    colour.customBorderColor.float32[0] = 0.5f;
    vk::SamplerCustomBorderColorCreateInfoEXT chained = colour;
    // The copy was taken before this link was set, so colour itself has a null pNext and the chain
    // ends after one link.
    chained.pNext = &colour;
    const bool registered = bindings.RegisterBorderColor(chained, border);
    std::printf("registered=%d index=%u\n", registered ? 1 : 0, border);

    // One bind per command buffer: twice in one, again after a flush.
    const u64 first = scheduler.CurrentTick();
    bindings.BeginDraw();
    bindings.BindHeapsIfNeeded();
    const u32 buffer = bindings.BufferIndex(vk::Buffer{}, 0, 0, 0, true);
    bindings.CommitIndices(std::span<const u32>{&buffer, 1}, false);
    bindings.BeginDraw();
    bindings.BindHeapsIfNeeded();
    bindings.CommitDirect(false);
    std::printf("tick done before the flush=%d\n", device.TickDone(first) ? 1 : 0);
    // Starts a new command buffer, so the heaps have to be bound again although nothing about them
    // has changed.
    scheduler.Flush();
    bindings.BeginDraw();
    bindings.BindHeapsIfNeeded();
    scheduler.Finish();
    std::printf("tick done after the finish=%d\n", device.TickDone(first) ? 1 : 0);
    // BindHeapsIfNeeded ran twice before the flush and once after it, so one bind per command
    // buffer makes two of the three requests count.
    std::printf("heap binds=%llu draws=%llu\n", (unsigned long long)bindings.Counters().heap_binds,
                (unsigned long long)bindings.Counters().draws);
    // Printed while the manager is still alive: calls made by destructors on return come after
    // this and are not in the output.
    PrintHeapCalls();
    return 0;
}

} // namespace vk_scheduler_probe
