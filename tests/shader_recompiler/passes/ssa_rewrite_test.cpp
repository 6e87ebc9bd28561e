// The SSA rewrite on hand-built graphs: undefined reads, if/else merges,
// nested loops whose back edges write in the closing block, separate kinds.
#include <algorithm>

#include "pass_fixture.h"

namespace {

using namespace pass_testing;
using Shader::Optimization::SsaRewritePass;

class SsaRewriteTest : public PassFixture {
protected:
    void Run() {
        MakePostOrder();
        SsaRewritePass(program.post_order_blocks);
    }
    bool NoRegisterReadsLeft() const {
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                const auto name = NameOf(inst.GetOpcode());
                if (name.starts_with("Get") && name != "GetUserData" &&
                    !name.starts_with("GetAttribute")) {
                    return false;
                }
            }
        }
        return true;
    }
};

TEST_F(SsaRewriteTest, ReadWithoutWriteIsUndefined) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    ir.Reference(ir.GetScalarReg(Sgpr(5)));
    ir.Reference(ir.GetScc());
    Run();
    EXPECT_TRUE(NoRegisterReadsLeft());
    Clean();
    EXPECT_EQ(Text(), R"(Block $0
%1     = UndefU1 (uses: 1)
%2     = UndefU32 (uses: 1)
         Reference %2
         Reference %1

)");
}

TEST_F(SsaRewriteTest, IfElseMergeGetsPhiInPredecessorOrder) {
    Block* entry = NewBlock();
    Block* then_block = NewBlock();
    Block* else_block = NewBlock();
    Block* merge = NewBlock();
    entry->AddBranch(then_block);
    entry->AddBranch(else_block);
    then_block->AddBranch(merge);
    else_block->AddBranch(merge);
    IREmitter{*entry}.SetScalarReg(Sgpr(0), Imm(1));
    IREmitter{*then_block}.SetScalarReg(Sgpr(0), Imm(2));
    IREmitter{*else_block}.SetScalarReg(Sgpr(0), Imm(3));
    IREmitter ir{*merge};
    ir.Reference(ir.GetScalarReg(Sgpr(0)));
    // Written only in the entry: no phi.
    IREmitter{*entry}.SetVcc(U1{Value{true}});
    ir.Reference(ir.GetVcc());
    Run();
    Clean();
    EXPECT_EQ(Text(), R"(Block $0

Block $1

Block $2

Block $3
%1     = Phi [ {Block $1}, #2 ], [ {Block $2}, #3 ] (uses: 1)
         Reference %1
         Reference #true

)");
}

// A merge whose operands all forward one value takes that value, never the
// copy a read left in one branch: that copy does not dominate the merge.
TEST_F(SsaRewriteTest, TrivialMergeTakesTheForwardedValue) {
    // The branch is a loop of one block: its header's phi, made before the
    // back edge is known, turns out trivial and stays behind as an Identity
    // of the entry's value.
    Block* entry = NewBlock();
    Block* then_block = NewBlock();
    Block* merge = NewBlock();
    // The branch is the merge's first predecessor, so its copy is the first
    // operand the merge sees.
    entry->AddBranch(then_block);
    then_block->AddBranch(then_block);
    then_block->AddBranch(merge);
    entry->AddBranch(merge);
    IREmitter{*entry}.SetScalarReg(Sgpr(0), IREmitter{*entry}.GetM0());
    IREmitter then_ir{*then_block};
    then_ir.Reference(then_ir.GetScalarReg(Sgpr(0)));
    IREmitter merge_ir{*merge};
    merge_ir.Reference(merge_ir.GetScalarReg(Sgpr(0)));
    Run();
    for (const Inst& inst : *merge) {
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            const Inst* const def = inst.Arg(i).InstRaw();
            EXPECT_TRUE(def == nullptr || def->GetParent() != then_block)
                << NameOf(inst.GetOpcode()) << " argument " << i << " names "
                << NameOf(def->GetOpcode()) << " of the branch";
        }
    }
}

// entry -> outer header -> inner header <-> inner body -> outer latch ->
// outer header | exit. The inner body and the outer latch write after the
// headers are visited; both headers' phis take those writes.
TEST_F(SsaRewriteTest, NestedLoopsTakeTheWritesOfTheirClosingBlocks) {
    Block* entry = NewBlock();
    Block* outer = NewBlock();
    Block* inner = NewBlock();
    Block* body = NewBlock();
    Block* latch = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(outer);
    outer->AddBranch(inner);
    inner->AddBranch(body);
    body->AddBranch(inner);
    body->AddBranch(latch);
    latch->AddBranch(outer);
    latch->AddBranch(exit);

    IREmitter e{*entry};
    e.SetVectorReg(Vgpr(0), Imm(0));
    e.SetScalarReg(Sgpr(1), Imm(7));
    IREmitter i{*inner};
    i.Reference(i.GetVectorReg(Vgpr(0)));
    IREmitter b{*body};
    b.SetVectorReg(Vgpr(0), b.IAdd(b.GetVectorReg(Vgpr(0)), b.Imm32(1u)));
    IREmitter l{*latch};
    l.SetVectorReg(Vgpr(0), l.IMul(l.GetVectorReg(Vgpr(0)), l.Imm32(2u)));
    IREmitter x{*exit};
    x.Reference(x.GetVectorReg(Vgpr(0)));
    x.Reference(x.GetScalarReg(Sgpr(1)));
    Run();
    EXPECT_TRUE(NoRegisterReadsLeft());
    Clean();
    EXPECT_EQ(Text(), R"(Block $0

Block $1
%1     = Phi [ {Block $0}, #0 ], [ {Block $4}, %2 ] (uses: 1)

Block $2
%3     = Phi [ {Block $1}, %1 ], [ {Block $3}, %4 ] (uses: 2)
         Reference %3

Block $3
%4     = IAdd32 %3, #1 (uses: 2)

Block $4
%2     = IMul32 %4, #2 (uses: 2)

Block $5
         Reference %2
         Reference #7

)");
}

TEST_F(SsaRewriteTest, KindsAreSeparateAndSccLoPassesThrough) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    ir.SetScc(U1{Value{true}});
    ir.SetScalarReg(Sgpr(3), Imm(9));
    ir.SetSccLo(Imm(4));
    ir.Reference(ir.GetVcc());
    ir.Reference(ir.GetThreadBitScalarReg(Sgpr(3)));
    Run();
    EXPECT_EQ(std::ranges::count_if(
                  *entry, [](const Inst& inst) { return inst.GetOpcode() == Opcode::SetSccLo; }),
              1);
    Clean();
    EXPECT_EQ(Text(), R"(Block $0
%1     = UndefU1 (uses: 1)
%2     = UndefU1 (uses: 1)
         Reference %1
         Reference %2

)");
}

// A chain of single-predecessor blocks: the first read of each block makes
// a phi that sealing finds trivial; no phi remains.
TEST_F(SsaRewriteTest, StraightChainLeavesNoPhi) {
    std::vector<Block*> chain;
    for (int n = 0; n < 200; ++n) {
        chain.push_back(NewBlock());
        if (n > 0) {
            chain[n - 1]->AddBranch(chain[n]);
        }
    }
    IREmitter{*chain.front()}.SetM0(Imm(42));
    IREmitter last{*chain.back()};
    last.Reference(last.GetM0());
    Run();
    Clean();
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), Opcode::Phi);
        }
    }
    EXPECT_EQ(chain.back()->front().Arg(0).U32(), 42u);
}

// The mask lane is written from an SCC nothing wrote: its back-edge operand
// is the undefined value, made in the entry block where the search ends.
TEST_F(SsaRewriteTest, GotoAndMaskLaneVariablesMergeLikeRegisters) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    loop->AddBranch(exit);
    IREmitter e{*entry};
    e.SetGotoVariable(3, U1{Value{false}});
    e.SetMaskLaneVariable(Vgpr(1), 63, U1{Value{false}});
    IREmitter l{*loop};
    l.Reference(l.GetGotoVariable(3));
    l.SetGotoVariable(3, U1{Value{true}});
    l.Reference(l.GetMaskLaneVariable(Vgpr(1), 63));
    l.SetMaskLaneVariable(Vgpr(1), 63, l.GetScc());
    Run();
    EXPECT_TRUE(NoRegisterReadsLeft());
    Clean();
    EXPECT_EQ(Text(), R"(Block $0
%1     = UndefU1 (uses: 1)

Block $1
%2     = Phi [ {Block $0}, #false ], [ {Block $1}, %1 ] (uses: 1)
%3     = Phi [ {Block $0}, #false ], [ {Block $1}, #true ] (uses: 1)
         Reference %3
         Reference %2

Block $2

)");
}

// A chain of if/else diamonds whose branches write every scalar register,
// vector register and lane bit: each merge reads a phi of exactly its own
// branches' writes, and one register number of different kinds stays apart.
TEST_F(SsaRewriteTest, EveryRegisterOfEveryKindMergesSeparately) {
    constexpr u32 NumDiamonds = 6;
    constexpr u32 NumSgprs = Shader::IR::NumScalarRegs;
    constexpr u32 NumVgprs = Shader::IR::NumVectorRegs;
    const auto then_value = [](u32 d, u32 kind, u32 r) { return 100000 * d + 1000 * kind + r; };
    const auto else_value = [](u32 d, u32 kind, u32 r) {
        return 100000 * d + 1000 * kind + r + 500;
    };
    std::vector<Block*> merges;
    Block* head = NewBlock();
    for (u32 d = 0; d < NumDiamonds; ++d) {
        Block* then_block = NewBlock();
        Block* else_block = NewBlock();
        Block* merge = NewBlock();
        head->AddBranch(then_block);
        head->AddBranch(else_block);
        then_block->AddBranch(merge);
        else_block->AddBranch(merge);
        IREmitter t{*then_block};
        IREmitter e{*else_block};
        for (u32 r = 0; r < NumSgprs; ++r) {
            t.SetScalarReg(Sgpr(r), Imm(then_value(d, 0, r)));
            e.SetScalarReg(Sgpr(r), Imm(else_value(d, 0, r)));
            t.SetThreadBitScalarReg(Sgpr(r), U1{Value{(r + d) % 2 == 0}});
            e.SetThreadBitScalarReg(Sgpr(r), U1{Value{(r + d) % 2 != 0}});
        }
        for (u32 r = 0; r < NumVgprs; ++r) {
            t.SetVectorReg(Vgpr(r), Imm(then_value(d, 1, r)));
            e.SetVectorReg(Vgpr(r), Imm(else_value(d, 1, r)));
        }
        IREmitter m{*merge};
        for (u32 r = 0; r < NumSgprs; ++r) {
            m.Reference(m.GetScalarReg(Sgpr(r)));
            m.Reference(m.GetThreadBitScalarReg(Sgpr(r)));
        }
        for (u32 r = 0; r < NumVgprs; ++r) {
            m.Reference(m.GetVectorReg<U32>(Vgpr(r)));
        }
        merges.push_back(merge);
        head = merge;
    }
    Run();
    EXPECT_TRUE(NoRegisterReadsLeft());
    for (u32 d = 0; d < NumDiamonds; ++d) {
        std::vector<const Inst*> phis;
        for (const Inst& inst : *merges[d]) {
            if (inst.GetOpcode() == Opcode::Reference) {
                phis.push_back(inst.Arg(0).Resolve().InstRaw());
            }
        }
        ASSERT_EQ(phis.size(), 2 * NumSgprs + NumVgprs);
        for (u32 i = 0; i < phis.size(); ++i) {
            const Inst* const phi = phis[i];
            ASSERT_NE(phi, nullptr);
            ASSERT_EQ(phi->GetOpcode(), Opcode::Phi);
            ASSERT_EQ(phi->NumArgs(), 2u);
            if (i < 2 * NumSgprs && i % 2 == 1) {
                const u32 r = i / 2;
                EXPECT_EQ(phi->Arg(0).U1(), (r + d) % 2 == 0) << d << " lane bit " << r;
                EXPECT_EQ(phi->Arg(1).U1(), (r + d) % 2 != 0) << d << " lane bit " << r;
                continue;
            }
            const u32 kind = i < 2 * NumSgprs ? 0 : 1;
            const u32 r = kind == 0 ? i / 2 : i - 2 * NumSgprs;
            EXPECT_EQ(phi->Arg(0).U32(), then_value(d, kind, r)) << d << " " << kind << " " << r;
            EXPECT_EQ(phi->Arg(1).U32(), else_value(d, kind, r)) << d << " " << kind << " " << r;
        }
    }
}

} // namespace
