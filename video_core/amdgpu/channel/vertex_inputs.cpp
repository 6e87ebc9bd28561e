/*
 * Checks a packed vertex-input record and expands it into the fixed-size struct. The unpacker
 * copies by the record's own counts and tests nothing, so PackedVertexInputsFit has to accept the
 * bytes first.
 */
#include "video_core/amdgpu/channel/vertex_inputs.h"

#include <cstring>

namespace AmdGpu::CpSplit {

bool PackedVertexInputsFit(const u8* packed, u64 bytes) {
    if (packed == nullptr || bytes < 16) {
        return false;
    }
    u32 counts[2];
    std::memcpy(counts, packed, sizeof(counts));
    const u32 attributes = counts[0];
    const u32 ranges = counts[1];
    // Two attributes and one range need exactly 16 + 64 + 16 = 96 bytes.
    if (attributes > VertexInputsDerived::kMaxAttributes ||
        ranges > VertexInputsDerived::kMaxRanges ||
        bytes != 16 + u64{32} * attributes + u64{16} * ranges) {
        return false;
    }
    for (u32 i = 0; i < attributes; ++i) {
        u16 range_index;
        std::memcpy(&range_index, packed + 16 + u64{32} * i + 28, sizeof(range_index));
        if (range_index != VertexInputsDerived::kNoRange && range_index >= ranges) {
            return false;
        }
    }
    return true;
}

void UnpackPackedVertexInputs(const u8* packed, VertexInputsDerived& out) {
    u32 counts[2];
    std::memcpy(counts, packed, sizeof(counts));
    out.attribute_count = counts[0];
    out.range_count = counts[1];
    std::memcpy(&out.layout_generation, packed + 8, sizeof(out.layout_generation));
    std::memcpy(out.attributes.data(), packed + 16, u64{32} * counts[0]);
    // The packed ranges start right after the used attributes; entries of out beyond the counts
    // keep their old contents.
    std::memcpy(out.ranges.data(), packed + 16 + u64{32} * counts[0], u64{16} * counts[1]);
}

} // namespace AmdGpu::CpSplit
