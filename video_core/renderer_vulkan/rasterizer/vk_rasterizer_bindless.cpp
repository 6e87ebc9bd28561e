/*
 * Answers the bindless table's and the material layer's questions from the texture cache,
 * scheduler and device, then gives the rasterizer entry points that drive the two. A resolve goes
 * through a request: the fragment stage's image and sampler descriptors are gathered first, the
 * vertex stage's after them, and the table or the materials turn the list into slot indices,
 * calling back into the services here. Images travel as plain slot numbers and Vulkan handles as
 * 64-bit words, cast back at the edges. The process-wide descriptor sets must be set up before the
 * first table is built, because its limits are read from them.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"

#include <cstring>

#include "common/switches.h"
#include "core/startup_switches.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_tick_retired.h"
#include "video_core/texture_cache/tex_table_records.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// The environment is read on the first call only, since the value sits in a function static; a
// later change of the variable has no effect in the running process.
int A2MatMemoMode() {
    static const int mode = Common::Switch::Number(Common::Switch::Env("ORVANE_A2_MAT_MEMO"), 0);
    return mode;
}

// Hands out pointers to the process-wide texture table and its counters, not copies, so the
// materials see the same generation that KillTable advances. The epoch span is empty unless the
// table runs in its V2 form, so its size has to be looked at before indexing.
A2TableEnv RasterizerTableEnv() {
    namespace T = VideoCore::TexTable;
    return A2TableEnv{.records = &T::Table(),
                      .gen = &T::g_gen,
                      .kills = &T::g_kills,
                      .epochs = T::V2() ? std::span<std::atomic<u32>>{T::g_img_ep}
                                        : std::span<std::atomic<u32>>{},
                      .mode = T::Mode()};
}

// The table's limits: the small table's counts when the process's tables
// are the small kind (made before the table, see BindlessState).
BindlessTable::Limits TableLimits() {
    // The image count per block comes from the shader recompiler in either case. The slot counts
    // are replaced only for a ready, small set of tables; otherwise they keep the defaults of
    // Limits.
    BindlessTable::Limits limits{.block_images = static_cast<u32>(Shader::g_bl_img_max)};
    const Bindless::State& state = Bindless::G();
    if (state.ready && state.shape.small) {
        limits.image_slots = state.shape.images;
        limits.sampler_slots = state.shape.samplers;
        limits.small = true;
    }
    return limits;
}

} // namespace

// Members are initialised in the order the class declares them, so `table` and `materials` receive
// *this before `textures`, `scheduler` and the other references are bound. Their constructors may
// keep the reference but must not call a service through it. `materials` also takes `table`, so
// `table` has to stay declared first.
RasterizerBindless::RasterizerBindless(const Instance& instance_, Scheduler& scheduler_,
                                       VideoCore::TextureCache& textures_,
                                       const u32* border_register_,
                                       std::function<void()> close_run_)
    : table{*this, TableLimits()}, materials{table, *this, RasterizerTableEnv(), A2MatMemoMode()},
      instance{instance_}, scheduler{scheduler_}, textures{textures_},
      border_register{border_register_}, close_run{std::move(close_run_)} {}

// The callback may be empty, and calling an empty std::function throws, hence the test.
void RasterizerBindless::CloseNativeRun() {
    if (close_run) {
        close_run();
    }
}

u64 RasterizerBindless::MetadataGeneration() {
    return textures.MetadataGeneration();
}

u64 RasterizerBindless::SamplerGeneration() {
    return textures.SamplerGeneration();
}

u64 RasterizerBindless::PreparedGeneration() {
    return textures.StructureGeneration();
}

// Returns false and leaves `facts` untouched when the slot no longer holds a live image, so the
// caller must check the result before reading them. An owner of ~0u means that no stencil link
// exists.
bool RasterizerBindless::Facts(u32 id, BindlessImageFacts& facts) {
    const Common::SlotId slot{id};
    if (!textures.IsImageLive(slot)) {
        return false;
    }
    const VideoCore::Image& image = textures.GetImage(slot);
    facts = BindlessImageFacts{
        .uid = image.uid,
        .flags = image.flags,
        .depth_linked = image.stencil_owner != ~0u,
        .backing = reinterpret_cast<u64>(image.backing),
        .layout_version = image.backing != nullptr ? image.backing->state_version : 0,
        .overlap_version = image.overlap_counter.load(std::memory_order_acquire),
    };
    return true;
}

void RasterizerBindless::StampHit(u32 id) {
    StampImage(id);
}

// Does two things: it sets the image's access tick to the cache's current age and then marks it as
// bound through StampUse. A dead slot is ignored, so ids kept from earlier may be passed.
void RasterizerBindless::StampImage(u32 id) {
    const Common::SlotId slot{id};
    if (!textures.IsImageLive(slot)) {
        return;
    }
    VideoCore::Image& image = textures.GetImage(slot);
    image.access_tick = textures.AgeTick();
    StampUse(id);
}

// The lighter stamp: it touches the image under the cache lock but leaves access_tick alone. It
// repeats the liveness test because callers such as Find reach it without going through
// StampImage.
void RasterizerBindless::StampUse(u32 id) {
    const Common::SlotId slot{id};
    if (!textures.IsImageLive(slot)) {
        return;
    }
    VideoCore::TextureCache::CacheLock lock{textures};
    textures.TouchBoundImage(textures.GetImage(slot));
}

// Has three outcomes: `null_image` when the descriptor describes nothing usable, `refused` when an
// image exists or was sought but cannot be bound this way now, and otherwise a filled result with
// view, layout and facts. The image is left in a read-only layout only in the last case.
BindlessFound RasterizerBindless::Find(const BindlessImageRequest& request) {
    AmdGpu::Image sharp{};
    // The request's words may be fewer than the descriptor type holds. The assertion keeps the
    // copy inside `sharp`, and the words it does not reach stay zero from the initialisation.
    static_assert(sizeof(sharp) >= sizeof(request.tsharp));
    std::memcpy(&sharp, request.tsharp.data(), sizeof(request.tsharp));
    Shader::ImageResource resource{};
    // Undoes the packing done in BindlessRequestBuilder::Add; a flag added there needs its
    // counterpart here, or the image is looked up with the wrong properties.
    resource.is_depth = (request.flags & BindlessDepth) != 0;
    resource.is_array = (request.flags & BindlessArray) != 0;
    resource.is_r128 = (request.flags & BindlessWide) != 0;
    resource.is_written = request.written;
    VideoCore::TextureCache::ImageDesc desc;
    desc.info = VideoCore::ImageInfo{sharp, resource};
    desc.view_info = VideoCore::ImageViewInfo{sharp, resource};
    desc.type = request.written ? VideoCore::TextureCache::BindingType::Storage
                                : VideoCore::TextureCache::BindingType::Texture;
    if (desc.info.guest_address == 0 || !textures.FitsDevice(desc.info)) {
        // A T# the image rules refuse (absurd sizes, unmapped pages) or one
        // beyond what the device holds: the ordinary path binds the null
        // image for it.
        return BindlessFound{.null_image = true};
    }
    const Common::SlotId id = textures.FindImage(desc);
    if (!id) {
        return BindlessFound{.refused = true};
    }
    VideoCore::Image& image = textures.GetImage(id);
    StampUse(id.index);
    // A stencil link counts only while the owner's slot is live, the owner is registered and its
    // uid matches the stored one. The uid matters because a slot can be reused: if slot 7 was
    // linked with uid 40 and now holds uid 55, the link is stale. A valid link refuses the image.
    if (image.stencil_owner != ~0u) {
        const Common::SlotId owner{image.stencil_owner};
        if (textures.IsImageLive(owner) &&
            (textures.GetImage(owner).flags & VideoCore::Registered) != 0 &&
            textures.GetImage(owner).uid == image.stencil_owner_uid) {
            return BindlessFound{.refused = true};
        }
        // Drops the stale link so that the facts taken below report no depth link, and advances
        // the global image epoch because the image's state has changed.
        image.stencil_owner = ~0u;
        image.stencil_owner_uid = 0;
        VideoCore::g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    // An image in use as a target or storage, or one that was replaced, is refused before Transit
    // below, so its layout is not pulled away from that other use.
    if ((image.bind_flags & (BindFlag::Target | BindFlag::Replaced | BindFlag::Storage)) != 0) {
        return BindlessFound{.refused = true};
    }
    VideoCore::ImageView& view = textures.FindTexture(id, desc);
    const bool depth = desc.info.props.is_depth != 0;
    image.Transit(depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                        : vk::ImageLayout::eShaderReadOnlyOptimal,
                  vk::AccessFlagBits2::eShaderRead, {});
    image.usage |= ImageUse::AsTexture;
    const u64 start = desc.info.guest_address;
    const u64 end = start + desc.info.guest_size;
    // The layout is read after the transition, so it is the one the view will be sampled in.
    // `covers` is 1 when the requested range lies inside the image's: a request at 0x1000 of 0x800
    // bytes ends at 0x1800 and fits an image at 0x1000 of 0x1000 bytes, while one of 0x1800 bytes
    // ends at 0x2800 and gives 0.
    BindlessFound found{
        .image_id = id.index,
        .view = reinterpret_cast<u64>(static_cast<VkImageView>(view.image_view.get())),
        .layout = static_cast<u32>(image.backing->state.layout),
        .covers = static_cast<u8>(start >= image.info.guest_address &&
                                          end <= image.info.guest_address + image.info.guest_size
                                      ? 1
                                      : 0),
    };
    // Taken last, so the facts describe the image after the link reset and the transition, not the
    // state it was found in.
    Facts(id.index, found.facts);
    return found;
}

// The border value is read through the pointer on every call, so it follows the register's current
// contents; without a register it is 0. Both cache calls get the same descriptor and border, which
// is what ties `lru_id` to the returned sampler.
u64 RasterizerBindless::Sampler(const std::array<u32, 4>& ssharp, u64& lru_id) {
    AmdGpu::Sampler sharp{};
    std::memcpy(&sharp, ssharp.data(), sizeof(ssharp));
    const u64 border = border_register != nullptr ? *border_register : 0;
    const vk::Sampler sampler = textures.GetSampler(sharp, border);
    lru_id = textures.SamplerLruId(sharp, border);
    return reinterpret_cast<u64>(static_cast<VkSampler>(sampler));
}

bool RasterizerBindless::TouchSamplers(std::span<const u64> lru_ids, u64 generation) {
    return textures.TouchSamplers(lru_ids, generation);
}

// Makes the same cache call as TouchSamplers; the material layer's interface asks for it under
// this second name.
bool RasterizerBindless::TouchSamplersIfCurrent(std::span<const u64> lru_ids, u64 generation) {
    return textures.TouchSamplers(lru_ids, generation);
}

// A write is dropped without notice when the descriptor tables are not ready or the slot lies past
// the image count. `copy` is used as an index directly, so the caller must keep it within the
// existing sets.
void RasterizerBindless::WriteImage(u32 copy, u32 slot, u64 view, u32 layout) {
    const Bindless::State& state = Bindless::G();
    if (!state.ready || slot >= state.shape.images) {
        return;
    }
    Bindless::WriteImage(instance.GetDevice(), state.sets[copy], slot,
                         vk::ImageView{reinterpret_cast<VkImageView>(view)},
                         static_cast<vk::ImageLayout>(layout));
}

// The same rule as WriteImage, but the bound is the sampler count, which is separate from the
// image count.
void RasterizerBindless::WriteSampler(u32 copy, u32 slot, u64 sampler) {
    const Bindless::State& state = Bindless::G();
    if (!state.ready || slot >= state.shape.samplers) {
        return;
    }
    Bindless::WriteSampler(instance.GetDevice(), state.sets[copy], slot,
                           vk::Sampler{reinterpret_cast<VkSampler>(sampler)});
}

void RasterizerBindless::ResetCopy(u32 copy) {
    const Bindless::State& state = Bindless::G();
    if (state.ready) {
        Bindless::ResetCopy(instance.GetDevice(), state, copy);
    }
}

bool RasterizerBindless::TickDone(u64 tick) {
    return TickRetired(scheduler, tick);
}

u64 RasterizerBindless::CurrentTick() {
    return scheduler.CurrentTick();
}

// Advances the generation that RasterizerTableEnv exposes, with acquire-release order so that
// readers of the new value also see what was written before it. The kill count orders nothing and
// can be relaxed.
void RasterizerBindless::KillTable() {
    VideoCore::TexTable::g_gen.fetch_add(1, std::memory_order_acq_rel);
    VideoCore::TexTable::g_kills.fetch_add(1, std::memory_order_relaxed);
    AmdGpu::LeanStats::BackBlock().back.Add(AmdGpu::LeanStats::Back::TexKills);
}

u64 RasterizerBindless::GcTick() {
    return textures.GcTick();
}

u64 RasterizerBindless::AgeTick() {
    return textures.AgeTick();
}

bool RasterizerBindless::Traits(u32 id, A2ImageTraits& traits) {
    const Common::SlotId slot{id};
    if (!textures.IsImageLive(slot)) {
        return false;
    }
    const VideoCore::Image& image = textures.GetImage(slot);
    traits = A2ImageTraits{.usage = image.usage,
                           .bind_flags = image.bind_flags,
                           .samples = image.info.num_samples,
                           .depth = image.info.props.is_depth != 0};
    return true;
}

// Records the table generation on the image together with the low 16 bits of its id: id 0x00030012
// is stored as slot 0x0012. A dead image is skipped.
void RasterizerBindless::NoteTableStamp(u32 id, u64 gen) {
    const Common::SlotId slot{id};
    if (textures.IsImageLive(slot)) {
        VideoCore::Image& image = textures.GetImage(slot);
        image.tex_table_stamp = gen;
        image.tex_table_slot = id & 0xFFFF;
    }
}

} // namespace Vulkan

// --- the rasterizer's side ------------------------------------------------------

namespace Vulkan {

namespace {

constexpr u32 kBindlessBorderRegister = 0xA020; // TA_BC_BASE_ADDR

// Gathers descriptors in the order stages are added. Entries are not merged, so two resources with
// equal descriptors yield two entries, and resource i of the first stage stays entry i.
struct BindlessRequestBuilder {
    std::vector<BindlessImageRequest> images;
    std::vector<std::array<u32, 4>> samplers;

    void Add(const Shader::Info& info) {
        for (const Shader::ImageResource& resource : info.images) {
            const AmdGpu::Image sharp = resource.GetSharp(info);
            BindlessImageRequest request{};
            std::memcpy(request.tsharp.data(), &sharp, sizeof(request.tsharp));
            request.flags = (resource.is_depth ? BindlessDepth : 0) |
                            (resource.is_array ? BindlessArray : 0) |
                            (resource.is_r128 ? BindlessWide : 0);
            request.written = resource.is_written;
            images.push_back(request);
        }
        for (const Shader::SamplerResource& resource : info.samplers) {
            const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(resource, info);
            std::array<u32, 4> words{};
            std::memcpy(words.data(), &sharp, sizeof(words));
            samplers.push_back(words);
        }
    }
};

} // namespace

// Builds the state on first use and returns the same object afterwards. The border pointer aims
// into the live register array, so later register writes are seen. The callback captures this
// rasterizer, which therefore must outlive the object.
RasterizerBindless& Rasterizer::BindlessState() {
    if (!bindless) {
        // The tables first: the table's limits follow their kind.
        if (instance.IsNativeBindless()) {
            Bindless::Init(instance.GetPhysicalDevice(), instance.GetDevice());
        }
        const u32* border =
            liverpool != nullptr ? &Registers().reg_array[kBindlessBorderRegister] : nullptr;
        bindless = std::make_unique<RasterizerBindless>(instance, scheduler, texture_cache, border,
                                                        [this] { A2CloseNativeRun(); });
    }
    return *bindless;
}

// An explicit `stage` wins over the pipeline's fragment stage, and a null pipeline leaves just
// what was passed in. `views`, `samplers` and `image_ids` may be null when the caller does not
// want them; `indices` is handed to the table as it is.
bool Rasterizer::BindlessResolve(const GraphicsPipeline* pipeline, u32* indices,
                                 vk::ImageView* views, vk::Sampler* samplers, u32& image_count,
                                 u32& sampler_count, bool may_rotate, const Shader::Info* stage,
                                 Common::SlotId* image_ids, const Shader::Info* vertex_stage) {
    image_count = 0;
    sampler_count = 0;
    RasterizerBindless& state = BindlessState();
    const Shader::Info* fragment = stage != nullptr || pipeline == nullptr
                                       ? stage
                                       : pipeline->GetStage(Shader::LogicalStage::Fragment);
    const Shader::Info* vertex = nullptr;
    if (Shader::g_native_bindless_vs) {
        vertex = vertex_stage != nullptr || pipeline == nullptr
                     ? vertex_stage
                     : pipeline->GetStage(Shader::LogicalStage::Vertex);
        // A vertex stage with no images and no samplers adds nothing to the request, so it is
        // treated as absent.
        if (vertex != nullptr && vertex->images.size() + vertex->samplers.size() == 0) {
            vertex = nullptr;
        }
    }
    BindlessRequestBuilder builder;
    if (fragment != nullptr) {
        builder.Add(*fragment);
    }
    // Taken before the vertex stage is added, these counts mark where its entries begin. With 3
    // fragment and 2 vertex images, fragment_images is 3, the list holds 5, and entries 3 and 4
    // belong to the vertex stage.
    const u32 fragment_images = static_cast<u32>(builder.images.size());
    const u32 fragment_samplers = static_cast<u32>(builder.samplers.size());
    if (vertex != nullptr) {
        builder.Add(*vertex);
    }
    // The table writes into these fixed arrays, so its output counts must not exceed kBlock; the
    // loops below rely on that.
    std::array<u64, BindlessTable::kBlock> view_words{};
    std::array<u64, BindlessTable::kBlock> sampler_words{};
    std::array<u32, BindlessTable::kBlock> ids{};
    BindlessTable::Output out{.indices = indices,
                              .views = view_words.data(),
                              .samplers = sampler_words.data(),
                              .image_ids = ids.data()};
    // `has_stage` lets the table tell a missing fragment stage from one that simply uses no
    // resources, as both give fragment counts of 0.
    const BindlessTable::Request request{.images = builder.images,
                                         .samplers = builder.samplers,
                                         .fragment_images = fragment_images,
                                         .fragment_samplers = fragment_samplers,
                                         .has_stage = fragment != nullptr};
    const bool resolved = state.table.Resolve(request, out, may_rotate);
    // The counts and handles are copied out even when the resolve failed, so only the return value
    // tells whether they may be used.
    image_count = out.image_count;
    sampler_count = out.sampler_count;
    for (u32 i = 0; i < out.image_count; ++i) {
        if (views != nullptr) {
            views[i] = vk::ImageView{reinterpret_cast<VkImageView>(view_words[i])};
        }
        if (image_ids != nullptr) {
            image_ids[i] = Common::SlotId{ids[i]};
        }
    }
    for (u32 j = 0; samplers != nullptr && j < out.sampler_count; ++j) {
        samplers[j] = vk::Sampler{reinterpret_cast<VkSampler>(sampler_words[j])};
    }
    return resolved;
}

bool Rasterizer::BindlessRotate() {
    return BindlessState().table.Rotate();
}

// Commit picks the copy of the table to use, and its number selects the matching descriptor set.
vk::DescriptorSet Rasterizer::A2BindlessCommit() {
    const u32 copy = BindlessState().table.Commit();
    return Bindless::G().sets[copy];
}

// Tries the remembered result for the pipeline and the three keys. On success the ids are appended
// to `image_ids`, which is not cleared first; on failure it is left as it was.
bool Rasterizer::A2MaterialMemo(const GraphicsPipeline* pipeline, u64 key0, u64 key1, u32 key2,
                                u32* indices, u32& image_count, u32& sampler_count,
                                std::vector<Common::SlotId>& image_ids) {
    std::vector<u32> ids;
    if (!BindlessState().materials.Memo(pipeline, key0, key1, key2, indices, image_count,
                                        sampler_count, ids)) {
        return false;
    }
    for (const u32 id : ids) {
        image_ids.push_back(Common::SlotId{id});
    }
    return true;
}

// Does the full resolve through the material layer, with the same key triple that A2MaterialMemo
// takes. Unlike BindlessResolve it does not fall back to the pipeline's stages: a null pipeline or
// fragment stage fails at once. Ids are appended only on success.
bool Rasterizer::A2ResolveMaterial(const GraphicsPipeline* pipeline, const Shader::Info* stage,
                                   u32* indices, u32& image_count, u32& sampler_count,
                                   std::vector<Common::SlotId>& image_ids, u64 key0, u64 key1,
                                   u32 key2, const Shader::Info* vertex_stage) {
    if (pipeline == nullptr || stage == nullptr) {
        return false;
    }
    BindlessRequestBuilder builder;
    builder.Add(*stage);
    const u32 fragment_images = static_cast<u32>(builder.images.size());
    const u32 fragment_samplers = static_cast<u32>(builder.samplers.size());
    if (Shader::g_native_bindless_vs && vertex_stage != nullptr) {
        builder.Add(*vertex_stage);
    }
    const BindlessTable::Request request{.images = builder.images,
                                         .samplers = builder.samplers,
                                         .fragment_images = fragment_images,
                                         .fragment_samplers = fragment_samplers};
    std::vector<u32> ids;
    if (!BindlessState().materials.Resolve(pipeline, request, indices, image_count, sampler_count,
                                           ids, key0, key1, key2)) {
        return false;
    }
    for (const u32 id : ids) {
        image_ids.push_back(Common::SlotId{id});
    }
    return true;
}

void Rasterizer::A2TexTableTouch() {
    BindlessState().materials.TableTouch();
}

// Strips the slot ids down to plain indices, the form the material layer works with. A count of 0
// passes an empty list and never reads `ids`.
void Rasterizer::Q4NoteMaterial(const Common::SlotId* ids, u32 count) {
    std::vector<u32> indices;
    for (u32 i = 0; i < count; ++i) {
        indices.push_back(ids[i].index);
    }
    BindlessState().materials.NoteMaterial(indices);
}

} // namespace Vulkan
