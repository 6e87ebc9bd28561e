// The verification of a legacy run (a run without a variant): a draw that
// went the ordinary way while such a run was open is compared with what the
// native join computed for it in its probe, so that verify mode proves that
// a native member would have drawn the same thing. The comparison stops at
// the first difference, which becomes the text of the "NativePass verify
// MISMATCH" line; the counters feed the "NativePass" and "NativeColour"
// statistics lines. Nothing here records or reads guest memory.
#pragma once

#include <array>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

inline constexpr u32 kNativeProbeImages = 64;

// What the native join's probe computed for the draw, and the legacy colour
// opener's image list.
struct NativeProbe {
    bool ok{};
    std::array<u32, 16> ud{};
    NativeJoinVi vi{};
    u32 vertex_offset{};
    u32 instance_offset{};
    std::array<u64, 40> slot_buffer{};
    std::array<u64, 40> slot_offset{};
    std::array<u64, 40> slot_size{};
    u32 saved_image_count{};
    std::array<vk::DescriptorImageInfo, kNativeProbeImages> saved_images{};
};

// What the ordinary binding of the same draw bound.
struct NativeBound {
    const std::array<u32, 16>* ud{};
    std::span<const vk::DescriptorBufferInfo> buffers;
    const std::array<u8, 40>* buf_offsets{};
    const NativeJoinVi* vi{};
    std::span<const vk::DescriptorImageInfo> images;
    u32 vertex_offset{};
    u32 instance_offset{};
};

// The first difference between the probe and the bound draw, in the order
// user data, covered buffer slots (`slot_mask`), index and vertex count,
// vertex streams, images (colour runs only), draw offsets; empty when they
// agree.
std::string NativeVerifyDescribe(const NativeProbe& probe, const NativeBound& bound, u64 slot_mask,
                                 bool colour);

// The verification's counters (they only grow).
struct NativeVerifyStats {
    u64 draws{};
    u64 mismatches{};
    u64 colour{};
};
inline constexpr u32 kNativeVerifyLines = 16;
inline constexpr u64 kNativeVerifyLogEvery = u64{1} << 18;
// What the caller does after a compared draw.
struct NativeVerifyOutcome {
    bool log{};    // log the difference (the first 16 only)
    bool report{}; // the statistics are due (every 262,144th compared draw)
};
// Counts one compared draw of a run of kind `colour` with its difference
// (empty: alike).
NativeVerifyOutcome NativeVerifyNote(NativeVerifyStats& stats, bool colour,
                                     const std::string& difference);

} // namespace Vulkan
