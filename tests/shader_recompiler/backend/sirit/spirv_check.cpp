/*
 * Checks generated SPIR-V in three independent ways: by an external validator, by splitting it
 * into instructions, and by running it on a Vulkan device. Validation passes the words through a
 * temporary file and reports the tool's exit status and messages. Execution shares one lazily
 * created device between calls, fills a host-visible buffer, dispatches the shader and copies the
 * buffer back. Device and submission failures come back as text, not as exceptions or assertions.
 */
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

// When the tool is missing, the result keeps ran == false, so callers must look at ran before
// reading valid as a rejection.
Validation Validate(const std::vector<u32>& words, const std::string& target_env) {
    Validation result;
    const std::string tool = TOVI_SPIRV_VAL;
    if (tool.empty() || !std::filesystem::exists(tool)) {
        return result;
    }
    // The process id separates concurrent test processes and the counter separates calls within
    // one: process 4321 writes tovi_sirit_4321_0.spv, then tovi_sirit_4321_1.spv.
    static int counter = 0;
    const auto path =
        std::filesystem::temp_directory_path() /
        ("tovi_sirit_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".spv");
    {
        // The inner scope closes and flushes the stream before the validator opens the file.
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * sizeof(u32)));
    }
    const auto run = testing_support::RunProgram({tool, "--target-env", target_env, path.string()});
    std::filesystem::remove(path);
    result.ran = true;
    result.valid = run.status == 0;
    result.output = run.out + run.err;
    return result;
}

std::vector<ParsedInst> Parse(const std::vector<u32>& words) {
    std::vector<ParsedInst> result;
    // A SPIR-V module starts with a five-word header, so input of five words or fewer gives an
    // empty result.
    size_t pos = 5;
    while (pos < words.size()) {
        // The high half of the first word is the instruction's length, including that word, and
        // the low half is the opcode: 0x0003003E is opcode 62 with three words.
        const u32 count = words[pos] >> 16;
        // A zero length would never advance pos, and an overlong one would read past the end.
        // Parsing stops there and keeps the instructions already found.
        if (count == 0 || pos + count > words.size()) {
            break;
        }
        result.push_back({words[pos] & 0xffff,
                          {words.begin() + static_cast<long>(pos),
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

// Held from buffer creation until the readback, so runs on the shared device happen one at a time.
std::mutex run_mutex;

} // namespace

// The caller must pass a valid why, since failure paths write through it without a check; success
// leaves it untouched.
std::vector<u32> RunCompute(const std::vector<u32>& words, u32 count, u32 groups,
                            std::string* why) {
    vk_testing::Device& dev = TheDevice();
    if (!dev.error.empty()) {
        *why = dev.error;
        return {};
    }
    std::scoped_lock lock{run_mutex};
    vk_testing::Work run{dev};
    const VkDeviceSize size = VkDeviceSize{count} * sizeof(u32);
    const auto buffer = run.MakeHostBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    if (!buffer.error.empty()) {
        *why = buffer.error;
        return {};
    }
    // Words the shader does not write read back as 0xcdcdcdcd, which tells them apart from a
    // written zero.
    std::memset(buffer.mapped, 0xcd, size);

    const auto pipeline = run.MakeComputePipeline(
        words, {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}},
        0);
    if (!pipeline.error.empty()) {
        *why = pipeline.error;
        return {};
    }
    const VkDescriptorSet set =
        run.MakeDescriptorSet(pipeline.set_layout, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}});
    VkDescriptorBufferInfo buffer_desc{buffer.buffer, 0, size};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_desc;
    // The descriptor must be written before the set is bound and the dispatch recorded.
    vkUpdateDescriptorSets(dev.device, 1, &write, 0, nullptr);

    const VkCommandBuffer cmd = run.BeginCommands();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0,
                            nullptr);
    vkCmdDispatch(cmd, groups, 1, 1);
    // Makes the shader's writes available to host reads; waiting for the submission alone does not
    // do that.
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
    // Reads the mapping only after the submitted work has finished.
    std::memcpy(result.data(), buffer.mapped, size);
    return result;
}

} // namespace sirit_testing
