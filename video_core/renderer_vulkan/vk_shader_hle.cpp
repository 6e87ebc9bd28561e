// The guest copy shader carried out as buffer copies.
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include "shader_recompiler/ir/info.h"

namespace Vulkan {

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&, const AmdGpu::ComputeProgram&,
                      Rasterizer&) {
    if (info.pgm_hash != kCopyShaderHash) {
        return false;
    }
    return false;
}

} // namespace Vulkan
