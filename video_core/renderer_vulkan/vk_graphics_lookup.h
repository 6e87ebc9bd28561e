// What a graphics lookup found, copied out of the pipeline cache into a
// buffer its caller owns: the pipeline, the key, and per logical stage the
// program's Info with the words it was bound with, the shader module and
// the runtime information. The split command processor's front captures
// the cache's state into one right after its lookup (with the cache's lock
// held), so that what a draw record carries no longer depends on the
// programs' Infos, which the next lookup changes; a capture can be checked
// against the cache's state later (PipelineCache::LookupMatchesFront).
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

class GraphicsPipeline;

struct GraphicsLookupScratch {
    // One logical stage: the program's Info (a capture's: the pipeline's
    // stage Info), the program base, copies of the user-data and flattened
    // words, and the shader module.
    struct Stage {
        const Shader::Info* program{};
        u64 pgm_base{};
        std::vector<u32> user_data;
        std::vector<u32> flat;
        vk::ShaderModule module{};
    };

    const GraphicsPipeline* pipeline{};
    GraphicsPipelineKey key{};
    std::array<Stage, 6> stages{};
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    const Shader::Gcn::FetchShaderData* fetch_shader{};
    // Why the last lookup found nothing (0: it did).
    u8 reject_reason{};

    // Clears the result, the key and the stage records; the vectors keep
    // their capacity, the runtime infos stay.
    void Reset() {
        pipeline = nullptr;
        fetch_shader = nullptr;
        reject_reason = 0;
        key = {};
        for (Stage& stage : stages) {
            stage.program = nullptr;
            stage.pgm_base = 0;
            stage.user_data.clear();
            stage.flat.clear();
            stage.module = vk::ShaderModule{};
        }
    }
};

} // namespace Vulkan
