#include <cstring>
#include <mutex>

#include <vulkan/vulkan.h>

#include "compute_runner.h"
#include "support/vk_render.h"

namespace spirv_testing {

namespace {

// One instance and device for the whole test process, with every feature
// the device offers turned on (the modules declare Int8, Int16, Int64 and
// 8/16-bit storage access whatever they use).
struct Device {
    VkInstance instance{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    u32 family{};
    std::string error;
    VkPhysicalDeviceFloatControlsProperties float_controls{};
    VkPhysicalDeviceFeatures2 features{};
    u32 max_shared_memory{};

    Device() {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{};
        instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        instance_info.pApplicationInfo = &app;
        if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
            error = "vkCreateInstance failed";
            return;
        }
        u32 count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        if (devices.empty()) {
            error = "no Vulkan device";
            return;
        }
        physical = devices[0];
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(candidate, &props);
            if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                physical = candidate;
            }
        }
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(physical, &props);
        max_shared_memory = props.limits.maxComputeSharedMemorySize;
        if (props.apiVersion < VK_API_VERSION_1_3) {
            error = "the Vulkan device does not offer version 1.3 (SPIR-V 1.6)";
            return;
        }
        float_controls.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES;
        VkPhysicalDeviceProperties2 props2{};
        props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props2.pNext = &float_controls;
        vkGetPhysicalDeviceProperties2(physical, &props2);

        u32 num_families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &num_families, nullptr);
        std::vector<VkQueueFamilyProperties> families(num_families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &num_families, families.data());
        family = UINT32_MAX;
        for (u32 i = 0; i < num_families; ++i) {
            if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                family = i;
                break;
            }
        }
        if (family == UINT32_MAX) {
            error = "no compute queue";
            return;
        }
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        features12.pNext = &features13;
        features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
        features11.pNext = &features12;
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &features11;
        vkGetPhysicalDeviceFeatures2(physical, &features);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{};
        queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue_info.queueFamilyIndex = family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{};
        device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device_info.pNext = &features;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
            error = "vkCreateDevice failed";
            return;
        }
        vkGetDeviceQueue(device, family, 0, &queue);
    }

    VkPhysicalDeviceVulkan11Features features11{};
    VkPhysicalDeviceVulkan12Features features12{};
    VkPhysicalDeviceVulkan13Features features13{};
};

Device& TheDevice() {
    // Never destroyed: the loader may be gone before static destructors run.
    static Device* device = new Device;
    return *device;
}

// The Vulkan objects of one run, destroyed in reverse order.
struct Run {
    VkDevice device{};
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
    VkShaderModule module{};
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout pipeline_layout{};
    VkPipeline pipeline{};
    VkDescriptorPool pool{};
    VkCommandPool command_pool{};

    ~Run() {
        vkDeviceWaitIdle(device);
        vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vkDestroyShaderModule(device, module, nullptr);
        for (VkBuffer buffer : buffers) {
            vkDestroyBuffer(device, buffer, nullptr);
        }
        for (VkDeviceMemory memory : memories) {
            vkFreeMemory(device, memory, nullptr);
        }
    }
};

std::mutex run_mutex;

} // namespace

Shader::Profile DeviceProfile() {
    Shader::Profile profile{};
    Device& dev = TheDevice();
    if (!dev.error.empty()) {
        return profile;
    }
    const auto& fc = dev.float_controls;
    profile.supports_float64 = dev.features.features.shaderFloat64;
    profile.max_shared_memory_size = dev.max_shared_memory;
    profile.supports_separate_denorm_behavior =
        fc.denormBehaviorIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.supports_separate_rounding_mode =
        fc.roundingModeIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.supports_fp16_denorm_preserve = fc.shaderDenormPreserveFloat16;
    profile.supports_fp32_denorm_preserve = fc.shaderDenormPreserveFloat32;
    profile.supports_fp64_denorm_preserve = fc.shaderDenormPreserveFloat64;
    profile.supports_fp16_denorm_flush = fc.shaderDenormFlushToZeroFloat16;
    profile.supports_fp32_denorm_flush = fc.shaderDenormFlushToZeroFloat32;
    profile.supports_fp64_denorm_flush = fc.shaderDenormFlushToZeroFloat64;
    profile.supports_fp16_round_to_zero = fc.shaderRoundingModeRTZFloat16;
    profile.supports_fp32_round_to_zero = fc.shaderRoundingModeRTZFloat32;
    profile.supports_fp64_round_to_zero = fc.shaderRoundingModeRTZFloat64;
    profile.supports_fp16_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat16;
    profile.supports_fp32_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat32;
    profile.supports_fp64_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_buffer_int64_atomics = dev.features12.shaderBufferInt64Atomics;
    profile.supports_shared_int64_atomics = dev.features12.shaderSharedInt64Atomics;
    return profile;
}

RunResult RunCompute(const ComputeJob& job) {
    RunResult result;
    Device& dev = TheDevice();
    if (!dev.error.empty()) {
        result.skipped = true;
        result.why = dev.error;
        return result;
    }
    std::scoped_lock lock{run_mutex};
    Run run;
    run.device = dev.device;
    const auto fail = [&](std::string why) {
        result.why = std::move(why);
        return result;
    };

    const bool addresses = static_cast<bool>(job.prepare);
    if (addresses && !dev.features12.bufferDeviceAddress) {
        result.skipped = true;
        result.why = "the Vulkan device has no buffer device addresses";
        return result;
    }
    std::vector<void*> mapped;
    for (std::vector<u32>* data : job.buffers) {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = std::max<VkDeviceSize>(data->size() * sizeof(u32), 4);
        buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                            (addresses ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
        VkBuffer buffer;
        if (vkCreateBuffer(dev.device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) {
            return fail("vkCreateBuffer failed");
        }
        run.buffers.push_back(buffer);
        VkMemoryRequirements reqs;
        vkGetBufferMemoryRequirements(dev.device, buffer, &reqs);
        const u32 type_index =
            vk_testing::HostVisibleMemoryType(dev.physical, reqs.memoryTypeBits);
        VkMemoryAllocateFlagsInfo alloc_flags{};
        alloc_flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        alloc_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.pNext = addresses ? &alloc_flags : nullptr;
        alloc.allocationSize = reqs.size;
        alloc.memoryTypeIndex = type_index;
        VkDeviceMemory memory;
        if (type_index == UINT32_MAX ||
            vkAllocateMemory(dev.device, &alloc, nullptr, &memory) != VK_SUCCESS) {
            return fail("no host-visible memory");
        }
        run.memories.push_back(memory);
        vkBindBufferMemory(dev.device, buffer, memory, 0);
        void* pointer = nullptr;
        vkMapMemory(dev.device, memory, 0, buffer_info.size, 0, &pointer);
        mapped.push_back(pointer);
    }
    if (addresses) {
        std::vector<u64> device_addresses;
        for (VkBuffer buffer : run.buffers) {
            VkBufferDeviceAddressInfo address_info{};
            address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
            address_info.buffer = buffer;
            device_addresses.push_back(vkGetBufferDeviceAddress(dev.device, &address_info));
        }
        job.prepare(device_addresses);
    }
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        std::memcpy(mapped[i], job.buffers[i]->data(), job.buffers[i]->size() * sizeof(u32));
    }

    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = job.module->size() * sizeof(u32);
    module_info.pCode = job.module->data();
    if (vkCreateShaderModule(dev.device, &module_info, nullptr, &run.module) != VK_SUCCESS) {
        return fail("vkCreateShaderModule failed");
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings(job.buffers.size());
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    vkCreateDescriptorSetLayout(dev.device, &set_info, nullptr, &run.set_layout);
    const VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                         static_cast<u32>(job.push_data.size() * sizeof(u32))};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &run.set_layout;
    layout_info.pushConstantRangeCount = job.push_data.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &push_range;
    vkCreatePipelineLayout(dev.device, &layout_info, nullptr, &run.pipeline_layout);
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = run.module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = run.pipeline_layout;
    if (vkCreateComputePipelines(dev.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                 &run.pipeline) != VK_SUCCESS) {
        return fail("vkCreateComputePipelines failed");
    }
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                   std::max<u32>(1, static_cast<u32>(bindings.size()))};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    vkCreateDescriptorPool(dev.device, &pool_info, nullptr, &run.pool);
    VkDescriptorSetAllocateInfo set_alloc{};
    set_alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_alloc.descriptorPool = run.pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &run.set_layout;
    VkDescriptorSet set;
    vkAllocateDescriptorSets(dev.device, &set_alloc, &set);
    std::vector<VkDescriptorBufferInfo> buffer_infos(job.buffers.size());
    std::vector<VkWriteDescriptorSet> writes(job.buffers.size());
    for (u32 i = 0; i < writes.size(); ++i) {
        buffer_infos[i] = {run.buffers[i], 0, VK_WHOLE_SIZE};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffer_infos[i];
    }
    vkUpdateDescriptorSets(dev.device, static_cast<u32>(writes.size()), writes.data(), 0,
                           nullptr);

    VkCommandPoolCreateInfo cmd_pool_info{};
    cmd_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cmd_pool_info.queueFamilyIndex = dev.family;
    vkCreateCommandPool(dev.device, &cmd_pool_info, nullptr, &run.command_pool);
    VkCommandBufferAllocateInfo cmd_alloc{};
    cmd_alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cmd_alloc.commandPool = run.command_pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(dev.device, &cmd_alloc, &cmd);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &begin);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline_layout, 0, 1, &set,
                            0, nullptr);
    if (!job.push_data.empty()) {
        vkCmdPushConstants(cmd, run.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           push_range.size, job.push_data.data());
    }
    vkCmdDispatch(cmd, job.groups_x, 1, 1);
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (vkQueueSubmit(dev.queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) {
        return fail("vkQueueSubmit failed");
    }
    vkQueueWaitIdle(dev.queue);
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        std::memcpy(job.buffers[i]->data(), mapped[i], job.buffers[i]->size() * sizeof(u32));
    }
    result.ran = true;
    return result;
}

} // namespace spirv_testing
