#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <vulkan/vulkan.h>

#include "spirv_check.h"
#include "support/subprocess.h"
#include "support/vk_render.h"

namespace sirit_testing {

Validation Validate(const std::vector<u32>& words, const std::string& target_env) {
    Validation result;
    const std::string tool = TOVI_SPIRV_VAL;
    if (tool.empty() || !std::filesystem::exists(tool)) {
        return result;
    }
    static int counter = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("tovi_sirit_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + ".spv");
    {
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * sizeof(u32)));
    }
    const auto run =
        testing_support::RunProgram({tool, "--target-env", target_env, path.string()});
    std::filesystem::remove(path);
    result.ran = true;
    result.valid = run.status == 0;
    result.output = run.out + run.err;
    return result;
}

std::vector<ParsedInst> Parse(const std::vector<u32>& words) {
    std::vector<ParsedInst> result;
    size_t pos = 5;
    while (pos < words.size()) {
        const u32 count = words[pos] >> 16;
        if (count == 0 || pos + count > words.size()) {
            break;
        }
        result.push_back({words[pos] & 0xffff, {words.begin() + static_cast<long>(pos),
                                                 words.begin() + static_cast<long>(pos + count)}});
        pos += count;
    }
    return result;
}

namespace {

// Owns the Vulkan objects of one run and destroys them in reverse order.
struct ComputeRun {
    VkInstance instance{};
    VkDevice device{};
    VkBuffer buffer{};
    VkDeviceMemory memory{};
    VkShaderModule module{};
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout pipeline_layout{};
    VkPipeline pipeline{};
    VkDescriptorPool descriptor_pool{};
    VkCommandPool command_pool{};

    ~ComputeRun() {
        if (device) {
            vkDeviceWaitIdle(device);
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, module, nullptr);
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, memory, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

} // namespace

std::vector<u32> RunCompute(const std::vector<u32>& words, u32 count, u32 groups,
                            std::string* why) {
    ComputeRun run;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    if (vkCreateInstance(&instance_info, nullptr, &run.instance) != VK_SUCCESS) {
        *why = "vkCreateInstance failed";
        return {};
    }
    u32 num_devices = 0;
    vkEnumeratePhysicalDevices(run.instance, &num_devices, nullptr);
    std::vector<VkPhysicalDevice> devices(num_devices);
    vkEnumeratePhysicalDevices(run.instance, &num_devices, devices.data());
    if (devices.empty()) {
        *why = "no Vulkan device";
        return {};
    }
    VkPhysicalDevice physical = devices[0];
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            physical = candidate;
        }
    }
    u32 num_families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &num_families, nullptr);
    std::vector<VkQueueFamilyProperties> families(num_families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &num_families, families.data());
    u32 family = UINT32_MAX;
    for (u32 i = 0; i < num_families; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            family = i;
            break;
        }
    }
    if (family == UINT32_MAX) {
        *why = "no compute queue";
        return {};
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (vkCreateDevice(physical, &device_info, nullptr, &run.device) != VK_SUCCESS) {
        *why = "vkCreateDevice failed";
        return {};
    }
    VkQueue queue;
    vkGetDeviceQueue(run.device, family, 0, &queue);

    const VkDeviceSize size = VkDeviceSize{count} * sizeof(u32);
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    vkCreateBuffer(run.device, &buffer_info, nullptr, &run.buffer);
    VkMemoryRequirements reqs;
    vkGetBufferMemoryRequirements(run.device, run.buffer, &reqs);
    const u32 type_index = vk_testing::HostVisibleMemoryType(physical, reqs.memoryTypeBits);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = reqs.size;
    alloc.memoryTypeIndex = type_index;
    if (type_index == UINT32_MAX ||
        vkAllocateMemory(run.device, &alloc, nullptr, &run.memory) != VK_SUCCESS) {
        *why = "no host-visible memory";
        return {};
    }
    vkBindBufferMemory(run.device, run.buffer, run.memory, 0);
    void* mapped = nullptr;
    vkMapMemory(run.device, run.memory, 0, size, 0, &mapped);
    std::memset(mapped, 0xcd, size);

    VkShaderModuleCreateInfo module_info{};

    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = words.size() * sizeof(u32);
    module_info.pCode = words.data();
    if (vkCreateShaderModule(run.device, &module_info, nullptr, &run.module) != VK_SUCCESS) {
        *why = "vkCreateShaderModule failed";
        return {};
    }
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    vkCreateDescriptorSetLayout(run.device, &set_info, nullptr, &run.set_layout);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &run.set_layout;
    vkCreatePipelineLayout(run.device, &layout_info, nullptr, &run.pipeline_layout);
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = run.module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = run.pipeline_layout;
    if (vkCreateComputePipelines(run.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                 &run.pipeline) != VK_SUCCESS) {
        *why = "vkCreateComputePipelines failed";
        return {};
    }
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    vkCreateDescriptorPool(run.device, &pool_info, nullptr, &run.descriptor_pool);
    VkDescriptorSetAllocateInfo set_alloc{};
    set_alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_alloc.descriptorPool = run.descriptor_pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &run.set_layout;
    VkDescriptorSet set;
    vkAllocateDescriptorSets(run.device, &set_alloc, &set);
    VkDescriptorBufferInfo buffer_desc{run.buffer, 0, size};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_desc;
    vkUpdateDescriptorSets(run.device, 1, &write, 0, nullptr);

    VkCommandPoolCreateInfo cmd_pool_info{};

    cmd_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cmd_pool_info.queueFamilyIndex = family;
    vkCreateCommandPool(run.device, &cmd_pool_info, nullptr, &run.command_pool);
    VkCommandBufferAllocateInfo cmd_alloc{};
    cmd_alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cmd_alloc.commandPool = run.command_pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(run.device, &cmd_alloc, &cmd);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &begin);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline_layout, 0, 1, &set,
                            0, nullptr);
    vkCmdDispatch(cmd, groups, 1, 1);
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
    if (vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) {
        *why = "vkQueueSubmit failed";
        return {};
    }
    vkQueueWaitIdle(queue);
    std::vector<u32> result(count);
    std::memcpy(result.data(), mapped, size);
    vkUnmapMemory(run.device, run.memory);
    return result;
}

} // namespace sirit_testing
