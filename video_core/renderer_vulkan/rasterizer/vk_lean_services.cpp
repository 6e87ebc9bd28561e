// The lean pre-parser's graphics services over the main rasterizer (see
// vk_lean_services.h).
#include "video_core/renderer_vulkan/rasterizer/vk_lean_services.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/startup_switches.h"
#include "shim/window.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_lookup.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_rec_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_prepared_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

using AmdGpu::Lean::Capture;
using AmdGpu::Lean::LookupScratch;

// First guest address past the 40-bit range: LeanPageState answers 0 from here up without asking
// the page manager.
constexpr u64 kLeanGuestLimit = u64{1} << 40;
// Index in reg_array of the first of two neighbouring registers; LeanDeriveVertexInputs passes
// this one and the one after it, in that order.
constexpr u32 kLeanStepRate0 = 0xA2A8;

// The last serial given out. The constructor adds 1 to the value it fetched, so the first table
// gets 1 and none gets 0.
std::atomic<u64> g_lean_service_serials{0};

// The services the front was handed (null: none of ours).
std::unique_ptr<LeanServices> g_lean_installed;

// A thread's scratch for its lookups, bound to one services table: the
// scratch's Info copies name programs of that table's cache only.
struct LeanThreadScratch {
    // Serial of the table the scratch was made for; 0 matches no table.
    u64 serial = 0;
    std::unique_ptr<GraphicsLookupScratch> scratch;
};
thread_local LeanThreadScratch t_lean_scratch;

// Gives the calling thread's scratch, replaced by a fresh one when the table is not the one it was
// made for. The serials are compared rather than the addresses because a new table may be
// allocated where a destroyed one lay. Since the scratch outlives a single lookup, LeanLookup has
// to clear what the previous draw left in it.
GraphicsLookupScratch& LeanScratchOf(const LeanServices& services) {
    LeanThreadScratch& mine = t_lean_scratch;
    if (mine.scratch == nullptr || mine.serial != services.Serial()) {
        mine.scratch = std::make_unique<GraphicsLookupScratch>();
        mine.serial = services.Serial();
    }
    return *mine.scratch;
}

// The context must be the LeanServices pointer that the constructor put in table.context: the cast
// from void* checks nothing, and every callback that uses its context goes through here.
const LeanServices& LeanSelf(void* context) {
    return *static_cast<const LeanServices*>(context);
}

PipelineCache& LeanCache(void* context) {
    return LeanSelf(context).Owner().GetPipelineCache();
}

// The stage key a memo entry keeps: what the lookup selected for the stage.
struct LeanStageKey {
    // Copied from the scratch by LeanLookup and compared with an Info by LeanStageMatches.
    Shader::PreparedSpecialization prepared;
};

bool LeanMappedInterval(void* context, u64 address, u64& begin, u64& end) {
    return LeanSelf(context).Owner().MappedInterval(address, begin, end);
}

u64 LeanMappedGeneration(void*) {
    return Rasterizer::mapped_gen.load(std::memory_order_acquire);
}

// An address of 2^40 gives 0, while 2^40 - 1 is still looked up in the page manager.
u8 LeanPageState(void* context, u64 address) {
    if (address >= kLeanGuestLimit) {
        return 0;
    }
    return LeanSelf(context).Owner().GetShared().page_manager->PageState(address);
}

const Shader::Info* LeanProgramInfo(void* context, u64 hash) {
    return LeanCache(context).ProgramInfoFor(hash);
}

u8 LeanClassify(void*, const AmdGpu::Regs& regs) {
    return static_cast<u8>(Rasterizer::ClassifyDraw(regs));
}

// The draw is noted before the phase is read, so the phase returned already takes this draw into
// account.
u8 LeanNoteDraw(void*, const AmdGpu::Regs& regs) {
    Dlss::NoteDraw(regs);
    return Dlss::t_phase;
}

bool LeanNoParticlesSkip(void*, const void* pipeline) {
    return Rasterizer::NoParticlesSkip(static_cast<const GraphicsPipeline*>(pipeline));
}

// The lookup with the prewalk's captures of the pixel and vertex stages
// (a worker never searches guest memory for a program's header); with
// `build`, a miss goes to the compiling lookup.
const void* LeanLookup(void* context, const AmdGpu::Regs& regs, LookupScratch& lean, bool build) {
    const LeanServices& self = LeanSelf(context);
    PipelineCache& cache = self.Owner().GetPipelineCache();
    GraphicsLookupScratch& scratch = LeanScratchOf(self);
    scratch.has_capture = lean.prewalked;
    // Every slot is reset before it is filled, as the thread's scratch still holds the previous
    // draw's captures. A slot beyond the prewalk's array, or one whose prewalk is not valid, stays
    // uncaptured.
    for (size_t slot = 0; slot < scratch.captures.size(); ++slot) {
        GraphicsLookupScratch::Capture& capture = scratch.captures[slot];
        capture = {};
        scratch.capture_unknown[slot] = false;
        scratch.captured_flat[slot].clear();
        if (slot >= lean.prewalk.size()) {
            continue;
        }
        const LookupScratch::Prewalk& prewalk = lean.prewalk[slot];
        if (!lean.prewalked || !prewalk.valid) {
            continue;
        }
        capture.user_data = prewalk.user_data;
        capture.pgm_address = prewalk.address;
        // The prewalk counts dwords and the capture bytes: 100 dwords become 400.
        capture.code_size = prewalk.dwords * 4;
        capture.hash = prewalk.hash;
        capture.captured = true;
        scratch.captured_flat[slot] = prewalk.walked;
        scratch.capture_unknown[slot] = prewalk.no_info;
    }
    // Selections are recorded only for a table that can compare them later through stage_matches.
    scratch.record_prepared = self.Table().stage_matches != nullptr;
    // Old selections are invalidated first, or a stage this lookup does not record would pass on
    // an earlier draw's selection below.
    for (Shader::PreparedSpecialization& prepared : scratch.prepared) {
        prepared.valid = false;
    }
    scratch.prepared_infos = {};
    const GraphicsPipeline* pipeline = nullptr;
    // Cleared once the building lookup has run; its result is returned like any other but leaves
    // no stage keys.
    bool read_only = true;
    if (build) {
        pipeline = cache.LookupGraphics(regs, scratch);
        // Only a miss of the read-only lookup reaches the building one, so a pipeline already in
        // the cache still gets its keys when build is set.
        if (pipeline == nullptr) {
            read_only = false;
            pipeline = cache.LookupOrBuildGraphics(regs, scratch);
        }
    } else {
        pipeline = cache.LookupGraphics(regs, scratch);
    }
    // Both flags hold for this call alone, and the scratch stays with the thread for later ones.
    scratch.has_capture = false;
    scratch.record_prepared = false;

    // The results are copied out on a miss too: the caller then gets a null pipeline together with
    // the reason.
    lean.miss_reason = scratch.reject_reason;
    lean.fetch_data = scratch.fetch_shader;
    for (size_t slot = 0; slot < LookupScratch::kSlots; ++slot) {
        const GraphicsLookupScratch::Stage& stage = scratch.stages[slot];
        Capture& out = lean.slots[slot];
        out.info = stage.program;
        out.program_address = stage.pgm_base;
        // User data and walked words are copied, since the next lookup on this thread reuses the
        // scratch's own.
        out.user_data.assign(stage.user_data.begin(), stage.user_data.end());
        out.walked.assign(stage.flat.begin(), stage.flat.end());
        // The module's handle travels as an opaque pointer value; it is not an address to read
        // through.
        out.extra = reinterpret_cast<const void*>(static_cast<VkShaderModule>(stage.module));
        // Emptied before the test below, so a stage that gets no key cannot keep one from an
        // earlier draw in the same slot.
        out.key_state.reset();
        out.info_copy = nullptr;
        // What the memo keeps of the stage: the selection the read-only
        // lookup made and the copy of the Info it made it from.
        if (pipeline == nullptr || !read_only || stage.program == nullptr ||
            slot >= scratch.prepared.size() || !scratch.prepared[slot].valid ||
            scratch.prepared_infos[slot] == nullptr) {
            continue;
        }
        // The key owns its copy of the selection and is shared, so it stays usable after the
        // scratch is overwritten or replaced.
        auto key = std::make_shared<LeanStageKey>();
        key->prepared = scratch.prepared[slot];
        out.key_state = std::move(key);
        out.info_copy = scratch.prepared_infos[slot];
    }
    return pipeline;
}

// Returns 0, leaving `out` untouched, when there is no pipeline, no vertex program or no fetch
// shader. Otherwise the result is that of DeriveVertexInputs, which works on the user data
// captured for the vertex stage rather than on the registers.
u32 LeanDeriveVertexInputs(void*, const void* pipeline, const AmdGpu::Regs& regs,
                           const Capture& vertex, AmdGpu::CpSplit::VertexInputsDerived& out) {
    const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
    if (graphics == nullptr || vertex.info == nullptr || !graphics->FetchShader()) {
        return 0;
    }
    return DeriveVertexInputs(graphics->FetchShader().get(), out, regs.reg_array[kLeanStepRate0],
                              regs.reg_array[kLeanStepRate0 + 1], vertex.user_data);
}

bool LeanPreparedState(void*, const AmdGpu::Regs& regs, u64 ps_hash, u64 vs_hash,
                       std::array<u8, AmdGpu::Lean::kPreparedStateBytes>& out) {
    // The state crosses the table as raw bytes, so the two sizes must agree: the copy below takes
    // out.size() bytes from the object.
    static_assert(sizeof(PreparedGraphicsState) == AmdGpu::Lean::kPreparedStateBytes);
    PreparedGraphicsState state;
    // On failure `out` is not written, so its bytes mean something only after true.
    if (!PreparedGraphicsState::FromRegs(state, regs, ps_hash, vs_hash)) {
        return false;
    }
    std::memcpy(out.data(), &state, out.size());
    return true;
}

u64 LeanCacheGeneration(void* context) {
    const PipelineCache& cache = LeanCache(context);
    // The shared lock is held until the generation has been read.
    const auto lock = cache.LockShared();
    return cache.PreparedGeneration();
}

// A capture without a key, as LeanLookup leaves after a miss or a build, never matches.
bool LeanStageMatches(void*, const Capture& capture, const Shader::Info& info) {
    const auto* key = static_cast<const LeanStageKey*>(capture.key_state.get());
    return key != nullptr && key->prepared.MatchesInputs(info);
}

// A lean parser's pipelines are the cache's own (handed on as constants).
GraphicsPipeline& LeanPipeline(const void* pipeline) {
    // The prepare callbacks need a mutable pipeline. Casting the const away is defined only while
    // the object itself was not created const.
    return *const_cast<GraphicsPipeline*>(static_cast<const GraphicsPipeline*>(pipeline));
}

// The pipeline is dereferenced without a test, so it must not be null; the same goes for the
// prepare and publish callbacks.
bool LeanNativePrepared(void*, const void* pipeline) {
    return static_cast<const GraphicsPipeline*>(pipeline)->native_variant_attempted;
}

void LeanPrepareNative(void* context, const void* pipeline, const AmdGpu::Regs& regs) {
    LeanCache(context).PrepareNativeVariantRefreshed(LeanPipeline(pipeline), regs);
}

bool LeanColourReady(void*, const void* pipeline,
                     const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    return Rasterizer::NativeColourVariantReady(static_cast<const GraphicsPipeline*>(pipeline),
                                                derived);
}

void LeanPrepareColour(void* context, const void* pipeline, const AmdGpu::Regs& regs,
                       const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    LeanCache(context).PrepareNativeColourRefreshed(LeanPipeline(pipeline), regs, derived);
}

void LeanPublishProgram(void*, const void* pipeline, std::span<const u32> vs_user_data) {
    AmdGpu::NativeRecPublishProgram(*static_cast<const GraphicsPipeline*>(pipeline), vs_user_data);
}

} // namespace

// The table stores `this` as its context, so the object has to stay at its address for as long as
// the front holds the table.
LeanServices::LeanServices(Rasterizer& rasterizer_)
    : rasterizer{rasterizer_}, serial{g_lean_service_serials.fetch_add(1) + 1} {
    table.context = this;
    table.mapped_interval = &LeanMappedInterval;
    table.mapped_generation = &LeanMappedGeneration;
    table.page_state = &LeanPageState;
    table.program_info = &LeanProgramInfo;
    table.classify = &LeanClassify;
    table.note_draw = &LeanNoteDraw;
    table.no_particles_skip = &LeanNoParticlesSkip;
    table.lookup = &LeanLookup;
    table.derive_vertex_inputs = &LeanDeriveVertexInputs;
    // A value rather than a callback: the device's support is read once, here.
    table.vertex_input_dynamic_state =
        rasterizer.GetInstance().IsVertexInputDynamicStateSupported();
    table.prepared_state = &LeanPreparedState;
    table.cache_generation = &LeanCacheGeneration;
    table.stage_matches = &LeanStageMatches;
    table.native_prepared = &LeanNativePrepared;
    table.prepare_native = &LeanPrepareNative;
    table.colour_ready = &LeanColourReady;
    table.prepare_colour = &LeanPrepareColour;
    table.publish_program = &LeanPublishProgram;
}

LeanServices::~LeanServices() = default;

void InstallLeanServices(Rasterizer& rasterizer) {
    // With the switch at 0 nothing is installed.
    if (Core::Switches::lean_parse == 0) {
        return;
    }
    // Workers started on an earlier table stop before it goes.
    if (g_lean_installed != nullptr) {
        AmdGpu::Lean::StopPool();
    }
    g_lean_installed = std::make_unique<LeanServices>(rasterizer);
    AmdGpu::Lean::SetServices(&g_lean_installed->Table());
    // The window's close ends the process without the back's end, where the
    // pool's last window is printed.
    Frontend::AddCloseReport(&AmdGpu::Lean::LogWindow);
}

// Does nothing unless the installed services belong to this rasterizer. If A installs and then B,
// removing A leaves B's services in place.
void RemoveLeanServices(Rasterizer& rasterizer) {
    if (g_lean_installed == nullptr || &g_lean_installed->Owner() != &rasterizer) {
        return;
    }
    // The workers call into the caches: they stop first.
    AmdGpu::Lean::StopPool();
    // The front lets go of the table before reset() destroys the object that contains it.
    AmdGpu::Lean::SetServices(nullptr);
    g_lean_installed.reset();
}

} // namespace Vulkan
