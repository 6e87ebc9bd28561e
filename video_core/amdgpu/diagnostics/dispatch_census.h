// The dispatch synchronisation census (ORVANE_DISPATCH_SYNC_STATS) and the
// guest dispatch order (ORVANE_GUEST_DISPATCH_ORDER). Every packet a parser
// runs is reported with its queue's position (0-63 the compute queues, 64
// the graphics queue). The census keeps, per queue, a mask of what the queue
// did since its last dispatch; at each dispatch every set bit is counted for
// the dispatch's class (graphics or compute), an empty mask counts as a
// dispatch without synchronisation (the queue's first dispatch counts apart),
// and the mask is cleared. Every 32,768 dispatches both classes are logged
// ("DispatchSync" lines). The order switch stamps a global counter into the
// reporting queue's slot for every packet that is not a NOP, a dispatch, an
// indirect buffer or a register write.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"

namespace AmdGpu {

class DispatchCensus {
public:
    static constexpr u32 kGraphicsQueue = 64;
    static constexpr u32 kQueues = 65;
    static constexpr u64 kLogEvery = 32768;

    // What a queue did since its last dispatch.
    enum Mask : u32 {
        kCsFlush = 1,     // EVENT_WRITE CsPartialFlush
        kCacheFlush = 2,  // EVENT_WRITE of types 4 and 6
        kEventOther = 4,  // any other EVENT_WRITE
        kAcquire = 8,     // ACQUIRE_MEM
        kRelease = 16,    // RELEASE_MEM
        kWaitReg = 32,    // WAIT_REG_MEM
        kDma = 64,        // DMA_DATA
        kWriteData = 128, // WRITE_DATA
        kEopEos = 256,    // EVENT_WRITE_EOP, EVENT_WRITE_EOS
        kDraw = 512,      // a draw
    };

    // The mask bit of a packet (`event_word` the EVENT_WRITE's first payload
    // word); 0 for packets the census does not track.
    static u32 MaskBit(PM4ItOpcode opcode, u32 event_word);

    // A packet of `queue` (masked to 0-64). Returns true when this packet
    // was the dispatch that completed a census window.
    bool NotePacket(u32 queue, PM4ItOpcode opcode, u32 event_word);

    // The lines of both classes (graphics, then compute), the counters kept.
    std::vector<std::string> Lines() const;

    u32 QueueMask(u32 queue) const {
        return queues[queue % kQueues].mask;
    }
    const DispatchSyncCounters& Counters(bool compute) const {
        return counters[compute ? 1 : 0];
    }
    u64 Dispatches() const {
        return dispatches;
    }

private:
    struct Queue {
        u32 mask = 0;
        bool dispatched = false;
    };
    std::array<Queue, kQueues> queues{};
    DispatchSyncCounters counters[2]{};
    u64 dispatches = 0;
};

// The guest dispatch order: one counter across every queue.
class DispatchOrder {
public:
    static bool Advances(PM4ItOpcode opcode);
    void NotePacket(u32 queue, PM4ItOpcode opcode);
    // A lean L2 hand-off that reports the order flag stamps the graphics slot.
    void StampGraphics();
    u64 Counter() const {
        return counter;
    }
    u64 Slot(u32 queue) const {
        return slots[queue % DispatchCensus::kQueues];
    }

private:
    u64 counter = 0;
    std::array<u64, DispatchCensus::kQueues> slots{};
};

// The process-wide census and order under one lock, each fed only when its
// switch is on; logs the census every 32,768 dispatches. `words` is the
// packet (header first).
void DispatchCensusNote(u32 queue, std::span<const u32> words);
// A lean hand-off took packets of the guest dispatch order off the graphics
// queue: with the order switch on, its slot is stamped anew.
void DispatchOrderStampGraphics();
// Copies of the process-wide census and order, taken under their lock.
DispatchCensus DispatchCensusSnapshot();
DispatchOrder DispatchOrderSnapshot();

} // namespace AmdGpu
