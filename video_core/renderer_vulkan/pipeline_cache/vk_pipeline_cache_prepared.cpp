// The prepared-pipeline fast path of graphics lookups: a vertex-plus-pixel
// draw whose register state was seen before, with programs whose prepared
// specializations still match their current inputs, takes the pipeline the
// normal path chose then, without building the key or searching
// permutations. Entries are seeded from normal-path hits; verify mode runs
// the normal path after every hit and compares.
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace Reg = AmdGpu::Reg;

namespace {

constexpr size_t kFragment = static_cast<size_t>(Shader::LogicalStage::Fragment);
constexpr size_t kVertex = static_cast<size_t>(Shader::LogicalStage::Vertex);
constexpr u64 kStatsPeriod = 262144;

// The 40-bit program address register pair.
u64 ProgramField(const AmdGpu::Regs& regs, u32 pgm_lo) {
    // The mask keeps the low 8 bits of the high register, so other bits there cannot leak into the
    // address. High 0x1FF with low 0x10 gives 0xFF00000010.
    return (u64{regs[pgm_lo + Reg::PgmHiFromLo]} << 32 | regs[pgm_lo]) & ((u64{1} << 40) - 1);
}

// What a program's info looked like at the last hit (verify mode).
struct ProgramSnapshot {
    // User data is compared by pointer and the flattened buffer by content, so a changed value in
    // the buffer shows up even when its storage is the same.
    u64 pgm_base{};
    const u32* user_data{};
    std::vector<u32> flat;

    void Take(const Shader::Info& info) {
        pgm_base = info.pgm_base;
        user_data = info.user_data.data();
        flat = info.flattened_ud_buf;
    }
    bool Same(const Shader::Info& info) const {
        return pgm_base == info.pgm_base && user_data == info.user_data.data() &&
               flat == info.flattened_ud_buf;
    }
};
struct VerifySnapshot {
    ProgramSnapshot fs;
    ProgramSnapshot vs;
};
// One snapshot is shared by all lookups, and each hit in verify mode overwrites it. The
// verification of a hit therefore has to run before the next hit.
VerifySnapshot& Snapshot() {
    static VerifySnapshot snapshot;
    return snapshot;
}

// Points the program's info at the draw's program address and user data.
void RefreshForDraw(Program& program, const AmdGpu::Regs& regs, u32 pgm_lo, u64 address) {
    ShaderParams params;
    // A view of 16 registers inside regs, not a copy, so regs must outlive the use of these
    // parameters.
    params.user_data = {&regs.reg_array[pgm_lo + Reg::UserDataFromLo], 16};
    // The code span carries the address with zero length. The hash comes from the program itself,
    // so no shader code is read here.
    params.code = {reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)), size_t{0}};
    params.hash = program.info.pgm_hash;
    program.Refresh(params);
}

void LogStatistics(u64 ways) {
    const PreparedPipelineStats& s = PreparedStats();
    LOG_INFO(Render_Vulkan,
             "PreparedPipelines: attempts={} ineligible={} candidates={} stale={} "
             "guard_fallbacks={} hits={} seeds={} seed_rejects={} verified={} input_changes={} "
             "evictions={} ways={}",
             s.attempts, s.ineligible, s.candidates, s.stale, s.guard_fallbacks, s.hits, s.seeds,
             s.seed_rejects, s.verified, s.input_changes, s.evictions, ways);
}

} // namespace

// Records which program and permutation the normal path picked for a stage. SeedPreparedPipeline
// and VerifyPreparedPipeline read these records later, so they must describe the same draw as the
// pipeline passed to those methods.
void PipelineCache::NoteStageSelection(Shader::LogicalStage l_stage, Program* program,
                                       u64 permutation, bool fresh) {
    if (!options.pipelines.enabled) {
        return;
    }
    stage_selections[static_cast<size_t>(l_stage)] = {program, permutation, fresh};
}

// Builds the register state, searches one set of the table, and on a hit loads the cache's
// per-draw members from the entry. A null result with eligible true means that state is filled in
// and may be used for seeding; with eligible false, state must not be used.
PreparedPipelineEntry* PipelineCache::TryPreparedPipeline(const AmdGpu::Regs& regs,
                                                          PreparedGraphicsState& state,
                                                          bool& eligible) {
    PreparedPipelineStats& stats = PreparedStats();
    if (++stats.attempts % kStatsPeriod == 0 && !Common::g_lean) {
        LogStatistics(PreparedPipelineWays());
    }
    eligible = false;
    const u64 ps_field = ProgramField(regs, Reg::SpiShaderPgmLoPs);
    const u64 vs_field = ProgramField(regs, Reg::SpiShaderPgmLoVs);
    // A nonzero stage-enable register, or a missing vertex or pixel program, leaves the draw to
    // the normal path.
    if (regs[Reg::VgtShaderStagesEn] != 0 || ps_field == 0 || vs_field == 0) {
        ++stats.ineligible;
        return nullptr;
    }
    // The register field counts 256-byte units, so field 0x1234 becomes byte address 0x123400.
    const u64 ps_address = ps_field << 8;
    const u64 vs_address = vs_field << 8;
    const AmdGpu::FoundBinaryInfo ps_found = AmdGpu::SearchBinaryInfo(ps_address);
    const AmdGpu::FoundBinaryInfo vs_found = AmdGpu::SearchBinaryInfo(vs_address);
    // FromRegs comes last because it needs both hashes, which exist only when both headers were
    // found.
    if (!ps_found.Found() || !vs_found.Found() ||
        !PreparedGraphicsState::FromRegs(state, regs, ps_found.info.Hash(), vs_found.info.Hash())) {
        ++stats.ineligible;
        return nullptr;
    }
    eligible = true;
    prepared_table.Create();

    const u64 hash = PreparedGraphicsState::Hash(state);
    const size_t first = prepared_table.SetStart(hash);
    bool refreshed = false;
    PreparedPipelineEntry* hit = nullptr;
    for (size_t way = 0; way < prepared_table.Ways() && hit == nullptr; ++way) {
        const size_t index = first + way;
        // The tag is a cheap filter that avoids touching the entry. Different states can share a
        // hash, so the full state comparison below still decides.
        if (!prepared_table.TagMatches(index, hash)) {
            continue;
        }
        PreparedPipelineEntry& entry = prepared_table.Entry(index);
        if (!entry.valid || !(entry.state == state)) {
            continue;
        }
        // The generation is tested first, so the program pointers of an entry from another
        // generation are not followed. A version change on either program also retires the entry
        // for good, not just for this draw.
        if (entry.generation != prepared_generation ||
            entry.fs_program->version != entry.fs_version ||
            entry.vs_program->version != entry.vs_version) {
            entry.valid = false;
            ++stats.stale;
            continue;
        }
        // The input checks below read the programs' infos, so those must point at this draw's user
        // data first. Once per lookup is enough, since several ways may hold the same state with
        // different specializations.
        if (!refreshed) {
            ++stats.candidates;
            RefreshForDraw(*entry.fs_program, regs, Reg::SpiShaderPgmLoPs, ps_address);
            RefreshForDraw(*entry.vs_program, regs, Reg::SpiShaderPgmLoVs, vs_address);
            refreshed = true;
        }
        // A mismatch moves on to the next way and leaves this entry valid, because a later draw
        // may bring back the inputs it was made for.
        if (!entry.fs_spec.MatchesInputs(entry.fs_program->info) ||
            !entry.vs_spec.MatchesInputs(entry.vs_program->info)) {
            continue;
        }
        // Without dynamic vertex input, the attribute formats are part of the pipeline key. They
        // come from buffer descriptors reached through user data, which the register state does
        // not cover, so they are compared here one by one.
        if (!facts.vertex_input_dynamic_state && entry.fetch_shader) {
            const auto& attributes = entry.fetch_shader->attributes;
            // The size limit keeps index j inside the key's format array.
            bool same = attributes.size() <= GraphicsPipelineKey::kMaxVertexAttributes;
            const auto& formats = entry.pipeline->Key().vertex_formats;
            for (size_t j = 0; same && j < attributes.size(); ++j) {
                const AmdGpu::Buffer sharp =
                    AttributeSharp(attributes[j], entry.vs_program->info.user_data);
                same = static_cast<u32>(AttributeFormat(attributes[j], sharp)) == formats[j];
            }
            if (!same) {
                continue;
            }
        }
        hit = &entry;
    }
    if (hit == nullptr) {
        // The state matched and the programs were refreshed, but no way passed the input or format
        // checks.
        if (refreshed) {
            ++stats.guard_fallbacks;
        }
        return nullptr;
    }

    ++stats.hits;
    hit->last_use = prepared_table.Tick();
    // Taken after the refresh and before the normal path runs, so verification can tell a wrong
    // hit from inputs that changed in between.
    if (options.pipelines.verify) {
        Snapshot().fs.Take(hit->fs_program->info);
        Snapshot().vs.Take(hit->vs_program->info);
    }
    // From here the hit has to leave the same members behind that the normal path would. Clearing
    // both arrays first removes infos and modules of other stages left from an earlier draw.
    infos = {};
    infos[kFragment] = &hit->fs_program->info;
    infos[kVertex] = &hit->vs_program->info;
    modules = {};
    modules[kFragment] = hit->fs_module;
    modules[kVertex] = hit->vs_module;
    runtime_infos[kFragment] = hit->fs_spec.runtime_info;
    runtime_infos[kVertex] = hit->vs_spec.runtime_info;
    RuntimeSlotWritten(kFragment);
    RuntimeSlotWritten(kVertex);
    graphics_key = hit->pipeline->Key();
    KeyColoursWritten();
    // Assigning only on a difference avoids a needless write when consecutive draws share the
    // fetch data.
    if (fetch_data != hit->fetch_shader) {
        fetch_data = hit->fetch_shader;
    }
    return hit;
}

// Stores the normal path's result only after checking that the recorded selections, the current
// members and the prepared specializations all describe the same two-stage draw. Any doubt counts
// as a reject and leaves the table untouched.
void PipelineCache::SeedPreparedPipeline(const PreparedGraphicsState& state,
                                         GraphicsPipeline* pipeline) {
    PreparedPipelineStats& stats = PreparedStats();
    const StageSelection& fs_sel = stage_selections[kFragment];
    const StageSelection& vs_sel = stage_selections[kVertex];
    const auto reject = [&] { ++stats.seed_rejects; };
    // Fresh selections are turned down, as is one program serving both stages, since an entry
    // refreshes the two infos separately.
    if (pipeline == nullptr || fs_sel.program == nullptr || vs_sel.program == nullptr ||
        fs_sel.program == vs_sel.program || fs_sel.fresh || vs_sel.fresh) {
        return reject();
    }
    Program& fs = *fs_sel.program;
    Program& vs = *vs_sel.program;
    // Stages other than vertex and fragment must have a null info, because a hit restores only
    // those two.
    for (size_t i = 0; i < infos.size(); ++i) {
        const Shader::Info* expected = i == kFragment ? &fs.info
                                       : i == kVertex ? &vs.info
                                                      : nullptr;
        if (infos[i] != expected) {
            return reject();
        }
    }
    // Guards against selections that belong to programs other than the ones the state was built
    // from.
    if (fs.info.pgm_hash != state.ps_hash || vs.info.pgm_hash != state.vs_hash) {
        return reject();
    }
    if (!Shader::PreparedSpecialization::Eligible(fs.info, Shader::Stage::Fragment,
                                                  Shader::LogicalStage::Fragment, false) ||
        !Shader::PreparedSpecialization::Eligible(vs.info, Shader::Stage::Vertex,
                                                  Shader::LogicalStage::Vertex, false)) {
        return reject();
    }
    // The permutation indices are bounds-checked before they are used, then tied to the modules
    // and fetch data now in effect.
    if (fs_sel.permutation >= fs.modules.size() || vs_sel.permutation >= vs.modules.size() ||
        fs.modules[fs_sel.permutation].module != modules[kFragment] ||
        vs.modules[vs_sel.permutation].module != modules[kVertex] ||
        vs.modules[vs_sel.permutation].fetch != fetch_data) {
        return reject();
    }
    // A program holds one prepared specialization, which may belong to a permutation other than
    // the selected one.
    if (!fs.prepared || !vs.prepared || fs.prepared->permutation != fs_sel.permutation ||
        vs.prepared->permutation != vs_sel.permutation) {
        return reject();
    }
    if (!fs.prepared->Matches(fs.info, runtime_infos[kFragment], {})) {
        return reject();
    }
    // Vertex bindings start where the fragment stage's end, while the fragment check above starts
    // from zero. With 2 buffers, 3 images, 1 sampler and a ud_mask of 0b1011, the start is {6, 2,
    // 3}.
    const Shader::Backend::Bindings vs_start{
        static_cast<u32>(fs.info.buffers.size() + fs.info.images.size() + fs.info.samplers.size()),
        static_cast<u32>(fs.info.buffers.size()), static_cast<u32>(std::popcount(fs.info.ud_mask))};
    if (!vs.prepared->Matches(vs.info, runtime_infos[kVertex], vs_start)) {
        return reject();
    }

    const u64 hash = PreparedGraphicsState::Hash(state);
    const size_t index = prepared_table.ChooseWay(hash, prepared_generation);
    PreparedPipelineEntry& entry = prepared_table.Entry(index);
    // The entry stays invalid while its fields are replaced and becomes valid last, so a copy that
    // throws cannot leave a half-written entry that matches.
    entry.valid = false;
    entry.fs_spec = *fs.prepared;
    entry.vs_spec = *vs.prepared;
    entry.state = state;
    entry.generation = prepared_generation;
    entry.fs_program = &fs;
    entry.vs_program = &vs;
    // The versions are captured now so that a later lookup can detect that a program changed.
    entry.fs_version = fs.version;
    entry.vs_version = vs.version;
    entry.pipeline = pipeline;
    entry.fs_module = modules[kFragment];
    entry.vs_module = modules[kVertex];
    entry.fetch_shader = fetch_data;
    entry.last_use = prepared_table.Tick();
    entry.valid = true;
    prepared_table.SetTag(index, hash);
    ++stats.seeds;
}

// Runs after the normal path has handled the same draw, comparing its choice and the members it
// left with the entry that was hit.
void PipelineCache::VerifyPreparedPipeline(PreparedPipelineEntry& entry, GraphicsPipeline* pipeline,
                                           bool inserted) {
    PreparedPipelineStats& stats = PreparedStats();
    const StageSelection& fs_sel = stage_selections[kFragment];
    const StageSelection& vs_sel = stage_selections[kVertex];
    // If a hash, an info or a matched input differs from what the hit saw, the two paths worked on
    // different data and a comparison would prove nothing. The entry is dropped and the asserts
    // are skipped.
    const bool input_changed =
        (fs_sel.program != nullptr && fs_sel.program->info.pgm_hash != entry.state.ps_hash) ||
        (vs_sel.program != nullptr && vs_sel.program->info.pgm_hash != entry.state.vs_hash) ||
        !Snapshot().fs.Same(entry.fs_program->info) ||
        !Snapshot().vs.Same(entry.vs_program->info) ||
        !entry.fs_spec.MatchesInputs(entry.fs_program->info) ||
        !entry.vs_spec.MatchesInputs(entry.vs_program->info);
    if (input_changed) {
        ++stats.input_changes;
        entry.valid = false;
        return;
    }
    // The normal path must find an existing pipeline: inserting a new one would mean the hit had
    // answered for a key not yet in the cache.
    ASSERT_MSG(!inserted && pipeline == entry.pipeline,
               "PreparedPipelines selected a different pipeline: fs={:#x} vs={:#x}",
               entry.state.ps_hash, entry.state.vs_hash);
    // This compares raw bytes, including any padding, so keys must be built with deterministic
    // padding.
    ASSERT_MSG(std::memcmp(&graphics_key, &entry.pipeline->Key(), sizeof(graphics_key)) == 0,
               "PreparedPipelines key mismatch");
    for (size_t i = 0; i < infos.size(); ++i) {
        const Shader::Info* info = i == kFragment ? &entry.fs_program->info
                                   : i == kVertex ? &entry.vs_program->info
                                                  : nullptr;
        const vk::ShaderModule module = i == kFragment ? entry.fs_module
                                        : i == kVertex ? entry.vs_module
                                                       : vk::ShaderModule{};
        ASSERT_MSG(infos[i] == info && modules[i] == module,
                   "PreparedPipelines stage {} info/module mismatch", i);
    }
    ASSERT_MSG(fs_sel.program == entry.fs_program && vs_sel.program == entry.vs_program &&
                   !fs_sel.fresh && !vs_sel.fresh &&
                   fs_sel.permutation == entry.fs_spec.permutation &&
                   vs_sel.permutation == entry.vs_spec.permutation,
               "PreparedPipelines program/permutation mismatch");
    ASSERT_MSG(fetch_data == entry.fetch_shader, "PreparedPipelines fetch metadata mismatch");
    ASSERT_MSG(runtime_infos[kFragment] == entry.fs_spec.runtime_info &&
                   runtime_infos[kVertex] == entry.vs_spec.runtime_info,
               "PreparedPipelines runtime info mismatch");
    ++stats.verified;
}

} // namespace Vulkan
