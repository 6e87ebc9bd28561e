// The rasterizer: the object through which the command processor's draws,
// dispatches, transfers and submissions and the runner's guest-memory events
// reach Vulkan and the GPU caches. The main instance owns the caches every
// instance shares (`Shared`); in the MtbP1 mode of the split back end a
// worker instance records on the same caches.
//
// Units: vk_rasterizer.cpp (construction, submission hooks, markers and the
// register scan), vk_rasterizer_memory.cpp (guest-memory forwarding and
// transfers), vk_rasterizer_dynamic.cpp (dynamic state from the registers),
// vk_rasterizer_ranges.cpp (the mapped guest ranges and their lock),
// vk_rasterizer_draw.cpp (draw entry, binding, emission and the draw tail),
// vk_rasterizer_targets.cpp (render targets and the render-state memo),
// vk_rasterizer_special.cpp (fast-clear elimination, resolve, depth copies),
// vk_rasterizer_indirect.cpp (indirect draws), vk_rasterizer_dispatch.cpp
// (compute dispatch and the readback early cut),
// vk_rasterizer_compute_passes.cpp (compute passes done on the cached
// images instead); the draw path's pure rules are in vk_draw_rules.h.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/draw_sample_probe.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "core/memory.h"
#include "shader_recompiler/ir/bound_stage.h"
#include "video_core/amdgpu/channel/draw_args.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_compute_passes.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_rules.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_tag.h"
#include "video_core/renderer_vulkan/diagnostics/vk_native_timing.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_aa.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_seg.h"
#include "video_core/renderer_vulkan/native/vk_native_seg_cont.h"
#include "video_core/renderer_vulkan/native/vk_native_prep_table.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_ring_prep.h"
#include "video_core/renderer_vulkan/native/vk_native_span.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

namespace PbCensus {
struct Snapshot;
}

class Instance;
class Scheduler;
class GraphicsPipeline;
class ComputePipeline;
class OcclusionQueries;
class IndirectClamp;

// The pieces of a comma-separated list, each read as a hexadecimal number
// (an "0x" prefix allowed); a piece that is not wholly such a number is
// skipped (ORVANE_DUMP_IMAGES, ORVANE_REG_SCAN).
std::vector<u64> ParseHexPieces(const char* text);

// A label colour given as 0xAARRGGBB, as (red, green, blue, alpha) in 0-1.
std::array<float, 4> MarkerColor(u32 color);

// The register scan: every 512th call (the 1st, 513th, ...) looks for the
// values in the whole register file and returns the (register, value)
// pairs not reported before.
class RegisterScan {
public:
    static constexpr u64 kEvery = 512;

    explicit RegisterScan(std::vector<u32> values);
    bool Empty() const {
        return values.empty();
    }
    // The calls so far.
    u64 Draws() const {
        return draws;
    }
    std::vector<std::pair<u32, u32>> Scan(const AmdGpu::Regs& regs);

private:
    std::vector<u32> values;
    u64 draws = 0;
    std::unordered_set<u64> reported;
};

// What the rasterizer asks of the caches when guest memory changes and when
// a submission has been handled. The shared part forwards to the buffer and
// texture caches; tests put stand-ins in its place.
class CacheEvents {
public:
    // Buffer cache: a CPU write (origin as VideoCore::InvalidateOrigin), a
    // CPU read of GPU-written data, the two halves of a GPU unmap and the
    // mapping epoch that moves after every change of the mapped ranges.
    virtual void BufferInvalidate(u64 address, u64 size, int origin) = 0;
    virtual void BufferRead(u64 address, u64 size) = 0;
    virtual void BufferBeginUnmap(u64 address, u64 size) = 0;
    virtual void BufferEraseUnmapped(u64 address, u64 size) = 0;
    virtual void MappingChanged() = 0;
    // Texture cache: a CPU write and an unmap.
    virtual void TextureInvalidate(u64 address, u64 size) = 0;
    virtual void TextureUnmap(u64 address, u64 size) = 0;
    // The submission hook's steps, in the order OnSubmit calls them.
    virtual void DumpImages(std::span<const u64> addresses, u32 dump_index) = 0;
    virtual void ProcessFaultBuffer() = 0;
    virtual u64 FaultedPages() = 0;
    virtual void ProcessDownloadImages() = 0;
    virtual void GarbageCollectImages() = 0;
    virtual void GarbageCollectSamplers() = 0;
    virtual void AdvanceAgeTick() = 0;
    virtual void RunBufferCollector() = 0;

protected:
    ~CacheEvents() = default;
};

class Rasterizer final : public AmdGpu::RasterizerInterface,
                         public Core::RasterizerMemory,
                         public VideoCore::GuestMemoryRasterizer {
public:
    struct WorkerTag {};

    // The caches both instances work on, built in member order and
    // destroyed in reverse, except the page manager: it goes first, once
    // the recorded work is done, so that no fault reaches a cache being
    // destroyed.
    struct alignas(64) Shared {
        Shared(Rasterizer* main, const Instance& instance, Scheduler& scheduler,
               AmdGpu::Liverpool* liverpool);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

        // The buffer cache's rings as the texture cache asks for them.
        // Write-backs of images go through a download ring of their own.
        class ImageBuffers final : public VideoCore::ImageBufferSource {
        public:
            static constexpr u64 kDownloadSize = VideoCore::BufferCache::kDownloadSize;

            ImageBuffers(const Instance& instance, Scheduler& scheduler,
                         VideoCore::BufferCache& cache_);
            std::pair<VideoCore::Buffer*, u32> ObtainBufferForImage(u64 address, u32 size) override;
            VideoCore::StreamBuffer& StagingBuffer() override;
            VideoCore::StreamBuffer& DownloadBuffer() override;
            void PrepareGuestWrite(u64 address, u64 size) override;
            void WriteBackBuffers(u64 address, u64 size) override;

        private:
            VideoCore::BufferCache& cache;
            VideoCore::StreamBuffer download;
        };

        // The cache events as the real caches take them.
        class Forward final : public CacheEvents {
        public:
            explicit Forward(Shared& shared_) : shared{shared_} {}
            void BufferInvalidate(u64 address, u64 size, int origin) override;
            void BufferRead(u64 address, u64 size) override;
            void BufferBeginUnmap(u64 address, u64 size) override;
            void BufferEraseUnmapped(u64 address, u64 size) override;
            void MappingChanged() override;
            void TextureInvalidate(u64 address, u64 size) override;
            void TextureUnmap(u64 address, u64 size) override;
            void DumpImages(std::span<const u64> addresses, u32 dump_index) override;
            void ProcessFaultBuffer() override;
            u64 FaultedPages() override;
            void ProcessDownloadImages() override;
            void GarbageCollectImages() override;
            void GarbageCollectSamplers() override;
            void AdvanceAgeTick() override;
            void RunBufferCollector() override;

        private:
            Shared& shared;
        };

        // The descriptor-heap bindings when the instance turned them on;
        // made first and destroyed last, so that the caches' views and
        // samplers give their slots back to them.
        std::unique_ptr<NativeBindings> native_bindings;
        std::unique_ptr<VideoCore::PageManager> page_manager;
        VideoCore::BufferCache buffer_cache;
        ImageBuffers image_buffers;
        VideoCore::TextureCache texture_cache;
        MappedRanges mapped_ranges;
        PipelineCache pipeline_cache;
        std::unique_ptr<OcclusionQueries> occlusion_queries;
        bool fault_buffer_pending = false;
        // The buffer cache's mapping epoch: moves after every change of the
        // mapped ranges.
        std::atomic<u64> mapping_epoch{0};
        Forward forward{*this};
        Scheduler& scheduler;
    };

    // What a main instance installs for the command processor's back right
    // after it becomes its rasterizer: the presenter, which builds the
    // rasterizer, passes the A2 route's (A2::InstallRoute).
    using RouteInstaller = void (*)(Rasterizer& rasterizer, AmdGpu::Liverpool& liverpool);
    // The main instance: builds the shared caches, becomes the command
    // processor's rasterizer (unless TOVI_NULL_GPU), installs the route it is
    // given and registers the guest-memory hooks with the runner.
    Rasterizer(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
               RouteInstaller install_route = nullptr);
    // The worker instance on the main instance's caches: reads no switch,
    // registers nothing.
    Rasterizer(Rasterizer& main, WorkerTag);
    // Withdraws the memory hooks first, drains the recording, destroys the
    // worker, then the members in reverse order.
    ~Rasterizer() override;

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // --- the command processor's calls ---------------------------------------
    void Draw(bool is_indexed, u32 index_offset) override;
    void DrawIndirect(bool is_indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                      u64 count_address) override;
    void DispatchDirect() override;
    void DispatchIndirect(u64 address, u32 offset, u32 size) override;
    // The split command processor's halves (vk_rasterizer_split.cpp): the
    // front's PrepareDrawFront and dispatch lookup with copies of the
    // stages, the back's ExecuteDraw and ExecuteDispatch.
    bool PrepareSplitDraw(AmdGpu::CpSplit::SplitDraw& draw,
                          AmdGpu::CpSplit::FrontStages& stages) override;
    const void* PrepareSplitDispatch(const AmdGpu::ComputeProgram& program,
                                     AmdGpu::CpSplit::FrontStages& stages) override;
    bool SplitStageOfInfo(const void* info, AmdGpu::CpSplit::BoundStage& stage) override;
    void PrepareSplitColour(const void* pipeline, const AmdGpu::Regs& regs,
                            const AmdGpu::CpSplit::VertexInputsDerived& derived) override;
    u32 DeriveSplitVertexInputs(const AmdGpu::CpSplit::SplitDraw& draw,
                                const AmdGpu::CpSplit::BoundStage& vertex, const AmdGpu::Regs& regs,
                                AmdGpu::CpSplit::VertexInputsDerived& out) override;
    void ExecuteSplitDraw(const AmdGpu::CpSplit::SplitDraw& draw,
                          const AmdGpu::CpSplit::BoundStages& stages,
                          const AmdGpu::CpSplit::VertexInputsHead* inputs) override;
    // The back's confirmation of a prepared member before its draw record
    // runs: true when the member was confirmed (the run block holds it) and
    // the draw must not execute. `plain`: the record has no flags and no
    // debug label.
    bool NativePrepConfirmRecord(const AmdGpu::CpSplit::SplitDraw& draw,
                                 const AmdGpu::CpSplit::BoundStages& stages, bool plain,
                                 const AmdGpu::CpSplit::VertexInputsHead* inputs) override;
    const NativePrepTable& NativePrepared() const {
        return native_prep;
    }
    void SetSplitRecordMember(bool member) override {
        rec_is_member = member;
    }
    void StartRecordTiming() override {
        last_draw_kind = 0;
    }
    // Adds the cycles of the draw record just executed to its record-timing
    // class.
    void NoteRecordCycles(u64 cycles) override;
    void SetSplitRecordIds(u32 front_tag, u32 front_member, u32 tag, u32 member, u64 key) override {
        rec_front_tag = front_tag;
        rec_front_member = front_member;
        rec_tag = tag;
        rec_member = member;
        rec_key = key;
    }
    void ExecuteSplitDispatch(const void* pipeline, const AmdGpu::CpSplit::BoundStages& stages,
                              u32 queue, u64 order_id, bool indirect, u64 base, u32 offset,
                              u32 size) override;

    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsert(std::string_view label, bool from_guest);
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;

    void CpSync() override;
    void CoherenceSync(bool bounded, u32 position) override;
    void WaitBarrier();
    // With native coherence (ORVANE_NATIVE_COHERENT), the cached buffers
    // over a range the command processor wrote are brought up to date.
    void SyncCoherentRange(u64 address, u64 bytes) override;
    // An occlusion counter dump answered from the host queries
    // (ORVANE_OCCLUSION_QUERIES): a begin dump opens a guest query whose
    // draws take queries, an end dump closes it and writes the latest
    // resolved count of its block times ORVANE_OCCLUSION_SCALE. False
    // without the query pool.
    bool OcclusionDump(u64 address) override;
    u64 CoherentRangeSyncs() const {
        return coherent_range_syncs.load(std::memory_order_relaxed);
    }
    u64 UploadedBytes() const override {
        return buffer_cache.UploadBytesTotal();
    }
    bool StagesWriteShared(const AmdGpu::CpSplit::BoundStages& stages) const override;
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override;
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override;
    u32 ReadGdsAfterIdle(u32 offset) override;
    void ReadGdsWordsAfterIdle(u32 offset, std::span<u32> words) override;
    u32 ReadDataFromGds(u32 offset);
    void ProcessDownloads() override;
    void ProcessDownloadImages();
    void AscReleaseDownloads() override;
    void SubmitAscSegment() override;
    void NoteBackFlip() override;

    void OnSubmit() override;
    void OnBackThread() override;
    bool InstallMtbContext(bool reserve_tick) override;
    bool HasMtbWorker() const override {
        return worker != nullptr;
    }
    bool AttachMtbWorker() override;
    void MtbBreak() override;
    void MtbBackExit() override;

    // Native segments on the back (vk_rasterizer_native_seg.cpp): the
    // evaluation of a segment record, the extra materials' stages, and the
    // segment context around the head's draw.
    u32 NativeSegEvaluate(const u8* record, u64 bytes, const u8* head) override;
    bool NativeSegReadMaterial(u32 slot, const u8* member) override;
    void NativeSegEnter(const u8* record, u32 remaining, u32 materials) override;
    u32 NativeSegLeave() override;
    void NativeSegRemaining(u32 members) override;
    // Records the replay of a written segment run: the variant, its
    // bindless set (null when the run is not bindless) and the run's index
    // buffer bound once, then the segment's stencil, cull and draw steps.
    void NativeSegRecord(const GraphicsPipeline* pipeline, vk::Buffer draw_buffer, u64 offset,
                         vk::PipelineLayout layout, vk::DescriptorSet set);
    // Whether a colour variant can draw a native segment: bindless images,
    // a native table binding, push descriptors, no descriptor heaps.
    static bool NativeSegVariantUsable(const GraphicsPipeline* variant);
    // Segment runs (vk_rasterizer_native_seg.cpp). Whether the run being
    // opened is the head of a segment the back replays whole: segment
    // records on, a colour run with its native table, the record rings'
    // device addresses.
    bool NativeSegHead(bool colour, bool table, const GraphicsPipeline* variant) const;
    // Checks that the segment's records can be drawn by one run, resolves
    // its other materials' bindless slots, synchronises the spans its
    // members read and builds the native table into `staging`; false with
    // the refusal reason in the context's status.
    bool NativeSegPrepare(const GraphicsPipeline& pipeline,
                          const AmdGpu::CpSplit::VertexInputsPayload& payload,
                          const std::array<u64, 40>& guest, const std::array<u32, 40>& offsets,
                          const std::array<u32, 40>& ranges, s32 vertex_offset,
                          NativeTable& staging);
    // The segment run's allocation (its table, block, slot words, table
    // copies and the materials' bindless words).
    NativeRunLayout NativeSegLayout() const;
    // Writes the segment slot words and the table's segment addresses into
    // the mapped allocation (device address `address`), then every member's
    // draw command, the table copies and the bindless words; the run then
    // holds the whole segment.
    bool NativeSegWrite(u8* mapped, u64 mapped_offset, u64 address, NativeTable& staging);
    // A run other than a segment's with segment records on: the default
    // slot words (ring mode: the opener's job slot and ring positions;
    // else the run block's records) and the table's segment addresses.
    void NativeSegOpenDefaults(u8* mapped, u64 address, bool ring, NativeTable& staging);

    void Flush() override;
    u64 FlushAndTick();
    void Finish();
    u64 CurrentTick() const override;
    void DeferPriorityOperation(Common::UniqueFunction<void> operation) override;
    void RefreshLaneDone() override;
    bool LanesOn() const override;
    void SelectStream(u32 stream) override;
    void LaneFallbackMain() override;
    void ChainTimerBegin() override;
    void ChainTimerEnd(u32 dispatches) override;
    void LateEarlyCut() override;
    // What the async-compute lane recorded and the waits it raised, logged
    // each time the count of dispatches recorded on it reaches a power of
    // two.
    void LogLaneUse();
    u64 RefreshCompletedTick() override;
    bool RenderingPassOpen() const override;
    u64 ThreadTickReads() const override;
    void DeferToGpu(Common::UniqueFunction<void> operation, bool submit_now);
    void FlushLazyFences();
    void FlushStencilWritebacks();

    // Every 512th direct draw, reports the registers that hold a value of
    // ORVANE_REG_SCAN.
    void ScanRegistersForValue();

    // --- the draw path (vk_rasterizer_draw.cpp) -----------------------------------
    // The class of the draw the registers describe.
    static DrawClass ClassifyDraw(const AmdGpu::Regs& regs);
    // Classifies the live registers' draw and performs a special one; true
    // for an ordinary draw, which the caller draws itself.
    bool FilterDraw();
    // Performs a special draw (nothing for an ordinary one).
    void ExecuteFilteredDraw(DrawClass draw_class);
    // ORVANE_EMPTY_DRAWS: counts the draw (modes above 0) and says whether
    // it is dropped (mode 2 and no indices); the second form only decides.
    static bool SkipEmptyDraw(const AmdGpu::Regs& regs);
    static bool SkipEmptyDrawRegs(const AmdGpu::Regs& regs);
    // ORVANE_NO_PARTICLES: true when `pipeline` draws the game's particles
    // (counted, reported now and then); false for null or with the switch
    // off.
    static bool NoParticlesSkip(const GraphicsPipeline* pipeline);
    // False when a draw with these vertex inputs should wait for a native
    // colour variant of `pipeline` still to be built (vk_native_colour.h).
    static bool NativeColourVariantReady(const GraphicsPipeline* pipeline,
                                         const AmdGpu::CpSplit::VertexInputsDerived& derived);
    // Whether a direct indexed draw's indices lie in mapped guest memory at
    // an address aligned to their size; false (logged once per cause)
    // refuses the draw.
    static bool IndicesMapped(const AmdGpu::Regs& regs, u32 index_offset);
    // The common tail of the draw entries: targets, binding, rendering
    // begin, vertex and index input, descriptors or a draw packet, dynamic
    // state, the draw command and the flush switches.
    void DrawTail(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset);
    // The draw's descriptors, barriers and push data from its stages. False
    // when the draw is refused (nothing of it is recorded).
    bool BindResources(const Pipeline* pipeline);
    // Records the binding product as separate commands (its writes checked
    // against the pipeline's bindings by the caller).
    void EmitPipelineResources(const Pipeline* pipeline);
    // The tail of a draw or dispatch on a descriptor-heap pipeline: the heap
    // indices of its writes, verify mode, then the pipeline's heap emission
    // (vk_rasterizer_native.cpp).
    void EmitNativeResources(const Pipeline* pipeline);
    // Decides between a draw packet (true: the caller records the packet
    // with RecordPacket before anything else) and legacy emission (false,
    // already emitted).
    bool EmitPipelineResourcesOrPacket(const Pipeline* pipeline, bool occlusion_active);
    void RecordPacket(const Pipeline* pipeline, const DrawPacketHeader& header);
    void NoteDrawPacketFoldMiss(std::string_view what);
    u64 OcclusionDrawSig(const GraphicsPipeline* pipeline) const;
    // Commands recorded so far on the current record target.
    u64 RecordPosition() const;

    // --- split draws (vk_rasterizer_split.cpp) ----------------------------------------
    // With the split command processor a draw is prepared on its front
    // (classification, the empty-draw skip and the pipeline lookup over the
    // front's registers) and executed on its back (over the back's mirror
    // of them). The head of a draw record's payload (64 bytes): the
    // packet's draw arguments, then what the front decided.
    struct SplitDraw {
        u8 indexed;
        u8 indirect;
        u32 index_offset;
        u64 argument_address;
        u32 argument_offset;
        u32 stride;
        u32 max_draw_count;
        u64 count_address;
        u8 draw_class;                    // DrawClass; 0 an ordinary draw
        u8 skip;                          // the draw records nothing
        u8 jitter_phase;                  // special draws: the thread's jitter phase ...
        std::array<float, 2> jitter;      // ... and pair at classification
        const GraphicsPipeline* pipeline; // null: none

        // The packet's arguments with class, skip, jitter and pipeline
        // cleared.
        static SplitDraw FromArgs(const AmdGpu::CpSplit::DrawArgs& args);
    };
    using BoundStages = std::array<Shader::BoundStage, 6>;
    // The front half of a draw: `draw` holds the packet's arguments.
    void PrepareDrawFront(SplitDraw& draw);
    // The front half of a draw that joins a native record on `pipeline`:
    // true when it is an ordinary direct draw (skip and pipeline filled),
    // false leaves everything but the class unwritten.
    bool PrepareMemberFront(SplitDraw& draw, const GraphicsPipeline* pipeline);
    // The compute pipeline of the current registers (null: none).
    const ComputePipeline* PrepareDispatchFront();
    // The graphics pipeline of the current registers, looked up again.
    const GraphicsPipeline* RelookupDrawFront();
    // The stages of `pipeline` as its Infos stand now, by stage slot (0
    // pixel, 3 vertex, 5 compute); the front's record copies their words.
    static BoundStages BoundStagesOf(const Pipeline* pipeline);
    // The back half of a draw record: a special draw with the front's
    // jitter, an indirect draw through the indirect tail, or the draw
    // tail with the front's pipeline, its stages bound as `stages` hold
    // them. `inputs` (may be null) are the front's derived vertex inputs.
    void ExecuteDraw(const SplitDraw& draw, const BoundStages& stages,
                     const AmdGpu::CpSplit::VertexInputsPayload* inputs);
    // How the last executed draw record went (the back resets it to 0
    // before each): 1 joined the open native run, 2 as a colour-run
    // member, 3 through the draw tail.
    u32 last_draw_route = 0;
    // The bound stages of the draw or dispatch being executed.
    const BoundStages& BoundStageTable() const {
        return bound_stages;
    }
    // Counts of ExecuteDraw's steps (tests read them): records seen, those
    // whose per-draw prologue ran its first step, special draws run,
    // records that reached the draw tail, the indirect tail.
    // shared_tails: draw tails the back ran on the pipeline cache's shared
    // lock (the back's).
    struct SplitDrawCounters {
        u64 records, prologues, special, tails, indirect_tails, shared_tails;
    };
    const SplitDrawCounters& SplitCounters() const {
        return split_counters;
    }
    // The front's graphics lookups served on the pipeline cache's shared lock
    // (the front's).
    u64 SplitSharedFronts() const {
        return split_shared_fronts;
    }

    // --- the GPU-direct run (vk_rasterizer_native_run.cpp) ------------------------------
    // A split draw whose pipeline has a native variant opens a run in the
    // draw tail: its draw is recorded as one indexed indirect draw with a
    // count word, and later split draws that fit join it as members (a
    // record and a draw command in the run block, nothing recorded).
    const NativeStats& NativeStatistics() const {
        return native_stats;
    }
    // The GPU-direct path's statistics block once at the end of the run
    // (when it opened runs): at the library's shutdown, after the command
    // processor stopped, or when the rasterizer goes.
    void LogNativeAtEnd();
    // The lane upload thread's last jobs run and it ends, with its last
    // statistics (at the library's shutdown, after the command processor
    // stopped: nothing uploads on the lane any more).
    void EndLaneUploads();
    // The draw statistics whose windows a short run does not fill, once at
    // the library's shutdown, after the command processor stopped: the
    // vertex binding's front-derive window and repeat statistics (also
    // when the rasterizer goes), and the draw cost census of every drawing
    // thread still alive.
    void LogDrawStatisticsAtEnd();
    const NativeTimingStats& NativeTiming() const {
        return native_timing;
    }
    const NativeRun& NativeRunState() const {
        return native_run;
    }
    // Member preparation's phase times and the GPU record rings' statistics
    // (vk_rasterizer_native_ring.cpp), for the statistics lines.
    const NativePrepPhases& NativePrepPhaseTimes() const {
        return native_ring.phases;
    }
    const NativeRingStats& NativeRingStatistics() const {
        return native_ring.stats;
    }
    // Ends the open run (nothing when none is open).
    void NativeClose(u32 reason);
    // Called with each legacy run's probe before its draw is recorded
    // (tests plant differences the verification must report).
    std::function<void(NativeProbe&)> native_probe_hook;
    // The input-repeat counts of the current window (tests read them).
    const RepeatRules::InputRepeatStats::Counters& InputRepeatCounts() const {
        return input_repeat_stats.Current();
    }
    // The front's capture of lean mode 2 and whether it holds the last
    // prepared draw's.
    const GraphicsLookupScratch& FrontCapture() const {
        return lookup_scratch;
    }
    bool FrontCaptured() const {
        return front_captured;
    }

    // --- split dispatches and async-compute routing (vk_rasterizer_split.cpp) ---------
    // One dispatch with the front's pipeline and bound stages (the group
    // counts from the registers, or from `size` bytes at address +
    // offset). With the scheduler's async-compute stream (or lane) on, a
    // compute-queue dispatch that AscCandidate accepts may be recorded on
    // the async stream (the buffer binding decides, vk_asc_routing.h);
    // the ranges it bound are then noted on their buffers with the
    // segment's tick, and the next work records on the main stream again.
    void ExecuteDispatch(const ComputePipeline* pipeline, const BoundStages& stages, bool indirect,
                         u64 address, u32 offset, u32 size);
    // Whether the dispatch of `pipeline` (its compute stage the bound one)
    // may use the async stream; `asc_reason` says why not (AscReject).
    bool AscCandidate(const ComputePipeline* pipeline);
    // Stream 1: the open async segment's tick (0: none); otherwise the
    // main stream's current tick.
    u64 StreamBatchId(u32 stream) const;
    // The guest dispatch run and queue (0 graphics, 1 and up compute) of
    // the dispatch being executed, set by its caller.
    u64 dispatch_run = 0;
    u32 dispatch_queue = 0;
    // Dispatches executed; the binding keeps a copy to tell whether one ran
    // since.
    u64 dispatch_epoch = 0;
    u32 asc_reason = 0;
    // The current dispatch's chain (0 none) and the dispatches that ended
    // on the async stream.
    u64 dispatch_chain = 0;
    u64 asc_dispatches = 0;
    const DispatchChains& Chains() const {
        return dispatch_chains;
    }

    // --- the draw-repeat memo (vk_rasterizer_repeat.cpp) ----------------------------
    // Whether the draw repeats the stored one (its reasons counted).
    bool DrawRepeatMatch(const GraphicsPipeline* pipeline, bool render_state_hit);
    // The push data rebuilt from the registers and, with `apply`, the
    // stored binding product put back; false when the draw is refused.
    bool DrawRepeatApply(const GraphicsPipeline* pipeline, bool apply);
    // The full path's product against what a repeat would have produced.
    void DrawRepeatVerify(const GraphicsPipeline* pipeline, u64 recorded_before);
    // Records the finished draw (`repeated`: it took the stored product;
    // `pushed`: its descriptors and push data were pushed on the legacy
    // route, or kept from the stored draw's) or clears the memo.
    void DrawRepeatStore(const GraphicsPipeline* pipeline, bool storable, bool repeated,
                         bool pushed);
    // A repeat's emission: true when the stored draw's pushed descriptors
    // still stand on the command buffer (the same product, nothing recorded
    // since the stored draw and no submission between), so only push data
    // that differs from the stored draw's is pushed.
    bool DrawRepeatKeepEmission(const GraphicsPipeline* pipeline);
    // A repeat's vertex input: true when the command buffer still holds
    // what the draw before bound for the same V#s (see
    // DrawRepeatState::KeptInput), so nothing is bound again.
    bool DrawRepeatKeepInput(const GraphicsPipeline* pipeline, bool is_indexed);
    // Notes the vertex input the draw just bound (`kept`: a repeat that
    // kept it), or forgets it when it cannot be kept.
    void DrawRepeatNoteInput(const GraphicsPipeline* pipeline, bool is_indexed, bool kept);
    // The heap mode's part of a match: the clip planes as stored, the
    // heap-window buffers' entries in their stored buffers, the clip planes
    // uploaded again (counted in heap, heap_repeats, clip_refused,
    // clip_repeats).
    bool DrawRepeatHeapMatch(const RepeatBytes& bytes);
    // Copies a block (the clip planes) into the stream buffer; empty when
    // the stream buffer has no room.
    std::optional<vk::DescriptorBufferInfo> DrawRepeatUpload(const u32* words, u32 size);
    const DrawRepeatCounters& RepeatCounters() const;
    // The DrawRepeatSkip and DrawRepeatWhy lines of the window so far
    // (also written when the rasterizer goes, with the memo on).
    void LogDrawRepeat() const;
    // The flat census: whether a texture-cache image lies at `base`.
    bool CensusImageAt(u64 base);
    // Waits for the pipeline's deferred creation, if any.
    static void WaitForPipeline(const Pipeline* pipeline);

    // --- indirect draws (vk_rasterizer_indirect.cpp) ------------------------------
    // Everything of an indirect draw after its pipeline lookup: the argument
    // records (and the count, when `count_address` is not 0) are read by the
    // GPU from guest memory through the buffer cache. A draw whose records or
    // count Vulkan cannot take, or that are not wholly in mapped guest
    // memory, is refused before anything is recorded (an Error line the
    // first time for each kind of refusal).
    void DrawIndirectTail(const GraphicsPipeline* pipeline, bool is_indexed, u64 address,
                          u32 offset, u32 stride, u32 max_count, u64 count_address);
    // Process-wide counters of the indirect draws: recorded, whose argument
    // buffer needed a barrier, indexed, with a count buffer, of a maximum
    // count above 1; and those not recorded, by the reason.
    struct IndirectCounters {
        u64 draws, args_barriers, indexed, count_buffers, multi;
        std::array<u64, DrawRules::kIndirectRefusals> refused;
    };
    static IndirectCounters& IndirectStats();
    // What the device allows an indirect draw.
    DrawRules::IndirectLimits IndirectDrawLimits() const;
    // The clamp pass: `records` records `stride` bytes apart at `offset` in
    // `source` (draw records, or a dispatch's three group counts) copied by
    // a compute pass into a buffer of the renderer's own, each count bounded
    // by `limits` (a dispatch's: the groups per dimension; an indexed
    // draw's: x the indices it may read, z the work cap; a non-indexed
    // draw's: x the vertices, y 1 when x counts from vertex 0, z the work
    // cap; see DrawRules::BoundIndexedRecord and BoundPlainRecord), with the
    // barriers before the pass and towards the indirect read. The copy packs
    // the records (20 bytes apart for indexed draws, 16 for the others, a
    // dispatch's at 0) and lives until the GPU is past this submission.
    // None, and the records are read as they are, off the main stream or
    // past what the pass takes.
    enum class ClampKind : u32 { Dispatch = 0, Indexed = 1, Plain = 2 };
    std::optional<vk::Buffer> ClampOnGpu(VideoCore::Buffer& source, u32 offset, u32 stride,
                                         u32 records, ClampKind kind,
                                         const std::array<u32, 3>& limits);
    // Indirect draws and dispatches whose records went through the clamp
    // pass, and those read as they are because the pass could not take them
    // (process-wide).
    struct ClampCounters {
        std::atomic<u64> draws{0}, dispatches{0}, unclamped{0};
    };
    static ClampCounters& ClampStats();

    // --- compute dispatch (vk_rasterizer_dispatch.cpp) ------------------------------
    // One dispatch with `pipeline`'s compute stage: a recognised copy shader
    // or compute pass is carried out without it, anything else binds its
    // resources and records the bind and the dispatch (the group counts
    // from the registers, or from the three words at address + offset).
    void DispatchDirectTail(const ComputePipeline* pipeline);
    void DispatchIndirectTail(const ComputePipeline* pipeline, u64 address, u32 offset, u32 size);
    // ORVANE_READBACK_EARLY_CUT (base 10, 0 when unset), read once.
    static int EarlyCutMode();
    static int ReadEarlyCutMode();
    // Takes an armed early cut (ends rendering and flushes) when `late`
    // equals (mode == 2); deferred, and left armed, on a lane or off the
    // main stream.
    void MaybeEarlyCut(bool late);
    // Early cuts taken and deferred so far (process-wide).
    static u64 EarlyCutsTaken();
    static u64 EarlyCutsDeferred();
    // Dispatches the rasterizer recorded (as a command or a packet) and
    // those carried out otherwise, so far.
    struct DispatchCounters {
        u64 recorded, replaced, recognised, refused, no_pipeline, indirect;
    };
    static DispatchCounters& DispatchStats();

    // --- compute passes on cached images (vk_rasterizer_compute_passes.cpp) ----------
    // Each looks at the dispatch before its resources are bound; true when
    // the dispatch's work was done on the cached images or metadata and it
    // must not be recorded. Each takes the dispatch as PassDispatch gives it
    // (empty for a graphics pipeline, for which each is false at once).
    // The decisions are ComputePasses' (vk_compute_passes.h), asked over
    // the texture cache.
    bool IsComputeImageCopy(const ComputePasses::Dispatch& dispatch);
    bool IsComputeMetaClear(const ComputePasses::Dispatch& dispatch);
    bool IsComputeImageClear(const ComputePasses::Dispatch& dispatch);

    // --- bindless resolve and the A2 material layer (vk_rasterizer_bindless.cpp) ---
    // The draw's fragment (and, with ORVANE_NATIVE_BINDLESS_VS, vertex)
    // images and samplers as slots of the bindless table's current copy,
    // into the 32-entry block `indices` (optional outputs may be null);
    // false leaves the draw to the ordinary binding. A missing stage is the
    // pipeline's.
    bool BindlessResolve(const GraphicsPipeline* pipeline, u32* indices, vk::ImageView* views,
                         vk::Sampler* samplers, u32& image_count, u32& sampler_count,
                         bool may_rotate, const Shader::Info* stage = nullptr,
                         Common::SlotId* image_ids = nullptr,
                         const Shader::Info* vertex_stage = nullptr);
    bool BindlessRotate();
    // Stamps the current copy with the current tick; its descriptor set.
    vk::DescriptorSet A2BindlessCommit();
    bool A2MaterialMemo(const GraphicsPipeline* pipeline, u64 key0, u64 key1, u32 key2,
                        u32* indices, u32& image_count, u32& sampler_count,
                        std::vector<Common::SlotId>& image_ids);
    bool A2ResolveMaterial(const GraphicsPipeline* pipeline, const Shader::Info* stage,
                           u32* indices, u32& image_count, u32& sampler_count,
                           std::vector<Common::SlotId>& image_ids, u64 key0, u64 key1, u32 key2,
                           const Shader::Info* vertex_stage = nullptr);
    void A2TexTableTouch();
    void Q4NoteMaterial(const Common::SlotId* ids, u32 count);
    RasterizerBindless& BindlessState();

    // --- A2 stretch support (vk_rasterizer_a2.cpp) ------------------------------
    // Around the replay of a pre-recorded stretch of draws: the render state
    // of its pipeline's targets with rendering begun, and the per-draw state
    // its draws left behind undone.
    void A2BeginStretch(const GraphicsPipeline* pipeline);
    void A2EndStretch();
    // Closes an open native run before a stretch or a material resolve
    // records around it (counted under the last close reason).
    void A2CloseNativeRun();
    // One buffer barrier that makes [address, address + size) visible to
    // shader reads as a texel buffer (nothing when none is needed); false
    // for an unmapped or empty range, one of 4 GiB or more, or no buffer
    // starting exactly at the address.
    bool A2SyncTexel(u64 address, u64 size);
    // Whether each indexed indirect record {address, indices} is drawn as
    // it is: none a shader wrote, each readable and within its indices
    // (DrawRules::BoundIndexedRecord leaves it as it is).
    bool A2IndirectRecordsBounded(std::span<const std::array<u64, 2>> records);
    // Ends rendering and records one full memory barrier.
    void A2GlobalBarrier();
    // False at the first image that is a storage image or sampled while a
    // render target.
    bool A2ImagesSafe(std::span<const Common::SlotId> images) const;
    bool A2OcclusionOpen() const;
    // The GPU-direct path's record rings, whose buffers the translated
    // batches bind as their records (null without GPU mode 1).
    const NativeGpuRings* A2RecordRings() const;

    // --- render targets and the render-state memo (vk_rasterizer_targets.cpp) ---
    // The colour and depth target images of the draw; appends them to the
    // draw's images.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    bool RenderStateMemoMatch(const GraphicsPipeline* pipeline, bool commit);
    bool RenderStateMemoBeginOk();
    // What RenderStateMemoBeginOk adds to a match that only a repeat's
    // restored product ran after (it makes no image and moves no
    // generation): none of the memo's targets is bound for reading.
    bool RenderStateMemoTargetsUnsampled();
    // The memo's rendering state into `state` (already copied there when
    // `holds_memo`), its targets' layouts made current.
    void RenderStateMemoBegin(RenderState& state, bool holds_memo = false);
    void RenderStateMemoStore(const GraphicsPipeline* pipeline, const RenderState& state,
                              u64 bound_at_begin, u64 generation_at_begin);
    bool RenderStateMemoRegsEqual(u32 color_buffers) const;
    void RenderStateMemoLog() const;
    void InvalidateRenderStateMemo() {
        render_state_memo.valid = false;
    }
    // Clears the bit of `slice` (mod 32) in the cleared-slices mask of the
    // surface metadata at `address`; nothing when there is no entry.
    void ClearMetaSliceBit(u64 address, u32 slice);

    // --- the upscaler at the game's resolve (vk_rasterizer_resolve.cpp) -------------
    // In place of the game's resolve draw: finds the target and the frame's
    // colour, motion and depth inputs, runs the FSR 4 pass into the target
    // (or the output composite's scene), else copies the colour in.
    void DlssResolve();
    // The FSR 4 pass on the found images; false after the reporter ran.
    bool Fsr4ResolvePass(Common::SlotId colour_id, Common::SlotId motion_id,
                         Common::SlotId depth_id, Common::SlotId target_id);
    // A resolve FSR 4 did not run for: counts, reports with growing gaps
    // and after 300 in a row disarms the hook.
    void Fsr4NotRun(std::string_view reason, Common::SlotId target_id);
    // Tests put a stand-in FSR 4 pass in place of the upscaler.
    void SetFsr4Recorder(std::unique_ptr<Fsr4Aa::Recorder> recorder) {
        fsr4 = std::move(recorder);
    }

    // The resolve's state (the thread that executes draws).
    u64 resolve_count = 0;
    std::array<u64, 4> resolve_phase_counts{};
    u8 resolve_jitter_phase = 0;
    std::array<float, 2> resolve_jitter{};
    u64 resolve_no_input_count = 0;
    bool upscaler_reset = true;
    u64 last_resolve_time = 0;
    bool resolve_format_differs = false;
    s64 input_offset = 0;
    u64 input_search_misses = 0;
    std::unique_ptr<Fsr4Aa::Recorder> fsr4;
    u64 fsr_done_count = 0;
    u64 fsr_not_run_count = 0;
    u32 fsr_not_run_streak = 0;
    // The addresses the search chose for this resolve (the reporter's).
    std::array<u64, 3> resolve_addrs{};

    // --- special draws (vk_rasterizer_special.cpp) ----------------------------------
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy(bool depth, bool stencil);
    // Copies the one aspect `region` names from `source` to `destination`
    // through a buffer.
    void CopyAspectThroughBuffer(vk::Image source, vk::ImageLayout source_layout,
                                 vk::Image destination, vk::ImageLayout destination_layout,
                                 const vk::ImageCopy& region);

    // --- guest memory ----------------------------------------------------------
    void MapMemory(u64 address, u64 size) override;
    void UnmapMemory(u64 address, u64 size) override;
    bool InvalidateMemory(u64 address, u64 size, int origin) override;
    bool ReadMemory(u64 address, u64 size) override;
    bool IsMapped(u64 address, u64 size) override;
    bool MappedInterval(u64 address, u64& start, u64& end) const;

    // --- dynamic state ---------------------------------------------------------
    // Once per draw: the registers' dynamic state into the scheduler's
    // tracked state (only changed values are marked); commit records it.
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed, bool commit);
    void UpdateViewportScissorState();
    void UpdateDepthStencilState();
    void UpdatePrimitiveState(bool is_indexed);
    void UpdateRasterizationState();
    void UpdateColorBlendingState(const GraphicsPipeline* pipeline);
    void UpdateColorBlending(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                             DynamicState& state);

    // --- state read by the other parts and by tests ------------------------------
    // Moves once per map and twice per unmap (before and after the set
    // changes); readers compare it to notice a change of the mapping.
    static inline std::atomic<u64> mapped_gen{0};
    // The largest end address ever mapped (serves the log line only).
    static inline std::atomic<u64> highest_mapped_end{0};

    Shared& GetShared() {
        return *shared;
    }
    Rasterizer* Worker() {
        return worker.get();
    }
    VideoCore::BufferCache& GetBufferCache() {
        return buffer_cache;
    }
    VideoCore::TextureCache& GetTextureCache() {
        return texture_cache;
    }
    PipelineCache& GetPipelineCache() {
        return pipeline_cache;
    }
    Scheduler& GetScheduler() {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    OcclusionQueries* GetOcclusionQueries() const {
        return occlusion_queries->get();
    }
    bool NativePtOn() const {
        return native_pt_on;
    }
    bool NativePtCompare() const {
        return native_pt_compare;
    }
    bool NativeSegOn() const {
        return native_seg_on;
    }
    bool LegacyWrites() const {
        return legacy_writes;
    }
    bool BindMemoStats() const {
        return bind_memo_stats;
    }
    u8 TexBindMemoMode() const {
        return tex_bind_memo_mode;
    }
    u64 LazyFenceTick() const {
        return lazy_fence_tick;
    }
    bool& FaultBufferPending() {
        return *fault_buffer_pending;
    }
    // Set when a colour target is also sampled in the feedback-loop layout.
    void SetAttachmentFeedbackLoop(bool on) {
        attachment_feedback_loop = on;
    }
    const DynamicRules::ViewportMemo& ViewportMemoCounts() const {
        return viewport_memo;
    }
    const DynamicRules::ViewportProduct& ViewportKept() const {
        return viewport_product;
    }
    const DynamicRules::KeptUpdate& KeptDynamicUpdate() const {
        return kept_update;
    }
    // The cache events' receiver (tests put a stand-in here).
    void SetCacheEvents(CacheEvents* events_) {
        events = events_;
    }
    ResourceBinder& Binder() {
        return *binder;
    }
    // The target slots of the last prepared draw.
    const RenderTargets& TargetSlots() const {
        return targets;
    }
    // Whether a repeated colour-only draw keeps its targets and rendering
    // state while nothing they were made from changed (on; off prepares and
    // begins every draw in full, to compare the two).
    void SetTargetHold(bool on) {
        hold_targets = on;
        target_hold.prepared = false;
        target_hold.begun = false;
    }
    // Draws whose target preparation, and whose rendering begin, were kept.
    struct TargetHoldCounts {
        u64 prepares, begins;
    };
    TargetHoldCounts TargetHolds() const {
        return {target_hold.prepare_hits, target_hold.begin_hits};
    }

    // The render-state memo's counters, in the order of its statistics line.
    struct RenderStateMemoCounters {
        u64 draws, hits, begin_hits, begin_fallbacks, invalid, key, regs, refused, structure, meta,
            image, clear, feedback, overlap, rebind, gen, other, epoch_moved, verify_prepare,
            verify_begin, mismatches;
    };
    const RenderStateMemoCounters& MemoCounters() const {
        return render_state_memo.counters;
    }
    // The calling thread's ORVANE_PREPARED_TARGETS_VERIFY counts: target
    // descriptions checked against the registers, and how many of them the
    // prepared block served.
    struct PreparedVerifyCounts {
        u64 calls, hits;
    };
    static PreparedVerifyCounts PreparedVerified();
    // Switches of the draw path, read at construction.
    struct DrawSwitches {
        u8 render_state_memo{};  // ORVANE_RENDER_STATE_MEMO: 0 off, 1 use, 2 verify
        bool prepared_targets{}; // ORVANE_PREPARED_TARGETS (the kept descriptions are
                                 // always used; this enables the verify below)
        bool prepared_verify{};  // ORVANE_PREPARED_TARGETS_VERIFY (with the above)
        u8 draw_packet{};        // ORVANE_DRAW_PACKET: 0 legacy, 1 packets, 2 verify
        u32 flush_every_draws{}; // ORVANE_FLUSH_EVERY_DRAWS
        u32 flush_every_ops{};   // ORVANE_FLUSH_EVERY_OPS
        u8 draw_repeat{};        // ORVANE_DRAW_REPEAT: 0 off, 1 repeat, other verify
        // ORVANE_STREAM_MAX_SIZE set to a non-zero size or
        // ORVANE_EPOCH_DEFER_UPLOAD on: no repeats.
        bool repeat_blocked{};
        // ORVANE_DRAW_REPEAT exactly 2: the per-thread text of what recorded
        // during a draw's binding is kept (verify mismatches name it).
        bool repeat_trace{};
        bool flat_census{}; // ORVANE_DRAW_REPEAT_FLAT_CENSUS
        // ORVANE_DRAW_REPEAT_HEAP: formatted buffers allowed, heap-window
        // buffers bound at their place of each repeat, clip planes uploaded
        // again.
        bool repeat_heap{};
        // ORVANE_REPEATED_DISPATCH_BIND: a dispatch whose lookup took the
        // kept answer binds its buffers with the lookups of the dispatch
        // before (on unless it begins with "0"; ORVANE_REPEATED_DISPATCH=0
        // turns it off with the kept lookup).
        bool dispatch_bind_repeat{};
    };
    const DrawSwitches& GetDrawSwitches() const {
        return draw_switches;
    }
    // Dispatches whose buffers were bound with the kept lookups of the
    // dispatch before (ORVANE_REPEATED_DISPATCH_BIND), and those kept.
    struct DispatchBindCounters {
        u64 repeats{};
        u64 kept{};
    };
    const DispatchBindCounters& DispatchBindStats() const {
        return dispatch_bind.counters;
    }
    // Draws skipped so far (process-wide) because their vertex or index
    // input went in pieces on every binding pass.
    static u64 InputBindSkips();
    // Test seam: called between two binding passes of a draw's input, after
    // one whose uploads went in pieces.
    static inline void (*input_pass_seam)() = nullptr;
    // Process-wide statistics of the draw packets.
    struct PacketCounters {
        u64 draws, packets, folded_draws, oversize, occlusion, other, packet_bytes, legacy_bytes,
            verify_checked, mismatches, fold_misses;
    };
    static PacketCounters& PacketStats();

private:
    // Shared construction steps of both constructors.
    void BindShared(Shared& shared_, AmdGpu::Liverpool* liverpool_);
    void ReadNativeModes();
    void BuildOcclusionQueries();
    void ReadMemoSwitches();
    void MaybeBuildWorker();
    // Steps 1 to 4 of the fault forwarding; false when the range is not
    // mapped.
    bool PrepareFault(u64 address, u64 size, bool is_read);
    void LeanNoteWorkerFault(u64 address);
    static DynamicRules::DeviceFacts DeviceFactsOf(const Instance& device);
    // The register file the draw or dispatch being executed reads (inline:
    // the draw path asks for it at every step).
    AmdGpu::Regs& Registers() const {
        return liverpool != nullptr ? liverpool->DrawRegs() : NoRegisters();
    }
    static AmdGpu::Regs& NoRegisters();

    void ReadDrawSwitches();
    // The graphics pipeline of the live registers (null while it compiles
    // or when it cannot be built); `lookup_kept_answer` is the cache's
    // KeptAnswerServed of that lookup.
    const GraphicsPipeline* LookUpGraphicsPipeline();
    u64 lookup_kept_answer = 0;
    // Steps the draw tails share: the rendering state of the prepared
    // targets (the binder's Skipped() tells a target without an image), the
    // vertex buffers and, for an indexed draw, the index buffer
    // (`index_capacity` as BindIndexBuffer takes it), the occlusion query
    // around the draw (opened only while the tracker is active and has a
    // slot; kNoQuery otherwise), the checked legacy emission of the
    // descriptors and, after the draw command, the counters, the images'
    // stamps, the end of the binder's lists and the flush switches.
    // The input's `indices` are those an indexed draw may read from the
    // binding's start (BindIndexBuffer's answer); `bound` is false when
    // every binding pass went in pieces: the input is not on the current
    // command buffer and the draw is skipped.
    struct DrawInput {
        const Shader::Gcn::FetchShaderData* fetch;
        std::span<const u32> vs_user_data;
        u32 indices = 0;
        bool bound = true;
    };
    static constexpr u32 kInputBindPasses = 4;
    RenderState BeginTargets(const GraphicsPipeline* pipeline);
    // The same, without a copy: a kept begin answers the state it holds, a
    // full one the state it builds into `built`. The answer stands until the
    // next rendering begin of this rasterizer.
    const RenderState& BeginTargets(const GraphicsPipeline* pipeline, RenderState& built);
    // `inputs`: the split draw's front-derived vertex inputs (null: none),
    // which the buffer cache binds from or verifies in front-derive modes 1
    // and 2.
    DrawInput BindDrawInput(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset,
                            u32 index_capacity, bool indirect = false,
                            const AmdGpu::CpSplit::VertexInputsPayload* inputs = nullptr);
    u32 OpenOcclusionQuery(const GraphicsPipeline* pipeline);
    void CloseOcclusionQuery(u32 query);
    void EmitCheckedResources(const Pipeline* pipeline);
    void FinishDraw();
    // The draw's (or dispatch's) images stamped with the texture cache's
    // current use tick and their flags cleared: the binder's lists end.
    void EndDrawImages();
    // The indirect draw's plan with its memory checked: false (the refusal
    // logged and counted) when the draw is not recorded.
    bool PlanIndirect(DrawRules::IndirectPlan& plan, bool is_indexed, u64 address, u32 offset,
                      u32 stride, u32 max_count, u64 count_address);
    // The indirect tail after the plan.
    void RecordIndirectDraw(const GraphicsPipeline* pipeline, bool is_indexed,
                            const DrawRules::IndirectPlan& plan, u32 max_count, u64 count_address);
    // The dispatch's compute pipeline for the registers of the dispatch
    // being executed (null: nothing is recorded).
    const ComputePipeline* LookUpDispatchPipeline();
    // The dispatch's resources; false when a compute pass did its work on
    // the cached images or the binding was refused (the binder's lists are
    // ended).
    bool BindDispatch(const ComputePipeline* pipeline);
    // The binding repeat of a dispatch: whether `pipeline`'s buffers may be
    // bound with the kept lookups (the lookup of this dispatch took the kept
    // answer, the pipeline, its buffers' V# words, the buffer cache's
    // buffers and the guest mapping are those of the kept binding, and no
    // switch that watches the lookups is on); and the keeping of a full
    // binding's lookups (`generation` the buffer cache's and `mapping` the
    // guest mapping's epoch at its start).
    bool DispatchBindRepeats(const Pipeline& pipeline, const Shader::Info& info);
    void KeepDispatchBinding(const Pipeline& pipeline, u64 generation, u64 mapping);
    // The end of a recorded dispatch: counters, image stamps, the binder's
    // lists and the flush switch.
    void FinishDispatch();
    // The dispatch as the compute passes see it (no compute program for a
    // graphics pipeline).
    ComputePasses::Dispatch PassDispatch(const Pipeline* pipeline) const;
    // Fast clears pending in the targets' metadata (their cleared slices).
    class MetaClears final : public FastClearMarks {
    public:
        explicit MetaClears(Rasterizer& owner_) : owner{owner_} {}
        bool Take(u64 address, u32 layer) override;
        // Whether Take would answer true (nothing is forgotten).
        bool Pending(u64 address, u32 layer) const;

    private:
        Rasterizer& owner;
    };
    // A target slot's prepared description: the register block it was made
    // from and its extent hint.
    struct PreparedColor {
        AmdGpu::ColorBuffer regs{};
        AmdGpu::CbDbExtent hint{};
        VideoCore::TextureCache::ImageDesc desc;
        // The lookup of `desc`, kept while the description stands.
        VideoCore::TextureCache::KeptLookup lookup{};
        bool valid{};
    };
    struct PreparedDepth {
        AmdGpu::DepthBuffer regs{};
        u32 view{};
        u32 control{};
        AmdGpu::CbDbExtent hint{};
        u64 htile{};
        VideoCore::TextureCache::ImageDesc desc;
        VideoCore::TextureCache::KeptLookup lookup{};
        bool valid{};
    };
    // The target descriptions, written into `out` (built there in place
    // without prepared targets); for a colour slot, whether the kept one
    // was taken.
    bool ColorDesc(u32 slot, VideoCore::TextureCache::ImageDesc& out);
    void DepthDesc(VideoCore::TextureCache::ImageDesc& out);
    // The slot's image found (through the lookup kept beside its
    // description) and marked as a target of the draw; a colour slot whose
    // kept description was taken (`kept_desc`) and whose last use through
    // the kept lookup still holds is not used again.
    void UseTarget(RenderTargetSlot& slot, VideoCore::TextureCache::KeptLookup& lookup,
                   bool kept_desc = false);
    // The image noted as one of the draw's targets.
    void MarkTarget(Common::SlotId id);
    // What a repeated colour-only draw keeps of its target preparation and
    // rendering begin. The preparation is kept while the registers the
    // targets are made from (the file unwritten, or its words that matter
    // equal), the pipeline's target key, the slots' extent hints and every
    // target's kept use (TargetUseHolds) are those it was made with: a full
    // preparation would then take each slot's kept description and image
    // and change nothing but the images' use stamps. The rendering begin is
    // kept beside a kept preparation while no target is bound otherwise, is
    // replaced, has another backing or layout, or has a fast clear pending,
    // and no scaling rule is on: it would build the same state.
    struct TargetHold {
        const AmdGpu::Regs* regs_file{};
        u64 regs_generation{};
        u32 mrt_mask{};
        u64 color_samples{};
        u32 slots{}; // colour slots of the pipeline's key
        u32 used{};  // those with an image
        std::array<u32, 8 * AmdGpu::Reg::CbColorStride> color_regs{};
        std::array<u32, 17> single_regs{};
        std::array<AmdGpu::CbDbExtent, 8> color_hints{};
        // `used`, and the fields above, are those of a stored preparation.
        bool prepared{};
        // This draw's preparation was kept (or stored).
        bool kept{};
        // `state` is the rendering begin of the stored preparation.
        bool begun{};
        RenderState state;
        // This draw's rendering begin is `state`, and the scheduler's pass
        // begun last with it (0: none).
        bool begin_kept{};
        u64 pass{};
        u64 prepare_hits{};
        u64 begin_hits{};
    };
    bool TargetHoldRegsEqual() const;
    bool KeepPreparedTargets(const GraphicsPipeline* pipeline);
    void StorePreparedTargets(const GraphicsPipeline* pipeline);
    bool KeepRenderingBegin(const GraphicsPipeline* pipeline);
    void StoreRenderingBegin(const RenderState& state);
    // The scheduler's pass begun with the draw's rendering state `state`
    // (what BeginTargets answered); a kept state whose pass is still open
    // is not compared again.
    void BeginPass(const RenderState& state);
    // The render-state memo: one remembered set of targets and the state
    // rendering began with.
    struct MemoTarget {
        u32 id{};
        u64 uid{};
        u64 backing{};
        u8 attachment{}; // colour attachment 0-7, 255 depth
    };
    struct RenderStateMemo {
        bool valid{};
        u64 epoch{};
        // The register file and its write generation when its registers
        // were last found (or stored) equal to the memo's: while the file
        // is unwritten they need no compare.
        const AmdGpu::Regs* regs_file{};
        u64 regs_generation{};
        u32 mrt_mask{};
        u64 color_samples{};
        u64 generation{};
        u64 meta_count{};
        std::array<u32, 8 * 15> color_regs{};
        std::array<AmdGpu::CbDbExtent, 8> color_hints{};
        AmdGpu::CbDbExtent depth_hint{};
        std::array<u32, 17> single_regs{};
        boost::container::static_vector<MemoTarget, 9> targets;
        RenderState state;
        u32 depth_layout{};
        // The draw cost census's draw that stored it (ORVANE_PB_CENSUS).
        u64 store_draw{};
        RenderStateMemoCounters counters{};
    };
    void MemoSingleRegs(std::array<u32, 17>& out) const;
    u64 PreparedGeneration() const;
    bool MemoImagesCurrent(bool check_flags);
    bool MemoMismatchLine();

    u64 lazy_fence_tick = 0;
    DynamicRules::ViewportMemo viewport_memo{};
    DynamicRules::ViewportProduct viewport_product{};
    DynamicRules::KeptUpdate kept_update{};
    // What the dynamic state needs of the device, read once at construction.
    DynamicRules::DeviceFacts device_facts{};
    bool bind_memo_stats = false;
    u8 tex_bind_memo_mode = 0;

    // Per-draw state of the draw path (the thread that executes draws).
    std::unique_ptr<ResourceBinder> binder;
    // The clamp pass's pipeline (made at its first use).
    std::shared_ptr<IndirectClamp> indirect_clamp;
    BoundStages bound_stages{};
    SplitDrawCounters split_counters{};
    DispatchChains dispatch_chains;
    // What the chain rule sees of `stream` now (`single`: no async stream).
    DispatchChains::Position ChainPosition(u32 stream, bool single) const;
    // The dispatch entries with the async-compute stream or lane on: the
    // pipeline looked up, then ExecuteDispatch.
    void RoutedDispatch(bool indirect, u64 address, u32 offset, u32 size);
    // The per-draw prologue of a draw record: false when the record ends
    // there (a special draw ran, the draw is skipped or has no pipeline).
    bool SplitDrawPrologue(const SplitDraw& draw, const BoundStages& stages);
    // The input-repeat statistics of direct draw records
    // (ORVANE_DRAW_REPEAT_STATS), from the bound stages as the record's
    // view shows them.
    void NoteInputRepeat(const GraphicsPipeline* pipeline);
    // The prologue's step of the async-compute census (ORVANE_ASC_V2_CENSUS):
    // the draw's vertex program in g_census_vs, the buffer cache told that a
    // draw with its pixel program is current.
    void NoteDrawCensus(const GraphicsPipeline& pipeline);
    // The native timing (ORVANE_NATIVE_TIMING) of a draw record's draw tail:
    // `opened` when it opened a run, `reason` why it drew the generic way.
    void NoteTailTiming(const GraphicsPipeline& pipeline, bool opened, bool image_key_closed,
                        const char* reason, u64 cycles);
    // Whether the newest run close counted so far closed on the run's images.
    bool NativeLastCloseWasImageKey();
    NativeTimingStats native_timing{};
    u64 native_closes_seen = 0;
    u64 native_image_key_closes_seen = 0;
    bool native_image_key_closed = false;
    RepeatRules::InputRepeatStats input_repeat_stats{};
    std::vector<u32> input_repeat_words;
    // The front's copies of the stages of its last prepared draw or
    // dispatch (the front thread's): the words a record carries, taken
    // while the pipeline cache's lock is held, since the Infos they come
    // from change with every lookup and, while a record's tail runs, with
    // the back's stage view.
    struct SplitFrontCapture {
        bool valid = false;
        std::array<std::vector<u32>, 6> user_data;
        std::array<std::vector<u32>, 6> flat;
        BoundStages stages{};
    };
    u64 split_shared_fronts = 0;
    SplitFrontCapture split_front{};
    // Copies the stages of `pipeline` (null: none) into split_front; the
    // caller holds the pipeline cache's lock.
    void CaptureSplitFront(const Pipeline* pipeline);
    // The same for the pipeline the front's read-only lookup found: the
    // stages of shared_lookup_scratch.
    void CaptureSplitFrontScratch();
    // Lean mode 2's stages of a draw: those of lookup_scratch (the front's
    // capture, made by the read-only lookup or by CaptureFrontLocked).
    void CaptureLeanFront(const GraphicsPipeline* pipeline);
    // The front's graphics lookup: LookUpGraphicsPipeline with the stages
    // captured under the same lock.
    const GraphicsPipeline* LookUpGraphicsFront();
    // The pipeline cache's state as the front's lookup left it, captured
    // by the lookup of lean mode 2 (ORVANE_LEAN_PARSE=2); front_captured
    // says it holds the current draw's (cleared by every PrepareDrawFront).
    GraphicsLookupScratch lookup_scratch{};
    bool front_captured = false;
    // The split front's read-only lookups (its own copies of the Infos they
    // read, and their repeat memo).
    GraphicsLookupScratch shared_lookup_scratch{};
    MetaClears meta_clears{*this};
    RenderTargets targets;
    std::array<PreparedColor, 8> prepared_colors{};
    PreparedDepth prepared_depth{};
    RenderStateMemo render_state_memo{};
    TargetHold target_hold{};
    // Where a draw's rendering begin builds its state, and the memo's check
    // its own (members: a local RenderState or an empty optional of one is
    // cleared at every draw).
    RenderState begin_built;
    RenderState begin_check;
    bool hold_targets = true;
    DrawRepeatState draw_repeat{};
    DrawSwitches draw_switches{};
    PushData push_data{};
    u32 memo_mismatch_lines = 0;

    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<Shared> shared_owner;

    Shared* shared = nullptr;
    VideoCore::PageManager& page_manager;
    VideoCore::BufferCache& buffer_cache;
    std::atomic<u64> coherent_range_syncs{0};
    VideoCore::TextureCache& texture_cache;
    AmdGpu::Liverpool* liverpool = nullptr;
    Core::MemoryManager* memory = nullptr;
    MappedRanges& mapped_ranges;
    PipelineCache& pipeline_cache;
    CacheEvents* events = nullptr;

    bool native_pt_on = false;
    bool native_pt_compare = false;
    bool native_seg_on = false;
    std::unique_ptr<OcclusionQueries>* occlusion_queries = nullptr;
    bool legacy_writes = true;
    bool* fault_buffer_pending = nullptr;
    bool attachment_feedback_loop = false;
    // Set while an indirect dispatch binds: its group counts are not in
    // the registers.
    bool in_indirect_dispatch = false;
    // The kept lookups of the last fully bound dispatch (null pipeline:
    // none) and the pipeline the last dispatch lookup returned as its kept
    // answer (taken by the binding that follows).
    struct DispatchBind {
        const Pipeline* pipeline = nullptr;
        const Pipeline* lookup_kept = nullptr;
        u64 buffer_generation = 0;
        u64 mapping_epoch = 0;
        std::vector<BufferBinding> lookups;
        // The metadata-clear memo's rewrite under which a dispatch of these
        // lookups was found no metadata clear (0: none).
        u64 meta_serial = 0;
        DispatchBindCounters counters{};
    } dispatch_bind{};
    // The last dispatch that was no metadata clear (IsComputeMetaClear).
    struct MetaClearMemo {
        bool valid = false;
        u64 keys_generation = 0;
        ComputePasses::MetaBases bases;
        // Counts the memo's rewrites.
        u64 serial = 0;
    };
    MetaClearMemo meta_clear_memo;

    // Draw-path diagnostics (vk_rasterizer_diag.cpp): the draw sampler's
    // probe, the draw and dispatch cost censuses, the draw cost census, the
    // native join census and the draw-tag statistics. The draw tail calls
    // them at its stage boundaries; each is a flag test while its switch is
    // off, and none records a command.
    enum class DrawMark : u8 {
        RenderState,    // render state resolved
        Bound,          // resources bound (or the repeat applied)
        RenderingBegun, // rendering begun, the memo stored
        InputBound,     // vertex and index buffers bound
        Emitted,        // descriptors emitted or packed
        DynamicState,   // dynamic state committed
        SchedulerBegun, // the scheduler's rendering begun
    };
    void DiagDrawBegin();
    // A mark costs one flag test while no diagnostic of the draw is on (the
    // flag is set by DiagDrawBegin).
    void DiagDrawMark(DrawMark mark) {
        if (draw_diag.marks) [[unlikely]] {
            DiagDrawMarkOn(mark);
        }
    }
    void DiagDrawMarkOn(DrawMark mark);
    // After the draw command and its query (`dyn`: the draw left its packet
    // to record dynamic state or rendering). One flag test while no
    // diagnostic of the draw's end is on (the flag is set by DiagDrawBegin).
    void DiagDrawRecorded(const GraphicsPipeline* pipeline, const RenderState& rs, bool dyn,
                          u32 query) {
        if (draw_diag.tail) [[unlikely]] {
            DiagDrawRecordedOn(pipeline, rs, dyn, query);
        }
    }
    void DiagDrawRecordedOn(const GraphicsPipeline* pipeline, const RenderState& rs, bool dyn,
                            u32 query);
    // After the draw's bookkeeping.
    void DiagDrawEnd(const GraphicsPipeline* pipeline, bool memo_hit, bool repeated,
                     bool is_indexed, u32 index_offset) {
        draw_repeat_applied = repeated;
        if (draw_diag.tail) [[unlikely]] {
            DiagDrawEndOn(pipeline, memo_hit, repeated, is_indexed, index_offset);
        }
    }
    void DiagDrawEndOn(const GraphicsPipeline* pipeline, bool memo_hit, bool repeated,
                       bool is_indexed, u32 index_offset);
    PbCensus::Snapshot PbSnapshot() const;
    // The draw cost census's dispatch stages 0, 1 and 2 (direct dispatches).
    void PbCensusDispatch(const ComputePipeline* pipeline, u32 stage);
    // Every dispatch entry's cost note: counts the dispatch for the fault
    // monitor when it ends and, with ORVANE_DRAW_COST, its cycles by
    // pipeline (`pipeline` may be set after the lookup).
    class DispatchCostNote {
    public:
        explicit DispatchCostNote(const ComputePipeline* pipeline_ = nullptr);
        ~DispatchCostNote();
        DispatchCostNote(const DispatchCostNote&) = delete;
        DispatchCostNote& operator=(const DispatchCostNote&) = delete;
        const ComputePipeline* pipeline;
        u64 start;
    };
    static void NoteDispatchCost(const DispatchCostNote& note);
    // Notes an executed draw of `kind` in the draw-tag statistics.
    void DrawTagNote(const GraphicsPipeline* pipeline, u32 kind, u64 cycles);
    // ExecuteDraw's draw-tag note: the draw's tag read when it begins, its
    // cycles and kind noted when it ends (ORVANE_DRAW_TAG with
    // ORVANE_NATIVE_TIMING).
    class DrawTagScope {
    public:
        DrawTagScope(Rasterizer& owner_, const GraphicsPipeline* pipeline_);
        ~DrawTagScope();
        DrawTagScope(const DrawTagScope&) = delete;
        DrawTagScope& operator=(const DrawTagScope&) = delete;

    private:
        Rasterizer& owner;
        const GraphicsPipeline* pipeline;
        bool on;
        u64 start;
    };
    struct DrawDiagState {
        bool cost{};
        // Some mark of this draw has work: the sampler's probe is active, or
        // the cost split, the draw-cost census or the depth-register lines
        // are on.
        bool marks{};
        // The draw's record or end has work: the sampler's probe is active,
        // or the native census, native timing, the cost split, the merge
        // probe or the draw-cost census is on.
        bool tail{};
        u64 last_tsc{};
        std::array<u64, 8> cycles{};
        u64 position_at_start{};
        u64 input_tsc{};
        u64 input_cycles{};
        u64 upload_at_start{};
        u64 kept_find{};
        u64 kept_special{};
        u64 kept_cache{};
        bool textured{};
        u32 tex_misses{};
        const RenderState* render_state{}; // the draw's, from the draw's record to its end
    };
    DrawDiagState draw_diag{};
    Common::DrawSampleProbe draw_probe{};
    DrawTagStats draw_tags{};
    u32 draw_tag = 0;
    u32 draw_event_bits = 0;
    bool draw_repeat_applied = false;
    // The static-key census (ORVANE_STATIC_KEY_CENSUS): a full graphics
    // draw's key noted from BindResources, leaving its event bits 5 and 6;
    // the draws this instance executed (full, repeated or joined), so that
    // the census can tell adjacent full draws.
    void StaticKeyNote(const Pipeline& pipeline);
    u32 static_key_bits = 0;
    u64 static_key_serial = 0;

    // The GPU-direct run. The draw tail's hooks: before emission the open
    // run closes and the draw may open one (returns the variant to bind, or
    // null); NativeTailDraw records the opener's indirect draw.
    const GraphicsPipeline* NativeTailOpen(const GraphicsPipeline* pipeline, bool is_indexed,
                                           u32 index_offset, bool repeated);
    void NativeTailDraw(const GraphicsPipeline* variant);
    bool NativeOpen(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                    bool eligible, u32 ignored, const AmdGpu::CpSplit::VertexInputsPayload* payload,
                    bool colour);
    // Colour runs: the opener's colour checks, bindless slots and vertex
    // streams (0, or the refusal line), its vertex-buffer bindings, and
    // the colour checks of a draw offered to the run (0, or the close
    // reason).
    // A successful colour open's phases into the NativeOpenPhases sums.
    void NativeNoteOpenPhases(u64 end);
    s32 NativeOpenColour(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                         const AmdGpu::CpSplit::VertexInputsPayload& payload,
                         NativeMemberRecord& record);
    bool NativeAppendColourBindings(const GraphicsPipeline* variant);
    u32 NativeJoinColour(const GraphicsPipeline* pipeline);
    // A bindless colour member with other images than its run's opener:
    // its own slots in the run's table copy (valid while the join goes on).
    bool native_join_fresh_words = false;
    std::array<u32, 32> native_join_words{};
    std::array<u32, kNativeImageKeyWords> native_image_key{};
    VideoCore::Buffer* native_vbuf = nullptr;
    // ExecuteDraw's hook: true when the draw joined the open run.
    bool NativeJoin(const SplitDraw& draw, const AmdGpu::CpSplit::VertexInputsPayload* payload);
    // Where a draw's vertex streams and indices lie (synchronised, their
    // barriers appended): false when a range is not one cached buffer's.
    bool NativePlaceInputs(const AmdGpu::CpSplit::VertexInputsPayload& payload, u32 index_offset,
                           std::vector<vk::BufferMemoryBarrier2>& barriers, NativeJoinVi& out);
    // Records barriers a closing join entered in their buffers' states.
    void NativeRecordCarried(const GraphicsPipeline* pipeline);
    void NativeRefuse(s32 line);
    void NativeLog();
    NativeRun native_run{};
    // The segment context: the record evaluated last and the one being
    // replayed (null when the segment runs member by member), its ops,
    // the extra materials' stages, the table copies of its draw steps, the
    // result word (1 replayed) and the members still to run.
    struct NativeSegContext {
        const u8* evaluated = nullptr;
        u64 evaluated_bytes = 0;
        const u8* record = nullptr;
        NativeSegRecordView view{};
        std::vector<std::array<u32, 4>> ops;
        std::array<AmdGpu::CpSplit::BoundStages, 7> material_stages{};
        std::vector<u64> table_offsets;
        u32 remaining = 0;
        u32 materials = 0;
        u32 result = 0;
        // The segment run being opened: its preparation's index base and
        // table switches, the bindless words of materials 1 and up, and
        // the job slot's record ring.
        u32 index_base = 0;
        u32 table_switches = 0;
        std::array<std::array<u32, 32>, AmdGpu::kSegMaxMaterials - 1> material_words{};
        vk::Buffer ring_buffer{};
    } native_seg;
    // The head's colour variant for its vertex-inputs hash, or null.
    const GraphicsPipeline* NativeSegColourVariant(const GraphicsPipeline* pipeline,
                                                   u64 inputs_hash) const;
    NativeCtxWindow native_ctx{};
    std::vector<u32> native_diag_ctx;
    NativeStats native_stats{};
    // The opener's join record and its draw command's inputs.
    NativeJoinVi native_vi{};
    // The split draw's vertex-inputs payload while ExecuteDraw runs it.
    const AmdGpu::CpSplit::VertexInputsPayload* native_payload = nullptr;
    // A split draw record's packed vertex inputs in their full form, for
    // the draw ExecuteSplitDraw runs.
    std::unique_ptr<AmdGpu::CpSplit::VertexInputsDerived> split_inputs;
    // The draw cost census's copy of the payload's packed form.
    std::array<u8, sizeof(AmdGpu::CpSplit::VertexInputsDerived)> pb_payload{};
    // Barriers of the current join's placement.
    std::vector<vk::BufferMemoryBarrier2> native_barriers;
    u64 native_tick_moved = 0;
    u32 native_open_index_offset = 0;
    // The time-stamp counter at the phase marks of the open in progress:
    // start, keys, bindless resolve, vertex and buffers, ring prepare,
    // stream and records (a colour open's phases for NativeOpenPhases).
    std::array<u64, 6> native_open_marks{};
    // With native timing, the cycles of the draw tail's ordinary binding.
    u64 native_bind_cycles = 0;
    // The executing split draw record's native identifiers (0: none): the
    // front run's head, the draw's job tag (ring in bits 28-31), its member
    // index and its draw packet's address.
    u32 rec_front_tag = 0;
    u32 rec_front_member = 0;
    u32 rec_tag = 0;
    u32 rec_member = 0;
    u64 rec_key = 0;
    // The statistics block's other counters (vk_native_stats.h), how the
    // last executed draw went (0 none, 1 and 2 joined plain and colour, 3
    // draw tail, 4 and 5 confirmed prepared plain and colour member),
    // whether the executing draw record came as a member of a front-recorded
    // native record, and the host mappings of the "native_pt_dbg" and
    // "native_dbg" diagnostic buffers (empty while they do not exist).
    NativeLogCounters native_log_counters{};
    u32 last_draw_kind = 0;
    bool rec_is_member = false;
    // The previous open of the segment continuation census and whether an
    // ordinary draw ran since (vk_native_seg_cont.h).
    NativeSegContState native_seg_cont{};
    std::span<const u32> native_pt_dbg_words{};
    // The "native_pt_dbg" buffer of page-table mode 2 (65,536 bytes,
    // host-visible, zeroed when made; made at the first run that binds it).
    std::unique_ptr<VideoCore::Buffer> native_pt_dbg_buffer;
    vk::Buffer NativePtDbgBuffer();
    std::span<const u32> native_dbg_words{};
    // The "native_dbg" buffer of the colour diagnostics' attribute compare
    // (the same form, made at the first colour run that binds it).
    std::unique_ptr<VideoCore::Buffer> native_dbg_buffer;
    bool native_dbg_logged = false;
    // Either diagnostic buffer, made on first need (its words mapped into
    // `words`).
    vk::Buffer NativeDbgBuffer(std::unique_ptr<VideoCore::Buffer>& buffer,
                               std::span<const u32>& words);
    // The spans synchronised last (buffer, access, range, granule clock,
    // buffer epoch, barrier): what lets the direct path's NativeSpanSync
    // skip a synchronisation nobody made stale.
    NativeSpanCache native_span_cache{};
    bool native_end_logged = false;
    // Writes member record `at` of the open run's block: as the back placed
    // it, or in page-table mode with the covered slots' guest addresses
    // `guest` in place of their offsets.
    void NativeWriteRecord(u32 at, const NativeMemberRecord& record,
                           const std::array<u64, 40>& guest);
    // GPU mode 2: what the back computed for the opener or a member against
    // what native recording wrote for the same draw (`vertex_offset` the
    // draw's own, without the run's base vertex or a member's shift).
    void NativeVerifyAgainstRecording(const NativeMemberRecord& record,
                                      const std::array<u64, 40>& slot_bases,
                                      const AmdGpu::CpSplit::VertexInputsPayload* payload,
                                      const NativeDrawCommand& command, s32 vertex_offset);
    bool native_first_join_logged = false;
    bool native_first_rebase_logged = false;
    // Outcomes of the GPU verification already logged once (bit per
    // outcome).
    u32 native_verify_logged = 0;
    // Prepared members (ORVANE_NATIVE_REC_PREP): at the open, the members
    // native recording entered after the opener are prepared from its front
    // ring (their spans synchronised with the opener's barriers) and, once
    // the run's bindings stand, written into the run block (or captured for
    // comparison); the back then only confirms each (NativePrepConfirm).
    void NativePrepareRun(const GraphicsPipeline& pipeline,
                          const AmdGpu::CpSplit::VertexInputsPayload& payload,
                          const std::array<u32, 40>& offsets, const std::array<u32, 40>& ranges);
    void NativePrepWriteRun();
    bool NativePrepConfirm(const SplitDraw& draw, const BoundStages& stages, bool plain,
                           const AmdGpu::CpSplit::VertexInputsPayload* payload);
    // A joined member against the one captured for it (compare-only table).
    void NativePrepCompareJoined(const NativeMemberRecord& record,
                                 const NativeDrawCommand& command);
    NativePrepTable native_prep{};
    u32 native_prep_count = 0;
    u32 native_prep_first = 0;
    // Bit 0: the first prepared run logged; 1: the first confirmation;
    // 2 + r: the first refusal for reason r.
    u32 native_prep_logged = 0;
    void NativePrepRefuseLogged(u32 refusal);

    // GPU record rings (vk_rasterizer_native_ring.cpp): in GPU modes 1 and
    // 3 a run whose members native recording wrote into its job slot's GPU
    // record ring is checked against the recorded run's union and its
    // members placed (NativeRingPrepare, which fills `staging` with the
    // ring-mode table); in mode 1 the run binds the ring as its records and
    // only the members' draw commands are written (NativeRingWrite), in
    // mode 3 they are captured for comparison (NativeRingVerifyWrite). A
    // draw joins a ring run only when its ring record fits
    // (NativeRingJoinOk).
    bool NativeRingPrepare(const GraphicsPipeline& pipeline,
                           const AmdGpu::CpSplit::VertexInputsPayload& payload,
                           const std::array<u64, 40>& guest, const std::array<u32, 40>& offsets,
                           const std::array<u32, 40>& ranges, NativeTable& staging);
    void NativeRingWrite();
    void NativeRingVerifyWrite();
    bool NativeRingJoinOk();
    // The joined member's record against its ring record as the variant
    // reads it (with ORVANE_NATIVE_RING_JOIN=2 also the counted compare).
    bool NativeRingJoinRecord(const NativeMemberRecord& record);
    // A prepared ring member as the back's binding reads it now (`member`:
    // its pushed user data, slot guest bases and streams) against its ring
    // record and the run's table.
    bool NativeRingMemberCurrent(const NativePrepEntry& member) const;
    bool NativeRingOpenerCurrent(const AmdGpu::NativeRec::DrawRecord& entry, u32 slot,
                                 const std::array<u64, 40>& guest) const;
    NativeRingState native_ring{};
    // Bit 0: the first ring run logged; 1: the first comparison of a
    // captured member; 4 + r: the first refusal r.
    u32 native_ring_logged = 0;

    // The draw tail's GPU-direct branches (vk_rasterizer_native_direct.cpp).
    // The direct path of colour runs (ORVANE_NATIVE_DIRECT): before any
    // binding, a draw whose colour variant fits may bind only what its run
    // needs and open the run (mode 1: the variant to draw with is
    // returned), or bind directly beside the ordinary binding and compare
    // (mode 2: `direct_compare_armed` until the compare ran).
    const GraphicsPipeline* NativeTailDirect(const GraphicsPipeline* pipeline, bool is_indexed,
                                             u32 index_offset);
    void NativeDirectCompare(u64 buffers_before);
    const GraphicsPipeline*
    NativeDirectCandidate(const GraphicsPipeline* pipeline, bool indexed,
                          const AmdGpu::CpSplit::VertexInputsPayload* payload);
    bool NativeDirectBind(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                          u32 index_offset, const AmdGpu::CpSplit::VertexInputsPayload* payload,
                          bool commit);
    // The cached buffer holding [begin, end), synchronised for `access`
    // (null when the span is not one cached buffer's).
    VideoCore::Buffer* NativeSpanSync(u64 begin, u64 end, VideoCore::NativeRunAccess access);
    // A pipeline's built colour variant for the payload's vertex
    // description (null while none is built), and whether it has any.
    const GraphicsPipeline*
    NativeColourVariantFor(const GraphicsPipeline& pipeline,
                           const AmdGpu::CpSplit::VertexInputsPayload* payload) const;
    bool NativeHasColourVariants(const GraphicsPipeline& pipeline) const;
    // Pass mode 2: the run opens after an ordinary indexed draw.
    void NativeTailAfter(const GraphicsPipeline* pipeline, bool is_indexed, bool query_taken);
    // A draw that went the ordinary way while a legacy run was open,
    // against what the run's probe computed for it.
    void NativeVerifyCompare(const GraphicsPipeline* pipeline, bool unused_flag, u32 unused_word);
    // Why the last draw tail drew the generic way (one of the draw tail's
    // reason texts; null when it opened a run).
    const char* why_other_reason = nullptr;
    // The draw tail's reasons for drawing the generic way while the native
    // pass is off.
    static constexpr const char* kWhyNotIndexed = "not indexed";
    static constexpr const char* kWhyPassOff = "native pass off";
    // The segment record's draws that still follow the executing one.
    u32 segment_draws_left = 0;
    // Compare mode: the direct binding's descriptor writes and push data,
    // kept until the ordinary binding of the same draw ran.
    struct DirectWrite {
        u32 binding;
        u64 buffer;
        u64 offset;
        u64 range;
        u32 type;
    };
    std::vector<DirectWrite> direct_writes;
    PushData direct_push{};
    bool direct_compare_armed = false;
    // The legacy run's probe of the draw being verified.
    NativeProbe native_probe{};
    bool native_first_verify_logged = false;
    // The run's span cache (ORVANE_NATIVE_REC_RUN): the union of what the
    // front run's recorded members read, placed once when the run's head
    // opens or joins the run; joins then place their slots, streams and
    // indices from it.
    void NativeRunValidate(const GraphicsPipeline* pipeline,
                           std::vector<vk::BufferMemoryBarrier2>& barriers);
    // Whether the span cache describes the run and nothing moved since.
    bool NativeSpansUsable() const;
    NativeSpanStats native_span_stats{};
    bool native_first_validation_logged = false;
    bool native_first_span_join_logged = false;
    // GPU mode 1: the job slots' GPU record rings, published to native
    // recording as its allocator (main instance only).
    std::unique_ptr<NativeGpuRings> native_gpu_rings;

public:
    const NativeSpanStats& NativeSpanStatistics() const {
        return native_span_stats;
    }

private:
    std::unique_ptr<Rasterizer> worker;
    // Made on the first bindless resolve.
    std::unique_ptr<RasterizerBindless> bindless;
};

// Native recording's front hooks (with ORVANE_NATIVE_REC at 2 or more): a
// pipeline's vertex and pixel stages, and a run member's front half on
// `rasterizer`, so that the command processor's front builds run members
// from their ring entries. Removed with the rasterizer that installed them.
void InstallNativeRecHooks(Rasterizer& rasterizer);
void RemoveNativeRecHooks(Rasterizer& rasterizer);

// The front segment builder's variant lookup (with ORVANE_NATIVE_SEGB on):
// a draw's pipeline and vertex inputs answered from the pipeline's colour
// variants; `page_table` is whether the page-table route is on.
void InstallNativeSegFront(bool page_table);

} // namespace Vulkan
