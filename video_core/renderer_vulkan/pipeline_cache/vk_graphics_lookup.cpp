// The read-only graphics lookups, the front capture of the pipeline cache's
// graphics state and its check against the cache's state (see
// vk_graphics_lookup.h).
#include <algorithm>
#include <bit>
#include <cstring>

#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_lookup.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

// Graphics pipelines use the first five logical stages; a compute
// pipeline its one compute stage.
bool LookupCaptureHasStage(const Pipeline& pipeline, size_t stage) {
    // Compute's index is the dividing line: with five graphics stages before it, it is 5, so a
    // graphics pipeline passes 0 to 4 and a compute pipeline passes 5 alone.
    const auto compute = static_cast<size_t>(Shader::LogicalStage::Compute);
    return pipeline.IsCompute() ? stage == compute : stage < compute;
}

} // namespace

// The reason is used as an index, so the names must stand in the numeric order of the reject
// codes. A value of 7 or more falls back to the last string; the returned views point at literals
// and stay valid.
std::string_view GraphicsLookupRejectName(u8 reason) {
    static constexpr std::array<std::string_view, 7> kNames{
        "found",          "other stages",   "unknown program", "unchecked guess",
        "no permutation", "key not in map", "not built",
    };
    return reason < kNames.size() ? kNames[reason] : "unknown reason";
}

// Resets the scratch and holds the shared lock for the whole search. LookupGraphicsShared does
// neither, so a caller that already holds the mutex has to enter there instead.
GraphicsPipeline* PipelineCache::LookupGraphics(const AmdGpu::Regs& regs,
                                                GraphicsLookupScratch& scratch) const {
    scratch.Reset();
    // A reader past the reader count waits as for a writer; the exclusive
    // holder asking again is refused (a system error).
    const std::shared_lock lock{mutex};
    return LookupGraphicsShared(regs, scratch);
}

// Expects the mutex to be held by the caller. It first tries to prove that the last successful
// lookup still applies, and rebuilds the key from the registers when that fails.
GraphicsPipeline* PipelineCache::LookupGraphicsShared(const AmdGpu::Regs& regs,
                                                      GraphicsLookupScratch& scratch) const {
    if (GraphicsPipeline* const repeated = RepeatedLookupHolds(regs, scratch)) {
        return repeated;
    }
    // A null regs marks the kept lookup as unusable. It is cleared before the whole lookup, which
    // rewrites the scratch, so a rejected draw leaves nothing to repeat.
    scratch.repeat.regs = nullptr;
    GraphicsPipeline* const pipeline = WholeLookupShared(regs, scratch);
    // Drops any binary info record the whole lookup did not take, for instance because it rejected
    // the draw before reaching the vertex stage.
    scratch.repeat.searched_address = {};
    if (pipeline != nullptr) {
        KeepRepeatedLookup(regs, scratch, pipeline);
    }
    return pipeline;
}

// Checks whether the kept lookup would come out the same for this draw, and if so writes the
// scratch results from it without building a key or searching the map. Null means only that this
// could not be shown, not that the draw is rejected; reject_reason is left alone in that case.
GraphicsPipeline* PipelineCache::RepeatedLookupHolds(const AmdGpu::Regs& regs,
                                                     GraphicsLookupScratch& scratch) const {
    GraphicsLookupScratch::Repeat& kept = scratch.repeat;
    // Records are handed on within one lookup only.
    kept.searched_address = {};
    // A kept lookup without captures searched the records (never on a lean
    // worker); one with captures took every stage from its capture.
    if (kept.regs != &regs || kept.cache != this || kept.generation != regs.WriteGeneration() ||
        kept.programs_epoch != programs_epoch || kept.prepared_generation != prepared_generation ||
        kept.captured != scratch.has_capture || (!kept.captured && AmdGpu::t_lean_worker) ||
        scratch.record_prepared || Shader::g_synthetic_flat != nullptr ||
        !kept.pipeline->Usable() || kept.upscale_wanted != Dlss::UpscaleWanted() ||
        kept.hud_address != Dlss::g_hud_addr.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    // Entry 0 is the fragment stage and entry 1 the vertex stage, here and in searched_address. An
    // address of 0 means the stage had no program when the lookup was kept.
    for (size_t i = 0; i < kept.stages.size(); ++i) {
        const GraphicsLookupScratch::Repeat::Stage& stage = kept.stages[i];
        if (stage.address == 0) {
            continue;
        }
        const Program& program = *stage.program;
        // The view slot may have gone to another program since, in which case its source differs
        // and its Info copy no longer belongs to this stage. The version catches a program that
        // changed while staying at the same place.
        if (scratch.views[stage.view].source != &program.info || program.version != stage.version ||
            (program.precompile_guess && !program.guess_checked)) {
            return nullptr;
        }
        if (kept.captured) {
            // The capture names the same program with the same words.
            const size_t slot = static_cast<size_t>(i == 0 ? Shader::LogicalStage::Fragment
                                                           : Shader::LogicalStage::Vertex);
            const GraphicsLookupScratch::Capture& capture = scratch.captures[slot];
            const std::vector<u32>& flat = scratch.captured_flat[slot];
            // The null test has to precede the memcmp, and the size test has to precede
            // std::equal, which reads as many words from the kept copy as the captured one has.
            if (!capture.captured || scratch.capture_unknown[slot] ||
                capture.pgm_address != stage.address || capture.hash != stage.hash ||
                capture.user_data == nullptr ||
                std::memcmp(capture.user_data, stage.user_data.data(), sizeof(stage.user_data)) !=
                    0 ||
                flat.size() != stage.flat.size() ||
                !std::equal(flat.begin(), flat.end(), stage.flat.begin())) {
                return nullptr;
            }
            continue;
        }
        // The guest may have put another program at the same address.
        const AmdGpu::FoundBinaryInfo binary = AmdGpu::SearchBinaryInfo(stage.address);
        // The record is stored before it is judged, so that a mismatch does not cost a second
        // search. If the fragment stage holds and the vertex hash differs, the whole lookup takes
        // both records from here.
        kept.searched_address[i] = stage.address;
        kept.searched[i] = binary;
        if (!binary.Found() || binary.info.Hash() != stage.hash) {
            return nullptr;
        }
    }
    // Every check has passed and nothing below returns null, so the lookup's outputs are either
    // written in full or not touched.
    kept.searched_address = {};
    // What the whole lookup writes.
    scratch.pipeline = kept.pipeline;
    scratch.fetch_shader = kept.pipeline->FetchShader().get();
    scratch.reject_reason = kLookupFound;
    scratch.key = kept.key;
    for (size_t i = 0; i < kept.stages.size(); ++i) {
        const GraphicsLookupScratch::Repeat::Stage& stage = kept.stages[i];
        const size_t slot = static_cast<size_t>(i == 0 ? Shader::LogicalStage::Fragment
                                                       : Shader::LogicalStage::Vertex);
        GraphicsLookupScratch::Stage& record = scratch.stages[slot];
        // Cleared before the address test, so an unbound stage does not keep the program of an
        // earlier draw.
        record.program = nullptr;
        if (stage.address == 0) {
            continue;
        }
        GraphicsLookupScratch::ViewSlot& view_slot = scratch.views[stage.view];
        // The clock only counts up here, so this gives the slot a newer stamp than those taken
        // from it before and marks the view as the latest used.
        view_slot.stamp = ++scratch.view_clock;
        Shader::Info& view = view_slot.info;
        view.pgm_base = stage.address;
        if (kept.captured) {
            view_slot.user_data = stage.user_data;
            view.user_data = view_slot.user_data;
            view.flattened_ud_buf = scratch.captured_flat[slot];
        } else {
            // An uncaptured stage keeps no user-data words of its own. They are read from the
            // registers again, which the matching write generation shows to be unwritten since,
            // and the flattened words are refreshed after them as in the whole lookup.
            const u32 lo =
                ProgramRegister(i == 0 ? Shader::Stage::Fragment : Shader::Stage::Vertex);
            std::memcpy(view_slot.user_data.data(),
                        &regs.reg_array[lo + AmdGpu::Reg::UserDataFromLo],
                        sizeof(view_slot.user_data));
            view.user_data = view_slot.user_data;
            view.RefreshCopyFlatBuf();
        }
        scratch.runtime_infos[slot] = kept.runtime_infos[i];
        // The record names the program's own Info, while the words below come from the view, which
        // holds this draw's values.
        record.program = &stage.program->info;
        record.pgm_base = view.pgm_base;
        record.user_data.assign(view.user_data.begin(), view.user_data.end());
        record.flat.assign(view.flattened_ud_buf.begin(), view.flattened_ud_buf.end());
        record.module = stage.module;
    }
    // The kept pointer is const, but KeepRepeatedLookup received it as a non-const pipeline, so
    // casting back is valid.
    return const_cast<GraphicsPipeline*>(kept.pipeline);
}

// Stores what RepeatedLookupHolds needs to recognise the same draw state again. It reads the
// results the whole lookup just left in the scratch, so it must run directly after a successful
// one. regs is nulled first and set last, so each early return leaves a record that cannot be
// used.
void PipelineCache::KeepRepeatedLookup(const AmdGpu::Regs& regs, GraphicsLookupScratch& scratch,
                                       GraphicsPipeline* pipeline) const {
    GraphicsLookupScratch::Repeat& kept = scratch.repeat;
    kept.regs = nullptr;
    // These lookups are not repeatable. A repeat does not fill the prepared records, and with a
    // fetch shader the key can hold vertex formats worked out from attribute sharps that the
    // repeat check does not compare.
    if (scratch.record_prepared || (!scratch.has_capture && AmdGpu::t_lean_worker) ||
        Shader::g_synthetic_flat != nullptr || scratch.fetch_shader != nullptr) {
        return;
    }
    kept.captured = scratch.has_capture;
    for (size_t i = 0; i < kept.stages.size(); ++i) {
        GraphicsLookupScratch::Repeat::Stage& stage = kept.stages[i];
        const Shader::LogicalStage l_stage =
            i == 0 ? Shader::LogicalStage::Fragment : Shader::LogicalStage::Vertex;
        const size_t slot = static_cast<size_t>(l_stage);
        const GraphicsLookupScratch::Stage& record = scratch.stages[slot];
        // Cleared, the flattened copy keeping its capacity.
        std::vector<u32> flat = std::move(stage.flat);
        stage = {};
        stage.flat = std::move(flat);
        stage.flat.clear();
        if (record.program == nullptr) {
            continue;
        }
        // The record holds only an Info pointer, so the owning program is found again by hash; the
        // address compare below confirms that it is the same object.
        const Program* const program = FindProgram(record.program->pgm_hash);
        const auto view = std::ranges::find(scratch.views, record.program,
                                            &GraphicsLookupScratch::ViewSlot::source);
        // A walker function or a fetch shader makes the stage depend on more than the words a
        // repeat compares. Programs the hooks watch are left out because a repeat makes none of
        // the Dlss note calls that ResolveStageReadOnly makes.
        if (program == nullptr || &program->info != record.program || view == scratch.views.end() ||
            view->info.has_fetch_shader || view->info.srt_info.walker_func != nullptr ||
            Dlss::HooksWatch(record.program->pgm_hash)) {
            return;
        }
        if (kept.captured) {
            // Every bound stage came from its capture (a stage searched
            // beside captures is looked up whole each time).
            const GraphicsLookupScratch::Capture& capture = scratch.captures[slot];
            if (!capture.captured || capture.user_data == nullptr) {
                return;
            }
            std::memcpy(stage.user_data.data(), capture.user_data, sizeof(stage.user_data));
            stage.flat.assign(scratch.captured_flat[slot].begin(),
                              scratch.captured_flat[slot].end());
        }
        stage.address = record.pgm_base;
        stage.hash = record.program->pgm_hash;
        stage.program = program;
        stage.version = program->version;
        // An index into scratch.views is kept; the repeat check compares that slot's source to
        // learn whether it still serves this program.
        stage.view = static_cast<u32>(view - scratch.views.begin());
        stage.module = record.module;
        kept.runtime_infos[i] = scratch.runtime_infos[slot];
    }
    kept.cache = this;
    kept.generation = regs.WriteGeneration();
    kept.programs_epoch = programs_epoch;
    kept.prepared_generation = prepared_generation;
    kept.upscale_wanted = Dlss::UpscaleWanted();
    kept.hud_address = Dlss::g_hud_addr.load(std::memory_order_relaxed);
    kept.key = scratch.key;
    kept.pipeline = pipeline;
    // Set last: from here on the kept lookup counts as valid.
    kept.regs = &regs;
}

// Rebuilds the pipeline key in scratch.key and looks it up without creating anything. The order is
// fixed: first pass, fragment stage, colour attachment count, vertex stage, second pass, map
// search. A null result comes with the cause in reject_reason.
GraphicsPipeline* PipelineCache::WholeLookupShared(const AmdGpu::Regs& regs,
                                                   GraphicsLookupScratch& scratch) const {
    using S = Shader::Stage;
    using L = Shader::LogicalStage;
    scratch.pipeline = nullptr;
    scratch.fetch_shader = nullptr;
    scratch.reject_reason = kLookupFound;
    // Zero stands for a plain vertex and pixel draw, the one arrangement the two stage calls below
    // can resolve.
    if (regs[AmdGpu::Reg::VgtShaderStagesEn] != 0) {
        scratch.reject_reason = kLookupOtherStages;
        return nullptr;
    }
    GraphicsPipelineKey& key = scratch.key;
    bool db_bound = false;
    bool color_disabled = false;
    GraphicsKeyFirstPass(regs, key, db_bound, color_disabled);

    // One set of binding numbers runs through both stages. The vertex stage starts where the
    // fragment stage ended, and the start is part of its specialization, so swapping the two calls
    // would match other permutations.
    Shader::Backend::Bindings bindings{};
    const Shader::Info* fs = nullptr;
    vk::ShaderModule fs_module{};
    const Shader::Gcn::FetchShaderData* fs_fetch = nullptr;
    // A result of 2 is a rejection with its reason already set; 0 means no program is bound, which
    // is allowed and leaves fs null.
    if (ResolveStageReadOnly(regs, S::Fragment, L::Fragment, bindings, scratch, fs, fs_module,
                             fs_fetch) == 2) {
        return nullptr;
    }
    key.mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    // This is the highest written target plus one, so gaps count. A mask of 0b101 has 29 leading
    // zeros and gives 32 - 29 = 3 attachments, although target 1 is not written.
    key.num_color_attachments = key.mrt_mask == 0 ? 0 : 32 - std::countl_zero(key.mrt_mask);

    const Shader::Info* vs = nullptr;
    vk::ShaderModule vs_module{};
    const Shader::Gcn::FetchShaderData* fetch = nullptr;
    if (ResolveStageReadOnly(regs, S::Vertex, L::Vertex, bindings, scratch, vs, vs_module, fetch) ==
        2) {
        return nullptr;
    }
    // With dynamic vertex input state the attribute formats are not put into the key here, so
    // pipelines need not differ by them.
    if (fetch != nullptr && vs != nullptr && !facts.vertex_input_dynamic_state) {
        // As the stage pass: past 32 attributes, or an attribute whose
        // formats name no host format, the normal lookup skips the draw.
        if (fetch->attributes.size() > key.vertex_formats.size()) {
            scratch.reject_reason = kLookupUnknownProgram;
            return nullptr;
        }
        u32 i = 0;
        for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
            const AmdGpu::Buffer sharp = AttributeSharp(attribute, vs->user_data);
            const vk::Format format = AttributeFormat(attribute, sharp);
            // An undefined host format alone is no reason to reject: when the guest data format is
            // itself FormatInvalid, the attribute passes and its key entry becomes 0, the value of
            // eUndefined.
            if (format == vk::Format::eUndefined &&
                WithFormatOverrides(sharp, attribute).GetDataFormat() !=
                    AmdGpu::DataFormat::FormatInvalid) {
                scratch.reject_reason = kLookupUnknownProgram;
                return nullptr;
            }
            key.vertex_formats[i++] = static_cast<u32>(format);
        }
    }

    // Gathers what the second pass needs beyond the registers and the key. The program hashes come
    // from the resolved stages, with 0 for an unbound one, so both stages have to be resolved
    // first.
    SecondPassContext context;
    context.facts = facts;
    context.log = false; // the mixed-samples line is the normal lookup's
    context.upscale_wanted = Dlss::UpscaleWanted();
    context.hud_address = Dlss::g_hud_addr.load(std::memory_order_relaxed);
    context.fs_address = ProgramAddress(regs, AmdGpu::Reg::SpiShaderPgmLoPs);
    context.vs_address = ProgramAddress(regs, AmdGpu::Reg::SpiShaderPgmLoVs);
    context.fs_hash = fs != nullptr ? fs->pgm_hash : 0;
    context.vs_hash = vs != nullptr ? vs->pgm_hash : 0;
    GraphicsKeySecondPass(regs, key, db_bound, color_disabled, context);

    // The key must equal the one stored at creation in full, including the permutation indices
    // inside the stage keys.
    const auto found = graphics_pipelines.find(key);
    if (found == graphics_pipelines.end()) {
        scratch.reject_reason = kLookupKeyAbsent;
        return nullptr;
    }
    GraphicsPipeline* const pipeline = found->second.get();
    // Queued for a compiler thread, or refused by the driver: the normal
    // lookup returns no pipeline for it either.
    if (pipeline == nullptr || !pipeline->Usable()) {
        scratch.reject_reason = kLookupNotBuilt;
        return nullptr;
    }
    scratch.pipeline = pipeline;
    scratch.fetch_shader = pipeline->FetchShader().get();
    return pipeline;
}

// Resolves one stage to an existing permutation and adds it to the key. Returns 0 when no program
// is bound, 1 when resolved and 2 when rejected. On success info points at the scratch's view, not
// at the program, so it holds only as long as that view slot is not given to another program.
u32 PipelineCache::ResolveStageReadOnly(const AmdGpu::Regs& regs, Shader::Stage stage,
                                        Shader::LogicalStage l_stage,
                                        Shader::Backend::Bindings& bindings,
                                        GraphicsLookupScratch& scratch, const Shader::Info*& info,
                                        vk::ShaderModule& module,
                                        const Shader::Gcn::FetchShaderData*& fetch) const {
    const size_t slot = static_cast<size_t>(l_stage);
    GraphicsLookupScratch::Stage& record = scratch.stages[slot];
    record.program = nullptr;
    // The scratch key is reused from draw to draw, so the entry is zeroed first; an unbound stage
    // then leaves 0 instead of an old stage key.
    scratch.key.stage_keys[slot] = 0;
    info = nullptr;
    module = vk::ShaderModule{};
    fetch = nullptr;
    const auto reject = [&](u8 reason) {
        scratch.reject_reason = reason;
        return 2u;
    };

    // Only vertex and pixel stages come here (a draw with any other stage
    // is rejected before), and those are always enabled.
    const u32 lo = ProgramRegister(stage);
    const u64 address = ProgramAddress(regs, lo);
    // An address of zero is not a failure. The binding numbers stay as they were, so the next
    // stage starts at the same place.
    if (address == 0) {
        return 0;
    }
    const GraphicsLookupScratch::Capture& capture = scratch.captures[slot];
    // A scratch with captures may still lack one for this stage. Such a stage is searched like an
    // uncaptured one, or rejected on a lean worker.
    const bool captured = scratch.has_capture && capture.captured;
    const u32* user_data = nullptr;
    u64 program_address = address;
    u64 hash = 0;
    if (captured) {
        user_data = capture.user_data;
        program_address = capture.pgm_address;
        hash = capture.hash;
    } else if (AmdGpu::t_lean_worker) {
        // A lean worker never searches guest memory for the binary info.
        return reject(kLookupUnknownProgram);
    } else {
        // The record the repeated-lookup check of this lookup found, else a
        // search.
        GraphicsLookupScratch::Repeat& repeat = scratch.repeat;
        const size_t searched = l_stage == Shader::LogicalStage::Fragment ? 0 : 1;
        AmdGpu::FoundBinaryInfo binary{};
        // The address is known to be nonzero here, so an emptied entry, which holds 0, cannot
        // match. Zeroing it after use lets each record serve one stage once.
        if (repeat.searched_address[searched] == address) {
            binary = repeat.searched[searched];
            repeat.searched_address[searched] = 0;
        } else {
            binary = AmdGpu::SearchBinaryInfo(address);
        }
        if (!binary.Found()) {
            return reject(kLookupUnknownProgram);
        }
        hash = binary.info.Hash();
        user_data = &regs.reg_array[lo + AmdGpu::Reg::UserDataFromLo];
    }
    // Done before the program is looked up, so a fragment shader is noted even when the cache does
    // not know it.
    if (stage == Shader::Stage::Fragment) {
        Dlss::NoteResolveShader(hash, program_address);
    }
    const Program* const program = FindProgram(hash);
    if (program == nullptr || (captured && scratch.capture_unknown[slot])) {
        return reject(kLookupUnknownProgram);
    }
    Dlss::NoteWeightsInfo(program->info, program_address);
    Dlss::NoteUpscalerTaps(program->info, program_address);
    // A program compiled ahead on a guess is not served until the guess has been checked. The
    // repeat check and ProgramInfoFor apply the same rule.
    if (program->precompile_guess && !program->guess_checked) {
        return reject(kLookupUncheckedGuess);
    }

    // The program's Info as this draw binds it, in the scratch's copy.
    GraphicsLookupScratch::ViewSlot& view_slot =
        scratch.ViewSlotOf(program->info, &lent_state_mutex);
    // The draw's values go into this copy because program->info is shared with other threads that
    // may be reading under the same shared lock.
    Shader::Info& view = view_slot.info;
    view.pgm_base = program_address;
    if (user_data != nullptr) {
        std::memcpy(view_slot.user_data.data(), user_data, sizeof(view_slot.user_data));
    } else {
        // A capture without user data gets zero words, so the slot does not show those of the draw
        // it served before.
        view_slot.user_data = {};
    }
    view.user_data = view_slot.user_data;
    if (captured) {
        view.flattened_ud_buf = scratch.captured_flat[slot];
    } else {
        view.RefreshCopyFlatBuf();
    }

    Shader::RuntimeInfo& runtime = scratch.runtime_infos[slot];
    // The numbers are copied before AdvanceStageBindings moves them, since the specialization and
    // the prepared record need the ones this stage starts with.
    const Shader::Backend::Bindings start = bindings;
    Shader::StageSpecialization spec;
    try {
        FillStageRuntimeInfo(runtime, regs, stage, l_stage, nullptr, scratch.key, profile, facts);
        spec = Shader::StageSpecialization{view, runtime, start};
    } catch (const Common::Refusal&) {
        // Guest values no stage is built from: the normal lookup refuses
        // the draw and logs it.
        return reject(kLookupUnknownProgram);
    }
    // The size serves as the mark for no match. The first equal specialization wins, and its
    // position matters beyond this loop: it goes into the stage key, so permutations must keep
    // their places for stored keys to be found.
    size_t index = program->modules.size();
    for (size_t i = 0; i < program->modules.size(); ++i) {
        if (program->modules[i].spec == spec) {
            index = i;
            break;
        }
    }
    if (index == program->modules.size()) {
        return reject(kLookupNoPermutation);
    }
    const Program::Module& chosen = program->modules[index];
    if (chosen.refused) {
        // The normal lookup never serves it either.
        return reject(kLookupUnknownProgram);
    }
    // Filled only on request, and only for the slots the prepared array covers. The info pointer
    // leads to the view, so it shares that slot's lifetime.
    if (scratch.record_prepared && slot < scratch.prepared.size()) {
        scratch.prepared[slot].Fill(view, runtime, start, spec, index);
        scratch.prepared_infos[slot] = &view;
    }
    // Reached only when the stage can no longer be rejected; the next stage then begins after this
    // one's bindings.
    AdvanceStageBindings(bindings, view);
    scratch.key.stage_keys[slot] = StageKey(hash, index);

    // The pointer identifies the stage for LookupMatchesFront, which compares it with the
    // pipeline's own stage Info. The words are copied out of the view, so the record survives the
    // slot being reused.
    record.program = &program->info;
    record.pgm_base = view.pgm_base;
    record.user_data.assign(view.user_data.begin(), view.user_data.end());
    record.flat.assign(view.flattened_ud_buf.begin(), view.flattened_ud_buf.end());
    record.module = chosen.module;
    info = &view;
    module = chosen.module;
    fetch = chosen.fetch.get();
    return 1;
}

// Tries the shared lookup first and takes the exclusive lock only when that finds nothing. Another
// thread may change the cache between the two locks, so the locked lookup starts again from the
// registers, and its outcome replaces the scratch contents, a null pipeline included.
GraphicsPipeline* PipelineCache::LookupOrBuildGraphics(const AmdGpu::Regs& regs,
                                                       GraphicsLookupScratch& scratch) {
    if (GraphicsPipeline* const found = LookupGraphics(regs, scratch)) {
        return found;
    }
    // The shared lock is let go before the exclusive one is taken; what is
    // captured is the state the normal lookup leaves.
    const auto lock = LockExclusiveServicing();
    GraphicsPipeline* const pipeline = GraphicsLookupLocked(regs);
    CaptureFront(scratch, pipeline);
    return pipeline;
}

// Gives null both for an unknown hash and for a guess that has not been checked. The pointer is
// used after the shared lock is released, so callers depend on the program staying in place.
const Shader::Info* PipelineCache::ProgramInfoFor(u64 hash) const {
    const std::shared_lock lock{mutex};
    const Program* const program = FindProgram(hash);
    if (program == nullptr || (program->precompile_guess && !program->guess_checked)) {
        return nullptr;
    }
    return &program->info;
}

// Copies the cache's current graphics state into the scratch, so that it reads like the result of
// a lookup. It takes no lock: the caller must hold one from the lookup that set this state, or the
// key and modules could belong to another draw.
void PipelineCache::CaptureFront(GraphicsLookupScratch& scratch,
                                 const GraphicsPipeline* pipeline) const {
    scratch.Reset();
    scratch.pipeline = pipeline;
    scratch.key = graphics_key;
    scratch.runtime_infos = runtime_infos;
    // Without a pipeline the key and runtime infos are still handed over, but there are no stages
    // to copy.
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
        stage.user_data.assign(info->user_data.begin(), info->user_data.end());
        stage.flat.assign(info->flattened_ud_buf.begin(), info->flattened_ud_buf.end());
        // The module comes from the cache's per-stage array and not from the pipeline, which is
        // why the state must still be that of this draw.
        stage.module = modules[i];
    }
}

void PipelineCache::CaptureFrontLocked(GraphicsLookupScratch& scratch,
                                       const GraphicsPipeline* pipeline) const {
    CaptureFront(scratch, pipeline);
}

// Compares a lookup's scratch with the state the cache holds, which is meaningful only while that
// state is from the same draw. It stops at the first difference and names it in reason; on a match
// reason stays empty.
bool PipelineCache::LookupMatchesFront(const GraphicsLookupScratch& scratch,
                                       const Pipeline* pipeline, std::string_view& reason) const {
    reason = {};
    if (static_cast<const Pipeline*>(scratch.pipeline) != pipeline) {
        reason = "pipeline";
        return false;
    }
    // Both sides found nothing, and that counts as agreement. The key is not compared, because a
    // rejected lookup may have stopped with it half filled.
    if (pipeline == nullptr) {
        return true;
    }
    if (!(scratch.key == graphics_key)) {
        reason = "key";
        return false;
    }
    // A compute pipeline has no fetch shader to ask for, so the scratch must hold null for it.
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
        // A stage the pipeline kind does not use counts as unbound, so the scratch must be empty
        // there too.
        const Shader::Info* info = LookupCaptureHasStage(*pipeline, i)
                                       ? pipeline->GetStage(static_cast<Shader::LogicalStage>(i))
                                       : nullptr;
        // Identity is compared, not content: both sides must refer to the same program's Info
        // object.
        if (stage.program != info) {
            reason = "stage info pointer";
            return false;
        }
        if (info == nullptr) {
            // Stale words in an unbound stage count as a mismatch, even though its program pointer
            // is null as expected.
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
        // The range compare also fails on differing lengths, so a shortened copy does not pass.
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
