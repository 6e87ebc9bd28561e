/*
 * Reduces a stage's descriptors to the few properties that its translation depends on, so that
 * different descriptors can share one compiled permutation. The constructor walks attributes,
 * buffers, images, fmasks and samplers and adds one entry for each, leaving the entry at its
 * defaults when the resource is unbound. Buffers, images and fmasks also share one run of
 * positions in used_mask. Equality then compares the entries, and uses the right-hand side's mask
 * to pass over buffers and images which that side does not bind. The entries are a snapshot: later
 * descriptor changes need a new object.
 */
#include "video_core/renderer_vulkan/keys/vk_specialization.h"

#include <cstring>

#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Shader {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// The number format the shader works in for a descriptor's formats.
NumberFormat RemapNumberFormat(NumberFormat n, DataFormat d) {
    // The library function takes the data format first, so the arguments change places here.
    return AmdGpu::RemapNumberFormat(d, n);
}

// Destination selects of a V# (dw3 bits 0-11) remapped for buffer formats.
std::array<u8, 4> BufferSelects(u32 dw3, DataFormat d) {
    std::array<u8, 4> sel;
    for (u32 c = 0; c < 4; ++c) {
        sel[c] = static_cast<u8>(AmdGpu::DescriptorDstSel(dw3, c));
    }
    switch (d) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        for (u8& s : sel) {
            // In the one-channel formats, select 7 becomes 4 and the others stay: {4, 5, 6, 7}
            // turns into {4, 5, 6, 4}.
            s = s == 7 ? 4 : s;
        }
        return sel;
    case DataFormat::Format11_11_10:
        // The packed formats reorder the positions, not the values: {4, 5, 6, 7} becomes {6, 5, 4,
        // 7} here and {7, 6, 5, 4} for Format10_10_10_2.
        return {sel[2], sel[1], sel[0], sel[3]};
    case DataFormat::Format10_10_10_2:
        return {sel[3], sel[2], sel[1], sel[0]};
    default:
        return sel;
    }
}

u32 DataFormatOf(u32 dw3) {
    return (dw3 >> 15) & 0xF;
}
u32 NumberFormatOf(u32 dw3) {
    return (dw3 >> 12) & 7;
}

// Follows the same out-of-range rule as PreparedFlatWords. The two have to agree, or the memo and
// the specialization would differ on whether a resource is bound.
std::array<u32, 4> FlatWords(const Info& info, u32 index) {
    std::array<u32, 4> words{};
    if (u64{index} + 4 <= info.flattened_ud_buf.size()) {
        std::memcpy(words.data(), info.flattened_ud_buf.data() + index, 16);
    }
    return words;
}

bool IsBlockCompressed(u32 data) {
    return data >= 35 && data <= 41;
}

} // namespace

// The runtime information is taken by value because the tessellation step at the end overwrites
// parts of it; the caller's copy stays as it was. `info_` is kept by pointer, so it has to outlive
// any later use of that pointer.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         Backend::Bindings start_)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    fetch_data = Gcn::ParseFetchShader(info_);
    if (info_.stage == Stage::Vertex && fetch_data) {
        for (const Gcn::VertexAttribute& attribute : fetch_data->attributes) {
            // Added before the bound test, so that entry i belongs to attribute i even after
            // unbound ones.
            AttribEntry& entry = attrib_entries.emplace_back();
            const AmdGpu::Buffer sharp = Vulkan::WithFormatOverrides(
                Vulkan::AttributeSharp(attribute, info_.user_data), attribute);
            if (sharp.dw[2] == 0) {
                continue;
            }
            const u32 mode = attribute.index_vgpr;
            // Modes 1 and 2 take their rate from the runtime information, so two stages with equal
            // descriptors can still differ here. Mode 0 gives 0 and other modes give 1.
            entry.step_rate = mode == 0   ? 0
                              : mode == 1 ? runtime_info.vs_info.step_rate_0
                              : mode == 2 ? runtime_info.vs_info.step_rate_1
                                          : 1;
            const auto data = static_cast<DataFormat>(DataFormatOf(sharp.dw[3]));
            const NumberFormat number =
                RemapNumberFormat(static_cast<NumberFormat>(NumberFormatOf(sharp.dw[3])), data);
            // Only the class counts: 2 for Uint, 1 for Sint and 0 for the rest, so formats of one
            // class can share a permutation.
            entry.number_class = number == NumberFormat::Uint   ? 2
                                 : number == NumberFormat::Sint ? 1
                                                                : 0;
            entry.selects = BufferSelects(sharp.dw[3], data);
        }
    }

    // Runs on through buffers, images and fmasks and advances for unbound resources too. With
    // three buffers, image 1 has position 4, which operator== recomputes as the buffer count plus
    // the image index. Samplers take no position.
    u32 position = 0;
    for (const BufferResource& resource : info_.buffers) {
        BufferEntry& entry = buffer_entries.emplace_back();
        const AmdGpu::Buffer sharp = resource.GetSharp(info_);
        const u32 q = position++;
        if (sharp.dw[2] == 0) {
            continue;
        }
        used_mask.set(q);
        const u32 dw1 = sharp.dw[1];
        const u32 dw3 = sharp.dw[3];
        const bool swizzle = (dw1 >> 31) & 1;
        // Bits 0-13 come from dw1, and bit 31 is bit 23 of dw3. Bits 17-26 are left for the
        // formats and 27-30 for the swizzle fields, both filled in below only where they apply.
        entry.bits = ((dw1 >> 16) & 0x3FFF) | BufferEntry::kPresent |
                     (resource.is_formatted ? BufferEntry::kFormatted : 0) |
                     (swizzle ? BufferEntry::kSwizzleEnable : 0) | (dw3 >> 23 & 1) << 31;
        if (resource.is_formatted) {
            const u32 raw_data = DataFormatOf(dw3);
            const auto raw_number = static_cast<NumberFormat>(NumberFormatOf(dw3));
            // Data formats 7 and 8 are stored as 6 and 9. The number format, selects and
            // conversion still come from the raw value, so buffers whose stored formats agree may
            // yet differ in those.
            const u32 data = raw_data == 7 ? 6 : raw_data == 8 ? 9 : raw_data;
            const NumberFormat number =
                RemapNumberFormat(raw_number, static_cast<DataFormat>(raw_data));
            entry.bits |= (data & 0x3F) << 17 | (static_cast<u32>(number) & 0xF) << 23;
            entry.selects = BufferSelects(dw3, static_cast<DataFormat>(raw_data));
            entry.conversion = static_cast<u32>(
                AmdGpu::MapNumberConversion(raw_number, static_cast<DataFormat>(raw_data)));
        }
        if (swizzle) {
            // Recorded only with swizzling on, so these descriptor fields cannot split
            // permutations of buffers that do not use them.
            entry.bits |= ((dw3 >> 21) & 3) << 27 | ((dw3 >> 19) & 3) << 29;
        }
    }

    for (const ImageResource& resource : info_.images) {
        ImageEntry& entry = image_entries.emplace_back();
        const AmdGpu::Image image = resource.GetSharp(info_);
        const u32 q = position++;
        // The address has 38 bits, six of them in dw1; testing dw0 alone would take some bound
        // images for unbound.
        const u64 base = image.dw[0] | u64{image.dw[1] & 0x3F} << 32;
        if (base == 0) {
            continue;
        }
        used_mask.set(q);
        const u32 type = image.dw[3] >> 28;
        u32 view = type;
        // The cube test comes first and holds whether or not the resource is an array. The view
        // alone no longer tells a cube from a 2D array, which is why is_cube is kept as well.
        if (type == static_cast<u32>(AmdGpu::ImageType::Cube)) {
            view = static_cast<u32>(AmdGpu::ImageType::Color2DArray);
        } else if (!resource.is_array) {
            // A resource not declared as an array gets the single-layer view even if its
            // descriptor is an array: type 13 becomes 9, while an array resource keeps 13.
            view = type == 12 ? 8 : type == 13 ? 9 : type == 15 ? 14 : type;
        }
        entry.view_type = view;
        const u32 raw_data = (image.dw[1] >> 20) & 0x3F;
        const auto raw_number = static_cast<NumberFormat>((image.dw[1] >> 26) & 0xF);
        const NumberFormat number =
            RemapNumberFormat(raw_number, static_cast<DataFormat>(raw_data));
        entry.is_integer = number == NumberFormat::Uint || number == NumberFormat::Sint;
        entry.is_storage = resource.is_written;
        entry.is_cube = type == static_cast<u32>(AmdGpu::ImageType::Cube);
        // For types other than these four the flag stays false, whatever the data format.
        entry.is_block_compressed =
            (type == 8 || type == 9 || type == 12 || type == 13) && IsBlockCompressed(raw_data);
        // Selects are recorded for written images only and is_srgb for the others only. Sampled
        // images that differ just in their swizzle therefore share a permutation.
        if (resource.is_written) {
            const std::array<u32, 4> selects = image.DestinationSwizzle();
            for (u32 c = 0; c < 4; ++c) {
                entry.selects[c] = static_cast<u8>(selects[c]);
            }
        } else {
            entry.is_srgb = number == NumberFormat::Srgb;
        }
        // SnormNz over channels other than 8 or 16 bits refuses the stage,
        // as its translation does.
        entry.conversion = static_cast<u32>(
            AmdGpu::MapNumberConversion(raw_number, static_cast<DataFormat>(raw_data)));
        // Counts from the base level (bits 12-15) to the last level (bits 16-19), both included:
        // with dw3 = 0x00052000 the levels are 2 to 5, which gives 4. In other fallback modes the
        // count is fixed at 1, so the mip range does not split permutations.
        entry.mip_count = resource.mip_fallback_mode == 1
                              ? ((image.dw[3] >> 16) & 0xF) - ((image.dw[3] >> 12) & 0xF) + 1
                              : 1;
    }

    for (const FMaskResource& resource : info_.fmasks) {
        FmaskEntry& entry = fmask_entries.emplace_back();
        const std::array<u32, 4> words = FlatWords(info_, resource.sharp_idx);
        const u32 q = position++;
        if ((words[0] | u64{words[1] & 0x3F} << 32) == 0) {
            continue;
        }
        used_mask.set(q);
        // Both are the raw 14-bit fields: 0x010DC77F gives 1919 and 1079.
        entry.width_field = words[2] & 0x3FFF;
        entry.height_field = (words[2] >> 14) & 0x3FFF;
    }

    for (const SamplerResource& resource : info_.samplers) {
        SamplerEntry& entry = sampler_entries.emplace_back();
        std::array<u32, 4> words;
        if (resource.is_inline) {
            words = resource.inline_sampler;
        } else {
            words = FlatWords(info_, resource.sharp_idx);
            // The adjustment is a clear mask and the bits set after it.
            words[0] = (words[0] & ~resource.word0_clear_mask) | resource.word0_set_bits;
        }
        if ((words[0] | words[1] | words[2] | words[3]) == 0) {
            continue;
        }
        // Keeps two flags, bit 15 as 1 and bit 20 as 2: a first word of 0x00108000 gives 3.
        entry.bits = static_cast<u8>(((words[0] >> 15) & 1) | ((words[0] >> 20) & 1) << 1);
    }

    // These values lie in a constant buffer, not in the incoming runtime information. Storing them
    // in runtime_info makes operator== tell apart stages whose constants differ. A negative offset
    // skips the step.
    if ((info_.l_stage == LogicalStage::TessellationControl ||
         info_.l_stage == LogicalStage::TessellationEval) &&
        info_.tess_consts_dword_offset >= 0) {
        TessConstants constants{};
        info_.ReadTessConstantBuffer(constants);
        runtime_info.te_info.tess_cp_stride = constants.words[1];
        if (runtime_info.stage == Stage::Hull) {
            runtime_info.hs_info.tess_patch_stride = constants.words[0];
            runtime_info.hs_info.tess_cp_stride = constants.words[1];
            runtime_info.hs_info.tess_output_base = constants.words[3];
        }
    }
}

// Bits 0-16 and 31 have to agree in any case. The format bits (17-26), selects and conversion
// count only when x is formatted, and bits 27-30 only when x has swizzling enabled.
bool BufferEntryMatches(const BufferEntry& x, const BufferEntry& y) {
    const u32 diff = x.bits ^ y.bits;
    if ((diff & 0xFFFF) != 0 || (diff & (1u << 16 | 1u << 31)) != 0) {
        return false;
    }
    if ((x.bits & BufferEntry::kFormatted) != 0 &&
        ((diff & (0x3FFu << 17)) != 0 || x.selects != y.selects || x.conversion != y.conversion)) {
        return false;
    }
    if ((x.bits & BufferEntry::kSwizzleEnable) != 0 && (diff & (0xFu << 27)) != 0) {
        return false;
    }
    return true;
}

bool RuntimeInfoEqual(const RuntimeInfo& a, const RuntimeInfo& b) {
    return a == b;
}

// Not symmetric: a buffer or image bound only on the left is passed over, because the loops ask
// b's mask. Swapping the operands can therefore change the result.
bool StageSpecialization::operator==(const StageSpecialization& b) const {
    // Without an info on the left nothing matches, not even the object itself.
    if (info == nullptr) {
        return false;
    }
    if (attrib_entries.size() != b.attrib_entries.size()) {
        return false;
    }
    for (size_t i = 0; i < attrib_entries.size(); ++i) {
        const AttribEntry& x = attrib_entries[i];
        const AttribEntry& y = b.attrib_entries[i];
        if (x.step_rate != y.step_rate || x.number_class != y.number_class ||
            x.selects != y.selects) {
            return false;
        }
    }
    if (!RuntimeInfoEqual(runtime_info, b.runtime_info)) {
        return false;
    }
    if (fetch_data.has_value() != b.fetch_data.has_value()) {
        return false;
    }
    if (fetch_data) {
        const auto& x = *fetch_data;
        const auto& y = *b.fetch_data;
        if (x.attributes.size() != y.attributes.size() ||
            x.vertex_offset_sgpr != y.vertex_offset_sgpr ||
            x.instance_offset_sgpr != y.instance_offset_sgpr) {
            return false;
        }
        for (size_t i = 0; i < x.attributes.size(); ++i) {
            // Only the first six bytes of each attribute take part; differences after them are
            // ignored.
            if (std::memcmp(&x.attributes[i], &y.attributes[i], 6) != 0) {
                return false;
            }
        }
    }
    if (fmask_entries.size() != b.fmask_entries.size()) {
        return false;
    }
    // Unlike buffers and images, fmasks are compared without the mask; an unbound one takes part
    // with its default size fields.
    for (size_t i = 0; i < fmask_entries.size(); ++i) {
        if (fmask_entries[i].width_field != b.fmask_entries[i].width_field ||
            fmask_entries[i].height_field != b.fmask_entries[i].height_field) {
            return false;
        }
    }
    // With no buffer, image or fmask bound on either side the result is settled here, and the
    // binding start does not matter.
    if (used_mask.none() && b.used_mask.none()) {
        return true;
    }
    if (start.binding != b.start.binding || start.buffer_index != b.start.buffer_index ||
        start.user_data != b.start.user_data) {
        return false;
    }
    for (size_t i = 0; i < buffer_entries.size(); ++i) {
        if (!b.used_mask.test(i) || i >= b.buffer_entries.size()) {
            continue;
        }
        if (!BufferEntryMatches(buffer_entries[i], b.buffer_entries[i])) {
            return false;
        }
    }
    const size_t buffers = buffer_entries.size();
    for (size_t j = 0; j < image_entries.size(); ++j) {
        // The limit is tested first, so the mask is not asked for a position of 128 or more.
        if (buffers + j >= 128 || !b.used_mask.test(buffers + j) || j >= b.image_entries.size()) {
            continue;
        }
        const ImageEntry& x = image_entries[j];
        const ImageEntry& y = b.image_entries[j];
        if (x.view_type != y.view_type || x.is_integer != y.is_integer ||
            x.is_storage != y.is_storage || x.is_cube != y.is_cube || x.is_srgb != y.is_srgb ||
            x.is_block_compressed != y.is_block_compressed || x.selects != y.selects ||
            x.conversion != y.conversion || x.mip_count != y.mip_count) {
            return false;
        }
    }
    // Stops at the shorter list, so a differing sampler count alone does not make the two unequal.
    for (size_t i = 0; i < sampler_entries.size() && i < b.sampler_entries.size(); ++i) {
        if (((sampler_entries[i].bits ^ b.sampler_entries[i].bits) & 3) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace Shader
