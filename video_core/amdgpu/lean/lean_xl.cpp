// The lean worker's stretch walk (see lean_xl.h).
#include "video_core/amdgpu/lean/lean_xl.h"

#include <cstring>

#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"

namespace AmdGpu {

namespace {

using CpSplit::RecordHeader;
using CpSplit::RecordType;

// Both ends belong to the range, so {0xA000, 0xA01F} is 32 registers. The four ranges below hold
// 32 + 32 + 16 + 120 = 200.
struct XlTargetRange {
    u32 first;
    u32 last;
};
// The render-target registers, in the order they are read.
constexpr std::array<XlTargetRange, 4> kXlTargetRanges{{
    {0xA000, 0xA01F},
    {0xA080, 0xA09F},
    {0xA200, 0xA20F},
    {0xA318, 0xA38F},
}};

// The DMA_DATA form that breaks no rendering (its fifth dword).
constexpr u32 kXlExemptDmaWord = 0x3022C;
constexpr u32 kXlDmaData = 0x50;
constexpr u32 kXlEventWrite = 0x46;
// Lists the walker gets back larger than this are freed.
constexpr u64 kXlListKeepBytes = 0x8000;

// Writes the walker's verdict on a draw into its record in place, so it must run before the record
// is published.
void XlSetCode(const RecordHeader& header, u32 code) {
    // The walker owns the record until the channel publishes it.
    auto* payload = const_cast<u8*>(header.Payload());
    std::memcpy(payload + kXlA2CodeOffset, &code, 4);
}

template <typename T>
void XlTrimList(std::vector<T>& list) {
    list.clear();
    // Clearing keeps the memory, so a list that once grew large is swapped with an empty one to
    // free it. For 8-byte entries, 4,096 are kept and one more is freed.
    if (list.capacity() * sizeof(T) > kXlListKeepBytes) {
        std::vector<T>{}.swap(list);
    }
}

// The posted packet's header and fifth dword (0 when the record is short).
bool XlExemptPacket(const RecordHeader& header, u32& opcode) {
    // Set even for a short record, because the caller tests the opcode when this returns false.
    opcode = 0;
    if (header.PayloadBytes() < 4) {
        return false;
    }
    u32 words[5]{};
    std::memcpy(words, header.Payload(), std::min<u32>(header.PayloadBytes(), 20));
    // Bits 8 to 15 of the packet header: 0xC0055000 gives 0x50.
    opcode = (words[0] >> 8) & 0xFF;
    return (header.flags & CpSplit::kPacketFromCompute) == 0 && opcode == kXlDmaData &&
           header.PayloadBytes() >= 20 && words[4] == kXlExemptDmaWord;
}

// Notes which registers a record writes, not their values; those are read from the register file
// when a draw is taken. Consecutive records form one run, which keeps the position of its first.
void XlWalkRegisters(LeanXl& xl, const RecordHeader& header, u64 position) {
    if (xl.run_start == Lean::kNoLeanPos) {
        xl.run_start = position;
    }
    if (header.size < 24) {
        return;
    }
    const u8* record = reinterpret_cast<const u8*>(&header);
    u32 at = sizeof(RecordHeader);
    while (at + 8 <= header.size) {
        u32 first = 0;
        u32 count = 0;
        std::memcpy(&first, record + at, 4);
        std::memcpy(&count, record + at + 4, 4);
        // Ends at a zero count, or at a run that claims more values than the record has left. The
        // 64-bit product keeps a huge count from wrapping past the test.
        if (count == 0 || u64{count} * 4 > header.size - at - 8) {
            return;
        }
        for (u32 i = 0; i < count; ++i) {
            xl.run_regs.push_back(first + i);
        }
        // Before a stretch is open only the run matters; once it is open, the writes are also
        // collected as changes for its next draw.
        if (xl.open) {
            for (u32 i = 0; i < count; ++i) {
                xl.touched.push_back(first + i);
            }
            if (!xl.dirty && XlRunTouchesTargets(first, count)) {
                xl.dirty = true;
            }
        }
        // Steps over first, count and the values: 20 bytes for three registers.
        at += 8 + count * 4;
    }
}

u32 XlReg(const Regs& regs, u32 index) {
    // The indices come from records, so one beyond the register file reads as 0.
    return index < kNumRegs ? regs.reg_array[index] : 0;
}

} // namespace

bool XlRunTouchesTargets(u32 first, u32 count) {
    // One past the last register written, in 64 bits so that it cannot wrap. A write of 4 from
    // 0xA01E ends at 0xA022 and hits the first range; a single write to 0xA020 hits none.
    const u64 end = u64{first} + count;
    for (const XlTargetRange& range : kXlTargetRanges) {
        if (first <= range.last && end > range.first) {
            return true;
        }
    }
    return false;
}

// Packs the target registers without gaps, in table order, so that two states can be compared as
// whole arrays.
void XlRenderState(const Regs& regs, std::array<u32, kXlRenderStateWords>& out) {
    u32 at = 0;
    for (const XlTargetRange& range : kXlTargetRanges) {
        for (u32 reg = range.first; reg <= range.last; ++reg) {
            out[at++] = regs.reg_array[reg];
        }
    }
}

std::array<u8, kXlAttachmentBytes> XlAttachments(std::span<const u8> key) {
    std::array<u8, kXlAttachmentBytes> out{};
    // A key too short for the last byte read gives all zeros, so two such keys compare equal.
    if (key.size() < 337) {
        return out;
    }
    u8* at = out.data();
    const auto copy = [&](u32 offset, u32 bytes) {
        std::memcpy(at, key.data() + offset, bytes);
        at += bytes;
    };
    copy(180, 4);
    copy(184, 64);
    copy(320, 2);
    copy(322, 8);
    // Two bytes stay zero after the 78 copied so far, which puts the next field at offset 80. They
    // must be zero, as the arrays are compared whole.
    at += 2;
    copy(332, 4);
    const u8 b = key[336];
    // Keeps bits 0 and 1 and moves bit 2 to bit 4: 7 becomes 0x13.
    const u32 last = (b & 3u) | ((b & 4u) << 2);
    std::memcpy(at, &last, 4);
    return out;
}

// Prepares the walker for one job. The reference state and attachments are left as they were,
// since they are read only while a stretch is open and are set when one opens.
void LeanXlReset(LeanXl& xl, u32 job, Lean::JobSlot& slot, CpSplit::Channel& channel,
                 const Regs& regs) {
    xl.job = job;
    xl.slot = &slot;
    xl.channel = &channel;
    xl.regs = &regs;
    // Starts at the end of what is already committed, so records of earlier jobs are not walked.
    xl.pos = channel.CommittedPos();
    xl.count = 0;
    xl.open = false;
    xl.fence = false;
    xl.dirty = false;
    xl.last_pipeline = nullptr;
    xl.end_pos = 0;
    xl.state_word = 0;
    xl.touched.clear();
    xl.deltas.clear();
    xl.since_publish = 0;
    xl.render_key = 0;
    xl.run_start = Lean::kNoLeanPos;
    xl.run_regs.clear();
    xl.lean_pos = Lean::kNoLeanPos;
    xl.lean_word = 0;
    xl.lean_deltas.clear();
    xl.counts = {};
}

// Visits each committed record once, in order, up to `limit`. Padding and register writes
// `continue` and so keep the current run; any other record reaches the end of the loop, which
// drops it.
void LeanXlWalk(LeanXl& xl, u64 limit) {
    while (xl.pos < limit) {
        const auto& header = *reinterpret_cast<const RecordHeader*>(xl.channel->RingAt(xl.pos));
        const u64 position = xl.pos;
        const u32 size = header.size;
        switch (header.Type()) {
        case RecordType::Padding:
            xl.pos += size;
            continue;
        case RecordType::RegWrites:
            XlWalkRegisters(xl, header, position);
            xl.pos += size;
            continue;
        case RecordType::Packet: {
            u32 opcode = 0;
            // An exempt packet leaves the stretch open, but it still ends the register run.
            if (!XlExemptPacket(header, opcode)) {
                LeanXlEnd(xl);
                if (opcode == kXlEventWrite) {
                    // Stays set until the next job's reset: the draws after this packet are no
                    // longer offered to the translator.
                    xl.fence = true;
                }
            }
            break;
        }
        case RecordType::Draw:
            LeanXlDraw(xl, header, position);
            break;
        default:
            LeanXlEnd(xl);
            break;
        }
        // Cleared only after the switch, because a draw that opens a stretch still needs the run
        // before it.
        xl.run_start = Lean::kNoLeanPos;
        xl.run_regs.clear();
        xl.pos += size;
    }
}

// Offers one draw to the translator. It first ends the open stretch if the render targets differ,
// then either adds the draw, opens a stretch with it, or marks the record with the reason it was
// not taken.
void LeanXlDraw(LeanXl& xl, const RecordHeader& header, u64 position) {
    ++xl.counts.walked;
    if (header.PayloadBytes() < sizeof(CpSplit::DrawRecordHead)) {
        // Not a record the lean parser writes: nothing to offer.
        LeanXlEnd(xl);
        return;
    }
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, header.Payload(), sizeof(head));
    xl.stages = {};
    const u8* blocks = header.Payload() + sizeof(head);
    const u64 block_bytes = header.PayloadBytes() - sizeof(head);
    const u8* blocks_end = CpSplit::ReadStages(blocks, block_bytes, head.stage_count, xl.stages);
    XlDraw draw;
    draw.header = &header;
    draw.head = &head;
    draw.position = position;
    draw.stages = &xl.stages;
    // The vertex inputs follow the stage blocks. They are passed on only if the stages could be
    // read and the stated size fits in the payload; otherwise the span stays empty.
    if (blocks_end != nullptr && head.vertex_inputs_bytes != 0 &&
        u64(blocks_end - blocks) + head.vertex_inputs_bytes <= block_bytes) {
        draw.vertex_inputs = {blocks_end, head.vertex_inputs_bytes};
    }
    const void* pipeline = head.draw.pipeline;
    if (xl.fence || pipeline == nullptr || head.name != 0 || head.verify != 0) {
        XlSetCode(header, kXlCodeNotOffered);
        LeanXlEnd(xl);
        return;
    }
    // The costly comparisons run only after a write to a target register or a change of pipeline.
    // Writing the same values again, or a pipeline with equal attachments, does not cut the
    // stretch.
    if (xl.open && (xl.dirty || pipeline != xl.last_pipeline)) {
        bool closed = false;
        if (xl.dirty) {
            std::array<u32, kXlRenderStateWords> state;
            XlRenderState(*xl.regs, state);
            xl.dirty = false;
            if (state != xl.ref_render_state) {
                LeanXlEnd(xl);
                closed = true;
            }
        }
        if (!closed && pipeline != xl.last_pipeline) {
            const auto attachments = XlAttachments(xl.translator->PipelineKey(pipeline));
            // Remembered even when the attachments match, so the next draw with this pipeline
            // skips the key.
            xl.last_pipeline = pipeline;
            if (attachments != xl.ref_attachments) {
                LeanXlEnd(xl);
            }
        }
    }
    bool taken = false;
    // Runs at most twice: a retry needs an open stretch, and it closes that stretch first.
    for (;;) {
        // The cap stops new stretches only; one that is already open can still take draws.
        if (!xl.open && xl.count >= Lean::kJobStretches) {
            ++xl.counts.cap_hits;
            XlSetCode(header, kXlCodeStretchCap);
            return;
        }
        XlSetCode(header, kXlCodeTaken);
        const bool was_open = xl.open;
        taken = xl.translator->Take(*xl.regs, draw);
        if (taken) {
            break;
        }
        const u32 refusal = xl.translator->LastRefusal();
        if (was_open && refusal == kXlRefusalMaterials) {
            // The draw may open a stretch of its own.
            LeanXlEnd(xl);
            ++xl.counts.retakes;
            continue;
        }
        // Shifted by one, so refusal 0 is stored as 1. The mask below keeps the statistics index
        // under 32.
        XlSetCode(header, refusal + 1);
        LeanStats::g_l3_refusals.Add(refusal & 31);
        LeanXlEnd(xl);
        return;
    }
    if (xl.open) {
        // Records the values as they stand at this draw. A register written twice since the last
        // draw gives two entries with the same value.
        for (const u32 index : xl.touched) {
            xl.deltas.emplace_back(index, XlReg(*xl.regs, index));
        }
        xl.touched.clear();
    } else {
        // The first draw sets the references that later draws are compared with, and keeps the
        // register run just before it as the stretch's lean part.
        xl.open = true;
        xl.dirty = false;
        xl.last_pipeline = pipeline;
        const std::span<const u8> key = xl.translator->PipelineKey(pipeline);
        xl.ref_attachments = XlAttachments(key);
        XlRenderState(*xl.regs, xl.ref_render_state);
        xl.render_key =
            xl.a2_mode == 2 && key.size() >= 337 ? SplitBackStats::RenderKey(*xl.regs, key) : 0;
        xl.lean_word = position;
        xl.lean_pos = xl.run_start;
        xl.lean_deltas.clear();
        if (xl.run_start != Lean::kNoLeanPos) {
            for (const u32 index : xl.run_regs) {
                xl.lean_deltas.emplace_back(index, XlReg(*xl.regs, index));
            }
        }
        xl.touched.clear();
        xl.deltas.clear();
    }
    // Moves on only with a draw that was taken, so records behind the last one stay outside the
    // stretch.
    xl.end_pos = position + header.size;
    xl.state_word = head.context_epoch;
    ++xl.counts.taken;
}

// Closes the open stretch, if there is one, and hands it to the slot with its side record. It may
// be called at any time; with nothing open it only clears the pending lists.
void LeanXlEnd(LeanXl& xl) {
    if (xl.open) {
        std::unique_ptr<Lean::PublishedStretch> stretch = xl.translator->End();
        if (stretch != nullptr && xl.slot != nullptr && xl.count < Lean::kJobStretches &&
            xl.slot->stretches.size() > xl.count && xl.slot->sides.size() > xl.count) {
            xl.slot->stretches[xl.count] = std::move(stretch);
            Lean::StretchSide& side = xl.slot->sides[xl.count];
            side.end_pos = xl.end_pos;
            side.state_word = xl.state_word;
            side.render_key = xl.render_key;
            side.lean_pos = xl.lean_pos;
            side.lean_word = xl.lean_word;
            if (xl.exchange_lists) {
                // The slot's old lists come back to the walker, so their memory is used again,
                // once trimmed.
                std::swap(side.deltas, xl.deltas);
                std::swap(side.lean_deltas, xl.lean_deltas);
                XlTrimList(xl.deltas);
                XlTrimList(xl.lean_deltas);
            } else {
                side.deltas = std::move(xl.deltas);
                side.lean_deltas = std::move(xl.lean_deltas);
                xl.deltas = {};
                xl.lean_deltas = {};
            }
            xl.lean_pos = Lean::kNoLeanPos;
            xl.lean_deltas.clear();
            ++xl.count;
            // The last step: a reader that acquires the new count finds the stretch and its side
            // record complete.
            xl.slot->stretch_count.store(static_cast<s32>(xl.count), std::memory_order_release);
            ++xl.counts.stretches;
        } else if (stretch != nullptr && stretch->tick != nullptr) {
            // Nowhere to publish it: its space is free for the translator.
            stretch->tick->store(1, std::memory_order_release);
        }
        xl.open = false;
    }
    xl.touched.clear();
    xl.deltas.clear();
}

void LeanXlDrawHook(void* user, u64 position) {
    auto& xl = *static_cast<LeanXl*>(user);
    // The limit is one past the draw's start because the walk goes on while `pos` is below it;
    // with `position` itself this draw would be left out.
    LeanXlWalk(xl, position + 1);
    ++xl.since_publish;
    if (xl.since_publish >= 8 && xl.pool != nullptr &&
        xl.pool->following.load(std::memory_order_acquire) == xl.job) {
        // The back follows this job and waits for its records.
        LeanStats::g_l3.Add(LeanStats::L3::PublishesOnBackWait);
        // Publishing runs `LeanXlPrePublish`, which ends the stretch and resets the draw count.
        // The threshold of 8 draws keeps a waiting back from cutting the stretches too short.
        xl.channel->Publish();
    }
}

// Runs before records are handed over: each draw must have its code and the open stretch must be
// stored while the records still belong to the worker.
void LeanXlPrePublish(void* user) {
    auto& xl = *static_cast<LeanXl*>(user);
    LeanXlWalk(xl, xl.channel->CommittedPos());
    if (xl.open) {
        ++xl.counts.publish_cuts;
        LeanXlEnd(xl);
    }
    xl.since_publish = 0;
    // A run must not reach back across a publication, so the next stretch starts without one.
    xl.run_start = Lean::kNoLeanPos;
    xl.run_regs.clear();
}

// Walks what is left, closes the last stretch and adds the job's counts to the totals. It needs
// the channel's records unpublished, so it comes before the job's final publication.
void LeanXlFinish(LeanXl& xl) {
    LeanXlWalk(xl, xl.channel->CommittedPos());
    LeanXlEnd(xl);
    g_xl_totals.taken.fetch_add(xl.counts.taken, std::memory_order_relaxed);
    g_xl_totals.stretches.fetch_add(xl.counts.stretches, std::memory_order_relaxed);
    g_xl_totals.cap_hits.fetch_add(xl.counts.cap_hits, std::memory_order_relaxed);
    g_xl_totals.publish_cuts.fetch_add(xl.counts.publish_cuts, std::memory_order_relaxed);
    g_xl_totals.walked.fetch_add(xl.counts.walked, std::memory_order_relaxed);
    g_xl_totals.retakes.fetch_add(xl.counts.retakes, std::memory_order_relaxed);
    // The statistics window's share of them.
    using LeanStats::L3;
    LeanStats::g_l3.Add(L3::WorkerDrawsWalked, xl.counts.walked);
    LeanStats::g_l3.Add(L3::WorkerDrawsTaken, xl.counts.taken);
    LeanStats::g_l3.Add(L3::Stretches, xl.counts.stretches);
    LeanStats::g_l3.Add(L3::CutByPublish, xl.counts.publish_cuts);
    LeanStats::g_l3.Add(L3::CapHits, xl.counts.cap_hits);
    // Cleared so that the same counts cannot be added twice.
    xl.counts = {};
}

} // namespace AmdGpu
