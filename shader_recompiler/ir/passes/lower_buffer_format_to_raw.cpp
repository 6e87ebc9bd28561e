// Format buffer accesses to raw ones: a typed or V#-formatted load or store
// becomes byte, word or dword accesses plus the unpacking or packing of its
// data format, the number conversion and the component swizzle.
#include <array>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader::Optimization {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// A selector of 4 or more is 4 plus the component it names, which the store path relies on when it
// compares with SelX + t.
constexpr u32 SelZero = 0;
constexpr u32 SelOne = 1;
constexpr u32 SelX = 4;
constexpr u32 SelY = 5;
constexpr u32 SelZ = 6;
constexpr u32 SelW = 7;

// What a load and a store both need to know about one access, so that the two directions cannot
// disagree on format, conversion or component order.
struct FormatInfo {
    DataFormat data_format;   // working format
    NumberFormat pack_format; // number format of the packing
    // Derived from the number format before pack_format was simplified, so it carries what the
    // plain integer packing leaves undone.
    AmdGpu::NumberConversion conversion;
    u32 num_components;
    // Entry s is the selector that feeds component s of the shader's vector; a load applies it
    // directly and a store searches it backwards.
    std::array<u32, 4> swizzle;
};

// A nonzero dfmt in the flags wins over the buffer's own format. Otherwise argument 0 must already
// be an immediate index into info.buffers, because the format and selectors come from that V#.
FormatInfo ChooseFormat(const IR::Inst& inst, const Info& info) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    DataFormat data_format;
    NumberFormat number_format;
    std::array<u32, 4> swizzle{SelX, SelY, SelZ, SelW};
    if (flags.dfmt != 0) {
        data_format = static_cast<DataFormat>(flags.dfmt);
        number_format = static_cast<NumberFormat>(flags.nfmt);
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // The fourth component repeats x, so a typed load of a one-component format gives (x,
            // 0, 0, x): LowerLoad fills the missing y and z with 0.0.
            swizzle = {SelX, SelY, SelZ, SelX};
            break;
        case DataFormat::Format11_11_10:
            // The working format chosen below is the mirrored 10_11_11, so the order of the three
            // components is turned round here to match.
            swizzle = {SelZ, SelY, SelX, SelW};
            break;
        case DataFormat::Format10_10_10_2:
            swizzle = {SelW, SelZ, SelY, SelX};
            break;
        default:
            break;
        }
    } else {
        const u32 index = inst.Arg(0).U32();
        const AmdGpu::Buffer sharp = info.buffers[index].GetSharp(info);
        data_format = sharp.GetDataFormat();
        number_format = sharp.GetNumberFormat();
        swizzle = {sharp.DstSelX(), sharp.DstSelY(), sharp.DstSelZ(), sharp.DstSelW()};
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // Only a selector that names w is redirected, as a one-component format has none; a V#
            // that asks for constant 0 or 1 there keeps it.
            if (swizzle[3] == SelW) {
                swizzle[3] = SelX;
            }
            break;
        case DataFormat::Format11_11_10:
            std::swap(swizzle[0], swizzle[2]);
            break;
        case DataFormat::Format10_10_10_2:
            swizzle = {swizzle[3], swizzle[2], swizzle[1], swizzle[0]};
            break;
        default:
            break;
        }
    }
    // This compares enum values, so it depends on Format32_32_32_32 being the highest format
    // handled by the switches below.
    ASSERT_MSG(static_cast<u32>(data_format) <= static_cast<u32>(DataFormat::Format32_32_32_32),
               "Buffer data format {} has no raw form", static_cast<u32>(data_format));
    FormatInfo out{};
    // Must see the original formats: both are replaced further down, and after that a Uscaled
    // access could no longer be told from a Uint one.
    out.conversion = AmdGpu::MapNumberConversion(number_format, data_format);
    out.data_format = data_format == DataFormat::Format11_11_10     ? DataFormat::Format10_11_11
                      : data_format == DataFormat::Format10_10_10_2 ? DataFormat::Format2_10_10_10
                                                                    : data_format;
    out.num_components = AmdGpu::NumComponents(out.data_format);
    const bool is32 =
        data_format == DataFormat::Format32 || data_format == DataFormat::Format32_32 ||
        data_format == DataFormat::Format32_32_32 || data_format == DataFormat::Format32_32_32_32;
    // The packing only needs to split or join bit fields, so scaled formats use plain integers of
    // the same signedness and leave the remaining arithmetic to the conversion. A 32-bit Unorm is
    // treated the same way.
    NumberFormat pack = number_format;
    if ((number_format == NumberFormat::Unorm && is32) || number_format == NumberFormat::Uscaled) {
        pack = NumberFormat::Uint;
    } else if (number_format == NumberFormat::Sscaled || number_format == NumberFormat::SnormNz) {
        pack = NumberFormat::Sint;
    } else if (number_format == NumberFormat::Float && data_format == DataFormat::Format8) {
        pack = NumberFormat::Uint;
    }
    // The 32-bit paths move whole dwords without any packing step, so a format that still needs
    // one is refused. Snorm, for example, arrives here unchanged and fails, while Unorm has
    // already become Uint.
    if (is32) {
        ASSERT_MSG(pack == NumberFormat::Uint || pack == NumberFormat::Sint ||
                       pack == NumberFormat::Float,
                   "32-bit buffer format with number format {}", static_cast<u32>(pack));
    }
    out.pack_format = pack;
    out.swizzle = swizzle;
    return out;
}

// A selector names constant 0 (0, and the reserved 2 and 3), constant 1, or
// component x-w (4-7); as a shuffle index of (0, 1, 0, 0) ++ value.
u32 ShuffleIndex(u32 sel) {
    if (sel == SelOne) {
        return 1;
    }
    // Four constants precede the vector in the shuffle, so selectors 4 to 7 are already the right
    // indices for x to w.
    return sel >= SelX ? sel : 0;
}

// Emits the memory read and the unpacking, but neither number conversion nor swizzle. The result
// is a scalar for one-component formats and a vector of num_components otherwise, which LowerLoad
// has to tell apart.
IR::Value LoadRaw(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& fmt) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat p = fmt.pack_format;
    // Emits a load at each call, so it stays a lambda: formats that read bytes, words or several
    // dwords get no stray dword load.
    const auto dword = [&] { return IR::U32{ir.LoadBufferU32(1, handle, address, flags)}; };
    switch (fmt.data_format) {
    case DataFormat::FormatInvalid:
        return ir.Imm32(0.0f);
    case DataFormat::Format8: {
        // The unpack works on 32 bits, so the byte is widened first and only component 0, the
        // lowest byte, carries data.
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))};
        return ir.CompositeExtract(ir.Unpack4x8(p, raw), 0);
    }
    case DataFormat::Format16: {
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        return ir.CompositeExtract(ir.Unpack2x16(p, raw), 0);
    }
    case DataFormat::Format8_8: {
        // Both bytes come from one 16-bit read, low byte first: 0x80FF as Unorm unpacks to 1.0 and
        // about 0.502, and the two upper components are dropped.
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        const IR::Value unpacked = ir.Unpack4x8(p, raw);
        return ir.CompositeConstruct(ir.CompositeExtract(unpacked, 0),
                                     ir.CompositeExtract(unpacked, 1));
    }
    case DataFormat::Format16_16:
        return ir.Unpack2x16(p, dword());
    case DataFormat::Format10_11_11:
        return ir.Unpack10_11_11(p, dword());
    case DataFormat::Format2_10_10_10:
        return ir.Unpack2_10_10_10(p, dword());
    case DataFormat::Format8_8_8_8:
        return ir.Unpack4x8(p, dword());
    case DataFormat::Format16_16_16_16: {
        // The first dword holds x and y, the second z and w.
        const IR::Value raw = ir.LoadBufferU32(2, handle, address, flags);
        const IR::Value xy = ir.Unpack2x16(p, IR::U32{ir.CompositeExtract(raw, 0)});
        const IR::Value zw = ir.Unpack2x16(p, IR::U32{ir.CompositeExtract(raw, 1)});
        return ir.CompositeConstruct(ir.CompositeExtract(xy, 0), ir.CompositeExtract(xy, 1),
                                     ir.CompositeExtract(zw, 0), ir.CompositeExtract(zw, 1));
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        // Read as F32 whatever the number format, so pack_format plays no part here.
        return ir.LoadBufferF32(static_cast<int>(fmt.num_components), handle, address, flags);
    default:
        UNREACHABLE_MSG("Unhandled buffer data format {}", static_cast<u32>(fmt.data_format));
    }
}

void LowerLoad(IR::Inst& inst, const Info& info) {
    IR::IREmitter ir{inst};
    const FormatInfo fmt = ChooseFormat(inst, info);
    const IR::Value loaded = LoadRaw(ir, inst, fmt);
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < 4; ++i) {
        // Components the format lacks are 0.0 before the swizzle, so with selectors x, y, z, w a
        // two-component format yields (x, y, 0, 0). Alpha is 1 only if its selector asks for the
        // constant.
        if (i >= fmt.num_components) {
            comps[i] = ir.Imm32(0.0f);
            continue;
        }
        // A one-component load is already a scalar and has nothing to extract from.
        const IR::F32 value{fmt.num_components == 1 ? loaded : ir.CompositeExtract(loaded, i)};
        comps[i] = IR::ApplyReadNumberConversion(ir, value, fmt.conversion);
    }
    const IR::Value vector = ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
    const IR::Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    // The swizzle comes after the conversion, so the constants are not converted. Selectors (4, 0,
    // 0, 1) become the same shuffle indices and give (x, 0, 0, 1).
    const IR::Value result = ir.CompositeShuffle(
        constants, vector, ShuffleIndex(fmt.swizzle[0]), ShuffleIndex(fmt.swizzle[1]),
        ShuffleIndex(fmt.swizzle[2]), ShuffleIndex(fmt.swizzle[3]));
    inst.ReplaceUsesWith(result);
}

// Runs the load's steps in reverse: undo the swizzle, convert the numbers, pack, then write with
// the width of the format.
void LowerStore(IR::Inst& inst, const Info& info) {
    IR::IREmitter ir{inst};
    const FormatInfo fmt = ChooseFormat(inst, info);
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    // A format without components writes nothing, yet the instruction is still invalidated at the
    // end.
    if (fmt.num_components > 0) {
        // Un-swizzle: target component t takes the first source component
        // whose selector names t.
        std::array<size_t, 4> index{};
        for (u32 t = 0; t < 4; ++t) {
            // Index 0 is the constant 0.0, so a component that no selector names is stored as
            // zero.
            index[t] = 0;
            for (u32 s = 0; s < 4; ++s) {
                if (fmt.swizzle[s] == SelX + t) {
                    // For the swizzle (z, y, x, w), target 0 is found at s = 2 and gets index 6,
                    // and the four indices become 6, 5, 4, 7.
                    index[t] = 4 + s;
                    // The first match must win: with the one-component swizzle (x, y, z, x), the
                    // stored value is the source's x and not its w.
                    break;
                }
            }
        }
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value data =
            ir.CompositeShuffle(constants, inst.Arg(2), index[0], index[1], index[2], index[3]);
        std::array<IR::Value, 4> comps;
        // Entries past num_components stay empty, so the code below must not use them; narrow
        // formats pad with zero instead.
        for (u32 i = 0; i < fmt.num_components; ++i) {
            comps[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(data, i)},
                                                      fmt.conversion);
        }
        const IR::Value zero = ir.Imm32(0.0f);
        const NumberFormat p = fmt.pack_format;
        // Builds a vector of exactly num_components, the width the pack and F32 store calls below
        // expect.
        const auto joined = [&]() -> IR::Value {
            switch (fmt.num_components) {
            case 1:
                return comps[0];
            case 2:
                return ir.CompositeConstruct(comps[0], comps[1]);
            case 3:
                return ir.CompositeConstruct(comps[0], comps[1], comps[2]);
            default:
                return ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
            }
        };
        switch (fmt.data_format) {
        case DataFormat::Format8:
            // Packed as four bytes with zeros above, then cut to the low byte, so the neighbouring
            // bytes in memory are not written.
            ir.StoreBufferU8(handle, address,
                             IR::U8{ir.UConvert(8, ir.Pack4x8(p, ir.CompositeConstruct(
                                                                     comps[0], zero, zero, zero)))},
                             flags);
            break;
        case DataFormat::Format16:
            ir.StoreBufferU16(
                handle, address,
                IR::U16{ir.UConvert(16, ir.Pack2x16(p, ir.CompositeConstruct(comps[0], zero)))},
                flags);
            break;
        case DataFormat::Format8_8:
            ir.StoreBufferU16(
                handle, address,
                IR::U16{ir.UConvert(
                    16, ir.Pack4x8(p, ir.CompositeConstruct(comps[0], comps[1], zero, zero)))},
                flags);
            break;
        case DataFormat::Format16_16:
            ir.StoreBufferU32(1, handle, address, ir.Pack2x16(p, joined()), flags);
            break;
        case DataFormat::Format10_11_11:
            ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(p, joined()), flags);
            break;
        case DataFormat::Format2_10_10_10:
            ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(p, joined()), flags);
            break;
        case DataFormat::Format8_8_8_8:
            ir.StoreBufferU32(1, handle, address, ir.Pack4x8(p, joined()), flags);
            break;
        case DataFormat::Format16_16_16_16: {
            // Two halves make one dword each, matching the order in which LoadRaw reads them.
            const IR::U32 xy = ir.Pack2x16(p, ir.CompositeConstruct(comps[0], comps[1]));
            const IR::U32 zw = ir.Pack2x16(p, ir.CompositeConstruct(comps[2], comps[3]));
            ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(xy, zw), flags);
            break;
        }
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            ir.StoreBufferF32(static_cast<int>(fmt.num_components), handle, address, joined(),
                              flags);
            break;
        default:
            UNREACHABLE_MSG("Unhandled buffer data format {}", static_cast<u32>(fmt.data_format));
        }
    }
    // The instruction is emptied but stays linked in its block, so the caller's loop can step on
    // from it; IdentityRemovalPass unlinks Void instructions.
    inst.Invalidate();
}

} // namespace

// Rewrites while iterating: the replacements are raw buffer opcodes, which match neither test
// below, so nothing is lowered twice.
void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() == IR::Opcode::LoadBufferFormatF32) {
                LowerLoad(inst, info);
            } else if (inst.GetOpcode() == IR::Opcode::StoreBufferFormatF32) {
                LowerStore(inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization
