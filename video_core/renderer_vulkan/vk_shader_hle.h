// Host replacements of guest compute shaders the host recognises by their
// program hash: the dispatch's effect is carried out with Vulkan commands on
// the buffer cache's buffers, and no pipeline is bound or dispatched.
#pragma once

#include "common/types.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace Vulkan {

class Rasterizer;

// The program hash of the guest buffer-copy shader: a list of 12-byte
// entries (destination element, source element, element count - 1) in its
// first buffer, one entry per thread group along X, copied from its second
// buffer to its third (both with the same element stride).
inline constexpr u64 kCopyShaderHash = 0xfefebf9f;

// True when the dispatch of the stage `info` describes was carried out here
// (nothing else may be recorded for it); false, with nothing recorded, for
// a shader the host does not replace. `regs` is not read.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer);

} // namespace Vulkan
