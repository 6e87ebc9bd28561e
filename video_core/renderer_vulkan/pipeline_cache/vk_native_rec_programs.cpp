// The publication of graphics pipelines into the native-recording program
// tables (see vk_native_rec_programs.h).
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/startup_switches.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "shader_recompiler/user_data_needs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_rec_programs.h"

namespace AmdGpu {

namespace {

// The facts published for each pipeline; they live as long as the process
// (the tables never drop an entry).
struct NrProgFactsStore {
    // Guards both containers. The facts themselves are filled in before they are stored and not
    // changed afterwards, so a thread holding a pointer to one reads it without the lock.
    std::mutex mutex;
    // Held by pointer, so a rehash of the map does not move facts whose address was already handed
    // out.
    std::unordered_map<const void*, std::unique_ptr<NativeRec::PipelineFacts>> facts;
    std::vector<std::unique_ptr<NativeRec::PipelineFacts>> retired;
};

NrProgFactsStore& NrProgStore() {
    static NrProgFactsStore store;
    return store;
}

// Each thread remembers its last answer, so repeated publications of one pipeline skip the lock. A
// match needs the stage and fetch pointers as well as the pipeline address, because an address can
// come back for another pipeline. Index 3 holds the vertex stage and index 0 the pixel stage.
const NativeRec::PipelineFacts* NrProgFactsOf(const void* pipeline, const Shader::Info* vs,
                                              const Shader::Info* ps,
                                              const Shader::Gcn::FetchShaderData* fetch) {
    thread_local const void* last_pipeline = nullptr;
    thread_local const NativeRec::PipelineFacts* last_facts = nullptr;
    if (last_pipeline == pipeline && last_facts->stages[3] == vs && last_facts->stages[0] == ps &&
        last_facts->fetch == fetch) {
        return last_facts;
    }
    NrProgFactsStore& store = NrProgStore();
    std::scoped_lock lock{store.mutex};
    auto& slot = store.facts[pipeline];
    if (slot == nullptr || slot->stages[3] != vs || slot->stages[0] != ps || slot->fetch != fetch) {
        // A new pipeline at the address of one that was dropped: new facts,
        // the old ones stay for readers that still hold them.
        auto facts = std::make_unique<NativeRec::PipelineFacts>();
        facts->pipeline = pipeline;
        facts->stages[0] = ps;
        facts->stages[3] = vs;
        facts->fetch = fetch;
        if (slot != nullptr) {
            store.retired.push_back(std::move(slot));
        }
        slot = std::move(facts);
    }
    last_pipeline = pipeline;
    last_facts = slot.get();
    return last_facts;
}

} // namespace

// Refuses before anything is published. The hardware stage is tested along with the logical one,
// since a logical vertex stage runs as another hardware stage when tessellation or geometry
// follows it.
const Shader::Info* NativeRecPublishStages(const void* pipeline,
                                           std::span<const Shader::Info* const, 6> stages,
                                           const Shader::Gcn::FetchShaderData* fetch,
                                           std::span<const u32> vs_user_data,
                                           const Shader::Info** pixel, u64* needs_out) {
    const auto at = [&](Shader::LogicalStage stage) { return stages[static_cast<u32>(stage)]; };
    const Shader::Info* vs = at(Shader::LogicalStage::Vertex);
    const Shader::Info* ps = at(Shader::LogicalStage::Fragment);
    if (vs == nullptr || vs->stage != Shader::Stage::Vertex) {
        return nullptr;
    }
    for (const auto stage :
         {Shader::LogicalStage::TessellationControl, Shader::LogicalStage::TessellationEval,
          Shader::LogicalStage::Geometry, Shader::LogicalStage::Compute}) {
        if (at(stage) != nullptr) {
            return nullptr;
        }
    }
    const std::span<const u32> user = vs_user_data.empty() ? vs->user_data : vs_user_data;
    u64 fetch_address = 0;
    // Stays -1 for a vertex stage without a fetch shader.
    s32 fetch_slot = -1;
    if (vs->has_fetch_shader) {
        const u32 index = vs->fetch_shader_sgpr_base;
        // The slot is the register of the address's high word: with base 2 the slot is 3, and the
        // address comes from words 2 and 3.
        fetch_slot = static_cast<s32>(index + 1);
        // A pair reaching past the user data leaves the address 0. With 16 words the last base
        // that fits is 14.
        if (index + 1 < user.size()) {
            // The upper half of the high word is masked off, leaving a 48-bit address: words
            // 0x00001000 and 0xABCD0012 give 0x1200001000.
            fetch_address = u64{user[index + 1] & 0xFFFF} << 32 | user[index];
        }
    }
    const u64 needs = NativeRec::g_needs_on ? u64{NativeRec::UserDataNeeds(vs, fetch)} |
                                                  u64{NativeRec::UserDataNeeds(ps)} << 32
                                            : ~u64{0};
    const NativeRec::PipelineFacts* facts = NrProgFactsOf(pipeline, vs, ps, fetch);
    NativeRec::PublishVs(vs->pgm_hash, fetch_slot);
    NativeRec::PublishPipeline(vs->pgm_hash, ps != nullptr ? ps->pgm_hash : 0, fetch_address, facts,
                               needs);
    if (pixel != nullptr) {
        *pixel = ps;
    }
    if (needs_out != nullptr) {
        *needs_out = needs;
    }
    return vs;
}

const Shader::Info* NativeRecPublishProgram(const Vulkan::GraphicsPipeline& pipeline,
                                            std::span<const u32> vs_user_data,
                                            const Shader::Info** pixel, u64* needs) {
    std::array<const Shader::Info*, 6> stages{};
    for (u32 i = 0; i < stages.size(); ++i) {
        stages[i] = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
    }
    // The pipeline's own address becomes its identity in the tables, and the raw fetch pointer is
    // part of what tells a reused address apart.
    return NativeRecPublishStages(&pipeline, stages, pipeline.FetchShader().get(), vs_user_data,
                                  pixel, needs);
}

} // namespace AmdGpu
