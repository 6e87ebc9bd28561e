// The preparation of native colour variants (the rules are in
// vk_native_colour.cpp, the thread that builds them in
// vk_native_colour_compiler.cpp): eligibility once per pipeline, a slot
// claimed per vertex-input layout at most once per 2 ms, the attribute
// records, the fetch-shader check, the key rebuilt from the registers, both
// stages recompiled in native-emit mode, and the job queued.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_dump.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using L = Shader::LogicalStage;

// Steady time rather than wall time, so that a clock adjustment cannot stretch or shorten the
// interval the claim throttle measures.
u64 ColourNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Parsed on the first call and kept for the life of the process. An empty optional means no
// filter: the eligibility step then skips the bisect test altogether.
const std::optional<NativeColourBisect>& ColourBisect() {
    static const std::optional<NativeColourBisect> bisect =
        ParseNativeColourBisect(Common::Switch::Env("ORVANE_NATIVE_COLOUR_BISECT"));
    return bisect;
}

// ORVANE_NATIVE_COLOUR_WAIT: a preparation that queued a variant waits
// until the compiler has built it, so that the draw it was prepared for
// already finds it (a diagnostic switch: the draw path then waits for
// pipeline creation). Off unless it begins with "1".
bool ColourWaitForBuild() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_NATIVE_COLOUR_WAIT"));
    return on;
}

// Read once. When set, and the variant is bindless, PrepareNativeColourLocked takes the sampler
// and sampled-image bindings out of the job's list and hands over a bit mask of their numbers
// instead.
bool ColourSparseLayout() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_NATIVE_SPARSE_LAYOUT"));
    return on;
}

// True as soon as one vertex buffer is used with an 8-bit or 16-bit type. used_types is a bit set,
// so a buffer read both as U8 and as a wider type still counts. The bisect filter and the dump
// claim both select by this.
bool ColourNarrowVertexBuffer(const Shader::Info& vs) {
    constexpr u32 narrow =
        static_cast<u32>(Shader::IR::Type::U8) | static_cast<u32>(Shader::IR::Type::U16);
    for (const Shader::BufferResource& buffer : vs.buffers) {
        if ((static_cast<u32>(buffer.used_types) & narrow) != 0) {
            return true;
        }
    }
    return false;
}

// Counts resource entries of one stage, with an absent stage as 0. The sum over both stages must
// later equal the end of the derived binding list.
u32 ColourResourceCount(const Shader::Info* info) {
    return info == nullptr ? 0
                           : static_cast<u32>(info->buffers.size() + info->images.size() +
                                              info->samplers.size());
}

} // namespace

// Writes the native SPIR-V beside a plain compile of the same stage. The plain half is translated
// from code_copy, so the call has to come while code_copy still holds this stage's code, and
// outside the NativeEmitScope, or both halves would be native.
void PipelineCache::DumpNativeColourStage(Shader::Stage stage, const char* prefix, u64 hash,
                                          u64 address, const AmdGpu::Regs& regs, u32 lo,
                                          const Shader::Info& cached,
                                          const Shader::Backend::Bindings& stage_bindings,
                                          std::span<const u32> native) {
    const std::string& folder = NativeColourDumpFolder();
    const bool fetch_attributes = fetch_data != nullptr && !fetch_data->attributes.empty();
    // The claim is decided before the second translation, so a stage that is not to be dumped does
    // not pay for one.
    if (!NativeColourDumpClaim(folder, stage == Shader::Stage::Vertex, fetch_attributes,
                               ColourNarrowVertexBuffer(cached))) {
        return;
    }
    NativeColourDumpPair(folder, hash, prefix, native, [&] {
        const L l_stage = stage == Shader::Stage::Vertex ? L::Vertex : L::Fragment;
        Shader::Info info{
            stage, l_stage, hash, address, {&regs.reg_array[lo + Reg::UserDataFromLo], 16}};
        info.RefreshFlatBuf();
        // Takes over the choice made for the cached shader, so that the plain half is translated
        // under the same DMA decision as the native one.
        info.dma_decision = !cached.translated_without_dma;
        Shader::RuntimeInfo runtime = runtime_infos[static_cast<size_t>(l_stage)];
        // Starts from the binding state the native compile of this stage began with, not the state
        // it ended in. Otherwise the plain half of the vertex stage would be numbered differently
        // from its native half.
        Shader::Backend::Bindings bindings = stage_bindings;
        // The native program's IR can go at this point: its result already lives in the caller's
        // SPIR-V vector.
        pools->ReleaseContents();
        try {
            const Shader::IR::Program program =
                Shader::TranslateProgram(code_copy, *pools, info, runtime, profile);
            return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        } catch (const Common::Refusal&) {
            // The plain half of the pair is left empty.
            return std::vector<u32>{};
        }
    });
}

void PipelineCache::PrepareNativeColour(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
                                        const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    // The pointer is fetched under the lock but waited on after the lock is released, so a
    // diagnostic wait for pipeline creation does not keep the cache locked. It stays null until a
    // first job has created the compiler.
    NativeColourCompiler* compiler = nullptr;
    {
        const auto lock = LockExclusiveServicing();
        PrepareNativeColourLocked(pipeline, regs, derived);
        compiler = native_colour_compiler.get();
    }
    if (compiler != nullptr && ColourWaitForBuild()) {
        compiler->WaitIdle();
    }
}

void PipelineCache::PrepareNativeColourRefreshed(
    GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
    const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    NativeColourCompiler* compiler = nullptr;
    {
        const auto lock = LockExclusiveServicing();
        // For callers whose registers may have moved on: the lookup is repeated under the same
        // lock as the preparation, and a different pipeline means that these registers cannot
        // rebuild this one's key.
        if (GraphicsLookupLocked(regs) != &pipeline) {
            return;
        }
        PrepareNativeColourLocked(pipeline, regs, derived);
        compiler = native_colour_compiler.get();
    }
    if (compiler != nullptr && ColourWaitForBuild()) {
        compiler->WaitIdle();
    }
}

void PipelineCache::PrepareNativeVariantRefreshed(GraphicsPipeline& pipeline,
                                                  const AmdGpu::Regs& regs) {
    const auto lock = LockExclusiveServicing();
    // The attempted flag is tested first, which spares the key lookup for a pipeline that has
    // already had its try.
    if (pipeline.native_variant_attempted || GraphicsLookupLocked(regs) != &pipeline) {
        return;
    }
    PrepareNativeVariantLocked(pipeline, regs);
}

void PipelineCache::WaitNativeColourIdle() {
    if (native_colour_compiler != nullptr) {
        native_colour_compiler->WaitIdle();
    }
}

// The flag is set under the lock before the compiler is stopped. A preparation that takes the lock
// later sees it and neither queues a job nor creates a new compiler, even if none existed yet.
// Stop itself runs without the lock.
void PipelineCache::StopNativeColourCompiler() {
    NativeColourCompiler* compiler = nullptr;
    {
        const auto lock = LockExclusiveServicing();
        native_colour_stopped = true;
        compiler = native_colour_compiler.get();
    }
    if (compiler != nullptr) {
        compiler->Stop();
    }
}

// Runs with the exclusive servicing lock held, because it rewrites the cache's shared
// graphics_key, infos, runtime_infos and code_copy. The pipeline state goes from unchecked to
// eligible or refused once. After that each call may claim one slot. A claimed slot's key is not
// cleared here, whichever way the function returns, so each exit after the claim uses the slot up.
void PipelineCache::PrepareNativeColourLocked(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
                                              const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    NativeColourVariants& colour = pipeline.native_colour;
    const u8 state = colour.state.load(std::memory_order_acquire);
    if (state == kColourRefused) {
        return;
    }
    const u64 key_hash = GraphicsKeyHash(pipeline.Key());
    // The startup rules are the same for all pipelines, but the two patch flags depend on this
    // pipeline's program hashes, so they are filled in for each call. With shader patches disabled
    // the hash lookups are skipped.
    const NativeColourRules rules = [&] {
        NativeColourRules r = NativeColourRules::FromStartup();
        if (ShaderFiles::PatchShadersEnabled()) {
            const Shader::Info* fs = pipeline.GetStage(L::Fragment);
            const Shader::Info* vs = pipeline.GetStage(L::Vertex);
            r.fs_patched = fs != nullptr &&
                           ShaderFiles::HasAnyShaderPatch(fs->pgm_hash, Shader::Stage::Fragment);
            r.vs_patched = vs != nullptr &&
                           ShaderFiles::HasAnyShaderPatch(vs->pgm_hash, Shader::Stage::Vertex);
        }
        return r;
    }();
    // Refusal with a reason: of the pipeline before a claim, of the slot
    // after one.
    NativeColourSlot* claimed = nullptr;
    // Stores the pointer and not a copy of the text, so the reason must outlive the pipeline;
    // string literals and the rules' constant texts do. The message counter advances on every
    // refusal, logged or not, and is shared with the format and binding messages further down,
    // which compare it with a limit of their own.
    const auto refuse = [&](const char* reason) {
        colour.refusal.store(reason, std::memory_order_release);
        if (claimed != nullptr) {
            claimed->state.store(kSlotRefused, std::memory_order_release);
            g_nc_claims[kRefusedWithReason].fetch_add(1, std::memory_order_relaxed);
        }
        if (native_colour_messages++ < kNativeColourRefusalLines &&
            Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan, "NativeColour: pipeline {:#x} not eligible ({})", key_hash,
                     reason);
        }
    };

    // Eligibility, once per pipeline.
    if (state == kColourUnchecked) {
        StageInfos stage_infos{};
        for (size_t i = 0; i < stage_infos.size(); ++i) {
            stage_infos[i] = pipeline.GetStage(static_cast<L>(i));
        }
        // Filled by the rule check and stored before the state. The release store of the state
        // publishes it, so the relaxed order is enough for a reader that acquires the state first.
        bool untextured = false;
        // An empty view means eligible; otherwise it holds the reason.
        const std::string_view reason =
            NativeColourRefusal(regs[Reg::VgtShaderStagesEn], stage_infos, rules, untextured);
        if (!reason.empty()) {
            colour.untextured.store(untextured, std::memory_order_relaxed);
            colour.state.store(kColourRefused, std::memory_order_release);
            // The reasons are constant texts of the rules.
            refuse(reason.data());
            return;
        }
        if (const auto& bisect = ColourBisect()) {
            const Shader::Info* vs = stage_infos[static_cast<size_t>(L::Vertex)];
            const Shader::Info* fs = stage_infos[static_cast<size_t>(L::Fragment)];
            // Keeps a pipeline with a narrow vertex buffer whose masked key hash matches. With
            // mask 0x3 and value 0x1, a hash ending in 5 is kept (5 & 3 = 1) and one ending in 6
            // is refused (6 & 3 = 2). A value with bits outside the mask matches nothing.
            const bool kept = !vs->buffers.empty() && ColourNarrowVertexBuffer(*vs) &&
                              (key_hash & bisect->mask) == bisect->value;
            if (!kept) {
                colour.refusal.store("bisect", std::memory_order_release);
                colour.state.store(kColourRefused, std::memory_order_release);
                return;
            }
            LOG_INFO(Render_Vulkan, "NativeColour: bisect keeps pipeline {:#x} (vs {:#x} ps {:#x})",
                     key_hash, vs->pgm_hash, fs->pgm_hash);
        }
        // Later calls skip the whole block above and go straight to the slot search.
        colour.state.store(kColourEligible, std::memory_order_release);
    }

    // A slot for this layout.
    const u64 layout_key = NativeColourLayoutKey(derived);
    // This layout already has its slot, whether its variant is built, pending or refused, so there
    // is nothing to prepare.
    if (colour.Find(layout_key) != nullptr) {
        return;
    }
    NativeColourSlot* free_slot = nullptr;
    u32 slot_index = 0;
    // A key of 0 marks a free slot. The loop ends at the first one, and its index goes into the
    // job so that the compiler knows which slot to fill.
    for (u32 i = 0; i < kNativeColourSlots && free_slot == nullptr; ++i) {
        if (colour.slots[i].key.load(std::memory_order_acquire) == 0) {
            free_slot = &colour.slots[i];
            slot_index = i;
        }
    }
    // The throttle is asked only once a free slot is known, so a pipeline with all slots taken
    // does not use up a claim that another could have had. When the throttle declines, nothing has
    // been written yet and a later call can try the same layout again.
    if (free_slot == nullptr || !native_colour_throttle.TryClaim(ColourNowNs())) {
        return;
    }
    // The key is stored last and with release order: a reader that acquires the key then also sees
    // the claimed state and the null variant, not what the slot held before.
    free_slot->state.store(kSlotClaimed, std::memory_order_relaxed);
    free_slot->variant.store(nullptr, std::memory_order_relaxed);
    free_slot->key.store(layout_key, std::memory_order_release);
    // From this line on, refuse marks the slot and counts it, while the pipeline stays eligible
    // for other layouts.
    claimed = free_slot;
    g_nc_claims[kClaimed].fetch_add(1, std::memory_order_relaxed);

    // Attribute records.
    Shader::NativeEmit attributes{};
    // Clamped to the capacity of the attributes array, so that a larger count cannot make the loop
    // read past its end.
    const u32 attribute_count =
        std::min(derived.attribute_count, AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes);
    for (u32 i = 0; i < attribute_count; ++i) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = derived.attributes[i];
        // Only per-vertex data at locations 0 to 15 is recorded. The check also bounds the array
        // index and the shift below.
        if (attribute.per_instance != 0 || attribute.location >= 16) {
            refuse("instanced / location");
            return;
        }
        const vk::Format format = static_cast<vk::Format>(attribute.vk_format);
        const std::optional<NativeColourFormat> pulled = NativeColourFormatOf(format);
        // A known format with a bit width of 0 is still accepted unless the diagnostic bit
        // excludes it. This exit does not go through refuse: the slot stays claimed with a null
        // variant, and the outcome is counted under kVertexFormat.
        if (!pulled || (pulled->bits == 0 && (rules.diag & NativeColourDiag::kPackedNotPulled))) {
            if (native_colour_messages++ < kNativeColourFormatLines) {
                LOG_INFO(Render_Vulkan, "NativeColour: pipeline {:#x} vertex format {} not pulled",
                         key_hash, vk::to_string(format));
            }
            g_nc_claims[kVertexFormat].fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Shader::NativeEmit::Attribute& record = attributes.attributes[attribute.location];
        record.kind = pulled->kind;
        record.bit_width = pulled->bits;
        record.components = pulled->components;
        record.present = true;
        record.stride = attribute.stride;
        // One bit per location for attributes that keep their ordinary fetch; location 3 sets 0x8.
        // The record is filled in either case.
        if (NativeColourKeepsFetch(*pulled, rules.diag)) {
            attributes.fetch_mask |= 1u << attribute.location;
        }
    }

    // Fetch-shader check: every attribute the fetch subroutine loads has a
    // record of the same value class.
    const Shader::Info* const pipeline_vs = pipeline.GetStage(L::Vertex);
    if (const auto& fetch = pipeline.FetchShader(); fetch != nullptr && pipeline_vs != nullptr) {
        for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
            // The bound is tested before the index is used. Semantics 16 to 31 pass the bound but
            // fail on present, since the loop above records nothing past location 15.
            if (attribute.semantic > 31 || !attributes.attributes[attribute.semantic].present) {
                refuse("fetch attribute vs description");
                return;
            }
            // The class is taken from the buffer description after the format overrides, then
            // compared with that of the record. A mismatch, for example an integer against a
            // float, would have the shader interpret the pulled data differently from the ordinary
            // fetch.
            const AmdGpu::Buffer sharp =
                WithFormatOverrides(AttributeSharp(attribute, pipeline_vs->user_data), attribute);
            if (NativeColourClassOfSharp(sharp) !=
                NativeColourClassOfKind(attributes.attributes[attribute.semantic].kind)) {
                refuse("fetch attribute vs description");
                return;
            }
        }
    }

    // The cache's state rebuilt from the registers: it must be this
    // pipeline's.
    if (!RefreshGraphicsKey(regs) ||
        std::memcmp(&graphics_key, &pipeline.Key(), sizeof(graphics_key)) != 0) {
        refuse("key did not rebuild");
        return;
    }
    // Tested again because eligibility was settled once, possibly on an earlier call with other
    // register contents.
    if (regs[Reg::VgtShaderStagesEn] != 0) {
        refuse("stages at refresh");
        return;
    }
    if (infos[static_cast<size_t>(L::TessellationControl)] != nullptr ||
        infos[static_cast<size_t>(L::TessellationEval)] != nullptr ||
        infos[static_cast<size_t>(L::Geometry)] != nullptr) {
        refuse("extra stage at refresh");
        return;
    }
    const Shader::RuntimeInfo& vs_runtime = runtime_infos[static_cast<size_t>(L::Vertex)];
    const Shader::RuntimeInfo& fs_runtime = runtime_infos[static_cast<size_t>(L::Fragment)];
    if (vs_runtime.vs_info.rect_or_quad_list) {
        refuse("emulated primitive (generated tessellation)");
        return;
    }
    const Shader::Info* const fs = infos[static_cast<size_t>(L::Fragment)];
    const Shader::Info* const vs = infos[static_cast<size_t>(L::Vertex)];
    if (fs == nullptr || vs == nullptr) {
        refuse("program");
        return;
    }

    // The draw-id varying.
    s32 highest_output = -1;
    for (s32 i = 0; i < 32; ++i) {
        if (vs->Stores(static_cast<Shader::IR::Attribute>(
                static_cast<u32>(Shader::IR::Attribute::Param0) + static_cast<u32>(i)))) {
            highest_output = i;
        }
    }
    s32 highest_input = -1;
    for (u32 i = 0; i < std::min<u32>(fs_runtime.fs_info.input_count, 32); ++i) {
        // Goes by param_index and not by i, because an input's position in the list need not be
        // the parameter it reads.
        highest_input = std::max<s32>(highest_input, fs_runtime.fs_info.inputs[i].param_index);
    }
    const std::optional<u32> draw_id_location =
        NativeColourDrawIdLocation(highest_output, highest_input);
    if (!draw_id_location) {
        refuse("no free varying location");
        return;
    }

    // Bindings, the bindless decision and the native-emit settings.
    const u32 t = ColourResourceCount(fs) + ColourResourceCount(vs);
    const NativeVariantSwitches switches = NativeVariantSwitches::FromStartup();
    const u32 vbuf2 = static_cast<u32>(Shader::g_vbuf2);
    const bool bindless_mode = instance != nullptr && instance->IsNativeBindless();
    // Init must run before the state is read below, because tables.ready decides whether the
    // variant can be bindless.
    if (bindless_mode) {
        Bindless::Init(instance->GetPhysicalDevice(), instance->GetDevice());
    }
    const Bindless::State& tables = Bindless::G();
    const std::string_view bindless_reason = NativeColourBindlessRefusal(
        *vs, *fs,
        NativeColourBindlessFacts{.tables_ready = bindless_mode && tables.ready,
                                  .vertex_tables = Shader::g_native_bindless_vs,
                                  .block_images = static_cast<u32>(Shader::g_bl_img_max),
                                  .block_samplers = static_cast<u32>(Shader::g_bl_smp_max)});
    // A refusal here only turns bindless off. The variant is still prepared with ordinary
    // descriptors, and the reason travels with the job.
    const bool bindless = bindless_reason.empty();
    // The reasons are constant texts of the rules.
    const char* const bindless_refusal = bindless ? nullptr : bindless_reason.data();
    const bool bindless_vertex = bindless && (!vs->images.empty() || !vs->samplers.empty());
    Shader::NativeEmit settings =
        NativeColourEmit(t, rules.diag, *draw_id_location, static_cast<u32>(vs->pgm_hash), bindless,
                         switches, vbuf2);
    // NativeColourEmit returns fresh settings that know nothing of the vertex layout, so the
    // records and mask gathered above are put in afterwards.
    settings.attributes = attributes.attributes;
    settings.fetch_mask = attributes.fetch_mask;
    if (bindless_vertex) {
        settings.bindless_vertex = true;
        // Vertex resources are placed after the fragment stage's in the shared index range: with 3
        // fragment images, vertex image 0 has index 3.
        settings.bindless_image_base = static_cast<u32>(fs->images.size());
        settings.bindless_sampler_base = static_cast<u32>(fs->samplers.size());
    }
    if (bindless && tables.shape.small) {
        settings.bindless_image_count = tables.shape.images;
        settings.bindless_sampler_count = tables.shape.samplers;
        settings.bindless_switch = Bindless::SmallBySwitch(instance->GetFeatures());
    }

    // Both stages recompiled: fragment first, then vertex.
    StageModules variant_modules = modules;
    // Shared by both passes of the loop: the fragment stage takes its numbers first and the vertex
    // stage continues from where it ended. Swapping the stages would change the binding numbers.
    Shader::Backend::Bindings bindings{};
    struct StageRow {
        Shader::Stage stage;
        L l_stage;
        const char* prefix;
    };
    for (const StageRow row : {StageRow{Shader::Stage::Fragment, L::Fragment, "ps"},
                               StageRow{Shader::Stage::Vertex, L::Vertex, "vs"}}) {
        const Shader::Info* cached = infos[static_cast<size_t>(row.l_stage)];
        const u32 lo = ProgramRegister(row.stage);
        const u64 address = ProgramAddress(regs, lo);
        if (address == 0 || cached == nullptr) {
            refuse("program");
            return;
        }
        const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(address);
        if (!found.Found()) {
            refuse("program");
            return;
        }
        const u64 hash = found.info.Hash();
        // The length is in dwords, hence the factor of 4 for the byte count of the read. A failed
        // read refuses the slot instead of translating partial code.
        code_copy.resize(found.info.LengthDwords());
        if (!AmdGpu::GuestMemory::Read(address, code_copy.data(), code_copy.size() * 4)) {
            refuse("program");
            return;
        }
        Shader::Info info{
            row.stage, row.l_stage, hash, address, {&regs.reg_array[lo + Reg::UserDataFromLo], 16}};
        info.RefreshFlatBuf();
        info.dma_decision = !cached->translated_without_dma;
        // A copy for this translation, so that runtime_infos stays as the refresh left it for the
        // job.
        Shader::RuntimeInfo runtime = runtime_infos[static_cast<size_t>(row.l_stage)];
        // Saved before EmitSPIRV advances the bindings; the dump needs the starting point.
        const Shader::Backend::Bindings stage_bindings = bindings;
        std::vector<u32> spirv;
        try {
            // Lives only inside the try block, so native emission ends with it, also when the
            // recompiler throws. The plain compile in DumpNativeColourStage depends on that.
            const Shader::NativeEmitScope scope{settings};
            pools->ReleaseContents();
            const Shader::IR::Program program =
                Shader::TranslateProgram(code_copy, *pools, info, runtime, profile);
            spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        } catch (const Common::Refusal& refusal) {
            // Guest values the recompiler refuses: the ordinary pipeline
            // keeps drawing.
            Common::Refusals().variants.fetch_add(1, std::memory_order_relaxed);
            LOG_REFUSAL(Render_Vulkan, refusal,
                        fmt::format("NativeColour: {} shader {:#x}", row.stage, hash),
                        "the colour variant is not built");
            refuse("program refused");
            return;
        }
        // The job is given the cached infos, and its descriptor layout is derived from them. A
        // recompiled shader with other resources would read the wrong descriptors.
        if (!SameBindingLayout(info, *cached)) {
            refuse("native layout differs");
            return;
        }
        // Must stay inside this pass: the next stage overwrites code_copy.
        DumpNativeColourStage(row.stage, row.prefix, hash, address, regs, lo, *cached,
                              stage_bindings, spirv);
        ShaderFiles::DumpShader(spirv, hash, row.stage, kNativeColourPermutation, "native.spv");
        // Without a device the stages are still translated, checked and dumped, but no modules are
        // created.
        if (device) {
            const vk::ShaderModule module = CompileSPV(spirv, device);
            native_modules.push_back(module);
            SetObjectName(device, module, fmt::format("{}_{:#x}_native_colour", row.prefix, hash));
            variant_modules[static_cast<size_t>(row.l_stage)] = module;
        }
    }
    if (instance == nullptr || scheduler == nullptr) {
        // Nothing to build the variant on: the slot stays claimed.
        return;
    }

    // The job.
    auto job = std::make_unique<NativeColourJob>();
    // The pipeline is referred to by pointer and must outlive the job. The key, infos and runtime
    // infos are copied, because the next refresh rewrites the cache's members while the job may
    // still be waiting for the compiler thread.
    job->pipeline = &pipeline;
    job->slot = slot_index;
    job->key = graphics_key;
    job->infos = infos;
    job->runtime_infos = runtime_infos;
    job->fetch = fetch_data;
    job->modules = variant_modules;
    job->bindings = GraphicsPipeline::DeriveStageInputs(*instance, infos, runtime_infos, fetch_data,
                                                        job->sdata);
    job->vs_hash = vs->pgm_hash;
    job->ps_hash = fs->pgm_hash;
    // One past the last binding number in use: a last binding of 6 with a count of 1 gives 7. It
    // must equal t, or the native bindings, which were numbered from t in the shaders, would not
    // match this layout. A mismatch leaves the slot claimed and is counted under kRecordsBinding.
    const u32 end = job->bindings.empty()
                        ? 0
                        : job->bindings.back().binding + job->bindings.back().descriptorCount;
    if (end != t) {
        if (native_colour_messages++ < kNativeColourFormatLines) {
            LOG_WARNING(Render_Vulkan, "NativeColour: records binding {} vs {}", end, t);
        }
        g_nc_claims[kRecordsBinding].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const NativeColourBindings native = NativeColourBindingsOf(
        t, rules.diag, switches.ring, static_cast<u32>(switches.page_table), vbuf2);
    using Stage = vk::ShaderStageFlagBits;
    const auto append = [&](u32 binding, vk::ShaderStageFlags stages) {
        job->bindings.push_back(
            vk::DescriptorSetLayoutBinding{binding, vk::DescriptorType::eStorageBuffer, 1, stages});
    };
    const vk::ShaderStageFlags both = Stage::eVertex | Stage::eFragment;
    // The records and the first vertex buffer are part of every variant. The other bindings are
    // added only when the switches gave them a number, and the stage flags name the stages that
    // may access each one.
    append(native.records, both);
    append(native.vertex_buffer, Stage::eVertex);
    if (native.compare != NativeColourBindings::kNone) {
        append(native.compare, Stage::eVertex);
    }
    if (native.table != NativeColourBindings::kNone) {
        append(native.table, both);
    }
    if (native.page_report != NativeColourBindings::kNone) {
        append(native.page_report, both);
    }
    if (native.second_vertex_buffer != NativeColourBindings::kNone) {
        append(native.second_vertex_buffer, Stage::eVertex);
    }
    job->records_binding = native.records;
    // Optional entries keep kNone when their binding was not added.
    job->native_bindings = {native.vertex_buffer, native.table, native.second_vertex_buffer,
                            native.page_report};
    if (ColourSparseLayout() && bindless) {
        u64 mask = 0;
        bool fits = true;
        for (const vk::DescriptorSetLayoutBinding& binding : job->bindings) {
            if (binding.descriptorType != vk::DescriptorType::eSampler &&
                binding.descriptorType != vk::DescriptorType::eSampledImage) {
                continue;
            }
            // Each array element has its own bit: binding 5 with a count of 3 sets bits 5, 6 and
            // 7, which is 0xE0. A number of 64 or more has no bit in the mask; fits then stays
            // false, and the binding list is left as it was.
            for (u32 e = 0; e < binding.descriptorCount; ++e) {
                fits = fits && binding.binding + e < 64;
                mask |= fits ? u64{1} << (binding.binding + e) : 0;
            }
        }
        if (fits) {
            const auto served = [](const vk::DescriptorSetLayoutBinding& binding) {
                return binding.descriptorType == vk::DescriptorType::eSampler ||
                       binding.descriptorType == vk::DescriptorType::eSampledImage;
            };
            // The remaining bindings keep their numbers, so the list now has gaps, and the mask
            // records which numbers were taken out.
            job->bindings.erase(std::remove_if(job->bindings.begin(), job->bindings.end(), served),
                                job->bindings.end());
            job->sparse_layout_mask = mask;
        }
    }
    job->bindless = bindless;
    job->bindless_refusal = bindless_refusal;
    job->bindless_vertex = bindless_vertex;
    job->fetch_mask = attributes.fetch_mask;
    job->resources = fmt::format("fs {}b {}i {}s vs {}b {}i {}s", fs->buffers.size(),
                                 fs->images.size(), fs->samplers.size(), vs->buffers.size(),
                                 vs->images.size(), vs->samplers.size());
    // Read under the lock that StopNativeColourCompiler sets it under, so no job can be queued
    // after the stop flag is up. The unqueued job is freed on return.
    if (native_colour_stopped) {
        // The process is ending: nothing more is compiled.
        return;
    }
    // Created with the first job that gets this far, so a run that queues no variant has no
    // compiler.
    if (native_colour_compiler == nullptr) {
        native_colour_compiler = std::make_unique<NativeColourCompiler>(
            *instance, *scheduler, *desc_heap, profile, pipeline_cache);
    }
    g_nc_claims[kPushed].fetch_add(1, std::memory_order_relaxed);
    // Ownership passes to the compiler; the job must not be touched after this line.
    native_colour_compiler->Queue(std::move(job));
}

} // namespace Vulkan
