// The IR validator on hand-built programs: a sound one passes, and a broken
// one has every fault reported, each naming where it is.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/validate.h"
#include "tests/shader_recompiler/ir/ir_fixture.h"

namespace {

using namespace Shader::IR;

class IrValidate : public ir_testing::IrFixture {
protected:
    // entry -> left, right -> merge; `left` and `right` each read a user
    // data word, `merge` takes one of them by a phi and adds one.
    void BuildDiamond() {
        entry = NewBlock();
        left = NewBlock();
        right = NewBlock();
        merge = NewBlock();
        program.blocks = {entry, left, right, merge};
        entry->AddBranch(left);
        entry->AddBranch(right);
        left->AddBranch(merge);
        right->AddBranch(merge);
        base = &*entry->AppendNewInst(Opcode::GetUserData, {Value{static_cast<ScalarReg>(0)}});
        from_left = &*left->AppendNewInst(Opcode::IAdd32, {Value{base}, Value{1u}});
        from_right = &*right->AppendNewInst(Opcode::IAdd32, {Value{base}, Value{2u}});
        phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
        phi->AddPhiOperand(left, Value{from_left});
        phi->AddPhiOperand(right, Value{from_right});
        sum = &*merge->AppendNewInst(Opcode::IAdd32, {Value{phi}, Value{1u}});
    }

    static bool Has(const std::vector<std::string>& faults, const std::string& text) {
        return std::any_of(faults.begin(), faults.end(), [&](const std::string& fault) {
            return fault.find(text) != std::string::npos;
        });
    }

    Shader::Info info{};
    Program program{info};
    Block* entry{};
    Block* left{};
    Block* right{};
    Block* merge{};
    Inst* base{};
    Inst* from_left{};
    Inst* from_right{};
    Inst* phi{};
    Inst* sum{};
};

TEST_F(IrValidate, ASoundProgramHasNoFault) {
    BuildDiamond();
    EXPECT_EQ(Validate(program), std::vector<std::string>{});
}

// Five faults at once, of five kinds: all are reported.
TEST_F(IrValidate, EveryFaultIsReported) {
    BuildDiamond();
    // A float where the opcode takes an integer.
    Inst* as_float = &*entry->AppendNewInst(Opcode::BitCastF32U32, {Value{base}});
    entry->AppendNewInst(Opcode::IAdd32, {Value{as_float}, Value{3u}});
    // A use from a block the definition does not dominate.
    right->AppendNewInst(Opcode::IAdd32, {Value{from_left}, Value{4u}});
    // A use record without its use.
    sum->Use(base, 1);
    // A phi behind an instruction that is not one, with one argument for
    // two predecessors.
    Inst* late_phi =
        &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    late_phi->AddPhiOperand(left, Value{from_left});

    const std::vector<std::string> faults = Validate(program);
    EXPECT_TRUE(Has(faults, "IAdd32 #2 of block 0: argument 0 is F32, the opcode takes U32"))
        << fmt::format("{}", fmt::join(faults, "\n"));
    EXPECT_TRUE(Has(faults, "IAdd32 #1 of block 2: argument 0 (IAdd32 #0 of block 1) does not "
                            "dominate it"));
    EXPECT_TRUE(Has(faults, "GetUserData #0 of block 0: use count 4, used 3 times"));
    EXPECT_TRUE(Has(faults, "its use list names argument 1 of IAdd32 #1 of block 3"));
    EXPECT_TRUE(Has(faults, "Phi #2 of block 3 stands after the block's first instruction"));
    EXPECT_TRUE(Has(faults, "Phi #2 of block 3 has 1 arguments for 2 predecessors"));
    EXPECT_TRUE(Has(faults, "Phi #2 of block 3 has 0 arguments for predecessor block 2"));
    EXPECT_EQ(faults.size(), 7u) << fmt::format("{}", fmt::join(faults, "\n"));
}

// Blocks and edges: a block listed twice, an edge one side does not know.
TEST_F(IrValidate, BlocksAndEdges) {
    BuildDiamond();
    program.blocks.push_back(left);
    Block* stray = NewBlock();
    right->AddBranch(stray);
    const std::vector<std::string> faults = Validate(program);
    EXPECT_TRUE(Has(faults, "block 1 is listed twice"));
    EXPECT_TRUE(Has(faults, "which the program does not list"));
}

// A value used after its instruction was invalidated, and a use of an
// instruction that no block holds.
TEST_F(IrValidate, InvalidatedAndDetachedDefinitions) {
    BuildDiamond();
    Inst* gone = &*entry->AppendNewInst(Opcode::IAdd32, {Value{base}, Value{5u}});
    Inst* user = &*entry->AppendNewInst(Opcode::IAdd32, {Value{gone}, Value{6u}});
    gone->Invalidate();
    Block* outside = NewBlock();
    Inst* detached =
        &*outside->AppendNewInst(Opcode::GetUserData, {Value{static_cast<ScalarReg>(1)}});
    user->SetArg(1, Value{detached});
    const std::vector<std::string> faults = Validate(program);
    EXPECT_TRUE(Has(faults, "IAdd32 #2 of block 0: argument 0 is invalidated Void #1 of block 0"))
        << fmt::format("{}", fmt::join(faults, "\n"));
    EXPECT_TRUE(Has(faults, "argument 1 is GetUserData"));
    EXPECT_TRUE(Has(faults, "(outside the program)"));
}

// An image operation may leave the operands it goes without empty; any
// other empty argument is a fault.
TEST_F(IrValidate, EmptyArgumentsOnlyWhereAnOperandMayBeAbsent) {
    struct Case {
        Opcode op;
        std::vector<size_t> empty;
        size_t faults;
    };
    const Case cases[] = {
        {Opcode::ImageRead, {2, 3}, 0},
        {Opcode::ImageWrite, {2, 3}, 0},
        {Opcode::ImageWrite, {4}, 1},
        {Opcode::ImageRead, {1}, 1},
        {Opcode::ImageSampleImplicitLod, {2, 3}, 0},
        {Opcode::ImageGradient, {4, 5}, 0},
        {Opcode::ImageGradient, {2}, 1},
        {Opcode::IAdd32, {1}, 1},
    };
    for (const Case& c : cases) {
        Shader::Info case_info{};
        Program case_program{case_info};
        Block* block = NewBlock();
        case_program.blocks = {block};
        Inst* word =
            &*block->AppendNewInst(Opcode::GetUserData, {Value{static_cast<ScalarReg>(0)}});
        const Value w{word};
        const size_t arity = NumArgsOf(c.op);
        ASSERT_TRUE(arity == 2 || (arity >= 4 && arity <= 6)) << NameOf(c.op);
        Inst* inst = arity == 2   ? &*block->AppendNewInst(c.op, {w, w})
                     : arity == 4 ? &*block->AppendNewInst(c.op, {w, w, w, w})
                     : arity == 5 ? &*block->AppendNewInst(c.op, {w, w, w, w, w})
                                  : &*block->AppendNewInst(c.op, {w, w, w, w, w, w});
        for (const size_t i : c.empty) {
            inst->SetArg(i, Value{});
        }
        size_t empty_faults = 0;
        for (const std::string& fault : Validate(case_program)) {
            empty_faults += fault.find("is empty") != std::string::npos;
        }
        EXPECT_EQ(empty_faults, c.faults) << NameOf(c.op);
    }
}

} // namespace
