/*
 * Turns raw register words, fetch data and packet fields into draw decisions, keeping no state of
 * its own: inputs arrive as arguments and results are returned, apart from the push data and
 * binding position that are updated by reference. Classify builds on the mode, copy-request and
 * shader-address readers. ResetPushData must come before PushUserData, because it clears the whole
 * block that the latter appends to. For indirect draws, PlanIndirectDraw checks where the records
 * lie, while PlainBounds derives limits that the record-bounding functions apply one record at a
 * time.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_draw_rules.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

// Registers read here (flat register-file offsets).
constexpr u32 kDbStencilInfo = 0xA011;
constexpr u32 kDbZWriteBase = 0xA014;
constexpr u32 kDbStencilWriteBase = 0xA015;
constexpr u32 kPaClVport0XScale = 0xA10F;
constexpr u32 kVgtIndxOffset = 0xA102;
constexpr u32 kPaClVteCntl = 0xA206;

// The guest address space a V#'s base lies in.
constexpr u64 kAddressMask40 = (u64{1} << 40) - 1;

// `count` must stay below 32, since shifting 1u by 32 is undefined. Bits(0x50, 4, 3) shifts to 5
// and masks with 7, giving 5.
u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

// Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0f.
float AsFloat(u32 word) {
    return std::bit_cast<float>(word);
}

} // namespace

std::string_view DrawClassName(DrawClass c) {
    // Indexed by the enum's value, so the order must follow DrawClass and a new class needs its
    // name at the same position.
    static constexpr std::array<std::string_view, 9> kNames{
        "Ordinary",  "EliminateFastClear", "FmaskDecompress",  "Resolve",    "PrimitiveTypeNone",
        "DepthCopy", "StencilCopy",        "DepthStencilCopy", "DlssResolve"};
    const auto index = static_cast<size_t>(c);
    return index < kNames.size() ? kNames[index] : std::string_view{"Unknown"};
}

namespace DrawRules {

using namespace AmdGpu;

u32 ColorControlMode(const Regs& regs) {
    return Bits(regs.reg_array[Reg::CbColorControl], 4, 3);
}

// Needs both override bits, a depth format and two nonzero bases that differ; a surface named as
// both source and destination is no copy.
bool DepthCopyRequested(const Regs& regs) {
    const u32 override_bits = regs.reg_array[Reg::DbRenderOverride];
    const u32 read = regs.reg_array[Reg::DbZReadBase];
    const u32 write = regs.reg_array[kDbZWriteBase];
    return ((override_bits >> 27) & 1) != 0 && ((override_bits >> 29) & 1) != 0 && read != 0 &&
           (regs.reg_array[Reg::DbZInfo] & 3) != 0 && write != 0 && write != read;
}

// The same test as for depth, one override bit higher (28 and 30) and with a one-bit format field.
bool StencilCopyRequested(const Regs& regs) {
    const u32 override_bits = regs.reg_array[Reg::DbRenderOverride];
    const u32 read = regs.reg_array[Reg::DbStencilReadBase];
    const u32 write = regs.reg_array[kDbStencilWriteBase];
    return ((override_bits >> 28) & 1) != 0 && ((override_bits >> 30) & 1) != 0 && read != 0 &&
           (regs.reg_array[kDbStencilInfo] & 1) != 0 && write != 0 && write != read;
}

u64 PixelShaderAddress(const Regs& regs) {
    // Widened before the shift, or the top 8 bits of the register would be lost: 0x12345678
    // becomes 0x1234567800.
    return (u64{regs.reg_array[Reg::SpiShaderPgmLoPs]} << 8) & 0xFFFFFFFFFF00ull;
}

// The order of the tests decides the result. A colour mode of 2, 3 or 5 wins even when the
// primitive type is 0, and primitive type 0 wins over a requested depth copy. The shader hooks
// come last, so a copy draw keeps its copy class whatever pixel shader is bound.
DrawClass Classify(const Regs& regs, const UpscalerHooks& hooks) {
    const u32 mode = ColorControlMode(regs);
    switch (mode) {
    case 2:
        return DrawClass::EliminateFastClear;
    case 3:
        return DrawClass::Resolve;
    case 5:
        return DrawClass::FmaskDecompress;
    default:
        break;
    }
    if (regs.reg_array[Reg::VgtPrimitiveType] == 0) {
        return DrawClass::PrimitiveTypeNone;
    }
    // Depth and stencil copies count only while the colour mode is 0; with another mode the same
    // override bits are ignored here.
    if (mode == 0) {
        const bool depth = DepthCopyRequested(regs);
        const bool stencil = StencilCopyRequested(regs);
        // Both must be tested before either alone, otherwise a combined copy would be classed as
        // depth only and its stencil half dropped.
        if (depth && stencil) {
            return DrawClass::DepthStencilCopy;
        }
        if (depth) {
            return DrawClass::DepthCopy;
        }
        if (stencil) {
            return DrawClass::StencilCopy;
        }
    }
    const u64 ps = PixelShaderAddress(regs);
    // A hook address of 0 means none is registered; without that test a draw with no pixel shader
    // address would match it. While unarmed, a matching draw goes on to the skip test and is
    // otherwise Ordinary.
    if (hooks.resolve_ps != 0 && ps == hooks.resolve_ps && hooks.armed) {
        return DrawClass::DlssResolve;
    }
    // A skipped shader borrows the PrimitiveTypeNone class, so callers can't tell it from a draw
    // whose primitive type is 0.
    if (hooks.skip_ps != 0 && ps == hooks.skip_ps) {
        return DrawClass::PrimitiveTypeNone;
    }
    return DrawClass::Ordinary;
}

int EmptyDrawsMode(const char* value) {
    // Only the first character counts, so "25" gives 2. A character that is not a digit gives a
    // number outside 0 to 9, which SkipsEmpty treats like every mode but 2.
    return value == nullptr || *value == '\0' ? 0 : *value - '0';
}

bool SkipsEmpty(int mode, const Regs& regs) {
    return mode == 2 && regs.reg_array[Reg::VgtNumIndices] == 0;
}

bool ColorSlotUsed(const Regs& regs, u32 slot, u32 mrt_mask) {
    // Comes first because the slot forms a register index and shift amounts below.
    if (slot >= Reg::NumColorBuffers) {
        return false;
    }
    const u32 base = Reg::CbColorBase(slot);
    return ColorControlMode(regs) != 0 &&
           Bits(regs.reg_array[Reg::CbTargetMask], 4 * slot, 4) != 0 &&
           regs.reg_array[base + ColorBuffer::kBase] != 0 &&
           Bits(regs.reg_array[base + ColorBuffer::kInfo], 2, 5) != 0 && ((mrt_mask >> slot) & 1);
}

u32 ColorSlotCount(u32 mrt_mask) {
    // The mask may have gaps: 0b101 gives 3, so slot 1 is visited too and left to ColorSlotUsed to
    // reject. An empty mask gives 0.
    return static_cast<u32>(std::bit_width(mrt_mask & 0xFF));
}

bool DepthTargetUsed(const Regs& regs) {
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    // Each aspect needs its own enable bit, base and format; one complete aspect is enough to use
    // the target.
    const bool depth = ((control >> 1) & 1) != 0 && regs.reg_array[Reg::DbZReadBase] != 0 &&
                       (regs.reg_array[Reg::DbZInfo] & 3) != 0;
    const bool stencil = (control & 1) != 0 && regs.reg_array[Reg::DbStencilReadBase] != 0 &&
                         (regs.reg_array[kDbStencilInfo] & 1) != 0;
    return depth || stencil;
}

std::array<float, 4> ViewportWords(const Regs& regs) {
    const u32 vte = regs.reg_array[kPaClVteCntl];
    const auto word = [&](u32 bit, u32 offset, float otherwise) {
        return ((vte >> bit) & 1) != 0 ? AsFloat(regs.reg_array[kPaClVport0XScale + offset])
                                       : otherwise;
    };
    // Viewport 0: XSCALE, XOFFSET, YSCALE, YOFFSET, ZSCALE, ZOFFSET.
    return {word(1, 1, 0.0f), word(3, 3, 0.0f), word(0, 0, 1.0f), word(2, 2, 1.0f)};
}

PushData FreshPushData(const Regs& regs) {
    PushData push;
    ResetPushData(push, regs);
    return push;
}

void ResetPushData(PushData& push, const Regs& regs) {
    // Clears every byte, including the user-data words, so nothing from an earlier draw remains;
    // it must precede the viewport writes.
    std::memset(static_cast<void*>(&push), 0, sizeof(push));
    const auto words = ViewportWords(regs);
    push.xoffset = words[0];
    push.yoffset = words[1];
    push.xscale = words[2];
    push.yscale = words[3];
}

bool PushUserData(const Shader::Info& info, Shader::Backend::Bindings& bindings, PushData& push) {
    // A mask with no bit at or past the room left has no more bits than
    // fit; only a wider one is counted.
    constexpr u32 size = static_cast<u32>(std::tuple_size_v<decltype(push.ud_regs)>);
    const u32 room = bindings.user_data < size ? size - bindings.user_data : 0;
    // The quick test can fail for a mask that still fits. At position 14 the room is 2: mask
    // 0b10000 has a bit past it but needs one word, so the count below accepts it, while 0b111
    // would reach 17 and is refused. A position already past the end fails both tests.
    const bool fits = bindings.user_data <= size && (info.ud_mask >> room) == 0;
    if (!fits && bindings.user_data + CountBits(info.ud_mask) > size) {
        // Returns before anything is written, leaving the position and the push data as they were.
        return false;
    }
    u32 at = bindings.user_data;
    // Clearing the lowest set bit each round visits registers in ascending order: mask 0b1010
    // packs registers 1 and 3 into adjacent words.
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        // A register past the stage's user data still takes a word, as 0, so the words after it
        // keep the positions the mask implies.
        push.ud_regs[at++] = reg < info.user_data.size() ? info.user_data[reg] : 0;
    }
    bindings.user_data = at;
    return true;
}

DrawOffsets ReadDrawOffsets(const Regs& regs, const Shader::Gcn::FetchShaderData* fetch,
                            std::span<const u32> user_data) {
    DrawOffsets offsets;
    offsets.vertex_offset = static_cast<s32>(regs.reg_array[kVgtIndxOffset]);
    const auto read = [&](s8 reg) -> u32 {
        // A negative register means none and reads as 0, as does one past the end of the user
        // data.
        return reg >= 0 && static_cast<size_t>(reg) < user_data.size() ? user_data[reg] : 0;
    };
    if (fetch != nullptr) {
        // The register file wins: the user-data word is read only when VGT_INDX_OFFSET is 0.
        if (offsets.vertex_offset == 0 && fetch->vertex_offset_sgpr >= 0) {
            offsets.vertex_offset = static_cast<s32>(read(fetch->vertex_offset_sgpr));
        }
        offsets.first_instance = read(fetch->instance_offset_sgpr);
    }
    return offsets;
}

u32 InstanceCount(const Regs& regs) {
    const u32 n = regs.reg_array[Reg::VgtNumInstances];
    return n == 0 ? 1 : n;
}

// Each array is rounded up separately. One barrier, three bindings, one buffer and two images give
// 80 + 32 + 32 + 48 = 192.
u64 PacketPayloadEstimate(u64 barriers, u64 bindings, u64 buffer_infos, u64 image_infos) {
    const auto round16 = [](u64 bytes) { return (bytes + 15) & ~u64{15}; };
    return barriers * 80 + round16(bindings * 8) + round16(buffer_infos * 24) +
           round16(image_infos * 24);
}

bool PacketOversize(u64 estimate) {
    // The limit itself still fits: an estimate of 32576 is accepted and 32577 is oversize.
    return estimate + 192 > 0x8000;
}

u64 LegacyEstimate(u64 barriers, std::span<const PacketBinding> bindings) {
    // Any barrier changes the fixed part as well as adding 80 bytes: none gives 184, two give 424.
    u64 bytes = barriers != 0 ? barriers * 80 + 264 : 184;
    if (!bindings.empty()) {
        bytes += bindings.size() * 64 + 72;
        for (const PacketBinding& binding : bindings) {
            // Rounded per binding, not over the sum: a count of 3 takes 72 bytes and is charged
            // 80.
            bytes += (u64{binding.count} * 24 + 15) & ~u64{15};
        }
    }
    return bytes;
}

vk::ImageCopy DepthCopyRegion(vk::Extent2D source, vk::Extent2D destination,
                              vk::ImageAspectFlags aspect, u32 first, u32 count) {
    const vk::ImageSubresourceLayers layers{aspect, 0, first, count};
    return vk::ImageCopy{layers,
                         {0, 0, 0},
                         layers,
                         {0, 0, 0},
                         {std::min(source.width, destination.width),
                          std::min(source.height, destination.height), 1}};
}

u64 OcclusionSignature(u64 pipeline_handle, const Regs& regs) {
    const u32 info = regs.reg_array[Reg::CbColor0Base + ColorBuffer::kInfo];
    // The shifted base leaves its low 8 bits clear, so the view's low byte fits there without
    // overlap. It takes part only when info bit 7 is set.
    const u64 colour =
        (u64{regs.reg_array[Reg::CbColor0Base]} << 8) |
        (((info >> 7) & 1) != 0 ? (regs.reg_array[Reg::CbColor0Base + ColorBuffer::kView] & 0xFF)
                                : 0);
    const std::array<u64, 3> words{u64{regs.reg_array[Reg::DbZReadBase]} << 8, colour,
                                   regs.reg_array[Reg::DbDepthControl]};
    u64 h = pipeline_handle;
    for (const u64 w : words) {
        // Multiplication carries bits only upward, so the shifted term feeds high bits back down.
        // The result depends on the order of the words, and unsigned overflow simply wraps.
        h = (w ^ h) * 0x100000001b3ull + (h >> 29);
    }
    return h;
}

PlainDrawBounds PlainBounds(const Shader::Gcn::FetchShaderData* fetch,
                            std::span<const u32> user_data, MappedBytes mapped) {
    PlainDrawBounds bounds;
    if (fetch == nullptr) {
        // The defaults stay: the fixed vertex cap, counted without regard to the first vertex.
        return bounds;
    }
    u32 records = 0;
    bool per_vertex = false;
    for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
        if (attribute.index_vgpr != 0) {
            continue; // fetched per instance
        }
        const AmdGpu::Buffer sharp = AttributeSharp(attribute, user_data);
        if (sharp.Stride() == 0) {
            continue; // one element for every vertex: no bound
        }
        per_vertex = true;
        u32 bound = sharp.NumRecords();
        if (mapped != nullptr) {
            // The binding's bytes: from the attribute's address (as the
            // vertex buffers bind it) up to the V#'s last record, cut where
            // the mapping ends; a record partly mapped still counts.
            const u64 address = (sharp.BaseAddress() + attribute.load_offset) & kAddressMask40;
            const u64 bytes = mapped(address, sharp.GetSize());
            // Rounds up so a partly mapped record counts: 100 bytes at a stride of 32 give 4
            // records. The skip of stride 0 above also keeps this division valid.
            bound = static_cast<u32>(
                std::min<u64>(bound, (bytes + sharp.Stride() - 1) / sharp.Stride()));
        }
        records = std::max(records, bound);
    }
    // Tested by flag, not by `records`, because a per-vertex buffer with no records must bound the
    // draw to 0 vertices instead of leaving the cap.
    if (per_vertex) {
        bounds.vertices = records;
        bounds.past_first = true;
    }
    return bounds;
}

u32 BoundInstances(u32 instances, u32 count, u32 work) {
    // The inner maximum avoids dividing by 0 and the outer one keeps an instance when `count`
    // exceeds `work`. A record with 0 instances stays at 0. With work 1000 and count 300, at most
    // 3 instances remain.
    return std::min(instances, std::max(1u, work / std::max(count, 1u)));
}

u32 ClampRecordsTaken(u32 records, u32 stride, u32 record_bytes, u64 lead, u64 max_range,
                      u64 max_bytes) {
    // Also guards the arithmetic below: no division by 0, and the range subtraction can't wrap.
    if (record_bytes == 0 || lead + record_bytes > max_range) {
        return 0;
    }
    const u64 by_bytes = max_bytes / record_bytes;
    // The last record needs only its own bytes, not a full stride. With range 100, lead 4, record
    // 20 and stride 32, 76 / 32 + 1 = 3 records fit. At stride 0 all records share one place, so
    // the range sets no limit.
    const u64 by_range = stride == 0 ? records : (max_range - lead - record_bytes) / stride + 1;
    return static_cast<u32>(std::min<u64>({records, by_bytes, by_range}));
}

std::array<u32, 4> BoundPlainRecord(const std::array<u32, 4>& record,
                                    const PlainDrawBounds& bounds) {
    // Capping the first vertex makes the reach 0, not a wrapped huge number, when the draw starts
    // past the last record. With 12 records and first vertex 10, 2 vertices remain.
    const u32 reach = bounds.past_first ? bounds.vertices - std::min(record[2], bounds.vertices)
                                        : bounds.vertices;
    const u32 count = std::min(record[0], reach);
    // Instances are bounded by the count already cut, so a shortened record may keep more of them.
    return {count, BoundInstances(record[1], count, bounds.work), record[2], record[3]};
}

std::array<u32, 5> BoundIndexedRecord(const std::array<u32, 5>& record, u32 indices, u32 work) {
    // Unlike the plain form, the capped first index is written back. With 100 indices, first 90
    // and count 30 give 10; first 120 becomes 100 with count 0.
    const u32 first = std::min(record[2], indices);
    const u32 count = std::min(record[0], indices - first);
    return {count, BoundInstances(record[1], count, work), first, record[3], record[4]};
}

std::string_view IndirectRefusalName(IndirectRefusal refusal) {
    switch (refusal) {
    case IndirectRefusal::None:
        return "none";
    case IndirectRefusal::Empty:
        return "empty";
    case IndirectRefusal::NoCountBuffer:
        return "no count buffer";
    case IndirectRefusal::TooMany:
        return "too many draws";
    case IndirectRefusal::Stride:
        return "stride";
    case IndirectRefusal::Range:
        return "range";
    case IndirectRefusal::Address:
        return "address";
    case IndirectRefusal::Alignment:
        return "alignment";
    case IndirectRefusal::CountAddress:
        return "count address";
    }
    return "unknown";
}

IndirectPlan PlanIndirectDraw(bool indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, const IndirectLimits& limits) {
    constexpr u64 kAddressLimit = u64{1} << 40; // the buffer cache's guest address space
    const u32 record = indexed ? 20 : 16;
    IndirectPlan plan{};
    // Returns a copy of the plan as filled so far, so a refusal before the size is stored carries
    // size 0.
    const auto refuse = [&plan](IndirectRefusal why) {
        plan.refusal = why;
        return plan;
    };
    plan.arguments = address + offset;
    plan.stride = max_count > 1 ? stride : record;
    // Must come before the size is computed, since max_count - 1 would wrap at 0. An empty draw is
    // thus reported as Empty even if its address is bad.
    if (max_count == 0) {
        return refuse(IndirectRefusal::Empty);
    }
    if (count_address != 0 && !limits.count_buffer) {
        return refuse(IndirectRefusal::NoCountBuffer);
    }
    if (max_count > limits.max_draw_count) {
        return refuse(IndirectRefusal::TooMany);
    }
    if (max_count > 1 && (stride % 4 != 0 || stride < record)) {
        return refuse(IndirectRefusal::Stride);
    }
    // Three indexed records 24 bytes apart span 2 * 24 + 20 = 68 bytes; the gap after the last one
    // is not counted.
    const u64 size = u64{max_count - 1} * plan.stride + record;
    if (size > 0xFFFFFFFFull) {
        return refuse(IndirectRefusal::Range);
    }
    plan.size = static_cast<u32>(size);
    // The first test catches a wrapped sum of address and offset. The limit test must precede the
    // subtraction, which would wrap for an address beyond it.
    if (plan.arguments < address || plan.arguments == 0 || plan.arguments >= kAddressLimit ||
        size > kAddressLimit - plan.arguments) {
        return refuse(IndirectRefusal::Address);
    }
    // A count address of 0, meaning no count buffer, passes this test.
    if (plan.arguments % 4 != 0 || count_address % 4 != 0) {
        return refuse(IndirectRefusal::Alignment);
    }
    // The count is 4 bytes long, so it must start at least 4 bytes before the end of the address
    // space.
    if (count_address != 0 && count_address > kAddressLimit - 4) {
        return refuse(IndirectRefusal::CountAddress);
    }
    return plan;
}

bool IsParticleDraw(std::span<const Shader::Info* const> stages) {
    bool pixel = false;
    bool exporter = false;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        // Each flag keeps its value once set, so the two stages may appear in any order, with null
        // entries between them.
        pixel = pixel ||
                (info->stage == Shader::Stage::Fragment && info->pgm_hash == kParticlePixelHash);
        exporter = exporter ||
                   (info->stage == Shader::Stage::Export && info->pgm_hash == kParticleExportHash);
    }
    return pixel && exporter;
}

bool NoParticlesReportDue(u64 count) {
    // Reports thin out as the count doubles up to 262144, then come at every further multiple,
    // such as 524288 and 786432. A count of 0 also returns true, through the remainder test.
    return std::has_single_bit(count) || count % 262144 == 0;
}

} // namespace DrawRules
} // namespace Vulkan
