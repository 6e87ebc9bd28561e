// The shader profile of the Vulkan device: what the recompiler and the
// SPIR-V back end may use, read once from the instance.
#pragma once

#include "shader_recompiler/profile.h"

namespace Vulkan {

class Instance;

// The profile of the instance's device: its limits, subgroup width, the
// shader features and extensions it enabled, its float controls and the
// rules of its driver.
Shader::Profile MakeShaderProfile(const Instance& instance);

} // namespace Vulkan
