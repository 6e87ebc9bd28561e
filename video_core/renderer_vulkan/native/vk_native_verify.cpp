// The verification of legacy runs (see vk_native_verify.h).
#include <algorithm>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/native/vk_native_verify.h"

namespace Vulkan {

namespace {

// The probe keeps its buffers as u64, so the handle is turned into a number that compares with
// them and prints as hex.
u64 HandleOf(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

bool SameImage(const vk::DescriptorImageInfo& a, const vk::DescriptorImageInfo& b) {
    return a.sampler == b.sampler && a.imageView == b.imageView && a.imageLayout == b.imageLayout;
}

} // namespace

// `bound.ud` and `bound.vi` must point at the draw's data, and `buf_offsets` too once a covered
// slot is compared. `probe.ok` is not looked at here.
std::string NativeVerifyDescribe(const NativeProbe& probe, const NativeBound& bound, u64 slot_mask,
                                 bool colour) {
    if (*bound.ud != probe.ud) {
        return "user data";
    }
    // The cap of 40 keeps `i` inside the probe's slot arrays; mask bits past the draw's own buffer
    // count are not compared.
    const size_t slots = std::min<size_t>(40, bound.buffers.size());
    for (size_t i = 0; i < slots; ++i) {
        if ((slot_mask >> i & 1) == 0) {
            continue;
        }
        const vk::DescriptorBufferInfo& drawn = bound.buffers[i];
        const u8 adjust = (*bound.buf_offsets)[i];
        const u64 buffer = HandleOf(drawn.buffer);
        // The adjustment moves the start and leaves the end: offset 0x100, range 0x40 and adjust 4
        // give 0x104 and 0x3c.
        const u64 offset = drawn.offset + adjust;
        const u64 range = drawn.range - adjust;
        if (buffer != probe.slot_buffer[i] || offset != probe.slot_offset[i] ||
            range != probe.slot_size[i]) {
            return fmt::format("buffer {} ({:#x}+{:#x} vs {:#x}+{:#x})", i, buffer, offset,
                               probe.slot_buffer[i], probe.slot_offset[i]);
        }
    }
    const NativeJoinVi& vi = *bound.vi;
    if (vi.stream_count != probe.vi.stream_count || vi.index_buffer != probe.vi.index_buffer ||
        vi.index_offset != probe.vi.index_offset) {
        return fmt::format("index / vertex count (ib {:#x}+{:#x} vs {:#x}+{:#x}, n {} vs {})",
                           vi.index_buffer, vi.index_offset, probe.vi.index_buffer,
                           probe.vi.index_offset, vi.stream_count, probe.vi.stream_count);
    }
    // The stream counts were found equal above, so one count serves both sides.
    for (u32 k = 0; k < std::min<u32>(vi.stream_count, 16); ++k) {
        if (vi.stream_buffer[k] != probe.vi.stream_buffer[k] ||
            vi.stream_offset[k] != probe.vi.stream_offset[k] ||
            vi.stream_stride[k] != probe.vi.stream_stride[k]) {
            return fmt::format("vertex {}", k);
        }
    }
    if (colour) {
        const u32 saved = std::min<u32>(probe.saved_image_count, kNativeProbeImages);
        // Starting from the size test keeps the loop from indexing past the shorter list.
        bool same = bound.images.size() == saved;
        for (u32 i = 0; same && i < saved; ++i) {
            same = SameImage(bound.images[i], probe.saved_images[i]);
        }
        if (!same) {
            return fmt::format("images ({} vs {})", bound.images.size(), saved);
        }
    }
    if (bound.vertex_offset != probe.vertex_offset ||
        bound.instance_offset != probe.instance_offset) {
        return "draw offsets";
    }
    return {};
}

NativeVerifyOutcome NativeVerifyNote(NativeVerifyStats& stats, bool colour,
                                     const std::string& difference) {
    NativeVerifyOutcome outcome;
    ++stats.draws;
    stats.colour += colour ? 1 : 0;
    if (!difference.empty()) {
        // Tests the count before this mismatch: 0 to 15 are logged, the 17th mismatch is only
        // counted.
        outcome.log = stats.mismatches++ < kNativeVerifyLines;
    }
    // `draws` already includes this draw, so the first report comes at draw 262,144 and not at the
    // start.
    outcome.report = stats.draws % kNativeVerifyLogEvery == 0;
    return outcome;
}

} // namespace Vulkan
