/*
 * Builds small SPIR-V tessellation modules with Sirit. The C++ here runs once per module, so its
 * loops come out unrolled, and an Id stands for a value that exists only when the shader runs.
 * AuxTessContext first settles which attribute Locations pass through, and the emitters then share
 * its ids. Each emitter opens main, declares the interface, emits loads and stores, closes main
 * and adds the execution modes. Locations depend on the runtime info alone, so a control and an
 * evaluation module fit together when both are built from the same one.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"

#include "shader_recompiler/backend/sirit/sirit.h"
#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

namespace {
// gl_MaxPatchVertices: the size of every per-vertex input array.
constexpr u32 MaxPatchVertices = 32;
// Sizes the control stage's output arrays and is also its OutputVertices mode. The two must agree,
// because each invocation owns one element.
constexpr u32 QuadVertices = 4;
} // namespace

// The writer of one auxiliary module with the ids its bodies share.
class AuxTessContext : public Sirit::Module {
public:
    // The order of these statements matters, since later types are built from earlier ids; I32,
    // for one, needs i32_id.
    explicit AuxTessContext(const FragmentRuntimeInfo& fs) : Sirit::Module{0x00010500} {
        void_id = Name(OpTypeVoid(), "void_id");
        bool_id = Name(OpTypeBool(), "bool_id");
        f32_id = Name(OpTypeFloat(32), "f32_id");
        u32_id = Name(OpTypeInt(32, 0), "u32_id");
        i32_id = Name(OpTypeInt(32, 1), "i32_id");
        bvec2_id = Name(OpTypeVector(bool_id, 2), "bvec2_id");
        f32vec2_id = Name(OpTypeVector(f32_id, 2), "f32vec2_id");
        f32vec3_id = Name(OpTypeVector(f32_id, 3), "f32vec3_id");
        f32vec4_id = Name(OpTypeVector(f32_id, 4), "f32vec4_id");
        f32_one = Name(Constant(f32_id, 1.0f), "f32_one");
        f32_minus_one = Name(Constant(f32_id, -1.0f), "f32_minus_one");
        i32_zero = Name(Constant(i32_id, 0), "i32_zero");

        const Id f32_array1 = Name(OpTypeArray(f32_id, I32(1)), "f32_array1");
        // gl_in and gl_out share this type in both stages, so the blocks match member for member.
        // Only member 0 is loaded or stored; touching the others would need capabilities that
        // BeginMain does not declare.
        block_type =
            Name(OpTypeStruct({f32vec4_id, f32_id, f32_array1, f32_array1}), "gl_PerVertex");
        OpMemberName(block_type, 0, "gl_Position");
        OpMemberName(block_type, 1, "gl_PointSize");
        OpMemberName(block_type, 2, "gl_ClipDistance");
        OpMemberName(block_type, 3, "gl_CullDistance");
        MemberDecorate(block_type, 0, spv::Decoration::BuiltIn, {u32(spv::BuiltIn::Position)});
        MemberDecorate(block_type, 1, spv::Decoration::BuiltIn, {u32(spv::BuiltIn::PointSize)});
        MemberDecorate(block_type, 2, spv::Decoration::BuiltIn, {u32(spv::BuiltIn::ClipDistance)});
        MemberDecorate(block_type, 3, spv::Decoration::BuiltIn, {u32(spv::BuiltIn::CullDistance)});
        Decorate(block_type, spv::Decoration::Block);

        // With the clip distances travelling as the attribute at Location 0
        // (the fragment program's `clip_distance_as_attribute`), that passes
        // through too and every parameter sits one Location up.
        const u32 clip = fs.clip_distance_as_attribute ? 1 : 0;
        // Shifted parameters start at Location 1, so none of them can collide with this one.
        if (clip != 0) {
            locations.push_back(0);
        }
        // The count is clamped so that it cannot index past the array. For example, parameters 0,
        // 2, 2 give locations {0, 2}, or {0, 1, 3} with the clip distances in front.
        for (u32 i = 0; i < std::min<u32>(fs.input_count, u32(fs.inputs.size())); ++i) {
            const PsInput& input = fs.inputs[i];
            // An input that takes its default value reads no parameter; two
            // slots may read one parameter: it passes through once.
            const u32 location = input.param_index + clip;
            if (!input.uses_default && std::ranges::find(locations, location) == locations.end()) {
                // With the clip shift in force the highest parameter that fits is 30.
                ASSERT_MSG(location < 32,
                           "Fragment input {} reads parameter {} at Location {}; Locations end "
                           "at 31",
                           i, input.param_index, location);
                locations.push_back(location);
            }
        }
    }

    // A constant of the signed 32-bit type.
    Id I32(s32 value) {
        return Constant(i32_id, value);
    }

    // A global variable of the entry point's interface.
    Id Interface(Id type, spv::StorageClass storage, std::string_view name) {
        // Globals have to be created through here: SPIR-V 1.5 wants the entry point to list the
        // global variables it uses, and EndMain passes it `interfaces`.
        const Id variable = Name(AddGlobalVariable(OpTypePointer(storage, type), storage), name);
        interfaces.push_back(variable);
        return variable;
    }
    Id BuiltIn(Id type, spv::StorageClass storage, spv::BuiltIn built_in, std::string_view name) {
        return Decorate(Interface(type, storage, name), spv::Decoration::BuiltIn, {u32(built_in)});
    }

    // The per-vertex input block array and one vec4[32] input per attribute.
    void DeclarePerVertexInputs() {
        // Tessellation inputs are arrays over the patch's vertices. They take the maximum size
        // even though the patches here hold three or four.
        input_block = Interface(OpTypeArray(block_type, I32(MaxPatchVertices)),
                                spv::StorageClass::Input, "gl_in");
        for (const u32 location : locations) {
            const Id variable =
                Interface(OpTypeArray(f32vec4_id, I32(MaxPatchVertices)), spv::StorageClass::Input,
                          fmt::format("in_attr{}", location));
            // Entry i belongs to locations[i]. The emitters fill output_attrs in the same order,
            // so one index pairs an input with its output.
            input_attrs.push_back(Decorate(variable, spv::Decoration::Location, {location}));
        }
    }

    // vec4 load from an element of an Input array (of blocks: member 0).
    Id LoadPosition(Id vertex) {
        // The vertex index may be a constant or a value computed in the shader, but the index of a
        // struct member must be a constant, hence i32_zero.
        const Id pointer = OpAccessChain(OpTypePointer(spv::StorageClass::Input, f32vec4_id),
                                         input_block, {vertex, i32_zero});
        return OpLoad(f32vec4_id, pointer);
    }
    Id LoadAttribute(Id variable, Id vertex) {
        const Id pointer =
            OpAccessChain(OpTypePointer(spv::StorageClass::Input, f32vec4_id), variable, {vertex});
        return OpLoad(f32vec4_id, pointer);
    }

    // The main function's header; its body follows.
    void BeginMain() {
        // Interface variables may still be declared after this call, because Sirit keeps global
        // declarations apart from function code.
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        main =
            Name(OpFunction(void_id, spv::FunctionControlMask::MaskNone, OpTypeFunction(void_id)),
                 "main");
        OpLabel();
    }
    void EndMain(spv::ExecutionModel model) {
        OpReturn();
        OpFunctionEnd();
        // Must follow the last Interface call, as the entry point takes the list as it stands now.
        AddEntryPoint(model, main, "main", interfaces);
    }

    Id void_id{};
    Id bool_id{};
    Id f32_id{};
    Id u32_id{};
    Id i32_id{};
    Id bvec2_id{};
    Id f32vec2_id{};
    Id f32vec3_id{};
    Id f32vec4_id{};
    Id f32_one{};
    Id f32_minus_one{};
    Id i32_zero{};
    Id block_type{};
    // Set by BeginMain; EndMain and the execution modes need it.
    Id main{};
    // Set by DeclarePerVertexInputs, which has to run before LoadPosition.
    Id input_block{};
    std::vector<Id> interfaces;
    // Locations of the passed-through attributes, and their variables.
    std::vector<u32> locations;
    std::vector<Id> input_attrs;
    // Filled by the emitters, not the context, because the shape differs: arrays over vertices in
    // control shaders, a single vec4 in the evaluation shader.
    std::vector<Id> output_attrs;
};

namespace {

// Control shaders: the interface, all tessellation levels 1.0, then the
// body that writes output vertex `id` from the inputs.
template <typename Body>
void EmitControl(AuxTessContext& ctx, Body&& body) {
    // The body is called once, while emitting. Its `id` is a run-time value, so choices between
    // vertices must be emitted as instructions and cannot be C++ branches.
    ctx.BeginMain();
    // Runs from 0 to 3, one invocation per output vertex.
    const Id invocation_id = ctx.BuiltIn(ctx.i32_id, spv::StorageClass::Input,
                                         spv::BuiltIn::InvocationId, "invocation_id");
    ctx.DeclarePerVertexInputs();
    const Id output_block = ctx.Interface(ctx.OpTypeArray(ctx.block_type, ctx.I32(QuadVertices)),
                                          spv::StorageClass::Output, "gl_out");
    const Id inner = ctx.BuiltIn(ctx.OpTypeArray(ctx.f32_id, ctx.I32(2)), spv::StorageClass::Output,
                                 spv::BuiltIn::TessLevelInner, "tess_level_inner");
    // Levels belong to the patch as a whole; without Patch the array would count as a per-vertex
    // output.
    ctx.Decorate(inner, spv::Decoration::Patch);
    const Id outer = ctx.BuiltIn(ctx.OpTypeArray(ctx.f32_id, ctx.I32(4)), spv::StorageClass::Output,
                                 spv::BuiltIn::TessLevelOuter, "tess_level_outer");
    ctx.Decorate(outer, spv::Decoration::Patch);
    for (const u32 location : ctx.locations) {
        const Id variable =
            ctx.Interface(ctx.OpTypeArray(ctx.f32vec4_id, ctx.I32(QuadVertices)),
                          spv::StorageClass::Output, fmt::format("out_attr{}", location));
        ctx.output_attrs.push_back(ctx.Decorate(variable, spv::Decoration::Location, {location}));
    }

    const Id output_f32 = ctx.OpTypePointer(spv::StorageClass::Output, ctx.f32_id);
    // Level 1 leaves each edge in one piece, so the tessellator produces just the four corners
    // EmitCornerSelect expects. The invocations all write the same values, so their order is
    // irrelevant.
    for (s32 i = 0; i < 4; ++i) {
        ctx.OpStore(ctx.OpAccessChain(output_f32, outer, {ctx.I32(i)}), ctx.f32_one);
    }
    for (s32 i = 0; i < 2; ++i) {
        ctx.OpStore(ctx.OpAccessChain(output_f32, inner, {ctx.I32(i)}), ctx.f32_one);
    }
    const Id id = ctx.OpLoad(ctx.i32_id, invocation_id);
    const Id output_vec4 = ctx.OpTypePointer(spv::StorageClass::Output, ctx.f32vec4_id);
    // A control invocation may write only its own element of a per-vertex output, so the index is
    // `id` itself.
    const auto store_position = [&](Id value) {
        ctx.OpStore(ctx.OpAccessChain(output_vec4, output_block, {id, ctx.i32_zero}), value);
    };
    const auto store_attribute = [&](size_t attr, Id value) {
        ctx.OpStore(ctx.OpAccessChain(output_vec4, ctx.output_attrs[attr], {id}), value);
    };
    body(id, store_position, store_attribute);
    ctx.EndMain(spv::ExecutionModel::TessellationControl);
    ctx.AddExecutionMode(ctx.main, spv::ExecutionMode::OutputVertices, {QuadVertices});
}

// Rect list: vertex k is the corner when one of its edges is horizontal and
// the other vertical (x or y equal to each neighbour's). Output 0 is the
// corner, 1 and 2 follow it, 3 is neighbour + neighbour - corner.
void EmitRectToQuad(AuxTessContext& ctx) {
    EmitControl(ctx, [&](Id id, auto&& store_position, auto&& store_attribute) {
        Id p[3];
        Id xy[3];
        // All three vertices are loaded whatever `id` is, since each invocation works out the
        // corner on its own.
        for (s32 k = 0; k < 3; ++k) {
            p[k] = ctx.LoadPosition(ctx.I32(k));
            xy[k] = ctx.OpVectorShuffle(ctx.f32vec2_id, p[k], p[k], {0, 1});
        }
        // The comparison is exact and per component, on positions not yet divided by w. For (0,0),
        // (1,0), (0,1): eq01 is (false, true), eq12 is (false, false) and eq20 is (true, false).
        const Id eq01 = ctx.OpFOrdEqual(ctx.bvec2_id, xy[0], xy[1]);
        const Id eq12 = ctx.OpFOrdEqual(ctx.bvec2_id, xy[1], xy[2]);
        const Id eq20 = ctx.OpFOrdEqual(ctx.bvec2_id, xy[2], xy[0]);
        const auto x = [&](Id eq) { return ctx.OpCompositeExtract(ctx.bool_id, eq, {0}); };
        const auto y = [&](Id eq) { return ctx.OpCompositeExtract(ctx.bool_id, eq, {1}); };
        // (a.x AND b.y) OR (a.y AND b.x): one edge horizontal, the other vertical.
        const auto corner_test = [&](Id a, Id b) {
            return ctx.OpLogicalOr(ctx.bool_id, ctx.OpLogicalAnd(ctx.bool_id, x(a), y(b)),
                                   ctx.OpLogicalAnd(ctx.bool_id, y(a), x(b)));
        };
        // Each vertex is tested with the two edges that meet at it. In the example above c[0]
        // holds through eq01.y and eq20.x, while c[1] and c[2] fail because eq12 is false in both
        // components.
        const Id c[3] = {corner_test(eq01, eq20), corner_test(eq12, eq01), corner_test(eq20, eq12)};
        Id s[3];
        for (int k = 0; k < 3; ++k) {
            // The corner gets weight -1 and its neighbours +1, so one weighted sum serves
            // whichever vertex is the corner. In the example it gives (1,0) + (0,1) - (0,0) =
            // (1,1).
            s[k] = ctx.OpSelect(ctx.f32_id, c[k], ctx.f32_minus_one, ctx.f32_one);
        }
        // Vertex 0 is the fallback, so c[0] matters only for the sign above.
        const Id corner = ctx.OpSelect(ctx.i32_id, c[1], ctx.I32(1),
                                       ctx.OpSelect(ctx.i32_id, c[2], ctx.I32(2), ctx.i32_zero));
        // With corner 1, ids 0, 1, 2 read vertices 1, 2, 0. Id 3 wraps back to the corner, which
        // keeps the load in range although its result is then discarded.
        const Id source = ctx.OpSMod(ctx.i32_id, ctx.OpIAdd(ctx.i32_id, corner, id), ctx.I32(3));
        const Id last = ctx.OpIEqual(ctx.bool_id, id, ctx.I32(3));
        // s0*v0 + (s1*v1 + s2*v2)
        const auto fourth = [&](const Id(&v)[3]) {
            const auto scaled = [&](int k) {
                return ctx.OpVectorTimesScalar(ctx.f32vec4_id, v[k], s[k]);
            };
            return ctx.OpFAdd(ctx.f32vec4_id, scaled(0),
                              ctx.OpFAdd(ctx.f32vec4_id, scaled(1), scaled(2)));
        };
        // Both candidates are computed in every invocation and no branch is emitted. One bool
        // choosing between whole vectors is allowed by the SPIR-V version set in the constructor.
        store_position(ctx.OpSelect(ctx.f32vec4_id, last, fourth(p), ctx.LoadPosition(source)));
        for (size_t attr = 0; attr < ctx.input_attrs.size(); ++attr) {
            const Id variable = ctx.input_attrs[attr];
            Id a[3];
            for (s32 k = 0; k < 3; ++k) {
                a[k] = ctx.LoadAttribute(variable, ctx.I32(k));
            }
            // Attributes use the weights found from the positions, so they extend linearly to the
            // fourth corner; a value equal on all three vertices stays the same, as a + a - a = a.
            store_attribute(attr, ctx.OpSelect(ctx.f32vec4_id, last, fourth(a),
                                               ctx.LoadAttribute(variable, source)));
        }
    });
}

// Quad list: output vertex i is input vertex {1, 2, 0, 3}[i].
void EmitQuadReorder(AuxTessContext& ctx) {
    // List order runs around the quad, while the evaluation shader expects outputs 1 and 2 to be
    // the neighbours of output 0. Input 1 lies between 2 and 0, with 3 opposite, so the order 1,
    // 2, 0, 3 fits.
    EmitControl(ctx, [&](Id id, auto&& store_position, auto&& store_attribute) {
        const Id array_type = ctx.OpTypeArray(ctx.i32_id, ctx.I32(4));
        const Id order =
            ctx.OpConstantComposite(array_type, {ctx.I32(1), ctx.I32(2), ctx.i32_zero, ctx.I32(3)});
        // The table lives in a variable because `id` is known only at run time: an access chain
        // accepts such an index, whereas extracting from a constant composite takes literal
        // indices.
        const Id table = ctx.Name(
            ctx.AddLocalVariable(ctx.OpTypePointer(spv::StorageClass::Function, array_type),
                                 spv::StorageClass::Function, order),
            "quad_order");
        const Id source =
            ctx.OpLoad(ctx.i32_id,
                       ctx.OpAccessChain(ctx.OpTypePointer(spv::StorageClass::Function, ctx.i32_id),
                                         table, {id}));
        store_position(ctx.LoadPosition(source));
        for (size_t attr = 0; attr < ctx.input_attrs.size(); ++attr) {
            store_attribute(attr, ctx.LoadAttribute(ctx.input_attrs[attr], source));
        }
    });
}

// Quads with all levels 1 give only the corners: (u, v) picks vertex 2v + u.
void EmitCornerSelect(AuxTessContext& ctx) {
    ctx.BeginMain();
    const Id tess_coord = ctx.BuiltIn(ctx.f32vec3_id, spv::StorageClass::Input,
                                      spv::BuiltIn::TessCoord, "tess_coord");
    ctx.DeclarePerVertexInputs();
    // Not an array, unlike the control stage's gl_out: an evaluation invocation outputs one
    // vertex.
    const Id output_block = ctx.Interface(ctx.block_type, spv::StorageClass::Output, "gl_out");
    for (const u32 location : ctx.locations) {
        const Id variable = ctx.Interface(ctx.f32vec4_id, spv::StorageClass::Output,
                                          fmt::format("out_attr{}", location));
        ctx.output_attrs.push_back(ctx.Decorate(variable, spv::Decoration::Location, {location}));
    }
    const Id coord = ctx.OpLoad(ctx.f32vec3_id, tess_coord);
    // The conversion truncates, which is exact only while coordinates are 0 or 1. Higher levels
    // would add points such as 0.5 that collapse to 0.
    const Id u = ctx.OpConvertFToS(ctx.i32_id, ctx.OpCompositeExtract(ctx.f32_id, coord, {0}));
    const Id v = ctx.OpConvertFToS(ctx.i32_id, ctx.OpCompositeExtract(ctx.f32_id, coord, {1}));
    // (0,0), (1,0), (0,1) and (1,1) give 0, 1, 2 and 3, the order in which the control shaders
    // write their outputs.
    const Id index = ctx.OpIAdd(ctx.i32_id, ctx.OpIMul(ctx.i32_id, ctx.I32(2), v), u);
    const Id output_vec4 = ctx.OpTypePointer(spv::StorageClass::Output, ctx.f32vec4_id);
    ctx.OpStore(ctx.OpAccessChain(output_vec4, output_block, {ctx.i32_zero}),
                ctx.LoadPosition(index));
    for (size_t attr = 0; attr < ctx.input_attrs.size(); ++attr) {
        ctx.OpStore(ctx.output_attrs[attr], ctx.LoadAttribute(ctx.input_attrs[attr], index));
    }
    ctx.EndMain(spv::ExecutionModel::TessellationEvaluation);
    // The domain must be quads for (u, v) to name four corners.
    ctx.AddExecutionMode(ctx.main, spv::ExecutionMode::Quads);
    ctx.AddExecutionMode(ctx.main, spv::ExecutionMode::SpacingEqual);
    ctx.AddExecutionMode(ctx.main, spv::ExecutionMode::VertexOrderCw);
}

} // namespace

// Each call builds a fresh module and keeps no state. Pass the same `fs` for the control and
// evaluation stages of one pipeline, or their Locations may differ.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const FragmentRuntimeInfo& fs) {
    AuxTessContext ctx{fs};
    switch (type) {
    case AuxShaderType::CornerSelectEvaluation:
        EmitCornerSelect(ctx);
        break;
    case AuxShaderType::QuadReorderControl:
        EmitQuadReorder(ctx);
        break;
    case AuxShaderType::RectToQuadControl:
    default:
        EmitRectToQuad(ctx);
        break;
    }
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
