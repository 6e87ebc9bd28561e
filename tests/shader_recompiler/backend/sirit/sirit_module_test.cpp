// The SPIR-V module writer: hand-built modules checked by spirv-val and, for
// the compute module, run on a Vulkan device.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/sirit/sirit.h"
#include "spirv_check.h"
#include "support/subprocess.h"

namespace {

using namespace Sirit;
using sirit_testing::Parse;
using sirit_testing::Validate;

// Builds SPIR-V modules through the `Module` writer and checks the words that `Assemble` returns.
// `Parse` splits them into instructions for checks on counts, order and operands, while `Validate`
// runs spirv-val and tells separately whether the tool ran at all. `BuildComputeModule` supplies
// one module to the tests of layout, validity, execution and repeatability. Other tests declare
// types and constants on a small module and compare the ids, since equal declarations are expected
// to share one. Refused constants end the process, so they are tested in a child process.
constexpr u32 kSpirv13 = 0x00010300;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. When
// spirv-val is absent, the checks after this line in the test do not run. The argument is
// evaluated once, so it may build a module.
#define EXPECT_VALID(words)                                                                        \
    do {                                                                                           \
        const auto validation = Validate(words);                                                   \
        if (!validation.ran) {                                                                     \
            GTEST_SKIP() << "spirv-val is not installed";                                          \
        }                                                                                          \
        EXPECT_TRUE(validation.valid) << validation.output;                                        \
    } while (0)

// out[i] = 7 + 3 * i, counted up in a loop whose values are phis filled in
// after the function is written, through a helper function, a local variable
// declared mid-function and constants declared inside the loop body.
std::vector<u32> BuildComputeModule(u32 local_size) {
    // Control goes from entry to header and check, then through body and continue back to header,
    // or from check to merge. For x = 2 the pair (acc, k) runs (7, 0), (10, 1), (13, 2), and 13 is
    // stored in out[2].
    Module m{kSpirv13};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    // `Name` hands back the id it was given, so it can wrap a declaration.
    const Id void_type = m.Name(m.OpTypeVoid(), "void");
    const Id u32_type = m.Name(m.OpTypeInt(32, 0), "u32");
    const Id bool_type = m.OpTypeBool();
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id in_uvec3 = m.OpTypePointer(spv::StorageClass::Input, uvec3);
    const Id runtime_array = m.OpTypeRuntimeArray(u32_type);
    // A storage buffer needs an explicit layout: a stride of 4 bytes for the u32 elements here,
    // and an offset for the struct member below.
    m.Decorate(runtime_array, spv::Decoration::ArrayStride, {4U});
    const Id block = m.OpTypeStruct({runtime_array});
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, {0U});
    m.OpMemberName(block, 0, "data");
    const Id block_ptr = m.OpTypePointer(spv::StorageClass::StorageBuffer, block);
    const Id elem_ptr = m.OpTypePointer(spv::StorageClass::StorageBuffer, u32_type);
    const Id func_ptr = m.OpTypePointer(spv::StorageClass::Function, u32_type);

    const Id gid = m.Name(m.AddGlobalVariable(in_uvec3, spv::StorageClass::Input), "gid");
    m.Decorate(gid, spv::Decoration::BuiltIn, {static_cast<u32>(spv::BuiltIn::GlobalInvocationId)});
    const Id buffer =
        m.Name(m.AddGlobalVariable(block_ptr, spv::StorageClass::StorageBuffer), "out");
    m.Decorate(buffer, spv::Decoration::DescriptorSet, {0U});
    m.Decorate(buffer, spv::Decoration::Binding, {0U});

    // u32 add3(u32 value) { return value + 3; }
    const Id add3_type = m.OpTypeFunction(u32_type, {u32_type});
    const Id add3 = m.OpFunction(u32_type, spv::FunctionControlMask::MaskNone, add3_type);
    m.Name(add3, "add3");
    const Id param = m.OpFunctionParameter(u32_type);
    // The body of a SPIR-V function has to open with a label, even when nothing branches to it.
    m.OpLabel();
    // The constant is requested while a function is open, but SPIR-V allows OpConstant only among
    // the declarations. The writer must keep the two apart, which HeaderAndSectionOrder checks.
    m.OpReturnValue(m.OpIAdd(u32_type, param, m.Constant(u32_type, 3U)));
    m.OpFunctionEnd();

    const Id main_type = m.OpTypeFunction(void_type);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, main_type);
    m.Name(main, "main");
    // The label id is kept because the phis in the header name this block as their first
    // predecessor.
    const Id entry = m.OpLabel();
    // A forward label reserves an id, so that branches can name a block not yet written.
    // `AddLabel` later places the block, once for each of these.
    const Id header = m.ForwardLabel("header");
    const Id check = m.ForwardLabel("check");
    const Id body = m.ForwardLabel("body");
    const Id cont = m.ForwardLabel("continue");
    const Id merge = m.ForwardLabel("merge");
    const Id x = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, gid), {0U});
    m.OpBranch(header);

    m.AddLabel(header);
    // The phis have to be first in their block, but the values they take from the loop do not
    // exist yet. Only the predecessors are given now, and their order fixes the operand numbers
    // used by the patch below: 0 for entry, 1 for continue.
    const Id acc = m.DeferredOpPhi(u32_type, {entry, cont});
    const Id k = m.DeferredOpPhi(u32_type, {entry, cont});
    // SPIR-V wants the merge instruction directly before the branch that ends the header, so
    // nothing may be written between the two.
    m.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    m.OpBranch(check);

    m.AddLabel(check);
    // The test comes before the body, so x = 0 goes straight to merge and stores the starting
    // value 7.
    m.OpBranchConditional(m.OpULessThan(bool_type, k, x), body, merge);

    m.AddLabel(body);
    const Id acc_next = m.OpFunctionCall(u32_type, add3, {acc});
    const Id k_next = m.OpIAdd(u32_type, k, m.Constant(u32_type, 1U));
    m.OpBranch(cont);

    m.AddLabel(cont);
    m.OpBranch(header);

    m.AddLabel(merge);
    // SPIR-V requires function variables at the start of the function's first block, and this one
    // is requested in the last block. The writer has to move it there for the module to validate.
    const Id tmp = m.AddLocalVariable(func_ptr, spv::StorageClass::Function);
    m.OpStore(tmp, acc);
    const Id zero = m.Constant(u32_type, 0U);
    // The first index selects member 0 of the block, the second the element of its array. Struct
    // indexes have to be constants, while `x` may be any value.
    const Id element = m.OpAccessChain(elem_ptr, buffer, {zero, x});
    m.OpStore(element, m.OpLoad(u32_type, tmp));
    m.OpReturn();
    m.OpFunctionEnd();

    // The keys are the phi in order of creation and the operand in order of its predecessors.
    // `acc` takes 7 from entry and `acc_next` from continue, `k` takes 0 and `k_next`.
    const std::map<std::pair<size_t, size_t>, Id> phi_values{{{0, 0}, m.Constant(u32_type, 7U)},
                                                             {{0, 1}, acc_next},
                                                             {{1, 0}, m.Constant(u32_type, 0U)},
                                                             {{1, 1}, k_next}};
    // Has to run before `Assemble`, while the phis still lack their values. Only the value is set,
    // as the predecessors were given with the phi, and `at` throws if an operand outside the table
    // is asked for.
    m.PatchDeferredPhi([&](size_t phi, size_t operand, Id& value, Id&) {
        value = phi_values.at({phi, operand});
    });

    // In SPIR-V 1.3 the interface lists only Input and Output variables, so `gid` is named and the
    // storage buffer is not. From 1.4 on the buffer would have to be listed too.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {gid});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {local_size, 1U, 1U});
    // Shader was already added at the top. The repeat must leave no second instruction, and
    // HeaderAndSectionOrder counts exactly one.
    m.AddCapability(spv::Capability::Shader);

    return m.Assemble();
}

TEST(SiritModule, HeaderAndSectionOrder) {
    const std::vector<u32> words = BuildComputeModule(64);
    // A module starts with five header words: magic number, version, generator, id bound and a
    // reserved zero. The indexing below needs all of them.
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], kSpirv13);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[4], 0u);
    // Rank of each opcode's section; ranks never go down through the module.
    const auto rank = [](u32 op) {
        switch (static_cast<spv::Op>(op)) {
        case spv::Op::OpCapability:
            return 0;
        case spv::Op::OpExtension:
            return 1;
        case spv::Op::OpExtInstImport:
            return 2;
        case spv::Op::OpMemoryModel:
            return 3;
        case spv::Op::OpEntryPoint:
            return 4;
        case spv::Op::OpExecutionMode:
            return 5;
        case spv::Op::OpString:
            return 6;
        case spv::Op::OpName:
        case spv::Op::OpMemberName:
            return 7;
        case spv::Op::OpDecorate:
        case spv::Op::OpMemberDecorate:
            return 8;
        case spv::Op::OpFunction:
            return 10;
        default:
            // -1 stands for opcodes that do not reveal their section. The loop below decides by
            // whether a function has started.
            return -1;
        }
    };
    int last = 0;
    bool in_functions = false;
    size_t capabilities = 0;
    for (const auto& inst : Parse(words)) {
        int r = rank(inst.opcode);
        if (r == 10) {
            in_functions = true;
        }
        if (r < 0) {
            // Types, constants and global variables get 9 before the first OpFunction. The same
            // rank would put code inside functions too low, so it gets 10 there.
            r = in_functions ? 10 : 9; // declarations, or code inside functions
        }
        // The core type opcodes form one range from OpTypeVoid to OpTypeForwardPointer, so two
        // comparisons cover them.
        if (inst.opcode >= static_cast<u32>(spv::Op::OpTypeVoid) &&
            inst.opcode <= static_cast<u32>(spv::Op::OpTypeForwardPointer)) {
            EXPECT_FALSE(in_functions) << "type inside a function";
        }
        if (inst.opcode == static_cast<u32>(spv::Op::OpConstant)) {
            EXPECT_FALSE(in_functions) << "constant inside a function";
        }
        // Equal ranks may follow each other, a lower one may not. An OpName (7) after an
        // OpDecorate (8) fails here, for example.
        EXPECT_GE(r, last) << "opcode " << inst.opcode << " out of section order";
        last = std::max(last, r);
        capabilities += inst.opcode == static_cast<u32>(spv::Op::OpCapability);
    }
    EXPECT_EQ(capabilities, 1u);
    // The bound must be greater than every id in the module, and ids start at 1, so a module that
    // declares something has a bound above 1.
    EXPECT_GT(words[3], 1u);
}

TEST(SiritModule, ComputeModuleIsValid) {
    EXPECT_VALID(BuildComputeModule(64));
}

TEST(SiritModule, ComputeModuleRunsAndWritesTheBuffer) {
    std::string why;
    if (!testing_support::VulkanAvailable(&why)) {
        GTEST_SKIP() << why;
    }
    constexpr u32 kCount = 256;
    // 256 / 64 = 4 groups of 64 invocations reach each of the 256 elements once, as every
    // invocation writes the element of its own global index.
    const std::vector<u32> out =
        sirit_testing::RunCompute(BuildComputeModule(64), kCount, kCount / 64, &why);
    // A run that fails gives the wrong number of elements, and stopping here keeps the loop below
    // from reading past the end. The last element should be 7 + 3 * 255 = 772.
    ASSERT_EQ(out.size(), kCount) << why;
    for (u32 i = 0; i < kCount; ++i) {
        ASSERT_EQ(out[i], 7 + 3 * i) << "element " << i;
    }
}

// A vertex shader passing a position and a coordinate on, and a fragment
// shader that clamps with GLSL.std.450 and chooses its colour in an if.
TEST(SiritModule, VertexAndFragmentModulesAreValid) {
    {
        // The two stages are built in separate scopes, each with its own `Module`, so ids from one
        // cannot slip into the other.
        Module m{kSpirv13};
        m.AddCapability(spv::Capability::Shader);
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id void_type = m.OpTypeVoid();
        const Id f32 = m.OpTypeFloat(32);
        const Id vec4 = m.OpTypeVector(f32, 4);
        const Id vec2 = m.OpTypeVector(f32, 2);
        const Id in_pos = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Input, vec4),
                                              spv::StorageClass::Input);
        m.Decorate(in_pos, spv::Decoration::Location, {0U});
        const Id out_pos = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Output, vec4),
                                               spv::StorageClass::Output);
        m.Decorate(out_pos, spv::Decoration::BuiltIn, {static_cast<u32>(spv::BuiltIn::Position)});
        const Id out_uv = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Output, vec2),
                                              spv::StorageClass::Output);
        m.Decorate(out_uv, spv::Decoration::Location, {0U});
        const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                     m.OpTypeFunction(void_type));
        m.OpLabel();
        const Id pos = m.OpLoad(vec4, in_pos);
        m.OpStore(out_pos, pos);
        // Both operands are the same vector, and indexes 0 and 1 pick x and y of the first.
        // Indexes from 4 on would address the second.
        m.OpStore(out_uv, m.OpVectorShuffle(vec2, pos, pos, {0U, 1U}));
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", {in_pos, out_pos, out_uv});
        EXPECT_VALID(m.Assemble());
    }
    {
        Module m{kSpirv13};
        m.AddCapability(spv::Capability::Shader);
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id void_type = m.OpTypeVoid();
        const Id f32 = m.OpTypeFloat(32);
        const Id bool_type = m.OpTypeBool();
        const Id vec4 = m.OpTypeVector(f32, 4);
        const Id vec2 = m.OpTypeVector(f32, 2);
        const Id in_uv = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Input, vec2),
                                             spv::StorageClass::Input);
        m.Decorate(in_uv, spv::Decoration::Location, {0U});
        const Id out_color = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Output, vec4),
                                                 spv::StorageClass::Output);
        m.Decorate(out_color, spv::Decoration::Location, {0U});
        const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                     m.OpTypeFunction(void_type));
        m.OpLabel();
        const Id then_label = m.ForwardLabel();
        const Id else_label = m.ForwardLabel();
        const Id merge = m.ForwardLabel();
        const Id u = m.OpCompositeExtract(f32, m.OpLoad(vec2, in_uv), {0U});
        // The clamp is not a core instruction but one of GLSL.std.450, so this call alone has to
        // bring in the import counted at the end of the test.
        const Id clamped = m.OpFClamp(f32, u, m.Constant(f32, 0.0f), m.Constant(f32, 1.0f));
        const Id is_low = m.OpFOrdLessThan(bool_type, clamped, m.Constant(f32, 0.5f));
        // As with a loop, the merge instruction must come directly before the conditional branch
        // and name the block where both sides meet.
        m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        m.OpBranchConditional(is_low, then_label, else_label);
        m.AddLabel(then_label);
        // Uses `clamped`, a value computed at run time, so it is built by an instruction in this
        // block. An input of 0.3 gives (0.3, 0, 0, 1), while 0.5 is not below the limit and takes
        // the other side.
        const Id red = m.OpCompositeConstruct(
            vec4, {clamped, m.Constant(f32, 0.0f), m.Constant(f32, 0.0f), m.Constant(f32, 1.0f)});
        m.OpBranch(merge);
        m.AddLabel(else_label);
        // All parts are constants, so this is a declaration although it is requested inside a
        // branch. It must land before the functions, and the phi can still name it as the value
        // coming from `else_label`.
        const Id blue = m.OpConstantComposite(vec4, {m.Constant(f32, 0.0f), m.Constant(f32, 0.0f),
                                                     m.Constant(f32, 1.0f), m.Constant(f32, 1.0f)});
        m.OpBranch(merge);
        m.AddLabel(merge);
        // The phi is created while the arguments are evaluated, before the store is written, so it
        // stays first in its block as SPIR-V demands. Its operands are pairs of a value and the
        // block it comes from.
        m.OpStore(out_color, m.OpPhi(vec4, {red, then_label, blue, else_label}));
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", {in_uv, out_color});
        // Vulkan requires this origin mode for fragment shaders.
        m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        const std::vector<u32> words = m.Assemble();
        EXPECT_VALID(words);
        // The GLSL.std.450 import appears once, before the memory model.
        const auto parsed = Parse(words);
        EXPECT_EQ(std::ranges::count_if(parsed,
                                        [](const auto& i) {
                                            return i.opcode ==
                                                   static_cast<u32>(spv::Op::OpExtInstImport);
                                        }),
                  1);
    }
}

// Extended instructions import their set (and its extension) once.
TEST(SiritModule, ExtendedInstructionSets) {
    Module m{kSpirv13};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.OpLabel();
    const Id a = m.Constant(f32, 1.0f);
    const Id b = m.Constant(f32, 2.0f);
    // The inner OpFAbs comes from GLSL.std.450 and the outer call from AMD's set, so this line
    // needs two imports. The next line uses the AMD set again and must add neither import nor
    // extension.
    const Id min = m.OpFMin3AMD(f32, a, b, m.OpFAbs(f32, m.Constant(f32, -3.0f)));
    const Id min2 = m.OpFMin3AMD(f32, min, a, b);
    // Brings in the third set and its extension. Both print calls ask for the string "%f", which
    // must be written once.
    m.OpDebugPrintf(void_type, m.OpString("%f"), {min2});
    m.OpDebugPrintf(void_type, m.OpString("%f"), {min});
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1U, 1U, 1U});
    const std::vector<u32> words = m.Assemble();
    EXPECT_VALID(words);
    const auto parsed = Parse(words);
    const auto count = [&](spv::Op op) {
        return std::ranges::count_if(
            parsed, [op](const auto& i) { return i.opcode == static_cast<u32>(op); });
    };
    // One import each for GLSL.std.450, the AMD set and the debug print set. GLSL.std.450 needs no
    // OpExtension, which is why only two are expected below.
    EXPECT_EQ(count(spv::Op::OpExtInstImport), 3);
    EXPECT_EQ(count(spv::Op::OpExtension), 2); // AMD trinary min/max, non-semantic info
    EXPECT_EQ(count(spv::Op::OpString), 1);
    // The five are one OpFAbs, two OpFMin3AMD and two OpDebugPrintf.
    EXPECT_EQ(count(spv::Op::OpExtInst), 5);
}

TEST(SiritModule, EqualDeclarationsShareOneId) {
    Module m;
    const Id u32_a = m.OpTypeInt(32, 0);
    const Id u32_b = m.OpTypeInt(32, 0);
    const Id s32 = m.OpTypeInt(32, 1);
    EXPECT_EQ(u32_a, u32_b);
    EXPECT_NE(u32_a, s32);
    EXPECT_EQ(m.OpTypeVector(u32_a, 4), m.OpTypeVector(u32_b, 4));
    EXPECT_EQ(m.OpTypePointer(spv::StorageClass::Input, u32_a),
              m.OpTypePointer(spv::StorageClass::Input, u32_b));
    EXPECT_NE(m.OpTypePointer(spv::StorageClass::Input, u32_a),
              m.OpTypePointer(spv::StorageClass::Output, u32_a));
    EXPECT_EQ(m.Constant(u32_a, 5U), m.Constant(u32_a, 5U));
    // The type takes part in the comparison, so the word 5 as an unsigned and as a signed integer
    // gives two constants.
    EXPECT_NE(m.Constant(u32_a, 5U), m.Constant(s32, 5));
    const Id f32 = m.OpTypeFloat(32);
    // 0.0f == -0.0f holds in C++, but the bits are 0x00000000 and 0x80000000. Merging has to
    // compare bits, or a shader would lose the sign of zero.
    EXPECT_NE(m.Constant(f32, 0.0f), m.Constant(f32, -0.0f));
    const Id u64_type = m.OpTypeInt(64, 0);
    // The value has its only bit in the upper of the two literal words, since 1 << 40 leaves the
    // low 32 bits zero.
    EXPECT_EQ(m.Constant(u64_type, u64{1} << 40), m.Constant(u64_type, u64{1} << 40));
    const Id t = m.OpTypeBool();
    EXPECT_EQ(m.OpConstantTrue(t), m.OpConstantTrue(t));
    EXPECT_NE(m.OpConstantTrue(t), m.OpConstantFalse(t));
    EXPECT_EQ(m.OpString("0x1234"), m.OpString("0x1234"));
    // Globals are never merged.
    const Id ptr = m.OpTypePointer(spv::StorageClass::Private, u32_a);
    // Two variables of the same type are separate storage, so merging them would make writes to
    // one appear in the other.
    EXPECT_NE(m.AddGlobalVariable(ptr, spv::StorageClass::Private),
              m.AddGlobalVariable(ptr, spv::StorageClass::Private));
    // Equal decorations are written once.
    m.Decorate(u32_a, spv::Decoration::RelaxedPrecision);
    m.Decorate(u32_a, spv::Decoration::RelaxedPrecision);
    const auto parsed = Parse(m.Assemble());
    EXPECT_EQ(std::ranges::count_if(
                  parsed,
                  [](const auto& i) { return i.opcode == static_cast<u32>(spv::Op::OpDecorate); }),
              1);
    // Four requests for integer types, but two were the same: unsigned 32, signed 32 and unsigned
    // 64 remain.
    EXPECT_EQ(
        std::ranges::count_if(
            parsed, [](const auto& i) { return i.opcode == static_cast<u32>(spv::Op::OpTypeInt); }),
        3);
}

// A module reuses the memory of the one written before it on its thread
// (streams and merge table), never its contents: after a large module, and
// beside a module still being written, the same module comes out word for
// word, and capabilities, extensions and imports are still written once.
TEST(SiritModule, ModulesWrittenInTurnShareNothingButMemory) {
    // Taken before the other modules of this test, as the word-for-word reference for the three
    // later builds.
    const std::vector<u32> first = BuildComputeModule(64);
    {
        Module large;
        const Id u32_type = large.OpTypeInt(32, 0);
        // 5000 distinct constants, each requested twice, fill the table well beyond what the
        // compute module needs. The second request must still find the first after the table has
        // grown.
        for (u32 value = 0; value < 5000; ++value) {
            ASSERT_EQ(large.Constant(u32_type, value), large.Constant(u32_type, value));
        }
        large.AddCapability(spv::Capability::Int64);
        large.AddExtension("SPV_KHR_storage_buffer_storage_class");
        (void)large.GetGLSLstd450();
        (void)large.Assemble();
    }
    EXPECT_EQ(BuildComputeModule(64), first);
    {
        // `outer` is still open while another module is built on the same thread, so the two must
        // not write into the same memory. The build after this block runs once `outer` is gone.
        Module outer;
        (void)outer.OpTypeFloat(32);
        EXPECT_EQ(BuildComputeModule(64), first);
    }
    EXPECT_EQ(BuildComputeModule(64), first);

    // Repeats are placed after a different entry, so comparing with only the last one added would
    // not be enough to drop them.
    Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Shader);
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    m.AddExtension("SPV_KHR_16bit_storage");
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    const Id glsl = m.GetGLSLstd450();
    // The accessor and an import by name must lead to the same id, in whichever order they are
    // called. A different set name gets an id of its own.
    EXPECT_EQ(m.OpExtInstImport("GLSL.std.450"), glsl);
    EXPECT_NE(m.OpExtInstImport("NonSemantic.DebugPrintf"), glsl);
    EXPECT_EQ(m.GetGLSLstd450(), glsl);
    const auto parsed = Parse(m.Assemble());
    const auto count = [&parsed](spv::Op op) {
        return std::ranges::count_if(
            parsed, [op](const auto& i) { return i.opcode == static_cast<u32>(op); });
    };
    EXPECT_EQ(count(spv::Op::OpCapability), 2);
    EXPECT_EQ(count(spv::Op::OpExtension), 2);
    EXPECT_EQ(count(spv::Op::OpExtInstImport), 2);
}

// Constants of types narrower than 32 bits: the value in the low bits, the
// high bits zero or (for a signed integer type) copies of the sign bit.
TEST(SiritModule, NarrowConstantsAreConvertedAndExtended) {
    Module m{kSpirv13};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Float16);
    m.AddCapability(spv::Capability::Int16);
    m.AddCapability(spv::Capability::Int8);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id f16 = m.OpTypeFloat(16);
    const Id u16 = m.OpTypeInt(16, 0);
    const Id s16 = m.OpTypeInt(16, 1);
    const Id u8 = m.OpTypeInt(8, 0);
    const Id s8 = m.OpTypeInt(8, 1);
    struct Case {
        Id type;
        Literal value;
        u32 word;
    };
    // For halves, 65504 is the largest finite value, 1.0e6 becomes infinity and 2^-24 the smallest
    // subnormal. 1.00048828125 lies midway between 0x3C00 and 0x3C01 and goes to the even one. An
    // unsigned literal for f16 is taken as its bits. Integers keep their low bits: 0x12345 becomes
    // 0x2345 for u16, and 0x8000 becomes 0xFFFF8000 for s16.
    const Case cases[] = {
        {f16, 1.0f, 0x3C00},        {f16, -2.5f, 0xC100},          {f16, 65504.0f, 0x7BFF},
        {f16, 1.0e6f, 0x7C00},      {f16, 0.1f, 0x2E66},           {f16, 5.96046448e-8f, 0x0001},
        {f16, -0.0f, 0x8000},       {f16, 1.00048828125f, 0x3C00}, {f16, 0x3C01U, 0x3C01},
        {u16, -1, 0xFFFF},          {u16, 0x12345U, 0x2345},       {s16, -1, 0xFFFFFFFF},
        {s16, 0x8000U, 0xFFFF8000}, {s16, 0x7FFF, 0x7FFF},         {u8, 0x1FFU, 0xFF},
        {s8, 0x80U, 0xFFFFFF80},    {s8, -2, 0xFFFFFFFE},          {u8, -2, 0xFE},
    };
    std::map<u32, u32> expected; // id -> word
    for (const Case& c : cases) {
        // Keyed by id, because several rows may share a constant: 1.0f and 1.00048828125f both
        // become 0x3C00. Rows that merge expect the same word, so overwriting the entry does no
        // harm.
        expected[m.Constant(c.type, c.value).value] = c.word;
    }
    const Id void_type = m.OpTypeVoid();
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.OpLabel();
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1U, 1U, 1U});
    const std::vector<u32> words = m.Assemble();
    for (const auto& inst : Parse(words)) {
        if (inst.opcode == static_cast<u32>(spv::Op::OpConstant)) {
            // The four words are the opcode with its length, the type, the id and the value. A
            // narrow constant still takes one full value word, so the id is at 2 and the value at
            // 3.
            ASSERT_EQ(inst.words.size(), 4u);
            EXPECT_EQ(inst.words[3], expected.at(inst.words[2])) << "constant %" << inst.words[2];
        }
    }
    EXPECT_VALID(words);
}

TEST(SiritModule, NarrowConstantsThatCannotBeWrittenAreRefused) {
    Module m;
    const Id f16 = m.OpTypeFloat(16);
    const Id s16 = m.OpTypeInt(16, 1);
    // EXPECT_EXIT runs the statement in a child process and expects exit code 23 with this text on
    // stderr, so `m` stays usable here. 0x10000 needs 17 bits and is refused as the bit pattern of
    // a half, whereas the integer types in the test above cut such a literal down.
    EXPECT_EXIT((void)m.Constant(f16, 0x10000U), testing::ExitedWithCode(23),
                "does not fit a type of 16 bits");
    // No conversion from float to integer takes place, not even for a value that a cast would
    // accept.
    EXPECT_EXIT((void)m.Constant(s16, 1.5f), testing::ExitedWithCode(23),
                "Float constant for an integer type of 16 bits");
    // 1.5 without the suffix is a double, so the literal has 64 bits. Only the 32-bit float is
    // converted to a half.
    EXPECT_EXIT((void)m.Constant(f16, 1.5), testing::ExitedWithCode(23),
                "Constant of 64 bits for a type of 16 bits");
}

// Every instruction of the grammar spirv-headers ships has a method of its
// name on the module.
TEST(SiritModule, EveryGrammarInstructionHasAMethod) {
    // A file that cannot be opened yields an empty string, not an error, so the result has to be
    // checked by the caller.
    const auto read = [](const char* path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    const std::string grammar = read(SIRIT_GRAMMAR);
    const std::string methods = read(SIRIT_HEADER) + read(SIRIT_OPS_INC);
    ASSERT_FALSE(grammar.empty()) << SIRIT_GRAMMAR;
    std::set<std::string> declared;
    // Matches each name starting with Op that is directly followed by a parenthesis. It looks at
    // text only, so the method's parameters are not checked.
    const std::regex method(R"(\b(Op[A-Za-z0-9]+)\()");
    for (auto it = std::sregex_iterator(methods.begin(), methods.end(), method);
         it != std::sregex_iterator(); ++it) {
        declared.insert((*it)[1]);
    }
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string.
    // The delimiter `re` prevents that.
    const std::regex opname(R"re("opname"\s*:\s*"(Op[A-Za-z0-9]+)")re");
    std::vector<std::string> missing;
    size_t count = 0;
    for (auto it = std::sregex_iterator(grammar.begin(), grammar.end(), opname);
         it != std::sregex_iterator(); ++it) {
        ++count;
        if (!declared.contains((*it)[1])) {
            missing.push_back((*it)[1]);
        }
    }
    // Guards the check below: if the pattern stopped matching the grammar, nothing would be
    // missing and the test would pass without having compared anything.
    EXPECT_GT(count, 500u);
    // The message is evaluated only when the check fails, so `missing.front()` is not called on an
    // empty vector.
    EXPECT_TRUE(missing.empty()) << "no method for " << missing.size() << " instructions, first "
                                 << missing.front();
}

// Declarations of extensions (ray tracing, cooperative matrices), specialization
// constants, forward pointers, line information and decoration groups each go
// to their section of the module; spirv-val checks the layout.
TEST(SiritModule, InstructionsLandInTheirSections) {
    // SPIR-V 1.5. The version word holds the major number in its third byte and the minor in its
    // second.
    Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::RayQueryKHR);
    m.AddCapability(spv::Capability::CooperativeMatrixNV);
    m.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    m.AddCapability(spv::Capability::VulkanMemoryModel);
    m.AddExtension("SPV_KHR_ray_query");
    m.AddExtension("SPV_NV_cooperative_matrix");
    m.SetMemoryModel(spv::AddressingModel::PhysicalStorageBuffer64, spv::MemoryModel::Vulkan);
    const Id file = m.OpString("shader.gcn");
    m.OpModuleProcessed("structured");
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.OpTypeInt(32, 0);
    const Id f32 = m.OpTypeFloat(32);
    // Line information holds for the instructions after it until OpNoLine. It is written among the
    // declarations here and inside the function further down, and must stay in place both times.
    m.OpLine(file, 1, 1);
    const Id acceleration = m.OpTypeAccelerationStructureKHR();
    const Id ray_query = m.OpTypeRayQueryKHR();
    m.OpNoLine();
    const Id subgroup = m.Constant(u32_type, 3U);
    const Id eight = m.Constant(u32_type, 8U);
    const Id matrix = m.OpTypeCooperativeMatrixNV(f32, subgroup, eight, eight);
    const Id spec = m.OpSpecConstant(u32_type, 4U);
    m.Decorate(spec, spv::Decoration::SpecId, {0U});
    // The operation is evaluated when the pipeline is specialized, so the sum of `spec` and 8 is
    // still a declaration and not code.
    const Id spec_sum = m.OpSpecConstantOp(u32_type, spv::Op::OpIAdd, {spec, eight});
    // A forward pointer to a struct that holds a pointer to itself.
    const Id node_pointer = m.AllocateId();
    // The struct needs the pointer's id and the pointer needs the struct's, so neither can be
    // declared first without this. The id is reserved, announced here and defined after the
    // struct.
    m.OpTypeForwardPointer(node_pointer, spv::StorageClass::PhysicalStorageBuffer);
    const Id node = m.OpTypeStruct({u32_type, node_pointer});
    m.MemberDecorate(node, 0, spv::Decoration::Offset, {0U});
    // Pointers to physical storage are 64 bits wide, so the member is placed at 8 and not directly
    // behind the u32 at 4.
    m.MemberDecorate(node, 1, spv::Decoration::Offset, {8U});
    // The pointer type written with the id the forward declaration named.
    const Id written =
        m.Defining(node_pointer).OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, node);
    EXPECT_NE(m.OpTypePointer(spv::StorageClass::PhysicalStorageBuffer, node), node_pointer)
        << "a defined id is not merged into";
    // Two groups with the same decoration stay two groups.
    const Id group_a = m.AllocateId();
    const Id group_b = m.AllocateId();
    // The decorations name the groups before they are defined, which is the order SPIR-V asks for:
    // OpDecorationGroup follows the decorations it collects.
    m.Decorate(group_a, spv::Decoration::Restrict);
    m.Decorate(group_b, spv::Decoration::Restrict);
    // `Defining` makes the next declaration use the given id in place of a new one. If equal
    // groups were merged, `group_b` would be left without a definition.
    EXPECT_EQ(m.Defining(group_a).OpDecorationGroup(), group_a);
    EXPECT_EQ(m.Defining(group_b).OpDecorationGroup(), group_b);
    const Id fresh_group = m.OpDecorationGroup();
    // With this call the module holds four groups, which matters to the position check below that
    // looks up the third.
    EXPECT_NE(fresh_group, m.OpDecorationGroup()) << "groups are never merged";
    const Id decorated = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Private, u32_type),
                                             spv::StorageClass::Private);
    m.OpGroupDecorate(group_a, {decorated});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.OpLabel();
    m.OpLine(file, 7, 3);
    // The pointer type is first requested here, inside the function, and has to end up among the
    // declarations. The variable itself belongs in the function.
    const Id query = m.AddLocalVariable(m.OpTypePointer(spv::StorageClass::Function, ray_query),
                                        spv::StorageClass::Function);
    m.OpNoLine();
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {32U, 1U, 1U});
    (void)acceleration;
    (void)matrix;
    (void)spec_sum;
    (void)query;
    const std::vector<u32> words = m.Assemble();
    const auto parsed = Parse(words);
    // Gives the index of the nth match, counting from 0. `nth` goes down only on a match, because
    // && stops at the first false operand. If there is no such match the result is one past the
    // last index, so the EXPECT_LT checks fail for an absent instruction.
    const auto position = [&](spv::Op op, size_t nth = 0) {
        for (size_t i = 0; i < parsed.size(); ++i) {
            if (parsed[i].opcode == static_cast<u32>(op) && nth-- == 0) {
                return i;
            }
        }
        return parsed.size();
    };
    const size_t function = position(spv::Op::OpFunction);
    for (const spv::Op op : {spv::Op::OpTypeAccelerationStructureKHR, spv::Op::OpTypeRayQueryKHR,
                             spv::Op::OpTypeCooperativeMatrixNV, spv::Op::OpSpecConstant,
                             spv::Op::OpSpecConstantOp, spv::Op::OpTypeForwardPointer}) {
        EXPECT_LT(position(op), function) << "opcode " << static_cast<u32>(op);
        // Index 2 is the third decoration group. Types and constants have to follow the
        // annotations, even though several of them were requested before the groups.
        EXPECT_GT(position(op), position(spv::Op::OpDecorationGroup, 2));
    }
    EXPECT_LT(position(spv::Op::OpLine), function);
    EXPECT_GT(position(spv::Op::OpLine, 1), function);
    EXPECT_GT(position(spv::Op::OpNoLine, 1), function);
    EXPECT_GT(position(spv::Op::OpModuleProcessed), position(spv::Op::OpString));
    EXPECT_LT(position(spv::Op::OpModuleProcessed), position(spv::Op::OpDecorate));
    EXPECT_EQ(written, node_pointer) << "a forward pointer keeps its id";
    // Names the target environment because the module uses SPIR-V 1.5, which Vulkan 1.2 is the
    // first to accept.
    const auto validation = Validate(words, "vulkan1.2");
    if (!validation.ran) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    EXPECT_TRUE(validation.valid) << validation.output;
}

// The same array needed with two layouts: merged by default, distinct on
// request, and each block decorated validly.
TEST(SiritModule, DistinctAggregatesKeepTheirOwnLayout) {
    Module m{kSpirv13};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id u32_type = m.OpTypeInt(32, 0);
    const Id four = m.Constant(u32_type, 4U);
    const Id uniform_array = m.OpTypeArray(f32, four);
    EXPECT_EQ(m.OpTypeArray(f32, four), uniform_array) << "merging stays the default";
    // `Distinct` makes the next declaration a new one even if an equal one exists. The following
    // check shows that later plain requests still find the first array.
    const Id storage_array = m.Distinct().OpTypeArray(f32, four);
    EXPECT_NE(storage_array, uniform_array);
    EXPECT_EQ(m.OpTypeArray(f32, four), uniform_array) << "a distinct type is not merged into";
    // A uniform block needs array elements on 16-byte steps, while a storage buffer may pack
    // floats at 4. One id cannot carry both strides, which is why two equal array types are
    // needed.
    m.Decorate(uniform_array, spv::Decoration::ArrayStride, {16U});
    m.Decorate(storage_array, spv::Decoration::ArrayStride, {4U});
    const Id uniform_block = m.OpTypeStruct({uniform_array});
    const Id storage_block = m.Distinct().OpTypeStruct({storage_array});
    // Same members as `storage_block` and still a new id, so two distinct requests do not merge
    // with each other either. It is not decorated below, as no variable uses it.
    const Id other_block = m.Distinct().OpTypeStruct({storage_array});
    EXPECT_NE(storage_block, other_block);
    for (const Id block : {uniform_block, storage_block}) {
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, {0U});
    }
    const Id ubo = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Uniform, uniform_block),
                                       spv::StorageClass::Uniform);
    const Id ssbo =
        m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::StorageBuffer, storage_block),
                            spv::StorageClass::StorageBuffer);
    // Both buffers are in set 0, and their bindings 0 and 1 keep them apart.
    m.Decorate(ubo, spv::Decoration::DescriptorSet, {0U});
    m.Decorate(ubo, spv::Decoration::Binding, {0U});
    m.Decorate(ssbo, spv::Decoration::DescriptorSet, {0U});
    m.Decorate(ssbo, spv::Decoration::Binding, {1U});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.OpLabel();
    const Id zero = m.Constant(u32_type, 0U);
    // Indexes {0, 0} mean member 0 of the block and element 0 of its array. Load and store go
    // through both layouts, so spirv-val sees each array in use.
    const Id value = m.OpLoad(
        f32, m.OpAccessChain(m.OpTypePointer(spv::StorageClass::Uniform, f32), ubo, {zero, zero}));
    m.OpStore(
        m.OpAccessChain(m.OpTypePointer(spv::StorageClass::StorageBuffer, f32), ssbo, {zero, zero}),
        value);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1U, 1U, 1U});
    const auto validation = Validate(m.Assemble(), "vulkan1.1");
    if (!validation.ran) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    EXPECT_TRUE(validation.valid) << validation.output;
}

TEST(SiritModule, LiteralWidthMustMatchTheType) {
    Module m;
    const Id u64_type = m.OpTypeInt(64, 0);
    // 1U is a 32-bit literal, and it is not widened although the value would fit. A 64-bit
    // constant needs a 64-bit argument, as in `u64{1} << 40` above.
    EXPECT_EXIT((void)m.Constant(u64_type, 1U), testing::ExitedWithCode(23),
                "Constant of 32 bits for a type of 64 bits");
}

TEST(SiritModule, StringOperandsArePaddedAndTerminated) {
    Module m;
    // Exactly four characters are the edge case: they fill a word, and the terminating zero needs
    // another. A string of three would fit into one word with its zero.
    m.OpString("abcd");
    const auto parsed = Parse(m.Assemble());
    ASSERT_EQ(parsed.size(), 1u);
    // OpString, id, "abcd", then a word holding the terminating zero.
    ASSERT_EQ(parsed[0].words.size(), 4u);
    // Characters are packed from the lowest byte up, so 'a' (0x61) ends up in the last two hex
    // digits.
    EXPECT_EQ(parsed[0].words[2], 0x64636261u);
    EXPECT_EQ(parsed[0].words[3], 0u);
}

} // namespace
