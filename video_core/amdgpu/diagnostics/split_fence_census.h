// The fence statistics of the split front (ORVANE_FENCE_CENSUS): for the
// fences that drained, whether and how far after them a wait on their
// label follows (FenceWait), and where their labels lie relative to the
// fence and its command buffer (FenceCensus). Both walk a command buffer
// packet by packet through the checked guest copy, and only packets that
// lie wholly inside it.
#pragma once

#include <array>
#include <atomic>
#include <unordered_map>

#include "common/types.h"

namespace AmdGpu {

struct SplitFenceCensus {
    // FenceWait: fences, those that are not EOP or RELEASE_MEM, those
    // without a wait on their label in the rest of the buffer, waits the
    // fence's value passes or fails, other EOPs to the label; draws and
    // packets between the fence and the wait in buckets 0/1-3/4-15/16-63/64+.
    std::atomic<u64> fences{0}, eos{0}, no_wait_in_span{0}, wait_pass{0}, wait_fail{0},
        other_eop_writer{0};
    std::array<std::atomic<u64>, 5> draws_between{}, packets_between{};
    // FenceCensus: drained fences, labels in no packet of the buffer,
    // labels polled by a wait before the packet holding them; the label's
    // offset in the buffer, its distance to the fence, the packet type of
    // the dword at the label, the buffers' summed dwords, and the holding
    // packets by key (front only).
    std::atomic<u64> syncs{0}, not_found{0}, polled_by_later_wait{0}, span_dwords{0};
    std::array<std::atomic<u64>, 5> label_offset{};
    std::array<std::atomic<u64>, 8> label_to_fence{};
    std::array<std::atomic<u64>, 4> label_type{};
    std::unordered_map<u32, u64> keys;
};

SplitFenceCensus& FenceCensus();

} // namespace AmdGpu
