// Resource descriptors as GCN shaders read them: the buffer descriptor (V#,
// 4 dwords), the image descriptor (T#, 8 dwords or the 4-dword short form)
// and the sampler descriptor (S#, 4 dwords), read field by field, with the
// sizes derived from them.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/amdgpu/defs/tiling.h"

namespace AmdGpu {

// Destination select of component `component` (0 x to 3 w): dw3 bits 0-11 of
// buffer and image descriptors, three bits each.
constexpr u32 DescriptorDstSel(u32 dw3, u32 component) {
    return (dw3 >> (3 * component)) & 7;
}

// The destination selects (x, y, z, w) remapped for the component order of
// `format`: one-component formats read W as X, the packed formats exchange,
// reverse or rotate their selects.
std::array<u32, 4> RemapSelectsForFormat(DataFormat format, std::array<u32, 4> selects);

// Buffer descriptor (V#).
struct Buffer {
    std::array<u32, 4> dw{};

    // Base address of the null buffer; the sentinel wherever buffers resolve.
    static constexpr u64 kNullBaseAddress = 1;

    static Buffer FromWords(std::span<const u32, 4> words);
    // The null buffer: base address 1, size 0.
    static Buffer Null();

    // 40-bit base address.
    u64 BaseAddress() const {
        return dw[0] | u64{dw[1] & 0xFF} << 32;
    }
    u32 Stride() const {
        return (dw[1] >> 16) & 0x3FFF;
    }
    bool SwizzleEnable() const {
        return dw[1] >> 31;
    }
    u32 NumRecords() const {
        return dw[2];
    }
    u32 DstSelX() const {
        return DescriptorDstSel(dw[3], 0);
    }
    u32 DstSelY() const {
        return DescriptorDstSel(dw[3], 1);
    }
    u32 DstSelZ() const {
        return DescriptorDstSel(dw[3], 2);
    }
    u32 DstSelW() const {
        return DescriptorDstSel(dw[3], 3);
    }
    AmdGpu::NumberFormat GetNumberFormat() const {
        return static_cast<AmdGpu::NumberFormat>((dw[3] >> 12) & 7);
    }
    AmdGpu::DataFormat GetDataFormat() const {
        return static_cast<AmdGpu::DataFormat>((dw[3] >> 15) & 0xF);
    }
    // Element size in bytes (2 << code).
    u32 ElementSize() const {
        return 2u << ((dw[3] >> 19) & 3);
    }
    // Index stride (8 << code).
    u32 IndexStride() const {
        return 8u << ((dw[3] >> 21) & 3);
    }
    bool AddTid() const {
        return (dw[3] >> 23) & 1;
    }
    // 0 for a buffer; anything else marks an image descriptor.
    u32 Type() const {
        return dw[3] >> 30;
    }
    bool IsValid() const {
        return Type() == 0;
    }
    // Size in bytes: records x stride, a stride of 0 counting as 1.
    u64 GetSize() const {
        return u64{NumRecords()} * (Stride() == 0 ? 1u : Stride());
    }
    // This descriptor, or the null buffer (after a debug line) when it is
    // not a buffer descriptor.
    Buffer ValidOrNull() const;
};
static_assert(sizeof(Buffer) == 16);

enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// Image descriptor (T#).
struct Image {
    std::array<u32, 8> dw{};

    static Image FromWords(std::span<const u32, 8> words);
    // The short form of instructions that supply dw0-dw3 only: the pitch is
    // the width and dw5-dw7 are 0.
    static Image FromShortWords(std::span<const u32, 4> words);
    // What an unusable descriptor is replaced by: a 1x1 2D image at address
    // 0, Format8_8_8_8 Unorm (colour) or Format32 Float (depth).
    static Image Null();
    static Image NullDepth();

    // 256-byte aligned base address.
    u64 Address() const {
        return (dw[0] | u64{dw[1] & 0x3F} << 32) << 8;
    }
    u32 MinLod() const {
        return (dw[1] >> 8) & 0xFFF;
    }
    AmdGpu::DataFormat GetDataFormat() const {
        return static_cast<AmdGpu::DataFormat>((dw[1] >> 20) & 0x3F);
    }
    AmdGpu::NumberFormat GetNumberFormat() const {
        return static_cast<AmdGpu::NumberFormat>((dw[1] >> 26) & 0xF);
    }
    u32 Width() const {
        return (dw[2] & 0x3FFF) + 1;
    }
    u32 Height() const {
        return ((dw[2] >> 14) & 0x3FFF) + 1;
    }
    u32 DstSelX() const {
        return DescriptorDstSel(dw[3], 0);
    }
    u32 DstSelY() const {
        return DescriptorDstSel(dw[3], 1);
    }
    u32 DstSelZ() const {
        return DescriptorDstSel(dw[3], 2);
    }
    u32 DstSelW() const {
        return DescriptorDstSel(dw[3], 3);
    }
    u32 BaseLevel() const {
        return (dw[3] >> 12) & 0xF;
    }
    // Last mip level; for the multisampled types log2 of the sample count.
    u32 LastLevel() const {
        return (dw[3] >> 16) & 0xF;
    }
    TileMode GetTileMode() const {
        return static_cast<TileMode>((dw[3] >> 20) & 0x1F);
    }
    bool Pow2Pad() const {
        return (dw[3] >> 25) & 1;
    }
    ImageType GetType() const {
        return static_cast<ImageType>(dw[3] >> 28);
    }
    // Types 8-15 (bit 31 set) are images.
    bool IsImage() const {
        return dw[3] >> 31;
    }
    // dw4 bits 0-12: depth - 1 for Color3D, otherwise the last array slice.
    u32 DepthField() const {
        return dw[4] & 0x1FFF;
    }
    u32 Pitch() const {
        return ((dw[4] >> 13) & 0x3FFF) + 1;
    }
    u32 BaseArray() const {
        return dw[5] & 0x1FFF;
    }
    u32 LastArray() const {
        return (dw[5] >> 13) & 0x1FFF;
    }
    // The image uses the alternative bank configuration.
    bool AltTileMode() const {
        return (dw[6] >> 24) & 1;
    }

    // The destination selects x, y, z, w (0 zero, 1 one, 4-7 source
    // component x-w), remapped for one-component and packed data formats.
    std::array<u32, 4> DestinationSwizzle() const;

    bool IsMultisampled() const {
        return GetType() == ImageType::Color2DMsaa || GetType() == ImageType::Color2DMsaaArray;
    }
    // Derived sizes as the texture cache reads them.
    u32 NumLevels() const;
    u32 NumSamples() const;
    u32 NumLayers() const;
    u32 Depth() const;
    // Bank swizzle of an alternative-tile-mode, macro-tiled image; 0 for
    // any other image.
    u32 BankSwizzle() const;
};
static_assert(sizeof(Image) == 32);

enum class ClampMode : u32 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

enum class DepthCompare : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class Filter : u32 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

enum class MipFilter : u32 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u32 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    White = 2,
    Custom = 3, // from the border-colour buffer entry
};

// Sampler descriptor (S#).
struct Sampler {
    std::array<u32, 4> dw{};

    // Bytes per entry of the border-colour buffer.
    static constexpr u32 kBorderColorEntrySize = 16;

    static Sampler FromWords(std::span<const u32, 4> words);

    ClampMode ClampX() const {
        return static_cast<ClampMode>(dw[0] & 7);
    }
    ClampMode ClampY() const {
        return static_cast<ClampMode>((dw[0] >> 3) & 7);
    }
    ClampMode ClampZ() const {
        return static_cast<ClampMode>((dw[0] >> 6) & 7);
    }
    u32 MaxAnisoRatio() const {
        return (dw[0] >> 9) & 7;
    }
    DepthCompare DepthCompareFunc() const {
        return static_cast<DepthCompare>((dw[0] >> 12) & 7);
    }
    bool ForceUnnormalized() const {
        return (dw[0] >> 15) & 1;
    }
    bool ForceDegamma() const {
        return (dw[0] >> 20) & 1;
    }
    // LODs: unsigned fixed point with 8 fraction bits.
    u32 MinLod() const {
        return dw[1] & 0xFFF;
    }
    u32 MaxLod() const {
        return (dw[1] >> 12) & 0xFFF;
    }
    float MinLodF() const {
        return static_cast<float>(MinLod()) / 256.0f;
    }
    float MaxLodF() const {
        return static_cast<float>(MaxLod()) / 256.0f;
    }
    // LOD bias: signed fixed point with 8 fraction bits.
    s32 LodBias() const {
        return static_cast<s32>(dw[2] << 18) >> 18;
    }
    float LodBiasF() const {
        return static_cast<float>(LodBias()) / 256.0f;
    }
    Filter XyMagFilter() const {
        return static_cast<Filter>((dw[2] >> 20) & 3);
    }
    Filter XyMinFilter() const {
        return static_cast<Filter>((dw[2] >> 22) & 3);
    }
    AmdGpu::MipFilter GetMipFilter() const {
        return static_cast<AmdGpu::MipFilter>((dw[2] >> 26) & 3);
    }
    u32 BorderColorPtr() const {
        return dw[3] & 0xFFF;
    }
    BorderColor BorderColorType() const {
        return static_cast<BorderColor>(dw[3] >> 30);
    }

    // Ratio 0-4 gives 1, 2, 4, 8, 16; larger ratios are fatal.
    u32 MaxAniso() const;
    // Either filter is anisotropic (dw2 bit 21 or 23).
    bool IsAnisotropic() const {
        return (dw[2] >> 21) & 1 || (dw[2] >> 23) & 1;
    }
    // Anisotropy to use on a device: 0 (off) unless the device supports it
    // and a filter asks for it, else MaxAniso() limited by the device.
    float Anisotropy(bool device_supports, float device_max) const;
    // Address of this sampler's custom colour, given the border-colour
    // buffer's base address in 256-byte units.
    u64 BorderColorAddress(u64 buffer_base_256) const {
        return buffer_base_256 * 256 + u64{BorderColorPtr()} * kBorderColorEntrySize;
    }
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu
