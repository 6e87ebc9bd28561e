// The stage interface of the emission context: the built-in inputs and
// outputs a program uses, its user attributes with their Locations and
// interpolation, and the attribute records the attribute emitters read.
//
// Locations match across stages: a vertex-type stage writes parameter i at
// Location i (i + 1 when the clip distances travel as the attribute
// "cldist_attr0" at Location 0), and a fragment stage reads input slot i at
// the Location of the parameter its runtime information names for the slot
// (plus the same one). Whether the attribute is there follows one rule on
// both sides (ClipDistanceAsAttribute): the last stage before the
// rasterizer, vertex, domain or geometry program, declares it (zero until
// written) whenever the rule says so, whatever it stores.
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader::Backend::SPIRV {

namespace {

// Bytes rounded up to whole four-component attributes (0 stays 0).
u32 RoundUp16(u32 bytes) {
    // Taking one off first keeps exact multiples unchanged: 16 gives (15 & ~15) + 16 = 16, while
    // 20 gives (19 & ~15) + 16 = 32. Callers divide the result by 16 to get an array length or a
    // Location, and take 0 to mean that there is no array to declare.
    return bytes == 0 ? 0 : ((bytes - 1) & ~15U) + 16;
}

// Vertices of one input primitive of a geometry program (fans and strips
// with adjacency arrive as primitives of their lists).
u32 NumVertices(u32 primitive) {
    // The count sizes gl_in and every gs_in_attr array, so it has to agree with the input
    // primitive the geometry program is declared with. A primitive missing from the list ends in
    // the default case instead of yielding a guessed size.
    switch (primitive) {
    case 1: // point list
        return 1;
    case 2: // line list
    case 3: // line strip
        return 2;
    case 4:  // triangle list
    case 5:  // triangle fan
    case 6:  // triangle strip
    case 17: // rectangle list
        return 3;
    case 10: // line list with adjacency
    case 11: // line strip with adjacency
        return 4;
    case 12: // triangle list with adjacency
    case 13: // triangle strip with adjacency
        return 6;
    default:
        UNREACHABLE_MSG("Geometry input primitive {} has no vertex count", primitive);
    }
}

// Whether this program, as the last stage before the rasterizer, writes its
// clip distances to "cldist_attr0" at Location 0 and its parameters one
// Location up: by the rule the fragment stage's `clip_distance_as_attribute`
// follows, so both sides agree whatever the program itself stores.
bool ClipDistancesAsAttribute(const Profile& profile, Stage stage, LogicalStage l_stage,
                              const RuntimeInfo& runtime_info) {
    // An empty route means the rule does not apply to this program; the result is then false and
    // the parameters keep their unshifted Locations.
    const std::optional<ClipDistanceRoute> route =
        LastStageClipDistanceRoute(stage, l_stage, runtime_info);
    return route && ClipDistanceAsAttribute(profile.driver_is_nvidia, *route);
}

// Interpolation kinds and sampling of Info::fs_interpolation.
constexpr u8 kInterpSmooth = 1;
// The input delivers the values of the three vertices instead of an interpolated one, and its
// declaration depends on which barycentric extension the device has.
constexpr u8 kInterpPerVertex = 3;
constexpr u8 kInterpFlat = 4;
// An auxiliary value of 0 adds no sampling decoration. DefineFragmentInputs treats nonzero values
// other than this one as per-sample.
constexpr u8 kSampleCentroid = 5;

// Number formats of a render target that make its output an integer vector.
constexpr u32 kNumberFormatUint = 4;
// Formats other than these two get a float vector, normalized ones included.
constexpr u32 kNumberFormatSint = 5;

} // namespace

// Callers pass a built-in or a Location, not both, because SPIR-V does not allow a Location on a
// built-in variable. The geometry stage's gl_in passes neither: the members of its block carry the
// BuiltIn decorations.
Id EmitContext::DefineInput(Id type, std::optional<spv::BuiltIn> builtin, std::string_view name,
                            std::optional<u32> location) {
    const Id variable = AddInterfaceVariable(type, builtin, spv::StorageClass::Input);
    if (location) {
        Decorate(variable, spv::Decoration::Location, {*location});
    }
    Name(variable, name);
    return variable;
}

// Works like DefineInput, with an optional constant initializer. The clip and cull distances use
// it so that elements the program leaves unwritten hold zero instead of an undefined value.
Id EmitContext::DefineOutput(Id type, std::optional<spv::BuiltIn> builtin, std::string_view name,
                             std::optional<u32> location, std::optional<Id> initializer) {
    const Id variable = AddInterfaceVariable(type, builtin, spv::StorageClass::Output, initializer);
    if (location) {
        Decorate(variable, spv::Decoration::Location, {*location});
    }
    Name(variable, name);
    return variable;
}

// An array of `vertices` control points of `stride` bytes each (as
// four-component attributes) at Location 0.
Id EmitContext::DefineControlPointArray(spv::StorageClass storage, u32 vertices, u32 stride,
                                        std::string_view name) {
    // `stride` must be a nonzero multiple of 16, which RoundUp16 and the callers' zero checks
    // provide, since SPIR-V has no arrays of length 0. A stride of 48 gives three vectors per
    // control point. Each point then covers Locations 0 to 2, and the first Location free for
    // per-patch data is stride / 16 = 3.
    const Id point_type = OpTypeArray(F32[4], ConstU32(stride / 16));
    const Id array_type = OpTypeArray(point_type, ConstU32(vertices));
    const Id variable = AddInterfaceVariable(array_type, std::nullopt, storage);
    Decorate(variable, spv::Decoration::Location, {0U});
    Name(variable, name);
    return variable;
}

// The choice follows the logical stage, not the hardware stage, because one logical stage can run
// on several hardware stages: a vertex program may run as Stage::Local, for example. The variables
// are stored in members that stay unset when the program has no use for them, so a new input needs
// both its declaration here and a matching condition.
void EmitContext::DefineInputs() {
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = AddInterfaceVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        // This input is declared for whichever stage uses it, and Vulkan requires integer inputs
        // of a fragment shader to be Flat.
        Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
    }
    switch (l_stage) {
    case LogicalStage::Fragment:
        DefineFragmentInputs();
        break;
    case LogicalStage::TessellationControl: {
        invocation_id = DefineInput(U32[1], spv::BuiltIn::InvocationId, "invocation_id");
        patch_vertices = DefineInput(U32[1], spv::BuiltIn::PatchVertices, "patch_vertices");
        primitive_id = DefineInput(U32[1], spv::BuiltIn::PrimitiveId, "primitive_id");
        const u32 stride = RoundUp16(runtime_info.hs_info.tess_patch_stride);
        if (stride != 0) {
            // The outer array is sized for 32 control points, the same limit DefineOutputs asserts
            // for a hull program's output, whatever number the patch really holds.
            input_attr_array =
                DefineControlPointArray(spv::StorageClass::Input, 32, stride, "in_attrs");
        }
        break;
    }
    case LogicalStage::TessellationEval: {
        tess_coord = DefineInput(F32[3], spv::BuiltIn::TessCoord, "tess_coord");
        primitive_id = DefineInput(U32[1], spv::BuiltIn::PrimitiveId, "primitive_id");
        const u32 stride = RoundUp16(runtime_info.te_info.tess_cp_stride);
        if (stride != 0) {
            input_attr_array =
                DefineControlPointArray(spv::StorageClass::Input, 32, stride, "in_attrs");
        }
        // Bit i of uses_patches stands for patch vector i. Skipped vectors leave a gap in the
        // Locations instead of moving the later ones down, so both tessellation stages place
        // vector i alike even if they use different sets.
        for (u32 i = 0; i < patches.size(); ++i) {
            if (((info.uses_patches >> i) & 1) == 0) {
                continue;
            }
            // Per-patch vectors follow the control point attributes. With a control point stride
            // of 40 bytes, rounded up to 48, patch vector 2 lands at Location 48 / 16 + 2 = 5.
            // DefineOutputs uses the same formula for patch_out, so the strides seen by the two
            // stages must round to the same value.
            patches[i] =
                DefineInput(F32[4], std::nullopt, fmt::format("patch_in{}", i), stride / 16 + i);
            Decorate(patches[i], spv::Decoration::Patch);
        }
        break;
    }
    case LogicalStage::Vertex:
        DefineVertexInputs();
        break;
    case LogicalStage::Geometry: {
        primitive_id = DefineInput(U32[1], spv::BuiltIn::PrimitiveId, "primitive_id");
        if (info.Loads(IR::Attribute::InvocationId)) {
            invocation_id = DefineInput(U32[1], spv::BuiltIn::InvocationId, "invocation_id");
        }
        // The Block and BuiltIn decorations below attach to the id of this struct type, so it must
        // not be shared with a plain struct that happens to have the same members.
        const Id per_vertex =
            Distinct().OpTypeStruct({F32[4], F32[1], OpTypeArray(F32[1], u32_one_value)});
        Name(per_vertex, "gl_PerVertex");
        Decorate(per_vertex, spv::Decoration::Block);
        static constexpr std::array<std::pair<std::string_view, spv::BuiltIn>, 3> members{{
            {"gl_Position", spv::BuiltIn::Position},
            {"gl_PointSize", spv::BuiltIn::PointSize},
            {"gl_ClipDistance", spv::BuiltIn::ClipDistance},
        }};
        // The index m addresses both the name table and the struct, so the table must keep the
        // order of the struct's members: position, point size, clip distance.
        for (u32 m = 0; m < members.size(); ++m) {
            OpMemberName(per_vertex, m, members[m].first);
            MemberDecorate(per_vertex, m, spv::Decoration::BuiltIn,
                           {static_cast<u32>(members[m].second)});
        }
        // The block declares a ClipDistance member whether or not the program reads it, and that
        // declaration alone requires the capability.
        AddCapability(spv::Capability::ClipDistance);
        // Set before the declarations below, because gl_in and the attribute arrays all need the
        // same outer length.
        input_vertices = NumVertices(runtime_info.gs_info.input_primitive);
        gl_in =
            DefineInput(OpTypeArray(per_vertex, ConstU32(input_vertices)), std::nullopt, "gl_in");
        // The first four dwords of an input vertex are its position.
        const u32 items = runtime_info.gs_info.esgs_item_size / 4;
        ASSERT_MSG(items <= input_attributes.size() + 1,
                   "Geometry input vertex of {} dwords has more attributes than the stage takes",
                   runtime_info.gs_info.esgs_item_size);
        // The item that holds the position gets no attribute variable. An esgs_item_size of 12
        // gives 3 items, hence gs_in_attr0 and gs_in_attr1. Comparing i + 1 with items, instead of
        // i with items - 1, keeps an item count of 0 from wrapping around to a huge bound.
        for (u32 i = 0; i + 1 < items; ++i) {
            const Id variable = DefineInput(OpTypeArray(F32[4], ConstU32(input_vertices)),
                                            std::nullopt, fmt::format("gs_in_attr{}", i), i);
            // The last flag is the one DefineFragmentInputs fills from `per_vertex`. It is true
            // here because the variable is an array over the input vertices and needs a vertex
            // index before the component.
            input_attributes[i] = {{variable}, input_f32, F32[1], 4, false, false, true};
        }
        break;
    }
    case LogicalStage::Compute:
        // WorkgroupIndex brings in two built-ins, the id here and the group counts below, because
        // flattening a three-part id takes both.
        if (info.Loads(IR::Attribute::WorkgroupIndex) || info.Loads(IR::Attribute::WorkgroupId)) {
            workgroup_id =
                AddInterfaceVariable(U32[3], spv::BuiltIn::WorkgroupId, spv::StorageClass::Input);
            Name(workgroup_id, "workgroup_id");
        }
        if (info.Loads(IR::Attribute::WorkgroupIndex)) {
            num_workgroups =
                AddInterfaceVariable(U32[3], spv::BuiltIn::NumWorkgroups, spv::StorageClass::Input);
            Name(num_workgroups, "num_workgroups");
        }
        if (info.Loads(IR::Attribute::LocalInvocationId)) {
            local_invocation_id = AddInterfaceVariable(U32[3], spv::BuiltIn::LocalInvocationId,
                                                       spv::StorageClass::Input);
            Name(local_invocation_id, "local_invocation_id");
        }
        break;
    default:
        UNREACHABLE_MSG("Logical stage {} of the {} stage", static_cast<u32>(l_stage), stage);
    }
}

// Fills input_attributes by input slot, while the Locations come from the parameter each slot
// names. Built-ins come first, then the parameters, then the clip-distance attribute, which takes
// the slot after the last parameter.
void EmitContext::DefineFragmentInputs() {
    // Carries the draw id from the vertex program, which writes native_draw_out at the same
    // Location under the same draw_id_passthrough condition. It is an integer, so it must be Flat,
    // as must the layer and the sample id below.
    if (draw_id_passthrough) {
        native_draw_in =
            DefineInput(U32[1], std::nullopt, "native_draw_in", native.draw_id_location);
        Decorate(native_draw_in, spv::Decoration::Flat);
    }
    if (info.Loads(IR::Attribute::FragCoord)) {
        frag_coord = DefineInput(F32[4], spv::BuiltIn::FragCoord, "frag_coord");
    }
    if (info.Loads(IR::Attribute::IsFrontFace)) {
        front_facing = DefineInput(U1[1], spv::BuiltIn::FrontFacing, "front_facing");
    }
    if (info.Loads(IR::Attribute::RenderTargetIndex)) {
        input_layer = DefineInput(U32[1], spv::BuiltIn::Layer, "layer");
        Decorate(input_layer, spv::Decoration::Flat);
    }
    if (info.Loads(IR::Attribute::SampleIndex)) {
        sample_id = DefineInput(U32[1], spv::BuiltIn::SampleId, "sample_id");
        Decorate(sample_id, spv::Decoration::Flat);
    }

    // Barycentrics: the AMD two-component built-ins, else the KHR
    // three-component ones. The KHR smooth variants share one built-in, so
    // they share one variable.
    const bool amd = profile.supports_explicit_vertex_parameter;
    // The AMD extension wins when a device offers both, so at most one of the two flags is set and
    // a program does not mix the two ways of reading vertex values.
    const bool khr = !amd && profile.supports_fragment_shader_barycentric;
    Id khr_smooth{};
    Id khr_nopersp{};
    // Returns a null id when the program does not load the attribute or the device has neither
    // extension, so users of the members set below must expect one. With KHR, the first request in
    // a family declares the variable and later ones return the same id. Smooth, centroid and
    // sample thus resolve to one variable there, and the two non-perspective kinds to another.
    const auto bary = [&](IR::Attribute attribute, spv::BuiltIn amd_builtin, bool smooth,
                          std::string_view name) -> Id {
        if (!info.Loads(attribute) || (!amd && !khr)) {
            return Id{};
        }
        if (amd) {
            return DefineInput(F32[2], amd_builtin, name);
        }
        Id& shared = smooth ? khr_smooth : khr_nopersp;
        if (!shared) {
            shared = DefineInput(
                F32[3], smooth ? spv::BuiltIn::BaryCoordKHR : spv::BuiltIn::BaryCoordNoPerspKHR,
                smooth ? "bary_coord_smooth" : "bary_coord_nopersp");
        }
        return shared;
    };
    bary_coord_smooth = bary(IR::Attribute::BaryCoordSmooth, spv::BuiltIn::BaryCoordSmoothAMD, true,
                             "bary_coord_smooth");
    bary_coord_smooth_centroid =
        bary(IR::Attribute::BaryCoordSmoothCentroid, spv::BuiltIn::BaryCoordSmoothCentroidAMD, true,
             "bary_coord_smooth_centroid");
    bary_coord_smooth_sample =
        bary(IR::Attribute::BaryCoordSmoothSample, spv::BuiltIn::BaryCoordSmoothSampleAMD, true,
             "bary_coord_smooth_sample");
    bary_coord_nopersp = bary(IR::Attribute::BaryCoordNoPersp, spv::BuiltIn::BaryCoordNoPerspAMD,
                              false, "bary_coord_nopersp");
    bary_coord_nopersp_sample =
        bary(IR::Attribute::BaryCoordNoPerspSample, spv::BuiltIn::BaryCoordNoPerspSampleAMD, false,
             "bary_coord_nopersp_sample");

    const FragmentRuntimeInfo& fs = runtime_info.fs_info;
    const u32 clip = fs.clip_distance_as_attribute ? 1 : 0;
    ASSERT_MSG(fs.input_count <= input_attributes.size(), "{} fragment inputs", fs.input_count);
    // The clip-distance attribute is counted in input_count as its last slot. With 5 inputs and
    // the attribute present, slots 0 to 3 are parameters and slot 4 is the attribute. The
    // comparison keeps an input_count of 0 from wrapping when clip is 1.
    const u32 count = fs.input_count >= clip ? fs.input_count - clip : 0;
    // Input slot that declared each parameter's variable: two slots may
    // name one parameter, and two inputs at one Location are invalid.
    std::array<s32, 32> slot_of_param;
    slot_of_param.fill(-1);
    for (u32 i = 0; i < count; ++i) {
        const PsInput& input = fs.inputs[i];
        if (input.uses_default) {
            // The translator reads the default constant, flat or not.
            continue;
        }
        const u8 kind = info.fs_interpolation[i].primary;
        const u8 sampling = info.fs_interpolation[i].auxiliary;
        const bool per_vertex = kind == kInterpPerVertex;
        // The mask keeps the parameter within the 32 entries of slot_of_param.
        const u32 param = input.param_index & 0x1F;
        // A second slot naming the same parameter copies the whole record and so shares the first
        // slot's variable. This has to happen before DefineInput, or a second variable would be
        // declared at the same Location. Since the decorations belong to the variable, the later
        // slot cannot have an interpolation of its own.
        if (const s32 first = slot_of_param[param]; first >= 0) {
            const Interpolation& declared = info.fs_interpolation[first];
            if (declared.primary != kind || declared.auxiliary != sampling) {
                LOG_WARNING(Render_Vulkan,
                            "Fragment inputs {} and {} read parameter {} with different "
                            "interpolation; both take the first one's",
                            first, i, param);
            }
            input_attributes[i] = input_attributes[first];
            continue;
        }
        // Entered only when the slot goes on to declare a variable. A slot that takes its default
        // constant has already been skipped, so it cannot become the source of a copy.
        slot_of_param[param] = static_cast<s32>(i);
        // Mirrors the shift in DefineOutputs: with the clip-distance attribute present, parameter
        // 3 is read at Location 4, where the last stage before the rasterizer wrote out_attr3.
        const u32 location = param + clip;
        ASSERT_MSG(location < IR::NumParams,
                   "Fragment input {} reads parameter {} at Location {} behind the "
                   "clip-distance attribute; Locations end at {}",
                   i, param, location, IR::NumParams - 1);
        Id variable{};
        // With KHR barycentrics a per-vertex input is an array holding one vector for each of the
        // triangle's three vertices. The AMD extension keeps a single vector, from which
        // DefineAmdPerVertexAttribs later extracts the three values.
        if (per_vertex && khr) {
            variable = DefineInput(OpTypeArray(F32[4], ConstU32(3U)), std::nullopt,
                                   fmt::format("fs_in_attr{}_p", i), location);
        } else {
            variable = DefineInput(F32[4], std::nullopt, fmt::format("fs_in_attr{}", i), location);
        }
        switch (kind) {
        case kInterpSmooth:
            break;
        case kInterpPerVertex:
            Decorate(variable,
                     amd ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR);
            break;
        case kInterpFlat:
            Decorate(variable, spv::Decoration::Flat);
            break;
        // Kinds other than smooth, per-vertex and flat end up here and are interpolated linearly
        // in screen space.
        default:
            Decorate(variable, spv::Decoration::NoPerspective);
            break;
        }
        // Sampling is independent of the interpolation kind and adds a second decoration. The
        // Sample decoration needs the SampleRateShading capability, which is therefore requested
        // only when an input uses it.
        if (sampling != 0) {
            if (sampling == kSampleCentroid) {
                Decorate(variable, spv::Decoration::Centroid);
            } else {
                AddCapability(spv::Capability::SampleRateShading);
                Decorate(variable, spv::Decoration::Sample);
            }
        }
        input_attributes[i] = {{variable}, input_f32, F32[1], 4, false, false, per_vertex};
    }
    // The attribute sits at Location 0 but in the slot after the last parameter, so `count` must
    // still exclude it here. The variable is also kept in clip_distance_attribute, apart from the
    // slot's record.
    if (clip == 1) {
        clip_distance_attribute = DefineInput(F32[4], std::nullopt, "cldist_attr0", 0U);
        input_attributes[count] = {{clip_distance_attribute}, input_f32, F32[1], 4, false};
    }
}

// Declares the index built-ins first, since they are needed even without a fetch shader, then one
// input per fetched attribute. The Location of an attribute is its semantic, which is also its
// index in input_attributes.
void EmitContext::DefineVertexInputs() {
    vertex_index = DefineInput(U32[1], spv::BuiltIn::VertexIndex, "vertex_index");
    // Vulkan's VertexIndex already includes the base vertex; with both declared, the index
    // relative to the draw's base can be recovered by subtraction.
    base_vertex = DefineInput(U32[1], spv::BuiltIn::BaseVertex, "base_vertex");
    if (native_records) {
        draw_index = DefineInput(U32[1], spv::BuiltIn::DrawIndex, "draw_index");
    }
    instance_index = DefineInput(U32[1], spv::BuiltIn::InstanceIndex, "instance_index");
    const std::optional<Gcn::FetchShaderData> fetch = Gcn::ParseFetchShader(info);
    // A program without a fetch shader has no vertex attributes to declare, and the built-ins
    // above are its whole input.
    if (!fetch) {
        return;
    }
    for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
        const u32 semantic = attribute.semantic;
        ASSERT(semantic < input_attributes.size());
        AmdGpu::Buffer sharp{};
        // Only the format word of this descriptor is filled, so nothing but the two format getters
        // below may be relied on; its address, stride and size mean nothing.
        sharp.dw[3] = Gcn::AttributeFormatWord(info, attribute);
        const AmdGpu::NumberFormat nf = sharp.GetNumberFormat();
        const AmdGpu::DataFormat df = sharp.GetDataFormat();
        using AmdGpu::DataFormat;
        using AmdGpu::NumberFormat;
        const bool dwords = df == DataFormat::Format32 || df == DataFormat::Format32_32 ||
                            df == DataFormat::Format32_32_32 || df == DataFormat::Format32_32_32_32;
        // The component type must match the numeric class of the vertex format bound for the
        // attribute. Vulkan has no normalized formats with 32-bit components, so those arrive as
        // raw integers: Unorm with Format32_32 gives U32, while Unorm with Format8 stays F32.
        // Scaled formats are read as integers too, and the record's integer flag tells the reader
        // that its components are not floats.
        const bool is_unsigned = (nf == NumberFormat::Unorm && dwords) ||
                                 nf == NumberFormat::Uscaled || nf == NumberFormat::Uint ||
                                 (nf == NumberFormat::Float && df == DataFormat::Format8);
        const bool is_signed =
            nf == NumberFormat::Sscaled || nf == NumberFormat::Sint || nf == NumberFormat::SnormNz;
        const auto& family = is_unsigned ? U32 : is_signed ? S32 : F32;
        const Id pointer = is_unsigned ? input_u32 : is_signed ? input_s32 : input_f32;
        const bool integer = is_unsigned || is_signed;
        // A set bit in fetch_mask keeps the attribute as a regular vertex input even when pulling
        // is on. With a mask of 0b0101, attributes 0 and 2 are declared below, while 1 and 3 are
        // pulled.
        if (vertex_pull && ((native.fetch_mask >> semantic) & 1) == 0) {
            // Pulled from the native vertex buffers: no vertex input.
            ASSERT_MSG(native.attributes[semantic].present,
                       "native pull: attribute {} has no format", semantic);
            // The record has no variable but still carries the component type and the integer
            // flag, so a pulled attribute yields the same type as a declared one would.
            input_attributes[semantic] = {{}, pointer, family[1], 4, integer, false, false};
            continue;
        }
        // Affects the variable's name alone; type and Location are the same for per-vertex and
        // per-instance attributes.
        const bool per_instance = attribute.index_vgpr != 0;
        const Id variable = DefineInput(family[4], std::nullopt,
                                        per_instance ? fmt::format("vs_instance_attr{}", semantic)
                                                     : fmt::format("vs_in_attr{}", semantic),
                                        semantic);
        input_attributes[semantic] = {{variable}, pointer, family[1], 4, integer, false, false};
    }
}

// Counterpart of DefineInputs for the writing side. Locations chosen here have to match those the
// next stage computes on its own from its runtime information, so a change to a stride, a shift or
// a patch Location must be made on both sides.
void EmitContext::DefineOutputs() {
    switch (l_stage) {
    case LogicalStage::Fragment:
        DefineFragmentOutputs();
        break;
    case LogicalStage::TessellationControl: {
        const HullRuntimeInfo& hs = runtime_info.hs_info;
        // SPIR-V fixes the lengths of the two level arrays at 4 and 2 whatever the tessellated
        // domain, and both are per-patch values, hence Patch.
        if (info.stores_tess_level_outer) {
            output_tess_level_outer =
                DefineOutput(OpTypeArray(F32[1], ConstU32(4U)), spv::BuiltIn::TessLevelOuter,
                             "tess_level_outer");
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner =
                DefineOutput(OpTypeArray(F32[1], ConstU32(2U)), spv::BuiltIn::TessLevelInner,
                             "tess_level_inner");
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const u32 stride = RoundUp16(hs.tess_cp_stride);
        if (stride != 0) {
            // A passthrough hull program puts out as many control points as it receives, so the
            // input count sizes the array. The range check below covers whichever count was
            // picked.
            const u32 points =
                hs.IsPassthrough() ? hs.input_control_points : hs.output_control_points;
            ASSERT_MSG(points >= 1 && points <= 32,
                       "Hull program with {} output control points (1-32)", points);
            output_attr_array =
                DefineControlPointArray(spv::StorageClass::Output, points, stride, "out_attrs");
        }
        for (u32 i = 0; i < patches.size(); ++i) {
            if (((info.uses_patches >> i) & 1) == 0) {
                continue;
            }
            // The control point outputs take Locations 0 to stride / 16 - 1, so patch vectors
            // start right behind them, as DefineInputs expects for patch_in.
            patches[i] =
                DefineOutput(F32[4], std::nullopt, fmt::format("patch_out{}", i), stride / 16 + i);
            Decorate(patches[i], spv::Decoration::Patch);
        }
        break;
    }
    case LogicalStage::TessellationEval:
    case LogicalStage::Geometry:
    case LogicalStage::Vertex: {
        DefineVertexBlock();
        // A vertex program ahead of tessellation hands over its attributes as one array at
        // Location 0, which the hull program reads as in_attrs. An ls_stride of 40 rounds up to 48
        // and gives three vectors. The parameters, the clip-distance attribute and the draw id
        // below do not apply, so the case ends here.
        if (stage == Stage::Local) {
            const u32 stride = RoundUp16(runtime_info.ls_info.ls_stride);
            if (stride != 0) {
                // The member holds the array's type id for one statement and is then overwritten
                // with the variable's id, which is what later users get.
                output_attr_array = OpTypeArray(F32[4], ConstU32(stride / 16));
                output_attr_array = DefineOutput(output_attr_array, std::nullopt, "out_attrs", 0U);
            }
            break;
        }
        // Clip distances that travel as the attribute at Location 0 move
        // the parameters up by one.
        const bool clip_attribute = ClipDistancesAsAttribute(profile, stage, l_stage, runtime_info);
        const u32 shift = clip_attribute ? 1 : 0;
        // A geometry program declares every attribute its copy program
        // reads, written or not.
        const u32 copied = l_stage == LogicalStage::Geometry ? info.gs_copy_data.num_attrs : 0;
        for (u32 i = 0; i < IR::NumParams; ++i) {
            const IR::Attribute param = IR::Attribute::Param0 + static_cast<int>(i);
            // With 3 copied attributes and a store to parameter 5, the parameters declared are 0,
            // 1, 2 and 5. Numbers are not packed, since the fragment stage finds a parameter by
            // its number.
            if (i >= copied && !info.Stores(param)) {
                continue;
            }
            // Can fail only with a shift of 1, when the highest parameter is pushed past the last
            // Location.
            ASSERT_MSG(i + shift < IR::NumParams,
                       "Parameter {} would take Location {} behind the clip-distance "
                       "attribute; Locations end at {}",
                       i, i + shift, IR::NumParams - 1);
            const Id variable =
                DefineOutput(F32[4], std::nullopt, fmt::format("out_attr{}", i), i + shift);
            output_attributes[i] = {{variable}, output_f32, F32[1], 4, false};
        }
        if (l_stage == LogicalStage::Vertex && draw_id_passthrough) {
            native_draw_out =
                DefineOutput(U32[1], std::nullopt, "native_draw_out", native.draw_id_location);
            Decorate(native_draw_out, spv::Decoration::Flat);
        }
        if (clip_attribute) {
            // Zero like the built-in array: distances never written do not clip.
            const Id zero = OpConstantComposite(
                F32[4], {f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value});
            clip_distance_attribute = DefineOutput(F32[4], std::nullopt, "cldist_attr0", 0U, zero);
        }
        break;
    }
    case LogicalStage::Compute:
        break;
    default:
        UNREACHABLE_MSG("Logical stage {} of the {} stage", static_cast<u32>(l_stage), stage);
    }
}

// Declares the built-in outputs shared by vertex, domain and geometry programs. Position is
// unconditional, the others depend on what the program stores. Clip distances sent as an attribute
// get no built-in array here; DefineOutputs declares their variable instead.
void EmitContext::DefineVertexBlock() {
    output_position = DefineOutput(F32[4], spv::BuiltIn::Position, "output_position");
    const bool clip_attribute = ClipDistancesAsAttribute(profile, stage, l_stage, runtime_info);
    // Each array holds the distances written (DistanceElement), so that
    // together they stay within the 8 every device takes.
    const bool clip_builtin = info.Stores(IR::Attribute::ClipDistance) && !clip_attribute;
    const u32 clips =
        clip_builtin ? DistanceElement(info, IR::Attribute::ClipDistance, MaxDistances) : 0;
    // Cull distances have no attribute route, so they count against the limit even when the clip
    // distances do not: `clips` is 0 in that case.
    const u32 culls = DistanceElement(info, IR::Attribute::CullDistance, MaxDistances);
    ASSERT_MSG(clips + culls <= MaxDistances,
               "{} clip and {} cull distances written; a vertex carries at most {} in all", clips,
               culls, MaxDistances);
    // `count` must not be 0, which the two checks below ensure, as an empty array type is invalid.
    // Every element starts at zero, and since only negative distances clip or cull, one that is
    // left unwritten has no effect. The capability is requested only along with the array that
    // needs it.
    const auto distances = [&](u32 count, spv::BuiltIn builtin, spv::Capability capability,
                               std::string_view name) {
        const Id type = OpTypeArray(F32[1], ConstU32(count));
        const std::vector<Id> zeros(count, f32_zero_value);
        AddCapability(capability);
        return DefineOutput(type, builtin, name, std::nullopt, OpConstantComposite(type, zeros));
    };
    if (clips != 0) {
        clip_distances = distances(clips, spv::BuiltIn::ClipDistance, spv::Capability::ClipDistance,
                                   "clip_distances");
    }
    if (culls != 0) {
        cull_distances = distances(culls, spv::BuiltIn::CullDistance, spv::Capability::CullDistance,
                                   "cull_distances");
    }
    if (info.Stores(IR::Attribute::PointSize)) {
        output_point_size = DefineOutput(F32[1], spv::BuiltIn::PointSize, "point_size");
    }
    if (info.Stores(IR::Attribute::RenderTargetIndex)) {
        output_layer = DefineOutput(U32[1], spv::BuiltIn::Layer, "layer");
    }
    if (info.Stores(IR::Attribute::ViewportIndex)) {
        output_viewport_index = DefineOutput(U32[1], spv::BuiltIn::ViewportIndex, "viewport_index");
    }
}

// Declares depth, sample mask and stencil reference when stored, then one colour output per render
// target written. The component type of a colour output follows the bound target's number format,
// not the program's code, so the same program can need different outputs for different targets.
void EmitContext::DefineFragmentOutputs() {
    if (info.Stores(IR::Attribute::Depth)) {
        frag_depth = DefineOutput(F32[1], spv::BuiltIn::FragDepth, "frag_depth");
    }
    if (info.Stores(IR::Attribute::SampleMask)) {
        // The built-in is an array of 32-bit words with one bit per sample; a single word covers
        // 32 samples.
        sample_mask = DefineOutput(OpTypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask,
                                   "sample_mask");
    }
    // Without stencil export on the device no variable is declared here even if the program stores
    // a reference, so code writing it must not assume that frag_stencil_ref is set.
    if (info.Stores(IR::Attribute::StencilRef) && profile.supports_shader_stencil_export) {
        frag_stencil_ref =
            DefineOutput(S32[1], spv::BuiltIn::FragStencilRefEXT, "frag_stencil_ref");
    }
    const FragmentRuntimeInfo& fs = runtime_info.fs_info;
    u32 written = 0;
    for (u32 i = 0; i < frag_outputs.size(); ++i) {
        if (!info.Stores(IR::Attribute::RenderTarget0 + static_cast<int>(i))) {
            continue;
        }
        const u32 num_format = static_cast<u32>(fs.color_buffers[i].NumberFormat());
        const bool is_unsigned = num_format == kNumberFormatUint;
        const bool is_signed = num_format == kNumberFormatSint;
        const auto& family = is_unsigned ? U32 : is_signed ? S32 : F32;
        const Id pointer = is_unsigned ? output_u32 : is_signed ? output_s32 : output_f32;
        const Id variable =
            AddInterfaceVariable(family[4], std::nullopt, spv::StorageClass::Output);
        // Dual source blending feeds both outputs to one target, so they share Location 0 and
        // differ in Index. `written` counts stored targets instead of using i: stores to targets 0
        // and 1 get Index 0 and 1.
        if (fs.dual_source_blend) {
            ASSERT_MSG(written < 2,
                       "Dual source blending enabled, there must be at most two MRT exports");
            // The first target written is source 0, the second source 1.
            Decorate(variable, spv::Decoration::Location, {0U});
            Decorate(variable, spv::Decoration::Index, {written++});
        } else {
            // The Location is the target's own number, gaps included: a program that stores
            // targets 0 and 2 uses Locations 0 and 2.
            Decorate(variable, spv::Decoration::Location, {i});
        }
        Name(variable, fmt::format("frag_color{}", i));
        frag_outputs[i] = {{variable}, pointer, family[1], 4, is_unsigned || is_signed};
    }
}

// Replaces the variable in each per-vertex input record with the values at the three vertices. It
// must run after DefineFragmentInputs has filled the records, and inside a function body, since it
// emits instructions. It must run once: afterwards ids[0] is a value and no longer a variable to
// interpolate.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_explicit_vertex_parameter) {
        return;
    }
    const FragmentRuntimeInfo& fs = runtime_info.fs_info;
    const Id set = OpExtInstImport("SPV_AMD_shader_explicit_vertex_parameter");
    for (u32 i = 0; i < std::min<u32>(fs.input_count, input_attributes.size()); ++i) {
        const PsInput& input = fs.inputs[i];
        AttributeRecord& record = input_attributes[i];
        // Slots on their default constant declared no variable, and interpolated inputs are read
        // directly. Two slots that share a parameter hold copies of the record, so each gets its
        // own three values from the same variable.
        if (input.uses_default || !record.is_per_vertex || !record.ids[0]) {
            continue;
        }
        const Id type = F32[record.num_components];
        // Saved before the loop, because its first pass overwrites ids[0] with the value at vertex
        // 0 while the later passes still need the variable.
        const Id variable = record.ids[0];
        for (u32 v = 0; v < 3; ++v) {
            // InterpolateAtVertexAMD
            record.ids[v] = OpExtInst(type, set, 1, {variable, ConstU32(v)});
        }
        // Tells readers of the record that ids[0] to ids[2] now hold loaded vectors, one per
        // vertex, and not pointers.
        record.has_vertex_values = true;
    }
}

} // namespace Shader::Backend::SPIRV
