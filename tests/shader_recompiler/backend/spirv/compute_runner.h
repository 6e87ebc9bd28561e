// Runs a compute module on a Vulkan device (lavapipe here): storage buffers
// at set 0 bindings 0.., the 120-byte push data, a dispatch of workgroups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/profile.h"

namespace spirv_testing {

struct ComputeJob {
    const std::vector<u32>* module{};
    // Binding i is buffers[i]; their contents are read back after the run.
    std::vector<std::vector<u32>*> buffers;
    // The push data, in words.
    std::vector<u32> push_data;
    u32 groups_x{1};
    // When set, every buffer gets a device address and `prepare` is called
    // with them (in buffer order) before the contents are copied in, so the
    // test can write the addresses into its tables. A device without buffer
    // device addresses skips the run.
    std::function<void(const std::vector<u64>& addresses)> prepare;
};

// False with `why` set when there is no device to run it on. A device that
// refuses the module or the pipeline is a failure (`why` says which step).
struct RunResult {
    bool ran{};
    bool skipped{};
    std::string why;
};
RunResult RunCompute(const ComputeJob& job);

// The device's shader capabilities as the pipeline cache would report them
// (float controls, 64-bit support); the defaults when there is no device.
Shader::Profile DeviceProfile();

} // namespace spirv_testing
