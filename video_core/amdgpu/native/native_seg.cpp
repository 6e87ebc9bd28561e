// Native segments on the split front: the packet classification, the
// segment close and its record, the join comparisons and the counting
// tables (see native_seg.h).
#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace AmdGpu {

// Counting tables ------------------------------------------------------------------

void TopCounts::Add(s32 key) {
    // Keys are admitted first come, first served. A linear scan is used because the table holds at
    // most kEntries distinct keys, and a repeated key only raises its existing count.
    for (u32 i = 0; i < size; ++i) {
        if (entries[i].key == key) {
            ++entries[i].count;
            return;
        }
    }
    if (size < kEntries) {
        entries[size++] = {key, 1};
        return;
    }
    // Counts additions, not distinct keys: once the table is full, a key without an entry lands
    // here every time it is added. Five calls with the same late key raise this by five.
    ++overflow;
}

std::string TopCounts::Format(const TopCounts& table) {
    // Sorting a copy leaves the table's insertion order alone. The stable sort keeps keys with
    // equal counts in the order they were first seen, and just the first `size` entries take part
    // because the rest are unused slots. Keys that have an entry but fall beyond the kPrinted
    // largest are left out of the text and are not part of the "other keys" figure.
    std::array<Entry, kEntries> sorted = table.entries;
    std::stable_sort(sorted.begin(), sorted.begin() + table.size,
                     [](const Entry& a, const Entry& b) { return a.count > b.count; });
    std::string text;
    for (u32 i = 0; i < std::min(table.size, kPrinted); ++i) {
        text += fmt::format(" {}:{}", sorted[i].key, sorted[i].count);
    }
    if (table.overflow != 0) {
        text += fmt::format(" (+{} in other keys)", table.overflow);
    }
    return text;
}

void NativeKeyCounts::Add(const char* key) {
    for (u32 i = 0; i < size; ++i) {
        // Compares addresses, not text, so two equal strings at different addresses take two
        // entries. The pointer is kept and read again by Format, so the key must outlive the
        // table; string literals fit.
        if (entries[i].key == key) {
            ++entries[i].count;
            return;
        }
    }
    if (size < kEntries) {
        entries[size++] = {key, 1};
        return;
    }
    ++overflow;
}

std::string NativeKeyCounts::Format(const NativeKeyCounts& table) {
    // A dash stands for a table that counted nothing, so the log field is not left blank.
    if (table.size == 0 && table.overflow == 0) {
        return " -";
    }
    std::array<Entry, kEntries> sorted = table.entries;
    std::stable_sort(sorted.begin(), sorted.begin() + table.size,
                     [](const Entry& a, const Entry& b) { return a.count > b.count; });
    std::string text;
    for (u32 i = 0; i < std::min(table.size, kPrinted); ++i) {
        text +=
            fmt::format(" {}:{}", sorted[i].key != nullptr ? sorted[i].key : "?", sorted[i].count);
    }
    if (table.overflow != 0) {
        text += fmt::format(" (+{} in other keys)", table.overflow);
    }
    return text;
}

// Lean predicates shared with the front ------------------------------------------------

bool LeanNopHasBackEffect(const PM4Header* nop, bool guest_markers) {
    // Checked first because a NOP without body words has no payload type to read.
    if (nop->NumWords() == 0) {
        return false;
    }
    const auto payload = reinterpret_cast<const PM4CmdNop*>(nop)->PayloadType();
    switch (payload) {
    // Markers matter to the back just while guest markers are on, whereas a patched flip counts
    // regardless of that setting. Payload types not named here are ignored, so a new type with a
    // back effect needs its own case, or segments will run across it.
    case NopPayload::MarkerPush:
    case NopPayload::MarkerPop:
    case NopPayload::ColorMarkerPush:
        return guest_markers;
    case NopPayload::PatchedFlip:
        return true;
    default:
        return false;
    }
}

bool LeanViewportMemoEnabled() {
    // Decided once, on the first call, and kept for the life of the process. The first character
    // alone decides: "0" is off, while "1" or "on" is on.
    static const bool on = [] {
        const char* text = Common::Switch::Env("ORVANE_VIEWPORT_MEMO");
        return text != nullptr && text[0] > '0';
    }();
    return on;
}

// The vertex-input hash -------------------------------------------------------------

namespace CpSplit {

VertexInputsHashResult VertexInputsHash(const VertexAttributeDerived* attributes, u32 count) {
    // The loop steps through the array in strides of 32 bytes and reads fields by byte offset, so
    // a change to the struct's size or layout has to be matched here.
    static_assert(sizeof(VertexAttributeDerived) == 32);
    constexpr u64 kPrime = 0x100000001B3ULL;
    // Mixing in the count separates lists of different length from the start. A count of zero
    // skips the loop and returns this seed value.
    u64 h = 0xCBF29CE484222325ULL ^ count;
    const auto* bytes = reinterpret_cast<const u8*>(attributes);
    for (u32 i = 0; i < count; ++i) {
        // Bytes 0 to 13 of each attribute enter the hash; bytes 14 to 31 do not, so attributes
        // that differ just there hash alike. The result is the key NativeSegFrontDraw hands to the
        // variant lookup, so changing what is hashed changes which variants match.
        const u8* a = bytes + u64{i} * 32;
        u64 first = 0;
        u32 word = 0;
        std::memcpy(&first, a, 8);
        std::memcpy(&word, a + 8, 4);
        const u64 b = (h ^ first) * kPrime;
        // Packs the remaining six hashed bytes into one value: the word in bits 0 to 31, byte 12
        // in bits 32 to 39 and byte 13 in bits 40 to 47.
        const u64 k = u64{word} | u64{a[12]} << 32 | u64{a[13]} << 40;
        // A multiplication carries differences upward only, so the shifts by 29 fold the high bits
        // back down before the next round.
        h = (k ^ b ^ (b >> 29)) * kPrime;
        h ^= h >> 29;
    }
    return {true, h};
}

} // namespace CpSplit

// Front state ----------------------------------------------------------------------

namespace {

constexpr u32 kNsegShBase = 0x2C00;
// Packet offsets count from this base: a context offset of 0x102 is register 0xA102 in the
// register array.
constexpr u32 kNsegContextBase = 0xA000;
constexpr u32 kNsegUconfigBase = 0xC000;
// Key used in the context table for packets that end a segment without naming one register offset.
constexpr u32 kNsegMarkerOffset = 0xFFFF;
// Compared with dword 4 of a DmaData packet; a match lets the segment go on.
constexpr u32 kNsegNoopDma = 0x3022C;

// One instance is shared by the packet path, the draw path and the channel's hold hook. No lock
// guards it, so calls into these functions must not overlap.
NativeSegFront g_native_seg;

bool NsegInRange(u32 first, u32 count, u32 low, u32 high) {
    // The whole run must lie inside the bounds: 16 registers from 12 end at 27 and fit 12..27,
    // while 17 do not. Testing the count first also keeps `first + count - 1` from wrapping when
    // the count is zero.
    return count != 0 && first >= low && first + count - 1 <= high;
}

// Notes `offset` in `table` when the front records segments.
void NsegNote(NativeSegFront& front, TopCounts& table, u32 offset) {
    if (front.records) {
        table.Add(static_cast<s32>(offset));
    }
}

// Must run before the packet's values reach `regs`, because a write is dismissed as a repeat when
// the register already holds the value. Returns kSegContext if at least one register counts as a
// reason to end the segment, after going through all of them.
u32 NsegContextWrite(NativeSegFront& front, const PM4CmdSetData* set, const Regs& regs) {
    const u32 first = set->RegOffset();
    const u32 count = set->NumValues();
    const u32* values = set->Values();
    NativeSegment& seg = front.segment;
    bool counted = false;
    for (u32 i = 0; i < count; ++i) {
        const u32 offset = first + i;
        const u32 reg = kNsegContextBase + offset;
        // The bound check comes first so that an offset past the register array is not used to
        // read it; such a write is treated as a change.
        if (reg < kNumRegs && regs.reg_array[reg] == values[i]) {
            continue;
        }
        // While segment records are written, cull and stencil changes do not end the segment. They
        // wait as pending values until the next member joins, and NativeSegFrontDraw then turns
        // them into ops between the draws.
        if (seg.open && front.records) {
            if (reg == kSegRegCull) {
                seg.cull = values[i];
                seg.cull_pending = true;
                continue;
            }
            if (reg == kSegRegStencil || reg == kSegRegStencil + 1) {
                // The op carries both stencil registers, so the first pending write starts from
                // the live pair. If just the second register is written, the first half keeps its
                // current value; later writes before the next draw update the same pair.
                if (!seg.stencil_pending) {
                    seg.stencil = {regs.reg_array[kSegRegStencil],
                                   regs.reg_array[kSegRegStencil + 1]};
                }
                seg.stencil[reg - kSegRegStencil] = values[i];
                seg.stencil_pending = true;
                continue;
            }
            // Registers covered by the opener's snapshot are not judged yet: the next draw
            // compares them with the snapshot, so a value that is changed and then put back can
            // keep the segment alive. Offsets past the snapshot cannot be compared later and count
            // at once.
            if (offset < kSegContextRegs) {
                front.general_change = true;
                seg.context_changed = true;
                continue;
            }
        } else if (seg.open && offset < kSegContextRegs) {
            seg.context_changed = true;
        }
        counted = true;
        NsegNote(front, front.counts.ctx_offsets, offset);
    }
    return counted ? kSegContext : kSegKeep;
}

u32 NsegShWrite(NativeSegFront& front, const PM4CmdSetData* set) {
    const u32 first = set->RegOffset();
    const u32 count = set->NumValues();
    // These are the two blocks of 16 user-data registers: 0x2C00 + 12 is 0x2C0C and 0x2C00 + 76 is
    // 0x2C4C, the places NativeSegFrontDraw reads them from. They pass here because
    // NativeSegStateMatches later compares the ones a draw inherits. A run that crosses a block's
    // edge, such as 11 to 12, fits none of the ranges and counts.
    if (NsegInRange(first, count, 12, 27) || NsegInRange(first, count, 76, 91)) {
        return kSegKeep;
    }
    // These two groups of four pass just while a segment is open; with none open they become a
    // pending reason like other SH writes.
    if (front.segment.open &&
        (NsegInRange(first, count, 8, 11) || NsegInRange(first, count, 72, 75))) {
        return kSegKeep;
    }
    NsegNote(front, front.counts.sh_offsets, first);
    return kSegSh;
}

u32 NsegUconfigWrite(NativeSegFront& front, const PM4CmdSetData* set) {
    const u32 first = set->RegOffset();
    const u32* values = set->Values();
    bool counted = false;
    for (u32 i = 0; i < set->NumValues(); ++i) {
        const u32 reg = kNsegUconfigBase + first + i;
        // Index and instance counts differ from member to member and are stored per member, so
        // writing them does not end a segment.
        if (reg == kSegRegNumIndices || reg == kSegRegNumInstances || reg == 0xC243) {
            continue;
        }
        // Judged against the last value noted here, not against the register array. The remembered
        // value belongs to the front, so it carries over from one segment to the next. Without
        // segment records this register is ignored.
        if (reg == kSegRegPrimitiveType) {
            if (!front.records || values[i] == front.remembered_primitive) {
                continue;
            }
            front.remembered_primitive = values[i];
        }
        counted = true;
        NsegNote(front, front.counts.uconfig_offsets, first + i);
    }
    return counted ? kSegUconfig : kSegKeep;
}

// Gives the channel a callback with its own record type; NativeSegInit installs it when segment
// records are on.
void NsegHoldHook(void* context, CpSplit::RecordType type) {
    NativeSegHoldFlush(context, static_cast<u32>(type));
}

} // namespace

NativeSegFront& NativeSegState() {
    return g_native_seg;
}

void NativeSegReset() {
    // Drops an open segment without posting its record, and also clears the channel and the
    // variant lookup. NativeSegInit and NativeSegSetVariantLookup have to run again before draws
    // can join segments.
    g_native_seg = NativeSegFront{};
}

void NativeSegInit(CpSplit::Channel* channel, bool run_ahead, bool verify) {
    NativeSegFront& front = g_native_seg;
    front.initialised = true;
    front.channel = channel;
    front.run_ahead = run_ahead;
    const int segx = NativeRec::g_segx;
    // Two switches and the verify flag choose the mode. With g_segb on and verify off, g_segx 0
    // only counts segments, 1 writes records and sets members_only, and other values write records
    // without it. Thus members_only implies records, which later code relies on when it tests
    // members_only alone.
    front.records = NativeRec::g_segb != 0 && segx != 0 && !verify;
    front.members_only = NativeRec::g_segb != 0 && segx == 1 && !verify;
    // The hold hook is needed just where context writes can be held, which happens in records
    // mode.
    if (front.records && channel != nullptr) {
        channel->SetHoldHook(&NsegHoldHook, &front);
    }
}

u32 NativeSegClassify(NativeSegFront& front, const PM4Header* packet, const Regs& regs,
                      bool guest_markers) {
    // Only the cast is made here; the pointer is used as a register write in the three Set cases
    // below and in no other.
    const auto* set = reinterpret_cast<const PM4CmdSetData*>(packet);
    // Answers whether the packet may stand between two members of one segment. It is not a pure
    // query: it raises counters and, through the write helpers, stores pending cull, stencil and
    // primitive state, so it should run once per packet.
    switch (packet->Opcode()) {
    case PM4ItOpcode::Nop:
        return LeanNopHasBackEffect(packet, guest_markers) ? kSegNop : kSegKeep;
    // Draws and index setup pass because NativeSegFrontDraw judges each draw itself, comparing
    // index type, addresses and ranges with the open segment.
    case PM4ItOpcode::IndexBufferSize:
    case PM4ItOpcode::IndexBase:
    case PM4ItOpcode::IndexType:
    case PM4ItOpcode::NumInstances:
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return kSegKeep;
    case PM4ItOpcode::ClearState:
    case PM4ItOpcode::ContextControl:
    case PM4ItOpcode::SetConfigReg:
        // These packets carry no single context offset to blame, so they share the marker key in
        // the table.
        NsegNote(front, front.counts.ctx_offsets, kNsegMarkerOffset);
        return kSegContext;
    case PM4ItOpcode::DispatchDirect:
    case PM4ItOpcode::DispatchIndirect:
        return kSegDispatch;
    case PM4ItOpcode::CondExec:
    case PM4ItOpcode::MemSemaphore:
    case PM4ItOpcode::WaitRegMem:
    case PM4ItOpcode::PfpSyncMe:
    case PM4ItOpcode::AcquireMem:
    case PM4ItOpcode::Rewind:
    case PM4ItOpcode::WaitOnCeCounter:
        return kSegSync;
    case PM4ItOpcode::IndirectBuffer:
        return kSegIndirect;
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::EventWriteEop:
    case PM4ItOpcode::EventWriteEos:
    case PM4ItOpcode::ReleaseMem:
        return kSegEvent;
    case PM4ItOpcode::DmaData:
        // The length test comes first, so dword 4 is read only from a packet long enough to have
        // it.
        if (packet->NumWords() >= 4 && reinterpret_cast<const u32*>(packet)[4] == kNsegNoopDma) {
            if (front.records) {
                ++front.counts.dma_noop;
            }
            return kSegKeep;
        }
        return kSegMemory;
    case PM4ItOpcode::WriteData:
    case PM4ItOpcode::CopyData:
        return kSegMemory;
    case PM4ItOpcode::SetContextReg:
        return set->NumValues() == 0 ? kSegKeep : NsegContextWrite(front, set, regs);
    case PM4ItOpcode::SetShReg:
        return NsegShWrite(front, set);
    case PM4ItOpcode::SetUconfigReg:
        return NsegUconfigWrite(front, set);
    default:
        // An opcode without a case ends the segment, so support for a new packet starts out
        // conservative until it is listed above.
        return kSegOther;
    }
}

void NativeSegPacket(const PM4Header* packet, const Regs& regs, bool guest_markers) {
    NativeSegFront& front = g_native_seg;
    // The first reason wins. Once one is pending, later packets are not classified until
    // NativeSegFrontDraw takes the reason and clears it.
    if (front.pending != kSegKeep) {
        return;
    }
    const u32 reason = NativeSegClassify(front, packet, regs, guest_markers);
    if (reason == kSegKeep) {
        // Context writes inside a segment wait in the channel until the
        // next draw decides whether the segment goes on.
        if (front.records && front.segment.open && front.channel != nullptr &&
            packet->Opcode() == PM4ItOpcode::SetContextReg) {
            // Reached for each kept SetContextReg, including one that merely repeats current
            // values, so this can be called while a hold is already running.
            front.channel->BeginHold();
        }
        return;
    }
    // In records mode the segment is posted here, ahead of the packet's own effect. The reason is
    // counted now and nothing is left pending, so the next draw does not count it a second time.
    // In the other mode it waits for that draw.
    if (front.segment.open && front.records) {
        ++front.counts.packet_closes[reason];
        NativeSegClose(kSegClosePacket);
        return;
    }
    front.pending = reason;
}

void NativeSegDcbStart() {
    NativeSegFront& front = g_native_seg;
    // A new command buffer ends a segment the same way a closing packet does: at once in records
    // mode, otherwise as a pending reason that does not replace an earlier one.
    if (front.segment.open && front.records) {
        ++front.counts.packet_closes[kSegDcbStart];
        NativeSegClose(kSegClosePacket);
        return;
    }
    if (front.pending == kSegKeep) {
        front.pending = kSegDcbStart;
    }
}

// Buckets -------------------------------------------------------------------------

u32 NativeSegMemberBucket(u32 members) {
    // Each bucket doubles in width: 1 gives 0, 2-3 give 1, 4-7 give 2, up to 32-63 in 5 and 64 or
    // more in 6. For 5 members the loop passes 2 and 4, stops at 8 and returns 2.
    if (members >= 64) {
        return 6;
    }
    u32 bucket = 0;
    while (bucket < 6 && members >= (2u << bucket)) {
        ++bucket;
    }
    return bucket;
}

u32 NativeSegMaterialBucket(u32 materials) {
    // One material gives 0, two give 1, three or four give 2, and more give 3. NativeSegFrontLine
    // weights these buckets to estimate a mean, so both must change together.
    return materials <= 1 ? 0 : materials == 2 ? 1 : materials <= 4 ? 2 : 3;
}

// The segment record ------------------------------------------------------------------

std::vector<std::array<u32, 4>> NativeSegRecordOps(const NativeSegment& seg) {
    // Builds the ops in replay order. If stencil or cull changed inside the segment, the opener's
    // value is put first, so that the early draws do not run with a later value. For two members
    // with a cull change between them the list is: opener's cull, draws 0 length 1, new cull,
    // draws 1 length 1.
    std::vector<std::array<u32, 4>> ops;
    ops.reserve(seg.ops.size() + 3);
    if (seg.stencil_used) {
        ops.push_back({kSegOpStencil, seg.opener_stencil[0], seg.opener_stencil[1], 0});
    }
    if (seg.cull_used) {
        ops.push_back({kSegOpCull, seg.opener_cull, 0, 0});
    }
    ops.insert(ops.end(), seg.ops.begin(), seg.ops.end());
    // The range still being collected has not been moved into seg.ops yet; without this step the
    // last member would be missing from the record.
    if (seg.range_length != 0) {
        ops.push_back({kSegOpDraws, seg.range_first, seg.range_length, 0});
    }
    return ops;
}

u64 NativeSegRecordBytes(const NativeSegment& seg) {
    // Uses the same op list as NativeSegWriteRecord, so the reserved size matches what is written
    // as long as the segment does not change between the two calls.
    return SegRecord::Bytes(seg.records.size(), static_cast<u32>(NativeSegRecordOps(seg).size()),
                            seg.members);
}

u32 NativeSegWriteRecord(const NativeSegment& seg, u8* out) {
    using namespace SegRecord;
    // `out` must have room for NativeSegRecordBytes(seg). The order in memory is the fixed block,
    // the kept member records padded to 16 bytes, the ops, a five-word entry per member, an index
    // offset per member and a zeroed tail.
    const auto ops = NativeSegRecordOps(seg);
    const u32 n_ops = static_cast<u32>(ops.size());
    const u64 member_bytes = seg.records.size();
    // Clears the block first, so that slots for absent streams, materials and record offsets read
    // as zero instead of old memory.
    std::memset(out, 0, FixedBytes);
    const auto put32 = [out](u64 at, u32 value) { std::memcpy(out + at, &value, 4); };
    const auto put64 = [out](u64 at, u64 value) { std::memcpy(out + at, &value, 8); };
    put32(Id, seg.id);
    put32(Members, seg.members);
    put32(OpCount, n_ops);
    put32(MemberBytes, static_cast<u32>(member_bytes));
    put32(IndexType, seg.index_type);
    put32(IndexSize, seg.index_size);
    put32(IndexCount, seg.opener_index_count);
    put32(InstanceCount, seg.opener_instance_count);
    put32(IndexBasePair, seg.opener_index_base[0]);
    put32(IndexBasePair + 4, seg.opener_index_base[1]);
    put64(IndexBase, seg.index_low);
    put64(IndexEnd, seg.index_high);
    put64(GuestMask, seg.guest_mask);
    u32 stream_mask = 0;
    for (u32 j = 0; j < kSegStreams; ++j) {
        // An untouched stream still has the opening's low of all ones and high of zero, so low is
        // not below high and its mask bit stays clear.
        if (seg.stream_low[j] < seg.stream_high[j]) {
            stream_mask |= 1u << j;
            put64(StreamLow + 8 * j, seg.stream_low[j]);
            put64(StreamHigh + 8 * j, seg.stream_high[j]);
        }
    }
    put32(StreamMask, stream_mask);
    std::memcpy(out + UserBlock, &seg.user, sizeof(seg.user));
    // The pipeline travels as its address, which has meaning within this process only.
    const SegOpenerBlock opener{reinterpret_cast<uintptr_t>(seg.pipeline),
                                seg.primitive_type,
                                {seg.opener_stencil[0], seg.opener_stencil[1]},
                                seg.opener_cull,
                                seg.opener_index_address};
    std::memcpy(out + OpenerBlock, &opener, sizeof(opener));
    // Keeps the writes below inside the record's fixed material slots.
    const u32 materials = std::min(seg.material_count, kSegMaxMaterials);
    put32(MaterialCount, materials);
    for (u32 m = 0; m < materials; ++m) {
        put64(MaterialA + 8 * m, seg.material_a[m]);
        put64(MaterialB + 8 * m, seg.material_b[m]);
        put32(MaterialFirst + 4 * m, seg.material_first[m]);
    }
    put32(RecordsCarried, seg.records_kept);
    for (u32 r = 0; r < std::min(seg.records_kept, kSegMaxMembers); ++r) {
        put32(RecordOffsets + 4 * r, seg.record_offset[r]);
    }
    if (member_bytes != 0) {
        std::memcpy(out + MemberRecords, seg.records.data(), member_bytes);
    }
    // Zeroes the gap up to the next multiple of 16: 20 bytes of member records take 32, leaving 12
    // to clear. An exact multiple clears nothing.
    std::memset(out + MemberRecords + member_bytes, 0, Align16(member_bytes) - member_bytes);
    u8* at = out + OpsOffset(member_bytes);
    for (const auto& op : ops) {
        std::memcpy(at, op.data(), OpBytes);
        at += OpBytes;
    }
    const u64 lowest = seg.index_low;
    // Guards the division below against an index size of zero.
    const u32 scale = std::max<u32>(seg.index_size, 1);
    for (u32 j = 0; j < seg.members; ++j) {
        const SegMember& m = seg.member[j];
        // The third word is the member's first index counted from the segment's lowest index
        // address: 0x600 bytes above it with 4-byte indices gives 384. The division leaves no
        // remainder because a draw off the opener's index alignment is refused, and the 64 MiB
        // span limit keeps the result within 32 bits.
        const u32 entry[5] = {m.index_count, m.instance_count,
                              static_cast<u32>((m.index_address - lowest) / scale), m.word, 0};
        std::memcpy(at, entry, sizeof(entry));
        at += sizeof(entry);
    }
    // The index offsets follow as their own array after all the entries, so a reader needs the
    // member count to find them.
    for (u32 j = 0; j < seg.members; ++j) {
        std::memcpy(at, &seg.member[j].index_offset, 4);
        at += 4;
    }
    // SegRecord::Bytes and the writes above describe one layout and must change together. If the
    // writes ran past `end`, the length passed to memset would wrap to a huge value.
    const u64 end = Bytes(member_bytes, n_ops, seg.members);
    std::memset(at, 0, out + end - at);
    return n_ops;
}

void NativeSegClose(u32 reason) {
    NativeSegFront& front = g_native_seg;
    NativeSegment& seg = front.segment;
    CpSplit::Channel* channel = front.channel;
    // Calling this with no segment open is allowed: it counts nothing and just clears the change
    // mark and replays writes still held.
    if (seg.open) {
        NativeSegCounts& counts = front.counts;
        ++counts.closes[std::min(reason, kSegCloseReasons - 1)];
        // A record is posted for a segment with members, and in members_only mode only if
        // NativeSegKeepMember stored at least one draw record, since that mode relies on the
        // carried records.
        if (front.records && channel != nullptr && seg.members != 0 &&
            (!front.members_only || seg.records_kept != 0)) {
            std::vector<u32> held;
            const bool was_holding = channel->Holding();
            // The held context writes are taken out before the segment's record is reserved and
            // replayed after it is posted, which places them behind the segment in the channel.
            if (was_holding) {
                held = channel->TakeHold();
            }
            // The per-segment census figures reach the totals just when a record is posted; the
            // reset further down discards them otherwise.
            counts.census_a += front.census_a;
            counts.census_b += front.census_b;
            // Changes still pending here were seen after the last member. No draw in this segment
            // used them, so they get no op and are merely counted.
            counts.dropped_stencil += seg.stencil_pending ? 1 : 0;
            counts.dropped_cull += seg.cull_pending ? 1 : 0;
            const u64 bytes = NativeSegRecordBytes(seg);
            auto* out = static_cast<u8*>(
                channel->Reserve(CpSplit::RecordType::Segment, static_cast<u32>(bytes)));
            NativeSegWriteRecord(seg, out);
            channel->Commit();
            // With run-ahead the front goes on at once. Otherwise it publishes and blocks until
            // everything committed so far, this record included, is done.
            if (front.run_ahead) {
                channel->PostRunAhead(CpSplit::PostKind::Draw);
            } else {
                channel->CountDrain(CpSplit::DrainReason::Depth0);
                channel->Publish();
                channel->WaitDone(channel->CommittedSeq());
            }
            ++counts.records_posted;
            counts.record_members += seg.members;
            counts.singles += seg.members == 1 ? 1 : 0;
            for (const auto& op : NativeSegRecordOps(seg)) {
                ++counts.op_kinds[std::min<u32>(op[0], 3)];
            }
            // Clearing a vector keeps its allocation, which the next opening takes over.
            seg.records.clear();
            seg.records_kept = 0;
            if (was_holding) {
                channel->ReplayHold(held);
            }
        }
        // Counted for each closed segment, whether or not a record was posted, so these figures
        // also hold in the counting-only mode.
        ++counts.segments;
        ++counts.member_buckets[NativeSegMemberBucket(seg.members)];
        ++counts.material_buckets[NativeSegMaterialBucket(seg.material_count)];
        // The rest of the segment stays as it is; the next opening reads `id` from it to number
        // the new segment.
        seg.open = false;
        front.census_a = 0;
        front.census_b = 0;
    }
    seg.context_changed = false;
    // Covers the paths that posted no record: writes held for the segment still have to reach the
    // channel.
    if (channel != nullptr && channel->Holding()) {
        channel->ReplayHold(channel->TakeHold());
    }
}

void NativeSegHoldFlush(void* context, u32 record_type) {
    (void)context;
    (void)record_type;
    // Both arguments are ignored, as the state is global. An open segment is closed and posted,
    // booked under kSegOther because no packet caused it; without one, the held writes are simply
    // replayed.
    NativeSegFront& front = g_native_seg;
    if (front.segment.open) {
        ++front.counts.hold_flushes;
        ++front.counts.packet_closes[kSegOther];
        NativeSegClose(kSegClosePacket);
        return;
    }
    front.segment.context_changed = false;
    if (front.channel != nullptr && front.channel->Holding()) {
        front.channel->ReplayHold(front.channel->TakeHold());
    }
}

// Join comparisons --------------------------------------------------------------------

bool NativeSegRegsMatch(const NativeSegment& seg, const u32* snapshot) {
    // 0xA1F9..0xA1FA (bytes 2020..2027) and 0xA29E..0xA29F (2680..2687).
    const auto* a = reinterpret_cast<const u8*>(seg.context.data());
    const auto* b = reinterpret_cast<const u8*>(snapshot);
    // Compares 4096 bytes, the 1024 snapshot registers, around two gaps of two registers each. The
    // first gap starts at (0xA1F9 - 0xA000) * 4 = 2020. The gaps name the same registers as
    // kNsegCompareSkip, and both places must agree. `snapshot` must point to all 1024 words.
    return std::memcmp(a, b, 2020) == 0 && std::memcmp(a + 2028, b + 2028, 2680 - 2028) == 0 &&
           std::memcmp(a + 2688, b + 2688, 4096 - 2688) == 0;
}

bool NativeSegStateMatches(const NativeSegment& seg, const NativeSegDrawState& draw) {
    const SegUserBlock& user = seg.user;
    // The masks themselves must be equal, not merely the values behind them, because one user
    // block is stored for the whole segment.
    if (draw.inherited_vs != user.inherited_vs || draw.inherited_ps != user.inherited_ps ||
        draw.inherited_word != user.inherited_word ||
        draw.inherited_word_high != user.inherited_word_high ||
        draw.inherited_push != user.inherited_push) {
        return false;
    }
    for (u32 i = 0; i < 16; ++i) {
        // Only registers whose mask bit is set are compared: a mask of 0x5 checks registers 0 and
        // 2. The others may differ between members without ending the segment.
        if (((draw.inherited_vs >> i) & 1) != 0 && draw.vs_user_data[i] != user.vs_user_data[i]) {
            return false;
        }
        if (((draw.inherited_ps >> i) & 1) != 0 && draw.ps_user_data[i] != user.ps_user_data[i]) {
            return false;
        }
    }
    return true;
}

} // namespace AmdGpu

// The segment builder's draw ---------------------------------------------------------

namespace AmdGpu {

namespace {

// Upper limit for how far an index, vertex or guest range may stretch when the ranges of several
// draws are merged.
constexpr u64 kNsegSpanLimit = 0x4000000; // 64 MiB
constexpr u32 kNsegCompareSkip[] = {0xA1F9, 0xA1FA, 0xA29E, 0xA29F};
constexpr u64 kNsegWindowNs = 10'000'000'000ULL;

// Based on the steady clock, which does not go backwards, so subtracting the window's start cannot
// wrap.
u64 NsegNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Closes the open segment at a draw that joins nothing.
bool NsegOutside(NativeSegFront& front, u32 reason) {
    (void)front;
    NativeSegClose(reason);
    return false;
}

// The first context register that differs from the snapshot (0..1023), or
// 1024 when the compared registers are equal.
u32 NsegFirstContextChange(const NativeSegment& seg, const Regs& regs) {
    for (u32 i = 0; i < kSegContextRegs; ++i) {
        const u32 reg = 0xA000 + i;
        if (std::find(std::begin(kNsegCompareSkip), std::end(kNsegCompareSkip), reg) !=
            std::end(kNsegCompareSkip)) {
            continue;
        }
        if (regs.reg_array[reg] != seg.context[i]) {
            return i;
        }
    }
    return kSegContextRegs;
}

void NsegMaybeLog(NativeSegFront& front);

} // namespace

void NativeSegSetVariantLookup(SegVariantLookup lookup) {
    // NativeSegFrontDraw calls this with the pipeline and the vertex-input hash. While it is null,
    // a default SegVariant is used instead.
    g_native_seg.variant = lookup;
}

u8* NativeSegMemberScratch(u64 size) {
    // The buffer is reused per thread, so the returned pointer holds until the next call on that
    // thread, which may move it. Old bytes are not cleared; copy the record out, for instance with
    // NativeSegKeepMember, before asking again.
    thread_local std::vector<u8> scratch;
    scratch.resize(size);
    return scratch.data();
}

void NativeSegKeepMember(const u8* record, u64 size) {
    NativeSegment& seg = g_native_seg.segment;
    // Past the limit the record is silently dropped, which keeps record_offset within its bounds.
    if (seg.records_kept >= kSegMaxMembers) {
        return;
    }
    // Each record starts on a 16-byte boundary relative to the first: after one of 40 bytes the
    // next begins at 48, and resize fills the gap with zeros. Call this after NativeSegFrontDraw
    // has accepted the draw, because opening a segment empties this buffer.
    const u64 offset = SegRecord::Align16(seg.records.size());
    seg.records.resize(offset + size);
    std::memcpy(seg.records.data() + offset, record, size);
    seg.record_offset[seg.records_kept++] = static_cast<u32>(offset);
}

bool NativeSegFrontDraw(const SegDraw& draw, SegDrawInfo& out) {
    // Returns true with `out` filled when the draw became a member, either of the open segment or
    // of a new one. Returns false with `out` at its defaults when the draw cannot be in a segment,
    // in which case an open one has been closed.
    NativeSegFront& front = g_native_seg;
    NativeSegCounts& counts = front.counts;
    NativeSegment& seg = front.segment;
    out = {};
    ++counts.draws;
    const u32 pending = front.pending;
    // Cleared before the checks, so a packet reason affects this one draw even if the draw turns
    // out to join nothing.
    front.pending = kSegKeep;
    // Reads the clock on every 1024th draw only, to keep the cost off the others.
    if ((++front.window_calls & 1023) == 0) {
        NsegMaybeLog(front);
    }
    // Draws that join nothing.
    const u32 slot = draw.ring_word >> 28;
    NativeRec::DrawRecord entry{};
    if (!draw.index2 || !draw.tagged) {
        return NsegOutside(front, kSegCloseNoTag);
    }
    // The entry must also name this very packet. Tags can outlive their ring entry, and an entry
    // reused for another draw would otherwise supply the wrong addresses and counts.
    if (!NativeRec::ReadRecord(slot, draw.index_word, entry) ||
        entry.packet != draw.packet_address) {
        return NsegOutside(front, kSegCloseStale);
    }
    if (entry.derived == 0 || entry.exit_state != NativeRec::kExitDone) {
        return NsegOutside(front, kSegCloseNoGpuRec);
    }
    if (draw.pipeline == nullptr || !draw.eligible || draw.attributes == nullptr ||
        draw.attribute_count == 0 || draw.regs == nullptr) {
        return NsegOutside(front, kSegCloseNotPlain);
    }
    // A member's entry stores an index offset but has no place for an instance offset, so such a
    // draw has to stay outside.
    if (entry.ud_values[1] != 0) {
        return NsegOutside(front, kSegCloseInstanceOffset);
    }
    // Range tracking covers at most kSegStreams attributes, while the hash below still takes in
    // the full count.
    const u32 attributes = std::min(draw.attribute_count, kSegStreams);
    const auto hash = CpSplit::VertexInputsHash(draw.attributes, draw.attribute_count);
    const SegVariant variant =
        front.variant != nullptr ? front.variant(draw.pipeline, hash.hash) : SegVariant{};
    if (variant.state != SegVariant::Ready) {
        ++counts.no_variant[std::min<u32>(variant.state, 6)];
        // Reasons are kept for these two states only. The table compares and stores the pointer,
        // so `why` has to stay valid until the counts are printed and reset.
        if (variant.why != nullptr &&
            (variant.state == SegVariant::NotEligible || variant.state == SegVariant::Refused)) {
            NativeSegCountKey(counts.why, variant.why);
        }
        return NsegOutside(front, kSegCloseNoVariant);
    }
    if (!variant.ring_page_table || variant.ring_slot < 0) {
        return NsegOutside(front, kSegCloseVariantNotRingPt);
    }
    NativeRec::RunUnion run_union;
    // A union number of ~0 means the entry has none. The stamp is the run head plus one, and
    // ReadUnion rejects a slot whose stamp differs, as happens after the slot is reused for
    // another run.
    if (entry.union_number == ~0u ||
        !NativeRec::ReadUnion(slot, entry.union_number, entry.head + 1, run_union)) {
        return NsegOutside(front, kSegCloseNoUnion);
    }

    // Prepare.
    const Regs& regs = *draw.regs;
    const u32 index_type = regs.reg_array[kSegRegIndexType];
    // Any nonzero value in the low two bits means 4-byte indices, zero means 2-byte ones. The end
    // below is exclusive: 300 two-byte indices from 0x1000 end at 0x1258.
    const u32 index_size = (index_type & 3) != 0 ? 4 : 2;
    const u64 index_end = entry.index_addr + u64{entry.index_count} * index_size;
    // kSegMaxMaterials doubles as "not found". A material is recognised by its pair of item
    // hashes, and both must match.
    u32 material = kSegMaxMaterials;
    for (u32 m = 0; m < seg.material_count && seg.open; ++m) {
        if (seg.material_a[m] == entry.item_hash[0] && seg.material_b[m] == entry.item_hash[1]) {
            material = m;
        }
    }
    // The last two fields point into the live registers, at the vertex and pixel user data, so
    // this holds for the current draw only; opening a segment copies the values out.
    const NativeSegDrawState state{entry.inherited_vs,
                                   entry.inherited_ps,
                                   static_cast<u32>(entry.exec_buffers),
                                   static_cast<u32>(entry.exec_buffers >> 32),
                                   entry.inherited_push,
                                   regs.reg_array.data() + 0x2C4C,
                                   regs.reg_array.data() + 0x2C0C};
    bool context_changed = false;
    if (seg.open && seg.context_changed) {
        // The walk over the snapshot runs only after a write marked a change. If a register went
        // from A to B and back to A between two draws, nothing differs: the mark is cleared, the
        // held writes go out and the segment continues.
        const u32 first = NsegFirstContextChange(seg, regs);
        if (first == kSegContextRegs) {
            ++counts.ctx_continued;
            seg.context_changed = false;
            if (front.channel != nullptr) {
                front.channel->FlushHold();
            }
        } else {
            counts.ctx_offsets.Add(static_cast<s32>(first));
            context_changed = true;
        }
    }

    // Close checks: the draw opens the next segment.
    if (seg.open) {
        // The first test that fails names the reason, so the order decides which counter rises. A
        // draw that fails here is not lost: it closes the old segment and opens the next one
        // below.
        u32 reason = kSegCloseNone;
        const auto span_over = [](u64 low, u64 high, u64 begin, u64 end) {
            // Measures the range that would cover both old and new. With 0x10000000..0x10001000 so
            // far, a draw at 0x14000800..0x14001800 would stretch it to 0x4001800 bytes, over the
            // limit. A stream not used yet has low all ones and high zero, so just the draw's own
            // size counts.
            return std::max(high, end) - std::min(low, begin) > kNsegSpanLimit;
        };
        if (draw.pipeline != seg.pipeline) {
            reason = kSegClosePipeline;
        } else if (index_type != seg.index_type) {
            reason = kSegCloseIndexType;
        } else if (pending != kSegKeep || context_changed) {
            // A packet reason is reported ahead of a context difference when both apply.
            ++counts.packet_closes[pending != kSegKeep ? pending : kSegContext];
            reason = kSegClosePacket;
        } else if (seg.members >= kSegMaxMembers) {
            reason = kSegCloseCount;
        } else if (!NativeSegStateMatches(seg, state)) {
            reason = kSegCloseInheritedDiffers;
        } else if ((entry.index_addr - seg.opener_index_address) % index_size != 0) {
            // NativeSegWriteRecord expresses each start in whole indices, which needs this
            // alignment. An address below the opener's wraps in the subtraction, but the remainder
            // is still right because 2^64 is a multiple of 2 and 4.
            reason = kSegCloseIndexMisaligned;
        } else if (span_over(seg.index_low, seg.index_high, entry.index_addr, index_end)) {
            reason = kSegCloseIndexUnion;
        } else if (material == kSegMaxMaterials && seg.material_count >= kSegMaxMaterials) {
            reason = kSegCloseMaterial;
        } else if (front.records && seg.ops.size() + 3 > kSegMaxOps) {
            // Joining can append up to three ops: the finished draw range, a stencil change and a
            // cull change.
            reason = kSegCloseOpsFull;
        } else if (front.members_only &&
                   u64{draw.record_bytes} + seg.records.size() + 16 > kSegMaxMemberBytes) {
            // The extra 16 bytes cover the padding that NativeSegKeepMember may put in front of
            // the record.
            reason = kSegCloseRecordFull;
        } else {
            for (u32 a = 0; a < attributes && reason == kSegCloseNone; ++a) {
                const auto& at = draw.attributes[a];
                if (at.address != 0 && at.size != 0 &&
                    span_over(seg.stream_low[a], seg.stream_high[a], at.address,
                              at.address + at.size)) {
                    reason = kSegCloseVertexUnion;
                }
            }
            // Guest ranges limit a segment only when no segment records are written. A range is
            // tested if both the segment and this draw's union have seen it; one seen by a single
            // side has nothing to merge with.
            for (u32 r = 0; r < 40 && !front.records && reason == kSegCloseNone; ++r) {
                if (((run_union.seen_mask >> r) & 1) == 0 || ((seg.guest_mask >> r) & 1) == 0) {
                    continue;
                }
                if (span_over(seg.guest_low[r], seg.guest_high[r], run_union.lowest[r],
                              run_union.highest[r])) {
                    reason = kSegCloseGuestUnion;
                }
            }
        }
        if (reason != kSegCloseNone) {
            NativeSegClose(reason);
            // The number found earlier belonged to the closed segment, so the draw must register
            // its material anew.
            material = kSegMaxMaterials;
        } else if (front.records) {
            // A member with its own draw record takes the held writes
            // before it; members kept only in the segment record leave them
            // held until the segment's record is posted.
            if (!front.members_only && front.channel != nullptr) {
                front.channel->FlushHold();
            }
            // The order matters: draws collected so far go into the list before the state ops, so
            // that a change applies to this member and not to the ones before it.
            if (seg.range_length != 0) {
                seg.ops.push_back({kSegOpDraws, seg.range_first, seg.range_length, 0});
                seg.range_length = 0;
            }
            // Besides adding the op, this marks stencil as used, which makes NativeSegRecordOps
            // put the opener's values at the front. Cull below works the same way.
            if (seg.stencil_pending) {
                seg.ops.push_back({kSegOpStencil, seg.stencil[0], seg.stencil[1], 0});
                seg.stencil_pending = false;
                seg.stencil_used = true;
            }
            if (seg.cull_pending) {
                seg.ops.push_back({kSegOpCull, seg.cull, 0, 0});
                seg.cull_pending = false;
                seg.cull_used = true;
            }
        }
    }

    // Opening.
    if (!seg.open) {
        // The id and the two vectors are saved first because the assignment below resets the whole
        // segment. Moving the vectors out and back keeps their allocations across segments.
        const u32 id = seg.id + 1;
        std::vector<u8> records = std::move(seg.records);
        std::vector<std::array<u32, 4>> ops = std::move(seg.ops);
        seg = NativeSegment{};
        seg.records = std::move(records);
        seg.records.clear();
        seg.ops = std::move(ops);
        seg.ops.clear();
        seg.open = true;
        seg.id = id;
        seg.pipeline = draw.pipeline;
        seg.index_type = index_type;
        seg.index_size = index_size;
        seg.primitive_type = regs.reg_array[kSegRegPrimitiveType];
        seg.opener_index_address = entry.index_addr;
        seg.index_low = entry.index_addr;
        seg.index_high = index_end;
        // All ones as low with zero as high is the empty range: the first min and max against it
        // give the first draw's range.
        seg.stream_low.fill(~u64{0});
        seg.user = {};
        seg.user.inherited_vs = state.inherited_vs;
        seg.user.inherited_ps = state.inherited_ps;
        seg.user.inherited_word = state.inherited_word;
        seg.user.inherited_word_high = state.inherited_word_high;
        seg.user.inherited_push = state.inherited_push;
        std::copy_n(state.vs_user_data, 16, seg.user.vs_user_data.begin());
        std::copy_n(state.ps_user_data, 16, seg.user.ps_user_data.begin());
        seg.opener_stencil = {regs.reg_array[kSegRegStencil], regs.reg_array[kSegRegStencil + 1]};
        seg.opener_cull = regs.reg_array[kSegRegCull];
        // This snapshot is what later draws are compared with when a context write marked a
        // change.
        std::copy_n(regs.reg_array.data() + 0xA000, kSegContextRegs, seg.context.begin());
        seg.opener_index_base = {regs.reg_array[kSegRegIndexBaseHi],
                                 regs.reg_array[kSegRegIndexBase]};
        seg.opener_index_count = regs.reg_array[kSegRegNumIndices];
        seg.opener_instance_count = regs.reg_array[kSegRegNumInstances];
        front.general_change = false;
    }

    // The member.
    const u32 j = seg.members;
    // An instance count of zero is taken as one.
    const u32 instances = std::max<u32>(regs.reg_array[kSegRegNumInstances], 1);
    out.segment_id = seg.id;
    out.member = j;
    // Absolute, so that the back compares it with its registers as they are:
    // the index base drops only bit 0 (a 32-bit index 2 bytes off its
    // alignment is read where it stands).
    out.index_address = entry.index_addr & ~u64{1};
    out.index_count = entry.index_count;
    out.instance_count = instances;
    // New materials are numbered in order of appearance, with the member that brought them. A
    // joining draw finds room here because a full table has already closed the segment.
    if (material == kSegMaxMaterials && seg.material_count < kSegMaxMaterials) {
        material = seg.material_count++;
        seg.material_a[material] = entry.item_hash[0];
        seg.material_b[material] = entry.item_hash[1];
        seg.material_first[material] = j;
    }
    // A nonzero register 0xA102 takes precedence; otherwise the entry's first user-data value
    // supplies the offset.
    const u32 index_offset =
        regs.reg_array[0xA102] != 0 ? regs.reg_array[0xA102] : entry.ud_values[0];
    // The packed word holds the ring entry's index in bits 0 to 23, the ring in bits 24 to 27 and
    // the material in bits 29 to 31. Ring 2, index 0x1234 and material 3 give 0x62001234.
    seg.member[j] = {entry.index_addr, entry.index_count, instances,
                     (slot & 0xF) << 24 | (draw.index_word & 0xFFFFFF) | (material & 7) << 29,
                     index_offset};
    if (seg.range_length == 0) {
        seg.range_first = j;
    }
    ++seg.range_length;
    seg.index_low = std::min(seg.index_low, entry.index_addr);
    seg.index_high = std::max(seg.index_high, index_end);
    for (u32 a = 0; a < attributes; ++a) {
        const auto& at = draw.attributes[a];
        // Attributes without an address or size are skipped, since a zero address would pull the
        // stream's low down to zero.
        if (at.address != 0 && at.size != 0) {
            seg.stream_low[a] = std::min(seg.stream_low[a], at.address);
            seg.stream_high[a] = std::max(seg.stream_high[a], at.address + at.size);
        }
    }
    for (u32 r = 0; r < 40; ++r) {
        if (((run_union.seen_mask >> r) & 1) == 0) {
            continue;
        }
        // The first sighting copies the range, so the segment's initial values do not matter;
        // later ones widen it.
        if (((seg.guest_mask >> r) & 1) == 0) {
            seg.guest_low[r] = run_union.lowest[r];
            seg.guest_high[r] = run_union.highest[r];
        } else {
            seg.guest_low[r] = std::min(seg.guest_low[r], run_union.lowest[r]);
            seg.guest_high[r] = std::max(seg.guest_high[r], run_union.highest[r]);
        }
    }
    // Merged after the loop, because the loop uses the old mask to tell a first sighting from a
    // later one.
    seg.guest_mask |= run_union.seen_mask;
    if (state.inherited_vs != 0 || state.inherited_ps != 0 || state.inherited_push != 0) {
        ++counts.inherited_members;
    }
    ++seg.members;
    ++counts.in_segments;
    return true;
}

std::string NativeSegFrontLine(const NativeSegFront& front) {
    const NativeSegCounts& c = front.counts;
    const auto& k = c.closes;
    const auto& p = c.packet_closes;
    u64 outside = 0;
    // Reasons 1 to 8 are the ones for draws that join nothing. NativeSegClose counts a reason just
    // when a segment was open, so this is the number of segments ended by such draws, not the
    // number of such draws. The line prints these and the packet reasons by number, so the enum
    // order and the labels must stay in step.
    for (u32 r = 1; r <= 8; ++r) {
        outside += k[r];
    }
    u64 materials = 0;
    u64 segments = 0;
    for (u32 b = 0; b < 4; ++b) {
        segments += c.material_buckets[b];
    }
    // An estimate, since a bucket does not keep exact counts: 3-4 counts as 3 and 5-8 as 6. Two
    // segments with one material and one in the 3-4 bucket give 5 / 3, printed as 1.67.
    materials = c.material_buckets[0] + 2 * c.material_buckets[1] + 3 * c.material_buckets[2] +
                6 * c.material_buckets[3];
    return fmt::format(
        "NativeSegB front: draws={} in_segments={} ({:.1f}%) segments={} | members per segment "
        "1/2-3/4-7/8-15/16-31/32-63/64: {} {} {} {} {} {} {} | close: pipeline={} index_type={} "
        "packet={} (ctx {} sh {} uconfig {} nop {} dispatch {} event {} dma {} wait {} ib {} "
        "submit {} other {}) count={} index_union={} vertex_union={} guest_union={} "
        "index_misaligned={} inherited_differs={} material={} ops_full={} record_full={} "
        "outside_draw={} | outside: no_tag={} stale={} no_gpu_rec={} no_variant={} "
        "variant_not_ring_pt={} instance_offset={} not_plain={} no_union={} | materials per "
        "segment mean {:.2f} 1/2/3-4/5-8: {} {} {} {}",
        c.draws, c.in_segments,
        c.draws == 0 ? 0.0 : 100.0 * static_cast<double>(c.in_segments) / c.draws, c.segments,
        c.member_buckets[0], c.member_buckets[1], c.member_buckets[2], c.member_buckets[3],
        c.member_buckets[4], c.member_buckets[5], c.member_buckets[6], k[kSegClosePipeline],
        k[kSegCloseIndexType], k[kSegClosePacket], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
        p[9], p[10], p[11], k[kSegCloseCount], k[kSegCloseIndexUnion], k[kSegCloseVertexUnion],
        k[kSegCloseGuestUnion], k[kSegCloseIndexMisaligned], k[kSegCloseInheritedDiffers],
        k[kSegCloseMaterial], k[kSegCloseOpsFull], k[kSegCloseRecordFull], outside, k[1], k[2],
        k[3], k[4], k[5], k[6], k[7], k[8],
        segments == 0 ? 0.0 : static_cast<double>(materials) / static_cast<double>(segments),
        c.material_buckets[0], c.material_buckets[1], c.material_buckets[2], c.material_buckets[3]);
}

std::string NativeSegDetailLine(const NativeSegFront& front) {
    // Covers the same window as the front line, and the tables in it list their most frequent keys
    // first.
    const NativeSegCounts& c = front.counts;
    return fmt::format(
        "NativeSegB front detail: no_variant: shadow={} not_eligible={} undecided={} "
        "not_claimed={} refused={} building={} | why:{} | inherited members={} | uconfig close "
        "offsets:{} | ctx close offsets:{} | sh close offsets:{} | ctx continued by block "
        "compare={} dma no-op continued={}",
        c.no_variant[SegVariant::Shadow], c.no_variant[SegVariant::NotEligible],
        c.no_variant[SegVariant::Undecided], c.no_variant[SegVariant::NotClaimed],
        c.no_variant[SegVariant::Refused], c.no_variant[SegVariant::Building],
        NativeKeyCounts::Format(c.why), c.inherited_members, TopCounts::Format(c.uconfig_offsets),
        TopCounts::Format(c.ctx_offsets), TopCounts::Format(c.sh_offsets), c.ctx_continued,
        c.dma_noop);
}

namespace {

void NsegMaybeLog(NativeSegFront& front) {
    const u64 now = NsegNowNs();
    // Zero means no window has begun, so the first call just sets the start and prints nothing.
    if (front.window_start == 0) {
        front.window_start = now;
        return;
    }
    // Checked from the draw path alone, so a window lasts at least ten seconds and longer when few
    // draws arrive.
    if (now - front.window_start < kNsegWindowNs) {
        return;
    }
    LOG_INFO(Render, "{}", NativeSegFrontLine(front));
    LOG_INFO(Render, "{}", NativeSegDetailLine(front));
    if (front.records) {
        const NativeSegCounts& c = front.counts;
        LOG_INFO(Render,
                 "NativeSegX front: mode {} segment records posted={} members={} ops: draw "
                 "ranges={} stencil={} cull={} | state changes pending at a close (dropped, no "
                 "member followed): stencil={} cull={} | singles returned={}",
                 front.members_only ? 1 : 2, c.records_posted, c.record_members, c.op_kinds[1],
                 c.op_kinds[2], c.op_kinds[3], c.dropped_stencil, c.dropped_cull, c.singles);
    }
    // Resets the counters but not the open segment. A segment that spans two windows has its early
    // members counted in the first and its close in the second, so the figures of one window need
    // not add up exactly.
    front.counts = NativeSegCounts{};
    front.window_start = now;
}

} // namespace

} // namespace AmdGpu
