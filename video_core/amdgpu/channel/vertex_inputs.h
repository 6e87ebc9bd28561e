// The per-draw description of a vertex program's inputs that travels with a
// draw through the command processor's front end and the translators:
// attributes with their formats, strides and guest addresses, and the merged
// guest ranges they read. A fixed layout: its used part is copied and
// attribute entries are compared byte-wise.
#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"

namespace AmdGpu::CpSplit {

struct VertexAttributeDerived {
    u32 vk_format;
    u32 stride;      // bytes
    u32 divisor;     // step rate 0 or 1 for instance modes 1 and 2, else 1
    u8 location;     // the attribute's semantic
    u8 per_instance; // the instance mode is not 0
    u16 zero0;
    u64 address;     // (V# base + load offset) modulo 2^40
    u32 size;        // (stride, or 1 for 0) x record count, in 32 bits
    u16 range_index; // kNoRange when the attribute has no range
    u16 zero1;
};
static_assert(sizeof(VertexAttributeDerived) == 32);

struct VertexRange {
    u64 first;
    u64 end; // exclusive
};
static_assert(sizeof(VertexRange) == 16);

struct VertexInputsDerived {
    static constexpr u32 kMaxAttributes = 32;
    static constexpr u32 kMaxRanges = 32;
    static constexpr u16 kNoRange = 0xFFFF;

    u32 attribute_count;
    u32 range_count;
    u64 layout_generation; // left zero here; the command processor's
    std::array<VertexAttributeDerived, kMaxAttributes> attributes;
    std::array<VertexRange, kMaxRanges> ranges;

    // Bytes of the used part: the header, the used attributes, then the
    // used ranges, back to back.
    u32 PackedSize() const {
        return 16 + 32 * attribute_count + 16 * range_count;
    }
};
static_assert(sizeof(VertexInputsDerived) == 1552);
static_assert(offsetof(VertexInputsDerived, attributes) == 16);
static_assert(offsetof(VertexInputsDerived, ranges) == 1040);

// What a draw record carries of it (the packed used part).
using VertexInputsPayload = VertexInputsDerived;

// Whether `bytes` bytes at `packed` are a whole packed record: its counts
// within the limits, its size exactly the header, the attributes and the
// ranges they count, every attribute's range index naming one of them (or
// none).
bool PackedVertexInputsFit(const u8* packed, u64 bytes);

// The packed record at `packed` (checked by PackedVertexInputsFit) in its
// full form.
void UnpackPackedVertexInputs(const u8* packed, VertexInputsDerived& out);

} // namespace AmdGpu::CpSplit
