// The rules of native pipeline variants (the GPU-direct pass's second
// pipeline of a key: the same fragment stage, the vertex stage recompiled to
// read the draw records): which pipelines may have one, the native-emit
// record the vertex stage is compiled with, the records binding, and the
// shared limit of the Info lines. PipelineCache::PrepareNativeVariantLocked
// applies them.
#pragma once

#include <string_view>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

namespace Vulkan {

// Vertex stages with more guest buffers than this have no native variant.
inline constexpr u32 kNativeVariantMaxVsBuffers = 39;
// Permutation number of the native vertex stage in shader dumps ("NA").
inline constexpr size_t kNativeVariantPermutation = 0x4E41;
// The not-eligible, key-did-not-rebuild and variant-built lines share this
// many.
inline constexpr u32 kNativeVariantLines = 64;

// Why a pipeline of these stages (and the register VGT_SHADER_STAGES_EN)
// cannot have a native variant: "stages", "no vs", "extra stage",
// "fs resources", "vs images", "vs reads VertexId", "vs buffer count",
// "vs buffer kind", "vs buffer load width"; empty when it can.
std::string_view NativeVariantRefusal(u32 vgt_shader_stages_en, const StageInfos& infos);

// The records binding: the first binding after the fragment stage's and the
// vertex stage's own.
u32 NativeVariantRecordsBinding(const Shader::Info* fs, const Shader::Info& vs);

// The GPU-direct switches the record follows.
struct NativeVariantSwitches {
    bool ring = false;  // ORVANE_NATIVE_GPU_DIRECT "1" or "3"
    int page_table = 0; // ORVANE_NATIVE_PT
    int segments = 0;   // ORVANE_NATIVE_SEG
    bool segment_compare = false;
    static NativeVariantSwitches FromStartup();
};
Shader::NativeEmit NativeVariantEmit(u32 records_binding, const NativeVariantSwitches& switches);

// Whether the next rate-limited line may be written (each call counts one
// event).
bool NativeVariantLineAllowed();

} // namespace Vulkan
