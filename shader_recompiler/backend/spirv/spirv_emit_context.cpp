// The emission context: types, constants, interface variables, push data,
// buffers and shared memory of one module.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader::Backend::SPIRV {

namespace {

// Guest leaves the switch and ends at the shared "ssbo" return; DefineBuffer appends a number to
// that name only, because the other kinds are named by their role.
std::string_view BufferTypeName(BufferType type) {
    switch (type) {
    case BufferType::SrtFlatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SsboShmem:
        return "ssbo_shmem";
    case BufferType::ClipPlanes:
        return "clip_planes";
    case BufferType::Guest:
        break;
    }
    return "ssbo";
}

bool Has(IR::Type set, IR::Type member) {
    // Tests for overlap, not for containment: one common bit is enough. The callers pass a single
    // type as `member`, for which the two are the same.
    return True(set & member);
}

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// The number format an image's components are read as.
NumberFormat EffectiveNumberFormat(const AmdGpu::Image& image) {
    return AmdGpu::RemapNumberFormat(image.GetDataFormat(), image.GetNumberFormat());
}

// The data format messages name: the packed formats by their one name.
DataFormat EffectiveDataFormat(DataFormat format) {
    return AmdGpu::RemapDataFormat(format);
}

// The view an image is declared with: a cube is a 2D array; an array image
// the program does not use as an array is its one-layer type.
AmdGpu::ImageType BoundViewType(const AmdGpu::Image& image, const ImageResource& resource) {
    using AmdGpu::ImageType;
    const ImageType type = image.GetType();
    // A cube is settled before `is_array` is looked at, so it stays a 2D array even when the
    // resource is not marked as an array.
    if (type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (!resource.is_array) {
        switch (type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return type;
}

} // namespace

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_, const ProfileExtras& extras_)
    : Sirit::Module{profile_.supported_spirv}, info{info_},
      runtime_info{runtime_info_}, profile{profile_}, extras{extras_}, stage{info_.stage},
      l_stage{info_.l_stage}, bindings{&bindings_} {
    // The order of these calls matters. The native flags come first because `page_table` decides
    // the memory model and some pointer types. The arithmetic types come next because everything
    // after them builds on their ids. Buffers, images and samplers then draw their numbers from
    // the caller's shared binding counter in exactly this order, so swapping two calls renumbers
    // the descriptors. The functions come last, when the globals their bodies may use have been
    // declared.
    DeriveNativeFlags();
    // Loads through 64-bit device addresses are only valid under the physical storage buffer
    // addressing model, so read-const and the page table both ask for it; other modules stay with
    // logical addressing.
    SetMemoryModel(info.has_readconst || page_table ? spv::AddressingModel::PhysicalStorageBuffer64
                                                    : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    OpString(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// An instruction's result is the id stored on the instruction as its definition, so it has to be
// emitted before its users ask for it here. An immediate becomes a constant of this module, and
// booleans reuse the two constants made in DefineArithmeticTypes.
Id EmitContext::Def(const IR::Value& value) {
    const IR::Value resolved = value.Resolve();
    if (!resolved.IsImmediate()) {
        return Id{resolved.InstRaw()->Definition()};
    }
    switch (resolved.Type()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return resolved.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(resolved.U32());
    case IR::Type::U64:
        return ConstU64(resolved.U64());
    case IR::Type::F32:
        return ConstF32(resolved.F32());
    case IR::Type::F64:
        // F64[1] is only declared when `info.uses_fp64` is set, so a 64-bit float immediate relies
        // on that flag having been gathered correctly.
        return Constant(F64[1], resolved.F64());
    case IR::Type::StringLiteral:
        return OpString(resolved.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", resolved.Type());
    }
}

Id EmitContext::AddInterfaceVariable(Id type, std::optional<spv::BuiltIn> builtin,
                                     spv::StorageClass storage, std::optional<Id> initializer) {
    const Id pointer_type = OpTypePointer(storage, type);
    const Id variable = AddGlobalVariable(pointer_type, storage, initializer);
    if (builtin) {
        Decorate(variable, spv::Decoration::BuiltIn, {static_cast<u32>(*builtin)});
    }
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses and not just inputs
    // and outputs. That is why push data, buffers, images and shared memory are also collected in
    // `interfaces`.
    interfaces.push_back(variable);
    return variable;
}

// The type arrays are indexed by component count: F32[1] is the scalar, F32[3] the three-component
// vector, and element 0 is not filled here. The 16-bit and 64-bit float entries stay null ids
// unless the program uses them, so code that touches them must depend on the same info flags.
void EmitContext::DefineArithmeticTypes() {
    void_id = Name(OpTypeVoid(), "void_id");
    U1[1] = Name(OpTypeBool(), "bool_id");
    U8 = Name(OpTypeInt(8, 0), "u8_id");
    S8 = Name(OpTypeInt(8, 1), "i8_id");
    U16 = Name(OpTypeInt(16, 0), "u16_id");
    S16 = Name(OpTypeInt(16, 1), "i16_id");
    // Float types of other widths than 32 bits need their own SPIR-V capability, so they are
    // declared only for programs that use them.
    if (info.uses_fp16) {
        F16[1] = Name(OpTypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(OpTypeFloat(64), "f64_id");
    }
    F32[1] = Name(OpTypeFloat(32), "f32_id");
    S32[1] = Name(OpTypeInt(32, 1), "i32_id");
    U32[1] = Name(OpTypeInt(32, 0), "u32_id");
    U64 = Name(OpTypeInt(64, 0), "u64_id");
    // Vector names by component count (2, 3, 4): no formatting per module.
    using Names = std::array<std::string_view, 3>;
    static constexpr Names f16_names{"f16vec2_id", "f16vec3_id", "f16vec4_id"};
    static constexpr Names f64_names{"f64vec2_id", "f64vec3_id", "f64vec4_id"};
    static constexpr Names f32_names{"f32vec2_id", "f32vec3_id", "f32vec4_id"};
    static constexpr Names i32_names{"i32vec2_id", "i32vec3_id", "i32vec4_id"};
    static constexpr Names u32_names{"u32vec2_id", "u32vec3_id", "u32vec4_id"};
    static constexpr Names bool_names{"bvec2_id", "bvec3_id", "bvec4_id"};
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = Name(OpTypeVector(F16[1], n), f16_names[n - 2]);
        }
        if (info.uses_fp64) {
            F64[n] = Name(OpTypeVector(F64[1], n), f64_names[n - 2]);
        }
        F32[n] = Name(OpTypeVector(F32[1], n), f32_names[n - 2]);
        S32[n] = Name(OpTypeVector(S32[1], n), i32_names[n - 2]);
        U32[n] = Name(OpTypeVector(U32[1], n), u32_names[n - 2]);
        U1[n] = Name(OpTypeVector(U1[1], n), bool_names[n - 2]);
    }

    // Constants need their type ids, so they follow the types. They are kept as members because
    // the emitters use them constantly, for example `u32_zero_value` as the member index in access
    // chains.
    true_value = OpConstantTrue(U1[1]);
    false_value = OpConstantFalse(U1[1]);
    u8_one_value = Constant(U8, 1U);
    u8_zero_value = Constant(U8, 0U);
    u16_zero_value = Constant(U16, 0U);
    u32_one_value = ConstU32(1U);
    u32_zero_value = ConstU32(0U);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = ConstU64(1ULL);
    u64_zero_value = ConstU64(0ULL);
    // The bit pattern is 6.2831855, the 32-bit float nearest to two pi.
    two_pi_value = ConstF32(std::bit_cast<f32>(0x40C90FDBU));

    input_f32 = Name(OpTypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(OpTypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(OpTypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(OpTypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(OpTypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(OpTypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // SPIR-V's extended multiplications return a struct of two equal members, the low and the high
    // half, and its frexp instruction returns the significand with an integer exponent. The result
    // types must have exactly these shapes.
    full_result_i32x2 = Name(OpTypeStruct({S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 = Name(OpTypeStruct({U32[1], U32[1]}), "full_result_u32x2");
    frexp_result_f32 = Name(OpTypeStruct({F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(OpTypeStruct({F64[1], S32[1]}), "frexp_result_f64");
    }
    // This is the same condition that selects the physical addressing model in the constructor;
    // the two have to change together, or these pointer types would appear in a module with
    // logical addressing.
    if (info.has_readconst || page_table) {
        physical_pointer_u32 = OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
    if (page_table) {
        physical_pointer_u64 = OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, U64);
    }
}

void EmitContext::DefinePushDataBlock() {
    static constexpr std::array<std::string_view, 11> names{
        "xoffset",  "yoffset",  "xscale",       "yscale",       "ud_regs0",    "ud_regs1",
        "ud_regs2", "ud_regs3", "buf_offsets0", "buf_offsets1", "buf_offsets2"};
    // The member order is a contract with the host side, and `names` runs parallel to it.
    // DefineBufferProperties reaches the buffer offsets by member number, so a member inserted
    // before them shifts that number as well as the byte offsets.
    push_data_type = OpTypeStruct(
        {F32[1], F32[1], F32[1], F32[1], U32[4], U32[4], U32[4], U32[4], U32[4], U32[4], U32[2]});
    Name(push_data_type, "AuxData");
    Decorate(push_data_type, spv::Decoration::Block);
    u32 offset = 0;
    for (u32 member = 0; member < names.size(); ++member) {
        OpMemberName(push_data_type, member, names[member]);
        MemberDecorate(push_data_type, member, spv::Decoration::Offset, {offset});
        // The four floats lie at bytes 0, 4, 8 and 12. Each later member starts 16 bytes after the
        // one before: `ud_regs0` at 16, `buf_offsets0` at 80 and `buf_offsets2` at 112. As the
        // last one has two words, the block ends at byte 120, within the 128 bytes of push
        // constants that Vulkan guarantees.
        offset += member < 4 ? 4 : 16;
    }
    push_data_block =
        AddInterfaceVariable(push_data_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

void EmitContext::DefineSharedMemory() {
    if (!True(info.shared_types)) {
        return;
    }
    ASSERT(stage == Stage::Compute);
    const u32 size = runtime_info.cs_info.shared_memory_size;
    // The number of element types decides the layout: one type gives a plain workgroup array,
    // several give one variable per type, all of them views of the same memory.
    const int kinds = std::popcount(static_cast<u32>(info.shared_types));
    const auto define = [&](IR::Type type, Id element_type, u32 element_size,
                            std::string_view name) -> SharedMemory {
        // A type the program does not use yields an empty SharedMemory, whose ids are null.
        if (!True(info.shared_types & type)) {
            return {};
        }
        // Rounds up so that a partial last element still fits, and keeps at least one element
        // because SPIR-V forbids arrays of length zero. A size of 6 bytes gives 2 elements of u32
        // and 1 of u64; a size of 0 gives 1.
        const u32 count = std::max((size + element_size - 1) / element_size, 1U);
        const Id array_type = kinds > 1 ? Distinct().OpTypeArray(element_type, ConstU32(count))
                                        : OpTypeArray(element_type, ConstU32(count));
        Id variable_type = array_type;
        // Views that share memory need an explicit layout: an array with a stride, inside a Block
        // struct at offset 0. An access chain into such a variable therefore needs a leading
        // member index of 0, which the plain array of a single type does not have.
        if (kinds > 1) {
            Decorate(array_type, spv::Decoration::ArrayStride, {element_size});
            variable_type = Distinct().OpTypeStruct({array_type});
            Decorate(variable_type, spv::Decoration::Block);
            MemberDecorate(variable_type, 0, spv::Decoration::Offset, {0U});
        }
        const Id pointer_type = OpTypePointer(spv::StorageClass::Workgroup, variable_type);
        const Id element_pointer = OpTypePointer(spv::StorageClass::Workgroup, element_type);
        const Id variable = AddGlobalVariable(pointer_type, spv::StorageClass::Workgroup);
        Name(variable, name);
        if (kinds > 1) {
            // Tells the driver that these variables may refer to the same memory, so that a write
            // through one type is not reordered against a read through another.
            Decorate(variable, spv::Decoration::Aliased);
        }
        interfaces.push_back(variable);
        return {variable, pointer_type, element_pointer};
    };
    shared_u16 = define(IR::Type::U16, U16, 2, "shared_mem_u16");
    shared_u32 = define(IR::Type::U32, U32[1], 4, "shared_mem_u32");
    shared_u64 = define(IR::Type::U64, U64, 8, "shared_mem_u64");
}

// Declares one typed view of the buffer at the current binding. `elem_shift` is the base-2
// logarithm of the element size, so 2 gives a stride of 4 bytes. The binding counter is left alone
// here: the caller advances it after the last view, which is how several views come to share one
// descriptor.
EmitContext::BufferView EmitContext::DefineBuffer(bool is_written, u32 elem_shift,
                                                  BufferType buffer_type, Id data_type) {
    const Id array_type = OpTypeRuntimeArray(data_type);
    const Id struct_type = OpTypeStruct({array_type});
    // Asking the module for the same runtime array type again returns the id it already has, and a
    // second set of layout decorations on it would make the module invalid. `strided_arrays`
    // remembers which arrays are done; the struct is built from the array alone, so it is covered
    // by the same test.
    if (std::find(strided_arrays.begin(), strided_arrays.end(), array_type) ==
        strided_arrays.end()) {
        Decorate(array_type, spv::Decoration::ArrayStride, {1U << elem_shift});
        Decorate(struct_type, spv::Decoration::Block);
        OpMemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, {0U});
        strided_arrays.push_back(array_type);
    }
    const Id struct_pointer = OpTypePointer(spv::StorageClass::StorageBuffer, struct_type);
    const Id element_pointer = OpTypePointer(spv::StorageClass::StorageBuffer, data_type);
    const Id variable = AddGlobalVariable(struct_pointer, spv::StorageClass::StorageBuffer);
    Decorate(variable, spv::Decoration::Binding, {bindings->binding});
    Decorate(variable, spv::Decoration::DescriptorSet, {0U});
    if (!is_written) {
        Decorate(variable, spv::Decoration::NonWritable);
    }
    // DefineBuffers has already advanced the counter when it gets here, so the buffer with index 0
    // is called "ssbo_1" while its offset in DefineBufferProperties is called "buf0_off". The
    // names only serve debugging.
    if (buffer_type == BufferType::Guest) {
        Name(variable, fmt::format("{}_{}", BufferTypeName(buffer_type), bindings->buffer_index));
    } else {
        Name(variable, BufferTypeName(buffer_type));
    }
    interfaces.push_back(variable);
    return {variable, element_pointer};
}

// Adds one entry to `buffers` for each resource, in the order of `info.buffers`.
// DefineBufferProperties relies on that when it looks up `info.buffers[i]` for `buffers[i]`, so no
// resource may be skipped or moved.
void EmitContext::DefineBuffers() {
    for (const BufferResource& desc : info.buffers) {
        const AmdGpu::Buffer sharp = desc.GetSharp(info);
        // Coherence needs the host switch, and then either the shared-memory buffer or the value 3
        // in bits 27 to 29 of the descriptor's last word. It is applied further down to written
        // buffers only.
        const bool coherent = g_spirv_coherent && (desc.buffer_type == BufferType::SsboShmem ||
                                                   ((sharp.dw[3] >> 27) & 7) == 3);
        // The special buffers are remembered by their position in `buffers`, not by
        // `buffer_index`, which comes from the shared counter and need not start at 0 for this
        // module.
        const s32 position = static_cast<s32>(buffers.size());
        switch (desc.buffer_type) {
        case BufferType::SrtFlatbuf:
            flatbuf_index = position;
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = position;
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = position;
            break;
        default:
            break;
        }
        BufferDefinition& def = buffers.emplace_back();
        def.buffer_index = bindings->buffer_index++;
        def.buffer_type = desc.buffer_type;
        const auto view = [&](IR::Type type, BufferAlias alias, u32 shift, Id element) {
            // One variable is made for each element type the program uses. A buffer read as both
            // U32 and F32 gets two variables at the same binding; the views of unused types keep
            // null ids.
            if (Has(desc.used_types, type)) {
                def[alias] = DefineBuffer(desc.is_written, shift, desc.buffer_type, element);
                if (coherent && desc.is_written) {
                    Decorate(def[alias].variable, spv::Decoration::Coherent);
                }
            }
        };
        view(IR::Type::U64, BufferAlias::U64, 3, U64);
        view(IR::Type::U32, BufferAlias::U32, 2, U32[1]);
        view(IR::Type::F32, BufferAlias::F32, 2, F32[1]);
        view(IR::Type::U16, BufferAlias::U16, 1, U16);
        view(IR::Type::U8, BufferAlias::U8, 0, U8);
        // Advances once for each buffer however many views it has, since all of them name the same
        // descriptor.
        ++bindings->binding;
    }
    DefineNativeBuffers();
}

// Matches the descriptor's own number format, not the remapped one that the failure message
// prints. A pair without an entry leaves the switch and stops at the end instead of falling back
// to Unknown. ImageType asks for a format only for atomic images, so other images never depend on
// this table.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    using F = spv::ImageFormat;
    const DataFormat data = image.GetDataFormat();
    const NumberFormat num = image.GetNumberFormat();
    const auto is = [num](std::initializer_list<NumberFormat> formats) {
        return std::find(formats.begin(), formats.end(), num) != formats.end();
    };
    switch (data) {
    case DataFormat::Format8:
        if (is({NumberFormat::Unorm, NumberFormat::Ubnorm})) {
            return F::R8;
        }
        break;
    case DataFormat::Format16:
        if (is({NumberFormat::Uscaled, NumberFormat::Uint})) {
            return F::R16ui;
        }
        if (is({NumberFormat::Float})) {
            return F::R16f;
        }
        break;
    case DataFormat::Format8_8:
        if (is({NumberFormat::Unorm, NumberFormat::Ubnorm})) {
            return F::Rg8;
        }
        break;
    case DataFormat::Format32:
        // Normalised and scaled 32-bit data share the unsigned integer format, so atomics work on
        // the raw bits.
        if (is({NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return F::R32ui;
        }
        if (is({NumberFormat::Sscaled, NumberFormat::Sint, NumberFormat::SnormNz})) {
            return F::R32i;
        }
        if (is({NumberFormat::Float})) {
            return F::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (is({NumberFormat::Snorm})) {
            return F::Rg16Snorm;
        }
        if (is({NumberFormat::Float})) {
            return F::Rg16f;
        }
        break;
    case DataFormat::Format10_11_11:
    // Both component orders of the packed float format map to the one packed format SPIR-V offers.
    case DataFormat::Format11_11_10:
        if (is({NumberFormat::Float})) {
            return F::R11fG11fB10f;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (is({NumberFormat::Unorm, NumberFormat::Ubnorm})) {
            return F::Rgba8;
        }
        if (is({NumberFormat::Uscaled, NumberFormat::Uint})) {
            return F::Rgba8ui;
        }
        break;
    case DataFormat::Format32_32:
        if (is({NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return F::Rg32ui;
        }
        if (is({NumberFormat::Float})) {
            return F::Rg32f;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (is({NumberFormat::Unorm, NumberFormat::Ubnorm})) {
            return F::Rgba16;
        }
        if (is({NumberFormat::Float})) {
            return F::Rgba16f;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (is({NumberFormat::Unorm, NumberFormat::Uscaled, NumberFormat::Uint})) {
            return F::Rgba32ui;
        }
        if (is({NumberFormat::Float})) {
            return F::Rgba32f;
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}",
                    EffectiveDataFormat(data), EffectiveNumberFormat(image));
}

Id ImageType(EmitContext& ctx, const ImageResource& resource, Id component_type) {
    using AmdGpu::ImageType;
    const AmdGpu::Image sharp = resource.GetSharp(ctx.info);
    spv::ImageFormat format = spv::ImageFormat::Unknown;
    // Vulkan wants an explicit format on an image whose texels are accessed atomically. All others
    // stay Unknown, which leaves the format to the view that is bound.
    if (resource.is_atomic) {
        format = GetFormat(sharp);
        // A float image whose atomics work on the bit pattern is declared
        // with unsigned components.
        if (format == spv::ImageFormat::R32f && component_type == ctx.U32[1]) {
            format = spv::ImageFormat::R32ui;
        }
    }
    // In OpTypeImage, 2 marks a storage image, accessed without a sampler, and 1 an image that is
    // used with one.
    const u32 sampled = resource.is_written ? 2 : 1;
    const ImageType view = BoundViewType(sharp, resource);
    // Block-compressed 1D images are declared as 2D, so their coordinates need a second component.
    // The `bound_type` kept in the texture definition still names the 1D view and does not show
    // this.
    if (AmdGpu::IsBlockCompressed(sharp.GetDataFormat())) {
        if (view == ImageType::Color1DArray) {
            return ctx.OpTypeImage(component_type, spv::Dim::Dim2D, 0, 1, 0, sampled, format);
        }
        if (view == ImageType::Color1D) {
            return ctx.OpTypeImage(component_type, spv::Dim::Dim2D, 0, 0, 0, sampled, format);
        }
    }
    // The arguments after the dimension are depth, arrayed, multisampled and sampled. Cubes do not
    // appear because BoundViewType has turned them into 2D arrays; a multisampled array that is
    // used as an array has no case and stops in the default.
    switch (view) {
    case ImageType::Color1D:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim1D, 0, 0, 0, sampled, format);
    case ImageType::Color2D:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim2D, 0, 0, 0, sampled, format);
    case ImageType::Color3D:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim3D, 0, 0, 0, sampled, format);
    case ImageType::Color1DArray:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim1D, 0, 1, 0, sampled, format);
    case ImageType::Color2DArray:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim2D, 0, 1, 0, sampled, format);
    case ImageType::Color2DMsaa:
        return ctx.OpTypeImage(component_type, spv::Dim::Dim2D, 0, 0, 1, sampled, format);
    default:
        UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(view));
    }
}

void EmitContext::DefineImagesAndSamplers() {
    const std::string_view stage_name = Shader::StageName(stage);
    // The small table's arrays have fixed sizes (no descriptor indexing).
    const bool fixed_tables =
        native.bindless_image_count != 0 && native.bindless_sampler_count != 0;
    // Runtime-sized descriptor arrays became part of core SPIR-V with version 1.5. The version
    // word holds the major number from bit 16 and the minor number from bit 8, so everything up to
    // 0x104FF is 1.4 or older and needs the extension named as well.
    if (bindless && !fixed_tables) {
        AddCapability(spv::Capability::RuntimeDescriptorArray);
        if (profile.supported_spirv <= 0x104FF) {
            AddExtension("SPV_EXT_descriptor_indexing");
        }
    }
    // Bindless images are numbered from the stage's first heap index.
    u32 bindless_index = l_stage == LogicalStage::Vertex ? native.bindless_image_base : 0;
    for (const ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        const NumberFormat num = EffectiveNumberFormat(sharp);
        // The component type follows the number format after remapping: unsigned and signed
        // integers get their own family, and everything else, normalised formats included, is read
        // as float.
        const std::array<Id, 5>* family = num == NumberFormat::Uint   ? &U32
                                          : num == NumberFormat::Sint ? &S32
                                                                      : &F32;
        // Without float atomics a float image's atomics (min/max included)
        // act on the bit pattern, through unsigned texel pointers.
        if (resource.is_atomic && family == &F32 &&
            !(profile.supports_image_fp32_atomic_min_max && info.uses_image_atomic_float_min_max)) {
            family = &U32;
        }
        const Id image_type = ImageType(*this, resource, (*family)[1]);
        u32 count = 1;
        Id variable_type = image_type;
        // In this mode each mip level is a descriptor of its own, and the variable is an array of
        // them. Base level 2 and last level 5 give 4 elements, which LoadImageLevel indexes.
        if (resource.mip_fallback_mode == 1) {
            // A descriptor whose last level lies below its base level still
            // binds one view.
            count = sharp.LastLevel() >= sharp.BaseLevel()
                        ? sharp.LastLevel() - sharp.BaseLevel() + 1
                        : 1;
            variable_type = OpTypeArray(image_type, ConstU32(count));
        }
        // Replaces the per-level array if there was one, since a bindless variable is always the
        // whole image table. The texture definition accordingly records mip mode 0.
        if (bindless) {
            variable_type = fixed_tables
                                ? OpTypeArray(image_type, ConstU32(native.bindless_image_count))
                                : OpTypeRuntimeArray(image_type);
        }
        const Id pointer = OpTypePointer(spv::StorageClass::UniformConstant, variable_type);
        const Id variable = AddGlobalVariable(pointer, spv::StorageClass::UniformConstant);
        // All bindless images of a stage alias one table, set 1 binding 0, each through a variable
        // of its own because their image types can differ. The sampler table is binding 1 of the
        // same set.
        Decorate(variable, spv::Decoration::Binding, {bindless ? 0U : bindings->binding});
        Decorate(variable, spv::Decoration::DescriptorSet, {bindless ? 1U : 0U});
        // A per-level array uses up as many binding numbers as it has elements. The counter also
        // moves for bindless images, so the resources after them get the same numbers as they
        // would without bindless.
        bindings->binding += count;
        if (bindless) {
            Name(variable, fmt::format("{}_bimg{}", stage_name, bindless_index));
        } else {
            Name(variable, fmt::format("{}_img{}", stage_name, resource.sharp_idx));
        }
        // A written image is a storage image (a sampled-image type of it
        // would be invalid), bindless or not.
        images.push_back(TextureDefinition{
            .data_types = family,
            .id = variable,
            .sampled_type = resource.is_written ? (*family)[1] : OpTypeSampledImage(image_type),
            .image_type = image_type,
            .bound_type = BoundViewType(sharp, resource),
            .is_integer = family != &F32,
            .is_storage = resource.is_written,
            .mip_mode = bindless ? 0 : resource.mip_fallback_mode,
            .is_bindless = bindless,
            .bindless_index = bindless ? bindless_index++ : 0,
        });
        interfaces.push_back(variable);
    }
    // Atomics on images go through texel pointers, which have their own storage class. Their types
    // are only declared when some image is atomic.
    if (std::ranges::any_of(info.images, [](const ImageResource& r) { return r.is_atomic; })) {
        image_u32 = OpTypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = OpTypePointer(spv::StorageClass::Image, F32[1]);
        image_s32 = OpTypePointer(spv::StorageClass::Image, S32[1]);
    }
    if (info.samplers.size() == 0) {
        return;
    }
    sampler_type = OpTypeSampler();
    // Stays a pointer to a single sampler in bindless mode too: there it is the type of the access
    // chain into the table in LoadSampler, while the variables use the array pointer below.
    sampler_pointer_type = OpTypePointer(spv::StorageClass::UniformConstant, sampler_type);
    const Id sampler_array_pointer =
        bindless
            ? OpTypePointer(spv::StorageClass::UniformConstant,
                            fixed_tables
                                ? OpTypeArray(sampler_type, ConstU32(native.bindless_sampler_count))
                                : OpTypeRuntimeArray(sampler_type))
            : Id{};
    // One variable is pushed for each entry of `info.samplers`, in order, because LoadSampler uses
    // the same index for `samplers`. With bindless, each of these variables is the whole sampler
    // table.
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const SamplerResource& sampler = info.samplers[i];
        const Id variable =
            AddGlobalVariable(bindless ? sampler_array_pointer : sampler_pointer_type,
                              spv::StorageClass::UniformConstant);
        Decorate(variable, spv::Decoration::Binding, {bindless ? 1U : bindings->binding});
        Decorate(variable, spv::Decoration::DescriptorSet, {bindless ? 1U : 0U});
        ++bindings->binding;
        if (bindless) {
            Name(variable, fmt::format("{}_bsamp{}", stage_name, i));
        } else if (sampler.is_inline) {
            // The shift binds tighter than the OR, so word 1 lands in bits 32 to 63 above word 0.
            // The four words of the inline descriptor thus appear in the name as two 64-bit
            // numbers.
            const u64 low = sampler.inline_sampler[0] | u64{sampler.inline_sampler[1]} << 32;
            const u64 high = sampler.inline_sampler[2] | u64{sampler.inline_sampler[3]} << 32;
            Name(variable, fmt::format("{}_samp{}", stage_name,
                                       fmt::format("inline:{:#x}:{:#x}", low, high)));
        } else {
            Name(variable, fmt::format("{}_sampsgpr:{}", stage_name, sampler.sharp_idx));
        }
        samplers.push_back(variable);
        interfaces.push_back(variable);
    }
}

// The heap slot of bindless index `index`: a word of the draw's record, or
// of its segment slot with segments.
Id EmitContext::BindlessSlot(u32 index) {
    if (segments) {
        // The index counts words and the pointer counts bytes, hence the factor 4: index 5 reads
        // at byte 20 of the segment slot. Without segments the same index is added to the first
        // slot word of the record.
        return LoadDeviceU32(OpIAdd(U64, native_seg_slot_ptr, ConstU64(u64{index} * 4)));
    }
    return NativeRecordLoad(Native::Record::BindlessSlot + index);
}

// A slot of the small table's fixed arrays: clamped to the array, so a
// record word past it cannot index outside (the table never hands one out).
Id EmitContext::BindlessFixedSlot(Id slot, u32 count) {
    // A count of 0 stands for a runtime array, whose length is not known here, so the slot passes
    // unchanged. With a count of 16, slot 40 becomes 15.
    return count == 0 ? slot : OpUMin(U32[1], slot, ConstU32(count - 1));
}

// Loads the image object anew for each use, in one of three ways: through the draw's heap slot,
// from element 0 of a per-level array, or directly. The bindless test comes first because the
// variable is then an array that must not be loaded whole.
Id EmitContext::LoadImage(const TextureDefinition& texture) {
    if (texture.is_bindless) {
        const Id pointer = OpAccessChain(
            OpTypePointer(spv::StorageClass::UniformConstant, texture.image_type), texture.id,
            {BindlessFixedSlot(BindlessSlot(texture.bindless_index), native.bindless_image_count)});
        return OpLoad(texture.image_type, pointer);
    }
    if (texture.mip_mode == 1) {
        // Declared per level: the base level's view.
        return LoadImageLevel(texture, u32_zero_value);
    }
    return OpLoad(texture.image_type, texture.id);
}

// `level` is an element of the array declared in DefineImagesAndSamplers, so it counts from the
// base level and not from level 0 of the image. It is not clamped here; the caller has to keep it
// below the declared count.
Id EmitContext::LoadImageLevel(const TextureDefinition& texture, Id level) {
    ASSERT(texture.mip_mode == 1);
    const Id pointer = OpAccessChain(
        OpTypePointer(spv::StorageClass::UniformConstant, texture.image_type), texture.id, {level});
    return OpLoad(texture.image_type, pointer);
}

Id EmitContext::LoadSampler(u32 index) {
    if (bindless) {
        // A stage's sampler slots follow the room reserved for its image slots. If `g_bl_img_max`
        // were 16 and the base 2, sampler 1 would use slot 19. The sum has to stay below 32,
        // because the record keeps only 32 slot words before the high address bytes of its buffers
        // begin.
        const u32 slot = index + static_cast<u32>(Shader::g_bl_img_max) + bindless_sampler_base;
        return OpLoad(
            sampler_type,
            OpAccessChain(sampler_pointer_type, samplers[index],
                          {BindlessFixedSlot(BindlessSlot(slot), native.bindless_sampler_count)}));
    }
    return OpLoad(sampler_type, samplers[index]);
}

// Emits loads, so it must run inside a function body, in a block that dominates every buffer
// access using the results. They are computed once and kept in the buffer definitions.
void EmitContext::DefineBufferProperties() {
    if (native_records) {
        DefineNativeDrawIndex();
    }
    // With neither push-data offsets nor records, all offset ids stay null, and buffer accesses
    // have to manage without them.
    if (!profile.needs_buffer_offsets && !native_records) {
        return;
    }
    const Id push_u32 = OpTypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        // Only guest buffers can be bound at an address below their real start; the internal ones
        // have no offset in the push data.
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = def.buffer_index;
        ASSERT_MSG(b < PushData::MaxBufferOffsets, "Buffer index {} has no push-data offset", b);
        if (native_records) {
            DefineNativeBufferProperties(i);
        } else {
            // The offsets are packed as bytes, four to a word and sixteen to a member. Buffer 22
            // is in the second offset member (22 / 16 = 1), in word 1 (22 / 4 = 5, and 5 % 4 = 1),
            // at bit 16 (22 % 4 = 2, times 8). An offset can therefore be at most 255 bytes.
            const Id pointer =
                OpAccessChain(push_u32, push_data_block,
                              {ConstU32(PushData::BufOffsetIndex + b / 16), ConstU32((b / 4) % 4)});
            const Id word = OpLoad(U32[1], pointer);
            def.offset = OpBitFieldUExtract(U32[1], word, ConstU32((b % 4) * 8), ConstU32(8U));
        }
        Name(def.offset, fmt::format("buf{}_off", b));
        // Each view is indexed in its own element size, so the byte offset is also kept in those
        // units: 8 bytes are 4 words, 2 dwords or 1 qword. The shifts drop any remainder, which
        // assumes the offset is a multiple of the element size.
        const IR::Type used = info.buffers[i].used_types;
        if (Has(used, IR::Type::U16)) {
            def.offset_words = OpShiftRightLogical(U32[1], def.offset, ConstU32(1U));
            Name(def.offset_words, fmt::format("buf{}_word_off", b));
        }
        if (Has(used, IR::Type::U32) || Has(used, IR::Type::F32)) {
            def.offset_dwords = OpShiftRightLogical(U32[1], def.offset, ConstU32(2U));
            Name(def.offset_dwords, fmt::format("buf{}_dword_off", b));
        }
        if (Has(used, IR::Type::U64)) {
            def.offset_qwords = OpShiftRightLogical(U32[1], def.offset, ConstU32(3U));
            Name(def.offset_qwords, fmt::format("buf{}_qword_off", b));
        }
    }
}

void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id count = OpLoad(U32[3], num_workgroups);
    const Id x = OpCompositeExtract(U32[1], id, {0U});
    const Id y = OpCompositeExtract(U32[1], id, {1U});
    const Id z = OpCompositeExtract(U32[1], id, {2U});
    const Id count_x = OpCompositeExtract(U32[1], count, {0U});
    const Id count_y = OpCompositeExtract(U32[1], count, {1U});
    const Id plane = OpIMul(U32[1], count_x, count_y);
    // Numbers the workgroups with x running fastest: x + y * count_x + z * count_x * count_y. With
    // counts 4, 3, 2 the group (1, 2, 1) gets 1 + 8 + 12 = 21, and the last group (3, 2, 1) gets
    // 23.
    workgroup_index =
        OpIAdd(U32[1], OpIAdd(U32[1], x, OpIMul(U32[1], y, count_x)), OpIMul(U32[1], z, plane));
    Name(workgroup_index, "workgroup_index");
}

void EmitContext::DefineFunctions() {
    if (page_table) {
        native_pt_fault = DefineNativePtFault();
    }
    // The argument is the number of mantissa bits: with the 5 exponent bits, 6 make the 11-bit
    // float and 5 the 10-bit one.
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    if (info.has_readconst) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    // Needs the report buffer as well as the flag. This function and the segment one below are
    // built alike and differ only in the counter word and the start of their slots, so the two
    // kinds of mismatch never share space.
    if (page_table_report && native_pt_dbg) {
        native_pt_report = DefineNativePtReport(
            "native_pt_report", Native::Report::PageTableCounter, Native::Report::PageTableFirst);
    }
    if (segment_compare && native_pt_dbg) {
        native_seg_report = DefineNativePtReport(
            "native_seg_report", Native::Report::SegmentCounter, Native::Report::SegmentFirst);
    }
    // Bit 0 stands for reads at immediate offsets and bit 1 for dynamic ones. A program can set
    // both and then gets both functions.
    if ((info.readconst_types & 1) != 0) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const = DefineReadConst(false);
    }
    if ((info.readconst_types & 2) != 0) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

// An unsigned float with a 5-bit exponent (bias 15) and `mantissa_bits`
// mantissa bits, from a 32-bit float. Negative numbers, -0 and negative NaNs
// give 0; finite values beyond the largest give the largest finite value.
Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id function_type = OpTypeFunction(U32[1], {F32[1]});
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, name);
    const Id value = OpFunctionParameter(F32[1]);
    OpLabel();
    const Id bits = OpBitcast(U32[1], value);
    const Id sign = OpShiftRightLogical(U32[1], bits, ConstU32(31U));
    // Removes the bias of 127 and stays signed: 1.0 gives 0 and 0.5 gives -1. Zero and 32-bit
    // denormals give -127 and so count as denormal below.
    const Id exponent = OpISub(
        S32[1], OpBitcast(S32[1], OpBitFieldUExtract(U32[1], bits, ConstU32(23U), ConstU32(8U))),
        ConstS32(127));
    const Id zero_or_negative = OpLogicalOr(U1[1], OpIEqual(U1[1], bits, u32_zero_value),
                                            OpIEqual(U1[1], sign, u32_one_value));
    const Id is_nan = OpIsNan(U1[1], value);
    const Id is_inf = OpIsInf(U1[1], value);
    // The smallest normal number of the small format is 2^-14, so anything with an exponent of -15
    // or less can only be a denormal there. The function has no branches: all candidates are
    // computed and the selects at the end keep one.
    const Id is_denormal = OpSLessThanEqual(U1[1], exponent, ConstS32(-15));

    // A denormal counts steps of 2^-(m + 14). With 6 mantissa bits the factor is 2^20, so 2^-15
    // becomes 32, half of the smallest normal number.
    const Id denormal_scaled = OpFMul(F32[1], value, ConstF32(static_cast<f32>(1U << (m + 14))));
    const Id d = OpConvertFToU(U32[1], OpRoundEven(F32[1], denormal_scaled));
    const Id reached_normal =
        OpINotEqual(U1[1], OpShiftRightLogical(U32[1], d, ConstU32(m)), u32_zero_value);
    // Rounding can carry a value just below 2^-14 up to 2^m. That pattern already is the smallest
    // normal number, exponent field 1 and mantissa 0, so no further correction is needed.
    const Id denormal = OpSelect(U32[1], reached_normal, ConstU32(1U << m), d);

    const Id shift = OpISub(S32[1], ConstS32(static_cast<s32>(m)), exponent);
    // Scales the value so that its leading one lands on bit m, then rounds ties to even. With m =
    // 6, 1.5 becomes 96; masking off the leading one leaves mantissa 32, and with the exponent
    // field 15 the result is 15 * 64 + 32 = 992.
    const Id r = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpLdexp(F32[1], value, shift)));
    // Rounding up may reach the next power of two. With m = 6, 1.999 scales to 127.9 and rounds to
    // 128, so the mantissa is halved to 64, masked to 0, and the exponent goes up by one, which
    // encodes 2.0.
    const Id overflow = OpUGreaterThanEqual(U1[1], r, ConstU32(2U << m));
    const Id mantissa = OpBitwiseAnd(
        U32[1], OpSelect(U32[1], overflow, OpShiftRightLogical(U32[1], r, u32_one_value), r),
        ConstU32((1U << m) - 1));
    const Id biased =
        OpIAdd(S32[1], OpSelect(S32[1], overflow, OpIAdd(S32[1], exponent, ConstS32(1)), exponent),
               ConstS32(15));
    const Id normal =
        OpBitFieldInsert(U32[1], mantissa, OpBitcast(U32[1], biased), ConstU32(m), ConstU32(5U));
    // Field 31 is kept for infinity and NaN. The test uses the exponent after rounding, so 65535,
    // which would round up to 65536, is also held at the largest finite value, 65024 with m = 6.
    const Id too_large = OpSGreaterThan(U1[1], biased, ConstS32(30));
    const Id largest = ConstU32((30U << m) | ((1U << m) - 1));
    const Id finite =
        OpSelect(U32[1], is_denormal, denormal, OpSelect(U32[1], too_large, largest, normal));
    // The order of the selects decides. The sign is tested first, so negative infinity gives 0
    // too. NaN and infinity come before the finite result, where their large exponent would
    // otherwise turn them into the largest finite value. With m = 6, infinity is 1984 and NaN
    // 1985.
    const Id result = OpSelect(U32[1], zero_or_negative, u32_zero_value,
                               OpSelect(U32[1], is_nan, ConstU32((31U << m) | 1),
                                        OpSelect(U32[1], is_inf, ConstU32(31U << m), finite)));
    OpReturnValue(result);
    OpFunctionEnd();
    return function;
}

// The 32-bit float of an unsigned float with a 5-bit exponent and
// `mantissa_bits` mantissa bits held in the low bits of a word.
Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id function_type = OpTypeFunction(F32[1], {U32[1]});
    const Id function = OpFunction(F32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, name);
    const Id packed = OpFunctionParameter(U32[1]);
    OpLabel();
    const Id e = OpBitFieldUExtract(U32[1], packed, ConstU32(m), ConstU32(5U));
    const Id mant = OpBitFieldUExtract(U32[1], packed, u32_zero_value, ConstU32(m));
    const Id mf = OpConvertUToF(F32[1], mant);
    // A denormal has no implicit leading one and is just the mantissa times 2^-(m + 14), the
    // inverse of the scaling in DefineFloat32ToUfloatM5: with m = 6, mantissa 32 gives 2^-15.
    const Id denormal = OpSelect(
        F32[1], OpINotEqual(U1[1], mant, u32_zero_value),
        OpFMul(F32[1], mf, ConstF32(1.0f / static_cast<f32>(1U << (m + 14)))), f32_zero_value);
    // Used for exponent field 31. A zero mantissa leaves the pattern of positive infinity; any
    // other sets low mantissa bits and so makes a NaN.
    const Id special = OpBitcast(F32[1], OpBitwiseOr(U32[1], mant, ConstU32(0x7F800000U)));
    // The subtraction wraps for fields below 15, and the signed view in the next step recovers the
    // negative value: field 14 gives -1.
    const Id k = OpISub(U32[1], e, ConstU32(15U));
    const Id negative_k = OpSLessThan(U1[1], OpBitcast(S32[1], k), ConstS32(0));
    // Powers of two come from integer shifts, and a negative exponent takes the reciprocal: field
    // 14 gives 1 / 2. Of the two shifts, the one for the wrong sign can have a count beyond 31,
    // for which SPIR-V defines no result; the select drops it.
    const Id down = OpFDiv(
        F32[1], ConstF32(1.0f),
        OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, OpSNegate(U32[1], k))));
    const Id up = OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, k));
    const Id scale = OpSelect(F32[1], negative_k, down, up);
    // Restores the implicit leading one. The packed value 992 with m = 6 has field 15 and mantissa
    // 32, so it gives 1 * (1 + 32 / 64) = 1.5.
    const Id normal = OpFMul(
        F32[1], scale,
        OpFAdd(F32[1], ConstF32(1.0f), OpFDiv(F32[1], mf, ConstF32(static_cast<f32>(1U << m)))));
    // Fields 0 and 31 are picked out last, since the general formula would read them as ordinary
    // exponents.
    const Id result =
        OpSelect(F32[1], OpIEqual(U1[1], e, u32_zero_value), denormal,
                 OpSelect(F32[1], OpIEqual(U1[1], e, ConstU32(31U)), special, normal));
    OpReturnValue(result);
    OpFunctionEnd();
    return function;
}

// Computes the size from the descriptor in the flattened user data, where `sharp_dword` is the
// index of its first word. The stride is in bits 16 to 29 of word 1 and the record count in word
// 2. With stride 16 and 100 records the size is 1600 bytes; with stride 0 the count already is in
// bytes, giving 100.
Id EmitContext::GetBufferSize(u32 sharp_dword) {
    ASSERT(flatbuf_index >= 0);
    const Id stride_word = EmitFlatbufferLoad(ConstU32(sharp_dword + 1));
    const Id num_records = EmitFlatbufferLoad(ConstU32(sharp_dword + 2));
    const Id stride = OpBitFieldUExtract(U32[1], stride_word, ConstU32(16U), ConstU32(14U));
    return OpSelect(U32[1], OpIEqual(U1[1], stride, u32_zero_value), num_records,
                    OpIMul(U32[1], num_records, stride));
}

// `index` counts dwords, and the leading zero selects the only member of the Block struct. The U32
// view exists only if the flat buffer's resource lists U32 among its used types, and the
// assertions do not check that.
Id EmitContext::EmitFlatbufferLoad(Id index) {
    ASSERT(flatbuf_index >= 0);
    const BufferDefinition& def = buffers[static_cast<size_t>(flatbuf_index)];
    ASSERT(def.buffer_type == BufferType::SrtFlatbuf);
    const BufferView& view = def[BufferAlias::U32];
    const Id pointer = OpAccessChain(view.pointer_type, view.variable, {u32_zero_value, index});
    return OpLoad(U32[1], pointer);
}

} // namespace Shader::Backend::SPIRV
