// Vertex inputs of a vertex program: the fetch subroutine's attribute list
// combined with the draw's vertex-buffer descriptors (V#s) into the static
// Vulkan vertex input of a pipeline, the dynamic one with the guest vertex
// buffers to bind, and the compact per-draw record of attributes and merged
// guest ranges. All three read the V#s the same way and apply the same
// format rules.
#pragma once

#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

template <typename T>
using AttributeList = boost::container::static_vector<T, 32>;

// The V# of `attribute`: from the thread's synthetic list when it holds the
// attribute's key, else from the stage's user data (table register 104) or
// the table whose 48-bit address the user data hold. A V# outside the user
// data or in unreadable guest memory reads as zero (no buffer).
AmdGpu::Buffer AttributeSharp(const Shader::Gcn::VertexAttribute& attribute,
                              std::span<const u32> user_data);

// The V# with the attribute's own data and number format (a typed load's)
// in place of its own.
AmdGpu::Buffer WithFormatOverrides(AmdGpu::Buffer sharp,
                                   const Shader::Gcn::VertexAttribute& attribute);

// The host format of the attribute with its format overrides applied.
vk::Format AttributeFormat(const Shader::Gcn::VertexAttribute& attribute,
                           const AmdGpu::Buffer& sharp);

// Static form: attribute, binding and divisor descriptions and the guest
// buffers (base moved by the load's offset, second word with the format
// overrides). Appends; nothing without fetch data.
void GetVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                     AttributeList<vk::VertexInputAttributeDescription>& attributes,
                     AttributeList<vk::VertexInputBindingDescription>& bindings,
                     AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                     AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
                     std::span<const u32> user_data);
// Dynamic form (VK_EXT_vertex_input_dynamic_state).
void GetVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                     AttributeList<vk::VertexInputAttributeDescription2EXT>& attributes,
                     AttributeList<vk::VertexInputBindingDescription2EXT>& bindings,
                     AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
                     std::span<const u32> user_data);

// Fills `record` from scratch and returns its packed size. More than 32
// attributes is fatal.
u32 DeriveVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                       AmdGpu::CpSplit::VertexInputsDerived& record, u32 step_rate_0,
                       u32 step_rate_1, std::span<const u32> user_data);

} // namespace Vulkan
