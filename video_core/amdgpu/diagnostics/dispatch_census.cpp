/*
 * Each packet's header is decoded to an opcode and fed, under one mutex, to two independent
 * trackers: a mask per queue of what happened between dispatches, and a global counter stamped
 * into the queue's slot. Masks stay separate per queue while the totals are shared per class, so
 * interleaved compute queues do not mix their synchronisation state. The two classes take no lock
 * themselves; the free functions lock the shared state around them, and the snapshots hand out
 * copies that can be read without it.
 */
#include "video_core/amdgpu/diagnostics/dispatch_census.h"

#include "common/logging/log.h"
#include "core/startup_switches.h"

namespace AmdGpu {

u32 DispatchCensus::MaskBit(PM4ItOpcode opcode, u32 event_word) {
    switch (opcode) {
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::DrawIndexIndirectMulti:
        return kDraw;
    case PM4ItOpcode::WriteData:
        return kWriteData;
    case PM4ItOpcode::WaitRegMem:
        return kWaitReg;
    case PM4ItOpcode::EventWriteEop:
    case PM4ItOpcode::EventWriteEos:
        return kEopEos;
    case PM4ItOpcode::ReleaseMem:
        return kRelease;
    case PM4ItOpcode::DmaData:
        return kDma;
    case PM4ItOpcode::AcquireMem:
        return kAcquire;
    case PM4ItOpcode::EventWrite: {
        // The low six bits hold the event type and the rest is ignored: 0x407 & 0x3F is 7, which
        // gives kCsFlush.
        const u32 type = event_word & 0x3F;
        if (type == 7) {
            return kCsFlush;
        }
        return type == 4 || type == 6 ? kCacheFlush : kEventOther;
    }
    default:
        return 0;
    }
}

bool DispatchCensus::NotePacket(u32 queue_index, PM4ItOpcode opcode, u32 event_word) {
    Queue& queue = queues[queue_index % kQueues];
    // The remainder keeps the index inside the array: 64 is the graphics queue, while 65 would
    // wrap to compute queue 0.
    DispatchSyncCounters& counts = counters[queue_index % kQueues == kGraphicsQueue ? 0 : 1];
    if (opcode == PM4ItOpcode::EventWrite) {
        ++counts.event_types[event_word & 0x3F];
    }
    if (opcode != PM4ItOpcode::DispatchDirect && opcode != PM4ItOpcode::DispatchIndirect) {
        // Bits are ORed, so repeats between two dispatches count once per kind: three events of
        // type 4 add 3 to event_types but 1 to cache_flush.
        queue.mask |= MaskBit(opcode, event_word);
        return false;
    }
    ++counts.dispatches;
    // A queue's first dispatch is counted here whatever its mask holds, and that mask is then
    // dropped. Later dispatches count either as back to back or once for each kind seen, so the
    // kinds can add up to more than the dispatches.
    if (!queue.dispatched) {
        queue.dispatched = true;
        ++counts.first;
    } else if (queue.mask == 0) {
        ++counts.back_to_back;
    } else {
        // The order must match the bit positions of Mask, from kCsFlush at bit 0 to kDraw at bit
        // 9. A mask of 0x21 has bits 0 and 5 set and raises cs_flush and wait_reg.
        u64* const by_bit[] = {&counts.cs_flush, &counts.cache_flush, &counts.ev_other,
                               &counts.acquire,  &counts.release,     &counts.wait_reg,
                               &counts.dma,      &counts.write_data,  &counts.eop_eos,
                               &counts.draw};
        for (u32 bit = 0; bit < 10; ++bit) {
            if ((queue.mask >> bit) & 1) {
                ++*by_bit[bit];
            }
        }
    }
    queue.mask = 0;
    // This total spans both classes, so the result is true at dispatch 32,768, 65,536 and so on,
    // whichever queue issues it.
    return ++dispatches % kLogEvery == 0;
}

std::vector<std::string> DispatchCensus::Lines() const {
    std::vector<std::string> lines;
    for (const bool compute : {false, true}) {
        for (std::string& line : DispatchSyncLines(compute, counters[compute ? 1 : 0])) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The default advances, so an opcode missing from this list counts as an ordering point until it
// is added.
bool DispatchOrder::Advances(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::Nop:
    case PM4ItOpcode::DispatchDirect:
    case PM4ItOpcode::DispatchIndirect:
    case PM4ItOpcode::IndirectBufferConst:
    case PM4ItOpcode::IndirectBuffer:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetUconfigReg:
        return false;
    default:
        return true;
    }
}

void DispatchOrder::NotePacket(u32 queue, PM4ItOpcode opcode) {
    if (Advances(opcode)) {
        // The increment comes first, so stamps start at 1 and a slot of 0 means never stamped. If
        // queue 3 and then the graphics queue report, their slots hold 1 and 2; the larger stamp
        // is the later one.
        slots[queue % DispatchCensus::kQueues] = ++counter;
    }
}

void DispatchOrder::StampGraphics() {
    slots[DispatchCensus::kGraphicsQueue] = ++counter;
}

namespace {

struct DispatchCensusGlobal {
    std::mutex mutex;
    DispatchCensus census;
    DispatchOrder order;
};

DispatchCensusGlobal& DispatchCensusState() {
    static DispatchCensusGlobal state;
    return state;
}

} // namespace

void DispatchOrderStampGraphics() {
    if (!Core::Switches::guest_dispatch_order) {
        return;
    }
    DispatchCensusGlobal& state = DispatchCensusState();
    std::scoped_lock lock{state.mutex};
    state.order.StampGraphics();
}

void DispatchCensusNote(u32 queue, std::span<const u32> words) {
    if (words.empty()) {
        return;
    }
    // The opcode sits in bits 8 to 15 of the header: 0xC0001500 gives 0x15.
    const auto opcode = static_cast<PM4ItOpcode>((words[0] >> 8) & 0xFF);
    // A packet with only a header reads as event word 0 instead of reaching past the span.
    const u32 event_word = words.size() > 1 ? words[1] : 0;
    DispatchCensusGlobal& state = DispatchCensusState();
    std::scoped_lock lock{state.mutex};
    if (Core::Switches::guest_dispatch_order) {
        state.order.NotePacket(queue, opcode);
    }
    // The switch is tested first, so nothing accumulates while it is off. The lines are built
    // under the lock, which keeps their counters consistent with each other.
    if (Core::Switches::dispatch_sync_stats && state.census.NotePacket(queue, opcode, event_word)) {
        for (const std::string& line : state.census.Lines()) {
            LOG_INFO(Render, "{}", line);
        }
    }
}

DispatchCensus DispatchCensusSnapshot() {
    DispatchCensusGlobal& state = DispatchCensusState();
    std::scoped_lock lock{state.mutex};
    // The returned copy is made before the lock is released, so it cannot mix two packets'
    // updates.
    return state.census;
}

DispatchOrder DispatchOrderSnapshot() {
    DispatchCensusGlobal& state = DispatchCensusState();
    std::scoped_lock lock{state.mutex};
    return state.order;
}

} // namespace AmdGpu
