// The pipeline side of native draw recording: the publication of a graphics
// pipeline into the lock-free program tables that the game's threads search
// (video_core/amdgpu/native/native_rec.h), with the need masks of its stages
// (shader_recompiler/user_data_needs.h).
#pragma once

#include <span>

#include "common/types.h"

namespace Shader {
struct Info;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace Vulkan {
class GraphicsPipeline;
}

namespace AmdGpu {

// Publishes `pipeline` into the program tables. `vs_user_data` are the
// vertex stage's user-data registers of the draw (empty: those the program
// was recorded with). Returns the vertex stage's Info, and the pixel stage's
// in `pixel` when given; null (nothing published) when the pipeline has no
// vertex stage running as a hardware vertex shader, or has a stage other
// than vertex and pixel. `needs`, when given, receives the needs word
// published with it (vertex stage's mask low, pixel stage's high; all ones
// with needs off).
const Shader::Info* NativeRecPublishProgram(const Vulkan::GraphicsPipeline& pipeline,
                                            std::span<const u32> vs_user_data,
                                            const Shader::Info** pixel = nullptr,
                                            u64* needs = nullptr);
// The same over a pipeline's stages by logical stage, its fetch data and its
// identity (the pointer the tables hand back).
const Shader::Info*
NativeRecPublishStages(const void* pipeline, std::span<const Shader::Info* const, 6> stages,
                       const Shader::Gcn::FetchShaderData* fetch, std::span<const u32> vs_user_data,
                       const Shader::Info** pixel = nullptr, u64* needs = nullptr);

} // namespace AmdGpu
