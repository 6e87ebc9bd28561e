// The draw path's decisions as pure functions of the register file: the
// class of a draw (ordinary or one of the surface operations the console's
// colour and depth blocks perform as draws), which render-target slots a
// draw uses, the push data's viewport and user-data words, the draw's
// offsets and instance count, and the estimates and signatures of the draw
// packets and occlusion queries. The rasterizer applies them; tests feed
// them register files directly.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace AmdGpu {
struct Regs;
}
namespace Shader {
struct Info;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace Vulkan {

// The class of a draw, one byte.
enum class DrawClass : u8 {
    Ordinary = 0,
    EliminateFastClear = 1,
    FmaskDecompress = 2,
    Resolve = 3,
    PrimitiveTypeNone = 4,
    DepthCopy = 5,
    StencilCopy = 6,
    DepthStencilCopy = 7,
    DlssResolve = 8,
};
std::string_view DrawClassName(DrawClass c);

// The upscaler's registered pixel shaders and whether its resolve hook is
// armed (the device is ready, the user wants it and its inputs were seen).
struct UpscalerHooks {
    u64 resolve_ps{};
    u64 skip_ps{};
    bool armed{};
};

namespace DrawRules {

// No image in a target slot.
inline constexpr u32 kNoImage = 0xFFFFFFFF;

// CB_COLOR_CONTROL's mode (bits 4-6).
u32 ColorControlMode(const AmdGpu::Regs& regs);
// DB_RENDER_OVERRIDE forces a depth (stencil) copy from the read to a
// different write surface.
bool DepthCopyRequested(const AmdGpu::Regs& regs);
bool StencilCopyRequested(const AmdGpu::Regs& regs);
// SPI_SHADER_PGM_LO_PS as a 40-bit code address.
u64 PixelShaderAddress(const AmdGpu::Regs& regs);
// The draw's class: the first matching row of the class table.
DrawClass Classify(const AmdGpu::Regs& regs, const UpscalerHooks& hooks);

// ORVANE_EMPTY_DRAWS: first character minus '0' (0 when unset). Mode 2
// skips draws of VGT_NUM_INDICES 0.
int EmptyDrawsMode(const char* value);
bool SkipsEmpty(int mode, const AmdGpu::Regs& regs);

// Colour slot i of a pipeline whose key has `mrt_mask`: the colour block
// draws (mode not 0), the target mask's field is not 0, the buffer has a
// base and a format, and the mask names the slot.
bool ColorSlotUsed(const AmdGpu::Regs& regs, u32 slot, u32 mrt_mask);
// The slots a draw looks at: 0 up to the highest bit of the mask.
u32 ColorSlotCount(u32 mrt_mask);
// The depth target is used for depth (enabled, read base, Z format) or for
// stencil (enabled, read base, stencil format).
bool DepthTargetUsed(const AmdGpu::Regs& regs);

// The push data's first four words: viewport 0's x offset, y offset, x
// scale, y scale where PA_CL_VTE_CNTL enables them, else 0, 0, 1, 1.
std::array<float, 4> ViewportWords(const AmdGpu::Regs& regs);
// The push data of a draw before its stages' words: the viewport words,
// every other byte zero.
PushData FreshPushData(const AmdGpu::Regs& regs);
// FreshPushData written over `push` in place (no block copied after it).
void ResetPushData(PushData& push, const AmdGpu::Regs& regs);
// The number of set bits of `mask`, inline: the build targets x86-64
// without the POPCNT instruction, where std::popcount is a library call.
constexpr u32 CountBits(u32 mask) {
    mask = mask - ((mask >> 1) & 0x55555555u);
    mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0Fu;
    return (mask * 0x01010101u) >> 24;
}

// Appends the user-data words the stage reads (its `ud_mask`, in register
// order) at the bindings' user-data position and advances it; at most 16
// words in all. False when they do not fit.
bool PushUserData(const Shader::Info& info, Shader::Backend::Bindings& bindings, PushData& push);

// The draw's vertex offset (VGT_INDX_OFFSET, else the fetch program's
// vertex-offset user-data register when the register is 0) and first
// instance (its instance-offset register, else 0).
struct DrawOffsets {
    s32 vertex_offset{};
    u32 first_instance{};
};
DrawOffsets ReadDrawOffsets(const AmdGpu::Regs& regs, const Shader::Gcn::FetchShaderData* fetch,
                            std::span<const u32> user_data);
// VGT_NUM_INSTANCES, 1 when it is 0.
u32 InstanceCount(const AmdGpu::Regs& regs);

// A draw packet's size estimate beyond its fixed part: 80 bytes per
// barrier, then the bindings (8 bytes each), buffer infos and image infos
// (24 bytes each), each rounded up to 16.
u64 PacketPayloadEstimate(u64 barriers, u64 bindings, u64 buffer_infos, u64 image_infos);
// A packet whose estimate plus its 192-byte head exceeds the recording
// worker's 32 KiB.
bool PacketOversize(u64 estimate);
// The legacy emission's size estimate of one draw (barrier and push
// records, the descriptor writes).
u64 LegacyEstimate(u64 barriers, std::span<const PacketBinding> bindings);

// The occlusion signature of a draw with `pipeline_handle` in the
// registers' depth and colour-0 targets and depth control.
u64 OcclusionSignature(u64 pipeline_handle, const AmdGpu::Regs& regs);

// The region of a depth-stencil copy of layers [first, first + count) of
// level 0: the extent is the smaller of both images' in each dimension, so
// that a source smaller than the destination is never read past its end.
vk::ImageCopy DepthCopyRegion(vk::Extent2D source, vk::Extent2D destination,
                              vk::ImageAspectFlags aspect, u32 first, u32 count);

// An indirect draw: Vulkan's argument records (VkDrawIndexedIndirectCommand,
// 20 bytes, or VkDrawIndirectCommand, 16) read by the GPU from guest memory,
// checked against what vkCmdDraw*Indirect* take. What the device allows:
// its maxDrawIndirectCount (1 without multiDrawIndirect) and whether it
// has the count-buffer forms (drawIndirectCount).
struct IndirectLimits {
    u32 max_draw_count{};
    bool count_buffer{};
};
// Why an indirect draw is not recorded (None: it is). Empty is a draw of no
// records, dropped without a message; the others are refusals.
enum class IndirectRefusal : u8 {
    None,
    Empty,
    NoCountBuffer, // a count address on a device without the count forms
    TooMany,       // more draws than the device's maxDrawIndirectCount
    Stride,        // several records a stride apart that is not a multiple of
                   // 4 or is shorter than a record
    Range,         // the records span more than the buffer cache's 32 bits
    Address,       // the records are not wholly in the guest address space
                   // [1, 2^40) (0 or wrapping included)
    Alignment,     // the records or the count not on a 4-byte boundary
    CountAddress,  // the count is not in the guest address space
};
inline constexpr size_t kIndirectRefusals = static_cast<size_t>(IndirectRefusal::CountAddress) + 1;
std::string_view IndirectRefusalName(IndirectRefusal refusal);
struct IndirectPlan {
    IndirectRefusal refusal{};
    u64 arguments{}; // address of the first record (address + offset)
    u32 size{};      // bytes the GPU may read: (max_count - 1) * stride + a record
    u32 stride{};    // the stride to record: the packet's, or a record's when
                     // at most one record is read (the stride is then unused
                     // and the count forms want at least a record's)
};
// Every product and sum in 64 bits: counts up to 2^32 - 1 and strides up to
// 2^32 - 1 overflow nothing. Whether the range is mapped is the caller's
// question.
IndirectPlan PlanIndirectDraw(bool indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, const IndirectLimits& limits);

// The counts of an indirect draw's records that the CPU cannot vouch for
// (a shader wrote them, or they pass what the draw can read) are bounded
// before the GPU reads them, by the clamp pass on the GPU and by these
// functions on the CPU, which check and test the same rule:
// - an indexed record's first index and index count by the indices the
//   draw may read;
// - a non-indexed record's vertex count by the vertex records its shader
//   fetches past the first vertex (the largest per-vertex buffer: every
//   vertex past it reads 0 in every attribute), or by kDrawVertexCap when
//   it fetches none per vertex;
// - either record's instance count so that its vertices times its
//   instances stay within kDrawWorkCap (at least one instance is kept).
// The caps lie far beyond what one draw of a game does on the console
// (16.7M vertices is many frames of its vertex rate) and keep a count of
// 2^32-1 from holding the GPU for seconds or, with as many instances, for
// good. A first instance needs no bound: it only offsets what is fetched.
inline constexpr u32 kDrawVertexCap = 1u << 24;
inline constexpr u32 kDrawWorkCap = 1u << 24;
struct PlainDrawBounds {
    u32 vertices = kDrawVertexCap; // the vertex count's bound
    bool past_first = false;       // vertices is a record count from vertex 0:
                                   // the bound is the records past the first
    u32 work = kDrawWorkCap;       // vertices times instances
};
// The bounds of a non-indexed draw whose vertex stage fetches with `fetch`
// (null: no fetch) and the V# tables `user_data` names. With `mapped` (the
// guest bytes mapped from an address, at most a length: what the vertex
// buffers are bound with), a buffer's records end where its mapped bytes
// do: a V# of 2^32-1 records over a few mapped pages binds those pages, and
// every vertex past them reads 0, so they do not lift the bound to 2^32-1
// vertices. Without it every record counts.
using MappedBytes = u64 (*)(u64 address, u64 length);
PlainDrawBounds PlainBounds(const Shader::Gcn::FetchShaderData* fetch,
                            std::span<const u32> user_data, MappedBytes mapped = nullptr);
// A record bounded: {vertex count, instance count, first vertex, first
// instance} and {index count, instance count, first index, vertex offset,
// first instance}.
std::array<u32, 4> BoundPlainRecord(const std::array<u32, 4>& record,
                                    const PlainDrawBounds& bounds);
std::array<u32, 5> BoundIndexedRecord(const std::array<u32, 5>& record, u32 indices,
                                      u32 work = kDrawWorkCap);
// The instances a record of `count` vertices (or indices) keeps.
u32 BoundInstances(u32 instances, u32 count, u32 work);
// How many of `records` records `stride` bytes apart the clamp pass takes
// when the first lies `lead` bytes into the range it binds: its copy holds
// at most `max_bytes` (`record_bytes` each) and the range it reads at most
// `max_range` bytes. A draw of more records than that draws the records
// taken (the rest would reach the GPU with their counts as a shader wrote
// them); 0 when not even one fits.
u32 ClampRecordsTaken(u32 records, u32 stride, u32 record_bytes, u64 lead, u64 max_range,
                      u64 max_bytes);

// Per-thread counter of ORVANE_FLUSH_EVERY_DRAWS: true every `every`-th
// step (never when `every` is 0).
struct FlushEvery {
    u32 every{};
    u32 count{};
    bool Step() {
        if (every == 0 || ++count < every) {
            return false;
        }
        count = 0;
        return true;
    }
};

// The no-particles skip (ORVANE_NO_PARTICLES): a draw whose present
// stages hold both the particle pixel shader (hardware stage 0) and the
// particle export shader (hardware stage 3), by program hash.
inline constexpr u64 kParticlePixelHash = 0x24DAD4BE;
inline constexpr u64 kParticleExportHash = 0xBBD2D927;
bool IsParticleDraw(std::span<const Shader::Info* const> stages);
// Whether the `count`th skipped particle draw is reported: a power of two or
// a multiple of 262,144.
bool NoParticlesReportDue(u64 count);

} // namespace DrawRules
} // namespace Vulkan
