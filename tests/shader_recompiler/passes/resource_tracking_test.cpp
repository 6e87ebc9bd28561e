// Resource tracking of buffers: descriptor sources (user data, literal words,
// phis), shared entries, element addresses, global data share accesses and a
// full buffer list.
#include <algorithm>

#include "pass_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;

// V# words: base 0x1000, the given stride, 64 records, Format32 float,
// identity selectors, optional swizzle fields.
std::array<u32, 4> Sharp(u32 stride, u32 dfmt = 4, bool swizzle = false, u32 element_code = 0,
                         u32 index_code = 0) {
    // The stride starts at bit 16 and the swizzle flag is bit 31, so a stride of 16 alone gives
    // 0x00100000.
    const u32 dw1 = (stride << 16) | (swizzle ? 1u << 31 : 0u);
    // The four selectors take three bits each from bit 0, the number format starts at bit 12 and
    // the data format at bit 15. With the default arguments the word is 0x27FAC.
    const u32 dw3 = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7u << 12) | (dfmt << 15) |
                    (element_code << 19) | (index_code << 21);
    return {0x1000u, dw1, 64u, dw3};
}

// A test emits IR into `block` through `ir`, calls Run, then checks `info` and the rewritten
// instructions. The members are declared in order of use: `ir` needs `block` to exist already.
class ResourceTrackingTest : public PassFixture {
protected:
    Block* block = NewBlock();
    IREmitter ir{*block};
    Shader::Profile profile{};
    Shader::Gcn::Block cfg{};

    ResourceTrackingTest() {
        block->cfg_block = &cfg;
        // Room for 32 dwords, all zero until UserSharp fills in a descriptor.
        info.flattened_ud_buf.assign(32, 0u);
    }
    // A V# in user-data registers `first`..`first + 3`.
    Value UserSharp(u32 first, const std::array<u32, 4>& words) {
        // The copy is unchecked, so `first` may be at most 28. The values go into the flat buffer
        // while the IR only reads registers; the register number ties the two together.
        std::copy(words.begin(), words.end(), info.flattened_ud_buf.begin() + first);
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(first)), ir.GetUserData(Sgpr(first + 1)),
                                     ir.GetUserData(Sgpr(first + 2)),
                                     ir.GetUserData(Sgpr(first + 3)));
    }
    Value Address(const Value& index, const Value& offset, const Value& soffset) {
        return ir.CompositeConstruct(index, offset, soffset);
    }
    void Run() {
        Opt::ResourceTrackingPass(program, profile);
    }
};

TEST_F(ResourceTrackingTest, SameUserDataSharesOneEntry) {
    const Value sharp = UserSharp(4, Sharp(16));
    const Value addr = Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    (void)ir.LoadBufferU8(sharp, addr, {});
    // The descriptor is built again from new instructions, so sharing has to come from the
    // registers they read and not from the identity of the value.
    ir.StoreBufferU32(1, UserSharp(4, Sharp(16)), addr, ir.Imm32(1u), {});
    Run();
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].sharp_idx, 4u);
    // The shared entry gathers what both accesses need: U8 from the load, U32 and the written flag
    // from the store.
    EXPECT_EQ(info.buffers[0].used_types, Type::U8 | Type::U32);
    EXPECT_TRUE(info.buffers[0].is_written);
    for (const Inst& inst : *block) {
        if (Opt::IsBufferInstruction(inst)) {
            // The pass replaces the descriptor operand with the index of its entry in
            // `info.buffers`, here 0.
            EXPECT_EQ(inst.Arg(0).U32(), 0u);
        }
    }
}

TEST_F(ResourceTrackingTest, LiteralSharpIsInlineAndReused) {
    const auto words = Sharp(4);
    const auto literal = [&] {
        return ir.CompositeConstruct(ir.Imm32(words[0]), ir.Imm32(words[1]), ir.Imm32(words[2]),
                                     ir.Imm32(words[3]));
    };
    const Value addr = Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    (void)ir.LoadBufferU32(1, literal(), addr, {});
    ir.StoreBufferU32(1, literal(), addr, ir.Imm32(1u), {});
    Run();
    ASSERT_EQ(info.buffers.size(), 1u);
    // Literal words have no place in user data, so the index holds all ones and the descriptor
    // itself is kept in `inline_cbuf`.
    EXPECT_EQ(info.buffers[0].sharp_idx, 0xFFFFFFFFu);
    EXPECT_EQ(info.buffers[0].inline_cbuf, words);
    EXPECT_FALSE(info.buffers[0].is_written);
}

// Two user-data sources merged by a phi.
class PhiSharpTest : public ResourceTrackingTest {
protected:
    Block* left = NewBlock();
    Block* right = NewBlock();
    Block* merge = NewBlock();
    Shader::Gcn::Block cfg_left{}, cfg_right{}, cfg_merge{};

    // Builds a diamond whose two arms read different registers. The IR is the same for both values
    // of `same_block`; only the control-flow blocks behind the arms differ, and that decides
    // whether the pass can settle on a source.
    void Build(bool same_block) {
        block->AddBranch(left);
        block->AddBranch(right);
        left->AddBranch(merge);
        right->AddBranch(merge);
        left->cfg_block = same_block ? &cfg : &cfg_left;
        right->cfg_block = same_block ? &cfg : &cfg_right;
        merge->cfg_block = &cfg_merge;
        cfg.branch_true = &cfg_left;
        cfg.branch_false = &cfg_right;
        cfg_left.branch_true = &cfg_merge;
        cfg_right.branch_true = &cfg_merge;
        const U32 a = IREmitter{*left}.GetUserData(Sgpr(4));
        const U32 b = IREmitter{*right}.GetUserData(Sgpr(8));
        // The phi is created while `merge` is empty and before the emitter adds to it, so it stays
        // at the head of the block, where phis belong.
        Inst* phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U32));
        phi->AddPhiOperand(left, a);
        phi->AddPhiOperand(right, b);
        IREmitter m{*merge};
        // Only the first descriptor word passes through the phi; the other three are literals, so
        // the source must be deduced from that word.
        const Value sharp =
            m.CompositeConstruct(Value{phi}, m.Imm32(0u), m.Imm32(64u), m.Imm32(Sharp(4)[3]));
        (void)m.LoadBufferU32(1, sharp, m.CompositeConstruct(m.Imm32(0u), m.Imm32(0u), m.Imm32(0u)),
                              {});
    }
};

TEST_F(PhiSharpTest, SourcesInOneBlockResolveToTheOneFoundLast) {
    Build(true);
    Run();
    ASSERT_EQ(info.buffers.size(), 1u);
    // The arms offer registers 4 and 8; the result is the left arm's 4.
    EXPECT_EQ(info.buffers[0].sharp_idx, 4u);
}

TEST_F(PhiSharpTest, SourcesInUnrelatedBranchesStop) {
    Build(false);
    // EXPECT_EXIT runs the pass in a child process, so its exit with code 23 does not end the test
    // program.
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Unable to deduce sharp source");
}

TEST_F(ResourceTrackingTest, BindlessSharpStops) {
    const Value table = UserSharp(0, Sharp(4));
    const U32 word = ir.ReadConstBuffer(table, ir.Imm32(0u));
    const Value sharp = ir.CompositeConstruct(word, word, word, word);
    (void)ir.LoadBufferU32(1, sharp, Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {});
    // The descriptor's words come from a phi over the bindless read.
    Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, u32(Type::U32));
    // The block is named as its own predecessor, as in a loop, which lets the phi refer to a read
    // that stands after it.
    phi->AddPhiOperand(block, word);
    // Swapped in afterwards because the phi needs `word` to exist first. The other three words
    // still use the read directly.
    sharp.InstRaw()->SetArg(0, Value{phi});
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Bindless sharp access detected pc=0x0");
}

struct AddressCase {
    const char* name;
    Opcode op;
    std::array<u32, 4> sharp;
    u32 dfmt; // instruction format, 0 = the V#'s
    bool idxen;
    bool offen;
    u32 soffset;
    u32 offset;
    const char* expected; // the address operand after folding
};

class BufferAddressTest : public ResourceTrackingTest,
                          public ::testing::WithParamInterface<AddressCase> {};

TEST_P(BufferAddressTest, AddressIsInElements) {
    const AddressCase& c = GetParam();
    const Value sharp = UserSharp(4, c.sharp);
    BufferInstInfo flags{};
    flags.idxen = c.idxen;
    flags.offen = c.offen;
    flags.offset = c.offset;
    flags.dfmt = c.dfmt;
    // The index and offset come from registers and stay unknown, while `soffset` is an immediate
    // that can be folded with the instruction's offset.
    const Value addr =
        Address(ir.GetUserData(Sgpr(0)), ir.GetUserData(Sgpr(1)), ir.Imm32(c.soffset));
    // Reference gives the loaded value a use, so the load does not count as dead code.
    if (c.op == Opcode::LoadBufferFormatF32) {
        ir.Reference(ir.LoadBufferFormat(sharp, addr, flags));
    } else {
        ir.Reference(ir.LoadBufferU32(1, sharp, addr, flags));
    }
    Run();
    // Constant propagation walks `post_order_blocks`, so the order has to be built before it.
    // Folding then reduces the address to the short form the cases expect, such as 16 + 4 becoming
    // 20.
    MakePostOrder();
    Opt::ConstantPropagationPass(program.post_order_blocks);
    Clean();
    // The iterator is dereferenced unchecked: the block must still hold a buffer instruction at
    // this point.
    const Inst& load = *std::ranges::find_if(
        *block, [](const Inst& inst) { return Opt::IsBufferInstruction(inst); });
    std::map<const Block*, size_t> blocks;
    std::map<const Inst*, size_t> insts;
    // The address chain, printed from the block.
    const std::string text = Text();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(load.Arg(0).U32(), 0u);
}

// In the first case everything divides by 4, so stride 32 becomes 8 and offset 16 + 4 becomes 5.
// With a register offset the sum is formed in bytes and shifted right by 2 at the end. The
// swizzled case splits the index into groups of 8. A one-byte format keeps index * 4 in bytes,
// while for data format 5 the multiplication and the shift cancel out, leaving the bare index.
const AddressCase kAddressCases[] = {
    {"ImmediateFastPath", Opcode::LoadBufferU32, Sharp(32), 0, true, false, 16, 4,
     "%2     = IMul32 %1, #8 (uses: 1)\n%3     = IAdd32 %2, #5 (uses: 1)\n"},
    {"OffsetEnabled", Opcode::LoadBufferU32, Sharp(32), 0, true, true, 16, 4,
     "%3     = IAdd32 %1, #20 (uses: 1)\n%4     = IMul32 %2, #32 (uses: 1)\n"
     "%5     = IAdd32 %4, %3 (uses: 1)\n%6     = ShiftRightLogical32 %5, #2 (uses: 1)\n"},
    {"Swizzled", Opcode::LoadBufferU32, Sharp(32, 4, true, 1, 0), 0, true, false, 0, 0,
     "UDiv32 %1, #8"},
    {"ByteFormatStaysInBytes", Opcode::LoadBufferFormatF32, Sharp(4, 1), 0, true, false, 0, 0,
     "%2     = IMul32 %1, #4 (uses: 1)\n%3     = LoadBufferFormatF32 #0, %2"},
    {"TwoWordFormatShiftsByTwo", Opcode::LoadBufferFormatF32, Sharp(4, 5), 0, true, false, 0, 0,
     "LoadBufferFormatF32 #0, %1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BufferAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// The last argument of LoadShared and WriteShared selects the global share. The final load passes
// false, so it must remain a LoadSharedU32 and add nothing to the buffer list.
TEST_F(ResourceTrackingTest, GlobalDataShareAccessesShareOneBuffer) {
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(8u), true));
    ir.WriteShared(16, ir.Imm16(u16{1}), ir.Imm32(2u), true);
    ir.Reference(ir.DataAppend(ir.Imm32(4u)));
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(8u), false));
    Run();
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::GdsBuffer);
    EXPECT_EQ(info.buffers[0].used_types, Type::U32 | Type::U16);
    Clean();
    // Each global access gains a shift that turns its byte address into an element index, and the
    // append becomes an atomic increment on the same buffer.
    EXPECT_EQ(
        OpNamesOf(*block),
        (std::vector<std::string>{"ShiftRightLogical32", "LoadBufferU32", "Reference",
                                  "ShiftRightLogical32", "StoreBufferU16", "ShiftRightLogical32",
                                  "BufferAtomicInc32", "Reference", "LoadSharedU32", "Reference"}));
}

TEST_F(ResourceTrackingTest, SixtyFourBitGdsAtomicsOtherThanAddStop) {
    (void)ir.SharedAtomicIMax(ir.Imm32(0u), ir.Imm64(u64{1}), false, true);
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Unreachable code!");
}

TEST_F(ResourceTrackingTest, FullBufferListStopsWithAMessage) {
    const Value addr = Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    // The first word differs in each round, so no two descriptors can share an entry: 40 fill the
    // list and the one with i = 40 overflows it.
    for (u32 i = 0; i < 41; ++i) {
        (void)ir.LoadBufferU32(
            1, ir.CompositeConstruct(ir.Imm32(i), ir.Imm32(0u), ir.Imm32(1u), ir.Imm32(0u)), addr,
            {});
    }
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Resource list is full \\(40 entries\\)");
}

} // namespace
