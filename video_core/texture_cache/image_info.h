// VideoCore::ImageInfo: the description of one guest image (where its bytes
// lie, how many, how they are laid out, which host format stands for its
// texels), built from a texture descriptor, a colour target, a depth target
// or a video-out buffer. Values only: copied, compared field by field.
#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/amdgpu/defs/tiling.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace AmdGpu {

// A depth target's register block DB_Z_INFO .. DB_DEPTH_SLICE.
struct DepthBuffer {
    std::array<u32, 8> regs{};

    // Z info: format (0 invalid, 3 32-bit float), log2 samples, tile mode
    // index, tile-surface enable.
    u32 ZFormat() const {
        return regs[0] & 3;
    }
    u32 NumSamplesLog2() const {
        return (regs[0] >> 2) & 3;
    }
    u32 TileModeIndex() const {
        return (regs[0] >> 20) & 7;
    }
    bool TileSurfaceEnable() const {
        return (regs[0] >> 29) & 1;
    }
    u32 StencilFormat() const {
        return regs[1] & 1;
    }
    u64 ZReadAddress() const {
        return u64{regs[2]} << 8;
    }
    u64 StencilReadAddress() const {
        return u64{regs[3]} << 8;
    }
    u64 ZWriteAddress() const {
        return u64{regs[4]} << 8;
    }
    u64 StencilWriteAddress() const {
        return u64{regs[5]} << 8;
    }
    u32 PitchTileMax() const {
        return regs[6] & 0x7FF;
    }
    u32 HeightTileMax() const {
        return (regs[6] >> 11) & 0x7FF;
    }
    u32 SliceTileMax() const {
        return regs[7] & 0x3FFFFF;
    }
};

// DB_DEPTH_VIEW and DB_DEPTH_CONTROL as the depth view reads them.
struct DepthView {
    u32 raw = 0;
    u32 SliceStart() const {
        return raw & 0x7FF;
    }
    u32 SliceMax() const {
        return (raw >> 13) & 0x7FF;
    }
};
struct DepthControl {
    u32 raw = 0;
    bool DepthWriteEnable() const {
        return (raw >> 2) & 1;
    }
};

// The colour-target words beyond those the register file's view names.
inline u32 ColorPitchTileMax(const ColorBuffer& cb) {
    return cb.regs[1] & 0x7FF;
}
inline u32 ColorSliceTileMax(const ColorBuffer& cb) {
    return cb.regs[2] & 0x3FFFFF;
}
inline u32 ColorSliceStart(const ColorBuffer& cb) {
    return cb.regs[ColorBuffer::kView] & 0x7FF;
}
inline u32 ColorSliceMax(const ColorBuffer& cb) {
    return (cb.regs[ColorBuffer::kView] >> 13) & 0x7FF;
}
inline bool ColorFastClear(const ColorBuffer& cb) {
    return (cb.Info() >> 13) & 1;
}
inline bool ColorCompression(const ColorBuffer& cb) {
    return (cb.Info() >> 14) & 1;
}
inline u32 ColorTileModeIndex(const ColorBuffer& cb) {
    return cb.regs[ColorBuffer::kAttrib] & 0x1F;
}
inline u64 ColorCmaskAddress(const ColorBuffer& cb) {
    return u64{cb.regs[ColorBuffer::kCmask]} << 8;
}
inline u64 ColorFmaskAddress(const ColorBuffer& cb) {
    return u64{cb.regs[9]} << 8;
}

} // namespace AmdGpu

namespace VideoCore {

// Largest guest image the cache takes (bytes); a description beyond it is
// refused like any other unusable descriptor.
inline constexpr u64 kMaxGuestImageBytes = 0xFFFFFFFFull;

struct ImageInfo {
    struct Props {
        u8 is_volume : 1 = 0;
        u8 is_tiled : 1 = 0;
        u8 is_pow2_padded : 1 = 0;
        u8 is_block_compressed : 1 = 0;
        u8 is_depth : 1 = 0;
        u8 has_stencil : 1 = 0;
        u8 reserved : 2 = 0;
        bool operator==(const Props&) const = default;
    };
    struct MipInfo {
        u32 size = 0;
        u32 pitch = 0;
        u32 height = 0;
        u32 offset = 0;
        bool operator==(const MipInfo&) const = default;
    };
    static constexpr u32 kMaxLevels = 16;

    ImageInfo() = default;
    // A texture bound to a shader. A descriptor the cache cannot describe
    // (reserved tile mode, unknown format or type, more than 8 samples, a
    // size beyond kMaxGuestImageBytes) is replaced by the null image after
    // one line per kind.
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    // The same, from the descriptor and the resource's depth use.
    ImageInfo(const AmdGpu::Image& image, bool is_depth);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address,
              AmdGpu::CbDbExtent hint, bool write_buffer);
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address);

    // Recomputes `mips` and `guest_size` from the other fields.
    void UpdateSize();
    // Level of `other` this single-level description stands for, or -1.
    s32 MipOf(const ImageInfo& other) const;
    // Slice of `other`'s level `mip` this description stands for, or -1.
    s32 SliceOf(const ImageInfo& other, s32 mip) const;

    bool operator==(const ImageInfo&) const = default;

    u64 cmask_address = 0;
    u64 fmask_address = 0;
    u64 htile_address = 0;
    u32 htile_clear_mask = 0xFFFFFFFF;
    Props props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    u32 levels = 1;
    u32 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, kMaxLevels> mips{};
    u64 guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tiling = false;
    u64 stencil_address = 0;
    u32 stencil_size = 0;

private:
    friend AmdGpu::Image UsableDescriptor(const AmdGpu::Image& image, bool is_depth);
    void BuildTexture(const AmdGpu::Image& image, bool is_depth);
};

// The descriptor itself, or the null image (the null depth image for a
// depth use) when the cache cannot describe it: a reserved tile mode, a
// format without a host format, an image type below Color1D, more than 8
// samples, a depth use of a format other than R16Unorm, R32Uint and
// R32Sfloat, or more than kMaxGuestImageBytes. One warning per kind.
AmdGpu::Image UsableDescriptor(const AmdGpu::Image& image, bool is_depth);
// Forgets which kinds were warned of: the next of each kind warns again
// (for a test that reads the warnings after others in its process).
void ForgetLoggedRefusals();

// Alignment of a macro-tiled level (width, height in elements) for
// (alternative table, samples, tile mode, bits per element); {0, 0} for a
// tile mode that is not macro tiled. Samples above 8 are fatal.
std::pair<u32, u32> GetMacroTileExtents(bool alt_tiling, u32 num_samples, AmdGpu::TileMode mode,
                                        u32 num_bits);

// Whether level `level` of `info`, of a macro-tiled mode, is laid out
// 1D-tiled (as UpdateSize lays it out): a level past the first whose own
// pitch or height in elements, before any alignment, is below the macro
// tile's. Its aligned pitch and height may still reach the macro tile's,
// so they do not tell. False for every other mode and for level 0.
bool IsLevelTiled1D(const ImageInfo& info, u32 level);

// The host format of a descriptor's (data, number) format pair after the
// texture cache's remaps; nullopt when the pair has no host format.
// `color_target` applies the colour-target variant, `storage` turns Srgb
// into Unorm (a written view).
std::optional<vk::Format> DescriptorSurfaceFormat(AmdGpu::DataFormat dfmt,
                                                  AmdGpu::NumberFormat nfmt, bool color_target,
                                                  bool storage = false);
// R16Unorm -> D16Unorm, R32Uint and R32Sfloat -> D32Sfloat; nullopt for any
// other format.
std::optional<vk::Format> PromoteFormatToDepth(vk::Format format);

// Whether an image of format `lhs` may stand for an image or view of format
// `rhs` (not symmetric).
bool IsVulkanFormatCompatible(vk::Format lhs, vk::Format rhs);

} // namespace VideoCore
