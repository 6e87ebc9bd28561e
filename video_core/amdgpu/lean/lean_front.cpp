// The front's lean hand-off: the walk, the chain of shadow parse, the chunks
// of the two-level mode and the front's shadow recording.
#include "video_core/amdgpu/lean/lean_front.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <xxhash.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/lean/lean_events.h"
#include "video_core/amdgpu/lean/lean_follow_stats.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/liverpool_common.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"

namespace AmdGpu::Lean {

namespace {

// Opcodes the walk applies.
enum FrontOpcode : u32 {
    kFrontNop = 0x10,
    kFrontSetBase = 0x11,
    kFrontClearState = 0x12,
    kFrontIndexBufferSize = 0x13,
    kFrontDispatchDirect = 0x15,
    kFrontDrawIndirect = 0x24,
    kFrontDrawIndexIndirect = 0x25,
    kFrontIndexBase = 0x26,
    kFrontDrawIndex2 = 0x27,
    kFrontIndexType = 0x2A,
    kFrontDrawIndirectMulti = 0x2C,
    kFrontDrawIndexAuto = 0x2D,
    kFrontNumInstances = 0x2F,
    kFrontDrawIndexOffset2 = 0x35,
    kFrontDrawIndexIndirectMulti = 0x38,
    kFrontEventWrite = 0x46,
    kFrontSetConfigReg = 0x68,
    kFrontSetContextReg = 0x69,
    kFrontSetShReg = 0x76,
    kFrontSetUconfigReg = 0x79,
    kFrontDrawIndexIndirectCount = 0x9D,
};

// Registers the walk writes.
constexpr u32 kFrontNumIndices = 0xC24C;
constexpr u32 kFrontNumInstancesReg = 0xC24D;
constexpr u32 kFrontDmaMaxSize = 0xA29E;
constexpr u32 kFrontIndexTypeReg = 0xA29F;
constexpr u32 kFrontDmaBase = 0xA1FA;
constexpr u32 kFrontDmaBaseHi = 0xA1F9;
constexpr u32 kFrontDrawInitiator = 0xA1FC;
constexpr u32 kFrontStrmoutControl = 0xC03F;
// Compared with the low six bits of an EVENT_WRITE body: in the walk this is an event code, not a
// register index.
constexpr u32 kFrontCacheFlushTs = 0x1F;

// A context write into one of these windows with a new value is a
// render-state change: depth, window and scissor, mode control, colour
// targets.
struct FrontWindow {
    // Both ends are inclusive, so a window holds last - first + 1 registers.
    u32 first;
    u32 last;
};
// These are offsets from kContextRegBase, unlike the snapshot windows below, which are absolute
// register indices.
constexpr std::array<FrontWindow, 4> kFrontBoundaryWindows{{
    {0x000, 0x01F},
    {0x080, 0x09F},
    {0x200, 0x20F},
    {0x318, 0x38F},
}};

// The snapshot's three register windows.
constexpr std::array<FrontWindow, 3> kFrontSnapshotWindows{{
    {kConfigRegBase, kConfigRegBase + 4095},
    {kContextRegBase, kContextRegBase + 1023},
    {kUconfigRegBase, kUconfigRegBase + 1023},
}};

// The mismatch count up to which FrontBegin still writes a warning.
constexpr u64 kFrontChainLines = 8;
// Draws a chunk holds before a split is looked for, when the front's split_any is zero.
constexpr u32 kFrontDefaultBudget = 256;
// The whole register file is compared at each 16th verified DCB; the others compare just the
// snapshot windows.
constexpr u32 kFrontWholeEvery = 16;

// Only these draws can begin a new chunk, and each of them clears the walk's boundary mark.
bool FrontIsPlainDraw(u32 opcode) {
    return opcode == kFrontDrawIndex2 || opcode == kFrontDrawIndexAuto ||
           opcode == kFrontDrawIndexOffset2;
}

// These add to the draw count, and so to the budget, but the walk writes no register for them and
// does not cut in front of them.
bool FrontIsIndirectDraw(u32 opcode) {
    return opcode == kFrontDrawIndirect || opcode == kFrontDrawIndexIndirect ||
           opcode == kFrontDrawIndirectMulti || opcode == kFrontDrawIndexIndirectMulti ||
           opcode == kFrontDrawIndexIndirectCount;
}

// Body words each applied opcode reads.
u32 FrontBodyNeeded(u32 opcode) {
    // A minimum, not the packet's length: it is the highest body index the walk's case reads, plus
    // one. DRAW_INDEX_2 reads body[0] to body[4], hence 5. The opcodes at 0 either read no body
    // word in the walk or, like the NOP, have a check of their own.
    switch (opcode) {
    case kFrontSetBase:
        return 3;
    case kFrontIndexBase:
    case kFrontDrawIndexAuto:
        return 2;
    case kFrontDispatchDirect:
    case kFrontDrawIndexOffset2:
        return 4;
    case kFrontDrawIndex2:
        return 5;
    case kFrontIndexBufferSize:
    case kFrontIndexType:
    case kFrontNumInstances:
    case kFrontEventWrite:
    case kFrontSetConfigReg:
    case kFrontSetContextReg:
    case kFrontSetShReg:
    case kFrontSetUconfigReg:
        return 1;
    default:
        return 0;
    }
}

// Keeps the upper 24 bits: a register of 0x1234 and a value of 0x56 give 0x1256.
void FrontSetLowByte(Regs& regs, u32 reg, u32 value) {
    regs[reg] = (regs[reg] & ~0xFFu) | (value & 0xFF);
}

void FrontPublish(Pool& pool, u32 job) {
    Publish(pool, job);
}

// Packs the windows back to back in table order: config at word 0 (4096 words), context at word
// 4096 (1024), uconfig at word 5120 (1024), 6144 words in all. kSnapshotWords has to hold that
// sum, and a reader has to use the same order.
void FrontSnapshot(JobSlot& slot, const Regs& regs) {
    slot.snapshot.resize(kSnapshotWords);
    u32 at = 0;
    for (const FrontWindow& window : kFrontSnapshotWindows) {
        const u32 count = window.last - window.first + 1;
        std::memcpy(slot.snapshot.data() + at, &regs.reg_array[window.first], count * 4);
        at += count;
    }
}

// Reads the DCB out of guest memory into `out`; false when any of it is not
// readable.
bool FrontCopy(u64 dcb, u64 dwords, std::vector<u32>& out) {
    // Sized first because the read goes straight into the vector. An empty DCB succeeds without
    // touching guest memory.
    out.resize(dwords);
    return dwords == 0 || GuestMemory::Read(dcb, out.data(), dwords * 4);
}

// Slots 0 to 7 are the colour targets and slot 8 is depth; the chain's comparison and the store
// back rely on this order.
std::array<CbDbExtent, 9> FrontExtents(const FrontView& view) {
    std::array<CbDbExtent, 9> extents{};
    std::copy_n(view.color, 8, extents.begin());
    extents[8] = *view.depth;
    return extents;
}

// Needed by the two-level mode alone: its walk advances the front's registers in place but works
// on a copy of the extents.
void FrontStoreExtents(const FrontView& view, const std::array<CbDbExtent, 9>& extents) {
    std::copy_n(extents.begin(), 8, view.color);
    *view.depth = extents[8];
}

// The walk's packet check: the workers' own (the native hint NOP behind a
// DRAW_INDEX_2 included), so that a chunk never ends past a packet its
// worker stops at.
StaticEnv FrontStaticEnv(const Pool& pool, const FrontView& view, bool guest_markers) {
    return {static_cast<u8>(guest_markers), static_cast<u8>(view.post_dma),
            pool.config.worker_env.native_mode};
}

bool FrontExtentEqual(CbDbExtent a, CbDbExtent b) {
    return a.raw == b.raw;
}

} // namespace

// Applies the state effects of the packets to the target, in order. Until the first stop each type
// 3 packet passes StaticCheck, and `cut` becomes the dword index of the first one refused. With
// split_allowed the walk returns there. Without it the walk goes on to the end of the span, so
// that the target follows the whole buffer while `cut` keeps the first stop.
WalkResult FrontWalk(std::span<const u32> span, const WalkOptions& options,
                     const WalkTarget& target) {
    WalkResult result;
    const u64 size = span.size();
    // A span walked to its end without a stop is handed over whole.
    result.cut = static_cast<u32>(size);
    if (size == 0) {
        return result;
    }
    Regs& regs = *target.regs;
    auto& extents = *target.extents;
    auto& compute = *target.compute;
    u64 pos = 0;
    bool stopped = false;
    bool boundary = false;
    // Leaves `pos` on the failing packet. The effects of the packets before it stay in the target,
    // so a caller that keeps a chain has to drop it.
    const auto broken = [&] {
        result.broken = true;
        result.broken_at = static_cast<u32>(pos);
        return result;
    };
    while (pos < size) {
        const u32 header = span[pos];
        const u32 type = header >> 30;
        // A type 2 header is a single filler dword without a body; it is skipped and not counted
        // as a packet.
        if (type == 2) {
            ++pos;
            continue;
        }
        if (type != 3) {
            // The static check refuses a type 0 or 1 header: before the
            // first stop the cut falls on it, so a chunk never carries a
            // packet its worker stops at (the front parses it and what
            // follows as it would without the lean path). The walk ends.
            if (!stopped) {
                result.cut = static_cast<u32>(pos);
            }
            return result;
        }
        ++result.packets;
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 n = BodyLength(header);
        // Once stopped, the check is not run again, so `cut` cannot move to a later packet.
        if (!stopped) {
            u32 checked = 0;
            const Stop stop = StaticCheck(span, static_cast<u32>(pos), regs, options.env, checked,
                                          options.guest_base);
            if (stop != Stop::None) {
                result.cut = static_cast<u32>(pos);
                stopped = true;
                // In the split mode the target is the front's live state. Applying anything past
                // the cut here would put that state ahead of the position handed back.
                if (options.split_allowed) {
                    return result;
                }
            }
        }
        // The cut falls in front of a plain draw, so the register writes leading up to it stay in
        // the earlier chunk and reach the next one through its snapshot. With a budget of 256 and
        // split_any at 0, the earliest split is at the 257th draw, and only if a state change came
        // after the last plain draw; otherwise the walk goes on to a later draw that has one.
        if (options.budget != 0 && !stopped && options.split_allowed &&
            result.draws >= options.budget && (boundary || options.split_any != 0) &&
            FrontIsPlainDraw(opcode)) {
            result.cut = static_cast<u32>(pos);
            // The draw was counted above but belongs to the next chunk, whose walk starts at it
            // and counts it again.
            --result.packets;
            result.split = true;
            return result;
        }
        // A state change counts just for the first plain draw behind it. This comes after the
        // split test, which still needs the mark.
        if (FrontIsPlainDraw(opcode)) {
            boundary = false;
        }
        // Past the first stop nothing has checked the packet: it must lie in
        // the span with the body words its effect reads.
        const u32 needed = FrontBodyNeeded(opcode);
        // The packet that caused the stop is tested here too, as `stopped` was set just above. The
        // sum is done in 64 bits so that a long body cannot wrap it.
        if (stopped && (pos + u64{n} + 1 > size || n < needed)) {
            return broken();
        }
        const u32* body = span.data() + pos + 1;
        // In a register write the first body word is the offset and the values follow it.
        const u32 values = n - 1;
        // A context write with a new value in one of the render-state
        // windows sets the boundary (only while a budget may split).
        const auto context_boundary = [&](u32 offset) {
            // Has to run before the registers are written, since it compares the new values with
            // the old ones. Callers check first that the run fits in the register file. The
            // comparison covers the whole run, so a change anywhere in it counts as soon as the
            // run touches a window.
            if (options.budget != 0 && !boundary && values != 0 &&
                std::memcmp(&regs[kContextRegBase + offset], body + 1, u64{values} * 4) != 0) {
                // An overlap test on inclusive ends: offset 0x1E with 4 values ends at 0x21 and
                // still meets the window 0x000 to 0x01F.
                const u32 last = offset + values - 1;
                boundary = std::ranges::any_of(kFrontBoundaryWindows, [&](const FrontWindow& w) {
                    return offset <= w.last && last >= w.first;
                });
            }
        };
        // One shorter than the front's own parse takes is dropped there:
        // no effect.
        switch (ShortForTheFront(opcode, n) ? 0u : opcode) {
        case kFrontNop:
            // Context registers a shader setter's update carries: written
            // and the epoch advanced, as the front does; one that leaves
            // the register file is dropped (the front reports it).
            if (LeanNopCarriesContextRegs(n, body)) {
                const u32 offset = body[0] & 0xFFFF;
                // Unlike the SET packets below, a run that does not fit does not break the walk;
                // the packet is just passed over.
                if (u64{kContextRegBase} + offset + values <= kNumRegs) {
                    context_boundary(offset);
                    regs.Write(kContextRegBase + offset, {body + 1, values});
                    ++*target.epoch;
                }
            }
            break;
        case kFrontSetBase:
            // Only the indirect-argument base (index 1) is a base the front
            // keeps; another index is passed over.
            if ((body[0] & 0xF) == 1) {
                *target.indirect_base = body[1] | (u64{body[2] & 0xFFFF} << 32);
            }
            break;
        // Marks a state change without comparing any values, so the next plain draw may start a
        // chunk once the budget is reached.
        case kFrontClearState:
            regs.SetDefaults();
            ++*target.epoch;
            boundary = true;
            break;
        case kFrontIndexBufferSize:
            regs[kFrontNumIndices] = body[0];
            regs[kFrontDmaMaxSize] = body[0];
            break;
        // The packet carries the three dimensions before the initiator, while the compute block
        // keeps the initiator first, hence the shifted indices.
        case kFrontDispatchDirect:
            compute[0] = body[3];
            compute[1] = body[0];
            compute[2] = body[1];
            compute[3] = body[2];
            break;
        case kFrontIndexBase:
            regs[kFrontDmaBase] = body[0];
            // Only the low byte of the high base register belongs to the address; the rest of the
            // register is kept.
            FrontSetLowByte(regs, kFrontDmaBaseHi, body[1]);
            break;
        case kFrontDrawIndex2:
            regs[kFrontDmaMaxSize] = body[0];
            regs[kFrontDmaBase] = body[1];
            FrontSetLowByte(regs, kFrontDmaBaseHi, body[2]);
            regs[kFrontNumIndices] = body[3];
            regs[kFrontDrawInitiator] = body[4];
            ++result.draws;
            break;
        case kFrontIndexType:
            regs[kFrontIndexTypeReg] = body[0];
            break;
        case kFrontDrawIndexAuto:
            regs[kFrontNumIndices] = body[0];
            regs[kFrontDrawInitiator] = body[1];
            ++result.draws;
            break;
        case kFrontNumInstances:
            regs[kFrontNumInstancesReg] = body[0];
            break;
        // body[1], the index offset, is not kept in a register, and the index base set earlier
        // stays in force.
        case kFrontDrawIndexOffset2:
            regs[kFrontDmaMaxSize] = body[0];
            regs[kFrontNumIndices] = body[2];
            regs[kFrontDrawInitiator] = body[3];
            ++result.draws;
            break;
        // Sets bit 0 and leaves the other bits alone; other event codes have no effect on the
        // walk's state.
        case kFrontEventWrite:
            if ((body[0] & 0x3F) == kFrontCacheFlushTs) {
                regs[kFrontStrmoutControl] |= 1;
            }
            break;
        case kFrontSetConfigReg:
        case kFrontSetUconfigReg: {
            const u32 reg = (opcode == kFrontSetConfigReg ? kConfigRegBase : kUconfigRegBase) +
                            (body[0] & 0xFFFF);
            // Tested before the write, so a run past the end of the register file ends the walk
            // with none of its values applied.
            if (u64{reg} + values > kNumRegs) {
                return broken();
            }
            regs.Write(reg, {body + 1, values});
            break;
        }
        case kFrontSetShReg: {
            const u32 offset = body[0] & 0xFFFF;
            // The compute program registers are kept in their own block, not in the register file.
            // The first offset alone decides where the run goes.
            if (offset >= kComputeProgramFirstShOffset && offset <= kComputeProgramLastShOffset) {
                const u32 first = offset - kComputeProgramFirstShOffset;
                // A run that starts in the block must also end in it; it is not divided between
                // the block and the register file. For example, `first` at 2 with three values
                // fills entries 2 to 4.
                if (first + u64{values} > kComputeProgramRegs) {
                    return broken();
                }
                std::memcpy(compute.data() + first, body + 1, u64{values} * 4);
                break;
            }
            const u32 reg = kShRegBase + offset;
            if (u64{reg} + values > kNumRegs) {
                return broken();
            }
            regs.Write(reg, {body + 1, values});
            break;
        }
        case kFrontSetContextReg: {
            const u32 offset = body[0] & 0xFFFF;
            const u32 reg = kContextRegBase + offset;
            if (u64{reg} + values > kNumRegs) {
                return broken();
            }
            const ExtentShape shape = ExtentShapeOf(offset, values);
            // The extent hint lies behind the register write. Past the first stop the static check
            // no longer vouches for it, so its place in the span is tested before it is read.
            if (stopped && shape.matches && shape.hinted && pos + u64{shape.needs} > size) {
                return broken();
            }
            // Taken before the write below, after which old and new values would be equal.
            const bool changes = std::memcmp(&regs[reg], body + 1, u64{values} * 4) != 0;
            context_boundary(offset);
            // The epoch moves only with the viewport memo on and a value that really changed. The
            // NOP and CLEAR_STATE cases advance it without either condition.
            if (options.viewport_memo && changes) {
                ++*target.epoch;
            }
            regs.Write(reg, {body + 1, values});
            // A matching write replaces the target's extent with the hint dword, or with 0 when
            // there is no hint, so that the size of an earlier surface is not carried over. A
            // shape that `keeps` leaves the old extent in place.
            if (shape.matches && !shape.keeps) {
                extents[shape.target].raw = shape.hinted ? span[pos + shape.hint_at + 1] : 0;
            }
            break;
        }
        default:
            if (FrontIsIndirectDraw(opcode)) {
                ++result.draws;
            }
            break;
        }
        // This count travels back to the front in the upper half of FrontBeginL2's result.
        if (!CountedApart(opcode)) {
            ++result.other;
        }
        // Limited to the dwords left, so the position ends at `size` at the latest and the index
        // stays in the span.
        pos += std::min<u64>(u64{n} + 1, size - pos);
    }
    return result;
}

// Drops the chain, the shadow recording and the counters. The settings FrontStart stored
// (split_any, viewport_memo, shadow_wait) are kept. With chain_valid false the next FrontBegin
// seeds from the front, and its job number is 1 because last_job is incremented before use.
void FrontState::Reset() {
    chain_regs.reset();
    chain_extents = {};
    chain_epoch = 0;
    chain_compute = {};
    chain_indirect_base = 0;
    chain_valid = false;
    last_job = 0;
    shadow_job = nullptr;
    shadow_dcb = 0;
    shadow_recording = false;
    FrontCounters& c = counters;
    for (std::atomic<u64>* field :
         {&c.dcbs, &c.eligible, &c.skipped_busy, &c.front_packets, &c.front_draws,
          &c.worker_packets, &c.chunk_draws, &c.taken, &c.not_taken, &c.unreadable}) {
        field->store(0, std::memory_order_relaxed);
    }
    for (u64* field : {&c.chain_ticks, &c.verified, &c.windows_bad, &c.whole_bad, &c.extras_bad,
                       &c.db, &c.cb, &c.cs, &c.epoch, &c.iaa, &c.reseeds, &c.extra_spans}) {
        *field = 0;
    }
}

// Built at the first call; the installed hooks all work on this one state, so the chain and the
// job numbers carry over from DCB to DCB.
FrontState& GlobalFront() {
    static FrontState front;
    return front;
}

// The shadow mode's hand-off: the front still parses the DCB itself. A private chain of register
// state, advanced by FrontWalk alone, is first compared with the front's real state, which shows
// whether the walk of the previous DCB had the same effects as the front's parse. Then the DCB is
// copied into a free slot with the chain's state at its start, and the chain is walked on to the
// state at its end.
void FrontBegin(Pool& pool, FrontState& front, const FrontView& view, u64 dcb, u64 dwords,
                u64 ccb_dwords, bool guest_markers) {
    // Must happen before shadow_job is set again below, or the old slot would miss the front's
    // flag and stay busy.
    if (front.shadow_job != nullptr && view.channel != nullptr) {
        // The previous DCB's parse never reached its end.
        FrontShadowEnd(pool, front, *view.channel);
    }
    FrontCounters& c = front.counters;
    c.dcbs.fetch_add(1, std::memory_order_relaxed);
    g_lean_follow.front_offered.fetch_add(1, std::memory_order_relaxed);
    const u64 t0 = CpSplit::Tsc();
    if (front.chain_regs == nullptr) {
        front.chain_regs = std::make_unique<Regs>();
    }
    Regs& chain = *front.chain_regs;
    const std::array<CbDbExtent, 9> live_extents = FrontExtents(view);
    bool seed = !front.chain_valid;
    if (front.chain_valid) {
        const u64 v = ++c.verified;
        bool windows = false;
        for (const FrontWindow& window : kFrontSnapshotWindows) {
            const u32 count = window.last - window.first + 1;
            if (std::memcmp(&chain[window.first], &(*view.regs)[window.first], count * 4) != 0) {
                windows = true;
                break;
            }
        }
        const bool whole = v % kFrontWholeEvery == 0 &&
                           std::memcmp(&chain[0], &(*view.regs)[0], kNumRegs * 4) != 0;
        // -1 means the blocks are equal; otherwise the index of the first differing dword, which
        // the warning prints.
        s32 cs = -1;
        for (u32 i = 0; i < kComputeProgramRegs; ++i) {
            if (front.chain_compute[i] != (*view.compute)[i]) {
                cs = static_cast<s32>(i);
                break;
            }
        }
        const bool db = !FrontExtentEqual(front.chain_extents[8], live_extents[8]);
        // Bit i stands for colour target i: differences in targets 0 and 3 give 0x9.
        u32 cb_mask = 0;
        for (u32 i = 0; i < 8; ++i) {
            if (!FrontExtentEqual(front.chain_extents[i], live_extents[i])) {
                cb_mask |= 1u << i;
            }
        }
        const bool epoch = front.chain_epoch != *view.epoch;
        const bool iaa = front.chain_indirect_base != *view.indirect_base;
        const bool extras = db || cb_mask != 0 || cs >= 0 || epoch || iaa;
        c.db += db;
        c.cb += cb_mask != 0;
        c.cs += cs >= 0;
        c.epoch += epoch;
        c.iaa += iaa;
        c.windows_bad += windows;
        c.whole_bad += whole;
        c.extras_bad += extras;
        using LeanStats::Front;
        LeanStats::g_front.Add(Front::VerifiedDcbs);
        LeanStats::g_front.Add(Front::ExtrasDb, db);
        LeanStats::g_front.Add(Front::ExtrasCb, cb_mask != 0);
        LeanStats::g_front.Add(Front::ExtrasCs, cs >= 0);
        LeanStats::g_front.Add(Front::ExtrasEpoch, epoch);
        LeanStats::g_front.Add(Front::ExtrasIaa, iaa);
        LeanStats::g_front.Add(Front::WindowsBad, windows);
        LeanStats::g_front.Add(Front::WholeFileBad, whole);
        LeanStats::g_front.Add(Front::ExtrasBad, extras);
        if (windows || whole || extras) {
            // The three counters already include this DCB, and one DCB can raise several of them,
            // so at most kFrontChainLines warnings are written and often fewer.
            if (c.windows_bad + c.whole_bad + c.extras_bad <= kFrontChainLines) {
                LOG_WARNING(Render,
                            "Lean chain: state differs from the front at DCB {} (windows {} whole "
                            "file {} extras {}: db {} cb mask {:#x} cs first dword {} (chain "
                            "{:#x} front {:#x}), epoch chain {} front {}, iaa {:#x} / {:#x})",
                            front.last_job + 1, windows, whole, extras, db, cb_mask, cs,
                            cs >= 0 ? front.chain_compute[cs] : 0u,
                            cs >= 0 ? (*view.compute)[cs] : 0u, front.chain_epoch, *view.epoch,
                            front.chain_indirect_base, *view.indirect_base);
            }
            ++c.reseeds;
            LeanStats::g_front.Add(LeanStats::Front::Reseeds);
            seed = true;
        }
    }
    // Copies the front's state by value, so the chain is right for this DCB whatever went wrong
    // before it.
    if (seed) {
        chain = *view.regs;
        front.chain_extents = live_extents;
        front.chain_epoch = *view.epoch;
        front.chain_compute = *view.compute;
        front.chain_indirect_base = *view.indirect_base;
        front.chain_valid = true;
    }
    const u32 j = ++front.last_job;
    JobSlot& slot = pool.slots[j % kJobSlots];
    // A DCB with a constant buffer is not handed over. The slot must have both words at zero:
    // `state` says that a job is held, `flags` that one side of the comparison has already
    // finished. The acquire loads pair with the release stores that free the slot.
    bool eligible = ccb_dwords == 0 && slot.state.load(std::memory_order_acquire) == 0 &&
                    slot.flags.load(std::memory_order_acquire) == 0;
    // A DCB that is not handed over is still read and walked, or the chain would miss its register
    // writes.
    std::vector<u32>& words = eligible ? slot.copy : front.scratch;
    if (!FrontCopy(dcb, dwords, words)) {
        // The front reports the buffer itself; the chain cannot follow it.
        c.unreadable.fetch_add(1, std::memory_order_relaxed);
        front.chain_valid = false;
        // The job number was taken above, so it is published on this path as well, without a
        // filled slot.
        FrontPublish(pool, j);
        return;
    }
    if (eligible) {
        slot.job = j;
        slot.dcb = slot.copy.data();
        slot.guest = dcb;
        slot.dwords = dwords;
        slot.copied = dwords;
        // Taken before the walk, so the slot holds the state at the DCB's first packet and not the
        // one behind its last.
        FrontSnapshot(slot, chain);
        slot.chain.extents = front.chain_extents;
        slot.chain.context_epoch = front.chain_epoch;
        slot.chain.compute = front.chain_compute;
        slot.chain.indirect_base = front.chain_indirect_base;
        slot.front_events.clear();
        slot.front_marks.clear();
        slot.worker_events.clear();
        slot.front_hash = XXH3_64bits(slot.copy.data(), dwords * 4);
        slot.changed = 0;
    }
    WalkOptions options;
    options.env = FrontStaticEnv(pool, view, guest_markers);
    options.viewport_memo = front.viewport_memo;
    options.guest_base = dcb;
    // Points at the chain, so the walk leaves the front's live registers untouched.
    const WalkTarget target{&chain, &front.chain_extents, &front.chain_epoch, &front.chain_compute,
                            &front.chain_indirect_base};
    const WalkResult walk = FrontWalk(words, options, target);
    if (walk.broken) {
        // The front's own parse decides what such a packet does: the chain
        // is seeded again at the next DCB.
        front.chain_valid = false;
    }
    const u64 ticks = CpSplit::Tsc() - t0;
    c.chain_ticks += ticks;
    c.front_packets.fetch_add(walk.packets, std::memory_order_relaxed);
    c.front_draws.fetch_add(walk.draws, std::memory_order_relaxed);
    LeanStats::g_front.Add(LeanStats::Front::ChainCycles, ticks);
    LeanStats::g_front.Add(LeanStats::Front::Packets, walk.packets);
    LeanStats::g_front.Add(LeanStats::Front::Draws, walk.draws);
    if (eligible) {
        c.eligible.fetch_add(1, std::memory_order_relaxed);
        LeanStats::g_front.Add(LeanStats::Front::Eligible);
        slot.cut = walk.cut;
        slot.front_packets = walk.packets;
        slot.front_draws = walk.draws;
        // From here on FrontShadowPacket accepts packets of this DCB and records the front's
        // events into the slot.
        front.shadow_job = &slot;
        front.shadow_dcb = dcb;
        front.shadow_recording = true;
        // Stored last, with release: whoever sees 1 with an acquire load also sees the copy, the
        // snapshot and the cut.
        slot.state.store(1, std::memory_order_release);
    } else if (ccb_dwords == 0) {
        // Counts busy slots alone; a DCB refused for its constant buffer is in neither counter.
        c.skipped_busy.fetch_add(1, std::memory_order_relaxed);
        LeanStats::g_front.Add(LeanStats::Front::SkippedSlotBusy);
    }
    FrontPublish(pool, j);
    // The wait is for bit 2 of the slot's flags. It also ends when the pool stops, as otherwise
    // the front could hang on a worker that has gone.
    if (eligible && front.shadow_wait) {
        // The worker decides every draw before the front's own parse runs
        // anything of the DCB (its walkers included).
        while ((slot.flags.load(std::memory_order_acquire) & 2) == 0 &&
               pool.stop.load(std::memory_order_acquire) == 0) {
            std::this_thread::yield();
        }
    }
}

// The two-level mode's hand-off: the walk runs on the front's live registers and cuts the DCB into
// chunks, each one job with its own slot and a DcbRef record in the channel. It returns how far
// the DCB was taken, and 0 means that nothing was.
u64 FrontBeginL2(Pool& pool, FrontState& front, const FrontView& view, u64 dcb, u64 dwords,
                 u64 ccb_dwords, bool guest_markers) {
    FrontCounters& c = front.counters;
    c.dcbs.fetch_add(1, std::memory_order_relaxed);
    g_lean_follow.front_offered.fetch_add(1, std::memory_order_relaxed);
    LeanStats::g_l2.Add(LeanStats::L2::Dcbs);
    u32 j = ++front.last_job;
    // Used before the first walk, so the front's state is unchanged and the DCB is still whole.
    const auto refuse = [&] {
        c.not_taken.fetch_add(1, std::memory_order_relaxed);
        LeanStats::g_l2.Add(LeanStats::L2::NotTaken);
        FrontPublish(pool, j);
        return u64{0};
    };
    if (pool.l2_live == 0 || ccb_dwords != 0 || view.channel == nullptr ||
        pool.slots[j % kJobSlots].state.load(std::memory_order_acquire) != 0) {
        return refuse();
    }
    // The chunks are parsed from the slots' copies: the whole DCB is read
    // once, checked for its whole length.
    if (!FrontCopy(dcb, dwords, front.scratch)) {
        c.unreadable.fetch_add(1, std::memory_order_relaxed);
        return refuse();
    }
    const u64 t0 = CpSplit::Tsc();
    // A nonzero split_any is both the budget and the leave to cut without a state change: 32 cuts
    // at the first plain draw after 32 draws.
    const u32 budget = front.split_any != 0 ? front.split_any : kFrontDefaultBudget;
    u64 pos = 0;
    u64 pieces = 0;
    u64 other = 0;
    std::array<CbDbExtent, 9> extents = FrontExtents(view);
    WalkOptions options;
    options.env = FrontStaticEnv(pool, view, guest_markers);
    options.split_allowed = true;
    options.budget = budget;
    options.split_any = front.split_any;
    options.viewport_memo = front.viewport_memo;
    const WalkTarget target{view.regs, &extents, view.epoch, view.compute, view.indirect_base};
    // At the top of each round slot j is free, `pos` is the start of the next chunk, and the
    // front's registers and `extents` hold the state at `pos`. The snapshot therefore has to be
    // taken before the walk moves them on.
    while (true) {
        JobSlot& slot = pool.slots[j % kJobSlots];
        slot.job = j;
        slot.guest = dcb + pos * 4;
        slot.dwords = dwords - pos;
        FrontSnapshot(slot, *view.regs);
        slot.chain.extents = extents;
        slot.chain.context_epoch = *view.epoch;
        slot.chain.compute = *view.compute;
        slot.chain.indirect_base = *view.indirect_base;
        // Moves with the chunk, since the walk's positions count from the start of `rest`.
        options.guest_base = slot.guest;
        const std::span<const u32> rest{front.scratch.data() + pos, dwords - pos};
        const WalkResult walk = FrontWalk(rest, options, target);
        // The DCB is empty or its very next packet is one the worker stops at. The slot's state
        // was not set, so the slot stays free, and the number is published without a job.
        if (walk.cut == 0) {
            c.not_taken.fetch_add(1, std::memory_order_relaxed);
            LeanStats::g_l2.Add(LeanStats::L2::NotTaken);
            FrontPublish(pool, j);
            break;
        }
        c.worker_packets.fetch_add(walk.packets, std::memory_order_relaxed);
        c.chunk_draws.fetch_add(walk.draws, std::memory_order_relaxed);
        c.taken.fetch_add(1, std::memory_order_relaxed);
        LeanStats::g_l2.Add(LeanStats::L2::Taken);
        // The worker's copy: the chunk and the few dwords after it that the
        // checks of its last packets read (an extent hint past the cut).
        // Its parse stops at the cut, so nothing further is copied: a DCB
        // cut into many chunks is copied about once, not once per chunk.
        slot.copied = std::min<u64>(rest.size(), u64{walk.cut} + kLeanReadPastCut);
        slot.copy.assign(rest.begin(), rest.begin() + slot.copied);
        // Taken after the assign, which may move the vector's storage.
        slot.dcb = slot.copy.data();
        slot.cut = walk.cut;
        slot.front_packets = walk.packets;
        slot.front_draws = walk.draws;
        // The slot is complete at this point; the release store makes it visible before the job is
        // published and before the record that refers to it.
        slot.state.store(1, std::memory_order_release);
        FrontPublish(pool, j);
        // Puts a reference to the chunk into the channel in place of the chunk's own records.
        // Slots are reused every kJobSlots jobs, so the record carries the job number next to the
        // slot index.
        auto* ref = static_cast<CpSplit::DcbRefPayload*>(
            view.channel->Reserve(CpSplit::RecordType::DcbRef, sizeof(CpSplit::DcbRefPayload), 0));
        *ref = {j % kJobSlots, j};
        view.channel->Commit();
        view.channel->Publish();
        other += walk.other;
        pos += walk.cut;
        // Another round follows only a split. After a stop the worker could not go on, so what is
        // left of the DCB is not handed over.
        if (!walk.split || pos >= dwords) {
            ++pieces;
            break;
        }
        j = ++front.last_job;
        ++pieces;
        // The next slot is still in use, so the hand-off ends here. The registers already stand at
        // `pos`, which lets the rest be parsed from there.
        if (pool.slots[j % kJobSlots].state.load(std::memory_order_acquire) != 0) {
            c.not_taken.fetch_add(1, std::memory_order_relaxed);
            LeanStats::g_l2.Add(LeanStats::L2::NotTaken);
            FrontPublish(pool, j);
            break;
        }
    }
    // Reached from each exit of the loop, so the front's extents agree with the registers the walk
    // has advanced.
    FrontStoreExtents(view, extents);
    c.chain_ticks += CpSplit::Tsc() - t0;
    // The first chunk is not an extra one: three chunks add 2. The test keeps the subtraction from
    // wrapping when no chunk was taken.
    if (pieces != 0) {
        c.extra_spans += pieces - 1;
        LeanStats::g_l2.Add(LeanStats::L2::ExtraSplitSpans, pieces - 1);
    }
    // The low 32 bits are the dwords taken and the high 32 bits the `other` packets in them: 3
    // packets over 100 dwords give 0x0000000300000064.
    return (other << 32) | pos;
}

// Called for a packet of the front's own parse. It notes where the packet's events begin and
// switches the channel's tap by the packet's place relative to the cut. Packets of another buffer
// are ignored, and `packet < dcb` is refused because the unsigned difference below would wrap.
void FrontShadowPacket(FrontState& front, CpSplit::Channel& channel, u64 dcb, u64 packet) {
    JobSlot* const slot = front.shadow_job;
    if (slot == nullptr || !front.shadow_recording || dcb != front.shadow_dcb || packet < dcb) {
        return;
    }
    // Byte addresses to a dword index: a DCB at 0x1000 and a packet at 0x1010 give 4.
    const u64 index = (packet - dcb) / 4;
    if (index >= slot->dwords) {
        return;
    }
    // Pairs the packet's index with the number of events recorded so far. (40, 7) says that the
    // events of the packet at dword 40 start at element 7.
    slot->front_marks.emplace_back(static_cast<u32>(index),
                                   static_cast<u32>(slot->front_events.size()));
    if (index < slot->cut) {
        channel.SetRecordTap(&slot->front_events, &EventSink);
    } else {
        // The worker stops at the cut, so there is nothing to compare beyond it. The mark made
        // just above closes the last recorded packet's range.
        channel.SetRecordTap(nullptr, nullptr);
        front.shadow_recording = false;
    }
}

// The front's half of a two-sided finish: the front sets bit 1 of the slot's flags, the worker's
// side bit 2, and the side that comes second compares and frees the slot.
void FrontShadowEnd(Pool& pool, FrontState& front, CpSplit::Channel& channel) {
    JobSlot* const slot = front.shadow_job;
    if (slot == nullptr) {
        return;
    }
    // The tap is removed before the flag is set, so no event is appended to the slot once the
    // other side may read it.
    channel.SetRecordTap(nullptr, nullptr);
    front.shadow_job = nullptr;
    front.shadow_dcb = 0;
    front.shadow_recording = false;
    u32 flags = slot->flags.load(std::memory_order_acquire);
    // A failed exchange reloads `flags`, so after the loop it holds the value from just before bit
    // 1 was added.
    while (!slot->flags.compare_exchange_weak(flags, flags | 1, std::memory_order_acq_rel)) {
    }
    // Bit 2 was already there, so the worker is done and this side comes second. With any other
    // value the slot is left as it is.
    if (flags == 2) {
        if (pool.config.compare != nullptr) {
            pool.config.compare(*slot);
        }
        // Flags are cleared before the state: FrontBeginL2 looks at the state alone, so a slot
        // must not appear free while its flags are still set.
        slot->flags.store(0, std::memory_order_release);
        slot->state.store(0, std::memory_order_release);
    }
}

namespace {

// FrontStart copies this pointer and the factory below into the pool's configuration when it
// starts the pool, so both have to be set before the first hand-off.
const Services* g_front_services = nullptr;
TranslatorFactory g_translator_factory = nullptr;

u64 FrontAddress(const u32* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// The view holds pointers into the front's live state, so a write through it changes what the
// front parses with. It is built anew for each hand-off.
FrontView FrontViewOf(Liverpool& self) {
    const Liverpool::LeanFrontRefs refs = self.LeanFront();
    return {refs.regs,
            refs.color,
            refs.depth,
            refs.epoch,
            refs.compute,
            refs.indirect_base,
            self.Split().post_dma,
            self.SplitChannel()};
}

// The pool's start at the first hand-off.
void FrontStart(Liverpool& self) {
    Pool& pool = GlobalPool();
    // Once shut down (the back's exit), the pool stays down: the front's
    // last DCBs are parsed without workers.
    if (pool.started.load(std::memory_order_acquire) != 0 ||
        pool.stop.load(std::memory_order_acquire) != 0) {
        return;
    }
    const Liverpool::SplitConfig& split = self.Split();
    // Filled once, at the start: a switch changed later does not reach the running pool through
    // this configuration.
    PoolConfig config;
    config.lean_mode = static_cast<u32>(Core::Switches::lean_parse);
    Env& env = config.worker_env;
    env.services = g_front_services;
    env.split_on = split.on ? 1 : 0;
    env.split_mode2 = CpSplit::Mode() >= 2 ? 1 : 0;
    env.split_verify = split.verify ? 1 : 0;
    env.post_dma = split.post_dma ? 1 : 0;
    env.task_guard = split.task_guard;
    env.front_derive = static_cast<u32>(split.front_derive);
    env.host_markers = HostMarkersEnabled() ? 1 : 0;
    env.guest_markers = env.host_markers;
    // A negative mode counts as 0; cast as it is, -1 would become 4294967295.
    env.native_mode = static_cast<u32>(std::max(NativeRec::g_mode, 0));
    env.segment_builder = NativeRec::g_segb != 0 ? 1 : 0;
    env.native_pass = VideoCore::g_native_pass != 0 ? 1 : 0;
    env.native_colour = VideoCore::g_native_colour ? 1 : 0;
    config.draw_tag = Core::Switches::draw_tag;
    config.dispatch_sync_stats = Core::Switches::dispatch_sync_stats;
    config.hazard_stats = SplitHazard::Enabled();
    config.workers = Common::Switch::Env("ORVANE_LEAN_WORKERS");
    config.perdraw = static_cast<u32>(Core::Switches::lean_perdraw);
    config.compare = &CompareGlobal;
    // With an A2 mode the workers build stretches behind their parse.
    config.a2_mode = static_cast<u32>(A2SplitMode());
    config.make_translator = g_translator_factory;
    config.claim_wake = Core::Switches::claim_wake;
    config.claim_spin_ticks = Core::Switches::claim_spin_ticks;
    config.depth = env.split_mode2 != 0 ? CpSplit::Depth() : 1;
    Start(pool, config);
    // Read after Start, and null unless the pool reports the two-level mode as live.
    Liverpool::lean_pool = pool.l2_live != 0 ? &pool : nullptr;
    FrontState& front = GlobalFront();
    front.split_any = LeanSplitAny();
    front.viewport_memo = LeanViewportMemoEnabled();
    front.shadow_wait = Common::Switch::Flag(Common::Switch::Env("ORVANE_LEAN_SHADOW_WAIT"));
}

} // namespace

// Does nothing if the pool was not started, so it may be called on an exit where no DCB was ever
// handed over.
void StopPool() {
    Pool& pool = GlobalPool();
    if (pool.started.load(std::memory_order_acquire) == 0) {
        return;
    }
    Shutdown(pool);
    LogWindow();
}

void LogWindow() {
    if (LeanStats::g_front.Get(LeanStats::Front::Dcbs) != 0) {
        LeanStats::LeanLog();
    }
}

void SetServices(const Services* services) {
    g_front_services = services;
}

void SetTranslatorFactory(TranslatorFactory factory) {
    g_translator_factory = factory;
}

// Picks one route by the switch: 0 installs nothing, 2 the two-level hand-off alone, and any other
// value the shadow mode with its three hooks. FrontStart runs inside the begin hooks, so the pool
// starts with the first DCB and not here.
void InstallFront() {
    if (Core::Switches::lean_parse == 0) {
        return;
    }
    SplitRecordHooks& hooks = Liverpool::split_record_hooks;
    // The pool stops with the back; the A2 route's shut-down stops it when
    // that route is installed.
    if (Liverpool::split_executors.a2_shutdown == nullptr) {
        Liverpool::split_executors.a2_shutdown = [](Liverpool&) { StopPool(); };
    }
    if (Core::Switches::lean_parse == 2) {
        hooks.lean_begin_l2 = [](Liverpool& self, std::span<const u32> dcb,
                                 std::span<const u32> ccb, bool guest_markers) -> u64 {
            FrontStart(self);
            return FrontBeginL2(GlobalPool(), GlobalFront(), FrontViewOf(self),
                                FrontAddress(dcb.data()), dcb.size(), ccb.size(), guest_markers);
        };
        return;
    }
    // The shadow hooks work in this order for each DCB: begin fills the slot, the packet hook
    // marks the front's progress, and end closes the recording and may run the comparison.
    hooks.lean_begin = [](Liverpool& self, std::span<const u32> dcb, std::span<const u32> ccb,
                          bool guest_markers) {
        FrontStart(self);
        FrontBegin(GlobalPool(), GlobalFront(), FrontViewOf(self), FrontAddress(dcb.data()),
                   dcb.size(), ccb.size(), guest_markers);
    };
    hooks.lean_packet = [](Liverpool& self, const u32* dcb, const u32* packet) {
        FrontShadowPacket(GlobalFront(), *self.SplitChannel(), FrontAddress(dcb),
                          FrontAddress(packet));
    };
    hooks.lean_end = [](Liverpool& self) {
        FrontShadowEnd(GlobalPool(), GlobalFront(), *self.SplitChannel());
    };
}

} // namespace AmdGpu::Lean
