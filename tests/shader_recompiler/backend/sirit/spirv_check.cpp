#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>
#include <vulkan/vulkan.h>

#include "spirv_check.h"
#include "support/subprocess.h"
#include "support/vk_device.h"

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

// One device for the process with a compute queue, nothing turned on.
vk_testing::Device& TheDevice() {
    // Never destroyed: the loader may be gone before static destructors run.
    static auto* device = new vk_testing::Device{vk_testing::DeviceOptions{
        .queue = VK_QUEUE_COMPUTE_BIT, .api_version = VK_API_VERSION_1_1, .all_features = false}};
    return *device;
}

std::mutex run_mutex;

// The Vulkan objects of one run, destroyed in reverse order.
struct ComputeRun : vk_testing::Work {
    using Work::Work;
    VkDevice device = dev.device;
    VkShaderModule module{};
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout pipeline_layout{};
    VkPipeline pipeline{};
    VkDescriptorPool descriptor_pool{};

    ~ComputeRun() {
        vkDeviceWaitIdle(device);
        vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vkDestroyShaderModule(device, module, nullptr);
    }
};

} // namespace

std::vector<u32> RunCompute(const std::vector<u32>& words, u32 count, u32 groups,
                            std::string* why) {
    vk_testing::Device& dev = TheDevice();
    if (!dev.error.empty()) {
        *why = dev.error;
        return {};
    }
    std::scoped_lock lock{run_mutex};
    ComputeRun run{dev};
    const VkDeviceSize size = VkDeviceSize{count} * sizeof(u32);
    const auto buffer = run.MakeHostBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    if (!buffer.error.empty()) {
        *why = buffer.error;
        return {};
    }
    std::memset(buffer.mapped, 0xcd, size);

    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = words.size() * sizeof(u32);
    module_info.pCode = words.data();
    if (vkCreateShaderModule(dev.device, &module_info, nullptr, &run.module) != VK_SUCCESS) {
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
    vkCreateDescriptorSetLayout(dev.device, &set_info, nullptr, &run.set_layout);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &run.set_layout;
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
        *why = "vkCreateComputePipelines failed";
        return {};
    }
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    vkCreateDescriptorPool(dev.device, &pool_info, nullptr, &run.descriptor_pool);
    VkDescriptorSetAllocateInfo set_alloc{};
    set_alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_alloc.descriptorPool = run.descriptor_pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &run.set_layout;
    VkDescriptorSet set;
    vkAllocateDescriptorSets(dev.device, &set_alloc, &set);
    VkDescriptorBufferInfo buffer_desc{buffer.buffer, 0, size};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_desc;
    vkUpdateDescriptorSets(dev.device, 1, &write, 0, nullptr);

    const VkCommandBuffer cmd = run.BeginCommands();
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
    if (std::string failed = run.SubmitAndWait(cmd); !failed.empty()) {
        *why = std::move(failed);
        return {};
    }
    std::vector<u32> result(count);
    std::memcpy(result.data(), buffer.mapped, size);
    return result;
}

} // namespace sirit_testing
