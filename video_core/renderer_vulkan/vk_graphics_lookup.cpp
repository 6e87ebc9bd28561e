// The front capture of the pipeline cache's graphics state and its check
// against the cache's state (see vk_graphics_lookup.h).
#include <algorithm>

#include "video_core/renderer_vulkan/vk_graphics_lookup.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

// Graphics pipelines use the first five logical stages; a compute
// pipeline its one compute stage.
bool LookupCaptureHasStage(const Pipeline& pipeline, size_t stage) {
    // The stage's number is compared with Compute's, so for a graphics pipeline the sixth slot of
    // a capture counts as absent.
    const auto compute = static_cast<size_t>(Shader::LogicalStage::Compute);
    return pipeline.IsCompute() ? stage == compute : stage < compute;
}

} // namespace

void PipelineCache::CaptureFront(GraphicsLookupScratch& scratch,
                                 const GraphicsPipeline* pipeline) const {
    // Reset comes first because the loop below skips stages the pipeline lacks; without it their
    // slots would keep the program and words of an earlier capture.
    scratch.Reset();
    scratch.pipeline = pipeline;
    // Key and runtime infos are copied even when no pipeline was found, so a null capture still
    // shows the state the lookup ran with.
    scratch.key = graphics_key;
    scratch.runtime_infos = runtime_infos;
    if (pipeline == nullptr) {
        return;
    }
    scratch.fetch_shader = pipeline->FetchShader().get();
    for (size_t i = 0; i < static_cast<size_t>(Shader::LogicalStage::Compute); ++i) {
        const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        GraphicsLookupScratch::Stage& stage = scratch.stages[i];
        stage.program = info;
        stage.pgm_base = info->pgm_base;
        // The words are copied because the Info is shared and the next lookup may change it;
        // assign reuses the capacity Reset kept, which spares an allocation per capture.
        stage.user_data.assign(info->user_data.begin(), info->user_data.end());
        stage.flat.assign(info->flattened_ud_buf.begin(), info->flattened_ud_buf.end());
        stage.module = modules[i];
    }
}

void PipelineCache::CaptureFrontLocked(GraphicsLookupScratch& scratch,
                                       const GraphicsPipeline* pipeline) const {
    // Takes no lock of its own; the work is exactly that of CaptureFront.
    CaptureFront(scratch, pipeline);
}

bool PipelineCache::LookupMatchesFront(const GraphicsLookupScratch& scratch,
                                       const Pipeline* pipeline, std::string_view& reason) const {
    // The reason names the first difference found and stays empty on a match. It views string
    // literals, so it remains valid after the call.
    reason = {};
    if (static_cast<const Pipeline*>(scratch.pipeline) != pipeline) {
        reason = "pipeline";
        return false;
    }
    // Both sides are null here, which counts as a match without looking at the key.
    if (pipeline == nullptr) {
        return true;
    }
    if (!(scratch.key == graphics_key)) {
        reason = "key";
        return false;
    }
    const auto* graphics =
        pipeline->IsCompute() ? nullptr : static_cast<const GraphicsPipeline*>(pipeline);
    const Shader::Gcn::FetchShaderData* fetch =
        graphics != nullptr ? graphics->FetchShader().get() : nullptr;
    if (scratch.fetch_shader != fetch) {
        reason = "fetch shader";
        return false;
    }
    for (size_t i = 0; i < scratch.stages.size(); ++i) {
        const GraphicsLookupScratch::Stage& stage = scratch.stages[i];
        const Shader::Info* info = LookupCaptureHasStage(*pipeline, i)
                                       ? pipeline->GetStage(static_cast<Shader::LogicalStage>(i))
                                       : nullptr;
        // Equal pointers only show that the same Info is bound. Its contents can have changed
        // since the capture, which is why the base and both word lists are compared as well.
        if (stage.program != info) {
            reason = "stage info pointer";
            return false;
        }
        if (info == nullptr) {
            // A stage absent on both sides must also have empty word lists, as Reset leaves them.
            // Its module and runtime info are not compared.
            if (!stage.user_data.empty() || !stage.flat.empty()) {
                reason = "unbound stage carries data";
                return false;
            }
            continue;
        }
        if (stage.pgm_base != info->pgm_base) {
            reason = "pgm_base";
            return false;
        }
        if (!std::ranges::equal(stage.user_data, info->user_data)) {
            reason = "user data words";
            return false;
        }
        if (!std::ranges::equal(stage.flat, info->flattened_ud_buf)) {
            reason = "flattened words";
            return false;
        }
        if (stage.module != modules[i]) {
            reason = "module";
            return false;
        }
        if (!(scratch.runtime_infos[i] == runtime_infos[i])) {
            reason = "runtime info";
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
