/*
 * Works per attribute: AttributeSharp finds the V#, the format helpers patch and translate its
 * format, and the load offset moves its base address. Both GetVertexInputs overloads run through
 * ForEachInput and differ only in the Vulkan structures they append. DeriveVertexInputs walks the
 * same list with the same helpers, then sorts the attributes by address and merges their byte
 * ranges. Nothing is kept between calls, but results depend on guest memory and on
 * g_synthetic_vs_sharps as they stand at the call, so the user data and tables must already hold
 * the draw's values.
 */
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace Vulkan {

namespace {

// The table register that means "the user data themselves".
constexpr u32 kUserDataTable = 104;
constexpr u64 kAddressMask40 = (u64{1} << 40) - 1;

// Mode 1 takes step_rate_0 and mode 2 step_rate_1; other modes, 0 included, give 1. A step rate of
// 0 is passed on as it is, which Vulkan reads as one element shared by all instances.
u32 Divisor(u32 instance_mode, u32 step_rate_0, u32 step_rate_1) {
    return instance_mode == 1 ? step_rate_0 : instance_mode == 2 ? step_rate_1 : 1;
}

// The sum wraps at 40 bits: base 0xFFFFFFFF00 with offset 0x200 gives 0x100, not an address with
// bit 40 set. GuestBuffer and DeriveVertexInputs both use this, so the bound buffers and the
// record agree on each address.
u64 AttributeAddress(const AmdGpu::Buffer& sharp, const Shader::Gcn::VertexAttribute& attribute) {
    return (sharp.BaseAddress() + attribute.load_offset) & kAddressMask40;
}

} // namespace

// The V# is taken by value, so the caller's copy keeps its own formats. A data_format of 0 means
// no override, and number_format is then ignored too.
AmdGpu::Buffer WithFormatOverrides(AmdGpu::Buffer sharp,
                                   const Shader::Gcn::VertexAttribute& attribute) {
    if (attribute.data_format != 0) {
        u32& word3 = sharp.dw[3];
        // The data format sits in bits 15-18 of the fourth word and the number format in bits
        // 12-14. Data 10 with number 0 clears 0x7F000 and sets 0x50000; the other bits stay.
        word3 = (word3 & ~(0xFu << 15)) | (u32{attribute.data_format} & 0xF) << 15;
        word3 = (word3 & ~(0x7u << 12)) | (u32{attribute.number_format} & 0x7) << 12;
    }
    return sharp;
}

AmdGpu::Buffer AttributeSharp(const Shader::Gcn::VertexAttribute& attribute,
                              std::span<const u32> user_data) {
    // Starts zeroed, so each early return below for a V# outside the user data hands back the
    // empty one.
    AmdGpu::Buffer sharp{};
    if (Shader::Gcn::g_synthetic_vs_sharps != nullptr) {
        // Whoever fills the synthetic list must pack its keys the same way: register 104 with
        // offset 4 gives 0x6804. The first matching entry wins, and user data and guest memory are
        // then not read at all.
        const u32 key = u32{attribute.table_sgpr} << 8 | attribute.sharp_offset;
        for (const Shader::Gcn::SyntheticVsSharp& entry : *Shader::Gcn::g_synthetic_vs_sharps) {
            if (entry.key == key) {
                sharp.dw = entry.sharp;
                return sharp;
            }
        }
    }
    // Tested before the table path, which would otherwise take 104 as the index of a pointer in
    // the user data.
    if (attribute.table_sgpr == kUserDataTable) {
        // sharp_offset counts 32-bit words and a V# takes four, so with 16 words of user data 12
        // is the last offset accepted.
        if (attribute.sharp_offset + 4u <= user_data.size()) {
            std::memcpy(sharp.dw.data(), user_data.data() + attribute.sharp_offset, 16);
        }
        return sharp;
    }
    // The table pointer fills two consecutive words and both must exist: with 16 words of user
    // data, register 14 is the last one accepted.
    if (attribute.table_sgpr + 2u > user_data.size()) {
        return sharp;
    }
    const u64 table =
        (u64{user_data[attribute.table_sgpr]} | u64{user_data[attribute.table_sgpr + 1u]} << 32) &
        ((u64{1} << 48) - 1);
    // The offset is in words here as well, hence the factor 4: offset 8 reads bytes 32 to 47 of
    // the table.
    AmdGpu::GuestMemory::Read(table + 4 * u64{attribute.sharp_offset}, sharp.dw.data(), 16);
    return sharp;
}

namespace {

// The attribute's (data, number) pair as the host format table takes it.
std::pair<AmdGpu::DataFormat, AmdGpu::NumberFormat>
AttributePair(const Shader::Gcn::VertexAttribute& attribute, const AmdGpu::Buffer& sharp) {
    // Overrides go in first, so the mapping below sees the format the load really uses.
    const AmdGpu::Buffer v = WithFormatOverrides(sharp, attribute);
    const u32 raw_data = static_cast<u32>(v.GetDataFormat());
    // Data formats 7 and 8 are folded into 6 and 9; the surface table in liverpool_to_vk.cpp has
    // rows for 6 and 9 but none for 7 and 8.
    const u32 data = raw_data == 7 ? 6 : raw_data == 8 ? 9 : raw_data;
    // The number format is remapped with the unfolded data format, which still tells 7 from 6 and
    // 8 from 9.
    return {static_cast<AmdGpu::DataFormat>(data),
            RemapTargetNumberFormat(static_cast<u32>(v.GetNumberFormat()), raw_data)};
}

} // namespace

// A pair without a host format gives UNDEFINED, as FormatInvalid does: the
// pipeline cache skips such a draw.
vk::Format AttributeFormat(const Shader::Gcn::VertexAttribute& attribute,
                           const AmdGpu::Buffer& sharp) {
    const auto [data, number] = AttributePair(attribute, sharp);
    return LiverpoolToVK::FindSurfaceFormat(data, number).value_or(vk::Format::eUndefined);
}

namespace {

AmdGpu::Buffer GuestBuffer(const AmdGpu::Buffer& sharp,
                           const Shader::Gcn::VertexAttribute& attribute) {
    AmdGpu::Buffer buffer = WithFormatOverrides(sharp, attribute);
    // Taken from the unpatched V#, which gives the same address because the overrides touch only
    // the fourth word.
    const u64 address = AttributeAddress(sharp, attribute);
    buffer.dw[0] = static_cast<u32>(address);
    // Only the low byte of the second word belongs to the address (bits 32-39); its upper 24 bits
    // must survive.
    buffer.dw[1] = (buffer.dw[1] & ~0xFFu) | static_cast<u32>(address >> 32);
    return buffer;
}

} // namespace

namespace {

// Calls `add` with each attribute's V#, location, format, stride, input rate
// and divisor, and appends its guest buffer.
template <typename F>
void ForEachInput(const Shader::Gcn::FetchShaderData* fetch,
                  AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
                  std::span<const u32> user_data, F&& add) {
    if (fetch == nullptr) {
        return;
    }
    for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
        const AmdGpu::Buffer sharp = AttributeSharp(attribute, user_data);
        // index_vgpr decides both things: 0 is per vertex, anything else per instance, and the
        // same value then picks the step rate in Divisor.
        const bool instance = attribute.index_vgpr != 0;
        add(u32{attribute.semantic}, AttributeFormat(attribute, sharp), sharp.Stride(),
            instance ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex,
            instance ? Divisor(attribute.index_vgpr, step_rate_0, step_rate_1) : 1);
        // Pushed in the same pass as the descriptions, so lists that start empty stay parallel by
        // position. Binding numbers are semantics, not positions.
        guest_buffers.push_back(GuestBuffer(sharp, attribute));
    }
}

} // namespace

void GetVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                     AttributeList<vk::VertexInputAttributeDescription>& attributes,
                     AttributeList<vk::VertexInputBindingDescription>& bindings,
                     AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                     AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
                     std::span<const u32> user_data) {
    ForEachInput(
        fetch, guest_buffers, step_rate_0, step_rate_1, user_data,
        [&](u32 location, vk::Format format, u32 stride, vk::VertexInputRate rate, u32 divisor) {
            // Each attribute has a binding of its own, numbered like its location. The offset is 0
            // because GuestBuffer has already added the load offset to the base; setting it here
            // too would count it twice.
            attributes.push_back({location, location, format, 0});
            bindings.push_back({location, stride, rate});
            // Vulkan accepts divisor descriptions only for instance-rate bindings, so this list
            // can be shorter than the others and must be matched by binding number.
            if (rate == vk::VertexInputRate::eInstance) {
                divisors.push_back({location, divisor});
            }
        });
}

void GetVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                     AttributeList<vk::VertexInputAttributeDescription2EXT>& attributes,
                     AttributeList<vk::VertexInputBindingDescription2EXT>& bindings,
                     AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1,
                     std::span<const u32> user_data) {
    ForEachInput(
        fetch, guest_buffers, step_rate_0, step_rate_1, user_data,
        [&](u32 location, vk::Format format, u32 stride, vk::VertexInputRate rate, u32 divisor) {
            attributes.push_back(
                vk::VertexInputAttributeDescription2EXT{location, location, format, 0});
            // Here the divisor is part of the binding, so per-vertex bindings carry one too;
            // ForEachInput passes 1 for them, the value Vulkan requires at that rate.
            bindings.push_back(
                vk::VertexInputBindingDescription2EXT{location, stride, rate, divisor});
        });
}

u32 DeriveVertexInputs(const Shader::Gcn::FetchShaderData* fetch,
                       AmdGpu::CpSplit::VertexInputsDerived& record, u32 step_rate_0,
                       u32 step_rate_1, std::span<const u32> user_data) {
    using Record = AmdGpu::CpSplit::VertexInputsDerived;
    // Only the counts and the generation are reset. Array slots past the counts may still hold an
    // earlier draw's data and must not be read.
    record.attribute_count = 0;
    record.range_count = 0;
    record.layout_generation = 0;
    if (fetch == nullptr) {
        return record.PackedSize();
    }
    for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
        ASSERT_MSG(record.attribute_count < Record::kMaxAttributes,
                   "Vertex attribute binding count exceeded limit: {} >= {}",
                   record.attribute_count, Record::kMaxAttributes);
        const AmdGpu::Buffer sharp = AttributeSharp(attribute, user_data);
        AmdGpu::CpSplit::VertexAttributeDerived& entry =
            record.attributes[record.attribute_count++];
        entry = {};
        entry.vk_format = static_cast<u32>(AttributeFormat(attribute, sharp));
        entry.stride = sharp.Stride();
        // No rate test is needed: index_vgpr 0 yields 1, as in ForEachInput.
        entry.divisor = Divisor(attribute.index_vgpr, step_rate_0, step_rate_1);
        entry.location = attribute.semantic;
        entry.per_instance = attribute.index_vgpr != 0;
        entry.address = AttributeAddress(sharp, attribute);
        // A stride of 0 counts as one byte per record, so such a buffer is not taken for empty.
        // Stride 16 with 100 records gives 1600; no records gives 0.
        entry.size = (entry.stride != 0 ? entry.stride : 1u) * sharp.NumRecords();
        entry.range_index = Record::kNoRange;
    }

    // The attributes' byte intervals, sorted by start (stable), merged where
    // they overlap or touch.
    std::array<u8, Record::kMaxAttributes> order{};
    u32 count = 0;
    for (u32 i = 0; i < record.attribute_count; ++i) {
        const auto& a = record.attributes[i];
        // Attributes without an address or size join no range and keep kNoRange.
        if (a.address == 0 || a.size == 0) {
            continue;
        }
        u32 at = count++;
        // Insertion sort over indices; the strict comparison keeps equal starts in list order.
        // Starts 300, 100, 200 end up as order 1, 2, 0.
        while (at > 0 && record.attributes[order[at - 1]].address > a.address) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = static_cast<u8>(i);
    }
    for (u32 k = 0; k < count; ++k) {
        const auto& a = record.attributes[order[k]];
        const u64 end = a.address + a.size;
        // As starts ascend, only the last range can meet the next interval. [100, 200) and [200,
        // 260) become [100, 260), while a start of 201 opens a new range.
        if (record.range_count != 0 && a.address <= record.ranges[record.range_count - 1].end) {
            auto& last = record.ranges[record.range_count - 1];
            // The maximum matters for an interval inside the range: [150, 200) must not shorten
            // [100, 300).
            last.end = std::max(last.end, end);
        } else {
            record.ranges[record.range_count++] = {a.address, end};
        }
    }
    for (u32 i = 0; i < record.attribute_count; ++i) {
        auto& a = record.attributes[i];
        if (a.address == 0 || a.size == 0) {
            continue;
        }
        // Merged ranges never overlap, so the first one holding the start is the only one.
        for (u32 r = 0; r < record.range_count; ++r) {
            if (record.ranges[r].first <= a.address && a.address < record.ranges[r].end) {
                a.range_index = static_cast<u16>(r);
                break;
            }
        }
        // Holds because each attribute that gets here was merged above into a range that covers
        // its start.
        ASSERT(a.range_index != Record::kNoRange);
    }
    return record.PackedSize();
}

} // namespace Vulkan
