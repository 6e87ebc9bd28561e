// The IR value model, instructions and their use lists, blocks and orders.
#include <forward_list>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;
using ir_testing::IrFixture;

// Exercises the IR data model from the bottom up: the opcode table, printed names, register
// arithmetic and values first, then instructions with their use records, and last blocks, post
// order and the object pool. Tests that need instructions take blocks from IrFixture, append to
// them, and check operands and use counts after each change. The use records are the shared state
// that most instruction tests watch, since SetArg, ReplaceUsesWith, AddPhiOperand and Invalidate
// must all keep them in step with the arguments. A broken contract ends the process, so those
// cases run as death tests that expect this exit status and a message.
constexpr int kFatalStatus = 23;

// The golden file has one line per opcode in numeric order, so a line's position is the opcode's
// value. A line gives index, name, result type and argument types, such as "271 IAdd32 U32 (U32,
// U32)". Adding, moving or retyping an opcode therefore means updating the golden file as well.
TEST(OpcodeTable, MatchesTheGoldenTable) {
    std::ifstream golden{TOVI_IR_TEST_DIR "/opcode_table.golden"};
    // Without this stop a missing file would read as an empty table and show up only as a
    // confusing size mismatch.
    ASSERT_TRUE(golden) << "missing golden table";
    std::vector<std::string> expected;
    for (std::string line; std::getline(golden, line);) {
        expected.push_back(line);
    }
    // This must be an ASSERT: the loop below indexes expected by opcode, and a short file would be
    // read past its end.
    ASSERT_EQ(expected.size(), NumOpcodes);
    for (size_t i = 0; i < NumOpcodes; ++i) {
        const Opcode op = static_cast<Opcode>(i);
        std::string args;
        for (size_t a = 0; a < NumArgsOf(op); ++a) {
            // The separator goes before every argument but the first, so an opcode without
            // arguments prints as "()".
            args += (a ? ", " : "") + NameOf(ArgTypeOf(op, a));
        }
        EXPECT_EQ(fmt::format("{} {} {} ({})", i, op, TypeOf(op), args), expected[i]);
    }
}

TEST(OpcodeTable, ArgumentCountsAndNames) {
    // The values are dense: GroupAny is 402, the last of 403 opcodes counted from 0. Phi reports
    // no arguments because its operands are added one at a time, and DebugPrint's five are the
    // format string plus four values.
    EXPECT_EQ(NumOpcodes, 403u);
    EXPECT_EQ(NameOf(Opcode::Phi), "Phi");
    EXPECT_EQ(static_cast<u32>(Opcode::IAdd32), 271u);
    EXPECT_EQ(static_cast<u32>(Opcode::GroupAny), 402u);
    EXPECT_EQ(NumArgsOf(Opcode::Phi), 0u);
    EXPECT_EQ(NumArgsOf(Opcode::ImageSampleRaw), 6u);
    EXPECT_EQ(NumArgsOf(Opcode::DebugPrint), 5u);
    EXPECT_EQ(fmt::format("{}", Opcode::CompositeShuffleF32x4), "CompositeShuffleF32x4");
}

TEST(TypeNames, Table) {
    // A type is a bit mask, and its name joins the set bits from low to high: 768 is 256 + 512 and
    // so "U32|U64". A bit with no name, such as 1 << 26, gives an empty string.
    const std::vector<std::pair<u32, std::string>> cases{
        {0, "Void"},
        {1, "Opaque"},
        {256, "U32"},
        {768, "U32|U64"},
        {1u << 25, "StringLiteral"},
        {1u << 26, ""},
        {0x20 | 0x800, "U1|F32"},
        {(1u << 21), "F32x4"},
    };
    for (const auto& [bits, name] : cases) {
        EXPECT_EQ(NameOf(static_cast<Type>(bits)), name) << bits;
    }
    // Opaque matches a concrete type, while two different concrete types do not match each other.
    EXPECT_TRUE(AreTypesCompatible(Type::U32, Type::Opaque));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::U64));
}

TEST(AttributeNames, Table) {
    // Named attributes leave gaps in the numbering, and a value in a gap prints as reserved along
    // with its number. Parameters start at 32, so value 63 is Param31.
    const std::vector<std::pair<u64, std::string>> attributes{
        {0, "RenderTarget0"},
        {8, "Depth"},
        {10, "<reserved attribute 10>"},
        {12, "Position0"},
        {32, "Param0"},
        {63, "Param31"},
        {96, "PackedAncillary"},
        {97, "<reserved attribute 97>"},
    };
    for (const auto& [value, name] : attributes) {
        EXPECT_EQ(NameOf(static_cast<Attribute>(value)), name);
    }
    // Patch components start at 6, hence 41 - 6 = 35 for the last row.
    const std::vector<std::pair<u64, std::string>> patches{
        {5, "TessellationLodInteriorV"}, {6, "Component0"}, {41, "Component35"}};
    for (const auto& [value, name] : patches) {
        EXPECT_EQ(NameOf(static_cast<Patch>(value)), name);
    }
    EXPECT_EQ(fmt::format("{} {}", ScalarReg{5}, VectorReg{255}), "SGPR5 VGPR255");
    EXPECT_EQ(fmt::format("{}", Condition::Execnz), "Execnz");
}

// Adding to a register or parameter has to stay within its own range: scalar registers end at 103
// and parameters at Param31. A step outside is fatal and does not wrap or run into the next range.
// The death statements run in a child process, so the test carries on after each one.
TEST(RegisterArithmetic, LimitsAreFatal) {
    EXPECT_EQ(Attribute::Param0 + 31, Attribute::Param31);
    EXPECT_EQ(ScalarReg{102} + 1, ScalarReg{103});
    EXPECT_EXIT((void)(ScalarReg{103} + 1), testing::ExitedWithCode(kFatalStatus),
                "Unreachable code!\nOverflow on register arithmetic");
    EXPECT_EXIT((void)(VectorReg{0} + -1), testing::ExitedWithCode(kFatalStatus),
                "Underflow on register arithmetic");
    EXPECT_EXIT((void)(Attribute::Param31 + 1), testing::ExitedWithCode(kFatalStatus),
                "Overflow on register arithmetic");
}

TEST(Values, EqualityAndHash) {
    EXPECT_EQ(Value{7u}, Value{7u});
    EXPECT_NE(Value{7u}, Value{u64{7}});
    EXPECT_NE(Value{0.0f}, Value{-0.0f});
    // Two separate strings give two different addresses, so this passes only if string literals
    // are compared by content.
    const std::string a = "text", b = "text";
    EXPECT_EQ(Value{a.c_str()}, Value{b.c_str()});
    EXPECT_EQ(Value{}, Value{});
    const std::hash<Value> hash;
    EXPECT_EQ(hash(Value{true}), hash(Value{true}));
    EXPECT_NE(hash(Value{true}), hash(Value{false}));
    EXPECT_EQ(hash(Value{123u}), hash(Value{123u}));
    EXPECT_NE(hash(Value{123u}), hash(Value{u64{123}}));
    // Reference values worked out in Python from the mixing formula.
    EXPECT_EQ(hash(Value{123u}), 0x13c86a2f2u);
    EXPECT_EQ(hash(Value{true}), 0x13c710355u);
    EXPECT_EQ(hash(Value{u64{0x123456789abcdef0}}), 0x54be996c0e951d71u);
    EXPECT_EQ(hash(Value{}), 0x9e3779b9u);
    std::unordered_map<Value, int> map;
    map[Value{1.5f}] = 3;
    EXPECT_EQ(map.at(Value{1.5f}), 3);
    // A Patch value can be constructed, but comparing it is fatal even against an identical one.
    EXPECT_EXIT((void)(Value{Patch::Component0} == Value{Patch::Component0}),
                testing::ExitedWithCode(kFatalStatus), "Invalid type Patch");
}

// A typed view checks its value's type when it is constructed. The expected message is a regular
// expression, which is why the bar in "U32|U64" is escaped.
TEST(Values, TypedViewRejectsOtherTypes) {
    EXPECT_EQ(U32U64{Value{5u}}.Type(), Type::U32);
    EXPECT_EQ(U32U64{Value{u64{5}}}.Type(), Type::U64);
    EXPECT_EXIT((void)U32U64{Value{1.0f}}, testing::ExitedWithCode(kFatalStatus),
                "Incompatible types U32\\|U64 and F32");
    EXPECT_EXIT((void)U64{Value{1u}}, testing::ExitedWithCode(kFatalStatus),
                "Incompatible types U64 and U32");
    // Narrowing one view into another checks the value; widening does not.
    const U32U64 wide{Value{u64{9}}};
    EXPECT_EXIT((void)U32{wide}, testing::ExitedWithCode(kFatalStatus),
                "Incompatible types U32 and U64");
    const U32U64 widened{U32{Value{3u}}};
    // Widening keeps the type of the value held: the view accepts both widths but still reports
    // U32.
    EXPECT_EQ(widened.Type(), Type::U32);
}

// Queries such as IsImmediate, U32 and Type look through the Identity to the 5 it forwards. Plain
// equality does not, so the value differs from Value{5u} until Resolve has stripped the Identity.
// TryInstRecursive returns null because the chain ends in an immediate, not in an instruction.
TEST_F(IrFixture, IdentityOfImmediateIsImmediate) {
    Block* block = NewBlock();
    Inst* const identity = &*block->AppendNewInst(Opcode::Identity, {Value{5u}});
    const Value value{identity};
    EXPECT_TRUE(value.IsImmediate());
    EXPECT_EQ(value.U32(), 5u);
    EXPECT_EQ(value.Type(), Type::U32);
    EXPECT_NE(value, Value{5u});
    EXPECT_EQ(value.Resolve(), Value{5u});
    EXPECT_EQ(value.TryInstRecursive(), nullptr);
}

TEST_F(IrFixture, UseCountsFollowArguments) {
    Block* block = NewBlock();
    Inst* const x = &*block->AppendNewInst(Opcode::GetM0, {});
    Inst* const sum = &*block->AppendNewInst(Opcode::IAdd32, {Value{x}, Value{x}});
    // Uses are counted per operand, not per user: one add that names x twice counts as two.
    EXPECT_EQ(x->UseCount(), 2u);
    sum->SetArg(0, Value{1u});
    EXPECT_EQ(x->UseCount(), 1u);
    // Operand 0 was overwritten, so the record left must be the one for operand 1. A removal that
    // matched on the user alone could drop the wrong one.
    EXPECT_EQ(x->Uses().front().operand, 1u);
    // A copy uses the same arguments again.
    block->PrependNewInst(block->end(), *sum);
    EXPECT_EQ(x->UseCount(), 2u);
    // Setting the same value again is harmless.
    sum->SetArg(1, Value{x});
    EXPECT_EQ(x->UseCount(), 2u);
}

// The use list holds its newest use in place and older ones in nodes: after
// every change its records, in order (newest first), are those a plain list
// of nodes would hold.
TEST_F(IrFixture, UseListKeepsTheOrderOfAPlainList) {
    Block* block = NewBlock();
    Inst* const x = &*block->AppendNewInst(Opcode::GetM0, {});
    std::vector<Inst*> users;
    for (int i = 0; i < 4; ++i) {
        users.push_back(&*block->AppendNewInst(Opcode::IAdd32, {Value{1u}, Value{2u}}));
    }
    std::forward_list<Use> model;
    // A fixed seed makes the 2000 rounds repeatable, so a failing round number can be reached
    // again. The choices come from the upper bits because the low bits of such a generator repeat
    // after short cycles.
    u32 seed = 7;
    for (int round = 0; round < 2000; ++round) {
        seed = seed * 1103515245u + 12345u;
        Inst* const user = users[(seed >> 16) % users.size()];
        const u32 operand = (seed >> 20) & 1u;
        const bool name_x = ((seed >> 24) % 3) != 0;
        // The old record goes first, even when the operand is about to name x again. Such a
        // rewrite therefore moves the record to the front in the model, and the real list has to
        // do the same.
        if (user->Arg(operand).InstRaw() == x) {
            model.remove_if(
                [&](const Use& use) { return use.user == user && use.operand == operand; });
        }
        if (name_x) {
            model.push_front(Use{user, operand});
        }
        user->SetArg(operand, name_x ? Value{x} : Value{3u});
        std::vector<std::pair<Inst*, u32>> actual;
        for (const Use& use : x->Uses()) {
            actual.emplace_back(use.user, use.operand);
        }
        std::vector<std::pair<Inst*, u32>> expected;
        for (const Use& use : model) {
            expected.emplace_back(use.user, use.operand);
        }
        // Stops at the first round that differs, since later rounds build on the same list and
        // would only repeat the failure.
        ASSERT_EQ(actual, expected) << "round " << round;
        ASSERT_EQ(x->UseCount(), expected.size());
        ASSERT_EQ(x->Uses().empty(), expected.empty());
    }
}

// An Identity whose argument became an immediate after its users were set
// is still an instruction: moving a user off it withdraws the use record.
TEST_F(IrFixture, UseOfAnIdentityThatForwardsAnImmediate) {
    Block* block = NewBlock();
    Inst* const x = &*block->AppendNewInst(Opcode::GetM0, {});
    Inst* const identity = &*block->AppendNewInst(Opcode::Identity, {Value{x}});
    Inst* const user = &*block->AppendNewInst(Opcode::INeg32, {Value{identity}});
    EXPECT_EQ(identity->UseCount(), 1u);
    // This rewrites the Identity's own argument from x to 5. The user still points at the
    // Identity, which now reads as an immediate, so removing the use must go by the raw
    // instruction; a check on IsImmediate would leave the count at 1.
    x->ReplaceUsesWith(Value{5u});
    ASSERT_TRUE(Value{identity}.IsImmediate());
    EXPECT_EQ(identity->UseCount(), 1u);
    user->SetArg(0, Value{9u});
    EXPECT_EQ(identity->UseCount(), 0u);
    EXPECT_TRUE(identity->Uses().empty());
    // Naming it again records the use again.
    user->SetArg(0, Value{identity});
    EXPECT_EQ(identity->UseCount(), 1u);
}

TEST_F(IrFixture, ReplaceUsesWithMovesEveryUser) {
    // Both modes move all users and leave x unused. They differ in what becomes of x: with
    // preserve it turns into an Identity forwarding the new value, otherwise it is voided.
    for (const bool preserve : {false, true}) {
        Block* block = NewBlock();
        Inst* const x = &*block->AppendNewInst(Opcode::GetM0, {});
        Inst* const y = &*block->AppendNewInst(Opcode::GetVccLo, {});
        std::vector<Inst*> users;
        for (int i = 0; i < 3; ++i) {
            users.push_back(&*block->AppendNewInst(Opcode::INeg32, {Value{x}}));
        }
        x->ReplaceUsesWith(Value{3u}, preserve);
        for (Inst* user : users) {
            EXPECT_EQ(user->Arg(0), Value{3u});
        }
        EXPECT_EQ(x->UseCount(), 0u);
        if (preserve) {
            EXPECT_EQ(x->GetOpcode(), Opcode::Identity);
            EXPECT_EQ(x->Arg(0), Value{3u});
        } else {
            EXPECT_EQ(x->GetOpcode(), Opcode::Void);
        }
        // Replacing with an instruction moves the records to it.
        Inst* const w = &*block->AppendNewInst(Opcode::GetVccHi, {});
        Inst* const z = &*block->AppendNewInst(Opcode::INeg32, {Value{y}});
        y->ReplaceUsesWith(Value{w}, false);
        EXPECT_EQ(z->Arg(0), Value{w});
        EXPECT_EQ(w->UseCount(), 1u);
        EXPECT_EQ(y->UseCount(), 0u);
    }
}

// A phi starts without arguments and gains pairs of predecessor block and value. Its opcode fixes
// no result type, so the type is kept in the flags, and Value::Type reads it from there.
TEST_F(IrFixture, PhiOperands) {
    Block* a = NewBlock();
    Block* b = NewBlock();
    Block* c = NewBlock();
    Block* d = NewBlock();
    Inst* const x = &*a->AppendNewInst(Opcode::GetM0, {});
    Inst* const phi = &*d->AppendNewInst(Opcode::Phi, {});
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(a, Value{x});
    phi->AddPhiOperand(b, Value{2u});
    phi->AddPhiOperand(c, Value{x});
    EXPECT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->PhiBlock(2), c);
    // x arrives from a and from c, which makes two records even though the user is the same phi.
    EXPECT_EQ(x->UseCount(), 2u);
    EXPECT_EQ(Value{phi}.Type(), Type::U32);
    EXPECT_EXIT((void)phi->PhiBlock(3), testing::ExitedWithCode(kFatalStatus),
                "Out of bounds argument index 3 in phi instruction");
    EXPECT_EXIT((void)x->PhiBlock(0), testing::ExitedWithCode(kFatalStatus),
                "GetM0 is not a Phi instruction");
    phi->Invalidate();
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
    EXPECT_EQ(x->UseCount(), 0u);
    // After Invalidate the argument slots of the former phi must read as empty, with nothing of
    // its three operands left behind.
    for (size_t i = 0; i < MaxArgs; ++i) {
        EXPECT_TRUE(phi->Arg(i).IsEmpty());
    }
}

TEST_F(IrFixture, SideEffects) {
    // Writes to buffers, images and shared memory count as side effects, as do atomics, while
    // plain loads and scalar register writes do not. DataConsume and ConditionRef count too,
    // although both yield a value.
    const std::vector<std::pair<Opcode, bool>> cases{
        {Opcode::GetScalarRegister, false}, {Opcode::SetScalarRegister, false},
        {Opcode::LoadBufferU32, false},     {Opcode::StoreBufferU32, true},
        {Opcode::ImageAtomicIAdd32, true},  {Opcode::WriteSharedU64, true},
        {Opcode::SharedAtomicXor64, true},  {Opcode::LoadSharedU32, false},
        {Opcode::ImageRead, false},         {Opcode::ImageWrite, true},
        {Opcode::DataConsume, true},        {Opcode::ConditionRef, true},
    };
    for (const auto& [op, expected] : cases) {
        EXPECT_EQ(Inst(op, 0).MayHaveSideEffects(), expected) << NameOf(op);
    }
}

TEST_F(IrFixture, ContractBreaksAreFatal) {
    Block* block = NewBlock();
    EXPECT_EXIT(block->AppendNewInst(Opcode::IAdd32, {Value{1u}}),
                testing::ExitedWithCode(kFatalStatus),
                "Unreachable code!\nInvalid number of arguments 1 in IAdd32");
    // Phi is refused any arguments at creation, because a value without its predecessor block
    // would mean nothing.
    EXPECT_EXIT(block->AppendNewInst(Opcode::Phi, {Value{1u}}),
                testing::ExitedWithCode(kFatalStatus), "Invalid number of arguments 1 in Phi");
    Inst* const add = &*block->AppendNewInst(Opcode::IAdd32, {Value{1u}, Value{2u}});
    EXPECT_EXIT(add->SetArg(2, Value{3u}), testing::ExitedWithCode(kFatalStatus),
                "Out of bounds argument index 2 in opcode IAdd32");
    EXPECT_EXIT(add->ReplaceOpcode(Opcode::Phi), testing::ExitedWithCode(kFatalStatus),
                "Cannot transition into Phi");
    Block* other = NewBlock();
    // The first edge is added in the test process, so the child below starts with it in place and
    // fails on the duplicate.
    block->AddBranch(other);
    EXPECT_EXIT(block->AddBranch(other), testing::ExitedWithCode(kFatalStatus),
                "Successor already inserted");
}

TEST_F(IrFixture, PrependGoesBeforeThePosition) {
    Block* block = NewBlock();
    block->AppendNewInst(Opcode::GetM0, {});
    block->AppendNewInst(Opcode::GetScc, {});
    block->PrependNewInst(block->begin(), Opcode::Barrier);
    EXPECT_EQ(OpNames(*block), (std::vector<std::string>{"Barrier", "GetM0", "GetScc"}));
    EXPECT_EQ(block->size(), 3u);
}

// Block b4 is reached first through b2, so it is finished first, then b2; b3 finds b4 already
// visited, and b1 closes the order. GenerateBlocks just collects the list's blocks in list order,
// so it keeps the unreachable one that PostOrder leaves out.
TEST_F(IrFixture, PostOrderOfADiamond) {
    Block* b1 = NewBlock();
    Block* b2 = NewBlock();
    Block* b3 = NewBlock();
    Block* b4 = NewBlock();
    Block* unreachable = NewBlock();
    b1->AddBranch(b2);
    b1->AddBranch(b3);
    b2->AddBranch(b4);
    b3->AddBranch(b4);
    AbstractSyntaxList list(5);
    Block* const order[]{b1, b2, b3, b4, unreachable};
    for (size_t i = 0; i < 5; ++i) {
        list[i].type = AbstractSyntaxNode::Type::Block;
        list[i].data.block = order[i];
    }
    EXPECT_EQ(Shader::GenerateBlocks(list), (BlockList{b1, b2, b3, b4, unreachable}));
    EXPECT_EQ(PostOrder(list.front()), (BlockList{b4, b2, b3, b1}));

    AbstractSyntaxNode loop;
    loop.type = AbstractSyntaxNode::Type::Loop;
    EXPECT_EXIT((void)PostOrder(loop), testing::ExitedWithCode(kFatalStatus),
                "First node in abstract syntax list root is not a block");
}

TEST_F(IrFixture, PoolKeepsItsMemoryAcrossTranslations) {
    Common::ObjectPool<int> pool{4};
    for (int i = 0; i < 10; ++i) {
        (void)pool.Create(i);
    }
    // Chunks of four hold ten objects as 4 + 4 + 2. Releasing leaves a single chunk, and since
    // twelve new objects then fit without another, it has room for at least the three old chunks
    // together.
    EXPECT_EQ(pool.NumChunks(), 3u);
    pool.ReleaseContents();
    EXPECT_EQ(pool.NumChunks(), 1u);
    for (int i = 0; i < 12; ++i) {
        (void)pool.Create(i);
    }
    EXPECT_EQ(pool.NumChunks(), 1u);
}

} // namespace
