// The emulated command processor of the console's GPU. Submitted command
// buffers become resumable parsing tasks on 57 queues (0 graphics, 1-56 the
// virtual compute queues); one thread, "orvane:GpuCommandProcessor", resumes
// them round-robin and runs the commands other components post to it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/cp/a1_census.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/cp/task.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace AmdGpu {

class RasterizerInterface;
struct GfxRun;
enum class GfxStop : u8;

// Whether a buffer's commands come from guest memory (checked each time a
// packet is read) or from the library's own memory.
enum class CommandMemory { Guest, Library };

// The video-out port's flip labels, as the video-out driver shares them: it
// writes a label after a flip and notifies `cv` under `mutex`.
struct VideoOutLabels {
    static constexpr u32 kNumLabels = 16;
    std::array<u64, kNumLabels> buffer_labels{};
    std::mutex mutex;
    std::condition_variable cv;
};

// Fence-at-GPU mode (ORVANE_FENCE_AT_GPU): 0 fences are written at once;
// 1-3 defer them to the draw scheduler's tick (2 without flushing, 3 only
// end-of-pipe fences); 4 defers only the fence at ORVANE_FENCE_AT_GPU_ADDR.
int FenceAtGpuMode();
// The modes of FenceAtGpuMode by name. With FlushOnWait a deferred fence
// leaves the draw batch open: a WAIT_REG_MEM that would wait, or the idle
// work, flushes it.
enum FenceAtGpu : int {
    FenceAtGpuOff = 0,
    FenceAtGpuDeferred = 1,
    FenceAtGpuFlushOnWait = 2,
    FenceAtGpuEndOfPipeOnly = 3,
    FenceAtGpuChosenAddress = 4,
};
bool IsFenceAtGpuAddress(u64 address);

// Submission-epoch counters of the buffer cache's deferred uploads, bumped
// with the PM4 opcode (16 for a new submission, 131 for DUMP_CONST_RAM) as
// reason when ORVANE_EPOCH_DEFER_UPLOAD is on.
void BumpSubmitEpoch(u32 reason);
// The submission epoch those bumps count.
extern std::atomic<u64> g_submit_epoch;
// Opcodes after which the submit epoch is kept.
constexpr bool LeanKeepsSubmitEpoch(PM4ItOpcode opcode) {
    return HasFlag(opcode, kFlagKeepsEpoch);
}

// Compute read pointers written by the split front in run-ahead with
// ORVANE_CP_SPLIT_RPTR_BACKING: writes, failed writes, and words found
// holding another value than the front wrote (warned the first
// kRptrWarnings times in the process).
struct SplitRptrStats {
    std::atomic<u64> backing_writes{0};
    std::atomic<u64> backing_failures{0};
    std::atomic<u64> mismatches{0};
};
inline SplitRptrStats g_rptr_stats;
inline constexpr u64 kRptrWarnings = 16;

class Liverpool;
namespace Lean {
struct Pool;
struct JobSlot;
} // namespace Lean

// What the follow of a lean job does with a published stretch at its first
// draw record.
enum class LeanReplay : u8 {
    // The stretch's records run one by one.
    Fallback = 0,
    // The stretch was recorded: the follow skips its records.
    Replayed = 1,
    // A2 mode 2: the records run one by one under verification.
    Verify = 2,
};
// The stretch replay and its verification as the follow calls them (the A2
// back installs them; null: every stretch falls back, nothing is checked).
struct LeanFollowHooks {
    LeanReplay (*replay)(Liverpool& self, Lean::JobSlot& slot, u32 index,
                         const CpSplit::RecordHeader& first) = nullptr;
    // The checks of a draw record under verification, before it runs and
    // after (`after`).
    void (*verify)(Liverpool& self, Lean::JobSlot& slot, u32 index,
                   const CpSplit::RecordHeader& draw, bool after) = nullptr;
};

// Executors of the records whose back paths are built apart (segments, DCB
// references, and the A2 route). A null executor stops the process
// when its record arrives: nothing this command processor writes carries
// them yet. Draws and dispatches run `ExecuteDrawRecord` and
// `ExecuteDispatchRecord` unless an executor is set (tests).
struct SplitExecutors {
    void (*draw)(Liverpool& self, const CpSplit::RecordHeader& header) = nullptr;
    void (*dispatch)(Liverpool& self, const CpSplit::RecordHeader& header) = nullptr;
    void (*segment)(Liverpool& self, const CpSplit::RecordHeader& header) = nullptr;
    void (*dcb_ref)(Liverpool& self, const CpSplit::RecordHeader& header) = nullptr;
    void (*a2_execute)(Liverpool& self, const CpSplit::RecordHeader& header) = nullptr;
    void (*a2_shutdown)(Liverpool& self) = nullptr;
};

// Stand-ins for the renderer's halves of a draw or dispatch record (tests
// install them). A hook that is set is called in place of the rasterizer's
// own half (RasterizerInterface::PrepareSplitDraw and the others); a
// rasterizer without halves makes a record carry its draw or dispatch
// alone: no pipeline, no stages, and the back runs the whole draw from its
// register mirror.
struct SplitRecordHooks {
    // The front's half of a draw (front thread, front register file):
    // class, skip mark and pipeline, and the stages the record carries.
    void (*prepare_draw)(const Liverpool& self, CpSplit::SplitDraw& draw,
                         CpSplit::FrontStages& stages) = nullptr;
    // The compute pipeline of a dispatch on `queue` and its stage.
    const void* (*prepare_dispatch)(const Liverpool& self, u32 queue,
                                    CpSplit::FrontStages& stages) = nullptr;
    // What an Info holds (program base, user data, flattened words); false
    // when the Info is not known.
    bool (*stage_of_info)(const void* info, CpSplit::BoundStage& stage) = nullptr;
    // Derives the vertex inputs of a real draw from its vertex stage; the
    // bytes of the packed payload, 0 for none.
    u32 (*derive_vertex_inputs)(const CpSplit::SplitDraw& draw, const CpSplit::BoundStage& vertex,
                                const Regs& regs, CpSplit::VertexInputsDerived& out) = nullptr;
    // The lean hand-off at the start of a top-level DCB: mode 2 returns the
    // dwords the lean workers take (the front goes on after them) in the
    // low 32 bits and the handed-off packets other than NOP, the register
    // packets, the dispatches and the indirect buffers in the high 32.
    u64 (*lean_begin_l2)(Liverpool& self, std::span<const u32> dcb, std::span<const u32> ccb,
                         bool guest_markers) = nullptr;
    void (*lean_begin)(Liverpool& self, std::span<const u32> dcb, std::span<const u32> ccb,
                       bool guest_markers) = nullptr;
    // The front's parse of a top-level DCB in shadow parse: before each
    // type-3 packet (the DCB's first dword and the packet's), and at the
    // DCB's end.
    void (*lean_packet)(Liverpool& self, const u32* dcb, const u32* packet) = nullptr;
    void (*lean_end)(Liverpool& self) = nullptr;
    // Native recording: a pipeline's vertex and pixel stage Infos and
    // whether it is a plain vertex pipeline (no tessellation or geometry,
    // a hardware vertex stage); false when unknown.
    bool (*native_stages)(const void* pipeline, const void** vertex, const void** pixel) = nullptr;
    // A run member's draw prepared with the head's pipeline (class and skip
    // mark, front register file); false for a special or indirect draw.
    bool (*prepare_member)(const Liverpool& self, CpSplit::SplitDraw& draw) = nullptr;
    // Publishes a draw's pipeline into the program tables with the vertex
    // stage's user data (vk_native_rec_programs.h).
    void (*publish_program)(const void* pipeline, std::span<const u32> vs_user_data) = nullptr;
    // Native colour variants: prepares a variant of the draw's pipeline for
    // its derived vertex inputs (front thread, front register file).
    void (*prepare_colour)(const void* pipeline, const Regs& regs,
                           const CpSplit::VertexInputsDerived& derived) = nullptr;
};

class Liverpool {
public:
    // One mapped compute ring.
    struct AscQueueInfo {
        // Dwords of a held packet the buffer starts with room for; it grows
        // up to a whole packet (kMaxPacketDwords).
        static constexpr u32 kTmpPacketDwords = 1024;
        static constexpr u32 kMaxPacketDwords = 0x4001;

        u64 ring_base = 0;
        u32* read_addr = nullptr;
        u32 ring_size_dw = 0;
        u32 pipe_id = 0;
        std::vector<u32> tmp_packet;
        u32 tmp_dwords = 0;
        // Where the held packet's second dword lies in guest memory once it
        // is held: a REWIND cut by the ring's end polls its valid bit there.
        u64 tmp_second_address = 0;
        u32 last_read_ptr = ~0u;
    };

    // The constant engine's heap, shared by every submission.
    struct ConstantEngine {
        static inline std::array<u8, kConstantHeapBytes> constants_heap{};
    };

    struct SubmitQueue {
        std::mutex lock;
        std::atomic<u32> dcb_copy_offset{0};
        std::atomic<u32> ccb_copy_offset{0};
        std::vector<u32> dcb_copy;
        std::vector<u32> ccb_copy;
        std::deque<Task> tasks;
        ComputeProgram compute_program{};
        // Submission stamps of the ring tasks not started yet
        // (ORVANE_ASC_START_STATS).
        std::deque<u64> start_stamps;
    };

    // Counts kept for diagnostics.
    struct Stats {
        std::atomic<u64> gfx_submits{0};
        std::atomic<u64> asc_submits{0};
        std::atomic<u64> waitregmem_count{0};
        std::atomic<u64> volabel_count{0};
        std::atomic<u64> idle_backoffs{0};
        std::atomic<u64> ce_deadlocks{0};
        // Graphics register waits ended because nothing but the waiting
        // queue itself could still change the register.
        std::atomic<u64> unmet_register_waits{0};
    };

    Liverpool();
    // With the split mode given (0 off, 1, 2 run-ahead) instead of
    // ORVANE_CP_SPLIT's (a benchmark measures the routes side by side).
    explicit Liverpool(int split_mode);
    // Stops the processor's thread (see Stop).
    ~Liverpool();

    // Stops the command-processor thread for good and waits for it (not
    // from the thread itself): the task it runs stops at its next packet
    // or wait, queued work is left as it is. Submissions after this only
    // queue. Safe to call again.
    void Stop();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Queues a graphics submission: a draw command buffer and an optional
    // constant command buffer, both in guest memory.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // Queues a draw command buffer the library owns (the start-of-frame
    // state); it is not guest memory and is read without the checks.
    void SubmitLibraryGfx(std::span<const u32> dcb);
    // Queues a compute submission on virtual queue vqid (1-56).
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    // End of a frame's submissions: the copy buffers may be reused once no
    // queued graphics work reads them; the loop runs its idle work.
    void SubmitDone();

    // Copies both buffers into the graphics queue's copy buffers (reserved
    // with ReserveCopyBuffers) and returns spans over the copies.
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(std::span<const u32> dcb,
                                                                         std::span<const u32> ccb);
    void ReserveCopyBuffers(u32 dwords_each);

    // Maps a compute ring (what the graphics library's map call stores);
    // returns its vqid (entry index + 1), or 0 when all 56 queues are mapped
    // (nothing is kept). The guest read pointer of a mapped ring is set to 0.
    u32 MapComputeQueue(u64 ring_base, u32* read_addr, u32 ring_size_dw, u32 pipe_id);
    // The vqid's record, or null. Each holder keeps it alive: a task that
    // runs the ring keeps its record across waits, whatever unmaps it.
    std::shared_ptr<AscQueueInfo> FindAscQueue(u32 vqid);
    // Frees the vqid's entry for the next mapping; nothing for a vqid that
    // is not mapped.
    void UnmapComputeQueue(u32 vqid);

    // A command posted to the command-processor thread. The post ring holds
    // only a pointer to it; `invoke` runs it (run true) or, for one the
    // thread never took before it stopped, only lets it go.
    struct PostedCommand {
        void (*invoke)(PostedCommand* self, bool run);
    };
    // Slots of the post ring; a poster that finds it full sleeps until the
    // command processor takes a command.
    static constexpr u32 kPostSlots = 256;

    // Runs `func` on the command-processor thread: at once when called there,
    // else posted; with `wait` the caller blocks until it has run.
    template <bool wait = false, typename Func>
    void SendCommand(Func&& func) {
        if constexpr (wait) {
            PostAndWait(func);
        } else if (IsCpThread()) {
            func();
        } else {
            Post(Common::UniqueFunction<void>{std::forward<Func>(func)});
        }
    }

    // Runs `body` on the command-processor thread and blocks until it has
    // run (at once when called there). The command and its completion word
    // live in this frame and `body` is called by reference:
    // the post takes no lock and allocates nothing, so a signal handler may
    // post (a guest fault resolved on the command processor). Commands run
    // in the order they were posted.
    template <typename Body>
    void PostAndWait(Body& body) {
        if (IsCpThread()) {
            body();
            return;
        }
        using Stored = std::remove_const_t<Body>;
        WaitingCommand command{&const_cast<Stored&>(body),
                               [](void* stored) { (*static_cast<Stored*>(stored))(); }};
        Enqueue(&command);
        command.Wait();
    }
    // Queues `func` to run on the command-processor thread without waiting.
    // The command is allocated: not for signal handlers.
    void Post(Common::UniqueFunction<void> func);

    // Runs the posted callables (command-processor thread; with the split
    // channel the back runs them, and the front leaves them alone); returns
    // how many ran. A post counts its command before the command is visible,
    // so with none counted there is nothing to take: the back's record loop
    // asks after every record, and a post racing with the count is run at
    // the next ask.
    u32 ProcessCommands() {
        if (pending_commands.load(std::memory_order_acquire) == 0) {
            return 0;
        }
        return RunPostedCommands();
    }

    // With the split channel the front reaches the renderer through a
    // stand-in that runs every call on the back (CallSync).
    void SetRasterizer(RasterizerInterface* raster);
    // The port's labels become memory this processor writes and waits on
    // (a submit-and-flip writes the flipped buffer's label).
    void SetVideoOutPort(VideoOutLabels* port);

    bool IsCpThread() const {
        return std::this_thread::get_id() == cp_thread.load(std::memory_order_acquire);
    }
    // Commands posted and not yet taken by the thread (a poster waiting for
    // a free slot of the ring counts).
    u32 PendingCommands() const {
        return pending_commands.load();
    }
    // Command buffers and rings queued and not yet finished.
    u32 PendingSubmits() const {
        return pending_submits.load();
    }
    // Graphics submissions (draw and constant command buffers) queued and
    // not yet finished; compute rings are not counted.
    u32 PendingGraphicsSubmits() const {
        return pending_gfx_submits.load();
    }
    // True when nothing is queued, running or posted.
    bool Idle() const {
        return pending_submits.load() == 0 && pending_commands.load() == 0 &&
               split_unretired.load() == 0;
    }
    // True while the command loop (with the split, the front) sleeps for
    // want of work: the idle work after the last submission, which runs
    // after Idle() already holds, has finished, and the loop touches
    // nothing until the next submission or command wakes it. Also true once
    // the loop has ended.
    bool LoopParked() const {
        return loop_parked.load(std::memory_order_acquire);
    }
    // True when no graphics submission is queued or running and nothing is
    // posted; compute queues may still run or wait (they run beside the
    // graphics queue, and one that waits for ever does not hold it up).
    bool GraphicsIdle() const {
        return pending_gfx_submits.load() == 0 && pending_commands.load() == 0 &&
               split_unretired.load() == 0;
    }

    // The queue being run: 0 the graphics queue, 1 and up a compute queue
    // (-1 between rounds).
    int CurrentQueue() const {
        return current_queue;
    }
    // The compute program a dispatch reads: the one of the queue being run.
    const ComputeProgram& CurrentComputeProgram() const {
        return queues[current_queue < 0 ? 0 : current_queue].compute_program;
    }
    // The compute registers of the dispatch being executed: the record's on
    // the back, else those of the queue being run.
    const ComputeProgram& BackCsRegs() const {
        return back_cs_regs != nullptr ? *back_cs_regs : CurrentComputeProgram();
    }
    // The register file a draw or dispatch being executed reads: with the
    // split on, the back's mirror (the front may have moved on) on every
    // thread but the front; else the file itself.
    const Regs& DrawRegs() const {
        return back_regs != nullptr && !CpSplit::t_is_front ? back_regs->regs : regs;
    }
    Regs& DrawRegs() {
        return back_regs != nullptr && !CpSplit::t_is_front ? back_regs->regs : regs;
    }
    const ComputeProgram& QueueComputeProgram(u32 queue) const {
        return queues[queue].compute_program;
    }
    // The queue's compute registers as the parser writes them (the command
    // processor's thread; tests set a dispatch's registers here).
    ComputeProgram& MutableComputeProgram(u32 queue) {
        return queues[queue].compute_program;
    }
    // The target extents and the context epoch a draw being executed reads
    // (the back's mirror with the split on, as DrawRegs).
    CbDbExtent ColorExtent(u32 n) const {
        return back_regs != nullptr && !CpSplit::t_is_front ? back_regs->color_extents[n]
                                                            : cb_extent[n];
    }
    CbDbExtent DepthExtent() const {
        return back_regs != nullptr && !CpSplit::t_is_front ? back_regs->depth_extent : db_extent;
    }
    // The draw tag of the draw record the back executes (0 outside one, or
    // when its draw carried none).
    u32 CurrentDrawTag() const {
        const CpSplit::RecordHeader* record = current_split_record;
        if (record == nullptr || record->PayloadBytes() < sizeof(CpSplit::DrawRecordHead)) {
            return 0;
        }
        u32 tag = 0;
        std::memcpy(&tag, record->Payload() + offsetof(CpSplit::DrawRecordHead, tag), sizeof(tag));
        return tag;
    }
    u64 ContextChangeCounter() const {
        return back_regs != nullptr && !CpSplit::t_is_front ? back_regs->context_epoch
                                                            : context_change_counter;
    }
    u32 QueueCount() const {
        return queue_count.load();
    }
    const Stats& GetStats() const {
        return stats;
    }

    // Back actions of graphics and compute packets (executed at once without
    // the split channel; on the back, from posted-packet records, with it).
    void ExecuteGfxPacket(const PM4Header* header, bool guest_markers);
    // `queue` is the releasing compute queue's tag (its number + 1, at most
    // 63; 0 when unknown), for the back's statistics.
    void ExecuteAscReleaseMem(const PM4CmdReleaseMem* packet, u32 pipe, u32 queue = 0);
    // EVENT_WRITE's occlusion counter dump: event 0x39 (PIXEL_PIPE_STAT_DUMP)
    // with index 1, to a block of 8 slots of 16 bytes (begin counter, end
    // counter); counters carry bit 63 as their valid bit.
    static constexpr u32 kOcclusionDumpEvent = 0x139;
    static constexpr u32 kOcclusionSlots = 8;
    static constexpr u64 kOcclusionValid = u64{1} << 63;
    static constexpr u64 kOcclusionFakeStep = 0x2FFFFFF;
    // Without host queries: by ORVANE_OCCLUSION_FAKE, 1 (default) the
    // growing stand-in counter, 0 zero counts, 2 nothing.
    void FakeOcclusionDump(u64 address);
    u64 FakeOcclusionCounter() const {
        return fake_occlusion_counter;
    }

    // The split channel ------------------------------------------------------

    // The split configuration, fixed at construction.
    struct SplitConfig {
        bool on = false;
        bool verify = false;
        bool run_ahead = false;
        bool post_dma = false;
        u32 post_asc_mask = 0;
        bool post_task_done = false;
        u32 task_guard = 0;
        bool post_fence = false;
        u32 verify_every = 1;
        bool disp_guard = true;
        int front_derive = 0;
        // The A2 route's mode (ORVANE_A2: 0 off, 1 replay, 2 verify), read
        // here once so that the back's record loop tests a member.
        int a2_mode = 0;
    };
    const SplitConfig& Split() const {
        return split;
    }
    // The main channel, or null with the split off.
    CpSplit::Channel* SplitChannel() const {
        return split_channel.get();
    }
    static constexpr u32 kSplitChannelBytes = 4u << 20;

    // The front's state the lean hand-off reads and, in the two-level mode,
    // advances: the register file, the target extents, the context epoch,
    // the graphics queue's compute registers and the indirect-argument base.
    struct LeanFrontRefs {
        Regs* regs;
        CbDbExtent* color;
        CbDbExtent* depth;
        u64* epoch;
        std::array<u32, kComputeProgramRegs>* compute;
        u64* indirect_base;
    };
    LeanFrontRefs LeanFront() {
        return {&regs,
                cb_extent.data(),
                &db_extent,
                &context_change_counter,
                &queues[0].compute_program.regs,
                &indirect_args_addr};
    }

    // The back's register mirror: the register file as of the record being
    // executed, its target extents and the context epoch of the last draw.
    struct BackRegs {
        Regs regs;
        std::array<CbDbExtent, Reg::NumColorBuffers> color_extents;
        CbDbExtent depth_extent;
        u64 context_epoch;
    };
    const BackRegs* BackMirror() const {
        return back_regs.get();
    }

    // Executors of the records whose back paths are built apart (see
    // SplitExecutors).
    static inline SplitExecutors split_executors{};
    // The lean pool whose job channels DCB-reference records name (set
    // while the lean path runs L2), and the follow's replay hooks.
    static inline Lean::Pool* lean_pool = nullptr;
    static inline LeanFollowHooks lean_follow_hooks{};
    // The follow's back-cycle accounts: -1 as ORVANE_BACK_CYCLES says, 0 off,
    // 1 on (tests).
    static inline s8 lean_back_cycles = -1;
    static inline SplitRecordHooks split_record_hooks{};

    // Draw and dispatch records (split_records.cpp) ---------------------------

    // The front's half of a draw packet: a draw record (type 5). `rest` is
    // the command buffer from the packet on (the draw tag behind it is read
    // only inside it); `name` a null-terminated packet name.
    u32 EmitDraw(const PM4Header* packet, std::string_view name, bool with_name,
                 const CpSplit::DrawArgs& args, std::span<const u32> rest, CommandMemory memory);
    // Native recording's member path (native_rec_front.h): a member of the
    // open run recorded straight from its ring entry; false when the normal
    // path must run. And the run's head after the normal path.
    bool NativeRecMember(const PM4Header* packet, std::string_view name, bool with_name,
                         const CpSplit::DrawArgs& args, std::span<const u32> rest,
                         CommandMemory memory);
    void NativeRecHead(const PM4Header* packet, std::span<const u32> rest, CommandMemory memory,
                       const void* pipeline, bool eligible, const u8* blocks, u64 blocks_bytes,
                       u32 stage_count, u32 vertex_inputs_bytes, u64 start);
    // The front's half of a dispatch on `queue` (0 graphics): a dispatch
    // record (type 6).
    void EmitDispatch(const PM4Header* packet, std::string_view name, bool with_name, bool indirect,
                      u64 base, u32 offset, u32 size, u32 queue);
    // The back's half: a draw record (payload null: after the header).
    void ExecuteDrawRecord(const CpSplit::RecordHeader& header, const u8* payload = nullptr);
    // The back's half of a native segment record (type 11): the segment
    // replayed by the rasterizer, or member by member (native_seg_back.cpp).
    void ExecuteSegmentRecord(const CpSplit::RecordHeader& header);
    void ExecuteDispatchRecord(const CpSplit::RecordHeader& header);
    // While the back executes a draw record: 1 when the next draw record
    // (across register and DCB records, 16 at most) uses `pipeline`, 0 when
    // another record comes first or it uses another, -1 when unknown.
    int NativePeekNextDraw(const void* pipeline);

    // Split verification: the back's mirror against the front's file (the
    // front waits), a record's stages against their Infos, a snapshot.
    void VerifyMirror(std::string_view kind, u64 seq, const ComputeProgram* program, u32 queue);
    void VerifyStages(const CpSplit::BoundStages& stages, u64 seq);
    void VerifySnapshot(const u8* snapshot, u64 seq);
    // The back's re-lookups of synchronous records: counts and differences.
    struct SplitVerifyStats {
        std::atomic<u64> sync_draws{0};
        std::atomic<u64> sync_draw_diffs{0};
        std::atomic<u64> sync_dispatches{0};
        std::atomic<u64> sync_dispatch_diffs{0};
    };
    SplitVerifyStats verify_stats;
    static inline std::atomic<u64> mirror_checks_passed{0};
    static inline std::atomic<u64> snapshot_checks_passed{0};
    // The front's vertex-input generation: bumped when a draw's derived
    // attributes differ from the previous draw's.
    u64 VertexInputGeneration() const {
        return vi_generation;
    }
    // Stamps `derived` with the generation after comparing its attributes
    // with the previous draw's.
    void StampVertexInputs(CpSplit::VertexInputsDerived& derived);
    // The renderer's halves as the records call them: the hook when one is
    // set, else the rasterizer's. The draw's half returns false when it left
    // `front` as it was (a rasterizer without a front half).
    bool SplitPrepareDraw(CpSplit::SplitDraw& draw, CpSplit::FrontStages& front) const;
    const void* SplitPrepareDispatch(u32 queue, const ComputeProgram& program,
                                     CpSplit::FrontStages& front) const;
    bool SplitStageOfInfo(const void* info, CpSplit::BoundStage& stage) const;
    u32 SplitDeriveVertexInputs(const CpSplit::SplitDraw& draw, const CpSplit::BoundStage& vertex,
                                CpSplit::VertexInputsDerived& out) const;
    // Offers the draw's colour variant for preparation (hook, else the
    // back's rasterizer).
    void SplitPrepareColour(const void* pipeline,
                            const CpSplit::VertexInputsDerived& derived) const;
    // The front's DCB sequence (DCB-begin records).
    u32 DcbSequence() const {
        return dcb_sequence;
    }
    // The back's mirror, writable (tests plant differences).
    BackRegs* MutableBackMirror() {
        return back_regs.get();
    }

    // Where the A2 route ended a bulk of records (0: none): the back loop
    // marks them done at once.
    u64 a2_bulk_end = 0;
    u64 a2_bulk_seq = 0;

    // The DMA_DATA form that travels in MTB batches and breaks no rendering:
    // its fourth dword after the header.
    static constexpr u32 kMtbExemptDmaWord = 0x3022C;
    // The early compute service's hook while the back loop runs (installed
    // with ORVANE_ASC_SERVICE bit 1): code that waits long on the back calls
    // it with its context.
    void (*early_hook)(void* context) = nullptr;
    void* early_hook_context = nullptr;

    // Executes one record on the back: with no other route or account on,
    // straight through ExecuteRecordImpl; else through ExecuteRoutedRecord
    // (the A2 and A1 routes, the back-cycle accounts and the census).
    void ExecuteRecord(const CpSplit::RecordHeader& header);
    void ExecuteRoutedRecord(const CpSplit::RecordHeader& header);
    void ExecuteRecordImpl(const CpSplit::RecordHeader& header);
    // Executes the records of a lean job's channel in place of the
    // DCB-reference record, up to the job's end record, and frees the slot.
    void LeanBackFollow(const CpSplit::DcbRefPayload& payload);
    // 1 while a follow runs (the look-ahead at the next draw is off).
    u8 LeanFollowing() const {
        return lean_following.load(std::memory_order_acquire);
    }
    // The A1 census's route (ORVANE_A1 with A2 off, liverpool_a1.cpp): a
    // DCB-begin record opens a DCB of the census; every other record is
    // executed as `ExecuteRecordImpl` does, timed and counted for its DCB.
    void A1Execute(const CpSplit::RecordHeader& header);
    // The census (null before the first record A1 saw).
    const A1Census* A1CensusState() const {
        return a1_census.get();
    }
    // Ends the draw scheduler's rendering at a packet that must break the
    // translation batch (the exempt DMA_DATA form aside).
    void MtbBreakAtPacket(const PM4Header* packet);
    // Back phase accounting after a park (ORVANE_ASC_RING_LATENCY).
    void BackWakeCensus(u32 front_state);
    // Offers the record at the channel's head to the MTB worker; non-zero
    // when it was executed there.
    u32 MtbRunAhead(const CpSplit::RecordHeader& header);
    void MtbWorkerLoop(std::stop_token stoken);
    // The worker's lock-service hook: while a record of its batch waits for
    // the pipeline cache's lock with commands posted, it asks the back to
    // run them and waits until it has (the holder may be waiting for one).
    void MtbHandWaitToBack();
    // The back, waiting for the worker's batch: runs the posted commands for
    // a worker that asked, on behalf of the lock it waits for.
    void MtbServeWorker();
    // Whether a record may travel in an MTB batch.
    static bool MtbPlain(const CpSplit::RecordHeader& header);
    // MTB hand-off state.
    static constexpr u32 kMtbBatch = 256;
    std::atomic<u32> mtb_state{0};
    std::vector<const CpSplit::RecordHeader*> mtb_batch;
    u64 mtb_executed = 0;
    u64 mtb_runs = 0;
    u64 mtb_records = 0;
    u64 mtb_draws = 0;
    u64 mtb_run_counter = 0;
    u64 mtb_back_yields = 0;
    // The worker's request that the back run the posted commands while the
    // worker waits for the lock `mtb_serve_lock` (written before the request
    // is raised).
    enum MtbServe : u32 { kMtbServeNone, kMtbServeAsked, kMtbServeTaken };
    std::atomic<u32> mtb_serve{kMtbServeNone};
    const void* mtb_serve_lock = nullptr;
    // Requests the back answered.
    std::atomic<u64> mtb_lock_serves{0};
    // Set while a callable record runs on the back.
    std::atomic<bool> in_callable{false};
    // Submissions the front finished whose task-done record the back has
    // not executed yet.
    std::atomic<u32> split_unretired{0};
    // Early compute service: records it executed, and its counters.
    u64 early_service_calls = 0;
    u64 early_service_records = 0;
    // Posted packets the early service recorded on the async-compute lane.
    u64 early_lane_packets = 0;
    // Records executed by the back loop and marked done after an early run.
    u64 back_records = 0;
    u64 early_skipped = 0;

    // Front-side split operations ---------------------------------------------

    // A command buffer as the front walks it: its guest address and length.
    // A held packet (copied out of a ring) has none: {0, 0}.
    struct SplitSpan {
        u64 start = 0;
        u64 dwords = 0;
        u64 End() const {
            return start + dwords * 4;
        }
    };
    // Journals `count` registers from `reg` on, just stored into the file.
    void JournalRegs(u32 reg, u32 count);
    // Journals the runs a packet set, just stored into the file, as one
    // record (liverpool_graphics.cpp).
    template <CpSplit::Channel::RegRun... runs>
    void JournalRuns();
    // Journals the render-target extent that a write to `reg` belongs to.
    void JournalExtent(u32 reg);
    // A submission epoch caused by `opcode`.
    void BumpEpoch(PM4ItOpcode opcode);
    // A memory-writing graphics packet: executed at once with the split
    // off, else posted and drained for.
    void RunGfxPacket(const PM4Header* header, bool guest_markers, CpSplit::DrainReason reason);
    // A graphics DMA_DATA, `cmdbuf` the buffer being parsed.
    void RunGfxDma(const PM4Header* header, bool guest_markers, SplitSpan cmdbuf);
    // A compute packet writing [address, address + size): posted to run
    // ahead unless it writes the rest of its command buffer (`cmdbuf`,
    // from the packet on), which drains with `reason`.
    void RunAscPacket(const PM4Header* header, SplitSpan cmdbuf, u64 address, u64 size,
                      CpSplit::DrainReason reason);
    // A fence (EVENT_WRITE_EOP, EVENT_WRITE_EOS, RELEASE_MEM) writing
    // `label`, posted with `flags` (bit 1 compute, pipe in bits 8-15);
    // `cmdbuf` is the rest of its command buffer from the packet on.
    void RunFence(const PM4Header* header, SplitSpan cmdbuf, u64 label, u16 flags,
                  CpSplit::DrainReason reason);
    // Posts a renderer wait barrier, counted under `index` (0 or 1).
    void PostWaitBarrier(u32 index);

    // The fence-forward table: slot 0 the graphics queue, slot p + 1 the
    // compute queues of pipe p. RunFence fills a slot when the packet after
    // the fence is a WAIT_REG_MEM that the fence's value passes.
    struct FenceForward {
        u64 wait = 0; // the WAIT_REG_MEM's guest address, 0 when empty
        u64 label = 0;
        u32 value = 0;
    };
    static constexpr u32 kFenceForwardSlots = 257;
    const FenceForward& FenceForwardSlot(u32 slot) const {
        return fence_forward[slot];
    }
    // True when the WAIT_REG_MEM at guest address `wait_address` is the
    // one held in `slot` and the forwarded value passes it; the slot is
    // emptied either way.
    bool ForwardedWait(u32 slot, u64 wait_address, const PM4CmdWaitRegMem& wait);
    struct FenceForwardStats {
        std::atomic<u64> posted{0};
        std::atomic<u64> skipped_waits{0};
        std::atomic<u64> not_adjacent{0};
        std::atomic<u64> failed_test{0};
        std::array<std::atomic<u64>, 2> wait_barriers{};
    };
    FenceForwardStats fence_forward_stats;

    // Who wrote the word a WAIT_REG_MEM polls, as the partial wait finds
    // it: a posted write in the log, nothing posted (a video-out label or
    // another word), a register, or a log that dropped the entries it needs.
    enum WrmWriter : u32 { WrmLog, WrmVideoOut, WrmNone, WrmRegister, WrmOverflow, WrmWriters };

    // What the graphics front posted ahead or kept synchronous, and its
    // partial waits by outcome.
    struct SplitFrontCounts {
        std::atomic<u64> posted_flips{0};
        std::atomic<u64> posted_syncs{0};
        std::atomic<u64> posted_wdata{0};
        std::atomic<u64> sync_wdata{0};
        std::atomic<u64> posted_dumps{0};
        // Occlusion dumps kept synchronous by the buffer guard.
        std::atomic<u64> guarded_dumps{0};
        std::atomic<u64> dcbs{0};
        // Partial waits: calls, register waits, undecided, not posted,
        // posted, predicted, waited, ticks waited, records waited through.
        std::atomic<u64> wrm_calls{0};
        std::atomic<u64> wrm_register{0};
        std::atomic<u64> wrm_undecided{0};
        std::atomic<u64> wrm_not_posted{0};
        std::atomic<u64> wrm_posted{0};
        std::atomic<u64> wrm_predicted{0};
        std::atomic<u64> wrm_waited{0};
        std::atomic<u64> wrm_wait_ticks{0};
        std::atomic<u64> wrm_records_waited{0};
        // Of the not-posted waits, those on a video-out label.
        std::atomic<u64> wrm_video_out{0};
        // Outcomes by writer (`WrmWriter`): passed without a full drain,
        // left to the full drain; waits left to the video-out label.
        std::array<std::atomic<u64>, WrmWriters> wrm_passed{};
        std::array<std::atomic<u64>, WrmWriters> wrm_drained{};
        std::atomic<u64> wrm_video_out_waits{0};
        // Records not yet executed at memory waits, and the memory waits
        // that counted them; full drains of memory waits and their ticks.
        std::atomic<u64> wrm_backlog_records{0};
        std::atomic<u64> wrm_backlog_waits{0};
        std::atomic<u64> wrm_drains{0};
        std::atomic<u64> wrm_drain_ticks{0};
        // A2 mode 2: labels the log predicted, read back once their write
        // ran, and those memory contradicts.
        std::atomic<u64> wrm_verify_compares{0};
        std::atomic<u64> wrm_verify_bad{0};
        std::atomic<u64> verify_warnings{0};
    };
    SplitFrontCounts split_front_counts;
    // Adds what the front counted since the previous call (posted packets,
    // partial waits, forwarded fences, wait barriers, front faults and
    // read-pointer writes) to the lean window's split-channel counters; the
    // lean hand-off runs it before each window prints.
    void FeedLeanWindow();

    // The register scan of this processor's parsers (ORVANE_REG_SCAN): the
    // thread that parses alone uses it (tests read it once idle).
    RegScan& RegScanState() {
        if (!reg_scan) {
            reg_scan = std::make_unique<RegScan>();
        }
        return *reg_scan;
    }

    // The front thread's permission to forward compute fences (set for
    // indirect buffers only).
    static inline thread_local bool t_fence_forward_allowed = false;
    // The poll address of the last WAIT_REG_MEM on memory the front tested
    // against the posted-write log on this thread (0: none).
    static inline thread_local u64 t_last_tested_label = 0;

    // Guarded spans and front faults ----------------------------------------

    // Registers a command buffer the front walks for the length of its
    // parse (task guard on); inert otherwise.
    class SplitSpanScope {
    public:
        SplitSpanScope(Liverpool& cp, const SplitSpan* span, CpSplit::DrainReason reason);
        ~SplitSpanScope();
        SplitSpanScope(const SplitSpanScope&) = delete;
        SplitSpanScope& operator=(const SplitSpanScope&) = delete;

    private:
        Liverpool* owner = nullptr;
        int index = -1;
    };
    static constexpr u32 kGuardedSpans = 64;
    // Drains when an outstanding posted write overlaps `span`; true when it
    // drained.
    bool SplitGuardSpan(SplitSpan span, CpSplit::DrainReason reason);
    // Checks every guarded span (the front resumes a task).
    void SplitGuardActive();
    // True when a guarded span overlaps [begin, end) or spans overflowed.
    bool SplitSpansOverlap(u64 begin, u64 end) const;
    u32 GuardedSpanCount() const {
        return guarded_span_count;
    }
    u32 GuardedSpanOverflow() const {
        return guarded_span_overflow;
    }
    // Classifies a guest-memory fault that reached the front (statistics;
    // no drain): 0 span, 1 label, 2 logged, 3 other.
    void NoteFrontFault(u64 address, u64 size, bool is_read);
    static constexpr u32 kFrontFaultClasses = 4;
    // Faults by (read ? 0 : 4) + class.
    static inline std::array<std::atomic<u64>, 2 * kFrontFaultClasses> front_fault_counts{};
    static inline std::atomic<u32> front_fault_samples{0};

    // The fence-at-GPU flush: flushes a deferred fence's batch when it is
    // still the one being recorded, and forgets the pending tick.
    void FenceAtGpuFlushBody();
    // The idle work of the process loop.
    void IdleWorkBody(bool submit_done_taken);
    // DUMP_CONST_RAM's copy of the constant heap to guest memory.
    void DumpConstRamBody(const PM4CmdDumpConstRam& dump);

    Regs regs{};

private:
    std::unique_ptr<RegScan> reg_scan;
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, CommandMemory memory);
    // Runs the packets of a draw command buffer until it ends or a packet
    // may suspend its task (waits, indirect buffers) or the task must yield.
    // It starts on a cache line: where its loop's branches fall in the
    // lines then does not move with the size of the code linked before it.
    [[gnu::aligned(64)]] GfxStop RunGfxPackets(GfxRun& run);
    Task ProcessCeUpdate(std::span<const u32> ccb, bool is_indirect, CommandMemory memory);
    void QueueGfx(std::span<const u32> dcb, std::span<const u32> ccb, CommandMemory memory);
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 vqid);

    void Process(std::stop_token stoken);
    void ProcessLoop(std::stop_token stoken);
    // The split: configuration, the front thread, and the back's loop.
    void ConfigureSplit(int mode);
    void FrontMain(std::stop_token stoken);
    void BackLoop(std::stop_token stoken);
    // Posted commands the calling thread's loop must run (the front leaves
    // them to the back).
    u32 CommandsForThisThread() const;
    void RunEarlyService(void* context);
    void RunRegWritesRecord(const CpSplit::RecordHeader& header);
    void RunPacketRecord(const CpSplit::RecordHeader& header);
    void RunStandIn(void (*executor)(Liverpool&, const CpSplit::RecordHeader&),
                    const CpSplit::RecordHeader& header);
    void IdleWork(bool submit_done_taken);
    // A blocking post's command, on the poster's stack.
    struct WaitingCommand : PostedCommand {
        WaitingCommand(void* body_, void (*call_)(void*))
            : PostedCommand{&WaitingCommand::Invoke}, body{body_}, call{call_} {}
        static void Invoke(PostedCommand* self, bool run);
        // Returns once the command has run.
        void Wait();

        void* body;
        void (*call)(void*);
        // 0 while pending; raised once the body has run.
        std::atomic<u32> done{0};
    };

    // Publishes the command in the post ring (waiting for a free slot when
    // it is full) and wakes the command-processor thread; on a processor
    // being destroyed the command is let go instead. Async-signal-safe.
    void Enqueue(PostedCommand* command);
    // The oldest posted command, taken out of the ring, or null
    // (command-processor thread, or the destructor once it has stopped).
    PostedCommand* TakeCommand();
    // ProcessCommands once its count says a command is there.
    u32 RunPostedCommands();
    // Whether the ring has no free slot for `position` (read from the tail).
    bool RingFull(u64 position) const;
    // Waits until the ring has a free slot for `position`; false when the
    // processor is being destroyed instead.
    bool WaitForFreeSlot(u64 position);
    // Wakes the command-processor thread's sleep (async-signal-safe).
    void Wake();
    // Sleeps unless the wake sequence has moved past `seen`, at most
    // `timeout` (null: until woken).
    void SleepUntilWoken(u32 seen, const timespec* timeout);
    std::pair<std::span<const u32>, std::span<const u32>>
    CopyLocked(std::span<const u32> dcb, std::span<const u32> ccb, CommandMemory memory);
    void AdvanceAscReadPtr(AscQueueInfo* queue, u32 dwords);
    void WaitVideoOutLabel(const PM4CmdWaitRegMem* wait);
    void RunGfxDma(const PM4CmdDmaData* dma);
    void RunDispatch(u32 vqid, const PM4Header* packet, bool indirect, u64 address);
    void PrefetchPrograms(u32 sh_offset, u32 count);
    void NoteTargetHints(u32 reg, u32 count, std::span<const u32> dcb, u32 packet_dwords,
                         CommandMemory memory);
    // The buffer an indirect-buffer packet names, or null (logged) when it
    // is empty, outside guest memory or would nest past kMaxIndirectDepth
    // below a chain already `depth` deep.
    const u32* IndirectBufferData(const PM4CmdIndirectBuffer* ib, u32 depth);
    bool IsVideoOutLabelWait(const PM4CmdWaitRegMem* wait);
    void FenceAtGpuFlush();
    // Runs `signal` once the GPU has passed the draw scheduler's current
    // tick (mode 2 leaves the batch open and records the tick).
    void DeferFence(Common::UniqueFunction<void> signal, int mode);
    void WriteDataPacket(const PM4CmdWriteData* write);

    // One step of a semaphore wait: takes one from a non-zero counter in a
    // single atomic step.
    enum class SemaphoreWait { Taken, Zero, Unmapped };
    SemaphoreWait SemaphoreTryWait(u64 address);
    void SemaphoreSignal(const PM4CmdMemSemaphore* semaphore);
    // One test of a WAIT_REG_MEM: true while it must wait on. A polled word
    // that cannot be read (the guest unmapped it) ends the wait with an
    // error line.
    bool WaitGoesOn(const PM4CmdWaitRegMem& wait);
    // A failing register wait of the graphics queue that no one can meet:
    // the register file changes only through register packets, the
    // queue's own packets behind the wait cannot run while it waits, and
    // no compute queue has work in flight that could write the register.
    // Logs the wait it ends and counts it.
    bool GfxRegisterWaitNeverMet(const PM4CmdWaitRegMem& wait);

    // Render-target extents from the guest's NOP hints and the count of
    // context-register changes.
    std::array<CbDbExtent, Reg::NumColorBuffers> cb_extent{};
    CbDbExtent db_extent{};
    u64 context_change_counter = 1;

    Common::SlotVector<std::shared_ptr<AscQueueInfo>> asc_queues;
    std::mutex asc_map_mutex;

    // Set by INDIRECT_BUFFER just before it starts its child.
    bool next_task_is_indirect = false;
    // The rasterizer has been told which thread is the back.
    bool back_thread_noted = false;
    // Indirect buffers nest at most this deep (a buffer calling itself would
    // otherwise recurse without end). Each chain counts its own nesting: one
    // per queue, and the constant engine's apart from the draw engine's, so
    // tasks suspended inside indirect buffers on other queues never make a
    // buffer look nested.
    static constexpr u32 kMaxIndirectDepth = 8;
    std::array<u32, kNumQueues> ib_depth{};
    u32 ce_ib_depth = 0;

    std::array<SubmitQueue, kNumQueues> queues;
    // Queues the loop visits; only ever raised, read by the loop.
    std::atomic<u32> queue_count{1};

    u64 indirect_args_addr = 0;
    u32 cblock_ce_count = 0;
    u32 cblock_de_count = 0;

    RasterizerInterface* rasterizer = nullptr;
    VideoOutLabels* video_out_port = nullptr;

    std::atomic<u32> pending_submits{0};
    std::atomic<u32> pending_gfx_submits{0};
    std::atomic<u32> pending_commands{0};
    std::atomic<u64> asc_submitted{0};
    u64 asc_submitted_seen = 0;
    std::atomic<u32> asc_in_flight{0};
    std::atomic<u64> asc_completed{0};
    u64 asc_completed_seen = 0;

    // SubmitDone was called since the loop last ran its idle work.
    std::atomic<bool> submit_done{false};
    // SubmitDone asked for the copy buffers to start over; done once no
    // queued graphics task reads them.
    bool copy_rewind_pending = false;
    // The thread's wake sequence: bumped by every submission, post, finished
    // task and stop request, so a backing-off loop never sleeps through a
    // wake-up. The thread sleeps on it as a futex while `cp_sleeping`.
    std::atomic<u32> wake_seq{0};
    std::atomic<bool> cp_sleeping{false};
    // See LoopParked.
    std::atomic<bool> loop_parked{false};

    // The post ring: each slot holds a command pointer in its low bits and,
    // above them, the lap of the position it serves, so a poster that read
    // a stale tail can never fill a slot of another lap. A command is posted
    // by one compare-and-swap of an empty slot of the tail's lap; whoever
    // sees a filled slot at the tail moves the tail on.
    static constexpr u32 kPointerBits = 48;
    static constexpr u64 kPointerMask = (u64{1} << kPointerBits) - 1;
    static constexpr u64 SlotLap(u64 position) {
        return (position / kPostSlots) & ((u64{1} << (64 - kPointerBits)) - 1);
    }
    std::array<std::atomic<u64>, kPostSlots> post_slots{};
    std::atomic<u64> post_tail{0};
    // Next position to take; written by the taking thread only.
    std::atomic<u64> post_head{0};
    // Bumped for each command taken; posters waiting for a free slot sleep
    // on it while `post_full_waiters` counts them.
    std::atomic<u32> post_freed{0};
    std::atomic<u32> post_full_waiters{0};
    // Threads inside a post; set by the destructor once nothing will take
    // a posted command any more.
    std::atomic<u32> posters_inside{0};
    std::atomic<bool> closed{false};

    std::atomic<std::thread::id> cp_thread{};
    // Set by the destructor before it stops the thread: every parser drops
    // its buffer at its next packet, so no chain of indirect buffers run
    // inside one resumption keeps the thread from ending.
    std::atomic<bool> stopping{false};
    int current_queue = -1;

    Stats stats;

    u64 fake_occlusion_counter = 0;

    SplitConfig split;
    // The split front's tables: fence forwarding and the guarded spans.
    std::array<FenceForward, kFenceForwardSlots> fence_forward{};
    std::array<const SplitSpan*, kGuardedSpans> guarded_spans{};
    u32 guarded_span_count = 0;
    u32 guarded_span_overflow = 0;
    std::unique_ptr<CpSplit::Channel> split_channel;
    std::unique_ptr<BackRegs> back_regs;
    std::unique_ptr<A1Census> a1_census;
    // Records: verify counters, the derived vertex inputs and the previous
    // attribute list, the record the back executes and its compute
    // registers, the DCB sequence.
    u64 verify_draw_counter = 0;
    u64 verify_dispatch_counter = 0;
    std::unique_ptr<CpSplit::VertexInputsDerived> derived_vi;
    // The stages the renderer's front half fills for a draw record, kept
    // from draw to draw: cleared before a draw only when the previous draw's
    // half may have written them, so every half meets them cleared.
    CpSplit::FrontStages draw_front{};
    bool draw_front_written = false;
    std::array<u8, CpSplit::VertexInputsDerived::kMaxAttributes * 16> prev_attributes{};
    u32 prev_attribute_count = 0;
    u64 vi_generation = 0;
    u32 dcb_sequence = 0;
    // The back writes these for each record: on lines of their own, away
    // from what the front reads for each draw.
    alignas(64) const CpSplit::RecordHeader* current_split_record = nullptr;
    // Written by the back only; other threads may watch it.
    std::atomic<u8> lean_following{0};
    const ComputeProgram* back_cs_regs = nullptr;
    // The front's start and end of a top-level DCB (A1, A2, lean hand-off);
    // returns the dwords the lean workers took.
    u32 SplitDcbBegin(std::span<const u32> dcb, std::span<const u32> ccb, bool guest_markers);
    // The graphics parser's split forms (liverpool_split_graphics.cpp); the
    // span is the rest of the command buffer from the packet on.
    void PostSplitPacket(const PM4Header* header, bool guest_markers, CpSplit::PostKind kind);
    void SplitWriteData(const PM4Header* header, bool guest_markers, SplitSpan rest);
    void SplitFence(const PM4Header* header, bool guest_markers, SplitSpan rest);
    void SplitEventWrite(const PM4Header* header, bool guest_markers, SplitSpan rest);
    void SplitDcbEnd();
    // WAIT_REG_MEM on the split front: 1 satisfied, 3 satisfied from the
    // log, 2 block on the video-out label, 0 fall back.
    int SplitPartialWait(const PM4CmdWaitRegMem* wait, bool video_out_only_gfx);
    // The front's renderer stand-in, and the renderer itself (whose
    // pending fence tick the fence-at-GPU flushes read).
    alignas(64) std::unique_ptr<RasterizerInterface> split_front_raster;
    RasterizerInterface* back_rasterizer = nullptr;

    std::jthread process_thread;
    std::jthread front_thread;
    std::jthread mtb_thread;
};

// The process-wide command processor (created by the graphics driver).
extern std::unique_ptr<Liverpool> liverpool;

} // namespace AmdGpu

namespace VideoCore {
// Where a fence or an interrupt becomes visible to the guest: counts the
// label and, with deferred read protection, returns once every protect
// batch pushed so far is applied (through g_label_protect_fence).
void FenceReadProtectsAtLabel();
// The deferred read-protect queue's fence, installed when that queue is
// built; null without one.
inline std::atomic<void (*)()> g_label_protect_fence{nullptr};
// Where a main-stream end-of-pipe or end-of-shader label executed while the
// main stream records `tick` is noted for the async-compute lane's
// write-after-read waits (NoteGraphicsLabel, lane_war.h); installed by the
// buffer cache when the lane runs, null without it.
inline std::atomic<void (*)(bool end_of_pipe, u64 address, u32 value, u64 tick)>
    g_graphics_label_note{nullptr};
// An async-compute label (RELEASE_MEM on a compute queue) executed at
// `address`: the lane prefetch records the copies of the windows read back
// after it before (BufferCache::PrefetchAfterLabel). Installed by the buffer
// cache with ORVANE_LANE_PREFETCH; null without it.
inline std::atomic<void (*)(u64 address)> g_asc_label_prefetch{nullptr};
} // namespace VideoCore
