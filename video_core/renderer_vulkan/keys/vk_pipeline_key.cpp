/*
 * Turns the guest's register file into the graphics pipeline key and the per-stage runtime
 * records. GraphicsKeyFirstPass clears the key and fills depth, primitive and colour formats; the
 * caller must then set the attachment count and mrt_mask before GraphicsKeySecondPass settles
 * blending, write masks and sample counts. FillStageRuntimeInfo then reads a stage's registers,
 * and for the fragment stage the key's colour formats. StageInputMemo keeps the words such a fill
 * read, so that equal inputs can be recognised later, and the plain-draw functions do the same for
 * a fixed table of register ranges. Compute records come from the dispatch's own program
 * registers.
 */
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "common/switches.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;

// `count` must stay below 32, as a shift by 32 is undefined. Bits(0xAD, 5, 3) is 5.
u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

bool Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

// Reversed packed formats in their canonical order.
u32 CanonicalDataFormat(u32 data) {
    switch (data) {
    case 7:
        return 6;
    case 18:
        return 17;
    case 8:
        return 9;
    default:
        return data;
    }
}

// A colour target's (data, number) pair as the key stores it.
std::pair<AmdGpu::DataFormat, AmdGpu::NumberFormat> TargetFormats(const AmdGpu::ColorBuffer& cb) {
    // The data format is made canonical first because the number remap below depends on it.
    const u32 data = CanonicalDataFormat(static_cast<u32>(cb.GetDataFormat()));
    const u32 raw_number = static_cast<u32>(cb.GetNumberFormat()); // sRGB already 9
    return {static_cast<AmdGpu::DataFormat>(data), RemapTargetNumberFormat(raw_number, data)};
}

// A target written with a reserved data format, or a number type its format
// has no host format for, cannot be drawn to: it is left out of the key (the
// draw's target lookup refuses the draw), never handed to the pipeline.
bool TargetHasHostFormat(const AmdGpu::ColorBuffer& cb) {
    const auto [data, number] = TargetFormats(cb);
    if (LiverpoolToVK::FindSurfaceFormat(data, number)) {
        return true;
    }
    // The flag is shared by all threads and guards nothing but the message, so relaxed order is
    // enough.
    static std::atomic_flag logged;
    if (!logged.test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING(Render_Vulkan,
                    "Colour target with data format {} and number type {} has no host format: "
                    "left out of the pipeline (logged once)",
                    static_cast<u32>(cb.GetDataFormat()), (cb.Info() >> 8) & 7);
    }
    return false;
}

// The register test comes first, so an unbound target neither reaches the format lookup nor uses
// up the single warning. Both key passes ask this same question and therefore skip the same
// targets for the same registers.
bool TargetValid(const AmdGpu::Regs& regs, u32 i) {
    return ColorTargetWritten(regs, i) && TargetHasHostFormat(regs.GetColorBuffer(i));
}

const bool kMixedSamplesLog = Common::Switch::Flag(Common::Switch::Env("ORVANE_MIXED_SAMPLES_LOG"));

// The copy program's words for the shader dump, read within mapped memory.
std::vector<u32> ReadProgramWords(u64 address, u32 dwords) {
    // The size is cut to what is mapped and then rounded down to whole words: 10 readable bytes
    // give 8, that is two words.
    const u64 bytes = Core::Memory()->TryClampRangeSize(address, u64{dwords} * 4) & ~u64{3};
    std::vector<u32> words(bytes / 4);
    if (!AmdGpu::GuestMemory::Read(address, words.data(), bytes)) {
        // A failed read yields an empty program, not a buffer of zeros that would look like code.
        words.clear();
    }
    return words;
}

} // namespace

// Maps a target's number type to one its data format can use; `data` must already be canonical.
// Type 0 on format 4 becomes 4, while type 0 on format 10 stays 0. Types without a case, such as
// sRGB's 9, pass through unchanged.
AmdGpu::NumberFormat RemapTargetNumberFormat(u32 number, u32 data) {
    switch (number) {
    case 0: // Unorm: 32-bit channels are read as integers
        return static_cast<AmdGpu::NumberFormat>(
            (data == 4 || data == 11 || data == 13 || data == 14) ? 4 : 0);
    case 2: // Uscaled
        return AmdGpu::NumberFormat::Uint;
    case 3: // Sscaled
    case 6: // SnormNz
        return AmdGpu::NumberFormat::Sint;
    case 7: // Float: 8-bit floats are integers
        return static_cast<AmdGpu::NumberFormat>(data == 1 ? 4 : 7);
    default:
        return static_cast<AmdGpu::NumberFormat>(number);
    }
}

// The target mask holds four bits per target: target 2 is written when any of bits 8 to 11 is set.
// A bound target with an empty nibble counts as unwritten.
bool ColorTargetWritten(const AmdGpu::Regs& regs, u32 i) {
    const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
    return cb.Base() != 0 && cb.GetDataFormat() != AmdGpu::DataFormat::FormatInvalid &&
           Bits(regs[Reg::CbTargetMask], 4 * i, 4) != 0;
}

// The registers hold the address in units of 256 bytes, high word at a fixed distance from the low
// one. A low word of 0x123400 with a zero high word gives 0x12340000; the result is cut to 48
// bits.
u64 ProgramAddress(const AmdGpu::Regs& regs, u32 pgm_lo) {
    const u64 pair = u64{regs[pgm_lo + Reg::PgmHiFromLo]} << 32 | regs[pgm_lo];
    return (pair << 8) & ((u64{1} << 48) - 1);
}

// Fills what the registers alone decide. `db_bound` and `color_disabled` are results that the
// second pass needs unchanged. The attachment count and mrt_mask are left zero, and with a zero
// count the second pass does nothing.
void GraphicsKeyFirstPass(const AmdGpu::Regs& regs, GraphicsPipelineKey& key, bool& db_bound,
                          bool& color_disabled) {
    key = {};
    // The assignment need not clear padding between fields; the memset does, so no stray bytes
    // enter the key.
    std::memset(static_cast<void*>(&key), 0, sizeof(key));

    const u32 z_info = regs[Reg::DbZInfo];
    const u32 stencil_info = regs[Reg::DbStencilInfo];
    const bool z_read = regs[Reg::DbZReadBase] != 0;
    const bool stencil_read = regs[Reg::DbStencilReadBase] != 0;
    // Depth or stencil alone is enough to bind the target, but each needs both a read address and
    // a format.
    db_bound = (z_read && Bits(z_info, 0, 2) != 0) || (stencil_read && Bit(stencil_info, 0));

    u32 depth_format = z_read ? Bits(z_info, 0, 2) : 0;
    bool has_stencil = stencil_read && Bit(stencil_info, 0);
    // Where the host lookup promotes the depth format, the key carries the stencil bit even though
    // the guest bound no stencil.
    if (!has_stencil && LiverpoolToVK::PromoteDepthToStencil(depth_format, 0)) {
        has_stencil = true;
    }
    // The reserved Z format has no host format: the depth target is left out
    // (the draw's target lookup refuses the draw).
    if (db_bound && !LiverpoolToVK::FindDepthFormat(depth_format, has_stencil ? 1 : 0)) {
        static std::atomic_flag logged;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan,
                        "Depth target with Z format {} has no host format: left out of the "
                        "pipeline (logged once)",
                        depth_format);
        }
        // The three are cleared together: the key then looks like one without a depth target, and
        // the sample count below falls back to 1.
        db_bound = false;
        depth_format = 0;
        has_stencil = false;
    }
    const bool depth_clamp = !Bit(regs[Reg::DbRenderOverride], 16);
    // Format in bits 0 and 1, stencil in bit 2, clamp in bit 3: format 3 with both gives 3 | 4 | 8
    // = 15.
    key.depth_bits = static_cast<u8>(depth_format | u32{has_stencil} << 2 | u32{depth_clamp} << 3);

    const u32 mode_cntl = regs[Reg::PaSuScModeCntl];
    const u32 clip_cntl = regs[Reg::PaClClipCntl];
    // The type field counts only while bits 3 and 4 are not both clear; otherwise a fixed 2 goes
    // in, so leftover bits do not make separate pipelines.
    const u32 polygon_mode = Bits(mode_cntl, 3, 2) != 0 ? Bits(mode_cntl, 5, 2) : 2;
    const bool depth_clip = !Bit(clip_cntl, 26) && !Bit(clip_cntl, 27);
    // Primitive type in bits 0 to 4, polygon mode in 5 and 6, then three flags. Type 4, mode 2 and
    // depth clipping alone give 4 + 64 + 512 = 580.
    key.primitive_bits = Bits(regs[Reg::VgtPrimitiveType], 0, 5) | polygon_mode << 5 |
                         u32{Bit(clip_cntl, 19)} << 7 | u32{Bit(mode_cntl, 19)} << 8 |
                         u32{depth_clip} << 9;

    const u32 stages = regs[Reg::VgtShaderStagesEn];
    // Without the hull stage's bit the control-point register may hold an old value, so the key
    // takes 0.
    key.patch_control_points = Bit(stages, 2) ? Bits(regs[Reg::VgtLsHsConfig], 8, 6) : 0;
    key.logic_op = Bits(regs[Reg::CbColorControl], 16, 8);
    // The field is a power of two: 2 means 4 samples. num_samples starts from this count, and the
    // second pass may raise it.
    key.depth_samples = static_cast<u8>(db_bound ? 1u << Bits(z_info, 2, 2) : 1u);
    key.num_samples = key.depth_samples;
    key.cb_shader_mask = regs[Reg::CbShaderMask];

    color_disabled = Bits(regs[Reg::CbColorControl], 4, 3) == 0;
    // Colour is off, so the formats stay zero, and the second pass leaves early on the same flag.
    if (color_disabled) {
        return;
    }
    const u32 col_format = regs[Reg::SpiShaderColFormat];
    for (u32 i = 0; i < GraphicsPipelineKey::kNumColorTargets; ++i) {
        // A skipped target leaves its slot zero; the slots keep the guest's target numbers and are
        // not packed together.
        if (!TargetValid(regs, i)) {
            continue;
        }
        const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
        const auto [data_format, number] = TargetFormats(cb);
        ColorTargetFormat& format = key.color_formats[i];
        format.Set(data_format, number, AmdGpu::MapNumberConversion(number, data_format),
                   Bits(col_format, 4 * i, 4));
        // The second pass reads this swizzle back to move the write mask's bits.
        format.swizzle = cb.Swizzle();
    }
}

// Completes a key from GraphicsKeyFirstPass and must see the same registers. Targets are settled
// one by one while their sample counts are compared; the last step decides whether the device can
// mix those counts with the depth target's.
void GraphicsKeySecondPass(const AmdGpu::Regs& regs, GraphicsPipelineKey& key, bool db_bound,
                           bool color_disabled, const SecondPassContext& context) {
    if (key.num_color_attachments == 0 || color_disabled) {
        return;
    }
    const u32 target_mask = regs[Reg::CbTargetMask];
    u32 last_samples = 0;
    bool all_equal = true;
    for (u32 i = 0; i < key.num_color_attachments && i < GraphicsPipelineKey::kNumColorTargets;
         ++i) {
        if (!TargetValid(regs, i)) {
            continue;
        }
        // A target outside mrt_mask loses its format again and has no say in the sample counts, so
        // it cannot split otherwise equal pipelines.
        if (!Bit(key.mrt_mask, i)) {
            key.color_formats[i] = {};
            continue;
        }
        const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
        const u32 blend = regs[Reg::CbBlend0Control + i];
        // A disabled or bypassed blend is stored as 0, so that its unused factors do not make
        // separate keys.
        key.blend_controls[i] = Bit(blend, 30) && !cb.BlendBypass() ? blend : 0;

        const AmdGpu::CompMapping& swizzle = key.color_formats[i].swizzle;
        const std::array<u8, 4> selects{static_cast<u8>(swizzle.r), static_cast<u8>(swizzle.g),
                                        static_cast<u8>(swizzle.b), static_cast<u8>(swizzle.a)};
        const u32 nibble = Bits(target_mask, 4 * i, 4);
        u32 write_mask = 0;
        // Moves each written component to the channel its swizzle names. Selects from 4 up name
        // channels 0 to 3; lower ones leave the bit where it is. With selects 6, 5, 4, 7, a nibble
        // of 1 becomes a mask of 4.
        for (u32 c = 0; c < 4; ++c) {
            if (Bit(nibble, c)) {
                write_mask |= 1u << (selects[c] >= 4 ? selects[c] - 4 : c);
            }
        }
        key.write_masks[i] = write_mask;

        // The HUD target's blend keeps its own alpha when the game's
        // blending would take the scene's.
        if (i == 0 && Bit(key.blend_controls[0], 30) && context.upscale_wanted &&
            cb.Address() == context.hud_address && !Bit(write_mask, 3)) {
            u32& word = key.blend_controls[0];
            const u32 s = Bits(word, 0, 5);
            const u32 d = Bits(word, 8, 5);
            const auto set_alpha = [&word](u32 src, u32 func, u32 dst) {
                // The old alpha fields must be cleared before new ones are or-ed in. Bit 29 makes
                // the alpha factors count apart from the colour ones.
                word &= ~((0x1Fu << 16) | (7u << 21) | (0x1Fu << 24));
                word |= 1u << 29 | src << 16 | func << 21 | dst << 24;
            };
            // Source 8 is handled only together with destination 5, and sources 6, 7 and 9 keep
            // their word. Other sources take alpha source 1 and repeat destination 0, 1 or 5.
            // Source 4 with destination 5, 0x40000504, becomes 0x65010504.
            if (s == 8 && d == 5) {
                set_alpha(1, 0, 5);
            } else if (s != 6 && s != 7 && s != 8 && s != 9) {
                if (d == 0) {
                    set_alpha(1, 0, 0);
                } else if (d == 5) {
                    set_alpha(1, 0, 5);
                } else if (d == 1) {
                    set_alpha(1, 0, 1);
                }
            }
        }

        const u32 samples = 1u << cb.NumFragmentsLog2();
        key.color_samples[i] = static_cast<u8>(samples);
        key.num_samples = static_cast<u8>(std::max<u32>(key.num_samples, samples));
        // Comparing with the previous counted target is enough to find any difference in the list.
        // last_samples ends as the last target's count, which stands for them all when they are
        // equal.
        if (last_samples != 0 && samples != last_samples) {
            all_equal = false;
        }
        last_samples = samples;
    }
    // No target counted, so the sample count from the depth target stands.
    if (last_samples == 0) {
        return;
    }
    // Without a depth target there is nothing to disagree with.
    const bool matches_depth = last_samples == key.depth_samples || !db_bound;
    const bool nv = context.facts.nv_framebuffer_mixed_samples;
    const bool amd = context.facts.amd_mixed_attachment_samples;
    if (kMixedSamplesLog && context.log && !matches_depth && context.fs_address != 0 &&
        context.vs_address != 0) {
        static std::mutex mutex;
        static std::unordered_set<u64> seen;
        const u32 blend0 = regs[Reg::CbBlend0Control];
        // One line per combination of sample counts, blend word and shader hashes. A collision
        // between signatures merely drops a line.
        const u64 signature = (u64{last_samples} << 56) ^ (u64{key.depth_samples} << 60) ^
                              (u64{blend0} << 8) ^ context.fs_hash ^ (context.vs_hash * 31);
        std::scoped_lock lock{mutex};
        if (seen.insert(signature).second) {
            const u32 depth_control = regs[Reg::DbDepthControl];
            LOG_INFO(Render_Vulkan,
                     "MIXED_SAMPLES: fs {:#018x} vs {:#018x} color_samples {} depth_samples {} "
                     "all_color_same {} blend0 {:#010x} mrt_mask {:#x} depth_test {} depth_write "
                     "{} extension {}",
                     context.fs_hash, context.vs_hash, last_samples, key.depth_samples, all_equal,
                     blend0, key.mrt_mask, Bit(depth_control, 1), Bit(depth_control, 2), nv || amd);
        }
    }
    // Equal colour counts may differ from depth with either extension; unequal ones need the AMD
    // one.
    if (all_equal ? (matches_depth || nv || amd) : amd) {
        return;
    }
    // The device cannot mix the counts, so the colour slots take the depth target's: colour 4 over
    // depth 1 becomes 1 throughout. With no depth target that count is 1.
    key.color_samples.fill(key.depth_samples);
    key.num_samples = key.depth_samples;
}

// Packs the enabled output vectors and returns how many there are, 3 at most. A disabled vector
// takes no slot: with bits 21 and 23 set, the second group holds distances 4 to 7. Entries from
// the returned count on are left untouched, so the caller must have cleared them.
u32 FillStageOutputs(std::array<std::array<Shader::Output, 4>, 3>& outputs, u32 c) {
    using O = Shader::Output;
    u32 count = 0;
    if (Bit(c, 21)) {
        outputs[count++] = {
            Bit(c, 16) ? O::PointSize : O::None,
            Bit(c, 17) ? O::EdgeFlag : (Bit(c, 25) ? O::GsCutFlag : O::None),
            Bit(c, 20) ? O::KillFlag : (Bit(c, 18) ? O::RenderTargetIndex : O::None),
            Bit(c, 19) ? O::ViewportIndex : O::None,
        };
    }
    for (u32 vector = 0; vector < 2; ++vector) {
        if (!Bit(c, 22 + vector)) {
            continue;
        }
        auto& group = outputs[count++];
        for (u32 j = 0; j < 4; ++j) {
            const u32 k = 4 * vector + j;
            // Component 2 of vector 1 is k = 6: bit 6 makes it a clip distance, else bit 14 a cull
            // distance.
            group[j] = Bit(c, k)       ? static_cast<O>(static_cast<u32>(O::ClipDist0) + k)
                       : Bit(c, 8 + k) ? static_cast<O>(static_cast<u32>(O::CullDist0) + k)
                                       : O::None;
        }
    }
    return count;
}

// The distance bits count only while their vector is enabled, by bit 22 for the first four and bit
// 23 for the rest.
bool CarriesClipDistance(u32 c) {
    // A clip bit wins over the cull bit of its component (FillStageOutputs).
    return (Bit(c, 22) && Bits(c, 0, 4) != 0) || (Bit(c, 23) && Bits(c, 4, 4) != 0);
}

// The fragment fill depends on this result, so the registers read here must also be in
// kFragmentInputs; otherwise the memo would accept a stale record.
Shader::ClipDistanceRoute ReadClipDistanceRoute(const AmdGpu::Regs& regs) {
    const u32 stages = regs[Reg::VgtShaderStagesEn];
    return {Bits(regs[Reg::PaClClipCntl], 0, 6) != 0, CarriesClipDistance(regs[Reg::PaClVsOutCntl]),
            Bit(stages, 5), Bits(stages, 0, 2) != 0};
}

// Factors 15 to 18 read the second source. The alpha pair counts only with bit 29 set: a word with
// alpha factor 15 but bit 29 clear is not dual-source.
bool DualSourceBlend(u32 w) {
    if (!Bit(w, 30)) {
        return false;
    }
    const auto dual = [](u32 factor) { return factor >= 15 && factor <= 18; };
    if (dual(Bits(w, 0, 5)) || dual(Bits(w, 8, 5))) {
        return true;
    }
    return Bit(w, 29) && (dual(Bits(w, 16, 5)) || dual(Bits(w, 24, 5)));
}

// Lays the ranges end to end in table order. SamePlainDrawKeyWords walks the same table, so a
// word's place in `words` follows from the table alone.
void CopyPlainDrawKeyWords(const AmdGpu::Regs& regs, std::array<u32, kPlainDrawKeyWords>& words) {
    u32* to = words.data();
    for (const RegisterRange& range : kPlainDrawKeyRanges) {
        std::memcpy(to, &regs.reg_array[range.first], range.count * sizeof(u32));
        to += range.count;
    }
}

namespace {

// The differences of one range folded into `lanes` (four words at a time)
// and `tail` (the words past the last four).
template <size_t Index>
[[gnu::always_inline]] inline void FoldRangeDifference(const u32* file, const u32*& kept,
                                                       __m128i& lanes, u32& tail) {
    constexpr RegisterRange range = kPlainDrawKeyRanges[Index];
    const u32* now = file + range.first;
    u32 i = 0;
#pragma GCC unroll 32
    for (; i + 4 <= range.count; i += 4) {
        lanes = _mm_or_si128(
            lanes, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(now + i)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i))));
    }
    // A range of 6 words takes one step of four above and leaves two words for here.
    for (; i < range.count; ++i) {
        tail |= now[i] ^ kept[i];
    }
    // `kept` is the caller's cursor: it must move past this range before the next range is folded.
    kept += range.count;
}

// The comma fold runs from left to right, which the shared `kept` cursor relies on.
template <size_t... Index>
bool SameRanges(const u32* file, const u32* kept, std::index_sequence<Index...>) {
    __m128i lanes = _mm_setzero_si128();
    u32 tail = 0;
    (FoldRangeDifference<Index>(file, kept, lanes, tail), ...);
    // The lanes hold the or of the differences, so equal words leave them zero; each of the 16
    // bytes then compares equal to zero and sets its bit in 0xFFFF.
    return tail == 0 && _mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128())) == 0xFFFF;
}

} // namespace

bool SamePlainDrawKeyWords(const AmdGpu::Regs& regs,
                           const std::array<u32, kPlainDrawKeyWords>& words) {
    // Every word compared, without a branch per range.
    return SameRanges(regs.reg_array.data(), words.data(),
                      std::make_index_sequence<kPlainDrawKeyRanges.size()>{});
}

// Gives the register of the program address's low word; the high word and the two resource words
// lie at fixed distances from it. Compute has none here and must not be asked for.
u32 ProgramRegister(Shader::Stage stage) {
    switch (stage) {
    case Shader::Stage::Fragment:
        return Reg::SpiShaderPgmLoPs;
    case Shader::Stage::Vertex:
        return Reg::SpiShaderPgmLoVs;
    case Shader::Stage::Geometry:
        return Reg::SpiShaderPgmLoGs;
    case Shader::Stage::Export:
        return Reg::SpiShaderPgmLoEs;
    case Shader::Stage::Hull:
        return Reg::SpiShaderPgmLoHs;
    case Shader::Stage::Local:
        return Reg::SpiShaderPgmLoLs;
    case Shader::Stage::Compute:
        break;
    }
    UNREACHABLE_MSG("No graphics program registers for stage {}", static_cast<u32>(stage));
}

namespace {

// Type in bits 0 and 1, partitioning in 2 to 4, topology in 5 to 7: 0x46 gives 2, 1 and 2.
void FillTessEval(Shader::TessEvalRuntimeInfo& te, u32 tf_param) {
    te.tess_type = Bits(tf_param, 0, 2);
    te.tess_partitioning = Bits(tf_param, 2, 3);
    te.tess_topology = Bits(tf_param, 5, 3);
}

// Position fix-ups of the last stage before the rasterizer.
bool ConvertDepthRange(const AmdGpu::Regs& regs, const PipelineDeviceFacts& facts) {
    return !facts.depth_clip_control && !Bit(regs[Reg::PaClClipCntl], 19);
}

bool ClipDisable(const AmdGpu::Regs& regs) {
    return Bit(regs[Reg::PaClClipCntl], 16) || regs[Reg::VgtPrimitiveType] == 0x11;
}

// Zero bytes throughout: the record is compared as raw bytes. Written as
// sixteen-byte stores, as a plain memset of this size becomes a string
// store whose start-up costs more than the rest of a fill.
void ZeroRecord(Shader::RuntimeInfo& info) {
    // A size that is a multiple of 8 leaves either nothing or 8 bytes after the sixteen-byte
    // stores: a 40-byte record gets two stores and the 8-byte memset.
    static_assert(sizeof(info) % 8 == 0);
    auto* const bytes = reinterpret_cast<char*>(&info);
    const __m128i zero = _mm_setzero_si128();
    [&]<size_t... I>(std::index_sequence<I...>) {
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * I), zero), ...);
    }
    (std::make_index_sequence<sizeof(info) / 16>{});
    if constexpr (sizeof(info) % 16 != 0) {
        std::memset(bytes + sizeof(info) - 8, 0, 8);
    }
}

} // namespace

// Fills the record of one graphics stage: the common program fields first, then the part its stage
// owns. Compute and unknown stages return with `info` untouched. `hull_info` matters to the local
// stage alone, and `key` to the fragment stage, whose colour formats must be ready. A register
// newly read here must join the stage's list below, or StageInputMemo would miss its change.
void FillStageRuntimeInfo(Shader::RuntimeInfo& info, const AmdGpu::Regs& regs, Shader::Stage stage,
                          Shader::LogicalStage l_stage, const Shader::Info* hull_info,
                          const GraphicsPipelineKey& key, const Shader::Profile& profile,
                          const PipelineDeviceFacts& facts, bool dump) {
    if (stage == Shader::Stage::Compute || static_cast<u32>(stage) > 6) {
        return;
    }
    // Register fields outside their ranges (and tessellation constants in
    // unmapped memory) refuse the stage: a failed check here throws.
    const Common::RefusalScope guest_registers{Common::RefusalKind::Data};
    ZeroRecord(info);
    info.stage = stage;
    const u32 lo = ProgramRegister(stage);
    const u32 rsrc1 = regs[lo + Reg::PgmRsrc1FromLo];
    const u32 rsrc2 = regs[lo + Reg::PgmRsrc2FromLo];
    info.user_data_count = Bits(rsrc2, 1, 5);
    info.input_vgpr_count = Bits(rsrc1, 24, 2);
    // The field counts groups of four, less one: 5 means 24 registers.
    info.allocated_vgpr_count = (Bits(rsrc1, 0, 6) + 1) * 4;
    info.denorm_mode32 = Bits(rsrc1, 16, 2);
    info.denorm_mode64 = Bits(rsrc1, 18, 2);
    info.round_mode32 = Bits(rsrc1, 12, 2);
    info.round_mode64 = Bits(rsrc1, 14, 2);

    const u32 clip_cntl = regs[Reg::PaClClipCntl];
    const u32 tf_param = regs[Reg::VgtTfParam];
    const u32 stages = regs[Reg::VgtShaderStagesEn];
    switch (stage) {
    case Shader::Stage::Fragment: {
        auto& fs = info.fs_info;
        fs.input_enable = regs[Reg::SpiPsInputEna];
        fs.input_address = regs[Reg::SpiPsInputAddr];
        fs.input_count = Bits(regs[Reg::SpiPsInControl], 0, 6);
        // The six-bit count can reach 63, so the loop also stops at the array's size; input_count
        // itself keeps the register's value.
        for (u32 i = 0; i < fs.input_count && i < fs.inputs.size(); ++i) {
            const u32 cntl = regs[Reg::SpiPsInputCntl0 + i];
            fs.inputs[i] = {static_cast<u8>(Bits(cntl, 0, 5)), Bit(cntl, 5), Bit(cntl, 10),
                            static_cast<u8>(Bits(cntl, 8, 2))};
        }
        fs.color_buffers = key.color_formats;
        fs.z_export_format = regs[Reg::SpiShaderZFormat];
        const u32 db_shader = regs[Reg::DbShaderControl];
        // Gathers scattered register bits into four flags, with bits 1 and 2 sharing one: 0x101
        // gives 1 | 4 = 5.
        fs.export_flags = static_cast<u8>(
            u32{Bit(db_shader, 0)} | u32{Bit(db_shader, 1) || Bit(db_shader, 2)} << 1 |
            u32{Bit(db_shader, 8)} << 2 | u32{Bit(db_shader, 7)} << 3);
        // Reads target 0's raw blend word, not the key's, which the second pass may have zeroed or
        // changed.
        fs.dual_source_blend = DualSourceBlend(regs[Reg::CbBlend0Control]);
        fs.clip_distance_as_attribute =
            Shader::ClipDistanceAsAttribute(profile.driver_is_nvidia, ReadClipDistanceRoute(regs));
        break;
    }
    case Shader::Stage::Vertex: {
        auto& vs = info.vs_info;
        vs.output_count = FillStageOutputs(vs.outputs, regs[Reg::PaClVsOutCntl]);
        const u32 primitive = regs[Reg::VgtPrimitiveType];
        // Dropping bit 1 makes one test match both 0x11 and 0x13.
        vs.rect_or_quad_list = (primitive & ~2u) == 0x11;
        vs.convert_depth_range = ConvertDepthRange(regs, facts);
        vs.clip_disable = ClipDisable(regs);
        vs.step_rate_0 = regs[Reg::VgtInstanceStepRate0];
        vs.step_rate_1 = regs[Reg::VgtInstanceStepRate1];
        vs.clip_plane_mask = Bits(clip_cntl, 0, 6);
        // With tessellation the vertex program can run as the evaluation stage, which also needs
        // the tessellator's settings.
        if (l_stage == Shader::LogicalStage::TessellationEval) {
            FillTessEval(info.te_info, tf_param);
        }
        break;
    }
    case Shader::Stage::Geometry: {
        auto& gs = info.gs_info;
        gs.output_count = FillStageOutputs(gs.outputs, regs[Reg::PaClVsOutCntl]);
        gs.max_output_vertices = Bits(regs[Reg::VgtGsMaxVertOut], 0, 11);
        const u32 b = Bits(regs[Reg::VgtGsInstanceCnt], 0, 8);
        // The count sits above two low bits and holds only when one of those is set: 0x0D gives 3,
        // 0x0C gives 1. A zero count also gives 1.
        gs.invocation_count = (b & 3) != 0 && b >= 4 ? b >> 2 : 1;
        if (stages == 0xAD) {
            const u32 topology = Bits(tf_param, 5, 3);
            if (topology >= 4) {
                UNREACHABLE_MSG("VGT_TF_PARAM {:#x} names the reserved output topology {}",
                                tf_param, topology);
            }
            // Behind the tessellator the input primitive follows its output topology, not the
            // draw's primitive type: 0 gives 1, 1 gives 2, and 2 and 3 give 4.
            gs.input_primitive = topology == 0 ? 1 : topology == 1 ? 2 : 4;
        } else {
            gs.input_primitive = regs[Reg::VgtPrimitiveType];
        }
        gs.esgs_item_size = regs[Reg::VgtEsgsRingItemsize];
        gs.gs_vert_item_size = regs[Reg::VgtGsVertItemsize];
        const u32 out_prim = regs[Reg::VgtGsOutPrimType];
        gs.output_primitives[0] = Bits(out_prim, 0, 6);
        // Bit 27 gives the streams their own types, six bits apiece, so stream 2 reads bits 12 to
        // 17. Without it they repeat stream 0's.
        for (u32 stream = 1; stream < 4; ++stream) {
            gs.output_primitives[stream] =
                Bit(out_prim, 27) ? Bits(out_prim, 6 * stream, 6) : gs.output_primitives[0];
        }
        gs.gs_mode = Bits(regs[Reg::VgtGsMode], 0, 3);
        gs.tessellation = Bits(stages, 0, 2) != 0;
        gs.convert_depth_range = ConvertDepthRange(regs, facts);
        gs.clip_disable = ClipDisable(regs);
        // The copy program runs at the vertex stage's address; its length
        // comes from its binary info and never reaches past mapped memory.
        const u64 copy = ProgramAddress(regs, Reg::SpiShaderPgmLoVs);
        // With no copy program the copy fields keep the zeros from ZeroRecord.
        if (copy != 0) {
            const AmdGpu::BinaryInfo bininfo = AmdGpu::SearchBinaryInfo(copy).info;
            gs.copy_shader_address = copy;
            gs.copy_shader_size = bininfo.LengthDwords();
            gs.copy_shader_hash = bininfo.Hash();
            if (dump) {
                ShaderFiles::DumpShader(ReadProgramWords(copy, bininfo.LengthDwords()),
                                        gs.copy_shader_hash, Shader::Stage::Vertex, 0, "copy.bin");
            }
        }
        break;
    }
    case Shader::Stage::Export:
        info.es_info.esgs_item_size = regs[Reg::VgtEsgsRingItemsize];
        if (l_stage == Shader::LogicalStage::TessellationEval) {
            FillTessEval(info.te_info, tf_param);
        }
        break;
    case Shader::Stage::Hull: {
        auto& hs = info.hs_info;
        const u32 config = regs[Reg::VgtLsHsConfig];
        hs.input_control_points = Bits(config, 8, 6);
        hs.output_control_points = Bits(config, 14, 6);
        hs.tess_type = Bits(tf_param, 0, 2);
        hs.offchip_lds = Bit(rsrc2, 7);
        break;
    }
    case Shader::Stage::Local:
        // The stride comes from the constant buffer that the hull program reads, in guest memory.
        // Without the hull's info it stays 0.
        if (hull_info != nullptr) {
            Shader::TessConstants constants{};
            hull_info->ReadTessConstantBuffer(constants);
            info.ls_info.ls_stride = constants.words[0];
        }
        break;
    case Shader::Stage::Compute:
        break;
    }
}

namespace {

// The register lists of StageInputMemo, in the order FillStageRuntimeInfo
// reads them: the program's two resource words first.
template <u32 Lo, u32... Rest>
constexpr std::array<u32, 2 + sizeof...(Rest)> kStageInputs{Lo + Reg::PgmRsrc1FromLo,
                                                            Lo + Reg::PgmRsrc2FromLo, Rest...};

// The input controls and colour formats are not listed, as the memo keeps those apart.
// VGT_SHADER_STAGES_EN and PA_CL_VS_OUT_CNTL are here because the clip-distance route reads them.
constexpr auto kFragmentInputs =
    kStageInputs<Reg::SpiShaderPgmLoPs, Reg::PaClClipCntl, Reg::VgtShaderStagesEn,
                 Reg::SpiPsInputEna, Reg::SpiPsInputAddr, Reg::SpiPsInControl,
                 Reg::SpiShaderZFormat, Reg::DbShaderControl, Reg::CbBlend0Control,
                 Reg::PaClVsOutCntl>;
// VGT_TF_PARAM is left out, as a plain vertex stage does not use its value; the evaluation list
// below adds it.
constexpr auto kVertexInputs =
    kStageInputs<Reg::SpiShaderPgmLoVs, Reg::PaClClipCntl, Reg::PaClVsOutCntl,
                 Reg::VgtPrimitiveType, Reg::VgtInstanceStepRate0, Reg::VgtInstanceStepRate1>;
constexpr auto kEvalInputs =
    kStageInputs<Reg::SpiShaderPgmLoVs, Reg::PaClClipCntl, Reg::VgtTfParam, Reg::PaClVsOutCntl,
                 Reg::VgtPrimitiveType, Reg::VgtInstanceStepRate0, Reg::VgtInstanceStepRate1>;
constexpr auto kExportInputs = kStageInputs<Reg::SpiShaderPgmLoEs, Reg::VgtEsgsRingItemsize>;
constexpr auto kExportEvalInputs =
    kStageInputs<Reg::SpiShaderPgmLoEs, Reg::VgtTfParam, Reg::VgtEsgsRingItemsize>;
constexpr auto kHullInputs =
    kStageInputs<Reg::SpiShaderPgmLoHs, Reg::VgtTfParam, Reg::VgtLsHsConfig>;
// These two bound the rest: the fragment list has 11 words, the evaluation list 8, and the others
// 7 or fewer.
static_assert(kEvalInputs.size() <= StageInputMemo::kMaxWords &&
              kFragmentInputs.size() <= StageInputMemo::kMaxWords);

// The first `count` words of `a` and `b` are equal; inline, as a memcmp
// call costs more than these few words.
[[gnu::always_inline]] inline bool StageInputSameWords(const u32* a, const u32* b, size_t count) {
    u32 differ = 0;
    for (size_t i = 0; i < count; ++i) {
        differ |= a[i] ^ b[i];
    }
    return differ == 0;
}

// The same for a whole number of 8-byte words of any objects.
[[gnu::always_inline]] inline bool StageInputSameBytes(const void* a, const void* b, size_t bytes) {
    // `bytes` must be a multiple of 8, or the last step would read past both objects. The copies
    // through memcpy allow any alignment.
    u64 differ = 0;
    for (size_t i = 0; i < bytes; i += sizeof(u64)) {
        u64 x, y;
        std::memcpy(&x, static_cast<const u8*>(a) + i, sizeof(x));
        std::memcpy(&y, static_cast<const u8*>(b) + i, sizeof(y));
        differ |= x ^ y;
    }
    return differ == 0;
}

// The fragment stage's input controls in use (FillStageRuntimeInfo).
u32 InputControls(const AmdGpu::Regs& regs) {
    // The field can say up to 63, but the memo compares and copies 32 controls at most.
    return std::min<u32>(Bits(regs[Reg::SpiPsInControl], 0, 6), 32);
}

} // namespace

// Same and Keep both take their list from here, so word i stands for the same register in both. An
// empty list means the stage cannot be memoised.
std::span<const u32> StageInputMemo::Registers(Shader::Stage stage, Shader::LogicalStage l_stage) {
    const bool eval = l_stage == Shader::LogicalStage::TessellationEval;
    switch (stage) {
    case Shader::Stage::Fragment:
        return kFragmentInputs;
    case Shader::Stage::Vertex:
        // The lists have different lengths and so different types; the explicit span gives the two
        // branches a common one.
        return eval ? std::span<const u32>{kEvalInputs} : kVertexInputs;
    case Shader::Stage::Export:
        return eval ? std::span<const u32>{kExportEvalInputs} : kExportInputs;
    case Shader::Stage::Hull:
        return kHullInputs;
    // Geometry and local fills also read guest memory, the copy program's info and the
    // tessellation constants, so equal registers would not prove an equal record.
    default:
        return {};
    }
}

// True when a fill would read the same inputs as at the last Keep. The device facts and the
// profile are not compared, so a kept record holds only while those stay the same.
bool StageInputMemo::Same(const AmdGpu::Regs& regs, Shader::Stage stage_,
                          Shader::LogicalStage l_stage_, const GraphicsPipelineKey& key) const {
    // A memo that was never filled, or belongs to another stage or logical stage, has no
    // comparable words.
    if (!valid || stage != stage_ || l_stage != l_stage_) {
        return false;
    }
    const std::span<const u32> list = Registers(stage, l_stage);
    u32 differ = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        differ |= regs[list[i]] ^ words[i];
    }
    if (differ != 0) {
        return false;
    }
    if (stage != Shader::Stage::Fragment) {
        return true;
    }
    // SPI_PS_IN_CONTROL is in the list: the count is the kept one.
    return StageInputSameWords(&regs.reg_array[Reg::SpiPsInputCntl0], controls.data(),
                               input_controls) &&
           SameColors(key);
}

// Must be given the registers and key that the record was filled from, as Same later vouches for
// that record.
void StageInputMemo::Keep(const AmdGpu::Regs& regs, Shader::Stage stage_,
                          Shader::LogicalStage l_stage_, const GraphicsPipelineKey& key) {
    const std::span<const u32> list = Registers(stage_, l_stage_);
    // A stage without a list clears `valid`, so an earlier stage's words cannot match afterwards.
    valid = !list.empty();
    if (!valid) {
        return;
    }
    stage = stage_;
    l_stage = l_stage_;
    for (size_t i = 0; i < list.size(); ++i) {
        words[i] = regs[list[i]];
    }
    input_controls = 0;
    if (stage == Shader::Stage::Fragment) {
        // Just the controls in use are kept; a change in a control past the count does not spoil a
        // match.
        input_controls = InputControls(regs);
        std::memcpy(controls.data(), &regs.reg_array[Reg::SpiPsInputCntl0],
                    input_controls * sizeof(u32));
        colors = key.color_formats;
    }
}

// Fills a dispatch's record from its own program registers, without the graphics register file or
// a key.
void FillComputeRuntimeInfo(Shader::RuntimeInfo& info, const AmdGpu::ComputeProgram& program) {
    // Record indices: SH offset minus 0x200.
    constexpr u32 kNumThreadX = 0x07, kPgmRsrc1 = 0x12, kPgmRsrc2 = 0x13;
    ZeroRecord(info);
    info.stage = Shader::Stage::Compute;
    const u32 rsrc1 = program.regs[kPgmRsrc1];
    const u32 rsrc2 = program.regs[kPgmRsrc2];
    info.user_data_count = Bits(rsrc2, 1, 5);
    info.allocated_vgpr_count = Bits(rsrc1, 0, 6) * 4;
    auto& cs = info.cs_info;
    for (u32 i = 0; i < 3; ++i) {
        // The thread counts use the low 16 bits of three consecutive registers; the matching
        // group-id enables are bits 7 to 9 of the second resource word.
        cs.workgroup_size[i] = Bits(program.regs[kNumThreadX + i], 0, 16);
        cs.tgid_enable[i] = Bit(rsrc2, 7 + i);
    }
    // The size field counts steps of 512: 3 gives 1536, and 0 means no shared memory.
    cs.shared_memory_size = Bits(rsrc2, 15, 9) * 512;
}

} // namespace Vulkan
