// Resource binding of the rasterizer: the buffers, images and samplers of
// each bound shader stage become descriptors, buffer-offset bytes of the
// push data and descriptor writes, numbered by one running binding number
// per pipeline (the stage's buffers, then its image descriptors, then its
// samplers), the numbering the SPIR-V back end and the pipeline layouts use.
//
// Per draw or dispatch: BeginResources empties the lists (and first copies
// pending stencil writebacks home), then BindBuffers and BindTextures run
// for every bound stage in stage order, then the draw pushes
// `descriptor_writes`, records `buffer_barriers` and, at its end, calls
// EndDraw. A draw the lists cannot describe is refused, never thrown out of
// here: Skipped() names the kind and one Warning line per kind says so.
//
// Everything runs on the thread that executes the rasterizer's draws.
#pragma once

#include <atomic>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_range.h"
#include "video_core/renderer_vulkan/binding/vk_asc_routing.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_tex_memo.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu

namespace VideoCore {
class BufferCache;
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class NeoIdDerive;

inline constexpr u32 kMaxDrawBuffers = 40;
inline constexpr u32 kMaxDrawImageDescriptors = 64;
inline constexpr u32 kMaxDrawImages = 64;

// Per-draw binding flags of an image (cleared when the draw ends) and the
// uses it has had.
namespace BindFlag {
inline constexpr u8 Sampled = 1;
inline constexpr u8 Target = 2;
inline constexpr u8 Replaced = 4;
inline constexpr u8 Storage = 8;
// Whether an image with these flags can be part of an A2 stretch: not a
// storage image, and not sampled while it is a render target.
inline constexpr bool StretchSafe(u8 flags) {
    return (flags & Storage) == 0 && (flags & (Sampled | Target)) != (Sampled | Target);
}
} // namespace BindFlag
namespace ImageUse {
inline constexpr u8 AsTexture = 1;
inline constexpr u8 AsStorage = 2;
inline constexpr u8 ColorTarget = 4;
inline constexpr u8 DepthTarget = 8;
} // namespace ImageUse

// Why a draw was refused.
enum class SkipKind : u32 {
    None = 0,
    TooManyBuffers,    // more than 40 buffer descriptors
    TooManyImages,     // more than 64 image and sampler descriptors
    TooManyDrawImages, // more than 64 images in the draw's list
    StorageAndTarget,  // an image written by a shader and rendered to
    DepthViewLevels,   // a depth target viewing more than one level
    UnusableTarget,    // a colour or depth target the image rules refuse
    Count,
};
// The Warning line of a kind ("" for None).
std::string_view SkipMessage(SkipKind kind);
// Logs the kind's line the first time it is seen in the process; returns
// whether it logged.
bool NoteSkippedDraw(SkipKind kind);

// The binding table of a graphics pipeline as ranges of binding numbers.
struct BindingRange {
    u16 first{};
    u16 count{};
};
// Drops, keeping the order of the others, the writes whose binding lies at
// or beyond the table the ranges span (the largest first + count); nothing
// happens for a dispatch, an empty write list or an empty table. The first
// 16 occurrences in the process are logged at Critical. Returns the number
// of writes dropped.
u32 CheckWrites(std::span<const BindingRange> ranges, std::vector<vk::WriteDescriptorSet>& writes,
                bool dispatching);
// The same against a table already spanned (0: no table).
u32 CheckWritesAgainst(u32 table, std::vector<vk::WriteDescriptorSet>& writes, bool dispatching);

// Buffer descriptors' ranges are cut to maxStorageBufferRange by
// ClampDescriptorRange (device/vk_descriptor_range.h).

// ORVANE_TRACE_SHADER's list: hexadecimal hashes (an optional "0x") separated
// by commas; parsing stops at the first other character after a number or at
// an empty item.
std::vector<u64> ParseTraceHashes(std::string_view text);

// A PS4 Pro ID buffer as a shader reads it: a two-sample R32_UINT image
// not bound for writing. ORVANE_NEO_IDBUF_DERIVE fills such images from the
// last two-sample depth target before they are read; without it,
// ORVANE_NEO_IDBUF_FILL clears them to its value (decimal, "0x"
// hexadecimal or leading-0 octal; -1, no fill, when unset or not a number).
bool IsNeoIdBuffer(const VideoCore::ImageInfo& info, bool storage);
s64 ParseIdFill(const char* text);

// The last image description built for every (logical stage, image
// resource index): reused while the T# and the resource's depth, array and
// written flags stay the same. ORVANE_DECODE_IMAGE_CACHE (on unless "0...")
// switches it; ORVANE_DECODE_IMAGE_VERIFY ("1...") rebuilds every
// description, stops on a difference and logs the hit rate every 500,000
// lookups.
class DecodeCache {
public:
    static constexpr u32 kStages = 6;
    static constexpr u32 kSlots = 64;
    static constexpr u64 kVerifyPeriod = 500'000;

    struct Entry {
        std::array<u32, 8> tsharp{};
        u8 key{};
        u8 valid{};
        VideoCore::TextureCache::ImageDesc desc;
    };
    struct VerifyCounters {
        u64 calls{};
        u64 hits{};
    };

    // The description of (stage, index) for the T# and the resource.
    const VideoCore::TextureCache::ImageDesc& Lookup(u32 stage, u32 index,
                                                     const AmdGpu::Image& sharp,
                                                     const Shader::ImageResource& resource,
                                                     bool verify);
    // Whether the last Lookup reused the entry.
    bool LastHit() const {
        return last_hit;
    }
    static VerifyCounters& Counters();
    // A fresh description of the T# for the resource.
    static VideoCore::TextureCache::ImageDesc Build(const AmdGpu::Image& sharp,
                                                    const Shader::ImageResource& resource);

private:
    std::array<std::array<Entry, kSlots>, kStages> entries{};
    bool last_hit{};
};

// Per-thread counters of ORVANE_BUFFER_SAMPLE: stage bindings, those that
// looked an image up, and image lookups.
struct TextureLookupShape {
    u64 stages{};
    u64 nonempty{};
    u64 lookups{};
};
TextureLookupShape& ThreadLookupShape();

// One texture binding (one descriptor) of the stage being bound.
struct TextureBind {
    Common::SlotId image_id{};
    VideoCore::TextureCache::ImageDesc desc;
};

// One buffer binding of the stage being bound.
struct BufferBinding {
    u64 size{};
    AmdGpu::Buffer vsharp{};
    Common::SlotId buffer_id{};
};

// What the bind-memo statistics ask of one stage's buffer binding: with
// `probe_cycles_on`, the TSC cycles of every binding that is not a plain
// guest read (special, null or written) are added to `probe_cycles`; with
// `probe_active`, entry i of `probe_uploaded` tells whether the cache
// binding at index i of the stage uploaded bytes. The caller sets and
// clears it around one stage.
struct BindProbe {
    bool probe_active{};
    bool probe_cycles_on{};
    u64 probe_cycles{};
    std::array<u8, kMaxDrawBuffers> probe_uploaded{};
};

// A stencil scratch image: a private colour image standing for the stencil
// plane of a depth image while shaders write it.
struct StencilScratch {
    u32 depth_id{};
    u64 depth_uid{};
    u32 scratch_id{};
};
struct StencilWriteback {
    u32 scratch_id{};
    u32 depth_id{};
};

// The subresources a view covers, and the layout the image's backing tracks
// for the first of them.
VideoCore::SubresourceRange ViewRange(const VideoCore::ImageViewInfo& view);
vk::ImageLayout TrackedLayout(const VideoCore::Image& image,
                              const VideoCore::SubresourceRange& range);

// One render-target slot of a draw: the image (none when the slot is
// empty) and the description it was found by.
struct RenderTargetSlot {
    Common::SlotId image_id{};
    VideoCore::TextureCache::ImageDesc desc;
    // A colour target's use by the draw's target preparation: the rendering
    // begin takes its view while the use holds, instead of using it again.
    VideoCore::TextureCache::TargetUse use{};
};
struct RenderTargets {
    std::array<RenderTargetSlot, 8> color{};
    RenderTargetSlot depth{};
};

// Pending fast clears of the targets' metadata surfaces (CMASK, HTILE):
// Take answers whether the slice `layer` (mod 32) of the surface at
// `address` is to be cleared, and forgets it, since the pass performs the
// clear.
class FastClearMarks {
public:
    virtual bool Take(u64 address, u32 layer) = 0;

protected:
    ~FastClearMarks() = default;
};

// The water-reflection scaling's image rules (one game's reflection pass:
// 480x270 targets of R16G16B16A16 colour over D32 depth).
namespace WaterScaleRules {
// Not depth, R16G16B16A16_SFLOAT, the other's width and height, one slice,
// level, layer and sample, not 3D.
bool ColourMatches(const VideoCore::ImageInfo& image, const VideoCore::ImageInfo& other);
// 480x270 D32_SFLOAT depth without stencil, one slice, level, layer and
// sample.
bool DepthMatches(const VideoCore::ImageInfo& image);
// Records `address` in the first free slot of the scaled-image addresses
// unless a slot holds it already; nothing when all eight hold others.
void NoteAddress(u64 address);
} // namespace WaterScaleRules

// The WaterScale Info line (nothing below Info) for a backing switch of
// `image` of `kind` ("depth", "colour", "blur scratch") or a periodic mark
// ("periodic"): the scale, the image and the ten counters, read one by one.
void WaterScaleLog(const char* kind, const VideoCore::Image& image);

// The shader stages rendering begin looks at (either may be null).
struct PassShaders {
    const Shader::Info* vertex{};
    const Shader::Info* fragment{};
};

// The last depth target with two samples: its address, size and sample
// locations (register 0xA2FE), from which an ID buffer can be derived.
struct NeoDepth {
    u64 address{};
    u32 width{};
    u32 height{};
    u32 depth{};
    u32 sample_locs{};
};

class ResourceBinder {
public:
    // What the binder works with. The register file is the one the command
    // processor executes against (clip planes, border colours); `compute`
    // holds the dispatch's registers (group counts, shared memory). Tests
    // may leave the caches null when they bind only null resources.
    struct Services {
        const Instance* instance{};
        Scheduler* scheduler{};
        VideoCore::BufferCache* buffers{};
        VideoCore::TextureCache* textures{};
        const AmdGpu::Regs* regs{};
        const AmdGpu::ComputeProgram* compute{};
        // Moves at every change of the guest memory map; without it a draw
        // looks up every buffer range again.
        const std::atomic<u64>* mapping_epoch{};
    };

    // `storage_alignment` 0 takes the device's minimum storage-buffer offset
    // alignment.
    explicit ResourceBinder(const Services& services, u32 storage_alignment = 0);
    ~ResourceBinder();

    ResourceBinder(const ResourceBinder&) = delete;
    ResourceBinder& operator=(const ResourceBinder&) = delete;

    // The registers of the dispatch to bind (group counts, shared memory).
    void SetCompute(const AmdGpu::ComputeProgram* program) {
        services.compute = program;
    }
    // Starts a draw (`dispatch` for a dispatch): copies pending stencil
    // writebacks home, empties the per-draw lists and the skip reason.
    void BeginResources(bool dispatch);
    // Binds one stage's buffers. False when the draw is refused.
    bool BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                     PushData& push_data) {
        // A draw's stage without buffers binds nothing (a dispatch still
        // makes its stream choice).
        if (info.buffers.empty() && !dispatching && skipped == SkipKind::None) {
            buffer_binding_count = 0;
            return true;
        }
        return BindStageBuffers(info, bindings, push_data);
    }
    // The binding repeat of a dispatch: binds one stage's buffers as
    // BindBuffers does with the lookups of an earlier binding of the stage
    // (BufferLookups then), whose V#s, mapping and buffers are unchanged:
    // the descriptors, offsets, barriers, synchronisation and written-range
    // notes come afresh. False (nothing bound) when they do not fit.
    bool RepeatBuffers(const Shader::Info& info, std::span<const BufferBinding> kept,
                       Shader::Backend::Bindings& bindings, PushData& push_data);
    // The lookups of the stage BindBuffers or RepeatBuffers bound last.
    std::span<const BufferBinding> BufferLookups() const;
    // A draw's stage keeps the lookups of its guest ranges: a binding whose
    // type and V# words are those of the same binding of the stage's last
    // draw takes its lookup again while the buffer cache's generation and
    // the memory map's epoch are unchanged (the clamp to mapped memory and
    // the buffer found answer the same then). On unless turned off here.
    void SetLookupRepeat(bool on) {
        lookup_repeat = on;
        for (KeptLookups& stage : kept_lookups) {
            stage.count = 0;
        }
    }
    // Lookups taken again since the binder was made.
    u64 LookupRepeats() const {
        return lookup_repeats;
    }
    // Binds one stage's images and samplers. False when the draw is refused.
    bool BindTextures(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
        // A stage without images and samplers binds nothing; only the lookup
        // census counts it.
        if (info.images.empty() && info.samplers.empty() && !lookup_census &&
            skipped == SkipKind::None) {
            texture_bind_count = 0;
            return true;
        }
        return BindStageTextures(info, bindings);
    }
    // The texture bind memo (vk_rasterizer_tex_memo.cpp): `mode` 1 replays
    // remembered bindings, 2 verifies them against the normal binding.
    void SetTexMemoMode(u8 mode) {
        tex_memo_mode = mode;
    }
    u8 TexMemoMode() const {
        return tex_memo_mode;
    }
    // Binds one stage's images and samplers exactly as BindTextures does,
    // through the memo of `pipeline`'s stage. False when the draw is
    // refused.
    bool BindTexturesMemo(const Pipeline& pipeline, const Shader::Info& info,
                          Shader::Backend::Bindings& bindings);
    // The TexBindMemo summary line of the window so far.
    void LogTexMemo() const;
    // Stages of this draw the memo bound without replaying (since
    // BeginResources).
    u32 TexMemoMissesThisDraw() const {
        return tex_memo_draw_misses;
    }

    // The bind-memo statistics (vk_rasterizer_memo_stats.cpp): binds the
    // stage exactly as BindBuffers then BindTextures do (false when the
    // draw is refused) and sets `flags` bit 0 when a whole-stage memo's key
    // would have matched, bit 1 when it would have hit.
    bool BindStageMemoStats(const Pipeline& pipeline, const Shader::Info& info,
                            Shader::Backend::Bindings& bindings, PushData& push_data, u8& flags);
    // Closes a draw or dispatch with the AND of its stages' flags; every
    // 262,144 calls the three summary lines.
    void BindMemoEndDraw(bool compute, u8 draw_flags);

    // What a draw's binding produced (the draw-repeat memo keeps it): the
    // descriptor counts, the writes (which point into the binder's own
    // lists) and the images the stages bound, from `first_image` of the
    // draw's images on.
    struct Product {
        u32 buffer_descriptors{};
        u32 image_descriptors{};
        std::vector<vk::WriteDescriptorSet> writes;
        boost::container::small_vector<Common::SlotId, 16> images;
        s32 clip_plane_descriptor{-1};
        bool giant_view_bound{};
        // With `contents`: the descriptors themselves (what a verify
        // compares).
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        std::vector<vk::DescriptorImageInfo> image_infos;
    };
    void SaveProduct(Product& product, u32 first_image, bool contents) const;
    // Puts the product back after BeginResources: the descriptor lists are
    // those of the binding it was saved from, as long as nothing bound in
    // between. False (the draw refused) when the images do not fit.
    bool RestoreProduct(const Product& product);

    // Appends a render target to the draw's images (false, and the draw
    // refused, when the list is full).
    bool AddDrawImage(Common::SlotId id);
    // Reports the guest range of every image of the draw as a read to the
    // census of parallel-translatable draws (when it is on).
    void NoteImageReads() const;
    // Ends the draw: clears the binding flags of its images.
    void EndDraw();

    // The async-compute censuses over the buffers of the stage just bound,
    // for the stream choice of a candidate dispatch. NoteAscWait
    // (ORVANE_ASC_V2_CENSUS "1" or "2"): the wait for `tick` found for
    // binding `index`, `last_use_pair` when it was the buffer's last-use
    // tick. NoteAscShadow (ORVANE_ASC_V2_CENSUS "2"): the candidate at the
    // current `tick`, `conflict` being the buffer cache's range check of a
    // binding (buffer, base, size, written, tick, detail out) -> kind. Both
    // log their periodic lines at Info.
    using RangeConflictFn = std::function<u8(Common::SlotId buffer, u64 base, u64 size,
                                             bool written, u64 tick, u64& detail)>;
    void NoteAscWait(u32 index, u64 tick, bool last_use_pair);
    void NoteAscShadow(const Shader::Info& info, u64 tick, const RangeConflictFn& conflict);

    // The async-compute stream choice of a dispatch, made by BindBuffers
    // between its two passes (vk_asc_routing.h). The dispatch path sets
    // `asc_candidate` (1: may go to the async stream), `asc_tick` and the
    // indirect arguments' range, and clears `asc_recorded`; the choice
    // demotes the candidate (`asc_candidate` and `asc_tick` 0, counted) or
    // switches recording to the async stream and sets `asc_recorded`. In
    // the scheduler's lane mode, on a thread that records early, the lane
    // takes the dispatch unless a texel buffer lies over a cached image.
    u32 asc_candidate{};
    u64 asc_tick{};
    bool asc_recorded{};
    u64 dispatch_args_address{};
    u64 dispatch_args_size{};
    // The dispatch's chain (0 none) and its number, passed with the buffer
    // barrier requests of its bindings: a chain of dispatches is one
    // barrier scope, a later dispatch still waits for an earlier one's
    // writes. A demotion ends the chain.
    u64 dispatch_chain{};
    u64 dispatch_number{};
    AscDemotions asc_demotions;
    // ORVANE_ASC_STREAM "2": a conflicting candidate flushes the main
    // stream and still goes to the async stream (read once, on first use).
    static bool AscFlushMain();
    // After a dispatch recorded on the async stream: the ranges its stage
    // `info` bound noted on their buffers with the segment's `tick`.
    void NoteAscAccesses(const Shader::Info& info, u64 tick);

    SkipKind Skipped() const {
        return skipped;
    }
    // Refuses the draw for `kind` (one line per kind).
    void Refuse(SkipKind kind);

    // The dynamic-rendering pass of a graphics draw on its targets (every
    // byte of the state is set, so that equal targets give equal states).
    // A target the pass cannot take refuses the draw (Skipped).
    // `shaders` serve the water-reflection and movie rules.
    RenderState BeginRendering(const GraphicsPipelineKey& key, RenderTargets& targets,
                               const AmdGpu::Regs& regs, FastClearMarks* clears,
                               const PassShaders& shaders = {});
    // Set by BeginRendering when a colour target is also sampled.
    bool attachment_feedback{};
    // This binder's passes, for the water reflection's blur rule.
    VideoCore::WaterScale::PassChain water_chain{};
    // The layout of the depth target of the last pass that had one.
    vk::ImageLayout depth_layout{};
    NeoDepth neo_depth{};
    // Fills a two-sample R32_UINT ID buffer about to be read from the depth
    // target `neo_depth` names (ORVANE_NEO_IDBUF_DERIVE, tested by the
    // caller); nothing when there is none, it is not a two-sample depth
    // image registered there, or its extent differs from the ID buffer's.
    void DeriveNeoIdBuffer(VideoCore::Image& id_image);
    // Dispatches of the derivation so far.
    u64 NeoIdRuns() const;

    // Stencil scratch images.
    u32 StencilScratchFor(u32 depth_id, const VideoCore::ImageInfo& info);
    void CopyStencilPlane(u32 source_id, u32 destination_id);
    bool IsStencilScratch(u32 image_id) const;
    // Copies every pending writeback home and empties the list. Also run
    // before each submission of the scheduler, so that a stencil written
    // through a scratch image reaches its depth image even when no further
    // draw is bound.
    void FlushStencilWritebacks();
    // Queues the copy of a scratch image home (installs the flush hook on
    // first use, on the calling thread).
    void QueueWriteback(u32 scratch_id, u32 depth_id);
    const std::vector<StencilScratch>& Scratches() const {
        return stencil_scratches;
    }
    std::span<const StencilWriteback> Writebacks() const {
        return {stencil_writebacks.data(), stencil_writebacks.size()};
    }

    u32 StorageAlignment() const {
        return alignment;
    }
    // The longest range a buffer descriptor of this binder spans (the
    // device's maxStorageBufferRange; no limit without a device).
    u64 StorageRangeLimit() const {
        return storage_range_limit;
    }
    void SetStorageRangeLimit(u64 limit) {
        storage_range_limit = limit;
    }
    std::span<const vk::DescriptorBufferInfo> BufferDescriptors() const {
        return {buffer_descriptors.data(), buffer_descriptor_count};
    }
    // The draw-repeat memo's patches of a restored product: one of the
    // draw's buffer descriptors (below the count) takes `info`.
    void SetBufferDescriptor(u32 index, const vk::DescriptorBufferInfo& info) {
        buffer_descriptors[index] = info;
    }
    // A block copied into the stream buffer at the storage alignment; empty
    // when the stream buffer has no room.
    std::optional<vk::DescriptorBufferInfo> UploadBlock(const void* source, u32 size) {
        const Special block = StreamUpload(source, size, false);
        if (!block.buffer) {
            return std::nullopt;
        }
        return vk::DescriptorBufferInfo{block.buffer, block.offset, block.size};
    }
    // The GPU-direct run's opener (vk_rasterizer_native_run.cpp): a bound
    // slot rewritten to the whole buffer, and a storage buffer of the run
    // appended with its write. False when the list is full.
    void CoverBufferSlot(u32 slot, vk::DeviceSize range) {
        buffer_descriptors[slot].offset = 0;
        buffer_descriptors[slot].range = ClampDescriptorRange(range, storage_range_limit);
    }
    bool AppendRunBuffer(u32 binding, vk::Buffer buffer, u64 offset, u64 range) {
        if (buffer_descriptor_count >= kMaxDrawBuffers) {
            return false;
        }
        AppendBufferDescriptor(buffer, offset, range);
        AppendWrite(binding, 1, vk::DescriptorType::eStorageBuffer,
                    &buffer_descriptors[buffer_descriptor_count - 1], nullptr);
        return true;
    }
    // The direct path of colour runs (vk_rasterizer_native_direct.cpp):
    // the draw's buffer and image descriptors, writes and (unless kept) its
    // barriers start afresh, the draw images the targets took stay; a
    // special buffer (clip planes) binds as the ordinary binding binds it,
    // with its write. False when the list is full.
    void BeginDirectBuffers(bool keep_barriers);
    bool AppendDirectSpecial(const Shader::Info& info, const Shader::BufferResource& resource,
                             u32 binding);
    std::span<const vk::DescriptorImageInfo> ImageDescriptors() const {
        return {image_descriptors.data(), image_descriptor_count};
    }
    std::span<const Common::SlotId> DrawImages() const {
        return {draw_images.data(), draw_image_count};
    }
    // The descriptor-heap slot an image or sampler descriptor of this draw
    // took (native bindings; `info` is one of ImageDescriptors()).
    u32 NativeSlot(const vk::DescriptorImageInfo* info) const {
        return native_slots[static_cast<size_t>(info - image_descriptors.data())];
    }
    std::span<const TextureBind> TextureBinds() const {
        return {texture_binds.data(), texture_bind_count};
    }
    DecodeCache& Decode() {
        return decode_cache;
    }

    std::vector<vk::WriteDescriptorSet> descriptor_writes;
    Pipeline::BufferBarriers buffer_barriers;
    // Index in the buffer descriptors of the clip-plane buffer, -1 for none.
    s32 clip_plane_descriptor{-1};
    // A formatted binding larger than 64 MiB was bound in this draw.
    bool giant_view_bound{};
    bool dispatching{};
    // Bindings into the heap window (ORVANE_DRAW_REPEAT_HEAP), per draw.
    std::vector<BindStats::HeapWindowBind> heap_window_binds;
    BindProbe bind_probe;
    u64 stencil_redirect_mask{};
    bool texture_rebind_seen{};

private:
    struct Special {
        vk::Buffer buffer;
        u64 offset{};
        u64 size{};
    };
    // What a buffer binding's measurements read before it.
    struct Measure {
        u64 start{};
        u64 uploaded{};
        u64 recorded{};
    };
    bool BindStageBuffers(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                          PushData& push_data);
    bool BindStageTextures(const Shader::Info& info, Shader::Backend::Bindings& bindings);
    // BindBuffers' second pass over the looked-up bindings.
    void BindBufferDescriptors(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                               PushData& push_data, bool lean, u64 find_share);
    // The pass itself; `Watched` false leaves out every read of the
    // switches and probes that watch bindings (none of them is on).
    template <bool Watched>
    void BindBufferDescriptorsAs(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                                 PushData& push_data, bool lean, u64 find_share);
    Measure BeginMeasure(const BufferBinding& binding) const;
    void EndMeasure(const Measure& measure, const Shader::BufferResource& resource,
                    const BufferBinding& binding, u32 index);
    void NoteGiantView(const Shader::Info& info, const Shader::BufferResource& resource,
                       const BufferBinding& binding);
    bool BindSpecial(const Shader::Info& info, const Shader::BufferResource& resource);
    void ChooseAscStream(const Shader::Info& info, u64 generation_at_start);
    Special StreamUpload(const void* source, u32 size, bool from_guest);
    void AppendBufferDescriptor(vk::Buffer buffer, u64 offset, u64 range);
    // Inline: every binding of every draw appends one.
    void AppendWrite(u32 binding, u32 count, vk::DescriptorType type,
                     const vk::DescriptorBufferInfo* buffer_info,
                     const vk::DescriptorImageInfo* image_info) {
        descriptor_writes.emplace_back(vk::DescriptorSet{}, binding, 0u, count, type, image_info,
                                       buffer_info, nullptr);
    }
    // Follows a live depth link of a stencil plane; true when the entry was
    // redirected.
    bool ResolveDepthLink(TextureBind& bind, u32 entry);
    // A shader write into a known stencil plane: the depth-target lookup
    // merges it into its depth image (ORVANE_STENCIL_PLANE_MERGE).
    void MarkStencilMerge(Common::SlotId id);
    VideoCore::Buffer& StagingFor(u32 scratch_id);
    vk::ImageView BindView(TextureBind& bind, vk::ImageLayout& layout);
    // The texture bind memo's replay and fill.
    u32 EmitTexMemoHit(TexMemoRecord& record, Shader::Backend::Bindings& bindings);
    void RecordTexMemo(TexMemoRecord& record, const Shader::Info& info, u64 prepared_before,
                       u64 sampler_before, u64 border, u32 image_position, u32 write_position);
    TexMemo::Miss CheckTexMemo(TexMemoRecord& record);
    // Clears level 0, layer 0 of an ID buffer to `value` in every component.
    void ClearIdBuffer(VideoCore::Image& image, u32 value);

    // The buffer cache's lean read decision, made at its first call and
    // fixed for the cache's life: asked once.
    bool LeanRead();

    Services services;
    s8 lean_read{-1};
    u32 alignment{};
    u64 storage_range_limit{~u64{0}};

    std::array<BufferBinding, kMaxDrawBuffers> buffer_bindings{};
    u32 buffer_binding_count{};
    // The first pass's lookups of each logical stage's last draw, with the
    // generation and map epoch they were made under and each binding's
    // buffer type.
    struct KeptLookups {
        u64 generation{};
        u64 mapping{};
        u32 count{};
        std::array<Shader::BufferType, kMaxDrawBuffers> types{};
        std::array<BufferBinding, kMaxDrawBuffers> lookups{};
    };
    static constexpr u32 kLookupStages = 6;
    std::array<KeptLookups, kLookupStages> kept_lookups{};
    bool lookup_repeat{true};
    u64 lookup_repeats{};
    std::array<vk::DescriptorBufferInfo, kMaxDrawBuffers> buffer_descriptors{};
    u32 buffer_descriptor_count{};
    std::array<TextureBind, kMaxDrawImageDescriptors> texture_binds{};
    u32 texture_bind_count{};
    std::array<vk::DescriptorImageInfo, kMaxDrawImageDescriptors> image_descriptors{};
    u32 image_descriptor_count{};
    // The current descriptor-heap bindings (null without them), each image
    // descriptor's heap slot, and the slot of the view BindView last bound.
    Vulkan::NativeBindings* native = nullptr;
    std::array<u32, kMaxDrawImageDescriptors> native_slots{};
    u32 bound_native_slot = 0;
    std::array<Common::SlotId, kMaxDrawImages> draw_images{};
    u32 draw_image_count{};
    SkipKind skipped{SkipKind::None};

    DecodeCache decode_cache;
    u8 tex_memo_mode{};
    u32 tex_memo_draw_misses{};
    // ORVANE_BUFFER_SAMPLE's lookup census counts every stage binding.
    bool lookup_census{};
    std::vector<StencilScratch> stencil_scratches;
    // One transfer buffer per scratch image (a stencil plane, one byte per
    // texel, travels through it).
    std::vector<std::unique_ptr<VideoCore::Buffer>> scratch_staging;
    boost::container::small_vector<StencilWriteback, 2> stencil_writebacks;
    bool flush_hook_installed{};
    std::shared_ptr<NeoIdDerive> neo_id;
    // Serials of the buffers the per-range stream choice has examined.
    std::unordered_set<u64> asc_seen_buffers;
};

} // namespace Vulkan
