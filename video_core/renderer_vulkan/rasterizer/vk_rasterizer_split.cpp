// Draws and dispatches of the split command processor: the front half that classifies a
// draw, decides its empty-draw skip and looks its pipeline up
// (PrepareDrawFront, PrepareMemberFront), and the back half that executes
// the draw record with what the front decided (ExecuteDraw): a special
// draw with the front's jitter, the indirect tail, or the draw tail with
// the record's bound stages. The direct path (Draw) does both halves in one
// call and stays as it is. ExecuteDispatch records a dispatch and routes it
// between the main and the async-compute stream; the direct dispatch
// entries (DispatchDirect, DispatchIndirect) take it whenever the async
// stream or lane is on, else the dispatch tails (vk_rasterizer_dispatch.cpp)
// directly.
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"

#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/diagnostics/vk_dispatch_census.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_rec_programs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

static_assert(sizeof(Rasterizer::SplitDraw) == 64);
static_assert(offsetof(Rasterizer::SplitDraw, draw_class) == 40);
static_assert(offsetof(Rasterizer::SplitDraw, skip) == 41);
static_assert(offsetof(Rasterizer::SplitDraw, pipeline) == 56);
static_assert(offsetof(Rasterizer::SplitDraw, count_address) ==
              offsetof(AmdGpu::CpSplit::DrawArgs, count_address));

// The flattened buffers a record's stages lend their Infos (the back
// thread's).
thread_local std::array<std::vector<u32>, 6> t_split_flat_lent;

// While a draw record's tail runs, each Info of its stages shows the
// record's user data, flattened buffer and program base (the binding reads
// them there); the Info's own state comes back at the end. A stage whose
// Info already shows the record's state (the front's lookup left it so and
// nothing moved it since) is not touched. The Infos are the pipeline
// cache's, which the front's exclusive lookups change: the view is made,
// used and undone with the cache's lock held (shared or exclusive), so the
// front's exclusive lookups see the Infos only as they left them. The lend
// and its end are made under the cache's lent-state lock, under which a
// read-only lookup copies an Info.
class SplitStageView {
public:
    SplitStageView(const Rasterizer::BoundStages& stages, std::mutex& lent_lock)
        : lent_lock{lent_lock} {
        const std::scoped_lock lock{lent_lock};
        for (size_t i = 0; i < stages.size(); ++i) {
            const Shader::BoundStage& bound = stages[i];
            if (bound.info == nullptr) {
                continue;
            }
            Shader::Info& info = const_cast<Shader::Info&>(*bound.info);
            const bool same = info.user_data.data() == bound.user_data.data() &&
                              info.user_data.size() == bound.user_data.size() &&
                              info.flattened_ud_buf.data() == bound.flat_buf.data() &&
                              info.flattened_ud_buf.size() == bound.flat_buf.size() &&
                              info.pgm_base == bound.pgm_base;
            if (same) {
                continue;
            }
            Saved& saved = saved_stages[i];
            saved = {&info, bound.user_data, bound.pgm_base};
            std::vector<u32>& lent = t_split_flat_lent[i];
            lent.assign(bound.flat_buf.begin(), bound.flat_buf.end());
            info.SwapState(saved.user_data, lent, saved.pgm_base);
        }
    }
    ~SplitStageView() {
        const std::scoped_lock lock{lent_lock};
        for (size_t i = 0; i < saved_stages.size(); ++i) {
            Saved& saved = saved_stages[i];
            if (saved.info == nullptr) {
                continue;
            }
            saved.info->SwapState(saved.user_data, t_split_flat_lent[i], saved.pgm_base);
        }
    }
    SplitStageView(const SplitStageView&) = delete;
    SplitStageView& operator=(const SplitStageView&) = delete;

private:
    struct Saved {
        Shader::Info* info{};
        std::span<const u32> user_data;
        u64 pgm_base{};
    };
    std::mutex& lent_lock;
    std::array<Saved, 6> saved_stages{};
};

// Whether the split route's draws run on the cache's shared lock: the
// front's lookups that find a built pipeline read the cache without moving
// its Infos, and the back's draw tails lend the Infos their records' state
// under the shared lock, so neither waits for the other. The two-level lean
// mode does the same: its workers look up on the shared lock too (into
// scratches of their own) and read of a program's Info outside the lookups
// only what no lookup and no lend changes (the fetch-shader and walker
// fields); the front's lookup captures into the lean capture. The lean
// shadow mode, the native pass and native recording keep the exclusive
// lock on both sides (their hooks read the Infos' lent state outside the
// lookups), and so does the verify mode, which checks each record's stages
// against the Infos as the front's exclusive lookups leave them. The
// synchronous split (one record in flight) keeps it too: its front waits
// for the back at every record, so the read-only lookup's whole-key walk
// would only add to the frame.
bool SplitSharedDraws() {
    return AmdGpu::CpSplit::Mode() != 1 &&
           (Core::Switches::lean_parse == 0 || Core::Switches::lean_parse == 2) &&
           VideoCore::g_native_pass == 0 && AmdGpu::NativeRec::g_mode == 0 &&
           !AmdGpu::CpSplit::Verify();
}

// Marks the front thread as holding the pipeline cache's lock (a fault
// there completes without waiting for the back).
class SplitFrontInLock {
public:
    SplitFrontInLock() : was{AmdGpu::t_front_in_lock} {
        AmdGpu::t_front_in_lock = AmdGpu::CpSplit::t_is_front || was;
    }
    ~SplitFrontInLock() {
        AmdGpu::t_front_in_lock = was;
    }
    SplitFrontInLock(const SplitFrontInLock&) = delete;
    SplitFrontInLock& operator=(const SplitFrontInLock&) = delete;

private:
    bool was;
};

// The split-hazard statistics' note of a direct draw: its pixel and
// vertex programs' registers.
void NoteSplitHazardDraw(const AmdGpu::Regs& regs) {
    if (AmdGpu::SplitHazard::Enabled()) [[unlikely]] {
        AmdGpu::SplitHazard::NoteDraw(&regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoPs],
                                      &regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoVs]);
    }
}

// The close reasons of an open GPU-direct run that the split back's
// indirect draw records and dispatch records give (their counts are shared
// with the join's reasons 14 and 13).
constexpr u32 kNativeCloseIndirect = 14;
constexpr u32 kNativeCloseBeforeDispatch = 13;

// Dispatches rejected for their heap descriptors (process-wide).
std::atomic<u64> g_asc_heap_rejects{0};

// The async census's programs seen (the back thread's).
std::unordered_set<u64>& AscCensusSeen() {
    static std::unordered_set<u64> seen;
    return seen;
}

// ORVANE_ASC_TEXEL: formatted buffers do not reject a candidate.
bool AscTexelAllowed() {
    static const bool allowed = Common::Switch::Flag(Common::Switch::Env("ORVANE_ASC_TEXEL"));
    return allowed;
}

} // namespace

Rasterizer::SplitDraw Rasterizer::SplitDraw::FromArgs(const AmdGpu::CpSplit::DrawArgs& args) {
    SplitDraw draw{};
    draw.indexed = args.indexed;
    draw.indirect = args.indirect;
    draw.index_offset = args.index_offset;
    draw.argument_address = args.argument_address;
    draw.argument_offset = args.argument_offset;
    draw.stride = args.stride;
    draw.max_draw_count = args.max_draw_count;
    draw.count_address = args.count_address;
    return draw;
}

// --- the front ---------------------------------------------------------------------------

void Rasterizer::PrepareDrawFront(SplitDraw& draw) {
    front_captured = false;
    split_front.valid = false;
    const AmdGpu::Regs& regs = Registers();
    const DrawClass draw_class = ClassifyDraw(regs);
    Dlss::NoteDraw(regs);
    draw.draw_class = static_cast<u8>(draw_class);
    if (draw_class != DrawClass::Ordinary) {
        // The back performs the special draw with the jitter seen here.
        draw.jitter_phase = Dlss::t_phase;
        draw.jitter = Dlss::t_jitter;
        return;
    }
    if (draw.indirect == 0) {
        NoteSplitHazardDraw(regs);
        if (SkipEmptyDraw(regs)) {
            draw.skip = 1;
            return;
        }
    }
    draw.pipeline = LookUpGraphicsFront();
    draw.skip = NoParticlesSkip(draw.pipeline) ? 1 : 0;
}

bool Rasterizer::PrepareMemberFront(SplitDraw& draw, const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Registers();
    const DrawClass draw_class = ClassifyDraw(regs);
    Dlss::NoteDraw(regs);
    draw.draw_class = static_cast<u8>(draw_class);
    if (draw_class != DrawClass::Ordinary || draw.indirect != 0) {
        return false;
    }
    NoteSplitHazardDraw(regs);
    draw.skip = SkipEmptyDraw(regs) || NoParticlesSkip(pipeline) ? 1 : 0;
    draw.pipeline = pipeline;
    return true;
}

bool Rasterizer::NoParticlesSkip(const GraphicsPipeline* pipeline) {
    if (pipeline == nullptr || !VideoCore::g_no_particles) {
        return false;
    }
    std::array<const Shader::Info*, 5> stages{};
    for (size_t i = 0; i < stages.size(); ++i) {
        stages[i] = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
    }
    if (!DrawRules::IsParticleDraw(stages)) {
        return false;
    }
    const u64 count = VideoCore::g_np_draw.fetch_add(1, std::memory_order_relaxed) + 1;
    if (DrawRules::NoParticlesReportDue(count)) {
        VideoCore::NoParticlesLog();
    }
    return true;
}

const ComputePipeline* Rasterizer::PrepareDispatchFront() {
    return LookUpDispatchPipeline();
}

const GraphicsPipeline* Rasterizer::RelookupDrawFront() {
    return LookUpGraphicsFront();
}

const GraphicsPipeline* Rasterizer::LookUpGraphicsFront() {
    if (SplitSharedDraws()) {
        // A built pipeline is found on the shared lock; the record's stages
        // come from the lookup's own copies of the Infos. A fault there must
        // not wait for the back either: the back may be waiting for the
        // exclusive lock, which waits for this shared one. In lean mode 2
        // the lookup's scratch is the front's capture.
        const SplitFrontInLock in_lock;
        const bool lean = Core::Switches::lean_parse == 2;
        if (const GraphicsPipeline* found = pipeline_cache.LookupGraphics(
                Registers(), lean ? lookup_scratch : shared_lookup_scratch)) {
            if (lean) {
                CaptureLeanFront(found);
            } else {
                CaptureSplitFrontScratch();
            }
            ++split_shared_fronts;
            return found;
        }
    }
    const auto lock = pipeline_cache.LockExclusiveServicing();
    // A fault on the front must not wait for the back now: the back may be
    // waiting for this lock.
    const SplitFrontInLock in_lock;
    GraphicsPipeline* const pipeline = pipeline_cache.GraphicsLookupLocked(Registers());
    if (pipeline != nullptr && VideoCore::g_native_pass != 0 &&
        !pipeline->native_variant_attempted) {
        pipeline_cache.PrepareNativeVariantLocked(*pipeline, Registers());
    }
    if (Core::Switches::lean_parse != 2) {
        CaptureSplitFront(pipeline);
        return pipeline;
    }
    // Lean mode 2: the cache's whole front state is captured (also for no
    // pipeline), and the record's stages come from that capture.
    pipeline_cache.CaptureFrontLocked(lookup_scratch, pipeline);
    CaptureLeanFront(pipeline);
    return pipeline;
}

void Rasterizer::CaptureLeanFront(const GraphicsPipeline* pipeline) {
    front_captured = true;
    SplitFrontCapture& front = split_front;
    front.valid = pipeline != nullptr;
    front.stages = {};
    for (size_t i = 0; i < front.stages.size() && front.valid; ++i) {
        const GraphicsLookupScratch::Stage& stage = lookup_scratch.stages[i];
        if (stage.program != nullptr) {
            front.stages[i] = {stage.program, stage.user_data, stage.flat, stage.pgm_base};
        }
    }
}

void Rasterizer::CaptureSplitFrontScratch() {
    SplitFrontCapture& front = split_front;
    front.valid = true;
    front.stages = {};
    for (size_t i = 0; i < front.stages.size(); ++i) {
        const GraphicsLookupScratch::Stage& stage = shared_lookup_scratch.stages[i];
        if (stage.program == nullptr) {
            continue;
        }
        front.user_data[i].assign(stage.user_data.begin(), stage.user_data.end());
        front.flat[i].assign(stage.flat.begin(), stage.flat.end());
        front.stages[i] = {stage.program, front.user_data[i], front.flat[i], stage.pgm_base};
    }
}

void Rasterizer::CaptureSplitFront(const Pipeline* pipeline) {
    SplitFrontCapture& front = split_front;
    front.valid = pipeline != nullptr;
    front.stages = BoundStagesOf(pipeline);
    for (size_t i = 0; i < front.stages.size(); ++i) {
        Shader::BoundStage& stage = front.stages[i];
        if (stage.info == nullptr) {
            continue;
        }
        front.user_data[i].assign(stage.user_data.begin(), stage.user_data.end());
        front.flat[i].assign(stage.flat_buf.begin(), stage.flat_buf.end());
        stage.user_data = front.user_data[i];
        stage.flat_buf = front.flat[i];
    }
}

// --- the renderer's halves as the command processor's records call them ------------------

namespace {

// The first draw and dispatch record the back executes with a pipeline
// the front found are noted once per process.
std::atomic<bool> g_split_draw_noted{false};
std::atomic<bool> g_split_dispatch_noted{false};

AmdGpu::CpSplit::FrontStages SplitFrontStagesOf(const Rasterizer::BoundStages& stages) {
    AmdGpu::CpSplit::FrontStages front{};
    front.valid = true;
    for (size_t i = 0; i < stages.size(); ++i) {
        const Shader::BoundStage& stage = stages[i];
        front.stages[i] = {stage.info, stage.user_data, stage.flat_buf, stage.pgm_base};
    }
    return front;
}

} // namespace

bool Rasterizer::PrepareSplitDraw(AmdGpu::CpSplit::SplitDraw& draw,
                                  AmdGpu::CpSplit::FrontStages& stages) {
    SplitDraw split = SplitDraw::FromArgs(draw.args);
    PrepareDrawFront(split);
    std::memcpy(&draw, &split, sizeof(draw));
    stages =
        split_front.valid ? SplitFrontStagesOf(split_front.stages) : AmdGpu::CpSplit::FrontStages{};
    // With native recording on, a real draw's pipeline goes into the program
    // tables, with the vertex stage's user data as the front bound them: the
    // driver's recording on the game's threads finds the pipeline there for
    // later draws of the same programs (and only then derives them).
    if (AmdGpu::NativeRec::g_mode >= 1 && split.draw_class == 0 && split.skip == 0 &&
        split.pipeline != nullptr) {
        stages.published =
            AmdGpu::NativeRecPublishProgram(
                *split.pipeline,
                split_front.valid ? split_front.stages[AmdGpu::CpSplit::kVertexStage].user_data
                                  : std::span<const u32>{},
                nullptr, &stages.needs) != nullptr;
    }
    return true;
}

const void* Rasterizer::PrepareSplitDispatch(const AmdGpu::ComputeProgram& program,
                                             AmdGpu::CpSplit::FrontStages& stages) {
    split_front.valid = false;
    const ComputePipeline* pipeline = nullptr;
    {
        const auto lock = pipeline_cache.LockExclusiveServicing();
        const SplitFrontInLock in_lock;
        pipeline_cache.SetComputeProgram(&program);
        pipeline = pipeline_cache.GetComputePipelineLocked();
        CaptureSplitFront(pipeline);
    }
    if (pipeline == nullptr) {
        ++DispatchStats().no_pipeline;
    }
    stages =
        split_front.valid ? SplitFrontStagesOf(split_front.stages) : AmdGpu::CpSplit::FrontStages{};
    return pipeline;
}

bool Rasterizer::SplitStageOfInfo(const void* info, AmdGpu::CpSplit::BoundStage& stage) {
    if (info == nullptr) {
        return false;
    }
    const auto lock = pipeline_cache.LockExclusiveServicing();
    const Shader::BoundStage now = Shader::BoundStage::Of(*static_cast<const Shader::Info*>(info));
    stage = {now.info, now.user_data, now.flat_buf, now.pgm_base};
    return true;
}

u32 Rasterizer::DeriveSplitVertexInputs(const AmdGpu::CpSplit::SplitDraw& draw,
                                        const AmdGpu::CpSplit::BoundStage& vertex,
                                        const AmdGpu::Regs& regs,
                                        AmdGpu::CpSplit::VertexInputsDerived& out) {
    const auto* pipeline = static_cast<const GraphicsPipeline*>(draw.pipeline);
    if (pipeline == nullptr || vertex.info == nullptr || !pipeline->FetchShader()) {
        return 0;
    }
    constexpr u32 kStepRate0 = 0xA2A8;
    return DeriveVertexInputs(pipeline->FetchShader().get(), out, regs.reg_array[kStepRate0],
                              regs.reg_array[kStepRate0 + 1], vertex.user_data);
}

void Rasterizer::ExecuteSplitDraw(const AmdGpu::CpSplit::SplitDraw& draw,
                                  const AmdGpu::CpSplit::BoundStages& stages,
                                  const AmdGpu::CpSplit::VertexInputsHead* inputs) {
    // The record's derived inputs serve the GPU-direct run and, in the
    // front-derive modes, the draw tail's vertex binding. The record holds
    // their packed form (checked by the command processor); the draw gets
    // the full one.
    static_assert(sizeof(AmdGpu::CpSplit::VertexInputsHead) ==
                  offsetof(AmdGpu::CpSplit::VertexInputsPayload, attributes));
    const AmdGpu::CpSplit::VertexInputsPayload* payload = nullptr;
    if (inputs != nullptr &&
        inputs->attribute_count <= AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes &&
        inputs->binding_count <= AmdGpu::CpSplit::VertexInputsDerived::kMaxRanges) {
        if (!split_inputs) {
            split_inputs = std::make_unique<AmdGpu::CpSplit::VertexInputsDerived>();
        }
        AmdGpu::CpSplit::UnpackPackedVertexInputs(reinterpret_cast<const u8*>(inputs),
                                                  *split_inputs);
        payload = split_inputs.get();
    }
    SplitDraw split;
    std::memcpy(&split, &draw, sizeof(split));
    BoundStages bound{};
    for (size_t i = 0; i < bound.size(); ++i) {
        const AmdGpu::CpSplit::BoundStage& stage = stages[i];
        bound[i] = {static_cast<const Shader::Info*>(stage.info), stage.user_data, stage.flat,
                    stage.pgm_base};
    }
    if (split.pipeline != nullptr && !g_split_draw_noted.exchange(true)) {
        LOG_INFO(Render_Vulkan,
                 "SplitDraw: draw records run on the back with the front's pipelines and stages");
    }
    last_draw_route = 0;
    ExecuteDraw(split, bound, payload);
}

void Rasterizer::ExecuteSplitDispatch(const void* pipeline,
                                      const AmdGpu::CpSplit::BoundStages& stages, u32 queue,
                                      u64 order_id, bool indirect, u64 base, u32 offset, u32 size) {
    const DispatchTimeCensus census{};
    BoundStages bound{};
    for (size_t i = 0; i < bound.size(); ++i) {
        const AmdGpu::CpSplit::BoundStage& stage = stages[i];
        bound[i] = {static_cast<const Shader::Info*>(stage.info), stage.user_data, stage.flat,
                    stage.pgm_base};
    }
    struct QueueScope {
        Rasterizer& self;
        ~QueueScope() {
            self.dispatch_queue = 0;
            self.dispatch_run = 0;
        }
    } scope{*this};
    if (pipeline != nullptr && !g_split_dispatch_noted.exchange(true)) {
        LOG_INFO(Render_Vulkan,
                 "SplitDraw: dispatch records run on the back with the front's pipelines and "
                 "stages");
    }
    dispatch_queue = queue;
    // The guest dispatch run the chains follow: the queue's dispatch-order
    // id (ORVANE_GUEST_DISPATCH_ORDER).
    dispatch_run = order_id;
    if (liverpool != nullptr) {
        // The record's compute registers (the back's current ones).
        binder->SetCompute(&liverpool->BackCsRegs());
    }
    ExecuteDispatch(static_cast<const ComputePipeline*>(pipeline), bound, indirect, base, offset,
                    size);
    Common::FaultMonitor::dispatch_count.fetch_add(1, std::memory_order_relaxed);
}

Rasterizer::BoundStages Rasterizer::BoundStagesOf(const Pipeline* pipeline) {
    BoundStages stages{};
    if (pipeline == nullptr) {
        return stages;
    }
    const size_t first =
        pipeline->IsCompute() ? static_cast<size_t>(Shader::LogicalStage::Compute) : 0;
    const size_t last = pipeline->IsCompute() ? first + 1 : first + 5;
    for (size_t i = first; i < last; ++i) {
        if (const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i))) {
            stages[i] = Shader::BoundStage::Of(*info);
        }
    }
    return stages;
}

// --- the back ----------------------------------------------------------------------------

bool Rasterizer::SplitDrawPrologue(const SplitDraw& draw, const BoundStages& stages) {
    ++split_counters.prologues;
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    if (draw.draw_class != 0) {
        draw_report.path = AmdGpu::DrawPath::Generic;
        draw_report.generic_reason = "special draw";
        resolve_jitter_phase = draw.jitter_phase;
        resolve_jitter = draw.jitter;
        ++split_counters.special;
        ExecuteFilteredDraw(static_cast<DrawClass>(draw.draw_class));
        return false;
    }
    if (draw.skip != 0 || draw.pipeline == nullptr) {
        return false;
    }
    bound_stages = stages;
    if (Core::Switches::asc_v2_census) {
        NoteDrawCensus(*draw.pipeline);
    }
    return true;
}

void Rasterizer::NoteDrawCensus(const GraphicsPipeline& pipeline) {
    u64 vs = 0;
    u64 ps = 0;
    for (size_t i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        if (info->l_stage == Shader::LogicalStage::Vertex) {
            vs = info->pgm_hash;
        } else if (info->l_stage == Shader::LogicalStage::Fragment) {
            ps = info->pgm_hash;
        }
    }
    VideoCore::g_census_vs.store(vs, std::memory_order_relaxed);
    VideoCore::g_census_args.store(0, std::memory_order_relaxed);
    buffer_cache.SetCensusDraw(ps);
}

void Rasterizer::ExecuteDraw(const SplitDraw& draw, const BoundStages& stages,
                             const AmdGpu::CpSplit::VertexInputsPayload* inputs) {
    // The front's derived inputs serve the GPU-direct run and the draw
    // tail's vertex binding in the front-derive modes.
    ++split_counters.records;
    if (draw.indirect != 0) {
        const bool proceeds = SplitDrawPrologue(draw, stages);
        if (draw.draw_class != 0) {
            return;
        }
        // As on the direct path, the arguments are checked before the
        // pipeline: refused arguments are reported also for a draw that
        // has no pipeline (no vertex program, say).
        DrawRules::IndirectPlan plan;
        if (!PlanIndirect(plan, draw.indexed != 0, draw.argument_address, draw.argument_offset,
                          draw.stride, draw.max_draw_count, draw.count_address) ||
            !proceeds) {
            return;
        }
        ++split_counters.indirect_tails;
        NativeClose(kNativeCloseIndirect);
        const auto lock = pipeline_cache.LockExclusiveServicing();
        const SplitStageView view{bound_stages, pipeline_cache.LentStateMutex()};
        RecordIndirectDraw(draw.pipeline, draw.indexed != 0, plan, draw.max_draw_count,
                           draw.count_address);
        return;
    }
    ScanRegistersForValue();
    // The sample decision of every direct record, also one dropped below:
    // the thread's generator advances once per record.
    const bool sampled = Core::Switches::draw_sample && Common::DrawSampleProbe::Decide();
    if (!SplitDrawPrologue(draw, stages)) {
        return;
    }
    // As on the direct path: indices outside the game's memory refuse the
    // draw (the GPU would fault on them).
    if (draw.indexed != 0 && !IndicesMapped(Registers(), draw.index_offset)) {
        return;
    }
    std::optional<PipelineCache::SharedHold> shared;
    std::unique_lock<CacheMutex> exclusive;
    if (SplitSharedDraws()) {
        shared.emplace(pipeline_cache);
        ++split_counters.shared_tails;
    } else {
        exclusive = pipeline_cache.LockExclusiveServicing();
    }
    const SplitStageView view{bound_stages, pipeline_cache.LentStateMutex()};
    if (Core::Switches::draw_repeat_stats) {
        NoteInputRepeat(draw.pipeline);
    }
    const bool timing = Core::Switches::native_timing;
    if (timing && Core::Switches::draw_tag && liverpool != nullptr) {
        draw_tag = liverpool->CurrentDrawTag();
    }
    if (native_run.open) {
        const bool colour = native_run.colour;
        const u64 start = timing ? Common::FencedRDTSC() : 0;
        const bool joined = NativeJoin(draw, inputs);
        if (timing) {
            const u64 cycles = Common::FencedRDTSC() - start;
            native_timing.NoteJoin(joined, colour, cycles);
            if (joined && Core::Switches::draw_tag) {
                DrawTagNote(draw.pipeline,
                            colour ? NativeTimingStats::kColourJoined : NativeTimingStats::kJoined,
                            cycles);
            }
        }
        if (joined) {
            ++static_key_serial;
            last_draw_route = colour ? 2 : 1;
            last_draw_kind = colour ? 2 : 1;
            // A plain run draws into the draw's own targets.
            draw_report.path = AmdGpu::DrawPath::ColourJoin;
            draw_report.native_opens = native_stats.opens;
            return;
        }
    }
    last_draw_route = 3;
    last_draw_kind = 3;
    ++split_counters.tails;
    const u64 opens_before = native_stats.opens;
    const u64 direct_before = native_stats.direct.openers;
    const bool image_key_closed = timing && NativeLastCloseWasImageKey();
    draw_probe.StartDecided(sampled);
    native_payload = inputs;
    const u64 tail_start = timing ? Common::FencedRDTSC() : 0;
    why_other_reason = nullptr;
    DrawTail(draw.pipeline, draw.indexed != 0, draw.index_offset);
    const u64 tail_cycles = timing ? Common::FencedRDTSC() - tail_start : 0;
    native_payload = nullptr;
    draw_report.native_opens = native_stats.opens;
    const bool opened = native_stats.opens != opens_before;
    const char* reason = nullptr;
    if (opened) {
        draw_report.path = AmdGpu::DrawPath::Opener;
    } else {
        native_seg_cont.ordinary_since = true;
        // A draw tail that stopped before the pass left no reason.
        reason = why_other_reason != nullptr ? why_other_reason : "unknown";
        draw_report.path = AmdGpu::DrawPath::Generic;
        draw_report.generic_reason = reason;
    }
    if (timing) {
        if (native_stats.direct.openers != direct_before) {
            native_stats.direct.opener_tail_cycles += tail_cycles;
        }
        NoteTailTiming(*draw.pipeline, opened, image_key_closed, reason, tail_cycles);
    }
}

bool Rasterizer::NativeLastCloseWasImageKey() {
    // The closes counted since the last look: the newest decides.
    u64 total = 0;
    for (const u64 count : native_stats.closes) {
        total += count;
    }
    const u64 key = native_stats.closes[kNativeCloseImageKey];
    if (total != native_closes_seen) {
        native_image_key_closed = key != native_image_key_closes_seen;
        native_closes_seen = total;
        native_image_key_closes_seen = key;
    }
    return native_image_key_closed;
}

void Rasterizer::NoteTailTiming(const GraphicsPipeline& pipeline, bool opened,
                                bool image_key_closed, const char* reason, u64 cycles) {
    u32 kind = 0;
    if (opened) {
        native_timing.NoteOpenerTail(draw_event_bits, image_key_closed, cycles);
        kind = NativeTimingStats::kOpenerTail;
    } else if (pipeline.native_variant != nullptr) {
        native_timing.NoteNativePipeTail(cycles);
        kind = NativeTimingStats::kNativePipeTail;
    } else {
        bool textured = false;
        for (size_t i = 0; i < 5 && !textured; ++i) {
            const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
            textured = info != nullptr && !info->images.empty();
        }
        kind = native_timing.NoteGenericTail(reason, draw_repeat_applied, textured, draw_event_bits,
                                             cycles);
    }
    if (Core::Switches::draw_tag) {
        DrawTagNote(&pipeline, kind, cycles);
    }
}

void Rasterizer::NoteInputRepeat(const GraphicsPipeline* pipeline) {
    std::vector<u32>& words = input_repeat_words;
    words.clear();
    for (const Shader::BoundStage& stage : bound_stages) {
        if (stage.info != nullptr) {
            RepeatRules::AppendStageInputs(*stage.info, words);
        }
    }
    const RepeatRules::InputRepeatMarks marks{
        VideoCore::g_dirty_epoch.load(std::memory_order_acquire), buffer_cache.Generation(),
        texture_cache.StructureGeneration(), scheduler.CurrentTick()};
    const bool info = Common::Log::ShouldLog(Common::Log::Level::Info);
    if (const auto line = input_repeat_stats.Note(pipeline, words, marks, info)) {
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

// --- dispatches and async-compute routing -----------------------------------------------

// The entries of direct and indirect dispatch packets.

void Rasterizer::DispatchDirect() {
    const DispatchTimeCensus census{};
    if (scheduler.IsAscStream() || scheduler.IsAscLane()) {
        RoutedDispatch(false, 0, 0, 0);
        return;
    }
    DispatchCostNote cost_note{};
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    if (const ComputePipeline* pipeline = LookUpDispatchPipeline()) {
        cost_note.pipeline = pipeline;
        DispatchDirectTail(pipeline);
    }
}

void Rasterizer::DispatchIndirect(u64 address, u32 offset, u32 size) {
    const DispatchTimeCensus census{};
    if (scheduler.IsAscStream() || scheduler.IsAscLane()) {
        RoutedDispatch(true, address, offset, size);
        return;
    }
    DispatchCostNote cost_note{};
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    if (const ComputePipeline* pipeline = LookUpDispatchPipeline()) {
        cost_note.pipeline = pipeline;
        DispatchIndirectTail(pipeline, address, offset, size);
    }
}

void Rasterizer::RoutedDispatch(bool indirect, u64 address, u32 offset, u32 size) {
    // The queue the command processor runs: a compute queue's dispatches
    // may take the async-compute stream.
    const int queue = liverpool != nullptr ? liverpool->CurrentQueue() : 0;
    dispatch_queue = queue > 0 ? static_cast<u32>(queue) : 0;
    const ComputePipeline* pipeline = LookUpDispatchPipeline();
    // ExecuteDispatch's cost note counts the dispatch.
    ExecuteDispatch(pipeline, BoundStagesOf(pipeline), indirect, address, offset, size);
    dispatch_queue = 0;
}

u64 Rasterizer::StreamBatchId(u32 stream) const {
    if (stream == 1) {
        const Scheduler::AscSegmentView segment = scheduler.Segment();
        return segment.open ? segment.tick : 0;
    }
    return scheduler.CurrentTick();
}

DispatchChains::Position Rasterizer::ChainPosition(u32 stream, bool single) const {
    if (single) {
        return {RecordPosition(), scheduler.CurrentTick()};
    }
    return {scheduler.RecordedCount(), StreamBatchId(stream)};
}

bool Rasterizer::AscCandidate(const ComputePipeline* pipeline) {
    const Shader::Info* info =
        bound_stages[static_cast<size_t>(Shader::LogicalStage::Compute)].info;
    const bool heap = !pipeline->UsesPushDescriptors() || pipeline->UsesDescriptorHeap();
    asc_reason = AscCandidateReason(heap, info, AscTexelAllowed());
    if (asc_reason == AscReject::HeapDescriptors) {
        const u64 count = g_asc_heap_rejects.fetch_add(1, std::memory_order_relaxed) + 1;
        if (std::has_single_bit(count)) {
            LOG_INFO(Render_Vulkan, "AscCandidate: {} dispatches rejected (heap descriptors)",
                     count);
        }
        return false;
    }
    if (asc_reason == AscReject::NoShader) {
        return false;
    }
    if (Core::Switches::asc_v2_census && AscCensusSeen().insert(info->pgm_hash).second) {
        std::string list;
        for (const Shader::BufferResource& buffer : info->buffers) {
            list += fmt::format(" [type={} formatted={} written={}]",
                                static_cast<u32>(buffer.buffer_type), buffer.is_formatted,
                                buffer.is_written);
        }
        LOG_INFO(Render_Vulkan,
                 "AscCensusPipe: cs_{:08x} images={} samplers={} uses_dma={} readconst_types={} "
                 "buffers:{}",
                 info->pgm_hash, info->images.size(), info->samplers.size(), info->has_readconst,
                 static_cast<u32>(info->readconst_types), list);
    }
    return asc_reason == 0;
}

void Rasterizer::ExecuteDispatch(const ComputePipeline* pipeline, const BoundStages& stages,
                                 bool indirect, u64 address, u32 offset, u32 size) {
    const DispatchCostNote cost_note{pipeline};
    ++dispatch_epoch;
    NativeClose(kNativeCloseBeforeDispatch);
    // Every dispatch starts on the main stream.
    const bool asc_lane = scheduler.IsAscLane() && VideoCore::t_force_binding_sync;
    const bool asc_capable = scheduler.IsAscStream() || asc_lane;
    if (asc_capable) {
        scheduler.SwitchStream(0);
    }
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();
    if (pipeline == nullptr) {
        return;
    }
    bound_stages = stages;
    const Shader::Info* compute =
        bound_stages[static_cast<size_t>(Shader::LogicalStage::Compute)].info;
    ResourceBinder& bind = *binder;
    bind.asc_candidate = dispatch_queue != 0 && asc_capable && AscCandidate(pipeline) ? 1u : 0u;
    const u32 planned = bind.asc_candidate;
    if (planned == 0 && asc_lane) {
        scheduler.NoteLane(Scheduler::LaneNote::Unrouted);
        scheduler.LaneFallbackMain();
        if (VideoCore::g_lane_who) {
            VideoCore::LaneWhoKept(dispatch_queue != 0 ? asc_reason : 8u,
                                   compute != nullptr ? compute->pgm_hash : 0);
        }
    }
    if (Core::Switches::asc_v2_census) {
        // The binding census's context: the dispatch's queue and the program
        // of the pipeline's last present stage.
        const Shader::Info* last = nullptr;
        for (const Shader::BoundStage& stage : bound_stages) {
            last = stage.info != nullptr ? stage.info : last;
        }
        buffer_cache.SetCensusDispatch(
            dispatch_queue != 0 ? VideoCore::BindingCensusContext::kComputeQueueDispatch
                                : VideoCore::BindingCensusContext::kGraphicsQueueDispatch,
            last != nullptr ? last->pgm_hash : 0);
        VideoCore::g_census_vs.store(0, std::memory_order_relaxed);
        VideoCore::g_census_args.store(0, std::memory_order_relaxed);
    }
    bind.asc_tick = 0;
    bind.asc_recorded = false;
    bind.dispatch_args_address = indirect ? address + offset : 0;
    bind.dispatch_args_size = indirect ? size : 0;

    // The chain of consecutive dispatches of one guest run.
    const bool chained =
        dispatch_run != 0 && scheduler.GetRecordingWorker() != nullptr && !Scheduler::t_lane_mode;
    dispatch_chain = chained ? dispatch_chains.Begin(dispatch_run, planned, !asc_capable,
                                                     ChainPosition(planned, !asc_capable))
                             : 0;
    // The chain is the barrier scope of the bindings; a demotion ends it.
    bind.dispatch_chain = dispatch_chain;
    bind.dispatch_number = dispatch_epoch;
    struct ChainScope {
        ResourceBinder& bind;
        ~ChainScope() {
            bind.dispatch_chain = 0;
            bind.dispatch_number = 0;
        }
    } chain_scope{bind};

    const u64 tick_before = StreamBatchId(0);
    {
        const auto lock = pipeline_cache.LockExclusiveServicing();
        const SplitStageView view{bound_stages, pipeline_cache.LentStateMutex()};
        if (indirect) {
            DispatchIndirectTail(pipeline, address, offset, size);
        } else {
            DispatchDirectTail(pipeline);
        }
    }
    const bool tick_same = StreamBatchId(0) == tick_before;
    dispatch_chain = bind.dispatch_chain;
    if (!asc_capable) {
        dispatch_chains.End(dispatch_run, dispatch_chain, 0, true, tick_same,
                            ChainPosition(0, true));
        dispatch_chain = 0;
        return;
    }

    // The epilogue.
    const u32 stream = bind.asc_recorded ? 1 : 0;
    if (asc_lane && stream == 1) {
        scheduler.NoteLane(Scheduler::LaneNote::OnLane);
        LogLaneUse();
    } else if (asc_lane && planned == 1) {
        scheduler.NoteLane(Scheduler::LaneNote::PlannedOnMain);
        scheduler.LaneFallbackMain();
        if (VideoCore::g_lane_who) {
            VideoCore::LaneWhoKept(20, compute != nullptr ? compute->pgm_hash : 0);
        }
    }
    dispatch_chains.End(dispatch_run, dispatch_chain, stream, false, tick_same,
                        ChainPosition(stream, false));
    if (stream == 1) {
        const u64 segment = StreamBatchId(1);
        if (segment != 0 && compute != nullptr) {
            bind.NoteAscAccesses(*compute, segment);
        }
        ++asc_dispatches;
        if (asc_dispatches == 1) {
            LOG_INFO(Render_Vulkan,
                     "AscStream: first dispatch on the async-compute stream "
                     "(cs_{:08x}, queue {})",
                     compute != nullptr ? compute->pgm_hash : 0, dispatch_queue);
        }
        if ((asc_dispatches & 0xFFFF) == 0) {
            const AscDemotions& d = bind.asc_demotions;
            LOG_INFO(Render_Vulkan,
                     "AscStream: dispatches={} demoted_to_main={} "
                     "reasons[struct/written/read/args/gds/texel_image]={}/{}/{}/{}/{}/{} "
                     "main_flushes={}",
                     asc_dispatches, d.demoted_to_main, d.reasons[1], d.reasons[2], d.reasons[3],
                     d.reasons[4], d.reasons[5], d.reasons[6], d.main_flushes);
        }
    }
    bind.asc_candidate = 0;
    bind.asc_recorded = false;
    dispatch_chain = 0;
    bind.dispatch_args_address = 0;
    bind.dispatch_args_size = 0;
    scheduler.SwitchStream(0);
}

} // namespace Vulkan
