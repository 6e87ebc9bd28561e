// Native colour variants: the native draw path carried over to textured
// draws. Both stages of a pipeline are recompiled in native-emit mode; the
// vertex stage pulls its attributes itself, so a pipeline has one variant
// per vertex-input layout, in four slots of its own. This unit holds the
// rules PipelineCache::PrepareNativeColourLocked applies (eligibility, the
// layout key, the format records, the claim throttle, the draw-id
// location, the fetch-shader value classes), the slots every thread reads,
// and the claim counters.
//
// Reading the slots (draw path, any thread): compute the draw's layout key
// with NativeColourLayoutKey (or AmdGpu::CpSplit::VertexInputsHash, OR 1)
// and ask `pipeline.native_colour.VariantFor(key)`: the built variant, or
// null while it is claimed, compiling, refused or absent. Every slot word is
// an atomic: the compiler thread fills them without the cache's lock.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct Buffer;
}

namespace Vulkan {

class GraphicsPipeline;
struct NativeVariantSwitches;
using StageInfos = std::array<const Shader::Info*, 6>;

inline constexpr u32 kNativeColourSlots = 4;
// Permutation number of the recompiled stages in shader dumps ("NC").
inline constexpr size_t kNativeColourPermutation = 0x4E43;
// At most one slot claim per this many nanoseconds per cache.
inline constexpr u64 kNativeColourClaimGapNs = 2'000'000;
// Refusals are logged while the cache's message counter is below this; the
// not-pulled and records-binding lines while it is below the second.
inline constexpr u32 kNativeColourRefusalLines = 2000;
inline constexpr u32 kNativeColourFormatLines = 96;

// Diagnostic bits of ORVANE_NATIVE_COLOUR_DIAG.
namespace NativeColourDiag {
inline constexpr u64 kPackedNotPulled = 0x2;
inline constexpr u64 kNarrowRefusesBoth = 0x4;
inline constexpr u64 kFormattedRefuses = 0x8;
inline constexpr u64 kNarrowRefusesVertex = 0x20;
inline constexpr u64 kNarrowRefusesFragment = 0x40;
inline constexpr u64 kPackedFetched = 0x80;
inline constexpr u64 kAllFetched = 0x100;
inline constexpr u64 kFetched8 = 0x200;
inline constexpr u64 kFetched16 = 0x400;
inline constexpr u64 kFetched32 = 0x800;
inline constexpr u64 kCompare = 0x1000;
} // namespace NativeColourDiag

// A pipeline's colour state.
enum NativeColourState : u8 {
    kColourUnchecked = 0,
    kColourEligible = 1,
    kColourRefused = 2,
};
// A slot's state.
enum NativeColourSlotState : u8 {
    kSlotClaimed = 0, // claimed or compiling (built once `variant` is set)
    kSlotRefused = 2,
};

// One colour-variant slot. The key is written by the preparing thread
// before the job is queued; the variant, set variant and state by the
// compiler thread; draws read all four at any time.
struct NativeColourSlot {
    std::atomic<u64> key{0}; // 0: free; keys always have bit 0 set
    std::atomic<GraphicsPipeline*> variant{nullptr};
    std::atomic<u8> state{kSlotClaimed};
    std::atomic<GraphicsPipeline*> set_variant{nullptr};
};

// The colour-variant part of a graphics pipeline.
struct NativeColourVariants {
    std::atomic<u8> state{kColourUnchecked};
    // Refused as "untextured".
    std::atomic<bool> untextured{false};
    // The latest refusal of this pipeline (a constant text), null for none.
    std::atomic<const char*> refusal{nullptr};
    std::array<NativeColourSlot, kNativeColourSlots> slots;

    // The slot claimed for `key`, or null.
    const NativeColourSlot* Find(u64 key) const;
    NativeColourSlot* Find(u64 key);
    // The built variant of `key`, or null.
    GraphicsPipeline* VariantFor(u64 key) const;
    // No slot is free.
    bool AllTaken() const;
    // At least one slot holds a built variant.
    bool AnyBuilt() const;
};

// The layout key of a vertex-input layout (a cheap FNV-style hash of each
// attribute's format, stride, divisor, location and instance mode), bit 0
// set. The same as AmdGpu::CpSplit::VertexInputsHash OR 1.
u64 NativeColourLayoutKey(std::span<const AmdGpu::CpSplit::VertexAttributeDerived> attributes);
u64 NativeColourLayoutKey(const AmdGpu::CpSplit::VertexInputsDerived& derived);

// False when a draw with these vertex inputs should wait for a colour
// variant of `pipeline` still to be built: unchecked pipelines wait,
// refused ones do not, eligible ones wait while their layout has no slot
// and a slot is free.
bool NativeColourReady(const GraphicsPipeline* pipeline,
                       const AmdGpu::CpSplit::VertexInputsDerived& derived);
// The same over a pipeline's colour part (null: no pipeline).
bool NativeColourReady(const NativeColourVariants* colour,
                       const AmdGpu::CpSplit::VertexInputsDerived& derived);

// The pulled form of a Vulkan vertex format: conversion kind, bits per
// component (0 for packed 10:10:10:2) and component count; nothing when
// the format is not pulled.
struct NativeColourFormat {
    u8 kind;
    u8 bits;
    u8 components;
    bool operator==(const NativeColourFormat&) const = default;
};
std::optional<NativeColourFormat> NativeColourFormatOf(vk::Format format);

// Conversion kinds of the attribute records.
namespace NativeColourKind {
inline constexpr u8 kFloat32 = 1;
inline constexpr u8 kUint32 = 2;
inline constexpr u8 kSint32 = 3;
inline constexpr u8 kHalf = 4;
inline constexpr u8 kUnorm = 5;
inline constexpr u8 kSnorm = 6;
inline constexpr u8 kUint = 7;
inline constexpr u8 kSint = 8;
inline constexpr u8 kUscaled = 9;
inline constexpr u8 kSscaled = 10;
} // namespace NativeColourKind

// The `fetch_mask` bit an attribute of this form takes under the diagnostic
// bits (it then keeps its ordinary vertex input).
bool NativeColourKeepsFetch(const NativeColourFormat& format, u64 diag);

// The once-per-2-ms claim throttle of a cache. The first claim is always
// allowed.
class NativeColourThrottle {
public:
    // True (and the claim time becomes `now_ns`) when 2 ms have passed.
    bool TryClaim(u64 now_ns);

private:
    u64 last_ns{};
    bool claimed{};
};

// The switches and facts eligibility reads.
struct NativeColourRules {
    u64 diag{};
    bool untextured{}; // ORVANE_NATIVE_COLOUR_UNTEXTURED
    bool fs_patched{}; // a shader patch exists for the fragment program
    bool vs_patched{}; // ... for the vertex program
    bool ssr_dither{}; // Vulkan::SsrDitherEnabled
    bool ring{};       // Shader::g_native_ring
    u32 page_table{};  // Shader::g_native_pt
    u32 second_vbuf{}; // Shader::g_vbuf2
    static NativeColourRules FromStartup();
};
// The fragment program kept off the colour path while the SSR dither is on.
inline constexpr u64 kNativeColourSsrDitherHash = 0x204F45FE;

// Why a pipeline of these stages cannot have colour variants: "stages",
// "no vs / ps", "shader patch", "ssr dither", "extra stage", "untextured",
// the stage checks' reasons ("dma", "buffer count", "buffer type",
// "buffer written", "buffer formatted (diag)", "buffer narrow loads (diag)",
// "buffer load width", "image written"), "buffer count" for the whole
// pipeline; empty when it can. `untextured` is set for that refusal.
std::string_view NativeColourRefusal(u32 vgt_shader_stages_en, const StageInfos& infos,
                                     const NativeColourRules& rules, bool& untextured);

// ORVANE_NATIVE_COLOUR_BISECT: mask, optionally ":" and value.
struct NativeColourBisect {
    u64 mask{};
    u64 value{};
};
std::optional<NativeColourBisect> ParseNativeColourBisect(const char* text);

// The draw-id varying's location: two past the highest output parameter
// of the vertex stage or input parameter of the fragment stage; nothing
// when it would be 30 or more.
std::optional<u32> NativeColourDrawIdLocation(s32 highest_vs_output, s32 highest_fs_input);

// Value classes of the fetch-shader check: a record kind's and a buffer
// descriptor's formats must agree.
enum class NativeColourClass : u8 { Float, Unsigned, Signed };
NativeColourClass NativeColourClassOfKind(u8 kind);
NativeColourClass NativeColourClassOfSharp(const AmdGpu::Buffer& sharp);

// The bindings the variant appends after the pipeline's own `t`.
struct NativeColourBindings {
    u32 records{};
    u32 vertex_buffer{};
    u32 compare{}; // kNone without the comparison
    u32 table{};
    u32 page_report{};
    u32 second_vertex_buffer{};
    static constexpr u32 kNone = ~0u;
};
NativeColourBindings NativeColourBindingsOf(u32 t, u64 diag, bool ring, u32 page_table,
                                            u32 second_vbuf);

// What the bindless decision reads besides the two stages.
struct NativeColourBindlessFacts {
    // The Instance's native-bindless mode is on and the tables are ready
    // (the specified tables or the small table).
    bool tables_ready{};
    // ORVANE_NATIVE_BINDLESS_VS: vertex stages may read the tables.
    bool vertex_tables{};
    // Shader::g_bl_img_max and Shader::g_bl_smp_max.
    u32 block_images{};
    u32 block_samplers{};
};
// The bindless decision of a colour variant: empty when its stages take
// their images and samplers from the tables, else the first failing reason
// ("support / stages", "vs images / samplers", "fs > image / sampler slots",
// "vs image written / atomic / mip fallback", "fs image written / atomic",
// "fs mip fallback").
std::string_view NativeColourBindlessRefusal(const Shader::Info& vs, const Shader::Info& fs,
                                             const NativeColourBindlessFacts& facts);

// The native-emit record of a colour variant, the attribute records and
// fetch mask left to the caller.
Shader::NativeEmit NativeColourEmit(u32 t, u64 diag, u32 draw_id_location, u32 vs_hash_low,
                                    bool bindless, const NativeVariantSwitches& switches,
                                    u32 second_vbuf);

// The claim counters (printed with the rasterizer's statistics).
enum NativeColourClaim : size_t {
    kClaimed,
    kRefusedWithReason,
    kVertexFormat,
    kRecordsBinding,
    kPushed,
    kBuilt,
    kBuiltWithoutPush,
    kKeptAsSetVariants,
    kNativeColourClaimCount,
};
extern std::array<std::atomic<u64>, kNativeColourClaimCount> g_nc_claims;

// "Built" lines of the compiler: the first 64 completions, then every 64th.
constexpr bool NativeColourBuiltLogged(u32 completions) {
    return completions <= 64 || completions % 64 == 0;
}

} // namespace Vulkan
