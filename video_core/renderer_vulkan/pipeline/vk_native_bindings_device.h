// The descriptor-heap bindings on the device: descriptors written on the
// host through the heap extension's entry points, ticks, flushes and waits
// through the scheduler (a tick counts as passed once its async-compute
// work is done too), and both heaps bound through the scheduler's command
// stream. NativeBindings::Create allocates the heaps and the index ring and
// runs the manager over this device.
#pragma once

#include <string>

#include "video_core/renderer_vulkan/device/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"

namespace Vulkan {

class HeapBindingsDevice final : public NativeBindingsDevice {
public:
    // `functions` are the device's heap entry points (every one the
    // instance requires is present when native bindings are on).
    HeapBindingsDevice(vk::Device device, Scheduler& scheduler,
                       const DescriptorHeapExt::Functions& functions);

    vk::Result WriteBuffer(std::span<u8> out, u64 address, u64 range, bool storage) override;
    vk::Result WriteNull(std::span<u8> out, bool image, bool storage) override;
    vk::Result WriteImage(std::span<u8> out, const NativeImageViewState& state, u32 layout,
                          bool storage) override;
    vk::Result WriteSampler(std::span<u8> out, const NativeSamplerState& state) override;
    u64 CurrentTick() override;
    bool TickDone(u64 tick) override;
    void Flush() override;
    void Wait(u64 tick) override;
    void Finish() override;
    void UnregisterBorderColor(u32 index) override;
    u64 BufferAddress(vk::Buffer buffer) override;
    bool HeapsBound() override;
    void BindHeaps(const NativeHeapBind& sampler, const NativeHeapBind& resource) override;
    bool RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info,
                             u32& index) override;
    void WaitIdle() override;

private:
    vk::Result WriteResource(std::span<u8> out,
                             const DescriptorHeapExt::ResourceDescriptorInfo& info);

    vk::Device device;
    Scheduler& scheduler;
    DescriptorHeapExt::Functions functions;
};

// The warning of a heap buffer that could not be made.
std::string NativeHeapAllocationFailure(std::string_view name, u64 size, vk::Result result);
// The warning of heaps whose device addresses miss their alignments; empty
// when both are aligned.
std::string NativeHeapAlignmentFailure(u64 resource_address, u64 resource_alignment,
                                       u64 sampler_address, u64 sampler_alignment);

} // namespace Vulkan
