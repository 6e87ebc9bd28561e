// The three barriers: the only instructions that order memory (every atomic
// is relaxed).
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
constexpr u32 ScopeDevice = static_cast<u32>(spv::Scope::Device);
constexpr u32 ScopeWorkgroup = static_cast<u32>(spv::Scope::Workgroup);
constexpr u32 ScopeInvocation = static_cast<u32>(spv::Scope::Invocation);
// AcquireRelease with UniformMemory, WorkgroupMemory, AtomicCounterMemory and
// ImageMemory.
constexpr u32 AllMemory = 0xD48;
// AcquireRelease with WorkgroupMemory.
constexpr u32 WorkgroupMemory = 0x108;
} // namespace

void EmitBarrier(EmitContext& ctx) {
    if (ctx.l_stage == LogicalStage::TessellationControl) {
        ctx.OpControlBarrier(ctx.ConstU32(ScopeWorkgroup), ctx.ConstU32(ScopeInvocation),
                             ctx.u32_zero_value);
        return;
    }
    ctx.OpControlBarrier(ctx.ConstU32(ScopeWorkgroup), ctx.ConstU32(ScopeWorkgroup),
                         ctx.ConstU32(WorkgroupMemory));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(ScopeWorkgroup), ctx.ConstU32(AllMemory));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(ScopeDevice), ctx.ConstU32(AllMemory));
}

} // namespace Shader::Backend::SPIRV
