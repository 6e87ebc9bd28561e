// What resource binding reads out of a stage's descriptors besides the
// descriptors themselves: the byte size a V# binds, the buffer-offset bytes
// of the push data, the descriptor count of an image resource and the S# of
// a sampler resource.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader {

// Bytes of the push-data block and where its buffer-offset bytes begin: one
// byte per buffer binding, slots 0 to 39.
inline constexpr u32 kPushDataBytes = 120;
inline constexpr u32 kBufferOffsetsByte = 80;
inline constexpr u32 kMaxBufferOffsets = 40;

// max(stride, 1) x num_records in 32 bits (the product wraps, as on the
// GPU's own range check).
u32 BufferBindingSize(const AmdGpu::Buffer& sharp);

// Stores `adjust` (the part of a buffer offset below the storage alignment)
// in the slot's byte of the push data. A slot above 39 or an adjust above
// 255 cannot be expressed and stops the process (status 23).
void AddOffset(std::span<u8, kPushDataBytes> push_data, u32 slot, u32 adjust);

// Descriptors an image resource binds: one per level from the T#'s base
// level to its last for a per-level resource (one when the last level lies
// below the base level), else one.
u32 ImageDescriptorCount(const ImageResource& resource, const AmdGpu::Image& sharp);

// The S# of a sampler resource: its inline words, or the four user-data
// words at its index with the resource's patch applied to the first word.
// With anisotropy disabled and an associated T# of exactly one level (base
// and last level 0), the maximum anisotropy is cleared.
AmdGpu::Sampler ReadSamplerSharp(const SamplerResource& resource, const Info& info);

} // namespace Shader
