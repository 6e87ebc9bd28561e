// The stored forms of the pipeline keys; the archive itself is
// common/archive.h, the other records' Serialize/Deserialize are members.
#pragma once

#include "common/archive.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace Serialization {

void Serialize(Archive& ar, const Vulkan::GraphicsPipelineKey& key);
void Deserialize(Archive& ar, Vulkan::GraphicsPipelineKey& key);
void Serialize(Archive& ar, Vulkan::ComputePipelineKey key);
void Deserialize(Archive& ar, Vulkan::ComputePipelineKey& key);

} // namespace Serialization
