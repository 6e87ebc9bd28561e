// Dead-code elimination and identity removal on hand-built blocks.
#include "pass_fixture.h"

namespace {

using namespace pass_testing;
using Shader::Optimization::DeadCodeEliminationPass;
using Shader::Optimization::IdentityRemovalPass;

class DeadCodeTest : public PassFixture {
protected:
    // Call it after the blocks and branches are in place: the post order is built from them before
    // the pass runs.
    void Run() {
        MakePostOrder();
        DeadCodeEliminationPass(program);
    }
};

TEST_F(DeadCodeTest, UnusedChainGoesInOnePass) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(Sgpr(0));
    (void)ir.IMul(ir.IAdd(x, ir.Imm32(1u)), ir.Imm32(2u));
    Run();
    // The multiply has no user, the add is used by the multiply alone and the register read by the
    // add alone. These two become dead as their user goes, so an empty block after one run shows
    // that the pass follows the chain back.
    EXPECT_TRUE(block->empty());
}

TEST_F(DeadCodeTest, StoresStayLoadsGo) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value handle{0u};
    const Value addr{4u};
    (void)ir.LoadBufferU32(1, handle, addr, {});
    ir.StoreBufferU32(1, handle, addr, ir.Imm32(7u), {});
    (void)ir.ImageSampleRaw(handle, handle, ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f)),
                            Value{}, Value{}, Value{}, {});
    const Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    const Value color =
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f));
    ir.ImageWrite(handle, coords, ir.Imm32(0u), ir.Imm32(0u), color, {});
    // Nothing in this program reads the register, and the expected text has no trace of the write:
    // it counts as removable, unlike the two memory stores.
    ir.SetScalarReg(Sgpr(1), ir.Imm32(1u));
    Run();
    EXPECT_EQ(Text(), R"(Block $0
         StoreBufferU32 #0, #4, #7
%1     = CompositeConstructU32x2 #1, #2 (uses: 1)
%2     = CompositeConstructF32x4 #1, #1, #1, #1 (uses: 1)
         ImageWrite #0, %1, #0, #0, %2

)");
}

TEST_F(DeadCodeTest, UnusedPhiGoesSelfFeedingLoopPhiStays) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    Inst* unused = &*loop->PrependNewInst(loop->end(), Opcode::Phi, {}, u32(Type::U32));
    unused->AddPhiOperand(entry, Value{1u});
    unused->AddPhiOperand(loop, Value{2u});
    // Its operands are added after the add is built, since the loop operand is the add's own
    // result.
    Inst* cycle = &*loop->PrependNewInst(loop->end(), Opcode::Phi, {}, u32(Type::U32));
    IREmitter ir{*loop};
    const U32 next = ir.IAdd(U32{Value{cycle}}, ir.Imm32(1u));
    cycle->AddPhiOperand(entry, Value{0u});
    cycle->AddPhiOperand(loop, next);
    Run();
    // The phi and the add use each other, so neither runs out of uses, though nothing else reads
    // them.
    EXPECT_EQ(OpNamesOf(*loop), (std::vector<std::string>{"Phi", "IAdd32"}));
}

TEST_F(DeadCodeTest, IdentityRemovalForwardsAcrossBlocks) {
    Block* first = NewBlock();
    Block* second = NewBlock();
    first->AddBranch(second);
    IREmitter a{*first};
    const U32 x = a.GetUserData(Sgpr(2));
    Inst* id1 = &*first->PrependNewInst(first->end(), Opcode::Identity, {x});
    // A chain of two: the use in the second block has to end at x, not at id1.
    Inst* id2 = &*first->PrependNewInst(first->end(), Opcode::Identity, {Value{id1}});
    (void)first->PrependNewInst(first->end(), Opcode::Void);
    IREmitter b{*second};
    b.Reference(b.IAdd(U32{Value{id2}}, U32{Value{id1}}));
    IdentityRemovalPass(program.blocks);
    // Both identities and the Void leave; the register read remains.
    EXPECT_EQ(first->size(), 1u);
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                const Inst* arg = inst.Arg(i).InstRaw();
                EXPECT_TRUE(arg == nullptr || arg->GetOpcode() != Opcode::Identity);
            }
        }
    }
    // The use count of 2 shows that x took over both operands of the add.
    EXPECT_EQ(Text(), R"(Block $0
%1     = GetUserData SGPR2 (uses: 2)

Block $1
%2     = IAdd32 %1, %1 (uses: 1)
         Reference %2

)");
}

} // namespace
