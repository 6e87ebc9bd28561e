// The FSR 4 back end's context, shared by its two units (vk_fsr4_backend.cpp:
// creation, layout check, pipelines; vk_fsr4_jobs.cpp: resources, frames,
// jobs). One record with fixed capacities, placed in the caller's scratch
// block.
#pragma once

#include <array>
#include <cstdint>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"

namespace Vulkan::Fsr4Backend {

constexpr uint32_t kSlots = 3;
constexpr uint64_t kSlotBytes = 524'288;
constexpr uint64_t kRingBytes = kSlotBytes * kSlots;
constexpr uint32_t kResources = 192;
constexpr uint32_t kExternalStates = 8;
constexpr uint32_t kJobs = 96;
constexpr uint32_t kStagings = 32;
constexpr uint32_t kBindings = 44;
constexpr uint32_t kQueriesPerSlot = 33;
constexpr uint32_t kPassTimestamps = 32;
constexpr uint32_t kSamplerBinding = 35;

enum class ResourceKind : uint32_t { Empty, Buffer, Image };
enum class LayoutKind : uint32_t { ImagePass, BufferPass };

struct Resource {
    ResourceKind kind;
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t buffer_size;
    VkImage image;
    VkImageView view;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    uint64_t allocation_size;
    bool external;
    bool needs_initial_transition;
    uint32_t usage;
    uint32_t layout, stages, access;
    uint32_t final_layout, final_stages, final_access;
    bool registered;
    bool transitioned;
};

struct Staging {
    VkBuffer buffer;
    VkDeviceMemory memory;
    int32_t destination;
    uint64_t size;
    uint64_t allocation_size;
    bool uploaded;
    uint64_t serial;
};

struct FrameSlot {
    uint64_t serial;
    uint32_t used;
    uint32_t busy;
};

struct PipelineRecord {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    LayoutKind kind;
    bool declared[kBindings];
};

struct ShaderCopy {
    uint32_t* code;
    uint64_t size;
    const char* entry;
};

struct Context {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool pools[kSlots];
    VkSampler sampler;
    VkBuffer ring;
    VkDeviceMemory ring_memory;
    uint64_t ring_allocation;
    uint8_t* ring_data;
    FrameSlot slots[kSlots];
    int32_t open_slot;
    Resource resources[kResources];
    uint32_t resource_count;
    FfxFsr4ExternalImageState externals[kExternalStates];
    uint32_t external_count;
    FfxFsr4Job jobs[kJobs];
    uint32_t job_count;
    PipelineRecord pipelines[kFfxFsr4Shaders];
    Staging stagings[kStagings];
    uint32_t staging_count;
    ShaderCopy shaders[kFfxFsr4Shaders];
    uint8_t* initializer;
    uint64_t initializer_size;
    uint8_t* pre_weights;
    uint64_t pre_weights_size;
    uint32_t cap_half, cap_int8, cap_dot, cap_derivatives;
    // Profiling (TOVI_FSR4_PROFILE).
    VkQueryPool query_pool;
    float timestamp_period;
    uint32_t slot_timestamps[kSlots];
    uint32_t slot_passes[kSlots][kPassTimestamps];
    double pass_ms[kPassTimestamps];
    uint64_t pass_samples[kPassTimestamps];
    uint64_t frames_read;
};
static_assert(sizeof(Context) <= kFfxFsr4ScratchSize);

inline Context* ContextOf(FfxFsr4Table* table) {
    return table == nullptr ? nullptr : static_cast<Context*>(table->context);
}

// The Vulkan format of a description's format code (VK_FORMAT_UNDEFINED for
// an unknown code).
VkFormat FormatOfCode(uint32_t code);
// The first memory type of `bits` with all of `flags` (-1: none).
int32_t FindMemoryType(const Context& ctx, uint32_t bits, VkMemoryPropertyFlags flags);
// Destroys every owned resource and staging upload (the tables emptied).
void DestroyResources(Context& ctx);
// The operation-table entries of vk_fsr4_jobs.cpp.
void FillJobOperations(FfxFsr4Table& table);
// One pass's profile name ("?" above 15).
const char* ProfileName(uint32_t pass);

} // namespace Vulkan::Fsr4Backend
