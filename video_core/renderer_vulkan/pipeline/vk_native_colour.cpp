/*
 * Decides whether a pipeline's draws can use a variant whose vertex shader pulls its own
 * attributes, and supplies the numbers needed to build it. Shaders are screened first, with
 * refusals returned as text and an empty string meaning accepted. Vertex formats are then mapped
 * to pull formats, and extra buffers get binding numbers behind the pipeline's own. Variants live
 * in a fixed set of atomic slots keyed by a hash of the vertex layout. The binding arithmetic
 * appears in the refusal count, in NativeColourBindingsOf and in NativeColourEmit, so a change to
 * one must be carried to the others.
 */
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"

#include <cstdlib>

#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

std::array<std::atomic<u64>, kNativeColourClaimCount> g_nc_claims{};

// Slots ---------------------------------------------------------------------------

const NativeColourSlot* NativeColourVariants::Find(u64 key) const {
    // Key 0 marks a free slot, so looking it up would return an empty slot as a match.
    if (key == 0) {
        return nullptr;
    }
    for (const NativeColourSlot& slot : slots) {
        // The acquire load pairs with a release store of the key: what the writer stored before it
        // is then visible to this thread.
        if (slot.key.load(std::memory_order_acquire) == key) {
            return &slot;
        }
    }
    return nullptr;
}

NativeColourSlot* NativeColourVariants::Find(u64 key) {
    return const_cast<NativeColourSlot*>(std::as_const(*this).Find(key));
}

// Null has two meanings here: no slot has this key, or the slot is taken but its variant has not
// been stored yet.
GraphicsPipeline* NativeColourVariants::VariantFor(u64 key) const {
    const NativeColourSlot* slot = Find(key);
    return slot != nullptr ? slot->variant.load(std::memory_order_acquire) : nullptr;
}

// Counts a slot as taken once it has a key, built or not; AnyBuilt looks at the variant pointers
// instead.
bool NativeColourVariants::AllTaken() const {
    for (const NativeColourSlot& slot : slots) {
        if (slot.key.load(std::memory_order_acquire) == 0) {
            return false;
        }
    }
    return true;
}

bool NativeColourVariants::AnyBuilt() const {
    for (const NativeColourSlot& slot : slots) {
        if (slot.variant.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
    }
    return false;
}

// Setting the low bit keeps a key from ever being 0, the mark of a free slot. The price is one bit
// of the hash: 0x10 and 0x11 both become 0x11.
u64 NativeColourLayoutKey(std::span<const AmdGpu::CpSplit::VertexAttributeDerived> attributes) {
    return AmdGpu::CpSplit::VertexInputsHash(attributes.data(), static_cast<u32>(attributes.size()))
               .hash |
           1;
}

u64 NativeColourLayoutKey(const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    // The count is clamped to the array's capacity, so the span cannot run past `attributes` when
    // the derived count is larger.
    const u32 count =
        std::min(derived.attribute_count, AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes);
    return NativeColourLayoutKey({derived.attributes.data(), count});
}

bool NativeColourReady(const GraphicsPipeline* pipeline,
                       const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    return NativeColourReady(pipeline != nullptr ? &pipeline->native_colour : nullptr, derived);
}

// True means there is nothing left to wait for, not that a variant exists. That covers no variants
// object, a refused pipeline, a layout that already has a slot (even one still without its
// variant) and a full slot table, where a new layout can never get in. False remains for an
// unchecked pipeline and for a new layout while a slot is free.
bool NativeColourReady(const NativeColourVariants* variants,
                       const AmdGpu::CpSplit::VertexInputsDerived& derived) {
    if (variants == nullptr) {
        return true;
    }
    const NativeColourVariants& colour = *variants;
    switch (colour.state.load(std::memory_order_acquire)) {
    case kColourRefused:
        return true;
    case kColourUnchecked:
        return false;
    default:
        break;
    }
    if (colour.Find(NativeColourLayoutKey(derived)) != nullptr) {
        return true;
    }
    return colour.AllTaken();
}

// Formats -------------------------------------------------------------------------

namespace {

struct ColourFormatRow {
    vk::Format format;
    // The numbers are kind, bits per component and component count, so eR16G16Sfloat is {4, 16,
    // 2}. Bits of 0 mark the packed 10-10-10-2 formats, whose components differ in width.
    NativeColourFormat pulled;
};

// The supported vertex formats: per layout (bits, components) the kind of
// each number format that is pulled.
constexpr ColourFormatRow kNativeColourFormats[] = {
    // R8 (8, 1)
    {vk::Format::eR8Unorm, {5, 8, 1}},
    {vk::Format::eR8Snorm, {6, 8, 1}},
    {vk::Format::eR8Uint, {7, 8, 1}},
    {vk::Format::eR8Sint, {8, 8, 1}},
    // R8G8 (8, 2)
    {vk::Format::eR8G8Unorm, {5, 8, 2}},
    {vk::Format::eR8G8Snorm, {6, 8, 2}},
    {vk::Format::eR8G8Uint, {7, 8, 2}},
    {vk::Format::eR8G8Sint, {8, 8, 2}},
    // R8G8B8A8 (8, 4)
    {vk::Format::eR8G8B8A8Unorm, {5, 8, 4}},
    {vk::Format::eR8G8B8A8Snorm, {6, 8, 4}},
    {vk::Format::eR8G8B8A8Uscaled, {9, 8, 4}},
    {vk::Format::eR8G8B8A8Sscaled, {10, 8, 4}},
    {vk::Format::eR8G8B8A8Uint, {7, 8, 4}},
    {vk::Format::eR8G8B8A8Sint, {8, 8, 4}},
    // A2B10G10R10 PACK32 (0, 4)
    {vk::Format::eA2B10G10R10UnormPack32, {5, 0, 4}},
    {vk::Format::eA2B10G10R10SnormPack32, {6, 0, 4}},
    {vk::Format::eA2B10G10R10UscaledPack32, {9, 0, 4}},
    {vk::Format::eA2B10G10R10SscaledPack32, {10, 0, 4}},
    {vk::Format::eA2B10G10R10UintPack32, {7, 0, 4}},
    {vk::Format::eA2B10G10R10SintPack32, {8, 0, 4}},
    // R16 (16, 1)
    {vk::Format::eR16Unorm, {5, 16, 1}},
    {vk::Format::eR16Snorm, {6, 16, 1}},
    {vk::Format::eR16Uint, {7, 16, 1}},
    {vk::Format::eR16Sint, {8, 16, 1}},
    {vk::Format::eR16Sfloat, {4, 16, 1}},
    // R16G16 (16, 2)
    {vk::Format::eR16G16Unorm, {5, 16, 2}},
    {vk::Format::eR16G16Snorm, {6, 16, 2}},
    {vk::Format::eR16G16Uscaled, {9, 16, 2}},
    {vk::Format::eR16G16Sscaled, {10, 16, 2}},
    {vk::Format::eR16G16Uint, {7, 16, 2}},
    {vk::Format::eR16G16Sint, {8, 16, 2}},
    {vk::Format::eR16G16Sfloat, {4, 16, 2}},
    // R16G16B16 (16, 3)
    {vk::Format::eR16G16B16Unorm, {5, 16, 3}},
    {vk::Format::eR16G16B16Snorm, {6, 16, 3}},
    {vk::Format::eR16G16B16Sfloat, {4, 16, 3}},
    // R16G16B16A16 (16, 4)
    {vk::Format::eR16G16B16A16Unorm, {5, 16, 4}},
    {vk::Format::eR16G16B16A16Snorm, {6, 16, 4}},
    {vk::Format::eR16G16B16A16Uscaled, {9, 16, 4}},
    {vk::Format::eR16G16B16A16Sscaled, {10, 16, 4}},
    {vk::Format::eR16G16B16A16Uint, {7, 16, 4}},
    {vk::Format::eR16G16B16A16Sint, {8, 16, 4}},
    {vk::Format::eR16G16B16A16Sfloat, {4, 16, 4}},
    // R32 .. R32G32B32A32 (32, 1 to 4)
    {vk::Format::eR32Uint, {2, 32, 1}},
    {vk::Format::eR32Sint, {3, 32, 1}},
    {vk::Format::eR32Sfloat, {1, 32, 1}},
    {vk::Format::eR32G32Uint, {2, 32, 2}},
    {vk::Format::eR32G32Sint, {3, 32, 2}},
    {vk::Format::eR32G32Sfloat, {1, 32, 2}},
    {vk::Format::eR32G32B32Uint, {2, 32, 3}},
    {vk::Format::eR32G32B32Sint, {3, 32, 3}},
    {vk::Format::eR32G32B32Sfloat, {1, 32, 3}},
    {vk::Format::eR32G32B32A32Uint, {2, 32, 4}},
    {vk::Format::eR32G32B32A32Sint, {3, 32, 4}},
    {vk::Format::eR32G32B32A32Sfloat, {1, 32, 4}},
};

// IR types are used as bit flags, so one mask test finds a narrow load even in a buffer that is
// also read at other widths.
constexpr u32 kColourNarrowTypes =
    static_cast<u32>(Shader::IR::Type::U8) | static_cast<u32>(Shader::IR::Type::U16);
constexpr u32 kColourWideTypes = static_cast<u32>(Shader::IR::Type::U64);

} // namespace

// A format without a row gives nullopt. The rows are not a full grid: eR8G8B8A8Uscaled is listed,
// while eR8G8Uscaled is not.
std::optional<NativeColourFormat> NativeColourFormatOf(vk::Format format) {
    for (const ColourFormatRow& row : kNativeColourFormats) {
        if (row.format == format) {
            return row.pulled;
        }
    }
    return std::nullopt;
}

bool NativeColourKeepsFetch(const NativeColourFormat& format, u64 diag) {
    using namespace NativeColourDiag;
    if ((diag & (kCompare | kAllFetched)) != 0) {
        return true;
    }
    // Packed formats must be handled before the width test, because their 0 bits would otherwise
    // fall through to kFetched32.
    if (format.bits == 0) {
        return (diag & kPackedFetched) != 0;
    }
    const u64 bit = format.bits == 8 ? kFetched8 : format.bits == 16 ? kFetched16 : kFetched32;
    return (diag & bit) != 0;
}

bool NativeColourThrottle::TryClaim(u64 now_ns) {
    // `claimed` lets the first call through whatever the clock says. A refused call leaves last_ns
    // alone, so the gap runs from the last granted claim and repeated attempts do not extend it.
    if (claimed && now_ns - last_ns < kNativeColourClaimGapNs) {
        return false;
    }
    claimed = true;
    last_ns = now_ns;
    return true;
}

// Eligibility ---------------------------------------------------------------------

NativeColourRules NativeColourRules::FromStartup() {
    // The environment is read once, on the first call, and later changes to the variable have no
    // effect. The other rules are copied from their sources on every call. fs_patched and
    // vs_patched are not set here, although NativeColourRefusal tests both.
    static const bool untextured =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_NATIVE_COLOUR_UNTEXTURED"));
    NativeColourRules rules;
    rules.diag = VideoCore::g_native_colour_diag;
    rules.untextured = untextured;
    rules.ssr_dither = SsrDitherEnabled();
    rules.ring = Shader::g_native_ring;
    rules.page_table = static_cast<u32>(Shader::g_native_pt);
    rules.second_vbuf = static_cast<u32>(Shader::g_vbuf2);
    return rules;
}

namespace {

// Screens one stage and returns the first reason found. `narrow_bit` is the diag bit of the stage
// at hand, so narrow loads can be refused for vertex or fragment shaders alone, while
// kNarrowRefusesBoth covers the two together.
std::string_view NativeColourStageRefusal(const Shader::Info& info, u64 diag, u64 narrow_bit) {
    using namespace NativeColourDiag;
    if (info.has_readconst) {
        return "dma";
    }
    if (info.buffers.size() > kNativeVariantMaxVsBuffers) {
        return "buffer count";
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        // Clip-plane buffers skip the tests below, but they have already counted towards the
        // buffer limit above.
        if (buffer.buffer_type == Shader::BufferType::ClipPlanes) {
            continue;
        }
        if (buffer.buffer_type != Shader::BufferType::Guest) {
            return "buffer type";
        }
        if (buffer.is_written) {
            return "buffer written";
        }
        if (buffer.is_formatted && (diag & kFormattedRefuses) != 0) {
            return "buffer formatted (diag)";
        }
        // A buffer may be read at several widths. U8 and U16 loads are refused just when a diag
        // bit asks for it; a U64 load is always refused.
        const u32 types = static_cast<u32>(buffer.used_types);
        if ((types & kColourNarrowTypes) != 0 && (diag & (kNarrowRefusesBoth | narrow_bit)) != 0) {
            return "buffer narrow loads (diag)";
        }
        if ((types & kColourWideTypes) != 0) {
            return "buffer load width";
        }
    }
    for (const Shader::ImageResource& image : info.images) {
        if (image.is_written) {
            return "image written";
        }
    }
    return {};
}

} // namespace

std::string_view NativeColourRefusal(u32 vgt_shader_stages_en, const StageInfos& infos,
                                     const NativeColourRules& rules, bool& untextured) {
    using L = Shader::LogicalStage;
    using namespace NativeColourDiag;
    // Cleared up front, so it is true after the call for the untextured refusal alone, and a
    // caller can tell that case apart without comparing text.
    untextured = false;
    const Shader::Info* const fs = infos[static_cast<size_t>(L::Fragment)];
    const Shader::Info* const vs = infos[static_cast<size_t>(L::Vertex)];
    if (vgt_shader_stages_en != 0) {
        return "stages";
    }
    // This has to come before the tests below, which read through both pointers.
    if (vs == nullptr || fs == nullptr) {
        return "no vs / ps";
    }
    if (rules.fs_patched || rules.vs_patched) {
        return "shader patch";
    }
    if (fs->pgm_hash == kNativeColourSsrDitherHash && rules.ssr_dither) {
        return "ssr dither";
    }
    // The stage infos are checked as well as the register value, so a hull, domain or geometry
    // shader that is present refuses the pipeline even when the register is 0.
    if (infos[static_cast<size_t>(L::TessellationControl)] != nullptr ||
        infos[static_cast<size_t>(L::TessellationEval)] != nullptr ||
        infos[static_cast<size_t>(L::Geometry)] != nullptr) {
        return "extra stage";
    }
    // A fragment shader without images passes if rules.untextured allows it and it reads
    // something: a buffer, a sampler, user data or a constant read. One that reads nothing is
    // refused even with the rule on.
    if (fs->images.empty()) {
        const bool reads_nothing =
            fs->buffers.empty() && fs->samplers.empty() && fs->ud_mask == 0 && !fs->has_readconst;
        if (reads_nothing || !rules.untextured) {
            untextured = true;
            return "untextured";
        }
    }
    // The vertex stage is screened first, so its reason is the one reported when both stages would
    // be refused.
    if (const std::string_view why =
            NativeColourStageRefusal(*vs, rules.diag, kNarrowRefusesVertex);
        !why.empty()) {
        return why;
    }
    if (const std::string_view why =
            NativeColourStageRefusal(*fs, rules.diag, kNarrowRefusesFragment);
        !why.empty()) {
        return why;
    }
    // Adds up both stages' buffers, 2 for the records and the vertex buffer, 1 for compare, and
    // with the ring on 1 for the table, 1 for a second vertex buffer and the page_table setting as
    // a number. With 35 stage buffers, compare, ring, a second vertex buffer and page_table 2 the
    // sum is 35 + 2 + 1 + 1 + 1 + 2 = 42, which is refused; 40 is the highest that passes.
    const u64 e = (rules.diag & kCompare) != 0 ? 1 : 0;
    const u64 total = fs->buffers.size() + vs->buffers.size() + 2 + e + (rules.ring ? 1 : 0) +
                      (rules.ring && rules.second_vbuf != 0 ? 1 : 0) +
                      (rules.ring ? rules.page_table : 0);
    if (total >= 41) {
        return "buffer count";
    }
    return {};
}

// Reads "mask" or "mask:value". Base 0 accepts decimal, 0x hex and leading-zero octal, so "0xF:3"
// gives mask 15 and value 3. Without the colon `value` keeps its default, and text that does not
// start with a number gives mask 0, not nullopt.
std::optional<NativeColourBisect> ParseNativeColourBisect(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    NativeColourBisect bisect;
    char* end = nullptr;
    bisect.mask = std::strtoull(text, &end, 0);
    if (end != nullptr && *end == ':') {
        bisect.value = std::strtoull(end + 1, nullptr, 0);
    }
    return bisect;
}

std::optional<u32> NativeColourDrawIdLocation(s32 highest_vs_output, s32 highest_fs_input) {
    const s32 n = std::max(highest_vs_output, highest_fs_input);
    // The location is two past the highest one used by either side, so one stays free in between.
    // With outputs up to 4 and inputs up to 6 it is 8. A highest location of 27 gives 29 and
    // passes; 28 gives 30 and yields nullopt.
    const s32 location = n + 2;
    if (location >= 30) {
        return std::nullopt;
    }
    return static_cast<u32>(location);
}

NativeColourClass NativeColourClassOfKind(u8 kind) {
    switch (kind) {
    case NativeColourKind::kUint32:
    case NativeColourKind::kUint:
        return NativeColourClass::Unsigned;
    case NativeColourKind::kSint32:
    case NativeColourKind::kSint:
        return NativeColourClass::Signed;
    // Every kind other than the four integer ones lands here, an unknown kind included.
    default:
        return NativeColourClass::Float;
    }
}

// Derives the class from the guest's buffer descriptor. Scaled numbers follow their sign and count
// as integers here, and number formats not listed fall to Float.
NativeColourClass NativeColourClassOfSharp(const AmdGpu::Buffer& sharp) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    const NumberFormat number = sharp.GetNumberFormat();
    const DataFormat data = sharp.GetDataFormat();
    const bool wide = data == DataFormat::Format32 || data == DataFormat::Format32_32 ||
                      data == DataFormat::Format32_32_32 || data == DataFormat::Format32_32_32_32;
    switch (number) {
    case NumberFormat::Uint:
    case NumberFormat::Uscaled:
        return NativeColourClass::Unsigned;
    case NumberFormat::Unorm:
        // Unorm depends on the width: Format32_32 gives Unsigned, any format outside the four wide
        // ones gives Float. The format table above has no normalised 32-bit row either.
        return wide ? NativeColourClass::Unsigned : NativeColourClass::Float;
    case NumberFormat::Float:
        return data == DataFormat::Format8 ? NativeColourClass::Unsigned : NativeColourClass::Float;
    case NumberFormat::Sint:
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NativeColourClass::Signed;
    default:
        return NativeColourClass::Float;
    }
}

// Numbers the extra buffers from `t`, the first binding to use, closing the gap when compare is
// off. With t = 10, compare, ring, page_table 2 and a second vertex buffer, the records get 10,
// the vertex buffer 11, compare 12, the table 13, the page report 14 and the second vertex buffer
// 15. Unused ones are kNone.
NativeColourBindings NativeColourBindingsOf(u32 t, u64 diag, bool ring, u32 page_table,
                                            u32 second_vbuf) {
    const u32 e = (diag & NativeColourDiag::kCompare) != 0 ? 1 : 0;
    NativeColourBindings b;
    b.records = t;
    b.vertex_buffer = t + 1;
    b.compare = e != 0 ? t + 2 : NativeColourBindings::kNone;
    b.table = ring ? t + 2 + e : NativeColourBindings::kNone;
    const bool report = ring && page_table == 2;
    // The second vertex buffer follows whichever comes last, the page report or the table. With t
    // = 10, no compare and page_table 1 there is no report, so the table is 12 and the second
    // vertex buffer 13.
    b.page_report = report ? t + 3 + e : NativeColourBindings::kNone;
    b.second_vertex_buffer = ring && second_vbuf != 0 ? (report ? t + 3 + e : t + 2 + e) + 1
                                                      : NativeColourBindings::kNone;
    return b;
}

std::string_view NativeColourBindlessRefusal(const Shader::Info& vs, const Shader::Info& fs,
                                             const NativeColourBindlessFacts& facts) {
    if (!facts.tables_ready) {
        return "support / stages";
    }
    const bool vs_resources = !vs.images.empty() || !vs.samplers.empty();
    if (vs_resources && !facts.vertex_tables) {
        return "vs images / samplers";
    }
    // Both stages share one block of slots, so the sums are compared and not the stages one by
    // one.
    if (vs.images.size() + fs.images.size() > facts.block_images ||
        vs.samplers.size() + fs.samplers.size() > facts.block_samplers) {
        return "fs > image / sampler slots";
    }
    for (const Shader::ImageResource& image : vs.images) {
        if (image.is_written || image.is_atomic || image.mip_fallback_mode != 0) {
            return "vs image written / atomic / mip fallback";
        }
    }
    // Writes and mip fallback are searched in separate passes, so a written image later in the
    // list is reported ahead of a fallback on an earlier one.
    for (const Shader::ImageResource& image : fs.images) {
        if (image.is_written || image.is_atomic) {
            return "fs image written / atomic";
        }
    }
    for (const Shader::ImageResource& image : fs.images) {
        if (image.mip_fallback_mode != 0) {
            return "fs mip fallback";
        }
    }
    return {};
}

// Binding numbers are filled in even for features that are off, unlike the kNone of
// NativeColourBindingsOf, so the flags decide which of them count. With compare off,
// compare_binding and table_binding are both t + 2.
Shader::NativeEmit NativeColourEmit(u32 t, u64 diag, u32 draw_id_location, u32 vs_hash_low,
                                    bool bindless, const NativeVariantSwitches& switches,
                                    u32 second_vbuf) {
    const u32 e = (diag & NativeColourDiag::kCompare) != 0 ? 1 : 0;
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = t;
    record.draw_id_passthrough = true;
    record.vertex_pull = true;
    record.vertex_buffer_binding = t + 1;
    record.vertex_compare = e != 0;
    record.draw_id_location = draw_id_location;
    record.compare_binding = t + 2;
    record.vertex_shader_id = vs_hash_low;
    record.ring = switches.ring;
    record.table_binding = t + 2 + e;
    // The page table needs the ring. Segments and their compare test record.page_table further
    // down, so this line has to come before them, and turning the ring off disables them too.
    record.page_table = switches.page_table != 0 && switches.ring;
    record.page_table_report = switches.page_table == 2 && switches.ring;
    record.page_table_report_binding = t + 3 + e;
    record.bindless_fragment = bindless;
    record.segments = switches.segments != 0 && record.page_table;
    record.segment_compare = switches.segment_compare && record.page_table;
    record.second_vertex_buffer = switches.ring && second_vbuf != 0;
    // Uses the report flag and both bindings set above, so it must stay after them; the result
    // matches NativeColourBindingsOf when the second vertex buffer is on.
    record.second_vertex_buffer_binding =
        (record.page_table_report ? record.page_table_report_binding : record.table_binding) + 1;
    return record;
}

} // namespace Vulkan
