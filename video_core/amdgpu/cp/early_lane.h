// Where the early async-compute service records a posted packet while the
// draw scheduler's recording lanes are on: on the async-compute lane, on
// the main stream (the lane batch is ordered before it), or where the
// scheduler already records.
#pragma once

#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"

namespace AmdGpu {

// The recording stream a posted packet goes to on this thread (0: the main
// stream); the early service sets it around a packet it records on the lane.
inline thread_local u8 t_lane_packet = 0;

enum class EarlyLaneRoute : u8 {
    Keep, // NOP, WRITE_DATA and ACQUIRE_MEM record nothing that needs ordering
    Lane, // DMA_DATA and compute releases are recorded on the lane
    Main, // anything else falls back to the main stream
};

// The route of a posted-packet record of `payload_bytes` bytes at `payload`
// with the record's `flags`.
inline EarlyLaneRoute EarlyLaneRouteOf(const void* payload, u32 payload_bytes, u16 flags) {
    if (payload_bytes < sizeof(u32)) {
        return EarlyLaneRoute::Main;
    }
    u32 word;
    std::memcpy(&word, payload, sizeof(word));
    const PM4Header header{word};
    if (header.Type() != PM4Type::Type3) {
        return EarlyLaneRoute::Main;
    }
    if (header.Opcode() == PM4ItOpcode::DmaData || (flags & CpSplit::kPacketFromCompute) != 0) {
        return EarlyLaneRoute::Lane;
    }
    switch (header.Opcode()) {
    case PM4ItOpcode::Nop:
    case PM4ItOpcode::WriteData:
    case PM4ItOpcode::AcquireMem:
        return EarlyLaneRoute::Keep;
    default:
        return EarlyLaneRoute::Main;
    }
}

} // namespace AmdGpu
