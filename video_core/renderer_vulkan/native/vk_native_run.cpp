// The image key, the span-cache placement and the page-table words of the
// GPU-direct draw path (see vk_native_run.h).
#include <algorithm>
#include <bit>

#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

namespace {

// Lets later draws be compared with an open run and expresses their guest addresses in the run's
// terms. NativeImageKey flattens the image and sampler words of the stages into a comparable key.
// NativeRunVi places a draw's streams and indices inside the run's cached spans, and
// NativeVertexShift then compares that result with the run's streams to find one common vertex
// shift. NativePtRecord and NativePtTable are a pair: the first writes guest addresses into a
// record, the second the words that turn them back into offsets. RecordItemHash stands apart and
// digests a list of dwords.
bool NativeKeyAppend(std::array<u32, kNativeImageKeyWords>& key, u32& count, const u32* words,
                     u32 n) {
    if (count + n > kNativeImageKeyWords) {
        return false;
    }
    std::copy_n(words, n, key.begin() + count);
    count += n;
    return true;
}

bool NativeSpanHolds(const NativeSpan& span, u64 begin, u64 end) {
    // Buffer 0 marks an empty span. The test against `base` keeps the callers' address minus base
    // from wrapping below zero.
    return span.buffer != 0 && begin >= span.begin && end <= span.end && begin >= span.base;
}

} // namespace

// The order is part of the key: stage by stage, 8 words per image, then 4 per sampler. Words past
// `count` are not cleared, so only the first `count` may be compared, and false leaves a partial
// key.
bool NativeImageKey(const std::array<const Shader::Info*, 6>& stages,
                    std::array<u32, kNativeImageKeyWords>& key, u32& count) {
    count = 0;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : info->images) {
            const AmdGpu::Image sharp = image.GetSharp(*info);
            if (!NativeKeyAppend(key, count, sharp.dw.data(), 8)) {
                return false;
            }
        }
        for (const Shader::SamplerResource& sampler : info->samplers) {
            std::array<u32, 4> words{};
            if (sampler.is_inline) {
                words = sampler.inline_sampler;
            } else {
                const auto& flat = info->flattened_ud_buf;
                for (u32 i = 0; i < 4; ++i) {
                    const size_t at = size_t{sampler.sharp_idx} + i;
                    words[i] = at < flat.size() ? flat[at] : 0;
                }
                if (sampler.word0_clear_mask != 0 || sampler.word0_set_bits != 0) {
                    // Clearing comes before setting, so a bit in both masks ends up set: word 0x1F
                    // with clear mask 0x0F and set bits 0x02 becomes 0x12.
                    words[0] = (words[0] & ~sampler.word0_clear_mask) | sampler.word0_set_bits;
                }
            }
            if (!NativeKeyAppend(key, count, words.data(), 4)) {
                return false;
            }
        }
    }
    return true;
}

// A false return can leave `out` partly filled. A stream without a range keeps buffer 0 but still
// reports its stride, which NativeVertexShift compares.
bool NativeRunVi(const NativeRun& run, const AmdGpu::CpSplit::VertexInputsDerived& inputs,
                 u64 index_base, u32 index_type, u32 index_offset, u32 index_count,
                 NativeJoinVi& out) {
    out = {};
    out.stream_count = std::min<u32>(inputs.attribute_count, 16);
    for (u32 i = 0; i < out.stream_count; ++i) {
        const auto& attribute = inputs.attributes[i];
        out.stream_stride[i] = attribute.stride;
        if (attribute.range_index == AmdGpu::CpSplit::VertexInputsDerived::kNoRange) {
            continue;
        }
        const NativeSpan& span = run.stream_spans[i];
        if (!NativeSpanHolds(span, attribute.address, attribute.address + attribute.size)) {
            return false;
        }
        out.stream_buffer[i] = span.buffer;
        out.stream_offset[i] = attribute.address - span.base;
    }
    const u32 size = (index_type & 3) != 0 ? 4 : 2;
    // Bit 0 of the base is dropped: base 0x1001 with 2-byte indices, offset 6 and count 3 covers
    // 0x100C to 0x1012.
    const u64 begin = (index_base & ~u64{1}) + u64{index_offset} * size;
    const u64 end = begin + u64{index_count} * size;
    if (!NativeSpanHolds(run.index_span, begin, end)) {
        return false;
    }
    out.index_size = size;
    out.index_buffer = run.index_span.buffer;
    out.index_offset = begin - run.index_span.base;
    return true;
}

// Moves whole vertices out of the stream offsets into one base vertex: strides 16 and 32 at
// offsets 84 and 168 both give quotient 5, leaving offsets 4 and 8. The first pass only checks, so
// streams that disagree leave the run untouched. A second call would find quotient 0 and overwrite
// base_vertex with it.
void NativeRebaseStreams(NativeRun& run, const AmdGpu::CpSplit::VertexInputsDerived& inputs) {
    const u32 count = std::min<u32>({run.stream_count, inputs.attribute_count, 16});
    u64 quotient = 0;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
        const u32 stride = run.stream_stride[i];
        if (run.stream_buffer[i] == 0 || inputs.attributes[i].per_instance != 0 || stride == 0) {
            continue;
        }
        const u64 q = run.stream_offset[i] / stride;
        if (any && q != quotient) {
            return;
        }
        quotient = q;
        any = true;
    }
    if (!any || quotient >= (u64{1} << 31)) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        const u32 stride = run.stream_stride[i];
        if (run.stream_buffer[i] == 0 || inputs.attributes[i].per_instance != 0 || stride == 0) {
            continue;
        }
        run.stream_offset[i] %= stride;
    }
    run.rebased = true;
    run.base_vertex = static_cast<u32>(quotient);
}

bool NativeVertexShift(const NativeRun& run, const NativeJoinVi& vi,
                       const AmdGpu::CpSplit::VertexInputsDerived& inputs, s64& shift) {
    shift = 0;
    bool shifted = false;
    const u32 count = std::min<u32>(vi.stream_count, 16);
    for (u32 i = 0; i < count; ++i) {
        if (vi.stream_buffer[i] != run.stream_buffer[i] ||
            vi.stream_stride[i] != run.stream_stride[i]) {
            return false;
        }
        if (vi.stream_buffer[i] == 0) {
            continue;
        }
        const bool per_instance = i < inputs.attribute_count && inputs.attributes[i].per_instance;
        const u32 stride = vi.stream_stride[i];
        if (per_instance || stride == 0) {
            if (vi.stream_offset[i] != run.stream_offset[i]) {
                return false;
            }
            continue;
        }
        // Offsets lie below 2^40: the difference fits a signed 64-bit word.
        const s64 moved = static_cast<s64>(vi.stream_offset[i] - run.stream_offset[i]);
        // The arithmetic is signed, so a draw may lie before the run. With stride 16, moving from
        // offset 4 to 52 is 48 bytes, a shift of 3, and every other per-vertex stream must give 3
        // as well.
        if (moved % stride != 0 || (shifted && moved / stride != shift)) {
            return false;
        }
        shift = moved / stride;
        shifted = true;
    }
    return true;
}

void NativePtRecord(const NativeRun& run, NativeMemberRecord& record,
                    const std::array<u64, 40>& guest_bases) {
    // The high bytes below are ORed in, so old bits must go first.
    record.guest_high.fill(0);
    for (u64 mask = run.slot_mask; mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        if (s >= 40) {
            break;
        }
        record.slot_offset[s] = static_cast<u32>(guest_bases[s]);
        record.guest_high[s / 4] |= static_cast<u32>((guest_bases[s] >> 32) & 0xff)
                                    << (8 * (s % 4));
    }
    if (!run.colour) {
        return;
    }
    constexpr u32 kBindingHigh =
        Shader::Native::Record::AttributeGuestHigh - Shader::Native::Record::BufferGuestHigh;
    for (u32 mask = run.vbuf_mask & 0xffff; mask != 0; mask &= mask - 1) {
        const u32 b = static_cast<u32>(std::countr_zero(mask));
        // Replaces the binding's offset with an address in place, so the record must still hold
        // offsets on entry; a second call would add the base twice.
        const u64 guest = run.vbuf_guest + record.vbuf_offset[b];
        record.vbuf_offset[b] = static_cast<u32>(guest);
        record.guest_high[kBindingHigh + b / 4] |= static_cast<u32>((guest >> 32) & 0xff)
                                                   << (8 * (b % 4));
    }
}

void NativePtTable(const NativeRun& run, const std::array<u64, 40>& guest_bases,
                   const std::array<u32, 40>& offsets, u64 page_table, u64 fault_buffer,
                   NativeTable& table) {
    for (u64 mask = run.slot_mask & ((u64{1} << 40) - 1); mask != 0; mask &= mask - 1) {
        const u32 s = static_cast<u32>(std::countr_zero(mask));
        // Address minus offset is the buffer's base: guest 0x120000100 at offset 0x100 stores
        // 0x20000000, and a member whose record word is 0x20000500 then gets offset 0x500.
        table.slot_base[s] = static_cast<u32>(guest_bases[s] - offsets[s]);
    }
    if (run.colour) {
        for (u32 mask = run.vbuf_mask & 0xffff; mask != 0; mask &= mask - 1) {
            // All bindings share the base that NativePtRecord added, so subtracting it restores
            // each offset.
            table.vbuf_base[std::countr_zero(mask)] = static_cast<u32>(run.vbuf_guest);
        }
    }
    table.page_table = page_table;
    table.fault_buffer = fault_buffer;
}

} // namespace Vulkan

namespace Vulkan::A2 {

std::array<u64, 2> RecordItemHash(std::span<const u32> dwords) {
    constexpr u64 kPrime = 0x100000001B3ull;
    constexpr u64 kMix = 0xFF51AFD7ED558CCDull;
    const u64 n = dwords.size();
    // Seeding both lanes with the length keeps inputs that differ only by trailing zeros from
    // starting alike.
    u64 a = 0x9E3779B97F4A7C15ull ^ n;
    u64 b = n - 0x3D4D51C2D82B14B1ull;
    size_t i = 0;
    // Takes dwords in pairs, leaving an odd last one to the step below. Writing the test as `i + 1
    // < size` avoids the wrap that `size - 1` would have on empty input, which returns just the
    // finished seeds.
    for (; i + 1 < dwords.size(); i += 2) {
        const u64 x = dwords[i];
        const u64 y = dwords[i + 1];
        const u64 u = (a ^ x) * kPrime;
        a = (u ^ y ^ (u >> 29)) * kPrime;
        const u64 v = (b + x) * kMix;
        b = (((v >> 33) ^ v) + y) * kMix;
    }
    if (i < dwords.size()) {
        a = (a ^ dwords[i]) * kPrime;
        b = (b + dwords[i]) * kMix;
    }
    return {a ^ (a >> 29), b ^ (b >> 33)};
}

} // namespace Vulkan::A2
