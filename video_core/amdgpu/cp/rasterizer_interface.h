// What the command processor asks of the renderer: draws and dispatches
// (whose state the renderer reads from the register file), debug scopes,
// buffer fills and copies, and the draw scheduler's flush, tick and deferred
// operations that fence writes wait for. The Vulkan rasterizer
// (Vulkan::Rasterizer) implements it; without one (TOVI_NULL_GPU, tests)
// the command processor skips draws, dispatches and DMA, while register
// writes, fences and waits still happen.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace AmdGpu {

// How a draw went through the renderer, as the renderer reports its last
// draw (the A1 census clears the kind and the reason before each draw
// record and reads them after it).
enum class DrawPath : u32 {
    // Nothing drawn the generic way: a native draw, or a draw that recorded
    // nothing (no pipeline, refused indices).
    Native = 0,
    // Joined the open native run: a shadow (no colour target) or a colour
    // draw.
    ShadowJoin = 1,
    ColourJoin = 2,
    // Tried to open a native run: native when `native_opens` moved during
    // the draw, shadow or colour by `colour`; generic otherwise.
    Opener = 3,
    // Confirmed from the native ring: shadow or colour.
    ShadowConfirm = 4,
    ColourConfirm = 5,
    // Drawn the generic way, for `generic_reason`.
    Generic = 6,
};

struct DrawReport {
    DrawPath path = DrawPath::Native;
    // Why the last generic draw went the generic way (a static text; empty:
    // none given).
    std::string_view generic_reason;
    // Native runs opened so far.
    u64 native_opens = 0;
    // The last draw had a colour target.
    bool colour = false;
};

class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    // Draws and dispatches. Everything not passed here comes from the
    // register file and the current queue's compute program.
    virtual void Draw(bool is_indexed, u32 index_offset) = 0;
    virtual void DrawIndirect(bool is_indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                              u64 count_address) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(u64 address, u32 offset, u32 size) = 0;

    // The halves of a draw or dispatch of the split command processor.
    // On the front, over the front's registers: the draw's class, skip mark
    // and pipeline, with copies of the stages its record carries (they stay
    // valid until the front's next call); false when the renderer has no
    // front half (the record then carries the draw alone) and left `draw`
    // and `stages` as they were.
    virtual bool PrepareSplitDraw(CpSplit::SplitDraw& draw, CpSplit::FrontStages& stages) {
        (void)draw;
        (void)stages;
        return false;
    }
    // The compute pipeline of the dispatch `program` describes (null: none)
    // and copies of its stage.
    virtual const void* PrepareSplitDispatch(const ComputeProgram& program,
                                             CpSplit::FrontStages& stages) {
        (void)program;
        (void)stages;
        return nullptr;
    }
    // What a stage Info holds now (program base, user data, flattened
    // words); false when the renderer does not know it.
    virtual bool SplitStageOfInfo(const void* info, CpSplit::BoundStage& stage) {
        (void)info;
        (void)stage;
        return false;
    }
    // The vertex inputs of a real draw from its vertex stage and `regs`:
    // the bytes of the packed payload, 0 for none.
    virtual u32 DeriveSplitVertexInputs(const CpSplit::SplitDraw& draw,
                                        const CpSplit::BoundStage& vertex, const Regs& regs,
                                        CpSplit::VertexInputsDerived& out) {
        (void)draw;
        (void)vertex;
        (void)regs;
        (void)out;
        return 0;
    }
    // Native colour variants: the front's draw with `pipeline` and its
    // derived vertex inputs offers a colour variant to be prepared.
    virtual void PrepareSplitColour(const void* pipeline, const Regs& regs,
                                    const CpSplit::VertexInputsDerived& derived) {
        (void)pipeline;
        (void)regs;
        (void)derived;
    }
    // On the back, around a draw record's ExecuteSplitDraw: the native
    // identifiers the record carries (the front run's head ring word and
    // index, the draw's job tag with its ring in bits 28-31, its member
    // index, its draw packet's address); all zero for none and after the
    // draw.
    // On the back, after SetSplitRecordIds: true when the draw record is a
    // prepared member of the open native run that was confirmed (its draw
    // is already in the run) and must not execute. `plain`: the record has
    // no flags and no debug label.
    virtual bool NativePrepConfirmRecord(const CpSplit::SplitDraw& draw,
                                         const CpSplit::BoundStages& stages, bool plain,
                                         const CpSplit::VertexInputsHead* inputs) {
        (void)draw;
        (void)stages;
        (void)plain;
        (void)inputs;
        return false;
    }
    // On the back, with the identifiers: whether the draw record came as a
    // member of a front-recorded native record (its member word is set).
    virtual void SetSplitRecordMember(bool member) {
        (void)member;
    }
    // With ORVANE_NATIVE_TIMING, around a whole draw record on the back: the
    // record starts (the last draw's kind is cleared), and the cycles it
    // took go to the class of how its draw went.
    virtual void StartRecordTiming() {}
    virtual void NoteRecordCycles(u64 cycles) {
        (void)cycles;
    }
    virtual void SetSplitRecordIds(u32 front_tag, u32 front_member, u32 tag, u32 member, u64 key) {
        (void)front_tag;
        (void)front_member;
        (void)tag;
        (void)member;
        (void)key;
    }
    // On the back: a draw record with what the front decided, its stages
    // and its vertex inputs (null: none). Without a back half the whole
    // draw runs from the register mirror.
    virtual void ExecuteSplitDraw(const CpSplit::SplitDraw& draw,
                                  const CpSplit::BoundStages& stages,
                                  const CpSplit::VertexInputsHead* inputs) {
        (void)stages;
        (void)inputs;
        const CpSplit::DrawArgs& args = draw.args;
        if (args.indirect != 0) {
            DrawIndirect(args.indexed != 0, args.argument_address, args.argument_offset,
                         args.stride, args.max_draw_count, args.count_address);
        } else {
            Draw(args.indexed != 0, args.index_offset);
        }
    }
    // A dispatch record of `queue` (0 graphics) with the front's pipeline
    // and stage and the queue's dispatch-order id (0: none); the compute
    // registers are the back's current ones.
    virtual void ExecuteSplitDispatch(const void* pipeline, const CpSplit::BoundStages& stages,
                                      u32 queue, u64 order_id, bool indirect, u64 base, u32 offset,
                                      u32 size) {
        (void)pipeline;
        (void)stages;
        (void)queue;
        (void)order_id;
        if (indirect) {
            DispatchIndirect(base, offset, size);
        } else {
            DispatchDirect();
        }
    }

    // Debug label scopes; from_guest marks the game's own markers.
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    // PFP_SYNC_ME: shader writes become visible to indirect-argument reads.
    virtual void CpSync() = 0;
    // A barrier between the GPU work recorded so far and what follows (a
    // wait the split front settled without the back).
    virtual void WaitBarrier() {}
    // A coherence point of native coherent mode: the CPU writes logged up
    // to `position` (the low 32 bits of the dirty-log tail; bounded: the
    // point is a new submission) reach the GPU's buffers.
    virtual void CoherenceSync(bool bounded, u32 position) {
        (void)bounded;
        (void)position;
    }
    // An occlusion counter dump (EVENT_WRITE PIXEL_PIPE_STAT_DUMP) to the
    // counter block at `address` (bit 3 set: an end dump), answered from
    // host queries; false when the renderer keeps none, and the command
    // processor writes its stand-in counts.
    virtual bool OcclusionDump(u64 address) {
        (void)address;
        return false;
    }

    // Guest memory at [address, address + bytes) was written by the command
    // processor itself (a stand-in occlusion dump): with native coherence
    // the renderer brings its cached buffers over the range up to date.
    virtual void SyncCoherentRange(u64 address, u64 bytes) {
        (void)address;
        (void)bytes;
    }

    // Bytes the renderer's buffer cache uploaded since it started (read on
    // the thread that records, around a dispatch, by the cross-queue
    // census).
    virtual u64 UploadedBytes() const {
        return 0;
    }

    // Whether a stage of a dispatch writes what another queue or the CPU
    // can observe (a stage Info whose census word is not 0), for the
    // cross-queue census.
    virtual bool StagesWriteShared(const CpSplit::BoundStages& stages) const {
        (void)stages;
        return false;
    }

    // DMA_DATA through the buffer cache. GDS flags select the global data
    // share instead of guest memory.
    virtual void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                            bool source_is_gds) = 0;
    // Waits until the GPU has finished everything submitted, then reads one
    // GDS word at byte `offset` (EVENT_WRITE_EOS GDS store).
    virtual u32 ReadGdsAfterIdle(u32 offset) = 0;
    // The same for consecutive words from byte `offset`, after one wait
    // (RELEASE_MEM GDS store); words past the GDS read 0.
    virtual void ReadGdsWordsAfterIdle(u32 offset, std::span<u32> words) {
        for (size_t i = 0; i < words.size(); ++i) {
            words[i] = ReadGdsAfterIdle(offset + static_cast<u32>(i) * 4);
        }
    }

    // Image downloads that must reach guest memory before a fence.
    virtual void ProcessDownloads() = 0;
    // The same before a compute queue's release: on the main stream, also
    // when the draw scheduler records on an async-compute stream (it comes
    // back to that stream after, waiting again for what it waited for).
    virtual void AscReleaseDownloads() {
        ProcessDownloads();
    }
    // Submits the async-compute segment recorded so far (a compute queue's
    // release; nothing when none is open).
    virtual void SubmitAscSegment() {}
    // The back reached a flip marker (before its interrupt): the renderer's
    // flip count and frame-end ticks.
    virtual void NoteBackFlip() {}

    // End-of-submission work and the draw scheduler's flush.
    virtual void OnSubmit() = 0;

    // Called once on the command processor's thread before its first
    // submission (the draw scheduler's translating context goes there).
    virtual void OnBackThread() {}
    virtual void Flush() = 0;

    // The draw scheduler's current (not yet submitted) tick, and an
    // operation to run once the GPU has passed it.
    virtual u64 CurrentTick() const = 0;
    virtual void DeferPriorityOperation(Common::UniqueFunction<void> operation) = 0;
    // Reads the draw scheduler's semaphore again and raises the lane census's
    // completion floor (VideoCore::g_lc_done) to its completed tick; the
    // early async-compute service calls it before each record with the lane
    // census on.
    virtual void RefreshLaneDone() {}
    // The early async-compute service's calls on the draw scheduler's
    // async-compute lane (ORVANE_ASC_LANE): whether the lanes are on, the
    // stream it records into (0
    // the main stream, 1 the lane), a record that stays on the main stream
    // (the lane batch is ordered before it), the chain timer around the
    // dispatches one service runs, and the late early cut after a compute
    // label (ORVANE_READBACK_EARLY_CUT=2).
    virtual bool LanesOn() const {
        return false;
    }
    virtual void SelectStream(u32 stream) {
        (void)stream;
    }
    virtual void LaneFallbackMain() {}
    virtual void ChainTimerBegin() {}
    virtual void ChainTimerEnd(u32 dispatches) {
        (void)dispatches;
    }
    virtual void LateEarlyCut() {}
    // Reads the draw scheduler's semaphore again and returns the tick the
    // GPU has completed (the async-compute span statistics at a release).
    virtual u64 RefreshCompletedTick() {
        return 0;
    }
    // Whether the draw scheduler's current record state (the calling
    // thread's translating context when one is installed, else the
    // scheduler's own) has a rendering pass open, and how many times the
    // calling thread has read the scheduler's tick (counted only while the
    // MTB census is on). The census samples both around each record.
    virtual bool RenderingPassOpen() const {
        return false;
    }
    virtual u64 ThreadTickReads() const {
        return 0;
    }

    // The draw scheduler's translating record context (MTB): installed on
    // the calling thread (the back), with `reserve_tick` reading the tick
    // its batch is submitted with; false when there is none.
    virtual bool InstallMtbContext(bool reserve_tick) {
        (void)reserve_tick;
        return false;
    }
    // A worker rasterizer exists for the translation worker.
    virtual bool HasMtbWorker() const {
        return false;
    }
    // On the MTB worker thread: takes the translating context and reserves
    // the tick of the batch it executes; false without a context.
    virtual bool AttachMtbWorker() {
        return false;
    }
    // At a packet that must break the batch: ends the rendering the
    // calling thread's record context has open (counted as a break).
    virtual void MtbBreak() {}
    // The back leaves: ends rendering and hands the translating context's
    // chunks to the recording worker.
    virtual void MtbBackExit() {}

    // Native segments (GPU-direct path): whether the segment record can be
    // replayed as one native segment with the head's pipeline and vertex
    // inputs (0), else a refusal reason 1..8; without the GPU-direct path a
    // segment is never replayed natively (1, no variant) and runs member by
    // member.
    virtual u32 NativeSegEvaluate(const u8* record, u64 bytes, const u8* head) {
        (void)record;
        (void)bytes;
        (void)head;
        return 1;
    }
    // The stages of an extra material (slot 0..6) from its first member's
    // record; false when its first stage has no Info.
    virtual bool NativeSegReadMaterial(u32 slot, const u8* member) {
        (void)slot;
        (void)member;
        return false;
    }
    // The segment context around the head's draw (record null when the
    // segment is not replayed); leave returns the result word (1 replayed,
    // 0 not taken, else a refusal reason).
    virtual void NativeSegEnter(const u8* record, u32 remaining, u32 materials) {
        (void)record;
        (void)remaining;
        (void)materials;
    }
    virtual u32 NativeSegLeave() {
        return 0;
    }
    // The members of the segment still to run while a member draws.
    virtual void NativeSegRemaining(u32 members) {
        (void)members;
    }
    // The outcome of the last draw (for the segment members' statistics)
    // and whether it opened a native segment.
    virtual u32 NativeSegLastOutcome() const {
        return 0;
    }
    virtual bool NativeSegOpenerMark() const {
        return false;
    }

    // The report of the instance that executes this rasterizer's draw
    // records (a rasterizer whose draws another instance records returns
    // that instance's).
    virtual DrawReport& ReportingDraws() {
        return draw_report;
    }
    DrawReport draw_report;

    // Tick at which a fence write was deferred without flushing (fence at
    // GPU mode 2); 0 when none. Read and cleared by the idle work.
    std::atomic<u64> pending_fence_tick{0};
};

} // namespace AmdGpu
