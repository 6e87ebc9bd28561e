// EmitSPIRV: the module's shape (the one function, structured control flow
// from the syntax list, deferred phis, the entry point and its execution
// modes, capabilities and float controls) and the per-opcode dispatch.
#include <bit>
#include <mutex>
#include <tuple>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/microinstruction.h"

// An opcode whose emitter is not written yet is named by a placeholder one
// scope out: unqualified lookup from the dispatch finds the emitter in
// Shader::Backend::SPIRV when it is declared there, and this placeholder
// otherwise. The placeholder stops with a message naming the opcode.
namespace Shader::Backend {
namespace {
// Turns one IR program into the words of a SPIR-V module. EmitSPIRV gives each block a label id,
// and Traverse walks the syntax list, passing every instruction to EmitInst, which picks the
// emitter by opcode and converts the IR arguments to that emitter's parameter types. Phis are
// written with their predecessor labels only; PatchPhiNodes fills in their values once every block
// has been emitted. The steps share one EmitContext, which holds the module, the current label and
// the map from a block's label to its exit label. Entry point, capabilities and float modes can
// follow the code because the module keeps its sections apart until it is assembled.
struct MissingEmitter {
    std::string_view opcode;
};
// The stringised opcode name goes into the stop message. An emitter hides its placeholder only if
// it is declared ahead of EmitInst, so one that is defined but not declared in an included header
// still resolves to the placeholder.
#define OPCODE(name, ...) constexpr MissingEmitter Emit##name{#name};
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
} // namespace
} // namespace Shader::Backend

namespace Shader::Backend::SPIRV {

namespace {

// ---- Dispatch -----------------------------------------------------------

template <typename T>
T Convert(EmitContext& ctx, const IR::Value& value) {
    // The parameter type alone decides the conversion. An Id parameter gets the SPIR-V id of the
    // argument, which for an immediate means a constant in the module.
    if constexpr (std::is_same_v<T, Id>) {
        return ctx.Def(value);
    } else if constexpr (std::is_same_v<T, u32>) {
        // A u32 or bool parameter receives the number itself while the module is being written,
        // not an id, so the argument has to resolve to an immediate.
        return value.Resolve().U32();
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.Resolve().U1();
    } else if constexpr (std::is_same_v<T, const IR::Value&>) {
        return value;
    } else if constexpr (std::is_same_v<T, IR::Attribute>) {
        return value.Attribute();
    } else if constexpr (std::is_same_v<T, IR::ScalarReg>) {
        return value.ScalarReg();
    } else if constexpr (std::is_same_v<T, IR::Patch>) {
        return value.Patch();
    } else {
        // The condition depends on T, so it fires only when an emitter with an unsupported
        // parameter type is instantiated, not whenever the template is parsed.
        static_assert(!sizeof(T), "emitter parameter of a kind the dispatch cannot convert");
    }
}

// A parameter taken by reference is held as a copy in the argument tuple; a stored reference could
// outlive the temporary it was bound to before the emitter is called.
template <typename T>
using Stored = std::conditional_t<std::is_same_v<T, const IR::Value&>, IR::Value, T>;

// Args come from the emitter's own signature, so it receives the first sizeof...(Args) arguments
// of the instruction. An emitter that declares fewer parameters than the instruction has simply
// does not see the rest.
template <typename Result, typename... Args, size_t... I>
void CallWithArgs(EmitContext& ctx, IR::Inst* inst, Result (*emitter)(EmitContext&, Args...),
                  std::index_sequence<I...>) {
    // Every argument is converted, in order, before the emitter writes
    // anything: constants of immediates land before its instructions.
    std::tuple<Stored<Args>...> args{Convert<Args>(ctx, inst->Arg(I))...};
    // An emitter that returns an Id has that id stored on the instruction as its definition, where
    // later users find it. A void emitter leaves the definition untouched.
    if constexpr (std::is_same_v<Result, Id>) {
        inst->SetDefinition<Id>(emitter(ctx, std::get<I>(args)...));
    } else {
        emitter(ctx, std::get<I>(args)...);
    }
}

template <typename Result, typename... Args, size_t... I>
void CallWithInstAndArgs(EmitContext& ctx, IR::Inst* inst,
                         Result (*emitter)(EmitContext&, IR::Inst*, Args...),
                         std::index_sequence<I...>) {
    // The braces matter: a braced list is evaluated left to right, while the order of plain
    // function arguments is unspecified, and the ids handed out would then vary between compilers.
    std::tuple<Stored<Args>...> args{Convert<Args>(ctx, inst->Arg(I))...};
    if constexpr (std::is_same_v<Result, Id>) {
        inst->SetDefinition<Id>(emitter(ctx, inst, std::get<I>(args)...));
    } else {
        emitter(ctx, inst, std::get<I>(args)...);
    }
}

template <typename Result, typename... Args>
void Invoke(EmitContext& ctx, IR::Inst* inst, Result (*emitter)(EmitContext&, Args...)) {
    CallWithArgs(ctx, inst, emitter, std::index_sequence_for<Args...>{});
}

// An emitter whose second parameter is IR::Inst* matches both templates; this one is more
// specialized and wins. Otherwise the instruction pointer would be treated as an operand and reach
// the static_assert in Convert.
template <typename Result, typename... Args>
void Invoke(EmitContext& ctx, IR::Inst* inst, Result (*emitter)(EmitContext&, IR::Inst*, Args...)) {
    CallWithInstAndArgs(ctx, inst, emitter, std::index_sequence_for<Args...>{});
}

// Chosen only while some opcode lacks its emitter.
[[noreturn, maybe_unused]] void Invoke(EmitContext&, IR::Inst*, const MissingEmitter* missing) {
    UNREACHABLE_MSG("SPIR-V emitter for {} is not implemented", missing->opcode);
}

// For a real emitter T is a function pointer and the template is the only match. For a placeholder
// both overloads match equally well, and the non-template one is preferred, which gives false.
template <typename T>
constexpr bool IsWritten(T) {
    return true;
}
constexpr bool IsWritten(const MissingEmitter*) {
    return false;
}

// ---- Structure ----------------------------------------------------------

Id TypeId(const EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.U1[1];
    case IR::Type::U32:
        return ctx.U32[1];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

void Traverse(EmitContext& ctx, const IR::Program& program) {
    // True when the previous node was a Block, whose instructions end without a terminator. The
    // node that follows must then supply one, as SPIR-V requires every block to end in a branch or
    // another terminator.
    bool after_block = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::Block: {
            IR::Block* const block = node.data.block;
            const Id label{block->Definition()};
            // Two Block nodes in a row fall through in the IR, but SPIR-V has no fall-through, so
            // the jump is written out. After any other node the previous block has already been
            // closed and a second terminator would be invalid.
            if (after_block) {
                ctx.OpBranch(label);
            }
            ctx.AddLabel(label);
            ctx.current_label = label;
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // If an emitter moved current_label while writing this block, control leaves from that
            // later label. Phis must name the block that really branches to them, so the exit
            // label is kept for PatchPhiNodes: a block that starts at label 7 and ends in label 12
            // is recorded as 7 -> 12.
            ctx.block_exit_labels[label.value] = ctx.current_label.value;
            break;
        }
        case IR::AbstractSyntaxNode::Type::If: {
            const Id merge{node.data.if_node.merge->Definition()};
            // The merge instruction must come directly before the branch. The condition is looked
            // up between the two, so that lookup may add constants to the declarations but must
            // not write an instruction into the code.
            ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    Id{node.data.if_node.body->Definition()}, merge);
            break;
        }
        case IR::AbstractSyntaxNode::Type::EndIf:
            // A body that ended in Return or Unreachable, for example, is already terminated; only
            // one that ends in a plain block still needs its jump to the merge block.
            if (after_block) {
                ctx.OpBranch(Id{node.data.end_if.merge->Definition()});
            }
            break;
        case IR::AbstractSyntaxNode::Type::Loop:
            // This closes the loop header: the merge declaration has to be the second to last
            // instruction of the header, followed here by an unconditional jump into the body. The
            // exit tests are written by Break and Repeat.
            ctx.OpLoopMerge(Id{node.data.loop.merge->Definition()},
                            Id{node.data.loop.continue_block->Definition()},
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(Id{node.data.loop.body->Definition()});
            break;
        case IR::AbstractSyntaxNode::Type::Repeat:
            // The back edge: a true condition returns to the loop header, a false one leaves
            // through the merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    Id{node.data.repeat.loop_header->Definition()},
                                    Id{node.data.repeat.merge->Definition()});
            break;
        case IR::AbstractSyntaxNode::Type::Break:
            // The polarity is the reverse of Repeat: a true condition leaves the loop, a false one
            // goes on at the skip block. No selection merge is written, since the branch is an
            // exit from the enclosing loop.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Id{node.data.break_node.merge->Definition()},
                                    Id{node.data.break_node.skip->Definition()});
            break;
        case IR::AbstractSyntaxNode::Type::Return:
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        after_block = node.type == IR::AbstractSyntaxNode::Type::Block;
    }
}

// The IR phi after `inst` in block-list order.
const IR::Inst* NextPhi(const IR::Program& program, size_t& block_index,
                        IR::Block::const_iterator& it) {
    // The cursor (block_index, it) belongs to the caller and lives across calls. A block is left
    // at its first instruction that is not a phi, so phis are found only in the unbroken run at
    // the start of a block. Running out of blocks gives nullptr.
    while (block_index < program.blocks.size()) {
        const IR::Block* block = program.blocks[block_index];
        if (it != block->end() && it->GetOpcode() == IR::Opcode::Phi) {
            return &*it++;
        }
        ++block_index;
        if (block_index < program.blocks.size()) {
            it = program.blocks[block_index]->begin();
        }
    }
    return nullptr;
}

// Must run after Traverse, since a phi may take a value defined further on, such as one carried
// round a loop. The n-th deferred phi is paired with the n-th IR phi, so the syntax list must
// visit blocks in the same order as program.blocks; otherwise a phi would receive another phi's
// operands.
void PatchPhiNodes(EmitContext& ctx, const IR::Program& program) {
    if (ctx.NumDeferredPhis() == 0) {
        return;
    }
    size_t block_index = 0;
    IR::Block::const_iterator it = program.blocks.front()->begin();
    const IR::Inst* phi = nullptr;
    // No real index equals SIZE_MAX, so the first callback fetches the first phi. Later operands
    // of the same phi keep the pointer, and the cursor moves only when phi_index changes.
    size_t current_phi = SIZE_MAX;
    ctx.PatchDeferredPhi([&](size_t phi_index, size_t operand, Id& value, Id& parent) {
        if (phi_index != current_phi) {
            phi = NextPhi(program, block_index, it);
            current_phi = phi_index;
        }
        ASSERT(phi != nullptr);
        // PatchDeferredPhi holds a pointer into the code stream across this call. Def may add
        // constants to the declarations, but it must not append to the code, which could
        // reallocate the stream and leave that pointer dangling.
        value = ctx.Def(phi->Arg(operand));
        // EmitPhi stored the label at which the predecessor begins; it is replaced by the label at
        // which that predecessor ends.
        parent = Id{ctx.block_exit_labels.at(parent.value)};
    });
}

spv::ExecutionModel ExecutionModelOf(LogicalStage stage) {
    switch (stage) {
    case LogicalStage::Fragment:
        return spv::ExecutionModel::Fragment;
    case LogicalStage::TessellationControl:
        return spv::ExecutionModel::TessellationControl;
    case LogicalStage::TessellationEval:
        return spv::ExecutionModel::TessellationEvaluation;
    case LogicalStage::Vertex:
        return spv::ExecutionModel::Vertex;
    case LogicalStage::Geometry:
        return spv::ExecutionModel::Geometry;
    case LogicalStage::Compute:
        return spv::ExecutionModel::GLCompute;
    }
    // Reached only for a value outside the listed stages; DefineEntryPoint stops on stages
    // numbered above Compute before it calls this.
    return spv::ExecutionModel::Max;
}

// One flag per once-only warning.
template <typename Tag>
void WarnOnce(std::string_view message) {
    // Each Tag instantiates its own function and so its own flag. The flag is static, so the
    // message appears once per process, not once per shader.
    static std::once_flag flag;
    std::call_once(flag, [message] { LOG_WARNING(Render_Vulkan, "{}", message); });
}

spv::ExecutionMode TessellationPrimitive(u32 type) {
    switch (type) {
    case 0:
        return spv::ExecutionMode::Isolines;
    case 1:
        return spv::ExecutionMode::Triangles;
    case 2:
        return spv::ExecutionMode::Quads;
    default:
        UNREACHABLE_MSG("Tessellation primitive {}", type);
    }
}

spv::ExecutionMode TessellationSpacing(u32 partitioning) {
    switch (partitioning) {
    case 0: // integer
        return spv::ExecutionMode::SpacingEqual;
    case 1: // pow2
        // A plain log call, so unlike the WarnOnce messages this one is repeated for every program
        // with this partitioning.
        LOG_WARNING(Render_Vulkan, "Tessellation partitioning Pow2 has no Vulkan equivalent, "
                                   "falling back to SpacingEqual");
        return spv::ExecutionMode::SpacingEqual;
    case 2:
        return spv::ExecutionMode::SpacingFractionalOdd;
    case 3:
        return spv::ExecutionMode::SpacingFractionalEven;
    default:
        UNREACHABLE_MSG("Tessellation spacing {}", partitioning);
    }
}

// Input primitive of a geometry program by the hardware primitive type. A
// fan or a strip with adjacency reaches the program as primitives of the
// list of the same kind.
spv::ExecutionMode GetInputPrimitiveType(u32 primitive) {
    switch (primitive) {
    case 1: // point list
        return spv::ExecutionMode::InputPoints;
    case 2: // line list
    case 3: // line strip
        return spv::ExecutionMode::InputLines;
    case 4:  // triangle list
    case 5:  // triangle fan
    case 6:  // triangle strip
    // Triangles gives the program three input vertices per primitive, so a rectangle arrives as
    // three corners.
    case 17: // rectangle list
        return spv::ExecutionMode::Triangles;
    case 10: // line list with adjacency
    case 11: // line strip with adjacency
        return spv::ExecutionMode::InputLinesAdjacency;
    case 12: // triangle list with adjacency
    case 13: // triangle strip with adjacency
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", primitive);
    }
}

// The numbering is not that of the input primitives: 2 means a triangle strip here but a line list
// in GetInputPrimitiveType.
spv::ExecutionMode GetOutputPrimitiveType(u32 primitive) {
    switch (primitive) {
    case 0:
        return spv::ExecutionMode::OutputPoints;
    case 1:
        return spv::ExecutionMode::OutputLineStrip;
    case 2:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", primitive);
    }
}

void DefineEntryPoint(EmitContext& ctx, Id main) {
    const Info& info = ctx.info;
    // The test relies on Compute being the last stage the backend handles in the numbering of
    // LogicalStage.
    if (static_cast<u32>(info.l_stage) > static_cast<u32>(LogicalStage::Compute)) {
        UNREACHABLE_MSG("Stage {}", info.stage);
    }
    ctx.AddEntryPoint(ExecutionModelOf(info.l_stage), main, "main", ctx.interfaces);
    switch (info.l_stage) {
    case LogicalStage::Fragment:
        // Vulkan accepts only the upper-left origin (a module with
        // OriginLowerLeft is invalid there), whatever the profile asks.
        if (ctx.extras.lower_left_origin) {
            WarnOnce<struct LowerLeftOrigin>(
                "A lower-left fragment origin is not allowed in Vulkan; using the upper left");
        }
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        if (info.Stores(IR::Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        break;
    case LogicalStage::Vertex:
        break;
    case LogicalStage::Compute: {
        const auto& size = ctx.runtime_info.cs_info.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {size[0], size[1], size[2]});
        break;
    }
    case LogicalStage::TessellationControl: {
        ctx.AddCapability(spv::Capability::Tessellation);
        const HullRuntimeInfo& hs = ctx.runtime_info.hs_info;
        // An output count of 1 is replaced by the input count only when the output base is 0 and
        // the patch and control point strides are equal. With base 0, both strides 64, 1 output
        // and 3 input points the result is 3; with 4 output points, or with differing strides, the
        // output count stands.
        const u32 vertices = hs.tess_output_base == 0 && hs.tess_patch_stride == hs.tess_cp_stride
                                 ? (hs.output_control_points == 1 ? hs.input_control_points
                                                                  : hs.output_control_points)
                                 : hs.output_control_points;
        ASSERT_MSG(vertices >= 1 && vertices <= 32,
                   "Hull program with {} output control points (1-32)", vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, {vertices});
        break;
    }
    case LogicalStage::TessellationEval: {
        const TessEvalRuntimeInfo& te = ctx.runtime_info.te_info;
        ctx.AddExecutionMode(main, TessellationPrimitive(te.tess_type));
        ctx.AddExecutionMode(main, TessellationSpacing(te.tess_partitioning));
        ctx.AddExecutionMode(main, te.tess_topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                         : spv::ExecutionMode::VertexOrderCw);
        // The tessellator puts out points: without PointMode the device
        // would draw the patch's triangles or lines.
        if (te.tess_topology == 0) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::PointMode);
        }
        break;
    }
    case LogicalStage::Geometry: {
        const GeometryRuntimeInfo& gs = ctx.runtime_info.gs_info;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(gs.input_primitive));
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(gs.output_primitives[0]));
        // 1024 output vertices is what every desktop driver offers; 32
        // invocations is Vulkan's own minimum.
        ASSERT_MSG(gs.max_output_vertices >= 1 && gs.max_output_vertices <= 1024,
                   "Geometry program with {} output vertices (1-1024)", gs.max_output_vertices);
        ASSERT_MSG(gs.invocation_count >= 1 && gs.invocation_count <= 32,
                   "Geometry program with {} invocations (1-32)", gs.invocation_count);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, {gs.max_output_vertices});
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, {gs.invocation_count});
        break;
    }
    }
}

void SetupCapabilities(EmitContext& ctx) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.supports_buffer_int64_atomics,
               "Shader requires support for atomic Int64 buffer operations that your Vulkan "
               "instance does not advertise");
    ASSERT_MSG(!info.uses_shared_int64_atomics || profile.supports_shared_int64_atomics,
               "Shader requires support for atomic Int64 shared memory operations that your "
               "Vulkan instance does not advertise");
    // These are declared for every shader, whether used or not, so the device has to support them
    // all. AddCapability writes each capability once, so asking again further down, as for
    // ImageQuery, adds nothing.
    for (const spv::Capability cap :
         {spv::Capability::Image1D, spv::Capability::Sampled1D, spv::Capability::ImageQuery,
          spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
          spv::Capability::UniformAndStorageBuffer8BitAccess,
          spv::Capability::UniformAndStorageBuffer16BitAccess}) {
        ctx.AddCapability(cap);
    }
    // 8-bit storage access is core from SPIR-V 1.5 on.
    if (profile.supported_spirv < 0x10500) {
        ctx.AddExtension("SPV_KHR_8bit_storage");
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    if (info.has_storage_images) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // Each use is paired with the device feature for the same kind of memory. Image support does
    // not justify the capability for a shader that only does this on buffers.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_ballot) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    const bool tess = info.l_stage == LogicalStage::TessellationControl ||
                      info.l_stage == LogicalStage::TessellationEval;
    // Geometry is left out on purpose: its own capability already covers writing the layer, and
    // for the viewport index it needs MultiViewport instead of ShaderViewportIndex.
    const bool pre_raster = tess || info.l_stage == LogicalStage::Vertex;
    if (info.l_stage == LogicalStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    if (info.l_stage == LogicalStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    if (info.stage == Stage::Fragment) {
        // The AMD extension is preferred when both are offered. It brings no capability of its
        // own, so only the other branch adds one.
        if (profile.supports_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_shader_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
        }
        // Reading the sample index requires this capability. It is also added when bit 0 or bit 4
        // of input_address is set: 0x10 & 0x11 is nonzero and adds it, 0x02 & 0x11 is zero and
        // does not.
        if (info.LoadsComponent(IR::Attribute::SampleIndex, 0) ||
            (ctx.runtime_info.fs_info.input_address & 0x11) != 0) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // SPIR-V ties the Layer built-in to the Geometry capability, even when a fragment shader
        // only reads it.
        if (info.Loads(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        if (info.StoresComponent(IR::Attribute::StencilRef, 0) &&
            profile.supports_shader_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (tess) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    if (pre_raster && info.Stores(IR::Attribute::RenderTargetIndex)) {
        ctx.AddCapability(spv::Capability::ShaderLayer);
    }
    if (pre_raster && info.Stores(IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::ShaderViewportIndex);
    }
    if (info.l_stage == LogicalStage::Geometry && info.Stores(IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    if (info.has_readconst || ctx.page_table) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    }
    // shared_types is a bit mask, so the count is the number of different types through which
    // shared memory is accessed. 0b101 gives 2 and asks for explicit layout, under which several
    // typed blocks may overlay the same memory; 0b100 gives 1 and needs only one ordinary
    // variable.
    if (std::popcount(static_cast<u32>(info.shared_types)) > 1 &&
        profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    // Covers the execution modes written by the denormal, rounding and signed-zero steps, which
    // add their capabilities but not the extension.
    ctx.AddExtension("SPV_KHR_float_controls");
}

// Adds a float-control execution mode with its capability of the same name.
void FloatMode(EmitContext& ctx, Id main, spv::ExecutionMode mode, spv::Capability cap, u32 width) {
    ctx.AddCapability(cap);
    ctx.AddExecutionMode(main, mode, {width});
}

// Tags for WarnOnce; they are never defined, since only their identity counts. Two messages under
// one tag would share a flag, and whichever came second would never be logged.
struct Fp32DenormFlush;
struct Fp32DenormPreserve;
struct FpDenormMismatch;
struct Fp16DenormPreserve;
struct Fp64DenormPreserve;
struct Fp16DenormFlush;
struct Fp64DenormFlush;
struct Fp32RoundToZero;
struct FpRoundMismatch;
struct Fp16RoundToZero;
struct Fp64RoundToZero;
struct Fp32SignedZero;
struct Fp16SignedZero;
struct Fp64SignedZero;

void SetupDenormFlushMode(EmitContext& ctx, Id main) {
    const RuntimeInfo& rt = ctx.runtime_info;
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    using EM = spv::ExecutionMode;
    using Cap = spv::Capability;
    // 0 asks for flushing and 3 for preserving. Any other value is logged and writes no mode,
    // which leaves the choice to the device.
    switch (rt.denorm_mode32) {
    case 0:
        if (profile.support_fp32_denorm_flush) {
            FloatMode(ctx, main, EM::DenormFlushToZero, Cap::DenormFlushToZero, 32);
        } else {
            WarnOnce<Fp32DenormFlush>("Float32 denorm flushing is not supported by the GPU");
        }
        break;
    case 3:
        // Denormals kept: asked of the device like the 16- and 64-bit modes,
        // rather than left to its default (which may flush them).
        if (profile.support_fp32_denorm_preserve) {
            FloatMode(ctx, main, EM::DenormPreserve, Cap::DenormPreserve, 32);
        } else {
            WarnOnce<Fp32DenormPreserve>("Float32 denorm preserving is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", rt.denorm_mode32);
        break;
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    // denorm_mode64 governs both 16- and 64-bit floats. If it differs from the 32-bit mode on a
    // device that cannot separate them, the 32-bit request stands and the others are dropped: with
    // modes 0 and 3, only the 32-bit flush is written.
    if (rt.denorm_mode64 != rt.denorm_mode32 && !profile.support_separate_denorm_behavior) {
        WarnOnce<FpDenormMismatch>("Float32 and Float16/64 denorm modes are different but the "
                                   "GPU does not support that");
        return;
    }
    switch (rt.denorm_mode64) {
    case 3:
        if (profile.support_fp16_denorm_preserve) {
            FloatMode(ctx, main, EM::DenormPreserve, Cap::DenormPreserve, 16);
        } else {
            WarnOnce<Fp16DenormPreserve>("Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_preserve) {
            FloatMode(ctx, main, EM::DenormPreserve, Cap::DenormPreserve, 64);
        } else {
            WarnOnce<Fp64DenormPreserve>("Float64 denorm preserving is not supported by the GPU");
        }
        break;
    case 0:
        if (profile.support_fp16_denorm_flush) {
            FloatMode(ctx, main, EM::DenormFlushToZero, Cap::DenormFlushToZero, 16);
        } else {
            WarnOnce<Fp16DenormFlush>("Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_flush) {
            FloatMode(ctx, main, EM::DenormFlushToZero, Cap::DenormFlushToZero, 64);
        } else {
            WarnOnce<Fp64DenormFlush>("Float64 denorm flushing is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}", rt.denorm_mode64);
        break;
    }
}

void SetupRoundingMode(EmitContext& ctx, Id main) {
    const RuntimeInfo& rt = ctx.runtime_info;
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    using EM = spv::ExecutionMode;
    using Cap = spv::Capability;
    switch (rt.round_mode32) {
    // Mode 0 writes nothing and leaves rounding to the device's default; only mode 3, rounding
    // toward zero, has to be requested.
    case 0:
        break;
    case 3:
        if (profile.support_fp32_round_to_zero) {
            FloatMode(ctx, main, EM::RoundingModeRTZ, Cap::RoundingModeRTZ, 32);
        } else {
            WarnOnce<Fp32RoundToZero>("Float32 rounding to zero is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown FP rounding mode {}", rt.round_mode32);
        break;
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    // The 32-bit mode is already written at this point and is kept. With round_mode32 at 3 and
    // round_mode64 at 0, only 32-bit floats get an explicit mode.
    if (rt.round_mode64 != rt.round_mode32 && !profile.support_separate_rounding_mode) {
        WarnOnce<FpRoundMismatch>("Float32 and Float16/64 rounding modes are different but the "
                                  "GPU does not support that");
        return;
    }
    switch (rt.round_mode64) {
    case 0:
        break;
    case 3:
        if (info.uses_fp16) {
            if (profile.support_fp16_round_to_zero) {
                FloatMode(ctx, main, EM::RoundingModeRTZ, Cap::RoundingModeRTZ, 16);
            } else {
                WarnOnce<Fp16RoundToZero>("Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (info.uses_fp64) {
            if (profile.support_fp64_round_to_zero) {
                FloatMode(ctx, main, EM::RoundingModeRTZ, Cap::RoundingModeRTZ, 64);
            } else {
                WarnOnce<Fp64RoundToZero>("Float64 rounding to zero is not supported by the GPU");
            }
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}", rt.round_mode64);
        break;
    }
}

void SetupSignedZeroInfNanMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const Info& info = ctx.info;
    using EM = spv::ExecutionMode;
    // One capability serves all three widths, so support for any of them declares it; the modes
    // below then select the widths. The 32-bit mode does not depend on usage, the other two are
    // written only if the shader uses that width.
    if (profile.support_fp16_signed_zero_inf_nan || profile.support_fp32_signed_zero_inf_nan ||
        profile.support_fp64_signed_zero_inf_nan) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    if (profile.support_fp32_signed_zero_inf_nan) {
        ctx.AddExecutionMode(main, EM::SignedZeroInfNanPreserve, {32U});
    } else {
        WarnOnce<Fp32SignedZero>(
            "Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (info.uses_fp16) {
        if (profile.support_fp16_signed_zero_inf_nan) {
            ctx.AddExecutionMode(main, EM::SignedZeroInfNanPreserve, {16U});
        } else {
            WarnOnce<Fp16SignedZero>(
                "Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (info.uses_fp64) {
        if (profile.support_fp64_signed_zero_inf_nan) {
            ctx.AddExecutionMode(main, EM::SignedZeroInfNanPreserve, {64U});
        } else {
            WarnOnce<Fp64SignedZero>(
                "Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
// Expands to one case per opcode. The type of &Emit##name selects the Invoke overload at compile
// time: a function with or without the instruction pointer, or a placeholder. Each emitter must be
// a single function, as the signature of an overloaded name could not be deduced.
#define OPCODE(name, ...)                                                                          \
    case IR::Opcode::name:                                                                         \
        return Invoke(ctx, inst, &Emit##name);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

// Answers from the declarations alone and emits nothing, so it can be asked without a context.
// Opcodes whose emitter only stops with a message, such as GetScc, count as written too.
bool HasEmitter(IR::Opcode opcode) {
    switch (opcode) {
#define OPCODE(name, ...)                                                                          \
    case IR::Opcode::name:                                                                         \
        return IsWritten(&Emit##name);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    return false;
}

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings,
                           const ProfileExtras& extras) {
    // A failed check of the emission refuses the program, as in its
    // translation (a refusal of its inputs: it is tried again next time).
    const Common::RefusalScope scope{Common::RefusalKind::Data};
    EmitContext ctx{profile, runtime_info, program.info, bindings, extras};
    const Id type_void_fn = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, type_void_fn);
    // All labels get their ids before any code is written, because branches, merge instructions
    // and phis refer to blocks that come later.
    for (IR::Block* const block : program.blocks) {
        block->SetDefinition(ctx.AllocateId());
    }
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    DefineEntryPoint(ctx, main);
    SetupCapabilities(ctx);
    SetupDenormFlushMode(ctx, main);
    SetupRoundingMode(ctx, main);
    SetupSignedZeroInfNanMode(ctx, main);
    // Has to stand between Traverse, which supplies the definitions and exit labels, and Assemble,
    // which copies out the finished words. It may still add constants, which is fine as the
    // declarations stay open until then.
    PatchPhiNodes(ctx, program);
    // Advances the caller's counter by the number of bits set in the mask: 0b1011 adds 3. This
    // comes after the emission, so the context was built with the count as it stood before this
    // program.
    bindings.user_data += static_cast<u32>(std::popcount(program.info.ud_mask));
    return ctx.Assemble();
}

// ---- Structural emitters -------------------------------------------------

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args = inst->NumArgs();
    boost::container::small_vector<Id, 32> parents;
    parents.reserve(num_args);
    for (size_t i = 0; i < num_args; ++i) {
        // Parents are collected in argument order, because PatchPhiNodes later writes argument i
        // into pair i. The label ids exist even for blocks not yet emitted.
        parents.push_back(Id{inst->PhiBlock(i)->Definition()});
    }
    // The phi carries its result type in the instruction flags. No operand value is looked up
    // here, as it may not have a definition yet.
    return ctx.DeferredOpPhi(TypeId(ctx, static_cast<IR::Type>(inst->Flags())), parents);
}

// Writes no instruction and sets no definition, so nothing may use the result of such an opcode as
// an operand.
void EmitVoid(EmitContext&) {}

void EmitReference(EmitContext&) {}

// Identities must have been resolved away by the time instructions are dispatched; one that gets
// this far stops the emission.
Id EmitIdentity(EmitContext&, const IR::Value&) {
    UNREACHABLE_MSG("Forward identity declaration");
}

Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    // Adds no instruction: the condition's own id becomes the definition of this one. Unlike a phi
    // operand it is never patched later, so the condition must already have been emitted; id 0
    // means it has not.
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.value != 0, "Forward identity declaration");
    return id;
}

// Defines an emitter that takes no operands and stops when called. The Id versions need no return
// statement because control does not come back from the message.
#define TOVI_UNREACHABLE_INSTRUCTION(result, name)                                                 \
    result Emit##name(EmitContext&) {                                                              \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
// These opcodes must have been eliminated before emission. Giving them emitters keeps them apart
// from opcodes that are merely unimplemented, which would report a missing emitter instead.
TOVI_UNREACHABLE_INSTRUCTION(void, PhiMove)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetScc)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetExec)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetVcc)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetVccLo)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetVccHi)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetM0)
TOVI_UNREACHABLE_INSTRUCTION(void, SetScc)
TOVI_UNREACHABLE_INSTRUCTION(void, SetExec)
TOVI_UNREACHABLE_INSTRUCTION(void, SetVcc)
TOVI_UNREACHABLE_INSTRUCTION(void, SetSccLo)
TOVI_UNREACHABLE_INSTRUCTION(void, SetVccLo)
TOVI_UNREACHABLE_INSTRUCTION(void, SetVccHi)
TOVI_UNREACHABLE_INSTRUCTION(void, SetM0)
#undef TOVI_UNREACHABLE_INSTRUCTION

} // namespace Shader::Backend::SPIRV
