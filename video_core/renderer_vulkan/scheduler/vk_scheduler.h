// Vulkan::Scheduler: where the renderer's Vulkan commands for one queue are
// recorded and from where they are submitted. A recorded command runs at
// once on the current command buffer, or goes to the ordered recording
// worker (ORVANE_ASYNC_RECORDING=1) and runs there later, in order. Every
// submitted batch signals the next tick of the scheduler's master
// semaphore; command buffers, pooled resources and deferred operations are
// reused or run once the GPU has passed their tick.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/command_recording_worker.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_upload.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

namespace Vulkan {

class Instance;
class GpuBatchTimer;

// One submission: up to three waits and three signals on timeline
// semaphores, and a fence. Entries are added through AddWait/AddSignal,
// which refuse a fourth entry instead of writing past the arrays.
struct SubmitInfo {
    static constexpr u32 kMaxEntries = 3;

    std::array<vk::Semaphore, kMaxEntries> wait_semas{};
    std::array<u64, kMaxEntries> wait_ticks{};
    std::array<vk::Semaphore, kMaxEntries> signal_semas{};
    std::array<u64, kMaxEntries> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    void AddWait(vk::Semaphore semaphore, u64 tick);
    void AddSignal(vk::Semaphore semaphore, u64 tick);
};
static_assert(sizeof(SubmitInfo) == 112);

// One dynamic-rendering pass, compared byte for byte (zero it before
// filling it).
struct RenderState {
    struct Color {
        vk::ImageView view;
        vk::ImageLayout layout;
        vk::ClearValue clear_value;
        u32 clear;
    };
    Color color[8];
    vk::ImageView depth_view;
    vk::ImageLayout depth_layout;
    float depth_clear;
    u32 stencil_clear;
    u8 reserved[8];
    bool has_depth;
    bool clear_depth;
    bool has_stencil;
    bool clear_stencil;
    u16 width;
    u16 height;
    u16 layers;
    u16 num_color_attachments;
    u16 render_scale;
    u16 suppress;

    RenderState() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    bool operator==(const RenderState& other) const {
        return std::memcmp(static_cast<const void*>(this), static_cast<const void*>(&other),
                           sizeof(*this)) == 0;
    }
};

struct StencilFace {
    vk::StencilOp fail_op = vk::StencilOp::eKeep;
    vk::StencilOp pass_op = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail_op = vk::StencilOp::eKeep;
    vk::CompareOp compare_op = vk::CompareOp::eAlways;
    u32 reference = 0;
    u32 write_mask = 0;
    u32 compare_mask = 0;
};

// The tracked dynamic state; `dirty` names the states Commit records.
struct DynamicState {
    enum Bit : u32 {
        Viewports = 1u << 0,
        Scissors = 1u << 1,
        DepthTestEnable = 1u << 2,
        DepthWriteEnable = 1u << 3,
        DepthCompareOp = 1u << 4,
        DepthBoundsTestEnable = 1u << 5,
        DepthBounds = 1u << 6,
        DepthBiasEnable = 1u << 7,
        DepthBias = 1u << 8,
        StencilTestEnable = 1u << 9,
        StencilOpsFront = 1u << 10,
        StencilRefFront = 1u << 11,
        StencilWriteMaskFront = 1u << 12,
        StencilCompareMaskFront = 1u << 13,
        StencilOpsBack = 1u << 14,
        StencilRefBack = 1u << 15,
        StencilWriteMaskBack = 1u << 16,
        StencilCompareMaskBack = 1u << 17,
        PrimitiveRestartEnable = 1u << 18,
        RasterizerDiscardEnable = 1u << 19,
        CullMode = 1u << 20,
        FrontFace = 1u << 21,
        BlendConstants = 1u << 22,
        ColorWriteMasks = 1u << 23,
        LineWidth = 1u << 24,
        FeedbackLoop = 1u << 25,
    };
    static constexpr u32 kStencilBits = 0x3FC00;
    // Every bit Commit handles (an invalidation may set the others too).
    static constexpr u32 kAllBits = (u32{FeedbackLoop} << 1) - 1;

    // What the two `aux_flags` bytes say. Both are set when a command buffer
    // is begun or all state is invalidated; Commit ignores them.
    enum AuxFlag : u32 {
        AuxCommandBufferBegun = 0,
        // The descriptor base the last push is compared with is unknown
        // (also set by PushDescriptors).
        AuxDescriptorBaseUnknown = 1,
        AuxFlagCount,
    };

    u32 dirty = 0;
    u8 aux_flags[AuxFlagCount] = {1, 1};
    boost::container::static_vector<vk::Viewport, 16> viewports;
    boost::container::static_vector<vk::Rect2D, 16> scissors;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eAlways;
    bool depth_bounds_test_enable = false;
    float min_depth_bounds = 0.0f;
    float max_depth_bounds = 1.0f;
    bool depth_bias_enable = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    StencilFace front;
    StencilFace back;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode = vk::CullModeFlagBits::eNone;
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<float, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    float line_width = 1.0f;
    vk::ImageAspectFlags feedback_loop_aspects{};
    u32 render_scale = 1;
    bool scissors_off = false;

    // Records the dirty states on `cmdbuf` and clears the bits it handled.
    void Commit(const Instance& instance, const vk::CommandBuffer& cmdbuf);
    // The dirty bits Commit would leave set now.
    u32 Postponed(const Instance& instance) const;
};

// The fixed head of a draw packet (stored in the chunk as it is).
struct DrawPacketHeader {
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
    u32 push_stages;
    u32 bind_point;
    u32 flags;
    u32 num_barriers;
    u32 num_writes;
    u32 num_buffer_infos;
    u32 num_image_infos;
    u32 count;
    u32 instance_count;
    s32 first;
    u32 first_instance;
    u32 groups[3];
    u8 push_constants[120];

    enum Flag : u32 { Draw = 1, Indexed = 2, Dispatch = 4, KeptDescriptors = 8 };
};
static_assert(sizeof(DrawPacketHeader) == 192);

// One descriptor write of a packet: binding, count and type.
struct CompactWrite {
    u16 binding;
    u16 count;
    u32 type;
    bool operator==(const CompactWrite&) const = default;
};
static_assert(sizeof(CompactWrite) == 8);

struct DrawPacketDesc {
    DrawPacketHeader header{};
    const vk::BufferMemoryBarrier2* barriers = nullptr;
    u64 num_barriers = 0;
    std::span<const CompactWrite> writes;
    std::span<const vk::DescriptorBufferInfo> buffer_infos;
    std::span<const vk::DescriptorImageInfo> image_infos;
};

// Size of a packet with these counts (header, barriers, padded arrays).
u64 DrawPacketSize(const DrawPacketHeader& header);

// ORVANE_BACK_CYCLES begins with '1' (read once).
bool BackCyclesEnabled();

struct BackCycles {
    u64 waits = 0;
    u64 blocking_waits = 0;
    u64 wait_cycles = 0;
    u64 flushes = 0;
    u64 flush_cycles = 0;
    // Stream-buffer ring wraps, and the waits for ticks still in use.
    u64 stream_wraps = 0;
    u64 stream_waits = 0;
    u64 stream_wait_cycles = 0;
};
extern thread_local BackCycles t_back_cycles;

extern bool g_mtb_p1;

class Scheduler {
public:
    using Worker = Common::CommandRecordingWorker<128, 65536>;
    using Callable = Common::UniqueFunction<void>;

    struct TransferRange {
        vk::Buffer buffer{};
        u64 begin = 0;
        u64 end = 0;
    };
    struct TransferGroup {
        bool open = false;
        u32 num_reads = 0;
        u32 num_writes = 0;
        std::array<TransferRange, 64> reads{};
        std::array<TransferRange, 64> writes{};
    };
    struct TransferCounters {
        u64 ops = 0;
        u64 groups = 0;
        u64 tt_barriers = 0;
        u64 overflow = 0;
    };
    // A recording lane: its own pool, open command buffer and transfer
    // group, used only by its lane thread (and by the recording thread while
    // the worker is idle).
    struct RecLane {
        vk::CommandBuffer cmdbuf{};
        u64 slot = 0;
        std::unique_ptr<CommandPool> pool;
        TransferGroup group;
        std::atomic<u64> submits{0};
        std::atomic<u64> submit_waits{0};
        std::atomic<u64> ordered_waits{0};
        std::atomic<u64> wait_ns{0};
    };
    // Set in the lane turn counter once a lane command failed.
    static constexpr u64 kLaneTurnFailed = u64{1} << 63;

    struct PacketBase {
        vk::PipelineLayout layout{};
        std::vector<CompactWrite> writes;
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        std::vector<vk::DescriptorImageInfo> image_infos;
        u64 packets = 0;
        u64 kept = 0;
        u64 unknown = 0;
        u64 layout_changed = 0;
        u64 differs = 0;
    };

    struct RecordState {
        DynamicState dynamic_state;
        PacketBase packet_base;
        RenderState render_state;
        bool is_rendering = false;
        // The pass begun last here (unique among every record state's
        // passes; 0 before the first).
        u64 pass_id = 0;
        u32 end_site = ~0u;
        bool heaps_bound = false;
        u32 batch_draws = 0;
        u32 batch_dispatches = 0;
        u32 batch_work = 0;
        std::array<u64, 2> record_calls{};
        // Raised by everything recorded on this state's command buffers
        // except the draws' kept bound state (see RecordArraysKept).
        u64 bound_epoch = 1;
        // Raised whenever the command buffer is handed out (a borrow,
        // CurrentCommandBuffer) or its tracked state is forgotten: whatever
        // was bound on it before may be gone, on every route.
        u64 hand_outs = 0;
        // The vertex input state of the command buffer may have been lost
        // (a new command buffer, a submission, a borrowed or handed-out
        // command buffer, a pass that set its own): set here, cleared by the
        // buffer cache after it recorded the state of a front-derived
        // vertex-inputs record.
        bool vertex_input_stale = true;
        Worker::ChunkList* sink = nullptr;
        Scheduler* owner = nullptr;
    };
    // A record state with its own chunk list (the translating context).
    struct RecordContext : RecordState {
        std::unique_ptr<Worker::ChunkList> list;
    };

    // Lends the current command buffer; while one lives every command is
    // recorded directly.
    class CommandBufferBorrow {
    public:
        explicit CommandBufferBorrow(Scheduler* scheduler_) : scheduler{scheduler_} {}
        CommandBufferBorrow(CommandBufferBorrow&& other) noexcept
            : scheduler{std::exchange(other.scheduler, nullptr)} {}
        CommandBufferBorrow(const CommandBufferBorrow&) = delete;
        CommandBufferBorrow& operator=(const CommandBufferBorrow&) = delete;
        CommandBufferBorrow& operator=(CommandBufferBorrow&&) = delete;
        ~CommandBufferBorrow();

        vk::CommandBuffer Get() const;
        vk::CommandBuffer operator*() const {
            return Get();
        }

    private:
        Scheduler* scheduler;
    };

    Scheduler(const Instance& instance, bool may_record_async);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Records one command (f takes the vk::CommandBuffer). Transfer marks a
    // copy that may join the open transfer group.
    template <bool Transfer = false, typename F>
    void Record(F&& f);
    // Like Record; the arrays are copied with the command and f receives the
    // command buffer and a view of each copy.
    template <bool Transfer = false, typename F, typename... Ts>
    void RecordArrays(F&& f, std::span<const Ts>... arrays);
    template <bool Transfer = false, typename F>
    void RecordOrdered(F&& f);
    template <bool Transfer = false, typename F, typename... Ts>
    void RecordArraysOrdered(F&& f, std::span<const Ts>... arrays);

    void Flush();
    void Flush(SubmitInfo& info);
    // Work that must reach the GPU with the batch it belongs to: run at the
    // start of every flush made on the thread that installed it (never
    // re-entered); an empty function removes it.
    void SetBeforeFlush(std::function<void()> hook);
    void SubmitExecution(SubmitInfo& info);
    void Finish();
    void Wait(u64 tick);
    void WaitMain(u64 tick);

    void DeferOperation(Callable&& func);
    void DeferPriorityOperation(Callable&& func);
    void PopPendingOperations();

    u64 RecordedCount() const;

    // The tick the coming submission signals (this thread's reservation
    // aside).
    u64 CurrentTick() const {
        return master_semaphore.ReadCurrentTick();
    }
    bool IsFree(u64 tick) const {
        return master_semaphore.IsTickDone(tick);
    }
    MasterSemaphore* GetMasterSemaphore() {
        return &master_semaphore;
    }
    const Instance& GetInstance() const {
        return instance;
    }

    CommandBufferBorrow BorrowCommandBuffer(const std::source_location* where = nullptr);
    void DrainRecording();
    // Work recorded straight onto a borrowed command buffer bound pipelines
    // and state of its own: the record context in use forgets everything it
    // tracks (all dynamic state dirty, both aux flags set, no bound
    // pipeline) and the open transfer group is closed.
    void ForgetTrackedState(vk::CommandBuffer cmdbuf);
    static bool TransferCoalesceEnabled();
    void BeginTransferOnWorker(vk::CommandBuffer cmdbuf, const TransferRange& src,
                               const TransferRange& dst);
    void CloseTransferGroupSlow(TransferGroup& group, vk::CommandBuffer cmdbuf);
    static TransferCounters TransferStats();

    void BeginRendering(const RenderState& state);
    void EndRendering(std::source_location where = std::source_location::current());
    // The current record state's open pass (0 when none is open). While
    // PassOpen answers it, that pass is open with the state it was begun
    // with: BeginRendering of that state records nothing.
    u64 OpenPassId() {
        const RecordState& current = CurrentState();
        return current.is_rendering ? current.pass_id : 0;
    }
    bool PassOpen(u64 pass) {
        const RecordState& current = CurrentState();
        return pass != 0 && current.is_rendering && current.pass_id == pass;
    }
    void CommitDynamicState();
    // CommitDynamicState, but on the recording worker a commit that would
    // record nothing (only postponed state dirty) is not recorded.
    void CommitChangedDynamicState();
    u32 PostponedDynamicDirty() const;
    bool CommitDynamicStateWouldRecord() const;
    void PushDescriptors(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                         std::span<const vk::WriteDescriptorSet> writes);

    void RecordDrawPacket(const DrawPacketDesc& desc);
    void ExecuteDrawPacket(const DrawPacketHeader& header);

    // Kept bound state. Within one command buffer Vulkan keeps vertex
    // input, vertex and index buffers, push constants and pushed descriptors bound
    // across draws. On the direct route (no recording worker, lanes, record
    // context, borrow or async-compute stream) an emission through these
    // calls whose bytes equal what its slot emitted last, on the same
    // command buffer and pipeline layout with nothing else recorded since,
    // records nothing. Everything else that records, begins a command buffer
    // or hands one out raises the record state's bound epoch, which ends
    // every slot's claim; so does a layout other than the slots' and a
    // recorded draw that binds another pipeline than the draw before it.
    enum class KeptSlot : u32 {
        VertexInput,
        VertexBuffers,
        IndexBuffer,
        PushConstants,
        Descriptors,
        Count
    };
    static constexpr u32 kKeptSlots = static_cast<u32>(KeptSlot::Count);
    struct KeptCounts {
        std::array<u64, kKeptSlots> emitted{};
        std::array<u64, kKeptSlots> skipped{};
    };
    // ORVANE_KEEP_BOUND does not begin with '0' (read once).
    static bool KeepBoundEnabled();
    KeptCounts KeptStatistics() const {
        return kept.counts;
    }
    // Like RecordArrays; `layout` is null for state no pipeline layout
    // governs (vertex input, vertex and index buffers).
    template <typename F, typename... Ts>
    void RecordArraysKept(KeptSlot slot, vk::PipelineLayout layout, F&& f,
                          std::span<const Ts>... arrays);
    void PushConstantsKept(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                           std::span<const std::byte> bytes);
    void PushDescriptorsKept(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                             std::span<const vk::WriteDescriptorSet> writes);
    // Records a draw command `f` that binds graphics `pipeline` (of
    // `layout`) and draws: the slots stay claimed while the draws bind the
    // same pipeline.
    template <typename F>
    void RecordDraw(vk::Pipeline pipeline, vk::PipelineLayout layout, F&& f);
    // Records a dispatch command `f` that binds a compute pipeline of
    // `layout` and dispatches: a compute bind leaves the push constants and
    // the pushed descriptors of that layout in place, so the slots stay
    // claimed while the dispatches keep the layout.
    template <typename F>
    void RecordDispatch(vk::PipelineLayout layout, F&& f);
    // Like RecordArrays, for commands that bind nothing (pipeline
    // barriers): on the direct route the slots stay claimed.
    template <typename F, typename... Ts>
    void RecordArraysBindingNothing(F&& f, std::span<const Ts>... arrays);

    // The current record state (the translating context installed on this
    // thread, or the scheduler's own).
    RecordState& CurrentState() const;
    // Vertex input recorded by anything but a front-derived record (a
    // pass's own pipeline or state) ends what the record's descriptor id
    // vouches for.
    void MarkVertexInputStale() const {
        CurrentState().vertex_input_stale = true;
    }
    DynamicState& GetDynamicState() {
        return CurrentState().dynamic_state;
    }
    bool IsRendering() const {
        return CurrentState().is_rendering;
    }
    Worker* GetRecordingWorker() const {
        return recording_worker.get();
    }
    bool IsAsyncSubmit() const {
        return async_submit;
    }
    u32 LaneCount() const {
        return lane_count;
    }
    // Batches the lanes have submitted (bit 63: a lane command failed).
    u64 LaneTurn() const {
        return lane_turn.load(std::memory_order_acquire);
    }
    const RecLane& Lane(u32 k) const {
        return lanes[k];
    }
    // The "ParRec" statistics line (every 16,384 lane submit commands).
    void LogParRec();
    // Lane submit commands since the last "ParRec" line.
    u64 ParRecCalls() const {
        return lane_submit_commands;
    }

    // The translating record context (MtbP1): installed once, on the back's
    // thread, which then records into its own chunk list and, with
    // `reserve_tick`, reads the tick its batch will be submitted with.
    // False when MtbP1 is off, without the worker, or on another thread.
    bool InstallMtbContext(bool reserve_tick);
    bool AttachMtbContext();
    // Every submission path calls it with the tick it took.
    void MtbTickAdvanced(u64 tick);
    void MtbBackExit();
    void LogMtbP1();
    // Called by the command processor when a packet breaks a batch.
    void CountMtbBreak() {
        ++mtb_breaks;
    }
    u64 MtbResMismatches() const {
        return mtb_res_mismatches;
    }
    u64 MtbBatches() const {
        return mtb_batches;
    }
    // The batch timer (ORVANE_GPU_BATCH_TIMING=1 with asynchronous
    // submission), or null.
    // The end of the run: the batch timer, if any, reports its open window
    // (call once the GPU is idle).
    void EndBatchTiming();
    GpuBatchTimer* BatchTimer() const {
        return batch_timer.get();
    }
    u32 LastBatchDraws() const {
        return last_batch_draws;
    }
    u32 LastBatchDispatches() const {
        return last_batch_dispatches;
    }
    u64 BorrowCount() const {
        return borrow_count;
    }
    // A command buffer is borrowed now.
    bool IsBorrowed() const {
        return borrow_depth != 0;
    }
    // Whoever takes the command buffer may record on it: the kept bound
    // state is forgotten.
    vk::CommandBuffer CurrentCommandBuffer() const {
        ++CurrentState().bound_epoch;
        ++CurrentState().hand_outs;
        CurrentState().vertex_input_stale = true;
        return current_cmdbuf;
    }

    // Async compute ------------------------------------------------------
    // Stream 1 records on the async-compute command buffer, cut into
    // segments that each signal the next value of the async-compute
    // semaphore and may wait for one main tick. The stream mode
    // (ORVANE_ASC_STREAM) cuts at every main submission; the lane mode
    // (ORVANE_ASC_LANE) records stream 1 inline on the back and cuts when
    // its rules require. Both off by default.

    // What submits a segment in place of the async-compute queue, given its
    // command buffer, tick and main dependency (0: none). Set before the
    // scheduler is built; with it the stream or lane runs on a device
    // without a second queue (ORVANE_ASC_SEAM=1 installs
    // SubmitAscOnGraphicsQueue).
    using AscSubmitFn = vk::Result (*)(Scheduler& scheduler, vk::CommandBuffer cmdbuf, u64 tick,
                                       u64 dependency);
    static inline AscSubmitFn asc_submit_seam = nullptr;
    // The seam for one queue: segments go to the graphics queue, each after
    // the main batch it waits for.
    static vk::Result SubmitAscOnGraphicsQueue(Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                                               u64 tick, u64 dependency);
    // One submit record of a segment to `queue`.
    vk::Result SubmitAscRecord(vk::Queue queue, vk::CommandBuffer cmdbuf, u64 tick,
                               u64 dependency) const;

    bool IsAscStream() const {
        return asc_stream_on;
    }
    bool IsAscLane() const {
        return asc_lane_on;
    }
    bool IsLaneRecorder() const {
        return lane_recorder_on;
    }
    MasterSemaphore* GetAscSemaphore() const;
    u32 ActiveStream() const {
        return lane_active;
    }

    void SwitchStream(u32 stream);
    // Raises the main tick the open async-compute segment waits for to
    // `tick` with `reason` (nothing when it already waits as long, or when
    // no segment is open). A tick at or past the open main batch waits for
    // the last submitted batch instead: the open batch waits for the
    // segment. True when raised.
    bool RaiseAscWait(u64 tick, s32 reason);
    // Submits the open segment; its tick, or 0 when none was open.
    u64 SubmitAscSegment();
    // The async-compute value the main submission being made waits for.
    u64 AscMainWaitValue(bool no_wait);
    void NoteAscAtFlush(u64 tick);
    // The async-compute work linked to main `tick` is known complete.
    bool AscTickDone(u64 tick);
    // The async-compute value linked to main `tick` (0: none).
    u64 AscLinkedValue(u64 tick);

    void LaneSwitch(u32 stream);
    // Makes the open segment wait for main `tick`. Reason -1 derives it
    // from the source kind.
    void LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value);
    void LaneSubmit();
    void LaneCutForFlush(SubmitInfo& info);
    u64 LaneCutNow();
    u64 LaneLabelCut();
    void LaneFallbackMain();
    // Lane events counted for the statistics: a dispatch planned for the
    // lane recorded on it or on the main stream, an early dispatch the lane
    // never planned (kept on main, unrouted), and an open segment cut
    // because the CPU is about to read back what the GPU wrote.
    enum class LaneNote : u8 { OnLane, PlannedOnMain, Unrouted, FaultPreCut };
    void NoteLane(LaneNote note);
    void LaneRecPush(Callable&& command);
    void LaneRecDrain();
    void LaneRecDrainForBorrow();
    void LaneRecSync();

    struct AscSegmentView {
        bool open;
        u64 tick;
        u64 dependency;
        s32 reason;
        u64 value;
    };
    AscSegmentView Segment() const;
    u64 LastSegmentTick() const;
    u64 LastMainWait() const;
    struct AscCounters {
        // The link ring.
        u64 evicted_hits, fallback_hits, retired_refreshes, retired_blocked;
        // Main waits.
        u64 wait_calls, refreshes, main_flushes, i1_unfinished_waits, precise_waits;
        std::array<u64, 4> wait_distance;
        // The lane.
        u64 lane_submits, deferred_cuts, flushes_for_cut, submits_before_dependency, label_cuts,
            fallback_calls, flushes_waiting_on_lane, raises_submitted, raises_open;
        std::array<u64, 7> raises_by_kind;
        u64 pinned_cuts, clamped_waits, rec_pushes, borrow_drains, rec_sync_waits;
        // Dispatches recorded on the lane; dispatches planned for the lane
        // that ran on the main stream; early dispatches never planned for
        // it; segments cut before a fault's read-back.
        u64 lane_dispatches, lane_planned_main, lane_unrouted, fault_pre_cuts;
        // Segments the one-queue seam held until their main batch was
        // submitted.
        u64 parked;
    };
    AscCounters ReadAscCounters() const;

    // The lane upload FIFO ("orvane:LaneUpload"): on the async-compute lane
    // without the lane recorder, with ORVANE_LANE_DEFER_UPLOAD 2 or 3. The
    // buffer cache hands it the CPU side of the lane's uploads (protections
    // and guest reads into staging memory); a segment whose uploads are
    // still queued is submitted behind them. Push and Defer are called by
    // the back only.
    bool IsLaneUpload() const {
        return lane_defer_upload;
    }
    void LaneUploadPush(Callable&& job);
    void LaneUploadDefer(Callable&& job);
    void LaneUploadFlushBatch();
    // Flushes the batch and returns once every queued job has run; nothing
    // to do without the FIFO.
    void LaneUploadDrain();
    // Zero without the FIFO.
    LaneUploadQueue::Counters ReadLaneUploadCounters() const;
    // Drains the FIFO and ends its thread, logging its last window; from
    // then on segments are submitted at once. Called once nothing records
    // on the lane any more (the library's shutdown); the destructor does it
    // too.
    void EndLaneUploads();

    // Timers of chains and segments (ORVANE_CHAIN_TIMING, ORVANE_ASC_TIMING).
    bool HasChainTimer() const {
        return chain_timer != nullptr;
    }
    bool HasAscTimer() const;
    void ChainTimerBegin();
    void ChainTimerEnd(u32 dispatches);
    void ChainTimerCollect();
    void AscTimerBegin();
    void AscTimerEnd(u64 tick, u64 dependency);
    void AscTimerCollect();
    // Work the components record on the async-compute command buffer.
    void AscTimerNoteWork(u32 dispatches, u32 uploads, u32 copies);

    // The lane's wait and copy censuses (ORVANE_LANE_SEG_CENSUS,
    // ORVANE_LANE_WAIT_CENSUS; vk_lane_census.h).
    bool HasLaneCensus() const;
    // A lane segment of `tick` submitted, waiting for main `dependency`.
    void LaneSegCensus(u64 dependency, u64 tick);
    // A lane fault copy prepared behind the segments up to async-compute
    // `tick` (the buffer cache's thread).
    void LaneCopyCensus(u64 tick);
    // A dependency raise of source `kind` for `reason`.
    void LaneWaitCapture(u32 kind, s32 reason);
    void LaneWaitResolve();

    static std::mutex submit_mutex;
    static std::atomic<u64> async_timeline;
    static std::atomic<u64> async_submitted_tick;
    static void (*submitted_hook)(u64 tick);
    static const bool pending_ops_lock;
    static inline bool record_ctx_installed = false;
    static inline thread_local bool t_lane_mode = false;
    static inline thread_local RecLane* t_rec_lane = nullptr;
    static inline thread_local RecordContext* t_record_ctx = nullptr;

    std::atomic<u64> forced_flushes{0};

private:
    std::function<void()> before_flush;
    std::thread::id before_flush_thread;
    bool in_before_flush = false;

public:
private:
    friend class CommandBufferBorrow;
    struct SubmitCommand;

    void SubmitExecutionImpl(SubmitInfo& info);
    void SubmitExecutionAsync(SubmitInfo& info);
    void RunSubmitCommand(SubmitInfo info, u64 tick, u32 draws, u32 dispatches);
    void AllocateWorkerCommandBuffers();
    void ResetRecordStateForNewBuffer();
    void PriorityPendingOpsThread(std::stop_token stop);
    void HandOverSink();
    void LogRecordingStatistics();
    void SubmitToGraphicsQueue(const SubmitInfo& info, vk::CommandBuffer cmdbuf);
    bool WaitRecTurn(u64 batch, bool submit);
    void SubmitLaneOnWorker(const SubmitInfo& info, u64 tick, u64 batch);
    void SubmitLaneCmdbufLocked(RecLane& lane, const SubmitInfo& info, u64 tick);
    void SubmitExecutionLaneSync(SubmitInfo& info);
    void BeginLaneCommandBuffer(RecLane& lane);
    void EndLaneCommandBuffer(RecLane& lane);
    void LaneFailed(std::exception_ptr error);

    struct AscState;
    struct ChainTimerState;
    struct AscTimerState;
    void SetUpTimers();
    void DestroyTimers();
    void AscTimerStart();
    static int AscModeRequested(const Instance& instance);
    void SetUpAsyncCompute(int mode);
    void TearDownAsyncCompute();
    // Drains the lane upload FIFO and ends its thread (nothing without it).
    void StopLaneUploads();
    void CheckAscSubmit(vk::Result result, u64 tick, u64 dependency);
    void LogAscDeps(char mode);
    void OpenSegment(u64 dependency);
    void ApplyStream(u32 stream);
    u64 CutAscSegment(bool now);
    void AscSubmitOnWorker(u64 tick, u64 dependency);
    void AscQueueSubmit(vk::CommandBuffer cmdbuf, u64 slot, u64 tick, u64 dependency);
    void BeginAscCmdbufOnWorker();
    void AddAscMainWait(SubmitInfo& info);
    // Whether `info` waits on the async-compute stream's semaphore (false
    // while the stream is off): what the batch timer stores per batch.
    bool WaitsOnAscStream(const SubmitInfo& info) const;
    void SubmitParkedAscSegments();
    void WaitAscSegmentsSubmitted(const SubmitInfo& info) const;
    void WaitAscLinked(u64 tick);
    void LaneRecLoop();
    u64 CurrentMainTick() const {
        return master_semaphore.ReadCurrentTick();
    }
    // Holds submit_mutex for a main submission; the one-queue seam, reached
    // from inside one, then knows not to take it again.
    static inline thread_local bool t_submit_locked = false;
    struct SubmitLock {
        explicit SubmitLock(std::mutex& mutex) : lock{mutex} {
            t_submit_locked = true;
        }
        ~SubmitLock() {
            t_submit_locked = false;
        }
        SubmitLock(const SubmitLock&) = delete;
        SubmitLock& operator=(const SubmitLock&) = delete;
        std::scoped_lock<std::mutex> lock;
    };

    // The command buffer and transfer group of a command run now on the
    // recording thread, and of one run by the worker.
    vk::CommandBuffer DirectCommandBuffer() const;
    TransferGroup& DirectGroup();
    vk::CommandBuffer ChunkCommandBuffer() const;
    TransferGroup& ChunkGroup();
    TransferGroup& GroupOf(vk::CommandBuffer cmdbuf);

    template <typename Fn>
    void RunDirect(Fn&& fn);
    template <bool Transfer, typename Fn>
    void RunChunkCommand(Fn& fn);
    // Appends a chunk command of type C to the sink or the worker's chunk.
    template <typename C, typename Make>
    void AppendCommand(RecordState& state, u64 payload, Make&& make);

    // The kept bound state of the direct route.
    struct KeptBinds {
        struct Slot {
            u64 epoch = 0;
            VkCommandBuffer cmdbuf = VK_NULL_HANDLE;
            vk::PipelineLayout layout{};
            std::vector<std::byte> bytes;
        };
        std::array<Slot, kKeptSlots> slots{};
        // The layout of the last layout-governed emission, and the pipeline
        // the last recorded draw bound (on `pipeline_cmdbuf`).
        vk::PipelineLayout layout{};
        vk::Pipeline pipeline{};
        VkCommandBuffer pipeline_cmdbuf = VK_NULL_HANDLE;
        // The key being built: bytes a slot compares, past capacity
        // `overflow` (then the emission is not kept).
        struct Key {
            std::array<std::byte, 4096> bytes;
            u32 size = 0;
            bool overflow = false;
            void Clear() {
                size = 0;
                overflow = false;
            }
            void Put(const void* data, std::size_t count) {
                if (count > bytes.size() - size) {
                    overflow = true;
                    return;
                }
                std::memcpy(bytes.data() + size, data, count);
                size += static_cast<u32>(count);
            }
            template <typename T>
            void Put(const T& value) {
                static_assert(std::is_trivially_copyable_v<T>);
                Put(&value, sizeof(value));
            }
            std::span<const std::byte> View() const {
                return {bytes.data(), size};
            }
        };
        Key key;
        KeptCounts counts;
        // The first kept emission was logged.
        bool told = false;
    };
    bool KeptRoute() const {
        return recording_worker == nullptr && lane_count == 0 && !t_lane_mode &&
               borrow_depth == 0 && current_stream == 0 && !asc_stream_on && !asc_lane_on &&
               keep_bound;
    }
    // On the direct route: true when `slot` holds `key` (the bytes to
    // emit) on the current command buffer; otherwise it is claimed for them
    // (a key past its capacity leaves the slot claimed by nothing).
    bool KeptHolds(KeptSlot slot, vk::PipelineLayout layout, const KeptBinds::Key& key);
    // The first half of KeptHolds: whether `slot` was claimed on the current
    // command buffer for `layout` and nothing since may have disturbed it
    // (its bytes are compared by the caller, who then calls KeptSkipped).
    // Both inline: a draw asks them for each slot it keeps.
    bool KeptCurrent(KeptSlot slot, vk::PipelineLayout layout) {
        RecordState& state = record_state;
        if (layout && layout != kept.layout) [[unlikely]] {
            // Another layout may disturb what the others pushed.
            ++state.bound_epoch;
            kept.layout = layout;
        }
        const KeptBinds::Slot& held = kept.slots[static_cast<u32>(slot)];
        return held.epoch == state.bound_epoch &&
               held.cmdbuf == static_cast<VkCommandBuffer>(current_cmdbuf) && held.layout == layout;
    }
    void KeptSkipped(KeptSlot slot) {
        ++kept.counts.skipped[static_cast<u32>(slot)];
        if (!kept.told) [[unlikely]] {
            KeptToldFirst(slot);
        }
    }
    // Logs the first kept emission once.
    void KeptToldFirst(KeptSlot slot);
    // KeptHolds for the key the arrays build, compared where they lie: true
    // (and counted) only when the slot holds exactly those bytes; otherwise
    // nothing changes and the key is built and claimed as usual.
    template <typename... Ts>
    bool KeptArraysHold(KeptSlot slot, vk::PipelineLayout layout, std::span<const Ts>... arrays);

    // The device may mix inline commands and secondary command buffers in a
    // rendering pass (copied by the constructor).
    static inline bool inline_with_secondary = false;

    const Instance& instance;
    std::unique_ptr<Worker> recording_worker;
    KeptBinds kept;
    // KeepBoundEnabled, read once here (KeptRoute is asked several times a
    // draw).
    const bool keep_bound = KeepBoundEnabled();
    bool async_recording_timing = false;
    std::unordered_map<std::string, u64> borrow_callers;
    u32 borrow_depth = 0;
    u64 borrow_count = 0;
    u64 submit_count = 0;
    bool async_submit = false;
    bool asc_stream_on = false;
    bool asc_lane_on = false;
    vk::CommandBuffer main_cmdbuf{};
    vk::CommandBuffer asc_cmdbuf{};
    bool lane_recorder_on = false;
    bool lane_defer_upload = false;
    std::unique_ptr<AscState> asc;
    std::unique_ptr<ChainTimerState> chain_timer;
    u32 current_stream = 0;
    u32 lane_active = 0;
    std::array<TransferGroup, 2> transfer_groups{};
    u32 lane_count = 0;
    std::array<RecLane, 4> lanes{};
    std::atomic<u64> lane_turn{0};
    u64 lane_submit_commands = 0;
    u32 last_batch_draws = 0;
    u32 last_batch_dispatches = 0;
    MasterSemaphore master_semaphore;
    CommandPool command_pool;
    mutable RecordState record_state;
    std::unique_ptr<RecordContext> mtb_context;
    std::unique_ptr<GpuBatchTimer> batch_timer;
    bool mtb_p1 = false;
    u64 mtb_res_mismatches = 0;
    u64 mtb_breaks = 0;
    u64 mtb_batches = 0;
    u64 mtb_window = 0;
    vk::CommandBuffer current_cmdbuf{};
    std::deque<std::pair<Callable, u64>> pending_ops;
    std::mutex pending_ops_queue_mutex;
    std::atomic<u64> pending_ops_count{0};
    std::deque<std::pair<Callable, u64>> priority_ops;
    std::mutex pending_mutex;
    std::condition_variable_any priority_cv;
    std::jthread priority_thread;
};

template <typename Fn>
void Scheduler::RunDirect(Fn&& fn) {
    // Without lanes the direct route records on the current stream's buffer
    // (what DirectCommandBuffer and DirectGroup answer), found inline.
    const bool plain = !t_lane_mode && lane_count == 0;
    const vk::CommandBuffer cmdbuf = plain ? current_cmdbuf : DirectCommandBuffer();
    if (TransferGroup& group = plain ? transfer_groups[current_stream] : DirectGroup();
        group.open) {
        CloseTransferGroupSlow(group, cmdbuf);
    }
    fn(cmdbuf);
    if (TransferGroup& group = plain ? transfer_groups[current_stream] : DirectGroup();
        group.open) {
        CloseTransferGroupSlow(group, cmdbuf);
    }
}

template <bool Transfer, typename Fn>
void Scheduler::RunChunkCommand(Fn& fn) {
    const vk::CommandBuffer cmdbuf = ChunkCommandBuffer();
    if constexpr (!Transfer) {
        if (TransferGroup& group = ChunkGroup(); group.open) {
            CloseTransferGroupSlow(group, cmdbuf);
        }
    }
    fn(cmdbuf);
}

template <typename C, typename Make>
void Scheduler::AppendCommand(RecordState& state, u64 payload, Make&& make) {
    if (state.sink != nullptr) {
        recording_worker->Push<C>(*state.sink, payload, std::forward<Make>(make));
        return;
    }
    recording_worker->Emplace<C>(payload, std::forward<Make>(make));
}

template <bool Transfer, typename F>
void Scheduler::Record(F&& f) {
    RecordState& state = CurrentState();
    ++state.record_calls[lane_active];
    ++state.bound_epoch;
    if (t_lane_mode && lane_recorder_on && borrow_depth == 0) {
        LaneRecPush([this, fn = std::decay_t<F>(std::forward<F>(f))]() mutable { RunDirect(fn); });
        return;
    }
    if (recording_worker && borrow_depth == 0 && !t_lane_mode) {
        using Fn = std::decay_t<F>;
        struct Command {
            Scheduler* scheduler;
            Fn fn;
            void operator()() {
                scheduler->RunChunkCommand<Transfer>(fn);
            }
        };
        AppendCommand<Command>(state, 0, [&](std::byte*) {
            return Command{this, Fn(std::forward<F>(f))};
        });
        return;
    }
    RunDirect(f);
}

template <bool Transfer, typename F, typename... Ts>
void Scheduler::RecordArrays(F&& f, std::span<const Ts>... arrays) {
    static_assert(sizeof...(Ts) >= 1);
    static_assert((std::is_trivially_copyable_v<Ts> && ...));
    RecordState& state = CurrentState();
    ++state.record_calls[lane_active];
    ++state.bound_epoch;
    if (t_lane_mode && lane_recorder_on && borrow_depth == 0) {
        LaneRecPush([this, fn = std::decay_t<F>(std::forward<F>(f)),
                     copies = std::tuple<std::vector<Ts>...>{
                         std::vector<Ts>(arrays.begin(), arrays.end())...}]() mutable {
            RunDirect([&](vk::CommandBuffer cmdbuf) {
                std::apply(
                    [&](const auto&... copy) {
                        fn(cmdbuf, std::span{copy.data(), copy.size()}...);
                    },
                    copies);
            });
        });
        return;
    }
    if (recording_worker && borrow_depth == 0 && !t_lane_mode) {
        using Fn = std::decay_t<F>;
        struct Command {
            Scheduler* scheduler;
            Fn fn;
            std::tuple<std::pair<const Ts*, u64>...> copies;
            void operator()() {
                auto run = [&](vk::CommandBuffer cmdbuf) {
                    std::apply(
                        [&](const auto&... copy) {
                            fn(cmdbuf,
                               std::span{copy.first, static_cast<std::size_t>(copy.second)}...);
                        },
                        copies);
                };
                scheduler->RunChunkCommand<Transfer>(run);
            }
        };
        const auto padded = [](u64 bytes) { return (bytes + 15) & ~u64{15}; };
        const u64 payload = (padded(arrays.size_bytes()) + ...);
        AppendCommand<Command>(state, payload, [&](std::byte* out) {
            u64 offset = 0;
            const auto copy = [&](auto array) {
                using T = typename decltype(array)::element_type;
                std::byte* at = out + offset;
                if (!array.empty()) {
                    std::memcpy(at, array.data(), array.size_bytes());
                }
                offset += padded(array.size_bytes());
                return std::pair<const std::remove_const_t<T>*, u64>{
                    reinterpret_cast<const std::remove_const_t<T>*>(at), array.size()};
            };
            // Braced initialisation keeps the copies in argument order.
            return Command{this, Fn(std::forward<F>(f)),
                           std::tuple<std::pair<const Ts*, u64>...>{copy(arrays)...}};
        });
        return;
    }
    RunDirect([&](vk::CommandBuffer cmdbuf) { f(cmdbuf, arrays...); });
}

template <typename... Ts>
bool Scheduler::KeptArraysHold(KeptSlot slot, vk::PipelineLayout layout,
                               std::span<const Ts>... arrays) {
    const u32 index = static_cast<u32>(slot);
    const KeptBinds::Slot& held = kept.slots[index];
    // The first kept emission is logged by KeptHolds.
    if (!kept.told || (layout && layout != kept.layout) || held.epoch != record_state.bound_epoch ||
        held.cmdbuf != static_cast<VkCommandBuffer>(current_cmdbuf) || held.layout != layout ||
        held.bytes.size() != ((sizeof(u64) + arrays.size_bytes()) + ... + 0)) {
        return false;
    }
    const std::byte* at = held.bytes.data();
    const auto same = [&at](const auto array) {
        u64 count{};
        std::memcpy(&count, at, sizeof(count));
        at += sizeof(count);
        if (count != array.size_bytes() ||
            (count != 0 && std::memcmp(at, array.data(), count) != 0)) {
            return false;
        }
        at += count;
        return true;
    };
    if (!(same(arrays) && ...)) {
        return false;
    }
    ++kept.counts.skipped[index];
    return true;
}

template <typename F, typename... Ts>
void Scheduler::RecordArraysKept(KeptSlot slot, vk::PipelineLayout layout, F&& f,
                                 std::span<const Ts>... arrays) {
    if (!KeptRoute()) {
        RecordArrays(std::forward<F>(f), arrays...);
        return;
    }
    if (KeptArraysHold(slot, layout, arrays...)) {
        return;
    }
    // The key: each array's byte count, then its bytes.
    KeptBinds::Key& key = kept.key;
    key.Clear();
    const auto append = [&key](const auto array) {
        key.Put(static_cast<u64>(array.size_bytes()));
        key.Put(array.data(), array.size_bytes());
    };
    (append(arrays), ...);
    if (KeptHolds(slot, layout, key)) {
        return;
    }
    ++record_state.record_calls[0];
    RunDirect([&](vk::CommandBuffer cmdbuf) { f(cmdbuf, arrays...); });
}

template <typename F>
void Scheduler::RecordDraw(vk::Pipeline pipeline, vk::PipelineLayout layout, F&& f) {
    if (!KeptRoute()) {
        Record(std::forward<F>(f));
        return;
    }
    RecordState& state = record_state;
    ++state.record_calls[0];
    RunDirect(f);
    const auto cmdbuf = static_cast<VkCommandBuffer>(current_cmdbuf);
    if (pipeline != kept.pipeline || cmdbuf != kept.pipeline_cmdbuf || layout != kept.layout) {
        // Another pipeline's static state may replace what the slots set.
        ++state.bound_epoch;
        kept.pipeline = pipeline;
        kept.pipeline_cmdbuf = cmdbuf;
        kept.layout = layout;
    }
}

template <typename F>
void Scheduler::RecordDispatch(vk::PipelineLayout layout, F&& f) {
    if (!KeptRoute()) {
        Record(std::forward<F>(f));
        return;
    }
    RecordState& state = record_state;
    ++state.record_calls[0];
    RunDirect(f);
    if (layout != kept.layout) {
        ++state.bound_epoch;
        kept.layout = layout;
    }
}

template <typename F, typename... Ts>
void Scheduler::RecordArraysBindingNothing(F&& f, std::span<const Ts>... arrays) {
    if (!KeptRoute()) {
        RecordArrays(std::forward<F>(f), arrays...);
        return;
    }
    ++record_state.record_calls[0];
    RunDirect([&](vk::CommandBuffer cmdbuf) { f(cmdbuf, arrays...); });
}

template <bool Transfer, typename F>
void Scheduler::RecordOrdered(F&& f) {
    const u64 batch = recording_worker ? recording_worker->BatchCounter() : 0;
    Record<Transfer>([this, batch, fn = std::forward<F>(f)](vk::CommandBuffer cmdbuf) mutable {
        if (WaitRecTurn(batch, false)) {
            fn(cmdbuf);
        }
    });
}

template <bool Transfer, typename F, typename... Ts>
void Scheduler::RecordArraysOrdered(F&& f, std::span<const Ts>... arrays) {
    const u64 batch = recording_worker ? recording_worker->BatchCounter() : 0;
    RecordArrays<Transfer>(
        [this, batch, fn = std::forward<F>(f)](vk::CommandBuffer cmdbuf, auto... views) mutable {
            if (WaitRecTurn(batch, false)) {
                fn(cmdbuf, views...);
            }
        },
        arrays...);
}

} // namespace Vulkan
