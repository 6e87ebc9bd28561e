// Tessellation transforms. A hull program and a domain program exchange
// control points and patch constants through shared memory, at byte
// addresses computed from the tessellation constants (nine words the
// program reads through a V# in its user data); the hull program writes its
// tessellation factors with buffer stores. TessellationPreprocess finds that
// V#, folds the reads of the constants and marks which region each shared
// access addresses; HullShaderTransform and DomainShaderTransform turn the
// accesses into the tessellation interface of the IR.
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;
using IR::Value;

namespace {

// The location of the tessellation constants' V#: (dword offset, pointer
// register), the register being 104 when the V# lies in the user data.
using SharpLocation = std::pair<s32, s32>;
// For a V# in the user data, the first number of a SharpLocation is the user-data register holding
// its first word. Otherwise it is a dword offset, and the second number is the register where the
// table pointer starts.
constexpr s32 InUserData = 104;

// A 32- or 64-bit access to the workgroup's shared memory: the interface
// between the tessellation stages. A global data share access is not.
bool IsTessSharedAccess(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
            op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) &&
           (inst.Flags() & IR::SharedGdsFlag) == 0;
}

bool IsImmediate(const Value& value, u32 expected) {
    return value.IsImmediate() && value.Resolve().U32() == expected;
}

// Matches the V# of a constant buffer read by its first word alone, in one of two shapes. A first
// word from user-data register 4 gives (4, 104). A first word loaded from dword 8 of the table
// whose pointer starts at register 2 gives (8, 2). Any other shape, including a dynamic table
// offset, gives nullopt.
std::optional<SharpLocation> MatchTessConstantSharp(const Inst& read) {
    const Inst* const handle = read.Arg(0).TryInstRecursive();
    if (handle == nullptr || handle->GetOpcode() != Opcode::CompositeConstructU32x4) {
        return std::nullopt;
    }
    const Inst* const word0 = handle->Arg(0).TryInstRecursive();
    if (word0 == nullptr) {
        return std::nullopt;
    }
    if (word0->GetOpcode() == Opcode::GetUserData) {
        return SharpLocation{static_cast<s32>(word0->Arg(0).ScalarReg()), InUserData};
    }
    if (word0->GetOpcode() != Opcode::ReadConst) {
        return std::nullopt;
    }
    const Inst* const pointer = word0->Arg(0).TryInstRecursive();
    const Value offset = word0->Arg(1).Resolve();
    if (pointer == nullptr || pointer->GetOpcode() != Opcode::CompositeConstructU32x2 ||
        !offset.IsImmediate()) {
        return std::nullopt;
    }
    // Just the low pointer word is looked at, because its register is enough to name the pointer;
    // the high word is not checked.
    const Inst* const low = pointer->Arg(0).TryInstRecursive();
    if (low == nullptr || low->GetOpcode() != Opcode::GetUserData) {
        return std::nullopt;
    }
    return SharpLocation{static_cast<s32>(offset.U32()), static_cast<s32>(low->Arg(0).ScalarReg())};
}

// The ReadConstBuffer an address is computed from, searched breadth first
// through the operands.
const Inst* FindConstantRead(const Inst* address) {
    if (address->GetOpcode() == Opcode::ReadConstBuffer) {
        return address;
    }
    // Addresses can depend on themselves through loop phis, so an instruction is queued once only;
    // without this list the search might not end.
    boost::container::small_vector<const Inst*, 16> seen{address};
    std::deque<const Inst*> queue{address};
    while (!queue.empty()) {
        const Inst* const current = queue.front();
        queue.pop_front();
        if (current->GetOpcode() == Opcode::ReadConstBuffer) {
            return current;
        }
        // Operands are queued from last to first, so of two constant reads at the same depth the
        // one under the later operand wins. The order matters when an address is built from more
        // than one constant buffer.
        for (size_t i = current->NumArgs(); i-- > 0;) {
            const Inst* const arg = current->Arg(i).TryInstRecursive();
            if (arg != nullptr && std::find(seen.begin(), seen.end(), arg) == seen.end()) {
                seen.push_back(arg);
                queue.push_back(arg);
            }
        }
    }
    return nullptr;
}

// Takes at most one candidate from each block, the first shared access whose address leads to a
// constant buffer read, and requires all candidates to name the same V#. It also fills in the
// control-point strides in runtime_info, which the later transforms divide by, so it has to run
// before them.
void LocateTessConstants(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        const Inst* candidate = nullptr;
        for (const Inst& inst : *block) {
            if (!IsTessSharedAccess(inst)) {
                continue;
            }
            const Inst* const address = inst.Arg(0).TryInstRecursive();
            if (address == nullptr) {
                continue;
            }
            candidate = FindConstantRead(address);
            if (candidate != nullptr) {
                break;
            }
        }
        if (candidate == nullptr) {
            continue;
        }
        const auto location = MatchTessConstantSharp(*candidate);
        if (!location) {
            UNREACHABLE_MSG("Failed to match tess constant sharp");
        }
        const SharpLocation stored(info.tess_consts_dword_offset, info.tess_consts_ptr_base);
        // A negative offset means that no location has been found yet, so the first one is
        // accepted and each later block has to agree with it.
        ASSERT_MSG(info.tess_consts_dword_offset < 0 || *location == stored,
                   "TessConstants V# is ambiguous");
        // The location is stored before ReadTessConstantBuffer is called, as that call is given
        // nothing but the structure to fill.
        info.tess_consts_dword_offset = location->first;
        info.tess_consts_ptr_base = location->second;
        TessConstants constants;
        info.ReadTessConstantBuffer(constants);
        // A hull program needs two strides, word 0 for the control points it reads and word 1 for
        // those it writes. Other stages get word 1 alone, the size of the points they receive.
        if (runtime_info.stage == Stage::Hull) {
            runtime_info.hs_info.tess_patch_stride = constants.words[0];
            runtime_info.hs_info.tess_cp_stride = constants.words[1];
            runtime_info.hs_info.tess_output_base = constants.words[3];
        } else {
            runtime_info.te_info.tess_cp_stride = constants.words[1];
        }
    }
    ASSERT_MSG(info.tess_consts_dword_offset >= 0,
               "No shared-memory access is addressed through the tessellation constants");
}

// Guest code can make a walk over users or operands revisit one value
// along exponentially many paths (`s_add_u32 s0, s0, s0` repeated): each
// walk has a budget of steps far beyond what a real program takes.
constexpr u32 WalkStepBudget = 8192;
constexpr u32 OperandStepBudget = 256;
constexpr size_t MaxSummands = 64;

// Shared by all walks of one FoldTessConstantReads call. The visited entries outlive a single
// walk, so that a later walk can tell that it entered a phi by another operand than the first walk
// did.
struct WalkState {
    // Per phi or shared access met: the walk that last reached it and the
    // operand it was first reached through.
    std::unordered_map<const Inst*, std::pair<u32, u32>> visited;
    // Number of the current walk. It is raised after each walk, which lets the next one pass
    // through phis that are already in the map.
    u32 generation = 1;
    u32 steps = 0;
};

// Follows a tessellation constant forward through everything computed from it and marks each
// shared access that uses the result as its address. Only phis and shared accesses are remembered.
// Other instructions may be walked again along each path that leads to them, which is why the step
// budget is needed.
void WalkUsersOfTessConstantHelper(WalkState& state, Inst* user, u32 operand, u32 kind,
                                   bool ambiguous) {
    ASSERT_MSG(++state.steps <= WalkStepBudget,
               "Uses of a tessellation constant take more than {} steps to walk", WalkStepBudget);
    const Opcode op = user->GetOpcode();
    if (IsTessSharedAccess(*user) && operand == 0) {
        // Marks add up in the bits above SharedRegionShift. Starting from 0, one arrival of kind 2
        // gives 2, and so do two arrivals of kind 1, while kinds 1 and 2 together give 3, which
        // GetAttributeRegionKind rejects.
        user->SetFlags(user->Flags() + (kind << IR::SharedRegionShift));
        ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                   fmt::ptr(user));
        return;
    }
    if (op == Opcode::Phi || IsTessSharedAccess(*user)) {
        const auto [it, added] = state.visited.try_emplace(user, state.generation, operand);
        if (!added) {
            // A second arrival within the same walk stops here, which ends walks around loops,
            // since a cycle of values always passes through a phi.
            if (it->second.first == state.generation) {
                return;
            }
            it->second.first = state.generation;
            // Entering by another operand than the first walk did means that the phi merges values
            // from different constant reads. If one walk comes in by operand 0 and a later one by
            // operand 1, an address behind the phi could belong to either region, and the
            // assertion above fires once such an access is reached.
            ambiguous = ambiguous || it->second.second != operand;
        }
    }
    const std::vector<IR::Use> uses(user->Uses().begin(), user->Uses().end());
    for (const IR::Use& use : uses) {
        WalkUsersOfTessConstantHelper(state, use.user, use.operand, kind, ambiguous);
    }
}

// Replaces reads of the located V# by known values, so LocateTessConstants must have stored the
// location first. Words 0 and 1 become their actual strides. Words 2, 3 and 5 first mark the
// accesses they lead to and then become 0, which leaves addresses relative to the start of their
// region.
void FoldTessConstantReads(IR::Program& program) {
    Info& info = program.info;
    TessConstants constants;
    info.ReadTessConstantBuffer(constants);
    const SharpLocation stored{info.tess_consts_dword_offset, info.tess_consts_ptr_base};
    WalkState state;
    const auto walk = [&](Inst& read, u32 kind) {
        const std::vector<IR::Use> uses(read.Uses().begin(), read.Uses().end());
        for (const IR::Use& use : uses) {
            WalkUsersOfTessConstantHelper(state, use.user, use.operand, kind, false);
        }
        // Each read instruction gets a walk and a step budget of its own, even when two reads load
        // the same word.
        ++state.generation;
        state.steps = 0;
    };
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // The match is an optional, and an empty one compares unequal to any location, so
            // reads through unrecognised handles are skipped here as well.
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                MatchTessConstantSharp(inst) != stored) {
                continue;
            }
            const Value index = inst.Arg(1).Resolve();
            ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
            switch (index.U32()) {
            case 0:
                ASSERT_MSG(info.l_stage == LogicalStage::TessellationControl,
                           "Input control-point size read outside a hull program");
                inst.ReplaceUsesWith(Value{constants.words[0]});
                break;
            case 1:
                inst.ReplaceUsesWith(Value{constants.words[1]});
                break;
            case 2:
            case 3:
                // The walk has to come before the replacement, because ReplaceUsesWith takes away
                // the very uses that the walk follows.
                walk(inst, 1);
                inst.ReplaceUsesWith(Value{0u});
                break;
            case 5:
                walk(inst, 2);
                inst.ReplaceUsesWith(Value{0u});
                break;
            // These words are accepted but not folded; their reads stay in the program as ordinary
            // constant buffer reads.
            case 4:
            case 6:
            case 7:
            case 8:
                break;
            default:
                ASSERT_MSG(false, "Tessellation constant word {} of 9", index.U32());
            }
        }
    }
}

// Whether the instruction extracts exactly `count` bits from bit `offset` of the packed hull
// invocation word. Both numbers must be immediates, and an extract that covers the field with a
// different width does not match.
bool IsPackedHullField(const Inst& inst, u32 offset, u32 count) {
    if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
        return false;
    }
    const Inst* const source = inst.Arg(0).TryInstRecursive();
    return source != nullptr && source->GetOpcode() == Opcode::GetAttributeU32 &&
           source->Arg(0).Attribute() == IR::Attribute::PackedHullInvocationInfo &&
           IsImmediate(inst.Arg(1), offset) && IsImmediate(inst.Arg(2), count);
}

// Bits 0 to 7 of the packed word read as 0, and bits 8 to 12 become the invocation id. Like the
// zeros put in for the region bases, the first replacement removes a run-time term from addresses,
// which helps them fold to constants.
void FoldPackedInvocationFields(IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (IsPackedHullField(inst, 0, 8)) {
                inst.ReplaceUsesWith(Value{0u});
            } else if (IsPackedHullField(inst, 8, 5)) {
                // In a pass-through program the invocation id is used by the copy that
                // HullShaderTransform adds, and the program's own code sees 0 in this field.
                if (runtime_info.hs_info.IsPassthrough()) {
                    inst.ReplaceUsesWith(Value{0u});
                } else {
                    IR::IREmitter ir{inst};
                    inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId));
                }
            }
        }
    }
}

// Summands of an address that are whole control points.
bool IsStrideMultiple(const Value& value, u32 stride, u32& steps) {
    // The count is shared by the whole recursion for one summand, since a product tries both of
    // its operands and nested products could otherwise multiply the work.
    ASSERT_MSG(++steps <= OperandStepBudget,
               "Control-point address terms take more than {} steps to walk", OperandStepBudget);
    const Value resolved = value.Resolve();
    if (resolved.IsImmediate()) {
        // Only an immediate equal to the stride counts, which relies on the stride reads having
        // been folded already. With a stride of 64, the immediate 128 is not recognised; it stays
        // in the sum, and the later modulo removes it.
        return resolved.Type() == IR::Type::U32 && resolved.U32() == stride;
    }
    const Inst* const inst = resolved.InstRaw();
    switch (inst->GetOpcode()) {
    // A factor narrowed to its low 24 bits is looked through, so with a stride of 64 the product
    // of a 24-bit extract and 64 is still recognised.
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        return IsImmediate(inst->Arg(1), 0) && IsImmediate(inst->Arg(2), 24) &&
               IsStrideMultiple(inst->Arg(0), stride, steps);
    case Opcode::IMul32:
        return IsStrideMultiple(inst->Arg(0), stride, steps) ||
               IsStrideMultiple(inst->Arg(1), stride, steps);
    default:
        return false;
    }
}

// Flattens nested additions into their terms from left to right: (a + b) + 4 gives a, b, 4. A term
// that occurs twice is listed twice, so that adding the terms up again gives the same value.
void CollectSummands(const Value& value, boost::container::small_vector<Value, 8>& out) {
    const Value resolved = value.Resolve();
    const Inst* const inst = resolved.InstRaw();
    if (inst != nullptr && inst->GetOpcode() == Opcode::IAdd32) {
        CollectSummands(inst->Arg(0), out);
        CollectSummands(inst->Arg(1), out);
    } else {
        // The limit also bounds the recursion for a value added to itself over and over, where the
        // number of terms doubles at each level.
        ASSERT_MSG(out.size() < MaxSummands, "Control-point address of more than {} terms",
                   MaxSummands);
        out.push_back(resolved);
    }
}

// Maps a byte address to a patch component, four bytes each. Byte 20 gives component 5, and the
// second dword of a 64-bit access there gives component 6. The sums are done in 64 bits, so the
// byte printed for an address near the top of the 32-bit range does not wrap.
IR::Patch GenericPatch(u32 byte_address, bool second) {
    const u64 component = u64{byte_address} / 4 + (second ? 1 : 0);
    ASSERT_MSG(component < IR::NumGenericPatchComponents,
               "Patch constant at byte {} is past the {} generic patch components",
               u64{byte_address} + (second ? 4 : 0), IR::NumGenericPatchComponents);
    return static_cast<IR::Patch>(static_cast<u64>(IR::Patch::Component0) + component);
}

// A patch component is chosen by an enum value while the IR is built, so the address must be a
// constant by now. That depends on the region base having been folded to 0 and on the constant
// propagation at the end of TessellationPreprocess.
u32 PatchAddress(const Value& address) {
    const Value resolved = address.Resolve();
    ASSERT_MSG(resolved.IsImmediate(), "patch addr non imm, inst {}", fmt::ptr(resolved.InstRaw()));
    return resolved.U32();
}

} // namespace

// Turns the mark left by the constant walks into a region, so it gives meaningful answers only
// after TessellationPreprocess. Mark 0 means that no walk reached the access, which makes it an
// input control point.
AttributeRegion GetAttributeRegionKind(const IR::Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    const u32 kind = inst.Flags() >> IR::SharedRegionShift;
    if (kind == 0) {
        return AttributeRegion::InputControlPoint;
    }
    // In a pass-through program mark 1 stands for the patch constants instead of the output
    // control points, and no other non-zero mark is accepted.
    if (info.l_stage == LogicalStage::TessellationControl && runtime_info.hs_info.IsPassthrough()) {
        ASSERT_MSG(kind == 1, "Region mark {} of a pass-through hull program's access", kind);
        return AttributeRegion::PatchConstant;
    }
    ASSERT_MSG(kind <= 2, "Region mark {} of a shared-memory access", kind);
    return kind == 1 ? AttributeRegion::OutputControlPoint : AttributeRegion::PatchConstant;
}

// Drops the terms that select a whole control point, as they add nothing to the offset within one.
// With a stride of 64, id * 64 + 20 becomes 0 + 20, so the attribute index no longer depends on
// id. The result is meant for a modulo by the stride and is no longer the full address.
IR::U32 StripStrideTerms(IR::IREmitter& ir, const IR::U32& address, u32 stride) {
    boost::container::small_vector<Value, 8> summands;
    CollectSummands(address, summands);
    boost::container::small_vector<Value, 8> kept;
    for (const Value& summand : summands) {
        u32 steps = 0;
        if (!IsStrideMultiple(summand, stride, steps)) {
            kept.push_back(summand);
        }
    }
    // When nothing was dropped, the original value is reused and no new additions are emitted.
    if (kept.size() == summands.size()) {
        return address;
    }
    IR::U32 result = ir.Imm32(0u);
    for (const Value& summand : kept) {
        result = ir.IAdd(result, IR::U32{summand});
    }
    return result;
}

// Splits a byte address into vertex, attribute and component. With a stride of 64, address 148 is
// vertex 2, offset 20, attribute 1, component 1. The vertex comes from the full address, since the
// stripped one has lost it.
IR::F32 ReadControlPointDword(IR::IREmitter& ir, IR::U32 address, u32 stride, bool second,
                              bool output) {
    ASSERT_MSG(stride != 0, "Control points of 0 bytes");
    if (second) {
        // The 4 bytes are added before the split so that the carry comes out right: the second
        // dword of an access at offset 12 is at 16, which is attribute 1, component 0.
        address = ir.IAdd(address, ir.Imm32(4u));
    }
    const IR::U32 vertex = ir.IDiv(address, ir.Imm32(stride));
    const IR::U32 offset = ir.IMod(StripStrideTerms(ir, address, stride), ir.Imm32(stride));
    const IR::U32 attribute = ir.ShiftRightLogical(offset, ir.Imm32(4u));
    const IR::U32 comp = ir.ShiftRightLogical(ir.BitwiseAnd(offset, ir.Imm32(15u)), ir.Imm32(2u));
    return output ? ir.ReadTcsGenericOuputAttribute(vertex, attribute, comp)
                  : ir.GetTessGenericAttribute(vertex, attribute, comp);
}

// Emits one dword of a hull program's shared write. An output control point accepts a computed
// address, while a patch constant needs one that is immediate.
void WriteTessDword(IR::IREmitter& ir, IR::U32 address, const IR::U32& value,
                    AttributeRegion region, bool second, const RuntimeInfo& runtime_info) {
    const IR::F32 f = ir.BitCast<IR::F32>(value);
    switch (region) {
    case AttributeRegion::OutputControlPoint: {
        const u32 stride = runtime_info.hs_info.tess_cp_stride;
        ASSERT_MSG(stride != 0, "Control points of 0 bytes");
        if (second) {
            address = ir.IAdd(address, ir.Imm32(4u));
        }
        const IR::U32 offset = ir.IMod(StripStrideTerms(ir, address, stride), ir.Imm32(stride));
        // No vertex is passed: a tessellation control invocation writes only its own output point,
        // so the part of the address that selects the point is dropped.
        ir.SetTcsGenericAttribute(
            f, ir.ShiftRightLogical(offset, ir.Imm32(4u)),
            ir.ShiftRightLogical(ir.BitwiseAnd(offset, ir.Imm32(15u)), ir.Imm32(2u)));
        return;
    }
    case AttributeRegion::PatchConstant:
        ir.SetPatch(GenericPatch(PatchAddress(address), second), f);
        return;
    case AttributeRegion::InputControlPoint:
        break;
    }
    ASSERT_MSG(false, "Hull program writes an input control point");
}

// The index is mostly cast straight to IR::Patch, so the enum has to begin with the six factors in
// the order a quad stores them. A triangle has three outer factors, so its index 3 is the interior
// one and needs its own mapping.
IR::Patch MapTessFactorToPatch(u32 index, u32 tess_type) {
    switch (tess_type) {
    case 2: // quads
        ASSERT_MSG(index < 6, "Tessellation factor {} of a quad", index);
        return static_cast<IR::Patch>(index);
    case 1: // triangles
        ASSERT_MSG(index < 4, "Tessellation factor {} of a triangle", index);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case 0: // isolines
        ASSERT_MSG(index < 2, "Tessellation factor {} of an isoline", index);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE_MSG("Tessellation type {}", tess_type);
    }
}

// The order matters: the folds need the location and the strides, and constant propagation has to
// come last to reduce addresses to the immediates that the patch accesses require. Both transforms
// depend on the region marks and strides left here.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    LocateTessConstants(program, runtime_info);
    FoldTessConstantReads(program);
    if (program.info.l_stage == LogicalStage::TessellationControl) {
        FoldPackedInvocationFields(program, runtime_info);
    }
    ConstantPropagationPass(program.post_order_blocks);
}

namespace {

// Tessellation factors stored to the factor buffer become patch writes.
void RewriteFactorStore(Inst& inst, u32 dwords, const RuntimeInfo& runtime_info) {
    // Component 2 of the address tells factor stores from other buffer stores; a store whose
    // component 2 is not the factor buffer base is left as it is.
    const Value soffset = GetBufferAddressComponent(inst, 2);
    const Inst* const base = soffset.TryInstRecursive();
    if (base == nullptr || base->GetOpcode() != Opcode::GetAttributeU32 ||
        base->Arg(0).Attribute() != IR::Attribute::TessFactorsBufferBase) {
        return;
    }
    const Value index = GetBufferAddressComponent(inst, 0);
    const Value offset = GetBufferAddressComponent(inst, 1);
    ASSERT_MSG(IsImmediate(index, 0) && offset.IsImmediate(),
               "unhandled pattern in tess factor store");
    const Value data = inst.Arg(2);
    // Byte offsets become a factor index: an instruction offset of 4 plus an address offset of 8
    // is byte 12, factor 3. This and the data operand are read before the store is invalidated.
    const u32 first = (inst.Flags<IR::BufferInstInfo>().offset + offset.U32()) / 4;
    inst.Invalidate();
    boost::container::small_vector<Value, 4> values;
    if (dwords == 1) {
        values.push_back(data);
    } else {
        const Inst* const composite = data.TryInstRecursive();
        static constexpr Opcode constructs[] = {Opcode::CompositeConstructU32x2,
                                                Opcode::CompositeConstructU32x3,
                                                Opcode::CompositeConstructU32x4};
        ASSERT_MSG(composite != nullptr && composite->GetOpcode() == constructs[dwords - 2],
                   "Tessellation factors stored from a value that is not {} words", dwords);
        for (u32 j = 0; j < dwords; ++j) {
            values.push_back(composite->Arg(j));
        }
    }
    IR::IREmitter ir{inst};
    for (u32 j = 0; j < dwords; ++j) {
        // A factor that was a float cast to an integer for the store is taken from before the
        // cast, which saves casting it back.
        const Inst* const cast = values[j].TryInstRecursive();
        const IR::F32 factor = cast != nullptr && cast->GetOpcode() == Opcode::BitCastU32F32
                                   ? IR::F32{cast->Arg(0)}
                                   : ir.BitCast<IR::F32>(IR::U32{values[j]});
        ir.SetPatch(MapTessFactorToPatch(first + j, runtime_info.hs_info.tess_type), factor);
    }
}

IR::Value PackDwords(IR::IREmitter& ir, const IR::F32& low, const IR::F32& high) {
    return ir.PackUint2x32(
        ir.CompositeConstruct(ir.BitCast<IR::U32>(low), ir.BitCast<IR::U32>(high)));
}

} // namespace

// Requires TessellationPreprocess to have run, since regions and strides come from it. Shared
// accesses are rewritten where they stand, and a pass-through program then gets a copy of its
// control points near the start of its first block.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const HullRuntimeInfo& hs_info = runtime_info.hs_info;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            switch (op) {
            case Opcode::StoreBufferU32:
                RewriteFactorStore(inst, 1, runtime_info);
                break;
            case Opcode::StoreBufferU32x2:
                RewriteFactorStore(inst, 2, runtime_info);
                break;
            case Opcode::StoreBufferU32x3:
                RewriteFactorStore(inst, 3, runtime_info);
                break;
            case Opcode::StoreBufferU32x4:
                RewriteFactorStore(inst, 4, runtime_info);
                break;
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64: {
                if (!IsTessSharedAccess(inst)) {
                    break;
                }
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConstant,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputControlPoint;
                // Output points are laid out with the stride from word 1 and input points with
                // that from word 0; mixing them up would give wrong vertices and offsets.
                const u32 stride = output ? hs_info.tess_cp_stride : hs_info.tess_patch_stride;
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                Value result;
                if (op == Opcode::LoadSharedU32) {
                    result = ir.BitCast<IR::U32>(
                        ReadControlPointDword(ir, address, stride, false, output));
                } else {
                    // The two dwords are read in separate statements because C++ leaves the
                    // evaluation order of function arguments open, and each call emits
                    // instructions.
                    const IR::F32 low = ReadControlPointDword(ir, address, stride, false, output);
                    const IR::F32 high = ReadControlPointDword(ir, address, stride, true, output);
                    result = PackDwords(ir, low, high);
                }
                inst.ReplaceUsesWith(result);
                break;
            }
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64: {
                if (!IsTessSharedAccess(inst)) {
                    break;
                }
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                IR::IREmitter ir{inst};
                const IR::U32 address{inst.Arg(0)};
                if (op == Opcode::WriteSharedU32) {
                    WriteTessDword(ir, address, IR::U32{inst.Arg(1)}, region, false, runtime_info);
                } else {
                    const Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                    WriteTessDword(ir, address, IR::U32{ir.CompositeExtract(halves, 0)}, region,
                                   false, runtime_info);
                    WriteTessDword(ir, address, IR::U32{ir.CompositeExtract(halves, 1)}, region,
                                   true, runtime_info);
                }
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }
    if (!hs_info.IsPassthrough()) {
        return;
    }
    // Each invocation copies its input control point to its output.
    ASSERT_MSG(!program.blocks.empty(), "Hull program without blocks");
    IR::Block& first = *program.blocks.front();
    auto prologue = std::find_if(first.begin(), first.end(), [](const Inst& inst) {
        return inst.GetOpcode() == Opcode::Prologue;
    });
    ASSERT_MSG(prologue != first.end(), "Hull program without a prologue");
    const auto after = std::next(prologue);
    ASSERT_MSG(after != first.end(), "Hull program ends at its prologue");
    // The copy is inserted behind the instruction that follows the prologue. That position may be
    // the end of the block, but the instruction itself must exist, hence the assertion above.
    IR::IREmitter ir{first, std::next(after)};
    const IR::U32 invocation = ir.GetAttributeU32(IR::Attribute::InvocationId);
    // The guest's control-point size names at most every parameter.
    ASSERT_MSG(hs_info.tess_patch_stride <= 16 * IR::NumParams, "Input control point of {} bytes",
               hs_info.tess_patch_stride);
    // Rounds up to whole 16-byte attributes: 40 bytes give 3. All four components of the last one
    // are copied, even when the control point ends inside it.
    const u32 attributes = static_cast<u32>((u64{hs_info.tess_patch_stride} + 15) / 16);
    for (u32 i = 0; i < attributes; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            ir.SetTcsGenericAttribute(
                ir.GetTessGenericAttribute(invocation, ir.Imm32(i), ir.Imm32(c)), ir.Imm32(i),
                ir.Imm32(c));
        }
    }
}

void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if ((op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) ||
                !IsTessSharedAccess(inst)) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
            ASSERT_MSG(region != AttributeRegion::InputControlPoint,
                       "Domain program reads an input control point");
            IR::IREmitter ir{inst};
            const IR::U32 address{inst.Arg(0)};
            const auto dword = [&](bool second) -> IR::F32 {
                if (region == AttributeRegion::OutputControlPoint) {
                    // Control points written by the hull program are inputs here, so `output` is
                    // false although the region is named OutputControlPoint.
                    return ReadControlPointDword(ir, address, runtime_info.te_info.tess_cp_stride,
                                                 second, false);
                }
                return ir.GetPatch(GenericPatch(PatchAddress(address), second));
            };
            Value result;
            if (op == Opcode::LoadSharedU32) {
                result = ir.BitCast<IR::U32>(dword(false));
            } else {
                const IR::F32 low = dword(false);
                const IR::F32 high = dword(true);
                result = PackDwords(ir, low, high);
            }
            inst.ReplaceUsesWith(result);
        }
    }
}

} // namespace Shader::Optimization
