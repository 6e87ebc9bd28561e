// The lean worker's stretch walk: behind its parser, a lean worker in L2
// with the stretch translator on walks the records it has committed to the
// job channel, groups runs of draws that can share one rendering pass into
// stretches, has its translator build them, and publishes each finished
// stretch in the job slot with the side record the back follows by. Each
// draw record gets its A2 code (payload offset 124): 0 taken, refusal + 1,
// 40 not offered, 41 stretch cap.
//
// Everything here runs on the worker thread, inside the job channel's
// commit and publish (the draw and pre-publish hooks) and at the job's end.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/channel/lean_stretch.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu {
struct Regs;
}

namespace AmdGpu::Lean {
struct JobSlot;
struct Pool;
} // namespace AmdGpu::Lean

namespace AmdGpu {

// A2 codes of a job-channel draw record beyond the refusals (refusal + 1).
inline constexpr u32 kXlCodeTaken = 0;
inline constexpr u32 kXlCodeNotOffered = 40;
inline constexpr u32 kXlCodeStretchCap = 41;
// The translator's refusal that asks for a new stretch ("materials").
inline constexpr u32 kXlRefusalMaterials = 31;
inline constexpr u32 kXlA2CodeOffset = 124;
inline constexpr u32 kXlAttachmentBytes = 88;
inline constexpr u32 kXlRenderStateWords = 200;

// One draw offered to the translator.
struct XlDraw {
    const CpSplit::RecordHeader* header = nullptr;
    const CpSplit::DrawRecordHead* head = nullptr;
    u64 position = 0;
    const CpSplit::BoundStages* stages = nullptr;
    // The vertex-inputs payload when the record carries one.
    std::span<const u8> vertex_inputs;
};

// The worker's stretch translator as the walk uses it: the A2 translator in
// the product, scripted ones in tests.
class XlTranslator {
public:
    virtual ~XlTranslator() = default;
    // True when the draw joined the open stretch or opened one; otherwise
    // `LastRefusal` gives the reason (0 to 31).
    virtual bool Take(const Regs& regs, const XlDraw& draw) = 0;
    virtual u32 LastRefusal() const = 0;
    // Closes the open stretch; null when the translator dropped it.
    virtual std::unique_ptr<Lean::PublishedStretch> End() = 0;
    // The graphics pipeline key's bytes of `pipeline` (empty when unknown).
    virtual std::span<const u8> PipelineKey(const void* pipeline) = 0;
};

// Per-job counts, moved into `g_xl_totals` after each job.
struct XlCounts {
    u64 taken = 0;
    u64 stretches = 0;
    u64 cap_hits = 0;
    u64 publish_cuts = 0;
    u64 walked = 0;
    u64 retakes = 0;
};
struct XlTotals {
    std::atomic<u64> taken{0};
    std::atomic<u64> stretches{0};
    std::atomic<u64> cap_hits{0};
    std::atomic<u64> publish_cuts{0};
    std::atomic<u64> walked{0};
    std::atomic<u64> retakes{0};
};
inline XlTotals g_xl_totals;

struct LeanXl {
    XlTranslator* translator = nullptr;
    Lean::JobSlot* slot = nullptr;
    CpSplit::Channel* channel = nullptr;
    const Regs* regs = nullptr;
    // The pool whose `following` the draw hook reads.
    const Lean::Pool* pool = nullptr;
    u32 job = 0;
    // A2 mode 2 keeps the stretches' render keys.
    u32 a2_mode = 1;
    // ORVANE_LEAN_PERDRAW bits 1 or 2: the lists are exchanged with the
    // side's previous ones instead of moved.
    bool exchange_lists = false;

    u64 pos = 0;
    u32 count = 0;
    bool open = false;
    bool fence = false;
    bool dirty = false;
    const void* last_pipeline = nullptr;
    std::array<u8, kXlAttachmentBytes> ref_attachments{};
    std::array<u32, kXlRenderStateWords> ref_render_state{};
    u64 end_pos = 0;
    u64 state_word = 0;
    std::vector<u32> touched;
    std::vector<Lean::RegisterPair> deltas;
    CpSplit::BoundStages stages{};
    u32 since_publish = 0;
    u64 render_key = 0;
    u64 run_start = Lean::kNoLeanPos;
    std::vector<u32> run_regs;
    u64 lean_pos = Lean::kNoLeanPos;
    u64 lean_word = 0;
    std::vector<Lean::RegisterPair> lean_deltas;
    XlCounts counts;
};

// Starts a job: the walk from the channel's committed position, nothing
// open, the lists empty (their storage kept).
void LeanXlReset(LeanXl& xl, u32 job, Lean::JobSlot& slot, CpSplit::Channel& channel,
                 const Regs& regs);
// Walks committed records from `pos` up to (not including) `limit`.
void LeanXlWalk(LeanXl& xl, u64 limit);
// Decides the draw record `header` at channel position `position`.
void LeanXlDraw(LeanXl& xl, const CpSplit::RecordHeader& header, u64 position);
// Closes the open stretch and publishes it; empties `touched` and `deltas`.
void LeanXlEnd(LeanXl& xl);
// The job channel's hooks; the user pointer is the LeanXl.
void LeanXlDrawHook(void* user, u64 position);
void LeanXlPrePublish(void* user);
// The job's end: walks everything committed, closes, moves the counts into
// the totals.
void LeanXlFinish(LeanXl& xl);

// Whether the register run [first, first + count) touches the render-target
// registers (0xA000-0xA01F, 0xA080-0xA09F, 0xA200-0xA20F, 0xA318-0xA38F).
bool XlRunTouchesTargets(u32 first, u32 count);
// The 800 render-target bytes of `regs`, in the ranges' order.
void XlRenderState(const Regs& regs, std::array<u32, kXlRenderStateWords>& out);
// The 88-byte attachment description of a graphics pipeline key (zeros
// when the key is shorter than 337 bytes).
std::array<u8, kXlAttachmentBytes> XlAttachments(std::span<const u8> key);

} // namespace AmdGpu
