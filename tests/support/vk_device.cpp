/*
 * Brings up one Vulkan instance, device and queue, then makes the objects that a piece of GPU work
 * needs on them. The Device constructor goes step by step and stops at the first failure, with the
 * reason in `error` and `device` still null. Work borrows a Device by reference, so the Device
 * must outlive it, and its Make methods record what they create in lists that its destructor
 * frees. Commands go from BeginCommands, through the caller's own recording, to SubmitAndWait.
 * Validation messages arrive through a callback and collect in a string that TakeMessages empties
 * under the same mutex.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/vk_device.h"

namespace vk_testing {

namespace {

// A named pointer rather than a macro, because ppEnabledLayerNames wants the address of a `const
// char*`: `&kValidationLayer` serves as an array of one name.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Enumerates in Vulkan's usual two calls: the first, with a null array, gives the count and the
// second fills the array. vkCreateInstance fails when asked for a layer that is not installed, so
// the constructor asks here first and goes on without validation if the answer is no.
bool HasLayer(const char* name) {
    uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    return std::any_of(layers.begin(), layers.end(), [name](const VkLayerProperties& layer) {
        return std::strcmp(layer.layerName, name) == 0;
    });
}

// The CPU device (lavapipe) when there is one, else the first.
VkPhysicalDevice PickPhysical(VkInstance instance) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // `devices[0]` below needs at least one entry. The constructor turns the null handle into its
    // "no Vulkan device" error.
    if (devices.empty()) {
        return VK_NULL_HANDLE;
    }
    VkPhysicalDevice physical = devices[0];
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        // The loop does not stop at a match, so of several CPU devices the last one wins. With a
        // GPU at 0 and a CPU device at 1, the result is device 1.
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            physical = candidate;
        }
    }
    return physical;
}

uint32_t PickFamily(VkPhysicalDevice physical, VkQueueFlags wanted) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    for (uint32_t i = 0; i < count; ++i) {
        // Compares with `wanted` instead of testing for nonzero, so that every bit must be there.
        // For graphics and compute (1 | 2 = 3), a family with compute and transfer (2 | 4 = 6)
        // gives 6 & 3 = 2 and is passed over.
        if ((families[i].queueFlags & wanted) == wanted) {
            return i;
        }
    }
    return UINT32_MAX;
}

} // namespace

Device::Device(const DeviceOptions& options) {
    // Holds what is really on, not what was asked for; the steps below test this member and not
    // the option.
    validation = options.validation && HasLayer(kValidationLayer);
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = options.api_version;
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    if (validation) {
        instance_info.enabledLayerCount = 1;
        instance_info.ppEnabledLayerNames = &kValidationLayer;
        instance_info.enabledExtensionCount = 1;
        instance_info.ppEnabledExtensionNames = &extension;
    }
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
        error = "vkCreateInstance failed";
        return;
    }
    if (validation) {
        VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
        messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        // Info and verbose severities are left out, so any text from TakeMessages stems from a
        // warning or an error.
        messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger_info.pfnUserCallback = OnMessage;
        // The callback gets this address back for as long as the messenger lives, so the Device
        // must stay where it was built. The deleted copy operations rule out moves too.
        messenger_info.pUserData = this;
        // An extension's function has to be looked up through the instance. The lookup gives null
        // when the function is not available, hence the test before the call.
        const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create || create(instance, &messenger_info, nullptr, &messenger_) != VK_SUCCESS) {
            error = "vkCreateDebugUtilsMessengerEXT failed";
            return;
        }
    }
    physical = PickPhysical(instance);
    if (physical == VK_NULL_HANDLE) {
        error = "no Vulkan device (install mesa-vulkan-drivers for lavapipe)";
        return;
    }
    vkGetPhysicalDeviceProperties(physical, &properties);
    // A device may offer less than the instance does. Packed versions compare as plain integers,
    // major before minor before patch: 1.2.200 is below a wanted 1.3.0, while 1.3.5 passes.
    if (properties.apiVersion < options.api_version) {
        error = "the Vulkan device does not offer version " +
                std::to_string(VK_API_VERSION_MAJOR(options.api_version)) + "." +
                std::to_string(VK_API_VERSION_MINOR(options.api_version));
        return;
    }
    float_controls.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES;
    // The float controls struct became core in 1.2. For a lower version the query is skipped and
    // the values stay zero.
    if (options.api_version >= VK_API_VERSION_1_2) {
        VkPhysicalDeviceProperties2 properties2{};
        properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        properties2.pNext = &float_controls;
        vkGetPhysicalDeviceProperties2(physical, &properties2);
    }

    family = PickFamily(physical, options.queue);
    if (family == UINT32_MAX) {
        // Graphics is named whenever it was among the wanted bits, so a failed request for
        // graphics and compute together also reads "no graphics queue".
        error = (options.queue & VK_QUEUE_GRAPHICS_BIT) ? "no graphics queue" : "no compute queue";
        return;
    }
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    // Links features, features11, features12 and features13 through pNext and lets one query fill
    // all four. The same chain is then handed to vkCreateDevice, which switches on exactly what
    // the device reported. Each struct needs its sType before the query, since that is how the
    // driver recognises it.
    if (options.all_features) {
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        features12.pNext = &features13;
        features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
        features11.pNext = &features12;
        features.pNext = &features11;
        vkGetPhysicalDeviceFeatures2(physical, &features);
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // Vulkan does not allow pEnabledFeatures beside a VkPhysicalDeviceFeatures2 in the chain, so
    // that field stays null from the initialiser. A null chain leaves every optional feature off.
    device_info.pNext = options.all_features ? &features : nullptr;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = static_cast<uint32_t>(options.extensions.size());
    device_info.ppEnabledExtensionNames = options.extensions.data();
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
        error = "vkCreateDevice failed";
        return;
    }
    // Index 0 is the only valid one, as queueCount above is 1. The queue belongs to the device and
    // has no destroy call of its own.
    vkGetDeviceQueue(device, family, 0, &queue);
}

// Runs inside the Vulkan call that caused the message, on that call's thread, so several threads
// can arrive at once; the lock keeps each message and its newline together. `self` is the
// pUserData set by the constructor. Returning VK_FALSE lets the calling Vulkan function carry on,
// where VK_TRUE would ask for it to be aborted.
VKAPI_ATTR VkBool32 VKAPI_CALL Device::OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                 VkDebugUtilsMessageTypeFlagsEXT,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                 void* self) {
    Device& dev = *static_cast<Device*>(self);
    std::scoped_lock lock{dev.message_mutex_};
    dev.messages_ += data->pMessage ? data->pMessage : "(no text)";
    dev.messages_ += '\n';
    return VK_FALSE;
}

std::string Device::TakeMessages() {
    std::scoped_lock lock{message_mutex_};
    // The swap happens under the lock, so a message that arrives meanwhile lands in this result or
    // the next one, never in both.
    return std::exchange(messages_, {});
}

uint32_t MemoryType(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        // Bit i of `type_bits` admits type i. With type_bits 0b1010, types 1 and 3 are candidates;
        // if only type 3 has all the wanted flags, the result is 3. With `wanted` 0 the second
        // test always holds and the result is 1. Vulkan has at most 32 memory types, so the shift
        // stays in range.
        if ((type_bits & (1U << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return UINT32_MAX;
}

uint32_t HostVisibleMemoryType(VkPhysicalDevice physical, uint32_t type_bits) {
    // Coherent memory spares callers the flush and invalidate calls around their use of the mapped
    // pointer.
    return MemoryType(physical, type_bits,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

Work::~Work() {
    // Without a device nothing could have been made, and the calls below need a valid one.
    if (dev.device == VK_NULL_HANDLE) {
        return;
    }
    // Objects must not be destroyed while submitted commands may still use them.
    vkDeviceWaitIdle(dev.device);
    // Takes the command buffers from BeginCommands with it, so those are in no list. The handle is
    // still null if BeginCommands was never called, which Vulkan accepts.
    vkDestroyCommandPool(dev.device, command_pool, nullptr);
    // Descriptor sets go with their pools, which is why MakeDescriptorSet records the pool alone.
    DestroyAll(dev.device, descriptor_pools, vkDestroyDescriptorPool);
    DestroyAll(dev.device, pipelines, vkDestroyPipeline);
    DestroyAll(dev.device, pipeline_layouts, vkDestroyPipelineLayout);
    DestroyAll(dev.device, set_layouts, vkDestroyDescriptorSetLayout);
    DestroyAll(dev.device, modules, vkDestroyShaderModule);
    DestroyAll(dev.device, buffers, vkDestroyBuffer);
    // Memory goes last, after the buffers bound to it. Freeing it also unmaps it, so the `mapped`
    // pointers handed out by MakeHostBuffer end here.
    DestroyAll(dev.device, memories, vkFreeMemory);
}

Work::HostBuffer Work::MakeHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    HostBuffer out;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan forbids a buffer of size zero: 0 becomes 4, while 10 stays 10.
    info.size = std::max<VkDeviceSize>(size, 4);
    info.usage = usage;
    if (vkCreateBuffer(dev.device, &info, nullptr, &out.buffer) != VK_SUCCESS) {
        out.buffer = VK_NULL_HANDLE;
        out.error = "vkCreateBuffer failed";
        return out;
    }
    // Recorded before the memory steps, so the destructor frees the buffer even when one of them
    // fails. In that case the caller still gets a non-null `buffer`, so success is to be judged by
    // `error`.
    buffers.push_back(out.buffer);
    VkMemoryRequirements reqs;
    vkGetBufferMemoryRequirements(dev.device, out.buffer, &reqs);
    VkMemoryAllocateFlagsInfo alloc_flags{};
    alloc_flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    alloc_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Memory behind a buffer whose device address is taken must be allocated with this flag. It is
    // chained only on request, because it needs a device feature that may be off.
    if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) {
        alloc.pNext = &alloc_flags;
    }
    // The driver's figure, which may be larger than the buffer size because of alignment.
    alloc.allocationSize = reqs.size;
    alloc.memoryTypeIndex = HostVisibleMemoryType(dev.physical, reqs.memoryTypeBits);
    VkDeviceMemory memory;
    if (alloc.memoryTypeIndex == UINT32_MAX ||
        vkAllocateMemory(dev.device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        out.error = "no host-visible memory";
        return out;
    }
    memories.push_back(memory);
    // Each buffer has an allocation to itself, so offset 0 meets any alignment.
    vkBindBufferMemory(dev.device, out.buffer, memory, 0);
    if (vkMapMemory(dev.device, memory, 0, VK_WHOLE_SIZE, 0, &out.mapped) != VK_SUCCESS) {
        out.mapped = nullptr;
        out.error = "vkMapMemory failed";
    }
    return out;
}

bool Work::BindImageMemory(VkImage image) {
    VkMemoryRequirements reqs;
    vkGetImageMemoryRequirements(dev.device, image, &reqs);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = reqs.size;
    // No property is asked for, so the first type the image allows is taken.
    alloc.memoryTypeIndex = MemoryType(dev.physical, reqs.memoryTypeBits, 0);
    VkDeviceMemory memory;
    if (alloc.memoryTypeIndex == UINT32_MAX ||
        vkAllocateMemory(dev.device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        return false;
    }
    // The memory now belongs to this Work but the image does not: its owner has to destroy it
    // before the destructor here frees the memory.
    memories.push_back(memory);
    vkBindImageMemory(dev.device, image, memory, 0);
    return true;
}

VkShaderModule Work::MakeModule(const std::vector<uint32_t>& words) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize counts bytes, not words: 100 words give 400.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module;
    if (vkCreateShaderModule(dev.device, &info, nullptr, &module) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    modules.push_back(module);
    return module;
}

// Builds module, set layout, pipeline layout and pipeline in that order, since each later one
// refers to those before it. All of them are recorded in this Work, so the caller uses the
// returned handles but must not destroy them.
Work::ComputePipeline
Work::MakeComputePipeline(const std::vector<uint32_t>& words,
                          const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                          uint32_t push_bytes) {
    ComputePipeline out;
    const VkShaderModule module = MakeModule(words);
    if (module == VK_NULL_HANDLE) {
        out.error = "vkCreateShaderModule failed";
        return out;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = static_cast<uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    vkCreateDescriptorSetLayout(dev.device, &set_info, nullptr, &out.set_layout);
    set_layouts.push_back(out.set_layout);
    const VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &out.set_layout;
    // A push constant range of size zero is not valid, so with no push data the count is 0 and the
    // pointer is ignored. Otherwise Vulkan wants `push_bytes` to be a multiple of 4.
    layout_info.pushConstantRangeCount = push_bytes == 0 ? 0 : 1;
    layout_info.pPushConstantRanges = &push_range;
    vkCreatePipelineLayout(dev.device, &layout_info, nullptr, &out.layout);
    pipeline_layouts.push_back(out.layout);
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = out.layout;
    if (vkCreateComputePipelines(dev.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                 &out.pipeline) != VK_SUCCESS) {
        out.pipeline = VK_NULL_HANDLE;
        out.error = "vkCreateComputePipelines failed";
        return out;
    }
    pipelines.push_back(out.pipeline);
    return out;
}

// Gives every set its own pool, so `sizes` only has to cover the descriptors of this one layout.
// The set comes back unwritten: the caller fills it with vkUpdateDescriptorSets before a shader
// uses it.
VkDescriptorSet Work::MakeDescriptorSet(VkDescriptorSetLayout layout,
                                        const std::vector<VkDescriptorPoolSize>& sizes) {
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkDescriptorPool pool;
    vkCreateDescriptorPool(dev.device, &pool_info, nullptr, &pool);
    descriptor_pools.push_back(pool);
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set{};
    vkAllocateDescriptorSets(dev.device, &alloc, &set);
    return set;
}

VkCommandBuffer Work::BeginCommands() {
    if (command_pool == VK_NULL_HANDLE) {
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Command buffers may only be submitted to a queue of their pool's family, and
        // SubmitAndWait uses the queue taken from this one.
        pool_info.queueFamilyIndex = dev.family;
        vkCreateCommandPool(dev.device, &pool_info, nullptr, &command_pool);
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // Each call allocates a new buffer, which lives until the pool is destroyed. Vulkan wants a
    // pool used by one thread at a time, so that holds for a Work as well.
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(dev.device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &begin);
    return cmd;
}

std::string Work::SubmitAndWait(VkCommandBuffer cmd) {
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // No fence is passed, because the wait below covers the whole queue, including work that
    // others submitted to it. Vulkan leaves locking of the queue to the caller, so threads sharing
    // one Device must not submit at the same time.
    if (vkQueueSubmit(dev.queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) {
        return "vkQueueSubmit failed";
    }
    if (vkQueueWaitIdle(dev.queue) != VK_SUCCESS) {
        return "vkQueueWaitIdle failed (device lost?)";
    }
    return {};
}

} // namespace vk_testing
