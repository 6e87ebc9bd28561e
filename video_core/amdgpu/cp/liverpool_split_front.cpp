// The front's side of the split channel: register and extent journalling,
// submission epochs, posted packets (memory writes, DMA, fences) with the
// fence-forward table, wait barriers, the guarded command-buffer spans that
// decide when a posted write must be drained for, and the classification of
// guest-memory faults that reach the front while it runs ahead.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <x86intrin.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/diagnostics/reg_scan.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/split_fence_census.h"

namespace AmdGpu {

namespace {

using CpSplit::DrainReason;
using CpSplit::PostKind;
using CpSplit::RecordType;

// Colour targets' base and CMASK registers (0xA318 and 0xA31F, 15 apart per
// target) and the depth target's base select the extent slot they belong to.
constexpr u32 kSplitFrontCbBase = 0xA318;
constexpr u32 kSplitFrontCbCmask = 0xA31F;
constexpr u32 kSplitFrontCbStride = 15;
constexpr u32 kSplitFrontDbBase = 0xA010;
// Colour targets use their own index as the extent slot; the depth target is journalled under this
// fixed one.
constexpr u32 kSplitFrontDepthSlot = 8;

// The label of a fence sits at most this many bytes before the fence for
// the WAIT_REG_MEM after it to be forwarded.
constexpr u64 kSplitFrontForwardReach = 256;
// A WAIT_REG_MEM is seven dwords.
constexpr u32 kSplitFrontWaitDwords = 7;

constexpr u32 kSplitFrontFaultSamples = 16;

// The body dwords (after the header) of a packet held in a local copy.
u32 SplitFrontBody(const PM4Header* header, u32 index) {
    // An index past the body reads as 0, so a short packet yields zero fields instead of whatever
    // lies behind the copy.
    u32 word = 0;
    if (index < header->NumWords()) {
        std::memcpy(&word, reinterpret_cast<const u32*>(header) + 1 + index, sizeof(word));
    }
    return word;
}

// What a fence writes: bytes (0: nothing the forward path knows) and the
// low dword of the value.
struct SplitFrontFenceWrite {
    u32 bytes;
    u32 value;
};
// The top three bits of the select dword give the write size. A dword of 0x40000000 shifts down to
// 2, so eight bytes are written, yet only the low dword of the value is returned, because
// WAIT_REG_MEM compares 32 bits.
SplitFrontFenceWrite SplitFrontFenceOf(const PM4Header* header) {
    u32 select = 0;
    u32 value = 0;
    switch (header->Opcode()) {
    case PM4ItOpcode::EventWriteEop:
        select = SplitFrontBody(header, 2) >> 29;
        value = SplitFrontBody(header, 3);
        break;
    case PM4ItOpcode::EventWriteEos:
        // Only command 2 stores the immediate dword. Any other command returns zero bytes, which
        // callers take as a value not known at posting.
        if ((SplitFrontBody(header, 2) >> 29) != 2) {
            return {0, 0};
        }
        return {4, SplitFrontBody(header, 3)};
    case PM4ItOpcode::ReleaseMem:
        select = SplitFrontBody(header, 1) >> 29;
        value = SplitFrontBody(header, 4);
        break;
    default:
        return {0, 0};
    }
    // Selects other than 1 and 2 do not write the packet's immediate data, so they map to zero
    // bytes and the fence is neither forwarded nor logged with a known value.
    return {select == 1 ? 4u : select == 2 ? 8u : 0u, value};
}

// WAIT_REG_MEM's comparison of a value (words: the whole packet).
bool SplitFrontWaitPasses(const u32* words, u32 value) {
    // Dword 1 holds the function in its low three bits, dword 4 the reference and dword 5 the
    // mask. With function 3 (equal), value 0x105, mask 0xFF and reference 5, the masked value is 5
    // and the wait passes.
    const u32 function = words[1] & 7;
    // Function 7 is turned away before the cast. Answering false is the cautious result, since the
    // wait is then not skipped.
    if (function == 7) {
        return false;
    }
    return WaitRegMemCompare(static_cast<PM4CmdWaitRegMem::Function>(function), value & words[5],
                             words[4]);
}

// Both ranges are half-open, so [0x100, 0x108) and [0x108, 0x110) do not overlap. An empty range
// strictly inside the other does count as overlapping, which is why the DMA and compute callers
// test for a nonzero size first.
bool SplitFrontRangesOverlap(u64 begin, u64 end, u64 other_begin, u64 other_end) {
    return begin < other_end && other_begin < end;
}

// The front's fence forwarding may not forward a fence that the
// fence-at-GPU mode defers.
bool SplitFrontValueKnownAtPost(u64 label) {
    // With the mode off every label qualifies; in chosen-address mode only labels that are not
    // chosen do; in any other mode none do.
    const int mode = FenceAtGpuMode();
    return mode == FenceAtGpuOff ||
           (mode == FenceAtGpuChosenAddress && !IsFenceAtGpuAddress(label));
}

constexpr u64 kSplitFenceCensusEvery = 16384;

// Returns 0 to 4, and a count equal to a bound goes into the higher bucket: with bounds 1, 4, 16
// and 64, a count of 4 gives bucket 2.
u32 SplitCensusBucket5(u64 count, u64 b1, u64 b2, u64 b3, u64 b4) {
    return count < b1 ? 0 : count < b2 ? 1 : count < b3 ? 2 : count < b4 ? 3 : 4;
}

// The packets of [begin, end), read from guest memory one header at a time;
// `visit` (address, header, dwords) returns false to stop. A packet is
// visited only when it lies wholly inside the range.
template <typename Visit>
void SplitCensusWalk(u64 begin, u64 end, Visit&& visit) {
    u64 at = begin;
    while (at < end && end - at >= 4) {
        u32 word = 0;
        // An unreadable header ends the walk quietly, so the callers' "not found" counters also
        // include walks that were cut short here.
        if (!GuestMemory::Read(at, &word, sizeof(word))) {
            return;
        }
        const PM4Header header{word};
        // A Type0 count is one less than its body length, so with the header a count of 0 means
        // two dwords. The remaining types are stepped over as a single dword.
        const u64 dwords = header.Type() == PM4Type::Type3   ? header.PacketDwords()
                           : header.Type() == PM4Type::Type0 ? u64{header.Count()} + 2
                                                             : 1;
        // The length is compared with the bytes left before the visitor runs, so a visitor may
        // read the whole packet without leaving the range.
        if (dwords * 4 > end - at || !visit(at, header, dwords)) {
            return;
        }
        at += dwords * 4;
    }
}

bool SplitCensusIsDrawOrDispatch(PM4ItOpcode opcode) {
    switch (static_cast<u32>(opcode)) {
    case 0x15:
    case 0x16:
    case 0x25:
    case 0x27:
    case 0x2D:
    case 0x35:
        return true;
    default:
        return false;
    }
}

// Walks from the packet after the fence to the end of the command buffer, looking for the first
// memory wait on the label, and records whether the fence's own value would satisfy it and how
// much work lies between the two.
void SplitFenceWaitNote(const PM4Header* fence, u64 fence_address, u64 end, u64 label) {
    SplitFenceCensus& census = FenceCensus();
    const u64 fences = census.fences.fetch_add(1, std::memory_order_relaxed) + 1;
    u32 value = 0;
    if (fence->Opcode() == PM4ItOpcode::ReleaseMem) {
        value = SplitFrontBody(fence, 4);
    } else if (fence->Opcode() == PM4ItOpcode::EventWriteEop) {
        value = SplitFrontBody(fence, 3);
    } else {
        // EOS fences are counted in the total and here, but are not walked, so the wait and
        // distance counters cover only the other fences.
        census.eos.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    u64 draws = 0;
    u64 packets = 0;
    bool found = false;
    SplitCensusWalk(
        fence_address + u64{fence->PacketDwords()} * 4, end,
        [&](u64 at, PM4Header header, u64 dwords) {
            if (header.Type() != PM4Type::Type3) {
                ++packets;
                return true;
            }
            u32 words[kSplitFrontWaitDwords]{};
            // At most seven dwords are copied, and a shorter packet leaves the rest of the array
            // zero. The length tests below keep those zeros from being taken for packet fields.
            const u64 bytes = std::min<u64>(dwords, kSplitFrontWaitDwords) * 4;
            GuestMemory::Read(at, words, bytes);
            // The low two bits of the address dword are not part of the address and are masked
            // off. The result means something only for a WAIT_REG_MEM, so it is used only after
            // the opcode test.
            const u64 target = (u64{words[3]} << 32) | (words[2] & ~3u);
            // Another EOP aimed at the same label is counted, but the walk goes on: the wait may
            // still follow, and such a writer could change the value it sees.
            if (header.Opcode() == PM4ItOpcode::EventWriteEop && dwords >= 4 &&
                ((u64{words[3] & 0xFFFF} << 32) | words[2]) == label) {
                census.other_eop_writer.fetch_add(1, std::memory_order_relaxed);
            }
            // Bit 4 of dword 1 selects memory over a register. Without that test, a register
            // number could be mistaken for the label's address.
            if (header.Opcode() == PM4ItOpcode::WaitRegMem && dwords >= kSplitFrontWaitDwords &&
                ((words[1] >> 4) & 1) != 0 && target == label) {
                (SplitFrontWaitPasses(words, value) ? census.wait_pass : census.wait_fail)
                    .fetch_add(1, std::memory_order_relaxed);
                census.draws_between[SplitCensusBucket5(draws, 1, 4, 16, 64)].fetch_add(
                    1, std::memory_order_relaxed);
                census.packets_between[SplitCensusBucket5(packets, 1, 4, 16, 64)].fetch_add(
                    1, std::memory_order_relaxed);
                // Stopping here limits each fence to one wait, and the two distances count only
                // the packets before that wait.
                found = true;
                return false;
            }
            draws += SplitCensusIsDrawOrDispatch(header.Opcode()) ? 1 : 0;
            ++packets;
            return true;
        });
    if (!found) {
        census.no_wait_in_span.fetch_add(1, std::memory_order_relaxed);
    }
    if (fences % kSplitFenceCensusEvery == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const auto at = [](const auto& array, size_t i) { return array[i].load(); };
        LOG_INFO(
            Render,
            "FenceWait: fences={} eos={} no_wait_in_span={} wait_pass_with_fence_value={} "
            "wait_fail={} other_eop_writer={} draws_between 0/1-3/4-15/16-63/64+={}/{}/{}/{}/{} "
            "packets_between={}/{}/{}/{}/{}",
            fences, census.eos.load(), census.no_wait_in_span.load(), census.wait_pass.load(),
            census.wait_fail.load(), census.other_eop_writer.load(), at(census.draws_between, 0),
            at(census.draws_between, 1), at(census.draws_between, 2), at(census.draws_between, 3),
            at(census.draws_between, 4), at(census.packets_between, 0),
            at(census.packets_between, 1), at(census.packets_between, 2),
            at(census.packets_between, 3), at(census.packets_between, 4));
    }
}

// Classifies a fence that is about to cost a drain: how far the label lies from the fence and from
// the span's start, and which packet of the span holds the label.
void SplitFenceCensusNote(u64 span_start, u64 dwords, u64 label, bool compute, bool in_this_buffer,
                          u64 fence_address) {
    SplitFenceCensus& census = FenceCensus();
    const u64 syncs = census.syncs.fetch_add(1, std::memory_order_relaxed) + 1;
    census.span_dwords.fetch_add(dwords, std::memory_order_relaxed);
    // Both addresses are made signed before subtracting, so a label ahead of its fence gives a
    // negative distance. Label 0x1000 and fence 0x1010 give -4 dwords, which is class 2.
    const s64 to_fence = (static_cast<s64>(label) - static_cast<s64>(fence_address)) / 4;
    const u32 distance = to_fence < -4096  ? 0
                         : to_fence < -16  ? 1
                         : to_fence < 0    ? 2
                         : to_fence <= 1   ? 3
                         : to_fence < 16   ? 4
                         : to_fence < 256  ? 5
                         : to_fence < 4096 ? 6
                                           : 7;
    census.label_to_fence[distance].fetch_add(1, std::memory_order_relaxed);
    u32 label_word = 0;
    GuestMemory::Read(label, &label_word, sizeof(label_word));
    // The top two bits of a PM4 header are its type, so they pick one of four counters. A failed
    // read leaves the word zero and is counted as type 0.
    census.label_type[label_word >> 30].fetch_add(1, std::memory_order_relaxed);
    census.label_offset[SplitCensusBucket5((label - span_start) / 4, 16, 256, 4096, 65536)]
        .fetch_add(1, std::memory_order_relaxed);

    bool holder_found = false;
    bool polled_before = false;
    SplitCensusWalk(
        span_start, span_start + dwords * 4, [&](u64 at, PM4Header header, u64 packet_dwords) {
            if (label >= at && label < at + packet_dwords * 4) {
                // Bit 24 marks compute, bit 23 a label in this buffer, bit 22 a label past the
                // packet's header; the type starts at bit 8 and the opcode fills the low byte. A
                // graphics label on the header of a Type3 packet with opcode 0x10 in this buffer
                // gives 0x800310. The log below unpacks the same layout, so the two must change
                // together.
                const u32 key =
                    u32{compute} << 24 | u32{in_this_buffer} << 23 | u32{label != at} << 22 |
                    static_cast<u32>(header.Type()) << 8 |
                    (header.Type() == PM4Type::Type3 ? static_cast<u32>(header.Opcode()) & 0xFF
                                                     : 0);
                ++census.keys[key];
                holder_found = true;
                return false;
            }
            if (header.Type() == PM4Type::Type3 && header.Opcode() == PM4ItOpcode::WaitRegMem &&
                packet_dwords >= kSplitFrontWaitDwords) {
                u32 words[kSplitFrontWaitDwords]{};
                GuestMemory::Read(at, words, sizeof(words));
                const u64 target = (u64{words[3]} << 32) | (words[2] & ~3u);
                // Any memory wait that polls within the label's eight bytes counts. The walk stops
                // at the packet holding the label, so only waits placed before that packet are
                // seen.
                if (((words[1] >> 4) & 1) != 0 && target >= label && target < label + 8) {
                    polled_before = true;
                }
            }
            return true;
        });
    // The poll flag is used only when the holder was found; otherwise the walk may have ended
    // early and the flag would say little.
    if (!holder_found) {
        census.not_found.fetch_add(1, std::memory_order_relaxed);
    } else if (polled_before) {
        census.polled_by_later_wait.fetch_add(1, std::memory_order_relaxed);
    }
    // The sort and string building below are reached only on every 16384th call, and only if the
    // line would be logged.
    if (syncs % kSplitFenceCensusEvery != 0 || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    // The map is copied into a vector so that the keys can be ordered by count; the sixteen most
    // frequent are printed.
    std::vector<std::pair<u32, u64>> keys{census.keys.begin(), census.keys.end()};
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string top;
    for (size_t i = 0; i < keys.size() && i < 16; ++i) {
        const u32 key = keys[i].first;
        top +=
            fmt::format(" [{}{}{} type{} op{:#04x}]={}", (key >> 24) & 1 ? "asc " : "gfx ",
                        (key >> 23) & 1 ? "rest " : "other ", (key >> 22) & 1 ? "body" : "header",
                        (key >> 8) & 3, key & 0xFF, keys[i].second);
    }
    const auto at = [](const auto& array, size_t i) { return array[i].load(); };
    LOG_INFO(Render,
             "FenceCensus: syncs={} not_found={} polled_by_later_wait={} "
             "dist(dw <16/<256/<4K/<64K/more)={}/{}/{}/{}/{} | "
             "label-fence dw <-4096/<-16/<0/0-1/<16/<256/<4096/more={}/{}/{}/{}/{}/{}/{}/{} | "
             "dword at label type0/1/2/3={}/{}/{}/{} span_dw_mean={:.0f} |{}",
             syncs, census.not_found.load(), census.polled_by_later_wait.load(),
             at(census.label_offset, 0), at(census.label_offset, 1), at(census.label_offset, 2),
             at(census.label_offset, 3), at(census.label_offset, 4), at(census.label_to_fence, 0),
             at(census.label_to_fence, 1), at(census.label_to_fence, 2),
             at(census.label_to_fence, 3), at(census.label_to_fence, 4),
             at(census.label_to_fence, 5), at(census.label_to_fence, 6),
             at(census.label_to_fence, 7), at(census.label_type, 0), at(census.label_type, 1),
             at(census.label_type, 2), at(census.label_type, 3),
             static_cast<double>(census.span_dwords.load()) / static_cast<double>(syncs), top);
}

} // namespace

// The static is built on the first call and lives until the program ends, so references to it can
// be kept. C++ makes that first construction thread-safe.
SplitFenceCensus& FenceCensus() {
    static SplitFenceCensus census;
    return census;
}

// Journalling --------------------------------------------------------------------

void Liverpool::JournalRegs(u32 reg, u32 count) {
    if (!split.on) {
        return;
    }
    // The posting's cost, for the register scan's window.
    const bool timed = Core::Switches::reg_scan;
    // The switch is read once into `timed`, so a change during the call cannot pair an end time
    // with a start of 0.
    const u64 start = timed ? __rdtsc() : 0;
    split_channel->EmitRegWrite(reg, regs.reg_array.data() + reg, count);
    if (timed) [[unlikely]] {
        RegScanState().NoteJournal(__rdtsc() - start);
    }
}

// Maps a register to an extent slot. Register 0xA327 is offset 15, so target 1 and position 0, a
// base register, and cb_extent[1] is sent. Register 0xA32E is offset 22, target 1 and position 7,
// its CMASK, and sends the same extent. The extent must be updated before this call.
void Liverpool::JournalExtent(u32 reg) {
    if (!split.on) {
        return;
    }
    if (reg == kSplitFrontDbBase) {
        split_channel->EmitExtent(kSplitFrontDepthSlot, db_extent.raw);
        return;
    }
    // Keeps the unsigned subtraction below from wrapping for registers under the first colour
    // base.
    if (reg < kSplitFrontCbBase) {
        return;
    }
    const u32 offset = reg - kSplitFrontCbBase;
    const u32 target = offset / kSplitFrontCbStride;
    const u32 within = offset % kSplitFrontCbStride;
    // The target bound comes first because registers beyond the last colour target also divide
    // into an index, one that cb_extent does not hold.
    if (target < Reg::NumColorBuffers &&
        (within == 0 || within == kSplitFrontCbCmask - kSplitFrontCbBase)) {
        split_channel->EmitExtent(target, cb_extent[target].raw);
    }
}

void Liverpool::BumpEpoch(PM4ItOpcode opcode) {
    const u32 reason = static_cast<u32>(opcode) & 0xFF;
    // With the split on, the front does not bump the epoch itself. It queues the bump so that it
    // takes its place among the posted packets, and only when one of these two modes needs it.
    if (split.on) {
        if (VideoCore::g_epoch_defer_upload || VideoCore::g_native_coherent != 0) {
            split_channel->EmitEpochBump(reason);
        }
        return;
    }
    BumpSubmitEpoch(reason);
}

// Posted packets -----------------------------------------------------------------

namespace {

// Posts the whole packet as a packet record.
void SplitFrontPost(CpSplit::Channel& channel, const PM4Header* header, u16 flags) {
    // The size includes the header dword. The record carries its own copy of the packet, and it
    // must be filled between Reserve and Commit.
    const u32 bytes = header->PacketDwords() * 4;
    void* payload = channel.Reserve(RecordType::Packet, bytes, flags);
    std::memcpy(payload, header, bytes);
    channel.Commit();
}

} // namespace

// Posts the packet and then waits for the back, so the front does not continue until its effects
// are in place. With the split off, the packet runs right here.
void Liverpool::RunGfxPacket(const PM4Header* header, bool guest_markers, DrainReason reason) {
    if (!split.on) {
        ExecuteGfxPacket(header, guest_markers);
        return;
    }
    SplitFrontPost(*split_channel, header, guest_markers ? CpSplit::kPacketGuestMarkers : 0);
    split_channel->Sync(reason);
}

// Chooses between three paths: post and run ahead, post and drain, or execute inline when the
// split is off. Running ahead is refused when the DMA writes into the command buffer still being
// parsed.
void Liverpool::RunGfxDma(const PM4Header* header, bool guest_markers, SplitSpan cmdbuf) {
    const u16 flags = guest_markers ? CpSplit::kPacketGuestMarkers : 0;
    if (split.on && split.post_dma) {
        const u32 control = SplitFrontBody(header, 0);
        // Selects 0 and 3 name a memory destination, with the address in body dwords 3 and 4. For
        // the others address and size stay 0, so the overlap test is skipped.
        const u32 destination_select = (control >> 20) & 3;
        u64 destination = 0;
        u64 size = 0;
        if (destination_select == 0 || destination_select == 3) {
            destination = SplitFrontBody(header, 3) | u64{SplitFrontBody(header, 4)} << 32;
            size = SplitFrontBody(header, 5) & 0x1FFFFF;
            // The front would otherwise go on to parse dwords that this DMA has yet to replace.
            if (size != 0 && SplitFrontRangesOverlap(destination, destination + size, cmdbuf.start,
                                                     cmdbuf.End())) {
                // RunGfxPacket posts the packet itself, so this test has to come before the post
                // below or the packet would be queued twice.
                RunGfxPacket(header, guest_markers, DrainReason::PktDmaGuard);
                return;
            }
        }
        SplitFrontPost(*split_channel, header, flags);
        // The write is logged so that later guard checks can find it. Source select 2 is a fill,
        // whose value is body dword 1. Destinations whose low dword equals the exempt word are
        // left out.
        if (split.task_guard != 0 && static_cast<u32>(destination) != kMtbExemptDmaWord) {
            split_channel->NotePostedWrite(destination, size, ((control >> 29) & 3) == 2,
                                           SplitFrontBody(header, 1), false, 3);
        }
        split_channel->PostRunAhead(PostKind::GfxPacket);
        return;
    }
    if (split.on) {
        SplitFrontPost(*split_channel, header, flags);
        split_channel->Sync(DrainReason::PktDma);
        return;
    }
    ExecuteGfxPacket(header, guest_markers);
}

// Uses split_channel without testing split.on, so it may be called only while the split is active.
// The caller works out the range the packet writes; a size of 0 means there is no range to check.
void Liverpool::RunAscPacket(const PM4Header* header, SplitSpan cmdbuf, u64 address, u64 size,
                             DrainReason reason) {
    CpSplit::Channel& channel = *split_channel;
    SplitFrontPost(channel, header, 0);
    // As with graphics DMA, a write into the buffer being parsed must land before the front reads
    // further.
    if (size != 0 && SplitFrontRangesOverlap(address, address + size, cmdbuf.start, cmdbuf.End())) {
        channel.Sync(reason);
        return;
    }
    if (split.task_guard != 0) {
        const bool fill = header->Opcode() == PM4ItOpcode::DmaData &&
                          ((SplitFrontBody(header, 0) >> 29) & 3) == 2;
        channel.NotePostedWrite(address, size, fill, fill ? SplitFrontBody(header, 1) : 0, false,
                                4);
    }
    channel.PostRunAhead(PostKind::AscPacket);
    channel.MaybeLog();
}

// Posts the fence, then picks the cheapest correct way on: forward its value to the wait right
// behind it, run ahead because the label touches no guarded commands, or drain. The span must
// begin at the fence packet, as its start is used as the packet's address.
void Liverpool::RunFence(const PM4Header* header, SplitSpan cmdbuf, u64 label, u16 flags,
                         DrainReason reason) {
    CpSplit::Channel& channel = *split_channel;
    SplitFrontPost(channel, header, flags);
    const bool compute = (flags & CpSplit::kPacketFromCompute) != 0;
    const u64 packet_address = cmdbuf.start;

    if (Core::Switches::fence_forward) {
        // Graphics owns slot 0 and compute queues follow it: a queue number of 3 in the bits from
        // 8 up gives slot 4. ForwardedWait must be called with the same slot.
        const u32 slot = compute ? (flags >> 8) + 1 : 0;
        FenceForward& forward = fence_forward[slot];
        // Drops an entry left by an earlier fence on this slot, so a later wait cannot be matched
        // against an outdated value.
        forward.wait = 0;
        const SplitFrontFenceWrite write = SplitFrontFenceOf(header);
        // The WAIT_REG_MEM after the fence is read from guest memory, and
        // only when the whole packet lies inside the command buffer.
        const u64 next = packet_address + u64{header->PacketDwords()} * 4;
        u32 wait[kSplitFrontWaitDwords]{};
        // The label must end at or before the fence and start no more than 256 bytes ahead of it.
        // For a fence at 0x2000 writing eight bytes, labels from 0x1F00 to 0x1FF8 qualify. The
        // comparison with packet_address rejects an address that wrapped, and the guest read comes
        // last so that it happens only after the cheaper tests pass.
        const bool forwardable =
            write.bytes != 0 && packet_address != 0 && SplitFrontValueKnownAtPost(label) &&
            (!compute || t_fence_forward_allowed) && label + write.bytes <= packet_address &&
            packet_address <= label + kSplitFrontForwardReach && next >= packet_address &&
            next < cmdbuf.End() && cmdbuf.End() - next >= kSplitFrontWaitDwords * 4 &&
            !SplitSpansOverlap(label, label + write.bytes) &&
            GuestMemory::Read(next, wait, sizeof(wait));
        if (forwardable) {
            const PM4Header wait_header{wait[0]};
            const u64 polled = (u64{wait[3]} << 32) | (wait[2] & ~3u);
            // The next packet has to be a complete memory wait on exactly this label, and the
            // fence's value must satisfy it. Otherwise the code falls through to the ordinary
            // choice below.
            if (wait_header.Type() == PM4Type::Type3 &&
                wait_header.Opcode() == PM4ItOpcode::WaitRegMem &&
                wait_header.PacketDwords() >= kSplitFrontWaitDwords &&
                next + u64{wait_header.PacketDwords()} * 4 <= cmdbuf.End() &&
                ((wait[1] >> 4) & 1) != 0 && polled == label &&
                SplitFrontWaitPasses(wait, write.value)) {
                // The entry names the wait's own address, so only that packet can use it. The
                // write is still posted and logged; just the front's waiting is saved.
                forward = {next, label, write.value};
                fence_forward_stats.posted.fetch_add(1, std::memory_order_relaxed);
                channel.NotePostedWrite(label, write.bytes, true, write.value, true, 1);
                channel.PostRunAhead(PostKind::Fence);
                channel.MaybeLog();
                return;
            }
        }
    }

    // Eight bytes are tested whatever the fence really writes, so a four-byte fence is treated as
    // the larger case.
    const bool outside = label >= cmdbuf.End() || label + 8 <= cmdbuf.start;
    if (outside && !SplitSpansOverlap(label, label + 8)) {
        // The value is known for data selects 1 and 2 (EOS: its data store).
        const SplitFrontFenceWrite write = SplitFrontFenceOf(header);
        // When the value is not known, 0 is passed along with the false flag and is not to be read
        // as the label's value.
        const bool known = write.bytes != 0 && SplitFrontValueKnownAtPost(label);
        channel.NotePostedWrite(label, 8, known, known ? write.value : 0, true, 1);
        channel.PostRunAhead(PostKind::Fence);
        channel.MaybeLog();
        return;
    }
    // Only fences that are about to drain get this far, so the census describes those and not the
    // forwarded or run-ahead ones.
    if (Core::Switches::fence_census) {
        SplitFenceWaitNote(header, packet_address, cmdbuf.End(), label);
        SplitFenceCensusNote(cmdbuf.start, cmdbuf.dwords, label, compute,
                             label >= cmdbuf.start && label < cmdbuf.End(), packet_address);
    }
    // The label lies in commands the front may still parse, so the write has to land before it
    // goes on.
    channel.Sync(reason);
}

// Queues a call to the back rasterizer's WaitBarrier instead of making it from the front, which
// keeps it in order with the packets posted before it.
void Liverpool::PostWaitBarrier(u32 index) {
    CpSplit::Channel& channel = *split_channel;
    auto* payload = static_cast<u64*>(channel.Reserve(RecordType::Callable, 16));
    // The payload is two 64-bit words, a function address and its argument. The lambda captures
    // nothing, so the plus sign turns it into a plain function pointer that fits in one word.
    payload[0] = reinterpret_cast<uintptr_t>(+[](void* argument) {
        auto& self = *static_cast<Liverpool*>(argument);
        const u64 start = VideoCore::g_lb_on ? __rdtsc() : 0;
        if (self.back_rasterizer != nullptr) {
            self.back_rasterizer->WaitBarrier();
        }
        if (VideoCore::g_lb_on) {
            VideoCore::g_g1.wait_barrier_calls.fetch_add(1, std::memory_order_relaxed);
            VideoCore::g_g1.wait_barrier_cycles.fetch_add(__rdtsc() - start,
                                                          std::memory_order_relaxed);
        }
    });
    // A raw pointer travels in the record, so this object must outlive the record's execution.
    payload[1] = reinterpret_cast<uintptr_t>(this);
    channel.Commit();
    channel.PostRunAhead(PostKind::Fence);
    // The low bit keeps the index within the two counters.
    fence_forward_stats.wait_barriers[index & 1].fetch_add(1, std::memory_order_relaxed);
}

// True means the front may skip this wait, because the fence posted just before it writes a value
// that satisfies it. False leaves the wait to be handled in the usual way.
bool Liverpool::ForwardedWait(u32 slot, u64 wait_address, const PM4CmdWaitRegMem& wait) {
    FenceForward& forward = fence_forward[slot];
    if (forward.wait == 0) {
        return false;
    }
    // The entry is taken out before it is checked, so it serves one wait at most, even when the
    // check fails.
    const FenceForward held = std::exchange(forward, FenceForward{});
    if (held.wait != wait_address || !wait.MemSpace() || wait.Address() != held.label) {
        fence_forward_stats.not_adjacent.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    u32 words[kSplitFrontWaitDwords];
    std::memcpy(words, &wait, sizeof(words));
    // The test is repeated on the packet now being run, since its words were last read from guest
    // memory when the fence was posted.
    if (!SplitFrontWaitPasses(words, held.value)) {
        fence_forward_stats.failed_test.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const u64 skipped = fence_forward_stats.skipped_waits.fetch_add(1) + 1;
    if (skipped % 65536 == 0) {
        LOG_INFO(Render, "FenceForward: posted={} skipped_waits={} not_adjacent={} failed_test={}",
                 fence_forward_stats.posted.load(), skipped,
                 fence_forward_stats.not_adjacent.load(), fence_forward_stats.failed_test.load());
    }
    return true;
}

// Guarded spans ---------------------------------------------------------------------

Liverpool::SplitSpanScope::SplitSpanScope(Liverpool& cp, const SplitSpan* span,
                                          DrainReason reason) {
    if (cp.split.task_guard == 0) {
        return;
    }
    // Set only when guarding is on. The destructor looks at this and not at the mode, so
    // registering and releasing stay paired.
    owner = &cp;
    for (u32 i = 0; i < kGuardedSpans; ++i) {
        if (cp.guarded_spans[i] == nullptr) {
            // The pointer is stored, not the span, so the span must outlive this scope, and later
            // changes to it are seen by the checks.
            cp.guarded_spans[i] = span;
            index = static_cast<int>(i);
            // This is the highest used slot plus one, not the number of live spans, so loops up to
            // it must skip null entries.
            cp.guarded_span_count = std::max(cp.guarded_span_count, i + 1);
            break;
        }
    }
    // A span without a slot cannot be compared later. Counting it makes SplitSpansOverlap answer
    // true and SplitGuardActive drain until the scope ends.
    if (index < 0) {
        ++cp.guarded_span_overflow;
    }
    cp.SplitGuardSpan(*span, reason);
}

Liverpool::SplitSpanScope::~SplitSpanScope() {
    if (owner == nullptr) {
        return;
    }
    if (index < 0) {
        --owner->guarded_span_overflow;
        return;
    }
    owner->guarded_spans[index] = nullptr;
    // Trims empty slots from the top only. With slots 0 to 2 in use, releasing 1 leaves the count
    // at 3; releasing 2 afterwards brings it down to 1.
    while (owner->guarded_span_count != 0 &&
           owner->guarded_spans[owner->guarded_span_count - 1] == nullptr) {
        --owner->guarded_span_count;
    }
}

// False covers three cases: there is no channel, BeginGuardCheck saw no need for a check, or
// GuardSpan did not report a hit.
bool Liverpool::SplitGuardSpan(SplitSpan span, DrainReason reason) {
    if (split_channel == nullptr || !split_channel->BeginGuardCheck(reason)) {
        return false;
    }
    return split_channel->GuardSpan(span.start, span.End(), reason);
}

// Checks the registered spans again, in slot order, and stops at the first one for which GuardSpan
// returns true.
void Liverpool::SplitGuardActive() {
    if (split_channel == nullptr || !split_channel->BeginGuardCheck(DrainReason::TaskGuardResume)) {
        return;
    }
    // Spans that found no slot cannot be tested one by one, so the whole channel is drained
    // instead.
    if (guarded_span_overflow != 0) {
        split_channel->Sync(DrainReason::TaskGuardOvf);
        return;
    }
    for (u32 i = 0; i < guarded_span_count; ++i) {
        const SplitSpan* span = guarded_spans[i];
        if (span != nullptr &&
            split_channel->GuardSpan(span->start, span->End(), DrainReason::TaskGuardResume)) {
            return;
        }
    }
}

// Answers true whenever a span went unregistered, because its range is unknown here. The cost is a
// drain that may not be needed; the opposite answer could let a fence run ahead over live
// commands.
bool Liverpool::SplitSpansOverlap(u64 begin, u64 end) const {
    if (guarded_span_overflow != 0) {
        return true;
    }
    for (u32 i = 0; i < guarded_span_count; ++i) {
        const SplitSpan* span = guarded_spans[i];
        if (span != nullptr && SplitFrontRangesOverlap(begin, end, span->start, span->End())) {
            return true;
        }
    }
    return false;
}

// Sorts a fault into the first class that fits: 0 for a guarded span, 1 for the page of the last
// tested label, 2 for a logged posted write, 3 for the rest. The order matters, as a fault can
// meet several of these tests.
void Liverpool::NoteFrontFault(u64 address, u64 size, bool is_read) {
    if (split.task_guard == 0) {
        return;
    }
    // A size of 0 is treated as one byte, so the range is not empty and end - 1 stays on the
    // faulting page.
    const u64 end = address + (size == 0 ? 1 : size);
    u32 fault_class = 3;
    // Zero means that no label has been tested, and the page comparison is then skipped. Pages are
    // 4 KiB: label 0x5FF8 and a fault at 0x5000 are both on page 5, which gives class 1.
    const u64 label = t_last_tested_label;
    if (SplitSpansOverlap(address, end)) {
        fault_class = 0;
    } else if (label != 0 && (label >> 12) >= (address >> 12) &&
               (label >> 12) <= ((end - 1) >> 12)) {
        fault_class = 1;
    } else if (split_channel->OutstandingWriteSeq(address, end) != 0) {
        // Outstanding (or the log overflowed past what the back executed).
        fault_class = 2;
    }
    // The plain load spares the shared counter further writes once the limit is reached. The
    // fetch_add decides who logs, so threads racing here still produce no more than sixteen
    // samples.
    if (front_fault_samples.load(std::memory_order_relaxed) < kSplitFrontFaultSamples &&
        front_fault_samples.fetch_add(1, std::memory_order_relaxed) < kSplitFrontFaultSamples) {
        LOG_INFO(Render,
                 "POST_ORDER front fault sample: {} {:#x} size {:#x} class {} (0 span, 1 label, 2 "
                 "logged, 3 other), last tested label {:#x}",
                 is_read ? "read" : "invalidate", address, size, fault_class, label);
    }
    // Reads use the first kFrontFaultClasses counters and invalidations the next group, each
    // indexed by class.
    front_fault_counts[(is_read ? 0 : kFrontFaultClasses) + fault_class].fetch_add(
        1, std::memory_order_relaxed);
}

} // namespace AmdGpu
