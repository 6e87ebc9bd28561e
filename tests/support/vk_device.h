// The Vulkan device the test helpers run their work on: one instance, one
// device (lavapipe here) and one queue, with the reason to skip when there
// is none; the memory-type search, and the objects one piece of work makes
// (host-visible buffers, compute pipelines, descriptor sets, one-shot
// command buffers). No display is needed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace vk_testing {

struct DeviceOptions {
    // The queue the device's one queue comes from: the first family with
    // all of these.
    VkQueueFlags queue{VK_QUEUE_GRAPHICS_BIT};
    // The instance's version and the least the device must offer.
    uint32_t api_version{VK_API_VERSION_1_3};
    // Every feature the device offers on (core, 1.1, 1.2 and 1.3 features:
    // needs api_version 1.3), else none.
    bool all_features{true};
    // The Khronos validation layer when it is installed; its warnings and
    // errors are kept for TakeMessages.
    bool validation{};
    // Device extensions to enable (the device fails when one is missing).
    std::vector<const char*> extensions{};
};

// Creating one never throws: `error` says why there is no device (the
// caller skips with it). Make one per process and never destroy it: the
// loader may be gone before static destructors run.
class Device {
public:
    explicit Device(const DeviceOptions& options);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The validation layer's messages since the last call, then none.
    std::string TakeMessages();

    VkInstance instance{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    uint32_t family{};
    std::string error;
    // Whether the validation layer is on.
    bool validation{};

    VkPhysicalDeviceProperties properties{};
    // With api_version 1.2 or later.
    VkPhysicalDeviceFloatControlsProperties float_controls{};
    // What the device offers (and has on, with all_features).
    VkPhysicalDeviceFeatures2 features{};
    VkPhysicalDeviceVulkan11Features features11{};
    VkPhysicalDeviceVulkan12Features features12{};
    VkPhysicalDeviceVulkan13Features features13{};

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL
    OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
              const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);

    VkDebugUtilsMessengerEXT messenger_{};
    std::mutex message_mutex_;
    std::string messages_;
};

// The first memory type allowed by `type_bits` that has every flag of
// `wanted` (none: the first allowed); UINT32_MAX when there is none.
uint32_t MemoryType(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags wanted);

// The first memory type allowed by `type_bits` that is host visible and
// coherent; UINT32_MAX when there is none.
uint32_t HostVisibleMemoryType(VkPhysicalDevice physical, uint32_t type_bits);

// Destroys (or frees) each of `handles` with `destroy`, e.g. vkDestroyImage.
template <typename Handle, typename Destroy>
void DestroyAll(VkDevice device, const std::vector<Handle>& handles, Destroy destroy) {
    for (const Handle handle : handles) {
        destroy(device, handle, nullptr);
    }
}

// The objects every piece of work on the device makes: host-visible
// buffers, memory (the owner's images' too), compute pipelines with their
// layouts, descriptor sets and a command pool. They are freed when it goes; a derived owner
// waits for the device and frees its own objects first.
struct Work {
    explicit Work(const Device& dev) : dev{dev} {}
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();

    // A buffer of at least `size` bytes (4 at the least) in host-visible
    // coherent memory, bound and mapped, with a device address when `usage`
    // asks for one; `error` says which step failed.
    struct HostBuffer {
        VkBuffer buffer{};
        void* mapped{};
        std::string error;
    };
    HostBuffer MakeHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage);

    // Device-local memory (any type the image allows) bound to `image`;
    // false when there is none.
    bool BindImageMemory(VkImage image);

    // A shader module of `words`; null when the device refuses it.
    VkShaderModule MakeModule(const std::vector<uint32_t>& words);

    // A compute pipeline of the module's "main" over one descriptor set of
    // `bindings`, with `push_bytes` of push data for the compute stage
    // (none: 0); `error` says which step failed.
    struct ComputePipeline {
        VkDescriptorSetLayout set_layout{};
        VkPipelineLayout layout{};
        VkPipeline pipeline{};
        std::string error;
    };
    ComputePipeline MakeComputePipeline(const std::vector<uint32_t>& words,
                                        const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                                        uint32_t push_bytes);

    // A descriptor set of `layout` from a pool of its own holding `sizes`.
    VkDescriptorSet MakeDescriptorSet(VkDescriptorSetLayout layout,
                                      const std::vector<VkDescriptorPoolSize>& sizes);

    // A primary command buffer from the pool (made on first use), begun.
    VkCommandBuffer BeginCommands();

    // Ends `cmd`, submits it to the device's queue and waits for the queue;
    // empty, or the step that failed.
    std::string SubmitAndWait(VkCommandBuffer cmd);

    const Device& dev;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
    std::vector<VkShaderModule> modules;
    std::vector<VkDescriptorSetLayout> set_layouts;
    std::vector<VkPipelineLayout> pipeline_layouts;
    std::vector<VkPipeline> pipelines;
    std::vector<VkDescriptorPool> descriptor_pools;
    VkCommandPool command_pool{};
};

} // namespace vk_testing
