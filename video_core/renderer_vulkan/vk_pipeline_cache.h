// Programs and their permutations: every guest program the GPU runs is
// named by the hash in its binary info; the cache keeps one Program per
// hash, and a program one compiled module per stage specialization it met.
// GetProgram is the one entry the key passes resolve a stage through; the
// stage pass fills the graphics key's stage keys and vertex formats from it.
// Everything runs on the thread that holds the cache (a lookup is never
// concurrent with another).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_prepared_specialization.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
}

namespace Vulkan {

// What a caller passes for one stage.
struct ShaderParams {
    std::span<const u32> user_data; // the stage's 16 user-data words
    // The program's range in guest memory (from its first word, its length
    // in words): never read in place, only copied out through the guest
    // reader when the program is compiled.
    std::span<const u32> code;
    u64 hash{}; // from the binary info
};

class Program {
public:
    struct Module {
        vk::ShaderModule module;
        Shader::StageSpecialization spec;
        std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch;
        // Its binding layout differs from the program's: never drawn with.
        bool refused{};
    };

    Program(Shader::Stage stage, Shader::LogicalStage l_stage, const ShaderParams& params);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Stores a compiled permutation at `index` (the list grows with empty
    // entries); invalidates the prepared memos.
    void InsertPermutation(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t index, bool refused = false);
    // Points the Info at a copy of `params`' code and user data and brings
    // its flattened user data up to date.
    void Refresh(const ShaderParams& params);

    Shader::Info info;
    std::array<u32, 16> user_data{};
    boost::container::small_vector<Module, 8> modules;
    std::unique_ptr<Shader::PreparedSpecialization> prepared;
    std::unique_ptr<Shader::PreparedSpecialization> prepared_secondary;
    u64 version{};
    bool precompile_guess{};
    bool guess_checked{};
};

struct ProgramLookup {
    u64 stage_key{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch;
    vk::ShaderModule module;
    Program* program{};
    // False when the stage cannot be served (the draw is skipped).
    bool served{};
};

// Where compiled stages go to be stored; a later layer stores them, the
// default keeps nothing.
class PipelinePersistence {
public:
    virtual ~PipelinePersistence() = default;
    virtual void RegisterShaderMeta(const Shader::Info& info,
                                    const Shader::StageSpecialization& spec, u64 hash,
                                    size_t permutation, bool precompile_guess) {}
    virtual void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t permutation) {}
};

// The switches of program lookup, read once (FromEnvironment) or given.
struct ProgramCacheOptions {
    bool prepared_programs{};  // ORVANE_PREPARED_PROGRAMS: exactly "1"
    bool prepared_verify{};    // ORVANE_PREPARED_PROGRAMS_VERIFY: exactly "1"
    bool prepared_two_entry{}; // ORVANE_PREPARED_PROGRAMS_TWO_ENTRY: exactly "1"
    bool prepared_compute{};   // ORVANE_PREPARED_PROGRAMS_COMPUTE: begins with "1"

    static ProgramCacheOptions FromEnvironment();
};

class PipelineCache {
public:
    // `device` may be null: modules are then not created (the SPIR-V still
    // reaches the persistence layer); tests run the lookups so.
    PipelineCache(vk::Device device, const Shader::Profile& profile,
                  const PipelineDeviceFacts& facts, const ProgramCacheOptions& options,
                  PipelinePersistence* persistence = nullptr);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // The compute record of the queue being executed (compute lookups read
    // it instead of the register file).
    void SetComputeProgram(const AmdGpu::ComputeProgram* program) {
        compute_program = program;
    }

    ProgramLookup GetProgram(const AmdGpu::Regs& regs, Shader::Stage stage,
                             Shader::LogicalStage l_stage, const ShaderParams& params,
                             Shader::Backend::Bindings& bindings);
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, size_t permutation,
                                   Shader::Backend::Bindings& bindings);
    Shader::RuntimeInfo& BuildRuntimeInfo(const AmdGpu::Regs& regs, Shader::Stage stage,
                                          Shader::LogicalStage l_stage);

    // The key passes: first pass, stage pass, second pass. False when the
    // draw has no pipeline this system can build.
    bool RefreshGraphicsKey(const AmdGpu::Regs& regs);
    bool RefreshGraphicsStages(const AmdGpu::Regs& regs);
    // The compute key from the compute record set before; false when its
    // program cannot be served (its code is not mapped, or its permutation
    // binds unlike the program).
    bool RefreshComputeKey();

    const GraphicsPipelineKey& GraphicsKey() const {
        return graphics_key;
    }
    ComputePipelineKey ComputeKey() const {
        return compute_key;
    }
    const Shader::Info* StageInfo(Shader::LogicalStage l_stage) const {
        return infos[static_cast<size_t>(l_stage)];
    }
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>& FetchData() const {
        return fetch_data;
    }

    // Lookups through the prepared memos, per class (fragment, vertex,
    // compute).
    struct PreparedCounters {
        u64 calls{};
        u64 hit{};
        u64 secondary{};
        u64 verified{};
    };
    const PreparedCounters& Prepared(Shader::Stage stage) const {
        return prepared_counters[PreparedClass(stage)];
    }
    Program* FindProgram(u64 hash) const;

private:
    ProgramLookup Lookup(const Shader::RuntimeInfo& runtime, Shader::Stage stage,
                         Shader::LogicalStage l_stage, const ShaderParams& params,
                         Shader::Backend::Bindings& bindings);
    bool ResolveStage(const AmdGpu::Regs& regs, Shader::Stage stage, Shader::LogicalStage l_stage,
                      Shader::Backend::Bindings& bindings);
    ProgramLookup Select(Program& program, size_t index, Shader::Backend::Bindings& bindings);
    size_t NextPermutation(u64 hash, size_t from) const;
    static size_t PreparedClass(Shader::Stage stage) {
        return stage == Shader::Stage::Fragment ? 0 : stage == Shader::Stage::Vertex ? 1 : 2;
    }

    vk::Device device;
    Shader::Profile profile;
    PipelineDeviceFacts facts;
    ProgramCacheOptions options;
    PipelinePersistence default_persistence;
    PipelinePersistence* persistence;
    const AmdGpu::ComputeProgram* compute_program{};

    std::unique_ptr<Shader::Pools> pools;
    std::vector<u32> code_copy;
    std::unordered_map<u64, std::unique_ptr<Program>> programs;
    std::unordered_set<u64> used_stage_keys;
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_data;
    GraphicsPipelineKey graphics_key{};
    ComputePipelineKey compute_key{};
    std::array<PreparedCounters, 3> prepared_counters{};
    // The last stage resolved had a program that could not be served.
    bool refused_stage{};
};

} // namespace Vulkan
